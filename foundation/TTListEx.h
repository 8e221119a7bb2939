// TTListEx: a growable list of pointers that any thread reads without a lock.
// Public to every subsystem. Used for the long-lived shared lists: the thread registry,
// the lock registry, the upstream server list and the main thread's router list.
//
// Readers (Count, Item, ItemAs) take no lock: the count and every slot are atomics, a stored
// item is visible before the count that covers it, and an array that a writer replaced stays
// allocated (retired) until the list is destroyed, so a reader may still walk it.
// Writers (Add, Delete, Set, Remove, Clear) take turns on one mutex. BeginWrite/EndWrite hold
// that mutex around several steps (the writer calls may be used inside them).
// The list never owns, frees or compares the objects it points to.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TTListEx {
 public:
  TTListEx();
  ~TTListEx();
  TTListEx(const TTListEx&) = delete;
  TTListEx& operator=(const TTListEx&) = delete;

  // --- readers: any thread, no lock ---

  // Items in use (indices 0 .. Count() - 1).
  int Count() const { return count_.load(std::memory_order_acquire); }
  // Slots usable before the array grows.
  int Capacity() const;
  // The item at index; nullptr for an index outside 0 .. Count() - 1 (or a null item).
  // A reader that races a Delete may see an item twice or miss one; never freed memory
  // of the list itself.
  void* Item(int index) const;
  template <class T>
  T* ItemAs(int index) const {
    return static_cast<T*>(Item(index));
  }
  void* operator[](int index) const { return Item(index); }

  // --- writers: any thread, serialised by the writer mutex ---

  // Index of the first slot holding item, -1 when absent. Takes the writer mutex, so the
  // answer is exact against concurrent writers (and stays so inside BeginWrite/EndWrite).
  int IndexOf(const void* item) const;

  // Appends the pointer (growing the array by half, at least to 2); returns its index.
  int Add(void* item);
  // Removes the item at index, the later items moving down; out of range does nothing.
  void Delete(int index);
  // Searches from the last slot towards the first and deletes the first slot holding item.
  // True when one was found.
  bool Remove(const void* item);
  // Replaces the item at index with one pointer store; false for an index out of range.
  bool Set(int index, void* item);
  // Count 0; the array stays (its slots are cleared).
  void Clear();

  // Holds the writer mutex across several steps (e.g. find a position, then Set it).
  // Re-entrant for the holding thread: the writer calls above may be made inside.
  void BeginWrite();
  void EndWrite();

  // A label; empty in every list of the system.
  std::string Name;

 private:
  struct Array {
    explicit Array(int cap);
    const int capacity;
    // capacity + 1 slots, zeroed.
    std::unique_ptr<std::atomic<void*>[]> slots;
  };

  void GrowLocked();

  mutable std::recursive_mutex writer_;
  std::atomic<int> count_{0};
  std::atomic<Array*> items_{nullptr};
  std::unique_ptr<Array> current_;              // owns *items_; guarded by writer_
  std::vector<std::unique_ptr<Array>> retired_;  // replaced arrays; guarded by writer_
};
