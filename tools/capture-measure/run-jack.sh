#!/bin/bash
# run-jack.sh CH RATE LOAD OUTDIR [BUILD]: one 60 s programme through JACK (dummy backend, 256
# frames), zelvorin-audio-server --jack, zelvorin-capture-engine and meter-probe; run inside
# tools/netns/run-isolated. LOAD=1 runs stress-ng --cpu $(nproc) for the whole run (nproc counts
# the cores the run may use: under taskset -c 2-7, six).
# PROGRAMMES: folder of the programme files (make-programme.sh), default /tmp/capjack.
# JACK_MODE=sync (default): the JACK server waits each period for the whole graph (jackd -S), so
# a client that is late delays the period instead of losing it for the clients after it; a
# dummy server has no sound card whose clock could run away. JACK_MODE=async: jackd's default,
# where a late client's period reaches the clients after it lost or repeated.
# JACK_PRIO: jackd's real-time priority (80); the clients' process threads run just below it.
# PROBE_RT=1 runs the client (meter-probe) at real-time priority, so that its own delays on a
# loaded machine do not show as gaps between the packets it receives.
# Prints the measured values and the counts; the last line is one row of the table
# (matrix.sh): CH RATE LOAD I dI TP dTP ring-blocks-lost xruns load-start load-end busy%.
set -u
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
ch=$1; rate=$2; load=$3; out=$4; B=${5:-$root/build}
progs=${PROGRAMMES:-/tmp/capjack}
mkdir -p "$out"; cd "$out"
export JACK_DEFAULT_SERVER=capjack$$ ZELVORIN_TEST_NAME_SUFFIX=_capjack$$ JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1
export HOME=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; sleep 1; for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done; }
trap cleanup EXIT
if [ "$load" = 1 ]; then stress-ng --cpu "$(nproc)" --timeout 110s >/dev/null 2>&1 & pids+=($!); sleep 2; fi
uptime > load-start.txt
case ${JACK_MODE:-sync} in
  sync) mode=(-S --timeout 5000);;
  async) mode=();;
  *) echo "JACK_MODE is sync or async"; exit 2;;
esac
jackd -n "$JACK_DEFAULT_SERVER" -R -P ${JACK_PRIO:-80} "${mode[@]}" -d dummy -r "$rate" -p 256 > jackd.log 2>&1 & pids+=($!)
for i in $(seq 100); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
"$B/tools/zelvorin-audio-server/zelvorin-audio-server" --jack --channels "$ch" > server.log 2>&1 & spid=$!; pids+=($spid)
for i in $(seq 200); do grep -q "JACK client" server.log && break; sleep 0.1; done
grep -q "JACK client" server.log || { echo "server did not start"; cat server.log; exit 1; }
"$B/tools/zelvorin-capture-engine/zelvorin-capture-engine" --format "$ch" > engine.log 2>&1 & epid=$!; pids+=($epid)
for i in $(seq 200); do grep -q "Waiting for client" engine.log && break; sleep 0.1; done
${PROBE_RT:+chrt -f 1} "$B/tools/meter-probe/meter-probe" --port 5000 --data-port 6000 --quiet --record probe.log > probe.out 2>&1 & ppid=$!; pids+=($ppid)
sleep 2
# The xruns before the programme (the start) apart from those while it plays.
xruns_before=$(grep -o "JACK xruns: [0-9]* ([0-9]* since start)" server.log | tail -1 | sed 's/.*(\([0-9]*\) since.*/\1/')
cpus=$(taskset -cp $$ | sed 's/.*: //')
grep '^cpu[0-9]' /proc/stat > stat-start.txt
"$B/tests/driver/jack-wav-player" "$progs/prog-$ch-$rate.wav" Zelvorin:in_ > player.log 2>&1
grep '^cpu[0-9]' /proc/stat > stat-end.txt
sleep 3
uptime > load-end.txt
kill -INT $ppid; sleep 1
kill -TERM $epid $spid; sleep 1
xruns_total=$(grep -o "JACK xruns: [0-9]* ([0-9]* since start)" server.log | tail -1 | sed 's/.*(\([0-9]*\) since.*/\1/')
xruns=$(( ${xruns_total:-0} - ${xruns_before:-0} ))
grep '"type":"loudness"' probe.log | tail -1 | sed 's/.*"integrated":\([-0-9.]*\).*"true_peak":\([-0-9.]*\).*/I \1 TP \2/' > result.txt
grep '"type":"loudness"' probe.log | sed 's/^{"t_ms":\([0-9.]*\),.*/\1/' | awk 'NR>1 && $1-p>m {m=$1-p} {p=$1} END {printf "max loudness packet gap at the client %.0f ms\n", m}' >> result.txt
grep -h "Audio not measured\|scheduling" engine.log | tail -2 >> result.txt
grep -h "Audio ring full" server.log | tail -1 >> result.txt
echo "$(sed 's/.*load/load/' load-start.txt) / $(sed 's/.*load/load/' load-end.txt)" >> result.txt
# How busy the cores the run may use were while the programme played (all processes).
busy=$(awk -v list="$cpus" '
    BEGIN { n = split(list, parts, ","); for (i = 1; i <= n; i++) { m = split(parts[i], r, "-"); for (c = r[1]; c <= (m > 1 ? r[2] : r[1]); c++) use["cpu" c] = 1 } }
    FNR == NR { idle[$1] = $5 + $6; total[$1] = 0; for (i = 2; i <= NF; i++) total[$1] += $i; next }
    ($1 in use) { t = -total[$1]; for (i = 2; i <= NF; i++) t += $i; b += t - ($5 + $6 - idle[$1]); all += t }
    END { printf "%.0f", (all > 0 ? 100 * b / all : 0) }' stat-start.txt stat-end.txt)
echo "cores $cpus busy while the programme played: $busy %" >> result.txt
echo "JACK xruns while the programme played (audio server's count): $xruns; before it: ${xruns_before:-0}; jackd's log lines: $(grep -c XRun jackd.log)" >> result.txt
lost=$(grep -o "Audio not measured: [0-9]*" engine.log | tail -1 | grep -o "[0-9]*$")
read -r I TP < <(sed 's/I \(.*\) TP \(.*\)/\1 \2/' result.txt | head -1)
read -r refI < <(sed -n 's/^I //p' "$progs/ref-$ch-$rate.txt")
# The programme's true peak is -18.00 dBTP by construction (ffmpeg's figure is rounded to three
# digits of the linear value).
echo "row $ch $rate $load $I $(awk -v a="$I" -v b="$refI" 'BEGIN{printf "%+.3f", a-b}') $TP $(awk -v a="$TP" 'BEGIN{printf "%+.3f", a+18}') ${lost:-0} $xruns $(awk '{print $(NF-2)}' load-start.txt | tr -d ,) $(awk '{print $(NF-2)}' load-end.txt | tr -d ,) $busy" >> result.txt
cat result.txt
