// Process tests of TCP port forwarding: QENSrv forwards a local TCP port to a destination on
// loopback, in its own process or in a forwarder process that it starts (a copy of itself named
// qen_fwd_tcp.exe). The destination sees the "qen-src: <ip>:<port>" line first (unless
// alg_kelo is 0), then the client's bytes; its answer reaches the client; a close on one side
// reaches the other.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

// A connected or listening TCP socket on 127.0.0.1, closed with the object.
class Tcp {
 public:
  Tcp() = default;
  explicit Tcp(int fd) : fd_(fd) {}
  ~Tcp() { Close(); }
  Tcp(Tcp&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Tcp& operator=(Tcp&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Tcp(const Tcp&) = delete;
  Tcp& operator=(const Tcp&) = delete;

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static Tcp Listen(uint16_t port) {
    Tcp t(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(t.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(port);
    if (::bind(t.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(t.fd_, 8) != 0) {
      t.Close();
    }
    return t;
  }
  // Connects, retrying refused attempts until `limit` (the listener may not be up yet).
  static Tcp Connect(uint16_t port, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      Tcp t(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a = Loopback(port);
      if (::connect(t.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return t;
      if (std::chrono::steady_clock::now() > end) return Tcp();
      std::this_thread::sleep_for(50ms);
    }
  }

  bool ok() const { return fd_ >= 0; }
  uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  std::optional<Tcp> Accept(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return std::nullopt;
    return Tcp(c);
  }
  bool Send(const std::string& data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Reads until `want` bytes arrived, the peer closed or `limit` passed.
  std::string Read(size_t want, std::chrono::milliseconds limit) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < want) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // True when the peer's close (end of stream) arrives within `limit`.
  bool WaitClosed(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Live processes of ours whose executable is exactly `path`.
std::vector<pid_t> ProcessesOf(const std::string& path) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string(target, static_cast<size_t>(n)) == path) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// Kills (by pid) what is left of a helper executable when the test ends, also after a failed
// assertion; declared before the program so that it acts after the program's own stop.
struct LeftoverGuard {
  std::string path;
  ~LeftoverGuard() {
    for (pid_t pid : ProcessesOf(path)) ::kill(pid, SIGKILL);
  }
};

struct ForwardCase {
  const char* name;
  int processes;  // portforwardprocess
  int algKelo;
};

void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.name; }

class PortForwardE2E : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(PortForwardE2E, CarriesBytesBothWaysWithTheSourceLineFirst) {
  const ForwardCase& c = GetParam();
  TempDir dir;
  const uint16_t listenPort = FreePort();
  Tcp destination = Tcp::Listen(FreePort());
  ASSERT_TRUE(destination.ok());
  IniSpec spec;
  spec.settings["portforwardprocess"] = std::to_string(c.processes);
  spec.settings["alg_kelo"] = std::to_string(c.algKelo);
  spec.sections.push_back(
      {"portforward",
       {"forward_1=tcp," + std::to_string(listenPort) + ",127.0.0.1," +
        std::to_string(destination.LocalPort())}});
  WriteQenIni(dir.path(), spec);
  const std::string helperPath = dir.File("qen_fwd_tcp.exe");
  LeftoverGuard guard{helperPath};
  auto srv = StartQenSrv(dir.path());
  ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. started with \d+ worker threads and port forwarding)")))
      << srv->Output();
  if (c.processes == 2) {
    ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. started port forward: TCP)")))
        << srv->Output();
  }

  Tcp client = Tcp::Connect(listenPort, 20s);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("hello\r\n"));
  std::optional<Tcp> served = destination.Accept(10s);
  ASSERT_TRUE(served);
  const std::string sourceLine = "qen-src: 127.0.0.1:" + std::to_string(client.LocalPort()) + "\r\n";
  const std::string expected = (c.algKelo == 0 ? std::string() : sourceLine) + "hello\r\n";
  EXPECT_EQ(served->Read(expected.size(), 10s), expected);

  // The answer and a larger block back to the client, then more client bytes.
  std::string block(20000, 'x');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(served->Send("world\r\n" + block));
  EXPECT_EQ(client.Read(7 + block.size(), 10s), "world\r\n" + block);
  ASSERT_TRUE(client.Send("again\r\n"));
  EXPECT_EQ(served->Read(7, 10s), "again\r\n");

  // The client's close reaches the destination.
  client.Close();
  EXPECT_TRUE(served->WaitClosed(10s));

  EXPECT_EQ(0, srv->Stop(20s));
  if (c.processes == 2) {
    // The forwarder process ends with its parent's orderly stop.
    const auto end = std::chrono::steady_clock::now() + 5s;
    std::vector<pid_t> left = ProcessesOf(helperPath);
    while (!left.empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      left = ProcessesOf(helperPath);
    }
    EXPECT_TRUE(left.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, PortForwardE2E,
                         ::testing::Values(ForwardCase{"InProcess", 0, 1},
                                           ForwardCase{"InProcessWithoutSourceLine", 0, 0},
                                           ForwardCase{"ForwarderProcess", 2, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
