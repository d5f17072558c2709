#!/usr/bin/env bash
# The bond at work on this machine, with no account and no server of yours.
#
# Builds what it needs (release), then makes a lab of network namespaces:
# a client with two links of different rates and delays to a server. In the
# server namespace run the fake service (directory, login, server list) and
# the test tunnel server; in the client namespace runs the real `kelvaron`
# with its default settings (default routes through the tunnel, leak filters
# and kill switch on, its own copy of /etc). The command-line client
# (quorvel) logs in and connects, a TCP flow (iperf3) runs through the
# tunnel, and once a second each link's rate, the tunnel's rate, and the
# session's state and connections as quorvel's statistics stream reports
# them are printed. Ctrl+C (or q) stops it all and removes the lab; nothing of it
# stays on the host.
#
# Needs root (namespaces), ip, tc, iperf3.
set -uo pipefail

usage() {
  cat <<'EOF'
usage: scripts/demo.sh [options]

Shows the bonded tunnel at work in a lab of network namespaces on this
machine: two links, the fake service, the test tunnel server and the real
kelvaron service, logged in and connected with its command-line client
quorvel, a TCP flow through the tunnel. Ctrl+C or q stops and removes everything.

  --rate1 RATE      link 1's rate, as tc reads it (default 40mbit)
  --rate2 RATE      link 2's rate (default 15mbit)
  --delay1 TIME     link 1's one-way delay (default 10ms)
  --delay2 TIME     link 2's one-way delay (default 40ms)
  --cut SECONDS     cut link 1 that many seconds after the tunnel is up
  --restore SECONDS bring a cut link 1 back that many seconds after the cut
  --duration SECONDS
                    stop by itself that many seconds after the tunnel is up
  --no-build        do not build; use the programs named by KELVARON,
                    FAKESERVICE, TUNNELSERVER, QUORVEL and LINKBRIDGE, or
                    those of build/demo
  -h, --help        this text

Keys while it runs: 1 or 2 cuts or restores that link, q stops.
Environment: JOBS sets the build's parallel jobs (default: all processors).
EOF
}

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
RATE1=40mbit RATE2=15mbit DELAY1=10ms DELAY2=40ms
CUT="" RESTORE="" DURATION="" BUILD=1
while (($#)); do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --rate1 | --rate2 | --delay1 | --delay2 | --cut | --restore | --duration)
      (($# >= 2)) || { echo "demo: $1 needs a value" >&2; exit 2; }
      case "$1" in
        --rate1) RATE1="$2" ;;
        --rate2) RATE2="$2" ;;
        --delay1) DELAY1="$2" ;;
        --delay2) DELAY2="$2" ;;
        --cut) CUT="$2" ;;
        --restore) RESTORE="$2" ;;
        --duration) DURATION="$2" ;;
      esac
      shift 2 ;;
    --no-build) BUILD=""; shift ;;
    *) echo "demo: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
for value in "$CUT" "$RESTORE" "$DURATION"; do
  [[ -z "$value" || "$value" =~ ^[0-9]+$ ]] || { echo "demo: seconds must be a whole number, not \"$value\"" >&2; exit 2; }
done
for value in "$RATE1" "$RATE2"; do
  [[ "$value" =~ ^[0-9]+(\.[0-9]+)?[kmg]?bit$ ]] || { echo "demo: a rate reads like 20mbit, not \"$value\"" >&2; exit 2; }
done
for value in "$DELAY1" "$DELAY2"; do
  [[ "$value" =~ ^[0-9]+(\.[0-9]+)?(us|ms|s)?$ ]] || { echo "demo: a delay reads like 20ms, not \"$value\"" >&2; exit 2; }
done

[ "$(id -u)" -eq 0 ] || { echo "demo: needs root (it makes network namespaces)" >&2; exit 1; }

if [ -n "$BUILD" ]; then
  "$ROOT/scripts/install-deps.sh" || exit 1
  export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true
  echo "== building (release, ${JOBS:-$(nproc)} jobs; JOBS= sets them)"
  cmake --preset demo -S "$ROOT" >/dev/null || exit 1
  # The build prints how far it is ([ n%]) as it goes.
  cmake --build "$ROOT/build/demo" -j "${JOBS:-$(nproc)}" \
    --target kelvaron fakeservice tunnelserver quorvel linkbridge || exit 1
fi
for tool in iperf3 ip tc; do
  command -v "$tool" >/dev/null 2>&1 || { echo "demo: no $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# A program given by its variable, or the demo build's; a missing one is
# named.
demo_program() {
  local variable="$1" path="$2" value="${!1:-}"
  [ -n "$value" ] || value="$ROOT/build/demo/$path"
  [ -x "$value" ] || { echo "demo: no $(basename "$path") program at $value: build it or set $variable" >&2; exit 1; }
  echo "$value"
}
KELVARON="$(demo_program KELVARON app/kelvaron)" || exit 1
FAKESERVICE="$(demo_program FAKESERVICE tests/fakeservice/fakeservice)" || exit 1
TUNNELSERVER="$(demo_program TUNNELSERVER tests/tunnelserver/tunnelserver)" || exit 1
QUORVEL="$(demo_program QUORVEL quorvel/quorvel)" || exit 1
LINKBRIDGE="$(demo_program LINKBRIDGE tests/linkbridge/linkbridge)" || exit 1
export LINKBRIDGE TUNNELSERVER

source "$ROOT/tests/e2e/netlab.sh"
source "$ROOT/tests/e2e/tunnel.sh"
source "$ROOT/tests/e2e/service.sh"

USER_NAME="demo@example.com"
USER_PASSWORD="demo password"
KV_PID=""
FLOW_PID=""
STATS_PID=""
TERMINAL=""
[ -t 0 ] && TERMINAL=1

# Stops the service first (SIGTERM: it takes its adapter, routes and filters
# away itself), then the rest of the lab; the namespaces go with it.
demo_cleanup() {
  trap - EXIT INT TERM HUP
  [ -n "$TERMINAL" ] && stty sane 2>/dev/null
  echo "== stopping"
  [ -n "$FLOW_PID" ] && kill "$FLOW_PID" 2>/dev/null
  [ -n "$STATS_PID" ] && kill "$STATS_PID" 2>/dev/null
  if [ -n "$KV_PID" ]; then
    kill -TERM "$KV_PID" 2>/dev/null
    local tries=100
    while lab_running "$KV_PID" && ((tries-- > 0)); do sleep 0.1; done
    kill -KILL "$KV_PID" 2>/dev/null
    wait "$KV_PID" 2>/dev/null
  fi
  lab_cleanup
  echo "== removed: namespaces $LAB-*, their links, the service's folders under $LAB_DIR"
}

lab_init
trap demo_cleanup EXIT
trap 'exit 130' INT TERM HUP
echo "== lab $LAB: link 1 $RATE1 $DELAY1, link 2 $RATE2 $DELAY2 (namespaces $LAB_C, $LAB_S)"
lab_link 1 --tbf "$RATE1" --bridge --delay "$DELAY1"
lab_link 2 --tbf "$RATE2" --bridge --delay "$DELAY2"
tunnel_host_routes 2
tunnel_server_start
service_fake_start

# The settings of a user who has not logged in: the defaults, plus where the
# (fake) service's directory is and which server to take.
cat >"$KV_DATA/settings.txt" <<JSON
{"settings_version":5,"allow_connect":true,
 "directory_domain":"dir.test:$SERVICE_PORT",
 "connection_settings":{"enable_default_route":true},
 "privacy_settings":{"killswitch":true,"dnsleak":true,"ipleak":true},
 "server_settings":{"connect_to_best_method":"country","connect_country":"us|new_york|1"}}
JSON
echo "== starting kelvaron ($KELVARON)"
start_service 1
tries=300
until lab_c timeout 5 "$QUORVEL" -s state >/dev/null 2>&1; do
  ((tries-- > 0)) || fail "the local API did not answer"
  lab_running "$KV_PID" || fail "the service ended at start"
  sleep 0.1
done
# Each quorvel run prints the service's answer as JSON (-s: on one line).
# The password goes in at quorvel's prompt, never on a command line.
echo "== logging in: quorvel login $USER_NAME"
wait_log "default network {" 1 60
lab_c timeout 70 "$QUORVEL" -s login "$USER_NAME" <<<"$USER_PASSWORD" || fail "the login was refused"
echo
echo "== connecting: quorvel connect (the server the settings name)"
lab_c timeout 70 "$QUORVEL" -s connect || fail "the connect was refused"

# The flow: one iperf3 server for the whole run, a client started again
# whenever its test ends (a cut link can end it).
lab_spawn s "$LAB_DIR/iperf-server.log" iperf3 -s --forceflush -B "$TUNNEL_INNER_SERVER" -p 5201
lab_wait_for "$LAB_DIR/iperf-server.log" "Server listening" "$LAB_PID"
lab_c bash -c 'while :; do iperf3 -c "$0" -p 5201 -t 3600 >/dev/null 2>&1; sleep 0.5; done' \
  "$TUNNEL_INNER_SERVER" &
FLOW_PID=$!

# The statistics stream, until the demo ends: state, adapters and
# connection records as the service reports them, one per line.
lab_c "$QUORVEL" -s stats >"$LAB_DIR/stats.jsonl" 2>&1 &
STATS_PID=$!

cat <<EOF
== connected. From another terminal, ask the service yourself:
     sudo ip netns exec $LAB_C $QUORVEL state
     sudo ip netns exec $LAB_C $QUORVEL show adapters
     sudo ip netns exec $LAB_C $QUORVEL stats 5     (the statistics stream, 5 s)
   its logs: $KV_TEMP
EOF
[ -n "$TERMINAL" ] && echo "   keys: 1 / 2 cut or restore that link, q stops (so does Ctrl+C)"

# Bytes both ways of l1, l2 and the adapter, then whether l1 and l2 are up
# or cut: one line, in one look.
counters() {
  local dev dir files=()
  for dev in l1 l2 kelvaron; do
    for dir in tx rx; do files+=("/sys/class/net/$dev/statistics/${dir}_bytes"); done
  done
  lab_c awk 'FNR == 1 && NR <= 6 { total += $1; if (NR % 2 == 0) { printf "%d ", total; total = 0 } }
    NR > 6 { printf "%s ", $1 == "up" ? "up" : "cut" } END { print "" }' \
    "${files[@]}" /sys/class/net/l1/operstate /sys/class/net/l2/operstate 2>/dev/null
}
# Mbit/s of a byte count over MICROSECONDS.
mbit() { awk -v b="$1" -v us="$2" 'BEGIN { printf "%6.1f", (us > 0 ? b * 8 / us : 0) }'; }
now_us() { local t="${EPOCHREALTIME/./}"; echo "$((10#$t))"; }
# The session's state and the tunnel's connections that are up, from the
# newest records of quorvel's statistics stream (read from its end: the
# stream grows all the time, a state record comes only with a change).
newest() { tac "$LAB_DIR/stats.jsonl" 2>/dev/null | grep -m 1 "^\[\"$1\","; }
state() {
  local s
  s="$(newest state | sed -n 's/^\["state",{"state":"\([A-Z_]*\)"}\]$/\1/p')"
  echo "${s:--}"
}
connections() { newest connection_stats | grep -o '"connected":true' | wc -l; }
link_up() { [ "$(lab_c cat "/sys/class/net/l$1/operstate" 2>/dev/null)" = up ] && echo up || echo cut; }
toggle_link() {
  if [ "$(link_up "$1")" = up ]; then
    lab_c ip link set dev "l$1" down
    echo "-- link $1 cut"
  else
    lab_c ip link set dev "l$1" up
    # The link's default route went with it (link 1 the preferred one).
    local metric=()
    (($1 > 1)) && metric=(metric $((100 * $1)))
    lab_c ip route replace default via "10.200.$1.2" dev "l$1" "${metric[@]}" 2>/dev/null
    echo "-- link $1 restored"
  fi
}

echo "  time   link 1 Mbit/s   link 2 Mbit/s   tunnel Mbit/s   state         connections"
read -r l1 l2 tun _ <<<"$(counters)"
start_us="$(now_us)" last_us="$start_us"
elapsed=0 cut_at=""
while :; do
  key=""
  if [ -n "$TERMINAL" ]; then
    read -r -s -n 1 -t 1 key
  else
    sleep 1
  fi
  elapsed=$((elapsed + 1))
  read -r n1 n2 ntun up1 up2 <<<"$(counters)"
  t="$(now_us)"
  # Rates over the time that really passed: a busy machine stretches a second.
  printf '%5ds   %6s %-6s   %6s %-6s   %6s          %-13s %s\n' "$(((t - start_us) / 1000000))" \
    "$(mbit $((n1 - l1)) $((t - last_us)))" "$up1" "$(mbit $((n2 - l2)) $((t - last_us)))" "$up2" \
    "$(mbit $((ntun - tun)) $((t - last_us)))" "$(state)" "$(connections)"
  l1="$n1" l2="$n2" tun="$ntun" last_us="$t"
  lab_running "$KV_PID" || fail "the service ended"
  case "$key" in
    1 | 2) toggle_link "$key" ;;
    q | Q) break ;;
  esac
  if [ -n "$CUT" ] && ((elapsed == CUT)); then
    toggle_link 1
    cut_at=$elapsed
  fi
  if [ -n "$RESTORE" ] && [ -n "$cut_at" ] && ((elapsed == cut_at + RESTORE)); then
    toggle_link 1
  fi
  [ -n "$DURATION" ] && ((elapsed >= DURATION)) && break
done
exit 0
