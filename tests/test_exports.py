"""Exports (-T ek, -T json, -T pdml, -T fields) that parse, with the typed
values where a search cluster's index mapping expects them."""

import csv
import io
import ipaddress
import json
import math
import os
import random
import re
import struct
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree

from bodies import BAD_NAMES, every_extension, flow, gps_time
from fields import ANALYSIS_FIELDS, NO_TRACE, TYPED_FIELDS
from tovik import PLUGIN, PROJECT, TovikTestCase
from tovikgen.datagram import BIG, KNOWN_CODES, LITTLE, ORDERS, ext, pack, pdu
from tovikgen.generator import PduGenerator

# What keeps the plugin's own lines out of an export: the trace lines and
# the port file's lines off. A -G report prints neither (it opens no capture).
CLEAN = [*NO_TRACE, '-o', 'tovik.port_lines:FALSE']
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


def values_of(tree, key):
    """Every value of a key anywhere in a -T json object, in order."""
    found = []
    for name, value in tree.items():
        if name == key:
            found += value if isinstance(value, list) else [value]
        elif isinstance(value, dict):
            found += values_of(value, key)
        elif isinstance(value, list) and value and isinstance(value[0], dict):
            for item in value:
                found += values_of(item, key)
    return found


class Exports(TovikTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        generator = PduGenerator(random.Random('exports'))
        cls.payloads = [every_extension(order) for order in ORDERS]
        cls.payloads += [generator.valid_pdu([code], order) for code in KNOWN_CODES + (1001,)
                         for order in ORDERS for _ in range(3)]
        cls.payloads += [pdu(LITTLE, flow(LITTLE, name)) for name in BAD_NAMES]
        cls.payloads += [pdu(order, gps_time(order, seconds)) for seconds in OUT_OF_RANGE_TIMES for order in ORDERS]
        cls.path = cls.capture(cls.payloads)

    def export(self, form, *extra):
        result = self.run_clean(['-r', self.path, *CLEAN, '-T', form, *extra])
        return result.stdout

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
        mapping = json.loads(result.stdout)
        mapped = set(mapping['mappings']['properties']['layers']['properties']['tovik']['properties'])
        indexable = {'tovik_' + name.replace('.', '_') for name, kind in TYPED_FIELDS
                     if kind not in ('FT_BYTES', 'FT_STRINGZTRUNC')}
        self.assertEqual(indexable - mapped, set())

    def test_bad_flow_names_keep_fields_lines_whole(self):
        bad = [pdu(LITTLE, flow(LITTLE, name, 40 + i)) for i, name in enumerate(BAD_NAMES)]
        path = self.capture(bad)
        fields = ['frame.number', 'tovik.flow.name', 'tovik.flow.sequence']
        selection = [argument for name in fields for argument in ('-e', name)]
        plain = self.run_clean(['-r', path, *CLEAN, '-T', 'fields', *selection])
        rows = [line.split('\t') for line in plain.stdout.splitlines()]
        self.assertEqual([row[0] for row in rows], [str(n) for n in range(1, len(bad) + 1)])
        self.assertEqual([row[2] for row in rows], [str(40 + i) for i in range(len(bad))])
        quoted = self.run_clean(['-r', path, *CLEAN, '-T', 'fields', '-E', 'separator=,', '-E', 'quote=d',
                                 *selection])
        rows = list(csv.reader(io.StringIO(quoted.stdout)))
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
            values += values_of(document['_source']['layers']['tovik'], 'tovik.flow.name')
        for name in names:
            self.assertIn(name, values)

    def test_out_of_range_gps_times_get_their_typed_item(self):
        path = self.capture([pdu(order, gps_time(order, seconds)) for seconds in OUT_OF_RANGE_TIMES
                             for order in ORDERS])
        result = self.run_clean(['-r', path, *CLEAN, '-Y', 'tovik.gps.time', '-T', 'fields', '-e', 'frame.number',
                                 '-e', 'tovik.len'])
        rows = [line.split('\t') for line in result.stdout.splitlines()]
        self.assertEqual([row[0] for row in rows], ['1', '2', '3', '4'])
        view = self.run_clean(['-r', path, '-V'])
        self.assertEqual(view.stdout.count('Time out of range: 4611686018427387904'), 2)
        self.assertEqual(view.stdout.count('Time out of range: -9223372036854775808'), 2)


class RecordsStayTogether(TovikTestCase):
    """Each extension's typed values and analysis stay under its own record in
    -T json and PDML; -T ek still puts them all in the TOVIK layer."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        gps_a = ext(LITTLE, 1, bytes([0x0C]) + pack(LITTLE, 'ff', 1.5, 2.5))            # longitude, latitude
        gps_b = ext(LITTLE, 1, bytes([0x88]) + pack(LITTLE, 'f', 3.5) + bytes([7]))    # latitude, satellites
        cls.datagram = pdu(LITTLE, gps_a, flow(LITTLE, b'sensor01', 7), gps_b)
        cls.path = cls.capture([cls.datagram])
        cls.expected = [  # each record: its code, then its typed values and analysis in PDU order
            ('1', [('tovik.ext.length', '9'), ('tovik.gps.mask', '12'), ('tovik.gps.longitude', '1.5'),
                   ('tovik.gps.latitude', '2.5')]),
            ('2', [('tovik.ext.length', '12'), ('tovik.flow.name', 'sensor01'), ('tovik.flow.sequence', '7'),
                   ('tovik.flow.analysis.index', '0')]),
            ('1', [('tovik.ext.length', '6'), ('tovik.gps.mask', '136'), ('tovik.gps.latitude', '3.5'),
                   ('tovik.gps.satellites', '7')]),
            ('0', [('tovik.ext.length', '0')]),
        ]

    def test_json_with_repeated_keys(self):
        output = self.run_clean(['-r', self.path, *CLEAN, '-T', 'json']).stdout
        [document] = json.loads(output, object_pairs_hook=lambda pairs: pairs)
        layers = dict(dict(document)['_source'])['layers']
        tovik = dict(layers)['tovik']
        records = []
        for key, value in tovik:
            if key == 'tovik.ext.code':
                records.append((value, []))
            elif key == 'tovik.ext.code_tree':
                records[-1][1].extend(value)
        self.assertEqual(records, self.expected)

    def test_json_without_repeated_keys(self):
        output = self.run_clean(['-r', self.path, *CLEAN, '-T', 'json',
                                                  '--no-duplicate-keys']).stdout
        [document] = json.loads(output)
        tovik = document['_source']['layers']['tovik']
        codes, trees = tovik['tovik.ext.code'], tovik['tovik.ext.code_tree']
        self.assertEqual(len(codes), len(trees))
        self.assertEqual([(code, list(tree.items())) for code, tree in zip(codes, trees)], self.expected)

    def test_pdml(self):
        output = self.run_clean(['-r', self.path, *CLEAN, '-T', 'pdml']).stdout
        [tovik] = [proto for proto in ElementTree.fromstring(output).iter('proto') if proto.get('name') == 'tovik']
        records = [(field.get('show'), [(child.get('name'), child.get('show')) for child in field])
                   for field in tovik if field.get('name') == 'tovik.ext.code']
        self.assertEqual(records, self.expected)

    def test_ek_keeps_every_value_in_the_tovik_layer(self):
        output = self.run_clean(['-r', self.path, *CLEAN, '-T', 'ek']).stdout
        [document] = [json.loads(line) for line in output.splitlines() if '"layers"' in line]
        tovik = document['layers']['tovik']
        self.assertEqual(tovik['tovik_tovik_gps_latitude'], ['2.5', '3.5'])
        self.assertEqual(tovik['tovik_tovik_gps_satellites'], '7')
        self.assertEqual(tovik['tovik_tovik_flow_analysis_index'], '0')
        # Only the detail lines stand outside it, as their extension items do.
        self.assertEqual([key for key in document['layers'] if key.startswith('tovik') and key != 'tovik'],
                         ['tovik_tovik_len'])


def parses_as(value, mapping):
    """Whether a search cluster indexes the -T ek value under this field mapping."""
    if value is None:
        return True
    if isinstance(value, list):
        return all(parses_as(item, mapping) for item in value)
    kind = mapping['type']
    text = value if isinstance(value, str) else json.dumps(value)
    integer_ranges = {'short': 16, 'integer': 32, 'long': 64}
    try:
        if kind in integer_ranges:
            limit = 2 ** (integer_ranges[kind] - 1)
            return -limit <= int(text) < limit and not isinstance(value, bool)
        if kind == 'unsigned_long':
            return 0 <= int(text) < 2 ** 64
        if kind == 'double':
            return math.isfinite(float(text))
        if kind == 'boolean':
            return value in (True, False, 'true', 'false')
        if kind == 'ip':
            ipaddress.ip_address(text)
            return True
        if kind == 'keyword':
            return isinstance(value, str)
        if kind == 'date':
            return bool(ISO_DATE.fullmatch(text)) or text.isdigit()
    except ValueError:
        return False
    raise AssertionError(f'no check for {kind}')


def indexes_true(value, mapping):
    """Whether a search cluster indexes the -T ek value as true under this
    field mapping. A null is no value: only Elasticsearch's null_value, with
    this very mapping in place, would stand in for it."""
    if isinstance(value, list):
        return any(indexes_true(item, mapping) for item in value)
    return mapping['type'] == 'boolean' and value in (True, 'true')


# What the date format strict_date_optional_time takes of what the host writes.
ISO_DATE = re.compile(r'\d{4}-\d{2}-\d{2}(T\d{2}:\d{2}(:\d{2}(\.\d{1,9})?)?)?(Z|[+-]\d{2}:?\d{2})?')
MAPPING_FILE = os.path.join(PROJECT, 'docs', 'tovik-elastic-mapping.json')


class ElasticMapping(TovikTestCase):
    """The shipped index mapping takes every TOVIK document of -T ek."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(MAPPING_FILE, encoding='utf-8') as f:
            cls.mapping = json.load(f)
        generator = PduGenerator(random.Random('elastic'))
        payloads = [every_extension(order) for order in ORDERS]
        payloads += [generator.valid_pdu([code], order) for code in KNOWN_CODES + (1001,)
                     for order in ORDERS for _ in range(20)]
        payloads += analysis_datagrams() + [b'not TOVIK at all, but on the port']
        cls.path = cls.capture(payloads)

    def test_the_file_is_what_the_field_list_gives(self):
        done = subprocess.run([os.path.join(PROJECT, 'docs', 'tools', 'elastic-mapping.py'), '--plugin', PLUGIN],
                              capture_output=True, text=True, check=True)
        self.assertEqual(json.loads(done.stdout), self.mapping,
                         'docs/tovik-elastic-mapping.json is out of date: run docs/tools/elastic-mapping.py')

    def test_every_value_parses_as_its_mapped_type(self):
        tovik = self.mapping['mappings']['properties']['layers']['properties']['tovik']['properties']
        result = self.run_clean(['-r', self.path, *CLEAN, '-T', 'ek'])
        documents = [json.loads(line) for line in result.stdout.splitlines()]
        checked = set()

        def check(values, properties, where):
            for key, value in values.items():
                with self.subTest(key=f'{where}{key}'):
                    self.assertIn(key, properties, 'not in the mapping')
                    field = properties[key]
                    if 'properties' in field:
                        for item in value if isinstance(value, list) else [value]:
                            check(item, field['properties'], f'{key}.')
                        continue
                    checked.add(key)
                    if not field.get('ignore_malformed'):
                        self.assertTrue(parses_as(value, field), f'{value!r} is not a {field["type"]}')

        for document in documents:
            if 'layers' in document:
                check(document['layers']['tovik'], tovik, '')
        # The capture exercises every kind of value, the analysis and an expert info.
        self.assertLessEqual({'tovik_tovik_gps_latitude', 'tovik_tovik_checksum', 'tovik_tovik_navrel_session_key',
                              'tovik_tovik_flow_analysis_time_delta', 'tovik_tovik_flow_analysis_restart',
                              '_ws_expert__ws_expert_message'}, checked)

    def test_a_query_for_each_marker_finds_the_frames_its_filter_finds(self):
        tovik = self.mapping['mappings']['properties']['layers']['properties']['tovik']['properties']
        result = self.run_clean(['-r', self.path, *CLEAN, '-T', 'ek'])
        documents = [json.loads(line) for line in result.stdout.splitlines()]
        layers = [document['layers'] for document in documents if 'layers' in document]
        markers = [name for name, kind in ANALYSIS_FIELDS if kind == 'FT_BOOLEAN']
        self.assertEqual(len(markers), 3)
        for marker in markers:
            with self.subTest(marker=marker):
                key = 'tovik_' + marker.replace('.', '_')
                filtered = self.run_clean(['-r', self.path, *CLEAN, '-Y', marker, '-T', 'fields',
                                           '-e', 'frame.number'])
                expected = filtered.stdout.split()
                self.assertNotEqual(expected, [])
                found = [layer['frame']['frame_frame_number'] for layer in layers
                         if 'tovik' in layer and indexes_true(layer['tovik'].get(key), tovik[key])]
                self.assertEqual(found, expected)

    def test_host_mapping_is_rejected_where_ours_corrects_it(self):
        # The reason for the file: where the host's own mapping is wrong.
        result = self.run_clean(['-G', 'elastic-mapping', '--elastic-mapping-filter', 'tovik'])
        host = json.loads(result.stdout)['mappings']['properties']['layers']['properties']
        ours = self.mapping['mappings']['properties']['layers']['properties']['tovik']['properties']
        # 4.0 and 4.4 say long, which stops at 2**63 - 1; 4.6 says "unsigned long", a type
        # no search engine knows.
        self.assertIn(host['tovik']['properties']['tovik_tovik_checksum']['type'], ('long', 'unsigned long'))
        self.assertEqual(ours['tovik_tovik_checksum']['type'], 'unsigned_long')
        self.assertTrue(parses_as('13093371953673324665', ours['tovik_tovik_checksum']))
        self.assertNotEqual(host['tovik']['properties'].get('tovik_tovik_navrel_session_key', {}).get('type'),
                            'keyword')
        self.assertEqual(ours['tovik_tovik_navrel_session_key']['type'], 'keyword')


def analysis_datagrams():
    """A flow with a gap, a duplicate, a late record and a restart; a Navrel
    message with a duplicate block; a control record that names blocks."""
    key = bytes(range(1, 9))
    flows = [pdu(LITTLE, flow(LITTLE, b'sensor01', n)) for n in (1, 2, 5, 5, 4, 9000, 3)]
    data = [pdu(BIG, ext(BIG, 1024, key + pack(BIG, 'iii', 7, 3, 2) + bytes(8) + pack(BIG, 'iB', block, 0)))
            for block in (0, 0, 1)]
    control = pdu(LITTLE, ext(LITTLE, 1025, key + pack(LITTLE, 'idBi', 4, 0.5, 1, 7) + bytes(4)
                                   + pack(LITTLE, 'Bii', 1, 3, 6)))
    return flows + data + [control]


FLOATS = [-122.41941833496094, 37.77492904663086, 12.5, 1e-30, -3.4028234663852886e38, 2.0 ** -149,
          0.1, 123456.7890625, -0.0, 1 / 3]


class ExactValues(TovikTestCase):
    """Every export carries the float32 a sender put in a GPS field, to the bit."""

    GPS_FIELDS = ('longitude', 'latitude', 'altitude', 'bearing', 'speed')

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sent = [struct.unpack('<f', struct.pack('<f', value))[0] for value in FLOATS]
        payloads = []
        for order in ORDERS:
            for i, value in enumerate(cls.sent):
                values = [cls.sent[(i + k) % len(cls.sent)] for k in range(5)]
                payloads.append(pdu(order, ext(order, 1, bytes([0x7C]) + pack(order, 'fffff', *values))))
        cls.path = cls.capture(payloads)

    def expected(self):
        rows = []
        for _ in ORDERS:
            for i in range(len(self.sent)):
                rows.append([self.sent[(i + k) % len(self.sent)] for k in range(5)])
        return rows

    def assert_same_float32(self, text, sent):
        got = struct.pack('<f', float(text))
        self.assertEqual(got, struct.pack('<f', sent), f'{text} is not the float32 {sent!r}')

    def test_fields_ek_and_json_give_back_the_sent_float(self):
        names = [f'tovik.gps.{name}' for name in self.GPS_FIELDS]
        fields = self.run_clean(['-r', self.path, *CLEAN, '-T', 'fields', *[a for n in names for a in ('-e', n)]])
        rows = [line.split('\t') for line in fields.stdout.splitlines()]
        ek = self.run_clean(['-r', self.path, *CLEAN, '-T', 'ek', *[a for n in names for a in ('-e', n)]])
        ek_rows = [[document['layers'][name.replace('.', '_')][0] for name in names]
                   for document in map(json.loads, ek.stdout.splitlines()) if 'layers' in document]
        documents = json.loads(self.run_clean(['-r', self.path, *CLEAN, '-T', 'json',
                                                                 '--no-duplicate-keys']).stdout)
        json_rows = [[values_of(document['_source']['layers']['tovik'], name)[0] for name in names]
                     for document in documents]
        for form, got_rows in (('fields', rows), ('ek', ek_rows), ('json', json_rows)):
            self.assertEqual(len(got_rows), len(self.expected()))
            for got, want in zip(got_rows, self.expected()):
                for text, sent in zip(got, want):
                    with self.subTest(form=form, sent=sent):
                        self.assert_same_float32(text, sent)

    def test_filters_and_averages_see_the_sent_value(self):
        selected = self.run_clean(['-r', self.path, *CLEAN, '-Y', 'tovik.gps.longitude == 12.5',
                                   '-T', 'fields', '-e', 'frame.number'])
        self.assertEqual(selected.stdout.split(), ['3', '13'])
        stats = self.run_clean(['-r', self.path, *CLEAN, '-q', '-z',
                                'io,stat,0,AVG(tovik.gps.longitude)tovik.gps.longitude'])
        average = sum(self.sent) / len(self.sent)
        [row] = [line for line in stats.stdout.splitlines() if line.startswith('|') and '<>' in line]
        self.assertAlmostEqual(float(row.split('|')[2]), average, delta=abs(average) * 1e-6)


if __name__ == '__main__':
    unittest.main()
