"""What tshark exports of TOVIK for the loader, and the records that
tovik-rows (rows.cpp, beside this file) makes of it: the tshark arguments
here, the reading of the PDML there, where the plugin's fields are known."""

import struct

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


class ExportError(Exception):
    pass


_RECORD = struct.Struct('<BII')
PROGRESS = 255


def read_records(stream):
    """Yields (table index, rows, RowBinary bytes) for each batch that
    tovik-rows writes, and (None, datagrams, b'') as it goes on."""
    while True:
        header = stream.read(_RECORD.size)
        if not header:
            return
        if len(header) < _RECORD.size:
            raise ExportError('tovik-rows output ends inside a record')
        table, count, size = _RECORD.unpack(header)
        data = stream.read(size) if size else b''
        if len(data) < size:
            raise ExportError('tovik-rows output ends inside a record')
        yield (None if table == PROGRESS else table), count, data
