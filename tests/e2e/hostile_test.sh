#!/usr/bin/env bash
# The service against a hostile service API (netlab.sh, tunnel.sh,
# service.sh): `kelvaron` as a user runs it, logged in by its settings, and
# the fake service answering its server allocation in one hostile way after
# another: a 100 MB body, a redirect loop, text that is not HTTP, a body
# that drips in a byte at a time. After each the service is still running
# and its local API answers; with an honest answer at last, it connects.
# Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/netlab.sh"
source "$HERE/tunnel.sh"
source "$HERE/service.sh"

USER_NAME="user@example.com"
USER_PASSWORD="correct horse"
MAXIMUM_RETRY=2

need() {
  command -v "$1" >/dev/null 2>&1 || lab_skip "no $1"
}

# Allocation requests the fake services of this lab have logged so far.
allocations() { cat "$LAB_DIR"/fakeservice*.log 2>/dev/null | grep -cF '"path":"/api/create"'; }

# The fake service again on the same port, answering the allocation as
# its arguments say.
restart_fake() {
  [ -n "${SERVICE_FAKE_PID:-}" ] && lab_stop "$SERVICE_FAKE_PID"
  [ -f "$LAB_DIR/fakeservice.log" ] && mv "$LAB_DIR/fakeservice.log" "$LAB_DIR/fakeservice.$RANDOM.log"
  SERVICE_FAKE_ARGS=("$@")
  [ -n "${SERVICE_PORT:-}" ] && SERVICE_FAKE_ARGS+=(--port "$SERVICE_PORT")
  service_fake_start
}

api_answers() {
  lab_c timeout 10 "$APICLIENT" --wait report_current_state --timeout 5000 '["request_current_state",{}]' \
    >/dev/null 2>&1
}

main() {
  need unshare
  need nft
  KELVARON="$(program KELVARON app kelvaron)"
  FAKESERVICE="$(program FAKESERVICE tests/fakeservice fakeservice)"
  LEGACYLOGIN="$(program LEGACYLOGIN tests/e2e legacylogin)"
  APICLIENT="$(program APICLIENT tests/apiclient apiclient)"
  KV_PID=""
  lab_init
  trap 'kill -KILL $KV_PID 2>/dev/null; lab_cleanup' EXIT
  lab_link 1
  tunnel_server_start

  restart_fake --oversized /api/create=104857600
  write_settings "$SERVICE_PORT"
  start_service 1
  local mode seen tries
  for mode in "--oversized /api/create=104857600" "--redirect-loop /api/create" "--malformed /api/create" \
    "--drip /api/create=20"; do
    # shellcheck disable=SC2086
    [ "$mode" = "--oversized /api/create=104857600" ] || restart_fake $mode
    seen="$(allocations)"
    tries=600
    until (($(allocations) > seen)) || ((tries-- == 0)); do
      lab_running "$KV_PID" || fail "the service ended while its allocation met $mode"
      sleep 0.1
    done
    ((tries >= 0)) || fail "no allocation request met $mode"
    # The answer has been dealt with: the next attempt comes, or the
    # service says why it stopped.
    sleep 2
    lab_running "$KV_PID" || fail "the service ended after $mode"
    api_answers || fail "the local API did not answer after $mode"
    echo "allocation met $mode: the service runs and answers"
  done
  kv_log | grep >/dev/null -c "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx" && fail "an answer's body reached the log"

  restart_fake
  wait_log "Current state set to CONNECTED" 1 90
  api_answers || fail "the local API did not answer once connected"
  echo "honest answers again: connected"
  stop_service
}

main "$@"
