// Process tests of what the balancer says about settings and servers that cannot work: a
// server named by host name is left out at load, and a server whose port is closed (ICMP port
// unreachable, no answer) is named within an evaluation cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

const std::regex kInitReady(R"(EVENT,init ready\. )");

std::string Register(const std::string& ip, const std::string& user, int n) {
  const std::string callId = "ops-" + user + "-" + std::to_string(n);
  return "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + ip + ":5062;branch=z9hG4bK-" +
         callId + "\r\nFrom: <sip:" + user + "@" + ip + ">;tag=" + std::to_string(n) +
         "\r\nTo: <sip:" + user + "@" + ip + ">\r\nCall-ID: " + callId +
         "\r\nCSeq: 1 REGISTER\r\nContact: <sip:" + user + "@" + ip +
         ":5062>\r\nExpires: 60\r\nContent-Length: 0\r\n\r\n";
}

TEST(ServerSettings, HostNameIsSkippedWithAWarningNamingTheSection) {
  TempDir dir;
  UdpPeer upstream("127.0.0.1", 0);
  IniSpec spec;
  spec.Server(0, "localhost", FreePort());
  spec.Server(1, "127.0.0.1", upstream.port());
  WriteQenIni(dir.path(), spec);
  auto srv = StartQenSrv(dir.path());
  ASSERT_TRUE(WaitForLog(dir.path(), kInitReady)) << srv->Output();
  EXPECT_EQ(1, CountLog(dir.path(),
                        std::regex(R"(WARNING,server section \[server0\] skipped: ip=localhost is )"
                                   R"(not an IPv4 address \(host names are not resolved\))")));
  // The section after it is read as usual.
  EXPECT_EQ(1, CountLog(dir.path(), std::regex(R"(EVENT,1 servers loaded\.)")));
  EXPECT_EQ(0, srv->Stop(20s)) << srv->Output();
}

// Nothing listens on the server's port: every request meets ICMP port unreachable and none is
// answered. Both are logged while the server's status rules stay as they are.
TEST(ServerSettings, ServerThatAnswersNothingIsNamedWithinACycle) {
  TempDir dir;
  const uint16_t deadPort = FreePort();
  IniSpec spec;
  spec.Server(0, "127.0.0.1", deadPort);
  const auto cfg = WriteQenIni(dir.path(), spec);
  auto srv = StartQenSrv(dir.path());
  ASSERT_TRUE(WaitForLog(dir.path(), kInitReady)) << srv->Output();
  const uint16_t bindport = static_cast<uint16_t>(std::stoi(cfg.at("bindport")));

  UdpPeer client("127.0.0.2", 0);
  for (int i = 0; i < 10; ++i) {
    client.SendTo("127.0.0.1", bindport, Register("127.0.0.2", "alice" + std::to_string(i), i));
  }
  const std::string server = R"(127\.0\.0\.1:)" + std::to_string(deadPort);
  auto unanswered = WaitForLog(
      dir.path(),
      std::regex("WARNING,server " + server +
                 R"( answered none of the \d+ requests of this evaluation period)"),
      20s);
  EXPECT_TRUE(unanswered) << srv->Output();
  EXPECT_TRUE(WaitForLog(dir.path(),
                         std::regex("WARNING,ICMP port unreachable for " + server +
                                    " on server socket"),
                         20s));
  // Once per cycle at most: more cycles pass without new requests, and nothing more is said.
  const int lines = CountLog(dir.path(), std::regex("answered none of the"));
  EXPECT_GE(lines, 1);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(lines, CountLog(dir.path(), std::regex("answered none of the")));
  EXPECT_EQ(1, CountLog(dir.path(), std::regex("WARNING,ICMP port unreachable")));
  EXPECT_EQ(0, srv->Stop(20s)) << srv->Output();
}

}  // namespace
