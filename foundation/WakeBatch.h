// WakeBatch<T>: defers the wake-ups of worker threads that the calling thread queues work
// for until the end of a scope, so that a batch of items costs each worker one wake-up.
// Used by the receive loops (routers) and the routers (send threads); T needs Wake() (any
// thread, may throw) and must befriend WakeBatch<T> when Wake is private.
//
// Scopes nest; the outermost one wakes. The noted workers must outlive the scope. One scope
// notes up to 16 workers; Defer is false beyond that, and the caller wakes at once.
#pragma once

template <class T>
class WakeBatch {
 public:
  WakeBatch() {
    if (current_ == nullptr) {
      current_ = this;
      outer_ = true;
    }
  }
  ~WakeBatch() {
    if (!outer_) return;
    current_ = nullptr;
    for (int i = 0; i < count_; ++i) {
      try {
        noted_[i]->Wake();
      } catch (...) {
        // The worker's own wait has an upper bound: a lost wake-up only delays the work.
      }
    }
  }
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // Notes the worker for the end of this thread's open scope. False when there is none (or
  // it is full): the caller wakes the worker at once.
  static bool Defer(T* worker) {
    WakeBatch* batch = current_;
    if (batch == nullptr) return false;
    for (int i = 0; i < batch->count_; ++i) {
      if (batch->noted_[i] == worker) return true;
    }
    if (batch->count_ >= kMaxNoted) return false;
    batch->noted_[batch->count_++] = worker;
    return true;
  }

 private:
  static constexpr int kMaxNoted = 16;
  static inline thread_local WakeBatch* current_ = nullptr;
  T* noted_[kMaxNoted];
  int count_ = 0;
  bool outer_ = false;
};
