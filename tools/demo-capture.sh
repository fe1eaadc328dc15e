#!/usr/bin/env bash
# The system-wide path live: the audio server stand-in plays a file into the virtual output
# device, the capture application (headless, on a private virtual display when none is set)
# meters the device's audio ring and chains the device to a JACK server's playback, so that a
# machine with a sound card plays the programme aloud; meter-probe receives what a display client
# would from the application. Ends with a short table of what was measured against what the
# programme holds. Every packet and every program's output are kept in DEMO_LOG_DIR (default
# BUILD_DIR/demo), act2-*.log.
#
#   tools/netns/run-isolated tools/demo-capture.sh [BUILD_DIR]
#
# The JACK server is the demo's own: with the ALSA backend on the first sound card when there is
# one it can open (you hear the programme), else with the dummy backend (nobody hears it; the
# path is the same). Without jackd the device meters without chaining.
#
# Runs only inside the loopback-only namespace, whose /dev/shm is its own: the device's ring and
# configuration block, the JACK server, the application's announce and packets all stay in it.
# BUILD_DIR defaults to $BUILD_DIR, else build/ next to this folder.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${BUILD_DIR:-$root/build}}"
host="$build/tools/halvexon-host/halvexon-host"
server="$build/tools/zelvorin-audio-server/zelvorin-audio-server"
capture="$build/capture/app/ZelvorinCapture"
probe="$build/tools/meter-probe/meter-probe"
logs="${DEMO_LOG_DIR:-$build/demo}"
# shellcheck source=tools/demo-summary.sh
. "$root/tools/demo-summary.sh"

if [ "${HALVEXON_NETNS_ISOLATED:-}" != "1" ]; then
    echo "demo-capture: run inside the isolated namespace: tools/netns/run-isolated $0" >&2
    exit 2
fi
for tool in "$host" "$server" "$capture" "$probe"; do
    if [ ! -x "$tool" ]; then
        echo "demo-capture: $tool is missing; build first (ninja -C $build)" >&2
        exit 2
    fi
done
mkdir -p "$logs"
jack_log="$logs/act2-jackd.log"
capture_log="$logs/act2-capture.log"
server_log="$logs/act2-server.log"
probe_log="$logs/act2-probe.log"
: >"$jack_log"

# A session of its own: home (presets, beacon file), runtime folder (the instance lock) and
# autostart folder, none of them the real ones.
demo="$(mktemp -d)"
mkdir -p "$demo/home" "$demo/run"
chmod 700 "$demo/run"
export HOME="$demo/home" XDG_RUNTIME_DIR="$demo/run" XDG_CONFIG_HOME="$demo/home/.config"
export JACK_DEFAULT_SERVER=zelvorin-demo JACK_NO_START_SERVER=1 JACK_NO_AUDIO_RESERVATION=1
capture_pid=""
server_pid=""
jack_pid=""
cleanup() {
    for pid in "$server_pid" "$capture_pid" "$jack_pid"; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$demo"
}
trap cleanup EXIT

# Starts jackd with these arguments; true once a client can join it.
start_jack() {
    jackd -n "$JACK_DEFAULT_SERVER" "$@" >>"$jack_log" 2>&1 &
    jack_pid=$!
    for _ in $(seq 1 50); do
        if jack_lsp >/dev/null 2>&1; then
            return 0
        fi
        kill -0 "$jack_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$jack_pid" 2>/dev/null || true
    wait "$jack_pid" 2>/dev/null || true
    jack_pid=""
    return 1
}

echo "== the programme: 14 s of 1 kHz at -20 dBFS, written to a WAV file by halvexon-host"
"$host" --tone 1000:-20:14 --speed max --quiet --output "$demo/programme.wav" >/dev/null

jack_backend=""
if command -v jackd >/dev/null && command -v jack_lsp >/dev/null; then
    if ls /dev/snd/pcmC*D*p >/dev/null 2>&1 && start_jack -d alsa -P -r 48000 -p 1024; then
        jack_backend="ALSA backend on the first sound card: you hear the programme"
    elif start_jack --no-realtime -d dummy -r 48000 -p 1024; then
        jack_backend="dummy backend (no sound card here): nobody hears it"
    fi
fi
if [ -n "$jack_backend" ]; then
    echo "== JACK server \"$JACK_DEFAULT_SERVER\", $jack_backend"
else
    echo "== no JACK server could start (see $jack_log): metering without chaining"
fi

echo "== ZelvorinCapture: headless; the output devices it lists:"
"$capture" --list-output-devices | sed 's/^/   /'
chain_args=()
if [ -n "$jack_backend" ] && "$capture" --list-output-devices | grep -q '^jack:system	'; then
    chain_args=(--output-device jack:system)
    echo "   chaining the virtual device to jack:system"
fi
"$capture" --no-login-item "${chain_args[@]}" >"$capture_log" 2>&1 &
capture_pid=$!
# The application claims UDP port 5000 for registrations once its engine runs (0x1388).
for _ in $(seq 1 200); do
    if grep -qi ':1388 ' /proc/net/udp 2>/dev/null; then
        break
    fi
    if ! kill -0 "$capture_pid" 2>/dev/null; then
        echo "demo-capture: ZelvorinCapture ended before its engine came up" >&2
        cat "$capture_log" >&2
        exit 1
    fi
    sleep 0.1
done

echo "== zelvorin-audio-server: the file played into the virtual output device at real-time pace"
"$server" --input "$demo/programme.wav" --speed 1 >"$server_log" 2>&1 &
server_pid=$!

echo "== a second start of ZelvorinCapture hands over to the running one and ends"
"$capture" --no-login-item >>"$capture_log" 2>&1 && echo "   ended with status 0"

echo "== meter-probe: registered on port 5000 for 9 s, as a display client"
"$probe" --port 5000 --duration 9 >"$probe_log" 2>&1

wait "$server_pid" || true
server_pid=""
echo "== ZelvorinCapture: SIGTERM (engine stopped, beacon file removed)"
kill -TERM "$capture_pid"
wait "$capture_pid"
capture_pid=""
if ls "$HOME/Library/Preferences/Halvexon"/zelvorin_beacon_*.json >/dev/null 2>&1; then
    echo "demo-capture: a beacon file was left behind" >&2
    exit 1
fi

echo "== what the capture application measured"
demo_summary "$probe_log" -20
if [ ${#chain_args[@]} -gt 0 ]; then
    opened=$(grep -o 'Opened uid=[^ ]* srcCh=[0-9]* physCh=[0-9]* sr=[0-9]*' "$server_log" | head -n 1 || true)
    if [ -n "$opened" ]; then
        echo "   chained: $opened; $(grep -c 'ring overrun\|ring full\|drift state reset\|cushion laid again' "$server_log" || true) log lines of ring recoveries"
        echo "   ($jack_backend; the audio server's log: $server_log)"
    else
        echo "   the chain to jack:system did not open: see $server_log"
    fi
fi
