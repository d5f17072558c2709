#!/usr/bin/env bash
# Installs the Debian packages the build, the service and the tests need.
# Safe to run again: apt-get only acts when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache git
  libgtest-dev libgmock-dev libbenchmark-dev
  libjsoncpp-dev libcjson-dev libssl-dev libwebsockets-dev libcurl4-openssl-dev libsqlite3-dev libcpp-httplib-dev
  # The dish client: its messages are generated at build time.
  protobuf-compiler protobuf-compiler-grpc libprotobuf-dev libgrpc++-dev
  # The local proxy's user-space TCP/IP stack.
  liblwip-dev
  libmnl-dev libnl-genl-3-dev libnftables-dev libsystemd-dev zlib1g-dev libiperf-dev
  # The support tool writes its archive as a zip.
  libzip-dev
  iproute2 nftables iperf3 iputils-ping procps mptcpd python3
  # The bench's flow captures (--capture).
  tcpdump
  chromium
  # The desktop UI's notifications, and the notification daemon its tests talk to.
  libnotify-dev libglib2.0-dev dbus python3-dbusmock
  # The desktop UI's window, prompts and tray, and the display, input and
  # screenshot tools its tests drive them with.
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth xdotool imagemagick python3-gi python3-dbus
  # The fuzz preset: clang with its libFuzzer and sanitizer runtimes.
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q "${missing[@]}"
fi
