// Process tests of requests that a standard registrar starts toward phones through QENSrv
// (the sample's alg_kelo=0, alg_insertvia=2, alg_insertrr=2, checkfullserveraddr=1). Plain
// UDP peers play the phones (127.0.0.2..9), which register through the balancer, and the
// registrar (127.0.0.1), which answers the registrations and sends calls to the phones
// through the balancer's server socket, the way a registrar reaches phones behind it. Every
// datagram a peer receives is kept, so that a test can tell who got what.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/RouterFixture.h"
#include "support/SipPhone.h"
#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 3s;
// How long a peer is watched for a datagram that must not come.
constexpr auto kQuiet = 400ms;

const char* const kAdminKey = "E2eAdminKey4711";

std::string CallIdOf(const std::string& text) { return SipHeader(text, "call-id").value_or(""); }
bool IsResponse(const std::string& text) { return text.rfind("SIP/2.0 ", 0) == 0; }
bool Starts(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// A loopback UDP peer that keeps every datagram it received (OPTIONS probes aside).
struct Peer {
  UdpPeer udp;
  std::vector<std::string> seen;
  std::string lastFrom;

  explicit Peer(const std::string& ip) : udp(ip, 0) {}
  uint16_t port() const { return udp.port(); }

  // The first datagram (from now on) for which want holds, within limit; every datagram read
  // is kept in `seen`.
  std::optional<std::string> Await(const std::function<bool(const std::string&)>& want,
                                   std::chrono::milliseconds limit = kWait) {
    return udp.ReceiveWanted(want, limit, &seen, &lastFrom);
  }
  // The next datagram of callId whose start line begins with start.
  std::optional<std::string> AwaitMessage(const std::string& callId, const std::string& start,
                                          std::chrono::milliseconds limit = kWait) {
    return Await(
        [&](const std::string& t) { return CallIdOf(t) == callId && Starts(t, start); }, limit);
  }
  // Reads for kQuiet; how many of the datagrams kept since `from` match.
  int CountAfterQuiet(const std::function<bool(const std::string&)>& match, size_t from = 0) {
    Await([](const std::string&) { return false; }, kQuiet);
    int n = 0;
    for (size_t i = from; i < seen.size(); ++i) n += match(seen[i]) ? 1 : 0;
    return n;
  }
};

// The answer a UA or registrar gives to a request it received: its Via, Record-Route, From,
// To (with `toTag` when it has none), Call-ID and CSeq, plus extra lines.
std::string Answer(int status, const std::string& reason, const std::string& request,
                   const std::string& toTag, const std::vector<std::string>& extra = {}) {
  std::string t = SipResponse(status, reason, request, extra);
  const size_t to = t.find("\r\nTo: ");
  const size_t end = t.find("\r\n", to + 2);
  if (to != std::string::npos && t.substr(to, end - to).find(";tag=") == std::string::npos) {
    t.insert(end, ";tag=" + toTag);
  }
  return t;
}

struct Request {
  std::string method = "INVITE";
  std::string uri;
  std::string via;  // sent-by of the sender's Via ("ip:port")
  std::string branch;
  std::string from;  // full From value
  std::string to;    // full To value
  std::string callId;
  int cseq = 1;
  std::string contact;  // Contact URI, none when empty
  std::vector<std::string> extra;
};

// alice's INVITE to bob with Call-ID callId from the client at aAddress (its Contact).
Request AliceCallsBob(const std::string& aAddress, const std::string& callId) {
  Request inv;
  inv.uri = "sip:bob@127.0.0.1";
  inv.via = aAddress;
  inv.branch = "a-inv";
  inv.from = "<sip:alice@127.0.0.1>;tag=a1";
  inv.to = "<sip:bob@127.0.0.1>";
  inv.callId = callId;
  inv.contact = "sip:alice@" + aAddress;
  return inv;
}

std::string Build(const Request& r) {
  std::string t = r.method + " " + r.uri + " SIP/2.0\r\n";
  t += "Via: SIP/2.0/UDP " + r.via + ";rport;branch=z9hG4bK-" + r.branch + "\r\n";
  t += "Max-Forwards: 70\r\n";
  t += "From: " + r.from + "\r\n";
  t += "To: " + r.to + "\r\n";
  t += "Call-ID: " + r.callId + "\r\n";
  t += "CSeq: " + std::to_string(r.cseq) + " " + r.method + "\r\n";
  if (!r.contact.empty()) t += "Contact: <" + r.contact + ">\r\n";
  for (const std::string& line : r.extra) t += line + "\r\n";
  t += "Content-Length: 0\r\n\r\n";
  return t;
}

// What a proxy does to a request it sends on: its own Via on top.
std::string ProxyOn(std::string request, const std::string& via, const std::string& branch) {
  const size_t first = request.find("\r\nVia:");
  request.insert(first, "\r\nVia: SIP/2.0/UDP " + via + ";branch=z9hG4bK-" + branch);
  return request;
}
// What a proxy does to an answer it sends back: its own Via (the top one) goes.
std::string ProxyBack(std::string answer) {
  const size_t first = answer.find("\r\nVia:");
  const size_t end = answer.find("\r\n", first + 2);
  answer.erase(first, end - first);
  return answer;
}

struct Layout {
  int routers;
  int nodehash;
};
void PrintTo(const Layout& l, std::ostream* os) {
  *os << l.routers << " routers, nodehash " << l.nodehash;
}
std::string LayoutName(const ::testing::TestParamInfo<Layout>& info) {
  return "r" + std::to_string(info.param.routers) + "_h" + std::to_string(info.param.nodehash);
}

// One balancer with the registrar as its only server.
struct Rig : QenSrv {
  Peer registrar{"127.0.0.1"};

  // A second server (section 1, below the registrar's priority), when the rig has one.
  std::unique_ptr<Peer> second;

  // serverPort: another peer's port as server0's (0: the registrar's).
  explicit Rig(const Layout& layout, std::map<std::string, std::string> extra = {},
               bool secondServer = false, uint16_t serverPort = 0) {
    IniSpec spec;
    spec.settings = std::move(extra);
    spec.settings["worketthreads"] = std::to_string(layout.routers);
    spec.settings["nodehash"] = std::to_string(layout.nodehash);
    spec.settings["alg_kelo"] = "0";
    spec.settings["alg_insertvia"] = "2";
    spec.settings["alg_insertrr"] = "2";
    spec.settings["checkfullserveraddr"] = "1";
    spec.settings["adminkey"] = kAdminKey;
    spec.Server(0, "127.0.0.1", serverPort != 0 ? serverPort : registrar.port(),
                secondServer ? 5 : 1);
    if (secondServer) {
      second = std::make_unique<Peer>("127.0.0.1");
      spec.Server(1, "127.0.0.1", second->port(), 1);
    }
    Start(spec);
  }
  void ToBalancer(Peer& from, const std::string& text) {
    from.udp.SendTo("127.0.0.1", MainPort(), text);
  }
  // `from` sends the request through the balancer; the request as the registrar got it.
  std::optional<std::string> ThroughToRegistrar(Peer& from, const Request& r);
  void RegistrarSends(const std::string& text) {
    registrar.udp.SendTo("127.0.0.1", ServerSocketPort(), text);
  }
  // The second server sends to the balancer's socket toward it.
  void SecondSends(const std::string& text) {
    second->udp.SendTo("127.0.0.1", ServerSocketPort(1), text);
  }

  // The phone registers as user through the balancer and the registrar answers; "" when
  // the phone got its 200, else what went wrong.
  std::string Register(Peer& phone, const std::string& ip, const std::string& user) {
    const std::string id = "reg-" + user + "-" + ip + "-" + std::to_string(phone.port());
    const std::string address = ip + ":" + std::to_string(phone.port());
    Request r;
    r.method = "REGISTER";
    r.uri = "sip:127.0.0.1";
    r.via = address;
    r.branch = id;
    r.from = "<sip:" + user + "@127.0.0.1>;tag=f" + std::to_string(phone.port());
    r.to = "<sip:" + user + "@127.0.0.1>";
    r.callId = id;
    r.contact = "sip:" + user + "@" + address;
    r.extra = {"Expires: 3600"};
    ToBalancer(phone, Build(r));
    auto reg = registrar.AwaitMessage(id, "REGISTER ");
    if (!reg) return "the registrar got no REGISTER of " + address;
    RegistrarSends(Answer(200, "OK", *reg, "reg", {"Contact: <" + r.contact + ">;expires=3600"}));
    if (!phone.AwaitMessage(id, "SIP/2.0 200")) return address + " got no 200 to its REGISTER";
    return "";
  }

  bool Reset() {
    const std::vector<std::string> replies =
        AdminReplies(cfg.at("adminport"), kAdminKey, {"reset"}, dir.path());
    return replies.size() == 1 && replies[0].find("OK\r\n") != std::string::npos;
  }
};

std::optional<std::string> Rig::ThroughToRegistrar(Peer& from, const Request& r) {
  ToBalancer(from, Build(r));
  return registrar.AwaitMessage(r.callId, r.method + " ");
}

// A server-started call toward the phone registered as user at address: INVITE, 180 and 200
// back, ACK, BYE and its 200. "" when every message reached its peer, else the first miss.
std::string ServerCall(Rig& s, Peer& phone, const std::string& user, const std::string& address,
                       const std::string& callId) {
  const std::string reg = "127.0.0.1:" + std::to_string(s.registrar.port());
  Request inv;
  inv.uri = "sip:" + user + "@" + address;
  inv.via = reg;
  inv.branch = callId + "-inv";
  inv.from = "<sip:caller@127.0.0.1>;tag=c-" + callId;
  inv.to = "<sip:" + user + "@127.0.0.1>";
  inv.callId = callId;
  inv.contact = "sip:caller@" + reg;
  s.RegistrarSends(Build(inv));
  auto got = phone.AwaitMessage(callId, "INVITE ");
  if (!got) return address + " got no INVITE";
  s.ToBalancer(phone, Answer(180, "Ringing", *got, "p-" + callId));
  s.ToBalancer(phone, Answer(200, "OK", *got, "p-" + callId,
                             {"Contact: <sip:" + user + "@" + address + ">"}));
  if (!s.registrar.AwaitMessage(callId, "SIP/2.0 180")) return "no 180 from " + address;
  if (!s.registrar.AwaitMessage(callId, "SIP/2.0 200")) return "no 200 from " + address;
  Request ack = inv;
  ack.method = "ACK";
  ack.branch = callId + "-ack";
  ack.to += ";tag=p-" + callId;
  ack.contact.clear();
  s.RegistrarSends(Build(ack));
  if (!phone.AwaitMessage(callId, "ACK ")) return address + " got no ACK";
  Request bye = ack;
  bye.method = "BYE";
  bye.branch = callId + "-bye";
  bye.cseq = 2;
  s.RegistrarSends(Build(bye));
  auto byeGot = phone.AwaitMessage(callId, "BYE ");
  if (!byeGot) return address + " got no BYE";
  s.ToBalancer(phone, Answer(200, "OK", *byeGot, "p-" + callId));
  auto done = s.registrar.Await([&](const std::string& t) {
    return CallIdOf(t) == callId && Starts(t, "SIP/2.0 200") &&
           SipHeader(t, "cseq").value_or("").find("BYE") != std::string::npos;
  });
  if (!done) return "no 200 to the BYE from " + address;
  return "";
}

class ServerCallsE2ETest : public ::testing::TestWithParam<Layout> {};
class ServerRequestsE2ETest : public ::testing::TestWithParam<Layout> {};

// Sixteen phones (two ports on each of 127.0.0.2..9) register; the registrar then calls each
// one: whatever router holds a phone's registration, its call reaches it and runs both ways.
TEST_P(ServerCallsE2ETest, EveryServerCallReachesItsRegisteredPhone) {
  Rig s(GetParam());
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  struct Phone {
    std::string ip;
    std::unique_ptr<Peer> peer;
    std::string user;
    std::string address() const { return ip + ":" + std::to_string(peer->port()); }
  };
  std::vector<Phone> phones;
  for (int host = 2; host <= 9; ++host) {
    for (int n = 0; n < 2; ++n) {
      const std::string ip = "127.0.0.";
      Phone p{ip + std::to_string(host), nullptr, ""};
      p.peer = std::make_unique<Peer>(p.ip);
      p.user = "phone" + std::to_string(host) + "x" + std::to_string(n);
      phones.push_back(std::move(p));
    }
  }
  for (Phone& p : phones) ASSERT_EQ("", s.Register(*p.peer, p.ip, p.user));

  int reached = 0;
  std::string misses;
  for (size_t i = 0; i < phones.size(); ++i) {
    Phone& p = phones[i];
    const std::string why =
        ServerCall(s, *p.peer, p.user, p.address(), "srvcall-" + std::to_string(i));
    if (why.empty()) {
      ++reached;
    } else {
      misses += why + "; ";
    }
  }
  EXPECT_EQ(static_cast<int>(phones.size()), reached) << misses;
  // No phone was sent another phone's call.
  for (size_t i = 0; i < phones.size(); ++i) {
    for (const std::string& t : phones[i].peer->seen) {
      const std::string id = CallIdOf(t);
      EXPECT_TRUE(id == "srvcall-" + std::to_string(i) || id.rfind("reg-", 0) == 0)
          << phones[i].address() << " got " << t.substr(0, t.find("\r\n")) << " of " << id;
    }
  }
}

// One user on three devices (two ports of 127.0.0.2 and one of 127.0.0.3): the registrar
// forks one INVITE per contact, all with one Call-ID; each reaches the device its
// request-URI names, once.
TEST_P(ServerRequestsE2ETest, ForkedInvitesReachTheDeviceTheirRequestUriNames) {
  Rig s(GetParam());
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  Peer a("127.0.0.2");
  Peer b("127.0.0.2");
  Peer c("127.0.0.3");
  const std::vector<std::pair<Peer*, std::string>> devices = {
      {&a, "127.0.0.2"}, {&b, "127.0.0.2"}, {&c, "127.0.0.3"}};
  for (auto& [peer, ip] : devices) ASSERT_EQ("", s.Register(*peer, ip, "alice"));

  const std::string reg = "127.0.0.1:" + std::to_string(s.registrar.port());
  int fork = 0;
  for (auto& [peer, ip] : devices) {
    Request inv;
    inv.uri = "sip:alice@" + ip + ":" + std::to_string(peer->port());
    inv.via = reg;
    inv.branch = "fork-" + std::to_string(++fork);
    inv.from = "<sip:bob@127.0.0.1>;tag=bob1";
    inv.to = "<sip:alice@127.0.0.1>";
    inv.callId = "forked-call";
    inv.contact = "sip:bob@" + reg;
    s.RegistrarSends(Build(inv));
  }
  fork = 0;
  for (auto& [peer, ip] : devices) {
    const std::string branch = "z9hG4bK-fork-" + std::to_string(++fork);
    auto got = peer->AwaitMessage("forked-call", "INVITE ");
    ASSERT_TRUE(got) << ip << ":" << peer->port() << " got no INVITE";
    EXPECT_NE(std::string::npos, got->find(branch))
        << ip << ":" << peer->port() << " got another device's INVITE:\n" << *got;
  }
  for (auto& [peer, ip] : devices) {
    EXPECT_EQ(1, peer->CountAfterQuiet([](const std::string& t) { return Starts(t, "INVITE "); }))
        << ip << ":" << peer->port();
  }
}

// A call from A through the balancer is answered by the registrar; after an admin reset the
// registrar's BYE for it (request-URI: A's exact address) reaches A, not the client that now
// holds A's user name; a BYE of a dialog whose request-URI names no client and no user the
// registrar accepted reaches nobody and is answered 481.
TEST_P(ServerRequestsE2ETest, AfterResetAServerByeReachesOnlyTheClientItNames) {
  if (Python().empty()) GTEST_SKIP() << "python3 is missing";
  Rig s(GetParam());
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  Peer a("127.0.0.2");
  Peer other("127.0.0.3");
  const std::string aAddress = "127.0.0.2:" + std::to_string(a.port());
  const std::string reg = "127.0.0.1:" + std::to_string(s.registrar.port());

  Request inv = AliceCallsBob(aAddress, "reset-call");
  auto got = s.ThroughToRegistrar(a, inv);
  ASSERT_TRUE(got);
  s.RegistrarSends(Answer(200, "OK", *got, "b1", {"Contact: <sip:bob@" + reg + ">"}));
  ASSERT_TRUE(a.AwaitMessage("reset-call", "SIP/2.0 200"));

  ASSERT_TRUE(s.Reset());
  // Another client now uses A's user name.
  ASSERT_EQ("", s.Register(other, "127.0.0.3", "alice"));

  Request bye;
  bye.method = "BYE";
  bye.uri = "sip:alice@" + aAddress;
  bye.via = reg;
  bye.branch = "srv-bye";
  bye.from = "<sip:bob@127.0.0.1>;tag=b1";
  bye.to = "<sip:alice@127.0.0.1>;tag=a1";
  bye.callId = "reset-call";
  bye.cseq = 2;
  s.RegistrarSends(Build(bye));
  auto byeGot = a.AwaitMessage("reset-call", "BYE ");
  ASSERT_TRUE(byeGot) << "A got no BYE";
  s.ToBalancer(a, Answer(200, "OK", *byeGot, "a1"));
  EXPECT_TRUE(s.registrar.Await([](const std::string& t) {
    return CallIdOf(t) == "reset-call" && Starts(t, "SIP/2.0 200") &&
           SipHeader(t, "cseq").value_or("").find("BYE") != std::string::npos;
  })) << "the BYE's 200 did not come back";

  // A dialog whose request-URI names no client of the balancer, nor a user it knows.
  Request lost = bye;
  lost.uri = "sip:nobody@127.0.0.4:5099";
  lost.callId = "lost-call";
  lost.branch = "lost-bye";
  s.RegistrarSends(Build(lost));
  EXPECT_TRUE(s.registrar.AwaitMessage("lost-call", "SIP/2.0 481")) << "no 481 for the lost BYE";
  EXPECT_TRUE(WaitForLog(s.dir.path(), std::regex(R"(WARNING, server request of unknown dialog lost-call from )")));
  // One whose request-URI's user the registrar accepted goes where it accepted that user.
  Request found = lost;
  found.uri = "sip:alice@127.0.0.4:5099";
  found.callId = "found-call";
  found.branch = "found-bye";
  s.RegistrarSends(Build(found));
  EXPECT_TRUE(other.AwaitMessage("found-call", "BYE ")) << "the BYE did not reach alice's phone";

  EXPECT_EQ(0, other.CountAfterQuiet([](const std::string& t) {
    return Starts(t, "BYE ") && CallIdOf(t) != "found-call";
  }));
  EXPECT_EQ(0, a.CountAfterQuiet([](const std::string& t) { return CallIdOf(t) != "reset-call"; }));
}

// Phone A calls phone B through the balancer and the registrar, which sends the call on to B
// through the balancer with A's Call-ID: B rings, the call is answered, acknowledged and
// ended, and A is never sent B's INVITE.
TEST_P(ServerRequestsE2ETest, ACallBackThroughTheRegistrarIsANewLeg) {
  Rig s(GetParam());
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  Peer a("127.0.0.2");
  Peer b("127.0.0.3");
  const std::string aAddress = "127.0.0.2:" + std::to_string(a.port());
  const std::string bAddress = "127.0.0.3:" + std::to_string(b.port());
  const std::string reg = "127.0.0.1:" + std::to_string(s.registrar.port());
  const std::string id = "two-legs";
  ASSERT_EQ("", s.Register(b, "127.0.0.3", "bob"));

  Request inv = AliceCallsBob(aAddress, id);
  auto atRegistrar = s.ThroughToRegistrar(a, inv);
  ASSERT_TRUE(atRegistrar);

  // The registrar proxies it on to B's contact, through the balancer.
  std::string onward = ProxyOn(*atRegistrar, reg, "reg-inv");
  onward.replace(0, onward.find(" SIP/2.0"), "INVITE sip:bob@" + bAddress);
  s.RegistrarSends(onward);
  auto atB = b.AwaitMessage(id, "INVITE ");
  ASSERT_TRUE(atB) << "B did not ring";

  // B answers; the registrar sends the answers back to A.
  s.ToBalancer(b, Answer(180, "Ringing", *atB, "b1"));
  s.ToBalancer(b, Answer(200, "OK", *atB, "b1", {"Contact: <sip:bob@" + bAddress + ">"}));
  for (const char* status : {"SIP/2.0 180", "SIP/2.0 200"}) {
    auto answer = s.registrar.AwaitMessage(id, status);
    ASSERT_TRUE(answer) << "the registrar got no " << status << " from B";
    s.RegistrarSends(ProxyBack(*answer));
    ASSERT_TRUE(a.AwaitMessage(id, status)) << "A got no " << status;
  }

  // A acknowledges and hangs up; both reach B through the registrar.
  Request ack = inv;
  ack.method = "ACK";
  ack.uri = "sip:bob@" + bAddress;
  ack.branch = "a-ack";
  ack.to += ";tag=b1";
  ack.contact.clear();
  Request bye = ack;
  bye.method = "BYE";
  bye.branch = "a-bye";
  bye.cseq = 2;
  for (const Request& r : {ack, bye}) {
    s.ToBalancer(a, Build(r));
    auto atReg = s.registrar.AwaitMessage(id, r.method + " ");
    ASSERT_TRUE(atReg) << "the registrar got no " << r.method;
    s.RegistrarSends(ProxyOn(*atReg, reg, "reg-" + r.method));
    ASSERT_TRUE(b.AwaitMessage(id, r.method + " ")) << "B got no " << r.method;
  }
  s.ToBalancer(b, Answer(200, "OK", b.seen.back(), "b1"));
  auto byeOk = s.registrar.Await([&](const std::string& t) {
    return CallIdOf(t) == id && Starts(t, "SIP/2.0 200") &&
           SipHeader(t, "cseq").value_or("").find("BYE") != std::string::npos;
  });
  ASSERT_TRUE(byeOk) << "the registrar got no 200 to the BYE";
  s.RegistrarSends(ProxyBack(*byeOk));
  EXPECT_TRUE(a.Await([&](const std::string& t) {
    return CallIdOf(t) == id && Starts(t, "SIP/2.0 200") &&
           SipHeader(t, "cseq").value_or("").find("BYE") != std::string::npos;
  })) << "A got no 200 to its BYE";

  EXPECT_EQ(0, a.CountAfterQuiet([&](const std::string& t) { return !IsResponse(t); }))
      << "A was sent a request";
  EXPECT_EQ(0, b.CountAfterQuiet(
                   [&](const std::string& t) { return CallIdOf(t) == id && IsResponse(t); }))
      << "B was sent an answer";
}

// A server INVITE that reuses the Call-ID of A's call without having passed the balancer and
// names nobody the balancer knows is refused with 482, and the registrar's ACK of that 482
// ends at the balancer. A's own INVITE sent on by the registrar (a second leg: the balancer's
// Via of the first lies below the registrar's) toward a contact and a user nobody has is not
// delivered, and not refused with 482 either. A is sent nothing of either.
TEST_P(ServerRequestsE2ETest, AReusedCallIdNamingNobodyIsRefusedAndASecondLegToNobodyGoesNowhere) {
  Rig s(GetParam());
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  Peer a("127.0.0.2");
  const std::string aAddress = "127.0.0.2:" + std::to_string(a.port());
  const std::string reg = "127.0.0.1:" + std::to_string(s.registrar.port());
  const std::string id = "reused-nobody";
  Request inv = AliceCallsBob(aAddress, id);
  auto atRegistrar = s.ThroughToRegistrar(a, inv);
  ASSERT_TRUE(atRegistrar);

  Request reuse;
  reuse.uri = "sip:nobody@10.9.9.9:5060";
  reuse.via = reg;
  reuse.branch = "reuse-inv";
  reuse.from = "<sip:carol@127.0.0.1>;tag=c1";
  reuse.to = "<sip:nobody@127.0.0.1>";
  reuse.callId = id;
  s.RegistrarSends(Build(reuse));
  auto refusal = s.registrar.AwaitMessage(id, "SIP/2.0 482");
  ASSERT_TRUE(refusal) << "no 482";
  Request ack = reuse;
  ack.method = "ACK";
  ack.to = SipHeader(*refusal, "to").value_or("");
  s.RegistrarSends(Build(ack));

  std::string onward = ProxyOn(*atRegistrar, reg, "reg-ghost");
  onward.replace(0, onward.find(" SIP/2.0"), "INVITE sip:ghost@10.9.9.8:5060");
  s.RegistrarSends(onward);
  EXPECT_TRUE(
      WaitForLog(s.dir.path(), std::regex("not delivered: a second leg through the balancer")));
  EXPECT_EQ(0, a.CountAfterQuiet([](const std::string&) { return true; }))
      << "A was sent " << (a.seen.empty() ? "" : a.seen.front());
  EXPECT_EQ(1, s.registrar.CountAfterQuiet(
                   [](const std::string& t) { return Starts(t, "SIP/2.0 482"); }));
}

// The registrar sends a request of A's call to the balancer's main port (as it does when its
// route set names the balancer's client-side address): it is the registrar's request at
// every router count, so it reaches A and is never sent back to a server.
TEST_P(ServerRequestsE2ETest, AServerRequestOnTheMainPortIsTheServers) {
  Rig s(GetParam());
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  Peer a("127.0.0.2");
  const std::string aAddress = "127.0.0.2:" + std::to_string(a.port());
  const std::string reg = "127.0.0.1:" + std::to_string(s.registrar.port());
  const std::string id = "main-port-bye";
  Request inv = AliceCallsBob(aAddress, id);
  auto got = s.ThroughToRegistrar(a, inv);
  ASSERT_TRUE(got);
  s.RegistrarSends(Answer(200, "OK", *got, "b1", {"Contact: <sip:bob@" + reg + ">"}));
  ASSERT_TRUE(a.AwaitMessage(id, "SIP/2.0 200"));

  Request bye;
  bye.method = "BYE";
  bye.uri = "sip:alice@" + aAddress;
  bye.via = reg;
  bye.branch = "main-bye";
  bye.from = "<sip:bob@127.0.0.1>;tag=b1";
  bye.to = "<sip:alice@127.0.0.1>;tag=a1";
  bye.callId = id;
  bye.cseq = 2;
  s.ToBalancer(s.registrar, Build(bye));
  EXPECT_TRUE(a.AwaitMessage(id, "BYE ")) << "A got no BYE";
  EXPECT_EQ(0, s.registrar.CountAfterQuiet([](const std::string& t) { return Starts(t, "BYE "); },
                                           s.registrar.seen.size()))
      << "the BYE went back to the registrar";
}

// Two clients send INVITEs with one Call-ID; the server answers both: each client receives
// the answers to its own INVITE only.
TEST_P(ServerRequestsE2ETest, ClientsSharingACallIdGetTheirOwnAnswers) {
  Rig s(GetParam());
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  Peer one("127.0.0.2");
  Peer two("127.0.0.3");
  std::vector<std::string> atServer;
  for (Peer* c : {&one, &two}) {
    const std::string ip = c == &one ? "127.0.0.2" : "127.0.0.3";
    Request inv;
    inv.uri = "sip:bob@127.0.0.1";
    inv.via = ip + ":" + std::to_string(c->port());
    inv.branch = "br-" + ip;
    inv.from = "<sip:u" + ip + "@127.0.0.1>;tag=t-" + ip;
    inv.to = "<sip:bob@127.0.0.1>";
    inv.callId = "shared-id";
    inv.contact = "sip:u@" + inv.via;
    s.ToBalancer(*c, Build(inv));
    auto got = s.registrar.AwaitMessage("shared-id", "INVITE ");
    ASSERT_TRUE(got);
    atServer.push_back(*got);
  }
  s.RegistrarSends(Answer(180, "Ringing", atServer[0], "s1"));
  s.RegistrarSends(Answer(180, "Ringing", atServer[1], "s2"));
  s.RegistrarSends(Answer(200, "OK", atServer[0], "s1"));
  s.RegistrarSends(Answer(200, "OK", atServer[1], "s2"));
  for (Peer* c : {&one, &two}) {
    const std::string ip = c == &one ? "127.0.0.2" : "127.0.0.3";
    EXPECT_TRUE(c->AwaitMessage("shared-id", "SIP/2.0 200")) << ip << " got no 200";
    const int own = c->CountAfterQuiet([&](const std::string& t) {
      return IsResponse(t) && t.find("branch=z9hG4bK-br-" + ip) != std::string::npos;
    });
    EXPECT_EQ(2, own) << ip;
    EXPECT_EQ(2, static_cast<int>(c->seen.size())) << ip << " got answers of the other client";
  }
}

// With checkfullserveraddr=1, the registrar's IP sends a call from another port than the
// configured one: it reaches the phone and is never sent back to a server. A request to the
// server socket from an address that is no server goes nowhere.
TEST_P(ServerRequestsE2ETest, AServerRequestFromAnotherPortReachesItsPhone) {
  Rig s(GetParam());
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  Peer phone("127.0.0.2");
  const std::string address = "127.0.0.2:" + std::to_string(phone.port());
  ASSERT_EQ("", s.Register(phone, "127.0.0.2", "carol"));

  Peer outbound("127.0.0.1");  // the registrar's separate outbound port
  Peer stranger("127.0.0.5");
  int sent = 0;
  for (Peer* from : {&outbound, &stranger}) {
    const std::string via =
        (from == &outbound ? "127.0.0.1:" : "127.0.0.5:") + std::to_string(from->port());
    Request inv;
    inv.uri = "sip:carol@" + address;
    inv.via = via;
    inv.branch = "other-" + std::to_string(++sent);
    inv.from = "<sip:caller@127.0.0.1>;tag=o" + std::to_string(sent);
    inv.to = "<sip:carol@127.0.0.1>";
    inv.callId = "other-port-" + std::to_string(sent);
    inv.contact = "sip:caller@" + via;
    from->udp.SendTo("127.0.0.1", s.ServerSocketPort(), Build(inv));
  }
  EXPECT_TRUE(phone.AwaitMessage("other-port-1", "INVITE ")) << "the phone got no INVITE";
  EXPECT_TRUE(WaitForLog(s.dir.path(),
                         std::regex(R"(WARNING, request from 127\.0\.0\.5:\d+ to a server socket dropped)")));
  const auto invite = [](const std::string& t) { return Starts(t, "INVITE "); };
  EXPECT_EQ(0, s.registrar.CountAfterQuiet(invite, s.registrar.seen.size())) << "reflected";
  EXPECT_EQ(0, outbound.CountAfterQuiet(invite)) << "reflected";
  EXPECT_EQ(0, phone.CountAfterQuiet(
                   [](const std::string& t) { return CallIdOf(t) == "other-port-2"; }));
}

// Two servers: the phone registers at the preferred one (the registrar), the other calls it
// and the call is answered; after an admin reset the other server hangs up: the phone's 200
// goes back to that server, whose Via stands right under the balancer's own, and not to the
// server that the phone's records would choose.
class AnswerAfterResetE2ETest : public ::testing::TestWithParam<Layout> {};

TEST_P(AnswerAfterResetE2ETest, AClientsAnswerGoesToTheServerThatSentTheRequest) {
  if (Python().empty()) GTEST_SKIP() << "python3 is missing";
  Rig s(GetParam(), {}, true);
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  Peer phone("127.0.0.2");
  const std::string address = "127.0.0.2:" + std::to_string(phone.port());
  ASSERT_EQ("", s.Register(phone, "127.0.0.2", "alice"));

  const std::string other = "127.0.0.1:" + std::to_string(s.second->port());
  const std::string id = "other-server-call";
  Request inv;
  inv.uri = "sip:alice@" + address;
  inv.via = other;
  inv.branch = "o-inv";
  inv.from = "<sip:caller@127.0.0.1>;tag=o1";
  inv.to = "<sip:alice@127.0.0.1>";
  inv.callId = id;
  inv.contact = "sip:caller@" + other;
  s.SecondSends(Build(inv));
  auto got = phone.AwaitMessage(id, "INVITE ");
  ASSERT_TRUE(got) << "the phone got no INVITE";
  s.ToBalancer(phone, Answer(200, "OK", *got, "p1", {"Contact: <sip:alice@" + address + ">"}));
  ASSERT_TRUE(s.second->AwaitMessage(id, "SIP/2.0 200")) << "the caller got no 200";
  Request ack = inv;
  ack.method = "ACK";
  ack.branch = "o-ack";
  ack.to += ";tag=p1";
  ack.contact.clear();
  s.SecondSends(Build(ack));
  ASSERT_TRUE(phone.AwaitMessage(id, "ACK ")) << "the phone got no ACK";

  ASSERT_TRUE(s.Reset());
  Request bye = ack;
  bye.method = "BYE";
  bye.branch = "o-bye";
  bye.cseq = 2;
  s.SecondSends(Build(bye));
  auto byeGot = phone.AwaitMessage(id, "BYE ");
  ASSERT_TRUE(byeGot) << "the phone got no BYE";
  s.ToBalancer(phone, Answer(200, "OK", *byeGot, "p1"));
  EXPECT_TRUE(s.second->Await([&](const std::string& t) {
    return CallIdOf(t) == id && Starts(t, "SIP/2.0 200") &&
           SipHeader(t, "cseq").value_or("").find("BYE") != std::string::npos;
  })) << "the 200 to the BYE did not reach the server that sent it";
  EXPECT_EQ(0, s.registrar.CountAfterQuiet([&](const std::string& t) { return CallIdOf(t) == id; },
                                           s.registrar.seen.size()))
      << "the registrar got a message of the other server's call";
}

// Numbered requests, one every 2 ms, from a client to the main port across admin resets:
// every one reaches the server.
class ResetLosesNothingE2ETest : public ::testing::TestWithParam<Layout> {};

TEST_P(ResetLosesNothingE2ETest, EveryDatagramSentAcrossResetsReachesItsServer) {
  if (Python().empty()) GTEST_SKIP() << "python3 is missing";
  // The server: a socket with a large buffer and a thread that only reads, so that what the
  // test itself reads late on a busy machine is not lost in its own buffer.
  const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  int buffer = 64 << 20;
  if (::setsockopt(server, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
    ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, ::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
  Rig s(GetParam(), {}, false, ntohs(a.sin_port));
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  std::mutex receivedMutex;
  std::vector<std::string> received;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    pollfd p{server, POLLIN, 0};
    char buf[65536];
    while (reading.load()) {
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(receivedMutex);
      received.emplace_back(buf, static_cast<size_t>(n));
    }
  });
  Peer client("127.0.0.2");
  const std::string from = "127.0.0.2:" + std::to_string(client.port());
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
      Request r;
      r.method = "OPTIONS";
      r.uri = "sip:srv@127.0.0.1";
      r.via = from;
      r.branch = "n" + std::to_string(sent.load());
      r.from = "<sip:counter@127.0.0.2>;tag=n";
      r.to = "<sip:srv@127.0.0.1>";
      r.callId = "numbered-" + std::to_string(sent.load());
      s.ToBalancer(client, Build(r));
      sent.fetch_add(1);
      next += 2ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::vector<bool> arrived;
  const std::regex numbered(R"(Call-ID: numbered-(\d+)\r\n)");
  auto collect = [&](std::chrono::milliseconds limit) {
    std::this_thread::sleep_for(limit);
    std::vector<std::string> got;
    {
      std::lock_guard<std::mutex> lock(receivedMutex);
      got.swap(received);
    }
    for (const std::string& text : got) {
      std::smatch m;
      if (!std::regex_search(text, m, numbered)) continue;
      const size_t n = std::stoul(m[1]);
      if (n >= arrived.size()) arrived.resize(n + 1, false);
      arrived[n] = true;
    }
  };
  std::thread resets([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(400ms);
      EXPECT_TRUE(s.Reset());
    }
    std::this_thread::sleep_for(400ms);
    stop = true;
  });
  while (!stop.load()) collect(100ms);
  resets.join();
  sender.join();
  const int total = sent.load();
  // What is still on its way.
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < end;) {
    if (static_cast<int>(arrived.size()) >= total &&
        std::count(arrived.begin(), arrived.begin() + total, true) == total) {
      break;
    }
    collect(200ms);
  }
  reading = false;
  reader.join();
  ::close(server);
  if (static_cast<int>(arrived.size()) < total) arrived.resize(static_cast<size_t>(total), false);
  std::string missing;
  int lost = 0;
  for (int i = 0; i < total; ++i) {
    if (arrived[static_cast<size_t>(i)]) continue;
    if (++lost <= 20) missing += " " + std::to_string(i);
  }
  EXPECT_EQ(0, lost) << "of " << total << " requests, these never reached the server:" << missing;
  EXPECT_EQ(3, CountLog(s.dir.path(), std::regex("WARNING,reset all")));
}

// A request of the far end (the server at `reg`, tag "far-<id>") in the dialog the phone made
// with its INVITE, as the server got that INVITE (its Record-Route becomes the Route).
std::string FarRequest(const std::string& reg, const std::string& id, const SipPhone& phone,
                       const SipPhone::Dialog& dialog, const std::string& atServer,
                       const std::string& method, int cseq) {
  Request q;
  q.method = method;
  q.uri = phone.ContactUri();
  q.via = reg;
  q.branch = id + "-srv-" + method + std::to_string(cseq);
  q.from = "<sip:far@127.0.0.1>;tag=far-" + id;
  q.to = "<" + dialog.localUri + ">;tag=" + dialog.localTag;
  q.callId = id;
  q.cseq = cseq;
  q.extra = {"Route: " + SipHeader(atServer, "record-route").value_or("")};
  return Build(q);
}

// A stranger who knows the Call-ID of a call of a phone behind NAT (its Via and Contact name a
// private address, its Via asks for no rport) sends requests of it with tags of its own; the
// server answers each as a server would. Each case is one call of its own phone, all in one
// balancer: the phone calls, the server answers 200 (during set-up for the CANCEL: 180, then
// 200 once the CANCEL is answered), the stranger sends, the server sends an INFO of the
// dialog and repeats its 200 until the phone acknowledges it, and, once the records' clean-up
// has run past the call's idle time (keeptransactionshort 2 s), ends the call with a BYE. The
// phone gets each of them and its answers reach the server; the stranger gets nothing but the
// answers to its own requests.
struct StrangerCase {
  const char* name;
  const char* method;  // what the stranger sends
  int count;
  int status;  // the server's answer to each of them
};
const StrangerCase kStrangerCases[] = {
    {"info-1", "INFO", 1, 481},      {"info-7", "INFO", 7, 481},
    {"info-8", "INFO", 8, 481},      {"info-12", "INFO", 12, 481},
    {"invite-1", "INVITE", 1, 486},  {"invite-7", "INVITE", 7, 486},
    {"invite-8", "INVITE", 8, 486},  {"invite-12", "INVITE", 12, 486},
    {"bye-481", "BYE", 1, 481},      {"info-200", "INFO", 1, 200},
    {"cancel-in-set-up", "CANCEL", 1, 481},
};

class StrangerE2ETest : public ::testing::TestWithParam<Layout> {};

TEST_P(StrangerE2ETest, AStrangerWithTheCallIdTakesNothingOfANatPhonesCallAndEndsNothing) {
  Rig s(GetParam(), {{"keeptransactionshort", "2"}});
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  const std::string proxy = "127.0.0.1:" + std::to_string(s.MainPort());
  const std::string reg = "127.0.0.1:" + std::to_string(s.registrar.port());
  Peer stranger("127.0.0.5");
  const std::string strangerAt = "127.0.0.5:" + std::to_string(stranger.port());
  struct Run {
    const StrangerCase* c = nullptr;
    std::unique_ptr<SipPhone> phone;
    std::string id;
    std::string invite;    // the phone's
    std::string atServer;  // the phone's INVITE as the server got it
    std::string ok;        // the server's 200 to it
    SipPhone::Dialog dialog;
  };
  std::vector<Run> runs;
  for (const StrangerCase& c : kStrangerCases) {
    Run r;
    r.c = &c;
    r.phone = std::make_unique<SipPhone>("127.0.0.2", "p" + std::to_string(runs.size()), proxy,
                                         "127.0.0.1");
    r.id = std::string("stranger-") + c.name;
    r.phone->BehindNat("10.0.0." + std::to_string(10 + runs.size()) + ":5060");
    runs.push_back(std::move(r));
  }
  const auto answerAtServer = [&](const std::string& id, const std::string& method, int status) {
    return s.registrar.Await([&](const std::string& t) {
      return CallIdOf(t) == id && Starts(t, "SIP/2.0 " + std::to_string(status)) &&
             SipHeader(t, "cseq").value_or("").find(method) != std::string::npos;
    });
  };
  const auto serverRequest = [&](const Run& r, const std::string& method, int cseq) {
    return FarRequest(reg, r.id, *r.phone, r.dialog, r.atServer, method, cseq);
  };

  // The calls, answered (the CANCEL's rings only).
  for (Run& r : runs) {
    SCOPED_TRACE(r.id);
    r.invite = r.phone->NewRequest("INVITE", "far", r.id);
    r.phone->Send(r.invite);
    auto got = s.registrar.AwaitMessage(r.id, "INVITE ");
    ASSERT_TRUE(got) << "the server got no INVITE";
    r.atServer = *got;
    r.ok = Answer(200, "OK", r.atServer, "far-" + r.id, {"Contact: <sip:far@" + reg + ">"});
    const bool ringing = std::string(r.c->method) == "CANCEL";
    s.RegistrarSends(ringing ? Answer(180, "Ringing", r.atServer, "far-" + r.id) : r.ok);
    auto answer = r.phone->AwaitAnswer(r.id, ringing ? 180 : 200, "INVITE", kWait);
    ASSERT_TRUE(answer) << "the phone got no answer";
    if (!ringing) r.dialog = r.phone->AsCaller(r.invite, answer->text);
  }
  // The stranger's requests, each answered by the server.
  for (Run& r : runs) {
    SCOPED_TRACE(r.id);
    for (int n = 0; n < r.c->count; ++n) {
      Request q;
      q.method = r.c->method;
      q.uri = "sip:far@127.0.0.1";
      q.via = strangerAt;
      q.branch = r.id + "-mallory-" + std::to_string(n);
      q.from = "<sip:mallory@127.0.0.5>;tag=mallory-" + r.id;
      q.to = "<sip:far@127.0.0.1>";
      if (q.method != "INVITE" && q.method != "CANCEL") q.to += ";tag=made-up";
      q.callId = r.id;
      q.cseq = q.method == "CANCEL" ? 1 : 10 + n;
      q.contact = q.method == "INVITE" ? "sip:mallory@" + strangerAt : "";
      s.ToBalancer(stranger, Build(q));
      auto got = s.registrar.AwaitMessage(r.id, q.method + " ");
      ASSERT_TRUE(got) << "the server got no " << q.method << " " << n;
      s.RegistrarSends(Answer(r.c->status, "Whatever", *got, "srv-" + std::to_string(n)));
      ASSERT_TRUE(stranger.AwaitMessage(r.id, "SIP/2.0 " + std::to_string(r.c->status)))
          << "the stranger got no answer to its " << q.method << " " << n;
    }
  }
  // The server's INFO of the dialog (once the CANCEL's call is answered), then its 200 again
  // until the phone's ACK.
  for (Run& r : runs) {
    SCOPED_TRACE(r.id);
    const bool cancel = std::string(r.c->method) == "CANCEL";
    if (cancel) {
      s.RegistrarSends(r.ok);
      auto ok = r.phone->AwaitAnswer(r.id, 200, "INVITE", kWait);
      if (!ok) {
        ADD_FAILURE() << "the phone got no 200 after the stranger's CANCEL";
        continue;
      }
      r.dialog = r.phone->AsCaller(r.invite, ok->text);
    }
    s.RegistrarSends(serverRequest(r, "INFO", 1));
    if (auto info = r.phone->AwaitRequest("INFO", r.id, kWait)) {
      r.phone->SendAnswer(r.phone->Answer(info->text, 200, "OK", ""), *info);
      EXPECT_TRUE(answerAtServer(r.id, "INFO", 200)) << "the server got no 200 to its INFO";
    } else {
      ADD_FAILURE() << "the phone got no INFO of the server";
    }
    if (!cancel) {
      s.RegistrarSends(r.ok);
      EXPECT_TRUE(r.phone->AwaitAnswer(r.id, 200, "INVITE", kWait))
          << "the phone got no 200 again after the stranger's requests";
    }
    r.phone->SendInDialog(r.phone->InDialog(r.dialog, "ACK", {}, "", r.dialog.localCSeq));
    EXPECT_TRUE(s.registrar.AwaitMessage(r.id, "ACK ")) << "the server got no ACK";
  }
  // The clean-up runs past the calls' idle time, twice on every router.
  const std::regex cleanup("EVENT,deleted ");
  const int before = CountLog(s.dir.path(), cleanup);
  std::this_thread::sleep_for(2500ms);
  const int want = before + 2 * GetParam().routers;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (CountLog(s.dir.path(), cleanup) < want && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_GE(CountLog(s.dir.path(), cleanup), want) << "no clean-up ran";
  for (Run& r : runs) {
    SCOPED_TRACE(r.id);
    s.RegistrarSends(serverRequest(r, "BYE", 2));
    auto bye = r.phone->AwaitRequest("BYE", r.id, kWait);
    if (!bye) {
      ADD_FAILURE() << "the phone got no BYE after the clean-up";
      continue;
    }
    r.phone->SendAnswer(r.phone->Answer(bye->text, 200, "OK", ""), *bye);
    EXPECT_TRUE(answerAtServer(r.id, "BYE", 200)) << "the server got no 200 to its BYE";
  }

  for (Run& r : runs) {
    SCOPED_TRACE(r.id);
    r.phone->Drain(100ms);
    for (const std::string& fault : r.phone->Faults()) ADD_FAILURE() << fault;
    const bool cancel = std::string(r.c->method) == "CANCEL";
    EXPECT_EQ(cancel ? 1 : 2, r.phone->Count(r.id, [](const std::string& t) {
      return SipStatus(t) == 200 && SipCSeqMethod(t) == "INVITE";
    }));
    EXPECT_EQ(2, r.phone->Count(r.id, [](const std::string& t) { return SipStatus(t) == 0; }))
        << "the phone got other requests than the INFO and the BYE";
  }
  // The stranger got the answers to its own requests, nothing else.
  stranger.CountAfterQuiet([](const std::string&) { return false; });
  for (const std::string& t : stranger.seen) {
    EXPECT_TRUE(IsResponse(t) && t.find("branch=z9hG4bK-" + CallIdOf(t) + "-mallory-") !=
                                     std::string::npos)
        << "the stranger got " << t.substr(0, t.find("\r\n")) << " of " << CallIdOf(t);
  }
}

// More of what a stranger who knows a call's Call-ID may try against a NAT'ed phone's call
// (its Via and Contact name a private address, no rport). Each row is one call of its own
// phone, all in one balancer; the rows of a reset are set up first, then the reset, then the
// others. What the stranger tries:
// - while the call rings, a SUBSCRIBE or an INVITE with tags of its own, answered 200 before
//   the phone's INVITE; then a request of its own dialog, answered 200;
// - a REGISTER of its own user with the call's Call-ID, answered 200; then the server calls
//   the phone's user anew;
// - after the reset, an INFO with made-up tags, refused 481;
// - from another port of the server's IP: a request of the call toward the phone (its answer
//   goes back to that port);
// - while the call rings, a CANCEL carrying the phone's INVITE branch, which the server
//   accepts (then ends the INVITE with 487).
// Then, for an answered call, the server's INFO reaches the phone and the phone's BYE
// reaches the server. Each party gets the answers to its own requests and nothing else.
enum class Try {
  Subscribe,
  Invite,
  Register,
  InfoAfterReset,
  OtherPortRequest,
  Cancel
};
struct TryCase {
  const char* name;
  Try what;
};
const TryCase kTryCases[] = {
    {"subscribe-while-ringing", Try::Subscribe}, {"invite-while-ringing", Try::Invite},
    {"register-with-call-id", Try::Register},    {"info-after-reset", Try::InfoAfterReset},
    {"other-port-request", Try::OtherPortRequest},
    {"cancel-with-branch", Try::Cancel},
};

class StrangerTakesNothingE2ETest : public ::testing::TestWithParam<Layout> {};

TEST_P(StrangerTakesNothingE2ETest, AStrangersOwnDialogsAnswersAndPortsMoveNothingOfTheCall) {
  Rig s(GetParam());
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  const std::string proxy = "127.0.0.1:" + std::to_string(s.MainPort());
  const std::string reg = "127.0.0.1:" + std::to_string(s.registrar.port());
  Peer stranger("127.0.0.5");
  const std::string strangerAt = "127.0.0.5:" + std::to_string(stranger.port());
  Peer otherPort("127.0.0.1");
  std::vector<std::string> strangerBranches;
  struct Run {
    const TryCase* c = nullptr;
    std::unique_ptr<SipPhone> phone;
    std::string id;
    std::string invite;    // the phone's
    std::string atServer;  // the phone's INVITE as the server got it
    std::string ok;        // the server's 200 to it
    SipPhone::Dialog dialog;
    bool broken = false;  // a step failed: the row goes no further
  };
  std::vector<Run> runs;
  for (const TryCase& c : kTryCases) {
    Run r;
    r.c = &c;
    r.phone = std::make_unique<SipPhone>("127.0.0.2", "q" + std::to_string(runs.size()), proxy,
                                         "127.0.0.1");
    r.id = std::string("takes-") + c.name;
    r.phone->BehindNat("10.0.6." + std::to_string(10 + runs.size()) + ":5060");
    runs.push_back(std::move(r));
  }
  const auto ringing = [](const Run& r) {
    return r.c->what == Try::Subscribe || r.c->what == Try::Invite || r.c->what == Try::Cancel;
  };
  const auto serverRequest = [&](const Run& r, const std::string& method, int cseq) {
    return FarRequest(reg, r.id, *r.phone, r.dialog, r.atServer, method, cseq);
  };
  // The phone takes the server's 200 and acknowledges it. "" or what failed.
  const auto answered = [&](Run& r) -> std::string {
    s.RegistrarSends(r.ok);
    auto ok = r.phone->AwaitAnswer(r.id, 200, "INVITE", kWait);
    if (!ok) return "the phone got no 200";
    r.dialog = r.phone->AsCaller(r.invite, ok->text);
    r.phone->SendInDialog(r.phone->InDialog(r.dialog, "ACK", {}, "", r.dialog.localCSeq));
    if (!s.registrar.AwaitMessage(r.id, "ACK ")) return "the server got no ACK";
    return "";
  };
  // The stranger's request with the call's Call-ID, answered by the server; "" or what failed.
  const auto strangerSends = [&](const Run& r, Request q, int status,
                                 const std::vector<std::string>& extra) -> std::string {
    q.via = strangerAt;
    q.callId = r.id;
    if (q.branch.empty()) q.branch = r.id + "-mallory-" + q.method + std::to_string(q.cseq);
    strangerBranches.push_back("z9hG4bK-" + q.branch);
    s.ToBalancer(stranger, Build(q));
    auto got = s.registrar.AwaitMessage(r.id, q.method + " ");
    if (!got) return "the server got no " + q.method + " of the stranger";
    s.RegistrarSends(Answer(status, "Whatever", *got, "srv-mallory", extra));
    if (!stranger.Await([&](const std::string& t) {
          return CallIdOf(t) == r.id && Starts(t, "SIP/2.0 " + std::to_string(status)) &&
                 SipHeader(t, "cseq").value_or("").find(q.method) != std::string::npos;
        })) {
      return "the stranger got no " + std::to_string(status) + " to its " + q.method;
    }
    return "";
  };
  const auto mallory = [&](const std::string& method, int cseq) {
    Request q;
    q.method = method;
    q.uri = "sip:far@127.0.0.1";
    q.from = "<sip:mallory@127.0.0.5>;tag=mallory";
    q.to = "<sip:far@127.0.0.1>";
    q.cseq = cseq;
    return q;
  };

  // The calls: answered, or ringing; the rows of the reset first, then the reset.
  const auto setUp = [&](Run& r) -> std::string {
    r.invite = r.phone->NewRequest("INVITE", "far", r.id);
    r.phone->Send(r.invite);
    auto got = s.registrar.AwaitMessage(r.id, "INVITE ");
    if (!got) return "the server got no INVITE";
    r.atServer = *got;
    r.ok = Answer(200, "OK", r.atServer, "far-" + r.id, {"Contact: <sip:far@" + reg + ">"});
    s.RegistrarSends(Answer(180, "Ringing", r.atServer, "far-" + r.id));
    if (!r.phone->AwaitAnswer(r.id, 180, "INVITE", kWait)) return "the phone got no 180";
    return ringing(r) ? "" : answered(r);
  };
  for (Run& r : runs) {
    if (r.c->what == Try::InfoAfterReset) {
      ASSERT_EQ("", setUp(r)) << r.id;
    }
  }
  ASSERT_TRUE(s.Reset());
  for (Run& r : runs) {
    if (r.c->what != Try::InfoAfterReset) {
      ASSERT_EQ("", setUp(r)) << r.id;
    }
  }

  // What the stranger tries; a row that fails stops there, the others go on.
  const auto Fine = [](Run& r, const std::string& why) {
    if (!why.empty()) ADD_FAILURE() << why;
    r.broken = r.broken || !why.empty();
    return why.empty();
  };
  for (Run& r : runs) {
    SCOPED_TRACE(r.id);
    switch (r.c->what) {
      case Try::Subscribe:
      case Try::Invite: {
        const bool invite = r.c->what == Try::Invite;
        Request q = mallory(invite ? "INVITE" : "SUBSCRIBE", 1);
        q.contact = "sip:mallory@" + strangerAt;
        if (!invite) q.extra = {"Event: presence", "Expires: 600"};
        const std::vector<std::string> extra = {"Contact: <sip:far@" + reg + ">"};
        const std::vector<std::string> answerLines =
            invite ? extra : std::vector<std::string>{extra[0], "Expires: 600"};
        if (!Fine(r, strangerSends(r, q, 200, answerLines))) break;
        if (invite) {
          Request ack = mallory("ACK", 1);
          ack.uri = "sip:far@" + reg;
          ack.via = strangerAt;
          ack.branch = r.id + "-mallory-ACK";
          ack.callId = r.id;
          ack.to += ";tag=srv-mallory";
          s.ToBalancer(stranger, Build(ack));
          const bool acked = s.registrar.AwaitMessage(r.id, "ACK ").has_value();
          if (!Fine(r, acked ? "" : "the server got no ACK")) break;
        }
        if (!Fine(r, answered(r))) break;
        // A request of the stranger's own dialog, accepted.
        Request own = mallory(invite ? "INFO" : "SUBSCRIBE", 2);
        own.uri = "sip:far@" + reg;
        own.to += ";tag=srv-mallory";
        if (!invite) own.extra = {"Event: presence", "Expires: 600"};
        if (!Fine(r, strangerSends(r, own, 200, {}))) break;
        break;
      }
      case Try::InfoAfterReset: {
        Request q = mallory("INFO", 20);
        q.to += ";tag=made-up";
        if (!Fine(r, strangerSends(r, q, 481, {}))) break;
        break;
      }
      case Try::OtherPortRequest: {
        const std::string otherAt = "127.0.0.1:" + std::to_string(otherPort.port());
        otherPort.udp.SendTo("127.0.0.1", s.ServerSocketPort(),
                             ProxyOn(serverRequest(r, "INFO", 5), otherAt, r.id + "-other"));
        auto info = r.phone->AwaitRequest("INFO", r.id, kWait);
        if (!Fine(r, info ? "" : "the phone got no INFO from the other port")) break;
        r.phone->SendAnswer(r.phone->Answer(info->text, 200, "OK", ""), *info);
        break;
      }
      case Try::Register: {
        Request q = mallory("REGISTER", 1);
        q.uri = "sip:127.0.0.1";
        q.to = "<sip:mallory@127.0.0.1>";
        q.contact = "sip:mallory@" + strangerAt;
        q.extra = {"Expires: 3600"};
        const std::string contact = "Contact: <sip:mallory@" + strangerAt + ">;expires=3600";
        if (!Fine(r, strangerSends(r, q, 200, {contact}))) break;
        // The server calls the phone's user anew: the phone gets the call and refuses it.
        Request call;
        call.uri = r.phone->ContactUri();
        call.via = reg;
        call.branch = r.id + "-new-call";
        call.from = "<sip:far@127.0.0.1>;tag=far-new";
        call.to = "<sip:" + r.phone->User() + "@127.0.0.1>";
        call.callId = r.id + "-new";
        call.contact = "sip:far@" + reg;
        s.RegistrarSends(Build(call));
        auto got = r.phone->AwaitRequest("INVITE", call.callId, kWait);
        if (!got) {
          ADD_FAILURE() << "the phone got no new call to its user";
          break;
        }
        r.phone->SendAnswer(r.phone->Answer(got->text, 486, "Busy Here", "busy"), *got);
        EXPECT_TRUE(s.registrar.AwaitMessage(call.callId, "SIP/2.0 486"))
            << "the server got no 486 to its new call";
        break;
      }
      case Try::Cancel: {
        Request q = mallory("CANCEL", 1);
        q.from = SipValue(r.invite, "from");
        q.to = SipValue(r.invite, "to");
        const std::string branch = SipValue(r.invite, "via");
        q.branch = branch.substr(branch.find("branch=z9hG4bK-") + 15);
        if (!Fine(r, strangerSends(r, q, 200, {}))) break;
        // The server ends the INVITE; the phone acknowledges the 487.
        s.RegistrarSends(Answer(487, "Request Terminated", r.atServer, "far-" + r.id));
        auto terminated = r.phone->AwaitAnswer(r.id, 487, "INVITE", kWait);
        if (!Fine(r, terminated ? "" : "the phone got no 487")) break;
        r.phone->Send(r.phone->AckOfFailure(r.invite, terminated->text));
        EXPECT_TRUE(s.registrar.AwaitMessage(r.id, "ACK ")) << "the server got no ACK of the 487";
        break;
      }
    }
  }

  // The server's INFO reaches the phone, the phone's BYE the server.
  for (Run& r : runs) {
    SCOPED_TRACE(r.id);
    if (r.c->what == Try::Cancel || r.broken) continue;
    s.RegistrarSends(serverRequest(r, "INFO", 10));
    auto info = r.phone->Await(
        [&](const std::string& t) {
          return SipMethod(t) == "INFO" && SipValue(t, "cseq") == "10 INFO" &&
                 SipValue(t, "call-id") == r.id;
        },
        kWait);
    if (info) {
      r.phone->SendAnswer(r.phone->Answer(info->text, 200, "OK", ""), *info);
      EXPECT_TRUE(s.registrar.Await([&](const std::string& t) {
        return CallIdOf(t) == r.id && Starts(t, "SIP/2.0 200") &&
               SipHeader(t, "cseq").value_or("") == "10 INFO";
      })) << "the server got no 200 to its INFO";
    } else {
      ADD_FAILURE() << "the phone got no INFO of the server";
    }
    r.phone->SendInDialog(r.phone->InDialog(r.dialog, "BYE"));
    auto bye = s.registrar.AwaitMessage(r.id, "BYE ");
    if (!bye) {
      ADD_FAILURE() << "the server got no BYE of the phone";
      continue;
    }
    s.RegistrarSends(Answer(200, "OK", *bye, ""));
    EXPECT_TRUE(r.phone->AwaitAnswer(r.id, 200, "BYE", kWait)) << "the phone got no 200 to its BYE";
  }

  for (Run& r : runs) {
    SCOPED_TRACE(r.id);
    r.phone->Drain(100ms);
    for (const std::string& fault : r.phone->Faults()) ADD_FAILURE() << fault;
    for (const SipPhone::Received& got : r.phone->Log()) {
      if (SipStatus(got.text) != 0 || SipValue(got.text, "call-id") != r.id) continue;
      EXPECT_EQ(r.dialog.localTag, SipTag(SipValue(got.text, "to")))
          << "the phone got " << got.text.substr(0, got.text.find("\r\n")) << " of another dialog";
    }
  }
  // The stranger and the other port got the answers to their own requests, nothing else.
  stranger.CountAfterQuiet([](const std::string&) { return false; });
  for (const std::string& t : stranger.seen) {
    const std::string via = SipHeader(t, "via").value_or("");
    const bool own = IsResponse(t) && std::any_of(strangerBranches.begin(), strangerBranches.end(),
                                                  [&](const std::string& b) {
                                                    return via.find("branch=" + b) !=
                                                           std::string::npos;
                                                  });
    EXPECT_TRUE(own) << "the stranger got " << t.substr(0, t.find("\r\n")) << " of "
                     << CallIdOf(t);
  }
  otherPort.CountAfterQuiet([](const std::string&) { return false; });
  for (const std::string& t : otherPort.seen) {
    EXPECT_TRUE(IsResponse(t) && t.find("-other") != std::string::npos)
        << "the other port got " << t.substr(0, t.find("\r\n")) << " of " << CallIdOf(t);
  }
}

// Two servers on one IP; a phone registers at the first, the second calls it and the call is
// answered. Then one datagram
// with the call's Call-ID from another port of that IP: a request of the call toward the
// phone (its answer goes back to that port), or a copy of the second server's 200 to the
// phone's INFO whose top Via (the balancer's) is made to name the socket toward the first
// server. Neither moves the call: the phone's BYE reaches the second server, and the first
// hears nothing of the call.
class ServerPortE2ETest : public ::testing::TestWithParam<Layout> {};

TEST_P(ServerPortE2ETest, ADatagramFromAnotherPortOfTheServersIpMovesNoCall) {
  Rig s(GetParam(), {}, true);
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  const std::string proxy = "127.0.0.1:" + std::to_string(s.MainPort());
  const std::string second = "127.0.0.1:" + std::to_string(s.second->port());
  Peer otherPort("127.0.0.1");
  const std::string otherAt = "127.0.0.1:" + std::to_string(otherPort.port());
  for (const bool request : {true, false}) {
    const std::string id = request ? "other-port-request" : "other-port-answer";
    SCOPED_TRACE(id);
    SipPhone phone("127.0.0.2", request ? "r1" : "r2", proxy, "127.0.0.1");
    phone.Send(phone.RegisterRequest());
    auto reg = s.registrar.AwaitMessage(phone.RegisterCallId(), "REGISTER ");
    ASSERT_TRUE(reg) << "the first server got no REGISTER";
    s.RegistrarSends(Answer(200, "OK", *reg, "reg", {"Contact: <" + phone.ContactUri() + ">"}));
    ASSERT_TRUE(phone.AwaitAnswer(phone.RegisterCallId(), 200, "REGISTER", kWait))
        << "the phone got no 200 to its REGISTER";
    Request inv;
    inv.uri = phone.ContactUri();
    inv.via = second;
    inv.branch = id + "-inv";
    inv.from = "<sip:caller@127.0.0.1>;tag=c-" + id;
    inv.to = "<sip:" + phone.User() + "@127.0.0.1>";
    inv.callId = id;
    inv.contact = "sip:caller@" + second;
    s.SecondSends(Build(inv));
    auto got = phone.AwaitRequest("INVITE", id, kWait);
    ASSERT_TRUE(got) << "the phone got no INVITE";
    phone.SendAnswer(phone.Answer(got->text, 200, "OK", "p-" + id), *got);
    ASSERT_TRUE(s.second->AwaitMessage(id, "SIP/2.0 200")) << "the server got no 200";
    Request ack = inv;
    ack.method = "ACK";
    ack.branch = id + "-ack";
    ack.to += ";tag=p-" + id;
    ack.contact.clear();
    s.SecondSends(Build(ack));
    ASSERT_TRUE(phone.AwaitRequest("ACK", id, kWait)) << "the phone got no ACK";
    SipPhone::Dialog dialog = phone.AsCallee(got->text, "p-" + id);

    if (request) {
      Request info = ack;
      info.method = "INFO";
      info.via = otherAt;
      info.branch = id + "-other";
      info.cseq = 2;
      otherPort.udp.SendTo("127.0.0.1", s.ServerSocketPort(0), Build(info));
      auto in = phone.AwaitRequest("INFO", id, kWait);
      ASSERT_TRUE(in) << "the phone got no INFO from the other port";
      phone.SendAnswer(phone.Answer(in->text, 200, "OK", ""), *in);
    } else {
      phone.SendInDialog(phone.InDialog(dialog, "INFO"));
      auto in = s.second->AwaitMessage(id, "INFO ");
      ASSERT_TRUE(in) << "the server got no INFO";
      const std::string ok = Answer(200, "OK", *in, "");
      s.SecondSends(ok);
      ASSERT_TRUE(phone.AwaitAnswer(id, 200, "INFO", kWait)) << "the phone got no 200";
      std::string forged = ok;
      const std::string toSecond = "127.0.0.1:" + std::to_string(s.ServerSocketPort(1));
      const size_t at = forged.find(toSecond);
      ASSERT_NE(std::string::npos, at) << "no Via of the balancer's in the INFO";
      forged.replace(at, toSecond.size(), "127.0.0.1:" + std::to_string(s.ServerSocketPort(0)));
      otherPort.udp.SendTo("127.0.0.1", s.ServerSocketPort(0), forged);
      phone.Drain(300ms);
    }

    phone.SendInDialog(phone.InDialog(dialog, "BYE"));
    auto bye = s.second->AwaitMessage(id, "BYE ");
    EXPECT_TRUE(bye) << "the second server got no BYE";
    if (bye) {
      s.SecondSends(Answer(200, "OK", *bye, ""));
      EXPECT_TRUE(phone.AwaitAnswer(id, 200, "BYE", kWait)) << "the phone got no 200 to its BYE";
    }
    phone.Drain(100ms);
    for (const std::string& fault : phone.Faults()) ADD_FAILURE() << fault;
    const auto ofTheCall = [&](const std::string& t) { return CallIdOf(t) == id; };
    EXPECT_EQ(0, s.registrar.CountAfterQuiet(ofTheCall))
        << "the first server got a message of the second's call";
  }
  otherPort.CountAfterQuiet([](const std::string&) { return false; });
  for (const std::string& t : otherPort.seen) {
    EXPECT_TRUE(IsResponse(t) && t.find("-other") != std::string::npos)
        << "the other port got " << t.substr(0, t.find("\r\n")) << " of " << CallIdOf(t);
  }
}

// Every router count with every router key.
INSTANTIATE_TEST_SUITE_P(Layouts, ServerCallsE2ETest,
                         ::testing::Values(Layout{1, 0}, Layout{2, 0}, Layout{4, 0}, Layout{8, 0},
                                           Layout{2, 1}, Layout{4, 1}, Layout{8, 1},
                                           Layout{2, 2}, Layout{4, 2}, Layout{8, 2},
                                           Layout{2, 3}, Layout{4, 3}, Layout{8, 3}),
                         LayoutName);
INSTANTIATE_TEST_SUITE_P(Layouts, ServerRequestsE2ETest,
                         ::testing::Values(Layout{1, 0}, Layout{4, 0}, Layout{4, 2}), LayoutName);
INSTANTIATE_TEST_SUITE_P(Layouts, AnswerAfterResetE2ETest,
                         ::testing::Values(Layout{1, 0}, Layout{4, 0}), LayoutName);
INSTANTIATE_TEST_SUITE_P(Layouts, StrangerE2ETest, ::testing::Values(Layout{1, 0}, Layout{4, 0}),
                         LayoutName);
INSTANTIATE_TEST_SUITE_P(Layouts, StrangerTakesNothingE2ETest,
                         ::testing::Values(Layout{1, 0}, Layout{4, 0}), LayoutName);
INSTANTIATE_TEST_SUITE_P(Layouts, ServerPortE2ETest, ::testing::Values(Layout{1, 0}, Layout{4, 0}),
                         LayoutName);
INSTANTIATE_TEST_SUITE_P(Layouts, ResetLosesNothingE2ETest,
                         ::testing::Values(Layout{1, 0}, Layout{4, 0}), LayoutName);

}  // namespace
