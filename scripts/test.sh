#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: a normal build, then
# an AddressSanitizer + UndefinedBehaviorSanitizer build and a ThreadSanitizer
# build of the services that need no web view.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"

jobs="$(nproc)"
export CTEST_OUTPUT_ON_FAILURE=1
# UBSan and ASan stop at the first report; leaks in system libraries (GLib,
# fontconfig) are not ours to fix, so leak detection stays off.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"

# The fewest tests each build must list; a count below it means a test
# program or registration went missing.
min_tests() { awk -v b="$1" '$1 == b { print $2 }' "$root/tests/test-counts.txt"; }

build_and_test() {
  local name="$1" dir="$2"; shift 2
  local ctest_args=()
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  shift || true
  cmake -S "$root" -B "$dir" -G Ninja -DTESSARYN_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  local count want
  count="$(ctest --test-dir "$dir" -N | awk '/^Total Tests:/ { print $3 }')"
  want="$(min_tests "$name")"
  if [ -n "$want" ] && [ "$count" -lt "$want" ]; then
    echo "The $name build lists $count tests, fewer than the $want recorded in tests/test-counts.txt." >&2
    exit 1
  fi
  echo "The $name build lists $count tests."
  # Each build's tests get a temporary folder of their own, emptied first, so
  # what a failed test keeps stays beside its build and nothing piles up in /tmp.
  # Open to all like /tmp: some tests run a step as another user.
  rm -rf "$dir/test-tmp" && mkdir -p -m 1777 "$dir/test-tmp"
  TMPDIR="$dir/test-tmp" "$root/scripts/with-services.sh" ctest --test-dir "$dir" -j "$jobs" --timeout 900 "${ctest_args[@]}" ${TESSARYN_CTEST_ARGS:-}
  # CI keeps only one build on its disk at a time: a build whose tests passed
  # goes before the next one starts.
  if [ "${TESSARYN_PRUNE_BUILDS:-0}" = 1 ]; then rm -rf "$dir"; fi
}

# Line tables only: stack traces keep their files and lines, and the three
# builds fit in a few gigabytes instead of over ten.
lines_only=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_C_FLAGS_DEBUG="-g1" -DCMAKE_CXX_FLAGS_DEBUG="-g1")

echo "== normal build =="
build_and_test normal "$root/build" -- -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines_only[@]}"
echo "== sanitizer build =="
build_and_test asan "$root/build-asan" -- -DCMAKE_BUILD_TYPE=Debug -DTESSARYN_SANITIZE=ON -DTESSARYN_NO_VIEW=ON -DTESSARYN_BUILD_BENCH=OFF "${lines_only[@]}"
echo "== thread-sanitizer build =="
# Single-threaded work that takes minutes under the thread sanitizer (local
# OCR of whole documents, the tokenizer's reference corpus) runs in the other
# two builds only.
build_and_test tsan "$root/build-tsan" \
  -E 'PdfExtractTest\.(ScannedPdfWithoutClientIsReadByLocalOcr|ModelAnswersWithoutMarkersFallToLocalOcr|PageSizesAreScaledTruncatedAndCapped|FileOfExactlyTheLimitIsRead)|TokenizerTest\.MatchesTheNpmPackageOnTheCorpus' \
  -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARYN_THREAD_SANITIZE=ON -DTESSARYN_NO_VIEW=ON -DTESSARYN_BUILD_BENCH=OFF "${lines_only[@]}"
