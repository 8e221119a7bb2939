// MSL: lookups by exact bytes, ownership of records (erase, destructor, Set on a held key),
// the single cursor with erasing walks, growth past the load limit, walks of their own.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "router/HIP.h"
#include "router/HTransaction.h"
#include "router/HUser.h"
#include "router/MSL.h"

namespace {

// A record that counts its destructions, so the tests see every delete.
struct Rec {
  explicit Rec(int v = 0) : value(v) {}
  ~Rec() { ++deleted[value]; }
  int value;
  static std::map<int, int> deleted;
};
std::map<int, int> Rec::deleted;

using Table = MSL<Rec*>;

StringEx Key(const std::string& s) { return StringEx(s.data(), static_cast<int>(s.size())); }

class MSLTest : public ::testing::Test {
 protected:
  void SetUp() override { Rec::deleted.clear(); }
};

TEST_F(MSLTest, EmptyTable) {
  Table t;
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(t.BucketCount(), 8);
  EXPECT_EQ(t.First(), nullptr);
  EXPECT_TRUE(t.CurrentKey().IsEmpty());
  EXPECT_EQ(t.EraseCurrent(), nullptr);
  EXPECT_EQ(t.Next(), nullptr);
  EXPECT_EQ(t.Find(Key("a")), nullptr);
  EXPECT_EQ(t.Find(StringEx()), nullptr);
  EXPECT_EQ(t.Count(), 0);
}

TEST_F(MSLTest, CursorBeforeFirstBehavesAsAtTheEnd) {
  Table t;
  t.Set(Key("a"), new Rec(1));
  EXPECT_EQ(t.Next(), nullptr);
  EXPECT_TRUE(t.CurrentKey().IsEmpty());
  EXPECT_EQ(t.EraseCurrent(), nullptr);
  EXPECT_EQ(t.Count(), 1);
  EXPECT_EQ(Rec::deleted[1], 0);
}

TEST_F(MSLTest, KeysCompareByExactBytes) {
  Table t;
  Rec* lower = t.Set(Key("abc@Host"), new Rec(1));
  Rec* nul1 = t.Set(Key(std::string("a\0b", 3)), new Rec(2));
  Rec* nul2 = t.Set(Key(std::string("a\0c", 3)), new Rec(3));
  Rec* empty = t.Set(StringEx(), new Rec(4));
  struct Case {
    std::string key;
    Rec* expected;
  } cases[] = {
      {"abc@Host", lower},
      {"ABC@Host", nullptr},  // letter case counts
      {"abc@host", nullptr},
      {"abc@Hos", nullptr},    // a prefix is another key
      {"abc@Host ", nullptr},  // so is a longer one
      {std::string("a\0b", 3), nul1},
      {std::string("a\0c", 3), nul2},  // bytes after a zero byte count
      {"a", nullptr},
      {"", empty},  // two empty keys are equal
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t.Find(Key(c.key)), c.expected) << "key of length " << c.key.size();
  }
  EXPECT_EQ(t.Count(), 4);
}

TEST_F(MSLTest, HashIsXxh32SeedZeroOverTheBytes) {
  const std::string keys[] = {"", "a", "call-id-1@10.0.0.1", std::string("x\0y", 3)};
  for (const std::string& k : keys) {
    EXPECT_EQ(Table::Hash(Key(k)), XXH32(k.data(), k.size(), 0)) << k.size();
  }
  EXPECT_EQ(Table::Hash(StringEx()), 0x02CC5D05u);  // XXH32 of zero bytes, seed 0
}

TEST_F(MSLTest, SetOnAHeldKeyKeepsTheLiveRecord) {
  Table t;
  Rec* first = new Rec(1);
  EXPECT_EQ(t.Set(Key("k"), first), first);
  // Storing again under the same key never overwrites the live record: the offered one is
  // freed (the table took it) and the held one is returned.
  EXPECT_EQ(t.Set(Key("k"), new Rec(2)), first);
  EXPECT_EQ(Rec::deleted[2], 1);
  EXPECT_EQ(Rec::deleted[1], 0);
  EXPECT_EQ(t.Find(Key("k")), first);
  EXPECT_EQ(t.Count(), 1);
  // The same record again changes nothing.
  EXPECT_EQ(t.Set(Key("k"), first), first);
  EXPECT_EQ(Rec::deleted[1], 0);
  EXPECT_EQ(t.Count(), 1);
}

TEST_F(MSLTest, FindOrCreateMakesOneRecordPerKey) {
  Table t;
  bool created = false;
  Rec* a = t.FindOrCreate(Key("a"), &created);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(created);
  EXPECT_EQ(t.FindOrCreate(Key("a"), &created), a);
  EXPECT_FALSE(created);
  EXPECT_EQ(t.Find(Key("a")), a);
  EXPECT_EQ(t.Count(), 1);
}

TEST_F(MSLTest, WalkVisitsEveryElementOnceAndKeysMatch) {
  Table t;
  for (int i = 0; i < 20; ++i) t.Set(Key("key" + std::to_string(i)), new Rec(i));
  std::set<int> seen;
  for (Rec* r = t.First(); r; r = t.Next()) {
    EXPECT_TRUE(seen.insert(r->value).second);
    EXPECT_EQ(std::string(t.CurrentKey().View()), "key" + std::to_string(r->value));
  }
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_TRUE(t.CurrentKey().IsEmpty());
  EXPECT_EQ(t.Next(), nullptr);  // stays at the end
}

TEST_F(MSLTest, ErasingEveryElementOfAWalkEmptiesTheTable) {
  Table t;
  for (int i = 0; i < 12; ++i) t.Set(Key(std::to_string(i)), new Rec(i));
  Rec* r = t.First();
  int erased = 0;
  while (r) {
    r = t.EraseCurrent();
    ++erased;
  }
  EXPECT_EQ(erased, 12);
  EXPECT_EQ(t.Count(), 0);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(Rec::deleted[i], 1);
    EXPECT_EQ(t.Find(Key(std::to_string(i))), nullptr);
  }
  EXPECT_EQ(t.First(), nullptr);
}

// After a big clean-up the buckets shrink; records, walk order and the cursor survive, and
// the table grows again as before.
TEST_F(MSLTest, CompactGivesBackBucketsAndKeepsEverything) {
  Table t;
  for (int i = 0; i < 20000; ++i) t.Set(Key(std::to_string(i)), new Rec(i));
  const int grown = t.BucketCount();
  ASSERT_GE(grown, 4096);
  // Keep every 1000th record; leave the cursor on the third one kept.
  Rec* r = t.First();
  while (r) r = r->value % 1000 == 0 ? t.Next() : t.EraseCurrent();
  ASSERT_EQ(t.Count(), 20);
  r = t.First();
  r = t.Next();
  r = t.Next();
  ASSERT_NE(r, nullptr);
  const int cursorValue = r->value;

  t.Compact();
  EXPECT_LE(t.BucketCount(), 64);
  EXPECT_GE(t.BucketCount(), Table::kStartBuckets);
  EXPECT_EQ(t.CurrentKey(), Key(std::to_string(cursorValue)));
  std::vector<int> order;
  t.ForEach([&](const StringEx&, Rec* rec) { order.push_back(rec->value); });
  ASSERT_EQ(order.size(), 20u);
  for (int k = 0; k < 20; ++k) {
    EXPECT_EQ(order[static_cast<size_t>(k)], k * 1000);
    Rec* found = t.Find(Key(std::to_string(k * 1000)));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->value, k * 1000);
  }
  EXPECT_EQ(t.Find(Key("1")), nullptr);
  ASSERT_NE(t.Next(), nullptr);

  t.Compact();  // nothing left to give back
  for (int i = 0; i < 20000; ++i) t.Set(Key("again" + std::to_string(i)), new Rec(i));
  EXPECT_EQ(t.Count(), 20020);
  EXPECT_EQ(t.BucketCount(), grown);
  EXPECT_NE(t.Find(Key("again19999")), nullptr);
}

TEST_F(MSLTest, ErasingSomeElementsLeavesTheOthersIntact) {
  Table t;
  for (int i = 0; i < 40; ++i) t.Set(Key(std::to_string(i)), new Rec(i));
  // Erase the even values; the erasing call already moves the cursor on.
  std::set<int> visited;
  Rec* r = t.First();
  while (r) {
    visited.insert(r->value);
    r = (r->value % 2 == 0) ? t.EraseCurrent() : t.Next();
  }
  EXPECT_EQ(visited.size(), 40u);
  EXPECT_EQ(t.Count(), 20);
  for (int i = 0; i < 40; ++i) {
    Rec* found = t.Find(Key(std::to_string(i)));
    if (i % 2 == 0) {
      EXPECT_EQ(found, nullptr) << i;
      EXPECT_EQ(Rec::deleted[i], 1) << i;
    } else {
      ASSERT_NE(found, nullptr) << i;
      EXPECT_EQ(found->value, i);
      EXPECT_EQ(Rec::deleted[i], 0) << i;
    }
  }
  int walked = 0;
  for (Rec* x = t.First(); x; x = t.Next()) ++walked;
  EXPECT_EQ(walked, 20);
}

TEST_F(MSLTest, GrowsPastLoadFourAndKeepsEveryElement) {
  Table t;
  for (int i = 0; i < 32; ++i) t.Set(Key("c" + std::to_string(i)), new Rec(i));
  EXPECT_EQ(t.BucketCount(), 8);  // load exactly 4.0 is allowed
  t.Set(Key("c32"), new Rec(32));
  EXPECT_GT(t.BucketCount(), 8);  // 33 / 8 > 4.0
  for (int i = 33; i < 1000; ++i) t.Set(Key("c" + std::to_string(i)), new Rec(i));
  EXPECT_LE(static_cast<double>(t.Count()) / t.BucketCount(), 4.0);
  for (int i = 0; i < 1000; ++i) {
    Rec* r = t.Find(Key("c" + std::to_string(i)));
    ASSERT_NE(r, nullptr) << i;
    EXPECT_EQ(r->value, i);
  }
  std::set<int> seen;
  for (Rec* r = t.First(); r; r = t.Next()) EXPECT_TRUE(seen.insert(r->value).second);
  EXPECT_EQ(seen.size(), 1000u);
}

TEST_F(MSLTest, CursorSurvivesGrowth) {
  Table t;
  for (int i = 0; i < 5; ++i) t.Set(Key(std::to_string(i)), new Rec(i));
  t.First();
  const int value = t.Next()->value;
  StringEx key = t.CurrentKey();
  for (int i = 5; i < 100; ++i) t.Set(Key(std::to_string(i)), new Rec(i));
  EXPECT_GT(t.BucketCount(), 8);
  EXPECT_EQ(t.CurrentKey(), key);
  Rec* next = t.EraseCurrent();
  EXPECT_EQ(next, t.Find(t.CurrentKey()));
  EXPECT_EQ(t.Find(key), nullptr);
  EXPECT_EQ(Rec::deleted[value], 1);
  EXPECT_EQ(t.Count(), 99);
}

TEST_F(MSLTest, DestructorDeletesEachRecordOnce) {
  {
    Table t;
    for (int i = 0; i < 50; ++i) t.Set(Key(std::to_string(i)), new Rec(i));
    t.First();
    t.EraseCurrent();
  }
  EXPECT_EQ(Rec::deleted.size(), 50u);
  for (auto& [value, count] : Rec::deleted) EXPECT_EQ(count, 1) << value;
}

TEST_F(MSLTest, ForEachLeavesTheSharedCursorAlone) {
  Table t;
  for (int i = 0; i < 10; ++i) t.Set(Key(std::to_string(i)), new Rec(i));
  t.First();
  t.Next();
  StringEx key = t.CurrentKey();
  int n = 0;
  std::set<std::string> keys;
  t.ForEach([&](const StringEx& k, Rec* r) {
    ++n;
    keys.insert(std::string(k.View()));
    EXPECT_EQ(std::string(k.View()), std::to_string(r->value));
  });
  EXPECT_EQ(n, 10);
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_EQ(t.CurrentKey(), key);
}

// The three tables of a router hold their own record types and free them with their texts.
TEST_F(MSLTest, RouterRecordTablesOwnTheirRecords) {
  MSL<HTransaction*> transactions;
  MSL<HIP*> ips;
  MSL<HUser*> users;
  HTransaction* t = transactions.FindOrCreate(Key("callid@host"));
  t->CallId = "callid@host";
  t->TakeFirstClient("10.0.0.7", 0);
  t->UserName = "alice";
  ips.FindOrCreate(Key("10.0.0.7"))->BlockLevel = 2;
  users.FindOrCreate(Key("alice"))->MoveDelivery({HUser::DeliveryMove::By::Made, "10.0.0.7", 0});
  EXPECT_EQ(transactions.Find(Key("callid@host")), t);
  EXPECT_EQ(ips.Find(Key("10.0.0.7"))->BlockLevel, 2);
  transactions.First();
  EXPECT_EQ(transactions.EraseCurrent(), nullptr);
  EXPECT_EQ(transactions.Count(), 0);
  // ips and users free theirs in their destructors (ASan reports a leak otherwise).
}

}  // namespace
