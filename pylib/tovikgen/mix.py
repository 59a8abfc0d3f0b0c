"""The benchmark's mixes of datagrams: the project mix (bench.py generate),
the sequence analysis's and the hostile one, each made from a seed."""

import random
import struct


def _gps(rng, order, mask):
    fields = [struct.pack(order + 'B', rng.randrange(3)),
              struct.pack(order + 'q', 1766390400 + rng.randrange(86400)),
              struct.pack(order + 'f', rng.uniform(-180, 180)),
              struct.pack(order + 'f', rng.uniform(-90, 90)),
              struct.pack(order + 'f', rng.uniform(0, 3000)),
              struct.pack(order + 'f', rng.uniform(0, 360)),
              struct.pack(order + 'f', rng.choice([0.0, rng.uniform(0, 40)])),
              struct.pack(order + 'B', rng.randrange(4, 16))]
    return 1, bytes([mask]) + b''.join(f for bit, f in enumerate(fields) if mask & (1 << bit))


def _flow(rng, order):
    name = ''.join(rng.choice('abcdefghijklmnopqrstuvwxyz0123456789') for _ in range(rng.randrange(3, 9)))
    return 2, name.encode().ljust(8, b'\0') + struct.pack(order + 'i', rng.getrandbits(31))


def _navrel_data(rng, order):
    return 1024, (rng.getrandbits(64).to_bytes(8, 'big') +
                  struct.pack(order + 'iii', rng.randrange(100), rng.randrange(10**6), rng.randrange(1, 64)) +
                  bytes(8) + struct.pack(order + 'iB', rng.randrange(64), rng.randrange(2)))


def _navrel_control(rng, order):
    return 1025, (rng.getrandbits(64).to_bytes(8, 'big') +
                  struct.pack(order + 'idBi', rng.randrange(100), rng.uniform(0.5, 4), rng.randrange(8),
                              rng.randrange(100)) +
                  rng.getrandbits(32).to_bytes(4, 'big') +
                  struct.pack(order + 'Bii', rng.randrange(8), rng.randrange(32), rng.randrange(32, 64)))


KINDS = [
    lambda rng, order: _gps(rng, order, 0xFF),
    lambda rng, order: _gps(rng, order, rng.getrandbits(8)),
    _flow,
    lambda rng, order: (3, b'\x04' + rng.getrandbits(32).to_bytes(4, 'big')),
    lambda rng, order: (3, b'\x06' + rng.getrandbits(128).to_bytes(16, 'big')),
    lambda rng, order: (1000, struct.pack(order + 'i', rng.randrange(10**6))),
    lambda rng, order: (1002, rng.getrandbits(96).to_bytes(12, 'big')),
    lambda rng, order: (1003, rng.getrandbits(32).to_bytes(4, 'big')),
    lambda rng, order: (1013, rng.getrandbits(32).to_bytes(4, 'big')),
    _navrel_data,
    _navrel_control,
]


def benchmark_datagrams(count, seed):
    rng = random.Random(f'bench:{seed}')
    datagrams = []
    for number in range(count):
        order = '<' if number % 2 == 0 else '>'
        header = ((b'\xad\xbe' if order == '<' else b'\xbe\xad') +
                  rng.getrandbits(16).to_bytes(2, 'big') + bytes([rng.randrange(2)]) +
                  rng.getrandbits(40).to_bytes(5, 'big') +
                  struct.pack('>Q', 1766390400000 + number))
        chain = []
        for _ in range(rng.randrange(2, 7)):
            code, body = rng.choice(KINDS)(rng, order)
            chain.append(struct.pack(order + 'HH', code, len(body)) + body)
        chain.append(struct.pack(order + 'HH', 0, 0))
        datagrams.append(header + b''.join(chain))
    return datagrams


def _flow_record(name, sequence, order):
    return struct.pack(order + 'HH', 2, 12) + name.ljust(8, b'\0') + struct.pack(order + 'I', sequence & 0xFFFFFFFF)


def _block_record(key, source, message, total, block, repair, order):
    return struct.pack(order + 'HH', 1024, 33) + key + struct.pack(order + 'iii', source, message, total) + \
        bytes(8) + struct.pack(order + 'iB', block, repair)


def _pdu(number, records, order='<'):
    header = (b'\xad\xbe' if order == '<' else b'\xbe\xad') + bytes(8) + struct.pack('>Q', 1766390400000 + number)
    return header + b''.join(records) + struct.pack(order + 'HH', 0, 0)


def analysis_datagrams(count, seed):
    """What the sequence analysis sees in a sensor network: 40 flows, each
    datagram one flow record and half of them a block of a 16-block
    message, with 1 % lost, 0.5 % duplicated and 0.5 % late."""
    rng = random.Random(f'analysis:{seed}')
    flows = [[f'sensor{n:02d}'.encode(), rng.getrandbits(32)] for n in range(40)]
    datagrams = []
    last = None
    for number in range(count):
        order = '<' if number % 2 == 0 else '>'
        roll = rng.random()
        if last is not None and roll < 0.005:
            datagrams.append(last)
            continue
        flow = rng.choice(flows)
        flow[1] += 2 if roll < 0.015 else 1
        sequence = flow[1] - 3 if roll > 0.995 else flow[1]
        records = [_flow_record(flow[0], sequence, order)]
        if number % 2 == 0:
            message = number // 32
            records.append(_block_record(message.to_bytes(8, 'big'), 7, message, 16, (number // 2) % 16, 0, order))
        last = _pdu(number, records, order)
        datagrams.append(last)
    return datagrams


def hostile_datagrams(count, seed):
    """Every datagram opens a flow and a Navrel message of its own, with the
    numbers that would cost most if memory followed them."""
    rng = random.Random(f'hostile:{seed}')
    datagrams = []
    for number in range(count):
        name = number.to_bytes(4, 'big') + rng.getrandbits(32).to_bytes(4, 'big')
        key = rng.getrandbits(64).to_bytes(8, 'big')
        records = [_flow_record(name.replace(b'\0', b'\1'), rng.choice([0xFFFFFFFF, 0x7FFFFFFF, 0]), '<'),
                   _block_record(key, -1, number, 2**31 - 1, rng.choice([-1, 2**31 - 1, -2**31]), 1, '<')]
        datagrams.append(_pdu(number, records))
    return datagrams


MIXES = {'project': benchmark_datagrams, 'analysis': analysis_datagrams}
