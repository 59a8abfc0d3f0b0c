"""A bounded run of each in-process fuzz target, with both engines where AFL++ is
installed (fuzz/fuzz-inprocess has the long runs)."""

import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(os.path.dirname(HERE), 'fuzz', 'fuzz-inprocess')
BUILD = os.path.join(os.environ.get('TOVIK_BUILD_DIR', os.path.join(os.path.dirname(HERE), 'build')),
                     'fuzz-inprocess')


AFL_INSTALLED = shutil.which('afl-fuzz') is not None and shutil.which('afl-clang-fast++') is not None


def fuzz_inprocess(target, *args):
    done = subprocess.run([sys.executable, TOOL, target, '--build', BUILD, *args], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


@unittest.skipIf(shutil.which('clang++-16') is None,
                 'clang-16 is not installed: the in-process targets are built on Debian 12 only '
                 '(clang-16, libfuzzer-16-dev, libclang-rt-16-dev)')
class InProcessFuzz(unittest.TestCase):

    def test_each_target_runs_a_minute_without_a_find(self):
        # Two jobs: one libFuzzer job and, where AFL++ is installed, one AFL++ instance with CMPLOG.
        for target in ('datagram', 'sequence'):
            with self.subTest(target=target):
                status, output = fuzz_inprocess(target, '--seconds', '60', '--jobs', '2')
                print(output)
                self.assertEqual(status, 0, output)
                self.assertIn('finds: none', output)
                self.assertRegex(output, r'executions: [\d,]+ in \d+ s, [\d,]+ exec/s over 2 job')
                self.assertRegex(output, r'libFuzzer: [1-9][\d,]*, ')
                covered, seeded = map(int, re.search(r'coverage: (\d+) of \d+ edges.*the seeds alone: (\d+) edges',
                                                     output).groups())
                self.assertGreaterEqual(covered, seeded, output)
                self.assertRegex(output, r'coverage of the reachable code .*: \d+ of \d+ edges, [\d.]+ %')
                if target == 'datagram':
                    # A decoder's edge that no input of the target takes is given with its
                    # reason, found under the name the build gives the function.
                    self.assertRegex(output, r'decode_flow\(ExtensionBody const&\): .* \(the call of the analysis')
                if AFL_INSTALLED:
                    self.assertRegex(output, r'AFL\+\+: [1-9][\d,]*, .* main \(CMPLOG\) [1-9]')
                    # AFL++'s inputs measured by the libFuzzer build, and shared with libFuzzer's jobs
                    queued = int(re.search(r"AFL\+\+'s queue, .*: \d+ inputs, (\d+) edges", output).group(1))
                    self.assertGreaterEqual(queued, seeded, output)
                    # The host's maps hash with a seed drawn by each process, so the
                    # analysis's key comparisons (a branch for each field compared on a
                    # collision) reach a few edges more or fewer from one replay of the same
                    # inputs to the next: 548 to 550 in three replays of one sequence queue.
                    self.assertGreaterEqual(covered, queued - 3, output)

    def test_a_find_fails_the_run_and_names_its_reproducer(self):
        # The targets need some 175 MB before the first input: a lower limit is a find.
        status, output = fuzz_inprocess('datagram', '--seconds', '20', '--rss-limit-mb', '100',
                                        '--engine', 'libfuzzer', '--jobs', '1')
        self.assertEqual(status, 1, output)
        self.assertIn('out-of-memory', output)
        reproducer = re.search(r'reproducer: (\S+)', output).group(1)
        self.assertTrue(os.path.basename(reproducer).startswith('oom-'), output)
        self.assertTrue(os.path.exists(reproducer), output)
        self.assertIn(f'repeat: {BUILD}/fuzz/tovik_fuzz_datagram {reproducer}', output)


if __name__ == '__main__':
    unittest.main()
