#include "router/ClientFirewall.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/SourceLogLimiter.h"
#include "foundation/TListEx.h"
#include "foundation/ThreadOwner.h"
#include "platform/Clock.h"
#include "router/ClientIpTable.h"
#include "router/FirewallTable.h"
#include "router/MessageContext.h"
#include "udp/Packet.h"

namespace {

// Catch sites of this file's exception lines (RouterLog::Exception).
constexpr CatchSite kCatchBlockFlooding{842887, 246};
constexpr CatchSite kCatchBlock{3311, 3760};
constexpr CatchSite kCatchAllow{3312, 3770};
constexpr CatchSite kCatchAllowAll{3313, 3780};

// Object-part codes of the log sites of this file.
constexpr int kSiteRecord = 2001;
constexpr int kSiteBlock = 3301;
constexpr int kSiteFlood = 3301;

constexpr uint32_t kFifteenMinutes = 900000;
constexpr uint32_t kTwoHours = 7200000;
constexpr uint32_t kOneDay = 86400000;
constexpr uint32_t kOneWeek = 604800000;
constexpr uint32_t kAnswerRecent = 20000;
constexpr int kMaxBlockLevel = 5;
constexpr uint64_t kHourMs = 3600000;

// The warning below the block limits is due with every message of an address above a third of
// them: one line per address and minute, with the count of those not written.
SourceLogLimiter SoonBlockLines;

// A setting compared as an unsigned number (a negative value reads as a very large one).
uint64_t Unsigned(int value) { return static_cast<uint32_t>(value); }

// The firewall state of a client address after an admin release.
void ResetFirewallState(HIP& record, uint32_t now) {
  record.BlockLevel = 0;
  record.BlockedUntil = 0;
  record.BlockedUntil64 = 0;
  record.RatePackets = 0;
  record.LastOkTick = now;
  record.NoGoodAnswer = 0;
}

}  // namespace

bool ClientFirewall::IsExempt(const StringEx& ip, const StringEx& noBlockList) {
  if (noBlockList.Length() >= 3) {
    StringEx needle(",");
    needle += ip;
    needle += ",";
    if (noBlockList.Pos(needle) > 0) return true;
  }
  // Blocking a server's or our own address would make the balancer deaf to it, since blockip
  // is dropped on every socket.
  return Cfg().IsServerIp(ip) || Common::IsOwnAddress(ip);
}

bool ClientFirewall::IsExempt(const StringEx& ip) {
  return IsExempt(ip, Cfg().fw_noblockiplist.Get());
}

void ClientFirewall::BlockFlooding(const TListEx& queue, int used) const {
  try {
    const int quarter = Cfg().maxrecvqueuesize / 4;
    const StringEx noBlockList = Cfg().fw_noblockiplist.Get();
    int run = 0;
    StringEx current;
    StringEx exempt;
    for (int i = 0; i < used && i < queue.Count(); ++i) {
      const ::Packet* entry = queue.ItemAs<::Packet>(i);
      if (!entry || entry->ip.Length() < 4) continue;
      const StringEx& ip = entry->ip;
      if (!current.IsEmpty() && ip == current) {
        ++run;
        if (run <= quarter) continue;
        if (IsExempt(ip, noBlockList)) continue;
        log_.Line(1, kSiteFlood, "WARNING, blocking ip ", ip,
                  " because too many subsequent messages ", run);
        Cfg().blockip = ip;
        return;
      }
      if (!exempt.IsEmpty() && ip == exempt) continue;
      if (IsExempt(ip, noBlockList)) {
        exempt = ip;
        continue;
      }
      run = 0;
      current = ip;
    }
  } catch (const std::exception& e) {
    log_.Exception(kCatchBlockFlooding, LastOp.load(std::memory_order_relaxed), &e);
  } catch (...) {
    log_.Exception(kCatchBlockFlooding, LastOp.load(std::memory_order_relaxed), nullptr);
  }
}

// What the block and warning rules of one message compare: the address's rate window and
// counts, the limits, and the state of the message's server.
struct ClientFirewall::Figures {
  uint32_t rateSeconds = 0;  // length of the rate window so far
  uint64_t pps = 0;          // packets per second in the window (1 in its first second)
  uint64_t wrong = 0;        // the address's wrong calls in a row
  uint64_t noGood = 0;       // its messages since its last good answer
  uint64_t sinceOk = 0;      // ms since its last good answer
  uint64_t maxPps = 0;
  uint64_t wrongLimit = 0;
  uint64_t noAnswerLimit = 0;
  uint64_t noAnswerMs = 0;
  bool srvAboveBad = false;   // the server is above Bad
  bool srvAnswering = false;  // ... and its last good answer is recent
  uint32_t goodTick = 0;      // the server's last good answer
  uint64_t sinceGood = 0;
  uint64_t srvNoGood = 0;  // the server's requests since its last good answer
};

void ClientFirewall::Check(MessageContext& m) {
  owner_.AssertOwned("ClientFirewall::Check");
  Config& cfg = Cfg();
  if (cfg.fw_enable <= 0 || m.Packet == nullptr) return;
  const StringEx& ip = m.Packet->ip;
  const bool fromServer = cfg.checkfullserveraddr > 0
                              ? Common::IsServerAddressPort(m.Packet->port, ip)
                              : Common::IsServerKey(ip);
  if (fromServer) return;

  std::lock_guard<std::recursive_mutex> lock(clientIps_.Lock());
  if (!clientIps_.Held()) return;
  HIP& rec = Record(m);

  // The rate window: it does not slide, the first message after it ends starts a new one.
  const uint32_t now = GetTick();
  if (now - rec.RateWindowStart > static_cast<uint32_t>(cfg.fw_maxppival)) {
    rec.RatePackets = 0;
    rec.RateWindowStart = now;
  }
  ++rec.RatePackets;
  ++rec.NoGoodAnswer;
  Figures f;
  f.rateSeconds = (now - rec.RateWindowStart) / 1000;
  f.pps = f.rateSeconds > 0 ? rec.RatePackets / f.rateSeconds : 1;

  // With a single known client address (one upstream proxy as the only client) the
  // firewall neither blocks nor warns.
  if (clientIps_.Count() <= 1) return;

  f.maxPps = Unsigned(cfg.fw_maxpps);
  f.wrongLimit = Unsigned(cfg.fw_maxsubswroncallblock);
  f.noAnswerLimit = Unsigned(cfg.fw_maxnoanswercount);
  f.noAnswerMs = static_cast<uint32_t>(cfg.fw_maxnoanswersec);
  f.wrong = rec.WrongCalls;
  f.noGood = rec.NoGoodAnswer;
  f.sinceOk = now - rec.LastOkTick;
  const Server* srv = m.CurServer;
  f.srvAboveBad = srv != nullptr && srv->ServerStatus > ServerStatus::Bad;
  f.goodTick = srv != nullptr ? static_cast<uint32_t>(srv->GoodAnswerTick) : 0;
  f.sinceGood = now - f.goodTick;
  f.srvNoGood = srv != nullptr ? static_cast<uint32_t>(srv->NoGoodAnswerCount) : 0;
  f.srvAnswering = f.srvAboveBad && f.goodTick != 0 && f.sinceGood < kAnswerRecent;

  // Requests that begin something count at the limits, other messages at twice them.
  const uint64_t factor =
      (m.MessageType == ::MessageType::INVITE || m.MessageType == ::MessageType::REGISTER ||
       m.MessageType == ::MessageType::REQUEST)
          ? 1
          : 2;
  const bool byRate =
      f.rateSeconds < 12 ? f.pps >= 2 * f.maxPps * factor : f.pps >= f.maxPps * factor;
  const bool byWrong = f.wrong >= f.wrongLimit * factor && f.srvAnswering;
  const bool byNoAnswer = f.noGood >= f.noAnswerLimit * factor && f.srvAboveBad &&
                          (rec.LastOkTick == 0 || f.sinceOk > f.noAnswerMs * factor) &&
                          3 * f.srvNoGood < f.noAnswerLimit * factor && f.goodTick != 0 &&
                          2 * f.sinceGood < f.noAnswerMs * factor;
  if ((byRate || byWrong || byNoAnswer) && !IsExempt(ip)) {
    StringEx reason;
    if (byRate) {
      reason = StringEx(" because rate limit exceed: ") + UIntToStringEx(f.pps);
    } else if (f.wrong >= f.wrongLimit * factor) {
      reason =
          StringEx(" because too many subsequent wrong calls: ") + UIntToStringEx(rec.WrongCalls);
    } else if (f.noGood >= f.noAnswerLimit * factor) {
      reason = StringEx(" because subs wrong messages: ") + UIntToStringEx(rec.NoGoodAnswer);
    } else {
      reason = " because unknown";
    }
    BlockClient(rec, ip, now, reason, f.rateSeconds);
    return;
  }
  WarnBeforeBlock(rec, ip, f);
}

HIP& ClientFirewall::Record(MessageContext& m) {
  const StringEx& ip = m.Packet->ip;
  if (m.CurIp == nullptr && !m.OfClient.IpLooked) {
    m.CurIp = clientIps_.Find(ip);
    if (m.CurIp != nullptr) log_.Line(9, kSiteRecord, "EVENT, hip found e ", ip);
  }
  if (m.CurIp == nullptr) {
    log_.Line(6, kSiteRecord, "EVENT, create new ip to server b from ", ip);
    m.CurIp = clientIps_.FindOrMake(ip, m.CurServer);
  }
  m.OfClient.IpLooked = true;
  return *m.CurIp;
}

void ClientFirewall::BlockClient(HIP& rec, const StringEx& ip, uint32_t now, const StringEx& reason,
                                 uint32_t rateSeconds) {
  Cmn().Blocks.fetch_add(1, std::memory_order_relaxed);
  if (rec.BlockLevel < kMaxBlockLevel) ++rec.BlockLevel;
  // A repeat offender gets longer periods, but only while its previous block is recent. The
  // age is unsigned: a block that has not ended yet counts as old.
  const uint32_t sinceBlock = now - rec.BlockedUntil;
  if (rec.BlockedUntil == 0 || sinceBlock > kOneWeek) {
    rec.BlockLevel = std::min(rec.BlockLevel, 2);
  } else if (sinceBlock > kOneDay) {
    rec.BlockLevel = std::min(rec.BlockLevel, 3);
  }
  uint32_t period = kFifteenMinutes;
  const char* periodText = "15 minutes";
  if (rec.BlockLevel == 2) {
    period = kTwoHours;
    periodText = "2 hours";
  } else if (rec.BlockLevel == 3) {
    period = kOneDay;
    periodText = "one day";
  } else if (rec.BlockLevel >= 4) {
    period = kOneWeek;
    periodText = "one week";
  }
  rec.BlockedUntil = Common::TickAfter(period);
  BlockPeriodText = periodText;
  log_.Line(1, kSiteBlock, "WARNING, blocking ip ", ip, " for ", periodText, reason, " (",
            rateSeconds, ")");
  rec.RatePackets = 0;
  rec.NoGoodAnswer = 0;
  rec.LastOkTick = 0;
  rec.WrongCalls = 0;
  Cfg().blockip = ip;
  // The list keeps a 64-bit deadline: it never wraps into "already passed".
  rec.BlockedUntil64 = plat::Tick64() + period;
  firewallList_.SetDeadline(ip, rec.BlockedUntil64);
}

void ClientFirewall::WarnBeforeBlock(const HIP& rec, const StringEx& ip, const Figures& f) const {
  // Warnings at a third of the limits, without the factor for other messages.
  if (!LogOn(3)) return;
  const bool warnRate = 3 * f.pps >= f.maxPps;
  const bool warnWrongCount = 3 * f.wrong >= f.wrongLimit;
  const bool warnWrong = warnWrongCount && f.srvAnswering;
  const bool warnNoAnswer = 3 * f.noGood >= f.noAnswerLimit && f.srvAboveBad &&
                            (rec.LastOkTick == 0 || f.sinceOk > f.noAnswerMs) &&
                            f.srvNoGood < f.noAnswerLimit / 3 && f.goodTick != 0 &&
                            f.sinceGood < f.noAnswerMs / 2;
  if (!warnRate && !warnWrong && !warnNoAnswer) return;
  uint32_t skipped = 0;
  if (!SoonBlockLines.Allow(ip.View(), GetTick(), &skipped)) return;
  log_.Line(3, kSiteBlock, "WARNING, soon it might block ip ", ip, " for ", BlockPeriodText,
            warnRate         ? " because rate limit exceed: "
            : warnWrongCount ? " because too many subsequent wrong calls: "
                             : " because subs wrong messages: ",
            warnRate         ? static_cast<unsigned>(f.pps)
            : warnWrongCount ? rec.WrongCalls
                             : rec.NoGoodAnswer,
            " (", f.rateSeconds, ")", SourceLogLimiter::SkippedText(skipped));
}

bool ClientFirewall::Blocks(const StringEx& ip, int* index) const {
  if (index != nullptr) *index = -1;
  std::lock_guard<std::recursive_mutex> lock(firewallList_.Lock());
  if (firewallList_.IsEmpty()) return false;
  const int i = firewallList_.Find(ip);
  if (i < 0) return false;
  if (index != nullptr) *index = i;
  const uint64_t deadline = firewallList_.DeadlineAt(i);
  return deadline != 0 && deadline >= plat::Tick64();
}

void ClientFirewall::Block(const StringEx& ip, int hours) {
  try {
    uint64_t h = static_cast<uint32_t>(hours);
    if (h == 0) h = 48;
    if (h > 720) h = 720;
    std::lock_guard<std::recursive_mutex> lock(firewallList_.Lock());
    if (!firewallList_.Held() || ip.IsEmpty()) return;
    firewallList_.SetDeadline(ip, plat::Tick64() + h * kHourMs);
  } catch (const std::exception& e) {
    log_.Exception(kCatchBlock, LastOp.load(std::memory_order_relaxed), &e);
  } catch (...) {
    log_.Exception(kCatchBlock, LastOp.load(std::memory_order_relaxed), nullptr);
  }
}

void ClientFirewall::Allow(const StringEx& ip) {
  try {
    std::lock_guard<std::recursive_mutex> lock(firewallList_.Lock());
    firewallList_.Release(ip);
    if (HIP* rec = clientIps_.Find(ip)) ResetFirewallState(*rec, GetTick());
  } catch (const std::exception& e) {
    log_.Exception(kCatchAllow, LastOp.load(std::memory_order_relaxed), &e);
  } catch (...) {
    log_.Exception(kCatchAllow, LastOp.load(std::memory_order_relaxed), nullptr);
  }
}

void ClientFirewall::AllowAll() {
  try {
    {
      std::lock_guard<std::recursive_mutex> lock(firewallList_.Lock());
      firewallList_.ReleaseAll();
    }
    const uint32_t now = GetTick();
    clientIps_.WalkInSlices([now](const StringEx&, HIP* rec) {
      if (rec != nullptr) ResetFirewallState(*rec, now);
      return true;
    });
  } catch (const std::exception& e) {
    log_.Exception(kCatchAllowAll, LastOp.load(std::memory_order_relaxed), &e);
  } catch (...) {
    log_.Exception(kCatchAllowAll, LastOp.load(std::memory_order_relaxed), nullptr);
  }
}
