"""What tshark -V shows of TOVIK stays as recorded, line for line.

The records in golden/ were written by the plugin as it stood before typed
fields, hidden items and the other additions that must not change what is
shown: the sample capture's view, and the view of golden/view/mix.hex, a
capture kept in the tree (datagrams of the benchmark mix, a datagram of each
code and byte order cut at every length, and random ones, most of them
malformed). Both views leave out what the host's releases word differently,
so one record serves every release. A difference is shown as a diff.

    python3 test_view_unchanged.py --write    # records the current build's views
"""

import difflib
import os
import sys
import unittest

from tovik import PROJECT, TovikTestCase
from tovikgen import pcap as tovikpcap

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'golden')
SAMPLE = os.environ.get('TOVIK_SAMPLE', os.path.join(PROJECT, 'build', 'samples', 'sample.pcap'))
MIX = os.path.join(GOLDEN, 'view', 'mix.hex')
MIX_VIEW = os.path.join(GOLDEN, 'view', 'mix-view.txt')
SAMPLE_VIEW = os.path.join(GOLDEN, 'sample-view.txt')
EMPTY = '(empty)'  # a datagram cut to no bytes at all


def read_datagrams(path):
    """One datagram a paragraph of hex bytes, after '#' comments."""
    datagrams = []
    with open(path, encoding='ascii') as f:
        paragraphs = f.read().split('\n\n')
    for number, paragraph in enumerate(paragraphs, 1):
        lines = [line.split('#', 1)[0].strip() for line in paragraph.splitlines()]
        lines = [line for line in lines if line]
        if lines == [EMPTY]:
            datagrams.append(b'')
        elif lines:
            datagrams.append(bytes.fromhex(' '.join(lines)))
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

    def mix_capture(self):
        return tovikpcap.write_pcap(os.path.join(self.scratch, 'mix.pcap'), read_datagrams(MIX))

    def assert_as_recorded(self, view, record):
        with open(record, encoding='utf-8') as f:
            expected = f.read()
        if view != expected:
            diff = list(difflib.unified_diff(expected.splitlines(), view.splitlines(), os.path.relpath(record),
                                             'this build', lineterm='', n=2))
            shown = diff[:120] + ([f'... {len(diff) - 120} more lines of difference'] if len(diff) > 120 else [])
            self.fail('the view differs from the record:\n' + '\n'.join(shown))

    def test_sample(self):
        self.assert_as_recorded(self.view(SAMPLE), SAMPLE_VIEW)

    def test_mix(self):
        self.assert_as_recorded(self.view(self.mix_capture()), MIX_VIEW)

    def test_the_mix_covers_every_code_whole_and_cut(self):
        """The kept capture still holds what makes it worth keeping."""
        view = self.view(self.mix_capture())
        for label in (' GPS Extension', ' Flow Extension', ' Host Extension', ' Velantor SA', ' Velantor SA Status Ext',
                      ' Velantor SA Redline Aspect Ext', ' Ebrin Ext', ' Navrel Data Ext', ' Navrel Control Ext',
                      'Unknown packet: 1001', ' End of Packet'):
            self.assertTrue(f'\n{label}\n' in view, label)
        self.assertGreater(view.count('[Malformed Packet: TOVIK]'), 100)


def write():
    case = ViewUnchanged()
    ViewUnchanged.setUpClass()
    try:
        with open(SAMPLE_VIEW, 'w', encoding='utf-8') as f:
            f.write(case.view(SAMPLE))
        with open(MIX_VIEW, 'w', encoding='utf-8') as f:
            f.write(case.view(case.mix_capture()))
    finally:
        ViewUnchanged.tearDownClass()


if __name__ == '__main__':
    if sys.argv[1:] == ['--write']:
        write()
    else:
        unittest.main()
