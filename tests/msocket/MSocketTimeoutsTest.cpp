// Inactivity and lifetime time-outs of a TCP group's connections, on a group without threads and
// a fake clock: the idle terms with their log lines and thresholds (healthy and failing
// sockets), the lifetime limit, the sockets never examined (young, listeners, UDP groups), and
// a timed-out fixed route taking its peer with it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "foundation/Common.h"
#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"
#include "platform/Clock.h"
#include "support/FakeClock.h"
#include "support/SocketTestKit.h"

namespace {

const auto& kEnv =
    qentest::AddEngineEnv({.settingsInFolder = true,
                           .loglevel = 10,
                           .configure = [] { qentest::ProcessFakeClock().Set(900'000'000); },
                           .clock = &qentest::ProcessFakeClock()});

using qentest::CountSocketLog;

// Groups made by the current test; shut down (sockets and lists released) after it.
qentest::HandBuiltGroups g_groups;

std::shared_ptr<MSocketGroup> TcpGroup(int kind = esg_other_tcp_server) {
  auto g = g_groups.Make(kind, kind == esg_other_tcp_server ? "other_tcp_server" : "other_udp");
  g->Lifetime = kind == esg_other_tcp_server ? 240 : 1440;
  return g;
}

class MSocketTimeoutsTest : public ::testing::Test {
 protected:
  void TearDown() override { g_groups.ShutdownAll(); }
};

constexpr uint32_t kNever = 0xFFFFFFFF;

// A listed socket of the group aged `ageMs`, that last wrote / read so long ago (kNever: never).
std::shared_ptr<MSocket> AgedSocket(const std::shared_ptr<MSocketGroup>& g, const std::string& name,
                                    int type, int state, uint64_t ageMs, uint32_t wroteAgo,
                                    uint32_t readAgo) {
  auto s = std::make_shared<MSocket>(g->Kind, nullptr, nullptr, StringEx(name.c_str()));
  s->Group = g;
  s->Type = type;
  EXPECT_TRUE(g->AddSocket(s.get()));
  s->State = state;
  const uint32_t now = plat::Tick();
  s->CreatedTick = now - static_cast<uint32_t>(ageMs);
  s->LastWriteTick = wroteAgo == kNever ? 0 : now - wroteAgo;
  s->LastReadTick = readAgo == kNever ? 0 : now - readAgo;
  return s;
}

// Makes the two sockets a forwarded pair: accepted the client side, forwarder the other.
void Pair(const std::shared_ptr<MSocket>& accepted, const std::shared_ptr<MSocket>& forwarder) {
  std::lock_guard<std::recursive_mutex> a(accepted->RouteLock);
  std::lock_guard<std::recursive_mutex> b(forwarder->RouteLock);
  accepted->RouteRole = 1;
  accepted->RoutePeer = forwarder;
  forwarder->RouteRole = 2;
  forwarder->RoutePeer = accepted;
}

constexpr uint64_t kSec = 1000;
constexpr uint64_t kMin = 60 * kSec;

TEST_F(MSocketTimeoutsTest, IdleTermsAndLifetimeDecideWhichConnectionsGo) {
  struct Case {
    const char* what;
    int type;
    int state;
    int reconnectLimit;
    uint64_t age;
    uint32_t wroteAgo;
    uint32_t readAgo;
    const char* line;  // null: the connection lives on
  } cases[] = {
      {"silent, 19 s", stTCPSrvClient, ssConnected, 0, 19 * kSec, kNever, kNever, nullptr},
      {"silent, 21 s", stTCPSrvClient, ssConnected, 0, 21 * kSec, kNever, kNever,
       "EVENT,msocket timeout. no read or write started in 40 sec"},
      {"failing, silent, 4 s", stTCPSrvClient, ssSendRecvErr, 0, 4 * kSec, kNever, kNever,
       "EVENT,msocket timeout. no read or write started in 8 sec"},
      {"failing, silent, 3.9 s", stTCPSrvClient, ssSendRecvErr, 0, 3900, kNever, kNever, nullptr},
      {"client with budget keeps normal thresholds", stTCPClient, ssConnectFailed, 3, 5 * kSec,
       kNever, kNever, nullptr},
      {"client without budget is failing", stTCPClient, ssConnectFailed, 0, 5 * kSec, kNever,
       kNever, "EVENT,msocket timeout. no read or write started in 8 sec"},
      {"only received, 121 s", stTCPSrvClient, ssRecv, 0, 121 * kSec, kNever, 1 * kSec,
       "EVENT,msocket timeout. no both read and write started in 120 sec"},
      {"only received, 119 s", stTCPSrvClient, ssRecv, 0, 119 * kSec, kNever, 1 * kSec, nullptr},
      {"silent both ways for 401 s", stTCPSrvClient, ssSendRecv, 0, 500 * kSec, 401 * kSec,
       401 * kSec, "EVENT,msocket timeout. no read or write for 400 sec"},
      {"one way silent 1201 s, 30 min old", stTCPSrvClient, ssSendRecv, 0, 30 * kMin, 1201 * kSec,
       300 * kSec, "EVENT,msocket timeout. no both read and write for 1200 sec"},
      {"both ways 100 s ago, 300 min old", stTCPSrvClient, ssSendRecv, 0, 300 * kMin, 100 * kSec,
       100 * kSec, nullptr},
      {"both ways 201 s ago, 300 min old", stTCPSrvClient, ssSendRecv, 0, 300 * kMin, 201 * kSec,
       201 * kSec, "WARNING,socket lifetime timeout 240 minutes"},
      {"listener, silent for hours", stTCPServer, ssListed, 0, 600 * kMin, kNever, kNever, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = TcpGroup();
    const std::string name = "idle" + std::to_string(n++);
    auto s = AgedSocket(g, name, c.type, c.state, c.age, c.wroteAgo, c.readAgo);
    s->ReconnectLimit = c.reconnectLimit;
    g->CheckTimeouts(12000);
    if (c.line == nullptr) {
      EXPECT_LT(s->State.load(), ssClose);
      EXPECT_EQ(g->SocketCount(), 1);
    } else {
      EXPECT_EQ(s->State.load(), ssDestroy);
      EXPECT_EQ(g->SocketCount(), 0);
      Common::FlushLogForTests();
      int found = 0;
      for (const std::string& line : qentest::LogLines(kEnv.Dir())) {
        // The idle lines name the socket; the lifetime line names only the group.
        if (line.find(c.line) != std::string::npos &&
            (line.find("MSocket " + name + " ") != std::string::npos ||
             line.find("lifetime") != std::string::npos)) {
          ++found;
        }
      }
      EXPECT_GE(found, 1);
    }
    s->Destroy(1, true);
  }
}

TEST_F(MSocketTimeoutsTest, UdpGroupsAreNeverTimedOut) {
  for (int kind : {esg_other_udp, esg_other_udp_server, esg_other_udp_client}) {
    SCOPED_TRACE(kind);
    auto g = TcpGroup(kind);
    auto s = AgedSocket(g, "udp", stUDP, ssListed, 2000 * kMin, kNever, kNever);
    g->CheckTimeouts(12000);
    EXPECT_EQ(s->State.load(), ssListed);
    s->Destroy(1, true);
  }
}

TEST_F(MSocketTimeoutsTest, TimedOutForwardingConnectionTakesItsPeer) {
  auto g = TcpGroup();
  auto accepted = AgedSocket(g, "fwdsrc", stTCPSrvClient, ssConnected, 30 * kSec, kNever, kNever);
  auto clients = TcpGroup(esg_other_tcp_client);
  auto forwarder = AgedSocket(clients, "fwddst", stTCPClient, ssConnected, 1 * kSec, 1000, 1000);
  Pair(accepted, forwarder);
  g->CheckTimeouts(12000);
  EXPECT_EQ(accepted->State.load(), ssDestroy);
  EXPECT_GE(forwarder->State.load(), ssClose);
  EXPECT_EQ(CountSocketLog("fwdsrc", "WARNING,destory also fixroutesockB 1"), 1);
  accepted->Destroy(1, true);
  forwarder->Destroy(1, true);
}

// A stranger's idle forwarded connections: past the first of its address in a minute, which
// is logged in full, each time-out line and the route's destroy line are written once a minute
// per source, the next one with the count of those left out.
TEST_F(MSocketTimeoutsTest, IdleForwardedConnectionsOfOneSourceLogOnceAMinute) {
  auto g = TcpGroup();
  auto clients = TcpGroup(esg_other_tcp_client);
  const auto idlePairs = [&](const std::string& name, int n) {
    std::vector<std::shared_ptr<MSocket>> sockets;
    for (int i = 0; i < n; ++i) {
      const std::string id = name + std::to_string(i);
      auto accepted =
          AgedSocket(g, id + "src", stTCPSrvClient, ssSendRecv, 30 * kMin, 500 * kSec, 500 * kSec);
      auto forwarder =
          AgedSocket(clients, id + "dst", stTCPClient, ssSendRecv, 30 * kMin, 500 * kSec, 500 * kSec);
      accepted->RemoteAddress.SetIP("127.0.0.9");
      // The first connection of the address this minute is logged in full.
      accepted->QuietLog = name == "idle-a" && i == 0 ? 0 : 1;
      forwarder->QuietLog = accepted->QuietLog.load();
      Pair(accepted, forwarder);
      sockets.push_back(accepted);
      sockets.push_back(forwarder);
    }
    return sockets;
  };
  const auto lines = [](const std::string& name, const std::string& text) {
    int n = 0;
    for (int i = 0; i < 30; ++i) n += CountSocketLog(name + std::to_string(i) + "src", text);
    return n;
  };
  const std::string timeout = "EVENT,msocket timeout. no read or write for ";
  const std::string destroy = "WARNING,destory also fixroutesockB 1";
  auto first = idlePairs("idle-a", 30);
  g->CheckTimeouts(12000);
  // The full one, and one quiet one.
  EXPECT_EQ(2, lines("idle-a", timeout));
  EXPECT_EQ(2, lines("idle-a", destroy));

  qentest::ProcessFakeClock().Advance(61 * kSec);
  auto second = idlePairs("idle-b", 30);
  g->CheckTimeouts(12000);
  EXPECT_EQ(1, lines("idle-b", timeout));
  EXPECT_EQ(1, lines("idle-b", destroy));
  EXPECT_EQ(2, lines("idle-b", " (28 more like it not logged)"));
  for (auto* group : {&first, &second}) {
    for (auto& s : *group) s->Destroy(1, true);
  }
}

// The forwarder side of a pair counts its lines under the client it serves, also the line of
// the route it takes down with it: two clients' connections to one server each get theirs.
TEST_F(MSocketTimeoutsTest, AForwarderSidesRouteLineCountsUnderItsClient) {
  auto g = TcpGroup();
  auto clients = TcpGroup(esg_other_tcp_client);
  std::vector<std::shared_ptr<MSocket>> sockets;
  for (const char* client : {"127.0.0.6", "127.0.0.7"}) {
    const std::string id = std::string("via") + client;
    auto accepted = AgedSocket(g, id + "src", stTCPSrvClient, ssSendRecv, 1 * kSec, 1000, 1000);
    auto forwarder =
        AgedSocket(clients, id + "dst", stTCPClient, ssSendRecv, 30 * kMin, 500 * kSec, 500 * kSec);
    accepted->RemoteAddress.SetIP(client);
    forwarder->RemoteAddress.SetIP("127.0.0.1");  // the one server both reach
    accepted->QuietLog = 1;
    forwarder->QuietLog = 1;
    Pair(accepted, forwarder);
    {
      std::lock_guard<std::recursive_mutex> lock(forwarder->RouteLock);
      forwarder->RouteAddress = new MAddress(StringEx(client), 40000);
    }
    sockets.push_back(accepted);
    sockets.push_back(forwarder);
  }
  clients->CheckTimeouts(12000);
  for (const char* client : {"127.0.0.6", "127.0.0.7"}) {
    EXPECT_EQ(1, CountSocketLog(std::string("via") + client + "dst",
                                "WARNING,destory also fixroutesockB 2"))
        << client;
  }
  for (auto& s : sockets) s->Destroy(1, true);
}

// A pair whose one side a limiter pauses (blocked, or its read held until the block ends) is
// held up, not idle: neither side times out until the pause is over; both are reset then.
TEST_F(MSocketTimeoutsTest, APairPausedByALimiterDoesNotTimeOut) {
  enum Pause { kBlocked, kReadHeld };
  for (Pause pause : {kBlocked, kReadHeld}) {
    for (bool pausedIsAccepted : {true, false}) {
      SCOPED_TRACE(std::to_string(pause) + (pausedIsAccepted ? " accepted" : " forwarder"));
      auto g = TcpGroup();
      // Silent both ways for 500 s: term 2 would destroy both.
      auto accepted = AgedSocket(g, "pausesrc", stTCPSrvClient, ssSendRecv, 30 * kMin, 500 * kSec, 500 * kSec);
      auto forwarder = AgedSocket(g, "pausedst", stTCPClient, ssSendRecv, 30 * kMin, 500 * kSec, 500 * kSec);
      Pair(accepted, forwarder);
      MSocket& paused = pausedIsAccepted ? *accepted : *forwarder;
      if (pause == kBlocked) {
        paused.BlockedUntil = Common::TickAfter(60000);
      } else {
        paused.ReadPaused = 1;
      }
      g->CheckTimeouts(12000);
      EXPECT_EQ(accepted->State.load(), ssSendRecv);
      EXPECT_EQ(forwarder->State.load(), ssSendRecv);

      // The pause is over: the idle pair goes, and both its ends are cut with a reset.
      paused.BlockedUntil = 0;
      paused.ReadPaused = 0;
      g->CheckTimeouts(12000);
      EXPECT_GE(accepted->State.load(), ssClose);
      EXPECT_GE(forwarder->State.load(), ssClose);
      EXPECT_EQ(accepted->AbortiveClose.load(), 1);
      EXPECT_EQ(forwarder->AbortiveClose.load(), 1);
      accepted->Destroy(1, true);
      forwarder->Destroy(1, true);
    }
  }
}

}  // namespace
