#!/usr/bin/env bash
# The fuzz step: builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehavior-
# Sanitizer), replays the checked-in regression inputs, the seed corpora and the kept corpus,
# then fuzzes every target for a bounded time.
#   tests/fuzz/run.sh [seconds]    total fuzzing time (default $QEN_FUZZ_SECONDS, else 60);
#                                  0 replays only
# Build folder: $QEN_FUZZ_BUILD (default build/fuzzers). The grown corpus stays there
# (corpus/<Target>) and is replayed by the next run. A crash leaves its input in
# <build>/artifacts/; add it to tests/fuzz/regressions/<Target>/ together with a regression
# test in the normal test suite once it is mended.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${QEN_FUZZ_BUILD:-$root/build/fuzzers}"
total="${1:-${QEN_FUZZ_SECONDS:-60}}"

cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$(nproc)"

rm -rf "$build/seeds"
python3 "$root/tests/fuzz/seeds.py" "$root" "$build/seeds"
mkdir -p "$build/artifacts"

# max_malloc_fill_size=0: ASan's fill of fresh blocks costs much and finds nothing here.
export ASAN_OPTIONS="detect_leaks=1:max_malloc_fill_size=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

# target, share of the fuzzing time (in parts of 4), longest input, dictionary
targets=(
  "HeaderTextFuzzer 1 8192 sip.dict"
  "SettingsFuzzer 1 4096 settings.dict"
  "RouterFuzzer 2 6000 sip.dict"
)
status=0
for entry in "${targets[@]}"; do
  read -r name share maxlen dictfile <<<"$entry"
  bin="$build/$name"
  [ -x "$bin" ] || { echo "fuzz: $name not built, skipped"; continue; }
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  dict=()
  [ -f "$root/tests/fuzz/$dictfile" ] && dict=("-dict=$root/tests/fuzz/$dictfile")
  regress=()
  if [ -d "$root/tests/fuzz/regressions/$name" ]; then
    mapfile -t regress < <(find "$root/tests/fuzz/regressions/$name" -type f | sort)
  fi

  # Replay: every regression input, seed and kept corpus input once.
  echo "fuzz: $name: replaying ${#regress[@]} regression inputs, the seeds and the corpus"
  if [ ${#regress[@]} -gt 0 ]; then
    "$bin" -runs=1 "${regress[@]}" >"$build/$name.replay.log" 2>&1 ||
      { status=1; echo "fuzz: $name FAILED on a regression input:"; tail -n 40 "$build/$name.replay.log"; continue; }
  fi
  "$bin" -runs=0 -max_len=100000 -artifact_prefix="$build/artifacts/$name-" \
         "$corpus" "$build/seeds/$name" >>"$build/$name.replay.log" 2>&1 ||
    { status=1; echo "fuzz: $name FAILED on the corpus:"; tail -n 40 "$build/$name.replay.log"; continue; }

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

  seconds=$(( total * share / 4 ))
  [ "$seconds" -gt 0 ] || continue
  echo "fuzz: $name: fuzzing for ${seconds}s"
  "$bin" -max_total_time="$seconds" -max_len="$maxlen" -timeout=20 -rss_limit_mb=3000 \
         -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" "${dict[@]}" \
         "$corpus" "$build/seeds/$name" >"$build/$name.fuzz.log" 2>&1 ||
    { status=1; echo "fuzz: $name FAILED:"; tail -n 60 "$build/$name.fuzz.log"; continue; }
  grep -E '^stat::number_of_executed_units' "$build/$name.fuzz.log" | sed "s/^/fuzz: $name: /" || true
done
exit $status
