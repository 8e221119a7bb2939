// Router: one routing thread with its receive queue, its tables (RouterTables) and the parts
// that route a datagram. Public: the main thread creates, numbers and stops routers; the UDP
// receive loops hand datagrams to them (AddPacket); the admin console reads their status and
// walks their tables.
//
// A datagram's way: AddPacket queues a copy; the loop (Execute, RunPass) takes the queue and
// ProcessPacket runs the intake steps (RouterIntake: side, shape, block lists, rewrite
// rules, user agent, block_str, forged own lines, hops), then hands it to the client-side
// routing (ClientRouting: lookups, server choice, records, firewall step) or the server-side
// routing (ServerRouting, with ServerRequests for the requests a server starts). Every change
// of the text, at intake and on either side, is HeaderRewrite's; both sides end in the send
// step that moves the call state (CallState); what a batch sends leaves together once the batch is processed (SendBatch).
// The server choice (ServerChoice), the clean-up of the tables (RecordCleanup),
// the client firewall (ClientFirewall) and the router's entries in the process's directories
// (RouterDirectory) are parts of their own; each is made with what it needs (the tables it
// uses, the log value RouterLog, the thread check, the parts it calls) and none calls back
// into Router.
//
// Threads:
//  - AddPacket: any receive thread, concurrently with each other and with the router thread.
//  - Init, Number, RefreshRequested, Stop: the main thread (Stop from any thread).
//  - Everything else, the per-message context, the parts and the tables: the router thread
//    only. Another thread (the admin console) that reads or changes the tables or their
//    records holds RouterTables::Mutex for the whole walk and walks with RecordTable::ForEach
//    or RecordTable::WalkInSlices, never with the tables' shared cursor.
//  Test builds check the router thread at the entry of the loop's passes and the routing,
//  choice, firewall and clean-up steps (ThreadOwner): the thread that runs Execute, or, for a
//  router driven without its thread (Init(false)), the thread that made it.
//
// Ownership: routers are held by std::shared_ptr. The router owns its thread, its queues with
// every pooled Packet, its tables with their records and its parts. The destructor stops and
// joins the thread (call it from any thread but the router's own; a thread that may hang is
// waited for with WaitFinished first).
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
#include "foundation/ThreadOwner.h"
#include "foundation/WakeBatch.h"
#include "platform/Thread.h"
#include "router/RouterLog.h"
#include "router/RouterTables.h"
#include "router/RouterTypes.h"
#include "udp/Packet.h"

class CallState;
class ClientFirewall;
class ClientRouting;
class HeaderRewrite;
class LSocket;
class RecordCleanup;
class RouterDirectory;
class RouterIntake;
class RouterTestPeer;
class ServerChoice;
class ServerRequests;
class ServerRouting;
class TTListEx;
struct MessageContext;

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
  // The thread body has ended, or none was started (as WaitFinished): a router driven without
  // its thread has nothing that could still finish.
  bool Finished() const { return finished_.load() || !started_.load(); }

  // Whether a transaction of this router has `server` as its upstream. Any thread but the
  // router's; takes RouterTables::Mutex in slices (WalkInSlices).
  bool HoldsDialogsOf(const Server* server);

  // The router's tables and their lock (the admin console walks them: RouterTables).
  RouterTables& Tables() { return tables_; }
  const RouterTables& Tables() const { return tables_; }

  // "node: <s>, transactions: <t>, ip: <i>, users: <u>, servers: <c>/<a>/<e>,
  //  firewalls: <f>, recv queue: <r>/<p>". Any thread; takes RouterTables::Mutex.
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
  MessageContext& LastMessageForTests();
#endif

  // --- routing steps (router thread) ---

  // Intake and routing of one datagram of ProcList (RouterIntake::ProcessPacket). Called with
  // the tables' Mutex held.
  void ProcessPacket(::Packet* packet);
  // Sets m.MessageType from the datagram's start line and counts it
  // (RouterIntake::ClassifyMessage).
  void ClassifyMessage(MessageContext& m);
  // The longest idle wait of the router loop (process clock); after one that ran out, the
  // idle duties (pools given back).
  static constexpr uint32_t kIdleWaitMs = 1000;

  // --- client firewall (ClientFirewall) ---

  // ClientFirewall::Blocks. Any thread; takes RouterTables::Mutex.
  bool FirewallBlocks(const StringEx& ip, int* index = nullptr) const;
  // Admin "fwblock", "fwallow", "fwallow all" (ClientFirewall::Block, Allow, AllowAll). Any
  // thread (AllowAll: any but the router's); take RouterTables::Mutex.
  void FirewallBlock(const StringEx& ip, int hours);
  void FirewallAllow(const StringEx& ip);
  void FirewallAllowAll();

  // Runs the next slice of a clean-up run in progress; refreshes the usable list and cleans
  // up when the evaluation asked for it or the list is older than three evaluation periods
  // (ServerChoice::Refresh), then releases memory when the tables shrank
  // (ReleaseMemoryIfShrunk). Router thread; takes the tables' Mutex.
  void RefreshIfDue();
  // A clean-up run has slices left. Router thread.
  bool CleanupPending() const;

  // --- fields ---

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
  // Sets the progress marker Step. Relaxed: only the blocked-router detection reads it.
  void MarkStep(int step) { Step.store(step, std::memory_order_relaxed); }
  // After a refresh or a clean-up slice: when the tables (before: their records before it)
  // have shrunk to a quarter of their high-water mark of at least kPoolReleaseRecords
  // records, their buckets go back at once (once the run is done), the thread's string pool
  // and the heap's free pages at the next idle second. While memory is short every slice
  // that freed records does the same with the pool. A router that stays busy gives its pool
  // back in parts between batches (ReleasePoolPart). Router thread, RouterTables::Mutex held.
  void ReleaseMemoryIfShrunk(int before);
  // One part (kPoolReleaseBlocks) of a string pool release that is due.
  void ReleasePoolPart();

 public:
  // The release rule of ReleaseMemoryIfShrunk, on its two state fields: true when memory
  // goes back now. After a release of a big table each further quarter down to a few
  // records releases again, so that the last records' memory does not stay behind.
  static bool MemoryReleaseDue(int& highWater, bool& tailing, int before, int now);
  static constexpr int kPoolReleaseRecords = 1000;
  static constexpr int kPoolReleaseBlocks = 20000;
  static constexpr int kReleaseTailEnd = 16;
  // Busy passes (a copy of the queue or a processed batch) whose outgoing datagrams wake
  // their send threads together.
  static constexpr int kPassesPerSendWake = 8;

 private:
  // --- router-thread state that outlives a message (tests: RouterTestPeer) ---

  int loopOp_ = 0;  // step counter of the loop's exception lines; router thread
  std::unique_ptr<TListEx> ProcList;  // owned Packet* pool: the processing list; router thread
  ThreadOwner owner_;  // the router thread: bound by Execute; the making thread until then
  // First entry of ProcList not yet processed (a batch cut short by a stop); router thread.
  int procNext_ = 0;
  bool queueClosed_ = false;  // RecvListMutex: AddPacket refuses (HandOnUnprocessed ran)
  std::atomic<bool> handedOn_{false};
  int recordsHighWater_ = 0;  // router thread: most table records since the last release
  bool releaseTailing_ = false;  // router thread: a big table is shrinking away
  bool poolReleaseDue_ = false;  // router thread: the string pool is to go back
  RouterLog log_{Number};  // the router's log lines
  RouterTables tables_;
  // The parts of the routing, made by the constructor, each with what it needs of the ones
  // above; router thread (the admin calls of the firewall: see ClientFirewall.h).
  std::unique_ptr<RouterDirectory> directory_;
  std::unique_ptr<RecordCleanup> cleanup_;
  std::unique_ptr<ServerChoice> choice_;
  std::unique_ptr<ClientFirewall> firewall_;
  std::unique_ptr<HeaderRewrite> rewrite_;
  std::unique_ptr<CallState> callState_;
  std::unique_ptr<ServerRequests> requests_;
  std::unique_ptr<ClientRouting> clientRouting_;
  std::unique_ptr<ServerRouting> serverRouting_;
  std::unique_ptr<RouterIntake> intake_;

  std::thread thread_;
  plat::WakeWord wake_;  // the idle and end-of-thread waits; see Wake
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::mutex finishMutex_;
  std::condition_variable finishCv_;
};

// A router that found itself blocked; set by the router only while null, consumed by the main
// loop (LMThread::ResetRouter, then cleared). Any thread reads it without a lock.
extern std::atomic<Router*> RouterToReset;

// Process-wide counters of the router unit (atomics, relaxed).
extern std::atomic<int> RouterSerialCounter;  // next Serial; never reset
extern std::atomic<int> RouterThreadCounter;  // router thread starts ("router<N>")
#ifdef QEN_TEST_BUILD
// Test seam: called by AddPacket on the calling (receive) thread after its stop test and
// before it takes the queue's lock, so that a test can hold a datagram there across a reset.
extern std::atomic<void (*)(Router&, const ::Packet&)> AddPacketPauseForTests;
#endif
