"""bin/tovik-run: its own usage and errors, the real /root (reads, writes,
settings) and the clean one, as root and as another user."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from installing import pkg_config
from tovik import PLUGIN, PROJECT, ROOT_WARNING, RUNNER
from users import OTHER_USER, as_other_user, copy_for_other_user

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


def shared_object(folder, name, source='', *link):
    """A shared object compiled from C source, linked with the given options."""
    path = os.path.join(folder, name)
    subprocess.run(['cc', '-shared', '-fPIC', '-o', path, '-x', 'c', '-', '-x', 'none', *link], input=source,
                   text=True, check=True)
    return path


# What a Wireshark plugin exports, for a release of its own.
PLUGIN_SOURCE = """
const char plugin_version[] = "0.0.1";
const int plugin_want_major = %d, plugin_want_minor = %d;
void plugin_register(void) {}
"""

NEITHER = 'neither tovik-run nor tshark has it (see tovik-run --help and tshark --help)'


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
                (['--port', '5555', '-v'], 'tovik-run: unknown option --port (did you mean --ports?)'),
                (['--no-port', '-v'], 'tovik-run: unknown option --no-port (did you mean --no-ports?)'),
                (['--plugins=x', '-v'], 'tovik-run: unknown option --plugins (did you mean --plugin?)'),
                (['--clean', '-v'], 'tovik-run: unknown option --clean (did you mean --clean-root?)'),
                # Options of neither, among tshark's (tshark would print its whole usage).
                (['-r', SAMPLE, '--colour'], 'tovik-run: unknown option --colour (did you mean --color?)'),
                (['-r', SAMPLE, '--no-duplicates-keys', '-T', 'json'],
                 'tovik-run: unknown option --no-duplicates-keys (did you mean --no-duplicate-keys?)'),
                (['-r', SAMPLE, '--frobnicate=1'], f'tovik-run: unknown option --frobnicate: {NEITHER}'),
                (['-k', '-r', SAMPLE], f'tovik-run: unknown option -k: {NEITHER}'),
                (['-nkr', SAMPLE], f'tovik-run: unknown option -k in -nkr: {NEITHER}'),
                (['-r', SAMPLE, '--no'],
                 'tovik-run: option --no is ambiguous: tshark has --no-promiscuous-mode, --no-duplicate-keys'),
                (['-V', '-r'], "tovik-run: tshark's option -r needs an argument"),
                (['-r', SAMPLE, '--ports', PORTS],
                 'tovik-run: --ports is an option of tovik-run: give it before the program and its arguments'),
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
                 'tovik-run: /root/ports: the program sees the port file given to tovik-run there, not the real one'
                 if os.access('/root', os.R_OK | os.X_OK) else
                 'tovik-run: /root/ports: /root is not readable to you, so the program would get a stand-in /root; '
                 'use a path outside /root'),
            ]
            for args, line in cases:
                with self.subTest(args=args):
                    self.assertEqual(run(['--plugin', PLUGIN, *args]), (2, '', [line]))

    def test_plugins_the_host_cannot_load_are_refused_in_one_line(self):
        release = pkg_config('--modversion')
        with tempfile.TemporaryDirectory() as scratch:
            stub = shared_object(scratch, 'libwireshark.so.99', '', '-Wl,-soname,libwireshark.so.99')
            cases = [
                ('/etc/passwd', 'invalid ELF header'),
                (shared_object(scratch, 'library.so'), 'it has no "plugin_version" symbol'),
                (shared_object(scratch, 'old.so', PLUGIN_SOURCE % (3, 2)), 'it was compiled for Wireshark version 3.2'),
                (shared_object(scratch, 'other.so', PLUGIN_SOURCE % tuple(map(int, release.split('.')[:2])),
                               '-Wl,--no-as-needed', stub),
                 'built for another release: it needs libwireshark.so.99'),
            ]
            for plugin, reason in cases:
                for program in (['-r', SAMPLE], ['sh', '-c', 'echo started']):
                    with self.subTest(plugin=plugin, program=program[0]):
                        self.assertEqual(run(['--plugin', plugin, '--ports', PORTS, *program]), (2, '', [
                            f'tovik-run: plugin {plugin}: Wireshark {release} cannot load it ({reason})']))
            # tshark's answer is kept for the plugin's path until the file changes.
            changing = os.path.join(scratch, 'tovik.so')
            shutil.copy(PLUGIN, changing)
            status, stdout, stderr = run(['--plugin', changing, '--ports', PORTS, '-r', SAMPLE])
            self.assertEqual((status, len(tovik_lines(stdout)), stderr), (0, 4, []))
            shutil.copy('/etc/passwd', changing)
            self.assertEqual(run(['--plugin', changing, '-r', SAMPLE]), (2, '', [
                f'tovik-run: plugin {changing}: Wireshark {release} cannot load it (invalid ELF header)']))

    def test_tsharks_own_options_pass_through(self):
        # As the pages show them, long ones, bundles and arguments that begin with '-' included.
        with tempfile.TemporaryDirectory() as scratch:
            cases = [
                ['-r', SAMPLE, '-V', '-Y', 'frame.number==2'],
                ['-nVxr', SAMPLE],
                ['-2', '-R', 'tovik', '-r', SAMPLE],
                ['-r', SAMPLE, '-T', 'fields', '-e', 'frame.number', '-e', 'tovik.len', '-E', 'separator=,',
                 '-Eheader=y', '-E', 'quote=d'],
                ['-r', SAMPLE, '-o', 'tovik.trace_lines:FALSE', '-q', '-z', 'tovik,tree'],
                ['-r', SAMPLE, '-S', '---', '-o', 'tovik.analysis_visible:TRUE'],
                ['-C', 'TOVIK', '--color', '-r', SAMPLE],
                ['-r', SAMPLE, '-d', 'udp.port==5555,tovik', '--enable-heuristic', 'tovik_udp'],
                ['-r', SAMPLE, '-T', 'json', '--no-dup'],
                ['-r', SAMPLE, '-X', 'read_format:MIME Files Format', '-c', '1'],
                ['-r', SAMPLE, '--selected-frame', '1', '-V'],  # tshark has it, its --help does not say so
                ['-G', 'elastic-mapping', '--elastic-mapping-filter', 'tovik'],
                ['-G', 'plugins'],
                ['--log-level=warning', '-r', SAMPLE, '-w', os.path.join(scratch, 'out.pcap')],
            ]
            for args in cases:
                with self.subTest(args=args):
                    status, stdout, stderr = run(['--plugin', PLUGIN, '--ports', PORTS, *args])
                    self.assertEqual((status, [line for line in stderr if line.startswith('tovik-run:')]), (0, []),
                                     stderr)
                    self.assertTrue(stdout or os.path.exists(os.path.join(scratch, 'out.pcap')))
            # Another program's options are its own: editcap has -A, tshark does not.
            status, _, stderr = run(['--plugin', PLUGIN, 'editcap', '-A', '1970-01-01 00:00:00', SAMPLE,
                                     os.path.join(scratch, 'edited.pcap')])
            self.assertEqual((status, stderr), (0, []))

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

    def test_project_profiles_are_the_build_trees_and_no_copy_is_left(self):
        # A personal profile of the same name (an old copy, say) and one of the user's own.
        home = os.path.join(self.folder, 'home')
        profiles = os.path.join(home, '.config', 'wireshark', 'profiles')
        for name, columns in (('TOVIK', '"No.", "%m"'), ('Mine', '"No.", "%m", "Protocol", "%p"')):
            os.makedirs(os.path.join(profiles, name))
            with open(os.path.join(profiles, name, 'preferences'), 'w') as f:
                f.write(f'gui.column.format: {columns}\n')
        empty = os.path.join(self.folder, 'empty')
        os.mkdir(empty)
        before = files_in(self.folder)
        for where in (home, empty):
            with self.subTest(home=where):
                status, stdout, stderr = self.tshark('-C', 'TOVIK', '-r', SAMPLE, '-T', 'psml', env=settings_in(where))
                self.assertEqual((status, stderr), (0, []))
                self.assertIn('<section>Flow</section>', stdout)
        _, stdout, _ = self.tshark('-C', 'Mine', '-r', SAMPLE, env=settings_in(home))
        self.assertEqual([line.split() for line in tovik_lines(stdout)], [[str(n), 'TOVIK'] for n in range(1, 5)])
        self.assertEqual(files_in(self.folder), before)

    def test_what_the_program_saves_in_the_personal_folder_is_kept_but_project_profiles(self):
        home = os.path.join(self.folder, 'home')
        personal = os.path.join(home, '.config', 'wireshark')
        os.makedirs(os.path.join(personal, 'profiles', 'Mine'))
        with open(os.path.join(personal, 'recent'), 'w') as f:
            f.write('old\n')
        # As Wireshark writes its settings: into the folder $WIRESHARK_CONFIG_DIR names.
        status, stdout, stderr = run(['--no-plugin', 'sh', '-c', 'cd "$WIRESHARK_CONFIG_DIR" && echo new >recent && '
                                      'echo made >recent_common && mkdir profiles/New profiles/TOVIK && '
                                      'echo x >profiles/New/recent && echo x >profiles/TOVIK/recent && '
                                      'echo mine >profiles/Mine/recent'], env=settings_in(home))
        self.assertEqual((status, stdout, stderr), (0, '', []))
        self.assertEqual(files_in(home), {
            '.config/wireshark/recent': 'new\n', '.config/wireshark/recent_common': 'made\n',
            '.config/wireshark/profiles/New/recent': 'x\n', '.config/wireshark/profiles/Mine/recent': 'mine\n'})

    def test_clean_root_is_empty_and_keeps_nothing(self):
        status, stdout, stderr = run(['--clean-root', '--no-plugin', '--ports', PORTS, 'sh', '-c',
                                      'ls -A /root; echo "$HOME"; echo x >/root/lost; mkdir -p /root/.cache/x; '
                                      'echo y >/root/.cache/x/y'])
        self.assertEqual((status, stdout), (2, 'ports\n/root\n'))
        self.assertEqual(len(stderr), 1)
        self.assertTrue(stderr[0].startswith('tovik-run: the program wrote into the clean /root, which is not kept: '
                                             '/root/lost (copies in '), stderr)

    def test_clean_root_shows_what_the_arguments_name_under_root(self):
        # A checkout under /root: its captures, named as files or as a folder, are there at the same paths.
        spaced = os.path.join(self.folder, 'a b')
        os.mkdir(spaced)
        shutil.copy(SAMPLE, os.path.join(spaced, 'c d.pcap'))
        for args in (['-r', self.capture], [f'-r{self.capture}'], ['-r', os.path.join(spaced, 'c d.pcap')]):
            with self.subTest(args=args):
                status, stdout, stderr = self.tshark(*args, clean=True)
                self.assertEqual((status, stderr, len(tovik_lines(stdout))), (0, [], 4))
        status, stdout, stderr = run(['--clean-root', '--no-plugin', '--ports', PORTS, 'sh', '-c',
                                      'ls -A "$1"; ls -A /root; cat "$1/c d.pcap" >/dev/null', 'sh', spaced])
        self.assertEqual((status, stderr), (0, []))
        lines = stdout.splitlines()
        self.assertEqual((lines[0], sorted(lines[1:])), ('c d.pcap', sorted(['ports', self.folder[len('/root/'):]])))
        # What does not exist is still refused, as /root itself is.
        for path in (os.path.join(self.folder, 'missing.pcap'), '/root', self.folder + '/../x'):
            with self.subTest(path=path):
                status, _, stderr = self.tshark('-r', path, clean=True)
                self.assertEqual((status, stderr), (2, [
                    f'tovik-run: {path}: with --clean-root the program gets an empty /root, not the real one; '
                    'use a path outside /root']))


def settings_in(home):
    """This environment with the Wireshark settings of a home folder."""
    env = {key: value for key, value in os.environ.items() if key not in ('XDG_CONFIG_HOME', 'WIRESHARK_CONFIG_DIR')}
    return dict(env, HOME=home)


def files_in(folder):
    found = {}
    for top, _, names in os.walk(folder):
        for name in names:
            with open(os.path.join(top, name), errors='replace') as f:
                found[os.path.relpath(os.path.join(top, name), folder)] = f.read()
    return found


class OtherUser(unittest.TestCase):
    """Runs as a user other than root: mapped to root in a user namespace."""

    @classmethod
    def setUpClass(cls):
        # Copies of the runner, the profiles, the plugin and the inputs, which
        # that user can read wherever the checkout is.
        cls.copy = copy_for_other_user({'bin/tovik-run': RUNNER, 'profiles': os.path.join(PROJECT, 'profiles'),
                                        'tovik.so': PLUGIN, 'sample.pcap': SAMPLE, 'ports': PORTS})
        cls.runner, cls.plugin, cls.sample, cls.ports = (
            os.path.join(cls.copy, name) for name in ('bin/tovik-run', 'tovik.so', 'sample.pcap', 'ports'))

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

    def test_inside_a_chroot_root_decodes_and_another_user_is_told_what_to_do(self):
        if os.getuid() != 0 or shutil.which('chroot') is None:
            self.skipTest('making a chroot needs root')
        top = tempfile.mkdtemp(prefix='tovik-chroot-')
        self.addCleanup(os.rmdir, top)
        # The whole file system again, at a mount point of its own: the chroot's root.
        chrooted = ['unshare', '--mount', '--propagation', 'private', 'sh', '-c',
                    'mount --rbind / "$0" && exec chroot "$0" "$@"', top]
        arguments = ['--plugin', self.plugin, '--ports', self.ports, '-r', self.sample]
        status, stdout, stderr = run(arguments, chrooted, cwd='/')
        self.assertEqual((status, stderr, len(tovik_lines(stdout))), (0, [], 4))
        status, stdout, stderr = run(arguments, [*chrooted, 'runuser', '-u', OTHER_USER, '--'], self.runner, cwd='/')
        self.assertEqual((status, stdout, len(stderr)), (2, '', 1), stderr)
        self.assertRegex(stderr[0], r'^tovik-run: cannot make a private namespace \(.+\); a user other than root needs '
                                    r'a user namespace for it, .* run tovik-run as root there')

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
