#!/usr/bin/env bash
# Installs every Debian and npm package the build, the program and the tests
# need. Quick when everything is already there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi

mapfile -t pkgs < <(grep -vE '^\s*(#|$)' "$root/scripts/debian-packages.txt")
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Node.js as the locked packages admit it: 20.19 or a later 20, 22.13 or a
# later 22, or 24 and newer (Vite 7, ESLint and jsdom; Debian 12's own nodejs
# is too old). 21, 23 and the first 22s are refused by them.
node_wanted="20.19 or a later 20, 22.13 or a later 22, or 24 and newer"
if ! command -v node >/dev/null 2>&1; then
  echo "Node.js $node_wanted is needed (with npm) and was not found." >&2
  exit 1
fi
node_suits() {
  local major minor
  IFS=. read -r major minor _ <<<"$1"
  [[ "$major" =~ ^[0-9]+$ && "$minor" =~ ^[0-9]+$ ]] || return 1
  ((major == 20 && minor >= 19 || major == 22 && minor >= 13 || major >= 24))
}
node_version="$(node -p 'process.versions.node')"
if ! node_suits "$node_version"; then
  echo "Node.js $node_version does not suit the locked packages: $node_wanted is needed." >&2
  exit 1
fi

# npm packages from the committed lock files; skipped when already in step.
npm_ci() {
  local dir="$1"
  [ -f "$dir/package-lock.json" ] || return 0
  local stamp="$dir/node_modules/.tessaryn-lock"
  if [ -f "$stamp" ] && cmp -s "$dir/package-lock.json" "$stamp"; then return 0; fi
  echo "Installing npm packages in $dir"
  (cd "$dir" && npm ci --no-audit --no-fund)
  cp "$dir/package-lock.json" "$stamp"
}
npm_ci "$root"
npm_ci "$root/ui"
