// Process tests of the TCP listeners under connection load: a QENSrv that forwards a local port
// in its own process to a destination on loopback takes thousands of short connections and a
// burst of 2,000 at once without resetting or dropping one, and its admin console keeps
// answering logins at once while a forward listener is busy or idle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/AdminClient.h"
#include "support/LoopbackTcp.h"
#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

const char* const kKey = "ForwardLoadKey17";

// A listening socket on 127.0.0.1 (non-blocking, the system's backlog); -1 on failure.
int ListenOn(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = LoopbackTcp::Loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A destination on 127.0.0.1: answers "pong\n" once a connection has sent "ping\n" (after
// the source line) and closes its side when the connection ends. Runs on its own thread.
class PongServer {
 public:
  PongServer() : port_(FreePort()), listener_(ListenOn(port_)), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (ok()) thread_ = std::thread([this] { Run(); });
  }
  ~PongServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& kv : conns_) ::close(kv.first);
    if (listener_ >= 0) ::close(listener_);
    if (epoll_ >= 0) ::close(epoll_);
  }
  bool ok() const { return listener_ >= 0 && epoll_ >= 0; }
  uint16_t Port() const { return port_; }
  int Answered() const { return answered_.load(); }

 private:
  void Watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }
  void Run() {
    Watch(listener_);
    epoll_event evs[256];
    while (!stop_) {
      const int n = ::epoll_wait(epoll_, evs, 256, 50);
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        if (fd == listener_) {
          for (int c; (c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            conns_[c];
            Watch(c);
          }
          continue;
        }
        Conn& conn = conns_[fd];
        char buf[4096];
        bool ended = false;
        for (;;) {
          const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
          if (r > 0) {
            conn.in.append(buf, static_cast<size_t>(r));
            continue;
          }
          ended = r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
        if (!conn.answered && conn.in.find("ping\n") != std::string::npos) {
          conn.answered = true;
          ::send(fd, "pong\n", 5, MSG_NOSIGNAL);
          answered_.fetch_add(1);
        }
        if (ended) {
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          conns_.erase(fd);
        }
      }
    }
  }

  struct Conn {
    std::string in;
    bool answered = false;
  };
  const uint16_t port_;
  const int listener_;
  const int epoll_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::unordered_map<int, Conn> conns_;  // the server thread's
  std::thread thread_;
};

// How the connections of a client run ended.
struct Tally {
  std::atomic<int> answered{0};  // connected, sent "ping", got "pong"
  std::atomic<int> refused{0};   // the connect failed or timed out
  std::atomic<int> reset{0};     // reset by the peer
  std::atomic<int> cut{0};       // closed by the peer before the answer
  std::atomic<int> silent{0};    // no answer in time
  std::string Text() const {
    return "answered " + std::to_string(answered.load()) + ", refused " +
           std::to_string(refused.load()) + ", reset " + std::to_string(reset.load()) + ", cut " +
           std::to_string(cut.load()) + ", silent " + std::to_string(silent.load());
  }
};

// One client connection through the forwarder: non-blocking from the start.
struct Client {
  int fd = -1;
  bool connected = false;
  std::string in;
  bool done = false;
};

// Reads what has arrived; records the outcome once "pong" came, the peer ended or reset.
void ReadAnswer(Client& c, Tally& t) {
  char buf[256];
  for (;;) {
    const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
    if (r > 0) {
      c.in.append(buf, static_cast<size_t>(r));
      if (c.in.find("pong\n") != std::string::npos) {
        t.answered.fetch_add(1);
        c.done = true;
        return;
      }
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    (r < 0 && errno == ECONNRESET ? t.reset : t.cut).fetch_add(1);
    c.done = true;
    return;
  }
}

// Opens `count` connections to port at once, sends "ping\n" on each once it is up and waits
// for every answer (bounded by limit); then closes them all.
void RunClients(uint16_t port, int count, std::chrono::milliseconds limit, Tally& t) {
  std::vector<Client> clients(static_cast<size_t>(count));
  const sockaddr_in a = LoopbackTcp::Loopback(port);
  for (Client& c : clients) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
      c.connected = true;
      ::send(c.fd, "ping\n", 5, MSG_NOSIGNAL);
    } else if (errno != EINPROGRESS) {
      t.refused.fetch_add(1);
      c.done = true;
    }
  }
  const auto end = Clock::now() + limit;
  std::vector<pollfd> fds;
  std::vector<Client*> who;
  for (;;) {
    fds.clear();
    who.clear();
    for (Client& c : clients) {
      if (c.done) continue;
      fds.push_back(pollfd{c.fd, static_cast<short>(c.connected ? POLLIN : POLLOUT), 0});
      who.push_back(&c);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (fds.empty() || left.count() <= 0) break;
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Client& c = *who[i];
      if (!c.connected) {
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
          (error == ECONNRESET ? t.reset : t.refused).fetch_add(1);
          c.done = true;
          continue;
        }
        c.connected = true;
        ::send(c.fd, "ping\n", 5, MSG_NOSIGNAL);
        continue;
      }
      ReadAnswer(c, t);
    }
  }
  for (Client& c : clients) {
    if (!c.done) (c.connected ? t.silent : t.refused).fetch_add(1);
    ::close(c.fd);
  }
}

// The settings of a program that forwards listenPort to the destination in its own process.
// No connection firewall: its per-address limits would refuse a long run from 127.0.0.1.
IniSpec ForwardSpec(uint16_t listenPort, uint16_t destinationPort) {
  IniSpec spec;
  spec.settings["portforwardprocess"] = "0";
  spec.settings["fw_enable"] = "0";
  spec.settings["adminkey"] = kKey;
  spec.settings["loglevel"] = "3";
  spec.sections.push_back({"portforward",
                           {"forward_1=tcp," + std::to_string(listenPort) + ",127.0.0.1," +
                            std::to_string(destinationPort)}});
  return spec;
}

class ForwardListenerE2ETest : public ::testing::Test {
 protected:
  void Start(IniSpec spec) {
    cfg_ = WriteQenIni(dir_.path(), std::move(spec));
    srv_ = StartQenSrv(dir_.path());
    ASSERT_TRUE(WaitForLog(dir_.path(), std::regex(R"(EVENT,init ready\. )"), 20s)) << srv_->Output();
  }
  void TearDown() override {
    if (srv_) {
      EXPECT_EQ(srv_->Stop(20s), 0) << srv_->Output();
    }
  }

  TempDir dir_;
  std::map<std::string, std::string> cfg_;
  std::unique_ptr<Process> srv_;
};

TEST_F(ForwardListenerE2ETest, ShortConnectionsAndABurstAreAllServed) {
  // 2,000 connections take about 4,000 descriptors here and as many in the program.
  if (!RaiseOwnFileLimit(8192)) GTEST_SKIP() << "the descriptor limit is too low for a 2,000 burst";
  PongServer destination;
  ASSERT_TRUE(destination.ok());
  const uint16_t listenPort = FreePort();
  Start(ForwardSpec(listenPort, destination.Port()));
  ASSERT_TRUE(LoopbackTcp::Connect(listenPort, 20s).ok());

  // Connect-and-close cycles, up to 100 at a time (five clients of 20 connections): 3,000 by
  // default, QEN_FWD_CYCLES for more (10,000 by hand). Each cycle leaves two loopback ports in
  // TIME_WAIT for a minute; many more would starve the tests that run beside this one of ports.
  {
    int cycles = 3000;
    if (const char* env = std::getenv("QEN_FWD_CYCLES")) cycles = std::max(100, std::atoi(env));
    const int rounds = cycles / 100;
    const auto start = Clock::now();
    Tally t;
    std::vector<std::thread> clients;
    for (int k = 0; k < 5; ++k) {
      clients.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) RunClients(listenPort, 20, 20s, t);
      });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(t.answered.load(), rounds * 100) << t.Text();
    std::printf("%d cycles: %lld ms\n", rounds * 100,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  }
  // 2,000 connections at once.
  {
    Tally t;
    const auto start = Clock::now();
    RunClients(listenPort, 2000, 60s, t);
    EXPECT_EQ(t.answered.load(), 2000) << t.Text();
    std::printf("2,000 burst: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  }
}

// 20,000 connect-send-close cycles, 50 at a time, within a minute: each leaves the forwarder's
// outgoing port in TIME_WAIT (it passes the client's end on first), more than the system's
// range of local ports could give if every connect took a port of its own. All are served, as
// they are when the clients go to the destination directly. QEN_FWD_SHORT_CYCLES sets the count
// (a machine that runs many tests at once may want fewer).
TEST_F(ForwardListenerE2ETest, ShortConnectionsDoNotRunOutOfLocalPorts) {
  if (!RaiseOwnFileLimit(4096)) GTEST_SKIP() << "the descriptor limit is too low";
  PongServer destination;
  ASSERT_TRUE(destination.ok());
  const uint16_t listenPort = FreePort();
  Start(ForwardSpec(listenPort, destination.Port()));
  ASSERT_TRUE(LoopbackTcp::Connect(listenPort, 20s).ok());

  int cycles = 20000;
  if (const char* env = std::getenv("QEN_FWD_SHORT_CYCLES")) cycles = std::max(50, std::atoi(env));
  const int rounds = cycles / 50;
  Tally t;
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) RunClients(listenPort, 50, 20s, t);
  std::printf("%d connect-send-close cycles, 50 at a time: %lld ms\n", rounds * 50,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  EXPECT_EQ(t.answered.load(), rounds * 50) << t.Text();
}

TEST_F(ForwardListenerE2ETest, AdminLoginsAreNotHeldUpByAForwardListener) {
  PongServer destination;
  ASSERT_TRUE(destination.ok());
  const uint16_t listenPort = FreePort();
  Start(ForwardSpec(listenPort, destination.Port()));
  const uint16_t adminPort = static_cast<uint16_t>(std::stoi(cfg_.at("adminport")));
  ASSERT_TRUE(LoopbackTcp::Connect(listenPort, 20s).ok());

  // While the forward listener takes 50 connections a second, each login completes in 1 s.
  {
    std::atomic<bool> stop{false};
    Tally t;
    std::thread load([&] {
      while (!stop) {
        const auto next = Clock::now() + 20ms;
        RunClients(listenPort, 1, 10s, t);
        std::this_thread::sleep_until(next);
      }
    });
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 5; ++i) {
      AdminClient admin(adminPort);
      ASSERT_TRUE(admin.ok());
      const auto start = Clock::now();
      EXPECT_TRUE(admin.LogIn(kKey, 5s)) << i;
      EXPECT_LT(Clock::now() - start, 1s) << i;
    }
    stop = true;
    load.join();
    EXPECT_GT(t.answered.load(), 0) << t.Text();
    EXPECT_EQ(0, t.refused.load() + t.reset.load() + t.cut.load() + t.silent.load()) << t.Text();
  }
  // With the forward listener idle, logins one after another are not paced by it either.
  const auto start = Clock::now();
  for (int i = 0; i < 20; ++i) {
    AdminClient admin(adminPort);
    ASSERT_TRUE(admin.ok());
    ASSERT_TRUE(admin.LogIn(kKey, 5s)) << i;
  }
  EXPECT_LT(Clock::now() - start, 3s) << "20 logins in a row";
}

// SIGTERM while connections are being forwarded: an orderly stop with exit status 0 (under
// ThreadSanitizer also without a report) every time. QEN_STOP_RUNS sets the number of runs.
TEST(ForwardStopE2ETest, SigtermUnderForwardingLoadStopsInOrder) {
  int runs = 3;
  if (const char* n = std::getenv("QEN_STOP_RUNS")) runs = std::max(1, std::atoi(n));
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    PongServer destination;
    ASSERT_TRUE(destination.ok());
    TempDir dir;
    const uint16_t listenPort = FreePort();
    WriteQenIni(dir.path(), ForwardSpec(listenPort, destination.Port()));
    auto srv = StartQenSrv(dir.path());
    ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. )"), 20s)) << srv->Output();
    ASSERT_TRUE(LoopbackTcp::Connect(listenPort, 20s).ok());
    std::atomic<bool> stop{false};
    Tally t;
    std::vector<std::thread> load;
    for (int k = 0; k < 4; ++k) {
      load.emplace_back([&] {
        while (!stop) RunClients(listenPort, 20, 2s, t);
      });
    }
    std::this_thread::sleep_for(1s);
    EXPECT_GT(t.answered.load(), 0) << t.Text();
    const int status = srv->Stop(20s);
    stop = true;
    for (auto& l : load) l.join();
    EXPECT_EQ(0, status) << srv->Output();
    const std::string out = srv->Output();
    EXPECT_EQ(out.find("ThreadSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
    if (HasFailure()) break;
  }
}

}  // namespace
