// The admission of a listener of its own: per-address windows and trusted addresses.
#include "msocket/ListenerAdmission.h"

#include <iterator>

#include "msocket/MSocket.h"

// Zero or negative settings are raised to 1, so a window always lasts at least one tick and admits
// at least one connection.
ListenerAdmission::ListenerAdmission(uint32_t windowMs, int perAddress, size_t maxAddresses,
                                     size_t maxTrusted)
    : windowMs_(windowMs < 1 ? 1 : windowMs),
      perAddress_(perAddress < 1 ? 1 : perAddress),
      maxAddresses_(maxAddresses < 1 ? 1 : maxAddresses),
      maxTrusted_(maxTrusted < 1 ? 1 : maxTrusted) {}

void ListenerAdmission::SetAllowedList(std::function<bool(std::string_view ip)> named) {
  named_ = std::move(named);
}

bool ListenerAdmission::Count(Window& w, uint32_t now) const {
  // Unsigned subtraction keeps the elapsed time right when the tick wraps; with windowMs 1000,
  // start 500 and now 1600 it gives 1100, so a fresh window starts.
  if (w.count == 0 || now - w.start >= windowMs_) {
    w.start = now;
    w.count = 0;
  }
  if (w.count >= perAddress_) return false;
  ++w.count;
  return true;
}

bool ListenerAdmission::Admit(std::string_view ip, uint32_t now) {
  // Trusted addresses skip counting and never take a window.
  if (Trusted(ip)) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string key(ip);
  auto it = windows_.find(key);
  if (it != windows_.end()) return Count(it->second, now);
  if (windows_.size() >= maxAddresses_) {
    // Windows that have run out count nothing any more.
    for (auto e = windows_.begin(); e != windows_.end();) {
      e = now - e->second.start >= windowMs_ ? windows_.erase(e) : std::next(e);
    }
  }
  // Still full after pruning: every new address shares the one others_ window, so they are refused
  // together once it fills.
  if (windows_.size() >= maxAddresses_) return Count(others_, now);
  return Count(windows_[key], now);
}

bool ListenerAdmission::Trusted(std::string_view ip) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (trusted_.count(std::string(ip)) != 0) return true;
  }
  // The allowed list is asked after the lock is released, so it runs outside mutex_.
  return named_ && named_(ip);
}

void ListenerAdmission::Trust(std::string_view ip) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string key(ip);
  // A repeated vouch returns here, so trustOrder_ holds no duplicates and the oldest vouch is the
  // one forgotten.
  if (!trusted_.insert(key).second) return;
  trustOrder_.push_back(std::move(key));
  if (trustOrder_.size() > maxTrusted_) {
    trusted_.erase(trustOrder_.front());
    trustOrder_.pop_front();
  }
}

void MSocket::VouchForPeer() {
  if (Parent && Parent->Admission) Parent->Admission->Trust(RemoteAddress.IPString());
}
