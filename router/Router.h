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
#include "foundation/WakeBatch.h"
#include "platform/Thread.h"
#include "router/HIP.h"
#include "router/HTransaction.h"
#include "router/HUser.h"
#include "router/MSL.h"
#include "router/RouterTypes.h"
#include "udp/Packet.h"

class LSocket;
class Server;
class TTListEx;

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
#endif

  // --- routing steps (router thread) ---

  // Intake and routing of one datagram of ProcList. Called with TableMutex held.
  void ProcessPacket(::Packet* packet);
  // Sets MessageType from the current Packet and counts it.
  void ClassifyMessage();
  bool ClientToServer();
  // The header rewriting of ClientToServer toward CurServer: qen-src and qen-node, the Route
  // naming the balancer, Record-Route, Via. Needs Packet and CurServer.
  // False when the message must not be sent: an answer whose only Via was the balancer's.
  bool RewriteToServer();
  void ChooseServer(bool force);
  // At or above the full-server limit (ccallsperservertresholdmax calls in progress; a limit
  // of 0 or less: none). A full server takes no new call while a listed server has room.
  // Any thread.
  static bool ServerFull(const Server& s);
  // Silent, on trial or full: a client-address record is not moved to it, so that the
  // address's next dialogs are not drawn to a server that may be dead or has no room.
  static bool ShunnedForRecords(const Server& s);
  // Rebuilds UsableServers and its figures, then runs Cleanup.
  void RefreshUsableServers();
  // Expires transactions (time-out BYEs for unanswered and hung calls) and, at most every
  // 15 minutes, client-address and user records and ended FirewallList entries. Takes
  // TableMutex. The context records (CurTransaction, CurIp, CurUser, CurUser2,
  // CurCalledUser) are spared only while a message is in hand: ProcessPacket leaves Packet
  // null when it returns, so a clean-up between batches may end the last message's call.
  // A run works in slices of at most kCleanupSliceUs: a call starts a run, or goes on with
  // the one in progress, and returns after one slice; the router loop runs the next slice
  // after each batch until the run is done (CleanupPending). Big tables thus never hold the
  // queue back long enough for clients to retransmit what waits in it.
  void Cleanup();
  // A clean-up run has slices left. Router thread.
  bool CleanupPending() const { return cleanupRun_.stage != 0; }
  static constexpr int64_t kCleanupSliceUs = 5000;
  // The longest idle wait of the router loop (process clock); after one that ran out, the
  // idle duties (pools given back).
  static constexpr uint32_t kIdleWaitMs = 1000;

  // --- client firewall ---

  // The firewall step of ClientToServer: after the records are found or made and before the
  // record updates (needs Packet and CurServer). Finds or makes CurIp, counts the address's
  // rate window, blocks it (HIP level and period, FirewallList, blockip) or warns. Does
  // nothing while fw_enable is 0 or below, or for a configured server's source. Router thread.
  void ClientFirewall();
  // Whether ip has a FirewallList entry whose deadline is set and has not passed (intake's
  // dynamic firewall test). *index: the entry's position, -1 when ip has none. Router thread,
  // or another thread holding TableMutex.
  bool FirewallBlocks(const StringEx& ip, int* index = nullptr) const;
  // Admin "fwblock": ip's FirewallList entry (added when absent) gets a deadline hours ahead;
  // hours taken as unsigned: 0 gives 48, above 720 (negatives too) 720. HIP records and
  // blockip are left alone. Any thread; takes TableMutex.
  void FirewallBlock(const StringEx& ip, int hours);
  // Admin "fwallow" for one address: its FirewallList entry is released (deadline 0, the
  // entry stays until the clean-up) and its HIP record's firewall state reset (level,
  // blocked-until, rate count, unanswered count 0, last good answer now; WrongCalls stays).
  // blockip is the caller's to clear. Any thread; takes TableMutex.
  void FirewallAllow(const StringEx& ip);
  // Admin "fwallow all": the same for every FirewallList entry and every HIP record (the
  // records in slices, WalkInSlices). Any thread but the router's.
  void FirewallAllowAll();

  bool ServerToClient();
  bool SendAndUpdateCallState(LSocket* socket, const StringEx& ip, int port);
  // Rewrites Route, Record-Route and Via of a server's message for its client; may replace
  // the destination (DstAddress, DstPort) by the top Via's received address. Needs CurServer.
  // False when the message must not be sent: an answer whose only Via was the balancer's.
  bool RewriteToClient();
  // Logs (level 3, at most once per source address and minute) that the current answer had
  // no Via left once the balancer's own was removed, and counts it in Errors.
  void LogNoViaLeft();
  // Set-up time of CurTransaction's call from the current server message ('a' for the quick
  // path, 'b' for the transaction lookup: the warning's tag); ends the measurement.
  void MeasureSetupTime(char tag);

  // Enters a Call-ID of Transactions in the process's CallDirectory, so that a server's
  // message of that dialog without a usable qen-node finds this router; only while the
  // process runs two routers or more. ForgetCallId takes it out again when the record goes.
  // Router thread.
  void EnterCallId(const StringEx& callId);
  void ForgetCallId(const StringEx& callId);

  // Enters the current client request's source address and user name in the process's
  // ClientDirectory (a new dialog record or a REGISTER; never per datagram). Router thread.
  void NoteClient();
  // The client a server's request goes to when neither qen-dst nor the transaction rules have
  // chosen one: the address its request-URI names, when a client used it; for a second leg
  // of t's Call-ID (a request that passed the balancer before) the client of its user, and
  // later the requests of that leg's dialog from the caller's side (UriTarget set, the leg
  // noted in t). A request that a known dialog does not own is refused here. t: the
  // Call-ID's transaction or null; source: the server that sent it. False when the request
  // must not be delivered (logged, and answered unless ACK). Router thread, a step of
  // ServerToClient.
  bool RouteServerRequest(HTransaction* t, const Server& source);
  // Whether the current server request passed the balancer before: a Via value or a
  // Record-Route entry of ours toward `source`.
  bool CameThroughBalancer(const Server& source) const;
  // For a second leg of t's Call-ID: the address of the client of the request's To user,
  // else of its request-URI user (this router's user records, else the ClientDirectory), not
  // t's own client. False when there is none.
  bool LegOfUser(const HTransaction& t, StringEx* ip, int* port, std::string_view* user);
  // The current request opens a second leg of t toward DstAddress:DstPort: noted in t with
  // the request's From tag; the records keep their addresses (UriTarget).
  void NoteLeg(HTransaction& t);
  // Answers the current server request with `code reason` to its source. Not for ACK.
  void AnswerServerRequest(int code, const char* reason);
  // For an answer that carries (index 1) or carried (index 0, after its removal) the
  // balancer's own Via toward the server: the client address that the Via value at `index`
  // names, when a client used it, becomes the destination. Router thread.
  void TargetAnswerByVia(int index);
  // With alg_insertvia above 1, for an answer: the client's public address that the balancer
  // wrote into the top Via's received and rport becomes the destination. Only an address a
  // client sent from (the dialog's, or one in the ClientDirectory) is taken. Router thread.
  void TargetAnswerByReceived();

  // Runs the next slice of a clean-up run in progress; refreshes the usable list and cleans
  // up when the evaluation asked for it or the list is older than three evaluation periods.
  // Router thread; takes TableMutex.
  void RefreshIfDue();

  // A pseudo-random number 0..32,767 from this router's own generator (the draws of
  // ChooseServer). Router thread. Seeded on first use from the tick, Serial and the object's
  // address, unless SeedRandom came first.
  int NextRandom();
  // Seeds this router's generator (tests pass a fixed seed). Router thread.
  void SeedRandom(uint64_t seed);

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
  uint32_t LastFullCleanupTick = 0;  // router thread
  uint32_t LastRefreshTick = 0;      // router thread
  std::atomic<uint8_t> StopFlag{0};
  std::atomic<uint8_t> Released{0};
  std::unique_ptr<TListEx> RecvList;  // owned Packet* pool: the receive queue; RecvListMutex
  std::unique_ptr<TListEx> ProcList;  // owned Packet* pool: the processing list; router thread
  std::atomic<int> RecvUsed{0};       // queued entries of RecvList; written under RecvListMutex
  std::atomic<int> ProcUsed{0};       // entries of ProcList to process; router thread writes
  std::unique_ptr<MyMutex> RecvListMutex;  // "recvlistmutex"; made by Init, freed with the router
  StringEx ByeTemplate;                    // the canned time-out BYE's first nine lines
  StringEx ByeText;                        // work copy of the BYE
  // The router's live 1-based position in the main thread's router list; 0 until it is listed.
  std::atomic<int> Number{0};
  // Blocked-router detection; atomics, relaxed: lost updates only shift the detection.
  std::atomic<int> AddCount{0};
  std::atomic<int> BlockedStrikes{0};
  std::atomic<int> Step{0};  // progress marker of the router loop and the routing steps
  std::atomic<uint32_t> LastProcessTick{0};  // last processed datagram or idle pass
  std::atomic<uint8_t> RefreshRequested{0};  // set by the health evaluation
  std::atomic<int> Serial{0};                // from RouterSerialCounter at Init

  // Per-message context: set during one ProcessPacket and read by the routing steps.
  ::Packet* Packet = nullptr;     // the datagram being processed (an entry of ProcList)
  StringEx* RewriteTo = nullptr;  // replacement text of the rewrite rule being applied
  StringEx CallId;
  StringEx UserName;
  StringEx UserName2;
  StringEx CalledUser;
  StringEx DstAddress;
  int DstPort = 0;
  int DstColon = 0;
  uint8_t FromServer = 0;
  HTransaction* CurTransaction = nullptr;  // records held by the tables; not owned
  HIP* CurIp = nullptr;
  HUser* CurUser = nullptr;
  HUser* CurUser2 = nullptr;
  HUser* CurCalledUser = nullptr;
  uint8_t IpLooked = 0;
  uint8_t UserLooked = 0;
  uint8_t User2Looked = 0;
  Server* CurServer = nullptr;  // not owned
  ::MessageType MessageType = ::MessageType::UNKNOWN;
  int Sticky = 0;
  int FilterIndex = -1;
  StringEx AgentText;

  StringEx BlockPeriodText;  // period text of the last firewall block
  StringEx RunIp;            // client address of the current run of client-address hits
  int RunCount = 0;
  int ServersConsidered = 0;       // TableMutex
  int ServersAboveBad = 0;         // TableMutex
  uint32_t RatePps = 0;            // context
  uint32_t RateSeconds = 0;        // context
  StringEx WorkText[6];            // reusable work texts of the routing steps
  int FoundBy = 0;                 // context: which lookup found the server (0..8)
  Server* LookupServer = nullptr;  // context; not owned
  // Context: for an answer whose source address names no server exactly, the server whose
  // own Via (the balancer's toward it) tops the answer; null otherwise. Not owned.
  Server* ViaServer = nullptr;
  // Context: the destination is the client that a server's request names in its
  // request-URI; the dialog and user records keep their own addresses.
  bool UriTarget = false;
  int UsableLevel = 3;             // TableMutex; 1..4
  // The MinPriority the usable list was built with; TableMutex.
  int UsableMinPriority = 0;
  // The highest priority of a listed server that has to show whether it answers (silent, or
  // on trial after a bad period), -1 none: records of lower servers do not keep new dialogs
  // from it. TableMutex.
  int TrialPriority = -1;
  uint64_t RandomState = 0;        // router thread; the generator's state, 0 until seeded

 private:
  // The thread body.
  void Execute();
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
  int loopOp_ = 0;  // step counter of the loop's exception lines; router thread
  // First entry of ProcList not yet processed (a batch cut short by a stop); router thread.
  int procNext_ = 0;
  bool queueClosed_ = false;  // RecvListMutex: AddPacket refuses (HandOnUnprocessed ran)
  std::atomic<bool> handedOn_{false};
  // The clean-up run in progress (router thread): its stage, its limits taken at its start
  // and its counts for the summary lines. The tables' cursors keep its place between slices
  // (only the clean-up walks them with the cursor, and only the cursor erases).
  struct CleanupRun {
    int stage = 0;  // 0 none, 1 transactions, 2 client addresses, 3 users
    bool full = false;  // the run goes on with client addresses and users
    uint32_t start = 0;
    uint32_t keep = 0;
    uint32_t keepShort = 0;
    uint32_t memoryMb = 0;
    int stateCount[6] = {0, 0, 0, 0, 0, 0};
    uint32_t oldestAge = 0;
    int deleted = 0;
    int hung = 0;
    int disc = 0;
    int erasedIps = 0;
    int recent = 0;
    int erasedUsers = 0;
  };
  CleanupRun cleanupRun_;
  std::atomic<bool> inDirectory_{false};  // some Call-ID was entered in the CallDirectory
  std::atomic<bool> inClients_{false};    // some client was entered in the ClientDirectory
  // Given by Attach; not owned.
  std::atomic<const std::atomic<LSocket*>*> mainSocket_{nullptr};
  std::atomic<const std::atomic<TTListEx*>*> routerList_{nullptr};
  int recordsHighWater_ = 0;  // router thread: most table records since the last release
  bool releaseTailing_ = false;  // router thread: a big table is shrinking away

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
