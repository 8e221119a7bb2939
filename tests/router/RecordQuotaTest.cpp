// What one client address can make a router keep that no server has accepted: at most
// maxrecordsperip transactions (past that its new dialogs are dropped, with a line a minute)
// and as many user records (past that new names of its requests are not recorded, the requests
// still go on). A server's acceptance (2xx to a REGISTER or to a request that makes a dialog)
// gives the charge back, other answers do not; so does the record's end. Other addresses are
// not touched. A router is driven through both sides (client requests on the main socket, the
// server's answers on its own socket).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/Config.h"
#include "config/Server.h"
#include "router/RecordQuota.h"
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

StringEx Ex(const std::string& s) { return StringEx(s.data(), static_cast<int>(s.size())); }

class RecordQuotaTest : public RouterFixture {
 protected:
  RecordQuotaTest() {
    startReading = false;
    serverSpecs.assign(1, RouterServerSpec{});
    extraIni.settings["maxrecordsperip"] = "4";
  }

  // A new request of client n without a Contact: its From and request-URI users both get a
  // record (two names per request).
  std::string Request(int n, const std::string& method, const std::string& callId,
                      const std::string& from, const std::string& to) {
    SipRequestSpec s;
    s.method = method;
    s.callId = callId;
    s.fromUser = from;
    s.toUser = to;
    s.clientIp = ClientIp(n);
    s.clientPort = Client(n).port();
    s.branch = "z9hG4bK-" + callId + "-" + method;
    std::string text = SipRequest(s);
    const size_t contact = text.find("Contact: ");
    text.erase(contact, text.find("\r\n", contact) + 2 - contact);
    return text;
  }
  // Client n sends text; the request as the server got it ("" when none came).
  std::string Send(int n, const std::string& text) {
    Inject(ClientIp(n), Client(n).port(), text);
    return ServerReceives(0, milliseconds(300)).value_or("");
  }
  // The server answers a request it got.
  void Answer(int status, const std::string& request) {
    Inject("127.0.0.1", Upstream(0).port(), SipResponse(status, "Answer", request), 0, 1,
           Srv(0)->Socket.load());
    DrainPeers();
  }
  uint32_t Held(int n, RecordQuota::Kind kind) { return R().Tables().Quota().Held(ClientIp(n), kind); }
  bool HasUser(const std::string& name) { return R().Tables().Users().Find(Ex(name)) != nullptr; }
};

// Client 0 sends new dialogs with new names: the names stop being recorded at 4 (its first
// request records its From and request-URI users, the later ones, routed by the address's
// record, their From user), the dialogs stop at 4 (dropped, one line for both drops); its
// running dialog and another address go on.
TEST_F(RecordQuotaTest, AnAddressAtItsBoundGetsNoNewDialogOthersDo) {
  const std::string port = std::to_string(Client(0).port());
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const std::string id = std::to_string(i);
    const std::string got = Send(0, Request(0, "OPTIONS", "q-" + id, "f" + id, "t" + id));
    EXPECT_EQ(!got.empty(), i < 4);
  }
  EXPECT_EQ(4, R().Tables().Transactions().Count());
  EXPECT_EQ(4u, Held(0, RecordQuota::kTransaction));
  EXPECT_EQ(4u, Held(0, RecordQuota::kUser));
  for (const char* name : {"f0", "t0", "f1", "f2"}) EXPECT_TRUE(HasUser(name)) << name;
  for (const char* name : {"f3", "f4", "f5"}) EXPECT_FALSE(HasUser(name)) << name;
  EXPECT_EQ(1, CountLog("WARNING, new dialog from 127.0.0.2:" + port +
                        " dropped: the address has 4 transactions that no server accepted "
                        "(maxrecordsperip) [objinfo: Router"));
  EXPECT_EQ(1, CountLog("EVENT, new user names from 127.0.0.2 not recorded: the address has 4 "
                        "user records that no server accepted (maxrecordsperip)"));

  // A request of a dialog the address has goes on.
  std::string again = Request(0, "OPTIONS", "q-0", "f0", "t0");
  again.replace(again.find("CSeq: 1"), 7, "CSeq: 2");
  again.replace(again.find("q-0-OPTIONS"), 11, "q-0-OPTIONS-2");
  EXPECT_FALSE(Send(0, again).empty());
  // Another address is not held by client 0's records.
  EXPECT_FALSE(Send(1, Request(1, "OPTIONS", "other-1", "g1", "h1")).empty());
  EXPECT_EQ(2u, Held(1, RecordQuota::kUser));

  // Without a bound client 0 gets its dialog.
  Cfg().maxrecordsperip = 0;
  EXPECT_FALSE(Send(0, Request(0, "OPTIONS", "q-9", "f9", "t9")).empty());
  EXPECT_TRUE(HasUser("f9"));
}

// A bound of one: what the server answers decides whether the address gets its next dialog.
// Only an acceptance (a 2xx to a REGISTER or to a request that makes a dialog) gives the
// charges of the transaction and of its user back; a client's own 200 to its INVITE does not.
TEST_F(RecordQuotaTest, OnlyAServersAcceptanceGivesTheChargeBack) {
  Cfg().maxrecordsperip = 1;
  struct Case {
    const char* name;
    const char* method;
    int status;          // the answer; 0: the client answers its own INVITE with 200
    bool freed;          // the address gets its next dialog
  };
  const Case cases[] = {
      {"200 to REGISTER", "REGISTER", 200, true}, {"200 to INVITE", "INVITE", 200, true},
      {"200 to SUBSCRIBE", "SUBSCRIBE", 200, true}, {"200 to OPTIONS", "OPTIONS", 200, false},
      {"180 to INVITE", "INVITE", 180, false},     {"407 to INVITE", "INVITE", 407, false},
      {"client's own 200", "INVITE", 0, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "acc-" + std::to_string(n);
    const std::string user = "u" + std::to_string(n);
    // REGISTER: From and To name one user.
    const std::string to = std::string(c.method) == "REGISTER" ? user : "callee";
    const std::string request = Request(n, c.method, id, user, to);
    const std::string atServer = Send(n, request);
    ASSERT_FALSE(atServer.empty());
    if (c.status == 0) {
      Inject(ClientIp(n), Client(n).port(), SipResponse(200, "OK", request));
      DrainPeers();
    } else {
      Answer(c.status, atServer);
    }
    EXPECT_EQ(Held(n, RecordQuota::kTransaction), c.freed ? 0u : 1u);
    EXPECT_EQ(Held(n, RecordQuota::kUser), c.freed ? 0u : 1u);
    EXPECT_EQ(!Send(n, Request(n, "OPTIONS", id + "-next", user, "svc")).empty(), c.freed);
    ++n;
  }
}

// A record that goes gives its charge back, whoever ends it: the clean-up's short idle rule
// makes room for the address again, and a router's release leaves nothing charged.
TEST_F(RecordQuotaTest, ChargesGoWithTheirRecords) {
  Cfg().maxrecordsperip = 2;
  EXPECT_FALSE(Send(0, Request(0, "OPTIONS", "g-1", "a1", "b1")).empty());
  EXPECT_FALSE(Send(0, Request(0, "OPTIONS", "g-2", "a2", "b2")).empty());
  EXPECT_TRUE(Send(0, Request(0, "OPTIONS", "g-3", "a3", "b3")).empty());

  // The transactions go after keeptransactionshort; the users stay (keeptransaction).
  Clock().Advance(Cfg().keeptransactionshort + 1000);
  RouterTestPeer::CleanupSlice(R());
  EXPECT_EQ(0, R().Tables().Transactions().Count());
  EXPECT_EQ(0u, Held(0, RecordQuota::kTransaction));
  EXPECT_EQ(2u, Held(0, RecordQuota::kUser));
  EXPECT_FALSE(Send(0, Request(0, "OPTIONS", "g-4", "a1", "b1")).empty());

  R().ReleaseResources();
  EXPECT_EQ(0u, R().Tables().Quota().Addresses());
}

}  // namespace
