// Sending on engine sockets over 127.0.0.1: UDP datagrams and the counters of a good send, the
// loopback guard with its self-check exception, refused sends (limiter block, finished socket,
// empty data, UDP without a destination), the log throttle of failed sends, TCP data with the
// held-back prebuffer first, and the prebuffer of an outgoing connection: held while it
// connects, sent once it is up, and a whole-stream teardown on overflow.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "config/Config.h"
#include "foundation/Common.h"
#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"
#include "support/SocketTestKit.h"

namespace {

// Registers the shared engine environment once, during static initialisation; loglevel 10 is the
// level later cases restore after lowering it.
const auto& kEnv = qentest::AddEngineEnv(
    {.settingsInFolder = true, .loglevel = 10, .stop = qentest::EngineEnvSetup::Stop::All});

using qentest::CountSocketLog;
using qentest::PortOf;
using qentest::TcpPair;

// A UDP socket of the engine (no group) bound to 127.0.0.1, ready to send.
std::shared_ptr<MSocket> UdpSender(const std::string& name, bool withLocalIp = true) {
  // Binds to loopback port 0 so the kernel chooses a port, which PortOf reads back; an empty local
  // IP is kept for the loopback case, and InitDone lets sends go out.
  auto s = std::make_shared<MSocket>(esg_other_udp, nullptr, nullptr, StringEx(name.c_str()));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  s->Handle = fd;
  s->Type = stUDP;
  s->LocalAddress.Set(withLocalIp ? "127.0.0.1" : "", PortOf(fd));
  s->State = ssInitDone;
  return s;
}

// Reads exactly n bytes from fd (bounded wait).
std::string ReadN(int fd, size_t n) {
  // The 5-second receive timeout makes a short read end the loop and return fewer bytes, instead
  // of hanging the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    const ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

TEST(MSocketSendTest, UdpDatagramReachesItsDestinationAndCounts) {
  auto s = UdpSender("udpsend");
  qentest::UdpPeer peer("127.0.0.1");
  const StringEx ip("127.0.0.1");
  ASSERT_TRUE(s->SendTo(&ip, peer.port(), 5, "hello"));
  std::string from;
  EXPECT_EQ(peer.Receive(std::chrono::seconds(5), &from).value_or(""), "hello");
  // The sender port seen by the peer matches LocalAddress, which shows the datagram left through
  // the engine's own socket.
  EXPECT_EQ(from, "127.0.0.1:" + std::to_string(s->LocalAddress.Port.load()));
  EXPECT_EQ(s->SendCount.load(), 1u);
  EXPECT_NE(s->LastWriteTick.load(), 0u);
  // A good SendTo moves the state to Send and keeps the destination port in RemoteAddress.
  EXPECT_EQ(s->State.load(), ssSend);
  EXPECT_EQ(s->RemoteAddress.Port.load(), peer.port());

  // Send without an address goes to the kept destination only through SendTo: a UDP socket
  // refuses the convenience form.
  EXPECT_FALSE(s->Send(StringEx("again")));
  EXPECT_EQ(CountSocketLog("udpsend", "WARNING,invalid ip for sendA"), 1);
}

TEST(MSocketSendTest, LoopbackGuardLetsOnlyTheSelfCheckThrough) {
  const std::string selfCheck = "REGISTER sip:x SIP/2.0\r\nCall-ID: selftest";  // 41 bytes
  ASSERT_EQ(selfCheck.size(), 41u);
  // Each case sends to the sender's own port; sent is the expected result, and line, when set, is
  // the one warning that must be logged.
  struct Case {
    const char* what;
    std::string data;
    bool withLocalIp;
    bool sent;
    const char* line;
  } cases[] = {
      {"self-check", selfCheck, true, true, nullptr},
      {"SIP-like without the mark", "REGISTER sip:x SIP/2.0\r\nCall-ID: abcdefg1", true, false,
       "WARNING,loopback detected a 41 127.0.0.1:"},
      {"40 bytes", selfCheck.substr(0, 40), true, false,
       "WARNING,loopback detected b 40 127.0.0.1:"},
      {"no local IP: 127.0.0.1 counts as own", "some other data", false, false,
       "WARNING,loopback detected b 15 127.0.0.1:"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own socket name, so CountSocketLog counts only that case's lines.
    const std::string name = "loop" + std::to_string(n++);
    auto s = UdpSender(name, c.withLocalIp);
    const StringEx ip("127.0.0.1");
    EXPECT_EQ(
        s->SendTo(&ip, s->LocalAddress.Port.load(), static_cast<int>(c.data.size()), c.data.data()),
        c.sent);
    EXPECT_EQ(s->SendCount.load(), c.sent ? 1u : 0u);
    if (c.line != nullptr) {
      EXPECT_EQ(CountSocketLog(name, c.line), 1);
    }
  }
}

TEST(MSocketSendTest, RefusedSendsTouchNothing) {
  qentest::UdpPeer peer("127.0.0.1");
  const StringEx ip("127.0.0.1");

  auto blocked = UdpSender("blocked");
  // BlockedUntil 60 seconds ahead makes SendTo refuse before anything is written.
  blocked->BlockedUntil = Common::TickAfter(60000);
  EXPECT_FALSE(blocked->SendTo(&ip, peer.port(), 3, "abc"));
  EXPECT_EQ(CountSocketLog("blocked", "WARNING,not sending on firewal blocked"), 1);  // loglevel 10

  auto finished = UdpSender("finished");
  finished->State = ssFinalErr;
  // SocketVerbose decides whether the invalid-state refusal is logged: silent the first time,
  // logged once with verbose on.
  Cfg().SocketVerbose = false;
  EXPECT_FALSE(finished->SendTo(&ip, peer.port(), 3, "abc"));
  EXPECT_EQ(CountSocketLog("finished", "invalid state1 for send1"), 0);
  Cfg().SocketVerbose = true;
  EXPECT_FALSE(finished->SendTo(&ip, peer.port(), 3, "abc"));
  EXPECT_EQ(CountSocketLog("finished", "WARNING,invalid state1 for send1"), 1);
  Cfg().SocketVerbose = false;

  // A destination that does not parse is refused, not replaced by the previous one.
  auto unparsed = UdpSender("unparsed");
  // The first good send records a destination, so the refusal that follows shows a bad name is not
  // replaced by that earlier destination.
  ASSERT_TRUE(unparsed->SendTo(&ip, peer.port(), 3, "one"));
  EXPECT_EQ(peer.Receive(std::chrono::seconds(5)).value_or(""), "one");
  const StringEx name("nohost.example");
  EXPECT_FALSE(unparsed->SendTo(&name, peer.port(), 3, "two"));
  EXPECT_EQ(CountSocketLog("unparsed", "WARNING,invalid address2 for send01001"), 1);

  int ours = -1;
  int theirs = -1;
  // TcpPair yields two connected descriptors; an empty Send on ours is refused with a warning.
  std::tie(ours, theirs) = TcpPair();
  auto tcp =
      std::make_shared<MSocket>(esg_other_tcp_server, nullptr, nullptr, StringEx("emptytext"));
  tcp->Type = stTCPSrvClient;
  tcp->Handle = ours;
  tcp->State = ssConnected;
  EXPECT_FALSE(tcp->Send(StringEx()));
  EXPECT_EQ(CountSocketLog("emptytext", "WARNING,invalid len for send"), 1);

  // The 100 ms wait shows that no refused send reached the peer; only the good "one" was counted.
  EXPECT_FALSE(peer.Receive(std::chrono::milliseconds(100)).has_value());
  EXPECT_EQ(blocked->SendCount.load() + finished->SendCount.load() + tcp->SendCount.load(), 0u);
  EXPECT_EQ(unparsed->SendCount.load(), 1u);
  ::close(theirs);
}

TEST(MSocketSendTest, FailedSendsAreCountedAndLoggedSparingly) {
  struct Case {
    int errorsBefore;
    int loglevel;
    bool logged;
  } cases[] = {{1, 5, false}, {2, 5, true}, {1500, 5, false}, {2000, 5, true}, {1500, 9, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errorsBefore);
    const std::string name = "sendfail" + std::to_string(n++);
    auto s = UdpSender(name);
    ::close(s->Handle.exchange(::open("/dev/null", O_WRONLY | O_CLOEXEC)));  // not a socket
    Cfg().loglevel = c.loglevel;
    s->SendErrors = c.errorsBefore;
    const StringEx ip("127.0.0.1");
    EXPECT_FALSE(s->SendTo(&ip, 9, 3, "abc"));
    Cfg().loglevel = 10;
    // The counter rises on every failure, logged or not, and the log line shows the count from
    // before the failure.
    EXPECT_EQ(s->SendErrors.load(), c.errorsBefore + 1);
    EXPECT_EQ(CountSocketLog(
                  name, "WARNING,socket cannot send (" + std::to_string(c.errorsBefore) + ") -1"),
              c.logged ? 1 : 0);
  }
}

TEST(MSocketSendTest, TcpSendsHeldBackDataFirst) {
  int ours = -1;
  int theirs = -1;
  std::tie(ours, theirs) = TcpPair();
  auto s = std::make_shared<MSocket>(esg_other_tcp_server, nullptr, nullptr, StringEx("tcpsend"));
  s->Type = stTCPSrvClient;
  s->Handle = ours;
  s->LocalAddress.Set("127.0.0.1", PortOf(ours));
  s->RemoteAddress.Set("127.0.0.1", PortOf(theirs));
  s->State = ssConnected;
  {
    // The prebuffer is filled under SendLock, the lock that guards it.
    std::lock_guard<std::recursive_mutex> lock(s->SendLock);
    s->Prebuffer = new char[MSocket::kPrebufferSize];
    std::memcpy(s->Prebuffer, "held ", 5);
    s->PrebufferLength = 5;
  }
  // Send writes the held 5 bytes before the new data, then empties the prebuffer, and the pair
  // counts as one send.
  ASSERT_TRUE(s->Send(StringEx("new")));
  EXPECT_EQ(ReadN(theirs, 8), "held new");
  EXPECT_EQ(s->PrebufferLength, 0);
  EXPECT_EQ(s->SendCount.load(), 1u);
  EXPECT_EQ(CountSocketLog("tcpsend", "EVENT,tcp seding prebuffered data A 5"), 1);

  // A large chunk goes out whole (partial sends are continued).
  const std::string big(3 * 1024 * 1024, 'b');
  // 3 MiB is more than one write may accept, so arrival of every byte shows that Send carries on
  // after partial writes.
  ASSERT_TRUE(s->Send(big.data(), static_cast<int>(big.size())));
  EXPECT_EQ(ReadN(theirs, big.size()).size(), big.size());
  ::close(theirs);
}

TEST(MSocketSendTest, PrebufferOverflowTearsTheConnectionDown) {
  auto s = std::make_shared<MSocket>(esg_other_tcp_client, nullptr, nullptr, StringEx("overflow"));
  s->Type = stTCPClient;
  s->Handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  s->RemoteAddress.Set("127.0.0.1", 9);
  // A fresh unconnected socket in Connecting makes Send hold data rather than write it.
  s->State = ssConnecting;  // a connect is under way
  const std::string chunk(6000, 'p');
  // 6000 bytes fit in the prebuffer and are logged with the current fill.
  EXPECT_TRUE(s->Send(chunk.data(), 6000));
  EXPECT_EQ(s->PrebufferLength, 6000);
  EXPECT_EQ(CountSocketLog("overflow", "EVENT,tcp prebuffering 6000 (6000)"), 1);
  EXPECT_FALSE(s->Send(chunk.data(), 4000));  // 10000 bytes would not fit
  // The overflow frees the buffer and forces the socket to FinalErr or beyond.
  EXPECT_EQ(s->PrebufferLength, 0);
  EXPECT_EQ(s->Prebuffer, nullptr);
  EXPECT_EQ(CountSocketLog("overflow", "EVENT,tcp prebuff owerflow"), 1);
  EXPECT_GE(s->State.load(), ssFinalErr);  // the stream never goes on with a gap
}

TEST(MSocketSendTest, PrebufferedDataFollowsTheConnection) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::listen(listener, 1);

  auto s = std::make_shared<MSocket>(esg_def_unknown, nullptr, nullptr, StringEx("connecting"));
  // Init must return a positive value for the TCP client to be ready; the remote port is then set
  // to the listener's kernel-chosen port.
  ASSERT_GT(s->Init(0, esg_other_tcp_client, "127.0.0.1", 0, 1), 0);
  s->RemoteAddress.Set("127.0.0.1", PortOf(listener));
  ASSERT_TRUE(s->Send(StringEx("first chunk")));  // held, and the connect starts
  EXPECT_EQ(CountSocketLog("connecting", "EVENT,tcp prebuffering 11 (11)"), 1);

  timeval tv{5, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  // The accepted side reads exactly the 11 held bytes, so the prebuffered chunk was sent once the
  // connection came up.
  EXPECT_EQ(ReadN(accepted, 11), "first chunk");
  ::close(accepted);
  ::close(listener);
  s->Destroy(87441, true);
}

}  // namespace
