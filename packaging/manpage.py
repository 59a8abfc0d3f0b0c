#!/usr/bin/env python3
"""Writes a program's manual page (section 1, gzipped as Debian installs them)
from what its --help and --version print, so that the page says what the
program says.

    manpage.py PROGRAM SUMMARY OUTPUT

SUMMARY is the NAME line's text after the program's name."""

import gzip
import os
import subprocess
import sys


def printed(program, option):
    done = subprocess.run([program, option], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          env=dict(os.environ, LC_ALL='C.UTF-8', COLUMNS='80'))
    if done.returncode != 0 or not done.stdout.strip():
        raise SystemExit(f'manpage.py: {program} {option} failed (exit status {done.returncode}): '
                         f'{done.stderr.strip()}')
    return done.stdout


def roff(text):
    """Lines as they are: backslashes escaped, minus signs as minus signs (not
    hyphens: options are copied from pages), and no line read as a request."""
    lines = []
    for line in text.rstrip('\n').split('\n'):
        line = line.replace('\\', '\\e').replace('-', '\\-')
        lines.append('\\&' + line if line.startswith(('.', "'")) else line)
    return lines


def page(name, summary, version, help_text):
    usage, _, rest = help_text.partition('\n\n')
    lines = [f'.TH {name.upper()} 1 "" "tovik-wireshark {version}" "User Commands"',
             '.SH NAME', f'{name} \\- {summary}',
             '.SH SYNOPSIS', '.nf', *roff(usage), '.fi',
             '.SH DESCRIPTION', '.nf', *roff(rest), '.fi',
             '.SH VERSION', f'{name} {version}, part of tovik-wireshark.']
    return '\n'.join(lines) + '\n'


def main(argv):
    if len(argv) != 4 or argv[1] in ('-h', '--help'):
        print(__doc__.strip(), file=sys.stderr if len(argv) != 2 else sys.stdout)
        return 0 if len(argv) == 2 else 2
    program, summary, output = argv[1:]
    name = os.path.basename(program)
    version = printed(program, '--version').split()[-1]
    text = page(name, summary, version, printed(program, '--help'))
    # No name or time in the gzip header: the same page each build.
    with open(output + '.tmp', 'wb') as raw, gzip.GzipFile('', 'wb', 9, raw, mtime=0) as f:
        f.write(text.encode())
    os.replace(output + '.tmp', output)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
