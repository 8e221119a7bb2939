// Header rewriting toward the upstream server, checked on the datagrams the server really
// receives: the own qen-src/qen-node lines, Route removal, Record-Route and Via, switched by
// alg_kelo, alg_insertrr and alg_insertvia; client-supplied own lines never reach a server.
#include <gtest/gtest.h>
#include <strings.h>

#include <string>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "router/BranchSeal.h"
#include "router/Router.h"
#include "support/RouterFixture.h"
#include "support/RouterTestPeer.h"

namespace {

using qentest::SipRequest;
using qentest::SipRequestSpec;

class HeaderRewriteToServerTest : public qentest::RouterFixture {
 protected:
  HeaderRewriteToServerTest() { serverSpecs.resize(1); }

  // Routes a client text from 127.0.0.2:5062 and returns what the server receives.
  std::string Route(const std::string& text, const std::string& ip = "127.0.0.2", int port = 5062) {
    Inject(ip, port, text);
    auto got = ServerReceives(0);
    return got ? *got : std::string("<nothing>");
  }
  void Switches(int kelo, int rr, int via) {
    Cfg().alg_kelo = kelo;
    Cfg().alg_insertrr = rr;
    Cfg().alg_insertvia = via;
  }
  std::string Sp() { return std::to_string(ServerSocketPort(0)); }
  std::string Mp() { return std::to_string(MainPort()); }
  std::string OwnViaPrefix() {
    return "Via: SIP/2.0/UDP 127.0.0.1:" + Sp() + ";rport;branch=z9hG4bK-qens";
  }
  // The balancer's Via toward the server for a request of callId from 127.0.0.2:5062: the way
  // back sealed in front of the client's branch tail.
  std::string OwnVia(const std::string& tail, const std::string& callId) {
    StringEx sealed;
    BranchSeal::Append(sealed, "127.0.0.2", 5062, tail, callId);
    return OwnViaPrefix() + std::string(sealed.View()) + tail;
  }
  std::string ServerRr() { return "Record-Route: <sip:127.0.0.1:" + Sp() + ";lr>"; }
  std::string OwnRr() { return "Record-Route: <sip:127.0.0.1:" + Mp() + ";lr>"; }

  static std::string Join(const std::vector<std::string>& lines) {
    std::string t;
    for (const std::string& l : lines) t += l + "\r\n";
    return t + "\r\n";
  }
};

const char* const kHead = "INVITE sip:bob@127.0.0.1 SIP/2.0";
const char* const kClientVia = "Via: SIP/2.0/UDP 127.0.0.2:5062;rport;branch=z9hG4bK-test-1";
const char* const kFixedVia =
    "Via: SIP/2.0/UDP 127.0.0.2:5062;received=127.0.0.2;rport=5062;branch=z9hG4bK-test-1";
// What follows the Via lines at the server (one hop less than the client sent).
const std::vector<std::string> kRest = {
    "Max-Forwards: 69",        "From: \"alice\" <sip:alice@127.0.0.2>;tag=ft-alice",
    "To: <sip:bob@127.0.0.1>", "Call-ID: call-1@client",
    "CSeq: 1 INVITE",          "Contact: <sip:alice@127.0.0.2:5062>",
    "Content-Length: 0"};

std::vector<std::string> Lines(std::vector<std::string> head) {
  head.insert(head.end(), kRest.begin(), kRest.end());
  return head;
}

TEST_F(HeaderRewriteToServerTest, GoldenInviteBySwitches) {
  struct Case {
    int kelo, rr, via;
    std::vector<std::string> expected;  // filled below (needs the ports)
  };
  const std::string invite = SipRequest(SipRequestSpec{});
  const std::string node = "qen-node: 1";
  const std::string src = "qen-src: 127.0.0.2:5062";
  const auto id = [](int kelo, int rr, int via) {
    return "golden-" + std::to_string(kelo) + std::to_string(rr) + std::to_string(via);
  };
  std::vector<Case> cases = {
      // Standard servers: no own lines; Record-Route and Via on.
      {0, -1, -1, Lines({kHead, ServerRr(), OwnVia("test-1", id(0, -1, -1)), kFixedVia})},
      // Our kind of server: qen-src first, qen-node before the Via; nothing else.
      {1, -1, -1, Lines({src, kHead, node, kClientVia})},
      // Not yet resolved: own lines and Via, no Record-Route.
      {-1, -1, -1, Lines({src, kHead, node, OwnVia("test-1", id(-1, -1, -1)), kFixedVia})},
      // Everything forced on.
      {1, 1, 1, Lines({src, kHead, node, ServerRr(), OwnVia("test-1", id(1, 1, 1)), kFixedVia})},
      // Everything forced off.
      {0, 0, 0, Lines({kHead, kClientVia})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("kelo " + std::to_string(c.kelo) + " rr " + std::to_string(c.rr) + " via " +
                 std::to_string(c.via));
    Switches(c.kelo, c.rr, c.via);
    SipRequestSpec s;
    s.callId = id(c.kelo, c.rr, c.via);
    std::string text = SipRequest(s);
    std::string want = Join(c.expected);
    // The case's own Call-ID.
    const std::string from = "Call-ID: call-1@client";
    want.replace(want.find(from), from.size(), "Call-ID: " + s.callId);
    EXPECT_EQ(Route(text), want);
  }
  (void)invite;
}

TEST_F(HeaderRewriteToServerTest, ClientViaAndBranchTail) {
  Switches(0, 0, 1);
  struct Case {
    const char* name;
    std::string via;       // the client's Via value
    std::string fixedVia;  // what the server sees in its place
    std::string tail;      // own branch tail
  };
  const std::string b100(100, 'x');
  const Case cases[] = {
      {"rport at the end", "SIP/2.0/UDP 10.1.1.1:5062;branch=z9hG4bK-a1;rport",
       "SIP/2.0/UDP 10.1.1.1:5062;branch=z9hG4bK-a1;received=127.0.0.2;rport=5062", "a1"},
      {"received already there", "SIP/2.0/UDP 10.1.1.1;received=1.2.3.4;rport;branch=z9hG4bK-a2",
       "SIP/2.0/UDP 10.1.1.1;received=127.0.0.2;rport=5062;branch=z9hG4bK-a2", "a2"},
      {"received without value", "SIP/2.0/UDP 10.1.1.1;received;rport;branch=z9hG4bK-a3",
       "SIP/2.0/UDP 10.1.1.1;received=127.0.0.2;rport=5062;branch=z9hG4bK-a3", "a3"},
      // Without rport the sent-by port stays; a sent-by of another host gets the source IP.
      {"no rport", "SIP/2.0/UDP 10.1.1.1:5062;branch=z9hG4bK-a4",
       "SIP/2.0/UDP 10.1.1.1:5062;branch=z9hG4bK-a4;received=127.0.0.2", "a4"},
      {"no rport, the source's own host", "SIP/2.0/UDP 127.0.0.2:5099;branch=z9hG4bK-a5",
       "SIP/2.0/UDP 127.0.0.2:5099;branch=z9hG4bK-a5", "a5"},
      {"no rport, another phone's address", "SIP/2.0/UDP 127.0.0.7:5062;branch=z9hG4bK-a6",
       "SIP/2.0/UDP 127.0.0.7:5062;branch=z9hG4bK-a6;received=127.0.0.2", "a6"},
      {"long branch", "SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK-" + b100,
       "SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK-" + b100 + ";received=127.0.0.2",
       std::string(80, 'x')},
      {"old style branch", "SIP/2.0/UDP 10.1.1.1;branch=1a2b3c;rport",
       "SIP/2.0/UDP 10.1.1.1;branch=1a2b3c;received=127.0.0.2;rport=5062", "1a2b3c"},
      {"rfc branch without dash", "SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK776",
       "SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK776;received=127.0.0.2", "z9hG4bK776"},
      // SIPp's [last_Via:] joins the hops into one line: only the top value is the client's.
      {"joined values", "SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK-a8;rport, SIP/2.0/UDP 10.9.9.9;rport",
       "SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK-a8;received=127.0.0.2;rport=5062, SIP/2.0/UDP "
       "10.9.9.9;rport",
       "a8"},
      // Values a client plants itself would steer the answers elsewhere: the real source wins.
      {"planted received and rport", "SIP/2.0/UDP 10.1.1.1;received=6.6.6.6;rport=53;branch=z9hG4bK-b1",
       "SIP/2.0/UDP 10.1.1.1;received=127.0.0.2;rport=5062;branch=z9hG4bK-b1", "b1"},
      {"planted rport only", "SIP/2.0/UDP 10.1.1.1;rport=53;branch=z9hG4bK-b2",
       "SIP/2.0/UDP 10.1.1.1;received=127.0.0.2;rport=5062;branch=z9hG4bK-b2", "b2"},
      {"branch tail ends at blank", "SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK-a9 ;rport",
       "SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK-a9 ;received=127.0.0.2;rport=5062", "a9"},
      {"value ending in its separator", "SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK-a11;",
       "SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK-a11;received=127.0.0.2", "a11"},
      {"value ending in an empty parameter value", "SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK-a12;tag=",
       "SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK-a12;received=127.0.0.2;tag=", "a12"},
      // A '<' makes one value of the line, a trailing comma with it: that comma ends the value
      // for other readers, so the parameter goes in front of it.
      {"value read over a trailing comma", "SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK-a13;x=<y ,",
       "SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK-a13;x=<y;received=127.0.0.2 ,", "a13"},
      // An open quote makes one value of the line: its branch would carry another Via value
      // into ours.
      {"branch tail is a token", "\"SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK-a10, SIP/2.0/UDP 6.6.6.6;rport",
       "\"SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK-a10, SIP/2.0/UDP 6.6.6.6;received=127.0.0.2;rport=5062",
       "a10"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SipRequestSpec s;
    s.callId = "via-" + std::to_string(++n);
    std::string text = SipRequest(s);
    const std::string from = std::string(kClientVia).substr(5);
    text.replace(text.find(from), from.size(), c.via);
    const std::string got = Route(text);
    const std::vector<std::string> lines = qentest::SipLines(got);
    ASSERT_GE(lines.size(), 3u) << got;
    EXPECT_EQ(lines[1], OwnVia(c.tail, s.callId));
    EXPECT_EQ(lines[2], "Via: " + c.fixedVia);
  }
}

TEST_F(HeaderRewriteToServerTest, MissingBranchGetsTailPerTransaction) {
  Switches(0, 0, 1);
  // A Via without branch: the tail is derived from Call-ID, CSeq number and source, so the
  // INVITE and its CANCEL share it while a new request gets another one.
  auto tailOf = [&](const std::string& method, int cseq, const std::string& callId) {
    SipRequestSpec s;
    s.method = method;
    s.cseq = cseq;
    s.callId = callId;
    std::string text = SipRequest(s);
    const std::string from = ";branch=z9hG4bK-test-1";
    text.erase(text.find(from), from.size());
    const std::vector<std::string> lines = qentest::SipLines(Route(text));
    EXPECT_GE(lines.size(), 2u);
    const std::string prefix = OwnViaPrefix();
    if (lines.size() < 2 || lines[1].rfind(prefix, 0) != 0) return std::string("<none>");
    return lines[1].substr(prefix.size());
  };
  const std::string invite = tailOf("INVITE", 1, "nobranch-1");
  EXPECT_FALSE(invite.empty());
  EXPECT_EQ(tailOf("CANCEL", 1, "nobranch-1"), invite);
  EXPECT_NE(tailOf("BYE", 2, "nobranch-1"), invite);
  EXPECT_NE(tailOf("INVITE", 1, "nobranch-2"), invite);
}

// A client's received and rport values would steer the answers (alg_insertvia 2 sends them
// there): in every spelling of the parameters and of the Via header they carry the real source.
TEST_F(HeaderRewriteToServerTest, ClientViaIsFixedInEverySpelling) {
  Switches(0, 0, 1);
  struct Case {
    const char* name;
    std::string via;    // the client's Via line
    std::string fixed;  // what the server sees in its place
  };
  const Case cases[] = {
      {"upper case", "Via: SIP/2.0/UDP 10.1.1.1;RECEIVED=203.0.113.7;RPORT=40000;branch=z9hG4bK-s1",
       "Via: SIP/2.0/UDP 10.1.1.1;RECEIVED=127.0.0.2;RPORT=5062;branch=z9hG4bK-s1"},
      {"compact", "v: SIP/2.0/UDP 10.1.1.1;received=203.0.113.7;rport=40000;branch=z9hG4bK-s2",
       "v: SIP/2.0/UDP 10.1.1.1;received=127.0.0.2;rport=5062;branch=z9hG4bK-s2"},
      {"no blank, capitalised", "Via:SIP/2.0/UDP 10.1.1.1;Received=1.2.3.4;rport;branch=z9hG4bK-s3",
       "Via:SIP/2.0/UDP 10.1.1.1;Received=127.0.0.2;rport=5062;branch=z9hG4bK-s3"},
      {"blanks everywhere",
       "Via : SIP/2.0/UDP 10.1.1.1 ; received = 1.2.3.4 ; rport = 9 ;branch=z9hG4bK-s4",
       "Via : SIP/2.0/UDP 10.1.1.1 ; received = 127.0.0.2 ; rport = 5062 ;branch=z9hG4bK-s4"},
      {"rport flag in upper case", "VIA: SIP/2.0/UDP 10.1.1.1;RPORT;branch=z9hG4bK-s5",
       "VIA: SIP/2.0/UDP 10.1.1.1;received=127.0.0.2;rport=5062;branch=z9hG4bK-s5"},
      {"folded", "Via: SIP/2.0/UDP 10.1.1.1\r\n ;received=1.2.3.4;rport=9;branch=z9hG4bK-s6",
       "Via: SIP/2.0/UDP 10.1.1.1\r\n ;received=127.0.0.2;rport=5062;branch=z9hG4bK-s6"},
      {"every one of them", "Via: SIP/2.0/UDP 10.1.1.1;received=1.2.3.4;rport;RECEIVED=5.6.7.8;branch=z9hG4bK-s7",
       "Via: SIP/2.0/UDP 10.1.1.1;received=127.0.0.2;rport=5062;RECEIVED=127.0.0.2;branch=z9hG4bK-s7"},
      {"a quoted value hides nothing",
       "Via: SIP/2.0/UDP 10.1.1.1;x=\"a;received=6.6.6.6\";rport=9;branch=z9hG4bK-s8",
       "Via: SIP/2.0/UDP 10.1.1.1;x=\"a;received=6.6.6.6\";received=127.0.0.2;rport=5062;"
       "branch=z9hG4bK-s8"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SipRequestSpec s;
    s.callId = "spelling-" + std::to_string(++n);
    std::string text = SipRequest(s);
    text.replace(text.find(kClientVia), std::string(kClientVia).size(), c.via);
    const std::string got = Route(text);
    const std::string tail = c.via.substr(c.via.size() - 2);
    EXPECT_NE(got.find("\r\n" + OwnVia(tail, s.callId) + "\r\n" + c.fixed + "\r\n"),
              std::string::npos)
        << got;
  }
}

TEST_F(HeaderRewriteToServerTest, RouteRemoval) {
  Switches(0, -1, 0);
  const std::string own = "<sip:127.0.0.1:" + Mp() + ";lr>";
  const std::string toward = "<sip:127.0.0.1:" + Sp() + ";lr>";
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> routes;    // Route lines of the client's request
    std::vector<std::string> expected;  // Route lines the server sees
  };
  const std::vector<Case> cases = {
      {"own route of a BYE", "BYE", {"Route: " + own}, {}},
      {"route toward the server", "ACK", {"Route: " + toward}, {}},
      {"foreign route stays", "BYE", {"Route: <sip:10.9.9.9;lr>"}, {"Route: <sip:10.9.9.9;lr>"}},
      {"only the first line", "BYE", {"Route: " + own, "Route: " + own}, {"Route: " + own}},
      {"any spelling of the name", "BYE", {"route : " + own}, {}},
      {"joined values keep the others",
       "BYE",
       {"Route: " + own + ", <sip:10.9.9.9;lr>"},
       {"Route: <sip:10.9.9.9;lr>"}},
      // Ours further down is the entry of another pass through the balancer.
      {"only the first of joined values goes",
       "BYE",
       {"Route: " + own + ", <sip:10.9.9.9;lr>, " + toward},
       {"Route: <sip:10.9.9.9;lr>, " + toward}},
      {"ours after a foreign first value stays",
       "BYE",
       {"Route: <sip:10.9.9.9;lr>, " + own},
       {"Route: <sip:10.9.9.9;lr>, " + own}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SipRequestSpec s;
    s.method = c.method;
    s.callId = "route-" + std::to_string(++n);
    s.extraHeaders = c.routes;
    std::vector<std::string> got;
    for (const std::string& l : qentest::SipLines(Route(SipRequest(s)))) {
      if (l.rfind("Route:", 0) == 0) got.push_back(l);
    }
    EXPECT_EQ(got, c.expected);
  }
  // A response is no request: its Route stays.
  Switches(0, -1, 0);
  const std::string req = SipRequest(SipRequestSpec{});
  std::string resp = qentest::SipResponse(200, "OK", req, {"Route: " + own});
  EXPECT_NE(Route(resp).find("Route: " + own), std::string::npos);
}

// With localdomain set the balancer's Record-Route names it by that name: its Route entry is
// known by every name it writes, as a whole address (host and port), never as a part of
// another's.
class HeaderRewriteToServerWithDomainTest : public HeaderRewriteToServerTest {
 protected:
  HeaderRewriteToServerWithDomainTest() { extraIni.settings["localdomain"] = "lb.example.test"; }
};

TEST_F(HeaderRewriteToServerWithDomainTest, RouteEntryIsKnownByEveryOwnNameAsAWholeAddress) {
  Switches(0, -1, 0);
  ASSERT_EQ("<sip:lb.example.test:" + Mp() + ";lr>",
            std::string(Cfg().OwnRecordRouteUri.Get().View()));
  const std::string foreign = "<sip:10.9.9.9;lr>";
  struct Case {
    const char* name;
    std::string route;  // the first Route value
    bool removed;
  };
  const std::vector<Case> cases = {
      {"the name it writes", "<sip:lb.example.test:" + Mp() + ";lr>", true},
      {"the name in another case", "<sip:LB.Example.TEST:" + Mp() + ";lr>", true},
      {"the name with a user part", "<sip:x@lb.example.test:" + Mp() + ";lr>", true},
      {"its address", "<sip:127.0.0.1:" + Mp() + ";lr>", true},
      {"its address toward the server", "<sip:127.0.0.1:" + Sp() + ";lr>", true},
      {"a longer name that ends in it", "<sip:xlb.example.test:" + Mp() + ";lr>", false},
      {"the name at another port", "<sip:lb.example.test:" + Mp() + "1;lr>", false},
      {"its address with a longer port", "<sip:127.0.0.1:" + Mp() + "0;lr>", false},
      {"its address inside a longer one", "<sip:1127.0.0.1:" + Mp() + ";lr>", false},
      {"its address in a parameter", "<sip:10.9.9.9;lr;x=127.0.0.1:" + Mp() + ">", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SipRequestSpec s;
    s.method = "BYE";
    s.callId = "domain-route-" + std::to_string(++n);
    s.extraHeaders = {"Route: " + c.route + ", " + foreign};
    std::vector<std::string> got;
    for (const std::string& l : qentest::SipLines(Route(SipRequest(s)))) {
      if (l.rfind("Route:", 0) == 0) got.push_back(l);
    }
    EXPECT_EQ(got, std::vector<std::string>{"Route: " + (c.removed ? foreign : c.route + ", " + foreign)});
  }
}

TEST_F(HeaderRewriteToServerTest, RecordRoute) {
  Switches(0, -1, 0);
  struct Case {
    const char* name;
    std::vector<std::string> rr;        // the client's Record-Route lines
    std::vector<std::string> expected;  // what the server sees
  };
  const std::vector<Case> cases = {
      {"none yet", {}, {ServerRr()}},
      {"ours in general becomes ours toward the server", {OwnRr()}, {ServerRr()}},
      {"ours toward the server stays", {ServerRr()}, {ServerRr()}},
      {"in front of foreign ones",
       {"Record-Route: <sip:10.9.9.9;lr>"},
       {ServerRr(), "Record-Route: <sip:10.9.9.9;lr>"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SipRequestSpec s;
    s.callId = "rr-" + std::to_string(++n);
    s.extraHeaders = c.rr;
    std::vector<std::string> got;
    for (const std::string& l : qentest::SipLines(Route(SipRequest(s)))) {
      if (l.rfind("Record-Route:", 0) == 0) got.push_back(l);
    }
    EXPECT_EQ(got, c.expected);
  }
  // A BYE gets none; a client's 200 has ours exchanged for the one toward the server.
  SipRequestSpec bye;
  bye.method = "BYE";
  bye.callId = "rr-bye";
  EXPECT_EQ(Route(SipRequest(bye)).find("Record-Route"), std::string::npos);
  const std::string ok = qentest::SipResponse(200, "OK", SipRequest(SipRequestSpec{}), {OwnRr()});
  const std::string got = Route(ok);
  EXPECT_NE(got.find(ServerRr()), std::string::npos) << got;
  EXPECT_EQ(got.find(OwnRr()), std::string::npos) << got;
}

// The balancer's client-side entry becomes the one toward the server wherever it stands: in a
// client's answer (to a request a server started) and in a client's INVITE (a dialog that
// passed the balancer before). Nothing else changes.
TEST_F(HeaderRewriteToServerTest, RecordRouteEntryIsExchangedInEveryLayout) {
  Switches(0, 1, 0);
  const std::string own = "<sip:127.0.0.1:" + Mp() + ";lr>";
  const std::string toward = "<sip:127.0.0.1:" + Sp() + ";lr>";
  const std::string px = "<sip:proxy.example.net;lr>";
  struct Layout {
    const char* name;
    std::vector<std::string> before;  // {e}: the entry
    bool entryFirst;                  // the entry is the first Record-Route value
  };
  const std::vector<Layout> layouts = {
      {"alone", {"Record-Route: {e}"}, true},
      {"first of a joined line", {"Record-Route: {e}, " + px}, true},
      {"last of a joined line", {"Record-Route: " + px + ", {e}"}, false},
      {"joined without blanks", {"Record-Route: " + px + ",{e}," + px}, false},
      {"second Record-Route line", {"Record-Route: " + px, "Record-Route: {e}"}, false},
      {"no blank after the colon", {"Record-Route:{e}"}, true},
      {"lower-case name, joined", {"record-route: " + px + ", {e}"}, false},
  };
  auto fill = [](std::vector<std::string> lines, const std::string& e) {
    for (std::string& l : lines) {
      const size_t at = l.find("{e}");
      if (at != std::string::npos) l.replace(at, 3, e);
    }
    return lines;
  };
  auto rrLines = [](const std::string& text) {
    std::vector<std::string> got;
    for (const std::string& l : qentest::SipLines(text)) {
      if (l.size() >= 13 && strncasecmp(l.c_str(), "record-route", 12) == 0) got.push_back(l);
    }
    return got;
  };
  int n = 0;
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    SipRequestSpec s;
    s.callId = "rr-layout-" + std::to_string(++n);
    const std::string request = SipRequest(s);
    const std::string ok = qentest::SipResponse(200, "OK", request, fill(l.before, own));
    EXPECT_EQ(rrLines(Route(ok)), fill(l.before, toward));
    // In an INVITE only the first value decides: an entry of ours further down is the one of
    // an earlier pass through the balancer, and this pass gets its own on top.
    s.callId = "rr-layout-invite-" + std::to_string(n);
    s.extraHeaders = fill(l.before, own);
    std::vector<std::string> onTop = fill(l.before, own);
    onTop.insert(onTop.begin(), "Record-Route: " + toward);
    EXPECT_EQ(rrLines(Route(SipRequest(s))), l.entryFirst ? fill(l.before, toward) : onTop);
  }
}

TEST_F(HeaderRewriteToServerTest, ResponsesLoseTheOwnTopVia) {
  const std::string ownGeneral = "Via: SIP/2.0/UDP 127.0.0.1:" + Mp() + ";rport;branch=z9hG4bK-x";
  const std::string ownToward = "Via: SIP/2.0/UDP 127.0.0.1:" + Sp() + ";branch=z9hG4bK-qensy";
  const std::string server = "Via: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bK-srv";
  struct Case {
    const char* name;
    int via;
    std::vector<std::string> vias;      // the response's Via lines
    std::vector<std::string> expected;  // at the server
  };
  // Whatever alg_insertvia says now: the request may have got our Via under another value.
  // (With 2 an answer without our Via on top answers nothing the balancer sent a client: the
  // client routing drops it before.)
  const std::vector<Case> cases = {
      {"goes at 0", 0, {ownGeneral, server}, {server}},
      {"goes at 1", 1, {ownGeneral, server}, {server}},
      // In a dialog that passed the balancer twice, a deeper own Via is the other leg's.
      {"only the top one goes at 2", 2, {ownGeneral, ownToward, server}, {ownToward, server}},
      {"ours below another hop stays", 1, {server, ownGeneral}, {server, ownGeneral}},
      // (An answer topped by our Via toward a server is a server's: it never comes this way.)
      {"joined line loses only ours", 2, {ownGeneral + ", " + server.substr(5)}, {server}},
      {"a longer port is not ours",
       1,
       {"Via: SIP/2.0/UDP 127.0.0.1:" + Mp() + "9;branch=z9hG4bK-z"},
       {"Via: SIP/2.0/UDP 127.0.0.1:" + Mp() + "9;branch=z9hG4bK-z"}},
      {"a longer port on top is no own Via",
       1,
       {"Via: SIP/2.0/UDP 127.0.0.1:" + Mp() + "9;branch=z9hG4bK-z", ownGeneral, server},
       {"Via: SIP/2.0/UDP 127.0.0.1:" + Mp() + "9;branch=z9hG4bK-z", ownGeneral, server}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Switches(0, 0, c.via);
    std::string text = "SIP/2.0 180 Ringing\r\n";
    for (const std::string& v : c.vias) text += v + "\r\n";
    text += "From: <sip:bob@127.0.0.1>;tag=1\r\nTo: <sip:alice@127.0.0.2>;tag=2\r\n";
    text +=
        "Call-ID: resp-" + std::to_string(++n) + "\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
    std::vector<std::string> got;
    for (const std::string& l : qentest::SipLines(Route(text))) {
      if (l.rfind("Via:", 0) == 0) got.push_back(l);
    }
    EXPECT_EQ(got, c.expected);
  }
  // Our Via in every spelling of its header goes; a joined line keeps the others.
  Switches(0, 0, 2);
  const std::string own = "SIP/2.0/UDP 127.0.0.1:" + Mp() + ";rport;branch=z9hG4bK-x";
  const std::string spellings[] = {"v: " + own, "Via:" + own, "Via : " + own, "VIA: " + own,
                                   "Via: sip / 2.0 / udp 127.0.0.1 : " + Mp() + ";branch=x",
                                   "v: " + own + " ,\r\n " + server.substr(5)};
  for (const std::string& top : spellings) {
    SCOPED_TRACE(top);
    std::string text = "SIP/2.0 200 OK\r\n" + top + "\r\n";
    if (top.find(',') == std::string::npos) text += server + "\r\n";
    text += "From: <sip:bob@127.0.0.1>;tag=1\r\nTo: <sip:alice@127.0.0.2>;tag=2\r\n";
    text += "Call-ID: spelled-" + std::to_string(++n) +
            "\r\nCSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n";
    const std::string got = Route(text);
    const std::vector<std::string> lines = qentest::SipLines(got);
    ASSERT_GE(lines.size(), 2u) << got;
    EXPECT_NE(lines[1].find("127.0.0.1:5099;branch=z9hG4bK-srv"), std::string::npos) << got;
    EXPECT_EQ(got.find(Mp() + ";"), std::string::npos) << got;
  }
}

TEST_F(HeaderRewriteToServerTest, ClientSuppliedOwnLinesNeverReachTheServer) {
  SipRequestSpec s;
  s.callId = "forged-1";
  s.extraHeaders = {"qen-dst: 10.6.6.6:5060", "QEN-Node: 7", "x-rst: 426093", "qen-pub: 1.2.3.4:5",
                    "X-MSL : 4", "x-msl:", " 4"};
  const std::string forged = "qen-src: 10.6.6.6:1\r\n" + SipRequest(s);
  for (int kelo : {0, 1}) {
    SCOPED_TRACE(kelo);
    Switches(kelo, -1, -1);
    std::string text = forged;
    text.replace(text.find("forged-1"), 8, "forged-kelo" + std::to_string(kelo));
    const std::string got = Route(text);
    EXPECT_EQ(got.find("10.6.6.6"), std::string::npos) << got;
    EXPECT_EQ(got.find("x-rst"), std::string::npos) << got;
    EXPECT_EQ(got.find("qen-pub"), std::string::npos) << got;
    EXPECT_EQ(got.find("QEN-Node"), std::string::npos) << got;
    EXPECT_EQ(got.find("x-msl"), std::string::npos) << got;
    EXPECT_EQ(got.find("X-MSL"), std::string::npos) << got;
    EXPECT_EQ(got.find(" 4\r\n"), std::string::npos) << got;
    if (kelo == 0) {
      EXPECT_EQ(got.rfind("INVITE sip:bob@127.0.0.1 SIP/2.0\r\n", 0), 0u) << got;
    } else {
      EXPECT_EQ(got.rfind("qen-src: 127.0.0.2:5062\r\nINVITE ", 0), 0u) << got;
      EXPECT_NE(got.find("\r\nqen-node: 1\r\n"), std::string::npos) << got;
    }
  }
}

TEST_F(HeaderRewriteToServerTest, QenNodeIsTheLivePosition) {
  Switches(1, -1, -1);
  R().Number = 3;
  const std::string got = Route(SipRequest(SipRequestSpec{}));
  EXPECT_NE(got.find("\r\nqen-node: 3\r\nVia: SIP/2.0/UDP 127.0.0.2:5062"), std::string::npos)
      << got;
}

}  // namespace
