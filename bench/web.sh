#!/usr/bin/env bash
# The front end's terminal benchmark (bench/web/run.mjs), in headless Chromium.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
TANDREL_BUILD_DIR="${1:-build}" node "$here/bench/web/run.mjs"
