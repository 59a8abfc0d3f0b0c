#!/usr/bin/env python3
"""Fuzzes the TOVIK plugin inside the real tshark.

    fuzz.py run [--seed N] [--generated N] [--mutated N] [--heuristic N] [--related N] [--port-files N] ...
    fuzz.py memcheck [--seed N] [--count N]

`run` feeds a sanitized build of the plugin (AddressSanitizer and
UndefinedBehaviorSanitizer, with GCC's runtime preloaded into Debian's
tshark) with
  - generated datagrams: random extension chains of every known code and
    some unknown ones, in both byte orders, with right, short, long, zero and
    out-of-range lengths, cut at random offsets, from 0 bytes up to the
    largest UDP payload, plus every cut of one valid datagram per code;
  - mutations of valid datagrams (the sample capture, any --corpus captures
    and generated valid ones) made with `editcap -E`;
  - generated and mutated datagrams on a port nobody bound, with the
    heuristic on (--heuristic);
  - related datagrams (--related): a few flows and Navrel messages whose
    numbers lie near each other, with gaps, duplicates, late ones, wraps
    past 0xFFFFFFFF, restarts and repeats, changed totals and reports of
    missing blocks, for the state the sequence analysis keeps across
    datagrams; each such batch is also read with -2 and with the analysis
    shown, and its analysis fields must be the same in one pass and two;
  - random port files, checked line by line against a model of the reader.
Each batch runs through `tshark -nVxr` (a tree is built, every decoder runs),
`tshark -nr` (columns only) and a filter on typed fields with the statistics
tree (a tree nobody sees), in bin/tovik-run's private namespace.
A batch fails on a non-zero exit (a crash, or an abort on a dissector bug),
anything on standard error (sanitizer reports, host warnings) or a time-out.
The failing datagram is narrowed down by bisection and written as a capture;
the seed and the command that repeats the batch are printed.

`memcheck` runs the plain build under valgrind's memcheck over generated
datagrams (every other one on an unlisted port, with the heuristic on) and
fails on any error whose stack passes through tovik.so.

Everything is derived from the seed: the same seed gives the same datagrams.
"""

import argparse
import concurrent.futures
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

from tovikgen.datagram import KNOWN_CODES
from tovikgen.generator import PduGenerator
from tovikgen.pcap import HEADERS, PORT, read_pcap_payloads, write_pcap
from tovikgen.progress import Progress

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)
RUNNER = os.path.join(PROJECT, 'bin', 'tovik-run')
BUILD = os.environ.get('TOVIK_BUILD_DIR', os.path.join(PROJECT, 'build'))
ROOT_WARNING = 'Running as user "root" and group "root". This could be dangerous.'


# A tree nobody sees, with some typed fields wanted and the lines not, the
# statistics tree, and the row export in both forms (into a folder of the
# capture's, ROWS_FOLDER standing for it).
ROWS_FOLDER = '{rows}'
UNSEEN_TREE = ('-q', '-z', 'tovik,tree', '-Y', 'tovik.flow.name || tovik.gps.time || tovik.ext.body',
               '-z', f'tovik,rows,{ROWS_FOLDER},format=both')
UNLISTED_PORT = 7777
HEURISTIC_ON = ('--enable-heuristic', 'tovik_udp')
SANITIZER_ENV = {
    'ASAN_OPTIONS': 'detect_leaks=0:abort_on_error=1:halt_on_error=1:allocator_may_return_null=1',
    'UBSAN_OPTIONS': 'halt_on_error=1:abort_on_error=1:print_stacktrace=1',
}
HOST_CHECKS_ENV = {
    'WIRESHARK_ABORT_ON_DISSECTOR_BUG': '1',
    'WIRESHARK_ABORT_ON_TOO_MANY_ITEMS': '1',
    # Packet-scoped memory as plain mallocs, so that the sanitizers and
    # valgrind see every allocation.
    'WIRESHARK_DEBUG_WMEM_OVERRIDE': 'simple',
    'G_SLICE': 'always-malloc',
    'LC_ALL': 'C',
    'TZ': 'UTC',
}


PORT_FILE_SPACE = b' \t\n\v\f\r'
TOKEN_KEPT = 23


def random_port_file(rng):
    def token():
        roll = rng.random()
        if roll < 0.35:
            return str(rng.randrange(65536)).encode()
        if roll < 0.45:
            return (rng.choice(['+', '-']) + str(rng.randrange(70000))).encode()
        if roll < 0.55:
            return str(rng.choice([2**31 - 1, -2**31, 2**31, -2**31 - 1, 10**30, rng.getrandbits(64)])).encode()
        if roll < 0.6:
            return b'0' * rng.randrange(1, 40) + b'7'
        if roll < 0.7:
            return rng.choice([b'abc', b'12ab', b'-', b'+', b'0x50', b'5e3', b'1,2', b'--5', b'+-1'])
        if roll < 0.85:
            return bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 50)))
        return rng.choice([b'9', b'x']) * rng.randrange(20, 200)
    parts = []
    for _ in range(rng.choice([0, 1, 2, 5, 20, 200])):
        parts.append(token())
        parts.append(bytes(rng.choice(PORT_FILE_SPACE) for _ in range(rng.randrange(1, 4))))
    data = b''.join(parts)
    if data and rng.random() < 0.3:
        data = data.rstrip(PORT_FILE_SPACE)
    if rng.random() < 0.05:
        data = bytes(rng.getrandbits(8) for _ in range(rng.randrange(4096)))
    return data


def expected_port_lines(data):
    """What the plugin prints for a port file, by the reader's own rules: the
    lines on standard output, and the warnings on standard error."""
    lines, warnings = [], []
    for word in re.split(b'[' + re.escape(PORT_FILE_SPACE) + b']+', data):
        if not word:
            continue
        text = ''.join(chr(c) if 0x20 <= c < 0x7f else '?' for c in word[:TOKEN_KEPT])
        if len(word) <= TOKEN_KEPT and re.fullmatch(rb'[+-]?[0-9]+', word) and -2**31 <= int(word) < 2**31:
            lines.append(f'Port number = {int(word)}')
            if not 1 <= int(word) <= 65535:
                warnings.append(f'tovik: port {int(word)} in /root/ports is outside 1-65535: '
                                'no datagram will match it')
        else:
            lines.append(f'Skipping "{text}{"..." if len(word) > TOKEN_KEPT else ""}" in /root/ports: '
                         'not a port number')
    return lines, warnings


# ---------------------------------------------------------------- running

class Target:
    def __init__(self, plugin, preload, timeout):
        self.plugin = plugin
        self.preload = preload
        self.timeout = timeout

    def tshark(self, args, ports_file, stdout=subprocess.DEVNULL, timeout=None):
        command = [RUNNER, '--clean-root', '--plugin', self.plugin]
        if self.preload:
            command += ['--preload', self.preload]
        command += ['--ports', ports_file] if ports_file else ['--no-ports']
        env = dict(os.environ, **HOST_CHECKS_ENV, **SANITIZER_ENV)
        try:
            done = subprocess.run(command + args, stdout=stdout, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL, env=env, timeout=timeout or self.timeout)
        except subprocess.TimeoutExpired:
            return None, b'', b''
        stderr = b'\n'.join(line for line in done.stderr.splitlines()
                            if line.strip() != ROOT_WARNING.encode())
        return done.returncode, done.stdout or b'', stderr


# The Info column without a tree and with one: a PDU must be judged the
# same either way.
INFO_WITHOUT_TREE = ('-o', 'tovik.trace_lines:FALSE', '-o', 'gui.column.format:"Info","%i"')
INFO_WITH_TREE = ('-o', 'tovik.trace_lines:FALSE', '-T', 'fields', '-e', '_ws.col.Info')


def info_lines(stdout):
    return [line.strip() for line in stdout.decode('utf-8', 'replace').splitlines()
            if not line.startswith(('Port number = ', 'Skipping '))]


# Each batch goes through these: a tree that is printed, none, a tree nobody
# sees, and the Info column of a tree; related datagrams through the
# analysis's runs too.
BATCH_RUNS = (('-n', '-V', '-x'), ('-n', *INFO_WITHOUT_TREE), ('-n', *UNSEEN_TREE), ('-n', *INFO_WITH_TREE))
# The analysis of related datagrams: read in two passes and shown, and its
# fields compared between one pass and two.
ANALYSIS_FIELDS = ('-o', 'tovik.trace_lines:FALSE', '-T', 'fields', '-e', 'frame.number',
                   *[a for name in ('tovik.flow.analysis.index', 'tovik.flow.analysis.previous_frame',
                                    'tovik.flow.analysis.lost', 'tovik.flow.analysis.restart',
                                    'tovik.flow.analysis.duplicate_of', 'tovik.flow.analysis.out_of_order',
                                    'tovik.navrel.analysis.index', 'tovik.navrel.analysis.duplicate_of',
                                    'tovik.navrel.analysis.source_blocks', 'tovik.navrel.analysis.complete',
                                    'tovik.navrel.analysis.reported_missing')
                     for a in ('-e', name)])
ANALYSIS_RUNS = [('-n', '-2', '-V', '-o', 'tovik.analysis_visible:TRUE', '-z', 'tovik,flows', '-z', 'tovik,navrel',
                  '-z', 'tovik,reports', '-z', 'expert'),
                 ('-n', *ANALYSIS_FIELDS), ('-n', '-2', *ANALYSIS_FIELDS)]


def check_capture(target, path, ports_file, extra=(), analysis=False):
    """None when tshark got through the capture cleanly, else what went wrong."""
    runs = [*BATCH_RUNS, *(ANALYSIS_RUNS if analysis else ())]
    info = []
    analysed = []
    rows = path + '.rows'
    for args in runs:
        wanted = args[1:] in (INFO_WITHOUT_TREE, INFO_WITH_TREE)
        fields = args[-len(ANALYSIS_FIELDS):] == ANALYSIS_FIELDS
        args = tuple(arg.replace(ROWS_FOLDER, rows) for arg in args)
        status, stdout, stderr = target.tshark([*extra, *args, '-r', path], ports_file,
                                               stdout=subprocess.PIPE if wanted or fields else subprocess.DEVNULL)
        shutil.rmtree(rows, ignore_errors=True)
        if status is None:
            return f'tshark {" ".join(args)} did not finish within {target.timeout} s'
        if status != 0 or stderr:
            return f'tshark {" ".join(args)} exited with {status}\n' + stderr.decode('utf-8', 'replace')[:1500]
        if wanted:
            info.append(info_lines(stdout))
        if fields:
            analysed.append(info_lines(stdout))
    if info[0] != info[1]:
        return 'the Info column differs with a tree: ' + first_difference(info[0], info[1])
    if analysed and analysed[0] != analysed[1]:
        return 'the analysis differs with -2: ' + first_difference(analysed[1], analysed[0])
    return None


def narrow(target, payloads, workdir, ports_file, tag, dst=PORT, extra=(), analysis=False):
    """Bisects a failing batch down to one failing datagram when it can (for
    related datagrams, down to the shortest failing run from the first)."""
    while len(payloads) > 1:
        half = len(payloads) // 2
        for part in (payloads[:half],) if analysis else (payloads[:half], payloads[half:]):
            path = write_pcap(os.path.join(workdir, f'{tag}-narrow.pcap'), part, dst)
            if check_capture(target, path, ports_file, extra, analysis):
                payloads = part
                break
        else:
            break
    return payloads


class Campaign:
    def __init__(self, args):
        self.args = args
        plugin = args.plugin or os.path.join(BUILD, 'plugins', 'tovik', 'sanitized', 'tovik.so')
        preload = None if args.no_preload else asan_runtime()
        self.target = Target(plugin, preload, args.timeout)
        self.workdir = tempfile.mkdtemp(prefix='tovik-fuzz-')
        self.ports_file = os.path.join(self.workdir, 'ports')
        with open(self.ports_file, 'w') as f:
            f.write(f'{PORT}\n')
        # The port file's lines go out when a capture is opened.
        self.empty_capture = write_pcap(os.path.join(self.workdir, 'empty.pcap'), [])
        self.failures = []

    def batch_rng(self, kind, index):
        return random.Random(f'{self.args.seed}:{kind}:{index}')

    def generated_batch(self, index, size):
        generator = PduGenerator(self.batch_rng('generated', index))
        if index == 0:
            return generator.every_cut()
        return [generator.pdu() for _ in range(size)]

    def seed_payloads(self):
        seeds = []
        for path in [os.path.join(BUILD, 'samples', 'sample.pcap')] + self.args.corpus:
            if os.path.exists(path):
                seeds.extend(p for p in read_pcap_payloads(path) if p)
        generator = PduGenerator(random.Random(f'{self.args.seed}:seeds'))
        seeds.extend(generator.valid_pdu() for _ in range(200))
        for order in '<>':
            seeds.extend(generator.valid_pdu([code], order) for code in KNOWN_CODES)
        return seeds

    def mutated_batch(self, index, size, seeds, kind='mutated'):
        rng = self.batch_rng(kind, index)
        originals = [rng.choice(seeds) for _ in range(size)]
        source = write_pcap(os.path.join(self.workdir, f'{kind}-{index}-source.pcap'), originals)
        path = os.path.join(self.workdir, f'{kind}-{index}-mutated.pcap')
        probability = rng.choice([0.005, 0.02, 0.05, 0.1])
        subprocess.run(['editcap', '-F', 'pcap', '-E', str(probability), '--seed', str(rng.getrandbits(31)),
                        '-o', str(HEADERS), source, path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.unlink(source)
        return read_pcap_payloads(path)

    def related_batch(self, index, size):
        return PduGenerator(self.batch_rng('related', index)).related(size)

    def heuristic_batch(self, index, size, seeds):
        """Generated and mutated datagrams, for the heuristic on a port nobody bound."""
        half = size // 2
        generator = PduGenerator(self.batch_rng('heuristic', index))
        return [generator.pdu() for _ in range(half)] + self.mutated_batch(index, size - half, seeds, 'heuristic')

    def run_batch(self, kind, index, payloads):
        tag = f'{kind}-{index}'
        # Heuristic batches go to an unlisted port, with the heuristic on.
        dst, extra = (UNLISTED_PORT, HEURISTIC_ON) if kind == 'heuristic' else (PORT, ())
        analysis = kind == 'related'
        path = write_pcap(os.path.join(self.workdir, f'{tag}.pcap'), payloads, dst)
        problem = check_capture(self.target, path, self.ports_file, extra, analysis)
        if problem is None:
            os.unlink(path)
            return 'datagrams', len(payloads), None
        culprits = narrow(self.target, payloads, self.workdir, self.ports_file, tag, dst, extra, analysis)
        os.makedirs(self.args.out, exist_ok=True)
        saved = write_pcap(os.path.join(self.args.out, f'fuzz-seed{self.args.seed}-{tag}.pcap'), culprits, dst)
        return 'datagrams', len(payloads), (f'{kind} batch {index} (seed {self.args.seed}): {problem}\n'
                               f'  offending datagram(s): {saved} ({len(culprits)} of {len(payloads)})\n'
                               f'  repeat with: fuzz/fuzz.py run --seed {self.args.seed} --only {kind}:{index}')

    def port_file_case(self, index):
        rng = self.batch_rng('ports', index)
        data = random_port_file(rng)
        path = os.path.join(self.workdir, f'ports-{index}')
        with open(path, 'wb') as f:
            f.write(data)
        status, stdout, stderr = self.target.tshark(['-r', self.empty_capture], path, stdout=subprocess.PIPE)
        lines = [line.decode('utf-8', 'replace') for line in stdout.splitlines()]
        expected, warnings = expected_port_lines(data)
        if status == 0 and stderr.decode('utf-8', 'replace').splitlines() == warnings and lines == expected:
            os.unlink(path)
            return 'port files', 1, None
        os.makedirs(self.args.out, exist_ok=True)
        saved = os.path.join(self.args.out, f'fuzz-seed{self.args.seed}-ports-{index}')
        shutil.copy(path, saved)
        detail = 'timed out' if status is None else f'exit {status}'
        return 'port files', 1, (f'port file {index} (seed {self.args.seed}): {detail}\n'
                   f'  stderr: {stderr.decode("utf-8", "replace")[-2000:]}\n'
                   f'  first differing line: {first_difference(lines, expected)}\n'
                   f'  file: {saved}\n'
                   f'  repeat with: fuzz/fuzz.py run --seed {self.args.seed} --only ports:{index}')

    def missing_port_file(self):
        status, stdout, stderr = self.target.tshark(['-G', 'decodes'], None, stdout=subprocess.PIPE)
        expected = (b"Can't open the ports file! \n"
                    b"Make sure the file exists in the /root directory! \n")
        reason = b'tovik: cannot read the port file /root/ports: no such file or folder'
        if status == 1 and stdout == expected and stderr == reason:
            return 'port files', 1, None
        return 'port files', 1, f'missing port file: exit {status}, stdout {stdout[:200]!r}, stderr {stderr[:2000]!r}'

    def jobs(self):
        """(kind, job): a batch, a related batch (which the analysis runs also
        read) or a port file, for the progress line."""
        args = self.args
        size = args.batch_size
        if args.only:
            kind, index = args.only.split(':')
            index = int(index)
            if kind == 'generated':
                yield 'batch', lambda: self.run_batch(kind, index, self.generated_batch(index, size))
            elif kind == 'mutated':
                seeds = self.seed_payloads()
                yield 'batch', lambda: self.run_batch(kind, index, self.mutated_batch(index, size, seeds))
            elif kind == 'heuristic':
                seeds = self.seed_payloads()
                yield 'batch', lambda: self.run_batch(kind, index, self.heuristic_batch(index, size, seeds))
            elif kind == 'related':
                yield 'related batch', lambda: self.run_batch(kind, index, self.related_batch(index, size))
            else:
                yield 'port file', lambda: self.port_file_case(index)
            return
        if args.port_files:
            yield 'port file', self.missing_port_file
        for index in range(args.port_files):
            yield 'port file', lambda index=index: self.port_file_case(index)
        seeds = self.seed_payloads() if args.mutated or args.heuristic else []
        # Batch 0 of the generated ones holds every cut of the valid datagrams.
        generated_batches = 1 + -(-args.generated // size) if args.generated else 0
        mutated_batches = -(-args.mutated // size) if args.mutated else 0
        heuristic_batches = -(-args.heuristic // size) if args.heuristic else 0
        related_batches = -(-args.related // size) if args.related else 0
        for index in range(max(generated_batches, mutated_batches, heuristic_batches, related_batches)):
            if index < related_batches:
                yield 'related batch', lambda index=index: self.run_batch('related', index,
                                                                         self.related_batch(index, size))
            if index < generated_batches:
                yield 'batch', lambda index=index: self.run_batch('generated', index,
                                                                 self.generated_batch(index, size))
            if index < mutated_batches:
                yield 'batch', lambda index=index: self.run_batch('mutated', index,
                                                                 self.mutated_batch(index, size, seeds))
            if index < heuristic_batches:
                yield 'batch', lambda index=index: self.run_batch('heuristic', index,
                                                                 self.heuristic_batch(index, size, seeds))

    def run(self):
        started = time.monotonic()
        counts = {'datagrams': 0, 'port files': 0}
        jobs = list(self.jobs())
        # Progress in tshark runs: a port file takes one, a batch one per
        # BATCH_RUNS (and ANALYSIS_RUNS), each some twice as long (measured
        # here): the time left goes by that work.
        runs = {'batch': len(BATCH_RUNS), 'related batch': len(BATCH_RUNS) + len(ANALYSIS_RUNS), 'port file': 1}
        work = {kind: 2 * count for kind, count in runs.items()}
        work['port file'] = 1
        progress = Progress('fuzz', 'tshark runs', sum(runs[kind] for kind, _ in jobs),
                            work=sum(work[kind] for kind, _ in jobs))
        try:
            with concurrent.futures.ThreadPoolExecutor(self.args.jobs) as pool:
                futures = {pool.submit(job): job_kind for job_kind, job in jobs}
                for future in concurrent.futures.as_completed(futures):
                    kind, count, failure = future.result()
                    counts[kind] += count
                    progress.advance(runs[futures[future]], work=work[futures[future]],
                                     note=f'{counts["datagrams"]:,} datagrams, {counts["port files"]:,} port files')
                    if failure:
                        self.failures.append(failure)
                        print('FAIL ' + failure, flush=True)
        finally:
            progress.close()
            shutil.rmtree(self.workdir, ignore_errors=True)
        elapsed = time.monotonic() - started
        print(f'fuzz: seed {self.args.seed}: {counts["datagrams"]} datagrams and {counts["port files"]} '
              f'port files in {elapsed:.0f} s: {len(self.failures)} failures')
        return 1 if self.failures else 0


def first_difference(got, expected):
    for number, (a, b) in enumerate(zip(got, expected)):
        if a != b:
            return f'{number}: got {a!r}, expected {b!r}'
    if len(got) != len(expected):
        return f'got {len(got)} lines, expected {len(expected)}'
    return 'none'


def asan_runtime():
    done = subprocess.run(['gcc', '-print-file-name=libasan.so'], capture_output=True, text=True)
    path = done.stdout.strip()
    if done.returncode != 0 or not os.path.isabs(path):
        sys.exit('fuzz: cannot find GCC\'s libasan.so (is gcc installed?)')
    return os.path.realpath(path)


# ---------------------------------------------------------------- memcheck

def memcheck(args):
    plugin = args.plugin or os.path.join(BUILD, 'plugins', 'tovik', 'tovik.so')
    target = Target(plugin, None, args.timeout)
    workdir = tempfile.mkdtemp(prefix='tovik-memcheck-')
    try:
        ports_file = os.path.join(workdir, 'ports')
        with open(ports_file, 'w') as f:
            f.write(f'{PORT}\n')
        generator = PduGenerator(random.Random(f'{args.seed}:memcheck'))
        payloads = generator.every_cut() + [generator.pdu() for _ in range(args.count)]
        payloads = [p for p in payloads if len(p) < 4096 or generator.rng.random() < 0.05]
        payloads += generator.related(args.count // 3)
        # Every other datagram on a port nobody bound, for the heuristic.
        ports = [PORT if n % 2 else UNLISTED_PORT for n in range(len(payloads))]
        capture = write_pcap(os.path.join(workdir, 'memcheck.pcap'), payloads, ports)
        report = os.path.join(workdir, 'memcheck.xml')
        started = time.monotonic()
        status, _, stderr = target.tshark(
            ['valgrind', '--tool=memcheck', '--xml=yes', f'--xml-file={report}', '--error-limit=no',
             '--num-callers=50', '--track-origins=yes', 'tshark', *HEURISTIC_ON, '-n', '-2', '-V',
             '-o', 'tovik.analysis_visible:TRUE', '-z', 'tovik,tree', '-z', 'tovik,flows', '-z', 'tovik,navrel',
             '-z', 'tovik,reports',
             '-r', capture],
            ports_file,
            timeout=args.timeout)
        elapsed = time.monotonic() - started
        if status is None:
            print(f'memcheck: did not finish within {args.timeout} s')
            return 1
        errors = ElementTree.parse(report).getroot().findall('error')
        ours = [e for e in errors if any((frame.findtext('obj') or '').endswith('/tovik.so')
                                         for frame in e.iter('frame'))]
        for error in ours:
            print('memcheck error in tovik.so:', error.findtext('kind'), error.findtext('what') or
                  error.findtext('xwhat/text'))
            for frame in error.iter('frame'):
                print('   ', frame.findtext('fn'), frame.findtext('file') or frame.findtext('obj'),
                      frame.findtext('line') or '')
        print(f'memcheck: seed {args.seed}: {len(payloads)} datagrams in {elapsed:.0f} s: '
              f'{len(ours)} errors in tovik.so ({len(errors)} in all); tshark exited with {status}')
        if status != 0:
            print(stderr.decode('utf-8', 'replace')[:1500])
        return 1 if ours or status != 0 else 0
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest='command', required=True)
    run = commands.add_parser('run', help='fuzz the sanitized plugin')
    run.add_argument('--seed', type=int, default=None, help='random when not given')
    run.add_argument('--generated', type=int, default=20000, help='generated datagrams')
    run.add_argument('--mutated', type=int, default=20000, help='mutated datagrams')
    run.add_argument('--heuristic', type=int, default=10000,
                     help='generated and mutated datagrams on an unlisted port, with the heuristic on')
    run.add_argument('--related', type=int, default=10000,
                     help='datagrams of a few flows and messages, numbers near each other')
    run.add_argument('--port-files', type=int, default=50, help='random port files')
    run.add_argument('--batch-size', type=int, default=2000, help='datagrams per tshark run')
    run.add_argument('--corpus', action='append', default=[], help='more seed captures (classic pcap)')
    run.add_argument('--only', help='repeat one batch: generated:N, mutated:N, heuristic:N, related:N or ports:N')
    run.add_argument('--no-preload', action='store_true', help='for a plugin built without sanitizers')
    run.add_argument('--plugin', help='tovik.so to load (default: the sanitized build)')
    run.add_argument('--jobs', type=int, default=os.cpu_count() or 2)
    run.add_argument('--timeout', type=int, default=600, help='seconds per tshark run')
    run.add_argument('--out', default='fuzz-failures', help='folder for offending datagrams')
    check = commands.add_parser('memcheck', help='valgrind memcheck over generated datagrams')
    check.add_argument('--seed', type=int, default=None)
    check.add_argument('--count', type=int, default=3000)
    check.add_argument('--plugin', help='tovik.so to load (default: the plain build)')
    check.add_argument('--timeout', type=int, default=1800)
    args = parser.parse_args(argv)
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(2**31)
    if args.command == 'memcheck':
        return memcheck(args)
    return Campaign(args).run()


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
