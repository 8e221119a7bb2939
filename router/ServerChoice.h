// ServerChoice: a router's choice of the upstream server for a message: the usable list's
// figures, the candidate draw (weighted random or least relative load), the rules that keep
// a message's server or move it to the candidate, and the list's refresh by age or request.
// Public to the router only: Router owns one and the client-side routing calls it.
// Internal to router/ (and its tests).
//
// Works on: the router's UsableServers (in its tables: the admin console reads its size under
// their Mutex) and its log. When the list is stale, Choose says so and leaves the refresh (the
// rebuild, RebuildUsable, and the clean-up after it) to its caller.
//
// Threads: the router thread (asserted in test builds). The figures are written under the
// tables' Mutex; the status text reads ServersConsidered and ServersAboveBad under it from
// other threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "router/RouterLog.h"

class RouterTables;
class Server;
class ThreadOwner;
struct MessageContext;

class ServerChoice {
 public:
  // tables, owner, refreshRequested, serial: the router's; not owned, they outlive the choice.
  // refreshRequested: set by the health evaluation, taken by StartRefresh. serial: the
  // router's serial, part of the generator's seed.
  ServerChoice(RouterTables& tables, RouterLog log, const ThreadOwner& owner,
               std::atomic<uint8_t>& refreshRequested, const std::atomic<int>& serial)
      : tables_(tables),
        log_(log),
        owner_(owner),
        refreshRequested_(refreshRequested),
        serial_(serial) {}
  ServerChoice(const ServerChoice&) = delete;
  ServerChoice& operator=(const ServerChoice&) = delete;

  enum class Result { Chosen, ListStale };
  // m.CurServer after the choice: kept when a lookup made it sticky (unless force or
  // agressivelb), else decided between it and a candidate; null (logged) when there is no
  // server at all. The candidate is drawn from the list as it stands. ListStale: the list is
  // due for a refresh or named a removed server, and nothing is decided yet: the caller
  // refreshes the list (RebuildUsable, then the clean-up) and calls ChooseFromRefreshed.
  // Takes the tables' Mutex.
  Result Choose(MessageContext& m, bool force);
  // The rest of a choice that found the list stale, after the refresh: the candidate is drawn
  // again from the new list when there was none or it was removed.
  void ChooseFromRefreshed(MessageContext& m);
  // Rebuilds the router's usable list from the configured servers and sets the figures;
  // false when the router has no list (released). RouterTables::Mutex held.
  bool RebuildUsable();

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

  // A pseudo-random number 0..32,767 from the router's own generator (the draws of the
  // choice). Seeded on first use from the tick, the router's Serial and address, unless
  // SeedRandom came first.
  int NextRandom();
  // Seeds the generator (tests pass a fixed seed).
  void SeedRandom(uint64_t seed);

  // --- the usable list's figures (RouterTables::Mutex) ---
  int ServersConsidered = 1;
  int ServersAboveBad = 1;
  int UsableLevel = 3;  // 1..4
  // The MinPriority the usable list was built with.
  int UsableMinPriority = 0;
  // The highest priority of a listed server that has to show whether it answers (silent, or
  // on trial after a bad period), -1 none: records of lower servers do not keep new dialogs
  // from it.
  int TrialPriority = -1;
  uint32_t LastRefreshTick = 0;  // router thread: the list's last rebuild

 private:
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

  RouterTables& tables_;
  RouterLog log_;
  const ThreadOwner& owner_;
  std::atomic<uint8_t>& refreshRequested_;
  const std::atomic<int>& serial_;
  uint64_t randomState_ = 0;  // the generator's state, 0 until seeded
  Server* pendingCandidate_ = nullptr;  // a choice waiting for its refresh (ListStale)
};
