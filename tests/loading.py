"""tovik-load as the tests run it: one ClickHouse server on loopback for a
test module (setUpModule and tearDownModule, taken by the module as its
own), and a test case that loads into it and reads back what it stored."""

import os
import shutil
import subprocess
import tempfile

from tovik import PLUGIN, PROJECT, TovikTestCase
from tovikgen import pcap as tovikpcap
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
