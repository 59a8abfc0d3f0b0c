"""GPS, flow and host extension bodies."""

import random
import struct
import unittest

from bodies import FLOW, GPS, HOST, gps
from tovik import TovikTestCase
from tovikgen.datagram import BIG, LITTLE, ORDERS, ext, pack, pdu


class Gps(TovikTestCase):

    def test_presence_masks(self):
        every = dict(status=2, time=0, longitude=-3.25, latitude=48.5, altitude=1000.0, bearing=359.5,
                     speed=27.75, satellites=12)
        cases = [  # (fields, lines with their body offsets and sizes)
            ({}, []),
            (dict(status=0, longitude=12.5), [('Good', 1, 1), ('Longitude: 12.500000', 2, 4)]),
            (dict(status=1, satellites=7), [('No Fix', 1, 1), ('Number of Satellites: 7', 2, 1)]),
            (every, [('Bad GPS Read', 1, 1), ('Thu 1970-01-01 00:00:00 UTC', 2, 8),
                     ('Longitude: -3.250000', 10, 4), ('Latitude: 48.500000', 14, 4),
                     ('Altitude: 1000.000000', 18, 4), ('Bearing: 359.500000', 22, 4),
                     ('Speed: 27.750000', 26, 4), ('Number of Satellites: 12', 30, 1)]),
        ]
        for order in ORDERS:
            bodies = [gps(order, **fields) for fields, _ in cases]
            self.assertEqual(len(bodies[-1]), 31)
            packets = self.dissect([pdu(order, ext(order, GPS, body)) for body in bodies])
            for (fields, lines), packet in zip(cases, packets):
                with self.subTest(order=order, fields=fields):
                    item = packet.extensions[0]
                    self.assertEqual(item.text, ' GPS Extension')
                    body = item.start + 4
                    self.assertEqual([(c.text, c.start - body, c.size) for c in item.children], lines)
                    self.assertEqual({c.name for c in item.children} - {'tovik.len'}, set())
                    self.assertEqual(packet.output, ['This is the GPS Extension '])

    def test_fix_status_texts(self):
        packets = self.dissect([pdu(LITTLE, ext(LITTLE, GPS, gps(LITTLE, status=s))) for s in range(4)])
        self.assertEqual([p.extensions[0].texts() for p in packets],
                         [['Good'], ['No Fix'], ['Bad GPS Read'], ['']])

    def test_speed_zero_is_left_out_but_still_read(self):
        nan = struct.unpack('<f', bytes.fromhex('0000c07f'))[0]
        cases = [(0.0, []), (-0.0, []), (nan, ['Speed: nan']), (1.5, ['Speed: 1.500000'])]
        for order in ORDERS:
            packets = self.dissect([pdu(order, ext(order, GPS, gps(order, speed=speed, satellites=5)))
                                    for speed, _ in cases])
            for (speed, lines), packet in zip(cases, packets):
                with self.subTest(order=order, speed=speed):
                    item = packet.extensions[0]
                    self.assertEqual(item.texts(), lines + ['Number of Satellites: 5'])
                    self.assertEqual(item.children[-1].start, item.start + 4 + 5)

    def test_values_are_printed_as_printf_would(self):
        def bits(hex_le):
            return struct.unpack('<f', bytes.fromhex(hex_le))[0]
        cases = [  # the float's bytes (little-endian), its line
            ('00000000', 'Longitude: 0.000000'), ('00000080', 'Longitude: -0.000000'),
            ('0000c07f', 'Longitude: nan'), ('0000c0ff', 'Longitude: -nan'),
            ('0000807f', 'Longitude: inf'), ('000080ff', 'Longitude: -inf'),
            ('ffff7f7f', 'Longitude: 340282346638528859811704183484516925440.000000'),
            ('01000000', 'Longitude: 0.000000'),           # the smallest subnormal
            ('0000003c', 'Longitude: 0.007812'),           # 0.0078125: a tie, to even
            ('0000c03c', 'Longitude: 0.023438'),           # 0.0234375: a tie, to even
            ('d8d6f4c2', 'Longitude: -122.419617'), ('7d1a1742', 'Longitude: 37.775867'),
            ('bd378635', 'Longitude: 0.000001'), ('b2d6fc4a', 'Longitude: 8285017.000000'),
        ]
        # Any other value prints as Python's correctly rounded %f, as printf does.
        rng = random.Random(7)
        for _ in range(200):
            raw = rng.getrandbits(32).to_bytes(4, 'little')
            value = bits(raw.hex())
            if value == value and abs(value) != float('inf'):
                cases.append((raw.hex(), 'Longitude: ' + ('-' if raw[3] & 0x80 and value == 0 else '')
                              + '%f' % value))
        for order in ORDERS:
            bodies = [bytes([0x04]) + (raw if order == LITTLE else raw[::-1])
                      for raw in (bytes.fromhex(h) for h, _ in cases)]
            packets = self.dissect([pdu(order, ext(order, GPS, body)) for body in bodies])
            self.assertEqual([p.extensions[0].texts() for p in packets], [[line] for _, line in cases])

    def test_time_is_the_senders_instant_in_local_time(self):
        cases = [(0, 'Thu 1970-01-01 00:00:00 UTC'), (1766390400, 'Mon 2025-12-22 08:00:00 UTC'),
                 (-1, 'Wed 1969-12-31 23:59:59 UTC'), (2**31, 'Tue 2038-01-19 03:14:08 UTC'),
                 (2**62, 'Time out of range: 4611686018427387904'),
                 (-2**63, 'Time out of range: -9223372036854775808')]
        for order in ORDERS:
            packets = self.dissect([pdu(order, ext(order, GPS, gps(order, time=seconds, longitude=1.0)))
                                    for seconds, _ in cases])
            for (seconds, text), packet in zip(cases, packets):
                with self.subTest(order=order, seconds=seconds):
                    self.assertEqual(packet.extensions[0].texts(), [text, 'Longitude: 1.000000'])
                    self.assertEqual(packet.extensions[0].children[0].span, (23, 8))

    def test_time_follows_the_time_zone(self):
        path = self.capture([pdu(BIG, ext(BIG, GPS, gps(BIG, time=0)))])
        result = self.run_clean(['-r', path, '-V'], env={'TZ': 'ABC-2'})
        self.assertIn('\n    Thu 1970-01-01 02:00:00 ABC\n', result.stdout)


class Flow(TovikTestCase):

    def test_names_and_sequence_numbers(self):
        cases = [
            (b'abcdefgh', 1, 'Flowname: abcdefgh', 'Sequence #: 1'),
            (b'abc\0\0\0\0\0', -1, 'Flowname: abc', 'Sequence #: -1'),
            (b'ab\0cdefg', 2**31 - 1, 'Flowname: ab', 'Sequence #: 2147483647'),
            (bytes(8), -2**31, 'Flowname: ', 'Sequence #: -2147483648'),
            # Bytes that would break or recolour the output are shown escaped.
            (b'a\nb\x1b[\\\xff', 0, 'Flowname: a\\x0ab\\x1b[\\\\\\xff', 'Sequence #: 0'),
        ]
        for order in ORDERS:
            packets = self.dissect([pdu(order, ext(order, FLOW, name + pack(order, 'i', seq)))
                                    for name, seq, _, _ in cases])
            for (name, seq, name_line, seq_line), packet in zip(cases, packets):
                with self.subTest(order=order, name=name):
                    item = packet.extensions[0]
                    self.assertEqual(item.text, ' Flow Extension')
                    self.assertEqual([(c.text, c.span) for c in item.children],
                                     [(name_line, (22, 8)), (seq_line, (30, 4))])
                    self.assertEqual(packet.output, ['This is the Flow Extension'])


class Host(TovikTestCase):

    def test_addresses(self):
        sixteen = bytes(range(1, 17))
        cases = [  # (order, body, line, span)
            (LITTLE, b'\x04' + bytes.fromhex('0100a8c0'), 'Address: 192.168.0.1', (23, 4)),
            (BIG, b'\x04' + bytes.fromhex('c0a80001'), 'Address: 192.168.0.1', (23, 4)),
            (BIG, b'\x06' + sixteen, 'Address: 1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16', (23, 16)),
            (LITTLE, b'\x06' + sixteen, 'Address: 4.3.2.1.8.7.6.5.12.11.10.9.16.15.14.13', (23, 16)),
            (BIG, b'\x00' + b'\xff' * 16,
             'Address: 255.255.255.255.255.255.255.255.255.255.255.255.255.255.255.255', (23, 16)),
        ]
        packets = self.dissect([pdu(order, ext(order, HOST, body)) for order, body, _, _ in cases])
        for (order, body, line, span), packet in zip(cases, packets):
            with self.subTest(order=order, body=body.hex()):
                item = packet.extensions[0]
                self.assertEqual(item.text, ' Host Extension')
                self.assertEqual([(c.text, c.span) for c in item.children], [(line, span)])
                self.assertEqual(packet.output, ['This is the Host Extension '])


class Traces(TovikTestCase):

    CHAIN = pdu(LITTLE, ext(LITTLE, HOST, b'\x04' + bytes(4)), ext(LITTLE, GPS, gps(LITTLE)),
                ext(LITTLE, FLOW, bytes(12)), ext(LITTLE, GPS, gps(LITTLE, status=0)))

    def test_in_chain_order(self):
        [packet] = self.dissect([self.CHAIN])
        self.assertEqual(packet.output, ['This is the Host Extension ', 'This is the GPS Extension ',
                                         'This is the Flow Extension', 'This is the GPS Extension '])

    def test_none_without_a_tree(self):
        result = self.run_clean(['-r', self.capture([self.CHAIN, self.CHAIN])])
        self.assertNotIn('This is', result.stdout)

    def test_body_cut_by_the_end_of_the_datagram(self):
        whole = pdu(BIG, ext(BIG, FLOW, b'flow' + bytes(8)), ext(BIG, GPS, gps(BIG, status=1, longitude=2.0)),
                    terminate=False)
        [packet] = self.dissect([whole[:-2]])
        self.assertTrue(packet.malformed)
        self.assertEqual(packet.outline(), [(' Flow Extension', ['Flowname: flow', 'Sequence #: 0']),
                                            (' GPS Extension', ['No Fix'])])


if __name__ == '__main__':
    unittest.main()
