// RouterTestPeer: the tests' way to the router-thread state that Router keeps private (its
// concerns' state and the run of client-address hits). Test builds only; the caller stands in
// for the router thread (a router driven without its thread, or one whose thread is idle).
#pragma once

#include "router/Router.h"

class RouterTestPeer {
 public:
  static ServerChoice& Choice(Router& r) { return r.choice_; }
  static RecordCleanup& Cleanup(Router& r) { return r.cleanup_; }
  static ClientFirewall& Firewall(Router& r) { return r.firewall_; }
  static StringEx& RunIp(Router& r) { return r.RunIp; }
  static int& RunCount(Router& r) { return r.RunCount; }
  static TListEx& ProcList(Router& r) { return *r.ProcList; }
};
