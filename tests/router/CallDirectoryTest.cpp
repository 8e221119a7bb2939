// The Call-ID directory: a router's entry is found, replaced by a later router, removed only
// by the router it names, and all of a router's entries go at once; readers and writers on
// several threads at a time.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "router/CallDirectory.h"

namespace {

// Entries are identities only: any distinct addresses do.
const Router* const kA = reinterpret_cast<const Router*>(0x1000);
const Router* const kB = reinterpret_cast<const Router*>(0x2000);

TEST(CallDirectoryTest, EntriesBelongToTheRouterThatEnteredThemLast) {
  CallDirectory d;
  EXPECT_EQ(d.Find("c1@host"), nullptr);
  d.Enter("c1@host", kA);
  d.Enter("c2@host", kA);
  EXPECT_EQ(d.Find("c1@host"), kA);
  EXPECT_EQ(d.Find("C1@host"), nullptr);  // byte-exact

  d.Enter("c1@host", kB);  // another router made a record of the same Call-ID
  EXPECT_EQ(d.Find("c1@host"), kB);
  d.Remove("c1@host", kA);  // not A's entry any more: stays
  EXPECT_EQ(d.Find("c1@host"), kB);
  d.Remove("c1@host", kB);
  EXPECT_EQ(d.Find("c1@host"), nullptr);

  d.Enter("c3@host", kB);
  d.RemoveAll(kA);
  EXPECT_EQ(d.Find("c2@host"), nullptr);
  EXPECT_EQ(d.Find("c3@host"), kB);
  EXPECT_EQ(d.Count(), 1);
}

TEST(CallDirectoryTest, ThreadsEnterFindAndRemoveAtOnce) {
  CallDirectory d;
  constexpr int kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    const Router* self = reinterpret_cast<const Router*>(0x1000 * (w + 1));
    threads.emplace_back([&d, self, w] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = std::to_string(w) + "-" + std::to_string(i);
        d.Enter(id, self);
        ASSERT_EQ(d.Find(id), self);
        if (i % 2 == 0) d.Remove(id, self);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(d.Count(), 4 * kPerThread / 2);
}

}  // namespace
