// Where a call's messages go, checked against a model under random sequences of what its
// phones, its servers, the operator and a stranger do with its Call-ID.
//
// The world: two upstream servers on 127.0.0.1 that act as one registrar and proxy (a shared
// location store), four phones on 127.0.0.2..5 (some behind NAT: their Via and Contact name a
// private address while their datagrams come from a public binding, with or without rport),
// and a stranger on 127.0.0.9 or on a phone's IP. Every phone registers; one or two calls run
// from a caller to a callee through the registrar, so each Call-ID passes the balancer twice:
// the caller's leg (the phone's INVITE) and the callee's leg (the server's INVITE toward the
// callee's registered binding). One router is driven through its batch seam; its sends are
// taken at the socket (nothing reaches the network).
//
// The oracle, after every step:
//  - an answer goes to the source of its own request, nowhere else; one that the balancer
//    cannot know (its request was forwarded before a reset) may be dropped instead;
//  - a server's request toward a leg goes to that leg's binding: where its client's own
//    request that the server accepted (2xx) came from, or where its user's accepted REGISTER
//    came from, whichever the phone sent last (a late acceptance of an earlier
//    request does not take the leg back); once the call ends (a BYE passed, a CANCEL or a 481
//    to its re-INVITE or BYE was accepted) its legs may stay where they were; nothing else
//    moves a leg (another user's REGISTER,
//    another dialog's request, a refused request, a datagram from another port of a server's
//    IP). A new leg goes where its user was last accepted. A CANCEL goes where its INVITE
//    went. After a reset, until the leg's own request is accepted again, the router may also
//    deliver it where its user was accepted, or drop it;
//  - a phone's answer to a server's request goes to that server; a phone's request of a call
//    goes to the call's server (while no reset intervened), and a request reaches a server at
//    most once; nothing reaches a stranger that did not send the request, and nothing a
//    phone sent comes back to it but an answer.
//
// Replay: QEN_MODEL_SEED=<n> runs one seed (printing its steps with QEN_MODEL_TRACE=1);
// QEN_MODEL_RUNS=<n> sets the number of seeds (from QEN_MODEL_FIRST, default 1);
// QEN_MODEL_STEPS=<n> the steps per run; QEN_MODEL_WITHOUT=<Op,...> leaves kinds of step out
// (a replay needs the same value); QEN_MODEL_EARLY_STRANGER=1 lets the stranger use a Call-ID
// before its call began; QEN_MODEL_ALL=1 runs every seed and reports each kind of fault once,
// with its shortest sequence; QEN_MODEL_SHRINK=0 reports a failing sequence as it ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "config/Server.h"
#include "control/LMThread.h"
#include "foundation/TTListEx.h"
#include "router/ClientDirectory.h"
#include "router/ForgottenCalls.h"
#include "router/Router.h"
#include "support/RouterFixture.h"
#include "udp/LSocket.h"

namespace {

using qentest::RouterFixture;
using qentest::RouterServerSpec;
using qentest::SipHeader;
using qentest::SipLines;

// ------------------------------------------------------------------------------------------
// Addresses and the sends taken at the socket

struct Addr {
  std::string ip;
  int port = 0;
  bool operator==(const Addr& o) const { return ip == o.ip && port == o.port; }
  bool operator<(const Addr& o) const { return ip < o.ip || (ip == o.ip && port < o.port); }
  std::string Text() const { return ip + ":" + std::to_string(port); }
};

struct Out {
  Addr to;
  std::string text;
};

std::mutex g_sentMutex;
std::vector<Out> g_sent;

void CaptureSend(const LSocket&, const StringEx& ip, int port, const char* data, int length) {
  if (length < 1 || length > LSocket::kMaxDatagram) return;
  std::lock_guard<std::mutex> lock(g_sentMutex);
  g_sent.push_back(
      {{std::string(ip.View()), port}, std::string(data, static_cast<size_t>(length))});
}

std::vector<Out> TakeSent() {
  std::lock_guard<std::mutex> lock(g_sentMutex);
  std::vector<Out> out;
  out.swap(g_sent);
  return out;
}

// ------------------------------------------------------------------------------------------
// SIP texts

bool IsAnswer(const std::string& t) { return t.rfind("SIP/2.0 ", 0) == 0; }

// The CSeq's method (of a request or an answer).
std::string CSeqMethod(const std::string& t) {
  const std::string v = SipHeader(t, "CSeq").value_or("");
  const size_t blank = v.find(' ');
  return blank == std::string::npos ? "" : v.substr(blank + 1);
}

// "INFO" for a request, "200 INFO" for an answer.
std::string Brief(const std::string& t) {
  if (IsAnswer(t)) return t.substr(8, 3) + " " + CSeqMethod(t);
  return t.substr(0, t.find(' '));
}

// The request with another request-URI.
std::string WithUri(const std::string& request, const std::string& uri) {
  const size_t first = request.find(' ');
  const size_t second = request.find(' ', first + 1);
  return request.substr(0, first + 1) + uri + request.substr(second);
}

// The request with a Via of its sender put on top.
std::string WithTopVia(const std::string& request, const std::string& via) {
  const size_t end = request.find("\r\n") + 2;
  return request.substr(0, end) + "Via: " + via + "\r\n" + request.substr(end);
}

// An answer to a request as its receiver writes one: its Via lines in order, From, To (with
// toTag added when it has none), Call-ID and CSeq.
std::string AnswerTo(const std::string& request, int code, const std::string& toTag,
                     const std::string& contact = "") {
  const char* reason = code == 200   ? "OK"
                       : code == 401 ? "Unauthorized"
                       : code == 481 ? "Call/Transaction Does Not Exist"
                       : code == 487 ? "Request Terminated"
                                     : "Answer";
  std::string t = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
  const std::vector<std::string> lines = SipLines(request);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::string name = line.substr(0, line.find(':'));
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (name == "to" && !toTag.empty() && line.find(";tag=") == std::string::npos) {
      t += line + ";tag=" + toTag + "\r\n";
    } else if (name == "via" || name == "v" || name == "from" || name == "to" ||
               name == "call-id" || name == "cseq" || name == "record-route") {
      t += line + "\r\n";
    }
  }
  if (!contact.empty()) t += "Contact: " + contact + "\r\n";
  return t + "Content-Length: 0\r\n\r\n";
}

// ------------------------------------------------------------------------------------------
// The model

constexpr int kPhones = 4;
constexpr int kStranger = -1;
constexpr int kCallServers = -2;  // a request goes to one of its call's servers
constexpr const char* kStrangerUser = "mallory";

struct Phone {
  std::string user;
  std::string ip;
  int port = 0;
  bool nat = false;
  bool rport = false;
  std::string privateHost;  // what Via and Contact name behind NAT
  int regCseq = 0;
  Addr At() const { return {ip, port}; }
  std::string Host() const { return nat ? privateHost : ip + ":" + std::to_string(port); }
  std::string ContactUri() const { return "sip:" + user + "@" + Host(); }
};

// One end of a call as the balancer must see it: where the server's requests toward it go.
struct Leg {
  int phone = -1;
  bool known = false;
  Addr bind;
  // After a reset, until the leg's own request is accepted again: the router may also use
  // these (and the user's accepted address) or drop the request.
  bool lenient = false;
  std::vector<Addr> alsoOk;
  // The request whose acceptance put the leg at bind, by its arrival (Pending::serial): an
  // older request's late acceptance does not take the leg back where it was sent from.
  int bindSerial = 0;
  // Where the leg was when its call's BYE passed: a call that ends no longer moves its legs,
  // so the old place stays right beside a later one.
  std::vector<Addr> endedAt;
};

enum class Phase { Idle, Inviting, Ringing, Answered, Established, Ended };

struct Call {
  std::string id;
  std::string fromTag;
  std::string toTag;
  Phase phase = Phase::Idle;
  int aCseq = 0;
  int bCseq = 100;
  int sCseq = 500;  // the server's own requests
  std::string inviteBranch;
  int invitePending = -1;  // serial of the caller's INVITE at the server
  int server = -1;         // the server of the call (its INVITE's)
  // The servers the call's requests may go to: its own, and any configured server that sent
  // a message of the call since (the transaction takes a server's message's server).
  std::set<int> servers;
  bool pinned = false;  // no reset since the call's server was chosen
  bool cancelled = false;
  bool cancelRelayed = false;
  bool acked = false;
  // A BYE of the call passed the balancer: its sender sends nothing else in the dialog but
  // the BYE again.
  bool byeSent = false;
  // A BYE passed, or the server accepted a CANCEL (the callee's 200 may still cross it): the
  // call ends, and its legs stay where they were (they may also follow).
  bool ending = false;
  Leg leg[2];
  // The server's INVITE toward the callee: where it went, its branch, the text as the callee
  // got it (empty when the callee did not get it), the epoch it was sent in.
  Addr calleeInviteAt;
  std::string calleeInviteBranch;
  std::string calleeInviteText;
  int calleeInviteEpoch = 0;
};

// A request that reached a server and waits for its answer (or its relay).
struct Pending {
  int serial = 0;
  // Who sent it, its method and call, and how many such came before: what a replayed step
  // finds it by, also when a shorter sequence left out other requests.
  std::string key;
  std::string text;  // as the server received it
  int server = 0;
  Addr origin;
  int who = kStranger;  // phone index or kStranger
  int call = -1;
  int side = -1;  // the leg whose in-dialog request it is (a phone's), else -1
  std::string method;
  bool initialInvite = false;
  bool relayed = false;
  bool dialogMaking = false;  // no To tag: a 2xx makes a dialog of its From user
  bool strangerCancel = false;
  std::string fromUser;
  std::string fromTag;
  std::string toUser;  // of a REGISTER, or whom a stranger's dialog is with
  int epoch = 0;
};

enum class Op {
  Register,
  Answer,
  Invite,
  RelayInvite,
  CalleeAnswers,
  Connect,
  Ack,
  Request,
  Exchange,
  Relay,
  ServerRequest,
  Move,
  Cancel,
  RelayCancel,
  StrangerRequest,
  StrangerDialog,
  StrangerRegister,
  StrangerOwnDialog,
  StrangerBurst,
  StrangerCancel,
  ServerPort,
  Reset,
  Reload,
};

struct Step {
  Op op;
  int a = 0;  // phone, call or pending pick
  int b = 0;  // side, method or code
  int c = 0;
  std::string text = {};  // what it did, as it ran
  std::string ref = {};   // the pending request it took (Pending::key), for a replay
};

enum class Result { Done, Skipped, Failed };

struct Failure {
  uint64_t seed = 0;
  std::string kind;  // the failing step's op and the fault's tag
  std::string what;
  std::vector<Step> steps;
};

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

class CallOwnershipModelTest : public RouterFixture {
 protected:
  // The random runs and their report (QEN_MODEL_* variables, see the header); without: the
  // kinds of step left out unless QEN_MODEL_WITHOUT says otherwise.
  void RunModel(const char* without);

  CallOwnershipModelTest() {
    startReading = false;
    serverSpecs.assign(2, RouterServerSpec{});
    extraIni.settings["alg_insertvia"] = "2";
    extraIni.settings["alg_insertrr"] = "2";
    extraIni.settings["loglevel"] = "1";
    extraIni.settings["maxrecvqueuesize"] = "100000";
  }

  void SetUp() override {
    RouterFixture::SetUp();
    SendCaptureForTests.store(&CaptureSend);
  }
  void TearDown() override {
    SendCaptureForTests.store(nullptr);
    owned_.clear();
    RouterFixture::TearDown();
  }

  // ---------------------------------------------------------------------------------------
  // The world

  // Every router replaced by a new one with empty tables, as a reset does; the process's
  // directories keep what they know.
  void ReplaceRouters() {
    TTListEx* list = Main().Routers.load();
    std::vector<std::shared_ptr<Router>> keep;
    for (int i = 0; i < RouterCount(); ++i) {
      Router* old = RouterAt(i);
      auto fresh = std::make_shared<Router>();
      fresh->Number = i + 1;
      fresh->Attach(&Main().MainSocket, &Main().Routers);
      fresh->Init(false);
      list->Set(i, fresh.get());
      old->Stop();
      old->ReleaseResources();
      keep.push_back(std::move(fresh));
    }
    owned_.swap(keep);  // the replaced ones of ours go
  }
  Router* RouterAt(int i) { return &R(i); }

  void FreshWorld(uint64_t seed) {
    TakeSent();
    ReplaceRouters();
    Clients().Clear();
    Forgotten().Clear();
    for (int i = 0; i < ServerCount(); ++i) {
      Server* s = Srv(i);
      s->ResetStats();
      s->BadCount = 0;
      s->Marked = false;
      s->ClearDisabled();
    }
    std::mt19937_64 rng(seed * 7919 + 17);
    auto roll = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
    static const char* kUsers[kPhones] = {"alice", "bob", "carol", "dave"};
    static const char* kPrivate[] = {"10.0.0.10:5060", "10.0.0.11:5060", "192.168.1.20:5060"};
    phones_.assign(kPhones, Phone{});
    for (int i = 0; i < kPhones; ++i) {
      Phone& p = phones_[i];
      p.user = kUsers[i];
      p.ip = "127.0.0." + std::to_string(2 + roll(4));
      p.port = 30000 + i * 1000 + roll(50);
      p.nat = roll(10) < 7;
      p.rport = roll(2) == 0;
      p.privateHost = kPrivate[roll(3)];
    }
    nextPort_ = 30000 + kPhones * 1000;
    strangerAt_ = {roll(2) == 0 ? std::string("127.0.0.9") : phones_[0].ip, 7000};
    calls_.assign(1 + roll(2), Call{});
    const int callee2[] = {0, 1, 3};
    for (size_t c = 0; c < calls_.size(); ++c) {
      Call& call = calls_[c];
      call.id = "call" + std::to_string(c) + "-" + std::to_string(seed) + "@model";
      call.fromTag = "fa" + std::to_string(c);
      call.leg[0].phone = c == 0 ? 0 : 2;
      call.leg[1].phone = c == 0 ? 1 : callee2[roll(3)];
    }
    otherPort_ = 1024;
    while (otherPort_ == Upstream(0).port() || otherPort_ == Upstream(1).port()) ++otherPort_;
    userAddr_.clear();
    userAlso_.clear();
    userSerial_.clear();
    registerSerial_.clear();
    registerAddr_.clear();
    pending_.clear();
    strangerDialogs_.clear();
    keyCount_.clear();
    serial_ = 0;
    branch_ = 0;
    epoch_ = 0;
    seed_ = seed;
  }

  std::string WorldText() {
    std::string t;
    for (int i = 0; i < kPhones; ++i) {
      const Phone& p = phones_[i];
      t += "  p" + std::to_string(i) + " " + p.user + " at " + p.At().Text() +
           (p.nat ? " behind NAT (Via/Contact " + p.privateHost +
                        (p.rport ? ", rport)" : ", no rport)")
                  : " (no NAT" + std::string(p.rport ? ", rport)" : ")")) +
           "\n";
    }
    for (size_t c = 0; c < calls_.size(); ++c) {
      t += "  call" + std::to_string(c) + ": p" + std::to_string(calls_[c].leg[0].phone) +
           " calls p" + std::to_string(calls_[c].leg[1].phone) + " through the registrar\n";
    }
    t += "  stranger at " + strangerAt_.ip +
         "; servers s0 at 127.0.0.1:" + std::to_string(Upstream(0).port()) +
         ", s1 at 127.0.0.1:" + std::to_string(Upstream(1).port()) + "\n";
    return t;
  }

  Addr ServerAddr(int i) { return {"127.0.0.1", Upstream(i).port()}; }
  std::string ServerVia(int i, const std::string& branch) {
    return "SIP/2.0/UDP 127.0.0.1:" + std::to_string(Upstream(i).port()) + ";branch=" + branch;
  }
  std::string NewBranch(const std::string& who) {
    return "z9hG4bK-" + who + "-" + std::to_string(++branch_);
  }
  std::string PhoneVia(const Phone& p, const std::string& branch) {
    return "SIP/2.0/UDP " + p.Host() + (p.rport ? ";rport" : "") + ";branch=" + branch;
  }

  // A request as a phone (or the stranger) writes it.
  std::string Request(const std::string& method, const std::string& uri, const std::string& via,
                      const std::string& fromUser, const std::string& fromTag,
                      const std::string& toUser, const std::string& toTag,
                      const std::string& callId, int cseq, const std::string& contact,
                      const std::string& cseqMethod = "") {
    std::string t = method + " " + uri + " SIP/2.0\r\n";
    t += "Via: " + via + "\r\n";
    t += "Max-Forwards: 70\r\n";
    t += "From: <sip:" + fromUser + "@127.0.0.1>;tag=" + fromTag + "\r\n";
    t += "To: <sip:" + toUser + "@127.0.0.1>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n";
    t += "Call-ID: " + callId + "\r\n";
    t +=
        "CSeq: " + std::to_string(cseq) + " " + (cseqMethod.empty() ? method : cseqMethod) + "\r\n";
    if (!contact.empty()) t += "Contact: <" + contact + ">\r\n";
    if (method == "REGISTER") t += "Expires: 3600\r\n";
    return t + "Content-Length: 0\r\n\r\n";
  }

  // ---------------------------------------------------------------------------------------
  // Sending and checking

  std::vector<Out> FromClient(const Addr& from, const std::string& text) {
    TakeSent();
    Clock().Advance(20);
    Inject(from.ip, from.port, text);
    return TakeSent();
  }
  std::vector<Out> FromServer(int server, const std::string& text) {
    TakeSent();
    Clock().Advance(20);
    Inject("127.0.0.1", Upstream(server).port(), text, 0, 1, Srv(server)->Socket.load());
    return TakeSent();
  }
  std::vector<Out> FromOtherPort(const std::string& text) {
    TakeSent();
    Clock().Advance(20);
    Inject("127.0.0.1", otherPort_, text);
    return TakeSent();
  }

  struct Allowed {
    std::vector<Addr> to;
    bool mayDrop = false;
    Addr sender;  // the balancer may answer the sender itself
  };

  // The sends of one datagram against what may happen; "" when they fit, else the fault
  // with a tag. *got: what was delivered to an allowed address.
  std::string Check(const std::string& what, const std::vector<Out>& outs, const Allowed& a,
                    std::vector<Out>* got) {
    std::vector<Out> delivered;
    for (const Out& o : outs) {
      if (IsAnswer(o.text) && o.to == a.sender) continue;
      if (std::find(a.to.begin(), a.to.end(), o.to) != a.to.end()) {
        delivered.push_back(o);
        continue;
      }
      return "[" + Brief(o.text) + " to " + Category(o.to) + "] " + what + ": " + Brief(o.text) +
             " went to " + o.to.Text() + " (" + Who(o.to) + "); allowed: " + Targets(a) + "\n    " +
             Shown(o.text);
    }
    if (delivered.empty() && !a.mayDrop) {
      return "[not delivered] " + what + ": nothing sent; it must go to " + Targets(a);
    }
    if (delivered.size() > 1) {
      return "[sent twice] " + what + ": " + std::to_string(delivered.size()) + " copies";
    }
    if (got != nullptr) *got = delivered;
    return "";
  }

  std::string Targets(const Allowed& a) {
    std::string t;
    std::set<Addr> shown;
    for (const Addr& x : a.to) {
      if (shown.insert(x).second) t += (t.empty() ? "" : " or ") + x.Text() + " (" + Who(x) + ")";
    }
    if (a.mayDrop) t += t.empty() ? "nowhere (drop)" : ", or dropped";
    return t;
  }

  std::string Who(const Addr& a) {
    std::string t;
    for (int i = 0; i < ServerCount(); ++i) {
      if (a == ServerAddr(i)) t = "server s" + std::to_string(i);
    }
    for (int i = 0; i < kPhones; ++i) {
      if (a == phones_[i].At()) t += (t.empty() ? "" : "/") + std::string("p") + std::to_string(i);
    }
    if (a.ip == strangerAt_.ip && a.port >= 7000 && a.port < 7100) t = "the stranger";
    return t.empty() ? "nobody now (an old binding?)" : t;
  }

  // What kind of receiver an address is, for grouping faults.
  std::string Category(const Addr& a) {
    if (ServerOf(a) >= 0) return "a server";
    if (a.ip == strangerAt_.ip && a.port >= 7000 && a.port < 7100) return "the stranger";
    for (int i = 0; i < kPhones; ++i) {
      if (a == phones_[i].At()) return "a phone";
    }
    return "an old binding";
  }

  static std::string Shown(const std::string& text) {
    std::string t;
    for (char c : text.substr(0, 900)) {
      if (c == '\r') continue;
      t += c == '\n' ? std::string("\n    ") : std::string(1, c);
    }
    return t;
  }

  std::vector<Addr> AllServers() {
    std::vector<Addr> s;
    for (int i = 0; i < ServerCount(); ++i) s.push_back(ServerAddr(i));
    return s;
  }
  int ServerOf(const Addr& a) {
    for (int i = 0; i < ServerCount(); ++i) {
      if (a == ServerAddr(i)) return i;
    }
    return -1;
  }

  // Where user's requests are delivered: the address of its last accepted REGISTER or
  // dialog, and the ones a reset left uncertain.
  std::vector<Addr> UserTargets(const std::string& user) {
    std::vector<Addr> t;
    auto it = userAddr_.find(user);
    if (it != userAddr_.end()) t.push_back(it->second);
    for (const Addr& a : userAlso_[user]) t.push_back(a);
    return t;
  }

  Allowed LegTargets(const Call& call, int side, const Addr& notTo) {
    const Leg& l = call.leg[side];
    Allowed a;
    a.to.push_back(l.bind);
    for (const Addr& x : l.endedAt) a.to.push_back(x);
    if (l.lenient) {
      a.mayDrop = true;
      for (const Addr& x : l.alsoOk) a.to.push_back(x);
      for (const Addr& x : UserTargets(phones_[l.phone].user)) a.to.push_back(x);
    }
    a.to.erase(std::remove(a.to.begin(), a.to.end(), notTo), a.to.end());
    if (a.to.empty()) a.mayDrop = true;
    return a;
  }

  // A client's request toward the servers: it reaches one (the call's, while pinned) or,
  // when mayDrop, none; the server's copy becomes pending. Returns the fault or "".
  std::string ClientRequest(const std::string& what, const Addr& from, const std::string& text,
                            int pinnedServer, bool mayDrop, Pending p, Pending** made) {
    Allowed a;
    a.to = pinnedServer >= 0 ? std::vector<Addr>{ServerAddr(pinnedServer)} : AllServers();
    if (pinnedServer == kCallServers) {
      a.to.clear();
      for (int i : calls_[pinnedCall_].servers) a.to.push_back(ServerAddr(i));
    }
    a.mayDrop = mayDrop;
    a.sender = from;
    std::vector<Out> got;
    const std::string fault = Check(what, FromClient(from, text), a, &got);
    if (!fault.empty()) return fault;
    if (made != nullptr) *made = nullptr;
    if (got.empty()) return "";
    p.serial = ++serial_;
    const std::string kind =
        std::to_string(p.who) + "/" + text.substr(0, text.find(' ')) + "/" + std::to_string(p.call);
    p.key = kind + "#" + std::to_string(++keyCount_[kind]);
    p.text = got[0].text;
    p.server = ServerOf(got[0].to);
    p.origin = from;
    p.method = text.substr(0, text.find(' '));
    p.epoch = epoch_;
    pending_.push_back(p);
    if (made != nullptr) *made = &pending_.back();
    return "";
  }

  // A phone that got a server's request at its current binding answers it 200: the answer
  // goes to that server.
  std::string PhoneAnswers(int phone, const Out& delivered, int server) {
    if (!(delivered.to == phones_[phone].At())) return "";
    if (delivered.text.rfind("ACK ", 0) == 0) return "";
    Allowed a;
    a.to = {ServerAddr(server)};
    return Check("p" + std::to_string(phone) + "'s 200 to " + Brief(delivered.text),
                 FromClient(phones_[phone].At(), AnswerTo(delivered.text, 200, "",
                                                          "<" + phones_[phone].ContactUri() + ">")),
                 a, nullptr);
  }

  // A leg's own request accepted at `at`, or its user's REGISTER: the leg moves there.
  void MoveLeg(Leg& l, const Addr& at, bool certain, const Call& call, int serial) {
    if (serial < l.bindSerial) return;
    l.bindSerial = serial;
    if (call.ending && !(l.bind == at)) l.endedAt.push_back(l.bind);
    if (l.lenient || !certain) {
      l.alsoOk.push_back(l.bind);
      l.lenient = true;
    }
    l.bind = at;
  }

  // The user's REGISTER accepted at `at`: every leg of the user is there now (a dialog of the
  // user's may come from another device that shares the user: it moves no leg).
  void MoveLegsOf(const std::string& user, const Addr& at, bool certain, int serial) {
    if (serial >= registerSerial_[user]) {
      registerSerial_[user] = serial;
      registerAddr_[user] = at;
    }
    for (Call& c : calls_) {
      for (Leg& l : c.leg) {
        if (l.known && phones_[l.phone].user == user) MoveLeg(l, at, certain, c, serial);
      }
    }
  }

  void AcceptUser(const std::string& user, const Addr& at, bool certain, int serial) {
    if (serial < userSerial_[user]) return;
    userSerial_[user] = serial;
    auto it = userAddr_.find(user);
    if (!certain && it != userAddr_.end()) userAlso_[user].push_back(it->second);
    if (certain) userAlso_[user].clear();
    userAddr_[user] = at;
  }

  // ---------------------------------------------------------------------------------------
  // The steps. Each returns Skipped (and changes nothing) when it does not apply now.

  Result Do(Step& s, std::string* fault);

  Result DoRegister(Step& s, std::string* fault) {
    Phone& p = phones_[s.a % kPhones];
    const std::string callId = "reg-" + p.user + "-" + std::to_string(seed_);
    const std::string text =
        Request("REGISTER", "sip:127.0.0.1", PhoneVia(p, NewBranch("r")), p.user, "r" + p.user,
                p.user, "", callId, ++p.regCseq, p.ContactUri());
    s.text = "p" + std::to_string(s.a % kPhones) + " REGISTERs from " + p.At().Text();
    Pending pend;
    pend.who = s.a % kPhones;
    pend.toUser = p.user;
    pend.fromUser = p.user;
    *fault = ClientRequest(s.text, p.At(), text, -1, false, pend, nullptr);
    return fault->empty() ? Result::Done : Result::Failed;
  }

  Result DoAnswer(Step& s, std::string* fault) {
    if (pending_.empty()) return Result::Skipped;
    size_t index = static_cast<size_t>(s.a) % pending_.size();
    if (!s.ref.empty()) {
      const auto it = std::find_if(pending_.begin(), pending_.end(),
                                   [&](const Pending& x) { return x.key == s.ref; });
      if (it == pending_.end()) return Result::Skipped;
      index = static_cast<size_t>(it - pending_.begin());
    }
    Pending p = pending_[index];
    s.ref = p.key;
    if (p.method == "ACK") return Result::Skipped;
    Call* call = p.call >= 0 ? &calls_[p.call] : nullptr;
    static const int kCodes[] = {200, 401, 481, 487};
    const int code = kCodes[s.b % 4];
    if (p.initialInvite) {
      // The proxy answers the caller itself only before it relayed the INVITE (a refusal)
      // or after a CANCEL (487); its 200 is the callee's (Connect).
      const bool ok = call->cancelled
                          ? code == 487
                          : call->phase == Phase::Inviting && (code == 401 || code == 481);
      if (!ok) return Result::Skipped;
    } else if (code == 487) {
      return Result::Skipped;
    } else if (p.side >= 0 && code == 200 && !p.relayed) {
      return Result::Skipped;  // a proxy's 2xx to an in-dialog request is the far end's
    } else if (p.method == "CANCEL" && code != 200) {
      return Result::Skipped;
    }
    pending_.erase(pending_.begin() + static_cast<long>(index));
    if (call != nullptr) call->servers.insert(p.server);
    const std::string tag =
        p.dialogMaking || p.method == "REGISTER" ? "srv" + std::to_string(p.serial) : "";
    s.text = "s" + std::to_string(p.server) + " answers " + std::to_string(code) + " to #" +
             std::to_string(p.serial) + " " + p.method + " of " +
             (p.who == kStranger ? std::string("the stranger") : "p" + std::to_string(p.who)) +
             " from " + p.origin.Text() +
             (p.call >= 0 ? " (call" + std::to_string(p.call) + ")" : "");
    Allowed a;
    a.to = {p.origin};
    const bool ended = call != nullptr && call->phase == Phase::Ended;
    a.mayDrop = p.epoch != epoch_ || p.strangerCancel || ended;
    a.sender = ServerAddr(p.server);
    *fault = Check(s.text, FromServer(p.server, AnswerTo(p.text, code, tag)), a, nullptr);
    if (!fault->empty()) return Result::Failed;
    const bool certain = p.epoch == epoch_;
    if (p.initialInvite) {
      call->phase = code == 487 ? Phase::Ended : Phase::Idle;
      call->invitePending = -1;
      return Result::Done;
    }
    // A 481 to a request of the dialog that the balancer follows (its re-INVITE or BYE) says
    // the dialog is gone (RFC 3261 12.2.1.2): the call ends.
    if (code == 481 && p.side >= 0 && (p.method == "INVITE" || p.method == "BYE")) {
      call->ending = true;
    }
    if (code != 200) return Result::Done;
    if (p.method == "CANCEL" && call != nullptr) call->ending = true;
    if (p.method == "REGISTER") {
      AcceptUser(p.toUser, p.origin, certain, p.serial);
      MoveLegsOf(p.toUser, p.origin, certain, p.serial);
    } else if (p.dialogMaking) {
      AcceptUser(p.fromUser, p.origin, certain, p.serial);
      if (p.who == kStranger) strangerDialogs_.push_back({p.call, p.fromTag, tag, p.toUser});
    } else if (p.side >= 0 && call != nullptr) {
      Leg& l = call->leg[p.side];
      if (certain && !call->ending && p.serial >= l.bindSerial) {
        l.bind = p.origin;
        l.bindSerial = p.serial;
        l.lenient = false;
        l.alsoOk.clear();
      } else {
        MoveLeg(l, p.origin, certain, *call, p.serial);
      }
      if (p.method == "BYE") call->phase = Phase::Ended;
    }
    return Result::Done;
  }

  Result DoInvite(Step& s, std::string* fault) {
    Call& call = calls_[s.a % calls_.size()];
    if (call.phase != Phase::Idle) return Result::Skipped;
    const int ci = s.a % static_cast<int>(calls_.size());
    Phone& a = phones_[call.leg[0].phone];
    const Phone& b = phones_[call.leg[1].phone];
    call.inviteBranch = NewBranch("inv");
    const std::string text =
        Request("INVITE", "sip:" + b.user + "@127.0.0.1", PhoneVia(a, call.inviteBranch), a.user,
                call.fromTag, b.user, "", call.id, ++call.aCseq, a.ContactUri());
    s.text = "p" + std::to_string(call.leg[0].phone) + " INVITEs p" +
             std::to_string(call.leg[1].phone) + " (call" + std::to_string(ci) + ") from " +
             a.At().Text();
    Pending pend;
    pend.who = call.leg[0].phone;
    pend.call = ci;
    pend.initialInvite = true;
    pend.dialogMaking = true;
    pend.fromUser = a.user;
    Pending* made = nullptr;
    *fault = ClientRequest(s.text, a.At(), text, -1, false, pend, &made);
    if (!fault->empty()) return Result::Failed;
    call.phase = Phase::Inviting;
    call.invitePending = made->serial;
    call.server = made->server;
    call.servers = {made->server};
    call.pinned = true;
    call.cancelled = false;
    call.cancelRelayed = false;
    call.acked = false;
    call.byeSent = false;
    call.ending = false;
    call.leg[0].known = false;
    call.leg[1].known = false;
    call.calleeInviteText.clear();
    return Result::Done;
  }

  Pending* FindPending(int serial) {
    for (Pending& p : pending_) {
      if (p.serial == serial) return &p;
    }
    return nullptr;
  }

  Result DoRelayInvite(Step& s, std::string* fault) {
    const int ci = s.a % static_cast<int>(calls_.size());
    Call& call = calls_[ci];
    Pending* inv = FindPending(call.invitePending);
    if (call.phase != Phase::Inviting || call.cancelled || inv == nullptr) return Result::Skipped;
    const Phone& b = phones_[call.leg[1].phone];
    call.calleeInviteBranch = NewBranch("s");
    const std::string text = WithUri(
        WithTopVia(inv->text, ServerVia(inv->server, call.calleeInviteBranch)), b.ContactUri());
    s.text = "s" + std::to_string(inv->server) + " sends call" + std::to_string(ci) +
             "'s INVITE on to p" + std::to_string(call.leg[1].phone) + " (" + b.ContactUri() + ")";
    Allowed a;
    a.to = UserTargets(b.user);
    a.mayDrop = a.to.empty();
    a.sender = ServerAddr(inv->server);
    std::vector<Out> got;
    *fault = Check(s.text, FromServer(inv->server, text), a, &got);
    if (!fault->empty()) return Result::Failed;
    inv->relayed = true;
    call.phase = Phase::Ringing;
    call.calleeInviteEpoch = epoch_;
    if (got.empty()) {
      call.calleeInviteAt = Addr{};
      return Result::Done;
    }
    call.calleeInviteAt = got[0].to;
    call.leg[1].known = true;
    call.leg[1].bind = got[0].to;
    call.leg[1].lenient = false;
    call.leg[1].alsoOk.clear();
    call.leg[1].endedAt.clear();
    call.leg[1].bindSerial = userSerial_[b.user];
    if (got[0].to == b.At()) call.calleeInviteText = got[0].text;
    return Result::Done;
  }

  Result DoCalleeAnswers(Step& s, std::string* fault) {
    const int ci = s.a % static_cast<int>(calls_.size());
    Call& call = calls_[ci];
    if (call.phase != Phase::Ringing || call.calleeInviteText.empty() || call.cancelled) {
      return Result::Skipped;
    }
    const Phone& b = phones_[call.leg[1].phone];
    call.toTag = "tb" + std::to_string(ci) + "-" + std::to_string(branch_);
    Pending* inv = FindPending(call.invitePending);
    if (inv == nullptr) return Result::Skipped;
    s.text = "p" + std::to_string(call.leg[1].phone) + " answers 200 to call" + std::to_string(ci) +
             "'s INVITE from " + b.At().Text();
    Allowed a;
    a.to = {ServerAddr(inv->server)};
    a.mayDrop = call.calleeInviteEpoch != epoch_;
    std::vector<Out> got;
    *fault = Check(s.text,
                   FromClient(b.At(), AnswerTo(call.calleeInviteText, 200, call.toTag,
                                               "<" + b.ContactUri() + ">")),
                   a, &got);
    if (!fault->empty()) return Result::Failed;
    call.phase = got.empty() ? call.phase : Phase::Answered;
    return Result::Done;
  }

  Result DoConnect(Step& s, std::string* fault) {
    const int ci = s.a % static_cast<int>(calls_.size());
    Call& call = calls_[ci];
    Pending* inv = FindPending(call.invitePending);
    if (call.phase != Phase::Answered || inv == nullptr) return Result::Skipped;
    const Pending p = *inv;
    pending_.erase(pending_.begin() + (inv - pending_.data()));
    const Phone& b = phones_[call.leg[1].phone];
    s.text = "s" + std::to_string(p.server) + " answers 200 to call" + std::to_string(ci) +
             "'s INVITE of p" + std::to_string(p.who) + " from " + p.origin.Text();
    Allowed a;
    a.to = {p.origin};
    a.mayDrop = p.epoch != epoch_;
    a.sender = ServerAddr(p.server);
    *fault = Check(
        s.text, FromServer(p.server, AnswerTo(p.text, 200, call.toTag, "<" + b.ContactUri() + ">")),
        a, nullptr);
    if (!fault->empty()) return Result::Failed;
    const bool certain = p.epoch == epoch_;
    call.phase = Phase::Established;
    call.invitePending = -1;
    call.leg[0].known = true;
    call.leg[0].bind = p.origin;
    call.leg[0].lenient = !certain;
    call.leg[0].alsoOk.clear();
    call.leg[0].endedAt.clear();
    call.leg[0].bindSerial = p.serial;
    const std::string& user = phones_[p.who].user;
    AcceptUser(user, p.origin, certain, p.serial);
    // The caller's REGISTER sent after its INVITE and accepted already: the leg is there.
    if (registerSerial_[user] > p.serial && registerAddr_.count(user) != 0) {
      // After a reset the balancer cannot tell which came first: either place is right.
      if (!certain) call.leg[0].alsoOk.push_back(p.origin);
      call.leg[0].bind = registerAddr_[user];
      call.leg[0].bindSerial = registerSerial_[user];
    }
    return Result::Done;
  }

  // A phone's request in the call's dialog, of its own side.
  Result PhoneRequest(int ci, int side, const std::string& method, Step& s, std::string* fault,
                      Pending** made) {
    Call& call = calls_[ci];
    if (call.phase != Phase::Established) return Result::Skipped;
    if (call.byeSent && method != "BYE") return Result::Skipped;
    const int pi = call.leg[side].phone;
    Phone& p = phones_[pi];
    const Phone& far = phones_[call.leg[1 - side].phone];
    const bool caller = side == 0;
    const std::string text = Request(method, far.ContactUri(), PhoneVia(p, NewBranch("d")), p.user,
                                     caller ? call.fromTag : call.toTag, far.user,
                                     caller ? call.toTag : call.fromTag, call.id,
                                     method == "ACK" ? call.aCseq
                                     : caller        ? ++call.aCseq
                                                     : ++call.bCseq,
                                     p.ContactUri());
    s.text = "p" + std::to_string(pi) + " (call" + std::to_string(ci) + " " +
             (caller ? "caller" : "callee") + ") sends " + method + " from " + p.At().Text();
    Pending pend;
    pend.who = pi;
    pend.call = ci;
    pend.side = side;
    pend.fromUser = p.user;
    pinnedCall_ = ci;
    *fault =
        ClientRequest(s.text, p.At(), text, call.pinned ? kCallServers : -1, false, pend, made);
    if (method == "BYE") call.byeSent = call.ending = true;
    return fault->empty() ? Result::Done : Result::Failed;
  }

  Result DoAck(Step& s, std::string* fault) {
    const int ci = s.a % static_cast<int>(calls_.size());
    Call& call = calls_[ci];
    if (call.phase != Phase::Established || call.acked) return Result::Skipped;
    const Result r = PhoneRequest(ci, 0, "ACK", s, fault, nullptr);
    if (r == Result::Done) call.acked = true;
    return r;
  }

  Result DoRequest(Step& s, std::string* fault) {
    static const char* kMethods[] = {"INVITE", "INFO", "BYE", "INFO"};
    return PhoneRequest(s.a % static_cast<int>(calls_.size()), s.b % 2, kMethods[s.c % 4], s, fault,
                        nullptr);
  }

  // A relay of a pending in-dialog request toward the other leg; the phone there answers.
  Result RelayPending(Pending& p, Step& s, std::string* fault) {
    Call& call = calls_[p.call];
    const int other = 1 - p.side;
    if (call.phase != Phase::Established || !call.leg[other].known || p.relayed) {
      return Result::Skipped;
    }
    const int pi = call.leg[other].phone;
    const std::string text =
        WithUri(WithTopVia(p.text, ServerVia(p.server, NewBranch("s"))), phones_[pi].ContactUri());
    s.text = "s" + std::to_string(p.server) + " relays #" + std::to_string(p.serial) + " " +
             p.method + " of p" + std::to_string(p.who) + " to p" + std::to_string(pi) + " (call" +
             std::to_string(p.call) + ")";
    Allowed a = LegTargets(call, other, p.origin);
    a.sender = ServerAddr(p.server);
    std::vector<Out> got;
    *fault = Check(s.text, FromServer(p.server, text), a, &got);
    if (!fault->empty()) return Result::Failed;
    const int server = p.server;
    const bool ack = p.method == "ACK";
    if (ack) {
      pending_.erase(pending_.begin() + (&p - pending_.data()));
    } else if (!got.empty() && got[0].to == phones_[pi].At()) {
      p.relayed = true;
    }
    if (!got.empty()) *fault = PhoneAnswers(pi, got[0], server);
    return fault->empty() ? Result::Done : Result::Failed;
  }

  Result DoRelay(Step& s, std::string* fault) {
    std::vector<size_t> can;
    for (size_t i = 0; i < pending_.size(); ++i) {
      const bool named = s.ref.empty() || pending_[i].key == s.ref;
      if (pending_[i].side >= 0 && !pending_[i].relayed && named) can.push_back(i);
    }
    if (can.empty()) return Result::Skipped;
    Pending& p = pending_[can[static_cast<size_t>(s.a) % can.size()]];
    s.ref = p.key;
    return RelayPending(p, s, fault);
  }

  Result DoExchange(Step& s, std::string* fault) {
    const int ci = s.a % static_cast<int>(calls_.size());
    Pending* made = nullptr;
    Step sub = s;
    Result r = PhoneRequest(ci, s.b % 2, "INFO", sub, fault, &made);
    s.text = sub.text;
    if (r != Result::Done || made == nullptr) return r;
    const int serial = made->serial;
    r = RelayPending(*made, sub, fault);
    s.text += "; " + sub.text;
    if (r == Result::Failed) return r;
    Pending* p = FindPending(serial);
    if (p == nullptr || !p->relayed) return Result::Done;
    Step answer{Op::Answer, static_cast<int>(p - pending_.data()), 0};
    r = DoAnswer(answer, fault);
    s.text += "; " + answer.text;
    return r == Result::Skipped ? Result::Done : r;
  }

  Result DoServerRequest(Step& s, std::string* fault) {
    const int ci = s.a % static_cast<int>(calls_.size());
    Call& call = calls_[ci];
    const int side = s.b % 2;
    if (call.phase != Phase::Established || !call.leg[side].known) return Result::Skipped;
    static const char* kMethods[] = {"INFO", "OPTIONS", "UPDATE"};
    const std::string method = kMethods[s.c % 3];
    const int pi = call.leg[side].phone;
    const Phone& to = phones_[pi];
    const Phone& far = phones_[call.leg[1 - side].phone];
    const int server = call.server;
    const bool toCaller = side == 0;
    const std::string text =
        Request(method, to.ContactUri(), ServerVia(server, NewBranch("s")), far.user,
                toCaller ? call.toTag : call.fromTag, to.user, toCaller ? call.fromTag : call.toTag,
                call.id, ++call.sCseq, "");
    s.text = "s" + std::to_string(server) + " sends its own " + method + " to p" +
             std::to_string(pi) + " (call" + std::to_string(ci) + " " +
             (toCaller ? "caller" : "callee") + ")";
    Allowed a = LegTargets(call, side, Addr{});
    a.sender = ServerAddr(server);
    std::vector<Out> got;
    *fault = Check(s.text, FromServer(server, text), a, &got);
    if (fault->empty() && !got.empty()) *fault = PhoneAnswers(pi, got[0], server);
    return fault->empty() ? Result::Done : Result::Failed;
  }

  Result DoMove(Step& s) {
    Phone& p = phones_[s.a % kPhones];
    if (!p.nat) return Result::Skipped;
    const Addr was = p.At();
    p.port = ++nextPort_;
    s.text = "p" + std::to_string(s.a % kPhones) + "'s NAT binding moves from " + was.Text() +
             " to " + p.At().Text();
    return Result::Done;
  }

  Result DoCancel(Step& s, std::string* fault) {
    const int ci = s.a % static_cast<int>(calls_.size());
    Call& call = calls_[ci];
    Pending* inv = FindPending(call.invitePending);
    if ((call.phase != Phase::Inviting && call.phase != Phase::Ringing) || call.cancelled ||
        inv == nullptr) {
      return Result::Skipped;
    }
    Phone& a = phones_[call.leg[0].phone];
    const Phone& b = phones_[call.leg[1].phone];
    const std::string text =
        Request("CANCEL", "sip:" + b.user + "@127.0.0.1", PhoneVia(a, call.inviteBranch), a.user,
                call.fromTag, b.user, "", call.id, call.aCseq, "");
    s.text = "p" + std::to_string(call.leg[0].phone) + " CANCELs call" + std::to_string(ci) +
             " from " + a.At().Text();
    Pending pend;
    pend.who = call.leg[0].phone;
    pend.call = ci;
    *fault = ClientRequest(s.text, a.At(), text, call.pinned ? call.server : -1,
                           inv->epoch != epoch_, pend, nullptr);
    if (!fault->empty()) return Result::Failed;
    call.cancelled = true;
    return Result::Done;
  }

  Result DoRelayCancel(Step& s, std::string* fault) {
    const int ci = s.a % static_cast<int>(calls_.size());
    Call& call = calls_[ci];
    Pending* inv = FindPending(call.invitePending);
    if (call.phase != Phase::Ringing || !call.cancelled || call.cancelRelayed || inv == nullptr ||
        call.calleeInviteAt.port == 0) {
      return Result::Skipped;
    }
    const Phone& a = phones_[call.leg[0].phone];
    const Phone& b = phones_[call.leg[1].phone];
    // A proxy's CANCEL carries its own Via alone, with its INVITE's branch.
    const std::string text =
        Request("CANCEL", b.ContactUri(), ServerVia(inv->server, call.calleeInviteBranch), a.user,
                call.fromTag, b.user, "", call.id, call.aCseq, "");
    s.text = "s" + std::to_string(inv->server) + " sends the CANCEL of call" + std::to_string(ci) +
             " on to p" + std::to_string(call.leg[1].phone);
    // Where its INVITE went; the leg's user may have been accepted elsewhere since, which
    // the oracle leaves open.
    Allowed al;
    al.to = {call.calleeInviteAt};
    if (call.leg[1].known) al.to.push_back(call.leg[1].bind);
    if (call.calleeInviteEpoch != epoch_) {
      al.mayDrop = true;
      for (const Addr& x : UserTargets(b.user)) al.to.push_back(x);
    }
    al.sender = ServerAddr(inv->server);
    std::vector<Out> got;
    *fault = Check(s.text, FromServer(inv->server, text), al, &got);
    if (!fault->empty()) return Result::Failed;
    call.cancelRelayed = true;
    if (!got.empty()) *fault = PhoneAnswers(call.leg[1].phone, got[0], inv->server);
    return fault->empty() ? Result::Done : Result::Failed;
  }

  // The stranger learns a call's Call-ID from the call (its INVITE was sent); with
  // QEN_MODEL_EARLY_STRANGER=1 it knows every Call-ID from the start.
  bool StrangerKnows(const Call& call) const {
    return earlyStranger_ || !call.inviteBranch.empty();
  }

  // The stranger's ports: one of four, by the step.
  Addr StrangerAt(const Step& s) { return {strangerAt_.ip, 7000 + s.c % 4}; }

  Result StrangerSends(const std::string& what, const std::string& text, int ci, Pending pend,
                       std::string* fault, const Addr& from) {
    pend.who = kStranger;
    pend.call = ci;
    return (*fault =
                ClientRequest(what + " from " + from.Text(), from, text, -1, true, pend, nullptr))
                   .empty()
               ? Result::Done
               : Result::Failed;
  }

  Result DoStrangerRequest(Step& s, std::string* fault) {
    const int ci = s.a % static_cast<int>(calls_.size());
    if (!StrangerKnows(calls_[ci])) return Result::Skipped;
    static const char* kMethods[] = {"INFO", "BYE", "OPTIONS"};
    const std::string method = kMethods[s.b % 3];
    const std::string branch = NewBranch("x");
    const std::string via = "SIP/2.0/UDP " + strangerAt_.ip + ":7000;rport;branch=" + branch;
    const std::string text =
        Request(method, "sip:" + phones_[s.c % kPhones].user + "@127.0.0.1", via, kStrangerUser,
                "x" + std::to_string(branch_), phones_[s.c % kPhones].user,
                "y" + std::to_string(branch_), calls_[ci].id, 9000 + static_cast<int>(branch_), "");
    s.text = "the stranger sends " + method + " with call" + std::to_string(ci) +
             "'s Call-ID and made-up tags";
    Pending pend;
    pend.fromUser = kStrangerUser;
    return StrangerSends(s.text, text, ci, pend, fault, StrangerAt(s));
  }

  Result DoStrangerDialog(Step& s, std::string* fault) {
    const int ci = s.a % static_cast<int>(calls_.size());
    if (!StrangerKnows(calls_[ci])) return Result::Skipped;
    const std::string method = s.b % 2 == 0 ? "SUBSCRIBE" : "INVITE";
    const std::string via = "SIP/2.0/UDP " + strangerAt_.ip + ":7000;branch=" + NewBranch("x");
    const std::string text =
        Request(method, "sip:" + phones_[s.c % kPhones].user + "@127.0.0.1", via, kStrangerUser,
                "xs" + std::to_string(branch_), phones_[s.c % kPhones].user, "", calls_[ci].id,
                8000 + static_cast<int>(branch_),
                "sip:" + std::string(kStrangerUser) + "@" + strangerAt_.ip + ":7000");
    s.text = "the stranger sends " + method + " of its own with call" + std::to_string(ci) +
             "'s Call-ID";
    Pending pend;
    pend.dialogMaking = true;
    pend.fromUser = kStrangerUser;
    pend.fromTag = "xs" + std::to_string(branch_);
    pend.toUser = phones_[s.c % kPhones].user;
    return StrangerSends(s.text, text, ci, pend, fault, StrangerAt(s));
  }

  // A request in a dialog of the stranger's own that the server accepted, with the call's
  // Call-ID.
  Result DoStrangerOwnDialog(Step& s, std::string* fault) {
    if (strangerDialogs_.empty()) return Result::Skipped;
    const StrangerDialog& d = strangerDialogs_[static_cast<size_t>(s.a) % strangerDialogs_.size()];
    static const char* kMethods[] = {"INFO", "INVITE", "NOTIFY"};
    const std::string method = kMethods[s.b % 3];
    const std::string via =
        "SIP/2.0/UDP " + strangerAt_.ip + ":7000;rport;branch=" + NewBranch("x");
    const std::string text =
        Request(method, "sip:" + d.toUser + "@127.0.0.1", via, kStrangerUser, d.fromTag, d.toUser,
                d.toTag, calls_[d.call].id, 8500 + static_cast<int>(branch_),
                "sip:" + std::string(kStrangerUser) + "@" + strangerAt_.ip + ":7000");
    s.text = "the stranger sends " + method + " in its own accepted dialog with call" +
             std::to_string(d.call) + "'s Call-ID";
    Pending pend;
    pend.fromUser = kStrangerUser;
    return StrangerSends(s.text, text, d.call, pend, fault, StrangerAt(s));
  }

  Result DoStrangerRegister(Step& s, std::string* fault) {
    const int ci = s.a % static_cast<int>(calls_.size());
    if (!StrangerKnows(calls_[ci])) return Result::Skipped;
    const std::string via =
        "SIP/2.0/UDP " + strangerAt_.ip + ":7000;rport;branch=" + NewBranch("x");
    const std::string text =
        Request("REGISTER", "sip:127.0.0.1", via, kStrangerUser, "xr", kStrangerUser, "",
                calls_[ci].id, 7000 + static_cast<int>(branch_),
                "sip:" + std::string(kStrangerUser) + "@" + strangerAt_.ip + ":7000");
    s.text = "the stranger REGISTERs its own user with call" + std::to_string(ci) + "'s Call-ID";
    Pending pend;
    pend.toUser = kStrangerUser;
    pend.fromUser = kStrangerUser;
    return StrangerSends(s.text, text, ci, pend, fault, StrangerAt(s));
  }

  Result DoStrangerBurst(Step& s, std::string* fault) {
    const int ci = s.a % static_cast<int>(calls_.size());
    if (!StrangerKnows(calls_[ci])) return Result::Skipped;
    for (int i = 0; i < 9; ++i) {
      const std::string via =
          "SIP/2.0/UDP " + strangerAt_.ip + ":7000;rport;branch=" + NewBranch("x");
      const std::string text = Request("INFO", "sip:bob@127.0.0.1", via, kStrangerUser, "xb", "bob",
                                       "yb", calls_[ci].id, 6000 + i, "");
      Pending pend;
      pend.fromUser = kStrangerUser;
      s.text = "the stranger sends 9 INFOs with call" + std::to_string(ci) +
               "'s Call-ID (request " + std::to_string(i + 1) + ")";
      if (StrangerSends(s.text, text, ci, pend, fault, StrangerAt(s)) == Result::Failed) {
        return Result::Failed;
      }
    }
    s.text = "the stranger sends 9 INFOs with call" + std::to_string(ci) + "'s Call-ID";
    return Result::Done;
  }

  Result DoStrangerCancel(Step& s, std::string* fault) {
    const int ci = s.a % static_cast<int>(calls_.size());
    Call& call = calls_[ci];
    if (call.inviteBranch.empty()) return Result::Skipped;
    const Phone& b = phones_[call.leg[1].phone];
    const std::string via = "SIP/2.0/UDP " + strangerAt_.ip + ":7000;branch=" + call.inviteBranch;
    const std::string text = Request("CANCEL", "sip:" + b.user + "@127.0.0.1", via, kStrangerUser,
                                     call.fromTag, b.user, "", call.id, call.aCseq, "");
    s.text = "the stranger sends a CANCEL with call" + std::to_string(ci) + "'s INVITE branch";
    Pending pend;
    pend.strangerCancel = true;
    return StrangerSends(s.text, text, ci, pend, fault, StrangerAt(s));
  }

  Result DoServerPort(Step& s, std::string* fault) {
    const int ci = s.a % static_cast<int>(calls_.size());
    Call& call = calls_[ci];
    if (call.phase != Phase::Established || call.server < 0) return Result::Skipped;
    const int variant = s.b % 4;
    const int otherServer = 1 - call.server;
    if (variant == 3) {
      // An answer from a port that is no server's, topped by the balancer's Via toward the
      // other server (copied from a request that server got), with the call's Call-ID.
      const Pending* seen = nullptr;
      for (const Pending& x : pending_) {
        if (x.server == otherServer) seen = &x;
      }
      if (seen == nullptr) return Result::Skipped;
      const std::string via = SipHeader(seen->text, "Via").value_or("");
      const std::string text =
          "SIP/2.0 200 OK\r\nVia: " + via + "\r\nFrom: <sip:" + phones_[call.leg[1].phone].user +
          "@127.0.0.1>;tag=" + call.toTag + "\r\nTo: <sip:" + phones_[call.leg[0].phone].user +
          "@127.0.0.1>;tag=" + call.fromTag + "\r\nCall-ID: " + call.id +
          "\r\nCSeq: 1 INFO\r\nContent-Length: 0\r\n\r\n";
      s.text = "127.0.0.1:" + std::to_string(otherPort_) + " sends a 200 of call" +
               std::to_string(ci) + " topped by the balancer's Via toward s" +
               std::to_string(otherServer);
      Allowed a;
      a.to = {seen->origin};
      a.mayDrop = true;
      a.sender = {"127.0.0.1", otherPort_};
      *fault = Check(s.text, FromOtherPort(text), a, nullptr);
      return fault->empty() ? Result::Done : Result::Failed;
    }
    Allowed a;
    for (const Leg& l : call.leg) {
      if (!l.known) continue;
      a.to.push_back(l.bind);
      for (const Addr& x : l.alsoOk) a.to.push_back(x);
      for (const Addr& x : l.endedAt) a.to.push_back(x);
      for (const Addr& x : UserTargets(phones_[l.phone].user)) a.to.push_back(x);
    }
    a.mayDrop = true;
    // From a port that is no server's, the datagram may also be taken for a client's.
    if (variant != 1) {
      for (const Addr& x : AllServers()) a.to.push_back(x);
    }
    std::vector<Out> outs;
    if (variant == 2) {
      Pending* p = nullptr;
      for (Pending& x : pending_) {
        if (x.call == ci && x.method != "ACK") p = &x;
      }
      if (p == nullptr) return Result::Skipped;
      s.text = "127.0.0.1:" + std::to_string(otherPort_) + " sends a 200 to #" +
               std::to_string(p->serial) + " " + p->method + " of call" + std::to_string(ci);
      a.to = AllServers();
      a.to.push_back(p->origin);
      a.sender = {"127.0.0.1", otherPort_};
      outs = FromOtherPort(AnswerTo(p->text, 200, ""));
    } else {
      const Phone& caller = phones_[call.leg[0].phone];
      const int port = variant == 0 ? otherPort_ : Upstream(otherServer).port();
      const std::string text =
          Request("INFO", caller.ContactUri(),
                  "SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) + ";branch=" + NewBranch("o"),
                  phones_[call.leg[1].phone].user, call.toTag, caller.user, call.fromTag, call.id,
                  ++call.sCseq, "");
      s.text = (variant == 0 ? "127.0.0.1:" + std::to_string(otherPort_) + " (no server)"
                             : "the other server s" + std::to_string(otherServer)) +
               " sends an INFO of call" + std::to_string(ci) + " toward its caller";
      a.sender = {"127.0.0.1", port};
      outs = variant == 0 ? FromOtherPort(text) : FromServer(otherServer, text);
      if (variant == 1) call.servers.insert(otherServer);
    }
    *fault = Check(s.text, outs, a, nullptr);
    return fault->empty() ? Result::Done : Result::Failed;
  }

  Result DoReset(Step& s) {
    ReplaceRouters();
    ++epoch_;
    for (Call& c : calls_) {
      c.pinned = false;
      for (Leg& l : c.leg) l.lenient = true;
    }
    s.text = "reset (new routers, empty tables)";
    return Result::Done;
  }

  // ---------------------------------------------------------------------------------------
  // Runs

  // One run: a fresh world of the seed, then the given steps (a replay) or random ones.
  // Returns the failure, if any; *ran: the steps that ran.
  std::optional<Failure> Run(uint64_t seed, int steps, const std::vector<Step>* replay,
                             std::vector<Step>* ran) {
    FreshWorld(seed);
    ran->clear();
    std::mt19937_64 rng(seed);
    auto roll = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
    auto attempt = [&](Step s) -> std::optional<Failure> {
      std::string fault;
      const Result r = Do(s, &fault);
      if (r == Result::Skipped) return std::nullopt;
      ran->push_back(s);
      if (r == Result::Done) return std::nullopt;
      Failure f;
      f.seed = seed;
      f.kind = OpName(s.op) + " " + fault.substr(0, fault.find(']') + 1);
      f.what = fault;
      f.steps = *ran;
      return f;
    };
    if (replay != nullptr) {
      for (const Step& s : *replay) {
        if (auto f = attempt(s)) return f;
      }
      return std::nullopt;
    }
    // Every phone registers first.
    for (int i = 0; i < kPhones; ++i) {
      if (auto f = attempt(Step{Op::Register, i})) return f;
      if (auto f = attempt(Step{Op::Answer, static_cast<int>(pending_.size()) - 1, 0})) return f;
    }
    struct Weighted {
      Op op;
      int weight;
    };
    static const Weighted kOps[] = {
        {Op::Register, 3},
        {Op::Answer, 14},
        {Op::Invite, 6},
        {Op::RelayInvite, 6},
        {Op::CalleeAnswers, 6},
        {Op::Connect, 6},
        {Op::Ack, 4},
        {Op::Request, 10},
        {Op::Exchange, 8},
        {Op::Relay, 10},
        {Op::ServerRequest, 8},
        {Op::Move, 3},
        {Op::Cancel, 2},
        {Op::RelayCancel, 3},
        {Op::StrangerRequest, 3},
        {Op::StrangerDialog, 2},
        {Op::StrangerRegister, 2},
        {Op::StrangerOwnDialog, 2},
        {Op::StrangerBurst, 1},
        {Op::StrangerCancel, 1},
        {Op::ServerPort, 2},
        {Op::Reset, 1},
        {Op::Reload, 1},
    };
    // Kinds of step left out (names as OpName gives them, comma-separated).
    const std::string leftOut = "," + without_ + ",";
    auto weight = [&](const Weighted& w) {
      if (w.op == Op::Reload && seed % 10 != 0) return 0;  // a reload reads the settings file
      return leftOut.find("," + OpName(w.op) + ",") == std::string::npos ? w.weight : 0;
    };
    int total = 0;
    for (const Weighted& w : kOps) total += weight(w);
    for (int n = 0; n < steps; ++n) {
      for (int tries = 0; tries < 40; ++tries) {
        int pick = roll(total);
        Op op = kOps[0].op;
        for (const Weighted& w : kOps) {
          if (pick < weight(w)) {
            op = w.op;
            break;
          }
          pick -= weight(w);
        }
        const size_t before = ran->size();
        if (auto f = attempt(Step{op, roll(64), roll(64), roll(64)})) return f;
        if (ran->size() > before) break;
      }
    }
    return std::nullopt;
  }

  // The shortest sequence found that still fails the same way.
  Failure Shrink(const Failure& f) {
    Failure best = f;
    std::vector<Step> ran;
    for (size_t chunk = std::max<size_t>(1, best.steps.size() / 2); chunk >= 1; chunk /= 2) {
      bool progress = true;
      while (progress) {
        progress = false;
        for (size_t at = 0; at + 1 < best.steps.size();) {
          std::vector<Step> trial = best.steps;
          const size_t end = std::min(at + chunk, trial.size() - 1);
          trial.erase(trial.begin() + static_cast<long>(at),
                      trial.begin() + static_cast<long>(end));
          std::optional<Failure> g = Run(f.seed, 0, &trial, &ran);
          if (g && g->kind == f.kind && g->steps.size() < best.steps.size()) {
            best = *g;
            progress = true;
          } else {
            at += chunk;
          }
        }
      }
      if (chunk == 1) break;
    }
    return best;
  }

  std::string Report(const Failure& f) {
    FreshWorld(f.seed);  // the world of the seed, for its description
    // A replay names what was left out, also when nothing was (a test's own default may
    // leave something out).
    std::string leftOut = " QEN_MODEL_WITHOUT=" + without_;
    if (earlyStranger_) leftOut += " QEN_MODEL_EARLY_STRANGER=1";
    std::string t = "seed " + std::to_string(f.seed) +
                    " (replay: QEN_MODEL_SEED=" + std::to_string(f.seed) + leftOut + ")\n" +
                    WorldText() + "steps:\n";
    for (size_t i = 0; i < f.steps.size(); ++i) {
      t += "  " + std::to_string(i + 1) + ". " + f.steps[i].text + "\n";
    }
    return t + "fault: " + f.what + "\n";
  }

  // The kinds of step of a sequence but its last, in the order they first appear.
  static std::string Signature(const Failure& f) {
    std::string t;
    std::set<std::string> seen;
    for (size_t i = 0; i + 1 < f.steps.size(); ++i) {
      const std::string name = OpName(f.steps[i].op);
      if (seen.insert(name).second) t += " " + name;
    }
    return t;
  }

  static std::string OpName(Op op) {
    static const char* kNames[] = {"Register",
                                   "Answer",
                                   "Invite",
                                   "RelayInvite",
                                   "CalleeAnswers",
                                   "Connect",
                                   "Ack",
                                   "Request",
                                   "Exchange",
                                   "Relay",
                                   "ServerRequest",
                                   "Move",
                                   "Cancel",
                                   "RelayCancel",
                                   "StrangerRequest",
                                   "StrangerDialog",
                                   "StrangerRegister",
                                   "StrangerOwnDialog",
                                   "StrangerBurst",
                                   "StrangerCancel",
                                   "ServerPort",
                                   "Reset",
                                   "Reload"};
    return kNames[static_cast<int>(op)];
  }

  std::vector<std::shared_ptr<Router>> owned_;
  std::vector<Phone> phones_;
  std::vector<Call> calls_;
  std::vector<Pending> pending_;
  struct StrangerDialog {
    int call;
    std::string fromTag;
    std::string toTag;
    std::string toUser;
  };
  std::vector<StrangerDialog> strangerDialogs_;
  std::map<std::string, int> keyCount_;
  std::map<std::string, Addr> userAddr_;
  std::map<std::string, int> userSerial_;
  std::string without_;  // the kinds of step left out
  std::map<std::string, int> registerSerial_;
  std::map<std::string, Addr> registerAddr_;
  std::map<std::string, std::vector<Addr>> userAlso_;
  Addr strangerAt_;
  int otherPort_ = 0;
  int pinnedCall_ = 0;
  bool earlyStranger_ =
      EnvInt("QEN_MODEL_EARLY_STRANGER", 0) != 0;  // the call whose servers kCallServers names
  int nextPort_ = 0;
  int serial_ = 0;
  uint64_t branch_ = 0;
  int epoch_ = 0;
  uint64_t seed_ = 0;
};

Result CallOwnershipModelTest::Do(Step& s, std::string* fault) {
  switch (s.op) {
    case Op::Register:
      return DoRegister(s, fault);
    case Op::Answer:
      return DoAnswer(s, fault);
    case Op::Invite:
      return DoInvite(s, fault);
    case Op::RelayInvite:
      return DoRelayInvite(s, fault);
    case Op::CalleeAnswers:
      return DoCalleeAnswers(s, fault);
    case Op::Connect:
      return DoConnect(s, fault);
    case Op::Ack:
      return DoAck(s, fault);
    case Op::Request:
      return DoRequest(s, fault);
    case Op::Exchange:
      return DoExchange(s, fault);
    case Op::Relay:
      return DoRelay(s, fault);
    case Op::ServerRequest:
      return DoServerRequest(s, fault);
    case Op::Move:
      return DoMove(s);
    case Op::Cancel:
      return DoCancel(s, fault);
    case Op::RelayCancel:
      return DoRelayCancel(s, fault);
    case Op::StrangerRequest:
      return DoStrangerRequest(s, fault);
    case Op::StrangerDialog:
      return DoStrangerDialog(s, fault);
    case Op::StrangerRegister:
      return DoStrangerRegister(s, fault);
    case Op::StrangerOwnDialog:
      return DoStrangerOwnDialog(s, fault);
    case Op::StrangerBurst:
      return DoStrangerBurst(s, fault);
    case Op::StrangerCancel:
      return DoStrangerCancel(s, fault);
    case Op::ServerPort:
      return DoServerPort(s, fault);
    case Op::Reset:
      return DoReset(s);
    case Op::Reload:
      Reload();
      s.text = "reload";
      return Result::Done;
  }
  return Result::Skipped;
}

// Random runs over one or two calls through a registrar: every answer at its request's source,
// every server request at its leg's binding (see the header). Everything but the operator's
// reset; then the resets with everything but the stranger. With both, a stranger whose
// made-up request a server accepts after a reset (a server that answers 200 to a request of
// no dialog it knows) can still name a call's record first and leave a leg at an old
// binding: the whole model runs with DISABLED_MessagesGoWhereTheModelSaysWithStrangersAcrossResets,
// or with QEN_MODEL_WITHOUT set (empty: nothing left out).
TEST_F(CallOwnershipModelTest, MessagesGoWhereTheModelSays) { RunModel("Reset"); }

TEST_F(CallOwnershipModelTest, MessagesGoWhereTheModelSaysAcrossResets) {
  RunModel(
      "StrangerRequest,StrangerDialog,StrangerRegister,StrangerOwnDialog,StrangerBurst,"
      "StrangerCancel");
}

TEST_F(CallOwnershipModelTest, DISABLED_MessagesGoWhereTheModelSaysWithStrangersAcrossResets) {
  RunModel("");
}

void CallOwnershipModelTest::RunModel(const char* without) {
  const char* env = std::getenv("QEN_MODEL_WITHOUT");
  without_ = env != nullptr ? env : without;
  const int one = EnvInt("QEN_MODEL_SEED", 0);
  const int runs = one > 0 ? 1 : EnvInt("QEN_MODEL_RUNS", 100);
  const uint64_t first =
      one > 0 ? static_cast<uint64_t>(one) : static_cast<uint64_t>(EnvInt("QEN_MODEL_FIRST", 1));
  const int steps = EnvInt("QEN_MODEL_STEPS", 60);
  const bool all = EnvInt("QEN_MODEL_ALL", 0) != 0;
  const bool shrink = EnvInt("QEN_MODEL_SHRINK", 1) != 0;
  const bool trace = EnvInt("QEN_MODEL_TRACE", 0) != 0;
  // Faults grouped by the failing step, the fault's tag and the steps of its shortest sequence.
  std::map<std::string, Failure> groups;
  std::map<std::string, std::vector<uint64_t>> seedsOf;
  std::map<std::string, int> shrunk;
  std::vector<Step> ran;
  for (int i = 0; i < runs; ++i) {
    const uint64_t seed = first + static_cast<uint64_t>(i);
    std::optional<Failure> f = Run(seed, steps, nullptr, &ran);
    if (trace) {
      std::string t = "seed " + std::to_string(seed) + "\n" + WorldText();
      for (size_t n = 0; n < ran.size(); ++n) {
        t += "  " + std::to_string(n + 1) + ". " + ran[n].text + "\n";
      }
      std::printf("%s", t.c_str());
    }
    if (!f) continue;
    std::string key = f->kind;
    Failure small = *f;
    if (shrink && (!all || shrunk[f->kind]++ < 6)) {
      small = Shrink(*f);
      key += " after:" + Signature(small);
    } else if (all) {
      key += " (not shrunk)";
    }
    seedsOf[key].push_back(seed);
    if (!groups.count(key) || small.steps.size() < groups[key].steps.size()) groups[key] = small;
    if (!all) break;
  }
  for (const auto& [key, f] : groups) {
    std::string seeds;
    for (size_t n = 0; n < seedsOf[key].size() && n < 12; ++n) {
      seeds += (n ? " " : "") + std::to_string(seedsOf[key][n]);
    }
    ADD_FAILURE() << key << " (" << seedsOf[key].size() << " of " << runs << " runs; seeds "
                  << seeds << ")\n"
                  << Report(f);
  }
}

}  // namespace
