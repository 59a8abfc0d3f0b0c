"""AFL++ with CMPLOG gets past a guard of one-byte compares deep in a decoder.

A copy of the project has a guard planted in the Navrel data decoder (code
1024), after its first read: when bytes 20 to 23 of the extension's body (the
eight bytes after the total that the plugin shows by a label alone) hold the
guard's value, compared one tvb_get_guint8 at a time, a write through a null
pointer. The fault lies past the header, the walk, the lookup of the code and
the decision to decode, so a fuzzer must first make a Navrel data extension
that reaches it. fuzz/planted.py plants it the same way in any decoder, and
times each (docs/fuzzing.md has the times).

libFuzzer gains such bytes one at a time, by luck and value profiles. AFL++
logs each compare's operands and writes the compared value into the input
where its colorization found the input's bytes; the plugin does not branch on
these bytes, so colorization can vary them. The bound, 240 s of fuzzing a run
and two runs at most, allows for a two-core CI machine running other tests
beside it (a run stalls now and then: docs/fuzzing.md).
"""

import os
import re
import shutil
import subprocess
import unittest

import planted

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)

WORK = os.path.join(os.environ.get('TOVIK_BUILD_DIR', os.path.join(PROJECT, 'build')), 'fuzz-planted')
COPY = os.path.join(WORK, 'project')
BUILD = os.path.join(WORK, 'build')

DECODER = 'navrel_data'
FUZZING_SECONDS = 240
# A run from the seeds, its AFL++ instance started afresh, stalls now and then:
# the entry that reached a byte gets one comparison-logging run, and when its
# colorization fails only havoc's luck is left. A second run is independent
# of the first, so two make a stall on CI unlikely.
ATTEMPTS = 2


@unittest.skipIf(shutil.which('clang++-16') is None or shutil.which('afl-fuzz') is None
                 or shutil.which('afl-clang-fast++') is None,
                 'clang-16 or afl++ is not installed: both engines are built on Debian 12 only')
class PlantedGuard(unittest.TestCase):

    def test_afl_with_cmplog_finds_a_guard_deep_in_a_decoder_and_the_report_names_the_plugin(self):
        shutil.rmtree(WORK, ignore_errors=True)
        planted.planted_copy(DECODER, COPY)
        value = planted.guard_value(DECODER)
        for attempt in range(ATTEMPTS):
            planted.fresh_start(BUILD)
            status, output = planted.fuzz_copy(COPY, BUILD, FUZZING_SECONDS, ['--engine', 'afl', '--jobs', '1'])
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
        self.assertIn(value, data)
        # in a Navrel data extension: its code before the value, in either byte order
        self.assertTrue(any(code in data[:data.index(value)] for code in (b'\x04\x00', b'\x00\x04')), data.hex())
        # no seed held the value: AFL++ made it
        seeds = os.path.join(BUILD, 'seeds', 'datagram')
        for name in os.listdir(seeds):
            with open(os.path.join(seeds, name), 'rb') as f:
                self.assertNotIn(value, f.read(), name)
        # the command printed repeats the find, with a stack through the decoder
        repeat = re.search(r'repeat: (.+)', output.split(reproducer, 1)[1]).group(1).split()
        done = subprocess.run(repeat, capture_output=True, text=True)
        self.assertNotEqual(done.returncode, 0)
        self.assertRegex(done.stderr, r'decode_navrel_data.*decoders\.cpp:\d+')


if __name__ == '__main__':
    unittest.main()
