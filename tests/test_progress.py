"""The progress line of the long runs: on a terminal one line redrawn on
standard error and cleared at the end; nothing extra when standard error is
not a terminal."""

import os
import pty
import re
import subprocess
import sys
import unittest

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get('TOVIK_BUILD_DIR', os.path.join(PROJECT, 'build'))

# Small runs of each tool: (label, command, the last line of its standard output).
RUNS = [
    ('fuzz', ['fuzz/fuzz.py', 'run', '--seed', '1', '--generated', '1000', '--mutated', '1000', '--heuristic', '500',
              '--related', '500', '--port-files', '6', '--jobs', '4', '--out', os.path.join(BUILD, 'fuzz-failures')],
     r'fuzz: seed 1: \d+ datagrams and 7 port files in \d+ s: 0 failures'),
    ('bench', ['bench/bench.py', 'run', '--count', '200', '--pairs', '1', '--no-callgrind'],
     r'export   ratio plugin/floor: .*'),
]


def run(command, terminal):
    """Standard output, and standard error as the terminal (or the pipe) got it."""
    env = dict(os.environ, TOVIK_BUILD_DIR=BUILD)
    if not terminal:
        done = subprocess.run([sys.executable, *command], capture_output=True, text=True, env=env, cwd=PROJECT,
                              timeout=300)
        return done.returncode, done.stdout, done.stderr
    main, secondary = pty.openpty()
    process = subprocess.Popen([sys.executable, *command], stdout=subprocess.PIPE, stderr=secondary, text=True,
                               env=env, cwd=PROJECT)
    os.close(secondary)
    seen = b''
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:  # the terminal's other end is closed
            break
        if not chunk:
            break
        seen += chunk
    os.close(main)
    stdout = process.stdout.read()
    process.wait(timeout=300)
    return process.returncode, stdout, seen.decode('utf-8', 'replace')


class ProgressLine(unittest.TestCase):

    def test_shown_on_a_terminal_only(self):
        for label, command, last in RUNS:
            with self.subTest(tool=label):
                status, plain_stdout, plain_stderr = run(command, terminal=False)
                self.assertEqual((status, plain_stderr), (0, ''))
                status, stdout, terminal = run(command, terminal=True)
                self.assertEqual(status, 0, terminal)
                self.assertRegex(stdout.splitlines()[-1], last)
                self.assertEqual(len(stdout.splitlines()), len(plain_stdout.splitlines()))
                # Each drawing starts at the line's beginning; the last one says all is done, then goes.
                drawings = [text for text in terminal.split('\r') if text.strip()]
                self.assertGreater(len(drawings), 1)
                self.assertTrue(all(text.startswith(f'{label}: ') for text in drawings), drawings)
                self.assertRegex(drawings[0], rf'^{label}: \d+% \(\d+/\d+ \w[\w ]*\), about .* left, ')
                total = re.match(rf'{label}: \d+% \(\d+/(\d+)', drawings[0]).group(1)
                self.assertRegex(drawings[-1], rf'^{label}: 100% \({total}/{total} ')
                self.assertRegex(terminal, r'\r *\r$')
                self.assertNotIn('\n', terminal)


if __name__ == '__main__':
    unittest.main()
