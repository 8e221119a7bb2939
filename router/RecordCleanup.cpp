#include "router/RecordCleanup.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/LoggedText.h"
#include "foundation/ThreadOwner.h"
#include "platform/Clock.h"
#include "router/ClientDirectory.h"
#include "router/ClientIpTable.h"
#include "router/FirewallTable.h"
#include "router/RouterDirectory.h"
#include "router/TransactionTable.h"
#include "router/UserTable.h"
#include "udp/LSocket.h"
#include "udp/Packet.h"

namespace {

// Catch sites of this file's exception lines (RouterLog::Exception).
constexpr CatchSite kCatchRun{5005, 3707};
constexpr CatchSite kCatchByeAtDeadline{50250, 3448};
constexpr CatchSite kCatchByeUnanswered{502511, 3506};
constexpr CatchSite kCatchByeHung{502512, 3547};
constexpr CatchSite kCatchEndFull{502513, 3704};

// Object-part codes of the log sites of this file.
constexpr int kSiteTransaction = 3501;
constexpr int kSiteSummary = 3502;
constexpr int kSiteFull = 3503;
constexpr int kSiteRouteByIp = 3504;
constexpr int kSiteFirewall = 3505;

constexpr uint32_t kFullCleanupEvery = 900000;
constexpr uint32_t kRecentRecord = 900000;
constexpr uint32_t kBadServerRecordAge = 60000;

constexpr char kBranchMark[] = "branch=z9hG4bK-xxxx";

// Time-out BYEs made by this process: with the random part, a branch that no peer has seen.
std::atomic<uint64_t> ByeCounter{0};

bool InCall(const HTransaction& t) {
  return t.State == TransactionState::CallSetup || t.State == TransactionState::CallConnected;
}

// value - 1, never below 0.
void DecrementNotBelowZero(std::atomic<uint32_t>& value) {
  uint32_t v = value.load(std::memory_order_relaxed);
  while (v > 0 && !value.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
  }
}

// Ends the call of t: counted as finished once, state CallDisconnected. serverEnd also counts
// the end in the server's statistics, unless the call began before the server's statistics
// were last reset (a recovery): those start clean, and such a call is not theirs.
void EndCall(HTransaction& t, bool serverEnd) {
  Common& cmn = Cmn();
  cmn.CallsFinished.fetch_add(1, std::memory_order_relaxed);
  DecrementNotBelowZero(cmn.ActiveCalls);
  if (t.State == TransactionState::CallConnected) DecrementNotBelowZero(cmn.ConnectedCalls);
  if (Server* s = t.Upstream) {
    const uint32_t now = GetTick();
    const bool before = now - t.CreatedTick > now - static_cast<uint32_t>(s->StatsResetTick);
    if (!before) s->CallEnded();
    if (serverEnd) {
      if (!before) s->EndedCalls++;
      s->FinishedCalls++;
    }
  }
  t.State = TransactionState::CallDisconnected;
}

// Completes bye (a work copy of the template) for the Call-ID and sends it to the client and,
// when toServer, to t's server. Each BYE gets a branch of its own: a standard peer takes a BYE
// with a branch it has seen as a retransmission of the earlier one.
void SendTimeoutBye(int serial, LSocket* mainSocket, const StringEx& byeTemplate, StringEx& bye,
                    const HTransaction& t, const StringEx& callId, bool toServer) {
  bye = byeTemplate;
  const int mark = bye.Pos(kBranchMark);
  if (mark > 0) {
    StringEx tail("-");
    tail += IntToStringEx(serial);
    tail += "-";
    tail += Int64ToStringEx(
        static_cast<int64_t>(ByeCounter.fetch_add(1, std::memory_order_relaxed) + 1));
    tail += "-";
    tail += IntToStringEx(Common::RandomNumber());
    bye.Insert(tail, mark + static_cast<int>(sizeof(kBranchMark)) - 1);
  }
  bye += "Call-ID: ";
  bye += callId;
  bye += "\r\nContent-Length: 0\r\n\r\n";

  if (LSocket* socket = mainSocket) {
    if (t.ClientPort() > 9) socket->SendTo(t.ClientIp(), t.ClientPort(), bye);
  }
  if (toServer && t.Upstream != nullptr) {
    Server& s = *t.Upstream;
    LSocket* socket = s.Socket.load();
    const int port = s.Port;
    if (socket != nullptr && port > 9) socket->SendTo(s.Address.Get(), port, bye);
  }
}

}  // namespace

// The time of one clean-up slice. The clock is read every 64 records, so a small table is
// done in one call.
struct RecordCleanup::Slice {
  std::chrono::steady_clock::time_point end =
      std::chrono::steady_clock::now() + std::chrono::microseconds(kSliceUs);
  int work = 0;
  bool Over() { return (++work & 63) == 0 && std::chrono::steady_clock::now() >= end; }
};

RecordCleanup::RecordCleanup(TransactionTable& transactions, ClientIpTable& clientIps,
                             UserTable& users, FirewallTable& firewallList, RouterLog log,
                             const ThreadOwner& owner, RouterDirectory& directory,
                             const std::atomic<int>& serial, const std::atomic<uint8_t>& released)
    : transactions_(transactions),
      clientIps_(clientIps),
      users_(users),
      firewallList_(firewallList),
      log_(log),
      owner_(owner),
      directory_(directory),
      serial_(serial),
      released_(released),
      byeTemplate_(
          "BYE sip:thiscallid SIP/2.0\r\n"
          "Via: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-xxxx\r\n"
          "From: <sip:qen@127.0.0.1>\r\n"
          "To: <sip:qen@127.0.0.1>\r\n"
          "Contact: <sip:qen@127.0.0.1>\r\n"
          "Max-Forwards: 20\r\n"
          "CSeq: 99999 BYE\r\n"
          "Server: qen\r\n"
          "Reason: SIP ;cause=-408 ;text=\"qen transaction timeout\"\r\n") {}

void RecordCleanup::Run(int usableAboveBad, const SparedRecords& spared) {
  owner_.AssertOwned("RecordCleanup::Run");
  try {
    std::lock_guard<std::recursive_mutex> lock(transactions_.Lock());
    if (released_.load() || !transactions_.Held() || !clientIps_.Held() || !users_.Held()) {
      run_ = State{};
      return;
    }
    State& run = run_;
    Slice slice;
    if (run.stage == 0) StartRun();
    // The records of a message in hand are never touched; between batches nothing is in hand.
    if (run.stage == 1 && !ExpireTransactions(slice, spared.transaction)) return;
    if (run.stage == 2 && !ExpireClientIps(slice, spared.ip, usableAboveBad)) return;
    if (run.stage == 3) {
      if (!ExpireUsers(slice, spared.users)) return;
      EndFullCleanup();
    }
  } catch (const std::exception& e) {
    run_ = State{};
    log_.Exception(kCatchRun, LastOp.load(std::memory_order_relaxed), &e);
  } catch (...) {
    run_ = State{};
    log_.Exception(kCatchRun, LastOp.load(std::memory_order_relaxed), nullptr);
  }
}

void RecordCleanup::StartRun() {
  owner_.AssertOwned("RecordCleanup::StartRun");
  const Config& cfg = Cfg();
  const Common& cmn = Cmn();
  State& run = run_;
  run = State{};
  run.start = GetTick();
  // Limits, tightened when memory runs short.
  run.keep = cfg.keeptransaction;
  run.keepShort = cfg.keeptransactionshort;
  run.callKeep = run.keep;
  run.callKeepShort = run.keepShort;
  run.memoryMb = static_cast<uint32_t>(cmn.MemoryMb.load(std::memory_order_relaxed));
  if (run.memoryMb > 1800) {
    run.keep = 60000;
    run.keepShort = 10000;
  } else if (run.memoryMb > 1700) {
    run.keep = 600000;
    run.keepShort = 30000;
  } else if (run.memoryMb > 1500) {
    run.keep /= 4;
    run.keepShort /= 2;
  }
  run.pressed = run.memoryMb > kShortMemoryMb;
  run.pendingKeep = run.keepShort < kPendingKeepMs ? run.keepShort : kPendingKeepMs;
  // Whether the run ends with the full clean-up: every 15 minutes, sooner when memory is
  // short or a server was just marked bad. Judged at the start, as the run may take a while.
  run.full = true;
  if (run.memoryMb < 1500 && run.start - lastFullCleanupTick_ < kFullCleanupEvery) {
    const uint32_t badMark = cmn.LastBadMarkTick.load(std::memory_order_relaxed);
    run.full = badMark != 0 && run.start - badMark <= cfg.serverstatival / 2;
  }
  run.stage = 1;
  transactions_.CleanupWalk(CleanupPass()).First();
}

void RecordCleanup::SendTimeoutByeLogged(const HTransaction& t, const StringEx& callId,
                                         bool toServer, CatchSite site) {
  try {
    SendTimeoutBye(serial_.load(std::memory_order_relaxed), directory_.RunningMainSocket(),
                   byeTemplate_, byeText_, t, callId, toServer);
  } catch (const std::exception& e) {
    log_.Exception(site, LastOp.load(std::memory_order_relaxed), &e);
  } catch (...) {
    log_.Exception(site, LastOp.load(std::memory_order_relaxed), nullptr);
  }
}

bool RecordCleanup::ExpireTransactions(Slice& slice, const HTransaction* spared) {
  owner_.AssertOwned("RecordCleanup::ExpireTransactions");
  State& run = run_;
  auto transactions = transactions_.CleanupWalk(CleanupPass());
  const bool stats = LogOn(5);
  while (!transactions.AtEnd()) {
    if (slice.Over()) return false;
    HTransaction* t = transactions.Current();
    if (t == nullptr) {
      transactions.Next();
      continue;
    }
    if (stats) {
      const uint32_t age = GetTick() - t->CreatedTick;
      const int state = static_cast<int>(t->State);
      if (state >= 0 && state < 6) ++run.stateCount[state];
      if (age > run.oldestAge) run.oldestAge = age;
    }
    if (t == spared || !ExpireTransaction(*t)) transactions.Next();
  }
  LogTransactionSummary(stats);

  if (!run.full) {
    log_.Line(9, kSiteFull, "EVENT,skip full cleanup");
    run.stage = 0;
    return false;
  }
  lastFullCleanupTick_ = GetTick();
  run.stage = 2;
  clientIps_.CleanupWalk(CleanupPass()).First();
  return true;
}

bool RecordCleanup::ExpireTransaction(HTransaction& t) {
  State& run = run_;
  auto transactions = transactions_.CleanupWalk(CleanupPass());
  const uint32_t statIval = Cfg().serverstatival;
  const uint32_t now = GetTick();
  auto age = [now](uint32_t tick) { return now - tick; };
  // Never set, or set longer ago than limit.
  auto olderThan = [now](uint32_t tick, uint64_t limit) {
    return tick == 0 || static_cast<uint64_t>(now - tick) > limit;
  };
  auto idleFor = [&](uint64_t limit) {
    return static_cast<uint64_t>(age(t.LastUsedTick)) > limit &&
           static_cast<uint64_t>(age(t.CreatedTick)) > limit && olderThan(t.InviteTick, limit) &&
           olderThan(t.ConnectedTick, limit);
  };
  // Counts the record as deleted and takes it out of the table.
  auto erase = [&] {
    ++run.deleted;
    directory_.ForgetCallId(t.CallId);
    transactions.EraseCurrent();
    return true;
  };
  Server* const srv = t.Upstream;
  const bool inCall = InCall(t);
  // A call that both ends answered is never ended for memory alone: it keeps the limits as
  // set. A record that no server accepted goes first while memory is short.
  const bool confirmedCall = t.State == TransactionState::CallConnected && !t.Charge.Pending();
  const uint32_t keep = confirmedCall ? run.callKeep : run.keep;
  const uint32_t keepShort = confirmedCall ? run.callKeepShort : run.keepShort;
  const uint32_t idleShort = run.pressed && t.Charge.Pending() ? run.pendingKeep : keepShort;

  // Dialogs older than a reset request to their server get a quarter of the short limit.
  if (srv != nullptr) {
    const uint32_t resetTick = srv->ResetTick;
    if (resetTick != 0 && t.DeleteAfterTick == 0 &&
        static_cast<uint64_t>(age(resetTick)) < 4ull * statIval &&
        age(t.CreatedTick) > age(resetTick)) {
      t.DeleteAfterTick = Common::TickAfter(keepShort / 4);
      return false;
    }
  }
  // A deadline that passed.
  if (t.DeleteAfterTick != 0 && Common::TickPassed(t.DeleteAfterTick)) {
    if (inCall) {
      EndCall(t, false);
      SendTimeoutByeLogged(t, transactions.CurrentKey(), false, kCatchByeAtDeadline);
    } else {
      t.State = TransactionState::CallDisconnected;
    }
    return erase();
  }
  // A dialog on a weak server, idle for a quarter of the short limit.
  if (srv != nullptr && srv->ServerStatus <= ServerStatus::Lowest && !inCall &&
      idleFor(keepShort / 4)) {
    if (LogOn(10)) {
      log_.Line(10, kSiteTransaction, "EVENT,del transaction a ",
                LoggedStr(transactions.CurrentKey().View()));
    }
    return erase();
  }
  // Any dialog outside a call, idle for the short limit.
  if (!inCall && idleFor(idleShort)) {
    if (LogOn(10)) {
      log_.Line(10, kSiteTransaction, "EVENT,del transaction b ",
                LoggedStr(transactions.CurrentKey().View()));
    }
    return erase();
  }
  // A call never answered: ended, and left for the rules above to erase.
  if (t.State == TransactionState::CallSetup && idleFor(2ull * keepShort)) {
    const StringEx callId = transactions.CurrentKey();
    if (LogOn(9)) {
      log_.Line(9, kSiteTransaction, "EVENT,disconnecting not connected call ",
                LoggedStr(callId.View()));
    }
    EndCall(t, true);
    ++run.disc;
    SendTimeoutByeLogged(t, callId, true, kCatchByeUnanswered);
    return false;
  }
  // Silent for the long limit: a hung call is ended, any dialog erased.
  if (idleFor(keep)) {
    const StringEx callId = transactions.CurrentKey();
    if (inCall) {
      if (LogOn(9)) {
        log_.Line(9, kSiteTransaction, "WARNING,disconnecting hung call ",
                  LoggedStr(callId.View()));
      }
      EndCall(t, true);
      SendTimeoutByeLogged(t, callId, true, kCatchByeHung);
    } else if (LogOn(10)) {
      log_.Line(10, kSiteTransaction, "EVENT,del transaction c ", LoggedStr(callId.View()));
    }
    ++run.hung;
    return erase();
  }
  return false;
}

void RecordCleanup::LogTransactionSummary(bool stats) const {
  const State& run = run_;
  const int level = (run.hung > 0 || run.disc > 0) ? 1 : 5;
  log_.Line(level, kSiteSummary, "EVENT,deleted ", run.deleted, "/", run.hung, " from ",
            transactions_.Count(), " old transactions and disc ", run.disc, " calls in ",
            GetTick() - run.start, " msec");
  if (!stats) return;
  StringEx kinds;
  for (int i = 0; i < 6; ++i) {
    kinds += LogText(Common::TransactionKindText(i), ": ", run.stateCount[i], "; ");
  }
  log_.Line(5, kSiteSummary, "EVENT,oldest transaction: ", run.oldestAge / 60000, " minutes. ",
            kinds);
}

bool RecordCleanup::RecordExpired(const Server* srv, uint32_t age) const {
  // Records age faster while the server they point to is in trouble.
  const uint32_t keep = run_.keep;
  if (age > keep) return true;
  if (srv == nullptr) return false;
  const int32_t s = srv->ServerStatus;
  return (s <= ServerStatus::Bad && age > kBadServerRecordAge) ||
         (s <= ServerStatus::Lowest && age > keep / 10) ||
         (s <= ServerStatus::Lower && age > keep / 4);
}

bool RecordCleanup::ExpireClientIps(Slice& slice, const HIP* spared, int usableAboveBad) {
  owner_.AssertOwned("RecordCleanup::ExpireClientIps");
  State& run = run_;
  auto clientIps = clientIps_.CleanupWalk(CleanupPass());
  while (!clientIps.AtEnd()) {
    if (slice.Over()) return false;
    HIP* ipRec = clientIps.Current();
    if (ipRec == nullptr || ipRec == spared) {
      clientIps.Next();
      continue;
    }
    const uint32_t a = GetTick() - ipRec->LastUsedTick;
    if (RecordExpired(ipRec->Upstream, a)) {
      ++run.erasedIps;
      clientIps.EraseCurrent();
      continue;
    }
    if (a < kRecentRecord) ++run.recent;
    clientIps.Next();
  }
  SwitchRoutingByIp(usableAboveBad);
  run.stage = 3;
  users_.CleanupWalk(CleanupPass()).First();
  return true;
}

void RecordCleanup::SwitchRoutingByIp(int usableAboveBad) {
  // Routing by client address pays off only with as many recent addresses as usable servers.
  Config& cfg = Cfg();
  const State& run = run_;
  const int route = cfg.clientiproute;
  const int usable = usableAboveBad;
  auto routeLine = [&](const char* head) {
    log_.Line(2, kSiteRouteByIp, head, run.recent, "/", clientIps_.Count(), " and we have ",
              usable, " usable servers");
  };
  if (route == 1 && run.recent >= usable && usable > 0) {
    cfg.clientiproute = 7;
    routeLine("EVENT, turn on routing by ip because hip count is ");
  } else if (route == 7 && run.recent < usable) {
    cfg.clientiproute = 1;
    routeLine("EVENT, turn off routing by ip because few multiple hip count is ");
  }
}

bool RecordCleanup::ExpireUsers(Slice& slice, const HUser* const (&spared)[3]) {
  owner_.AssertOwned("RecordCleanup::ExpireUsers");
  State& run = run_;
  auto users = users_.CleanupWalk(CleanupPass());
  while (!users.AtEnd()) {
    if (slice.Over()) return false;
    HUser* user = users.Current();
    if (user == nullptr || user == spared[0] || user == spared[1] || user == spared[2]) {
      users.Next();
      continue;
    }
    // A name that no server accepted goes first while memory is short.
    const uint32_t age = GetTick() - user->LastUsedTick;
    if ((run.pressed && user->Charge.Pending() && age > run.pendingKeep) ||
        RecordExpired(user->Upstream, age)) {
      ++run.erasedUsers;
      users.EraseCurrent();
      continue;
    }
    users.Next();
  }
  run.stage = 0;
  return true;
}

void RecordCleanup::EndFullCleanup() {
  const State& run = run_;
  // Client addresses and users of the process that no router has entered for as long as the
  // records above may stay idle.
  Clients().Expire(GetTick(), run.keep);
  log_.Line(5, kSiteFull, "EVENT,deleted ", run.erasedIps, "/", clientIps_.Count(), " old ip and ",
            run.erasedUsers, "/", users_.Count(), " old user in ", GetTick() - run.start, " msec");
  // Ended firewall blocks (released ones have the deadline 0).
  if (Cfg().fw_enable == 0 || firewallList_.Count() <= 0) return;
  try {
    const int gone = firewallList_.DropEnded(plat::Tick64());
    if (gone > 0) {
      log_.Line(5, kSiteFirewall, "EVENT,deleted ", gone, "/", firewallList_.Count(),
                " firewall entries in ", GetTick() - run.start, " msec");
    }
  } catch (const std::exception& e) {
    log_.Exception(kCatchEndFull, LastOp.load(std::memory_order_relaxed), &e);
  } catch (...) {
    log_.Exception(kCatchEndFull, LastOp.load(std::memory_order_relaxed), nullptr);
  }
}
