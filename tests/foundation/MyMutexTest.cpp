#include <gtest/gtest.h>

#include <cstdint>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/MyMutex.h"
#include "foundation/TTListEx.h"
#include "platform/Thread.h"
#include "support/FakeClock.h"

namespace {

// Spins (briefly sleeping) until pred holds; bounded so a broken lock fails instead of hanging.
template <class Pred>
bool WaitFor(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// IndexOf takes the writer lock: a lock-free walk can miss entries that a concurrent delete
// shifts past it.
// The address may be of a destroyed lock: it goes through a volatile copy so the compiler
// does not take the search for a use of the freed object.
bool InRegistry(uintptr_t address) {
  volatile uintptr_t copy = address;
  return MyMutex::Registry().IndexOf(reinterpret_cast<const void*>(copy)) >= 0;
}
bool InRegistry(const MyMutex* m) { return InRegistry(reinterpret_cast<uintptr_t>(m)); }

TEST(MyMutexTest, OwnerPassesAgainButFirstUnlockFrees) {
  MyMutex m("testmutex");
  EXPECT_EQ(m.Name(), "testmutex");
  EXPECT_EQ(m.AliveMark(), MyMutex::kAliveMark);
  EXPECT_TRUE(m.Lock(40000, 11));
  EXPECT_TRUE(m.Lock(40000, 12));  // passes at once, counts nothing
  EXPECT_EQ(m.AcquireCount(), 1u);
  EXPECT_EQ(m.OwnerSite(), 11);
  EXPECT_EQ(m.Owner(), plat::GetTid());
  EXPECT_TRUE(m.HeldByCurrentThread());

  EXPECT_TRUE(m.Unlock());  // one release frees it, whatever the passes
  EXPECT_EQ(m.Owner(), 0);
  EXPECT_FALSE(m.Unlock());

  // Another thread can take it now.
  std::atomic<bool> took{false};
  std::thread other([&] {
    took = m.Lock(40000, 13);
    EXPECT_TRUE(m.Unlock());
  });
  other.join();
  EXPECT_TRUE(took.load());
  EXPECT_EQ(m.AcquireCount(), 2u);
}

TEST(MyMutexTest, OnlyTheHolderReleases) {
  MyMutex m("testmutex");
  ASSERT_TRUE(m.Lock(40000, 1));
  const pid_t me = plat::GetTid();
  std::atomic<bool> refused{false};
  std::thread other([&] { refused = !m.Unlock(); });
  other.join();
  EXPECT_TRUE(refused.load());
  EXPECT_EQ(m.Owner(), me);
  EXPECT_TRUE(m.HeldByCurrentThread());

  // The holder still holds: a third thread waits until the holder lets go.
  std::atomic<bool> third{false};
  std::thread waiter([&] {
    m.Lock(40000, 2);
    third = true;
    m.Unlock();
  });
  ASSERT_TRUE(WaitFor([&] { return m.Waiter() != 0 && m.Waiter() != me; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(third.load());
  EXPECT_TRUE(m.Unlock());
  waiter.join();
  EXPECT_TRUE(third.load());
}

// The second thread blocks until the holder's release; the wait and the hold are measured on
// the process clock.
TEST(MyMutexTest, WaiterBlocksAndWaitIsMeasured) {
  qentest::FakeClock clock(50000);
  qentest::FakeClock::Scope scope(clock);
  MyMutex m("recvlistmutex");
  ASSERT_TRUE(m.Lock(40000, 5));
  EXPECT_EQ(m.HoldStart(), 50000u);

  std::atomic<bool> acquired{false};
  pid_t waiterTid = 0;
  std::atomic<bool> tidSet{false};
  std::atomic<bool> letGo{false};
  std::thread waiter([&] {
    waiterTid = plat::GetTid();
    tidSet = true;
    EXPECT_TRUE(m.Lock(40001, 6));
    acquired = true;
    WaitFor([&] { return letGo.load(); });
    clock.Advance(7);
    EXPECT_TRUE(m.Unlock());
  });
  ASSERT_TRUE(WaitFor([&] { return tidSet.load() && m.Waiter() == waiterTid; }));
  EXPECT_EQ(m.WaiterSite(), 6);
  EXPECT_EQ(m.WaitStart(), 50000u);
  clock.Advance(500);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(acquired.load());
  EXPECT_EQ(m.TotalWait(), 0u);
  EXPECT_TRUE(m.Unlock());
  ASSERT_TRUE(WaitFor([&] { return acquired.load(); }));
  EXPECT_EQ(m.LastHold(), 500u);
  EXPECT_EQ(m.TotalWait(), 500u);
  EXPECT_EQ(m.Owner(), waiterTid);
  letGo = true;
  waiter.join();
  EXPECT_EQ(m.LastHold(), 7u);
  EXPECT_EQ(m.WaitStart(), 0u);
  EXPECT_EQ(m.HoldStart(), 0u);
  EXPECT_EQ(m.OwnerSite(), 6);
}

TEST(MyMutexTest, NestedGuardKeepsTheOuterHold) {
  MyMutex m("logmutex");
  {
    MyMutex::Guard outer(m, 1);
    EXPECT_TRUE(m.HeldByCurrentThread());
    {
      MyMutex::Guard inner(m, 2);
    }
    EXPECT_TRUE(m.HeldByCurrentThread());  // a plain Unlock here would have freed it
  }
  EXPECT_FALSE(m.HeldByCurrentThread());
  EXPECT_EQ(m.Owner(), 0);
}

TEST(MyMutexTest, RegistryHoldsExactlyTheLivingLocks) {
  const int base = MyMutex::LivingCount();
  const int baseEntries = MyMutex::Registry().Count();
  std::vector<std::unique_ptr<MyMutex>> locks;
  for (int i = 0; i < 12; ++i) locks.push_back(std::make_unique<MyMutex>("lock"));
  EXPECT_EQ(MyMutex::LivingCount(), base + 12);
  EXPECT_EQ(MyMutex::Registry().Count(), baseEntries + 12);

  // Destroy in a mixed order: middle, first, last, then every second one.
  std::vector<MyMutex*> gone;
  for (size_t idx : {size_t{5}, size_t{0}, size_t{11}, size_t{2}, size_t{8}}) {
    gone.push_back(locks[idx].get());
    locks[idx].reset();
  }
  EXPECT_EQ(MyMutex::LivingCount(), base + 7);
  EXPECT_EQ(MyMutex::Registry().Count(), baseEntries + 7);
  for (const auto& l : locks) {
    if (l) {
      EXPECT_TRUE(InRegistry(l.get()));
    }
  }
  locks.clear();
  EXPECT_EQ(MyMutex::LivingCount(), base);
  EXPECT_EQ(MyMutex::Registry().Count(), baseEntries);
}

TEST(MyMutexTest, HolderMayDestroyItsOwnLock) {
  const int base = MyMutex::LivingCount();
  auto m = std::make_unique<MyMutex>("sendlistmutex");
  // Kept as a number: the registry is searched for the address, the object is gone.
  const auto raw = reinterpret_cast<uintptr_t>(m.get());
  m->Lock(40000, 1);
  m.reset();  // released first, then freed (a held std::mutex must not be destroyed)
  EXPECT_EQ(MyMutex::LivingCount(), base);
  EXPECT_FALSE(InRegistry(raw));
}

// Mutual exclusion under load, with the holder's extra passes inside: a plain counter
// guarded by the lock ends exact (ThreadSanitizer checks the ordering too).
TEST(MyMutexTest, ExcludesConcurrentHolders) {
  MyMutex m("counter");
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        m.Lock(40000, t);
        m.Lock(40000, t);  // passes; no count
        const long seen = counter;
        counter = seen + 1;
        m.Unlock();
        EXPECT_FALSE(m.Unlock());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_EQ(m.AcquireCount(), static_cast<uint32_t>(kThreads * kRounds));
  EXPECT_EQ(m.Owner(), 0);
}

// Threads make and destroy locks at once (the lock registry's writers) while another walks
// the registry without a lock.
TEST(MyMutexTest, ConcurrentCreateAndDestroyKeepTheRegistryExact) {
  const int base = MyMutex::LivingCount();
  const int baseEntries = MyMutex::Registry().Count();
  std::atomic<bool> done{false};
  std::thread walker([&] {
    while (!done.load()) {
      const TTListEx& r = MyMutex::Registry();
      for (int i = 0; i < r.Count(); ++i) (void)r.Item(i);
    }
  });
  std::vector<std::thread> makers;
  for (int t = 0; t < 4; ++t) {
    makers.emplace_back([] {
      std::vector<std::unique_ptr<MyMutex>> mine;
      for (int i = 0; i < 300; ++i) {
        mine.push_back(std::make_unique<MyMutex>("m"));
        if (i % 3 == 0) mine.erase(mine.begin() + static_cast<long>(mine.size() / 2));
      }
      for (const auto& m : mine) EXPECT_TRUE(InRegistry(m.get()));
    });
  }
  for (auto& th : makers) th.join();
  done = true;
  walker.join();
  EXPECT_EQ(MyMutex::LivingCount(), base);
  EXPECT_EQ(MyMutex::Registry().Count(), baseEntries);
}

}  // namespace
