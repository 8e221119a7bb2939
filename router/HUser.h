// HUser: a router's record of one SIP user, keyed by user name in the router's Users table.
// Public: routing steps, clean-up and the admin console's lists.
//
// Threads: belongs to its router's thread; other threads read it only while holding that
// router's RouterTables::Mutex. Owned by the table that holds it.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/StringEx.h"
#include "router/RecordQuota.h"

class Server;

class HUser {
 public:
  // Start values; LastUsedTick is the current tick.
  HUser();
  ~HUser();
  HUser(const HUser&) = delete;
  HUser& operator=(const HUser&) = delete;

  // One line for "userlist"; ends with ", ".
  StringEx GetStatusText() const;
  // "User <ClientIp>:<ClientPort> <code>"
  StringEx GetObjInfo(int code) const;

  Server* Upstream = nullptr;  // server this user was routed to; not owned
  uint32_t LastUsedTick;       // last use of the record
  // Made for a client's request and not accepted by a server yet (no delivery address):
  // charged to that client's address (RecordQuota), given back at the acceptance or when the
  // record goes.
  QuotaCharge Charge;

  // Where the user's requests are delivered; port 0: nowhere yet. It changes only by
  // MoveDelivery.
  const StringEx& ClientIp() const { return clientIp_; }
  int ClientPort() const { return clientPort_; }

  // Why the delivery address would move, and where to.
  struct DeliveryMove {
    enum class By : uint8_t {
      // The server accepted (2xx) a request from ip:port that places this user: a REGISTER
      // whose To user it is, or a request that makes a dialog whose user it is.
      Accepted,
      // The server sent a request for this user to ip:port that the server named (qen-dst),
      // or that a user lookup found: the user is delivered where the server reaches it.
      ServerRequest,
      // A server's request makes the record: its first address.
      Made,
    };
    By by = By::Accepted;
    std::string_view ip;
    int port = 0;
    // Accepted: the arrival order of the accepted request (HTransaction::Request::Serial; 0
    // unknown). A request that came after the one that placed the user wins over it, however
    // late the server accepts the earlier one: a binding the phone left stays left.
    uint64_t serial = 0;
    // Accepted: the request was the user's REGISTER (not a dialog of the user's).
    bool registered = false;
  };
  // The one operation that sets where the user is delivered. A record made for a client's
  // request has no address until the server accepts the user; a request that merely names
  // the user moves nothing. True when the address changed; the old one in *oldIp, *oldPort
  // (optional).
  bool MoveDelivery(const DeliveryMove& why, StringEx* oldIp = nullptr, int* oldPort = nullptr);
  // The order of the user's accepted REGISTER that placed it where it is; 0 when a dialog
  // placed it, or the order is unknown.
  uint64_t RegisterSerial() const { return deliveryRegistered_ ? deliverySerial_ : 0; }

 private:
  StringEx clientIp_;  // client address the user is delivered at
  int clientPort_ = 0;
  bool deliveryRegistered_ = false;  // a REGISTER placed it
  uint64_t deliverySerial_ = 0;      // the order of the request that placed it
};
