#!/usr/bin/env bash
# The desktop UI without a window, against the service itself: `harlune`
# runs in a session of its own (a private session bus with a stand-in for
# the desktop's notification daemon, python3-dbusmock's
# notification_daemon template, recording every call), connects to
# `kelvaron` in the lab (netlab.sh, tunnel.sh, service.sh) through the
# client SDK, and when a user's client logs in and connects over the local
# API, the UI's "Kelvaron Connected" notification reaches the daemon, and
# when the client disconnects, "Kelvaron Disconnected". A later instance's
# "exit" then ends the UI.
# Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/netlab.sh"
source "$HERE/tunnel.sh"
source "$HERE/service.sh"

USER_NAME="user@example.com"
USER_PASSWORD="correct horse"
MAXIMUM_RETRY=2

# The UI's session: its bus, the daemon stand-in (its calls in
# $UI_DIR/notify.log), then the UI itself.
start_ui() {
  UI_DIR="$LAB_DIR/ui"
  mkdir -p "$UI_DIR/run" "$UI_DIR/data"
  chmod 700 "$UI_DIR/run"
  cat >"$UI_DIR/session.sh" <<'SESSION'
/usr/bin/python3 -m dbusmock --template notification_daemon -l "$UI_DIR/notify.log" >"$UI_DIR/dbusmock.out" 2>&1 &
tries=100
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep >/dev/null -c "boolean true"; do
  ((tries-- > 0)) || { echo "the notification daemon did not start"; exit 1; }
  sleep 0.1
done
echo "notification daemon up"
"$HARLUNE"
echo "harlune ended: $?"
SESSION
  lab_spawn c "$LAB_DIR/session.log" env UI_DIR="$UI_DIR" HARLUNE="$HARLUNE" XDG_RUNTIME_DIR="$UI_DIR/run" \
    XDG_DATA_HOME="$UI_DIR/data" dbus-run-session -- bash "$UI_DIR/session.sh"
  UI_SESSION_PID=$LAB_PID
  lab_wait_for "$LAB_DIR/session.log" "notification daemon up" "$UI_SESSION_PID"
}

ui_log() { cat "$UI_DIR"/data/Kelvaron/harlune_* 2>/dev/null; }

wait_ui_log() {
  local text="$1" tries=$(($2 * 10))
  while ((tries-- > 0)); do
    ui_log | grep >/dev/null -cF -- "$text" && return 0
    sleep 0.1
  done
  echo "--- harlune" >&2
  ui_log | tail -20 >&2
  fail "harlune did not log \"$text\" within $2 s"
}

# Waits up to 15 s for a notification whose title and caption are
# |$1| ("title" "caption", as the daemon's log writes them).
wait_notification() {
  local texts="$1" what="$2" tries=150
  until grep -F 'Notify "Kelvaron"' "$UI_DIR/notify.log" 2>/dev/null | grep >/dev/null -cF -- "$texts"; do
    if ((tries-- <= 0)); then
      echo "--- notification daemon" >&2
      cat "$UI_DIR/notify.log" >&2 2>/dev/null
      echo "--- harlune" >&2
      ui_log | tail -20 >&2
      fail "no $what notification reached the daemon"
    fi
    sleep 0.1
  done
  echo "the daemon got the $what notification: $(grep -F 'Notify "Kelvaron"' "$UI_DIR/notify.log" | grep -F -- "$texts" | head -1)"
}

main() {
  command -v dbus-run-session >/dev/null || lab_skip "no dbus-run-session"
  /usr/bin/python3 -c 'import dbusmock' 2>/dev/null || lab_skip "no python3-dbusmock (scripts/install-deps.sh)"
  KELVARON="$(program KELVARON app kelvaron)"
  FAKESERVICE="$(program FAKESERVICE tests/fakeservice fakeservice)"
  LEGACYLOGIN="$(program LEGACYLOGIN tests/e2e legacylogin)"
  APICLIENT="$(program APICLIENT tests/apiclient apiclient)"
  HARLUNE="$(program HARLUNE harlune harlune)"
  service_lab_up
  write_settings_without_login "$SERVICE_PORT"

  # The UI first: its SDK keeps trying until the service's API is up, so
  # it sees every state from the first on.
  start_ui
  wait_ui_log "activated with type 1" 30
  start_service 1
  wait_log "default network {" 1 60

  local stream="$LAB_DIR/client.out"
  lab_spawn c "$stream" "$APICLIENT" --timeout 90000 \
    "[\"login\",{\"username\":\"$USER_NAME\",\"password\":\"$USER_PASSWORD\"}]" \
    '["server_auto_connect",{"server":"us|new_york|1"}]'
  local client_pid=$LAB_PID
  wait_log "Current state set to CONNECTED" 1 90
  echo "a client logged in and connected over the local API"

  # The notification follows 2000 ms after the state settled.
  wait_notification '"Kelvaron Connected" "Ready to start streaming"' "connected"
  ui_log | grep >/dev/null -cF "Shown notification ui_connect" || fail "harlune did not record the notification as shown"
  lab_stop "$client_pid"

  # The client disconnects: the disconnected notification replaces it.
  lab_c timeout 20 "$APICLIENT" --timeout 5000 '["server_disconnect",{}]' >"$LAB_DIR/disconnect.out" 2>&1 ||
    fail "the disconnect request failed"
  wait_notification '"Kelvaron Disconnected" "Connect before streaming"' "disconnected"

  # A later instance asks the first to end.
  lab_c env XDG_RUNTIME_DIR="$UI_DIR/run" XDG_DATA_HOME="$UI_DIR/data" "$HARLUNE" exit ||
    fail "the later instance failed"
  lab_wait_for "$LAB_DIR/session.log" "harlune ended: 0" "$UI_SESSION_PID"
  echo "a later instance's exit ended the UI"
}

main "$@"
