"""Velantor, Ebrin and Navrel extension bodies."""

import unittest

from tovik import TovikTestCase
from tovikgen.datagram import BIG, LITTLE, ORDERS, end, ext, pack, pdu

VELANTOR_SA, VELANTOR_STATUS, VELANTOR_REDLINE, EBRIN, NAVREL_DATA, NAVREL_CONTROL = (
    1000, 1002, 1003, 1013, 1024, 1025)
BODY = 22  # offset of the first extension's body in the datagram


def navrel_data(order, key=b'\x11\x22\x33\x44\x55\x66\x77\x88', source=3, message=77, blocks=12,
                block=5, repair=1):
    return (key + pack(order, 'iii', source, message, blocks) + b'\xee' * 8 +
            pack(order, 'iB', block, repair))


def navrel_control(order, key=b'\x11\x22\x33\x44\x55\x66\x77\x88', source=3, healing=1.5,
                   erasures_in_message=2, missing_source=4, erasures=9, first=6, last=7):
    return (key + pack(order, 'idBi', source, healing, erasures_in_message, missing_source) +
            b'\xde\xad\xbe\xef' + pack(order, 'Bii', erasures, first, last))


def lines(item):
    return [(c.text, c.start - item.start - 4, c.size) for c in item.children]


class Bodies(TovikTestCase):

    def test_each_code_in_both_byte_orders(self):
        for order in ORDERS:
            key = pack(order, 'i', 0x11223344) + b'\x55\x66\x77\x88'
            cases = [
                (VELANTOR_SA, pack(order, 'i', 123456), ' Velantor SA', 'This is the Velantor SA Ext ',
                 [('Tressavel ID #: 123456', 0, 4)]),
                (VELANTOR_STATUS, bytes(6), ' Velantor SA Status Ext', 'This is the Velantor SA Status Ext ',
                 [('Velantor Status Ext:', 0, 6)]),
                (VELANTOR_REDLINE, bytes(4), ' Velantor SA Redline Aspect Ext',
                 'This is the Velantor SA Redline Aspect Ext ', [('Velantor SA Redline Aspect:', 0, 4)]),
                (EBRIN, bytes(4), ' Ebrin Ext', 'This is the Ebrin Ext ', [('Ebrin Ext:', 0, 4)]),
                (NAVREL_DATA, navrel_data(order, key=key), ' Navrel Data Ext', 'This is the Navrel Data Ext ',
                 [('Navrel Session Key: 287454020', 0, 8), ('ID for source #: 3', 8, 4),
                  ('Message ID: 77', 12, 4), ('Total Blocks: 12', 16, 4), ('Block ID #: 5', 28, 4),
                  ('Repair', 32, 1)]),
                (NAVREL_CONTROL, navrel_control(order, key=key), ' Navrel Control Ext',
                 'This is the Navrel Control Ext ',
                 [('Navrel Session Key: 287454020', 0, 8), ('Unique ID for source: 3', 8, 4),
                  ('Healing Factor: 1.500000e+00', 12, 8), ('Number of Erasures in Message: 2', 20, 1),
                  ('Source of Missing Data: 4', 21, 4), ('Missing Data Message:', 25, 4),
                  ('Number of Erasures: 9', 29, 1), ('Starting Block: 6', 30, 4),
                  ('Ending Block: 7', 34, 4)]),
            ]
            packets = self.dissect([pdu(order, ext(order, code, body)) for code, body, _, _, _ in cases])
            for (code, body, name, trace, expected), packet in zip(cases, packets):
                with self.subTest(order=order, code=code):
                    item = packet.extensions[0]
                    self.assertEqual((item.text, item.span), (name, (18, 2)))
                    self.assertEqual(lines(item), expected)
                    self.assertEqual({c.name for c in item.children}, {'tovik.len'})
                    self.assertEqual(packet.outline()[-1], (' End of Packet', []))
                    self.assertEqual(packet.extensions[-1].start, 18 + 4 + len(body))
                    if code == NAVREL_CONTROL:
                        self.assertEqual(packet.output, [trace, 'This is the Missing Data Message '])
                    else:
                        self.assertEqual(packet.output, [trace])

    def test_labels_span_their_word_whatever_the_body_length(self):
        cases = [
            (VELANTOR_STATUS, 12, [('Velantor Status Ext:', 0, 12)]),
            (VELANTOR_STATUS, 0, [('Velantor Status Ext:', 0, 0)]),
            (VELANTOR_REDLINE, 10, [('Velantor SA Redline Aspect:', 0, 4)]),
            (EBRIN, 7, [('Ebrin Ext:', 0, 4)]),
        ]
        packets = self.dissect([pdu(BIG, ext(BIG, code, bytes(size)), ext(BIG, 1001)) for code, size, _ in cases])
        for (code, size, expected), packet in zip(cases, packets):
            with self.subTest(code=code, size=size):
                self.assertEqual(lines(packet.extensions[0]), expected)
                self.assertEqual([(e.text, e.start) for e in packet.extensions[1:]],
                                 [('Unknown packet: 1001', 22 + size), (' End of Packet', 26 + size)])

    def test_repair_flags(self):
        packets = self.dissect([pdu(LITTLE, ext(LITTLE, NAVREL_DATA, navrel_data(LITTLE, repair=flag)))
                                for flag in (0, 1, 2, 255)])
        self.assertEqual([p.extensions[0].texts()[-1] for p in packets], ['Not Repair', 'Repair', '', ''])

    def test_signed_values(self):
        for order in ORDERS:
            key = pack(order, 'I', 2**31) + bytes(4)
            packets = self.dissect([
                pdu(order, ext(order, NAVREL_DATA, navrel_data(order, key=key, source=-1, block=-7))),
                pdu(order, ext(order, NAVREL_CONTROL, navrel_control(order, key=key, first=-1, last=2**31 - 1,
                                                                     erasures=255, healing=-0.000123))),
                pdu(order, ext(order, VELANTOR_SA, pack(order, 'I', 0xFFFFFFFF))),
            ])
            with self.subTest(order=order):
                data, control, sa = (p.extensions[0].texts() for p in packets)
                self.assertEqual((data[0], data[1], data[4]),
                                 ('Navrel Session Key: -2147483648', 'ID for source #: -1', 'Block ID #: -7'))
                self.assertEqual((control[0], control[2], control[6], control[7], control[8]),
                                 ('Navrel Session Key: -2147483648', 'Healing Factor: -1.230000e-04',
                                  'Number of Erasures: 255', 'Starting Block: -1', 'Ending Block: 2147483647'))
                self.assertEqual(sa, ['Tressavel ID #: -1'])

    def test_short_bodies_read_on_into_the_bytes_that_follow(self):
        for order in ORDERS:
            data = navrel_data(order)
            control = navrel_control(order)
            # Declared lengths too short: the fields come from the bytes after
            # the body, and the walk still goes on after the declared length.
            packets = self.dissect([
                pdu(order, ext(order, NAVREL_DATA, data[:20]) + data[20:] + end(order), terminate=False),
                pdu(order, ext(order, NAVREL_CONTROL, control[:8]) + control[8:] + end(order), terminate=False),
            ])
            with self.subTest(order=order):
                self.assertEqual(packets[0].extensions[0].texts()[-2:], ['Block ID #: 5', 'Repair'])
                self.assertEqual(packets[1].extensions[0].texts()[-1], 'Ending Block: 7')
                self.assertEqual(packets[0].extensions[1].start, BODY + 20)
                self.assertEqual(packets[1].extensions[1].start, BODY + 8)

    def test_bodies_cut_by_the_end_of_the_datagram(self):
        for order in ORDERS:
            data = pdu(order, ext(order, NAVREL_DATA, navrel_data(order)), terminate=False)
            control = pdu(order, ext(order, NAVREL_CONTROL, navrel_control(order)), terminate=False)
            status = pdu(order, ext(order, VELANTOR_SA, bytes(4)), ext(order, VELANTOR_STATUS, bytes(4), length=9),
                         terminate=False)
            packets = self.dissect([data[:BODY + 30], control[:BODY + 27], control[:BODY + 37], status,
                                    data[:BODY + 6]])
            with self.subTest(order=order):
                for packet in packets:
                    self.assertTrue(packet.malformed)
                self.assertEqual(packets[0].extensions[0].texts()[-1], 'Total Blocks: 12')
                self.assertEqual(packets[1].extensions[0].texts()[-1], 'Source of Missing Data: 4')
                self.assertEqual(packets[1].output, ['This is the Navrel Control Ext ',
                                                     'This is the Missing Data Message '])
                self.assertEqual(packets[2].extensions[0].texts()[-1], 'Starting Block: 6')
                # A label whose bytes are not all there is not shown.
                self.assertEqual(packets[3].outline(), [(' Velantor SA', ['Tressavel ID #: 0']),
                                                        (' Velantor SA Status Ext', [])])
                # Nor is a session key with only part of its 8 bytes.
                self.assertEqual(packets[4].outline(), [(' Navrel Data Ext', [])])

    def test_healing_factor_is_the_same_in_both_orders(self):
        packets = self.dissect([pdu(order, ext(order, NAVREL_CONTROL, navrel_control(order, healing=h)))
                                for order in ORDERS for h in (1.5, 6.02214076e23)])
        self.assertEqual([p.extensions[0].texts()[2] for p in packets],
                         ['Healing Factor: 1.500000e+00', 'Healing Factor: 6.022141e+23'] * 2)

    def test_traces_in_chain_order(self):
        order = BIG
        chain = pdu(order, ext(order, EBRIN, bytes(4)), ext(order, NAVREL_CONTROL, navrel_control(order)),
                    ext(order, VELANTOR_SA, bytes(4)), ext(order, NAVREL_DATA, navrel_data(order)))
        [packet] = self.dissect([chain])
        self.assertEqual(packet.output, ['This is the Ebrin Ext ', 'This is the Navrel Control Ext ',
                                         'This is the Missing Data Message ', 'This is the Velantor SA Ext ',
                                         'This is the Navrel Data Ext '])


if __name__ == '__main__':
    unittest.main()
