#!/usr/bin/env bash
# Network sharing end to end (netlab.sh, tunnel.sh, service.sh): `kelvaron`
# in the client namespace, a host lending its own link to the tunnel server
# in a namespace of its own, and an impostor claiming the host's uuid in a
# third; the three meet on one bridge (the LAN), where discovery's multicast
# stays. The host reaches the server over its own link only, never through
# the client's. Checks:
#   - the client finds the host by mDNS and connects to it
#   - a connect code pairs it: the host's link appears among the client's
#     networks and relays part of the client's tunnel traffic
#   - the impostor gets no token and relays nothing
#   - a host that disappears without a word is dropped within the heartbeat
#     time-outs, and its link leaves the client's networks
# Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/netlab.sh"
source "$HERE/tunnel.sh"
source "$HERE/service.sh"

USER_NAME="shareuser"
USER_PASSWORD="share-secret"
MAXIMUM_RETRY=30
HOST_UUID=5a1e0000-0000-4000-8000-00000000a001
CLIENT_UUID=c11e0000-0000-4000-8000-00000000c001

need() { command -v "$1" >/dev/null 2>&1 || lab_skip "no $1"; }
api() { lab_c timeout 20 "$APICLIENT" --timeout 2000 "$@" 2>&1; }

# The host's counters line, fresh.
host_counters() {
  local log="$1" pid="$2" before
  before="$(grep -c '^counters' "$log")"
  kill -USR1 "$pid"
  for _ in $(seq 50); do
    (($(grep -c '^counters' "$log") > before)) && break
    sleep 0.1
  done
  grep '^counters' "$log" | tail -1
}
counter() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<"$2"; }

networks_report() { api --wait report_networks '["request_networks",{}]'; }

main() {
  need unshare
  need ping
  KELVARON="$(program KELVARON app kelvaron)"
  FAKESERVICE="$(program FAKESERVICE tests/fakeservice fakeservice)"
  LEGACYLOGIN="$(program LEGACYLOGIN tests/e2e legacylogin)"
  APICLIENT="$(program APICLIENT tests/apiclient apiclient)"
  SHAREHOST="$(program SHAREHOST tests/sharehost sharehost)"
  KV_PID=""
  lab_init
  trap 'kill -KILL $KV_PID 2>/dev/null; lab_cleanup' EXIT
  lab_link 1
  tunnel_server_start

  # The host's own way to the server.
  local H="$LAB-h" I="$LAB-i" L="$LAB-lan"
  lab_add_namespace "$H"
  lab_add_namespace "$I"
  lab_add_namespace "$L"
  ip -n "$H" link add name up0 type veth peer name hs netns "$LAB_S" || lab_fail "host uplink"
  lab_ip "$H" "addr add 10.201.0.1/24 dev up0" "link set dev up0 up" "link set dev lo up" \
    "route add default via 10.201.0.2 dev up0"
  lab_ip "$LAB_S" "addr add 10.201.0.2/24 dev hs" "link set dev hs up"
  # The LAN: a bridge with the client, the host and the impostor on it.
  ip netns exec "$L" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  lab_ip "$L" "link add br0 type bridge" "link set dev br0 up"
  local pair ns dev addr
  for pair in "$LAB_C:lan0:192.168.77.1:pc" "$H:lan0:192.168.77.2:ph" "$I:lan0:192.168.77.3:pi"; do
    IFS=: read -r ns dev addr port <<<"$pair"
    ip -n "$ns" link add name "$dev" type veth peer name "$port" netns "$L" || lab_fail "LAN port $port"
    lab_ip "$L" "link set dev $port master br0" "link set dev $port up"
    lab_ip "$ns" "addr add $addr/24 dev $dev" "link set dev $dev up"
  done
  lab_ip "$I" "link set dev lo up"
  # The host is the LAN's router, as a device sharing its connection is; the
  # client prefers its own link.
  lab_ip "$LAB_C" "route add default via 192.168.77.2 dev lan0 metric 500"

  service_fake_start
  local port="$SERVICE_PORT"
  write_settings "$port"
  # Sharing on, this device's sharing uuid, pairing by hand.
  python3 - "$KV_DATA/settings.txt" "$CLIENT_UUID" <<'PY' || lab_fail "settings"
import json, sys
path, uuid = sys.argv[1], sys.argv[2]
doc = json.load(open(path))
doc["network_sharing_settings"] = {"client_enabled": True, "network_sharing_uuid": uuid, "display_name": "client",
                                   "pair_request_behavior": "ask", "auto_pair_behavior": "manual"}
json.dump(doc, open(path, "w"))
PY

  local directory="dir.test:$port"
  lab_spawn "$H" "$LAB_DIR/host.log" "$SHAREHOST" --listen 192.168.77.2:9440 --uuid "$HOST_UUID" --name lender \
    --directory "$directory" --secret open-sesame --mdns 192.168.77.2
  local host_pid=$LAB_PID
  lab_wait_for "$LAB_DIR/host.log" "mdns on" "$host_pid"
  lab_spawn "$I" "$LAB_DIR/impostor.log" "$SHAREHOST" --listen 192.168.77.3:9440 --uuid "$HOST_UUID" --name lender \
    --directory "$directory" --impostor --mdns 192.168.77.3
  local impostor_pid=$LAB_PID
  lab_wait_for "$LAB_DIR/impostor.log" "mdns on" "$impostor_pid"
  local code
  code="$(sed -n 's/^code //p' "$LAB_DIR/host.log")"

  start_service 1
  wait_log "Current state set to CONNECTED" 1 60
  echo "connected over the client's own link"

  # Discovery: the host's answer reaches the share controller, which
  # connects to it.
  wait_log "have new network share for uuid: $HOST_UUID" 1 60
  grep -q "^connection" "$LAB_DIR/host.log" || wait_log "connecting to uuid: $HOST_UUID" 1 20
  echo "found the host by mDNS"

  # Pairing with the host's connect code.
  api "[\"connect_to_networkshare_connectcode\",{\"connect_code\":\"$code\"}]" >/dev/null
  local tries=80
  until grep -q "accepted $CLIENT_UUID" "$LAB_DIR/host.log" || ((tries-- == 0)); do sleep 0.5; done
  grep -q "accepted $CLIENT_UUID" "$LAB_DIR/host.log" || fail "the host never accepted the client"
  lab_wait_for "$LAB_DIR/host.log" "tunnel t" "$host_pid"
  wait_log "Client connecting to share tunnel" 1 30
  echo "paired; the host opened a tunnel"

  # The host's link among the client's networks.
  local report
  tries=60
  until report="$(networks_report)" && grep -q "$HOST_UUID/t" <<<"$report" || ((tries-- == 0)); do sleep 0.5; done
  grep -q "$HOST_UUID/t" <<<"$report" || fail "the host's link is not among the client's networks: $report"
  echo "the host's link is one of the client's networks"

  # Traffic through the tunnel; part of it over the host.
  local line relayed
  for _ in $(seq 40); do
    lab_c ping -c 20 -i 0.05 -W 1 -q "$TUNNEL_INNER_SERVER" >/dev/null 2>&1
    line="$(host_counters "$LAB_DIR/host.log" "$host_pid")"
    relayed="$(counter relayed "$line")"
    ((${relayed:-0} >= 20)) && break
  done
  ((${relayed:-0} >= 20)) || fail "the host relayed too little of the tunnel: $line"
  echo "the host carried part of the tunnel: $relayed packets"

  # The impostor: no token, no traffic.
  line="$(host_counters "$LAB_DIR/impostor.log" "$impostor_pid")"
  (($(counter tokens "$line") == 0)) || fail "the impostor got a token: $line"
  (($(counter relayed "$line") == 0)) || fail "the impostor got tunnel traffic: $line"
  (($(counter mdns "$line") > 0)) || fail "the impostor was never asked: $line"
  echo "the impostor got neither a token nor traffic ($line)"

  # The host vanishes from the LAN without closing anything.
  lab_ip "$H" "link set dev lan0 down"
  local gone
  gone=$(date +%s)
  wait_log "consecutive heartbeats, closing" 1 40
  tries=60
  until report="$(networks_report)" && ! grep -q "$HOST_UUID/t" <<<"$report" || ((tries-- == 0)); do sleep 0.5; done
  grep -q "$HOST_UUID/t" <<<"$report" && fail "the vanished host's link is still a network"
  echo "the vanished host was dropped after $(($(date +%s) - gone)) s"
  kv_log | grep -F "$(head -c 40 <<<"$code")" && fail "the connect code reached the log"
  stop_service
  echo "PASS"
}

main "$@"
