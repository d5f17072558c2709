#!/usr/bin/env python3
"""How one benchmark flow's segments crossed the tunnel.

Reads the two packet captures that `tests/e2e/bench.sh --capture` keeps of
each service run in a kept lab folder (LAB_KEEP=1): the flow's headers as
they entered the client's adapter (flow-N-client.pcap) and as they left the
server's (flow-N-server.pcap). Both sides share one clock, so each segment's
way through the tunnel can be timed. Prints:

- how many segments the sender sent again, and of those how many reached the
  far end twice (the first copy only late, the resend wasted) or once (one
  of the two lost on the way, in the client's read queue or a link);
- per half second of the flow: segments sent and sent again, their way
  through the tunnel (10th, 50th and 90th percentile and the longest), and
  how many left the server behind a segment sent after them, by how much:
  what the flow's receiver sees as a gap and its sender, past its reordering
  window, as loss.

  tests/e2e/flow_crossing.py /tmp/kvlab.XXXX/flow-1-client.pcap /tmp/kvlab.XXXX/flow-1-server.pcap

Segments are counted in MSS units, so captures of offloaded (joined)
segments compare with split ones.
"""
import argparse
import collections
import struct
import sys

# Link-layer header lengths of the capture types the bench writes: raw IP
# (a TUN device), Linux cooked v1 and v2 (tcpdump -i any), Ethernet.
LINK_HEADER = {101: 0, 12: 0, 113: 16, 276: 20, 1: 14}


def read_pcap(path):
    """(time, source port, destination port, sequence, payload) per TCP segment."""
    with open(path, "rb") as f:
        header = f.read(24)
        if len(header) < 24:
            return []
        magic = struct.unpack("<I", header[:4])[0]
        order = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
        nano = magic in (0xA1B23C4D, 0x4D3CB2A1)
        link = struct.unpack(order + "I", header[20:24])[0]
        if link not in LINK_HEADER:
            sys.exit(f"{path}: link type {link} is not one this reads")
        skip = LINK_HEADER[link]
        segments = []
        while True:
            record = f.read(16)
            if len(record) < 16:
                break
            seconds, fraction, captured, _ = struct.unpack(order + "IIII", record)
            ip = f.read(captured)[skip:]
            if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
                continue
            ihl = (ip[0] & 15) * 4
            total = struct.unpack(">H", ip[2:4])[0]
            tcp = ip[ihl:]
            if len(tcp) < 13:
                continue
            sport, dport, seq = struct.unpack(">HHI", tcp[:8])
            payload = total - ihl - (tcp[12] >> 4) * 4
            if payload > 0:
                segments.append((seconds + fraction / (1e9 if nano else 1e6), sport, dport, seq, payload))
        return segments


def percentile(values, share):
    return values[min(len(values) - 1, int(len(values) * share))]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("client", help="the capture at the client's adapter")
    parser.add_argument("server", help="the capture at the server's adapter")
    parser.add_argument("--port", type=int, default=5201, help="the flow's server port (default 5201)")
    parser.add_argument("--mss", type=int, default=1276, help="the unit segments are counted in (default 1276)")
    args = parser.parse_args()

    client = read_pcap(args.client)
    server = read_pcap(args.server)
    # The measured flow: the client port that sent most toward the server's
    # (iperf3's control connection shares the server port).
    sent_by_port = collections.Counter()
    for _, sport, dport, _, payload in client:
        if dport == args.port:
            sent_by_port[sport] += payload
    if not sent_by_port:
        sys.exit("no data toward port %d in %s" % (args.port, args.client))
    port = sent_by_port.most_common(1)[0][0]
    client = [s for s in client if s[1] == port and s[2] == args.port]
    server = [s for s in server if s[1] == port and s[2] == args.port]
    start, first_seq = client[0][0], client[0][3]
    mss = args.mss

    def relative(seq):
        return (seq - first_seq) & 0xFFFFFFFF

    offset = collections.Counter(relative(s[3]) % mss for s in client if s[4] >= mss)
    offset = offset.most_common(1)[0][0] if offset else 0

    def units(seq, payload):
        first = relative(seq)
        return range((first - offset) // mss, (first + payload - 1 - offset) // mss + 1)

    def period(t):
        return int((t - start) * 2)

    # A resend is a segment none of whose bytes are new. Units alone cannot
    # tell: a write of odd length shifts the sender's segments off the unit
    # grid, and the next segment's first unit, already half sent, passed
    # for one sent again (hundreds in a flow's first second that resent
    # nothing).
    sends = collections.defaultdict(list)
    highest = 0
    for t, _, _, seq, payload in client:
        end = relative(seq) + payload
        resend = end <= highest
        highest = max(highest, end)
        for unit in units(seq, payload):
            if resend or not sends[unit]:
                sends[unit].append(t)
    arrivals = collections.defaultdict(list)
    for t, _, _, seq, payload in server:
        for unit in units(seq, payload):
            arrivals[unit].append(t)

    resent = {unit: times for unit, times in sends.items() if len(times) > 1}
    outcome = collections.Counter()
    for unit, times in resent.items():
        got = len(arrivals.get(unit, []))
        outcome["both" if got >= len(times) else "one" if got else "none"] += 1
    print(f"segments {len(sends)}, sent again {len(resent)}: both copies arrived {outcome['both']}, "
          f"one {outcome['one']}, none {outcome['none']}; never arrived {sum(1 for u in sends if u not in arrivals)}")

    sent = collections.Counter()
    again = collections.Counter()
    delays = collections.defaultdict(list)
    for unit, times in sends.items():
        sent[period(times[0])] += 1
        for t in times[1:]:
            again[period(t)] += 1
        if unit in arrivals:
            delays[period(times[0])].append(arrivals[unit][0] - times[0])
    # Behind a later-sent segment: the first arrival of each unit against
    # the latest first send of what arrived before it.
    behind = collections.defaultdict(list)
    latest_sent = 0.0
    seen = set()
    for t, _, _, seq, payload in server:
        for unit in units(seq, payload):
            if unit in seen or unit not in sends:
                continue
            seen.add(unit)
            sent_at = sends[unit][0]
            if sent_at < latest_sent:
                behind[period(t)].append(latest_sent - sent_at)
            latest_sent = max(latest_sent, sent_at)

    print("   from  sent  again  through the tunnel, ms (p10 p50 p90 max)   behind a later one (p50 max ms)")
    for p in sorted(set(sent) | set(again) | set(behind)):
        way = sorted(delays.get(p, []))
        late = sorted(behind.get(p, []))
        way_text = " ".join(f"{percentile(way, q) * 1000:5.0f}" for q in (0.1, 0.5, 0.9)) + f" {way[-1] * 1000:5.0f}" \
            if way else "    -     -     -     -"
        late_text = f"{len(late):5d} ({percentile(late, 0.5) * 1000:4.0f} {late[-1] * 1000:4.0f})" if late else "    0"
        print(f"{p / 2:6.1f}s {sent[p]:5d} {again[p]:6d}   {way_text}                  {late_text}")


if __name__ == "__main__":
    main()
