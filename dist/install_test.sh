#!/usr/bin/env bash
# Installs the service from a build folder into a scratch root and checks
# the tree, runs the installed program with its unit's own command line
# until it listens, then builds the Debian package and checks what it holds
# and what it asks of the system.
#   BUILD_DIR=build/asan dist/install_test.sh
set -euo pipefail
[[ "${1:-}" == --help || "${1:-}" == -h ]] && { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0; }
: "${BUILD_DIR:?BUILD_DIR must name the build folder}"
BUILD_DIR=$(realpath "$BUILD_DIR")
if [ "$(id -u)" != 0 ]; then
  [ -n "${CI:-}" ] && { echo "FAIL: needs root under CI" >&2; exit 1; }
  echo "SKIP: needs root (a network namespace for the installed service)"
  exit 77
fi

scratch=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

root=$scratch/root
DESTDIR=$root cmake --install "$BUILD_DIR" --prefix /usr --component service >/dev/null

# The tree.
[ -x "$root/usr/sbin/kelvaron" ] || fail "no program in usr/sbin"
unit=$root/usr/lib/systemd/system/kelvaron.service
[ -f "$unit" ] || fail "no systemd unit"
grep -qx 'ExecStart=/usr/sbin/kelvaron -s kelvaron -r /usr/share/kelvaron -d /var/lib/kelvaron -g /var/log/kelvaron -c /var/lib/kelvaron/crash $KELVARON_OPTIONS' "$unit" \
  || fail "the unit does not start the installed program: $(grep ExecStart "$unit")"
grep -q '^KELVARON_OPTIONS=' "$root/etc/default/kelvaron" || fail "no default options file"
[ "$(readlink "$root/usr/share/kelvaron/cacert.pem")" = /etc/ssl/certs/ca-certificates.crt ] \
  || fail "the CA file is not the system's bundle"
for folder in var/lib/kelvaron var/log/kelvaron; do
  [ "$(stat -c %a "$root/$folder")" = 700 ] || fail "$folder is not the service's alone"
done
if command -v systemd-analyze >/dev/null; then
  # Checked as written but for the program's place, which is in the
  # scratch root here.
  sed "s|^ExecStart=/usr/sbin/|ExecStart=$root/usr/sbin/|" "$unit" >"$scratch/kelvaron.service"
  systemd-analyze verify --man=no "$scratch/kelvaron.service" 2>"$scratch/verify" \
    || fail "systemd refuses the unit: $(cat "$scratch/verify")"
fi

# The unit's command line, with the folders moved into the scratch root by
# the options file's way (later options win), in a network of its own.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
KELVARON_OPTIONS="-d $scratch/state -g $scratch/logs -c $scratch/crash -n"
read -r -a argv <<<"${exec_start//\$KELVARON_OPTIONS/$KELVARON_OPTIONS}"
argv[0]=$root${argv[0]}
argv[4]=$root${argv[4]}
# "-s" runs it as a service: without a service manager it stays in front.
unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "${argv[@]}" >"$scratch/out" 2>&1 &
pid=$!
for _ in $(seq 300); do grep -q 'local API on' "$scratch/out" && break; sleep 0.1; done
grep -q 'local API on ws://127.0.0.1:9330/' "$scratch/out" || fail "the installed service did not start: $(cat "$scratch/out")"
kill -TERM "$pid"
wait "$pid" || fail "the installed service did not stop cleanly: $(cat "$scratch/out")"
pid=

# The package.
(cd "$scratch" && cpack -G DEB -D CPACK_DEBIAN_COMPRESSION_TYPE=none --config "$BUILD_DIR/CPackConfig.cmake" -B "$scratch/pkg" >"$scratch/cpack" 2>&1) \
  || fail "cpack: $(cat "$scratch/cpack")"
deb=$(ls "$scratch"/pkg/kelvaron_*.deb)
contents=$(dpkg-deb -c "$deb")
for path in ./usr/sbin/kelvaron ./usr/lib/systemd/system/kelvaron.service ./etc/default/kelvaron \
            ./usr/share/kelvaron/cacert.pem ./var/lib/kelvaron/ ./var/log/kelvaron/; do
  grep -q " $path\( \|$\)" <<<"$contents" || fail "the package lacks $path"
done
grep -q ' ./usr/include\| ./usr/lib/libkelvaron' <<<"$contents" && fail "the service's package carries the SDK"
depends=$(dpkg-deb -f "$deb" Depends)
for need in ca-certificates libc6 libssl3; do
  grep -q "$need" <<<"$depends" || fail "the package does not depend on $need: $depends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -q '^./postinst$' || fail "the package does not start its service"
dpkg-deb -I "$deb" conffiles | grep -qx /etc/default/kelvaron || fail "the options file is not a conffile"
echo PASS
