// ThreadOwner: the thread an object belongs to, and the check that a step runs on it. Public:
// any subsystem may include it. An object whose steps belong to one thread keeps one, binds
// it when that thread takes the object over, and asserts it at the entry of each such step.
//
// The check exists in test builds (QEN_TEST_BUILD) only: there a step called from another
// thread prints the step and aborts at once, so that a test that breaks a thread contract
// fails where it breaks it. A release build compiles the check to nothing.
//
// Threads: Bind and AssertOwned may be called from any thread (the owner is an atomic).
#pragma once

#include <atomic>
#include <thread>

#ifdef QEN_TEST_BUILD
#include <cstdio>
#include <cstdlib>
#endif

class ThreadOwner {
 public:
  // Owned by the constructing thread until Bind moves it.
  ThreadOwner() : owner_(std::this_thread::get_id()) {}
  ThreadOwner(const ThreadOwner&) = delete;
  ThreadOwner& operator=(const ThreadOwner&) = delete;

  // The calling thread takes the object over (a thread body at its start).
  void Bind() { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }

  // Test builds: aborts, naming `step`, when the calling thread is not the owner.
#ifdef QEN_TEST_BUILD
  void AssertOwned(const char* step) const {
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
    std::fprintf(stderr, "thread contract broken: %s called off its owning thread\n", step);
    std::abort();
  }
#else
  void AssertOwned(const char*) const {}
#endif

 private:
  std::atomic<std::thread::id> owner_;
};
