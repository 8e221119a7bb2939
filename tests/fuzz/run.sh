#!/usr/bin/env bash
# The fuzz step: builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehavior-
# Sanitizer), replays the checked-in regression inputs, the seed corpora and the kept corpus,
# then fuzzes every target for a bounded time.
#
#   tests/fuzz/run.sh [seconds]      total fuzzing time, shared out among the targets (default
#                                    $QEN_FUZZ_SECONDS, else 60); 0 replays only
#   tests/fuzz/run.sh [options]      a long campaign, for example
#       tests/fuzz/run.sh --per-target 3600 --jobs 2 --no-leaks --parallel --keep-going
#     --per-target S   every target fuzzes S seconds (instead of a share of the total)
#     --jobs N         N worker processes per target (libFuzzer -fork=N); default 1;
#     --jobs NAME=N    N for this target only (may be given more than once)
#     --no-leaks       no leak check while fuzzing (it runs after every unbalanced input and
#                      costs most of the time); the kept corpus is replayed with it at the end
#     --parallel       the targets fuzz at the same time instead of one after another
#     --keep-going     a failing input is kept in <build>/artifacts/ and the workers go on
#                      (as libFuzzer -fork workers); without it the first failure ends the run
#     --target NAME    only this target (may be given more than once)
#     --fast           fuzz with a build without AddressSanitizer (UndefinedBehaviorSanitizer
#                      and the coverage hooks only, in <build>/fast): two to three times the
#                      inputs per second; implies --no-leaks. Replays (regression inputs, corpus,
#                      failing inputs, the corpus at the end) stay on the AddressSanitizer build
# Cores used: the sum of the targets' jobs with --parallel, else the most jobs of one target.
#
# Build folder: $QEN_FUZZ_BUILD (default build/fuzzers). The grown corpus stays there
# (corpus/<Target>) and is replayed by the next run. A failing input is left in
# <build>/artifacts/; add it to tests/fuzz/regressions/<Target>/ together with a regression
# test in the normal test suite once it is mended. Logs: <build>/<Target>.{replay,fuzz}.log.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${QEN_FUZZ_BUILD:-$root/build/fuzzers}"
total="${QEN_FUZZ_SECONDS:-60}"
perTarget=""
jobs=1
leaks=1
parallel=0
keepGoing=0
fast=0
only=()
jobsFor=()
while [ $# -gt 0 ]; do
  case "$1" in
    --per-target) perTarget="$2"; shift 2 ;;
    --jobs)
      case "$2" in
        *=*) jobsFor+=("$2") ;;
        *) jobs="$2" ;;
      esac
      shift 2 ;;
    --no-leaks) leaks=0; shift ;;
    --parallel) parallel=1; shift ;;
    --keep-going) keepGoing=1; shift ;;
    --target) only+=("$2"); shift 2 ;;
    --fast) fast=1; leaks=0; shift ;;
    -h|--help) sed -n '2,28p' "$0"; exit 0 ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    *) total="$1"; shift ;;
  esac
done

cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$(nproc)"
if [ "$fast" = 1 ]; then
  cmake -S "$root/tests/fuzz" -B "$build/fast" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQEN_FUZZ_SANITIZERS=undefined >/dev/null
  cmake --build "$build/fast" -j "$(nproc)"
fi

rm -rf "$build/seeds"
python3 "$root/tests/fuzz/seeds.py" "$root" "$build/seeds"
mkdir -p "$build/artifacts"

# max_malloc_fill_size=0: ASan's fill of fresh blocks costs much and finds nothing here.
export ASAN_OPTIONS="detect_leaks=$leaks:max_malloc_fill_size=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

# target, share of the total time (in parts of 3), longest input, dictionary
targets=(
  "SettingsFuzzer 1 4096 settings.dict"
  "RouterFuzzer 2 6000 sip.dict"
)

wanted() {
  [ ${#only[@]} -eq 0 ] && return 0
  local n
  for n in "${only[@]}"; do [ "$n" = "$1" ] && return 0; done
  return 1
}

# One target: replay, cut the corpus down, fuzz, and with --no-leaks replay the corpus with
# the leak check. Returns non-zero on a failure.
run_target() {
  local name="$1" share="$2" maxlen="$3" dictfile="$4"
  local bin="$build/$name"
  [ -x "$bin" ] || { echo "fuzz: $name not built, skipped"; return 0; }
  local corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  local dict=()
  [ -f "$root/tests/fuzz/$dictfile" ] && dict=("-dict=$root/tests/fuzz/$dictfile")
  local regress=()
  if [ -d "$root/tests/fuzz/regressions/$name" ]; then
    mapfile -t regress < <(find "$root/tests/fuzz/regressions/$name" -type f | sort)
  fi

  # Replay: every regression input, seed and kept corpus input once (with the leak check).
  echo "fuzz: $name: replaying ${#regress[@]} regression inputs, the seeds and the corpus"
  if [ ${#regress[@]} -gt 0 ]; then
    ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=1" "$bin" -runs=1 "${regress[@]}" \
        >"$build/$name.replay.log" 2>&1 ||
      { echo "fuzz: $name FAILED on a regression input:"; tail -n 40 "$build/$name.replay.log"; return 1; }
  fi
  ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=1" "$bin" -runs=0 -max_len=100000 \
      -artifact_prefix="$build/artifacts/$name-" "$corpus" "$build/seeds/$name" \
      >>"$build/$name.replay.log" 2>&1 ||
    { echo "fuzz: $name FAILED on the corpus:"; tail -n 40 "$build/$name.replay.log"; return 1; }

  # The kept corpus grows with every run: past 2000 inputs it is cut down to the inputs that
  # keep its coverage.
  if [ "$(find "$corpus" -type f | wc -l)" -gt 2000 ]; then
    rm -rf "$corpus.min" && mkdir -p "$corpus.min"
    if "$bin" -merge=1 -max_len=100000 "$corpus.min" "$corpus" >"$build/$name.merge.log" 2>&1; then
      rm -rf "$corpus" && mv "$corpus.min" "$corpus"
    else
      rm -rf "$corpus.min"
    fi
  fi

  local seconds
  if [ -n "$perTarget" ]; then seconds="$perTarget"; else seconds=$(( total * share / 3 )); fi
  [ "$seconds" -gt 0 ] || return 0
  local n="$jobs" spec
  for spec in "${jobsFor[@]}"; do [ "${spec%%=*}" = "$name" ] && n="${spec#*=}"; done
  local workers=()
  if [ "$n" -gt 1 ] || [ "$keepGoing" = 1 ]; then
    workers=("-fork=$n")
    [ "$keepGoing" = 1 ] && workers+=(-ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  fi
  local fuzzBin="$bin" flavour="AddressSanitizer"
  if [ "$fast" = 1 ]; then fuzzBin="$build/fast/$name"; flavour="no AddressSanitizer"; fi
  echo "fuzz: $name: fuzzing for ${seconds}s with $n worker(s), $flavour, leak check $leaks"
  # Without the leak check, allocations keep 4 frames of their stack instead of 30 (the
  # unwinding costs a tenth of the time); a failing input is replayed with whole stacks.
  local fuzzAsan="$ASAN_OPTIONS" fuzzUbsan="$UBSAN_OPTIONS"
  [ "$leaks" = 0 ] && fuzzAsan="$fuzzAsan:malloc_context_size=4"
  # The workers' own output does not outlive them: with --keep-going every failure's text
  # goes to <build>/artifacts/<Target>.failures.log and the sanitizers' reports to
  # <build>/artifacts/<Target>.sanitizer.<pid>.
  local failLog=""
  if [ "$keepGoing" = 1 ]; then
    failLog="$build/artifacts/$name.failures.log"
    fuzzAsan="$fuzzAsan:log_path=$build/artifacts/$name.sanitizer"
    fuzzUbsan="$fuzzUbsan:log_path=$build/artifacts/$name.sanitizer"
  fi
  local status=0
  QEN_FUZZ_FAIL_LOG="$failLog" ASAN_OPTIONS="$fuzzAsan" UBSAN_OPTIONS="$fuzzUbsan" "$fuzzBin" -max_total_time="$seconds" -max_len="$maxlen" -timeout=20 -rss_limit_mb=3000 \
         -detect_leaks="$leaks" -print_final_stats=1 "${workers[@]}" \
         -artifact_prefix="$build/artifacts/$name-" "${dict[@]}" \
         "$corpus" "$build/seeds/$name" >"$build/$name.fuzz.log" 2>&1 || status=1
  if [ "$status" != 0 ]; then
    echo "fuzz: $name FAILED:"; tail -n 60 "$build/$name.fuzz.log"
  fi
  local found=()
  mapfile -t found < <(find "$build/artifacts" -maxdepth 1 -type f -name "$name-*" -newer "$build/$name.replay.log" | sort)
  if [ "$leaks" = 0 ] && [ ${#found[@]} -gt 0 ]; then
    echo "fuzz: $name: replaying ${#found[@]} failing input(s) with whole stacks: $build/$name.found.log"
    : >"$build/$name.found.log"
    local f
    for f in "${found[@]}"; do "$bin" -runs=1 "$f" >>"$build/$name.found.log" 2>&1 || true; done
  fi
  # Inputs run: the final stats of one process, the last progress line of fork workers.
  local runs
  runs=$(grep -E '^stat::number_of_executed_units' "$build/$name.fuzz.log" | awk '{print $2}' || true)
  [ -n "$runs" ] || runs=$(grep -oE '^#[0-9]+' "$build/$name.fuzz.log" | tail -n 1 | tr -d '#' || true)
  echo "fuzz: $name: ${runs:-0} inputs in ${seconds}s"
  if [ "$leaks" = 0 ]; then
    echo "fuzz: $name: replaying the corpus with the leak check"
    ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=1" "$bin" -runs=0 -max_len=100000 \
        -artifact_prefix="$build/artifacts/$name-leak-" "$corpus" \
        >"$build/$name.leaks.log" 2>&1 ||
      { status=1; echo "fuzz: $name FAILED the leak check:"; tail -n 40 "$build/$name.leaks.log"; }
  fi
  return $status
}

status=0
pids=()
for entry in "${targets[@]}"; do
  read -r name share maxlen dictfile <<<"$entry"
  wanted "$name" || continue
  if [ "$parallel" = 1 ]; then
    run_target "$name" "$share" "$maxlen" "$dictfile" &
    pids+=($!)
  else
    run_target "$name" "$share" "$maxlen" "$dictfile" || status=1
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
