"""The Debian package that cpack makes."""

import glob
import re
import os
import subprocess
import tempfile
import unittest

from test_install import release
from tovik import PROJECT, RUNNER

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


if __name__ == '__main__':
    unittest.main()
