/*
 * Keeps the client addresses and user names that routers enter, spread over 32 shards that each
 * have their own lock, together with the router that made each entry and the tick it was last
 * entered. An address becomes one 64-bit key, with the IPv4 in the upper bits and the port in the
 * low 16, and is filed under its IPv4. A user is filed by name in the shard its seeded hash picks,
 * and it keeps the address key it was entered with. Enter writes both; lookups hold one shard lock
 * at a time; Release keeps entries but drops their router; Expire removes them by age.
 */
#include "router/ClientDirectory.h"

#include <iterator>
#include <string>
#include <vector>

#include "router/ArrivalOrder.h"
#include "router/SeededHash.h"

size_t ClientDirectory::SeededHash::operator()(std::string_view text) const {
  return static_cast<size_t>(SeededHash64(text));
}

bool ClientDirectory::AddressKey(std::string_view ip, int port, uint64_t* key) {
  if (port < 1 || port > 65535 || ip.empty() || ip.size() > 15) return false;
  uint32_t address = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    uint32_t part = 0;
    size_t digits = 0;
    while (i < ip.size() && ip[i] >= '0' && ip[i] <= '9') {
      part = part * 10 + static_cast<uint32_t>(ip[i] - '0');
      ++i;
      // A fourth digit fails here even before the range check, so "1234.0.0.1" is rejected.
      if (++digits > 3) return false;
    }
    if (digits == 0 || part > 255) return false;
    address = (address << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= ip.size() || ip[i] != '.') return false;
      ++i;
    }
  }
  if (i != ip.size()) return false;
  *key = (static_cast<uint64_t>(address) << 16) | static_cast<uint64_t>(port);
  return true;
}

// Uses the same seeded hash as the users map, so one hash picks both the shard and the bucket.
uint64_t ClientDirectory::UserKey(std::string_view user) { return SeededHash()(user); }

void ClientDirectory::Enter(std::string_view ip, int port, std::string_view user,
                            const Router* router, uint32_t now, uint64_t serial,
                            bool registered) {
  uint64_t key = 0;
  if (AddressKey(ip, port, &key)) {
    // The IPv4 alone picks the shard, so every port of one IP shares a shard and a vector.
    const uint32_t v4 = static_cast<uint32_t>(key >> 16);
    Shard& s = ShardOf(v4);
    std::lock_guard<std::mutex> guard(s.lock);
    std::vector<PortEntry>& ports = s.addresses[v4];
    PortEntry* slot = nullptr;
    for (PortEntry& e : ports) {
      // PortEntry::port holds the whole AddressKey, so this comparison matches the IP and the port
      // together.
      if (e.port == key) slot = &e;
    }
    if (slot == nullptr) {
      if (ports.size() >= static_cast<size_t>(kPortsPerIp)) {
        // The port entered longest ago makes room.
        auto oldest = ports.begin();
        for (auto it = ports.begin(); it != ports.end(); ++it) {
          // Ages are unsigned differences from now, so a tick that wrapped past zero still reads
          // as a small age.
          if (now - it->entry.tick > now - oldest->entry.tick) oldest = it;
        }
        ports.erase(oldest);
      }
      slot = &ports.emplace_back();
      slot->port = key;
    }
    slot->entry = Entry{router, now};
  }
  if (!user.empty()) {
    Shard& s = ShardOf(UserKey(user));
    std::lock_guard<std::mutex> guard(s.lock);
    Entry& entry = s.users[std::string(user)];
    uint64_t placedBy = entry.serial;
    // ComesAfter weighs serial against the stored serial in placedBy; whatever it leaves in
    // placedBy is what the entry keeps.
    if (!ComesAfter(&placedBy, serial)) {
      // A later request placed the user elsewhere: this one's late acceptance only keeps the
      // entry alive.
      entry.tick = now;
      return;
    }
    // When AddressKey rejected the address, key stays 0, so the user is kept without an address
    // and FindUserAddress answers false.
    entry = Entry{router, now, registered, key, placedBy};
  }
}

bool ClientDirectory::FindAddress(std::string_view ip, int port, const Router** router) const {
  // Cleared first so that every false return leaves null in *router.
  if (router != nullptr) *router = nullptr;
  uint64_t key = 0;
  if (!AddressKey(ip, port, &key)) return false;
  const uint32_t v4 = static_cast<uint32_t>(key >> 16);
  const Shard& s = ShardOf(v4);
  std::lock_guard<std::mutex> guard(s.lock);
  const auto it = s.addresses.find(v4);
  if (it == s.addresses.end()) return false;
  for (const PortEntry& e : it->second) {
    if (e.port != key) continue;
    if (router != nullptr) *router = e.entry.router;
    return true;
  }
  return false;
}

const Router* ClientDirectory::FindUser(std::string_view user) const {
  if (user.empty()) return nullptr;
  const Shard& s = ShardOf(UserKey(user));
  std::lock_guard<std::mutex> guard(s.lock);
  const auto it = s.users.find(std::string(user));
  return it != s.users.end() ? it->second.router : nullptr;
}

bool ClientDirectory::FindUserAddress(std::string_view user, std::string* ip, int* port,
                                      uint64_t* registerSerial) const {
  if (user.empty()) return false;
  uint64_t address = 0;
  {
    const Shard& s = ShardOf(UserKey(user));
    std::lock_guard<std::mutex> guard(s.lock);
    const auto it = s.users.find(std::string(user));
    if (it == s.users.end()) return false;
    address = it->second.address;
    if (registerSerial != nullptr) {
      *registerSerial = it->second.registered ? it->second.serial : 0;
    }
  }
  if (address == 0) return false;
  const uint32_t v4 = static_cast<uint32_t>(address >> 16);
  *ip = std::to_string(v4 >> 24) + "." + std::to_string((v4 >> 16) & 255) + "." +
        std::to_string((v4 >> 8) & 255) + "." + std::to_string(v4 & 255);
  *port = static_cast<int>(address & 0xffff);
  return true;
}

void ClientDirectory::Release(const Router* router) {
  // A router is not indexed, so every entry of every shard is checked; cleared entries keep their
  // ticks and age out as usual.
  for (Shard& s : shards_) {
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto& ip : s.addresses) {
      for (PortEntry& e : ip.second) {
        if (e.entry.router == router) e.entry.router = nullptr;
      }
    }
    for (auto& user : s.users) {
      if (user.second.router == router) user.second.router = nullptr;
    }
  }
}

void ClientDirectory::Expire(uint32_t now, uint32_t maxAgeMs, uint32_t userMaxAgeMs) {
  const auto old = [now](const Entry& entry, uint32_t maxAge) { return now - entry.tick > maxAge; };
  for (Shard& s : shards_) {
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto it = s.addresses.begin(); it != s.addresses.end();) {
      std::erase_if(it->second, [&](const PortEntry& e) { return old(e.entry, maxAgeMs); });
      // An IP whose last port aged out is erased, so the map holds no empty vectors.
      it = it->second.empty() ? s.addresses.erase(it) : std::next(it);
    }
    std::erase_if(s.users, [&](const auto& user) { return old(user.second, userMaxAgeMs); });
  }
}

int ClientDirectory::AddressCount() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard<std::mutex> guard(s.lock);
    for (const auto& ip : s.addresses) n += ip.second.size();
  }
  return static_cast<int>(n);
}

int ClientDirectory::UserCount() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard<std::mutex> guard(s.lock);
    n += s.users.size();
  }
  return static_cast<int>(n);
}

void ClientDirectory::Clear() {
  for (Shard& s : shards_) {
    std::lock_guard<std::mutex> guard(s.lock);
    s.addresses.clear();
    s.users.clear();
  }
}

ClientDirectory& Clients() {
  // A function-local static, built on the first call; C++ makes that first construction run once
  // even with concurrent callers.
  static ClientDirectory directory;
  return directory;
}
