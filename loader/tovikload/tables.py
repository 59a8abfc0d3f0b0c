"""The tables, as sql/schema.sql defines them. The data tables' rows come
from the plugin's row export in ClickHouse's RowBinary (exact floats and raw
bytes, which text formats do not carry through 18.16's parsers); the loader
encodes those of tovik_loads here."""

import os
import re
import struct


LOADER = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
SCHEMA = os.path.join(LOADER, 'sql', 'schema.sql')
# The tables the questions read, which the loader derives from a capture's rows.
DERIVED = os.path.join(LOADER, 'sql', 'derived.sql')

LOADS = 'tovik_loads'
PDUS = 'tovik_pdus'
# The table of each extension code; any other code goes to tovik_unknown.
EXTENSION_TABLES = {
    1: 'tovik_gps',
    2: 'tovik_flow',
    3: 'tovik_host',
    1000: 'tovik_velantor',
    1002: 'tovik_velantor',
    1003: 'tovik_velantor',
    1013: 'tovik_ebrin',
    1024: 'tovik_navrel_data',
    1025: 'tovik_navrel_control',
}
UNKNOWN = 'tovik_unknown'
DATA_TABLES = [PDUS] + sorted(set(EXTENSION_TABLES.values())) + [UNKNOWN]
# The tables of sql/derived.sql, which the questions read.
FLOW_RECORDS, TRACK_POINTS, NAVREL_RECORDS = 'tovik_flow_records', 'tovik_track_points', 'tovik_navrel_records'
DERIVED_TABLES = [FLOW_RECORDS, TRACK_POINTS, NAVREL_RECORDS]
# The tables a load writes into staging tables of its own and then replaces
# the capture's partition of, one after the other: every table partitioned by capture.
STAGED_TABLES = DATA_TABLES + DERIVED_TABLES


class Table:
    def __init__(self, name, statement, columns):
        self.name = name
        self.statement = statement  # the CREATE TABLE statement
        self.columns = columns  # [(name, type)]
        self.names = [name for name, _ in columns]
        self.encode = row_encoder(columns)


def _without_comments(text):
    return re.sub(r'--[^\n]*', '', text)


def _split_columns(text):
    columns, depth, current = [], 0, ''
    for char in text:
        if char == ',' and depth == 0:
            columns.append(current)
            current = ''
            continue
        depth += (char == '(') - (char == ')')
        current += char
    columns.append(current)
    return [tuple(column.split(None, 1)) for column in (c.strip() for c in columns) if column]


def read_schema(path=SCHEMA):
    """The tables of the schema file, by name, in the file's order."""
    with open(path, encoding='utf-8') as f:
        text = _without_comments(f.read())
    tables = {}
    for statement in (s.strip() for s in text.split(';')):
        if not statement:
            continue
        match = re.match(r'CREATE TABLE IF NOT EXISTS (\w+) \((.*)\)\s*ENGINE\s*=', statement, re.S)
        if not match:
            raise ValueError(f'{path}: not a CREATE TABLE IF NOT EXISTS statement: {statement[:60]}')
        name, body = match.groups()
        tables[name] = Table(name, statement, [(n, t.strip()) for n, t in _split_columns(body)])
    return tables


# ------------------------------------------------------------ RowBinary

# The struct format of each fixed-size type.
INTEGER_FORMATS = {'UInt8': '<B', 'UInt16': '<H', 'UInt32': '<I', 'UInt64': '<Q', 'Int8': '<b', 'Int16': '<h',
             'Int32': '<i', 'Int64': '<q', 'Float32': '<f', 'Float64': '<d', 'DateTime': '<I', 'Date': '<H'}


def _varint(number):
    out = bytearray()
    while number >= 0x80:
        out.append(number & 0x7F | 0x80)
        number >>= 7
    out.append(number)
    return bytes(out)


def _string(value):
    if isinstance(value, str):
        value = value.encode('utf-8', 'surrogateescape')  # a file name's bytes as they are
    return _varint(len(value)) + value


def encoder(type_):
    """A function from a value to its RowBinary bytes, for a column type."""
    if type_.startswith('Nullable('):
        inner = encoder(type_[len('Nullable('):-1])
        return lambda value: b'\x01' if value is None else b'\x00' + inner(value)
    if type_ in INTEGER_FORMATS:
        pack = struct.Struct(INTEGER_FORMATS[type_]).pack
        return pack
    if type_ == 'String':
        return _string
    match = re.fullmatch(r'FixedString\((\d+)\)', type_)
    if match:
        size = int(match.group(1))

        def fixed(value):
            if isinstance(value, str):
                value = value.encode()
            if len(value) != size:
                raise ValueError(f'{value!r} is not {size} bytes long')
            return value
        return fixed
    match = re.fullmatch(r"Enum8\((.*)\)", type_)
    if match:
        values = {name: int(number) for name, number in re.findall(r"'([^']*)'\s*=\s*(-?\d+)", match.group(1))}
        return lambda value: struct.pack('<b', values[value])
    raise ValueError(f'no RowBinary encoder for {type_}')


def row_encoder(columns):
    """A function from one row (a dict by column name; missing columns are
    NULL) to its RowBinary bytes: the loader's own rows."""
    encoders = [(name, encoder(type_)) for name, type_ in columns]
    return lambda row: b''.join(encode(row.get(name)) for name, encode in encoders)
