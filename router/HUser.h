// HUser: a router's record of one SIP user, keyed by user name in the router's Users table.
// Public: routing steps, clean-up and the admin console's lists.
//
// Threads: belongs to its router's thread; other threads read it only while holding that
// router's RouterTables::Mutex. Owned by the table that holds it.
#pragma once

#include <cstdint>

#include "foundation/StringEx.h"
#include "router/RecordQuota.h"

class Server;

class HUser {
 public:
  // Start values; LastUsedTick is the current tick.
  HUser();
  ~HUser();
  HUser(const HUser&) = delete;
  HUser& operator=(const HUser&) = delete;

  // One line for "userlist"; ends with ", ".
  StringEx GetStatusText() const;
  // "User <ClientIp>:<ClientPort> <code>"
  StringEx GetObjInfo(int code) const;

  Server* Upstream = nullptr;  // server this user was routed to; not owned
  StringEx ClientIp;           // client address the user was last seen at
  int ClientPort = 0;
  uint32_t LastUsedTick;  // last use of the record
  // Made for a client's request and not accepted by a server yet (no delivery address):
  // charged to that client's address (RecordQuota), given back at the acceptance or when the
  // record goes.
  QuotaCharge Charge;
};
