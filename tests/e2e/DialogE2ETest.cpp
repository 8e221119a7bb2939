// Process tests of dialogs through QENSrv with standard SIPp servers (UAS, alg_kelo 0) and SIPp
// clients (UAC) on 127.0.0.2 and up:
// - a server behind a proxy answers with the balancer's Record-Route entry joined into the
//   proxy's line, without a blank after the colon: the client still sees the balancer's
//   client-side entry (the calls test client checks every answer);
// - an admin "reset" while calls run through four routers to two servers, the clients
//   sending ACK and BYE within the dialog (request-URI: the server's Contact, Route: the
//   balancer): no server receives an ACK or BYE of a call it did not carry, and nothing that
//   arrives during the reset is refused or dropped for want of routers. What the servers
//   received comes from their SIPp message traces (-trace_msg).
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/SippTrace.h"
#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

const char* const kKey = "E2eAdminKey4711";

class DialogE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveSipp()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
    spec_.settings["adminkey"] = kKey;
    spec_.settings["alg_kelo"] = "0";
  }

  void TearDown() override {
    for (auto& c : clients_) c->Stop(2s);
    for (auto& s : servers_) s->Stop(2s);
    if (balancer_) balancer_->Stop();
  }

  // Writes the settings with `servers` servers on free ports and starts the balancer and the
  // servers (SIPp `scenario`, each tracing what it receives).
  void Start(int servers, const std::string& scenario) {
    for (int i = 0; i < servers; ++i) {
      uas_.push_back(FreePort());
      spec_.Server(i, "127.0.0.1", uas_.back());
    }
    cfg_ = WriteQenIni(dir_.path(), spec_);
    balancer_ = StartQenSrv(dir_.path());
    ASSERT_TRUE(WaitForLog(dir_.path(), std::regex(R"(EVENT,init ready\. )"), 20s))
        << balancer_->Output();
    for (int i = 0; i < servers; ++i) {
      std::string why;
      servers_.push_back(StartSippServer(
          {"-sf", SippScenario(scenario), "-nostdin", "-trace_msg", "-message_file", Trace(i)},
          uas_[static_cast<size_t>(i)], dir_.path(), &why));
      ASSERT_TRUE(servers_.back()) << why;
    }
  }

  std::string Trace(int server) const { return dir_.File("uas" + std::to_string(server) + ".log"); }

  // A client scenario of tests/e2e/sipp with the balancer's port filled in and, with
  // pauseFromD, the pause between ACK and BYE taken from -d.
  std::string ClientScenario(const std::string& name, bool pauseFromD) {
    std::string scenario = ReplaceAll(ReadFile(SippScenario(name)), "@BINDPORT@", cfg_.at("bindport"));
    EXPECT_FALSE(scenario.empty());
    if (pauseFromD) {
      scenario = ReplaceAll(scenario, "<pause milliseconds=\"200\"/>", "<pause/>");
    }
    const std::string path = dir_.File(name);
    WriteFile(path, scenario);
    return path;
  }

  // The replies of one admin session to the commands, in order (empty on a failed login).
  std::vector<std::string> Admin(const std::vector<std::string>& commands) {
    EXPECT_FALSE(Python().empty()) << "python3 is missing";
    std::string out;
    std::vector<std::string> replies = AdminReplies(cfg_.at("adminport"), kKey, commands, dir_.path(), &out);
    EXPECT_EQ(replies.size(), commands.size()) << out;
    return replies;
  }

  TempDir dir_;
  IniSpec spec_;
  std::map<std::string, std::string> cfg_;
  std::vector<uint16_t> uas_;
  std::unique_ptr<Process> balancer_;
  std::vector<std::unique_ptr<Process>> servers_;
  std::vector<std::unique_ptr<Process>> clients_;
};

TEST_F(DialogE2ETest, JoinedRecordRouteLineReachesTheClientWithTheClientSideEntry) {
  spec_.settings["worketthreads"] = "1";
  Start(1, "calls_uas_joined_rr.xml");
  const std::string uac = ClientScenario("calls_uac.xml", false);
  const int rc = RunSipp({"127.0.0.1:" + cfg_.at("bindport"), "-sf", uac, "-i", "127.0.0.2", "-p",
                          std::to_string(FreePort()), "-m", "5", "-r", "5", "-nostdin",
                          "-trace_err", "-timeout", "30s", "-timeout_error"},
                         dir_.path(), 60s);
  EXPECT_EQ(rc, 0) << "calls failed:\n" << SippErrors(dir_.path());
}

TEST_F(DialogE2ETest, ResetUnderLoadKeepsEveryCallOnItsServer) {
  spec_.settings["worketthreads"] = "4";
  // Each call its own server choice: by the From user of the call, not by the client address.
  spec_.settings["clientiproute"] = "1";
  spec_.settings["getusernamefrom"] = "1";
  // Calls of a few seconds are no sign of a bad server here.
  spec_.settings["minacd"] = "1";
  Start(2, "calls_uas.xml");
  ASSERT_FALSE(HasFatalFailure());

  // Four callers, 50 calls/s each, calls of 3 s: about 600 calls run at the reset, which
  // comes when the balancer has run long enough (5 s) to report datagrams it cannot route.
  const std::string uac = ClientScenario("calls_uac_dialog.xml", true);
  constexpr int kCallers = 4;
  for (int i = 0; i < kCallers; ++i) {
    clients_.push_back(StartSipp({"127.0.0.1:" + cfg_.at("bindport"), "-sf", uac, "-i",
                                  "127.0.0." + std::to_string(2 + i), "-p",
                                  std::to_string(FreePort()), "-d", "3000", "-r", "50", "-m",
                                  "500", "-nostdin", "-trace_err", "-timeout", "60s"},
                                 dir_.path()));
  }
  std::this_thread::sleep_for(5s);
  const std::string resetAt = SippNowStamp();
  const std::vector<std::string> reset = Admin({"reset"});
  ASSERT_EQ(reset.size(), 1u);
  ASSERT_EQ(reset[0], "OK\r\n");
  // A call that the reset cut may wait out SIPp's timers; what the servers received is what
  // counts here, so a client that has not ended after a generous bound is stopped.
  for (auto& c : clients_) {
    if (!c->Wait(90s).has_value()) c->Stop(2s);
  }
  std::this_thread::sleep_for(1s);

  // Every ACK and BYE a server received belongs to a call whose INVITE it received.
  int strays = 0;
  int inDialogAfterReset = 0;
  std::string firstStray;
  for (int i = 0; i < 2; ++i) {
    std::set<std::string> invited;
    for (const SippReceived& m : SippReceivedMessages(Trace(i))) {
      if (m.Method() == "INVITE") {
        invited.insert(m.callId);
        continue;
      }
      if (m.Method() != "ACK" && m.Method() != "BYE") continue;
      if (m.stamp > resetAt) ++inDialogAfterReset;
      if (invited.count(m.callId) == 0) {
        ++strays;
        if (firstStray.empty()) {
          firstStray = m.Method() + " " + m.callId + " at server " + std::to_string(i);
        }
      }
    }
  }
  EXPECT_GT(inDialogAfterReset, 100) << "too few calls ran through the reset";
  EXPECT_EQ(strays, 0) << "ACKs and BYEs at a server that did not carry their call, the first: "
                       << firstStray;
  // Nothing that arrived during the reset was refused or dropped for want of routers.
  EXPECT_EQ(CountLog(dir_.path(), std::regex(R"(WARNING,cannot queue new packet)")), 0);
  EXPECT_EQ(CountLog(dir_.path(), std::regex(R"(WARNING,no lmthread on recv)")), 0);
  EXPECT_GT(CountLog(dir_.path(), std::regex(R"(WARNING,reset all)")), 0);
}

}  // namespace
