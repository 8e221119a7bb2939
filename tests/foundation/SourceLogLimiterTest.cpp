// SourceLogLimiter: one line per source and period with the count of the lines held back,
// wrap-safe ticks, and a shared slot for sources beyond the remembered ones.
#include "foundation/SourceLogLimiter.h"

#include <gtest/gtest.h>

namespace {

TEST(SourceLogLimiterTest, OneLinePerSourceAndPeriod) {
  SourceLogLimiter limiter(60000);
  EXPECT_TRUE(limiter.Allow("127.0.0.2", 1000));
  EXPECT_FALSE(limiter.Allow("127.0.0.2", 1001));
  EXPECT_TRUE(limiter.Allow("127.0.0.3", 1001));  // another source has its own line
  EXPECT_FALSE(limiter.Allow("127.0.0.2", 60999));
  EXPECT_TRUE(limiter.Allow("127.0.0.2", 61000));
  EXPECT_FALSE(limiter.Allow("127.0.0.2", 61000));
}

// The line let through tells how many lines about its source were held back since the last.
TEST(SourceLogLimiterTest, TheNextLineCountsWhatWasHeldBack) {
  SourceLogLimiter limiter(60000, 2);
  uint32_t skipped = 99;
  EXPECT_TRUE(limiter.Allow("a", 0, &skipped));
  EXPECT_EQ(0u, skipped);
  for (uint32_t t = 1; t <= 500; ++t) EXPECT_FALSE(limiter.Allow("a", t, &skipped));
  EXPECT_TRUE(limiter.Allow("b", 10, &skipped));
  EXPECT_EQ(0u, skipped);  // b's own count
  EXPECT_TRUE(limiter.Allow("a", 60000, &skipped));
  EXPECT_EQ(500u, skipped);
  EXPECT_EQ(" (500 more like it not logged)", SourceLogLimiter::SkippedText(skipped));
  EXPECT_EQ("", SourceLogLimiter::SkippedText(0));

  // Sources beyond the table count together in their shared slot.
  SourceLogLimiter shared(60000, 1);
  EXPECT_TRUE(shared.Allow("a", 10));
  EXPECT_TRUE(shared.Allow("b", 11));
  EXPECT_FALSE(shared.Allow("c", 12));
  EXPECT_FALSE(shared.Allow("b", 13));
  EXPECT_TRUE(shared.Allow("a", 60010, &skipped));
  EXPECT_EQ(0u, skipped);
  EXPECT_TRUE(shared.Allow("d", 60011, &skipped));
  EXPECT_EQ(2u, skipped);
}

TEST(SourceLogLimiterTest, AcrossTheTickWrap) {
  SourceLogLimiter limiter(60000);
  const uint32_t before = 0xFFFFFFFFu - 10000u;
  EXPECT_TRUE(limiter.Allow("a", before));
  EXPECT_FALSE(limiter.Allow("a", before + 50000u));  // wrapped, 50 s later
  EXPECT_TRUE(limiter.Allow("a", before + 60000u));
}

TEST(SourceLogLimiterTest, SourcesBeyondTheTableShareOneLine) {
  SourceLogLimiter limiter(60000, 2);
  EXPECT_TRUE(limiter.Allow("a", 0));
  EXPECT_TRUE(limiter.Allow("b", 0));
  EXPECT_TRUE(limiter.Allow("c", 10));   // the shared slot
  EXPECT_FALSE(limiter.Allow("d", 20));  // shares c's line
  EXPECT_FALSE(limiter.Allow("a", 30));
  // Once a's and b's periods end, their places are free again.
  EXPECT_TRUE(limiter.Allow("d", 60000));
  EXPECT_TRUE(limiter.Allow("e", 60000));
}

}  // namespace
