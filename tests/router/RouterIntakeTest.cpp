// Intake of a router: the side decision, short datagrams, the client filters (block_ip, the
// dynamic firewall list, suspicious user agents, block_str) with their counters and log
// lines, the [stringrewrite] rules with Content-Length, the classification and the count of
// failed routings. Datagrams are routed for real: "passed" means the upstream received it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "router/Router.h"
#include "router/RouterIntake.h"
#include "support/RouterFixture.h"
#include "support/RouterTestPeer.h"
#include "udp/LSocket.h"

namespace {

using qentest::SipRequest;
using qentest::SipRequestSpec;
using qentest::UdpPeer;

class RouterIntakeTest : public qentest::RouterFixture {
 protected:
  RouterIntakeTest() { serverSpecs.resize(1); }

  uint32_t Blocks() { return Cmn().Blocks.load(); }
  // The text of the datagram the router processed last (its pooled entry keeps it).
  std::string LastProcessedText() {
    ::Packet* p = RouterTestPeer::ProcList(R()).ItemAs<::Packet>(0);
    return p ? std::string(p->text.View()) : std::string();
  }
  std::string NextCallId() { return "intake-" + std::to_string(++calls_); }
  int calls_ = 0;
};

TEST_F(RouterIntakeTest, SideDecision) {
  const int serverPort = Upstream(0).port();
  const std::string shortText = "0123456789abc";  // 13 bytes: dropped right after the side
  struct Case {
    const char* name;
    int checkFull;  // checkfullserveraddr for the server keys
    std::string ip;
    int port;
    int hint;
    int fromServer;
  };
  const std::vector<Case> cases = {
      {"server address", 1, "127.0.0.1", serverPort, -1, 1},
      {"server ip, other port", 1, "127.0.0.1", serverPort + 1, -1, 0},
      {"client", 1, "127.0.0.2", 5062, -1, 0},
      {"client hint", 1, "127.0.0.1", serverPort, 0, 0},
      {"server hint from a server ip", 1, "127.0.0.1", 7777, 1, 1},
      {"server hint from a client", 1, "127.0.0.2", serverPort, 1, 0},
      {"by ip alone", 0, "127.0.0.1", 7777, -1, 1},
      {"by ip alone, client", 0, "127.0.0.3", serverPort, -1, 0},
  };
  int loaded = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.checkFull != loaded) {
      qentest::IniSpec more;
      more.settings["checkfullserveraddr"] = std::to_string(c.checkFull);
      Reload(more);
      loaded = c.checkFull;
    }
    R().LastMessageForTests().FromServer = c.fromServer == 0;  // the datagram must set it
    Inject(c.ip, c.port, shortText, 0, c.hint);
    EXPECT_EQ(R().LastMessageForTests().FromServer, c.fromServer == 1);
  }
}

TEST_F(RouterIntakeTest, SocketConsistencyLinesAndShortDatagrams) {
  const int serverPort = Upstream(0).port();
  LSocket* serverSocket = Srv(0)->Socket.load();
  const uint32_t invites = Cmn().MessageCounts[6].load();
  Inject("127.0.0.1", serverPort, "SIP/2.0 100 x\r\n", 0, -1, MainSocket());
  Inject("127.0.0.2", 5062, "12345678901234", 0, -1, serverSocket);
  EXPECT_EQ(CountLog("EVENT, packet socket is not server (0) but address is server address "
                     "127.0.0.1:" +
                     std::to_string(serverPort) + " [objinfo: Router 1 7401]"),
            1);
  EXPECT_EQ(CountLog("EVENT, packet socket is not main 1 but address is not server address "
                     "127.0.0.2:5062 [objinfo: Router 1 7402]"),
            1);
  // 14 bytes: dropped before any filter, not classified.
  EXPECT_EQ(CountLog("EVENT, short packet received 14 [objinfo: Router 1 17000]"), 1);
  Inject("127.0.0.2", 5062, "INVITE 1234567");  // 14 bytes
  EXPECT_EQ(Cmn().MessageCounts[6].load(), invites);
  EXPECT_TRUE(ServerHearsNothing(0));
}

TEST_F(RouterIntakeTest, ZeroByteInTheHeadDropsTheMessage) {
  SipRequestSpec spec;
  spec.callId = "zero-byte@client";
  std::string text = SipRequest(spec);
  // A client's own qen-dst behind the zero byte would escape the clean-up.
  const size_t via = text.find("\r\nVia:");
  ASSERT_NE(via, std::string::npos);
  const char junk[] = "\r\nX-Junk: a\0b\r\nqen-dst: 127.0.0.9:5060";
  text.insert(via, std::string(junk, sizeof junk - 1));
  Inject("127.0.0.2", 5062, text);
  EXPECT_TRUE(ServerHearsNothing(0));
  // The same message without the zero byte is routed.
  text.erase(text.find('\0'), 1);
  Inject("127.0.0.2", 5062, text);
  const auto got = ServerReceives(0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->find("qen-dst"), std::string::npos);
}

// Lines end at CRLF: a client's head with a bare CR or LF (where a server that takes one for a
// line end would find a Via above the balancer's) is dropped; a body may hold them.
TEST_F(RouterIntakeTest, BareLineBreakInAClientsHeadDropsTheMessage) {
  const std::string planted = "Via: SIP/2.0/UDP 127.0.0.9:9;received=127.0.0.9;rport=9";
  const struct {
    const char* name;
    std::string before;  // put in front of the client's Via line
    bool routed;
  } cases[] = {
      {"a Via behind a bare LF", "X-A: 1\n" + planted + "\r\n", false},
      {"a bare CR", "X-A: 1\r" + planted + "\r\n", false},
      {"a fold is no line break", "X-A: 1\r\n 2\r\n", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SipRequestSpec spec;
    spec.callId = "bare-" + std::to_string(++n);
    spec.body = "v=0\nbody line\r";
    std::string text = SipRequest(spec);
    text.insert(text.find("Via:"), c.before);
    Inject("127.0.0.2", 5062, text);
    if (c.routed) {
      EXPECT_TRUE(ServerReceives(0).has_value());
    } else {
      EXPECT_TRUE(ServerHearsNothing(0));
    }
  }
}

// A start line has no continuation and a status is three digits 100..699: a datagram that
// breaks either is dropped whichever side sends it (other readers would see another head, or
// take it for an answer), logged once per source and minute.
TEST_F(RouterIntakeTest, FoldedStartLineOrStatusOutsideTheRangeIsDropped) {
  UdpPeer& client = Client(0);
  SipRequestSpec invite;
  invite.callId = "shape-1";
  invite.clientPort = client.port();
  const std::string request = SipRequest(invite);
  std::string folded = request;
  folded.insert(folded.find("\r\n") + 2, "\tX-A: 1\r\n");
  Inject("127.0.0.2", client.port(), folded);
  EXPECT_TRUE(ServerHearsNothing(0));
  Inject("127.0.0.2", client.port(), request);
  const std::optional<std::string> forwarded = ServerReceives(0);
  ASSERT_TRUE(forwarded.has_value());

  // The server's answers to it, from the server's address.
  LSocket* socket = Srv(0)->Socket.load();
  const auto answer = [&](const std::string& status) {
    std::string a = qentest::SipResponse(200, "OK", *forwarded);
    a.replace(8, 6, status);
    return a;
  };
  const struct {
    const char* status;
    bool delivered;
  } cases[] = {{"000 No", false}, {"1x0 No", false}, {"700 No", false}, {"000 No", false},
               {"180 Ok", true},  {"699 Ok", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Inject("127.0.0.1", Upstream(0).port(), answer(c.status), 0, 1, socket);
    EXPECT_EQ(client.Receive(std::chrono::milliseconds(c.delivered ? 1000 : 150)).has_value(),
              c.delivered);
  }
  std::string folds = answer("183 Ok");
  folds.insert(folds.find("\r\n") + 2, " X-A: 1\r\n");
  Inject("127.0.0.1", Upstream(0).port(), folds, 0, 1, socket);
  EXPECT_FALSE(client.Receive(std::chrono::milliseconds(150)).has_value());
  EXPECT_EQ(CountLog("WARNING, response with status 000 from 127.0.0.1:"), 1);
  EXPECT_EQ(CountLog("WARNING, response with status"), 1);
}

// A client's datagram that begins with empty lines (or with lines of the balancer's own names
// and then an empty line) is the request behind them: classified and rewritten as such, its own
// lines taken out wherever they stand, a zero byte in its head still found.
TEST_F(RouterIntakeTest, LeadingLinesBeforeTheStartLineHideNothing) {
  const std::vector<std::string> owns = {"qen-dst: 127.0.0.9:5060", "QEN-Node: 7",
                                         "x-rst: 426093", "qen-pub: 10.1.1.1:5060",
                                         "qen-src : 10.1.1.2:5060"};
  struct Case {
    const char* name;
    std::string before;
  };
  const std::vector<Case> cases = {
      {"empty lines", "\r\n\r\n"},
      {"one empty line", "\r\n"},
      {"bare line feeds", "\n\n"},
      {"own line, then an empty line", "qen-src: 10.1.1.3:5060\r\n\r\n"},
      {"empty line, own lines, empty line", "\r\nqen-dst: 127.0.0.9\r\nx-rst: 1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SipRequestSpec spec;
    spec.callId = NextCallId();
    spec.extraHeaders = owns;
    Inject("127.0.0.2", 5062, c.before + SipRequest(spec));
    const auto got = ServerReceives(0);
    ASSERT_TRUE(got.has_value());
    std::string lower = *got;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* own : {"qen-", "x-rst", "127.0.0.9", "10.1.1."}) {
      EXPECT_EQ(lower.find(own), std::string::npos) << own << " in " << *got;
    }
    // Taken for the INVITE it is: it starts the text, loses a hop and gets the balancer's
    // Via and Record-Route.
    EXPECT_EQ(got->rfind("INVITE sip:", 0), 0u) << *got;
    EXPECT_NE(got->find("\r\nMax-Forwards: 69\r\n"), std::string::npos) << *got;
    EXPECT_NE(got->find("\r\nRecord-Route: <sip:127.0.0.1:"), std::string::npos) << *got;
    EXPECT_NE(got->find("\r\nVia: SIP/2.0/UDP 127.0.0.1:"), std::string::npos) << *got;

    // A zero byte in the head behind the same leading lines still drops the message.
    spec.callId = NextCallId();
    std::string text = c.before + SipRequest(spec);
    text.insert(text.find("\r\nCall-ID:"), std::string("\r\nX-Junk: a\0b", 13));
    Inject("127.0.0.2", 5062, text);
    EXPECT_TRUE(ServerHearsNothing(0));
  }
}

TEST_F(RouterIntakeTest, ClassificationTable) {
  struct Case {
    const char* text;
    MessageType type;
  };
  const Case cases[] = {
      {"SIP/2.0 180 Ringing\r\n", MessageType::TRYING},
      {"SIP/2.0 100 Trying\r\n", MessageType::TRYING},
      // A status is three digits 100..699 (anything else answers nothing: PassesStatus).
      {"SIP/2.0 1x0 Odd\r\n\r\n", MessageType::UNKNOWN},
      {"SIP/2.0 000 Nothing\r\n", MessageType::UNKNOWN},
      {"SIP/2.0 099 Low\r\n\r\n", MessageType::UNKNOWN},
      {"SIP/2.0 700 High\r\n\r\n", MessageType::UNKNOWN},
      {"SIP/2.0 699 Xx\r\n\r\n", MessageType::DISCONNECT},
      {"SIP/2.0 200 OK\r\n\r\n", MessageType::OK},
      {"SIP/2.0 299 Xx\r\n\r\n", MessageType::OK},
      {"SIP/2.0 401 Unauthorized\r\n", MessageType::AUTH},
      {"SIP/2.0 407 Proxy Auth\r\n", MessageType::AUTH},
      {"SIP/2.0 486 Busy Here\r\n", MessageType::DISCONNECT},
      {"SIP/2.0 302 Moved\r\n\r\n", MessageType::DISCONNECT},
      {"SIP/3.1 200 OK\r\n\r\n", MessageType::OK},
      {"ACK sip:a@b SIP/2.0\r\n", MessageType::ANSWER},
      {"REGISTER sip:b SIP/2.0", MessageType::REGISTER},
      {"INVITE sip:a@b SIP/2.0", MessageType::INVITE},
      {"BYE sip:a@b SIP/2.0\r\n", MessageType::BYE},
      {"CANCEL sip:a@b SIP/2.0", MessageType::CANCEL},
      {"CALLBACK sip:a@b SIP/2.0", MessageType::REQUEST},
      {"OPTIONS sip:a@b SIP/2.0", MessageType::REQUEST},
      {"NOTIFY sip:a@b SIP/2.0\r\n", MessageType::REQUEST},
      {"invite sip:a@b SIP/2.0", MessageType::REQUEST},
      {"SIP/2.0 20", MessageType::UNKNOWN},  // under 13 bytes: not classified
  };
  Router& r = R();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ::Packet p;
    p.text = c.text;
    const auto index = static_cast<size_t>(c.type);
    const uint32_t before = Cmn().MessageCounts[index].load();
    MessageContext m(p);
    r.ClassifyMessage(m);
    EXPECT_EQ(m.MessageType, c.type);
    // Under 13 bytes nothing is classified nor counted.
    const bool counted = std::string(c.text).size() >= 13;
    EXPECT_EQ(Cmn().MessageCounts[index].load(), before + (counted ? 1 : 0));
  }
}

TEST_F(RouterIntakeTest, ClientFilterTable) {
  struct Case {
    const char* name;
    int fwEnable;
    std::vector<std::string> blockIp;
    std::vector<std::string> blockStr;
    const char* firewalled;  // address with a FirewallList entry ("" none)
    bool expired;            // that entry's deadline has passed
    std::string userAgent;
    std::string serverHeader;
    std::string from;
    bool dropped;
    std::string line;  // expected log line when dropped
  };
  const std::string C = "127.0.0.2";
  const std::vector<Case> cases = {
      {"block_ip even with the firewall off",
       0,
       {C},
       {},
       "",
       false,
       "",
       "",
       C,
       true,
       "EVENT, packet blocked from 127.0.0.2 because block_ip config [objinfo: Router 1 17003]"},
      {"block_ip of another address", 0, {"127.0.0.9"}, {}, "", false, "", "", C, false, ""},
      {"dynamic firewall",
       1,
       {},
       {},
       "127.0.0.2",
       false,
       "",
       "",
       C,
       true,
       "EVENT, packet blocked from 127.0.0.2 because dynamic firewall [objinfo: Router 1 17002]"},
      {"dynamic firewall, expired entry", 1, {}, {}, "127.0.0.2", true, "", "", C, false, ""},
      {"dynamic firewall while fw_enable is 0",
       0,
       {},
       {},
       "127.0.0.2",
       false,
       "",
       "",
       C,
       false,
       ""},
      {"scanner agent",
       2,
       {},
       {},
       "",
       false,
       "friendly-scanner",
       "",
       C,
       true,
       "EVENT, packet blocked from 127.0.0.2 because suscpicious user agent: friendly-scanner "
       "[objinfo: Router 1 17000]"},
      {"agent word in capitals", 2, {}, {}, "", false, "SipScan 1.0", "", C, false, ""},
      {"agents not checked at 1", 1, {}, {}, "", false, "friendly-scanner", "", C, false, ""},
      {"server header",
       2,
       {},
       {},
       "",
       false,
       "",
       "stress-tool",
       C,
       true,
       "EVENT, packet blocked from 127.0.0.2 because suscpicious user agent: stress-tool "
       "[objinfo: Router 1 17000]"},
      {"block_str",
       0,
       {},
       {"evil-word"},
       "",
       false,
       "",
       "",
       C,
       true,
       "EVENT, packet blocked from 127.0.0.2 because block_str config: evil-word [objinfo: "
       "Router 1 17000]"},
      {"block_str is case-sensitive", 0, {}, {"EVIL-WORD"}, "", false, "", "", C, false, ""},
      {"a server passes the client filters",
       2,
       {"127.0.0.1"},
       {"evil-word"},
       "",
       false,
       "friendly-scanner",
       "",
       "127.0.0.1",
       false,
       ""},
  };
  // No refresh (and so no clean-up) within the hour the clock is moved on below.
  Cfg().serverstatival = 2u * 3600u * 1000u;
  // Later drops of a kind log at level 8 (the first one of the process is the next test's).
  BlockIpDropSeen = true;
  FirewallDropSeen = true;
  AgentDropSeen = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config& cfg = Cfg();
    cfg.fw_enable = c.fwEnable;
    SetList(cfg.BlockIpList, c.blockIp);
    SetList(cfg.BlockStrList, c.blockStr);
    RouterTestPeer::FirewallList(R()).Clear();
    if (*c.firewalled) {
      R().FirewallBlock(c.firewalled, 1);
      if (c.expired) Clock().Advance(3600u * 1000u + 1);
    }
    SipRequestSpec s;
    s.method = "OPTIONS";
    s.callId = NextCallId();
    s.userAgent = c.userAgent;
    if (!c.serverHeader.empty()) s.extraHeaders.push_back("Server: " + c.serverHeader);
    s.body = "x evil-word y";
    const uint32_t blocks = Blocks();
    const bool isServer = c.from == "127.0.0.1";
    Inject(c.from, isServer ? Upstream(0).port() : 5062, SipRequest(s));
    if (c.dropped) {
      EXPECT_TRUE(ServerHearsNothing(0));
      EXPECT_EQ(Blocks(), blocks + 1);
      EXPECT_EQ(CountLog(c.line), 1);
    } else {
      if (!isServer) {
        EXPECT_TRUE(ServerReceives(0).has_value());
      }
      EXPECT_EQ(Blocks(), blocks);
    }
    if (c.expired) {
      EXPECT_EQ(R().Tables().FirewallList().Count(), 1) << "the clean-up removes it";
    }
  }
  EXPECT_EQ(CountLog("because"), 5);
}

TEST_F(RouterIntakeTest, FirstDropOfEachKindIsImportant) {
  BlockIpDropSeen = false;
  AgentDropSeen = false;
  FirewallDropSeen = false;
  Cfg().fw_enable = 2;
  SetList(Cfg().BlockIpList, {"127.0.0.5"});
  R().FirewallBlock("127.0.0.6", 1);
  SipRequestSpec s;
  s.userAgent = "hack-o-matic";
  for (int i = 0; i < 2; ++i) {
    Inject("127.0.0.5", 5062, SipRequest(s));
    Inject("127.0.0.6", 5062, SipRequest(s));
    Inject("127.0.0.7", 5062, SipRequest(s));
  }
  const std::string o = " [objinfo: Router 1 ";
  EXPECT_EQ(CountLog("IMPORTANT,EVENT, packet blocked from 127.0.0.5 because block_ip config" + o +
                     "17303]"),
            1);
  EXPECT_EQ(CountLog("EVENT, packet blocked from 127.0.0.5 because block_ip config" + o + "17003]"),
            1);
  EXPECT_EQ(CountLog("IMPORTANT,WARNING, packet blocked from 127.0.0.6 because dynamic firewall" +
                     o + "17202]"),
            1);
  EXPECT_EQ(
      CountLog("EVENT, packet blocked from 127.0.0.6 because dynamic firewall" + o + "17002]"), 1);
  EXPECT_EQ(CountLog("IMPORTANT,WARNING, packet blocked from 127.0.0.7 because suscpicious user "
                     "agent: hack-o-matic" +
                     o + "17101]"),
            1);
  EXPECT_EQ(CountLog("EVENT, packet blocked from 127.0.0.7 because suscpicious user agent: "
                     "hack-o-matic" +
                     o + "17000]"),
            1);
  EXPECT_TRUE(ServerHearsNothing(0));
}

TEST_F(RouterIntakeTest, RewriteRules) {
  SetRewrites({{"10.0.0.1", "10.0.0.10"}, {"FOO", "bar"}, {"long-name.example", "x.example"}});
  struct Case {
    const char* name;
    std::string body;
    std::string header;        // an extra header line
    std::string expectBody;    // the body the server sees
    std::string expectHeader;  // the header line the server sees
  };
  const std::vector<Case> cases = {
      {"every occurrence once", "c=IN IP4 10.0.0.1\r\na=x:10.0.0.1\r\n", "X-A: 10.0.0.1",
       "c=IN IP4 10.0.0.10\r\na=x:10.0.0.10\r\n", "X-A: 10.0.0.10"},
      {"presence test is case-sensitive", "foo\r\n", "X-B: foo", "foo\r\n", "X-B: foo"},
      {"replacement ignores case", "FOO foo\r\n", "X-C: Foo", "bar bar\r\n", "X-C: bar"},
      {"shorter body", "o=long-name.example\r\n", "X-D: 1", "o=x.example\r\n", "X-D: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SipRequestSpec s;
    s.method = "MESSAGE";
    s.callId = NextCallId();
    s.extraHeaders = {c.header};
    s.body = c.body;
    Inject("127.0.0.2", 5062, SipRequest(s));
    auto got = ServerReceives(0);
    ASSERT_TRUE(got.has_value());
    const size_t end = got->find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(got->substr(end + 4), c.expectBody);
    EXPECT_EQ(qentest::SipHeader(*got, "Content-Length"), std::to_string(c.expectBody.size()));
    EXPECT_NE(got->find("\r\n" + c.expectHeader + "\r\n"), std::string::npos) << *got;
  }
  // A server's datagram is rewritten too (before its own routing).
  Inject("127.0.0.1", Upstream(0).port(),
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.1\r\nCall-ID: nobody\r\nContent-Length: "
         "0\r\n\r\n");
  EXPECT_NE(LastProcessedText().find("10.0.0.10"), std::string::npos) << LastProcessedText();
}

TEST_F(RouterIntakeTest, RouteFailCount) {
  const std::string noCallId = "OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2\r\n\r\n";
  RouteFailCount = 3000;
  Inject("127.0.0.2", 5062, noCallId);
  EXPECT_EQ(RouteFailCount.load(), 0);
  EXPECT_EQ(CountLog("WARNING, too many subsequent route request fails 127.0.0.2 [objinfo: "
                     "Router 1 54551]"),
            1);
  Inject("127.0.0.2", 5062, noCallId);
  EXPECT_EQ(RouteFailCount.load(), 1);
  // A success keeps a small count and clears one above 100.
  SipRequestSpec s;
  s.callId = NextCallId();
  Inject("127.0.0.2", 5062, SipRequest(s));
  EXPECT_EQ(RouteFailCount.load(), 1);
  RouteFailCount = 150;
  s.callId = NextCallId();
  Inject("127.0.0.2", 5062, SipRequest(s));
  EXPECT_EQ(RouteFailCount.load(), 0);
}

// An answer topped by the balancer's own Via toward a server came from that server, whatever
// its source port: it goes toward the client. From an address that is no server's it goes
// nowhere.
TEST_F(RouterIntakeTest, AnswerToppedByTheOwnServerVia) {
  SipRequestSpec s;
  s.callId = NextCallId();
  s.clientPort = Client(0).port();
  ClientSends(Client(0), SipRequest(s));
  const auto atServer = ServerReceives(0);
  ASSERT_TRUE(atServer.has_value());
  const std::string answer = qentest::SipResponse(200, "OK", *atServer);
  LSocket* serverSocket = Srv(0)->Socket.load();

  Inject("127.0.0.1", Upstream(0).port() + 1, answer, 0, -1, serverSocket);
  EXPECT_TRUE(R().LastMessageForTests().FromServer);
  const std::string got = Client(0).Receive(std::chrono::milliseconds(2000)).value_or("");
  EXPECT_EQ(got.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << got;
  EXPECT_TRUE(ServerHearsNothing(0));

  Inject("127.0.0.3", 5062, answer, 0, -1, MainSocket());
  EXPECT_TRUE(ServerHearsNothing(0));
  EXPECT_FALSE(Client(0).Receive(std::chrono::milliseconds(150)).has_value());
  EXPECT_TRUE(HasLog("WARNING, answer with the balancer's own server Via from 127.0.0.3:5062 "
                     "dropped: not a server address"));

  // The balancer's Via toward clients does not make a client's answer a server's.
  std::string clientAnswer = answer;
  clientAnswer.replace(clientAnswer.find("z9hG4bK-qens"), 12, "z9hG4bK-qenc");
  Inject("127.0.0.1", Upstream(0).port() + 1, clientAnswer, 0, -1, serverSocket);
  EXPECT_FALSE(R().LastMessageForTests().FromServer);
}

// A request without hops left is answered 483 from the socket it came on and not routed; the
// line about it is written once per source and minute.
TEST_F(RouterIntakeTest, MaxForwardsZeroIsAnswered) {
  SipRequestSpec s;
  s.callId = NextCallId();
  s.clientPort = Client(0).port();
  std::string dead = SipRequest(s);
  dead.replace(dead.find("Max-Forwards: 70"), 16, "Max-Forwards: 0");
  const std::string line = "WARNING, request with Max-Forwards 0 from 127.0.0.2:" +
                           std::to_string(Client(0).port()) + " answered 483 Too Many Hops";
  ClientSends(Client(0), dead);
  EXPECT_EQ(Client(0).Receive(std::chrono::milliseconds(2000)).value_or("").rfind(
                "SIP/2.0 483 Too Many Hops\r\n", 0),
            0u);
  EXPECT_TRUE(ServerHearsNothing(0));
  ClientSends(Client(0), dead);
  EXPECT_TRUE(Client(0).Receive(std::chrono::milliseconds(2000)).has_value());
  EXPECT_EQ(CountLog(line), 1);
  Clock().Advance(60000);
  ClientSends(Client(0), dead);
  EXPECT_TRUE(Client(0).Receive(std::chrono::milliseconds(2000)).has_value());
  EXPECT_EQ(CountLog(line), 2);
  EXPECT_TRUE(ServerHearsNothing(0));
}

// A message that the balancer's own lines grow past one datagram is not sent: counted and
// reported with its source. An answer whose only Via was the balancer's is not sent either.
TEST_F(RouterIntakeTest, MessagesThatCannotBeCarriedLeaveATrace) {
  SipRequestSpec s;
  s.callId = NextCallId();
  s.clientPort = Client(0).port();
  const std::string small = SipRequest(s);
  s.body = std::string(2500 - small.size() - 4, 'b');
  const std::string big = SipRequest(s);
  ASSERT_LE(big.size(), 2500u);
  const uint32_t drops = OversizeDrops.load();
  ClientSends(Client(0), big);
  EXPECT_TRUE(ServerHearsNothing(0));
  EXPECT_EQ(OversizeDrops.load(), drops + 1);
  EXPECT_EQ(CountLog("WARNING, message from 127.0.0.2:" + std::to_string(Client(0).port()) +
                     " grew to "),
            1);

  s.callId = NextCallId();
  s.body.clear();
  ClientSends(Client(0), SipRequest(s));
  const auto atServer = ServerReceives(0);
  ASSERT_TRUE(atServer.has_value());
  // The server drops the client's Via from its answer.
  std::string answer = qentest::SipResponse(200, "OK", *atServer);
  const size_t clientVia = answer.find("Via: SIP/2.0/UDP 127.0.0.2");
  ASSERT_NE(clientVia, std::string::npos);
  answer.erase(clientVia, answer.find("\r\n", clientVia) + 2 - clientVia);
  Inject("127.0.0.1", Upstream(0).port(), answer, 0, -1, Srv(0)->Socket.load());
  EXPECT_FALSE(Client(0).Receive(std::chrono::milliseconds(150)).has_value());
  EXPECT_TRUE(HasLog("WARNING, answer from 127.0.0.1:" + std::to_string(Upstream(0).port()) +
                     " dropped: no Via left after the balancer's own"));
}

}  // namespace
