#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the system and runs either the demo or the tests.
#
#   bash tools/bootstrap.sh demo   # install what is missing, build, play a programme through the plug-in,
#                                  # then through the virtual output device and ZelvorinCapture
#   bash tools/bootstrap.sh test   # install what is missing, build, run the whole test suite
#
# The test mode runs these stages and prints the time of each, and all of them at the end:
#   - build, main tests: the Release build (clang) and every test of it;
#   - ASan build, ASan tests, fuzz: AddressSanitizer + UBSan (clang, build-asan): every test,
#     then every libFuzzer target for HALVEXON_FUZZ_SECONDS (default 20) with its seeds as a
#     regression corpus. JUCE stays uninstrumented there, so that tree links the Release
#     build's JUCE library instead of compiling JUCE again;
#   - TSan build, TSan tests: ThreadSanitizer (clang, build-tsan): every test but the runs paced
#     in real time and a few long computations on one thread.
# tools/sanitizers/stage.sh holds the sanitizer stages' settings (also used by
# tools/stress-tests.sh); tools/sanitizers/*.supp name what is left out inside JUCE.
# HALVEXON_SANITIZER_STAGES=none skips both sanitizer stages (a quick run); =address or =thread
# runs only that one.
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
    build-essential clang cmake ninja-build pkg-config ccache lld
    juce-modules-source lv2-dev lilv-utils serdi sordi
    libgtest-dev libgmock-dev libbenchmark-dev
    iproute2 util-linux
    espeak-ng libfftw3-dev
    jackd2 libjack-jackd2-dev libasound2-dev
    xvfb fonts-dejavu-core fontconfig-config
    pkexec
)
# What the test mode drives from outside: ffmpeg (the loudness comparison script) and Ardour 7
# (a real host the analyzer is loaded in); stress-ng keeps the cores busy for
# tools/stress-tests.sh.
if [ "$mode" = test ]; then
    packages+=(ffmpeg ardour stress-ng python3)
fi
# The sanitizer stages of the test mode: clang's sanitizer and libFuzzer runtimes, and
# llvm-symbolizer for the reports' stacks.
sanitizer_stages=${HALVEXON_SANITIZER_STAGES:-all}
if [ "$mode" = test ] && [ "$sanitizer_stages" != none ]; then
    packages+=(libclang-rt-14-dev llvm)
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

isolated="$root/tools/netns/run-isolated"
jobs=$(nproc)
# The tests mostly wait (on sockets, servers and the pace of real-time runs), so on a machine of
# few cores twice as many run at a time as there are cores: on 2 cores the Release tests took
# 311 s at 2 jobs and 230 s at 4. The tests hold under far heavier loads (tools/stress-tests.sh).
test_jobs=$jobs
if [ "$jobs" -lt 4 ]; then test_jobs=$((2 * jobs)); fi

# Stage times and results, printed as each stage ends and all together when the script ends.
# Beside each stage's wall time, the processor time its processes used (user + system): what a
# machine with fewer cores must find for the stage, whatever this one's count. Two stages may run
# side by side (a test stage, which mostly waits, beside the next tree's build); each keeps its
# own times, and the total wall time is printed last.
script_start=$(date +%s)
stage_file=$(mktemp)
print_stage_times() {
    [ -s "$stage_file" ] || return 0
    echo "== stage times (wall; processor time of the stage's processes; start, from the script's start)"
    local name seconds cpu result start
    while IFS='|' read -r name seconds cpu result start; do
        printf '   %-14s %5d s  %6d CPU s  %-6s  at %5d s\n' "$name" "$seconds" "$cpu" "$result" "$start"
    done <"$stage_file"
    echo "   all stages     $(( $(date +%s) - script_start )) s"
}
trap 'print_stage_times; rm -f "$stage_file" "$stage_file".*' EXIT
# stage NAME COMMAND...: runs the command as the named stage (in a subshell of its own, whose
# children's times are the stage's processor time); returns its status. The command's variables
# do not outlive it.
stage() {
    local name=$1; shift
    (
        t0=$(date +%s)
        echo "== $name"
        status=0
        "$@" || status=$?
        # The second line of `times`: this subshell's finished children (`times` itself must run
        # in this subshell, not in a pipeline's or a substitution's).
        times_file="$stage_file.$BASHPID"
        times >"$times_file"
        cpu=$(awk 'NR == 2 {
            t = 0
            for (i = 1; i <= 2; ++i) { split($i, p, /m/); sub(/s$/, "", p[2]); t += p[1] * 60 + p[2] }
            printf "%d\n", t }' "$times_file")
        seconds=$(( $(date +%s) - t0 ))
        echo "$name|$seconds|$cpu|$([ $status = 0 ] && echo passed || echo FAILED)|$(( t0 - script_start ))" >>"$stage_file"
        echo "== $name took $seconds s ($cpu CPU s)"
        exit $status
    )
}

# logged_build DIR COMMAND...: runs a tree's configure and build steps with their output in
# DIR/build.log; on failure shows the errors.
logged_build() {
    local dir=$1; shift
    mkdir -p "$dir"
    if ! "$@" >"$dir/build.log" 2>&1; then
        echo "== the build of $dir failed; its errors (the whole output: $dir/build.log):" >&2
        grep -E -A3 'error|Error|FAILED' "$dir/build.log" | head -n 80 >&2 || tail -n 40 "$dir/build.log" >&2
        return 1
    fi
    echo "   (build output: $dir/build.log)"
}
# clang: it builds this project in half the processor time gcc takes (mostly JUCE's precompiled
# header, which gcc maps whole into every file), and the AddressSanitizer tree (clang) can then
# link this tree's JUCE library.
configure_and_build() {
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ &&
        cmake --build "$build_dir"
}
stage "build" logged_build "$build_dir" configure_and_build

if [ "$mode" = test ]; then
    # shellcheck source=sanitizers/stage.sh
    . "$root/tools/sanitizers/stage.sh"

    run_main_tests() {
        "$isolated" ctest --test-dir "$build_dir" --output-on-failure -j "$test_jobs" --timeout 600
    }
    failed=0

    # A sanitizer build directory: configured with clang, everything but the benchmarks. The LV2
    # bundle's build step loads the plug-in library; its leaks at exit are not ours. The
    # AddressSanitizer tree links the Release tree's JUCE (uninstrumented under that sanitizer
    # either way). A build that runs beside a test stage is niced: it takes the processor time
    # the tests leave, and the tests run as they would alone.
    sanitizer_build_steps() {
        local juce=()
        [ "$2" = address ] && juce=(-DHALVEXON_JUCE_LIBRARY="$build_dir/libjuce_modules.a")
        sanitizer_configure "$1" "$2" "${juce[@]}" &&
            ASAN_OPTIONS=detect_leaks=0 nice -n 15 cmake --build "$1"
    }
    sanitizer_build() {
        logged_build "$1" sanitizer_build_steps "$1" "$2"
    }
    sanitizer_tests() {
        local dir=$1 sanitizer=$2 exclude
        exclude=$(sanitizer_exclude "$sanitizer")
        (
            sanitizer_test_env "$sanitizer"
            "$isolated" ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 900 ${exclude:+-E "$exclude"}
        )
    }

    run_fuzzers() {
        local asan_dir=$1 seeds="$1/fuzz-seeds" fuzz_failed=0 pids=() target
        rm -rf "$seeds" "$asan_dir/fuzz-runs"
        "$asan_dir/fuzz/fuzz_seeds" "$seeds" || return 1
        mkdir -p "$asan_dir/fuzz-runs"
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
        for target in json_text:json registration:json packet_decoder:packets announce:json \
                      state_reader:state processor_state:state history_blob:history \
                      audio_ring:ring config_block:config shmem_commands:shmem \
                      capture_preset:preset app_config_block:config \
                      automatic_state:preset analyzer_state:analyzer; do
            run_fuzzer "fuzz_${target%%:*}" "${target##*:}" & pids+=($!)
            # One fuzzer per core.
            if [ ${#pids[@]} -ge "$jobs" ]; then
                wait "${pids[0]}" || fuzz_failed=1
                pids=("${pids[@]:1}")
            fi
        done
        for pid in "${pids[@]}"; do wait "$pid" || fuzz_failed=1; done
        [ "$fuzz_failed" = 0 ] || { echo "== a fuzz target failed (its input is in $asan_dir/fuzz-runs)"; return 1; }
    }

    # The stages, with each sanitizer tree built while the stage before it tests (test stages
    # mostly wait):
    #   build | main tests + ASan build | ASan tests, fuzz + TSan build | TSan tests
    # A failed test stage does not stop the others (each tree is its own); the script fails at
    # the end.
    asan_dir=${HALVEXON_ASAN_BUILD_DIR:-"$root/build-asan"}
    tsan_dir=${HALVEXON_TSAN_BUILD_DIR:-"$root/build-tsan"}
    run_asan=false run_tsan=false
    case "$sanitizer_stages" in
        all) run_asan=true run_tsan=true ;;
        address) run_asan=true ;;
        thread) run_tsan=true ;;
    esac
    asan_stages() {
        local status=0
        stage "ASan tests" sanitizer_tests "$asan_dir" address || status=1
        stage "fuzz" run_fuzzers "$asan_dir" || status=1
        return $status
    }
    # wait_all PID...: waits for every one; fails if any failed.
    wait_all() {
        local pid status=0
        for pid in "$@"; do wait "$pid" || status=1; done
        return $status
    }

    asan_built=false tsan_built=false
    stage "main tests" run_main_tests & main_pid=$!
    if $run_asan; then
        stage "ASan build" sanitizer_build "$asan_dir" address && asan_built=true
    elif $run_tsan; then
        stage "TSan build" sanitizer_build "$tsan_dir" thread && tsan_built=true
    fi
    wait_all "$main_pid" || failed=1
    $run_asan && ! $asan_built && failed=1

    if $run_asan && $run_tsan; then
        if $asan_built; then
            asan_stages & asan_pid=$!
        fi
        stage "TSan build" sanitizer_build "$tsan_dir" thread && tsan_built=true
        if $asan_built; then wait_all "$asan_pid" || failed=1; fi
    elif $asan_built; then
        asan_stages || failed=1
    fi
    $run_tsan && ! $tsan_built && failed=1

    if $tsan_built; then
        stage "TSan tests" sanitizer_tests "$tsan_dir" thread || failed=1
    fi
    [ "$failed" = 0 ] || echo "== a stage failed (see the stage times below)"
    exit "$failed"
fi

trap - EXIT
rm -f "$stage_file" "$stage_file".*
echo "== demo, first act: a generated programme played through the Halvexon plug-in in the host"
echo "   stand-in, and its live readings as a display client receives them"
"$isolated" "$root/tools/demo-live.sh" "$build_dir"

echo "== demo, second act: the system-wide path: a file played into the virtual output device by"
echo "   the audio server stand-in, metered by ZelvorinCapture (headless), read by a display client"
exec "$isolated" "$root/tools/demo-capture.sh" "$build_dir"
