#!/usr/bin/env bash
# Measures programmes of the given durations with the plug-in (halvexon-host --speed max
# --report: an offline render that measures every block, read back when every block is
# measured) and with ffmpeg's EBU R128 filter with true peak, as whole processes, and prints
# the median wall times of 5 runs of each side (taken in turn: ffmpeg, loudness only, default
# chain, then again), their ratio and the machine's load.
#
#   tools/bench-vs-ffmpeg.sh [BUILD_DIR] [SECONDS...]      (default: 1 240 600)
#
# Each duration is measured in stereo and at 16 channels, the plug-in with loudness only
# (dialogue, Leq and spectrum off: the work the ffmpeg filter does) and with its default chain
# (dialogue on). Proof that every block was measured: the plug-in's integrated value must equal
# an independent BS.1770 computation (build/bench/processor/bs1770_reference) within 0.01 LU;
# ffmpeg prints only one decimal. RUNS=N changes the number of runs of each side.
#
# Runs itself inside a private loopback-only network namespace (the plug-in opens its network
# side when it is prepared).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${HALVEXON_NETNS_ISOLATED:-}" != 1 ]; then
    exec "$root/tools/netns/run-isolated" "$0" "$@"
fi

build=${1:-"$root/build"}
shift || true
durations=("$@")
[ ${#durations[@]} -gt 0 ] || durations=(1 240 600)
runs=${RUNS:-5}
host="$build/tools/halvexon-host/halvexon-host"
reference="$build/bench/processor/bs1770_reference"
for tool in "$host" "$reference"; do
    [ -x "$tool" ] || { echo "bench-vs-ffmpeg: no $tool (build first)" >&2; exit 2; }
done
command -v ffmpeg >/dev/null || { echo "bench-vs-ffmpeg: ffmpeg is not installed" >&2; exit 2; }

work=$(mktemp -d /tmp/bench-vs-ffmpeg-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Noise whose level moves slowly (a programme, not a steady tone). At 16 channels the front
# three carry it and the others a trace 70 dB down, so that both meters weigh the programme
# alike whatever they make of the other channels' positions (the trace moves the integrated
# value by less than 0.001 LU; the reference weighs the front three alone).
level="(0.25+0.2*sin(2*PI*t/17))"
make_programme() { # seconds layout file
    local exprs="$level*(random(0)-0.5)|$level*(random(1)-0.5)"
    if [ "$2" = 16 ]; then
        exprs="$exprs|$level*(random(2)-0.5)"
        for c in $(seq 3 15); do exprs="$exprs|0.0003*(random($c)-0.5)"; done
    fi
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i "aevalsrc=exprs='$exprs':s=48000:d=$1" -c:a pcm_f32le "$3"
}

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "machine: $(nproc) cores, load average $(load) at the start; $runs runs of each side, medians"
printf '%-8s %-7s %-13s %10s %10s %9s   %s\n' duration layout chain plug-in ffmpeg ratio "integrated: plug-in / reference (ffmpeg)"
failed=0
for seconds in "${durations[@]}"; do
    for layout in stereo 16; do
        wav="$work/programme.wav"
        make_programme "$seconds" "$layout" "$wav"
        weights=$([ "$layout" = 16 ] && echo "1,1,1" || echo "1,1")
        expected=$("$reference" "$wav" "$weights")

        declare -A times=() worst=() value=()
        for ((run = 0; run < runs; run++)); do
            t0=$(now)
            ffmpeg -hide_banner -nostats -i "$wav" -af ebur128=peak=true:framelog=verbose -f null - 2>"$work/ffmpeg.txt"
            t1=$(now)
            times[ffmpeg]+="$(echo "$t1 - $t0" | bc -l) "
            for chain in loudness-only default; do
                params=()
                [ "$chain" = loudness-only ] && params=(--param dialogueAnchorEnabled=0)
                t0=$(now)
                report=$("$host" --input "$wav" --layout "$layout" --speed max --report --quiet "${params[@]}")
                t1=$(now)
                times[$chain]+="$(echo "$t1 - $t0" | bc -l) "
                # Every run's value against the reference; the largest difference is shown.
                value[$chain]=$(echo "$report" | sed -n 's/.*"integrated":\([-0-9.]*\).*/\1/p')
                diff=$(echo "${value[$chain]:-999} - ($expected)" | bc -l | tr -d -)
                if [ -z "${worst[$chain]:-}" ] || [ "$(echo "$diff > ${worst[$chain]}" | bc -l)" = 1 ]; then
                    worst[$chain]=$diff
                fi
            done
        done
        ffmpeg_median=$(echo "${times[ffmpeg]}" | tr ' ' '\n' | grep . | median)
        ffmpeg_i=$(sed -n '/Summary:/,$p' "$work/ffmpeg.txt" | awk '/ I:/{print $2; exit}')

        for chain in loudness-only default; do
            host_median=$(echo "${times[$chain]}" | tr ' ' '\n' | grep . | median)
            ok=1
            [ "$(echo "${worst[$chain]} <= 0.01" | bc -l)" = 1 ] || { ok=0; failed=1; }
            printf '%-8s %-7s %-13s %9.3fs %9.3fs %8.2fx   %s / %s (%s) LUFS, %s\n' "${seconds}s" "$layout" "$chain" \
                "$host_median" "$ffmpeg_median" "$(echo "$ffmpeg_median / $host_median" | bc -l)" "${value[$chain]}" "$expected" "$ffmpeg_i" \
                "$([ $ok = 1 ] && echo "agree" || echo "DIFFER by up to ${worst[$chain]} LU")"
        done
        unset times worst value
    done
done
echo "load average $(load) at the end"
exit $failed
