"""Exports (-T ek, -T json, -T pdml, -T fields) that parse, with the typed
values where a search cluster's index mapping expects them."""

import csv
import io
import json
import random
import sys
import unittest
import xml.etree.ElementTree as ElementTree

from test_binding import TYPED_FIELDS
from test_typed_fields import NO_TRACE, every_extension
from tovik import BIG, LITTLE, ORDERS, PROJECT, TovikTestCase, ext, pack, pdu

sys.path.insert(0, f'{PROJECT}/tools')
import fuzz  # noqa: E402

# Start-up lines of the port file, which README says to drop from an export.
START_UP = ('Port number = ', 'Skipping ')
BAD_NAMES = [b'a\x01"b\0\0\0\0', b'x,y\tz\0\0\0', b'\n\r\n\r\n\r\n\r', b'\\"\'<&>\0\0', b'\xff\xfe\x80;\x7f\0\0\0',
             b'"\t,\n"\t,\n']
OUT_OF_RANGE_TIMES = [2**62, -2**63]


def typed_name(name):
    """The flow name's typed value: as the line shows it, with quotes as \\x22."""
    text = ''
    for byte in name.split(b'\0', 1)[0]:
        if byte == 0x5C:
            text += '\\\\'
        elif 0x20 <= byte < 0x7F and byte != 0x22:
            text += chr(byte)
        else:
            text += f'\\x{byte:02x}'
    return text


def without_start_up(stdout):
    return ''.join(line for line in stdout.splitlines(keepends=True) if not line.startswith(START_UP))


def flow(order, name, sequence=1):
    return ext(order, 2, name + pack(order, 'i', sequence))


def gps_time(order, seconds):
    return ext(order, 1, bytes([0x02]) + pack(order, 'q', seconds))


class Exports(TovikTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        generator = fuzz.PduGenerator(random.Random('exports'))
        cls.payloads = [every_extension(order) for order in ORDERS]
        cls.payloads += [generator.valid_pdu([code], order) for code in fuzz.KNOWN_CODES + (1001,)
                         for order in ORDERS for _ in range(3)]
        cls.payloads += [pdu(LITTLE, flow(LITTLE, name)) for name in BAD_NAMES]
        cls.payloads += [pdu(order, gps_time(order, seconds)) for seconds in OUT_OF_RANGE_TIMES for order in ORDERS]
        cls.path = cls.capture(cls.payloads)

    def export(self, form, *extra):
        result = self.run_clean(['-r', self.path, *NO_TRACE, '-T', form, *extra])
        return without_start_up(result.stdout)

    def ek_documents(self):
        lines = self.export('ek').splitlines()
        documents = [json.loads(line) for line in lines]  # each line must parse
        return [document for document in documents if 'layers' in document]

    def test_every_export_parses_as_a_whole(self):
        self.assertEqual(len(self.ek_documents()), len(self.payloads))
        self.assertEqual(len(json.loads(self.export('json'))), len(self.payloads))
        self.assertEqual(len(json.loads(self.export('json', '--no-duplicate-keys'))), len(self.payloads))
        self.assertEqual(len(ElementTree.fromstring(self.export('pdml')).findall('packet')), len(self.payloads))

    def test_ek_puts_every_typed_value_in_the_tovik_layer_that_the_mapping_indexes(self):
        typed_keys = {'tovik_' + name.replace('.', '_') for name, _ in TYPED_FIELDS}
        seen = set()
        for document in self.ek_documents():
            layers = document['layers']
            self.assertEqual(typed_keys & set(layers), set(), 'typed values outside the tovik layer')
            seen |= typed_keys & set(layers['tovik'])
        self.assertEqual(typed_keys - seen, set())

        result = self.run_clean(['-G', 'elastic-mapping', '--elastic-mapping-filter', 'tovik'])
        mapping = json.loads(without_start_up(result.stdout))
        mapped = set(mapping['mappings']['properties']['layers']['properties']['tovik']['properties'])
        indexable = {'tovik_' + name.replace('.', '_') for name, kind in TYPED_FIELDS
                     if kind not in ('FT_BYTES', 'FT_STRINGZTRUNC')}
        self.assertEqual(indexable - mapped, set())

    def test_bad_flow_names_keep_fields_lines_whole(self):
        bad = [pdu(LITTLE, flow(LITTLE, name, 40 + i)) for i, name in enumerate(BAD_NAMES)]
        path = self.capture(bad)
        fields = ['frame.number', 'tovik.flow.name', 'tovik.flow.sequence']
        selection = [argument for name in fields for argument in ('-e', name)]
        plain = self.run_clean(['-r', path, *NO_TRACE, '-T', 'fields', *selection])
        rows = [line.split('\t') for line in without_start_up(plain.stdout).splitlines()]
        self.assertEqual([row[0] for row in rows], [str(n) for n in range(1, len(bad) + 1)])
        self.assertEqual([row[2] for row in rows], [str(40 + i) for i in range(len(bad))])
        quoted = self.run_clean(['-r', path, *NO_TRACE, '-T', 'fields', '-E', 'separator=,', '-E', 'quote=d',
                                 *selection])
        rows = list(csv.reader(io.StringIO(without_start_up(quoted.stdout))))
        self.assertEqual([row[0] for row in rows], [str(n) for n in range(1, len(bad) + 1)])
        self.assertEqual([row[2] for row in rows], [str(40 + i) for i in range(len(bad))])
        for row, name in zip(rows, BAD_NAMES):
            with self.subTest(name=name):
                self.assertEqual(len(row), 3)
                # From 4.2 on, -T fields also doubles each backslash.
                self.assertIn(row[1], (typed_name(name), typed_name(name).replace('\\', '\\\\')))

    def test_bad_flow_names_in_documents(self):
        names = [typed_name(name) for name in BAD_NAMES]
        shown = []
        for packet in ElementTree.fromstring(self.export('pdml')).findall('packet'):
            shown += [field.get('show') for field in packet.iter('field') if field.get('name') == 'tovik.flow.name']
        for name in names:
            self.assertIn(name, shown)
        documents = json.loads(self.export('json', '--no-duplicate-keys'))
        values = []
        for document in documents:
            value = document['_source']['layers']['tovik'].get('tovik.flow.name')
            values += value if isinstance(value, list) else [value] if value else []
        for name in names:
            self.assertIn(name, values)

    def test_out_of_range_gps_times_get_their_typed_item(self):
        path = self.capture([pdu(order, gps_time(order, seconds)) for seconds in OUT_OF_RANGE_TIMES
                             for order in ORDERS])
        result = self.run_clean(['-r', path, '-Y', 'tovik.gps.time', '-T', 'fields', '-e', 'frame.number',
                                 '-e', 'tovik.len'])
        rows = [line.split('\t') for line in without_start_up(result.stdout).splitlines()
                if not line.startswith('This is')]
        self.assertEqual([row[0] for row in rows], ['1', '2', '3', '4'])
        view = self.run_clean(['-r', path, '-V'])
        self.assertEqual(view.stdout.count('Time out of range: 4611686018427387904'), 2)
        self.assertEqual(view.stdout.count('Time out of range: -9223372036854775808'), 2)


if __name__ == '__main__':
    unittest.main()
