"""The Debian package that cpack makes."""

import glob
import re
import os
import shutil
import subprocess
import tempfile
import unittest

from test_install import release
from tovik import OTHER_USER, PLUGIN, PROJECT, ROOT_WARNING, RUNNER

SAMPLE = os.path.abspath(os.environ.get('TOVIK_SAMPLE', os.path.join(PROJECT, 'build', 'samples', 'sample.pcap')))

BUILD = os.environ.get('TOVIK_BUILD_DIR', os.path.join(os.path.dirname(__file__), '..', 'build'))


def run(*command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


class Package(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix='tovik-package-')
        run('cpack', '-G', 'DEB', '-B', cls.scratch.name, cwd=BUILD)
        [cls.deb] = glob.glob(os.path.join(cls.scratch.name, '*.deb'))
        cls.plugin_dir = run('pkg-config', '--variable=plugindir', 'wireshark').strip()

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def field(self, name):
        return run('dpkg-deb', '-f', self.deb, name).strip()

    def test_metadata(self):
        self.assertEqual(os.path.basename(self.deb), 'tovik-wireshark_0.0.1-1_amd64.deb')
        self.assertEqual(self.field('Package'), 'tovik-wireshark')
        self.assertEqual(self.field('Version'), '0.0.1-1')
        # Only the major.minor it was built for: other releases refuse the plugin.
        this = release()
        major, minor = this.split('.')
        library = re.search(r'\b(libwireshark\d+)\b', run('dpkg-query', '-W', '-f', '${Depends}', 'libwireshark-dev'))[1]
        self.assertEqual(self.field('Depends'),
                         f'{library} (>= {this}), {library} (<< {major}.{int(minor) + 1}~), libc6 (>= 2.14)')
        description = self.field('Description')
        self.assertTrue(description.startswith(f'TOVIK dissector plugin for Wireshark {this}\n'))
        # Said before anyone installs it: without a readable port file the host ends at start-up.
        self.assertIn('/root/ports', description)
        self.assertIn('end at start-up', ' '.join(description.split()))
        self.assertIn('Maintainer', run('dpkg-deb', '-I', self.deb))

    def test_files(self):
        listing = run('dpkg-deb', '-c', self.deb)
        files = sorted(line.split()[-1] for line in listing.splitlines() if not line.startswith('d'))
        self.assertEqual(files, ['.' + os.path.join(self.plugin_dir, 'epan', 'tovik.so'),
                                 './usr/share/doc/tovik-wireshark/copyright',
                                 './usr/share/wireshark/profiles/TOVIK/colorfilters',
                                 './usr/share/wireshark/profiles/TOVIK/preferences'])
        for line in listing.splitlines():
            self.assertIn('root/root', line)

    def test_unpacked_plugin_is_where_the_host_loads_it_and_loads(self):
        with tempfile.TemporaryDirectory() as root:
            run('dpkg-deb', '-x', self.deb, root)
            installed = os.path.join(root, self.plugin_dir.lstrip('/'), 'epan', 'tovik.so')
            self.assertTrue(os.path.isfile(installed))
            for name in ('colorfilters', 'preferences'):
                with open(os.path.join(root, 'usr/share/wireshark/profiles/TOVIK', name), 'rb') as unpacked, \
                        open(os.path.join(PROJECT, 'profiles', 'TOVIK', name), 'rb') as source:
                    self.assertEqual(unpacked.read(), source.read())
            with open(os.path.join(root, 'ports'), 'w') as ports:
                ports.write('5555\n')
            done = subprocess.run([RUNNER, '--clean-root', '--plugin', installed, '--ports', os.path.join(root, 'ports'),
                                   '-G', 'plugins'], capture_output=True, text=True, check=True)
            self.assertIn('tovik.so\t0.0.1\tdissector\t' + os.path.join(self.plugin_dir, 'epan', 'tovik.so'),
                          done.stdout.replace(' ', ''))

    def test_installing_says_what_the_port_file_is_while_it_is_missing(self):
        with tempfile.TemporaryDirectory() as control:
            run('dpkg-deb', '--control', self.deb, control)
            postinst = os.path.join(control, 'postinst')
            self.assertTrue(os.access(postinst, os.X_OK))

            def configure(*ports):  # as dpkg runs it on a first installation, without a terminal
                done = subprocess.run([RUNNER, '--clean-root', '--no-plugin', *ports, postinst, 'configure', ''],
                                      capture_output=True, text=True, stdin=subprocess.DEVNULL)
                return done.returncode, done.stdout, done.stderr

            self.assertEqual(configure('--ports', os.path.join(PROJECT, 'samples', 'ports')), (0, '', ''))
            status, stdout, text = configure('--no-ports')
        self.assertEqual((status, stdout), (0, ''))
        self.assertEqual(text.splitlines()[0], 'tovik-wireshark: /root/ports is missing.')
        for words in ('Wireshark and tshark read it each time they start', '"Can\'t open the ports file!"',
                      "root's and every other user's"):
            self.assertIn(words, ' '.join(text.split()))
        # The commands it shows, pasted as root where /root and new files are
        # closed to others: root's tshark decodes on the port, and so does another user's.
        commands = [line.strip() for line in text.splitlines() if line.startswith('    ')]
        self.assertEqual(commands, ["printf '5555\\n' > /root/ports", 'chmod o+x /root && chmod o+r /root/ports'])
        other = f'runuser -u {OTHER_USER} -- ' if os.getuid() == 0 and shutil.which('runuser') else ''
        script = ' && '.join(['chmod 700 /root', 'umask 077', *commands, f'tshark -r - <"$1"',
                              *([f'{other}tshark -r - <"$1"'] if other else [])])
        done = subprocess.run([RUNNER, '--clean-root', '--plugin', PLUGIN, '--no-ports', 'sh', '-c', script, 'sh',
                               SAMPLE], capture_output=True, text=True, stdin=subprocess.DEVNULL)
        self.assertEqual((done.returncode, [line for line in done.stderr.splitlines() if line != ROOT_WARNING]),
                         (0, []))
        lines = done.stdout.splitlines()
        self.assertEqual((lines.count('Port number = 5555'), sum(' TOVIK ' in line for line in lines)),
                         (2, 8) if other else (1, 4))


if __name__ == '__main__':
    unittest.main()
