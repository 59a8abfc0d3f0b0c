"""The real Wireshark window, under Xvfb, with the sample capture, and with the
TOVIK profile on a capture of each sequence fault."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

from profile_frames import FRAMES
from tovik import PORT, PROJECT
from tovikgen import pcap as tovikpcap

WINDOW = os.path.join(PROJECT, 'docs', 'tools', 'window.py')
BUILD = os.environ.get('TOVIK_BUILD_DIR', os.path.join(PROJECT, 'build'))
NO_DISPLAY = 77


def window(*args):
    done = subprocess.run([sys.executable, WINDOW, *args, '--timeout', '120'], capture_output=True, text=True,
                          timeout=300, env=dict(os.environ, TOVIK_BUILD_DIR=BUILD))
    if done.returncode == NO_DISPLAY:
        raise unittest.SkipTest(done.stderr.strip())
    return done


def rule_colours():
    """Each TOVIK colouring rule of the profile: its name, and its background
    and text colours as the window draws them (8 bits a channel)."""
    with open(os.path.join(PROJECT, 'profiles', 'TOVIK', 'colorfilters')) as f:
        for line in f:
            match = re.match(r'@(TOVIK[^@]*)@[^@]*@\[(\d+),(\d+),(\d+)\]\[(\d+),(\d+),(\d+)\]$', line.strip())
            if match:
                channels = [int(value) >> 8 for value in match.groups()[1:]]
                yield match[1], '#%02X%02X%02X' % tuple(channels[:3]), '#%02X%02X%02X' % tuple(channels[3:])


def pixels(png, colour):
    return int(float(subprocess.run(['convert', png, '-fill', 'black', '+opaque', colour, '-fill', 'white',
                                     '-opaque', colour, '-format', '%[fx:mean*w*h]', 'info:'],
                                    capture_output=True, text=True, check=True).stdout))


class Window(unittest.TestCase):

    def test_sample_opens_with_packet_one_expanded_and_closes_cleanly(self):
        shot = os.path.join(BUILD, 'window-test.png')
        done = window('--packet', '1', '--out', shot)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertTrue(os.path.getsize(shot) > 10000)

    def test_the_tovik_profile_colours_each_fault_with_expert_information_open(self):
        with tempfile.TemporaryDirectory(prefix='tovik-window-test-') as scratch:
            capture = tovikpcap.write_frames(os.path.join(scratch, 'faults.pcap'), [f.frame for f, _, _ in FRAMES])
            ports = os.path.join(scratch, 'ports')
            with open(ports, 'w') as f:
                f.write(f'{PORT}\n')
            shot = os.path.join(BUILD, 'window-profile-test.png')
            done = window('--capture', capture, '--ports', ports, '--profile', 'TOVIK', '--expert', '--packet', '2',
                          '--out', shot)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        rules = list(rule_colours())
        self.assertEqual({name for name, _, _ in rules}, {rule for _, _, rule in FRAMES if rule.startswith('TOVIK')})
        # A row of each rule: its background, and its text in its colour.
        for name, background, text in rules:
            with self.subTest(rule=name):
                self.assertGreater(pixels(shot, background), 5000)
                self.assertGreater(pixels(shot, text), 50)

    def test_a_profile_switch_writes_the_port_lines_no_more(self):
        # The trace lines are off from the command line, which the switch
        # (Edit > Configuration Profiles, the next one) leaves behind: their
        # lines after it show that the window dissected again, under the new
        # profile. The port file's lines went out once, with the capture.
        with tempfile.TemporaryDirectory(prefix='tovik-window-test-') as scratch:
            log = os.path.join(scratch, 'wireshark.log')
            done = window('--packet', '1', '--option', 'tovik.trace_lines:FALSE',
                          '--keys', 'ctrl+shift+a', 'Down', 'Return', '--out', os.path.join(scratch, 'shot.png'),
                          '--log', log)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            with open(log, encoding='utf-8', errors='replace') as f:
                lines = f.read().splitlines()
        self.assertEqual([line for line in lines if line.startswith('Port number')], [f'Port number = {PORT}'])
        self.assertGreater(lines.index('This is the GPS Extension '), lines.index(f'Port number = {PORT}'))


if __name__ == '__main__':
    unittest.main()
