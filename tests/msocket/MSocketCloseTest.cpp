// Closing and destroying engine sockets on a group without threads, driven by a fake clock: the
// owner's close and destroy, the close guard, the reconnectable client's temporary close, the
// error threshold of MSocket::CheckErrors, the delete list's randomised steps up to the final
// delete (normal and while the group stops), and the destructor of a socket that never joined
// its group.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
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
                           .configure = [] { qentest::ProcessFakeClock().Set(5'000'000); },
                           .clock = &qentest::ProcessFakeClock()});

qentest::FakeClock& Clock() { return qentest::ProcessFakeClock(); }

using qentest::CountSocketLog;

// Events seen by the owner callback, by socket name.
std::mutex g_eventsLock;
std::vector<std::pair<std::string, int>> g_events;

void Record(void*, int event, MSocketData* block) {
  std::lock_guard<std::mutex> lock(g_eventsLock);
  g_events.emplace_back(block && block->Socket ? block->Socket->Name.c_str() : "", event);
}

std::vector<int> EventsOf(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_eventsLock);
  std::vector<int> out;
  for (const auto& [n, e] : g_events) {
    if (n == name) out.push_back(e);
  }
  return out;
}

// Groups made by the current test; shut down (sockets and lists released) after it.
qentest::HandBuiltGroups g_groups;

// A group record with its lists and locks but no threads.
std::shared_ptr<MSocketGroup> BareGroup(int kind) { return g_groups.Make(kind, "testgroup"); }

class MSocketCloseTest : public ::testing::Test {
 protected:
  void TearDown() override { g_groups.ShutdownAll(); }
};

// A socket of the group with an OS socket of its own, entered in the group's list (Listed).
std::shared_ptr<MSocket> ListedSocket(const std::shared_ptr<MSocketGroup>& g, int type,
                                      const std::string& name, MSocketCallback cb = nullptr) {
  auto s = std::make_shared<MSocket>(g->Kind, cb, nullptr, StringEx(name.c_str()));
  s->Group = g;
  s->Type = type;
  s->Handle = ::socket(AF_INET, (type == stUDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  EXPECT_TRUE(g->AddSocket(s.get()));
  return s;
}

// Runs the delete list after `ms` more milliseconds.
void PassAfter(MSocketGroup& g, uint32_t ms) {
  Clock().Advance(ms);
  g.ProcessDeleteList();
}

TEST_F(MSocketCloseTest, OwnerCloseWithReasonZeroClosesAndQueuesForDeletion) {
  auto g = BareGroup(esg_other_udp);
  auto s = ListedSocket(g, stUDP, "close0");
  s->Close(0);

  EXPECT_EQ(s->State.load(), ssOnDestroyList);
  EXPECT_EQ(s->InUse.load(), 2);
  EXPECT_FALSE(IsValidSocket(s->Handle.load()));
  EXPECT_EQ(g->SocketCount(), 0);
  EXPECT_EQ(g->DeleteRequestCount(), 1);
  EXPECT_EQ(CountSocketLog("close0", "EVENT,close intern called from 8888"), 1);
  EXPECT_EQ(CountSocketLog("close0", "EVENT,really close 8888"), 1);

  // A closed socket: a second close changes nothing and reports success.
  EXPECT_TRUE(s->CloseIntern(77, false, false, false));
  EXPECT_EQ(CountSocketLog("close0", "EVENT,close intern called from"), 1);
  EXPECT_EQ(g->DeleteRequestCount(), 1);
}

TEST_F(MSocketCloseTest, CloseGuardIgnoresClosesWhileOneIsRecent) {
  auto g = BareGroup(esg_other_udp);
  auto s = ListedSocket(g, stUDP, "guard");
  s->CloseTick = plat::Tick() - 1000;  // a close began 1 s ago (and did not finish)
  EXPECT_TRUE(s->CloseIntern(5, false, false, false));
  EXPECT_EQ(s->State.load(), ssListed);
  EXPECT_TRUE(IsValidSocket(s->Handle.load()));

  s->CloseTick = plat::Tick() - 3000;  // that one is stale now
  EXPECT_TRUE(s->CloseIntern(5, false, false, false));
  EXPECT_EQ(s->State.load(), ssOnDestroyList);
  EXPECT_EQ(s->CloseTick.load(), 0u);
}

TEST_F(MSocketCloseTest, ReconnectableClientOnlyClosesForAWhile) {
  struct Case {
    int reconnectCount;
    bool final;
    int want;
  } cases[] = {
      {0, false, ssTmpClose},  // budget left: the reconnect pass takes it up again
      {6, false, ssOnDestroyList},
      {0, true, ssOnDestroyList},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    auto g = BareGroup(esg_other_tcp_client);
    g->ReconnectMax = 6;
    auto s = ListedSocket(g, stTCPClient, "client" + std::to_string(n++));
    s->State = ssConnected;
    s->ReconnectLimit = 3;
    s->ReconnectCount = c.reconnectCount;
    EXPECT_TRUE(s->CloseIntern(4, c.final, false, false));
    EXPECT_EQ(s->State.load(), c.want);
    const bool kept = c.want == ssTmpClose;
    EXPECT_EQ(IsValidSocket(s->Handle.load()), kept);
    EXPECT_EQ(g->SocketCount(), kept ? 1 : 0);
  }
}

TEST_F(MSocketCloseTest, ClosingAListenerClosesItsConnectionsButKeepsItsOwnSocketForTheDeleteList) {
  auto g = BareGroup(esg_other_tcp_server);
  auto listener = ListedSocket(g, stTCPServer, "listener");
  auto child = ListedSocket(g, stTCPSrvClient, "child");
  child->Parent = listener;
  auto stranger = ListedSocket(g, stTCPSrvClient, "stranger");

  listener->Close(9);
  EXPECT_EQ(CountSocketLog("listener", "EVENT,closing server socket before group is terminated"),
            1);
  EXPECT_GE(child->State.load(), ssClose);
  EXPECT_FALSE(IsValidSocket(child->Handle.load()));
  EXPECT_EQ(stranger->State.load(), ssListed);
  EXPECT_EQ(g->SocketCount(), 1);
  // The listener's own OS socket is closed by the delete list, not by the close.
  EXPECT_TRUE(IsValidSocket(listener->Handle.load()));
  PassAfter(*g, 27000);
  EXPECT_EQ(listener->State.load(), ssClose2);
  EXPECT_FALSE(IsValidSocket(listener->Handle.load()));
}

TEST_F(MSocketCloseTest, ErrorThresholdByGroupClassAndRecentTraffic) {
  constexpr uint32_t kNever = 0xFFFFFFFF;
  struct Case {
    const char* what;
    int groupKind;
    int type;
    int sendErrors;
    int readErrors;
    uint32_t wroteAgo;
    uint32_t readAgo;
    int which;
    bool closes;
  } cases[] = {
      {"udp, quiet, just over 105", esg_other_udp, stUDP, 106, 6, kNever, kNever, 1, true},
      {"udp, quiet, at 105", esg_other_udp, stUDP, 105, 6, kNever, kNever, 1, false},
      {"udp, too few read errors", esg_other_udp, stUDP, 106, 5, kNever, kNever, 1, false},
      {"udp client group, same class", esg_other_udp_client, stUDP, 106, 6, kNever, kNever, 1,
       true},
      {"tcp, idle 11 s, read side", esg_other_tcp_client, stTCPSrvClient, 6, 8, 11000, 11000, 0,
       true},
      {"tcp, idle 11 s, read side at 7", esg_other_tcp_client, stTCPSrvClient, 6, 7, 11000, 11000,
       0, false},
      {"tcp, busy both ways", esg_other_tcp_client, stTCPSrvClient, 5000, 5000, 1000, 1000, 0,
       false},
      {"tcp, wrote 1 s ago doubles the limit", esg_other_tcp_client, stTCPSrvClient, 10, 6, 1000,
       kNever, 1, false},
      {"tcp, ten times the limit alone", esg_other_tcp_client, stTCPSrvClient, 71, 0, kNever,
       kNever, 1, true},
      {"tcp, both within 10 s: six times", esg_other_tcp_client, stTCPSrvClient, 43, 6, 5000, 5000,
       1, true},
      {"tcp, both within 10 s: at 42", esg_other_tcp_client, stTCPSrvClient, 42, 6, 5000, 5000, 1,
       false},
      {"listener never", esg_other_tcp_server, stTCPServer, 100000, 100000, kNever, kNever, 1,
       false},
      {"udp server group never", esg_other_udp_server, stUDP, 100000, 100000, kNever, kNever, 1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = BareGroup(c.groupKind);
    auto s = ListedSocket(g, c.type, "errors");
    s->State = ssSendRecv;
    s->SendErrors = c.sendErrors;
    s->ReadErrors = c.readErrors;
    const uint32_t now = plat::Tick();
    s->LastWriteTick = c.wroteAgo == kNever ? 0 : now - c.wroteAgo;
    s->LastReadTick = c.readAgo == kNever ? 0 : now - c.readAgo;
    EXPECT_EQ(s->CheckErrors(2002, c.which), c.closes);
    EXPECT_EQ(s->State.load() >= ssClose, c.closes);
    s->Destroy(1, true);
  }
}

TEST_F(MSocketCloseTest, DeleteListWalksAClosedSocketToItsEndWithRandomisedWaits) {
  auto g = BareGroup(esg_other_udp);
  auto s = ListedSocket(g, stUDP, "walk", &Record);
  std::weak_ptr<MSocket> weak = s;
  MSocket* raw = s.get();
  s->Close(5);
  s.reset();  // the group's lists hold it now
  ASSERT_EQ(raw->State.load(), ssOnDestroyList);

  PassAfter(*g, 13000);  // below the shortest wait (13,334 ms)
  EXPECT_EQ(raw->State.load(), ssOnDestroyList);
  EXPECT_EQ(g->DeleteRequestCount(), 0);
  EXPECT_EQ(g->DeleteListCount(), 1);

  PassAfter(*g, 14000);  // 27 s: above the longest wait (26,666 ms)
  EXPECT_EQ(raw->State.load(), ssClose2);
  PassAfter(*g, 1000);  // each step waits again
  EXPECT_EQ(raw->State.load(), ssClose2);
  PassAfter(*g, 26000);
  EXPECT_EQ(raw->State.load(), ssDestroy);
  PassAfter(*g, 27000);
  EXPECT_EQ(raw->State.load(), ssAfterDestroy);
  PassAfter(*g, 27000);
  EXPECT_EQ(g->DeleteListCount(), 0);
  EXPECT_TRUE(weak.expired());  // deleted: nothing holds it any more

  EXPECT_EQ(EventsOf("walk"),
            (std::vector<int>{ssListed, ssClose, ssOnDestroyList, ssClose2, ssDestroy,
                              ssAfterDestroy, ssRemovedFromDeleteList, ssDtor}));
}

TEST_F(MSocketCloseTest, DestroyedSocketSkipsCloseStepsAndWaitsShrinkWhileStopping) {
  auto g = BareGroup(esg_other_udp);
  auto s = ListedSocket(g, stUDP, "destroyed", &Record);
  std::weak_ptr<MSocket> weak = s;
  MSocket* raw = s.get();
  s->Destroy(7887, true);  // the owner hears nothing more
  s.reset();
  ASSERT_EQ(raw->State.load(), ssDestroy);
  EXPECT_EQ(EventsOf("destroyed"), std::vector<int>{ssListed});

  g->Stopping = true;  // waits of 67..132 ms
  PassAfter(*g, 60);
  EXPECT_EQ(raw->State.load(), ssDestroy);
  PassAfter(*g, 80);
  EXPECT_EQ(raw->State.load(), ssAfterDestroy);
  PassAfter(*g, 133);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(g->DeleteListCount(), 0);
}

TEST_F(MSocketCloseTest, InvalidEntriesLeaveTheDeleteList) {
  auto g = BareGroup(esg_other_udp);
  auto s = ListedSocket(g, stUDP, "invalid");
  s->Close(5);
  s->State = ssRemovedFromDeleteList2;  // a state the list does not expect
  g->ProcessDeleteList();
  EXPECT_EQ(g->DeleteListCount(), 0);
  Common::FlushLogForTests();
  bool warned = false;
  for (const std::string& line : qentest::LogLines(kEnv.Dir())) {
    warned |= line.find("WARNING,invalid socket in msocketdeletelist2 [objinfo: testgroup") !=
              std::string::npos;
  }
  EXPECT_TRUE(warned);
}

TEST_F(MSocketCloseTest, SocketThatNeverJoinedItsGroupIsReleasedByItsOwner) {
  auto s = std::make_shared<MSocket>(esg_def_unknown, &Record, nullptr, StringEx("unlisted"));
  s->Handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  s.reset();
  EXPECT_EQ(CountSocketLog("unlisted", "WARNING,socket state is Ctor at dtor"), 1);
  const std::vector<int> events = EventsOf("unlisted");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), ssDtor);
}

TEST_F(MSocketCloseTest, InUseAndReconnectLimit) {
  auto g = BareGroup(esg_other_tcp_client);
  auto s = ListedSocket(g, stTCPClient, "inuse");
  s->SetInUse(false);
  EXPECT_EQ(s->InUse.load(), 0);
  s->SetInUse(true);
  EXPECT_EQ(s->InUse.load(), 1);
  s->Destroy(1, true);  // released by its owner: 2
  EXPECT_EQ(s->InUse.load(), 2);
  s->SetInUse(true);  // only a value below 1 is raised
  EXPECT_EQ(s->InUse.load(), 2);

  auto c = ListedSocket(g, stTCPClient, "limit");
  c->SetReconnectCount(3);
  EXPECT_EQ(c->ReconnectLimit.load(), 3);
  EXPECT_EQ(g->ReconnectMax.load(), 3);
  c->SetReconnectCount(2);  // a lower limit leaves the group's maximum
  EXPECT_EQ(g->ReconnectMax.load(), 3);
  c->Destroy(1, true);
}

}  // namespace
