#!/usr/bin/env bash
# Configures and builds into build/ (or the folder given), passing extra CMake options on.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
# Let ccache hit across clones in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
shift || true

# The fuzz build (-DQUORVEX_FUZZ=ON) makes only the fuzz targets, which embed no web app.
web_apps=(ui-student ui-admin)
for arg in "$@"; do
  if [[ "$arg" == -DQUORVEX_FUZZ=ON || "$arg" == -DQUORVEX_FUZZ:BOOL=ON ]]; then web_apps=(); fi
done

# The student app is compiled into the host and the admin console into the desktop
# program; rebuild each when its sources (its own, or those of ui-shared that both
# import) are newer than its build, so an unchanged app does not make the binaries
# re-embed it.
for app in "${web_apps[@]}"; do
  if [[ -f "$app/package.json" ]]; then
    if [[ ! -f "$app/dist/index.html" ]] ||
       [[ -n "$(find "$app/src" "$app/index.html" "$app/package.json" "$app/vite.config.ts" "$app/public" \
                ui-shared/src -newer "$app/dist/index.html" -print -quit 2>/dev/null)" ]]; then
      (cd "$app" && npm run --silent build >/dev/null)
    fi
  fi
done
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
