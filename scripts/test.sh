#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ tests as built, the web apps' logic tests,
# the student app in Chromium against the real host, the desktop program under Xvfb driven
# by WebKitWebDriver, then the C++ tests again under ASan + UBSan and under TSan, then the
# fuzz targets (those three built meanwhile). Prints how long each stage took as it ends,
# and all of them at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

run_began=$SECONDS
stage_name=""
stage_began=$SECONDS
stages=()
background=""  # the process group of the background builds, while they run

minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

end_stage() {
  [[ -n "$stage_name" ]] || return 0
  local line
  line="$stage_name: $(minutes $((SECONDS - stage_began)))"
  stages+=("$line")
  echo "== $line"
  stage_name=""
}

stage() {
  end_stage
  stage_name="$1"
  stage_began=$SECONDS
  echo "== $1 =="
}

finish() {
  local status=$?
  if [[ -n "$stage_name" && $status -ne 0 ]]; then stage_name+=" (failed)"; fi
  end_stage
  if [[ -n "$background" ]]; then kill -- -"$background" 2>/dev/null || true; fi
  echo "== stages =="
  printf '  %s\n' "${stages[@]}"
  echo "  in all: $(minutes $((SECONDS - run_began)))"
}
trap finish EXIT

stage "set-up"
bash scripts/setup.sh --browser

jobs="$(nproc)"
stage "build"
bash scripts/build.sh build

# The sanitizer and fuzz builds compile one after the other in the background, at the lowest
# priority, while the tests in front (the plain ones, then the web and desktop ones, mostly
# waiting on their pages) run; each pass in front starts once its own build is done. -O1
# -g1 is what the sanitizers need for their reports and compiles a good deal faster than
# -O2 -g. Each build leaves its exit status and time in $built; the group is its own, so
# that a failure in front stops it whole.
built="$(mktemp -d)"
setsid nice -n 19 bash -c '
  built=$1
  step() {
    local name=$1 began=$SECONDS status=0
    shift
    bash scripts/build.sh "$@" >>"$built/log" 2>&1 || status=$?
    echo "$((SECONDS - began))" >"$built/$name.secs"
    echo "$status" >"$built/$name.status"
    return "$status"
  }
  flags=(-DQUORVEX_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
         "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
  step asan build-asan -DQUORVEX_SANITIZE=ON "${flags[@]}" &&
  step tsan build-tsan -DQUORVEX_TSAN=ON "${flags[@]}" &&
  step fuzz build-fuzz -DQUORVEX_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19
' background-builds "$built" &
background=$!

# Waits for the background build $1; stops the run, with the builds' output, unless it
# succeeded.
await_build() {
  local name=$1
  local state
  while [[ ! -f "$built/$name.status" ]]; do
    # Gone without a word for this build (an earlier one failed, or it was killed).
    state="$(ps -o stat= -p "$background" 2>/dev/null | tr -d ' ')"
    if [[ -z "$state" || "$state" == Z* ]]; then break; fi
    sleep 2
  done
  if [[ "$(cat "$built/$name.status" 2>/dev/null)" != 0 ]]; then
    tail -n 200 "$built/log"
    echo "the $name build failed (its output is above)" >&2
    exit 1
  fi
  local line
  line="$name build, in the background: $(minutes "$(cat "$built/$name.secs")")"
  stages+=("$line")
  echo "== $line"
}

stage "C++ tests"
ctest --test-dir build --output-on-failure -j "$jobs"

stage "web apps: logic tests"
(cd ui-student && npm test --silent)
(cd ui-admin && npm test --silent)
(cd tools/cloud-standin && npm test --silent)

stage "student app in Chromium against the host"
node ui-student/e2e/run.mjs --host build/core/quorvex-e2e-host --seed build/core/quorvex-seed

stage "desktop program under Xvfb"
xvfb-run -a node app/tests/gui/run.mjs build/app/quorvex build/gui-artifacts build/core/quorvex-seed

stage "a hall rehearsal on the desktop program against the stand-in cloud"
xvfb-run -a node app/tests/gui/rehearsal.mjs build/app/quorvex build/gui-artifacts

stage "waiting for the AddressSanitizer build"
await_build asan
stage "again under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

stage "waiting for the ThreadSanitizer build"
await_build tsan
stage "again under ThreadSanitizer"
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs"

stage "waiting for the fuzz build (clang + libFuzzer)"
await_build fuzz
wait "$background"
background=""
stage "fuzz targets over their seeds and regressions"
ctest --test-dir build-fuzz --output-on-failure -j "$jobs"
