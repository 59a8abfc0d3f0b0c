"""TOVIK datagrams by hand: the header, extensions in either byte order, and
the codes the plugin has a decoder for."""

import struct

LITTLE = '<'
BIG = '>'
ORDERS = (LITTLE, BIG)
MAGIC = {LITTLE: b'\xad\xbe', BIG: b'\xbe\xad'}

# The codes the plugin has a decoder for, as its table of codes has them
# (test_table_codes compares the two).
KNOWN_CODES = (1, 2, 3, 1000, 1002, 1003, 1013, 1024, 1025)
MAX_UDP_PAYLOAD = 65507  # 65535 less the IPv4 and UDP headers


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
