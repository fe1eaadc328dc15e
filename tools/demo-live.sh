#!/usr/bin/env bash
# The meter live: plays a generated programme through the plug-in in halvexon-host at real-time
# pace while meter-probe receives what a display client would, and ends with a short table of
# what it measured against what the programme holds. Every packet meter-probe decoded is kept in
# DEMO_LOG_DIR (default BUILD_DIR/demo), act1-probe.log.
#
#   tools/netns/run-isolated tools/demo-live.sh [BUILD_DIR]
#
# Runs only inside the loopback-only namespace, so the meter's announce and packets stay on
# this machine. BUILD_DIR defaults to $BUILD_DIR, else build/ next to this folder.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${BUILD_DIR:-$root/build}}"
host="$build/tools/halvexon-host/halvexon-host"
probe="$build/tools/meter-probe/meter-probe"
logs="${DEMO_LOG_DIR:-$build/demo}"
# shellcheck source=tools/demo-summary.sh
. "$root/tools/demo-summary.sh"

if [ "${HALVEXON_NETNS_ISOLATED:-}" != "1" ]; then
    echo "demo-live: run inside the isolated namespace: tools/netns/run-isolated $0" >&2
    exit 2
fi
for tool in "$host" "$probe"; do
    if [ ! -x "$tool" ]; then
        echo "demo-live: $tool is missing; build first (ninja -C $build)" >&2
        exit 2
    fi
done

mkdir -p "$logs"
probe_log="$logs/act1-probe.log"
host_log="$logs/act1-host.log"

# The meter writes its beacon file under HOME: keep it out of the real home folder.
demo_home="$(mktemp -d)"
host_pid=""
cleanup() {
    if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
        kill "$host_pid" 2>/dev/null || true
        wait "$host_pid" 2>/dev/null || true
    fi
    rm -rf "$demo_home"
}
trap cleanup EXIT

echo "== halvexon-host: 10 s of 1 kHz at -23 dBFS, transport playing, real-time pace"
HOME="$demo_home" "$host" --tone 1000:-23:10 --transport playing --speed 1 --hold 1 --quiet >"$host_log" 2>&1 &
host_pid=$!

# The meter claims UDP port 5000 when the host prepares it (0x1388 in /proc/net/udp).
for _ in $(seq 1 100); do
    if grep -qi ':1388 ' /proc/net/udp 2>/dev/null; then
        break
    fi
    if ! kill -0 "$host_pid" 2>/dev/null; then
        echo "demo-live: halvexon-host ended before the meter came up" >&2
        cat "$host_log" >&2
        exit 1
    fi
    sleep 0.1
done

echo "== meter-probe: registered on port 5000 for 8 s, as a display client"
HOME="$demo_home" "$probe" --port 5000 --duration 8 >"$probe_log" 2>&1

wait "$host_pid"
host_pid=""
echo "== what the plug-in measured"
demo_summary "$probe_log" -23
