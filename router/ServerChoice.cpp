#include "router/ServerChoice.h"

#include <cstdint>
#include <exception>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/SourceLogLimiter.h"
#include "foundation/ThreadOwner.h"
#include "router/HTransaction.h"
#include "router/MessageContext.h"
#include "router/RecordCleanup.h"
#include "router/UsableServerList.h"
#include "udp/Packet.h"

namespace {

// Catch sites of this file's exception lines (RouterLog::Exception).
constexpr CatchSite kCatchRefresh{8444, 3363};

// Object-part codes of the log sites of this file.
constexpr int kSiteChoice = 4401;
// The choice's decision lines come with every new call: above the lowest log level, so that
// the log at that level stays small under load.
constexpr int kChoiceLevel = 6;
constexpr int kSiteNoServer = 4402;
constexpr int kSiteRefresh = 4403;

constexpr uint64_t kNoLoad = 9999999;

// While no server can be chosen, every message of a source would say so: one line per source
// and minute, with the count of those not written.
SourceLogLimiter NoServerLines;

// splitmix64: spreads a seed over the state so that neighbouring seeds give unrelated runs.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The period's calls scaled by the status; the load that the least-load choice compares.
uint64_t RelativeLoad(const Server& s) {
  uint64_t v = s.PeriodCalls;
  switch (s.WeighedStatus()) {
    case ServerStatus::Disabled:
      v *= 8;
      break;
    case ServerStatus::Bad:
      v *= 6;
      break;
    case ServerStatus::Lowest:
      v *= 4;
      break;
    case ServerStatus::Lower:
      v *= 2;
      break;
    case ServerStatus::Best:
      v = v * 9 / 10;
      break;
    default:
      break;
  }
  const int32_t w = s.Weight3;
  if (w > 0) v /= static_cast<uint64_t>(w);
  return v;
}

// A listed server of the list answers (Server::Answering).
bool AnyAnswering(const UsableServerList& list) {
  for (int i = 0; i < list.Count(); ++i) {
    const Server* s = list.At(i);
    if (s != nullptr && s->Removal == ServerRemoval::Listed && s->Answering()) return true;
  }
  return false;
}

// The records of the message in hand, which the clean-up spares.
SparedRecords InHand(const MessageContext& m) {
  if (m.Packet == nullptr) return {};
  return {m.CurTransaction,
          m.CurIp,
          {m.OfClient.CurFromUser, m.OfClient.CurContactUser, m.OfClient.CurCalledUser}};
}

StringEx AddressText(const Server& s) {
  StringEx text(s.Address.Get());
  text += ":";
  text += IntToStringEx(s.Port);
  return text;
}

}  // namespace

bool ServerChoice::ServerFull(const Server& s) {
  const int32_t limit = Cfg().ccallsperservertresholdmax;
  return limit > 0 && s.CurrentCalls >= static_cast<uint32_t>(limit);
}

bool ServerChoice::ShunnedForRecords(const Server& s) {
  return s.Silent || s.OnTrial() || ServerFull(s);
}

bool ServerChoice::RefreshDue(uint32_t now) const {
  const uint64_t maxAge = 3ull * static_cast<uint64_t>(Cfg().serverstatival.load());
  return refreshRequested_.load() || static_cast<uint64_t>(now - lastRefreshTick_) > maxAge;
}

void ServerChoice::StartRefresh(uint32_t now) {
  refreshRequested_ = 0;
  lastRefreshTick_ = now;
}

void ServerChoice::Start(uint32_t now) {
  serversConsidered_ = 1;
  serversAboveBad_ = 1;
  usableLevel_ = 3;
  lastRefreshTick_ = now;
}

void ServerChoice::Refresh(bool rebuild, const SparedRecords& spared) {
  owner_.AssertOwned("ServerChoice::Refresh");
  try {
    std::lock_guard<std::recursive_mutex> lock(usable_.Lock());
    if (rebuild && !RebuildUsable()) return;
    cleanup_.Run(serversAboveBad_, spared);
  } catch (const std::exception& e) {
    log_.Exception(kCatchRefresh, LastOp.load(std::memory_order_relaxed), &e);
  } catch (...) {
    log_.Exception(kCatchRefresh, LastOp.load(std::memory_order_relaxed), nullptr);
  }
}

void ServerChoice::SeedRandom(uint64_t seed) {
  randomState_ = Mix(seed);
  // xorshift never leaves the zero state.
  if (randomState_ == 0) randomState_ = 0x2545F4914F6CDD1Dull;
}

int ServerChoice::NextRandom() {
  if (randomState_ == 0) {
    // Each router draws its own sequence: routers made in the same millisecond differ by
    // their serial and address.
    const uint64_t serial = static_cast<uint64_t>(serial_.load(std::memory_order_relaxed));
    const uint64_t seed = (static_cast<uint64_t>(GetTick()) << 32) ^ (serial << 16) ^
                          static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this));
    SeedRandom(seed);
  }
  // xorshift64*
  uint64_t x = randomState_;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  randomState_ = x;
  return static_cast<int>(((x * 0x2545F4914F6CDD1Dull) >> 33) & 0x7FFF);
}

void ServerChoice::Choose(MessageContext& m, bool force) {
  owner_.AssertOwned("ServerChoice::Choose");
  Server* const old = m.CurServer;
  const int lb = Cfg().agressivelb;
  const bool invite = m.MessageType == ::MessageType::INVITE;

  if (old != nullptr && m.OfClient.Sticky && lb < 1 && !force) {
    if (invite &&
        (m.CurTransaction == nullptr || m.CurTransaction->State < TransactionState::CallSetup)) {
      Cmn().SrvChooseKept.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  if (invite) Cmn().SrvChooseNew.fetch_add(1, std::memory_order_relaxed);

  std::lock_guard<std::recursive_mutex> lock(usable_.Lock());
  // The candidate, from the list as it stands before any refresh.
  Server* cand = lb < 1 ? RandomUsable() : LeastLoadedUsable();

  const uint32_t now = GetTick();
  // A candidate whose server a reload removed: the list is older than the reload.
  const bool stale = cand != nullptr && cand->Removal != ServerRemoval::Listed;
  if (stale || RefreshDue(now)) {
    StartRefresh(now);
    // The refresh spares the records of the message in hand.
    Refresh(true, InHand(m));
    // Drawn again from the new list when there was none or it was removed.
    if (stale) cand = nullptr;
    if (cand == nullptr) cand = RandomUsable();
  }
  Decide(m, old, cand);
}

void ServerChoice::Decide(MessageContext& m, Server* old, Server* cand) {
  const int lb = Cfg().agressivelb;
  const bool invite = m.MessageType == ::MessageType::INVITE;
  if (cand == nullptr && lb > 0) cand = RandomUsable();
  if (cand == nullptr) cand = old;
  if (cand == nullptr) {
    uint32_t skipped = 0;
    if (m.Packet == nullptr || NoServerLines.Allow(m.Packet->ip.View(), GetTick(), &skipped)) {
      log_.Line(1, kSiteNoServer, "ERROR,no server to choose from",
                SourceLogLimiter::SkippedText(skipped));
    }
    m.CurServer = nullptr;
    return;
  }
  m.CurServer = DecideServer(m, old, cand);

  // A new call never goes to a full server while a listed server has room.
  if (!invite || m.CurServer == nullptr || !ServerFull(*m.CurServer)) return;
  if (Server* room = ServerWithRoom()) {
    log_.Line(kChoiceLevel, kSiteChoice, "EVENT,choosen new server (old is full) ",
              AddressText(*room));
    m.CurServer = room;
  }
}

Server* ServerChoice::RandomUsable() {
  if (usable_.Count() == 0) return nullptr;
  return usable_.At(NextRandom() % usable_.Count());
}

Server* ServerChoice::LeastLoadedUsable() const {
  const UsableServerList* list = &usable_;
  if (list->Count() == 0) return nullptr;
  // An idle Bad or Disabled server has load 0 and would take every new call: it is no
  // candidate while a server above Bad is listed. A silent server is none while a server that
  // answers is listed, and then it does not count as a server above Bad.
  const bool answering = AnyAnswering(*list);
  auto silentPassed = [answering](const Server& s) { return answering && s.Silent; };
  bool aboveBad = false;
  for (int i = 0; i < list->Count() && !aboveBad; ++i) {
    const Server* s = list->At(i);
    aboveBad = s != nullptr && !silentPassed(*s) && s->ServerStatus > ServerStatus::Bad;
  }
  Server* cand = nullptr;
  uint64_t min = kNoLoad;
  for (int i = 0; i < list->Count(); ++i) {
    Server* s = list->At(i);
    if (s == nullptr || s->Removal != ServerRemoval::Listed || silentPassed(*s)) continue;
    if (aboveBad && s->ServerStatus <= ServerStatus::Bad) continue;
    const uint64_t v = RelativeLoad(*s);
    if (v < min) {
      min = v;
      cand = s;
    }
  }
  return cand;
}

Server* ServerChoice::DecideServer(const MessageContext& m, Server* old, Server* cand) const {
  // Decide between the old server and the candidate; the first rule that applies decides.
  const int lb = Cfg().agressivelb;
  auto keep = [&](const char* why) {
    if (LogOn(kChoiceLevel)) {
      log_.Line(kChoiceLevel, kSiteChoice, "EVENT,choosen keep old server (", why, ") ",
                AddressText(*old), " ", Common::ServerStatusText(old->ServerStatus), " ",
                Common::KeepTransText(old->CanKeepTransaction));
    }
    return old;
  };
  auto take = [&](const char* line) {
    if (LogOn(kChoiceLevel)) log_.Line(kChoiceLevel, kSiteChoice, line, " ", AddressText(*cand));
    return cand;
  };
  if (cand == old) {
    if (LogOn(kChoiceLevel)) {
      log_.Line(kChoiceLevel, kSiteChoice, "EVENT,choosen server is same ", AddressText(*old));
    }
    return old;
  }
  if (old == nullptr) return take("EVENT,choosen new server (no old)");
  // A silent server never wins over one that answers, whatever their statuses: a caller is
  // not held on it, nor sent to it.
  if (old->Silent && cand->Answering()) return take("EVENT,choosen new server (old is silent)");
  if (cand->Silent && old->Answering()) return keep("new is silent");

  const uint64_t maxCalls =
      static_cast<uint32_t>(static_cast<int32_t>(Cfg().ccallsperservertresholdmax));
  const int32_t cs = old->WeighedStatus();
  const int32_t ns = cand->WeighedStatus();
  const uint64_t ca = old->CurrentCalls;
  const uint64_t na = cand->CurrentCalls;
  const uint64_t cc = old->PeriodCalls;
  const uint64_t nc = cand->PeriodCalls;
  const int32_t cw = old->Weight3;
  const int32_t nw = cand->Weight3;
  // The old server is not crowded against the threshold, or the candidate is.
  const bool oldRoom = ca < maxCalls || na > maxCalls;

  if (m.OfClient.Sticky && cs > ns && oldRoom) return keep("keep and better status");
  if (cs < ns && (na < maxCalls || ca > maxCalls)) {
    return take("EVENT,choosen new server (better status)");
  }
  if (ns < cs - 1) return keep("much better status");
  if (cs < ns - 1) return take("EVENT,choosen new server (much better status)");
  if (ns == cs - 1 && oldRoom) return keep("better status");
  if (ns == cs - 1) {
    return take("EVENT,choosen new server (lower status but old has too much calls)");
  }
  if (cs != ns) return take("EVENT,choosen new server (equal status but dynamic decision)");

  const bool p = cw < nw && lb < 2;
  const bool stickyHeavier = m.OfClient.Sticky && cw >= nw && lb < 2;
  const bool keepOld = (p && 2 * cc <= nc) || (!p && cc <= nc) || (stickyHeavier && cc <= 2 * nc) ||
                       (p && 2 * ca <= na) || (!p && ca <= na) || (stickyHeavier && ca <= 2 * na);
  if (keepOld) return keep("equal status but dynamic decision");
  return take("EVENT,choosen new server (equal status but dynamic decision)");
}

Server* ServerChoice::ServerWithRoom() {
  // The listed server with room of the best status, taken from a random place so that such
  // calls spread. A server that is silent or at Bad or below is no way out.
  Server* room = nullptr;
  const int n = usable_.Count();
  for (int i = 0, at = n > 0 ? NextRandom() % n : 0; i < n; ++i) {
    Server* s = usable_.At((at + i) % n);
    if (s == nullptr || s->Removal != ServerRemoval::Listed || s->Silent || ServerFull(*s) ||
        s->WeighedStatus() <= ServerStatus::Bad) {
      continue;
    }
    if (room == nullptr || s->WeighedStatus() > room->WeighedStatus()) room = s;
  }
  return room;
}

bool ServerChoice::RebuildUsable() {
  owner_.AssertOwned("ServerChoice::RebuildUsable");
  UsableServerList* list = &usable_;
  if (!list->Held()) return false;
  list->Clear();
  serversConsidered_ = 0;
  serversAboveBad_ = 0;
  trialPriority_ = -1;
  int l2 = 0;
  int l3 = 0;
  int l4 = 0;
  int best = 0;
  const int lb = Cfg().agressivelb;
  const int32_t minPriority = Cmn().MinPriority.load(std::memory_order_relaxed);
  usableMinPriority_ = minPriority;
  TTListEx& servers = Cfg().ServerList;

  auto enter = [&](Server* s) {
    ++serversConsidered_;
    if (s->ServerStatus > ServerStatus::Bad) ++serversAboveBad_;
    if (lb < 1) {
      const int32_t w = s->Weight3;
      for (int32_t k = 0; k < w; ++k) list->Add(s);
    } else {
      list->Add(s);
    }
  };

  const int count = servers.Count();
  for (int i = 0; i < count; ++i) {
    Server* s = servers.ItemAs<Server>(i);
    // A server removed from the settings takes no new dialog.
    if (s == nullptr || s->Removal != ServerRemoval::Listed || s->Priority < minPriority) {
      continue;
    }
    if ((s->Silent || s->OnTrial()) && s->ServerStatus > ServerStatus::Bad &&
        s->Priority > trialPriority_) {
      trialPriority_ = s->Priority;
    }
    const int e = s->EffectiveStatus();
    if (e > best) best = e;
    if (e >= 2) ++l2;
    if (e >= 3) ++l3;
    if (e >= 4) ++l4;
    enter(s);
  }

  const int k = serversConsidered_;
  switch (best) {
    case 4:
      usableLevel_ = 2 * l4 >= k ? 4 : 3;
      break;
    case 3:
      usableLevel_ = 2 * l3 >= k ? 3 : 2;
      break;
    case 2:
      usableLevel_ = 2 * l2 >= k ? 2 : 1;
      break;
    default:
      usableLevel_ = 1;
      break;
  }

  if (list->Count() == 0) {
    log_.Line(1, kSiteRefresh, "ERROR,no good servers ", count, ". grab all");
    for (int i = 0; i < servers.Count(); ++i) {
      Server* s = servers.ItemAs<Server>(i);
      if (s != nullptr && s->Removal == ServerRemoval::Listed) enter(s);
    }
  }

  Cmn().ServersConsidered.store(serversConsidered_, std::memory_order_relaxed);
  Cmn().ServersAboveBad.store(serversAboveBad_, std::memory_order_relaxed);
  return true;
}
