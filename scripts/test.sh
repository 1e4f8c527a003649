#!/usr/bin/env bash
# Sets up, builds and runs every test: once as built, once under ASan + UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs="$(nproc)"
bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== again under AddressSanitizer and UndefinedBehaviorSanitizer =="
bash scripts/build.sh build-asan -DQUORVEX_SANITIZE=ON -DQUORVEX_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
