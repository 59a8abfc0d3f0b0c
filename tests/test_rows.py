"""The row export, tshark -z tovik,rows,DIR: the tables of every extension,
cut-short and malformed PDUs as recorded (the same bytes on every release,
with the analysis on or off, in one pass or two), the texts and the binary
form, the capture's own columns, and the failures it reports."""

import difflib
import json
import os
import re
import signal
import struct
import subprocess
import tempfile
import time
import unittest

from bodies import every_extension, flow
from recorded import payloads, recorded_frames
from tovik import PLUGIN, PROJECT, READ_ERROR_STATUS, RUNNER, TovikTestCase, WRITE_ERROR_STATUS
from tovikgen import pcap as tovikpcap
from tovikgen.datagram import BIG, LITTLE, ORDERS, ext, pack, pdu

GOLDEN = os.path.join(PROJECT, 'tests', 'golden', 'rows')
RECORD = os.environ.get('TOVIK_RECORD_GOLDEN') == '1'
TABLES = ['tovik_pdus', 'tovik_gps', 'tovik_flow', 'tovik_host', 'tovik_velantor', 'tovik_ebrin',
          'tovik_navrel_data', 'tovik_navrel_control', 'tovik_unknown']
HASH = 'ab' * 32
SUMMARY_LINE = re.compile(r'^  (tovik_\w+)\.(tsv|rowbinary) +(\d+)$')


def hex_lines(data):
    """A binary table as its record shows it: 32 bytes a line after their offset."""
    return ''.join(f'{offset:06x} {data[offset:offset + 32].hex(" ")}\n' for offset in range(0, len(data), 32))


def write_frames(path, frames):
    """Frames one second apart, each (data, original length): a frame
    captured short has an original length beyond its data."""
    with open(path, 'wb') as out:
        out.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 262144, 1))
        for number, (data, length) in enumerate(frames):
            out.write(struct.pack('<IIII', tovikpcap.FIRST_FRAME_TIME + number, 0, len(data), length))
            out.write(data)
    return path


def read(folder, name, mode='r'):
    with open(os.path.join(folder, name), mode) as f:
        return f.read()


def table_files(folder, suffix):
    return {name: read(folder, name + suffix, 'rb') for name in TABLES}


def tsv_rows(folder, table):
    """A TSV table's lines split into cells, its header first."""
    return [line.split('\t') for line in read(folder, table + '.tsv').splitlines()]


class RowCase(TovikTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.recorded = write_frames(os.path.join(cls.scratch, 'recorded.pcap'), recorded_frames())

    def export(self, capture, options='', args=(), status=0, folder=None):
        """Exports the capture; returns (folder, summary lines, result)."""
        folder = folder or tempfile.mkdtemp(dir=self.scratch)
        argument = f'tovik,rows,{folder}' + (f',{options}' if options else '')
        result = self.tshark(['-q', '-r', capture, '-z', argument, *args])
        self.assertEqual(result.returncode, status, result.stderr)
        summary = {}
        for line in result.stdout.splitlines():
            found = SUMMARY_LINE.match(line)
            if found:
                summary[f'{found.group(1)}.{found.group(2)}'] = int(found.group(3))
        if summary:
            # The manifest beside the tables says for programs what the summary says for people.
            with open(os.path.join(folder, 'manifest.json')) as f:
                manifest = json.load(f)
            self.assertEqual([(entry['file'], entry['rows']) for entry in manifest['tables']], list(summary.items()))
            self.assertEqual([entry['file'] for entry in manifest['tables']],
                             [f'{entry["table"]}.{entry["format"]}' for entry in manifest['tables']])
        return folder, summary, result


class RecordedRows(RowCase):

    def test_every_release_writes_the_recorded_rows(self):
        """TSV and RowBinary; the analysis on or off, one pass or two, a
        display filter (it builds a tree, and changes no row)."""
        variants = [(), ('-o', 'tovik.analyze_sequences:FALSE'), ('-2',), ('-Y', 'tovik.flow.name'),
                    ('-o', 'tovik.show_values:TRUE', '-o', 'tovik.analysis_visible:TRUE')]
        for args in variants:
            with self.subTest(args=args):
                folder, summary, result = self.export(self.recorded, f'format=both,capture={HASH}', args)
                self.assertEqual(result.stderr, '')
                texts = table_files(folder, '.tsv')
                binary = table_files(folder, '.rowbinary')
                if RECORD:
                    for name in TABLES:
                        with open(os.path.join(GOLDEN, name + '.tsv'), 'wb') as f:
                            f.write(texts[name])
                        with open(os.path.join(GOLDEN, name + '.rowbinary.hex'), 'w') as f:
                            f.write(hex_lines(binary[name]))
                for name in TABLES:
                    with open(os.path.join(GOLDEN, name + '.tsv'), 'rb') as f:
                        self.assert_as_recorded(texts[name].decode('ascii'), f.read().decode('ascii'), name + '.tsv')
                    with open(os.path.join(GOLDEN, name + '.rowbinary.hex')) as f:
                        self.assert_as_recorded(hex_lines(binary[name]), f.read(), name + '.rowbinary.hex')
                    self.assertEqual(summary[name + '.tsv'], texts[name].count(b'\n') - 1, name)
                    self.assertEqual(summary[name + '.rowbinary'], summary[name + '.tsv'], name)

    def assert_as_recorded(self, made, recorded, name):
        if made != recorded:
            diff = list(difflib.unified_diff(recorded.splitlines(), made.splitlines(), f'tests/golden/rows/{name}',
                                             'this build', lineterm='', n=1))
            self.fail(f'{name} differs from the record:\n' + '\n'.join(diff[:80]))

    def test_malformed_and_cut_short_pdus(self):
        folder, _, _ = self.export(self.recorded)
        pdus = tsv_rows(folder, 'tovik_pdus')
        header, rows = pdus[0], {int(row[2]): dict(zip(pdus[0], row)) for row in pdus[1:]}
        self.assertEqual(header[-1], 'malformed')
        count = len(payloads())
        cut = {count + 1 + i: length for i, length in enumerate((2, 4, 5, 17, 18, 20, 30, 100, 160))}
        for frame, length in cut.items():
            row = rows[frame]
            with self.subTest(cut=length):
                self.assertEqual(row['malformed'], '1')
                self.assertEqual(row['type'] == '\\N', length <= 4)
                self.assertEqual(row['checksum'] == '\\N', length < 10)
                self.assertEqual(row['little_endian'], '\\N' if length < 18 else '1')
        snapped, quoted = count + 12, count + 13
        self.assertEqual(rows[snapped]['malformed'], '0')  # captured short: "[Packet size limited during capture]"
        self.assertNotIn(quoted, rows)
        status = [row for row in tsv_rows(folder, 'tovik_velantor')[1:] if row[1] == str(count + 11)]
        self.assertEqual(status, [['0' * 64, str(count + 11), '0', '1002', '12', '\\N', '\\N', '\\N']])


class Texts(RowCase):

    def test_values_as_text(self):
        """Floats in the fewest digits that read back the same, ten-digit
        dates, ClickHouse's escapes, NULL for what was not captured."""
        cases = [  # (float, its text)
            (0.1, '0.1'), (-3.25, '-3.25'), (1e-45, '1e-45'), (3.4028234663852886e38, '3.4028235e+38'),
            (16777216.0, '16777216'), (-0.0, '-0'), (float('inf'), 'inf'), (float('-inf'), '-inf'),
            (float('nan'), 'nan'), (1.0000001192092896, '1.0000001'),
        ]
        datagrams = [pdu(LITTLE, ext(LITTLE, 1, bytes([0x06]) + pack(LITTLE, 'qf', 5, value))) for value, _ in cases]
        datagrams.append(pdu(LITTLE, flow(LITTLE, b'a\tb\nc\\\x01\0'),
                             ext(LITTLE, 1025, bytes(12) + pack(LITTLE, 'd', 0.1)), terminate=False))
        capture = self.capture(datagrams)
        folder, _, _ = self.export(capture)
        gps = tsv_rows(folder, 'tovik_gps')[1:]
        self.assertEqual([row[8] for row in gps], [text for _, text in cases])
        self.assertEqual({(row[6], row[7]) for row in gps}, {('5', '0000000005')})
        self.assertEqual(tsv_rows(folder, 'tovik_flow')[1][4:6], ['a\\\\x09b\\\\x0ac\\\\\\\\\\\\x01', 'a\\tb\\nc\\\\\\x01'])
        self.assertEqual(tsv_rows(folder, 'tovik_navrel_control')[1][6:], ['0.1'] + ['\\N'] * 6)

    def test_capture_columns_from_the_arguments(self):
        """file=: %XX for any byte, so that commas, quotes, tabs, newlines
        and non-ASCII names come through; frame_offset= moves the frames."""
        name = 'a,b "c" \'d\'\te\nf\\g %25 é.pcap'.encode()
        encoded = ''.join(chr(byte) if (byte < 0x80 and chr(byte).isalnum()) or chr(byte) in '._- ' else f'%{byte:02X}' for byte in name)
        capture = self.capture([every_extension(LITTLE)])
        folder, _, _ = self.export(capture, f'format=both,capture={HASH},file={encoded},frame_offset=4294967000')
        row = read(folder, 'tovik_pdus.tsv', 'rb').splitlines()[1].split(b'\t')
        self.assertEqual(row[:3], [HASH.encode(), b'a,b "c" \'d\'\\te\\nf\\\\g %25 \\xc3\\xa9.pcap', b'4294967001'])
        binary = read(folder, 'tovik_pdus.rowbinary', 'rb')
        self.assertEqual(binary[:64], HASH.encode())
        self.assertEqual(binary[64:65 + len(name)], bytes([len(name)]) + name)
        self.assertEqual(struct.unpack_from('<I', binary, 65 + len(name))[0], 4294967001)


class Failures(RowCase):

    def test_arguments_it_refuses(self):
        capture = self.capture([every_extension(LITTLE)])
        folder = os.path.join(self.scratch, 'refused')
        cases = [
            ('tovik,rowsx', 'invalid -z argument "tovik,rowsx"'),
            ('tovik,rows', 'no folder given'),
            (f'tovik,rows,{folder},format=csv', 'format= takes tsv, rowbinary or both'),
            (f'tovik,rows,{folder},capture=12', 'capture= takes the capture\'s hash: 64 hex digits'),
            (f'tovik,rows,{folder},file=a%zz', 'file=: a % must be followed by two hex digits'),
            (f'tovik,rows,{folder},frame_offset=-1', 'frame_offset= takes a number from 0 to 4294967295'),
            (f'tovik,rows,{folder},colour=red', 'unknown option "colour"'),
        ]
        for argument, message in cases:
            with self.subTest(argument=argument):
                result = self.tshark(['-q', '-r', capture, '-z', argument])
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr.splitlines()[0])
                self.assertLessEqual(len(result.stderr.splitlines()), 2)
                self.assertFalse(os.path.exists(folder))

    def test_a_folder_it_cannot_make(self):
        capture = self.capture([every_extension(LITTLE)])
        blocker = os.path.join(self.scratch, 'a-file')
        open(blocker, 'w').close()
        result = self.tshark(['-q', '-r', capture, '-z', f'tovik,rows,{blocker}/out'])
        self.assertEqual(result.returncode, WRITE_ERROR_STATUS)
        self.assertEqual(result.stderr, f'tovik: -z tovik,rows,{blocker}/out: cannot make the folder {blocker}/out: '
                         'a part of the path is not a folder')
        self.assertNotIn('TOVIK rows', result.stdout)

    def test_tables_already_there_are_replaced_whole(self):
        folder = tempfile.mkdtemp(dir=self.scratch)
        with open(os.path.join(folder, 'tovik_gps.tsv'), 'w') as f:
            f.write('old\n' * 10000)
        with open(os.path.join(folder, 'notes.txt'), 'w') as f:
            f.write('mine')
        with open(os.path.join(folder, 'manifest.json'), 'w') as f:
            f.write('{"tables": []}\n')
        capture = self.capture([every_extension(LITTLE)])
        self.export(capture, folder=folder)
        self.assertEqual(len(tsv_rows(folder, 'tovik_gps')), 3)
        self.assertEqual(sorted(os.listdir(folder)),
                         sorted([name + '.tsv' for name in TABLES] + ['notes.txt', 'manifest.json']))

    def test_a_full_disk(self):
        """The rows fill a small file system, while the capture is read (a
        buffer written out) or at its end (the last buffers): a message, a
        failed status, and the tables that were there before stay as they were."""
        ports = os.path.join(self.scratch, 'full-ports')
        with open(ports, 'w') as f:
            f.write('5555\n')
        script = ('dir=$1; shift; mount -t tmpfs -o size=256k tmpfs "$dir" && echo before >"$dir/tovik_gps.tsv" &&'
                  ' "$@"; status=$?; ls -a "$dir" >&2; cat "$dir/tovik_gps.tsv" >&2; exit $status')
        # Another user mounts in a user namespace of their own, where they may.
        namespace = ['--mount', '--propagation', 'private'] if os.getuid() == 0 else ['--user', '--map-root-user',
                                                                                   '--mount']
        for when, copies in (('while reading', 2000), ('at the end', 150)):
            with self.subTest(when=when):
                capture = os.path.join(self.scratch, f'many-{copies}.pcap')
                tovikpcap.write_pcap(capture, [every_extension(order) for order in ORDERS] * copies)
                folder = tempfile.mkdtemp(dir=self.scratch)
                command = ['unshare', *namespace, 'sh', '-c', script, 'full', folder, RUNNER,
                           '--clean-root', '--plugin', PLUGIN, '--ports', ports, '-q', '-r', capture, '-z',
                           f'tovik,rows,{folder}']
                done = subprocess.run(command, capture_output=True, text=True, timeout=300)
                if done.stderr.startswith('unshare: ') or ('mount: ' in done.stderr and
                                                            'permission denied' in done.stderr.lower()):
                    self.skipTest('no tmpfs mounts here: ' + done.stderr.splitlines()[0])
                self.assertEqual(done.returncode, WRITE_ERROR_STATUS, done.stderr)
                lines = [line for line in done.stderr.splitlines() if not line.startswith('Running as user')]
                self.assertRegex(lines[0], rf'^tovik: -z tovik,rows,{re.escape(folder)}: cannot write '
                                 rf'{re.escape(folder)}/tovik_\w+\.tsv: the disk is full; no table written$')
                self.assertEqual(lines[1:], ['.', '..', 'tovik_gps.tsv', 'before'])
                self.assertNotIn('TOVIK rows', done.stdout)

    def test_a_capture_cut_short_still_gives_its_rows(self):
        whole = os.path.join(self.scratch, 'whole.pcap')
        tovikpcap.write_pcap(whole, [every_extension(LITTLE)] * 3)
        data = read(self.scratch, 'whole.pcap', 'rb')
        cut = os.path.join(self.scratch, 'cut.pcap')
        with open(cut, 'wb') as f:
            f.write(data[:-40])
        folder, summary, result = self.export(cut, status=READ_ERROR_STATUS)
        self.assertIn('cut short in the middle of a packet', result.stderr)
        self.assertEqual(summary['tovik_pdus.tsv'], 2)
        self.assertEqual(summary['tovik_gps.tsv'], 4)

    def test_an_interrupted_read_replaces_nothing(self):
        capture = os.path.join(self.scratch, 'long.pcap')
        tovikpcap.write_pcap(capture, [every_extension(order) for order in ORDERS] * 100000)
        folder = tempfile.mkdtemp(dir=self.scratch)
        with open(os.path.join(folder, 'tovik_pdus.tsv'), 'w') as f:
            f.write('before\n')
        ports = os.path.join(self.scratch, 'interrupt-ports')
        with open(ports, 'w') as f:
            f.write('5555\n')
        reading = subprocess.Popen([RUNNER, '--clean-root', '--plugin', PLUGIN, '--ports', ports, '-q', '-r',
                                    capture, '-z', f'tovik,rows,{folder}'], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            partial = [name for name in os.listdir(folder) if name.endswith('.partial')]
            if partial and os.path.getsize(os.path.join(folder, partial[0])) > 100000:
                break
            time.sleep(0.05)
        os.killpg(reading.pid, signal.SIGINT)
        out, _ = reading.communicate(timeout=120)
        self.assertNotEqual(reading.returncode, 0)
        self.assertNotIn(b'TOVIK rows', out)
        self.assertEqual(os.listdir(folder), ['tovik_pdus.tsv'])
        self.assertEqual(read(folder, 'tovik_pdus.tsv'), 'before\n')


class Passes(RowCase):

    def test_a_read_filter_keeps_the_rows_of_its_frames(self):
        """-2 -R FILTER: the frames it drops give no rows."""
        datagrams = [pdu(LITTLE, flow(LITTLE, b'one\0\0\0\0\0')), every_extension(BIG),
                     pdu(LITTLE, flow(LITTLE, b'three\0\0\0'))]
        capture = self.capture(datagrams)
        folder, summary, _ = self.export(capture, args=('-2', '-R', 'tovik.flow.name matches "e$"'))
        self.assertEqual(summary['tovik_pdus.tsv'], 2)
        self.assertEqual([row[2] for row in tsv_rows(folder, 'tovik_pdus')[1:]], ['1', '2'])  # -R numbers the frames it keeps


if __name__ == '__main__':
    unittest.main()
