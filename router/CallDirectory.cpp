/*
 * Keeps the process-wide table from Call-ID to router in 64 shards, each map guarded by its own
 * mutex; every call hashes the Call-ID once with Key and locks only the shard that hash picks.
 */
#include "router/CallDirectory.h"

#include <xxhash.h>

uint64_t CallDirectory::Key(std::string_view callId) {
  // Seed 0, so every caller gets the same key for one Call-ID.
  return XXH64(callId.data(), callId.size(), 0);
}

void CallDirectory::Enter(std::string_view callId, const Router* router) {
  const uint64_t key = Key(callId);
  Shard& s = ShardOf(key);
  std::lock_guard<std::mutex> guard(s.lock);
  // Overwrites any entry for the key, so the last router to enter it wins.
  s.routers[key] = router;
}

void CallDirectory::Remove(std::string_view callId, const Router* router) {
  const uint64_t key = Key(callId);
  Shard& s = ShardOf(key);
  std::lock_guard<std::mutex> guard(s.lock);
  const auto it = s.routers.find(key);
  if (it != s.routers.end() && it->second == router) s.routers.erase(it);
}

const Router* CallDirectory::Find(std::string_view callId) const {
  const uint64_t key = Key(callId);
  const Shard& s = ShardOf(key);
  std::lock_guard<std::mutex> guard(s.lock);
  const auto it = s.routers.find(key);
  return it != s.routers.end() ? it->second : nullptr;
}

// Shards are locked one after another: an entry entered meanwhile into a shard already swept
// stays.
void CallDirectory::RemoveAll(const Router* router) {
  for (Shard& s : shards_) {
    std::lock_guard<std::mutex> guard(s.lock);
    std::erase_if(s.routers, [router](const auto& entry) { return entry.second == router; });
  }
}

// A sum over shards locked in turn, not the count at one moment.
int CallDirectory::Count() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard<std::mutex> guard(s.lock);
    n += s.routers.size();
  }
  return static_cast<int>(n);
}

CallDirectory& Calls() {
  static CallDirectory directory;
  return directory;
}
