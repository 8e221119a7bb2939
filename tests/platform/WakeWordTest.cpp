#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Thread.h"

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {
// Far above any scheduling delay: a wait that lasts this long was not woken.
constexpr auto kLost = std::chrono::seconds(20);
constexpr auto kLimit = std::chrono::seconds(30);

void WaitForSleeper(const plat::WakeWord& word) {
  while (!word.HasSleeper()) std::this_thread::yield();
}
}  // namespace

TEST(WakeWordTest, WaitEndsAtItsLimitOrAtOnceWhenReady) {
  plat::WakeWord word;
  const auto t0 = Clock::now();
  EXPECT_FALSE(word.WaitFor(milliseconds(30), [] { return false; }));
  EXPECT_GE(Clock::now() - t0, milliseconds(30));
  EXPECT_FALSE(word.HasSleeper());

  int tests = 0;
  EXPECT_TRUE(word.WaitFor(kLimit, [&] { return ++tests > 0; }));
  EXPECT_EQ(tests, 2);  // the test before sleeping and the result
  EXPECT_FALSE(word.HasSleeper());

  word.Wake();  // nobody asleep: nothing to do, nothing kept for the next wait
  EXPECT_FALSE(word.WaitFor(milliseconds(1), [] { return false; }));
}

TEST(WakeWordTest, WakeEndsTheWorkersSleep) {
  plat::WakeWord word;
  std::atomic<bool> go{false};
  bool woken = false;
  std::thread worker([&] {
    const auto t0 = Clock::now();
    woken = word.WaitFor(kLimit, [&] { return go.load(); }) && Clock::now() - t0 < kLost;
  });
  WaitForSleeper(word);
  go.store(true);
  word.Wake();
  worker.join();
  EXPECT_TRUE(woken);
  EXPECT_FALSE(word.HasSleeper());
}

TEST(WakeWordTest, NoWakeUpIsLostInAFastHandOff) {
  // Two threads hand a counter back and forth, each sleeping on its own word, the way a
  // producer and a worker do: a wake-up lost between a test and a sleep would stall a round
  // for the whole limit.
  constexpr int kRounds = 20000;
  plat::WakeWord pingWord, pongWord;
  std::atomic<int> ping{0}, pong{0};
  std::atomic<int> stalls{0};
  auto waitUntil = [&](plat::WakeWord& word, std::atomic<int>& value, int want) {
    const auto t0 = Clock::now();
    if (!word.WaitFor(kLimit, [&] { return value.load() >= want; }) || Clock::now() - t0 > kLost) {
      ++stalls;
    }
  };
  std::thread partner([&] {
    for (int i = 1; i <= kRounds && stalls.load() == 0; ++i) {
      waitUntil(pingWord, ping, i);
      pong.store(i);
      pongWord.Wake();
    }
  });
  for (int i = 1; i <= kRounds && stalls.load() == 0; ++i) {
    ping.store(i);
    pingWord.Wake();
    waitUntil(pongWord, pong, i);
  }
  partner.join();
  EXPECT_EQ(stalls.load(), 0);
  EXPECT_EQ(pong.load(), kRounds);
}
