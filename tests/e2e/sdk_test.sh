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

main() {
  sdk_lab_start "$ROOT/tests/sdkclient/sdkclient.c" data-sdk
  SDKCLIENT="$SDK_PROGRAM"
  echo "library installed and the program built against it alone"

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
