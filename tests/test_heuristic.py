"""Finding TOVIK on other ports: the heuristic (off by default) and the
tovik.udp.port preference, beside the port file and Decode As."""

import random
import unittest

from tovik import TovikTestCase
from tovikgen.datagram import BIG, LITTLE, ORDERS, end, ext, pdu

UNLISTED = 7777
HEURISTIC_ON = ['--enable-heuristic', 'tovik_udp']


def edge_cases(order):
    """(name, payload, taken by the heuristic)."""
    header = pdu(order, terminate=False)
    body = b'abcd'
    return [
        ('21 bytes', header + b'\0\0\0', False),
        ('22 bytes ending with the end extension', header + end(order), True),
        ('a length one byte past the end extension', header + ext(order, 77, body, length=5) + end(order), False),
        ('a body that runs past the captured end by one byte', header + ext(order, 77, body + b'e')[:-1], False),
        ('a body ending where the end extension starts', header + ext(order, 77, body) + end(order), True),
        ('an unknown code', header + ext(order, 4242, b'') + end(order), True),
        ('bytes after the end extension', header + end(order) + b'trailing', True),
        ('the end extension cut short', header + ext(order, 77) + end(order)[:2], False),
        ('the magic and nothing else', header[:2], False),
        ('the largest length', header + ext(order, 77, length=65535) + end(order), False),
        ('an end extension with a length', header + end(order, length=9), True),
    ] + [
        # Each magic byte is only half of the rule; the end extension reads the same in either order.
        (f'the magic {pair.hex(" ").upper()}', pair + header[2:] + end(order), False)
        for pair in (b'\xbe\x00', b'\xbe\xbe', b'\xbe\xac', b'\xbe\xae', b'\xbe\xff',
                     b'\xad\x00', b'\xad\xad', b'\xad\xbf', b'\xad\xff', b'\x00\xad', b'\x00\xbe')
    ]


class Heuristic(TovikTestCase):

    def protocols(self, payloads, dst, args, ports=''):
        path = self.capture(payloads, dst=dst)
        result = self.run_clean(['-r', path, *args, '-T', 'fields', '-e', 'frame.protocols'], ports=ports)
        return [line.rsplit(':', 1)[-1] for line in result.stdout.splitlines() if line.startswith('eth:')]

    def test_listed_disabled_by_default(self):
        result = self.run_clean(['-G', 'heuristic-decodes'])
        self.assertIn('udp\ttovik\tF', result.stdout.replace('\tFALSE', '\tF').replace('\tT\n', '\n'))

    def test_edges_of_the_rule(self):
        for order in ORDERS:
            cases = edge_cases(order)
            payloads = [payload for _, payload, _ in cases]
            on = self.protocols(payloads, UNLISTED, HEURISTIC_ON)
            off = self.protocols(payloads, UNLISTED, [])
            for (name, _, taken), with_heuristic, without in zip(cases, on, off):
                with self.subTest(order=order, case=name):
                    self.assertEqual(with_heuristic, 'tovik' if taken else 'data')
                    self.assertEqual(without, 'data')

    def test_only_be_ad_is_big_endian(self):
        chain = pdu(BIG, ext(BIG, 77, b'xy'))
        payloads = [b'\x12\x34' + chain[2:], b'\xbe\xad' + chain[2:], b'\xad\xbe' + chain[2:]]
        self.assertEqual(self.protocols(payloads, UNLISTED, HEURISTIC_ON), ['data', 'tovik', 'data'])
        # On a bound port any pair other than AD BE means big-endian, as before.
        self.assertEqual(self.protocols(payloads, 5555, [], ports='5555\n'), ['tovik'] * 3)

    def test_each_datagram_is_judged_on_its_own(self):
        # Same ports throughout: no conversation carries TOVIK over to the datagram that breaks the rule.
        tovik = pdu(LITTLE, ext(LITTLE, 1000, bytes(4)))
        broken = pdu(LITTLE, ext(LITTLE, 77, length=900))
        payloads = [tovik, broken, tovik, b'\xad\xbe', tovik]
        self.assertEqual(self.protocols(payloads, UNLISTED, HEURISTIC_ON), ['tovik', 'data', 'tovik', 'data', 'tovik'])
        for cut in (payloads[:2], payloads[1:4]):
            self.assertEqual(self.protocols(cut, UNLISTED, HEURISTIC_ON),
                             ['tovik' if payload is tovik else 'data' for payload in cut])

    def test_taken_datagrams_decode_as_on_a_bound_port(self):
        rng = random.Random('heuristic')
        payloads = [pdu(order, ext(order, 2, b'flow\0\0\0\0' + bytes(4)), ext(order, 1, bytes([0xff]) +
                                                                               rng.randbytes(30)))
                    for order in ORDERS]
        path = self.capture(payloads, dst=UNLISTED)
        bound = self.run_clean(['-r', path, '-V', '-T', 'text'], ports=f'{UNLISTED}\n')
        found = self.run_clean(['-r', path, '-V', '-T', 'text', *HEURISTIC_ON], ports='')
        self.assertEqual(found.stdout, bound.stdout.replace(f'Port number = {UNLISTED}\n', '', 1))
        fields = ['-T', 'fields', '-e', 'tovik.flow.name', '-e', 'tovik.gps.mask', '-e', '_ws.col.Info']
        self.assertEqual(self.run_clean(['-r', path, *fields, *HEURISTIC_ON], ports='').stdout,
                         self.run_clean(['-r', path, *fields], ports=f'{UNLISTED}\n').stdout
                         .replace(f'Port number = {UNLISTED}\n', '', 1))

    def test_rejected_datagrams_look_as_without_it(self):
        rng = random.Random('rejected')
        payloads = [MAGIC + rng.randbytes(rng.randrange(0, 60)) for MAGIC in (b'\xad\xbe', b'\xbe\xad')
                    for _ in range(20)]
        payloads += [rng.randbytes(40) for _ in range(10)]
        path = self.capture(payloads, dst=UNLISTED)
        on = self.run_clean(['-r', path, '-V', *HEURISTIC_ON, '-Y', '!tovik'], ports='')
        off = self.run_clean(['-r', path, '-V', '-Y', '!tovik'], ports='')
        taken = self.run_clean(['-r', path, *HEURISTIC_ON, '-Y', 'tovik', '-T', 'fields', '-e', 'frame.number'],
                               ports='')
        kept = set(range(1, len(payloads) + 1)) - {int(n) for n in taken.stdout.split() if n.isdigit()}
        # Frames the heuristic rejects print exactly as with it off.
        on_frames = [block for block in on.stdout.split('\n\n') if block.startswith('Frame ')]
        off_frames = {block.split(':', 1)[0]: block for block in off.stdout.split('\n\n')
                      if block.startswith('Frame ')}
        self.assertEqual(len(on_frames), len(kept))
        for block in on_frames:
            self.assertEqual(block, off_frames[block.split(':', 1)[0]])


class MixedCapture(TovikTestCase):

    def test_modes(self):
        tovik = pdu(LITTLE, ext(LITTLE, 1000, bytes(4)))
        lookalike = b'\xad\xbe' + bytes(16) + ext(LITTLE, 77, length=900)
        frames = [(tovik, 5555), (tovik, UNLISTED), (lookalike, UNLISTED), (b'plain text', 9999),
                  (tovik, 47005)]
        paths = [self.capture([payload], dst=dst) for payload, dst in frames]
        modes = [  # (arguments, what each frame is)
            ([], ['tovik', 'data', 'data', 'data', 'data']),
            (HEURISTIC_ON, ['tovik', 'tovik', 'data', 'data', 'tovik']),
            (['-o', f'tovik.udp.port:{UNLISTED}'], ['tovik', 'tovik', 'tovik', 'data', 'data']),
            (['-o', 'tovik.udp.port:47000-47010'], ['tovik', 'data', 'data', 'data', 'tovik']),
            # Set twice: the second range replaces the first, which held the
            # port file's port; that port stays bound.
            (['-o', 'tovik.udp.port:5555', '-o', f'tovik.udp.port:{UNLISTED}'],
             ['tovik', 'tovik', 'tovik', 'data', 'data']),
        ]
        for args, expected in modes:
            with self.subTest(args=args):
                got = []
                for path in paths:
                    result = self.run_clean(['-r', path, *args, '-T', 'fields', '-e', 'frame.protocols'],
                                            ports='5555\n')
                    lines = result.stdout.splitlines()
                    self.assertEqual(lines.count('Port number = 5555'), 1)
                    got += [line.rsplit(':', 1)[-1] for line in lines if line.startswith('eth:')]
                self.assertEqual(got, expected)

    def test_a_bad_range_is_refused(self):
        result = self.tshark(['-r', self.capture([pdu(LITTLE)]), '-o', 'tovik.udp.port:70000'])
        self.assertNotEqual(result.returncode, 0)
        self.assertIn('tovik.udp.port', result.stderr)


if __name__ == '__main__':
    unittest.main()
