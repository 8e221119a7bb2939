// Where the answers to a client's request go, and where a user's incoming requests are
// delivered: the address the request really came from, whoever used its Call-ID or named its
// user since. A router is driven through both sides (client requests on the main socket, the
// server's answers on its own socket); the clients are real sockets on 127.0.0.2..4.
#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
