#!/usr/bin/env bash
# Builds the app's store of the MCP server package's installed modules: a read-only copy of
# mcp-server/node_modules (installed by scripts/setup.sh with `npm ci` from the lock, native
# module compiled there), with a stamp naming the lock it came from and the Node.js module ABI
# its native module was built for. Opening a project links that tree into the project, so an
# open never runs npm, downloads or compiles anything.
# Usage: stage-mcp-modules.sh <repository> <store folder>
set -euo pipefail
repo=$1
store=$2
modules="$repo/mcp-server/node_modules"
lock="$repo/mcp-server/package-lock.json"

want=$(sha256sum "$lock" | cut -d' ' -f1)
if [ ! -f "$modules/.tandrel-lock-stamp" ] || [ "$(cat "$modules/.tandrel-lock-stamp")" != "$want" ]; then
  echo "stage-mcp-modules: mcp-server/node_modules is not installed from its lock; run scripts/setup.sh" >&2
  exit 1
fi
# The native module must load in the node that builds the app, or the store is useless.
abi=$(cd "$repo/mcp-server" && node -e '
  require("better-sqlite3")(":memory:").close();
  process.stdout.write(process.versions.modules)')
version=$(node -p process.version)

incoming="$store.incoming"
if [ -e "$incoming" ]; then chmod -R u+w "$incoming"; rm -rf "$incoming"; fi
mkdir -p "$incoming"
cp -a "$modules" "$incoming/node_modules"
rm -f "$incoming/node_modules/.tandrel-lock-stamp"
# Nothing that uses the store may change it: every project links to the same files.
chmod -R a-w "$incoming/node_modules"
printf 'lock sha256 %s\nnode abi %s\nnode version %s\n' "$want" "$abi" "$version" > "$incoming/stamp"
if [ -e "$store" ]; then chmod -R u+w "$store"; rm -rf "$store"; fi
mv "$incoming" "$store"
