#!/usr/bin/env bash
# Runs the tokenizer benchmark and the npm tiktoken package on the same
# corpus in the same run and prints both throughputs and their ratio.
#
#   bench/tokenizer/compare_npm.sh [CORPUS_FILE] [BUILD_DIR]
#
# Without a corpus, one is assembled from the repository's own sources and
# documents (code and English prose).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
corpus="${1:-}"
build="${2:-$root/build}"
bench="$build/bench/tokenizer_bench"
runs="${RUNS:-5}"

if [[ ! -x "$bench" ]]; then
  echo "missing $bench (build the target tokenizer_bench first)" >&2
  exit 1
fi
if [[ -z "$corpus" ]]; then
  corpus="$(mktemp --suffix=.txt)"
  trap 'rm -f "$corpus"' EXIT
  (cd "$root" && git ls-files -z -- '*.cpp' '*.h' '*.md' '*.ts' '*.tsx' '*.js' '*.cmake' 'CMakeLists.txt' |
    xargs -0 cat) >"$corpus"
fi

ours="$("$bench" --corpus "$corpus" --runs "$runs" | grep -E '^(tokens|throughput|vocabulary load|chunking 10 MB):')"
theirs="$(node "$here/tiktoken_bench.js" "$corpus" "$runs" "$root/node_modules")"

value() { grep "^$1:" | head -n1 | sed -E "s/^$1: *([0-9.]+).*/\1/"; }
our_tokens="$(value tokens <<<"$ours")"
their_tokens="$(value tokens <<<"$theirs")"
our_tp="$(value throughput <<<"$ours")"
their_tp="$(value throughput <<<"$theirs")"

echo "corpus: $corpus ($(stat -c %s "$corpus") bytes)"
echo "tessaryn:"
sed 's/^/  /' <<<"$ours"
echo "npm tiktoken:"
sed 's/^/  /' <<<"$theirs"
if [[ "$our_tokens" != "$their_tokens" ]]; then
  echo "token counts differ: $our_tokens vs $their_tokens" >&2
  exit 1
fi
awk -v a="$our_tp" -v b="$their_tp" 'BEGIN { printf "ratio: %.2fx the npm package\n", a / b }'
