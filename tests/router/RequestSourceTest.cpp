// Where the answers to a client's request go, and where a user's incoming requests are
// delivered: the address the request really came from, whoever used its Call-ID or named its
// user since. A router is driven through both sides (client requests on the main socket, the
// server's answers on its own socket); the clients are real sockets on 127.0.0.2..4.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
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
using qentest::SipHeader;
using qentest::SipRequest;
using qentest::SipRequestSpec;
using qentest::SipResponse;
using qentest::IniSpec;
using std::chrono::milliseconds;

class RequestSourceTest : public RouterFixture {
 protected:
  RequestSourceTest() {
    startReading = false;
    serverSpecs.assign(1, RouterServerSpec{});
  }

  // A request of client n from its own socket (Via naming that address unless changed).
  SipRequestSpec From(int n, const std::string& method, const std::string& callId,
                      const std::string& user) {
    SipRequestSpec s;
    s.method = method;
    s.callId = callId;
    s.fromUser = user;
    s.clientIp = ClientIp(n);
    s.clientPort = Client(n).port();
    s.branch = "z9hG4bK-" + callId + "-" + method;
    return s;
  }
  // Client n sends text; the request as the server got it ("" when none came).
  std::string Send(int n, const std::string& text) {
    Inject(ClientIp(n), Client(n).port(), text);
    return ServerReceives(0).value_or("");
  }
  // The server answers a request it got.
  void Answer(int status, const std::string& request) {
    Inject("127.0.0.1", Upstream(0).port(), SipResponse(status, "Answer", request), 0, 1,
           Srv(0)->Socket.load());
  }
  // Client n's request from behind NAT: its Via names a private address, without rport, so
  // that nothing but the balancer's own knowledge leads an answer back to it.
  std::string Natted(int n, std::string request) {
    const std::string sentBy = ClientIp(n) + ":" + std::to_string(Client(n).port());
    request.replace(request.find(sentBy), sentBy.size(), "10.0.0." + std::to_string(7 + n) + ":5060");
    request.erase(request.find(";rport"), 6);
    return request;
  }
  // The CSeq lines of what client n receives within a short time.
  std::vector<std::string> Received(int n) {
    std::vector<std::string> out;
    while (auto got = Client(n).Receive(milliseconds(out.empty() ? 1000 : 150))) {
      out.push_back(SipHeader(*got, "cseq").value_or(""));
    }
    return out;
  }
};

// A phone behind NAT (a private sent-by, with and without rport) calls; another client sends
// a request with its Call-ID, which moves the dialog's address: the answers to each request
// still reach the client that sent it.
TEST_F(RequestSourceTest, AnswersGoToTheSourceOfTheirRequest) {
  for (const bool rport : {false, true}) {
    SCOPED_TRACE(rport ? "rport" : "no rport");
    const std::string id = rport ? "nat-rport" : "nat-plain";
    std::string invite = SipRequest(From(0, "INVITE", id, "alice"));
    const std::string sentBy = ClientIp(0) + ":" + std::to_string(Client(0).port());
    invite.replace(invite.find(sentBy), sentBy.size(), "10.0.0.7:5060");
    if (!rport) invite.erase(invite.find(";rport"), 6);
    const std::string inviteAt = Send(0, invite);
    ASSERT_FALSE(inviteAt.empty());
    SipRequestSpec info = From(1, "INFO", id, "alice");
    info.cseq = 2;
    const std::string infoAt = Send(1, SipRequest(info));
    ASSERT_FALSE(infoAt.empty());

    Answer(200, infoAt);
    Answer(200, inviteAt);
    EXPECT_EQ(std::vector<std::string>{"1 INVITE"}, Received(0));
    EXPECT_EQ(std::vector<std::string>{"2 INFO"}, Received(1));
  }
}

// A user's delivery address follows only the server's 2xx to the user's REGISTER or to a
// request of the user that makes a dialog; requests that merely name the user, answered or
// not, and refused REGISTERs leave it.
TEST_F(RequestSourceTest, AUserIsDeliveredWhereTheServerAcceptedIt) {
  Clients().Clear();
  struct Step {
    int client;
    const char* method;
    int answer;            // the server's answer, 0 none
    int deliverTo;         // the client the user is delivered to afterwards, -1 none
    int sameCallIdAs = 0;  // the step whose Call-ID it reuses (a re-REGISTER), 0 its own
  };
  const Step steps[] = {
      {1, "OPTIONS", 0, -1},
      {0, "REGISTER", 200, 0},
      {1, "OPTIONS", 200, 0},
      {1, "MESSAGE", 200, 0},
      {1, "REGISTER", 401, 0},
      {1, "INVITE", 0, 0},
      {2, "REGISTER", 200, 2},
      {1, "INVITE", 200, 1},
      // A new NAT binding of the first registration: its REGISTER keeps the Call-ID.
      {0, "REGISTER", 200, 0, 7},
  };
  int n = 0;
  for (const Step& step : steps) {
    const std::string id =
        "user-step-" + std::to_string(step.sameCallIdAs > 0 ? step.sameCallIdAs : n + 1);
    SCOPED_TRACE(std::to_string(++n) + " " + step.method);
    SipRequestSpec spec = From(step.client, step.method, id, "4930");
    // A REGISTER binds its To user (the address of record).
    if (std::string(step.method) == "REGISTER") spec.toUser = "4930";
    spec.cseq = n;
    spec.branch += "-" + std::to_string(n);
    const std::string at = Send(step.client, SipRequest(spec));
    ASSERT_FALSE(at.empty());
    if (step.answer != 0) Answer(step.answer, at);
    HUser* user = R().Tables().Users().Find(StringEx("4930"));
    ASSERT_NE(nullptr, user);
    std::string ip;
    int port = 0;
    const bool known = Clients().FindUserAddress("4930", &ip, &port);
    if (step.deliverTo < 0) {
      EXPECT_EQ(0, user->ClientPort());
      EXPECT_FALSE(known);
    } else {
      EXPECT_EQ(ClientIp(step.deliverTo), std::string(user->ClientIp().View()));
      EXPECT_EQ(Client(step.deliverTo).port(), user->ClientPort());
      EXPECT_TRUE(known);
      EXPECT_EQ(ClientIp(step.deliverTo) + ":" + std::to_string(Client(step.deliverTo).port()),
                ip + ":" + std::to_string(port));
    }
  }
  Clients().Clear();
}

// However many requests one end, the other end or a stranger sent with a Call-ID, each request
// is answered at its own source: with the balancer's own Via (the way back in its branch) and
// without it (the request's record, kept per source).
TEST_F(RequestSourceTest, EachRequestIsAnsweredAtItsSourceHoweverManyOthersSent) {
  struct Step {
    int client;
    const char* method;
    const char* user;
    int answer;  // the server's answer, 0 none
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::vector<std::string>> received;  // per client, the CSeqs of its answers
    int deliveredAt = -1;                            // "4930"'s client afterwards, if checked
  };
  auto repeat = [](int times, Step step) { return std::vector<Step>(times, step); };
  auto join = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto cseqs = [](int from, int to, const std::string& method) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(std::to_string(i) + " " + method);
    return out;
  };
  const std::vector<Case> cases = {
      // Hold and resume four times, then the callee's INFO.
      {"the other end after eight re-INVITEs",
       join(repeat(8, {0, "INVITE", "alice", 200}), {{1, "INFO", "bob", 200}}),
       {cseqs(1, 8, "INVITE"), {"9 INFO"}, {}}},
      {"a stranger's eight requests first",
       join(repeat(8, {2, "OPTIONS", "mallory", 0}), {{0, "REGISTER", "4930", 200}}),
       {{"9 REGISTER"}, {}, {}}},
      // RFC 3261 10.2.4: a refresh keeps the Call-ID; the ninth comes from a new binding.
      {"eight refreshes, then a new binding",
       join(repeat(8, {0, "REGISTER", "4930", 200}), {{1, "REGISTER", "4930", 200}}),
       {cseqs(1, 8, "REGISTER"), {"9 REGISTER"}, {}},
       1},
  };
  for (const char* insertVia : {"2", "0"}) {
    Reload(IniSpec{{{"alg_insertvia", insertVia}}, {}});
    int round = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", alg_insertvia " + insertVia);
      Clients().Clear();
      const std::string id = "crowd-" + std::string(insertVia) + "-" + std::to_string(++round);
      int cseq = 0;
      for (const Step& step : c.steps) {
        SipRequestSpec spec = From(step.client, step.method, id, step.user);
        // A REGISTER names its user in To as well (RFC 3261 10.2).
        if (std::string(step.method) == "REGISTER") spec.toUser = step.user;
        spec.cseq = ++cseq;
        spec.branch += "-" + std::to_string(cseq);
        const std::string at = Send(step.client, Natted(step.client, SipRequest(spec)));
        ASSERT_FALSE(at.empty()) << cseq;
        if (step.answer != 0) Answer(step.answer, at);
      }
      for (int n = 0; n < static_cast<int>(c.received.size()); ++n) {
        EXPECT_EQ(c.received[n], Received(n)) << "client " << n;
      }
      if (c.deliveredAt >= 0) {
        const int n = c.deliveredAt;
        std::string ip;
        int port = 0;
        ASSERT_TRUE(Clients().FindUserAddress("4930", &ip, &port));
        EXPECT_EQ(ClientIp(n) + ":" + std::to_string(Client(n).port()),
                  ip + ":" + std::to_string(port));
      }
    }
  }
  Clients().Clear();
}

// A stranger's CANCEL that carries a phone's INVITE branch is answered at the stranger, not at
// the phone that rings; the phone's own CANCEL reaches the server with its INVITE's branch
// (RFC 3261 9.1) and its answer comes back to the phone.
TEST_F(RequestSourceTest, ACancelIsAnsweredAtItsOwnSource) {
  for (const char* insertVia : {"2", "0"}) {
    SCOPED_TRACE(std::string("alg_insertvia ") + insertVia);
    Reload(IniSpec{{{"alg_insertvia", insertVia}}, {}});
    const std::string id = std::string("cancel-") + insertVia;
    const SipRequestSpec invite = From(0, "INVITE", id, "alice");
    const std::string inviteAt = Send(0, Natted(0, SipRequest(invite)));
    ASSERT_FALSE(inviteAt.empty());
    // The same INVITE again (a retransmission) carries the same branch.
    const std::string againAt = Send(0, Natted(0, SipRequest(invite)));
    EXPECT_EQ(SipHeader(inviteAt, "via"), SipHeader(againAt, "via"));

    SipRequestSpec strangers = From(2, "CANCEL", id, "alice");
    strangers.branch = invite.branch;
    const std::string strangersAt = Send(2, SipRequest(strangers));
    ASSERT_FALSE(strangersAt.empty());
    Answer(200, strangersAt);
    EXPECT_EQ(std::vector<std::string>{"1 CANCEL"}, Received(2));
    EXPECT_EQ(std::vector<std::string>{}, Received(0));

    SipRequestSpec own = From(0, "CANCEL", id, "alice");
    own.branch = invite.branch;
    const std::string ownAt = Send(0, Natted(0, SipRequest(own)));
    ASSERT_FALSE(ownAt.empty());
    EXPECT_EQ(SipHeader(inviteAt, "via"), SipHeader(ownAt, "via"));
    Answer(200, ownAt);
    Answer(487, inviteAt);
    EXPECT_EQ((std::vector<std::string>{"1 CANCEL", "1 INVITE"}), Received(0));
    EXPECT_EQ(std::vector<std::string>{}, Received(2));
  }
}

// The way back in the balancer's own Via is the balancer's alone: a branch whose seal does not
// check (another source written into it, another call's Call-ID) leads nowhere, and the answer
// is dropped with a line; a genuine one leads back also when the router's records went.
TEST_F(RequestSourceTest, AnAnswerWhoseRequestIsNotKnownGoesNowhere) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& answer, const std::string& branch)> change;
    bool dropRecords;
    int receiver;  // -1 none
  };
  // The branch's way back: the source's address in 8 digits, its port in 4, the seal in 16.
  auto replaceIn = [](std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  const std::string otherPort = [&] {
    char hex[5];
    std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(Client(1).port()));
    return std::string(hex);
  }();
  const std::vector<Case> cases = {
      {"genuine", [](const std::string& a, const std::string&) { return a; }, false, 0},
      {"genuine, the records gone", [](const std::string& a, const std::string&) { return a; },
       true, 0},
      {"another source written in",
       [&](const std::string& a, const std::string& b) {
         std::string forged = b;
         forged.replace(std::string("z9hG4bK-qens").size(), 8, "7f000003");
         forged.replace(std::string("z9hG4bK-qens").size() + 8, 4, otherPort);
         return replaceIn(a, b, forged);
       },
       false, -1},
      {"another call's Call-ID",
       [&](const std::string& a, const std::string&) {
         return replaceIn(a, "Call-ID: forge-", "Call-ID: forged-other-");
       },
       false, -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "forge-" + std::to_string(++n);
    const std::string at = Send(0, Natted(0, SipRequest(From(0, "INFO", id, "alice"))));
    ASSERT_FALSE(at.empty());
    const std::string via = SipHeader(at, "via").value_or("");
    const size_t b = via.find("branch=") + 7;
    const std::string branch = via.substr(b, via.find_first_of(";, ", b) - b);
    ASSERT_EQ(0u, branch.rfind("z9hG4bK-qens", 0)) << via;
    if (c.dropRecords) RouterTestPeer::RenewRecords(R());
    // The line about dropped answers is written once per source and minute.
    Clock().Advance(61000);
    const int linesBefore = CountLog("dropped: the request it answers is not known");
    Inject("127.0.0.1", Upstream(0).port(), c.change(SipResponse(200, "OK", at), branch), 0, 1,
           Srv(0)->Socket.load());
    for (int client = 0; client < 2; ++client) {
      EXPECT_EQ(client == c.receiver ? std::vector<std::string>{"1 INFO"}
                                     : std::vector<std::string>{},
                Received(client))
          << "client " << client;
    }
    EXPECT_EQ(c.receiver < 0 ? 1 : 0,
              CountLog("dropped: the request it answers is not known") - linesBefore);
  }
}

// After a reset took the records of a call through a registrar, the registrar's CANCEL (its
// own Via alone, RFC 3261 16.10) goes where its INVITE went: to the callee that rings, not
// back to the caller.
TEST_F(RequestSourceTest, AServersCancelAfterAResetReachesThePhoneThatRings) {
  Clients().Clear();
  // The callee registers from behind NAT: its contact names no address it sends from.
  SipRequestSpec reg = From(1, "REGISTER", "cancel-reg", "bob");
  const std::string regAt = Send(1, Natted(1, SipRequest(reg)));
  ASSERT_FALSE(regAt.empty());
  Answer(200, regAt);
  ASSERT_EQ(std::vector<std::string>{"1 REGISTER"}, Received(1));

  const std::string id = "cancel-spiral";
  const SipRequestSpec invite = From(0, "INVITE", id, "alice");
  const std::string inviteAt = Send(0, SipRequest(invite));
  ASSERT_FALSE(inviteAt.empty());
  // The registrar sends the call on to the callee's contact, through the balancer.
  const std::string registrarVia =
      "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(Upstream(0).port()) + ";branch=z9hG4bK-reg1";
  auto serverRequest = [&](const std::string& method, bool withVias) {
    std::string t = method + " sip:bob@10.0.0.8:5060 SIP/2.0\r\n" + registrarVia + "\r\n";
    if (withVias) {
      for (const std::string& line : qentest::SipLines(inviteAt)) {
        if (line.rfind("Via:", 0) == 0) t += line + "\r\n";
      }
    }
    t += "Max-Forwards: 69\r\nFrom: \"alice\" <sip:alice@127.0.0.2>;tag=ft-alice\r\n"
         "To: <sip:bob@127.0.0.1>\r\nCall-ID: " + id + "\r\nCSeq: 1 " + method +
         "\r\nContent-Length: 0\r\n\r\n";
    return t;
  };
  Inject("127.0.0.1", Upstream(0).port(), serverRequest("INVITE", true), 0, 1,
         Srv(0)->Socket.load());
  ASSERT_EQ(std::vector<std::string>{"1 INVITE"}, Received(1));

  RouterTestPeer::RenewRecords(R());
  SipRequestSpec cancel = From(0, "CANCEL", id, "alice");
  cancel.branch = invite.branch;
  ASSERT_FALSE(Send(0, SipRequest(cancel)).empty());
  Inject("127.0.0.1", Upstream(0).port(), serverRequest("CANCEL", false), 0, 1,
         Srv(0)->Socket.load());
  EXPECT_EQ(std::vector<std::string>{"1 CANCEL"}, Received(1));
  // The phone answers 487; the registrar's ACK of it (its own Via alone, RFC 3261 17.1.1.3)
  // goes where the INVITE went as well.
  std::string ack = serverRequest("ACK", false);
  const std::string to = "To: <sip:bob@127.0.0.1>";
  ack.replace(ack.find(to), to.size(), to + ";tag=tt-bob");
  Inject("127.0.0.1", Upstream(0).port(), ack, 0, 1, Srv(0)->Socket.load());
  EXPECT_EQ(std::vector<std::string>{"1 ACK"}, Received(1));
  EXPECT_EQ(std::vector<std::string>{}, Received(0));
  Clients().Clear();
}

}  // namespace
