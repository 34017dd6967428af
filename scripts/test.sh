#!/usr/bin/env bash
# Runs every test suite: the native tests (CTest), the front end's and the MCP server's unit
# tests (Vitest / node), and the browser end-to-end tests.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$here/$build" ;; esac
failed=0

echo "== native tests"
(cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 600) || failed=1

for pkg in web mcp-server tests/mcp-server tests/e2e; do
  if [ -f "$here/$pkg/package.json" ] && grep -q '"test"' "$here/$pkg/package.json"; then
    echo "== $pkg tests"
    (cd "$here/$pkg" && TANDREL_BUILD_DIR="$build" npm test --silent) || failed=1
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "Some test suites failed."
  exit 1
fi
echo "All test suites passed."
