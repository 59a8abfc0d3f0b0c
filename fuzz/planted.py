#!/usr/bin/env python3
"""Plants a fault deep in a decoder of a copy of the project and times how
long fuzz/fuzz-inprocess takes to find it.

    planted.py [--decoders NAME,...] [--runs N] [--seconds S] [--parallel P]
               [--work DIR] [-- FUZZ-INPROCESS OPTIONS...]

The fault: in the decoder's body, after its first read, a guard of four
one-byte compares on bytes of the extension's body (read through the host's
tvb_get_guint8, each byte its own compare) and behind it a write through a
null pointer. Each decoder is planted in a copy of its own (no .git, no
builds) under DIR (default build/fuzz-planted-bench), built once; each run
starts from the seeds, with an empty corpus, and fuzzes the datagram target
for at most S seconds (default 600) with the options given after `--`
(default: fuzz/fuzz-inprocess's own, both engines; --jobs 3, say). P runs go
at once (default 1). The plugin's own sources are never changed.

NAME is one of: gps, flow, host, velantor_sa, velantor_status,
velantor_redline, ebrin, navrel_data, navrel_control (default: all of them).

Prints a line for each run (found after how many seconds of fuzzing, by which
engine, or not found; the run's report is kept in DIR/NAME/run-N.log) and a
table for each decoder; exits 1 when a run failed
otherwise than by finding the fault or by running out of time, else 0.
"""

import argparse
import concurrent.futures
import glob
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)
VERSION = '1.0'

# Where each guard looks: bytes from the body's start, and why there. The
# bytes are ones the plugin's own code does not branch on where it can be
# helped, since AFL++'s colorization can only place a compared value in
# bytes it may vary without changing the path (docs/fuzzing.md).
PLANTS = {
    'gps': ('decode_gps', 27, "the body's last four bytes: unread when the mask leaves out the last fields"),
    'flow': ('decode_flow', 8, 'the sequence number, after the name'),
    'host': ('decode_host', 5, 'after an IPv4 address: unread in a body of the usual 17 bytes'),
    'velantor_sa': ('decode_velantor_sa', 0, 'the Tressavel id'),
    'velantor_status': ('decode_velantor_status', 0, "the status bytes' first four"),
    'velantor_redline': ('decode_velantor_redline', 0, 'the redline aspect'),
    'ebrin': ('decode_ebrin', 0, 'the Ebrin data'),
    'navrel_data': ('decode_navrel_data', 20, 'the eight unnamed bytes after the total, their first four'),
    'navrel_control': ('decode_navrel_control', 25, 'the missing data message, after the missing source'),
}
DEFAULT_DECODERS = tuple(PLANTS)

DEFINITION = r'\bvoid\s+{name}\s*\(\s*const\s+ExtensionBody\s*&\s*(\w+)\s*\)\s*\{{'
# A read of the body: the decoders' reader, or the host's calls themselves.
READ = re.compile(r'\b\w+\.(uint8|int32|single|real|seconds|ipv4|long_address|session_key|flow_name|bytes)\s*\(|'
                  r'\btvb_(get_\w+|memcpy|ensure_bytes_exist)\s*\(')
FOUND = re.compile(r'finds: .*the first after (\d+) s, by (.+)$', re.M)


def guard_value(name):
    """Four bytes of the decoder's own, none of them zero."""
    return bytes(b | 1 for b in hashlib.sha1(f'planted:{name}'.encode()).digest()[:4])


def plant(source, name):
    """The source with the guard planted in the decoder of that name."""
    function, offset, _ = PLANTS[name]
    definition = re.search(DEFINITION.format(name=re.escape(function)), source)
    if definition is None:
        raise ValueError(f"{function}'s definition (void {function}(const ExtensionBody &...)) not found")
    parameter = definition.group(1)
    # the body: up to the brace that closes the definition's
    depth, end = 1, definition.end()
    while depth and end < len(source):
        depth += {'{': 1, '}': -1}.get(source[end], 0)
        end += 1
    body = source[definition.end():end]
    read = READ.search(body)
    # after the statement that reads first; at the start when none does
    at = definition.end()
    if read is not None:
        at = definition.end() + body.index(';', read.end()) + 1
        at = source.index('\n', at) + 1
    else:
        at = source.index('\n', at) + 1
    value = guard_value(name)
    bytes_at = [f'{parameter}.offset + {offset + i}' for i in range(4)]
    guard = (f'    if (tvb_bytes_exist({parameter}.tvb, {bytes_at[0]}, 4) &&\n        ' +
             ' &&\n        '.join(f'tvb_get_guint8({parameter}.tvb, {at_}) == 0x{b:02X}'
                                  for at_, b in zip(bytes_at, value)) +
             ')\n        *static_cast<volatile int *>(nullptr) = 1;\n')
    return source[:at] + guard + source[at:]


def planted_copy(name, folder):
    """A copy of the project in folder with the guard planted in the decoder of that name."""
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(PROJECT, folder, ignore=shutil.ignore_patterns('.git', 'build*', '__pycache__', 'fuzz-failures'))
    path = os.path.join(folder, 'plugins', 'tovik', 'decoders.cpp')
    with open(path) as f:
        source = f.read()
    try:
        planted = plant(source, name)
    except ValueError as error:
        raise ValueError(f'{path}: {error}, so no guard could be planted') from None
    with open(path, 'w') as f:
        f.write(planted)


def fresh_start(build):
    """What a run keeps for the next (its corpus, finds, AFL++'s state) removed: each run starts from the seeds."""
    for kept in ('corpus', 'finds', 'afl-sync', 'afl-queue', 'logs'):
        shutil.rmtree(os.path.join(build, kept), ignore_errors=True)


def fuzz_copy(copy, build, seconds, options):
    """One run of the copy's fuzz/fuzz-inprocess: (exit status, output)."""
    done = subprocess.run([sys.executable, os.path.join(copy, 'fuzz', 'fuzz-inprocess'), 'datagram',
                           '--seconds', str(seconds), '--build', build, *options],
                          capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def judge(status, output, name):
    """(seconds, who) when the run found the planted fault, None when it found nothing; ValueError otherwise."""
    if status == 0 and 'finds: none' in output:
        return None
    found = FOUND.search(output)
    if status != 1 or found is None:
        raise ValueError(f'the run ended with status {status} without the planted fault:\n{output}')
    if not re.search(r'in the plugin( \(replayed on the sanitized build\))?: .*(SEGV|null pointer)', output):
        raise ValueError(f'the find is not the planted fault in the plugin:\n{output}')
    for reproducer in re.findall(r'reproducer: (\S+)', output):
        with open(reproducer, 'rb') as f:
            if guard_value(name) in f.read():
                return int(found.group(1)), found.group(2)
    raise ValueError(f"no reproducer holds the guard's four bytes:\n{output}")


def main(argv):
    if '--' in argv:
        split = argv.index('--')
        argv, options = argv[:split], argv[split + 1:]
    else:
        options = []
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--version', action='version', version=f'%(prog)s {VERSION}')
    parser.add_argument('--decoders', default=','.join(DEFAULT_DECODERS))
    parser.add_argument('--runs', type=int, default=1)
    parser.add_argument('--seconds', type=int, default=600)
    parser.add_argument('--parallel', type=int, default=1)
    parser.add_argument('--work', default=os.path.join(os.environ.get('TOVIK_BUILD_DIR', os.path.join(PROJECT, 'build')),
                                                       'fuzz-planted-bench'))
    args = parser.parse_args(argv)
    names = [n for n in args.decoders.split(',') if n]
    unknown = [n for n in names if n not in PLANTS]
    if unknown or not names:
        parser.exit(2, f'planted.py: --decoders: unknown {", ".join(unknown) or "(none given)"} '
                       f'(known: {", ".join(PLANTS)})\n')
    if args.runs < 1 or args.seconds < 1 or args.parallel < 1:
        parser.exit(2, 'planted.py: --runs, --seconds and --parallel must be at least 1\n')
    work = os.path.abspath(args.work)
    for name in names:
        try:
            planted_copy(name, os.path.join(work, name, 'project'))
        except ValueError as error:
            parser.exit(2, f'planted.py: {error}\n')
    print(f'planted.py: {", ".join(names)}: {args.runs} run(s) each of at most {args.seconds} s, {args.parallel} at '
          f'once, fuzz/fuzz-inprocess datagram {" ".join(options) or "(its defaults)"}', flush=True)

    def one_run(name, run):
        # The runs of one decoder share its build, so they go one after another.
        copy = os.path.join(work, name, 'project')
        build = os.path.join(work, name, 'build')
        results = []
        for number in range(run):
            fresh_start(build)
            status, output = fuzz_copy(copy, build, args.seconds, options)
            # kept beside those of earlier invocations
            log = os.path.join(work, name, f'run-{len(glob.glob(os.path.join(work, name, "run-*.log"))) + 1}.log')
            with open(log, 'w') as f:
                f.write(output)
            try:
                result = judge(status, output, name)
            except ValueError as error:
                print(f'  {name} run {number + 1}: failed: {str(error).splitlines()[0]} (log: {log})', flush=True)
                results.append(('failed', None))
                continue
            if result is None:
                print(f'  {name} run {number + 1}: not found in {args.seconds} s', flush=True)
                results.append(('missed', None))
            else:
                print(f'  {name} run {number + 1}: found after {result[0]} s, by {result[1]}', flush=True)
                results.append(('found', result[0]))
        return name, results

    with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool:
        outcomes = dict(pool.map(lambda name: one_run(name, args.runs), names))
    print(f'{"decoder":<18} {"bytes":<18} {"found":>6} {"times (s)":<24} median')
    failed = False
    for name in names:
        times = [t for kind, t in outcomes[name] if kind == 'found']
        failed |= any(kind == 'failed' for kind, _ in outcomes[name])
        shown = ', '.join(str(t) if kind == 'found' else f'>{args.seconds}' if kind == 'missed' else 'failed'
                          for kind, t in outcomes[name])
        offset = PLANTS[name][1]
        print(f'{name:<18} {f"body {offset}-{offset + 3}":<18} {f"{len(times)}/{args.runs}":>6} {shown:<24} '
              f'{statistics.median(times) if times else "-"}')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
