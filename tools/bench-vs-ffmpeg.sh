#!/usr/bin/env bash
# Measures a 10-minute programme with the plug-in (halvexon-host --speed max --report, an
# offline render that measures every block) and with ffmpeg's EBU R128 filter with true peak,
# at stereo and at 16 channels, and prints both wall times and their ratio. The integrated
# values must agree within 0.1 LU: proof that the plug-in measured every block.
#
#   tools/bench-vs-ffmpeg.sh [BUILD_DIR] [MINUTES]
#
# Two runs of the plug-in per file: loudness only (dialogue, Leq and spectrum off: the work
# the ffmpeg filter does) and the default chain (dialogue on). Run on an idle machine.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
minutes=${2:-10}
host="$build/tools/halvexon-host/halvexon-host"
[ -x "$host" ] || { echo "bench-vs-ffmpeg: no $host (build first)" >&2; exit 2; }
command -v ffmpeg >/dev/null || { echo "bench-vs-ffmpeg: ffmpeg is not installed" >&2; exit 2; }

work=$(mktemp -d /tmp/bench-vs-ffmpeg-XXXXXX)
trap 'rm -rf "$work"' EXIT
seconds=$((minutes * 60))

# Noise whose level moves slowly (a programme, not a steady tone). At 16 channels the front
# three carry it and the others a trace 70 dB down, so that both meters weigh the programme
# alike whatever they make of the other channels' positions.
level="(0.25+0.2*sin(2*PI*t/17))"
ffmpeg -hide_banner -loglevel error -y -f lavfi \
    -i "aevalsrc=exprs='$level*(random(0)-0.5)|$level*(random(1)-0.5)':s=48000:d=$seconds" \
    -c:a pcm_f32le "$work/stereo.wav"
exprs="$level*(random(0)-0.5)|$level*(random(1)-0.5)|$level*(random(2)-0.5)"
for c in $(seq 3 15); do exprs="$exprs|0.0003*(random($c)-0.5)"; done
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "aevalsrc=exprs='$exprs':s=48000:d=$seconds" \
    -c:a pcm_f32le "$work/sixteen.wav"

now() { date +%s.%N; }
failed=0

for file in stereo sixteen; do
    wav="$work/$file.wav"
    layout=$([ "$file" = stereo ] && echo stereo || echo 16)

    t0=$(now)
    ffmpeg_out=$(ffmpeg -hide_banner -nostats -i "$wav" -af ebur128=peak=true -f null - 2>&1)
    t1=$(now)
    ffmpeg_wall=$(echo "$t1 - $t0" | bc -l)
    ffmpeg_i=$(echo "$ffmpeg_out" | sed -n '/Summary:/,$p' | awk '/ I:/{print $2; exit}')

    for chain in loudness-only default; do
        params=()
        [ "$chain" = loudness-only ] && params=(--param dialogueAnchorEnabled=0)
        t0=$(now)
        report=$("$host" --input "$wav" --layout "$layout" --speed max --report --quiet "${params[@]}")
        t1=$(now)
        host_wall=$(echo "$t1 - $t0" | bc -l)
        host_i=$(echo "$report" | sed -n 's/.*"integrated":\([-0-9.]*\).*/\1/p')
        diff=$(echo "$host_i - ($ffmpeg_i)" | bc -l | tr -d -)
        ok=$(echo "$diff <= 0.1" | bc -l)
        [ "$ok" = 1 ] || failed=1
        printf '%-8s %-14s plug-in %7.2f s  ffmpeg %7.2f s  ffmpeg/plug-in %5.2fx  integrated %s vs %s LUFS (%s)\n' \
            "$file" "$chain" "$host_wall" "$ffmpeg_wall" "$(echo "$ffmpeg_wall / $host_wall" | bc -l)" \
            "$host_i" "$ffmpeg_i" "$([ "$ok" = 1 ] && echo "agree" || echo "DIFFER by $diff LU")"
    done
done
exit $failed
