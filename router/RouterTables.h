// RouterTables: a router's tables and the lock that guards them: the transactions by Call-ID
// (TransactionTable), the client-address and user records (ClientIpTable, UserTable), the
// dynamic firewall list (FirewallTable), the usable-server list (UsableServerList) and what
// each client address holds of the records that no server has accepted (RecordQuota). Each
// table keeps its storage to itself and offers the operations its users need; the router's
// parts are each given the tables they use. Public: the admin console walks and counts them
// (RecordTable::WalkInSlices, or under Mutex with RecordTable::ForEach).
//
// Threads: the router thread makes, changes and frees them, holding Mutex around each
// datagram, refresh and clean-up slice. Another thread that reads or changes the tables or
// their records holds Mutex for the whole walk and walks with ForEach or WalkInSlices, never
// with a table's shared cursor (that one is the clean-up's: RecordTable::CleanupWalk).
//
// Ownership: the tables own their records; the usable list holds Server pointers it does not
// own. Make makes the storage of all tables, Free frees it (the router's release).
#pragma once

#include <mutex>

#include "router/ClientIpTable.h"
#include "router/FirewallTable.h"
#include "router/RecordQuota.h"
#include "router/TransactionTable.h"
#include "router/UsableServerList.h"
#include "router/UserTable.h"

class RouterTables {
 public:
  RouterTables() = default;
  RouterTables(const RouterTables&) = delete;
  RouterTables& operator=(const RouterTables&) = delete;

  // Makes the empty tables. Takes Mutex.
  void Make();
  // Frees the tables with their records (they hold none afterwards). Mutex held.
  void Free();
  // Records in the three record tables. Mutex held.
  int Records() const;
  // The record tables' buckets go back to the heap after most records went. Mutex held.
  void Compact();

  // Guards the tables with their records and the figures of the usable list (ServerChoice).
  // Recursive: routing steps that take it again pass. Each table's Lock() is this one.
  mutable std::recursive_mutex Mutex;

  TransactionTable& Transactions() { return transactions_; }
  const TransactionTable& Transactions() const { return transactions_; }
  ClientIpTable& ClientIps() { return clientIps_; }
  const ClientIpTable& ClientIps() const { return clientIps_; }
  UserTable& Users() { return users_; }
  const UserTable& Users() const { return users_; }
  FirewallTable& FirewallList() { return firewallList_; }
  const FirewallTable& FirewallList() const { return firewallList_; }
  UsableServerList& UsableServers() { return usableServers_; }
  const UsableServerList& UsableServers() const { return usableServers_; }
  RecordQuota& Quota() { return quota_; }

 private:
  // Declared before the tables: the records give their charges back into it when they go,
  // the tables' own end included.
  RecordQuota quota_;
  UsableServerList usableServers_{Mutex};
  TransactionTable transactions_{Mutex};
  ClientIpTable clientIps_{Mutex};
  UserTable users_{Mutex};
  FirewallTable firewallList_{Mutex};
};
