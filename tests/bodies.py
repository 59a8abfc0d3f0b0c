"""Extension bodies and datagrams that several tests build: GPS bodies by
field, flow records, GPS times, awkward flow names, and one PDU with every
known code."""

from tovikgen.datagram import ext, pack, pdu


GPS, FLOW, HOST = 1, 2, 3
GPS_FIELDS = [  # (mask bit, name, struct format)
    (0x01, 'status', 'B'), (0x02, 'time', 'q'), (0x04, 'longitude', 'f'), (0x08, 'latitude', 'f'),
    (0x10, 'altitude', 'f'), (0x20, 'bearing', 'f'), (0x40, 'speed', 'f'), (0x80, 'satellites', 'B'),
]


def gps(order, mask=None, **values):
    """A GPS body with the given fields; the mask is theirs unless given."""
    present = [(bit, fmt, values[name]) for bit, name, fmt in GPS_FIELDS if name in values]
    if mask is None:
        mask = sum(bit for bit, _, _ in present)
    return bytes([mask]) + b''.join(pack(order, fmt, value) for _, fmt, value in present)


SESSION_KEY = bytes(range(1, 9))
CHECKSUM = bytes.fromhex('0102010304050607')  # its third byte is the type: SOMETHING_ELSE
TXTIME = (1766390400123).to_bytes(8, 'big')


def every_extension(order):
    """One PDU with every known code, an unknown one and a GPS speed of 0."""
    p = lambda fmt, *values: pack(order, fmt, *values)  # noqa: E731
    gps = bytes([0xFF]) + p('BqfffffB', 1, 1000000000, -3.25, 48.5, 1000.0, 359.5, 27.75, 12)
    return pdu(order,
               ext(order, 1, gps),
               ext(order, 1, bytes([0x40]) + p('f', 0.0)),
               ext(order, 2, b'flow-A\0\0' + p('i', -7)),
               ext(order, 3, bytes([4]) + p('I', 0x0A000001)),
               ext(order, 3, bytes([6]) + bytes(range(16))),
               ext(order, 1000, p('i', -123)),
               ext(order, 1002, b'\x01\x02\x03'),
               ext(order, 1003, b'\xaa\xbb\xcc\xdd'),
               ext(order, 1013, b'\x11\x22\x33\x44'),
               ext(order, 1024, SESSION_KEY + p('iii', 5, 6, 7) + bytes(8) + p('iB', 8, 1)),
               ext(order, 1025, SESSION_KEY + p('idBi', 9, 1.5, 3, 10) + b'\x0b\x0c\x0d\x0e'
                   + p('Bii', 2, 11, 12)),
               ext(order, 77, b'\xde\xad'), checksum=CHECKSUM, txtime=TXTIME)


BAD_NAMES = [b'a\x01"b\0\0\0\0', b'x,y\tz\0\0\0', b'\n\r\n\r\n\r\n\r', b'\\"\'<&>\0\0', b'\xff\xfe\x80;\x7f\0\0\0',
             b'"\t,\n"\t,\n']


def flow(order, name, sequence=1):
    return ext(order, 2, name + pack(order, 'I', sequence))


def gps_time(order, seconds):
    return ext(order, 1, bytes([0x02]) + pack(order, 'q', seconds))
