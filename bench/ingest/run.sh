#!/usr/bin/env bash
# The 550-file ingestion's CPU seconds: the program's pipeline (against the
# fake model service, in build/bench/pipeline_bench --corpus) beside the
# peer script doing the same local work, on one generated folder, interleaved
# and repeated; min and median of each and their ratio.
#
#   bench/ingest/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
rounds="${2:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/ingest/make_corpus.py" "$work/corpus"
echo "corpus: $(find "$work/corpus" -type f | wc -l) files, $(du -sb "$work/corpus" | cut -f1) bytes"

cpu() {  # CPU seconds (user + system, waited-for children included) of a command
  /usr/bin/time -f "%U %S" -o "$work/time" "$@" >"$work/out" 2>"$work/err" || {
    cat "$work/err" >&2
    return 1
  }
  tail -1 "$work/out" >&2
  awk '{ printf "%.2f\n", $1 + $2 }' "$work/time"
}
ours=() peer=()
for ((r = 0; r < rounds; r++)); do
  rm -f "$work"/peer.db*
  # The first side alternates from round to round.
  if ((r % 2 == 0)); then
    ours+=("$(TMPDIR="$work" cpu "$build/bench/pipeline_bench" --corpus="$work/corpus")")
    peer+=("$(cpu node "$root/bench/ingest/peer.js" "$work/corpus" "$work/peer.db" "$root/node_modules")")
  else
    peer+=("$(cpu node "$root/bench/ingest/peer.js" "$work/corpus" "$work/peer.db" "$root/node_modules")")
    ours+=("$(TMPDIR="$work" cpu "$build/bench/pipeline_bench" --corpus="$work/corpus")")
  fi
done
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m }'; }
read -r omin omed <<<"$(stats "${ours[@]}")"
read -r pmin pmed <<<"$(stats "${peer[@]}")"
echo "pipeline CPU s: ${ours[*]} (min $omin, median $omed)"
echo "peer script CPU s: ${peer[*]} (min $pmin, median $pmed)"
awk -v a="$omin" -v b="$pmin" -v c="$omed" -v d="$pmed" \
  'BEGIN { printf "pipeline / peer: %.2fx (min), %.2fx (median)\n", a / b, c / d }'
