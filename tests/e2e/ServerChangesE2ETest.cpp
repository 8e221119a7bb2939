// Process tests of changes made under load: a SIPp client (UAC, 127.0.0.2) places calls of a
// few seconds through QENSrv (one router, alg_kelo 0) to two standard SIPp servers (UAS) while
// the admin console (tests/e2e/admin/admin_client.py) reloads the settings without one of the
// servers, or resets the routers.
// Reload: every call ends normally, the removed server gets no new call after the reload but
// finishes its running ones, no server receives a response (a message sent back to it, or one
// of another server), and the removed server is not marked Bad.
// Reset: once the calls are over, "info" and "servers" count no call in progress.
// What the servers received comes from their SIPp message traces (-trace_msg).
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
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

bool Starts(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

class ServerChangesE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveSipp()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
    if (Python().empty()) GTEST_SKIP() << "python3 is missing";
    uas_ = {FreePort(), FreePort()};
    spec_.settings["adminkey"] = kKey;
    spec_.settings["alg_kelo"] = "0";
    spec_.settings["worketthreads"] = "1";
    // Every call its own server choice: no routing by the one client address or by the
    // Contact user that all calls share, only by the From user of each call.
    spec_.settings["clientiproute"] = "1";
    spec_.settings["getusernamefrom"] = "1";
    // Calls of a few seconds are no sign of a bad server here.
    spec_.settings["minacd"] = "1";
    spec_.Server(0, "127.0.0.1", uas_[0]);
    spec_.Server(1, "127.0.0.1", uas_[1]);
    cfg_ = WriteQenIni(dir_.path(), spec_);
    balancer_ = StartQenSrv(dir_.path());
    ASSERT_TRUE(WaitForLog(dir_.path(), std::regex(R"(EVENT,init ready\. )"), 20s))
        << balancer_->Output();
    for (size_t i = 0; i < uas_.size(); ++i) {
      servers_.push_back(
          StartSipp({"-sf", SippScenario("calls_uas.xml"), "-i", "127.0.0.1", "-p",
                     std::to_string(uas_[i]), "-nostdin", "-trace_msg", "-message_file", Trace(i)},
                    dir_.path()));
      ASSERT_TRUE(WaitBound(uas_[i], 15s))
          << "server " << i << " did not start: " << servers_.back()->Output();
    }
  }

  void TearDown() override {
    for (auto& s : servers_) s->Stop(2s);
    if (balancer_) balancer_->Stop();
  }

  std::string Trace(size_t server) const {
    return dir_.File("uas" + std::to_string(server) + ".log");
  }

  // Calls of `seconds` from 127.0.0.2, 25 per second, in the background: the call tests'
  // client scenario (a user of its own per call, every answer checked) with a pause of -d.
  // `extra`: further SIPp options.
  std::unique_ptr<Process> StartCalls(int calls, int seconds, bool failOnTimeout,
                                      const std::vector<std::string>& extra = {}) {
    std::string scenario = ReadFile(SippScenario("calls_uac.xml"));
    EXPECT_FALSE(scenario.empty());
    for (size_t at = scenario.find("@BINDPORT@"); at != std::string::npos;
         at = scenario.find("@BINDPORT@", at)) {
      scenario.replace(at, 10, cfg_.at("bindport"));
    }
    const std::string pause = "<pause milliseconds=\"200\"/>";
    const size_t at = scenario.find(pause);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) scenario.replace(at, pause.size(), "<pause/>");
    WriteFile(dir_.File("uac.xml"), scenario);
    std::vector<std::string> args = {"127.0.0.1:" + cfg_.at("bindport"),
                                     "-sf",
                                     dir_.File("uac.xml"),
                                     "-i",
                                     "127.0.0.2",
                                     "-p",
                                     std::to_string(FreePort()),
                                     "-d",
                                     std::to_string(seconds * 1000),
                                     "-r",
                                     "25",
                                     "-m",
                                     std::to_string(calls),
                                     "-nostdin",
                                     "-trace_err",
                                     "-timeout",
                                     "40s"};
    if (failOnTimeout) args.push_back("-timeout_error");
    args.insert(args.end(), extra.begin(), extra.end());
    return StartSipp(args, dir_.path());
  }

  // The replies of one admin session to the commands, in order (empty on a failed login).
  std::vector<std::string> Admin(const std::vector<std::string>& commands) {
    std::string out;
    std::vector<std::string> replies = AdminReplies(cfg_.at("adminport"), kKey, commands, dir_.path(), &out);
    EXPECT_EQ(replies.size(), commands.size()) << out;
    return replies;
  }

  // The line of the "servers" reply about the server on `port`.
  static std::string ServerLine(const std::string& servers, uint16_t port) {
    const size_t at = servers.find("address: 127.0.0.1:" + std::to_string(port) + ",");
    if (at == std::string::npos) return "";
    return servers.substr(at, servers.find('\n', at) - at);
  }

  TempDir dir_;
  std::vector<uint16_t> uas_;
  IniSpec spec_;
  std::map<std::string, std::string> cfg_;
  std::unique_ptr<Process> balancer_;
  std::vector<std::unique_ptr<Process>> servers_;
};

TEST_F(ServerChangesE2ETest, ReloadThatRemovesAServerLetsItsCallsFinishAndSendsItNoNewOnes) {
  auto calls = StartCalls(125, 3, true);
  std::this_thread::sleep_for(2s);

  // The settings without server1, loaded while calls run on both servers.
  IniSpec without;
  without.settings = cfg_;
  without.Server(0, "127.0.0.1", uas_[0]);
  WriteQenIni(dir_.path(), without);
  const std::vector<std::string> reload = Admin({"reload"});
  ASSERT_EQ(reload.size(), 1u);
  ASSERT_EQ(reload[0], "OK\r\n");
  // An INVITE already on its way may still arrive.
  std::this_thread::sleep_for(300ms);
  const std::string reloaded = SippNowStamp();

  const std::optional<int> rc = calls->Wait(60s);
  ASSERT_TRUE(rc.has_value()) << "the client did not end";
  EXPECT_EQ(*rc, 0) << "calls failed:\n" << SippErrors(dir_.path());
  // A few evaluation cycles (serverstatival 1) with the removed server in the list.
  std::this_thread::sleep_for(3s);

  std::set<std::string> before;  // calls the removed server had before the reload
  std::set<std::string> newCalls;
  int byesAfter = 0;
  for (const SippReceived& m : SippReceivedMessages(Trace(1))) {
    if (m.stamp <= reloaded) {
      if (Starts(m.text, "INVITE ")) before.insert(m.callId);
      continue;
    }
    if (Starts(m.text, "INVITE ") && before.count(m.callId) == 0) newCalls.insert(m.callId);
    if (Starts(m.text, "BYE ") && before.count(m.callId) != 0) ++byesAfter;
  }
  ASSERT_FALSE(before.empty()) << "the removed server had no calls at the reload";
  EXPECT_TRUE(newCalls.empty()) << newCalls.size() << " new calls went to the removed server "
                                << "after the reload, the first " << *newCalls.begin();
  EXPECT_GT(byesAfter, 0) << "its running calls did not end through it";
  int newOnServer0 = 0;
  for (size_t i = 0; i < uas_.size(); ++i) {
    for (const SippReceived& m : SippReceivedMessages(Trace(i))) {
      EXPECT_FALSE(Starts(m.text, "SIP/2.0 ")) << "server " << i << " received a response:\n"
                                               << m.text.substr(0, 300);
      if (i == 0 && m.stamp > reloaded && Starts(m.text, "INVITE ")) ++newOnServer0;
    }
  }
  EXPECT_GT(newOnServer0, 0) << "no new calls after the reload";

  const std::vector<std::string> servers = Admin({"servers"});
  ASSERT_EQ(servers.size(), 1u);
  const std::string removed = ServerLine(servers[0], uas_[1]);
  ASSERT_FALSE(removed.empty()) << servers[0];
  EXPECT_EQ(removed.find("status: Bad"), std::string::npos) << removed;
  const std::string itself = "[objinfo: Server 127.0.0.1:" + std::to_string(uas_[1]) + " ";
  for (const std::string& line : LogLines(dir_.path())) {
    EXPECT_FALSE(line.find(" as bad. ") != std::string::npos &&
                 line.find(itself) != std::string::npos)
        << line;
  }
}

TEST_F(ServerChangesE2ETest, ResetUnderLoadLeavesNoCallsCounted) {
  // Calls of 4 s, 25 a second. A call that the reset cuts ends by SIPp's own timers: its
  // retransmissions run out, or an answer it waits for does not come within -recv_timeout.
  auto calls = StartCalls(100, 4, false, {"-recv_timeout", "15s"});
  // The reset comes once calls are in progress, however late a loaded machine starts them.
  const std::regex active(R"(Current simultaneous calls: All: ([0-9]+))");
  int inProgress = 0;
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       inProgress < 10 && std::chrono::steady_clock::now() < end;) {
    const std::vector<std::string> info = Admin({"info"});
    std::smatch m;
    if (info.size() == 1 && std::regex_search(info[0], m, active)) inProgress = std::stoi(m[1]);
    if (inProgress < 10) std::this_thread::sleep_for(200ms);
  }
  ASSERT_GE(inProgress, 10) << "no calls in progress";
  const std::vector<std::string> reset = Admin({"reset"});
  ASSERT_EQ(reset.size(), 1u);
  ASSERT_EQ(reset[0], "OK\r\n");
  // Bounded by the client's own -timeout (40 s) and its timers; the wait only guards a hang.
  ASSERT_TRUE(calls->Wait(300s).has_value()) << "the client did not end";

  // Quiet: nothing is in progress any more, so nothing may be counted.
  const std::string none = "Current simultaneous calls: All: 0, Connected: 0\r\n";
  std::vector<std::string> replies;
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < end;) {
    replies = Admin({"info", "servers"});
    if (replies.size() == 2 && replies[0].find(none) != std::string::npos &&
        !std::regex_search(replies[1], std::regex(R"(Calls: curr: [1-9])"))) {
      break;
    }
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_NE(replies[0].find(none), std::string::npos) << replies[0];
  for (const uint16_t port : uas_) {
    const std::string line = ServerLine(replies[1], port);
    EXPECT_NE(line.find("Calls: curr: 0 "), std::string::npos) << line;
  }
  EXPECT_GT(CountLog(dir_.path(), std::regex(R"(WARNING,reset all)")), 0);
}

}  // namespace
