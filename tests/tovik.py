"""Helpers for the tests: build TOVIK datagrams, capture them with text2pcap,
dissect them with the real tshark and this build's plugin, and read back what
tshark shows."""

import os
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
ROOT_WARNING = 'Running as user "root" and group "root". This could be dangerous.'
PORT = 5555
DEFAULT_PORTS = f'{PORT}\n'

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
