#!/usr/bin/env bash
# The meter under a junk flood: the plug-in plays a tone in halvexon-host while meter-probe is
# registered with it, and a neighbour on 127.0.0.2 floods the meter's registration port (5000)
# and the client's control port (P+1) with junk, the flood starting before the registration.
# Prints how the stream held up: meter packets a second (30 at the default update rate), the
# longest gap between them (a dropped client stops getting any), and the flood actually sent.
#
#   tools/flood-check.sh [SECONDS] [RATE] [BUILD_DIR]     (defaults: 60, 1000, build/)
#
# Runs itself inside the loopback-only namespace (tools/netns/run-isolated): all traffic stays
# on 127.0.0.0/8. Exit status 0 when the stream held: the mean rate was at least 90 % of the
# rate due, every whole second brought packets and no gap reached one second (a dropped client
# gets nothing more).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
rate="${2:-1000}"
build="${3:-${BUILD_DIR:-$root/build}}"
case "$build" in /*) ;; *) build="$(pwd)/$build" ;; esac

if [ "${HALVEXON_FLOOD_CHECK_INSIDE:-}" != "1" ]; then
    exec env HALVEXON_FLOOD_CHECK_INSIDE=1 "$root/tools/netns/run-isolated" "$0" "$seconds" "$rate" "$build"
fi

host="$build/tools/halvexon-host/halvexon-host"
probe="$build/tools/meter-probe/meter-probe"
for tool in "$host" "$probe"; do
    if [ ! -x "$tool" ]; then
        echo "flood-check: $tool is missing; build first (cmake --build $build)" >&2
        exit 2
    fi
done

lead=2
work="$(mktemp -d)"
host_pid=""
cleanup() {
    if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
        kill "$host_pid" 2>/dev/null || true
        wait "$host_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The plug-in plays long enough to outlast the probe; its beacon file lands in a scratch HOME.
HOME="$work" "$host" --tone "1000:-20:$((seconds + lead + 10))" --transport playing --speed 1 --quiet &
host_pid=$!
for _ in $(seq 1 200); do
    grep -qi ':1388 ' /proc/net/udp 2>/dev/null && break   # port 5000 claimed
    if ! kill -0 "$host_pid" 2>/dev/null; then
        echo "flood-check: halvexon-host ended before the meter came up" >&2
        exit 1
    fi
    sleep 0.05
done

echo "== ${seconds} s registered under a flood of ${rate} datagrams/s to 5000 and to P+1 each, from 127.0.0.2"
summary="$(HOME="$work" "$probe" --port 5000 --data-port 6000 --quiet \
    --duration "$((seconds + lead))" --flood-from 127.0.0.2 --flood-rate "$rate" --flood-lead "$lead" \
    | tee "$work/probe.jsonl" | grep '"event":"summary"' || true)"
grep -E '"event":"(flood_started|register_sent)"' "$work/probe.jsonl" || true
echo "$summary"

field() { printf '%s\n' "$summary" | { grep -o "\"$1\":[-0-9.]*" || true; } | head -n1 | cut -d: -f2; }
due=$(( (1000 + 16) / 33 ))   # ticks a second at the default 30 Hz (33 ms period)
min=$(field min_ticks_per_s); max=$(field max_ticks_per_s); whole=$(field whole_seconds)
gap=$(field longest_gap_ms); mean=$(field mean_tick_ms); first=$(field first_tick_after_register_ms)
echo "registration answered (first meter packet) after: ${first:-none} ms"
echo "meter packets a second over ${whole:-0} whole seconds: min ${min:-0}, max ${max:-0} (due: ${due}); mean period ${mean:-?} ms"
echo "longest gap between meter packets: ${gap:-?} ms"
echo "flood sent: $(field flood_to_meter_port) to 5000, $(field flood_to_control_port) to P+1, $(field flood_send_failures) refused"

echo "machine load (1, 5, 15 min): $(cut -d' ' -f1-3 /proc/loadavg)"

ticks=$(field ticks)
if [ -n "$min" ] && [ "${whole:-0}" -ge $(( seconds - 1 )) ] && [ "$min" -gt 0 ] \
    && [ $(( ticks * 10 )) -ge $(( due * whole * 9 )) ] && [ -n "$gap" ] && [ "${gap%.*}" -lt 1000 ]; then
    echo "== held: the client kept its stream throughout"
else
    echo "== FAILED: the stream did not hold"
    exit 1
fi
