#!/usr/bin/env bash
# The dish statistics in the service (netlab.sh, service.sh): `kelvaron` in
# the client namespace with one link whose far side answers as a satellite
# dish. The fake service (in the server namespace) names the link's provider
# "Starlink"; the fake dish listens at the dish's fixed address, which only
# the server namespace holds, so the service reaches it through the host
# route it adds for each call (the client's own routes refuse the dish's
# network). The user allows the advanced provider
# statistics. Checks:
#   - the dish poller runs for the network: the dish sees status and
#     configuration requests
#   - the networks report carries the dish's statistics document
#   - the actions a dish that points itself offers (reboot, stow, unstow)
#   - a reboot reaches the dish
#   - no host route is left once the service has stopped
# Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/netlab.sh"
source "$HERE/service.sh"

USER_NAME="dishuser"
USER_PASSWORD="dish-secret"
MAXIMUM_RETRY=30
DISH_ADDRESS=192.168.100.1
# No tunnel in this lab: the service stays disconnected.
TUNNEL_UDP_PORT=9
TUNNEL_TCP_PORT=9
TUNNEL_KEY=none

need() { command -v "$1" >/dev/null 2>&1 || lab_skip "no $1"; }

# The UI's road: one request, the reports that follow within a second.
api() { lab_c timeout 20 "$APICLIENT" --timeout 1000 "$@" 2>&1; }

main() {
  need unshare
  need python3
  KELVARON="$(program KELVARON app kelvaron)"
  FAKESERVICE="$(program FAKESERVICE tests/fakeservice fakeservice)"
  LEGACYLOGIN="$(program LEGACYLOGIN tests/e2e legacylogin)"
  APICLIENT="$(program APICLIENT tests/apiclient apiclient)"
  FAKEDISH="$(program FAKEDISH tests/fakedish fakedish)"
  KV_PID=""
  lab_init
  trap 'kill -KILL $KV_PID 2>/dev/null; lab_cleanup' EXIT
  lab_link 1

  # The provider of every network, as the service's location answer says.
  SERVICE_FAKE_ARGS=(--reply '/api/v1/location=200:{"ip":"203.0.113.7","results":{"r":{"isp":{"isp":"Starlink"},"connectionType":{"connectionType":"Satellite"},"countryCode":"US","latitude":40.7,"longitude":-74.0}}}')
  service_fake_start
  lab_ip "$LAB_S" "addr add $DISH_ADDRESS/32 dev lo"
  lab_spawn s "$LAB_DIR/fakedish.log" "$FAKEDISH" --listen "$DISH_ADDRESS:9200"
  lab_wait_for "$LAB_DIR/fakedish.log" "listening on" "$LAB_PID"
  # The client's own routes refuse the dish's network: only the host route
  # the service takes for each call reaches the dish.
  lab_ip "$LAB_C" "route add prohibit 192.168.100.0/24"

  mkdir -p "$KV_DATA"
  cat >"$KV_DATA/settings.txt" <<JSON
{"settings_version":5,"allow_connect":true,
 "directory_domain":"dir.test:$SERVICE_PORT",
 "connection_settings":{"enable_default_route":true,"maximum_connect_retry":$MAXIMUM_RETRY},
 "privacy_settings":{"advanced_isp_stats":true},
 "server_settings":{"connect_to_best_method":"country","connect_country":"us|new_york|1"}}
JSON
  start_service 1
  wait_log "fetching geoip..." 1 60

  # Polled at once while the UI asks for fast updates.
  local report tries=60
  while ((tries-- > 0)); do
    api '["set_isp_stats_fast_poll",{"enable":true}]' >/dev/null
    report="$(api '["request_networks",{}]')"
    grep -qF 'ut-fake-dish-0001' <<<"$report" && break
    lab_running "$KV_PID" || fail "the service ended"
    sleep 1
  done
  grep -qF 'ut-fake-dish-0001' <<<"$report" || {
    echo "--- fake dish" >&2
    tail -5 "$LAB_DIR/fakedish.log" >&2
    fail "no dish statistics in the networks report: $(tail -c 600 <<<"$report")"
  }
  grep -q "request status id=1" "$LAB_DIR/fakedish.log" || fail "the dish saw no status request"
  grep -q "request config id=1" "$LAB_DIR/fakedish.log" || fail "the dish saw no configuration request"
  python3 - "$report" <<'PY' || fail "the networks report's dish statistics"
import json, sys
stats = None
for line in sys.argv[1].splitlines():
    try:
        message = json.loads(line)
    except ValueError:
        continue
    if not isinstance(message, list) or message[0] != "report_networks":
        continue
    for network in message[1] if isinstance(message[1], list) else message[1].get("networks", []):
        if isinstance(network, dict) and "isp_stats" in network:
            stats = network["isp_stats"]
if not stats:
    sys.exit("no isp_stats")
checks = [
    ("type", stats.get("type") == "starlink"),
    ("api_version", stats.get("api_version") == "35"),
    ("dish_state", stats.get("dish_state") == "CONNECTED"),
    ("device_id", stats.get("device_id") == "ut-fake-dish-0001"),
    ("sleep schedule", stats.get("sleep_schedule_enabled") is True
        and stats.get("sleep_schedule_start_minutes") == 1320),
    ("alerts", isinstance(stats.get("alerts"), dict)),
]
failed = False
for what, ok in checks:
    print("%s: %s" % (what, ok))
    failed |= not ok
sys.exit(1 if failed else 0)
PY
  echo "the networks report carries the dish's statistics"

  # The dish's actions, through the network's guid from the report.
  local guid
  guid="$(python3 -c '
import json, sys
for line in sys.argv[1].splitlines():
    try:
        m = json.loads(line)
    except ValueError:
        continue
    if isinstance(m, list) and m[0] == "report_networks":
        for n in (m[1] if isinstance(m[1], list) else m[1].get("networks", [])):
            if isinstance(n, dict) and "isp_stats" in n:
                print(n.get("guid") or n.get("id") or "")
                sys.exit(0)
' "$report")"
  [ -n "$guid" ] || fail "no guid for the dish network"
  local actions
  actions="$(api "[\"get_isp_actions\",{\"guid\":\"$guid\"}]")"
  for id in reboot stow unstow; do
    grep -qE "\"id\" *: *\"$id\"" <<<"$actions" || fail "action $id not offered: $actions"
  done
  api "[\"perform_isp_action\",{\"guid\":\"$guid\",\"action_id\":\"reboot\"}]" >/dev/null
  wait_log "Starlink action 'reboot' on $guid => ok" 1 30
  grep -q "request reboot id=1" "$LAB_DIR/fakedish.log" || fail "the dish saw no reboot"
  echo "the dish's actions are offered and a reboot reaches it"

  stop_service
  [ -z "$(lab_c ip route show "$DISH_ADDRESS/32")" ] || fail "the host route to the dish was left behind"
  echo "no host route left"
}

main
