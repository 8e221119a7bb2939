// The socket groups of the engine: MSocketGroup (one per kind: completion port, workers,
// accept/connect thread and table, socket and delete lists, limits, group thread), the
// process-wide table SocketGroups, SocketLibStarted, the engine stop, and MThread, the plain
// thread object the group keeps for its engine threads. Public to the socket engine (msocket/),
// the main thread's shutdown (ShutdownSocketGroups) and the tests.
//
// Ownership: groups live in shared_ptr (the table, every socket of the group and every engine
// thread hold one), so a group outlives every thread that reads it. The group's lists hold
// shared_ptr to their sockets; "deleting" a socket is MSocket::Finalize plus dropping the list's
// reference.
//
// Threads and locks: SocketListLock ("msocketlistmutex") guards Sockets and tolerates its holder
// taking it again (MyMutex::Guard); DeleteLock ("msocketdeletelistmutex") guards DeleteRequests;
// SocketListLock may be held while DeleteLock is taken, never the reverse. No owner callback and
// no call into another socket runs under either lock: walks copy the list under the lock and act
// after releasing it. ACListLock guards the accept/connect table for its short list operations
// (never held during a wait). DeleteList and the worker lists belong to the group thread (Init
// fills the worker lists before that thread runs).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/MyMutex.h"
#include "foundation/StringEx.h"
#include "msocket/MSocket.h"
#include "platform/EventSelector.h"
#include "platform/Socket.h"

namespace plat {
class CompletionPort;
}

// ---------------------------------------------------------------------------------------------
// A plain engine thread (the system's "thread handle"): a std::thread that is joined, never
// killed. Any thread may ask; only one thread joins.
class MThread {
 public:
  // Starts body at once. Throws std::system_error when the thread cannot be made.
  explicit MThread(std::function<void()> body);
  // Joins when the body has ended; otherwise detaches (a straggler keeps what it holds).
  ~MThread();
  MThread(const MThread&) = delete;
  MThread& operator=(const MThread&) = delete;

  // The kernel thread id (waits until the thread has reported it).
  uint32_t Id() const;
  // A process-wide serial number standing for the system's handle value (printed only).
  int64_t Handle() const { return handle_; }
  // The body has returned.
  bool Finished() const;
  // Waits up to ms (real time) for the body to end, then joins. True when it has ended.
  // A call from the thread itself returns false at once.
  bool Join(uint32_t ms);

#ifdef QEN_TEST_BUILD
  // Test seam: the next `count` thread starts fail as if the system refused them.
  static void FailNextStartsForTests(int count);
#endif

 private:
  std::thread thread_;
  const int64_t handle_;
  // Shared with the running thread (tid, end), so a detached straggler touches nothing freed.
  std::shared_ptr<struct MThreadState> state_;
  std::mutex joinMutex_;
};

// ---------------------------------------------------------------------------------------------
// The accept/connect event table of a group: one slot per listening socket and per outgoing
// connection that is connecting, as many as there are. Guarded by the group's ACListLock; a
// removed slot leaves the table at once (its event closed first).
struct ACSlot {
  plat::EventId Event = plat::kNoEvent;
  plat::SocketHandle Handle = plat::kInvalidSocket;
  std::shared_ptr<MSocket> Socket;
};

struct ACList {
  std::vector<ACSlot> Slots;
  // Slots.size(), for readers without the lock (descriptions, statistics).
  std::atomic<uint32_t> SlotCount{0};
};

// ---------------------------------------------------------------------------------------------
class MSocketGroup : public std::enable_shared_from_this<MSocketGroup> {
 public:
  // Builds the record "suspended": no thread runs until Init resumes it. Use
  // std::make_shared<MSocketGroup>(kind).
  explicit MSocketGroup(int kind);
  // Joins the group thread when it has ended (detaches it when called on that thread).
  ~MSocketGroup();
  MSocketGroup(const MSocketGroup&) = delete;
  MSocketGroup& operator=(const MSocketGroup&) = delete;

  // ---- construction, kinds and start ----
  // Settings of the kind's row, socket library, completion port, workers, group thread.
  bool Init();
  bool CreateIOCPPort();
  bool InitWorkerThreads();
  // Whether the socket may be used through this group (skipListTest: only the marks count).
  bool HasSocket(MSocket* socket, bool skipListTest);
  StringEx GetName() const;
  // "<name>, msocket count: ..., acarraylength: <n>" and the socket-error part; "deleted" for
  // a bad mark.
  StringEx Describe();
  // Starts one worker thread (WorkerThread with a new record of this group) and appends it to
  // the four worker lists; WorkersStarted + 1. The record, or null when the thread could not be
  // made (the record is then dropped). Init and the group thread only.
  std::shared_ptr<TRecThreadData> StartWorker();

  // ---- the thread (the system's thread class) ----
  // Starts the group thread (Execute) once; later calls do nothing.
  void Resume();
  // Sets Terminated.
  void Terminate();
  // Waits up to ms (real time) for the group thread to end; true when it has ended or never ran.
  bool WaitFor(uint32_t ms);
  // The group thread has been started / has ended.
  bool ThreadStarted() const;
  bool ThreadFinished() const;

  // ---- group thread ----
  void Execute();
  void WaitAndPoll(uint32_t ms);
  void SleepShort(uint32_t ms);
  void ResetPeriodCounters();
  void HourlyReset();
  void LogStatistics();
  // Sets the period, statistics and hour ticks to now (the start of Execute). Group thread.
  void ResetTicks();
  // One pass of Execute's loop body after its wait (the 12-second block when due, reconnects,
  // delete list, supervision). False when the loop should end. Group thread; public for tests.
  bool RunPass();

  // ---- periodic duties of other parts ----
  void LimitBandwidth(double elapsedMs);
  void CheckTimeouts(double elapsedMs);
  void ReconnectClients();
  void ProcessDeleteList();
  void SuperviseWorkers();

  // ---- lists ----
  // Sets Stopping; with terminate also Terminated, and with wait waits for the group thread
  // (bounded: 2 x ThreadJoinMs + 2 s). Any thread.
  bool Stop(bool terminate, bool wait);
  // The new SlotCount, -1 after an exception.
  int ACListAdd(plat::EventId event, plat::SocketHandle handle, MSocket* socket);
  // Takes the slot of an event (or of a socket; hint: the index it was last seen at) out of
  // the table and closes its event; false when there is none.
  bool ACListDeleteEvent(plat::EventId event);
  bool ACListDelete(MSocket* socket, int hint);
  bool AddSocket(MSocket* socket);
  bool RemoveSocket(MSocket* socket, bool toDelete);
  bool CloseSockets(MSocket* listener);
  void DestroySockets(MSocket* listener, bool force);
  bool AddToDeleteList(MSocket* socket);
  bool AddToDeleteList(const std::shared_ptr<MSocket>& socket);
  bool RemoveDeleteRequest(MSocket* socket);
  bool RemoveFromDeleteList(MSocket* socket);
  void MoveDeleteRequests();
  void DestroyDeleteList();

  // A copy of Sockets taken under SocketListLock: walk it without the lock.
  std::vector<std::shared_ptr<MSocket>> SocketsSnapshot();
  int SocketCount();
  // Entries of DeleteRequests (under DeleteLock) and of DeleteList (group thread).
  int DeleteRequestCount();
  int DeleteListCount() const { return static_cast<int>(DeleteList.size()); }
  // The socket of an ACList slot (under ACListLock), or null.
  std::shared_ptr<MSocket> ACSlotSocket(int index);
  // The slot of an event (a copy taken under ACListLock); false when it has left the table.
  bool ACSlotOf(plat::EventId event, ACSlot* out);

  // ---- shutdown ----
  void Shutdown();

  // ---- fields, in the system's order ----
  std::atomic<bool> Stopping{false};
  std::atomic<bool> Terminated{false};
  // Set before the workers start; cleared by the shutdown only after they were joined.
  std::shared_ptr<plat::CompletionPort> CompletionPort;
  StringEx Name;
  int32_t Kind = esg_other_udp;
  int32_t SocketType = stUDP;
  int32_t ReadsToPost = 2;
  std::shared_ptr<MThread> ACThreadHandle;  // set once; stays set after the thread ended
  std::atomic<uint32_t> ACThreadId{0};
  std::shared_ptr<TRecThreadData> ACThreadRecord;
  // The accept/connect thread's events; made with the group.
  std::unique_ptr<plat::EventSelector> ACSelector;
  ::ACList ACList;
  std::mutex ACListLock;
  std::atomic<int32_t> WorkersStarted{0};
  std::atomic<int32_t> LastSocketError{0};
  std::atomic<int32_t> Mark{0};
  // Worker lists: index i of each describes the same worker (group thread only).
  std::vector<std::shared_ptr<MThread>> WorkerHandles;
  std::vector<uint32_t> WorkerIds;
  std::vector<StringEx> WorkerNames;
  std::vector<std::shared_ptr<TRecThreadData>> WorkerRecords;
  std::unique_ptr<MyMutex> SocketListLock;
  std::vector<std::shared_ptr<MSocket>> Sockets;         // guarded by SocketListLock
  std::unique_ptr<MyMutex> DeleteLock;
  std::vector<std::shared_ptr<MSocket>> DeleteRequests;  // guarded by DeleteLock
  std::vector<std::shared_ptr<MSocket>> DeleteList;      // group thread only; null entries allowed
  std::atomic<int32_t> ReconnectMax{0};
  std::atomic<int32_t> NewConnections{0};
  std::atomic<int32_t> PeriodConnections{0};
  int32_t Concurrency = 0;
  int32_t WorkerCount = 0;
  double TimeoutFactor = 1.0;
  int32_t Lifetime = 1440;
  int32_t MaxConnections = 50000;
  int32_t MaxNewPerPeriod = 1000;
  double NetworkSpeed = 0;
  double FloodSpeed = 0;
  int32_t IpIntervalLimit = 100;
  int32_t IpHourLimit = 1000;
  int32_t AddressIntervalLimit = 20;
  int32_t AddressHourLimit = 200;
  MAddress LastIp;
  MAddress LastAddress;
  std::atomic<int32_t> IpIntervalCount{0};
  std::atomic<int32_t> IpHourCount{0};
  std::atomic<int32_t> AddressIntervalCount{0};
  std::atomic<int32_t> AddressHourCount{0};

  // Runs of the 12-second duties and of the statistics duty (diagnosis and tests).
  std::atomic<uint32_t> PeriodRuns{0};
  std::atomic<uint32_t> StatisticsRuns{0};

  // ---- test seams ----
  // Most workers the supervision keeps (700; tests lower it).
  std::atomic<int32_t> MaxWorkers{700};
  // Bounded waits of the shutdown for the engine threads (real ms).
  uint32_t ThreadJoinMs = 3000;
#ifdef QEN_TEST_BUILD
  // Test seam: replaces plat::CompletionPort::Create in CreateIOCPPort (null: the real one).
  std::function<std::shared_ptr<plat::CompletionPort>(int concurrency)> CreatePortForTests;
#endif

 private:
  // The group thread's body wrapper (holds the group alive while it runs).
  void ThreadMain();
  // "<text> [objinfo: <Describe()>]" when loglevel reaches level.
  void LogGroup(int level, const StringEx& text);
  // The common exception line with the group's description (e null: the extern form).
  void LogException(int catchId, int line, const std::exception* e);
  // Entries of DeleteList as the group thread last saw them (for Describe on other threads).
  std::atomic<int32_t> deleteListSize_{0};
  // Takes socket out of Sockets (whether or not the caller holds SocketListLock); the list's
  // reference, or null when it was not listed. Drop it after any lock is released.
  std::shared_ptr<MSocket> TakeOutOfList(MSocket* socket);
  // Removes slot index with ACListLock held and closes its event.
  void ACListEraseLocked(size_t index);

  std::shared_ptr<MThread> thread_;  // the group thread; set once by Resume
  mutable std::mutex resumeMutex_;
  // Wakes the shutdown's wait for the terminate request.
  std::mutex terminateMutex_;
  std::condition_variable terminateCv_;
  // Ticks of the group thread (its own).
  uint32_t periodTick_ = 0;
  uint32_t statisticsTick_ = 0;
  uint32_t hourTick_ = 0;
  // Sockets were freed since the heap was last given back (group thread only).
  bool heapTrimDue_ = false;
  // Gives back what freeing sockets left behind (group thread, once per pass).
  void ReleaseFreedMemory(bool freed);

  // ---- steps of Shutdown (MSocketGroupShutdown.cpp; group thread) ----
  // Joins threads with one shared budget of real milliseconds.
  class JoinBudget;
  // Stopping set, the accept/connect slots closed, the sockets closed, the workers woken, the
  // delete list moved along.
  void QuiesceForShutdown();
  // Waits for Terminated (the second engine stop).
  void WaitForTerminateRequest();
  // Closes the completion port and joins the workers; the port is let go only when they all
  // ended.
  void ClosePortJoinWorkers(JoinBudget& budget);
  // Joins the accept/connect thread and the workers; drops their records.
  void JoinEngineThreads(JoinBudget& budget);
  // Empties the worker, socket and delete lists (the locks stay).
  void ClearListsAfterShutdown();

  // ---- steps of SuperviseWorkers (WorkerSupervision.cpp; group thread) ----
  // Replaces each wanted worker that ended by itself with one new worker and takes the ended
  // one's entry out of the worker lists. How many replacements started.
  int ReplaceEndedWorkers();
  // Starts one worker when none runs in the process.
  void StartFirstWorker();
  // Takes entry i, stopped at stoppedTick, out of the worker lists once its stop is old
  // enough. True when the entries behind it moved up by one.
  bool RetireStoppedWorker(int64_t i, uint32_t stoppedTick, uint32_t now);
  // Counts a cycle in which the worker's last completion lies too far back; after enough
  // cycles it is marked stopped and a replacement starts. A recent completion clears the count.
  void CheckWorkerStall(TRecThreadData& rec, uint32_t now);
};

// ---------------------------------------------------------------------------------------------
// The process-wide table of groups, one entry per kind 0..4. Any thread.
class SocketGroupTable {
 public:
  static constexpr int kEntries = 5;
  // The entry that serves a kind: 0, 1, 3, 4 as they are; 2, 5 and everything else 2.
  static int EntryFor(int kind);
  // The group of an entry (0..4), or null.
  std::shared_ptr<MSocketGroup> Get(int entry) const;
  // The group that serves a kind (EntryFor), constructed with that kind, stored and started
  // (Init) on first use, all under the table's lock (two first sockets of one kind build one
  // group). Null when Init failed: the failed group is then taken out of the table again, so
  // the next socket retries. created (optional) tells whether this call built the group.
  std::shared_ptr<MSocketGroup> Obtain(int kind, bool* created = nullptr);
  void Set(int entry, std::shared_ptr<MSocketGroup> group);
  // Clears the first entry (0..4) that holds group; true when one did.
  bool ClearIf(const MSocketGroup* group);
  // The entry that holds group, or -1.
  int IndexOf(const MSocketGroup* group) const;
  // Copies of all entries.
  std::array<std::shared_ptr<MSocketGroup>, kEntries> All() const;

 private:
  mutable std::recursive_mutex mutex_;
  std::array<std::shared_ptr<MSocketGroup>, kEntries> groups_;
};

extern SocketGroupTable SocketGroups;
// The socket library was started (the first group's Init); cleared by SocketLibCleanup.
extern std::atomic<bool> SocketLibStarted;

// Stops every group (kinds 0..4): Stopping; with terminate the group threads are told to end
// and, with wait, waited for (bounded); with terminate, SocketLibCleanup. Main thread.
void ShutdownSocketGroups(bool terminate, bool wait);
// Clears SocketLibStarted when set.
void SocketLibCleanup();
