// Process tests of the Via lines of answers, as a phone takes them and as a server gets them.
// - Toward a phone, every answer that carries the balancer's own Via on top loses it, on the
//   full path and on the quick paths of a server's qen-dst line (a provisional answer, an
//   answer after the call), whatever alg_kelo and alg_insertvia say when the answer arrives:
//   alg_kelo may have been decided by the server's first answer, or changed by a reload,
//   since the request went out. The balancer's server-side Record-Route entry becomes its
//   client-side one alike. The phone (tests/support/SipPhone.h) takes only answers that carry
//   exactly its own Via and follows the route set it is given.
// - Toward a phone, an answer that no record knows any more goes only to a phone that the
//   client's Via in it names, never to the callee it names in To.
// - Toward a server, with alg_insertvia=2 (the balancer's Via on every request it sends a
//   client), a client's datagram that cannot answer anything the balancer sent (no Via, a
//   stranger's Via on top, a status outside 100..699) is dropped, while real calls and a real
//   answer to a server's request go through.
// The server is a scripted peer on 127.0.0.1 (tests/support/ScriptedServer.h).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/ScriptedServer.h"
#include "support/SipPhone.h"
#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 5s;
constexpr const char* kDomain = "qen.test";
const char* const kAdminKey = "E2eAnswerViaKey7";

class AnswerViaE2ETest : public ::testing::Test {
 protected:
  // Starts the balancer with `settings` over the base ones (one router, the phone on
  // 127.0.0.2).
  void Start(const std::map<std::string, std::string>& settings) {
    base_ = {{"adminkey", kAdminKey},
             {"worketthreads", "1"},
             {"bindport", std::to_string(FreePort())},
             {"adminport", std::to_string(FreePort())},
             {"upper_bindportbase", std::to_string(FreePort(8))}};
    Write(settings);
    proc_ = StartQenSrv(dir_.path());
    ASSERT_TRUE(WaitForLog(dir_.path(), std::regex(R"(EVENT,init ready\. )"), 20s))
        << proc_->Output();
    phone_ = std::make_unique<SipPhone>("127.0.0.2", "alice", Proxy(), kDomain);
  }
  void TearDown() override {
    if (proc_) proc_->Stop();
  }

  std::string Proxy() const { return "127.0.0.1:" + base_.at("bindport"); }
  // qen.ini: the base settings with `settings` over them, one server: the scripted one.
  void Write(const std::map<std::string, std::string>& settings) {
    IniSpec spec;
    spec.settings = base_;
    for (const auto& [k, v] : settings) spec.settings[k] = v;
    spec.Server(0, "127.0.0.1", server_.port());
    WriteQenIni(dir_.path(), spec);
  }
  // Writes the settings and has the balancer reload them: "" or what failed.
  std::string Reload(const std::map<std::string, std::string>& settings) {
    Write(settings);
    const std::vector<std::string> replies =
        AdminReplies(base_.at("adminport"), kAdminKey, {"reload"}, dir_.path());
    return replies == std::vector<std::string>{"OK\r\n"} ? "" : "the reload was not answered OK";
  }
  std::string Faults() const {
    std::string out;
    for (const std::string& f : phone_->Faults()) out += f + "\n";
    return out;
  }
  // The server's Contact: the balancer, so that a phone given no route set still sends its
  // requests of the dialog there.
  std::string Contact() const { return "Contact: <sip:bob@" + Proxy() + ">"; }

  TempDir dir_;
  std::map<std::string, std::string> base_;
  ScriptedServer server_;
  std::unique_ptr<Process> proc_;
  std::unique_ptr<SipPhone> phone_;
};

// One call per row on one balancer. Per call: the server's first answer a 100 Trying on the
// full path (in the rows that start with alg_kelo undecided its Server line decides alg_kelo
// then), a 180 Ringing with qen-dst, a 200 OK on the full path; after the phone's BYE the
// server's 200 with qen-dst twice (the second after the call has ended, whatever ends it).
// alg_insertrr stays -1, so that the quick path after the call is open while alg_insertvia
// is below 1.
TEST_F(AnswerViaE2ETest, NoAnswerReachesAPhoneWithTheBalancersVia) {
  if (Python().empty()) GTEST_SKIP() << "python3 is missing";
  struct Row {
    const char* name;
    int keloAtRequest;
    int keloAtAnswer;  // a Server line decides it from -1, a reload changes it otherwise
    int insertVia;
  };
  const Row rows[] = {
      {"decided for our servers by the first answer", -1, 1, -1},
      {"decided for standard servers by the first answer", -1, 0, -1},
      {"reloaded from standard to our servers", 0, 1, -1},
      {"reloaded from our servers to standard", 1, 0, -1},
      {"alg_insertvia 1", 1, 1, 1},
      {"alg_insertvia 2, decided by the first answer", -1, 1, 2},
  };
  Start({{"alg_kelo", "-1"}, {"alg_insertvia", "-1"}});
  ASSERT_FALSE(HasFatalFailure());
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string callId = "via-row-" + std::to_string(++n);
    const auto settings = [&](int kelo) {
      return std::map<std::string, std::string>{{"alg_kelo", std::to_string(kelo)},
                                                {"alg_insertvia", std::to_string(row.insertVia)}};
    };
    ASSERT_EQ("", Reload(settings(row.keloAtRequest)));

    const std::string invite = phone_->NewRequest("INVITE", "bob", callId);
    phone_->Send(invite);
    auto got = server_.AwaitRequest("INVITE", callId, kWait);
    ASSERT_TRUE(got) << "the INVITE did not reach the server";
    std::vector<std::string> agent;
    if (row.keloAtRequest < 0) {
      agent.push_back(row.keloAtAnswer == 1 ? "Server: Kelo test server" : "Server: test server");
    } else if (row.keloAtAnswer != row.keloAtRequest) {
      ASSERT_EQ("", Reload(settings(row.keloAtAnswer)));
    }
    const std::string qenDst = "qen-dst: " + phone_->Address();
    server_.Reply(*got, ScriptedServer::Answer(got->text, 100, "Trying", agent));
    server_.Reply(*got, ScriptedServer::Answer(got->text, 180, "Ringing", {qenDst, Contact()}));
    server_.Reply(*got, ScriptedServer::Answer(got->text, 200, "OK", {Contact()}));
    EXPECT_TRUE(phone_->AwaitAnswer(callId, 100, "INVITE", kWait)) << "no 100";
    EXPECT_TRUE(phone_->AwaitAnswer(callId, 180, "INVITE", kWait)) << "no 180";
    auto ok = phone_->AwaitAnswer(callId, 200, "INVITE", kWait);
    ASSERT_TRUE(ok) << "no 200 to the INVITE\n" << Faults();

    SipPhone::Dialog dialog = phone_->AsCaller(invite, ok->text);
    phone_->SendInDialog(phone_->InDialog(dialog, "ACK", {}, "", dialog.localCSeq));
    EXPECT_TRUE(server_.AwaitRequest("ACK", callId, kWait)) << "the ACK did not reach the server";
    phone_->SendInDialog(phone_->InDialog(dialog, "BYE"));
    auto bye = server_.AwaitRequest("BYE", callId, kWait);
    ASSERT_TRUE(bye) << "the BYE did not reach the server\n" << Faults();
    server_.Reply(*bye, ScriptedServer::Answer(bye->text, 200, "OK", {qenDst}));
    server_.Reply(*bye, ScriptedServer::Answer(bye->text, 200, "OK", {qenDst}));
    EXPECT_TRUE(phone_->AwaitAnswer(callId, 200, "BYE", kWait)) << "no 200 to the BYE";
    EXPECT_TRUE(phone_->AwaitAnswer(callId, 200, "BYE", kWait)) << "no second 200 to the BYE";
    EXPECT_EQ("", Faults());
    if (HasFailure()) break;
  }
}

// With alg_insertvia=2 a burst of datagrams from a client that answer nothing the balancer
// sent: answers without a Via, answers topped by a stranger's Via (with the balancer's below
// it), and a "status 000" topped by the balancer's Via, on a Call-ID of a server's request to
// the phone and on new ones. None reaches the server; a call of the phone before and after
// and the phone's answer to the server's request do; the drops are logged a few times only.
TEST_F(AnswerViaE2ETest, ClientAnswersThatAnswerNothingTheBalancerSentReachNoServer) {
  Start({{"alg_kelo", "0"}, {"alg_insertvia", "2"}, {"alg_insertrr", "2"}});
  ASSERT_FALSE(HasFatalFailure());
  const auto call = [&](const std::string& callId) -> std::string {
    const std::string invite = phone_->NewRequest("INVITE", "bob", callId);
    phone_->Send(invite);
    auto got = server_.AwaitRequest("INVITE", callId, kWait);
    if (!got) return "the INVITE of " + callId + " did not reach the server";
    server_.Reply(*got, ScriptedServer::Answer(got->text, 200, "OK", {Contact()}));
    auto ok = phone_->AwaitAnswer(callId, 200, "INVITE", kWait);
    if (!ok) return "no 200 to the INVITE of " + callId;
    SipPhone::Dialog dialog = phone_->AsCaller(invite, ok->text);
    phone_->SendInDialog(phone_->InDialog(dialog, "ACK", {}, "", dialog.localCSeq));
    phone_->SendInDialog(phone_->InDialog(dialog, "BYE"));
    auto bye = server_.AwaitRequest("BYE", callId, kWait);
    if (!bye) return "the BYE of " + callId + " did not reach the server";
    server_.Reply(*bye, ScriptedServer::Answer(bye->text, 200, "OK"));
    if (!phone_->AwaitAnswer(callId, 200, "BYE", kWait)) return "no 200 to the BYE of " + callId;
    return "";
  };
  ASSERT_EQ("", call("burst-call-before"));

  // The server's request to the phone, which the phone answers: its answer goes through.
  const std::string message =
      "MESSAGE sip:alice@" + phone_->Address() +
      " SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 127.0.0.1:" +
      std::to_string(server_.port()) +
      ";branch=z9hG4bK-srv-message-1\r\n"
      "Max-Forwards: 70\r\n"
      "From: <sip:bob@qen.test>;tag=srvtag\r\n"
      "To: <sip:alice@qen.test>\r\n"
      "Call-ID: burst-server-message\r\n"
      "CSeq: 7 MESSAGE\r\n"
      "Content-Length: 0\r\n\r\n";
  server_.SendTo(Proxy(), message);
  auto request = phone_->AwaitRequest("MESSAGE", "burst-server-message", kWait);
  ASSERT_TRUE(request) << "the server's MESSAGE did not reach the phone";
  const std::string ownVia = SipValues(request->text, "via").at(0);

  // The burst, from a stranger who knows the Call-ID and the balancer's Via.
  UdpPeer stranger("127.0.0.3", 0);
  const uint16_t main = static_cast<uint16_t>(std::stoi(base_.at("bindport")));
  const auto answer = [&](const std::string& status, const std::vector<std::string>& vias,
                          const std::string& callId) {
    std::string t = "SIP/2.0 " + status + "\r\n";
    for (const std::string& v : vias) t += "Via: " + v + "\r\n";
    return t + "From: <sip:bob@qen.test>;tag=srvtag\r\nTo: <sip:alice@qen.test>;tag=x\r\n" +
           "Call-ID: " + callId + "\r\nCSeq: 7 MESSAGE\r\nX-Burst: 1\r\nContent-Length: 0\r\n\r\n";
  };
  const std::string strangerVia = "SIP/2.0/UDP 10.1.2.3:5060;branch=z9hG4bK-stranger";
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    const std::string id = i % 2 == 0 ? "burst-server-message" : "burst-" + std::to_string(i);
    stranger.SendTo("127.0.0.1", main, answer("200 OK", {}, id));
    stranger.SendTo("127.0.0.1", main, answer("200 OK", {strangerVia, ownVia}, id));
    stranger.SendTo("127.0.0.1", main, answer("000 Nothing", {ownVia}, id));
  }
  phone_->SendAnswer(phone_->Answer(request->text, 200, "OK", "phonetag"), *request);
  auto answered = server_.Await(
      [](const std::string& t) {
        return SipStatus(t) == 200 && SipValue(t, "call-id", "i") == "burst-server-message" &&
               t.find("X-Burst") == std::string::npos;
      },
      kWait);
  EXPECT_TRUE(answered) << "the phone's answer did not reach the server";
  EXPECT_EQ("", call("burst-call-after"));

  // One router: everything of the burst was routed before the last call.
  int reached = 0;
  for (const ScriptedServer::Received& r : server_.Log()) {
    if (r.text.find("X-Burst") != std::string::npos) ++reached;
  }
  EXPECT_EQ(reached, 0) << "of " << 3 * kRounds << " datagrams of the burst";
  EXPECT_EQ("", Faults());
  const int dropLines = CountLog(dir_.path(), std::regex(R"(from 127\.0\.0\.3:\d+ dropped)"));
  EXPECT_GE(dropLines, 1);
  EXPECT_LE(dropLines, 4);
}

// A server's answer that comes when no record of its request is left (the clean-up took the
// records of the requests outside a call: keeptransactionshort 2 s) goes only to the phone whose
// request it answers, by the way back in the balancer's own Via; never to the callee, its To
// user, who registered through the balancer. alice (registered, her Via asks for rport) and
// carol (behind NAT: her Via names her private address and asks for no rport) each send bob a
// MESSAGE, and the server answers both once the records are gone: each gets hers, bob gets
// neither.
TEST_F(AnswerViaE2ETest, AnAnswerWithoutARecordReachesOnlyAPhoneItsViaNames) {
  Start({{"alg_kelo", "0"},
         {"alg_insertvia", "2"},
         {"alg_insertrr", "2"},
         {"keeptransactionshort", "2"}});
  ASSERT_FALSE(HasFatalFailure());
  SipPhone bob("127.0.0.4", "bob", Proxy(), kDomain);
  SipPhone carol("127.0.0.3", "carol", Proxy(), kDomain);
  carol.BehindNat("10.0.0.5:5060");
  for (SipPhone* p : {phone_.get(), &bob}) {
    auto registered = std::async(std::launch::async, [p] { return p->Register(kWait); });
    auto got = server_.AwaitRequest("REGISTER", "reg-" + p->User() + "-" + p->Address(), kWait);
    ASSERT_TRUE(got) << p->User() << "'s REGISTER did not reach the server";
    server_.Reply(*got, ScriptedServer::Answer(got->text, 200, "OK",
                                               {"Contact: <" + p->ContactUri() + ">;expires=60"}));
    ASSERT_EQ("", registered.get());
  }

  struct Row {
    SipPhone* phone;
    const char* callId;
    bool reached;  // whether its answer reaches it
  };
  // carol's first: one router routes in order, so hers is routed once alice has hers.
  const Row rows[] = {{&carol, "late-answer-carol", true},
                      {phone_.get(), "late-answer-alice", true}};
  std::vector<ScriptedServer::Received> requests;
  for (const Row& row : rows) {
    row.phone->Send(row.phone->NewRequest("MESSAGE", "bob", row.callId));
    auto got = server_.AwaitRequest("MESSAGE", row.callId, kWait);
    ASSERT_TRUE(got) << row.callId << ": the MESSAGE did not reach the server";
    requests.push_back(*got);
  }
  // The clean-up leaves no record: the MESSAGEs' and the REGISTERs'.
  const std::regex empty(R"(EVENT,deleted \d+/\d+ from 0 old transactions)");
  const int before = CountLog(dir_.path(), empty);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (CountLog(dir_.path(), empty) <= before && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_GT(CountLog(dir_.path(), empty), before) << "the clean-up left records";

  for (const ScriptedServer::Received& got : requests) {
    server_.Reply(got, ScriptedServer::Answer(got.text, 200, "OK"));
  }
  EXPECT_TRUE(phone_->AwaitAnswer("late-answer-alice", 200, "MESSAGE", kWait))
      << "alice got no 200 to her MESSAGE\n"
      << Faults();
  EXPECT_TRUE(carol.AwaitAnswer("late-answer-carol", 200, "MESSAGE", kWait))
      << "carol got no 200 to her MESSAGE\n"
      << Faults();
  bob.Drain(100ms);
  carol.Drain(100ms);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.callId);
    const auto any = [](const std::string&) { return true; };
    EXPECT_EQ(0, bob.Count(row.callId, any)) << "the callee got an answer to another's request";
    EXPECT_EQ(row.reached ? 1 : 0, row.phone->Count(row.callId, any));
  }
  EXPECT_EQ("", Faults());
}

}  // namespace
