# Shared by the benchmarks, sourced after their options are read (they set bench_name and
# keep): every process a benchmark starts goes into `started` and is stopped by its pid
# (SIGTERM, then SIGKILL), never by name; at exit the work folder goes unless --keep.

declare -a started=()

stop_pid() {  # pid [grace seconds]
  local pid="$1" grace="${2:-5}" i
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < grace * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

work=""
cleanup() {
  local pid
  for pid in "${started[@]}"; do stop_pid "$pid" 3; done
  started=()
  if [ -n "$work" ] && [ -d "$work" ]; then
    if [ "$keep" = 1 ]; then echo "$bench_name: files kept in $work"; else rm -rf "$work"; fi
  fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM
