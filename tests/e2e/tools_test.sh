#!/usr/bin/env bash
# The support and shutdown tools against the service itself (netlab.sh,
# tunnel.sh, service.sh): `kelvaron` connected in the client namespace with
# the kill switch on; the tools run in that namespace and find the service's
# folders where its unit keeps them (the lab's folders mounted there, in a
# mount namespace of their own).
#   - the support tool's archive opens and holds the service's version,
#     logs and settings (without their secrets, never the machine key) and
#     the namespace's routes and filter tables; a second run while one
#     holds the lock ends with 1
#   - the shutdown tool ends the service; the kill switch holds, with no
#     adapter, route or rule of the service left; its filter clean-up then
#     removes the kill switch: nothing of the service is left
# Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/netlab.sh"
source "$HERE/tunnel.sh"
source "$HERE/service.sh"

USER_NAME="user@example.com"
USER_PASSWORD="correct horse"
MAXIMUM_RETRY=2

# A tool in the client namespace, seeing the lab's data and log folders as
# /var/lib/kelvaron and /var/log/kelvaron, and the machine key the service
# (root) sealed its settings with.
run_tool() {
  local key=/var/lib/kelvaron/machine.key
  [ -f "$key" ] && touch "$KV_DATA/machine.key"
  lab_c unshare -m --propagation private sh -c '
    { [ ! -f "$2" ] || mount --bind "$2" "$0/machine.key"; } &&
    mount -t tmpfs tmpfs /var/lib && mkdir /var/lib/kelvaron && mount --bind "$0" /var/lib/kelvaron &&
    mount -t tmpfs tmpfs /var/log && mkdir /var/log/kelvaron && mount --bind "$1" /var/log/kelvaron &&
    shift 2 && exec "$@"' "$KV_DATA" "$KV_TEMP" "$key" "$@"
}

# The service's adapter, tagged routes and rules in the client namespace.
adapter_routes_rules() {
  lab_c ip -o link show | grep ' kelvaron:'
  lab_c ip route show table all proto 75
  lab_c ip -6 route show table all proto 75
  lab_c ip rule show pref 10000
}

main() {
  command -v nft >/dev/null || lab_skip "no nft"
  command -v unshare >/dev/null || lab_skip "no unshare"
  KELVARON="$(program KELVARON app kelvaron)"
  FAKESERVICE="$(program FAKESERVICE tests/fakeservice fakeservice)"
  LEGACYLOGIN="$(program LEGACYLOGIN tests/e2e legacylogin)"
  SUPPORT="$(program KELVARONSUPPORT tools/support KelvaronSupport)"
  SHUTDOWN="$(program KELVARONSHUTDOWN tools/shutdown KelvaronShutdown)"
  service_lab_up
  write_settings "$SERVICE_PORT"
  start_service 1
  wait_log "Current state set to CONNECTED" 1 60
  grep -q kelvaron_ipleak <<<"$(lab_c nft list tables)" || fail "no kill switch while connected"
  [ -n "$(adapter_routes_rules)" ] || fail "no adapter or routes while connected"

  # The support tool's archive.
  local archive="$LAB_DIR/logs.zip" out="$LAB_DIR/support.out"
  run_tool "$SUPPORT" -o -f "$archive" >"$out" 2>&1 || fail "support tool: $(tail -5 "$out")"
  python3 - "$archive" "$USER_PASSWORD" <<'PY' || fail "the archive lacks what it should hold (see above)"
import sys, zipfile
archive, password = sys.argv[1], sys.argv[2]
z = zipfile.ZipFile(archive)
names = set(z.namelist())
text = lambda name: z.read(name).decode(errors="replace")
problems = []
for name in ("debug.txt", "VERSION", "ProgramData/VERSION", "ProgramData/settings.txt", "SystemState/OS.txt",
             "SystemState/Network/Routes.txt", "SystemState/Network/Filters.txt", "SystemState/Interfaces/Dump.txt"):
    if name not in names:
        problems.append("missing " + name)
if not any(n.startswith("ProgramData/kelvaron_") for n in names):
    problems.append("no service log")
if any(n.endswith("machine.key") for n in names):
    problems.append("the machine key is in the archive")
if not problems:
    settings = text("ProgramData/settings.txt")
    if "killswitch" not in settings or "secure_storage" in settings or password in settings:
        problems.append("settings not as expected: " + settings[:200])
    if "dev kelvaron" not in text("SystemState/Network/Routes.txt"):
        problems.append("the routes are not the namespace's")
    if "kelvaron_ipleak" not in text("SystemState/Network/Filters.txt"):
        problems.append("the filter tables are not the namespace's")
    if "done log gen" not in text("debug.txt"):
        problems.append("the gathering did not finish")
for p in problems:
    print(p)
print("%d entries" % len(names))
sys.exit(1 if problems else 0)
PY
  echo "support archive holds the service's files and the namespace's state"
  # Handed to the service as a log report, which reaches it over the local
  # API (this service has no address to send reports to).
  run_tool "$SUPPORT" -o -s -e "$USER_NAME" -m "a message" -f "$LAB_DIR/report.zip" >"$out" 2>&1 ||
    fail "support tool with a report: $(tail -5 "$out")"
  wait_log "No log submission URL set, not sending log report" 1 10
  grep -qF "log report: not sent" "$out" || fail "the tool did not take the service's answer: $(cat "$out")"
  echo "log report handed to the service, its answer taken"
  run_tool flock "$LAB_DIR/KelvaronLogs.lock" "$SUPPORT" -o -f "$LAB_DIR/second.zip" >/dev/null 2>&1
  local rc=$?
  ((rc == 1)) || fail "a support run while another holds the lock ended with $rc"
  [ ! -e "$LAB_DIR/second.zip" ] || fail "a support run made an archive without the lock"
  echo "a second support run while one runs exits 1"

  # The tray's exit: the service is ended; the kill switch holds.
  out="$LAB_DIR/shutdown.out"
  run_tool "$SHUTDOWN" -noall -noui >"$out" 2>&1 || fail "shutdown tool: $(tail -5 "$out")"
  cat "$out"
  local tries=50
  while lab_running "$KV_PID" && ((tries-- > 0)); do sleep 0.1; done
  lab_running "$KV_PID" && fail "the service still runs after the shutdown tool"
  wait "$KV_PID" 2>/dev/null
  KV_PID=""
  [ -z "$(adapter_routes_rules)" ] || fail "left after the shutdown tool: $(adapter_routes_rules)"
  grep -q kelvaron_ipleak <<<"$(lab_c nft list tables)" || fail "the kill switch went with the service"
  echo "service ended; no adapter, route or rule left; the kill switch holds"

  run_tool "$SHUTDOWN" -cleanupwfp >"$out" 2>&1 || fail "shutdown tool's clean-up: $(tail -5 "$out")"
  cat "$out"
  ! grep -q kelvaron <<<"$(lab_c nft list tables)" || fail "filter tables left: $(lab_c nft list tables)"
  [ -z "$(adapter_routes_rules)" ] || fail "left after the clean-up: $(adapter_routes_rules)"
  echo "nothing of the service left"
}

main "$@"
