// MessageContext: what a router knows of the one datagram it routes. ProcessPacket makes one
// per datagram and passes it by reference to each routing step; it ends with the datagram.
// Internal to router/ (and its tests): no other subsystem includes it.
//
// Threads: the router thread that routes the datagram, only. The records and servers it points
// to are held by the router's tables and the configuration; it owns none of them.
#pragma once

#include <cstdint>

#include "foundation/StringEx.h"
#include "router/RouterTypes.h"
#include "router/SipHead.h"
#include "udp/Packet.h"

class HIP;
class HTransaction;
class HUser;
class Server;

// Which lookup of a client's message found the server it goes to (the lookups in their order).
enum class FoundBy : uint8_t {
  None = 0,         // no lookup: the server is chosen afresh
  Transaction = 1,  // the Call-ID's transaction, or the next hop a dialog's request names
  ClientIp = 2,     // the client-address record (routing by address switched on)
  UserName = 3,     // the From (or Contact) user's record
  UserName2 = 4,    // the Contact user's record
  FixedCaller = 5,  // a fixed route by caller address or user
  CalledUser = 6,   // the request-URI user's record
  FixedCalled = 7,  // a fixed route by called user or prefix
  ClientIpLow = 8,  // the client-address record (the lower clientiproute values)
};

struct MessageContext {
  MessageContext() = default;
  explicit MessageContext(::Packet& packet) : Packet(&packet) {}
  MessageContext(const MessageContext&) = default;
  MessageContext& operator=(const MessageContext&) = default;

  ::Packet* Packet = nullptr;  // the datagram (an entry of ProcList); not owned

  // The index of the datagram's head, which the routing steps ask about its lines: read at the
  // first question, then only where an edit touched it (every edit goes through HeaderRewrite,
  // whose edits it follows).
  const siphead::Head& Head() const {
    const std::string_view text = Packet->text.View();
    if (!head_.Reads(text)) head_.Build(text);
    return head_;
  }
  siphead::Head& HeadForEdits() { return head_; }
  ::MessageType MessageType = ::MessageType::UNKNOWN;
  bool FromServer = false;  // a configured server sent it

  StringEx CallId;

  // The records found or made for the message: the Call-ID's transaction and the client
  // address's record.
  HTransaction* CurTransaction = nullptr;
  HIP* CurIp = nullptr;
  // The server the message goes to (a client's) or came from (a server's).
  Server* CurServer = nullptr;

  // What only a client's message uses (ClientRouting, its server choice and firewall step).
  struct ClientSide {
    StringEx FromUser;     // the user of From (or, without one, of Contact)
    StringEx ContactUser;  // the user of Contact
    StringEx CalledUser;   // the request-URI (or To) user of a request
    // The user records found or made for the three names.
    HUser* CurFromUser = nullptr;
    HUser* CurContactUser = nullptr;
    HUser* CurCalledUser = nullptr;
    // The table was searched for the record (so a null record means none).
    bool IpLooked = false;
    bool FromUserLooked = false;
    bool ContactUserLooked = false;
    // A lookup found a record that keeps its server (the lookups after it are skipped).
    bool Sticky = false;
    ::FoundBy FoundBy = ::FoundBy::None;
  };
  ClientSide OfClient;

  // What only a server's message uses (ServerRouting, ServerRequests).
  struct ServerSide {
    StringEx ClientUser;  // the user that found the client (To or From)
    // The last other name looked up (request-URI, Contact, From).
    StringEx OtherUser;
    HUser* CurClientUser = nullptr;  // ClientUser's record
    bool ClientUserLooked = false;   // the user table was searched
    // Where the message goes: the client address and port (0: not found yet).
    StringEx DstAddress;
    int DstPort = 0;
    // The message has a qen-dst line (even an empty one): it keeps winning over the answer
    // rules. Read with the line's value.
    bool QenDstLine = false;
    // The server that the client's records named.
    Server* LookupServer = nullptr;
    // An answer whose source address names no server exactly: the server whose own Via (the
    // balancer's toward it) tops it; null otherwise. Set at intake.
    Server* ViaServer = nullptr;
    // The source address is a configured server's own (address and port): only such a
    // message moves a record to its server. A datagram from another port of a server's IP, or
    // known only by the balancer's Via on top, is routed but moves no record.
    bool ExactServer = false;
    // The destination is the client that the server's request names in its request-URI (or
    // a second leg's client); the dialog and user records keep their own addresses.
    bool UriTarget = false;
    // A request that a client sent through the balancer (the balancer's Via toward that
    // server in it): a client's request that the server relays, as a client's own it ends
    // no call as it passes.
    bool Relayed = false;
  };
  ServerSide OfServer;

 private:
  mutable siphead::Head head_;
};
