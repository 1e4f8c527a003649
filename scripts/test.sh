#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ tests as built, the web apps' logic tests,
# the student app in Chromium against the real host, the desktop program under Xvfb driven
# by WebKitWebDriver, then the C++ tests again under ASan + UBSan and under TSan (built
# meanwhile), then the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --browser

jobs="$(nproc)"
bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs"

# The sanitizer builds compile in the background, at the lowest priority, while the web
# and desktop tests (mostly waiting on their pages) run in front. -O1 -g1 is what the
# sanitizers need for their reports and compiles a good deal faster than -O2 -g.
# Its own process group, so that a failure in front stops it whole.
sanitizer_log="$(mktemp)"
setsid nice -n 19 bash -c '
  flags=(-DQUORVEX_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
         "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
  bash scripts/build.sh build-asan -DQUORVEX_SANITIZE=ON "${flags[@]}" &&
  bash scripts/build.sh build-tsan -DQUORVEX_TSAN=ON "${flags[@]}"
' >"$sanitizer_log" 2>&1 &
sanitizer_builds=$!
trap 'kill -- -"$sanitizer_builds" 2>/dev/null || true' EXIT

echo "== web apps: logic tests =="
(cd ui-student && npm test --silent)
(cd ui-admin && npm test --silent)
(cd tools/cloud-standin && npm test --silent)

echo "== student app in Chromium against the host =="
node ui-student/e2e/run.mjs --host build/core/quorvex-e2e-host --seed build/core/quorvex-seed

echo "== desktop program under Xvfb =="
xvfb-run -a node app/tests/gui/run.mjs build/app/quorvex build/gui-artifacts build/core/quorvex-seed

echo "== a hall rehearsal on the desktop program against the stand-in cloud =="
xvfb-run -a node app/tests/gui/rehearsal.mjs build/app/quorvex build/gui-artifacts

echo "== the sanitizer builds =="
if ! wait "$sanitizer_builds"; then
  tail -n 200 "$sanitizer_log"
  echo "a sanitizer build failed (its output is above)" >&2
  exit 1
fi
trap - EXIT

echo "== again under AddressSanitizer and UndefinedBehaviorSanitizer =="
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== again under ThreadSanitizer =="
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs"

echo "== fuzz targets over their seeds and regressions (clang + libFuzzer) =="
bash scripts/build.sh build-fuzz -DQUORVEX_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19
ctest --test-dir build-fuzz --output-on-failure -j "$jobs"
