// SourceLogLimiter: one line per source and period, wrap-safe ticks, and a shared slot for
// sources beyond the remembered ones.
#include "foundation/SourceLogLimiter.h"

#include <gtest/gtest.h>

namespace {

TEST(SourceLogLimiter, OneLinePerSourceAndPeriod) {
  SourceLogLimiter limiter(60000);
  EXPECT_TRUE(limiter.Allow("127.0.0.2", 1000));
  EXPECT_FALSE(limiter.Allow("127.0.0.2", 1001));
  EXPECT_TRUE(limiter.Allow("127.0.0.3", 1001));  // another source has its own line
  EXPECT_FALSE(limiter.Allow("127.0.0.2", 60999));
  EXPECT_TRUE(limiter.Allow("127.0.0.2", 61000));
  EXPECT_FALSE(limiter.Allow("127.0.0.2", 61000));
}

TEST(SourceLogLimiter, AcrossTheTickWrap) {
  SourceLogLimiter limiter(60000);
  const uint32_t before = 0xFFFFFFFFu - 10000u;
  EXPECT_TRUE(limiter.Allow("a", before));
  EXPECT_FALSE(limiter.Allow("a", before + 50000u));  // wrapped, 50 s later
  EXPECT_TRUE(limiter.Allow("a", before + 60000u));
}

TEST(SourceLogLimiter, SourcesBeyondTheTableShareOneLine) {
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
