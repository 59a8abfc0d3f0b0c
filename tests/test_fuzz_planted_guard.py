"""AFL++ with CMPLOG gets past a guard of one-byte compares that libFuzzer does not.

A copy of the project has a guard planted at the start of dissect_tovik: when
the first extension header's four bytes are 7E 51 C3 2A, compared one byte at
a time, a write through a null pointer. libFuzzer did not pass such a guard in
10 minutes on 1 or 8 jobs, with or without value profiles (each byte is a new
edge, but nothing leads it to the next value). AFL++'s comparison logging reads
the operands and writes them into the input. Here (Debian 12, 15 shared
cores, one AFL++ instance) tools/fuzz-inprocess found it after 6 to 33 s of
fuzzing in 8 runs; this test's whole run, builds included, took 46 s. The
bound allows for a two-core CI machine running other tests beside it.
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
GUARD_OFFSET = 18  # the first extension header, after the 18-byte TOVIK header
FUZZING_SECONDS = 240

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
        status, output = fuzz_inprocess_in_copy('datagram', '--engine', 'afl', '--jobs', '1',
                                                '--seconds', str(FUZZING_SECONDS))
        print(output)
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
