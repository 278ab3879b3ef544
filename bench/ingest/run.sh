#!/usr/bin/env bash
# The 550-file ingestion's CPU seconds: the program's pipeline (against the
# fake model service, in build/bench/pipeline_bench --corpus; the service's
# own CPU is not the program's and is given apart) beside the peer script
# doing the same local work, on one generated folder, interleaved and
# repeated; min and median of each and their ratio. Both sides must cut the
# same chunks (count and bytes), else the exit code is 1.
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

ours=() peer=() service=() work_ours="" work_peer=""
run_ours() {  # the CPU seconds the program's process reports for itself
  TMPDIR="$work" "$build/bench/pipeline_bench" --corpus="$work/corpus" >"$work/out" 2>"$work/err" || {
    cat "$work/err" "$work/out" >&2
    return 1
  }
  cat "$work/out"
  ours+=("$(grep -o 'cpu_s: [0-9.]*' "$work/out" | head -1 | cut -d' ' -f2)")
  service+=("$(grep -o 'service_cpu_s: [0-9.]*' "$work/out" | cut -d' ' -f2)")
  work_ours="$(grep -o 'chunks: [0-9]* bytes: [0-9]*' "$work/out")"
}
run_peer() {  # user + system seconds of the script and the commands it waited for
  rm -f "$work"/peer.db*
  /usr/bin/time -f "%U %S" -o "$work/time" node "$root/bench/ingest/peer.js" "$work/corpus" "$work/peer.db" \
    "$root/node_modules" >"$work/out" 2>"$work/err" || {
    cat "$work/err" >&2
    return 1
  }
  cat "$work/out"
  peer+=("$(awk '{ printf "%.2f\n", $1 + $2 }' "$work/time")")
  work_peer="$(grep -o 'chunks: [0-9]* bytes: [0-9]*' "$work/out")"
}
for ((r = 0; r < rounds; r++)); do
  # The first side alternates from round to round.
  if ((r % 2 == 0)); then
    run_ours
    run_peer
  else
    run_peer
    run_ours
  fi
  if [[ "$work_ours" != "$work_peer" ]]; then
    echo "THE SIDES DID DIFFERENT WORK: pipeline $work_ours, peer $work_peer" >&2
    exit 1
  fi
done
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m }'; }
read -r omin omed <<<"$(stats "${ours[@]}")"
read -r pmin pmed <<<"$(stats "${peer[@]}")"
echo "pipeline CPU s: ${ours[*]} (min $omin, median $omed)"
echo "peer script CPU s: ${peer[*]} (min $pmin, median $pmed)"
echo "fake model service CPU s (not counted): ${service[*]}"
awk -v a="$omin" -v b="$pmin" -v c="$omed" -v d="$pmed" \
  'BEGIN { printf "pipeline / peer: %.2fx (min), %.2fx (median)\n", a / b, c / d }'
echo "both sides cut the same chunks in every round: $work_ours"
