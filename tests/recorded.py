"""The recorded capture (tests/golden/rows/recorded.hex), kept in the tree as
readable hex, read back as frames and as the datagrams they carry."""

import os
import re

from tovikgen import pcap as tovikpcap

RECORDED = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'golden', 'rows', 'recorded.hex')
SENT = re.compile(r'^\(sent (\d+) bytes\)$')


# After the recorded capture's whole datagrams: 10 cut ones, one whose body
# its length overruns, one captured short, one quoted in an ICMP error.
RECORDED_TAIL = 13


def recorded_frames():
    """The recorded capture, kept in the tree as readable hex: every extension
    in both byte orders, valid PDUs of every code, awkward flow names, GPS
    times of any year and empty bodies; then datagrams that end inside their
    header, chain or a body (malformed); one captured short of what was sent
    (not malformed); one quoted in an ICMP error (no rows). Each is
    (data, original length)."""
    frames = []
    with open(RECORDED) as f:
        paragraphs = f.read().split('\n\n')
    for paragraph in paragraphs:
        lines = [line.split('#', 1)[0].strip() for line in paragraph.splitlines()]
        lines = [line for line in lines if line]
        if not lines:
            continue
        sent = SENT.match(lines[0])
        data = bytes.fromhex(' '.join(lines[1:] if sent else lines))
        frames.append((data, int(sent.group(1)) if sent else len(data)))
    return frames


def payloads():
    """The datagrams of the recorded capture's whole frames, as sent."""
    return [data[tovikpcap.HEADERS:] for data, _ in recorded_frames()[:-RECORDED_TAIL]]
