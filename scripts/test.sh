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

build_and_test() {
  local dir="$1"; shift
  local ctest_args=()
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  shift || true
  # The tests named each time: a build folder that scripts/run.sh set up has
  # them off.
  cmake -S "$root" -B "$dir" -G Ninja -DTESSARYN_WERROR=ON -DTESSARYN_BUILD_TESTS=ON "$@"
  cmake --build "$dir" -j "$jobs"
  # Each build's tests get a temporary folder of their own, emptied first, so
  # what a failed test keeps stays beside its build and nothing piles up in /tmp.
  # Open to all like /tmp: some tests run a step as another user.
  rm -rf "$dir/test-tmp" && mkdir -p -m 1777 "$dir/test-tmp"
  # Two tests per core: most of them wait (on the program, the fake service,
  # the watcher's debounce) far more than they compute, and one per core left
  # the cores idle half the time.
  TMPDIR="$dir/test-tmp" "$root/scripts/with-services.sh" ctest --test-dir "$dir" -j "$((jobs * 2))" --timeout 900 "${ctest_args[@]}" ${TESSARYN_CTEST_ARGS:-}
  # CI keeps only one build on its disk at a time: a build whose tests passed
  # goes before the next one starts.
  if [ "${TESSARYN_PRUNE_BUILDS:-0}" = 1 ]; then rm -rf "$dir"; fi
}

# Line tables only: stack traces keep their files and lines, and the three
# builds fit in a few gigabytes instead of over ten.
lines_only=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_C_FLAGS_DEBUG="-g1" -DCMAKE_CXX_FLAGS_DEBUG="-g1")
# Each target's sources compiled a few at a time as one unit: the JSON,
# formatting and test libraries' templates are then generated once per unit
# instead of once per file, which was most of the build's time.
unity=(-DCMAKE_UNITY_BUILD=ON)

echo "== normal build =="
build_and_test "$root/build" -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARYN_BUILD_BENCH="${TESSARYN_BUILD_BENCH:-ON}" "${lines_only[@]}" "${unity[@]}"
echo "== sanitizer build =="
build_and_test "$root/build-asan" -- -DCMAKE_BUILD_TYPE=Debug -DTESSARYN_SANITIZE=ON -DTESSARYN_NO_VIEW=ON -DTESSARYN_BUILD_BENCH=OFF "${lines_only[@]}" "${unity[@]}"
echo "== thread-sanitizer build =="
# Single-threaded work that takes minutes under the thread sanitizer (local
# OCR of whole documents, the tokenizer's reference corpus, the store's
# rankings and vector passes checked against SQLite's over large tables) runs
# in the other two builds only. The thread sanitizer's own checks outweigh
# what -O2 adds over -O1 at run time, while -O1 compiles the libraries about
# a quarter faster.
build_and_test "$root/build-tsan" \
  -E 'PdfExtractTest\.(ScannedPdfWithoutClientIsReadByLocalOcr|ModelAnswersWithoutMarkersFallToLocalOcr|PageSizesAreScaledTruncatedAndCapped|FileOfExactlyTheLimitIsRead)|TokenizerTest\.MatchesTheNpmPackageOnTheCorpus|Chunks\.(RankingOfManyQuestionsIsBm25s|VectorsThatAreNotFinite)|Neighbours\.(SearchIsTheTablesMatch|SimilarChunksOfSeveralAreEachChunksOwn)|VectorTableDeclaredOtherwise\.SearchesAreItsMatch' \
  -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARYN_THREAD_SANITIZE=ON -DTESSARYN_NO_VIEW=ON -DTESSARYN_BUILD_BENCH=OFF "${lines_only[@]}" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" "${unity[@]}"
