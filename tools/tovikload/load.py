"""Loading captures: each is known by the hash of its contents, cut into
pieces of a fixed number of frames with editcap when it is large, and its
pieces are dissected by tshark in parallel, each piece's rows streaming into
ClickHouse in batches as its dissection goes.

Exactly once: a load writes a 'started' row before any data and a 'finished'
row after all of it. A capture whose last load finished is not loaded again;
one whose last load never finished (killed, or refused by the server) has
its rows taken out and is loaded anew.
"""

import ctypes
import fcntl
import hashlib
import multiprocessing
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

from . import export, tables
from .clickhouse import ClickHouseError, Connection
from .store import QUERY_ID_PREFIX

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNNER = os.path.join(TOOLS, 'tovik-run')
# A capture that may hold more frames than a piece (at 64 bytes or more a frame) is cut.
SMALLEST_FRAME = 64
SMALLEST_PIECE, LARGEST_PIECE = 5000, 50000
DAMAGE = re.compile(r'appears to have been cut short|appears to be damaged or corrupt|has a packet larger than|'
                    r'An error occurred', re.I)


# editcap -c names its outputs piece_NNNNN_TIME.pcapng.
PIECE = re.compile(r'piece_(\d+)_')


class LoadError(Exception):
    pass


class Settings:
    """What every piece's dissection needs to know."""

    def __init__(self, url, user, password, database, insert_settings, ports_file, plugin=None, heuristic=False,
                 preferences=(), batch_bytes=4 << 20):
        self.url, self.user, self.password, self.database = url, user, password, database
        self.insert_settings = insert_settings
        self.ports_file, self.plugin, self.heuristic = ports_file, plugin, heuristic
        self.preferences = list(preferences)
        self.batch_bytes = batch_bytes

    def tshark(self, program='tshark'):
        command = [RUNNER, '--ports', self.ports_file]
        if self.plugin:
            command += ['--plugin', self.plugin]
        return command + [program]


def tshark_preferences(settings):
    """The preferences to give tshark: the sequence analysis is off where the
    plugin has it (pieces cannot see whole flows, and the queries do it)."""
    done = subprocess.run(settings.tshark() + ['-G', 'defaultprefs'], capture_output=True, text=True,
                          errors='replace', env=dict(os.environ, **export.ENVIRONMENT))
    if done.returncode != 0:
        raise LoadError(f'tshark with the TOVIK plugin does not start: {last_line(done.stderr or done.stdout)}')
    return ['tovik.analyze_sequences:FALSE'] if '#tovik.analyze_sequences:' in done.stdout else []


def last_line(text):
    lines = [line for line in text.splitlines() if line.strip() and not line.startswith('Running as user')]
    return lines[-1] if lines else 'no message'


def content_hash(path):
    digest = hashlib.sha256()
    with open(path, 'rb') as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            digest.update(block)
    return digest.hexdigest()


# ------------------------------------------------------------ in a worker

_progress = None


def _die_with_parent():
    # Linux: a load killed in the middle takes its workers and helpers with it,
    # so that no insert of it runs on behind the next load's back.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def _start_worker(progress):
    global _progress
    _progress = progress
    _die_with_parent()
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def dissect_piece(settings, job):
    """Dissects one piece and inserts its rows; returns what it loaded.
    tshark's PDML goes straight into tovik-rows, whose batches of rows this
    sends on as they come."""
    schema = tables.read_schema()
    connection = Connection(settings.url, settings.user, settings.password, settings.database)
    rows = dict.fromkeys(tables.DATA_TABLES, 0)
    batches = 0
    # One insert at a time goes out beside the reading, so that the rows
    # program (and tshark behind it) does not wait while the server takes a batch.
    sender = ThreadPoolExecutor(1)
    sending = None

    def send(name, data):
        nonlocal batches, sending
        batches += 1
        query_id = f'{QUERY_ID_PREFIX}{job["capture"]}-{job["attempt"]}-{job["piece"]}-{batches}'
        if sending is not None:
            sending.result()
        sending = sender.submit(connection.query, f'INSERT INTO {name} FORMAT RowBinary', data=data,
                                settings=settings.insert_settings, query_id=query_id)

    command = settings.tshark() + export.tshark_arguments(job['path'], settings.heuristic, settings.preferences)
    rows_command = [rows_program()] + tables.rows_arguments(schema, job['capture'], job['file'], job['frame_offset'],
                                                          settings.batch_bytes)
    datagrams = reported = 0
    last_report = time.monotonic()
    environment = dict(os.environ, **export.ENVIRONMENT)
    with tempfile.TemporaryFile() as errors, tempfile.TemporaryFile() as rows_errors:
        tshark = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=errors, stdin=subprocess.DEVNULL,
                                  env=environment)
        widen_pipe(tshark.stdout)
        converter = subprocess.Popen(rows_command, stdin=tshark.stdout, stdout=subprocess.PIPE, stderr=rows_errors,
                                     env=environment)
        tshark.stdout.close()
        widen_pipe(converter.stdout)
        try:
            for table, count, data in export.read_records(converter.stdout):
                if table is None:
                    datagrams += count
                    if datagrams - reported >= 500 and time.monotonic() - last_report > 0.3:
                        _progress.put((job['piece'], datagrams - reported))
                        reported, last_report = datagrams, time.monotonic()
                    continue
                name = tables.DATA_TABLES[table]
                rows[name] += count
                send(name, data)
            if sending is not None:
                sending.result()
        finally:
            sender.shutdown()
            converter.stdout.close()
            converter_status = converter.wait()
            if converter_status != 0:
                tshark.kill()
            status = tshark.wait()
        errors.seek(0)
        message = last_line(errors.read().decode('utf-8', 'replace'))
        rows_errors.seek(0)
        rows_message = last_line(rows_errors.read().decode('utf-8', 'replace'))
    _progress.put((job['piece'], datagrams - reported))
    if converter_status != 0:
        raise export.ExportError(f'{job["file"]}: {rows_message}')
    damaged = None
    if status != 0:
        if not DAMAGE.search(message):
            raise LoadError(f'tshark failed on {job["file"]}: {message}')
        damaged = message.replace(job['path'], job['file'])
    return {'datagrams': datagrams, 'rows': rows, 'damaged': damaged}


def rows_program():
    """The build's tovik-rows ($TOVIK_ROWS, or in $TOVIK_BUILD_DIR or the project's build folder)."""
    found = os.environ.get('TOVIK_ROWS') or os.path.join(
        os.environ.get('TOVIK_BUILD_DIR') or os.path.join(os.path.dirname(TOOLS), 'build'),
        'tools', 'tovikload', 'tovik-rows')
    if not os.access(found, os.X_OK):
        raise LoadError(f'no tovik-rows at {found}: build the project first (see README)')
    return found


def widen_pipe(stream, size=1 << 20):
    """Lets tshark write ahead while the rows of what it wrote are made (Linux;
    elsewhere, or past the system's limit, the pipe stays as it is)."""
    try:
        fcntl.fcntl(stream.fileno(), getattr(fcntl, 'F_SETPIPE_SZ', 1031), size)
    except OSError:
        pass


def _dissect_piece(arguments):
    settings, job = arguments
    try:
        return dissect_piece(settings, job)
    except (LoadError, ClickHouseError, export.ExportError) as error:
        return {'error': str(error)}


# ------------------------------------------------------------ cutting a capture

def frame_count(path):
    """The frames of a capture as capinfos counts them (0 when it cannot)."""
    done = subprocess.run(['capinfos', '-c', '-M', path], capture_output=True, text=True, errors='replace')
    found = re.search(r'Number of packets:\s*(\d+)', done.stdout)
    return int(found.group(1)) if found else 0


def piece_size(path, jobs):
    """Frames a piece: a piece a job, or two or more when a piece would be
    larger than the largest, so that the jobs end together. Each tshark start
    costs about a third of a CPU second, the work of some 3,000 datagrams:
    the pieces are as few as keep every job busy."""
    if os.path.getsize(path) <= SMALLEST_PIECE * SMALLEST_FRAME:
        return SMALLEST_PIECE  # never cut
    frames = frame_count(path)
    rounds = -(-frames // (jobs * LARGEST_PIECE))
    return max(-(-frames // (max(rounds, 1) * jobs)), SMALLEST_PIECE)


class Capture:
    """One capture being loaded: its pieces as editcap writes them."""

    def __init__(self, path, capture, attempt, piece_frames, jobs, scratch):
        self.path = path
        self.file = os.path.basename(path)
        self.capture = capture
        self.attempt = attempt
        self.size = os.path.getsize(path)
        self.piece_frames = piece_frames = piece_frames or piece_size(path, jobs)
        self.pieces_found = 0
        self.pieces_done = 0
        self.datagrams = 0
        self.rows = dict.fromkeys(tables.DATA_TABLES, 0)
        self.damaged = None
        self.last_piece = None
        self.editcap = None
        self.stopped = False
        self.all_found = False
        self.folder = None
        if self.size > piece_frames * SMALLEST_FRAME:
            self.folder = tempfile.mkdtemp(prefix='pieces-', dir=scratch)
            self._errors = tempfile.TemporaryFile()
            self.editcap = subprocess.Popen(['editcap', '-c', str(piece_frames), path,
                                             os.path.join(self.folder, 'piece.pcapng')],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=self._errors, preexec_fn=_die_with_parent)

    @property
    def cutting(self):
        return self.editcap is not None and self.editcap.poll() is None

    def new_pieces(self):
        """Pieces that editcap has finished writing and that were not handed out yet."""
        if self.editcap is None:
            if self.all_found:
                return []
            self.all_found = True
            self.pieces_found = 1
            self.last_piece = self.path
            return [(0, self.path)]
        finished = self.editcap.poll() is not None
        names = {int(match.group(1)): name for match, name in
                 ((PIECE.match(name), name) for name in os.listdir(self.folder)) if match}
        # editcap writes one piece at a time: all but the last one are complete.
        last = max(names, default=-1)
        found = [(index, os.path.join(self.folder, names[index])) for index in sorted(names)
                 if index >= self.pieces_found and (finished or index < last)]
        self.pieces_found += len(found)
        if finished:
            self._errors.seek(0)
            message = self._errors.read().decode('utf-8', 'replace')
            self._errors.close()
            self.editcap = None
            self.all_found = True
            if DAMAGE.search(message):
                self.damaged = last_line(message).replace(self.path, self.file)
            elif message.strip() and not names:
                raise LoadError(f'editcap cannot read {self.file}: {last_line(message)}')
            if names:
                self.last_piece = os.path.join(self.folder, names[last])
            self.stopped = True
        return found

    def pause(self, paused):
        if self.cutting and paused != self.stopped:
            self.editcap.send_signal(signal.SIGSTOP if paused else signal.SIGCONT)
            self.stopped = paused

    def frames(self):
        """Frames read: full pieces, and what capinfos counts in the last one."""
        if self.last_piece is None:
            return 0
        return (self.pieces_found - 1) * self.piece_frames + frame_count(self.last_piece)

    def close(self):
        if self.editcap is not None:
            self.editcap.kill()
            self.editcap.wait()
            self.editcap = None
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)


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
        self.skipped = []  # (file, capture, state) of captures loaded before
        self.rows = dict.fromkeys(tables.DATA_TABLES, 0)
        self.datagrams = 0
        self.seconds = 0.0

    @property
    def incomplete(self):
        return [entry for entry in self.loaded if not entry[3]] + [s for s in self.skipped if s[2] != 'complete']


def load(store, settings, paths, jobs, piece_frames, log=print):
    """Loads the captures; returns an Outcome, or raises LoadError."""
    started = time.monotonic()
    outcome = Outcome()
    # tshark's start-up is the longest of the steps before the first piece:
    # it runs beside the hashing and the first cutting.
    probing = ThreadPoolExecutor(1)
    preferences = probing.submit(tshark_preferences, settings)
    probing.shutdown(wait=False)
    store.create()
    known = store.loads()
    hashing = ThreadPoolExecutor(max(1, min(jobs, len(paths))))
    hashes = [hashing.submit(content_hash, path) for path in paths]
    todo, seen = [], set()
    for path, future in zip(paths, hashes):
        capture = future.result()
        last = known.get(capture)
        if capture in seen or (last and last['finished']):
            state = 'complete' if capture in seen or last['complete'] else f'incomplete: {last["problem"]}'
            outcome.skipped.append((os.path.basename(path), capture, state))
            continue
        seen.add(capture)
        todo.append((path, capture, last))
    hashing.shutdown()
    if not todo:
        outcome.seconds = time.monotonic() - started
        return outcome
    progress = Progress(sum(os.path.getsize(path) for path, _, _ in todo))
    scratch = tempfile.mkdtemp(prefix='tovik-load-')
    context = multiprocessing.get_context('fork')
    reports = context.Queue()
    pool = context.Pool(jobs, initializer=_start_worker, initargs=(reports,))
    active, results, pieces = [], {}, {}
    next_capture = 0
    try:
        while next_capture < len(todo) or active:
            # Enough pieces ready for every worker, with at most two captures being cut at once.
            while next_capture < len(todo) and (not active or (len(results) < 2 * jobs
                                                               and sum(c.cutting for c in active) < 2)):
                path, capture_hash, last = todo[next_capture]
                next_capture += 1
                if last is not None:
                    log(f'{os.path.basename(path)}: an earlier load did not finish; replacing it')
                    store.discard(capture_hash)
                attempt = time.time_ns()
                store.record('started', capture_hash, attempt, os.path.basename(path), os.path.getsize(path))
                active.append(Capture(path, capture_hash, attempt, piece_frames, jobs, scratch))
            for capture in active:
                found = capture.new_pieces()
                if found and preferences is not None:
                    settings.preferences = preferences.result()
                    preferences = None
                for index, path in found:
                    piece = (capture.capture, index)
                    job = {'capture': capture.capture, 'attempt': capture.attempt, 'piece': index,
                           'file': capture.file, 'path': path, 'frame_offset': index * capture.piece_frames}
                    pieces[piece] = (capture, path, os.path.getsize(path))
                    results[piece] = pool.apply_async(_dissect_piece, ((settings, job),))
            # Pieces waiting on disk are bounded: editcap waits while there are many.
            for capture in active:
                capture.pause(len(results) > 2 * jobs)
            _drain(reports, progress)
            for piece, result in list(results.items()):
                if not result.ready():
                    continue
                del results[piece]
                capture, path, size = pieces.pop(piece)
                answer = result.get()
                if 'error' in answer:
                    raise LoadError(answer['error'])
                capture.pieces_done += 1
                capture.datagrams += answer['datagrams']
                for name, count in answer['rows'].items():
                    capture.rows[name] += count
                capture.damaged = capture.damaged or answer['damaged']
                progress.bytes_done += size
                if path not in (capture.path, capture.last_piece):
                    os.unlink(path)
            for capture in [c for c in active if c.all_found and c.pieces_done == c.pieces_found]:
                _finish(store, capture, outcome)
                active.remove(capture)
            progress.show()
            time.sleep(0.02)
        _drain(reports, progress)
    except BaseException:
        pool.terminate()
        pool.join()
        progress.end()
        for capture in active:
            capture.close()
            try:
                store.discard(capture.capture)
            except ClickHouseError:
                pass  # the rerun replaces what is left
        raise
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    pool.close()
    pool.join()
    progress.end()
    outcome.seconds = time.monotonic() - started
    return outcome


def _drain(reports, progress):
    while True:
        try:
            _, datagrams = reports.get_nowait()
        except queue.Empty:
            return
        progress.datagrams += datagrams


def _finish(store, capture, outcome):
    frames = capture.frames()
    problem = ''
    if capture.damaged:
        problem = f'stopped after frame {frames}: {capture.damaged}'
    store.record('finished', capture.capture, capture.attempt, capture.file, capture.size, frames,
                 capture.datagrams, not capture.damaged, problem)
    capture.close()
    outcome.loaded.append((capture.file, capture.capture, capture.datagrams, not capture.damaged, problem))
    outcome.datagrams += capture.datagrams
    for name, count in capture.rows.items():
        outcome.rows[name] += count

