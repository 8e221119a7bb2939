#include "foundation/TTListEx.h"

TTListEx::Array::Array(int cap) : capacity(cap), slots(new std::atomic<void*>[cap + 1]) {
  for (int i = 0; i <= cap; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
}

TTListEx::TTListEx() = default;

TTListEx::~TTListEx() {
  // Let a writer that is still at work finish before the arrays go.
  std::lock_guard<std::recursive_mutex> hold(writer_);
  count_.store(0, std::memory_order_relaxed);
  items_.store(nullptr, std::memory_order_relaxed);
}

int TTListEx::Capacity() const {
  const Array* a = items_.load(std::memory_order_acquire);
  return a ? a->capacity : 0;
}

void* TTListEx::Item(int index) const {
  // Count first: arrays only grow and each is published before the count that needs it,
  // so the array loaded afterwards always covers index.
  if (index < 0 || index >= count_.load(std::memory_order_acquire)) return nullptr;
  const Array* a = items_.load(std::memory_order_acquire);
  if (a == nullptr || index >= a->capacity) return nullptr;
  return a->slots[index].load(std::memory_order_acquire);
}

int TTListEx::IndexOf(const void* item) const {
  // Under the writer mutex: a lock-free walk could miss an item that a concurrent Delete
  // shifts past it.
  std::lock_guard<std::recursive_mutex> hold(writer_);
  const int n = count_.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    if (current_->slots[i].load(std::memory_order_relaxed) == item) return i;
  }
  return -1;
}

void TTListEx::GrowLocked() {
  const int cap = current_ ? current_->capacity : 0;
  int grown = cap + cap / 2;
  if (grown < 2) grown = 2;
  auto next = std::make_unique<Array>(grown);
  const int n = count_.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    next->slots[i].store(current_->slots[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  items_.store(next.get(), std::memory_order_release);
  // Readers may still be walking the old array: keep it until the list goes.
  if (current_) retired_.push_back(std::move(current_));
  current_ = std::move(next);
}

int TTListEx::Add(void* item) {
  std::lock_guard<std::recursive_mutex> hold(writer_);
  const int n = count_.load(std::memory_order_relaxed);
  if (!current_ || n >= current_->capacity) GrowLocked();
  // The item is in place before a reader can see the count that covers it.
  current_->slots[n].store(item, std::memory_order_release);
  count_.store(n + 1, std::memory_order_release);
  return n;
}

void TTListEx::Delete(int index) {
  std::lock_guard<std::recursive_mutex> hold(writer_);
  const int n = count_.load(std::memory_order_relaxed);
  if (index < 0 || index >= n) return;
  auto& s = current_->slots;
  for (int i = index; i < n - 1; ++i) {
    s[i].store(s[i + 1].load(std::memory_order_relaxed), std::memory_order_release);
  }
  // Clear the vacated slot first, so a reader that still has the old count sees no item
  // there rather than one that was taken out.
  s[n - 1].store(nullptr, std::memory_order_release);
  count_.store(n - 1, std::memory_order_release);
}

bool TTListEx::Remove(const void* item) {
  std::lock_guard<std::recursive_mutex> hold(writer_);
  for (int i = count_.load(std::memory_order_relaxed) - 1; i >= 0; --i) {
    if (current_->slots[i].load(std::memory_order_relaxed) == item) {
      Delete(i);
      return true;
    }
  }
  return false;
}

bool TTListEx::Set(int index, void* item) {
  std::lock_guard<std::recursive_mutex> hold(writer_);
  if (index < 0 || index >= count_.load(std::memory_order_relaxed)) return false;
  current_->slots[index].store(item, std::memory_order_release);
  return true;
}

void TTListEx::Clear() {
  std::lock_guard<std::recursive_mutex> hold(writer_);
  const int n = count_.load(std::memory_order_relaxed);
  count_.store(0, std::memory_order_release);
  for (int i = 0; i < n; ++i) current_->slots[i].store(nullptr, std::memory_order_release);
}

void TTListEx::BeginWrite() { writer_.lock(); }

void TTListEx::EndWrite() { writer_.unlock(); }
