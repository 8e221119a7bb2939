// RouterTestPeer: the tests' way to the parts of a router that Router keeps private (its
// server choice, clean-up, firewall, client-side and server-side routing and send step, the
// run of client-address hits, the storage of its tables and the usable list's figures). Test
// builds only; the caller stands in for the router thread (a router driven without its
// thread, or one whose thread is idle).
#pragma once

#include "router/CallState.h"
#include "router/ClientFirewall.h"
#include "router/ClientRouting.h"
#include "router/MessageContext.h"
#include "router/RecordCleanup.h"
#include "router/Router.h"
#include "router/RouterTables.h"
#include "router/ServerChoice.h"
#include "router/ServerRouting.h"

class RouterTestPeer {
 public:
  static ServerChoice& Choice(Router& r) { return *r.choice_; }
  static RecordCleanup& Cleanup(Router& r) { return *r.cleanup_; }
  static ClientFirewall& Firewall(Router& r) { return *r.firewall_; }
  static ClientRouting& Client(Router& r) { return *r.clientRouting_; }
  static ServerRouting& Server(Router& r) { return *r.serverRouting_; }
  static CallState& Calls(Router& r) { return *r.callState_; }
  static StringEx& RunIp(Router& r) { return r.clientRouting_->RunIp; }
  static int& RunCount(Router& r) { return r.clientRouting_->RunCount; }
  static TListEx& ProcList(Router& r) { return *r.ProcList; }

  // The storage of the router's tables, to plant, read and erase records directly (the tables
  // must be held: after Init, before the release).
  static MSL<HTransaction*>& Transactions(Router& r) { return Records(r.tables_.Transactions()); }
  static MSL<HIP*>& ClientIps(Router& r) { return Records(r.tables_.ClientIps()); }
  static MSL<HUser*>& Users(Router& r) { return Records(r.tables_.Users()); }
  static TStringListEx& FirewallList(Router& r) { return *r.tables_.FirewallList().list_; }
  static TListEx& UsableServers(Router& r) { return *r.tables_.UsableServers().list_; }
  // Empty record tables in place of the router's (and an empty firewall list).
  static void RenewRecords(Router& r, bool firewallList = false) {
    RouterTables& t = r.tables_;
    std::lock_guard<std::recursive_mutex> lock(t.Mutex);
    t.Transactions().records_ = std::make_unique<MSL<HTransaction*>>();
    t.ClientIps().records_ = std::make_unique<MSL<HIP*>>();
    t.Users().records_ = std::make_unique<MSL<HUser*>>();
    if (firewallList) t.FirewallList().list_ = std::make_unique<TStringListEx>(true);
  }

  // The usable list's figures, as its rebuild would set them.
  static int& ServersConsidered(Router& r) { return r.choice_->serversConsidered_; }
  static int& ServersAboveBad(Router& r) { return r.choice_->serversAboveBad_; }
  // A clean-up slice as the router runs it, sparing the records of a message in hand.
  static void CleanupSlice(Router& r, const SparedRecords& spared = {}) {
    r.cleanup_->Run(r.choice_->ServersAboveBad(), spared);
  }
  // The usable list's rebuild and the clean-up slice after it.
  static void Refresh(Router& r) { r.choice_->Refresh(true, SparedRecords{}); }

 private:
  template <class T>
  static MSL<T*>& Records(RecordTable<T>& table) {
    return *table.records_;
  }
};
