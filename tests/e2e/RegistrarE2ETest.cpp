// Process tests with a real registrar behind QENSrv: Kamailio from Debian (the project's own
// configuration: record_route, lookup("location") with the contact's source kept by
// fix_nated_register, t_relay) as the only server, and phones on 127.0.0.2..9 that register
// through the balancer and reach nothing but it (they follow their route sets, answer,
// re-INVITE, hang up, send MESSAGE and SUBSCRIBE/NOTIFY). A call from one phone to another
// passes the balancer twice with one Call-ID: phone -> balancer -> registrar (leg 1),
// registrar -> balancer -> phone (leg 2). The balancer runs the sample's alg_kelo=0,
// alg_insertvia=2, alg_insertrr=2 and server section (bindport=0) with 1, 2, 4 and 8 routers;
// calls run across reloads of the settings.
//
// Every case checks what the phones could see: each message reaches its party once (no
// duplicate, nothing of the other party's), every datagram comes from the balancer's main
// address, every route set starts there, every answer carries the phone's own Via alone; the
// registrar hears only the balancer's server socket; "info" counts no calls in progress once
// every call has ended.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/KamailioRegistrar.h"
#include "support/RouterFixture.h"
#include "support/SipPhone.h"
#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 8s;
constexpr const char* kDomain = "qen.test";
const char* const kAdminKey = "E2eAdminKey4711";

// The phones' addresses. With nodehash 0 a client's router is xxHash32 of its IP modulo the
// router count: 127.0.0.2 goes to the first router at every count, 127.0.0.4 to router
// 2/4/8, 127.0.0.5 to 2/2/6 and 127.0.0.8 to 2/4/4 (of 2/4/8), so that caller and callee
// are held by different routers whenever there are several.
constexpr const char* kA = "127.0.0.2";
constexpr const char* kB = "127.0.0.4";
constexpr const char* kC = "127.0.0.5";
constexpr const char* kD = "127.0.0.8";

// A session description of the phone's: audio in `direction` (sendrecv, sendonly, recvonly).
std::string Sdp(const SipPhone& phone, const std::string& direction) {
  const std::string ip = phone.Address().substr(0, phone.Address().find(':'));
  return "v=0\r\no=- 1 1 IN IP4 " + ip + "\r\ns=-\r\nc=IN IP4 " + ip +
         "\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\na=" + direction + "\r\n";
}
const std::vector<std::string> kSdpType = {"Content-Type: application/sdp"};

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Kamailio and QENSrv, each in a folder of its own: the balancer's only server is the
// registrar.
struct Rig {
  TempDir dir;
  std::string qenDir = dir.path() + "/qen";
  std::string kamDir = dir.path() + "/kamailio";
  std::unique_ptr<KamailioRegistrar> registrar;
  std::map<std::string, std::string> cfg;
  std::unique_ptr<Process> qen;

  explicit Rig(int routers, const std::map<std::string, std::string>& extra = {}) {
    std::filesystem::create_directories(qenDir);
    std::filesystem::create_directories(kamDir);
    const uint16_t registrarPort = FreePort();
    IniSpec spec;
    spec.settings = extra;
    spec.settings["worketthreads"] = std::to_string(routers);
    spec.settings["alg_kelo"] = "0";
    spec.settings["alg_insertvia"] = "2";
    spec.settings["alg_insertrr"] = "2";
    spec.settings["checkfullserveraddr"] = "1";
    spec.settings["adminkey"] = kAdminKey;
    // The sample's server section: the socket's port is assigned at start.
    spec.Server(0, "127.0.0.1", registrarPort, 1, 1, {"bindip=", "bindport=0"});
    cfg = WriteQenIni(qenDir, spec);
    registrar = std::make_unique<KamailioRegistrar>(kamDir, registrarPort);
    qen = StartQenSrv(qenDir);
  }
  ~Rig() {
    if (qen) qen->Stop();
  }

  // "" when both run, else why not.
  std::string Ready() {
    if (!registrar->Started()) return "kamailio did not start:\n" + registrar->Output();
    if (!WaitForLog(qenDir, std::regex(R"(EVENT,init ready\. )"), 20s)) {
      return "QENSrv did not start:\n" + qen->Output();
    }
    return "";
  }
  std::string Proxy() const { return "127.0.0.1:" + cfg.at("bindport"); }
  // The balancer's socket toward the registrar (the first server's).
  std::string ServerSocket() const { return "127.0.0.1:" + cfg.at("upper_bindportbase"); }

  std::unique_ptr<SipPhone> Phone(const std::string& ip, const std::string& user) {
    return std::make_unique<SipPhone>(ip, user, Proxy(), kDomain);
  }

  std::vector<std::string> Admin(const std::vector<std::string>& commands) {
    return AdminReplies(cfg.at("adminport"), kAdminKey, commands, qenDir);
  }
  bool Reset() { return Command("reset"); }
  // A reload of the unchanged settings.
  bool Reload() { return Command("reload"); }
  bool Command(const std::string& command) {
    const std::vector<std::string> replies = Admin({command});
    return replies.size() == 1 && replies[0].find("OK\r\n") != std::string::npos;
  }
  // The calls in progress as "info" counts them: "All: <n>, Connected: <m>".
  std::string CallsInProgress() {
    const std::vector<std::string> replies = Admin({"info"});
    std::smatch m;
    if (replies.size() != 1 ||
        !std::regex_search(
            replies[0], m,
            std::regex(R"(Current simultaneous calls: (All: -?\d+, Connected: -?\d+))"))) {
      return "no info reply";
    }
    return m[1];
  }
  // Waits until "info" counts no calls in progress; "" then, else what it counted last.
  std::string NoCallsInProgress() {
    std::string last;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      last = CallsInProgress();
      if (last == "All: 0, Connected: 0") return "";
      std::this_thread::sleep_for(500ms);
    }
    return last;
  }
  // The requests the registrar received whose first Route entry is not its own: a proxy
  // takes its own entry off the top before it sends a request on.
  std::vector<std::string> RegistrarRoutedElsewhere() const {
    const std::string own = "<sip:127.0.0.1:" + std::to_string(registrar->Port()) + ";";
    std::vector<std::string> out;
    for (const std::string& line : registrar->Received()) {
      const size_t at = line.find(" route=");
      if (line.rfind("IN ", 0) != 0 || at == std::string::npos) continue;
      const std::string route = line.substr(at + 7);
      if (route != "<null>" && route.rfind(own, 0) != 0) out.push_back(line);
    }
    return out;
  }
  // What the registrar received from anyone but the balancer's server socket.
  std::vector<std::string> RegistrarHeardOthers() const {
    std::vector<std::string> out;
    for (const std::string& line : registrar->Received()) {
      if (line.find(" from " + ServerSocket() + " ") == std::string::npos) out.push_back(line);
    }
    return out;
  }
};

// A call's two dialogs: the caller's and the callee's.
struct Call {
  std::string callId;
  SipPhone::Dialog caller;
  SipPhone::Dialog callee;
};

// `from` sends `invite` (to `to`'s user) through the registrar; `to` rings (180 with `tag`)
// and `from` hears it. `to`'s INVITE, or nullopt with *why.
std::optional<SipPhone::Received> Ring(SipPhone& from, SipPhone& to, const std::string& invite,
                                       const std::string& tag, std::string* why) {
  const std::string callId = SipValue(invite, "call-id");
  from.Send(invite);
  auto got = to.AwaitRequest("INVITE", callId, kWait);
  if (!got) return *why = to.Address() + " got no INVITE", std::nullopt;
  to.SendAnswer(to.Answer(got->text, 180, "Ringing", tag), *got);
  if (!from.AwaitAnswer(callId, 180, "INVITE", kWait)) {
    return *why = from.Address() + " got no 180", std::nullopt;
  }
  return got;
}

// `to`, ringing with `tag` for `from`'s `invite` (got: the INVITE as `to` got it), answers;
// `from` acknowledges. nullopt with *why when a step failed.
std::optional<Call> Answered(SipPhone& from, SipPhone& to, const std::string& invite,
                             const SipPhone::Received& got, const std::string& tag,
                             std::string* why) {
  const std::string callId = SipValue(invite, "call-id");
  to.SendAnswer(to.Answer(got.text, 200, "OK", tag, kSdpType, Sdp(to, "sendrecv")), got);
  auto ok = from.AwaitAnswer(callId, 200, "INVITE", kWait);
  if (!ok) return *why = from.Address() + " got no 200", std::nullopt;
  Call c{callId, from.AsCaller(invite, ok->text), to.AsCallee(got.text, tag)};
  from.SendInDialog(from.InDialog(c.caller, "ACK", {}, "", c.caller.localCSeq));
  if (!to.AwaitRequest("ACK", callId, kWait)) {
    return *why = to.Address() + " got no ACK", std::nullopt;
  }
  return c;
}

// `from` calls `to` through the registrar; `to` rings and answers; `from` acknowledges.
// nullopt with *why when a step failed.
std::optional<Call> Connect(SipPhone& from, SipPhone& to, const std::string& callId,
                            std::string* why) {
  const std::string invite =
      from.NewRequest("INVITE", to.User(), callId, kSdpType, Sdp(from, "sendrecv"));
  const std::string tag = "callee-" + callId;
  auto got = Ring(from, to, invite, tag, why);
  if (!got) return std::nullopt;
  return Answered(from, to, invite, *got, tag, why);
}

// A re-INVITE from one side of the call (hold: "sendonly", resume: "sendrecv"), its 200 and
// ACK. "" or what failed.
std::string ReInvite(SipPhone& from, SipPhone::Dialog& df, SipPhone& to, SipPhone::Dialog& dt,
                     const std::string& direction) {
  from.SendInDialog(from.InDialog(df, "INVITE", kSdpType, Sdp(from, direction)));
  auto got = to.AwaitRequest("INVITE", df.callId, kWait);
  if (!got) return to.Address() + " got no re-INVITE (" + direction + ")";
  to.SendAnswer(to.Answer(got->text, 200, "OK", dt.localTag, kSdpType,
                          Sdp(to, direction == "sendonly" ? "recvonly" : "sendrecv")),
                *got);
  if (!from.AwaitAnswer(df.callId, 200, "INVITE", kWait)) {
    return from.Address() + " got no 200 to its re-INVITE (" + direction + ")";
  }
  from.SendInDialog(from.InDialog(df, "ACK", {}, "", df.localCSeq));
  if (!to.AwaitRequest("ACK", df.callId, kWait)) {
    return to.Address() + " got no ACK of the re-INVITE (" + direction + ")";
  }
  return "";
}

// A request inside the dialog from one side, answered 200 by the other. "" or what failed.
std::string Exchange(SipPhone& from, SipPhone::Dialog& df, SipPhone& to, const std::string& method,
                     const std::vector<std::string>& extra = {}, const std::string& body = "") {
  from.SendInDialog(from.InDialog(df, method, extra, body));
  auto got = to.AwaitRequest(method, df.callId, kWait);
  if (!got) return to.Address() + " got no " + method;
  to.SendAnswer(to.Answer(got->text, 200, "OK", ""), *got);
  if (!from.AwaitAnswer(df.callId, 200, method, kWait)) {
    return from.Address() + " got no 200 to its " + method;
  }
  return "";
}

// Requests that reached `phone` although they belong to another party: a request of the
// dialog whose To tag is not the phone's own, or one without a To tag that does not name the
// phone's user.
std::vector<std::string> ForeignRequests(const SipPhone& phone, const std::string& callId,
                                         const std::string& ownTag) {
  std::vector<std::string> out;
  for (const SipPhone::Received& r : phone.Log()) {
    if (SipStatus(r.text) != 0 || SipValue(r.text, "call-id", "i") != callId) continue;
    const std::string tag = SipTag(SipValue(r.text, "to", "t"));
    const std::string line = r.text.substr(0, r.text.find("\r\n"));
    const bool mine =
        tag.empty() ? line.find(" sip:" + phone.User() + "@") != std::string::npos : tag == ownTag;
    if (!mine) out.push_back(phone.Address() + " got " + line + " (To tag " + tag + ")");
  }
  return out;
}

// What the phones could not have done or taken, and every message of the calls that arrived
// twice, after a short quiet time for late arrivals.
std::string PhoneTrouble(const std::vector<SipPhone*>& phones,
                         const std::vector<std::string>& callIds) {
  std::vector<std::string> trouble;
  // One quiet time for all: what arrives late waits in the phones' sockets.
  std::this_thread::sleep_for(500ms);
  for (SipPhone* p : phones) {
    p->Drain(20ms);
    trouble.insert(trouble.end(), p->Faults().begin(), p->Faults().end());
    for (const std::string& id : callIds) {
      const std::vector<std::string> twice = p->Duplicates(id);
      trouble.insert(trouble.end(), twice.begin(), twice.end());
    }
  }
  return Join(trouble);
}

// What both sides of every call need at its end: the registrar heard only the balancer, with
// its own Route entry on top when there is one, and "info" counts no call in progress.
void ExpectOnlyTheBalancerHeardAndNoCallLeft(Rig& rig) {
  EXPECT_EQ("", Join(rig.RegistrarHeardOthers()));
  EXPECT_EQ("", Join(rig.RegistrarRoutedElsewhere()));
  EXPECT_EQ("", rig.NoCallsInProgress());
}

// One rig per test, with GetParam() routers.
class RegistrarE2ETest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    QEN_SKIP_WITHOUT_KAMAILIO();
    rig_ = std::make_unique<Rig>(GetParam());
    ASSERT_EQ("", rig_->Ready());
  }
  // A phone of `user` on `ip` (its contact on `contactHost` when given), registered through
  // the balancer; null (the test failed) when its REGISTER got no 200.
  std::unique_ptr<SipPhone> Registered(const char* ip, const std::string& user,
                                       const std::string& contactHost = "") {
    auto phone = rig_->Phone(ip, user);
    if (!contactHost.empty()) phone->SetContactHost(contactHost);
    const std::string why = phone->Register(kWait);
    if (why.empty()) return phone;
    ADD_FAILURE() << why;
    return nullptr;
  }
  void ExpectOnlyTheBalancerHeardAndNoCallLeft() {
    ::ExpectOnlyTheBalancerHeardAndNoCallLeft(*rig_);
  }

  // A (alice) calls C (carol) with Call-ID `id` and C rings; then an admin reset empties the
  // balancer's tables. Null (the test failed) when a step failed.
  struct Ringing {
    std::unique_ptr<SipPhone> a;
    std::unique_ptr<SipPhone> c;
    std::string id;
    std::string invite;      // A's
    SipPhone::Received atC;  // the INVITE as C got it
  };
  std::unique_ptr<Ringing> RingingAcrossAReset(const std::string& id) {
    auto r = std::make_unique<Ringing>();
    r->a = Registered(kA, "alice");
    r->c = Registered(kC, "carol");
    if (!r->a || !r->c) return nullptr;
    r->id = id;
    r->invite = r->a->NewRequest("INVITE", "carol", id, kSdpType, Sdp(*r->a, "sendrecv"));
    std::string why;
    auto got = Ring(*r->a, *r->c, r->invite, "carol1", &why);
    if (!got) return ADD_FAILURE() << why, nullptr;
    r->atC = *got;
    if (!rig_->Reset()) return ADD_FAILURE() << "the reset failed", nullptr;
    return r;
  }

  std::unique_ptr<Rig> rig_;
};

std::string RoutersName(const ::testing::TestParamInfo<int>& info) {
  return "routers" + std::to_string(info.param);
}

// A calls B through the registrar; B answers; the settings are reloaded while the call is up;
// each side puts the call on hold and resumes it; A hangs up. Another reload, then a second
// call, put on hold by each side and ended by B. Both legs of each call pass the balancer.
TEST_P(RegistrarE2ETest, ACallThroughTheRegistrarRunsBothWaysOnBothLegs) {
  auto a = Registered(kA, "alice");
  auto b = Registered(kB, "bob");
  ASSERT_TRUE(a && b);

  std::string why;
  auto call = Connect(*a, *b, "two-legs-1", &why);
  ASSERT_TRUE(call) << why << "\n" << PhoneTrouble({a.get(), b.get()}, {"two-legs-1"});
  // Its two legs share the Call-ID: one call.
  EXPECT_EQ("All: 1, Connected: 1", rig_->CallsInProgress());
  ASSERT_TRUE(rig_->Reload());
  EXPECT_EQ("", ReInvite(*a, call->caller, *b, call->callee, "sendonly"));
  EXPECT_EQ("", ReInvite(*a, call->caller, *b, call->callee, "sendrecv"));
  EXPECT_EQ("", ReInvite(*b, call->callee, *a, call->caller, "sendonly"));
  EXPECT_EQ("", ReInvite(*b, call->callee, *a, call->caller, "sendrecv"));
  EXPECT_EQ("", Exchange(*a, call->caller, *b, "BYE"));

  ASSERT_TRUE(rig_->Reload());
  auto second = Connect(*a, *b, "two-legs-2", &why);
  ASSERT_TRUE(second) << why << "\n" << PhoneTrouble({a.get(), b.get()}, {"two-legs-2"});
  EXPECT_EQ("", ReInvite(*b, second->callee, *a, second->caller, "sendonly"));
  EXPECT_EQ("", ReInvite(*a, second->caller, *b, second->callee, "sendonly"));
  EXPECT_EQ("", Exchange(*b, second->callee, *a, "BYE"));

  EXPECT_EQ("", PhoneTrouble({a.get(), b.get()}, {"two-legs-1", "two-legs-2"}));
  for (const Call* c : {&*call, &*second}) {
    EXPECT_EQ("", Join(ForeignRequests(*a, c->callId, c->caller.localTag)));
    EXPECT_EQ("", Join(ForeignRequests(*b, c->callId, c->callee.localTag)));
  }
  // Routine calls write no line of their own at the default loglevel.
  std::vector<std::string> callLines;
  for (const std::string& line : LogLines(rig_->qenDir)) {
    if (line.find("two-legs-") != std::string::npos) callLines.push_back(line);
  }
  EXPECT_EQ("", Join(callLines));
  ExpectOnlyTheBalancerHeardAndNoCallLeft();
}

// bob on three devices: the registrar forks A's call to all three, one answers, the
// registrar's CANCELs reach the other two, their 487s get back, and nothing rings on.
TEST_P(RegistrarE2ETest, AForkedCallRingsOnlyUntilOneDeviceAnswers) {
  auto a = Registered(kA, "alice");
  ASSERT_TRUE(a);
  std::vector<std::unique_ptr<SipPhone>> devices;
  for (const char* ip : {kB, kB, kD}) {
    devices.push_back(Registered(ip, "bob"));
    ASSERT_TRUE(devices.back());
  }

  const std::string id = "forked";
  const std::string invite = a->NewRequest("INVITE", "bob", id, kSdpType, Sdp(*a, "sendrecv"));
  a->Send(invite);
  std::vector<SipPhone::Received> invites;
  for (size_t i = 0; i < devices.size(); ++i) {
    auto got = devices[i]->AwaitRequest("INVITE", id, kWait);
    ASSERT_TRUE(got) << devices[i]->Address() << " did not ring";
    invites.push_back(*got);
    devices[i]->SendAnswer(devices[i]->Answer(got->text, 180, "Ringing", "dev" + std::to_string(i)),
                           *got);
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    ASSERT_TRUE(a->Await(
        [&](const std::string& t) {
          return SipStatus(t) == 180 && SipTag(SipValue(t, "to")) == "dev" + std::to_string(i);
        },
        kWait))
        << "A got no 180 of device " << i;
  }
  SipPhone& answering = *devices[1];
  answering.SendAnswer(
      answering.Answer(invites[1].text, 200, "OK", "dev1", kSdpType, Sdp(answering, "sendrecv")),
      invites[1]);
  auto ok = a->AwaitAnswer(id, 200, "INVITE", kWait);
  ASSERT_TRUE(ok) << "A got no 200";
  SipPhone::Dialog caller = a->AsCaller(invite, ok->text);
  SipPhone::Dialog callee = answering.AsCallee(invites[1].text, "dev1");
  a->SendInDialog(a->InDialog(caller, "ACK", {}, "", caller.localCSeq));
  EXPECT_TRUE(answering.AwaitRequest("ACK", id, kWait)) << "the answering device got no ACK";

  for (size_t i : {size_t{0}, size_t{2}}) {
    SipPhone& d = *devices[i];
    auto cancel = d.AwaitRequest("CANCEL", id, kWait);
    ASSERT_TRUE(cancel) << d.Address() << " got no CANCEL";
    d.SendAnswer(d.Answer(cancel->text, 200, "OK", "dev" + std::to_string(i)), *cancel);
    d.SendAnswer(d.Answer(invites[i].text, 487, "Request Terminated", "dev" + std::to_string(i)),
                 invites[i]);
    EXPECT_TRUE(d.AwaitRequest("ACK", id, kWait)) << d.Address() << " got no ACK of its 487";
  }
  // The devices that did not answer leave the answered call in progress.
  EXPECT_EQ("All: 1, Connected: 1", rig_->CallsInProgress());
  EXPECT_EQ("", Exchange(*a, caller, answering, "BYE"));

  std::vector<SipPhone*> all{a.get()};
  for (auto& d : devices) all.push_back(d.get());
  EXPECT_EQ("", PhoneTrouble(all, {id}));
  for (size_t i : {size_t{0}, size_t{2}}) {
    // Nothing after the ACK of its 487: no INVITE again, no BYE.
    EXPECT_EQ(1,
              devices[i]->Count(id, [](const std::string& t) { return SipMethod(t) == "INVITE"; }));
    EXPECT_EQ(0, devices[i]->Count(id, [](const std::string& t) { return SipMethod(t) == "BYE"; }));
  }
  EXPECT_EQ(0, a->Count(id, [](const std::string& t) { return SipStatus(t) == 487; }));
  EXPECT_EQ("", Join(ForeignRequests(*a, id, caller.localTag)));
  EXPECT_EQ("", Join(ForeignRequests(answering, id, callee.localTag)));
  ExpectOnlyTheBalancerHeardAndNoCallLeft();
}

// MESSAGE from A to B and from B to A through the registrar: each 200 reaches its sender
// only.
TEST_P(RegistrarE2ETest, AMessageIsAnsweredToItsSenderOnly) {
  auto a = Registered(kA, "alice");
  auto b = Registered(kB, "bob");
  ASSERT_TRUE(a && b);

  for (auto [from, to] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
    const std::string id = "message-from-" + from->User();
    from->Send(from->NewRequest("MESSAGE", to->User(), id, {"Content-Type: text/plain"}, "hello"));
    auto got = to->AwaitRequest("MESSAGE", id, kWait);
    ASSERT_TRUE(got) << to->Address() << " got no MESSAGE";
    to->SendAnswer(to->Answer(got->text, 200, "OK", "m-" + to->User()), *got);
    EXPECT_TRUE(from->AwaitAnswer(id, 200, "MESSAGE", kWait)) << from->Address() << " got no 200";
  }
  EXPECT_EQ("", PhoneTrouble({a.get(), b.get()}, {"message-from-alice", "message-from-bob"}));
  EXPECT_EQ(0,
            a->Count("message-from-alice", [](const std::string& t) { return SipStatus(t) == 0; }));
  EXPECT_EQ(0,
            b->Count("message-from-alice", [](const std::string& t) { return SipStatus(t) != 0; }));
  EXPECT_EQ(0,
            b->Count("message-from-bob", [](const std::string& t) { return SipStatus(t) == 0; }));
  EXPECT_EQ(0,
            a->Count("message-from-bob", [](const std::string& t) { return SipStatus(t) != 0; }));
  EXPECT_EQ("", Join(rig_->RegistrarHeardOthers()));
}

// A subscribes to B's presence through the registrar: B's NOTIFYs, A's refresh and A's
// unsubscription all pass the balancer.
TEST_P(RegistrarE2ETest, ASubscriptionStaysOnTheBalancer) {
  auto a = Registered(kA, "alice");
  auto b = Registered(kB, "bob");
  ASSERT_TRUE(a && b);

  const std::string id = "presence";
  const std::string subscribe =
      a->NewRequest("SUBSCRIBE", "bob", id, {"Event: presence", "Expires: 600"});
  a->Send(subscribe);
  auto got = b->AwaitRequest("SUBSCRIBE", id, kWait);
  ASSERT_TRUE(got) << "B got no SUBSCRIBE";
  b->SendAnswer(b->Answer(got->text, 200, "OK", "notifier", {"Expires: 600"}), *got);
  auto ok = a->AwaitAnswer(id, 200, "SUBSCRIBE", kWait);
  ASSERT_TRUE(ok) << "A got no 200 to its SUBSCRIBE";
  SipPhone::Dialog subscriber = a->AsCaller(subscribe, ok->text);
  SipPhone::Dialog notifier = b->AsCallee(got->text, "notifier");

  const std::vector<std::string> active = {"Event: presence",
                                           "Subscription-State: active;expires=600"};
  EXPECT_EQ("", Exchange(*b, notifier, *a, "NOTIFY", active));
  // The refresh, then the end of the subscription, each followed by its NOTIFY.
  EXPECT_EQ("", Exchange(*a, subscriber, *b, "SUBSCRIBE", {"Event: presence", "Expires: 600"}));
  EXPECT_EQ("", Exchange(*b, notifier, *a, "NOTIFY", active));
  EXPECT_EQ("", Exchange(*a, subscriber, *b, "SUBSCRIBE", {"Event: presence", "Expires: 0"}));
  EXPECT_EQ("", Exchange(*b, notifier, *a, "NOTIFY",
                         {"Event: presence", "Subscription-State: terminated;reason=timeout"}));

  EXPECT_EQ("", PhoneTrouble({a.get(), b.get()}, {id}));
  EXPECT_EQ(3, a->Count(id, [](const std::string& t) { return SipMethod(t) == "NOTIFY"; }));
  EXPECT_EQ(3, b->Count(id, [](const std::string& t) { return SipMethod(t) == "SUBSCRIBE"; }));
  EXPECT_EQ("", Join(ForeignRequests(*a, id, subscriber.localTag)));
  EXPECT_EQ("", Join(ForeignRequests(*b, id, notifier.localTag)));
  EXPECT_EQ("", Join(rig_->RegistrarHeardOthers()));
}

// B registers a private contact (a phone behind NAT without STUN): the registrar calls that
// contact through the balancer, B rings and answers, the call runs and ends; A gets only the
// messages of its own leg.
TEST_P(RegistrarE2ETest, APhoneBehindNatCanBeCalled) {
  auto a = Registered(kA, "alice");
  auto b = Registered(kB, "bob", "10.0.0.5:5060");
  ASSERT_TRUE(a && b);

  std::string why;
  auto call = Connect(*a, *b, "behind-nat", &why);
  ASSERT_TRUE(call) << why << "\n" << PhoneTrouble({a.get(), b.get()}, {"behind-nat"});
  EXPECT_EQ("", ReInvite(*a, call->caller, *b, call->callee, "sendonly"));
  EXPECT_EQ("", ReInvite(*b, call->callee, *a, call->caller, "sendonly"));
  EXPECT_EQ("", Exchange(*a, call->caller, *b, "BYE"));

  EXPECT_EQ("", PhoneTrouble({a.get(), b.get()}, {"behind-nat"}));
  EXPECT_EQ("", Join(ForeignRequests(*a, "behind-nat", call->caller.localTag)));
  EXPECT_EQ("", Join(ForeignRequests(*b, "behind-nat", call->callee.localTag)));
  EXPECT_EQ(0, CountLog(rig_->qenDir, std::regex("482 Loop Detected|refused: its request-URI")));
  ExpectOnlyTheBalancerHeardAndNoCallLeft();
}

// B (a private contact, behind NAT) is called through the registrar; during the call its NAT
// binding moves: it registers again from a new port. A's re-INVITE, its ACK and A's BYE reach
// B at the new port; the old port, still listening, is sent nothing after the move.
TEST_P(RegistrarE2ETest, APhoneBehindNatIsFollowedToItsNewBinding) {
  auto a = Registered(kA, "alice");
  auto b = Registered(kB, "bob", "10.0.0.5:5060");
  ASSERT_TRUE(a && b);
  std::string why;
  auto call = Connect(*a, *b, "nat-moves", &why);
  ASSERT_TRUE(call) << why << "\n" << PhoneTrouble({a.get(), b.get()}, {"nat-moves"});

  auto moved = Registered(kB, "bob", "10.0.0.5:5060");
  ASSERT_TRUE(moved);
  b->Drain(300ms);
  const size_t oldPortHad = b->Log().size();
  EXPECT_EQ("", ReInvite(*a, call->caller, *moved, call->callee, "sendonly"));
  EXPECT_EQ("", Exchange(*a, call->caller, *moved, "BYE"));

  EXPECT_EQ("", PhoneTrouble({a.get(), b.get(), moved.get()}, {"nat-moves"}));
  EXPECT_EQ(oldPortHad, b->Log().size()) << "the old binding was sent "
                                         << b->Log().back().text.substr(0, 60);
  ExpectOnlyTheBalancerHeardAndNoCallLeft();
}

// A calls C; C rings; an admin reset empties the balancer's tables; C answers: the 200 reaches
// A, A's ACK and BYE reach C.
TEST_P(RegistrarE2ETest, ACallRingingAcrossAResetIsAnsweredToItsCaller) {
  auto r = RingingAcrossAReset("ringing-reset");
  ASSERT_TRUE(r);
  auto& [a, c, id, invite, got] = *r;

  c->SendAnswer(c->Answer(got.text, 200, "OK", "carol1", kSdpType, Sdp(*c, "sendrecv")), got);
  auto ok = a->AwaitAnswer(id, 200, "INVITE", kWait);
  ASSERT_TRUE(ok) << "A got no 200\n" << PhoneTrouble({a.get(), c.get()}, {id});
  SipPhone::Dialog caller = a->AsCaller(invite, ok->text);
  a->SendInDialog(a->InDialog(caller, "ACK", {}, "", caller.localCSeq));
  EXPECT_TRUE(c->AwaitRequest("ACK", id, kWait)) << "C got no ACK";
  EXPECT_EQ("", Exchange(*a, caller, *c, "BYE"));

  EXPECT_EQ("", PhoneTrouble({a.get(), c.get()}, {id}));
  EXPECT_EQ(1, a->Count(id, [](const std::string& t) {
    return SipStatus(t) == 200 && SipCSeqMethod(t) == "INVITE";
  }));
  ExpectOnlyTheBalancerHeardAndNoCallLeft();
}

// The same, but A cancels after the reset: A gets the 487 with its own Via alone and
// acknowledges it; C's INVITE is cancelled and acknowledged.
TEST_P(RegistrarE2ETest, ACallRingingAcrossAResetCanBeCancelled) {
  auto r = RingingAcrossAReset("cancel-reset");
  ASSERT_TRUE(r);
  auto& [a, c, id, invite, got] = *r;

  a->Send(a->CancelOf(invite));
  EXPECT_TRUE(a->AwaitAnswer(id, 200, "CANCEL", kWait)) << "A got no 200 to its CANCEL";
  auto cancel = c->AwaitRequest("CANCEL", id, kWait);
  ASSERT_TRUE(cancel) << "C got no CANCEL";
  c->SendAnswer(c->Answer(cancel->text, 200, "OK", "carol1"), *cancel);
  c->SendAnswer(c->Answer(got.text, 487, "Request Terminated", "carol1"), got);
  auto terminated = a->AwaitAnswer(id, 487, "INVITE", kWait);
  ASSERT_TRUE(terminated) << "A got no 487 it could take\n"
                          << PhoneTrouble({a.get(), c.get()}, {id});
  a->Send(a->AckOfFailure(invite, terminated->text));
  EXPECT_TRUE(c->AwaitRequest("ACK", id, kWait)) << "C got no ACK of its 487";

  EXPECT_EQ("", PhoneTrouble({a.get(), c.get()}, {id}));
  ExpectOnlyTheBalancerHeardAndNoCallLeft();
}

INSTANTIATE_TEST_SUITE_P(Routers, RegistrarE2ETest, ::testing::Values(1, 2, 4, 8), RoutersName);

// How the registrar reaches bob, the phone under test: by his user alone, never at an address
// that the balancer knows as a client's.
enum class ReachedBy {
  NatCallee,    // his contact names a private address (behind NAT); he is called
  NatCaller,    // the same, and he calls
  PortsBeyond,  // his own address, which 32 newer ports of his IP pushed out; he is called
};
struct ByUserCase {
  int routers;
  ReachedBy kind;
};
std::string ByUserText(const ByUserCase& c) {
  const char* kinds[] = {"NatCallee", "NatCaller", "PortsBeyond"};
  return std::string(kinds[static_cast<int>(c.kind)]) + "_routers" + std::to_string(c.routers);
}
void PrintTo(const ByUserCase& c, std::ostream* os) { *os << ByUserText(c); }
std::string ByUserName(const ::testing::TestParamInfo<ByUserCase>& info) {
  return ByUserText(info.param);
}

class ReachedByUserE2ETest : public ::testing::TestWithParam<ByUserCase> {
 protected:
  void SetUp() override {
    QEN_SKIP_WITHOUT_KAMAILIO();
    rig_ = std::make_unique<Rig>(GetParam().routers);
    ASSERT_EQ("", rig_->Ready());
  }
  std::unique_ptr<Rig> rig_;
};

// alice calls bob twice, or bob calls alice twice, and both calls are up when an admin reset
// empties the balancer's tables. Right after the reset alice calls bob anew, with no REGISTER
// since the reset: he rings and answers. In the first call alice speaks first after the reset
// (her re-INVITE, relayed back by the registrar toward bob's contact, must not come back to
// her), then bob; alice hangs up. In the second bob speaks first, then alice; bob hangs up.
// Then bob puts the new call on hold and alice hangs up.
TEST_P(ReachedByUserE2ETest, CallsOfAPhoneReachedByItsUserLiveAcrossAResetAndNewOnesReachIt) {
  const ByUserCase c = GetParam();
  auto a = rig_->Phone(kA, "alice");
  auto b = rig_->Phone(kB, "bob");
  if (c.kind != ReachedBy::PortsBeyond) b->SetContactHost("10.0.0.5:5060");
  ASSERT_EQ("", a->Register(kWait));
  ASSERT_EQ("", b->Register(kWait));
  std::vector<std::unique_ptr<SipPhone>> newer;
  if (c.kind == ReachedBy::PortsBeyond) {
    for (int i = 0; i < 32; ++i) {
      newer.push_back(rig_->Phone(kB, "newer" + std::to_string(i)));
      ASSERT_EQ("", newer.back()->Register(kWait));
    }
  }
  SipPhone& caller = c.kind == ReachedBy::NatCaller ? *b : *a;
  SipPhone& callee = c.kind == ReachedBy::NatCaller ? *a : *b;
  const std::vector<std::string> ids = {"by-user-1", "by-user-2", "by-user-3"};
  std::string why;
  auto first = Connect(caller, callee, ids[0], &why);
  ASSERT_TRUE(first) << why << "\n" << PhoneTrouble({a.get(), b.get()}, ids);
  auto second = Connect(caller, callee, ids[1], &why);
  ASSERT_TRUE(second) << why << "\n" << PhoneTrouble({a.get(), b.get()}, ids);
  // Each phone's own dialog of a call.
  const auto of = [&](Call& call, SipPhone& p) -> SipPhone::Dialog& {
    return &p == &caller ? call.caller : call.callee;
  };

  ASSERT_TRUE(rig_->Reset());
  auto third = Connect(*a, *b, ids[2], &why);
  EXPECT_TRUE(third) << "a new call after the reset: " << why;
  EXPECT_EQ("", ReInvite(*a, of(*first, *a), *b, of(*first, *b), "sendonly"));
  EXPECT_EQ("", ReInvite(*b, of(*first, *b), *a, of(*first, *a), "sendonly"));
  EXPECT_EQ("", Exchange(*a, of(*first, *a), *b, "BYE"));
  EXPECT_EQ("", ReInvite(*b, of(*second, *b), *a, of(*second, *a), "sendonly"));
  EXPECT_EQ("", ReInvite(*a, of(*second, *a), *b, of(*second, *b), "sendonly"));
  EXPECT_EQ("", Exchange(*b, of(*second, *b), *a, "BYE"));
  std::vector<std::pair<std::string, std::string>> tags = {
      {of(*first, *a).localTag, of(*first, *b).localTag},
      {of(*second, *a).localTag, of(*second, *b).localTag}};
  if (third) {
    EXPECT_EQ("", ReInvite(*b, third->callee, *a, third->caller, "sendonly"));
    EXPECT_EQ("", Exchange(*a, third->caller, *b, "BYE"));
    tags.emplace_back(third->caller.localTag, third->callee.localTag);
  }

  EXPECT_EQ("", PhoneTrouble({a.get(), b.get()}, ids));
  for (size_t i = 0; i < tags.size(); ++i) {
    EXPECT_EQ("", Join(ForeignRequests(*a, ids[i], tags[i].first)));
    EXPECT_EQ("", Join(ForeignRequests(*b, ids[i], tags[i].second)));
  }
  EXPECT_EQ("", Join(rig_->RegistrarHeardOthers()));
  EXPECT_EQ("", rig_->NoCallsInProgress());
}

INSTANTIATE_TEST_SUITE_P(Routers, ReachedByUserE2ETest,
                         ::testing::Values(ByUserCase{1, ReachedBy::NatCallee},
                                           ByUserCase{1, ReachedBy::NatCaller},
                                           ByUserCase{1, ReachedBy::PortsBeyond},
                                           ByUserCase{4, ReachedBy::NatCallee},
                                           ByUserCase{4, ReachedBy::NatCaller},
                                           ByUserCase{4, ReachedBy::PortsBeyond}),
                         ByUserName);

// A call's legs through the registrar, as phones behind NAT see them: every answer reaches the
// source of its own request, and a leg moves only by its own phone's accepted requests. One
// rig per test; each test runs its rows as calls of their own phones side by side.
class CallLegsE2ETest : public ::testing::TestWithParam<int> {
 protected:
  void Start(const std::map<std::string, std::string>& extra = {}) {
    QEN_SKIP_WITHOUT_KAMAILIO();
    rig_ = std::make_unique<Rig>(GetParam(), extra);
    ASSERT_EQ("", rig_->Ready());
  }
  // A phone of `user` on `ip`; behind NAT (its Via and Contact name `privateAt`, with or
  // without rport) unless privateAt is empty.
  SipPhone& Phone(const char* ip, const std::string& user, const std::string& privateAt = "",
                  bool rport = false) {
    phones_.push_back(rig_->Phone(ip, user));
    if (!privateAt.empty()) phones_.back()->BehindNat(privateAt, rport);
    return *phones_.back();
  }
  // The same phone after its NAT binding moved: a new port of its IP, the same private
  // address and registration.
  SipPhone& Moved(const SipPhone& old, const char* ip, const std::string& privateAt, bool rport) {
    SipPhone& moved = Phone(ip, old.User(), privateAt, rport);
    moved.SetRegistration(old.RegisterCallId(), old.RegisterCSeq());
    return moved;
  }
  // 32 phones registered on `ip` after the phone under test: its port is no longer among the
  // 32 newest of its IP.
  void PushOutPortsOf(const char* ip) {
    for (int i = 0; i < 32; ++i) {
      SipPhone& newer = Phone(ip, "newer" + std::to_string(i));
      ASSERT_EQ("", newer.Register(kWait));
    }
  }
  std::vector<SipPhone*> All() const {
    std::vector<SipPhone*> out;
    for (const auto& p : phones_) out.push_back(p.get());
    return out;
  }
  // How many datagrams `phone` got, after a short quiet time.
  static size_t Heard(SipPhone& phone) {
    phone.Drain(300ms);
    return phone.Log().size();
  }
  // A binding that moved away is sent nothing after it had heard `had` datagrams.
  static void ExpectNothingMoreAt(SipPhone& old, size_t had) {
    EXPECT_EQ(had, Heard(old)) << "the old binding was sent "
                               << old.Log().back().text.substr(0, 60);
  }

  // A stranger that registered its own user with calls' Call-IDs got nothing of the calls:
  // only the 200s to its REGISTERs.
  static void ExpectOnlyRegisterAnswersAt(SipPhone& stranger) {
    stranger.Drain(300ms);
    for (const SipPhone::Received& r : stranger.Log()) {
      EXPECT_TRUE(SipStatus(r.text) == 200 && SipCSeqMethod(r.text) == "REGISTER")
          << "the stranger got " << r.text.substr(0, r.text.find("\r\n")) << " of "
          << SipValue(r.text, "call-id", "i");
    }
  }

  std::unique_ptr<Rig> rig_;
  std::vector<std::unique_ptr<SipPhone>> phones_;
};

// After one side sent 8 or more requests in the call (the INVITE and 7 re-INVITEs: hold and
// resume; or 8 INFO digits), the other side's INFO, re-INVITE and BYE are each answered at
// its own source, and the first side gets no answer of them. The other side is a NAT'ed callee
// without rport (its Via names a private address) or a phone whose port 32 newer ports of its
// IP pushed out.
TEST_P(CallLegsE2ETest, AnswersReachTheirSourceHoweverManyRequestsTheOtherSideSent) {
  Start();
  struct Row {
    const char* name;
    bool natCallee;  // else beyond the 32 newest ports
    bool reInvites;  // else INFO digits
  };
  const Row rows[] = {{"nat-reinvites", true, true},
                      {"nat-infos", true, false},
                      {"ports-reinvites", false, true},
                      {"ports-infos", false, false}};
  std::vector<SipPhone*> callers;
  std::vector<SipPhone*> callees;
  for (size_t i = 0; i < std::size(rows); ++i) {
    callers.push_back(&Phone(kA, "caller" + std::to_string(i)));
    ASSERT_EQ("", callers.back()->Register(kWait));
    callees.push_back(rows[i].natCallee
                          ? &Phone(kD, "callee" + std::to_string(i),
                                   "10.0.1." + std::to_string(i + 10) + ":5060")
                          : &Phone(kB, "callee" + std::to_string(i)));
    ASSERT_EQ("", callees.back()->Register(kWait));
  }
  PushOutPortsOf(kB);

  std::vector<std::string> ids;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    SipPhone& a = *callers[i];
    SipPhone& b = *callees[i];
    ids.push_back(std::string("burst-") + row.name);
    std::string why;
    auto call = Connect(a, b, ids.back(), &why);
    if (!call) {
      ADD_FAILURE() << why;
      continue;
    }
    for (int n = 0; n < 7 && row.reInvites; ++n) {
      const char* direction = n % 2 == 0 ? "sendonly" : "sendrecv";
      ASSERT_EQ("", ReInvite(a, call->caller, b, call->callee, direction));
    }
    for (int n = 0; n < 8 && !row.reInvites; ++n) {
      ASSERT_EQ("", Exchange(a, call->caller, b, "INFO", {"Content-Type: application/dtmf-relay"},
                             "Signal=" + std::to_string(n) + "\r\nDuration=160\r\n"));
    }
    EXPECT_EQ("", Exchange(b, call->callee, a, "INFO", {"Content-Type: application/dtmf-relay"},
                           "Signal=9\r\nDuration=160\r\n"));
    EXPECT_EQ("", ReInvite(b, call->callee, a, call->caller, "sendonly"));
    EXPECT_EQ("", Exchange(b, call->callee, a, "BYE"));
    EXPECT_EQ("", Join(ForeignRequests(a, ids.back(), call->caller.localTag)));
    EXPECT_EQ("", Join(ForeignRequests(b, ids.back(), call->callee.localTag)));
  }
  EXPECT_EQ("", PhoneTrouble(All(), ids));
  ExpectOnlyTheBalancerHeardAndNoCallLeft(*rig_);
}

// A NAT'ed phone refreshes its registration 8 times (one Call-ID, as RFC 3261 10.2.4 has it),
// then its binding moves and it registers from the new one: the 200 reaches the new binding,
// and so does the next call to it; the old binding is sent nothing after the move. With and
// without rport.
TEST_P(CallLegsE2ETest, ARegistrationRefreshedManyTimesFollowsItsNewBinding) {
  Start();
  SipPhone& a = Phone(kA, "alice");
  ASSERT_EQ("", a.Register(kWait));
  std::vector<std::string> ids;
  for (const bool rport : {false, true}) {
    SCOPED_TRACE(rport ? "rport" : "no rport");
    const std::string user = rport ? "bob-rport" : "bob";
    const std::string privateAt = rport ? "10.0.2.6:5060" : "10.0.2.5:5060";
    SipPhone& old = Phone(kB, user, privateAt, rport);
    for (int n = 0; n < 9; ++n) ASSERT_EQ("", old.Register(kWait)) << "refresh " << n;
    const size_t oldHad = Heard(old);
    SipPhone& moved = Moved(old, kB, privateAt, rport);
    EXPECT_EQ("", moved.Register(kWait));
    ids.push_back("after-move-" + user);
    std::string why;
    auto call = Connect(a, moved, ids.back(), &why);
    EXPECT_TRUE(call) << why;
    if (call) {
      EXPECT_EQ("", Exchange(a, call->caller, moved, "BYE"));
    }
    ExpectNothingMoreAt(old, oldHad);
  }
  EXPECT_EQ("", PhoneTrouble(All(), ids));
  ExpectOnlyTheBalancerHeardAndNoCallLeft(*rig_);
}

// The moving-binding flows run at every router count, CallLegsE2ETest's others at 1 and 4.
class MovingLegE2ETest : public CallLegsE2ETest {};

// A NAT'ed phone's binding moves during a call. A caller (with and without rport) registers
// again from the new binding and puts the call on hold from there; a callee puts the call on
// hold from there without registering again; a caller or callee only registers again. Each
// request is accepted; the far side's next re-INVITE and BYE reach the new binding, the old
// one is sent nothing after the move. Each flow runs as it is, and with a reload of the
// unchanged settings or a reset between the call's start and the move.
TEST_P(MovingLegE2ETest, APhoneWhoseBindingMovesMidCallIsFollowedByItsOwnRequests) {
  Start();
  struct Row {
    const char* name;
    bool moverCalls;  // the moving phone is the caller, else the callee
    bool rport;
    bool reRegisters;
    const char* command;  // the operator's, after the call is up: "" for none
    bool holds = true;    // the moved phone puts the call on hold from its new binding
  };
  const Row rows[] = {{"caller", true, false, true, ""},
                      {"caller-rport", true, true, true, ""},
                      {"callee", false, false, false, ""},
                      {"caller-reload", true, false, true, "reload"},
                      {"caller-rport-reload", true, true, true, "reload"},
                      {"callee-reload", false, false, false, "reload"},
                      {"caller-reset", true, false, true, "reset"},
                      {"caller-rport-reset", true, true, true, "reset"},
                      {"callee-reset", false, false, false, "reset"},
                      {"caller-registers", true, false, true, "", false},
                      {"caller-rport-registers", true, true, true, "", false},
                      {"callee-registers", false, false, true, "", false},
                      {"caller-registers-reload", true, false, true, "reload", false}};
  std::vector<std::string> ids;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string privateAt = "10.0.3." + std::to_string(i + 10) + ":5060";
    SipPhone& far = Phone(kA, std::string("far-") + row.name);
    SipPhone& mover = Phone(kB, std::string("mover-") + row.name, privateAt, row.rport);
    ASSERT_EQ("", far.Register(kWait));
    ASSERT_EQ("", mover.Register(kWait));
    ids.push_back(std::string("moves-") + row.name);
    std::string why;
    auto call = row.moverCalls ? Connect(mover, far, ids.back(), &why)
                               : Connect(far, mover, ids.back(), &why);
    if (!call) {
      ADD_FAILURE() << why;
      continue;
    }
    SipPhone::Dialog& md = row.moverCalls ? call->caller : call->callee;
    SipPhone::Dialog& fd = row.moverCalls ? call->callee : call->caller;
    if (*row.command != '\0') {
      ASSERT_TRUE(rig_->Command(row.command)) << row.command << " was not answered OK";
    }
    const size_t oldHad = Heard(mover);
    SipPhone& moved = Moved(mover, kB, privateAt, row.rport);
    if (row.reRegisters) {
      EXPECT_EQ("", moved.Register(kWait));
    }
    if (row.holds) {
      EXPECT_EQ("", ReInvite(moved, md, far, fd, "sendonly"));
    }
    EXPECT_EQ("", ReInvite(far, fd, moved, md, "sendonly"));
    EXPECT_EQ("", Exchange(far, fd, moved, "BYE"));
    ExpectNothingMoreAt(mover, oldHad);
  }
  EXPECT_EQ("", PhoneTrouble(All(), ids));
  ExpectOnlyTheBalancerHeardAndNoCallLeft(*rig_);
}

// A call rings at a NAT'ed phone (no rport), or at one whose port 32 newer ports of its IP
// pushed out; an admin reset empties the balancer's tables; the caller hangs up. The
// registrar's CANCEL (its own Via alone) reaches the ringing phone, never the caller; the 487
// reaches the caller and its ACK the phone.
TEST_P(CallLegsE2ETest, ACancelAfterAResetReachesThePhoneThatRings) {
  Start();
  SipPhone& a = Phone(kA, "alice");
  SipPhone& nat = Phone(kD, "carol", "10.0.4.5:5060");
  SipPhone& pushed = Phone(kB, "dave");
  for (SipPhone* p : {&a, &nat, &pushed}) ASSERT_EQ("", p->Register(kWait));
  PushOutPortsOf(kB);
  struct Ringing {
    SipPhone* callee;
    std::string id;
    std::string invite;
    SipPhone::Received atCallee;
  };
  std::vector<Ringing> calls;
  for (SipPhone* callee : {&nat, &pushed}) {
    Ringing r{callee, "cancel-at-" + callee->User(), "", {}};
    r.invite = a.NewRequest("INVITE", callee->User(), r.id, kSdpType, Sdp(a, "sendrecv"));
    std::string why;
    auto got = Ring(a, *callee, r.invite, "ring-" + callee->User(), &why);
    ASSERT_TRUE(got) << why;
    r.atCallee = *got;
    calls.push_back(r);
  }
  ASSERT_TRUE(rig_->Reset());
  std::vector<std::string> ids;
  for (Ringing& r : calls) {
    SCOPED_TRACE(r.id);
    SipPhone& c = *r.callee;
    const std::string tag = "ring-" + c.User();
    ids.push_back(r.id);
    a.Send(a.CancelOf(r.invite));
    EXPECT_TRUE(a.AwaitAnswer(r.id, 200, "CANCEL", kWait)) << "the caller got no 200 to its CANCEL";
    auto cancel = c.AwaitRequest("CANCEL", r.id, kWait);
    if (!cancel) {
      ADD_FAILURE() << "the ringing phone got no CANCEL";
      continue;
    }
    c.SendAnswer(c.Answer(cancel->text, 200, "OK", tag), *cancel);
    c.SendAnswer(c.Answer(r.atCallee.text, 487, "Request Terminated", tag), r.atCallee);
    auto terminated = a.AwaitAnswer(r.id, 487, "INVITE", kWait);
    if (!terminated) {
      ADD_FAILURE() << "the caller got no 487";
      continue;
    }
    a.Send(a.AckOfFailure(r.invite, terminated->text));
    EXPECT_TRUE(c.AwaitRequest("ACK", r.id, kWait)) << "the ringing phone got no ACK of its 487";
  }
  EXPECT_EQ("", PhoneTrouble(All(), ids));
  for (const std::string& id : ids) {
    EXPECT_EQ(0, a.Count(id, [](const std::string& t) { return SipMethod(t) == "CANCEL"; }))
        << "the caller got the CANCEL of " << id;
  }
  ExpectOnlyTheBalancerHeardAndNoCallLeft(*rig_);
}

// With localdomain set, the balancer's Record-Routes name it by that name (the phones resolve
// it to the balancer): the ACK, re-INVITEs and BYE of a call through the record-routing
// registrar reach the far phone both ways, and the registrar never gets a request with the
// balancer's entry on top of its Route (it sends such a request back to the balancer). The
// servers' sockets listen on every address (on loopback only, here), so that the
// Record-Route toward the registrar carries the name too.
TEST_P(CallLegsE2ETest, WithALocalDomainTheInDialogRequestsReachTheFarPhone) {
  Start({{"localdomain", "localhost"}, {"upper_bindip", "*"}});
  SipPhone& a = Phone(kA, "alice");
  SipPhone& b = Phone(kB, "bob");
  for (SipPhone* p : {&a, &b}) {
    p->SetProxyName("localhost");
    ASSERT_EQ("", p->Register(kWait));
  }
  std::string why;
  auto call = Connect(a, b, "by-name", &why);
  ASSERT_TRUE(call) << why << "\n" << PhoneTrouble(All(), {"by-name"});
  EXPECT_EQ("", ReInvite(a, call->caller, b, call->callee, "sendonly"));
  EXPECT_EQ("", ReInvite(b, call->callee, a, call->caller, "sendonly"));
  EXPECT_EQ("", Exchange(a, call->caller, b, "BYE"));
  EXPECT_EQ("", PhoneTrouble(All(), {"by-name"}));
  ExpectOnlyTheBalancerHeardAndNoCallLeft(*rig_);
}

// A stranger with an account of its own registers it with the Call-ID of a call between
// alice and bob (a NAT'ed phone without rport): the registrar accepts it. The call's
// re-INVITEs and BYE still reach alice and bob, so do their new calls to each other; the
// stranger gets the 200 to its REGISTER and nothing else.
TEST_P(CallLegsE2ETest, AStrangersRegisterWithACallsCallIdMovesNothingOfTheCall) {
  Start();
  SipPhone& a = Phone(kA, "alice");
  SipPhone& b = Phone(kB, "bob", "10.0.5.5:5060");
  SipPhone& stranger = Phone(kC, "mallory");
  for (SipPhone* p : {&a, &b}) ASSERT_EQ("", p->Register(kWait));
  const std::vector<std::string> ids = {"registered-over", "after-register-1",
                                        "after-register-2"};
  std::string why;
  auto call = Connect(a, b, ids[0], &why);
  ASSERT_TRUE(call) << why;
  stranger.SetRegistration(ids[0], 0);
  ASSERT_EQ("", stranger.Register(kWait));

  EXPECT_EQ("", ReInvite(a, call->caller, b, call->callee, "sendonly"));
  EXPECT_EQ("", ReInvite(b, call->callee, a, call->caller, "sendonly"));
  auto toBob = Connect(a, b, ids[1], &why);
  EXPECT_TRUE(toBob) << "alice's new call: " << why;
  auto toAlice = Connect(b, a, ids[2], &why);
  EXPECT_TRUE(toAlice) << "bob's new call: " << why;
  EXPECT_EQ("", Exchange(b, call->callee, a, "BYE"));
  if (toBob) {
    EXPECT_EQ("", Exchange(b, toBob->callee, a, "BYE"));
  }
  if (toAlice) {
    EXPECT_EQ("", Exchange(b, toAlice->caller, a, "BYE"));
  }

  EXPECT_EQ("", PhoneTrouble(All(), ids));
  ExpectOnlyRegisterAnswersAt(stranger);
  ExpectOnlyTheBalancerHeardAndNoCallLeft(*rig_);
}

// A NAT'ed caller's INVITE is refused (its callee is not registered yet); a reset; the
// caller's binding moves; a stranger registers its own user with the call's Call-ID first.
// The caller tries again from its new binding (the same Call-ID and tag, the next CSeq, as
// after a challenge) and the callee answers: the callee's re-INVITE and BYE reach the
// caller's new binding, the old one and the stranger get nothing of the call.
TEST_P(CallLegsE2ETest, ACallerRetryingFromANewBindingAfterAStrangersRegisterIsFollowed) {
  Start();
  const std::string privateAt = "10.0.7.20:5060";
  SipPhone& caller = Phone(kB, "roamer", privateAt);
  SipPhone& callee = Phone(kA, "late");
  SipPhone& stranger = Phone(kC, "mallory");
  ASSERT_EQ("", caller.Register(kWait));
  const std::string id = "retried-after-reset";
  const std::string first =
      caller.NewRequest("INVITE", callee.User(), id, kSdpType, Sdp(caller, "sendrecv"));
  caller.Send(first);
  auto refused = caller.AwaitAnswer(id, 404, "INVITE", kWait);
  ASSERT_TRUE(refused) << "the first INVITE was not refused";
  caller.Send(caller.AckOfFailure(first, refused->text));
  ASSERT_TRUE(rig_->Reset());
  const size_t oldHad = Heard(caller);
  SipPhone& moved = Moved(caller, kB, privateAt, false);
  stranger.SetRegistration(id, 0);
  ASSERT_EQ("", stranger.Register(kWait));
  ASSERT_EQ("", callee.Register(kWait));

  // The retry: the first INVITE's From tag and the next CSeq, from the new binding.
  std::string retry =
      moved.NewRequest("INVITE", callee.User(), id, kSdpType, Sdp(moved, "sendrecv"));
  const std::string tag = SipTag(SipValue(first, "from", "f"));
  const size_t fromAt = retry.find("\r\nFrom: ");
  const size_t tagAt = retry.find(";tag=", fromAt);
  retry.replace(tagAt + 5, retry.find("\r\n", tagAt) - tagAt - 5, tag);
  retry.replace(retry.find("CSeq: 1 INVITE"), 14, "CSeq: 2 INVITE");
  std::string why;
  auto ringing = Ring(moved, callee, retry, "callee-" + id, &why);
  ASSERT_TRUE(ringing) << why;
  auto call = Answered(moved, callee, retry, *ringing, "callee-" + id, &why);
  ASSERT_TRUE(call) << why;
  EXPECT_EQ("", ReInvite(callee, call->callee, moved, call->caller, "sendonly"));
  EXPECT_EQ("", Exchange(callee, call->callee, moved, "BYE"));
  ExpectNothingMoreAt(caller, oldHad);

  EXPECT_EQ("", PhoneTrouble(All(), {id}));
  ExpectOnlyRegisterAnswersAt(stranger);
  ExpectOnlyTheBalancerHeardAndNoCallLeft(*rig_);
}

INSTANTIATE_TEST_SUITE_P(Routers, CallLegsE2ETest, ::testing::Values(1, 4), RoutersName);
INSTANTIATE_TEST_SUITE_P(Routers, MovingLegE2ETest, ::testing::Values(1, 2, 4, 8), RoutersName);

// Phones that answer every call by themselves, on loopback addresses with many ports each:
// each registers through the balancer as user "bank<n>", then answers an INVITE with 180 and
// 200, takes the ACK and answers a BYE with 200. One thread serves all their sockets and
// counts what they got; a BYE of the balancer's own clean-up (Reason "qen transaction
// timeout") is counted apart.
class PhoneBank {
 public:
  PhoneBank(const std::vector<std::string>& ips, int perIp, const std::string& proxy)
      : proxy_(proxy) {
    for (const std::string& ip : ips) {
      for (int i = 0; i < perIp; ++i) {
        Phone p;
        p.ip = ip;
        p.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        if (p.fd < 0 || bind(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          throw std::runtime_error("phone bank: bind failed on " + ip);
        }
        socklen_t len = sizeof a;
        getsockname(p.fd, reinterpret_cast<sockaddr*>(&a), &len);
        p.port = ntohs(a.sin_port);
        p.user = "bank" + std::to_string(phones_.size());
        phones_.push_back(p);
      }
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~PhoneBank() {
    stop_ = true;
    thread_.join();
    for (const Phone& p : phones_) close(p.fd);
  }
  PhoneBank(const PhoneBank&) = delete;
  PhoneBank& operator=(const PhoneBank&) = delete;

  std::vector<std::string> Users() const {
    std::vector<std::string> users;
    for (const Phone& p : phones_) users.push_back(p.user);
    return users;
  }
  // Registers every phone; true when all got their 200 within `limit`.
  bool RegisterAll(std::chrono::milliseconds limit) {
    for (size_t i = 0; i < phones_.size(); ++i) {
      const Phone& p = phones_[i];
      const std::string address = p.ip + ":" + std::to_string(p.port);
      const std::string aor = "<sip:" + p.user + "@" + kDomain + ">";
      const std::string t = "REGISTER sip:" + std::string(kDomain) + " SIP/2.0\r\n" +
                            "Via: SIP/2.0/UDP " + address + ";rport;branch=z9hG4bK-reg" +
                            std::to_string(i) + "\r\nMax-Forwards: 70\r\nFrom: " + aor + ";tag=r" +
                            std::to_string(i) + "\r\nTo: " + aor + "\r\nCall-ID: bankreg-" +
                            std::to_string(i) + "\r\nCSeq: 1 REGISTER\r\nContact: <sip:" + p.user +
                            "@" + address + ">\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
      Send(p, proxy_, t);
      // A few at a time: the registrar is one of the tests' peers, not a load target.
      if (i % 20 == 19) std::this_thread::sleep_for(50ms);
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    while (registered_.load() < static_cast<int>(phones_.size()) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    return registered_.load() == static_cast<int>(phones_.size());
  }
  int Answered() const { return answered_.load(); }
  int Acked() const { return acked_.load(); }
  int Byes() const { return byes_.load(); }
  int TimeoutByes() const { return timeoutByes_.load(); }

 private:
  struct Phone {
    std::string ip;
    uint16_t port = 0;
    std::string user;
    int fd = -1;
  };

  static void Send(const Phone& p, const std::string& to, const std::string& text) {
    const size_t colon = to.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(to.substr(colon + 1))));
    inet_pton(AF_INET, to.substr(0, colon).c_str(), &a.sin_addr);
    sendto(p.fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  void Serve() {
    std::vector<pollfd> fds;
    for (const Phone& p : phones_) fds.push_back({p.fd, POLLIN, 0});
    while (!stop_.load()) {
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        Take(phones_[i], std::string(buf, static_cast<size_t>(n)),
             std::string(ip) + ":" + std::to_string(ntohs(from.sin_port)));
      }
    }
  }

  // What a phone does with a datagram from `from`.
  void Take(const Phone& p, const std::string& text, const std::string& from) {
    const int status = SipStatus(text);
    if (status == 200 && SipCSeqMethod(text) == "REGISTER") {
      ++registered_;
      return;
    }
    if (status != 0) return;
    const std::string method = SipMethod(text);
    if (method == "INVITE") {
      Send(p, from, Reply(p, text, 180, "Ringing"));
      Send(p, from, Reply(p, text, 200, "OK"));
      ++answered_;
    } else if (method == "ACK") {
      ++acked_;
    } else if (method == "BYE") {
      Send(p, from, Reply(p, text, 200, "OK"));
      ++byes_;
      if (text.find("qen transaction timeout") != std::string::npos) ++timeoutByes_;
    }
  }

  static std::string Reply(const Phone& p, const std::string& request, int status,
                           const std::string& reason) {
    std::string t = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
    for (const std::string& line : SipLines(request)) {
      const std::string name = line.substr(0, line.find(':'));
      if (name == "Via" || name == "Record-Route" || name == "From" || name == "Call-ID" ||
          name == "CSeq") {
        t += line + "\r\n";
      } else if (name == "To") {
        t += line + (SipTag(line.substr(3)).empty() ? ";tag=bank" + std::to_string(p.port) : "") +
             "\r\n";
      }
    }
    if (SipMethod(request) == "INVITE") {
      t += "Contact: <sip:" + p.user + "@" + p.ip + ":" + std::to_string(p.port) + ">\r\n";
    }
    return t + "Content-Length: 0\r\n\r\n";
  }

  std::string proxy_;
  std::vector<Phone> phones_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> registered_{0};
  std::atomic<int> answered_{0};
  std::atomic<int> acked_{0};
  std::atomic<int> byes_{0};
  std::atomic<int> timeoutByes_{0};
};

// Four routers, an admin reset, then a caller behind the registrar calls 200 registered phones
// (none of which has sent anything since the reset) at 20 calls per second and holds each
// answered call. The clean-up's rule for unanswered calls ends a call still in set-up after
// twice keeptransactionshort (here 5 s instead of 120 s, so that a hold of 20 s instead of
// 300 s passes it): no call is ended by the balancer, every call is ended by its caller.
TEST(RegistrarResetE2ETest, CallsToPhonesAfterAResetAreNeverCutByTheBalancer) {
  QEN_SKIP_WITHOUT_KAMAILIO();
  QEN_SKIP_WITHOUT_SIPP();
  Rig rig(4, {{"keeptransactionshort", "5"}});
  ASSERT_EQ("", rig.Ready());
  std::vector<std::string> ips;
  for (int host = 2; host <= 9; ++host) ips.push_back("127.0.0." + std::to_string(host));
  PhoneBank bank(ips, 25, rig.Proxy());
  ASSERT_TRUE(bank.RegisterAll(30s)) << "not every phone registered";
  ASSERT_TRUE(rig.Reset());

  std::string users = "SEQUENTIAL\n";
  for (const std::string& u : bank.Users()) users += u + ";\n";
  WriteFile(rig.dir.File("users.csv"), users);
  const std::string registrar = "127.0.0.1:" + std::to_string(rig.registrar->Port());
  const int rc = RunSipp({registrar,
                          "-sf",
                          SippScenario("registrar_caller.xml"),
                          "-inf",
                          rig.dir.File("users.csv"),
                          "-i",
                          "127.0.0.1",
                          "-p",
                          std::to_string(FreePort()),
                          "-m",
                          "200",
                          "-r",
                          "20",
                          "-d",
                          "20000",
                          "-nostdin",
                          "-trace_err",
                          "-timeout",
                          "120s",
                          "-timeout_error"},
                         rig.dir.path(), 150s);
  EXPECT_EQ(0, rc) << SippErrors(rig.dir.path());
  EXPECT_EQ(200, bank.Answered());
  EXPECT_EQ(0, bank.TimeoutByes()) << "calls cut by the balancer's clean-up";
  EXPECT_EQ(200, bank.Byes());
  EXPECT_EQ("", rig.NoCallsInProgress());
}

// The registrar's configuration is valid for the Kamailio installed.
TEST(RegistrarConfigE2ETest, KamailioAcceptsTheConfiguration) {
  QEN_SKIP_WITHOUT_KAMAILIO();
  TempDir dir;
  Process check({"/usr/sbin/kamailio", "-c", "-f", KamailioRegistrar::ConfigFile(), "-l",
                 "udp:127.0.0.1:" + std::to_string(FreePort()), "-w", dir.path(), "-Y", dir.path()},
                dir.path());
  EXPECT_EQ(std::optional<int>(0), check.Wait(30s)) << check.Output();
}

}  // namespace
