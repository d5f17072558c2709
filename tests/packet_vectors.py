#!/usr/bin/env python3
"""Writes the tunnel wire-format vectors that base/, net/base/ and app/ tests
compare against, from the byte layouts alone (struct and hashlib only), so the
tests do not check our encoders with our own decoders.

Run: python3 tests/packet_vectors.py   (prints one named hex string a line)
"""
import hashlib
import struct


def hexs(data):
    return data.hex()


def rfc1071(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def tunnel_header(timestamp, flow, seq, conn_seq, last_rx_seq, last_rx_tx, flags, tun_read):
    head = struct.pack("!HHHHHHIH", timestamp, flow, seq, conn_seq, last_rx_seq, last_rx_tx, flags, tun_read)
    return head + hashlib.md5(head).digest()[:2]


def ipv4(proto, src, dst, payload, ident=0x1c46, tos=0, ttl=64, flags_frag=0x4000):
    total = 20 + len(payload)
    head = struct.pack("!BBHHHBBH4s4s", 0x45, tos, total, ident, flags_frag, ttl, proto, 0, bytes(src), bytes(dst))
    head = head[:10] + struct.pack("!H", rfc1071(head)) + head[12:]
    return head + payload


def ipv6(next_header, src, dst, payload, first_word=0x6B812345, hop_limit=64):
    return struct.pack("!IHBB16s16s", first_word, len(payload), next_header, hop_limit, bytes(src), bytes(dst)) + payload


def pseudo4(src, dst, proto, length):
    return bytes(src) + bytes(dst) + struct.pack("!BBH", 0, proto, length)


def pseudo6(src, dst, proto, length):
    return bytes(src) + bytes(dst) + struct.pack("!IxxxB", length, proto)


def udp(sport, dport, data, pseudo):
    seg = struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data
    csum = rfc1071(pseudo(17, len(seg)) + seg) or 0xFFFF
    return seg[:6] + struct.pack("!H", csum) + seg[8:]


def tcp(sport, dport, seq, ack, flags, data, pseudo):
    seg = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0) + data
    csum = rfc1071(pseudo(6, len(seg)) + seg)
    return seg[:16] + struct.pack("!H", csum) + seg[18:]


def main():
    out = {}
    # Tunnel header: every field distinct, RETRANSMIT | REDUNDANT with origin 7.
    out["header"] = tunnel_header(0x1234, 7, 0xBEEF, 0x0102, 0xFFFE, 500, 0x07000088, 0xABCD)
    # Feedback message: MESSAGE_PACKET, Seq Num 4, then the 26-byte payload.
    fb_head = tunnel_header(0, 0, 4, 0, 0, 0, 0x40, 0)[:18] + b"\0\0"
    fb = struct.pack("!IIIIHHBBBBBB", 1235, 0xFFFFFFFF, 0x01020304, 0x05060708, 250, 123, 9, 3, 0x11, 1, 2, 1)
    out["feedback_payload"] = fb
    assert len(fb) == 26 and len(fb_head + fb) == 46
    # Trailer: one pair (7, 100), one group (id 3: 10, 11) after 100 payload bytes.
    trailer = struct.pack("!HHH", 1, 7, 100) + struct.pack("!BBHH", 3, 2, 10, 11)
    trailer += struct.pack("!H", len(trailer) + 2)
    out["trailer"] = trailer
    # Aggregation: 60-byte then 100-byte inner payloads.
    first = bytes(range(60))
    second = bytes((i * 7) & 0xFF for i in range(100))
    out["aggregate"] = struct.pack("!H", 60) + first + struct.pack("!H", 100) + second
    # DSCP block of type 3 with (46, 5).
    out["dscp_block"] = struct.pack("!BBBB", 3, 1, 46, 5)

    # Header compression of an IPv4 TCP segment and an IPv6 UDP datagram.
    a4, b4 = [10, 0, 0, 2], [93, 184, 216, 34]
    data = bytes(range(32))
    seg = tcp(40000, 443, 1000, 2000, 0x18, data, lambda p, n: pseudo4(a4, b4, p, n))
    pkt4 = ipv4(6, a4, b4, seg, tos=0xB8)
    out["ipv4_tcp"] = pkt4
    out["ipv4_tcp_full"] = bytes([0x80]) + pkt4[1:]
    out["ipv4_tcp_compressed"] = bytes([0xA0]) + pkt4[24:]
    out["ipv4_tcp_compressed_feedback"] = bytes([0xE0]) + pkt4[24:]
    a6 = bytes.fromhex("20010db8000000000000000000000002")
    b6 = bytes.fromhex("2001db80000000000000000000000053")
    dg = udp(5353, 9000, data, lambda p, n: pseudo6(a6, b6, p, n))
    pkt6 = ipv6(17, a6, b6, dg)
    out["ipv6_udp"] = pkt6
    out["ipv6_udp_full"] = bytes([(pkt6[0] & 0x0F)]) + pkt6[1:]
    out["ipv6_udp_compressed"] = bytes([0x20 | (pkt6[0] & 0x0F)]) + pkt6[48:]
    out["ipv6_udp_compressed_feedback"] = bytes([0x60 | (pkt6[0] & 0x0F)]) + pkt6[48:]

    # Checksums computed here for packets our code rewrites.
    icmp_body = struct.pack("!BBHHH", 8, 0, 0, 0x1234, 1) + b"abc"  # odd length
    icmp = icmp_body[:2] + struct.pack("!H", rfc1071(icmp_body)) + icmp_body[4:]
    out["ipv4_icmp_odd"] = ipv4(1, a4, b4, icmp)
    for name, value in out.items():
        print('%s = "%s";' % (name, hexs(value)))


if __name__ == "__main__":
    main()
