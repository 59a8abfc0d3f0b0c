#!/usr/bin/env python3
"""Writes the index mapping for TOVIK documents of tshark -T ek.

    elastic-mapping.py [--plugin FILE] > docs/tovik-elastic-mapping.json

The host prints a mapping of its own (tshark -G elastic-mapping), which a
search cluster rejects TOVIK documents under: byte strings typed as signed
bytes, 64-bit unsigned values as long, and no room for the expert infos.
This one gives every field the plugin registers the type its exported text
fits, from the field list of this build's plugin.
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
RUNNER = os.path.join(PROJECT, 'bin', 'tovik-run')

# Field type -> the mapping of its -T ek text.
MARKER = {'type': 'boolean', 'null_value': True}  # ek writes null for a field without a value
TYPES = {
    'FT_NONE': MARKER,
    'FT_BOOLEAN': {'type': 'boolean'},
    'FT_UINT8': {'type': 'short'},
    'FT_UINT16': {'type': 'integer'},
    'FT_INT32': {'type': 'integer'},
    'FT_UINT32': {'type': 'long'},
    'FT_FRAMENUM': {'type': 'long'},
    'FT_UINT64': {'type': 'unsigned_long'},
    # A sender may put NaN or an infinity there, which a double field does
    # not take; the rest of the document must still be indexed.
    'FT_DOUBLE': {'type': 'double', 'ignore_malformed': True},
    'FT_RELATIVE_TIME': {'type': 'double'},
    # Times beyond year 9999 (or that the host cannot convert) do not parse.
    'FT_ABSOLUTE_TIME': {'type': 'date', 'format': 'strict_date_optional_time||epoch_millis',
                         'ignore_malformed': True},
    'FT_IPv4': {'type': 'ip'},
    'FT_BYTES': {'type': 'keyword'},
    'FT_STRING': {'type': 'keyword'},
    'FT_STRINGZTRUNC': {'type': 'keyword'},
}
EXPERT_TEXT = {
    '_ws_expert__ws_expert_message': {'type': 'keyword'},
    '_ws_expert__ws_expert_severity': {'type': 'long'},
    '_ws_expert__ws_expert_group': {'type': 'long'},
}


def ek_key(abbreviation):
    return 'tovik_' + abbreviation.replace('.', '_')


def registered_fields(plugin=None):
    """(abbreviation, type) of every tovik field, in registration order."""
    # A clean /root: the field list needs nothing of root's, and runs beside it stay apart.
    command = [RUNNER, '--clean-root'] + (['--plugin', plugin] if plugin else []) + ['-G', 'fields']
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    fields, seen = [], set()
    for line in output.splitlines():
        columns = line.split('\t')
        if columns[0] == 'F' and len(columns) > 4 and columns[4] == 'tovik' and columns[2] not in seen:
            seen.add(columns[2])
            fields.append((columns[2], columns[3]))
    return fields


def mapping(fields):
    values, experts = {}, dict(EXPERT_TEXT)
    for abbreviation, kind in fields:
        if abbreviation == 'tovik.header':
            kind = 'FT_UINT64'  # the host lists the first of the fields that share it
        target = experts if abbreviation.startswith('tovik.expert.') else values
        target[ek_key(abbreviation)] = TYPES[kind]
    values['_ws_expert'] = {'properties': experts}
    return {
        'settings': {'index.mapping.total_fields.limit': 1000000},
        'mappings': {
            'dynamic': False,
            'properties': {
                'timestamp': {'type': 'date'},
                'layers': {'properties': {'tovik': {'properties': values}}},
            },
        },
    }


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--plugin', help='the tovik.so to ask (default: the build\'s)')
    args = parser.parse_args(argv)
    json.dump(mapping(registered_fields(args.plugin)), sys.stdout, indent=2)
    sys.stdout.write('\n')


if __name__ == '__main__':
    main(sys.argv[1:])
