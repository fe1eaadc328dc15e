#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the system and runs either the demo or the tests.
#
#   bash tools/bootstrap.sh demo   # install what is missing, build, play a programme through the plug-in,
#                                  # then through the virtual output device and ZelvorinCapture
#   bash tools/bootstrap.sh test   # install what is missing, build, run the whole test suite
#
# The test mode also has two sanitizer stages, each in a build directory of its own made with
# clang (see cmake/Sanitizers.cmake), building only what it runs:
#   - AddressSanitizer + UBSan (build-asan): the state reader tests, the damaged states through
#     the host stand-in, and every libFuzzer target for HALVEXON_FUZZ_SECONDS (default 20) with
#     its seeds as a regression corpus;
#   - ThreadSanitizer (build-tsan): the "host", "network" and "plugin" test suites, and the
#     processor's restore tests (the only "publishing" tests it builds), but the runs paced in
#     real time; tools/sanitizers/tsan.supp names the races inside JUCE it leaves out.
# HALVEXON_SANITIZER_STAGES=none skips both (a quick local run).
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
    espeak-ng libfftw3-dev
    jackd2 libjack-jackd2-dev libasound2-dev
    xvfb fonts-dejavu-core fontconfig-config
)
# What the test mode drives from outside: ffmpeg (the loudness comparison script) and Ardour 7
# (a real host the analyzer is loaded in).
if [ "$mode" = test ]; then
    packages+=(ffmpeg ardour)
fi
# The sanitizer stages of the test mode: clang with its sanitizer and libFuzzer runtimes, and
# llvm-symbolizer for the reports' stacks.
sanitizer_stages=${HALVEXON_SANITIZER_STAGES:-all}
if [ "$mode" = test ] && [ "$sanitizer_stages" != none ]; then
    packages+=(clang libclang-rt-14-dev llvm)
fi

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
# The build's progress goes to a log; on failure its errors are shown.
mkdir -p "$build_dir"
build_log="$build_dir/build.log"
if ! { cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build "$build_dir"; } >"$build_log" 2>&1; then
    echo "== the build failed; its errors (the whole output: $build_log):" >&2
    grep -E -A3 'error|Error|FAILED' "$build_log" | head -n 80 >&2 || tail -n 40 "$build_log" >&2
    exit 1
fi
echo "== build took $(( $(date +%s) - start )) s (output: $build_log)"

isolated="$root/tools/netns/run-isolated"

# A sanitizer build: configure with clang, build only the given targets. Prints its time.
sanitizer_build() {
    local dir=$1 sanitizer=$2; shift 2
    local targets=("$@") t0
    t0=$(date +%s)
    echo "== $sanitizer sanitizer build in $dir: ${targets[*]}"
    CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DHALVEXON_SANITIZE="$sanitizer" -DHALVEXON_FUZZ="$([ "$sanitizer" = address ] && echo ON || echo OFF)" \
        -DHALVEXON_BUILD_BENCHMARKS=OFF >/dev/null
    # The LV2 bundle's build step loads the plug-in library; its leaks at exit are not ours.
    ASAN_OPTIONS=detect_leaks=0 cmake --build "$dir" --target "${targets[@]}"
    echo "== $sanitizer sanitizer build took $(( $(date +%s) - t0 )) s"
}

if [ "$mode" = test ] && [ "$sanitizer_stages" != none ]; then
    symbolizer=$(command -v llvm-symbolizer || ls /usr/bin/llvm-symbolizer-* 2>/dev/null | head -n 1 || true)
    export ASAN_SYMBOLIZER_PATH="$symbolizer" TSAN_SYMBOLIZER_PATH="$symbolizer"

    #--------------------------------------------------------------------------
    # AddressSanitizer + UBSan, clang: evaluation-order faults and reads past a buffer show here.
    asan_dir=${HALVEXON_ASAN_BUILD_DIR:-"$root/build-asan"}
    sanitizer_build "$asan_dir" address state_reader_asan_tests publishing_tests state_processor_tests state_host_tests fuzzers
    stage_start=$(date +%s)
    echo "== AddressSanitizer: state reader, publishing and damaged-state tests"
    ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$root/tools/sanitizers/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$isolated" ctest --test-dir "$asan_dir" --output-on-failure -j "$(nproc)" --timeout 600 -L 'asan|publishing|host'

    echo "== libFuzzer: every target for ${HALVEXON_FUZZ_SECONDS:-20} s from its seeds"
    seeds="$asan_dir/fuzz-seeds"
    rm -rf "$seeds" "$asan_dir/fuzz-runs"
    "$asan_dir/fuzz/fuzz_seeds" "$seeds"
    mkdir -p "$asan_dir/fuzz-runs"
    fuzz_failed=0
    run_fuzzer() {
        local name=$1 dict=$2 corpus="$asan_dir/fuzz-runs/$1"
        mkdir -p "$corpus"
        if "$asan_dir/fuzz/$name" "$corpus" "$seeds/$name" -dict="$root/fuzz/dict/$dict.dict" \
               -max_total_time="${HALVEXON_FUZZ_SECONDS:-20}" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
               -artifact_prefix="$asan_dir/fuzz-runs/$name-" -print_final_stats=1 >"$corpus.log" 2>&1; then
            echo "   $name: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$corpus.log" | grep -o '[0-9]*$') runs," \
                 "$(grep -o 'cov: [0-9]*' "$corpus.log" | tail -n 1)"
        else
            echo "   $name: FAILED"; tail -n 60 "$corpus.log"; return 1
        fi
    }
    pids=()
    for target in json_text:json registration:json packet_decoder:packets announce:json \
                  state_reader:state processor_state:state history_blob:history \
                  audio_ring:ring config_block:config shmem_commands:shmem \
                  capture_preset:preset app_config_block:config; do
        run_fuzzer "fuzz_${target%%:*}" "${target##*:}" & pids+=($!)
        # One fuzzer per core.
        if [ ${#pids[@]} -ge "$(nproc)" ]; then
            wait "${pids[0]}" || fuzz_failed=1
            pids=("${pids[@]:1}")
        fi
    done
    for pid in "${pids[@]}"; do wait "$pid" || fuzz_failed=1; done
    [ "$fuzz_failed" = 0 ] || { echo "== a fuzz target failed (its input is in $asan_dir/fuzz-runs)"; exit 1; }
    echo "== AddressSanitizer stage took $(( $(date +%s) - stage_start )) s after its build"

    #--------------------------------------------------------------------------
    # ThreadSanitizer, clang, JUCE instrumented too: the host stand-in and the network suites.
    tsan_dir=${HALVEXON_TSAN_BUILD_DIR:-"$root/build-tsan"}
    sanitizer_build "$tsan_dir" thread host_tests network_tests plugin_tests state_host_tests state_processor_tests
    stage_start=$(date +%s)
    echo "== ThreadSanitizer: host and network tests, and the processor's restore threads"
    # Runs paced in real time (1x, 8x) are left out: under the sanitizer's slowdown the loudness
    # thread cannot keep such a pace, and the meter rightly counts the blocks it had to drop.
    TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$root/tools/sanitizers/tsan.supp" \
        "$isolated" ctest --test-dir "$tsan_dir" --output-on-failure -j "$(nproc)" --timeout 900 \
        -L 'host|network|publishing|plugin' -E 'RealTime|EightTimes'

    echo "== ThreadSanitizer stage took $(( $(date +%s) - stage_start )) s after its build"
fi

if [ "$mode" = test ]; then
    echo "== running the tests (loopback-only network namespace)"
    exec "$isolated" ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600
fi

echo "== demo, first act: a generated programme played through the Halvexon plug-in in the host"
echo "   stand-in, and its live readings as a display client receives them"
"$isolated" "$root/tools/demo-live.sh" "$build_dir"

echo "== demo, second act: the system-wide path: a file played into the virtual output device by"
echo "   the audio server stand-in, metered by ZelvorinCapture (headless), read by a display client"
exec "$isolated" "$root/tools/demo-capture.sh" "$build_dir"
