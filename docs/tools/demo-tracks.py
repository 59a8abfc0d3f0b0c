#!/usr/bin/python3
"""Writes a capture of three sensors reporting where they are, once a second
each, for README's loader example: two named flows (with a few datagrams
lost, repeated and late) and one sensor without a Flow Extension.

    demo-tracks.py OUTPUT [--count N]
"""

import argparse
import math
import random
import struct
import sys

from tovikgen.pcap import frame, write_frames

SENSORS = [  # flow name, source port, centre (longitude, latitude), radius in degrees
    (b'sensor01', 40001, (12.49, 41.89), 0.020),
    (b'sensor02', 40002, (12.46, 41.90), 0.012),
    (None, 40003, (12.52, 41.87), 0.008),
]


def datagram(name, sequence, longitude, latitude, seconds):
    gps = bytes([0xFF]) + struct.pack('<BqfffffB', 0, seconds, longitude, latitude, 20.0, 90.0, 1.5, 9)
    chain = struct.pack('<HH', 1, len(gps)) + gps
    if name is not None:
        chain += struct.pack('<HH', 2, 12) + name.ljust(8, b'\0') + struct.pack('<i', sequence)
    return b'\xad\xbe' + bytes(8) + struct.pack('<Q', seconds * 1000) + chain + struct.pack('<HH', 0, 0)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('output')
    parser.add_argument('--count', type=int, default=120, help='reports of each sensor')
    args = parser.parse_args(argv)
    rng = random.Random('demo-tracks')
    frames = []
    for step in range(args.count):
        for name, port, (x, y), radius in SENSORS:
            angle = 2 * math.pi * step / args.count * (1.5 if name is None else 1)
            wobble = 1 + 0.15 * math.sin(5 * angle)
            payload = datagram(name, step, x + radius * wobble * math.cos(angle),
                               y + radius * wobble * math.sin(angle) * 0.8, 1766390400 + step)
            roll = rng.random()
            if roll < 0.04:
                continue  # lost
            frames.append(frame(payload, src=port))
            if roll > 0.97:
                frames.append(frame(payload, src=port))  # repeated
    for i in range(5, len(frames) - 3, 97):  # a few late ones
        frames[i], frames[i + 3] = frames[i + 3], frames[i]
    write_frames(args.output, frames)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
