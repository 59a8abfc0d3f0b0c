"""ci/host-suite, the run of Wireshark's own test suite with and without
the plugin: its command line, the wrapper that cuts the port file's lines,
its reading of the suite's results, and its page's commands. A whole run
takes minutes and is made by hand before a release (docs/host-suite.md)."""

import importlib.machinery
import os
import re
import subprocess
import tempfile
import types
import unittest

from tovik import PROJECT

TOOL = os.path.join(PROJECT, 'ci', 'host-suite')
PAGE = os.path.join(PROJECT, 'docs', 'host-suite.md')


def load_tool():
    # The tool has no .py suffix, so it is read by a loader named for its path.
    module = types.ModuleType('host_suite')
    module.__file__ = TOOL
    importlib.machinery.SourceFileLoader('host_suite', TOOL).exec_module(module)
    return module


host_suite = load_tool()


def run_tool(*args):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)


class CommandLine(unittest.TestCase):

    def test_help(self):
        done = run_tool('--help')
        self.assertEqual(done.returncode, 0)
        self.assertTrue(done.stdout.startswith('usage: host-suite '))
        for run in host_suite.RUNS:
            self.assertIn(run, done.stdout)

    @unittest.skipUnless(os.geteuid() == 0, 'the tool asks for root before anything else')
    def test_errors(self):
        cases = [
            (['bogus'], 2, 'host-suite: error: unknown run bogus; known: baseline, empty, off, on, cut'),
            (['--plugin', '/nonexistent/tovik.so'], 2,
             'host-suite: no plugin at /nonexistent/tovik.so (build first, or pass --plugin)'),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                done = run_tool(*args)
                self.assertEqual((done.returncode, done.stdout), (status, ''))
                self.assertEqual(done.stderr.splitlines()[-1], message)


class CutWrapper(unittest.TestCase):
    """The cut run's wrapper: the lines go only when they lead the output
    exactly, everything else passes byte for byte, and the status is the
    program's."""

    def test_cut(self):
        lines = host_suite.PORT_LINES
        cases = [  # what the program writes, its status, what the wrapper passes on
            (lines + 'data\n', 3, 'data\n'),
            (lines, 0, ''),
            ('data\n' + lines, 0, 'data\n' + lines),
            (lines[:-1], 0, lines[:-1]),
            ('', 1, ''),
            (lines + '\x00\xff' * 40000, 0, '\x00\xff' * 40000),
        ]
        with tempfile.TemporaryDirectory(prefix='tovik-host-suite-test-') as scratch:
            cut = host_suite.write_cut(os.path.join(scratch, 'port-lines'), lines)
            for index, (written, status, passed) in enumerate(cases):
                with self.subTest(written=written[:60], status=status):
                    output = os.path.join(scratch, f'output{index}')
                    with open(output, 'w', encoding='latin-1') as f:
                        f.write(written)
                    program = os.path.join(scratch, f'program{index}')
                    with open(program, 'w') as f:
                        f.write(f'#!/bin/sh\ncat "{output}"\nexit {status}\n')
                    os.chmod(program, 0o755)
                    wrapper = os.path.join(scratch, f'wrapper{index}')
                    host_suite.write_wrapper(wrapper, program, cut)
                    done = subprocess.run([wrapper], capture_output=True, timeout=30)
                    self.assertEqual((done.returncode, done.stderr), (status, b''))
                    self.assertEqual(done.stdout, passed.encode('latin-1'))

    def test_arguments_and_environment_reach_the_program(self):
        with tempfile.TemporaryDirectory(prefix='tovik-host-suite-test-') as scratch:
            wrapper = os.path.join(scratch, 'wrapper')
            host_suite.write_wrapper(wrapper, '/bin/sh')
            done = subprocess.run([wrapper, '-c', 'echo "$1|$2|${WIRESHARK_RUN_FROM_BUILD_DIRECTORY-unset}"', 'sh',
                                   'a b', ''], capture_output=True, text=True, timeout=30,
                                  env=dict(os.environ, WIRESHARK_RUN_FROM_BUILD_DIRECTORY='1'))
            self.assertEqual(done.stdout, 'a b||unset\n')


class Results(unittest.TestCase):

    def test_outcomes_counts_and_differences(self):
        junit = '''<?xml version="1.0" encoding="utf-8"?>
<testsuites><testsuite name="pytest">
<testcase classname="test.suite_a.case_a" name="test_pass" time="0.1"/>
<testcase classname="test.suite_a.case_a" name="test_fail" time="0.1">
  <failure message="AssertionError: Expected 1, got: 3&#10;second line">traceback</failure></testcase>
<testcase classname="test.suite_a.case_a" name="test_error" time="0.1"><error message="">
Traceback (most recent call last):
KeyError: 'x'</error></testcase>
<testcase classname="test.suite_b.case_b" name="test_skip" time="0.0">
  <skipped type="pytest.skip" message="Program dftest is not available"/></testcase>
</testsuite></testsuites>
'''
        with tempfile.NamedTemporaryFile('w', suffix='.xml') as f:
            f.write(junit)
            f.flush()
            outcomes = host_suite.read_results(f.name)
        self.assertEqual(outcomes, {
            'test.suite_a.case_a::test_pass': ('passed', ''),
            'test.suite_a.case_a::test_fail': ('failed', 'AssertionError: Expected 1, got: 3'),
            'test.suite_a.case_a::test_error': ('error', 'Traceback (most recent call last):'),
            'test.suite_b.case_b::test_skip': ('skipped', 'Program dftest is not available'),
        })
        self.assertEqual(host_suite.counts(outcomes), '4 tests: 1 passed, 1 failed, 1 error, 1 skipped')
        baseline = dict(outcomes, **{'test.suite_a.case_a::test_fail': ('passed', ''),
                                     'test.suite_c::test_gone': ('passed', '')})
        self.assertEqual(host_suite.differences(outcomes, baseline), [
            ('test.suite_a.case_a::test_fail', 'passed', 'failed', 'AssertionError: Expected 1, got: 3'),
            ('test.suite_c::test_gone', 'passed', 'absent', ''),
        ])


class Page(unittest.TestCase):

    def test_every_run_block_works(self):
        # Blocks marked <!-- shown --> install, fetch or run for minutes.
        with open(PAGE, encoding='utf-8') as f:
            text = f.read()
        blocks = re.findall(r'<!-- (run|shown) -->\n```(?:sh|shell|bash)?\n(.*?)```', text, re.S)
        fences = re.findall(r'^```(?:sh|shell|bash)\n', text, re.M)
        self.assertEqual(len(blocks), len(fences), 'a shell block without its <!-- run --> or <!-- shown --> mark')
        ran = 0
        for kind, block in blocks:
            if kind != 'run':
                continue
            with self.subTest(block=block):
                done = subprocess.run(['sh', '-ec', block], capture_output=True, text=True, cwd=PROJECT, timeout=120)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                ran += 1
        self.assertGreater(ran, 0)


if __name__ == '__main__':
    unittest.main()
