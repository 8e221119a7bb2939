/*
 * Implements one upstream server record. Its parts are texts guarded by a lock, a health state
 * machine, a disable deadline kept as a 32-bit tick with a 64-bit twin, and an own UDP socket that
 * sends a setup probe and reset requests. MarkBad either demotes one step or marks the server bad,
 * picking a period from BadCount through PeriodFor and publishing it with SetDeadline.
 * DisabledPassed and DisabledRemaining read that deadline back, and Recover later lifts the mark
 * and slowly lowers BadCount. EffectiveStatus combines the status with recent recovery and
 * demotion ticks. CreateUpperSocket publishes the socket that SendSetupProbe, RequestReset,
 * Terminate and the destructor then use.
 */
#include "config/Server.h"

#include <exception>
#include <limits>
#include <memory>
#include <string>

#include "config/Config.h"
#include "foundation/Common.h"
#include "platform/Clock.h"
#include "udp/LSocket.h"

// Starts at 0 so that the first CreateUpperSocket takes upper_bindportbase; the stored value is
// always the port the next server without a bindport gets.
std::atomic<int32_t> NextUpperPort{0};

namespace {

// Catch sites of this unit print the process-wide step marker.
constexpr const char* kUnit = "Config";

// Relaxed is enough: the value only goes into catch log lines and orders no other memory.
int Step() { return LastOp.load(std::memory_order_relaxed); }

// A tick is "older than x" when it is 0 (never) or lies more than x ms back.
bool OlderThan(uint32_t tick, uint32_t now, uint32_t x) {
  // Unsigned subtraction handles the counter's wrap: with tick 0xFFFFFF00 and now 0x100, now -
  // tick is 0x200 (512 ms), not a huge negative gap.
  return tick == 0 || static_cast<uint32_t>(now - tick) > x;
}

// A tick is "recent within x" when it is set and lies at most x ms back.
bool RecentWithin(uint32_t tick, uint32_t now, uint32_t x) {
  // A tick of 0 means never, so it is never recent; the wrap is handled by the same unsigned
  // subtraction as OlderThan.
  return tick != 0 && static_cast<uint32_t>(now - tick) <= x;
}

std::string Num(int64_t v) { return std::to_string(v); }

StringEx ToStringEx(const std::string& s) { return StringEx(std::string_view(s)); }

// Pause of the shutdown steps by quickstop: below 1 2000 ms, 1 20 ms, 2 or more none.
void QuickstopPause() {
  int q = Cfg().quickstop;
  if (q < 1) {
    plat::Sleep(2000);
  } else if (q == 1) {
    plat::Sleep(20);
  }
}

// A period length paired with the text that MarkBad puts in its log line, so the logged duration
// matches the deadline.
struct BadPeriod {
  uint32_t ms;
  const char* text;
};

// Takes BadCount after MarkBad's increment: the first mark (count 1) gives 480000 ms, the third 3
// hours. Counts 5 and 6 both give one week, because MarkBad never raises the count past 6.
BadPeriod PeriodFor(int badCount) {
  if (badCount <= 1) return {480000u, "8 minutes"};
  if (badCount == 2) return {1800000u, "30 minutes"};
  if (badCount == 3) return {10800000u, "3 hours"};
  if (badCount == 4) return {86400000u, "one day"};
  return {604800000u, "one week"};
}

// Takes ResetCount before RequestReset's increment: with count 0 a request waits more than 1
// minute after the last one, with count 1 more than 30 minutes, and from count 4 on more than 4
// hours.
uint32_t ResetInterval(int resetCount) {
  if (resetCount <= 0) return 60000u;
  if (resetCount == 1) return 1800000u;
  if (resetCount == 2) return 3600000u;
  if (resetCount == 3) return 7200000u;
  return 14400000u;
}

}  // namespace

// --- SharedText ---

StringEx Server::SharedText::Get() const {
  // The copy is made under the lock, before the guard is destroyed, so a later Set cannot change
  // what the caller holds.
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

void Server::SharedText::Set(const StringEx& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (text.IsEmpty()) {
    text_.Clear();
  } else {
    text_ = text;
  }
}

// Appending under the same lock means a reader sees the text either before or after the whole
// append.
void Server::SharedText::Append(const StringEx& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_ += text;
}

void Server::SharedText::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.Clear();
}

bool Server::SharedText::IsEmpty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_.IsEmpty();
}

int Server::SharedText::Length() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_.Length();
}

bool Server::SharedText::Equals(const StringEx& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_ == text;
}

// --- Life cycle ---

Server::Server() { ResetStats(); }

// Nothing may leave a destructor, so every exception is swallowed here.
Server::~Server() {
  try {
    LSocket* socket = Socket.load(std::memory_order_acquire);
    if (socket != nullptr) {
      // Terminate lets the socket's threads leave their loops; the pauses give them time
      // before the object goes (Close joins them in any case).
      if (Terminate()) QuickstopPause();
      socket->Close();
      QuickstopPause();
      // Cleared before the delete, so any load of Socket after this point yields nullptr instead
      // of a freed object.
      Socket.store(nullptr, std::memory_order_release);
      delete socket;
    }
  } catch (...) {
  }
}

// --- Health state machine ---

void Server::ResetStats() {
  try {
    // One tick for every statistics stamp, so they start out equal. StatusText depends on this: an
    // AnswerTick still equal to StatsResetTick shows as nothing received.
    const uint32_t now = plat::Tick();
    Weight3 = 50;
    ServerStatus = ::ServerStatus::OK;
    CanKeepTransaction = ::CanKeepTransaction::Yes;
    PeriodCalls = 0;
    PrevPeriodCalls = 0;
    SetupSecondsSum = 0;
    SetupCount = 0;
    WindowCalls = 0;
    AnsweredCalls = 0;
    CurrentCalls = 0;
    EndedCalls = 0;
    DurationCalls = 0;
    DurationSeconds = 0;
    PeriodRequests = 0;
    NoAnswerCount = 0;
    NoGoodAnswerCount = 0;
    Asr = -1;
    Acd = -1;
    Pdd = -1;
    ServerLoad = ::ServerLoad::Normal;
    StatsResetTick = now;
    LoadStepTick = now;
    StatsCalcTick = now;
    WindowStartTick = now;
    AnswerTick = now;
    GoodAnswerTick = now;
    // Ends any bad or disabled period but leaves BadCount, so the next MarkBad still picks the
    // longer period of a repeated mark.
    ClearDisabled();
  } catch (const std::exception& e) {
    Common::LogCatch(130, Step(), e.what(), kUnit, 1503, ObjInfo(9999));
  } catch (...) {
    Common::LogExternCatch(130, Step(), ObjInfo(9998));
  }
}

// Zeroed ticks mean never, so OlderThan treats them as old; the first MarkBad afterwards demotes
// at once, as for a new record.
void Server::ResetJudgement() {
  ResetStats();
  BadCount = 0;
  Marked = false;
  DemotionTick = 0;
  BadMarkTick = 0;
  RecoveredTick = 0;
  RaiseTick = 0;
  ChangeTick = 0;
  BelowOkTick = 0;
  BelowLowerTick = 0;
  BelowLowestTick = 0;
  AsrAcdCalcTick = 0;
  AsrAcdCalcCalls = 0;
  ResetNow = false;
  ResetCount = 0;
  ResetTick = 0;
  Silent = false;
  TrialTick = 0;
  TrialUnanswered = 0;
  EvalSeenRequests = 0;
  BadReason.Clear();
  EvalReason.Clear();
  DemotionReason.Clear();
}

void Server::CallEnded() {
  // On failure compare_exchange_weak reloads v, and the loop stops once v is 0. Example: two
  // routers both read 1; one stores 0, the other's exchange fails and sees 0, so the count does
  // not wrap to 4294967295.
  uint32_t v = CurrentCalls.load();
  while (v > 0 && !CurrentCalls.compare_exchange_weak(v, v - 1)) {
  }
}

bool Server::MarkBad(const StringEx& reason) {
  try {
    const uint64_t now64 = plat::Tick64();
    const uint32_t now = static_cast<uint32_t>(now64);
    const int status = ServerStatus;
    // A status of OK or better that has not been demoted within 1900000 ms drops to Lower. Lower
    // or better with no demotion in 900000 ms drops to Lowest. Anything else is marked bad.
    // Example: an OK server is demoted to Lower, and a second call 5 minutes later fails both
    // tests, so it is marked bad.
    if (status != ::ServerStatus::Bad) {
      if (status >= ::ServerStatus::OK && OlderThan(DemotionTick, now, 1900000u)) {
        ServerStatus = ::ServerStatus::Lower;
        DemotionTick = now;
        return false;
      }
      if (status >= ::ServerStatus::Lower && OlderThan(DemotionTick, now, 900000u)) {
        ServerStatus = ::ServerStatus::Lowest;
        DemotionTick = now;
        return false;
      }
    }

    BadReason.Set(reason);
    // Only lowers the status: a Disabled server stays Disabled.
    if (ServerStatus > ::ServerStatus::Bad) ServerStatus = ::ServerStatus::Bad;
    int count = BadCount;
    // Capped at 6, and the new value picks the period; a server already at 6 stays there and keeps
    // the one-week period.
    if (count < 6) {
      ++count;
      BadCount = count;
    }
    Cmn().LastBadMarkTick.store(now, std::memory_order_relaxed);
    DemotionTick = now;
    BadMarkTick = now;
    const BadPeriod period = PeriodFor(count);
    // The 32-bit deadline follows the tick rules (it is also what "isbad" keeps); its 64-bit
    // twin holds the full period even where TickAfter has to shorten it near the wrap.
    SetDeadline(Common::TickAfter(period.ms), now64 + period.ms);

    // Also true for every mark after the sixth, since the count stays 6.
    const bool remark = count > 1;
    Common::Log(
        1, ToStringEx(std::string(remark ? "WARNING,re-mark server " : "WARNING,mark server ") +
                      std::string(Address.Get().View()) + " as bad. set to lowest weight for " +
                      period.text + " because " + std::string(reason.View()) +
                      " [objinfo: " + std::string(ObjInfo(remark ? 444 : 445).View()) + "]"));

    // One write per bad episode: Marked stays set until Recover.
    if (Cfg().savebadserverstate && !Marked) {
      // Stores the 32-bit deadline under the key of section server<Idx>, the value RestoreBadUntil
      // takes back after a restart.
      Cfg().WriteString(ToStringEx("server" + Num(Idx)), "isbad",
                        ToStringEx(Num(static_cast<uint32_t>(DisabledUntil))));
    }
    // Set whether or not the state is saved, so that Recover knows an episode is open.
    Marked = true;
    return true;
  } catch (const std::exception& e) {
    Common::LogCatch(130, Step(), e.what(), kUnit, 1567, ObjInfo(9999));
  } catch (...) {
    Common::LogExternCatch(130, Step(), ObjInfo(9998));
  }
  // After an exception the caller still gets true, the result of a bad mark.
  return true;
}

void Server::Recover() {
  try {
    // BadCount 0 means no mark to lift; the deadline itself is never touched here.
    if (!Cfg().canrecover || BadCount <= 0) return;
    const uint32_t now = plat::Tick();
    // Raises Disabled as well as Bad to Lowest.
    if (ServerStatus <= ::ServerStatus::Bad) ServerStatus = ::ServerStatus::Lowest;
    // Only a real mark stamps RecoveredTick, so EffectiveStatus's recovery caps follow marks only.
    if (Marked) RecoveredTick = now;
    Common::Log(2, ToStringEx("EVENT,recover server " + std::string(Address.Get().View()) +
                              " (from: " + Num(BadCount) +
                              ") [objinfo: " + std::string(ObjInfo(446).View()) + "]"));

    // Forgive one earlier mark per quiet cycle: both the last recovery and the last bad
    // mark must lie more than 10 minutes and more than three evaluation periods back.
    const uint64_t threePeriods = 3ull * static_cast<uint32_t>(Cfg().serverstatival);
    auto quiet = [&](uint32_t tick) {
      if (tick == 0) return true;
      const uint32_t age = now - tick;
      return age > 600000u && age > threePeriods;
    };
    if (quiet(RecoveredTick) && quiet(BadMarkTick)) {
      int count = BadCount;
      // BadCount 6 becomes 4, 5 becomes 4, 3 becomes 2: at most 4 is left after any forgiveness.
      if (count > 5) count = 5;
      BadCount = count - 1;
    }

    if (Cfg().savebadserverstate && Marked) {
      // Writes 0 once per episode, mirroring MarkBad, so a restart restores no mark.
      Cfg().WriteInt(ToStringEx("server" + Num(Idx)), "isbad", 0);
    }
    Marked = false;
  } catch (const std::exception& e) {
    Common::LogCatch(131, Step(), e.what(), kUnit, 1600, ObjInfo(9999));
  } catch (...) {
    Common::LogExternCatch(131, Step(), ObjInfo(9998));
  }
}

bool Server::DisabledByHand() const {
  if (ServerStatus <= ::ServerStatus::Disabled) return true;
  // Outside Disabled, this holds only while a period runs and its reason is exactly "manual"; a
  // later bad mark replaces that reason.
  return DisabledUntil != 0 && !DisabledPassed() && BadReason.Equals(StringEx("manual"));
}

int Server::WeighedStatus() const {
  const int status = ServerStatus;
  // Caps only statuses above Lowest; Bad and Disabled pass through unchanged.
  if ((Silent || OnTrial()) && status > ::ServerStatus::Lowest) return ::ServerStatus::Lowest;
  return status;
}

int Server::EffectiveStatus() const {
  const int status = WeighedStatus();
  // Example: an OK server recovered 20 minutes ago misses the 10-minute test and is not Lowest,
  // but the 30-minute test returns 2. Best with no recent trouble returns 4, like OK.
  if (status < ::ServerStatus::Bad) return 0;
  if (status == ::ServerStatus::Bad) return 1;
  const uint32_t now = plat::Tick();
  const uint32_t recovered = RecoveredTick;
  if (RecentWithin(recovered, now, 600000u) || RecentWithin(BelowLowestTick, now, 600000u)) {
    return 1;
  }
  if (status == ::ServerStatus::Lowest) return 2;
  if (RecentWithin(recovered, now, 1800000u) || RecentWithin(BelowLowerTick, now, 1800000u)) {
    return 2;
  }
  if (status == ::ServerStatus::Lower) return 3;
  if (RecentWithin(recovered, now, 3600000u) || RecentWithin(BelowOkTick, now, 3600000u)) {
    return 3;
  }
  return 4;
}

void Server::StepLoad(int target) {
  const int load = ServerLoad;
  // The level stays one of its five values: a report above Critical must not push it past
  // Critical (it would print "Unknown" and take as many 30 s steps to come back down).
  if (target < load && load > ::ServerLoad::Low) {
    ServerLoad = load - 1;
  } else if (target > load && load < ::ServerLoad::Critical) {
    ServerLoad = load + 1;
  }
}

StringEx Server::ObjInfo(int tag) const {
  return ToStringEx("Server " + std::string(Address.Get().View()) + ":" + Num(Port) + " " +
                    Num(tag));
}

StringEx Server::StatusText() const {
  // Each field is a separate relaxed read, so the line is not one snapshot across fields. After an
  // exception the part built so far is returned.
  std::string s;
  try {
    const uint32_t now = plat::Tick();
    auto text = [](const StringEx& t) { return std::string(t.View()); };
    const int status = ServerStatus;

    s += "IDX: " + Num(Idx);
    s += ", address: " + text(Address.Get()) + ":" + Num(Port);
    // A moved or removed server's record beside the listed one of its section: a field of its
    // own, so that the others read as before.
    const int removal = Removal;
    if (removal == ServerRemoval::Draining) {
      s += ", removal: draining (no new calls; its dialogs finish)";
    } else if (removal == ServerRemoval::Gone) {
      s += ", removal: gone (no longer in the settings; no dialogs left)";
    }
    s += ", config priority: " + Num(Priority);
    s += ", config weight: " + Num(Weight);
    s += ", calc weight: " + Num(Weight3) + " (" + Num(Weight2) + ")";

    std::string reason;
    // Returns the first non-empty text in the order given.
    auto firstOf = [&](const SharedText& a, const SharedText& b, const SharedText& c) {
      for (const SharedText* t : {&a, &b, &c}) {
        StringEx v = t->Get();
        if (!v.IsEmpty()) return text(v);
      }
      return std::string();
    };
    // Bad and Disabled prefer BadReason; Lowest and Lower prefer DemotionReason; OK and Best show
    // no reason.
    if (status <= ::ServerStatus::Bad) {
      reason = firstOf(BadReason, DemotionReason, EvalReason);
    } else if (status <= ::ServerStatus::Lower) {
      reason = firstOf(DemotionReason, BadReason, EvalReason);
    }
    if (!reason.empty()) {
      reason = " because [" + reason + "]";
    } else {
      const uint32_t recovered = RecoveredTick;
      // With no reason shown, a server at Lower or better that recovered under 30 minutes ago says
      // so.
      if (status >= ::ServerStatus::Lower && recovered != 0 &&
          static_cast<uint32_t>(now - recovered) < 1800000u) {
        reason = " recovered " + text(Common::ElapsedText(recovered, now)) + " ago";
      }
    }
    s += ", status: " + text(Common::ServerStatusText(status)) + reason +
         ", cankeeptrans: " + text(Common::KeepTransText(CanKeepTransaction)) +
         " (lastchange: " + text(Common::ElapsedText(ChangeTick, now)) + ")";

    s += ", ASR: " + Num(Asr);
    s += ", PDD: " + Num(Pdd);
    s += ", ACD: " + Num(Acd);
    s += ", asracdlastcalc: " + text(Common::ElapsedText(AsrAcdCalcTick, now)) + " for " +
         Num(AsrAcdCalcCalls) + " calls";
    s += ", serverload: " + text(Common::ServerLoadText(ServerLoad));
    // Whole minutes by integer division: 119 seconds shows as 1 minute.
    s += ", Calls: curr: " + Num(CurrentCalls) + " period: " + Num(PeriodCalls) +
         " started: " + Num(StartedCalls) + ", finished: " + Num(FinishedCalls) +
         ", lasts: " + Num(WindowCalls) + "/" + Num(EndedCalls) + "/" + Num(DurationCalls) + "/" +
         Num(PrevPeriodCalls) + " count, duration: " + Num(DurationSeconds / 60u) + " minutes";

    // Nothing received since the last reset counts as 0.
    const uint32_t resetTick = StatsResetTick;
    auto sinceTick = [&](uint32_t tick) -> uint32_t {
      // A tick still equal to StatsResetTick was set by ResetStats, not by a received message, so
      // it reads as 0.
      return (tick == 0 || tick == resetTick) ? 0u : static_cast<uint32_t>(now - tick);
    };
    s += ", lastrecv: " + text(Common::DurationText(sinceTick(AnswerTick))) + "/" +
         text(Common::DurationText(sinceTick(GoodAnswerTick)));
    s += ", notanswered: " + Num(NoAnswerCount) + "/" + Num(NoGoodAnswerCount);

    uint64_t left = 0;
    const uint32_t until = DisabledUntil;
    if (until != 0 && until != resetTick) left = DisabledRemaining();
    const StringEx badReason = BadReason.Get();
    // "no disable" needs all four to be empty: no time left, no count, no reason and no resets.
    if (left == 0 && BadCount <= 0 && badReason.IsEmpty() && ResetCount <= 0) {
      s += ", no disable";
    } else {
      // DurationText takes 32 bits; a longer remainder is shown as the largest 32-bit value.
      const uint32_t shown = left > std::numeric_limits<uint32_t>::max()
                                 ? std::numeric_limits<uint32_t>::max()
                                 : static_cast<uint32_t>(left);
      s += ", disabled for: " + text(Common::DurationText(shown)) + " because: " + text(badReason) +
           " count: " + Num(BadCount) + " srvreset: " + Num(ResetCount) +
           " lastrecovered: " + text(Common::ElapsedText(RecoveredTick, now));
    }
    s += ",         lastcalc: " + text(EvalTrace.Get());
  } catch (const std::exception& e) {
    Common::LogCatch(54544, Step(), e.what(), kUnit, 1276, ObjInfo(9999));
  } catch (...) {
    Common::LogExternCatch(54544, Step(), ObjInfo(9998));
  }
  return ToStringEx(s);
}

// --- Disable deadline ---

void Server::SetDeadline(uint32_t tick, uint64_t tick64) {
  if (tick == 0) tick = 1;  // 0 means "no period"
  // The twin and the 64-bit value are stored before DisabledUntil with release order. A reader
  // that acquires DisabledUntil, as DisabledPassed does, therefore sees the matching pair.
  DisabledUntil64.store(tick64, std::memory_order_relaxed);
  DisabledUntilTwin.store(tick, std::memory_order_relaxed);
  DisabledUntil.store(tick, std::memory_order_release);
}

void Server::SetDisabledFor(uint64_t ms) {
  const uint64_t now64 = plat::Tick64();
  // Clamped only for the 32-bit tick; the 64-bit deadline keeps the full ms, e.g. 30 days is
  // 2592000000 ms.
  const uint32_t ms32 = ms > std::numeric_limits<uint32_t>::max()
                            ? std::numeric_limits<uint32_t>::max()
                            : static_cast<uint32_t>(ms);
  SetDeadline(Common::TickAfter(ms32), now64 + ms);
}

void Server::SetDisabledUntil(uint32_t tick) {
  if (tick == 0) {
    ClearDisabled();
    return;
  }
  const uint64_t now64 = plat::Tick64();
  const uint32_t now = static_cast<uint32_t>(now64);
  // A tick that has passed by the tick rules stays passed; one ahead keeps its distance.
  const uint64_t tick64 = Common::TickPassed(tick) ? (now64 > 0 ? now64 - 1 : 0)
                                                   : now64 + static_cast<uint32_t>(tick - now);
  SetDeadline(tick, tick64);
}

void Server::ClearDisabled() {
  DisabledUntil.store(0, std::memory_order_release);
  DisabledUntilTwin.store(0, std::memory_order_relaxed);
  DisabledUntil64.store(0, std::memory_order_relaxed);
}

bool Server::DisabledPassed() const {
  const uint32_t until = DisabledUntil.load(std::memory_order_acquire);
  if (until == 0) return true;
  // An equal twin means SetDeadline wrote both values together. The strict comparison leaves the
  // deadline itself not yet passed.
  if (DisabledUntilTwin.load() == until) {
    return plat::Tick64() > DisabledUntil64.load();
  }
  // Written directly, without the twin: the 32-bit rules.
  return Common::TickPassed(until);
}

uint64_t Server::DisabledRemaining() const {
  const uint32_t until = DisabledUntil.load(std::memory_order_acquire);
  if (until == 0) return 0;
  if (DisabledUntilTwin.load() == until) {
    const uint64_t now64 = plat::Tick64();
    const uint64_t until64 = DisabledUntil64.load();
    return until64 > now64 ? until64 - now64 : 0;
  }
  if (Common::TickPassed(until)) return 0;
  // The 32-bit fallback counts the distance modulo 2^32, once TickPassed has ruled out a passed
  // tick.
  return static_cast<uint32_t>(until - plat::Tick());
}

void Server::RestoreBadUntil(uint32_t tick) {
  ServerStatus = ::ServerStatus::Bad;
  SetDisabledUntil(tick);
  Marked = true;
  // At least 1, so that Recover, which returns while BadCount is 0, can lift the restored mark.
  if (BadCount < 1) BadCount = 1;
}

// --- Own socket, setup probe, reset request ---

bool Server::CreateUpperSocket() {
  try {
    if (Socket.load(std::memory_order_acquire) != nullptr) return true;
    auto socket = std::make_unique<LSocket>(LSocketType::SRV);

    if (OwnPort < 1) {
      // Example: with a base of 20000 the first server gets 20000 and the next 20002. A server
      // given 62999 leaves 63001, which is past 63000, so the next one gets 11111.
      int next = NextUpperPort.load(std::memory_order_relaxed);
      if (next == 0) next = Cfg().upper_bindportbase;
      OwnPort = next;
      next += 2;
      if (next > 63000) next = 11111;
      NextUpperPort.store(next, std::memory_order_relaxed);
    }
    if (OwnBindIp.IsEmpty()) OwnBindIp.Set(Cfg().upper_bindip.Get());

    const int bound = socket->Listen(OwnBindIp.Get(), OwnPort, 1000);
    // OwnPort takes what Listen returns, which may differ from the port asked for; below 1 means
    // the bind failed.
    OwnPort = bound;
    // Published only now, so no producer meets the socket while it binds. An unbound socket
    // stays with the record (and refuses every send).
    LSocket* published = socket.release();
    Socket.store(published, std::memory_order_release);
    if (bound < 1) return false;

    // Reached only after a successful bind: a failed one returns before the texts, the probe and
    // reading start.
    BuildOwnTexts();
    if (Cfg().alg_kelo != 0) SendSetupProbe();
    published->StartReading();
    return true;
  } catch (const std::exception& e) {
    Common::LogCatch(133, Step(), e.what(), kUnit, 1358, ObjInfo(9999));
  } catch (...) {
    Common::LogExternCatch(133, Step(), ObjInfo(9998));
  }
  return false;
}

void Server::BuildOwnTexts() {
  Config& cfg = Cfg();
  const std::string port = Num(cfg.LocalPortFor(this));
  // Only with a known host: an empty one would advertise "<sip::port;lr>".
  if (!cfg.LocalHostFor(nullptr).IsEmpty()) {
    const std::string uri =
        "<sip:" + std::string(cfg.LocalHostFor(this).View()) + ":" + port + ";lr>";
    OwnRecordRouteUri.Set(ToStringEx(uri));
    OwnRecordRouteLine.Set(ToStringEx("\r\nRecord-Route: " + uri));
  }
  if (!cfg.LocalIpFor(nullptr).IsEmpty()) {
    const std::string v = "SIP/2.0/UDP " + std::string(cfg.LocalIpFor(this).View()) + ":" + port;
    // The value and the full header carry rport and a fixed branch; the two plain Via lines carry
    // neither.
    OwnViaValue.Set(ToStringEx(v + ";rport;branch=z9hG4bK-qens"));
    OwnViaLine.Set(ToStringEx("Via: " + v));
    OwnViaLineCrlf.Set(ToStringEx("\r\nVia: " + v));
    OwnViaHeader.Set(ToStringEx("\r\nVia: " + v + ";rport;branch=z9hG4bK-qens"));
  }
}

bool Server::SendSetupProbe() {
  try {
    LSocket* socket = Socket.load(std::memory_order_acquire);
    // Sends nothing without a socket, with alg_kelo 0, or when ForwarderIndex is above 0.
    if (socket == nullptr || Cfg().alg_kelo == 0 || ForwarderIndex.load() > 0) return false;
    // Idx + 1 makes the names and the branch differ per server: Idx 2 gives Call-ID "qensetup3".
    const std::string n = Num(Idx + 1);
    const std::string u = "qensetup" + n;
    const StringEx address = Address.Get();
    const std::string a(address.View());
    const std::string text =
        "qen-src: 127.0.0.1:0\r\n"
        "qen-pub: " +
        std::string(Cfg().bindip.Get().View()) + ":" + Num(Cfg().bindport) +
        "\r\n"
        "OPTIONS sip:" +
        u + "@" + a +
        " SIP/2.0\r\n"
        "Via: SIP/2.0/UDP " +
        a + ";branch=z9hG4bKhjhs8k" + n +
        "\r\n"
        "Call-ID: " +
        u +
        "\r\n"
        "From: Alice <sip:" +
        u + "@" + a +
        ">\r\n"
        "To: <sip:" +
        u + "@" + a +
        ">\r\n"
        "Contact: <sip:" +
        u + "@" + a +
        ">\r\n"
        "CSeq: 1 OPTIONS\r\n"
        "Max-Forwards: 3\r\n"
        "Content-Length: 0\r\n"
        "\r\n";
    // A refusal by the queue is the socket's business; the probe is not retried.
    socket->SendTo(address, Port, ToStringEx(text));
    return true;
  } catch (const std::exception& e) {
    Common::LogCatch(13354, Step(), e.what(), kUnit, 1309, ObjInfo(9999));
  } catch (...) {
    Common::LogExternCatch(13354, Step(), ObjInfo(9998));
  }
  return false;
}

bool Server::RequestReset() {
  try {
    if (Cfg().alg_kelo == 0) return false;
    const uint32_t now = plat::Tick();

    // Forgiveness: a day without resets starts again at 0; six hours lower the count.
    int count = ResetCount;
    // Example: count 3 with the last reset 7 hours ago drops to 2, and 2 needs more than an hour,
    // so the request is due. After more than a day, ResetTick 0 makes it due at once.
    if (count > 0) {
      const uint32_t age = now - static_cast<uint32_t>(ResetTick);
      if (age > 86400000u) {
        count = 0;
        ResetCount = 0;
        ResetTick = 0;
      } else if (age > 21600000u) {
        count = count > 2 ? 2 : count - 1;
        ResetCount = count;
      }
    }

    const uint32_t last = ResetTick;
    const bool due =
        ResetNow || last == 0 || static_cast<uint32_t>(now - last) > ResetInterval(count);
    // Cleared on every call, so one ResetNow skips the back-off for exactly one request.
    ResetNow = false;
    if (!due) return false;

    ResetCount = count + 1;
    ResetTick = now;
    const StringEx address = Address.Get();
    const std::string a(address.View());
    Common::Log(1, ToStringEx("WARNING,reset server " + a + ":" + Num(Port) +
                              " (reset count: " + Num(count + 1) +
                              ") [objinfo: " + std::string(ObjInfo(1997).View()) + "]"));

    std::string code(Cfg().resetcode.Get().View());
    // An empty resetcode setting falls back to the built-in code.
    if (code.empty()) code = Config::kBuiltInResetCode;
    const std::string n = Num(Idx + 1);
    const std::string u = "qenxrst" + n;
    const std::string text =
        "SIP/2.0 162 Service Reset\r\n"
        "x-rst: " +
        code +
        "\r\n"
        "Via: SIP/2.0/UDP " +
        a + ";branch=z9hG4bKhjhs9k" + n +
        "\r\n"
        "Call-ID: " +
        u +
        "\r\n"
        "From: Alice <sip:" +
        u + "@" + a +
        ">\r\n"
        "To: <sip:" +
        u + "@" + a +
        ">\r\n"
        "CSeq: 1\r\n"
        "Max-Forwards: 3\r\n"
        "Warning: restart request\r\n"
        "Contact: <sip:" +
        u + "@" + a +
        ">\r\n"
        "Content-Length: 0\r\n"
        "\r\n";

    LSocket* socket = Socket.load(std::memory_order_acquire);
    // Without an own socket, the main thread's socket is used, read through MainSocketSlot when
    // that slot is set.
    if (socket == nullptr && CurrentMainThread.load() != nullptr) {
      if (const std::atomic<LSocket*>* slot = MainSocketSlot.load()) socket = slot->load();
    }
    // A refused or unsent request still counts as sent (ResetCount and ResetTick above).
    if (socket != nullptr) {
      socket->SendBuffer(address, Port, static_cast<int>(text.size()), text.data());
    }
    return true;
  } catch (const std::exception& e) {
    Common::LogCatch(138844, Step(), e.what(), kUnit, 1437, ObjInfo(9999));
  } catch (...) {
    Common::LogExternCatch(138844, Step(), ObjInfo(9998));
  }
  return false;
}

bool Server::Terminate() {
  try {
    // Only the first call gets past this line; later calls return false without logging, which
    // also makes the destructor skip its first pause. A server without a socket still logs once
    // and returns false.
    if (Terminated.exchange(true)) return false;
    Common::Log(5, ToStringEx("EVENT,termimate server " + std::string(Address.Get().View()) + ":" +
                              Num(Port) + " [objinfo: " + std::string(ObjInfo(1947).View()) + "]"));
    LSocket* socket = Socket.load(std::memory_order_acquire);
    if (socket == nullptr) return false;
    socket->Terminate();
    return true;
  } catch (...) {
  }
  return false;
}
