"""What the sequence analysis tests build and read: flow and Navrel data
records, frames in UDP or quoted in an ICMP error, and the rows of the
whole-capture tables."""

from tovik import PORT
from tovikgen import pcap as tovikpcap
from tovikgen.datagram import LITTLE, ext, pack, pdu


KEY = bytes(range(1, 9))


def flow(name, sequence, order=LITTLE):
    return ext(order, 2, name.ljust(8, b'\0') + pack(order, 'I', sequence % 2**32))


def data(source, message, total, block, repair=0, key=KEY, order=LITTLE):
    return ext(order, 1024, key + pack(order, 'iii', source, message, total) + bytes(8) + pack(order, 'iB', block, repair))


class Datagram:
    """One frame: a TOVIK PDU in UDP, or quoted in an ICMP error."""

    def __init__(self, *extensions, src=40000, dst=PORT, src_ip=tovikpcap.SRC_IP, quoted=False, order=LITTLE,
                 magic=None):
        udp = tovikpcap.frame(pdu(order, *extensions, magic=magic), src, dst, src_ip=src_ip)
        self.frame = tovikpcap.icmp_error(udp) if quoted else udp


def table_rows(stdout, title):
    """The cells of each row of one table of tshark -z tovik,..."""
    lines = stdout.splitlines()
    start = lines.index(f'{title}:')
    rows = []
    for line in lines[start + 4:]:
        if line.startswith('====='):
            break
        rows.append(line.split(' |')[:-1])
    return [lines[start + 2].split(' |')[:-1]] + rows
