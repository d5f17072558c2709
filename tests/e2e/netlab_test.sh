#!/usr/bin/env bash
# Tests of the namespace lab and the link bridge: netlab_test.sh CASE.
# Exit 0 passed, 1 failed, 77 skipped (not root, tools missing).
set -uo pipefail
source "$(dirname "$0")/netlab.sh"

# ping -c COUNT from the client; answers the "received" count.
ping_received() {
  lab_c ping -n "$@" 2>/dev/null | sed -n 's/.* \([0-9][0-9]*\) received.*/\1/p'
}

# The smallest round trip of a ping run, in whole milliseconds.
ping_min_rtt_ms() {
  lab_c ping -n "$@" 2>/dev/null | sed -n 's|^rtt min/avg/max/mdev = \([0-9]*\)\..*|\1|p'
}

need() {
  command -v "$1" >/dev/null 2>&1 || lab_skip "no $1"
}

# Each link carries ping and ARP both ways, to the peer's own address and to
# the server address by source routing; the bridge forwards frames as they
# are, so the client learns the server's real MAC address through it.
case_ping() {
  need ping
  lab_init
  lab_link 1 --tbf 40mbit
  lab_link 2 --bridge
  local n pids=()
  for n in 1 2; do
    ping_received -c 2 -i 0.1 -W 2 "10.200.$n.2" >"$LAB_DIR/ping-$n" &
    pids+=($!)
    ping_received -c 2 -i 0.1 -W 2 -I "10.200.$n.1" "$LAB_SERVER_ADDRESS" >"$LAB_DIR/ping-s$n" &
    pids+=($!)
  done
  for n in "${pids[@]}"; do wait "$n"; done
  for n in 1 2; do
    [ "$(<"$LAB_DIR/ping-$n")" = 2 ] || lab_fail "ping over link $n"
    [ "$(<"$LAB_DIR/ping-s$n")" = 2 ] || lab_fail "ping of the server address over link $n"
  done
  local learnt real
  learnt="$(lab_c ip neigh show 10.200.2.2 dev l2 | awk '{print $3}')"
  real="$(lab_s cat /sys/class/net/s2/address)"
  [ "$learnt" = "$real" ] || lab_fail "client learnt $learnt for the server, which is $real"

  local counters
  counters="$(lab_end_bridge 2 a2b)"
  echo "$counters"
  (($(lab_counter "$counters" forwarded) >= 4)) || lab_fail "the bridge did not carry the pings"
}

# The bridge's delay shows in the round trip (a lower bound only: the machine
# may add any amount on top).
case_delay() {
  need ping
  lab_init
  lab_link 1 --bridge --a2b-delay 40ms --b2a-delay 20ms
  local rtt
  lab_c ping -n -c 1 -W 2 10.200.1.2 >/dev/null  # learn the address first
  rtt="$(ping_min_rtt_ms -c 4 -i 0.2 -W 2 10.200.1.2)"
  echo "minimum round trip with 40 + 20 ms of delay: ${rtt:-none} ms"
  [ -n "$rtt" ] && ((rtt >= 55)) || lab_fail "round trip ${rtt:-none} ms, below the added 60 ms"
}

# Loss applies per direction: all frames lost from client to server on link 1
# and none on link 2.
case_loss() {
  need ping
  lab_init
  lab_link 1 --bridge --a2b-loss 100
  lab_link 2 --bridge --loss 0
  [ "$(ping_received -c 2 -i 0.1 -W 1 10.200.1.2)" = 0 ] || lab_fail "ping over a fully lossy link"
  [ "$(ping_received -c 20 -i 0.02 -W 2 10.200.2.2)" = 20 ] || lab_fail "ping lost over a clean link"

  local counters
  counters="$(lab_end_bridge 1 a2b)"
  echo "$counters"
  (($(lab_counter "$counters" lost) >= 2)) || lab_fail "the bridge counted no losses"
  (($(lab_counter "$counters" forwarded) == 0)) || lab_fail "frames crossed a fully lossy link"
}

# A 3 s TCP flow over a link limited to 20 Mbit/s by the bridge, and one over a
# link shaped to 20 Mbit/s by tbf, side by side: neither goes faster.
case_rate() {
  need iperf3
  lab_init
  lab_link 1 --bridge --rate 20mbit
  lab_link 2 --tbf 20mbit
  local n pids=()
  for n in 1 2; do
    lab_spawn s "$LAB_DIR/server-$n.log" timeout 20 iperf3 -s -1 --forceflush -B "10.200.$n.2" -p 5201
    lab_wait_for "$LAB_DIR/server-$n.log" "Server listening" "$LAB_PID"
  done
  for n in 1 2; do
    lab_c timeout 20 iperf3 -c "10.200.$n.2" -B "10.200.$n.1" -p 5201 -t 3 -f m \
      >"$LAB_DIR/client-$n.log" 2>&1 &
    pids+=($!)
  done
  for n in 1 2; do
    wait "${pids[n - 1]}" || { cat "$LAB_DIR/client-$n.log"; lab_fail "iperf3 over link $n"; }
    local rate
    rate="$(awk '/receiver/ { for (i = 1; i < NF; i++) if ($(i + 1) == "Mbits/sec") print $i }' \
      "$LAB_DIR/client-$n.log")"
    echo "link $n: ${rate:-?} Mbit/s"
    [ -n "$rate" ] || { cat "$LAB_DIR/client-$n.log"; lab_fail "no rate from iperf3 on link $n"; }
    awk -v r="$rate" 'BEGIN { exit !(r > 0 && r < 25) }' ||
      lab_fail "link $n carried $rate Mbit/s, limited to 20"
  done
  lab_end_bridge 1 a2b
}

# Datagrams held back by the bridge are overtaken; jitter alone keeps the order.
case_reorder() {
  [ -n "${UDPSEQ:-}" ] && [ -x "$UDPSEQ" ] || lab_skip "set UDPSEQ to the udpseq program"
  lab_init
  lab_link 1 --bridge --reorder 20 --reorder-gap 5ms --seed 7
  lab_link 2 --bridge --jitter 5ms --seed 7
  local n receivers=() senders=()
  for n in 1 2; do
    lab_c ping -n -c 1 -W 2 "10.200.$n.2" >/dev/null || lab_fail "link $n is not up"
    lab_spawn s "$LAB_DIR/recv-$n.log" "$UDPSEQ" recv --on "10.200.$n.2:4000" --count 2000
    lab_wait_for "$LAB_DIR/recv-$n.log" "udpseq: listening" "$LAB_PID"
    receivers+=("$LAB_PID")
  done
  for n in 1 2; do
    lab_c "$UDPSEQ" send --to "10.200.$n.2:4000" --count 2000 --gap-us 20 &
    senders+=($!)
  done
  local result=()
  for n in 1 2; do
    wait "${senders[n - 1]}" || lab_fail "udpseq send over link $n"
    wait "${receivers[n - 1]}"
    result[n]="$(grep '^udpseq: received' "$LAB_DIR/recv-$n.log")"
    echo "link $n: ${result[n]}"
    lab_end_bridge "$n" a2b
  done
  for n in 1 2; do
    # Nothing is lost on these links, but a busy machine may drop datagrams
    # in its socket and device queues; enough must arrive to judge the order.
    (($(lab_counter "${result[n]}" received) >= 1000)) || lab_fail "datagrams lost on link $n"
  done
  (($(lab_counter "${result[1]}" reordered) > 0)) || lab_fail "nothing reordered on link 1"
  (($(lab_counter "${result[2]}" reordered) == 0)) || lab_fail "jitter reordered datagrams"
}

# A lab that fails part-way leaves nothing behind; one whose shell is killed
# outright loses its bridges at once and its namespaces at the next lab_init.
case_cleanup() {
  [ -z "$(lab_skip_reason)" ] || lab_skip "network namespace tests: $(lab_skip_reason)"
  local script out prefix bridge
  script="$(cd "$(dirname "$0")" && pwd)/netlab_test.sh"

  out="$(bash "$script" _fail_inside 2>/dev/null)"
  prefix="$(sed -n 's/^lab //p' <<<"$out")"
  bridge="$(sed -n 's/^bridge //p' <<<"$out")"
  [ -n "$prefix" ] && [ -n "$bridge" ] || lab_fail "the failing lab did not start: $out"
  ! ip netns list | grep >/dev/null -c "^$prefix-" || lab_fail "namespaces of $prefix left after a failure"
  ! lab_running "$bridge" || lab_fail "bridge $bridge left after a failure"

  local fifo="$(mktemp -u /tmp/kvlab.XXXXXX)" child dir
  mkfifo "$fifo"
  bash "$script" _hang_inside >"$fifo" 2>/dev/null &
  child=$!
  exec 3<"$fifo"
  rm -f "$fifo"
  read -r -t 20 line1 <&3 && read -r -t 20 line2 <&3 && read -r -t 20 line3 <&3 ||
    lab_fail "the hanging lab did not start"
  prefix="${line1#lab }"
  bridge="${line2#bridge }"
  dir="${line3#dir }"
  kill -KILL "$child"
  wait "$child" 2>/dev/null
  exec 3<&-
  local tries=100
  while lab_running "$bridge" && ((tries-- > 0)); do
    sleep 0.05
  done
  ((tries >= 0)) || lab_fail "bridge $bridge outlived its killed lab"
  # A killed lab cannot remove its own folder; its bridge wrote its last
  # counters there on the way out.
  [[ "$dir" == /tmp/kvlab.* ]] && rm -rf "$dir"
  # (A lab of a test running beside this one may remove them first.)
  lab_init
  ! ip netns list | grep >/dev/null -c "^$prefix-" || lab_fail "namespaces of killed lab $prefix not removed"
}

case__fail_inside() {
  lab_init
  lab_link 1 --bridge --delay 1ms
  echo "lab $LAB"
  echo "bridge $(ip netns pids "$LAB-m1")"
  false || lab_fail "failing on purpose"
}

case__hang_inside() {
  lab_init
  lab_link 1 --bridge --delay 1ms
  echo "lab $LAB"
  echo "bridge $(ip netns pids "$LAB-m1")"
  echo "dir $LAB_DIR"
  # Waits on a pipe nobody writes: no child process outlives the kill.
  mkfifo "$LAB_DIR/never"
  exec 4<>"$LAB_DIR/never"
  read -r -t 30 <&4
}

case "${1:-}" in
  ping | delay | loss | rate | reorder | cleanup | _fail_inside | _hang_inside) "case_$1" ;;
  *)
    echo "usage: $0 ping|delay|loss|rate|reorder|cleanup" >&2
    exit 2
    ;;
esac
