// RouterTestPeer: the tests' way to the parts of a router that Router keeps private (its
// server choice, clean-up, firewall, client-side and server-side routing and send step, and
// the run of client-address hits). Test builds only; the caller stands in for the router
// thread (a router driven without its thread, or one whose thread is idle).
#pragma once

#include "router/CallState.h"
#include "router/ClientFirewall.h"
#include "router/ClientRouting.h"
#include "router/MessageContext.h"
#include "router/RecordCleanup.h"
#include "router/Router.h"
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
};
