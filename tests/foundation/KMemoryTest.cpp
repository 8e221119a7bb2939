/*
 * Tests a per-thread block pool: KMemoryManager::Get hands out blocks by size class and Release
 * puts them on the lists of whichever thread releases them. Each test runs on a fresh PoolThread,
 * so its pool starts absent (Current() is null until the first Get). The tests check per-class
 * counters and list lengths, the idle release, and trimming gated by a shared clock-based
 * interval. StringEx storage travels the same path, and KMemory::LiveCount shows that every block
 * is freed once pools and threads end.
 */
#include "foundation/KMemory.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "foundation/StringEx.h"
#include "support/FakeClock.h"

namespace {

// A thread with its own pool that runs one job at a time on request, so a test can drive
// several pools step by step.
class PoolThread {
 public:
  // thread_ is the last member, so mutex_, cv_, job_ and stop_ are built before Loop starts on the
  // new thread.
  PoolThread() : thread_([this] { Loop(); }) {}
  // stop_ is set under the lock so Loop cannot miss the wakeup; a job still pending runs before
  // Loop returns.
  ~PoolThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  PoolThread(const PoolThread&) = delete;
  PoolThread& operator=(const PoolThread&) = delete;

  // Runs job on the thread and waits for it.
  void Run(std::function<void()> job) {
    // Loop holds mutex_ while the job runs, so a job must not call Run on its own PoolThread; that
    // would lock mutex_ again.
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = std::move(job);
    cv_.notify_all();
    // Loop clears job_ after the job ends, which is what releases this wait; on return every
    // effect of the job is visible to the caller.
    cv_.wait(lock, [this] { return !job_; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // A pending job is checked before stop_, so stopping never drops a job.
      cv_.wait(lock, [this] { return stop_ || job_; });
      if (job_) {
        job_();
        job_ = nullptr;
        cv_.notify_all();
      } else if (stop_) {
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool stop_ = false;
  std::thread thread_;
};

// Classes double from 16, so index 0 is 16, 1 is 32, 2 is 64, and index 7 is 16·2^7 = 2048.
constexpr int k64 = 2;  // index of the 64-byte class

TEST(KMemoryTest, GetChoosesTheSizeClass) {
  struct Case {
    int request;
    int size;
  };
  // A request takes the smallest class strictly above it (16 gives 32, 1024 gives 2048). At 2048
  // and beyond the block has the exact size asked for.
  const Case cases[] = {{1, 16},      {15, 16},     {16, 32},     {31, 32},     {32, 64},
                        {63, 64},     {64, 128},    {255, 256},   {511, 512},   {1023, 1024},
                        {1024, 2048}, {2047, 2048}, {2048, 2048}, {5000, 5000}, {90002, 90002}};
  PoolThread t;
  t.Run([&] {
    for (const Case& c : cases) {
      KMemory* b = KMemoryManager::Get(c.request);
      ASSERT_NE(b, nullptr) << c.request;
      EXPECT_EQ(b->size, c.size) << c.request;
      EXPECT_EQ(b->tag, 'm');
      EXPECT_NE(b->data, nullptr);
      EXPECT_EQ(b->next, nullptr);
      KMemoryManager::Release(nullptr, b);
    }
  });
}

// Even a request of zero or below creates this thread's pool but hands out no block and leaves
// every counter and list empty.
TEST(KMemoryTest, GetZeroReturnsNullButCreatesThePool) {
  PoolThread t;
  t.Run([] {
    EXPECT_EQ(KMemoryManager::Current(), nullptr);
    EXPECT_EQ(KMemoryManager::Get(0), nullptr);
    ASSERT_NE(KMemoryManager::Current(), nullptr);
    EXPECT_EQ(KMemoryManager::Get(-4), nullptr);
    for (int i = 0; i < KMemoryManager::kClasses; ++i) {
      EXPECT_EQ(KMemoryManager::Current()->counters[i], 0);
      EXPECT_EQ(KMemoryManager::Current()->heads[i], nullptr);
    }
  });
}

TEST(KMemoryTest, BlocksAreReusedAndCounted) {
  PoolThread t;
  t.Run([] {
    KMemory* a = KMemoryManager::Get(40);
    KMemoryManager* m = KMemoryManager::Current();
    // Each Get lowers the class counter by one and each Release raises it, so a thread that takes
    // one and gives one back reads 0.
    EXPECT_EQ(m->counters[k64], -1);
    KMemoryManager::Release(nullptr, a);
    EXPECT_EQ(m->counters[k64], 0);
    EXPECT_EQ(m->ListLength(k64), 1);
    KMemory* again = KMemoryManager::Get(50);
    EXPECT_EQ(again, a);  // popped from the list, not from the heap
    EXPECT_EQ(m->ListLength(k64), 0);
    KMemoryManager::Release(nullptr, again);

    // An exact block of precisely 2048 bytes joins the 2048 list when released.
    KMemory* exact = KMemoryManager::Get(2048);
    // Get of an exact 2048 block leaves counter 7 alone, but its Release counts and lists it like
    // a class block.
    EXPECT_EQ(m->counters[7], 0);
    KMemoryManager::Release(nullptr, exact);
    EXPECT_EQ(m->ListLength(7), 1);
    EXPECT_EQ(m->counters[7], 1);

    // Larger exact blocks go straight back to the heap.
    const int64_t live = KMemory::LiveCount();
    // Get adds one live block and Release frees it at once, so the count is unchanged.
    KMemoryManager::Release(nullptr, KMemoryManager::Get(3000));
    EXPECT_EQ(KMemory::LiveCount(), live);
  });
}

TEST(KMemoryTest, AnIdleThreadGivesBackAPoolOfSomeSizeOnly) {
  PoolThread t;
  t.Run([] {
    EXPECT_EQ(KMemoryManager::PooledBlocks(), 0);
    std::vector<KMemory*> taken;
    // Blocks of several classes, one short of the idle limit: the pool stays.
    for (int i = 0; i < kIdlePoolBlocks - 1; ++i) {
      // Sizes 20, 50, 80, 110 and 140 fall into the 32, 64, 128, 128 and 256 classes.
      taken.push_back(KMemoryManager::Get(20 + 30 * (i % 5)));
    }
    for (KMemory* b : taken) KMemoryManager::Release(nullptr, b);
    taken.clear();
    EXPECT_EQ(KMemoryManager::PooledBlocks(), kIdlePoolBlocks - 1);
    EXPECT_FALSE(ReleaseIdleStringPool());
    EXPECT_EQ(KMemoryManager::PooledBlocks(), kIdlePoolBlocks - 1);

    // One more block reaches it: every list is freed.
    const int64_t live = KMemory::LiveCount();
    KMemoryManager::Release(nullptr, KMemoryManager::Get(3));
    EXPECT_TRUE(ReleaseIdleStringPool());
    EXPECT_EQ(KMemoryManager::PooledBlocks(), 0);
    // Get(3) allocates one new 16-byte block because no 16 list exists yet. Freeing all
    // kIdlePoolBlocks pooled blocks then nets live + 1 − kIdlePoolBlocks.
    EXPECT_EQ(KMemory::LiveCount(), live - (kIdlePoolBlocks - 1));
    for (int i = 0; i < KMemoryManager::kClasses; ++i) {
      EXPECT_EQ(KMemoryManager::Current()->ListLength(i), 0);
    }
  });
}

TEST(KMemoryTest, ReleaseIgnoresBlocksThatAreNotThePools) {
  PoolThread t;
  t.Run([] {
    KMemoryManager::Release(nullptr, nullptr);
    // Neither block has a class size, so Release leaves them out of every list and the test must
    // still delete them.
    KMemory* odd = new KMemory(100);  // not a class size, below 2048
    KMemory* empty = new KMemory(0);
    EXPECT_EQ(empty->tag, 'f');
    EXPECT_EQ(empty->data, nullptr);
    KMemoryManager::Release(nullptr, odd);
    KMemoryManager::Release(nullptr, empty);
    KMemoryManager* m = KMemoryManager::Current();
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < KMemoryManager::kClasses; ++i) EXPECT_EQ(m->ListLength(i), 0);
    delete odd;  // still ours
    delete empty;
  });
}

TEST(KMemoryTest, TakingOnlyThreadNeverTrims) {
  PoolThread t;
  t.Run([] {
    std::vector<KMemory*> blocks;
    // Taking alone only drives the counter down, so no trim happens. Releasing the same 20000
    // blocks brings it back to 0 and never past the limit.
    for (int i = 0; i < 20000; ++i) blocks.push_back(KMemoryManager::Get(40));
    KMemoryManager* m = KMemoryManager::Current();
    EXPECT_EQ(m->counters[k64], -20000);
    for (KMemory* b : blocks) KMemoryManager::Release(nullptr, b);
    EXPECT_EQ(m->counters[k64], 0);
    EXPECT_EQ(m->ListLength(k64), 20000);
  });
}

// Blocks of the 64-byte class made on another thread, handed over whole.
std::vector<KMemory*> MakeBlocks(PoolThread& maker, int n) {
  std::vector<KMemory*> out;
  maker.Run([&] {
    for (int i = 0; i < n; ++i) out.push_back(KMemoryManager::Get(40));
  });
  return out;
}

TEST(KMemoryTest, ReleasingThreadTrimsAboveTheLimitAtMostEvery10Seconds) {
  qentest::FakeClock clock(50000);
  qentest::FakeClock::Scope scope(clock);
  KMemoryManager::ResetTrimGate();
  const int limit = KMemoryManager::kTrimLimits[k64];
  ASSERT_EQ(limit, 12800);

  PoolThread maker;
  PoolThread first;
  PoolThread second;

  // The first thread's list is freed when its counter passes 12,800.
  std::vector<KMemory*> blocks = MakeBlocks(maker, limit + 1);
  first.Run([&] {
    for (int i = 0; i < limit; ++i) KMemoryManager::Release(nullptr, blocks[i]);
    KMemoryManager* m = KMemoryManager::Current();
    EXPECT_EQ(m->counters[k64], limit);
    EXPECT_EQ(m->ListLength(k64), limit);
    const int64_t live = KMemory::LiveCount();
    // The release that takes the counter to limit + 1 frees the whole list, this block included,
    // and resets the counter to 0.
    KMemoryManager::Release(nullptr, blocks[limit]);
    EXPECT_EQ(m->counters[k64], 0);
    EXPECT_EQ(m->ListLength(k64), 0);
    EXPECT_EQ(KMemory::LiveCount(), live - (limit + 1));
  });

  // The second thread passes its limit within 10,000 ms: its trim waits.
  clock.Advance(4000);
  blocks = MakeBlocks(maker, limit + 3);
  second.Run([&] {
    for (int i = 0; i <= limit; ++i) KMemoryManager::Release(nullptr, blocks[i]);
    KMemoryManager* m = KMemoryManager::Current();
    EXPECT_EQ(m->counters[k64], limit + 1);
    EXPECT_EQ(m->ListLength(k64), limit + 1);
  });
  // At 60000 exactly 10000 ms have passed, which is still refused. At 60001 the next release
  // trims, so more than 10000 ms must pass.
  clock.Advance(6000);  // exactly 10,000 ms after the first trim: still refused
  second.Run([&] {
    KMemoryManager::Release(nullptr, blocks[limit + 1]);
    EXPECT_EQ(KMemoryManager::Current()->ListLength(k64), limit + 2);
  });
  clock.Advance(1);
  second.Run([&] {
    KMemoryManager::Release(nullptr, blocks[limit + 2]);
    EXPECT_EQ(KMemoryManager::Current()->counters[k64], 0);
    EXPECT_EQ(KMemoryManager::Current()->ListLength(k64), 0);
  });
  // The trim gate is shared, so it is reset to keep this test's trim time from blocking later
  // tests.
  KMemoryManager::ResetTrimGate();
}

TEST(KMemoryTest, StringDestroyedTwiceReturnsItsBlockOnce) {
  PoolThread t;
  t.Run([] {
    // Placement into raw storage lets the destructor run twice without freeing the StringEx object
    // itself.
    alignas(StringEx) unsigned char raw[sizeof(StringEx)];
    StringEx* s = new (raw) StringEx("forty bytes of text, more or less.....");
    KMemory* b = s->block;
    ASSERT_NE(b, nullptr);
    KMemoryManager* m = KMemoryManager::Current();
    const int before = m->ListLength(k64);
    s->~StringEx();
    EXPECT_EQ(s->block, nullptr);
    EXPECT_EQ(m->ListLength(k64), before + 1);
    // A released block becomes the list head, which is why Get hands back the last block released
    // first.
    EXPECT_EQ(m->heads[k64], b);
    s->~StringEx();
    EXPECT_EQ(m->ListLength(k64), before + 1);
  });
}

TEST(KMemoryTest, StringBlockJoinsTheReleasingThreadsPool) {
  PoolThread maker;
  PoolThread releaser;
  StringEx* s = nullptr;
  int makerBefore = 0;
  int releaserBefore = 0;
  maker.Run([&] {
    s = new StringEx("a text of some forty bytes, give or take");
    makerBefore = KMemoryManager::Current()->ListLength(k64);
  });
  // Reading s->block here is ordered after the maker's job by Run's wait.
  KMemory* b = s->block;
  releaser.Run([&] {
    // Get(0) creates the releaser's pool so its list length can be read before the delete.
    KMemoryManager::Get(0);
    releaserBefore = KMemoryManager::Current()->ListLength(k64);
    delete s;
    EXPECT_EQ(KMemoryManager::Current()->ListLength(k64), releaserBefore + 1);
    EXPECT_EQ(KMemoryManager::Current()->heads[k64], b);
  });
  // The maker's list did not grow, so the block went to the pool of the thread that freed it.
  maker.Run([&] { EXPECT_EQ(KMemoryManager::Current()->ListLength(k64), makerBefore); });
}

TEST(KMemoryTest, ThreadEndFreesItsPool) {
  const int64_t baseline = KMemory::LiveCount();
  {
    PoolThread maker;
    std::vector<KMemory*> foreign = MakeBlocks(maker, 500);
    PoolThread worker;
    worker.Run([&] {
      // A thread-local string that got its storage before the pool existed is destroyed
      // after the pool at thread exit.
      static thread_local StringEx early;
      early = "made before the pool";
      for (KMemory* b : foreign) KMemoryManager::Release(nullptr, b);
      std::vector<StringEx> strings;
      for (int i = 0; i < 300; ++i) strings.emplace_back(std::string(i * 7 + 1, 'x'));
      IntToStringEx(42);  // the scratch ring
    });
    // While worker lives, its pool still holds the foreign blocks and freed strings. Joining both
    // threads must bring the count back to baseline, the thread-local string included.
    EXPECT_GT(KMemory::LiveCount(), baseline);
  }
  EXPECT_EQ(KMemory::LiveCount(), baseline);
}

TEST(KMemoryTest, StringsCrossThreadsAndGoBackToTheReleasingPool) {
  const int64_t baseline = KMemory::LiveCount();
  // Clears trim-gate state left by earlier tests, so trims during the transfer can go ahead.
  KMemoryManager::ResetTrimGate();
  {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<StringEx> queue;
    bool done = false;
    constexpr int kCount = 30000;

    std::thread producer([&] {
      for (int i = 0; i < kCount; ++i) {
        StringEx s(IntToStringEx(i));
        // Padding of up to 2999 bytes makes strings span the small classes and the exact sizes
        // above 2048.
        s += std::string(static_cast<size_t>(i % 3000), 'p').c_str();
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(std::move(s));
        cv.notify_one();
      }
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      cv.notify_one();
    });
    long checked = 0;
    std::thread consumer([&] {
      for (;;) {
        std::deque<StringEx> batch;
        {
          std::unique_lock<std::mutex> lock(mutex);
          cv.wait(lock, [&] { return done || !queue.empty(); });
          if (queue.empty() && done) break;
          // The batch is taken whole under the lock and destroyed on the consumer, so blocks made
          // by the producer are released into the consumer's pool.
          batch.swap(queue);
        }
        for (StringEx& s : batch) {
          checked += s.ToInt(-1) >= 0 ? 1 : 0;
          StringEx copy = s + "!";  // also take blocks on this thread
        }
      }
    });
    producer.join();
    consumer.join();
    // checked counts the strings whose ToInt(-1) is not negative, so this holds only if all kCount
    // strings do.
    EXPECT_EQ(checked, kCount);
  }
  // Both threads have ended, so their pools are gone, and every block taken on either side must be
  // freed.
  EXPECT_EQ(KMemory::LiveCount(), baseline);
}

}  // namespace
