"""The real Wireshark window, under Xvfb, with the sample capture."""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
WINDOW = os.path.join(os.path.dirname(HERE), 'tools', 'window.py')
BUILD = os.environ.get('TOVIK_BUILD_DIR', os.path.join(os.path.dirname(HERE), 'build'))
NO_DISPLAY = 77


class Window(unittest.TestCase):

    def test_sample_opens_with_packet_one_expanded_and_closes_cleanly(self):
        shot = os.path.join(BUILD, 'window-test.png')
        done = subprocess.run([sys.executable, WINDOW, '--packet', '1', '--out', shot, '--timeout', '120'],
                              capture_output=True, text=True, timeout=300,
                              env=dict(os.environ, TOVIK_BUILD_DIR=BUILD))
        if done.returncode == NO_DISPLAY:
            self.skipTest(done.stderr.strip())
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertTrue(os.path.getsize(shot) > 10000)


if __name__ == '__main__':
    unittest.main()
