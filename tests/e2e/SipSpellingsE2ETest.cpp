// Process tests of SIP text written in the spellings RFC 3261 allows and of text that a
// client plants to steer the balancer, through QENSrv with plain UDP peers: clients on
// 127.0.0.2 and up, one standard server on 127.0.0.1 (the sample's switches: alg_kelo=0,
// alg_insertvia=2, alg_insertrr=2). Every address the texts name is a loopback one. The
// balancer is the release build when QEN_RELEASE_QENSRV names one (the CI does), else the
// test build.
//
// The peers read what they receive with regular expressions of their own, never with the
// balancer's readers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 3s;
constexpr auto kQuiet = 500ms;

bool Begins(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// The head of a message: up to its first empty line.
std::string HeadOf(const std::string& text) { return text.substr(0, text.find("\r\n\r\n")); }

// The header lines of a head whose name matches `name` (a regex, any case), blanks before the
// colon allowed; folded lines joined.
std::vector<std::string> HeaderLines(const std::string& text, const std::string& name) {
  std::string head = HeadOf(text);
  head = std::regex_replace(head, std::regex("\r\n[ \t]+"), " ");
  const std::regex re("^(" + name + ")[ \t]*:(.*)$", std::regex::icase);
  std::vector<std::string> out;
  size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    const size_t from = at + 2;
    at = head.find("\r\n", from);
    const std::string line = head.substr(from, at == std::string::npos ? std::string::npos : at - from);
    std::smatch m;
    if (std::regex_match(line, m, re)) out.push_back(m[2].str());
  }
  return out;
}

std::string CallIdOf(const std::string& text) {
  const std::vector<std::string> v = HeaderLines(text, "call-id|i");
  return v.empty() ? "" : std::regex_replace(v[0], std::regex("^[ \t]+|[ \t]+$"), "");
}

// A loopback UDP peer that keeps reading until a datagram it wants comes (the balancer's
// OPTIONS probes are passed over).
struct Peer {
  UdpPeer udp;
  std::vector<std::string> seen;
  explicit Peer(const std::string& ip) : udp(ip, 0) {}
  uint16_t port() const { return udp.port(); }
  std::optional<std::string> Await(const std::function<bool(const std::string&)>& want,
                                   std::chrono::milliseconds limit = kWait) {
    return udp.ReceiveWanted(want, limit, &seen);
  }
  std::optional<std::string> AwaitCall(const std::string& callId, const std::string& start) {
    return Await([&](const std::string& t) { return CallIdOf(t) == callId && Begins(t, start); });
  }
  // Nothing (but probes) arrives for kQuiet.
  bool Quiet() {
    return !Await([](const std::string&) { return true; }, kQuiet).has_value();
  }
};

// Places the balancer in dir and starts it there: the release build that QEN_RELEASE_QENSRV
// names, else the test build.
std::unique_ptr<Process> StartBalancer(const std::string& dir) {
  const char* release = std::getenv("QEN_RELEASE_QENSRV");
  if (release == nullptr || *release == '\0') return StartQenSrv(dir);
  const std::string exe = dir + "/QENSrv";
  PlaceProgram(release, exe);
  return std::make_unique<Process>(std::vector<std::string>{exe}, dir);
}

// One balancer with one standard server, started before the test and stopped after it.
struct Rig {
  TempDir dir;
  Peer server{"127.0.0.1"};
  std::map<std::string, std::string> cfg;
  std::unique_ptr<Process> proc;

  // Starts the balancer with the sample's switches; true once it is ready.
  bool Start() {
    IniSpec spec;
    spec.settings = {{"alg_kelo", "0"}, {"alg_insertvia", "2"}, {"alg_insertrr", "2"},
                     {"checkfullserveraddr", "1"}};
    spec.Server(0, "127.0.0.1", server.port());
    cfg = WriteQenIni(dir.path(), spec);
    proc = StartBalancer(dir.path());
    return WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. )"), 20s).has_value();
  }
  void ToBalancer(Peer& from, const std::string& text) {
    from.udp.SendTo("127.0.0.1", static_cast<uint16_t>(std::stoi(cfg.at("bindport"))), text);
  }
  void ServerSends(const std::string& text) {
    server.udp.SendTo("127.0.0.1", static_cast<uint16_t>(std::stoi(cfg.at("upper_bindportbase"))),
                      text);
  }
  std::string ServerAddress() const { return "127.0.0.1:" + std::to_string(server.port()); }
};

std::string Msg(const std::string& start, const std::vector<std::string>& lines,
                const std::string& body = "") {
  std::string t = start + "\r\n";
  for (const std::string& l : lines) t += l + "\r\n";
  return t + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answer a UA gives to a request it received: its Via lines as they stand, its From, To
// (tagged), Call-ID and CSeq.
std::string AnswerTo(const std::string& request, int code, const std::string& reason,
                     const std::string& tag, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> lines;
  const std::regex keep("^(via|v|from|f|to|t|call-id|i|cseq|record-route)[ \t]*:.*$", std::regex::icase);
  const std::string head = HeadOf(request);
  for (size_t at = head.find("\r\n"); at != std::string::npos;) {
    const size_t from = at + 2;
    at = head.find("\r\n", from);
    std::string line = head.substr(from, at == std::string::npos ? std::string::npos : at - from);
    if (!std::regex_match(line, keep)) continue;
    if (std::regex_search(line, std::regex("^(to|t)[ \t]*:", std::regex::icase)) &&
        line.find(";tag=") == std::string::npos) {
      line += ";tag=" + tag;
    }
    lines.push_back(line);
  }
  lines.insert(lines.end(), extra.begin(), extra.end());
  return Msg("SIP/2.0 " + std::to_string(code) + " " + reason, lines);
}

// The client starts a call; the server answers 200 and the client ACKs. The INVITE as the
// server received it, or nullopt.
std::optional<std::string> Call(Rig& s, Peer& client, const std::string& callId) {
  const std::string me = "127.0.0.2:" + std::to_string(client.port());
  s.ToBalancer(client, Msg("INVITE sip:bob@127.0.0.1 SIP/2.0",
                           {"Via: SIP/2.0/UDP " + me + ";rport;branch=z9hG4bK-" + callId,
                            "Max-Forwards: 70", "From: <sip:alice@127.0.0.1>;tag=a-" + callId,
                            "To: <sip:bob@127.0.0.1>", "Call-ID: " + callId, "CSeq: 1 INVITE",
                            "Contact: <sip:alice@" + me + ">"}));
  auto invite = s.server.AwaitCall(callId, "INVITE ");
  if (!invite) return std::nullopt;
  s.ServerSends(AnswerTo(*invite, 200, "OK", "b-" + callId,
                         {"Contact: <sip:bob@" + s.ServerAddress() + ">"}));
  if (!client.AwaitCall(callId, "SIP/2.0 200")) return std::nullopt;
  return invite;
}

// A request the server sends in the dialog of `callId` to the client.
std::string ServerRequest(Rig& s, Peer& client, const std::string& method,
                          const std::string& callId, int cseq, const std::string& body = "") {
  const std::string me = "127.0.0.2:" + std::to_string(client.port());
  return Msg(method + " sip:alice@" + me + " SIP/2.0",
             {"Via: SIP/2.0/UDP " + s.ServerAddress() + ";branch=z9hG4bK-s" + method + callId,
              "Max-Forwards: 70", "From: <sip:bob@127.0.0.1>;tag=b-" + callId,
              "To: <sip:alice@127.0.0.1>;tag=a-" + callId, "Call-ID: " + callId,
              "CSeq: " + std::to_string(cseq) + " " + method},
             body);
}

class SipSpellingsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.Start()) << (rig.proc ? rig.proc->Output() : ""); }
  void TearDown() override {
    if (rig.proc) rig.proc->Stop();
  }
  Rig rig;
};

// A client's own received and rport values, in any spelling of the parameter or of the Via
// header, never reach the server: it sees the packet's real source in every one, and the
// answer goes to the client alone.
TEST_F(SipSpellingsE2ETest, TheServerSeesTheRealSourceInTheClientsVia) {
  Peer client("127.0.0.2");
  Peer planted("127.0.0.9");
  const std::string p = std::to_string(planted.port());
  struct Case {
    const char* name;
    std::string via;  // the client's Via line; {me} its address
  };
  const Case cases[] = {
      {"upper case", "Via: SIP/2.0/UDP {me};RECEIVED=127.0.0.9;RPORT=" + p + ";branch=z9hG4bK-{id}"},
      {"capitalised", "Via: SIP/2.0/UDP {me};Received=127.0.0.9;Rport=" + p + ";branch=z9hG4bK-{id}"},
      {"blanks around '='", "Via: SIP/2.0/UDP {me};received =127.0.0.9 ;rport= " + p +
                                ";branch=z9hG4bK-{id}"},
      {"rport without value, upper case", "Via: SIP/2.0/UDP {me};RPORT;branch=z9hG4bK-{id}"},
      {"compact", "v: SIP/2.0/UDP {me};received=127.0.0.9;rport=" + p + ";branch=z9hG4bK-{id}"},
      {"no blank after the colon",
       "Via:SIP/2.0/UDP {me};received=127.0.0.9;rport=" + p + ";branch=z9hG4bK-{id}"},
      {"blank before the colon",
       "Via : SIP/2.0/UDP {me};received=127.0.0.9;rport=" + p + ";branch=z9hG4bK-{id}"},
  };
  const std::string me = "127.0.0.2:" + std::to_string(client.port());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "spell-" + std::to_string(++n);
    const std::string via = std::regex_replace(std::regex_replace(c.via, std::regex("\\{me\\}"), me),
                                               std::regex("\\{id\\}"), id);
    rig.ToBalancer(client, Msg("INVITE sip:bob@127.0.0.1 SIP/2.0",
                               {via, "Max-Forwards: 70", "From: <sip:alice@127.0.0.1>;tag=a-" + id,
                                "To: <sip:bob@127.0.0.1>", "Call-ID: " + id, "CSeq: 1 INVITE",
                                "Contact: <sip:alice@" + me + ">"}));
    auto invite = rig.server.AwaitCall(id, "INVITE ");
    ASSERT_TRUE(invite) << "the INVITE did not reach the server";
    EXPECT_EQ(HeadOf(*invite).find("127.0.0.9"), std::string::npos) << *invite;
    // Every received and rport value of the client's Via (the second value) is the source.
    const std::vector<std::string> vias = HeaderLines(*invite, "via|v");
    ASSERT_EQ(vias.size(), 2u) << *invite;
    const std::regex param(";[ \t]*(received|rport)[ \t]*(=[ \t]*([^;, \t]*))?", std::regex::icase);
    int received = 0;
    int rport = 0;
    for (auto it = std::sregex_iterator(vias[1].begin(), vias[1].end(), param);
         it != std::sregex_iterator(); ++it) {
      const std::string name = (*it)[1].str();
      const std::string value = (*it)[3].str();
      if (name.size() == 8) {
        ++received;
        EXPECT_EQ(value, "127.0.0.2") << vias[1];
      } else {
        ++rport;
        EXPECT_EQ(value, std::to_string(client.port())) << vias[1];
      }
    }
    EXPECT_EQ(received, 1) << vias[1];
    EXPECT_EQ(rport, 1) << vias[1];

    rig.ServerSends(AnswerTo(*invite, 200, "OK", "b-" + id));
    EXPECT_TRUE(client.AwaitCall(id, "SIP/2.0 200")) << "the client got no 200";
  }
  EXPECT_TRUE(planted.Quiet()) << "the planted address got: " << planted.seen.front();
}

// A line of the balancer's own names in a body is body text: a server's message whose body
// holds "qen-dst:" reaches its client, nothing goes to the address it names, and the dialog
// keeps its client.
TEST_F(SipSpellingsE2ETest, AQenDstLineInABodyIsNoTarget) {
  Peer client("127.0.0.2");
  Peer third("127.0.0.9");
  const std::string id = "body-dst";
  ASSERT_TRUE(Call(rig, client, id));
  const std::string body = "hello\r\nqen-dst: 127.0.0.9:" + std::to_string(third.port()) + "\r\n";
  rig.ServerSends(ServerRequest(rig, client, "MESSAGE", id, 2, body));
  auto message = client.AwaitCall(id, "MESSAGE ");
  ASSERT_TRUE(message) << "the MESSAGE did not reach its client";
  EXPECT_NE(message->find(body), std::string::npos) << "the body changed:\n" << *message;
  rig.ServerSends(ServerRequest(rig, client, "BYE", id, 3));
  EXPECT_TRUE(client.AwaitCall(id, "BYE ")) << "the dialog lost its client";
  EXPECT_TRUE(third.Quiet()) << "the address in the body got: " << third.seen.front();
}

// A client cannot forge a server's load report: an x-msl line in its head, in any spelling,
// never reaches the server.
TEST_F(SipSpellingsE2ETest, AClientsXMslNeverReachesTheServer) {
  Peer client("127.0.0.2");
  const std::string me = "127.0.0.2:" + std::to_string(client.port());
  const std::vector<std::string> forged[] = {
      {"x-msl: 4"}, {"X-MSL : 4"}, {"x-Msl:4"}, {"x-msl:", " 4"}};
  int n = 0;
  for (const auto& lines : forged) {
    const std::string id = "msl-" + std::to_string(++n);
    std::vector<std::string> head = {"Via: SIP/2.0/UDP " + me + ";rport;branch=z9hG4bK-" + id,
                                     "Max-Forwards: 70", "From: <sip:alice@127.0.0.1>;tag=m",
                                     "To: <sip:bob@127.0.0.1>"};
    head.insert(head.end(), lines.begin(), lines.end());
    head.insert(head.end(), {"Call-ID: " + id, "CSeq: 1 MESSAGE"});
    rig.ToBalancer(client, Msg("MESSAGE sip:bob@127.0.0.1 SIP/2.0", head, "hi"));
    auto got = rig.server.AwaitCall(id, "MESSAGE ");
    ASSERT_TRUE(got) << id << " did not reach the server";
    EXPECT_TRUE(HeaderLines(*got, "x-msl").empty()) << *got;
    EXPECT_EQ(HeadOf(*got).find(" 4\r\n"), std::string::npos) << *got;
  }
}

// A user part may carry parameters: a server's request to
// "sip:+15551234;npdi@<client ip>:<client port>;user=phone" of a dialog that no record holds
// (a reset, a clean-up) reaches the client that registered that contact.
TEST_F(SipSpellingsE2ETest, ARequestToAUserPartWithParametersReachesItsClient) {
  Peer client("127.0.0.3");
  const std::string me = "127.0.0.3:" + std::to_string(client.port());
  const std::string contact = "sip:+15551234;npdi@" + me + ";user=phone";
  rig.ToBalancer(client, Msg("REGISTER sip:127.0.0.1 SIP/2.0",
                             {"Via: SIP/2.0/UDP " + me + ";rport;branch=z9hG4bK-npdi-reg",
                              "Max-Forwards: 70", "From: <sip:+15551234@127.0.0.1>;tag=r",
                              "To: <sip:+15551234@127.0.0.1>", "Call-ID: npdi-reg",
                              "CSeq: 1 REGISTER", "Contact: <" + contact + ">",
                              "Expires: 3600"}));
  auto reg = rig.server.AwaitCall("npdi-reg", "REGISTER ");
  ASSERT_TRUE(reg);
  rig.ServerSends(AnswerTo(*reg, 200, "OK", "reg", {"Contact: <" + contact + ">;expires=3600"}));
  ASSERT_TRUE(client.AwaitCall("npdi-reg", "SIP/2.0 200"));

  const std::string id = "npdi-lost-dialog";
  rig.ServerSends(Msg("BYE " + contact + " SIP/2.0",
                      {"Via: SIP/2.0/UDP " + rig.ServerAddress() + ";branch=z9hG4bK-npdi-bye",
                       "Max-Forwards: 70", "From: <sip:bob@127.0.0.1>;tag=b",
                       "To: <sip:+15551234@127.0.0.1>;tag=a", "Call-ID: " + id, "CSeq: 2 BYE"}));
  EXPECT_TRUE(client.AwaitCall(id, "BYE ")) << "the BYE did not reach the client it names";
  EXPECT_FALSE(rig.server.Await([&](const std::string& t) {
    return CallIdOf(t) == id && Begins(t, "SIP/2.0 481");
  }, kQuiet)) << "the balancer refused the request";
}

// A client's answer to a server's BYE, its Via header written in another spelling: the
// server receives it with no balancer Via on top, and its transaction completes.
TEST_F(SipSpellingsE2ETest, TheBalancersViaLeavesAClientsAnswerInEverySpelling) {
  Peer client("127.0.0.2");
  struct Case {
    const char* name;
    const char* from;  // the header name as the balancer wrote it
    const char* to;    // as the client writes it back
  };
  const Case cases[] = {
      {"compact", "Via: ", "v: "},
      {"no blank after the colon", "Via: ", "Via:"},
      {"blank before the colon", "Via: ", "Via : "},
      {"lower case", "Via: ", "via: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "bye-answer-" + std::to_string(++n);
    ASSERT_TRUE(Call(rig, client, id));
    rig.ServerSends(ServerRequest(rig, client, "BYE", id, 2));
    auto bye = client.AwaitCall(id, "BYE ");
    ASSERT_TRUE(bye) << "the BYE did not reach the client";
    std::string answer = AnswerTo(*bye, 200, "OK", "a-" + id);
    const size_t top = answer.find(std::string("\r\n") + c.from);
    ASSERT_NE(top, std::string::npos) << answer;
    answer.replace(top + 2, std::string(c.from).size(), c.to);
    rig.ToBalancer(client, answer);
    auto done = rig.server.Await([&](const std::string& t) {
      const std::vector<std::string> cseq = HeaderLines(t, "cseq");
      return CallIdOf(t) == id && Begins(t, "SIP/2.0 200") && !cseq.empty() &&
             cseq.front().find("BYE") != std::string::npos;
    });
    ASSERT_TRUE(done) << "the 200 to the BYE did not reach the server";
    const std::vector<std::string> vias = HeaderLines(*done, "via|v");
    ASSERT_FALSE(vias.empty()) << *done;
    // The server's own Via is the top one: its transaction takes the answer.
    EXPECT_NE(vias.front().find(rig.ServerAddress() + ";branch=z9hG4bK-sBYE" + id),
              std::string::npos)
        << *done;
  }
}

}  // namespace
