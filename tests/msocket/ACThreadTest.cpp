// The accept/connect table and its thread: the checks of StartEventMonitor, a table of any size,
// a failed listen, the start-up checks of the thread, accepted connections of a real listener
// (their set-up, states and data) and the firewall limits on new connections. Everything runs
// over 127.0.0.0/8.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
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

uint32_t Ip(const char* text) { return inet_addr(text); }

// Accepted sockets keep calling their owner (late states on the group thread) after a test
// ends, so the recorders live as long as the process.
Events& NewEvents() {
  static auto* all = new std::vector<std::unique_ptr<Events>>();
  all->push_back(std::make_unique<Events>());
  return *all->back();
}

// A blocking client connection from `from` to 127.0.0.1:port.
int ConnectFrom(const char* from, uint16_t port) {
  int fd = plat::OpenTcpSocket();
  EXPECT_TRUE(plat::BindIpv4(fd, Ip(from), 0));
  EXPECT_EQ(plat::ConnectTcp(fd, Ip("127.0.0.1"), port), 0);
  return fd;
}

// The peer closed (or reset) a connection on which it never sends anything.
bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char b;
  return recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// ---------------------------------------------------------------------------------------------
// The table on a private group of the server kind that is never started (it is not the
// process's server group, so its thread only waits and compacts).

class ACTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cfg().loglevel = 10;
    group_ = std::make_shared<MSocketGroup>(esg_other_tcp_server);
    group_->Name = "other_tcp_server";
    log_.Mark();
  }
  void TearDown() override { qentest::ReleaseUnstartedGroup(*group_, sockets_, true); }

  // A bound TCP listener of the private group as MSocket::Create leaves it before the table.
  std::shared_ptr<MSocket> Listener(int fd = -1) {
    auto s = std::make_shared<MSocket>(esg_other_tcp_server, nullptr, nullptr, "lst");
    if (fd < 0) {
      fd = plat::OpenTcpSocket();
      plat::BindIpv4(fd, Ip("127.0.0.1"), 0);
    }
    s->Group = group_;
    s->Type = stTCPServer;
    s->Handle = fd;
    s->LocalAddress.Set("127.0.0.1", plat::LocalPort(fd));
    s->State = ssBind;
    sockets_.push_back(s);
    return s;
  }

  std::shared_ptr<MSocketGroup> group_;
  std::vector<std::shared_ptr<MSocket>> sockets_;
  LogTail log_;
};

TEST_F(ACTableTest, StartEventMonitorChecksTheSocketFirst) {
  struct Case {
    const char* name;
    std::function<void(MSocket&)> spoil;
    const char* line;
  };
  const Case cases[] = {
      {"bad mark", [](MSocket& s) { s.Mark = 0; }, "ERROR,invalid magicval for StartEventMonitor"},
      {"no group", [](MSocket& s) { s.Group.reset(); }, "ERROR,invalid msocketgroup for StartEventMonitor"},
      {"udp", [](MSocket& s) { s.Type = stUDP; }, "ERROR,invalid esockettype for StartEventMonitor"},
      {"accepted", [](MSocket& s) { s.Type = stTCPSrvClient; },
       "ERROR,invalid esockettype for StartEventMonitor"},
      {"no OS socket", [](MSocket& s) { s.Handle = plat::kInvalidSocket; },
       "ERROR,invalid socket on StartEventMonitor"},
      {"failed", [](MSocket& s) { s.State = ssConnectFailed; }, "ERROR,invalid state1 for StartEventMonitor"},
      {"not bound", [](MSocket& s) { s.State = ssInitBegin2; }, "ERROR,invalid state2 for StartEventMonitor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Listener();
    const int fd = s->Handle.load();
    c.spoil(*s);
    log_.Mark();
    EXPECT_FALSE(s->StartEventMonitor());
    EXPECT_EQ(log_.Count(c.line), 1);
    EXPECT_EQ(s->InACList.load(), 0);
    s->Mark = kMSocketMark;
    s->Group = group_;
    s->Handle = fd;
  }
  EXPECT_EQ(group_->ACList.SlotCount.load(), 0u);
  EXPECT_EQ(group_->ACSelector->Count(), 0u);
  EXPECT_EQ(group_->ACThreadHandle, nullptr);

  // A socket already in the table passes at once, whatever its state.
  auto in = Listener();
  in->InACList = 1;
  in->State = ssClose;
  EXPECT_TRUE(in->StartEventMonitor());
  in->InACList = 0;
}

TEST_F(ACTableTest, TableTakesAnyNumberOfSocketsAndOneThread) {
  // Far beyond the 64 handles of a multiple-event wait.
  constexpr int kListeners = 300;
  for (int i = 0; i < kListeners; ++i) {
    ASSERT_TRUE(Listener()->StartEventMonitor()) << i;
  }
  EXPECT_EQ(group_->ACList.SlotCount.load(), static_cast<uint32_t>(kListeners));
  EXPECT_EQ(log_.Count("ERROR,max accept event slot reached"), 0);
  ASSERT_NE(group_->ACThreadHandle, nullptr);
  EXPECT_NE(group_->ACThreadId.load(), 0u);

  // A slot given back leaves the table at once, its event with it; the others keep theirs.
  auto leaving = sockets_[5];
  leaving->StopEventMonitor(5);
  EXPECT_EQ(group_->ACList.SlotCount.load(), static_cast<uint32_t>(kListeners - 1));
  EXPECT_EQ(group_->ACSelector->Count(), static_cast<size_t>(kListeners - 1));
  EXPECT_EQ(group_->ACSlotSocket(5), sockets_[6]);
  EXPECT_EQ(leaving->InACList.load(), 0);
  EXPECT_TRUE(leaving->StartEventMonitor());
  EXPECT_EQ(group_->ACSlotSocket(kListeners - 1), leaving) << "a new slot is appended";

  // Closing the OS socket takes it out of the table first.
  sockets_[0]->CloseOsHandle();
  EXPECT_EQ(sockets_[0]->InACList.load(), 0);
  EXPECT_EQ(sockets_[0]->Handle.load(), plat::kInvalidSocket);
  EXPECT_EQ(group_->ACSelector->Count(), static_cast<size_t>(kListeners - 1));
}

TEST_F(ACTableTest, FailedListenLeavesNothingBehind) {
  // listen() refuses a datagram socket.
  int udp = plat::OpenUdpSocket();
  ASSERT_TRUE(plat::BindIpv4(udp, Ip("127.0.0.1"), 0));
  const uint16_t port = plat::LocalPort(udp);
  auto s = Listener(udp);
  EXPECT_FALSE(s->StartEventMonitor());
  EXPECT_EQ(log_.Count("ERROR,cannot listen on 127.0.0.1:" + std::to_string(port) + " lasterr: "), 1);
  EXPECT_EQ(s->InACList.load(), 0);
  EXPECT_EQ(group_->ACList.SlotCount.load(), 0u);
  EXPECT_EQ(group_->ACSelector->Count(), 0u);
  EXPECT_EQ(group_->ACThreadHandle, nullptr);
}

TEST_F(ACTableTest, ThreadRefusesToRunWithoutItsContext) {
  auto listener = Listener();
  auto stopping = std::make_shared<MSocketGroup>(esg_other_tcp_server);
  stopping->Stopping = true;
  struct Case {
    const char* name;
    std::function<std::shared_ptr<TRecThreadData>()> record;
    const char* line;
  };
  const Case cases[] = {
      {"no record", [] { return std::shared_ptr<TRecThreadData>(); },
       "ERROR,no context for ACThread [objinfo: noinfo_1225]"},
      {"no socket", [&] { return std::make_shared<TRecThreadData>(group_.get()); },
       "ERROR,no serversocket for ACThread [objinfo: noinfo_1226]"},
      {"no group",
       [&] {
         auto r = std::make_shared<TRecThreadData>(nullptr);
         r->ListenSocket = listener;
         return r;
       },
       "ERROR,no msocketgroup for ACThread [objinfo: noinfo_1227]"},
      {"group stopping",
       [&] {
         auto r = std::make_shared<TRecThreadData>(stopping.get());
         r->ListenSocket = listener;
         return r;
       },
       "EVENT,iocp ret after socketgroup terminated at begin [objinfo: noinfo_1228]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Mark();
    std::shared_ptr<TRecThreadData> record = c.record();
    EXPECT_EQ(ACThread(record.get()), 1u);
    EXPECT_EQ(log_.Count(c.line), 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Real listeners of the process's server group.

class AcceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cfg().loglevel = 10;
    log_.Mark();
    listener_ = std::make_shared<MSocket>(esg_other_tcp_server, &Events::Record, &events_, "adm");
    port_ = qentest::FreePort();
    ASSERT_EQ(listener_->Init(port_, esg_other_tcp_server, "127.0.0.1", 0, 1), port_);
    group_ = listener_->Group;
    ASSERT_EQ(group_.get(), SocketGroups.Get(esg_other_tcp_server).get());
  }
  void TearDown() override {
    for (int fd : clients_) close(fd);
    clients_.clear();
    // Accepted connections close when their clients do; then the listener goes.
    EXPECT_TRUE(WaitFor([&] { return Accepted().empty(); }, kWait, kPoll));
    listener_->Destroy(7887, true);
    Configure([](MSocketGroup& g) {
      g.MaxConnections = 30000;
      g.IpIntervalLimit = 200;
    });
    Cfg().SocketFirewallLevel = 2;
  }

  // Changes the group's limits under the table lock, which the accept/connect thread takes
  // before every pass: the thread sees the new values at its next accept.
  void Configure(const std::function<void(MSocketGroup&)>& change) {
    std::lock_guard<std::mutex> lock(group_->ACListLock);
    change(*group_);
    group_->LastIp.Clear();
    group_->LastAddress.Clear();
    group_->IpIntervalCount = 0;
    group_->IpHourCount = 0;
    group_->AddressIntervalCount = 0;
    group_->AddressHourCount = 0;
  }

  // The live connections this listener accepted.
  std::vector<std::shared_ptr<MSocket>> Accepted() {
    std::vector<std::shared_ptr<MSocket>> out;
    for (auto& s : group_->SocketsSnapshot()) {
      if (s && s->Parent == listener_ && s->State.load() < ssFinalErr) out.push_back(s);
    }
    return out;
  }

  // Connects from `from`; true when the connection was accepted, false when it was refused.
  bool Attempt(const char* from) {
    const int before = events_.Accepted(listener_.get());
    int fd = ConnectFrom(from, port_);
    clients_.push_back(fd);
    EXPECT_TRUE(
        WaitFor([&] { return events_.Accepted(listener_.get()) > before || PeerClosed(fd); }, kWait,
                kPoll));
    return events_.Accepted(listener_.get()) > before;
  }

  Events& events_ = NewEvents();
  std::shared_ptr<MSocket> listener_;
  std::shared_ptr<MSocketGroup> group_;
  uint16_t port_ = 0;
  std::vector<int> clients_;
  LogTail log_;
};

TEST_F(AcceptTest, AcceptedConnectionTakesItsListenersSetUpAndDeliversData) {
  EXPECT_EQ(listener_->State.load(), ssListed);
  EXPECT_EQ(listener_->InACList.load(), 1);
  int client = ConnectFrom("127.0.0.2", port_);
  clients_.push_back(client);
  ASSERT_TRUE(WaitFor([&] { return events_.Accepted(listener_.get()) == 1; }, kWait, kPoll));
  std::vector<std::shared_ptr<MSocket>> accepted = Accepted();
  ASSERT_EQ(accepted.size(), 1u);
  const std::shared_ptr<MSocket>& s = accepted[0];
  EXPECT_EQ(std::string(s->Name.c_str()), "adm_TCPclient");
  EXPECT_EQ(s->Type.load(), stTCPSrvClient);
  EXPECT_EQ(s->Kind.load(), esg_other_tcp_server);
  EXPECT_EQ(s->Owner, static_cast<void*>(&events_));
  EXPECT_EQ(std::string(s->RemoteAddress.IP().c_str()), "127.0.0.2");
  EXPECT_EQ(s->RemoteAddress.Port.load(), plat::LocalPort(client));
  EXPECT_EQ(s->GetLocalPort(), port_);
  EXPECT_EQ(s->InACList.load(), 0);
  EXPECT_EQ(events_.Of(s.get()), (std::vector<int>{ssBind, ssListed, ssConnected}));
  EXPECT_EQ(log_.Count("EVENT,new tcp client connected for adm [objinfo: noinfo_1256]"), 1);

  ASSERT_EQ(send(client, "ping", 4, MSG_NOSIGNAL), 4);
  EXPECT_TRUE(WaitFor([&] { return events_.Data() == "ping"; }, kWait, kPoll));

  // A second pending connection is taken by a later accept event.
  int c2 = ConnectFrom("127.0.0.1", port_);
  int c3 = ConnectFrom("127.0.0.1", port_);
  clients_.push_back(c2);
  clients_.push_back(c3);
  EXPECT_TRUE(WaitFor([&] { return events_.Accepted(listener_.get()) == 3; }, kWait, kPoll));

  // The client goes: so does its connection.
  close(client);
  clients_.erase(clients_.begin());
  EXPECT_TRUE(WaitFor([&] { return s->State.load() >= ssClose; }, kWait, kPoll));
}

TEST_F(AcceptTest, FirewallLimitsNewConnections) {
  struct Case {
    const char* name;
    int firewall;
    std::function<void(MSocketGroup&, int)> limits;  // with the group's socket count
    std::vector<const char*> from;
    std::vector<bool> accepted;
    const char* refusal;
  };
  const char* a = "127.0.0.1";
  const char* b = "127.0.0.3";
  const char* c5 = "127.0.0.5";
  const Case cases[] = {
      {"a run from one ip", 2, [](MSocketGroup& g, int) { g.IpIntervalLimit = 2; }, {a, a, a, a},
       {true, true, true, false},
       "WARNING,(firewall) new connection rejected because subs max new connection per ival exceed for "
       "this ip 3 other_tcp_server"},
      // Refused again, but named in the log once a minute per address and limit.
      {"the same ip within the minute", 2, [](MSocketGroup& g, int) { g.IpIntervalLimit = 2; },
       {b, a, a, a, a}, {true, true, true, true, false}, nullptr},
      {"another ip starts a new run", 2, [](MSocketGroup& g, int) { g.IpIntervalLimit = 2; },
       {c5, c5, b, c5, c5, c5, c5}, {true, true, true, true, true, true, false},
       "per ival exceed for this ip 3"},
      {"firewall off", 0, [](MSocketGroup& g, int) { g.IpIntervalLimit = 2; }, {a, a, a, a, a},
       {true, true, true, true, true}, nullptr},
      {"group full", 2,
       [](MSocketGroup& g, int count) {
         g.IpIntervalLimit = 200;
         g.MaxConnections = count + 1;
       },
       {a, b}, {true, false},
       "WARNING,(firewall) new connection rejected because max connection count exceed for this group "},
  };
  // Connections of an earlier case stay in the group's list for a moment after they end: the
  // group-full case counts from the list, so each case starts once it is back to this size.
  const int idleCount = group_->SocketCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitFor([&] { return Accepted().empty() && group_->SocketCount() == idleCount; },
                        kWait, kPoll));
    Cfg().SocketFirewallLevel = c.firewall;
    const int count = group_->SocketCount();
    Configure([&](MSocketGroup& g) { c.limits(g, count); });
    log_.Mark();
    for (size_t i = 0; i < c.from.size(); ++i) {
      EXPECT_EQ(Attempt(c.from[i]), c.accepted[i]) << "connection " << i;
    }
    if (c.refusal != nullptr) {
      EXPECT_EQ(log_.Count(c.refusal), 1);
    }
    EXPECT_EQ(log_.Count("(firewall)"), c.refusal != nullptr ? 1 : 0);
    for (int fd : clients_) close(fd);
    clients_.clear();
  }
}

}  // namespace
