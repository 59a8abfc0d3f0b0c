"""The sample capture that README shows."""

import os
import unittest

from pdml import parse_pdml
from tovik import PROJECT, TovikTestCase

SAMPLE = os.environ.get('TOVIK_SAMPLE', os.path.join(PROJECT, 'build', 'samples', 'sample.pcap'))
ANALYSIS_SAMPLE = os.environ.get('TOVIK_ANALYSIS_SAMPLE', os.path.join(PROJECT, 'build', 'samples', 'analysis.pcap'))


class Sample(TovikTestCase):

    def test_decodes_without_errors(self):
        result = self.run_clean(['-r', SAMPLE, '-Y', '_ws.malformed || _ws.expert.severity >= error'])
        # The filter builds a tree, so the trace lines run, but no packet is selected.
        self.assertEqual([line for line in result.stdout.splitlines()
                          if not line.startswith(('Port number = ', 'This is the '))], [])

    def test_every_extension_code_and_both_byte_orders(self):
        result = self.run_clean(['-r', SAMPLE, '-T', 'pdml'])
        packets = parse_pdml(result.stdout)
        self.assertEqual([p.header()[0][0] for p in packets],
                         ['Magic Number: adbe', 'Magic Number: adbe', 'Magic Number: bead', 'Magic Number: bead'])
        names = [e.text for p in packets for e in p.extensions]
        self.assertEqual(sorted(set(names)), sorted([
            ' End of Packet', ' GPS Extension', ' Flow Extension', ' Host Extension', ' Velantor SA',
            ' Velantor SA Status Ext', ' Velantor SA Redline Aspect Ext', ' Ebrin Ext', ' Navrel Data Ext',
            ' Navrel Control Ext', 'Unknown packet: 1001']))
        self.assertEqual(packets[1].outline()[0][1], [
            'Good', 'Mon 2025-12-22 08:00:00 UTC', 'Longitude: 12.500000', 'Latitude: 41.750000',
            'Altitude: 21.000000', 'Bearing: 90.000000', 'Speed: 3.500000', 'Number of Satellites: 9'])
        self.assertEqual(packets[3].outline()[2], (' Host Extension', [
            'Address: 32.33.34.35.36.37.38.39.40.41.42.43.44.45.46.47']))

    def test_analysis_sample_shows_each_kind_of_finding(self):
        result = self.run_clean(['-r', ANALYSIS_SAMPLE, '-o', 'tovik.trace_lines:FALSE', '-T', 'fields',
                                 '-e', 'frame.number', '-e', 'tovik.flow.analysis.lost',
                                 '-e', 'tovik.flow.analysis.out_of_order', '-e', 'tovik.flow.analysis.duplicate_of',
                                 '-e', 'tovik.navrel.analysis.duplicate_of', '-e', 'tovik.navrel.analysis.complete',
                                 '-e', 'tovik.navrel.analysis.reported_missing',
                                 '-E', 'occurrence=f', '-E', 'separator=,', '-Y', '_ws.expert'])
        # The two markers (late, complete) print differently by release: only
        # their presence is compared.
        markers = (2, 5)
        found = [[('marked' if value else '') if column in markers else value
                  for column, value in enumerate(line.split(','))]
                 for line in result.stdout.splitlines() if not line.startswith('Port number = ')]
        self.assertEqual(found, [
            ['4', '2', '', '', '', '', ''],
            ['5', '', 'marked', '', '', '', ''],
            ['6', '', '', '', '3', '', ''],
            ['7', '', '', '4', '', '', ''],
            ['8', '', '', '', '', '', '1'],
            ['9', '', '', '', '', 'marked', ''],
        ])


if __name__ == '__main__':
    unittest.main()
