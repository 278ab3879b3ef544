#!/usr/bin/env bash
# Installs what is needed, builds and starts Tessaryn.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
# Only the program is built here. A build folder that scripts/test.sh set up
# keeps its tests and benchmarks on, so neither script undoes the other.
options=()
[ -f "$root/build/CMakeCache.txt" ] || options=(-DTESSARYN_BUILD_TESTS=OFF -DTESSARYN_BUILD_BENCH=OFF)
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}"
cmake --build "$root/build" --target tessaryn
exec "$root/build/tessaryn" "$@"
