"""Loading, registration, the binding to the ports of /root/ports and the
port file's lines."""

import collections
import json
import os
import unittest

from fields import ANALYSIS_FIELDS, TYPED_FIELDS
from tovik import TovikTestCase
from tovikgen import pcap as tovikpcap
from tovikgen.datagram import LITTLE, pdu


def bound_ports(decodes_output):
    return sorted(int(line.split('\t')[1]) for line in decodes_output.splitlines()
                  if line.startswith('udp.port\t') and line.endswith('\ttovik'))


class Registration(TovikTestCase):

    def test_listed_as_a_plugin(self):
        result = self.run_clean(['-G', 'plugins'])
        [row] = [line.split('\t') for line in result.stdout.splitlines() if line.startswith('tovik.so')]
        self.assertEqual([column.strip() for column in row[:3]], ['tovik.so', '0.0.1', 'dissector'])

    def test_protocol_and_fields(self):
        result = self.run_clean(['-G', 'fields'])
        rows = [line.split('\t') for line in result.stdout.splitlines()
                if '\ttovik\t' in line or line.endswith('\ttovik')]
        self.assertIn(['P', 'TOVIK', 'tovik'], rows)
        fields = [(r[1], r[2], r[3], r[-1]) for r in rows if r[0] == 'F']
        # Checksum and System Tx Time share tovik.header; the host lists the first.
        self.assertEqual(fields[:6], [
            ('Data', 'tovik.data', 'FT_NONE', 'TOVIK PDU'),
            ('Magic Number', 'tovik.magic', 'FT_BYTES', 'TOVIK Header'),
            ('Checksum', 'tovik.header', 'FT_UINT64', 'TOVIK Header'),
            ('Package Length2', 'tovik.len', 'FT_UINT32', 'Package Length3'),
            ('Type', 'tovik.type', 'FT_UINT8', 'Package Type'),
            ('Text', 'tovik.text', 'FT_STRING', 'Text'),
        ])
        # Every abbreviation has one type: the host's filter engine crashes otherwise.
        kinds = {}
        for _, abbreviation, kind, _ in fields:
            self.assertEqual(kinds.setdefault(abbreviation, kind), kind, abbreviation)
        typed = [(abbreviation, kind) for _, abbreviation, kind, _ in fields[6:]
                 if not abbreviation.startswith('tovik.expert.')]
        self.assertEqual(typed, TYPED_FIELDS + ANALYSIS_FIELDS)
        # The host registers each expert info as a field too.
        self.assertEqual([abbreviation for _, abbreviation, _, _ in fields if abbreviation.startswith('tovik.expert.')],
                         [abbreviation for abbreviation, _, _ in EXPERT_INFOS])
        for name, abbreviation, _, description in fields[6:]:
            if abbreviation.startswith('tovik.expert.'):
                continue
            with self.subTest(field=abbreviation):
                self.assertTrue(name and description and description != name)

    def test_header_fields_filter_by_their_names(self):
        path = self.capture([pdu(LITTLE, checksum=bytes.fromhex('0000000000000102'))])
        result = self.run_clean(['-r', path, '-T', 'fields', '-e', 'tovik.magic', '-e', 'tovik.header',
                                 '-e', 'tovik.len'])
        self.assertEqual(result.stdout.splitlines()[-1], 'adbe\t258,0\t')

    def test_preferences(self):
        result = self.run_clean(['-G', 'defaultprefs'])
        defaults = {line.split(':', 1)[0].lstrip('#'): line.split(':', 1)[1].strip()
                    for line in result.stdout.splitlines() if line.lstrip('#').startswith('tovik.')}
        self.assertEqual(defaults, {'tovik.trace_lines': 'TRUE', 'tovik.port_lines': 'TRUE',
                                    'tovik.show_values': 'FALSE', 'tovik.analyze_sequences': 'TRUE',
                                    'tovik.analysis_visible': 'FALSE'})

    def test_value_names_are_registered(self):
        result = self.run_clean(['-G', 'values'])
        rows = [line for line in result.stdout.splitlines() if line.startswith('V\ttovik.')]
        self.assertEqual(rows, [
            'V\ttovik.type\t0\tTEXT', 'V\ttovik.type\t1\tSOMETHING_ELSE',
            'V\ttovik.ext.code\t0\tEnd of Packet', 'V\ttovik.ext.code\t1\tGPS Extension',
            'V\ttovik.ext.code\t2\tFlow Extension', 'V\ttovik.ext.code\t3\tHost Extension',
            'V\ttovik.ext.code\t1000\tVelantor SA', 'V\ttovik.ext.code\t1002\tVelantor SA Status Ext',
            'V\ttovik.ext.code\t1003\tVelantor SA Redline Aspect Ext', 'V\ttovik.ext.code\t1013\tEbrin Ext',
            'V\ttovik.ext.code\t1024\tNavrel Data Ext', 'V\ttovik.ext.code\t1025\tNavrel Control Ext',
            'V\ttovik.gps.fix_status\t0\tGood', 'V\ttovik.gps.fix_status\t1\tNo Fix',
            'V\ttovik.gps.fix_status\t2\tBad GPS Read',
            'V\ttovik.navrel.repair\t0\tNot Repair', 'V\ttovik.navrel.repair\t1\tRepair',
        ])


EXPERT_INFOS = [  # abbreviation, group, severity
    ('tovik.expert.magic_unknown', 'Assumption', 'Note'),
    ('tovik.expert.flow_lost', 'Sequence', 'Warning'),
    ('tovik.expert.flow_restart', 'Sequence', 'Note'),
    ('tovik.expert.flow_duplicate', 'Sequence', 'Warning'),
    ('tovik.expert.flow_late', 'Sequence', 'Note'),
    ('tovik.expert.block_duplicate', 'Sequence', 'Warning'),
    ('tovik.expert.total_changed', 'Sequence', 'Warning'),
    ('tovik.expert.message_complete', 'Sequence', 'Chat'),
    ('tovik.expert.missing_reported', 'Sequence', 'Note'),
]


class PortFile(TovikTestCase):

    def test_port_files(self):
        # (port file, lines on standard output, ports bound); a port outside
        # 1-65535 is bound as read and also named on standard error. The
        # lines go out when a capture is opened: a -G report opens none, so
        # it binds the ports and prints no line.
        cases = [
            ('', [], []),
            ('5555\n6666\n', ['Port number = 5555', 'Port number = 6666'], [5555, 6666]),
            ('5555 6666\n', ['Port number = 5555', 'Port number = 6666'], [5555, 6666]),
            ('  6666\n\n\t5555  \n', ['Port number = 6666', 'Port number = 5555'], [5555, 6666]),
            ('5555\n5555\n', ['Port number = 5555', 'Port number = 5555'], [5555]),
            ('7000', ['Port number = 7000'], [7000]),
            ('+7000\n0\n', ['Port number = 7000', 'Port number = 0'], [0, 7000]),
            ('-1\n', ['Port number = -1'], [4294967295]),
            ('65535 65536\n', ['Port number = 65535', 'Port number = 65536'], [65535, 65536]),
            ('5555\nabc\n6666\n',
             ['Port number = 5555', 'Skipping "abc" in /root/ports: not a port number', 'Port number = 6666'],
             [5555, 6666]),
            ('12ab - 99999999999 7000\n',
             ['Skipping "12ab" in /root/ports: not a port number',
              'Skipping "-" in /root/ports: not a port number',
              'Skipping "99999999999" in /root/ports: not a port number',
              'Port number = 7000'],
             [7000]),
            (b'\x1b[31m\x00\xff 7000 ' + b'9' * 40 + b'\n',
             ['Skipping "?[31m??" in /root/ports: not a port number',
              'Port number = 7000',
              'Skipping "' + '9' * 23 + '..." in /root/ports: not a port number'],
             [7000]),
        ]
        empty = self.capture([])
        for ports, lines, bound in cases:
            with self.subTest(ports=ports):
                report = self.tshark(['-G', 'decodes'], ports=ports)
                self.assertEqual(report.returncode, 0)
                self.assertEqual([line for line in report.stdout.splitlines() if '\t' not in line], [])
                self.assertEqual(bound_ports(report.stdout), bound)
                opened = self.tshark(['-r', empty], ports=ports)
                self.assertEqual(opened.returncode, 0)
                self.assertEqual(opened.stdout.splitlines(), lines)
                outside = [line.split(' = ')[1] for line in lines
                           if line.startswith('Port number') and not 1 <= int(line.split(' = ')[1]) <= 65535]
                for result in (report, opened):
                    self.assertEqual(result.stderr.splitlines(),
                                     [f'tovik: port {port} in /root/ports is outside 1-65535: '
                                      'no datagram will match it' for port in outside])

    def test_missing_port_file_ends_start_up(self):
        result = self.tshark(['-G', 'plugins'], ports=None)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "Can't open the ports file! \n"
                                        "Make sure the file exists in the /root directory! \n")
        self.assertEqual(result.stderr,
                         'tovik: cannot read the port file /root/ports: no such file or folder')

    def test_every_listed_port_reaches_the_dissector(self):
        datagram = pdu(LITTLE)
        for src, dst in [(40000, 5555), (6666, 40000)]:
            with self.subTest(src=src, dst=dst):
                path = self.capture([datagram], src, dst)
                result = self.run_clean(['-r', path, '-T', 'fields', '-e', 'frame.protocols'],
                                        ports='5555\n6666\n')
                self.assertEqual(result.stdout.splitlines()[-1], 'eth:ethertype:ip:udp:tovik')

    def test_conversations_other_dissectors_claim_take_no_tovik_datagram(self):
        # DOF claims every later datagram of the address and port that sent it one, TFTP a read
        # request's sender's to any port of the server: a TOVIK sender's own datagram to either comes
        # before its datagrams to a TOVIK port, or among them; one pass, or two as the window dissects.
        tftp_read = b'\x00\x01f\x00octet\x00'
        cases = [('dof', b'\x00' * 16, 5567, 0, []), ('dof', b'\x00' * 16, 5567, 500, ['-2']),
                 ('tftp', tftp_read, 69, 0, ['-2']), ('tftp', tftp_read, 69, 500, [])]
        for name, foreign, port, where, passes in cases:
            with self.subTest(dissector=name, at=where, passes=passes):
                frames = [tovikpcap.frame(pdu(LITTLE)) for _ in range(999)]
                frames.insert(where, tovikpcap.frame(foreign, dst=port))
                path = tovikpcap.write_frames(os.path.join(self.scratch, f'{name}-{where}.pcap'), frames)
                result = self.run_clean(['-r', path, *passes, '-T', 'fields', '-e', 'frame.protocols'])
                found = collections.Counter(result.stdout.splitlines()[-1000:])
                self.assertEqual(found, {'eth:ethertype:ip:udp:tovik': 999, f'eth:ethertype:ip:udp:{name}': 1})

    def test_unlisted_port_is_left_alone(self):
        path = self.capture([pdu(LITTLE)], 40000, 7777)
        result = self.run_clean(['-r', path, '-T', 'fields', '-e', 'frame.protocols'])
        self.assertEqual(result.stdout.splitlines()[-1], 'eth:ethertype:ip:udp:data')


PORTS_WITH_A_WORD = '5555\nabc\n6666\n'
PORT_LINES = ['Port number = 5555', 'Skipping "abc" in /root/ports: not a port number', 'Port number = 6666']
SKIPPED_ON_STDERR = 'tovik: "abc" in /root/ports is not a port number: skipped'
MISSING_PORT_FILE = ["Can't open the ports file! ", 'Make sure the file exists in the /root directory! ']
TRACE_AND_PORT_LINES = ('Port number = ', 'Skipping ', 'This is the ')


class PortLines(TovikTestCase):
    """The port file's lines on standard output, and the tovik.port_lines
    preference that keeps them out of output another program reads."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.path = cls.capture([pdu(LITTLE), pdu(LITTLE)])

    def test_on_by_default_before_the_host_output(self):
        result = self.tshark(['-r', self.path], ports=PORTS_WITH_A_WORD)
        self.assertEqual((result.returncode, result.stderr), (0, ''))
        lines = result.stdout.splitlines()
        self.assertEqual(lines[:3], PORT_LINES)
        self.assertEqual([line.split()[0] for line in lines[3:]], ['1', '2'])

    def test_turned_off(self):
        # Each way the host takes a preference: the lines go, the words that
        # bound nothing are still named, on standard error.
        quiet = 'tovik.port_lines: FALSE\n'
        ways = [
            ('-o', ['-o', 'tovik.port_lines:FALSE'], None),
            ('preferences file', [], {'.config/wireshark/preferences': quiet}),
            ('profile', ['-C', 'Quiet'], {'.config/wireshark/profiles/Quiet/preferences': quiet}),
        ]
        on = self.tshark(['-r', self.path], ports=PORTS_WITH_A_WORD).stdout.splitlines()
        for way, args, root_files in ways:
            with self.subTest(way=way):
                result = self.tshark(['-r', self.path, *args], ports=PORTS_WITH_A_WORD, root_files=root_files)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout.splitlines(), on[3:])
                self.assertEqual(result.stderr, SKIPPED_ON_STDERR)

    def test_a_capture_on_standard_output(self):
        # Into a pipe the lines come before the capture, which is whole after
        # them. Into a file the host writes the capture from its start (it
        # rewinds the output when it finds it can seek), over the lines.
        lines = ''.join(line + '\n' for line in PORT_LINES).encode()
        off = ['-o', 'tovik.port_lines:FALSE']
        for into, args, head in [('file', [], b''), ('pipe', [], lines), ('pipe', off, b''), ('file', off, b'')]:
            with self.subTest(into=into, args=args):
                written = os.path.join(self.scratch, f'written-{into}{len(args)}.pcapng')
                sink = '>"$out"' if into == 'file' else '| cat >"$out"'
                result = self.tshark(['sh', '-c', f'out=$1; shift; tshark -r "$0" -w - "$@" {sink}', self.path,
                                      written, *args], ports=PORTS_WITH_A_WORD)
                self.assertEqual((result.returncode, result.stderr), (0, SKIPPED_ON_STDERR if args else ''))
                with open(written, 'rb') as f:
                    output = f.read()
                self.assertEqual(output[:len(head)], head)
                with open(written, 'wb') as f:
                    f.write(output[len(head):])
                info = self.tshark(['capinfos', '-c', '-M', written], ports=None)
                self.assertEqual(info.returncode, 0, info.stderr)
                self.assertRegex(info.stdout, r'Number of packets:\s+2\n')

    def test_nothing_on_the_standard_output_of_sharkd_and_rawshark(self):
        # Their standard output is a protocol: JSON-RPC, rawshark's records.
        requests = ''.join(json.dumps({'jsonrpc': '2.0', 'id': number, 'method': method, 'params': params}) + '\n'
                           for number, (method, params) in enumerate([
                               ('load', {'file': self.path}),
                               ('frames', {}),
                               ('frame', {'frame': 1, 'proto': True}),
                           ], 1))
        sharkd = self.tshark(['sharkd', '-'], ports=PORTS_WITH_A_WORD, input=requests)
        self.assertEqual(sharkd.returncode, 0, sharkd.stderr)
        replies = [json.loads(line) for line in sharkd.stdout.splitlines()]
        self.assertEqual([reply['id'] for reply in replies], [1, 2, 3])
        self.assertEqual([frame['c'][4] for frame in replies[1]['result']], ['TOVIK', 'TOVIK'])
        self.assertIn('"TOVIK"', json.dumps(replies[2]['result']['tree']))
        self.assertIn(SKIPPED_ON_STDERR, sharkd.stderr.splitlines())

        rawshark = self.tshark(['sh', '-c', 'tail -c +25 "$0" | rawshark -r - -n -d encap:1 -F tovik.magic',
                                self.path], ports=PORTS_WITH_A_WORD)
        self.assertEqual(rawshark.returncode, 0, rawshark.stderr)
        self.assertEqual(rawshark.stdout.splitlines(), ['0 FT_BYTES BASE_NONE - ', '1 0="ad:be" -', '2 0="ad:be" -'])
        self.assertEqual(rawshark.stderr, SKIPPED_ON_STDERR)

        # Without a port file they still end at once, and say why on standard error.
        for program in (['sharkd', '-'], ['rawshark', '-r', '-', '-d', 'encap:1', '-F', 'tovik.magic']):
            with self.subTest(program=program[0]):
                result = self.tshark(program, ports=None, input='')
                self.assertEqual((result.returncode, result.stdout), (1, ''))
                self.assertEqual(result.stderr.splitlines()[-3:], [
                    'tovik: cannot read the port file /root/ports: no such file or folder', *MISSING_PORT_FILE])


class DecodeAs(TovikTestCase):

    def test_any_port_with_an_empty_port_file(self):
        path = self.capture([pdu(LITTLE)], 40000, 7777)
        result = self.run_clean(['-r', path, '-d', 'udp.port==7777,tovik',
                                 '-T', 'fields', '-e', 'frame.protocols', '-e', '_ws.col.Info'], ports='')
        self.assertEqual(result.stdout.splitlines(), ['eth:ethertype:ip:udp:tovik\t40000 > 7777 Info Type:[TEXT]'])


if __name__ == '__main__':
    unittest.main()
