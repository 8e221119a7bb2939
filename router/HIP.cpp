/*
 * Builds a client address record's start ticks and its one-line status text: upstream server, time
 * since last traffic, the two counters and, while the 64-bit block end lies ahead, the time left.
 */
#include "router/HIP.h"

#include <algorithm>
#include <cstdint>

#include "foundation/Common.h"
#include "platform/Clock.h"
#include "router/RecordText.h"

namespace {

// Catch site of the status text's exception line (routertext::LogTextException).
constexpr CatchSite kCatchStatusText{54547, 4065};

}  // namespace

// RateWindowStart copies LastUsedTick, which is declared first and so is set first.
HIP::HIP() : LastUsedTick(GetTick()), RateWindowStart(LastUsedTick) {}

StringEx HIP::GetObjInfo(int code) { return StringEx("IP ") + IntToStringEx(code); }

StringEx HIP::GetStatusText() const {
  StringEx s;
  try {
    if (Upstream) {
      s += "server: ";
      s += routertext::ServerText(*Upstream);
      s += ", ";
    }
    s += "lastused: ";
    s += Common::ElapsedText(LastUsedTick);
    s += ", ";
    s += "nogoodanswer: ";
    s += UIntToStringEx(NoGoodAnswer);
    s += ", ";
    s += "succnotconnected: ";
    s += UIntToStringEx(WrongCalls);
    const uint64_t now = plat::Tick64();
    if (BlockedUntil64 > now) {
      s += ", ";
      s += "blocked: YES, until ";
      // Capped at UINT32_MAX to fit DurationText's 32-bit argument; a block 2^33 ms ahead shows as
      // the cap.
      const uint64_t left = std::min<uint64_t>(BlockedUntil64 - now, UINT32_MAX);
      s += Common::DurationText(static_cast<uint32_t>(left));
    }
  } catch (const std::exception& e) {
    routertext::LogTextException(kCatchStatusText, &e, GetObjInfo(9999), GetObjInfo(9998));
  } catch (...) {
    routertext::LogTextException(kCatchStatusText, nullptr, GetObjInfo(9999), GetObjInfo(9998));
  }
  return s;
}
