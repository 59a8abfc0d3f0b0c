"""Random TOVIK datagrams for the fuzzers and the tests: valid or broken in
the ways that matter, and runs of related ones for the sequence analysis."""

import struct

from .datagram import KNOWN_CODES, MAX_UDP_PAYLOAD


class PduGenerator:
    """Random TOVIK datagrams, valid or broken in the ways that matter."""

    def __init__(self, rng):
        self.rng = rng

    def bytes(self, size):
        return self.rng.getrandbits(8 * size).to_bytes(size, 'little') if size else b''

    def number(self, order, fmt):
        """A value for one field: mostly random bits, sometimes an edge."""
        size = struct.calcsize(fmt)
        if self.rng.random() < 0.2:
            edge = self.rng.choice([b'\x00' * size, b'\xff' * size, b'\x80' + bytes(size - 1),
                                    b'\x7f' + b'\xff' * (size - 1)])
            return edge if order == '>' else edge[::-1]
        return self.bytes(size)

    def body(self, code, order):
        rng = self.rng
        if code == 1:
            mask = rng.getrandbits(8)
            sizes = (1, 8, 4, 4, 4, 4, 4, 1)
            fields = []
            for bit, size in enumerate(sizes):
                if mask & (1 << bit):
                    if bit == 6 and rng.random() < 0.3:  # speed 0.0 or -0.0
                        fields.append(struct.pack(order + 'f', rng.choice([0.0, -0.0])))
                    elif bit == 1 and rng.random() < 0.5:  # a plausible instant
                        fields.append(struct.pack(order + 'q', rng.randrange(-2**40, 2**40)))
                    else:
                        fields.append(self.bytes(size))
            return bytes([mask]) + b''.join(fields)
        if code == 2:
            name = bytearray(self.bytes(8))
            if rng.random() < 0.5:
                cut = rng.randrange(9)
                name[cut:] = bytes(8 - cut)
            return bytes(name) + self.number(order, 'i')
        if code == 3:
            kind = rng.choice([4, 4, 6, 0, rng.getrandbits(8)])
            return bytes([kind]) + self.bytes(4 if kind == 4 else 16)
        if code == 1000:
            return self.number(order, 'i')
        if code == 1002:
            return self.bytes(rng.choice([0, 1, 4, 12, rng.randrange(64)]))
        if code in (1003, 1013):
            return self.bytes(rng.choice([4, 4, rng.randrange(12)]))
        if code == 1024:
            return self.bytes(32) + bytes([rng.choice([0, 1, 2, rng.getrandbits(8)])])
        if code == 1025:
            return (self.bytes(12) + struct.pack(order + 'd', rng.choice([1.5, -0.0, float('inf'), 1e308]))
                    if rng.random() < 0.3 else self.bytes(20)) + self.bytes(18)
        return self.bytes(rng.choice([0, 2, 4, rng.randrange(40)]))

    def code(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.8:
            return rng.choice(KNOWN_CODES)
        return rng.choice([1001, 4, 999, 1026, 65535, rng.getrandbits(16)])

    def length(self, body):
        rng = self.rng
        roll = rng.random()
        if roll < 0.5:
            return len(body)
        if roll < 0.62:
            return rng.randrange(len(body)) if body else 0
        if roll < 0.74:
            return min(len(body) + rng.randrange(1, 64), 65535)
        if roll < 0.82:
            return 0
        if roll < 0.9:
            return rng.randrange(len(body), 65536)
        return rng.getrandbits(16)

    def extension(self, order):
        code = self.code()
        body = self.body(code, order)
        return struct.pack(order + 'HH', code, self.length(body)) + body

    def header(self, order):
        rng = self.rng
        roll = rng.random()
        magic = b'\xad\xbe' if order == '<' else (b'\xbe\xad' if roll < 0.9 else self.bytes(2))
        return magic + self.bytes(16)

    def pdu(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.02:
            return b''
        if roll < 0.07:
            return self.bytes(rng.randrange(1, 23))
        order = rng.choice('<>')
        target = rng.randrange(60000, MAX_UDP_PAYLOAD + 1) if roll < 0.075 else 0
        chain = [self.header(order)]
        size = 18
        count = rng.choice([0, 1, 1, 2, 3, 4, 5, 6, 8, 12])
        while count > 0 or size < target:
            chain.append(self.extension(order))
            size += len(chain[-1])
            count -= 1
        if rng.random() < 0.75:
            chain.append(struct.pack(order + 'HH', 0, 0 if rng.random() < 0.8 else rng.getrandbits(16)))
        data = b''.join(chain)
        if rng.random() < 0.25:
            data = data[:rng.randrange(len(data) + 1)]
        return data[:MAX_UDP_PAYLOAD]

    def valid_pdu(self, codes=None, order=None):
        order = order or self.rng.choice('<>')
        chain = [b'\xad\xbe' if order == '<' else b'\xbe\xad', self.bytes(16)]
        for code in codes or [self.rng.choice(KNOWN_CODES) for _ in range(self.rng.randrange(1, 7))]:
            body = self.body(code, order)
            if code == 1 and len(body) < 2:
                body = b'\xff' + self.bytes(30)
            chain.append(struct.pack(order + 'HH', code, len(body)) + body)
        chain.append(struct.pack(order + 'HH', 0, 0))
        return b''.join(chain)

    def related(self, size):
        """Datagrams of a few flows and messages, each number near the last."""
        rng = self.rng
        order = rng.choice('<>')
        flows = [[bytes(self.bytes(rng.randrange(1, 9))).ljust(8, b'\0'),
                  rng.choice([0, 0xFFFFFFFF - rng.randrange(8), rng.getrandbits(32), 0x7FFFFFFF])]
                 for _ in range(rng.randrange(1, 4))]
        messages = [[self.bytes(8), rng.randrange(-2, 3), rng.randrange(-2, 3),
                     rng.choice([0, 1, 3, 5, 16, -1, 2**31 - 1]), rng.choice([0, -1, 2**31 - 3, rng.getrandbits(31)])]
                    for _ in range(rng.randrange(1, 4))]
        steps = [1, 1, 1, 2, 5, 0, -1, -3, 1000, 1001, -1000, -1001, -5000, 2**31, 2**31 - 1]
        seen = []

        def flow():
            state = rng.choice(flows)
            if seen and rng.random() < 0.1:
                number = rng.choice(seen)
            else:
                state[1] = (state[1] + rng.choice(steps)) & 0xFFFFFFFF
                number = state[1]
            seen.append(number)
            return 2, state[0] + struct.pack(order + 'I', number)

        def navrel_data():
            key, source, message, total, block = state = rng.choice(messages)
            if rng.random() < 0.1:
                total = rng.choice([min(total + 1, 2**31 - 1), 0, -1])
            state[4] = (block + rng.choice([1, 1, 2, 0, -1, 7])) & 0x7FFFFFFF
            repair = rng.choice([0, 0, 1, 2, 255])
            return 1024, (key + struct.pack(order + 'iii', source, message, total) + self.bytes(8) +
                          struct.pack(order + 'iB', state[4] - (2**31 if rng.random() < 0.05 else 0), repair))

        def navrel_control():
            key, source, message, total, block = rng.choice(messages)
            start = block + rng.randrange(-3, 4)
            end = rng.choice([start, start + rng.randrange(5), start - 1, 2**31 - 1])
            start, end = (max(min(v, 2**31 - 1), -2**31) for v in (start, end))
            return 1025, (key + struct.pack(order + 'idBi', source, 1.5, 1, rng.randrange(-2, 3)) + self.bytes(4) +
                          struct.pack(order + 'Bii', 1, start, end))

        datagrams = []
        for _ in range(size):
            chain = [b'\xad\xbe' if order == '<' else b'\xbe\xad', self.bytes(16)]
            for _ in range(rng.choice([1, 1, 2, 3])):
                code, body = rng.choice([flow, flow, navrel_data, navrel_data, navrel_control])()
                chain.append(struct.pack(order + 'HH', code, len(body)) + body)
            chain.append(struct.pack(order + 'HH', 0, 0))
            data = b''.join(chain)
            if rng.random() < 0.03:
                data = data[:rng.randrange(len(data) + 1)]
            datagrams.append(data)
            if rng.random() < 0.05:
                datagrams.append(data)  # the same datagram twice
        return datagrams[:size]

    def every_cut(self):
        """One valid datagram per code and byte order, cut at every offset."""
        cuts = []
        for order in '<>':
            for code in KNOWN_CODES + (1001,):
                whole = self.valid_pdu([code], order)
                cuts.extend(whole[:n] for n in range(len(whole) + 1))
        return cuts


# ---------------------------------------------------------------- port files
