// Process tests of the admin console's guards: failed answers from one source address hold back
// the next challenge to that address (1 s, then 2 s, ...), other addresses get theirs at once,
// and a good login clears the count; strangers who fill the listeners' limits or crowd the
// console do not lock the operator out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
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

const char* const kKey = "GuardTestKey2931";

// QENSrv in dir with the console's key and spec's other settings, once its log shows `ready`;
// null when it did not come up. port gets the console's port.
std::unique_ptr<Process> StartConsole(const TempDir& dir, IniSpec spec, uint16_t* port,
                                      const char* ready = R"(EVENT,init ready\. )") {
  spec.settings["adminkey"] = kKey;
  spec.settings["loglevel"] = "3";
  const auto cfg = WriteQenIni(dir.path(), spec);
  *port = static_cast<uint16_t>(std::stoi(cfg.at("adminport")));
  auto srv = StartQenSrv(dir.path());
  if (!WaitForLog(dir.path(), std::regex(ready), 20s)) {
    ADD_FAILURE() << "QENSrv did not come up: " << srv->Output();
    return nullptr;
  }
  return srv;
}

// Elapsed time of a challenge from `from`, and whether one came (within 10 s).
struct Timed {
  std::string nonce;
  Clock::duration took;
};

TEST(AdminGuardE2ETest, FailedAnswersSlowTheNextChallengeOfThatAddressOnly) {
  TempDir dir;
  uint16_t port = 0;
  auto srv = StartConsole(dir, IniSpec{}, &port);
  ASSERT_TRUE(srv);

  auto challenge = [&](AdminClient& c) {
    const auto start = Clock::now();
    Timed t{c.Challenge(10s), {}};
    t.took = Clock::now() - start;
    return t;
  };
  auto failOnce = [&](const char* from) {
    AdminClient c(port, from);
    EXPECT_TRUE(c.ok());
    const Timed t = challenge(c);
    EXPECT_FALSE(t.nonce.empty());
    EXPECT_EQ(c.Answer(t.nonce, "wrong-key", 5s), "LOGINERROR");
    return t;
  };

  // No failure yet: the challenge comes at once.
  EXPECT_LT(failOnce("127.0.0.1").took, 800ms);
  // After one failure the next challenge to 127.0.0.1 waits about 1 s; after two, about 2 s.
  EXPECT_GE(failOnce("127.0.0.1").took, 800ms);
  {
    AdminClient other(port, "127.0.0.2");
    ASSERT_TRUE(other.ok());
    const Timed t = challenge(other);
    EXPECT_LT(t.took, 800ms) << "another address is not slowed";
    EXPECT_EQ(other.Answer(t.nonce, kKey, 5s), "LOGINOK");
  }
  {
    AdminClient c(port, "127.0.0.1");
    ASSERT_TRUE(c.ok());
    const Timed t = challenge(c);
    EXPECT_GE(t.took, 1800ms);
    EXPECT_LT(t.took, 6s);
    // A good login clears the count: the next challenge comes at once again.
    EXPECT_EQ(c.Answer(t.nonce, kKey, 5s), "LOGINOK");
  }
  {
    AdminClient c(port, "127.0.0.1");
    ASSERT_TRUE(c.ok());
    EXPECT_LT(challenge(c).took, 800ms);
  }
  EXPECT_TRUE(WaitForLog(dir.path(), std::regex(R"(challenge for 127\.0\.0\.1 delayed \d+ ms)"), 10s));
  // Two challenges held back: the line names the address once a minute, not per connection.
  EXPECT_EQ(1, CountLog(dir.path(),
                        std::regex(R"(WARNING,admin login challenge for 127\.0\.0\.1 delayed \d+ ms after failed logins)")));
  EXPECT_EQ(0, CountLog(dir.path(), std::regex(R"(challenge for 127\.0\.0\.2)")));
  EXPECT_EQ(0, srv->Stop(20s)) << srv->Output();
}

// Many held-back challenges at once, some of whose connections hang up before theirs is due,
// while more arrive: the console keeps serving, sends each live connection its challenge and
// still lets the right key in.
TEST(AdminGuardE2ETest, WrongAnswerFloodFromSeveralAddressesLeavesTheConsoleWorking) {
  TempDir dir;
  uint16_t port = 0;
  auto srv = StartConsole(dir, IniSpec{}, &port);
  ASSERT_TRUE(srv);

  const char* const kFrom[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                               "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
  constexpr int kPerAddress = 2;
  // Four failed logins hold an address's next challenge back 8 s from its last failure: long
  // enough that the held-back round below finds them held back on a busy machine too.
  constexpr auto kHeldBack = 8000ms;
  using Clock = std::chrono::steady_clock;
  // Per address, when its last wrong answer of the wrong-answer rounds was sent: its failure was
  // counted no earlier, so no challenge is due before this plus kHeldBack.
  std::vector<std::atomic<int64_t>> lastWrongNs(std::size(kFrom));
  const auto sinceStart = [start = Clock::now()] { return (Clock::now() - start).count(); };
  // One round: every address opens kPerAddress connections at once; each asks for the
  // challenge and answers it wrongly, or (hangUp) closes before its challenge is due.
  auto round = [&](bool hangUpSome) {
    std::vector<std::thread> clients;
    std::vector<std::string> replies(std::size(kFrom) * kPerAddress);
    for (size_t i = 0; i < replies.size(); ++i) {
      const bool hangUp = hangUpSome && i % 2 == 1;
      clients.emplace_back([&, i, hangUp] {
        const size_t from = i / kPerAddress;
        AdminClient c(port, kFrom[from]);
        if (!c.ok()) return;
        if (hangUp) {
          const bool came = !c.Challenge(200ms).empty();
          // A challenge is early only when it came before it could be due; a busy machine
          // may have made the wrong-answer rounds last past that.
          const bool early =
              came && sinceStart() < lastWrongNs[from].load() +
                                         std::chrono::nanoseconds(kHeldBack).count();
          replies[i] = early ? "early challenge" : "hung up";
          return;
        }
        const std::string nonce = c.Challenge(40s);
        if (!hangUpSome) {
          int64_t seen = lastWrongNs[from].load();
          const int64_t now = sinceStart();
          while (seen < now && !lastWrongNs[from].compare_exchange_weak(seen, now)) {
          }
        }
        replies[i] = nonce.empty() ? "no challenge" : c.Answer(nonce, "wrong-key", 10s);
      });
    }
    for (std::thread& t : clients) t.join();
    return replies;
  };
  for (int wrongRound = 0; wrongRound < 2; ++wrongRound) {
    for (const std::string& r : round(false)) EXPECT_EQ(r, "LOGINERROR");
  }
  // Each address now has failures: the next challenges are all held back together.
  const auto second = round(true);
  for (size_t i = 0; i < second.size(); ++i)
    EXPECT_EQ(second[i], i % 2 == 1 ? "hung up" : "LOGINERROR") << i;
  ASSERT_TRUE(srv->Running()) << srv->Output();

  {
    AdminClient c(port, "127.0.0.1");
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c.LogIn(kKey, 5s)) << "an address without failures gets in at once";
  }
  {
    AdminClient c(port, "127.0.0.2");
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c.LogIn(kKey, 40s)) << "a flooding address gets in with the right key";
  }
  // Each address is named, once a minute (not once per connection).
  EXPECT_GE(
      CountLog(dir.path(),
               std::regex(R"(WARNING,admin login challenge for 127\.0\.0\.\d delayed \d+ ms)")),
      static_cast<int>(std::size(kFrom)));
  EXPECT_EQ(0, srv->Stop(20s)) << srv->Output();
  EXPECT_EQ(srv->Output().find("AddressSanitizer"), std::string::npos) << srv->Output();
}

// With the engine's firewall on, a long run of forwarded connections from one address uses up
// the per-address accept limits of the forward listener only: the admin console, in the same
// socket group, still takes that address.
TEST(AdminGuardE2ETest, ForwardedConnectionsLeaveTheConsoleOpenToTheirAddress) {
  TempDir dir;
  LoopbackTcp destination = LoopbackTcp::Listen(FreePort());
  ASSERT_TRUE(destination.ok());
  ::listen(destination.fd(), 1024);
  const uint16_t forwardPort = FreePort();
  IniSpec spec;
  spec.settings["fw_enable"] = "1";
  spec.settings["portforwardprocess"] = "0";
  spec.sections.push_back({"portforward",
                           {"forward_1=tcp," + std::to_string(forwardPort) + ",127.0.0.1," +
                            std::to_string(destination.LocalPort())}});
  uint16_t port = 0;
  auto srv = StartConsole(
      dir, spec, &port, R"(EVENT,init ready\. started with \d+ worker threads and port forwarding)");
  ASSERT_TRUE(srv);

  // The destination answers each forwarded connection and closes it.
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::thread serving([&] {
    while (!stop.load()) {
      LoopbackTcp c = destination.Accept(200ms);
      if (!c.ok()) continue;
      c.Send("pong\r\n");
      served.fetch_add(1);
    }
  });
  // One connection after the other, each to its end, so that the console's connection
  // below comes after the whole run.
  constexpr int kConnections = 300;
  int answered = 0;
  for (int i = 0; i < kConnections; ++i) {
    LoopbackTcp c = LoopbackTcp::Connect(forwardPort, 10s);
    ASSERT_TRUE(c.ok()) << i;
    c.Send("ping\r\n");
    if (c.Read(std::string::npos, 10s).find("pong") != std::string::npos) ++answered;
  }
  stop.store(true);
  serving.join();
  // The forward listener lets a run of 201 through and refuses the rest.
  EXPECT_GE(answered, 200);
  EXPECT_GE(served.load(), 200);
  EXPECT_GE(CountLog(dir.path(), std::regex(R"(WARNING,\(firewall\) new connection rejected because subs max new connection per ival exceed for this ip )")),
            1);

  {
    AdminClient admin(port, "127.0.0.1");
    ASSERT_TRUE(admin.ok());
    EXPECT_TRUE(admin.LogIn(kKey, 10s)) << "the console refused the forwarding address";
  }
  EXPECT_EQ(0, srv->Stop(20s)) << srv->Output();
}

// Closes with a reset (no TIME_WAIT left behind: the loop never runs out of ports).
void ResetClose(int fd) {
  const linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(fd);
}

// Strangers at full speed: a connect and close loop from two addresses in turn (two threads),
// or 60 addresses that each keep 4 connections open and idle, opening a new one whenever the
// balancer closes one.
class Strangers {
 public:
  Strangers(uint16_t port, bool crowd) {
    if (!crowd) {
      for (int t = 0; t < 2; ++t) {
        threads_.emplace_back([this, port] {
          for (int i = 0; !stop_.load(); ++i) {
            const int fd =
                LoopbackTcp::OpenFrom(i % 2 == 0 ? "127.0.0.2" : "127.0.0.3", port, false);
            if (fd >= 0) ResetClose(fd);
          }
        });
      }
      return;
    }
    threads_.emplace_back([this, port] {
      std::vector<pollfd> fds;
      std::vector<std::string> from;
      for (int a = 0; a < 60; ++a) {
        for (int k = 0; k < 4; ++k) {
          from.push_back("127.0.1." + std::to_string(100 + a));
          fds.push_back(pollfd{-1, POLLIN, 0});
        }
      }
      while (!stop_.load()) {
        for (size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].fd < 0) fds[i].fd = LoopbackTcp::OpenFrom(from[i], port, true);
        }
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        char buf[64];
        for (pollfd& p : fds) {
          if (p.fd < 0 || p.revents == 0) continue;
          // Closed by the balancer (or refused): open another one.
          if (::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) <= 0 && errno != EAGAIN) {
            ResetClose(p.fd);
            p.fd = -1;
          }
        }
      }
      for (pollfd& p : fds) {
        if (p.fd >= 0) ResetClose(p.fd);
      }
    });
  }
  ~Strangers() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// With the engine's firewall on, strangers loop connect and close at full speed against the
// console or against a forward of its socket group, or crowd the console with idle connections
// from 60 addresses: an operator logs in once a second meanwhile, and every login succeeds
// (among the idle crowd, one that answers its challenge 0.4 s late, from an address that
// logged in before).
TEST(AdminGuardE2ETest, OperatorLogsInWhileStrangersLoopOrCrowd) {
  TempDir dir;
  // The forward's destination takes each connection and closes it.
  LoopbackTcp destination = LoopbackTcp::Listen(FreePort());
  ASSERT_TRUE(destination.ok());
  ::listen(destination.fd(), 4096);
  std::atomic<bool> stop{false};
  std::thread taker([&] {
    while (!stop.load()) LoopbackTcp served = destination.Accept(100ms);
  });
  const uint16_t forwardPort = FreePort();
  IniSpec spec;
  spec.settings["fw_enable"] = "2";
  spec.settings["portforwardprocess"] = "0";
  spec.sections.push_back({"portforward",
                           {"forward_1=tcp," + std::to_string(forwardPort) + ",127.0.0.1," +
                            std::to_string(destination.LocalPort())}});
  uint16_t port = 0;
  auto srv = StartConsole(dir, spec, &port,
                          R"(EVENT,init ready\. started with \d+ worker threads and port forwarding)");
  ASSERT_TRUE(srv);

  struct Row {
    const char* name;
    uint16_t target;
    bool crowd;
  };
  const Row rows[] = {
      {"connect/close loop against the console", port, false},
      {"connect/close loop against a forward", forwardPort, false},
      {"60 addresses crowd the console", port, true},
  };
  constexpr int kLogins = 6;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Strangers strangers(row.target, row.crowd);
    // The strangers are under way before the first login.
    std::this_thread::sleep_for(1s);
    int loggedIn = 0;
    for (int i = 0; i < kLogins; ++i) {
      const auto start = Clock::now();
      AdminClient admin(port, "127.0.0.1");
      if (admin.ok()) {
        const std::string nonce = admin.Challenge(10s);
        if (row.crowd) std::this_thread::sleep_for(400ms);  // an operator typing slowly
        if (!nonce.empty() && admin.Answer(nonce, kKey, 10s) == "LOGINOK") ++loggedIn;
      }
      std::this_thread::sleep_until(start + 1s);
    }
    EXPECT_EQ(loggedIn, kLogins);
  }
  stop.store(true);
  taker.join();
  EXPECT_TRUE(srv->Running()) << srv->Output();
  EXPECT_EQ(0, srv->Stop(20s)) << srv->Output();
}

}  // namespace
