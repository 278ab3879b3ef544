#!/usr/bin/env bash
# scripts/run.sh and scripts/test.sh share build/: each must configure it
# after the other, in either order. Both scripts run as they are, on a tree
# of links to this checkout; their configure steps of build/ run for real,
# while installing, compiling, the sanitizer builds' configure steps, the
# tests and the program's start are stood in for (each takes minutes).
# Usage: scripts_either_order.sh <source tree> <cmake>
set -euo pipefail
src="$(cd "$1" && pwd)"
real_cmake="$(command -v "$2")"

work="$(mktemp -d "${TMPDIR:-/tmp}/tessaryn-scripts.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
unset XDG_RUNTIME_DIR
# The scripts as a person runs them: not with what CI or the caller set for
# its own run (pruned build folders, benchmarks off, ctest arguments).
unset TESSARYN_PRUNE_BUILDS TESSARYN_BUILD_BENCH TESSARYN_CTEST_ARGS
mkdir -p "$HOME" "$work/bin" "$work/tree/scripts"
tree="$work/tree"
log="$work/steps.log"

shopt -s dotglob
for entry in "$src"/*; do
  name="$(basename "$entry")"
  case "$name" in .git | build*) continue ;; esac
  [ "$name" = scripts ] || ln -s "$entry" "$tree/$name"
done
for entry in "$src"/scripts/*; do
  name="$(basename "$entry")"
  case "$name" in
    install-deps.sh | with-services.sh)
      printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$name" "$log" > "$tree/scripts/$name"
      chmod +x "$tree/scripts/$name"
      ;;
    *) ln -s "$entry" "$tree/scripts/$name" ;;
  esac
done

# cmake: the configure steps of build/ go to the real one; everything else
# is written down. A build leaves a program that only says it ran.
cat > "$work/bin/cmake" <<EOF
#!/usr/bin/env bash
set -euo pipefail
if [ "\${1:-}" = --build ]; then
  echo "build \$*" >> "$log"
  mkdir -p "\$2"
  printf '#!/bin/sh\necho "program \$*" >> "$log"\n' > "\$2/tessaryn"
  chmod +x "\$2/tessaryn"
  exit 0
fi
prev=""
for arg in "\$@"; do
  if [ "\$prev" = -B ] && [ "\$arg" = "$tree/build" ]; then
    echo "configure build/" >> "$log"
    exec "$real_cmake" "\$@"
  fi
  prev="\$arg"
done
echo "configure skipped \$*" >> "$log"
EOF
chmod +x "$work/bin/cmake"
export PATH="$work/bin:$PATH"

cached() { sed -n "s/^$1:BOOL=//p" "$tree/build/CMakeCache.txt"; }
fail() {
  echo "FAIL: $*" >&2
  echo "--- steps:" >&2
  cat "$log" >&2 || true
  exit 1
}
run() {
  local script="$1"
  echo "== $script"
  : > "$log"
  if ! "$tree/scripts/$script" > "$work/out.txt" 2>&1; then
    cat "$work/out.txt" >&2
    fail "$script ended with an error"
  fi
  grep -qx "configure build/" "$log" || fail "$script did not configure build/"
}

run run.sh
grep -q -- "--target tessaryn" "$log" || fail "run.sh built more than the program"
grep -q "^program" "$log" || fail "run.sh did not start the program"

run test.sh
[ "$(cached TESSARYN_BUILD_TESTS)" = ON ] || fail "test.sh left the tests off: $(cached TESSARYN_BUILD_TESTS)"
[ "$(cached TESSARYN_BUILD_BENCH)" = ON ] || fail "test.sh left the benchmarks off"
grep -q "^with-services.sh ctest" "$log" || fail "test.sh ran no tests"

run run.sh
grep -q -- "--target tessaryn" "$log" || fail "run.sh built more than the program"
[ "$(cached TESSARYN_BUILD_TESTS)" = ON ] || fail "run.sh turned the tests of a test build off"

run test.sh
[ "$(cached TESSARYN_BUILD_TESTS)" = ON ] || fail "test.sh left the tests off"
echo "both orders configure"
