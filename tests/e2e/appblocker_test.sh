#!/usr/bin/env bash
# The application blocker in the service itself: `kelvaron` in the lab
# (netlab.sh, tunnel.sh, service.sh), whose login answer carries a block rule
# for one program; a client of the local API logs in and connects to a
# server that does not allow peer-to-peer traffic, which puts the rules in
# force. Two programs (copies of one shell under different names) then open
# a TCP connection through the tunnel to an address beyond its far end: the
# blocked one is refused at its first packet (a reset from the adapter), the
# other gets through. The service logs and reports the blocked one.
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
PROBE_PORT=5301

# Runs the copy of the shell named NAME in the client namespace: it opens a
# TCP connection to the server's inner address and says whether it could.
probe() {
  lab_c timeout 10 "$LAB_DIR/apps/$1" -c \
    "exec 3<>/dev/tcp/$PROBE_ADDRESS/$PROBE_PORT && echo connected || echo refused" 2>&1
}

main() {
  command -v unshare >/dev/null || lab_skip "no unshare"
  command -v iperf3 >/dev/null || lab_skip "no iperf3"
  KELVARON="$(program KELVARON app kelvaron)"
  FAKESERVICE="$(program FAKESERVICE tests/fakeservice fakeservice)"
  APICLIENT="$(program APICLIENT tests/apiclient apiclient)"
  SERVICE_FAKE_ARGS=(--app-rule "block,Blocked probe,apps/blockedprobe" --app-rule "allow,Allowed probe,apps/allowedprobe")
  service_lab_up
  mkdir -p "$LAB_DIR/apps"
  cp "$(command -v bash)" "$LAB_DIR/apps/blockedprobe"
  cp "$(command -v bash)" "$LAB_DIR/apps/allowedprobe"
  write_settings_without_login "$SERVICE_PORT"
  start_service 1
  wait_log "default network {" 1 60
  # A client that stays and hears every report; the connect follows the
  # login once it is done.
  local stream="$LAB_DIR/ui.out"
  connect_over_api "$stream"
  kv_log | grep >/dev/null -cF "Server does not have support for bittorrent" || fail "the blocker was not started for the server"
  echo "logged in and connected over the local API; application rules in force"

  service_probe_listener "$PROBE_ADDRESS" "$PROBE_PORT"

  local allowed blocked
  allowed="$(probe allowedprobe)"
  [ "$allowed" = connected ] || fail "the allowed program did not get through: $allowed"
  echo "allowed program: connected"
  blocked="$(probe blockedprobe)"
  if [[ $blocked != *refused* ]]; then
    kv_log | grep -E "bittorrent|app processor|AppBlocker|Blocked Socket" >&2
    fail "the blocked program was not refused: $blocked"
  fi
  echo "blocked program: refused"
  # Again, and the other one still passes: each new flow is judged.
  [[ "$(probe blockedprobe)" == *refused* ]] || fail "the blocked program's second flow passed"
  [ "$(probe allowedprobe)" = connected ] || fail "the allowed program's second flow was refused"

  kv_log | grep -F "Blocked Socket |" | grep >/dev/null -cF "blockedprobe" || fail "the blocked program was not logged"
  kv_log | grep -F "Blocked Socket |" | grep >/dev/null -cF "allowedprobe" && fail "the allowed program was logged as blocked"
  grep -F '"report_torrent_use"' "$stream" | grep >/dev/null -cF "blockedprobe" ||
    fail "the local API did not report the blocked program"
  echo "the blocked program was logged and reported over the local API"
}

main "$@"
