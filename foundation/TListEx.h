// TListEx: a growable list of pointers for one thread, or for several threads under the
// owner's own lock (datagram and socket queues, the usable-server list, worker lists).
// Public to every subsystem. Not thread-safe. Never owns, frees or compares its items.
//
// Users that take entries out in place set their slot to null (Clear), which counts the
// removal, and compact later with Pack.
#pragma once

#include <string>

class TListEx {
 public:
  TListEx() = default;
  ~TListEx();
  TListEx(const TListEx&) = delete;
  TListEx& operator=(const TListEx&) = delete;

  int Count() const { return count_; }
  int Capacity() const { return capacity_; }
  // Entries set to null by Clear since the last Pack or Reset.
  int RemovedCount() const { return removed_; }

  // The item at index; nullptr for an index out of range.
  void* Item(int index) const { return index >= 0 && index < count_ ? items_[index] : nullptr; }
  template <class T>
  T* ItemAs(int index) const {
    return static_cast<T*>(Item(index));
  }
  void* operator[](int index) const { return Item(index); }
  // Replaces the item at index; false for an index out of range.
  bool Set(int index, void* item);
  // Sets the slot at index to null and counts it as removed (when it held an item).
  // False for an index out of range.
  bool Clear(int index);

  // Index of the first / last slot holding item; -1 when absent.
  int IndexOf(const void* item) const;
  int LastIndexOf(const void* item) const;

  // Appends the pointer; grows the array by half, at least to 2. Returns its index.
  int Add(void* item);
  // Appends all items of other, in order; nothing for a null or empty list.
  void AddList(const TListEx* other);
  // Removes the item at index, the later items moving down; out of range does nothing.
  void Delete(int index);
  // Count and removed count 0; the array stays.
  void Reset();
  // Drops the null entries, keeping the order of the others; the capacity stays.
  // Without force only when the removed count is at least 10 and at least a third of the
  // count, or at least 1000. Resets the removed count when it packs. Returns the number of
  // entries dropped.
  int Pack(bool force = true);

  // A label; empty in every list of the system.
  std::string Name;

 private:
  void Reallocate(int newCapacity);

  int count_ = 0;
  int capacity_ = 0;
  int removed_ = 0;
  void** items_ = nullptr;  // capacity_ + 1 slots; owned
};
