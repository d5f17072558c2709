#!/usr/bin/env bash
# The README's first command, run for a few seconds without a terminal:
# scripts/demo.sh with the built programs, link 1 cut on a timer. It must
# log in and connect through quorvel, print both links' and the tunnel's
# rates with traffic through the tunnel and the state quorvel's statistics
# stream reports, show the cut, and leave nothing behind on the host: no namespace of its
# lab, no filter table, no route of the service, /etc/resolv.conf as it was.
# Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/netlab.sh"

reason="$(lab_skip_reason)"
[ -z "$reason" ] || lab_skip "demo: $reason"
command -v iperf3 >/dev/null 2>&1 || lab_skip "no iperf3"

out="$(mktemp /tmp/kvdemo.XXXXXX)"
trap 'rm -f "$out"' EXIT
tables_before="$(nft list tables 2>/dev/null | sort)"
routes_before="$(ip route show table all proto 75; ip -6 route show table all proto 75)"
resolv_before="$(md5sum /etc/resolv.conf 2>/dev/null)"

timeout 120 bash "$HERE/../../scripts/demo.sh" --no-build --duration 8 --cut 4 >"$out" 2>&1
status=$?
cat "$out"
((status == 0)) || lab_fail "the demo ended with $status"

lab="$(sed -n 's/^== lab \(kv[0-9]*\):.*/\1/p' "$out")"
[ -n "$lab" ] || lab_fail "the demo did not name its lab"
grep -qF -- "-- link 1 cut" "$out" || lab_fail "link 1 was not cut on the timer"
# Logged in (the password at the prompt) and connected through quorvel.
grep -qF 'Enter password : {"state":"LOGGED_IN"}' "$out" || lab_fail "the login did not go through quorvel"
grep -qF '"tag":"us-new_york-1"' "$out" || lab_fail "quorvel's connect did not show the server"
# Rows: time, link 1 rate and state, link 2 rate and state, tunnel rate, state.
python3 - "$out" <<'PY' || lab_fail "the demo's rates do not show the tunnel at work (see above)"
import re, sys
rows = [l.split() for l in open(sys.argv[1]) if re.match(r'^\s*\d+s\s', l)]
assert len(rows) >= 6, f"{len(rows)} rows"
busy = [r for r in rows if len(r) >= 7 and float(r[5]) > 0.5 and r[6] == "CONNECTED"]
assert busy, "no second with traffic through a connected tunnel"
assert any(float(r[1]) > 0.1 and float(r[3]) > 0.1 for r in rows), "never both links at work"
assert any(r[2] == "cut" for r in rows), "no row shows link 1 cut"
PY

left="$(ip netns list | awk '{print $1}' | grep "^$lab-")" && lab_fail "namespaces left: $left"
new_tables="$(comm -13 <(echo "$tables_before") <(nft list tables 2>/dev/null | sort) | grep -i kelvaron)" &&
  lab_fail "filter tables left: $new_tables"
[ "$(ip route show table all proto 75; ip -6 route show table all proto 75)" = "$routes_before" ] ||
  lab_fail "the host's routes changed"
[ "$(md5sum /etc/resolv.conf 2>/dev/null)" = "$resolv_before" ] || lab_fail "/etc/resolv.conf changed"
echo "demo ran, showed the bond at work and left nothing behind"
