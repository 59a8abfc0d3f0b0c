"""tools/tovik-run: its own usage and errors, the real /root (reads, writes,
settings) and the clean one, as root and as another user."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from tovik import PLUGIN, PROJECT, ROOT_WARNING, RUNNER, as_other_user, copy_for_other_user

PLUGIN = os.path.abspath(PLUGIN)

SAMPLE = os.path.abspath(os.environ.get('TOVIK_SAMPLE', os.path.join(PROJECT, 'build', 'samples', 'sample.pcap')))
PORTS = os.path.join(PROJECT, 'samples', 'ports')
NO_NAMESPACE = 'tovik-run: cannot make a private namespace'
# What a run leaves behind on purpose names the folder it is in.
KEPT = re.compile(r'(?:it is in|copies in) (/\S+?/tovik-run\.[^/\s)]+)')


def run(args, prefix=(), runner=RUNNER, **kwargs):
    done = subprocess.run([*prefix, runner, *args], capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL, **kwargs)
    stderr = [line for line in done.stderr.splitlines() if line.strip() != ROOT_WARNING]
    for folder in KEPT.findall(done.stderr):
        shutil.rmtree(folder, ignore_errors=True)
    return done.returncode, done.stdout, stderr


def tovik_lines(stdout):
    return [line for line in stdout.splitlines() if re.search(r'\bTOVIK\b', line)]


class UsageAndErrors(unittest.TestCase):

    def test_help_is_its_own(self):
        for args in (['--help'], ['-h'], ['--ports', PORTS, '--help']):
            with self.subTest(args=args):
                status, stdout, stderr = run(args)
                self.assertEqual((status, stderr), (0, []))
                self.assertTrue(stdout.startswith('usage: tovik-run '), stdout)
                self.assertIn('--clean-root', stdout)
                self.assertNotIn('TShark', stdout)
        status, stdout, stderr = run([])
        self.assertEqual((status, stdout), (2, ''))
        self.assertEqual(stderr[0].split(' [')[0], 'usage: tovik-run')

    def test_own_errors_are_one_line_and_exit_2(self):
        with tempfile.TemporaryDirectory() as scratch:
            missing = os.path.join(scratch, 'missing')
            cases = [
                (['--ports'], 'tovik-run: --ports needs an argument (see tovik-run --help)'),
                (['--ports', '-r', SAMPLE], "tovik-run: --ports needs an argument, not '-r' (see tovik-run --help)"),
                (['--ports=', '-v'], 'tovik-run: --ports needs an argument (see tovik-run --help)'),
                (['--ports', missing, '-v'], f'tovik-run: port file {missing}: no such file'),
                (['--ports', scratch, '-v'], f'tovik-run: port file {scratch}: is a folder, not a file'),
                (['--plugin', missing, '-v'], f'tovik-run: no plugin at {missing} (build first, or pass --plugin)'),
                (['--preload'], 'tovik-run: --preload needs an argument (see tovik-run --help)'),
                (['--preload', missing, '-v'], f'tovik-run: preload library {missing}: no such file'),
                (['--root-files', missing, '-v'], f'tovik-run: --root-files {missing}: no such folder'),
                (['--port', '5555', '-v'], 'tovik-run: unknown option --port (see tovik-run --help)'),
                (['--no-port', '-v'], 'tovik-run: unknown option --no-port (see tovik-run --help)'),
                (['--plugins=x', '-v'], 'tovik-run: unknown option --plugins (see tovik-run --help)'),
                (['no-such-program'], "tovik-run: no program 'no-such-program' here (is it installed?)"),
                (['--clean-root', '-r', '/root/capture.pcap'],
                 'tovik-run: /root/capture.pcap: with --clean-root the program gets an empty /root, '
                 'not the real one; use a path outside /root'),
                (['--clean-root', '-w/root/out.pcap'],
                 'tovik-run: /root/out.pcap: with --clean-root the program gets an empty /root, '
                 'not the real one; use a path outside /root'),
                (['--root-files', scratch, '-o', 'gui.fileopen.dir:/root'],
                 'tovik-run: /root: with --clean-root the program gets an empty /root, '
                 'not the real one; use a path outside /root'),
                (['-r', '/root/ports'],
                 'tovik-run: /root/ports: the program sees the port file given to tovik-run there, not the real one'),
            ]
            for args, line in cases:
                with self.subTest(args=args):
                    self.assertEqual(run(['--plugin', PLUGIN, *args]), (2, '', [line]))

    def test_exit_status_is_the_programs(self):
        self.assertEqual(run(['--no-plugin', 'sh', '-c', 'exit 7'])[0], 7)
        # tshark's own status for a missing file, which differs between releases.
        own = subprocess.run(['tshark', '-r', '/nonexistent.pcap'], capture_output=True, stdin=subprocess.DEVNULL)
        self.assertNotEqual(own.returncode, 0)
        self.assertEqual(run(['--plugin', PLUGIN, '-r', '/nonexistent.pcap']),
                         (own.returncode, '', ['tshark: The file "/nonexistent.pcap" doesn\'t exist.']))


@unittest.skipUnless(os.getuid() == 0, 'the real /root is only reachable as root')
class RealRoot(unittest.TestCase):
    """Reads and writes under /root reach the real /root; the port file is the chosen one."""

    def setUp(self):
        self.ports_existed = os.path.exists('/root/ports')
        self.folder = tempfile.mkdtemp(dir='/root', prefix='.tovik-run-test-')
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.capture = os.path.join(self.folder, 'capture.pcap')
        shutil.copy(SAMPLE, self.capture)

    def tearDown(self):
        self.assertEqual(os.path.exists('/root/ports'), self.ports_existed, 'a run changed the real /root/ports')

    def tshark(self, *args, clean=False, **kwargs):
        return run([*(['--clean-root'] if clean else []), '--plugin', PLUGIN, '--ports', PORTS, *args], **kwargs)

    def test_reads_and_writes(self):
        written = os.path.join(self.folder, 'written.pcap')
        # A new entry at the top of /root is made in the stand-in, then copied over.
        top = self.folder + '-top.pcap'
        self.addCleanup(lambda: os.path.exists(top) and os.unlink(top))
        for target in (written, top):
            with self.subTest(target=target):
                status, _, stderr = self.tshark('-r', self.capture, '-w', target)
                self.assertEqual((status, stderr), (0, []))
                status, stdout, _ = self.tshark('-r', target)
                self.assertEqual((status, len(tovik_lines(stdout))), (0, 4))
        status, stdout, stderr = run(['--no-plugin', '--ports', PORTS, 'sh', '-c', 'cat /root/ports'])
        self.assertEqual((status, stdout, stderr), (0, open(PORTS).read(), []))

    def test_settings_under_root_are_read_unless_clean(self):
        home = os.path.join(self.folder, 'home')
        os.makedirs(os.path.join(home, '.config', 'wireshark'))
        with open(os.path.join(home, '.config', 'wireshark', 'preferences'), 'w') as f:
            f.write('gui.column.format: "No.", "%m", "Protocol", "%p"\n')
        env = dict(os.environ, HOME=home)
        _, own, _ = self.tshark('-r', SAMPLE, env=env)
        _, clean, _ = self.tshark('-r', SAMPLE, clean=True, env=env)
        self.assertEqual([line.split() for line in tovik_lines(own)], [[str(n), 'TOVIK'] for n in range(1, 5)])
        self.assertIn('10.1.1.1 → 10.2.2.2     TOVIK 74 40000 > 5555 Info Type:[TEXT]', tovik_lines(clean)[0])

    def test_clean_root_is_empty_and_keeps_nothing(self):
        status, stdout, stderr = run(['--clean-root', '--no-plugin', '--ports', PORTS, 'sh', '-c',
                                      'ls -A /root; echo "$HOME"; echo x >/root/lost; mkdir -p /root/.cache/x; '
                                      'echo y >/root/.cache/x/y'])
        self.assertEqual((status, stdout), (2, 'ports\n/root\n'))
        self.assertEqual(len(stderr), 1)
        self.assertTrue(stderr[0].startswith('tovik-run: the program wrote into the clean /root, which is not kept: '
                                             '/root/lost (copies in '), stderr)


class OtherUser(unittest.TestCase):
    """Runs as a user other than root: mapped to root in a user namespace."""

    @classmethod
    def setUpClass(cls):
        # Copies of the runner, the profiles, the plugin and the inputs, which
        # that user can read wherever the checkout is.
        cls.copy = copy_for_other_user({'tools/tovik-run': RUNNER, 'profiles': os.path.join(PROJECT, 'profiles'),
                                        'tovik.so': PLUGIN, 'sample.pcap': SAMPLE, 'ports': PORTS})
        cls.runner, cls.plugin, cls.sample, cls.ports = (
            os.path.join(cls.copy, name) for name in ('tools/tovik-run', 'tovik.so', 'sample.pcap', 'ports'))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.copy, ignore_errors=True)

    def run_as_user(self, args):
        *prefix, runner = as_other_user([self.runner])[0]
        status, stdout, stderr = run(args, prefix, runner, cwd='/')
        if stderr and stderr[0].startswith(NO_NAMESPACE):
            self.skipTest('no user namespaces here: ' + stderr[0])
        return status, stdout, stderr

    def test_decodes_the_sample(self):
        status, stdout, stderr = self.run_as_user(['--clean-root', '--plugin', self.plugin, '--ports', self.ports,
                                                   '-r', self.sample])
        self.assertEqual((status, stderr), (0, []))
        self.assertEqual(len(tovik_lines(stdout)), 4)

    def test_root_it_cannot_reach(self):
        readable = os.access('/root', os.R_OK | os.X_OK) if os.getuid() else os.stat('/root').st_mode & 0o005 == 0o005
        if readable:
            self.skipTest('/root is readable to other users here')
        status, stdout, stderr = self.run_as_user(['--plugin', self.plugin, '--ports', self.ports,
                                                   '-r', '/root/capture.pcap'])
        self.assertEqual((status, stdout, stderr), (2, '', [
            'tovik-run: /root/capture.pcap: /root is not readable to you, so the program would get a stand-in '
            '/root; use a path outside /root']))
        status, _, stderr = self.run_as_user(['--no-plugin', 'sh', '-c', 'echo x >/root/made'])
        self.assertEqual(status, 2)
        self.assertEqual(len(stderr), 1)
        self.assertTrue(stderr[0].startswith('tovik-run: /root/made could not be put into the real /root '
                                             '(Permission denied); it is in '), stderr)
        self.assertFalse(os.path.exists('/root/made'))


if __name__ == '__main__':
    unittest.main()
