"""ClickHouse over its HTTP interface, and a server of our own on loopback.

Statements go in the query string and data in the request body, so nothing
read from a capture ever becomes part of a statement's text.
"""

import base64
import errno
import fcntl
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import time
import urllib.parse

SERVER_PROGRAM = 'clickhouse-server'
# Where Debian puts it, which an ordinary user's PATH leaves out.
SERVER_FOLDERS = ('/usr/sbin', '/usr/local/sbin', '/sbin')
# A server that sends nothing for this long is reported (a frozen or overloaded one).
ANSWER_TIMEOUT = 60
BLOCK = 1 << 20  # of a request body sent from a file
PASSWORD_VARIABLE = 'TOVIK_CLICKHOUSE_PASSWORD'


class ClickHouseError(Exception):
    pass


def server_message(body):
    """The useful part of a ClickHouse error: "Code: 60, e.displayText() = DB::Exception: ..."."""
    text = body.decode('utf-8', 'replace').strip()
    text = text.replace('e.displayText() = ', '')
    for tail in (', e.what() = DB::Exception', ' (version '):
        if tail in text:
            text = text[:text.index(tail)]
    return text


class FileData:
    """A file sent as a request's body, in blocks, without reading it all first."""

    def __init__(self, path):
        self.path = path


class Connection:
    """One ClickHouse server's HTTP interface, with a kept-alive connection
    (one per process: make a new one after a fork)."""

    def __init__(self, url, user=None, password=None, database=None, timeout=ANSWER_TIMEOUT):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ('http', 'https') or not parts.hostname:
            raise ClickHouseError(f'{url}: not an http:// or https:// URL of a ClickHouse server')
        if parts.username or parts.password:
            raise ClickHouseError(f'{url}: no user or password in the URL: give --user, and the password in a '
                                  f'file (--password-file) or in ${PASSWORD_VARIABLE}')
        self.url = urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path or '/', '', ''))
        self.scheme = parts.scheme
        self.host = parts.hostname
        self.port = parts.port or (8443 if parts.scheme == 'https' else 8123)
        self.path = parts.path or '/'
        self.user, self.password = user, password
        self.database = database
        self.timeout = timeout
        self.defaults = {}  # settings of every statement, under those a statement gives
        self._connection = None

    def another(self):
        """Another connection to the same interface, for another thread."""
        return self.at(self.url)

    def at(self, url):
        """A connection to the interface at url, as this user, to this database."""
        return Connection(url, self.user, self.password, self.database, self.timeout)

    def with_host(self, host):
        """The same interface on another host of a cluster (same scheme and port)."""
        netloc = f'[{host}]:{self.port}' if ':' in host else f'{host}:{self.port}'
        other = self.at(urllib.parse.urlunsplit((self.scheme, netloc, self.path, '', '')))
        other.defaults = dict(self.defaults)
        return other

    def _connect(self):
        if self.scheme == 'https':
            return http.client.HTTPSConnection(self.host, self.port, timeout=self.timeout,
                                               context=ssl.create_default_context(), blocksize=BLOCK)
        return http.client.HTTPConnection(self.host, self.port, timeout=self.timeout, blocksize=BLOCK)

    def query(self, statement, data=None, settings=None, query_id=None, database=True, external=None):
        """Runs a statement; data, when given, is its input in the body (bytes,
        or a FileData); external, when given, tables the statement reads
        besides the database's, {name: (structure, TabSeparated bytes)} with
        structure as "name Type, ...". Returns the output bytes."""
        parameters = {'query': statement}
        headers = {'Content-Type': 'application/octet-stream'}
        if external:
            # ClickHouse's external data: a part of a multipart form each.
            boundary = f'tovik-{os.urandom(12).hex()}'
            parts = []
            for name, (structure, rows) in external.items():
                parameters[f'{name}_structure'] = structure
                parameters[f'{name}_format'] = 'TabSeparated'
                parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; filename="{name}"\r\n'
                             'Content-Type: application/octet-stream\r\n\r\n'.encode() + rows + b'\r\n')
            data = b''.join(parts) + f'--{boundary}--\r\n'.encode()
            headers['Content-Type'] = f'multipart/form-data; boundary={boundary}'
        if database and self.database:
            parameters['database'] = self.database
        if query_id:
            parameters['query_id'] = query_id
        parameters.update(self.defaults)
        parameters.update(settings or {})
        # Names from the file system may hold bytes that are not UTF-8: they go as they are.
        target = self.path + '?' + urllib.parse.urlencode(
            {key: value.encode('utf-8', 'surrogateescape') if isinstance(value, str) else value
             for key, value in parameters.items()})
        if self.user or self.password:
            token = base64.b64encode(f'{self.user or "default"}:{self.password or ""}'.encode()).decode()
            headers['Authorization'] = 'Basic ' + token
        if isinstance(data, FileData):
            headers['Content-Length'] = str(os.path.getsize(data.path))
        for attempt in (1, 2):
            fresh = self._connection is None
            if fresh:
                self._connection = self._connect()
            body = open(data.path, 'rb') if isinstance(data, FileData) else b'' if data is None else data
            try:
                self._connection.request('POST', target, body=body, headers=headers)
                response = self._connection.getresponse()
                output = response.read()
            except (ConnectionError, http.client.HTTPException, OSError) as error:
                self.close()
                # A kept-alive connection the server has closed meanwhile: once more on a new one.
                if attempt == 1 and not fresh and isinstance(error, (ConnectionResetError, BrokenPipeError,
                                                                     http.client.RemoteDisconnected)):
                    continue
                if isinstance(error, socket.timeout):
                    raise ClickHouseError(f'ClickHouse at {self.url} did not answer for {self.timeout:g} s (stopped or '
                                          'overloaded): see that it runs, and try again') from None
                raise ClickHouseError(f'cannot reach ClickHouse at {self.url}: {reason(error)}') from None
            finally:
                if isinstance(data, FileData):
                    body.close()
            if response.status != 200:
                if not output.startswith(b'Code: '):
                    raise ClickHouseError(f'{self.url} answered HTTP {response.status} {response.reason}, not as '
                                          'ClickHouse does: is it the HTTP interface of a ClickHouse server?')
                raise ClickHouseError(f'ClickHouse at {self.url} refused it: {server_message(output)}')
            if response.getheader('Connection', '').lower() == 'close':
                self.close()
            return output
        raise AssertionError('not reached')

    def rows(self, statement, settings=None, database=True):
        """The rows of a SELECT as dicts."""
        output = self.query(statement + '\nFORMAT JSON', settings=settings, database=database)
        try:
            return json.loads(output.decode('utf-8', 'surrogateescape'))['data']
        except (ValueError, KeyError, TypeError):
            raise ClickHouseError(f'{self.url} answered, but not as ClickHouse does: is it the HTTP interface of a '
                                  'ClickHouse server?') from None

    def value(self, statement):
        return self.query(statement).decode().strip()

    def abort(self):
        """Breaks off a request another thread is in the middle of (it gets an error)."""
        connection = self._connection
        if connection is not None and connection.sock is not None:
            try:
                connection.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        if self._connection is not None:
            self._connection.close()
            self._connection = None


def reason(error):
    if isinstance(error, socket.timeout):
        return 'timed out'
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error) or type(error).__name__


def string_literal(text):
    """A quoted SQL string for a name we checked (a database, a cluster, a hash)."""
    return "'" + text.replace('\\', '\\\\').replace("'", "\\'") + "'"


# ------------------------------------------------------------ a server of our own

CONFIG = '''<?xml version="1.0"?>
<yandex>
    <logger>
        <level>warning</level>
        <log>{folder}/log/server.log</log>
        <errorlog>{folder}/log/error.log</errorlog>
        <size>10M</size>
        <count>2</count>
    </logger>
    <listen_host>{host}</listen_host>
    <http_port>{http_port}</http_port>
    <tcp_port>{tcp_port}</tcp_port>
    <path>{folder}/data/</path>
    <tmp_path>{folder}/tmp/</tmp_path>
    <user_files_path>{folder}/user_files/</user_files_path>
    <format_schema_path>{folder}/format_schemas/</format_schema_path>
    <users_config>{folder}/users.xml</users_config>
    <default_profile>default</default_profile>
    <default_database>default</default_database>
    <timezone>UTC</timezone>
    <mark_cache_size>268435456</mark_cache_size>
    <max_concurrent_queries>200</max_concurrent_queries>
    <remote_servers>{clusters}</remote_servers>{extra}
</yandex>
'''

USERS = '''<?xml version="1.0"?>
<yandex>
    <profiles><default><max_memory_usage>8000000000</max_memory_usage></default></profiles>
    <users>
        <default>
            <password></password>
            <networks><ip>::1</ip><ip>127.0.0.0/8</ip></networks>
            <profile>default</profile>
            <quota>default</quota>
        </default>
    </users>
    <quotas><default></default></quotas>
</yandex>
'''


def cluster_config(clusters):
    """remote_servers entries: {name: [[(host, tcp_port), ...replicas] ...shards]}. The
    replicas of a shard replicate their tables themselves: a Distributed
    insert writes to one of them."""
    text = ''
    for name, shards in clusters.items():
        text += f'<{name}>'
        for replicas in shards:
            text += '<shard>' + ('<internal_replication>true</internal_replication>' if len(replicas) > 1 else '')
            text += ''.join(f'<replica><host>{host}</host><port>{port}</port></replica>'
                            for host, port in replicas) + '</shard>'
        text += f'</{name}>'
    return text


def free_port(hosts=('127.0.0.1',)):
    """A TCP port that is free on every one of these loopback addresses."""
    for _ in range(100):
        with socket.socket() as probe:
            probe.bind((hosts[0], 0))
            port = probe.getsockname()[1]
        if all(_bindable(host, port) for host in hosts[1:]):
            return port
    raise ClickHouseError('no free port found')


def _bindable(host, port):
    with socket.socket() as probe:
        try:
            probe.bind((host, port))
            return True
        except OSError:
            return False


class LocalServer:
    """A ClickHouse server in a folder of its own, on loopback, on free ports.
    Its state file remembers the process and the ports, so that the next run
    finds it up, or starts it again on the data it kept."""

    def __init__(self, folder, host='127.0.0.1'):
        self.folder = os.path.abspath(folder)
        self.host = host
        self.state_file = os.path.join(self.folder, 'server.json')

    @property
    def state(self):
        return read_state(self.state_file)

    @property
    def url(self):
        state = self.state
        return f'http://{self.host}:{state["http_port"]}/' if state else None

    def running(self):
        state = self.state
        if not state or not self.serves(state['pid']):
            return False
        try:
            Connection(self.url, timeout=5).query('SELECT 1')
            return True
        except ClickHouseError:
            return False

    def start(self, http_port=None, tcp_port=None, clusters=None, timeout=60, extra=''):
        """Starts the server unless it is up; returns True when it was started.
        extra: more of the configuration's elements (ZooKeeper, macros)."""
        os.makedirs(self.folder, exist_ok=True)
        with open(os.path.join(self.folder, 'lock'), 'w') as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if self.running():
                return False
            program = server_program()
            if program is None:
                raise ClickHouseError(f'{SERVER_PROGRAM} is not installed (Debian package clickhouse-server; '
                                      'or name a server with --server URL)')
            for name in ('log', 'data', 'tmp', 'user_files', 'format_schemas'):
                os.makedirs(os.path.join(self.folder, name), exist_ok=True)
            http_port = http_port or free_port((self.host,))
            tcp_port = tcp_port or free_port((self.host,))
            config = os.path.join(self.folder, 'config.xml')
            with open(config, 'w') as f:
                f.write(CONFIG.format(folder=self.folder, host=self.host, http_port=http_port, tcp_port=tcp_port,
                                      clusters=cluster_config(clusters or {}), extra=extra))
            with open(os.path.join(self.folder, 'users.xml'), 'w') as f:
                f.write(USERS)
            # jemalloc's four arenas a core each keep what their threads freed:
            # with four in all, the server's memory at the peak of a load is about halved.
            environment = dict(os.environ)
            environment.setdefault('MALLOC_CONF', 'narenas:4')
            with open(os.path.join(self.folder, 'log', 'stdout.log'), 'ab') as out:
                process = subprocess.Popen([program, f'--config-file={config}'], stdin=subprocess.DEVNULL,
                                           stdout=out, stderr=subprocess.STDOUT, start_new_session=True,
                                           cwd=self.folder, env=environment)
            with open(self.state_file, 'w') as f:
                json.dump({'pid': process.pid, 'http_port': http_port, 'tcp_port': tcp_port}, f)
            deadline = time.monotonic() + timeout
            while not self.running():
                if process.poll() is not None or time.monotonic() > deadline:
                    process.kill()
                    os.unlink(self.state_file)
                    raise ClickHouseError(f'the ClickHouse server in {self.folder} did not start: '
                                          f'{self._log_tail()}')
                time.sleep(0.1)
            return True

    def serves(self, pid):
        """Whether the process is this folder's server: a process ID in the
        state file outlives a reboot, or a server another hand stopped, and
        may be another program's by now."""
        return runs_with(pid, f'--config-file={os.path.join(self.folder, "config.xml")}')

    def stop(self, timeout=60):
        """Stops the server; returns False when it was not running. Only a
        process that is this folder's server is signalled."""
        state = self.state
        if not state:
            return False
        pid = state['pid']
        was_running = self.serves(pid)
        if was_running:
            os.kill(pid, signal.SIGTERM)
            deadline = time.monotonic() + timeout
            while self.serves(pid) and time.monotonic() < deadline:
                time.sleep(0.1)
            if self.serves(pid):
                os.kill(pid, signal.SIGKILL)
        os.unlink(self.state_file)
        return was_running

    def _log_tail(self):
        for name in ('error.log', 'stdout.log'):
            try:
                with open(os.path.join(self.folder, 'log', name), errors='replace') as f:
                    lines = [line.strip() for line in f if line.strip()]
                if lines:
                    return lines[-1]
            except OSError:
                pass
        return 'no log'


def read_state(path):
    """What a state file holds, or None."""
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def runs_with(pid, word):
    """Whether the process runs with this word among its arguments (and so is the one that was started)."""
    try:
        with open(f'/proc/{pid}/cmdline', 'rb') as f:
            words = f.read().split(b'\0')
    except OSError:
        return False
    return os.fsencode(word) in words and process_runs(pid)


def server_program():
    """clickhouse-server on the PATH, or where Debian installs it."""
    return shutil.which(SERVER_PROGRAM) or shutil.which(SERVER_PROGRAM, path=os.pathsep.join(SERVER_FOLDERS))


def process_runs(pid):
    """Whether a process of this ID runs (a zombie has ended)."""
    try:
        os.kill(pid, 0)
    except OSError as error:
        return error.errno == errno.EPERM
    # A zombie child of ours has exited too.
    try:
        with open(f'/proc/{pid}/stat') as f:
            return f.read().rsplit(')', 1)[1].split()[0] != 'Z'
    except OSError:
        return False
