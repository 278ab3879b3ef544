#!/usr/bin/env bash
# scripts/install-deps.sh takes the Node versions the locked packages admit
# (^20.19.0 || ^22.13.0 || >=24) and stops on every other, before any npm
# step. It runs as it is in a tree of its own holding no Debian package list
# entries and no lock files, with a node that reports each version in turn.
# Usage: node_versions.sh <source tree>
set -euo pipefail
src="$(cd "$1" && pwd)"
real_node="$(command -v node)" || { echo "node is not installed" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tessaryn-node-versions.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/bin"
cp "$src/scripts/install-deps.sh" "$work/tree/scripts/"
: >"$work/tree/scripts/debian-packages.txt"
# The real node with the version it reports replaced.
cat >"$work/preload.js" <<'JS'
Object.defineProperty(process, "versions", { value: { ...process.versions, node: process.env.FAKE_NODE_VERSION } });
JS
cat >"$work/bin/node" <<SH
#!/bin/sh
exec "$real_node" -r "$work/preload.js" "\$@"
SH
chmod +x "$work/bin/node"

failed=0
check() {
  local version="$1" want="$2" got=0
  FAKE_NODE_VERSION="$version" PATH="$work/bin:$PATH" bash "$work/tree/scripts/install-deps.sh" \
    >"$work/out" 2>&1 || got=$?
  if [ "$got" -ne "$want" ]; then
    echo "Node $version: exit $got, expected $want" >&2
    cat "$work/out" >&2
    failed=1
  fi
}
for v in 18.20.4 20.0.0 20.18.1 21.0.0 21.7.3 22.0.0 22.12.0 23.0.0 23.11.1; do check "$v" 1; done
for v in 20.19.0 20.20.2 22.13.0 22.21.1 24.0.0 25.1.0; do check "$v" 0; done
exit "$failed"
