// Where a call's legs are delivered: a leg's client moves only for its own requests that the
// server accepts (its dialog, its side), or with its own user's accepted REGISTER; the tags of
// a leg come from the server's 2xx to its own request; after the records went (a reset), a
// request makes no owner until the server accepts one of the dialog. A router is driven
// through both sides (client datagrams on the main socket, the server's on its own socket);
// the phones are real sockets on 127.0.0.2 and up, and a phone behind NAT is one whose Via
// names a private address (with or without rport).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "config/Server.h"
#include "router/ClientDirectory.h"
#include "router/Router.h"
#include "support/RouterFixture.h"
#include "support/RouterTestPeer.h"

namespace {

using qentest::RouterFixture;
using qentest::RouterServerSpec;
using qentest::SipRequest;
using qentest::SipRequestSpec;
using qentest::SipResponse;
using std::chrono::milliseconds;

// A phone: the client socket it sends from, its user and its tag in the call.
struct Phone {
  int client;
  std::string user;
  std::string tag;
};

class LegOwnerTest : public RouterFixture {
 protected:
  LegOwnerTest() {
    startReading = false;
    serverSpecs.assign(1, RouterServerSpec{});
  }

  void SetUp() override {
    RouterFixture::SetUp();
    Clients().Clear();
  }
  void TearDown() override {
    Clients().Clear();
    RouterFixture::TearDown();
  }

  static std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  }

  // A request of phone p (from client socket `from`) in the call `callId` toward `peer`: its
  // From tag is p's, its To tag the peer's (none when empty). nat: the Via names a private
  // address ("rport" keeps the rport parameter, "plain" drops it, "" leaves the real one).
  std::string Request(const Phone& p, int from, const std::string& method,
                      const std::string& callId, const Phone& peer, const std::string& peerTag,
                      int cseq, const std::string& nat = "") {
    SipRequestSpec s;
    s.method = method;
    s.callId = callId;
    s.fromUser = p.user;
    s.toUser = peer.user;
    s.clientIp = ClientIp(from);
    s.clientPort = Client(from).port();
    s.cseq = cseq;
    s.branch = "z9hG4bK-" + callId + "-" + method + "-" + std::to_string(++branches_);
    std::string t = SipRequest(s);
    t = Replace(t, ";tag=ft-" + p.user, ";tag=" + p.tag);
    if (!peerTag.empty()) {
      t = Replace(t, "To: <sip:" + peer.user + "@127.0.0.1>",
                  "To: <sip:" + peer.user + "@127.0.0.1>;tag=" + peerTag);
    }
    if (!nat.empty()) {
      const std::string sentBy = ClientIp(from) + ":" + std::to_string(Client(from).port());
      t = Replace(t, "UDP " + sentBy, "UDP 10.0.0." + std::to_string(10 + from) + ":5060");
      if (nat == "plain") t = Replace(t, ";rport", "");
    }
    return t;
  }
  // Client n sends text; the request as the server got it ("" when none came).
  std::string Send(int n, const std::string& text) {
    Inject(ClientIp(n), Client(n).port(), text);
    return ServerReceives(0).value_or("");
  }
  // The server answers a request it got; toTag is added to a To without one.
  void Answer(int status, const std::string& request, const std::string& toTag = "") {
    std::string answer = SipResponse(status, "Answer", request);
    if (!toTag.empty()) {
      const size_t to = answer.find("\r\nTo: ");
      const size_t end = answer.find("\r\n", to + 2);
      if (answer.substr(to, end - to).find(";tag=") == std::string::npos) {
        answer.insert(end, ";tag=" + toTag);
      }
    }
    FromServer(answer);
  }
  void FromServer(const std::string& text) {
    Inject("127.0.0.1", Upstream(0).port(), text, 0, 1, Srv(0)->Socket.load());
  }
  // A request of the server in the call: from `from`'s side toward `to` (no To tag when its
  // tag is empty), whose contact names a private address (no client of the balancer).
  std::string ServerRequest(const std::string& method, const std::string& callId,
                            const Phone& from, const Phone& to, int cseq) {
    std::string t = method + " sip:" + to.user + "@10.0.0.99:5060 SIP/2.0\r\n";
    t += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(Upstream(0).port()) +
         ";branch=z9hG4bK-srv-" + std::to_string(++branches_) + "\r\n";
    t += "From: <sip:" + from.user + "@127.0.0.1>;tag=" + from.tag + "\r\n";
    t += "To: <sip:" + to.user + "@127.0.0.1>" + (to.tag.empty() ? "" : ";tag=" + to.tag) + "\r\n";
    t += "Call-ID: " + callId + "\r\n";
    t += "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
    t += "Content-Length: 0\r\n\r\n";
    return t;
  }
  // The clients among `candidates` that receive a datagram with `callId` within a short time
  // (-1 alone: none did).
  std::vector<int> WhoReceives(const std::vector<int>& candidates, const std::string& method) {
    std::vector<int> got;
    for (const int n : candidates) {
      while (auto text = Client(n).Receive(milliseconds(got.empty() ? 400 : 100))) {
        if (text->rfind(method, 0) == 0) {
          got.push_back(n);
          break;
        }
      }
    }
    return got;
  }
  // The user registers from client n (accepted).
  void Register(const Phone& p, int n) {
    const std::string at =
        Send(n, Request(p, n, "REGISTER", "reg-" + p.user + "-" + std::to_string(n),
                        Phone{n, p.user, ""}, "", ++cseq_));
    ASSERT_FALSE(at.empty());
    Answer(200, at, "reg-tag");
    DrainPeers();
  }
  HTransaction* Record(const std::string& callId) {
    return R().Tables().Transactions().Find(StringEx(callId));
  }
  std::string ClientOf(const std::string& callId) {
    std::lock_guard<std::recursive_mutex> lock(R().Tables().Mutex);
    const HTransaction* t = Record(callId);
    if (t == nullptr) return "none";
    return std::string(t->ClientIp().View()) + ":" + std::to_string(t->ClientPort());
  }
  std::string Addr(int n) { return ClientIp(n) + ":" + std::to_string(Client(n).port()); }
  // The router's records go as in a reset; what the process's directory holds stays.
  void LoseRecords() {
    std::lock_guard<std::recursive_mutex> lock(R().Tables().Mutex);
    auto& transactions = RouterTestPeer::Transactions(R());
    while (transactions.First() != nullptr) transactions.EraseCurrent();
    auto& users = RouterTestPeer::Users(R());
    while (users.First() != nullptr) users.EraseCurrent();
  }

  int branches_ = 0;
  int cseq_ = 0;
};

const Phone kAlice{0, "alice", "ft-alice"};
const Phone kBob{1, "bob", "tt-bob"};

// A leg's client follows the leg's own accepted requests from a new binding: the caller's
// and, through a registrar (the Call-ID passes twice), the callee's too; a phone behind NAT
// with and without rport. A refused request moves nothing.
TEST_F(LegOwnerTest, ALegFollowsItsOwnAcceptedRequests) {
  struct Case {
    const char* name;
    bool spiral;      // the registrar sends the call on to the callee through the balancer
    bool callee;      // the callee moves (else the caller)
    const char* nat;  // "", "rport", "plain"
    int answer;       // the server's answer to the request from the new binding
    bool moves;
  };
  const Case cases[] = {
      {"one leg, caller", false, false, "", 200, true},
      {"one leg, caller refused", false, false, "", 481, false},
      {"spiral, caller", true, false, "", 200, true},
      {"spiral, caller behind NAT with rport", true, false, "rport", 200, true},
      {"spiral, caller behind NAT without rport", true, false, "plain", 200, true},
      {"spiral, caller refused", true, false, "rport", 403, false},
      {"spiral, callee", true, true, "", 200, true},
      {"spiral, callee behind NAT without rport", true, true, "plain", 200, true},
      {"spiral, callee refused", true, true, "plain", 481, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "follow-" + std::to_string(++n);
    if (c.spiral) Register(kBob, kBob.client);
    // The caller's INVITE; through a registrar it comes back toward the callee.
    const std::string invite = Send(0, Request(kAlice, 0, "INVITE", id, kBob, "", 1, c.nat));
    ASSERT_FALSE(invite.empty());
    if (c.spiral) {
      std::string onward = ServerRequest("INVITE", id, kAlice, Phone{1, "bob", ""}, 1);
      onward = Replace(onward, "sip:bob@10.0.0.99:5060", "sip:bob@" + Addr(1));
      FromServer(onward);
      ASSERT_EQ(std::vector<int>{1}, WhoReceives({1}, "INVITE"));
    }
    Answer(200, invite, kBob.tag);
    DrainPeers();
    // The moving phone sends from a new binding (client 2 or 3).
    const Phone& mover = c.callee ? kBob : kAlice;
    const Phone& other = c.callee ? kAlice : kBob;
    const int moved = c.callee ? 3 : 2;
    const std::string reinvite =
        Send(moved, Request(mover, moved, "INVITE", id, other, other.tag, 10, c.nat));
    ASSERT_FALSE(reinvite.empty());
    Answer(c.answer, reinvite);
    DrainPeers();
    // The server's next request toward the moving side goes to where the leg is now.
    FromServer(ServerRequest("INFO", id, other, mover, 20));
    const int before = mover.client;
    EXPECT_EQ(std::vector<int>{c.moves ? moved : before}, WhoReceives({before, moved}, "INFO"));
    // A request toward the other side still reaches it.
    FromServer(ServerRequest("INFO", id, mover, other, 21));
    if (c.spiral) {
      EXPECT_EQ(std::vector<int>{other.client}, WhoReceives({0, 1, 2, 3}, "INFO"));
    }
    DrainPeers();
  }
}

// The call's dialog is named by the server's 2xx to the call's own INVITE: a stranger who
// uses the Call-ID with tags of its own, answered 2xx first, does not make its dialog the
// call's, and its own accepted requests then move nothing of the call.
TEST_F(LegOwnerTest, ALegsTagsComeFromTheAnswerToItsOwnRequest) {
  const Phone mallory{1, "mallory", "ft-mallory"};
  for (const char* method : {"SUBSCRIBE", "INVITE"}) {
    SCOPED_TRACE(method);
    const std::string id = std::string("tags-") + method;
    const std::string invite = Send(0, Request(kAlice, 0, "INVITE", id, kBob, "", 1, "rport"));
    ASSERT_FALSE(invite.empty());
    // While the call rings, the stranger's own dialog with the Call-ID is accepted first.
    const std::string own = Send(1, Request(mallory, 1, method, id, kBob, "", 1));
    ASSERT_FALSE(own.empty());
    Answer(200, own, "tt-srv");
    const std::string info = Send(1, Request(mallory, 1, "INFO", id, kBob, "tt-srv", 2));
    ASSERT_FALSE(info.empty());
    Answer(200, info);
    Answer(200, invite, kBob.tag);
    DrainPeers();
    EXPECT_EQ(Addr(0), ClientOf(id));
    FromServer(ServerRequest("INFO", id, kBob, kAlice, 3));
    EXPECT_EQ(std::vector<int>{0}, WhoReceives({0, 1}, "INFO"));
    // The call's own tags were learnt: the phone's accepted request from a new binding moves it.
    const std::string moved = Send(2, Request(kAlice, 2, "INFO", id, kBob, kBob.tag, 4, "rport"));
    ASSERT_FALSE(moved.empty());
    Answer(200, moved);
    EXPECT_EQ(Addr(2), ClientOf(id));
    DrainPeers();
  }
}

// An accepted REGISTER moves where its own To user is delivered and that user's legs; one
// with a call's Call-ID but another user moves neither the call nor the call's user.
TEST_F(LegOwnerTest, ARegisterMovesOnlyItsOwnUser) {
  struct Case {
    const char* name;
    Phone registrant;  // who registers, with the call's Call-ID
    int from;          // the client it registers from
    int callAt;        // where the call's leg is afterwards
    int aliceAt;       // where alice is delivered afterwards
  };
  const Case cases[] = {
      {"a stranger's own user", Phone{1, "mallory", "ft-mallory"}, 1, 0, 0},
      {"the leg's own user from a new binding", Phone{0, "alice", "ft-alice-reg"}, 2, 2, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "register-" + std::to_string(++n);
    Register(kAlice, 0);
    const std::string invite = Send(0, Request(kAlice, 0, "INVITE", id, kBob, "", 1));
    ASSERT_FALSE(invite.empty());
    Answer(200, invite, kBob.tag);
    const Phone self{c.from, c.registrant.user, ""};
    const std::string reg =
        Send(c.from, Request(c.registrant, c.from, "REGISTER", id, self, "", 5));
    ASSERT_FALSE(reg.empty());
    Answer(200, reg, "reg-tag");
    DrainPeers();
    EXPECT_EQ(Addr(c.callAt), ClientOf(id));
    FromServer(ServerRequest("INFO", id, kBob, kAlice, 6));
    EXPECT_EQ(std::vector<int>{c.callAt}, WhoReceives({0, 1, 2}, "INFO"));
    std::string ip;
    int port = 0;
    ASSERT_TRUE(Clients().FindUserAddress("alice", &ip, &port));
    EXPECT_EQ(Addr(c.aliceAt), ip + ":" + std::to_string(port));
    ASSERT_TRUE(Clients().FindUserAddress(c.registrant.user, &ip, &port));
    EXPECT_EQ(Addr(c.from), ip + ":" + std::to_string(port));
    Clients().Clear();
  }
}

// After the router's records went (a reset), the first datagram with the call's Call-ID makes
// the record but no owner: a request the server refuses changes nothing, and the server's
// requests go where the call's user was accepted, until the server accepts a request of the
// dialog, whose source then owns the leg.
TEST_F(LegOwnerTest, AfterAResetOnlyAnAcceptedRequestMakesTheOwner) {
  const Phone mallory{1, "mallory", "x-made"};
  struct Step {
    int from;
    bool stranger;  // mallory's made-up tags, else the call's own (alice's side)
    int answer;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int deliveredTo;  // where the server's next request of the call goes
  };
  const Case cases[] = {
      {"a stranger's made-up tags, refused", {{1, true, 481}}, 0},
      {"the call's tags from a stranger, refused", {{1, false, 481}}, 0},
      {"the phone's own request from a new binding, accepted", {{2, false, 200}}, 2},
      {"a refused stranger, then the phone accepted", {{1, true, 481}, {0, false, 200}}, 0},
      {"a refused stranger, then the phone accepted from a new binding",
       {{1, true, 481}, {2, false, 200}},
       2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "reset-" + std::to_string(++n);
    Register(kAlice, 0);
    const std::string invite = Send(0, Request(kAlice, 0, "INVITE", id, kBob, "", 1, "rport"));
    ASSERT_FALSE(invite.empty());
    Answer(200, invite, kBob.tag);
    DrainPeers();
    LoseRecords();
    int cseq = 10;
    for (const Step& s : c.steps) {
      const std::string text =
          s.stranger ? Request(mallory, s.from, "INFO", id, kBob, "y-made", ++cseq)
                     : Request(kAlice, s.from, "INFO", id, kBob, kBob.tag, ++cseq, "rport");
      const std::string at = Send(s.from, text);
      ASSERT_FALSE(at.empty());
      Answer(s.answer, at);
    }
    DrainPeers();
    FromServer(ServerRequest("INFO", id, kBob, kAlice, 30));
    EXPECT_EQ(std::vector<int>{c.deliveredTo}, WhoReceives({0, 1, 2}, "INFO"));
    DrainPeers();
    Clients().Clear();
  }
}

}  // namespace
