#!/bin/bash
# matrix.sh OUTDIR [BUILD]: run-jack.sh for 2, 8 and 16 channels at 48 and 96 kHz, with no load
# and with LOAD (stress-ng on every core the run may use), each in a namespace of its own; then
# the table. Start it pinned, as the runs should be: taskset -c 2-7 tools/capture-measure/matrix.sh
# LOADS ("0 1"), CHANNELS ("2 8 16"), RATES ("48000 96000"), and run-jack.sh's variables apply.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out=$1; B=${2:-$here/../../build}
mkdir -p "$out"
for load in ${LOADS:-0 1}; do for ch in ${CHANNELS:-2 8 16}; do for r in ${RATES:-48000 96000}; do
  d=$out/$ch-$r-$load
  echo "== $ch channels, $r Hz, load $load ($(date -u +%T))"
  timeout 180 "$here/../netns/run-isolated" "$here/run-jack.sh" "$ch" "$r" "$load" "$d" "$B" 2>&1 | tail -9
done; done; done
{
  echo "| channels | rate | load | integrated | vs reference | true peak | vs -18.00 | ring blocks lost | JACK xruns | load avg start/end | cores busy |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  for f in "$out"/*/result.txt; do
    grep "^row " "$f" | awk '{printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s / %s | %s %% |\n", $2, $3, ($4 ? "stress-ng" : "none"), $5, $6, $7, $8, $9, $10, $11, $12, $13}'
  done | sort -t'|' -k4,4 -k2,2n -k3,3n
} | tee "$out/table.md"
