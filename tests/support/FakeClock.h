// Hand-driven clocks for tests. FakeClock: Tick() stays put until Advance(); Sleep(ms) advances
// the clock by ms instead of waiting. Install with FakeClock::Scope. StillClock: ticks stay put,
// sleeps are short real sleeps.
// Background threads (the log thread) may still read a clock just after a Scope restores the
// real one: when such threads run, use ProcessFakeClock(), which is never destroyed.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/Clock.h"

namespace qentest {

class FakeClock final : public plat::Clock {
 public:
  explicit FakeClock(uint64_t start = 1000) : now_(start) {}
  uint32_t Tick() override { return static_cast<uint32_t>(now_.load()); }
  uint64_t Tick64() override { return now_.load(); }
  void Sleep(uint32_t ms) override { Advance(ms); }
  void Advance(uint64_t ms) { now_.fetch_add(ms); }
  void Set(uint64_t ms) { now_.store(ms); }

  // Installs the clock for the lifetime of the scope.
  class Scope {
   public:
    explicit Scope(FakeClock& c) { plat::SetClock(&c); }
    ~Scope() { plat::SetClock(nullptr); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

 private:
  std::atomic<uint64_t> now_;
};

// One fake clock for the whole test program, never destroyed; Set() it at the start of a test.
inline FakeClock& ProcessFakeClock() {
  static FakeClock* clock = new FakeClock();
  return *clock;
}

// A clock whose ticks move only when a test says so, while sleeps are short real sleeps (at most
// 3 ms), so that idle loops of real threads neither spin nor move the time.
class StillClock final : public plat::Clock {
 public:
  uint32_t Tick() override { return static_cast<uint32_t>(now_.load()); }
  uint64_t Tick64() override { return now_.load(); }
  void Sleep(uint32_t ms) override {
    if (ms == 0) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(ms, 3)));
    }
  }
  void Set(uint64_t v) { now_.store(v); }
  void Advance(uint64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<uint64_t> now_{10'000'000};
};

// One still clock for the whole test program, never destroyed (the log thread reads it).
inline StillClock& ProcessStillClock() {
  static StillClock* clock = new StillClock();
  return *clock;
}

}  // namespace qentest
