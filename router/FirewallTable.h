// FirewallTable: a router's dynamic firewall list: blocked client IP texts, sorted,
// duplicates ignored, each with the deadline of its block as a plat::Tick64 value (0:
// released; an entry stays until the clean-up drops the ended ones), so that long blocks
// never wrap. Public: the router's firewall, intake and clean-up, the status text and the
// admin console's list.
//
// Threads: the router thread and the admin calls of the firewall (any thread) change it,
// the admin console reads it; all hold the lock of the router's tables (Lock(),
// RouterTables::Mutex).
//
// Ownership: RouterTables makes and frees the list (before Make and after Free it holds
// none: nothing is blocked, changes are dropped).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/StringEx.h"
#include "foundation/TStringListEx.h"

class RouterTables;
class RouterTestPeer;

class FirewallTable {
 public:
  // lock: the lock of the router's tables; not owned, it outlives the list.
  explicit FirewallTable(std::recursive_mutex& lock) : lock_(lock) {}
  FirewallTable(const FirewallTable&) = delete;
  FirewallTable& operator=(const FirewallTable&) = delete;

  // All members: lock held.
  std::recursive_mutex& Lock() const { return lock_; }
  bool Held() const { return list_ != nullptr; }
  int Count() const { return list_ ? list_->Count() : 0; }
  bool IsEmpty() const { return !list_ || list_->IsEmpty(); }
  // The position of ip's entry (-1: none) and its deadline.
  int Find(const StringEx& ip) const;
  uint64_t DeadlineAt(int index) const;
  // The address of the entry at index (0 .. Count()-1).
  const StringEx& AddressAt(int index) const { return list_->Strings(index); }
  // ip's entry (added when absent) gets the deadline.
  void SetDeadline(const StringEx& ip, uint64_t deadline);
  // ip's entry, every entry: released (deadline 0); the entries stay.
  void Release(const StringEx& ip);
  void ReleaseAll();
  // Drops the entries whose deadline is before now64 (released ones too); how many went.
  int DropEnded(uint64_t now64);

 private:
  friend class RouterTables;
#ifdef QEN_TEST_BUILD
  friend class ::RouterTestPeer;  // tests/support: plants and reads entries directly
#endif
  void Make() { list_ = std::make_unique<TStringListEx>(true); }
  void Free() { list_.reset(); }

  std::recursive_mutex& lock_;
  std::unique_ptr<TStringListEx> list_;
};
