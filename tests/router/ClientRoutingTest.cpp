// Client-to-server routing: the eight lookups in their order (with the records a router
// already holds), the clientiproute switch, the self-check, messages without Call-ID, the
// block_user drops, keep-or-choose with the new-call re-check, and the records made and
// updated. Each message is routed for real; the upstream that receives it is checked.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "router/ForgottenCalls.h"
#include "router/Router.h"
#include "support/RouterFixture.h"
#include "support/RouterTestPeer.h"

namespace {

using qentest::SipRequest;
using qentest::SipRequestSpec;

class ClientRoutingTest : public qentest::RouterFixture {
 public:
  ClientRoutingTest() { serverSpecs.resize(3); }

  HTransaction* AddTransaction(const std::string& callId, int server, TransactionState state) {
    auto t = std::make_unique<HTransaction>();
    t->CallId = callId.c_str();
    t->TakeFirstClient("127.0.0.2", 5062);
    t->Upstream = server >= 0 ? Srv(server) : nullptr;
    t->State = state;
    HTransaction* raw = t.release();
    return RouterTestPeer::Transactions(R()).Set(raw->CallId, raw);
  }
  HIP* AddIp(const std::string& ip, int server) {
    auto h = std::make_unique<HIP>();
    h->Upstream = server >= 0 ? Srv(server) : nullptr;
    return RouterTestPeer::ClientIps(R()).Set(ip.c_str(), h.release());
  }
  HUser* AddUser(const std::string& name, int server) {
    auto u = std::make_unique<HUser>();
    u->Upstream = server >= 0 ? Srv(server) : nullptr;
    u->MoveDelivery({HUser::DeliveryMove::By::Made, "127.0.0.2", 5062});
    return RouterTestPeer::Users(R()).Set(name.c_str(), u.release());
  }
  // The caller's user record names `server`.
  void CallerOn(int server) {
    if (HUser* u = R().Tables().Users().Find("alice")) {
      u->Upstream = Srv(server);
    } else {
      AddUser("alice", server);
    }
  }
  // Routes the text from 127.0.0.2:port; the index of the upstream that got it (-1: none).
  int Route(const std::string& text, int port = 5062, const std::string& ip = "127.0.0.2") {
    Inject(ip, port, text);
    return WhichServerReceives(nullptr, std::chrono::milliseconds(500));
  }
  std::string NextCallId() { return "c2s-" + std::to_string(++calls_); }
  int calls_ = 0;
};

std::string WithContact(std::string text, const std::string& user) {
  const std::string from = "Contact: <sip:alice@";
  text.replace(text.find(from), from.size(), "Contact: <sip:" + user + "@");
  return text;
}

TEST_F(ClientRoutingTest, LookupTable) {
  struct Case {
    const char* name;
    std::string method;
    std::function<void(ClientRoutingTest&, const std::string& callId)> setup;
    std::function<std::string(std::string)> edit;  // changes to the message text
    int server;                                    // expected upstream; -1: any
    int foundBy;
    int sticky;
  };
  auto same = [](std::string t) { return t; };
  const std::vector<Case> cases = {
      {"transaction in call keeps its server", "INVITE",
       [](ClientRoutingTest& f, const std::string& id) {
         f.AddTransaction(id, 2, TransactionState::CallSetup);
         f.AddUser("alice", 1);
       },
       same, 2, 1, 1},
      {"transaction of a non-request is sticky", "BYE",
       [](ClientRoutingTest& f, const std::string& id) {
         f.AddTransaction(id, 2, TransactionState::Newunknown);
         f.AddUser("alice", 1);
       },
       same, 2, 1, 1},
      {"registration on a server that may not keep moves", "REGISTER",
       [](ClientRoutingTest& f, const std::string& id) {
         f.AddTransaction(id, 2, TransactionState::Register);
         f.Srv(2)->CanKeepTransaction = CanKeepTransaction::No;
         f.AddUser("alice", 1);
       },
       same, 1, 3, 1},
      {"client address", "OPTIONS",
       [](ClientRoutingTest& f, const std::string&) {
         Cfg().clientiproute = 7;
         f.AddIp("127.0.0.2", 1);
       },
       same, 1, 2, 1},
      {"user name", "OPTIONS",
       [](ClientRoutingTest& f, const std::string&) { f.AddUser("alice", 2); }, same, 2, 3, 1},
      {"second user name from Contact", "OPTIONS",
       [](ClientRoutingTest& f, const std::string&) { f.AddUser("carol", 1); },
       [](std::string t) { return WithContact(t, "carol"); }, 1, 4, 1},
      {"anonymous From routes by Contact", "OPTIONS",
       [](ClientRoutingTest& f, const std::string&) {
         f.AddUser("carol", 2);
         f.AddUser("anonymous", 1);
       },
       [](std::string t) {
         t = WithContact(t, "carol");
         const std::string from = "From: \"alice\" <sip:alice@127.0.0.2>";
         t.replace(t.find(from), from.size(),
                   "From: \"Anonymous\" <sip:anonymous@anonymous.invalid>");
         return t;
       },
       2, 4, 1},
      {"fixed caller address", "OPTIONS",
       [](ClientRoutingTest& f, const std::string&) {
         f.AddUser("alice", 0);
         SetList(Cfg().FixRouteCallerIpList, {"127.0.0.2"}, {2});
         f.Srv(0)->CanKeepTransaction = CanKeepTransaction::No;
       },
       same, 2, 5, 1},
      {"fixed caller user", "OPTIONS",
       [](ClientRoutingTest&, const std::string&) {
         SetList(Cfg().FixRouteCallerUserList, {"alice"}, {1});
       },
       same, 1, 5, 1},
      {"called user", "INVITE",
       [](ClientRoutingTest& f, const std::string&) { f.AddUser("bob", 2); }, same, 2, 6, 1},
      {"called user lookup off", "INVITE",
       [](ClientRoutingTest& f, const std::string&) {
         Cfg().checkcalledusername = 5;
         f.AddUser("bob", 2);
       },
       same, -1, 0, 0},
      {"fixed called user", "INVITE",
       [](ClientRoutingTest&, const std::string&) {
         SetList(Cfg().FixRouteCalledUserList, {"bob"}, {1});
       },
       same, 1, 7, 1},
      {"longest called prefix", "INVITE",
       [](ClientRoutingTest&, const std::string&) {
         SetList(Cfg().FixRouteCalledPrefixList, {"49", "4911", "493"}, {0, 1, 2});
       },
       [](std::string t) { return t.replace(t.find("sip:bob@"), 8, "sip:4931@"); }, 2, 7, 1},
      {"shorter called prefix", "INVITE",
       [](ClientRoutingTest&, const std::string&) {
         SetList(Cfg().FixRouteCalledPrefixList, {"49", "4911", "493"}, {0, 1, 2});
       },
       [](std::string t) { return t.replace(t.find("sip:bob@"), 8, "sip:4955@"); }, 0, 7, 1},
      {"no called prefix", "INVITE",
       [](ClientRoutingTest&, const std::string&) {
         SetList(Cfg().FixRouteCalledPrefixList, {"49", "493"}, {0, 2});
       },
       [](std::string t) { return t.replace(t.find("sip:bob@"), 8, "sip:3@"); }, -1, 0, 0},
      {"client address at clientiproute 3", "OPTIONS",
       [](ClientRoutingTest& f, const std::string&) {
         Cfg().clientiproute = 3;
         f.AddIp("127.0.0.2", 1);
       },
       same, 1, 8, 1},
      {"a later lookup replaces one that is not sticky", "OPTIONS",
       [](ClientRoutingTest& f, const std::string&) {
         Cfg().clientiproute = 7;
         f.AddIp("127.0.0.2", 1);
         f.Srv(1)->CanKeepTransaction = CanKeepTransaction::No;
         f.AddUser("alice", 2);
       },
       same, 2, 3, 1},
      {"a record without server finds nothing", "OPTIONS",
       [](ClientRoutingTest& f, const std::string&) { f.AddUser("alice", -1); }, same, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reload();  // fresh settings and lists, servers reset
    RouterTestPeer::RenewRecords(R());
    SipRequestSpec s;
    s.method = c.method;
    s.callId = NextCallId();
    c.setup(*this, s.callId);
    const int got = Route(c.edit(SipRequest(s)));
    if (c.server >= 0) {
      EXPECT_EQ(got, c.server);
    } else {
      EXPECT_GE(got, 0);
    }
    const MessageContext& m = R().LastMessageForTests();
    EXPECT_EQ(static_cast<int>(m.OfClient.FoundBy), c.foundBy);
    EXPECT_EQ(m.OfClient.Sticky, c.sticky == 1);
  }
}

// A request of a dialog (To with a tag) that the router holds no record of, as after a reset:
// it goes to the configured server that its next Route entry (after the balancer's own) or
// its request-URI names; without a tag, or naming no server, the records decide as before.
TEST_F(ClientRoutingTest, DialogRequestWithoutRecordGoesToTheServerItNames) {
  auto at = [this](int server) { return "127.0.0.1:" + std::to_string(Upstream(server).port()); };
  const std::string own = "<sip:127.0.0.1:" + std::to_string(MainPort()) + ";lr>";
  struct Case {
    const char* name;
    std::string method;
    std::string uri;                   // the request-URI's host:port
    std::vector<std::string> headers;  // Route lines
    bool tag;
    bool transaction;  // a record of the Call-ID on server 0
    int server;
  };
  const std::vector<Case> cases = {
      {"BYE: the request-URI names server 2", "BYE", at(2), {"Route: " + own}, true, false, 2},
      {"ACK: the Route after ours names server 2", "ACK", "127.0.0.1:" + std::to_string(MainPort()),
       {"Route: " + own + ", <sip:" + at(2) + ";lr>"}, true, false, 2},
      {"second Route line", "BYE", "10.9.9.9:5060", {"Route: " + own, "Route: <sip:" + at(0) + ";lr>"},
       true, false, 0},
      {"re-INVITE: the request-URI names server 0", "INVITE", at(0), {}, true, false, 0},
      {"without a To tag the records decide", "BYE", at(2), {}, false, false, 1},
      {"a request-URI naming no server: the records decide", "BYE", "10.9.9.9:5060", {}, true,
       false, 1},
      {"the next Route names another host: the request-URI decides", "BYE", at(2),
       {"Route: <sip:proxy.example.net;lr>"}, true, false, 2},
      {"a record of the dialog wins", "BYE", at(2), {}, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The caller's records name server 1 (a routed case moves them to its server).
    CallerOn(1);
    if (HIP* h = R().Tables().ClientIps().Find("127.0.0.2")) {
      h->Upstream = Srv(1);
    } else {
      AddIp("127.0.0.2", 1);
    }
    SipRequestSpec spec;
    spec.method = c.method;
    spec.callId = NextCallId();
    spec.extraHeaders = c.headers;
    std::string text = SipRequest(spec);
    text.replace(0, text.find(" SIP/2.0"), c.method + " sip:bob@" + c.uri);
    if (c.tag) text.replace(text.find("@127.0.0.1>\r\n"), 13, "@127.0.0.1>;tag=callee\r\n");
    if (c.transaction) AddTransaction(spec.callId, 0, TransactionState::CallConnected);
    EXPECT_EQ(Route(text), c.server);
  }
}

// A request of a call whose records a stopped router let go (a reset) goes to the call's
// server while its transactions may run (an INVITE sent again, its CANCEL, its ACK); a
// REGISTER of that Call-ID, or a request after that time, goes where the records say.
TEST_F(ClientRoutingTest, RequestOfAForgottenCallGoesToItsServer) {
  struct Case {
    const char* name;
    std::string method;
    uint32_t age;  // how long ago the call's server was noted
    int server;
  };
  const std::vector<Case> cases = {
      {"the INVITE sent again", "INVITE", 0, 2},
      {"its CANCEL", "CANCEL", 0, 2},
      {"its ACK", "ACK", 1000, 2},
      {"a REGISTER of the Call-ID", "REGISTER", 0, 1},
      {"after the call's transactions are over", "INVITE", ForgottenCalls::kRequestLifeMs + 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Forgotten().Clear();
    Reload();  // fresh settings, servers and records
    RouterTestPeer::RenewRecords(R());
    AddUser("alice", 1);  // the caller's record names server 1
    SipRequestSpec spec;
    spec.method = c.method;
    spec.callId = NextCallId();
    const Server& s = *Srv(2);
    Forgotten().NoteServer(spec.callId, {std::string(s.Address.Get().View()), s.Port, s.Idx},
                           GetTick() - c.age);
    EXPECT_EQ(Route(SipRequest(spec)), c.server);
  }
  Forgotten().Clear();
}

// A client's answer returns to the server whose request it answers: the one that the Via
// right under the balancer's own names, whatever the records say (after a reset they name the
// user's server).
TEST_F(ClientRoutingTest, AnswerGoesToTheServerItsViaNames) {
  auto at = [this](int server) { return "127.0.0.1:" + std::to_string(Upstream(server).port()); };
  const std::string ours =
      "SIP/2.0/UDP 127.0.0.1:" + std::to_string(MainPort()) + ";rport=5062;branch=z9hG4bK-qenc7";
  struct Case {
    const char* name;
    std::vector<std::string> vias;
    bool transaction;  // a record of the Call-ID on server 0
    int server;
  };
  const std::vector<Case> cases = {
      {"no record: the Via under ours", {ours, at(2) + ";branch=z9hG4bK-s2"}, false, 2},
      {"the Via wins over a record", {ours, at(2) + ";branch=z9hG4bK-s2"}, true, 2},
      {"received and rport of the Via under ours",
       {ours, "srv.example.net:5060;received=127.0.0.1;rport=" +
                  std::to_string(Upstream(2).port()) + ";branch=z9hG4bK-s2"},
       false, 2},
      {"joined values", {ours + ", SIP/2.0/UDP " + at(2) + ";branch=z9hG4bK-s2"}, false, 2},
      {"the Via under ours names no server: the records", {ours, "10.9.9.9:5060;branch=z9hG4bK-x"},
       false, 1},
      {"the top Via is not ours: the records", {"SIP/2.0/UDP " + at(2) + ";branch=z9hG4bK-s2"},
       false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The records name server 1 (a routed answer moves them to its server).
    if (HUser* u = R().Tables().Users().Find("carol")) {
      u->Upstream = Srv(1);
    } else {
      AddUser("carol", 1);
    }
    if (HIP* h = R().Tables().ClientIps().Find("127.0.0.2")) {
      h->Upstream = Srv(1);
    } else {
      AddIp("127.0.0.2", 1);
    }
    const std::string callId = NextCallId();
    std::string text = "SIP/2.0 200 OK\r\n";
    for (size_t i = 0; i < c.vias.size(); ++i) {
      const bool full = i == 0 || c.vias[i].rfind("SIP/", 0) == 0;
      text += "Via: " + std::string(full ? "" : "SIP/2.0/UDP ") + c.vias[i] + "\r\n";
    }
    text += "From: <sip:carol@127.0.0.1>;tag=s1\r\nTo: <sip:alice@127.0.0.1>;tag=a1\r\n"
            "Call-ID: " + callId + "\r\nCSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n";
    if (c.transaction) AddTransaction(callId, 0, TransactionState::CallConnected);
    EXPECT_EQ(Route(text), c.server);
  }
}

TEST_F(ClientRoutingTest, UserNameDerivation) {
  struct Case {
    const char* name;
    int g;  // getusernamefrom
    std::string method;
    std::string from, contact, to;  // header values ("" leaves the line out)
    std::string user, user2;        // UserName, UserName2 after routing
  };
  const std::vector<Case> cases = {
      {"From first", 4, "OPTIONS", "\"Al\" <sip:alice@h>;tag=1", "<sip:al2@10.0.0.1:5062>",
       "<sip:bob@h>", "alice", "al2"},
      {"Contact at 2", 2, "OPTIONS", "<sip:alice@h>;tag=1", "<sip:al2@10.0.0.1:5062>",
       "<sip:bob@h>", "al2", ""},
      {"From at 1 without second name", 1, "OPTIONS", "<sip:alice@h>;tag=1", "<sip:al2@10.0.0.1>",
       "<sip:bob@h>", "alice", ""},
      // The lookups skip the From; the records take it again (without the Contact test).
      {"anonymous From, real Contact", 4, "OPTIONS", "<sip:anonymous@anonymous.invalid>;tag=1",
       "<sip:carol@10.0.0.1>", "<sip:bob@h>", "anonymous", "carol"},
      // Without a second name the called user (the request line's) becomes it.
      {"anonymous From, no Contact", 4, "OPTIONS", "<sip:anonymous@anonymous.invalid>;tag=1", "",
       "<sip:bob@h>", "anonymous", "x"},
      {"To for an ACK without From", 4, "ACK", "", "", "<sip:bob@h>", "bob", ""},
      {"no To fallback for a request", 4, "OPTIONS", "", "", "<sip:bob@h>", "", "x"},
      {"bare URI", 4, "OPTIONS", "sip:dave@h;tag=1", "", "<sip:bob@h>", "dave", "x"},
  };
  // Nothing but the names decides: no routing by address, empty tables per case.
  Cfg().clientiproute = 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouterTestPeer::RenewRecords(R());
    Cfg().getusernamefrom = c.g;
    std::string t = c.method +
                    " sip:x@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:5062;branch=z9hG4bK-u" +
                    std::to_string(++n) + "\r\n";
    if (!c.from.empty()) t += "From: " + c.from + "\r\n";
    if (!c.to.empty()) t += "To: " + c.to + "\r\n";
    if (!c.contact.empty()) t += "Contact: " + c.contact + "\r\n";
    t += "Call-ID: names-" + std::to_string(n) + "\r\nCSeq: 1 " + c.method +
         "\r\nContent-Length: 0\r\n\r\n";
    Route(t);
    EXPECT_EQ(std::string(R().LastMessageForTests().OfClient.FromUser.View()), c.user);
    EXPECT_EQ(std::string(R().LastMessageForTests().OfClient.ContactUser.View()), c.user2);
  }
}

TEST_F(ClientRoutingTest, ClientIpRouteSwitch) {
  Cfg().clientiproute = 6;
  AddIp("127.0.0.2", 0);
  AddIp("127.0.0.3", 0);
  SipRequestSpec s;
  s.method = "OPTIONS";
  auto send = [&](const std::string& ip) {
    s.callId = NextCallId();
    s.fromUser = "u" + std::to_string(calls_);  // no user record: the address decides
    Route(SipRequest(s), 5062, ip);
  };
  // The first hit only remembers the address; then 1,000 more keep it, the 1,001st switches.
  send("127.0.0.2");
  EXPECT_EQ(std::string(RouterTestPeer::RunIp(R()).View()), "127.0.0.2");
  EXPECT_EQ(RouterTestPeer::RunCount(R()), 0);
  RouterTestPeer::RunCount(R()) = 999;
  send("127.0.0.2");
  EXPECT_EQ(Cfg().clientiproute, 6);
  send("127.0.0.2");
  EXPECT_EQ(Cfg().clientiproute, 1);
  EXPECT_EQ(CountLog("EVENT, turn off routing by ip because all calls from ip 127.0.0.2 [objinfo: "
                     "Router 1 20550]"),
            1);
  // Off: the address is no longer looked up.
  send("127.0.0.2");
  EXPECT_EQ(R().LastMessageForTests().OfClient.FoundBy, FoundBy::None);

  // A second address while one is remembered switches it to 7.
  Cfg().clientiproute = 6;
  send("127.0.0.3");
  EXPECT_EQ(Cfg().clientiproute, 7);
  EXPECT_EQ(CountLog("EVENT, turn on routing by ip because second ip 127.0.0.3 [objinfo: Router 1 "
                     "20551]"),
            1);
  EXPECT_EQ(std::string(RouterTestPeer::RunIp(R()).View()), "127.0.0.3");
}

TEST_F(ClientRoutingTest, SelfCheckOnlyFromOwnAddress) {
  const std::string text =
      "REGISTER sip:qencheck@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP "
      "127.0.0.1:5999;branch=z9hG4bK-q\r\n"
      "From: <sip:qencheck@127.0.0.1>;tag=1\r\nTo: <sip:qencheck@127.0.0.1>\r\n"
      "Call-ID: D14C6A696415AA8FF088D11111111\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n";
  Cmn().SelfCheckSeenTick = 0;
  Clock().Advance(10);
  Inject("127.0.0.1", 5999, text);
  EXPECT_EQ(Cmn().SelfCheckSeenTick.load(), GetTick());
  EXPECT_EQ(R().Tables().Transactions().Count(), 0);
  EXPECT_EQ(R().Tables().ClientIps().Count(), 0);
  EXPECT_EQ(R().Tables().Users().Count(), 0);
  EXPECT_EQ(WhichServerReceives(nullptr, std::chrono::milliseconds(200)), -1);
  EXPECT_EQ(CountLog("EVENT,qencheck selftest ping processed [objinfo: Router 1 133393]"), 1);

  // From any other address it is an ordinary REGISTER.
  Cmn().SelfCheckSeenTick = 0;
  EXPECT_GE(Route(text, 5062, "127.0.0.2"), 0);
  EXPECT_EQ(Cmn().SelfCheckSeenTick.load(), 0u);
  EXPECT_EQ(R().Tables().Transactions().Count(), 1);
}

TEST_F(ClientRoutingTest, MessagesWithoutCallId) {
  struct Case {
    int length;
    bool counted;
    const char* ip;
    const char* line;
  };
  const Case cases[] = {
      {41, true, "127.0.0.2", "EVENT,WARN no callid to server from 127.0.0.2 (41): "},
      {40, false, "127.0.0.3", "EVENT,WARN no callid to server from 127.0.0.3 (40): "},
      {39, false, "127.0.0.4", "EVENT,no callid to server from 127.0.0.4 (39): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text = "OPTIONS sip:a@b SIP/2.0\r\nX: ";
    text += std::string(static_cast<size_t>(c.length) - text.size() - 2, 'y') + "\r\n";
    ASSERT_EQ(text.size(), static_cast<size_t>(c.length));
    const uint32_t errors = Cmn().Errors.load();
    Inject(c.ip, 5062, text);
    EXPECT_EQ(Cmn().Errors.load(), errors + (c.counted ? 1 : 0));
    // The message follows on the same line, its line ends escaped.
    EXPECT_EQ(CountLog(std::string(c.line) + "OPTIONS sip:a@b SIP/2.0\\x0d\\x0aX: yy"), 1);
    // Again from the same source within the minute: counted, not written.
    Inject(c.ip, 5062, text);
    EXPECT_EQ(Cmn().Errors.load(), errors + (c.counted ? 2 : 0));
    EXPECT_EQ(CountLog(c.line), 1);
  }
  EXPECT_EQ(WhichServerReceives(nullptr, std::chrono::milliseconds(200)), -1);
}

TEST_F(ClientRoutingTest, BlockedUsers) {
  SetList(Cfg().BlockUserList, {"alice", "carol"});
  struct Case {
    const char* name;
    std::function<void(ClientRoutingTest&)> setup;
    std::string contact;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"user", [](ClientRoutingTest&) {}, "alice",
       "EVENT, packet blocked from 127.0.0.2 because block_user config: alice [objinfo: Router 1 "
       "17000]"},
      {"second user", [](ClientRoutingTest&) { Cfg().getusernamefrom = 4; }, "carol", ""},
      {"user at record creation",
       [](ClientRoutingTest& f) {
         Cfg().clientiproute = 7;
         f.AddIp("127.0.0.2", 1);
       },
       "alice",
       "EVENT, packet blocked from 127.0.0.2 because block_userb config: alice [objinfo: Router 1 "
       "17000]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(*this);
    SipRequestSpec s;
    s.callId = NextCallId();
    std::string text = SipRequest(s);
    if (c.contact != "alice") {
      // From dave (allowed), Contact carol (blocked).
      const std::string from = "From: \"alice\" <sip:alice@";
      text.replace(text.find(from), from.size(), "From: \"dave\" <sip:dave@");
      text = WithContact(text, c.contact);
    }
    const uint32_t blocks = Cmn().Blocks.load();
    EXPECT_EQ(Route(text), -1);
    EXPECT_EQ(Cmn().Blocks.load(), blocks + 1);
    if (*c.line) {
      EXPECT_EQ(CountLog(c.line), 1);
    }
  }
  EXPECT_EQ(CountLog("because block_user2 config: carol [objinfo: Router 1 17000]"), 1);
}

TEST_F(ClientRoutingTest, NewCallRecheck) {
  // alice lives on server 1, which turned Bad: a new call is chosen again, a re-INVITE of a
  // running call is not.
  Cfg().clientiproute = 0;  // the user record decides
  AddUser("alice", 1);
  Srv(1)->ServerStatus = ServerStatus::Bad;
  Srv(1)->Weight3 = 0;  // out of the usable list: the choice cannot draw it again
  RouterTestPeer::Refresh(R());
  ASSERT_GE(RouterTestPeer::Choice(R()).UsableLevel(), 2);
  SipRequestSpec s;
  s.callId = NextCallId();
  const int got = Route(SipRequest(s));
  EXPECT_GE(got, 0);
  EXPECT_NE(got, 1);
  EXPECT_EQ(CountLog("EVENT, checking new best server on new call [objinfo: Router 1 1396]"), 1);

  AddTransaction("running-call", 1, TransactionState::CallConnected);
  s.callId = "running-call";
  s.cseq = 2;
  EXPECT_EQ(Route(SipRequest(s)), 1);
  EXPECT_EQ(CountLog("EVENT, using the selected server within cal transaction"), 1);

  // The first call moved alice's record along. Back on a healthy server 1, a new call stays
  // (counted as kept) ...
  EXPECT_NE(R().Tables().Users().Find("alice")->Upstream, Srv(1));
  R().Tables().Users().Find("alice")->Upstream = Srv(1);
  Srv(1)->ServerStatus = ServerStatus::OK;
  const int32_t kept = Cmn().SrvChooseKept.load();
  s.callId = NextCallId();
  s.cseq = 1;
  EXPECT_EQ(Route(SipRequest(s)), 1);
  EXPECT_EQ(Cmn().SrvChooseKept.load(), kept + 1);
  // ... unless a rebalance is running.
  Cmn().RebalanceUntilTick = GetTick() + 60000;
  s.callId = NextCallId();
  Route(SipRequest(s));
  EXPECT_EQ(CountLog("EVENT, checking new best server on new call [objinfo: Router 1 1396]"), 2);
}

TEST_F(ClientRoutingTest, RecordsMadeAndUpdated) {
  SipRequestSpec s;
  s.callId = "records-1";
  s.toUser = "bob";
  const int server = Route(SipRequest(s));
  ASSERT_GE(server, 0);
  HTransaction* t = R().Tables().Transactions().Find("records-1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Upstream, Srv(server));
  EXPECT_EQ(std::string(t->ClientIp().View()), "127.0.0.2");
  EXPECT_EQ(t->ClientPort(), 5062);
  EXPECT_EQ(std::string(t->UserName.View()), "alice");
  HIP* hip = R().Tables().ClientIps().Find("127.0.0.2");
  ASSERT_NE(hip, nullptr);
  EXPECT_EQ(hip->Upstream, Srv(server));
  HUser* alice = R().Tables().Users().Find("alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->Upstream, Srv(server));
  EXPECT_EQ(R().Tables().Users().Count(), 1) << "Contact names alice too: no second record";
  EXPECT_EQ(CountLog("EVENT, create new transaction records-1 to server 127.0.0.1:" +
                     std::to_string(Upstream(server).port()) + " (0 "),
            1);

  // The same call from a new port, then from a new address: the requests reach the server,
  // and the transaction stays where it is; only the server's acceptance of a request of the
  // dialog moves it (ServerRoutingTest).
  s.method = "INFO";
  s.cseq = 2;
  EXPECT_EQ(Route(SipRequest(s), 5070), server);
  s.cseq = 3;
  EXPECT_EQ(Route(SipRequest(s), 5070, "127.0.0.4"), server);
  EXPECT_EQ(std::string(t->ClientIp().View()) + ":" + std::to_string(t->ClientPort()),
            "127.0.0.2:5062");
  EXPECT_EQ(CountLog("transaction address changed"), 0);

  // A new dialog: the address record (not sticky) names another server, the user record
  // decides; both records then follow the message to its server. Where the user's calls are
  // delivered stays: only the server's acceptance of a REGISTER or dialog moves it.
  const int other = (server + 1) % 3;
  hip->Upstream = Srv(other);
  Srv(other)->CanKeepTransaction = CanKeepTransaction::No;
  s.method = "OPTIONS";
  s.callId = "records-2";
  s.cseq = 1;
  EXPECT_EQ(Route(SipRequest(s), 5080), server);
  EXPECT_EQ(R().LastMessageForTests().OfClient.FoundBy, FoundBy::UserName);
  EXPECT_EQ(hip->Upstream, Srv(server));
  EXPECT_EQ(
      CountLog("EVENT, hip server changed from " + std::string(Srv(other)->ObjInfo(2001).View()) +
               " to " + std::string(Srv(server)->ObjInfo(2001).View()) + " on REQUEST"),
      1);
  EXPECT_EQ(alice->Upstream, Srv(server));
  EXPECT_EQ(alice->ClientPort(), 0);
  EXPECT_EQ(CountLog("EVENT, huser alice address changed"), 0);
}


// A new dialog goes where the choice sends it, but the client's address record never moves to
// a server that may be dead (silent, on trial) or has no room (full): the address's next
// dialogs are not drawn there. To a server in good standing it moves. A silent candidate does
// not even take the dialog from the record's server, which answers though it is at Bad.
TEST_F(ClientRoutingTest, AddressRecordNeverMovesToASilentTrialOrFullServer) {
  Cfg().clientiproute = 7;  // the address record decides
  Cfg().ccallsperservertresholdmax = 1000;
  HIP* hip = AddIp("127.0.0.2", 0);
  Srv(0)->ServerStatus = ServerStatus::Bad;  // chosen again on a new call ...
  Srv(0)->Weight3 = 0;                       // ... and only server 1 can be drawn
  Srv(2)->Weight3 = 0;
  struct Case {
    const char* name;
    std::function<void(Server&)> shape;
    int routed;  // the server of the new dialog
    bool moves;
  };
  const Case cases[] = {
      {"silent", [](Server& s) { s.Silent = true; }, 0, false},
      {"on trial", [](Server& s) { s.TrialTick = 1; }, 1, false},
      {"full", [](Server& s) { s.CurrentCalls = 1000; }, 1, false},
      {"in good standing", [](Server&) {}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server& one = *Srv(1);
    one.Silent = false;
    one.TrialTick = 0;
    one.CurrentCalls = 0;
    c.shape(one);
    RouterTestPeer::Refresh(R());
    ASSERT_GE(RouterTestPeer::Choice(R()).UsableLevel(), 2);
    hip->Upstream = Srv(0);
    SipRequestSpec s;
    s.callId = NextCallId();
    s.fromUser = s.callId;  // a new user: no user record decides
    EXPECT_EQ(Route(SipRequest(s)), c.routed);
    EXPECT_EQ(R().LastMessageForTests().OfClient.FoundBy, FoundBy::ClientIp);
    EXPECT_EQ(hip->Upstream, c.moves ? Srv(1) : Srv(0));
  }
  EXPECT_EQ(CountLog("EVENT, hip server changed from " +
                     std::string(Srv(0)->ObjInfo(2001).View()) + " to " +
                     std::string(Srv(1)->ObjInfo(2001).View()) + " on INVITE"),
            1);

  // The messages of a dialog in progress on another server (a retransmitted INVITE, the
  // BYE) go to it and leave the record alone.
  AddTransaction("running-call", 2, TransactionState::CallConnected);
  for (const char* method : {"INVITE", "BYE"}) {
    SCOPED_TRACE(method);
    SipRequestSpec s;
    s.method = method;
    s.callId = "running-call";
    EXPECT_EQ(Route(SipRequest(s)), 2);
    EXPECT_EQ(hip->Upstream, Srv(1));
  }
}

}  // namespace

// Records do not hold new dialogs below the usable priority: after a failover back to the
// preferred server, the client's address and user records that point at the standby are
// replaced by a fresh choice; a dialog in progress stays on the standby. While the preferred
// server is on trial (or silent), records of the standby give it its share of new dialogs,
// so that it can answer.
TEST_F(ClientRoutingTest, RecordsFollowTheUsablePriority) {
  Srv(0)->Priority = 2;
  Srv(1)->Priority = 1;
  Srv(2)->Priority = 1;
  Srv(2)->Weight3 = 0;  // never drawn: only servers 0 and 1 matter
  AddIp("127.0.0.2", 1);
  AddUser("alice", 1);
  AddUser("bob", 1);
  AddTransaction("running-call", 1, TransactionState::CallConnected);
  auto route = [&](const std::string& callId, const std::string& method = "INVITE") {
    SipRequestSpec s;
    s.method = method;
    s.callId = callId;
    s.cseq = method == "INVITE" || method == "REGISTER" ? 1 : 2;
    return Route(SipRequest(s));
  };

  // Failed over to priority 1: the records hold.
  Cmn().MinPriority = 1;
  Srv(0)->ServerStatus = ServerStatus::Bad;
  Srv(0)->Weight3 = 0;
  RouterTestPeer::Refresh(R());
  EXPECT_EQ(route(NextCallId()), 1);
  EXPECT_EQ(route(NextCallId(), "REGISTER"), 1);

  // On trial at Lowest weight next to the standby: records of the standby do not keep the
  // new dialogs from it.
  Srv(0)->ServerStatus = ServerStatus::OK;
  Srv(0)->TrialTick = 1;
  Srv(0)->Weight3 = 50;
  Srv(1)->Weight3 = 50;
  RouterTestPeer::Refresh(R());
  EXPECT_EQ(RouterTestPeer::Choice(R()).TrialPriority(), 2);
  int tried = 0;
  for (int i = 0; i < 24; ++i) {
    R().Tables().ClientIps().Find("127.0.0.2")->Upstream = Srv(1);
    R().Tables().Users().Find("alice")->Upstream = Srv(1);
    R().Tables().Users().Find("bob")->Upstream = Srv(1);
    tried += route(NextCallId()) == 0 ? 1 : 0;
  }
  EXPECT_GT(tried, 0);
  EXPECT_LT(tried, 24);

  // Priority 2 usable again: every new dialog leaves the standby, the running call stays.
  Srv(0)->TrialTick = 0;
  Cmn().MinPriority = 2;
  RouterTestPeer::Refresh(R());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(route(NextCallId()), 0);
  R().Tables().ClientIps().Find("127.0.0.2")->Upstream = Srv(1);
  R().Tables().Users().Find("alice")->Upstream = Srv(1);
  EXPECT_EQ(route(NextCallId(), "REGISTER"), 0);
  EXPECT_EQ(R().Tables().ClientIps().Find("127.0.0.2")->Upstream, Srv(0));
  EXPECT_EQ(R().Tables().Users().Find("alice")->Upstream, Srv(0));
  EXPECT_EQ(route("running-call", "BYE"), 1);
  EXPECT_GT(CountLog("is below the usable priority, choosing anew"), 0);
}
