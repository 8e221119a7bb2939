#include "router/HUser.h"

#include "foundation/Common.h"
#include "router/RecordText.h"

namespace {

// Catch site of the status text's exception line (routertext::LogTextException).
constexpr CatchSite kCatchStatusText{54548, 4084};

}  // namespace

HUser::HUser() : LastUsedTick(GetTick()) {}

HUser::~HUser() { ClientIp.Init(0); }

StringEx HUser::GetObjInfo(int code) const {
  StringEx s("User ");
  s += ClientIp;
  s += ":";
  s += IntToStringEx(ClientPort);
  s += " ";
  s += IntToStringEx(code);
  return s;
}

StringEx HUser::GetStatusText() const {
  StringEx s;
  try {
    if (Upstream) {
      s += "server: ";
      s += routertext::ServerText(*Upstream);
    }
    s += ", ";
    s += "client: ";
    s += ClientIp;
    s += ":";
    s += IntToStringEx(ClientPort);
    s += ", ";
    s += "lastused: ";
    s += Common::ElapsedText(LastUsedTick);
    s += ", ";
  } catch (const std::exception& e) {
    routertext::LogTextException(kCatchStatusText, &e, GetObjInfo(9999), GetObjInfo(9998));
  } catch (...) {
    routertext::LogTextException(kCatchStatusText, nullptr, GetObjInfo(9999), GetObjInfo(9998));
  }
  return s;
}
