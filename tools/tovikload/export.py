"""What tshark exports of TOVIK, read back: the tshark arguments and the
reader of their PDML output. This is the one place that knows how the
plugin's fields look in an export.

Each frame with a TOVIK PDU (outside ICMP error messages) becomes a Pdu: the
frame's number and time, the addresses and ports of the datagram, the header
values and the extensions in chain order, each with its values. Every field
after a tovik.ext.code item, up to the next one, belongs to that extension:
whether the plugin nests the values under the code item or puts them beside
it in chain order, the reading is the same.
"""

import re
import struct
from binascii import unhexlify

# The protocol (and parent items) whose fields PDML prints: the others show
# only their summary lines, which keeps the output small.
PROTOCOL_FILTER = 'tovik tovik.ext.code'
# A fixed zone and locale keep the texts the same on every machine.
ENVIRONMENT = {'TZ': 'UTC', 'LC_ALL': 'C'}


def tshark_arguments(capture, heuristic=False, preferences=()):
    arguments = ['-n', '-r', capture, '-o', 'tovik.trace_lines:FALSE', '-o', 'ip.summary_in_tree:TRUE',
                 '-o', 'ipv6.summary_in_tree:TRUE', '-o', 'udp.summary_in_tree:TRUE']
    for preference in preferences:
        arguments += ['-o', preference]
    if heuristic:
        arguments += ['--enable-heuristic', 'tovik_udp']
    return arguments + ['-Y', 'tovik', '-T', 'pdml', '-j', PROTOCOL_FILTER]


class Pdu:
    __slots__ = ('frame', 'time', 'src', 'dst', 'sport', 'dport', 'values', 'extensions', 'malformed')

    def __init__(self, frame, time, src, dst, sport, dport):
        self.frame = frame
        self.time = time  # nanoseconds since 1970-01-01 00:00:00 UTC
        self.src, self.dst, self.sport, self.dport = src, dst, sport, dport
        self.values = {}  # header values by column name
        self.extensions = []  # (code, {column: value}) in chain order, code 0 included
        self.malformed = False


class ExportError(Exception):
    pass


# ------------------------------------------------------------ value readers

def epoch_time(text):
    """Nanoseconds since 1970 of a time as seconds with nine decimals ("1766390400.000000000")."""
    match = EPOCH_TIME.match(text)
    if not match:
        raise ExportError(f'unexpected frame time {text!r}')
    sign, seconds, fraction = match.groups()
    nanoseconds = int(seconds) * 1_000_000_000 + int((fraction or '').ljust(9, '0')[:9])
    return -nanoseconds if sign else nanoseconds


EPOCH_TIME = re.compile(r'(-?)(\d+)(?:\.(\d*))?$')


def xml_text(show):
    text = show.decode()
    if '&' not in text:
        return text
    return (text.replace('&lt;', '<').replace('&gt;', '>').replace('&quot;', '"')
            .replace('&#x27;', "'").replace('&amp;', '&'))


# The typed flow name writes a double quote as \x22; the details show it as is.
_ESCAPE = re.compile(r'\\\\|\\x[0-9a-f]{2}')


def details_name(typed):
    return _ESCAPE.sub(lambda m: '"' if m.group(0) == '\\x22' else m.group(0), typed)


# How a field's text becomes a value.
NUMBER, FLOAT, RAW, TEXT, NAME, BOOLEAN, CODE, SHARED = range(8)

# Extension fields: a column is named after the last part of its field.
EXTENSION_FIELDS = {
    'tovik.ext.length': NUMBER,
    'tovik.ext.body': RAW,
    'tovik.gps.mask': NUMBER,
    'tovik.gps.fix_status': NUMBER,
    # Its text is a date (or "Not representable"); its 8 bytes give the seconds.
    'tovik.gps.time': RAW,
    'tovik.gps.longitude': FLOAT,
    'tovik.gps.latitude': FLOAT,
    'tovik.gps.altitude': FLOAT,
    'tovik.gps.bearing': FLOAT,
    'tovik.gps.speed': FLOAT,
    'tovik.gps.satellites': NUMBER,
    'tovik.flow.name': NAME,
    'tovik.flow.sequence': NUMBER,
    'tovik.host.type': NUMBER,
    'tovik.host.ipv4': TEXT,
    'tovik.host.address': RAW,
    'tovik.velantor.tressavel_id': NUMBER,
    'tovik.velantor.status': RAW,
    'tovik.velantor.redline': RAW,
    'tovik.ebrin.data': RAW,
    'tovik.navrel.session_key': RAW,
    'tovik.navrel.source_id': NUMBER,
    'tovik.navrel.message_id': NUMBER,
    'tovik.navrel.total_blocks': NUMBER,
    'tovik.navrel.block_id': NUMBER,
    'tovik.navrel.repair': NUMBER,
    # 4.0 prints a double with 15 digits: its 8 bytes give all of it.
    'tovik.navrel.healing_factor': RAW,
    'tovik.navrel.erasures_in_message': NUMBER,
    'tovik.navrel.missing_source': NUMBER,
    'tovik.navrel.missing_message': RAW,
    'tovik.navrel.erasures': NUMBER,
    'tovik.navrel.start_block': NUMBER,
    'tovik.navrel.end_block': NUMBER,
}
HEADER_FIELDS = {
    'tovik.checksum': ('checksum', NUMBER),
    'tovik.tx_time': ('tx_time', NUMBER),
    'tovik.type': ('type', NUMBER),
    'tovik.little_endian': ('little_endian', BOOLEAN),
    # Without tovik.checksum and tovik.tx_time, the two tovik.header items hold them.
    'tovik.header': (None, SHARED),
}
SHARED_HEADER = ('checksum', 'tx_time')

_FIELDS = {name.encode(): (name.rsplit('.', 1)[1], how, False) for name, how in EXTENSION_FIELDS.items()}
_FIELDS.update({name.encode(): (column, how, True) for name, (column, how) in HEADER_FIELDS.items()})
_FIELDS[b'tovik.ext.code'] = ('code', CODE, False)


# ------------------------------------------------------------ the PDML reader

_PACKET_END = b'</packet>'
_TOVIK = b'<proto name="tovik"'
_ICMP = b'<proto name="icmp'
_FRAME_NUMBER = b'<field name="num" pos="0" show="'
_FRAME_TIME = b'showname="Captured Time" value="'
# The addresses and ports come from the protocols' summaries ("Internet
# Protocol Version 4, Src: 10.1.1.1, Dst: 10.2.2.2"), printed even when their
# fields are left out; tshark runs with -n and the summaries turned on.
_IP_SUMMARIES = (b'<proto name="ip" showname="', b'<proto name="ipv6" showname="')
_UDP_SUMMARY = b'<proto name="udp" showname="'
# A field's name, its text and its bytes in hex (attribute values never hold
# a raw double quote).
_FIELD = re.compile(rb'<field name="(tovik\.[^"]*)" showname="[^"]*"(?: hide="yes")? size="\d*" pos="\d*" '
                    rb'show="([^"]*)"(?: value="([^"]*)")?')
_ADDRESSES = re.compile(rb'Src: ([^,"]+), Dst: ([^,"]+)')
_PORTS = re.compile(rb'Src Port: (\d+), Dst Port: (\d+)')


def _attribute(data, start, end, name):
    i = data.find(name, start, end)
    if i < 0:
        return None
    i += len(name)
    return data[i:data.find(b'"', i)]


def _summary(data, start, end, names, pattern):
    """What the last of these protocols' summaries before end says."""
    at = max(data.rfind(name, start, end) for name in names)
    if at < 0:
        return None
    return pattern.search(data, at, data.find(b'\n', at, end))


def _read_packet(data, start, end):
    tovik = data.find(_TOVIK, start, end)
    if tovik < 0 or data.find(_ICMP, start, tovik) >= 0:
        return None  # none at all, or a TOVIK PDU quoted inside an ICMP (or ICMPv6) error
    frame = int(_attribute(data, start, end, _FRAME_NUMBER))
    time = epoch_time(_attribute(data, start, end, _FRAME_TIME).decode())
    addresses = _summary(data, start, tovik, _IP_SUMMARIES, _ADDRESSES)
    ports = _summary(data, start, tovik, (_UDP_SUMMARY,), _PORTS)
    src, dst = addresses.groups() if addresses else (b'', b'')
    pdu = Pdu(frame, time, src.decode(), dst.decode(), *(map(int, ports.groups()) if ports else (0, 0)))
    tovik_end = data.find(b'</proto>', tovik, end)
    header = pdu.values
    extensions = pdu.extensions
    shared = []
    values = None
    get = _FIELDS.get
    hexadecimal = unhexlify
    # The commonest kinds first: this loop is most of the loader's own work.
    for name, show, value in _FIELD.findall(data, tovik, tovik_end):
        entry = get(name)
        if entry is None:
            continue  # analysis items and anything newer
        column, how, in_header = entry
        if how is NUMBER:
            number = int(show, 0)  # decimal, or 0x hexadecimal
        elif how is CODE:
            values = {}
            extensions.append((int(show), values))
            continue
        elif how is FLOAT:
            number = float(show)
        elif how is RAW:
            number = hexadecimal(value)
        elif how is NAME:
            if values is not None:
                values['name'] = details_name(xml_text(show))
                values['name_bytes'] = hexadecimal(value).split(b'\0', 1)[0]
            continue
        elif how is TEXT:
            number = xml_text(show)
        elif how is BOOLEAN:
            # 4.0 prints 1/0, later releases True/False.
            number = 1 if show in (b'1', b'True') else 0
        else:
            shared.append(int(show))
            continue
        if in_header:
            header[column] = number
        elif values is not None:
            values[column] = number
    for column, number in zip(SHARED_HEADER, shared):
        header.setdefault(column, number)
    pdu.malformed = data.find(b'<proto name="_ws.malformed"', tovik_end, end) >= 0
    return pdu


def read_pdml(stream, block_size=1 << 20):
    """Yields a Pdu for each TOVIK frame of tshark's PDML output, read from a
    binary stream as it comes (what is there, up to block_size: waiting for
    a full block would keep tshark waiting on a full pipe meanwhile)."""
    read = getattr(stream, 'read1', stream.read)
    pending = b''
    while True:
        block = read(block_size)
        if not block:
            break
        data = pending + block if pending else block
        start = 0
        while True:
            end = data.find(_PACKET_END, start)
            if end < 0:
                break
            pdu = _read_packet(data, start, end)
            if pdu is not None:
                yield pdu
            start = end + len(_PACKET_END)
        pending = data[start:]
    if b'<packet>' in pending:
        raise ExportError('tshark output ends inside a packet')


def in_order(fmt, raw, little_endian):
    """A value of the extension area, in the PDU's byte order."""
    return struct.unpack(('<' if little_endian else '>') + fmt, raw)[0]
