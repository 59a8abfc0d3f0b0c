"""The TOVIK statistics tree: tshark -z tovik,tree."""

import re
import unittest

from tovik import BIG, LITTLE, TovikTestCase, ext, pack, pdu


def stats_rows(stdout):
    """(indented topic, count) of each row of the TOVIK tree."""
    lines = stdout.splitlines()
    start = lines.index('TOVIK:') + 3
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
        ]
        expected = [
            ('TOVIK PDUs', 6),
            (' By type', 6), ('  TEXT', 3), ('  SOMETHING_ELSE', 1), ('  Unknown', 2),
            (' By byte order', 6), ('  Little-endian', 4), ('  Big-endian', 2),
            (' Cut short', 2),
            ('Extensions by code', 8), (' End of Packet', 4), (' Flow Extension', 2), (' Velantor SA', 1),
            (' 77', 1),
        ]
        path = self.capture(payloads)
        for tree in ([], ['-V']):
            with self.subTest(tree=tree):
                result = self.run_clean(['-r', path, '-q', *tree, '-z', 'tovik,tree'])
                self.assertEqual(sorted(stats_rows(result.stdout)), sorted(expected))

    def test_a_capture_without_tovik_gives_an_empty_tree(self):
        path = self.capture([pdu(LITTLE)], dst=7777)
        result = self.run_clean(['-r', path, '-q', '-z', 'tovik,tree'])
        self.assertEqual(stats_rows(result.stdout), [])


if __name__ == '__main__':
    unittest.main()
