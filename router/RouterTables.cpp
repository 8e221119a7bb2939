/*
 * Passes each whole-table operation on to the tables; Make takes Mutex itself, while Free, Records
 * and Compact expect the caller to hold it.
 */
#include "router/RouterTables.h"

void RouterTables::Make() {
  std::lock_guard<std::recursive_mutex> lock(Mutex);
  usableServers_.Make();
  firewallList_.Make();
  transactions_.Make();
  clientIps_.Make();
  users_.Make();
}

void RouterTables::Free() {
  usableServers_.Free();
  clientIps_.Free().reset();
  users_.Free().reset();
  transactions_.Free().reset();
  firewallList_.Free();
}

// Counts only the transaction, client-address and user records; the usable and firewall lists are
// left out.
int RouterTables::Records() const {
  return transactions_.Count() + clientIps_.Count() + users_.Count();
}

void RouterTables::Compact() {
  transactions_.Compact();
  clientIps_.Compact();
  users_.Compact();
}
