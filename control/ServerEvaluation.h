// ServerEvaluation: one cycle of the server health evaluation per Run: rates every upstream
// Server from the counters the routers keep (ASR, ACD, set-up time, unanswered requests,
// reported load), marks bad or sets a target status, moves each status one step toward it,
// keeps the pool's smoothed averages and reference values in Common, then runs the weights
// phase (ServerWeights): failover priority, effective weights, ServerLevel, keep-transaction,
// probes, reset requests, the trace lines and the routers' refresh flags.
// Internal to the control plane: the main thread owns one instance and calls Run from
// LMThread::EvaluateServers; tests drive it directly with a fake clock.
//
// Threads: Run is serialised by its own mutex (the main loop and the stress test may both
// call it). It takes no other lock: routers update the same Server counters meanwhile, and an
// increment that meets a zeroing may be lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/ServerWeights.h"

class Common;
class Config;
class Server;
class TTListEx;

class ServerEvaluation {
 public:
  // The settings a cycle reads, taken once at its start.
  struct Settings {
    uint32_t serverstatival = 90000;  // ival, ms
    bool canrecover = true;
    int maxnoanswercount = 0;
    int maxnogoodanswercount = 0;
    uint32_t minnoanswerival = 0;      // ms
    uint32_t minnogoodanswerival = 0;  // ms
    int callcountforstat = 0;
    int minasr = 0;
    int minacd = 0;
    int maxsetuptime = 0;
    int mingoodasr = 98;
    int mingoodacd = 300;
    int maxgoodsetuptime = 3;
    ServerWeights::Settings weights;

    static Settings FromConfig(const Config& config);
  };

  // The thresholds of a cycle, derived from the settings and Common's reference values.
  struct Thresholds {
    int minAcd = 0;
    int minAsr = 0;
    int maxSetup = 0;
  };
  static Thresholds DeriveThresholds(const Settings& settings, int refAsr, int refAcd,
                                     int refPdd);

  // The no-answer limits of one server for one cycle.
  struct NoAnswerLimits {
    uint64_t limit = 0;         // L
    uint64_t goodLimit = 0;     // GL
    uint64_t interval = 0;      // I, ms
    uint64_t goodInterval = 0;  // GI, ms
  };
  static NoAnswerLimits DeriveNoAnswerLimits(const Settings& settings, uint32_t requests,
                                             bool raised);

  // What one figure rule (set-up time, ASR, ACD, load) decides for a server: a bad mark, a
  // target of Lowest or Lower, or nothing. The first match of a rule's list applies; a Lower
  // verdict needs a target still above Lower; a bad mark needs a big window (load: Critical).
  enum class Verdict { NoRule, MarkBad, Lowest, Lower };
  static Verdict SetupVerdict(const Settings& settings, int pdd, int maxSetup, int refPdd,
                              bool bigWindow, int target);
  static Verdict AsrVerdict(const Settings& settings, int asr, int minAsr, int refAsr,
                            uint32_t windowAttempts, bool bigWindow, int target);
  static Verdict AcdVerdict(const Settings& settings, int acd, int minAcd, int refAcd,
                            uint32_t windowAttempts, bool bigWindow, int target);
  static Verdict LoadVerdict(int load, int target);

  ServerEvaluation();
  ServerEvaluation(const ServerEvaluation&) = delete;
  ServerEvaluation& operator=(const ServerEvaluation&) = delete;

  // One evaluation cycle over the server list (TTListEx of Server*, list order, null entries
  // skipped); routers: the main thread's router list (may be null). Returns at once, without
  // counting a cycle, when the list is missing or empty. Never throws: an exception ends the
  // cycle with a logged line, leaving what was already written.
  void Run(const Settings& settings, Common& common, const TTListEx* servers,
           const TTListEx* routers);
  // Run with Cfg(), Cmn() and Config's server list.
  void Run(const TTListEx* routers);

  // Evaluation cycles counted (the main thread sets it to 0 when start-up ends).
  std::atomic<int32_t> EvaluationCount{0};
  // The weights phase with its own state (failover warning tick, last level).
  ServerWeights Weights;

  // --- seams (set before the first Run) ---
  // LMThread::ResetCounters, called at the start of every counted cycle; empty: nothing.
  std::function<void()> ResetCounters;
  // This process's working set in KiB; empty: Common::ProcessWorkingSetKb of this process.
  std::function<uint64_t()> WorkingSetKb;
  // Gives the heap's free pages back to the system; empty: plat::ReleaseFreeHeap.
  std::function<void()> ReleaseFreeHeap;
  // Where the evaluation's own lines go, the weights phase's included (Run hands it to
  // Weights); empty: Common::Log.
  EvaluationLog Log;

 private:
  struct Cycle;       // values of one cycle
  struct ServerPass;  // one server in the second pass
  struct Answers;     // a server's answer figures and no-answer limits
  // The line, the trace of Lowest and the trace of Lower of one figure rule.
  struct FigureTexts {
    const char* lowestLine;
    const char* lowestTrace;
    const char* lowerTrace;
  };

  // The cycle's steps, in order; each keeps step_ for the exception line.
  void RunLocked(const Settings& settings, Common& common, const TTListEx* servers,
                 const TTListEx* routers);
  void StartCycle(Cycle& c);
  void StartTraces(Cycle& c);
  void RateServer(Cycle& c, ServerPass& p);
  bool EndDisablePeriod(Cycle& c, ServerPass& p);
  Answers ReadAnswers(const Cycle& c, ServerPass& p);
  std::optional<std::string> NoAnswerMarkReason(ServerPass& p, const Answers& a);
  void DemoteForNoAnswer(ServerPass& p, const Answers& a);
  uint64_t SizeWindow(Cycle& c, ServerPass& p, uint32_t ended);
  void CloseWindow(Cycle& c, ServerPass& p, uint64_t n, uint32_t ended);
  void MeasureSetupTime(Cycle& c, ServerPass& p, uint64_t n);
  void MeasureAsrAcd(Cycle& c, ServerPass& p, uint64_t n, uint32_t ended, uint64_t& attempts);
  void DropStaleStatistics(const Cycle& c, ServerPass& p);
  bool ApplyFigureRules(const Cycle& c, ServerPass& p);
  bool ApplyVerdict(ServerPass& p, Verdict verdict, const std::string& markReason,
                    const std::string& reason, const FigureTexts& texts);
  bool MarkBad(ServerPass& p, const std::string& reason);
  void StepStatus(const Cycle& c, ServerPass& p);
  void UpdatePoolFigures(const Cycle& c);
  void UpdateReferences(const Cycle& c, int avgAsr, int avgAcd, int avgPdd);
  void RaiseNoAnswerLimits(const Cycle& c);

  void RuleLine(Server* s, int level, const std::string& message) const;
  void Emit(int level, const StringEx& line) const;

  std::mutex runMutex_;
  int step_ = 0;  // progress marker for the exception line; guarded by runMutex_
  // The hint that unanswered requests carried the qen-src line was given (runMutex_).
  bool keloHintGiven_ = false;
};
