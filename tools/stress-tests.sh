#!/usr/bin/env bash
# Runs the test tree of a build directory again and again while stress-ng keeps every core busy
# (one CPU worker per core), and prints a pass/fail line per run and a summary. Tests that
# count on the machine's speed fail here; use it before ending work that touches timing.
#
#   tools/stress-tests.sh [options] [-- extra ctest arguments]
#     --build DIR          build directory to test (default: build, or build-asan / build-tsan
#                          with --sanitizer)
#     --sanitizer address|thread
#                          a sanitizer stage of CI: its runtime options and its left-out tests
#                          (tools/sanitizers/stage.sh), in a build directory of that sanitizer
#     --label REGEX        only the tests of these labels (ctest -L)
#     --runs N             repetitions (default 5)
#     --jobs N             ctest's parallel jobs (default: the number of cores, as CI runs)
#     --no-load            no stress-ng: the same runs on the machine as it is
#
# Runs the tests inside tools/netns/run-isolated, like CI. Needs stress-ng (Debian package).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=""
sanitizer=""
label=""
runs=5
jobs=$(nproc)
load=1
extra=()
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift 2 ;;
        --sanitizer) sanitizer=$2; shift 2 ;;
        --label) label=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        --no-load) load=0; shift ;;
        --) shift; extra=("$@"); break ;;
        -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
    esac
done

case "$sanitizer" in
    "") build=${build:-"$root/build"} ;;
    address) build=${build:-"$root/build-asan"} ;;
    thread) build=${build:-"$root/build-tsan"} ;;
    *) echo "--sanitizer takes address or thread" >&2; exit 2 ;;
esac
if [ ! -f "$build/CTestTestfile.cmake" ]; then
    echo "no test tree in $build: build it first" >&2
    exit 2
fi

ctest_args=(--test-dir "$build" --output-on-failure -j "$jobs" --timeout 900)
[ -n "$label" ] && ctest_args+=(-L "$label")
if [ -n "$sanitizer" ]; then
    # shellcheck source=sanitizers/stage.sh
    . "$root/tools/sanitizers/stage.sh"
    sanitizer_test_env "$sanitizer"
    exclude=$(sanitizer_exclude "$sanitizer")
    [ -n "$exclude" ] && ctest_args+=(-E "$exclude")
fi
ctest_args+=("${extra[@]}")

stress_pid=""
stop_load() {
    if [ -n "$stress_pid" ]; then
        kill "$stress_pid" 2>/dev/null || true
        wait "$stress_pid" 2>/dev/null || true
        stress_pid=""
    fi
}
trap stop_load EXIT INT TERM

if [ "$load" = 1 ]; then
    if ! command -v stress-ng >/dev/null; then
        echo "stress-ng is missing (apt-get install stress-ng)" >&2
        exit 2
    fi
    # One CPU worker per core; the timeout only bounds a run whose script was killed.
    stress-ng --cpu "$(nproc)" --timeout 12h --quiet &
    stress_pid=$!
    echo "== load: stress-ng, $(nproc) CPU workers (pid $stress_pid)"
fi

logs=$(mktemp -d /tmp/stress-tests.XXXXXX)
passed=0
failed=0
for run in $(seq 1 "$runs"); do
    t0=$(date +%s)
    log="$logs/run-$run.log"
    if "$root/tools/netns/run-isolated" ctest "${ctest_args[@]}" >"$log" 2>&1; then
        result=PASS
        passed=$((passed + 1))
    else
        result=FAIL
        failed=$((failed + 1))
    fi
    summary=$(grep -E 'tests passed|No tests were found' "$log" | tail -n 1 || true)
    echo "run $run/$runs: $result in $(( $(date +%s) - t0 )) s, load $(cut -d' ' -f1-3 /proc/loadavg): ${summary:-see $log}"
    if [ "$result" = FAIL ]; then
        sed -n '/The following tests FAILED/,$p' "$log" | grep -E '^\s+[0-9]+ - ' | sed 's/^/    /' || true
    fi
done
stop_load
echo "== logs in $logs"
echo "stress: $passed passed, $failed failed"
[ "$failed" = 0 ]
