"""Classic pcap files of Ethernet/IPv4/UDP frames, written and read directly
(text2pcap cannot write an empty datagram, and is slow for large captures)."""

import struct

PORT = 5555
HEADERS = 42  # Ethernet, IPv4 and UDP headers before the payload
FIRST_FRAME_TIME = 1766390400  # 2025-12-22 08:00:00 UTC; frames follow one second apart


def frame(payload, src=40000, dst=PORT):
    udp = struct.pack('>HHHH', src, dst, 8 + len(payload), 0)
    ip = struct.pack('>BBHHHBBH4s4s', 0x45, 0, 20 + len(udp) + len(payload), 0, 0, 64, 17, 0,
                     bytes([10, 1, 1, 1]), bytes([10, 2, 2, 2]))
    ethernet = bytes.fromhex('020000000002' '020000000001' '0800')
    return ethernet + ip + udp + payload


def write_pcap(path, payloads, dst=PORT):
    """dst: the destination port of every datagram, or a list with one per datagram."""
    ports = [dst] * len(payloads) if isinstance(dst, int) else dst
    with open(path, 'wb') as out:
        out.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 262144, 1))
        for number, (payload, port) in enumerate(zip(payloads, ports)):
            data = frame(payload, dst=port)
            out.write(struct.pack('<IIII', FIRST_FRAME_TIME + number, 0, len(data), len(data)))
            out.write(data)
    return path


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
