"""Helpers for the tests: build TOVIK datagrams, capture them with text2pcap,
dissect them with the real tshark and this build's plugin, and read back what
tshark shows."""

import os
import pwd
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(PROJECT, 'tools'))

import hexcap  # noqa: E402

RUNNER = os.environ.get('TOVIK_RUN', os.path.join(PROJECT, 'tools', 'tovik-run'))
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

# Who runs what a user other than root would, when the tests run as root.
OTHER_USER = 'nobody'

LITTLE = '<'
BIG = '>'
ORDERS = (LITTLE, BIG)
MAGIC = {LITTLE: b'\xad\xbe', BIG: b'\xbe\xad'}


def ext(order, code, body=b'', length=None):
    """One extension: code, length (the body's own unless given) and body."""
    return struct.pack(order + 'HH', code, len(body) if length is None else length) + body


def end(order, length=0):
    return ext(order, 0, length=length)


def pdu(order, *extensions, magic=None, checksum=bytes(8), txtime=bytes(8), terminate=True):
    """A datagram: the header, the extensions and, unless told not to, code 0."""
    chain = b''.join(extensions) + (end(order) if terminate else b'')
    return (MAGIC[order] if magic is None else magic) + checksum + txtime + chain


def pack(order, fmt, *values):
    return struct.pack(order + fmt, *values)


def as_other_user(command, env=None):
    """The command and its environment (None: this one) as a user other than
    root: this user, or OTHER_USER when this is root."""
    env = env or {}
    if os.getuid() != 0:
        return command, dict(os.environ, **env)
    if shutil.which('runuser') is None:
        raise unittest.SkipTest('no runuser')
    return ['runuser', '-u', OTHER_USER, '--', 'env', *(f'{k}={v}' for k, v in env.items()), *command], None


def hand_to_other_user(folder):
    """Makes the folder and all in it the other user's (when this is root), so
    that it reads and writes there whatever the modes and the umask were."""
    if os.getuid() != 0:
        return
    user = pwd.getpwnam(OTHER_USER)
    for top, names, files in os.walk(folder):
        for path in [top, *(os.path.join(top, name) for name in names + files)]:
            os.chown(path, user.pw_uid, user.pw_gid, follow_symlinks=False)


def copy_for_other_user(sources, prefix='tovik-other-user-'):
    """A fresh temporary folder of the other user's, holding a copy of each
    source (a file or a folder) under its name there (sources: name -> path).
    The checkout may lie in a folder that no other user can enter (a clone
    under /root, or in any mode-700 folder), whose modes are the user's to
    choose: the other user gets copies instead. The caller removes it."""
    folder = tempfile.mkdtemp(prefix=prefix)
    for name, source in sources.items():
        target = os.path.join(folder, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.isdir(source):
            shutil.copytree(source, target, symlinks=True, ignore=shutil.ignore_patterns('__pycache__'))
        else:
            shutil.copy2(source, target)
    hand_to_other_user(folder)
    return folder


class Item:
    """One tree item as tshark reports it; offsets are relative to the TOVIK payload."""

    def __init__(self, element):
        self.name = element.get('name', '')
        # Text-only items have no showname; a field's showname may be empty.
        self.text = element.get('showname', element.get('show', ''))
        self.start = int(element.get('pos', '0')) - hexcap.PAYLOAD_OFFSET
        self.size = int(element.get('size', '0'))
        fields = [child for child in element if child.tag == 'field']
        # Hidden items (the typed values) are not shown in the tree.
        self.children = [Item(child) for child in fields if child.get('hide') != 'yes']
        self.hidden = [Item(child) for child in fields if child.get('hide') == 'yes']
        self.value = element.get('show', '')

    @property
    def span(self):
        return (self.start, self.size)

    def texts(self):
        return [child.text for child in self.children]

    def typed(self):
        """Every hidden item below this one, in tree order: the typed values."""
        found = []
        for item in self.hidden:
            found.append(item)
            found += item.typed()
        return found

    def __repr__(self):
        return f'Item({self.text!r}, {self.start}, {self.size}, {self.texts()!r})'


class Packet:
    """The TOVIK part of one dissected frame."""

    def __init__(self, element, output_lines):
        self.output = output_lines  # the plugin's lines printed while dissecting it
        self.protocol = None
        self.extensions = []  # top-level items that follow the protocol item
        self.malformed = False
        self.protocols = []
        for proto in element.findall('proto'):
            name = proto.get('name')
            self.protocols.append(name)
            if name == 'tovik':
                self.protocol = Item(proto)
            elif name == 'fake-field-wrapper' and self.protocol is not None:
                self.extensions.extend(Item(field) for field in proto.findall('field'))
            elif name == '_ws.malformed':
                self.malformed = True

    def header(self):
        return [(item.text, item.start, item.size) for item in self.protocol.children]

    def outline(self):
        """The extension items' texts, each with its detail lines' texts."""
        return [(item.text, item.texts()) for item in self.extensions]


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


def parse_pdml(stdout):
    """Splits tshark's PDML output into Packets, each with the plugin lines printed before it."""
    packets, pending, xml_lines = [], [], []
    document = []
    for line in stdout.splitlines():
        if line and line[0] not in '< ':
            pending.append(line)
            continue
        document.append(line)
        if line.startswith('<pdml'):
            pending = []  # start-up lines such as the bound ports
        elif line.startswith('<packet>'):
            xml_lines.append(pending)
            pending = []
    root = ElementTree.fromstring('\n'.join(document))
    for element, lines in zip(root.findall('packet'), xml_lines):
        packets.append(Packet(element, lines))
    return packets
