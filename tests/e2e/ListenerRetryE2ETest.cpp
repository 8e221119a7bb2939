// Process tests of listeners whose port is taken at start: the forward listener (in the
// program itself, or in the forwarder process it starts) and the admin listener are tried again
// every 5 s, say so once, and serve as soon as the port is free.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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

using Tcp = qentest::LoopbackTcp;

const char* const kKey = "RetryTestKey5150";

using qentest::LeftoverGuard;
using qentest::ProcessesOf;

struct RetryCase {
  const char* name;
  int processes;  // portforwardprocess
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class ListenerRetryE2ETest : public ::testing::TestWithParam<RetryCase> {};

TEST_P(ListenerRetryE2ETest, ATakenPortIsTriedAgainUntilItIsFree) {
  const RetryCase& c = GetParam();
  TempDir dir;
  const uint16_t listenPort = FreePort();
  Tcp destination = Tcp::Listen(FreePort());
  ASSERT_TRUE(destination.ok());
  // Somebody else holds the forward port (and, in the program itself, the admin port).
  Tcp squatter = Tcp::Listen(listenPort);
  ASSERT_TRUE(squatter.ok());
  IniSpec spec;
  spec.settings["portforwardprocess"] = std::to_string(c.processes);
  spec.settings["adminkey"] = kKey;
  spec.settings["loglevel"] = "3";
  spec.sections.push_back({"portforward",
                           {"forward_1=tcp," + std::to_string(listenPort) + ",127.0.0.1," +
                            std::to_string(destination.LocalPort())}});
  const auto cfg = WriteQenIni(dir.path(), spec);
  const uint16_t adminPort = static_cast<uint16_t>(std::stoi(cfg.at("adminport")));
  Tcp adminSquatter = Tcp::Listen(adminPort);
  ASSERT_TRUE(adminSquatter.ok());
  LeftoverGuard guard{dir.File("qen_fwd_tcp.exe")};
  auto srv = StartQenSrv(dir.path());
  const std::regex refused(R"(WARNING,cannot bind port forward listener for TCP from )" +
                           std::to_string(listenPort) + R"( 127\.0\.0\.1:\d+, trying again every 5 s)");
  ASSERT_TRUE(WaitForLog(dir.path(), refused, 20s)) << srv->Output();
  ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(WARNING,cannot bind admin listener on port )" +
                                                std::to_string(adminPort)),
                         20s));

  // Let two retries fail, then free both ports: each listener serves within one more period.
  std::this_thread::sleep_for(6s);
  squatter.Close();
  adminSquatter.Close();
  const auto freed = std::chrono::steady_clock::now();
  Tcp client = Tcp::Connect(listenPort, 15s);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("hello\r\n"));
  Tcp served = destination.Accept(10s);
  ASSERT_TRUE(served.ok());
  const std::string tail = served.Read(64, 5s);
  EXPECT_NE(tail.find("hello\r\n"), std::string::npos) << tail;
  EXPECT_LT(std::chrono::steady_clock::now() - freed, 12s);
  {
    const auto end = std::chrono::steady_clock::now() + 15s;
    bool in = false;
    while (!in && std::chrono::steady_clock::now() < end) {
      AdminClient admin(adminPort);
      in = admin.ok() && admin.LogIn(kKey, 3s);
      if (!in) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(in) << "the admin listener was bound again";
  }
  // Said once (within a minute), not at every attempt.
  EXPECT_EQ(1, CountLog(dir.path(), refused));
  EXPECT_EQ(1, CountLog(dir.path(), std::regex(R"(EVENT,port forward listener for TCP from )" +
                                               std::to_string(listenPort) + R"( .* bound after \d+ attempts)")));
  EXPECT_EQ(0, srv->Stop(20s)) << srv->Output();
}

INSTANTIATE_TEST_SUITE_P(Ways, ListenerRetryE2ETest,
                         ::testing::Values(RetryCase{"InProcess", 0}, RetryCase{"ForwarderProcess", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
