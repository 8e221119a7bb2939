// Process tests of an operator's actions on a running balancer: reloads after edits of the
// settings, resets, and a reload followed by a reset, each with a call up across it and a new
// call after it. The client is a phone (tests/support/SipPhone.h): it sends everything to the
// balancer's main address and follows its route sets, and it takes only answers that carry
// its own Via alone. The servers are small answering peers on 127.0.0.1 that keep what they
// got. The balancer runs the sample's alg_kelo=0, alg_insertvia=2, alg_insertrr=2 and
// checkfullserveraddr=1, with the sample's server section (bindip empty, bindport=0) or a
// fixed bindport, and one or two routers. An edit that cannot take effect at once (an own
// socket's address) is named in a WARNING while nothing on the wire changes; so is an edit
// that would lose every call (a file caught half-written, a port typo), and a value the
// settings reader would cut is refused by cfgset.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/ScriptedServer.h"
#include "support/SipPhone.h"
#include "support/TestEnv.h"
#include "support/UdpResponder.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 5s;
constexpr const char* kDomain = "qen.test";
const char* const kAdminKey = "E2eAdminKey4711";

// A server that answers by itself: INVITE with 180 and 200, BYE and any other request but ACK
// with 200. It keeps the start line and Call-ID of every request it got.
class AnsweringServer {
 public:
  AnsweringServer() = default;
  AnsweringServer(const AnsweringServer&) = delete;
  AnsweringServer& operator=(const AnsweringServer&) = delete;

  uint16_t port() const { return udp_.port(); }
  // How many requests `method` of callId it got.
  int Got(const std::string& method, const std::string& callId) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& [m, id] : got_) n += (m == method && id == callId) ? 1 : 0;
    return n;
  }
  // Waits up to `limit` until it got the request.
  bool Await(const std::string& method, const std::string& callId,
             std::chrono::milliseconds limit = kWait) {
    for (const auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
      if (Got(method, callId) > 0) return true;
    }
    return Got(method, callId) > 0;
  }

 private:
  // On the responder's thread.
  std::vector<std::string> Answer(const std::string& text) {
    const std::string method = SipMethod(text);
    if (method.empty()) return {};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      got_.emplace_back(method, SipValue(text, "call-id", "i"));
    }
    if (method == "ACK") return {};
    std::vector<std::string> out;
    if (method == "INVITE") out.push_back(Reply(text, 180, "Ringing"));
    out.push_back(Reply(text, 200, "OK"));
    return out;
  }
  // The answer: the request's Via and Record-Route lines as they stand, From, To with a tag,
  // Call-ID, CSeq, and the server's Contact for an INVITE.
  std::string Reply(const std::string& request, int status, const std::string& reason) const {
    std::vector<std::string> contact;
    if (SipMethod(request) == "INVITE") {
      contact.push_back("Contact: <sip:bob@127.0.0.1:" + std::to_string(port()) + ">");
    }
    return ScriptedServer::Answer(request, status, reason, contact, "srv" + std::to_string(port()));
  }

  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> got_;  // mutex_
  UdpResponder udp_{[this](const std::string& text) { return Answer(text); }};
};

struct Variant {
  const char* name;
  bool assignedPort;  // the sample's bindport=0, else a fixed bindport
  int routers;
};
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class OperatorActionsE2ETest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    if (Python().empty()) GTEST_SKIP() << "python3 is missing";
    settings_ = {{"adminkey", kAdminKey},
                 {"alg_kelo", "0"},
                 {"alg_insertvia", "2"},
                 {"alg_insertrr", "2"},
                 {"checkfullserveraddr", "1"},
                 {"worketthreads", std::to_string(GetParam().routers)},
                 {"bindport", std::to_string(FreePort())},
                 {"adminport", std::to_string(FreePort())},
                 {"upper_bindportbase", std::to_string(FreePort(8))}};
    for (const auto& [k, v] : extra_) settings_[k] = v;
    if (!GetParam().assignedPort) fixedPort_ = FreePort(4);
    Write({}, OwnPortLine(), a_.port(), 1);
    proc_ = StartQenSrv(dir_.path());
    ASSERT_TRUE(WaitForLog(dir_.path(), std::regex(R"(EVENT,init ready\. )"), 20s))
        << proc_->Output();
    phone_ = std::make_unique<SipPhone>("127.0.0.2", "alice", Proxy(), kDomain);
  }
  void TearDown() override {
    if (proc_) proc_->Stop();
  }

  std::string OwnPortLine() const {
    return "bindport=" + std::to_string(GetParam().assignedPort ? 0 : fixedPort_);
  }
  std::string Proxy() const { return "127.0.0.1:" + settings_.at("bindport"); }

  // qen.ini: the start's settings with `changed` over them, and [server0] at `port` with
  // the sample's empty bindip, the given bindport line and weight; portText, when given,
  // stands on the port line instead of the number.
  void Write(const std::map<std::string, std::string>& changed, const std::string& bindport,
             uint16_t port, int weight, const std::optional<std::string>& portText = {}) {
    IniSpec spec;
    spec.settings = settings_;
    for (const auto& [k, v] : changed) spec.settings[k] = v;
    spec.Server(0, "127.0.0.1", port, 1, weight, {"bindip=", bindport});
    if (portText) spec.sections.back().second[1] = "port=" + *portText;
    WriteQenIni(dir_.path(), spec);
  }
  // Cuts qen.ini off right after the first `after` from `from` on, as a copy still in
  // progress leaves it.
  void Cut(const std::string& from, const std::string& after) {
    const std::string text = ReadFile(dir_.File("qen.ini"));
    const size_t at = text.find(after, text.find(from));
    ASSERT_NE(at, std::string::npos) << after;
    WriteFile(dir_.File("qen.ini"), text.substr(0, at + after.size()));
  }
  std::string Admin(const std::string& command) {
    const std::vector<std::string> replies =
        AdminReplies(settings_.at("adminport"), kAdminKey, {command}, dir_.path());
    return replies.size() == 1 ? replies[0] : "no reply";
  }

  // A call from the phone that the server `at` answers, left up: "" or what failed.
  std::string Connect(const std::string& callId, AnsweringServer& at, SipPhone::Dialog* dialog) {
    const std::string invite = phone_->NewRequest("INVITE", "bob", callId);
    phone_->Send(invite);
    auto ok = phone_->AwaitAnswer(callId, 200, "INVITE", kWait);
    if (!ok) return "no 200 to the INVITE of " + callId;
    if (at.Got("INVITE", callId) != 1) return callId + " did not reach its server once";
    *dialog = phone_->AsCaller(invite, ok->text);
    phone_->SendInDialog(phone_->InDialog(*dialog, "ACK", {}, "", dialog->localCSeq));
    if (!at.Await("ACK", callId)) return "the server got no ACK of " + callId;
    return "";
  }
  // The phone hangs up; the BYE must reach the server `at`: "" or what failed.
  std::string HangUp(SipPhone::Dialog& dialog, AnsweringServer& at) {
    phone_->SendInDialog(phone_->InDialog(dialog, "BYE"));
    if (!phone_->AwaitAnswer(dialog.callId, 200, "BYE", kWait)) {
      return "no 200 to the BYE of " + dialog.callId;
    }
    if (at.Got("BYE", dialog.callId) != 1) return "the BYE of " + dialog.callId + " went elsewhere";
    return "";
  }
  // What the phone could not have taken so far.
  std::string Faults() {
    std::string out;
    for (const std::string& f : phone_->Faults()) out += f + "\n";
    return out;
  }

  TempDir dir_;
  std::map<std::string, std::string> extra_;  // over the start's settings (a derived suite's)
  std::map<std::string, std::string> settings_;
  int fixedPort_ = 0;
  AnsweringServer a_;  // server0's address
  AnsweringServer b_;  // the address an edit moves server0 to
  std::unique_ptr<Process> proc_;
  std::unique_ptr<SipPhone> phone_;
};

// One action after the other on one balancer; before each a call is connected, after it that
// call is ended (its BYE reaches the server that has it) and a new call runs through.
TEST_P(OperatorActionsE2ETest, EveryActionKeepsCallsRightOrIsNamedInAWarning) {
  const std::string otherPort =
      std::to_string(GetParam().assignedPort ? FreePort() : fixedPort_ + 2);
  struct Action {
    const char* name = "";
    std::map<std::string, std::string> settings = {};  // over the start's
    std::string bindport = {};                         // server0's bindport line
    bool moved = false;  // server0 at the other server's address
    int weight = 1;      // server0's weight
    std::vector<std::string> commands = {};
    std::string said = {};  // a line the action logs (regex), or ""
    std::optional<std::string> portText = {};  // server0's port line when not the number
    // Where the file is cut after it is written: the section it starts looking in and the
    // text the cut follows; empty: whole.
    std::pair<std::string, std::string> cut = {};
    std::vector<std::string> replies = {};  // reply prefix per command; empty: "OK\r\n" each
  };
  const std::string own = OwnPortLine();
  // A typo of the port server0 moved to: its last digit an O.
  const std::string movedPort = std::to_string(b_.port());
  const std::string typo = movedPort.substr(0, movedPort.size() - 1) + "O";
  const std::vector<Action> actions = {
      {"plain reload", {}, own, false, 1, {"reload"}, ""},
      {"server weight", {}, own, false, 5, {"reload"}, ""},
      {"server bindport", {}, "bindport=" + otherPort, false, 1, {"reload"},
       R"(WARNING,server section \[server0\] bindport=)" + otherPort +
           " applies at the next start"},
      {"server address", {}, own, true, 1, {"reload"},
       R"(EVENT,server moved \(0\) 127\.0\.0\.1:)" + std::to_string(a_.port()) +
           " to 127.0.0.1:" + std::to_string(b_.port())},
      {.name = "port typo after a move",
       .bindport = own,
       .moved = true,
       .weight = 1,
       .commands = {"reload"},
       .said = R"(WARNING,settings \[server0\] port=)" + typo + " is not a whole number",
       .portText = typo},
      {"main bindport", {{"bindport", std::to_string(FreePort())}}, own, false, 1, {"reload"},
       "WARNING,bindport=[0-9]+ applies at the next start"},
      {"main bindip and localip", {{"bindip", "127.0.0.3"}, {"localip", "127.0.0.3"}}, own,
       false, 1, {"reload"}, "WARNING,bindip=127.0.0.3 applies at the next start"},
      {"main localip", {{"localip", "127.0.0.3"}}, own, false, 1, {"reload"},
       "WARNING,localip 127.0.0.3 is not an address the main socket receives on"},
      {"reset", {}, own, false, 1, {"reset"}, ""},
      {"reload then reset", {}, own, false, 1, {"reload", "reset"}, ""},
      {.name = "file cut inside the last server section",
       .bindport = own,
       .weight = 1,
       .commands = {"reload"},
       .said = R"(WARNING,server section \[server0\] has no port \(missing or empty\): the )"
               "running port " +
               std::to_string(a_.port()) + " stays",
       .cut = {"[server0]", "\r\npo"}},
      {.name = "port emptied",
       .bindport = own,
       .weight = 1,
       .commands = {"reload"},
       .said = R"(WARNING,server section \[server0\] has no port)",
       .portText = ""},
      {.name = "file cut inside [settings]",
       .bindport = own,
       .weight = 1,
       .commands = {"reload"},
       .said = "WARNING,reload refused: .* names no server",
       .cut = {"[settings]", "\r\nlocal"},
       .replies = {"ERROR: the settings file names no server; the running settings stay\r\n"}},
      {.name = "cfgset of values the reader would cut",
       .bindport = own,
       .weight = 1,
       .commands = {"cfgset,block_str,str_0,sip://scanner.example",
                    "cfgset,stringrewrite,str_from_0,http://old.example", "reload"},
       .replies = {"ERROR: the value holds \"//\"", "ERROR: the value holds \"//\"", "OK\r\n"}},
  };
  AnsweringServer* home = &a_;  // where server0's new calls go
  int n = 0;
  for (const Action& action : actions) {
    SCOPED_TRACE(action.name);
    const std::string id = "op" + std::to_string(++n);
    SipPhone::Dialog across;
    ASSERT_EQ("", Connect(id + "-across", *home, &across)) << Faults();
    AnsweringServer* had = home;

    Write(action.settings, action.bindport, action.moved ? b_.port() : a_.port(), action.weight,
          action.portText);
    if (!action.cut.second.empty()) Cut(action.cut.first, action.cut.second);
    const int saidBefore = action.said.empty() ? 0 : CountLog(dir_.path(), std::regex(action.said));
    // One admin session for the action's commands.
    const std::vector<std::string> replies =
        AdminReplies(settings_.at("adminport"), kAdminKey, action.commands, dir_.path());
    ASSERT_EQ(action.commands.size(), replies.size());
    for (size_t i = 0; i < action.commands.size(); ++i) {
      const std::string want = action.replies.empty() ? "OK\r\n" : action.replies.at(i);
      EXPECT_EQ(want, replies[i].substr(0, want.size())) << action.commands[i];
    }
    if (!action.said.empty()) {
      EXPECT_TRUE(WaitForLog(dir_.path(), std::regex(action.said), 5s));
      EXPECT_LT(saidBefore, CountLog(dir_.path(), std::regex(action.said)));
    }
    home = action.moved ? &b_ : &a_;

    // The call up across the action ends at the server that has it, the next one runs.
    EXPECT_EQ("", HangUp(across, *had)) << Faults();
    SipPhone::Dialog after;
    EXPECT_EQ("", Connect(id + "-after", *home, &after)) << Faults();
    EXPECT_EQ("", HangUp(after, *home)) << Faults();
    EXPECT_EQ("", Faults());
    if (::testing::Test::HasFailure()) break;
  }
}

// Edits of [settings] on one balancer (the sample's server section, one router) with the
// firewall on.
class OperatorSettingsE2ETest : public OperatorActionsE2ETest {
 protected:
  OperatorSettingsE2ETest() { extra_ = {{"fw_enable", "1"}}; }
  // "src stat calc" lines so far: one per evaluation cycle (one server).
  int Cycles() { return CountLog(dir_.path(), std::regex("EVENT,src stat calc: ")); }
  // Waits (bounded) until `n` cycles have run.
  bool AwaitCycles(int n, std::chrono::seconds limit = 20s) {
    for (const auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
      if (Cycles() >= n) return true;
    }
    return Cycles() >= n;
  }
};

// An address put into fw_noblockiplist is let in at the reload: the firewall's block of it
// ends there, not an hour later.
TEST_P(OperatorSettingsE2ETest, AddressPutIntoTheNoBlockListIsReleasedAtTheReload) {
  ASSERT_EQ("OK\r\n", Admin("fwblock,127.0.0.2,1"));
  phone_->Send(phone_->NewRequest("INVITE", "bob", "blocked-1"));
  EXPECT_FALSE(phone_->AwaitAnswer("blocked-1", 200, "INVITE", 1s)) << "the block holds";

  EXPECT_EQ("OK\r\n", Admin("cfgset,settings,fw_noblockiplist,127.0.0.9,127.0.0.2"));
  EXPECT_EQ("OK\r\n", Admin("reload"));
  EXPECT_TRUE(WaitForLog(dir_.path(),
                         std::regex("EVENT,fw_noblockiplist names 127\\.0\\.0\\.2 now: its "
                                    "firewall blocks are lifted"),
                         5s));
  SipPhone::Dialog call;
  EXPECT_EQ("", Connect("released-1", a_, &call)) << Faults();
  EXPECT_EQ("", HangUp(call, a_)) << Faults();
  EXPECT_EQ(0, a_.Got("INVITE", "blocked-1"));
}

// A reload that shortens the evaluation period (10 s to 1 s, a self-check last seen about 4 s
// ago) raises no self-check warning and no reset, also while a client's traffic keeps the
// router busy: the new window counts from the change.
TEST_P(OperatorSettingsE2ETest, ShorterEvaluationPeriodRaisesNoSelfCheckWarning) {
  // The self-check is judged from the fourth cycle on (the start's evaluation logs one more).
  ASSERT_TRUE(AwaitCycles(4)) << Cycles();
  Write({{"serverstatival", "10"}}, OwnPortLine(), a_.port(), 1);
  ASSERT_EQ("OK\r\n", Admin("reload"));
  // No cycle runs now for 10 s: let the last self-check grow older than 3 s.
  std::this_thread::sleep_for(3500ms);
  Write({}, OwnPortLine(), a_.port(), 1);
  const int lowered = Cycles();
  // Around the reload a second phone keeps the router busy: 500 datagrams that are no SIP,
  // then an OPTIONS, and the next 500 once its 200 came back. The next self-check waits its
  // turn behind at most those, as it does under load.
  std::atomic<bool> stop{false};
  std::thread traffic([this, &stop] {
    SipPhone busy("127.0.0.3", "carol", Proxy(), kDomain);
    UdpPeer junk("127.0.0.3");
    const uint16_t port = static_cast<uint16_t>(std::stoi(settings_.at("bindport")));
    for (int n = 0; !stop.load() && n < 2000; ++n) {
      for (int i = 0; i < 500; ++i) junk.SendTo("127.0.0.1", port, "no SIP, just traffic");
      const std::string id = "traffic-" + std::to_string(n);
      busy.Send(busy.NewRequest("OPTIONS", "bob", id));
      (void)busy.AwaitAnswer(id, 200, "OPTIONS", 2s);
    }
  });
  const std::string reply = Admin("reload");
  std::this_thread::sleep_for(500ms);
  stop = true;
  traffic.join();
  ASSERT_EQ("OK\r\n", reply);
  EXPECT_TRUE(AwaitCycles(lowered + 3)) << Cycles();
  EXPECT_EQ(0, CountLog(dir_.path(), std::regex("selfcheck warning")));
  EXPECT_EQ(0, CountLog(dir_.path(), std::regex("selfcheck failure")));
}

INSTANTIATE_TEST_SUITE_P(Layouts, OperatorSettingsE2ETest,
                         ::testing::Values(Variant{"SampleServerSection_1Router", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Layouts, OperatorActionsE2ETest,
    ::testing::Values(Variant{"SampleServerSection_1Router", true, 1},
                      Variant{"SampleServerSection_2Routers", true, 2},
                      Variant{"FixedBindport_1Router", false, 1},
                      Variant{"FixedBindport_2Routers", false, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
