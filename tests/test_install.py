"""Where cmake --install puts the plugin, and the set-up without root."""

import os
import shutil
import subprocess
import tempfile
import unittest

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get('TOVIK_BUILD_DIR', os.path.join(PROJECT, 'build')))
OTHER_USER = 'nobody'


def pkg_config(variable):
    done = subprocess.run(['pkg-config', variable, 'wireshark'], capture_output=True, text=True, check=True)
    return done.stdout.strip()


def as_other_user(command, env):
    """The command as a user other than root: this one, or nobody when this is root."""
    if os.getuid() != 0:
        return command, dict(os.environ, **env)
    if shutil.which('runuser') is None:
        raise unittest.SkipTest('no runuser')
    return ['runuser', '-u', OTHER_USER, '--', 'env', *(f'{k}={v}' for k, v in env.items()), *command], None


def files_under(stage):
    return sorted('/' + os.path.relpath(os.path.join(top, name), stage)
                  for top, _, names in os.walk(stage) for name in names)


class Install(unittest.TestCase):

    def setUp(self):
        with open(os.path.join(BUILD, 'CMakeCache.txt'), encoding='utf-8') as f:
            cache = f.read()
        self.configured = [line.split('=', 1)[1] for line in cache.splitlines()
                           if line.startswith('TOVIK_INSTALL_DIR:PATH=')][0]
        release = '.'.join(pkg_config('--modversion').split('.')[:2])
        self.personal = f'.local/lib/wireshark/plugins/{release}/epan'
        self.stage = tempfile.mkdtemp(prefix='tovik-install-')
        self.addCleanup(shutil.rmtree, self.stage, ignore_errors=True)

    def installed(self, command, env=None):
        # DESTDIR always: nothing lands in a real plugin folder.
        subprocess.run(command, check=True, capture_output=True, env=env or dict(os.environ, DESTDIR=self.stage))
        return files_under(self.stage)

    def expected(self, folder):
        return [os.path.join(self.configured or folder, 'tovik.so')]

    def test_root_installs_into_the_global_folder_whoever_configured(self):
        if os.getuid() != 0:
            self.skipTest('needs root')
        global_folder = os.path.join(pkg_config('--variable=plugindir'), 'epan')
        self.assertEqual(self.installed(['cmake', '--install', BUILD]), self.expected(global_folder))
        # A build another user configured and built: root's install still goes to the global folder.
        build = tempfile.mkdtemp(prefix='tovik-install-build-')
        self.addCleanup(shutil.rmtree, build, ignore_errors=True)
        os.chmod(build, 0o777)
        command, env = as_other_user(['sh', '-c', f'cmake -S {PROJECT} -B {build} -DTOVIK_SANITIZED=OFF '
                                     f'-DBUILD_TESTING=OFF && cmake --build {build} --target tovik'], {'HOME': build})
        readable, readable_env = as_other_user(['test', '-r', os.path.join(PROJECT, 'CMakeLists.txt')], {})
        if subprocess.run(readable, env=readable_env).returncode != 0:
            self.skipTest(f'this source tree is not readable to {OTHER_USER} here')
        built = subprocess.run(command, env=env, capture_output=True, text=True)
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        shutil.rmtree(self.stage)
        self.assertEqual(self.installed(['cmake', '--install', build]), [os.path.join(global_folder, 'tovik.so')])

    def test_another_user_installs_into_their_own_folder(self):
        home = '/home/tovik-install-test'
        os.chmod(self.stage, 0o777)
        # The plugin's own install script: the top-level one also writes a
        # manifest into the build folder, which another user may not write.
        command, env = as_other_user(['cmake', '-P', os.path.join(BUILD, 'plugins', 'tovik', 'cmake_install.cmake')],
                                     {'HOME': home, 'DESTDIR': self.stage})
        self.assertEqual(self.installed(command, env), self.expected(os.path.join(home, self.personal)))


class Bootstrap(unittest.TestCase):

    def test_without_root_or_sudo_it_says_what_to_do(self):
        with tempfile.TemporaryDirectory(prefix='tovik-bootstrap-') as project:
            os.chmod(project, 0o755)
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
