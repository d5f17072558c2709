#!/usr/bin/env bash
# The local proxy in the service (netlab.sh, service.sh): `kelvaron` in the
# client namespace, logged in with a local-only login over the local API (no
# fake service, no tunnel server), connected in proxy mode. The server
# namespace (203.0.113.1 over link 1) serves HTTP, names and pings. Checks:
#   - curl, a DNS query and a ping from the client namespace are answered:
#     the adapter takes them and the local proxy carries them over link 1
#   - the service's log counts them for the link ("Proxy Usage net: ...")
#   - the networks report carries the proxy's entries (protocol "proxy")
#   - health pings go only to the destination set over the local API
# Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/netlab.sh"
source "$HERE/service.sh"

MAXIMUM_RETRY=30

need() { command -v "$1" >/dev/null 2>&1 || lab_skip "no $1"; }

api() { lab_c timeout 20 "$APICLIENT" --timeout 1000 "$@" 2>&1; }

main() {
  need unshare
  need python3
  need curl
  KELVARON="$(program KELVARON app kelvaron)"
  APICLIENT="$(program APICLIENT tests/apiclient apiclient)"
  KV_PID=""
  lab_init
  trap 'kill -KILL $KV_PID 2>/dev/null; lab_cleanup' EXIT
  lab_link 1

  lab_spawn s "$LAB_DIR/http.log" python3 -u -m http.server --bind "$LAB_SERVER_ADDRESS" 0 --directory "$HERE"
  local http_pid=$LAB_PID
  lab_wait_for "$LAB_DIR/http.log" "Serving HTTP" "$http_pid"
  local http_port
  http_port="$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$LAB_DIR/http.log" | head -1)"
  [ -n "$http_port" ] || lab_fail "no HTTP port: $(cat "$LAB_DIR/http.log")"
  lab_spawn s "$LAB_DIR/dns.log" python3 -u "$HERE/dnsprobe.py" serve "$LAB_SERVER_ADDRESS"
  lab_wait_for "$LAB_DIR/dns.log" "dnsprobe: ready" "$LAB_PID"

  KV_DATA="$LAB_DIR/data"
  KV_RESOURCES="$LAB_DIR/resources"
  KV_TEMP="$LAB_DIR/logs"
  mkdir -p "$KV_DATA" "$KV_RESOURCES" "$KV_TEMP"
  # No service to reach: the directory points at a closed port.
  write_settings_without_login 9
  start_service 1
  wait_api
  # Health pings to the lab's server, never to a default out there.
  lab_spawn c "$LAB_DIR/ui.out" "$APICLIENT" --timeout 90000 \
    "[\"pellmore_set_monitoring_ping_destination\",{\"monitoring_ping_destination\":\"$LAB_SERVER_ADDRESS\"}]" \
    '["login_local_only",{}]' \
    '["server_auto_connect",{"server":"proxy"}]'
  local ui_pid=$LAB_PID
  wait_log "Current state set to CONNECTED" 1 60
  wait_log "local proxy v4 started on 10.202.0.2" 1 10
  echo "logged in locally and connected in proxy mode"

  local page ok=0
  for _ in 1 2 3 4 5; do
    page="$(lab_c curl -sS --max-time 5 "http://$LAB_SERVER_ADDRESS:$http_port/dnsprobe.py" 2>&1)" &&
      grep -q "A name server and a name query" <<<"$page" && { ok=1; break; }
    sleep 1
  done
  ((ok)) || fail "curl through the proxy: $page"
  echo "curl through the local proxy"

  local answer
  answer="$(lab_c python3 "$HERE/dnsprobe.py" ask "$LAB_SERVER_ADDRESS" example.test 2>&1)" ||
    fail "DNS through the proxy: $answer"
  [ "$answer" = "192.0.2.7" ] || fail "DNS answer through the proxy: $answer"
  echo "DNS through the local proxy"

  local ping
  ping="$(lab_c ping -n -c 2 -i 0.3 -W 3 "$LAB_SERVER_ADDRESS" 2>&1)" || fail "ping through the proxy: $ping"
  echo "ping through the local proxy"

  # The statistics' pass, once a second, names what it saw on the link: a
  # pass may run before it has seen the query, so wait for one that has.
  local tries=100
  until kv_log | grep -F "Proxy Usage net: " | grep >/dev/null -cE "DNS: [1-9][0-9]*/[1-9]"; do
    ((tries-- > 0)) || break
    sleep 0.1
  done
  kv_log | grep -F "Proxy Usage net: " | grep >/dev/null -cE "TCP Connects: [1-9]" ||
    fail "no TCP connect counted: $(kv_log | grep -F 'Proxy Usage net: ' | tail -3)"
  kv_log | grep -F "Proxy Usage net: " | grep >/dev/null -cE "DNS: [1-9][0-9]*/[1-9]" ||
    fail "no DNS query counted: $(kv_log | grep -F 'Proxy Usage net: ' | tail -3)"
  local report
  report="$(api '["request_networks",{}]')"
  grep -qE '"protocol" *: *"proxy"' <<<"$report" ||
    fail "no proxy entries in the networks report: $(tail -c 600 <<<"$report")"
  ! kv_log | grep -F "Failing ping to " | grep -vqF "Failing ping to $LAB_SERVER_ADDRESS " ||
    fail "health pings to another destination: $(kv_log | grep -F 'Failing ping to ' | tail -2)"
  echo "the proxy's statistics count the flows"

  lab_stop "$ui_pid"
  stop_service
}

main
