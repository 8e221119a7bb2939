// Server-to-client routing: where a server's message goes (qen-dst with its validation, the
// strictclientaddress policy, the transaction, then the user lookups in their order), the two
// quick paths, the drop of messages without Call-ID, without client or from an address that is
// no configured server, the alg_kelo resolution, the set-up time measurement, the x-msl load
// steps, the records of a dialog a server starts, and whole messages as the client receives
// them (golden texts, including SIPp's comma-joined Via line).
//
// The router is driven one message at a time through ServerToClient with the per-message
// context set as the intake leaves it; sends leave on the real main socket.
#include <gtest/gtest.h>

#include <cctype>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "router/BranchSeal.h"
#include "router/Router.h"
#include "support/RouterFixture.h"
#include "support/RouterTestPeer.h"
#include "udp/LSocket.h"

namespace {

using qentest::RouterFixture;
using std::chrono::milliseconds;

StringEx Ex(const std::string& s) { return StringEx(s.data(), static_cast<int>(s.size())); }
std::string Str(const StringEx& s) { return std::string(s.View()); }

// The classification the intake gives a message (first bytes, status class).
MessageType Classify(const std::string& t) {
  if (t.rfind("SIP/", 0) == 0 && t.size() > 11 && t[7] == ' ') {
    const int code = std::stoi(t.substr(8, 3));
    if (code < 200) return MessageType::TRYING;
    if (code < 300) return MessageType::OK;
    if (code == 401 || code == 407) return MessageType::AUTH;
    return MessageType::DISCONNECT;
  }
  if (t.rfind("ACK", 0) == 0) return MessageType::ANSWER;
  if (t.rfind("REG", 0) == 0) return MessageType::REGISTER;
  if (t.rfind("INV", 0) == 0) return MessageType::INVITE;
  if (t.rfind("BYE", 0) == 0) return MessageType::BYE;
  if (t.rfind("CAN", 0) == 0) return MessageType::CANCEL;
  return MessageType::REQUEST;
}

// A message as an upstream server sends it toward a client. `first` is the start line; the
// other parts become header lines in this order when not empty.
struct ServerMsg {
  std::string first = "SIP/2.0 200 OK";
  std::vector<std::string> vias;
  std::string recordRoute;
  std::string from = "\"alice\" <sip:alice@127.0.0.2>;tag=ft-alice";
  std::string to = "<sip:bob@127.0.0.1>;tag=tt-bob";
  std::string callId = "call-1@client";
  std::string cseq = "1 INVITE";
  std::string contact;
  std::string qenDst;
  std::vector<std::string> extra;
  std::string Text() const {
    std::string t = first + "\r\n";
    for (const std::string& v : vias) t += "Via: " + v + "\r\n";
    if (!recordRoute.empty()) t += "Record-Route: " + recordRoute + "\r\n";
    if (!from.empty()) t += "From: " + from + "\r\n";
    if (!to.empty()) t += "To: " + to + "\r\n";
    if (!callId.empty()) t += "Call-ID: " + callId + "\r\n";
    if (!cseq.empty()) t += "CSeq: " + cseq + "\r\n";
    if (!contact.empty()) t += "Contact: " + contact + "\r\n";
    if (!qenDst.empty()) t += "qen-dst: " + qenDst + "\r\n";
    for (const std::string& e : extra) t += e + "\r\n";
    t += "Content-Length: 0\r\n\r\n";
    return t;
  }
};

class ServerRoutingTest : public RouterFixture {
 protected:
  ServerRoutingTest() { startReading = false; }

  void SetUp() override {
    RouterFixture::SetUp();
    if (HasFatalFailure()) return;
    Clock().Advance(100000);  // load steps and warnings look at ages from now
  }

  // Routes one server message through ServerToClient as the intake hands it on. The source is
  // server `server`'s upstream peer unless fromIp/fromPort are given. Returns the result; the
  // text after routing is in lastText.
  bool FromServer(const std::string& text, int server = 0, const std::string& fromIp = "",
                  int fromPort = 0) {
    Router& r = R();
    std::lock_guard<std::recursive_mutex> lock(r.Tables().Mutex);
    ::Packet p;
    p.ip = Ex(fromIp.empty() ? "127.0.0.1" : fromIp);
    p.port = fromPort > 0 ? fromPort : Upstream(server).port();
    p.text = Ex(text);
    p.sideHint = 1;
    p.socket = Srv(server)->Socket.load();
    MessageContext& m = last_;
    m = MessageContext(p);
    m.FromServer = true;
    m.MessageType = Classify(text);
    const bool ok = RouterTestPeer::Server(r).ServerToClient(m);
    lastText = Str(p.text);
    m.Packet = nullptr;
    return ok;
  }

  HTransaction* AddTransaction(const std::string& callId, const std::string& ip, int port,
                               const std::string& user = "alice", int server = 0,
                               TransactionState state = TransactionState::CallSetup) {
    HTransaction* t = RouterTestPeer::Transactions(R()).FindOrCreate(Ex(callId));
    t->CallId = Ex(callId);
    t->TakeFirstClient(ip, port);
    t->UserName = Ex(user);
    t->Upstream = server >= 0 ? Srv(server) : nullptr;
    t->State = state;
    return t;
  }

  HUser* AddUser(const std::string& name, const std::string& ip, int port, int server = 0) {
    HUser* u = RouterTestPeer::Users(R()).FindOrCreate(Ex(name));
    u->MoveDelivery({HUser::DeliveryMove::By::Made, ip, port});
    u->Upstream = Srv(server);
    return u;
  }

  void ClearUsers() {
    std::lock_guard<std::recursive_mutex> lock(R().Tables().Mutex);
    while (RouterTestPeer::Users(R()).First() != nullptr) RouterTestPeer::Users(R()).EraseCurrent();
  }

  std::string Dst() { return Str(last_.OfServer.DstAddress) + ":" + std::to_string(last_.OfServer.DstPort); }

  // The balancer's own texts toward server i and toward the clients.
  std::string OwnViaToServer(int i = 0) {
    return Str(Srv(i)->OwnViaLine.Get()).substr(5);  // "SIP/2.0/UDP ip:port"
  }
  // The balancer's own Via toward server i on a request of callId from ip:port with the
  // client's branch tail: the way back sealed in its branch.
  std::string SealedOwnVia(const std::string& callId, const std::string& ip, int port,
                           const std::string& tail, int i = 0) {
    StringEx sealed;
    BranchSeal::Append(sealed, ip, port, tail, callId);
    return OwnViaToServer(i) + ";branch=z9hG4bK-qens" + Str(sealed) + tail;
  }
  std::string ServerRr(int i = 0) { return Str(Srv(i)->OwnRecordRouteUri.Get()); }
  std::string ClientRr() { return Str(Cfg().OwnRecordRouteUri.Get()); }
  std::string OwnDefault() { return "127.0.0.1:" + std::to_string(MainPort()); }

  std::string lastText;
  MessageContext last_;  // the context of the last message routed by FromServer
};

// ------------------------------------------------------------------------------------------
// qen-dst

struct QenDstCase {
  const char* value;  // "<port>" in it is client 0's port
  const char* want;   // "client", "transaction", or "ip:port"
};

TEST_F(ServerRoutingTest, QenDstIsParsedAndValidated) {
  const QenDstCase cases[] = {
      {"127.0.0.2:<port>", "client"},
      {" 127.0.0.2 : <port> ", "client"},
      {"127.0.0.2", "127.0.0.2:5060"},
      {"127.0.0.2:", "127.0.0.2:5060"},
      {"127.0.0.2:sip", "127.0.0.2:5060"},
      {"127.0.0.2:5070;x", "127.0.0.2:5070"},
      {"127.0.0.2:0", "transaction"},
      {"127.0.0.2:65536", "transaction"},
      {"127.0.0.2:-5", "transaction"},
      {"0.0.0.0:5070", "transaction"},
      {"not-an-ip:5070", "transaction"},
  };
  Cfg().strictclientaddress = -1;  // qen-dst wins over the transaction when valid
  const std::string clientPort = std::to_string(Client(0).port());
  int n = 0;
  for (const QenDstCase& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string id = "call-q-" + std::to_string(++n);
    AddTransaction(id, "127.0.0.3", 5099);
    ServerMsg m;
    m.callId = id;
    m.qenDst = c.value;
    const size_t at = m.qenDst.find("<port>");
    if (at != std::string::npos) m.qenDst.replace(at, 6, clientPort);
    EXPECT_TRUE(FromServer(m.Text()));
    std::string want = c.want;
    if (want == "client") want = "127.0.0.2:" + clientPort;
    if (want == "transaction") want = "127.0.0.3:5099";
    EXPECT_EQ(Dst(), want);
    EXPECT_EQ(lastText.find("qen-dst"), std::string::npos);
  }
  // One server's bad targets: the first is named, the rest of the minute only counted.
  EXPECT_TRUE(HasLog("EVENT,qen-target address is not valid: 127.0.0.2:0"));
  EXPECT_EQ(CountLog("EVENT,qen-target address is not valid"), 1);
}

TEST_F(ServerRoutingTest, StrictClientAddressDecidesBetweenQenDstAndTransaction) {
  struct Case {
    int strict;
    const char* dst;     // where the message goes
    const char* stored;  // the transaction's address afterwards
    const char* note;
  };
  const Case cases[] = {
      {1, "127.0.0.3:5099", "127.0.0.3:5099", "chaning target address to transaction addr."},
      {0, "127.0.0.4:5070", "127.0.0.4:5070", "chaning transaction address to requested addr."},
      {-1, "127.0.0.4:5070", "127.0.0.4:5070", "no change."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strict);
    Cfg().strictclientaddress = c.strict;
    const std::string id = "call-s" + std::to_string(c.strict + 1);
    HTransaction* t = AddTransaction(id, "127.0.0.3", 5099);
    ServerMsg m;
    m.callId = id;
    m.qenDst = "127.0.0.4:5070";
    EXPECT_TRUE(FromServer(m.Text()));
    EXPECT_EQ(Dst(), c.dst);
    EXPECT_EQ(Str(t->ClientIp()) + ":" + std::to_string(t->ClientPort()), c.stored);
    EXPECT_TRUE(HasLog(std::string("EVENT, qen-target (127.0.0.4:5070) doesnt match with existing "
                                   "transaction (127.0.0.3:5099) ") +
                       id + ". " + c.note));
  }
}

// ------------------------------------------------------------------------------------------
// The quick paths

TEST_F(ServerRoutingTest, ProvisionalAnswerWithQenDstTakesTheQuickPath) {
  Cfg().alg_insertvia = -1;
  Cfg().strictsetuptime = 1;
  HTransaction* t = AddTransaction("call-1@client", "127.0.0.3", 5099);
  t->InviteTick = GetTick() - 2500;
  const uint32_t setups = Srv(0)->SetupCount;
  const int transactions = R().Tables().Transactions().Count();
  const int users = R().Tables().Users().Count();

  ServerMsg m;
  m.first = "SIP/2.0 180 Ringing";
  m.vias = {OwnViaToServer() + ";rport;branch=z9hG4bK-qensb1", "SIP/2.0/UDP 127.0.0.2:5062;branch=z9hG4bK-b1"};
  m.recordRoute = ServerRr();
  m.qenDst = "127.0.0.2:" + std::to_string(Client(0).port());
  const std::string sent = m.Text();
  EXPECT_TRUE(FromServer(sent));

  // qen-dst goes, and what the answer carries of the balancer's own: its Via on top, its
  // server-side Record-Route entry; nothing else is rewritten.
  ServerMsg want = m;
  want.qenDst.clear();
  want.vias.erase(want.vias.begin());
  want.recordRoute = ClientRr();
  std::string got = Client(0).Receive(milliseconds(2000)).value_or("");
  EXPECT_EQ(got, want.Text());
  EXPECT_EQ(Srv(0)->SetupCount, setups + 1);
  EXPECT_EQ(t->InviteTick, 0u);
  EXPECT_EQ(Str(t->ClientIp()), "127.0.0.3");  // no record moves
  EXPECT_EQ(R().Tables().Transactions().Count(), transactions);
  EXPECT_EQ(R().Tables().Users().Count(), users);

  // With alg_insertvia on, a provisional answer takes the full path and loses the own Via.
  Cfg().alg_insertvia = 1;
  EXPECT_TRUE(FromServer(sent));
  got = Client(0).Receive(milliseconds(2000)).value_or("");
  EXPECT_EQ(got.find(OwnViaToServer()), std::string::npos) << got;
  EXPECT_NE(got.find("Via: SIP/2.0/UDP 127.0.0.2:5062;branch=z9hG4bK-b1\r\n"), std::string::npos);
}

TEST_F(ServerRoutingTest, MessageAfterACallTakesTheQuickPathWithoutRewriting) {
  Cfg().alg_insertvia = 0;
  Cfg().alg_insertrr = 0;
  AddTransaction("call-d", "127.0.0.3", 5099, "alice", 0, TransactionState::CallDisconnected);
  ServerMsg m;
  m.callId = "call-d";
  m.vias = {OwnViaToServer() + ";branch=z9hG4bK-qensd", "SIP/2.0/UDP 127.0.0.2:5062;branch=z9hG4bK-d"};
  m.recordRoute = ServerRr();
  m.qenDst = "127.0.0.2:" + std::to_string(Client(0).port());
  EXPECT_TRUE(FromServer(m.Text()));
  // qen-dst goes, and of an answer what it carries of the balancer's own.
  ServerMsg want = m;
  want.qenDst.clear();
  want.vias.erase(want.vias.begin());
  want.recordRoute = ClientRr();
  EXPECT_EQ(Client(0).Receive(milliseconds(2000)).value_or(""), want.Text());
  EXPECT_TRUE(HasLog("EVENT, quick forward post disconnect message to 127.0.0.2:"));
  // A server's request takes the same path untouched but for qen-dst.
  ServerMsg request = m;
  request.first = "BYE sip:alice@127.0.0.2:5062 SIP/2.0";
  request.cseq = "2 BYE";
  EXPECT_TRUE(FromServer(request.Text()));
  want = request;
  want.qenDst.clear();
  EXPECT_EQ(Client(0).Receive(milliseconds(2000)).value_or(""), want.Text());
  // An answer whose only Via was ours has nowhere to go.
  m.vias.pop_back();
  EXPECT_FALSE(FromServer(m.Text()));
  EXPECT_FALSE(Client(0).Receive(milliseconds(200)).has_value());
}

// ------------------------------------------------------------------------------------------
// Drops

TEST_F(ServerRoutingTest, MessagesThatCannotBeRoutedAreDropped) {
  AddTransaction("call-x", "127.0.0.2", Client(0).port());
  const uint32_t errors = Cmn().Errors;

  ServerMsg noCallId;
  noCallId.callId.clear();
  noCallId.qenDst = "127.0.0.2:" + std::to_string(Client(0).port());
  EXPECT_FALSE(FromServer(noCallId.Text()));
  EXPECT_EQ(Cmn().Errors, errors + 1);
  EXPECT_TRUE(HasLog("WARNING,no callid from server 127.0.0.1:"));

  ServerMsg noClient;  // unknown Call-ID, unknown users
  noClient.callId = "call-unknown";
  noClient.to = "<sip:nobody@127.0.0.1>";
  noClient.from = "<sip:nobody2@127.0.0.2>";
  EXPECT_FALSE(FromServer(noClient.Text()));
  EXPECT_EQ(Cmn().Errors, errors + 2);
  EXPECT_TRUE(HasLog("WARNING,no client found from 127.0.0.1:"));

  EXPECT_FALSE(Client(0).Receive(milliseconds(150)).has_value());
}

TEST_F(ServerRoutingTest, MessageFromAnAddressThatIsNoServerReachesNoClient) {
  Cfg().alg_kelo = -1;
  AddTransaction("call-x", "127.0.0.2", Client(0).port());
  AddUser("bob", "127.0.0.2", Client(0).port());
  for (const bool withDst : {false, true}) {
    ServerMsg m;
    m.callId = "call-x";
    m.first = withDst ? "SIP/2.0 180 Ringing" : "BYE sip:alice@127.0.0.2 SIP/2.0";
    if (withDst) m.qenDst = "127.0.0.2:" + std::to_string(Client(0).port());
    m.extra = {"User-Agent: Kelo"};
    EXPECT_FALSE(FromServer(m.Text(), 0, "127.0.0.9", Upstream(0).port()));
  }
  EXPECT_FALSE(Client(0).Receive(milliseconds(150)).has_value());
  EXPECT_EQ(Cfg().alg_kelo, -1);  // decided by nothing that no server sent
  EXPECT_TRUE(HasLog("ERROR,no server found from client for 127.0.0.9"));
}

TEST_F(ServerRoutingTest, OnlyAConfiguredServerReachesAClientThroughTheWholeIntake) {
  AddTransaction("call-1@client", "127.0.0.2", Client(0).port());
  ServerMsg m;
  m.first = "SIP/2.0 180 Ringing";
  m.qenDst = "127.0.0.2:" + std::to_string(Client(0).port());
  LSocket* serverSocket = Srv(0)->Socket.load();
  // A server-side hint from an address that is no server, on a server socket.
  Inject("127.0.0.9", Upstream(0).port(), m.Text(), 0, 1, serverSocket);
  Inject("127.0.0.9", Upstream(0).port(), m.Text(), 0, -1, serverSocket);
  EXPECT_FALSE(Client(0).Receive(milliseconds(200)).has_value());
  // The same message from the server itself is delivered.
  Inject("127.0.0.1", Upstream(0).port(), m.Text(), 0, 1, serverSocket);
  EXPECT_TRUE(Client(0).Receive(milliseconds(2000)).has_value());
}

TEST_F(ServerRoutingTest, NoOwnLineReachesTheClient) {
  AddTransaction("call-1@client", "127.0.0.2", Client(0).port());
  LSocket* serverSocket = Srv(0)->Socket.load();
  for (const bool leading : {false, true}) {
    SCOPED_TRACE(leading ? "leading qen-src line" : "qen-src header");
    ServerMsg m;
    m.first = "SIP/2.0 180 Ringing";
    m.qenDst = "127.0.0.2:" + std::to_string(Client(0).port());
    m.extra = {"qen-dst: 127.0.0.2:" + std::to_string(Client(0).port()),
               "qen-src: 127.0.0.2:5060", "x-msl: 2"};
    std::string text = m.Text();
    if (leading) text = "qen-src: 127.0.0.2:5060\r\n" + text;
    Inject("127.0.0.1", Upstream(0).port(), text, 0, 1, serverSocket);
    const auto got = Client(0).Receive(milliseconds(2000));
    ASSERT_TRUE(got.has_value());
    std::string lower = *got;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("qen-dst"), std::string::npos) << *got;
    EXPECT_EQ(lower.find("qen-src"), std::string::npos) << *got;
    EXPECT_EQ(lower.find("x-msl"), std::string::npos) << *got;
    EXPECT_EQ(got->rfind("SIP/2.0 180 Ringing", 0), 0u) << *got;
  }
}

// What stands before a server message's start line (empty lines, lines of the balancer's own
// names) goes at intake: an answer still reaches its client as an answer, with the client's
// own Via on top; no own line reaches the client from wherever it stood.
TEST_F(ServerRoutingTest, LeadingLinesBeforeTheStartLineReachNoClient) {
  Cfg().alg_insertvia = 2;
  AddTransaction("call-1@client", "127.0.0.2", Client(0).port());
  LSocket* serverSocket = Srv(0)->Socket.load();
  const std::string client = "SIP/2.0/UDP 127.0.0.2:" + std::to_string(Client(0).port()) +
                             ";received=127.0.0.2;branch=z9hG4bK-c1";
  struct Case {
    const char* name;
    std::string before;  // in front of the start line
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {"empty lines", "\r\n\r\n", {}},
      {"bare line feeds", "\n\r\n\n", {}},
      {"own lines, then an empty line",
       "qen-dst: 127.0.0.9:5060\r\nx-rst: 426093\r\nqen-pub: 10.1.1.1:5060\r\n\r\n",
       {}},
      {"own lines in the head, any case, a blank before the colon", "",
       {"X-RST: 426093", "Qen-Pub : 10.1.1.1:5060", "qen-node: 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerMsg m;
    m.vias = {SealedOwnVia(m.callId, "127.0.0.2", Client(0).port(), "c1"), client};
    m.extra = c.extra;
    Inject("127.0.0.1", Upstream(0).port(), c.before + m.Text(), 0, 1, serverSocket);
    const auto got = Client(0).Receive(milliseconds(2000));
    ASSERT_TRUE(got.has_value());
    std::string lower = *got;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* own : {"qen-", "x-rst", "127.0.0.9", "10.1.1.1"}) {
      EXPECT_EQ(lower.find(own), std::string::npos) << own << " in " << *got;
    }
    EXPECT_EQ(got->rfind("SIP/2.0 200 OK\r\nVia: " + client + "\r\n", 0), 0u) << *got;
  }
}

// ------------------------------------------------------------------------------------------
// alg_kelo

TEST_F(ServerRoutingTest, FirstAgentHeaderDecidesAlgKelo) {
  struct Case {
    int before;
    std::vector<std::string> headers;
    int after;
  };
  const Case cases[] = {
      {-1, {"User-Agent: Kelo PBX 2.1"}, 1},
      {-1, {"User-Agent: other"}, 0},
      {-1, {"Server: Kelo"}, 1},
      {-1, {"User-Agent: other", "Server: Kelo"}, 0},
      {-1, {"User-Agent: kelo"}, 0},  // case-sensitive
      {-1, {}, -1},
      {0, {"User-Agent: Kelo"}, 0},
      {1, {"User-Agent: other"}, 1},
  };
  AddTransaction("call-k", "127.0.0.3", 5099);
  for (const Case& c : cases) {
    Cfg().alg_kelo = c.before;
    ServerMsg m;
    m.callId = "call-k";
    m.extra = c.headers;
    EXPECT_TRUE(FromServer(m.Text()));
    EXPECT_EQ(Cfg().alg_kelo, c.after) << c.before << " " << (c.headers.empty() ? "" : c.headers[0]);
  }
  Cfg().alg_kelo = 0;
}

// ------------------------------------------------------------------------------------------
// Where the client is: the lookups in their order

TEST_F(ServerRoutingTest, TransactionComesFirstThenTheUserLookupsInTheirOrder) {
  struct Case {
    const char* name;
    int transactionPort;  // of a transaction of the Call-ID on 127.0.0.3; 0: none
    std::vector<std::pair<std::string, int>> users;  // name, port on 127.0.0.5
    std::string first;
    std::string to;
    std::string from;
    std::string contact;
    int wantPort;
    // The client's Via of an answer, under the balancer's own when ownVia; none when empty.
    std::string via = "";
    bool ownVia = false;
  };
  const std::string uri = "BYE sip:carol@127.0.0.1 SIP/2.0";
  // A request with a To tag of a dialog that no record holds (the last cases) goes where its
  // request-URI's user was accepted, never by the other user names.
  const std::string to = "<sip:bob@127.0.0.1>";
  const std::string from = "\"Dave\" <sip:dave@127.0.0.2>;tag=f";
  const std::string contact = "<sip:erin@127.0.0.1:5099>";
  const std::vector<std::pair<std::string, int>> all = {
      {"bob", 6001}, {"carol", 6002}, {"erin", 6003}, {"dave", 6004}};
  const Case cases[] = {
      // Clients sharing a user name overwrite its record: a known dialog keeps its client,
      // for an answer as for a request the server sends in it.
      {"transaction first", 5099, all, uri, to, from, contact, 5099},
      {"answer of a transaction", 5099, all, "SIP/2.0 200 OK", to, from, "", 5099},
      {"to first", 0, all, uri, to, from, contact, 6001},
      {"request uri", 0, {{"carol", 6002}, {"erin", 6003}, {"dave", 6004}}, uri, to, from,
       contact, 6002},
      {"contact", 0, {{"erin", 6003}, {"dave", 6004}}, uri, to, from, contact, 6003},
      {"from", 0, {{"dave", 6004}}, uri, to, from, contact, 6004},
      // An answer's To is the callee; the dialog is known by the From user.
      {"from replaces to", 6, {{"bob", 6001}, {"alice", 6005}}, "SIP/2.0 200 OK", to,
       "<sip:alice@127.0.0.2>;tag=f", "", 6005},
      {"compact and display names", 0, {{"bob", 6001}}, "SIP/2.0 200 OK", "", "", "", 6001,
       "SIP/2.0/UDP 127.0.0.5:6001;branch=z9hG4bK-c"},
      // An answer that no record knows goes only where its request came from: to a user it
      // names where its client's Via names that user, never to its callee elsewhere.
      {"answer without a record at the user its via names", 0, all, "SIP/2.0 200 OK", to, from,
       contact, 6004, "SIP/2.0/UDP 10.0.0.9:5060;received=127.0.0.5;rport=6004;branch=z9hG4bK-d"},
      {"answer without a record under the balancers via", 0, all, "SIP/2.0 180 Ringing", to,
       from, contact, 6004, "SIP/2.0/UDP 127.0.0.5:6004;rport;branch=z9hG4bK-d", true},
      {"answer without a record whose via names none of its users", 0, all, "SIP/2.0 486 Busy",
       to, from, contact, 0, "SIP/2.0/UDP 127.0.0.5:6099;branch=z9hG4bK-n"},
      {"answer without a record or a via", 0, all, "SIP/2.0 200 OK", to, from, contact, 0},
      {"in-dialog request without its dialog", 0, all, uri, to + ";tag=t", from, contact, 6002},
      {"in-dialog request without its dialog or its user", 0,
       {{"bob", 6001}, {"erin", 6003}, {"dave", 6004}}, uri, to + ";tag=t", from, contact, 0},
  };
  int n = 0;
  for (const int strict : {1, 0, -1}) {
    Cfg().strictclientaddress = strict;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " strict " + std::to_string(strict));
      const std::string id = "call-u" + std::to_string(++n);
      if (c.transactionPort != 0) AddTransaction(id, "127.0.0.3", c.transactionPort, "alice");
      for (const auto& [name, port] : c.users) AddUser(name, "127.0.0.5", port);
      ServerMsg m;
      m.first = c.first;
      m.callId = id;
      m.to = c.to;
      m.from = c.from;
      m.contact = c.contact;
      if (c.ownVia) m.vias.push_back(SealedOwnVia(id, "127.0.0.5", 6004, "-u" + id));
      if (!c.via.empty()) m.vias.push_back(c.via);
      if (std::string(c.name) == "compact and display names") {
        m.extra = {"t: \"Bob B\" <sip:bob@127.0.0.1>;tag=x"};
      }
      EXPECT_EQ(c.wantPort != 0, FromServer(m.Text()));
      EXPECT_EQ(last_.OfServer.DstPort, c.wantPort);
      ClearUsers();
    }
  }
}

TEST_F(ServerRoutingTest, TransactionWithATinyPortIsNoDestination) {
  AddTransaction("call-p", "127.0.0.3", 6);
  ServerMsg m;
  m.callId = "call-p";
  m.to = "<sip:nobody@127.0.0.1>";
  m.from = "<sip:nobody@127.0.0.2>";
  EXPECT_FALSE(FromServer(m.Text()));
}

// ------------------------------------------------------------------------------------------
// Set-up time

TEST_F(ServerRoutingTest, SetupTimeIsMeasuredOncePerCall) {
  struct Case {
    const char* name;
    int strict;
    int maxSetup;
    const char* first;
    uint32_t elapsedMs;
    bool pre;
    bool counted;     // added to the statistics
    uint32_t seconds;
    bool ended;       // InviteTick cleared
  };
  const Case cases[] = {
      {"ringing", 1, 0, "SIP/2.0 180 Ringing", 2500, false, true, 2, true},
      {"pre ringing", 1, 0, "SIP/2.0 183 Progress", 2500, true, false, 0, false},
      {"final inside window", 1, 0, "SIP/2.0 200 OK", 3999, false, true, 3, true},
      {"final outside window", 1, 0, "SIP/2.0 200 OK", 4000, false, false, 0, false},
      {"no window", 0, 0, "SIP/2.0 486 Busy Here", 6000, false, true, 6, true},
      {"window by maxsetuptime", 1, 10, "SIP/2.0 200 OK", 15000, false, true, 15, true},
      {"outside maxsetuptime window", 1, 10, "SIP/2.0 200 OK", 20000, false, false, 0, false},
      {"80 s not counted", 0, 0, "SIP/2.0 180 Ringing", 80000, false, false, 0, true},
      {"79 s counted", 0, 0, "SIP/2.0 180 Ringing", 79999, false, true, 79, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cfg().strictsetuptime = c.strict;
    Cfg().maxsetuptime = c.maxSetup;
    const std::string id = "call-t" + std::to_string(++n);
    HTransaction* t = AddTransaction(id, "127.0.0.3", 5099);
    const uint32_t invite = GetTick() - c.elapsedMs;
    t->InviteTick = invite;
    const uint32_t count = Srv(0)->SetupCount;
    const uint32_t sum = Srv(0)->SetupSecondsSum;
    ServerMsg m;
    m.first = c.first;
    m.callId = id;
    if (c.pre) m.extra = {"X-TType: pre"};
    EXPECT_TRUE(FromServer(m.Text()));
    EXPECT_EQ(Srv(0)->SetupCount - count, c.counted ? 1u : 0u);
    EXPECT_EQ(Srv(0)->SetupSecondsSum - sum, c.seconds);
    EXPECT_EQ(t->InviteTick, c.ended ? 0u : invite);
  }
  EXPECT_TRUE(HasLog("EVENT, WARN call setup time (first answer b) is 15 sec"));
  EXPECT_FALSE(HasLog("EVENT, WARN call setup time (first answer b) is 2 sec"));
}

// ------------------------------------------------------------------------------------------
// Load report

TEST_F(ServerRoutingTest, LoadReportStepsAtMostEvery30Seconds) {
  AddTransaction("call-l", "127.0.0.3", 5099);
  Server* s = Srv(0);
  s->ServerLoad = ServerLoad::Normal;
  auto send = [&](const std::string& value) {
    ServerMsg m;
    m.callId = "call-l";
    if (!value.empty()) m.extra = {"x-msl: " + value};
    EXPECT_TRUE(FromServer(m.Text()));
  };
  send("junk");  // not a number: no step, read again next time
  EXPECT_EQ(s->ServerLoad, ServerLoad::Normal);
  send("-1");
  EXPECT_EQ(s->ServerLoad, ServerLoad::Normal);
  send("4");
  EXPECT_EQ(s->ServerLoad, ServerLoad::High);
  EXPECT_EQ(s->LoadStepTick, GetTick());
  send("4");  // within 30 s
  EXPECT_EQ(s->ServerLoad, ServerLoad::High);
  Clock().Advance(30000);
  send("4");  // exactly 30 s: not more than 30 s
  EXPECT_EQ(s->ServerLoad, ServerLoad::High);
  Clock().Advance(1);
  send("4");
  EXPECT_EQ(s->ServerLoad, ServerLoad::VeryHigh);
}

// ------------------------------------------------------------------------------------------
// Dialogs a server starts

TEST_F(ServerRoutingTest, ServerInitiatedInviteCreatesTheRecords) {
  const std::string client = "127.0.0.2:" + std::to_string(Client(0).port());
  ServerMsg m;
  m.first = "INVITE sip:bob@127.0.0.2 SIP/2.0";
  m.vias = {"SIP/2.0/UDP 127.0.0.1:" + std::to_string(Upstream(0).port()) + ";branch=z9hG4bK-s1"};
  m.callId = "srv-call-1";
  m.from = "<sip:srv@127.0.0.1>;tag=s";
  m.to = "\"Bob\" <sip:bob@127.0.0.2>";
  m.qenDst = client;
  const uint32_t made = Cmn().TransactionsMade;
  EXPECT_TRUE(FromServer(m.Text(), 1));

  HTransaction* t = R().Tables().Transactions().Find(Ex("srv-call-1"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Upstream, Srv(1));
  EXPECT_EQ(Str(t->ClientIp()) + ":" + std::to_string(t->ClientPort()), client);
  EXPECT_EQ(Str(t->UserName), "bob");
  EXPECT_EQ(t->State, TransactionState::CallSetup);
  EXPECT_EQ(t->ServerInitiated, 1);
  EXPECT_EQ(Cmn().TransactionsMade, made + 1);
  HIP* ip = R().Tables().ClientIps().Find(Ex("127.0.0.2"));
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->Upstream, Srv(1));
  HUser* u = R().Tables().Users().Find(Ex("bob"));
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Upstream, Srv(1));
  EXPECT_EQ(Str(u->ClientIp()) + ":" + std::to_string(u->ClientPort()), client);
  EXPECT_TRUE(Client(0).Receive(milliseconds(2000)).has_value());

  // A second dialog toward the same user keeps the user record (find-or-create) and moves it.
  m.callId = "srv-call-2";
  m.qenDst = "127.0.0.4:5070";
  EXPECT_TRUE(FromServer(m.Text(), 0));
  EXPECT_EQ(R().Tables().Users().Find(Ex("bob")), u);
  EXPECT_EQ(u->Upstream, Srv(0));
  EXPECT_EQ(Str(u->ClientIp()) + ":" + std::to_string(u->ClientPort()), "127.0.0.4:5070");
  EXPECT_EQ(R().Tables().Users().Count(), 1);
  EXPECT_TRUE(HasLog("EVENT, WARN toclient huser bob address changed from " + client +
                     " to 127.0.0.4:5070 on INVITE"));

  // An answer creates nothing.
  ServerMsg answer;
  answer.callId = "srv-call-3";
  answer.qenDst = client;
  EXPECT_TRUE(FromServer(answer.Text()));
  EXPECT_EQ(R().Tables().Transactions().Find(Ex("srv-call-3")), nullptr);
}

TEST_F(ServerRoutingTest, RecordsOfAnotherServerMoveToTheSender) {
  HTransaction* t = AddTransaction("call-m", "127.0.0.3", 5099, "alice", 0);
  const uint32_t errors = Cmn().Errors;
  ServerMsg m;
  m.callId = "call-m";
  EXPECT_TRUE(FromServer(m.Text(), 1));
  EXPECT_EQ(t->Upstream, Srv(1));
  EXPECT_EQ(Cmn().Errors, errors + 1);
  EXPECT_TRUE(HasLog("WARNING,server changed from 127.0.0.1 to 127.0.0.1 on OK"));
  EXPECT_TRUE(HasLog("WARNING, toclient transaction server changed from 127.0.0.1 to 127.0.0.1"));
}

// A call's server changes only for its own server's messages as the Parts say: a datagram
// from another port of a configured server's IP with another server's call's Call-ID (a
// request, or an answer topped by the balancer's Via toward the first server) is routed, but
// the call stays with its server; one from a server's own address moves it.
TEST_F(ServerRoutingTest, OnlyAServersOwnAddressMovesACallToIt) {
  int otherPort = 40000;
  while (otherPort == Upstream(0).port() || otherPort == Upstream(1).port()) ++otherPort;
  struct Case {
    const char* name;
    bool answer;  // an answer under the balancer's Via toward server 0, else an INFO
    bool ownAddress;
  };
  const Case cases[] = {
      {"a request from another port", false, false},
      {"an answer from another port", true, false},
      {"a request from the server's own address", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string callId = "own-server-" + std::to_string(++n);
    HTransaction* t = AddTransaction(callId, "127.0.0.3", 5099, "alice", 1);
    ServerMsg m;
    m.callId = callId;
    if (c.answer) {
      StringEx sealed;
      BranchSeal::Append(sealed, "127.0.0.3", 5099, "x", callId);
      m.vias = {OwnViaToServer(0) + ";rport;branch=z9hG4bK-qens" + Str(sealed) + "x",
                "SIP/2.0/UDP 127.0.0.3:5099;branch=z9hG4bK-x"};
    } else {
      m.first = "INFO sip:alice@127.0.0.3:5099 SIP/2.0";
      m.vias = {"SIP/2.0/UDP 127.0.0.1:" + std::to_string(otherPort) + ";branch=z9hG4bK-s" +
                std::to_string(n)};
      m.cseq = "5 INFO";
    }
    Inject("127.0.0.1", c.ownAddress ? Upstream(0).port() : otherPort, m.Text(), 0, 1,
           Srv(0)->Socket.load());
    std::lock_guard<std::recursive_mutex> lock(R().Tables().Mutex);
    EXPECT_EQ(t->Upstream, c.ownAddress ? Srv(0) : Srv(1));
  }
}

// A dialog's client address moves only as the server accepts (2xx) a request of the dialog
// (its two tags) from another address, whether or not a server sent the Call-ID to another
// client too, or a REGISTER of the dialog's user: a stranger who knows the Call-ID, with tags
// or a user of its own, takes nothing, and a request the server refuses changes nothing. The
// answer itself goes to its request's source in every case.
TEST_F(ServerRoutingTest, TheDialogsClientMovesOnlyWithTheServersAcceptanceOfItsRequest) {
  const std::string dialogTags = ServerMsg().Text();  // From tag ft-alice, To tag tt-bob
  const int moved = Client(0).port();
  struct Case {
    const char* name;
    const char* status;
    const char* cseq;
    const char* toTag;
    TransactionState state;
    bool dialogKnown;
    bool shared;
    bool moves;
    const char* toUser = "bob";
  };
  using TS = TransactionState;
  const Case cases[] = {
      {"200 of the dialog", "SIP/2.0 200 OK", "2 INFO", "tt-bob", TS::CallConnected, true, false,
       true},
      {"200 with tags of its own", "SIP/2.0 200 OK", "2 INFO", "made-up", TS::CallConnected, true,
       false, false},
      {"481 of the dialog", "SIP/2.0 481 No", "2 INFO", "tt-bob", TS::CallConnected, true, false,
       false},
      {"200 while the dialog is not known", "SIP/2.0 200 OK", "2 INFO", "tt-bob",
       TS::CallConnected, false, false, false},
      {"200 of the dialog, a Call-ID of two clients", "SIP/2.0 200 OK", "2 INFO", "tt-bob",
       TS::CallConnected, true, true, true},
      {"200 to a REGISTER of the dialog's user", "SIP/2.0 200 OK", "3 REGISTER", "reg",
       TS::Register, false, false, true, "alice"},
      {"200 to a REGISTER of another user", "SIP/2.0 200 OK", "3 REGISTER", "reg", TS::Register,
       false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "moves-" + std::to_string(++n);
    HTransaction* t = AddTransaction(id, "127.0.0.2", 5062, "alice", 0, c.state);
    if (c.dialogKnown) t->LearnDialog(HTransaction::DialogKeyOf(dialogTags));
    t->SharedCallId = c.shared ? 1 : 0;
    ASSERT_NE(nullptr, t->NoteRequest("req-" + id, "127.0.0.2", moved, false));
    ServerMsg m;
    m.first = c.status;
    m.callId = id;
    m.cseq = c.cseq;
    m.to = std::string("<sip:") + c.toUser + "@127.0.0.1>;tag=" + c.toTag;
    m.vias = {OwnViaToServer() + ";rport;branch=z9hG4bK-qensreq-" + id,
              "SIP/2.0/UDP 127.0.0.2:" + std::to_string(moved) +
                  ";received=127.0.0.2;rport=" + std::to_string(moved) + ";branch=z9hG4bK-req-" +
                  id};
    const std::string line = "transaction address changed";
    const int lines = CountLog(line);
    EXPECT_TRUE(FromServer(m.Text()));
    EXPECT_EQ(Dst(), "127.0.0.2:" + std::to_string(moved));
    EXPECT_EQ(Str(t->ClientIp()) + ":" + std::to_string(t->ClientPort()),
              "127.0.0.2:" + (c.moves ? std::to_string(moved) : std::string("5062")));
    // (A move is logged once per client address and minute.)
    if (!c.moves) {
      EXPECT_EQ(CountLog(line), lines);
    }
    EXPECT_TRUE(Client(0).Receive(milliseconds(2000)));
  }
  EXPECT_EQ(CountLog("EVENT, WARN transaction address changed from 127.0.0.2:5062 to 127.0.0.2:" +
                     std::to_string(moved) + " on OK"),
            1);
}

// ------------------------------------------------------------------------------------------
// Whole messages at the client

TEST_F(ServerRoutingTest, AnswerReachesTheClientRewritten) {
  const int cport = Client(0).port();
  const std::string client = "127.0.0.2:" + std::to_string(cport);
  const std::string clientVia = "SIP/2.0/UDP " + client + ";received=127.0.0.2;rport=" +
                                std::to_string(cport) + ";branch=z9hG4bK-c1";
  const std::string ownVia = OwnViaToServer() + ";rport;branch=z9hG4bK-qensc1";
  AddTransaction("call-1@client", "127.0.0.2", cport);

  struct Case {
    const char* name;
    std::vector<std::string> vias;
  };
  const Case cases[] = {
      {"separate lines", {ownVia, clientVia}},
      {"SIPp joined line", {ownVia + "," + clientVia}},
      {"joined with blank", {ownVia + ", " + clientVia}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerMsg m;
    m.vias = c.vias;
    m.recordRoute = ServerRr();
    m.contact = "<sip:bob@127.0.0.1:" + std::to_string(Upstream(0).port()) + ">";
    m.qenDst = client;
    EXPECT_TRUE(FromServer(m.Text()));
    ServerMsg want = m;
    want.vias = {clientVia};
    want.recordRoute = ClientRr();
    want.qenDst.clear();
    EXPECT_EQ(Client(0).Receive(milliseconds(2000)).value_or(""), want.Text());
  }
}

TEST_F(ServerRoutingTest, ByeStartedByTheServerReachesTheClientWithTheOwnVia) {
  Cfg().alg_insertvia = 2;
  const int cport = Client(0).port();
  AddTransaction("call-1@client", "127.0.0.2", cport, "alice", 0,
                 TransactionState::CallConnected);
  const std::string srv = "127.0.0.1:" + std::to_string(Upstream(0).port());
  ServerMsg m;
  m.first = "BYE sip:alice@127.0.0.2:" + std::to_string(cport) + " SIP/2.0";
  m.vias = {"SIP/2.0/UDP " + srv + ";rport;branch=z9hG4bK-srvbye1"};
  m.from = "<sip:bob@127.0.0.1>;tag=tt-bob";
  m.to = "\"alice\" <sip:alice@127.0.0.2>;tag=ft-alice";
  m.cseq = "2 BYE";
  m.extra = {"Route: <sip:" + OwnDefault() + ";lr>"};
  EXPECT_TRUE(FromServer(m.Text()));

  ServerMsg want = m;
  want.vias = {"SIP/2.0/UDP " + OwnDefault() + ";rport;branch=z9hG4bK-qencsrvbye1",
               "SIP/2.0/UDP " + srv + ";received=127.0.0.1;rport=" +
                   std::to_string(Upstream(0).port()) + ";branch=z9hG4bK-srvbye1"};
  want.extra.clear();  // the Route naming the balancer goes
  EXPECT_EQ(Client(0).Receive(milliseconds(2000)).value_or(""), want.Text());
}

}  // namespace
