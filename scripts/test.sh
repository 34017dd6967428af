#!/usr/bin/env bash
# Runs every test suite: the native tests (CTest), the front end's and the MCP server's unit
# tests (Vitest / node), and the browser end-to-end tests.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$here/$build" ;; esac
failed=0
failures=()

echo "== native tests"
if ! (cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 600); then
  failed=1
  failures+=("native tests: $(tr '\n' ' ' < "$build/Testing/Temporary/LastTestsFailed.log" 2>/dev/null)")
fi

for pkg in web mcp-server tests/mcp-server tests/e2e; do
  if [ -f "$here/$pkg/package.json" ] && grep -q '"test"' "$here/$pkg/package.json"; then
    echo "== $pkg tests"
    if ! (cd "$here/$pkg" && TANDREL_BUILD_DIR="$build" npm test --silent); then
      failed=1
      failures+=("$pkg tests")
    fi
  fi
done

if [ "$failed" -ne 0 ]; then
  # Repeated at the end so that the last lines of a long log name what failed.
  echo "Some test suites failed:"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
echo "All test suites passed."
