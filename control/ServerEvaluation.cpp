#include "control/ServerEvaluation.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/TTListEx.h"
#include "platform/Clock.h"
#include "platform/Process.h"

#ifdef QEN_TEST_BUILD
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif
#endif

namespace {

// Memory is short above this MemoryMb: the routers' clean-up tightens its limits (its first
// memory level).
constexpr int32_t kShortMemoryMb = 1500;

#ifdef QEN_TEST_BUILD
// Test seam: QEN_MEMORY_SCALE=<n> (2..1000): the memory figure is the heap's live bytes times
// n, so that a process test reaches the clean-up's memory levels with a fraction of their
// memory. Live bytes, not the resident size: a sanitizer's allocator keeps what the process
// freed. 1: the seam is off.
uint64_t MemoryScaleForTests() {
  static const uint64_t scale = [] {
    const char* env = std::getenv("QEN_MEMORY_SCALE");
    const long n = env != nullptr ? std::strtol(env, nullptr, 10) : 1;
    return n >= 2 && n <= 1000 ? static_cast<uint64_t>(n) : uint64_t{1};
  }();
  return scale;
}

uint64_t LiveHeapKbForTests() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes() / 1024;
#else
  const struct mallinfo2 info = mallinfo2();
  return (info.uordblks + info.hblkhd) / 1024;
#endif
}
#endif

std::string Num(int64_t v) { return std::to_string(v); }

StringEx Text(const std::string& s) { return StringEx(std::string_view(s)); }

std::string Str(const StringEx& s) { return std::string(s.View()); }

void Trace(Server* s, const std::string& piece) { s->EvalTrace.Append(Text(piece)); }

// A router may stamp a tick just after this cycle read the clock; such a tick (up to a minute
// "ahead") has age 0 instead of an age of nearly 2^32 ms.
constexpr uint32_t kAheadSlack = 60000;

uint32_t Age(uint32_t now, uint32_t tick) {
  const uint32_t age = now - tick;
  return age > 0xFFFFFFFFu - kAheadSlack ? 0 : age;
}

// "<message> [objinfo: Main_<n>]"
StringEx MainLine(const std::string& message, int n) {
  return Text(message + " [objinfo: Main_" + Num(n) + "]");
}

// "<message> Server <ip>:<port> <location> [objinfo: Main_<n>]"
StringEx ServerLine(const Server* s, const std::string& message, int location, int n) {
  return Text(message + " " + Str(s->ObjInfo(location)) + " [objinfo: Main_" + Num(n) + "]");
}

// "WARNING,server <ip>:<port> answered none of the <n> requests of this evaluation period"
// when requests went to it since the last cycle and none of them was answered (an answer
// clears NoAnswerCount): at most once per server and cycle. Status rules are not touched.
// True when it reported.
bool ReportUnanswered(Server* s, const std::function<void(int, const StringEx&)>& emit) {
  const uint32_t requests = s->PeriodRequests;
  const uint32_t seen = s->EvalSeenRequests;
  s->EvalSeenRequests = requests;
  // A reset of the statistics since the last cycle starts the count anew.
  const uint32_t cycle = requests >= seen ? requests - seen : requests;
  if (cycle == 0 || s->NoAnswerCount < cycle) return false;
  emit(2, Text("WARNING,server " + Str(s->Address.Get()) + ":" + Num(s->Port) +
               " answered none of the " + Num(cycle) +
               " requests of this evaluation period (" + Num(s->NoAnswerCount) +
               " unanswered in a row) [objinfo: Main_15071]"));
  return true;
}

// Why a standard server may stay silent under the built-in settings: with alg_kelo still
// automatic (no server has answered yet), every request toward it starts with the qen-src
// line, which only a server that speaks the balancer's own lines reads.
StringEx KeloHint(const Server* s) {
  return Text("WARNING,server " + Str(s->Address.Get()) + ":" + Num(s->Port) +
              " answers nothing while alg_kelo=-1 (automatic, the default) puts a first line"
              " \"qen-src: <client>\" in front of every request: a standard SIP server cannot"
              " read it; set alg_kelo=0 (with alg_insertvia=2 and alg_insertrr=2) for standard"
              " servers [objinfo: Main_15072]");
}

// Rule a's count and interval: more requests unanswered than the limit, the last answer
// longer ago than the interval. Such a server is silent, whoever else answers.
bool PastNoAnswerLimits(uint32_t noAnswer, uint32_t answerAge,
                        const ServerEvaluation::NoAnswerLimits& lim) {
  return noAnswer > lim.limit && answerAge > lim.interval;
}

// A server inside a bad or disabled period is not rated, but whether it answers is still
// known: past the no-answer limits it stays silent (and gives way to the servers that answer)
// until it answers again or its period ends.
void KeepSilence(Server* s, const ServerEvaluation::Settings& settings, bool raised,
                 uint32_t now) {
  const ServerEvaluation::NoAnswerLimits lim =
      ServerEvaluation::DeriveNoAnswerLimits(settings, s->PeriodRequests, raised);
  if (PastNoAnswerLimits(s->NoAnswerCount, Age(now, s->AnswerTick), lim)) {
    s->Silent = true;
    Trace(s, ",silent");
  }
}

// Location and object number of the rule lines.
constexpr int kRuleLocation = 444;
constexpr int kRuleMain = 15070;

}  // namespace

ServerEvaluation::Settings ServerEvaluation::Settings::FromConfig(const Config& config) {
  Settings s;
  s.serverstatival = config.serverstatival;
  s.canrecover = config.canrecover;
  s.maxnoanswercount = config.maxnoanswercount;
  s.maxnogoodanswercount = config.maxnogoodanswercount;
  s.minnoanswerival = config.minnoanswerival;
  s.minnogoodanswerival = config.minnogoodanswerival;
  s.callcountforstat = config.callcountforstat;
  s.minasr = config.minasr;
  s.minacd = config.minacd;
  s.maxsetuptime = config.maxsetuptime;
  s.mingoodasr = config.mingoodasr;
  s.mingoodacd = config.mingoodacd;
  s.maxgoodsetuptime = config.maxgoodsetuptime;
  s.weights = ServerWeights::Settings::FromConfig(config);
  return s;
}

ServerEvaluation::Thresholds ServerEvaluation::DeriveThresholds(const Settings& settings,
                                                                int refAsr, int refAcd,
                                                                int refPdd) {
  Thresholds t;
  if (settings.minacd >= 1) {
    t.minAcd = settings.minacd;
  } else {
    t.minAcd = 7;
    if (refAcd > 0) {
      int v = refAcd > 300 ? refAcd / 6 : refAcd > 200 ? refAcd / 5 : refAcd / 4;
      if (v > 40) v = 40;
      if (v < 3) v = 4;
      t.minAcd = v;
    }
  }
  if (settings.minasr >= 1) {
    t.minAsr = settings.minasr;
  } else {
    t.minAsr = 3;
    if (refAsr > 0) {
      int v = refAsr / 4;
      if (v > 12) v = 12;
      if (v < 1) v = 1;
      t.minAsr = v;
    }
  }
  if (settings.maxsetuptime >= 1) {
    t.maxSetup = settings.maxsetuptime;
  } else {
    t.maxSetup = 14;
    if (refPdd >= 0) {
      int64_t v = 4 * static_cast<int64_t>(refPdd);
      if (v < 9) v = 9;
      if (v > 50) v = 40;
      t.maxSetup = static_cast<int>(v);
    }
  }
  return t;
}

ServerEvaluation::NoAnswerLimits ServerEvaluation::DeriveNoAnswerLimits(const Settings& settings,
                                                                        uint32_t requests,
                                                                        bool raised) {
  NoAnswerLimits l;
  if (settings.maxnoanswercount > 0) {
    l.limit = static_cast<uint64_t>(settings.maxnoanswercount);
  } else {
    // Unsigned 32-bit, as the counters are.
    const uint32_t d = (settings.serverstatival / 1000u) * requests / 90u;
    if (d > 5000000u) {
      l.limit = 100000;
    } else if (d > 500000u) {
      l.limit = 20000;
    } else if (d > 50000u) {
      l.limit = 3000;
    } else if (d > 5000u) {
      l.limit = 500;
    } else if (d > 500u) {
      l.limit = 200;
    } else if (d > 200u) {
      l.limit = 60;
    } else if (d > 40u) {
      l.limit = requests;
    } else {
      l.limit = 40;
    }
    if (raised) l.limit *= 3;
  }
  l.goodLimit = settings.maxnogoodanswercount > 0
                    ? static_cast<uint64_t>(settings.maxnogoodanswercount)
                    : 3 * l.limit;
  if (settings.minnoanswerival > 0) {
    l.interval = settings.minnoanswerival;
  } else if (requests > 120) {
    l.interval = 30000;
  } else if (requests < 20) {
    l.interval = 90000;
  } else {
    l.interval = 60000;
  }
  l.goodInterval = settings.minnogoodanswerival > 0 ? settings.minnogoodanswerival : 3 * l.interval;
  return l;
}

ServerEvaluation::ServerEvaluation() = default;

void ServerEvaluation::Emit(int level, const StringEx& line) const {
  if (Log) {
    Log(level, line);
  } else {
    Common::Log(level, line);
  }
}

void ServerEvaluation::Run(const TTListEx* routers) {
  Run(Settings::FromConfig(Cfg()), Cmn(), &Cfg().ServerList, routers);
}

void ServerEvaluation::Run(const Settings& settings, Common& common, const TTListEx* servers,
                           const TTListEx* routers) {
  std::lock_guard<std::mutex> lock(runMutex_);
  step_ = 0;
  try {
    RunLocked(settings, common, servers, routers);
  } catch (const std::exception& e) {
    Common::LogCatch(5004, step_, e.what(), "Main", 1981, StringEx("Main_9999"));
  } catch (...) {
    Common::LogExternCatch(5004, step_, StringEx("Main_9998"));
  }
}

// Values of one cycle, fresh on every Run.
struct ServerEvaluation::Cycle {
  Cycle(const Settings& s, Common& c) : settings(s), common(c) {}

  const Settings& settings;
  Common& common;
  std::vector<Server*> servers;  // listed servers, list order
  int entries = 0;               // entries of the server list, empty ones included
  int32_t number = 0;            // this cycle's count
  uint32_t now = 0;
  Thresholds th;
  int refAsr = -1;
  int refAcd = -1;
  int refPdd = -1;
  bool raised = false;  // NoAnswerRaised
  uint32_t anyAnswerTick = 0;
  uint32_t anyGoodAnswerTick = 0;

  // Statuses of the first pass.
  int best = 0;
  int worst = 5;

  // Sums of the closed windows.
  int64_t asrSum = 0;
  int64_t acdSum = 0;
  int64_t endedSum = 0;
  int contributed = 0;
  int64_t setupSum = 0;
  int setupContributed = 0;
  uint64_t totalCalls = 0;
  int bestAsr = 0;
  int bestAcd = 0;
  uint64_t bestEnded = 0;
  int minSetup = 99;
  Server* bestCandidate = nullptr;
  int64_t bestScore = 0;

  bool answerFlag = false;   // some server answers
  bool silenceFlag = false;  // a bad-marking no-answer rule fired
};

// One server in the second pass.
struct ServerEvaluation::ServerPass {
  explicit ServerPass(Server* server) : s(server) {}

  Server* s;
  int target = ServerStatus::OK;
  bool bigWindow = false;
  bool acdFlag = false;       // an ACD from a big window
  bool recoveryFlag = false;  // the disable period ended in this cycle
  bool wasSilent = false;
};

// The answer figures of one server, read once per cycle.
struct ServerEvaluation::Answers {
  uint32_t noAnswer = 0;
  uint32_t noGoodAnswer = 0;
  NoAnswerLimits lim;
  uint32_t answerTick = 0;
  uint32_t goodAnswerTick = 0;
  uint32_t answerAge = 0;
  uint32_t goodAnswerAge = 0;
  uint32_t anyAnswerAge = 0;
  uint32_t anyGoodAnswerAge = 0;
};

ServerEvaluation::Verdict ServerEvaluation::SetupVerdict(const Settings& settings, int pdd,
                                                         int maxSetup, int refPdd, bool bigWindow,
                                                         int target) {
  if (pdd < 0 || pdd >= 80) return Verdict::NoRule;
  if (bigWindow && pdd > maxSetup) return Verdict::MarkBad;
  if (pdd <= settings.maxgoodsetuptime) return Verdict::NoRule;
  if (pdd > maxSetup / 2 && pdd > 1 &&
      (pdd > 10 || pdd > maxSetup ||
       (refPdd >= 1 && ((pdd > 5 && pdd > 2 * refPdd) || pdd > 3 * refPdd)))) {
    return Verdict::Lowest;
  }
  if (target > ServerStatus::Lower && pdd > maxSetup / 3 && pdd > 2 &&
      (pdd > 8 || (pdd > maxSetup / 2 && pdd > 4) ||
       (refPdd >= 1 && ((pdd > 3 && pdd > 1.24 * refPdd) || pdd > 2 * refPdd)))) {
    return Verdict::Lower;
  }
  return Verdict::NoRule;
}

ServerEvaluation::Verdict ServerEvaluation::AsrVerdict(const Settings& settings, int asr,
                                                       int minAsr, int refAsr,
                                                       uint32_t windowAttempts, bool bigWindow,
                                                       int target) {
  if (asr < 0) return Verdict::NoRule;
  if (bigWindow && asr < minAsr) return Verdict::MarkBad;
  if (asr >= settings.mingoodasr) return Verdict::NoRule;
  if (asr < 10 * minAsr && asr < 90 && windowAttempts > 100 &&
      (asr < 1 || asr < minAsr ||
       (refAsr > 0 && refAsr - asr > 2 && ((asr < 20 && asr < refAsr / 2) || asr < refAsr / 3)))) {
    return Verdict::Lowest;
  }
  if (target > ServerStatus::Lower && asr < 20 * minAsr &&
      (asr < 5 || (asr < 2 * minAsr && asr < 40) ||
       (refAsr > 0 && refAsr - asr > 4 &&
        ((asr < 40 && asr < 0.76 * refAsr) || asr < 0.6 * refAsr)))) {
    return Verdict::Lower;
  }
  return Verdict::NoRule;
}

ServerEvaluation::Verdict ServerEvaluation::AcdVerdict(const Settings& settings, int acd,
                                                       int minAcd, int refAcd,
                                                       uint32_t windowAttempts, bool bigWindow,
                                                       int target) {
  if (acd < 0) return Verdict::NoRule;
  if (bigWindow && acd < minAcd) return Verdict::MarkBad;
  if (acd >= settings.mingoodacd) return Verdict::NoRule;
  if (acd < 10 * minAcd && acd < 200 && windowAttempts > 100 &&
      (acd < 6 || acd < minAcd ||
       (refAcd > 0 && refAcd - acd > 3 && (acd < refAcd / 3 || (acd < 90 && acd < refAcd / 2))))) {
    return Verdict::Lowest;
  }
  if (target > ServerStatus::Lower && acd < 20 * minAcd &&
      (acd < 12 || (acd < 2 * minAcd && acd < 150) ||
       (refAcd > 0 && refAcd - acd > 6 &&
        (acd < 0.6 * refAcd || (acd < 180 && acd < 0.76 * refAcd))))) {
    return Verdict::Lower;
  }
  return Verdict::NoRule;
}

ServerEvaluation::Verdict ServerEvaluation::LoadVerdict(int load, int target) {
  if (load >= ServerLoad::Critical) return Verdict::MarkBad;
  if (load == ServerLoad::VeryHigh) return Verdict::Lowest;
  if (load == ServerLoad::High && target > ServerStatus::Lower) return Verdict::Lower;
  return Verdict::NoRule;
}

namespace {

// The size n of a server's statistics window from the cycle's calls, the ended calls, and the
// last closing of the window (tick 0: never; its age; the attempts it had then).
uint64_t DeriveWindowSize(const ServerEvaluation::Settings& settings, uint32_t calls,
                          uint32_t ended, uint32_t windowTick, uint32_t windowAge,
                          uint32_t windowAttempts) {
  if (settings.callcountforstat > 0) return static_cast<uint64_t>(settings.callcountforstat);
  const uint64_t ival = settings.serverstatival;
  const uint64_t c = calls;
  uint64_t n;
  if (c > 2000) {
    n = c / 2;
  } else if (c > 200) {
    n = c;
  } else if (c > 100) {
    n = 200;
  } else if (c > 50) {
    n = 2 * c;
  } else {
    n = 60;
  }
  if (c > 150 && ended > 100 && c > ended) n = ended;
  const uint64_t w = windowAge;
  if (windowTick == 0) {
    n /= 2;
  } else if (w > 3 * ival && w > 180000 && (w > 15 * ival || w > 900000)) {
    n /= 3;
  } else if (w > 2 * ival && w > 60000 && (w > 5 * ival || w > 600000)) {
    n /= 2;
  } else if (windowAttempts >= 1 && windowAttempts <= 99 &&
             static_cast<uint64_t>(ended) > 4ull * windowAttempts) {
    n /= 3;
  }
  return n;
}

}  // namespace

void ServerEvaluation::RunLocked(const Settings& settings, Common& common,
                                 const TTListEx* servers, const TTListEx* routers) {
  // 1. Nothing to rate: the cycle does not count.
  step_ = 1;
  if (servers == nullptr || servers->Count() == 0) return;
  Cycle c(settings, common);
  c.entries = servers->Count();
  c.servers.reserve(static_cast<size_t>(c.entries));
  for (int i = 0; i < c.entries; ++i) {
    // A server removed from the settings gets no new calls: there is nothing to rate, and
    // its draining figures must not move the others'.
    Server* s = servers->ItemAs<Server>(i);
    if (s != nullptr && s->Removal == ServerRemoval::Listed) c.servers.push_back(s);
  }

  StartCycle(c);
  StartTraces(c);
  for (Server* s : c.servers) {
    ServerPass p(s);
    RateServer(c, p);
  }
  UpdatePoolFigures(c);
  RaiseNoAnswerLimits(c);

  // 20. Weights, failover and levels.
  step_ = 200;
  Weights.Log = Log;
  Weights.Run(settings.weights, common, c.servers, c.bestCandidate, c.totalCalls, c.entries,
              routers, c.now, &step_);
}

void ServerEvaluation::StartCycle(Cycle& c) {
  // 2. Count the cycle, restart the traffic windows, note the memory. While memory is short
  // the heap's free pages go back first (the routers' clean-up frees records by this figure):
  // the figure tells what the process holds, not what it held.
  step_ = 2;
  c.number = EvaluationCount.fetch_add(1, std::memory_order_relaxed) + 1;
  if (ResetCounters) ResetCounters();
  if (c.common.MemoryMb.load(std::memory_order_relaxed) > kShortMemoryMb) {
    if (ReleaseFreeHeap) {
      ReleaseFreeHeap();
    } else {
      plat::ReleaseFreeHeap();
    }
  }
  uint64_t kb = WorkingSetKb ? WorkingSetKb() : Common::ProcessWorkingSetKb(0);
#ifdef QEN_TEST_BUILD
  const uint64_t scale = WorkingSetKb ? 1 : MemoryScaleForTests();
  if (scale > 1) kb = LiveHeapKbForTests() * scale;
#endif
  c.common.MemoryMb.store(static_cast<int32_t>(kb / 1024), std::memory_order_relaxed);
#ifdef QEN_TEST_BUILD
  if (scale > 1) {
    Emit(5, StringEx(("EVENT,memory figure " + std::to_string(kb / 1024) + " MB (QEN_MEMORY_SCALE)")
                         .c_str()));
  }
#endif
  c.now = plat::Tick();

  // 3. Thresholds relative to the pool.
  step_ = 3;
  c.refAsr = c.common.ReferenceAsr.load(std::memory_order_relaxed);
  c.refAcd = c.common.ReferenceAcd.load(std::memory_order_relaxed);
  c.refPdd = c.common.ReferencePdd.load(std::memory_order_relaxed);
  c.th = DeriveThresholds(c.settings, c.refAsr, c.refAcd, c.refPdd);
  c.raised = c.common.NoAnswerRaised.load(std::memory_order_relaxed);
  c.anyAnswerTick = c.common.LastAnswerTick.load(std::memory_order_relaxed);
  c.anyGoodAnswerTick = c.common.LastGoodAnswerTick.load(std::memory_order_relaxed);
}

void ServerEvaluation::StartTraces(Cycle& c) {
  // 4. First pass: start every trace, note the best and worst status.
  step_ = 4;
  for (Server* s : c.servers) {
    std::string t = "statscount: " + Num(c.number);
    const uint32_t evaluated = s->EvalTick;
    if (evaluated == 0) {
      t += ",(firstcalc)";
    } else {
      t += ",(lastcheck: " + Str(Common::DurationText(Age(c.now, evaluated))) + ")";
    }
    s->EvalTrace.Set(Text(t));
    s->EvalTick = c.now;
    const int status = s->ServerStatus;
    if (status > c.best) {
      c.best = status;
    } else if (status < c.worst) {
      c.worst = status;
    }
  }
}

void ServerEvaluation::RateServer(Cycle& c, ServerPass& p) {
  step_ = 5;
  if (EndDisablePeriod(c, p)) return;

  step_ = 6;
  const Answers a = ReadAnswers(c, p);

  // 7. Bad-marking no-answer rules; 8. demotion rules only when none of them fired.
  step_ = 7;
  if (const std::optional<std::string> reason = NoAnswerMarkReason(p, a)) {
    c.silenceFlag = true;
    if (MarkBad(p, *reason)) return;
  } else {
    c.answerFlag = true;
    step_ = 8;
    DemoteForNoAnswer(p, a);
  }

  step_ = 9;
  const uint32_t ended = p.s->EndedCalls;
  const uint64_t n = SizeWindow(c, p, ended);
  step_ = 10;
  CloseWindow(c, p, n, ended);
  step_ = 11;
  DropStaleStatistics(c, p);

  if (ApplyFigureRules(c, p)) return;

  step_ = 16;
  StepStatus(c, p);

  // 17. Lift or forgive bad marks; arm the next reset of a server that proved itself.
  step_ = 17;
  Server* s = p.s;
  if (s->ServerStatus > ServerStatus::Bad) s->Recover();
  if (!s->ResetNow && s->ServerStatus >= ServerStatus::OK && p.acdFlag && !p.recoveryFlag) {
    s->ResetNow = true;
  }
}

bool ServerEvaluation::EndDisablePeriod(Cycle& c, ServerPass& p) {
  // 5. Disable periods: true while the server is still disabled (it is done for this cycle).
  Server* s = p.s;
  p.wasSilent = s->Silent;
  s->Silent = false;
  if (s->DisabledUntil == 0) return false;
  s->TrialTick = 0;
  if (!c.settings.canrecover || !s->DisabledPassed()) {
    Trace(s, c.settings.canrecover ? ",isdisabled" : ",isdisablednorecover");
    s->ServerStatus = ServerStatus::Bad;
    KeepSilence(s, c.settings, c.raised, c.now);
    return true;
  }
  s->ClearDisabled();
  s->ResetStats();
  int status;
  if (c.best >= ServerStatus::Lowest && c.best <= ServerStatus::OK &&
      (c.best != c.worst || c.best >= ServerStatus::Lower)) {
    Trace(s, ",recovered1");
    status = c.best;
  } else {
    Trace(s, ",recovered2");
    status = ServerStatus::OK;
  }
  s->RecoveredTick = c.now;
  s->ServerStatus = status;
  p.target = status;
  p.recoveryFlag = true;
  // Weighed as Lowest until it answers: a server still dead must not take full traffic.
  const uint32_t fresh = s->AnswerTick;
  s->TrialTick = fresh != 0 ? fresh : 1;
  s->TrialUnanswered = 0;
  return false;
}

ServerEvaluation::Answers ServerEvaluation::ReadAnswers(const Cycle& c, ServerPass& p) {
  // 6. No-answer limits and intervals.
  Server* s = p.s;
  if (ReportUnanswered(s, [this](int level, const StringEx& line) { Emit(level, line); }) &&
      c.settings.weights.alg_kelo < 0 && !keloHintGiven_) {
    keloHintGiven_ = true;
    Emit(1, KeloHint(s));
  }
  Answers a;
  const uint32_t requests = s->PeriodRequests;
  a.noAnswer = s->NoAnswerCount;
  a.noGoodAnswer = s->NoGoodAnswerCount;
  a.lim = DeriveNoAnswerLimits(c.settings, requests, c.raised);
  Trace(s, ",requests: all: " + Num(requests) + " notanswered: " + Num(a.noAnswer) + "/" +
               Num(a.noGoodAnswer) + " maxnoansw: " + Num(static_cast<int64_t>(a.lim.limit)) + " " +
               Num(static_cast<int64_t>(a.lim.interval)));
  a.answerTick = s->AnswerTick;
  a.goodAnswerTick = s->GoodAnswerTick;
  a.answerAge = Age(c.now, a.answerTick);
  a.goodAnswerAge = Age(c.now, a.goodAnswerTick);
  a.anyAnswerAge = Age(c.now, c.anyAnswerTick);
  a.anyGoodAnswerAge = Age(c.now, c.anyGoodAnswerTick);
  if (s->CurrentCalls > 0 && a.answerAge > 10 * a.lim.interval) s->CurrentCalls = 0;
  return a;
}

std::optional<std::string> ServerEvaluation::NoAnswerMarkReason(ServerPass& p, const Answers& a) {
  // Blame one server only while others still answer. A server past rule a's count and
  // interval is silent whoever answers: it is weighed at most Lowest, so that the failover
  // moves on even when nobody may be blamed.
  Server* s = p.s;
  const bool silent = PastNoAnswerLimits(a.noAnswer, a.answerAge, a.lim);
  // The trial after a bad period: over at the first answer; failed when requests it had at
  // the previous cycle are still unanswered.
  bool trialFailed = false;
  if (s->OnTrial()) {
    if (a.answerTick != s->TrialTick) {
      s->TrialTick = 0;
    } else {
      trialFailed = s->TrialUnanswered > 0 && a.noAnswer > 0;
      s->TrialUnanswered = a.noAnswer;
    }
  }
  const bool othersAnswer = a.anyAnswerAge < a.lim.interval / 2;
  if (silent || trialFailed) {
    s->Silent = true;
    Trace(s, ",silent");
    if (!p.wasSilent && !othersAnswer) {
      RuleLine(s, 3,
               "WARNING,set server weight to lowest because silent no answer " + Num(a.noAnswer) +
                   " " + Num(a.answerAge));
    }
  }
  if (silent && othersAnswer) {
    return "no answer " + Num(a.noAnswer) + " " + Num(a.answerAge);
  }
  if (trialFailed && othersAnswer) {
    return "no answer after recovery " + Num(a.noAnswer) + " " + Num(a.answerAge);
  }
  const uint64_t GL = a.lim.goodLimit;
  const uint64_t GI = a.lim.goodInterval;
  if (a.noGoodAnswer > GL && a.goodAnswerAge > GI && a.anyGoodAnswerAge < GI / 2) {
    return "no good answers a " + Num(a.noGoodAnswer) + " " + Num(a.goodAnswerAge);
  }
  return std::nullopt;
}

void ServerEvaluation::DemoteForNoAnswer(ServerPass& p, const Answers& a) {
  // 8. Demotion no-answer rules: the first that matches sets the target; its line is logged
  // only while the status is above that target.
  Server* s = p.s;
  const int status = s->ServerStatus;
  const uint64_t L = a.lim.limit;
  const uint64_t GL = a.lim.goodLimit;
  const uint64_t I = a.lim.interval;
  const uint64_t GI = a.lim.goodInterval;
  auto demote = [&](int target, const std::string& reason, int level, const std::string& line,
                    const char* trace) {
    s->EvalReason = Text(reason);
    if (status > target) RuleLine(s, level, line + reason);
    Trace(s, trace);
    p.target = target;
  };
  if (a.noAnswer > L / 2 && (a.answerTick == 0 || a.answerAge > 30000u) && a.anyAnswerAge < I / 2) {
    demote(ServerStatus::Lowest,
           "noanswers " + Num(a.noAnswer) + " " + Num(static_cast<int64_t>(L / 2)) + " " +
               Num(a.answerAge),
           3, "WARNING,set server status to lowest a because ", ",noanswers1 lowest");
  } else if (a.noGoodAnswer > GL / 2 && (a.goodAnswerTick == 0 || a.goodAnswerAge > 60000u) &&
             a.anyGoodAnswerAge < GI / 2) {
    demote(ServerStatus::Lowest,
           "no good answers b " + Num(a.noGoodAnswer) + " " + Num(static_cast<int64_t>(GL / 2)) +
               " " + Num(a.goodAnswerAge),
           3, "WARNING,set server status to lowest b because ", ",nogoodanswers1 lowest");
  } else if (const uint64_t q = std::min<uint64_t>(L / 4, 1000);
             a.noAnswer > q && (a.answerTick == 0 || a.answerAge > 10000u) &&
             a.anyAnswerAge < 5000u) {
    demote(ServerStatus::Lower,
           "noanswers " + Num(a.noAnswer) + " " + Num(static_cast<int64_t>(q)) + " " +
               Num(a.answerAge),
           5, "EVENT,set server status to lower because ", ",noanswers2 lower");
  } else if (const uint64_t gq = std::min<uint64_t>(GL / 4, 2000);
             a.noGoodAnswer > gq && (a.goodAnswerTick == 0 || a.goodAnswerAge > 30000u) &&
             a.anyGoodAnswerAge < 15000u) {
    demote(ServerStatus::Lower,
           "no good answers c " + Num(a.noGoodAnswer) + " " + Num(static_cast<int64_t>(gq)) + " " +
               Num(a.goodAnswerAge),
           5, "EVENT,set server status to lower because ", ",nogoodanswers2 lower");
  }
}

uint64_t ServerEvaluation::SizeWindow(Cycle& c, ServerPass& p, uint32_t ended) {
  // 9. Size of the statistics window; the cycle's calls move on.
  Server* s = p.s;
  const uint32_t calls = s->PeriodCalls.exchange(0);
  const uint32_t windowTick = s->AsrAcdCalcTick;
  const uint64_t n = DeriveWindowSize(c.settings, calls, ended, windowTick, Age(c.now, windowTick),
                                      s->AsrAcdCalcCalls);
  Trace(s, ",mincallcountforstat: " + Num(static_cast<int64_t>(n)));
  Trace(s, ",callcount: " + Num(static_cast<uint32_t>(s->PrevPeriodCalls)) + "/" + Num(calls) +
               "/" + Num(ended) + "/" + Num(static_cast<uint32_t>(s->DurationCalls)) + "/" +
               Num(static_cast<uint32_t>(s->WindowCalls)));
  s->PrevPeriodCalls = calls;
  c.totalCalls += calls;
  return n;
}

void ServerEvaluation::CloseWindow(Cycle& c, ServerPass& p, uint64_t n, uint32_t ended) {
  // 10. The window stays open while it is small; closing it computes the figures.
  Server* s = p.s;
  uint64_t attempts = s->WindowCalls;
  if (n > ended && attempts < 5 * n && (attempts <= 20 || s->Asr >= 0)) {
    Trace(s, ",nostats");
    return;
  }
  // 10.1
  s->AsrAcdCalcTick = c.now;
  s->AsrAcdCalcCalls = static_cast<uint32_t>(attempts);
  MeasureSetupTime(c, p, n);
  MeasureAsrAcd(c, p, n, ended, attempts);

  // 10.6
  const int curAsr = s->Asr;
  const int curAcd = s->Acd;
  p.bigWindow = n < ended || attempts > 5 * n;
  if (p.bigWindow && ended > 100 && curAsr > c.bestAsr && curAcd > c.bestAcd) {
    c.bestAsr = curAsr;
    c.bestAcd = curAcd;
    c.bestEnded = ended;
  }

  // 10.7
  s->StatsCalcTick = c.now;

  // 10.8 A much larger window: Best candidate, then the window starts again.
  if (ended > 3 * n || attempts > 10 * n) {
    const int64_t score = 2 * static_cast<int64_t>(curAsr) + curAcd;
    if (c.bestScore + 7 < score && curAsr > 20 && curAcd > 50) {
      c.bestCandidate = s;
      c.bestScore = score;
    }
    s->WindowStartTick = c.now;
    s->WindowCalls = 0;
    s->AnsweredCalls = 0;
    s->EndedCalls = 0;
    s->DurationCalls = 0;
    s->DurationSeconds = 0;
    s->SetupSecondsSum = 0;
    s->SetupCount = 0;
    c.common.SrvChooseKept.store(0, std::memory_order_relaxed);
    c.common.SrvChooseNew.store(0, std::memory_order_relaxed);
  }
}

void ServerEvaluation::MeasureSetupTime(Cycle& c, ServerPass& p, uint64_t n) {
  // 10.2 Set-up time from more than ten samples, below 80 s.
  Server* s = p.s;
  const uint32_t setupSecs = s->SetupSecondsSum;
  uint32_t setupCount = s->SetupCount;
  int64_t setup = -1;
  if (setupSecs > 0 && setupCount > 10) {
    setup = setupSecs / setupCount;
    if (setup >= 0 && setup < 80 && n > setupCount && s->Pdd >= 0) setup = (s->Pdd + setup) / 2;
  }
  if (setupSecs > 9999999u || setupCount > 9999999u) {
    s->SetupSecondsSum = 0;
    s->SetupCount = 0;
    setupCount = 0;
  }
  if (setup >= 0 && setup < 80) {
    s->Pdd = static_cast<int32_t>(setup);
    c.setupSum += setup;
    ++c.setupContributed;
    Trace(s, ",setupsec: " + Num(setup));
    if (s->Pdd < c.minSetup && n < 2ull * setupCount) c.minSetup = s->Pdd;
  }
}

void ServerEvaluation::MeasureAsrAcd(Cycle& c, ServerPass& p, uint64_t n, uint32_t ended,
                                     uint64_t& attempts) {
  // 10.3 ASR and ACD of the window.
  Server* s = p.s;
  const uint32_t answered = s->AnsweredCalls;
  if (attempts == 0) attempts = 1;
  if (answered > attempts) attempts = answered;
  s->WindowCalls = static_cast<uint32_t>(attempts);
  int asr = static_cast<int>(100ull * answered / attempts);
  const uint32_t durCount = s->DurationCalls;
  const uint32_t durSum = s->DurationSeconds;
  int acd = -1;
  if (durCount >= 10) {
    acd = static_cast<int>(durSum / durCount);
    Trace(s, ",acd: " + Num(acd));
  }
  Trace(s, ",asr: " + Num(asr) + ",connected: " + Num(answered) + ",duration: " + Num(durSum));

  // 10.4 Smoothing of a small window.
  if (n > ended || attempts < 3 * n) {
    const bool small = ended < n / 2 || attempts < 2 * n;
    auto smooth = [small](int old, int now_) {
      return small ? (2 * old + now_) / 3 : (old + now_) / 2;
    };
    const int oldAsr = s->Asr;
    const int oldAcd = s->Acd;
    if (oldAsr >= 0 && asr >= 0) asr = smooth(oldAsr, asr);
    if (oldAcd >= 0 && acd >= 0) acd = smooth(oldAcd, acd);
  }

  // 10.5
  if (asr >= 0) s->Asr = asr;
  if (acd >= 0) s->Acd = acd;
  const int curAsr = s->Asr;
  const int curAcd = s->Acd;
  if (curAsr >= 0 && curAcd >= 0) {
    c.endedSum += ended;
    c.asrSum += curAsr;
    c.acdSum += curAcd;
    ++c.contributed;
  }
}

void ServerEvaluation::DropStaleStatistics(const Cycle& c, ServerPass& p) {
  // 11. Statistics gone stale.
  Server* s = p.s;
  const uint64_t ival = c.settings.serverstatival;
  const uint64_t statsAge = Age(c.now, s->StatsCalcTick);
  const uint64_t resetAge = Age(c.now, s->WindowStartTick);
  if (statsAge > 9000000 || resetAge > 9000000 ||
      ((statsAge > 5 * ival || resetAge > 10 * ival) && (statsAge > 600000 || resetAge > 600000))) {
    s->Asr = -1;
    s->Acd = -1;
    s->Pdd = -1;
    Trace(s, ",longnostats");
  }
}

bool ServerEvaluation::ApplyFigureRules(const Cycle& c, ServerPass& p) {
  // 12. to 15.: set-up time, ASR, ACD and load, in this order; true when a bad mark ended
  // the server's cycle.
  Server* s = p.s;
  step_ = 12;
  const int pdd = s->Pdd;
  if (ApplyVerdict(p, SetupVerdict(c.settings, pdd, c.th.maxSetup, c.refPdd, p.bigWindow, p.target),
                   "setuptime is " + Num(pdd),
                   "setuptime " + Num(pdd) + " " + Num(c.th.maxSetup) + " " + Num(c.refPdd),
                   {"WARNING,set server status to lowest y because ", ",lowestsetuptimestat",
                    ",lowsetuptimestat"})) {
    return true;
  }

  step_ = 13;
  const int asr = s->Asr;
  const uint32_t windowAttempts = s->AsrAcdCalcCalls;
  if (ApplyVerdict(
          p,
          AsrVerdict(c.settings, asr, c.th.minAsr, c.refAsr, windowAttempts, p.bigWindow, p.target),
          "ASR is " + Num(asr), "ASR " + Num(asr) + " " + Num(c.th.minAsr) + " " + Num(c.refAsr),
          {"WARNING,set server status to lowest c because ", ",lowestasr", ",lowerasr"})) {
    return true;
  }

  step_ = 14;
  const int acd = s->Acd;
  if (acd >= 0) p.acdFlag = p.bigWindow;
  if (ApplyVerdict(
          p,
          AcdVerdict(c.settings, acd, c.th.minAcd, c.refAcd, windowAttempts, p.bigWindow, p.target),
          "ACD is " + Num(acd), "ACD " + Num(acd) + " " + Num(c.th.minAcd) + " " + Num(c.refAcd),
          {"WARNING,set server status to lowest d because ", ",lowestacd", ",loweracd"})) {
    return true;
  }

  step_ = 15;
  const int load = s->ServerLoad;
  const std::string loadReason = "serverload is " + Str(Common::ServerLoadText(load));
  return ApplyVerdict(
      p, LoadVerdict(load, p.target), loadReason, loadReason,
      {"WARNING,set server status to lowest e because ", ",lowestload", ",lowerload"});
}

bool ServerEvaluation::ApplyVerdict(ServerPass& p, Verdict verdict, const std::string& markReason,
                                    const std::string& reason, const FigureTexts& texts) {
  Server* s = p.s;
  switch (verdict) {
    case Verdict::NoRule:
      return false;
    case Verdict::MarkBad:
      return MarkBad(p, markReason);
    case Verdict::Lowest:
      s->EvalReason = Text(reason);
      RuleLine(s, 3, texts.lowestLine + reason);
      Trace(s, texts.lowestTrace);
      p.target = ServerStatus::Lowest;
      return false;
    case Verdict::Lower:
      s->EvalReason = Text(reason);
      RuleLine(s, 5, "EVENT,set server status to lower because " + reason);
      Trace(s, texts.lowerTrace);
      p.target = ServerStatus::Lower;
      return false;
  }
  return false;
}

bool ServerEvaluation::MarkBad(ServerPass& p, const std::string& reason) {
  // True when the server is marked bad and done for this cycle; a mark that only demoted it
  // one step lowers the target to its status.
  if (p.s->MarkBad(Text(reason))) return true;
  p.target = std::min<int>(p.target, p.s->ServerStatus);
  return false;
}

void ServerEvaluation::StepStatus(const Cycle& c, ServerPass& p) {
  // 16. One step toward the target; upward toward OK only with a big window and an ACD.
  Server* s = p.s;
  Trace(s, ",tmpstatus: " + Str(Common::ServerStatusText(p.target)));
  if (!p.acdFlag && p.target >= ServerStatus::OK) return;
  const int status = s->ServerStatus;
  if (status < p.target) {
    if (status <= ServerStatus::Bad && p.target >= ServerStatus::Lowest) {
      s->DemotionReason = s->EvalReason.Get();
    }
    s->ServerStatus = status + 1;
    s->RaiseTick = c.now;
    s->ChangeTick = c.now;
  } else if (status > p.target) {
    const int lowered = status - 1;
    s->ServerStatus = lowered;
    s->ChangeTick = c.now;
    if (lowered == ServerStatus::Lowest || lowered == ServerStatus::Lower) {
      s->DemotionReason = s->EvalReason.Get();
    }
    if (lowered < ServerStatus::Lower) {
      Emit(1,
           ServerLine(s,
                      "EVENT,decrease server status to " + Str(Common::ServerStatusText(lowered)) +
                          " because " + Str(s->EvalReason.Get()),
                      4441, 15170));
    }
  }
}

void ServerEvaluation::UpdatePoolFigures(const Cycle& c) {
  // 18. The pool's averages and reference values.
  step_ = 18;
  Common& common = c.common;
  const int oldAvgAsr = common.GlobalAsr.load(std::memory_order_relaxed);
  const int oldAvgAcd = common.GlobalAcd.load(std::memory_order_relaxed);
  if (c.contributed == 0 || (c.endedSum <= 100 && oldAvgAsr >= 0)) return;
  const bool hadAverages = oldAvgAsr >= 0 && oldAvgAcd >= 0;
  int avgAsr;
  int avgAcd;
  if (hadAverages) {
    avgAsr = static_cast<int>((c.asrSum / c.contributed + oldAvgAsr) / 2);
    avgAcd = static_cast<int>((c.acdSum / c.contributed + oldAvgAcd) / 2);
  } else {
    avgAsr = static_cast<int>(c.asrSum / c.contributed);
    avgAcd = static_cast<int>(c.acdSum / c.contributed);
  }
  common.GlobalAsr.store(avgAsr, std::memory_order_relaxed);
  common.GlobalAcd.store(avgAcd, std::memory_order_relaxed);

  int avgPdd = common.GlobalPdd.load(std::memory_order_relaxed);
  if (c.setupContributed > 0 && (c.setupContributed > 50 || avgPdd < 0)) {
    if (hadAverages && avgPdd >= 0) {
      avgPdd = static_cast<int>((c.setupSum / c.setupContributed + avgPdd) / 2);
    } else {
      avgPdd = static_cast<int>(c.setupSum / c.setupContributed);
    }
    common.GlobalPdd.store(avgPdd, std::memory_order_relaxed);
  }
  UpdateReferences(c, avgAsr, avgAcd, avgPdd);
}

void ServerEvaluation::UpdateReferences(const Cycle& c, int avgAsr, int avgAcd, int avgPdd) {
  // The references follow the best big window when it beats the averages with enough calls,
  // else the averages themselves.
  Common& common = c.common;
  int refAsr = common.ReferenceAsr.load(std::memory_order_relaxed);
  int refAcd = common.ReferenceAcd.load(std::memory_order_relaxed);
  int refPdd = common.ReferencePdd.load(std::memory_order_relaxed);
  if (c.bestAsr > avgAsr && c.bestAcd > avgAcd &&
      static_cast<int64_t>(c.bestEnded) > c.endedSum / (2 * static_cast<int64_t>(c.entries))) {
    if (refAsr >= 0 && refAcd >= 0 && refAsr > avgAsr && refAcd > avgAcd) {
      refAsr = (refAsr + avgAsr + c.bestAsr) / 3;
      refAcd = (refAcd + avgAcd + c.bestAcd) / 3;
      if (c.minSetup < avgPdd) {
        refPdd = refPdd >= 0 && refPdd < avgPdd ? (refPdd + avgPdd + c.minSetup) / 3
                                                : (2 * avgPdd + c.minSetup) / 3;
      }
    } else {
      refAsr = (2 * avgAsr + c.bestAsr) / 3;
      refAcd = (2 * avgAcd + c.bestAcd) / 3;
      if (avgPdd > c.minSetup) refPdd = (2 * avgPdd + c.minSetup) / 3;
    }
  } else {
    refAsr = avgAsr;
    refAcd = avgAcd;
    refPdd = avgPdd;
  }
  common.ReferenceAsr.store(refAsr, std::memory_order_relaxed);
  common.ReferenceAcd.store(refAcd, std::memory_order_relaxed);
  common.ReferencePdd.store(refPdd, std::memory_order_relaxed);
}

void ServerEvaluation::RaiseNoAnswerLimits(const Cycle& c) {
  // 19. Every server silent: the derived no-answer limits triple for the rest of the run.
  step_ = 19;
  if (!c.answerFlag && c.silenceFlag && !c.common.NoAnswerRaised.load(std::memory_order_relaxed)) {
    c.common.NoAnswerRaised.store(true, std::memory_order_relaxed);
    Emit(2, MainLine("WARNING,no any answer from all servers. no_answer treshold increased",
                     15001));
  }
}

void ServerEvaluation::RuleLine(Server* s, int level, const std::string& message) const {
  Emit(level, ServerLine(s, message, kRuleLocation, kRuleMain));
}
