// RecordCleanup: the periodic clean-up of a router's tables. Transactions expire by fixed age
// rules, calls that were never answered or that hang are ended with a canned time-out BYE to
// both sides, and (at most every 15 minutes) client-address and user records age out, routing
// by client address is switched, and ended firewall entries go. While the process's memory
// is short (Common::MemoryMb above 1500, 1700, 1800) the age limits tighten, and the records
// that no server accepted (RecordQuota) go first; a call that both ends answered keeps the
// limits as set, so memory alone never ends it. A refresh is the rebuild of
// the usable list followed by a clean-up slice (Refresh). Public to the router only: Router
// owns one and runs it from its refresh and loop steps; the client-side routing refreshes
// when the server choice finds the usable list stale. Internal to router/ (and its tests).
//
// A run works in slices of at most kSliceUs: Run starts a run, or goes on with the one in
// progress, and returns after one slice; the router loop runs the next slice after each batch
// until the run is done (Pending). Big tables thus never hold the queue back long enough for
// clients to retransmit what waits in it.
//
// Works on: the router's tables (Transactions, ClientIps, Users, FirewallList: the admin
// console walks them under their Mutex), its Call-ID directory entries and main socket (the
// BYEs; RouterDirectory), its server choice (the usable list's rebuild and figures) and its
// log.
//
// Threads: the router thread only (asserted in test builds), which alone walks the tables
// with their shared cursor: the cursors keep a run's place between slices (only the
// clean-up walks them with the cursor, and only the cursor erases).
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/StringEx.h"
#include "router/RouterLog.h"

class HIP;
class HTransaction;
class HUser;
class RouterDirectory;
class RouterTables;
class Server;
class ServerChoice;
class ThreadOwner;
struct MessageContext;

class RecordCleanup {
 public:
  // Everything given is the router's; not owned, it outlives the clean-up. serial: the
  // router's serial (the BYEs' branch); released: the router has freed its tables.
  RecordCleanup(RouterTables& tables, RouterLog log, const ThreadOwner& owner,
                ServerChoice& choice, RouterDirectory& directory, const std::atomic<int>& serial,
                const std::atomic<uint8_t>& released);
  RecordCleanup(const RecordCleanup&) = delete;
  RecordCleanup& operator=(const RecordCleanup&) = delete;

  // One slice of the run in progress, or of a new one. The records of a message in hand
  // (CurTransaction, CurIp, CurUser, CurUser2, CurCalledUser) are spared; between batches
  // nothing is in hand, so a clean-up then may end the last message's call. Takes RouterTables::Mutex.
  void Run(const MessageContext* inHand = nullptr);
  // Rebuilds the usable list (ServerChoice::RebuildUsable) and its figures, then runs Run.
  // Takes the tables' Mutex; exceptions are logged.
  void Refresh(const MessageContext* inHand = nullptr);
  // A run has slices left.
  bool Pending() const { return run_.stage != 0; }
  // Drops the run in progress (the tables are going).
  void Abandon() { run_ = State{}; }
  static constexpr int64_t kSliceUs = 5000;
  // While memory is short, what a client's request made and no server accepted (RecordQuota)
  // goes once idle this long, or the short limit when that is shorter: a request without a
  // final answer has timed out at its client after 64 x T1 (RFC 3261 17.1).
  static constexpr uint32_t kPendingKeepMs = 32000;
  // Memory is short above this Common::MemoryMb (the first of the memory levels).
  static constexpr uint32_t kShortMemoryMb = 1500;

  uint32_t LastFullCleanupTick = 0;  // the last run that went on to the full clean-up

 private:
  // The run in progress: its stage, its limits taken at its start and its counts for the
  // summary lines.
  struct State {
    int stage = 0;      // 0 none, 1 transactions, 2 client addresses, 3 users
    bool full = false;  // the run goes on with client addresses and users
    uint32_t start = 0;
    uint32_t keep = 0;       // K and S, tightened by memory
    uint32_t keepShort = 0;
    uint32_t callKeep = 0;   // K and S as set: a confirmed call's, whatever the memory
    uint32_t callKeepShort = 0;
    // Memory is short: records that no server accepted go once idle for pendingKeep.
    bool pressed = false;
    uint32_t pendingKeep = 0;
    uint32_t memoryMb = 0;
    int stateCount[6] = {0, 0, 0, 0, 0, 0};
    uint32_t oldestAge = 0;
    int deleted = 0;
    int hung = 0;
    int disc = 0;
    int erasedIps = 0;
    int recent = 0;
    int erasedUsers = 0;
  };
  struct Slice;

  // --- the stages of a run, in their order; false: the slice is over (or the run ended
  // without the full clean-up) ---

  // Takes the run's limits and decides whether it ends with the full clean-up.
  void StartRun();
  bool ExpireTransactions(Slice& slice, const HTransaction* spared);
  // The expiry rules for t, the record at the cursor: true when it was erased (the cursor
  // then stands on the next one). Unanswered and hung calls get the time-out BYE.
  bool ExpireTransaction(HTransaction& t);
  // The time-out BYE of the Call-ID to t's client and, when toServer, to t's server
  // (exceptions logged with catchId and line).
  void SendTimeoutByeLogged(const HTransaction& t, const StringEx& callId, bool toServer,
                            int catchId, int line);
  void LogTransactionSummary(bool stats) const;
  bool ExpireClientIps(Slice& slice, const HIP* spared);
  // Routing by client address on (clientiproute 7) or off (1) by the recent addresses.
  void SwitchRoutingByIp();
  bool ExpireUsers(Slice& slice, const HUser* const (&spared)[3]);
  // A client-address or user record idle for `age` ms is expired (sooner on a weak server).
  bool RecordExpired(const Server* srv, uint32_t age) const;
  // The process's client directory, the summary line and ended firewall entries.
  void EndFullCleanup();

  RouterTables& tables_;
  RouterLog log_;
  const ThreadOwner& owner_;
  ServerChoice& choice_;
  RouterDirectory& directory_;
  const std::atomic<int>& serial_;
  const std::atomic<uint8_t>& released_;
  State run_;
  StringEx byeTemplate_;  // the canned time-out BYE's first nine lines
  StringEx byeText_;      // work copy of the BYE
};
