"""tovik-load against a real ClickHouse server on loopback: every stored
value is what tshark itself exports, a capture is loaded exactly once (also
after a killed load) and again when its ports change, loads that find no
TOVIK say so, damaged captures and bad servers are reported, and the
queries answer as the plugin's own tables do."""

import datetime
import json
import math
import os
import random
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from bodies import BAD_NAMES, every_extension, flow, gps_time
import loading
from loading import HAVE_CLICKHOUSE, LOADER, LoaderCase, NO_CLICKHOUSE, analysed_capture, sequences
from recorded import payloads
from sequences import table_rows
from tovik import PLUGIN, PROJECT, WIRESHARK
from tovikgen import pcap as tovikpcap
from tovikgen.datagram import BIG, LITTLE, ORDERS, ext, pdu
from tovikgen.generator import PduGenerator
from tovikload import load, tables
from tovikload.store import Owner, Store, claim_table
from tovikload.clickhouse import Connection, LocalServer, free_port



def fragments(payload, identification):
    """The Ethernet frames of a UDP datagram (to the TOVIK port) in three IPv4 fragments."""
    udp = struct.pack('>HHHH', 40000, tovikpcap.PORT, 8 + len(payload), 0) + payload
    size = (-(-len(udp) // 3) + 7) // 8 * 8
    frames = []
    for offset in range(0, len(udp), size):
        part = udp[offset:offset + size]
        flags = (0x2000 if offset + size < len(udp) else 0) | offset // 8
        frames.append(tovikpcap.ETHERNET + struct.pack('>BBHHHBBH4s4s', 0x45, 0, 20 + len(part), identification,
                                                         flags, 64, 17, 0, tovikpcap.SRC_IP, tovikpcap.DST_IP) + part)
    assert len(frames) == 3
    return frames


def write_capture(path, datagrams=None):
    return tovikpcap.write_pcap(path, payloads() if datagrams is None else datagrams)


# ------------------------------------------------------------ what tshark exports

SEPARATOR = '\x1f'  # never in a typed value: the typed flow name escapes control bytes
PDU_FIELDS = {'frame': 'frame.number', 'time': 'frame.time_epoch', 'src': 'ip.src', 'dst': 'ip.dst',
              'sport': 'udp.srcport', 'dport': 'udp.dstport', 'little_endian': 'tovik.little_endian',
              'checksum': 'tovik.checksum', 'tx_time': 'tovik.tx_time', 'type': 'tovik.type',
              'malformed': '_ws.malformed'}
CODE_OF_TABLE = {table: code for code, table in tables.EXTENSION_TABLES.items()}
KEYS = ('capture', 'frame', 'position')
TEXT_COLUMNS = ('file', 'src', 'dst', 'name', 'ipv4')


def field_of(table, column):
    """The field a column of an extension table holds."""
    if column in ('length', 'code', 'body'):
        return f'tovik.ext.{column}'
    if column == 'name_bytes':
        return 'tovik.flow.name'
    kind = table[len('tovik_'):].split('_')[0]
    return f'tovik.{kind}.{column}'


def extension_columns(schema):
    return {name: [column for column in table.names if column not in KEYS and column != 'datetime']
            for name, table in schema.items() if name not in (tables.LOADS, tables.PDUS)}


def tshark_fields(case, capture, fields):
    """{frame: {field: [occurrences]}} of tshark -T fields for the TOVIK frames."""
    arguments = ['-n', '-r', capture, '-o', 'tovik.trace_lines:FALSE', '-o', 'tovik.port_lines:FALSE',
                 '-Y', 'tovik', '-T', 'fields', '-E', f'aggregator={SEPARATOR}', '-e', 'frame.number']
    for field in fields:
        arguments += ['-e', field]
    result = case.run_clean(arguments)
    found = {}
    for line in result.stdout.splitlines():
        cells = line.split('\t')
        found[int(cells[0])] = {field: cell.split(SEPARATOR) if cell else [] for field, cell in zip(fields, cells[1:])}
    return found


def unescape_name(text):
    """The bytes of a typed flow name: \\\\ is a backslash, \\xNN a byte."""
    return re.sub(rb'\\\\|\\x([0-9a-f]{2})', lambda m: bytes.fromhex(m.group(1).decode()) if m.group(1) else b'\\',
                  text.encode())


def same(column, type_, stored, shown, order):
    """Whether a stored value is what tshark shows of it."""
    if column == 'time' and type_.endswith('Int64)'):  # the GPS time, whose text is a date
        return shown == gps_date(int(stored))
    if column == 'name':
        return stored.replace('"', '\\x22') == shown
    if column == 'name_bytes':
        return bytes.fromhex(stored) == unescape_name(shown)
    if column == 'ipv4':
        return stored == shown
    if 'String' in type_:
        return stored.lower() == shown.replace(':', '')
    if 'Float' in type_:
        stored, value = float(stored), float(shown)
        if math.isnan(stored) or math.isnan(value):
            return math.isnan(stored) and math.isnan(value)
        if 'Float32' in type_:
            return struct.pack('<f', value) == struct.pack('<f', stored)
        # 4.0 shows 15 digits, later releases as many as it takes.
        return value == stored or format(stored, '.15g') == shown
    if column == 'little_endian':
        return {'1': 1, 'True': 1, '0': 0, 'False': 0}[shown] == stored
    return int(shown) == int(stored)


def epoch_nanoseconds(text):
    """Nanoseconds since 1970 of frame.time_epoch's text ("1766390400.000000000")."""
    seconds, _, fraction = text.partition('.')
    sign = -1 if seconds.startswith('-') else 1
    return sign * (abs(int(seconds)) * 1_000_000_000 + int(fraction.ljust(9, '0')[:9]))


def writable_time(seconds):
    """Whether -T fields shows a GPS time: 4.0 cannot write a year past 9999
    or before 0 (and the plugin gives it none), unless the time is beyond
    the C library too ("Not representable")."""
    if WIRESHARK >= (4, 2) or -62167219200 <= seconds < 253402300800:
        return True
    try:
        time.gmtime(seconds)
    except (OverflowError, OSError, ValueError):
        return True
    return False


MONTHS = ('Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec')


def gps_date(seconds):
    """A time as -T fields shows it in UTC ("Jan  1, 1970 00:00:00.000000000 UTC")."""
    try:
        moment = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds)
    except OverflowError:
        return 'Not representable'  # what the host shows of years it cannot write
    return (f'{MONTHS[moment.month - 1]} {moment.day:2}, {moment.year} '
            f'{moment:%H:%M:%S}.000000000 UTC')


# ------------------------------------------------------------ running the loader

def setUpModule():
    global SERVER, URL
    loading.setUpModule()
    SERVER, URL = loading.SERVER, loading.URL


tearDownModule = loading.tearDownModule


class TableNames(unittest.TestCase):

    def test_the_loader_names_the_tables_the_schema_files_make(self):
        self.assertEqual(set(tables.read_schema()), {tables.LOADS, *tables.DATA_TABLES})
        self.assertEqual(set(tables.read_schema(tables.DERIVED)), set(tables.DERIVED_TABLES))


@unittest.skipUnless(HAVE_CLICKHOUSE, NO_CLICKHOUSE)
class StoredValues(LoaderCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.capture_path = write_capture(os.path.join(cls.scratch, 'every.pcap'))
        cls.sample = os.environ.get('TOVIK_SAMPLE') or os.path.join(PROJECT, 'build', 'samples', 'sample.pcap')

    def stored(self, database, table, columns, types, capture):
        def selected(column):
            type_ = types[column]
            if 'String' in type_ and column not in TEXT_COLUMNS:
                return f'hex({column}) AS {column}'
            if 'Float32' in type_:
                return f'toFloat64({column}) AS {column}'
            return column
        keys = ['frame'] + (['position'] if table != tables.PDUS else [])
        listed = ', '.join(keys + [selected(column) for column in columns])
        return self.rows(database, f"SELECT {listed} FROM {table} WHERE capture = '{capture}' "
                         f"ORDER BY {', '.join(keys)}")

    def test_every_value_is_what_tshark_exports(self):
        self.load(self.capture_path, self.sample, database='stored')
        schema = tables.read_schema()
        columns = extension_columns(schema)
        fields = sorted({field_of(table, column) for table, names in columns.items() for column in names}
                        | set(PDU_FIELDS.values()) - {'frame.number'} | {'ipv6.src'})
        for path in (self.capture_path, self.sample):
            with self.subTest(capture=os.path.basename(path)):
                self.check_capture(schema, columns, fields, path)

    def check_capture(self, schema, columns, fields, path):
        capture = load.content_hash(path)
        shown = tshark_fields(self, path, fields)
        pdus = self.stored('stored', tables.PDUS, list(PDU_FIELDS)[1:], dict(schema[tables.PDUS].columns), capture)
        self.assertEqual([int(row['frame']) for row in pdus], sorted(shown))
        order = {}
        for row in pdus:
            frame = int(row['frame'])
            order[frame] = LITTLE if row['little_endian'] else BIG
            for column, field in PDU_FIELDS.items():
                values = shown[frame][field] if field != 'frame.number' else [str(frame)]
                if column == 'time':
                    self.assertEqual(int(row['time']), epoch_nanoseconds(values[0]), frame)
                elif column == 'malformed':
                    self.assertEqual(row['malformed'], int(bool(values)), frame)
                elif column in ('src', 'dst'):
                    self.assertEqual(row[column], values[0], frame)
                elif row[column] is None:
                    self.assertEqual(values, [], (frame, column))
                else:
                    self.assertTrue(same(column, '', row[column], values[0], None), (frame, column, row, values))
        chains = {frame: [] for frame in shown}
        for table, names in columns.items():
            types = dict(schema[table].columns)
            for row in self.stored('stored', table, names, types, capture):
                chains[int(row['frame'])].append((int(row['position']), table, row))
        for frame, chain in chains.items():
            chain.sort(key=lambda entry: entry[0])
            got = {}
            for position, table, row in chain:
                types = dict(schema[table].columns)
                row.setdefault('code', CODE_OF_TABLE.get(table))
                for column in columns[table] + ([] if 'code' in columns[table] else ['code']):
                    value = row[column]
                    if value is None or value == '':
                        continue  # absent, or empty, which -T fields cannot tell from absent
                    if table == 'tovik_gps' and column == 'time' and not writable_time(int(value)):
                        continue  # stored, but 4.0's exports cannot write the year (test_gps_times_of_any_year)
                    got.setdefault(field_of(table, column) + ('#bytes' if column == 'name_bytes' else ''),
                                   []).append((column, types.get(column, 'UInt16'), value))
            codes = shown[frame]['tovik.ext.code']
            expected = dict(shown[frame])
            if codes and codes[-1] == '0':  # the end of the chain has no row
                expected['tovik.ext.code'] = codes[:-1]
                lengths = expected['tovik.ext.length']
                expected['tovik.ext.length'] = lengths[:len(codes) - 1]
            self.assertEqual([position for position, _, _ in chain], list(range(len(chain))), frame)
            for field, values in got.items():
                texts = [text for text in expected.get(field.split('#')[0], []) if text]
                self.assertEqual(len(values), len(texts), (frame, field, values, texts))
                for (column, type_, value), text in zip(values, texts):
                    self.assertTrue(same(column, type_, value, text, order[frame]), (frame, field, value, text))
            for field in expected:
                if field.startswith('tovik.') and field not in ('tovik.little_endian', 'tovik.checksum',
                                                               'tovik.tx_time', 'tovik.type'):
                    self.assertEqual(len([text for text in expected[field] if text]), len(got.get(field, [])),
                                     (frame, field))

    def test_flow_names_come_back_exactly(self):
        names = BAD_NAMES + [b'sensor01']
        path = tovikpcap.write_pcap(os.path.join(self.scratch, 'names.pcap'),
                                    [pdu(LITTLE, flow(LITTLE, name)) for name in names])
        self.load(path, database='names')
        stored = self.rows('names', 'SELECT hex(name_bytes) AS raw, name FROM tovik_flow ORDER BY frame')
        self.assertEqual([bytes.fromhex(row['raw']) for row in stored], [name.split(b'\0')[0] for name in names])
        shown = tshark_fields(self, path, ['tovik.flow.name'])
        self.assertEqual([row['name'].replace('"', '\\x22') for row in stored],
                         [shown[frame]['tovik.flow.name'][0] for frame in sorted(shown)])

    def test_file_names_come_back_exactly(self):
        names = ['a,b.pcap', 'quote"s\'.pcap', 'tab\there.pcap', 'new\nline.pcap', 'ünïcødé-名前.pcap', '%41%2C.pcap']
        paths = []
        for number, name in enumerate(names):
            paths.append(tovikpcap.write_pcap(os.path.join(self.scratch, name),
                                              [pdu(LITTLE, flow(LITTLE, b'n%d\0\0\0\0\0\0' % number))]))
        self.load(*paths, database='file_names')
        stored = self.rows('file_names', 'SELECT DISTINCT file FROM tovik_pdus ORDER BY file')
        self.assertEqual([row['file'] for row in stored], sorted(names))
        loads = self.rows('file_names', "SELECT DISTINCT file FROM tovik_loads ORDER BY file")
        self.assertEqual([row['file'] for row in loads], sorted(names))

    def test_pdus_quoted_in_icmp_errors_are_left_out(self):
        plain = tovikpcap.frame(pdu(LITTLE, flow(LITTLE, b'plain\0\0\0')))
        quoted = tovikpcap.icmp_error(tovikpcap.frame(pdu(LITTLE, flow(LITTLE, b'quoted\0\0'))))
        path = tovikpcap.write_frames(os.path.join(self.scratch, 'quoted.pcap'), [quoted, plain, quoted])
        self.load(path, database='quoted')
        self.assertEqual(self.rows('quoted', 'SELECT frame, src, dst FROM tovik_pdus'),
                         [{'frame': 2, 'src': '10.1.1.1', 'dst': '10.2.2.2'}])
        self.assertEqual(self.rows('quoted', 'SELECT name FROM tovik_flow'), [{'name': 'plain'}])

    def test_ports_and_the_heuristic(self):
        path = tovikpcap.write_pcap(os.path.join(self.scratch, 'ports.pcap'), [every_extension(LITTLE)] * 3,
                                    dst=[tovikpcap.PORT, 7000, 7001])
        no_ports = os.path.join(self.scratch, 'no-ports')
        open(no_ports, 'w').close()
        cases = [(['--port', '7000'], [2]), (['--port', '7000', '--port', '7001'], [2, 3]),
                 (['--ports', no_ports, '--heuristic'], [1, 2, 3]), (['--ports', self.ports], [1])]
        for number, (arguments, frames) in enumerate(cases):
            with self.subTest(arguments=arguments):
                database = f'ports{number}'
                done = subprocess.run([LOADER, '--server', URL, '--database', database, '--plugin', PLUGIN,
                                       *arguments, path], capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stderr)
                stored = self.rows(database, 'SELECT frame FROM tovik_pdus ORDER BY frame')
                self.assertEqual([row['frame'] for row in stored], frames)

    def test_gps_times_of_any_year(self):
        seconds = [0, -1, 2**32 - 1, 2**32, 2**62, -2**63, 2**63 - 1]
        path = tovikpcap.write_pcap(os.path.join(self.scratch, 'times.pcap'),
                                    [pdu(order, gps_time(order, value)) for value in seconds for order in ORDERS])
        self.load(path, database='times')
        stored = self.rows('times', 'SELECT time, toUInt32(datetime) AS datetime FROM tovik_gps ORDER BY frame')
        self.assertEqual([int(row['time']) for row in stored], [value for value in seconds for _ in ORDERS])
        self.assertEqual([row['datetime'] for row in stored],
                         [value if 0 <= value < 2**32 else None for value in seconds for _ in ORDERS])


@unittest.skipUnless(HAVE_CLICKHOUSE, NO_CLICKHOUSE)
class ExactlyOnce(LoaderCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        generator = PduGenerator(random.Random('once'))
        cls.big = tovikpcap.write_pcap(os.path.join(cls.scratch, 'big.pcap'),
                                       [generator.valid_pdu() for _ in range(120000)])

    def listed(self, database):
        done = self.load('--list', database=database)
        return done.stdout.splitlines()[1:]

    def test_the_tables_read_beside_tables_made_and_dropped(self):
        # A load makes and drops its staging tables while --list, a question
        # or another load reads which tables there are; 18.16 fails such a
        # read now and then when a table goes meanwhile.
        self.load(write_capture(os.path.join(self.scratch, 'beside.pcap')), database='beside')
        stop = threading.Event()

        def churn():
            connection = Connection(URL, database='beside')
            try:
                for number in range(100000):
                    if stop.is_set():
                        break
                    connection.query(f'CREATE TABLE tovik_churn_{number} (a UInt8) ENGINE = MergeTree ORDER BY a')
                    connection.query(f'DROP TABLE tovik_churn_{number}')
            finally:
                connection.close()
        churning = threading.Thread(target=churn)
        churning.start()
        connection = Connection(URL, database='beside')
        try:
            store = Store(connection)
            for _ in range(300):
                self.assertTrue(store.exists())
                store.check_layout()
                store.drop_staging('0' * 64)
        finally:
            stop.set()
            churning.join()
            connection.close()

    def test_a_claim_made_and_not_yet_written_is_left_by_the_tidy_up(self):
        # A load makes its claim's table and then its row (CREATE ... AS
        # SELECT); another load tidying up in between sees it empty.
        self.load(write_capture(os.path.join(self.scratch, 'claimed.pcap')), database='claims')
        connection = Connection(URL, database='claims')
        try:
            making = f'{claim_table("c" * 64)}_by_1_2'
            connection.query(f'CREATE TABLE {making} (owner String, at DateTime) ENGINE = Log')
            Store(connection).tidy(Owner())
            self.assertEqual(connection.value(f"EXISTS TABLE {making}"), '1')
        finally:
            connection.close()

    def test_loading_again_adds_nothing(self):
        small = write_capture(os.path.join(self.scratch, 'small.pcap'))
        copy = os.path.join(self.scratch, 'same-content.pcap')
        shutil.copy(small, copy)
        first = self.load(small, database='again')
        counts = self.counts('again')
        again = self.load(small, copy, database='again')
        self.assertIn('already loaded', again.stdout)
        self.assertEqual(self.counts('again'), counts)
        self.assertEqual(counts[tables.PDUS], len(payloads()))
        self.assertIn(f'Loaded 1 capture, {len(payloads()):,} datagrams', first.stdout)
        self.assertEqual(len(self.listed('again')), 1)

    def staged_rows(self, database):
        """Parts in the staging tables of loads under way (or killed)."""
        connection = Connection(URL)
        try:
            return int(connection.value("SELECT count() FROM system.parts WHERE active AND database = "
                                        f"'{database}' AND table LIKE '%\\\\_staged\\\\_%'"))
        finally:
            connection.close()

    def test_a_killed_load_is_finished_by_the_next(self):
        loading = self.loader('--jobs', '4', '--piece-frames', '10000', self.big, database='killed', wait=False)
        deadline = time.monotonic() + 120
        while not self.staged_rows('killed'):
            self.assertIsNone(loading.poll(), 'the load ended before it could be killed')
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        os.kill(loading.pid, signal.SIGKILL)
        loading.communicate()
        # What it staged is not part of the tables, nor listed; the next load, of any capture, takes it out.
        self.assertEqual(self.counts('killed')[tables.PDUS], 0)
        self.assertEqual(self.listed('killed'), [])
        self.assertGreater(self.staged_rows('killed'), 0)
        self.load(write_capture(os.path.join(self.scratch, 'after-the-kill.pcap')), database='killed')
        self.assertEqual(self.staged_rows('killed'), 0)
        self.assertEqual(self.rows('killed', "SELECT count() AS n FROM system.tables WHERE database = 'killed' AND "
                                   "name LIKE 'tovik\\\\_claim%'"), [{'n': '0'}])
        self.load('--jobs', '4', '--piece-frames', '10000', self.big, database='killed')
        self.assertEqual(self.counts('killed')[tables.PDUS], 120000 + len(payloads()))
        self.assertEqual(self.staged_rows('killed'), 0)
        frames = self.rows('killed', 'SELECT uniqExact(frame) AS n, min(frame) AS a, max(frame) AS b FROM tovik_pdus')
        self.assertEqual(frames, [{'n': '120000', 'a': 1, 'b': 120000}])
        self.assertRegex(self.listed('killed')[1], r'120,000 .* complete')

    def test_nothing_left_behind_on_any_exit(self):
        junk = os.path.join(self.scratch, 'junk.pcap')
        with open(junk, 'wb') as f:
            f.write(b'not a capture at all' * 100)
        cases = [('success', [self.big], None, 0), ('error', [junk, self.big], None, 1),
                 ('SIGINT', [self.big], signal.SIGINT, 130), ('SIGTERM', [self.big], signal.SIGTERM, 143)]
        for name, paths, stop, status in cases:
            with self.subTest(exit=name):
                database = f'left_{name.lower()}'
                temporary = os.path.join(self.scratch, f'tmp-{name}')
                os.makedirs(temporary)
                command = [LOADER, '--server', URL, '--database', database, '--ports', self.ports, '--plugin', PLUGIN,
                           '--jobs', '4', '--piece-frames', '10000', *paths]
                loading = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                           env=dict(os.environ, TMPDIR=temporary))
                if stop is not None:
                    deadline = time.monotonic() + 120
                    while not self.staged_rows(database):
                        self.assertIsNone(loading.poll(), 'the load ended before it could be stopped')
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.02)
                    loading.send_signal(stop)
                _, said = loading.communicate(timeout=120)
                self.assertEqual(loading.returncode, status, said)
                self.assertNotIn('Traceback', said)
                self.assertEqual(os.listdir(temporary), [])
                running = []
                for pid in filter(str.isdigit, os.listdir('/proc')):
                    try:
                        with open(f'/proc/{pid}/cmdline', 'rb') as f:
                            if temporary.encode() in f.read():
                                running.append(pid)
                    except OSError:
                        pass
                self.assertEqual(running, [])
                self.assertEqual(self.staged_rows(database), 0)
                self.assertEqual(self.counts(database)[tables.PDUS], 120000 if name == 'success' else 0)

    def test_two_loads_at_once_store_the_rows_once(self):
        # The same capture under two names, by two loaders started together.
        copy = os.path.join(self.scratch, 'big-copy.pcap')
        shutil.copy(self.big, copy)
        loads = [self.loader('--jobs', '3', path, database='twice', wait=False) for path in (self.big, copy)]
        said = [loading.communicate(timeout=600) + (loading.returncode,) for loading in loads]
        statuses = sorted(status for _, _, status in said)
        self.assertIn(statuses, ([0, 0], [0, 75]), said)
        if statuses == [0, 75]:
            self.assertRegex(''.join(err for _, err, _ in said),
                             r'tovik-load: big(-copy)?\.pcap: another load is loading it \(pid \d+ on .*\); '
                             'left to that load\n')
        self.assertEqual(self.counts('twice')[tables.PDUS], 120000)
        self.assertEqual(len(self.listed('twice')), 1)

    def test_pieces_keep_frame_numbers_and_times(self):
        self.load('--jobs', '3', '--piece-frames', '7000', self.big, database='pieces')
        whole = self.rows('pieces', 'SELECT count() AS n, sum(frame = intDiv(time - 1766390400000000000, '
                          '1000000000) + 1) AS right FROM tovik_pdus')
        self.assertEqual(whole, [{'n': '120000', 'right': '120000'}])

    def test_pieces_are_the_same_in_every_capture_format(self):
        # Classic pcap (either byte order, micro- or nanoseconds) is cut by its bytes, pcapng by editcap.
        variants = {'pcap': self.big, 'pcapng': os.path.join(self.scratch, 'big.pcapng'),
                    'pcap_be_ns': os.path.join(self.scratch, 'big-be-ns.pcap')}
        subprocess.run(['editcap', '-F', 'pcapng', self.big, variants['pcapng']], check=True)
        with open(self.big, 'rb') as f:
            data = f.read()
        with open(variants['pcap_be_ns'], 'wb') as out:
            out.write(b'\xa1\xb2\x3c\x4d' + struct.pack('>HHiIII', *struct.unpack_from('<HHiIII', data, 4)))
            offset = 24
            while offset < len(data):
                seconds, micros, captured, length = struct.unpack_from('<IIII', data, offset)
                out.write(struct.pack('>IIII', seconds, micros * 1000, captured, length))
                out.write(data[offset + 16:offset + 16 + captured])
                offset += 16 + captured
        seen = {}
        for name, path in variants.items():
            self.load('--jobs', '3', '--piece-frames', '7000', path, database=f'format_{name}')
            seen[name] = self.table_hashes(f'format_{name}')
        self.assertEqual(seen['pcapng'], seen['pcap'])
        self.assertEqual(seen['pcap_be_ns'], seen['pcap'])
        self.assertEqual(seen['pcap'][tables.PDUS][0]['n'], '120000')

    def table_hashes(self, database):
        """{table: its row count and a hash of its rows' values} (the capture's name and hash left out)."""
        schema = tables.read_schema()
        hashes = {}
        for table in tables.DATA_TABLES:
            values = ', '.join(f"ifNull(toString({column}), 'NULL')" for column in schema[table].names
                               if column not in ('capture', 'file'))
            hashes[table] = self.rows(database, f'SELECT count() AS n, sum(cityHash64({values})) AS h FROM {table}')
        return hashes

    def test_fragments_across_piece_boundaries(self):
        # Datagrams of three IPv4 fragments each, cut between pieces of 5,000 frames (and of
        # 7,000): the rows of one tshark over the whole capture, with any jobs and piece size.
        generator = PduGenerator(random.Random('fragments'))
        frames = [tovikpcap.frame(generator.valid_pdu()) for _ in range(12000)]
        for number, at in enumerate((2000, 4999, 6999, 10000, 11000)):
            big = pdu(LITTLE, ext(LITTLE, 1099, bytes(range(256)) * 11), flow(LITTLE, b'big\0\0\0\0\0', number))
            frames[at - 1:at + 2] = fragments(big, 0x4000 + number)
        path = tovikpcap.write_frames(os.path.join(self.scratch, 'fragments.pcap'), frames)
        pcapng = os.path.join(self.scratch, 'fragments.pcapng')
        subprocess.run(['editcap', '-F', 'pcapng', path, pcapng], check=True)
        seen = {}
        for name, arguments in (('whole', ['--jobs', '1', path]),
                                ('pieces', ['--jobs', '3', '--piece-frames', '5000', path]),
                                ('pcapng', ['--jobs', '2', '--piece-frames', '7000', pcapng])):
            self.load(*arguments, database=f'fragments_{name}')
            seen[name] = self.table_hashes(f'fragments_{name}')
        self.assertEqual(seen['pieces'], seen['whole'])
        self.assertEqual(seen['pcapng'], seen['whole'])
        self.assertEqual(self.rows('fragments_pieces', "SELECT count() AS n FROM tovik_flow WHERE name = 'big'"),
                         [{'n': '5'}])

    def test_a_damaged_capture_is_incomplete(self):
        path = write_capture(os.path.join(self.scratch, 'damaged.pcap'))
        with open(path, 'rb') as f:
            data = f.read()
        # Into the middle of the 40th record.
        offset = 24 + sum(16 + tovikpcap.HEADERS + len(payload) for payload in payloads()[:39]) + 30
        damaged = os.path.join(self.scratch, 'cut.pcap')
        with open(damaged, 'wb') as f:
            f.write(data[:offset])
        for attempt in (1, 2):
            done = self.load(damaged, database='damaged', status=1)
            self.assertIn('INCOMPLETE' if attempt == 1 else 'already loaded (39 datagrams), incomplete', done.stdout)
            self.assertEqual(self.counts('damaged')[tables.PDUS], 39)
        self.assertRegex(self.listed('damaged')[0], r'39 .*INCOMPLETE: stopped after frame 39: .*cut short')

    def test_a_damaged_capture_in_pieces_is_incomplete(self):
        # Cut in a record past the middle: the pieces end with the last whole frame.
        with open(self.big, 'rb') as f:
            data = f.read()
        offset, frames = 24, 0
        while offset < len(data) * 0.55:
            offset += 16 + struct.unpack_from('<I', data, offset + 8)[0]
            frames += 1
        damaged = os.path.join(self.scratch, 'big-cut.pcap')
        with open(damaged, 'wb') as f:
            f.write(data[:offset + 30])
        done = self.load('--jobs', '4', '--piece-frames', '10000', damaged, database='damaged_pieces', status=1)
        self.assertIn(f'big-cut.pcap  {load.content_hash(damaged)[:16]}  {frames:,} datagrams  INCOMPLETE: '
                      f'stopped after frame {frames}: ', done.stdout)
        self.assertIn('cut short', done.stdout)
        self.assertNotIn(self.scratch, done.stdout)
        stored = self.rows('damaged_pieces', 'SELECT count() AS n, uniqExact(frame) AS u, max(frame) AS last '
                           'FROM tovik_pdus')
        self.assertEqual(stored, [{'n': str(frames), 'u': str(frames), 'last': frames}])


@unittest.skipUnless(HAVE_CLICKHOUSE, NO_CLICKHOUSE)
class BadServers(LoaderCase):

    def test_a_server_that_is_down(self):
        capture = write_capture(os.path.join(self.scratch, 'down.pcap'))
        done = self.loader(capture, database='down', server=f'http://127.0.0.1:{free_port()}/')
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stderr, r'^tovik-load: cannot reach ClickHouse at http://127\.0\.0\.1:\d+/: '
                         r'Connection refused\n$')

    def test_a_refused_batch_counts_nothing_as_loaded(self):
        capture = write_capture(os.path.join(self.scratch, 'refused.pcap'))
        Connection(URL).query('CREATE DATABASE IF NOT EXISTS refused')
        statement = tables.read_schema()['tovik_flow'].statement.replace('sequence Nullable(Int32)',
                                                                          'sequence Nullable(Int32), extra UInt8')
        Connection(URL, database='refused').query(statement)
        done = self.loader(capture, database='refused')
        self.assertEqual(done.returncode, 1)
        self.assertIn('tovik-load: ClickHouse at ', done.stderr)
        self.assertIn('refused it: Code: ', done.stderr)
        listed = self.load('--list', database='refused').stdout
        self.assertNotIn(' complete ', listed)
        self.assertEqual(self.counts('refused')[tables.PDUS], 0)

    @unittest.skipUnless(os.geteuid() == 0, 'mounts a small file system')
    def test_a_full_disk_leaves_the_earlier_load_whole(self):
        folder = os.path.join(self.scratch, 'small-disk')
        os.makedirs(folder)
        if subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=64m', 'tmpfs', folder]).returncode != 0:
            self.skipTest('cannot mount a small file system here')
        self.addCleanup(subprocess.run, ['umount', '-l', folder])
        server = LocalServer(os.path.join(folder, 'server'))
        server.start()
        self.addCleanup(server.stop)
        generator = PduGenerator(random.Random('full'))
        capture = tovikpcap.write_pcap(os.path.join(self.scratch, 'full.pcap'),
                                       [generator.valid_pdu() for _ in range(20000)])
        self.load(capture, database='full', server=server.url)
        filler = os.path.join(folder, 'filler')
        subprocess.run(['dd', 'if=/dev/zero', f'of={filler}', 'bs=64k'], capture_output=True)
        # Loaded again with the heuristic too, on the full disk: it fails, and the earlier load stays as it was.
        failed = self.loader('--heuristic', capture, database='full', server=server.url)
        self.assertEqual(failed.returncode, 1, failed.stderr)
        connection = Connection(server.url, database='full')
        self.addCleanup(connection.close)

        def state():
            return (connection.value('SELECT count() FROM tovik_pdus'),
                    connection.value("SELECT count() FROM system.tables WHERE database = 'full' AND name LIKE "
                                     "'%\\\\_staged\\\\_%'"))
        self.assertEqual(state()[0], '20000')
        listed = self.load('--list', database='full', server=server.url).stdout.splitlines()[1:]
        self.assertEqual(len(listed), 1)
        self.assertRegex(listed[0], r' 20,000 .* complete ')
        os.unlink(filler)
        self.load('--heuristic', capture, database='full', server=server.url)
        self.assertEqual(state(), ('20000', '0'))

    def test_user_and_password_from_a_file_or_the_environment(self):
        secret = os.path.join(self.scratch, 'secret')
        with open(secret, 'w') as f:
            f.write('not-the-password\n')
        for arguments, env in ((['--password-file', secret], {}),
                               ([], {'TOVIK_CLICKHOUSE_PASSWORD': 'not-the-password'})):
            with self.subTest(arguments=arguments):
                done = subprocess.run([LOADER, '--server', URL, '--user', 'default', '--list', *arguments],
                                      capture_output=True, text=True, env=dict(os.environ, **env))
                self.assertEqual(done.returncode, 1)
                self.assertIn('Wrong password for user default', done.stderr)
                self.assertNotIn('not-the-password', done.stderr)

    def test_a_web_server_that_is_not_clickhouse(self):
        web = subprocess.Popen([sys.executable, '-m', 'http.server', '--bind', '127.0.0.1', str(free_port())],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd=self.scratch)
        self.addCleanup(web.wait)
        self.addCleanup(web.kill)
        url = 'http://127.0.0.1:' + web.args[-1] + '/'
        for _ in range(100):
            done = subprocess.run([LOADER, '--server', url, '--list'], capture_output=True, text=True)
            if 'cannot reach' not in done.stderr:
                break
            time.sleep(0.1)
        self.assertEqual((done.returncode, done.stdout), (1, ''))
        self.assertRegex(done.stderr, rf'\Atovik-load: {url} answered HTTP 501 .*, not as ClickHouse does: is it the '
                                      r'HTTP interface of a ClickHouse server\?\n\Z')

    def test_no_password_in_the_url(self):
        done = self.loader('--list', database='x', server='http://user:secret@127.0.0.1:1/')
        self.assertEqual(done.returncode, 1)
        self.assertIn('no user or password in the URL', done.stderr)


@unittest.skipUnless(HAVE_CLICKHOUSE, NO_CLICKHOUSE)
class TextTables(LoaderCase):
    """The row export's text tables read into ClickHouse as they are (its
    header, escapes and NULLs), every value as the loader's binary rows hold
    it, but floats: 18.16's text parser misses some by a unit in the last
    place, which is why the loader sends RowBinary."""

    def test_text_tables_load_into_clickhouse(self):
        rng = random.Random('text')
        generator = PduGenerator(rng)
        datagrams = [every_extension(order) for order in ORDERS] + [pdu(LITTLE, flow(LITTLE, name)) for name in BAD_NAMES]
        datagrams += [generator.valid_pdu(order=order) for order in ORDERS for _ in range(100)]
        path = write_capture(os.path.join(self.scratch, 'text.pcap'), datagrams)
        self.load(path, database='binary')
        capture = load.content_hash(path)
        folder = os.path.join(self.scratch, 'text-tables')
        self.run_clean(['-q', '-r', path, '-z', f'tovik,rows,{folder},capture={capture},file=text.pcap'])
        Connection(URL).query('CREATE DATABASE IF NOT EXISTS text')
        schema = tables.read_schema()
        port = SERVER.state['tcp_port']
        for name in tables.DATA_TABLES:
            Connection(URL, database='text').query(schema[name].statement)
            with open(os.path.join(folder, name + '.tsv'), 'rb') as rows:
                done = subprocess.run(['clickhouse-client', '--port', str(port), '--database', 'text', '--query',
                                       f'INSERT INTO {name} FORMAT TabSeparatedWithNames'], stdin=rows,
                                      capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
        bits = {'Float32': '<i', 'Float64': '<q'}

        def selected(column, type_):
            plain = type_.replace('Nullable(', '').rstrip(')')
            if 'String' in type_:
                return f'hex({column})'
            if plain in bits:  # the float's bytes: JSON would round it again
                return f'if(isNull({column}), NULL, hex(reinterpretAsString(assumeNotNull({column}))))'
            return column
        for name in tables.DATA_TABLES:
            columns = schema[name].columns
            keys = 'frame' + (', position' if name != tables.PDUS else '')
            listed = ', '.join(selected(column, type_) for column, type_ in columns)
            statement = f"SELECT {listed} FROM {name} WHERE capture = '{capture}' ORDER BY {keys} FORMAT JSONCompact"
            binary = json.loads(Connection(URL, database='binary').query(statement))['data']
            text = json.loads(Connection(URL, database='text').query(statement))['data']
            self.assertEqual(len(text), len(binary), name)
            for row, (sent, read) in enumerate(zip(binary, text)):
                for (column, type_), exact, parsed in zip(columns, sent, read):
                    if 'Float' in type_ and exact is not None and parsed is not None and exact != parsed:
                        form = bits[type_.replace('Nullable(', '').rstrip(')')]
                        sent_bits, read_bits = (struct.unpack(form, bytes.fromhex(value).ljust(struct.calcsize(form),
                                                                                                 b'\0'))[0]
                                                for value in (exact, parsed))
                        self.assertEqual(abs(sent_bits - read_bits), 1, (name, row, column, exact, parsed))
                    else:
                        self.assertEqual(parsed, exact, (name, row, column))


@unittest.skipUnless(HAVE_CLICKHOUSE, NO_CLICKHOUSE)
class WhatItSays(LoaderCase):
    """Loads that find no TOVIK say so, settings that change replace a load,
    and wrong arguments start no server."""

    def test_a_load_that_finds_no_tovik(self):
        path = write_capture(os.path.join(self.scratch, 'elsewhere.pcap'), [every_extension(LITTLE)] * 3)
        junk = os.path.join(self.scratch, 'junk-ports')
        with open(junk, 'w') as f:
            f.write('five\n99999\n')
        cases = [(['--port', '7000'], 'on port 7000'), (['--ports', junk], 'on port 99999')]
        for number, (arguments, tried) in enumerate(cases):
            with self.subTest(arguments=arguments):
                database = f'nothing{number}'
                done = subprocess.run([LOADER, '--server', URL, '--database', database, '--plugin', PLUGIN,
                                       *arguments, path], capture_output=True, text=True)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn('Loaded 1 capture, 0 datagrams', done.stdout)
                self.assertTrue(done.stderr.endswith(
                    f'tovik-load: elsewhere.pcap: no TOVIK datagram {tried}; name its ports with --port N or '
                    '--ports FILE, or try --heuristic\n'), done.stderr)
                if arguments[0] == '--ports':  # the plugin's own words on the file, naming it
                    self.assertIn(f'tovik: "five" in {junk} is not a port number: skipped', done.stderr)
                    self.assertIn(f'tovik: port 99999 in {junk} is outside 1-65535', done.stderr)
                again = self.load(path, database=database)
                self.assertIn('loading it again with ports 5555; heuristic off', again.stderr)
                self.assertIn('Loaded 1 capture, 3 datagrams', again.stdout)
                self.assertEqual(self.counts(database)[tables.PDUS], 3)
                same = self.load(path, database=database)
                self.assertIn('already loaded (3 datagrams)', same.stdout)
                # A mistyped port finds nothing and leaves the load as it was.
                typo = subprocess.run([LOADER, '--server', URL, '--database', database, '--plugin', PLUGIN,
                                       *arguments, path], capture_output=True, text=True)
                self.assertEqual(typo.returncode, 1, typo.stderr)
                self.assertIn(f'elsewhere.pcap: no TOVIK datagram {tried}; its load with ports 5555; heuristic off '
                              '(3 datagrams) is kept', typo.stderr)
                self.assertEqual(self.counts(database)[tables.PDUS], 3)

    def test_a_port_out_of_range(self):
        done = subprocess.run([LOADER, '--port', '70000', 'any.pcap'], capture_output=True, text=True)
        self.assertEqual(done.returncode, 2)
        self.assertIn('--port: 70000 is not a UDP port (1 to 65535)', done.stderr)

    def test_wrong_arguments_start_no_server(self):
        data = os.path.join(self.scratch, 'unused-data')
        capture = write_capture(os.path.join(self.scratch, 'fine.pcap'), [every_extension(LITTLE)])
        fifo = os.path.join(self.scratch, 'capture.fifo')
        os.mkfifo(fifo)
        cases = [(['missing.pcap'], 'tovik-load: missing.pcap: no such capture\n'),
                 ([fifo], f'tovik-load: {fifo}: not a regular file (a pipe or a device): write the capture into a '
                          'file and load that\n'),
                 ([self.scratch], f'tovik-load: {self.scratch}: is a folder, not a capture\n'),
                 (['--picture', 'tracks.xyz'], 'tovik-load: tracks.xyz: matplotlib cannot draw .xyz files; '
                                                'it draws '),
                 (['--plugin', '/etc/passwd', capture],
                  'tovik-load: the TOVIK plugin /etc/passwd does not load into tshark: Wireshark ')]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                done = subprocess.run([LOADER, '--data', data, '--port', '5555', *arguments], capture_output=True,
                                      text=True)
                self.assertEqual(done.returncode, 1)
                self.assertTrue(done.stderr.startswith(message), done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertFalse(os.path.exists(data))

    def test_a_plugin_that_does_not_load_writes_nothing(self):
        # With a server up, tshark is checked while the capture is hashed: still before anything is written.
        capture = write_capture(os.path.join(self.scratch, 'unwritten.pcap'), [every_extension(LITTLE)])
        done = subprocess.run([LOADER, '--server', URL, '--database', 'unwritten', '--port', '5555', '--plugin',
                               '/etc/passwd', capture], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stdout), (1, ''))
        self.assertRegex(done.stderr, r'\Atovik-load: the TOVIK plugin /etc/passwd does not load into tshark: '
                                      r'Wireshark [\d.]+ cannot load it \(invalid ELF header\)\n\Z')
        self.assertEqual(self.rows('system', "SELECT count() AS n FROM databases WHERE name = 'unwritten'"),
                         [{'n': '0'}])

    def test_a_server_of_its_own_and_how_to_reach_it(self):
        data = os.path.join(self.scratch, 'own-server')
        sample = os.environ.get('TOVIK_SAMPLE') or os.path.join(PROJECT, 'build', 'samples', 'sample.pcap')
        # Debian puts clickhouse-server in /usr/sbin, which an ordinary user's PATH leaves out.
        done = subprocess.run([LOADER, '--data', data, '--port', '5555', '--plugin', PLUGIN, sample],
                              capture_output=True, text=True, env=dict(os.environ, PATH='/usr/bin:/bin'))
        try:
            self.assertEqual(done.returncode, 0, done.stderr)
            port = LocalServer(data).state['tcp_port']
            self.assertEqual(done.stdout.splitlines()[-4:], [
                f'ClickHouse is running on loopback, data in {data}:',
                f'  what is loaded: {LOADER} --data {data} --list',
                f'  query:          {LOADER} --data {data} --query list, or clickhouse-client --port {port} '
                '--database tovik',
                f'  stop:           {LOADER} --data {data} --stop'])
            listed = subprocess.run([LOADER, '--data', data, '--list'], capture_output=True, text=True)
            self.assertRegex(listed.stdout.splitlines()[1], r'^[0-9a-f]{16} +4 .* complete +sample\.pcap$')
            asked = subprocess.run(['clickhouse-client', '--port', str(port), '--database', 'tovik', '--query',
                                    'SELECT count() FROM tovik_pdus'], capture_output=True, text=True)
            self.assertEqual(asked.stdout, '4\n', asked.stderr)
            # A reader that stops reading ends the output, quietly.
            closed = subprocess.run(f'{shlex.quote(LOADER)} --data {shlex.quote(data)} --query flows | {{ exec 0<&-; }}; '
                                    'exit ${PIPESTATUS[0]}',
                                    shell=True, executable='/bin/bash', capture_output=True, text=True)
            self.assertEqual((closed.returncode, closed.stderr), (141, ''))
        finally:
            stopped = subprocess.run([LOADER, '--data', data, '--stop'], capture_output=True, text=True)
        self.assertEqual(stopped.stdout, f'Stopped the ClickHouse server in {data}\n')
        # A process ID left in the state file (after a reboot) is another program's: it is not signalled.
        other = subprocess.Popen(['sleep', '60'])
        self.addCleanup(other.kill)
        with open(os.path.join(data, 'server.json'), 'w') as f:
            json.dump({'pid': other.pid, 'http_port': 1, 'tcp_port': 1}, f)
        stale = subprocess.run([LOADER, '--data', data, '--stop'], capture_output=True, text=True)
        self.assertEqual(stale.stdout, f'No ClickHouse server was running in {data}\n')
        self.assertIsNone(other.poll())


@unittest.skipUnless(HAVE_CLICKHOUSE, NO_CLICKHOUSE)
class Pictures(LoaderCase):
    """--picture: the format of the file's extension."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.path = os.path.join(cls.scratch, 'drawn.pcap')
        analysed_capture(cls.path)

    def test_formats(self):
        self.load(self.path, database='pictures')
        for name, written, head in (('tracks.png', 'tracks.png', b'\x89PNG'), ('tracks.svg', 'tracks.svg', b'<?xml'),
                                    ('tracks.PDF', 'tracks.PDF', b'%PDF'), ('tracks', 'tracks.png', b'\x89PNG')):
            with self.subTest(name=name):
                path = os.path.join(self.scratch, name)
                done = self.load('--picture', path, database='pictures')
                note = f' (PNG: {path} has no extension)' if written != name else ''
                self.assertRegex(done.stdout, rf'\ADrew 7 tracks into {re.escape(os.path.join(self.scratch, written))}'
                                              rf'{re.escape(note)}; \d+ of \d+ points: the first, the last and one a '
                                              r'turn of 10 degrees \(--turn 0 keeps every point\)\n\Z')
                with open(os.path.join(self.scratch, written), 'rb') as f:
                    self.assertEqual(f.read(len(head)), head)
        done = self.loader('--picture', os.path.join(self.scratch, 'no-such-folder', 'x.png'), database='pictures')
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, f'tovik-load: {self.scratch}/no-such-folder/x.png: no such folder '
                         f'{self.scratch}/no-such-folder\n')


@unittest.skipUnless(HAVE_CLICKHOUSE, NO_CLICKHOUSE)
class Queries(LoaderCase):
    """On one capture without restarts or wraps, the queries count what the
    plugin's own tables count."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.path = os.path.join(cls.scratch, 'analysed.pcap')
        cls.tracks = analysed_capture(cls.path)

    def setUp(self):
        if not self.counts_loaded():
            self.load('--jobs', '2', '--piece-frames', '50', self.path, database='queries')

    def counts_loaded(self):
        try:
            return self.counts('queries')[tables.PDUS]
        except Exception:  # noqa: BLE001 - nothing loaded yet
            return 0

    def query(self, name):
        done = self.load('--query', name, database='queries')
        lines = done.stdout.splitlines()
        header = lines[0].split('\t')
        return [dict(zip(header, line.split('\t'))) for line in lines[1:]]

    def plugin_table(self, option, title):
        result = self.run_clean(['-r', self.path, '-o', 'tovik.trace_lines:FALSE', '-q', '-z', option])
        header, *rows = table_rows(result.stdout, title)
        return [dict(zip(header, row)) for row in rows]

    def test_flows_as_the_plugin_counts_them(self):
        columns = {'Flow': 'flow', 'Source': 'source', 'Destination': 'destination', 'Datagrams': 'datagrams',
                   'Lost': 'lost', 'Duplicates': 'duplicates', 'Late': 'late', 'First frame': 'first_frame',
                   'Last frame': 'last_frame'}
        plugin = self.plugin_table('tovik,flows', 'TOVIK/Flows')
        self.assertEqual({row['Restarts'] for row in plugin}, {'0'})
        self.assertEqual(len(plugin), 6)
        self.assertTrue(all(int(row['Lost']) and int(row['Duplicates']) and int(row['Late']) for row in plugin))
        ours = self.query('flows')
        self.assertEqual({row['day'] for row in ours}, {'2025-12-22'})
        self.assertEqual(sorted([row[ours_name].replace('\\\\', '\\') for theirs, ours_name in columns.items()]
                                for row in ours),
                         sorted([row[theirs] for theirs in columns] for row in plugin))

    def test_incomplete_messages_as_the_plugin_finds_them(self):
        columns = {'Session key': 'session_key', 'Source': 'source', 'Message': 'message', 'Total': 'total',
                   'Source blocks': 'source_blocks', 'Repair blocks': 'repair_blocks', 'Missing': 'missing',
                   'Duplicates': 'duplicates', 'First frame': 'first_frame', 'Last frame': 'last_frame'}
        plugin = [row for row in self.plugin_table('tovik,navrel', 'TOVIK/Navrel Messages')
                  if row['Complete'] == 'no']
        self.assertGreater(len(plugin), 2)
        ours = self.query('navrel')
        self.assertEqual(sorted([row[name] for name in columns.values()] for row in ours),
                         sorted([row[name] for name in columns] for row in plugin))

    def test_tracks_as_geojson(self):
        path = os.path.join(self.scratch, 'tracks.json')
        done = self.load('--geojson', path, '--turn', '0', database='queries')
        points = sum(len(track) for track in self.tracks.values())
        self.assertEqual(done.stdout, f'Wrote {len(self.tracks)} tracks to {path}; every point ({points})\n')
        with open(path) as f:
            features = json.load(f)['features']
        # The shortest digits that read back as the same float32.
        found = {feature['properties']['label']: [[struct.unpack('<f', struct.pack('<f', value))[0] for value in point]
                                                  for point in feature['geometry']['coordinates']]
                 for feature in features}
        # One track a flow: a name with its addresses and ports.
        self.assertEqual(found['alpha 10.1.1.1:40000 > 10.2.2.2:5555'], self.tracks[(b'alpha', 40000)])
        self.assertEqual(found['alpha 10.1.1.1:40001 > 10.2.2.2:5555'], self.tracks[(b'alpha', 40001)])
        self.assertEqual(found['10.1.1.1:40002 > 10.2.2.2:5555 (no flow)'], self.tracks[(None, 40002)])
        self.assertEqual(len(found), len(self.tracks))


@unittest.skipUnless(HAVE_CLICKHOUSE, NO_CLICKHOUSE)
class Cluster(LoaderCase):
    """Two servers on loopback as the two shards of one cluster: the loader
    makes the tables on each and loads through the Distributed tables."""

    HOSTS = ('127.0.0.1', '127.0.0.2')

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Each server a TCP port of its own: ClickHouse takes a cluster host
        # whose address is one of the machine's (127.0.0.2 on lo, say) and
        # whose port is its own TCP port for itself, and would keep every row.
        # The HTTP port is one for all, as the loader reaches each shard there.
        ports = []
        for _ in range(100):
            port = free_port(cls.HOSTS)
            if port not in ports:
                ports.append(port)
            if len(ports) == 1 + len(cls.HOSTS):
                break
        http_port, tcp_ports = ports[0], ports[1:]
        clusters = {'pair': [[(host, port)] for host, port in zip(cls.HOSTS, tcp_ports)]}
        cls.shards = [LocalServer(os.path.join(cls.scratch, f'shard{i}'), host) for i, host in enumerate(cls.HOSTS)]
        for shard, tcp_port in zip(cls.shards, tcp_ports):
            shard.start(http_port=http_port, tcp_port=tcp_port, clusters=clusters)
        cls.captures = [write_capture(os.path.join(cls.scratch, 'every.pcap')),
                        os.path.join(cls.scratch, 'analysed.pcap')]
        analysed_capture(cls.captures[1])

    @classmethod
    def tearDownClass(cls):
        for shard in cls.shards:
            shard.stop()
        super().tearDownClass()

    def test_shards_hold_the_rows_and_answer_alike(self):
        cluster = {'server': self.shards[0].url, 'database': 'sharded'}
        self.load('--cluster', 'pair', *self.captures, **cluster)
        self.load(*self.captures, database='single')
        on_shards = []
        for shard in self.shards:
            connection = Connection(shard.url, database='sharded')
            on_shards.append({name: int(connection.value(f'SELECT count() FROM {name}_local'))
                              for name in tables.DATA_TABLES})
            connection.close()
        single = self.counts('single')
        for name in (tables.PDUS, 'tovik_gps', 'tovik_flow', 'tovik_navrel_data'):
            self.assertTrue(all(counts[name] > 0 for counts in on_shards), (name, on_shards))
        self.assertEqual({name: sum(counts[name] for counts in on_shards) for name in single}, single)
        for name in ('flows', 'navrel', 'tracks'):
            with self.subTest(query=name):
                sharded = self.load('--cluster', 'pair', '--query', name, **cluster).stdout
                self.assertEqual(sharded, self.load('--query', name, database='single').stdout)
                self.assertGreater(len(sharded.splitlines()), 5)
        listed = self.load('--cluster', 'pair', '--list', **cluster).stdout
        self.assertEqual(len(re.findall(r' complete ', listed)), 2)

    def test_an_older_layout_is_upgraded_on_every_shard(self):
        cluster = {'server': self.shards[0].url, 'database': 'sharded_old'}
        self.load('--cluster', 'pair', *self.captures, **cluster)
        self.load(*self.captures, database='single_old')
        schema = tables.read_schema()
        for shard in self.shards:
            # The layout before on each shard: no partitions, no derived tables, no marker.
            connection = Connection(shard.url, database='sharded_old')
            try:
                for name in tables.DATA_TABLES:
                    connection.query(schema[name].statement.replace('PARTITION BY capture ', '').replace(
                        f'EXISTS {name} (', f'EXISTS {name}_old (', 1))
                    connection.query(f'INSERT INTO {name}_old SELECT * FROM {name}_local')
                    connection.query(f'DROP TABLE {name}_local')
                    connection.query(f'RENAME TABLE {name}_old TO {name}_local')
                for name in [*tables.DERIVED_TABLES, 'tovik_layout']:
                    connection.query(f'DROP TABLE IF EXISTS {name}_local')
                    connection.query(f'DROP TABLE IF EXISTS {name}')
            finally:
                connection.close()
        done = self.load('--cluster', 'pair', '--upgrade', **cluster)
        self.assertRegex(done.stdout, r'Upgraded database sharded_old: 2 captures in ')
        # Each capture's rows are on both shards: four captures' rows derived in all.
        self.assertEqual(len(re.findall(r'derived the question rows of \w+ on \S+ \(\d of 4\)', done.stderr)), 4,
                         done.stderr)
        for name in ('flows', 'navrel', 'tracks'):
            with self.subTest(query=name):
                self.assertEqual(self.load('--cluster', 'pair', '--query', name, **cluster).stdout,
                                 self.load('--query', name, database='single_old').stdout)


# ------------------------------------------------------------ a fleet, against a model

FLEET_DAY = 1798675200  # 2026-12-31 00:00:00 UTC
ETHERNET_IPV6 = bytes.fromhex('020000000002' '020000000001' '86dd')


def udp_frame(payload, source, destination):
    """An Ethernet frame of a UDP datagram between (address, port) pairs, IPv4 or IPv6."""
    (src_ip, sport), (dst_ip, dport) = source, destination
    udp = struct.pack('>HHHH', sport, dport, 8 + len(payload), 0) + payload
    if ':' in src_ip:
        addresses = b''.join(socket.inet_pton(socket.AF_INET6, ip) for ip in (src_ip, dst_ip))
        return ETHERNET_IPV6 + struct.pack('>IHBB', 6 << 28, len(udp), 17, 64) + addresses + udp
    return tovikpcap.ETHERNET + tovikpcap.ipv4(17, udp, socket.inet_aton(src_ip), socket.inet_aton(dst_ip))


def write_timed(path, frames):
    """A classic pcap of (time in µs since 1970, frame)."""
    with open(path, 'wb') as out:
        out.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 262144, 1))
        for micros, data in frames:
            out.write(struct.pack('<IIII', micros // 1_000_000, micros % 1_000_000, len(data), len(data)))
            out.write(data)
    return path


def shown(address):
    ip, port = address
    return f'[{ip}]:{port}' if ':' in ip else f'{ip}:{port}'


class Fleet:
    """Sensors reporting with loss, repeats and late datagrams, in hourly
    capture files: one sensor across midnight (in several captures of each
    day), two senders of one name (one over IPv6), a sensor going round a
    square, GPS without a flow, Navrel messages spread over captures, and
    one large flow-day. records() and the rest are the model the questions
    are checked against, computed here from what was written."""

    DESTINATION, DESTINATION_IPV6 = ('10.2.2.2', tovikpcap.PORT), ('fd00::2', tovikpcap.PORT)

    def __init__(self, folder, large=0):
        rng = random.Random('fleet')
        self.datagrams = []  # (capture file, µs, frame bytes, [records]) in frame order within a file
        hour = 3600 * 1_000_000
        day = FLEET_DAY * 1_000_000
        senders = [  # (name, source, first µs, step µs, count)
            (b'sensorA', ('10.1.0.1', 40000), day - 2 * hour + 3, 7_000_000, 2000),
            (b'shared', ('10.1.0.2', 40000), day + 5_000_001, 11_000_000, 500),
            (b'shared', ('fd00::5', 40001), day + 6_000_002, 13_000_000, 400),
            (b'square', ('10.1.0.3', 40000), day + 7_000_003, 17_000_000, 71),
        ]
        if large:
            senders.append((b'large', ('10.1.0.9', 40000), day + 9 * hour + 4, 40_000, large))
        events = []
        for name, source, first, step, count in senders:
            numbers = sequences(rng, count, rng.randrange(2**20)) if name != b'square' else list(range(count))
            for index, number in enumerate(numbers):
                at = first + index * step + rng.randrange(step // 2)
                chain = [('flow', name, number % 2**32)]
                if name == b'square':  # east 20, north 20, west 20, south 10: three corners
                    x, y = ((index, 0) if index <= 20 else (20, index - 20) if index <= 40
                            else (60 - index, 20) if index <= 60 else (0, 80 - index))
                    chain.insert(0, ('gps', 12.0 + x / 1000, 41.0 + y / 1000))
                elif name != b'large' and rng.random() < 0.5:
                    chain.insert(0, ('gps', rng.uniform(-10, 10), rng.uniform(30, 50)))
                events.append((at, source, chain))
        for index in range(300):  # GPS without a flow
            events.append((day - hour + index * 20_000_000 + 5, ('10.1.0.4', 40002),
                           [('gps', 5 + index / 100, 45.0)]))
        for message in range(20):
            key = bytes(rng.getrandbits(8) for _ in range(8))
            total = rng.choice([3, 5, 8, 0])
            sent = [(b, 0) for b in range(max(total, 2)) if rng.random() > 0.25] + [(b, 1) for b in range(2)]
            sent += [rng.choice(sent) for _ in range(2)]
            rng.shuffle(sent)
            for block, repair in sent:
                chain = [('navrel', key, message % 3, 5000 + message, total, block, repair)]
                if rng.random() < 0.5:
                    chain.insert(0, ('flow', b'sensorA', 0))
                events.append((day - 2 * hour + rng.randrange(4 * hour), ('10.1.0.5', 40003), chain))
        events.sort(key=lambda event: event[0])
        for at, source, chain in events:
            file = time.strftime('tovik_%Y%m%d%H.pcap', time.gmtime(at // 1_000_000))
            destination = self.DESTINATION_IPV6 if ':' in source[0] else self.DESTINATION
            self.datagrams.append((file, at, source, destination, chain))
        self.paths = {}
        by_file = {}
        for file, at, source, destination, chain in self.datagrams:
            by_file.setdefault(file, []).append((at, udp_frame(pdu(LITTLE, *map(encode, chain)), source,
                                                              destination)))
        for file, frames in sorted(by_file.items()):
            self.paths[file] = write_timed(os.path.join(folder, file), frames)
        self.hashes = {file: load.content_hash(path) for file, path in self.paths.items()}

    def records(self, kind):
        """(flow, source, destination, ns, capture, frame, position, values) of each extension of a kind;
        flow: the datagram's first flow name ('' without one), or the record's own for a flow record."""
        frames = {}
        for file, at, source, destination, chain in self.datagrams:
            frame = frames[file] = frames.get(file, 0) + 1
            names = [entry[1].decode() for entry in chain if entry[0] == 'flow']
            for position, entry in enumerate(chain):
                if entry[0] == kind:
                    yield (names[0] if names else '', shown(source), shown(destination), at * 1000,
                           self.hashes[file], frame, position, entry[1:])


def encode(entry):
    kind, *values = entry
    if kind == 'flow':
        name, number = values
        return ext(LITTLE, 2, name.ljust(8, b'\0')[:8] + struct.pack('<I', number))
    if kind == 'gps':
        return ext(LITTLE, 1, bytes([0x0c]) + struct.pack('<ff', *values))
    key, source, message, total, block, repair = values
    return ext(LITTLE, 1024, key + struct.pack('<iii', source, message, total) + bytes(8) + struct.pack('<iB', block, repair))


def order_key(record):
    return record[3], record[4], record[5], record[6]


def model_flows(records):
    groups = {}
    for record in records:
        day = time.strftime('%Y-%m-%d', time.gmtime(record[3] // 1_000_000_000))
        groups.setdefault((record[0], record[1], record[2], day), []).append(record)
    rows = []
    for (name, source, destination, day), found in groups.items():
        found.sort(key=order_key)
        numbers = [record[7][1] for record in found]
        seen, highest, late = set(), None, 0
        for number in numbers:
            if number not in seen and highest is not None and number < highest:
                late += 1
            seen.add(number)
            highest = number if highest is None else max(highest, number)
        rows.append({'flow': name, 'source': source, 'destination': destination, 'day': day,
                     'datagrams': str(len(numbers)), 'lost': str(max(numbers) - min(numbers) + 1 - len(seen)),
                     'duplicates': str(len(numbers) - len(seen)), 'late': str(late),
                     'first_frame': str(found[0][5]), 'last_frame': str(found[-1][5]),
                     'first_capture': found[0][4][:16], 'last_capture': found[-1][4][:16]})
    return rows


def model_navrel(records):
    messages = {}
    for record in records:
        key, source, message = record[7][:3]
        messages.setdefault((key.hex(), source, message), []).append(record)
    rows = []
    for (key, source, message), found in messages.items():
        found.sort(key=order_key)
        total = found[0][7][3]
        source_blocks = len({r[7][4] for r in found if r[7][5] == 0})
        if total > 0 and source_blocks >= total:
            continue
        rows.append({'session_key': key, 'source': str(source), 'message': str(message), 'total': str(total),
                     'source_blocks': str(source_blocks), 'repair_blocks': str(len({r[7][4] for r in found if r[7][5]})),
                     'missing': str(max(total - source_blocks, 0)),
                     'duplicates': str(len(found) - len({(r[7][5] != 0, r[7][4]) for r in found})),
                     'first_capture': found[0][4][:16], 'first_frame': str(found[0][5]),
                     'last_capture': found[-1][4][:16], 'last_frame': str(found[-1][5])})
    return rows


def model_tracks(records):
    tracks = {}
    for record in records:
        tracks.setdefault((record[0], record[1], record[2]), []).append(record)
    return {key: [[struct.unpack('<f', struct.pack('<f', value))[0] for value in r[7]]
                  for r in sorted(found, key=order_key)] for key, found in tracks.items()}


def in_scope(records, since=None, until=None, flow=None):
    return [r for r in records if (since is None or r[3] >= since) and (until is None or r[3] < until)
            and (flow is None or r[0] == flow[0] and (flow[1] is None or r[1] == flow[1]))]


@unittest.skipUnless(HAVE_CLICKHOUSE, NO_CLICKHOUSE)
class FleetQuestions(LoaderCase):
    """A fleet's captures: every question's answer, whole and scoped, is
    what a model computed from the datagrams written gives."""

    LARGE = 200000

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fleet = Fleet(cls.scratch, large=cls.LARGE)

    def setUp(self):
        if not self.counts_loaded():
            self.load(*self.fleet.paths.values(), database='fleet')

    def counts_loaded(self):
        try:
            return self.counts('fleet')[tables.PDUS]
        except Exception:  # noqa: BLE001 - nothing loaded yet
            return 0

    def ask(self, *arguments, database='fleet'):
        done = self.load(*arguments, database=database)
        lines = done.stdout.splitlines()
        header = lines[0].split('\t')
        return [dict(zip(header, line.split('\t'))) for line in lines[1:]]

    def key(self, rows, *columns):
        return sorted(tuple(row[column] for column in columns) for row in rows)

    def test_flows_and_navrel_whole_and_scoped(self):
        day = FLEET_DAY * 10**9
        scopes = [([], {}),
                  (['--since', '2026-12-31'], {'since': day}),
                  (['--until', '2026-12-30'], {'until': day}),
                  (['--since', '2026-12-30T23:30', '--until', '2026-12-31 00:30:00'],
                   {'since': day - 1800 * 10**9, 'until': day + 1800 * 10**9}),
                  (['--flow', 'sensorA', '--since', '2026-12-31', '--until', '2026-12-31'],
                   {'since': day, 'until': day + 86400 * 10**9, 'flow': ('sensorA', None)}),
                  (['--flow', 'shared@[fd00::5]:40001'], {'flow': ('shared', '[fd00::5]:40001')}),
                  (['--flow', 'shared'], {'flow': ('shared', None)})]
        flows = list(self.fleet.records('flow'))
        navrel = list(self.fleet.records('navrel'))
        for arguments, scope in scopes:
            with self.subTest(scope=arguments):
                expected = model_flows(in_scope(flows, **scope))
                got = self.ask('--query', 'flows', *arguments)
                self.assertEqual(got, sorted(got, key=lambda r: (r['day'], r['first_capture'], int(r['first_frame']))))
                self.assertEqual(self.key(got, *expected[0]), self.key(expected, *expected[0]))
                expected = model_navrel(in_scope(navrel, **scope))
                got = self.ask('--query', 'navrel', *arguments)
                self.assertEqual(len(got), len(expected))
                if expected:
                    self.assertEqual(self.key(got, *expected[0]), self.key(expected, *expected[0]))
        whole = model_flows(flows)
        self.assertEqual({row['day'] for row in whole if row['flow'] == 'sensorA'}, {'2026-12-30', '2026-12-31'})
        self.assertEqual(len({row['source'] for row in whole if row['flow'] == 'shared'}), 2)
        self.assertTrue(all(int(row['lost']) and int(row['duplicates']) and int(row['late'])
                            for row in whole if row['flow'] != 'square' and row['source'] != '10.1.0.5:40003'))
        # Several captures of each day of the flow across midnight.
        self.assertTrue(all(row['first_capture'] != row['last_capture'] for row in whole if row['flow'] == 'sensorA'))
        self.assertGreater(max(int(row['datagrams']) for row in whole), self.LARGE * 0.9)

    def test_tracks_every_point_and_thinned(self):
        points = list(self.fleet.records('gps'))
        for arguments, scope in [([], {}), (['--flow', 'shared', '--since', '2026-12-31T00:30'],
                                           {'flow': ('shared', None), 'since': (FLEET_DAY + 1800) * 10**9})]:
            with self.subTest(scope=arguments):
                expected = model_tracks(in_scope(points, **scope))
                got = {(row['flow'], row['source'], row['destination']): json.loads(row['coordinates'])
                       for row in self.ask('--query', 'tracks', *arguments)}
                got = {key: [[struct.unpack('<f', struct.pack('<f', value))[0] for value in point] for point in track]
                       for key, track in got.items()}
                self.assertEqual(got, expected)
        expected = model_tracks(points)
        path = os.path.join(self.scratch, 'fleet.json')
        done = self.load('--geojson', path, database='fleet')
        with open(path) as f:
            features = {(feature['properties']['flow'], feature['properties']['source']): feature
                        for feature in json.load(f)['features']}
        kept = total = 0
        for (name, source, destination), track in expected.items():
            feature = features[(name, source)]
            coordinates = [[struct.unpack('<f', struct.pack('<f', v))[0] for v in point]
                           for point in feature['geometry']['coordinates']]
            self.assertEqual((coordinates[0], coordinates[-1]), (track[0], track[-1]))
            walk = iter(track)
            self.assertTrue(all(point in walk for point in coordinates), name)  # in order, from the track
            self.assertEqual(feature['properties']['points'], len(coordinates))
            self.assertEqual(feature['properties']['points_in_track'], len(track))
            kept, total = kept + len(coordinates), total + len(track)
        square = [[struct.unpack('<f', struct.pack('<f', v))[0] for v in point]
                  for point in features[('square', '10.1.0.3:40000')]['geometry']['coordinates']]
        corners = [[12.0 + x / 1000, 41.0 + y / 1000] for x, y in ((0, 0), (20, 0), (20, 20), (0, 20), (0, 10))]
        self.assertEqual(square, [[struct.unpack('<f', struct.pack('<f', v))[0] for v in point] for point in corners])
        self.assertIn(f'Wrote {len(expected)} tracks to {path}; {kept:,} of {total:,} points:', done.stdout)

    def test_an_older_layout_is_refused_then_upgraded(self):
        old = Connection(URL, database='old_layout')
        try:
            old.query('DROP DATABASE IF EXISTS old_layout', database=False)
            old.query('CREATE DATABASE old_layout', database=False)
            for name, table in tables.read_schema().items():
                # The layout before: no partitions, no derived tables, no marker.
                old.query(table.statement.replace('PARTITION BY capture ', ''))
                old.query(f'INSERT INTO {name} SELECT * FROM fleet.{name}')
        finally:
            old.close()
        for arguments in (['--query', 'flows'], ['--geojson', os.path.join(self.scratch, 'old.json')],
                          [self.fleet.paths[min(self.fleet.paths)]]):
            with self.subTest(arguments=arguments):
                done = self.loader(*arguments, database='old_layout')
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertRegex(done.stderr, r'\Atovik-load: database old_layout at \S+ holds tables of an older '
                                              r'layout, .*--upgrade.*\n\Z')
        done = self.load('--upgrade', database='old_layout')
        self.assertRegex(done.stdout, rf'Upgraded database old_layout: {len(self.fleet.paths)} captures in ')
        self.assertEqual(self.counts('old_layout'), self.counts('fleet'))
        for name in ('flows', 'navrel', 'tracks'):
            self.assertEqual(self.load('--query', name, database='old_layout').stdout,
                             self.load('--query', name, database='fleet').stdout, name)
        again = self.load('--upgrade', database='old_layout')
        self.assertIn('of this layout already', again.stdout)
