#!/usr/bin/env bash
# Starts a JACK server and zelvorin-audio-server --jack on it again and again, and checks each
# time that the audio server is still running after 6 s and that what a JACK player plays into
# "Zelvorin" is metered: the headless capture engine's packets, as meter-probe receives them,
# show the player's tone (1 kHz at -20 dBFS on every channel) on the first and the last channel
# pair it meters (as many meter channels as the configuration block asks for: 12 unless the
# capture application set another count) within 30 s of the start (a loaded machine can take
# seconds to get the player going; the line says when). One line per start, then the count.
#
#   tools/netns/run-isolated tools/jack-start-check.sh [BUILD_DIR] [STARTS] [RATE] [CHANNELS]
#
# Defaults: 50 starts at 96000 Hz with 16 channels. The JACK server uses the dummy backend with
# 1024-frame periods. Every program's output is kept in a folder named at the end. Needs the
# tests' JACK player (BUILD_DIR/tests/driver/jack-wav-player). Runs only inside the
# loopback-only namespace.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${BUILD_DIR:-$root/build}}"
starts="${2:-50}"
rate="${3:-96000}"
channels="${4:-16}"
host="$build/tools/halvexon-host/halvexon-host"
server="$build/tools/zelvorin-audio-server/zelvorin-audio-server"
engine="$build/tools/zelvorin-capture-engine/zelvorin-capture-engine"
probe="$build/tools/meter-probe/meter-probe"
player="$build/tests/driver/jack-wav-player"

if [ "${HALVEXON_NETNS_ISOLATED:-}" != "1" ]; then
    echo "jack-start-check: run inside the isolated namespace: tools/netns/run-isolated $0" >&2
    exit 2
fi
for tool in "$host" "$server" "$engine" "$probe" "$player"; do
    if [ ! -x "$tool" ]; then
        echo "jack-start-check: $tool is missing; build first" >&2
        exit 2
    fi
done

work="$(mktemp -d /tmp/jack-start-check.XXXXXX)"
mkdir -p "$work/home"
export HOME="$work/home" JACK_DEFAULT_SERVER=zvstartcheck JACK_NO_START_SERVER=1 JACK_NO_AUDIO_RESERVATION=1
jack_pid="" server_pid="" player_pid="" engine_pid="" probe_pid=""
stop() {
    local pid=$1
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
}
cleanup() {
    stop "$probe_pid"; stop "$player_pid"; stop "$server_pid"; stop "$jack_pid"; stop "$engine_pid"
}
trap cleanup EXIT

# The tone, long enough for each start's checks.
"$host" --tone 1000:-20:8 --layout "$channels" --rate "$rate" --speed max --quiet --output "$work/tone.wav" >/dev/null

# The capture engine meters the device's ring across all the starts (a restarted driver resets
# the ring in place); the ring is made first, by a short play of the audio server alone.
"$host" --tone 1000:-20:0.1 --rate "$rate" --speed max --quiet --output "$work/warm-up.wav" >/dev/null
"$server" --input "$work/warm-up.wav" --speed max >"$work/warm-up.log" 2>&1
"$engine" --no-state --format "$channels" --quiet >"$work/engine.log" 2>&1 &
engine_pid=$!

# The loudest peak of the first channel pair and of the last one the meter sent (as many meter
# channels as the configuration block asks the driver for), from a probe's record: "FIRST LAST PAIRS".
levels() {
    awk '
        /"type":"meter_pair"/ {
            match($0, /"pair":[0-9]+/); pair = substr($0, RSTART + 7, RLENGTH - 7) + 0
            match($0, /"peak_a_lin":[0-9.]+/); peak = substr($0, RSTART + 13, RLENGTH - 13) + 0
            if (pair > last) last = pair
            if (peak > loudest[pair]) loudest[pair] = peak
        }
        END {
            printf "%.1f %.1f %d", (loudest[0] > 0 ? 20 * log(loudest[0]) / log(10) : -999),
                   (loudest[last] > 0 ? 20 * log(loudest[last]) / log(10) : -999), last + 1
        }' "$1"
}
is_tone() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > -21.5 && a < -19.5 && b > -21.5 && b < -19.5) }'; }

ok=0
for n in $(seq 1 "$starts"); do
    log="$work/start-$n"
    jackd --no-realtime --sync -n "$JACK_DEFAULT_SERVER" -d dummy -r "$rate" -p 1024 -P 2 -C 0 >"$log.jackd" 2>&1 &
    jack_pid=$!
    for _ in $(seq 1 100); do
        jack_lsp >/dev/null 2>&1 && break
        sleep 0.1
    done
    started=$(date +%s%N)
    "$server" --jack --channels "$channels" >"$log.server" 2>&1 &
    server_pid=$!
    for _ in $(seq 1 200); do
        grep -q 'JACK client "Zelvorin" at' "$log.server" && break
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.05
    done
    "$player" "$work/tone.wav" "Zelvorin:in_" >"$log.player" 2>&1 &
    player_pid=$!
    # The meter's packets as a display client receives them, until both pairs show the tone (on
    # a loaded machine the player can take seconds to load the file and join) or 30 s have
    # passed; then until 6 s after the start.
    "$probe" --port 5000 --duration 30 --quiet --record "$log.probe" >/dev/null 2>&1 &
    probe_pid=$!
    metered=""
    while kill -0 "$probe_pid" 2>/dev/null && kill -0 "$server_pid" 2>/dev/null; do
        read -r first_db last_db pairs <<<"$(levels "$log.probe" 2>/dev/null)"
        if is_tone "$first_db" "$last_db"; then
            metered=$(( ($(date +%s%N) - started) / 100000000 ))
            break
        fi
        sleep 0.2
    done
    stop "$probe_pid"; probe_pid=""
    read -r first_db last_db pairs <<<"$(levels "$log.probe")"
    while [ $(( $(date +%s%N) - started )) -lt 6000000000 ]; do sleep 0.1; done

    verdict="ok"
    if ! kill -0 "$server_pid" 2>/dev/null; then
        wait "$server_pid" && status=0 || status=$?
        verdict="audio server ended (status $status): $(tail -n 1 "$log.server")"
    else
        line=$(grep -o 'JACK client "Zelvorin" at [0-9]* Hz, [0-9]* frames per period, [0-9]* input ports' "$log.server" || true)
        if [ "$line" != "JACK client \"Zelvorin\" at $rate Hz, 1024 frames per period, $channels input ports" ]; then
            verdict="started as: ${line:-nothing}"
        elif [ -z "$metered" ]; then
            verdict="not metering the tone within 30 s: pair 1 at $first_db dBFS, pair $pairs at $last_db dBFS"
        else
            verdict="ok: running after 6 s; tone metered $((metered / 10)).$((metered % 10)) s after the start, peaks $first_db dBFS on pair 1 and $last_db dBFS on pair $pairs of $pairs"
            ok=$(( ok + 1 ))
        fi
    fi
    printf 'start %2d: %s\n' "$n" "$verdict"
    stop "$player_pid"; player_pid=""
    stop "$server_pid"; server_pid=""
    stop "$jack_pid"; jack_pid=""
done
echo "== $ok of $starts starts at $rate Hz with $channels channels running and metering (logs: $work)"
[ "$ok" = "$starts" ]
