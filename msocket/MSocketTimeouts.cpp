// MSocketGroup::CheckTimeouts: the inactivity and lifetime time-outs of the TCP connections of a
// group, run by the group thread in its 12-second duty.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "config/Config.h"
#include "foundation/Common.h"
#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"
#include "msocket/SockLog.h"

using socklog::LogOn;

namespace {

// The thresholds of one socket, in ms.
struct Thresholds {
  double A, B, a, b;
};

StringEx Seconds(double ms) { return Int64ToStringEx(static_cast<int64_t>(ms / 1000)); }

// The socket's reading is paused by a limiter: it is blocked, or a read of it waits for the
// block's end to be handed on.
bool ReadingPaused(const MSocket& s) {
  if (s.ReadPaused.load()) return true;
  const uint32_t blocked = s.BlockedUntil.load();
  return blocked != 0 && !Common::TickPassed(blocked);
}

// The socket or the other side of its fixed route is paused.
bool PausedByLimiter(const MSocket& s) {
  if (ReadingPaused(s)) return true;
  if (s.RouteRole.load() <= 0) return false;
  std::shared_ptr<MSocket> peer = s.GetRoutePeer();
  return peer && peer->Mark.load() == kMSocketMark && ReadingPaused(*peer);
}

// The idle figures of one socket at one moment (its ticks read once).
struct IdleTimes {
  bool neverWritten;
  bool neverRead;
  double writeIdle;
  double readIdle;
  double ageMs;

  // The idle test's four terms for factor k; the first true one, or 0.
  int Term(const Thresholds& t, double k) const {
    if (neverWritten && neverRead) return 1;
    if ((neverWritten || writeIdle > k * t.b) && (neverRead || readIdle > k * t.b)) return 2;
    if ((neverWritten || neverRead) && ageMs > k * t.A) return 3;
    if ((neverWritten || writeIdle > k * t.B || neverRead || readIdle > k * t.B) &&
        ageMs > k * t.B) {
      return 4;
    }
    return 0;
  }
};

// The line of an idle time-out by its term (level 2 for term 4, else 3). A stranger can leave
// connections idle by the hundred: past the first connection of its address in a minute, each
// side's line is written once a minute per source, with the count of those left out.
void LogIdleTimeout(MSocketGroup& group, MSocket& s, int term, const Thresholds& t) {
  const int level = term == 4 ? 2 : 3;
  if (!LogOn(level)) return;
  StringEx tail;
  const std::string kind =
      "idle timeout " + std::to_string(term) + " " + std::to_string(s.RouteRole.load());
  if (!socklog::SourceLineOn(&s, kind, &tail)) return;
  StringEx text;
  switch (term) {
    case 1:
      text = StringEx("EVENT,msocket timeout. no read or write started in ") + Seconds(t.a);
      break;
    case 2:
      text = StringEx("EVENT,msocket timeout. no read or write for ") + Seconds(t.b);
      break;
    case 3:
      text = StringEx("EVENT,msocket timeout. no both read and write started in ") + Seconds(t.A);
      break;
    default:
      text = StringEx("EVENT,msocket timeout. no both read and write for ") + Seconds(t.B);
      break;
  }
  Common::Log(level,
              text + " sec " + s.Describe() + tail + " [objinfo: " + group.Describe() + "]");
}

// Destroys a timed-out socket and the other side of its fixed route.
void DestroyTimedOut(MSocket& s, bool lifetimeOut) {
  // The route, and the source its lines are counted under, are read before the destroy
  // takes the route apart.
  const int role = s.RouteRole.load();
  std::shared_ptr<MSocket> peer = s.GetRoutePeer();
  const bool routed = role > 0 && peer && peer->Mark.load() == kMSocketMark;
  // Once a minute per source past the first connection of its address, as the time-outs.
  StringEx tail;
  const bool logged =
      routed && LogOn(3) &&
      socklog::SourceLineOn(&s, lifetimeOut ? "destroy route A" : "destroy route B", &tail);
  s.DestroyIntern(2999, false);
  if (!routed) return;
  if (logged) {
    Common::Log(
        3, (lifetimeOut ? StringEx("WARNING,destory also fixroutesockA")
                        : StringEx("WARNING,destory also fixroutesockB ") + IntToStringEx(role)) +
               tail + " [objinfo: " + s.Describe() + "]");
  }
  peer->DestroyIntern(2999, false);
}

}  // namespace

void MSocketGroup::CheckTimeouts(double /*elapsedMs*/) {
  try {
    if (SocketGroupTable::EntryFor(Kind) >= esg_other_udp) return;  // UDP groups never time out
    const double A = 120000.0 * TimeoutFactor;
    const double B = 1200000.0 * TimeoutFactor;
    const Thresholds healthy{A, B, A / 3, B / 3};
    const Thresholds failing{A * 0.2, B * 0.1, A * 0.2 / 3, B * 0.1 / 3};
    const uint32_t lifetime = static_cast<uint32_t>(static_cast<int64_t>(Lifetime) * 60000);

    uint32_t now = GetTick();
    for (const std::shared_ptr<MSocket>& s : SocketsSnapshot()) {
      if (!s || s->Mark.load() != kMSocketMark) continue;
      const int type = s->Type.load();
      if (type == stTCPServer) continue;
      const int state = s->State.load();
      const bool isFailing =
          (type == stTCPSrvClient && state >= ssSendRecvErr) ||
          (type == stTCPClient && s->ReconnectLimit.load() < 1 && state >= ssSendRecvErr) ||
          state >= ssClose;
      const Thresholds& t = isFailing ? failing : healthy;

      const uint32_t age = now - s->CreatedTick.load();
      if (static_cast<double>(age) < t.a / 2) continue;
      // A pair that a limiter pauses is held up, not idle: its time-outs wait for the pause's end.
      if (!isFailing && PausedByLimiter(*s)) continue;

      const uint32_t w = s->LastWriteTick.load();
      const uint32_t r = s->LastReadTick.load();
      const IdleTimes idle{w == 0, r == 0, static_cast<double>(now - w),
                           static_cast<double>(now - r), static_cast<double>(age)};
      if (idle.Term(t, 0.5) == 0) continue;

      bool lifetimeOut = false;
      if (age > lifetime) {
        lifetimeOut = true;
        if (LogOn(3)) {
          Common::Log(3, StringEx("WARNING,socket lifetime timeout ") +
                             IntToStringEx(static_cast<int>(lifetime / 60000)) +
                             " minutes [objinfo: " + Describe() + "]");
        }
      } else {
        const int term = idle.Term(t, 1.0);
        if (term == 0) continue;
        LogIdleTimeout(*this, *s, term, t);
      }
      DestroyTimedOut(*s, lifetimeOut);
      now = GetTick();
    }
  } catch (const std::exception& e) {
    socklog::LogException(this, 26131, __LINE__, &e, "MSocketGroup");
  } catch (...) {
    socklog::LogException(this, 26131, __LINE__, nullptr, "MSocketGroup");
  }
}
