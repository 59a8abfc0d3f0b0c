"""The loader's table of each extension code (loader/tovikload/tables.py)
against the plugin's, the one the row export writes by (row-tables.h, as
row_tables_test --codes prints it): a code the two place differently would
be loaded into the wrong table, or refused. And the codes the shared library
builds known datagrams of (pylib's KNOWN_CODES, for the fuzzers and tests)
against the same table: a code missing there would go unfuzzed."""

import os
import subprocess
import unittest

from tovikgen.datagram import KNOWN_CODES
from tovikload import tables

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get('TOVIK_BUILD_DIR', os.path.join(PROJECT, 'build'))


def plugin_tables():
    done = subprocess.run([os.path.join(BUILD, 'tests', 'row_tables_test'), '--codes'], capture_output=True,
                          text=True, timeout=30, check=True)
    codes, named = {}, {}
    for line in done.stdout.splitlines():
        key, table = line.split()
        if key.isdigit():
            codes[int(key)] = table
        else:
            named[key] = table
    return codes, named


class TableCodes(unittest.TestCase):

    def test_the_loader_places_each_code_where_the_plugin_writes_it(self):
        codes, named = plugin_tables()
        self.assertEqual(tables.EXTENSION_TABLES, codes)
        self.assertEqual(tables.PDUS, named['pdus'])
        self.assertEqual(tables.UNKNOWN, named['unknown'])
        self.assertEqual(sorted(tables.DATA_TABLES), sorted({named['pdus'], named['unknown'], *codes.values()}))

    def test_the_known_codes_are_the_plugins(self):
        codes, _ = plugin_tables()
        self.assertEqual(sorted(KNOWN_CODES), sorted(codes))


if __name__ == '__main__':
    unittest.main()
