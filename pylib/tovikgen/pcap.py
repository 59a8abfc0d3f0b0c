"""Classic pcap files of Ethernet/IPv4/UDP frames, written and read directly
(text2pcap cannot write an empty datagram, and is slow for large captures)."""

import struct

PORT = 5555
HEADERS = 42  # Ethernet, IPv4 and UDP headers before the payload
FIRST_FRAME_TIME = 1766390400  # 2025-12-22 08:00:00 UTC; frames follow one second apart


SRC_IP = bytes([10, 1, 1, 1])
DST_IP = bytes([10, 2, 2, 2])
ETHERNET = bytes.fromhex('020000000002' '020000000001' '0800')


def ipv4(protocol, body, src_ip=SRC_IP, dst_ip=DST_IP):
    return struct.pack('>BBHHHBBH4s4s', 0x45, 0, 20 + len(body), 0, 0, 64, protocol, 0, src_ip, dst_ip) + body


def frame(payload, src=40000, dst=PORT, src_ip=SRC_IP, dst_ip=DST_IP):
    udp = struct.pack('>HHHH', src, dst, 8 + len(payload), 0)
    return ETHERNET + ipv4(17, udp + payload, src_ip, dst_ip)


def icmp_error(quoted_frame):
    """An ICMP port-unreachable frame from the destination back to the
    source, quoting a UDP frame's IP datagram."""
    quoted = quoted_frame[len(ETHERNET):]
    return ETHERNET + ipv4(1, struct.pack('>BBHI', 3, 3, 0, 0) + quoted, DST_IP, SRC_IP)


def write_frames(path, frames):
    """Ethernet frames, one second apart."""
    with open(path, 'wb') as out:
        out.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 262144, 1))
        for number, data in enumerate(frames):
            out.write(struct.pack('<IIII', FIRST_FRAME_TIME + number, 0, len(data), len(data)))
            out.write(data)
    return path


def write_pcap(path, payloads, dst=PORT):
    """dst: the destination port of every datagram, or a list with one per datagram."""
    ports = [dst] * len(payloads) if isinstance(dst, int) else dst
    return write_frames(path, [frame(payload, dst=port) for payload, port in zip(payloads, ports)])


def read_pcap_payloads(path):
    """The UDP payloads of a classic pcap of Ethernet/IPv4/UDP frames."""
    with open(path, 'rb') as f:
        data = f.read()
    magic = struct.unpack('<I', data[:4])[0]
    order = '<' if magic in (0xa1b2c3d4, 0xa1b23c4d) else '>'
    offset, payloads = 24, []
    while offset + 16 <= len(data):
        _, _, captured, _ = struct.unpack(order + 'IIII', data[offset:offset + 16])
        packet = data[offset + 16:offset + 16 + captured]
        offset += 16 + captured
        if len(packet) >= HEADERS and packet[12:14] == b'\x08\x00' and packet[23] == 17:
            payloads.append(packet[HEADERS:])
    return payloads
