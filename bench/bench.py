#!/usr/bin/env python3
"""Measures what the TOVIK plugin costs per datagram, next to tshark's own floor.

    bench.py generate [--count N] [--seed N] OUT.pcap
    bench.py run [--count N] [--pairs N] [--callgrind-count N] [--no-callgrind]
    bench.py heuristic [--callgrind-count N] [--acceptance-count N]
    bench.py memory [--count N]

The benchmark mix (`generate`): half little-endian and half big-endian
datagrams, each with a chain of 2 to 6 extensions drawn evenly from eleven
kinds -- GPS with every field (mask 0xFF), GPS with a random mask, flow, host
IPv4, host 16-byte, Velantor SA (1000), Velantor SA Status (1002, 12 bytes),
Velantor SA Redline Aspect (1003), Ebrin (1013), Navrel data (1024) and
Navrel control (1025) -- with plausible values, and code 0 at the end.

`run` times tshark in bin/tovik-run's namespace in two setups:
  floor   no plugin, and the port forced to plain data (-d udp.port==5555,data)
          so that UDP's heuristics do not run;
  plugin  this build's tovik.so, with the port in the port file;
and in four modes: details (-V, a tree is built), columns (plain -r, no tree),
filter (-Y on one field: a data field for the floor, a typed one for the
plugin) and export (-T fields with five fields, likewise).
The runs alternate floor, plugin, floor, plugin ...; the medians are printed
with the ratio plugin/floor, the time per datagram net of start-up (the
median run on an empty capture), and the peak memory of each.

Beside the timings, which move by 10-20 % on shared machines, callgrind counts
the instructions of the per-packet work (dissection, columns, printing the
tree) on a smaller capture with and without the plugin, each less a run on an
empty capture: the plugin's marginal instructions per
datagram and per tree item it adds, split into the instructions inside
tovik.so itself and those of the host on the plugin's behalf (adding, formatting
and printing the items, the columns, the trace lines); and, without -V, the
per-packet instructions of the columns, filter and export modes.

`heuristic` counts what enabling the heuristic costs in columns mode on UDP
traffic that is not TOVIK, and how many random payloads that begin with the
magic the rule takes.
"""

import argparse
import math
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

from tovikgen.mix import MIXES, benchmark_datagrams, hostile_datagrams
from tovikgen.pcap import PORT, write_pcap
from tovikgen.progress import Progress

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)
RUNNER = os.path.join(PROJECT, 'bin', 'tovik-run')
BUILD = os.environ.get('TOVIK_BUILD_DIR', os.path.join(PROJECT, 'build'))
ENV = dict(os.environ, TZ='UTC', LC_ALL='C')

# The progress line counts tshark runs; the time left goes by their rough
# seconds here (only the ratios matter), set for the command in main.
RUN_SECONDS = {'plain': 1.0}
progress = Progress('bench', 'runs', 0, quiet=True)  # main's takes over


def ran(kind='plain'):
    progress.advance(work=RUN_SECONDS[kind])


def run_seconds(args):
    """Seconds a run takes here, by kind: tshark starts in 0.3 s and takes
    microseconds a datagram by mode (the floor's and the plugin's between);
    valgrind's callgrind starts in about 12 s and dissects some 200 times slower."""
    if args.command == 'heuristic':
        return {'plain': 0.3 + args.acceptance_count * 8e-6, 'callgrind': 11.6 + args.callgrind_count * 1.5e-3}
    if args.command == 'memory':
        return {'columns': 0.35 + args.count * 7e-6}
    per_datagram = {'details': 42e-6, 'columns': 7e-6, 'filter': 8e-6, 'export': 29e-6}
    return {'plain': 0.5, 'empty': 0.35, 'callgrind': 11.6 + args.callgrind_count * 2.5e-3,
            **{mode: 0.35 + args.count * seconds for mode, seconds in per_datagram.items()}}


def planned_runs(args, setups):
    """The runs `run` and `heuristic` will make, by kind (keep in step with them)."""
    if args.command == 'heuristic':
        return {'plain': 2, 'callgrind': 8}
    if args.command == 'memory':
        return {'columns': 3 * 3}
    runs = {'plain': 0, 'callgrind': 0, 'empty': 0}
    if not args.no_timings:
        for mode in MODES:
            runs[mode] = len(setups) * (1 + args.pairs)
        runs['empty'] += len(MODES) * len(setups) * args.pairs
    if not args.no_callgrind:
        runs['callgrind'] += len(setups) * (2 + 3 * 4)
        runs['plain'] += len(setups) + 1
    return runs


# ---------------------------------------------------------------- running

class Setup:
    def __init__(self, name, runner_args, tshark_args, ports_file):
        self.name = name
        self.runner_args = runner_args
        self.tshark_args = tshark_args
        self.ports_file = ports_file

    def command(self, capture, mode_args, wrapper=()):
        return ([RUNNER, '--clean-root', *self.runner_args, '--ports', self.ports_file, *wrapper, 'tshark', '-n',
                 *self.tshark_args, *mode_args, '-r', capture])


def floor_and_plugin(ports_file, plugin, options=()):
    preferences = [a for option in options for a in ('-o', option)]
    return [Setup('floor', ['--no-plugin'], ['-d', f'udp.port=={PORT},data'], ports_file),
            Setup('plugin', ['--plugin', plugin], preferences, ports_file)]


def timed(command, kind):
    """Wall time in seconds and peak resident memory in KiB of a command and its
    children; kind: the mode of a run on the capture, or 'empty'."""
    started = time.perf_counter()
    with open(os.devnull, 'wb') as sink:
        process = subprocess.Popen(command, stdout=sink, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                   env=ENV)
        _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - started
    ran(kind)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f'bench: failed: {" ".join(command)}')
    return elapsed, usage.ru_maxrss


# Each mode's arguments for the floor and for the plugin: the same work, on a
# data field for the floor and on typed fields for the plugin.
EXPORTED = ['tovik.gps.latitude', 'tovik.gps.longitude', 'tovik.flow.name', 'tovik.navrel.block_id',
            'tovik.host.ipv4']
MODES = {
    'details': {'floor': ['-V'], 'plugin': ['-V']},
    'columns': {'floor': [], 'plugin': []},
    'filter': {'floor': ['-Y', 'data.len >= 60'], 'plugin': ['-Y', 'tovik.gps.satellites >= 8']},
    'export': {'floor': ['-T', 'fields', *[a for _ in range(5) for a in ('-e', 'data.len')]],
               'plugin': ['-T', 'fields', *[a for name in EXPORTED for a in ('-e', name)]]},
}


def run_timings(args, setups, capture, empty):
    results = {}
    for mode, arguments in MODES.items():
        progress.note = f'timings, {mode} mode'
        for setup in setups:  # warm the page cache
            timed(setup.command(capture, arguments[setup.name]), mode)
        runs = {setup.name: [] for setup in setups}
        starts = {setup.name: [] for setup in setups}
        for _ in range(args.pairs):
            for setup in setups:
                runs[setup.name].append(timed(setup.command(capture, arguments[setup.name]), mode))
                starts[setup.name].append(timed(setup.command(empty, arguments[setup.name]), 'empty')[0])
        results[mode] = {name: (statistics.median(t for t, _ in runs[name]),
                                statistics.median(starts[name]),
                                max(m for _, m in runs[name])) for name in runs}
    return results


def print_timings(args, results):
    print(f'Timings: {args.count} datagrams, {args.pairs} alternating pairs per mode, medians, '
          f'{os.cpu_count()} cores')
    print(f'{"mode":8} {"setup":7} {"median s":>9} {"start-up s":>10} {"us/datagram":>12} {"peak MiB":>9}')
    for mode, by_setup in results.items():
        for name, (median, start, peak) in by_setup.items():
            per = (median - start) / args.count * 1e6
            print(f'{mode:8} {name:7} {median:9.3f} {start:10.3f} {per:12.2f} {peak / 1024:9.1f}')
        floor, plugin = by_setup['floor'], by_setup['plugin']
        net = ((plugin[0] - plugin[1]) / (floor[0] - floor[1])) if floor[0] > floor[1] else math.nan
        print(f'{mode:8} ratio plugin/floor: {plugin[0] / floor[0]:.3f} (net of start-up {net:.3f}), '
              f'peak memory {(plugin[2] - floor[2]) / 1024:+.1f} MiB')


# ---------------------------------------------------------------- callgrind

PER_PACKET_FUNCTIONS = ('epan_dissect_run_with_taps', 'epan_dissect_fill_in_columns', 'proto_tree_print',
                        'dfilter_apply_edt', 'write_fields_proto_tree')


def callgrind(setup, capture, workdir, tag, mode_args=('-V',)):
    out = os.path.join(workdir, f'callgrind.{tag}')
    # Only the per-packet work is counted: dissection, the columns and the
    # printing of the tree. Start-up is left out, since a thread of the host's
    # start-up makes its count vary from run to run by more than the plugin costs.
    command = setup.command(capture, list(mode_args), wrapper=[
        'valgrind', '--tool=callgrind', f'--callgrind-out-file={out}', '--dump-instr=no',
        *(f'--toggle-collect={function}' for function in PER_PACKET_FUNCTIONS)])
    with open(os.devnull, 'wb') as sink:
        subprocess.run(command, stdout=sink, stderr=subprocess.DEVNULL, check=True, env=ENV)
    ran('callgrind')
    return out


def callgrind_costs(path, object_suffix='/tovik.so'):
    """Total instructions, those inside the object, and those of calls from it to others."""
    names = {'ob': {}, 'fn': {}, 'cob': {}, 'cfn': {}}
    total = inside = calls_out = 0
    current_ob = caller_ob = called_ob = ''
    pending_call = False
    compressed = re.compile(r'^\((\d+)\)(?: (.*))?$')

    def resolve(kind, value):
        table = names['ob' if kind in ('ob', 'cob') else 'fn']
        match = compressed.match(value)
        if not match:
            return value
        number, name = match.groups()
        if name is not None:
            table[number] = name
        return table.get(number, '')

    with open(path, encoding='utf-8', errors='replace') as f:
        for line in f:
            line = line.rstrip('\n')
            if line.startswith('summary:') or line.startswith('totals:'):
                total = int(line.split()[1])
                continue
            if '=' in line and not line[0].isdigit() and not line[0] in '+-*':
                key, _, value = line.partition('=')
                if key == 'ob':
                    current_ob = resolve('ob', value)
                elif key == 'fl' or key == 'fi' or key == 'fe':
                    pass
                elif key == 'fn':
                    caller_ob = current_ob
                    called_ob = current_ob
                elif key == 'cob':
                    called_ob = resolve('cob', value)
                elif key == 'cfn':
                    pass
                elif key == 'calls':
                    pending_call = True
                continue
            if not line or not (line[0].isdigit() or line[0] in '+-*'):
                continue
            parts = line.split()
            cost = int(parts[1]) if len(parts) > 1 else 0
            if pending_call:
                pending_call = False
                if caller_ob.endswith(object_suffix) and not called_ob.endswith(object_suffix):
                    calls_out += cost
                called_ob = caller_ob
            elif caller_ob.endswith(object_suffix):
                inside += cost
    return total, inside, calls_out


def count_items(setup, capture):
    """Tree items per datagram that the plugin adds, and that the floor's data item adds."""
    done = subprocess.run(setup.command(capture, ['-V']), capture_output=True, text=True, env=ENV)
    ran()
    blocks = done.stdout.split('\n\n')
    items = 0
    for block in blocks:
        lines = block.splitlines()
        if 'TOVIK' in lines:
            items += len(lines) - lines.index('TOVIK')
        elif any(line.startswith('Data (') for line in lines):
            items += len(lines) - next(i for i, line in enumerate(lines) if line.startswith('Data ('))
    return items


def count_typed_items(setup, capture):
    """Hidden items under the TOVIK protocol item: the typed values."""
    done = subprocess.run(setup.command(capture, ['-T', 'pdml', '-o', 'tovik.trace_lines:FALSE']),
                          capture_output=True, text=True, env=ENV)
    ran()
    protocols = re.findall(r'<proto name="tovik".*?</proto>', done.stdout, re.S)
    return sum(protocol.count('hide="yes"') for protocol in protocols)


def columns_cost(setup, capture, empty, workdir, tag, mode_args):
    """Per-packet instructions of a run without -V, less an empty capture. The
    host seeds its hash maps at random, which moves such a count by a few
    tenths of a percent: the median of three."""
    empty_total = callgrind_costs(callgrind(setup, empty, workdir, f'{setup.name}-{tag}-empty', mode_args))[0]
    totals = [callgrind_costs(callgrind(setup, capture, workdir, f'{setup.name}-{tag}-{i}', mode_args))[0]
              for i in range(3)]
    return statistics.median(totals) - empty_total


def run_callgrind(args, workdir, setups):
    small = write_pcap(os.path.join(workdir, 'callgrind.pcap'),
                       MIXES[args.mix](args.callgrind_count, args.seed + 1))
    empty = write_pcap(os.path.join(workdir, 'empty.pcap'), [])
    costs = {}
    progress.note = 'callgrind, details mode'
    for setup in setups:
        costs[setup.name] = (callgrind_costs(callgrind(setup, small, workdir, setup.name + '-small')),
                             callgrind_costs(callgrind(setup, empty, workdir, setup.name + '-empty')))
    n = args.callgrind_count
    floor_small, floor_empty = costs['floor']
    plugin_small, plugin_empty = costs['plugin']
    floor_per = (floor_small[0] - floor_empty[0]) / n
    plugin_per = (plugin_small[0] - plugin_empty[0]) / n
    marginal = plugin_per - floor_per
    inside = (plugin_small[1] - plugin_empty[1]) / n
    calls_out = (plugin_small[2] - plugin_empty[2]) / n
    plugin_items = count_items(setups[1], small) / n
    data_items = count_items(setups[0], small) / n
    net_items = plugin_items - data_items
    host_share = marginal - inside
    print(f'Callgrind, details mode (-V), {n} datagrams of the same mix, each run less an empty capture:')
    print(f'  floor:  {floor_per:10.0f} instructions per datagram ({data_items:.1f} data items)')
    print(f'  plugin: {plugin_per:10.0f} instructions per datagram ({plugin_items:.1f} TOVIK items)')
    print(f'  marginal: {marginal:.0f} instructions per datagram, {net_items:.1f} items more than the floor: '
          f'{marginal / net_items:.0f} per item')
    print(f'    inside tovik.so itself: {inside:.0f} per datagram ({inside / marginal:.1%}), '
          f'{inside / net_items:.0f} per item')
    print(f'    the host on the plugin\'s behalf: {host_share:.0f} per datagram, {host_share / net_items:.0f} per item '
          f'(everything outside tovik.so, less the floor; tovik.so\'s own calls into the host and libc '
          f'take {calls_out:.0f} per datagram, the rest is printing)')
    print(f'  plugin per item / host per item: {marginal / host_share:.3f}')
    print(f'  details, plugin/floor: {plugin_per / floor_per:.3f} instructions per datagram')
    typed = count_typed_items(setups[1], small) / n
    print(f'  typed (hidden) items: {typed:.1f} per datagram')
    for mode in ('columns', 'filter', 'export'):
        progress.note = f'callgrind, {mode} mode'
        per_datagram = {setup.name: columns_cost(setup, small, empty, workdir, mode, MODES[mode][setup.name]) / n
                        for setup in setups}
        print(f'Callgrind, {mode} mode ({" ".join(MODES[mode]["plugin"]) or "no tree"}), median of 3: '
              f'floor {per_datagram["floor"]:.0f}, plugin {per_datagram["plugin"]:.0f} instructions per datagram: '
              f'plugin/floor {per_datagram["plugin"] / per_datagram["floor"]:.3f}')
    if args.annotate:
        subprocess.run(['callgrind_annotate', '--inclusive=yes', os.path.join(workdir, 'callgrind.plugin-small')],
                       check=False)


# ---------------------------------------------------------------- the heuristic

UNLISTED_PORT = 7777
HEURISTIC_ON = ['--enable-heuristic', 'tovik_udp']


def random_payloads(rng, count, magic_share):
    """Random UDP payloads of 2 to 512 bytes; magic_share of them begin with AD BE or BE AD."""
    payloads = []
    for _ in range(count):
        data = rng.randbytes(rng.randrange(2, 513))
        if rng.random() < magic_share:
            data = rng.choice((b'\xad\xbe', b'\xbe\xad')) + data[2:]
        payloads.append(data)
    return payloads


def run_heuristic(args, workdir, ports_file):
    rng = random.Random(args.seed)
    setup = Setup('plugin', ['--plugin', args.plugin], [], ports_file)
    n = args.callgrind_count
    # Not TOVIK: the floor's payloads (plain data on a port nobody bound is
    # what UDP's heuristics see) and random ones, half with the magic.
    payloads = random_payloads(rng, n, 0.5)
    capture = write_pcap(os.path.join(workdir, 'heuristic.pcap'), payloads, UNLISTED_PORT)
    empty = write_pcap(os.path.join(workdir, 'empty.pcap'), [])
    taken = subprocess.run(setup.command(capture, [*HEURISTIC_ON, '-Y', 'tovik']), capture_output=True,
                           text=True, env=ENV).stdout.count('TOVIK')
    ran()
    off = columns_cost(setup, capture, empty, workdir, 'heuristic-off', []) / n
    on = columns_cost(setup, capture, empty, workdir, 'heuristic-on', HEURISTIC_ON) / n
    print(f'Callgrind, columns mode, {n} random UDP payloads on port {UNLISTED_PORT} (half begin with the magic; '
          f'{taken} taken), median of 3: heuristic off {off:.0f}, on {on:.0f} instructions per datagram: '
          f'on/off {on / off:.4f}')
    total = args.acceptance_count
    magic = write_pcap(os.path.join(workdir, 'magic.pcap'), random_payloads(rng, total, 1.0), UNLISTED_PORT)
    done = subprocess.run(setup.command(magic, [*HEURISTIC_ON, '-Y', 'tovik', '-T', 'fields', '-e', 'frame.number']),
                          capture_output=True, text=True, env=ENV)
    ran()
    accepted = sum(1 for line in done.stdout.splitlines() if line.isdigit())
    print(f'The rule takes {accepted} of {total} random payloads of 2 to 512 bytes that begin with AD BE or BE AD')


def run_memory(args, workdir, ports_file):
    """Peak memory of one pass over datagrams that each open a new flow and a
    new message, without and with the analysis, next to the floor."""
    capture = write_pcap(os.path.join(workdir, 'hostile.pcap'), hostile_datagrams(args.count, args.seed))
    setups = [*floor_and_plugin(ports_file, args.plugin, ['tovik.analyze_sequences:FALSE']),
              Setup('analysis', ['--plugin', args.plugin], [], ports_file)]
    peaks = {}
    for setup in setups:
        peaks[setup.name] = statistics.median(timed(setup.command(capture, []), 'columns')[1] for _ in range(3))
    records = 2 * args.count
    print(f'Peak memory, one pass without a tree over {args.count} datagrams, each opening a flow and a Navrel '
          f'message of its own ({records} analysed records):')
    for name, peak in peaks.items():
        print(f'  {name:8} {peak / 1024:8.1f} MiB')
    extra = (peaks['analysis'] - peaks['plugin']) * 1024
    print(f'  the analysis: {extra / 2**20:+.1f} MiB, {extra / records:.0f} bytes per analysed record')


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest='command', required=True)
    generate = commands.add_parser('generate', help='write a benchmark capture')
    generate.add_argument('--count', type=int, default=100000)
    generate.add_argument('--seed', type=int, default=1)
    generate.add_argument('output')
    run = commands.add_parser('run', help='time the floor and the plugin')
    run.add_argument('--count', type=int, default=100000)
    run.add_argument('--seed', type=int, default=1)
    run.add_argument('--pairs', type=int, default=5)
    run.add_argument('--callgrind-count', type=int, default=3000)
    run.add_argument('--no-callgrind', action='store_true')
    run.add_argument('--no-timings', action='store_true')
    run.add_argument('--annotate', action='store_true', help='print callgrind_annotate of the plugin run')
    run.add_argument('--plugin', default=os.path.join(BUILD, 'plugins', 'tovik', 'tovik.so'))
    run.add_argument('--option', action='append', default=[], metavar='PREF:VALUE',
                     help='a preference for the plugin\'s runs, e.g. tovik.analyze_sequences:FALSE')
    run.add_argument('--mix', choices=sorted(MIXES), default='project',
                     help='project: the mix above; analysis: flows and messages as a sensor network sends them')
    memory = commands.add_parser('memory', help='peak memory of the analysis on hostile datagrams')
    memory.add_argument('--count', type=int, default=100000)
    memory.add_argument('--seed', type=int, default=1)
    memory.add_argument('--plugin', default=os.path.join(BUILD, 'plugins', 'tovik', 'tovik.so'))
    heuristic = commands.add_parser('heuristic', help='what the heuristic costs on traffic that is not TOVIK')
    heuristic.add_argument('--seed', type=int, default=1)
    heuristic.add_argument('--callgrind-count', type=int, default=3000)
    heuristic.add_argument('--acceptance-count', type=int, default=1000000)
    heuristic.add_argument('--plugin', default=os.path.join(BUILD, 'plugins', 'tovik', 'tovik.so'))
    args = parser.parse_args(argv)

    if args.command == 'generate':
        write_pcap(args.output, benchmark_datagrams(args.count, args.seed))
        return 0
    with tempfile.TemporaryDirectory(prefix='tovik-bench-') as workdir:
        ports_file = os.path.join(workdir, 'ports')
        with open(ports_file, 'w') as f:
            f.write(f'{PORT}\n')
        setups = floor_and_plugin(ports_file, args.plugin, getattr(args, 'option', []))
        runs = planned_runs(args, setups)
        RUN_SECONDS.update(run_seconds(args))
        global progress
        progress = Progress('bench', 'runs', sum(runs.values()),
                            work=sum(RUN_SECONDS[kind] * count for kind, count in runs.items()))
        try:
            if args.command == 'heuristic':
                run_heuristic(args, workdir, ports_file)
                return 0
            if args.command == 'memory':
                run_memory(args, workdir, ports_file)
                return 0
            if not args.no_timings:
                capture = write_pcap(os.path.join(workdir, 'bench.pcap'), MIXES[args.mix](args.count, args.seed))
                empty = write_pcap(os.path.join(workdir, 'empty.pcap'), [])
                print_timings(args, run_timings(args, setups, capture, empty))
            if not args.no_callgrind:
                run_callgrind(args, workdir, setups)
        finally:
            progress.close()
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
