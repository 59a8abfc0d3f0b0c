"""The TOVIK statistics tree (tshark -z tovik,tree; Statistics > TOVIK >
Summary), which counts what the dissection reached."""

import re
import unittest

from tovik import TovikTestCase
from tovikgen.datagram import BIG, LITTLE, ext, pack, pdu


def stats_rows(stdout):
    """(indented topic, count) of each row of the TOVIK tree."""
    lines = stdout.splitlines()
    start = lines.index('TOVIK/Summary:') + 3
    rows = []
    for line in lines[start:]:
        if line.startswith('---'):
            break
        if not line.strip():
            continue
        topic, count = re.split(r'\s{2,}', line.strip())[:2]
        indent = len(line) - len(line.lstrip())
        rows.append((' ' * indent + topic.strip(), int(count)))
    return rows


class StatisticsTree(TovikTestCase):

    def test_counts_of_a_capture_of_known_make_up(self):
        flow = ext(LITTLE, 2, b'flow\0\0\0\0' + pack(LITTLE, 'i', 1))
        payloads = [
            pdu(LITTLE, flow),                                            # TEXT
            pdu(LITTLE, flow, ext(LITTLE, 77, b'xy')),                    # TEXT, an unknown code
            pdu(BIG)[:4] + b'\x01' + pdu(BIG)[5:],                        # SOMETHING_ELSE
            pdu(BIG, ext(BIG, 1000, pack(BIG, 'i', 5)), terminate=False),  # TEXT, cut short: no end
            pdu(LITTLE)[:4] + b'\x09' + pdu(LITTLE)[5:],                  # an unknown type
            b'\xad\xbe\x00',                                              # cut short in the header
            # A GPS length of 2 whose mask asks for every field: the fields are
            # read on into the flow extension and past the end, where the
            # dissection stops; the flow extension is never reached.
            pdu(LITTLE, ext(LITTLE, 1, b'\xff\x00', length=2), flow),
        ]
        expected = [
            ('TOVIK PDUs', 7),
            (' By type', 7), ('  TEXT', 4), ('  SOMETHING_ELSE', 1), ('  Unknown', 2),
            (' By byte order', 7), ('  Little-endian', 5), ('  Big-endian', 2),
            (' Cut short', 3),
            ('Extensions by code', 9), (' End of Packet', 4), (' Flow Extension', 2), (' Velantor SA', 1),
            (' 77', 1), (' GPS Extension', 1),
        ]
        path = self.capture(payloads)
        for tree in ([], ['-V']):
            with self.subTest(tree=tree):
                result = self.run_clean(['-r', path, '-q', *tree, '-z', 'tovik,tree'])
                self.assertEqual(sorted(stats_rows(result.stdout)), sorted(expected))
        # As the filters see it.
        flows = self.run_clean(['-r', path, '-Y', 'tovik.ext.code == 2', '-T', 'fields', '-e', 'frame.number'])
        self.assertEqual([line for line in flows.stdout.splitlines() if line.isdigit()], ['1', '2'])

    def test_a_capture_without_tovik_gives_an_empty_tree(self):
        path = self.capture([pdu(LITTLE)], dst=7777)
        result = self.run_clean(['-r', path, '-q', '-z', 'tovik,tree'])
        self.assertEqual(stats_rows(result.stdout), [])


if __name__ == '__main__':
    unittest.main()
