"""Columns, header, byte order and the walk over the extension chain."""

import subprocess
import unittest

from tovik import TovikTestCase
from tovikgen.datagram import BIG, LITTLE, end, ext, pack, pdu

UNKNOWN = 1001  # sits between two known codes


class RoadOfOneDatagram(TovikTestCase):
    """A little-endian datagram with a GPS report, from the wire to the screen."""

    DATAGRAM = pdu(LITTLE, ext(LITTLE, 1, bytes.fromhex('05 00 00 00 48 41')))

    def test_columns_with_and_without_a_tree(self):
        expected = [('TOVIK', '40000 > 5555 Info Type:[TEXT]')]
        self.assertEqual(self.columns([self.DATAGRAM]), expected)
        self.assertEqual(self.columns([self.DATAGRAM], tree=True), expected)

    def test_tree_and_trace(self):
        [packet] = self.dissect([self.DATAGRAM])
        self.assertEqual(packet.protocol.text, 'TOVIK')
        self.assertEqual(packet.protocol.span, (0, 32))
        self.assertEqual(packet.header(), [('Magic Number: adbe', 0, 2), ('Checksum: 0', 2, 8),
                                           ('System Tx Time: 0', 10, 8)])
        gps, last = packet.extensions
        self.assertEqual((gps.text, gps.span), (' GPS Extension', (18, 2)))
        self.assertEqual([(c.text, c.span) for c in gps.children],
                         [('Good', (23, 1)), ('Longitude: 12.500000', (24, 4))])
        self.assertEqual((last.text, last.span, last.children), (' End of Packet', (28, 2), []))
        self.assertEqual(packet.output, ['This is the GPS Extension '])
        self.assertFalse(packet.malformed)

    def test_verbose_text(self):
        result = self.run_clean(['-r', self.capture([self.DATAGRAM]), '-V'])
        self.assertIn('Port number = 5555\nThis is the GPS Extension \n', result.stdout)
        self.assertIn('TOVIK\n'
                      '    Magic Number: adbe\n'
                      '    Checksum: 0\n'
                      '    System Tx Time: 0\n'
                      ' GPS Extension\n'
                      '    Good\n'
                      '    Longitude: 12.500000\n'
                      ' End of Packet\n', result.stdout)


class Header(TovikTestCase):

    def test_byte_order_follows_the_magic(self):
        # Only AD BE means little-endian; the unknown code reads as 1001 only
        # in the byte order that was chosen.
        cases = [(b'\xad\xbe', LITTLE), (b'\xbe\xad', BIG), (b'\x00\x00', BIG), (b'\xad\x00', BIG),
                 (b'\xbe\xbe', BIG)]
        packets = self.dissect([pdu(order, ext(order, UNKNOWN, b'\x01\x02'), magic=magic)
                                for magic, order in cases])
        for (magic, _), packet in zip(cases, packets):
            with self.subTest(magic=magic.hex()):
                self.assertEqual(packet.outline(), [(f'Unknown packet: {UNKNOWN}', []),
                                                    (' End of Packet', [])])
                self.assertEqual(packet.header()[0], (f'Magic Number: {magic.hex()}', 0, 2))

    def test_checksum_and_time_are_big_endian_in_a_little_endian_pdu(self):
        [packet] = self.dissect([pdu(LITTLE, checksum=bytes.fromhex('0000000000000102'),
                                     txtime=bytes.fromhex('0102030405060708'))])
        self.assertEqual(packet.header()[1:], [('Checksum: 258', 2, 8),
                                               ('System Tx Time: 72623859790382856', 10, 8)])

    def test_info_type_comes_from_the_third_checksum_byte(self):
        cases = [(0x00, 'TEXT'), (0x01, 'SOMETHING_ELSE'), (0x7f, 'Unknown Type:0x7f'),
                 (0xff, 'Unknown Type:0xff')]
        datagrams = [pdu(LITTLE, checksum=bytes([0xEE, 0xEE, byte, 0xEE, 0, 0, 0, 0]))
                     for byte, _ in cases]
        expected = [('TOVIK', f'40000 > 5555 Info Type:[{text}]') for _, text in cases]
        self.assertEqual(self.columns(datagrams), expected)
        self.assertEqual(self.columns(datagrams, tree=True), expected)

    def test_info_shows_the_ports_as_sent(self):
        self.assertEqual(self.columns([pdu(BIG)], src=5555, dst=1024),
                         [('TOVIK', '5555 > 1024 Info Type:[TEXT]')])


class Walk(TovikTestCase):

    def test_minimal_pdu(self):
        [packet] = self.dissect([pdu(LITTLE)])
        self.assertEqual(packet.protocol.span, (0, 22))
        self.assertEqual(len(packet.header()), 3)
        self.assertEqual([(e.text, e.span, e.children) for e in packet.extensions],
                         [(' End of Packet', (18, 2), [])])
        self.assertEqual(packet.output, [])

    def test_next_extension_starts_after_the_declared_length(self):
        # Each item stands over its own code field, wherever the previous
        # extension's length puts it, and only the known codes get a body.
        for order in (LITTLE, BIG):
            with self.subTest(order=order):
                chain = [
                    ext(order, UNKNOWN, bytes(7)),              # 18: skipped, 7 bytes
                    ext(order, 1000, pack(order, 'i', 9) + bytes(5)),  # 29: longer than read
                    ext(order, 1000, b'\x00'),                 # 42: shorter than read
                    ext(order, 65535, b''),                      # 47
                ]
                [packet] = self.dissect([pdu(order, *chain)])
                self.assertEqual([(e.text, e.start) for e in packet.extensions],
                                 [(f'Unknown packet: {UNKNOWN}', 18), (' Velantor SA', 29),
                                  (' Velantor SA', 42), ('Unknown packet: 65535', 47),
                                  (' End of Packet', 51)])
                self.assertEqual({e.size for e in packet.extensions}, {2})
                self.assertEqual(packet.extensions[0].children, [])
                # The short one reads its 4 bytes across the next header.
                short = packet.extensions[2].children[0]
                self.assertEqual(short.span, (46, 4))

    def test_extension_items_are_top_level_siblings(self):
        [packet] = self.dissect([pdu(BIG, ext(BIG, UNKNOWN), ext(BIG, 1013, bytes(4)))])
        self.assertEqual(packet.protocols[-4:], ['tovik', 'fake-field-wrapper', 'fake-field-wrapper',
                                                 'fake-field-wrapper'])
        self.assertEqual(len(packet.protocol.children), 3)

    def test_end_of_packet_with_a_length_stops_the_walk(self):
        [packet] = self.dissect([pdu(LITTLE, end(LITTLE, length=8), ext(LITTLE, UNKNOWN, bytes(4)),
                                     terminate=False)])
        self.assertEqual(packet.outline(), [(' End of Packet', [])])
        self.assertFalse(packet.malformed)


class EndOfData(TovikTestCase):
    """Datagrams cut short: the host marks them malformed and keeps what was shown."""

    def test_short_pdus(self):
        datagrams = [
            bytes.fromhex('adbe0000'),                   # no type byte
            bytes.fromhex('adbe0000010000000000'),       # 10 bytes: no System Tx Time
            pdu(LITTLE)[:18],                            # the header alone
            pdu(LITTLE, terminate=False) + b'\x00',      # half an extension code
            pdu(LITTLE, terminate=False) + b'\x01\x00',  # a code but no length
        ]
        cut = self.dissect(datagrams)
        for packet in cut:
            self.assertTrue(packet.malformed)
        self.assertIsNone(cut[0].protocol)
        self.assertEqual([text for text, _, _ in cut[1].header()], ['Magic Number: adbe', 'Checksum: 1099511627776'])
        for packet in cut[2:]:
            self.assertEqual(len(packet.header()), 3)
            self.assertEqual(packet.extensions, [])

        expected = [('TOVIK', '[Malformed Packet]'), ('TOVIK', '40000 > 5555 Info Type:[SOMETHING_ELSE][Malformed Packet]')]
        self.assertEqual(self.columns(datagrams[:2]), expected)
        self.assertEqual(self.columns(datagrams[:2], tree=True), expected)

    def test_chain_without_end_keeps_its_items(self):
        chain = pdu(BIG, ext(BIG, UNKNOWN, bytes(2)), ext(BIG, 1000, pack(BIG, 'i', -1)), terminate=False)
        cases = [chain,                     # ends after a whole extension
                 chain + ext(BIG, UNKNOWN, bytes(9))[:7],  # body runs past the end
                 chain[:-2]]                # a body field cut in half
        packets = self.dissect(cases)
        for packet in packets:
            self.assertTrue(packet.malformed)
        self.assertEqual(packets[0].outline(), [(f'Unknown packet: {UNKNOWN}', []),
                                                (' Velantor SA', ['Tressavel ID #: -1'])])
        self.assertEqual(packets[1].outline()[-1], (f'Unknown packet: {UNKNOWN}', []))
        self.assertEqual(packets[2].outline(), [(f'Unknown packet: {UNKNOWN}', []), (' Velantor SA', [])])
        self.assertEqual(packets[2].output, ['This is the Velantor SA Ext '])


class SameVerdictWithoutATree(TovikTestCase):
    """A PDU is read the same way whether or not a tree is built, so the Info
    column and the expert infos agree in every mode."""

    DATAGRAMS = [
        bytes.fromhex('adbe0000010000000000'),                         # no System Tx Time
        b'hello world, this is not TOVIK at all',                     # junk on a bound port
        pdu(LITTLE, ext(LITTLE, 1, bytes([0xFF]) + bytes(30)))[:40],   # a GPS body cut short
        pdu(BIG, ext(BIG, 1000, pack(BIG, 'i', 5)), terminate=False),  # no end of the chain
        pdu(LITTLE, ext(LITTLE, 1, bytes([0xFF]), length=2)),          # GPS reading on past its length
        pdu(LITTLE, ext(LITTLE, 1025, bytes(20))),                     # control body reads past the PDU
        pdu(LITTLE, ext(LITTLE, 1002, bytes(3), length=9)),            # a label past the end
        pdu(LITTLE, ext(LITTLE, 3, bytes([6]) + bytes(16))),           # whole, for comparison
    ]

    def expert_summary(self, path, *extra):
        result = self.run_clean(['-r', path, '-q', '-z', 'expert', *extra])
        return [line for line in result.stdout.splitlines() if not line.startswith(('Port number', 'This is'))]

    def check_agree(self, path):
        columns = self.run_clean(['-r', path, '-o', 'gui.column.format:"Info","%i"'])
        without = [line.strip() for line in columns.stdout.splitlines() if not line.startswith('Port number')]
        fields = self.run_clean(['-r', path, '-T', 'fields', '-e', '_ws.col.Info'])
        with_tree = [line for line in fields.stdout.splitlines() if not line.startswith(('Port number', 'This is'))]
        self.assertEqual(without, with_tree)
        self.assertEqual(self.expert_summary(path), self.expert_summary(path, '-Y', 'frame'))
        return without

    def test_columns_and_expert_infos_agree(self):
        path = self.capture(self.DATAGRAMS)
        info = self.check_agree(path)
        malformed = [i for i, text in enumerate(info) if text.endswith('[Malformed Packet]')]
        self.assertEqual(malformed, [0, 1, 2, 3, 4, 5, 6])

    def test_capture_cut_short_by_the_snapshot_length(self):
        path = self.capture(self.DATAGRAMS)
        cut = f'{path}.cut'
        subprocess.run(['editcap', '-s', '70', path, cut], check=True, capture_output=True)
        info = self.check_agree(cut)
        self.assertTrue(info[2].endswith('[Packet size limited during capture]'), info[2])


if __name__ == '__main__':
    unittest.main()
