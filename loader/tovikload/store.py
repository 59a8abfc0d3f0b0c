"""The tables of one database, on one ClickHouse server or on every host of a
cluster, and what the loader keeps in them about each load.

On a cluster the loader reaches each host itself (18.16 needs ZooKeeper for
ON CLUSTER statements): it reads the hosts from the named server's
system.clusters and makes the tables on each, over the HTTP interface at the
same scheme and port as the named server. Rows go in and queries go out
through the Distributed tables of the named server.
"""

import re
import time

from . import tables
from .clickhouse import ClickHouseError, string_literal
from .derive import derive

NAME = re.compile(r'[A-Za-z_][A-Za-z0-9_]*$')
CLUSTER_NAME = re.compile(r'[A-Za-z0-9_.-]+$')
HASH = re.compile(r'[0-9a-f]{64}$')
QUERY_ID_PREFIX = 'tovik-load-'
LOADS_ASKED = 200  # captures whose loads one statement asks for
# The rows of one frame share a shard, so that joins on (capture, frame) stay on it.
SHARDING = {tables.LOADS: 'cityHash64(capture)'}
DEFAULT_SHARDING = 'cityHash64(capture, frame)'
# The layout's marker, on each host: a table made with the tables of this
# layout (one partition a capture, and the derived tables the questions
# read). Tables without it are of the loader before: --upgrade converts them.
LAYOUT = 'tovik_layout'
LAYOUT_VERSION = 2
UPGRADE_SUFFIX, UPGRADED_SUFFIX = '_upgrade', '_before_upgrade'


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
        self._hosts = None

    # ---------------------------------------------------------------- where

    @property
    def hosts(self):
        """A connection to each host that holds rows: the named server, or every host of the cluster."""
        if self._hosts is None:
            if self.cluster is None:
                self._hosts = [self.entry]
            else:
                found = self.entry.rows('SELECT DISTINCT host_name FROM system.clusters WHERE cluster = '
                                        + string_literal(self.cluster), database=False)
                if not found:
                    raise ClickHouseError(f'{self.entry.url} has no cluster {self.cluster!r} in its '
                                          'configuration (remote_servers)')
                self._hosts = [self.entry.with_host(row['host_name']) for row in found]
        return self._hosts

    def local_name(self, table):
        return table + '_local' if self.cluster else table

    @property
    def insert_settings(self):
        # Through a Distributed table, an insert returns once every shard has its rows.
        return {'insert_distributed_sync': '1'} if self.cluster else {}

    # ---------------------------------------------------------------- tables

    def create(self):
        """Makes the database and the tables where they are missing; refuses
        tables of an older layout (upgrade() converts them)."""
        for host in self.hosts:
            host.query(f'CREATE DATABASE IF NOT EXISTS {self.database}', database=False)
        engine = self._engine(tables.PDUS)
        if engine and (engine == 'Distributed') != bool(self.cluster):
            kind = 'Distributed tables of a cluster' if engine == 'Distributed' else 'tables of a single server'
            hint = 'name the cluster with --cluster' if engine == 'Distributed' else 'leave out --cluster'
            raise ClickHouseError(f'database {self.database} on {self.entry.url} holds {kind}: {hint}, '
                                  'or choose another --database')
        if engine:
            self.check_layout()
        else:
            self._mark_layout()  # before the tables, so that no one sees them without it
        self._make_tables()

    def _make_tables(self):
        for name, table in {**self.schema, **self.derived}.items():
            local = table.statement.replace(f'CREATE TABLE IF NOT EXISTS {name} (',
                                            f'CREATE TABLE IF NOT EXISTS {self.local_name(name)} (', 1)
            for host in self.hosts:
                host.query(local)
                self._add_missing_columns(host, self.local_name(name), table)
            if self.cluster:
                sharding = SHARDING.get(name, DEFAULT_SHARDING)
                distributed = (f'CREATE TABLE IF NOT EXISTS {name} AS {self.local_name(name)} ENGINE = '
                               f'Distributed({string_literal(self.cluster)}, {string_literal(self.database)}, '
                               f'{string_literal(self.local_name(name))}, {sharding})')
                for host in self.hosts:
                    host.query(distributed)
                    self._add_missing_columns(host, name, table)

    # ---------------------------------------------------------------- layout

    def _mark_layout(self):
        for host in self.hosts:
            host.query(f'CREATE TABLE IF NOT EXISTS {LAYOUT} (version UInt32, at DateTime) ENGINE = TinyLog')
            if not int(host.value(f'SELECT count() FROM {LAYOUT} WHERE version = {LAYOUT_VERSION}')):
                host.query(f'INSERT INTO {LAYOUT} SELECT {LAYOUT_VERSION}, now()')

    def old_layout(self):
        """Whether the database holds tables the loader before made (no layout marker beside them)."""
        return any(self._engine(tables.PDUS, host) and not self._engine(LAYOUT, host) for host in self.hosts)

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
        where it stopped. Returns the captures derived."""
        captures = []
        for host in self.hosts:
            for name, table in self.schema.items():
                if name != tables.LOADS:
                    self._repartition(host, self.local_name(name), table, log)
        self._make_tables()
        for host in self.hosts:
            captures = [row['capture'] for row in host.rows(
                f'SELECT DISTINCT capture FROM {self.local_name(tables.PDUS)} ORDER BY capture')]
            for number, capture in enumerate(captures):
                for name in self.derived:
                    host.query(f'ALTER TABLE {self.local_name(name)} DROP PARTITION {string_literal(capture)}')
                derive(host, capture, self.local_name(''))
                log(f'derived the question rows of {capture[:16]} ({number + 1} of {len(captures)})')
        self._mark_layout()
        return captures

    def _repartition(self, host, name, table, log):
        found = host.rows('SELECT name, partition_key FROM system.tables WHERE database = '
                          f'{string_literal(self.database)} AND name IN ({string_literal(name)}, '
                          f'{string_literal(name + UPGRADED_SUFFIX)})', database=False)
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

    def derive(self, capture):
        """The derived rows of a capture whose rows are in."""
        for host in self.hosts:
            derive(host, capture, self.local_name(''))

    def _add_missing_columns(self, host, name, table):
        """Columns a later schema added to a table an older loader made (its
        tovik_loads without the settings of each load)."""
        present = {row['name'] for row in host.rows('SELECT name FROM system.columns WHERE database = '
                                                      f'{string_literal(self.database)} AND table = '
                                                      f'{string_literal(name)}', database=False)}
        for column, type_ in table.columns:
            if column not in present:
                host.query(f'ALTER TABLE {name} ADD COLUMN {column} {type_}')

    def _engine(self, table, host=None):
        found = (host or self.entry).rows('SELECT engine FROM system.tables WHERE database = '
                                f'{string_literal(self.database)} AND name = {string_literal(table)}', database=False)
        return found[0]['engine'] if found else None

    def exists(self):
        return self._engine(tables.LOADS) is not None

    # ---------------------------------------------------------------- loads

    def loads(self, captures=None):
        """The last load of each capture, or of these: {capture: {file, attempt, finished, ...}}."""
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
        found = {}
        for row in self.entry.rows("SELECT capture, attempt, event, file, size, frames, datagrams, complete, problem, "
                                   f"settings, toString(at, 'UTC') AS at FROM tovik_loads {where}"
                                   "ORDER BY capture, attempt, event"):
            last = found.get(row['capture'])
            attempt = int(row['attempt'])
            if last is None or attempt > last['attempt']:
                last = found[row['capture']] = {'capture': row['capture'], 'attempt': attempt, 'file': row['file'],
                                                'size': int(row['size']), 'started': row['at'], 'finished': None,
                                                'settings': row['settings']}
            if attempt == last['attempt'] and row['event'] == 'finished':
                last.update(finished=row['at'], frames=int(row['frames']), datagrams=int(row['datagrams']),
                            complete=bool(row['complete']), problem=row['problem'])
        return found

    def record(self, event, capture, attempt, file, size, frames=0, datagrams=0, complete=False, problem='',
               settings=''):
        row = {'capture': capture, 'attempt': attempt, 'event': event, 'file': file, 'size': size,
               'frames': frames, 'datagrams': datagrams, 'complete': int(complete), 'problem': problem,
               'settings': settings, 'at': int(time.time())}
        self.insert(self.entry, tables.LOADS, self.schema[tables.LOADS].encode(row),
                    f'{QUERY_ID_PREFIX}{capture}-{attempt}-{event}')

    def insert(self, connection, table, data, query_id):
        connection.query(f'INSERT INTO {table} FORMAT RowBinary', data=data, settings=self.insert_settings,
                         query_id=query_id)

    def discard(self, capture, timeout=600):
        """Takes every row of a capture out, once no insert of it is still running."""
        if not HASH.match(capture):
            raise ValueError(f'not a capture hash: {capture!r}')
        deadline = time.monotonic() + timeout
        pattern = string_literal(QUERY_ID_PREFIX + capture + '-%')
        for host in self.hosts:
            while int(host.value(f'SELECT count() FROM system.processes WHERE query_id LIKE {pattern} '
                                 f'OR initial_query_id LIKE {pattern}')):
                if time.monotonic() > deadline:
                    raise ClickHouseError(f'inserts of {capture} still running on {host.url}')
                time.sleep(0.2)
        for host in self.hosts:
            for name in {**self.schema, **self.derived}:
                host.query(f'ALTER TABLE {self.local_name(name)} DELETE WHERE capture = {string_literal(capture)}')
        names = ', '.join(string_literal(self.local_name(name)) for name in {**self.schema, **self.derived})
        for host in self.hosts:
            while int(host.value('SELECT count() FROM system.mutations WHERE is_done = 0 AND database = '
                                 f'{string_literal(self.database)} AND table IN ({names})')):
                if time.monotonic() > deadline:
                    raise ClickHouseError(f'deleting {capture} on {host.url} takes too long')
                time.sleep(0.1)

    def counts(self):
        """Rows per table, as a plain count() sees them."""
        return {name: int(self.entry.value(f'SELECT count() FROM {name}')) for name in tables.DATA_TABLES}
