// ServerChoice: a router's choice of the upstream server for a message: the usable list's
// figures, the candidate draw (weighted random or least relative load), the rules that keep
// a message's server or move it to the candidate, and the list's refresh by age or request:
// the rebuild and the clean-up slice after it (Refresh), which the choice runs itself when it
// finds the list stale and the router loop runs when one is due or a clean-up run has slices
// left. Public to the router only: Router owns one and the client-side routing calls it.
// Internal to router/ (and its tests).
//
// Works on: the router's usable list (UsableServerList: the status text reads its size under
// the tables' lock), its clean-up (RecordCleanup, which the refresh runs) and its log.
//
// Threads: the router thread (asserted in test builds). The figures are written under the
// tables' lock; the status text reads ServersConsidered and ServersAboveBad under it from
// other threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "router/RouterLog.h"

class RecordCleanup;
class RouterTestPeer;
class Server;
class ThreadOwner;
class UsableServerList;
struct MessageContext;
struct SparedRecords;

class ServerChoice {
 public:
  // usable, cleanup, owner, refreshRequested, serial: the router's; not owned, they outlive
  // the choice. refreshRequested: set by the health evaluation, taken by StartRefresh.
  // serial: the router's serial, part of the generator's seed.
  ServerChoice(UsableServerList& usable, RecordCleanup& cleanup, RouterLog log,
               const ThreadOwner& owner, std::atomic<uint8_t>& refreshRequested,
               const std::atomic<int>& serial)
      : usable_(usable),
        cleanup_(cleanup),
        log_(log),
        owner_(owner),
        refreshRequested_(refreshRequested),
        serial_(serial) {}
  ServerChoice(const ServerChoice&) = delete;
  ServerChoice& operator=(const ServerChoice&) = delete;

  // m.CurServer after the choice: kept when a lookup made it sticky (unless force or
  // agressivelb), else decided between it and a candidate; null (logged) when there is no
  // server at all. The candidate is drawn from the list as it stands. When the list is due
  // for a refresh or named a removed server, it is refreshed first (Refresh, sparing the
  // records of m) and the candidate drawn again from the new list when there was none or it
  // was removed. Takes the tables' lock.
  void Choose(MessageContext& m, bool force);

  // The usable list's refresh: with rebuild, the list is rebuilt from the configured servers
  // and its figures set (nothing more when the router has no list); then one slice of the
  // clean-up runs, a new run or the one in progress, sparing `spared`. Takes the tables'
  // lock; exceptions are logged. Whoever asked for the rebuild took the request
  // (StartRefresh).
  void Refresh(bool rebuild, const SparedRecords& spared);

  // At or above the full-server limit (ccallsperservertresholdmax calls in progress; a limit
  // of 0 or less: none). A full server takes no new call while a listed server has room.
  // Any thread.
  static bool ServerFull(const Server& s);
  // Silent, on trial or full: a client-address record is not moved to it, so that the
  // address's next dialogs are not drawn to a server that may be dead or has no room.
  static bool ShunnedForRecords(const Server& s);

  // The list is due for a rebuild at `now`: asked for (RefreshRequested) or older than three
  // evaluation periods.
  bool RefreshDue(uint32_t now) const;
  // The rebuild that RefreshDue asked for is made now: the request is taken, the age restarts.
  void StartRefresh(uint32_t now);
  // The figures take their starting values and the list's age starts at now (the router's
  // start, before its first refresh).
  void Start(uint32_t now);

  // A pseudo-random number 0..32,767 from the router's own generator (the draws of the
  // choice). Seeded on first use from the tick, the router's Serial and address, unless
  // SeedRandom came first.
  int NextRandom();
  // Seeds the generator (tests pass a fixed seed).
  void SeedRandom(uint64_t seed);

  // --- the usable list's figures, set by its rebuild (tables' lock) ---
  // The servers considered, and those of them above Bad.
  int ServersConsidered() const { return serversConsidered_; }
  int ServersAboveBad() const { return serversAboveBad_; }
  // How good the list is as a whole, 1..4.
  int UsableLevel() const { return usableLevel_; }
  // The MinPriority the usable list was built with.
  int UsableMinPriority() const { return usableMinPriority_; }
  // The highest priority of a listed server that has to show whether it answers (silent, or
  // on trial after a bad period), -1 none: records of lower servers do not keep new dialogs
  // from it.
  int TrialPriority() const { return trialPriority_; }
  // The list's last rebuild (router thread).
  uint32_t LastRefreshTick() const { return lastRefreshTick_; }

#ifdef QEN_TEST_BUILD
  friend class ::RouterTestPeer;  // tests/support: sets the figures
#endif

 private:
  // Rebuilds the usable list from the configured servers and sets the figures; false when
  // the router has no list (released). Tables' lock held.
  bool RebuildUsable();
  // A random entry of the usable list (weighted by repetition), null when empty.
  Server* RandomUsable();
  // The listed server of the least relative load (agressivelb), passing silent and, while a
  // better one is listed, Bad servers; null when none.
  Server* LeastLoadedUsable() const;
  // The choice between old and the candidate (none: a draw, then old), and the full-server
  // rule for a new call; sets m.CurServer.
  void Decide(MessageContext& m, Server* old, Server* cand);
  // Keeps m's server `old` or takes the candidate, by status, room and load (logged).
  Server* DecideServer(const MessageContext& m, Server* old, Server* cand) const;
  // For a new call whose choice is full: a listed server with room, null when none.
  Server* ServerWithRoom();

  UsableServerList& usable_;
  RecordCleanup& cleanup_;
  RouterLog log_;
  const ThreadOwner& owner_;
  std::atomic<uint8_t>& refreshRequested_;
  const std::atomic<int>& serial_;
  uint64_t randomState_ = 0;  // the generator's state, 0 until seeded
  int serversConsidered_ = 1;
  int serversAboveBad_ = 1;
  int usableLevel_ = 3;
  int usableMinPriority_ = 0;
  int trialPriority_ = -1;
  uint32_t lastRefreshTick_ = 0;
};
