#!/usr/bin/env bash
# Builds with sanitizers and runs every test.
#   ./test.sh          AddressSanitizer + UndefinedBehaviorSanitizer, then the fuzz step
#   ./test.sh --tsan   ThreadSanitizer
# Extra arguments after the mode go to ctest (e.g. ./test.sh -R StringEx); a run with them
# skips the fuzz step. With -R only the test programs that the expression can select are built
# (see below); --help prints this and ctest's help without building. The fuzz step
# (tests/fuzz/run.sh) replays the fuzz corpora and fuzzes for QEN_FUZZ_SECONDS (default 60; 0:
# replay only). QEN_JOBS sets the build's and ctest's job count (default: the number of
# processors).
set -euo pipefail
cd "$(dirname "$0")"
mode=address
if [ "${1:-}" = "--tsan" ]; then mode=thread; shift; fi
for arg in "$@"; do
  case "$arg" in
    -h|-H|-help|--help|--help-*|-version|--version)
      sed -n '2,9p' "$0"
      echo
      exec ctest "$@" ;;
  esac
done
scripts/deps.sh
build="build/${mode}"
jobs="${QEN_JOBS:-$(nproc)}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQEN_SANITIZE="$mode" -DQEN_TEST_BUILD=ON >/dev/null

# The test programs that `ctest -R <regex>` may run, or nothing when everything is to be built:
# every program whose name the expression matches (with the suites named after their files, a
# test's name starts with its program's), every program whose tests as last built the
# expression selects (ctest's own listing), and every program that has not been built since
# its source last changed (its list of tests may have changed). Other selections of ctest only
# narrow what -R selects.
programsFor() {
  local regex="$1" names program source exe
  names="$(ctest --test-dir "$build" -N -R "$regex" --show-only=json-v1 2>/dev/null |
           grep -oE '/tests/[A-Za-z0-9_]+Test"' | sed -E 's@/tests/(.*)"@\1@' | sort -u)" || return 1
  for source in tests/*/*Test.cpp; do
    program="$(basename "$source" .cpp)"
    # A program without a target here (no FLTK: no desktop tests) is none.
    grep -qx "$program" <<<"$targets" || continue
    exe="$build/tests/$program"
    if grep -qE -- "$regex" <<<"$program" || grep -qx "$program" <<<"$names" ||
       [ ! -e "$exe" ] || [ "$source" -nt "$exe" ]; then
      echo "$program"
    fi
  done
}
regex=""
prev=""
for arg in "$@"; do
  case "$prev" in -R|--tests-regex) regex="$arg" ;; esac
  prev="$arg"
done
built=0
if [ -n "$regex" ]; then
  targets="$(ninja -C "$build" -t targets all 2>/dev/null | sed -nE 's@^([A-Za-z0-9_]+Test): .*@\1@p')"
  if programs="$(programsFor "$regex")"; then
    if [ -n "$programs" ]; then
      # shellcheck disable=SC2086
      cmake --build "$build" -j "$jobs" --target $programs
    fi
    built=1
  fi
fi
[ "$built" -eq 1 ] || cmake --build "$build" -j "$jobs"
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
