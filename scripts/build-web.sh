#!/usr/bin/env bash
# Builds the front end into web/dist (embedded into the desktop app by the native build).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/web/package.json" ]; then
  (cd "$here/web" && npm run --silent build)
fi
