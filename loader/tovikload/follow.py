"""Following a folder that dumpcap's ring buffer writes into: each capture
file is loaded once it is finished, in the order it was written, until
SIGINT or SIGTERM stops it.

A ring file is named PREFIX_NNNNN_YYYYmmddHHMMSS.EXT (or, with dumpcap's
nametimenum, PREFIX_YYYYmmddHHMMSS_NNNNN.EXT). dumpcap closes a file before
it makes the next, so a ring file is finished once the ring holds a file
after it: the next number, a later one (the next removed before it was
seen), or a file numbered 00001 made later (dumpcap started again). Any capture file is finished, the newest of a ring too, once
it has not changed for the settle time and no process holds it open for
writing (as /proc/PID/fd shows). Where the open files of some processes
cannot be seen (not root), the newest file of a ring waits for the next one,
and other files go by the settle time alone.

A file that is loaded stays loaded: a restart skips the files recorded under
the same name and size with these settings, and load() knows the others by
their hash. A number missing between a file still to be loaded and the file
before it in its ring (present or loaded) is a file the ring removed before
it was loaded: it is reported, once.

A stop abandons the files being loaded: load() drops what it staged of
them (none of it reached the tables), and the next start loads them whole.
"""

import collections
import datetime
import os
import re
import stat
import time

from .clickhouse import ClickHouseError, string_literal
from .load import STOP, LoadError, Stopped, content_hash, datagrams, done_before, load
from .store import LOADS_ASKED

POLL = 1.0  # seconds between looks at the folder
RECENT_LOADS = 1000  # of each ring, read at the start
NUMBERS = 100000  # dumpcap numbers its files modulo this
FOLLOWERS = 1000  # numbers after a ring file's that count as later ones
# dumpcap names files in local time, which goes back an hour once a year.
CLOCK_SLACK = datetime.timedelta(hours=1)

RING_NAMES = (re.compile(r'(?P<prefix>.+)_(?P<number>\d{5})_(?P<time>\d{14})(?P<suffix>\.[^.]*)?'),
              re.compile(r'(?P<prefix>.+)_(?P<time>\d{14})_(?P<number>\d{5})(?P<suffix>\.[^.]*)?'))
CAPTURE_NAME = re.compile(r'.+\.(pcap|pcapng|cap)(\.gz)?', re.I | re.S)  # a newline in a name too

RingName = collections.namedtuple('RingName', 'ring number time')
File = collections.namedtuple('File', 'name path size mtime device inode ring')


def ring_name(name):
    """Where a file stands in a ring: its ring (naming form, prefix, suffix),
    number and time; None for a name dumpcap's ring does not make."""
    for form, pattern in enumerate(RING_NAMES):
        found = pattern.fullmatch(name)
        if found:
            digits = found['time']
            try:
                when = datetime.datetime(int(digits[:4]), int(digits[4:6]), int(digits[6:8]), int(digits[8:10]),
                                         int(digits[10:12]), int(digits[12:]))
            except ValueError:
                continue
            return RingName((form, found['prefix'], found['suffix'] or ''), int(found['number']), when)
    return None


def ring_label(ring, number):
    """A ring file by its number, its time unknown: tovik_00012_*.pcapng."""
    form, prefix, suffix = ring
    return f'{prefix}_{number:05d}_*{suffix}' if form == 0 else f'{prefix}_*_{number:05d}{suffix}'


def missing(known, waiting):
    """The numbers the rings removed before they were loaded: for each ring
    file still to be loaded whose predecessor is not known, the numbers from
    the nearest known file before it. known: mappings {ring: {number: [times]}}
    of the files present, loaded or given up; waiting: RingNames. Returns
    {ring: {number}}. A run's first file (00001) has no predecessor; a file
    of an earlier run of the same name can stand in for one (no report)."""
    gaps = collections.defaultdict(set)
    for file in waiting:
        if file.number == 1:
            continue
        layers = [each.get(file.ring, {}) for each in known]

        def before(number):
            return any(when <= file.time + CLOCK_SLACK for numbers in layers for when in numbers.get(number, ()))
        if before((file.number - 1) % NUMBERS):
            continue
        lower = [number for numbers in layers for number in numbers if number < file.number and before(number)]
        gaps[file.ring].update(range(max(lower, default=0) + 1, file.number))
    return gaps


def ranges(numbers):
    """Sorted numbers as runs of consecutive ones: [(first, last)]."""
    runs = []
    for number in sorted(numbers):
        if runs and number == runs[-1][1] + 1:
            runs[-1][1] = number
        else:
            runs.append([number, number])
    return [tuple(run) for run in runs]


def followed(file, by_number):
    """Whether the ring holds a file dumpcap made after this one closed: a later
    number (the next, or one after it where the ring removed the next before it
    was seen), or a run begun anew, written since this file last changed."""
    later = [other for number, others in by_number.items() if 0 < (number - file.ring.number) % NUMBERS < FOLLOWERS
             for other in others]
    anew = by_number.get(1, ())
    return (any(other is not file and other.mtime >= file.mtime for other in later)
            or any(other is not file and other.mtime > file.mtime for other in anew))


def in_order(files):
    """Files in the order they were written: by the time they last changed,
    and the files of each ring by the time and number in their names (which a
    copy keeps and its times may not)."""
    ordered = sorted(files, key=lambda file: (file.mtime, file.name))
    places = collections.defaultdict(list)
    for index, file in enumerate(ordered):
        if file.ring:
            places[file.ring.ring].append(index)
    for indices in places.values():
        ring_files = sorted((ordered[index] for index in indices), key=lambda file: (file.ring.time, file.ring.number))
        for index, file in zip(indices, ring_files):
            ordered[index] = file
    return ordered


def _proc_hides_processes():
    """Whether /proc is mounted to hide other users' processes (hidepid)."""
    try:
        with open('/proc/self/mountinfo') as f:
            for line in f:
                fields = line.split()
                if len(fields) > 4 and fields[4] == '/proc' and ' - ' in line:
                    options = line.split(' - ', 1)[1].split()[-1].split(',')
                    return any(option.startswith('hidepid=') and option not in ('hidepid=0', 'hidepid=off')
                               for option in options)
    except OSError:
        pass
    return False


def writes(link, info, names):
    """The (device, inode) of the file an open file descriptor (/proc/PID/fd/N)
    stands for, when it is one of these names, open for writing; else None."""
    try:
        if os.path.basename(os.readlink(link).removesuffix(' (deleted)')) not in names:
            return None
        found = os.stat(link)
        with open(info) as f:
            flags = int(re.search(r'^flags:\s*([0-7]+)', f.read(), re.M).group(1), 8)
    except (OSError, AttributeError):
        return None  # closed or ended meanwhile
    return (found.st_dev, found.st_ino) if flags & os.O_ACCMODE != os.O_RDONLY else None


def open_for_writing(files):
    """{(device, inode): (pid, descriptor)} of those files that some process
    holds open for writing, and whether the open files of every process could
    be seen."""
    wanted = {(file.device, file.inode) for file in files}
    names = {file.name for file in files}
    held = {}
    whole = os.geteuid() == 0 or not _proc_hides_processes()
    for pid in os.listdir('/proc'):
        if not pid.isdigit():
            continue
        try:
            descriptors = os.listdir(f'/proc/{pid}/fd')
        except PermissionError:
            whole = False
            continue
        except OSError:
            continue  # ended meanwhile
        for descriptor in descriptors:
            key = writes(f'/proc/{pid}/fd/{descriptor}', f'/proc/{pid}/fdinfo/{descriptor}', names)
            if key in wanted:
                held[key] = (pid, descriptor)
    return held, whole


def check_folder(path):
    if not os.path.exists(path):
        raise LoadError(f'{path}: no such folder')
    if not os.path.isdir(path):
        raise LoadError(f'{path}: not a folder')
    if not os.access(path, os.R_OK | os.X_OK):
        raise LoadError(f'{path}: permission denied')


class Follower:
    def __init__(self, store, settings, folder, jobs, piece_frames, settle, log):
        self.store, self.settings, self.folder = store, settings, folder
        self.jobs, self.piece_frames, self.settle, self.log = jobs, piece_frames, settle, log
        self.handled = {}  # name: (size, mtime) of the files loaded, loaded before or given up on
        self.given_up = set()
        self.loaded = set()  # (name, size) of the finished loads with these settings found at the start
        self.known = collections.defaultdict(lambda: collections.defaultdict(list))  # of rings: loaded, given up
        self.reported = collections.defaultdict(set)  # ring: numbers reported removed
        self.loading, self.loading_since = [], None  # the files of the load under way
        self.counts = collections.Counter()
        self.view_said = False
        self.holders = {}  # (device, inode): (pid, descriptor) of the writers found
        self.files = self.previous = {}  # what this look and the one before found
        self.listed = (None, 0)  # the folder's (inode, time) at the last full listing, and when that was
        self.whole_view = True

    # ---------------------------------------------------------------- what is there

    def read_earlier_loads(self, files):
        """What tovik_loads knows of the files in the folder at the start: the
        loads of these names, and the last ones of each ring present (for the
        file before the first one still to be loaded)."""
        self.store.create()
        names = sorted(files)
        rows = []
        for start in range(0, len(names), LOADS_ASKED):
            asked = ', '.join(map(string_literal, names[start:start + LOADS_ASKED]))
            rows += self.store.file_rows("SELECT DISTINCT hex(file) AS file_hex, toString(size) AS size, capture "
                                         f"FROM tovik_loads WHERE event = 'finished' AND file IN ({asked})")
        last = self.store.loads({row['capture'] for row in rows})
        for row in rows:
            self.remember(row['file'])
            if done_before(last.get(row['capture']), self.settings):
                self.loaded.add((row['file'], int(row['size'])))
        for ring in {file.ring.ring for file in files.values() if file.ring}:
            _, prefix, suffix = ring
            for row in self.store.file_rows(
                    "SELECT hex(file) AS file_hex FROM tovik_loads WHERE event = 'finished' AND "
                    f"startsWith(file, {string_literal(prefix + '_')}) AND endsWith(file, {string_literal(suffix)}) "
                    f"ORDER BY attempt DESC LIMIT {RECENT_LOADS}"):
                place = ring_name(row['file'])
                if place and place.ring == ring:
                    self.remember(row['file'])

    def remember(self, name):
        """A ring file that needs no loading any more (loaded, or given up on)."""
        place = ring_name(name)
        if place:
            self.known[place.ring][place.number].append(place.time)

    def scan(self):
        """The capture files in the folder: {name: File}. Names that start with
        a dot are left alone (rsync and scp write those while they copy)."""
        folder = os.stat(self.folder)
        key = (folder.st_ino, folder.st_mtime_ns)
        if key == self.listed[0] and self.listed[1] - folder.st_mtime_ns > 2e9:
            # No name came or went since the last listing: the ring files done with stay as they are.
            found = {name: file for name, file in self.files.items()
                     if file.ring and self.handled.get(name) == (file.size, file.mtime)}
            candidates = [(name, file.path, file.ring) for name, file in self.files.items() if name not in found]
        else:
            self.listed = key, time.time_ns()
            found, candidates = {}, []
            with os.scandir(self.folder) as entries:
                for entry in entries:
                    place = self.files[entry.name].ring if entry.name in self.files else ring_name(entry.name)
                    if not entry.name.startswith('.') and (place or CAPTURE_NAME.fullmatch(entry.name)):
                        candidates.append((entry.name, entry.path, place))
        for name, path, place in candidates:
            try:
                seen = os.stat(path)
            except OSError:
                continue  # removed meanwhile
            if stat.S_ISREG(seen.st_mode):
                found[name] = File(name, path, seen.st_size, seen.st_mtime_ns, seen.st_dev, seen.st_ino, place)
        self.previous, self.files = self.files, found
        return found

    def finished(self, files):
        """The files to load now, in the order they were written."""
        now = time.time_ns()
        waiting = [file for file in files.values() if self.handled.get(file.name) != (file.size, file.mtime)]
        rings = collections.defaultdict(lambda: collections.defaultdict(list))
        if any(file.ring for file in waiting):
            for file in files.values():
                if file.ring:
                    rings[file.ring.ring][file.ring.number].append(file)
        ready, quiet = [], []
        for file in waiting:
            before = self.previous.get(file.name)
            if (file.name, file.size) in self.loaded:
                # Loaded before this start: a later change of it, even to the same size, is loaded.
                self.loaded.discard((file.name, file.size))
                self.handled[file.name] = (file.size, file.mtime)
                self.counts['before'] += 1
            elif file.ring and followed(file, rings[file.ring.ring]):
                ready.append(file)
            elif before == file and now - file.mtime >= self.settle * 1e9:
                quiet.append(file)
        if quiet:
            held, whole = self.writers(quiet)
            if not whole and not self.view_said:
                self.view_said = True
                self.log("tovik-load: the open files of other users' processes cannot be seen here: the newest "
                         f"file of a ring waits for the next one, other files count as finished after "
                         f"{self.settle:g} s without a change")
            ready += [file for file in quiet if (file.device, file.inode) not in held and (whole or not file.ring)]
        return in_order(ready)

    def writers(self, files):
        """Which of the files processes hold open for writing, and whether every
        process could be seen. A writer found once is looked at first: while
        it holds its file (dumpcap its newest one, through a quiet time), /proc
        is not searched again."""
        held = set()
        for file in files:
            key = (file.device, file.inode)
            if key in self.holders:
                pid, descriptor = self.holders[key]
                if writes(f'/proc/{pid}/fd/{descriptor}', f'/proc/{pid}/fdinfo/{descriptor}', {file.name}) == key:
                    held.add(key)
                else:
                    del self.holders[key]
        unknown = [file for file in files if (file.device, file.inode) not in held]
        if unknown:
            found, self.whole_view = open_for_writing(unknown)
            self.holders.update(found)
            held |= set(found)
        return held, self.whole_view

    def report_removed(self, files):
        waiting = [file.ring for file in files.values()
                   if file.ring and self.handled.get(file.name) != (file.size, file.mtime)]
        if not waiting:
            return
        present = collections.defaultdict(lambda: collections.defaultdict(list))
        for file in files.values():
            if file.ring:
                present[file.ring.ring][file.ring.number].append(file.ring.time)
        for ring, numbers in missing([present, self.known], waiting).items():
            new = numbers - self.reported[ring]
            self.reported[ring] |= new
            for first, last in ranges(new):
                self.counts['removed'] += last - first + 1
                if first == last:
                    seen = [file.name for file in self.previous.values()
                            if file.ring and (file.ring.ring, file.ring.number) == (ring, first)]
                    self.log(f'tovik-load: {seen[0] if seen else ring_label(ring, first)} was removed by the ring '
                             'before it was loaded')
                else:
                    self.log(f'tovik-load: {ring_label(ring, first)} to {ring_label(ring, last)} '
                             f'({last - first + 1} files) were removed by the ring before they were loaded')

    # ---------------------------------------------------------------- loading

    def load(self, files):
        for file in files:
            if file.name in self.handled and file.name not in self.given_up:
                self.log(f'tovik-load: {file.name} changed after it was loaded; it is loaded again (where it '
                         'grew, the whole replaces the earlier load; else both stay: --list, --remove)')
        self.loading, self.loading_since = list(files), time.time_ns()
        try:
            outcome = load(self.store, self.settings, [file.path for file in files], self.jobs, self.piece_frames,
                           log=self.log)
        except (LoadError, OSError) as error:
            self.loading = []
            self.failed(files, error)
            return
        loaded = {entry[0]: entry[2:] for entry in outcome.loaded}
        skipped = {entry[0]: entry[1] for entry in outcome.skipped}
        held = {entry[0] for entry in outcome.held}
        kept = {entry[0]: entry[2] for entry in outcome.kept}
        for file in files:
            if file.name in loaded:
                self.took(file, *loaded[file.name])
            elif file.name in held:
                self.loading.remove(file)  # another load has it: a later look finds it loaded
            elif file.name in kept:
                self.done(file)
                self.counts['empty'] += 1
                last = kept[file.name]
                self.log(f'{file.name}: no TOVIK datagram {self.settings.tried()}; its load with {last["settings"]} '
                         f'({datagrams(last["datagrams"])}) is kept')
            else:
                try:
                    capture = skipped[file.name] if file.name in skipped else content_hash(file.path)
                except OSError:
                    self.loading.remove(file)
                    continue  # removed meanwhile: the next look tells
                self.loaded_before(file, capture)

    def done(self, file):
        self.loading.remove(file)
        self.handled[file.name] = (file.size, file.mtime)
        self.remember(file.name)

    def took(self, file, count, complete, problem):
        self.done(file)
        self.counts['files'] += 1
        self.counts['datagrams'] += count
        if not complete:
            self.counts['incomplete'] += 1
            self.log(f'{file.name}: {datagrams(count)}; INCOMPLETE: {problem}')
        elif count == 0:
            self.counts['empty'] += 1
            self.log(f'{file.name}: no TOVIK datagram {self.settings.tried()}')
        else:
            self.log(f'{file.name}: {datagrams(count)}')

    def loaded_before(self, file, capture):
        """A file that load() found loaded: by this follow, in a batch that failed
        after it, or under another name (a ring's files without a packet are the
        same bytes). The other name's file is recorded under this one too, so
        that a later start does not take it for a file the ring removed."""
        found = self.store.file_rows("SELECT hex(file) AS file_hex, frames, datagrams, complete, problem "
                                     f"FROM tovik_loads WHERE capture = {string_literal(capture)} AND "
                                     "event = 'finished' ORDER BY attempt DESC LIMIT 1")
        if not found:  # its twin in the batch was not loaded either: the next look tries again
            self.loading.remove(file)
            return
        last = found[0]
        count, complete = int(last['datagrams']), bool(last['complete'])
        if last['file'] == file.name:
            self.took(file, count, complete, last['problem'])
            return
        self.store.record('finished', capture, time.time_ns(), file.name, file.size, int(last['frames']), count,
                          complete, last['problem'], settings=self.settings.key)
        self.done(file)
        self.counts['same'] += 1
        self.log(f'{file.name}: the same contents as {last["file"]}, loaded before '
                 f'({datagrams(count) if count else "no TOVIK datagram"})')

    def failed(self, files, error):
        """A load that raised: files the ring removed meanwhile are left to the
        next look; one that cannot be loaded is given up (until it changes, or
        the next start); an error that is not about a file ends the follow."""
        present = [file for file in files if os.path.exists(file.path)]
        if len(present) < len(files):
            for file in files:
                if file not in present and not file.ring:
                    self.log(f'tovik-load: {file.name} was removed before it was loaded')
                    self.handled[file.name] = (file.size, file.mtime)
            return
        if len(files) > 1:
            for file in files:
                self.load([file])
            return
        file = files[0]
        if file.name not in str(error):
            raise error
        self.log(f'tovik-load: {error}; left out')
        self.counts['failed'] += 1
        self.given_up.add(file.name)
        self.handled[file.name] = (file.size, file.mtime)
        self.remember(file.name)

    # ---------------------------------------------------------------- the whole

    def run(self):
        self.log(f'Following {self.folder} ({self.settings.key}): each capture file is loaded once it is '
                 'finished; Ctrl-C or SIGTERM stops')
        first = True
        while True:
            files = self.scan()
            if first:
                self.read_earlier_loads(files)
            for name in set(self.handled) - set(files):
                del self.handled[name]
                self.given_up.discard(name)
            ready = self.finished(files)
            if first and self.counts['before']:
                self.log(f'{self.counts["before"]} file{"s" * (self.counts["before"] != 1)} of {self.folder} '
                         'loaded before')
            first = False
            self.report_removed(files)
            for start in range(0, len(ready), self.jobs):
                STOP.check()
                self.load(ready[start:start + self.jobs])
            STOP.check()
            time.sleep(POLL)

    def stopped(self):
        """After a stop: the lines of the files whose loads finished before it,
        and the names of those whose loads it abandoned (load() took out what
        it wrote of them)."""
        if self.loading:
            names = ', '.join(string_literal(file.name) for file in self.loading)
            try:
                rows = self.store.file_rows("SELECT hex(file) AS file_hex, datagrams, complete, problem "
                                            "FROM tovik_loads WHERE event = 'finished' AND "
                                            f"attempt >= {self.loading_since} AND file IN ({names})")
            except ClickHouseError:
                rows = []
            finished = {row['file']: row for row in rows}
            for file in list(self.loading):
                if file.name in finished:
                    row = finished[file.name]
                    self.took(file, int(row['datagrams']), bool(row['complete']), row['problem'])
        return [file.name for file in self.loading]

    def summary(self):
        counts = self.counts
        loaded = counts['files'] + counts['same']
        text = f'{loaded} file{"s" * (loaded != 1)} loaded, {datagrams(counts["datagrams"])}'
        notes = [f'{counts[key]} {what}' for key, what in (('empty', 'with no TOVIK datagram'),
                                                           ('same', 'the same as one loaded before'),
                                                           ('incomplete', 'incomplete'))
                 if counts[key]]
        if notes:
            text += f' ({", ".join(notes)})'
        for key, what in (('removed', 'removed by the ring before they were loaded'), ('failed', 'left out'),
                          ('before', 'loaded before')):
            if counts[key]:
                text += f'; {counts[key]} {what}'
        return text


def follow(store, settings, folder, jobs, piece_frames, settle, log):
    """Loads the folder's capture files as they are finished, until SIGINT or SIGTERM."""
    follower = Follower(store, settings, folder, jobs, piece_frames, settle, log)
    try:
        # A stop is a request the loop and load() end on where they stand.
        with STOP.deferred():
            follower.run()
    except Stopped as stop:
        names = ', '.join(follower.stopped())
        abandoned = (f'; the load of {names} was abandoned: what of it was staged is dropped, and the next '
                     'start loads it' if names else '')
        log(f'Stopped following {folder} ({stop}): {follower.summary()}{abandoned}')
