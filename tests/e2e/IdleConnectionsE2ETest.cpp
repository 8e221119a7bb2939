// Process test of idle connections against the descriptor limit: QENSrv started with the
// system's usual limit of 1,024 open descriptors, and 1,100 connections from 200 addresses
// that open the admin port and a forward port and then say nothing. The operator still logs in
// at once from an address of its own, and the balancer does not fill its log about the
// connections it cannot take. Run with the hard limit as low as the soft one (only the
// console's own caps and its reserve descriptor help) and with a higher hard limit (the
// program takes it at start, and new forwards keep working too).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/AdminClient.h"
#include "support/LoopbackTcp.h"
#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

const char* const kKey = "IdleLockoutKey42";
constexpr int kConnections = 1100;
constexpr int kAddresses = 200;

// Descriptors the process pid holds now.
int OpenDescriptors(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// The soft descriptor limit of process pid, from /proc/<pid>/limits (0 when unreadable).
uint64_t SoftLimitOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"((\d+)\s+(\d+))"))) return std::stoull(m[1]);
  }
  return 0;
}

// A forward's destination on 127.0.0.1: greets every connection with "hello\n" and keeps it
// open until the end.
class HoldingServer {
 public:
  HoldingServer() : listener_(LoopbackTcp::Listen(FreePort())) {
    if (!listener_.ok()) return;
    ::listen(listener_.fd(), 4096);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        LoopbackTcp c = listener_.Accept(100ms);
        if (!c.ok()) continue;
        c.Send("hello\n");
        std::lock_guard<std::mutex> lock(mutex_);
        held_.push_back(std::move(c));
      }
    });
  }
  ~HoldingServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return listener_.ok(); }
  uint16_t Port() const { return listener_.LocalPort(); }

 private:
  LoopbackTcp listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<LoopbackTcp> held_;  // guarded by mutex_
  std::thread thread_;
};

struct Case {
  const char* name;
  FileLimit limit;
  bool forwardsKeepWorking;  // the raised limit leaves room for new forwards as well
};

TEST(IdleConnectionsE2ETest, OperatorLogsInAndTheLogStaysSmallUnderIdleConnections) {
  // The idle connections, the forwards' far ends and the checks' own sockets.
  if (!RaiseOwnFileLimit(3 * kConnections + 200)) GTEST_SKIP() << "descriptor limit too low";
  const Case cases[] = {
      {"hard limit 1024", {1024, 1024}, false},
      {"hard limit 4096", {1024, 4096}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    HoldingServer destination;
    ASSERT_TRUE(destination.ok());
    const uint16_t forwardPort = FreePort();
    IniSpec spec;
    spec.settings["adminkey"] = kKey;
    // Warnings and errors: what the connections cost the log, not the per-connection events.
    spec.settings["loglevel"] = "3";
    spec.settings["portforwardprocess"] = "0";
    spec.sections.push_back({"portforward",
                             {"forward_1=tcp," + std::to_string(forwardPort) + ",127.0.0.1," +
                              std::to_string(destination.Port())}});
    const auto cfg = WriteQenIni(dir.path(), spec);
    const uint16_t adminPort = static_cast<uint16_t>(std::stoi(cfg.at("adminport")));
    auto srv = StartQenSrv(dir.path(), {}, {}, c.limit);
    ASSERT_TRUE(WaitForLog(dir.path(),
                           std::regex(R"(EVENT,init ready\. started with \d+ worker threads and port forwarding)"),
                           30s))
        << srv->Output();
    EXPECT_EQ(SoftLimitOf(srv->pid()), c.limit.hard) << "the soft limit is raised to the hard one";

    // Every other connection to the console, the rest to the forward, address after address.
    std::vector<int> idle;
    for (int i = 0; i < kConnections; ++i) {
      const std::string from = "127.0.0." + std::to_string(10 + i % kAddresses);
      const int fd = LoopbackTcp::OpenFrom(from, i % 2 == 0 ? adminPort : forwardPort, true);
      if (fd >= 0) idle.push_back(fd);
    }
    EXPECT_EQ(idle.size(), static_cast<size_t>(kConnections));
    // The balancer has taken what it takes once its descriptor count stays put for a second.
    {
      const auto deadline = Clock::now() + 30s;
      int last = -1;
      auto steadySince = Clock::now();
      while (Clock::now() < deadline) {
        const int now = OpenDescriptors(srv->pid());
        if (now != last) {
          last = now;
          steadySince = Clock::now();
        } else if (Clock::now() - steadySince >= 1s && now > 500) {
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
    }
    const uint64_t logStart = LogBytes(dir.path());
    const auto windowStart = Clock::now();

    {
      AdminClient admin(adminPort, "127.0.0.2");
      ASSERT_TRUE(admin.ok());
      const auto start = Clock::now();
      EXPECT_TRUE(admin.LogIn(kKey, 5s)) << "the operator is locked out";
      EXPECT_LT(Clock::now() - start, 5s);
    }
    if (c.forwardsKeepWorking) {
      LoopbackTcp fresh = LoopbackTcp::Connect(forwardPort, 5s);
      ASSERT_TRUE(fresh.ok());
      EXPECT_NE(fresh.Read(6, 5s).find("hello"), std::string::npos) << "a new forward timed out";
    }

    // At most 2 MB of log in 20 s, checked as it grows.
    constexpr uint64_t kMaxGrowth = 2u << 20;
    uint64_t grown = 0;
    while (Clock::now() - windowStart < 20s) {
      grown = LogBytes(dir.path()) - logStart;
      if (grown > kMaxGrowth) break;
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_LE(grown, kMaxGrowth) << "the log grew " << grown << " bytes";
    EXPECT_TRUE(srv->Running()) << srv->Output();
    // More connections came to the console than may wait for a login: the oldest went.
    EXPECT_GE(CountLog(dir.path(), std::regex(R"(WARNING,\(firewall\) oldest connection waiting for its owner closed)")),
              1);

    for (int fd : idle) ::close(fd);
    EXPECT_EQ(0, srv->Stop(30s)) << srv->Output();
  }
}

}  // namespace
