#!/usr/bin/env bash
# The system-wide path live: the audio server stand-in plays a file into the virtual output
# device, the capture application (headless, on a private virtual display when none is set)
# meters the device's audio ring, and meter-probe shows what a display client receives from it.
#
#   tools/netns/run-isolated tools/demo-capture.sh [BUILD_DIR]
#
# Runs only inside the loopback-only namespace, whose /dev/shm is its own: the device's ring and
# configuration block, the application's announce and packets all stay in it. BUILD_DIR
# defaults to $BUILD_DIR, else build/ next to this folder.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${BUILD_DIR:-$root/build}}"
host="$build/tools/halvexon-host/halvexon-host"
server="$build/tools/zelvorin-audio-server/zelvorin-audio-server"
capture="$build/capture/app/ZelvorinCapture"
probe="$build/tools/meter-probe/meter-probe"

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

# A session of its own: home (presets, beacon file), runtime folder (the instance lock) and
# autostart folder, none of them the real ones.
demo="$(mktemp -d)"
mkdir -p "$demo/home" "$demo/run"
chmod 700 "$demo/run"
export HOME="$demo/home" XDG_RUNTIME_DIR="$demo/run" XDG_CONFIG_HOME="$demo/home/.config"
capture_pid=""
server_pid=""
cleanup() {
    for pid in "$server_pid" "$capture_pid"; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$demo"
}
trap cleanup EXIT

echo "== the programme: 14 s of 1 kHz at -20 dBFS, written to a WAV file by halvexon-host"
"$host" --tone 1000:-20:14 --speed max --quiet --output "$demo/programme.wav" >/dev/null

echo "== ZelvorinCapture: headless, waiting for the device's audio ring"
"$capture" --no-login-item >"$demo/capture.log" 2>&1 &
capture_pid=$!
# The application claims UDP port 5000 for registrations once its engine runs (0x1388).
for _ in $(seq 1 200); do
    if grep -qi ':1388 ' /proc/net/udp 2>/dev/null; then
        break
    fi
    if ! kill -0 "$capture_pid" 2>/dev/null; then
        echo "demo-capture: ZelvorinCapture ended before its engine came up" >&2
        cat "$demo/capture.log" >&2
        exit 1
    fi
    sleep 0.1
done

echo "== zelvorin-audio-server: the file played into the virtual output device at real-time pace"
"$server" --input "$demo/programme.wav" --speed 1 >"$demo/server.log" 2>&1 &
server_pid=$!

echo "== a second start of ZelvorinCapture hands over to the running one and ends"
"$capture" --no-login-item && echo "   ended with status 0"

echo "== meter-probe: registered on port 5000 for 9 s (L/R meter pair once a second, every 4th loudness packet)"
"$probe" --port 5000 --duration 9 | awk '
    /"type":"meter_pair"/ { if ($0 ~ /"pair":0,/ && meters++ % 30 == 0) print; next }
    /"type":"loudness"/   { if (loudness++ % 4 == 0) print; next }
    /"type":"probe"/      { print; next }
'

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
sed 's/^/   /' "$demo/capture.log"
echo "== done"
