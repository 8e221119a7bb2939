#!/usr/bin/env bash
# TCP port forwarding throughput and clean-up, measured against a plain `socat` relay in the
# same run, on 127.0.0.1 only.
#
# Builds a release QENSrv in build/bench, starts it with one in-process TCP forward
# (`portforwardprocess=0`, `alg_kelo=0`) and a `socat` relay (TCP-LISTEN,fork to TCP) to the same
# destination, then for each of the two relays:
#   1. one stream, client to destination (upload) and destination to client (download);
#   2. 100 parallel streams, both ways;
#   3. 10,000 short connections (connect, 100 bytes there, 100 bytes back, close; 50 at a time);
# and prints MB/s (connections/s for 3.), the balancer's figures as ratios to socat's, and the
# balancer's RSS and open descriptors before the runs, right after them and 10 s later.
# Every byte is checked (count and a digest of the stream).
#
# Usage: bench/forward.sh [--mib N] [--parallel-mib N] [--short N] [--no-build] [--keep]
#   --mib N           bytes of the single stream, MiB (default 512)
#   --parallel-mib N  bytes of each of the 100 parallel streams, MiB (default 8)
#   --short N         short connections (default 10000)
# Exit status: 0 every goal passed, 2 a goal failed, 1 the benchmark could not run.
#
# Everything started here is stopped by its pid (SIGTERM, then SIGKILL); nothing is killed by
# name. Each run is bounded in time.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
mib=512
parallel_mib=8
short=10000
do_build=1
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --mib) mib="$2"; shift 2 ;;
    --parallel-mib) parallel_mib="$2"; shift 2 ;;
    --short) short="$2"; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "forward.sh: unknown option $1" >&2; exit 1 ;;
  esac
done

goal_pct=50  # throughput of each stream run, % of socat's in the same run

command -v socat >/dev/null || { echo "forward.sh: socat is missing (scripts/deps.sh)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "forward.sh: python3 is missing" >&2; exit 1; }
command -v ss >/dev/null || { echo "forward.sh: ss is missing (apt-get install iproute2)" >&2; exit 1; }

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
    if [ "$keep" = 1 ]; then echo "forward.sh: files kept in $work"; else rm -rf "$work"; fi
  fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

declare -A taken_ports=()
free_port() {
  local p i
  for ((i = 0; i < 500; i++)); do
    p=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    [ -z "${taken_ports[$p]:-}" ] || continue
    if [ -z "$(ss -Hant "( sport = :$p )" 2>/dev/null)" ] &&
       [ -z "$(ss -Hanu "( sport = :$p )" 2>/dev/null)" ]; then
      taken_ports[$p]=1
      echo "$p"
      return 0
    fi
  done
  echo "forward.sh: no free port" >&2
  return 1
}

wait_tcp_listen() {  # port limit-seconds
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    [ -n "$(ss -Hltn "( sport = :$1 )" 2>/dev/null)" ] && return 0
    sleep 0.05
  done
  return 1
}

rss_kb() { awk '$1 == "VmRSS:" {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
fd_count() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }

if [ "$do_build" = 1 ]; then
  echo "Building a release QENSrv in $build ..."
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEN_BUILD_TESTS=OFF \
        "-DCMAKE_CXX_FLAGS=-Wno-error=restrict -Wno-error=unused-function" >/dev/null &&
    cmake --build "$build" -j4 --target QENSrv >/dev/null || { echo "forward.sh: build failed" >&2; exit 1; }
fi
[ -x "$build/QENSrv" ] || { echo "forward.sh: $build/QENSrv does not exist" >&2; exit 1; }

work="$(mktemp -d /tmp/qen-forward-bench.XXXXXX)"

# --- the load generator: destination server and clients ------------------------------------
cat >"$work/load.py" <<'PY'
import hashlib, os, socket, sys, threading, time

CHUNK = 1 << 20

def pattern(seed):
    return hashlib.sha256(str(seed).encode()).digest() * (CHUNK // 32)

def send_stream(sock, total, seed):
    block, left, h = pattern(seed), total, hashlib.blake2b(digest_size=16)
    while left > 0:
        part = block if left >= len(block) else block[:left]
        sock.sendall(part)
        h.update(part)
        left -= len(part)
    return h.hexdigest()

def read_stream(sock):
    buf, h, n = bytearray(CHUNK), hashlib.blake2b(digest_size=16), 0
    view = memoryview(buf)
    while True:
        k = sock.recv_into(buf)
        if k == 0:
            return n, h.hexdigest()
        h.update(view[:k])
        n += k

def serve(port):
    # Each connection starts with a 32-byte request: "U" (read to the end, answer the byte count
    # and digest), "D<bytes> <seed>" (send that many, then close) or "S" (short: 100 bytes back).
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(4096)
    def handle(c):
        try:
            req = b""
            while len(req) < 32:
                k = c.recv(32 - len(req))
                if not k:
                    return
                req += k
            kind = req[:1]
            if kind == b"U":
                n, d = read_stream(c)
                c.sendall(("%d %s\n" % (n, d)).encode())
            elif kind == b"D":
                total, seed = req[1:].split()[:2]
                send_stream(c, int(total), int(seed))
            else:
                c.sendall(b"x" * 100)
                c.recv(1)
        except OSError:
            pass
        finally:
            c.close()
    while True:
        c, _ = ls.accept()
        threading.Thread(target=handle, args=(c,), daemon=True).start()

def request(kind, total=0, seed=0):
    return ("%s%d %d" % (kind, total, seed)).encode().ljust(32)

def run_streams(port, direction, count, total):
    errors = []
    def one(i):
        try:
            s = socket.create_connection(("127.0.0.1", port))
            if direction == "up":
                s.sendall(request("U"))
                d = send_stream(s, total, i)
                s.shutdown(socket.SHUT_WR)
                answer = b""
                while not answer.endswith(b"\n"):
                    k = s.recv(100)
                    if not k:
                        break
                    answer += k
                if answer.decode().split() != [str(total), d]:
                    errors.append("stream %d: %r" % (i, answer[:60]))
            else:
                s.sendall(request("D", total, i))
                want = hashlib.blake2b(digest_size=16)
                block, left = pattern(i), total
                while left > 0:
                    part = block if left >= len(block) else block[:left]
                    want.update(part)
                    left -= len(part)
                n, d = read_stream(s)
                if n != total or d != want.hexdigest():
                    errors.append("stream %d: %d bytes" % (i, n))
            s.close()
        except OSError as e:
            errors.append("stream %d: %s" % (i, e))
    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - t0
    return count * total / took / 1e6, errors

def run_short(port, count, concurrency=50):
    errors, lock, next_i = [], threading.Lock(), [0]
    def worker():
        while True:
            with lock:
                if next_i[0] >= count:
                    return
                next_i[0] += 1
            try:
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(request("S") + b"y" * 68)
                got = 0
                while got < 100:
                    k = s.recv(100 - got)
                    if not k:
                        break
                    got += len(k)
                if got != 100:
                    errors.append("short: %d bytes" % got)
                s.close()
            except OSError as e:
                errors.append("short: %s" % e)
    threads = [threading.Thread(target=worker) for _ in range(concurrency)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return count / (time.monotonic() - t0), errors

if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(int(sys.argv[2]))
    elif sys.argv[1] == "streams":
        rate, errors = run_streams(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
        print("%.1f %d %s" % (rate, len(errors), (errors[:1] or [""])[0].replace(" ", "_")))
    elif sys.argv[1] == "short":
        rate, errors = run_short(int(sys.argv[2]), int(sys.argv[3]))
        print("%.1f %d %s" % (rate, len(errors), (errors[:1] or [""])[0].replace(" ", "_")))
PY

dest_port=$(free_port) && socat_port=$(free_port) && qen_port=$(free_port) &&
  bindport=$(free_port) && adminport=$(free_port) && upperbase=$(free_port) || exit 1

python3 "$work/load.py" serve "$dest_port" >"$work/dest.out" 2>&1 &
started+=("$!")
wait_tcp_listen "$dest_port" 10 || { echo "forward.sh: destination did not start" >&2; exit 1; }

socat "TCP-LISTEN:$socat_port,bind=127.0.0.1,reuseaddr,fork,backlog=4096" \
      "TCP:127.0.0.1:$dest_port" >"$work/socat.out" 2>&1 &
started+=("$!")
wait_tcp_listen "$socat_port" 10 || { echo "forward.sh: socat did not start" >&2; exit 1; }

qen_dir="$work/qen"
mkdir -p "$qen_dir"
cp "$build/QENSrv" "$qen_dir/QENSrv"
sed -e "s/@BINDPORT@/$bindport/" -e "s/@ADMINPORT@/$adminport/" -e "s/@UPPERBASE@/$upperbase/" \
    -e "s/@ROUTERS@/1/" -e "s/@UAS0@/$(free_port)/" -e "s/@UAS1@/$(free_port)/" \
    -e "s/^loglevel=.*/loglevel=2/" "$root/bench/qen-bench.ini" >"$qen_dir/qen.ini"
printf '\n[portforward]\nforward_1=tcp,%s,127.0.0.1,%s\n' "$qen_port" "$dest_port" >>"$qen_dir/qen.ini"
(cd "$qen_dir" && exec ./QENSrv >QENSrv.out 2>&1) &
qen_pid=$!
started+=("$qen_pid")
wait_tcp_listen "$qen_port" 20 || { echo "forward.sh: QENSrv did not listen (see $qen_dir)" >&2; keep=1; exit 1; }
sleep 1

echo "Machine: $(nproc) cores, $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo); load $(cut -d' ' -f1-3 /proc/loadavg)"
rss0=$(rss_kb "$qen_pid"); fd0=$(fd_count "$qen_pid")

status=0
bad=0
# One measurement: prints "<rate> <errors>"; a run that does not end in time counts as failed.
measure() {  # port args...
  local port="$1"; shift
  timeout 600 python3 "$work/load.py" "$1" "$port" "${@:2}" 2>>"$work/load.err" || echo "0 1 timeout"
}

printf '\n%-34s %14s %14s %8s\n' "run" "socat" "QENSrv" "ratio"
report() {  # name unit socat-line qen-line goal?
  local name="$1" unit="$2" s q se qe ratio mark=""
  read -r s se _ <<<"$3"
  read -r q qe _ <<<"$4"
  ratio=$(awk -v a="$q" -v b="$s" 'BEGIN { if (b > 0) printf "%.0f", 100 * a / b; else print 0 }')
  if [ "$se" != 0 ] || [ "$qe" != 0 ]; then
    mark=" (errors: socat $se, QENSrv $qe)"
    bad=1
  fi
  if [ "$5" = 1 ]; then
    if [ "$ratio" -ge "$goal_pct" ] && [ "$qe" = 0 ]; then mark="$mark PASS"; else mark="$mark FAIL"; status=2; fi
  fi
  printf '%-34s %10s %s %10s %s %7s%%%s\n' "$name" "$s" "$unit" "$q" "$unit" "$ratio" "$mark"
}

single=$((mib << 20))
each=$((parallel_mib << 20))
for dir in up down; do
  report "1 stream $dir, $mib MiB" "MB/s" "$(measure "$socat_port" streams "$dir" 1 "$single")" \
         "$(measure "$qen_port" streams "$dir" 1 "$single")" 1
done
for dir in up down; do
  report "100 streams $dir, ${parallel_mib} MiB each" "MB/s" \
         "$(measure "$socat_port" streams "$dir" 100 "$each")" \
         "$(measure "$qen_port" streams "$dir" 100 "$each")" 1
done
report "$short short connections" "c/s " "$(measure "$socat_port" short "$short")" \
       "$(measure "$qen_port" short "$short")" 0

rss1=$(rss_kb "$qen_pid"); fd1=$(fd_count "$qen_pid")
sleep 10
rss2=$(rss_kb "$qen_pid"); fd2=$(fd_count "$qen_pid")
printf '\nQENSrv RSS: %d MB before, %d MB right after, %d MB 10 s later\n' \
       $((rss0 / 1024)) $((rss1 / 1024)) $((rss2 / 1024))
printf 'QENSrv open descriptors: %d before, %d right after, %d 10 s later\n' "$fd0" "$fd1" "$fd2"
if [ "$fd2" -gt $((fd0 + 10)) ]; then
  echo "descriptors left open: FAIL"
  status=2
fi
[ "$bad" = 1 ] && { echo "some transfers failed (see above)"; status=2; }
exit "$status"
