"""No display filter on a tovik field can take the host down: every field
that -G fields lists, in the common forms, with literals of every kind."""

import concurrent.futures
import os
import random
import subprocess
import unittest

from bodies import every_extension
import fuzz
from tovik import PROJECT, TovikTestCase
from tovikgen.datagram import KNOWN_CODES, LITTLE, ORDERS, pdu
from tovikgen.generator import PduGenerator

SAMPLE = os.environ.get('TOVIK_SAMPLE', os.path.join(PROJECT, 'build', 'samples', 'sample.pcap'))
PLUGIN = os.environ.get('TOVIK_PLUGIN', os.path.join(PROJECT, 'build', 'plugins', 'tovik', 'tovik.so'))
SANITIZED = os.path.join(os.path.dirname(PLUGIN), 'sanitized', 'tovik.so')

# The operators of the filter language, and a literal of every kind.
FORMS = ['{f}', '!{f}', '{f} == 0', '{f} != 0', '{f} < 1', '{f} <= -1', '{f} > 1.5', '{f} & 1',
         '{f} contains "a"', '{f} matches "a.*"', '{f} in {{0 1 2}}', '{f}[0] == ad', '{f}[1:2] == be:00',
         'len({f}) > 1', '{f} == "x"', '{f} == ad:be', '{f} == 10.0.0.1', '{f} == "2001-09-09 01:46:40"',
         '{f} == true', '{f} == 12345']


def tovik_fields(listing):
    return sorted({line.split('\t')[2] for line in listing.splitlines()
                   if line.startswith('F\t') and line.split('\t')[2].startswith('tovik.')})


class FilterTable(TovikTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        generator = PduGenerator(random.Random('filters'))
        payloads = [every_extension(order) for order in ORDERS] + [pdu(LITTLE)]
        payloads += [generator.valid_pdu([code], order) for code in KNOWN_CODES + (1001,) for order in ORDERS]
        # The sample and a generated capture of every extension, in one file.
        cls.generated = cls.capture(payloads)
        cls.merged = os.path.join(cls.scratch, 'filters.pcap')
        subprocess.run(['mergecap', '-F', 'pcap', '-a', '-w', cls.merged, SAMPLE, cls.generated], check=True)
        cls.ports_file = os.path.join(cls.scratch, 'filter-ports')
        with open(cls.ports_file, 'w') as f:
            f.write('5555\n')

    def filters(self):
        fields = tovik_fields(self.run_clean(['-G', 'fields']).stdout)
        self.assertIn('tovik.magic', fields)
        return [form.format(f=field) for field in fields for form in FORMS]

    def run_table(self, filters, plugin, preload=None):
        """The filters that ran (the rest were refused with the host's message)."""
        target = fuzz.Target(plugin, preload, timeout=300)

        def outcome(display_filter):
            status, _, stderr = target.tshark(['-r', self.merged, '-Y', display_filter], self.ports_file)
            return display_filter, status, stderr.decode('utf-8', 'replace')

        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
            results = list(pool.map(outcome, filters))
        ran = []
        for display_filter, status, stderr in results:
            with self.subTest(display_filter=display_filter):
                # Runs, or is refused with the host's message; never a signal.
                self.assertIsNotNone(status, 'timed out')
                self.assertLess(status, 128, stderr[-2000:])
                self.assertNotIn('ERROR: AddressSanitizer', stderr)
                if status == 0:
                    self.assertEqual(stderr, '')
                    ran.append(display_filter)
                else:
                    self.assertNotEqual(stderr.strip(), '')
        return ran

    def test_every_field_in_every_form(self):
        filters = self.filters()
        ran = self.run_table(filters, PLUGIN)
        self.assertGreater(len(ran), len(filters) // 4)
        if not os.path.exists(SANITIZED):
            self.skipTest('built without TOVIK_SANITIZED')
        # The filters that get as far as comparing values, under the sanitizers.
        self.assertEqual(self.run_table(ran, SANITIZED, preload=fuzz.asan_runtime()), ran)

    def test_the_header_filters_that_crashed(self):
        cases = [('tovik.header == 0', [1, 3, 4]), ('tovik.header == 12345', [2]), ('tovik.header != 0', [2]),
                 ('tovik.magic == ad:be', [1, 2]), ('tovik.magic == be:ad', [3, 4])]
        for display_filter, frames in cases:
            with self.subTest(display_filter):
                result = self.run_clean(['-r', SAMPLE, '-Y', display_filter, '-T', 'fields', '-e', 'frame.number'])
                self.assertEqual([int(n) for n in result.stdout.splitlines() if n.isdigit()], frames)


if __name__ == '__main__':
    unittest.main()
