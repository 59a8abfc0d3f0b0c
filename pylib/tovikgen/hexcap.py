"""Turns UDP payloads into a capture with text2pcap.

As a command it reads a readable hex file: hex bytes with '#' comments,
one datagram per paragraph (paragraphs are separated by blank lines), and
writes a pcap in which each datagram is wrapped in Ethernet/IPv4/UDP.

    python3 -m tovikgen.hexcap [--ports SRC,DST] SOURCE.hex OUT.pcap   (pylib/ on PYTHONPATH)
"""

import argparse
import datetime
import os
import subprocess
import sys
import tempfile

from .pcap import FIRST_FRAME_TIME

# text2pcap -u puts Ethernet (14), IPv4 (20) and UDP (8) headers before the payload.
PAYLOAD_OFFSET = 42
# Frames are stamped one second apart from FIRST_FRAME_TIME, so that a capture
# is the same whenever it is made.
TIME_FORMAT = '%Y-%m-%dT%H:%M:%S'


def parse_hex(text):
    """Returns the datagrams of a readable hex text as a list of bytes."""
    datagrams, current = [], bytearray()
    for number, line in enumerate(text.splitlines(), 1):
        line = line.split('#', 1)[0].strip()
        if not line:
            if current:
                datagrams.append(bytes(current))
                current = bytearray()
            continue
        try:
            current += bytes.fromhex(line)
        except ValueError as error:
            raise ValueError(f'line {number}: {error}') from None
    if current:
        datagrams.append(bytes(current))
    return datagrams


def text2pcap_input(payloads):
    """Hex dump in the offset-prefixed form that text2pcap reads."""
    lines = []
    for number, payload in enumerate(payloads):
        if not payload:
            raise ValueError('text2pcap cannot write an empty datagram')
        stamp = datetime.datetime.fromtimestamp(FIRST_FRAME_TIME + number, datetime.timezone.utc).strftime(TIME_FORMAT)
        for offset in range(0, len(payload), 16):
            chunk = payload[offset:offset + 16]
            prefix = f'{stamp}. ' if offset == 0 else ''
            lines.append(f'{prefix}{offset:06x} ' + ' '.join(f'{b:02x}' for b in chunk))
    return '\n'.join(lines) + '\n'


def write_capture(path, payloads, src=40000, dst=5555, text2pcap='text2pcap'):
    with tempfile.NamedTemporaryFile('w', suffix='.txt', delete=False) as dump:
        dump.write(text2pcap_input(payloads))
    try:
        # text2pcap prints a rule line even when quiet; show its output only on failure.
        done = subprocess.run([text2pcap, '-q', '-F', 'pcap', '-t', TIME_FORMAT + '.', '-u', f'{src},{dst}', dump.name, path],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              env=dict(os.environ, TZ='UTC'))
        if done.returncode != 0:
            raise RuntimeError(f'text2pcap failed: {done.stdout.strip()}')
    finally:
        os.unlink(dump.name)
    return path


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--ports', default='40000,5555', help='UDP source and destination ports')
    parser.add_argument('source')
    parser.add_argument('output')
    args = parser.parse_args(argv)
    src, dst = (int(p) for p in args.ports.split(','))
    with open(args.source, encoding='utf-8') as source:
        payloads = parse_hex(source.read())
    write_capture(args.output, payloads, src, dst)


if __name__ == '__main__':
    main(sys.argv[1:])
