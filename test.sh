#!/usr/bin/env bash
# Builds with sanitizers and runs every test.
#   ./test.sh          AddressSanitizer + UndefinedBehaviorSanitizer, then the fuzz step
#   ./test.sh --tsan   ThreadSanitizer
# Extra arguments after the mode go to ctest (e.g. ./test.sh -R StringEx); a run with them
# skips the fuzz step. The fuzz step (tests/fuzz/run.sh) replays the fuzz corpora and fuzzes
# for QEN_FUZZ_SECONDS (default 60; 0: replay only). QEN_JOBS sets the build's and ctest's job
# count (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")"
mode=address
if [ "${1:-}" = "--tsan" ]; then mode=thread; shift; fi
scripts/deps.sh
build="build/${mode}"
jobs="${QEN_JOBS:-$(nproc)}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQEN_SANITIZE="$mode" -DQEN_TEST_BUILD=ON >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
root="$(pwd)"
cd "$build"
status=0
ctest --output-on-failure -j "$jobs" "$@" || status=$?
if [ "$status" -ne 0 ]; then
  "$root/scripts/failure-digest.sh" "$(pwd)"
  exit "$status"
fi
if [ "$mode" = address ] && [ $# -eq 0 ]; then
  "$root/tests/fuzz/run.sh"
fi
