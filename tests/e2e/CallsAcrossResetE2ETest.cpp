// Process tests of calls that live across an admin "reset" (which drops the routers' call
// records), with phones (tests/support/SipPhone.h) and a scripted server on 127.0.0.1
// (tests/support/ScriptedServer.h), at the sample's settings (alg_kelo=0, alg_insertvia=2,
// alg_insertrr=2) and two routers: calls up across the reset and ended by a BYE alone are
// counted finished once in "info"; an answer that comes after the reset (a provisional answer
// behind its 200) reaches the phone whose request it answers, also a phone behind NAT whose Via
// names its private address and no rport; a call in set-up across the reset (its INVITE sent
// again) is answered by the one server that had it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <set>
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

// Calls in set-up across a reset, from phones of their own: each INVITE sent again after the
// reset (a retransmission) reaches the server that had its call, never the other one, so each
// call is answered by one server. A server takes two calls at most while the other has room
// (ccallsperservertresholdmax=2) and the least loaded is chosen first (agressivelb=1), so the
// first two calls go to the first server and the next two to the second; the reset takes
// them off the servers' calls in progress, and the INVITEs sent again in the other order
// would each be given to the other server by a fresh choice.
TEST(CallsAcrossResetE2ETest, ACallInSetUpKeepsItsServerAcrossAReset) {
  if (Python().empty()) GTEST_SKIP() << "python3 is missing";
  TempDir dir;
  ScriptedServer servers[2];
  IniSpec spec;
  spec.settings = {{"adminkey", kAdminKey},    {"alg_kelo", "0"},
                   {"alg_insertvia", "2"},     {"alg_insertrr", "2"},
                   {"worketthreads", "2"},     {"agressivelb", "1"},
                   {"serverstatival", "3600"}, {"ccallsperservertresholdmax", "2"}};
  spec.Server(0, "127.0.0.1", servers[0].port());
  spec.Server(1, "127.0.0.1", servers[1].port());
  const auto cfg = WriteQenIni(dir.path(), spec);
  auto balancer = StartQenSrv(dir.path());
  ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. )"), 20s))
      << balancer->Output();
  const std::string proxy = "127.0.0.1:" + cfg.at("bindport");
  const auto admin = [&](const std::string& command) {
    const std::vector<std::string> replies =
        AdminReplies(cfg.at("adminport"), kAdminKey, {command}, dir.path());
    return replies.size() == 1 ? replies[0] : std::string("no reply");
  };
  struct Call {
    std::string id;
    std::unique_ptr<SipPhone> phone;
    std::string invite;
    int server = -1;  // the one that got its INVITE
  };
  std::vector<Call> calls;
  for (int i = 0; i < 4; ++i) {
    Call c;
    c.id = "setup-" + std::to_string(i);
    c.phone = std::make_unique<SipPhone>("127.0.0." + std::to_string(2 + i),
                                         "caller" + std::to_string(i), proxy, "qen.test");
    calls.push_back(std::move(c));
  }
  const auto anyServerGot = [&](const std::string& id) {
    for (int k = 0; k < 2; ++k) {
      if (servers[k].AwaitRequest("INVITE", id, 50ms)) return k;
    }
    return -1;
  };
  // Each call's INVITE reaches a server, which does not answer yet.
  for (Call& c : calls) {
    c.invite = c.phone->NewRequest("INVITE", "callee-" + c.id, c.id);
    c.phone->Send(c.invite);
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (c.server < 0 && std::chrono::steady_clock::now() < end) c.server = anyServerGot(c.id);
    ASSERT_GE(c.server, 0) << c.id << " reached no server";
  }

  ASSERT_EQ("OK\r\n", admin("reset"));
  // The phones send their INVITEs again, as a phone does while no answer comes.
  for (auto c = calls.rbegin(); c != calls.rend(); ++c) c->phone->Send(c->invite);
  for (Call& c : calls) {
    EXPECT_TRUE(servers[c.server].AwaitRequest("INVITE", c.id, kWait))
        << c.id << ": the INVITE sent again did not reach the server that had the call";
  }
  // Whatever reached a server is answered by it, each with its own To tag.
  for (int k = 0; k < 2; ++k) {
    servers[k].Drain(200ms);
    for (const ScriptedServer::Received& r : servers[k].Log()) {
      if (SipMethod(r.text) != "INVITE") continue;
      servers[k].Reply(r, ScriptedServer::Answer(r.text, 200, "OK", {}, "srv" + std::to_string(k)));
    }
  }
  for (Call& c : calls) {
    int other = 0;
    for (const ScriptedServer::Received& r : servers[1 - c.server].Log()) {
      if (SipValue(r.text, "Call-ID", "i") == c.id) ++other;
    }
    EXPECT_EQ(other, 0) << c.id << " on server " << c.server << " reached the other one too";
    ASSERT_TRUE(c.phone->AwaitAnswer(c.id, 200, "INVITE", kWait)) << c.id;
    c.phone->Drain(200ms);
    std::set<std::string> tags;
    for (const SipPhone::Received& r : c.phone->Log()) {
      if (SipStatus(r.text) == 200) tags.insert(SipTag(SipValue(r.text, "To", "t")));
    }
    EXPECT_EQ(tags.size(), 1u) << c.id << " was answered by more than one server";
  }
}

}  // namespace
