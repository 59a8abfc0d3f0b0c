"""Loading captures: each is known by the hash of its contents, and a large
one is dissected in pieces of a fixed number of frames, in parallel: each
piece's tshark reads its range of frames through a pipe, the bytes of its
records in a classic pcap file, or what an editcap of its own writes. The
plugin's row export writes each piece's tables in ClickHouse's RowBinary,
and they go into ClickHouse as they are, one insert a table, while the
other pieces are dissected.

Exactly once: a load first takes the capture's claim (Store.claim), so that
of two loads of one capture, wherever they run, one loads it and the other
says which load holds it. Its rows go into staging tables of its own; once
all are there, they replace the capture's partition of each table, between
a 'replacing' and a 'finished' row of tovik_loads. A capture whose last load
finished with the same dissection settings (ports, heuristic) is not loaded
again; one whose replacing never finished, or was made with other settings,
is loaded anew, its rows replaced whole. A load that finds no datagram
leaves an earlier one that found some as it was.
"""

import contextlib
import functools
import hashlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor, TimeoutError as FutureTimeout

from . import tables
from .clickhouse import ClickHouseError, Connection, FileData, process_runs, string_literal
from .store import HEARTBEAT, QUERY_ID_PREFIX, Owner, send

LOADER = tables.LOADER
# A capture that may hold more frames than a piece (at 64 bytes or more a frame) is cut.
SMALLEST_FRAME = 64
# A piece's tshark keeps about 90 bytes a frame beside the 160 MB it starts
# with: 100,000 frames add 5 %, and beyond that the memory grows with the capture.
SMALLEST_PIECE, LARGEST_PIECE = 5000, 100000
# A piece's tshark reads this many frames before its range too (their rows are
# the piece before's), so that a datagram whose IP fragments span the cut is
# reassembled there: a train of fragments longer than that is lost still.
LEAD_FRAMES = 1000
# Classic pcap as wiretap reads it: a file header, then records of a header
# (seconds, fraction, captured and original length) and the captured bytes.
PCAP_ORDERS = {b'\xd4\xc3\xb2\xa1': '<', b'\xa1\xb2\xc3\xd4': '>',  # microseconds
               b'\x4d\x3c\xb2\xa1': '<', b'\xa1\xb2\x3c\x4d': '>'}  # nanoseconds
PCAP_HEADER, PCAP_RECORD_HEADER = 24, 16
LARGEST_RECORD = 262144  # wiretap's largest on most links: a file with a larger one goes to editcap
WALK_BLOCK, FEED_BLOCK = 1 << 22, 1 << 20
DAMAGE = re.compile(r'appears to have been cut short|appears to be damaged or corrupt|has a packet larger than|'
                    r'An error occurred', re.I)
# A fixed zone and locale keep tshark's messages the same on every machine.
ENVIRONMENT = {'TZ': 'UTC', 'LC_ALL': 'C'}
# What the row export writes beside its tables once they have their names:
# each file's table, format and rows (docs/wireshark.md, the row export).
MANIFEST = 'manifest.json'


class LoadError(Exception):
    pass


# What the loader writes into the temporary folder is named after its process,
# so that a later run can take out what a killed one (SIGKILL) left there.
SCRATCH_PREFIX = f'tovik-load-{os.getpid()}-'
SCRATCH_NAME = re.compile(r'tovik-load-(\d+)-')


def remove_stale_scratch():
    """Takes out what loaders that no longer run left in the temporary folder (theirs are this user's)."""
    folder = tempfile.gettempdir()
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return
    for entry in entries:
        found = SCRATCH_NAME.match(entry.name)
        if not found or int(found[1]) == os.getpid():
            continue
        try:
            if entry.stat(follow_symlinks=False).st_uid != os.getuid() or process_runs(int(found[1])):
                continue
            if entry.is_dir(follow_symlinks=False):
                shutil.rmtree(entry.path, ignore_errors=True)
            else:
                os.unlink(entry.path)
        except OSError:
            pass


def runner():
    """bin/tovik-run in the source tree, or the copy installed beside the loader."""
    for path in (os.environ.get('TOVIK_RUN'), os.path.join(LOADER, 'tovik-run'),
                 os.path.join(os.path.dirname(LOADER), 'bin', 'tovik-run')):
        if path and os.access(path, os.X_OK):
            return path
    raise LoadError(f'no tovik-run beside the loader in {LOADER}: reinstall it, or run it from the source tree')


def read_ports(path):
    """The ports a port file lists, as the plugin reads them (other words skipped)."""
    with open(path, 'rb') as f:
        return [int(word) for word in f.read().split() if re.fullmatch(rb'[+-]?[0-9]{1,9}', word)]


class Settings:
    """What every piece's dissection needs to know."""

    def __init__(self, ports_file, plugin=None, heuristic=False):
        self.ports_file, self.plugin, self.heuristic = ports_file, plugin, heuristic
        self.ports = read_ports(ports_file)
        self.runner = runner()
        self.url = self.user = self.password = self.database = None
        self.insert_settings = {}
        self.retry_urls = []  # where an insert whose server is gone goes again

    def connect(self, connection, insert_settings):
        """Where the rows go (each worker makes a connection of its own)."""
        self.url, self.user, self.password = connection.url, connection.user, connection.password
        self.database, self.insert_settings = connection.database, insert_settings

    @property
    def key(self):
        """The dissection settings as a load records them: what changes which datagrams are TOVIK."""
        ports = ','.join(str(port) for port in sorted(set(self.ports))) or 'none'
        return f'ports {ports}; heuristic {"on" if self.heuristic else "off"}'

    def tried(self):
        ports = ', '.join(str(port) for port in self.ports)
        tried = f'on port{"s" * (len(self.ports) != 1)} {ports}' if self.ports else 'on no port'
        return tried + (' and by the heuristic' if self.heuristic else '')

    def tshark(self):
        command = [self.runner, '--ports', self.ports_file]
        if self.plugin:
            command += ['--plugin', self.plugin]
        return command + ['tshark']

    def export_arguments(self, job, folder):
        """tshark's arguments for one piece: its rows into the folder, and nothing on standard output but
        the export's summary. The sequence analysis is off: a piece cannot see whole flows (the queries
        do that). A range of frames comes in on standard input."""
        arguments = ['-n', '-q', '-r', '-' if job['frames'] else job['path'], '-o', 'tovik.analyze_sequences:FALSE',
                     '-o', 'tovik.trace_lines:FALSE', '-o', 'tovik.port_lines:FALSE']
        if self.heuristic:
            arguments += ['--enable-heuristic', 'tovik_udp']
        file = urllib.parse.quote(os.fsencode(job['file']), safe='')
        return arguments + ['-z', f'tovik,rows,{folder},format=rowbinary,capture={job["capture"]},file={file},'
                            f'frame_offset={job["frame_offset"]},first_frame={job["first_frame"]}']


# A capture of no frames, for tshark to open (the plugin speaks of its port file then).
EMPTY_CAPTURE = bytes.fromhex('d4c3b2a1020004000000000000000000ffff000001000000')


class TsharkCheck:
    """tshark starts with the plugin and the port file; the plugin's own
    warnings (a port out of range, a word that is no port) go to the user.
    The check starts at once and is judged by wait(), so that it can run
    beside other work (it takes a tshark start-up, a third of a second).
    tshark opens a capture of no frames: only then does the plugin report
    its port file, and an -o of its preference tells whether it loaded."""

    def __init__(self, settings):
        self.settings = settings
        # In a folder of its own, tovik-run's scratch folder too, taken out whatever it got to.
        self.folder = tempfile.mkdtemp(prefix=SCRATCH_PREFIX)
        self.empty = os.path.join(self.folder, 'empty.pcap')
        with open(self.empty, 'wb') as empty:
            empty.write(EMPTY_CAPTURE)
        self.process = subprocess.Popen(settings.tshark() + ['-o', 'tovik.port_lines:FALSE', '-r', self.empty],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors='replace',
                                        env=dict(os.environ, TMPDIR=self.folder, **ENVIRONMENT),
                                        stdin=subprocess.DEVNULL, start_new_session=True)

    def wait(self, log):
        if self.process is None:
            return
        try:
            stdout, stderr = self.process.communicate()
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)
        status, self.process = self.process.returncode, None
        if status != 0:
            if 'tovik.port_lines' in stderr:  # an -o of a preference nobody registered
                raise LoadError(f'the TOVIK plugin {self.settings.plugin} does not load into tshark'
                                if self.settings.plugin else
                                'no TOVIK plugin loads into tshark (install it for this Wireshark release, or name '
                                'a tovik.so with --plugin)')
            said = last_line(stderr or stdout)
            refused = f'tovik-run: plugin {self.settings.plugin}: '
            if self.settings.plugin and said.startswith(refused):  # not a plugin, or one of another release
                raise LoadError(f'the TOVIK plugin {self.settings.plugin} does not load into tshark: '
                                f'{said[len(refused):]}')
            raise LoadError(f'tshark with the TOVIK plugin does not start: {said}')
        for line in stderr.splitlines():
            if line.startswith('tovik: '):
                # tshark reads the port file as /root/ports in tovik-run's private /root.
                log(line.replace(' /root/ports', ' ' + self.settings.ports_file))

    def abandon(self):
        """Ends a check nobody waited for (the load failed before)."""
        if self.process is not None:
            _signal_group(self.process, signal.SIGKILL)
            self.process.communicate()
            self.process = None
            shutil.rmtree(self.folder, ignore_errors=True)


def last_line(text):
    lines = [line for line in text.splitlines() if line.strip() and not line.startswith('Running as user')]
    return lines[-1] if lines else 'no message'


def content_hash(path, size=None):
    """The SHA-256 of the file, or of its first size bytes."""
    digest = hashlib.sha256()
    left = float('inf') if size is None else size
    with open(path, 'rb') as f:
        while left > 0:
            STOP.check()  # a large capture is hashed for seconds
            block = f.read(int(min(1 << 20, left)))
            if not block:
                break
            digest.update(block)
            left -= len(block)
    return digest.hexdigest()


# ------------------------------------------------------------ stopping

class Stopped(BaseException):
    """SIGINT or SIGTERM: not an error, and not for a load to swallow."""


class StopRequest:
    """SIGINT and SIGTERM, as the loader takes them: where it waits on its
    threads and processes (deferred), the signal is a request that its loops
    see within a moment and end on; anywhere else Stopped is raised at once,
    as Python raises KeyboardInterrupt."""

    def __init__(self):
        self.signal = None
        self.deferring = 0

    def handle(self, number, frame):
        if self.signal is None:
            self.signal = signal.Signals(number).name
            if not self.deferring:
                raise Stopped(self.signal)

    def check(self):
        if self.signal is not None:
            raise Stopped(self.signal)

    def catch(self):
        for number in (signal.SIGINT, signal.SIGTERM):
            signal.signal(number, self.handle)

    @contextlib.contextmanager
    def deferred(self):
        self.deferring += 1
        try:
            self.check()
            yield
        finally:
            self.deferring -= 1


STOP = StopRequest()


def result(future):
    """A future's result, waited for in steps that a stop breaks into."""
    while True:
        STOP.check()
        try:
            return future.result(timeout=0.05)
        except FutureTimeout:
            continue


class Children:
    """The programs a load runs (tshark through tovik-run, editcap, capinfos),
    each in a process group of its own, and the connections its threads
    insert through: a stop ends them all, and so the threads that wait on them."""

    GRACE = 5  # seconds a program has to end on SIGTERM (tovik-run cleans up) before SIGKILL

    def __init__(self):
        self.lock = threading.Lock()
        self.processes, self.connections = set(), set()
        self.ending = False

    def popen(self, command, **options):
        with self.lock:
            if self.ending:
                raise LoadError('stopping')
            process = subprocess.Popen(command, start_new_session=True, **options)
            self.processes.add(process)
        return process

    def run(self, command, **options):
        """subprocess.run with capture_output, as one of these."""
        process = self.popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             **options)
        try:
            stdout, stderr = process.communicate()
        finally:
            self.done(process)
        return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)

    def done(self, process):
        with self.lock:
            self.processes.discard(process)

    @contextlib.contextmanager
    def connection(self, settings, url=None):
        with self.held(Connection(url or settings.url, settings.user, settings.password,
                                  settings.database)) as connection:
            yield connection

    @contextlib.contextmanager
    def held(self, connection):
        """A connection that a stop breaks, closed after."""
        with self.lock:
            if self.ending:
                raise LoadError('stopping')
            self.connections.add(connection)
        try:
            yield connection
        finally:
            with self.lock:
                self.connections.discard(connection)
            connection.close()

    def reset(self):
        """After a load ended: the next may start programs again."""
        with self.lock:
            self.ending = False

    def end_all(self):
        """Ends every program and breaks every connection; the threads waiting on them return."""
        with self.lock:
            self.ending = True
            processes, connections = list(self.processes), list(self.connections)
        for connection in connections:
            connection.abort()
        for process in processes:
            _signal_group(process, signal.SIGTERM)
        deadline = time.monotonic() + self.GRACE
        for process in processes:
            try:
                process.wait(timeout=max(deadline - time.monotonic(), 0))
            except subprocess.TimeoutExpired:
                _signal_group(process, signal.SIGKILL)
                process.wait()


CHILDREN = Children()


def _signal_group(process, number):
    try:
        os.killpg(process.pid, number)
    except (ProcessLookupError, PermissionError):
        pass


# ------------------------------------------------------------ a piece, in a thread

def dissect_piece(settings, job, children):
    """Dissects one piece and inserts its rows; returns what it loaded."""
    folder = tempfile.mkdtemp(prefix='rows-', dir=job['scratch'])
    try:
        with children.connection(settings) as connection:
            if ',' in folder:
                raise LoadError(f'the temporary folder {folder} holds a comma, which tshark\'s -z cannot take: '
                                'set TMPDIR to another folder')
            with job['tsharks']:
                done = _run_export(settings, job, folder, children)
            message = last_line(done.stderr.decode('utf-8', 'replace')).replace(job['path'], job['file'])
            rows = exported_rows(folder)
            if set(rows) != set(tables.DATA_TABLES):
                # The export writes its tables only when the capture was read to its end or to damage in it.
                if done.returncode < 0:
                    raise LoadError(f'tshark was killed ({signal.Signals(-done.returncode).name}) while it '
                                    f'dissected {job["file"]}')
                raise LoadError(f'tshark failed on {job["file"]}: {message}')
            for batch, name in enumerate(tables.DATA_TABLES):
                if rows[name]:
                    query_id = f'{QUERY_ID_PREFIX}{job["capture"]}-{job["attempt"]}-{job["piece"]}-{batch}'
                    send(connection, f'INSERT INTO {job["tables"][name]} FORMAT RowBinary',
                         FileData(os.path.join(folder, name + '.rowbinary')), settings.insert_settings, query_id,
                         settings.retry_urls, lambda url: children.connection(settings, url),
                         lambda: children.ending)
            # The questions' rows of the piece's own frames, while the other
            # pieces are dissected (where the piece's rows are known to be
            # whole on their shards once inserted: not on replicated tables).
            if job['derive'] is not None:
                job['derive'](job['range'], children.held)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return {'datagrams': rows[tables.PDUS], 'rows': rows, 'damaged': message if done.returncode != 0 else None}


def exported_rows(folder):
    """The rows of each RowBinary table that the export's manifest lists; none
    without a manifest (the export wrote no table) or with one it cannot read."""
    try:
        with open(os.path.join(folder, MANIFEST), encoding='utf-8') as f:
            listed = json.load(f)['tables']
        return {entry['table']: int(entry['rows']) for entry in listed if entry['format'] == 'rowbinary'}
    except (OSError, ValueError, KeyError, TypeError):
        return {}


def _run_export(settings, job, folder, children):
    """tshark's export of the piece: the whole capture, or its range of frames:
    the file's header and the records' bytes of a classic pcap file, else as
    editcap writes them."""
    command = settings.tshark() + settings.export_arguments(job, folder)
    # tovik-run's own scratch folder goes into the piece's, which the load takes out whatever tovik-run got to.
    environment = dict(os.environ, TMPDIR=folder, **ENVIRONMENT)
    if not job['frames']:
        return children.run(command, env=environment)
    if job['bytes']:
        reading, writing = os.pipe()
        try:
            export = children.popen(command, stdin=reading, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=environment)
        except BaseException:
            os.close(writing)
            raise
        finally:
            os.close(reading)
        feeder = threading.Thread(target=_feed, args=(job['path'], job['bytes'], writing))
        feeder.start()
        try:
            stdout, stderr = export.communicate()
        finally:
            feeder.join()
            children.done(export)
        return subprocess.CompletedProcess(command, export.returncode, stdout, stderr)
    first, last = job['frames']
    with tempfile.TemporaryFile() as errors:
        # tshark starts while editcap passes over the frames before the range.
        cutter = children.popen(['editcap', '-r', job['path'], '-', f'{first}-{last}'], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=errors)
        try:
            try:
                export = children.popen(command, stdin=cutter.stdout, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=environment)
            finally:
                cutter.stdout.close()
            try:
                stdout, stderr = export.communicate()
            finally:
                children.done(export)
        finally:
            cutter.wait()
            children.done(cutter)
        errors.seek(0)
        message = errors.read().decode('utf-8', 'replace')
    # editcap stops when tshark does, and then tshark's error is the one to give.
    if cutter.returncode != 0 and export.returncode == 0:
        raise LoadError(f'editcap cannot read {job["file"]}: {last_line(message)}')
    return subprocess.CompletedProcess(command, export.returncode, stdout, stderr)


def _feed(path, span, pipe):
    """Writes a classic pcap file's header and its records in span, (start, end) in bytes, into the pipe."""
    start, end = span
    try:
        with open(path, 'rb') as source:
            _write_all(pipe, source.read(PCAP_HEADER))
            source.seek(start)
            while start < end:
                block = source.read(min(FEED_BLOCK, end - start))
                if not block:
                    break  # the file shrank: tshark finds the piece cut short
                _write_all(pipe, block)
                start += len(block)
    except BrokenPipeError:
        pass  # tshark stopped: its status and message say why
    finally:
        os.close(pipe)


def _write_all(descriptor, data):
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view):]


def _dissect_piece(settings, job, children):
    try:
        return dissect_piece(settings, job, children)
    except (LoadError, ClickHouseError, OSError) as error:
        return {'error': str(error)}


# ------------------------------------------------------------ cutting a capture

def count_frames(path):
    """The frames of a capture as capinfos counts them (0 when it cannot), and
    what it says of damage that ends the capture early (or None)."""
    done = CHILDREN.run(['capinfos', '-c', '-M', path])
    found = re.search(r'Number of packets:\s*(\d+)', done.stdout.decode('utf-8', 'replace'))
    # "An error occurred after reading N packets", then what the error was.
    said = [line for line in done.stderr.decode('utf-8', 'replace').splitlines() if DAMAGE.search(line)]
    what = [line for line in said if not line.lower().startswith('capinfos: an error occurred')]
    return (int(found.group(1)) if found else 0), (what or said or [None])[-1]


class PcapRecords:
    """Where the records of a classic pcap file begin, found by walking their
    headers: a piece is then its bytes, read out of the file, where editcap
    would read every record before it. Every 1,024th record's offset is kept.
    Only a file whose every record header leads to the next, and the last to
    the file's end, is walked whole; any other (pcapng, a variant pcap,
    damage) is cut by editcap."""

    EVERY = 1024

    def __init__(self, path, order, checkpoints, frames):
        self.path, self.order, self.checkpoints, self.frames = path, order, checkpoints, frames

    @classmethod
    def walk(cls, path):
        """The walk of a classic pcap file, or None."""
        with open(path, 'rb') as f:
            header = f.read(PCAP_HEADER)
            order = PCAP_ORDERS.get(header[:4])
            if len(header) < PCAP_HEADER or order is None or struct.unpack(order + 'HH', header[4:8]) != (2, 4):
                return None
            captured_length = struct.Struct(order + 'I').unpack_from
            size = os.fstat(f.fileno()).st_size
            checkpoints, frames = [], 0
            position = data_start = PCAP_HEADER
            data = b''
            while True:
                at = position - data_start
                if at + PCAP_RECORD_HEADER > len(data):
                    f.seek(position)
                    data, data_start, at = f.read(WALK_BLOCK), position, 0
                    if len(data) < PCAP_RECORD_HEADER:
                        break
                if frames % cls.EVERY == 0:
                    checkpoints.append(position)
                captured = captured_length(data, at + 8)[0]
                if captured > LARGEST_RECORD:
                    return None
                position += PCAP_RECORD_HEADER + captured
                frames += 1
        return cls(path, order, checkpoints, frames) if position == size else None

    def offset(self, frame):
        """Where frame (from 1) begins; past the last, the end of the file."""
        if frame > self.frames:
            return os.path.getsize(self.path)
        index = frame - 1
        position = self.checkpoints[index // self.EVERY]
        with open(self.path, 'rb') as f:
            for _ in range(index % self.EVERY):
                f.seek(position + 8)
                position += PCAP_RECORD_HEADER + struct.unpack(self.order + 'I', f.read(4))[0]
        return position


def survey(path):
    """count_frames(path), and a PcapRecords for a classic pcap file (else None)."""
    records = PcapRecords.walk(path)
    if records is not None:
        return records.frames, None, records
    return (*count_frames(path), None)


def piece_size(frames, jobs):
    """Frames a piece: a piece a job, or two or more when a piece would be
    larger than the largest, so that the jobs end together. Each tshark start
    costs about a third of a CPU second, the export of some 50,000 datagrams:
    the pieces are as few as keep every job busy."""
    rounds = -(-frames // (jobs * LARGEST_PIECE))
    return max(-(-frames // (max(rounds, 1) * jobs)), SMALLEST_PIECE)


class Capture:
    """One capture being loaded, and the frame ranges it is dissected in
    (None for a capture dissected whole) with their bytes in a classic pcap
    file; surveyed, when given, is a future of survey()."""

    def __init__(self, path, capture, attempt, piece_frames, jobs, surveyed=None):
        self.path = path
        self.file = os.path.basename(path)
        self.capture = capture
        self.attempt = attempt
        self.size = os.path.getsize(path)
        self.pieces_done = 0
        self.datagrams = 0
        self.rows = dict.fromkeys(tables.DATA_TABLES, 0)
        self.damaged = None
        self.frames_read = None
        self.ranges = [None]
        self.reads = [None]  # the frames each piece's tshark reads: its range, and those before it
        self.spans = [None]
        if self.size > (piece_frames or SMALLEST_PIECE) * SMALLEST_FRAME:
            frames, damage, records = result(surveyed) if surveyed else survey(path)
            piece_frames = piece_frames or piece_size(frames, jobs)
            if frames > piece_frames:
                # Damage ends the frames capinfos counts, and with them the last piece.
                self.frames_read, self.damaged = frames, damage and damage.replace(path, self.file)
                self.ranges = [(first, min(first + piece_frames - 1, frames))
                               for first in range(1, frames + 1, piece_frames)]
                self.reads = [(max(first - LEAD_FRAMES, 1), last) for first, last in self.ranges]
                self.spans = [(records.offset(first), records.offset(last + 1)) if records else None
                              for first, last in self.reads]

    def frames(self):
        """Frames read: as counted before the pieces, or what capinfos counts in the whole capture."""
        return self.frames_read if self.frames_read is not None else count_frames(self.path)[0]

    def piece_bytes(self, frames):
        """A piece's share of the capture's bytes, for the progress line."""
        return self.size if frames is None else self.size * (frames[1] - frames[0] + 1) // self.frames_read


# ------------------------------------------------------------ the whole load

class Progress:
    """Datagrams done, the rate and the time left, on a terminal."""

    def __init__(self, total_bytes, stream=sys.stderr):
        self.total_bytes = max(total_bytes, 1)
        self.stream = stream
        self.shown = stream.isatty()
        self.started = time.monotonic()
        self.datagrams = 0
        self.bytes_done = 0
        self.last = 0

    def show(self, force=False):
        now = time.monotonic()
        if not self.shown or (now - self.last < 0.5 and not force):
            return
        self.last = now
        elapsed = max(now - self.started, 1e-6)
        rate = self.datagrams / elapsed
        left = ''
        if self.bytes_done:
            seconds = (self.total_bytes - self.bytes_done) / (self.bytes_done / elapsed)
            left = f', {max(seconds, 0):.0f} s left'
        self.stream.write(f'\r{self.datagrams:,} datagrams, {rate:,.0f} a second{left}   ')
        self.stream.flush()

    def end(self):
        if self.shown:
            self.stream.write('\r' + ' ' * 70 + '\r')
            self.stream.flush()


class Outcome:
    def __init__(self):
        self.loaded = []  # (file, capture, datagrams, complete, problem)
        self.skipped = []  # (file, capture, state, datagrams) of captures loaded before with these settings
        self.held = []  # (file, capture, Holder) of captures another load holds the claim of
        self.kept = []  # (file, capture, last) of captures where nothing was found: their earlier load stays
        self.rows = dict.fromkeys(tables.DATA_TABLES, 0)
        self.datagrams = 0
        self.seconds = 0.0

    @property
    def incomplete(self):
        return [entry for entry in self.loaded if not entry[3]] + [s for s in self.skipped if s[2] != 'complete']

    @property
    def empty(self):
        """The files in which these settings find no TOVIK datagram, loaded now or before."""
        return [entry[0] for entry in self.loaded if entry[2] == 0] + [s[0] for s in self.skipped if s[3] == 0]


def datagrams(count):
    return f'{count:,} datagram' + 's' * (count != 1)


def done_before(last, settings):
    """Whether a capture's last load (an entry of Store.loads()) finished with
    these settings; loads made before their settings were recorded count as made with these."""
    return bool(last and last['finished'] and last['settings'] in ('', settings.key))


def why_again(last, settings):
    """Why a capture loaded before is loaded again (None: it was not)."""
    if last is None:
        return None
    if last['finished']:
        return f'loaded before with {last["settings"]}; loading it again with {settings.key}'
    return 'an earlier load did not finish; replacing it'


class Claims:
    """The claims a load holds, kept alive by a thread of its own with a
    connection of its own."""

    def __init__(self, store):
        self.store, self.owner = store, Owner()
        self.held = set()
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = None

    def take(self, capture):
        """None once the claim is held, else the Holder of it."""
        holder = self.store.claim(capture, self.owner)
        if holder is None:
            with self.lock:
                self.held.add(capture)
            if self.thread is None:
                self.thread = threading.Thread(target=self._beat, daemon=True)
                self.thread.start()
        return holder

    def give_up(self, capture):
        with self.lock:
            self.held.discard(capture)
        self.store.release(capture, self.owner)

    def still_held(self, capture):
        return self.store.holds(capture, self.owner)

    def _beat(self):
        entry = self.store.entry
        connection = Connection(entry.url, entry.user, entry.password, entry.database, timeout=HEARTBEAT * 2)
        try:
            while not self.stopping.wait(HEARTBEAT):
                with self.lock:
                    held = sorted(self.held)
                for capture in held:
                    try:
                        self.store.beat(capture, self.owner, connection)
                    except ClickHouseError:
                        pass  # the load itself meets what went wrong
        finally:
            connection.close()

    def close(self):
        """Ends the heartbeat and gives up every claim still held (as far as the server lets)."""
        self.stopping.set()
        if self.thread is not None:
            self.thread.join()
        for capture in sorted(self.held):
            try:
                self.give_up(capture)
            except ClickHouseError:
                pass  # the next load of it sees the holder gone and takes it over


def load(store, settings, paths, jobs, piece_frames, log=print, ready=None):
    """Loads the captures; returns an Outcome, or raises LoadError (or Stopped,
    on SIGINT or SIGTERM: what was staged is dropped, and nothing it ran is
    left running). ready, when given, is called before the store is first
    used (the captures are hashed and counted meanwhile). The pieces are
    dissected in threads, each waiting on its tshark and its inserts; one
    thread, this one, decides, and a stop ends the programs and
    connections the others wait on."""
    with STOP.deferred():
        return _load(store, settings, paths, jobs, piece_frames, log, ready)


def _load(store, settings, paths, jobs, piece_frames, log, ready):
    started = time.monotonic()
    outcome = Outcome()
    # A piece's thread holds one of the jobs while its tshark runs, and then
    # inserts its rows and derives theirs while another piece's tshark runs.
    workers, tsharks = ThreadPoolExecutor(2 * jobs), threading.BoundedSemaphore(jobs)
    progress = scratch = claims = None
    active = []
    try:
        todo, surveys = _to_load(store, settings, paths, jobs, piece_frames, outcome, ready)
        settings.retry_urls = store.retry_urls
        claims = Claims(store)
        if todo:
            progress = Progress(sum(os.path.getsize(path) for path, _, _ in todo))
            scratch = tempfile.mkdtemp(prefix=SCRATCH_PREFIX)
            results, pieces = {}, {}
            next_capture = 0
            while next_capture < len(todo) or active:
                STOP.check()
                # Enough pieces queued for every worker.
                while next_capture < len(todo) and (not active or len(results) < 2 * jobs):
                    path, capture_hash, grown = todo[next_capture]
                    next_capture += 1
                    capture = _begin(store, claims, settings, path, capture_hash, grown, piece_frames, jobs,
                                     surveys.get(path), outcome, log)
                    if capture is None:
                        continue
                    active.append(capture)
                    for index, (frames, read, span) in enumerate(zip(capture.ranges, capture.reads, capture.spans)):
                        job = {'capture': capture.capture, 'attempt': capture.attempt, 'piece': index,
                               'file': capture.file, 'path': path, 'frames': read, 'bytes': span, 'tsharks': tsharks,
                               'frame_offset': read[0] - 1 if read else 0,
                               'first_frame': frames[0] - read[0] + 1 if read else 1, 'scratch': scratch,
                               'tables': capture.staged, 'range': frames,
                               'derive': None if store.replicated else
                               functools.partial(store.derive, capture.capture, capture.attempt)}
                        pieces[(capture.capture, index)] = (capture, capture.piece_bytes(frames))
                        results[(capture.capture, index)] = workers.submit(_dissect_piece, settings, job, CHILDREN)
                for piece, future in list(results.items()):
                    if not future.done():
                        continue
                    del results[piece]
                    capture, size = pieces.pop(piece)
                    answer = future.result()
                    if 'error' in answer:
                        # A shard that is gone whole is the reason to give.
                        raise LoadError((store.cluster and store.down()) or answer['error'])
                    capture.pieces_done += 1
                    capture.datagrams += answer['datagrams']
                    for name, count in answer['rows'].items():
                        capture.rows[name] += count
                    capture.damaged = capture.damaged or answer['damaged']
                    progress.bytes_done += size
                    progress.datagrams += answer['datagrams']
                for capture in [c for c in active if c.pieces_done == len(c.ranges)]:
                    _finish(store, claims, capture, outcome, settings, log)
                    active.remove(capture)
                progress.show()
                time.sleep(0.02)
    except BaseException:
        # Every program and connection the threads wait on is ended, so that
        # they return, and nothing writes into the staging tables or the
        # scratch folder once they are taken out.
        CHILDREN.end_all()
        workers.shutdown(wait=True, cancel_futures=True)
        if progress is not None:
            progress.end()
        for capture in active:
            try:
                store.drop_staging(capture.capture, capture.attempt)
            except ClickHouseError:
                pass  # the next load of it drops them
        raise
    finally:
        workers.shutdown(wait=True)
        CHILDREN.reset()
        if claims is not None:
            claims.close()
        if scratch is not None:
            shutil.rmtree(scratch, ignore_errors=True)
    if progress is not None:
        progress.end()
    outcome.seconds = time.monotonic() - started
    return outcome


def _begin(store, claims, settings, path, capture_hash, grown, piece_frames, jobs, surveyed, outcome, log):
    """A capture's load under its claim, its staging tables made; None when
    another load holds it or finished it meanwhile."""
    file = os.path.basename(path)
    holder = claims.take(capture_hash)
    if holder is not None:
        outcome.held.append((file, capture_hash, holder))
        return None
    # What is loaded now that the claim is held: another load may have finished it meanwhile.
    last = store.loads([capture_hash]).get(capture_hash)
    if done_before(last, settings):
        claims.give_up(capture_hash)
        state = 'complete' if last['complete'] else f'incomplete: {last["problem"]}'
        outcome.skipped.append((file, capture_hash, state, last['datagrams']))
        return None
    why = why_again(last, settings)
    if why is not None:
        log(f'{file}: {why}')
    attempt = time.time_ns()
    store.record('started', capture_hash, attempt, file, os.path.getsize(path), settings=settings.key)
    capture = Capture(path, capture_hash, attempt, piece_frames, jobs, surveyed)
    capture.last, capture.grown = last, grown
    capture.staged = store.stage(capture_hash, attempt)
    return capture


def _to_load(store, settings, paths, jobs, piece_frames, outcome, ready):
    """The captures to load, (path, hash, the load it grew from or None),
    those loaded before in the outcome; and the surveys of those that may
    be cut, by path."""
    hashing = ThreadPoolExecutor(max(1, min(jobs, 2 * len(paths))))
    hashes, surveys = [], {}
    for path in paths:
        hashes.append(hashing.submit(content_hash, path))
        if os.path.getsize(path) > (piece_frames or SMALLEST_PIECE) * SMALLEST_FRAME and path not in surveys:
            surveys[path] = hashing.submit(survey, path)
    hashing.shutdown(wait=False)
    if ready is not None:
        ready()
    store.create()
    store.tidy(Owner())
    known = store.loads([result(future) for future in hashes])
    todo, seen = [], {}
    for path, future in zip(paths, hashes):
        capture, file = result(future), os.path.basename(path)
        last = known.get(capture)
        if capture in seen:
            continue  # the same capture named twice
        seen[capture] = file
        if done_before(last, settings):
            state = 'complete' if last['complete'] else f'incomplete: {last["problem"]}'
            outcome.skipped.append((file, capture, state, last['datagrams']))
            continue
        todo.append((path, capture, None if last else grown_from(store, path)))
    wanted = {path for path, _, _ in todo}
    for path, surveyed in surveys.items():
        if path not in wanted:
            surveyed.cancel()
    return todo, surveys


def grown_from(store, path):
    """The load of a capture that this one grew from: loaded under the same
    name, smaller, and the beginning of this one (a file written on after
    it was loaded). None when there is none."""
    file, size = os.path.basename(path), os.path.getsize(path)
    rows = store.loads_rows('SELECT DISTINCT capture, size FROM tovik_loads WHERE file = '
                            f"{string_literal(file)} AND size < {size} AND event = 'finished'")
    loaded = store.loads([row['capture'] for row in rows])
    for row in sorted(rows, key=lambda row: -int(row['size'])):
        last = loaded.get(row['capture'])
        if last is not None and last['file'] == file and last['size'] == int(row['size']) and \
                content_hash(path, last['size']) == last['capture']:
            return last
    return None


def _finish(store, claims, capture, outcome, settings, log):
    """A capture whose pieces are all staged: its rows replace the capture's
    whole, unless it found nothing where an earlier load found something."""
    frames = capture.frames()
    problem = ''
    if capture.damaged:
        problem = f'stopped after frame {frames}: {capture.damaged}'
    last = capture.last
    if capture.datagrams == 0 and last is not None and last['finished'] and last['datagrams']:
        store.drop_staging(capture.capture, capture.attempt)
        claims.give_up(capture.capture)
        outcome.kept.append((capture.file, capture.capture, last))
        return
    if not claims.still_held(capture.capture):
        raise LoadError(f'{capture.file}: another load took over the claim of it (this one stopped answering for '
                        'too long); it loads it')
    # On a cluster, on its shards whole before anything replaces the capture's rows.
    store.settle(capture.capture, capture.attempt, capture.rows)
    # The questions' rows, made from each piece's staged rows once it was
    # in, are staged too and replace theirs with the rest; on replicated
    # tables they are made here, from the replica settle() chose.
    if store.replicated:
        store.derive(capture.capture, capture.attempt)
    store.record('replacing', capture.capture, capture.attempt, capture.file, capture.size, settings=settings.key)
    store.replace(capture.capture, capture.attempt)
    store.record('finished', capture.capture, capture.attempt, capture.file, capture.size, frames,
                 capture.datagrams, not capture.damaged, problem, settings=settings.key)
    store.drop_staging(capture.capture, capture.attempt)
    claims.give_up(capture.capture)
    outcome.loaded.append((capture.file, capture.capture, capture.datagrams, not capture.damaged, problem))
    outcome.datagrams += capture.datagrams
    for name, count in capture.rows.items():
        outcome.rows[name] += count
    if capture.grown is not None:
        _replace_grown(store, claims, capture, log)


def _replace_grown(store, claims, capture, log):
    """Takes out the load of what the capture was before it grew, now that the whole of it is loaded."""
    old = capture.grown
    holder = store.remove(old['capture'], claims.owner, old)
    if holder is not None:
        log(f'{capture.file}: grew since its load {old["capture"][:16]}, which another load holds ({holder}): '
            f'take it out with --remove {old["capture"][:16]}')
    else:
        log(f'{capture.file}: grew since it was loaded ({old["capture"][:16]}, {datagrams(old.get("datagrams", 0))}); '
            'the whole capture replaces that load')
