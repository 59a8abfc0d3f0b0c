"""The Debian package that cpack makes."""

import glob
import gzip
import re
import os
import shutil
import subprocess
import tempfile
import unittest

from installing import loader_files, release
from tovik import PLUGIN, PROJECT, ROOT_WARNING, RUNNER
from users import OTHER_USER, as_other_user, copy_for_other_user

SAMPLE = os.path.abspath(os.environ.get('TOVIK_SAMPLE', os.path.join(PROJECT, 'build', 'samples', 'sample.pcap')))

BUILD = os.environ.get('TOVIK_BUILD_DIR', os.path.join(os.path.dirname(__file__), '..', 'build'))


def unroff(line):
    """A line of a manual page's text as the program printed it."""
    return (line[2:] if line.startswith('\\&') else line).replace('\\-', '-').replace('\\e', '\\')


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
                         f'{library} (>= {this}), {library} (<< {major}.{int(minor) + 1}~), libc6 (>= 2.14), '
                         'python3, tshark, mount')
        # The loader takes a server of the user's, and draws only when asked.
        self.assertEqual(self.field('Recommends'), 'clickhouse-server, clickhouse-client, python3-matplotlib')
        # tovik-load --local-cluster, a replicated cluster to try, starts a ZooKeeper.
        self.assertEqual(self.field('Suggests'), 'zookeeper')
        description = self.field('Description')
        self.assertTrue(description.startswith(f'TOVIK dissector plugin for Wireshark {this}\n'))
        # Said before anyone installs it: without a readable port file the host ends at start-up.
        self.assertIn('/root/ports', description)
        self.assertIn('end at start-up', ' '.join(description.split()))
        # Sentences end where they should: no list separator of the build swallowed.
        self.assertIn('tovik-load loads captures into ClickHouse, and tovik-run runs tshark',
                      ' '.join(description.split()))
        self.assertIn('Maintainer', run('dpkg-deb', '-I', self.deb))

    def test_files(self):
        listing = run('dpkg-deb', '-c', self.deb)
        files = sorted(line.split()[5] for line in listing.splitlines() if not line.startswith('d'))
        self.assertEqual(files, sorted(['.' + os.path.join(self.plugin_dir, 'epan', 'tovik.so'),
                                        './usr/share/doc/tovik-wireshark/copyright',
                                        './usr/share/doc/tovik-wireshark/README',
                                        './usr/share/doc/tovik-wireshark/changelog.Debian.gz',
                                        './usr/share/man/man1/tovik-load.1.gz',
                                        './usr/share/man/man1/tovik-run.1.gz',
                                        './usr/share/wireshark/profiles/TOVIK/colorfilters',
                                        './usr/share/wireshark/profiles/TOVIK/preferences',
                                        *('.' + path for path in loader_files('/usr'))]))
        links = {line.split()[5]: line.split()[7] for line in listing.splitlines() if line.startswith('l')}
        self.assertEqual(links, {'./usr/bin/tovik-load': '../share/tovik-load/tovik-load',
                                 './usr/bin/tovik-run': '../share/tovik-load/tovik-run'})
        for line in listing.splitlines():
            self.assertIn('root/root', line)

    def test_versions_manual_pages_and_notes(self):
        with tempfile.TemporaryDirectory() as root:
            run('dpkg-deb', '-x', self.deb, root)
            version = self.field('Version').split('-')[0]
            for name in ('tovik-load', 'tovik-run'):
                with self.subTest(program=name):
                    program = os.path.join(root, 'usr', 'bin', name)
                    self.assertEqual(run(program, '--version', cwd='/'), f'{name} {version}\n')
                    # The page is the program's --help, line for line.
                    with gzip.open(os.path.join(root, 'usr', 'share', 'man', 'man1', f'{name}.1.gz'), 'rt') as f:
                        page = f.read().splitlines()
                    self.assertEqual(page[0], f'.TH {name.upper()} 1 "" "tovik-wireshark {version}" "User Commands"')
                    self.assertEqual(page[page.index('.SH NAME') + 1].split(' \\- ')[0], name)
                    shown = [unroff(line) for line in page if not line.startswith(('.', "'"))][1:-1]
                    self.assertEqual(shown, run(program, '--help', cwd='/').rstrip('\n').replace('\n\n', '\n', 1)
                                     .split('\n'))
            doc = os.path.join(root, 'usr', 'share', 'doc', 'tovik-wireshark')
            with gzip.open(os.path.join(doc, 'changelog.Debian.gz'), 'rt') as f:
                self.assertTrue(f.readline().startswith(f'tovik-wireshark ({self.field("Version")}) '))
            with open(os.path.join(doc, 'README')) as f:
                notes = f.read()
            for words in ('/root/ports', 'tovik-run -G plugins | grep tovik', 'tovik-load(1)', 'apt remove'):
                self.assertIn(words, notes)

    def test_the_readme_check_works_before_the_port_file_exists(self):
        """README's check, with the package unpacked where it installs (in a
        mount namespace of the test's own) and no /root/ports."""
        if os.getuid() != 0:
            self.skipTest('binding the package into the plugin folder needs root')
        checks = ['tovik-run -G plugins | grep tovik', 'tshark -G plugins | grep tovik']
        with open(os.path.join(PROJECT, 'README.md'), encoding='utf-8') as f:
            readme = f.read()
        for check in checks:
            self.assertIn(f'\n{check} ', readme)
        with tempfile.TemporaryDirectory() as root:
            run('dpkg-deb', '-x', self.deb, root)
            epan = os.path.join(self.plugin_dir, 'epan')
            script = ('mount --bind "$1$2" "$2" && mount -t tmpfs tmpfs /root && PATH="$1/usr/bin:$PATH" && '
                      'cd / && for check in "$3" "$4"; do sh -c "$check"; echo "status $?"; done')
            # As a user's shell has it: no build's plugin named, the caches in that /root.
            env = {k: v for k, v in os.environ.items() if not k.startswith(('XDG_', 'TOVIK_'))}
            done = subprocess.run(['unshare', '--mount', '--propagation', 'private', 'sh', '-c', script, 'sh', root,
                                   epan, *checks], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                  env=dict(env, HOME='/root'))
        lines = done.stdout.splitlines()
        self.assertEqual(len(lines), 3, done.stdout + done.stderr)
        self.assertEqual(lines[0].split()[:3], ['tovik.so', '0.0.1', 'dissector'])
        self.assertEqual(lines[1:], ['status 0', 'status 1'])
        self.assertEqual([line for line in done.stderr.splitlines() if line != ROOT_WARNING],
                         ['tovik: cannot read the port file /root/ports: no such file or folder'])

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


@unittest.skipUnless(shutil.which('clickhouse-server'), 'clickhouse-server is not installed')
class PackagedLoader(unittest.TestCase):
    """tovik-load as the package installs it, away from any source tree: it
    loads the sample into a server on loopback, as root and as another user
    (who cannot read /root/ports), the plugin named with --plugin since this
    machine has none installed."""

    @classmethod
    def setUpClass(cls):
        from tovikload.clickhouse import LocalServer
        cls.scratch = tempfile.mkdtemp(prefix='tovik-packaged-loader-')
        run('cpack', '-G', 'DEB', '-B', cls.scratch, cwd=BUILD)
        [deb] = glob.glob(os.path.join(cls.scratch, '*.deb'))
        unpacked = os.path.join(cls.scratch, 'unpacked')
        run('dpkg-deb', '-x', deb, unpacked)
        sample = os.environ.get('TOVIK_SAMPLE') or os.path.join(BUILD, 'samples', 'sample.pcap')
        # Another user reads no checkout in a private folder: it gets copies.
        cls.copy = copy_for_other_user({'usr': os.path.join(unpacked, 'usr'), 'sample.pcap': sample,
                                        'tovik.so': PLUGIN}, prefix='tovik-packaged-')
        cls.server = LocalServer(os.path.join(cls.scratch, 'server'))
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)
        shutil.rmtree(cls.copy, ignore_errors=True)

    def test_it_loads_the_sample(self):
        program = os.path.join(self.copy, 'usr', 'bin', 'tovik-load')
        for number, other in enumerate((False, True)):
            with self.subTest(other_user=other):
                database = f'packaged{number}'
                command = [program, '--server', self.server.url, '--database', database, '--port', '5555',
                           '--plugin', os.path.join(self.copy, 'tovik.so'), os.path.join(self.copy, 'sample.pcap')]
                env = {'XDG_CACHE_HOME': os.path.join(self.copy, f'cache{number}'), 'PATH': os.environ['PATH']}
                command, env = as_other_user(command, env) if other else (command, dict(os.environ, **env))
                done = subprocess.run(command, capture_output=True, text=True, env=env, cwd='/')
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn('Loaded 1 capture, 4 datagrams', done.stdout)
                self.assertEqual([line for line in done.stderr.splitlines() if line != ROOT_WARNING], [])


if __name__ == '__main__':
    unittest.main()
