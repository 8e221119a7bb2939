#include "router/HIP.h"

#include "foundation/Common.h"
#include "router/RecordText.h"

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
    uint32_t now = GetTick();
    if (BlockedUntil != 0 && BlockedUntil > now) {
      s += ", ";
      s += "blocked: YES, until ";
      s += Common::DurationText(BlockedUntil - now);
    }
  } catch (const std::exception& e) {
    routertext::LogTextException(54547, 4065, &e, GetObjInfo(9999), GetObjInfo(9998));
  } catch (...) {
    routertext::LogTextException(54547, 4065, nullptr, GetObjInfo(9999), GetObjInfo(9998));
  }
  return s;
}
