"""What tshark -V shows of TOVIK stays byte for byte as recorded.

The records in golden/ were written by the plugin as it stood before typed
fields, hidden items and the other additions that must not change what is
shown: the sample capture's view as text, and a digest of the view of a large
generated capture (valid datagrams of every code, and broken ones).

    python3 test_view_unchanged.py --write    # records the current build's view
"""

import hashlib
import os
import random
import sys
import unittest

from tovik import PROJECT, TovikTestCase

sys.path.insert(0, os.path.join(PROJECT, 'tools'))
import bench  # noqa: E402
import fuzz  # noqa: E402
from tovikpcap import write_pcap  # noqa: E402

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'golden')
SAMPLE = os.environ.get('TOVIK_SAMPLE', os.path.join(PROJECT, 'build', 'samples', 'sample.pcap'))
GENERATED_COUNT = 6000


def generated_datagrams():
    datagrams = bench.benchmark_datagrams(GENERATED_COUNT, 7)
    generator = fuzz.PduGenerator(random.Random('view-unchanged'))
    datagrams += generator.every_cut()
    datagrams += [generator.pdu() for _ in range(GENERATED_COUNT)]
    return datagrams


def tovik_view(stdout):
    """Each packet's plugin lines and its tree from the TOVIK item on; the
    lower layers' lines, which differ between Wireshark releases, are left out.
    Expert lines of malformed packets are host texts, also left out."""
    kept = []
    for block in stdout.split('\n\n'):
        lines = block.split('\n')
        traces = [line for line in lines if line.startswith('This is the ')]
        tree = lines[lines.index('TOVIK'):] if 'TOVIK' in lines else []
        tree = [line for line in tree if not line.lstrip().startswith('[Expert Info')
                and not line.startswith('    [') and not line.startswith('        [')]
        kept.append('\n'.join(traces + tree))
    return '\n\n'.join(kept) + '\n'


class ViewUnchanged(TovikTestCase):

    def view(self, path):
        return tovik_view(self.run_clean(['-r', path, '-V']).stdout)

    def test_sample(self):
        with open(os.path.join(GOLDEN, 'sample-view.txt'), encoding='utf-8') as f:
            self.assertEqual(self.view(SAMPLE), f.read())

    def test_large_generated_capture(self):
        path = write_pcap(os.path.join(self.scratch, 'generated.pcap'), generated_datagrams())
        view = self.view(path)
        with open(os.path.join(GOLDEN, 'generated-view.sha256'), encoding='utf-8') as f:
            expected = f.read().split()[0]
        self.assertEqual(hashlib.sha256(view.encode()).hexdigest(), expected)


def write():
    case = ViewUnchanged()
    ViewUnchanged.setUpClass()
    os.makedirs(GOLDEN, exist_ok=True)
    with open(os.path.join(GOLDEN, 'sample-view.txt'), 'w', encoding='utf-8') as f:
        f.write(case.view(SAMPLE))
    path = write_pcap(os.path.join(case.scratch, 'generated.pcap'), generated_datagrams())
    view = case.view(path)
    with open(os.path.join(GOLDEN, 'generated-view.sha256'), 'w', encoding='utf-8') as f:
        f.write(f'{hashlib.sha256(view.encode()).hexdigest()}  {len(view)} characters\n')
    ViewUnchanged.tearDownClass()


if __name__ == '__main__':
    if sys.argv[1:] == ['--write']:
        write()
    else:
        unittest.main()
