#include "router/ForgottenCalls.h"

#include "router/CallDirectory.h"

uint64_t ForgottenCalls::RequestKey(std::string_view callId, uint64_t tailKey) {
  return CallDirectory::Key(callId) ^ (tailKey * 0x9E3779B97F4A7C15ull);
}

void ForgottenCalls::NoteCall(std::string_view callId) {
  const uint64_t key = CallDirectory::Key(callId);
  std::lock_guard<std::mutex> guard(lock_);
  if (!callIds_.insert(key).second) return;
  callOrder_.push_back(key);
  while (callOrder_.size() > kMaxCalls) {
    callIds_.erase(callOrder_.front());
    callOrder_.pop_front();
  }
  calls_.store(callIds_.size(), std::memory_order_release);
}

bool ForgottenCalls::TakeCall(std::string_view callId) {
  // Nearly always none: no lock, no hash.
  if (calls_.load(std::memory_order_acquire) == 0) return false;
  const uint64_t key = CallDirectory::Key(callId);
  std::lock_guard<std::mutex> guard(lock_);
  if (callIds_.erase(key) == 0) return false;
  calls_.store(callIds_.size(), std::memory_order_release);
  // The order keeps the key until the bound reaches it (a key noted again meanwhile stands
  // in it twice and may go a little early).
  if (callIds_.empty()) callOrder_.clear();
  return true;
}

namespace {

// The entries of `map` (each with the tick it was noted at) noted first go while there are
// more than `bound` or they are older than ForgottenCalls::kRequestLifeMs; `order` holds their
// keys, noted first in front.
template <class Map>
void DropOld(Map& map, std::deque<uint64_t>& order, size_t bound, uint32_t now) {
  while (!order.empty()) {
    const auto it = map.find(order.front());
    const bool old = it == map.end() || now - it->second.tick > ForgottenCalls::kRequestLifeMs;
    if (!old && order.size() <= bound) break;
    if (it != map.end()) map.erase(it);
    order.pop_front();
  }
}

}  // namespace

void ForgottenCalls::DropOldRequests(uint32_t now) {
  DropOld(sources_, requestOrder_, kMaxRequests, now);
  requests_.store(sources_.size(), std::memory_order_release);
}

void ForgottenCalls::NoteRequest(std::string_view callId, uint64_t tailKey, std::string_view ip,
                                 int port, uint32_t now) {
  const uint64_t key = RequestKey(callId, tailKey);
  std::lock_guard<std::mutex> guard(lock_);
  if (sources_.try_emplace(key, Source{std::string(ip), port, now}).second) {
    requestOrder_.push_back(key);
  }
  DropOldRequests(now);
}

bool ForgottenCalls::RequestSource(std::string_view callId, uint64_t tailKey, uint32_t now,
                                   std::string* ip, int* port) {
  // Nearly always none: no lock, no hash.
  if (requests_.load(std::memory_order_acquire) == 0) return false;
  const uint64_t key = RequestKey(callId, tailKey);
  std::lock_guard<std::mutex> guard(lock_);
  DropOldRequests(now);
  const auto it = sources_.find(key);
  if (it == sources_.end()) return false;
  *ip = it->second.ip;
  *port = it->second.port;
  return true;
}

void ForgottenCalls::DropOldServers(uint32_t now) {
  DropOld(callServers_, serverOrder_, kMaxRequests, now);
  servers_.store(callServers_.size(), std::memory_order_release);
}

void ForgottenCalls::NoteServer(std::string_view callId, const ServerAt& server, uint32_t now) {
  const uint64_t key = CallDirectory::Key(callId);
  std::lock_guard<std::mutex> guard(lock_);
  if (callServers_.try_emplace(key, NotedServer{server, now}).second) serverOrder_.push_back(key);
  DropOldServers(now);
}

bool ForgottenCalls::CallServer(std::string_view callId, uint32_t now, ServerAt* server) {
  // Nearly always none: no lock, no hash.
  if (servers_.load(std::memory_order_acquire) == 0) return false;
  const uint64_t key = CallDirectory::Key(callId);
  std::lock_guard<std::mutex> guard(lock_);
  DropOldServers(now);
  const auto it = callServers_.find(key);
  if (it == callServers_.end()) return false;
  *server = it->second.server;
  return true;
}

size_t ForgottenCalls::CallCount() const { return calls_.load(std::memory_order_relaxed); }

void ForgottenCalls::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  callIds_.clear();
  callOrder_.clear();
  sources_.clear();
  requestOrder_.clear();
  callServers_.clear();
  serverOrder_.clear();
  calls_.store(0, std::memory_order_relaxed);
  requests_.store(0, std::memory_order_relaxed);
  servers_.store(0, std::memory_order_relaxed);
}

ForgottenCalls& Forgotten() {
  // Never destroyed: routers torn down at the process's end still hand their records over.
  static ForgottenCalls* const calls = new ForgottenCalls();
  return *calls;
}
