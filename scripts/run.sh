#!/usr/bin/env bash
# Sets up, builds and starts the exam host. The database lives in the application-data folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
data="${XDG_DATA_HOME:-$HOME/.local/share}/com.brindlewax.quorvex.v2"
exec build/core/quorvex-host --db "$data/exam.db" "$@"
