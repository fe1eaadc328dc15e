#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the system and runs either the demo or the tests.
#
#   bash tools/bootstrap.sh demo   # install what is missing, build, play a programme through the plug-in
#   bash tools/bootstrap.sh test   # install what is missing, build, run the whole test suite
#
# Runs as root (it installs Debian packages with apt-get). Everything that opens the meter's
# network side runs inside a private loopback-only network namespace.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$(pwd)
mode=${1:-}
build_dir=${HALVEXON_BUILD_DIR:-"$root/build"}

case "$mode" in
    demo|test) ;;
    *) echo "usage: $0 demo|test" >&2; exit 2 ;;
esac

packages=(
    build-essential cmake ninja-build pkg-config ccache lld
    juce-modules-source lv2-dev lilv-utils serdi
    libgtest-dev libgmock-dev libbenchmark-dev
    iproute2 util-linux
    espeak-ng
    xvfb fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

echo "== configuring and building in $build_dir"
start=$(date +%s)
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir"
echo "== build took $(( $(date +%s) - start )) s"

isolated="$root/tools/netns/run-isolated"

if [ "$mode" = test ]; then
    echo "== running the tests (loopback-only network namespace)"
    exec "$isolated" ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600
fi

echo "== demo: a generated programme played through the Halvexon plug-in in the host stand-in,"
echo "   and its live readings as a display client receives them"
exec "$isolated" "$root/tools/demo-live.sh" "$build_dir"
