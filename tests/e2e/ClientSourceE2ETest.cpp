// Process tests of where the balancer sends what a client's request brings about, against
// clients that write other parties into their messages. QENSrv runs the sample's settings for
// standard servers (alg_kelo=0, alg_insertvia=2, alg_insertrr=2, fw_enable=2,
// strictclientaddress=0); a scripted registrar (127.0.0.1) answers what it is told to, and
// plain UDP peers on 127.0.0.2..5 play phones, strangers and bystanders. Every datagram a peer
// receives is kept, so that each test counts what reached a party that must get nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/RouterFixture.h"
#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 3s;
// How long a peer is watched for datagrams that must not come.
constexpr auto kQuiet = 500ms;

bool Starts(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }
std::string CallIdOf(const std::string& text) { return SipHeader(text, "call-id").value_or(""); }
std::string CSeqOf(const std::string& text) { return SipHeader(text, "cseq").value_or(""); }

// A loopback UDP peer that keeps every datagram it received (the balancer sends no probes with
// alg_kelo=0, so an OPTIONS is a client's).
struct Peer {
  UdpPeer udp;
  std::string ip;
  std::vector<std::string> seen;

  explicit Peer(const std::string& address, uint16_t port = 0) : udp(address, port), ip(address) {}
  uint16_t port() const { return udp.port(); }
  std::string Address() const { return ip + ":" + std::to_string(port()); }

  std::optional<std::string> Await(const std::function<bool(const std::string&)>& want,
                                   std::chrono::milliseconds limit = kWait) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto got = udp.Receive(left);
      if (!got) return std::nullopt;
      seen.push_back(*got);
      if (want(*got)) return got;
    }
  }
  // The next datagram of callId whose start line begins with start.
  std::optional<std::string> AwaitMessage(const std::string& callId, const std::string& start) {
    return Await([&](const std::string& t) { return CallIdOf(t) == callId && Starts(t, start); });
  }
  // Reads for kQuiet; how many datagrams kept so far match.
  int CountAfterQuiet(const std::function<bool(const std::string&)>& match) {
    Await([](const std::string&) { return false; }, kQuiet);
    int n = 0;
    for (const std::string& t : seen) n += match(t) ? 1 : 0;
    return n;
  }
};

// The answer a server gives to a request it received: every Via line (long or compact form)
// and the Record-Route, From, To (with toTag when it has none), Call-ID and CSeq lines.
std::string Answer(int status, const std::string& reason, const std::string& request,
                   const std::string& toTag, const std::vector<std::string>& extra = {}) {
  std::string t = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
  for (const std::string& line : SipLines(request)) {
    std::string name = line.substr(0, line.find(':'));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name == "to" && line.find(";tag=") == std::string::npos) {
      t += line + ";tag=" + toTag + "\r\n";
    } else if (name == "via" || name == "v" || name == "record-route" || name == "from" ||
               name == "to" || name == "call-id" || name == "cseq") {
      t += line + "\r\n";
    }
  }
  for (const std::string& line : extra) t += line + "\r\n";
  return t + "Content-Length: 0\r\n\r\n";
}

// A request with the Via line exactly as given (viaLine: the whole line without CRLF).
std::string Request(const std::string& method, const std::string& uri, const std::string& viaLine,
                    const std::string& from, const std::string& to, const std::string& callId,
                    int cseq, const std::vector<std::string>& extra = {}) {
  std::string t = method + " " + uri + " SIP/2.0\r\n" + viaLine + "\r\n";
  t += "Max-Forwards: 70\r\nFrom: " + from + "\r\nTo: " + to + "\r\nCall-ID: " + callId + "\r\n";
  t += "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
  for (const std::string& line : extra) t += line + "\r\n";
  return t + "Content-Length: 0\r\n\r\n";
}

// One balancer with the scripted registrar as its only server.
struct Rig : QenSrv {
  Peer registrar{"127.0.0.1"};

  explicit Rig(int routers) {
    IniSpec spec;
    spec.settings["worketthreads"] = std::to_string(routers);
    spec.settings["alg_kelo"] = "0";
    spec.settings["alg_insertvia"] = "2";
    spec.settings["alg_insertrr"] = "2";
    spec.settings["fw_enable"] = "2";
    spec.settings["strictclientaddress"] = "0";
    spec.settings["checkfullserveraddr"] = "1";
    spec.Server(0, "127.0.0.1", registrar.port());
    Start(spec);
  }
  void ToBalancer(Peer& from, const std::string& text) {
    from.udp.SendTo("127.0.0.1", MainPort(), text);
  }
  void RegistrarSends(const std::string& text) {
    registrar.udp.SendTo("127.0.0.1", ServerSocketPort(), text);
  }
  // The request `from` sends, as the registrar got it.
  std::optional<std::string> Through(Peer& from, const std::string& text) {
    ToBalancer(from, text);
    return registrar.AwaitMessage(CallIdOf(text), text.substr(0, text.find(' ') + 1));
  }

  // phone registers user with the given contact; the registrar accepts it. "" or what failed.
  std::string Register(Peer& phone, const std::string& user, const std::string& contact) {
    const std::string id = "reg-" + user + "-" + phone.Address();
    const std::string text =
        Request("REGISTER", "sip:127.0.0.1",
                "Via: SIP/2.0/UDP " + phone.Address() + ";rport;branch=z9hG4bK-" + id,
                "<sip:" + user + "@127.0.0.1>;tag=r1", "<sip:" + user + "@127.0.0.1>", id, 1,
                {"Contact: <sip:" + user + "@" + contact + ">", "Expires: 3600"});
    auto got = Through(phone, text);
    if (!got) return "the registrar got no REGISTER from " + phone.Address();
    RegistrarSends(Answer(200, "OK", *got, "reg", {"Contact: <sip:" + user + "@" + contact + ">"}));
    if (!phone.AwaitMessage(id, "SIP/2.0 200")) return phone.Address() + " got no 200";
    return "";
  }
};

class ClientSourceE2ETest : public ::testing::TestWithParam<int> {};

std::string RoutersName(const ::testing::TestParamInfo<int>& info) {
  return "routers" + std::to_string(info.param);
}

// A client's INVITE whose top Via names another party (in every spelling, with and without
// rport): the registrar's 180, 200 and a repeated 200 reach the client that sent it, at the
// address it sent from; nothing reaches the party its Via names: a registered phone, an
// address nobody used, or an address that one forged REGISTER made known. The client sends
// from its own IP with the phone's port number, so that a Via whose host survives reaches
// the phone.
TEST_P(ClientSourceE2ETest, AnswersGoWhereTheRequestCameFromNeverWhereItsViaPoints) {
  Rig s(GetParam());
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  Peer phone("127.0.0.2");
  Peer sender("127.0.0.3", phone.port());
  Peer stranger("127.0.0.4");   // never spoke SIP
  Peer reflected("127.0.0.5");  // its one REGISTER was forged by the sender
  ASSERT_EQ("", s.Register(phone, "phone", phone.Address()));
  s.ToBalancer(reflected,
               Request("REGISTER", "sip:127.0.0.1",
                       "Via: SIP/2.0/UDP " + reflected.Address() + ";branch=z9hG4bK-f1",
                       "<sip:forged@127.0.0.1>;tag=f1", "<sip:forged@127.0.0.1>", "forged-reg", 1,
                       {"Contact: <sip:forged@" + reflected.Address() + ">"}));
  ASSERT_TRUE(s.registrar.AwaitMessage("forged-reg", "REGISTER "));

  struct Spelling {
    const char* name;
    const char* line;  // %A: the address the Via names, %B: the branch
  };
  const Spelling spellings[] = {
      {"plain", "Via: SIP/2.0/UDP %A;branch=z9hG4bK-%B"},
      {"rport", "Via: SIP/2.0/UDP %A;rport;branch=z9hG4bK-%B"},
      {"rport=1234", "Via: SIP/2.0/UDP %A;rport=1234;branch=z9hG4bK-%B"},
      {"compact", "v: SIP/2.0/UDP %A;branch=z9hG4bK-%B"},
      {"compact rport", "v: SIP/2.0/UDP %A;rport;branch=z9hG4bK-%B"},
      {"compact rport=1234", "v:SIP/2.0/UDP %A;rport=1234;branch=z9hG4bK-%B"},
      {"bare received and rport", "Via: SIP/2.0/UDP %A;received;rport;branch=z9hG4bK-%B"},
      {"no parameters", "Via: SIP/2.0/UDP %A"},
  };
  const std::pair<const char*, Peer*> named[] = {
      {"the phone", &phone}, {"a stranger", &stranger}, {"a reflected address", &reflected}};

  int n = 0;
  for (const Spelling& sp : spellings) {
    for (const auto& [who, victim] : named) {
      const std::string id = "via-" + std::to_string(++n);
      SCOPED_TRACE(std::string(sp.name) + " naming " + who);
      std::string via = sp.line;
      via.replace(via.find("%A"), 2, victim->Address());
      if (via.find("%B") != std::string::npos) via.replace(via.find("%B"), 2, id);
      auto got =
          s.Through(sender, Request("INVITE", "sip:bob@127.0.0.1", via,
                                    "<sip:mallory@127.0.0.1>;tag=m" + id, "<sip:bob@127.0.0.1>", id,
                                    1, {"Contact: <sip:mallory@" + sender.Address() + ">"}));
      ASSERT_TRUE(got) << "the registrar got no INVITE";
      s.RegistrarSends(Answer(180, "Ringing", *got, "b" + id));
      s.RegistrarSends(Answer(200, "OK", *got, "b" + id));
      s.RegistrarSends(Answer(200, "OK", *got, "b" + id));
      EXPECT_TRUE(sender.AwaitMessage(id, "SIP/2.0 180")) << "the sender got no 180";
      EXPECT_TRUE(sender.AwaitMessage(id, "SIP/2.0 200")) << "the sender got no 200";
      EXPECT_TRUE(sender.AwaitMessage(id, "SIP/2.0 200")) << "the sender got no repeated 200";
    }
  }
  const auto ofTheCalls = [](const std::string& t) { return CallIdOf(t).rfind("via-", 0) == 0; };
  EXPECT_EQ(0, phone.CountAfterQuiet(ofTheCalls)) << "the phone was sent answers";
  EXPECT_EQ(0, stranger.CountAfterQuiet(ofTheCalls)) << "the stranger was sent answers";
  EXPECT_EQ(0, reflected.CountAfterQuiet([](const std::string&) { return true; }))
      << "the reflected address was sent answers";
}

// Phone A (behind NAT: a private sent-by, with and without rport) calls; another client sends
// an INFO with A's Call-ID. The registrar answers the INFO and then A's INVITE: A gets the 200
// of its INVITE, the other client only the 200 of its INFO.
TEST_P(ClientSourceE2ETest, AReusedCallIdDoesNotTakeTheAnswersOfTheCall) {
  Rig s(GetParam());
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  Peer a("127.0.0.2");
  Peer other("127.0.0.3");
  for (const bool rport : {false, true}) {
    const std::string id = std::string("reused-") + (rport ? "rport" : "plain");
    SCOPED_TRACE(id);
    const std::string via = std::string("Via: SIP/2.0/UDP 10.0.0.7:5060") +
                            (rport ? ";rport" : "") + ";branch=z9hG4bK-" + id;
    auto invite = s.Through(
        a, Request("INVITE", "sip:bob@127.0.0.1", via, "<sip:alice@127.0.0.1>;tag=a-" + id,
                   "<sip:bob@127.0.0.1>", id, 1, {"Contact: <sip:alice@10.0.0.7:5060>"}));
    ASSERT_TRUE(invite);
    s.RegistrarSends(Answer(180, "Ringing", *invite, "b-" + id));
    ASSERT_TRUE(a.AwaitMessage(id, "SIP/2.0 180"));
    auto info =
        s.Through(other, Request("INFO", "sip:bob@127.0.0.1",
                                 "Via: SIP/2.0/UDP " + other.Address() + ";branch=z9hG4bK-i" + id,
                                 "<sip:alice@127.0.0.1>;tag=a-" + id,
                                 "<sip:bob@127.0.0.1>;tag=b-" + id, id, 2));
    ASSERT_TRUE(info);
    s.RegistrarSends(Answer(200, "OK", *info, "b-" + id));
    s.RegistrarSends(Answer(200, "OK", *invite, "b-" + id));
    auto ok = a.Await([&](const std::string& t) {
      return CallIdOf(t) == id && Starts(t, "SIP/2.0 200") &&
             CSeqOf(t).find("INVITE") != std::string::npos;
    });
    EXPECT_TRUE(ok) << "A got no 200 to its INVITE";
    EXPECT_TRUE(other.Await([&](const std::string& t) {
      return CallIdOf(t) == id && Starts(t, "SIP/2.0 200") &&
             CSeqOf(t).find("INFO") != std::string::npos;
    })) << "the other client got no 200 to its INFO";
  }
  EXPECT_EQ(0, other.CountAfterQuiet([](const std::string& t) {
    return CSeqOf(t).find("INVITE") != std::string::npos;
  })) << "the other client was sent answers of A's INVITE";
  EXPECT_EQ(0, a.CountAfterQuiet([](const std::string& t) {
    return CSeqOf(t).find("INFO") != std::string::npos;
  }));
}

// Phone V (behind NAT: a private contact) registers its user; a stranger that never
// registered sends an OPTIONS with V's user in From, which the registrar answers or not. The
// registrar's next INVITE to V's contact reaches V, not the stranger. V then registers from a
// new binding (another port): the next INVITE reaches it there, and nothing the old port.
TEST_P(ClientSourceE2ETest, NamingAUserDoesNotTakeItsCalls) {
  Rig s(GetParam());
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  Peer stranger("127.0.0.3");
  const std::string reg = "127.0.0.1:" + std::to_string(s.registrar.port());
  int calls = 0;
  // The registrar calls user at the private contact; the INVITE as `phone` got it, or none.
  auto call = [&](const std::string& user, Peer& phone) {
    const std::string id = "call-" + user + "-" + std::to_string(++calls);
    s.RegistrarSends(Request("INVITE", "sip:" + user + "@10.0.0.9:5060",
                             "Via: SIP/2.0/UDP " + reg + ";branch=z9hG4bK-" + id,
                             "<sip:caller@127.0.0.1>;tag=c" + id, "<sip:" + user + "@127.0.0.1>",
                             id, 1, {"Contact: <sip:caller@" + reg + ">"}));
    return phone.AwaitMessage(id, "INVITE ");
  };
  for (const bool answered : {false, true}) {
    const std::string user = answered ? "4930111" : "4930222";
    SCOPED_TRACE(answered ? "answered OPTIONS" : "unanswered OPTIONS");
    Peer v("127.0.0.2");
    ASSERT_EQ("", s.Register(v, user, "10.0.0.9:5060"));
    const std::string id = "opt-" + user;
    auto options = s.Through(
        stranger, Request("OPTIONS", "sip:127.0.0.1",
                          "Via: SIP/2.0/UDP " + stranger.Address() + ";rport;branch=z9hG4bK-" + id,
                          "<sip:" + user + "@127.0.0.1>;tag=s1", "<sip:127.0.0.1>", id, 1));
    ASSERT_TRUE(options);
    if (answered) {
      s.RegistrarSends(Answer(200, "OK", *options, "o1"));
      ASSERT_TRUE(stranger.AwaitMessage(id, "SIP/2.0 200"));
    }
    EXPECT_TRUE(call(user, v)) << "V got no INVITE after the stranger's OPTIONS";

    // V's NAT binding moves: it registers again from another port.
    Peer moved("127.0.0.2");
    ASSERT_EQ("", s.Register(moved, user, "10.0.0.9:5060"));
    EXPECT_TRUE(call(user, moved)) << "V got no INVITE at its new binding";
    EXPECT_EQ(1, v.CountAfterQuiet([](const std::string& t) { return Starts(t, "INVITE "); }))
        << "V's old binding was sent a call after the move";
  }
  EXPECT_EQ(0, stranger.CountAfterQuiet([](const std::string& t) { return Starts(t, "INVITE "); }))
      << "the stranger was sent V's calls";
}

INSTANTIATE_TEST_SUITE_P(Routers, ClientSourceE2ETest, ::testing::Values(1, 4), RoutersName);

}  // namespace
