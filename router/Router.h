// Router: one routing thread with its receive queue and its tables of transactions, users and
// client addresses. Public: the main thread creates, numbers and stops routers; the UDP
// receive loops hand datagrams to them (AddPacket); the admin console reads their status and
// walks their tables.
//
// Threads:
//  - AddPacket: any receive thread, concurrently with each other and with the router thread.
//  - Init, Number, RefreshRequested, Stop: the main thread (Stop from any thread).
//  - Everything else, the per-message context and the tables: the router thread only. Another
//    thread (the admin console) that reads or changes the tables, their records or
//    FirewallList holds TableMutex for the whole walk and walks with MSL::ForEach, never with
//    the tables' shared cursor.
//  Test builds check the router thread at the entry of the loop's passes and the routing,
//  choice, firewall and clean-up steps (AssertRouterThread): the thread that runs Execute, or,
//  for a router driven without its thread (Init(false)), the thread that made it.
//
// Concerns: the server choice (ServerChoice), the clean-up of the tables (RecordCleanup) and
// the client firewall (ClientFirewall) are objects of their own that the router owns and
// calls from its steps; each keeps its own state and works on the router's tables.
//
// Ownership: routers are held by std::shared_ptr. The router owns its thread, its queues with
// every pooled Packet, its tables with their records, UsableServers (the list, not the
// servers) and FirewallList. The destructor stops and joins the thread (call it from any
// thread but the router's own; a thread that may hang is waited for with WaitFinished first).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "foundation/MyMutex.h"
#include "foundation/StringEx.h"
#include "foundation/TListEx.h"
#include "foundation/TStringListEx.h"
#include "foundation/ThreadOwner.h"
#include "foundation/WakeBatch.h"
#include "platform/Thread.h"
#include "router/ClientFirewall.h"
#include "router/HIP.h"
#include "router/HTransaction.h"
#include "router/HUser.h"
#include "router/MSL.h"
#include "router/MessageContext.h"
#include "router/RecordCleanup.h"
#include "router/RouterLog.h"
#include "router/RouterTypes.h"
#include "router/ServerChoice.h"
#include "udp/Packet.h"

class LSocket;
class RouterTestPeer;
class Server;
class TTListEx;
namespace siphead {
struct Name;
}

class Router {
 public:
  // Not running yet: Init sets it up and starts its thread. All texts empty, Number 0.
  Router();
  // Stops the thread and joins it, then releases what the router still holds.
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Sets the router up (lock, queues, tables, usable servers, BYE template) and starts its
  // thread. Main thread, once, right after construction. With startThread false nothing runs:
  // the caller drives the router with RunPass / ProcessOneBatch (tests).
  void Init(bool startThread = true);

  // What the main thread gives every router it makes or lists, before the router sends
  // anything: where it keeps its main socket (every message for a client leaves from it) and
  // its router list (with a single router the Call-ID directory stays empty). Not owned: the
  // main-thread object detaches its routers (nulls) before it goes. A router uses them only
  // while a main thread runs (CurrentMainThread). Any thread.
  void Attach(const std::atomic<LSocket*>* mainSocket, const std::atomic<TTListEx*>* routers);
  // The socket in the attached main-socket slot while a main thread runs, else null. Any
  // thread.
  LSocket* RunningMainSocket() const;

  // Queues a copy of the datagram. Any receive thread. False when the router is stopping or
  // released, or the queue overflowed (then the whole queue and this datagram are dropped).
  bool AddPacket(const ::Packet& packet);

  // AddPacket calls made inside one on their thread wake their routers when it ends: a
  // receive loop wraps each batch in one. The main thread keeps every router until the
  // receive threads have ended.
  using WakeBatch = ::WakeBatch<Router>;
  friend class ::WakeBatch<Router>;
  // The router's concerns (members below) use its tables, log lines and thread check.
  friend class ::ServerChoice;
  friend class ::RecordCleanup;
  friend class ::ClientFirewall;
#ifdef QEN_TEST_BUILD
  friend class ::RouterTestPeer;  // tests/support: the private router-thread state
#endif

  // The router is to stop: its thread leaves its loop at the next check and releases.
  // Any thread; idempotent.
  void Stop();
  // The usable list is to be rebuilt (new weights of the health evaluation): sets
  // RefreshRequested and ends an idle wait, so that the next call already finds the new list.
  // Any thread.
  void RequestRefresh();
  // Ends an idle wait, so that the loop looks at its queue and the stop flags at once (after
  // a datagram was queued, or StopRequested was set). Any thread.
  void Wake();

  // Frees the tables, the queues and their pooled packets, once. Router thread, or once its
  // thread has ended (the end of the thread body does it). Safe against concurrent AddPacket
  // calls (refused afterwards) and admin walks (they find no tables: test for null). What is
  // still queued or left of the batch in hand is handed on first (HandOnUnprocessed).
  void ReleaseResources();
  // Closes the queue (AddPacket refuses from now on) and hands every datagram that it holds
  // and the rest of the batch in hand back to the receive side (DatagramSink::Requeue), so
  // that a router stopped by a reset loses nothing it took; what nobody takes is counted in
  // Errors and logged. Once; router thread, or once its thread has ended.
  void HandOnUnprocessed();
  // HandOnUnprocessed has run: the router takes no more datagrams and holds none. Any thread.
  bool HandedOn() const { return handedOn_.load(); }

  // Waits up to ms (real time) for the thread body to have ended; true when it has, or when
  // no thread was started.
  bool WaitFinished(uint32_t ms);
  // The thread body has ended (or none was started and the router is released).
  bool Finished() const { return finished_.load(); }

  // Whether a transaction of this router has `server` as its upstream. Any thread but the
  // router's; takes TableMutex in slices (WalkInSlices).
  bool HoldsDialogsOf(const Server* server);

  // Visits the records of one of the tables (&Router::Transactions, &Router::ClientIps or
  // &Router::Users) from a thread other than the router's, in walk order, holding TableMutex
  // for at most kWalkSliceUs at a time and pausing between slices, so that a datagram waits
  // for the walk one slice at most however big the table. visit(key, record) runs with the
  // lock held and returns false to end the walk. Records that the router erases between
  // slices are not met; records it adds are met at the end. Ends when the tables are
  // released.
  template <class T, class Visit>
  void WalkInSlices(std::unique_ptr<MSL<T*>> Router::*table, Visit&& visit);
  static constexpr int64_t kWalkSliceUs = 1000;
  static constexpr uint32_t kWalkPauseUs = 100;

  // "node: <s>, transactions: <t>, ip: <i>, users: <u>, servers: <c>/<a>/<e>,
  //  firewalls: <f>, recv queue: <r>/<p>". Any thread; takes TableMutex.
  StringEx GetStatusText();
  // "Router <Number> <code>"
  StringEx GetObjInfo(int code) const;

  // --- the router loop, exposed as a seam for driving a router without its thread ---

  enum class PassResult { Processed, Copied, Idle };
  // One pass of the loop: process the batch in hand, else take the queued datagrams into the
  // processing list, else an idle pass. Router thread (or the test that drives the router).
  PassResult RunPass();
  // Takes the queued datagrams and processes them; returns how many were processed.
  int ProcessOneBatch();

#ifdef QEN_TEST_BUILD
  // Test seam: when set (before Init), each datagram is handed to it instead of ProcessPacket.
  std::function<void(Router&, ::Packet&)> ProcessHook;
  // Test seam: a copy of the context of the last datagram ProcessPacket took (its record
  // pointers may be stale once the tables changed). Router thread.
  MessageContext& LastMessageForTests() { return lastMessage_; }
#endif

  // --- routing steps (router thread) ---

  // Intake and routing of one datagram of ProcList: makes its MessageContext and runs the
  // intake steps below, then ServerToClient or ClientToServer. Called with TableMutex held.
  void ProcessPacket(::Packet* packet);
  // Sets m.MessageType from the datagram's start line and counts it.
  void ClassifyMessage(MessageContext& m);
  bool ClientToServer(MessageContext& m);
  // The header rewriting of ClientToServer toward CurServer: qen-src and qen-node, the Route
  // naming the balancer, Record-Route, Via. Needs Packet and CurServer.
  // False when the message must not be sent: an answer whose only Via was the balancer's.
  bool RewriteToServer(MessageContext& m);
  // The server choice (ServerChoice::Choose).
  void ChooseServer(MessageContext& m, bool force) { choice_.Choose(m, force); }
  // Rebuilds UsableServers and its figures (ServerChoice::RebuildUsable), then runs Cleanup.
  // Takes TableMutex.
  void RefreshUsableServers(const MessageContext* inHand = nullptr);
  // One slice of the clean-up run (RecordCleanup::Run): expires transactions (time-out BYEs
  // for unanswered and hung calls) and, at most every 15 minutes, client-address and user
  // records and ended FirewallList entries. The records of the message in hand are spared.
  void Cleanup(const MessageContext* inHand = nullptr) { cleanup_.Run(inHand); }
  // A clean-up run has slices left. Router thread.
  bool CleanupPending() const { return cleanup_.Pending(); }
  // The longest idle wait of the router loop (process clock); after one that ran out, the
  // idle duties (pools given back).
  static constexpr uint32_t kIdleWaitMs = 1000;

  // --- client firewall (ClientFirewall) ---

  // The firewall step of ClientToServer (ClientFirewall::Check). Router thread.
  void CheckFirewall(MessageContext& m) { firewall_.Check(m); }
  // ClientFirewall::Blocks. Any thread; takes TableMutex.
  bool FirewallBlocks(const StringEx& ip, int* index = nullptr) const {
    return firewall_.Blocks(ip, index);
  }
  // Admin "fwblock", "fwallow", "fwallow all" (ClientFirewall::Block, Allow, AllowAll). Any
  // thread (AllowAll: any but the router's); take TableMutex.
  void FirewallBlock(const StringEx& ip, int hours) { firewall_.Block(ip, hours); }
  void FirewallAllow(const StringEx& ip) { firewall_.Allow(ip); }
  void FirewallAllowAll() { firewall_.AllowAll(); }

  bool ServerToClient(MessageContext& m);
  bool SendAndUpdateCallState(MessageContext& m, LSocket* socket, const StringEx& ip, int port);
  // Rewrites Route, Record-Route and Via of a server's message for its client; may replace
  // the destination (DstAddress, DstPort) by the top Via's received address. Needs CurServer.
  // False when the message must not be sent: an answer whose only Via was the balancer's.
  bool RewriteToClient(MessageContext& m);
  // Logs (level 3, at most once per source address and minute) that the current answer had
  // no Via left once the balancer's own was removed, and counts it in Errors.
  void LogNoViaLeft(MessageContext& m);
  // Set-up time of CurTransaction's call from the current server message ('a' for the quick
  // path, 'b' for the transaction lookup: the warning's tag); ends the measurement.
  void MeasureSetupTime(MessageContext& m, char tag);

  // Enters a Call-ID of Transactions in the process's CallDirectory, so that a server's
  // message of that dialog without a usable qen-node finds this router; only while the
  // process runs two routers or more. ForgetCallId takes it out again when the record goes.
  // Router thread.
  void EnterCallId(const StringEx& callId);
  void ForgetCallId(const StringEx& callId);

  // Enters the current client request's source address in the process's ClientDirectory (a
  // new dialog record or a REGISTER; never per datagram); its user goes in only once the
  // server accepts it (ConfirmUsers). Router thread.
  void NoteClient(MessageContext& m);
  // The client a server's request goes to when neither qen-dst nor the transaction rules have
  // chosen one: the address its request-URI names, when a client used it; for a second leg
  // of t's Call-ID (a request that passed the balancer before) the client of its user, and
  // later the requests of that leg's dialog from the caller's side (UriTarget set, the leg
  // noted in t). A request that a known dialog does not own is refused here. t: the
  // Call-ID's transaction or null; source: the server that sent it. False when the request
  // must not be delivered (logged, and answered unless ACK). Router thread, a step of
  // ServerToClient.
  bool RouteServerRequest(MessageContext& m, HTransaction* t, const Server& source);
  // RouteServerRequest for a request of t's Call-ID; sender: the request's source address
  // for the log lines; named:port is the client address its request-URI names (empty: none
  // a client used).
  bool RouteDialogRequest(MessageContext& m, HTransaction& t, const Server& source,
                          const StringEx& sender, const StringEx& named, int port);
  // Whether the current server request passed the balancer before: a Via value or a
  // Record-Route entry of ours toward `source`.
  bool CameThroughBalancer(const MessageContext& m, const Server& source) const;
  // For a second leg of t's Call-ID: the address of the client of the request's To user,
  // else of its request-URI user (UserAddress), not t's own client. False when there is none.
  bool LegOfUser(const MessageContext& m, const HTransaction& t, StringEx* ip, int* port,
                 std::string_view* user);
  // The current request opens a second leg of t toward DstAddress:DstPort: noted in t with
  // the request's From tag; the records keep their addresses (UriTarget).
  // user: the callee's user whose address the leg follows (empty: none).
  void NoteLeg(MessageContext& m, HTransaction& t, std::string_view user);
  // The leg's requests from the caller's side go where its callee's user was last accepted.
  void FollowLegUser(const MessageContext& m, HTransaction& t, const StringEx& sender);
  // Where the user's requests are delivered: the address the server last accepted it from
  // (the ClientDirectory, else this router's record). False when none is known.
  bool UserAddress(std::string_view name, StringEx* ip, int* port) const;
  // A server's 2xx to the client request r (a REGISTER or a request that makes a dialog): the
  // user records r named are delivered to r's source from now on, in this router and the
  // ClientDirectory.
  void ConfirmUsers(const MessageContext& m, const HTransaction::Request& r);
  // Answers the current server request with `code reason` to its source. Not for ACK.
  void AnswerServerRequest(MessageContext& m, int code, const char* reason);
  // For an answer that carries (index 1) or carried (index 0, after its removal) the
  // balancer's own Via toward the server: the client address that the Via value at `index`
  // names, when a client used it, becomes the destination. Router thread.
  void TargetAnswerByVia(MessageContext& m, int index);
  // With alg_insertvia above 1, for an answer: the client's public address that the balancer
  // wrote into the top Via's received and rport becomes the destination. Only an address a
  // client sent from (the dialog's, or one in the ClientDirectory) is taken. Router thread.
  void TargetAnswerByReceived(MessageContext& m);
  // The answer goes to the source of its request r, unless the server named the client
  // (qen-dst); a 2xx to a REGISTER or to a request that makes a dialog confirms r's users
  // there (ConfirmUsers).
  void TargetAnswerByRequest(MessageContext& m, const HTransaction::Request& r);

  // Runs the next slice of a clean-up run in progress; refreshes the usable list and cleans
  // up when the evaluation asked for it or the list is older than three evaluation periods.
  // Router thread; takes TableMutex.
  void RefreshIfDue();

  // Listed servers above Bad at the usable list's last rebuild (the clean-up's switch of
  // routing by client address). TableMutex.
  int ServersAboveBad() const { return choice_.ServersAboveBad; }
  // The draws of the server choice (ServerChoice::NextRandom, SeedRandom). Router thread.
  int NextRandom() { return choice_.NextRandom(); }
  void SeedRandom(uint64_t seed) { choice_.SeedRandom(seed); }

  // --- fields ---

  // Guards the three tables with their records, FirewallList, UsableServers and the figures
  // of the usable list. Taken by the router around each datagram and each refresh/clean-up,
  // and by the admin console's list and firewall commands. Recursive: routing steps that take
  // it again pass.
  mutable std::recursive_mutex TableMutex;

  std::unique_ptr<TListEx> UsableServers;            // Server*, once per unit of weight; not owning
  std::unique_ptr<MSL<HTransaction*>> Transactions;  // by Call-ID
  std::unique_ptr<MSL<HIP*>> ClientIps;              // by client IP text
  std::unique_ptr<MSL<HUser*>> Users;                // by user name
  // Blocked client IP texts, sorted, duplicates ignored; each entry's IntObject is the
  // blocked-until deadline as a plat::Tick64 value (0 = released), so long blocks never wrap.
  std::unique_ptr<TStringListEx> FirewallList;
  std::atomic<uint8_t> StopFlag{0};
  std::atomic<uint8_t> Released{0};
  std::unique_ptr<TListEx> RecvList;  // owned Packet* pool: the receive queue; RecvListMutex
  std::atomic<int> RecvUsed{0};       // queued entries of RecvList; written under RecvListMutex
  std::atomic<int> ProcUsed{0};       // entries of ProcList to process; router thread writes
  std::unique_ptr<MyMutex> RecvListMutex;  // "recvlistmutex"; made by Init, freed with the router
  // The router's live 1-based position in the main thread's router list; 0 until it is listed.
  std::atomic<int> Number{0};
  // Blocked-router detection; atomics, relaxed: lost updates only shift the detection.
  std::atomic<int> AddCount{0};
  std::atomic<int> BlockedStrikes{0};
  std::atomic<int> Step{0};  // progress marker of the router loop and the routing steps
  std::atomic<uint32_t> LastProcessTick{0};  // last processed datagram or idle pass
  std::atomic<uint8_t> RefreshRequested{0};  // set by the health evaluation
  std::atomic<int> Serial{0};                // from RouterSerialCounter at Init

 private:
  // --- intake steps of ProcessPacket, in their order; false: the datagram is dropped ---

  // "EVENT, recv from ..." at level 7.
  void LogReceived(const MessageContext& m) const;
  // Sets m.FromServer (and m.ViaServer for an answer topped by the balancer's own server Via)
  // from the side hint, the source address and the socket; *requestOnServerSocket: a
  // request that arrived on a server's socket. False: an answer with the balancer's own
  // server Via from an address that is no server's.
  bool DecideSide(MessageContext& m, bool* requestOnServerSocket);
  // The level 3 lines about a datagram on a socket of the other side.
  void LogSocketMismatch(const MessageContext& m) const;
  // Too short, a client's request on a server socket, a zero byte or (a client's) a bare CR
  // or LF in the head: dropped.
  bool PassesShape(const MessageContext& m, bool requestOnServerSocket) const;
  // A client's datagram: block_ip, then the dynamic firewall list.
  bool PassesBlockIp(const MessageContext& m);
  bool PassesFirewallList(const MessageContext& m);
  // The [stringrewrite] rules, on every datagram; Content-Length follows the body.
  void ApplyRewriteRules(MessageContext& m);
  // A client's datagram: a suspicious user agent (fw_enable above 1), then block_str; the
  // balancer's own lines that the client wrote go.
  bool PassesUserAgent(const MessageContext& m);
  bool PassesBlockStr(MessageContext& m);
  // A request without hops left is answered 483 (an ACK is not) and dropped.
  bool HasHopsLeft(const MessageContext& m) const;
  // Counts routing results that failed in a row; warns past 3000.
  void CountRouteResult(const MessageContext& m, bool routed);

  // --- steps of ClientToServer, in their order ---

  // The lines that show the whole message, once per kind, source and minute.
  void LogFromMessage(const MessageContext& m, int level, const char* head, int site) const;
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
  // A new dialog's records: transaction, client address, users; false for a blocked user.
  // op: the step marker of ClientToServer's exception line.
  bool MakeRecords(MessageContext& m, int& op);
  void MakeTransaction(MessageContext& m);
  void MakeClientIpRecord(MessageContext& m);
  bool MakeUserRecord(MessageContext& m);
  bool MakeUser2Record(MessageContext& m);
  HUser* MakeUser(const MessageContext& m, const StringEx& name);
  // The record updates after the firewall step: server and client address of the
  // transaction, the client-address record's server (a new dialog only), the user records.
  void UpdateTransaction(MessageContext& m, uint32_t now, const StringEx& typeText);
  void UpdateClientIpRecord(MessageContext& m, uint32_t now, bool knownDialog,
                            const StringEx& typeText);
  void UpdateUserRecords(MessageContext& m, uint32_t now);
  // A client request's source and the user records it named, under its branch tail in the
  // transaction (HTransaction::NoteRequest): its answers go there.
  void NoteRequestSource(MessageContext& m);
  void UpdateUserRecord(const MessageContext& m, HUser* user, uint32_t now, const char* kind,
                        bool logServer) const;

  // --- steps of ServerToClient, in their order ---

  // head + the source + tail(), once per kind, source and minute (level 5).
  template <class Tail>
  void LogServerLine(const MessageContext& m, const char* head, int site, Tail tail) const;
  // The configured server that sent the message (by address, by the balancer's own Via on
  // top, by IP); null (logged) when none did.
  Server* SourceServer(const MessageContext& m) const;
  // m.DstAddress and m.DstPort from qen-dst; DstPort 0 when absent or not valid (logged).
  void ReadQenDst(MessageContext& m) const;
  // The quick paths that send with qen-dst alone: a provisional answer, and a message of a
  // dialog whose call has ended.
  void SendProvisionalQuickly(MessageContext& m, Server& source, LSocket* sendSocket);
  void SendAfterCallQuickly(MessageContext& m, Server& source, LSocket* sendSocket);
  // Sets m.CallId; false (logged, counted) when the message has none.
  bool ReadServerCallId(MessageContext& m) const;
  // The first server message with a User-Agent or Server decides alg_kelo.
  void LearnKelo(const MessageContext& m) const;
  // The destination that t (the Call-ID's transaction) and strictclientaddress give, the
  // set-up time and a server request's own target (RouteServerRequest); false when the
  // request must not be delivered.
  bool TargetByTransaction(MessageContext& m, HTransaction& t, const Server& source);
  // An answer topped by the balancer's own Via toward source goes to the Via below's client.
  void TargetAnswerByOwnVia(MessageContext& m, const Server& source);
  // The destination by the user records (steps 9 to 13), else t's client; false (logged)
  // when none is found. step: the step marker of ServerToClient's exception line.
  bool FindClientByUsers(MessageContext& m, const HTransaction* t, int& step);
  // The user lookups of the destination: To (or the dialog's caller in From), then
  // m.UserName2 (request-URI user, Contact user), then From.
  void LookUpClientByTo(MessageContext& m, const HTransaction* t) const;
  void LookUpClientByName2(MessageContext& m) const;
  void LookUpClientByFrom(MessageContext& m) const;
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

  // --- steps of SendAndUpdateCallState ---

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
  // A call of `seconds` from the client of rec: too short ones count as wrong calls.
  void CountWrongCall(const MessageContext& m, HIP& rec, const StringEx& ip,
                      uint32_t seconds) const;
  // A server's answer: its answer ticks and counts.
  void NoteServerAnswer(const MessageContext& m, const HTransaction& t, uint32_t now) const;
  // The client's calls count in the quality figures (not past fw_maxsubswroncallstats).
  bool CountedInQuality(const MessageContext& m) const;

  // The thread body.
  void Execute();
  // Test builds: aborts, naming step, when called off the router's thread (see the header).
  void AssertRouterThread(const char* step) const { owner_.AssertOwned(step); }
  // AddPacket's steps. Counts the adds against the last processed datagram; a router that
  // has processed nothing for a minute while datagrams keep coming names itself in
  // RouterToReset (once). op: the step marker of AddPacket's exception line.
  void DetectBlockedRouter(int& op);
  // Copies packet into the next free entry of RecvList (a new one when all are in use);
  // false when the queue is closed or full (then it is emptied). RecvListMutex held.
  bool QueueCopy(const ::Packet& packet, int& op);
  // All `n` entries in use (`used`): whether one more may be added (logged when not, and when
  // the queue reaches its warning size); a full queue runs the flood check.
  bool RoomForOneMore(int used, int n);
  // Flood check over the queue; RecvListMutex held. Blocks at most one address per call.
  void BlockFloodingIp();
  // An address the flood check never blocks: listed in fw_noblockiplist, a configured
  // server's address or an own address.
  static bool IsFloodExempt(const StringEx& ip, const StringEx& noBlockList);
  // Takes the queued datagrams into ProcList (the loop's copy step).
  void TakeQueue();
  // Processes ProcList.
  void ProcessBatch();
  // An idle pass: stamps LastProcessTick and tests for a due refresh.
  void IdlePass();
  // Waits for work with the back-off of the idle pass count as upper bound, kIdleWaitMs of
  // the process clock (plat::WaitFor) at most; AddPacket, Stop, RequestRefresh and Wake end
  // the wait.
  void IdleWait(int idle);
  // After an idle second: frees the pooled datagram entries beyond kKeepPooled of the
  // receive and processing lists and the thread's string pool, so that the memory a burst
  // took goes back once it is over.
  void TrimPools();
  static constexpr int kKeepPooled = 32;
  bool ShouldRun() const;
  // After an exception escaped the loop: stop, release, name this router in RouterToReset.
  void AskForReplacement();
  // "<text> [objinfo: Router <Number> <code>]" at level, when loglevel allows it.
  void Log(int level, const StringEx& text, int code) const;
  // The exception line (unit "Router"); e null for an exception of another type.
  void LogException(int catchId, int line, int step, const std::exception* e) const;
  // After a refresh or a clean-up slice: when the tables (before: their records before it)
  // have shrunk to a quarter of their high-water mark of at least kPoolReleaseRecords
  // records, their buckets go back at once, the thread's string pool and the heap's free
  // pages at the next idle second. Nothing while a clean-up run has slices left. Router
  // thread, TableMutex held.
  void ReleaseMemoryIfShrunk(int before);
  int TableRecords() const;

 public:
  // The release rule of ReleaseMemoryIfShrunk, on its two state fields: true when memory
  // goes back now. After a release of a big table each further quarter down to a few
  // records releases again, so that the last records' memory does not stay behind.
  static bool MemoryReleaseDue(int& highWater, bool& tailing, int before, int now);
  static constexpr int kPoolReleaseRecords = 1000;
  static constexpr int kReleaseTailEnd = 16;
  // Busy passes (a copy of the queue or a processed batch) whose outgoing datagrams wake
  // their send threads together.
  static constexpr int kPassesPerSendWake = 8;

 private:
  // --- router-thread state that outlives a message (tests: RouterTestPeer) ---

  int loopOp_ = 0;  // step counter of the loop's exception lines; router thread
  std::unique_ptr<TListEx> ProcList;  // owned Packet* pool: the processing list; router thread
  StringEx RunIp;  // router thread: client address of the current run of client-address hits
  int RunCount = 0;
  // The router's concerns, each with its own state; they work on the tables above.
  ServerChoice choice_{*this};      // the usable list's figures: TableMutex; else router thread
  RecordCleanup cleanup_{*this};    // router thread
  ClientFirewall firewall_{*this};  // router thread; the admin calls: see ClientFirewall.h
  ThreadOwner owner_;  // the router thread: bound by Execute; the making thread until then
  // First entry of ProcList not yet processed (a batch cut short by a stop); router thread.
  int procNext_ = 0;
  bool queueClosed_ = false;  // RecvListMutex: AddPacket refuses (HandOnUnprocessed ran)
  std::atomic<bool> handedOn_{false};
#ifdef QEN_TEST_BUILD
  MessageContext lastMessage_;  // router thread; see LastMessageForTests
#endif
  std::atomic<bool> inDirectory_{false};  // some Call-ID was entered in the CallDirectory
  std::atomic<bool> inClients_{false};    // some client was entered in the ClientDirectory
  // Given by Attach; not owned.
  std::atomic<const std::atomic<LSocket*>*> mainSocket_{nullptr};
  std::atomic<const std::atomic<TTListEx*>*> routerList_{nullptr};
  int recordsHighWater_ = 0;  // router thread: most table records since the last release
  bool releaseTailing_ = false;  // router thread: a big table is shrinking away
  RouterLog log_{Number};  // the router's log lines

  std::thread thread_;
  plat::WakeWord wake_;  // the idle and end-of-thread waits; see Wake
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::mutex finishMutex_;
  std::condition_variable finishCv_;
};

template <class T, class Visit>
void Router::WalkInSlices(std::unique_ptr<MSL<T*>> Router::*table, Visit&& visit) {
  std::optional<typename MSL<T*>::Walk> walk;
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(TableMutex);
      bool done = false;
      try {
        if (!walk) {
          MSL<T*>* t = (this->*table).get();
          if (t == nullptr) return;
          walk.emplace(*t);
        }
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::microseconds(kWalkSliceUs);
        for (int n = 1;; ++n) {
          if (!walk->Valid() || walk->AtEnd() || !visit(walk->Key(), walk->Value())) {
            done = true;
            break;
          }
          walk->Next();
          if ((n & 15) == 0 && std::chrono::steady_clock::now() >= end) break;
        }
      } catch (...) {
        walk.reset();  // a walk ends under the lock
        throw;
      }
      if (done) {
        walk.reset();
        return;
      }
    }
    // The router thread, woken by the unlock, takes the lock meanwhile.
    plat::SleepMicros(kWalkPauseUs);
  }
}

// A router that found itself blocked; set by the router only while null, consumed by the main
// loop (LMThread::ResetRouter, then cleared). Any thread reads it without a lock.
extern std::atomic<Router*> RouterToReset;

// Process-wide counters of the router unit (atomics, relaxed).
extern std::atomic<int> RouterSerialCounter;  // next Serial; never reset
extern std::atomic<int> RouterThreadCounter;  // router thread starts ("router<N>")
// Intake: the first drop of each kind in the process is logged at level 1, later ones at 8.
extern std::atomic<bool> BlockIpDropSeen;
extern std::atomic<bool> FirewallDropSeen;
extern std::atomic<bool> AgentDropSeen;
// Intake: routing results that were false in a row (reset after a success past 100).
extern std::atomic<int> RouteFailCount;
#ifdef QEN_TEST_BUILD
// Test seam: called by AddPacket on the calling (receive) thread after its stop test and
// before it takes the queue's lock, so that a test can hold a datagram there across a reset.
extern std::atomic<void (*)(Router&, const ::Packet&)> AddPacketPauseForTests;
#endif
