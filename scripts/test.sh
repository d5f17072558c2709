#!/usr/bin/env bash
# Installs what is needed, builds every test under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs them all. Some tests make network
# namespaces and TUN devices: run as root (they skip themselves otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
preset="${KELVARON_TEST_PRESET:-asan}"
jobs="${JOBS:-$(nproc)}"
# Let ccache reuse objects built from another checkout of the same tree.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake --preset "$preset" >/dev/null
cmake --build "build/$preset" -j "$jobs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "build/$preset" --output-on-failure --timeout 600 -j "$jobs"
