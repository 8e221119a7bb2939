/*
 * Keeps an array of untyped pointers with count_ used slots, and every slot from count_ up to
 * capacity_ stays null. Add and AddList grow the array through Reallocate. Clear nulls a slot in
 * place and counts it, and Pack later squeezes the nulls out, so callers can drop entries without
 * shifting indices.
 */
#include "foundation/TListEx.h"

#include <cstring>

TListEx::~TListEx() { delete[] items_; }

// Value-initialises all newCapacity + 1 slots to null and copies only the used ones, which keeps
// the tail null.
void TListEx::Reallocate(int newCapacity) {
  void** next = new void*[newCapacity + 1]();
  if (count_ > 0) std::memcpy(next, items_, sizeof(void*) * static_cast<size_t>(count_));
  delete[] items_;
  items_ = next;
  capacity_ = newCapacity;
}

bool TListEx::Set(int index, void* item) {
  if (index < 0 || index >= count_) return false;
  items_[index] = item;
  return true;
}

bool TListEx::Clear(int index) {
  if (index < 0 || index >= count_) return false;
  if (items_[index] != nullptr) {
    items_[index] = nullptr;
    ++removed_;
  }
  return true;
}

int TListEx::IndexOf(const void* item) const {
  for (int i = 0; i < count_; ++i) {
    if (items_[i] == item) return i;
  }
  return -1;
}

int TListEx::LastIndexOf(const void* item) const {
  for (int i = count_ - 1; i >= 0; --i) {
    if (items_[i] == item) return i;
  }
  return -1;
}

int TListEx::Add(void* item) {
  if (count_ >= capacity_) {
    // Grows by half with a floor of 2: capacity 0 becomes 2, 2 becomes 3, and 4 becomes 6.
    int grown = capacity_ + capacity_ / 2;
    if (grown < 2) grown = 2;
    Reallocate(grown);
  }
  items_[count_] = item;
  return count_++;
}

void TListEx::AddList(const TListEx* other) {
  if (other == nullptr || other->count_ == 0) return;
  if (other == this) {
    // Appending a list to itself: take a copy of the items first.
    TListEx copy;
    copy.AddList(this);
    AddList(&copy);
    return;
  }
  const int n = other->count_;
  if (n == 1) {
    Add(other->items_[0]);
    return;
  }
  // Several items grow the array straight to the needed size plus 2: count 4, capacity 6 and three
  // items give capacity 9.
  if (count_ + n >= capacity_) Reallocate(count_ + n + 2);
  std::memcpy(items_ + count_, other->items_, sizeof(void*) * static_cast<size_t>(n));
  count_ += n;
}

void TListEx::Delete(int index) {
  if (index < 0 || index >= count_) return;
  if (index < count_ - 1) {
    std::memmove(items_ + index, items_ + index + 1, sizeof(void*) * static_cast<size_t>(count_ - index - 1));
  }
  --count_;
  items_[count_] = nullptr;
}

void TListEx::Reset() {
  // The slots from count on stay null (the invariant the growth relies on).
  if (count_ > 0) std::memset(items_, 0, sizeof(void*) * static_cast<size_t>(count_));
  count_ = 0;
  removed_ = 0;
}

int TListEx::Pack(bool force) {
  if (count_ == 0) {
    removed_ = 0;
    return 0;
  }
  // Example: count 30 with 10 removed packs, since 10 reaches 30 / 3; count 3000 with 999 removed
  // does not.
  if (!force && !(removed_ >= 10 && (removed_ >= count_ / 3 || removed_ >= 1000))) return 0;
  int kept = 0;
  for (int i = 0; i < count_; ++i) {
    if (items_[i] != nullptr) items_[kept++] = items_[i];
  }
  const int dropped = count_ - kept;
  for (int i = kept; i < count_; ++i) items_[i] = nullptr;
  count_ = kept;
  removed_ = 0;
  return dropped;
}
