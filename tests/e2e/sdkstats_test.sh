#!/usr/bin/env bash
# The statistics subscription against the service itself: the library and
# its header installed into a folder of their own, a C program
# (tests/sdkclient/sdkstats.c) built against that copy alone, logged in and
# connected through `kelvaron` in the lab (netlab.sh, tunnel.sh,
# service.sh). While it follows the statistics an iperf3 flow runs through
# the tunnel: its live reports must show the flow's rates.
# Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
source "$HERE/netlab.sh"
source "$HERE/tunnel.sh"
source "$HERE/service.sh"
source "$HERE/sdkinstall.sh"

main() {
  command -v iperf3 >/dev/null || lab_skip "no iperf3"
  sdk_lab_start "$ROOT/tests/sdkclient/sdkstats.c" data-sdkstats

  local out="$LAB_DIR/sdkstats.out" tries=900
  lab_spawn c "$out" timeout 150 "$SDK_PROGRAM" --user "$USER_NAME" --password "$USER_PASSWORD" --seconds 12
  local client_pid="$LAB_PID"
  until grep -q '^connected: ' "$out" || ((tries-- == 0)); do
    lab_running "$client_pid" || break
    sleep 0.1
  done
  grep -q '^connected: {' "$out" || { cat "$out"; fail "the program did not connect"; }
  lab_spawn s "$LAB_DIR/iperf-server.log" timeout 60 iperf3 -s -1 --forceflush -B "$TUNNEL_INNER_SERVER" -p 5201
  lab_wait_for "$LAB_DIR/iperf-server.log" "Server listening" "$LAB_PID"
  lab_c timeout 30 iperf3 -c "$TUNNEL_INNER_SERVER" -p 5201 -t 5 -f m >"$LAB_DIR/iperf.log" 2>&1 ||
    fail "TCP flow through the tunnel: $(tail -3 "$LAB_DIR/iperf.log")"
  echo "TCP through the tunnel: $(awk '/receiver$/ { print $(NF-2), $(NF-1) }' "$LAB_DIR/iperf.log")"
  wait "$client_pid"
  local rc=$?
  grep -v '^stats: \|^session: ' "$out"
  ((rc == 0)) || fail "the program failed ($rc)"
  python3 - "$out" <<'PY' || fail "the subscription delivered no live statistics with the flow's rates"
import json, sys
reports = sessions = 0
best = 0
sent = 0
for line in open(sys.argv[1]):
    if line.startswith("stats: "):
        reports += 1
        for c in json.loads(line[7:]).get("connections", []):
            best = max(best, c.get("sendBps", 0) + c.get("receiveBps", 0))
    elif line.startswith("session: "):
        sessions += 1
        current = json.loads(line[9:]) or {}
        sent = max(sent, current.get("current", {}).get("bytesSent", 0))
print("connection reports: %d, highest rate: %d bit/s; session reports: %d, bytes sent: %d"
      % (reports, best, sessions, sent))
sys.exit(0 if reports >= 3 and best > 0 else 1)
PY
  echo "the subscription delivered live statistics of the flow through the installed library"
}

main "$@"
