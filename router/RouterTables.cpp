#include "router/RouterTables.h"

void RouterTables::Make() {
  std::lock_guard<std::recursive_mutex> lock(Mutex);
  UsableServers = std::make_unique<TListEx>();
  FirewallList = std::make_unique<TStringListEx>(true);
  Transactions = std::make_unique<MSL<HTransaction*>>();
  ClientIps = std::make_unique<MSL<HIP*>>();
  Users = std::make_unique<MSL<HUser*>>();
}

int RouterTables::Records() const {
  return (Transactions ? Transactions->Count() : 0) + (ClientIps ? ClientIps->Count() : 0) +
         (Users ? Users->Count() : 0);
}

void RouterTables::Compact() {
  if (Transactions) Transactions->Compact();
  if (ClientIps) ClientIps->Compact();
  if (Users) Users->Compact();
}
