#!/usr/bin/env python3
"""A name server and a name query small enough for the namespace lab.

  dnsprobe.py serve ADDRESS          answer every A query on ADDRESS:53 with
                                     192.0.2.7; prints "dnsprobe: ready"
  dnsprobe.py ask SERVER NAME [IFACE]
                                     one A query to SERVER:53 (from a socket
                                     bound to IFACE when given); prints the
                                     address answered, or "error: ..." and
                                     exits 1
"""
import socket
import struct
import sys

ANSWER = bytes([192, 0, 2, 7])


def serve(address):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 53))
    print("dnsprobe: ready", flush=True)
    while True:
        query, peer = sock.recvfrom(512)
        if len(query) < 17:
            continue
        end = 12
        while end < len(query) and query[end] != 0:
            end += query[end] + 1
        end += 5  # the root label, type and class
        if end > len(query):
            continue
        header = query[:2] + b"\x81\x80" + query[4:6] + b"\x00\x01\x00\x00\x00\x00"
        record = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + ANSWER
        sock.sendto(header + query[12:end] + record, peer)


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
    if len(reply) < 4 or reply[:2] != b"\x4b\x56":
        print("error: not an answer")
        return 1
    print(socket.inet_ntoa(reply[-4:]))
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "serve":
        serve(sys.argv[2])
    elif len(sys.argv) in (4, 5) and sys.argv[1] == "ask":
        sys.exit(ask(*sys.argv[2:]))
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)
