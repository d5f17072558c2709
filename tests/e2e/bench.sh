#!/usr/bin/env bash
# Throughput benchmark over two or three links between namespaces (see netlab.sh):
# one TCP flow (iperf3) over each link alone, over both with MPTCP, over both
# through the bonded tunnel as the client driver runs it, and over both
# through the service itself (logged in against the fake service, allocated
# to the test tunnel server, as a user runs it); median of several runs,
# with the CPU each side used. First with the links shaped (40 and 20 Mbit/s by
# default), then unshaped, where the rate is bound by the CPU.
#
# Run as root from the repository root:  tests/e2e/bench.sh [options]
# It is a measurement, not a test: it passes or fails nothing.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/netlab.sh"
source "$HERE/tunnel.sh"
source "$HERE/service.sh"

RUNS=3
SECONDS_PER_RUN=10
RATES=(40mbit 20mbit)
SETS=(shaped unshaped)
SHAPER=tbf
DELAYS=()
LOSSES=()
TUNNEL_SETTINGS='{}'
CC=""
FLOWS=1
SAMPLE_SOCKETS=0
CAPTURE=0
USER_NAME="user@example.com"
USER_PASSWORD="correct horse"
MAXIMUM_RETRY=2

usage() {
  cat <<EOF
Usage: $0 [--runs N] [--seconds S] [--rates "R1 R2 [R3]"] [--only shaped|unshaped|cut|service]
          [--shaper tbf|bridge] [--delays "D1 D2 [D3]"] [--loss "L1 L2 [L3]"]
          [--tunnel-settings JSON] [--cc NAME] [--flows N] [--sample-sockets] [--capture]
  --runs N         runs per measurement; the median is reported (default $RUNS)
  --seconds S      length of each run (default $SECONDS_PER_RUN)
  --rates "R1 R2 [R3]"
                   the links' rates, tc syntax; a third rate adds a third
                   link (default "${RATES[*]}")
  --only SET       only the shaped or only the unshaped links, or only the
                   stalls a cut of either link costs (shaped links), or
                   only the service's flow over the shaped links
  --shaper KIND    shape with tbf on the veth ends (default) or with the
                   linkbridge program in a middle namespace
  --delays "D1 D2 [D3]"
                   one-way delays of the links, one per rate, linkbridge
                   syntax (e.g. "20ms 60ms"); shapes with the linkbridge
  --loss "L1 L2 [L3]"
                   random loss of the links in % each way, one per rate,
                   linkbridge syntax (e.g. "0 10"); shapes with the linkbridge
  --tunnel-settings JSON
                   the client's connection settings for the tunnel and service runs,
                   e.g. '{"transport_mode":"udp"}' (default: the defaults)
  --cc NAME        TCP congestion control of every socket in the lab (the
                   flows', MPTCP's and the tunnel's TCP links), e.g. cubic,
                   the default of most systems (default: this machine's);
                   one the machine does not allow namespaces to pick
                   (net.ipv4.tcp_allowed_congestion_control) is allowed
                   first, which the bench says
  --flows N        parallel TCP flows of each throughput run (iperf3 -P;
                   default 1); the cut and ping runs keep one flow. With
                   one flow the shaped set adds a row of four flows side
                   by side through the service
  --sample-sockets every 0.1 s of each tunnel, service and cut run, the client
                   namespace's TCP sockets (ss -tinm) into ss.log of the
                   lab's folder, and after the run both sides' adapter and
                   TCP counters; keep it with LAB_KEEP=1 and read it with
                   tests/e2e/flow_timeline.py
  --capture        the headers of each tunnel, service and cut run's flows as
                   they enter the client's adapter and leave the server's
                   (tcpdump) into flow-N-client.pcap and flow-N-server.pcap
                   of the lab's folder; keep them with LAB_KEEP=1 and read
                   them with tests/e2e/flow_crossing.py
Needs root, iperf3, and mptcpize (Debian's mptcpd) for the MPTCP runs.
EOF
}

while (($#)); do
  case "$1" in
    --runs) RUNS="$2"; shift 2 ;;
    --seconds) SECONDS_PER_RUN="$2"; shift 2 ;;
    --rates) read -r -a RATES <<<"$2"; shift 2 ;;
    --only) SETS=("$2"); shift 2 ;;
    --shaper) SHAPER="$2"; shift 2 ;;
    --delays) read -r -a DELAYS <<<"$2"; SHAPER=bridge; shift 2 ;;
    --loss) read -r -a LOSSES <<<"$2"; SHAPER=bridge; shift 2 ;;
    --tunnel-settings) TUNNEL_SETTINGS="$2"; shift 2 ;;
    --cc) CC="$2"; shift 2 ;;
    --flows) FLOWS="$2"; shift 2 ;;
    --sample-sockets) SAMPLE_SOCKETS=1; shift ;;
    --capture) CAPTURE=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
[[ "$RUNS" =~ ^[1-9][0-9]?$ && "$SECONDS_PER_RUN" =~ ^[1-9][0-9]{0,2}$ ]] ||
  { echo "--runs 1..99 and --seconds 1..999" >&2; exit 2; }
[[ "$FLOWS" =~ ^[1-9][0-9]?$ ]] || { echo "--flows 1..99" >&2; exit 2; }
((CAPTURE == 0)) || command -v tcpdump >/dev/null ||
  { echo "bench: --capture needs tcpdump (scripts/install-deps.sh installs it)" >&2; exit 1; }
LINKS=${#RATES[@]}
((LINKS == 2 || LINKS == 3)) || { echo "--rates wants two or three rates" >&2; exit 2; }
((${#DELAYS[@]} == 0 || ${#DELAYS[@]} == LINKS)) || { echo "--delays wants one delay per rate" >&2; exit 2; }
((${#LOSSES[@]} == 0 || ${#LOSSES[@]} == LINKS)) || { echo "--loss wants one loss per rate" >&2; exit 2; }
[[ "$SHAPER" == tbf || "$SHAPER" == bridge ]] || { usage >&2; exit 2; }
for set in "${SETS[@]}"; do
  [[ "$set" == shaped || "$set" == unshaped || "$set" == cut || "$set" == service ]] || { usage >&2; exit 2; }
done

reason="$(lab_skip_reason)"
[ -z "$reason" ] || { echo "bench: $reason" >&2; exit 1; }
if [ -n "$CC" ]; then
  # A namespace may only pick an algorithm the machine allows (the list is
  # the machine's, not a namespace's): allow it first, and say so.
  allowed="$(sysctl -n net.ipv4.tcp_allowed_congestion_control 2>/dev/null)"
  if [[ " $allowed " != *" $CC "* ]]; then
    sysctl -qw net.ipv4.tcp_allowed_congestion_control="$allowed $CC" 2>/dev/null ||
      { echo "bench: no congestion control $CC (not available to allow: $(sysctl -n net.ipv4.tcp_available_congestion_control 2>/dev/null))" >&2; exit 1; }
    echo "bench: allowed congestion control $CC for the lab's namespaces (net.ipv4.tcp_allowed_congestion_control was \"$allowed\", now \"$(sysctl -n net.ipv4.tcp_allowed_congestion_control)\"; it stays allowed)"
  fi
fi
command -v iperf3 >/dev/null || { echo "bench: no iperf3 (scripts/install-deps.sh)" >&2; exit 1; }
MPTCP=""
if ! command -v mptcpize >/dev/null; then
  MPTCP="no mptcpize (Debian package mptcpd)"
elif [ "$(sysctl -n net.mptcp.enabled 2>/dev/null)" != 1 ]; then
  MPTCP="the kernel has no MPTCP (net.mptcp.enabled)"
fi

# Client and server over LINKS links; link N shaped to RATES[N-1] unless
# unshaped. MPTCP: the client opens a subflow from each further link's
# address.
build_lab() {
  local set="$1" n
  lab_init
  if [ -n "$CC" ]; then
    local side
    for side in lab_c lab_s; do
      "$side" sysctl -qw net.ipv4.tcp_congestion_control="$CC" || lab_fail "no congestion control $CC"
    done
  fi
  for ((n = 1; n <= LINKS; n++)); do
    if [ "$set" = unshaped ]; then
      lab_link "$n"
    elif [ "$SHAPER" = tbf ]; then
      lab_link "$n" --tbf "${RATES[n - 1]}"
    else
      local impair=(--rate "${RATES[n - 1]}")
      ((${#DELAYS[@]})) && impair+=(--delay "${DELAYS[n - 1]}")
      ((${#LOSSES[@]})) && impair+=(--loss "${LOSSES[n - 1]}" --seed "$n")
      lab_link "$n" --bridge "${impair[@]}"
    fi
  done
  if [ -z "$MPTCP" ]; then
    local endpoints=()
    for ((n = 2; n <= LINKS; n++)); do endpoints+=("mptcp endpoint add 10.200.$n.1 dev l$n subflow"); done
    lab_ip "$LAB_C" "mptcp limits set subflow $LINKS add_addr_accepted $LINKS" "${endpoints[@]}"
    lab_ip "$LAB_S" "mptcp limits set subflow $LINKS add_addr_accepted $LINKS"
  fi
}

# One iperf3 run from the client to the server address; prints
# "RATE CLIENT_CPU SERVER_CPU" (Mbit/s received, % of one core) or nothing.
# PREFIX (e.g. "mptcpize run") wraps both ends.
iperf_run() {
  local source="$1" prefix="$2" log="$LAB_DIR/iperf.log" server_log="$LAB_DIR/server.log"
  lab_spawn s "$server_log" timeout $((SECONDS_PER_RUN + 30)) $prefix iperf3 -s -1 --forceflush \
    -B "$LAB_SERVER_ADDRESS" -p 5201
  local server=$LAB_PID
  lab_wait_for "$server_log" "Server listening" "$server" || return
  lab_c timeout $((SECONDS_PER_RUN + 30)) $prefix iperf3 -c "$LAB_SERVER_ADDRESS" -B "$source" \
    -p 5201 -t "$SECONDS_PER_RUN" -P "$FLOWS" -V -f m >"$log" 2>&1
  lab_stop "$server"
  # The receiver's seconds of every run, for a kept lab (LAB_KEEP=1), to
  # set a link's or MPTCP's first seconds beside the tunnel's.
  { echo "RUN from $source${prefix:+ ($prefix)}"; cat "$server_log"; } >>"$LAB_DIR/plain-server-runs.log" 2>/dev/null
  awk '
    /receiver$/ { for (i = 1; i < NF; i++) if ($(i + 1) == "Mbits/sec") rate = $i }
    /^CPU Utilization:/ {
      for (i = 1; i <= NF; i++) {
        if ($i == "local/sender") { local = $(i + 1) }
        if ($i == "remote/receiver") { remote = $(i + 1) }
      }
    }
    END { if (rate != "") { gsub("%", "", local); gsub("%", "", remote); print rate, local, remote } }
  ' "$log"
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# measure LABEL COMMAND...: runs COMMAND (which prints "RATE CPU CPU") RUNS
# times and reports the medians.
measure() {
  local label="$1" rates=() clients=() servers=() i line
  shift
  LAST_MEDIAN=""
  for ((i = 1; i <= RUNS; i++)); do
    line="$("$@")"
    [ -n "$line" ] || { printf '%-34s %s\n' "$label" "failed (see $LAB_DIR)"; LAB_KEEP=1; return; }
    read -r rate client server <<<"$line"
    rates+=("$rate")
    clients+=("$client")
    servers+=("$server")
  done
  printf '%-34s %8.1f   %-26s %9s%% %9s%%\n' "$label" "$(median "${rates[@]}")" "${rates[*]}" \
    "$(median "${clients[@]}")" "$(median "${servers[@]}")"
  LAST_MEDIAN="$(median "${rates[@]}")"
}

# CPU seconds (user + system) a process has used so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f", ($12 + $13) / hz }' "/proc/$1/stat" 2>/dev/null ||
    echo 0
}

# sampler_start / sampler_stop: with --sample-sockets, the client
# namespace's TCP sockets (ss -tinm) every 0.1 s of a run into ss.log.
SAMPLER=""
sampler_start() {
  capture_start
  ((SAMPLE_SOCKETS)) || return 0
  { echo "RUN"; while :; do echo "T $(date +%s.%N)"; lab_c ss -tinm; sleep 0.1; done; } \
    >>"$LAB_DIR/ss.log" 2>&1 &
  SAMPLER=$!
}

sampler_stop() {
  capture_stop
  [ -n "$SAMPLER" ] || return 0
  kill "$SAMPLER"
  wait "$SAMPLER" 2>/dev/null || true
  SAMPLER=""
  # Where the run's segments were lost: each side's adapters and TCP
  # counters (the sender's retransmissions and duplicate SACKs, the
  # receiver's discards, PAWS among them), cumulative over the lab's runs.
  {
    echo "END client"
    lab_c ip -s link
    lab_c nstat -asz 'Tcp*'
    echo "END server"
    lab_s ip -s link
    lab_s nstat -asz 'Tcp*'
  } >>"$LAB_DIR/ss.log" 2>&1
}

# capture_start / capture_stop: with --capture, the run's flows to the
# server's port at the client's adapter (any device of the client's
# namespace: the links carry only the tunnel's own packets) and at the
# server's, headers only, one pair of files per run. tcpdump keeps root's
# rights: the lab's folder is root's alone.
CAPTURERS=()
capture_start() {
  ((CAPTURE)) || return 0
  local n=1
  while [ -e "$LAB_DIR/flow-$n-client.pcap" ]; do n=$((n + 1)); done
  # Started as the lab's other processes are: lab_c sent to the background
  # ran in a subshell, and killing that left the client's capture running
  # into the next runs' flows.
  lab_spawn c /dev/null tcpdump -Z root -i any -n -s 96 -U -w "$LAB_DIR/flow-$n-client.pcap" \
    "host $TUNNEL_INNER_SERVER and tcp port 5201"
  CAPTURERS+=("$LAB_PID")
  lab_spawn s /dev/null tcpdump -Z root -i kvtun -n -s 96 -U -w "$LAB_DIR/flow-$n-server.pcap" "tcp port 5201"
  CAPTURERS+=("$LAB_PID")
  # A capture opens its device within a moment; the flow's first segments
  # would be missing from one begun with it.
  sleep 0.5
}

capture_stop() {
  ((${#CAPTURERS[@]})) || return 0
  local pid
  for pid in "${CAPTURERS[@]}"; do lab_stop "$pid"; done
  CAPTURERS=()
}

# The bonded tunnel over the lab's links: the test tunnel server in the server
# namespace, the client driver in the client namespace (one network per
# link), iperf3 through it to the server's inner address. Prints "RATE
# CLIENT_CPU SERVER_CPU" like iperf_run; each side's CPU is its tunnel
# program's and its iperf3's together, in % of one core.
tunnel_ready() {
  TUNNELSERVER="$(tunnel_find_program TUNNELSERVER tunnelserver 2>/dev/null)" &&
    CLIENTDRIVER="$(tunnel_find_program CLIENTDRIVER clientdriver 2>/dev/null)" &&
    [ -x "$TUNNELSERVER" ] && [ -x "$CLIENTDRIVER" ]
}

# tunnel_warm_up: a second of pings through the running tunnel before a
# measured flow. Until the server has met every link the first packets may
# be lost, and a flow opened while the slower links are still coming up
# measures a new tunnel's first seconds rather than the bond (bench notes,
# "A flow opened as the tunnel connects").
tunnel_warm_up() {
  lab_c ping -n -c 5 -i 0.2 -W 2 "$TUNNEL_INNER_SERVER" >/dev/null 2>&1
}

tunnel_run() {
  tunnel_start -- --settings "$TUNNEL_SETTINGS" >/dev/null || return
  tunnel_wait_connections "$LINKS" >/dev/null || { tunnel_stop; return; }
  tunnel_warm_up
  iperf_through "$TUNNEL_DRIVER_PID"
  tunnel_stop >/dev/null
}

# inner_iperf_server LOG PORT [OPTION...]: a one-run iperf3 server on the
# tunnel server's inner address, waited for until it listens (its pid in
# LAB_PID); fails when it did not come up.
inner_iperf_server() {
  local log="$1" port="$2"
  shift 2
  lab_spawn s "$log" timeout $((SECONDS_PER_RUN + 30)) iperf3 -s -1 --forceflush "$@" \
    -B "$TUNNEL_INNER_SERVER" -p "$port"
  lab_wait_for "$log" "Server listening" "$LAB_PID"
}

# iperf_through CLIENT_PID: one iperf3 run through the running tunnel to the
# server's inner address; prints "RATE CLIENT_CPU SERVER_CPU" with the CPU of
# the client's tunnel program CLIENT_PID and of the tunnel server added to
# their iperf3's, or nothing when the run failed.
iperf_through() {
  local client_pid="$1" log="$LAB_DIR/iperf.log" server_log="$LAB_DIR/iperf-server.log"
  inner_iperf_server "$server_log" 5201 || return
  local server=$LAB_PID
  local c0 s0 t0 t1 c1 s1 inner0
  inner0="$(lab_s cat /sys/class/net/kvtun/statistics/rx_bytes)"
  c0="$(cpu_seconds "$client_pid")"
  s0="$(cpu_seconds "$TUNNEL_SERVER_PID")"
  t0="$(date +%s.%N)"
  sampler_start
  lab_c timeout $((SECONDS_PER_RUN + 30)) iperf3 -c "$TUNNEL_INNER_SERVER" -p 5201 -t "$SECONDS_PER_RUN" \
    -P "$FLOWS" -V -f m >"$log" 2>&1
  sampler_stop
  t1="$(date +%s.%N)"
  # Every run's seconds and the client's TCP counters so far, for a kept
  # lab (LAB_KEEP=1).
  { cat "$log"; lab_c nstat -az 'TcpExtTCP*' 'TcpRetransSegs' 2>/dev/null | grep -v ' 0 '; } >>"$LAB_DIR/iperf-runs.log"
  c1="$(cpu_seconds "$client_pid")"
  s1="$(cpu_seconds "$TUNNEL_SERVER_PID")"
  lab_stop "$server"
  # The receiver's own seconds too: the sender's count includes what still
  # stood in its buffer.
  cat "$server_log" >>"$LAB_DIR/iperf-server-runs.log" 2>/dev/null
  local line inner
  line="$(iperf_with_cpu "$log" "$c0" "$c1" "$s0" "$s1" "$t0" "$t1")"
  inner="$(lab_s cat /sys/class/net/kvtun/statistics/rx_bytes)"
  # A flow that went round the tunnel (a route or filter that let it out on
  # a link) would read as the tunnel's rate: the server's adapter must have
  # received what iperf3 counted.
  if [ -n "$line" ] && awk -v rate="${line%% *}" -v bytes="$((inner - inner0))" -v s="$SECONDS_PER_RUN" \
    'BEGIN { exit !(bytes * 8 / s / 1e6 < 0.9 * rate) }'; then
    echo "bench: iperf3 read ${line%% *} Mbit/s but the tunnel carried $(((inner - inner0) / 1000000)) MB" >&2
    return
  fi
  echo "$line"
}

# iperf_with_cpu LOG C0 C1 S0 S1 T0 T1: "RATE CLIENT_CPU SERVER_CPU" from an
# iperf3 log, each side's iperf3 CPU plus its tunnel program's (CPU seconds
# C0..C1 and S0..S1 over the wall-clock seconds T0..T1), in % of one core.
iperf_with_cpu() {
  local log="$1" c0="$2" c1="$3" s0="$4" s1="$5" t0="$6" t1="$7"
  awk -v c="$(awk -v a="$c0" -v b="$c1" -v t0="$t0" -v t1="$t1" 'BEGIN { print 100 * (b - a) / (t1 - t0) }')" \
    -v s="$(awk -v a="$s0" -v b="$s1" -v t0="$t0" -v t1="$t1" 'BEGIN { print 100 * (b - a) / (t1 - t0) }')" '
    /receiver$/ { for (i = 1; i < NF; i++) if ($(i + 1) == "Mbits/sec") rate = $i }
    /^CPU Utilization:/ {
      for (i = 1; i <= NF; i++) {
        if ($i == "local/sender") { local = $(i + 1) }
        if ($i == "remote/receiver") { remote = $(i + 1) }
      }
    }
    END {
      if (rate != "") {
        gsub("%", "", local); gsub("%", "", remote)
        printf "%s %.1f %.1f\n", rate, local + c, remote + s
      }
    }' "$log"
}

# cut_stall N: the stall a silent cut of link N costs one TCP flow through
# the running tunnel: both ends of link N drop everything they receive from
# the middle of the flow on (nft ingress: the interfaces stay up, as behind a
# cut cable), until the run ends; the longest run of 100 ms reports in which
# the iperf3 server received less than a tenth of its median rate before the
# cut, in ms. Prints nothing when the run failed.
cut_stall() {
  local link="$1" server_log="$LAB_DIR/iperf-server.log" cut_at=$((SECONDS_PER_RUN / 2))
  inner_iperf_server "$server_log" 5201 -i 0.1 || return
  local server=$LAB_PID
  (
    sleep "$cut_at"
    for side in "$LAB_C l$link" "$LAB_S s$link"; do
      read -r ns dev <<<"$side"
      printf 'table netdev kvcut {\n chain in { type filter hook ingress device %s priority 0; drop; }\n}\n' \
        "$dev" | ip netns exec "$ns" nft -f -
    done
  ) &
  local cutter=$!
  sampler_start
  lab_c timeout $((SECONDS_PER_RUN + 30)) iperf3 -c "$TUNNEL_INNER_SERVER" -p 5201 -t "$SECONDS_PER_RUN" \
    -f m >"$LAB_DIR/iperf.log" 2>&1
  sampler_stop
  wait "$cutter"
  lab_stop "$server"
  # Each cut's intervals stay in the lab's folder (LAB_KEEP=1 keeps it),
  # the service's log of the same run beside them.
  local kept=1
  while [ -e "$LAB_DIR/iperf-cut$link-$kept.log" ]; do kept=$((kept + 1)); done
  cp "$server_log" "$LAB_DIR/iperf-cut$link-$kept.log"
  awk -v cut="$cut_at" '
    /sender|receiver/ { next }
    $1 == "[" && $3 ~ /^[0-9.]+-[0-9.]+$/ {
      split($3, t, "-")
      rate = ""
      for (i = 4; i < NF; i++) {
        unit = $(i + 1)
        if (unit == "bits/sec") { rate = $i / 1e6; break }
        if (unit == "Kbits/sec") { rate = $i / 1e3; break }
        if (unit == "Mbits/sec") { rate = $i + 0; break }
        if (unit == "Gbits/sec") { rate = $i * 1e3; break }
      }
      if (rate == "") next
      if (t[1] + 0 < cut) { before[++n] = rate; next }
      after[++m] = rate
    }
    END {
      if (n == 0 || m == 0) exit
      for (i = 2; i <= n; i++) {
        v = before[i]
        for (j = i - 1; j >= 1 && before[j] > v; j--) before[j + 1] = before[j]
        before[j + 1] = v
      }
      median = before[int((n + 1) / 2)]
      run = 0; longest = 0
      for (i = 1; i <= m; i++) {
        if (after[i] < median / 10) { run++; if (run > longest) longest = run } else run = 0
      }
      print longest * 100
    }' "$server_log"
}

# tunnel_cut_stall N: cut_stall through the client driver's tunnel
# (service_cut_stall below: through the service).
tunnel_cut_stall() {
  tunnel_mend_cut
  tunnel_start -- --settings "$TUNNEL_SETTINGS" >/dev/null || return
  tunnel_wait_connections "$LINKS" >/dev/null || { tunnel_stop; return; }
  cut_stall "$1"
  tunnel_stop
  # The next run needs the link whole again.
  tunnel_mend_cut
}

# cut_rows LABEL FUNCTION: the median stall of RUNS cuts of each link.
cut_rows() {
  local label="$1" run="$2" link i stalls
  for ((link = 1; link <= LINKS; link++)); do
    stalls=()
    for ((i = 1; i <= RUNS; i++)); do stalls+=("$("$run" "$link")"); done
    printf '%-34s %8s   %-26s\n' "  stall, link $link cut, $label (ms)" "$(median "${stalls[@]}")" "${stalls[*]}"
  done
}

tunnel_mend_cut() {
  lab_c nft delete table netdev kvcut 2>/dev/null
  lab_s nft delete table netdev kvcut 2>/dev/null
  true
}

# Round trips through the tunnel, idle and under a saturating flow: pings
# every 50 ms to the server's inner address, first for 2 s with nothing else
# going, then from the 2nd second of one TCP flow to 1 s before its end.
# Prints "IDLE_MEDIAN IDLE_P90 LOADED_MEDIAN LOADED_P90 LOADED_LOST" (ms, ms,
# ms, ms, %), or nothing when the run failed.
tunnel_ping_load() {
  local server_log="$LAB_DIR/iperf-server.log" count=$(((SECONDS_PER_RUN - 3) * 20))
  ((count > 0)) || return
  tunnel_start -- --settings "$TUNNEL_SETTINGS" >/dev/null || return
  tunnel_wait_connections "$LINKS" >/dev/null || { tunnel_stop; return; }
  tunnel_warm_up
  lab_c ping -n -c 40 -i 0.05 -W 2 "$TUNNEL_INNER_SERVER" >"$LAB_DIR/ping-idle.log" 2>&1
  inner_iperf_server "$server_log" 5201 || { lab_stop "$LAB_PID"; tunnel_stop; return; }
  local server=$LAB_PID
  lab_c timeout $((SECONDS_PER_RUN + 30)) iperf3 -c "$TUNNEL_INNER_SERVER" -p 5201 -t "$SECONDS_PER_RUN" \
    -f m >"$LAB_DIR/iperf.log" 2>&1 &
  local flow=$!
  sleep 2
  lab_c ping -n -c "$count" -i 0.05 -W 2 "$TUNNEL_INNER_SERVER" >"$LAB_DIR/ping-load.log" 2>&1
  wait "$flow"
  lab_stop "$server"
  tunnel_stop >/dev/null
  local idle loaded
  idle="$(ping_figures "$LAB_DIR/ping-idle.log" 40)"
  loaded="$(ping_figures "$LAB_DIR/ping-load.log" "$count")"
  [ -n "$idle" ] && [ -n "$loaded" ] || return
  echo "${idle% *} $loaded"
}

# ping_figures LOG SENT: "MEDIAN P90 LOST%" of the round trips in a ping log.
ping_figures() {
  # A duplicated reply is no answer of its own: it would hide a lost one.
  grep -v 'DUP!' "$1" | grep -o 'time=[0-9.]*' | cut -d= -f2 | sort -g |
    awk -v sent="$2" '{ v[NR] = $1 }
      END { if (NR) printf "%.2f %.2f %.1f\n", v[int((NR + 1) / 2)], v[int((9 * NR + 9) / 10)], 100 * (sent - NR) / sent }'
}

# The service itself: a fresh start per run (its own data and log folders),
# connected at start to the test tunnel server over both links with its
# default routes, kill switch and leak filters on; iperf3 through its adapter
# to the server's inner address. Prints "RATE CLIENT_CPU SERVER_CPU" like
# tunnel_run (the service's CPU and the tunnel server's, each with its
# iperf3's).
service_ready() {
  KELVARON="$(program KELVARON app kelvaron 2>/dev/null)" &&
    FAKESERVICE="$(program FAKESERVICE tests/fakeservice fakeservice 2>/dev/null)" &&
    LEGACYLOGIN="$(program LEGACYLOGIN tests/e2e legacylogin 2>/dev/null)" &&
    TUNNELSERVER="$(tunnel_find_program TUNNELSERVER tunnelserver 2>/dev/null)" &&
    command -v unshare >/dev/null
}

# The sets' headings name the lab's congestion control when --cc set one.
CC_NOTE="${CC:+, TCP $CC}"

# shaping [LOSS]: how the shaped links are set up, for the sets' headings;
# with LOSS, their random loss too.
shaping() {
  printf '%s' "$SHAPER${DELAYS[0]:+, one-way delays ${DELAYS[*]}}"
  [ -n "${1:-}" ] && printf '%s' "${LOSSES[0]:+, loss ${LOSSES[*]} %}"
  printf '%s' "$CC_NOTE"
}

# service_prepare: before a set's service runs, the links routed as a host
# routes them (the client driver's runs bind their own addresses), the fake
# service API up, the set's connection settings.
service_prepare() {
  tunnel_host_routes "$LINKS"
  service_fake_start
  KV_CONNECTION_SETTINGS="$TUNNEL_SETTINGS"
}

PIN_CORES=""
# service_up: a fresh service connected through a fresh tunnel server;
# service_down ends both. Runs in a command substitution, so the run's
# number comes from the folders of the runs before: a run that reused a
# folder would find the last run's "CONNECTED" in its logs and start the
# flow before connecting.
service_up() {
  local run=1
  while [ -e "$LAB_DIR/data$run" ]; do run=$((run + 1)); done
  KV_DATA="$LAB_DIR/data$run"
  KV_TEMP="$LAB_DIR/logs$run"
  mkdir -p "$KV_DATA" "$KV_TEMP"
  write_settings "$SERVICE_PORT"
  tunnel_server_start >/dev/null || return
  start_service "$run"
  wait_log "Current state set to CONNECTED" 1 60 >/dev/null 2>&1 || { service_down; return 1; }
  if [ -n "$PIN_CORES" ]; then
    # Every thread of each side on one core of its own (threads started
    # later inherit it); iperf3 runs on the other cores.
    taskset -a -p -c "${PIN_CORES% *}" "$KV_PID" >/dev/null &&
      taskset -a -p -c "${PIN_CORES#* }" "$TUNNEL_SERVER_PID" >/dev/null || { service_down; return 1; }
  fi
  tunnel_warm_up
}

# unmeasured_through NAME IPERF3_ARG...: one unmeasured iperf3 flow through
# the running tunnel to the server's inner address (its logs NAME.log and
# NAME-server.log in the lab), before a measured one.
unmeasured_through() {
  local name="$1"
  shift
  inner_iperf_server "$LAB_DIR/$name-server.log" 5202 || return
  local server=$LAB_PID
  lab_c timeout $((SECONDS_PER_RUN + 30)) iperf3 -c "$TUNNEL_INNER_SERVER" -p 5202 "$@" -f m \
    >>"$LAB_DIR/$name.log" 2>&1
  lab_stop "$server"
}

# download_through: the server's iperf3 sending to the client for a run's
# length, as a user's download before an upload.
download_through() { unmeasured_through download -t "$SECONDS_PER_RUN" -R; }

# small_upload_through: an upload of 4 s at 5 Mbit/s, as a message or a
# photo sent before a large upload; iperf3 writes it in bursts a fifth of a
# second apart, so the links meet a flow that leaves them idle between its
# bursts.
small_upload_through() { unmeasured_through small-upload -t 4 -b 5M; }

service_down() {
  stop_service >/dev/null 2>&1
  tunnel_stop >/dev/null
  # Every run's tunnel server summary (the numbers its reordering passed
  # over and the late packets it still handed over), for a kept lab
  # (LAB_KEEP=1).
  cat "$LAB_DIR/server.log" >>"$LAB_DIR/server-runs.log" 2>/dev/null
}

service_run() {
  service_up || return
  iperf_through "$KV_PID"
  service_down
}

# service_run_after BEFORE: the measured flow a second after the unmeasured
# flow BEFORE (download_through, small_upload_through) through the same
# tunnel.
service_run_after() {
  service_up || return
  if "$1"; then
    sleep 1
    iperf_through "$KV_PID"
  fi
  service_down
}

service_cut_stall() {
  tunnel_mend_cut
  service_up || return
  cut_stall "$1"
  service_down
  tunnel_mend_cut
}

# "40mbit and 20mbit", "40mbit, 20mbit and 10mbit": the links' rates for the
# sets' headings.
rate_list() {
  local n text="${RATES[0]}"
  for ((n = 1; n < LINKS - 1; n++)); do text+=", ${RATES[n]}"; done
  printf '%s and %s' "$text" "${RATES[LINKS - 1]}"
}

# The rows' name for all the links together.
ALL="both links"
((LINKS == 2)) || ALL="all $LINKS links"

flows="one TCP flow"
((FLOWS == 1)) || flows="$FLOWS TCP flows side by side"
echo "bench: $RUNS runs of ${SECONDS_PER_RUN}s each, $flows (iperf3), median first"
for set in "${SETS[@]}"; do
  build_lab "$set"
  if [ "$set" = cut ]; then
    echo
    echo "links shaped to $(rate_list) ($(shaping)): the cuts only"
    if tunnel_ready; then
      cut_rows driver tunnel_cut_stall
    else
      printf '%-34s %s\n' "  cuts, client driver" "no tunnelserver or clientdriver program: build them"
    fi
    if service_ready; then
      service_prepare
      cut_rows service service_cut_stall
    else
      printf '%-34s %s\n' "  cuts, the service" "no kelvaron, fakeservice, legacylogin or tunnelserver: build them"
    fi
    lab_cleanup
    continue
  fi
  if [ "$set" = service ]; then
    echo
    echo "links shaped to $(rate_list) ($(shaping loss)): the service only"
    if service_ready; then
      service_prepare
      measure "$ALL, the service" service_run
    else
      printf '%-34s %s\n' "$ALL, the service" "no kelvaron, fakeservice, legacylogin or tunnelserver: build them"
    fi
    lab_cleanup
    continue
  fi
  if [ "$set" = shaped ]; then
    echo
    echo "links shaped to $(rate_list) ($(shaping))"
  else
    echo
    echo "links unshaped (veth pairs): bound by the CPU$CC_NOTE"
  fi
  printf '%-34s %8s   %-26s %10s %10s\n' "" "Mbit/s" "runs" "client CPU" "server CPU"
  sum=0
  for ((n = 1; n <= LINKS; n++)); do
    measure "link $n alone" iperf_run "10.200.$n.1" ""
    sum="$(awk -v a="$sum" -v b="${LAST_MEDIAN:-0}" 'BEGIN { print a + b }')"
  done
  if [ -z "$MPTCP" ]; then
    measure "$ALL, MPTCP" iperf_run 10.200.1.1 "mptcpize run"
    # Proof that the second link took part: subflows the client joined, over
    # all runs (iperf3's control and data connections join one each).
    printf '%-34s %8s\n' "  MPTCP subflows joined, all runs" \
      "$(lab_c nstat -az MPTcpExtMPJoinSynAckRx 2>/dev/null | awk '/MPJoinSynAckRx/ { print $2 }')"
  else
    printf '%-34s %s\n' "$ALL, MPTCP" "skipped: $MPTCP"
  fi
  if tunnel_ready; then
    measure "$ALL, bonded tunnel" tunnel_run
    if [ "$set" = shaped ]; then
      cut_rows driver tunnel_cut_stall
      pings=()
      for ((i = 1; i <= RUNS; i++)); do
        line="$(tunnel_ping_load)"
        [ -n "$line" ] && pings+=("$line")
      done
      if ((${#pings[@]})); then
        # Medians over the runs of each figure.
        figures=()
        for column in 1 2 3 4 5; do
          figures+=("$(median $(printf '%s\n' "${pings[@]}" | awk -v c="$column" '{ print $c }'))")
        done
        printf '%-34s %s\n' "  ping ms idle, median / p90" "${figures[0]} / ${figures[1]}"
        printf '%-34s %s\n' "  ping ms under the flow, med / p90" \
          "${figures[2]} / ${figures[3]} (lost ${figures[4]}%; limit 2 x idle + 10)"
      else
        printf '%-34s %s\n' "  ping idle and under the flow" "failed (see $LAB_DIR)"
        LAB_KEEP=1
      fi
    fi
  else
    printf '%-34s %s\n' "$ALL, bonded tunnel" "no tunnelserver or clientdriver program: build them"
  fi
  if service_ready; then
    service_prepare
    measure "$ALL, the service" service_run
    if [ "$set" = shaped ] && ((FLOWS == 1)); then
      FLOWS=4
      measure "  four flows side by side, service" service_run
      FLOWS=1
      measure "  after a download, service" service_run_after download_through
      measure "  after a small upload, service" service_run_after small_upload_through
    fi
    [ "$set" = shaped ] && cut_rows service service_cut_stall
    if [ "$set" = unshaped ] && (($(nproc) >= 4)); then
      PIN_CORES="$(($(nproc) - 1)) $(($(nproc) - 2))"
      measure "  one core each side" service_run
      PIN_CORES=""
    fi
  else
    printf '%-34s %s\n' "$ALL, the service" "no kelvaron, fakeservice, legacylogin or tunnelserver: build them"
  fi
  [ "$set" = shaped ] && printf '%-34s %8.1f\n' "links alone, added up" "$sum"
  lab_cleanup
done
