// MyMutex: the system's named, exclusive, blocking lock, and the process-wide lock registry.
// Public to every subsystem. It guards the queues between threads ("logmutex",
// "sendlistmutex", "recvlistmutex", the socket groups' lists, "formlogsmutex").
//
// Rules: Lock blocks until the lock is free, without time-out, and always returns true. The
// holding thread passes Lock again at once, but the lock keeps no count: the holder's first
// Unlock frees it. Only the holder can release it; Unlock from any other thread returns false
// and changes nothing. A lock that its owner must take again with counting is not this class.
//
// Each lock keeps diagnostics (holder, last waiter, call-site tags, times, counts); they are
// atomics (relaxed) read by diagnosis only. Every living lock is entered in Registry(), which
// is created on first use and never freed, so locks may still be destroyed late in the
// shutdown. A lock is destroyed only when no other thread holds or waits for it (its owner
// makes sure of that).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/StringEx.h"

class TTListEx;

class MyMutex {
 public:
  // Value of AliveMark() while the lock exists.
  static constexpr int kAliveMark = 45;

  // A free lock, entered in the registry.
  explicit MyMutex(StringEx name);
  // Leaves the registry. A holder that destroys its own lock releases it first.
  ~MyMutex();
  MyMutex(const MyMutex&) = delete;
  MyMutex& operator=(const MyMutex&) = delete;

  // Takes the lock; limit is not used (callers pass 40,000 or a little more), site is the
  // caller's call-site tag kept for diagnosis. True always, once the calling thread holds it.
  bool Lock(int limit, int site);
  // True when the calling thread held the lock and has released it; false otherwise.
  bool Unlock();

  // The calling thread holds the lock.
  bool HeldByCurrentThread() const;

  // Takes the lock for a scope and releases it at the end, but only when it was not held
  // by this thread already (so a nested guard does not free the outer holder's lock).
  class Guard {
   public:
    Guard(MyMutex& m, int site, int limit = 40000);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    MyMutex& m_;
    bool took_;
  };

  // --- diagnostics (any thread) ---
  const StringEx& Name() const { return name_; }
  pid_t Owner() const { return owner_.load(std::memory_order_relaxed); }
  pid_t Waiter() const { return waiter_.load(std::memory_order_acquire); }
  int WaiterSite() const { return waiterSite_.load(std::memory_order_relaxed); }
  int OwnerSite() const { return ownerSite_.load(std::memory_order_relaxed); }
  // Times a thread that did not hold the lock asked for it.
  uint32_t AcquireCount() const { return acquireCount_.load(std::memory_order_relaxed); }
  uint32_t WaitStart() const { return waitStart_.load(std::memory_order_relaxed); }
  uint32_t HoldStart() const { return holdStart_.load(std::memory_order_relaxed); }
  // Sum of all waiting times, ms.
  uint32_t TotalWait() const { return totalWait_.load(std::memory_order_relaxed); }
  // Length of the last completed hold, ms.
  uint32_t LastHold() const { return lastHold_.load(std::memory_order_relaxed); }
  int AliveMark() const { return aliveMark_.load(std::memory_order_relaxed); }

  // --- process-wide ---
  // The lock registry: a TTListEx of MyMutex* of every living lock. Never freed.
  static TTListEx& Registry();
  // Number of living locks.
  static int LivingCount();

 private:
  std::mutex lock_;
  std::atomic<pid_t> owner_{0};  // written only by the holding thread (its own id, then 0)
  const StringEx name_;
  std::atomic<pid_t> waiter_{0};
  std::atomic<int> waiterSite_{0};
  std::atomic<int> ownerSite_{0};
  std::atomic<uint32_t> acquireCount_{0};
  std::atomic<uint32_t> waitStart_{0};
  std::atomic<uint32_t> holdStart_{0};
  std::atomic<uint32_t> totalWait_{0};
  std::atomic<uint32_t> lastHold_{0};
  std::atomic<int> aliveMark_{0};
};
