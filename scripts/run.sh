#!/usr/bin/env bash
# Installs what is needed, builds and starts Tessaryn.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARYN_BUILD_TESTS=OFF -DTESSARYN_BUILD_BENCH=OFF
cmake --build "$root/build" --target tessaryn
exec "$root/build/tessaryn" "$@"
