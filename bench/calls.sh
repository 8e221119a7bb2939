#!/usr/bin/env bash
# Calls per second through the balancer, measured with SIPp (Debian sip-tester).
#
# Builds a release QENSrv in build/bench, then on loopback only:
#   1. baseline: SIPp's built-in UAC straight to one built-in UAS, at stepped call rates;
#   2. the balancer with 1, 2, 4 and 8 routers: the same callers through QENSrv to two
#      built-in UAS (standard servers: no qen-node, no qen-dst).
# The callers are 8 SIPp UACs on 127.0.0.2..127.0.0.9 (--callers), sharing each step's rate,
# so that the balancer's routers, chosen by the caller's address, all carry calls; the servers
# are on 127.0.0.1;
# and per step reports calls attempted, successful and failed, retransmissions (client and
# servers), the balancer's CPU seconds per 1,000 calls and its peak RSS. Each phase finds the
# highest rate with no failed call and no retransmission; the balancer's figures are printed
# as ratios to what SIPp carries directly in the same run. It also measures the balancer's CPU
# with no traffic and, with --long, its RSS after a 100,000-call run and the clean-up of its
# tables compared to before. The goals are printed as PASS/FAIL.
#
# Usage: bench/calls.sh [--step-seconds N] [--rates "R1 R2 ..."] [--routers "1 2 4 8"]
#                       [--callers N] [--long] [--long-calls N] [--no-build] [--keep]
#        bench/calls.sh --ab BEFORE AFTER [--rounds N] [--rates "R ..."] [--routers "N ..."] ...
# Exit status: 0 every goal checked passed, 2 a goal failed, 1 the benchmark could not run.
#
# --ab compares two QENSrv binaries (e.g. release builds of two commits) on this machine: no
# build, no baseline and no goals; each round runs one step per rate and router count with
# each binary in turn (the order swaps every round, so that drift of the machine's load falls
# on both alike), and the end prints per binary the medians of the balancer's CPU per 1,000
# calls (and its ratio to SIPp's own CPU per call in the same step, which a busy machine moves
# less), context switches per call and peak RSS over the rounds (8 unless --rounds).
#
# Everything started here is stopped by its pid (SIGTERM, then SIGKILL); nothing is killed
# by name. Each SIPp run and each wait is bounded in time.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"

step_seconds=15
ladder="1000 2000 3000 4000 5000 6000 7000 8000 10000 12000 15000 20000"
router_counts="1 2 4 8"
callers=8
long=0
long_calls=100000
do_build=1
keep=0
ab_before=""
ab_after=""
rounds=8
# Socket buffers asked of SIPp (the kernel caps them at net.core.rmem_max / wmem_max).
sipp_buf=4194304

while [ $# -gt 0 ]; do
  case "$1" in
    --step-seconds) step_seconds="$2"; shift 2 ;;
    --rates) ladder="$2"; shift 2 ;;
    --routers) router_counts="$2"; shift 2 ;;
    --callers) callers="$2"; shift 2 ;;
    --long) long=1; shift ;;
    --long-calls) long_calls="$2"; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --keep) keep=1; shift ;;
    --ab) ab_before="$2"; ab_after="$3"; do_build=0; shift 3 ;;
    --rounds) rounds="$2"; shift 2 ;;
    -h|--help) sed -n '2,29p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "calls.sh: unknown option $1" >&2; exit 1 ;;
  esac
done

# Goals.
goal_rate_pct=90          # zero-failure rate through the balancer, % of the direct baseline
goal_cpu_per_k="0.10"     # CPU seconds per 1,000 calls at the highest passing rate
goal_idle_pct="1.0"       # idle CPU, % of one core
goal_rss_pct=10           # RSS after the long run and the clean-up, % above its level before

command -v sipp >/dev/null || { echo "calls.sh: sipp is missing (apt-get install sip-tester)" >&2; exit 1; }
command -v ss >/dev/null || { echo "calls.sh: ss is missing (apt-get install iproute2)" >&2; exit 1; }

clk_tck=$(getconf CLK_TCK)
cores=$(nproc)
cpu_model=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)

# --- processes we started: stopped by pid only -----------------------------------------

bench_name=calls.sh
source "$root/bench/lib.sh"

# Waits for a child to end by itself, at most `limit` seconds; its exit status, or 124
# after stopping it.
wait_bounded() {  # pid limit
  local pid="$1" limit="$2" i
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    stop_pid "$pid" 3
    return 124
  fi
  wait "$pid" 2>/dev/null
}

# --- loopback ports ----------------------------------------------------------------------

declare -A taken_ports=()
# A port in 20000..59999 that nothing on this machine has bound (UDP or TCP) and that this
# run has not handed out before.
free_port() {
  local p i
  for ((i = 0; i < 500; i++)); do
    p=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    [ -z "${taken_ports[$p]:-}" ] || continue
    [ -z "${taken_ports[$((p + 2))]:-}" ] || continue
    if [ -z "$(ss -Hanu "( sport = :$p or sport = :$((p + 2)) )" 2>/dev/null)" ] &&
       [ -z "$(ss -Hant "( sport = :$p or sport = :$((p + 2)) )" 2>/dev/null)" ]; then
      taken_ports[$p]=1
      taken_ports[$((p + 2))]=1
      echo "$p"
      return 0
    fi
  done
  echo "calls.sh: no free port" >&2
  return 1
}

# Waits until something has bound UDP port p on 127.0.0.1 (at most `limit` seconds).
wait_udp_bound() {  # port limit
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    [ -n "$(ss -Hanu "( sport = :$1 )" 2>/dev/null)" ] && return 0
    sleep 0.05
  done
  return 1
}

# --- figures of a process from /proc ----------------------------------------------------

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# Context switches of all threads of a process (voluntary and not).
ctx_switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { s += $2 } END { print s + 0 }'; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# --- SIPp --------------------------------------------------------------------------------

# Last line of a SIPp statistics file as "attempted successful failed retrans rate rtt", rtt
# the mean time from INVITE to 200 in ms (SIPp measures it in whole ms).
sipp_stats() {  # file outgoing?
  [ -s "$1" ] || { echo "0 0 0 0 0 0"; return; }
  tail -n 1 "$1" | awk -F';' -v out="$2" \
    '{ split($70, t, ":"); rtt = ((t[1] * 60 + t[2]) * 60 + t[3]) * 1000 + t[4] / 1000;
       printf "%d %d %d %d %.0f %.2f\n", (out ? $12 : $10), $16, $18, $58, $8, rtt }'
}

start_uas() {  # port statfile → pid in $uas_pid
  sipp -sn uas -i 127.0.0.1 -p "$1" -nostdin -buff_size "$sipp_buf" \
       -trace_stat -stf "$2" -fd 1 >/dev/null 2>&1 &
  uas_pid=$!
  started+=("$uas_pid")
}

# The callers: one SIPp UAC per address, 127.0.0.2 onwards, sharing the step's calls and rate,
# so that the balancer's routers (chosen by the caller's address) all carry traffic. SIPp's
# built-in UAC calls from the same user ("sipp") on every address.
caller_ip() { echo "127.0.0.$((2 + $1))"; }
share() {  # total n i: the i-th of n near-equal parts of total
  echo $(( $1 / $2 + ($3 < $1 % $2 ? 1 : 0) ))
}

# One bounded run of the callers: `calls` calls at `rate` in all to target ip:port; statistics
# files <stat>.<i>. Sets uac_rc (0 when every caller exited 0, else the first other status) and
# uac_cpu (the callers' own CPU seconds, from `times` in their subshells).
run_uac() {  # target rate stat dir calls
  local target="$1" rate="$2" stat="$3" dir="$4" calls="$5" i r n limit end sipp_pid t
  declare -a subs=()
  limit=$((calls / rate + 45))
  for ((i = 0; i < callers; i++)); do
    r=$(share "$rate" "$callers" "$i"); n=$(share "$calls" "$callers" "$i")
    [ "$r" -ge 1 ] && [ "$n" -ge 1 ] || { subs+=(""); continue; }
    rm -f "$dir/uac$i.pid" "$dir/uac$i.rc" "$dir/uac$i.times"
    (
      sipp "$target" -sn uac -i "$(caller_ip "$i")" -p "${uac_ports[$i]}" -r "$r" -m "$n" \
           -nostdin -buff_size "$sipp_buf" -recv_timeout 5000 -timeout "$((n / r + 30))s" \
           -timeout_error -trace_stat -stf "$stat.$i" -fd 1 >/dev/null 2>&1 &
      echo $! >"$dir/uac$i.pid"
      wait $!
      echo $? >"$dir/uac$i.rc"
      times >"$dir/uac$i.times"
    ) &
    subs+=("$!")
    started+=("$!")
  done
  end=$((SECONDS + limit))
  for ((i = 0; i < callers; i++)); do
    [ -n "${subs[$i]}" ] || continue
    t=$((end - SECONDS)); [ "$t" -ge 1 ] || t=1
    wait_bounded "${subs[$i]}" "$t"
  done
  uac_rc=0; uac_cpu=0
  for ((i = 0; i < callers; i++)); do
    [ -n "${subs[$i]}" ] || continue
    if [ ! -s "$dir/uac$i.rc" ]; then
      sipp_pid=$(cat "$dir/uac$i.pid" 2>/dev/null)
      stop_pid "$sipp_pid" 3
      [ "$uac_rc" = 0 ] && uac_rc=124
    elif [ "$uac_rc" = 0 ]; then
      uac_rc=$(cat "$dir/uac$i.rc")
    fi
    # `times` prints the shell's own line, then its children's: "0m1.234s 0m0.567s".
    uac_cpu=$(sed -n 2p "$dir/uac$i.times" 2>/dev/null |
              awk -v sum="$uac_cpu" '{ split($1, u, /[ms]/); split($2, s, /[ms]/); sum += u[1]*60 + u[2] + s[1]*60 + s[2] } END { printf "%.2f", sum }')
  done
}

# The callers' statistics added up: "attempted successful failed retrans rate rtt" (rtt: the
# mean over all successful calls).
callers_stats() {  # stat
  local i a b c r x y ta=0 tb=0 tc=0 tr=0 tx=0 ty=0
  for ((i = 0; i < callers; i++)); do
    [ -e "$1.$i" ] || continue
    read -r a b c r x y < <(sipp_stats "$1.$i" 1)
    ta=$((ta + a)); tb=$((tb + b)); tc=$((tc + c)); tr=$((tr + r)); tx=$((tx + x))
    ty=$(awk -v s="$ty" -v y="$y" -v n="$b" 'BEGIN { printf "%.2f", s + y * n }')
  done
  echo "$ta $tb $tc $tr $tx $(awk -v s="$ty" -v n="$tb" 'BEGIN { printf "%.2f", (n > 0 ? s / n : 0) }')"
}

# --- the balancer ------------------------------------------------------------------------

qen_pid=""
qen_dir=""
qen_starts=0
qen_bin="$build/QENSrv"  # the binary start_qen runs
# Starts QENSrv with `routers` routing threads from a fresh folder; waits for "init ready".
start_qen() {  # routers
  qen_starts=$((qen_starts + 1))
  qen_dir="$work/qen-$1-$qen_starts"
  mkdir -p "$qen_dir"
  cp "$qen_bin" "$qen_dir/QENSrv"
  bindport=$(free_port) && adminport=$(free_port) && upperbase=$(free_port) &&
    uas0=$(free_port) && uas1=$(free_port) || return 1
  sed -e "s/@BINDPORT@/$bindport/" -e "s/@ADMINPORT@/$adminport/" \
      -e "s/@UPPERBASE@/$upperbase/" -e "s/@ROUTERS@/$1/" \
      -e "s/@UAS0@/$uas0/" -e "s/@UAS1@/$uas1/" "$root/bench/qen-bench.ini" >"$qen_dir/qen.ini"
  (cd "$qen_dir" && exec ./QENSrv >QENSrv.out 2>&1) &
  qen_pid=$!
  started+=("$qen_pid")
  local i
  for ((i = 0; i < 200; i++)); do
    if grep -qs "EVENT,init ready" "$qen_dir"/*_qen_log.dat; then return 0; fi
    kill -0 "$qen_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "calls.sh: QENSrv did not start (see $qen_dir)" >&2
  return 1
}

stop_qen() { stop_pid "$qen_pid" 15; qen_pid=""; }

# Transactions left in the balancer's tables after its latest clean-up (sum over routers).
qen_transactions() {
  grep -ahs "old transactions and disc" "$qen_dir"/*_qen_log.dat |
    awk '{ for (i = 1; i <= NF; i++) if ($i == "from") n[$(NF - 1)] = $(i + 1) } END { s = 0; for (k in n) s += n[k]; print s }'
}

# --- one step ----------------------------------------------------------------------------

# Runs one step at `rate` in `mode` (direct | balancer): rate x step_seconds calls, or `calls`.
# Sets: s_att s_ok s_fail s_rc s_rs s_rate s_cpu_k (balancer CPU s per 1,000 calls) s_cs
# (balancer context switches per call) s_hwm (MB) s_uac_k s_pass.
run_step() {  # mode rate [calls]
  local mode="$1" rate="$2" calls="${3:-$(($2 * step_seconds))}" dir="$work/step" target c0 c1 x0 x1 p
  rm -rf "$dir"; mkdir -p "$dir"
  declare -a uac_ports=()
  local i
  for ((i = 0; i < callers; i++)); do
    p=$(free_port) || return 1
    uac_ports+=("$p")
  done
  declare -a uas=()
  if [ "$mode" = direct ]; then
    p=$(free_port) || return 1
    start_uas "$p" "$dir/uas0.csv"; uas+=("$uas_pid")
    wait_udp_bound "$p" 5 || { echo "calls.sh: UAS did not start" >&2; return 1; }
    target="127.0.0.1:$p"
  else
    start_uas "$uas0" "$dir/uas0.csv"; uas+=("$uas_pid")
    start_uas "$uas1" "$dir/uas1.csv"; uas+=("$uas_pid")
    wait_udp_bound "$uas0" 5 && wait_udp_bound "$uas1" 5 ||
      { echo "calls.sh: UAS did not start" >&2; return 1; }
    target="127.0.0.1:$bindport"
  fi
  c0=0; x0=0; [ "$mode" = balancer ] && { c0=$(cpu_ticks "$qen_pid"); x0=$(ctx_switches "$qen_pid"); }
  run_uac "$target" "$rate" "$dir/uac.csv" "$dir" "$calls"
  c1=0; x1=0; [ "$mode" = balancer ] && { c1=$(cpu_ticks "$qen_pid"); x1=$(ctx_switches "$qen_pid"); }
  # The servers' statistics files are written every second: let the last one land.
  sleep 1.2
  local u f
  for u in "${uas[@]}"; do stop_pid "$u" 5; done
  read -r s_att s_ok s_fail s_rc s_rate s_rtt < <(callers_stats "$dir/uac.csv")
  s_rs=0
  for f in "$dir"/uas*.csv; do
    local a b c r x y
    read -r a b c r x y < <(sipp_stats "$f" 0)
    s_rs=$((s_rs + r))
  done
  s_cpu_k="-"; s_hwm="-"; s_cs="-"
  if [ "$mode" = balancer ]; then
    s_cs=$(awk -v x=$((x1 - x0)) -v n="$s_ok" 'BEGIN { if (n > 0) printf "%.1f", x / n; else print "-" }')
    s_cpu_k=$(awk -v t=$((c1 - c0)) -v hz="$clk_tck" -v n="$s_ok" \
              'BEGIN { if (n > 0) printf "%.3f", t / hz / n * 1000; else print "-" }')
    s_hwm=$(awk -v k="$(status_kb "$qen_pid" VmHWM)" 'BEGIN { printf "%.1f", k / 1024 }')
  fi
  s_uac_k=$(awk -v t="$uac_cpu" -v n="$s_ok" 'BEGIN { if (n > 0) printf "%.3f", t / n * 1000; else print "-" }')
  s_pass=0
  if [ "$uac_rc" = 0 ] && [ "$s_fail" = 0 ] && [ "$s_rc" = 0 ] && [ "$s_rs" = 0 ] &&
     [ "$s_ok" = "$calls" ]; then
    s_pass=1
  fi
  if [ "$mode" = balancer ] && ! kill -0 "$qen_pid" 2>/dev/null; then
    echo "calls.sh: QENSrv ended during the step (see $qen_dir)" >&2
    s_pass=0
    return 1
  fi
  return 0
}

print_header() {
  printf '  %7s %9s %10s %7s %8s %8s %8s %7s %10s %10s %7s %8s  %s\n' \
    rate attempted successful failed retr-uac retr-uas achieved "rtt-ms" "qen-cpu/1k" "uac-cpu/1k" "cs/call" "qen-MB" result
}
print_row() {  # rate
  printf '  %7s %9s %10s %7s %8s %8s %8s %7s %10s %10s %7s %8s  %s\n' \
    "$1" "$s_att" "$s_ok" "$s_fail" "$s_rc" "$s_rs" "$s_rate" "$s_rtt" "$s_cpu_k" "$s_uac_k" "$s_cs" "$s_hwm" \
    "$([ "$s_pass" = 1 ] && echo pass || echo "FAIL (uac exit $uac_rc)")"
}

# One rate, for real: in balancer mode on a fresh QENSrv with `routers` routers (so that each
# step starts from empty tables, whatever the steps before left). A failed step is run once
# more, since a busy machine fails a step now and then; the rate passes when one run passes.
try_rate() {  # mode routers rate
  local mode="$1" routers="$2" rate="$3" attempt
  for attempt in 1 2; do
    if [ "$mode" = balancer ]; then start_qen "$routers" || return 1; fi
    run_step "$mode" "$rate" || { [ "$mode" = balancer ] && stop_qen; return 1; }
    print_row "$rate"
    if [ "$mode" = balancer ]; then stop_qen; fi
    [ "$s_pass" = 1 ] && return 0
  done
  return 0
}

# Steps up the ladder until a rate fails, then halves the gap to the lowest failing rate
# (at most three times). Sets best (highest passing rate, 0 when none), best_cpu_k, best_uac_k
# and best_hwm (the balancer's peak RSS in that step).
find_max() {  # mode [routers]
  local mode="$1" routers="${2:-1}" r fail=0 lo hi mid n
  best=0; best_cpu_k="-"; best_uac_k="-"; best_hwm="-"
  print_header
  for r in $ladder; do
    try_rate "$mode" "$routers" "$r" || return 1
    if [ "$s_pass" = 1 ]; then
      best="$r"; best_cpu_k="$s_cpu_k"; best_uac_k="$s_uac_k"; best_hwm="$s_hwm"
    else
      fail="$r"
      break
    fi
  done
  lo="$best"; hi="$fail"
  for ((n = 0; n < 3 && hi > 0 && hi - lo > (lo / 20 > 100 ? lo / 20 : 100); n++)); do
    mid=$(( (lo + hi) / 2 / 50 * 50 ))
    [ "$mid" -gt "$lo" ] && [ "$mid" -lt "$hi" ] || break
    try_rate "$mode" "$routers" "$mid" || return 1
    if [ "$s_pass" = 1 ]; then
      lo="$mid"; best="$mid"; best_cpu_k="$s_cpu_k"; best_uac_k="$s_uac_k"; best_hwm="$s_hwm"
    else
      hi="$mid"
    fi
  done
  return 0
}

# Idle CPU of the running balancer over 10 s, in % of one core.
measure_idle() {
  local c0 c1
  sleep 3
  c0=$(cpu_ticks "$qen_pid")
  sleep 10
  c1=$(cpu_ticks "$qen_pid")
  idle_pct=$(awk -v t=$((c1 - c0)) -v hz="$clk_tck" 'BEGIN { printf "%.2f", t / hz / 10 * 100 }')
}

verdict() {  # condition-as-awk-expression
  awk "BEGIN { exit !($1) }" && echo PASS || echo FAIL
}

# --- run -----------------------------------------------------------------------------------

if [ "$do_build" = 1 ]; then
  echo "== building a release QENSrv in $build"
  # GCC 12 reports false -Wrestrict findings inside libstdc++ at -O3: keep them warnings.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEN_BUILD_TESTS=OFF \
        "-DCMAKE_CXX_FLAGS=-Wno-error=restrict -Wno-error=unused-function" >/dev/null &&
    cmake --build "$build" --target QENSrv >/dev/null || { echo "calls.sh: build failed" >&2; exit 1; }
fi
if [ -n "$ab_before" ]; then
  for b in "$ab_before" "$ab_after"; do
    [ -x "$b" ] || { echo "calls.sh: $b is not an executable QENSrv" >&2; exit 1; }
  done
else
  [ -x "$build/QENSrv" ] || { echo "calls.sh: $build/QENSrv does not exist" >&2; exit 1; }
fi

work=$(mktemp -d /tmp/qenbench.XXXXXX)
goals_failed=0
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
echo "== machine: $cores cores ($cpu_model), $(uname -r); SIPp $(sipp -v 2>/dev/null | awk '/SIPp/ {print $2; exit}')"
echo "   load average at the start: $(loadavg)"
if awk -v l="$(cut -d' ' -f1 /proc/loadavg)" -v c="$cores" 'BEGIN { exit !(l > c / 2) }'; then
  echo "   WARNING: the machine is busy; rates and CPU figures will be lower and noisier than on a quiet machine"
fi
echo "   steps of ${step_seconds} s, each on a fresh balancer; a step passes with every call successful, none"
echo "   failed and no retransmission; a failed step is run once more (the rate passes when one run passes)"
echo "   cpu/1k: CPU seconds per 1,000 calls (qen: the balancer, uac: SIPp's client); cs/call: the balancer's"
echo "   context switches per call; qen-MB: the balancer's peak RSS; rtt-ms: the callers' mean time"
echo "   from INVITE to 200 (SIPp counts whole ms)"

# --ab: the two binaries alternated, round by round; medians at the end.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
if [ -n "$ab_before" ]; then
  echo
  echo "== A/B: before = $ab_before"
  echo "         after  = $ab_after"
  echo "   $rounds rounds; each runs every rate and router count once with each binary, the order"
  echo "   swapping every round"
  declare -A ab_cpu=() ab_cs=() ab_hwm=() ab_ratio=() ab_failed=()
  for ((round = 1; round <= rounds; round++)); do
    if ((round % 2)); then order="before after"; else order="after before"; fi
    for n in $router_counts; do
      for r in $ladder; do
        for which in $order; do
          if [ "$which" = before ]; then qen_bin="$ab_before"; else qen_bin="$ab_after"; fi
          echo "   round $round, $which, $n router(s):"
          print_header
          start_qen "$n" || exit 1
          run_step balancer "$r" || { stop_qen; exit 1; }
          print_row "$r"
          stop_qen
          k="$which $n $r"
          if [ "$s_pass" = 1 ]; then
            ab_cpu[$k]+="$s_cpu_k "; ab_cs[$k]+="$s_cs "; ab_hwm[$k]+="$s_hwm "
            ab_ratio[$k]+="$(awk -v a="$s_cpu_k" -v b="$s_uac_k" 'BEGIN { if (b + 0 > 0) printf "%.3f", a / b; else print "-" }') "
          else
            ab_failed[$k]=$(( ${ab_failed[$k]:-0} + 1 ))
          fi
        done
      done
    done
  done
  echo
  echo "== A/B summary (medians over the passing steps; load average at the end: $(loadavg))"
  for n in $router_counts; do
    for r in $ladder; do
      for which in before after; do
        k="$which $n $r"
        printf '   %-6s %d router(s) at %6d calls/s: CPU %s s per 1,000 calls (%s x SIPp UAC'"'"'s own), %s context switches per call, peak RSS %s MB (%d steps passed, %d failed)\n' \
          "$which" "$n" "$r" "$(tr ' ' '\n' <<<"${ab_cpu[$k]:-}" | grep . | median)" \
          "$(tr ' ' '\n' <<<"${ab_ratio[$k]:-}" | grep . | median)" \
          "$(tr ' ' '\n' <<<"${ab_cs[$k]:-}" | grep . | median)" \
          "$(tr ' ' '\n' <<<"${ab_hwm[$k]:-}" | grep . | median)" \
          "$(wc -w <<<"${ab_cpu[$k]:-}")" "${ab_failed[$k]:-0}"
        echo "          CPU of the passing steps, in round order: ${ab_cpu[$k]:-}"
      done
    done
  done
  exit 0
fi

echo
echo "== baseline: SIPp UAC -> SIPp UAS directly"
find_max direct || exit 1
base_before="$best"; base_uac_k="$best_uac_k"
echo "   highest zero-failure rate: $base_before calls/s (SIPp UAC: $base_uac_k CPU s per 1,000 calls)"

declare -A res_best=() res_cpu=() res_uac=() res_idle=() res_hwm=()
for n in $router_counts; do
  echo
  echo "== balancer, $n router(s): SIPp UAC -> QENSrv -> 2 x SIPp UAS"
  start_qen "$n" || exit 1
  measure_idle
  stop_qen
  echo "   idle (10 s, no traffic): $idle_pct % of one core"
  find_max balancer "$n" || exit 1
  res_best[$n]="$best"; res_cpu[$n]="$best_cpu_k"; res_uac[$n]="$best_uac_k"
  res_idle[$n]="$idle_pct"; res_hwm[$n]="$best_hwm"
done

# The machine's capacity may have changed meanwhile (other work): the baseline is measured
# again and the higher of the two is the reference.
echo
echo "== baseline again: SIPp UAC -> SIPp UAS directly"
find_max direct || exit 1
base_after="$best"
[ "$base_after" -gt "$base_before" ] && base_uac_k="$best_uac_k"
base=$(( base_before > base_after ? base_before : base_after ))
echo "   highest zero-failure rate: $base_after calls/s; the reference is $base calls/s"
if [ "$base" -eq 0 ]; then echo "calls.sh: SIPp carries no rate on this machine" >&2; exit 1; fi

declare -a summary=()
for n in $router_counts; do
  best="${res_best[$n]}"; best_cpu_k="${res_cpu[$n]}"; best_uac_k="${res_uac[$n]}"
  pct=$(awk -v a="$best" -v b="$base" 'BEGIN { printf "%.0f", a / b * 100 }')
  ratio_cpu=$(awk -v a="$best_cpu_k" -v b="$best_uac_k" 'BEGIN { if (b + 0 > 0 && a != "-") printf "%.1f", a / b; else print "-" }')
  summary+=("balancer, $n router(s):")
  summary+=("  zero-failure rate $best calls/s = $pct % of SIPp direct ($base)    goal >= $goal_rate_pct %: $(verdict "$pct >= $goal_rate_pct")")
  summary+=("  CPU at $best calls/s: $best_cpu_k s per 1,000 calls ($ratio_cpu x SIPp UAC's own in that step)    goal <= $goal_cpu_per_k: $(verdict "${best_cpu_k/-/999} <= $goal_cpu_per_k")")
  summary+=("  idle: ${res_idle[$n]} % of one core    goal <= $goal_idle_pct %: $(verdict "${res_idle[$n]} <= $goal_idle_pct")")
  summary+=("  peak RSS in that step: ${res_hwm[$n]} MB")
done

if [ "$long" = 1 ]; then
  echo
  echo "== memory: $((long_calls / 10)) calls (warm-up), then $long_calls calls through QENSrv (1 router),"
  echo "   each followed by the clean-up of its tables (keeptransactionshort: ended calls leave after 120 s)"
  start_qen 1 || exit 1
  settle_tables() {  # wait until the tables are empty again (bounded)
    local i
    for ((i = 0; i < 400; i++)); do
      sleep 1
      [ "$(qen_transactions)" = 0 ] && return 0
    done
    return 1
  }
  # Half the zero-failure rate of one router: a rate it carries with room to spare.
  ref="${res_best[1]:-0}"; [ "$ref" -gt 0 ] || ref="$base"
  long_rate=$(( ref / 2 / 50 * 50 )); [ "$long_rate" -ge 100 ] || long_rate=100
  # Warm-up at the same rate with a tenth of the calls: the queues' pools reach their working
  # size, so that "before" is the balancer's level at work, not its level fresh from start.
  run_step balancer "$long_rate" $((long_calls / 10)) || exit 1
  print_header; print_row "$long_rate"
  settle_tables || echo "   (tables not empty after the warm-up)"
  sleep 2
  rss0=$(status_kb "$qen_pid" VmRSS)
  run_step balancer "$long_rate" "$long_calls" || exit 1
  print_row "$long_rate"
  rss_peak=$(status_kb "$qen_pid" VmRSS)
  settle_tables || echo "   (tables not empty after the long run)"
  sleep 2
  rss1=$(status_kb "$qen_pid" VmRSS)
  grow=$(awk -v a="$rss1" -v b="$rss0" 'BEGIN { printf "%.1f", (a - b) / b * 100 }')
  summary+=("memory: RSS $(awk -v k="$rss0" 'BEGIN{printf "%.1f", k/1024}') MB after the warm-up, $(awk -v k="$rss_peak" 'BEGIN{printf "%.1f", k/1024}') MB right after $s_ok calls, $(awk -v k="$rss1" 'BEGIN{printf "%.1f", k/1024}') MB after the clean-up ($grow %)    goal <= $goal_rss_pct %: $(verdict "$grow <= $goal_rss_pct")")
  stop_qen
else
  summary+=("memory: not measured (bench/calls.sh --long runs $long_calls calls and compares RSS)")
fi

# More routers carry at least as many calls as one.
if [ -n "${res_best[1]:-}" ]; then
  for n in $router_counts; do
    [ "$n" = 1 ] && continue
    summary+=("$n routers carry ${res_best[$n]} calls/s, one router ${res_best[1]}    goal >=: $(verdict "${res_best[$n]} >= ${res_best[1]}")")
  done
fi

echo
echo "== summary ($cores cores; SIPp direct: $base_before and $base_after calls/s; load average at the end: $(loadavg))"
for line in "${summary[@]}"; do
  echo "   $line"
  case "$line" in *": FAIL"*) goals_failed=1 ;; esac
done
[ "$goals_failed" = 0 ] && exit 0 || exit 2
