"""tovik-load on a replicated cluster: a real ZooKeeper and four real
ClickHouse servers on loopback (two shards of two replicas), started and
stopped as a user does it, with tovik-load --local-cluster. Servers are
SIGKILLed during loads: a replica, the server the loader talks to, a whole
shard. Each case ends with every row once through the Distributed tables,
the replicas of each shard alike once they have caught up, and the tables
replicated."""

import hashlib
import os
import random
import re
import subprocess
import sys
import time
import unittest

from loading import HAVE_CLICKHOUSE, LOADER, NO_CLICKHOUSE, LoaderCase, analysed_capture
from tovikgen import pcap as tovikpcap
from tovikgen.generator import PduGenerator
from tovikload import localcluster, tables
from tovikload.clickhouse import ClickHouseError, Connection, LocalServer

HAVE_ZOOKEEPER = os.path.exists(localcluster.ZOOKEEPER_JAR)
NO_ZOOKEEPER = 'ZooKeeper is not installed (Debian package zookeeper)'
BIG = 60000  # datagrams of the capture loaded while servers die
CATCH_UP = 60  # seconds a restarted replica has to catch up (about 10 s here)
EVERY_TABLE = tables.DATA_TABLES + tables.DERIVED_TABLES


@unittest.skipUnless(HAVE_CLICKHOUSE and HAVE_ZOOKEEPER, NO_CLICKHOUSE if not HAVE_CLICKHOUSE else NO_ZOOKEEPER)
class ReplicatedCluster(LoaderCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.folder = os.path.join(cls.scratch, 'cluster')
        started = subprocess.run([LOADER, '--local-cluster', cls.folder], capture_output=True, text=True,
                                 timeout=120)
        cls.cluster = localcluster.LocalCluster(cls.folder)
        if started.returncode != 0:
            cls.cluster.stop()
            raise AssertionError(started.stderr)
        cls.started = started.stdout
        cls.single = LocalServer(os.path.join(cls.scratch, 'single'))
        cls.single.start()
        generator = PduGenerator(random.Random('replicas'))
        cls.big = tovikpcap.write_pcap(os.path.join(cls.scratch, 'big.pcap'),
                                       [generator.valid_pdu() for _ in range(BIG)])
        cls.analysed = os.path.join(cls.scratch, 'analysed.pcap')
        analysed_capture(cls.analysed)

    @classmethod
    def tearDownClass(cls):
        stopped = subprocess.run([LOADER, '--local-cluster', cls.folder, '--stop'], capture_output=True, text=True,
                                 timeout=120)
        cls.cluster.stop()  # whatever a failed test left
        cls.single.stop()
        super().tearDownClass()
        assert stopped.returncode == 0, stopped.stderr

    def tearDown(self):
        for index in range(len(self.cluster.servers)):
            self.cluster.start_server(index)

    def on_cluster(self, *arguments, database, status=0, server=None, wait=True):
        command = ['--cluster', localcluster.NAME, *arguments]
        url = server or self.cluster.url
        if not wait:
            return self.loader(*command, database=database, server=url, wait=False)
        done = self.loader(*command, database=database, server=url)
        if status is not None:
            self.assertEqual(done.returncode, status, done.stdout + done.stderr)
        return done

    def query(self, index, statement, database):
        connection = Connection(self.cluster.servers[index].url, database=database)
        try:
            return connection.value(statement)
        finally:
            connection.close()

    def staging_started(self, database):
        """Whether any replica holds staged parts of a load under way."""
        for index in range(len(self.cluster.servers)):
            try:
                if int(self.query(index, "SELECT count() FROM system.parts WHERE active AND database = "
                                         f"'{database}' AND table LIKE '%\\\\_staged\\\\_%'", database)):
                    return True
            except ClickHouseError:
                pass
        return False

    def kill_during_load(self, database, indices, server=None):
        """Starts a load of the big capture, SIGKILLs these servers once it
        stages rows, and returns the load's process."""
        loading = self.on_cluster('--jobs', '4', '--piece-frames', '5000', self.big, database=database,
                                  server=server, wait=False)
        deadline = time.monotonic() + 120
        while not self.staging_started(database):
            self.assertIsNone(loading.poll(), 'the load ended before a server could be killed')
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        for index in indices:
            self.cluster.kill(index)
        return loading

    def replica_state(self, index, database):
        """Of each table: rows, and a sum over their keys that a row twice or a row missing changes."""
        return {name: self.query(index, f'SELECT count(), sum(cityHash64(capture, frame)) FROM {name}_local',
                                 database) for name in EVERY_TABLE}

    def caught_up(self, database):
        """Waits until both replicas of each shard hold the same; returns the seconds it took."""
        started = time.monotonic()
        while True:
            states = []
            try:
                states = [[self.replica_state(index, database) for index in range(s * 2, s * 2 + 2)]
                          for s in range(localcluster.SHARDS)]
            except ClickHouseError:
                pass  # one not back yet
            if states and all(a == b for a, b in states):
                return time.monotonic() - started
            self.assertLess(time.monotonic() - started, CATCH_UP, states)
            time.sleep(0.2)

    def assert_exact(self, database):
        """Every row once through the Distributed tables, both replicas alike, the tables replicated."""
        seconds = self.caught_up(database)
        url = self.cluster.url
        connection = Connection(url, database=database)
        try:
            pdus = connection.value(f'SELECT count(), uniqExact(capture, frame) FROM {tables.PDUS}')
            self.assertEqual(pdus, f'{BIG}\t{BIG}')
            for name in EVERY_TABLE:
                key = 'capture, frame' if name == tables.PDUS else 'capture, frame, position'
                self.assertEqual(connection.value(f'SELECT count() FROM {name}'),
                                 connection.value(f'SELECT uniqExact({key}) FROM {name}'), name)
            engines = connection.value("SELECT groupUniqArray(engine) FROM system.tables WHERE database = "
                                       f"'{database}' AND name LIKE 'tovik\\\\_%\\\\_local'")
            self.assertEqual(engines, "['ReplicatedMergeTree']")
            self.assertEqual(connection.value(f"SELECT count() FROM system.tables WHERE database = '{database}' "
                                              "AND name LIKE '%\\\\_staged\\\\_%'"), '0')
        finally:
            connection.close()
        self.assertEqual(self.counts_of(database), self.reference)
        listed = self.on_cluster('--list', database=database).stdout
        self.assertEqual(len(re.findall(r'  complete ', listed)), 1, listed)
        return seconds

    def counts_of(self, database):
        connection = Connection(self.cluster.url, database=database)
        try:
            return {name: int(connection.value(f'SELECT count() FROM {name}')) for name in EVERY_TABLE}
        finally:
            connection.close()

    @property
    def reference(self):
        """The big capture's rows, as a load into one plain server of our own stores them."""
        if not hasattr(type(self), '_reference'):
            self.load('--jobs', '4', self.big, database='reference', server=self.single.url)
            connection = Connection(self.single.url, database='reference')
            type(self)._reference = {name: int(connection.value(f'SELECT count() FROM {name}'))
                                     for name in EVERY_TABLE}
            connection.close()
        return type(self)._reference

    # ------------------------------------------------------------ the cases

    def test_a_replica_killed_and_restarted_during_a_load(self):
        self.on_cluster(self.analysed, database='replica')
        before = self.answers('replica')
        # What they answer once the big capture is loaded too, as one server answers it.
        self.load(self.analysed, self.big, database='both', server=self.single.url)
        after = self.answers('both', self.single.url, single=True)
        loading = self.kill_during_load('replica', [1])
        time.sleep(1)
        self.cluster.start_server(1)
        # While the restarted replica catches up, the questions and --list
        # answer as before the load or as after it, through it too.
        while loading.poll() is None:
            for server in (self.cluster.url, self.cluster.servers[1].url):
                for name, answer in self.answers('replica', server).items():
                    self.assertIn(answer, (before[name], after[name]), name)
        out, err = loading.communicate()
        self.assertEqual(loading.returncode, 0, out + err)
        self.assertEqual(self.answers('replica'), after)
        self.on_cluster('--remove', self.hash_of(self.analysed, 'replica'), database='replica')
        seconds = self.assert_exact('replica')
        print(f'caught up {seconds:.1f} s after the load', file=sys.stderr)

    def answers(self, database, server=None, single=False):
        """The digests of the questions' answers, and the line of the capture loaded first in --list."""
        run = (lambda *a: self.load(*a, database=database, server=server)) if single else \
            (lambda *a: self.on_cluster(*a, database=database, server=server))
        found = {name: hashlib.sha256(run('--query', name).stdout.encode()).hexdigest()
                 for name in ('flows', 'navrel', 'tracks')}
        found['list'] = re.search(r'^.*analysed\.pcap$', run('--list').stdout, re.M)[0][:28]
        return found

    def test_the_loaders_server_killed_during_a_load(self):
        loading = self.kill_during_load('entry', [0])
        time.sleep(1)
        self.cluster.start_server(0)
        out, err = loading.communicate(timeout=300)
        if loading.returncode != 0:
            # It stopped clearly: one line, naming the server it lost.
            self.assertEqual(loading.returncode, 1, err)
            self.assertRegex(err.strip(), r'^tovik-load: [^\n]*127\.0\.0\.1[^\n]*$')
        self.on_cluster('--jobs', '4', self.big, database='entry')
        self.assert_exact('entry')

    def test_a_whole_shard_down_then_back_then_a_reload(self):
        loading = self.kill_during_load('shard', [2, 3])
        out, err = loading.communicate(timeout=300)
        self.assertEqual(loading.returncode, 1, out + err)
        self.assertRegex(err.strip(), r'^tovik-load: shard 2 of cluster tovik_local \(127\.0\.0\.3, 127\.0\.0\.4\) '
                                      r'does not answer[^\n]*$')
        self.cluster.start_server(2)
        self.cluster.start_server(3)
        self.assertNotIn(' complete ', self.listed_when_back('shard'))
        self.on_cluster('--jobs', '4', self.big, database='shard')
        self.assert_exact('shard')

    def test_tables_of_single_replicas_are_refused(self):
        for index in range(len(self.cluster.servers)):
            self.query(index, 'CREATE DATABASE IF NOT EXISTS plain', None)
            self.query(index, 'CREATE TABLE plain.tovik_pdus_local (capture String) ENGINE = MergeTree '
                              'ORDER BY capture', None)
            self.query(index, 'CREATE TABLE plain.tovik_pdus AS plain.tovik_pdus_local ENGINE = '
                              f"Distributed('{localcluster.NAME}', 'plain', 'tovik_pdus_local', rand())", None)
        done = self.on_cluster(self.analysed, database='plain', status=1)
        self.assertEqual(done.stderr, 'tovik-load: database plain on cluster tovik_local holds tables that are not '
                                      'replicated, and its shards have replicas: load into another --database (the '
                                      'loader makes it replicated) and load the captures again there\n')
        self.assertEqual(self.query(0, "SELECT count() FROM system.tables WHERE database = 'plain'", None), '2')

    def listed_when_back(self, database):
        """--list, once the shard's replicas are up to date (until then it says they are not)."""
        deadline = time.monotonic() + CATCH_UP
        while True:
            done = self.on_cluster('--list', database=database, status=None)
            if done.returncode == 0 or time.monotonic() > deadline:
                self.assertEqual(done.returncode, 0, done.stderr)
                return done.stdout
            self.assertRegex(done.stderr.strip(), r'^tovik-load: [^\n]*$')
            time.sleep(0.5)

    def hash_of(self, path, database):
        listed = self.on_cluster('--list', database=database).stdout
        return re.search(r'^([0-9a-f]{16}) .* ' + re.escape(os.path.basename(path)) + '$', listed, re.M)[1]
