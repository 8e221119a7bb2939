// A hand-driven clock for tests: Tick() stays put until Advance(); Sleep(ms) advances
// the clock by ms instead of waiting. Install with FakeClock::Scope.
// Background threads (the log thread) may still read a clock just after a Scope restores the
// real one: when such threads run, use ProcessFakeClock(), which is never destroyed.
#pragma once

#include <atomic>
#include <cstdint>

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

}  // namespace qentest
