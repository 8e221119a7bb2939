// Outgoing TCP connections over 127.0.0.1: the checks of Connect and connectB, the OS socket
// kept by a first connect and replaced by every later one, the outcome of a refused connect by
// reconnect budget, and the group's reconnect pass (schedule, budget and the sockets it must
// leave alone). The sockets live in a private group of the client kind that is never started,
// so only its accept/connect thread runs and the test drives the reconnect pass itself; time
// moves by back-dating StateTick.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
using Events = qentest::SocketEvents;

using qentest::WaitFor;

// Waits of this program: up to 3 s, polled every 5 ms.
constexpr std::chrono::milliseconds kWait{3000};
constexpr std::chrono::milliseconds kPoll{5};

uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

// A port on 127.0.0.1 where a connect is refused (bound, never listening).
struct DeadPort {
  int fd = plat::OpenTcpSocket();
  uint16_t port = 0;
  DeadPort() {
    plat::BindIpv4(fd, Loopback(), 0);
    port = plat::LocalPort(fd);
  }
  ~DeadPort() { close(fd); }
};

// A listening server on 127.0.0.1 that never accepts (the kernel completes the handshakes).
struct Server {
  int fd = plat::OpenTcpSocket();
  uint16_t port = 0;
  Server() {
    plat::BindIpv4(fd, Loopback(), 0);
    port = plat::LocalPort(fd);
    plat::ListenTcp(fd, 64);
  }
  ~Server() { close(fd); }
};

ino_t Inode(int fd) {
  struct stat st {};
  fstat(fd, &st);
  return st.st_ino;
}

class MSocketConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cfg().loglevel = 10;
    group_ = std::make_shared<MSocketGroup>(esg_other_tcp_client);
    group_->Name = "other_tcp_client";
    group_->ReconnectMax = 6;
    // A completion port without workers: connected sockets can start their reads.
    ASSERT_TRUE(group_->CreateIOCPPort());
    log_.Mark();
  }
  void TearDown() override { qentest::ReleaseUnstartedGroup(*group_, sockets_, false); }

  // A TCP client of the private group as MSocket::Create leaves it: Listed, bound by the system.
  std::shared_ptr<MSocket> Client() {
    auto s = std::make_shared<MSocket>(esg_other_tcp_client, &Events::Record, &events_, "client");
    s->Group = group_;
    s->Type = stTCPClient;
    s->Handle = plat::OpenTcpSocket();
    s->SetSocketOptions();
    EXPECT_GE(s->Bind(1), 0);
    EXPECT_TRUE(group_->AddSocket(s.get()));
    sockets_.push_back(s);
    return s;
  }

  // Connects s to 127.0.0.1:port and waits until the accept/connect thread has judged it.
  void ConnectAndWait(const std::shared_ptr<MSocket>& s, uint16_t port) {
    MAddress target("127.0.0.1", port);
    s->Connect(&target);
    ASSERT_TRUE(WaitFor(
        [&] {
          int st = s->State.load();
          return st == ssConnected || st == ssConnectFailed || st >= ssClose;
        },
        kWait, kPoll));
    // The owner hears of a state after it is entered: wait for the callback to catch up.
    ASSERT_TRUE(WaitFor([&] { return LastEvent(s) == s->State.load(); }, kWait, kPoll));
  }

  // The last event the owner callback got for the socket (0 before any).
  int LastEvent(const std::shared_ptr<MSocket>& s) {
    const std::vector<int> seen = events_.Of(s.get());
    return seen.empty() ? 0 : seen.back();
  }

  std::shared_ptr<MSocketGroup> group_;
  std::vector<std::shared_ptr<MSocket>> sockets_;
  Events events_;
  LogTail log_;
};

TEST_F(MSocketConnectTest, ConnectRefusesBadTargetsAndSocketsWithoutTouchingThem) {
  struct Case {
    const char* name;
    std::function<void(MSocket&)> spoil;
    const char* ip;
    int port;
    const char* line;
  };
  const Case cases[] = {
      {"port 1", nullptr, "127.0.0.1", 1, "ERROR,invalid address for connect 127.0.0.1:0"},
      {"any address", nullptr, "0.0.0.0", 5060, "ERROR,invalid address for connect 0.0.0.0:5060"},
      {"broadcast", nullptr, "255.255.255.255", 5060,
       "ERROR,invalid address for connect 255.255.255.255:5060"},
      {"no group", [](MSocket& s) { s.Group.reset(); }, "127.0.0.1", 5060,
       "ERROR,invalid msocketgroup for connect"},
      {"no OS socket", [](MSocket& s) { s.Handle = plat::kInvalidSocket; }, "127.0.0.1", 5060,
       "ERROR,invalid socket on connect"},
      {"closed", [](MSocket& s) { s.State = ssClose; }, "127.0.0.1", 5060,
       "ERROR,invalid state1 for connect"},
      {"not created", [](MSocket& s) { s.State = ssBind; }, "127.0.0.1", 5060,
       "ERROR,invalid state2 for connect"},
      {"udp", [](MSocket& s) { s.Type = stUDP; }, "127.0.0.1", 5060,
       "ERROR,invalid esockettype for connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Client();
    const int fd = s->Handle.load();
    if (c.spoil) c.spoil(*s);
    const int state = s->State.load();
    log_.Mark();
    MAddress target(c.ip, c.port);
    EXPECT_FALSE(s->Connect(&target));
    EXPECT_EQ(log_.Count(c.line), 1);
    EXPECT_EQ(s->State.load(), state);
    EXPECT_TRUE(s->RemoteAddress.IP().IsEmpty());
    EXPECT_EQ(s->InACList.load(), 0);
    EXPECT_EQ(s->ConnectPhase.load(), 0);
    // Put the socket back together for its finalisation.
    s->Group = group_;
    if (!IsValidSocket(s->Handle.load())) close(fd);
  }
  EXPECT_EQ(group_->NewConnections.load(), 0);
}

TEST_F(MSocketConnectTest, ConnectBLeavesASocketThatIsStillConnectingAlone) {
  struct Case {
    uint32_t age;
    const char* line;
  };
  const Case cases[] = {{14000, "ERROR,already connecting state for connectB"},
                        {15000, "ERROR,invalid parameter for connectB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    auto s = Client();
    s->RemoteAddress.Set("127.0.0.1", 5060);
    s->State = ssConnecting;
    const uint32_t tick = GetTick() - c.age;
    s->StateTick = tick;
    log_.Mark();
    EXPECT_FALSE(s->connectB());
    EXPECT_EQ(log_.Count(c.line), 1);
    EXPECT_EQ(s->State.load(), ssConnecting);
    EXPECT_EQ(s->StateTick.load(), tick);
    EXPECT_EQ(s->InACList.load(), 0);
  }
  EXPECT_EQ(group_->NewConnections.load(), 0);
}

TEST_F(MSocketConnectTest, FirstConnectKeepsTheFreshSocketAndEveryLaterOneReplacesIt) {
  Server server;
  auto s = Client();
  const ino_t fresh = Inode(s->Handle.load());
  ConnectAndWait(s, server.port);
  ASSERT_EQ(s->State.load(), ssConnected);
  EXPECT_EQ(Inode(s->Handle.load()), fresh);
  EXPECT_EQ(s->ConnectPhase.load(), 4);
  EXPECT_EQ(s->InACList.load(), 0) << "a completed connect leaves the table";
  EXPECT_EQ(events_.Of(s.get()), (std::vector<int>{ssListed, ssConnecting, ssConnected}));
  EXPECT_EQ(log_.Count("EVENT,tcp client socket connected MSocket client"), 1);
  EXPECT_EQ(group_->NewConnections.load(), 1);

  // Connecting again replaces the OS socket. The old connection, closed by us, still holds
  // its local port, so the new socket must not ask for that port again.
  const int oldPort = s->LocalAddress.Port.load();
  ASSERT_GT(oldPort, 1);
  ConnectAndWait(s, server.port);
  ASSERT_EQ(s->State.load(), ssConnected);
  EXPECT_NE(Inode(s->Handle.load()), fresh);
  EXPECT_NE(s->LocalAddress.Port.load(), oldPort);
  EXPECT_EQ(log_.Count("WARNING,cannot bind"), 0);

  // A connect that is under way is started afresh: back to InitDone, then a new OS socket.
  auto t = Client();
  t->State = ssConnecting;
  t->ConnectPhase = 1;
  const ino_t old = Inode(t->Handle.load());
  log_.Mark();
  ConnectAndWait(t, server.port);
  ASSERT_EQ(t->State.load(), ssConnected);
  EXPECT_NE(Inode(t->Handle.load()), old);
  EXPECT_EQ(events_.Of(t.get()),
            (std::vector<int>{ssListed, ssInitDone, ssConnecting, ssInitBegin2, ssInitDone, ssConnecting,
                              ssConnected}));
  EXPECT_EQ(log_.Count("EVENT,ReinitForConnect [objinfo: MSocket client"), 1);
}

TEST_F(MSocketConnectTest, RefusedConnectIsQuietRetriedOrGivenUpByTheBudget) {
  enum Outcome { kQuiet, kRetry, kGivenUp };
  struct Case {
    int limit, count, max;
    Outcome outcome;
  };
  const Case cases[] = {
      {3, 0, 6, kQuiet},      {3, 2, 6, kQuiet},       {3, 3, 6, kGivenUp}, {0, 0, 6, kGivenUp},
      {6, 6, 6, kGivenUp},    {999, 4, 999, kQuiet},   {999, 5, 999, kRetry}, {999, 10, 999, kRetry},
      {999, 6, 999, kQuiet},  {10, 6, 6, kGivenUp},
  };
  DeadPort dead;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << "/" << c.count << "/" << c.max);
    group_->ReconnectMax = c.max;
    auto s = Client();
    s->ReconnectLimit = c.limit;
    s->ReconnectCount = c.count;
    log_.Mark();
    ConnectAndWait(s, dead.port);
    const std::string target = "127.0.0.1:" + std::to_string(dead.port);
    switch (c.outcome) {
      case kQuiet:
        EXPECT_EQ(s->State.load(), ssConnectFailed);
        EXPECT_EQ(s->InACList.load(), 1) << "a quiet failure keeps its slot";
        EXPECT_EQ(log_.Count("WARNING,socket cannot connect to " + target + " lasterr: 10061"), 1);
        EXPECT_EQ(log_.Count("definitely"), 0);
        break;
      case kRetry:
        EXPECT_EQ(s->State.load(), ssConnectFailed);
        EXPECT_EQ(s->InACList.load(), 0);
        EXPECT_EQ(log_.Count("WARNING,socket definitely cannot connect to " + target), 1);
        break;
      case kGivenUp: {
        // Giving up closes the socket after the failure was reported.
        EXPECT_TRUE(WaitFor([&] { return LastEvent(s) >= ssClose; }, kWait, kPoll));
        EXPECT_GE(s->State.load(), ssClose);
        EXPECT_EQ(s->InACList.load(), 0);
        EXPECT_EQ(log_.Count("WARNING,socket definitely cannot connect to " + target), 1);
        const std::vector<int> seen = events_.Of(s.get());
        const std::vector<int> end = {ssConnectFailed, ssFinalErr, ssClose};
        EXPECT_NE(std::search(seen.begin(), seen.end(), end.begin(), end.end()), seen.end());
        break;
      }
    }
    EXPECT_EQ(s->ConnectPhase.load(), 2);
  }
}

TEST_F(MSocketConnectTest, ReconnectPassBacksOffAndSpendsTheBudget) {
  DeadPort dead;
  auto s = Client();
  s->SetReconnectCount(3);
  ConnectAndWait(s, dead.port);
  ASSERT_EQ(s->State.load(), ssConnectFailed);

  // Not due yet: the first delay is one second after the failure.
  group_->ReconnectClients();
  EXPECT_EQ(s->ReconnectCount.load(), 0);

  for (int round = 1; round <= 3; ++round) {
    ASSERT_EQ(s->State.load(), ssConnectFailed);
    s->StateTick = GetTick() - 31000;
    log_.Mark();
    group_->ReconnectClients();
    EXPECT_EQ(s->ReconnectCount.load(), round);
    EXPECT_EQ(log_.Count("EVENT,msocket reconnect attempt after " + std::to_string(round * 1000) +
                         " msec. reconnectcount: " + std::to_string(round) + " from 3 6 MSocket client"),
              1);
    ASSERT_TRUE(WaitFor(
        [&] {
          int st = s->State.load();
          return st == ssConnectFailed || st >= ssClose;
        },
        kWait, kPoll));
  }
  // The third reconnect (four attempts in all) is the last: once its attempt failed, the
  // socket is closed (the wait above may have seen the failure before the close).
  EXPECT_TRUE(WaitFor([&] { return s->State.load() >= ssClose; }, kWait, kPoll));
  EXPECT_GE(s->State.load(), ssClose);
  EXPECT_EQ(log_.Count("WARNING,socket definitely cannot connect to"), 1);
  s->StateTick = GetTick() - 31000;
  group_->ReconnectClients();
  EXPECT_EQ(s->ReconnectCount.load(), 3);
}

TEST_F(MSocketConnectTest, ReconnectPassLeavesAloneWhatItMustNotTake) {
  // No connect is ever started here, so no accept/connect thread runs and the table can be
  // filled by hand.
  auto due = [&](const std::shared_ptr<MSocket>& s, int state) {
    s->RemoteAddress.Set("127.0.0.1", 5060);
    s->SetReconnectCount(3);
    s->State = state;
    s->StateTick = GetTick() - 31000;
  };
  auto noBudget = Client();
  due(noBudget, ssConnectFailed);
  noBudget->ReconnectLimit = 0;
  auto failedAtOnce = Client();
  due(failedAtOnce, ssSendRecvErr);
  auto notDue = Client();
  due(notDue, ssTmpClose);
  notDue->StateTick = GetTick();
  auto peer = std::make_shared<MSocket>();  // the accepted side of a route: not active
  auto orphan = Client();
  due(orphan, ssConnectFailed);
  orphan->RouteRole = 2;
  orphan->RoutePeer = peer;

  log_.Mark();
  group_->ReconnectClients();
  EXPECT_EQ(noBudget->ReconnectCount.load(), 0);
  EXPECT_EQ(failedAtOnce->ReconnectCount.load(), 0);
  EXPECT_EQ(notDue->ReconnectCount.load(), 0);
  // The forwarder side of a route whose client side is gone spends its budget unconnected.
  EXPECT_EQ(orphan->ReconnectCount.load(), 1);
  EXPECT_EQ(orphan->State.load(), ssConnectFailed);
  EXPECT_EQ(log_.Count("reconnect attempt"), 0);
  EXPECT_EQ(group_->ACThreadHandle, nullptr);
  orphan->RoutePeer.reset();
  orphan->ReconnectLimit = 0;
}

}  // namespace
