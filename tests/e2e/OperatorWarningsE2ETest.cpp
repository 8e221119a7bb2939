// Process tests of what the balancer says about settings and servers that cannot work: a
// server named by host name is left out at load, a server whose port is closed (ICMP port
// unreachable, no answer) is named within an evaluation cycle, and a reload that meets a typo
// in a number or no settings file keeps the running settings aloud while a phone's calls go
// on reaching their server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/SipPhone.h"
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

TEST(ServerSettingsTest, HostNameIsSkippedWithAWarningNamingTheSection) {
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
TEST(ServerSettingsTest, ServerThatAnswersNothingIsNamedWithinACycle) {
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

// A balancer with one server and a phone in front of it, driven by the admin console.
class ReloadRefusalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Python().empty()) GTEST_SKIP() << "python3 is missing";
    server_ = std::make_unique<SipPhone>("127.0.0.1", "server", "127.0.0.1:9", "qen.test");
    serverPort_ = server_->Address().substr(server_->Address().find(':') + 1);
    IniSpec spec;
    spec.settings["adminkey"] = "E2eReloadKey42";
    spec.settings["alg_kelo"] = "0";
    spec.settings["alg_insertvia"] = "2";
    spec.settings["alg_insertrr"] = "2";
    spec.Server(0, "127.0.0.1", static_cast<uint16_t>(std::stoi(serverPort_)));
    cfg_ = WriteQenIni(dir_.path(), spec);
    srv_ = StartQenSrv(dir_.path());
    ASSERT_TRUE(WaitForLog(dir_.path(), kInitReady)) << srv_->Output();
    phone_ = std::make_unique<SipPhone>("127.0.0.2", "alice", "127.0.0.1:" + cfg_.at("bindport"),
                                        "qen.test");
  }
  void TearDown() override {
    if (srv_) {
      EXPECT_EQ(0, srv_->Stop(20s)) << srv_->Output();
    }
  }
  std::vector<std::string> Admin(const std::vector<std::string>& commands) {
    return AdminReplies(cfg_.at("adminport"), "E2eReloadKey42", commands, dir_.path());
  }
  // A call from the phone to the server: INVITE, 200, ACK, BYE and its 200, each checked as
  // the phone checks it. "" or what failed.
  std::string Call(const std::string& callId) {
    const std::string invite = phone_->NewRequest("INVITE", "bob", callId);
    phone_->Send(invite);
    auto got = server_->AwaitRequest("INVITE", callId, 8s);
    if (!got) return callId + ": the server got no INVITE";
    const std::string tag = "srv-" + callId;
    server_->SendAnswer(server_->Answer(got->text, 200, "OK", tag), *got);
    auto ok = phone_->AwaitAnswer(callId, 200, "INVITE", 8s);
    if (!ok) return callId + ": the phone got no 200";
    SipPhone::Dialog dialog = phone_->AsCaller(invite, ok->text);
    phone_->SendInDialog(phone_->InDialog(dialog, "ACK", {}, "", dialog.localCSeq));
    if (!server_->AwaitRequest("ACK", callId, 8s)) return callId + ": the server got no ACK";
    phone_->SendInDialog(phone_->InDialog(dialog, "BYE"));
    auto bye = server_->AwaitRequest("BYE", callId, 8s);
    if (!bye) return callId + ": the server got no BYE";
    server_->SendAnswer(server_->Answer(bye->text, 200, "OK", ""), *bye);
    if (!phone_->AwaitAnswer(callId, 200, "BYE", 8s)) return callId + ": the phone got no 200";
    for (const std::string& fault : phone_->Faults()) return callId + ": " + fault;
    return "";
  }

  TempDir dir_;
  std::unique_ptr<SipPhone> server_;
  std::string serverPort_;
  std::map<std::string, std::string> cfg_;
  std::unique_ptr<Process> srv_;
  std::unique_ptr<SipPhone> phone_;
};

// A letter typed for a digit in the server's port: named in a WARNING, the running port
// stays, and calls go on reaching the server.
TEST_F(ReloadRefusalsTest, TypoInAServerPortKeepsTheRunningPort) {
  ASSERT_EQ(Call("typo-before"), "");
  std::string typo = serverPort_;
  typo[2] = 'O';  // 32070 -> 32O70: read as 32 by a reader that stops at the letter
  ASSERT_EQ(Admin({"cfgset,server0,port," + typo, "reload"}),
            (std::vector<std::string>{"OK\r\n", "OK\r\n"}));
  EXPECT_TRUE(WaitForLog(dir_.path(),
                         std::regex(R"(WARNING,settings \[server0\] port=)" + typo +
                                    R"( is not a whole number in \.\.65535: ignored)"),
                         10s))
      << srv_->Output();
  EXPECT_EQ(Call("typo-after"), "");
}

// The settings file is moved away: the reload is refused on the console and in the log, and
// the server keeps its calls.
TEST_F(ReloadRefusalsTest, MissingSettingsFileKeepsTheRunningSettings) {
  ASSERT_EQ(Call("missing-before"), "");
  const std::string ini = dir_.File("qen.ini");
  ASSERT_EQ(0, std::rename(ini.c_str(), (ini + ".moved").c_str()));
  const std::vector<std::string> replies = Admin({"reload"});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].rfind("ERROR: ", 0), 0u) << replies[0];
  EXPECT_TRUE(WaitForLog(dir_.path(),
                         std::regex(R"(WARNING,reload refused: .*qen\.ini cannot )"
                                    R"(be read \(No such file or directory\); )"
                                    R"(the running settings stay)"),
                         10s))
      << srv_->Output();
  EXPECT_EQ(Call("missing-after"), "");
  EXPECT_EQ(0, CountLog(dir_.path(), std::regex("server removed")));
}

}  // namespace
