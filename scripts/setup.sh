#!/usr/bin/env bash
# Installs what building and testing need on a Debian 12 machine: the Debian packages of
# scripts/debian-packages.txt (skipped when all are present) and the npm packages of each
# JavaScript package in the repository (skipped when node_modules matches the lock file).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

mapfile -t wanted < <(grep -v '^\s*#' "$here/scripts/debian-packages.txt" | sed '/^\s*$/d')
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "setup: installing Node.js and npm from Debian"
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
fi

# Native modules compile against the headers of Debian's Node.js (in /usr/include/node); without
# this, node-gyp would try to download them, which fails offline or with a fresh home folder.
if [ -z "${npm_config_nodedir:-}" ] && [ -f /usr/include/node/node.h ]; then
  export npm_config_nodedir=/usr
fi

# tests/agents-cli holds the real agent command-line tools (Claude Code, Codex, Gemini CLI) that
# the launch-line test types into a pane; they start offline and are only ever run by that test.
for pkg in web mcp-server tests/mcp-server tests/e2e tests/agents-cli; do
  dir="$here/$pkg"
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.tandrel-lock-stamp"
  want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then continue; fi
  echo "setup: npm ci in $pkg"
  # Native modules build from the sources the lock pins; no prebuilt binary is fetched.
  (cd "$dir" && npm_config_build_from_source=true npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" > "$stamp"
done
