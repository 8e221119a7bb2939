// RouterTables: a router's tables and the lock that guards them: the transactions by Call-ID,
// the client-address and user records, the dynamic firewall list, the usable-server list and
// what each client address holds of them that no server has accepted (Quota).
// Public: the admin console walks and counts them (WalkInSlices, or under Mutex with
// MSL::ForEach).
//
// Threads: the router thread makes, changes and frees them, holding Mutex around each
// datagram, refresh and clean-up slice. Another thread that reads or changes the tables or
// their records holds Mutex for the whole walk and walks with MSL::ForEach or WalkInSlices,
// never with a table's shared cursor (that one is the clean-up's).
//
// Ownership: the tables own their records; UsableServers holds Server pointers it does not own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/StringEx.h"
#include "foundation/TListEx.h"
#include "foundation/TStringListEx.h"
#include "platform/Thread.h"
#include "router/HIP.h"
#include "router/HTransaction.h"
#include "router/HUser.h"
#include "router/MSL.h"
#include "router/RecordQuota.h"

class RouterTables {
 public:
  RouterTables() = default;
  RouterTables(const RouterTables&) = delete;
  RouterTables& operator=(const RouterTables&) = delete;

  // Makes the empty tables. Takes Mutex.
  void Make();
  // Records in the three tables (those that exist). Mutex held.
  int Records() const;
  // The tables' buckets go back to the heap after most records went. Mutex held.
  void Compact();

  // Visits the records of one table (&RouterTables::Transactions, ::ClientIps or ::Users) from
  // a thread other than the router's, in walk order, holding Mutex for at most kWalkSliceUs at
  // a time and pausing between slices, so that a datagram waits for the walk one slice at most
  // however big the table. visit(key, record) runs with the lock held and returns false to end
  // the walk. Records that the router erases between slices are not met; records it adds are
  // met at the end. Ends when the tables are released.
  template <class T, class Visit>
  void WalkInSlices(std::unique_ptr<MSL<T*>> RouterTables::*table, Visit&& visit);
  static constexpr int64_t kWalkSliceUs = 1000;
  static constexpr uint32_t kWalkPauseUs = 100;

  // Guards the tables with their records, FirewallList, UsableServers and the figures of the
  // usable list (ServerChoice). Recursive: routing steps that take it again pass.
  mutable std::recursive_mutex Mutex;

  // The pending records of each client address. Declared before the tables: the records give
  // their charges back into it when they go, the tables' own end included.
  RecordQuota Quota;
  std::unique_ptr<TListEx> UsableServers;            // Server*, once per unit of weight; not owning
  std::unique_ptr<MSL<HTransaction*>> Transactions;  // by Call-ID
  std::unique_ptr<MSL<HIP*>> ClientIps;              // by client IP text
  std::unique_ptr<MSL<HUser*>> Users;                // by user name
  // Blocked client IP texts, sorted, duplicates ignored; each entry's IntObject is the
  // blocked-until deadline as a plat::Tick64 value (0 = released), so long blocks never wrap.
  std::unique_ptr<TStringListEx> FirewallList;
};

template <class T, class Visit>
void RouterTables::WalkInSlices(std::unique_ptr<MSL<T*>> RouterTables::*table, Visit&& visit) {
  std::optional<typename MSL<T*>::Walk> walk;
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(Mutex);
      bool done = false;
      try {
        if (!walk) {
          MSL<T*>* t = (this->*table).get();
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
