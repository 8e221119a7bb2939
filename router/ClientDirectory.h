// ClientDirectory: the client addresses and registered user names the balancer has seen, with
// the router that holds each one's records. Process-wide, beside the Call-ID directory.
//
// It answers three questions about a request that a server starts toward a client: which
// router holds the records of the client it names (the receive loops hand a server's
// datagram without a usable qen-node and without a known Call-ID to that router), whether
// an address is one that a client of the balancer used (a server's request goes to the
// address its request-URI names only when it is), and where a user was last seen (a second
// leg of a Call-ID toward a contact behind NAT goes to its user's address, whichever router
// saw the user).
//
// Routers enter a client's source address when they make a dialog record for a client's
// request and on every REGISTER, never per datagram; a user only when a server accepts that
// user's REGISTER or dialog (a 2xx), with the address the request came from. An entry
// outlives the router that entered it: when that router goes (a reset, a router replaced),
// the address stays known without a router, so that the new routers still recognise it, and
// so does a user's, so that a phone whose contact names no address it sent from (behind NAT,
// or beyond the ports kept of its IP) is still reached where the server accepted it.
// Bounds: an entry goes once it has not been entered again within the record lifetime that
// the routers' clean-up applies (keeptransaction; for an address shortened when memory runs
// low, for a user, which a server accepted, never), so every IP and user it knows made
// records in a router within that time; and it keeps at most
// kPortsPerIp ports of one IP, a further port evicting the one entered longest ago, so that
// sources that vary their port cannot make it outgrow the routers' tables, which hold one
// client-address record per IP.
// User names are kept as text (a chosen name cannot stand for another) and spread over the
// shards by a hash seeded at random per process; addresses over the shards by their IP.
// Routers are named only as identities: a reader compares them with the routers it knows and
// never follows a pointer that is not in its own list.
//
// Threads: any. Sharded, one lock per shard; a receive thread takes one only for a
// server's datagram that nothing else routes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class Router;

class ClientDirectory {
 public:
  static constexpr int kShards = 32;
  // Ports kept per client IP; a further port evicts the one entered longest ago.
  static constexpr int kPortsPerIp = 32;

  // The key of a dotted IPv4 text ("a.b.c.d", decimal parts 0..255) and a port 1..65535;
  // false for anything else.
  static bool AddressKey(std::string_view ip, int port, uint64_t* key);

  // The client at ip:port, seen by router, as user (may be empty). now: the current tick.
  // serial: the arrival order of the request that placed the user there
  // (HTransaction::Request::Serial; 0 unknown): a user entered by a later request does not go
  // back to where an earlier one, accepted late, came from. registered: that request was the
  // user's REGISTER (a device that says where it is), not a dialog of the user's.
  void Enter(std::string_view ip, int port, std::string_view user, const Router* router,
             uint32_t now, uint64_t serial = 0, bool registered = false);
  // Whether a client used ip:port (an entry that has not aged out). *router (optional): the
  // router that entered it, null when that router has gone.
  bool FindAddress(std::string_view ip, int port, const Router** router = nullptr) const;
  // The router that last entered the user, or null (none, or that router has gone).
  const Router* FindUser(std::string_view user) const;
  // The address the user was last entered with ("a.b.c.d" in *ip, *port); false when the user
  // is not known.
  // *registerSerial (optional): the order of the REGISTER that placed it there; 0 when a
  // dialog of the user placed it, or the order is unknown.
  bool FindUserAddress(std::string_view user, std::string* ip, int* port,
                       uint64_t* registerSerial = nullptr) const;
  // The router has gone: its addresses and users stay known without it.
  void Release(const Router* router);
  // Removes the address entries not entered again within maxAgeMs (the routers' record
  // lifetime) and the user entries not entered again within userMaxAgeMs (that of the records
  // a server accepted).
  void Expire(uint32_t now, uint32_t maxAgeMs, uint32_t userMaxAgeMs);
  int AddressCount() const;
  int UserCount() const;
  // Empties the directory (tests).
  void Clear();

 private:
  struct Entry {
    const Router* router = nullptr;
    uint32_t tick = 0;
    bool registered = false;  // users: the request that placed them was a REGISTER
    uint64_t address = 0;     // users: the AddressKey they were entered with, 0 none
    uint64_t serial = 0;      // users: the order of the request that placed them (0 unknown)
  };
  // XXH64 with the process's random seed.
  struct SeededHash {
    size_t operator()(std::string_view text) const;
  };
  // One port of an address: its AddressKey and entry.
  struct PortEntry {
    uint64_t port = 0;
    Entry entry;
  };
  struct alignas(64) Shard {
    mutable std::mutex lock;
    // By IPv4 address (AddressKey >> 16): at most kPortsPerIp ports each; guarded by lock.
    std::unordered_map<uint32_t, std::vector<PortEntry>> addresses;
    std::unordered_map<std::string, Entry, SeededHash> users;  // guarded by lock
  };
  static uint64_t UserKey(std::string_view user);
  Shard& ShardOf(uint64_t key) { return shards_[key % kShards]; }
  const Shard& ShardOf(uint64_t key) const { return shards_[key % kShards]; }

  Shard shards_[kShards];
};

// The directory of the process.
ClientDirectory& Clients();
