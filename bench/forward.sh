#!/usr/bin/env bash
# TCP port forwarding throughput and clean-up, measured against a plain `socat` relay in the
# same run, on 127.0.0.1 only.
#
# Builds a release QENSrv in build/bench, starts it with one in-process TCP forward
# (`portforwardprocess=0`, `alg_kelo=0`) and a `socat` relay (TCP-LISTEN,fork to TCP) to the same
# destination, then for each of the two relays:
#   1. one stream, client to destination (upload) and destination to client (download);
#   2. 100 parallel streams, both ways;
#   3. 20,000 short connections (connect, 100 bytes there, 100 bytes back, close; 50 at a time);
# then the same single streams and short connections through a second QENSrv with the default
# `alg_kelo` (each forwarded connection starts with the `qen-src` line, which the destination
# reads), and a slow reader: a download that the destination offers as fast as it can while
# the client reads 10 KB/s, with the balancer's peak RSS meanwhile (its output queue and the
# pause of reading must bound it). Prints MB/s (connections/s for 3.), the balancer's figures as
# ratios to socat's, and the balancer's RSS and open descriptors before the runs, right after
# them and 10 s later. Every byte is checked against the pattern of its stream. Ports are taken
# below the system's range of local ports, so that the short connections cannot take them.
#
# Usage: bench/forward.sh [--mib N] [--parallel-mib N] [--short N] [--slow-seconds N]
#                         [--no-build] [--keep]
#   --mib N           bytes of the single stream, MiB (default 512)
#   --parallel-mib N  bytes of each of the 100 parallel streams, MiB (default 8)
#   --short N         short connections (default 20000)
#   --slow-seconds N  how long the slow reader reads (default 60; 200 MB at 10 KB/s would take
#                     5.5 hours: the destination offers 200 MB, the reader takes what N seconds
#                     at 10 KB/s give)
# Exit status: 0 every goal passed, 2 a goal failed, 1 the benchmark could not run.
#
# Everything started here is stopped by its pid (SIGTERM, then SIGKILL); nothing is killed by
# name. Each run is bounded in time.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
mib=512
parallel_mib=8
short=20000
slow_seconds=60
do_build=1
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --mib) mib="$2"; shift 2 ;;
    --parallel-mib) parallel_mib="$2"; shift 2 ;;
    --short) short="$2"; shift 2 ;;
    --slow-seconds) slow_seconds="$2"; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,32p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "forward.sh: unknown option $1" >&2; exit 1 ;;
  esac
done

goal_pct=50  # throughput of each stream run, % of socat's in the same run
slow_rss_mb=64  # the slow reader may raise the balancer's RSS by at most this much

command -v socat >/dev/null || { echo "forward.sh: socat is missing (scripts/deps.sh)" >&2; exit 1; }
command -v g++ >/dev/null || { echo "forward.sh: g++ is missing (scripts/deps.sh)" >&2; exit 1; }
command -v ss >/dev/null || { echo "forward.sh: ss is missing (apt-get install iproute2)" >&2; exit 1; }

bench_name=forward.sh
source "$root/bench/lib.sh"

declare -A taken_ports=()
# Below the system's range of local ports (its first port, less a margin), from 10000 up.
port_top=$(( $(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768) - 100 ))
[ "$port_top" -gt 12000 ] || port_top=12000
free_port() {
  local p i
  for ((i = 0; i < 500; i++)); do
    p=$((10000 + (RANDOM * 32768 + RANDOM) % (port_top - 10000)))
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

# --- the load generator: destination server and clients (C++, so that it outruns the relays) ---
cat >"$work/load.cpp" <<'CPP'
// Load generator of bench/forward.sh: a destination server and its clients, on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPattern = 1 << 20;

// The bytes of stream `seed`: a 1 MiB block repeated (plus one byte of shift per seed).
std::vector<char> Pattern(uint32_t seed) {
  std::vector<char> p(kPattern + 4096);
  uint32_t x = seed * 2654435761u + 12345;
  for (char& c : p) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return p;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool SendStream(int fd, uint64_t total, uint32_t seed) {
  const std::vector<char> p = Pattern(seed);
  uint64_t sent = 0;
  while (sent < total) {
    const size_t off = sent % kPattern;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(total - sent, kPattern - off));
    if (!SendAll(fd, p.data() + off, n)) return false;
    sent += n;
  }
  return true;
}

// Reads to the end of the stream; true when exactly the stream of `seed` and `total` came.
bool CheckStream(int fd, uint64_t total, uint32_t seed, uint64_t* got) {
  const std::vector<char> p = Pattern(seed);
  std::vector<char> buf(1 << 20);
  uint64_t pos = 0;
  bool same = true;
  for (;;) {
    ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
    if (k <= 0) break;
    size_t done = 0;
    while (done < static_cast<size_t>(k)) {
      const size_t off = (pos + done) % kPattern;
      const size_t n = std::min(static_cast<size_t>(k) - done, kPattern - off);
      if (same && std::memcmp(buf.data() + done, p.data() + off, n) != 0) same = false;
      done += n;
    }
    pos += static_cast<uint64_t>(k);
  }
  *got = pos;
  return same && pos == total;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ReadN(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Requests (32 bytes): "U <total> <seed>" the client uploads; "D <total> <seed>" the server
// sends; "S" 100 bytes back. A forwarder's "qen-src: <ip>:<port>\r\n" line before the request
// is read and checked.
void Handle(int fd) {
  char req[33] = {0};
  if (!ReadN(fd, req, 9)) {
    ::close(fd);
    return;
  }
  if (std::memcmp(req, "qen-src: ", 9) == 0) {
    std::string line(req, 9);
    char c = 0;
    while (line.size() < 64 && ReadN(fd, &c, 1) && c != '\n') line += c;
    if (c != '\n' || line.size() < 20 || line.back() != '\r' || line.find("127.0.0.1:") != 9) {
      std::fprintf(stderr, "bad source line\n");
      ::close(fd);
      return;
    }
    if (!ReadN(fd, req, 9)) {
      ::close(fd);
      return;
    }
  }
  if (!ReadN(fd, req + 9, 23)) {
    ::close(fd);
    return;
  }
  unsigned long long total = 0;
  unsigned seed = 0;
  std::sscanf(req + 1, "%llu %u", &total, &seed);
  if (req[0] == 'U') {
    uint64_t got = 0;
    const bool ok = CheckStream(fd, total, seed, &got);
    const std::string answer = (ok ? "OK " : "BAD ") + std::to_string(got) + "\n";
    SendAll(fd, answer.data(), answer.size());
  } else if (req[0] == 'D') {
    SendStream(fd, total, seed);
  } else {
    char rest[68];
    ReadN(fd, rest, sizeof rest);
    const std::string answer(100, 'x');
    SendAll(fd, answer.data(), answer.size());
    char end;
    (void)::recv(fd, &end, 1, 0);
  }
  ::close(fd);
}

void Serve(int port) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  for (;;) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(Handle, fd).detach();
  }
}

std::string Request(char kind, uint64_t total, uint32_t seed) {
  char req[33];
  std::snprintf(req, sizeof req, "%c%llu %u", kind, static_cast<unsigned long long>(total), seed);
  std::string r(req);
  r.resize(32, ' ');
  return r;
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "serve") == 0) {
    Serve(std::atoi(argv[2]));
    return 0;
  }
  if (argc >= 6 && std::strcmp(argv[1], "streams") == 0) {
    const int port = std::atoi(argv[2]);
    const bool up = std::strcmp(argv[3], "up") == 0;
    const int count = std::atoi(argv[4]);
    const uint64_t total = std::strtoull(argv[5], nullptr, 10);
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        const uint32_t seed = static_cast<uint32_t>(i + 1);
        int fd = Connect(port);
        if (fd < 0) {
          errors.fetch_add(1);
          return;
        }
        const std::string req = Request(up ? 'U' : 'D', total, seed);
        bool ok = SendAll(fd, req.data(), req.size());
        if (ok && up) {
          ok = SendStream(fd, total, seed);
          ::shutdown(fd, SHUT_WR);
          char answer[64] = {0};
          size_t n = 0;
          for (ssize_t k; n < sizeof answer - 1 && (k = ::recv(fd, answer + n, sizeof answer - 1 - n, 0)) > 0;) {
            n += static_cast<size_t>(k);
          }
          ok = ok && std::strncmp(answer, "OK ", 3) == 0;
        } else if (ok) {
          uint64_t got = 0;
          ok = CheckStream(fd, total, seed, &got);
        }
        if (!ok) errors.fetch_add(1);
        ::close(fd);
      });
    }
    for (std::thread& t : threads) t.join();
    const double s = Seconds(t0);
    std::printf("%.1f %d\n", static_cast<double>(total) * count / s / 1e6, errors.load());
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "short") == 0) {
    const int port = std::atoi(argv[2]);
    const int count = std::atoi(argv[3]);
    std::atomic<int> next{0}, errors{0};
    std::vector<std::thread> threads;
    const auto t0 = std::chrono::steady_clock::now();
    for (int w = 0; w < 50; ++w) {
      threads.emplace_back([&] {
        while (next.fetch_add(1) < count) {
          int fd = Connect(port);
          if (fd < 0) {
            errors.fetch_add(1);
            continue;
          }
          const std::string req = Request('S', 0, 0) + std::string(68, 'y');
          char answer[100];
          if (!SendAll(fd, req.data(), req.size()) || !ReadN(fd, answer, sizeof answer)) {
            errors.fetch_add(1);
          }
          ::close(fd);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    std::printf("%.1f %d\n", count / Seconds(t0), errors.load());
    return 0;
  }
  if (argc >= 6 && std::strcmp(argv[1], "slow") == 0) {
    // A download of BYTES read at RATE bytes/s for SECONDS, every byte checked; then the
    // connection is dropped. Prints "<KB/s read> <errors>".
    const int port = std::atoi(argv[2]);
    const uint64_t total = std::strtoull(argv[3], nullptr, 10);
    const double rate = std::atof(argv[4]);
    const double seconds = std::atof(argv[5]);
    int fd = Connect(port);
    if (fd < 0) {
      std::printf("0 1\n");
      return 0;
    }
    int small = 4096;  // a small receive buffer: the backlog stays in the relay
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string req = Request('D', total, 7);
    int errors = SendAll(fd, req.data(), req.size()) ? 0 : 1;
    const std::vector<char> p = Pattern(7);
    std::vector<char> buf(1024);
    uint64_t pos = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (errors == 0 && Seconds(t0) < seconds) {
      const ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
      if (k <= 0) {
        errors = 1;
        break;
      }
      for (ssize_t i = 0; i < k; ++i) {
        if (buf[static_cast<size_t>(i)] != p[(pos + static_cast<uint64_t>(i)) % kPattern]) errors = 1;
      }
      pos += static_cast<uint64_t>(k);
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<int64_t>(pos * 1e6 / rate)));
    }
    ::close(fd);
    std::printf("%.1f %d\n", pos / Seconds(t0) / 1e3, errors);
    return 0;
  }
  std::fprintf(stderr, "usage: load serve PORT | streams PORT up|down COUNT BYTES | short PORT COUNT | slow PORT BYTES RATE SECONDS\n");
  return 1;
}
CPP
g++ -O2 -std=c++17 -pthread -o "$work/load" "$work/load.cpp" ||
  { echo "forward.sh: cannot build the load generator" >&2; exit 1; }

dest_port=$(free_port) && socat_port=$(free_port) && qen_port=$(free_port) &&
  bindport=$(free_port) && adminport=$(free_port) && upperbase=$(free_port) || exit 1

"$work/load" serve "$dest_port" >"$work/dest.out" 2>&1 &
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

# The second balancer: the same, but with the default alg_kelo (the source line goes first).
kelo_dir="$work/qen-kelo"
kelo_port=$(free_port) && kelo_bind=$(free_port) && kelo_admin=$(free_port) && kelo_upper=$(free_port) || exit 1
mkdir -p "$kelo_dir"
cp "$build/QENSrv" "$kelo_dir/QENSrv"
sed -e "s/@BINDPORT@/$kelo_bind/" -e "s/@ADMINPORT@/$kelo_admin/" -e "s/@UPPERBASE@/$kelo_upper/" \
    -e "s/@ROUTERS@/1/" -e "s/@UAS0@/$(free_port)/" -e "s/@UAS1@/$(free_port)/" \
    -e "s/^loglevel=.*/loglevel=2/" -e "/^alg_kelo=/d" "$root/bench/qen-bench.ini" >"$kelo_dir/qen.ini"
printf '\n[portforward]\nforward_1=tcp,%s,127.0.0.1,%s\n' "$kelo_port" "$dest_port" >>"$kelo_dir/qen.ini"
(cd "$kelo_dir" && exec ./QENSrv >QENSrv.out 2>&1) &
kelo_pid=$!
started+=("$kelo_pid")
wait_tcp_listen "$kelo_port" 20 || { echo "forward.sh: the second QENSrv did not listen (see $kelo_dir)" >&2; keep=1; exit 1; }
sleep 1

echo "Machine: $(nproc) cores, $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo); load $(cut -d' ' -f1-3 /proc/loadavg)"
rss0=$(rss_kb "$qen_pid"); fd0=$(fd_count "$qen_pid")

status=0
bad=0
# One measurement: prints "<rate> <errors>"; a run that does not end in time counts as failed.
measure() {  # port args...
  local port="$1"; shift
  timeout 600 "$work/load" "$1" "$port" "${@:2}" 2>>"$work/load.err" || echo "0 1"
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

# The default alg_kelo path: the same destination reads the source line first.
for dir in up down; do
  report "1 stream $dir, default alg_kelo" "MB/s" "$(measure "$socat_port" streams "$dir" 1 "$single")" \
         "$(measure "$kelo_port" streams "$dir" 1 "$single")" 1
done
report "$short short, default alg_kelo" "c/s " "$(measure "$socat_port" short "$short")" \
       "$(measure "$kelo_port" short "$short")" 0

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

# Slow reader: the destination offers 200 MB at once, the client reads 10 KB/s.
slow_before=$(rss_kb "$qen_pid")
slow_peak=$slow_before
measure "$qen_port" slow $((200 * 1000 * 1000)) 10000 "$slow_seconds" >"$work/slow.out" &
slow_job=$!
while kill -0 "$slow_job" 2>/dev/null; do
  r=$(rss_kb "$qen_pid")
  [ "$r" -gt "$slow_peak" ] && slow_peak=$r
  sleep 0.5
done
wait "$slow_job"
read -r slow_rate slow_err _ <"$work/slow.out"
slow_grew=$(( (slow_peak - slow_before) / 1024 ))
mark=PASS
if [ "$slow_err" != 0 ] || [ "$slow_grew" -gt "$slow_rss_mb" ]; then mark=FAIL; status=2; fi
printf 'slow reader (%s s at 10 KB/s of 200 MB offered): read %s KB/s, errors %s; QENSrv RSS %d MB before, peak %d MB (+%d MB, goal at most +%d MB) %s\n' \
       "$slow_seconds" "$slow_rate" "$slow_err" $((slow_before / 1024)) $((slow_peak / 1024)) \
       "$slow_grew" "$slow_rss_mb" "$mark"
[ "$bad" = 1 ] && { echo "some transfers failed (see above)"; status=2; }
exit "$status"
