// A server whose section a reload removes while it has dialogs: it finishes them (its answers
// are a server's and reach the client, the dialog's requests still go to it), it takes no new
// dialog whatever record names it, and once no router holds a dialog of it any more its
// address is no server's; named again, it is a listed server again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/Config.h"
#include "config/Server.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "router/Router.h"
#include "support/RouterFixture.h"
#include "support/RouterTestPeer.h"

namespace {

using qentest::SipRequest;
using qentest::SipRequestSpec;
using qentest::SipResponse;
using std::chrono::milliseconds;

class ServerRemovalTest : public qentest::RouterFixture {
 public:
  // Without routing by client address, each call's user alone may bind it to a server.
  ServerRemovalTest() { extraIni.settings["clientiproute"] = "1"; }

  // A client request; the upstream that got it (-1: none) and its text.
  int Send(const std::string& method, const std::string& callId, const std::string& user,
           int cseq = 1, std::string* received = nullptr) {
    SipRequestSpec spec;
    spec.method = method;
    spec.callId = callId;
    spec.fromUser = user;
    spec.cseq = cseq;
    spec.clientPort = Client(0).port();
    Inject(ClientIp(0), Client(0).port(), SipRequest(spec));
    return WhichServerReceives(received, milliseconds(500));
  }

  bool IsServerKey(int server) {
    const std::string key = "127.0.0.1:" + std::to_string(Upstream(server).port());
    return Common::IsServerAddress(StringEx(key.c_str()));
  }
};

TEST_F(ServerRemovalTest, RemovedServerFinishesItsDialogsThenStopsBeingAServer) {
  // A call on server 1 (the choice is random: a call per user until one lands there).
  std::string invite;
  std::string callId;
  std::string user;
  for (int i = 0; i < 40 && callId.empty(); ++i) {
    const std::string id = "call-" + std::to_string(i);
    const std::string u = "user" + std::to_string(i);
    std::string got;
    const int k = Send("INVITE", id, u, 1, &got);
    ASSERT_GE(k, 0);
    if (k == 1) {
      callId = id;
      user = u;
      invite = got;
    }
  }
  ASSERT_FALSE(callId.empty()) << "no call went to server 1";
  Server* removed = Srv(1);

  serverSpecs.pop_back();
  Reload();
  EXPECT_EQ(removed->Removal, ServerRemoval::Draining);
  EXPECT_EQ(Srv(0)->Removal, ServerRemoval::Listed);
  EXPECT_TRUE(IsServerKey(1)) << "its messages are still a server's";
  EXPECT_TRUE(HasLog("EVENT,1 servers loaded."));

  // Its answer reaches the client; nothing goes back to it.
  Inject("127.0.0.1", Upstream(1).port(), SipResponse(200, "OK", invite), 0, -1,
         removed->Socket.load());
  const auto answer = Client(0).Receive(milliseconds(1000));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->rfind("SIP/2.0 200 OK", 0), 0u);
  EXPECT_TRUE(ServerHearsNothing(1));

  // New calls, also of the user it served, and a registration go to the listed server.
  EXPECT_EQ(Send("INVITE", "after-1", user), 0);
  EXPECT_EQ(Send("INVITE", "after-2", "someone"), 0);
  EXPECT_EQ(Send("REGISTER", "after-3", user), 0);
  // The running call's requests still go to it.
  EXPECT_EQ(Send("BYE", callId, user, 2), 1);

  // The drain ends once no router holds a dialog of it.
  Main().EndFinishedDrains();
  EXPECT_EQ(removed->Removal, ServerRemoval::Draining);
  for (HTransaction* t = RouterTestPeer::Transactions(R()).First(); t != nullptr;) {
    t = t->Upstream == removed ? RouterTestPeer::Transactions(R()).EraseCurrent() : RouterTestPeer::Transactions(R()).Next();
  }
  Main().EndFinishedDrains();
  EXPECT_EQ(removed->Removal, ServerRemoval::Gone);
  EXPECT_FALSE(IsServerKey(1));
  EXPECT_TRUE(IsServerKey(0));
  EXPECT_TRUE(HasLog("has no dialogs left"));

  // Named again: listed, a server again.
  serverSpecs.emplace_back();
  Reload();
  EXPECT_EQ(removed->Removal, ServerRemoval::Listed);
  EXPECT_TRUE(IsServerKey(1));
  EXPECT_EQ(CountLog("EVENT,2 servers loaded."), 2);  // at the start and now
}

}  // namespace
