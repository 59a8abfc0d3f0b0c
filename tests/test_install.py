"""Where cmake --install puts the plugin."""

import os
import subprocess
import tempfile
import unittest

BUILD = os.environ.get('TOVIK_BUILD_DIR', os.path.join(os.path.dirname(__file__), '..', 'build'))


def release():
    """The major.minor of the Wireshark this build is for."""
    done = subprocess.run(['pkg-config', '--modversion', 'wireshark'], capture_output=True, text=True, check=True)
    return '.'.join(done.stdout.strip().split('.')[:2])


def plugin_dir():
    done = subprocess.run(['pkg-config', '--variable=plugindir', 'wireshark'],
                          capture_output=True, text=True, check=True)
    return done.stdout.strip()


class Install(unittest.TestCase):

    def install(self, *extra):
        with tempfile.TemporaryDirectory() as stage:
            subprocess.run(['cmake', '--install', BUILD, *extra], check=True, capture_output=True,
                           env=dict(os.environ, DESTDIR=stage))
            return sorted(os.path.relpath(os.path.join(top, name), stage)
                          for top, _, names in os.walk(stage) for name in names)

    def test_lands_where_the_installing_users_wireshark_looks(self):
        cache = open(os.path.join(BUILD, 'CMakeCache.txt'), encoding='utf-8').read()
        configured = [line.split('=', 1)[1] for line in cache.splitlines()
                      if line.startswith('TOVIK_INSTALL_DIR:PATH=')][0]
        if os.getuid() == 0:
            expected = os.path.join(plugin_dir(), 'epan')
        else:
            expected = os.path.expanduser(f'~/.local/lib/wireshark/plugins/{release()}/epan')
        self.assertEqual(os.path.normpath(configured), os.path.normpath(expected))
        self.assertEqual(self.install(), [os.path.join(expected, 'tovik.so').lstrip('/')])


if __name__ == '__main__':
    unittest.main()
