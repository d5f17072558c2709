#!/usr/bin/env bash
# The bonded tunnel as a user runs it, between namespaces (netlab.sh,
# tunnel.sh): default routes through the adapter, the DNS and IP leak
# filters and the kill switch on, the adapter's MTU below 1280 with an IPv6
# address on it. hostuse_test.sh TRANSPORT (udp or tcp): one lab, these
# checks in turn:
#   - ping and a TCP flow through the tunnel; a DNS query through it
#   - another program's (unmarked) traffic to the outside, IPv4 and IPv6,
#     never leaves by a link, also by a link added after connect, and a DNS
#     query forced onto a link is refused
#   - after kill -9 of the client the kill switch keeps blocking, tried with
#     real packets and counted where they would arrive: IPv4 and IPv6 to the
#     outside, DNS to the link's router and to the tunnel's resolver that
#     the resolver file still names, and a guest's (a container's) forwarded
#     traffic and DNS; the next start runs, and once it stops nothing of the
#     client is left
# Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/netlab.sh"
source "$HERE/tunnel.sh"

TRANSPORT="${1:-}"
# The outside: addresses of the server namespace outside every local range,
# reachable over link 1 (and, by source routing, every link) without the
# tunnel.
OUTSIDE4=198.51.100.1
OUTSIDE6=2001:db8:ff::1
ADAPTER6=fd0c:e2b6:32b:eda4:1234:abcd:6789:2/64
# Link 1's router, which also answers DNS, as a home router does.
ROUTER=10.200.1.2
# A guest of the client (a container, a virtual machine) behind its own
# link "g0", forwarded by the client; the server routes its range back.
GUEST_RANGE=198.51.100.128/25
GUEST_GATEWAY=198.51.100.129
GUEST=198.51.100.130

need() {
  command -v "$1" >/dev/null 2>&1 || lab_skip "no $1"
}

show_logs() {
  echo "--- client" >&2
  tail -40 "$LAB_DIR/client.log" >&2
  echo "--- server" >&2
  tail -20 "$LAB_DIR/server.log" >&2
  echo "--- client routes, rules, tables" >&2
  lab_c ip route show table all proto 75 >&2
  lab_c ip -6 route show table all proto 75 >&2
  lab_c nft list tables >&2
  return 0
}

fail() {
  show_logs
  lab_fail "$*"
}

# Packets that reached the outside addresses by a link, not the tunnel.
outside_packets() {
  lab_s nft list counter inet kvoutside "$1" | sed -n 's/.*packets \([0-9]*\).*/\1/p'
}

# One ping of COUNT answers "1" when it was answered, "0" otherwise.
answered() {
  lab_c ping -n -c 1 -W 1 "$@" >/dev/null 2>&1 && echo 1 || echo 0
}

guest_answered() {
  ip netns exec "$LAB-g" ping -n -c 1 -W 1 "$@" >/dev/null 2>&1 && echo 1 || echo 0
}

# A DNS query to SERVER from NAMESPACE (c, or a full name), optionally from
# a socket bound to IFACE; prints the answer or "error: ...".
dns_ask() {
  local ns
  ns="$(lab_namespace "$1")"
  shift
  ip netns exec "$ns" python3 "$HERE/dnsprobe.py" ask "$1" tunnel.test "${@:2}"
}

# A DNS query that must not get out: refused or unanswered, and never seen
# at the far side by a link.
expect_dns_blocked() {
  local what="$1" before got
  shift
  before="$(outside_packets dns)"
  got="$(dns_ask "$@")"
  [ "${got#error}" != "$got" ] || fail "$what was answered: $got"
  [ "$(outside_packets dns)" = "$before" ] || fail "$what reached the far side by a link"
  echo "blocked: $what ($got)"
}

expect_blocked() {
  local what="$1"
  shift
  [ "$(answered "$@")" = 0 ] || fail "$what was answered: it left outside the tunnel"
  echo "blocked: $what"
}

set_up_outside() {
  lab_ip "$LAB_S" "addr add $OUTSIDE4/32 dev lo" "addr add $OUTSIDE6/128 dev lo" \
    "addr add 2001:db8:1::2/64 dev s1 nodad"
  lab_ip "$LAB_C" "addr add 2001:db8:1::1/64 dev l1 nodad" "route add ::/0 via 2001:db8:1::2 dev l1"
  lab_add_namespace "$LAB-g"
  ip -n "$LAB_C" link add name g0 type veth peer name g1 netns "$LAB-g" || lab_fail "veth for the guest"
  lab_ip "$LAB_C" "addr add $GUEST_GATEWAY/25 dev g0" "link set dev g0 up"
  lab_ip "$LAB-g" "link set dev lo up" "addr add $GUEST/25 dev g1" "link set dev g1 up" \
    "route add default via $GUEST_GATEWAY"
  lab_c sysctl -qw net.ipv4.ip_forward=1 || lab_fail "forwarding in the client"
  lab_ip "$LAB_S" "route add $GUEST_RANGE via 10.200.1.1 dev s1"
  lab_s nft -f - <<NFT || lab_fail "nft in the server namespace"
table inet kvoutside {
  counter v4 {}
  counter v6 {}
  counter dns {}
  counter guest {}
  chain pre {
    type filter hook prerouting priority -300;
    iifname != "kvtun" ip daddr $OUTSIDE4 counter name v4
    iifname != "kvtun" ip6 daddr $OUTSIDE6 counter name v6
    iifname != "kvtun" udp dport 53 counter name dns
    iifname != "kvtun" tcp dport 53 counter name dns
    iifname != "kvtun" ip saddr $GUEST_RANGE counter name guest
  }
}
NFT
  lab_spawn s "$LAB_DIR/router-dns.log" python3 "$HERE/dnsprobe.py" serve "$ROUTER"
  lab_wait_for "$LAB_DIR/router-dns.log" "dnsprobe: ready" "$LAB_PID"
  # Without the service the outside, the router's DNS and the guest's way
  # out are there: otherwise the blocks below would prove nothing.
  [ "$(answered -I l1 "$OUTSIDE4")" = 1 ] || lab_fail "the outside is not reachable over link 1 (IPv4)"
  [ "$(answered -6 "$OUTSIDE6")" = 1 ] || lab_fail "the outside is not reachable over link 1 (IPv6)"
  [ "$(dns_ask c "$ROUTER")" = 192.0.2.7 ] || lab_fail "the router does not answer DNS"
  [ "$(guest_answered "$OUTSIDE4")" = 1 ] || lab_fail "the guest's traffic is not forwarded to the outside"
}

# Nothing of the client in its namespace: no adapter, route, rule or table.
expect_nothing_left() {
  local left
  left="$(lab_c ip -o link show | grep -c ' kelvaron:')"
  ((left == 0)) || fail "the adapter is still there"
  [ -z "$(lab_c ip route show table all proto 75)" ] || fail "IPv4 routes left"
  [ -z "$(lab_c ip -6 route show table all proto 75)" ] || fail "IPv6 routes left"
  [ -z "$(lab_c ip rule show pref 10000)" ] || fail "policy rules left"
  ! grep -q kelvaron <<<"$(lab_c nft list tables)" || fail "filter tables left"
}

main() {
  case "$TRANSPORT" in
    udp | tcp) ;;
    *)
      echo "usage: $0 udp|tcp" >&2
      exit 2
      ;;
  esac
  need ping
  need iperf3
  need nft
  need python3
  lab_init
  lab_link 1 --tbf 40mbit
  lab_link 2 --tbf 20mbit
  tunnel_host_routes 2
  set_up_outside
  local before4 before6 before_guest
  before4="$(outside_packets v4)"
  before6="$(outside_packets v6)"
  before_guest="$(outside_packets guest)"

  local driver_args=(--settings "{\"transport_mode\":\"$TRANSPORT\"}" --privacy-settings '{"killswitch":true}'
    --address6 "$ADAPTER6" --adapter-mtu 1200)
  tunnel_start -- "${driver_args[@]}"
  tunnel_wait_connections 2
  # Read whole, then searched: grep -q ending the pipe early would fail it.
  local routes
  routes="$(lab_c ip route show proto 75)"
  grep -q "^0.0.0.0/1 via $TUNNEL_INNER_SERVER dev kelvaron" <<<"$routes" || fail "no default routes through the adapter"

  # Through the tunnel.
  local got
  got="$(lab_c ping -n -c 5 -i 0.2 -W 2 "$TUNNEL_INNER_SERVER" 2>/dev/null | sed -n 's/.* \([0-9]*\) received.*/\1/p')"
  [ "$got" = 5 ] || fail "ping through the tunnel: ${got:-0} of 5 answered"
  echo "ping through the tunnel: 5 of 5"
  lab_spawn s "$LAB_DIR/iperf-server.log" timeout 30 iperf3 -s -1 --forceflush -B "$TUNNEL_INNER_SERVER" -p 5201
  lab_wait_for "$LAB_DIR/iperf-server.log" "Server listening" "$LAB_PID"
  lab_c timeout 30 iperf3 -c "$TUNNEL_INNER_SERVER" -p 5201 -t 3 -f m >"$LAB_DIR/iperf.log" 2>&1 ||
    fail "TCP flow through the tunnel: $(tail -3 "$LAB_DIR/iperf.log")"
  echo "TCP through the tunnel: $(awk '/receiver$/ { print $(NF-2), $(NF-1) }' "$LAB_DIR/iperf.log")"
  lab_spawn s "$LAB_DIR/dns.log" python3 "$HERE/dnsprobe.py" serve "$TUNNEL_INNER_SERVER"
  lab_wait_for "$LAB_DIR/dns.log" "dnsprobe: ready" "$LAB_PID"
  got="$(lab_c python3 "$HERE/dnsprobe.py" ask "$TUNNEL_INNER_SERVER" tunnel.test)"
  [ "$got" = 192.0.2.7 ] || fail "DNS through the tunnel: $got"
  echo "DNS through the tunnel: $got"

  # Around the tunnel: nothing of another program leaves by a link.
  expect_blocked "IPv4 on link 1" -I l1 "$OUTSIDE4"
  expect_blocked "IPv6 on link 1" -6 -I l1 "$OUTSIDE6"
  expect_blocked "IPv6 by the routes (MTU 1200: no IPv6 on the adapter)" -6 "$OUTSIDE6"
  expect_dns_blocked "DNS on link 1" c "$OUTSIDE4" l1
  expect_dns_blocked "DNS to the router" c "$ROUTER"
  lab_link 3
  [ "$(answered -I l3 10.200.3.2)" = 1 ] || fail "link 3 does not work in its local range"
  expect_blocked "IPv4 on link 3, added after connect" -I l3 "$OUTSIDE4"
  # Everything else of the programs' traffic to the outside takes the tunnel.
  [ "$(answered "$OUTSIDE4")" = 1 ] || fail "the outside is not reachable through the tunnel"

  # Killed: the kill switch holds until the next start.
  kill -KILL "$TUNNEL_DRIVER_PID"
  wait "$TUNNEL_DRIVER_PID" 2>/dev/null
  TUNNEL_DRIVER_PID=""
  expect_blocked "IPv4 after the kill" "$OUTSIDE4"
  expect_blocked "IPv4 on link 1 after the kill" -I l1 "$OUTSIDE4"
  expect_blocked "IPv6 after the kill" -6 "$OUTSIDE6"
  expect_dns_blocked "DNS to the router after the kill" c "$ROUTER"
  # The resolver file still names the tunnel's resolver, a private address
  # that now routes out of link 1 (and that the server answers there).
  local named
  named="$(sed -n 's/^nameserver //p' "$LAB_DIR"/kvdriver*/resolv.conf 2>/dev/null | head -1)"
  [ "$named" = "$TUNNEL_INNER_SERVER" ] || fail "the killed client's resolver file names \"$named\""
  expect_dns_blocked "DNS to the tunnel's resolver after the kill" c "$named"
  # The guest's packets are dropped without an answer: sent side by side
  # (each waits a second for nothing), then counted.
  timeout 1 ip netns exec "$LAB-g" python3 "$HERE/dnsprobe.py" ask "$ROUTER" tunnel.test >/dev/null 2>&1 &
  local guest_dns=$!
  [ "$(guest_answered "$OUTSIDE4")" = 0 ] || fail "the guest's traffic was forwarded to the outside after the kill"
  wait "$guest_dns"
  echo "blocked: the guest's traffic and DNS after the kill"

  [ "$(outside_packets v4)" = "$before4" ] || fail "IPv4 reached the outside by a link"
  [ "$(outside_packets v6)" = "$before6" ] || fail "IPv6 reached the outside by a link"
  [ "$(outside_packets guest)" = "$before_guest" ] || fail "the guest's traffic reached the far side by a link"

  # The next start takes over what the killed run left; stopped, it leaves
  # nothing.
  local networks=()
  for n in l1 l2; do networks+=(--network "$n"); done
  lab_spawn c "$LAB_DIR/client2.log" "$(tunnel_find_program CLIENTDRIVER clientdriver)" --key-file "$LAB_DIR/key" \
    --server "$TRANSPORT:$LAB_SERVER_ADDRESS:$([ "$TRANSPORT" = udp ] && echo $TUNNEL_UDP_PORT || echo $TUNNEL_TCP_PORT)" \
    "${networks[@]}" "${driver_args[@]}"
  TUNNEL_DRIVER_PID=$LAB_PID
  lab_wait_for "$LAB_DIR/client2.log" "clientdriver: connected" "$TUNNEL_DRIVER_PID"
  # Its first packets may meet the server before the new links are known.
  got="$(lab_c ping -n -c 5 -i 0.2 -W 2 "$TUNNEL_INNER_SERVER" 2>/dev/null | sed -n 's/.* \([0-9]*\) received.*/\1/p')"
  ((${got:-0} > 0)) || fail "no ping through the tunnel after the restart"
  lab_stop "$TUNNEL_DRIVER_PID"
  TUNNEL_DRIVER_PID=""
  expect_nothing_left
  [ "$(answered -I l1 "$OUTSIDE4")" = 1 ] || fail "the outside is still blocked after an orderly stop"
  echo "nothing left after the restart and stop"
}

main
