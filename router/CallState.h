// CallState: the last step of both routing directions. A message goes to a socket's send
// queue, and the current transaction's call state moves with it: set-up, connected and
// ended calls, their set-up and call times, the answer and call statistics of the server, of
// the process and of the client address (wrong calls, the quality figures).
// Internal to router/ (and its tests).
//
// Works on: the router's tables (the client-address records, under their Mutex, which the
// routing step holds), its main socket (RouterDirectory) and its log.
//
// Threads: the router thread only, inside the routing of a datagram.
#pragma once

#include <cstdint>

#include "foundation/StringEx.h"
#include "router/RouterLog.h"

class HIP;
class HTransaction;
class LSocket;
class RouterDirectory;
class RouterTables;
struct MessageContext;

class CallState {
 public:
  // Everything given is the router's; not owned, it outlives the call state.
  CallState(RouterTables& tables, RouterLog log, RouterDirectory& directory)
      : tables_(tables), log_(log), directory_(directory) {}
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
  void OnRegister(const MessageContext& m, HTransaction& t) const;
  void OnInvite(const MessageContext& m, HTransaction& t, uint32_t now) const;
  void OnSuccess(MessageContext& m, HTransaction& t, const StringEx& ip, uint32_t now,
                 bool inviteAnswer);
  // A failure answer, BYE or CANCEL ends t's call (only an INVITE's answer, a CANCEL during
  // set-up, after the answer only 408 and 481).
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

  RouterTables& tables_;
  RouterLog log_;
  RouterDirectory& directory_;
};
