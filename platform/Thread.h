// Thread helpers: operating-system thread id, thread name and best-effort priority.
// Public to every subsystem.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace plat {

// Priority levels of the system's threads, mapped to nice values of the calling thread.
enum class ThreadPriority { Lower, Normal, AboveNormal, Higher, Highest };

// The kernel thread id of the calling thread.
pid_t GetTid();

// Names the calling thread (cut to 15 characters, the kernel's limit).
void SetThreadName(const char* name);

// Sets the calling thread's nice value: the level's value shifted by the process class
// (SetProcessNice). Best effort: a refused raise (EPERM without privilege) is ignored;
// real-time policies are never used.
void SetThreadPriority(ThreadPriority level);

// Sets the process class as a nice value (0: normal) and shifts every thread of the process
// by its change, so that threads keep their distance; threads that set their level later get
// it shifted as well. Best effort, like SetThreadPriority.
void SetProcessNice(int nice);

// Pauses the calling thread for about `micros` microseconds (the kernel's timer slack
// comes on top). Not driven by the test clock: for pacing, never for timing logic.
void SleepMicros(uint32_t micros);

// Threads of this process, the calling one included (0 when /proc cannot be read).
int ThreadCount();

// The sleep of one worker thread that other threads end: a futex word in place of a mutex and
// a condition variable, whose waiter pays a second system call at every wake-up (releasing
// the mutex it was handed back contended). Wake costs no system call while the worker is
// awake.
//
// Protocol: a producer publishes its work with a sequentially consistent store, then calls
// Wake; the worker's `ready` test reads that work sequentially consistently. The worker
// announces its sleep before it tests, the producer publishes before it looks for a sleeper,
// so either the worker sees the work or the producer sees the sleeper.
class WakeWord {
 public:
  WakeWord() = default;
  WakeWord(const WakeWord&) = delete;
  WakeWord& operator=(const WakeWord&) = delete;

  // Sleeps until ready() holds or `limit` has passed; ready()'s last result. Only the worker
  // waits on its word: a second waiter could clear the sleep announced by the other.
  template <class Ready>
  bool WaitFor(std::chrono::milliseconds limit, Ready ready) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      word_.store(kSleeping);
      if (ready()) break;
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      Sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    }
    word_.store(kAwake);
    return ready();
  }

  // Ends the worker's sleep (any thread).
  void Wake() {
    if (word_.load() == kSleeping && word_.exchange(kAwake) == kSleeping) WakeSleeper();
  }

  // True while a waiter has announced its sleep (for tests and diagnostics).
  bool HasSleeper() const { return word_.load() == kSleeping; }

 private:
  static constexpr uint32_t kAwake = 0;
  static constexpr uint32_t kSleeping = 1;
  // One futex wait while the word still says sleeping, at most `nanos`; returns early on a
  // wake, a signal or a changed word.
  void Sleep(int64_t nanos);
  void WakeSleeper();

  std::atomic<uint32_t> word_{kAwake};
};

}  // namespace plat
