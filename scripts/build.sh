#!/usr/bin/env bash
# Configures and builds into build/ (or the folder given), passing extra CMake options on.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
# Let ccache hit across clones in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
shift || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
