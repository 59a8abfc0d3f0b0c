"""AFL++ with CMPLOG gets past a guard of one-byte compares that libFuzzer does not.

A copy of the project has a guard planted at the start of dissect_tovik: when
bytes 12 to 15 of the datagram (the middle of the transmit time, which the
plugin hands to the host without branching on it) are 7E 51 C3 2A, compared
one byte at a time, a write through a null pointer. libFuzzer gains such bytes
one at a time, by luck and value profiles (docs/fuzzing.md has its times).
AFL++ logs each compare's operands and writes the compared value into the
input where its colorization found the input's bytes. On the first extension
header instead, whose length bytes steer the walk, one run in 11 stalled for
minutes at the third byte (the entry that had reached it held a length of 0,
which colorization cannot vary without changing the path taken).

Here (Debian 12, 15 cores shared with other work, one AFL++ instance)
tools/fuzz-inprocess found this guard after 18 to 56 s of fuzzing, 29 s the
median, in 10 runs, and later, with the row export in the plugin, after 27 to
108 s in 13 runs of 14, 53 s the median (one stalled: below);
this test, builds included, took about 40 s alone and 80 to 110 s beside the
rest of the tests (bash .ci/run). The bound, 240 s of fuzzing a run and two
runs at most, allows for a two-core CI machine running other tests beside it.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)
WORK = os.path.join(os.environ.get('TOVIK_BUILD_DIR', os.path.join(PROJECT, 'build')), 'fuzz-planted')
COPY = os.path.join(WORK, 'project')
BUILD = os.path.join(WORK, 'build')

GUARD_VALUE = bytes([0x7E, 0x51, 0xC3, 0x2A])
GUARD_OFFSET = 12  # the middle of the transmit time (bytes 10-17), a value the plugin only shows
FUZZING_SECONDS = 240
# A run from the seeds, its AFL++ instance started afresh, stalls now and then
# (one of 24 here): the entry that reached a byte gets one comparison-logging
# run, and when its colorization fails only havoc's luck is left. A second
# run is independent of the first, so two make a stall on CI unlikely.
ATTEMPTS = 2

DEFINITION = re.compile(r'^int dissect_tovik\(tvbuff_t \*tvb,[^)]*\)\n\{\n', re.M)
# One compare a byte, as the plugin's own guards read them.
GUARD = (f'    if (tvb_captured_length(tvb) >= {GUARD_OFFSET + 4} && ' +
         ' &&\n        '.join(f'tvb_get_guint8(tvb, {GUARD_OFFSET + i}) == 0x{b:02X}' for i, b in enumerate(GUARD_VALUE)) +
         ')\n        *static_cast<volatile int *>(nullptr) = 1;\n')


def plant_guard():
    shutil.rmtree(WORK, ignore_errors=True)
    shutil.copytree(PROJECT, COPY, ignore=shutil.ignore_patterns('.git', 'build*', '__pycache__', 'fuzz-failures'))
    path = os.path.join(COPY, 'plugins', 'tovik', 'dissector.cpp')
    with open(path) as f:
        source = f.read()
    definition = DEFINITION.search(source)
    if definition is None:
        raise AssertionError(f"{path}: dissect_tovik's definition not found, so no guard could be planted")
    with open(path, 'w') as f:
        f.write(source[:definition.end()] + GUARD + source[definition.end():])


def fuzz_inprocess_in_copy(*args):
    done = subprocess.run([sys.executable, os.path.join(COPY, 'tools', 'fuzz-inprocess'), *args, '--build', BUILD],
                          capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


@unittest.skipIf(shutil.which('clang++-16') is None or shutil.which('afl-fuzz') is None
                 or shutil.which('afl-clang-fast++') is None,
                 'clang-16 or afl++ is not installed: both engines are built on Debian 12 only')
class PlantedGuard(unittest.TestCase):

    def test_afl_with_cmplog_finds_the_guard_and_the_report_names_the_plugin(self):
        plant_guard()
        for attempt in range(ATTEMPTS):
            status, output = fuzz_inprocess_in_copy('datagram', '--engine', 'afl', '--jobs', '1',
                                                    '--seconds', str(FUZZING_SECONDS))
            print(output)
            if status != 0 or 'finds: none' not in output:
                break  # a find, or a failure the assertions below describe
        self.assertEqual(status, 1, output)
        # the one instance, with CMPLOG, found it
        self.assertRegex(output, r'AFL\+\+ 1 \(1 with CMPLOG\)')
        found = re.search(r'AFL\+\+ crash \(signal \d+\), found by AFL\+\+ \w+ \(CMPLOG\) after (\d+) s', output)
        self.assertIsNotNone(found, output)
        self.assertLess(int(found.group(1)), FUZZING_SECONDS, output)
        # replayed on the sanitized build, where the stack shows whose it is
        self.assertRegex(output, r'in the plugin \(replayed on the sanitized build\): .*(SEGV|null pointer)')
        reproducer = re.search(r'reproducer: (\S+/afl-crash-\w+)', output).group(1)
        with open(reproducer, 'rb') as f:
            data = f.read()
        self.assertEqual(data[GUARD_OFFSET:GUARD_OFFSET + 4], GUARD_VALUE)
        # no seed held the value: AFL++ made it
        seeds = os.path.join(BUILD, 'seeds', 'datagram')
        for name in os.listdir(seeds):
            with open(os.path.join(seeds, name), 'rb') as f:
                self.assertNotEqual(f.read()[GUARD_OFFSET:GUARD_OFFSET + 4], GUARD_VALUE, name)
        # the command printed repeats the find
        repeat = re.search(r'repeat: (.+)', output.split(reproducer, 1)[1]).group(1).split()
        done = subprocess.run(repeat, capture_output=True, text=True)
        self.assertNotEqual(done.returncode, 0)
        self.assertRegex(done.stderr, r'dissector\.cpp:\d+')


if __name__ == '__main__':
    unittest.main()
