// The list operations of a socket group: socket list, accept/connect table, delete requests
// and delete list. The group is built without starting it (no threads).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"
#include "platform/Clock.h"
#include "support/FakeClock.h"

namespace {

// Records the close order of the sockets (by name) and whether a group lock was held.
struct Owner {
  // Callback and Reached both take this lock, so a reader never sees the vector while a socket's
  // report is being appended.
  std::mutex mutex;
  std::vector<std::pair<std::string, int>> events;
  MSocketGroup* group = nullptr;
  // Set by Callback and never cleared, so one report under a group lock fails every later check in
  // the same test.
  bool lockHeldInCallback = false;
  // The void pointer is the Owner that Make passes with each socket. The lock probe runs before
  // this owner's own mutex is taken, so only the group's locks are tested, not the one added here.
  static void Callback(void* o, int event, MSocketData* block) {
    auto* w = static_cast<Owner*>(o);
    // group is filled in by SetUp. While it is null the lock probe is skipped and only the event
    // is recorded.
    if (w->group != nullptr && (w->group->SocketListLock->HeldByCurrentThread() ||
                                w->group->DeleteLock->HeldByCurrentThread())) {
      w->lockHeldInCallback = true;
    }
    std::lock_guard<std::mutex> g(w->mutex);
    // Keeps the socket's name beside the state number, so Reached can give names in order and
    // TearDown's cleared callbacks add nothing.
    w->events.emplace_back(std::string(block->Socket->Name.View()), event);
  }
  // Names in the order they reached `state`.
  std::vector<std::string> Reached(int state) {
    std::lock_guard<std::mutex> g(mutex);
    std::vector<std::string> names;
    for (auto& [name, event] : events) {
      if (event == state) names.push_back(name);
    }
    return names;
  }
};

class MSocketGroupListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The group is built but never started, so every list call below runs on the test thread
    // except in the concurrency test.
    group = std::make_shared<MSocketGroup>(esg_other_tcp_server);
    owner.group = group.get();
  }
  void TearDown() override {
    // With the callbacks cleared, the closes and deletes done by the cleanup below report nothing
    // to owner.
    for (auto& s : made) s->Callback = nullptr;
    // The table's slots hold their sockets, which hold the group.
    {
      std::lock_guard<std::mutex> lock(group->ACListLock);
      // SlotCount is reset along with the vector, so the table's count matches its now empty
      // slots.
      group->ACList.Slots.clear();
      group->ACList.SlotCount = 0;
    }
    // Every still-listed socket is destroyed first. Delete requests must then be moved to the
    // delete list before it is destroyed, or they would be left behind.
    group->DestroySockets(nullptr, true);
    group->MoveDeleteRequests();
    group->DestroyDeleteList();
  }
  // The state is set by hand and the socket is not listed. made keeps each socket alive until
  // TearDown, so sockets count one extra owner.
  std::shared_ptr<MSocket> Make(const char* name, int type, int state = ssInitDone) {
    auto s = std::make_shared<MSocket>(esg_other_tcp_server, &Owner::Callback, &owner, name);
    s->Type = type;
    s->State = state;
    s->Group = group;
    made.push_back(s);
    return s;
  }
  // Compares shared_ptrs against a copy of the list, so the check holds no group lock.
  bool InSockets(const std::shared_ptr<MSocket>& s) {
    auto list = group->SocketsSnapshot();
    return std::find(list.begin(), list.end(), s) != list.end();
  }

  Owner owner;
  std::shared_ptr<MSocketGroup> group;
  std::vector<std::shared_ptr<MSocket>> made;
};

TEST_F(MSocketGroupListsTest, AddSocketListsOnceAndReportsListedOutsideTheLock) {
  auto s = Make("a", stUDP);
  ASSERT_TRUE(group->AddSocket(s.get()));
  EXPECT_EQ(ssListed, s->State.load());
  EXPECT_TRUE(InSockets(s));
  EXPECT_FALSE(group->AddSocket(s.get())) << "already Listed";
  EXPECT_EQ(1, group->SocketCount());
  EXPECT_EQ(std::vector<std::string>{"a"}, owner.Reached(ssListed));
  EXPECT_FALSE(owner.lockHeldInCallback) << "no owner code runs under a group lock";

  MSocket onStack;  // not held by a shared_ptr: cannot be listed
  EXPECT_FALSE(group->AddSocket(&onStack));
  auto gone = Make("gone", stUDP);
  // A cleared Mark makes AddSocket refuse the socket. The mark is put back at 672 so TearDown can
  // still destroy it.
  gone->Mark = 0;
  EXPECT_FALSE(group->AddSocket(gone.get()));
  gone->Mark = kMSocketMark;
  EXPECT_FALSE(group->AddSocket(nullptr));
  EXPECT_TRUE(group->HasSocket(s.get(), false));
  EXPECT_FALSE(group->HasSocket(gone.get(), false));
  EXPECT_TRUE(group->HasSocket(gone.get(), true)) << "skipListTest only asks for the marks";
}

TEST_F(MSocketGroupListsTest, RemoveSocketWithDeleteRequestStampsTheRemovalTime) {
  // The clock starts at 10000 and Scope installs it. After the 5000 advance, the removal is
  // stamped 15000.
  qentest::FakeClock clock(10000);
  qentest::FakeClock::Scope scope(clock);
  auto a = Make("a", stTCPSrvClient);
  auto b = Make("b", stTCPSrvClient);
  ASSERT_TRUE(group->AddSocket(a.get()));
  // Make left b at its default ssInitDone, which lies below Listed.
  EXPECT_FALSE(group->RemoveSocket(b.get(), true)) << "state below Listed";
  b->State = ssListed;
  // b only claims Listed; it was never added, so the list search fails and its state stays
  // unchanged.
  EXPECT_FALSE(group->RemoveSocket(b.get(), true)) << "not in the list";
  EXPECT_EQ(ssListed, b->State.load());

  clock.Advance(5000);
  ASSERT_TRUE(group->RemoveSocket(a.get(), true));
  EXPECT_FALSE(InSockets(a));
  EXPECT_EQ(ssOnDestroyList, a->State.load());
  EXPECT_EQ(15000u, a->StateTick.load());
  EXPECT_EQ(1, group->DeleteRequestCount());
  EXPECT_FALSE(owner.lockHeldInCallback);

  // Moved on to the delete list; the destructor's removal leaves a null entry there.
  group->MoveDeleteRequests();
  EXPECT_EQ(0, group->DeleteRequestCount());
  ASSERT_EQ(1, group->DeleteListCount());
  // The slot is set to null rather than erased, so the count stays at 1 and DeleteList[0] reads
  // null.
  EXPECT_TRUE(group->RemoveFromDeleteList(a.get()));
  EXPECT_EQ(ssRemovedFromDeleteList2, a->State.load());
  ASSERT_EQ(1, group->DeleteListCount());
  EXPECT_EQ(nullptr, group->DeleteList[0]);
  EXPECT_FALSE(group->RemoveFromDeleteList(a.get())) << "state 24 is refused";
}

TEST_F(MSocketGroupListsTest, RemoveDeleteRequestTakesTheRequestBack) {
  auto a = Make("a", stUDP);
  ASSERT_TRUE(group->AddSocket(a.get()));
  ASSERT_TRUE(group->RemoveSocket(a.get(), true));
  // Taking the request back sets ssRemovedFromDeleteList, which both the second take-back and
  // AddToDeleteList then refuse.
  ASSERT_TRUE(group->RemoveDeleteRequest(a.get()));
  EXPECT_EQ(ssRemovedFromDeleteList, a->State.load());
  EXPECT_EQ(0, group->DeleteRequestCount());
  EXPECT_FALSE(group->RemoveDeleteRequest(a.get())) << "state 23 is refused";
  EXPECT_FALSE(group->AddToDeleteList(a.get())) << "state 23 is refused";
}

TEST_F(MSocketGroupListsTest, ACListRemovesASlotAtOnceAndKeepsTheOrder) {
  auto stray = Make("stray", stTCPServer);
  EXPECT_FALSE(group->ACListDelete(nullptr, 0)) << "no socket";
  EXPECT_FALSE(group->ACListDelete(stray.get(), 0)) << "empty table";
  EXPECT_FALSE(group->ACListDeleteEvent(42)) << "unknown event";

  std::vector<std::shared_ptr<MSocket>> s;
  for (int i = 0; i < 5; ++i) {
    s.push_back(Make(("s" + std::to_string(i)).c_str(), stTCPServer));
    // ACListAdd returns the new slot count. Socket i gets event 100+i and handle 10+i, for example
    // s3 gets event 103 and handle 13.
    ASSERT_EQ(i + 1, group->ACListAdd(100 + i, 10 + i, s.back().get()));
  }
  EXPECT_EQ(s[3], group->ACSlotSocket(3));
  // Event 101 removes s1. The later slots move up at once, so s3 now sits at index 2 and the hint
  // 0 does not match it.
  ASSERT_TRUE(group->ACListDeleteEvent(101));
  ASSERT_TRUE(group->ACListDelete(s[3].get(), 0)) << "a wrong hint is searched";
  EXPECT_FALSE(group->ACListDelete(s[3].get(), 2)) << "already gone";
  ASSERT_EQ(3u, group->ACList.SlotCount.load()) << "removal is immediate";
  // After removing s1 and s3, the survivors s0, s2 and s4 fill slots 0 to 2 in their original
  // order.
  const int kept[] = {0, 2, 4};
  for (int i = 0; i < 3; ++i) {
    ACSlot slot;
    ASSERT_TRUE(group->ACSlotOf(static_cast<plat::EventId>(100 + kept[i]), &slot));
    EXPECT_EQ(s[static_cast<size_t>(kept[i])], slot.Socket);
    EXPECT_EQ(10 + kept[i], slot.Handle);
    EXPECT_EQ(s[static_cast<size_t>(kept[i])], group->ACSlotSocket(i));
  }
  EXPECT_FALSE(group->ACSlotOf(101, nullptr));
  EXPECT_EQ(nullptr, group->ACSlotSocket(3));
  // The two owners are this local vector and made, so the table no longer holds a reference.
  EXPECT_EQ(2, s[1].use_count()) << "a removed slot lets its socket go (the test holds two)";
}

TEST_F(MSocketGroupListsTest, CloseSocketsClosesConnectionsBeforeListeners) {
  auto listener = Make("listener", stTCPServer, ssInitBegin);
  auto conn = Make("conn", stTCPSrvClient, ssInitBegin);
  auto udp = Make("udp", stUDP, ssInitBegin);
  // Parent links the connection to the listener, and CloseSockets uses it to order the closes.
  conn->Parent = listener;
  // The listener first, so that a plain backward walk would not close it last by chance.
  for (auto& s : {listener, conn, udp}) ASSERT_TRUE(group->AddSocket(s.get()));
  group->Stopping = true;  // the listener's close would otherwise warn about a live group
  ASSERT_TRUE(group->CloseSockets(nullptr));
  std::vector<std::string> closed = owner.Reached(ssClose);
  ASSERT_EQ(3u, closed.size());
  EXPECT_EQ("listener", closed.back());
  EXPECT_EQ(0, group->SocketCount());
  EXPECT_EQ(3, group->DeleteRequestCount()) << "every close hands the socket to the delete list";
  EXPECT_FALSE(owner.lockHeldInCallback);
}

TEST_F(MSocketGroupListsTest, CloseSocketsOfAListenerLeavesTheOthers) {
  auto l1 = Make("l1", stTCPServer, ssInitBegin);
  auto l2 = Make("l2", stTCPServer, ssInitBegin);
  auto c1 = Make("c1", stTCPSrvClient, ssInitBegin);
  auto c2 = Make("c2", stTCPSrvClient, ssInitBegin);
  c1->Parent = l1;
  c2->Parent = l2;
  for (auto& s : {l1, l2, c1, c2}) ASSERT_TRUE(group->AddSocket(s.get()));
  // Only sockets whose Parent is l1 are closed. l1 itself, l2 and c2 stay listed and get no close
  // event.
  ASSERT_TRUE(group->CloseSockets(l1.get()));
  EXPECT_EQ(std::vector<std::string>{"c1"}, owner.Reached(ssClose));
  EXPECT_TRUE(InSockets(l1));
  EXPECT_TRUE(InSockets(c2));
}

TEST_F(MSocketGroupListsTest, DestroySocketsOfAListenerDeletesOnlyItsConnections) {
  auto l1 = Make("l1", stTCPServer, ssInitBegin);
  auto l2 = Make("l2", stTCPServer, ssInitBegin);
  auto c1 = Make("c1", stTCPSrvClient, ssInitBegin);
  auto c2 = Make("c2", stTCPSrvClient, ssInitBegin);
  c1->Parent = l1;
  c2->Parent = l2;
  for (auto& s : {l1, l2, c1, c2}) ASSERT_TRUE(group->AddSocket(s.get()));
  // Only c1 has l1 as Parent. It is deleted outright (Mark 0, ssDtor) instead of going through a
  // delete request.
  group->DestroySockets(l1.get(), false);
  EXPECT_EQ(0, c1->Mark.load()) << "the connection was deleted";
  EXPECT_EQ(ssDtor, c1->State.load());
  EXPECT_FALSE(InSockets(c1));
  for (auto& s : {l1, l2, c2}) {
    EXPECT_TRUE(InSockets(s));
    EXPECT_EQ(kMSocketMark, s->Mark.load());
  }
  EXPECT_EQ(0, group->DeleteRequestCount()) << "a deleted socket leaves no delete request";

  // With no listener and true, every remaining socket is destroyed, listeners included.
  group->DestroySockets(nullptr, true);
  EXPECT_EQ(0, group->SocketCount());
  for (auto& s : {l1, l2, c2}) EXPECT_EQ(0, s->Mark.load());
}

TEST_F(MSocketGroupListsTest, DestroyDeleteListDeletesEveryEntry) {
  std::vector<std::shared_ptr<MSocket>> s;
  for (int i = 0; i < 3; ++i) {
    s.push_back(Make(("d" + std::to_string(i)).c_str(), stUDP, ssInitBegin));
    ASSERT_TRUE(group->AddSocket(s.back().get()));
    // Each removal leaves a delete request. MoveDeleteRequests then turns all three into
    // delete-list entries.
    ASSERT_TRUE(group->RemoveSocket(s.back().get(), true));
  }
  group->MoveDeleteRequests();
  ASSERT_EQ(3, group->DeleteListCount());
  group->DestroyDeleteList();
  EXPECT_EQ(0, group->DeleteListCount());
  for (auto& x : s) {
    EXPECT_EQ(0, x->Mark.load()) << x->Name.c_str();
    EXPECT_EQ(ssDtor, x->State.load());
  }
}

TEST_F(MSocketGroupListsTest, StopSetsTheFlagAndTheTerminateRequest) {
  // Stop(false, false) only sets Stopping. Terminated is set by the later Stop(true, true).
  EXPECT_TRUE(group->Stop(false, false));
  EXPECT_TRUE(group->Stopping.load());
  EXPECT_FALSE(group->Terminated.load());
  EXPECT_TRUE(group->Stop(true, true)) << "no thread runs: the wait ends at once";
  EXPECT_TRUE(group->Terminated.load());
}

// Two threads adding and removing sockets while a third walks the list: the list stays whole.
TEST_F(MSocketGroupListsTest, ConcurrentAddRemoveAndWalk) {
  // Each writer adds then removes its own 200 sockets, so the end state is fixed: none listed and
  // 2 × 200 = 400 delete requests.
  constexpr int kPerThread = 200;
  std::vector<std::shared_ptr<MSocket>> sockets[2];
  for (auto& v : sockets) {
    for (int i = 0; i < kPerThread; ++i) {
      // Default-built sockets carry no callback. The InitBegin state lets AddSocket accept them.
      auto s = std::make_shared<MSocket>();
      s->State = ssInitBegin;
      s->Group = group;
      v.push_back(s);
    }
  }
  std::atomic<bool> done{false};
  std::thread walker([&] {
    while (!done.load()) {
      // Besides snapshotting the list, the walker resets the counters on every pass, so those
      // resets race with the adds and removes. A failing ASSERT here only leaves this lambda,
      // though its failure is still recorded.
      for (auto& s : group->SocketsSnapshot()) ASSERT_TRUE(s != nullptr);
      group->ResetPeriodCounters();
      group->HourlyReset();
    }
  });
  std::vector<std::thread> writers;
  for (auto& v : sockets) {
    writers.emplace_back([&v, this] {
      for (auto& s : v) ASSERT_TRUE(group->AddSocket(s.get()));
      for (auto& s : v) ASSERT_TRUE(group->RemoveSocket(s.get(), true));
    });
  }
  for (auto& t : writers) t.join();
  // done is set only after both writers joined, so the walker runs through every add and remove.
  done = true;
  walker.join();
  EXPECT_EQ(0, group->SocketCount());
  EXPECT_EQ(2 * kPerThread, group->DeleteRequestCount());
}

}  // namespace
