"""The TOVIK configuration profile (profiles/TOVIK), as `tshark -C TOVIK`
finds it among the global profiles: its columns, its colouring rules and the
sequence analysis shown in the details. bin/tovik-run's clean /root is the
temporary personal folder the host copies the profile into."""

import os
import struct
import unittest
import xml.etree.ElementTree as ElementTree

from profile_frames import FRAMES
from tovik import PORT, TovikTestCase
from tovikgen import pcap as tovikpcap

NO_TRACE = ('-o', 'tovik.trace_lines:FALSE')
COLUMNS = ['No.', 'Time', 'Source', 'Destination', 'Protocol', 'Length', 'Flow', 'Sequence', 'Latitude',
           'Longitude', 'Info']


def float32(value):
    return struct.pack('<f', float(value)) if value != '' else ''


class Profile(TovikTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.path = tovikpcap.write_frames(os.path.join(cls.scratch, 'profile.pcap'), [f.frame for f, _, _ in FRAMES])

    def test_columns(self):
        psml = self.run_clean(['-C', 'TOVIK', '-r', self.path, *NO_TRACE, '-T', 'psml']).stdout
        root = ElementTree.fromstring(psml[psml.index('<?xml'):])
        self.assertEqual([s.text for s in root.find('structure')], COLUMNS)
        rows = [[s.text or '' for s in packet] for packet in root.findall('packet')]
        # Releases print a float's value with more or fewer digits: each must read back as the float sent.
        self.assertEqual([row[6:8] + [float32(text) for text in row[8:10]] for row in rows],
                         [shown[:2] + [float32(value) for value in shown[2:]] for _, shown, _ in FRAMES])
        self.assertEqual({row[4] for row in rows}, {'TOVIK'})

    def test_default_output_has_the_columns(self):
        lines = self.run_clean(['-C', 'TOVIK', '-r', self.path, *NO_TRACE]).stdout.splitlines()
        self.assertEqual(lines[0], f'Port number = {PORT}')
        self.assertRegex(lines[1], r'^ +1 +0\.000000 +10\.1\.1\.1 → 10\.2\.2\.2 +TOVIK 93 sensor01 1 '
                                   r'37\.77492\d* -122\.41941\d* 40000 > 5555 Info Type:\[TEXT\]$')

    def test_colouring_rules(self):
        done = self.run_clean(['-C', 'TOVIK', '--color', '-r', self.path, *NO_TRACE,
                               '-T', 'fields', '-e', 'frame.coloring_rule.name'])
        self.assertEqual(done.stdout.splitlines()[1:], [rule for _, _, rule in FRAMES])

    def test_a_coloured_row_says_why_in_the_details(self):
        details = self.run_clean(['-C', 'TOVIK', '-r', self.path, *NO_TRACE, '-V', '-Y', 'frame.number == 3']).stdout
        self.assertIn('    [Sequence analysis]\n', details)
        self.assertIn('        [Sequence numbers skipped: 2]\n', details)
        plain = self.run_clean(['-r', self.path, *NO_TRACE, '-V', '-Y', 'frame.number == 3']).stdout
        self.assertNotIn('[Sequence analysis]', plain)

    def test_without_the_profile_nothing_changes(self):
        psml = self.run_clean(['-r', self.path, *NO_TRACE, '-T', 'psml']).stdout
        root = ElementTree.fromstring(psml[psml.index('<?xml'):])
        self.assertEqual([s.text for s in root.find('structure')],
                         ['No.', 'Time', 'Source', 'Destination', 'Protocol', 'Length', 'Info'])


if __name__ == '__main__':
    unittest.main()
