/*
 * Builds the user record's texts for logs and the admin list, and moves its delivery address.
 * GetStatusText returns whatever it built before any exception, logged with GetObjInfo's labels.
 * MoveDelivery is the only writer of the client address and of the ordering state that
 * RegisterSerial reads.
 */
#include "router/HUser.h"

#include "foundation/Common.h"
#include "router/ArrivalOrder.h"
#include "router/RecordText.h"

namespace {

// Catch site of the status text's exception line (routertext::LogTextException).
constexpr CatchSite kCatchStatusText{54548, 4084};

}  // namespace

HUser::HUser() : LastUsedTick(GetTick()) {}

HUser::~HUser() { clientIp_.Init(0); }

StringEx HUser::GetObjInfo(int code) const {
  StringEx s("User ");
  s += clientIp_;
  s += ":";
  s += IntToStringEx(clientPort_);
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
    s += clientIp_;
    s += ":";
    s += IntToStringEx(clientPort_);
    s += ", ";
    s += "lastused: ";
    s += Common::ElapsedText(LastUsedTick);
    s += ", ";
  } catch (const std::exception& e) {
    // Falls through to return the part built so far.
    routertext::LogTextException(kCatchStatusText, &e, GetObjInfo(9999), GetObjInfo(9998));
  } catch (...) {
    routertext::LogTextException(kCatchStatusText, nullptr, GetObjInfo(9999), GetObjInfo(9998));
  }
  return s;
}

bool HUser::MoveDelivery(const DeliveryMove& why, StringEx* oldIp, int* oldPort) {
  // A Made move only supplies a first address: once an ip or port is set, it is refused.
  if (why.by == DeliveryMove::By::Made && (clientPort_ != 0 || !clientIp_.IsEmpty())) return false;
  if (why.by == DeliveryMove::By::Accepted && why.serial != 0) {
    // Refused unless the serial comes after the stored one; the registered flag is then recorded
    // even if the address below turns out unchanged.
    if (!ComesAfter(&deliverySerial_, why.serial)) return false;
    deliveryRegistered_ = why.registered;
  }
  if (why.port == clientPort_ && clientIp_.View() == why.ip) return false;
  if (oldIp != nullptr) *oldIp = clientIp_;
  if (oldPort != nullptr) *oldPort = clientPort_;
  // For a Made move the ip is still empty here, so an empty ip sets only the port.
  if (!why.ip.empty() || why.by != DeliveryMove::By::Made) clientIp_ = why.ip;
  clientPort_ = why.port;
  return true;
}
