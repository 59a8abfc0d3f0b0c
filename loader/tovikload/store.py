"""The tables of one database, on one ClickHouse server or on every host of a
cluster, and what the loader keeps in them about each load.

On a cluster the loader reaches each host itself (18.16 needs ZooKeeper for
ON CLUSTER statements): it reads the hosts from the named server's
system.clusters and makes the tables on each, over the HTTP interface at the
same scheme and port as the named server. Rows go in and queries go out
through the Distributed tables of the named server.
"""

import os
import re
import socket
import time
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

    def check_kind(self):
        """Refuses a database made for a cluster when none is named, and the other way round."""
        engine = self._engine(tables.PDUS)
        if engine and (engine == 'Distributed') != bool(self.cluster):
            kind = 'Distributed tables of a cluster' if engine == 'Distributed' else 'tables of a single server'
            hint = 'name the cluster with --cluster' if engine == 'Distributed' else 'leave out --cluster'
            raise ClickHouseError(f'database {self.database} on {self.entry.url} holds {kind}: {hint}, '
                                  'or choose another --database')

    def create(self):
        """Makes the database and the tables where they are missing; refuses
        tables of an older layout (upgrade() converts them)."""
        for host in self.hosts:
            host.query(f'CREATE DATABASE IF NOT EXISTS {self.database}', database=False)
        self.check_kind()
        if self._engine(tables.PDUS):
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
        # Log, not TinyLog: two loads that make a database at once both
        # insert, and TinyLog's inserts break each other's files.
        for host in self.hosts:
            host.query(f'CREATE TABLE IF NOT EXISTS {LAYOUT} (version UInt32, at DateTime) ENGINE = Log')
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

    def derive(self, capture, attempt, frames=None, held=None):
        """The derived rows of a capture, from the rows an attempt staged, into
        its staging tables: of frames (first, last) when given, else of all
        (see derive.derive, and held there). Safe in any thread once the
        staging tables are made."""
        suffix = self.staging_name('', capture, attempt)
        for host in self.hosts:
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
        found = (host or self.entry).rows('SELECT engine FROM system.tables WHERE database = '
                                f'{string_literal(self.database)} AND name = {string_literal(table)}', database=False)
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
        rows = self.entry.rows(statement)
        for row in rows:
            row['file'] = bytes.fromhex(row.pop('file_hex')).decode('utf-8', 'surrogateescape')
        return rows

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
        try:
            rows = self.entry.rows(f'SELECT any(owner) AS holder, toString(max(at)) AS last, '
                                   f'toInt64(now() - max(at)) AS age, count() AS n FROM {claim_table(capture)}')
        except ClickHouseError as error:
            if "doesn't exist" in str(error):
                return None
            raise
        row = rows[0]
        # Made and not yet written: as fresh as can be.
        return Holder(row['holder'], row['last'], int(row['age']) if int(row['n']) else 0)

    def tidy(self, owner):
        """Takes out what loads that are gone left: their claims (taken over
        as claim() does), the staging tables of captures no live claim holds,
        and tables of claims made and never renamed. Safe beside live loads:
        a load makes its staging tables only once it holds the claim, and
        gives the claim up only after it dropped them."""
        listed = self.entry.rows('SELECT name FROM system.tables WHERE database = '
                                 f"{string_literal(self.database)} AND startsWith(name, 'tovik_')", database=False)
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
        for name in names:
            found = STAGING_NAME.search(name)
            if not found or found[1] in live:
                continue
            local = name if name.endswith('_local') else self.local_name(name)
            for host in self.hosts:
                host.query(f'DROP TABLE IF EXISTS {local}')
            if local != name:
                self.entry.query(f'DROP TABLE IF EXISTS {name}')

    def _stale_table(self, name, owner):
        rows = self.entry.rows(f'SELECT any(owner) AS holder, toString(max(at)) AS last, toInt64(now() - max(at)) '
                               f'AS age FROM {name}')
        return Holder(rows[0]['holder'], rows[0]['last'], int(rows[0]['age'])).stale(owner)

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
        attempts left (the claim's holder alone may): {table: staging table}."""
        self.drop_staging(capture)
        staged = {}
        for name in tables.STAGED_TABLES:
            staging = self.staging_name(name, capture, attempt)
            for host in self.hosts:
                host.query(f'CREATE TABLE {self.local_name(staging)} AS {self.local_name(name)}')
            if self.cluster:
                self.entry.query(f'CREATE TABLE {staging} AS {self.local_name(staging)} ENGINE = Distributed('
                                 f'{string_literal(self.cluster)}, {string_literal(self.database)}, '
                                 f'{string_literal(self.local_name(staging))}, '
                                 f'{SHARDING.get(name, DEFAULT_SHARDING)})')
            staged[name] = staging
        return staged

    def drop_staging(self, capture, attempt=None):
        """Drops the staging tables of an attempt of the capture, or of all its
        attempts: safe to repeat, and whatever an attempt got to."""
        pattern = f'%\\_staged\\_{capture[:16]}\\_{attempt or ""}%'
        for host in [self.entry] + [host for host in self.hosts if host is not self.entry]:
            names = [row['name'] for row in host.rows(
                'SELECT name FROM system.tables WHERE database = '
                f'{string_literal(self.database)} AND name LIKE {string_literal(pattern)}', database=False)]
            # Side by side: a DROP is mostly the server's wait on the file system.
            with ThreadPoolExecutor(max(1, min(len(names), DROPS_AT_ONCE))) as pool:
                for done in [pool.submit(_drop, host, name) for name in names]:
                    done.result()

    def replace(self, capture, attempt):
        """Replaces the capture's partition of each table with its staging table's, one table after another."""
        for name in tables.STAGED_TABLES:
            staging = self.staging_name(name, capture, attempt)
            for host in self.hosts:
                host.query(f'ALTER TABLE {self.local_name(name)} REPLACE PARTITION {string_literal(capture)} '
                           f'FROM {self.local_name(staging)}')

    def drop(self, capture):
        """Takes the capture's rows out of every table: safe to repeat."""
        if not HASH.match(capture):
            raise ValueError(f'not a capture hash: {capture!r}')
        for name in tables.STAGED_TABLES:
            for host in self.hosts:
                host.query(f'ALTER TABLE {self.local_name(name)} DROP PARTITION {string_literal(capture)}')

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
