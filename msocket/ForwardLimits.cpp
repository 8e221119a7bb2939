// The limits of the process's forwarded connections: the meter of the bytes they hold and the
// places of each client address.
#include "msocket/ForwardLimits.h"

#include "msocket/MSocket.h"

ForwardLimits::ForwardLimits(size_t heldCap, int perAddress)
    : heldCap_(heldCap),
      perAddress_(perAddress < 1 ? 1 : perAddress),
      meter_(std::make_shared<plat::ByteMeter>()) {}

ForwardLimits& ForwardLimits::Get() {
  // Never freed: sockets may count into the meter until the process ends.
  static ForwardLimits* limits = new ForwardLimits(kHeldCap, kPerAddress);
  return *limits;
}

bool ForwardLimits::TakeConnection(std::string_view ip) {
  std::lock_guard<std::mutex> lock(mutex_);
  int& held = perIp_[std::string(ip)];
  if (held >= perAddress_) return false;
  ++held;
  return true;
}

void ForwardLimits::GiveConnection(std::string_view ip) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = perIp_.find(std::string(ip));
  if (it == perIp_.end()) return;
  if (--it->second <= 0) perIp_.erase(it);
}

int ForwardLimits::ConnectionsFrom(std::string_view ip) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = perIp_.find(std::string(ip));
  return it == perIp_.end() ? 0 : it->second;
}

void MSocket::LeaveAddressPlace() {
  if (HoldsAddressPlace.exchange(0) != 0) {
    ForwardLimits::Get().GiveConnection(RemoteAddress.IPString());
  }
}
