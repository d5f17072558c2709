#!/usr/bin/env bash
# The client library as an application uses it, against the service itself:
# the library and its header installed into a folder of their own (the
# build's "sdk" install component), a small C program built against that
# copy alone, and that program logging in, connecting to one server and
# reading the CONNECTED state from `kelvaron` in the lab (netlab.sh,
# tunnel.sh, service.sh: the fake service and the test tunnel server in the
# server namespace), then disconnecting.
# Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
source "$HERE/netlab.sh"
source "$HERE/tunnel.sh"
source "$HERE/service.sh"
source "$HERE/sdkinstall.sh"

USER_NAME="user@example.com"
USER_PASSWORD="correct horse"
MAXIMUM_RETRY=2

main() {
  command -v cc >/dev/null || lab_skip "no C compiler"
  command -v unshare >/dev/null || lab_skip "no unshare"
  KELVARON="$(program KELVARON app kelvaron)"
  FAKESERVICE="$(program FAKESERVICE tests/fakeservice fakeservice)"
  LEGACYLOGIN="$(program LEGACYLOGIN tests/e2e legacylogin)"
  local build="${SDK_BUILD_DIR:-$(dirname "$(dirname "$KELVARON")")}"
  KV_PID=""
  lab_init
  trap 'kill -KILL $KV_PID 2>/dev/null; lab_cleanup' EXIT
  sdk_program "$build" "$ROOT/tests/sdkclient/sdkclient.c"
  SDKCLIENT="$SDK_PROGRAM"
  echo "library installed and the program built against it alone"
  lab_link 1
  tunnel_host_routes 1
  tunnel_server_start
  service_fake_start
  local port="$SERVICE_PORT"
  KV_DATA="$LAB_DIR/data-sdk"
  write_settings_without_login "$port"
  start_service 1
  # A login before the service has found its network is refused (no
  # networks), as it would be for any client.
  wait_log "default network {" 1 60

  # The library connects in the background; its first call waits for it.
  local out="$LAB_DIR/sdkclient.out"
  lab_c timeout 150 "$SDKCLIENT" --user "$USER_NAME" --password "$USER_PASSWORD" \
    --country us --city new_york --num 1 --disconnect >"$out" 2>&1
  local rc=$?
  cat "$out"
  ((rc == 0)) || fail "the program failed ($rc)"
  grep -qE '^login: \{"state":"(LOGGED_IN|CONNECTED)"\}' "$out" || fail "no successful login"
  grep -qE '^state: \{"state":"CONNECTED"\}' "$out" || fail "the state read was not CONNECTED"
  grep -qE '^disconnect: \{"state":"LOGGED_IN"\}' "$out" || fail "no disconnect back to LOGGED_IN"
  kv_log | grep >/dev/null -cF "Current state set to CONNECTED" || fail "the service never connected"
  echo "logged in, connected and read the state through the installed library"
}

main "$@"
