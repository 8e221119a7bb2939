// Fixed routes: the refusals of SetFixRouteText/SetFixRoute, ClearFixRoute on pairs and lone
// sockets, and in-process forwarding end to end over 127.0.0.1 (a forwarding listener of the
// engine between a test client and a test destination): the "qen-src" first line by alg_kelo,
// data held back while the forwarder connects, both directions, and the teardown when the
// client goes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "foundation/Common.h"
#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"
#include "platform/EventSelector.h"
#include "platform/Socket.h"
#include "support/SocketTestKit.h"

namespace {

const auto& kEnv = qentest::AddEngineEnv({.stop = qentest::EngineEnvSetup::Stop::Threads});

using qentest::LogTail;

using qentest::WaitFor;

// Waits of this program: up to 3 s, polled every 5 ms.
constexpr std::chrono::milliseconds kWait{3000};
constexpr std::chrono::milliseconds kPoll{5};

uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

// Reads from fd until `want` bytes came, the peer closed, or ms passed.
std::string ReadSome(int fd, size_t want, int ms = 5000) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 50};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A connection is closed by its peer within ms.
bool SeesEnd(int fd, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char b[256];
      ssize_t n = recv(fd, b, sizeof(b), 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

// A destination server on 127.0.0.1 driven by the test.
struct Destination {
  int fd = plat::OpenTcpSocket();
  uint16_t port = 0;
  explicit Destination(int backlog = 16) {
    plat::BindIpv4(fd, Loopback(), 0);
    port = plat::LocalPort(fd);
    plat::ListenTcp(fd, backlog);
  }
  ~Destination() { close(fd); }
  int Accept(int ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    return plat::AcceptTcp(fd, nullptr, nullptr);
  }
};

// ---------------------------------------------------------------------------------------------

class FixRouteUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cfg().loglevel = 10;
    log_.Mark();
  }
  LogTail log_;
};

TEST_F(FixRouteUnitTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<bool(MSocket*)> call;
    const char* line;
  };
  const Case cases[] = {
      {"port 1", [](MSocket* s) { return MSocket::SetFixRouteText(s, "127.0.0.1", 1); },
       "WARNING, invalid parameters for set fix route A"},
      {"short ip", [](MSocket* s) { return MSocket::SetFixRouteText(s, "1.2", 5060); },
       "WARNING, invalid parameters for set fix route A"},
      {"no socket", [](MSocket*) { return MSocket::SetFixRouteText(nullptr, "127.0.0.1", 5060); },
       "WARNING, invalid parameters for set fix route A"},
      {"destination without port",
       [](MSocket* s) { return MSocket::SetFixRoute(s, MAddress("127.0.0.1", 0), MAddress()); },
       "WARNING, invalid parameters for set fix route K"},
      {"finished socket",
       [](MSocket* s) {
         s->State = ssFinalErr;
         return MSocket::SetFixRouteText(s, "127.0.0.1", 5060);
       },
       "WARNING, invalid socket state on set fix route"},
      {"client is the destination",
       [](MSocket* s) { return MSocket::SetFixRouteText(s, "127.0.0.9", 40000); },
       "WARNING, same from to address on set fix route 127.0.0.9:40000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<MSocket>();
    s->RemoteAddress.Set("127.0.0.9", 40000);
    log_.Mark();
    EXPECT_FALSE(c.call(s.get()));
    EXPECT_EQ(log_.Count(c.line), 1);
    EXPECT_EQ(s->RouteRole.load(), 0);
    EXPECT_EQ(s->RouteAddress, nullptr);
    EXPECT_EQ(s->GetRoutePeer(), nullptr);
    EXPECT_EQ(log_.Count("create new forwarder socket"), 0);
  }
  EXPECT_FALSE(MSocket::SetPortForward(nullptr, 80, "127.0.0.1"));
  auto l = std::make_shared<MSocket>();
  EXPECT_TRUE(MSocket::SetPortForward(l.get(), 80, "127.0.0.1"));
  EXPECT_EQ(l->ForwardPort, 80);
  EXPECT_EQ(std::string(l->ForwardIP.c_str()), "127.0.0.1");
}

// Links a and b as a route pair with address copies.
void Pair(const std::shared_ptr<MSocket>& a, const std::shared_ptr<MSocket>& b) {
  a->RouteRole = 1;
  b->RouteRole = 2;
  a->RoutePeer = b;
  b->RoutePeer = a;
  a->RouteAddress = new MAddress("127.0.0.1", 80);
  b->RouteAddress = new MAddress("127.0.0.2", 40000);
}

TEST_F(FixRouteUnitTest, ClearFixRouteUndoesOnePairOnly) {
  // A lone socket: nothing to free.
  auto lone = std::make_shared<MSocket>();
  lone->RouteRole = 1;
  EXPECT_FALSE(MSocket::ClearFixRoute(lone.get(), true));
  EXPECT_TRUE(MSocket::ClearFixRoute(lone.get(), false));
  EXPECT_EQ(lone->RouteRole.load(), 0);

  // Without freeing: roles go, links and copies stay.
  auto a = std::make_shared<MSocket>();
  auto b = std::make_shared<MSocket>();
  Pair(a, b);
  EXPECT_TRUE(MSocket::ClearFixRoute(a.get(), false));
  EXPECT_EQ(a->RouteRole.load(), 0);
  EXPECT_EQ(b->RouteRole.load(), 0);
  EXPECT_EQ(a->GetRoutePeer(), b);
  ASSERT_NE(b->RouteAddress, nullptr);

  // With freeing: both sides lose peer, role and copy.
  EXPECT_TRUE(MSocket::ClearFixRoute(a.get(), true));
  for (auto* s : {a.get(), b.get()}) {
    EXPECT_EQ(s->RouteRole.load(), 0);
    EXPECT_EQ(s->GetRoutePeer(), nullptr);
    EXPECT_EQ(s->RouteAddress, nullptr);
  }

  // A side whose peer already points elsewhere leaves that peer alone.
  auto c = std::make_shared<MSocket>();
  auto d = std::make_shared<MSocket>();
  auto e = std::make_shared<MSocket>();
  Pair(c, d);
  d->RoutePeer = e;
  EXPECT_TRUE(MSocket::ClearFixRoute(c.get(), true));
  EXPECT_EQ(c->GetRoutePeer(), nullptr);
  EXPECT_EQ(c->RouteAddress, nullptr);
  EXPECT_EQ(d->RouteRole.load(), 2);
  EXPECT_EQ(d->GetRoutePeer(), e);
  ASSERT_NE(d->RouteAddress, nullptr);
  EXPECT_EQ(d->RouteAddress->ToString(), "127.0.0.2:40000");
  d->RoutePeer.reset();
}

// ---------------------------------------------------------------------------------------------

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cfg().loglevel = 10;
    Cfg().SocketFirewallLevel = 0;
    log_.Mark();
  }
  void TearDown() override {
    if (listener_) listener_->Destroy(7887, true);
    Cfg().alg_kelo = -1;
    Cfg().SocketFirewallLevel = 2;
  }

  // A forwarding listener of the engine on a free port, towards 127.0.0.1:destPort.
  uint16_t Listen(uint16_t destPort) {
    listener_ = std::make_shared<MSocket>(esg_def_unknown, nullptr, nullptr, "sportfwd");
    EXPECT_TRUE(MSocket::SetPortForward(listener_.get(), destPort, "127.0.0.1"));
    const uint16_t port = qentest::FreePort();
    EXPECT_EQ(listener_->Init(port, esg_other_tcp_server, "127.0.0.1", 0, 1), port);
    return port;
  }

  std::shared_ptr<MSocket> listener_;
  LogTail log_;
};

TEST_F(ForwardTest, ForwarderSendsTheSourceLineFirstThenTheClientsData) {
  struct Case {
    int algKelo;
    bool sourceLine;
    bool holdHandshake;  // the destination's accept queue is full until the client has sent
  };
  const Case cases[] = {{-1, true, true}, {1, true, false}, {0, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algKelo);
    Cfg().alg_kelo = c.algKelo;
    // With a backlog of 0 one waiting connection fills the queue and later handshakes stall.
    Destination dest(c.holdHandshake ? 0 : 16);
    int filler = -1;
    if (c.holdHandshake) {
      filler = plat::OpenTcpSocket();
      ASSERT_EQ(plat::ConnectTcp(filler, Loopback(), dest.port), 0);
    }
    const uint16_t port = Listen(dest.port);
    log_.Mark();

    int client = plat::OpenTcpSocket();
    ASSERT_EQ(plat::ConnectTcp(client, Loopback(), port), 0);
    const uint16_t clientPort = plat::LocalPort(client);
    ASSERT_EQ(send(client, "hello", 5, MSG_NOSIGNAL), 5);
    if (c.holdHandshake) {
      // The data waits in the forwarder's prebuffer until its connect completes.
      ASSERT_TRUE(
          WaitFor([&] { return log_.Count("EVENT,tcp prebuffering 5 (5)") == 1; }, kWait, kPoll));
      int queued = dest.Accept();
      ASSERT_GE(queued, 0);
      close(queued);
      close(filler);
    }
    int server = dest.Accept();
    ASSERT_GE(server, 0);
    const std::string line = "qen-src: 127.0.0.1:" + std::to_string(clientPort) + "\r\n";
    const std::string expected = (c.sourceLine ? line : std::string()) + "hello";
    EXPECT_EQ(ReadSome(server, expected.size()), expected);
    if (c.holdHandshake) {
      EXPECT_EQ(log_.Count("EVENT,tcp seding prebuffered data B 5 [objinfo: noinfo_2237]"), 1);
    }

    // The way back, and more data forward.
    ASSERT_EQ(send(server, "world", 5, MSG_NOSIGNAL), 5);
    EXPECT_EQ(ReadSome(client, 5), "world");
    ASSERT_EQ(send(client, "again", 5, MSG_NOSIGNAL), 5);
    EXPECT_EQ(ReadSome(server, 5), "again");
    // Only the first connection of an address in a minute is logged in full.
    const int logged = &c == &cases[0] ? 1 : 0;
    EXPECT_EQ(log_.Count("EVENT, set port forward from 127.0.0.1:" + std::to_string(clientPort) +
                         " to 127.0.0.1:" + std::to_string(dest.port)),
              logged);
    EXPECT_EQ(log_.Count("EVENT, set fix route to [MSocket forward_sportfwd_TCPclient"), logged);

    // The client goes: the forwarder side is closed for good.
    close(client);
    EXPECT_TRUE(SeesEnd(server));
    close(server);
    listener_->Destroy(7887, true);
    listener_.reset();
  }
}

TEST_F(ForwardTest, ConnectionWhoseRouteCannotBeMadeIsGivenUpAndTheListenerGoesOn) {
  // Port 1 is no forward destination: every accepted connection is destroyed at once.
  const uint16_t port = Listen(1);
  log_.Mark();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    int client = plat::OpenTcpSocket();
    ASSERT_EQ(plat::ConnectTcp(client, Loopback(), port), 0);
    EXPECT_TRUE(SeesEnd(client));
    close(client);
  }
  EXPECT_EQ(log_.Count("EVENT,new tcp client failed to set forward to 127.0.0.1:1 for sportfwd"), 2);
  EXPECT_EQ(log_.Count("WARNING, invalid parameters for set fix route A"), 2);
  EXPECT_EQ(listener_->State.load(), ssListed);
}

}  // namespace
