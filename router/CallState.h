// CallState: the last step of both routing directions. A message goes to a socket's send
// queue, and the current transaction's call state moves with it: set-up, connected and
// ended calls, their set-up and call times, the answer and call statistics of the server, of
// the process and of the client address (wrong calls, the quality figures).
// Internal to router/ (and its tests).
//
// Works on: the router's client-address records (under the tables' lock, which the routing
// step holds), its main socket (RouterDirectory) and its log.
//
// Threads: the router thread only, inside the routing of a datagram.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/StringEx.h"
#include "router/RouterLog.h"

class ClientIpTable;
class HIP;
class HTransaction;
class LSocket;
class RouterDirectory;
struct MessageContext;

class CallState {
 public:
  // Everything given is the router's; not owned, it outlives the call state.
  CallState(ClientIpTable& clientIps, RouterLog log, RouterDirectory& directory)
      : clientIps_(clientIps), log_(log), directory_(directory) {}
  CallState(const CallState&) = delete;
  CallState& operator=(const CallState&) = delete;

  // Sends m's datagram to ip:port from socket (null: the running main socket) and moves the
  // call state of m.CurTransaction and the statistics with it. False when nothing was sent.
  bool SendAndUpdateCallState(MessageContext& m, LSocket* socket, const StringEx& ip, int port);

 private:
  // The message grew past one datagram: counted and logged, not sent.
  bool GrewTooLong(const MessageContext& m) const;
  // The call state of t after the message and the statistics it moves (ip: the
  // destination).
  void UpdateCallState(MessageContext& m, HTransaction& t, const StringEx& ip);
  // The server's ACK names t's dialog (HTransaction::DialogKey) once.
  void LearnDialog(const MessageContext& m, HTransaction& t, std::string_view method) const;
  // The current client message comes from t's client: its address, and t's dialog tags once
  // they are known.
  bool FromCallsClient(const MessageContext& m, const HTransaction& t) const;
  // A server's answer (CSeq `method`) to a client's BYE or CANCEL ends t's call.
  bool EndsByAnswer(const MessageContext& m, const HTransaction& t, std::string_view method) const;
  void OnRegister(const MessageContext& m, HTransaction& t) const;
  void OnInvite(const MessageContext& m, HTransaction& t, uint32_t now) const;
  void OnSuccess(MessageContext& m, HTransaction& t, const StringEx& ip, uint32_t now,
                 bool inviteAnswer);
  // A failure answer to an INVITE, or a BYE or CANCEL as it passes (the server's own, or one
  // from the call's client), ends t's call (a CANCEL only during set-up; once answered, only
  // 408 and 481 to an INVITE); a server's failure answer only to the leg's own INVITE (its own
  // tag, when known).
  bool EndsCall(const MessageContext& m, const HTransaction& t, bool inviteAnswer) const;
  void OnCallEnd(const MessageContext& m, HTransaction& t, const StringEx& ip, uint32_t now);
  // A BYE that finds no call on record (t: its record, or null): the call of a stopped
  // router's records (ForgottenCalls) is counted finished, once.
  void EndForgottenCall(const MessageContext& m, HTransaction* t) const;
  // A call of `seconds` from the client of rec: too short ones count as wrong calls.
  void CountWrongCall(const MessageContext& m, HIP& rec, const StringEx& ip,
                      uint32_t seconds) const;
  // A server's answer: its answer ticks and counts.
  void NoteServerAnswer(const MessageContext& m, const HTransaction& t, uint32_t now) const;
  // The client's calls count in the quality figures (not past fw_maxsubswroncallstats).
  bool CountedInQuality(const MessageContext& m) const;

  ClientIpTable& clientIps_;
  RouterLog log_;
  RouterDirectory& directory_;
};
