"""Where cmake --install puts the plugin and the TOVIK profile, and the set-up
without root."""

import os
import shutil
import subprocess
import tempfile
import unittest

from tovik import as_other_user, copy_for_other_user, hand_to_other_user

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get('TOVIK_BUILD_DIR', os.path.join(PROJECT, 'build')))
PROFILE_FILES = ('colorfilters', 'preferences')


def pkg_config(variable):
    done = subprocess.run(['pkg-config', variable, 'wireshark'], capture_output=True, text=True, check=True)
    return done.stdout.strip()


def release():
    return '.'.join(pkg_config('--modversion').split('.')[:2])


def global_profiles():
    return os.path.join(pkg_config('--variable=prefix'), 'share', 'wireshark', 'profiles')


def loader_files(prefix):
    """What cmake --install puts under a prefix for tovik-load: its folder, with
    tovik-run, and the two on the PATH."""
    folder = os.path.join(prefix, 'share', 'tovik-load')
    found = [os.path.join(prefix, 'bin', name) for name in ('tovik-load', 'tovik-run')]
    found += [os.path.join(folder, name) for name in ('tovik-load', 'tovik-run', 'sql/schema.sql', 'sql/derived.sql')]
    for part, suffix in (('tovikload', '.py'), ('sql/queries', '.sql')):
        found += [os.path.join(folder, part, name) for name in os.listdir(os.path.join(PROJECT, 'loader', part))
                  if name.endswith(suffix)]
    return found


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

    def test_without_root_or_sudo_it_says_what_to_do(self):
        with tempfile.TemporaryDirectory(prefix='tovik-bootstrap-') as project:
            tools = os.path.join(project, 'tools')
            os.mkdir(tools)
            shutil.copy(os.path.join(PROJECT, 'tools', 'bootstrap'), tools)
            for name, content in (('packages.txt', 'tovik-no-such-package  # missing\n'),
                                  ('packages-window.txt', ''), ('packages-extras.txt', '')):
                with open(os.path.join(tools, name), 'w') as f:
                    f.write(content)
            # A PATH without sudo, whether or not this machine has one.
            path = os.path.join(project, 'bin')
            os.mkdir(path)
            for tool in ('sh', 'sed', 'grep', 'id', 'dirname', 'dpkg-query', 'cmake'):
                os.symlink(shutil.which(tool), os.path.join(path, tool))
            hand_to_other_user(project)
            command, env = as_other_user([os.path.join(tools, 'bootstrap')], {'PATH': path})
            done = subprocess.run(command, capture_output=True, text=True, env=env, cwd='/')
        self.assertEqual((done.returncode, done.stdout), (1, ''))
        self.assertEqual(done.stderr.splitlines(), [
            'bootstrap: these Debian packages are missing: tovik-no-such-package',
            'bootstrap: you are not root and there is no sudo; install them as root, for instance with '
            "su -c 'apt-get update && apt-get install -y --no-install-recommends tovik-no-such-package', "
            f'then run {os.path.join(tools, "bootstrap")} again'])


if __name__ == '__main__':
    unittest.main()
