"""The tables of one database, on one ClickHouse server or on every host of a
cluster, and what the loader keeps in them about each load.

On a cluster the loader reaches each host itself (18.16 needs ZooKeeper for
ON CLUSTER statements): it reads the hosts from the named server's
system.clusters and makes the tables on each, over the HTTP interface at the
same scheme and port as the named server. Rows go in and queries go out
through the Distributed tables of the named server.

On a cluster whose shards have several replicas, the tables are replicated
(ReplicatedMergeTree at ZOOKEEPER_ROOT/DATABASE/TABLE/{shard}, replica
{replica}, from each server's macros). A load's staging tables are
replicated too, each at a ZooKeeper path of its own attempt: an insert
retried through another replica is dropped by deduplication when its blocks
are there already, and a later load, whose staging tables are new, never
meets the blocks of one before. No statement mutates rows: a capture's rows
come and go by REPLACE PARTITION and DROP PARTITION, which each replica
replays from the shard's log.
"""

import contextlib
import os
import re
import socket
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

from . import tables
from .clickhouse import ClickHouseError, process_runs, string_literal
from .derive import derive

NAME = re.compile(r'[A-Za-z_][A-Za-z0-9_]*$')
CLUSTER_NAME = re.compile(r'[A-Za-z0-9_.-]+$')
HASH = re.compile(r'[0-9a-f]{64}$')
QUERY_ID_PREFIX = 'tovik-load-'
LOADS_ASKED = 200  # captures whose loads one statement asks for
# The rows of one frame share a shard, so that joins on (capture, frame) stay on it.
SHARDING = {tables.LOADS: 'cityHash64(capture)'}
DEFAULT_SHARDING = 'cityHash64(capture, frame)'
# A claim's holder writes a sign of life every HEARTBEAT seconds; a claim
# with none for STALE seconds is taken over.
HEARTBEAT, STALE = 5, 30
CLAIM_NAME = re.compile(r'tovik_claim_([0-9a-f]{64})(_by_\w+|_gone_\w+)?')
STAGING_NAME = re.compile(r'_staged_([0-9a-f]{16})_\d+(_local)?$')
# The layout's marker, on each host: a table made with the tables of this
# layout (one partition a capture, and the derived tables the questions
# read). Tables without it are of the loader before: --upgrade converts them.
LAYOUT = 'tovik_layout'
LAYOUT_VERSION = 2
UPGRADE_SUFFIX, UPGRADED_SUFFIX = '_upgrade', '_before_upgrade'
DROPS_AT_ONCE = 8
ZOOKEEPER_ROOT = '/tovik'
# The staged blocks among which a retried insert is known as one sent
# before (ClickHouse keeps the last 100): more than a load of the largest
# capture sends into one staging table of one shard.
DEDUPLICATION_WINDOW = 100_000
# Reads through the Distributed tables skip a replica that is this far
# behind its shard (a restarted one, until it has read the shard's log), and
# fail rather than read from one: a shard none of whose replicas is up to
# date is an error, not an answer.
READ_SETTINGS = {'max_replica_delay_for_distributed_queries': '10',
                 'fallback_to_stale_replicas_for_distributed_queries': '0'}
# A replica behind its shard, as system.replicas shows it: read-only (its
# ZooKeeper session not back yet), with parts left to fetch, or not yet at
# the end of the shard's log (one that has read none has both at 0).
REPLICA_BEHIND = ('is_readonly OR queue_size > 0 OR '
                  '(log_pointer <= log_max_index AND log_pointer + log_max_index > 0)')
# How long a load waits for one replica of each shard to hold all it staged
# (a replica catching up on what another took in before it went down).
SETTLE_SECONDS = 120
# Errors of a server that is gone or cannot write for now (ZooKeeper lost,
# read-only until its session is back): the work may go to another replica.
# How long an insert goes again through the hosts in turn.
RETRY_SECONDS = 60
UNAVAILABLE = re.compile(r'cannot reach ClickHouse|did not answer for|Code: (32|209|210|225|242|279|292|319|999),')
# A host that is not up, or that reaches no replica of a shard.
NO_REPLICA = re.compile(r'cannot reach ClickHouse|Code: 279,')


class ShardDown(ClickHouseError):
    pass


class OldLayout(ClickHouseError):
    pass


class Store:
    def __init__(self, entry, cluster=None):
        if not NAME.match(entry.database or ''):
            raise ClickHouseError(f'{entry.database!r} is not a database name (letters, digits and _)')
        if cluster is not None and not CLUSTER_NAME.match(cluster):
            raise ClickHouseError(f'{cluster!r} is not a cluster name')
        self.entry = entry
        self.database = entry.database
        self.cluster = cluster
        self.schema = tables.read_schema()
        self.derived = tables.read_schema(tables.DERIVED)
        self._shards = None
        self._writers = None
        if cluster is not None:
            entry.defaults.update(READ_SETTINGS)

    # ---------------------------------------------------------------- where

    @property
    def shards(self):
        """A connection to each host that holds rows, by shard: [[the named server]], or the cluster's."""
        if self._shards is None:
            if self.cluster is None:
                self._shards = [[self.entry]]
            else:
                found = self.entry.rows('SELECT shard_num, host_name FROM system.clusters WHERE cluster = '
                                        f'{string_literal(self.cluster)} ORDER BY shard_num, replica_num',
                                        database=False)
                if not found:
                    raise ClickHouseError(f'{self.entry.url} has no cluster {self.cluster!r} in its '
                                          'configuration (remote_servers)')
                shards = {}
                for row in found:
                    shards.setdefault(int(row['shard_num']), []).append(self.entry.with_host(row['host_name']))
                self._shards = [shards[number] for number in sorted(shards)]
        return self._shards

    @property
    def hosts(self):
        return [host for shard in self.shards for host in shard]

    @property
    def replicated(self):
        """Whether the cluster's shards have replicas (and so the tables are replicated)."""
        return any(len(shard) > 1 for shard in self.shards)

    def shard_name(self, index):
        hosts = ', '.join(urllib.parse.urlsplit(host.url).hostname for host in self.shards[index])
        return f'shard {index + 1} of cluster {self.cluster} ({hosts})'

    def on_hosts(self, work):
        """work(host) on every host; on replicated tables a host that is down
        or cannot write for now is left out, so long as a replica of each
        shard did it (the host makes what it missed when a later load runs).
        The hosts at once: on replicated tables each statement waits on ZooKeeper."""
        hosts = self.hosts
        if len(hosts) == 1:
            work(hosts[0])
            return
        with ThreadPoolExecutor(len(hosts)) as pool:
            outcomes = dict(zip(map(id, hosts), pool.map(lambda host: _outcome(work, host), hosts)))
        for index, shard in enumerate(self.shards):
            done, failed = False, None
            for host in shard:
                error = outcomes[id(host)]
                if error is None:
                    done = True
                elif not self.replicated or not UNAVAILABLE.search(str(error)):
                    raise error
                else:
                    failed = error
            if not done:
                raise ShardDown(f'{self.shard_name(index)} is down: {failed}')

    def writer(self, index):
        """A replica of the shard that answers and can write."""
        failed = None
        for host in self.shards[index]:
            try:
                if self.replicated and int(host.value(
                        'SELECT count() FROM system.replicas WHERE is_readonly AND database = '
                        + string_literal(self.database))):
                    failed = f'{host.url} is read-only (its ZooKeeper session is not back yet)'
                    continue
                return host
            except ClickHouseError as error:
                failed = error
        raise ShardDown(f'{self.shard_name(index)} is down: {failed}')

    def down(self):
        """The line naming a shard none of whose replicas answers, or None."""
        for index, shard in enumerate(self.shards):
            for host in shard:
                try:
                    host.query('SELECT 1')
                    break
                except ClickHouseError:
                    pass
            else:
                return (f'{self.shard_name(index)} does not answer: nothing of the captures being loaded counts '
                        'as loaded; load them again once it is back')
        return None

    def local_name(self, table):
        return table + '_local' if self.cluster else table

    @property
    def insert_settings(self):
        # Through a Distributed table, an insert returns once every shard has its rows.
        return {'insert_distributed_sync': '1'} if self.cluster else {}

    # ---------------------------------------------------------------- tables

    def check_kind(self):
        """Refuses a database made for a cluster when none is named, and the
        other way round; and on a cluster, tables of single replicas where
        the shards have replicas, and the other way round."""
        engine = self._engine(tables.PDUS)
        if engine and (engine == 'Distributed') != bool(self.cluster):
            kind = 'Distributed tables of a cluster' if engine == 'Distributed' else 'tables of a single server'
            hint = 'name the cluster with --cluster' if engine == 'Distributed' else 'leave out --cluster'
            raise ClickHouseError(f'database {self.database} on {self.entry.url} holds {kind}: {hint}, '
                                  'or choose another --database')
        local = self._engine(self.local_name(tables.PDUS)) if engine else None
        if local and local.startswith('Replicated') != self.replicated:
            if self.replicated:
                raise ClickHouseError(f'database {self.database} on cluster {self.cluster} holds tables that are '
                                      'not replicated, and its shards have replicas: load into another --database '
                                      '(the loader makes it replicated) and load the captures again there')
            raise ClickHouseError(f'database {self.database} on cluster {self.cluster} holds replicated tables, '
                                  'and its shards have one replica each: name the cluster of their replicas, or '
                                  'choose another --database')

    def local_statement(self, table, name, path=None):
        """The CREATE statement of a table of the schema, as name; replicated
        at ZooKeeper path ZOOKEEPER_ROOT/DATABASE/path/{shard} when the cluster is."""
        statement = table.statement.replace(f'CREATE TABLE IF NOT EXISTS {table.name} (',
                                            f'CREATE TABLE IF NOT EXISTS {name} (', 1)
        if self.replicated:
            engine = (f"ENGINE = ReplicatedMergeTree('{ZOOKEEPER_ROOT}/{self.database}/{path or name}/{{shard}}', "
                      "'{replica}') ")
            if 'ENGINE = MergeTree ' not in statement:
                raise ValueError(f'{table.name}: not a MergeTree table')
            statement = statement.replace('ENGINE = MergeTree ', engine, 1)
        return statement

    def create(self):
        """Makes the database and the tables where they are missing; refuses
        tables of an older layout (upgrade() converts them)."""
        self.on_hosts(lambda host: host.query(f'CREATE DATABASE IF NOT EXISTS {self.database}', database=False))
        self.check_kind()
        if self._engine(tables.PDUS):
            self.check_layout()
        else:
            self._mark_layout()  # before the tables, so that no one sees them without it
        self._make_tables()

    def _make_tables(self):
        for name, table in {**self.schema, **self.derived}.items():
            local = self.local_statement(table, self.local_name(name))

            def make(host):
                host.query(local)
                self._add_missing_columns(host, self.local_name(name), table)
            self.on_hosts(make)
            if self.cluster:
                sharding = SHARDING.get(name, DEFAULT_SHARDING)
                distributed = (f'CREATE TABLE IF NOT EXISTS {name} AS {self.local_name(name)} ENGINE = '
                               f'Distributed({string_literal(self.cluster)}, {string_literal(self.database)}, '
                               f'{string_literal(self.local_name(name))}, {sharding})')

                def make_distributed(host):
                    host.query(distributed)
                    self._add_missing_columns(host, name, table)
                self.on_hosts(make_distributed)

    # ---------------------------------------------------------------- layout

    def _mark_layout(self):
        # Log, not TinyLog: two loads that make a database at once both
        # insert, and TinyLog's inserts break each other's files.
        def mark(host):
            host.query(f'CREATE TABLE IF NOT EXISTS {LAYOUT} (version UInt32, at DateTime) ENGINE = Log')
            if not int(host.value(f'SELECT count() FROM {LAYOUT} WHERE version = {LAYOUT_VERSION}')):
                host.query(f'INSERT INTO {LAYOUT} SELECT {LAYOUT_VERSION}, now()')
        self.on_hosts(mark)

    def old_layout(self):
        """Whether the database holds tables the loader before made (no layout marker beside them)."""
        old = []
        self.on_hosts(lambda host: old.append(bool(self._engine(tables.PDUS, host) and
                                                   not self._engine(LAYOUT, host))))
        return any(old)

    def check_layout(self):
        if self.old_layout():
            raise OldLayout(f'database {self.database} at {self.entry.url} holds tables of an older layout, which '
                            'the questions cannot read: convert them with --upgrade (nothing loaded is lost; '
                            'about 5 s a million datagrams)')

    def upgrade(self, log):
        """Converts tables of the older layout in place: each data table into
        one of a partition a capture (copied capture by capture, the copy's
        rows counted before it takes the old table's name), then the derived
        rows of every capture. Run again after an interruption, it goes on
        where it stopped. Returns the captures derived (on a cluster, each
        capture's rows on every host that holds some)."""
        for host in self.hosts:
            for name, table in self.schema.items():
                if name != tables.LOADS:
                    self._repartition(host, self.local_name(name), table, log)
        self._make_tables()
        # A capture's rows are spread over the shards: its derived rows are made on each host from its own.
        work = [(host, row['capture']) for host in self.hosts for row in host.rows(
            f'SELECT DISTINCT capture FROM {self.local_name(tables.PDUS)} ORDER BY capture')]
        for number, (host, capture) in enumerate(work):
            for name in self.derived:
                host.query(f'ALTER TABLE {self.local_name(name)} DROP PARTITION {string_literal(capture)}')
            derive(host, capture, self.local_name(''))
            where = f' on {host.url}' if self.cluster else ''
            log(f'derived the question rows of {capture[:16]}{where} ({number + 1} of {len(work)})')
        self._mark_layout()
        return sorted({capture for _, capture in work})

    def _repartition(self, host, name, table, log):
        found = catalogue(host, 'SELECT name, partition_key FROM system.tables WHERE database = '
                          f'{string_literal(self.database)} AND name IN ({string_literal(name)}, '
                          f'{string_literal(name + UPGRADED_SUFFIX)})')
        keys = {row['name']: row['partition_key'] for row in found}
        if name not in keys:
            if name + UPGRADED_SUFFIX in keys:
                raise ClickHouseError(f'{host.url}: table {name} is missing and {name}{UPGRADED_SUFFIX} holds its '
                                      f'rows: rename it back (RENAME TABLE {name}{UPGRADED_SUFFIX} TO {name}) and '
                                      'run --upgrade again')
            return  # made new below
        if keys[name] == 'capture':
            return
        self._add_missing_columns(host, name, table)
        copy = name + UPGRADE_SUFFIX
        host.query(f'DROP TABLE IF EXISTS {copy}')  # what an interrupted upgrade left
        host.query(table.statement.replace(f'CREATE TABLE IF NOT EXISTS {table.name} (',
                                           f'CREATE TABLE {copy} (', 1))
        columns = ', '.join(table.names)
        captures = [row['capture'] for row in host.rows(f'SELECT DISTINCT capture FROM {name}')]
        for capture in captures:
            # A capture at a time: an insert block may touch only so many partitions.
            host.query(f'INSERT INTO {copy} ({columns}) SELECT {columns} FROM {name} '
                       f'WHERE capture = {string_literal(capture)}')
        had, has = (int(host.value(f'SELECT count() FROM {t}')) for t in (name, copy))
        if had != has:
            raise ClickHouseError(f'{host.url}: the copy of {name} holds {has:,} rows, not {had:,}: '
                                  f'{name} is left as it was')
        host.query(f'RENAME TABLE {name} TO {name}{UPGRADED_SUFFIX}, {copy} TO {name}')
        host.query(f'DROP TABLE {name}{UPGRADED_SUFFIX}')
        log(f'{name}: {had:,} rows in {len(captures)} partitions')

    def derive(self, capture, attempt, frames=None, held=None):
        """The derived rows of a capture, from the rows an attempt staged, into
        its staging tables: of frames (first, last) when given, else of all
        (see derive.derive, and held there); on each shard's replica that
        settle() chose. Safe in any thread once the staging tables are made."""
        suffix = self.staging_name('', capture, attempt)
        for host in self._writers or self.hosts:
            derive(host, capture, self.local_name(suffix), frames, held)

    def _add_missing_columns(self, host, name, table):
        """Columns a later schema added to a table an older loader made (its
        tovik_loads without the settings of each load)."""
        present = {row['name']: row['type'] for row in host.rows(
            'SELECT name, type FROM system.columns WHERE database = '
            f'{string_literal(self.database)} AND table = {string_literal(name)}', database=False)}
        for column, type_ in table.columns:
            if column not in present:
                host.query(f'ALTER TABLE {name} ADD COLUMN {column} {type_}')
            elif table.name == tables.LOADS and type_.startswith('Enum8') and \
                    present[column].replace(' ', '') != type_.replace(' ', ''):
                # Events a later loader added: a change of the enum's metadata only.
                host.query(f'ALTER TABLE {name} MODIFY COLUMN {column} {type_}')

    def _engine(self, table, host=None):
        found = catalogue(host or self.entry, 'SELECT engine FROM system.tables WHERE database = '
                          f'{string_literal(self.database)} AND name = {string_literal(table)}')
        return found[0]['engine'] if found else None

    def exists(self):
        return self._engine(tables.LOADS) is not None

    # ---------------------------------------------------------------- loads

    def loads(self, captures=None):
        """What is loaded of each capture, or of these: {capture: {file, attempt,
        finished, ...}} from its last attempt that got to replacing its rows
        (see schema.sql); captures removed since, or never replaced, are left out."""
        if captures is None:
            return self._loads('')
        found = {}
        captures = sorted(set(captures))
        for capture in captures:
            if not HASH.match(capture):
                raise ValueError(f'not a capture hash: {capture!r}')
        # A few hundred at a time: the statement travels in the request's URL.
        for start in range(0, len(captures), LOADS_ASKED):
            asked = ', '.join(map(string_literal, captures[start:start + LOADS_ASKED]))
            found.update(self._loads(f'WHERE capture IN ({asked}) '))
        return found

    def _loads(self, where):
        attempts = {}
        for row in self.file_rows("SELECT capture, attempt, event, hex(file) AS file_hex, size, frames, datagrams, "
                                  "complete, problem, settings, toString(at, 'UTC') AS at FROM tovik_loads "
                                  f"{where}ORDER BY capture, attempt, event"):
            key = (row['capture'], int(row['attempt']))
            entry = attempts.setdefault(key, {'capture': row['capture'], 'attempt': key[1], 'file': row['file'],
                                              'size': int(row['size']), 'started': row['at'], 'finished': None,
                                              'settings': row['settings'], 'events': set()})
            entry['events'].add(row['event'])
            if row['event'] == 'finished':
                entry.update(finished=row['at'], frames=int(row['frames']), datagrams=int(row['datagrams']),
                             complete=bool(row['complete']), problem=row['problem'])
        found = {}
        for (capture, _), entry in sorted(attempts.items()):
            # An attempt that never got to replacing left the tables as they were.
            if entry['events'] & {'replacing', 'finished', 'removed'}:
                found[capture] = entry
        return {capture: entry for capture, entry in found.items() if 'removed' not in entry['events']}

    def file_rows(self, statement):
        """The rows of a SELECT of tovik_loads with hex(file) AS file_hex, as file:
        with the name's bytes as they are (JSON would not carry bytes that are not UTF-8)."""
        rows = self.loads_rows(statement)
        for row in rows:
            row['file'] = bytes.fromhex(row.pop('file_hex')).decode('utf-8', 'surrogateescape')
        return rows

    def loads_rows(self, statement):
        """The rows of a SELECT of tovik_loads, as they are: on replicated
        tables, the statement runs on the table of a replica of each shard
        that has read all of its shard's log (the rows of a capture are on
        one shard), and the rows are those of each shard in turn. A
        Distributed read could take a replica that is back from a fall and
        has not caught up yet: a load would not see a load before it."""
        if not self.replicated:
            return self.entry.rows(statement)
        local = re.sub(rf'\bFROM {tables.LOADS}\b', f'FROM {self.local_name(tables.LOADS)}', statement)
        rows = []
        for index in range(len(self.shards)):
            rows += self._up_to_date(index, self.local_name(tables.LOADS)).rows(local)
        return rows

    def _up_to_date(self, index, table):
        """A replica of the shard that holds all its shard's log has of the table (waits up to SETTLE_SECONDS)."""
        deadline = time.monotonic() + SETTLE_SECONDS
        while True:
            failed = None
            for host in self.shards[index]:
                try:
                    # (None listed: made on it just now.)
                    found = host.rows(f'SELECT sum({REPLICA_BEHIND}) AS behind FROM system.replicas WHERE '
                                      f'database = {string_literal(self.database)} AND table = '
                                      f'{string_literal(table)}', database=False)
                except ClickHouseError as error:
                    if not UNAVAILABLE.search(str(error)):
                        raise
                    failed = error
                    continue
                if not int(found[0]['behind']):
                    return host
                failed = f'{host.url} is catching up'
            if time.monotonic() > deadline:
                raise ShardDown(f'{self.shard_name(index)} has no replica that is up to date: {failed}')
            time.sleep(0.2)

    def record(self, event, capture, attempt, file, size, frames=0, datagrams=0, complete=False, problem='',
               settings=''):
        row = {'capture': capture, 'attempt': attempt, 'event': event, 'file': file, 'size': size,
               'frames': frames, 'datagrams': datagrams, 'complete': int(complete), 'problem': problem,
               'settings': settings, 'at': int(time.time())}
        self.insert(self.entry, tables.LOADS, self.schema[tables.LOADS].encode(row),
                    f'{QUERY_ID_PREFIX}{capture}-{attempt}-{event}')

    def insert(self, connection, table, data, query_id):
        send(connection, f'INSERT INTO {table} FORMAT RowBinary', data, self.insert_settings, query_id,
             self.retry_urls)

    @property
    def retry_urls(self):
        """Where an insert that failed because its server is gone goes again: every
        host of the cluster, when the tables are replicated (and so deduplicated)."""
        return [host.url for host in self.hosts] if self.cluster and self.replicated else []

    # ---------------------------------------------------------------- claims

    def claim(self, capture, owner):
        """Takes the capture's claim for this load: None when it holds it now,
        else the Holder of a live claim. A claim is a table of its own,
        tovik_claim_HASH, on the named server: each load makes a table of a
        name of its own and renames it to that, and of loads that rename at
        once, one succeeds (a CREATE of the claim's name itself would do as
        well, but one that fails on a full disk leaves its metadata file
        behind, and 18.16 refuses that name from then on). Its holder adds a
        row every HEARTBEAT seconds; a claim whose holder is gone (its process
        ended, on this machine, or no row for STALE seconds) is taken over by
        renaming it away, which one taker does."""
        name = claim_table(capture)
        mine = f'{name}_by_{owner.nonce}'
        for _ in range(5):
            self.entry.query(f'CREATE TABLE IF NOT EXISTS {mine} ENGINE = Log AS SELECT '
                             f'{string_literal(owner.text)} AS owner, now() AS at')
            try:
                self.entry.query(f'RENAME TABLE {mine} TO {name}')
                return None
            except ClickHouseError as error:
                self.entry.query(f'DROP TABLE IF EXISTS {mine}')
                if 'already exists' not in str(error):
                    raise
            holder = self.holder(capture)
            if holder is None:
                continue  # released meanwhile
            if not holder.stale(owner):
                return holder
            try:
                taken = f'{name}_gone_{owner.nonce}'
                self.entry.query(f'RENAME TABLE {name} TO {taken}')
                self.entry.query(f'DROP TABLE IF EXISTS {taken}')
            except ClickHouseError as error:
                if "doesn't exist" not in str(error):
                    raise
        raise ClickHouseError(f'cannot take the claim of {capture}: it changes hands too fast')

    def holder(self, capture):
        """The holder of the capture's claim, or None."""
        return self._holder_in(claim_table(capture))

    def _holder_in(self, table):
        """The holder a claim table names, or None when there is no such table."""
        try:
            rows = self.entry.rows(f'SELECT any(owner) AS holder, toString(max(at)) AS last, '
                                   f'toInt64(now() - max(at)) AS age, count() AS n FROM {table}')
        except ClickHouseError as error:
            if "doesn't exist" in str(error):
                return None
            raise
        row = rows[0]
        # Made and not yet written (CREATE ... AS SELECT makes the table, then
        # its row): a load between the two, as fresh as can be.
        return Holder(row['holder'], row['last'], int(row['age']) if int(row['n']) else 0)

    def tidy(self, owner):
        """Takes out what loads that are gone left: their claims (taken over
        as claim() does), the staging tables of captures no live claim holds,
        and tables of claims made and never renamed. Safe beside live loads:
        a load makes its staging tables only once it holds the claim, and
        gives the claim up only after it dropped them."""
        listed = catalogue(self.entry, 'SELECT name FROM system.tables WHERE database = '
                           f"{string_literal(self.database)} AND startsWith(name, 'tovik_')")
        names = [row['name'] for row in listed]
        live = set()
        for name in names:
            found = CLAIM_NAME.fullmatch(name)
            if not found:
                continue
            if found[2] is None:
                holder = self.holder(found[1])
                if holder is None or not holder.stale(owner):
                    live.add(found[1][:16])
                    continue
            elif found[2].startswith('_by_') and not self._stale_table(name, owner):
                continue
            try:
                gone = f'{name}_gone_{owner.nonce}' if found[2] is None else name
                if gone != name:
                    self.entry.query(f'RENAME TABLE {name} TO {gone}')
                self.entry.query(f'DROP TABLE IF EXISTS {gone}')
            except ClickHouseError as error:
                if "doesn't exist" not in str(error):
                    raise
        # By the names seen: a load that claims the capture meanwhile stages into tables of a new attempt.
        if self.replicated:
            # Those of a replica that was down when their load dropped them, too.
            def staged(host):
                names.extend(row['name'] for row in catalogue(
                    host, 'SELECT name FROM system.tables WHERE database = '
                    f"{string_literal(self.database)} AND name LIKE '%\\_staged\\_%'"))
            self.on_hosts(staged)
        for name in sorted(set(names)):
            found = STAGING_NAME.search(name)
            if not found or found[1] in live:
                continue
            local = name if name.endswith('_local') else self.local_name(name)
            self.on_hosts(lambda host: host.query(f'DROP TABLE IF EXISTS {local}'))
            if local != name:
                if self.replicated:
                    self.on_hosts(lambda host: host.query(f'DROP TABLE IF EXISTS {name}'))
                else:
                    self.entry.query(f'DROP TABLE IF EXISTS {name}')

    def _stale_table(self, name, owner):
        holder = self._holder_in(name)
        # None: renamed to the claim by its load since the tables were listed.
        return holder is not None and holder.stale(owner)

    def beat(self, capture, owner, connection=None):
        """The holder's sign of life."""
        (connection or self.entry).query(f'INSERT INTO {claim_table(capture)} '
                                         f'SELECT {string_literal(owner.text)}, now()')

    def holds(self, capture, owner):
        holder = self.holder(capture)
        return holder is not None and holder.text == owner.text

    def release(self, capture, owner):
        """Gives the claim up, when this load still holds it."""
        if self.holds(capture, owner):
            self.entry.query(f'DROP TABLE IF EXISTS {claim_table(capture)}')

    # ---------------------------------------------------------------- staging

    def staging_name(self, table, capture, attempt):
        return f'{table}_staged_{capture[:16]}_{attempt}'

    def stage(self, capture, attempt):
        """Makes this attempt's staging tables, after taking out those earlier
        attempts left (the claim's holder alone may): {table: staging table}.
        Replicated, each at a ZooKeeper path of its own, which dies with it.
        The Distributed ones on every host, for an insert to go again through another."""
        self.drop_staging(capture)
        self._writers = None
        staged = {}
        for name in tables.STAGED_TABLES:
            staging = self.staging_name(name, capture, attempt)
            local = self.local_name(staging)
            if self.replicated:
                statement = self.local_statement({**self.schema, **self.derived}[name], local, f'staged/{local}')
                statement = statement.replace('CREATE TABLE IF NOT EXISTS', 'CREATE TABLE', 1)
                # A replica killed in the middle of an insert finds, once
                # restarted, a part that ZooKeeper never heard of; past half of
                # a table's rows (a small staging table's, often), 18.16 does
                # not start at all. Here it puts the part aside (detached): the
                # insert went again through another replica.
                statement += (', ' if re.search(r'\bSETTINGS\b', statement) else ' SETTINGS ') + \
                    f'replicated_deduplication_window = {DEDUPLICATION_WINDOW}, ' + \
                    'replicated_max_ratio_of_wrong_parts = 1'
            else:
                statement = f'CREATE TABLE {local} AS {self.local_name(name)}'
            self.on_hosts(lambda host: host.query(statement))
            if self.cluster:
                distributed = (f'CREATE TABLE {staging} AS {local} ENGINE = Distributed('
                               f'{string_literal(self.cluster)}, {string_literal(self.database)}, '
                               f'{string_literal(local)}, {SHARDING.get(name, DEFAULT_SHARDING)})')
                if self.replicated:
                    self.on_hosts(lambda host: host.query(distributed))
                else:
                    self.entry.query(distributed)
            staged[name] = staging
        return staged

    def settle(self, capture, attempt, rows):
        """On a cluster, before the staged rows replace the capture's: chooses
        a replica of each shard that holds every row the attempt staged there
        (waiting up to SETTLE_SECONDS for one to catch up on what another took
        in), and sees that the rows on those add up to the export's counts
        (rows, by table), so that no load is listed complete with rows left
        behind. A shard with no such replica fails the load with a line naming it."""
        if not self.cluster:
            return
        deadline = time.monotonic() + SETTLE_SECONDS
        while True:
            chosen, counts, missing = [], {}, None
            for index, shard in enumerate(self.shards):
                best = None
                for host in shard:
                    try:
                        found = self._staged_counts(host, capture, attempt)
                    except ClickHouseError as error:
                        # (One that was down when the load began has no staging tables.)
                        if not self.replicated or not (UNAVAILABLE.search(str(error)) or 'Code: 60,' in str(error)):
                            raise
                        continue
                    if best is None or sum(found.values()) > sum(best[1].values()):
                        best = (host, found)
                if best is None:
                    missing = f'{self.shard_name(index)} does not answer'
                    break
                chosen.append(best[0])
                for name, count in best[1].items():
                    counts[name] = counts.get(name, 0) + count
            if missing is None:
                short = [name for name in tables.DATA_TABLES if counts.get(name, 0) != rows.get(name, 0)]
                if not short:
                    self._writers = chosen
                    return
                name = short[0]
                missing = (f'the shards hold {counts.get(name, 0):,} of the {rows.get(name, 0):,} rows the load '
                           f'put into {name}')
            if not self.replicated or time.monotonic() > deadline:
                raise ShardDown(f'{missing}: the load of {capture[:16]} is not complete; load it again')
            time.sleep(0.5)

    def _staged_counts(self, host, capture, attempt):
        staged = [self.local_name(self.staging_name(name, capture, attempt)) for name in tables.DATA_TABLES]
        if self.replicated:
            # Only a replica that has read its shard's log of every staging
            # table and has nothing left to fetch (not one back from a fall
            # and catching up, nor one without the tables).
            behind = host.value(
                f'SELECT count() < {len(staged)} OR sum({REPLICA_BEHIND}) > 0 FROM system.replicas WHERE database = '
                f'{string_literal(self.database)} AND table IN ({", ".join(map(string_literal, staged))})')
            if behind != '0':
                raise ClickHouseError(f'cannot reach ClickHouse at {host.url}: catching up')
        statement = ' UNION ALL '.join(f"SELECT '{name}' AS name, count() AS n FROM {table}"
                                       for name, table in zip(tables.DATA_TABLES, staged))
        return {row['name']: int(row['n']) for row in host.rows(statement)}

    def drop_staging(self, capture, attempt=None):
        """Drops the staging tables of an attempt of the capture, or of all its
        attempts: safe to repeat, and whatever an attempt got to."""
        pattern = f'%\\_staged\\_{capture[:16]}\\_{attempt or ""}%'

        def drop(host):
            names = [row['name'] for row in catalogue(
                host, 'SELECT name FROM system.tables WHERE database = '
                f'{string_literal(self.database)} AND name LIKE {string_literal(pattern)}')]
            # Side by side: a DROP is mostly the server's wait on the file system.
            with ThreadPoolExecutor(max(1, min(len(names), DROPS_AT_ONCE))) as pool:
                for done in [pool.submit(_drop, host, name) for name in names]:
                    done.result()
        if not self.replicated:
            drop(self.entry)
        self.on_hosts(drop)

    def replace(self, capture, attempt):
        """Replaces the capture's partition of each table with its staging
        table's, one table after another: on each shard's replica that
        settle() chose (the others replay it from the shard's log)."""
        for name in tables.STAGED_TABLES:
            staging = self.staging_name(name, capture, attempt)
            statement = (f'ALTER TABLE {self.local_name(name)} REPLACE PARTITION {string_literal(capture)} '
                         f'FROM {self.local_name(staging)}')
            for host in self._writers or self.hosts:
                if self.replicated:
                    self._again(lambda: host.query(statement))
                else:
                    host.query(statement)

    def drop(self, capture):
        """Takes the capture's rows out of every table: safe to repeat."""
        if not HASH.match(capture):
            raise ValueError(f'not a capture hash: {capture!r}')
        for name in tables.STAGED_TABLES:
            statement = f'ALTER TABLE {self.local_name(name)} DROP PARTITION {string_literal(capture)}'
            if not self.replicated:
                for host in self.hosts:
                    host.query(statement)
                continue
            for index in range(len(self.shards)):
                # A replica that is not the shard's leader asks the leader, which may change meanwhile.
                self._again(lambda: self.writer(index).query(statement))

    def _again(self, work):
        """work(), again while it fails because a server is gone or its shard's leader changes (RETRY_SECONDS)."""
        deadline = time.monotonic() + RETRY_SECONDS
        while True:
            try:
                return work()
            except ClickHouseError as error:
                if not UNAVAILABLE.search(str(error)) or time.monotonic() > deadline:
                    raise
            time.sleep(0.5)

    def remove(self, capture, owner, last):
        """Removes a loaded capture (last, its entry of loads()) under its claim:
        'replacing', the partitions dropped, 'removed'. Returns the Holder of
        a claim another load holds, else None."""
        holder = self.claim(capture, owner)
        if holder is not None:
            return holder
        try:
            attempt = time.time_ns()
            self.record('replacing', capture, attempt, last['file'], last['size'], settings=last['settings'])
            self.drop(capture)
            self.record('removed', capture, attempt, last['file'], last['size'], settings=last['settings'])
        finally:
            self.release(capture, owner)
        return None

    def counts(self):
        """Rows per table, as a plain count() sees them."""
        return {name: int(self.entry.value(f'SELECT count() FROM {name}')) for name in tables.DATA_TABLES}


def _drop(host, table):
    connection = host.another()
    try:
        connection.query(f'DROP TABLE IF EXISTS {table}')
    finally:
        connection.close()


def _outcome(work, host):
    try:
        work(host)
        return None
    except ClickHouseError as error:
        return error


def send(connection, statement, data, settings, query_id, retry_urls, connect=None, stopping=None):
    """Runs an insert. When its server is gone or cannot write for now, and
    retry_urls are given (the hosts of a replicated cluster), it goes again
    through each of them in turn for up to RETRY_SECONDS: the same rows make
    the same blocks for each shard (the server cuts them at the same rows,
    the Distributed table sends each row to the same shard), and a shard
    drops a block it holds already, so rows that got there before are not
    doubled. connect(url), when given, is a context manager for a connection
    there; stopping(), whether to give up now. It gives up at once when no
    host answers, or none reaches a replica of some shard (a shard down whole)."""
    try:
        return connection.query(statement, data=data, settings=settings, query_id=query_id)
    except ClickHouseError as error:
        if not retry_urls or not UNAVAILABLE.search(str(error)):
            raise
        failed = error
    deadline = time.monotonic() + RETRY_SECONDS
    turn, hopeless = 0, 0
    while time.monotonic() < deadline and not (stopping and stopping()):
        turn += 1
        url = retry_urls[turn % len(retry_urls)]
        with (connect or _connect_like(connection))(url) as other:
            try:
                return other.query(statement, data=data, settings=settings, query_id=f'{query_id}-again-{turn}')
            except ClickHouseError as error:
                # A host that was down when the load made its tables has none of them.
                if not UNAVAILABLE.search(str(error)) and 'Code: 60,' not in str(error):
                    raise
                failed = error
                hopeless = hopeless + 1 if NO_REPLICA.search(str(error)) else 0
        if hopeless >= len(retry_urls):
            break
        time.sleep(0.5)
    raise failed


def _connect_like(connection):
    @contextlib.contextmanager
    def connect(url):
        other = connection.at(url)
        try:
            yield other
        finally:
            other.close()
    return connect


# A table dropped while 18.16 lists a database's tables for system.tables
# fails the read with Code 60, naming that table (measured: a few reads in a
# thousand beside a load dropping its staging tables); the list a moment
# later is right.
CATALOGUE_TRIES = 20


def catalogue(host, statement):
    """The rows of a read of system.tables on host, read again while tables
    dropped meanwhile fail it."""
    for attempt in range(CATALOGUE_TRIES):
        try:
            return host.rows(statement, database=False)
        except ClickHouseError as error:
            if 'Code: 60,' not in str(error) or attempt == CATALOGUE_TRIES - 1:
                raise
            time.sleep(0.05)


def claim_table(capture):
    if not HASH.match(capture):
        raise ValueError(f'not a capture hash: {capture!r}')
    return f'tovik_claim_{capture}'


class Owner:
    """Who a load is, as its claims name it: the host, the process, the machine's boot."""

    def __init__(self):
        self.host = socket.gethostname()
        self.pid = os.getpid()
        self.boot = _boot_id()
        self.nonce = f'{self.pid}_{time.time_ns()}'
        self.text = f'pid {self.pid} on {self.host} (boot {self.boot}, {self.nonce})'


class Holder:
    """The holder of a claim, as its table shows it."""

    def __init__(self, text, at, age):
        self.text, self.at, self.age = text, at, age
        found = re.fullmatch(r'pid (\d+) on (.*) \(boot (\S*), \S+\)', text)
        self.pid, self.host, self.boot = (int(found[1]), found[2], found[3]) if found else (None, None, None)

    def stale(self, owner):
        if self.pid is not None and self.host == owner.host and self.boot == owner.boot and owner.boot:
            return not process_runs(self.pid)
        return self.age > STALE

    def __str__(self):
        who = f'pid {self.pid} on {self.host}' if self.pid is not None else self.text
        return f'{who}, alive at {self.at} UTC'


def _boot_id():
    try:
        with open('/proc/sys/kernel/random/boot_id') as f:
            return f.read().strip()
    except OSError:
        return ''
