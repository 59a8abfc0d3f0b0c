"""tovik-load as the tests run it: one ClickHouse server on loopback for a
test module (setUpModule and tearDownModule, taken by the module as its
own), and a test case that loads into it and reads back what it stored."""

import os
import random
import shutil
import struct
import subprocess
import tempfile

from tovik import PLUGIN, PROJECT, TovikTestCase
from tovikgen import pcap as tovikpcap
from tovikgen.datagram import LITTLE, ext, pdu
from tovikload import tables
from tovikload.clickhouse import Connection, LocalServer

LOADER = os.path.join(PROJECT, 'bin', 'tovik-load')
HAVE_CLICKHOUSE = shutil.which('clickhouse-server') is not None
NO_CLICKHOUSE = 'clickhouse-server is not installed (Debian 12 packages it; other releases do not)'
SERVER = URL = None


def setUpModule():
    """A test module's set-up (its own, under this name): one server for
    its cases."""
    global SERVER, URL
    if not HAVE_CLICKHOUSE:
        return
    SERVER = LocalServer(tempfile.mkdtemp(prefix='tovik-clickhouse-'))
    SERVER.start()
    URL = SERVER.url


def tearDownModule():
    if HAVE_CLICKHOUSE:
        SERVER.stop()
        shutil.rmtree(SERVER.folder, ignore_errors=True)


class LoaderCase(TovikTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ports = os.path.join(cls.scratch, 'ports')
        with open(cls.ports, 'w') as f:
            f.write(f'{tovikpcap.PORT}\n')

    def loader(self, *arguments, database, server=None, wait=True):
        command = [LOADER, '--server', server or URL, '--database', database, '--ports', self.ports,
                   '--plugin', PLUGIN, *arguments]
        if not wait:  # it may be killed: what it leaves in its temporary folder goes with the test's
            return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    start_new_session=True, env=dict(os.environ, TMPDIR=self.scratch))
        return subprocess.run(command, capture_output=True, text=True, timeout=600)

    def load(self, *arguments, database, status=0, server=None):
        done = self.loader(*arguments, database=database, server=server)
        self.assertEqual(done.returncode, status, done.stderr)
        return done

    def rows(self, database, statement):
        connection = Connection(URL, database=database)
        try:
            return connection.rows(statement, settings={'output_format_json_quote_denormals': '1'})
        finally:
            connection.close()

    def counts(self, database):
        return {name: int(self.rows(database, f'SELECT count() AS n FROM {name}')[0]['n'])
                for name in tables.DATA_TABLES}


def sequences(rng, count, start):
    """A flow's numbers as sent: some lost, some twice, some late (never far
    enough behind to restart it)."""
    numbers = [start + i for i in range(count) if rng.random() > 0.1]
    for _ in range(count // 10):
        i = rng.randrange(1, len(numbers))
        numbers.insert(i, numbers[rng.randrange(i)])
    for _ in range(count // 10):
        i = rng.randrange(len(numbers) - 3)
        numbers[i], numbers[i + 3] = numbers[i + 3], numbers[i]
    return numbers


def analysed_capture(path):
    """Flows with losses, duplicates and late datagrams, GPS points, and Navrel
    messages complete or not; returns the track points of each flow (its
    name, None without a Flow Extension, and its source port)."""
    rng = random.Random('queries')
    names = [b'alpha', b'beta', b'g"q\x01,\t']
    pending = {(name, port): sequences(rng, 60, 0x7fffffe0 + 100 * k)
               for k, (name, port) in enumerate((name, port) for name in names for port in (40000, 40001))}
    blocks = []
    for message in range(12):
        key = bytes(rng.getrandbits(8) for _ in range(8))
        total = rng.choice([3, 5, 8, 0, -2])
        sent = [(b, 0) for b in range(max(total, 2)) if rng.random() > 0.25] + [(b, 1) for b in range(2)]
        sent += [rng.choice(sent) for _ in range(2)]
        rng.shuffle(sent)
        blocks += [(key, message % 3, 1000 + message, total, block, repair) for block, repair in sent]
    rng.shuffle(blocks)
    frames, tracks = [], {}
    while any(pending.values()) or blocks:
        chain = []
        flows = [flow for flow, numbers in pending.items() if numbers]
        port = 40002
        if flows and rng.random() < 0.9:
            (name, port) = flow_key = rng.choice(flows)
            chain.append(ext(LITTLE, 2, name.ljust(8, b'\0') + struct.pack('<I', pending[flow_key].pop(0) % 2**32)))
        if rng.random() < 0.7:
            point = [struct.unpack('<f', struct.pack('<f', rng.uniform(-180, 180)))[0],
                     struct.unpack('<f', struct.pack('<f', rng.uniform(-90, 90)))[0]]
            chain.insert(0, ext(LITTLE, 1, bytes([0x0c]) + struct.pack('<ff', *point)))
            name = chain[-1][4:12].split(b'\0')[0] if len(chain) > 1 else None
            tracks.setdefault((name, port), []).append(point)
        if blocks and rng.random() < 0.5:
            key, source, message, total, block, repair = blocks.pop()
            chain.append(ext(LITTLE, 1024, key + struct.pack('<iii', source, message, total) + bytes(8)
                             + struct.pack('<iB', block, repair)))
        if rng.random() < 0.1:  # a point without a latitude, which no track has
            chain.append(ext(LITTLE, 1, bytes([0x04]) + struct.pack('<f', 1.0)))
        frames.append(tovikpcap.frame(pdu(LITTLE, *chain), src=port))
    tovikpcap.write_frames(path, frames)
    return tracks
