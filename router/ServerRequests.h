// ServerRequests: the requests that servers start toward clients. The client that a
// request-URI names (when a client used that address), a second leg of a Call-ID toward the
// client of its user, the later requests of such a leg, and the refusal of a request that a
// known dialog does not own (answered, unless ACK).
// Internal to router/ (and its tests).
//
// Works on: the user addresses of the router's directory (RouterDirectory) and its log.
//
// Threads: the router thread only, a step of the server-side routing (tables' Mutex held).
#pragma once

#include <string_view>

#include "foundation/StringEx.h"
#include "router/RouterLog.h"

class HTransaction;
class RouterDirectory;
class Server;
struct MessageContext;

class ServerRequests {
 public:
  // Everything given is the router's; not owned, it outlives this.
  ServerRequests(RouterLog log, RouterDirectory& directory) : log_(log), directory_(directory) {}
  ServerRequests(const ServerRequests&) = delete;
  ServerRequests& operator=(const ServerRequests&) = delete;

  // The client a server's request goes to when neither qen-dst nor the transaction rules have
  // chosen one: the address its request-URI names, when a client used it; for a second leg
  // of t's Call-ID (a request that passed the balancer before) the client of its user, and
  // later the requests of that leg's dialog from the caller's side (UriTarget set, the leg
  // noted in t). A request never goes back to the client it came from, and a request of a
  // dialog that no record delivers goes to its request-URI's user. A request that a known
  // dialog does not own is refused here. t: the Call-ID's transaction or null; source: the
  // server that sent it. Sets m.OfServer.Relayed. False when the request must not be delivered
  // (logged, and answered unless ACK). A step of ServerToClient.
  bool RouteServerRequest(MessageContext& m, HTransaction* t, const Server& source);

 private:
  // RouteServerRequest for a request of t's Call-ID; sender: the request's source address
  // for the log lines; named:port is the client address its request-URI names (empty: none
  // a client used); fromIp:fromPort the client that sent it through the balancer
  // (m.OfServer.Relayed).
  bool RouteDialogRequest(MessageContext& m, HTransaction& t, const Server& source,
                          const StringEx& sender, const StringEx& named, int port,
                          const StringEx& fromIp, int fromPort);
  // Whether the current server request came from a client through the balancer: its Via
  // holds the balancer's own toward `source`. *ip:*port then is that client, by the way back
  // sealed into that Via's branch, else by the request that t noted under its branch tail (t
  // may be null), else by the Via below ours (left as they are when none names one).
  bool RelayedFrom(const MessageContext& m, const HTransaction* t, const Server& source,
                   StringEx* ip, int* port) const;
  // The request goes to where its request-URI's user was last accepted (RouterDirectory::
  // UserAddress), unless that is fromIp:fromPort, the client it came from; the leg noted in
  // t when given. False when there is no such client.
  bool ToUriUser(MessageContext& m, HTransaction* t, const StringEx& sender,
                 const StringEx& fromIp, int fromPort);
  // The current server request is not delivered: counted, one line per kind and source and
  // minute (head + Call-ID + " from " + sender + why), answered 481 unless ACK.
  void RefuseRequest(MessageContext& m, const char* kind, const char* head,
                     const StringEx& sender, const char* why);
  // Whether the current server request passed the balancer before: a Via value or a
  // Record-Route entry of ours toward `source`.
  bool CameThroughBalancer(const MessageContext& m, const Server& source) const;
  // For a second leg of t's Call-ID: the address of the client of the request's To user,
  // else of its request-URI user (UserAddress), not t's own client. False when there is none.
  bool LegOfUser(const MessageContext& m, const HTransaction& t, StringEx* ip, int* port,
                 std::string_view* user);
  // The current request goes to the client of its user (LegOfUser), logged; when opensLeg it
  // opens a second leg of t there (NoteLeg). False when there is no such client.
  bool ToLegOfUser(MessageContext& m, HTransaction& t, const StringEx& sender, bool opensLeg);
  // The current request opens a second leg of t toward DstAddress:DstPort: noted in t with
  // the request's From tag; the records keep their addresses (UriTarget).
  // user: the callee's user whose address the leg follows (empty: none).
  void NoteLeg(MessageContext& m, HTransaction& t, std::string_view user);
  // A leg follows its user's REGISTER accepted elsewhere since the leg was placed: the
  // dialog's client (first) or the second leg (the callee's user).
  void FollowUser(const MessageContext& m, HTransaction& t, const StringEx& sender, bool first);
  // Answers the current server request with `code reason` to its source. Not for ACK.
  void AnswerServerRequest(MessageContext& m, int code, const char* reason);

  RouterLog log_;
  RouterDirectory& directory_;
};
