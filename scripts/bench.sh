#!/usr/bin/env bash
# Builds and runs every benchmark program (bench/<area>), then any bench/*.sh script.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
targets=$(cd "$here/bench" && for d in */; do d=${d%/}; ls "$d"/*.cpp >/dev/null 2>&1 && echo "bench_$d"; done)
[ -n "$targets" ] && cmake --build "$here/$build" --target $targets
for t in $targets; do "$here/$build/bench/$t"; done
for s in "$here"/bench/*.sh; do [ -f "$s" ] && bash "$s" "$build"; done
exit 0
