#include "foundation/MyMutex.h"

#include "foundation/TTListEx.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace {

std::atomic<int> g_living{0};

// gettid is a system call; a lock asks for it on every pass.
pid_t CurrentTid() {
  thread_local const pid_t tid = plat::GetTid();
  return tid;
}

}  // namespace

TTListEx& MyMutex::Registry() {
  // Deliberately never freed: threads destroy their locks after the shutdown of Common.
  static TTListEx* const registry = new TTListEx;
  return *registry;
}

int MyMutex::LivingCount() { return g_living.load(std::memory_order_relaxed); }

MyMutex::MyMutex(StringEx name) : name_(std::move(name)) {
  aliveMark_.store(kAliveMark, std::memory_order_relaxed);
  g_living.fetch_add(1, std::memory_order_relaxed);
  Registry().Add(this);
}

MyMutex::~MyMutex() {
  // Destroying a held std::mutex is undefined; a holder that frees its own lock lets go first.
  if (HeldByCurrentThread()) Unlock();
  g_living.fetch_sub(1, std::memory_order_relaxed);
  aliveMark_.store(0, std::memory_order_relaxed);
  Registry().Remove(this);
}

bool MyMutex::HeldByCurrentThread() const {
  // Only the holder writes its own id here, so a thread that reads its id holds the lock.
  return owner_.load(std::memory_order_relaxed) == CurrentTid();
}

bool MyMutex::Lock(int /*limit*/, int site) {
  const pid_t me = CurrentTid();
  if (owner_.load(std::memory_order_relaxed) == me) return true;
  // The times are diagnostics only: the coarse clock keeps them cheap on every pass.
  const uint32_t start = plat::CoarseTick();
  waitStart_.store(start, std::memory_order_relaxed);
  acquireCount_.fetch_add(1, std::memory_order_relaxed);
  waiterSite_.store(site, std::memory_order_relaxed);
  // The waiter's id goes last: once it shows, the wait's start tick is taken.
  waiter_.store(me, std::memory_order_release);
  lock_.lock();
  owner_.store(me, std::memory_order_relaxed);
  ownerSite_.store(site, std::memory_order_relaxed);
  const uint32_t now = plat::CoarseTick();
  // Each waiter adds its own wait; the shared waitStart field is overwritten by later waiters.
  totalWait_.fetch_add(now - start, std::memory_order_relaxed);
  waitStart_.store(0, std::memory_order_relaxed);
  holdStart_.store(now, std::memory_order_relaxed);
  return true;
}

bool MyMutex::Unlock() {
  if (owner_.load(std::memory_order_relaxed) != CurrentTid()) return false;
  lastHold_.store(plat::CoarseTick() - holdStart_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  holdStart_.store(0, std::memory_order_relaxed);
  owner_.store(0, std::memory_order_relaxed);
  lock_.unlock();
  return true;
}

MyMutex::Guard::Guard(MyMutex& m, int site, int limit) : m_(m), took_(!m.HeldByCurrentThread()) {
  if (took_) m_.Lock(limit, site);
}

MyMutex::Guard::~Guard() {
  if (took_) m_.Unlock();
}
