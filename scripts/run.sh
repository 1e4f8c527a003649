#!/usr/bin/env bash
# Sets up, builds and starts the desktop program: the admin console window with the exam
# host inside it. The database lives in the application-data folder. Without a display
# the window opens on a virtual one; students reach the LAN server on port 4001 either way.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
if [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a build/app/quorvex "$@"
fi
exec build/app/quorvex "$@"
