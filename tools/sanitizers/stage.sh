# The settings of the sanitizer test stages, shared by tools/bootstrap.sh (CI) and
# tools/stress-tests.sh. Source it, then:
#
#   sanitizer_configure DIR address|thread [CMAKE ARGS...]   configure a clang build directory
#   sanitizer_test_env address|thread                        export the runtime options
#   sanitizer_exclude address|thread                         print ctest's -E pattern (may be empty)
#
# Both stages run every test label. What each leaves out is below, each with its reason.

halvexon_sanitizer_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

sanitizer_configure() {
    local dir=$1 sanitizer=$2; shift 2
    local fuzz=OFF
    [ "$sanitizer" = address ] && fuzz=ON
    # Benchmarks are not run in a sanitizer build; the fuzz targets only under AddressSanitizer.
    CC=clang CXX=clang++ cmake -S "$halvexon_sanitizer_root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DHALVEXON_SANITIZE="$sanitizer" -DHALVEXON_FUZZ="$fuzz" -DHALVEXON_BUILD_BENCHMARKS=OFF "$@" >/dev/null
}

sanitizer_test_env() {
    local symbolizer
    symbolizer=$(command -v llvm-symbolizer || ls /usr/bin/llvm-symbolizer-* 2>/dev/null | head -n 1 || true)
    export ASAN_SYMBOLIZER_PATH="$symbolizer" TSAN_SYMBOLIZER_PATH="$symbolizer"
    case "$1" in
        address)
            export ASAN_OPTIONS=detect_leaks=1
            export LSAN_OPTIONS="suppressions=$halvexon_sanitizer_root/tools/sanitizers/lsan.supp:print_suppressions=0"
            export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
            ;;
        thread)
            export TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$halvexon_sanitizer_root/tools/sanitizers/tsan.supp"
            ;;
    esac
}

sanitizer_exclude() {
    local patterns=()
    case "$1" in
        address)
            ;;
        thread)
            # Runs paced in real time (1x, 8x): under the sanitizer's slowdown the loudness thread
            # cannot keep such a pace, and the meter rightly counts the blocks it had to drop.
            patterns+=('^HostSpeeds/.*(RealTime|EightTimes)$')
            # Long computations on one thread, compared with a plain computation over whole
            # programmes: no second thread, so nothing for this sanitizer to find, and a sixth
            # of the stage's time. The Release and AddressSanitizer stages run them.
            patterns+=('^Ebur128Reference\.' '^TimelinePasses\.' '^ClassifierKernels\.' '^AnchorMeasurement\.'
                       '^CaptureLoudnessEngine\.ChannelRolesOfTheMeterFormats$' '^CaptureLeqMeters\.ChannelWeightsByLayout$'
                       '^CaptureLoudnessGates\.' '^ChannelLayout\.LayoutCodes$')
            ;;
    esac
    local IFS='|'
    echo "${patterns[*]}"
}
