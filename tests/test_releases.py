"""ci/releases before it makes a root: what it says, and one line when
Debian's archive cannot be reached."""

import os
import socket
import subprocess
import tempfile
import unittest

from tovik import PROJECT

RELEASES = os.path.join(PROJECT, 'ci', 'releases')


@unittest.skipUnless(os.getuid() == 0, 'ci/releases needs root')
class MakingRoots(unittest.TestCase):

    def test_an_archive_out_of_reach_ends_it_in_one_line_before_anything_is_made(self):
        # A port on loopback that nothing listens on any more.
        with socket.socket() as closed:
            closed.bind(('127.0.0.1', 0))
            port = closed.getsockname()[1]
        mirror = f'http://127.0.0.1:{port}/debian'
        with tempfile.TemporaryDirectory(prefix='tovik-releases-test-') as scratch:
            cache, logs = os.path.join(scratch, 'roots'), os.path.join(scratch, 'logs')
            done = subprocess.run([RELEASES, '--cache', cache, '--logs', logs, '--mirror', mirror, 'trixie', 'sid'],
                                  capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
            self.assertEqual(os.listdir(scratch), [])
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout.splitlines(), [
            f"releases: no root of trixie or sid or bookworm (fresh, with ClickHouse) in {cache} yet: making them from Debian's archive at {mirror}, "
            'about a minute and 900 MB a root; later runs reuse them'])
        self.assertEqual(done.stderr.splitlines(), [
            f"releases: cannot get trixie from Debian's archive at {mirror}, which making its root needs: "
            f'Could not connect to 127.0.0.1:{port} (127.0.0.1)'])


if __name__ == '__main__':
    unittest.main()
