#!/usr/bin/env bash
# The command-line client against the service itself: `kelvaron` in the lab
# (netlab.sh, tunnel.sh, service.sh: the fake service and the test tunnel
# server in the server namespace), driven only through `quorvel`. A table of
# command lines, each with the exit code, standard output and standard
# error it must give: a login with the password typed at the prompt, a
# connect to one server, the state, server and account read back, the
# statistics stream for a few seconds while a TCP flow (iperf3) runs through
# the tunnel, a setting and a list changed and read back, words the program
# refuses without asking the service, and a disconnect.
# Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/netlab.sh"
source "$HERE/tunnel.sh"
source "$HERE/service.sh"

USER_NAME="user@example.com"
USER_PASSWORD="correct horse"
MAXIMUM_RETRY=2

# Runs quorvel in the client namespace with INPUT on its standard input and
# the words after it; sets RAN_OUT, RAN_ERR and RAN_CODE.
run_quorvel() {
  local input="$1"
  shift
  lab_c timeout 90 "$QUORVEL" "$@" <<<"$input" >"$LAB_DIR/q.out" 2>"$LAB_DIR/q.err"
  RAN_CODE=$?
  RAN_OUT="$(cat "$LAB_DIR/q.out")"
  RAN_ERR="$(cat "$LAB_DIR/q.err")"
}

# One row: the words, the exit code, and extended regular expressions the
# whole standard output and standard error must match (given as one line
# each; "^$" for nothing).
expect() {
  local input="$1" code="$2" out="$3" err="$4"
  shift 4
  run_quorvel "$input" "$@"
  if [ "$RAN_CODE" != "$code" ] || ! grep -qE -- "$out" <<<"$RAN_OUT" || ! grep -qE -- "$err" <<<"$RAN_ERR" ||
    { [ "$out" = "^$" ] && [ -n "$RAN_OUT" ]; } || { [ "$err" = "^$" ] && [ -n "$RAN_ERR" ]; }; then
    echo "--- quorvel $*: exit $RAN_CODE" >&2
    echo "stdout: $RAN_OUT" >&2
    echo "stderr: $RAN_ERR" >&2
    fail "quorvel $* did not give exit $code, stdout /$out/, stderr /$err/"
  fi
  echo "quorvel $*: exit $code, $(head -c 160 <<<"$RAN_OUT$RAN_ERR")"
}

main() {
  command -v unshare >/dev/null || lab_skip "no unshare"
  command -v iperf3 >/dev/null || lab_skip "no iperf3 (scripts/install-deps.sh installs it)"
  KELVARON="$(program KELVARON app kelvaron)"
  FAKESERVICE="$(program FAKESERVICE tests/fakeservice fakeservice)"
  LEGACYLOGIN="$(program LEGACYLOGIN tests/e2e legacylogin)"
  QUORVEL="$(program QUORVEL quorvel quorvel)"
  service_lab_up
  KV_DATA="$LAB_DIR/data-quorvel"
  write_settings_without_login "$SERVICE_PORT"
  start_service 1
  # A login before the service has found its network is refused (no
  # networks), as it would be for any client.
  wait_log "default network {" 1 60

  # The service answers once its local API is up.
  local tries=100
  until lab_c timeout 10 "$QUORVEL" -s state >/dev/null 2>&1; do
    ((tries-- > 0)) || fail "quorvel state never succeeded"
    sleep 0.1
  done

  expect "" 0 '^\{"bug":[0-9]+,"build":[0-9]+,"maj":[0-9]+,"min":[0-9]+\}$' '^$' -s version
  expect "" 0 '^\["state",\{"state":"LOGGED_OUT"\}\]$' '^$' -s -t state
  # Refused words never reach the service, which is there all along.
  expect "" 2 '^$' '^Invalid parameters: quorvel state$' state extra
  expect "" 3 '^$' '^Missing parameters: quorvel refresh oauth \[access token\]$' refresh
  expect "$USER_PASSWORD" 0 '^Enter password : \{"state":"(LOGGED_IN|CONNECTED)"\}$' '^$' -s login "$USER_NAME"
  kv_log | grep >/dev/null -cF "correct horse" && fail "the password reached the service's log"

  expect "" 0 '"tag" : "us-new_york-1"' '^$' connect us new_york 1
  grep -qE '^\{$' <<<"$RAN_OUT" || fail "the connect result was not laid out over lines: $RAN_OUT"
  wait_log "Current state set to CONNECTED" 1 20
  expect "" 0 '^\["state",\{"state":"CONNECTED"\}\]$' '^$' -t -s state
  expect "" 0 '^\{.*"friendlyName":.*"tag":"us-new_york-1".*\}$' '^$' -s show currentserver
  expect "" 0 '^\{"action":"none",.*"bytesUsed":[0-9]+,.*"paymentType":"free".*\}$' '^$' -s show user

  # The statistics stream while a flow runs through the tunnel: every
  # record titled on a line of its own and followed by an empty line, the
  # tunnel's connection carrying bytes, and the end three seconds after the
  # first report.
  lab_spawn s "$LAB_DIR/iperf-server.log" iperf3 -s --forceflush -B "$TUNNEL_INNER_SERVER" -p 5201
  lab_wait_for "$LAB_DIR/iperf-server.log" "Server listening" "$LAB_PID"
  lab_c timeout 30 iperf3 -c "$TUNNEL_INNER_SERVER" -p 5201 -t 8 >"$LAB_DIR/iperf-client.log" 2>&1 &
  local flow=$!
  sleep 2
  local started=$SECONDS
  expect "" 0 '^\["state",\{"state":"CONNECTED"\}\]$' '^$' -s stats 3
  ((SECONDS - started <= 10)) || fail "a three-second statistics stream took $((SECONDS - started)) s"
  grep -qE '^\["connection_stats",\{"connections":\[\{.*"sendBytes":[1-9][0-9]*' <<<"$RAN_OUT" ||
    fail "the statistics stream showed no connection carrying bytes: $RAN_OUT"
  grep -qE '^\["adapters",\[' <<<"$RAN_OUT" || fail "the statistics stream showed no adapters"
  grep -qE '^\["session_stats",' <<<"$RAN_OUT" || fail "the statistics stream showed no session figures"
  [ "$(grep -c '^\[' "$LAB_DIR/q.out")" = "$(grep -c '^$' "$LAB_DIR/q.out")" ] ||
    fail "not every streamed record was followed by an empty line"
  wait "$flow" || fail "the flow through the tunnel failed: $(cat "$LAB_DIR/iperf-client.log")"

  # A setting changed, answered with the settings as the service now holds
  # them, and read back by another run; a list edited twice (no duplicate).
  expect "" 0 '^\{.*"bondingMode":"redundant".*\}$' '^$' -s mode redundant
  expect "" 0 '^\{.*"bondingMode":"redundant".*\}$' '^$' -s show settings
  expect "" 0 '"domains":\["video.example"\]' '^$' -s streaming domains add video.example
  expect "" 0 '"domains":\["video.example","music.example"\]' '^$' -s streaming domains add music.example video.example
  expect "" 0 '"domains":\["video.example","music.example"\]' '^$' -s show streaming

  expect "" 0 '^\{"state":"LOGGED_IN"\}$' '^$' -s disconnect
  expect "" 0 '^\{"state":"LOGGED_IN"\}$' '^$' -s state
  echo "logged in, connected, read back and disconnected through quorvel"
}

main "$@"
