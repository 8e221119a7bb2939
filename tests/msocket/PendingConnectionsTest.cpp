// The cap on a listener's connections that wait for their owner (an admin connection before
// its login): a few per address, the oldest going when the cap in all is reached, and a
// connection leaving the list when its owner settles it or it goes away.
#include "msocket/PendingConnections.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "msocket/MSocket.h"

namespace {

std::shared_ptr<MSocket> NewSocket() { return std::make_shared<MSocket>(); }

TEST(PendingConnectionsTest, AFewPerAddressThenTheOldestGoesForANewOne) {
  PendingConnections list(2, 4);
  std::vector<std::shared_ptr<MSocket>> s;
  for (int i = 0; i < 6; ++i) s.push_back(NewSocket());

  // Each step: the address of a new connection (asked first, listed when allowed), whether it
  // is allowed, and which earlier connection (index) the listing pushes out (-1: none).
  struct Step {
    const char* ip;
    bool allowed;
    int evicted;
  };
  const Step steps[] = {
      {"10.0.0.1", true, -1},  {"10.0.0.1", true, -1},
      {"10.0.0.1", false, -1},  // a third from one address is refused, whatever the total
      {"10.0.0.2", true, -1},  {"10.0.0.3", true, -1},
      {"10.0.0.4", true, 0},  // the fifth in all: the oldest (s[0]) goes
      {"10.0.0.1", true, 1},  // its address has room again; s[1] is now the oldest
  };
  size_t next = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    ASSERT_EQ(list.Allows(step.ip), step.allowed) << i;
    if (!step.allowed) continue;
    if (next == s.size()) s.push_back(NewSocket());
    std::shared_ptr<MSocket> out = list.Add(s[next++], step.ip);
    EXPECT_EQ(out, step.evicted < 0 ? nullptr : s[static_cast<size_t>(step.evicted)]) << i;
    EXPECT_LE(list.Count(), 4) << i;
  }
  EXPECT_EQ(list.CountFrom("10.0.0.1"), 1);
  EXPECT_EQ(list.CountFrom("10.0.0.4"), 1);
}

TEST(PendingConnectionsTest, SettledOrGoneConnectionsMakeRoom) {
  PendingConnections list(2, 3);
  {
    // Freed without leaving the list: it holds no descriptor.
    auto gone = NewSocket();
    list.Add(gone, "10.0.0.3");
  }
  auto a = NewSocket();
  auto b = NewSocket();
  auto c = NewSocket();
  auto d = NewSocket();
  list.Add(a, "10.0.0.1");
  list.Add(b, "10.0.0.1");
  EXPECT_FALSE(list.Allows("10.0.0.1"));
  list.Remove(a.get());  // settled (logged in)
  EXPECT_TRUE(list.Allows("10.0.0.1"));
  list.Remove(a.get());  // a second time: nothing
  EXPECT_EQ(list.Count(), 2);

  list.Add(c, "10.0.0.2");
  EXPECT_EQ(list.Add(d, "10.0.0.4"), nullptr) << "the freed entry alone made room";
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.TakeOldest(b.get()), c) << "b is kept; c is the next oldest";
  EXPECT_EQ(list.TakeOldest(b.get()), d);
  EXPECT_EQ(list.TakeOldest(b.get()), nullptr);
  EXPECT_EQ(list.TakeOldest(nullptr), b);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(list.Allows("10.0.0.1"));
}

TEST(PendingConnectionsTest, AnAcceptedConnectionLeavesItsListenersList) {
  auto listener = NewSocket();
  listener->Pending = std::make_shared<PendingConnections>(4, 8);
  auto connection = NewSocket();
  connection->Parent = listener;
  listener->Pending->Add(connection, "10.0.0.1");
  auto other = NewSocket();  // no listener: nothing to leave
  other->LeavePending();
  EXPECT_EQ(listener->Pending->Count(), 1);
  connection->LeavePending();
  EXPECT_EQ(listener->Pending->Count(), 0);
}

}  // namespace
