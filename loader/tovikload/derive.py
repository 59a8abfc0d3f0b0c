"""The rows the questions read (sql/derived.sql), made from one capture's
rows: each extension joined with its PDU (and, for GPS and Navrel records,
with the datagram's first Flow Extension) within that capture, in ranges of
frames, so that a join holds at most one range of one capture however much
is loaded. The questions then read these tables alone."""

import contextlib
from concurrent.futures import ThreadPoolExecutor

from .clickhouse import string_literal
from .tables import DERIVED_TABLES, FLOW_RECORDS, NAVREL_RECORDS, TRACK_POINTS

# Frames a join holds at once: a few hundred MB of PDU rows at most.
FRAMES_AT_ONCE = 1_000_000


def _address(address, port):
    """An address and port as the plugin's tables show them: an IPv6 address in brackets."""
    return f"concat(if(position({address}, ':') > 0, concat('[', {address}, ']'), {address}), ':', toString({port}))"


DAY = "toDate(toDateTime(intDiv(time, 1000000000), 'UTC'), 'UTC')"


def _statements(capture, first, last, s):
    where = f'capture = {string_literal(capture)} AND frame BETWEEN {first} AND {last}'
    pdus = (f'SELECT capture, frame, time, {_address("src", "sport")} AS source, '
            f'{_address("dst", "dport")} AS destination FROM tovik_pdus{s} WHERE {where}')
    # The flow of a datagram: its first Flow Extension with a name.
    first_flow = (f'SELECT capture, frame, argMin(assumeNotNull(name), position) AS flow, '
                  f'argMin(assumeNotNull(name_bytes), position) AS flow_bytes FROM tovik_flow{s} '
                  f'WHERE {where} AND name IS NOT NULL AND name_bytes IS NOT NULL GROUP BY capture, frame')
    key = f'capture, frame, position, time, {DAY} AS day, flow, flow_bytes, source, destination'
    # (Aliases are seen by WHERE: they must not hide the columns it tests.)
    yield (f'INSERT INTO {FLOW_RECORDS}{s} SELECT {key}, number FROM ('
           f'SELECT capture, frame, position, assumeNotNull(name) AS flow, assumeNotNull(name_bytes) AS flow_bytes, '
           f'toUInt32(assumeNotNull(sequence)) AS number FROM tovik_flow{s} WHERE {where} '
           f'AND sequence IS NOT NULL AND name_bytes IS NOT NULL AND name IS NOT NULL'
           f') ANY INNER JOIN ({pdus}) USING (capture, frame)')
    yield (f'INSERT INTO {TRACK_POINTS}{s} SELECT {key}, x, y FROM (SELECT * FROM ('
           f'SELECT capture, frame, position, assumeNotNull(longitude) AS x, assumeNotNull(latitude) AS y '
           f'FROM tovik_gps{s} WHERE {where} AND longitude IS NOT NULL AND latitude IS NOT NULL'
           f') ANY INNER JOIN ({pdus}) USING (capture, frame)) ANY LEFT JOIN ({first_flow}) USING (capture, frame)')
    yield (f'INSERT INTO {NAVREL_RECORDS}{s} SELECT {key}, key, source_number, message_number, stated_total, block, '
           f'is_repair FROM (SELECT * FROM ('
           f'SELECT capture, frame, position, assumeNotNull(session_key) AS key, '
           f'assumeNotNull(source_id) AS source_number, assumeNotNull(message_id) AS message_number, '
           f'assumeNotNull(total_blocks) AS stated_total, assumeNotNull(block_id) AS block, '
           f'assumeNotNull(repair) AS is_repair FROM tovik_navrel_data{s} WHERE {where} '
           f'AND repair IS NOT NULL AND block_id IS NOT NULL AND total_blocks IS NOT NULL '
           f'AND message_id IS NOT NULL AND source_id IS NOT NULL AND session_key IS NOT NULL'
           f') ANY INNER JOIN ({pdus}) USING (capture, frame)) ANY LEFT JOIN ({first_flow}) USING (capture, frame)')


def derive(connection, capture, source_suffix='', frames=None, held=None):
    """Fills the derived tables <table><source_suffix> with the rows of one
    capture, read from its rows in the tables <table><source_suffix>: of
    frames (first, last) when given, else of all its frames (those rows
    must not be there yet). It asks over connections of its own, like
    connection's, so that it may run in any thread; held, when given, is a
    context manager each of them is held in while it is used (a load's, so
    that a stop breaks them)."""
    s = source_suffix
    # The three tables side by side, each over a connection of its own.
    connections = [connection.another() for _ in DERIVED_TABLES]
    with contextlib.ExitStack() as stack:
        for each in connections:
            stack.callback(each.close)
            if held is not None:
                stack.enter_context(held(each))
        if frames is None:
            frames = (1, int(connections[0].value(
                f'SELECT max(frame) FROM tovik_pdus{s} WHERE capture = {string_literal(capture)}')))
        first, last = frames
        with ThreadPoolExecutor(len(connections)) as pool:
            for start in range(first, last + 1, FRAMES_AT_ONCE):
                statements = _statements(capture, start, min(start + FRAMES_AT_ONCE - 1, last), s)
                for done in [pool.submit(c.query, statement) for c, statement in zip(connections, statements)]:
                    done.result()
