// CallDirectory: which router holds the dialog of a Call-ID, for the receive loops that must
// hand a server's message without a usable qen-node to that router. Process-wide.
//
// A router enters a Call-ID when it makes a transaction record for it and removes it when the
// record goes (or when the router releases its tables). Entries name the router only as an
// identity: a reader compares it with the routers it knows and never follows a pointer that
// is not in its own list. When two routers hold one Call-ID the last one to enter it wins; a
// removal takes out only an entry naming the router that removes it.
//
// Threads: any. The table is split in shards by the Call-ID's hash, each with its own lock, so
// the receive threads and the routers rarely meet on one lock. Keys are the Call-ID's 64-bit
// hash: a collision can only send a message to a router that does not hold its dialog, which
// then treats it as it treats any unknown dialog.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

class Router;

class CallDirectory {
 public:
  static constexpr int kShards = 64;

  static uint64_t Key(std::string_view callId);

  void Enter(std::string_view callId, const Router* router);
  // Removes the Call-ID's entry when it names router.
  void Remove(std::string_view callId, const Router* router);
  // The router entered for the Call-ID, or null. Only an identity: see above.
  const Router* Find(std::string_view callId) const;
  // Removes every entry naming router.
  void RemoveAll(const Router* router);
  int Count() const;

 private:
  struct alignas(64) Shard {
    mutable std::mutex lock;
    std::unordered_map<uint64_t, const Router*> routers;
  };
  Shard& ShardOf(uint64_t key) { return shards_[key % kShards]; }
  const Shard& ShardOf(uint64_t key) const { return shards_[key % kShards]; }

  Shard shards_[kShards];
};

// The directory of the process.
CallDirectory& Calls();
