#!/usr/bin/env bash
# End-to-end scenarios of the bonded tunnel between namespaces (netlab.sh,
# tunnel.sh): tunnel_test.sh CASE. Exit 0 passed, 1 failed, 77 skipped.
#   bonded     ping and a TCP flow through the tunnel over two shaped links
#   cut        one link cut in the middle of the flow: the flow goes on
#   websocket  UDP and TCP blocked: the tunnel runs over websockets
#   loss       10% loss on one link, redundancy on: ping loses nothing
#   delays     links of unequal delay (20 and 60 ms each way)
#   wsmarked   websockets only, kill switch on: the websocket's TCP leaves
#              each link marked from its first SYN on
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/netlab.sh"
source "$HERE/tunnel.sh"

# Seconds of the long flow; CI may shorten it.
FLOW_SECONDS="${TUNNEL_FLOW_SECONDS:-10}"

need() {
  command -v "$1" >/dev/null 2>&1 || lab_skip "no $1"
}

# ping through the tunnel; answers the "received" count.
tunnel_ping() {
  lab_c ping -n -W 2 "$@" "$TUNNEL_INNER_SERVER" 2>/dev/null | sed -n 's/.* \([0-9][0-9]*\) received.*/\1/p'
}

tx_bytes() {
  lab_c cat "/sys/class/net/$1/statistics/tx_bytes"
}

# iperf3 from the client to the server's inner address for SECONDS, one
# report per half second; the output lands in $LAB_DIR/iperf.log. Answers the
# receiver's Mbit/s.
tunnel_iperf() {
  local seconds="$1"
  lab_spawn s "$LAB_DIR/iperf-server.log" timeout $((seconds + 30)) iperf3 -s -1 --forceflush \
    -i 0.5 -B "$TUNNEL_INNER_SERVER" -p 5201
  local server=$LAB_PID
  lab_wait_for "$LAB_DIR/iperf-server.log" "Server listening" "$server"
  lab_c timeout $((seconds + 30)) iperf3 -c "$TUNNEL_INNER_SERVER" -p 5201 -t "$seconds" -i 0.5 -f m \
    >"$LAB_DIR/iperf.log" 2>&1
  lab_stop "$server"
  awk '/receiver$/ { for (i = 1; i < NF; i++) if ($(i + 1) == "Mbits/sec") print $i }' "$LAB_DIR/iperf.log"
}

# The Mbit/s the iperf3 server received in each of its interval reports
# that starts at or after FROM seconds, one a line.
interval_rates() {
  awk -v from="$1" '
    /sender|receiver/ { next }
    $1 == "[" && $3 ~ /^[0-9.]+-[0-9.]+$/ {
      split($3, t, "-")
      if (t[1] + 0 < from) next
      for (i = 4; i < NF; i++) {
        unit = $(i + 1)
        if (unit == "bits/sec") { print $i / 1e6; break }
        if (unit == "Kbits/sec") { print $i / 1e3; break }
        if (unit == "Mbits/sec") { print $i + 0; break }
        if (unit == "Gbits/sec") { print $i * 1e3; break }
      }
    }' "$LAB_DIR/iperf-server.log"
}

# The pieces of evidence a failing case leaves: both programs' logs.
show_logs() {
  echo "--- client" >&2
  tail -40 "$LAB_DIR/client.log" >&2
  echo "--- server" >&2
  tail -20 "$LAB_DIR/server.log" >&2
  [ -f "$LAB_DIR/iperf.log" ] && { echo "--- iperf3" >&2; tail -30 "$LAB_DIR/iperf.log" >&2; }
  return 0
}

expect_ping() {
  local count="$1" got
  shift
  got="$(tunnel_ping -c "$count" "$@")"
  [ "$got" = "$count" ] || { show_logs; lab_fail "ping through the tunnel: ${got:-0} of $count answered"; }
  echo "ping: $got of $count answered"
}

expect_flow() {
  local rate="$1" what="$2"
  echo "$what: ${rate:-none} Mbit/s"
  [ -n "$rate" ] && awk -v r="$rate" 'BEGIN { exit !(r > 0) }' || { show_logs; lab_fail "$what: no rate"; }
}

# The bonding filter leaves out a link whose transfers take much longer than
# the others'; on a loaded machine (sanitizers, tests side by side) that
# decision is a matter of timing, so this case turns it off: it is about the
# tunnel carrying one flow over both links.
case_bonded() {
  need ping
  need iperf3
  lab_init
  lab_link 1 --tbf 40mbit
  lab_link 2 --tbf 20mbit
  tunnel_start -- --dev-settings '{"bonding_filter":false}'
  tunnel_wait_connections 2
  expect_ping 5 -i 0.2
  local before1 before2
  before1="$(tx_bytes l1)"
  before2="$(tx_bytes l2)"
  expect_flow "$(tunnel_iperf "$FLOW_SECONDS")" "TCP through the tunnel over both links"
  local sent1=$(($(tx_bytes l1) - before1)) sent2=$(($(tx_bytes l2) - before2))
  echo "link 1 carried $sent1 bytes, link 2 $sent2"
  # Both links carry the flow: each well beyond the control traffic (a few
  # kB/s). How the share splits follows the links' estimates, which settle
  # late when the machine is crowded, so the floor is not a share.
  ((sent1 > 250000 && sent2 > 250000)) || { show_logs; lab_fail "the flow did not use both links"; }
}

# Link 2 goes dark (its bridge ends) a third of the way into the flow.
case_cut() {
  need iperf3
  lab_init
  lab_link 1 --tbf 40mbit
  lab_link 2 --bridge --rate 20mbit
  tunnel_start
  tunnel_wait_connections 2
  local cut_at=$((FLOW_SECONDS / 3)) bridge
  bridge="$(ip netns pids "$LAB-m2")"
  (sleep "$cut_at" && kill -TERM "$bridge") &
  local rate
  rate="$(tunnel_iperf "$FLOW_SECONDS")"
  expect_flow "$rate" "TCP through the tunnel, link 2 cut at ${cut_at}s"
  # After the cut, half-second reports with nothing received: the stall.
  local rates stalled tail_rate
  rates="$(interval_rates "$cut_at")"
  stalled="$(awk '$1 == 0 { n++ } END { print n + 0 }' <<<"$rates")"
  tail_rate="$(tail -1 <<<"$rates")"
  echo "half-second reports without data after the cut: $stalled"
  # The flow goes on: the stall ends (at most 3 s of reports without data
  # here; bench.sh measures it) and the last reports carry data.
  ((stalled <= 6)) || { show_logs; lab_fail "the flow stalled for $stalled half-seconds after the cut"; }
  awk -v r="${tail_rate:-0}" 'BEGIN { exit !(r > 0) }' || { show_logs; lab_fail "the flow ended stalled"; }
}

# nft in the client namespace drops the tunnel's UDP and TCP: only the
# websocket (TLS, test CA) gets through.
case_websocket() {
  need iperf3
  need nft
  need openssl
  lab_init
  lab_link 1 --tbf 40mbit
  lab_link 2 --tbf 20mbit
  # Only the websocket's own binding keeps its TCP socket off the adapter.
  tunnel_host_routes 2
  tunnel_certs
  lab_c nft -f - <<NFT || lab_fail "nft in the client namespace"
table inet kvblock {
  chain out {
    type filter hook output priority 0;
    ip daddr $LAB_SERVER_ADDRESS udp dport $TUNNEL_UDP_PORT drop
    ip daddr $LAB_SERVER_ADDRESS tcp dport $TUNNEL_TCP_PORT drop
  }
}
NFT
  tunnel_start
  expect_ping 5 -i 0.2
  expect_flow "$(tunnel_iperf 3)" "TCP through websockets"
  tunnel_stop
  grep -q "^tunnelserver: link .* websocket .* secure" "$LAB_DIR/server.log" ||
    { show_logs; lab_fail "no secure websocket link at the server"; }
  ! grep -qE "^tunnelserver: link .* (udp|tcp) .* received [1-9]" "$LAB_DIR/server.log" ||
    { show_logs; lab_fail "UDP or TCP data reached the server through the block"; }
}

# The redundant chooser sends every packet on both links, the server sends
# small packets on both: the lossy link costs nothing. UDP only, so that no
# transport retransmits what the link lost.
case_loss() {
  need ping
  lab_init
  lab_link 1 --tbf 40mbit
  lab_link 2 --bridge --loss 10 --seed 3
  tunnel_start --copies 2 -- --settings '{"algorithm":"RD","transport_mode":"udp"}'
  tunnel_wait_connections 2
  expect_ping 60 -i 0.05
  tunnel_stop
  local counters
  counters="$(lab_end_bridge 2 a2b)"
  echo "$counters"
  (($(lab_counter "$counters" lost) > 0)) || lab_fail "link 2 lost nothing: the case proves nothing"
  # Both links carried the pings. On a loaded machine the lossy link's UDP
  # handshake can finish after the pings began; until then its copies ride
  # that link's TCP connection, so the links are counted, not the transports.
  local carried
  carried="$(grep -E "^tunnelserver: link .* (udp|tcp) .* received ([6-9][0-9]|[1-9][0-9]{2,})," "$LAB_DIR/server.log" |
    grep -oE " 10\.200\.[0-9]+\.1:" | sort -u | wc -l)"
  ((carried == 2)) || { show_logs; lab_fail "the pings did not travel on both links"; }
}

case_delays() {
  need ping
  need iperf3
  lab_init
  lab_link 1 --bridge --delay 20ms --rate 40mbit
  lab_link 2 --bridge --delay 60ms --rate 20mbit
  tunnel_start
  tunnel_wait_connections 2
  expect_ping 5 -i 0.2
  expect_flow "$(tunnel_iperf 5)" "TCP through the tunnel over links of 20 and 60 ms"
}

# UDP and TCP blocked as in case_websocket, the kill switch on: every SYN
# toward the websocket port
# leaves with the service's mark (platform/socketmark.h) by the link whose
# address it carries, the first one too (an unmarked one the kill switch
# drops, and the connect waits a second for the retransmission). Counted on
# the way out, ahead of the kill switch's own table.
syn_count() {
  lab_c nft list counter inet kvsyn "$1" | sed -n 's/.*packets \([0-9]*\).*/\1/p'
}

case_wsmarked() {
  need nft
  need openssl
  need ping
  local mark=0x4b56
  lab_init
  lab_link 1
  lab_link 2
  tunnel_host_routes 2
  tunnel_certs
  local syn="ip daddr $LAB_SERVER_ADDRESS tcp dport $TUNNEL_WS_PORT tcp flags & (syn | ack) == syn"
  lab_c nft -f - <<NFT || lab_fail "nft in the client namespace"
table inet kvsyn {
  counter unmarked {}
  counter marked {}
  counter ownlink {}
  chain out {
    type filter hook output priority filter - 10; policy accept;
    ip daddr $LAB_SERVER_ADDRESS udp dport $TUNNEL_UDP_PORT drop
    ip daddr $LAB_SERVER_ADDRESS tcp dport $TUNNEL_TCP_PORT drop
    $syn meta mark != $mark counter name "unmarked"
    $syn meta mark $mark counter name "marked"
    $syn meta mark $mark oifname "l1" ip saddr 10.200.1.1 counter name "ownlink"
    $syn meta mark $mark oifname "l2" ip saddr 10.200.2.1 counter name "ownlink"
  }
}
NFT
  local started=$EPOCHREALTIME
  tunnel_start -- --privacy-settings '{"killswitch":true}'
  tunnel_wait_connections 2
  echo "two websocket connections after $(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }') s"
  expect_ping 5 -i 0.2
  local unmarked marked ownlink
  unmarked="$(syn_count unmarked)"
  marked="$(syn_count marked)"
  ownlink="$(syn_count ownlink)"
  echo "SYNs to the websocket port: $marked marked ($ownlink by their own link), $unmarked unmarked"
  ((marked >= 2)) || { show_logs; lab_fail "fewer than two marked SYNs: the case proves nothing"; }
  ((unmarked == 0)) || { show_logs; lab_fail "$unmarked SYNs to the websocket port left unmarked"; }
  ((ownlink == marked)) || { show_logs; lab_fail "$((marked - ownlink)) marked SYNs left by another link"; }
  tunnel_stop
  grep "^tunnelserver: link" "$LAB_DIR/server.log"
  grep -q "^tunnelserver: link .* websocket .* secure" "$LAB_DIR/server.log" ||
    { show_logs; lab_fail "no secure websocket link at the server"; }
}

case "${1:-}" in
  bonded | cut | websocket | loss | delays | wsmarked) "case_$1" ;;
  *)
    echo "usage: $0 bonded|cut|websocket|loss|delays|wsmarked" >&2
    exit 2
    ;;
esac
