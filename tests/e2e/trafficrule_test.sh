#!/usr/bin/env bash
# A traffic rule sent over the local API changes what the packet path does:
# `kelvaron` in the lab (netlab.sh, tunnel.sh, service.sh) with a user's
# defaults, logged in and connected by a client of the local API. A TCP
# connection through the tunnel to an address beyond its far end passes;
# the client turns the firewall on and sends a "firewall" rule for that
# address and port with "set_traffic_rules": a new connection is refused
# at its first packet (a reset from the adapter). The client removes the
# rule again and a new connection passes through the tunnel. The reports
# the service answers with are read, and a refused rule fails the test.
# Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/netlab.sh"
source "$HERE/tunnel.sh"
source "$HERE/service.sh"

USER_NAME="user@example.com"
USER_PASSWORD="correct horse"
MAXIMUM_RETRY=2
# The far end's listener: an address of the server's namespace beyond the
# tunnel (traffic to the tunnel's own subnet is never filtered).
PROBE_ADDRESS=198.51.100.10
PROBE_PORT=5302
RULE_ID=lab_block_probe

# Opens a TCP connection from the client namespace to the listener and says
# whether it could.
probe() {
  lab_c timeout 10 bash -c \
    "exec 3<>/dev/tcp/$PROBE_ADDRESS/$PROBE_PORT && echo connected || echo refused" 2>&1
}

# Sends MESSAGE over the local API and prints the reports heard until the
# report NAME has come.
api() {
  lab_c timeout 20 "$APICLIENT" --timeout 5000 --wait "$1" "$2"
}

# The rule set's report of a "set_traffic_rules" answer; fails with the
# service's reason when the rules were refused.
traffic_report() {
  local answer="$1" report
  report="$(grep -F '"report_traffic_rules"' <<<"$answer" | tail -1)"
  [ -n "$report" ] || { echo "$answer" >&2; fail "no traffic-rule report came back"; }
  if kv_log | grep -F "Refusing traffic rules" >&2; then
    fail "the service refused the traffic rules"
  fi
  echo "$report"
}

main() {
  command -v unshare >/dev/null || lab_skip "no unshare"
  command -v iperf3 >/dev/null || lab_skip "no iperf3"
  KELVARON="$(program KELVARON app kelvaron)"
  FAKESERVICE="$(program FAKESERVICE tests/fakeservice fakeservice)"
  APICLIENT="$(program APICLIENT tests/apiclient apiclient)"
  service_lab_up
  write_settings_without_login "$SERVICE_PORT"
  start_service 1
  wait_log "default network {" 1 60
  connect_over_api "$LAB_DIR/ui.out"

  service_probe_listener "$PROBE_ADDRESS" "$PROBE_PORT"
  [ "$(probe)" = connected ] || fail "the first connection did not pass through the tunnel"
  echo "connected and a connection passes through the tunnel"

  local answer report
  answer="$(api report_firewall_settings '["set_firewall_mode",{"mode":"denylist"}]')"
  grep -F '"report_firewall_settings"' <<<"$answer" | grep >/dev/null -F '"denylist"' ||
    { echo "$answer" >&2; fail "the firewall was not turned on"; }

  local rule="{\"id\":\"$RULE_ID\",\"description\":\"Lab block\",\"conditions_logic\":\"AND\",
    \"conditions\":[{\"type\":\"ips\",\"value\":[\"$PROBE_ADDRESS/32\"]},
                    {\"type\":\"ports\",\"value\":[{\"proto\":\"tcp\",\"port\":$PROBE_PORT}]}],
    \"actions\":[{\"type\":\"firewall\"}]}"
  answer="$(api report_traffic_rules "[\"set_traffic_rules\",{\"rules\":[$rule]}]")"
  report="$(traffic_report "$answer")" || exit 1
  grep >/dev/null -F "\"$RULE_ID\"" <<<"$report" || { echo "$report" >&2; fail "the report lacks the new rule"; }
  local blocked
  blocked="$(probe)"
  if [[ $blocked != *refused* ]]; then
    kv_log | grep -F "flow to firewall" >&2
    fail "a connection the rule blocks passed: $blocked"
  fi
  kv_log | grep >/dev/null -F "/$PROBE_PORT flow to firewall" || fail "the service did not log the blocked flow"
  echo "rule set over the local API: the connection is refused"

  answer="$(api report_traffic_rules "[\"set_traffic_rules\",{\"rules\":[{\"id\":\"$RULE_ID\",\"change\":\"remove\"}]}]")"
  report="$(traffic_report "$answer")" || exit 1
  grep >/dev/null -F "\"$RULE_ID\"" <<<"$report" && { echo "$report" >&2; fail "the rule is still reported"; }
  [ "$(probe)" = connected ] || fail "the connection did not pass again once the rule was removed"
  echo "rule removed over the local API: the connection passes through the tunnel again"
}

main "$@"
