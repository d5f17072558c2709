#!/usr/bin/env python3
"""A name server and a name query small enough for the namespace lab.

  dnsprobe.py serve ADDRESS [NAME=IP...]
                                     a name server on ADDRESS:53; prints
                                     "dnsprobe: ready". Without NAME=IP it
                                     answers every A query with 192.0.2.7;
                                     with them, it answers A (an IPv4 IP)
                                     and AAAA (an IPv6 IP) for those names
                                     only, NXDOMAIN for any other name, and
                                     prints "query NAME TYPE from SOURCE"
                                     for each query
  dnsprobe.py ask SERVER NAME [IFACE]
                                     one A query to SERVER:53 (from a socket
                                     bound to IFACE when given); prints the
                                     address answered, or "error: ..." and
                                     exits 1
"""
import ipaddress
import socket
import struct
import sys

ANSWER = bytes([192, 0, 2, 7])
TYPE_NAMES = {1: "A", 28: "AAAA"}


def parse_question(query):
    """The question's name, its end and its type; None for a malformed one."""
    labels = []
    at = 12
    while at < len(query) and query[at] != 0:
        length = query[at]
        if length & 0xC0 or at + 1 + length > len(query):
            return None
        labels.append(query[at + 1:at + 1 + length].decode("ascii", "replace").lower())
        at += 1 + length
    end = at + 5  # the root label, type and class
    if end > len(query):
        return None
    return ".".join(labels), end, struct.unpack(">H", query[end - 4:end - 2])[0]


def records_for(names, name, qtype):
    """Answer records (compressed to the question's name) and the rcode."""
    if name not in names:
        return [], 3
    records = []
    for address in names[name]:
        rtype = 1 if address.version == 4 else 28
        if rtype == qtype:
            data = address.packed
            records.append(b"\xc0\x0c" + struct.pack(">HHIH", rtype, 1, 60, len(data)) + data)
    return records, 0


def serve(address, mappings):
    names = {}
    for mapping in mappings:
        name, _, ip = mapping.partition("=")
        names.setdefault(name.lower().rstrip("."), []).append(ipaddress.ip_address(ip))
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((address, 53))
    print("dnsprobe: ready", flush=True)
    while True:
        query, peer = sock.recvfrom(512)
        if len(query) < 17:
            continue
        question = parse_question(query)
        if not question:
            continue
        name, end, qtype = question
        if names:
            print("query %s %s from %s" % (name, TYPE_NAMES.get(qtype, qtype), peer[0]), flush=True)
            records, rcode = records_for(names, name, qtype)
        else:
            records = [b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + ANSWER]
            rcode = 0
        header = query[:2] + bytes([0x81, 0x80 | rcode]) + query[4:6] + struct.pack(">HHH", len(records), 0, 0)
        sock.sendto(header + query[12:end] + b"".join(records), peer)


def ask(server, name, iface=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(3)
    if iface:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, iface.encode())
    question = b"".join(bytes([len(part)]) + part.encode() for part in name.split(".")) + b"\x00\x00\x01\x00\x01"
    try:
        sock.sendto(struct.pack(">HHHHHH", 0x4B56, 0x0100, 1, 0, 0, 0) + question, (server, 53))
        reply, _ = sock.recvfrom(512)
    except OSError as error:
        print("error: %s" % error)
        return 1
    if len(reply) < 12 or reply[:2] != b"\x4b\x56":
        print("error: not an answer")
        return 1
    if reply[3] & 0x0F or reply[6:8] == b"\x00\x00":
        print("error: no address (rcode %d)" % (reply[3] & 0x0F))
        return 1
    print(socket.inet_ntoa(reply[-4:]))
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) in (4, 5) and sys.argv[1] == "ask":
        sys.exit(ask(*sys.argv[2:]))
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)
