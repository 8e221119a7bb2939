// HIP: a router's record of one client address with its firewall state, keyed by IP text in
// the router's ClientIps table. Public: routing steps, firewall, clean-up, admin console.
//
// Threads: belongs to its router's thread; other threads (admin "fwallow") read or change it
// only while holding that router's RouterTables::Mutex. Owned by the table that holds it.
#pragma once

#include <cstdint>

#include "foundation/StringEx.h"

class Server;

class HIP {
 public:
  // Start values; LastUsedTick and RateWindowStart are the current tick.
  HIP();
  HIP(const HIP&) = delete;
  HIP& operator=(const HIP&) = delete;

  // One line for "iplist".
  StringEx GetStatusText() const;
  // "IP <code>"
  static StringEx GetObjInfo(int code);

  Server* Upstream = nullptr;  // server this address was routed to; not owned
  uint32_t LastUsedTick;       // last traffic of the address
  int BlockLevel = 0;          // firewall block level
  uint32_t BlockedUntil = 0;   // firewall block deadline; 0 none
  // The same block's end on the 64-bit clock (as the firewall list keeps it), for the lists:
  // BlockedUntil is cut short before the 32-bit wrap. 0 none.
  uint64_t BlockedUntil64 = 0;
  uint32_t RateWindowStart;    // start of the packet-rate window
  uint32_t RatePackets = 0;    // packets in that window
  uint32_t LastOkTick = 0;     // last 2xx answer to this address
  uint32_t NoGoodAnswer = 0;   // messages since the last good answer
  uint32_t WrongCalls = 0;     // short ("wrong") calls of this address
};
