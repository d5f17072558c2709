# netlab.sh: network namespaces for the end-to-end tests and the benchmark.
# Sourced, not run. Needs root, ip, tc; links with impairment need the
# linkbridge program ($LINKBRIDGE, or found beside a build tree).
#
#   client ns --- link 1 --- server ns     10.200.1.1  <->  10.200.1.2
#             --- link 2 ---               10.200.2.1  <->  10.200.2.2
#                 (...)
#
# The server also owns 203.0.113.1 (on its loopback), reachable over every link:
# the client sends traffic from 10.200.N.1 over link N (source routing), all
# other traffic over link 1. So one server address can be reached over each
# link alone (bind to 10.200.N.1) or over all of them (MPTCP, the tunnel).
#
# A link is a veth pair from the client straight to the server, or through a
# middle namespace of its own where linkbridge joins two veth pairs and adds
# delay, loss, reordering or a rate limit. Either kind can also be shaped by
# tbf on both of its ends.
#
# Everything is named after the shell's pid (kv<pid>-...), so labs of
# parallel tests never meet, and removed by lab_cleanup, which lab_init sets
# to run on exit. A lab whose shell was killed outright is removed by the next
# lab_init on the machine: its bridges end with their parent, its namespaces
# carry the dead pid.
#
#   lab_init                         make the client and server namespaces
#   lab_link N [--tbf RATE] [--bridge [linkbridge settings...]]
#   lab_c CMD... / lab_s CMD...      run in the client / server namespace
#   lab_ip NS "CMD" "CMD"...         ip commands in one run, in namespace NS
#   lab_spawn NS LOG CMD...          start CMD in namespace NS (c, s or a full
#                                    name) in the background; pid in LAB_PID
#   lab_wait_for FILE TEXT [PID]     wait (bounded) until FILE holds TEXT
#   lab_stop PID                     end a process lab_spawn started
#   lab_bridge_counters N DIR        link N's bridge counters (a2b, b2a) once
#                                    the bridge has ended; lab_counter picks one
#   lab_end_bridge N DIR             end link N's bridge, then the same
#   lab_cleanup                      end it all (runs on exit by itself)

# Run (not sourced), e.g. with --help: print the comment above and stop.
# Sourced by a test script asked for --help: print that script's opening
# comment instead.
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  sed -n '/^#/!q; s/^# \{0,1\}//p' "$0"
  exit 0
elif [[ "$0" == *_test.sh && ("${1:-}" == --help || "${1:-}" == -h) ]]; then
  sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"
  exit 0
fi

# A public address (a test range), as a real server's is: the leak filters
# let local ranges through, so a server in one of them would reach the
# tunnel's traffic past a kill switch however its sockets are marked.
LAB_SERVER_ADDRESS=203.0.113.1

# Under CI (CI set) a lab that cannot run fails instead: a green run always
# means the namespace tests ran.
lab_skip() {
  [ -n "${CI:-}" ] && lab_fail "cannot run under CI: $*"
  echo "SKIP: $*"
  exit 77
}

lab_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Why this machine cannot run a lab; empty when it can.
lab_skip_reason() {
  [ "$(id -u)" -eq 0 ] || { echo "needs root"; return; }
  local tool
  for tool in ip tc timeout; do
    command -v "$tool" >/dev/null 2>&1 || { echo "no $tool"; return; }
  done
}

lab_init() {
  local reason
  reason="$(lab_skip_reason)"
  [ -z "$reason" ] || lab_skip "network namespace tests: $reason"

  LAB="kv$$"
  LAB_C="$LAB-c"
  LAB_S="$LAB-s"
  LAB_NAMESPACES=()
  LAB_PIDS=()
  LAB_DEFAULT_ROUTE=""
  LAB_DIR="$(mktemp -d /tmp/kvlab.XXXXXX)"
  # The programs of the lab keep their temporary files in its folder, so
  # that one killed on purpose leaves nothing behind once the lab ends.
  export TMPDIR="$LAB_DIR"
  trap lab_cleanup EXIT
  trap 'exit 130' INT TERM HUP
  lab_remove_abandoned

  lab_add_namespace "$LAB_C"
  lab_add_namespace "$LAB_S"
  lab_ip "$LAB_C" "link set dev lo up"
  lab_ip "$LAB_S" "link set dev lo up" "addr add $LAB_SERVER_ADDRESS/32 dev lo"
}

# ip commands, one per argument, in one run of ip inside namespace NS.
lab_ip() {
  local ns="$1"
  shift
  printf '%s\n' "$@" | ip -n "$ns" -batch - || lab_fail "ip in $ns failed in: $*"
}

lab_add_namespace() {
  ip netns add "$1" || lab_fail "cannot make namespace $1"
  LAB_NAMESPACES+=("$1")
}

# Namespaces of labs (and of the C++ namespace tests, which name theirs the
# same way) whose process is gone, with whatever they left running.
lab_remove_abandoned() {
  local name pid
  for name in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    [[ "$name" =~ ^kv([0-9]+)- ]] || continue
    pid="${BASH_REMATCH[1]}"
    [ -d "/proc/$pid" ] && continue
    lab_delete_namespace "$name"
  done
}

lab_delete_namespace() {
  local pid
  for pid in $(ip netns pids "$1" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  ip netns del "$1" 2>/dev/null
}

lab_cleanup() {
  local pid name deleting=()
  trap - EXIT INT TERM HUP
  for pid in "${LAB_PIDS[@]}"; do lab_stop "$pid"; done
  LAB_PIDS=()
  # Side by side: each deletion waits for the kernel to let go of the devices.
  for name in "${LAB_NAMESPACES[@]}"; do
    lab_delete_namespace "$name" &
    deleting+=($!)
  done
  for pid in "${deleting[@]}"; do wait "$pid"; done
  LAB_NAMESPACES=()
  [ -n "${LAB_DIR:-}" ] && [ -z "${LAB_KEEP:-}" ] && rm -rf "$LAB_DIR"
  return 0
}

lab_c() { ip netns exec "$LAB_C" "$@"; }
lab_s() { ip netns exec "$LAB_S" "$@"; }

lab_namespace() {
  case "$1" in
    c) echo "$LAB_C" ;;
    s) echo "$LAB_S" ;;
    *) echo "$1" ;;
  esac
}

lab_spawn() {
  local ns log
  ns="$(lab_namespace "$1")"
  log="$2"
  shift 2
  # Emptied here, not in the child: a wait for a line in the log must not
  # find the line a previous run of the program left there.
  : >"$log"
  ip netns exec "$ns" "$@" >>"$log" 2>&1 &
  LAB_PID=$!
  LAB_PIDS+=("$LAB_PID")
}

# Ends a process lab_spawn started and waits for it: SIGTERM first, SIGKILL
# when it has not gone after two seconds.
lab_stop() {
  local pid="$1" tries=0
  kill -TERM "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
  while lab_running "$pid" && ((tries < 40)); do
    sleep 0.05
    tries=$((tries + 1))
  done
  lab_running "$pid" && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

# Whether PID still runs (not ended, not a zombie). Read in this shell, not
# in a subshell, and never with kill -0: bash reaps its ended children when
# it forks, so a zombie seen a moment ago may be gone by the next look,
# and its number free for another process.
lab_running() {
  local line state
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
  state="${line##*) }"
  state="${state%% *}"
  [ "$state" != Z ] && [ "$state" != X ]
}

# Waits for TEXT in FILE, at most 10 s (a program built with sanitizers
# starts slowly on a busy machine); fails when the optional PID ends before.
lab_wait_for() {
  local file="$1" text="$2" pid="${3:-}" tries=200
  while ((tries-- > 0)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    if [ -n "$pid" ] && ! lab_running "$pid"; then
      # Its last words may have come after the look above.
      grep -qF -- "$text" "$file" 2>/dev/null && return 0
      break
    fi
    sleep 0.05
  done
  echo "--- $file:" >&2
  cat "$file" >&2 2>/dev/null
  lab_fail "\"$text\" did not appear in $file"
}

lab_find_linkbridge() {
  if [ -n "${LINKBRIDGE:-}" ]; then
    echo "$LINKBRIDGE"
    return
  fi
  local root candidate
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  for candidate in "$root"/build/bench "$root"/build/asan "$root"/build-asan; do
    if [ -x "$candidate/tests/linkbridge/linkbridge" ]; then
      echo "$candidate/tests/linkbridge/linkbridge"
      return
    fi
  done
  lab_fail "no linkbridge program: build it or set LINKBRIDGE"
}

# tbf on one interface: the queue holds 50 ms at the rate, bursts 32 KiB.
lab_shape() {
  tc -n "$1" qdisc replace dev "$2" root tbf rate "$3" burst 32kb latency 50ms ||
    lab_fail "tbf on $2 in $1"
}

# lab_link N [--tbf RATE] [--bridge [linkbridge settings...]]
# Link N: client interface lN (10.200.N.1), server interface sN (10.200.N.2).
# A bridged link's middle namespace is kv<pid>-mN, with mc facing the client
# (the bridge's A side) and ms the server (B); the bridge's output goes to
# $LAB_DIR/bridge-N.log (the counters land there when the lab ends).
lab_link() {
  local n="$1" rate="" bridged=""
  shift
  while (($#)); do
    case "$1" in
      --tbf) rate="$2"; shift 2 ;;
      --bridge) bridged=1; shift; break ;;
      *) lab_fail "lab_link: unknown option $1" ;;
    esac
  done
  local c_dev="l$n" s_dev="s$n" c_extra=() s_extra=()

  if [ -z "$bridged" ]; then
    ip -n "$LAB_C" link add name "$c_dev" type veth peer name "$s_dev" netns "$LAB_S" ||
      lab_fail "veth for link $n"
  else
    local m="$LAB-m$n" bridge log
    bridge="$(lab_find_linkbridge)" || exit 1
    lab_add_namespace "$m"
    # The middle must stay silent: no IPv6 link-local chatter on the cable.
    ip netns exec "$m" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
      net.ipv6.conf.default.disable_ipv6=1 || lab_fail "sysctl in $m"
    ip -n "$LAB_C" link add name "$c_dev" type veth peer name mc netns "$m" &&
      ip -n "$LAB_S" link add name "$s_dev" type veth peer name ms netns "$m" ||
      lab_fail "veths for link $n"
    lab_ip "$m" "link set dev mc up" "link set dev ms up"
    # Segments one at a time, so that loss and reordering hit single packets,
    # not 64 KiB bursts the sender left to be cut.
    c_extra=("link set dev $c_dev gso_max_segs 1")
    s_extra=("link set dev $s_dev gso_max_segs 1")
    log="$LAB_DIR/bridge-$n.log"
    lab_spawn "$m" "$log" "$bridge" --a mc --b ms --exit-with-parent "$@"
    lab_wait_for "$log" "linkbridge: ready" "$LAB_PID"
  fi

  if [ -n "$rate" ]; then
    lab_shape "$LAB_C" "$c_dev" "$rate"
    lab_shape "$LAB_S" "$s_dev" "$rate"
  fi

  local table=$((100 + n)) default=()
  if [ -z "$LAB_DEFAULT_ROUTE" ]; then
    default=("route add default via 10.200.$n.2 dev $c_dev")
    LAB_DEFAULT_ROUTE="$n"
  fi
  lab_ip "$LAB_S" "${s_extra[@]}" "addr add 10.200.$n.2/24 dev $s_dev" "link set dev $s_dev up"
  lab_ip "$LAB_C" "${c_extra[@]}" "addr add 10.200.$n.1/24 dev $c_dev" "link set dev $c_dev up" \
    "route add default via 10.200.$n.2 dev $c_dev table $table" \
    "rule add from 10.200.$n.1 table $table priority $table" "${default[@]}"
}

# The counters line of link N's bridge for one direction (a2b: client to
# server, b2a: server to client), once the bridge has ended.
lab_bridge_counters() {
  grep "^linkbridge: $2 " "$LAB_DIR/bridge-$1.log"
}

lab_end_bridge() {
  local pid
  pid="$(ip netns pids "$LAB-m$1")"
  [ -n "$pid" ] && lab_stop "$pid"
  lab_bridge_counters "$1" "$2"
}

# One counter (e.g. "lost", "forwarded") out of such a line.
lab_counter() {
  sed -n "s/.*[ ,]$2 \([0-9][0-9]*\).*/\1/p" <<<"$1"
}
