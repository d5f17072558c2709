# service.sh: the service itself in a lab (netlab.sh, tunnel.sh), logged in
# against the fake service and allocated to the test tunnel server. Sourced
# after netlab.sh and tunnel.sh, not run.
#
#   program VARIABLE FOLDER NAME  a built program (or $VARIABLE)
#   service_lab_up                the lab most tests run in: made (a service
#                                 still running is killed at exit), link 1
#                                 with the tunnel server's host routes, the
#                                 test tunnel server and service_fake_start
#   service_fake_start            the fake service in the server namespace
#                                 (directory, login, allocation to the
#                                 tunnel server; more of its options in the
#                                 array SERVICE_FAKE_ARGS); sets
#                                 SERVICE_FAKE_PID, SERVICE_PORT and the
#                                 service's folders KV_DATA, KV_RESOURCES
#                                 (trusting the fake service's CA), KV_TEMP;
#                                 beside it the lab's name server
#                                 (service_resolver_start)
#   service_resolver_start        a name server at $SERVICE_RESOLVER_ADDRESS
#                                 in the server namespace that knows dir.test
#                                 (the fake service) and no other name; its
#                                 queries go to $LAB_DIR/resolver.log
#   write_settings_without_login PORT  those of a user who has not logged in
#   write_settings PORT           the settings of a user who logged in with an
#                                 older version and lets the service connect
#                                 at start to one server
#   start_service N               the service as its unit starts it, in the
#                                 client namespace (KV_PID), with the lab's
#                                 name server in its /etc/resolv.conf
#   wait_api                      wait until the local API answers
#   connect_over_api STREAM       as a user interface does: a client that
#                                 stays (its reports go to STREAM) logs in,
#                                 another asks to connect; waits until the
#                                 far end answers a ping through the tunnel
#   service_probe_listener ADDRESS PORT
#                                 a TCP listener (iperf3) on ADDRESS, an
#                                 address of the server namespace beyond
#                                 the tunnel, for connections probed from
#                                 the client namespace
#   stop_service                  SIGTERM, and wait for the end
#   wait_log TEXT COUNT SECONDS   wait for the COUNT-th log line with TEXT
#   kv_log                        the service's logs
#
# Needs $KELVARON, $FAKESERVICE and $LEGACYLOGIN, $USER_NAME, $USER_PASSWORD
# and $MAXIMUM_RETRY (the user's limit on the retry delay, in seconds);
# $KV_CONNECTION_SETTINGS (a flat JSON object) adds to or overrides the
# user's connection settings; the array SERVICE_FAKE_ARGS adds options of
# the fake service (its answers to further paths).

# Run (not sourced), e.g. with --help: print the comment above and stop.
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  sed -n '/^#/!q; s/^# \{0,1\}//p' "$0"
  exit 0
fi

program() {
  local variable="$1" folder="$2" name="$3" value="${!1:-}" root candidate
  if [ -n "$value" ]; then
    echo "$value"
    return
  fi
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  # The optimised build first, as for the tunnel's programs: the benchmark
  # measures the service that users run.
  for candidate in "$root"/build/bench "$root"/build/asan "$root"/build-asan "$root"/build; do
    [ -x "$candidate/$folder/$name" ] && { echo "$candidate/$folder/$name"; return; }
  done
  lab_fail "no $name program: build it or set $variable"
}

# The lab's name server: on the server's side and in a public test range,
# as a user's is, so that a look-up that leaks past the tunnel or the kill
# switch reaches it and shows in its log.
SERVICE_RESOLVER_ADDRESS=203.0.113.53

kv_log() { cat "$KV_TEMP"/kelvaron* 2>/dev/null; }

show_logs() {
  echo "--- service (last lines)" >&2
  kv_log | tail -60 >&2
  echo "--- tunnel server" >&2
  tail -15 "$LAB_DIR/server.log" >&2
  echo "--- fake service" >&2
  tail -8 "$LAB_DIR/fakeservice.log" >&2
  return 0
}

fail() {
  show_logs
  lab_fail "$*"
}

# Waits up to SECONDS for the COUNT-th line of the service's log that holds
# TEXT.
wait_log() {
  local text="$1" count="$2" seconds="$3" tries
  tries=$((seconds * 10))
  while ((tries-- > 0)); do
    (($(kv_log | grep -cF -- "$text") >= count)) && return 0
    lab_running "$KV_PID" || fail "the service ended while waiting for \"$text\""
    sleep 0.1
  done
  fail "\"$text\" (${count}x) did not appear within $seconds s"
}

service_lab_up() {
  KV_PID=""
  lab_init
  trap 'kill -KILL $KV_PID 2>/dev/null; lab_cleanup' EXIT
  lab_link 1
  tunnel_host_routes 1
  tunnel_server_start
  service_fake_start
}

service_fake_start() {
  [ -n "${SERVICE_FAKE_ARGS+x}" ] || SERVICE_FAKE_ARGS=()
  # The account's password is checked: a password the service mangled on
  # its way (a migration, an unseal) is refused as the real service would.
  lab_spawn s "$LAB_DIR/fakeservice.log" "$FAKESERVICE" --bind "$LAB_SERVER_ADDRESS" --login "$USER_NAME" \
    --account "$USER_NAME:$USER_PASSWORD" --server-ip "$LAB_SERVER_ADDRESS" --allocate "$LAB_SERVER_ADDRESS:$TUNNEL_UDP_PORT:$TUNNEL_TCP_PORT" \
    --server-token "$TUNNEL_KEY" --metric "$LAB_SERVER_ADDRESS=0.5" \
    --reply "/api/account/$USER_NAME=200:KELVARON_USER" --reply '/api/v1/globalSettings=200:{"speedtest":true}' \
    "${SERVICE_FAKE_ARGS[@]}"
  local service_pid=$LAB_PID
  SERVICE_FAKE_PID=$service_pid
  lab_wait_for "$LAB_DIR/fakeservice.log" "listening on" "$service_pid"
  local line ca
  line="$(grep -m1 "listening on" "$LAB_DIR/fakeservice.log")"
  SERVICE_PORT="$(sed -n 's/^listening on [^:]*:\([0-9]*\),.*/\1/p' <<<"$line")"
  ca="$(sed -n 's/.*, CA \(.*\)$/\1/p' <<<"$line")"
  [ -n "$SERVICE_PORT" ] && [ -f "$ca" ] || lab_fail "fake service: $line"
  KV_DATA="$LAB_DIR/data"
  KV_RESOURCES="$LAB_DIR/resources"
  KV_TEMP="$LAB_DIR/logs"
  mkdir -p "$KV_DATA" "$KV_RESOURCES" "$KV_TEMP"
  cp "$ca" "$KV_RESOURCES/cacert.pem"
  # Once per lab: a fake service started again keeps the name server.
  [ -f "$LAB_DIR/resolv.conf" ] || service_resolver_start
}

service_resolver_start() {
  lab_ip "$LAB_S" "addr add $SERVICE_RESOLVER_ADDRESS/32 dev lo"
  # The public DNS-over-HTTPS resolver the service asks first is not in the
  # lab: the server's side refuses addresses it does not have at once, as
  # a router without a route does, so that the service falls back to its
  # look-up instead of waiting for a connection time-out on every request.
  printf '%s\n' 'table inet lab_internet {' \
    ' chain prerouting { type filter hook prerouting priority 0;' \
    '  fib daddr type { local, broadcast, multicast } accept' \
    '  meta l4proto tcp reject with tcp reset' \
    '  reject with icmpx type host-unreachable' ' }' '}' | ip netns exec "$LAB_S" nft -f - ||
    lab_fail "the server side's refusal of addresses it does not have"
  lab_spawn s "$LAB_DIR/resolver.log" python3 -u "$(dirname "${BASH_SOURCE[0]}")/dnsprobe.py" serve \
    "$SERVICE_RESOLVER_ADDRESS" "dir.test=$LAB_SERVER_ADDRESS"
  lab_wait_for "$LAB_DIR/resolver.log" "dnsprobe: ready" "$LAB_PID"
  echo "nameserver $SERVICE_RESOLVER_ADDRESS" >"$LAB_DIR/resolv.conf"
}

# The service as its unit starts it, in the client namespace with a /etc of
# its own (an overlay), so that its DNS settings stay in the lab; the
# overlay's resolv.conf names the lab's name server.
start_service() {
  [ -f "$LAB_DIR/resolv.conf" ] || service_resolver_start
  mkdir -p "$LAB_DIR/etc$1"
  lab_spawn c "$LAB_DIR/kelvaron$1.out" unshare -m --propagation private sh -c \
    'mount -t tmpfs tmpfs "$0" && mkdir "$0/u" "$0/w" && cp "$1" "$0/u/resolv.conf" &&
     mount -t overlay overlay -o lowerdir=/etc,upperdir="$0/u",workdir="$0/w" /etc && shift && exec "$@"' \
    "$LAB_DIR/etc$1" "$LAB_DIR/resolv.conf" "$KELVARON" -d "$KV_DATA" -r "$KV_RESOURCES" -g "$KV_TEMP" -n
  KV_PID=$LAB_PID
}

# The local API listens once the service is up; until then the handshake
# fails. Needs $APICLIENT.
wait_api() {
  local tries=100
  until lab_c timeout 5 "$APICLIENT" --timeout 500 '["request_current_state",{}]' >/dev/null 2>&1; do
    ((tries-- > 0)) || fail "the local API did not answer"
    sleep 0.1
  done
}

# A service started without a login (write_settings_without_login), logged
# in and connected over the local API. Needs $APICLIENT, $TUNNEL_INNER_SERVER.
connect_over_api() {
  wait_api
  lab_spawn c "$1" "$APICLIENT" --timeout 120000 \
    "[\"login\",{\"username\":\"$USER_NAME\",\"password\":\"$USER_PASSWORD\"}]"
  wait_log "Current state set to LOGGED_IN" 1 60
  lab_c timeout 20 "$APICLIENT" --timeout 1000 '["server_auto_connect",{"server":"auto"}]' >/dev/null ||
    fail "the connect request was not taken"
  wait_log "Current state set to CONNECTED" 1 90
  local deadline=$((SECONDS + 15))
  until lab_c ping -n -c 1 -W 1 "$TUNNEL_INNER_SERVER" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || fail "no ping through the tunnel"
  done
}

service_probe_listener() {
  lab_ip "$LAB_S" "addr add $1/32 dev lo"
  lab_spawn s "$LAB_DIR/iperf.log" iperf3 -s --forceflush -B "$1" -p "$2"
  lab_wait_for "$LAB_DIR/iperf.log" "Server listening" "$LAB_PID"
}

stop_service() {
  kill -TERM "$KV_PID" 2>/dev/null
  local tries=0
  while lab_running "$KV_PID" && ((tries++ < 300)); do
    sleep 0.1
  done
  if lab_running "$KV_PID"; then
    service_stacks >&2
    fail "the service did not stop"
  fi
  wait "$KV_PID" 2>/dev/null
  KV_PID=""
}

# Where the service waits, for whoever reads a failure: each thread's state
# and kernel stack, then the user-space stacks.
service_stacks() {
  local task
  echo "pid $KV_PID: $(cut -c1-80 /proc/"$KV_PID"/stat 2>&1)"
  for task in /proc/"$KV_PID"/task/*; do
    echo "task ${task##*/} $(cat "$task/comm" 2>/dev/null) state $(awk '{print $3}' "$task/stat" 2>/dev/null)" \
      "wchan $(cat "$task/wchan" 2>/dev/null)"
    head -8 "$task/stack" 2>/dev/null | sed 's/^/    /'
  done
  command -v gdb >/dev/null && timeout 60 gdb -p "$KV_PID" -batch -ex "thread apply all bt 16" 2>&1 |
    grep -E '^(Thread|#)|ptrace|attach' | head -200
}

write_settings() {
  local port="$1" login extra
  login="$("$LEGACYLOGIN" "$USER_NAME" "$USER_PASSWORD")" || lab_fail "legacylogin"
  extra="$(sed 's/^[[:space:]]*{//; s/}[[:space:]]*$//' <<<"${KV_CONNECTION_SETTINGS:-}")"
  cat >"$KV_DATA/settings.txt" <<JSON
{"settings_version":5,"allow_connect":true,"login_settings":$login,
 "directory_domain":"dir.test:$port",
 "connection_settings":{"startup_connect":true,"enable_default_route":true,"maximum_connect_retry":$MAXIMUM_RETRY${extra:+,$extra}},
 "privacy_settings":{"killswitch":true,"dnsleak":true,"ipleak":true},
 "server_settings":{"connect_to_best_method":"country","connect_country":"us|new_york|1"}}
JSON
}

# Settings of a user who has not logged in yet: a client of the local API
# logs in and connects.
write_settings_without_login() {
  mkdir -p "$KV_DATA"
  cat >"$KV_DATA/settings.txt" <<JSON
{"settings_version":5,"allow_connect":true,
 "directory_domain":"dir.test:$1",
 "connection_settings":{"enable_default_route":true,"maximum_connect_retry":$MAXIMUM_RETRY},
 "privacy_settings":{"killswitch":true,"dnsleak":true,"ipleak":true},
 "server_settings":{"connect_to_best_method":"country","connect_country":"us|new_york|1"}}
JSON
}
