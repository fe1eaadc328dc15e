#!/bin/bash
# run-file.sh CH RATE LOAD OUTDIR [BUILD]: the same path without JACK: zelvorin-audio-server
# --input prog-CH-RATE.wav --speed 1 plays into the driver; run inside tools/netns/run-isolated.
# LOAD=1 runs stress-ng --cpu $(nproc) for the whole run. PROGRAMMES: folder of the programme files.
set -u
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# PROBE_RT=1 runs the client (meter-probe) at real-time priority, so that its own delays on a
# loaded machine do not show as gaps between the packets it receives.
ch=$1; rate=$2; load=$3; out=$4; B=${5:-$root/build}
mkdir -p "$out"; cd "$out"
export JACK_DEFAULT_SERVER=capjack$$ ZELVORIN_TEST_NAME_SUFFIX=_capjack$$ JACK_NO_AUDIO_RESERVATION=1
export HOME=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; sleep 1; for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done; }
trap cleanup EXIT
if [ "$load" = 1 ]; then stress-ng --cpu "$(nproc)" --timeout 110s >/dev/null 2>&1 & pids+=($!); sleep 2; fi
uptime > load-start.txt
: no jack

sleep 0


"$B/tools/zelvorin-capture-engine/zelvorin-capture-engine" --format "$ch" > engine.log 2>&1 & epid=$!; pids+=($epid)
for i in $(seq 200); do grep -q "Waiting for client" engine.log && break; sleep 0.1; done
${PROBE_RT:+chrt -f 1} "$B/tools/meter-probe/meter-probe" --port 5000 --data-port 6000 --quiet --record probe.log > probe.out 2>&1 & ppid=$!; pids+=($ppid)
sleep 2
"$B/tools/zelvorin-audio-server/zelvorin-audio-server" --input ${PROGRAMMES:-/tmp/capjack}/prog-$ch-$rate.wav --speed 1 > server.log 2>&1; spid=0
sleep 3
uptime > load-end.txt
kill -INT $ppid; sleep 1
kill -TERM $epid; sleep 1
grep '"type":"loudness"' probe.log | tail -1 | sed 's/.*"integrated":\([-0-9.]*\).*"true_peak":\([-0-9.]*\).*/I \1 TP \2/' > result.txt
grep '"type":"loudness"' probe.log | sed 's/^{"t_ms":\([0-9.]*\),.*/\1/' | awk 'NR>1 && $1-p>m {m=$1-p} {p=$1} END {printf "max loudness packet gap at the client %.0f ms\n", m}' >> result.txt
grep -h "Audio not measured\|scheduling" engine.log | tail -2 >> result.txt
grep -h "Audio ring full" server.log | tail -1 >> result.txt
echo "$(cat load-start.txt | sed 's/.*load/load/') / $(cat load-end.txt | sed 's/.*load/load/')" >> result.txt
cat result.txt
