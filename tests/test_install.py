"""Where cmake --install puts the plugin and the TOVIK profile, and the set-up
without root."""

import os
import shutil
import subprocess
import tempfile
import unittest

from installing import loader_files, pkg_config, release
from users import as_other_user, copy_for_other_user, hand_to_other_user

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get('TOVIK_BUILD_DIR', os.path.join(PROJECT, 'build')))
PROFILE_FILES = ('colorfilters', 'preferences')


def global_profiles():
    return os.path.join(pkg_config('--variable=prefix'), 'share', 'wireshark', 'profiles')


def files_under(stage):
    return sorted('/' + os.path.relpath(os.path.join(top, name), stage)
                  for top, _, names in os.walk(stage) for name in names)


class Install(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(BUILD, 'CMakeCache.txt'), encoding='utf-8') as f:
            cache = f.read()
        cls.configured, cls.profiles_configured, cls.loader_configured, cls.prefix = (
            [line.split('=', 1)[1] for line in cache.splitlines() if line.startswith(f'{name}:PATH=')][0]
            for name in ('TOVIK_INSTALL_DIR', 'TOVIK_PROFILES_INSTALL_DIR', 'TOVIK_LOADER_PREFIX',
                         'CMAKE_INSTALL_PREFIX'))
        cls.personal = f'.local/lib/wireshark/plugins/{release()}/epan'
        cls.other_copy = None

    @classmethod
    def tearDownClass(cls):
        if cls.other_copy:
            shutil.rmtree(cls.other_copy, ignore_errors=True)

    def setUp(self):
        self.stage = tempfile.mkdtemp(prefix='tovik-install-')
        self.addCleanup(shutil.rmtree, self.stage, ignore_errors=True)

    @classmethod
    def other_users_build(cls):
        """A build that another user configured and built, as this one's install
        folders say, from a copy of this tree (made once for the class)."""
        if cls.other_copy is None:
            cls.other_copy = copy_for_other_user(
                {name: os.path.join(PROJECT, name) for name in os.listdir(PROJECT)
                 if name != '.git' and not name.startswith('build')}, prefix='tovik-install-tree-')
            build = os.path.join(cls.other_copy, 'build')
            for command in (['cmake', '-S', cls.other_copy, '-B', build, '-DTOVIK_SANITIZED=OFF', '-DBUILD_TESTING=OFF',
                             f'-DTOVIK_INSTALL_DIR={cls.configured}',
                             f'-DTOVIK_PROFILES_INSTALL_DIR={cls.profiles_configured}',
                             f'-DTOVIK_LOADER_PREFIX={cls.loader_configured}', f'-DCMAKE_INSTALL_PREFIX={cls.prefix}'],
                            ['cmake', '--build', build, '--target', 'tovik']):
                command, env = as_other_user(command, {'HOME': cls.other_copy})
                done = subprocess.run(command, env=env, capture_output=True, text=True)
                if done.returncode != 0:
                    raise AssertionError(f'{" ".join(command)} failed:\n{done.stdout}{done.stderr}')
        return os.path.join(cls.other_copy, 'build')

    def installed(self, command, env=None):
        # DESTDIR always: nothing lands in a real plugin folder.
        subprocess.run(command, check=True, capture_output=True, env=env or dict(os.environ, DESTDIR=self.stage))
        return files_under(self.stage)

    def expected(self, folder, profiles, loader_prefix):
        return sorted([os.path.join(self.configured or folder, 'tovik.so'),
                       *(os.path.join(self.profiles_configured or profiles, 'TOVIK', name) for name in PROFILE_FILES),
                       *loader_files(self.loader_configured or loader_prefix)])

    def test_root_installs_into_the_global_folder_whoever_configured(self):
        if os.getuid() != 0:
            self.skipTest('needs root')
        global_folder = os.path.join(pkg_config('--variable=plugindir'), 'epan')
        expected = self.expected(global_folder, global_profiles(), self.prefix)
        self.assertEqual(self.installed(['cmake', '--install', BUILD]), expected)
        # A build another user configured and built: root's install still goes to the global folder.
        build = self.other_users_build()
        shutil.rmtree(self.stage)
        self.assertEqual(self.installed(['cmake', '--install', build]), expected)

    def install_as_other_user(self, env):
        os.chmod(self.stage, 0o777)
        command, env = as_other_user(['cmake', '--install', self.other_users_build()], dict(env, DESTDIR=self.stage))
        return self.installed(command, env)

    def test_another_user_installs_into_their_own_folders(self):
        home = '/home/tovik-install-test'
        for env, profiles in (({'HOME': home}, f'{home}/.config/wireshark/profiles'),
                              ({'HOME': home, 'XDG_CONFIG_HOME': '/xdg'}, '/xdg/wireshark/profiles')):
            with self.subTest(**env):
                shutil.rmtree(self.stage)
                os.mkdir(self.stage)
                self.assertEqual(self.install_as_other_user(env),
                                 self.expected(os.path.join(home, self.personal), profiles, f'{home}/.local'))

    def test_another_users_own_tovik_profile_is_kept(self):
        if self.profiles_configured:
            self.skipTest('TOVIK_PROFILES_INSTALL_DIR is set')
        home = '/home/tovik-install-test'
        own = os.path.join(self.stage, home.lstrip('/'), '.config', 'wireshark', 'profiles', 'TOVIK')
        os.chmod(self.stage, 0o777)
        command, env = as_other_user(['sh', '-c', f'mkdir -p {own} && echo \'gui.column.format: "No.", "%m"\' >'
                                      f' {own}/preferences'], {})
        subprocess.run(command, env=env, check=True)
        self.assertEqual(self.install_as_other_user({'HOME': home}),
                         sorted([os.path.join(self.configured or os.path.join(home, self.personal), 'tovik.so'),
                                 os.path.join(own[len(self.stage):], 'preferences'),
                                 *loader_files(self.loader_configured or f'{home}/.local')]))
        with open(os.path.join(own, 'preferences')) as f:
            self.assertEqual(f.read(), 'gui.column.format: "No.", "%m"\n')


class Bootstrap(unittest.TestCase):

    @staticmethod
    def without_sudo(project, scripts, lists):
        """A project folder of the other user's holding copies of the scripts and
        the package lists (name: text), and a PATH without sudo, whether or not
        this machine has one: (tools folder, PATH)."""
        tools = os.path.join(project, 'dev')
        os.mkdir(tools)
        for name in scripts:
            shutil.copy(os.path.join(PROJECT, 'dev', name), tools)
        for name, content in lists.items():
            with open(os.path.join(tools, name), 'w') as f:
                f.write(content)
        path = os.path.join(project, 'bin')
        os.mkdir(path)
        for tool in ('sh', 'sed', 'grep', 'id', 'dirname', 'dpkg-query', 'cmake'):
            os.symlink(shutil.which(tool), os.path.join(path, tool))
        hand_to_other_user(project)
        return tools, path

    def test_without_root_or_sudo_it_says_what_to_do(self):
        with tempfile.TemporaryDirectory(prefix='tovik-bootstrap-') as project:
            tools, path = self.without_sudo(project, ('bootstrap',), {
                'packages.txt': 'tovik-no-such-package  # missing\n', 'packages-tests.txt': '',
                'packages-window.txt': '', 'packages-extras.txt': ''})
            command, env = as_other_user([os.path.join(tools, 'bootstrap')], {'PATH': path})
            done = subprocess.run(command, capture_output=True, text=True, env=env, cwd='/')
        self.assertEqual((done.returncode, done.stdout), (1, ''))
        self.assertEqual(done.stderr.splitlines(), [
            'bootstrap: these Debian packages are missing: tovik-no-such-package',
            'bootstrap: you are not root and there is no sudo; install them as root, for instance with '
            "su -c 'apt-get update && apt-get install -y --no-install-recommends tovik-no-such-package', "
            f'then run {os.path.join(tools, "bootstrap")} again'])

    def test_the_demo_asks_only_for_its_own_packages(self):
        """Each list names one missing package: dev/demo asks for the build's
        alone, dev/check for every list's."""
        lists = ('packages.txt', 'packages-tests.txt', 'packages-window.txt', 'packages-extras.txt')
        with tempfile.TemporaryDirectory(prefix='tovik-bootstrap-') as project:
            tools, path = self.without_sudo(project, ('bootstrap', 'demo', 'check'), {
                name: f'# {name}\ntovik-missing-{name.split(".")[0]}\n' for name in lists})
            asked = {}
            for tool in ('demo', 'check'):
                # Every list, whatever lists this run's own set-up left out (the releases' roots leave two).
                command, env = as_other_user([os.path.join(tools, tool)],
                                             {'PATH': path, 'TOVIK_NO_WINDOW': '', 'TOVIK_NO_EXTRAS': ''})
                done = subprocess.run(command, capture_output=True, text=True, env=env, cwd='/')
                self.assertEqual(done.returncode, 1, done.stderr)
                asked[tool] = done.stderr.splitlines()[0]
        self.assertEqual(asked, {
            'demo': 'bootstrap: these Debian packages are missing: tovik-missing-packages',
            'check': 'bootstrap: these Debian packages are missing: ' + ' '.join(
                f'tovik-missing-{name.split(".")[0]}' for name in lists)})
        # Every package the demo's list names, the demo runs with (tshark, the build, the namespace).
        with open(os.path.join(PROJECT, 'dev', 'packages.txt')) as f:
            demo = {word for line in f for word in line.split('#', 1)[0].split()}
        self.assertEqual(demo, {'cmake', 'g++', 'make', 'pkg-config', 'python3', 'tshark', 'libwireshark-dev',
                                'wireshark-dev', 'mount'})

    def test_the_demo_says_why_it_fails(self):
        """dev/demo where tovik-run cannot make its namespace (a chroot whose
        root is no mount point): tovik-run's words and the demo's own, not a
        bare heading."""
        if os.getuid() != 0 or not all(shutil.which(tool) for tool in ('unshare', 'chroot')):
            self.skipTest('making a chroot needs root')
        with tempfile.TemporaryDirectory(prefix='tovik-demo-') as scratch:
            project = os.path.join(scratch, 'project')
            shutil.copytree(PROJECT, project, symlinks=True, ignore=lambda folder, names: [
                name for name in names if folder == PROJECT and (name.startswith('build') or name == '.git')])
            # A root of /usr, /etc, /dev, /proc, /tmp (the copy's) and, read-only, /var (the
            # package database), in a folder that is no mount point.
            script = ('mount -t tmpfs tmpfs "$1" && mkdir "$1/r" && cd "$1/r" && '
                      'mkdir usr etc dev proc tmp var root && '
                      'for d in usr etc dev proc tmp var; do mount --rbind "/$d" "$d" || exit 125; done && '
                      'mount -o remount,bind,ro var && for d in bin lib lib64 sbin; do ln -s "usr/$d" "$d"; done && '
                      'exec chroot . sh -c \'cd "$0" && exec dev/demo\' "$2"')
            done = subprocess.run(['unshare', '--mount', '--propagation', 'private', 'sh', '-c', script, 'sh',
                                   os.path.join(scratch, 'top'), project], capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, timeout=600,
                                  env=dict({k: v for k, v in os.environ.items() if not k.startswith('TOVIK_')},
                                           HOME='/root'), preexec_fn=lambda: os.makedirs(os.path.join(scratch, 'top')))
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertEqual(done.stdout.splitlines()[-2:], ['', '== Packet list =='])
        self.assertEqual([line for line in done.stderr.splitlines() if line.startswith(('tovik-run:', 'demo:'))], [
            'tovik-run: cannot make a private namespace (unshare: cannot change root filesystem propagation: '
            'Invalid argument); inside a chroot its root must be a mount point: mount --bind DIR DIR, then chroot DIR',
            'demo: tshark through bin/tovik-run failed (exit status 2); its words are above'])


if __name__ == '__main__':
    unittest.main()
