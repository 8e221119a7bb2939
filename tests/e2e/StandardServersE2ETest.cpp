// Process tests of QENSrv in front of standard SIP servers (alg_kelo=0), with plain UDP peers
// on loopback standing for a client (127.0.0.2) and a server (127.0.0.1) so that every datagram
// on the wire is seen: a server that answers from another port than the one the balancer sent
// to, a server that echoes a qen-node line, the hop count (Max-Forwards) both ways, and a
// datagram too long to carry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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

bool IsResponse(const std::string& text) { return text.rfind("SIP/2.0 ", 0) == 0; }

int CountHeader(const std::string& text, const std::string& name) {
  int n = 0;
  for (const std::string& line : SipLines(text)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == name) ++n;
  }
  return n;
}

// The answer a standard server gives to a request it received through the balancer: every
// Via line, From, To (with the server's tag), Call-ID, CSeq and Record-Route, plus `extra`.
std::string Answer(int status, const std::string& reason, const std::string& request,
                   const std::vector<std::string>& extra = {}) {
  std::string t = SipResponse(status, reason, request, extra);
  const size_t to = t.find("\r\nTo: ");
  const size_t end = t.find("\r\n", to + 2);
  if (to != std::string::npos && t.substr(to, end - to).find(";tag=") == std::string::npos) {
    t.insert(end, ";tag=srv");
  }
  return t;
}

// One balancer with one upstream server (the `listen` peer) in its own folder.
struct Balancer : QenSrv {
  UdpPeer server{"127.0.0.1", 0};      // the configured server address
  UdpPeer otherPort{"127.0.0.1", 0};   // the same server answering from another port
  UdpPeer client{"127.0.0.2", 0};

  explicit Balancer(std::map<std::string, std::string> settings = {}) {
    IniSpec spec;
    spec.settings = std::move(settings);
    spec.settings["loglevel"] = "6";
    spec.Server(0, "127.0.0.1", server.port());
    Start(spec);
  }
  void ClientSends(const std::string& text) { client.SendTo("127.0.0.1", MainPort(), text); }
  // The first datagram at `peer` that is not a probe of the balancer (OPTIONS qensetup).
  static std::optional<std::string> Next(UdpPeer& peer, std::string* from = nullptr,
                                         std::chrono::milliseconds limit = 3s) {
    for (;;) {
      auto got = peer.Receive(limit, from);
      if (!got || got->find("qensetup") == std::string::npos) return got;
    }
  }
};

std::string Invite(const std::string& callId, const std::vector<std::string>& extra = {},
                   bool maxForwards = true, int maxForwardsValue = 70) {
  SipRequestSpec spec;
  spec.callId = callId;
  spec.fromUser = "u-" + callId;
  spec.extraHeaders = extra;
  std::string t = SipRequest(spec);
  const std::string mf = "Max-Forwards: 70\r\n";
  const size_t at = t.find(mf);
  if (!maxForwards) {
    t.erase(at, mf.size());
  } else {
    t.replace(at, mf.size(), "Max-Forwards: " + std::to_string(maxForwardsValue) + "\r\n");
  }
  return t;
}

std::string InDialog(const std::string& method, const std::string& callId, int cseq,
                     int maxForwards = 70) {
  SipRequestSpec spec;
  spec.method = method;
  spec.callId = callId;
  spec.fromUser = "u-" + callId;
  spec.cseq = cseq;
  spec.branch = "z9hG4bK-" + method + std::to_string(cseq);
  std::string t = SipRequest(spec);
  const size_t to = t.find("To: <sip:bob@127.0.0.1>");
  t.insert(to + 23, ";tag=srv");
  const size_t mf = t.find("Max-Forwards: 70");
  t.replace(mf, 16, "Max-Forwards: " + std::to_string(maxForwards));
  return t;
}

TEST(StandardServersE2ETest, AnswersFromAnotherPortReachTheClientNeverTheServer) {
  // checkfullserveraddr stays at its default (a server is known by address and port).
  Balancer lb;
  ASSERT_TRUE(lb.WaitReady()) << lb.proc->Output();

  const std::string callId = "other-port-1";
  lb.ClientSends(Invite(callId));
  auto invite = Balancer::Next(lb.server);
  ASSERT_TRUE(invite.has_value());
  ASSERT_EQ(invite->rfind("INVITE ", 0), 0u) << *invite;

  // The answers leave from another port and echo a qen-node line, as some servers do with
  // unknown headers.
  for (const auto& [status, reason] :
       std::vector<std::pair<int, std::string>>{{100, "Trying"}, {180, "Ringing"}, {200, "OK"}}) {
    SCOPED_TRACE(status);
    lb.otherPort.SendTo("127.0.0.1", static_cast<uint16_t>(std::stoi(
                                         lb.cfg.at("upper_bindportbase"))),
                        Answer(status, reason, *invite, {"qen-node: 1"}));
    auto atClient = Balancer::Next(lb.client);
    ASSERT_TRUE(atClient.has_value()) << "no " << status << " at the client";
    EXPECT_EQ(atClient->rfind("SIP/2.0 " + std::to_string(status), 0), 0u) << *atClient;
    EXPECT_EQ(CountHeader(*atClient, "via"), 1) << *atClient;
    EXPECT_NE(atClient->find("Via: SIP/2.0/UDP 127.0.0.2:5062;"), std::string::npos) << *atClient;
    EXPECT_EQ(atClient->find("qen-"), std::string::npos) << *atClient;
  }

  // ACK and BYE still reach the server; the BYE's answer, again from the other port, reaches
  // the client.
  lb.ClientSends(InDialog("ACK", callId, 1));
  auto ack = Balancer::Next(lb.server);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->rfind("ACK ", 0), 0u) << *ack;
  lb.ClientSends(InDialog("BYE", callId, 2));
  auto bye = Balancer::Next(lb.server);
  ASSERT_TRUE(bye.has_value());
  EXPECT_EQ(bye->rfind("BYE ", 0), 0u) << *bye;
  lb.otherPort.SendTo("127.0.0.1", static_cast<uint16_t>(std::stoi(lb.cfg.at("upper_bindportbase"))),
                      Answer(200, "OK", *bye));
  auto byeOk = Balancer::Next(lb.client);
  ASSERT_TRUE(byeOk.has_value());
  EXPECT_EQ(byeOk->rfind("SIP/2.0 200", 0), 0u) << *byeOk;
  EXPECT_NE(byeOk->find("CSeq: 2 BYE"), std::string::npos) << *byeOk;

  // The server never got an answer back, on either port.
  for (UdpPeer* peer : {&lb.server, &lb.otherPort}) {
    while (auto extra = Balancer::Next(*peer, nullptr, 300ms)) {
      EXPECT_FALSE(IsResponse(*extra)) << "an answer went back to the server:\n" << *extra;
    }
  }
}

TEST(StandardServersE2ETest, MaxForwardsGoesDownAndZeroIsAnswered483) {
  Balancer lb;
  ASSERT_TRUE(lb.WaitReady()) << lb.proc->Output();
  const uint16_t serverSocket = static_cast<uint16_t>(std::stoi(lb.cfg.at("upper_bindportbase")));

  // No hop left: 483 to the client with its Via, From, To (tagged), Call-ID and CSeq; the
  // server hears nothing; the ACK of the 483 (no hop left either) goes nowhere.
  const std::string dead = Invite("mf-zero", {}, true, 0);
  lb.ClientSends(dead);
  auto reply = Balancer::Next(lb.client);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->rfind("SIP/2.0 483 Too Many Hops\r\n", 0), 0u) << *reply;
  EXPECT_NE(reply->find("\r\nVia: SIP/2.0/UDP 127.0.0.2:5062;rport;branch=z9hG4bK-test-1\r\n"),
            std::string::npos)
      << *reply;
  EXPECT_NE(reply->find("\r\nCall-ID: mf-zero\r\n"), std::string::npos) << *reply;
  EXPECT_NE(reply->find("\r\nCSeq: 1 INVITE\r\n"), std::string::npos) << *reply;
  EXPECT_TRUE(std::regex_search(*reply, std::regex("\r\nTo: <sip:bob@127\\.0\\.0\\.1>;tag=")))
      << *reply;
  lb.ClientSends(InDialog("ACK", "mf-zero", 1, 0));
  EXPECT_FALSE(Balancer::Next(lb.server, nullptr, 300ms).has_value());
  EXPECT_FALSE(Balancer::Next(lb.client, nullptr, 100ms).has_value());
  EXPECT_TRUE(WaitForLog(lb.dir.path(),
                         std::regex("WARNING, request with Max-Forwards 0 from 127\\.0\\.0\\.2:" +
                                    std::to_string(lb.client.port()) +
                                    " answered 483 Too Many Hops"),
                         5s));
  // Once per source and minute: the ACK's line is not written.
  EXPECT_EQ(CountLog(lb.dir.path(), std::regex("request with Max-Forwards 0")), 1);

  // Forwarded requests lose one hop; one without Max-Forwards gets 70.
  lb.ClientSends(Invite("mf-call", {}, true, 70));
  auto invite = Balancer::Next(lb.server);
  ASSERT_TRUE(invite.has_value());
  EXPECT_EQ(SipHeader(*invite, "Max-Forwards"), "69") << *invite;
  lb.ClientSends(Invite("mf-none", {}, false));
  auto bare = Balancer::Next(lb.server);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(SipHeader(*bare, "Max-Forwards"), "70") << *bare;

  // A request that the server starts (a BYE in the dialog of mf-call) loses one hop on its
  // way to the client; with none left it is answered to the server and never reaches the
  // client.
  lb.server.SendTo("127.0.0.1", serverSocket, Answer(200, "OK", *invite));
  ASSERT_TRUE(Balancer::Next(lb.client).has_value());
  std::string bye = "BYE sip:u-mf-call@127.0.0.2:5062 SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(lb.server.port()) +
                    ";branch=z9hG4bK-srvbye\r\n"
                    "Max-Forwards: 10\r\n"
                    "From: <sip:bob@127.0.0.1>;tag=srv\r\n"
                    "To: \"u-mf-call\" <sip:u-mf-call@127.0.0.2>;tag=ft-u-mf-call\r\n"
                    "Call-ID: mf-call\r\n"
                    "CSeq: 7 BYE\r\n"
                    "Content-Length: 0\r\n\r\n";
  lb.server.SendTo("127.0.0.1", serverSocket, bye);
  auto atClient = Balancer::Next(lb.client);
  ASSERT_TRUE(atClient.has_value());
  EXPECT_EQ(atClient->rfind("BYE ", 0), 0u) << *atClient;
  EXPECT_EQ(SipHeader(*atClient, "Max-Forwards"), "9") << *atClient;

  std::string deadBye = bye;
  deadBye.replace(deadBye.find("Max-Forwards: 10"), 16, "Max-Forwards: 0");
  deadBye.replace(deadBye.find("CSeq: 7"), 7, "CSeq: 8");
  lb.server.SendTo("127.0.0.1", serverSocket, deadBye);
  auto toServer = Balancer::Next(lb.server);
  ASSERT_TRUE(toServer.has_value());
  EXPECT_EQ(toServer->rfind("SIP/2.0 483 Too Many Hops\r\n", 0), 0u) << *toServer;
  EXPECT_NE(toServer->find("CSeq: 8 BYE"), std::string::npos) << *toServer;
  EXPECT_FALSE(Balancer::Next(lb.client, nullptr, 300ms).has_value());
}

TEST(StandardServersE2ETest, OversizeDatagramLeavesALineAndNothingElseChanges) {
  Balancer lb;
  ASSERT_TRUE(lb.WaitReady()) << lb.proc->Output();
  lb.ClientSends(std::string(2600, 'x'));
  EXPECT_TRUE(WaitForLog(lb.dir.path(),
                         std::regex("WARNING, datagram of 2600 bytes from 127\\.0\\.0\\.2:" +
                                    std::to_string(lb.client.port()) +
                                    " dropped: longer than 2500 bytes"),
                         5s));
  // The next call goes through as ever.
  lb.ClientSends(Invite("after-oversize"));
  auto invite = Balancer::Next(lb.server);
  ASSERT_TRUE(invite.has_value());
  EXPECT_NE(invite->find("Call-ID: after-oversize"), std::string::npos) << *invite;
  EXPECT_EQ(lb.proc->Running(), true);
}

}  // namespace
