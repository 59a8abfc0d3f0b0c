"""A replicated ClickHouse cluster on one machine, for trying --cluster out
and for the tests: one ZooKeeper (Debian's zookeeper package) and four
ClickHouse servers, two shards of two replicas each, all on loopback, each
in a folder of its own under one folder.

The servers listen on 127.0.0.1 to 127.0.0.4 (Linux answers the whole of
127.0.0.0/8 on lo) at one HTTP port, as the loader reaches every host of a
cluster at the scheme and port of --server, and at a TCP port each: 18.16
takes a cluster host whose address is the machine's and whose port is its
own TCP port for itself. Each server's macros name its shard and replica,
which the loader's replicated tables take their ZooKeeper paths from.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import time

from .clickhouse import ClickHouseError, LocalServer, free_port, read_state, runs_with

NAME = 'tovik_local'  # the cluster's name in remote_servers
SHARDS, REPLICAS = 2, 2
ZOOKEEPER_JAR = '/usr/share/java/zookeeper.jar'  # Debian's; its manifest names what it needs
ZOOKEEPER_CONFIG = '/etc/zookeeper/conf'  # its logging configuration
# A replica SIGKILLed is read-only after its restart until its old session
# expires: a few seconds here; a real site keeps ClickHouse's 30 s, which
# rides out pauses of the network and of ZooKeeper's own.
SESSION_TIMEOUT_MS = 3000
TICK_MS = 500  # ZooKeeper's; sessions may last 2 to 20 ticks
# The ZooKeeper here writes its log without waiting for the disk (forceSync=no):
# every CREATE of a replicated table is a few ZooKeeper writes. A real site's
# ZooKeeper waits for its disk (the default), on a disk of its own.

ZOO_CFG = '''tickTime={tick}
dataDir={folder}/data
clientPort={port}
clientPortAddress=127.0.0.1
admin.enableServer=false
maxClientCnxns=0
forceSync=no
'''

# What each server's configuration adds to that of a server of our own.
SERVER_EXTRA = '''
    <zookeeper>
        <node><host>127.0.0.1</host><port>{zookeeper_port}</port></node>
        <session_timeout_ms>{session_timeout}</session_timeout_ms>
    </zookeeper>
    <macros><shard>{shard}</shard><replica>{replica}</replica></macros>
    <interserver_http_host>{host}</interserver_http_host>
    <interserver_http_port>{interserver_port}</interserver_http_port>
'''


class ZooKeeper:
    """One ZooKeeper server in a folder, on a loopback port."""

    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        self.state_file = os.path.join(self.folder, 'zookeeper.json')

    @property
    def state(self):
        return read_state(self.state_file)

    def serves(self, pid):
        return runs_with(pid, os.path.join(self.folder, 'zoo.cfg'))

    def answers(self, port):
        """Whether it serves clients: it takes connections, and closes them,
        while it reads its data back, and a ClickHouse server started then
        gives up."""
        try:
            with socket.create_connection(('127.0.0.1', port), timeout=2) as connection:
                connection.sendall(b'srvr')
                said = b''
                while True:
                    block = connection.recv(4096)
                    if not block:
                        return b'Mode: ' in said
                    said += block
        except OSError:
            return False

    def start(self, port=None, timeout=60):
        state = self.state
        if state and self.serves(state['pid']):
            return False
        java = shutil.which('java')
        if java is None or not os.path.exists(ZOOKEEPER_JAR):
            raise ClickHouseError('ZooKeeper is not installed (Debian package zookeeper)')
        os.makedirs(os.path.join(self.folder, 'data'), exist_ok=True)
        port = port or (state or {}).get('port') or free_port()
        config = os.path.join(self.folder, 'zoo.cfg')
        with open(config, 'w') as f:
            f.write(ZOO_CFG.format(tick=TICK_MS, folder=self.folder, port=port))
        with open(os.path.join(self.folder, 'zookeeper.log'), 'ab') as out:
            process = subprocess.Popen(
                [java, '-Xmx128m', '-cp', f'{ZOOKEEPER_CONFIG}:{ZOOKEEPER_JAR}',
                 f'-Dzookeeper.log.dir={self.folder}', 'org.apache.zookeeper.server.quorum.QuorumPeerMain', config],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, start_new_session=True,
                cwd=self.folder)
        with open(self.state_file, 'w') as f:
            json.dump({'pid': process.pid, 'port': port}, f)
        deadline = time.monotonic() + timeout
        while not self.answers(port):
            if process.poll() is not None or time.monotonic() > deadline:
                process.kill()
                os.unlink(self.state_file)
                raise ClickHouseError(f'ZooKeeper in {self.folder} did not start: see {self.folder}/zookeeper.log')
            time.sleep(0.1)
        return True

    def stop(self, timeout=30):
        state = self.state
        if not state:
            return False
        running = self.serves(state['pid'])
        if running:
            os.kill(state['pid'], signal.SIGTERM)
            deadline = time.monotonic() + timeout
            while self.serves(state['pid']) and time.monotonic() < deadline:
                time.sleep(0.1)
            if self.serves(state['pid']):
                os.kill(state['pid'], signal.SIGKILL)
        os.unlink(self.state_file)
        return running


class LocalCluster:
    """ZooKeeper and SHARDS x REPLICAS servers under one folder; the state
    files remember the ports, so that start() again finds them up or starts
    what is down on the data it kept."""

    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        self.zookeeper = ZooKeeper(os.path.join(self.folder, 'zookeeper'))
        self.hosts = [f'127.0.0.{1 + index}' for index in range(SHARDS * REPLICAS)]
        self.servers = [LocalServer(os.path.join(self.folder, f'server{1 + index}'), host)
                        for index, host in enumerate(self.hosts)]
        self.ports_file = os.path.join(self.folder, 'ports.json')

    def shard_of(self, index):
        return index // REPLICAS

    @property
    def shards(self):
        """The servers of each shard: [[LocalServer, ...], ...]."""
        return [self.servers[shard * REPLICAS:(shard + 1) * REPLICAS] for shard in range(SHARDS)]

    def _ports(self):
        try:
            with open(self.ports_file) as f:
                return json.load(f)
        except (OSError, ValueError):
            pass
        ports = []
        while len(ports) < 2 + len(self.servers):
            port = free_port(tuple(self.hosts))
            if port not in ports:
                ports.append(port)
        found = {'http': ports[0], 'interserver': ports[1], 'tcp': ports[2:]}
        os.makedirs(self.folder, exist_ok=True)
        with open(self.ports_file, 'w') as f:
            json.dump(found, f)
        return found

    @property
    def url(self):
        return f'http://{self.hosts[0]}:{self._ports()["http"]}/'

    def start(self):
        """Starts what is not running; returns the names of what it started."""
        ports = self._ports()
        started = []
        try:
            if self.zookeeper.start():
                started.append('ZooKeeper')
            for index in range(len(self.servers)):
                if self.start_server(index, ports):
                    started.append(self.hosts[index])
        except BaseException:
            # Nothing of a start that failed is left running.
            for index, host in enumerate(self.hosts):
                if host in started:
                    self.servers[index].stop()
            if 'ZooKeeper' in started:
                self.zookeeper.stop()
            raise
        return started

    def start_server(self, index, ports=None):
        """Starts one server unless it runs (again, after kill()); True when it was started."""
        ports = ports or self._ports()
        clusters = {NAME: [[(self.hosts[s * REPLICAS + r], ports['tcp'][s * REPLICAS + r])
                            for r in range(REPLICAS)] for s in range(SHARDS)]}
        extra = SERVER_EXTRA.format(zookeeper_port=self.zookeeper.state['port'], session_timeout=SESSION_TIMEOUT_MS,
                                    shard=f'{1 + self.shard_of(index):02}', replica=self.hosts[index],
                                    host=self.hosts[index], interserver_port=ports['interserver'])
        return self.servers[index].start(http_port=ports['http'], tcp_port=ports['tcp'][index], clusters=clusters,
                                         extra=extra)

    @staticmethod
    def describe(started):
        """What start() started, in words."""
        hosts = [name for name in started if name != 'ZooKeeper']
        parts = (['ZooKeeper'] if 'ZooKeeper' in started else []) + \
            ([f'ClickHouse at {", ".join(hosts)}'] if hosts else [])
        return ' and '.join(parts)

    def kill(self, index):
        """SIGKILLs one server, as a crash or a pulled plug would end it."""
        state = self.servers[index].state
        if state and self.servers[index].serves(state['pid']):
            os.kill(state['pid'], signal.SIGKILL)
            while self.servers[index].serves(state['pid']):
                time.sleep(0.05)

    def stop(self):
        """Stops every server, then ZooKeeper; returns whether anything ran."""
        stopped = [server.stop() for server in self.servers]
        return self.zookeeper.stop() or any(stopped)
