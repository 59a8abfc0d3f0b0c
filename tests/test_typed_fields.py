"""Typed fields: every decoded value as a hidden item of its own field, for
filters, -T fields and exports, beside the detail lines that stay as they are."""

import concurrent.futures
import struct
import unittest

from bodies import every_extension
from fields import NO_TRACE, normalized_boolean
from pdml import parse_pdml
from tovik import TovikTestCase
from tovikgen.datagram import BIG, LITTLE, ORDERS, ext, pack, pdu


# What -T fields shows of each typed field in either PDU (occurrences joined
# by ','), and a filter literal that must select exactly the two PDUs.
TYPED_VALUES = [
    ('tovik.type', '1', '1'),
    ('tovik.checksum', '72621656455316999', '72621656455316999'),
    ('tovik.tx_time', '1766390400123', '1766390400123'),
    ('tovik.ext.code', '1,1,2,3,3,1000,1002,1003,1013,1024,1025,77,0', '1025'),
    ('tovik.ext.length', '31,5,12,5,17,4,3,4,4,33,38,2,0', '38'),
    ('tovik.ext.body', 'dead', 'de:ad'),
    ('tovik.gps.mask', '255,64', '0x40'),
    ('tovik.gps.fix_status', '1', '1'),
    ('tovik.gps.longitude', '-3.25', '-3.25'),
    ('tovik.gps.latitude', '48.5', '48.5'),
    ('tovik.gps.altitude', '1000', '1000'),
    ('tovik.gps.bearing', '359.5', '359.5'),
    ('tovik.gps.speed', '27.75,0', '0'),
    ('tovik.gps.satellites', '12', '12'),
    ('tovik.flow.name', 'flow-A', '"flow-A"'),
    ('tovik.flow.sequence', '-7', '-7'),
    ('tovik.host.type', '4,6', '6'),
    ('tovik.host.ipv4', '10.0.0.1', '10.0.0.1'),
    ('tovik.host.address', '000102030405060708090a0b0c0d0e0f', '00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f'),
    ('tovik.velantor.tressavel_id', '-123', '-123'),
    ('tovik.velantor.status', '010203', '01:02:03'),
    ('tovik.velantor.redline', 'aabbccdd', 'aa:bb:cc:dd'),
    ('tovik.ebrin.data', '11223344', '11:22:33:44'),
    ('tovik.navrel.session_key', '0102030405060708,0102030405060708', '01:02:03:04:05:06:07:08'),
    ('tovik.navrel.source_id', '5,9', '9'),
    ('tovik.navrel.message_id', '6', '6'),
    ('tovik.navrel.total_blocks', '7', '7'),
    ('tovik.navrel.block_id', '8', '8'),
    ('tovik.navrel.repair', '1', '1'),
    ('tovik.navrel.healing_factor', '1.5', '1.5'),
    ('tovik.navrel.erasures_in_message', '3', '3'),
    ('tovik.navrel.missing_source', '10', '10'),
    ('tovik.navrel.missing_message', '0b0c0d0e', '0b:0c:0d:0e'),
    ('tovik.navrel.erasures', '2', '2'),
    ('tovik.navrel.start_block', '11', '11'),
    ('tovik.navrel.end_block', '12', '12'),
]


class TypedValues(TovikTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The two byte orders, then a big-endian PDU without extensions.
        cls.path = cls.capture([every_extension(LITTLE), every_extension(BIG), pdu(BIG)])

    def fields(self, names, *extra):
        args = ['-r', self.path, *NO_TRACE, '-T', 'fields', '-E', 'occurrence=a', *extra]
        for name in names:
            args += ['-e', name]
        result = self.run_clean(args)
        return [line.split('\t') for line in result.stdout.splitlines() if not line.startswith('Port number')]

    def selected(self, display_filter):
        result = self.run_clean(['-r', self.path, *NO_TRACE, '-Y', display_filter, '-T', 'fields',
                                 '-e', 'frame.number'])
        return [int(line) for line in result.stdout.splitlines() if line.isdigit()]

    def test_values_in_both_byte_orders(self):
        rows = self.fields([name for name, _, _ in TYPED_VALUES])
        expected = [value for _, value, _ in TYPED_VALUES]
        for order, row in zip(ORDERS, rows):
            for (name, _, _), got, want in zip(TYPED_VALUES, row, expected):
                with self.subTest(order=order, field=name):
                    self.assertEqual(got, want)
        # the bare PDU: type 0, zero header values, only the end extension
        self.assertEqual(rows[2][:5], ['0', '0', '0', '0', '0'])
        self.assertEqual(''.join(rows[2][5:]), '')

    def test_filters_select_the_pdus_that_hold_the_value(self):
        filters = [f'{name} == {literal}' for name, _, literal in TYPED_VALUES]
        filters += ['tovik.gps.time == "2001-09-09 01:46:40"', 'tovik.gps.time',
                    'tovik.ext.code == 77 && tovik.ext.body', 'tovik.gps.speed == 0 && tovik.gps.speed > 27']
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            selections = list(pool.map(self.selected, filters))
        for display_filter, frames in zip(filters, selections):
            with self.subTest(display_filter):
                self.assertEqual(frames, [1, 2])
        self.assertEqual(self.selected('tovik.little_endian == 1'), [1])
        self.assertEqual(self.selected('tovik.little_endian == 0'), [2, 3])
        self.assertEqual(self.selected('tovik.ext.code == 2 && !tovik.flow.name'), [])

    def test_byte_order_and_time(self):
        rows = self.fields(['tovik.little_endian', 'tovik.gps.time'], '-t', 'ud')
        self.assertEqual([normalized_boolean(row[0]) for row in rows], ['1', '0', '0'])
        for row in rows[:2]:
            self.assertIn('2001', row[1])
            self.assertIn('01:46:40', row[1])

    def test_each_extensions_values_are_hidden_under_its_code_item(self):
        [little, big, _] = self.dissect([every_extension(LITTLE), every_extension(BIG), pdu(BIG)])
        without_line = {'tovik.ext.length', 'tovik.ext.body', 'tovik.gps.mask', 'tovik.host.type'}
        for packet in (little, big):
            # Nothing typed is shown, and nothing typed is under an extension item.
            self.assertEqual({item.name for item in packet.protocol.children}, {'tovik.magic', 'tovik.header'})
            for item in packet.extensions:
                self.assertEqual(item.hidden, [])
            header = [(item.name, item.span) for item in packet.protocol.hidden if item.name != 'tovik.ext.code']
            self.assertEqual(header, [('tovik.type', (4, 1)), ('tovik.checksum', (2, 8)), ('tovik.tx_time', (10, 8)),
                                      ('tovik.little_endian', (0, 2))])
            records = [item for item in packet.protocol.hidden if item.name == 'tovik.ext.code']
            self.assertEqual([record.span for record in records], [item.span for item in packet.extensions])
            for record, extension in zip(records, packet.extensions):
                values = record.hidden
                self.assertEqual([item.name for item in values[:1]], ['tovik.ext.length'])
                self.assertEqual(values[0].span, (record.start + 2, 2))
                lines = {line.span for line in extension.children}
                analysis = [item for item in values if '.analysis.' in item.name]
                values = [item for item in values if item not in analysis]
                for item in values:
                    if item.name in without_line or (item.name == 'tovik.gps.speed' and item.value == '0'):
                        continue
                    with self.subTest(field=item.name):
                        self.assertIn(item.span, lines)
                # In PDU order, each within its own extension; the analysis last.
                starts = [item.start for item in values]
                self.assertEqual(starts, sorted(starts))
                self.assertTrue(all(record.start <= start for start in starts))
                self.assertEqual(record.hidden[len(values):], analysis)

    def test_shown_values_are_moved_not_copied(self):
        shown = ('-o', 'tovik.show_values:TRUE')
        [packet] = parse_pdml(self.run_clean(['-r', self.path, *NO_TRACE, *shown, '-c', '1', '-T', 'pdml']).stdout)
        # No hidden record under the protocol: each extension item holds its values, shown.
        self.assertEqual([item.name for item in packet.protocol.hidden],
                         ['tovik.type', 'tovik.checksum', 'tovik.tx_time', 'tovik.little_endian'])
        for extension in packet.extensions:
            [values] = [item for item in extension.children if item.text == 'Typed values']
            names = [item.name for item in values.children]
            with self.subTest(extension=extension.text):
                self.assertEqual(names[:2], ['tovik.ext.code', 'tovik.ext.length'])
                self.assertEqual([item.span for item in values.children[:1]], [extension.span])
        gps = [item for item in packet.extensions[0].children if item.text == 'Typed values'][0]
        self.assertIn('GPS latitude: 48.5', gps.texts())
        # Every value once, wherever it is.
        names = [name for name, _, _ in TYPED_VALUES]
        for extra in ((), shown):
            with self.subTest(extra=extra):
                rows = self.fields(names, *extra)
                self.assertEqual(rows[0], [value for _, value, _ in TYPED_VALUES])
        view = self.run_clean(['-r', self.path, *NO_TRACE, *shown, '-V', '-c', '1']).stdout
        self.assertIn(' GPS Extension\n    [Typed values]\n        Extension code: GPS Extension (1)\n', view)
        self.assertIn('        GPS latitude: 48.5\n', view)

    def test_values_that_are_not_captured_get_no_item(self):
        whole = pdu(LITTLE, ext(LITTLE, 2, b'flow-A\0\0' + pack(LITTLE, 'i', -7)),
                    ext(LITTLE, 77, b'\xde\xad\xbe\xef'))
        empty = pdu(LITTLE, ext(LITTLE, 77), ext(LITTLE, 1002))
        self.assertEqual({item.name for item in self.dissect([empty])[0].protocol.typed()}
                         & {'tovik.ext.body', 'tovik.velantor.status'}, set())
        cases = [  # (bytes kept, typed fields that must be there, typed fields that must not)
            (len(whole), {'tovik.flow.name', 'tovik.flow.sequence', 'tovik.ext.body'}, set()),
            (18 + 4 + 8 + 2, {'tovik.flow.name'}, {'tovik.flow.sequence'}),
            (18 + 4 + 12 + 4 + 3, {'tovik.flow.sequence'}, {'tovik.ext.body'}),
        ]
        packets = self.dissect([whole[:keep] for keep, _, _ in cases])
        for (keep, present, absent), packet in zip(cases, packets):
            with self.subTest(keep=keep):
                names = {item.name for item in packet.protocol.typed()}
                self.assertEqual(present - names, set())
                self.assertEqual(absent & names, set())


if __name__ == '__main__':
    unittest.main()
