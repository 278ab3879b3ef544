#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test twice: a normal build
# and an AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"

jobs="$(nproc)"
export CTEST_OUTPUT_ON_FAILURE=1
# UBSan and ASan stop at the first report; leaks in system libraries (GLib,
# fontconfig) are not ours to fix, so leak detection stays off.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

build_and_test() {
  local dir="$1"; shift
  cmake -S "$root" -B "$dir" -G Ninja -DTESSARYN_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  "$root/scripts/with-services.sh" ctest --test-dir "$dir" -j "$jobs" --timeout 600 ${TESSARYN_CTEST_ARGS:-}
}

echo "== normal build =="
build_and_test "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== sanitizer build =="
build_and_test "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTESSARYN_SANITIZE=ON -DTESSARYN_BUILD_BENCH=OFF
