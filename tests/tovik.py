"""The tests' base: each case's scratch folder, captures of datagrams written
with text2pcap, and runs of the real tshark with this build's plugin (through
bin/tovik-run), read back as users see them (pdml.py parses the tree)."""

import os
import shutil
import subprocess
import tempfile
import unittest

from pdml import parse_pdml
from tovikgen import hexcap

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)
RUNNER = os.environ.get('TOVIK_RUN', os.path.join(PROJECT, 'bin', 'tovik-run'))
PLUGIN = os.environ.get('TOVIK_PLUGIN', os.path.join(PROJECT, 'build', 'plugins', 'tovik', 'tovik.so'))


def _release():
    done = subprocess.run(['pkg-config', '--modversion', 'wireshark'], capture_output=True, text=True, check=True)
    return tuple(int(part) for part in done.stdout.split('.')[:2])


WIRESHARK = _release()  # the installed release, (major, minor)
# tshark's status for a capture that ends cut short, and for output it cannot write
READ_ERROR_STATUS = 14 if WIRESHARK >= (4, 6) else 2
WRITE_ERROR_STATUS = 15 if WIRESHARK >= (4, 6) else 2
ROOT_WARNING = 'Running as user "root" and group "root". This could be dangerous.'
PORT = 5555
DEFAULT_PORTS = f'{PORT}\n'


class Result:
    def __init__(self, completed):
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        lines = completed.stderr.splitlines()
        self.stderr = '\n'.join(line for line in lines if line.strip() != ROOT_WARNING)


class TovikTestCase(unittest.TestCase):
    """Gives each test case a scratch folder and ways to run tshark in it."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix='tovik-test-')
        cls._captures = 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def capture(cls, payloads, src=40000, dst=PORT):
        cls._captures += 1
        path = os.path.join(cls.scratch, f'capture{cls._captures}.pcap')
        return hexcap.write_capture(path, payloads, src, dst)

    @classmethod
    def tshark(cls, args, ports=DEFAULT_PORTS, env=None, timeout=120, root_files=None, input=None):
        """Runs tshark (or the program args start with) with the plugin; ports
        is the port file's text, None for no file; root_files maps paths
        under the clean /root (a preferences file, say) to their text; input
        is the program's standard input."""
        command = [RUNNER, '--clean-root', '--plugin', PLUGIN]
        if ports is None:
            command.append('--no-ports')
        else:
            cls._captures += 1
            port_file = os.path.join(cls.scratch, f'ports{cls._captures}')
            with open(port_file, 'wb') as f:
                f.write(ports.encode() if isinstance(ports, str) else ports)
            command += ['--ports', port_file]
        if root_files:
            cls._captures += 1
            folder = os.path.join(cls.scratch, f'root{cls._captures}')
            for path, text in root_files.items():
                os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
                with open(os.path.join(folder, path), 'w') as f:
                    f.write(text)
            command += ['--root-files', folder]
        full_env = dict(os.environ, TZ='UTC', LC_ALL='C')
        full_env.update(env or {})
        completed = subprocess.run(command + list(args),
                                   capture_output=True, text=True, errors='replace',
                                   env=full_env, timeout=timeout, input=input,
                                   stdin=subprocess.DEVNULL if input is None else None)
        return Result(completed)

    def run_clean(self, args, **kwargs):
        """tshark that must succeed with nothing on standard error."""
        result = self.tshark(args, **kwargs)
        self.assertEqual(result.stderr, '', 'tshark wrote to standard error')
        self.assertEqual(result.returncode, 0, 'tshark failed')
        return result

    def dissect(self, payloads, src=40000, dst=PORT, ports=DEFAULT_PORTS):
        """Dissects the datagrams with a tree; returns one Packet per datagram."""
        path = self.capture(payloads, src, dst)
        result = self.run_clean(['-r', path, '-T', 'pdml'], ports=ports)
        packets = parse_pdml(result.stdout)
        self.assertEqual(len(packets), len(payloads))
        return packets

    def columns(self, payloads, src=40000, dst=PORT, tree=False):
        """(Protocol, Info) of each datagram: from the summary lines, where no
        tree is built, or from the column fields, which need one."""
        path = self.capture(payloads, src, dst)
        if tree:
            result = self.run_clean(['-r', path, '-T', 'fields', '-e', '_ws.col.Protocol', '-e', '_ws.col.Info'])
            return [tuple(line.split('\t')) for line in result.stdout.splitlines() if '\t' in line]
        result = self.run_clean(['-r', path, '-o', 'gui.column.format:"Protocol","%p","Info","%i"'])
        return [tuple(line.strip().split(' ', 1)) for line in result.stdout.splitlines()
                if not line.startswith('Port number = ')]
