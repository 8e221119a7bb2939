// ServerWeights: the second phase of a server evaluation cycle: the failover priority the
// routers may use, each server's effective weight (bands by status, Best boost, a silent
// server giving way to those that answer, normalised to the weight scale, rebalanced by call
// share), the Best promotion, the pool's ServerLevel, each server's keep-transaction
// permission, the setup probes every ten minutes, the reset requests of bad servers, the
// "src stat calc" trace lines, MinPriority and the routers' refresh flags.
// Internal to the control plane: ServerEvaluation runs it right after the statistics phase;
// tests drive it directly.
//
// Threads: main thread (or the stress test), serialised by the caller. Routers read the
// fields it writes (relaxed atomics) while it writes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/StringEx.h"

class Common;
class Config;
class Server;
class TTListEx;

// Overall health of the pool from the last failover level; texts: Common::ServerStatusText.
struct ServerLevel {
  enum : int32_t { Bad = 1, Lowest = 2, Lower = 3, OK = 4 };
};

// Where the evaluation's own log lines go: (level, whole line). Common::Log by default.
using EvaluationLog = std::function<void(int level, const StringEx& line)>;

// Tick of the last cycle that sent the setup probes; 0 = never. Process-wide, main thread.
extern std::atomic<uint32_t> LastProbeCycleTick;

class ServerWeights {
 public:
  // The settings this phase reads, taken once per cycle.
  struct Settings {
    bool failoweronfullfailonly = false;
    bool normalizeweights = true;
    double prioritization = 1.0;
    double bestserverpriorirytboost = 0.0;
    int agressivereroute = 2;
    int alg_kelo = -1;
    // The weight scale S (100, 1000 or 10000); below 1 it is derived from the server count.
    int weightScale = 100;

    static Settings FromConfig(const Config& config);
  };

  // What one run decided (for the caller and tests).
  struct Result {
    int minPriority = -1;   // the failover priority p; -1: every server
    int level = ServerLevel::Bad;
    int considered = 0;     // counts of the last failover level examined
    int okOrBetter = 0;
    int lowerOrBetter = 0;
    int lowestOrBetter = 0;
    bool allBad = true;
    int lowerBand = 0;
    int lowestBand = 0;
    int badBand = 0;
    int taken = 0;          // servers taken into the weights (Priority >= p)
    bool probed = false;    // this cycle sent the setup probes
  };

  ServerWeights();
  ServerWeights(const ServerWeights&) = delete;
  ServerWeights& operator=(const ServerWeights&) = delete;

  // One run over the cycle's servers (list order, no null entries). bestCandidate: the
  // statistics phase's Best candidate (null: none); totalCalls: the sum of the servers'
  // PrevPeriodCalls; entries: the server list's entry count (for the derived weight scale);
  // routers: the main thread's router list (TTListEx of Router*, may be null). *step follows
  // the progress for the caller's exception line. Exceptions go to the caller: a throw leaves
  // MinPriority, the object counters and the router flags as they were.
  Result Run(const Settings& settings, Common& common, const std::vector<Server*>& servers,
             Server* bestCandidate, uint64_t totalCalls, int entries, const TTListEx* routers,
             uint32_t now, int* step);

  // The highest Priority strictly below bound (bound < 0: the highest of all); -1 when there
  // is none or it is below 0. Null entries are skipped.
  static int HighestPriorityBelow(const std::vector<Server*>& servers, int bound);
  static int HighestPriorityBelow(const TTListEx* servers, int bound);

  // The weight scale for a server list of `entries` entries: 10000 above 1000, 1000 above 70,
  // else 100.
  static int DerivedWeightScale(int entries);

  // Last "server failover" warning; 0 = never. The main thread clears it when start-up ends.
  std::atomic<uint32_t> FailoverLogTick{0};
  // The ServerLevel of the last completed run (0 before the first).
  std::atomic<int32_t> LastLevel{0};
  // Where the log lines go; empty: Common::Log.
  EvaluationLog Log;

 private:
  struct Pass;  // values of one run

  // The run's steps, in order; each sets the caller's progress number.
  void Prepare(Pass& w);
  void ChooseFailoverLevel(Pass& w);
  bool ExamineLevel(Pass& w, int p);
  void WeighByStatus(Pass& w, Server* bestCandidate);
  static void PromoteBest(Server* s, uint32_t now);
  void Rebalance(Pass& w, uint64_t totalCalls);
  void FinishWeights(Pass& w);
  void ArmProbes(Pass& w);
  void GrantKeepTransaction(Pass& w);
  void RequestResetsAndLog(Pass& w);
  void Publish(Pass& w, const TTListEx* routers);

  void Emit(int level, const StringEx& line) const;
};
