#!/usr/bin/env bash
# Start-up and call times of the project-local MCP server (see bench/mcp-server/bench.mjs).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
node "$here/bench/mcp-server/bench.mjs" "${1:-build}"
