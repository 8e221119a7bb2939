#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "support/FakeClock.h"

TEST(ClockTest, RealTicksAdvanceAndSleepWaits) {
  uint64_t a = plat::Tick64();
  plat::Sleep(20);
  uint64_t b = plat::Tick64();
  EXPECT_GE(b - a, 19u);
  EXPECT_EQ(static_cast<uint32_t>(plat::Tick64()) - plat::Tick(), 0u);
}

TEST(ClockTest, CoarseTicksFollowTheSameTimeBase) {
  // The coarse clock lags by at most the kernel's tick (a few ms), never leads.
  for (int i = 0; i < 3; ++i) {
    const uint32_t coarse = plat::CoarseTick();
    const uint32_t fine = plat::Tick();
    EXPECT_LE(static_cast<int32_t>(coarse - fine), 0);
    EXPECT_LT(fine - coarse, 50u);
    plat::Sleep(5);
  }
  qentest::FakeClock fake(777);
  qentest::FakeClock::Scope scope(fake);
  EXPECT_EQ(plat::CoarseTick(), 777u);
}

TEST(ClockTest, FakeClockDrivesTickAndWraps) {
  qentest::FakeClock fake(0xFFFFFFF0ull);
  qentest::FakeClock::Scope scope(fake);
  EXPECT_EQ(plat::Tick(), 0xFFFFFFF0u);
  plat::Sleep(0x20);
  EXPECT_EQ(plat::Tick(), 0x10u);               // the 32-bit tick wraps
  EXPECT_EQ(plat::Tick64(), 0x100000010ull);    // the 64-bit one does not
}
