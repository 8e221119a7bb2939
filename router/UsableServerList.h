// UsableServerList: the servers a router's choice draws from, each entered once per unit of
// weight (or once, for the least-load choice). Written by the server choice's rebuild only;
// the status text reads its size. Public: the router's server choice and status text.
//
// Threads: the router thread, holding the lock of the router's tables (Lock(),
// RouterTables::Mutex); other threads read its size under that lock.
//
// Ownership: holds Server pointers it does not own (Config owns them). RouterTables makes
// and frees the list (before Make and after Free it holds none: empty, changes dropped).
#pragma once

#include <memory>
#include <mutex>

#include "foundation/TListEx.h"

class RouterTables;
class RouterTestPeer;
class Server;

class UsableServerList {
 public:
  // lock: the lock of the router's tables; not owned, it outlives the list.
  explicit UsableServerList(std::recursive_mutex& lock) : lock_(lock) {}
  UsableServerList(const UsableServerList&) = delete;
  UsableServerList& operator=(const UsableServerList&) = delete;

  // All members: lock held.
  std::recursive_mutex& Lock() const { return lock_; }
  bool Held() const { return list_ != nullptr; }
  int Count() const { return list_ ? list_->Count() : 0; }
  // The entry at index (0 .. Count()-1).
  Server* At(int index) const { return list_->ItemAs<Server>(index); }
  void Clear() {
    if (list_) list_->Reset();
  }
  void Add(Server* s) {
    if (list_) list_->Add(s);
  }

 private:
  friend class RouterTables;
#ifdef QEN_TEST_BUILD
  friend class ::RouterTestPeer;  // tests/support: plants entries directly
#endif
  void Make() { list_ = std::make_unique<TListEx>(); }
  void Free() { list_.reset(); }

  std::recursive_mutex& lock_;
  std::unique_ptr<TListEx> list_;
};
