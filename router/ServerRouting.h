// ServerRouting: the server-side routing of a router. It finds the client of a message that
// an upstream server sent (the qen-dst header, the transaction, the user records, the source
// of the client request an answer answers), measures the server's set-up time, follows its
// x-msl load report, creates the records of a dialog that a server starts (its requests:
// ServerRequests), has the headers rewritten for the client (HeaderRewrite) and hands the
// message to the send step (CallState).
// Internal to router/ (and its tests).
//
// Works on: the router's transactions, client-address and user records (under the tables'
// lock, which the router holds around each datagram), its directory and its log.
//
// Threads: the router thread only, inside Router::ProcessPacket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/StringEx.h"
#include "router/HTransaction.h"
#include "router/HeaderRewrite.h"
#include "router/RouterLog.h"

class CallState;
class ClientIpTable;
class HUser;
class LSocket;
class RouterDirectory;
class Server;
class ServerRequests;
class ThreadOwner;
class TransactionTable;
class UserTable;
struct MessageContext;
namespace siphead {
struct Name;
}

class ServerRouting {
 public:
  // Everything given is the router's; not owned, it outlives this.
  ServerRouting(TransactionTable& transactions, ClientIpTable& clientIps, UserTable& users,
                RouterLog log, const ThreadOwner& owner, RouterDirectory& directory,
                HeaderRewrite& rewrite, ServerRequests& requests, CallState& callState)
      : transactions_(transactions),
        clientIps_(clientIps),
        users_(users),
        log_(log),
        owner_(owner),
        directory_(directory),
        rewrite_(rewrite),
        requests_(requests),
        callState_(callState) {}
  ServerRouting(const ServerRouting&) = delete;
  ServerRouting& operator=(const ServerRouting&) = delete;

  // Routes a configured server's message to its client. False when it was not sent.
  bool ServerToClient(MessageContext& m);
  // The header rewriting toward the client (HeaderRewrite::RewriteToClient, for an answer
  // RewriteAnswerToClient), then the destination of an answer: the source of the request it
  // answers (RequestAnswered, else a stopped router's records); an answer under the
  // balancer's own Via whose request is not found goes nowhere (unless qen-dst names the
  // client). Under a client's Via without a record, the received address the balancer wrote.
  // False when the message must not be sent: an answer whose only Via was the balancer's, or
  // whose request is not found.
  bool RewriteToClient(MessageContext& m);

 private:
  // Set-up time of CurTransaction's call from the current server message ('a' for the quick
  // path, 'b' for the transaction lookup: the warning's tag); ends the measurement.
  void MeasureSetupTime(MessageContext& m, char tag);

  // With alg_insertvia above 1, for an answer: the client's public address that the balancer
  // wrote into the top Via's received and rport becomes the destination. Only an address a
  // client sent from (the dialog's, or one in the ClientDirectory) is taken. Router thread.
  void TargetAnswerByReceived(MessageContext& m);
  // The client request that an answer answers, by its top Via (top, read before the
  // rewriting): under the balancer's own Via toward the server, the source that the branch's
  // way back names (in *sealed unless the record of its tail is of that source), else the
  // record of the branch tail; under the client's Via, the record of its tail. Null when
  // none is found.
  const HTransaction::Request* RequestAnswered(const MessageContext& m,
                                               const HeaderRewrite::TopVia& top,
                                               HTransaction::Request* sealed) const;
  // Whether m answers a request of another source than the dialog's legs (a stranger's with
  // the Call-ID): such an answer does not move the dialog to its server.
  bool AnswersAnotherSource(const MessageContext& m, const HTransaction& t) const;
  // The answer goes where a stopped router's records say the request under ownVia (a Via
  // value of the balancer's own toward a server) came from; when they do not know it, it is
  // dropped (false, LogUnknownRequest).
  bool TargetForgottenSource(MessageContext& m, std::string_view ownVia) const;
  // An answer whose request is not known is dropped: counted, one line per source and minute.
  void LogUnknownRequest(const MessageContext& m) const;
  // The answer goes to the source of its request r, unless the server named the client
  // (qen-dst); a 2xx to a REGISTER or to a request that makes a dialog confirms r's users
  // there (ConfirmUsers), and a 2xx moves the dialog's client there (FollowAcceptedRequest).
  void TargetAnswerByRequest(MessageContext& m, const HTransaction::Request& r);
  // The server's 2xx to r, when r is the request of t's first leg that makes its dialog,
  // names the dialog's tags (HTransaction::LearnDialog).
  void LearnOwnDialog(const MessageContext& m, HTransaction& t,
                      const HTransaction::Request& r) const;
  // The server's 2xx accepted r: the leg whose request it is (or whose user r registers)
  // follows r's source (HTransaction::MoveClient).
  void FollowAcceptedRequest(const MessageContext& m, const HTransaction::Request& r);

  // head + the source + tail(), once per kind, source and minute (level 5).
  template <class Tail>
  void LogServerLine(const MessageContext& m, const char* head, int site, Tail tail) const;
  // The configured server that sent the message (by address, by the balancer's own Via on
  // top, by IP); null (logged) when none did. Sets m.OfServer.ExactServer.
  Server* SourceServer(MessageContext& m) const;
  // m.OfServer.DstAddress and m.OfServer.DstPort from qen-dst; DstPort 0 when absent or not valid
  // (logged).
  void ReadQenDst(MessageContext& m) const;
  // The quick paths that send with qen-dst alone: a provisional answer, and a message of a
  // dialog whose call has ended. An answer loses what it carries of the balancer's own
  // (HeaderRewrite::RewriteQuickToClient). True when sent on, whatever the send gave.
  bool SendProvisionalQuickly(MessageContext& m, Server& source, LSocket* sendSocket);
  bool SendAfterCallQuickly(MessageContext& m, Server& source, LSocket* sendSocket);
  // Sets m.CallId; false (logged, counted) when the message has none.
  bool ReadServerCallId(MessageContext& m) const;
  // The first server message with a User-Agent or Server decides alg_kelo.
  void LearnKelo(const MessageContext& m) const;
  // The destination that t (the Call-ID's transaction) and strictclientaddress give, the
  // set-up time and a server request's own target (RouteServerRequest); false when the
  // request must not be delivered.
  bool TargetByTransaction(MessageContext& m, HTransaction& t, const Server& source);
  // An answer topped by the balancer's own Via toward source goes to its request's source
  // (the way back its branch carries, else a stopped router's records); false (logged) when
  // neither knows it: the answer goes nowhere.
  bool TargetAnswerByOwnVia(MessageContext& m, const Server& source);
  // The destination by the user records (steps 9 to 13), else t's client; false (logged)
  // when none is found. An answer of no record (t null) takes a user only at the address its
  // client's Via names (ClientViaAddress). source: the server that sent it. step: the step
  // marker of ServerToClient's exception line.
  bool FindClientByUsers(MessageContext& m, const HTransaction* t, const Server& source,
                         int& step);
  // The address (received and rport as AnswerAddress reads them) that the client's Via of the
  // current answer names: the Via below the balancer's own toward source, else the top one.
  // False when there is none.
  bool ClientViaAddress(const MessageContext& m, const Server& source, StringEx* ip,
                        int* port) const;
  // The user lookups of the destination: To (or the dialog's caller in From), then
  // m.OfServer.OtherUser (request-URI user, Contact user), then From.
  void LookUpClientByTo(MessageContext& m, const HTransaction* t) const;
  void LookUpClientByName2(MessageContext& m) const;
  void LookUpClientByFrom(MessageContext& m) const;
  // For a request of no transaction that no record of the router delivers: the address where
  // the server last accepted its To user, else its request-URI user (the ClientDirectory).
  void LookUpClientInDirectory(MessageContext& m) const;
  void TakeUserClient(MessageContext& m, HUser* user) const;
  // name = the user of the header; false (logged: noneLine without a value, cutLine without
  // a user in it) when there is none.
  bool ReadUserOf(const MessageContext& m, StringEx& name, const siphead::Name& header,
                  const char* noneLine, const char* cutLine) const;
  // No destination: counted, and logged once the process runs for 5 s.
  void LogNoClient(const MessageContext& m) const;
  // The x-msl load report of m.CurServer, at most one step per 30 s.
  void FollowLoadReport(const MessageContext& m) const;
  // The records of a dialog that a server starts toward a client: transaction, client
  // address, user. step: the step marker of ServerToClient's exception line.
  HTransaction* MakeServerDialog(MessageContext& m, int& step);
  void MakeServerDialogUser(MessageContext& m, const HTransaction& t);
  // The record updates: the transaction's and the user's server and client address (not
  // for a request to the client its request-URI names).
  void UpdateServerTransaction(const MessageContext& m, HTransaction& t) const;
  void UpdateServerUserRecord(const MessageContext& m, HUser& user) const;

  TransactionTable& transactions_;
  ClientIpTable& clientIps_;
  UserTable& users_;
  RouterLog log_;
  const ThreadOwner& owner_;
  RouterDirectory& directory_;
  HeaderRewrite& rewrite_;
  ServerRequests& requests_;
  CallState& callState_;
};
