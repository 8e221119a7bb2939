// ClientFirewall: a router's firewall against its clients: the packet-rate window and the
// block rules per client address, block periods that grow with repeated blocks, the warning
// before a block, and the admin console's block and release of addresses. Public to the
// router only: Router owns one, runs Check from its client-to-server step and the flood check
// from its receive queue, and forwards the admin calls to it. Internal to router/ (and its
// tests).
//
// Works on: the router's client-address records and firewall list (under the tables' lock;
// the intake and the admin console read them too) and its log.
//
// Threads: Check and the block state (BlockPeriodText) belong to the router thread (asserted
// in test builds); Blocks, Block and Allow may be called from any thread, AllowAll from any
// thread but the router's: they take the tables' lock (AllowAll walks the records in
// slices). BlockFlooding and IsExempt: any thread.
#pragma once

#include "router/RouterLog.h"

#include <cstdint>

#include "foundation/StringEx.h"

class ClientIpTable;
class FirewallTable;
class HIP;
class TListEx;
class ThreadOwner;
struct MessageContext;

class ClientFirewall {
 public:
  // clientIps, firewallList, owner: the router's; not owned, they outlive the firewall.
  ClientFirewall(ClientIpTable& clientIps, FirewallTable& firewallList, RouterLog log,
                 const ThreadOwner& owner)
      : clientIps_(clientIps), firewallList_(firewallList), log_(log), owner_(owner) {}
  ClientFirewall(const ClientFirewall&) = delete;
  ClientFirewall& operator=(const ClientFirewall&) = delete;

  // The firewall step of a client's message: after the records are found or made and before
  // the record updates (needs Packet and CurServer). Finds or makes m.CurIp, counts the
  // address's rate window, blocks it (HIP level and period, FirewallList, blockip) or warns.
  // Does nothing while fw_enable is 0 or below, or for a configured server's source.
  void Check(MessageContext& m);

  // Whether ip has a FirewallList entry whose deadline is set and has not passed (intake's
  // dynamic firewall test). *index: the entry's position, -1 when ip has none.
  bool Blocks(const StringEx& ip, int* index) const;
  // Admin "fwblock": ip's FirewallList entry (added when absent) gets a deadline hours ahead;
  // hours taken as unsigned: 0 gives 48, above 720 (negatives too) 720. HIP records and
  // blockip are left alone.
  void Block(const StringEx& ip, int hours);
  // Admin "fwallow" for one address: its FirewallList entry is released (deadline 0, the
  // entry stays until the clean-up) and its HIP record's firewall state reset (level,
  // blocked-until, rate count, unanswered count 0, last good answer now; WrongCalls stays).
  // blockip is the caller's to clear.
  void Allow(const StringEx& ip);
  // Admin "fwallow all": the same for every FirewallList entry and every HIP record.
  void AllowAll();

  // The flood check of a full receive queue: an address (not exempt) with more than a
  // quarter of the queue's size in a row among its `used` first datagrams is blocked
  // (blockip, logged). Blocks at most one address per call. The caller holds the queue's
  // lock.
  void BlockFlooding(const TListEx& queue, int used) const;

  // Never blocked: listed in fw_noblockiplist (kept with a comma at both ends), a configured
  // server's address or an own address.
  static bool IsExempt(const StringEx& ip, const StringEx& noBlockList);
  static bool IsExempt(const StringEx& ip);

  StringEx BlockPeriodText;  // router thread: period text of the last block

 private:
  struct Figures;
  // m.CurIp, found or made.
  HIP& Record(MessageContext& m);
  // Blocks ip (HIP level and period, FirewallList, blockip); reason: the log line's reason.
  void BlockClient(HIP& rec, const StringEx& ip, uint32_t now, const StringEx& reason,
                   uint32_t rateSeconds);
  // "soon it might block" at a third of the limits (level 3, once per address and minute).
  void WarnBeforeBlock(const HIP& rec, const StringEx& ip, const Figures& f) const;

  ClientIpTable& clientIps_;
  FirewallTable& firewallList_;
  RouterLog log_;
  const ThreadOwner& owner_;
};
