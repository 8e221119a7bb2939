// Process test of what slow readers can make a TCP forward keep: QENSrv (firewall on) forwards a
// port in its own process to an echo server, and N clients (100, then 1,000, from five
// addresses each time) send to it and never read what comes back. The bytes queued toward the
// forwarded connections together stay under their cap: the balancer's peak resident memory
// grows by little more than the cap, and a quiet call through the balancer meanwhile gets no
// BYE. One address holds at most 200 forwarded connections at once.
//
// The balancer's TCP sockets get small kernel buffers (QEN_TCP_BUFFER_BYTES), and so do the
// test's own, so that the forward's own queues fill without holding the machine's kernel memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/LoopbackTcp.h"
#include "support/SipPhone.h"
#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// The cap on the bytes that all forwarded connections of the balancer hold (output queues and
// read buffers).
constexpr uint64_t kHeldCap = 32u << 20;
// Kernel buffers of every TCP socket here, the balancer's included.
constexpr int kSocketBuffer = 16 << 10;
// The resident size follows what the balancer holds, except under ThreadSanitizer, whose shadow
// memory grows with every page the process ever touched: there the test checks the rest.
#if defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeTells = false;
#else
constexpr bool kResidentSizeTells = true;
#endif
// What each client sends (and the echo would send back): its share alone would fill both
// output queues of its connection in the balancer.
constexpr size_t kClientBytes = 3u << 20;

void SmallBuffers(int fd) {
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
}

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when unreadable.
uint64_t StatusKib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

// Starts the peak resident size of pid again from its present size.
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// An echo server on 127.0.0.1: sends back whatever a connection sends, and reads no more from
// it while the echo waits (as a blocking echo would).
class EchoServer {
 public:
  EchoServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    SmallBuffers(listener_);
    sockaddr_in a = LoopbackTcp::Loopback(0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 4096) != 0) {
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    Watch(listener_, EPOLLIN, true);
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (auto& [fd, pending] : conns_) ::close(fd);
    if (epoll_ >= 0) ::close(epoll_);
    ::close(listener_);
  }
  uint16_t Port() const { return port_; }
  // Bytes echoed so far.
  uint64_t Echoed() const { return echoed_.load(); }
  // Closes every connection (the test's thread; the server's thread waits meanwhile).
  void CloseAll() {
    closeAll_.store(true);
    while (closeAll_.load()) std::this_thread::sleep_for(10ms);
  }

 private:
  void Watch(int fd, uint32_t events, bool add) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
  }
  void Drop(int fd) {
    ::close(fd);
    conns_.erase(fd);
  }
  void Run() {
    std::vector<epoll_event> events(256);
    std::vector<char> buf(64 << 10);
    while (!stop_.load()) {
      if (closeAll_.load()) {
        for (auto& [fd, pending] : conns_) ::close(fd);
        conns_.clear();
        closeAll_.store(false);
      }
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == listener_) {
          for (;;) {
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) break;
            conns_[c];
            Watch(c, EPOLLIN, true);
          }
          continue;
        }
        auto it = conns_.find(fd);
        if (it == conns_.end()) continue;
        std::string& pending = it->second;
        if (pending.empty()) {
          const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            Drop(fd);
            continue;
          }
          if (got > 0) pending.assign(buf.data(), static_cast<size_t>(got));
        }
        while (!pending.empty()) {
          const ssize_t sent =
              ::send(fd, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          if (sent <= 0) break;
          echoed_.fetch_add(static_cast<uint64_t>(sent));
          pending.erase(0, static_cast<size_t>(sent));
        }
        Watch(fd, pending.empty() ? EPOLLIN : EPOLLOUT, false);
      }
    }
  }

  int listener_;
  int epoll_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closeAll_{false};
  std::atomic<uint64_t> echoed_{0};
  std::unordered_map<int, std::string> conns_;  // fd -> echo not yet sent; server thread
  std::thread thread_;
};

// A connection from `from` to 127.0.0.1:port with small buffers, non-blocking once made; -1
// when it did not come about.
int ConnectFrom(const std::string& from, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SmallBuffers(fd);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = ::inet_addr(from.c_str());
  sockaddr_in dst = LoopbackTcp::Loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Clients that send kClientBytes each and never read.
struct SlowReaders {
  std::vector<int> fds;
  std::vector<size_t> sent;
  ~SlowReaders() {
    for (int fd : fds) ::close(fd);
  }
  // One pass over every client: sends what its socket takes now. Bytes sent.
  uint64_t Push() {
    static const std::string chunk(64 << 10, 'r');
    uint64_t total = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
      while (sent[i] < kClientBytes) {
        const size_t n = std::min(chunk.size(), kClientBytes - sent[i]);
        const ssize_t k = ::send(fds[i], chunk.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k <= 0) break;
        sent[i] += static_cast<size_t>(k);
        total += static_cast<uint64_t>(k);
      }
    }
    return total;
  }
};

TEST(ForwardMemoryE2ETest, SlowReadersOnAnEchoForwardStayUnderTheCap) {
  // The clients, the echo server's side of each and the checks' own.
  if (!RaiseOwnFileLimit(2 * 1000 + 300)) GTEST_SKIP() << "descriptor limit too low";
  TempDir dir;
  EchoServer echo;
  ASSERT_NE(echo.Port(), 0);
  SipPhone server("127.0.0.1", "server", "127.0.0.1:9", "qen.test");
  const uint16_t serverPort =
      static_cast<uint16_t>(std::stoi(server.Address().substr(server.Address().find(':') + 1)));
  const uint16_t forwardPort = FreePort();
  IniSpec spec;
  spec.settings["fw_enable"] = "1";
  spec.settings["portforwardprocess"] = "0";
  spec.settings["alg_insertvia"] = "2";
  spec.settings["alg_insertrr"] = "2";
  spec.Server(0, "127.0.0.1", serverPort);
  spec.sections.push_back({"portforward",
                           {"forward_1=tcp," + std::to_string(forwardPort) + ",127.0.0.1," +
                            std::to_string(echo.Port())}});
  const auto cfg = WriteQenIni(dir.path(), spec);
  // A small allocator quarantine in a sanitizer build, so that the resident size follows what
  // the balancer holds.
  std::map<std::string, std::string> env;
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=4";
  env["QEN_TCP_BUFFER_BYTES"] = std::to_string(kSocketBuffer);
  auto balancer = StartQenSrv(dir.path(), {}, env);
  ASSERT_TRUE(WaitForLog(
      dir.path(),
      std::regex(R"(EVENT,init ready\. started with \d+ worker threads and port forwarding)"), 20s))
      << balancer->Output();

  // A call is set up and stays quiet: a talking phone sends nothing through the balancer.
  SipPhone phone("127.0.0.2", "alice", "127.0.0.1:" + cfg.at("bindport"), "qen.test");
  const std::string callId = "quiet-call@127.0.0.2";
  const std::string invite = phone.NewRequest("INVITE", "bob", callId);
  phone.Send(invite);
  auto got = server.AwaitRequest("INVITE", callId, 10s);
  ASSERT_TRUE(got) << "the server got no INVITE";
  server.SendAnswer(server.Answer(got->text, 200, "OK", "srv-quiet"), *got);
  auto ok = phone.AwaitAnswer(callId, 200, "INVITE", 10s);
  ASSERT_TRUE(ok) << "the phone got no 200";
  SipPhone::Dialog dialog = phone.AsCaller(invite, ok->text);
  phone.SendInDialog(phone.InDialog(dialog, "ACK", {}, "", dialog.localCSeq));
  ASSERT_TRUE(server.AwaitRequest("ACK", callId, 10s)) << "the server got no ACK";

  struct Row {
    int connections;
    int firstAddress;  // the clients come from 127.0.0.<first> .. <first + 4>
  };
  const Row rows[] = {{100, 20}, {1000, 10}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.connections) + " slow readers");
    const uint64_t before = StatusKib(balancer->pid(), "VmRSS");
    ResetPeak(balancer->pid());
    SlowReaders clients;
    for (int i = 0; i < row.connections; ++i) {
      const int fd =
          ConnectFrom("127.0.0." + std::to_string(row.firstAddress + i % 5), forwardPort);
      ASSERT_GE(fd, 0) << i;
      clients.fds.push_back(fd);
      clients.sent.push_back(0);
    }
    // Send until nothing moves for 2 s: every connection then stalls on its slow reader.
    const auto deadline = Clock::now() + 120s;
    auto still = Clock::now();
    uint64_t lastEchoed = echo.Echoed();
    while (Clock::now() < deadline && Clock::now() - still < 2s) {
      const uint64_t moved = clients.Push();
      const uint64_t echoed = echo.Echoed();
      if (moved > 0 || echoed != lastEchoed) still = Clock::now();
      lastEchoed = echoed;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_LT(Clock::now(), deadline) << "the streams did not settle";
    const uint64_t peak = StatusKib(balancer->pid(), "VmHWM");
    const uint64_t grownKib = peak > before ? peak - before : 0;
    // The cap, what the allocator keeps beside the queues while they grow (about as much
    // again; more in a sanitizer build), and a few KB per connection.
    const uint64_t allowedKib = 3 * kHeldCap / 1024 + static_cast<uint64_t>(row.connections) * 48;
    if (kResidentSizeTells) {
      EXPECT_LE(grownKib, allowedKib)
          << "resident " << before << " KiB before, peak " << peak << " KiB";
    }
    std::printf(
        "%d slow readers: resident %llu KiB before, peak %llu KiB (allowed growth %llu KiB)\n",
        row.connections, static_cast<unsigned long long>(before),
        static_cast<unsigned long long>(peak), static_cast<unsigned long long>(allowedKib));

    if (row.connections == 1000) {
      // 200 from each address hold all their places: one more from them is refused.
      const int extra = ConnectFrom("127.0.0." + std::to_string(row.firstAddress), forwardPort);
      ASSERT_GE(extra, 0);
      LoopbackTcp refused(extra);
      EXPECT_TRUE(refused.WaitClosed(20s)) << "the 201st connection of one address was taken";
      EXPECT_TRUE(WaitForLog(
          dir.path(),
          std::regex(
              R"(WARNING,\(firewall\) new connection rejected because max connections at once exceed for this ip 200 127\.0\.0\.)" +
              std::to_string(row.firstAddress) + " "),
          10s));
    }
    // The quiet call was not ended.
    phone.Drain(200ms);
    server.Drain(200ms);
    EXPECT_EQ(0, phone.Count(callId, [](const std::string& d) { return SipMethod(d) == "BYE"; }));
    EXPECT_EQ(0, server.Count(callId, [](const std::string& d) { return SipMethod(d) == "BYE"; }));
    echo.CloseAll();
  }
  EXPECT_TRUE(balancer->Running()) << balancer->Output();
  EXPECT_EQ(0, balancer->Stop(30s)) << balancer->Output();
}

}  // namespace
