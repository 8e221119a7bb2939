/*
 * Tests WakeBatch scopes: Defer notes a worker while a scope is open on the calling thread, and
 * nested scopes wake each noted worker once when the outermost ends. Defer returns false with no
 * open scope or when sixteen distinct workers are already noted, leaving the caller to wake.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "foundation/WakeBatch.h"

namespace {
// Wake counts before it throws, so a failing worker still shows one wake.
struct Worker {
  int wakes = 0;
  bool fail = false;
  void Wake() {
    ++wakes;
    if (fail) throw std::runtime_error("wake failed");
  }
};
using Batch = WakeBatch<Worker>;
}  // namespace

TEST(WakeBatchTest, NestedScopesWakeEachNotedWorkerOnceAtTheOutermostEnd) {
  Worker a, b;
  {
    Batch outer;
    EXPECT_TRUE(Batch::Defer(&a));
    {
      Batch inner;
      EXPECT_TRUE(Batch::Defer(&a));
      EXPECT_TRUE(Batch::Defer(&b));
    }
    EXPECT_EQ(a.wakes + b.wakes, 0);  // the inner end wakes nobody
    EXPECT_TRUE(Batch::Defer(&b));
  }
  EXPECT_EQ(a.wakes, 1);
  EXPECT_EQ(b.wakes, 1);

  // After the scope, and on a thread without one, the caller must wake by itself.
  EXPECT_FALSE(Batch::Defer(&a));
  {
    Batch scope;
    bool deferredElsewhere = true;
    // The new thread has no open scope, so its Defer fails.
    std::thread([&] { deferredElsewhere = Batch::Defer(&a); }).join();
    EXPECT_FALSE(deferredElsewhere);
  }
  EXPECT_EQ(a.wakes, 1);
}

TEST(WakeBatchTest, AFullScopeRefusesMoreAndAFailingWakeSparesTheOthers) {
  Worker workers[17];
  {
    Batch scope;
    workers[0].fail = true;
    // workers[0] throws on its wake, yet the check below expects one wake for all sixteen: the
    // batch goes on past the failure.
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(Batch::Defer(&workers[i]));
    EXPECT_FALSE(Batch::Defer(&workers[16]));
    EXPECT_TRUE(Batch::Defer(&workers[3]));  // already noted
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(workers[i].wakes, 1) << i;
  EXPECT_EQ(workers[16].wakes, 0);
}
