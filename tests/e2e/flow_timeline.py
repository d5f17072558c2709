#!/usr/bin/env python3
"""Timeline of one benchmark flow and of the tunnel's own TCP sockets.

Reads the ss.log that `tests/e2e/bench.sh --sample-sockets` writes into a
kept lab folder (LAB_KEEP=1): one "RUN" line per throughput run, then every
0.1 s a "T <epoch seconds>" line followed by `ss -tinm` of the client's
namespace. Prints, per sample, the flow's rate since the sample before and
its congestion-control state, and per local device of the tunnel's sockets
their round trip, data in flight, send queue and retransmissions so far:

  tests/e2e/flow_timeline.py /tmp/kvlab.XXXX/ss.log --run 2 --every 3

With several flows (--flows) the one that acknowledged most is shown.
"""
import argparse
import re
import sys


def field(detail, name):
    match = re.search(r"\b" + name + r"[:\s]([\d.]+)", detail)
    return float(match.group(1)) if match else 0.0


def socket_state(header, detail):
    state = {
        "local": header[3],
        "peer": header[4],
        "send_queue": int(header[2]),
        "rtt": field(detail, "rtt"),
        # BBR reports its own shortest round trip; CUBIC only the kernel's.
        "min_rtt": field(detail, "mrtt") or field(detail, "minrtt"),
        # Set once the slow start ended (CUBIC's delay rule, or a loss): 0
        # while it runs.
        "ssthresh": int(field(detail, "ssthresh")),
        "cwnd": int(field(detail, "cwnd")),
        "unacked": int(field(detail, "unacked")),
        "acked": int(field(detail, "bytes_acked")),
    }
    match = re.search(r"bw:(\d+)bps", detail)
    state["bw"] = int(match.group(1)) / 1e6 if match else 0.0
    match = re.search(r"pacing_gain:([\d.]+)", detail)
    state["gain"] = float(match.group(1)) if match else 0.0
    match = re.search(r"retrans:\d+/(\d+)", detail)
    state["retrans"] = int(match.group(1)) if match else 0
    return state


def read_runs(path, flow_port, link_port):
    runs = []
    sample = None
    lines = open(path, encoding="utf-8", errors="replace").read().split("\n")
    for i, line in enumerate(lines):
        if line == "RUN":
            runs.append([])
            sample = None
        elif line.startswith("END"):
            sample = None  # the run's counters follow
        elif line.startswith("T ") and runs:
            sample = {"time": float(line.split()[1]), "flow": None, "links": []}
            runs[-1].append(sample)
        elif line.startswith("ESTAB") and sample is not None and i + 1 < len(lines):
            header = line.split()
            if len(header) < 5:
                continue
            state = socket_state(header, lines[i + 1])
            if state["peer"].endswith(":%d" % flow_port):
                if sample["flow"] is None or state["acked"] > sample["flow"]["acked"]:
                    sample["flow"] = state
            elif state["peer"].endswith(":%d" % link_port):
                sample["links"].append(state)
    return runs


def device(local):
    # A socket bound to a device shows as address%device.
    return local.split("%")[1].rsplit(":", 1)[0] if "%" in local else local.rsplit(":", 1)[0]


def print_run(run, every):
    start = run[0]["time"] if run else 0
    before = None
    for n, sample in enumerate(run):
        flow = sample["flow"]
        if flow is None:
            continue
        if before is not None and flow["acked"] < before[1]:
            break  # the flow closed: what follows is a later connection's count, from zero
        rate = 0.0
        if before is not None and sample["time"] > before[0]:
            rate = (flow["acked"] - before[1]) * 8 / 1e6 / (sample["time"] - before[0])
        before = (sample["time"], flow["acked"])
        if n % every:
            continue
        links = {}
        for link in sample["links"]:
            entry = links.setdefault(device(link["local"]), {"rtt": 0, "unacked": 0, "queue": 0, "retrans": 0})
            entry["rtt"] = max(entry["rtt"], link["rtt"] if link["unacked"] > 2 else 0)
            entry["unacked"] += link["unacked"]
            entry["queue"] += link["send_queue"]
            entry["retrans"] += link["retrans"]
        described = " | ".join(
            "%s rtt %3.0f in flight %3d queue %4d KB retrans %4d"
            % (name, entry["rtt"], entry["unacked"], entry["queue"] // 1000, entry["retrans"])
            for name, entry in sorted(links.items()))
        print("%5.1f s %6.1f Mbit/s  rtt %5.1f min %4.1f cwnd %4d ssthresh %4s bw %5.1f gain %.2f retrans %5d  %s"
              % (sample["time"] - start, rate, flow["rtt"], flow["min_rtt"], flow["cwnd"],
                 flow["ssthresh"] or "-", flow["bw"], flow["gain"], flow["retrans"], described))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("log", help="ss.log of a kept lab folder")
    parser.add_argument("--run", type=int, default=0, help="which run, from 1 (default: all)")
    parser.add_argument("--every", type=int, default=1, help="print every Nth sample")
    parser.add_argument("--flow-port", type=int, default=5201, help="the flow's server port (iperf3)")
    parser.add_argument("--link-port", type=int, default=4501, help="the tunnel server's TCP port")
    args = parser.parse_args()
    runs = read_runs(args.log, args.flow_port, args.link_port)
    if not runs:
        sys.exit("%s: no runs (was bench.sh given --sample-sockets?)" % args.log)
    if args.run < 0 or args.run > len(runs) or args.every < 1:
        sys.exit("--run 1..%d, --every 1 or more" % len(runs))
    chosen = [args.run] if args.run else range(1, len(runs) + 1)
    for number in chosen:
        print("run %d" % number)
        print_run(runs[number - 1], args.every)


if __name__ == "__main__":
    main()
