#!/usr/bin/env bash
# Throughput benchmark over two links between namespaces (see netlab.sh):
# one TCP flow (iperf3) over each link alone, over both with MPTCP, and over
# both through the bonded tunnel; median of several runs, with the CPU each
# side's iperf3 used. First with the links shaped (40 and 20 Mbit/s by
# default), then unshaped, where the rate is bound by the CPU.
#
# Run as root from the repository root:  tests/e2e/bench.sh [options]
# It is a measurement, not a test: it passes or fails nothing.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/netlab.sh"

RUNS=3
SECONDS_PER_RUN=10
RATES=(40mbit 20mbit)
SETS=(shaped unshaped)
SHAPER=tbf

usage() {
  cat <<EOF
Usage: $0 [--runs N] [--seconds S] [--rates "R1 R2"] [--only shaped|unshaped]
          [--shaper tbf|bridge]
  --runs N         runs per measurement; the median is reported (default $RUNS)
  --seconds S      length of each run (default $SECONDS_PER_RUN)
  --rates "R1 R2"  the two links' rates, tc syntax (default "${RATES[*]}")
  --only SET       only the shaped or only the unshaped links
  --shaper KIND    shape with tbf on the veth ends (default) or with the
                   linkbridge program in a middle namespace
Needs root, iperf3, and mptcpize (Debian's mptcpd) for the MPTCP runs.
EOF
}

while (($#)); do
  case "$1" in
    --runs) RUNS="$2"; shift 2 ;;
    --seconds) SECONDS_PER_RUN="$2"; shift 2 ;;
    --rates) read -r -a RATES <<<"$2"; shift 2 ;;
    --only) SETS=("$2"); shift 2 ;;
    --shaper) SHAPER="$2"; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
[[ "$RUNS" =~ ^[1-9][0-9]?$ && "$SECONDS_PER_RUN" =~ ^[1-9][0-9]{0,2}$ ]] ||
  { echo "--runs 1..99 and --seconds 1..999" >&2; exit 2; }
((${#RATES[@]} == 2)) || { echo "--rates wants two rates" >&2; exit 2; }
[[ "$SHAPER" == tbf || "$SHAPER" == bridge ]] || { usage >&2; exit 2; }
for set in "${SETS[@]}"; do
  [[ "$set" == shaped || "$set" == unshaped ]] || { usage >&2; exit 2; }
done

reason="$(lab_skip_reason)"
[ -z "$reason" ] || { echo "bench: $reason" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "bench: no iperf3 (scripts/install-deps.sh)" >&2; exit 1; }
MPTCP=""
if ! command -v mptcpize >/dev/null; then
  MPTCP="no mptcpize (Debian package mptcpd)"
elif [ "$(sysctl -n net.mptcp.enabled 2>/dev/null)" != 1 ]; then
  MPTCP="the kernel has no MPTCP (net.mptcp.enabled)"
fi

# Client and server over two links; link N shaped to RATES[N-1] unless
# unshaped. MPTCP: the client opens its second subflow from link 2's address.
build_lab() {
  local set="$1" n
  lab_init
  for n in 1 2; do
    if [ "$set" = unshaped ]; then
      lab_link "$n"
    elif [ "$SHAPER" = tbf ]; then
      lab_link "$n" --tbf "${RATES[n - 1]}"
    else
      lab_link "$n" --bridge --rate "${RATES[n - 1]}"
    fi
  done
  if [ -z "$MPTCP" ]; then
    lab_ip "$LAB_C" "mptcp limits set subflow 2 add_addr_accepted 2" \
      "mptcp endpoint add 10.200.2.1 dev l2 subflow"
    lab_ip "$LAB_S" "mptcp limits set subflow 2 add_addr_accepted 2"
  fi
}

# One iperf3 run from the client to the server address; prints
# "RATE CLIENT_CPU SERVER_CPU" (Mbit/s received, % of one core) or nothing.
# PREFIX (e.g. "mptcpize run") wraps both ends.
iperf_run() {
  local source="$1" prefix="$2" log="$LAB_DIR/iperf.log" server_log="$LAB_DIR/server.log"
  lab_spawn s "$server_log" timeout $((SECONDS_PER_RUN + 30)) $prefix iperf3 -s -1 --forceflush \
    -B "$LAB_SERVER_ADDRESS" -p 5201
  local server=$LAB_PID
  lab_wait_for "$server_log" "Server listening" "$server" || return
  lab_c timeout $((SECONDS_PER_RUN + 30)) $prefix iperf3 -c "$LAB_SERVER_ADDRESS" -B "$source" \
    -p 5201 -t "$SECONDS_PER_RUN" -V -f m >"$log" 2>&1
  lab_stop "$server"
  awk '
    /receiver$/ { for (i = 1; i < NF; i++) if ($(i + 1) == "Mbits/sec") rate = $i }
    /^CPU Utilization:/ {
      for (i = 1; i <= NF; i++) {
        if ($i == "local/sender") { local = $(i + 1) }
        if ($i == "remote/receiver") { remote = $(i + 1) }
      }
    }
    END { if (rate != "") { gsub("%", "", local); gsub("%", "", remote); print rate, local, remote } }
  ' "$log"
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# measure LABEL COMMAND...: runs COMMAND (which prints "RATE CPU CPU") RUNS
# times and reports the medians.
measure() {
  local label="$1" rates=() clients=() servers=() i line
  shift
  for ((i = 1; i <= RUNS; i++)); do
    line="$("$@")"
    [ -n "$line" ] || { printf '%-34s %s\n' "$label" "failed (see $LAB_DIR)"; LAB_KEEP=1; return; }
    read -r rate client server <<<"$line"
    rates+=("$rate")
    clients+=("$client")
    servers+=("$server")
  done
  printf '%-34s %8.1f   %-26s %9s%% %9s%%\n' "$label" "$(median "${rates[@]}")" "${rates[*]}" \
    "$(median "${clients[@]}")" "$(median "${servers[@]}")"
  LAST_MEDIAN="$(median "${rates[@]}")"
}

# ----------------------------------------------------------------------------
# THE TUNNEL RUN PLUGS IN HERE.
# Once the client driver and the test tunnel server exist, this function
# starts the test server in the server namespace (listening on
# $LAB_SERVER_ADDRESS, its TUN device giving the inner server address) and the
# client driver in the client namespace (one network per link: 10.200.1.1 on
# l1, 10.200.2.1 on l2), waits until the tunnel is up, runs iperf3 through it
# to the server's inner address, stops both, and prints
# "RATE CLIENT_CPU SERVER_CPU" like iperf_run, the CPU being the tunnel
# processes' together with iperf3's on each side; tunnel_ready then answers
# true when both programs are built.
tunnel_ready() {
  return 1
}

tunnel_run() {
  :
}
# ----------------------------------------------------------------------------

echo "bench: $RUNS runs of ${SECONDS_PER_RUN}s each, one TCP flow (iperf3), median first"
for set in "${SETS[@]}"; do
  build_lab "$set"
  if [ "$set" = shaped ]; then
    echo
    echo "links shaped to ${RATES[0]} and ${RATES[1]} ($SHAPER)"
  else
    echo
    echo "links unshaped (veth pairs): bound by the CPU"
  fi
  printf '%-34s %8s   %-26s %10s %10s\n' "" "Mbit/s" "runs" "client CPU" "server CPU"
  measure "link 1 alone" iperf_run 10.200.1.1 ""
  sum="$LAST_MEDIAN"
  measure "link 2 alone" iperf_run 10.200.2.1 ""
  sum="$(awk -v a="$sum" -v b="$LAST_MEDIAN" 'BEGIN { print a + b }')"
  if [ -z "$MPTCP" ]; then
    measure "both links, MPTCP" iperf_run 10.200.1.1 "mptcpize run"
    # Proof that the second link took part: subflows the client joined, over
    # all runs (iperf3's control and data connections join one each).
    printf '%-34s %8s\n' "  MPTCP subflows joined, all runs" \
      "$(lab_c nstat -az MPTcpExtMPJoinSynAckRx 2>/dev/null | awk '/MPJoinSynAckRx/ { print $2 }')"
  else
    printf '%-34s %s\n' "both links, MPTCP" "skipped: $MPTCP"
  fi
  if tunnel_ready; then
    measure "both links, bonded tunnel" tunnel_run
  else
    printf '%-34s %s\n' "both links, bonded tunnel" "not yet: see tunnel_run in $0"
  fi
  [ "$set" = shaped ] && printf '%-34s %8.1f\n' "links alone, added up" "$sum"
  lab_cleanup
done
