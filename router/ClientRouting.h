// ClientRouting: the client-side routing of a router. For a client's message it reads the
// Call-ID and tells the self-check apart, runs the eight lookups that find an existing
// binding (the Call-ID's transaction, the client address, the users, the fixed routes), keeps
// the server found or has one chosen (ServerChoice), makes the records that bind a new
// dialog, its client address and its users to the server, runs the firewall step
// (ClientFirewall), updates the records, has the headers rewritten (HeaderRewrite) and hands
// the message to the send step (CallState).
// Internal to router/ (and its tests).
//
// Works on: the router's transactions, client-address and user records and their quota per
// client address (under the tables' lock, which the router holds around each datagram), its
// directory and its log.
//
// Threads: the router thread only, inside Router::ProcessPacket.
#pragma once

#include <cstdint>

#include "foundation/StringEx.h"
#include "router/MessageContext.h"
#include "router/RouterLog.h"

class CallState;
class ClientFirewall;
class ClientIpTable;
class HeaderRewrite;
class HUser;
class RecordQuota;
class RouterDirectory;
class RouterTestPeer;
class Server;
class ServerChoice;
class ThreadOwner;
class TransactionTable;
class UserTable;

class ClientRouting {
 public:
  // Everything given is the router's; not owned, it outlives this.
  ClientRouting(TransactionTable& transactions, ClientIpTable& clientIps, UserTable& users,
                RecordQuota& quota, RouterLog log, const ThreadOwner& owner, ServerChoice& choice,
                ClientFirewall& firewall, RouterDirectory& directory, HeaderRewrite& rewrite,
                CallState& callState)
      : transactions_(transactions),
        clientIps_(clientIps),
        users_(users),
        quota_(quota),
        log_(log),
        owner_(owner),
        choice_(choice),
        firewall_(firewall),
        directory_(directory),
        rewrite_(rewrite),
        callState_(callState) {}
  ClientRouting(const ClientRouting&) = delete;
  ClientRouting& operator=(const ClientRouting&) = delete;

  // Routes a client's message to its server. False when it was not sent.
  bool ClientToServer(MessageContext& m);
  // The server choice (ServerChoice::Choose, which refreshes a stale usable list first).
  void ChooseServer(MessageContext& m, bool force);

#ifdef QEN_TEST_BUILD
  friend class ::RouterTestPeer;  // tests/support: the run of client-address hits
#endif

 private:
  // The lines that show the whole message, once per kind, source and minute.
  void LogFromMessage(const MessageContext& m, int level, const char* head, int site) const;
  // False (logged per source, counted) for an answer that cannot answer a request of the
  // balancer: alg_insertvia above 1 puts the balancer's Via on every request it sends a
  // client, and the answer's top Via is not that one.
  bool AnswersOwnRequest(const MessageContext& m) const;
  // Sets m.CallId; false (logged) when the message has none.
  bool ReadClientCallId(MessageContext& m) const;
  // The main thread's self-check REGISTER from an own address: noted, not routed.
  bool IsSelfCheck(const MessageContext& m) const;
  // A lookup found `server` by `by`: it becomes m.CurServer, unless a new dialog would stay
  // below the usable or trial priority (then a fresh choice follows).
  void NoteFound(MessageContext& m, Server* server, ::FoundBy by, bool sticky, const char* what,
                 const StringEx& key) const;
  // The lookups 1 to 8. Each reads what it needs, finds the record and notes its server;
  // the user lookups are false (logged, counted) for a user of block_user.
  void LookUpTransaction(MessageContext& m);
  void LookUpClientIp(MessageContext& m);
  bool LookUpUserName(MessageContext& m);
  bool LookUpUserName2(MessageContext& m);
  // The user table's record of `name`; one bound to a server names it (found by `by`, logged
  // as `what`).
  HUser* FindUser(MessageContext& m, const StringEx& name, ::FoundBy by, const char* what);
  void LookUpFixedCaller(MessageContext& m);
  void LookUpCalledUser(MessageContext& m);
  void LookUpFixedCalled(MessageContext& m);
  void LookUpClientIpLow(MessageContext& m);
  // False (logged, counted) when user is listed in block_user; setting names the check.
  bool PassesBlockUser(const MessageContext& m, const StringEx& user, const char* setting) const;
  // A server removed from the settings keeps only the running dialogs it has.
  void LeaveRemovedServer(MessageContext& m);
  // Keeps the server found or chooses one (ChooseServer); false (logged) when there is none.
  bool KeepOrChooseServer(MessageContext& m);
  // A new call on server s that a lookup made sticky is chosen for again.
  bool ChoosesAgainForNewCall(const Server& s) const;
  // Whether the client's address may have a new dialog: false (logged, counted in Blocks)
  // when it holds its bound of transactions that no server accepted (RecordQuota).
  bool RoomForNewDialog(const MessageContext& m) const;
  // A new dialog's records: transaction, client address, users; false for a blocked user.
  // op: the step marker of ClientToServer's exception line.
  bool MakeRecords(MessageContext& m, int& op);
  void MakeTransaction(MessageContext& m);
  void MakeClientIpRecord(MessageContext& m);
  bool MakeUserRecord(MessageContext& m);
  bool MakeUser2Record(MessageContext& m);
  // Null (logged) when the client's address holds its bound of users no server accepted.
  HUser* MakeUser(const MessageContext& m, const StringEx& name);
  // The record updates after the firewall step: the transaction's server (its client address
  // moves only with the server's acceptance, ServerRouting), the client-address record's
  // server (a new dialog only), the user records.
  void UpdateTransaction(MessageContext& m, uint32_t now, const StringEx& typeText);
  void UpdateClientIpRecord(MessageContext& m, uint32_t now, bool knownDialog,
                            const StringEx& typeText);
  void UpdateUserRecords(MessageContext& m, uint32_t now);
  // A client request's source and the user records it named, under its branch tail in the
  // transaction (HTransaction::NoteRequest): its answers go there.
  void NoteRequestSource(MessageContext& m);
  void UpdateUserRecord(const MessageContext& m, HUser* user, uint32_t now, const char* kind,
                        bool logServer) const;

  TransactionTable& transactions_;
  ClientIpTable& clientIps_;
  UserTable& users_;
  RecordQuota& quota_;  // what each client address holds that no server accepted
  RouterLog log_;
  const ThreadOwner& owner_;
  ServerChoice& choice_;
  ClientFirewall& firewall_;
  RouterDirectory& directory_;
  HeaderRewrite& rewrite_;
  CallState& callState_;
  StringEx RunIp;  // client address of the current run of client-address hits
  int RunCount = 0;
};
