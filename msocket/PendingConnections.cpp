// The list of a listener's connections that have not yet shown that they are wanted, and a
// connection's way off it.
#include "msocket/PendingConnections.h"

#include "msocket/MSocket.h"

// Each limit is raised to at least 1, so a zero or negative setting still lets one connection per
// address and one in all be listed.
PendingConnections::PendingConnections(int perAddress, int total)
    : perAddress_(perAddress < 1 ? 1 : perAddress), total_(total < 1 ? 1 : total) {}

bool PendingConnections::Allows(std::string_view ip) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = perIp_.find(std::string(ip));
  return it == perIp_.end() || it->second < perAddress_;
}

std::shared_ptr<MSocket> PendingConnections::Add(const std::shared_ptr<MSocket>& socket,
                                                 std::string_view ip) {
  if (!socket) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  // The raw pointer is kept as the key, so Remove and `except` still match an entry after its
  // socket is gone; the weak pointer keeps the list from holding connections alive.
  entries_.push_back(Entry{socket.get(), socket, std::string(ip)});
  ++perIp_[std::string(ip)];
  // At most one live connection is returned per call. Entries whose socket has expired are dropped
  // without counting as an eviction. For example, with total 2 and [x, y] listed, adding z evicts
  // x.
  while (static_cast<int>(entries_.size()) > total_) {
    auto oldest = entries_.begin();
    std::shared_ptr<MSocket> taken = oldest->socket.lock();
    Erase(oldest);
    // A connection already freed held no descriptor: its entry alone goes.
    if (taken) return taken;
  }
  return nullptr;
}

std::shared_ptr<MSocket> PendingConnections::TakeOldest(const MSocket* except) {
  std::lock_guard<std::mutex> lock(mutex_);
  return TakeOldestLocked(except);
}

void PendingConnections::Remove(const MSocket* socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == socket) {
      Erase(it);
      return;
    }
  }
}

int PendingConnections::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(entries_.size());
}

int PendingConnections::CountFrom(std::string_view ip) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = perIp_.find(std::string(ip));
  return it == perIp_.end() ? 0 : it->second;
}

PendingConnections::Entries::iterator PendingConnections::Erase(Entries::iterator it) {
  auto count = perIp_.find(it->ip);
  // Counts that reach zero are erased, so perIp_ holds only addresses that still have listed
  // entries.
  if (count != perIp_.end() && --count->second <= 0) perIp_.erase(count);
  return entries_.erase(it);
}

std::shared_ptr<MSocket> PendingConnections::TakeOldestLocked(const MSocket* except) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The skipped entry stays listed, and later entries are still searched.
    if (it->key == except) {
      ++it;
      continue;
    }
    std::shared_ptr<MSocket> socket = it->socket.lock();
    it = Erase(it);
    // A connection already freed holds no descriptor: the next one goes.
    if (socket) return socket;
  }
  return nullptr;
}

void MSocket::LeavePending() {
  // Nothing happens when there is no parent list or this socket is not listed, so repeated calls
  // are harmless.
  if (Parent && Parent->Pending) Parent->Pending->Remove(this);
}
