#include "control/ServerWeights.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/TTListEx.h"
#include "router/Router.h"

std::atomic<uint32_t> LastProbeCycleTick{0};

namespace {

std::string Num(int64_t v) { return std::to_string(v); }

StringEx Text(const std::string& s) { return StringEx(std::string_view(s)); }

void Trace(Server* s, const std::string& piece) { s->EvalTrace.Append(Text(piece)); }

// "<message> [objinfo: Main_<n>]"
StringEx MainLine(const std::string& message, int n) {
  return Text(message + " [objinfo: Main_" + Num(n) + "]");
}

// "<message> Server <ip>:<port> <location> [objinfo: Main_<n>]"
StringEx ServerLine(const Server* s, const std::string& message, int location, int n) {
  return Text(message + " " + std::string(s->ObjInfo(location).View()) + " [objinfo: Main_" +
              Num(n) + "]");
}

// A float setting as its decimal text means it (1.3f is 1.3, not 1.29999995).
double SettingValue(float v) { return std::round(static_cast<double>(v) * 1e6) / 1e6; }

// An integer times a fractional factor, truncated toward zero.
int64_t Scaled(int64_t v, double factor) { return static_cast<int64_t>(static_cast<double>(v) * factor); }

int32_t ToInt32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

bool OlderOrNever(uint32_t tick, uint32_t now, uint32_t ms) {
  return tick == 0 || static_cast<uint32_t>(now - tick) >= ms;
}

// A silent server never outweighs one that answers: while a server taken into the weights
// answers (Server::Answering), the silent ones weigh nothing. When the answering ones weigh
// nothing either (they are at Bad, and the silent ones, counted above Bad, held the Bad band
// at 0), they are weighed as in a pool without a server above Bad: Bad band 1. weights: the
// step-4 weights of `taken`, changed in place (each change traced). Returns their sum.
int64_t GiveWayToAnswering(const std::vector<Server*>& taken, std::vector<int64_t>& weights) {
  int64_t answeringSum = 0;
  bool answering = false;
  bool silent = false;
  for (size_t i = 0; i < taken.size(); ++i) {
    silent = silent || taken[i]->Silent;
    if (taken[i]->Answering()) {
      answering = true;
      answeringSum += weights[i];
    }
  }
  if (silent && answering && answeringSum <= 0) {
    for (size_t i = 0; i < taken.size(); ++i) {
      Server* s = taken[i];
      if (!s->Answering() || s->WeighedStatus() > ServerStatus::Bad) continue;
      weights[i] = std::min<int64_t>(s->Weight2, 30);
      answeringSum += weights[i];
      Trace(s, ",giveway: " + Num(weights[i]));
    }
  }
  int64_t sum = 0;
  for (size_t i = 0; i < taken.size(); ++i) {
    if (silent && answeringSum > 0 && taken[i]->Silent) {
      weights[i] = 0;
      Trace(taken[i], ",giveway: 0");
    }
    sum += weights[i];
  }
  return sum;
}

// 3. Band factors from the counts of the last failover level examined.
void DeriveBands(const ServerWeights::Settings& settings, ServerWeights::Result& r) {
  const double c = r.considered;
  const int ok = r.okOrBetter;
  const int lower = r.lowerOrBetter;
  int64_t lowerBand;
  if (ok > 6 && ok > 0.85 * c) {
    lowerBand = 10;
  } else if (ok > 3 && ok > 0.7 * c) {
    lowerBand = 20;
  } else if (ok > 1 && ok > 0.5 * c) {
    lowerBand = 40;
  } else if (ok > 0 && ok >= 0.4 * c) {
    lowerBand = 60;
  } else {
    lowerBand = 80;
  }
  int64_t lowestBand;
  if (lower > 3 && lower > 0.7 * c) {
    lowestBand = 1;
  } else if (lower > 1 && lower >= 0.5 * c) {
    lowestBand = 3;
  } else if (lower > 0 && lower >= 0.4 * c) {
    lowestBand = 5;
  } else {
    lowestBand = 15;
  }
  int64_t badBand = 0;
  if (r.lowestOrBetter == 0) {
    lowestBand *= 2;
    badBand = 1;
  }
  if (settings.prioritization != 1.0) {
    lowerBand = Scaled(lowerBand, settings.prioritization);
    lowestBand = Scaled(lowestBand, settings.prioritization);
    lowerBand = std::min<int64_t>(lowerBand, 100);
    lowestBand = std::min<int64_t>(lowestBand, 100);
    badBand = std::min<int64_t>(badBand, 100);
    // A negative factor would make negative weights; a band is never below 0.
    lowerBand = std::max<int64_t>(lowerBand, 0);
    lowestBand = std::max<int64_t>(lowestBand, 0);
  }
  r.lowerBand = static_cast<int>(lowerBand);
  r.lowestBand = static_cast<int>(lowestBand);
  r.badBand = static_cast<int>(badBand);
}

// The factor of a Best server: the boost setting from 100 up, else by how many servers of the
// last level are at Lower or better (none when it is the only one at OK or better).
int64_t BestFactor(const ServerWeights::Settings& settings, const ServerWeights::Result& r,
                   int64_t w) {
  if (settings.bestserverpriorirytboost >= 100) return Scaled(w, settings.bestserverpriorirytboost);
  if (r.okOrBetter < 2) return w * 100;
  const int lower = r.lowerOrBetter;
  int factor = 140;
  if (lower > 8) {
    factor = 100;
  } else if (lower >= 5) {
    factor = 102;
  } else if (lower == 4) {
    factor = 105;
  } else if (lower == 3) {
    factor = 110;
  } else if (lower == 2) {
    factor = 120;
  } else if (lower == 1) {
    factor = 130;
  }
  return w * factor;
}

// 4. A server's weight by the status it is weighed at: capped and times its band.
int64_t StatusWeight(const ServerWeights::Settings& settings, const ServerWeights::Result& r,
                     int status, int64_t w) {
  switch (status) {
    case ServerStatus::Lowest:
      return std::min<int64_t>(w, 50) * r.lowestBand;
    case ServerStatus::Lower:
      return std::min<int64_t>(w, 70) * r.lowerBand;
    case ServerStatus::OK:
      return w * 100;
    case ServerStatus::Best:
      return BestFactor(settings, r, w);
    default:  // Bad, Disabled (and anything out of range)
      return std::min<int64_t>(w, 30) * r.badBand;
  }
}

// 5. A weight moved against the server's share of the last cycle's calls (both on the scale).
int64_t RebalancedWeight(int64_t w, double share) {
  const double wd = static_cast<double>(w);
  if (share > wd + 200) return Scaled(w, 0.2);
  if (share > wd + 100) return Scaled(w, 0.3);
  if (share > wd + 60) return Scaled(w, 0.6);
  if (share > wd + 30) return Scaled(w, 0.8);
  if (share > wd + 10) return Scaled(w, 0.9);
  if (share < wd - 200) return w * 3;
  if (share < wd - 100) return w * 2;
  if (share < wd - 60) return Scaled(w, 1.4);
  if (share < wd - 30) return Scaled(w, 1.2);
  if (share < wd - 10) return Scaled(w, 1.1);
  return w;
}

// 7. The pool's level from the last level's counts, the number of servers taken into the
// weights, and the final weights at OK or better and at Lower or better.
int PoolLevel(const ServerWeights::Result& r, size_t taken, int64_t okWeights, int64_t lowerWeights,
              int64_t scale) {
  const double n = static_cast<double>(taken);
  if (r.okOrBetter > 2 && r.okOrBetter > 0.72 * n && okWeights > 93) return ServerLevel::OK;
  if (r.lowerOrBetter > 1 && r.lowerOrBetter > 0.62 * n &&
      static_cast<double>(lowerWeights) > 0.86 * static_cast<double>(scale)) {
    return ServerLevel::Lower;
  }
  if (r.lowestOrBetter > 0) return ServerLevel::Lowest;
  return ServerLevel::Bad;
}

// 9. Whether a dialog may stay on a server: by its status against the pool's level, then by
// agressivereroute. down: silent or on trial.
int KeepTransactionFor(int status, bool down, int level, int reroute, int32_t newObjects) {
  int keep;
  if (down) {
    // Each new dialog is chosen anew: none stays on a server that has to show it answers.
    keep = CanKeepTransaction::No;
  } else if (status <= ServerStatus::Bad) {
    keep = level == ServerLevel::Bad ? CanKeepTransaction::Maybe : CanKeepTransaction::No;
  } else if (status == ServerStatus::Lowest) {
    keep = level <= ServerLevel::Lowest ? CanKeepTransaction::Maybe : CanKeepTransaction::No;
  } else if (status == ServerStatus::Lower) {
    keep = level <= ServerLevel::Lower ? CanKeepTransaction::Maybe : CanKeepTransaction::No;
  } else {
    keep = CanKeepTransaction::Yes;
  }
  if (reroute < 0) return CanKeepTransaction::Yes;
  if (reroute == 2) {
    if (keep == CanKeepTransaction::Maybe && newObjects < 1) keep = CanKeepTransaction::No;
  } else if (reroute == 3 || reroute == 4) {
    if (keep == CanKeepTransaction::Maybe) keep = CanKeepTransaction::No;
  } else if (reroute == 5) {
    keep = CanKeepTransaction::No;
  }
  return keep;
}

}  // namespace

ServerWeights::Settings ServerWeights::Settings::FromConfig(const Config& config) {
  Settings s;
  s.failoweronfullfailonly = config.failoweronfullfailonly;
  s.normalizeweights = config.normalizeweights;
  s.prioritization = SettingValue(config.prioritization);
  s.bestserverpriorirytboost = SettingValue(config.bestserverpriorirytboost);
  s.agressivereroute = config.agressivereroute;
  s.alg_kelo = config.alg_kelo;
  s.weightScale = config.WeightScale;
  return s;
}

ServerWeights::ServerWeights() = default;

int ServerWeights::DerivedWeightScale(int entries) {
  if (entries > 1000) return 10000;
  if (entries > 70) return 1000;
  return 100;
}

int ServerWeights::HighestPriorityBelow(const std::vector<Server*>& servers, int bound) {
  bool found = false;
  int best = 0;
  for (Server* s : servers) {
    if (s == nullptr) continue;
    const int p = s->Priority;
    if (bound >= 0 && p >= bound) continue;
    if (!found || p > best) {
      best = p;
      found = true;
    }
  }
  return found && best >= 0 ? best : -1;
}

int ServerWeights::HighestPriorityBelow(const TTListEx* servers, int bound) {
  std::vector<Server*> list;
  if (servers != nullptr) {
    const int n = servers->Count();
    for (int i = 0; i < n; ++i) {
      if (Server* s = servers->ItemAs<Server>(i)) list.push_back(s);
    }
  }
  return HighestPriorityBelow(list, bound);
}

void ServerWeights::Emit(int level, const StringEx& line) const {
  if (Log) {
    Log(level, line);
  } else {
    Common::Log(level, line);
  }
}

// Values of one run.
struct ServerWeights::Pass {
  Pass(const Settings& s, Common& c, const std::vector<Server*>& list, uint32_t t, int& step)
      : settings(s), common(c), servers(list), now(t), st(step) {}

  const Settings& settings;
  Common& common;
  const std::vector<Server*>& servers;
  const uint32_t now;
  int& st;  // progress for the caller's exception line
  int64_t scale = 100;
  int p = -1;  // the failover priority
  Result r;
  std::vector<Server*> taken;    // servers with Priority >= p (all when p is -1)
  std::vector<int64_t> weights;  // their weights, step by step
  int64_t firstSum = 1;          // of the step-4 weights, at least 1
  int64_t secondSum = 1;         // of the rebalanced weights, at least 1
};

ServerWeights::Result ServerWeights::Run(const Settings& settings, Common& common,
                                         const std::vector<Server*>& servers,
                                         Server* bestCandidate, uint64_t totalCalls, int entries,
                                         const TTListEx* routers, uint32_t now, int* step) {
  int localStep = 0;
  Pass w(settings, common, servers, now, step != nullptr ? *step : localStep);
  w.scale = settings.weightScale >= 1 ? settings.weightScale : DerivedWeightScale(entries);
  Prepare(w);
  ChooseFailoverLevel(w);
  w.st = 220;
  DeriveBands(settings, w.r);
  WeighByStatus(w, bestCandidate);
  Rebalance(w, totalCalls);
  FinishWeights(w);
  ArmProbes(w);
  GrantKeepTransaction(w);
  RequestResetsAndLog(w);
  Publish(w, routers);
  return w.r;
}

void ServerWeights::Prepare(Pass& w) {
  // 1. Preparation.
  w.st = 200;
  for (Server* s : w.servers) {
    const int32_t weight = s->Weight;
    s->Weight2 = weight;
    Trace(s, ",weight0a: " + Num(weight));
    const int status = s->ServerStatus;
    if (status > ServerStatus::Bad) w.r.allBad = false;
    if (status < ServerStatus::OK) s->BelowOkTick = w.now;
    if (status < ServerStatus::Lower) s->BelowLowerTick = w.now;
    if (status < ServerStatus::Lowest) s->BelowLowestTick = w.now;
  }
}

void ServerWeights::ChooseFailoverLevel(Pass& w) {
  // 2. Failover levels: from the top priority down until a level holds enough healthy servers.
  w.st = 210;
  int p = -1;
  bool success = false;
  for (int round = 0; round < 100; ++round) {
    const int next = HighestPriorityBelow(w.servers, p);
    if (next < 0) break;
    if (p >= 0) {
      const uint32_t last = FailoverLogTick.load(std::memory_order_relaxed);
      if (last == 0 || static_cast<uint32_t>(w.now - last) > 3600000u) {
        FailoverLogTick.store(w.now, std::memory_order_relaxed);
        Emit(3, MainLine("WARNING,server failover on priority " + Num(next), 14051));
      }
    }
    p = next;
    if (ExamineLevel(w, p)) {
      success = true;
      break;
    }
  }
  w.p = success ? p : -1;
  w.r.minPriority = w.p;
}

bool ServerWeights::ExamineLevel(Pass& w, int p) {
  // 2.3 to 2.5: count the servers at priority p or above, score them, normalise the
  // configured weights of priority p; true when the level holds.
  Result& r = w.r;
  r.considered = r.okOrBetter = r.lowerOrBetter = r.lowestOrBetter = 0;
  int64_t weightSum = 0;
  int64_t tenths = 0;  // points in tenths: OK 10, Lower 9, Lowest 5 (exact comparisons)
  const bool fullFailOnly = w.settings.failoweronfullfailonly;
  for (Server* s : w.servers) {
    if (s->Priority < p) continue;
    const int status = s->WeighedStatus();
    const int realStatus = s->ServerStatus;
    ++r.considered;
    if (status >= ServerStatus::OK) ++r.okOrBetter;
    if (status >= ServerStatus::Lower) ++r.lowerOrBetter;
    if (status >= ServerStatus::Lowest) ++r.lowestOrBetter;
    if (realStatus > ServerStatus::Bad) {
      weightSum += s->Weight;
    } else if (r.allBad) {
      weightSum += s->Weight / 2;
    }
    // A silent server holds no level: the search moves on to a priority that may answer.
    if (s->Silent) {
      // no points
    } else if (fullFailOnly) {
      if (status > ServerStatus::Bad) tenths += 10;
    } else if (status >= ServerStatus::OK) {
      tenths += 10;
    } else if (status == ServerStatus::Lower) {
      tenths += 9;
    } else if (status == ServerStatus::Lowest) {
      tenths += 5;
    }
  }
  const bool enough = fullFailOnly ? 4 * tenths >= 10 * static_cast<int64_t>(r.considered)
                                   : tenths >= 10 * static_cast<int64_t>(r.considered / 2);

  if (w.settings.normalizeweights && weightSum > 0) {
    for (Server* s : w.servers) {
      if (s->Priority != p) continue;
      const int status = s->ServerStatus;
      if (status <= ServerStatus::Bad && !r.allBad) continue;
      const int32_t weight = s->Weight;
      const int64_t base = status > ServerStatus::Bad ? weight : weight / 2;
      s->Weight2 = ToInt32(base * w.scale / weightSum);
      Trace(s, ",weight0b: " + Num(weight));
    }
  }
  return tenths >= 10 && enough;
}

void ServerWeights::WeighByStatus(Pass& w, Server* bestCandidate) {
  // 4. Effective weights of the servers taken into the weights.
  w.st = 230;
  for (Server* s : w.servers) {
    if (w.p == -1 || s->Priority >= w.p) w.taken.push_back(s);
  }
  w.r.taken = static_cast<int>(w.taken.size());
  w.weights.assign(w.taken.size(), 0);
  int64_t firstSum = 0;
  for (size_t i = 0; i < w.taken.size(); ++i) {
    Server* s = w.taken[i];
    const int32_t weight = s->Weight;
    std::string t = w.r.allBad ? ",allserversbad" : "";
    t += ",weight0c: " + Num(weight) + ",status: " +
         std::string(Common::ServerStatusText(s->ServerStatus).View()) + ",weight1: " +
         Num(weight) + ",weight2: " + Num(s->Weight2);
    Trace(s, t);
    if (s == bestCandidate) PromoteBest(s, w.now);
    w.weights[i] = ToInt32(StatusWeight(w.settings, w.r, s->WeighedStatus(), s->Weight2));
    firstSum += w.weights[i];
    Trace(s, ",weight3: " + Num(w.weights[i]) + " (" + Num(firstSum) + ")");
  }
  firstSum = GiveWayToAnswering(w.taken, w.weights);
  if (firstSum <= 0) {
    Emit(1, MainLine("WARNING,weightsum is " + Num(firstSum), 1795));
    firstSum = 1;
  }
  w.firstSum = firstSum;
}

void ServerWeights::PromoteBest(Server* s, uint32_t now) {
  // 4.3 The cycle's Best candidate becomes Best when it is OK with real figures, answers, and
  // has not recovered lately.
  const bool down = s->Silent || s->OnTrial();
  if (!down && s->ServerStatus == ServerStatus::OK && s->Asr > 10 && s->Acd > 10 &&
      (s->RecoveredTick == 0 || static_cast<uint32_t>(now - s->RecoveredTick) > 6000000u) &&
      s->EffectiveStatus() >= ServerStatus::OK) {
    s->ServerStatus = ServerStatus::Best;
  }
}

void ServerWeights::Rebalance(Pass& w, uint64_t totalCalls) {
  // 5. Normalised to the scale, then moved against the share of the last cycle's calls,
  // unless the server was raised or recovered lately.
  w.st = 240;
  int64_t secondSum = 0;
  for (size_t i = 0; i < w.taken.size(); ++i) {
    Server* s = w.taken[i];
    int64_t v = w.weights[i] * w.scale / w.firstSum;  // 64-bit: weight x scale may pass 2^31
    Trace(s, ",weight4: " + Num(v));
    if (totalCalls > 0 && OlderOrNever(s->RaiseTick, w.now, 300000u) &&
        OlderOrNever(s->RecoveredTick, w.now, 300000u)) {
      const uint64_t share64 = static_cast<uint64_t>(static_cast<uint32_t>(s->PrevPeriodCalls)) *
                               static_cast<uint64_t>(w.scale) / totalCalls;
      const double share = static_cast<double>(share64);
      v = RebalancedWeight(v, share);
      Trace(s, ",weight4b: " + Num(v) + " (" + std::string(Common::FloatToStrEx(share, 0).View()) +
                   ")");
    }
    w.weights[i] = ToInt32(v);
    secondSum += w.weights[i];
  }
  if (secondSum <= 0) {
    Emit(1, MainLine("WARNING,weightsum2 is " + Num(secondSum), 1796));
    secondSum = 1;
  }
  w.secondSum = secondSum;
}

void ServerWeights::FinishWeights(Pass& w) {
  // 6. Final weights, capped at the scale, summed by status group. Routers read Weight3 at
  // any time: each server's is stored once, with its final value. 7. The pool's level.
  w.st = 250;
  int64_t lowerWeights = 0;
  int64_t okWeights = 0;
  for (size_t i = 0; i < w.taken.size(); ++i) {
    Server* s = w.taken[i];
    int64_t v = w.weights[i] * w.scale / w.secondSum;
    Trace(s, ",weight5: " + Num(v) + " (" + Num(w.secondSum) + ")");
    if (v > w.scale) v = w.scale;
    s->Weight3 = ToInt32(v);
    const int status = s->WeighedStatus();
    if (status >= ServerStatus::Lower) lowerWeights += v;
    if (status >= ServerStatus::OK) okWeights += v;
  }
  w.st = 260;
  w.r.level = PoolLevel(w.r, w.taken.size(), okWeights, lowerWeights, w.scale);
}

void ServerWeights::ArmProbes(Pass& w) {
  // 8. Setup probes at most once in ten minutes.
  w.st = 270;
  if (w.settings.alg_kelo == 0) return;
  const uint32_t last = LastProbeCycleTick.load(std::memory_order_relaxed);
  if (last == 0 || static_cast<uint32_t>(w.now - last) > 600000u) {
    LastProbeCycleTick.store(w.now, std::memory_order_relaxed);
    w.r.probed = true;
  }
}

void ServerWeights::GrantKeepTransaction(Pass& w) {
  // 9. Whether a dialog may stay on its server.
  w.st = 280;
  const std::string levelText(Common::ServerStatusText(w.r.level).View());
  for (Server* s : w.taken) {
    const int keep = KeepTransactionFor(s->WeighedStatus(), s->Silent || s->OnTrial(), w.r.level,
                                        w.settings.agressivereroute,
                                        w.common.NewObjects.load(std::memory_order_relaxed));
    s->CanKeepTransaction = keep;
    if (w.r.probed) s->SendSetupProbe();
    Trace(s, ",go: " + std::string(Common::KeepTransText(keep).View()) + " (from: " + levelText +
                 ")");
  }
}

void ServerWeights::RequestResetsAndLog(Pass& w) {
  // 10. Reset requests and the trace lines, while the pool is not wholly bad.
  w.st = 290;
  if (w.r.level <= ServerLevel::Bad) return;
  for (Server* s : w.servers) {
    if (s->ServerStatus <= ServerStatus::Bad && !s->BadReason.Equals(StringEx("manual"))) {
      Trace(s, ",reset");
      s->RequestReset();
    }
    Emit(3, ServerLine(s, "EVENT,src stat calc: " + std::string(s->EvalTrace.Get().View()), 300,
                       1795));
  }
}

void ServerWeights::Publish(Pass& w, const TTListEx* routers) {
  // 11. Publish to the routers.
  w.st = 300;
  w.common.NewObjects.store(0, std::memory_order_relaxed);
  w.common.TransactionsMade.store(0, std::memory_order_relaxed);
  w.common.MinPriority.store(w.p, std::memory_order_relaxed);
  if (routers != nullptr) {
    const int count = routers->Count();
    for (int i = 0; i < count; ++i) {
      if (Router* router = routers->ItemAs<Router>(i)) {
        router->RequestRefresh();
      }
    }
  }
  LastLevel.store(w.r.level, std::memory_order_relaxed);
}
