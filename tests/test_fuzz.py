"""A short, bounded fuzz run and a memcheck run (fuzz/fuzz.py has the long ones)."""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FUZZ = os.path.join(os.path.dirname(HERE), 'fuzz', 'fuzz.py')
BUILD = os.environ.get('TOVIK_BUILD_DIR', os.path.join(os.path.dirname(HERE), 'build'))


def fuzz(*args):
    done = subprocess.run([sys.executable, FUZZ, *args], capture_output=True, text=True,
                          env=dict(os.environ, TOVIK_BUILD_DIR=BUILD))
    return done.returncode, done.stdout + done.stderr


class Fuzz(unittest.TestCase):

    def test_sanitized_plugin_survives_generated_and_mutated_datagrams_and_port_files(self):
        if not os.path.exists(os.path.join(BUILD, 'plugins', 'tovik', 'sanitized', 'tovik.so')):
            self.skipTest('built without TOVIK_SANITIZED')
        status, output = fuzz('run', '--seed', '1', '--generated', '20000', '--mutated', '20000', '--heuristic', '10000', '--related', '10000',
                              '--port-files', '60', '--timeout', '120',
                              '--out', os.path.join(BUILD, 'fuzz-failures'))
        print(output)
        self.assertEqual(status, 0, output)
        self.assertIn(': 0 failures', output)

    def test_memcheck_finds_no_error_in_the_plugin(self):
        status, output = fuzz('memcheck', '--seed', '1', '--count', '1500', '--timeout', '600')
        print(output)
        self.assertEqual(status, 0, output)


if __name__ == '__main__':
    unittest.main()
