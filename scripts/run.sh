#!/usr/bin/env bash
# Installs what is needed, builds the programs (release) and runs the
# service in the foreground with its defaults; extra arguments go to it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake --preset release >/dev/null
cmake --build build/release -j "${JOBS:-$(nproc)}" --target kelvaron
exec build/release/app/kelvaron "$@"
