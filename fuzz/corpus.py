#!/usr/bin/env python3
"""Writes the seed corpora of the in-process fuzz targets and their dictionary.

    corpus.py OUT

OUT/datagram/  one TOVIK PDU a file: every extension alone and in chains, in
               both byte orders, every datagram of the sample captures, and
               generated ones, valid and broken (fuzz/fuzz.py's generator);
OUT/sequence/  captures in the sequence target's input format (see
               fuzz/sequence.cpp): the sample captures, flows in order, with gaps, duplicates, late
               datagrams, wraps and restarts, flows told apart by name, address
               and port, Navrel messages block by block with duplicates,
               repairs, changed totals and reports of missing blocks; also
               quoted in ICMP errors, cut short, on an unbound port for the
               heuristic, over IPv6;
OUT/tovik.dict the magic, the end code, each extension's code and header
               (code and the length of its body), lengths, GPS masks, host
               types, Navrel repair values, the extremes of a 32-bit value, in
               both byte orders.

A datagram seed for a decoder comes in the eight lengths 0 to 7 over a
multiple of 32 that its padding after the end code gives it: the datagram
target shows typed values for odd lengths, keeps rows for the row export for
2 and 3 modulo 4, writes no trace lines for 4 to 7 modulo 8, and sends the
datagram to the bound port for 0 to 7 modulo 32 (fuzz/datagram.cpp); a few
start the other ways a datagram travels there.

The same files every time: everything random is drawn from fixed seeds.
"""

import hashlib
import os
import random
import shutil
import struct
import sys

from tovikgen.datagram import BIG, KNOWN_CODES, LITTLE, ORDERS, MAGIC, ext, pdu
from tovikgen.generator import PduGenerator
from tovikgen.pcap import read_pcap_payloads

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)

# The sequence target's options byte and carriage byte (fuzz/sequence.cpp, fuzz/engine.h).
HEURISTIC = 1
ANALYSIS_VISIBLE = 2
SHOW_VALUES = 4
DETAILS_ON_FIRST_PASS = 8
TAPS_ON_FIRST_PASS = 16

SECOND_PORT = 1 << 2
UNBOUND_PORT = 2 << 2
REPLY = 3 << 2
IPV6 = 0x10
IN_ICMP_ERROR = 0x20
CUT_SHORT = 0x40
CLOSE_IN_TIME = 0x80
ROWS_KEPT = 32

# Each known kind's body length, as its decoder reads it (decoders.cpp).
BODY_LENGTHS = {1: 31, 2: 12, 3: 17, 1000: 4, 1002: 4, 1003: 4, 1013: 4, 1024: 33, 1025: 38}
GPS_MASK_BITS = (0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80)


def flow(order, name, number):
    return ext(order, 2, name.ljust(8, b'\0')[:8] + struct.pack(order + 'I', number & 0xFFFFFFFF))


def navrel_data(order, key, source, message, total, block, repair=0):
    body = (key + struct.pack(order + 'iii', source, message, total) + bytes(8) +
            struct.pack(order + 'i', block) + bytes([repair]))
    return ext(order, 1024, body)


def navrel_control(order, key, source, missing_source, start, end, healing=1.5, erasures=2):
    body = (key + struct.pack(order + 'id', source, healing) + bytes([erasures]) +
            struct.pack(order + 'i', missing_source) + bytes(4) + bytes([erasures]) +
            struct.pack(order + 'ii', start, end))
    return ext(order, 1025, body)


def sequence_input(datagrams, options=0, order_seed=0):
    """datagrams: payloads, or (carriage, payload) pairs."""
    out = bytearray([options, order_seed])
    for datagram in datagrams:
        carriage, payload = datagram if isinstance(datagram, tuple) else (0, datagram)
        out += bytes([carriage]) + struct.pack('>H', len(payload)) + payload
    return bytes(out)


def flow_captures(order):
    """Each flow case as a list of datagrams."""
    def numbers(name, *values, carriage=0):
        return [(carriage, pdu(order, flow(order, name, n))) for n in values]
    return {
        'in-order': numbers(b'alpha', 1, 2, 3, 4, 5),
        'gap': numbers(b'alpha', 1, 2, 6, 7),
        'duplicate': numbers(b'alpha', 1, 2, 2, 3),
        'late': numbers(b'alpha', 1, 3, 2, 4),
        'wrap': numbers(b'alpha', 0xFFFFFFFE, 0xFFFFFFFF, 0, 1),
        'restart': numbers(b'alpha', 5000, 5001, 3, 4),
        'restart-reusing-numbers': numbers(b'alpha', 1, 2, 3, 2000, 2001, 2, 3),
        'far-ahead': numbers(b'alpha', 1, 0x80000000, 0x80000001, 2),
        'by-name': numbers(b'alpha', 1, 2) + numbers(b'beta', 1, 2) + numbers(b'', 1, 1),
        'by-address-and-port': (numbers(b'alpha', 1, 2) + numbers(b'alpha', 1, 2, carriage=1) +
                                numbers(b'alpha', 3, carriage=2) + numbers(b'alpha', 1, carriage=SECOND_PORT) +
                                numbers(b'alpha', 7, carriage=REPLY)),
        'interleaved': [(0, pdu(order, flow(order, name, n))) for n in range(1, 5) for name in (b'a', b'b', b'c')],
        'two-records-one-datagram': [(0, pdu(order, flow(order, b'alpha', 1), flow(order, b'alpha', 2))),
                                     (0, pdu(order, flow(order, b'alpha', 2), flow(order, b'alpha', 2)))],
        'quoted-in-icmp-error': numbers(b'alpha', 1, 2) + numbers(b'alpha', 2, carriage=IN_ICMP_ERROR) +
                                numbers(b'alpha', 3),
        'cut-short': numbers(b'alpha', 1, 2, carriage=CUT_SHORT) + numbers(b'alpha', 3),
        'ipv6': numbers(b'alpha', 1, 2, carriage=IPV6) + numbers(b'alpha', 4, carriage=IPV6 | CLOSE_IN_TIME),
        'escaped-name': numbers(b'a"b\\\x01\xff', 1, 2, 2),
    }


def navrel_captures(order):
    key = bytes.fromhex('0011223344556677')
    other_key = bytes.fromhex('8899aabbccddeeff')

    def blocks(*numbers, key=key, source=7, message=1, total=4):
        return [(0, pdu(order, navrel_data(order, key, source, message, total, block, repair)))
                for block, repair in numbers]
    return {
        'complete': blocks((0, 0), (1, 0), (2, 0), (3, 0)),
        'with-gaps': blocks((0, 0), (3, 0)),
        'duplicate-source-block': blocks((0, 0), (1, 0), (1, 0), (2, 0)),
        'duplicate-repair-block': blocks((0, 0), (0, 1), (0, 1), (1, 0)),
        'repairs': blocks((0, 0), (1, 0), (0, 1), (1, 1), (2, 2)),
        'total-changed': blocks((0, 0), (1, 0)) + blocks((2, 0), total=6),
        'two-messages-of-one-source': blocks((0, 0), (1, 0)) + blocks((0, 0), message=2) + blocks((2, 0), (3, 0)),
        'told-apart-by-key-and-source': blocks((0, 0)) + blocks((0, 0), key=other_key) + blocks((0, 0), source=8),
        'hostile-numbers': (blocks((-1, 0), (0x7FFFFFFF, 0), (-0x80000000, 1), total=0x7FFFFFFF) +
                            blocks((0, 0), total=-1, message=3) + blocks((0, 0), total=0, message=4)),
        'control-reports': [(0, pdu(order, navrel_control(order, key, 9, 7, 2, 3))),
                            (0, pdu(order, navrel_control(order, key, 9, 7, 5, 4))),
                            (0, pdu(order, navrel_control(order, key, 10, 7, -0x80000000, 0x7FFFFFFF))),
                            (0, pdu(order, navrel_control(order, other_key, 9, 8, 0, 0)))],
        'data-and-control': blocks((0, 0), (2, 0)) + [(0, pdu(order, navrel_control(order, key, 9, 7, 1, 1)))] +
                            blocks((1, 0), (3, 0)),
        'mixed-with-flows': [(0, pdu(order, flow(order, b'mix', 1), navrel_data(order, key, 7, 1, 2, 0),
                                     navrel_data(order, key, 7, 1, 2, 1))),
                             (0, pdu(order, flow(order, b'mix', 1), navrel_data(order, key, 7, 1, 2, 1)))],
    }


def sample_captures():
    """The datagrams of each sample capture a plain build made."""
    samples = os.path.join(os.environ.get('TOVIK_BUILD_DIR', os.path.join(PROJECT, 'build')), 'samples')
    return {name: read_pcap_payloads(os.path.join(samples, f'{name}.pcap'))
            for name in ('sample', 'analysis') if os.path.exists(os.path.join(samples, f'{name}.pcap'))}


def body_of(order, code, rng):
    """A body of the kind's own length, random but for the bytes its decoder branches on."""
    body = bytearray(rng.getrandbits(8) for _ in range(BODY_LENGTHS[code]))
    if code == 3:
        body[0] = 4
    return bytes(body)


def decoder_seeds(rng):
    """For each decoder its structure: every GPS field alone, both host
    address kinds, every Navrel repair value, bodies of the right length, one
    short, empty and longer, each kind followed by another."""
    seeds = {}
    for order in ORDERS:
        tag = 'le' if order == LITTLE else 'be'
        for bit in GPS_MASK_BITS:
            seeds[f'gps-mask-{bit:02x}-{tag}'] = pdu(order, ext(order, 1, bytes([bit]) + bytes(range(1, 31))))
        seeds[f'gps-standing-{tag}'] = pdu(order, ext(order, 1, b'\x40' + struct.pack(order + 'f', -0.0)))
        seeds[f'gps-time-far-{tag}'] = pdu(order, ext(order, 1, b'\x02' + struct.pack(order + 'q', -(1 << 62))))
        for kind in (4, 6, 0):
            seeds[f'host-type-{kind}-{tag}'] = pdu(order, ext(order, 3, bytes([kind]) + bytes(range(200, 216))))
        key = bytes(range(8))
        for repair in range(4):
            seeds[f'navrel-data-repair-{repair}-{tag}'] = pdu(order, navrel_data(order, key, 7, 1, 4, 2, repair))
        seeds[f'navrel-control-{tag}'] = pdu(order, navrel_control(order, key, 9, 7, 2, 3))
        for code in KNOWN_CODES:
            body = body_of(order, code, rng)
            for name, cut in (('exact', body), ('short', body[:-1]), ('empty', b''), ('long', body + b'\x55' * 9)):
                seeds[f'body-{code}-{name}-{tag}'] = pdu(order, ext(order, code, cut))
            # the length says more than the datagram holds
            seeds[f'body-{code}-past-end-{tag}'] = pdu(order, ext(order, code, body, length=len(body) + 40),
                                                       terminate=False)
            other = KNOWN_CODES[(KNOWN_CODES.index(code) + 1) % len(KNOWN_CODES)]
            seeds[f'body-{code}-then-{other}-{tag}'] = pdu(order, ext(order, code, body),
                                                           ext(order, other, body_of(order, other, rng)))
    seeds['flow-name-escapes'] = pdu(BIG, flow(BIG, b'a"b\\\x01\x7f\xff', 3))
    # more extensions than a PDU's first room for their codes holds
    for order in ORDERS:
        seeds[f'long-chain-{"le" if order == LITTLE else "be"}'] = pdu(
            order, *(ext(order, code, body_of(order, code, rng)) for code in KNOWN_CODES + KNOWN_CODES[:3]))
    return seeds


def in_eight_lengths(seeds, travel=0):
    """Each seed padded after its end to each length modulo 8, in the eight
    lengths modulo 32 that make the datagram target send it the way travel
    (0 to 3) says."""
    return {f'{name}-mod{pad}' + (f'-travel{travel}' if travel else ''): data + bytes((8 * travel + pad - len(data)) % 32)
            for name, data in seeds.items() for pad in range(8)}


def datagram_seeds(generator):
    seeds = {}
    for order in ORDERS:
        tag = 'le' if order == LITTLE else 'be'
        for code in KNOWN_CODES:
            seeds[f'code-{code}-{tag}'] = generator.valid_pdu([code], order)
        seeds[f'every-code-{tag}'] = generator.valid_pdu(list(KNOWN_CODES), order)
        seeds[f'unknown-code-{tag}'] = pdu(order, ext(order, 1001, b'\x01\x02\x03'))
        seeds[f'empty-chain-{tag}'] = pdu(order)
        seeds[f'no-end-{tag}'] = pdu(order, ext(order, 1000, bytes(4)), terminate=False)
        seeds[f'gps-every-field-{tag}'] = pdu(order, ext(order, 1, b'\xff' + bytes(30)))
        seeds[f'host-ipv6-{tag}'] = pdu(order, ext(order, 3, b'\x06' + bytes(range(16))))
    seeds['other-magic'] = pdu(BIG, ext(BIG, 2, b'x' * 8 + bytes(4)), magic=b'\x00\x01')
    for name, payloads in sample_captures().items():
        for number, payload in enumerate(payloads):
            seeds[f'{name}-{number}'] = payload
    seeds.update(decoder_seeds(generator.rng))
    travelling = {name: seeds[name] for name in ('long-chain-le', 'long-chain-be', 'body-2-exact-be', 'body-1024-exact-le')}
    seeds = in_eight_lengths(seeds)
    for travel in (1, 2, 3):
        seeds.update(in_eight_lengths(travelling, travel))
    for number in range(100):
        seeds[f'valid-{number}'] = generator.valid_pdu()
    for number in range(100):
        seeds[f'generated-{number}'] = generator.pdu()[:4096]
    return seeds


def sequence_seeds(generator):
    seeds = {}
    options_cycle = [0, ANALYSIS_VISIBLE | ROWS_KEPT, DETAILS_ON_FIRST_PASS | TAPS_ON_FIRST_PASS,
                     ANALYSIS_VISIBLE | SHOW_VALUES | DETAILS_ON_FIRST_PASS, SHOW_VALUES | TAPS_ON_FIRST_PASS | ROWS_KEPT,
                     DETAILS_ON_FIRST_PASS | ROWS_KEPT]
    number = 0
    for order in ORDERS:
        tag = 'le' if order == LITTLE else 'be'
        for family, cases in (('flow', flow_captures(order)), ('navrel', navrel_captures(order))):
            for name, datagrams in cases.items():
                options = options_cycle[number % len(options_cycle)]
                seeds[f'{family}-{name}-{tag}'] = sequence_input(datagrams, options, number & 0xFF)
                number += 1
        # the heuristic finds TOVIK on a port nobody bound
        datagrams = [(UNBOUND_PORT, pdu(order, flow(order, b'heur', n))) for n in (1, 2, 2, 4)]
        seeds[f'heuristic-{tag}'] = sequence_input(datagrams, HEURISTIC | ANALYSIS_VISIBLE)
    # each sample capture whole, as far as the input's 64 frames go
    for name, payloads in sample_captures().items():
        seeds[f'{name}-capture'] = sequence_input(payloads[:64], ANALYSIS_VISIBLE | TAPS_ON_FIRST_PASS)
        seeds[f'{name}-capture-rows'] = sequence_input(payloads[:64], ROWS_KEPT | SHOW_VALUES)
    rng = generator.rng
    for number in range(60):
        datagrams = []
        for _ in range(rng.randrange(1, 9)):
            payload = generator.valid_pdu() if rng.random() < 0.7 else generator.pdu()[:512]
            datagrams.append((rng.getrandbits(8) if rng.random() < 0.3 else 0, payload))
        seeds[f'generated-{number}'] = sequence_input(datagrams, rng.getrandbits(6), rng.getrandbits(8))
    return seeds


def dictionary():
    entries = {'magic_le': MAGIC[LITTLE], 'magic_be': MAGIC[BIG], 'end_of_packet': bytes(4)}
    for order, tag in ((LITTLE, 'le'), (BIG, 'be')):
        for code in KNOWN_CODES:
            entries[f'code_{code}_{tag}'] = struct.pack(order + 'H', code)
            entries[f'header_{code}_{tag}'] = struct.pack(order + 'HH', code, BODY_LENGTHS[code])
        for length in sorted(set(BODY_LENGTHS.values()) | {0, 1, 0xFFFF}):
            entries[f'length_{length}_{tag}'] = struct.pack(order + 'H', length)
        for name, value in (('int32_max', 0x7FFFFFFF), ('int32_min', 0x80000000), ('minus_one', 0xFFFFFFFF)):
            entries[f'{name}_{tag}'] = struct.pack(order + 'I', value)
    for bit in GPS_MASK_BITS + (0xFF,):
        entries[f'gps_mask_{bit:02x}'] = bytes([bit])
    for kind in (4, 6):
        entries[f'host_type_{kind}'] = bytes([kind])
    for repair in range(4):
        entries[f'navrel_repair_{repair}'] = bytes([repair])
    lines = []
    for name, value in entries.items():
        lines.append(f'{name}="' + ''.join(f'\\x{b:02X}' for b in value) + '"')
    return '\n'.join(lines) + '\n'


def write_folder(folder, seeds):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in seeds.items():
        digest = hashlib.sha1(data).hexdigest()[:8]
        with open(os.path.join(folder, f'{name}-{digest}'), 'wb') as f:
            f.write(data)


def main(argv):
    if len(argv) != 1:
        sys.exit(__doc__)
    out = argv[0]
    write_folder(os.path.join(out, 'datagram'), datagram_seeds(PduGenerator(random.Random('corpus:datagram'))))
    write_folder(os.path.join(out, 'sequence'), sequence_seeds(PduGenerator(random.Random('corpus:sequence'))))
    with open(os.path.join(out, 'tovik.dict'), 'w') as f:
        f.write(dictionary())
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
