#!/usr/bin/env bash
# The desktop UI on screen, against the service itself: `kelvaron` in the
# lab (netlab.sh, tunnel.sh, service.sh) serves the test page
# (tests/harlunepage) from its resource folder; `harlune` runs on a virtual
# display (xvfb-run) in a session of its own (dbus-run-session) with a
# stand-in tray (tests/snwatcher). Checked in turn:
#   - the page loads in the window and sends "ready"; the messages the UI
#     posted before that arrive after it, in posting order;
#   - a page command (an automatic connect) reaches the service;
#   - the page's question shows as a native prompt; Escape answers it and
#     the page gets the answer;
#   - a screenshot of the window is not blank;
#   - the tray icon registers with the tray and its menu can be read over
#     D-Bus;
#   - killing the page's web process makes the window reload the page;
#   - a later instance's in-app link reaches the page;
#   - the menu's "Exit" entry, clicked over D-Bus, ends the UI.
# Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/netlab.sh"
source "$HERE/tunnel.sh"
source "$HERE/service.sh"

USER_NAME="user@example.com"
USER_PASSWORD="correct horse"
MAXIMUM_RETRY=2
WATCHER="$HERE/../snwatcher/snwatcher.py"
PAGE="$HERE/../harlunepage/index.html"

# The UI's session: a display, a bus with the tray stand-in, then the UI.
# The session's display and bus are written to $UI_DIR/session.env for
# the checks below; the UI's pid to $UI_DIR/harlune.pid.
start_ui() {
  UI_DIR="$LAB_DIR/ui"
  mkdir -p "$UI_DIR/run" "$UI_DIR/data"
  chmod 700 "$UI_DIR/run"
  cat >"$UI_DIR/session.sh" <<'SESSION'
{
  echo "export DISPLAY='$DISPLAY'"
  echo "export XAUTHORITY='$XAUTHORITY'"
  echo "export DBUS_SESSION_BUS_ADDRESS='$DBUS_SESSION_BUS_ADDRESS'"
} >"$UI_DIR/session.env"
"$WATCHER" serve >"$UI_DIR/watcher.log" 2>&1 &
tries=100
until grep -q watching "$UI_DIR/watcher.log"; do
  ((tries-- > 0)) || { echo "the tray stand-in did not start"; exit 1; }
  sleep 0.1
done
echo "session up"
"$HARLUNE" &
echo $! >"$UI_DIR/harlune.pid"
wait $!
echo "harlune ended: $?"
SESSION
  lab_spawn c "$LAB_DIR/session.log" env UI_DIR="$UI_DIR" HARLUNE="$HARLUNE" WATCHER="$WATCHER" \
    XDG_RUNTIME_DIR="$UI_DIR/run" XDG_DATA_HOME="$UI_DIR/data" HOME="$UI_DIR" NO_AT_BRIDGE=1 \
    UBSAN_OPTIONS="suppressions=$HERE/harlunewindow.ubsan:print_stacktrace=1" \
    LSAN_OPTIONS="suppressions=$HERE/harlunewindow.lsan:print_suppressions=0" \
    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$UI_DIR/session.sh"
  UI_SESSION_PID=$LAB_PID
  lab_wait_for "$LAB_DIR/session.log" "session up" "$UI_SESSION_PID"
  local tries=100
  until [ -s "$UI_DIR/harlune.pid" ]; do
    ((tries-- > 0)) || fail "harlune did not start"
    sleep 0.1
  done
  HARLUNE_PID="$(cat "$UI_DIR/harlune.pid")"
}

# Runs a command in the UI's session (its display and bus).
in_session() { lab_c env UI_DIR="$UI_DIR" bash -c 'source "$UI_DIR/session.env" && "$@"' session "$@"; }

ui_log() { cat "$UI_DIR"/data/Kelvaron/harlune_* 2>/dev/null; }

ui_fail() {
  echo "--- harlune" >&2
  ui_log | tail -40 >&2
  echo "--- session" >&2
  tail -20 "$LAB_DIR/session.log" >&2
  fail "$*"
}

# Waits up to SECONDS for the COUNT-th line of the UI's log with TEXT.
wait_ui_log() {
  local text="$1" count="$2" tries=$(($3 * 10))
  while ((tries-- > 0)); do
    (($(ui_log | grep -cF -- "$text") >= count)) && return 0
    sleep 0.1
  done
  ui_fail "harlune did not log \"$text\" (${count}x) within $3 s"
}

# The line number of the first line of the UI's log with TEXT.
ui_line() { ui_log | grep -nF -m1 -- "$1" | cut -d: -f1; }

main() {
  command -v xvfb-run >/dev/null || lab_skip "no xvfb-run (scripts/install-deps.sh)"
  command -v xdotool >/dev/null || lab_skip "no xdotool (scripts/install-deps.sh)"
  command -v convert >/dev/null || lab_skip "no imagemagick (scripts/install-deps.sh)"
  command -v dbus-run-session >/dev/null || lab_skip "no dbus-run-session"
  /usr/bin/python3 -c 'import dbus, gi' 2>/dev/null || lab_skip "no python3-dbus (scripts/install-deps.sh)"
  KELVARON="$(program KELVARON app kelvaron)"
  FAKESERVICE="$(program FAKESERVICE tests/fakeservice fakeservice)"
  APICLIENT="$(program APICLIENT tests/apiclient apiclient)"
  HARLUNE="$(program HARLUNE harlune harlune)"
  service_lab_up
  write_settings_without_login "$SERVICE_PORT"
  cp "$PAGE" "$KV_RESOURCES/index.html"
  start_service 1
  wait_api
  echo "the service serves the test page"

  start_ui
  wait_ui_log "test page: loaded with wsPort 9330" 1 60
  wait_ui_log "type\":\"onShow\"" 1 20
  # Posted before the page was ready: after "ready", in posting order.
  local ready news stopped shown
  ready="$(ui_line "page reported ready")"
  news="$(ui_line 'test page: got {"data":{"events":null},"type":"setNewsEvents"}')"
  stopped="$(ui_line 'test page: got {"data":{"didStopService":false},"type":"setDidStopService"}')"
  shown="$(ui_line 'test page: got {"type":"onShow"}')"
  [ -n "$ready" ] && [ -n "$news" ] && [ -n "$stopped" ] && [ -n "$shown" ] ||
    ui_fail "a queued message is missing (ready $ready, news $news, stopped $stopped, shown $shown)"
  ((ready < news && news < stopped && stopped < shown)) ||
    ui_fail "queued messages out of order (ready $ready, news $news, stopped $stopped, shown $shown)"
  echo "the page got the queued messages after ready, in order"
  ui_log | grep -qF "test page: an object crossed" && ui_fail "a page message that is no string was taken"

  wait_log "server_auto_connect" 1 30
  echo "the page's connect command reached the service"

  # The page's question: Escape chooses the last of two buttons, "No".
  local prompt tries=100
  until prompt="$(in_session xdotool search --name '^Test prompt$' 2>/dev/null | head -1)" && [ -n "$prompt" ]; do
    ((tries-- > 0)) || ui_fail "no prompt window"
    sleep 0.1
  done
  in_session xdotool windowfocus --sync "$prompt" key --clearmodifiers Escape ||
    ui_fail "xdotool could not press Escape"
  wait_ui_log 'test page: got {"data":{"cbGuid":"test-group"},"type":"promptsNo"}' 1 20
  echo "the prompt was answered on screen and the page got promptsNo"

  local window
  window="$(in_session xdotool search --name '^harlune test page' | head -1)"
  [ -n "$window" ] || ui_fail "no window titled by the page"
  # The web view paints on its own schedule: just after the prompt closed,
  # on a loaded machine, the window can still show its blank background.
  # A page that never paints stays blank through every try.
  local colours deviation shots=50
  while :; do
    in_session import -window "$window" "$UI_DIR/shot.png" || ui_fail "no screenshot"
    colours="$(convert "$UI_DIR/shot.png" -format '%k' info:)"
    deviation="$(convert "$UI_DIR/shot.png" -colorspace gray -format '%[fx:standard_deviation]' info:)"
    ((colours > 8)) && awk -v d="$deviation" 'BEGIN { exit !(d > 0.05) }' && break
    ((shots-- > 0)) || ui_fail "the screenshot is blank ($colours colours, deviation $deviation)"
    sleep 0.1
  done
  echo "screenshot: $(identify -format '%wx%h' "$UI_DIR/shot.png"), $colours colours, deviation $deviation"

  local item service path
  item="$(grep -m1 '^registered ' "$UI_DIR/watcher.log")" || ui_fail "the tray icon did not register"
  read -r _ service path <<<"$item"
  local menu
  menu="$(in_session "$WATCHER" menu "$service" "$path")" || ui_fail "the tray menu could not be read"
  echo "tray menu: $(tr '\n' '|' <<<"$menu")"
  local labels
  labels="$(sed 's/^[0-9]* //' <<<"$menu" | tr '\n' '|')"
  [ "$labels" = "Show|-|Generate Logs|-|Exit and Stop Service|Exit|" ] || ui_fail "tray menu: $labels"

  # The web process dies: 5 s later a new one loads the page again.
  local web
  web="$(pgrep -P "$HARLUNE_PID" -f WebKitWebProcess | head -1)"
  [ -n "$web" ] || ui_fail "no web process under harlune"
  kill -KILL "$web"
  wait_ui_log "web process failed with WEB_PROCESS_CRASHED" 1 10
  wait_ui_log "retrying initialization" 1 15
  wait_ui_log "test page: loaded with wsPort 9330" 2 30
  wait_ui_log "page reported ready" 2 10
  echo "the page was reloaded after its web process was killed"

  # A later instance's in-app link reaches the page.
  lab_c env XDG_RUNTIME_DIR="$UI_DIR/run" XDG_DATA_HOME="$UI_DIR/data" HOME="$UI_DIR" \
    "$HARLUNE" "kelvaron://open/in-app/news" || ui_fail "the later instance failed"
  wait_ui_log 'test page: got {"data":{"isNative":true,"url":"kelvaron://open/in-app/news"},"type":"handleDeepLink"}' 1 20
  echo "a later instance's link reached the page"

  in_session "$WATCHER" click "$service" "$path" "Exit" || ui_fail "the Exit entry could not be clicked"
  lab_wait_for "$LAB_DIR/session.log" "harlune ended: 0" "$UI_SESSION_PID"
  echo "the tray's Exit ended the UI"
}

main "$@"
