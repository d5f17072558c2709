#!/usr/bin/env bash
# The client library's settings families against the service itself: the
# library and its header installed into a folder of their own, a C program
# (tests/sdkclient/sdksettings.c) built against that copy alone, run against
# `kelvaron` in the lab (netlab.sh, tunnel.sh, service.sh). The program
# sets values of every family and reads each family back; then it asks the
# service to quit. Started again, the service must report every value (its
# settings file is sealed, so the service itself is asked, not the file).
# Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
source "$HERE/netlab.sh"
source "$HERE/tunnel.sh"
source "$HERE/service.sh"
source "$HERE/sdkinstall.sh"

# expect STEP TEXT: the program's line for STEP (in $OUT) holds TEXT.
expect() {
  grep -E "^$1: " "$OUT" | grep >/dev/null -cF -- "$2" || fail "$1 does not show $2: $(grep -E "^$1: " "$OUT" | head -1)"
}

# The values of every family that the service is to keep.
expect_kept() {
  expect privacy '"dnsAddresses":["198.51.100.53","203.0.113.53"]'
  expect privacy '"ipleak":false'
  expect settings '"bondingMode":"redundant"'
  expect settings '"tcpCca":"bbr"'
  expect settings '"fixedDelay":25'
  expect settings '"targetNumberOfConnections":{"download":4,"upload":3}'
  expect settings '"forwardedPorts":[{"destIp":"198.51.100.10","port":8080,"protocol":"tcp"}]'
  expect settings '"downstreamSubnets":[{"address":"203.0.113.0","prefixLength":24}]'
  expect serversettings '{"city":"new_york","connectMethod":"country","country":"us","num":1}'
  expect adaptersafter '"priority":"backup"'
  expect adaptersafter '"usageMonthlyLimit":1000000000,"usageMonthlyResetDay":5'
  expect localproxy '"domains":["proxied.example"]'
  expect localproxy '"ports":[{"port":8443,"protocol":"tcp"}]'
  expect localproxy '"ipv4":["198.51.100.20"]'
  expect localproxy '"ipv6":["2001:db8::20"]'
  expect firewall '"mode":"denylist"'
  expect firewall '"domains":["ads.example"]'
  expect firewall '"ports":[{"port":25,"protocol":"tcp"}]'
  expect firewall '"ipv4":["198.51.100.21"]'
  expect firewall '"ipv6":["2001:db8::21"]'
  expect streaming '"domains":["video.example"]'
  expect streaming '"ports":[{"port":3478,"portRangeEnd":3479,"protocol":"udp"}]'
  expect streaming '"ipv4":["198.51.100.22"]'
  expect streaming '"ipv6":["2001:db8::22"]'
}

# The port rules, in the rules report of step $1.
expect_rules() {
  expect "$1" '"id":"fixed_delay_ports"'
  expect "$1" '{"port":27015,"portRangeEnd":27030,"proto":"udp"}'
  expect "$1" '"id":"residential_proxy_ports"'
  expect "$1" '{"port":587,"proto":"tcp"}'
}

main() {
  # The adapters are listed once the service has found its network, which
  # the lab waits for.
  sdk_lab_start "$ROOT/tests/sdkclient/sdksettings.c"
  SDKSETTINGS="$SDK_PROGRAM"

  OUT="$LAB_DIR/sdksettings.out"
  lab_c timeout 120 "$SDKSETTINGS" --exit >"$OUT" 2>&1
  local rc=$?
  cat "$OUT"
  ((rc == 0)) || fail "the program failed ($rc)"

  # Each family read back what was set.
  expect_kept
  expect directorysettings '"domain":"dir.test:'
  expect captivelogin '"adapterID":"{'
  expect captivelogin '"enabled":true'
  expect captiveloginoff '"enabled":false'
  expect directoryreset '"domain":""'
  expect directoryback '"domain":"dir.test:'
  expect_rules residentialproxyports
  echo "every family set and read back through the installed library"

  # The service quits when asked, and a new start has kept every value.
  local tries=0
  while lab_running "$KV_PID" && ((tries++ < 200)); do sleep 0.1; done
  lab_running "$KV_PID" && fail "the service did not quit when asked"
  wait "$KV_PID" 2>/dev/null
  KV_PID=""
  # The first run names its default network several times: the new run has
  # found its own once the count passes what the first one left.
  local found
  found="$(kv_log | grep -cF "default network {")"
  start_service 2
  wait_log "default network {" $((found + 1)) 60
  OUT="$LAB_DIR/sdksettings-read.out"
  lab_c timeout 60 "$SDKSETTINGS" --read >"$OUT" 2>&1 || { cat "$OUT"; fail "the reading run failed"; }
  expect_kept
  expect_rules trafficrules
  echo "the service quit when asked, and kept every value across its restart"
}

main "$@"
