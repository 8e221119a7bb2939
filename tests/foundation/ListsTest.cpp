/*
 * Exercises three list containers. TListEx is a pointer list that grows by half. Its Clear(i)
 * nulls a slot and counts it in RemovedCount, and Pack compacts the nulls away. TTListEx lets many
 * threads append and remove while readers walk it without locking, and BeginWrite/EndWrite hold
 * off other writers. TStringListEx keeps texts with attached objects, either sorted
 * case-insensitively with duplicates refused, or in insertion order. Obj supplies distinct stable
 * pointers into a static array, and CapacitiesWhileAdding records each capacity step so growth can
 * be compared with kGrowth.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "foundation/StringEx.h"
#include "foundation/TListEx.h"
#include "foundation/TStringListEx.h"
#include "foundation/TTListEx.h"

namespace {

// Distinct, never-freed objects to point at.
int g_objects[4096];
// Valid only for 0..4095, so callers with larger counts wrap the index, as the Pack thresholds
// test does with i % 4096.
void* Obj(int i) { return &g_objects[i]; }
// Lets reader threads tell a real listed object from a torn or garbage pointer read during
// concurrent changes.
bool IsObj(const void* p) {
  return p >= static_cast<const void*>(&g_objects[0]) && p < static_cast<const void*>(&g_objects[4096]);
}

// The capacities a list passes through from empty: growth by half, at least 2.
const std::vector<int> kGrowth = {2, 3, 4, 6, 9, 13, 19, 28, 42, 63, 94};

// Besides recording each new capacity once, it checks that Add returns the index the item landed
// at, which equals the count before the call.
template <class List>
std::vector<int> CapacitiesWhileAdding(List& list, int adds) {
  std::vector<int> seen;
  for (int i = 0; i < adds; ++i) {
    EXPECT_EQ(list.Add(Obj(i)), i);
    if (seen.empty() || seen.back() != list.Capacity()) seen.push_back(list.Capacity());
  }
  return seen;
}

// ---------------------------------------------------------------- TListEx

TEST(TListExTest, GrowsByHalfFromTwoAndKeepsItems) {
  TListEx list;
  EXPECT_EQ(list.Capacity(), 0);
  // Each step adds half the capacity, rounded down: 2+1=3, 3+1=4, 4+2=6, 6+3=9, and so on up to
  // 63+31=94. Exactly 94 adds fill 94 with no further growth.
  EXPECT_EQ(CapacitiesWhileAdding(list, 94), kGrowth);
  ASSERT_EQ(list.Count(), 94);
  for (int i = 0; i < 94; ++i) EXPECT_EQ(list[i], Obj(i));
  // Item reports out-of-range reads as null, while operator[] is used only in range.
  EXPECT_EQ(list.Item(-1), nullptr);
  EXPECT_EQ(list.Item(94), nullptr);
}

TEST(TListExTest, DeleteShiftsAndIgnoresOutOfRange) {
  TListEx list;
  for (int i = 0; i < 5; ++i) list.Add(Obj(i));
  list.Delete(-1);
  list.Delete(5);
  EXPECT_EQ(list.Count(), 5);
  list.Delete(1);
  // After Delete(1) the list is 0 2 3 4, so index 3 holds Obj(4).
  list.Delete(3);  // the last one
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list[0], Obj(0));
  EXPECT_EQ(list[1], Obj(2));
  EXPECT_EQ(list[2], Obj(3));
  // A vacated slot is null again, so a later Add does not expose a stale pointer.
  list.Add(Obj(9));
  EXPECT_EQ(list[3], Obj(9));
  EXPECT_EQ(list.IndexOf(Obj(2)), 1);
  EXPECT_EQ(list.IndexOf(Obj(4)), -1);
}

TEST(TListExTest, ResetKeepsArrayAndClearsCounts) {
  TListEx list;
  for (int i = 0; i < 7; ++i) list.Add(Obj(i));
  // Clear(2) raises RemovedCount, so this checks that Reset zeroes that counter too, not just
  // Count.
  list.Clear(2);
  const int cap = list.Capacity();
  list.Reset();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.RemovedCount(), 0);
  // Seven adds leave capacity 9, which Reset keeps.
  EXPECT_EQ(list.Capacity(), cap);
  list.Add(Obj(100));
  EXPECT_EQ(list[0], Obj(100));
  // Slot 1 held Obj(1) before the Reset, so null here shows the old pointers were wiped.
  EXPECT_EQ(list.Item(1), nullptr);
}

TEST(TListExTest, AddListOfOneBehavesLikeAdd) {
  TListEx one;
  one.Add(Obj(7));
  TListEx a, b;
  // Growth 2, 3, 4 leaves the list exactly full after four adds.
  for (int i = 0; i < 4; ++i) {  // full at capacity 4
    a.Add(Obj(i));
    b.Add(Obj(i));
  }
  a.AddList(&one);
  b.Add(Obj(7));
  EXPECT_EQ(a.Count(), b.Count());
  EXPECT_EQ(a.Capacity(), b.Capacity());
  // A one-item AddList grows by half, like Add: 4 becomes 6.
  EXPECT_EQ(a.Capacity(), 6);
  EXPECT_EQ(a[4], Obj(7));
}

TEST(TListExTest, AddListOfManyOnFullListGrowsToCountPlusNPlusTwo) {
  TListEx list;
  for (int i = 0; i < 4; ++i) list.Add(Obj(i));
  ASSERT_EQ(list.Capacity(), 4);
  TListEx other;
  for (int i = 10; i < 13; ++i) other.Add(Obj(i));
  list.AddList(&other);
  // A multi-item append to a full list sizes to count + added + 2, so 4 + 3 + 2 = 9, not the 6
  // that growth by half would give.
  EXPECT_EQ(list.Capacity(), 4 + 3 + 2);
  ASSERT_EQ(list.Count(), 7);
  const void* expected[] = {Obj(0), Obj(1), Obj(2), Obj(3), Obj(10), Obj(11), Obj(12)};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(list[i], expected[i]);
  EXPECT_EQ(other.Count(), 3);  // the source is unchanged

  // With room left, nothing is reallocated.
  TListEx roomy;
  for (int i = 0; i < 10; ++i) roomy.Add(Obj(i));
  // Ten adds grow through 2, 3, 4, 6, 9 to 13. Reset keeps 13, so the three appended items fit
  // without reallocating.
  roomy.Reset();
  roomy.AddList(&other);
  EXPECT_EQ(roomy.Capacity(), 13);
  EXPECT_EQ(roomy.Count(), 3);

  // Null and empty lists add nothing; a list appended to itself doubles.
  TListEx empty;
  list.AddList(nullptr);
  list.AddList(&empty);
  EXPECT_EQ(list.Count(), 7);
  // Appending a list to itself must copy only the three items present at the call, giving 10 11 12
  // 10 11 12.
  other.AddList(&other);
  ASSERT_EQ(other.Count(), 6);
  EXPECT_EQ(other[3], Obj(10));
  EXPECT_EQ(other[5], Obj(12));
}

TEST(TListExTest, PackDropsNullsKeepingOrderAndCapacity) {
  TListEx list;
  for (int i = 0; i < 9; ++i) list.Add(Obj(i));
  // Clear succeeds for any in-range slot and refuses index 9, which equals the count.
  for (int i : {0, 3, 4, 8}) EXPECT_TRUE(list.Clear(i));
  EXPECT_FALSE(list.Clear(9));
  EXPECT_EQ(list.RemovedCount(), 4);
  const int cap = list.Capacity();
  // Pack with no argument compacts even though 4 removals of 9 is below the thresholds Pack(false)
  // needs. It returns how many slots it dropped.
  EXPECT_EQ(list.Pack(), 4);
  ASSERT_EQ(list.Count(), 5);
  const void* expected[] = {Obj(1), Obj(2), Obj(5), Obj(6), Obj(7)};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(list[i], expected[i]);
  EXPECT_EQ(list.Capacity(), cap);
  EXPECT_EQ(list.RemovedCount(), 0);
  // Slots beyond the count are null again.
  list.Add(Obj(50));
  EXPECT_EQ(list[5], Obj(50));
  EXPECT_EQ(list.Item(6), nullptr);

  TListEx allNull;
  // Nulls added directly, never counted by Clear, are still dropped, so Pack scans for null slots.
  for (int i = 0; i < 5; ++i) allNull.Add(nullptr);
  const int nullCap = allNull.Capacity();
  allNull.Pack();
  EXPECT_EQ(allNull.Count(), 0);
  EXPECT_EQ(allNull.Capacity(), nullCap);

  TListEx none;
  // Packing a never-grown list returns 0 and allocates nothing.
  EXPECT_EQ(none.Pack(), 0);
  EXPECT_EQ(none.Capacity(), 0);
}

// Pack(false) compacts when removals reach 1000, or when they are at least 10 and at least count/3
// by integer division.
TEST(TListExTest, PackWithoutForceWaitsForEnoughRemovals) {
  struct Case {
    int count;
    int removed;
    bool packs;
  };
  const Case cases[] = {
      {20, 9, false},      // fewer than 10
      {30, 10, true},      // 10 and a third
      {31, 10, true},      // a third by integer division: 31 / 3 = 10
      {33, 10, false},     // 10 but less than a third
      {3000, 999, false},  // below both
      {3001, 1000, true},  // 1000 or more packs whatever the share
      {5000, 1000, true},
  };
  for (const Case& c : cases) {
    TListEx list;
    for (int i = 0; i < c.count; ++i) list.Add(Obj(i % 4096));
    // Removal indices step by count/removed, which is at least 1, so they are distinct and stay
    // below count. For example, 30/10 clears 0, 3, ..., 27.
    for (int i = 0; i < c.removed; ++i) list.Clear(static_cast<int>(int64_t{i} * c.count / c.removed));
    ASSERT_EQ(list.RemovedCount(), c.removed) << c.count;
    const int dropped = list.Pack(false);
    EXPECT_EQ(dropped, c.packs ? c.removed : 0) << c.count << "/" << c.removed;
    EXPECT_EQ(list.Count(), c.packs ? c.count - c.removed : c.count);
    // A forced Pack afterwards drops whatever the unforced one left, so both paths end at the same
    // count.
    EXPECT_EQ(list.Pack(true), c.packs ? 0 : c.removed);
    EXPECT_EQ(list.Count(), c.count - c.removed);
  }
}

// ---------------------------------------------------------------- TTListEx

TEST(TTListExTest, GrowsLikeTListExAndReadsOutOfRangeAsNull) {
  TTListEx list;
  EXPECT_EQ(list.Capacity(), 0);
  // A list that has never allocated still answers Item with null.
  EXPECT_EQ(list.Item(0), nullptr);
  EXPECT_EQ(CapacitiesWhileAdding(list, 94), kGrowth);
  for (int i = 0; i < 94; ++i) EXPECT_EQ(list.ItemAs<int>(i), &g_objects[i]);
  EXPECT_EQ(list.Item(-1), nullptr);
  EXPECT_EQ(list.Item(94), nullptr);
}

TEST(TTListExTest, DeleteRemoveSetClear) {
  TTListEx list;
  for (int i = 0; i < 6; ++i) list.Add(Obj(i));
  list.Add(Obj(2));  // a second copy at the end
  list.Delete(-1);
  list.Delete(7);
  EXPECT_EQ(list.Count(), 7);

  list.Delete(0);  // shifts: 1 2 3 4 5 2
  EXPECT_EQ(list[0], Obj(1));
  EXPECT_EQ(list[5], Obj(2));
  // Remove takes the last matching copy, index 5, so the copy at index 1 stays. Remove returns
  // false when nothing matches.
  EXPECT_TRUE(list.Remove(Obj(2)));  // the last copy goes: 1 2 3 4 5
  ASSERT_EQ(list.Count(), 5);
  EXPECT_EQ(list[1], Obj(2));
  EXPECT_FALSE(list.Remove(Obj(99)));
  EXPECT_EQ(list.IndexOf(Obj(4)), 3);

  EXPECT_TRUE(list.Set(2, Obj(30)));
  // Set only replaces: index 5 equals the count and is refused rather than appended.
  EXPECT_FALSE(list.Set(5, Obj(30)));
  EXPECT_EQ(list[2], Obj(30));

  list.Delete(4);  // the last item
  EXPECT_EQ(list.Count(), 4);
  EXPECT_EQ(list.Item(4), nullptr);

  const int cap = list.Capacity();
  // Clear drops the items but keeps the array, as Reset does on TListEx.
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), cap);
  list.Add(Obj(8));
  EXPECT_EQ(list[0], Obj(8));
}

TEST(TTListExTest, BeginWriteHoldsOtherWritersAndAllowsOwnCalls) {
  TTListEx list;
  list.Add(Obj(0));
  list.Add(Obj(1));
  std::atomic<bool> added{false};
  // The thread holding BeginWrite may still call Set and Add, while Add from any other thread
  // waits until EndWrite.
  list.BeginWrite();
  std::thread other([&] {
    list.Add(Obj(2));
    added = true;
  });
  // Find and replace as one step, with the writer calls made inside.
  const int at = list.IndexOf(Obj(1));
  ASSERT_EQ(at, 1);
  list.Set(at, Obj(11));
  list.Add(Obj(3));
  // Gives the other thread time to reach its Add; it must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(added.load());
  EXPECT_EQ(list.Count(), 3);  // readers are not held back
  list.EndWrite();
  other.join();
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list[1], Obj(11));
  EXPECT_EQ(list[2], Obj(3));
  // Obj(2) lands after Obj(3), so the held-back Add ran only after EndWrite.
  EXPECT_EQ(list[3], Obj(2));
}

// Appenders race lock-free readers: a reader that sees a count must find every item below
// it in place, through any number of array replacements.
TEST(TTListExTest, ConcurrentAppendsAreSeenInPlaceByReaders) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 1000;
  TTListEx list;
  std::atomic<bool> done{false};
  std::atomic<int> holes{0};
  std::atomic<int> strangers{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Count is read once, and every slot below it must already hold its item. A null means the
        // count was seen before the item was stored or copied to a new array.
        const int n = list.Count();
        for (int i = 0; i < n; ++i) {
          void* p = list.Item(i);
          if (p == nullptr) holes.fetch_add(1);
          else if (!IsObj(p)) strangers.fetch_add(1);
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Writer w adds objects w*1000 to w*1000+999, so all 4000 pointers are distinct and fit the
      // 4096 objects.
      for (int i = 0; i < kPerWriter; ++i) list.Add(Obj(w * kPerWriter + i));
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(holes.load(), 0);
  EXPECT_EQ(strangers.load(), 0);
  ASSERT_EQ(list.Count(), kWriters * kPerWriter);
  // No append was lost and none landed twice.
  std::vector<int> seen(kWriters * kPerWriter, 0);
  for (int i = 0; i < list.Count(); ++i) {
    // The pointer's offset from the array start recovers the number passed to Obj.
    const int k = static_cast<int>(list.ItemAs<int>(i) - &g_objects[0]);
    ++seen[static_cast<size_t>(k)];
  }
  for (int k = 0; k < kWriters * kPerWriter; ++k) EXPECT_EQ(seen[static_cast<size_t>(k)], 1) << k;
}

// Writers add and remove while readers walk: readers only ever see null or a listed object,
// and the list ends with exactly what was not removed.
TEST(TTListExTest, ConcurrentAddRemoveWithReaders) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 500;
  TTListEx list;
  std::atomic<bool> done{false};
  std::atomic<int> strangers{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Count is re-read on each step because removals shift items, so a null read is allowed
        // here.
        for (int i = 0; i < list.Count(); ++i) {
          void* p = list.Item(i);
          if (p != nullptr && !IsObj(p)) strangers.fetch_add(1);
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const int k = w * kRounds + i;
        list.Add(Obj(k));
        if (i % 2 == 0) {
          // Only this writer ever removes Obj(k), so Remove must find it.
          EXPECT_TRUE(list.Remove(Obj(k)));
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(strangers.load(), 0);
  // Each writer removes its even rounds, keeping 250 of 500, so 4 × 250 = 1000 remain.
  ASSERT_EQ(list.Count(), kWriters * kRounds / 2);
  for (int i = 0; i < list.Count(); ++i) {
    const int k = static_cast<int>(list.ItemAs<int>(i) - &g_objects[0]);
    // Because k = w*500 + i, k % 500 is the round i, and only odd rounds may remain.
    EXPECT_EQ(k % kRounds % 2, 1) << k;
  }
}

// ---------------------------------------------------------------- TStringListEx

TEST(TStringListExTest, SortedIgnoresCaseAndDuplicates) {
  TStringListEx list;
  // A default-built list is sorted.
  EXPECT_TRUE(list.Sorted());
  EXPECT_EQ(list.Add("beta", Obj(1)), 0);
  // "Alpha" sorts before "beta", so it is inserted at 0, and Add returns that index.
  EXPECT_EQ(list.Add("Alpha", Obj(2)), 0);
  EXPECT_EQ(list.Add("gamma"), 2);
  // "alpha2" falls between "Alpha" and "beta", at index 1.
  EXPECT_EQ(list.Add("alpha2"), 1);
  // A text equal but for case is ignored: index of the present one, object unchanged.
  EXPECT_EQ(list.Add("ALPHA", Obj(3)), 0);
  ASSERT_EQ(list.Count(), 4);
  const char* order[] = {"Alpha", "alpha2", "beta", "gamma"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(list[i], order[i]) << i;
  EXPECT_EQ(list.Objects(0), Obj(2));
  EXPECT_EQ(list.ObjectAs<int>(2), &g_objects[1]);

  int index = -1;
  EXPECT_TRUE(list.Find("BETA", index));
  EXPECT_EQ(index, 2);
  // A failed Find still sets index to the insertion point: "b" goes before "beta", at 2, and
  // "zeta" goes at the end, at 4.
  EXPECT_FALSE(list.Find("b", index));
  EXPECT_EQ(index, 2);  // where it would go
  EXPECT_FALSE(list.Find("zeta", index));
  EXPECT_EQ(index, 4);
  EXPECT_EQ(list.IndexOf("Gamma"), 3);
  // IndexOf matches whole texts only, so a prefix is not found.
  EXPECT_EQ(list.IndexOf("gamm"), -1);
  EXPECT_TRUE(list.Contains("ALPHA2"));

  // Order is by bytes after lower-casing ASCII letters: digits before '_' (0x5F) before the
  // letters; a prefix before its extensions.
  TStringListEx mixed;
  for (const char* t : {"b_", "B1", "ba", "b", "10.0.0.2", "10.0.0.10"}) mixed.Add(t);
  const char* mixedOrder[] = {"10.0.0.10", "10.0.0.2", "b", "B1", "b_", "ba"};
  ASSERT_EQ(mixed.Count(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(mixed[i], mixedOrder[i]) << i;

  // Texts are copied: the caller's string may change afterwards.
  StringEx mine("delta");
  list.Add(mine);
  mine = "other";
  EXPECT_TRUE(list.Contains("Delta"));
  // A sorted list refuses positional Insert and SetString, since either could break the order.
  EXPECT_FALSE(list.Insert(0, "x"));
  EXPECT_FALSE(list.SetString(0, "x"));
}

TEST(TStringListExTest, UnsortedKeepsOrderAndDuplicates) {
  // Passing false gives an unsorted list that keeps insertion order.
  TStringListEx list(false);
  EXPECT_FALSE(list.Sorted());
  EXPECT_EQ(list.Add("zeta"), 0);
  EXPECT_EQ(list.Add("group"), 1);
  EXPECT_EQ(list.Add("group"), 2);
  EXPECT_EQ(list.Add("Alpha"), 3);
  EXPECT_TRUE(list.Insert(0, "first"));
  // Insert accepts any index up to the count, so 5 appends here, but 7 is beyond the count of 6.
  EXPECT_TRUE(list.Insert(5, "last"));
  EXPECT_FALSE(list.Insert(7, "beyond"));
  const char* order[] = {"first", "zeta", "group", "group", "Alpha", "last"};
  ASSERT_EQ(list.Count(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(list[i], order[i]);
  // Matching ignores case here too and returns the first of the two copies.
  EXPECT_EQ(list.IndexOf("GROUP"), 2);
  int index = -1;
  EXPECT_FALSE(list.Find("none", index));
  // On an unsorted list a failed Find sets index to the count.
  EXPECT_EQ(index, 6);
  EXPECT_TRUE(list.SetString(1, "eta"));
  EXPECT_EQ(list[1], "eta");
  list.Delete(2);
  list.Delete(-1);
  list.Delete(9);
  EXPECT_EQ(list.Count(), 5);
  EXPECT_EQ(list[2], "group");
  // Text ends every entry with CRLF, including the last one.
  EXPECT_EQ(list.Text(), "first\r\neta\r\ngroup\r\nAlpha\r\nlast\r\n");
}

TEST(TStringListExTest, ObjectsNumbersSwapAndEdges) {
  TStringListEx list;
  list.Add("10.0.0.1");
  const int64_t deadline = (int64_t{1} << 40) + 5;  // a 64-bit tick fits the object slot
  // SetIntObject stores an integer in the object slot, and IntObject reads it back.
  EXPECT_TRUE(list.SetIntObject(0, static_cast<intptr_t>(deadline)));
  EXPECT_EQ(list.IntObject(0), deadline);
  // Writes to an index at or past the count fail. Reads there give null for objects and an empty
  // string for texts.
  EXPECT_FALSE(list.SetObject(1, Obj(0)));
  EXPECT_EQ(list.Objects(1), nullptr);
  EXPECT_EQ(list.Objects(-1), nullptr);
  EXPECT_TRUE(list.Strings(1).IsEmpty());
  EXPECT_TRUE(list.Strings(-1).IsEmpty());

  TStringListEx batch(false);
  batch.Add("line 1");
  batch.Add("line 2");
  TStringListEx pending(false);
  // Swap exchanges contents, so the source list is left with the destination's former empty state.
  pending.Swap(batch);
  EXPECT_EQ(batch.Count(), 0);
  ASSERT_EQ(pending.Count(), 2);
  EXPECT_EQ(pending[1], "line 2");

  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_TRUE(list.Text().IsEmpty());
  list.Add("");  // an empty text is an entry like any other
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.IndexOf(""), 0);
}

}  // namespace
