// RecordTable: one keyed table of a router's records (MSL by key) with its storage kept to
// itself: lookups, counts, the walks of other threads (ForEach, WalkInSlices) and the
// clean-up's walk with the table's shared cursor (CleanupWalk, for RecordCleanup only).
// The typed tables (TransactionTable, ClientIpTable, UserTable) add how their records are
// made. Public: the router's parts, its tables (RouterTables makes and frees the storage)
// and the admin console's lists.
//
// Threads: the router thread makes, changes and frees the records, holding the lock that
// guards all of the router's tables (Lock(), RouterTables::Mutex) around each datagram,
// refresh and clean-up slice. Another thread that reads or changes the table or its records
// holds the lock for the whole walk and walks with ForEach or WalkInSlices, never with the
// shared cursor: only the clean-up walks with it, and only the cursor erases.
//
// Ownership: the table owns its records. Before RouterTables::Make and after its Free the
// table holds none: lookups find nothing, counts are 0, walks end at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/StringEx.h"
#include "platform/Thread.h"
#include "router/MSL.h"

class RecordCleanup;
class RouterTables;
class RouterTestPeer;

// The key to a table's clean-up walk: only the clean-up makes one.
class CleanupPass {
  friend class RecordCleanup;
  CleanupPass() = default;
};

template <class T>
class RecordTable {
 public:
  // lock: the lock of the router's tables; not owned, it outlives the table.
  explicit RecordTable(std::recursive_mutex& lock) : lock_(lock) {}
  RecordTable(const RecordTable&) = delete;
  RecordTable& operator=(const RecordTable&) = delete;

  // The lock that guards this table and the router's other tables.
  std::recursive_mutex& Lock() const { return lock_; }
  // The storage is made and not freed (a released router holds none). Lock held.
  bool Held() const { return records_ != nullptr; }
  // The record under key (byte-exact), or null. Lock held.
  T* Find(const StringEx& key) const { return records_ ? records_->Find(key) : nullptr; }
  int Count() const { return records_ ? records_->Count() : 0; }

  // f(const StringEx& key, T* record) for every record in walk order; the cursor is
  // untouched. Lock held for the whole walk.
  template <class F>
  void ForEach(F&& f) const {
    if (records_) records_->ForEach(std::forward<F>(f));
  }

  // Visits the records from a thread other than the router's, in walk order, holding the
  // lock for at most kWalkSliceUs at a time and pausing between slices, so that a datagram
  // waits for the walk one slice at most however big the table. visit(key, record) runs with
  // the lock held and returns false to end the walk. Records that the router erases between
  // slices are not met; records it adds are met at the end. Ends when the storage is freed.
  template <class Visit>
  void WalkInSlices(Visit&& visit);
  static constexpr int64_t kWalkSliceUs = 1000;
  static constexpr uint32_t kWalkPauseUs = 100;

  // The clean-up's walk with the table's shared cursor: the cursor keeps a run's place
  // between slices, and only it erases. Router thread, lock held.
  class Cursor {
   public:
    // Cursor on the first record; it, or null when the table is empty.
    T* First() { return table_.First(); }
    bool AtEnd() const { return table_.AtEnd(); }
    T* Current() const { return table_.Current(); }
    T* Next() { return table_.Next(); }
    // A copy of the key under the cursor; empty at the end.
    StringEx CurrentKey() const { return table_.CurrentKey(); }
    // Deletes the record under the cursor; the cursor moves to the following one.
    T* EraseCurrent() { return table_.EraseCurrent(); }
    int Count() const { return table_.Count(); }

   private:
    friend class RecordTable;
    explicit Cursor(MSL<T*>& table) : table_(table) {}
    MSL<T*>& table_;
  };
  // The walk; the storage must be held (Held).
  Cursor CleanupWalk(const CleanupPass&) { return Cursor(*records_); }

 protected:
  // The storage for the typed tables' operations: null while none is held.
  MSL<T*>* Records() { return records_.get(); }

 private:
  friend class RouterTables;
#ifdef QEN_TEST_BUILD
  friend class ::RouterTestPeer;  // tests/support: plants and erases records directly
#endif

  void Make() { records_ = std::make_unique<MSL<T*>>(); }
  // Hands the storage with its records to the caller, which frees it (lock held).
  std::unique_ptr<MSL<T*>> Free() { return std::move(records_); }
  void Compact() {
    if (records_) records_->Compact();
  }

  std::recursive_mutex& lock_;
  std::unique_ptr<MSL<T*>> records_;
};

template <class T>
template <class Visit>
void RecordTable<T>::WalkInSlices(Visit&& visit) {
  std::optional<typename MSL<T*>::Walk> walk;
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      bool done = false;
      try {
        if (!walk) {
          MSL<T*>* t = records_.get();
          if (t == nullptr) return;
          walk.emplace(*t);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(kWalkSliceUs);
        for (int n = 1;; ++n) {
          if (!walk->Valid() || walk->AtEnd() || !visit(walk->Key(), walk->Value())) {
            done = true;
            break;
          }
          walk->Next();
          if ((n & 15) == 0 && std::chrono::steady_clock::now() >= end) break;
        }
      } catch (...) {
        walk.reset();  // a walk ends under the lock
        throw;
      }
      if (done) {
        walk.reset();
        return;
      }
    }
    // The router thread, woken by the unlock, takes the lock meanwhile.
    plat::SleepMicros(kWalkPauseUs);
  }
}
