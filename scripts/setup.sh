#!/usr/bin/env bash
# Installs what the build needs on Debian 12 (run as root). Quick when all is present.
# With --browser it also installs Chromium for the browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libsqlite3-dev nlohmann-json3-dev libboost-dev libspdlog-dev libfmt-dev libhowardhinnant-date-dev
  libgtest-dev libgmock-dev libbenchmark-dev libmdnsd-dev libbrotli-dev libargon2-dev
  libqrcodegencpp-dev libcurl4-openssl-dev libzbar-dev
)
# The fuzz build: libstdc++ 12's std::expected needs a newer clang than Debian's default.
packages+=(clang-19 libclang-rt-19-dev)
# The desktop program's window, its runs without a display and its WebDriver tests.
packages+=(libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth x11-utils webkit2gtk-driver)
# Node.js may come from elsewhere than Debian; only ask apt when there is none.
command -v npm >/dev/null || packages+=(nodejs npm)
if [[ "${1:-}" == "--browser" ]]; then
  packages+=(chromium)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Web apps and the cloud stand-in: install their npm packages when the lock file changed
# since the last install.
for app in ui-student ui-admin tools/cloud-standin; do
  if [[ -f "$app/package-lock.json" ]]; then
    stamp="$app/node_modules/.install-stamp"
    if [[ ! -f "$stamp" || "$app/package-lock.json" -nt "$stamp" ]]; then
      (cd "$app" && npm ci --no-audit --no-fund --loglevel=error)
      touch "$stamp"
    fi
  fi
done
