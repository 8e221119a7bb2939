// RouterDirectory: a router's links to the rest of the process: the main socket and the router
// list that the main thread attaches, and the router's entries in the process's directories
// (its Call-IDs in the CallDirectory, its clients' addresses and accepted users in the
// ClientDirectory), which route a datagram that reaches another router to this one; and the
// addresses where the servers accepted the users of the router's clients (its Users
// records), where requests for them are delivered.
// Internal to router/ (and its tests).
//
// Threads: Attach, RunningMainSocket: any thread. The entries: the router thread (Release:
// the router thread, or once it has ended). The directories have their own locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "foundation/StringEx.h"
#include "router/HTransaction.h"
#include "router/RouterLog.h"

class LSocket;
class Router;
class TTListEx;
class UserTable;
struct MessageContext;

class RouterDirectory {
 public:
  // self: the router whose entries these are (the directories' key; never called); users:
  // its user records. Not owned; they outlive the directory.
  RouterDirectory(const Router& self, UserTable& users, RouterLog log)
      : self_(self), users_(users), log_(log) {}
  RouterDirectory(const RouterDirectory&) = delete;
  RouterDirectory& operator=(const RouterDirectory&) = delete;

  // Where the router keeps its main socket (every message for a client leaves from it) and
  // its router list (with a single router the Call-ID directory stays empty). Not owned: the
  // main-thread object detaches its routers (nulls) before it goes; they are used only while
  // a main thread runs (CurrentMainThread).
  void Attach(const std::atomic<LSocket*>* mainSocket, const std::atomic<TTListEx*>* routers);
  // The socket in the attached main-socket slot while a main thread runs, else null.
  LSocket* RunningMainSocket() const;

  // Enters a Call-ID of the router's transactions in the CallDirectory, so that a server's
  // message of that dialog without a usable qen-node finds this router; only while the
  // process runs two routers or more. ForgetCallId takes it out again when the record goes.
  void EnterCallId(const StringEx& callId);
  void ForgetCallId(const StringEx& callId);
  // Enters a client address (and the user accepted there; empty: the address only) in the
  // ClientDirectory.
  // serial, registered: the request that placed the user (ClientDirectory::Enter).
  void EnterClient(std::string_view ip, int port, std::string_view user, uint32_t now,
                   uint64_t serial = 0, bool registered = false);
  // Enters the current client request's source address in the process's ClientDirectory (a
  // new dialog record or a REGISTER; never per datagram); its user goes in only once the
  // server accepts it (ConfirmUsers). Router thread.
  void NoteClient(MessageContext& m);
  // Where the user's requests are delivered: the address the server last accepted it from
  // (the ClientDirectory, else this router's record). False when none is known.
  // *registerSerial (optional): the order of the user's REGISTER accepted there; 0 when a
  // dialog placed it (another device of a shared user may have), or the order is unknown.
  bool UserAddress(std::string_view name, StringEx* ip, int* port,
                   uint64_t* registerSerial = nullptr) const;
  // A server's 2xx to the client request r (a REGISTER or a request that makes a dialog): the
  // user records r named are delivered to r's source from now on, in this router and the
  // ClientDirectory. Router thread.
  void ConfirmUsers(const MessageContext& m, const HTransaction::Request& r);
  // Takes the router out of both directories, once: its Call-IDs go; its clients' addresses
  // and accepted users stay known without it (a reset keeps where each is delivered).
  void Release();

 private:
  const Router& self_;
  UserTable& users_;
  RouterLog log_;
  std::atomic<bool> inCalls_{false};    // some Call-ID was entered in the CallDirectory
  std::atomic<bool> inClients_{false};  // some client was entered in the ClientDirectory
  std::atomic<const std::atomic<LSocket*>*> mainSocket_{nullptr};
  std::atomic<const std::atomic<TTListEx*>*> routerList_{nullptr};
};
