// Process tests of calls that live across an admin "reset" (which drops the routers' call
// records), with phones (tests/support/SipPhone.h) and a scripted server on 127.0.0.1
// (tests/support/ScriptedServer.h), at the sample's settings (alg_kelo=0, alg_insertvia=2,
// alg_insertrr=2) and two routers: calls up across the reset and ended by a BYE alone are
// counted finished once in "info"; an answer that comes after the reset (a provisional answer
// behind its 200) reaches the phone whose request it answers, also a phone behind NAT whose Via
// names its private address and no rport.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/ScriptedServer.h"
#include "support/SipPhone.h"
#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 5s;
const char* const kAdminKey = "E2eResetCallsKey3";

// What a phone behind NAT without rport sends: its Via names its private address.
std::string BehindNat(std::string request, const SipPhone& phone) {
  const std::string public_ = "Via: SIP/2.0/UDP " + phone.Address() + ";rport;";
  const size_t at = request.find(public_);
  if (at != std::string::npos) request.replace(at, public_.size(), "Via: SIP/2.0/UDP 10.0.0.5:5060;");
  return request;
}

TEST(CallsAcrossResetE2ETest, CallsEndedAfterAResetAreFinishedOnceAndLateAnswersArrive) {
  if (Python().empty()) GTEST_SKIP() << "python3 is missing";
  TempDir dir;
  ScriptedServer server;
  IniSpec spec;
  spec.settings = {{"adminkey", kAdminKey},
                   {"alg_kelo", "0"},
                   {"alg_insertvia", "2"},
                   {"alg_insertrr", "2"},
                   {"worketthreads", "2"}};
  spec.Server(0, "127.0.0.1", server.port());
  const auto cfg = WriteQenIni(dir.path(), spec);
  auto balancer = StartQenSrv(dir.path());
  ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. )"), 20s))
      << balancer->Output();
  const std::string proxy = "127.0.0.1:" + cfg.at("bindport");
  SipPhone phone("127.0.0.2", "alice", proxy, "qen.test");
  SipPhone natted("127.0.0.3", "carol", proxy, "qen.test");
  natted.SetContactHost("10.0.0.5:5060");
  const auto admin = [&](const std::string& command) {
    const std::vector<std::string> replies =
        AdminReplies(cfg.at("adminport"), kAdminKey, {command}, dir.path());
    return replies.size() == 1 ? replies[0] : std::string("no reply");
  };
  const auto faults = [&] {
    std::string out;
    for (const SipPhone* p : {&phone, &natted}) {
      for (const std::string& f : p->Faults()) out += f + "\n";
    }
    return out;
  };
  const std::vector<std::string> contact = {"Contact: <sip:bob@127.0.0.1:" +
                                            std::to_string(server.port()) + ">"};
  struct Call {
    SipPhone* phone;
    bool nat;
    std::string invite;
    ScriptedServer::Received atServer;
    SipPhone::Dialog dialog;
  };
  std::map<std::string, Call> calls = {
      {"reset-a", {&phone, false, {}, {}, {}}},
      {"reset-b", {&phone, false, {}, {}, {}}},
      {"reset-c", {&natted, true, {}, {}, {}}},
  };
  const auto send = [](Call& c, const std::string& request) {
    c.phone->SendInDialog(c.nat ? BehindNat(request, *c.phone) : request);
  };

  // Every call answered; the first two acknowledged, the third one's ACK still to come.
  for (auto& [id, c] : calls) {
    c.invite = c.phone->NewRequest("INVITE", "bob", id);
    c.phone->Send(c.nat ? BehindNat(c.invite, *c.phone) : c.invite);
    auto got = server.AwaitRequest("INVITE", id, kWait);
    ASSERT_TRUE(got) << id;
    c.atServer = *got;
    server.Reply(*got, ScriptedServer::Answer(got->text, 200, "OK", contact));
    auto ok = c.phone->AwaitAnswer(id, 200, "INVITE", kWait);
    ASSERT_TRUE(ok) << id << "\n" << faults();
    c.dialog = c.phone->AsCaller(c.invite, ok->text);
    if (c.nat) continue;
    send(c, c.phone->InDialog(c.dialog, "ACK", {}, "", c.dialog.localCSeq));
    ASSERT_TRUE(server.AwaitRequest("ACK", id, kWait)) << id;
  }

  ASSERT_EQ("OK\r\n", admin("reset"));
  // The server's 180 comes behind its 200, after the reset.
  Call& late = calls.at("reset-c");
  server.Reply(late.atServer, ScriptedServer::Answer(late.atServer.text, 180, "Ringing", contact));
  EXPECT_TRUE(late.phone->AwaitAnswer("reset-c", 180, "INVITE", kWait)) << "the late 180 got lost";
  send(late, late.phone->InDialog(late.dialog, "ACK", {}, "", late.dialog.localCSeq));
  ASSERT_TRUE(server.AwaitRequest("ACK", "reset-c", kWait));

  // Each call ends with a BYE alone.
  for (auto& [id, c] : calls) {
    send(c, c.phone->InDialog(c.dialog, "BYE"));
    auto bye = server.AwaitRequest("BYE", id, kWait);
    ASSERT_TRUE(bye) << id;
    server.Reply(*bye, ScriptedServer::Answer(bye->text, 200, "OK"));
    EXPECT_TRUE(c.phone->AwaitAnswer(id, 200, "BYE", kWait)) << id;
  }
  EXPECT_EQ("", faults());
  const std::string info = admin("info");
  EXPECT_NE(info.find("Current simultaneous calls: All: 0, Connected: 0\r\n"), std::string::npos)
      << info;
  EXPECT_NE(info.find("Number of calls: All: 3, Finished: 3\r\n"), std::string::npos) << info;
}

}  // namespace
