# tunnel.sh: the bonded tunnel between the namespaces of a lab (netlab.sh).
# Sourced after netlab.sh, not run. The test tunnel server runs in the server
# namespace with its TUN device "kvtun" (10.202.0.1), the client driver in the
# client namespace with its adapter "kelvaron" (10.202.0.2), one network per
# client link. Programs: $TUNNELSERVER and $CLIENTDRIVER, or found beside a
# build tree like the link bridge.
#
#   tunnel_server_start [server options...]
#                               start the server alone
#   tunnel_start [server options...] -- [driver options...]
#                               start both, wait for the tunnel; the driver
#                               bonds l1..lN and is given every listener of
#                               the server
#   tunnel_wait_connections N   wait until the driver reports N usable
#                               connections or more
#   tunnel_certs                a CA and a certificate for tunnel.test in
#                               $LAB_DIR (for the websocket listener)
#   tunnel_stop                 end both (their counters land in the logs)
#   tunnel_host_routes N        route the client's N links as a host does:
#                               a default route per link (link 1 preferred)
#                               and no source routing, so that only its
#                               binding keeps a transport socket on its link

# Run (not sourced), e.g. with --help: print the comment above and stop.
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  sed -n '/^#/!q; s/^# \{0,1\}//p' "$0"
  exit 0
fi

TUNNEL_INNER_SERVER=10.202.0.1
TUNNEL_KEY="kv-e2e-token-0123456789"
TUNNEL_UDP_PORT=4500
TUNNEL_TCP_PORT=4501
TUNNEL_WS_PORT=4443

tunnel_find_program() {
  local variable="$1" folder="$2" value="${!1:-}"
  if [ -n "$value" ]; then
    echo "$value"
    return
  fi
  local root candidate
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  for candidate in "$root"/build/bench "$root"/build-asan "$root"/build/asan "$root"/build; do
    if [ -x "$candidate/tests/$folder/$folder" ]; then
      echo "$candidate/tests/$folder/$folder"
      return
    fi
  done
  lab_fail "no $folder program: build it or set $variable"
}

tunnel_certs() {
  local d="$LAB_DIR"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj "/CN=kelvaron test CA" -keyout "$d/ca.key" -out "$d/cacert.pem" >/dev/null 2>&1 &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=tunnel.test" \
      -keyout "$d/server.key" -out "$d/server.csr" >/dev/null 2>&1 &&
    printf 'subjectAltName=DNS:tunnel.test\n' >"$d/server.ext" &&
    openssl x509 -req -in "$d/server.csr" -CA "$d/cacert.pem" -CAkey "$d/ca.key" -CAcreateserial -days 1 \
      -extfile "$d/server.ext" -out "$d/server.pem" >/dev/null 2>&1 ||
    lab_fail "cannot make the test certificates (openssl)"
}

# tunnel_server_start [server options...]
# The server alone (TUNNEL_SERVER_PID), its key in $LAB_DIR/key. It listens
# on UDP and TCP always and on the websocket port when $LAB_DIR/server.pem
# exists (tunnel_certs).
tunnel_server_start() {
  local server
  server="$(tunnel_find_program TUNNELSERVER tunnelserver)" || exit 1
  printf '%s\n' "$TUNNEL_KEY" >"$LAB_DIR/key"
  chmod 600 "$LAB_DIR/key"
  local listeners=(--udp "$LAB_SERVER_ADDRESS:$TUNNEL_UDP_PORT" --tcp "$LAB_SERVER_ADDRESS:$TUNNEL_TCP_PORT")
  if [ -f "$LAB_DIR/server.pem" ]; then
    listeners+=(--websocket "$LAB_SERVER_ADDRESS:$TUNNEL_WS_PORT" --cert "$LAB_DIR/server.pem"
      --cert-key "$LAB_DIR/server.key")
  fi
  lab_spawn s "$LAB_DIR/server.log" "$server" --key-file "$LAB_DIR/key" "${listeners[@]}" --tun kvtun "$@"
  TUNNEL_SERVER_PID=$LAB_PID
  lab_wait_for "$LAB_DIR/server.log" "tunnelserver: ready" "$TUNNEL_SERVER_PID"
  lab_ip "$LAB_S" "addr add $TUNNEL_INNER_SERVER/24 dev kvtun" "link set dev kvtun up"
}

# tunnel_start [server options...] -- [driver options...]
tunnel_start() {
  local server_args=() driver_args=() n
  while (($#)) && [ "$1" != -- ]; do
    server_args+=("$1")
    shift
  done
  (($#)) && shift
  driver_args=("$@")
  local driver
  driver="$(tunnel_find_program CLIENTDRIVER clientdriver)" || exit 1
  local candidates=(--server "udp:$LAB_SERVER_ADDRESS:$TUNNEL_UDP_PORT"
    --server "tcp:$LAB_SERVER_ADDRESS:$TUNNEL_TCP_PORT")
  if [ -f "$LAB_DIR/server.pem" ]; then
    candidates+=(--server "https:$LAB_SERVER_ADDRESS:$TUNNEL_WS_PORT" --ca "$LAB_DIR/cacert.pem")
  fi
  tunnel_server_start "${server_args[@]}"

  local networks=()
  for n in $(ip -n "$LAB_C" -o link show | sed -n 's/^[0-9]*: \(l[0-9]*\)@.*/\1/p'); do
    networks+=(--network "$n")
  done
  lab_spawn c "$LAB_DIR/client.log" "$driver" --key-file "$LAB_DIR/key" "${candidates[@]}" "${networks[@]}" \
    "${driver_args[@]}"
  TUNNEL_DRIVER_PID=$LAB_PID
  lab_wait_for "$LAB_DIR/client.log" "clientdriver: connected" "$TUNNEL_DRIVER_PID"
}

# Waits (bounded) until the driver's last report names N usable connections
# or more.
tunnel_wait_connections() {
  local want="$1" tries=200 last count
  while ((tries-- > 0)); do
    last="$(grep 'clientdriver: connected, ' "$LAB_DIR/client.log" | tail -1)"
    count="$(sed -n 's/^clientdriver: connected, \([0-9]*\) connections$/\1/p' <<<"$last")"
    [ -n "$count" ] && ((count >= want)) && return 0
    lab_running "$TUNNEL_DRIVER_PID" || break
    sleep 0.05
  done
  tail -20 "$LAB_DIR/client.log" >&2
  lab_fail "the tunnel did not reach $want usable connections (last: ${last:-none})"
}

tunnel_stop() {
  [ -n "${TUNNEL_DRIVER_PID:-}" ] && lab_stop "$TUNNEL_DRIVER_PID"
  [ -n "${TUNNEL_SERVER_PID:-}" ] && lab_stop "$TUNNEL_SERVER_PID"
  TUNNEL_DRIVER_PID=""
  TUNNEL_SERVER_PID=""
}

tunnel_host_routes() {
  local n commands=()
  for ((n = 1; n <= $1; n++)); do
    commands+=("rule del from 10.200.$n.1 table $((100 + n)) priority $((100 + n))")
    ((n > 1)) && commands+=("route add default via 10.200.$n.2 dev l$n metric $((100 * n))")
  done
  lab_ip "$LAB_C" "${commands[@]}"
}
