// RecordCleanup: the periodic clean-up of a router's tables. Transactions expire by fixed age
// rules, calls that were never answered or that hang are ended with a canned time-out BYE to
// both sides, and (at most every 15 minutes) client-address and user records age out, routing
// by client address is switched, and ended firewall entries go. While the process's memory
// is short (Common::MemoryMb above 1500, 1700, 1800) the records that no server accepted
// (RecordQuota) go first, with the tightened age limits, those of the client addresses that
// hold the most of them at once; nobody else's are cut short: what a server accepted (a
// registration, a subscription, a call that both ends answered) keeps the limits as set, and
// a call that rings keeps its records until its INVITE's time-out. So memory alone never ends
// an answered call, nor takes a registered phone's delivery address. Public to the router
// only: Router owns one;
// its slices run after the usable list's rebuild and from the router loop, both through the
// server choice's refresh (ServerChoice::Refresh). Internal to router/ (and its tests).
//
// A run works in slices of at most kSliceUs: Run starts a run, or goes on with the one in
// progress, and returns after one slice; the router loop runs the next slice after each batch
// until the run is done (Pending). Big tables thus never hold the queue back long enough for
// clients to retransmit what waits in it.
//
// Works on: the router's record tables and firewall list (the admin console walks them under
// their lock), what the client addresses hold of them (RecordQuota), its Call-ID directory
// entries and main socket (the BYEs; RouterDirectory) and
// its log.
//
// Threads: the router thread only (asserted in test builds), which alone walks the tables
// with their shared cursor (RecordTable::CleanupWalk, which only the clean-up can get): the
// cursors keep a run's place between slices, and only the cursor erases.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/StringEx.h"
#include "router/RouterLog.h"

class ClientIpTable;
class FirewallTable;
class HIP;
class HTransaction;
class HUser;
class RecordQuota;
class RouterDirectory;
class Server;
class ThreadOwner;
class TransactionTable;
class UserTable;

// The records of a message in hand, which a clean-up slice leaves alone (none between
// batches).
struct SparedRecords {
  const HTransaction* transaction = nullptr;
  const HIP* ip = nullptr;
  const HUser* users[3] = {nullptr, nullptr, nullptr};  // user, second user, called user
};

class RecordCleanup {
 public:
  // Everything given is the router's; not owned, it outlives the clean-up. serial: the
  // router's serial (the BYEs' branch); released: the router has freed its tables.
  RecordCleanup(TransactionTable& transactions, ClientIpTable& clientIps, UserTable& users,
                FirewallTable& firewallList, const RecordQuota& quota, RouterLog log,
                const ThreadOwner& owner,
                RouterDirectory& directory, const std::atomic<int>& serial,
                const std::atomic<uint8_t>& released);
  RecordCleanup(const RecordCleanup&) = delete;
  RecordCleanup& operator=(const RecordCleanup&) = delete;

  // One slice of the run in progress, or of a new one. The records of a message in hand are
  // spared; between batches nothing is in hand, so a clean-up then may end the last
  // message's call. usableAboveBad: the usable servers above Bad (ServerChoice), which the
  // recent client addresses are weighed against to switch routing by address. Takes the
  // tables' lock.
  void Run(int usableAboveBad, const SparedRecords& spared = {});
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
  // While memory is short, the client addresses holding the most records that no server
  // accepted (RecordQuota::Heaviest) lose theirs once idle this long: a request that its
  // server answers at all is answered well within it (RFC 3261 T2). An address holding fewer
  // than kHeavyFloor never counts among them: a phone holds a few, a flood thousands.
  static constexpr uint32_t kHeavyKeepMs = 4000;
  static constexpr uint32_t kHeavyFloor = 100;
  // A call that rings keeps its records this long after the last provisional answer,
  // whatever the memory, unless the limits as set are shorter (RFC 3261 16.6 Timer C).
  static constexpr uint32_t kRingingKeepMs = 180000;

  // The period of the full clean-up (at most every 15 minutes) starts at now (the router's
  // start).
  void StartFullPeriod(uint32_t now) { lastFullCleanupTick_ = now; }
  // The start of the last run that went on to the full clean-up.
  uint32_t LastFullCleanupTick() const { return lastFullCleanupTick_; }

 private:
  // The run in progress: its stage, its limits taken at its start and its counts for the
  // summary lines.
  struct State {
    int stage = 0;      // 0 none, 1 transactions, 2 client addresses, 3 users
    bool full = false;  // the run goes on with client addresses and users
    uint32_t start = 0;
    uint32_t keep = 0;       // K and S, tightened by memory
    uint32_t keepShort = 0;
    uint32_t callKeep = 0;   // K and S as set: an accepted record's, whatever the memory
    uint32_t callKeepShort = 0;
    // Memory is short: records that no server accepted go once idle for pendingKeep, those
    // of the heaviest addresses (sorted) once idle for kHeavyKeepMs.
    bool pressed = false;
    uint32_t pendingKeep = 0;
    std::vector<uint32_t> heaviest;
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
  // (exceptions logged at site).
  void SendTimeoutByeLogged(const HTransaction& t, const StringEx& callId, bool toServer,
                            CatchSite site);
  void LogTransactionSummary(bool stats) const;
  bool ExpireClientIps(Slice& slice, const HIP* spared, int usableAboveBad);
  // Routing by client address on (clientiproute 7) or off (1) by the recent addresses.
  void SwitchRoutingByIp(int usableAboveBad);
  bool ExpireUsers(Slice& slice, const HUser* const (&spared)[3]);
  // A client-address or user record idle for `age` ms is expired, keep being its limit
  // (sooner on a weak server).
  static bool RecordExpired(const Server* srv, uint32_t age, uint32_t keep);
  // How long a pending record of the address it is charged to may stay idle while memory is
  // short.
  uint32_t PendingKeep(uint32_t address) const;
  // The process's client directory, the summary line and ended firewall entries.
  void EndFullCleanup();

  TransactionTable& transactions_;
  ClientIpTable& clientIps_;
  UserTable& users_;
  FirewallTable& firewallList_;
  const RecordQuota& quota_;
  RouterLog log_;
  const ThreadOwner& owner_;
  RouterDirectory& directory_;
  const std::atomic<int>& serial_;
  const std::atomic<uint8_t>& released_;
  State run_;
  uint32_t lastFullCleanupTick_ = 0;
  StringEx byeTemplate_;  // the canned time-out BYE's first nine lines
  StringEx byeText_;      // work copy of the BYE
};
