"""tovik-load --follow against a real dumpcap writing its ring buffer from
loopback traffic in a network namespace of the test's own, loading into a
real ClickHouse on the normal loopback: every datagram of every finished
file is stored once, a stop and a restart lose nothing and load nothing
twice, files the ring removed while the loader was down are reported, and
a capture copied in waits until no process writes it.

Run as a program (python3 test_follow.py sensor SETUP), it is the sensor
inside the namespace: dumpcap and a sender."""

import ctypes
import json
import random
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from bodies import flow
import loading
from loading import LOADER, LoaderCase, setUpModule, tearDownModule  # noqa: F401 - the module's ClickHouse server
from tovik import PLUGIN, PROJECT, TovikTestCase
from tovikgen import pcap as tovikpcap
from tovikgen.datagram import BIG, LITTLE, pdu
from tovikgen.generator import PduGenerator
from tovikload import follow, load
from tovikload.clickhouse import ClickHouseError
from users import copy_for_other_user

HAVE_PROGRAMS = all(shutil.which(name) for name in ('dumpcap', 'clickhouse-server', 'unshare', 'ip'))
NO_PROGRAMS = 'needs dumpcap, clickhouse-server, unshare and ip'
TOVIK_PORT, OTHER_PORT = 5555, 7777
NAME = b'follow\0\0'
# As another user the follower cannot see the open files of every process
# (root's among them), so the newest file of a ring waits for a next one.
WHOLE_VIEW = os.getuid() == 0
NO_WHOLE_VIEW = "needs root: a user's follower cannot see root's open files, and the ring's last file waits"
UNSEEN = "tovik-load: the open files of other users' processes cannot be seen here"


# ------------------------------------------------------------ the sensor, in its namespace

def datagram(sequence):
    order = (LITTLE, BIG)[sequence % 2]
    return pdu(order, flow(order, NAME, sequence))


def sensor(setup):
    """dumpcap on lo writing its ring into the folder while the plan is sent:
    ['tovik', COUNT, RATE] (numbered datagrams to the TOVIK port), ['other',
    COUNT, RATE] (to another port), ['quiet', SECONDS]. Then, or on SIGTERM,
    dumpcap is stopped, which closes its last file."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True)
    dumpcap = subprocess.Popen(['dumpcap', '-q', '-i', 'lo', '-f', 'udp', *setup['ring'], '-w',
                                os.path.join(setup['folder'], 'tovik.pcapng')], stdin=subprocess.DEVNULL,
                               preexec_fn=lambda: ctypes.CDLL(None).prctl(1, signal.SIGTERM))  # PR_SET_PDEATHSIG
    try:
        while not os.listdir(setup['folder']):
            if dumpcap.poll() is not None:
                sys.exit(f'dumpcap ended with status {dumpcap.returncode}')
            time.sleep(0.05)
        time.sleep(0.5)  # capturing
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sequence = 0
        for step in setup['plan']:
            if step[0] == 'quiet':
                time.sleep(step[1])
                continue
            kind, count, rate = step
            for _ in range(count):
                if kind == 'tovik':
                    out.sendto(datagram(sequence), ('127.0.0.1', TOVIK_PORT))
                    sequence += 1
                else:
                    out.sendto(b'not TOVIK', ('127.0.0.1', OTHER_PORT))
                time.sleep(1 / rate)
        time.sleep(0.5)
    finally:
        dumpcap.terminate()
        dumpcap.wait()


# ------------------------------------------------------------ the test's side

class Process:
    """A program whose standard error is read as it comes."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line.rstrip('\n'))

    def wait_for(self, predicate, what, timeout=40):
        deadline = time.monotonic() + timeout
        while not self._holds(predicate):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.process.kill()
                raise AssertionError(f'{what}: not seen; it wrote:\n' + '\n'.join(self.lines))
            time.sleep(0.1)

    @staticmethod
    def _holds(predicate):
        try:
            return predicate()
        except ClickHouseError:  # the loader has not made its tables yet
            return False

    def stop(self, timeout=60):
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise AssertionError(f'not stopped {timeout} s after SIGTERM; it wrote:\n' + '\n'.join(self.lines))
        self.close()
        return status

    def kill(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.close()

    def close(self):
        self.reader.join()
        self.process.stdout.close()
        self.process.stderr.close()


LOADED = re.compile(r'^(\S+): (?:([\d,]+) datagrams?|no TOVIK datagram|the same contents as )')
REMOVED = re.compile(r'^tovik-load: (\S+) (?:to (\S+) \((\d+) files\) were|was) removed by the ring before')


def loaded_files(lines):
    return [found.group(1) for found in map(LOADED.match, lines) if found]


def removed_numbers(lines):
    numbers = set()
    for found in map(REMOVED.match, lines):
        if found:
            first = follow.ring_name(found.group(1).replace('*', '20000101000000')).number
            last = follow.ring_name(found.group(2).replace('*', '20000101000000')).number if found.group(2) else first
            numbers |= set(range(first, last + 1))
    return numbers


@unittest.skipUnless(HAVE_PROGRAMS, NO_PROGRAMS)
class Follow(LoaderCase):

    def sensor(self, folder, ring, plan):
        os.makedirs(folder)
        setup = json.dumps({'folder': folder, 'ring': ring, 'plan': plan})
        process = Process(['unshare', '-rn', sys.executable, os.path.abspath(__file__), 'sensor', setup])
        self.addCleanup(process.kill)
        deadline = time.monotonic() + 10
        while not os.listdir(folder):
            if process.process.poll() is not None or time.monotonic() > deadline:
                process.kill()
                self.skipTest('dumpcap cannot capture on lo in a network namespace here: '
                              + ' '.join(process.lines[-1:]))
            time.sleep(0.05)
        return process

    def follower(self, folder, database, *arguments):
        process = Process([LOADER, '--server', loading.URL, '--database', database, '--port', str(TOVIK_PORT),
                           '--plugin', PLUGIN, '--jobs', '2', '--settle', '1', *arguments, '--follow', folder])
        self.addCleanup(process.kill)
        process.wait_for(lambda: process.lines, 'its first line')
        self.assertTrue(process.lines[0].startswith(f'Following {folder} (ports {TOVIK_PORT}; heuristic off): '),
                        process.lines)
        return process

    def loaded_names(self, database):
        return {bytes.fromhex(row['file']).decode('utf-8', 'surrogateescape') for row in self.rows(
            database, "SELECT DISTINCT hex(file) AS file FROM tovik_loads WHERE event = 'finished'")}

    def stored_sequences(self, database):
        """{capture: sorted sequence numbers} of the stored Flow extensions."""
        found = {}
        for row in self.rows(database, 'SELECT capture, sequence FROM tovik_flow ORDER BY sequence'):
            found.setdefault(row['capture'], []).append(row['sequence'])
        return found

    def sequences_in(self, path):
        result = self.run_clean(['-r', path, '-Y', 'tovik', '-T', 'fields', '-e', 'tovik.flow.sequence'])
        return sorted(int(line) for line in result.stdout.splitlines() if line.isdigit())

    def stopped_cleanly(self, follower):
        self.assertEqual(follower.stop(), 0, '\n'.join(follower.lines))
        self.assertRegex(follower.lines[-1], r'^Stopped following .* \(SIGTERM\): ')
        self.assertFalse([line for line in follower.lines if 'Traceback' in line], follower.lines)

    def check_stored(self, database, folder, sent):
        """Every datagram of each of the folder's files stored once, under its
        capture, and no other; no load left unfinished."""
        stored = self.stored_sequences(database)
        paths = [os.path.join(folder, name) for name in sorted(os.listdir(folder))]
        with ThreadPoolExecutor(4) as pool:
            for path, shown in zip(paths, pool.map(self.sequences_in, paths)):
                self.assertEqual(stored.get(load.content_hash(path), []), shown, path)
        every = sorted(sequence for sequences in stored.values() for sequence in sequences)
        self.assertEqual(every, sorted(set(every)))
        self.assertTrue(set(every) <= set(range(sent)))
        self.assertNotIn('not finished', self.load('--list', database=database).stdout)
        return every

    @unittest.skipUnless(WHOLE_VIEW, NO_WHOLE_VIEW)
    def test_a_ring_followed_stopped_and_followed_again(self):
        folder = os.path.join(self.scratch, 'ring')
        # About 10 s of a one-second ring: TOVIK, other traffic, silence (files alike, bytes and all), TOVIK.
        sent = 100
        sensor = self.sensor(folder, ['-b', 'duration:1'], [['tovik', 50, 20], ['other', 20, 20], ['quiet', 3.5],
                                                             ['tovik', 50, 20]])
        first = self.follower(folder, 'ring')
        first.wait_for(lambda: len(loaded_files(first.lines)) >= 3, 'three files loaded')
        self.stopped_cleanly(first)
        sensor.process.wait(timeout=60)
        second = self.follower(folder, 'ring')
        names = sorted(os.listdir(folder))
        second.wait_for(lambda: self.loaded_names('ring') >= set(names), 'every file loaded')
        self.stopped_cleanly(second)

        self.assertEqual(self.check_stored('ring', folder, sent), list(range(sent)))
        # In the ring's order, once each, the files of the first follow not again.
        once, again = loaded_files(first.lines), loaded_files(second.lines)
        self.assertEqual(once, sorted(once))
        self.assertEqual(again, sorted(again))
        self.assertEqual(sorted(once + again), names)
        self.assertIn(f'{len(once)} files of {folder} loaded before', second.lines)
        # No TOVIK is normal in a ring: said, counted, and the files alike recorded under their names.
        lines = first.lines + second.lines
        self.assertTrue(any(line.endswith(f': no TOVIK datagram on port {TOVIK_PORT}') for line in lines), lines)
        self.assertTrue(any(': the same contents as ' in line and line.endswith(', loaded before (no TOVIK datagram)')
                            for line in lines), lines)
        self.assertTrue(any(re.search(r'\d+ with no TOVIK datagram', f.lines[-1]) for f in (first, second)), lines)
        self.assertFalse([line for line in lines if 'removed' in line], lines)
        for follower in (first, second):
            counted = re.search(r': (\d+) files? loaded, ([\d,]+) datagrams?', follower.lines[-1])
            self.assertEqual(int(counted.group(1)), len(loaded_files(follower.lines)), follower.lines[-1])

    @unittest.skipUnless(WHOLE_VIEW, NO_WHOLE_VIEW)
    def test_files_the_ring_removed_are_reported(self):
        folder = os.path.join(self.scratch, 'short-ring')
        sent = 260
        sensor = self.sensor(folder, ['-b', 'duration:2', '-b', 'files:2'], [['tovik', sent, 20]])
        first = self.follower(folder, 'short')
        # On a busy machine the ring may outrun even a loader that runs.
        first.wait_for(lambda: loaded_files(first.lines) or removed_numbers(first.lines), 'a file loaded or missed')
        self.stopped_cleanly(first)
        time.sleep(5)  # the ring goes on without the loader
        second = self.follower(folder, 'short')
        sensor.process.wait(timeout=60)
        names = sorted(os.listdir(folder))
        second.wait_for(lambda: self.loaded_names('short') >= set(names), 'every file loaded')
        self.stopped_cleanly(second)

        self.check_stored('short', folder, sent)
        loaded = {follow.ring_name(name).number for name in self.loaded_names('short')}
        reported = removed_numbers(first.lines + second.lines)
        # Each number the ring gave is loaded or reported, not both; the loader's down time is among them.
        self.assertEqual(loaded & reported, set())
        self.assertEqual(loaded | reported, set(range(1, max(loaded) + 1)))
        down = removed_numbers(second.lines)
        self.assertTrue(down, second.lines)
        self.assertGreater(min(down), max((follow.ring_name(name).number for name in loaded_files(first.lines)),
                                          default=0))
        self.assertRegex(second.lines[-1], rf'; {len(down)} removed by the ring before they were loaded')

    def test_two_followers_a_file_that_grows_and_one_replaced(self):
        folder = os.path.join(self.scratch, 'shared')
        os.makedirs(folder)
        grows, other = os.path.join(folder, 'grows.pcap'), os.path.join(folder, 'other.pcap')
        whole = tovikpcap.write_pcap(os.path.join(self.scratch, 'whole.pcap'), [datagram(n) for n in range(8)])
        with open(whole, 'rb') as f:
            data = f.read()
        with open(tovikpcap.write_pcap(grows, [datagram(n) for n in range(5)]), 'rb') as f:
            beginning = f.read()
        self.assertTrue(data.startswith(beginning))
        tovikpcap.write_pcap(other, [datagram(n) for n in range(100, 103)])
        followers = [self.follower(folder, 'shared'), self.follower(folder, 'shared')]
        for follower in followers:  # each says it, one of them loaded it
            follower.wait_for(lambda: {'grows.pcap: 5 datagrams', 'other.pcap: 3 datagrams'} <= set(follower.lines),
                              'both files loaded')
        with open(grows, 'ab') as f:  # a writer that paused, and goes on
            f.write(data[len(beginning):])
        replacement = tovikpcap.write_pcap(os.path.join(folder, '.other.pcap'), [datagram(n) for n in range(200, 203)])
        self.assertEqual(os.path.getsize(replacement), os.path.getsize(other))
        os.replace(replacement, other)
        for follower in followers:
            follower.wait_for(lambda: {'grows.pcap: 8 datagrams', 'other.pcap: 3 datagrams'} <= set(follower.lines[3:]),
                              'both files loaded again')
        for follower in followers:
            self.stopped_cleanly(follower)
        lines = followers[0].lines + followers[1].lines
        self.assertEqual(len([line for line in lines if line.startswith('grows.pcap: grew since it was loaded (')]), 1,
                         lines)
        stored = {row['capture']: int(row['n']) for row in self.rows(
            'shared', 'SELECT capture, count() AS n FROM tovik_pdus GROUP BY capture')}
        # The grown file once, whole; the replaced file beside its replacement (another capture).
        self.assertEqual(sorted(stored.values()), [3, 3, 8])
        self.assertEqual(stored[load.content_hash(grows)], 8)
        self.assertEqual(self.rows('shared', "SELECT count() AS n FROM system.tables WHERE database = 'shared' "
                                   "AND name LIKE 'tovik\\\\_claim%'"), [{'n': '0'}])

    def test_names_that_are_not_utf8_or_hold_a_newline(self):
        folder = os.path.join(self.scratch, 'names')
        os.makedirs(folder)
        names = {os.fsdecode(b'caf\xe9.pcap'): 'caf\\xe9.pcap', 'new\nline.pcap': 'new\\x0aline.pcap',
                 'plain.pcap': 'plain.pcap'}
        for count, name in enumerate(names, 1):
            tovikpcap.write_pcap(os.path.join(folder, name), [datagram(n) for n in range(count)])
        follower = self.follower(folder, 'names')
        expected = {f'{shown}: {datagrams}' for shown, datagrams in zip(names.values(), ('1 datagram', '2 datagrams',
                                                                                          '3 datagrams'))}
        follower.wait_for(lambda: expected <= set(follower.lines), 'every file loaded')
        self.stopped_cleanly(follower)
        listed = self.load('--list', database='names').stdout.splitlines()[1:]
        self.assertEqual(sorted(line.split()[-1] for line in listed), sorted(names.values()))
        self.assertEqual(self.loaded_names('names'), set(names))

    def test_a_copied_capture_waits_for_its_writer(self):
        folder = os.path.join(self.scratch, 'dropped')
        os.makedirs(folder)
        for name, data in (('README.txt', b'notes\n'), ('.held.pcap.part', b''), ('junk.pcap', b'not a capture')):
            with open(os.path.join(folder, name), 'wb') as f:
                f.write(data)
        source = tovikpcap.write_pcap(os.path.join(self.scratch, 'source.pcap'), [datagram(n) for n in range(3)])
        follower = self.follower(folder, 'dropped')
        follower.wait_for(lambda: any('junk.pcap' in line for line in follower.lines), 'junk.pcap given up')
        with open(source, 'rb') as f, open(os.path.join(folder, 'held.pcap'), 'wb') as held:
            held.write(f.read())
            held.flush()
            time.sleep(4)  # unchanged for longer than --settle, but open for writing
            self.assertEqual(self.loaded_names('dropped'), set())
        follower.wait_for(lambda: 'held.pcap: 3 datagrams' in follower.lines, 'held.pcap loaded once closed')
        self.stopped_cleanly(follower)
        lines = [line for line in follower.lines if not line.startswith(UNSEEN)]
        self.assertTrue(lines[1].startswith('tovik-load: tshark failed on junk.pcap: '), lines)
        self.assertTrue(lines[1].endswith('; left out'), lines)
        self.assertEqual(len(lines), 4, lines)
        self.assertRegex(follower.lines[-1], r': 1 file loaded, 3 datagrams; 1 left out$')
        self.assertEqual(self.stored_sequences('dropped'), {load.content_hash(source): [0, 1, 2]})

    def test_a_stop_abandons_the_file_being_loaded(self):
        folder = os.path.join(self.scratch, 'large')
        os.makedirs(folder)
        generator = PduGenerator(random.Random('follow'))
        path = tovikpcap.write_pcap(os.path.join(folder, 'large.pcap'), [generator.valid_pdu() for _ in range(30000)])
        capture = load.content_hash(path)
        os.utime(path, (time.time() - 60, time.time() - 60))
        count = f"SELECT count() AS n FROM tovik_pdus WHERE capture = '{capture}'"
        # One piece of 5,000 frames at a time: a stop finds it half done.
        first = self.follower(folder, 'large', '--jobs', '1', '--piece-frames', '5000')
        staged = ("SELECT count() AS n FROM system.parts WHERE active AND database = 'large' AND "
                  "table LIKE 'tovik\\\\_pdus\\\\_staged\\\\_%'")
        first.wait_for(lambda: int(self.rows('large', staged)[0]['n']), 'staged rows of large.pcap')
        self.stopped_cleanly(first)
        self.assertTrue(first.lines[-1].endswith('; the load of large.pcap was abandoned: what of it was staged is '
                                                 'dropped, and the next start loads it'), first.lines)
        self.assertEqual(self.rows('large', count), [{'n': '0'}])
        self.assertEqual(self.rows('large', staged), [{'n': '0'}])
        self.assertEqual(self.load('--list', database='large').stdout.splitlines()[1:], [])
        second = self.follower(folder, 'large', '--jobs', '4', '--piece-frames', '5000')
        second.wait_for(lambda: 'large.pcap: 30,000 datagrams' in second.lines, 'large.pcap loaded')
        self.stopped_cleanly(second)
        self.assertEqual(self.rows('large', count), [{'n': '30000'}])


class Arguments(TovikTestCase):

    def test_wrong_arguments_start_no_server(self):
        data = os.path.join(self.scratch, 'unused-data')
        capture = tovikpcap.write_pcap(os.path.join(self.scratch, 'one.pcap'), [datagram(0)])
        missing = os.path.join(self.scratch, 'missing')
        cases = [(['--follow', self.scratch, capture], 2, '--follow loads a folder: name no captures with it'),
                 (['--settle', '5', capture], 2, '--settle goes with --follow'),
                 (['--follow', missing], 1, f'tovik-load: {missing}: no such folder\n'),
                 (['--follow', capture], 1, f'tovik-load: {capture}: not a folder\n')]
        for arguments, status, message in cases:
            with self.subTest(arguments=arguments):
                done = subprocess.run([LOADER, '--data', data, '--port', '5555', '--plugin', PLUGIN, *arguments],
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(data))


class OpenFiles(TovikTestCase):
    """Who holds a file open for writing, as /proc shows it: root sees every
    process; another user does not, and says so."""

    def test_writers_and_the_view(self):
        if os.geteuid() != 0 or shutil.which('runuser') is None:
            self.skipTest('needs root and runuser')
        path = os.path.join(self.scratch, 'held.pcap')

        def found():
            seen = os.stat(path)
            file = follow.File('held.pcap', path, seen.st_size, seen.st_mtime_ns, seen.st_dev, seen.st_ino, None)
            return follow.open_for_writing([file])
        with open(path, 'wb'):
            held, whole = found()
            self.assertEqual((list(held), whole), ([(os.stat(path).st_dev, os.stat(path).st_ino)], True))
        with open(path, 'rb'):  # a reader does not hold it back
            self.assertEqual(found(), ({}, True))
        copies = copy_for_other_user({'tovikload': os.path.join(PROJECT, 'loader', 'tovikload')})
        self.addCleanup(shutil.rmtree, copies)
        other = subprocess.run(['runuser', '-u', 'nobody', '--', 'env', f'PYTHONPATH={copies}',
                                '/usr/bin/python3', '-c',  # the loader's
                                'from tovikload import follow; print(follow.open_for_writing([])[1])'],
                               capture_output=True, text=True)
        self.assertEqual(other.stdout, 'False\n', other.stderr)


class RingNames(unittest.TestCase):
    """How a ring's file names are read, and which numbers count as removed."""

    def test_names(self):
        cases = {'tovik_00012_20261226043817.pcapng': ((0, 'tovik', '.pcapng'), 12),
                 'a_b_20261226043817_00012.pcap': ((1, 'a_b', '.pcap'), 12),
                 'tovik_99999_20261226043817': ((0, 'tovik', ''), 99999),
                 'tovik_00012_20261399043817.pcapng': None,
                 'tovik.pcapng': None}
        for name, expected in cases.items():
            with self.subTest(name=name):
                found = follow.ring_name(name)
                self.assertEqual(found and (found.ring, found.number), expected)

    def test_a_ring_file_is_finished_by_a_later_one(self):
        ring = (0, 'tovik', '.pcapng')

        def file(number, mtime):
            return follow.File(f'tovik_{number:05d}', '', 0, mtime, 0, number, follow.RingName(ring, number, None))
        cases = [  # the files present (number, mtime), whether the first is finished
            ([(7, 10), (8, 10)], True),
            ([(7, 10), (9, 11)], True),  # its successor removed by the ring: a later one says it was closed
            ([(7, 10), (1, 11)], True),  # dumpcap started again
            ([(7, 10), (6, 11)], False),
            ([(7, 10), (8, 9)], False),  # an older copy of the next file
            ([(99999, 10), (0, 11)], True),  # the numbers wrap
            ([(7, 10)], False),  # the newest: the settle time tells
        ]
        for present, finished in cases:
            with self.subTest(present=present):
                files = [file(number, mtime) for number, mtime in present]
                by_number = {}
                for each in files:
                    by_number.setdefault(each.ring.number, []).append(each)
                self.assertEqual(follow.followed(files[0], by_number), finished)

    def test_removed_numbers(self):
        ring = (0, 'tovik', '.pcapng')

        def at(number, clock):
            return follow.RingName(ring, number, follow.datetime.datetime(2026, 10, 25, *clock))
        cases = [  # known files (number, (hour, minute)), the file to load, numbers missing
            ([(1, (1, 0)), (2, (1, 1)), (3, (1, 2))], at(4, (1, 3)), set()),
            ([(1, (1, 0)), (2, (1, 1))], at(5, (1, 4)), {3, 4}),
            ([], at(498, (1, 0)), set(range(1, 498))),
            ([(n, (0, n)) for n in range(1, 8)], at(1, (3, 0)), set()),  # dumpcap started again
            ([(99998, (1, 0)), (99999, (1, 1))], at(0, (1, 2)), set()),  # the numbers wrap
            ([(99999, (1, 1)), (0, (1, 2))], at(1, (1, 3)), set()),
            ([(10, (2, 59))], at(11, (2, 0)), set()),  # the clock went back an hour
        ]
        for known, file, expected in cases:
            with self.subTest(known=known, file=file.number):
                numbers = {}
                for number, clock in known:
                    numbers.setdefault(number, []).append(at(number, clock).time)
                self.assertEqual(follow.missing([{ring: numbers}], [file]).get(ring, set()), expected)


if __name__ == '__main__' and sys.argv[1:2] == ['sensor']:
    sensor(json.loads(sys.argv[2]))
