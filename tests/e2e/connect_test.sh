#!/usr/bin/env bash
# The service itself on the road to a working tunnel (netlab.sh, tunnel.sh):
# `kelvaron` in the client namespace with two links, its resource folder
# trusting the test CA, its settings those of a user who logged in with an
# older version and lets the service connect at start to one server (by
# country, city and number); the fake service (directory, login, the
# server's API) and the test tunnel server in the server namespace. Default
# routes, kill switch and leak filters are on, as a user has them; packet
# aggregation and the rest of the connection settings are the defaults.
# One lab, these checks in turn:
#   - the directory's host looked up by the lab's name server (the kill
#     switch on, so only the service's own query gets through), login,
#     allocation, CONNECTED; ping and a TCP flow through the adapter;
#     both links carry the tunnel; the service's feature flags reach the UI
#   - the UI's statistics reports (debug, networks, session, account and
#     usage data) carry non-zero figures of that traffic
#   - link 1 cut during a flow: the session stays connected, the flow goes on
#   - the tunnel server stopped: the session is given up and tried again on
#     the retry schedule (capped by the user's "maximum_connect_retry"); the
#     server back, the service connects again
#   - SIGTERM: the adapter, its routes and filters are gone
#   - per-network usage reaches the statistics database while connected,
#     and what was written stays after a kill -9
#   - kill -9: the next start takes over what was left and connects again
#   - a user who has not logged in: another program's name query refused
#     by the filters; the UI's requests over the local API check the
#     account name, log in (the directory's host looked up over a link),
#     connect (a CONNECTED state report),
#     switch jumbo packets off and on again (the live adapter's MTU follows)
#     and disconnect
# Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/netlab.sh"
source "$HERE/tunnel.sh"
source "$HERE/service.sh"

USER_NAME="user@example.com"
USER_PASSWORD="correct horse"
# The user's own limit on the retry delay, in seconds.
MAXIMUM_RETRY=2

need() {
  command -v "$1" >/dev/null 2>&1 || lab_skip "no $1"
}

connected_count() { kv_log | grep -cF "Current state set to CONNECTED"; }

# Waits up to SECONDS for the fake service to log a request to PATH and
# prints its line.
wait_service_request() {
  local path="$1" seconds="$2" tries line
  tries=$((seconds * 10))
  while ((tries-- > 0)); do
    line="$(grep -m1 -F "\"path\":\"$path\"" "$LAB_DIR/fakeservice.log")" && { echo "$line"; return 0; }
    sleep 0.1
  done
  fail "no request to $path within $seconds s"
}

pings_answered() {
  lab_c ping -n -c "$1" -i 0.2 -W 2 "$TUNNEL_INNER_SERVER" 2>/dev/null | sed -n 's/.* \([0-9]*\) received.*/\1/p'
}

# Waits up to SECONDS for the tunnel to answer a ping: right after a
# (re)connect or a change of the adapter the first packets can meet a far
# end that is still taking the new links in, longer on a busy machine.
tunnel_answers_within() {
  local deadline=$((SECONDS + $1))
  while ((SECONDS < deadline)); do
    lab_c ping -n -c 1 -W 1 "$TUNNEL_INNER_SERVER" >/dev/null 2>&1 && return 0
  done
  return 1
}

# A one-test iperf3 server at the tunnel's far end on PORT.
iperf_server() {
  lab_spawn s "$LAB_DIR/iperf-server$1.log" timeout 60 iperf3 -s -1 --forceflush -B "$TUNNEL_INNER_SERVER" -p "$1"
  lab_wait_for "$LAB_DIR/iperf-server$1.log" "Server listening" "$LAB_PID"
}

tx_bytes() { lab_c cat "/sys/class/net/$1/statistics/tx_bytes"; }

# Nothing of the service in its namespace: no adapter, route, rule or table.
expect_nothing_left() {
  local left
  left="$(lab_c ip -o link show | grep -c ' kelvaron:')"
  ((left == 0)) || fail "the adapter is still there after $1"
  [ -z "$(lab_c ip route show table all proto 75)" ] || fail "IPv4 routes left after $1"
  [ -z "$(lab_c ip -6 route show table all proto 75)" ] || fail "IPv6 routes left after $1"
  [ -z "$(lab_c ip rule show pref 10000)" ] || fail "policy rules left after $1"
  ! grep -q kelvaron <<<"$(lab_c nft list tables)" || fail "filter tables left after $1"
  echo "nothing left after $1"
}

# Waits up to SECONDS for a state report in the UI's stream (FILE) that
# matches EXPRESSION (an extended regular expression on the report's line),
# after the first SKIP lines.
wait_state_report() {
  local file="$1" skip="$2" expression="$3" seconds="$4" tries
  tries=$((seconds * 10))
  while ((tries-- > 0)); do
    tail -n +"$((skip + 1))" "$file" | grep -F '"report_current_state"' | grep >/dev/null -cE -- "$expression" && return 0
    lab_running "$KV_PID" || fail "the service ended while waiting for a state report"
    sleep 0.1
  done
  echo "--- the UI's stream" >&2
  tail -20 "$file" >&2
  fail "no state report matching $expression within $seconds s"
}

adapter_mtu() { lab_c cat /sys/class/net/kelvaron/mtu 2>/dev/null; }

# Waits up to SECONDS for the adapter's MTU to read MTU.
wait_adapter_mtu() {
  local mtu="$1" tries=$(($2 * 10))
  until [ "$(adapter_mtu)" = "$mtu" ]; do
    ((tries-- > 0)) || fail "the adapter's MTU is $(adapter_mtu), not $mtu"
    sleep 0.1
  done
}

# A setting changed on the connected service through the local API reaches
# the live adapter: jumbo packets off gives the plain tunnel MTU, on again
# the jumbo one; the tunnel carries traffic all along.
ui_jumbo_packets_switch() {
  wait_adapter_mtu 14800 10
  lab_c timeout 40 "$APICLIENT" --wait report_connection_settings --timeout 30000 \
    '["set_dev_jumbo_packets",{"enable":false}]' >/dev/null || fail "the jumbo packets request was not taken"
  wait_adapter_mtu 1280 10
  tunnel_answers_within 15 || fail "no ping through the tunnel with jumbo packets off"
  lab_c timeout 40 "$APICLIENT" --wait report_connection_settings --timeout 30000 \
    '["set_dev_jumbo_packets",{"enable":true}]' >/dev/null || fail "the jumbo packets request was not taken"
  wait_adapter_mtu 14800 10
  echo "jumbo packets off and on through the local API: adapter MTU 1280, then 14800"
}

# The service's queries for the directory's host that reached the lab's
# name server from a link's own address: they left by a link, not through
# the tunnel or by another route.
directory_lookups() { grep -cE "^query dir\.test A from 10\.200\.[0-9]+\.1$" "$LAB_DIR/resolver.log"; }

saved_directory_addresses() { kv_log | grep -cF "Saving successful ip: dir.test -> $LAB_SERVER_ADDRESS"; }

# Logged out with the kill switch on, the filters stand: another program's
# name query goes unanswered (the service's own look-up still gets through).
expect_unmarked_query_refused() {
  local tries=100
  until grep -q kelvaron <<<"$(lab_c nft list tables)"; do
    ((tries-- > 0)) || fail "no filters while logged out with the kill switch on"
    sleep 0.1
  done
  ! lab_c python3 "$HERE/dnsprobe.py" ask "$SERVICE_RESOLVER_ADDRESS" dir.test >/dev/null 2>&1 ||
    fail "another program's name query passed the filters while logged out"
}

# A user's UI over the local API: login, connect, a setting, disconnect.
ui_login_connect_disconnect() {
  local port="$1" stream="$LAB_DIR/ui.out" ui_pid lines lookups saved
  KV_DATA="$LAB_DIR/data-ui"
  write_settings_without_login "$port"
  saved="$(saved_directory_addresses)"
  start_service 4
  wait_api
  lookups="$(directory_lookups)"
  expect_unmarked_query_refused
  # The UI first asks what the typed name must do: the service knows it.
  local check
  check="$(lab_c timeout 40 "$APICLIENT" --wait report_account_check_result --timeout 30000 \
    "[\"account_check\",{\"username\":\"$USER_NAME\"}]")" || fail "the account check was not answered"
  grep -F '"report_account_check_result"' <<<"$check" | grep >/dev/null -cE '"createType" *: *"login"' ||
    fail "the account check did not ask to log in: $check"
  echo "account check over the local API: log in"
  lab_spawn c "$stream" "$APICLIENT" --timeout 90000 \
    "[\"login\",{\"username\":\"$USER_NAME\",\"password\":\"$USER_PASSWORD\"}]" \
    '["server_auto_connect",{}]'
  ui_pid=$LAB_PID
  wait_state_report "$stream" 0 '"state" *: *6[,}]' 60
  echo "logged in and connected through the local API"
  (($(directory_lookups) > lookups)) || fail "the directory's host was not looked up over a link"
  (($(saved_directory_addresses) > saved)) || fail "the directory's answering address was not kept"
  echo "logged out with the kill switch on: another program's name query refused, the service's own" \
    "look-up of the directory's host over a link answered and its address kept"
  tunnel_answers_within 15 || fail "no ping through the tunnel after the UI's connect"
  ui_jumbo_packets_switch
  lines="$(wc -l <"$stream")"
  lab_c timeout 40 "$APICLIENT" --wait report_current_state --timeout 30000 '["server_disconnect",{}]' >/dev/null || fail "the disconnect request was not taken"
  wait_state_report "$stream" "$lines" '"state" *: *2[,}]' 30
  echo "disconnected through the local API: back to logged in"
  lab_stop "$ui_pid"
}

# The UI's statistics after the traffic that ran: the local API's debug,
# networks, session and account reports carry the tunnel's own figures.
statistics_reports_after_traffic() {
  local stream="$LAB_DIR/stats.out"
  lab_c timeout 20 "$APICLIENT" --timeout 2000 '["request_debug_stats",{}]' '["request_networks",{}]' \
    '["request_session_stats",{}]' '["request_accounting_data",{"refresh":false}]' \
    '["request_connection_stats",{}]' >"$stream" 2>&1 ||
    fail "the statistics requests were not answered: $(tail -3 "$stream")"
  python3 - "$stream" <<'PY' || fail "statistics reports without the traffic's figures (see above)"
import json, sys
reports = {}
for line in open(sys.argv[1]):
    try:
        name, payload = json.loads(line)
    except ValueError:
        continue
    reports[name] = payload
def number(value):
    return value if isinstance(value, (int, float)) and not isinstance(value, bool) else 0
def total(value, key):
    if isinstance(value, dict):
        return number(value.get(key)) + sum(total(v, key) for v in value.values())
    if isinstance(value, list):
        return sum(total(v, key) for v in value)
    return 0
checks = []
debug = reports.get("report_debug_stats", {})
checks.append(("debug: tunnel bytes sent", number(debug.get("tunnel", {}).get("sent_bytes"))))
checks.append(("debug: adapter bytes in", number(debug.get("packet_handler", {}).get("bytes_in"))))
networks = reports.get("report_networks", [])
connected = [n for n in networks if n.get("connectionState") == 2 and n.get("tunnelStateList")]
checks.append(("networks connected with tunnel connections", len(connected)))
session = reports.get("report_session_stats", {})
checks.append(("session: bytes sent", total(session, "bytes_sent")))
checks.append(("session: bytes received", total(session, "bytes_recv")))
# Every link's entry carries the connection statistics' keys, and together
# they moved the traffic's bytes.
conns = reports.get("report_connection_stats", {}).get("connections", [])
keys = ("protocol", "cnnct", "key", "guid", "sndBytes", "rcvBytes", "sndBps", "ltMs", "workingPriority")
links = [c for c in conns if isinstance(c, dict) and c.get("key") != "kelvaron" and all(k in c for k in keys)]
checks.append(("connection stats: link entries with every key", len(links)))
checks.append(("connection stats: link bytes sent", sum(number(c.get("sndBytes")) for c in links)))
checks.append(("connection stats: link bytes received", sum(number(c.get("rcvBytes")) for c in links)))
account = reports.get("report_accounting_data", {})
checks.append(("account: bytes used", number(account.get("bytesUsed"))))
usage = reports.get("report_request_post_data", {})
checks.append(("usage data: kelvaronData", int(isinstance(usage.get("kelvaronData"), dict))))
failed = False
for what, value in checks:
    print("%s: %s" % (what, value))
    failed |= not value
sys.exit(1 if failed else 0)
PY
  echo "statistics reports carry the traffic's figures"
}

# Per-network usage in the service's statistics database (its working copy
# in the temporary folder), read as another program would while the
# service runs or after it was killed: "NETWORKS TOTAL", the networks with
# usage above zero and the sum of all.
network_usage() {
  python3 - "$KV_TEMP/sql.db" <<'PY'
import sqlite3, sys
try:
    db = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True, timeout=5)
    rows = db.execute("select interface_id, sum(usage) from intf_netw_stats group by interface_id").fetchall()
except sqlite3.Error:
    rows = []
used = [u for _, u in rows if u and u > 0]
print(len(used), sum(used))
PY
}

# Waits up to SECONDS for the database to hold at least NETWORKS networks
# with usage and a total above ABOVE; prints the total.
wait_network_usage() {
  local networks="$1" above="$2" seconds="$3" deadline=$((SECONDS + $3)) got total
  while ((SECONDS < deadline)); do
    read -r got total <<<"$(network_usage)"
    if ((got >= networks && total > above)); then
      echo "$total"
      return 0
    fi
    sleep 1
  done
  fail "per-network usage in the database: ${got:-0} networks, ${total:-0} bytes (wanted $networks, above $above) after $seconds s"
}

main() {
  need ping
  need iperf3
  need nft
  need unshare
  KELVARON="$(program KELVARON app kelvaron)"
  FAKESERVICE="$(program FAKESERVICE tests/fakeservice fakeservice)"
  LEGACYLOGIN="$(program LEGACYLOGIN tests/e2e legacylogin)"
  APICLIENT="$(program APICLIENT tests/apiclient apiclient)"
  KV_PID=""
  lab_init
  # A folder of its own name: the lab's may be cleared by other labs'
  # clean-up on a shared machine while this long scenario runs.
  rmdir "$LAB_DIR"
  LAB_DIR="$(mktemp -d /tmp/kvconnect.XXXXXX)"
  export TMPDIR="$LAB_DIR"
  trap 'kill -KILL $KV_PID 2>/dev/null; lab_cleanup' EXIT
  lab_link 1
  lab_link 2
  tunnel_host_routes 2
  tunnel_server_start

  # The service's API and the server's API, at the server's address.
  service_fake_start
  local port="$SERVICE_PORT"
  write_settings "$port"

  # Login, allocation, connected.
  start_service 1
  wait_log "Current state set to CONNECTED" 1 60
  echo "connected: $(kv_log | grep -c 'Current state set to') state changes"
  # No address of the directory's host was kept in the settings: the
  # service looked it up as its own traffic, over a link, past its filters.
  (($(directory_lookups) > 0 && $(saved_directory_addresses) > 0)) ||
    fail "the directory's host was not looked up over a link and its address kept"
  echo "directory host looked up over a link: $(directory_lookups) queries, address kept"
  # The service's feature flags are fetched, kept and told to the UI.
  wait_service_request /api/v1/globalSettings 30 >/dev/null
  local flags tries=20
  until flags="$(lab_c timeout 10 "$APICLIENT" --wait report_feature_flags --timeout 5000 \
    '["request_feature_flags",{}]' 2>&1)" && grep -qE '"speedtest" *: *true' <<<"$flags" || ((tries-- == 0)); do
    sleep 0.5
  done
  grep -qE '"speedtest" *: *true' <<<"$flags" || fail "the UI was not told the service's feature flags: $flags"
  echo "feature flags fetched, kept and reported"
  local routes
  routes="$(lab_c ip route show proto 75)"
  grep -q "^0.0.0.0/1 via $TUNNEL_INNER_SERVER dev kelvaron" <<<"$routes" || fail "no default routes through the adapter"
  grep -q kelvaron <<<"$(lab_c nft list tables)" || fail "no leak filters while connected"
  # The first packets may meet the server before it knows every link.
  tunnel_answers_within 15 || fail "no ping through the tunnel"
  local got
  got="$(pings_answered 5)"
  ((${got:-0} >= 4)) || fail "ping through the tunnel: ${got:-0} of 5 answered"
  echo "ping through the tunnel: $got of 5"

  # A TCP flow; both links carry the tunnel.
  local l1_before l2_before
  l1_before="$(tx_bytes l1)"
  l2_before="$(tx_bytes l2)"
  iperf_server 5201
  lab_c timeout 30 iperf3 -c "$TUNNEL_INNER_SERVER" -p 5201 -t 3 -f m >"$LAB_DIR/iperf1.log" 2>&1 ||
    fail "TCP flow through the tunnel: $(tail -3 "$LAB_DIR/iperf1.log")"
  echo "TCP through the tunnel: $(awk '/receiver$/ { print $(NF-2), $(NF-1) }' "$LAB_DIR/iperf1.log")"
  local l1_sent=$(($(tx_bytes l1) - l1_before)) l2_sent=$(($(tx_bytes l2) - l2_before))
  ((l1_sent > 100000 && l2_sent > 100000)) || fail "not both links carried the flow: l1 $l1_sent, l2 $l2_sent bytes"
  echo "both links carried: l1 $l1_sent, l2 $l2_sent bytes"
  statistics_reports_after_traffic
  # The bytes reach the database while the session runs, not at its end.
  local usage
  usage="$(wait_network_usage 2 0 45)"
  echo "per-network usage in the database while connected: $usage bytes"

  # Link 1 cut during a flow.
  local changes_before
  changes_before="$(kv_log | grep -c 'Current state set to')"
  iperf_server 5202
  lab_c timeout 30 iperf3 -c "$TUNNEL_INNER_SERVER" -p 5202 -t 6 -f m >"$LAB_DIR/iperf2.log" 2>&1 &
  local flow=$!
  sleep 2
  lab_c ip link set dev l1 down
  wait "$flow" || fail "the flow broke when link 1 was cut: $(tail -3 "$LAB_DIR/iperf2.log")"
  echo "TCP through the tunnel with link 1 cut: $(awk '/receiver$/ { print $(NF-2), $(NF-1) }' "$LAB_DIR/iperf2.log")"
  [ "$(kv_log | grep -c 'Current state set to')" = "$changes_before" ] || fail "the session changed state when link 1 was cut"
  got="$(pings_answered 3)"
  [ "${got:-0}" -ge 2 ] || fail "ping through the tunnel over link 2 alone: ${got:-0} of 3"
  lab_c ip link set dev l1 up
  lab_c ip route replace default via 10.200.1.2 dev l1 2>/dev/null

  # The tunnel server stopped: given up and tried again on the schedule.
  local connected
  connected="$(connected_count)"
  lab_stop "$TUNNEL_SERVER_PID"
  TUNNEL_SERVER_PID=""
  # Traffic that goes unanswered, as a user's would.
  lab_c ping -n -c 120 -i 0.5 -W 1 "$TUNNEL_INNER_SERVER" >/dev/null 2>&1 &
  wait_log "signalled for autoconnect attempt in $MAXIMUM_RETRY seconds" 1 60
  echo "session given up; next attempt in $MAXIMUM_RETRY s"
  tunnel_server_start
  wait_log "Current state set to CONNECTED" $((connected + 1)) 90
  tunnel_answers_within 15 || fail "no ping after the reconnect"
  got="$(pings_answered 5)"
  ((${got:-0} >= 3)) || fail "ping after the reconnect: ${got:-0} of 5"
  echo "reconnected after the server came back"
  # The session the stopped server ended goes to the service, and so do the
  # statistics collected for it, sealed.
  wait_service_request /api/v1/users/client-disconnects 30 >/dev/null
  line="$(wait_service_request /api/v1/users/net-stats 30)"
  grep -qF '\"networkStats\":\"' <<<"$line" || fail "net-stats not sealed: $line"
  echo "the ended session and its statistics were reported to the service"

  # SIGTERM.
  stop_service
  expect_nothing_left SIGTERM

  # kill -9, then the next start.
  start_service 2
  wait_log "Current state set to CONNECTED" $(($(connected_count) + 1)) 60
  # The session SIGTERM ended is kept as an orderly stop.
  wait_log "checkForDisconnectEvent Disconnect reason: SERVICESTOP" 1 1
  # The session's id reaches the settings copy a few seconds after the
  # connect; a run killed before that leaves nothing to classify.
  touch "$LAB_DIR/connected2"
  local tries=60
  until [ "$KV_TEMP/settings.txt" -nt "$LAB_DIR/connected2" ] || ((tries-- == 0)); do sleep 0.1; done
  # Traffic of this run reaches the database before the kill and stays.
  read -r _ usage <<<"$(network_usage)"
  lab_c ping -n -c 20 -i 0.2 -s 1200 "$TUNNEL_INNER_SERVER" >/dev/null 2>&1
  usage="$(wait_network_usage 1 "$usage" 45)"
  kill -KILL "$KV_PID"
  wait "$KV_PID" 2>/dev/null
  local kept
  read -r _ kept <<<"$(network_usage)"
  ((kept >= usage)) || fail "usage lost with kill -9: $kept bytes in the database, $usage before"
  echo "per-network usage kept after kill -9: $kept bytes"
  # Tried, not listed: the server's public address, which the killed run's
  # tunnel reached, must not be reachable around it.
  ! lab_c ping -n -c 1 -W 1 "$LAB_SERVER_ADDRESS" >/dev/null 2>&1 || fail "the kill switch went with the killed service"
  connected="$(connected_count)"
  start_service 3
  wait_log "Current state set to CONNECTED" $((connected + 1)) 60
  wait_log "checkForDisconnectEvent Disconnect reason: CRASH" 1 1
  # The server meets the new run's links while it still holds the old ones.
  tunnel_answers_within 15 || fail "no ping through the tunnel after the restart"
  echo "connected again after kill -9"
  stop_service
  expect_nothing_left "the restart and SIGTERM"

  ui_login_connect_disconnect "$port"
  stop_service
  expect_nothing_left "the UI's disconnect and SIGTERM"
}

main
