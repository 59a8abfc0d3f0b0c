"""The sequence analysis: lost, duplicated and late datagrams of each flow,
the blocks of each Navrel message and the missing-block reports, per frame and
in the whole-capture tables, the same however the capture is read."""

import concurrent.futures
import os
import unittest

from fields import normalized_boolean
from pdml import parse_pdml
from sequences import Datagram, KEY, data, flow, table_rows
from tovik import PORT, TovikTestCase
from tovikgen import pcap as tovikpcap
from tovikgen.datagram import BIG, LITTLE, ext, pack

NO_TRACE = ('-o', 'tovik.trace_lines:FALSE')
SECOND = '1.000000000'


def control(reporter, missing_source, start, end, order=LITTLE):
    return ext(order, 1025, KEY + pack(order, 'idBi', reporter, 0.5, 1, missing_source) + bytes(4)
               + pack(order, 'Bii', 1, start, end))


def frames_of(cases):
    return [case if isinstance(case, Datagram) else Datagram(*case) for case in cases]


def record(index, previous=None, delta=SECOND, **found):
    """A flow record's expected analysis items, in the order they are added."""
    items = [('index', str(index))]
    if previous is not None:
        items += [('previous_frame', str(previous)), ('time_delta', delta)]
    for name in ('lost', 'restart', 'duplicate_of', 'out_of_order'):
        if name in found:
            items.append((name, '1' if found[name] is True else str(found[name])))
    return items


def block_record(index, source_blocks, repair_blocks, first=None, duplicate=None, total=None, complete=False):
    items = [('index', str(index))]
    if first is not None:
        items.append(('first_frame', str(first)))
    if duplicate is not None:
        items.append(('duplicate_of', str(duplicate)))
    items += [('source_blocks', str(source_blocks)), ('repair_blocks', str(repair_blocks))]
    if total is not None:
        items.append(('total_changed', str(total)))
    if complete:
        items.append(('complete', '1'))
    return items


def analysis_of(packet):
    """Each extension's analysis items, (name, value), as the records hold them."""
    records = []
    for code in packet.protocol.hidden if packet.protocol else []:
        # The markers are true booleans.
        items = [(item.name.rsplit('.', 1)[1], normalized_boolean(item.value)) for item in code.hidden
                 if '.analysis.' in item.name]
        if items:
            records.append(items)
    return records


# (what it shows, frames, each frame's records)
FLOW_CASES = [
    ('in order', [[flow(b's', 1)], [flow(b's', 2)], [flow(b's', 3)]],
     [[record(0)], [record(0, 1)], [record(0, 2)]]),
    ('a gap', [[flow(b's', 1)], [flow(b's', 4)]],
     [[record(0)], [record(0, 1, lost=2)]]),
    ('a duplicate, also of the highest', [[flow(b's', 1)], [flow(b's', 2)], [flow(b's', 1)], [flow(b's', 2)]],
     [[record(0)], [record(0, 1)], [record(0, 2, duplicate_of=1)], [record(0, 3, duplicate_of=2)]]),
    ('a late datagram filling a gap', [[flow(b's', 1)], [flow(b's', 3)], [flow(b's', 2)], [flow(b's', 2)]],
     [[record(0)], [record(0, 1, lost=1)], [record(0, 2, out_of_order=True)], [record(0, 3, duplicate_of=3)]]),
    ('a wrap from 0xFFFFFFFF to 0', [[flow(b's', 0xFFFFFFFE)], [flow(b's', 0xFFFFFFFF)], [flow(b's', 0)],
                                     [flow(b's', 2)], [flow(b's', 0xFFFFFFFF)]],
     [[record(0)], [record(0, 1)], [record(0, 2)], [record(0, 3, lost=1)], [record(0, 4, duplicate_of=2)]]),
    ('late by 1000, restarted by 1001', [[flow(b's', 5000)], [flow(b's', 4000)], [flow(b's', 3999)]],
     [[record(0)], [record(0, 1, out_of_order=True)], [record(0, 2, restart=True)]]),
    ('a restart reusing numbers already seen', [[flow(b's', 1)], [flow(b's', 2)], [flow(b's', 3000)],
                                               [flow(b's', 2)], [flow(b's', 3)], [flow(b's', 2)]],
     [[record(0)], [record(0, 1)], [record(0, 2, lost=2997)], [record(0, 3, restart=True)], [record(0, 4)],
      [record(0, 5, duplicate_of=4)]]),
    ('ahead by 2**31 - 1 is a gap, by 2**31 a restart', [[flow(b's', 0)], [flow(b's', 2**31 - 1)], [flow(b's', 2**32 - 1)]],
     [[record(0)], [record(0, 1, lost=2**31 - 2)], [record(0, 2, restart=True)]]),
    ('flows told apart by name', [[flow(b'a', 1)], [flow(b'b', 1)], [flow(b'a', 2)], [flow(b'b', 3)]],
     [[record(0)], [record(1)], [record(0, 1, delta='2.000000000')], [record(1, 2, delta='2.000000000', lost=1)]]),
    ('by address and port', [Datagram(flow(b's', 1)), Datagram(flow(b's', 5), src_ip=bytes([10, 9, 9, 9])),
                             Datagram(flow(b's', 7), src=40001), Datagram(flow(b's', 9), dst=6000),
                             Datagram(flow(b's', 9))],
     [[record(0)], [record(1)], [record(2)], [record(3)], [record(0, 1, delta='4.000000000', lost=7)]]),
    ('a name is its bytes up to the first zero', [[flow(b'ab\0c', 1)], [flow(b'ab\0d', 2)]],
     [[record(0)], [record(0, 1)]]),
    ('two records of one flow in one datagram', [[flow(b's', 1), flow(b's', 2)], [flow(b's', 2)]],
     [[record(0), record(0, 1, delta='0.000000000')], [record(0, 1, duplicate_of=1)]]),
    ('a copy quoted in an ICMP error is not a record', [Datagram(flow(b's', 1)), Datagram(flow(b's', 2), quoted=True),
                                                        Datagram(flow(b's', 2))],
     [[record(0)], [], [record(0, 1, delta='2.000000000')]]),
]

MESSAGE_CASES = [
    ('duplicates of each kind, and repairs', [[data(1, 9, 3, 0)], [data(1, 9, 3, 0, repair=1)], [data(1, 9, 3, 0)],
                                              [data(1, 9, 3, 0, repair=1)], [data(1, 9, 3, 1)]],
     [[block_record(0, 1, 0)], [block_record(0, 1, 1, first=1)], [block_record(0, 1, 1, first=1, duplicate=1)],
      [block_record(0, 1, 1, first=1, duplicate=2)], [block_record(0, 2, 1, first=1)]]),
    ('completion, once, and a changed total', [[data(1, 9, 2, 5)], [data(1, 9, 4, -1)], [data(1, 9, 2, 7)]],
     [[block_record(0, 1, 0)], [block_record(0, 2, 0, first=1, total=2, complete=True)],
      [block_record(0, 3, 0, first=1)]]),
    ('two messages of one source, and keys told apart by their last bytes',
     [[data(1, 9, 1, 0)], [data(1, 10, 1, 0)], [data(1, 9, 1, 0, key=KEY[:4] + b'zzzz')]],
     [[block_record(0, 1, 0, complete=True)], [block_record(1, 1, 0, complete=True)],
      [block_record(2, 1, 0, complete=True)]]),
    ('hostile numbers', [[data(-1, -2**31, 2**31 - 1, -1)], [data(-1, -2**31, 0, 2**31 - 1, repair=255)],
                         [data(7, 7, 0, 0)]],
     [[block_record(0, 1, 0)], [block_record(0, 1, 1, first=1, total=2**31 - 1)], [block_record(1, 1, 0)]]),
]


class FlowAnalysis(TovikTestCase):

    def analyse(self, frames, *extra):
        path = tovikpcap.write_frames(os.path.join(self.scratch, f'{id(frames)}.pcap'),
                                      [f.frame for f in frames])
        result = self.run_clean(['-r', path, *NO_TRACE, *extra, '-T', 'pdml'], ports=f'{PORT}\n6000\n')
        return [analysis_of(packet) for packet in parse_pdml(result.stdout)]

    def check_cases(self, cases):
        def run(case):
            description, cases_frames, expected = case
            frames = frames_of(cases_frames)
            last = f'frame.number == {len(frames)}'
            return description, expected, [self.analyse(frames), self.analyse(frames, '-2'),
                                           self.analyse(frames, '-Y', last), self.analyse(frames, '-2', '-Y', last)]

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            for description, expected, (one_pass, two_pass, filtered, alone) in pool.map(run, cases):
                with self.subTest(description):
                    self.assertEqual(one_pass, expected)
                    self.assertEqual(two_pass, expected)
                    # A display filter hides frames, but every frame still counts.
                    self.assertEqual(filtered, expected[-1:])
                    self.assertEqual(alone, expected[-1:])

    def test_flows(self):
        self.check_cases(FLOW_CASES)

    def test_navrel_messages(self):
        self.check_cases(MESSAGE_CASES)

    def test_control_records_report_missing_blocks(self):
        frames = frames_of([[control(4, 1, 3, 7)], [control(4, 1, 9, 7)], [control(5, 2, -2**31, 2**31 - 1)]])
        self.assertEqual(self.analyse(frames), [[[('reported_missing', '5')]], [], [[('reported_missing', str(2**32))]]])


class ExpertInfos(TovikTestCase):
    """Hidden items' expert infos reach -z expert and _ws.expert filters."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        frames = frames_of([[flow(b's', 1)], [flow(b's', 3)], [flow(b's', 3)], [flow(b's', 2)], [flow(b's', 5000)],
                            [flow(b's', 1)], [data(1, 9, 1, 0)], [data(1, 9, 1, 0)], [data(1, 9, 2, 1, repair=1)],
                            [control(4, 1, 3, 7)]])
        frames.append(Datagram(ext(BIG, 77), order=BIG, magic=b'\x00\x00'))  # a magic that is neither
        cls.path = tovikpcap.write_frames(os.path.join(cls.scratch, 'experts.pcap'), [f.frame for f in frames])

    def selected(self, display_filter):
        result = self.run_clean(['-r', self.path, *NO_TRACE, '-Y', display_filter, '-T', 'fields', '-e', 'frame.number'])
        return [int(line) for line in result.stdout.splitlines() if line.isdigit()]

    def test_expert_summary(self):
        result = self.run_clean(['-r', self.path, *NO_TRACE, '-q', '-z', 'expert'])
        rows = [' '.join(line.split()) for line in result.stdout.splitlines() if ' TOVIK ' in line]
        self.assertEqual(sorted(rows), sorted([
            '1 Sequence TOVIK 1 datagrams of this flow not captured',
            '1 Sequence TOVIK 4996 datagrams of this flow not captured',
            '1 Sequence TOVIK Duplicate of frame 2',
            '1 Sequence TOVIK Duplicate block',
            '1 Sequence TOVIK Total blocks changed within the message',
            '1 Sequence TOVIK Late: arrived after a higher sequence number',
            '1 Sequence TOVIK Sequence restarted',
            '1 Sequence TOVIK Source 4 reports blocks 3-7 of source 1 missing',
            '1 Sequence TOVIK All 1 source blocks of the message captured',
            '1 Assumption TOVIK Magic is neither AD BE nor BE AD: read as big-endian',
        ]))

    def test_filters_on_expert_infos(self):
        self.assertEqual(self.selected('_ws.expert.severity == warning'), [2, 3, 5, 8, 9])
        self.assertEqual(self.selected('tovik.expert.flow_restart'), [6])
        self.assertEqual(self.selected('tovik.expert.magic_unknown'), [11])
        self.assertEqual(self.selected('_ws.expert.group == sequence && _ws.expert.severity == chat'), [7])

    def test_without_a_tree_the_same(self):
        with_tree = self.run_clean(['-r', self.path, *NO_TRACE, '-q', '-z', 'expert', '-Y', 'frame'])
        without = self.run_clean(['-r', self.path, *NO_TRACE, '-q', '-z', 'expert'])
        self.assertEqual(with_tree.stdout, without.stdout)


class Tables(ExpertInfos):
    """-z tovik,flows, tovik,navrel and tovik,reports on the same capture."""

    FLOWS = [['Flow', 'Source', 'Destination', 'Datagrams', 'Lost', 'Duplicates', 'Late', 'Restarts',
              'First frame', 'Last frame'],
             ['s', '10.1.1.1:40000', '10.2.2.2:5555', '6', '4996', '1', '1', '1', '1', '6']]
    MESSAGES = [['Session key', 'Source', 'Message', 'Total', 'Source blocks', 'Repair blocks', 'Missing',
                 'Duplicates', 'Complete', 'First frame', 'Last frame'],
                ['0102030405060708', '1', '9', '1', '1', '1', '0', '1', 'yes', '7', '9']]
    REPORTS = [['Source', 'Reports', 'Blocks reported'], ['1', '1', '5']]
    TABLES = ('-z', 'tovik,flows', '-z', 'tovik,navrel', '-z', 'tovik,reports')

    def tables(self, *extra):
        result = self.run_clean(['-r', self.path, *NO_TRACE, '-q', *self.TABLES, *extra])
        return [table_rows(result.stdout, title)
                for title in ('TOVIK/Flows', 'TOVIK/Navrel Messages', 'TOVIK/Missing-Block Reports')]

    def test_rows_in_every_mode(self):
        expected = [self.FLOWS, self.MESSAGES, self.REPORTS]
        for mode in ([], ['-2'], ['-Y', 'frame.number == 1'], ['-V']):
            with self.subTest(mode=mode):
                self.assertEqual(self.tables(*mode), expected)

    def test_rows_in_order_of_first_appearance_with_escaped_names(self):
        frames = frames_of([[flow(b'b\x01|"', 2), flow(b'a', 1)], [flow(b'a', 0x80000001)], [flow(b'b\x01|"', 9)]])
        frames.append(Datagram(flow(b'a', 3), src_ip=bytes([192, 0, 2, 1])))
        path = tovikpcap.write_frames(os.path.join(self.scratch, 'order.pcap'), [f.frame for f in frames])
        result = self.run_clean(['-r', path, *NO_TRACE, '-q', '-z', 'tovik,flows'])
        self.assertEqual(table_rows(result.stdout, 'TOVIK/Flows')[1:], [
            ['b\\x01|"', '10.1.1.1:40000', '10.2.2.2:5555', '2', '6', '0', '0', '0', '1', '3'],
            ['a', '10.1.1.1:40000', '10.2.2.2:5555', '2', '0', '0', '0', '1', '1', '2'],
            ['a', '192.0.2.1:40000', '10.2.2.2:5555', '1', '0', '0', '0', '0', '4', '4'],
        ])

    def test_analysis_off(self):
        off = ('-o', 'tovik.analyze_sequences:FALSE')
        self.assertEqual(self.tables(*off), [self.FLOWS[:1], self.MESSAGES[:1], self.REPORTS[:1]])
        result = self.run_clean(['-r', self.path, *NO_TRACE, *off, '-q', '-z', 'expert'])
        self.assertEqual([' '.join(line.split()) for line in result.stdout.splitlines() if 'TOVIK' in line],
                         ['1 Assumption TOVIK Magic is neither AD BE nor BE AD: read as big-endian'])
        pdml = self.run_clean(['-r', self.path, *NO_TRACE, *off, '-T', 'pdml'])
        self.assertNotIn('.analysis.', pdml.stdout)


class VisibleAnalysis(TovikTestCase):
    """With tovik.analysis_visible the items move into a generated subtree of
    the extension item, their expert infos with them."""

    VISIBLE = ('-o', 'tovik.analysis_visible:TRUE')

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        frames = frames_of([[flow(b's', 1)], [flow(b's', 4)], [data(1, 9, 1, 0)], [control(4, 1, 3, 7)]])
        cls.path = tovikpcap.write_frames(os.path.join(cls.scratch, 'visible.pcap'), [f.frame for f in frames])

    def test_the_subtrees(self):
        result = self.run_clean(['-r', self.path, *NO_TRACE, *self.VISIBLE, '-V', '-Y', 'frame.number >= 2'])
        # 4.6 writes a whole relative time as "1 second".
        text = result.stdout.replace('[Time since the previous record: 1 second]',
                                     '[Time since the previous record: 1.000000000 seconds]')
        self.assertIn(' Flow Extension\n'
                      '    Flowname: s\n'
                      '    Sequence #: 4\n'
                      '    [Sequence analysis]\n'
                      '        [Flow index: 0]\n'
                      '        [Previous record of the flow: 1]\n'
                      '        [Time since the previous record: 1.000000000 seconds]\n'
                      '        [Sequence numbers skipped: 2]\n'
                      '            [Expert Info (Warning/Sequence): 2 datagrams of this flow not captured]\n', text)
        self.assertIn('    Not Repair\n'
                      '    [Message analysis]\n'
                      '        [Message index: 0]\n'
                      '        [Source blocks seen: 1]\n'
                      '        [Repair blocks seen: 0]\n'
                      '        [All source blocks captured]\n'
                      '            [Expert Info (Chat/Sequence): All 1 source blocks of the message captured]\n', text)
        self.assertIn('    Ending Block: 7\n'
                      '    [Missing-block report]\n'
                      '        [Blocks reported missing: 5]\n'
                      '            [Expert Info (Note/Sequence): Source 4 reports blocks 3-7 of source 1 missing]\n',
                      text)

    def test_moved_not_copied(self):
        pdml = self.run_clean(['-r', self.path, *NO_TRACE, *self.VISIBLE, '-T', 'pdml'])
        for packet in parse_pdml(pdml.stdout):
            self.assertEqual(analysis_of(packet), [])
            shown = [child.name for extension in packet.extensions for item in extension.children
                     for child in item.children if '.analysis.' in child.name]
            self.assertTrue(shown)
        for visible in ((), self.VISIBLE):
            fields = self.run_clean(['-r', self.path, *NO_TRACE, *visible, '-T', 'fields', '-E', 'occurrence=a',
                                     '-e', 'tovik.flow.analysis.index', '-e', 'tovik.flow.analysis.lost'])
            self.assertEqual(fields.stdout.splitlines()[-4:], ['0\t', '0\t2', '\t', '\t'])
        frames = self.run_clean(['-r', self.path, *NO_TRACE, *self.VISIBLE, '-Y', 'tovik.expert.flow_lost',
                                 '-T', 'fields', '-e', 'frame.number'])
        self.assertEqual(frames.stdout.split()[-1:], ['2'])


if __name__ == '__main__':
    unittest.main()
