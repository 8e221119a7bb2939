// LMThread: the main thread of the process and the process-wide values around it. Public:
// the admin console, the service host and the desktop window drive it. The layers below reach
// it only through what it gives them: the receive loops hand datagrams to its RouterSink
// (installed in ReceiveSink when this object is made), its routers get its main socket and
// router list (Router::Attach), a server finds the main socket through MainSocketSlot. Whether
// one runs is CurrentMainThread (foundation/Common.h); a router asks for its replacement
// through RouterToReset (router/Router.h).
//
// Life: the program makes one object and calls Start; the thread body (Execute) loads the
// settings, builds the main socket and the routers, runs the 100 ms main loop and finally
// the ordered teardown (Shutdown). Stop, from another thread, begins the shutdown; the
// caller then waits with WaitFinished. The object is never freed while its thread runs: the
// program keeps it until WaitFinished returned true, or until the process ends.
//
// This object can also be built without running any main-thread body: a test (or the
// start-up) creates it, gives it a main socket and a router list, and adds routers.
//
// Threads: State, MainSocket, Routers and Check.Socket are read by any thread without a lock
// (atomics). A router list, its routers and a main socket that a reset replaced are freed
// only once their threads have ended and every reader that may still hold them has left:
// the receive loops read them inside RouterSink's reader scope (RouterSink::WaitForReaders),
// the admin console through RouterSnapshot and MainSendQueue, the control steps under
// ControlMutex. The router list is changed only by the main thread (start-up, ResetRouter)
// or by a reset, which the control plane serialises (ControlMutex). Execute, Shutdown and
// the main loop's steps run on the main thread; Stop on any thread.
//
// Ownership: the object owns its main and check sockets, every router list it made and every
// router it listed (shared_ptr), until a reset has retired them and FreeRetired frees them,
// or until the destructor. It lives until the process ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/DiskCheck.h"
#include "control/PingTest.h"
#include "control/PortForwarder.h"
#include "control/SelfCheck.h"
#include "control/ServerEvaluation.h"
#include "foundation/Common.h"
#include "foundation/StringEx.h"
#include "foundation/TTListEx.h"
#include "foundation/ThreadOwner.h"

class Admin;
class LSocket;
class MProcess;
class Router;

// Life-cycle states of the main thread; other code compares them numerically. The state
// only ever increases.
enum class LMThreadState : int32_t {
  Constructed = 0,
  Initializing = 10,
  SocketsUp = 20,  // sockets, routers and admin console built
  Running = 30,    // main loop
  Stopping = 40,   // LMThread::Stop; the receive loops drop datagrams from here on
  ShuttingDown = 50,
  Done = 60,
};

class LMThread {
 public:
  // Stores this object in CurrentMainThread and stamps the daily and hourly ticks. Starts
  // nothing.
  LMThread();
  // Stops and joins every router (bounded; a router that does not end is left running and
  // its memory deliberately kept), closes and frees the sockets, clears CurrentMainThread
  // when it names this object. Only once the thread body has ended (or never started).
  ~LMThread();
  LMThread(const LMThread&) = delete;
  LMThread& operator=(const LMThread&) = delete;

  // "Main_<n>"
  static StringEx ObjInfo(int n);
  // Logs "<text> [objinfo: <ObjInfo(n)>]" at level when loglevel lets it through.
  static void LogObj(int level, const StringEx& text, int n);
  // The catch line of the main thread's code (unit "Main", object ObjInfo(9999), ObjInfo(9998)
  // for an exception that is no std::exception, e null) when loglevel is at least 1.
  static void LogCatchObj(int catchId, int line, const std::exception* e);

  // --- life of the thread (service host, desktop window) ---

  // Starts the thread body (Execute) once; later calls do nothing. Any thread.
  void Start();
  // Waits up to ms (real time) for the thread body to end, then joins it. True when it has
  // ended (or was never started). Any thread but the main thread itself.
  bool WaitFinished(uint32_t ms);
  // The thread body has ended.
  bool Finished() const { return finished_.load(); }
  // Begins the shutdown: once "EVENT,terminating...", state Stopping and StopRequested; on
  // every call the admin listener, the forward sockets and the helper processes are
  // stopped and the main socket terminated; StopTick = now. Any thread; never throws.
  void Stop();
  // The thread body: start-up, main loop, teardown. Main thread; never throws.
  void Execute();
  // The ordered teardown (once; state ShuttingDown, then Done). Main thread, after the
  // main loop; never throws.
  void Shutdown();

  // --- steps of the start-up and the main loop (main thread; public for the tests) ---

  // Creates the main socket (type MAIN) and binds it to bindip:bindport with up to
  // `attempts` attempts (sleeping the attempt number in ms after each failure); the attempts
  // end early once a stop has begun. Never wider than bindip: a socket that cannot bind stays
  // unbound and the main loop tries the same address again (RetryMainSocket). Publishes the
  // socket in MainSocket even when unbound, then rebuilds the own Record-Route and Via texts.
  // Returns the bound port, or 0. Number of attempts made: BindAttempts.
  int BindMainSocket(int attempts = kMainBindAttempts);
  // Attempts of the start-up's bind of the main socket.
  static constexpr int kMainBindAttempts = 100;
  // A listener that could not be bound (the main socket, the admin console's, a port
  // forward's) is tried again this often, with a line this often until it binds.
  static constexpr uint32_t kListenerRetryMs = 5000;
  static constexpr uint32_t kListenerRetryLogMs = 60000;
  // While the main socket is unbound: every 5 s one bind of bindip:bindport when the address
  // can be bound, then its receive thread starts; a WARNING once a minute until then. Main
  // thread (a main loop pass).
  void RetryMainSocket();
  // Logs a WARNING when localip, the address given to clients, is not one that the main
  // socket receives on (another address than bindip, or not this machine's with bindip
  // empty). Start-up.
  void WarnForeignLocalIp();
  // One pass of the main loop after its 100 ms sleep: a router replacement, then an
  // evaluation cycle when one is due, else the counter-overflow check.
  void MainLoopPass();
  // Whether an evaluation cycle is due now (period passed, running, not a forwarder).
  bool EvaluationDue() const;
  // One evaluation cycle: evaluation, helper watchdog, self-check, daily and hourly duties,
  // heartbeat file. Returns false when it left early because a stop began.
  bool EvaluationCycle();
  // The daily and hourly duties of an evaluation cycle.
  void DailyDuty();
  void HourlyDuty();

  // --- operations used by other parts of the control plane ---

  // One run of the server health evaluation (serialised with the resets by ControlMutex).
  void EvaluateServers();
  // Ends the drain of every removed server that no router holds a dialog of any more.
  void EndFinishedDrains();
  // Restarts Common's traffic windows when they are old or their counts grow too large.
  void ResetCounters();
  // IP of the first usable server (status above Bad, no running disable period), else of
  // the first server, else empty: the default target of a port forward.
  StringEx FirstServerAddress() const;
  // Command-line parameter i (1-based) trimmed of bytes up to 32 at both ends; empty when
  // there is none; a single "x" or "X" reads as empty.
  static StringEx GetParam(int index);
  // The process's parameters (argv without argv[0]) for GetParam; the program entry sets
  // them. Without a call GetParam reads /proc/self/cmdline.
  static void SetCommandLine(std::vector<std::string> params);
  // The forwarder number for the first two parameters: 0 unless p1 is "FWD" (any case);
  // then the decimal value of p2, and 999 when that is below 1.
  static int ForwarderIndexFor(const StringEx& p1, const StringEx& p2);

  // --- resets (serialised by ControlMutex) ---

  // Rebuilds all routers (numbered 1..n), and the main socket when it no longer receives (a
  // working one stays, with what its buffer holds); forwards, helpers, the admin console and
  // the CHECK socket stay. During a stop only the old ones are taken away.
  // Datagrams lose nothing: what arrives meanwhile is held for the new routers, what the old
  // routers still hold when they stop is handed to them. The old list, routers and main
  // socket are retired and freed once their threads have ended (FreeRetired). Main thread or
  // an admin worker.
  void ResetAll();
#ifdef QEN_TEST_BUILD
  // Test seam: the main socket dies (terminated and closed, still published) as if its
  // system socket had failed.
  void CloseMainSocketForTests();
#endif

  // --- router list (main thread, or a serialised reset) ---

  // Makes a new empty router list and publishes it in Routers; a previous list stays
  // allocated (readers may still hold it) until a reset has retired it and FreeRetired frees
  // it, or until this object goes. Returns the new list.
  TTListEx* CreateRouterList();
  // Appends a router that Init has set up, attaches it and numbers it with its 1-based
  // position.
  // Creates the router list when there is none. Returns the router.
  Router* AddRouter(std::shared_ptr<Router> router);
  // Creates, attaches, sets up (Init) and appends n routers (at least 1), numbered 1..n.
  void CreateRouters(int n);
  // The router at a 0-based position of the current list, or null. Main thread or a
  // control step (the router is not kept alive for the caller).
  Router* RouterAt(int index) const;
  // Number of routers in the current list (0 without a list). Any thread.
  int RouterCount() const;
  // The routers of the current list in list order (null entries left out), each kept alive
  // by the copy. Any thread.
  std::vector<std::shared_ptr<Router>> RouterSnapshot() const;
  // The main socket's send queue: datagrams queued and in the batch being sent; false when
  // there is no main socket with a send thread. Any thread.
  bool MainSendQueue(int* queued, int* sending);
  // Frees what the resets retired (router lists, their routers, old main sockets), oldest
  // first, as far as every router of a retirement has ended; a router that has not keeps its
  // own and every later retirement. Waits up to waitMs for the receive threads that may still
  // hold them (RouterSink::WaitForReaders). Under ControlMutex; main thread or a reset.
  void FreeRetired(uint32_t waitMs);
  // Retirements not yet freed. Any thread.
  int RetiredCount() const;
  // Replaces a router that asked for it (RouterToReset): a new router takes its position and
  // its number (the live 1-based position), then the old one is stopped. Logs
  // "WARNING,reset router idx <i>" (0-based i), or "WARNING,cannot find router to reset".
  void ResetRouter(Router* router);
  // Router::Stop for every listed router, then waits up to maxMs in all for their threads to
  // end. True when all ended.
  bool StopRouters(uint32_t maxMs);

  // --- fields read by other subsystems ---

  std::atomic<LMThreadState> State{LMThreadState::Constructed};
  // The main UDP socket (type MAIN); owned; null before it is made. Routers send every message
  // for a client from it.
  std::atomic<LSocket*> MainSocket{nullptr};
  // The router list (TTListEx of Router*); null until it is made.
  std::atomic<TTListEx*> Routers{nullptr};
  // The admin console (control/AdminConsole.h); made by the start-up (also in a forwarder,
  // where it is never started), deleted by the shutdown. The desktop's command box runs
  // Admin::ProcessCommand while it is set.
  std::atomic<Admin*> AdminConsole{nullptr};

  std::atomic<uint32_t> DailyTick{0};
  std::atomic<uint32_t> HourlyTick{0};
  // When Stop last ran; 0 = never.
  std::atomic<uint32_t> StopTick{0};
  // Attempts the last BindMainSocket made.
  std::atomic<int32_t> BindAttempts{0};

  // The server health evaluation with its cycle count (EvaluationCount) and the failover
  // warning tick (Weights.FailoverLogTick).
  ServerEvaluation Evaluation;
  // The self-check with its CHECK socket, and the stress test.
  SelfCheck Check{*this};
  // The port forwards with their sockets and helper processes.
  PortForwarder Forwarding{*this};

  // Serialises EvaluateServers, ResetRouter and the other resets of the control plane; a
  // second caller waits. Recursive: a reset may run inside another control step.
  std::recursive_mutex ControlMutex;

  // True once a stop has begun (state Stopping or later, or StopRequested). Any thread.
  bool StopBegun() const;
  // Test builds: aborts when called off the main thread, which is the constructing thread
  // until the thread body (Execute) takes the object over. Each step of the start-up, the
  // main loop and the teardown, and of the objects the main loop calls, asserts it at its
  // entry. Nothing in a release build.
  void AssertInMainThread(const char* step) const { owner_.AssertOwned(step); }

 private:
  // Raises State to s (never lowers it).
  void RaiseState(LMThreadState s);
  // Start-up steps after the settings load; false when a stop cut them short.
  bool StartUp();
  // The 100 ms loop.
  void MainLoop();
  // The admin console's listener, when it could not be bound, is tried again every 5 s; a
  // line says so once a minute. Main thread (the 100 ms loop).
  void RetryAdminListener();

  // Steps of other subsystems: the admin console, the reachability test and the socket
  // engine's stop.
  void CreateAdminConsole();
  void StartAdminConsole();
  void StopAdminConsole();
  void DeleteAdminConsole();
  void StartReachabilityTest();
  void StopReachabilityTest();
  void ShutdownSocketGroups(bool terminate);

  // Closes and frees the main and check sockets, unless a router that did not end may still
  // send through them (then they stay allocated).
  void ReleaseSockets(bool routersEnded);

  // Every router listed and every list made, until FreeRetired or the destructor frees them;
  // guarded by ownersMutex_.
  mutable std::mutex ownersMutex_;
  std::vector<std::shared_ptr<Router>> routers_;
  std::vector<std::unique_ptr<TTListEx>> lists_;

  // Guards the main socket's pointer against Stop (any thread) while Shutdown frees it, and
  // retiredSockets_: sockets replaced or left to a router that did not end (kept until
  // FreeRetired frees a reset's old main socket, or until the destructor).
  std::mutex socketMutex_;
  std::vector<std::unique_ptr<LSocket>> retiredSockets_;

  // What one reset (or the replacement of one router) took away: identities of objects
  // still owned by routers_, lists_ and retiredSockets_. ControlMutex.
  struct Retirement {
    std::vector<Router*> routers;
    TTListEx* list = nullptr;
    LSocket* socket = nullptr;
  };
  std::vector<Retirement> retired_;
  std::atomic<int> retiredPending_{0};  // retired_.size(), for readers without ControlMutex
  // Retires the routers of `list` (and the list, and `socket` when given). ControlMutex.
  void Retire(TTListEx* list, std::vector<Router*> routers, LSocket* socket);
  ThreadOwner owner_;  // the main thread
  std::atomic<bool> stopLogged_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::mutex finishMutex_;
  std::condition_variable finishCv_;
  std::thread thread_;
  // The reachability test this thread started (main thread only); null before the start-up
  // and after its stop. One that did not end in time is released, deliberately kept.
  std::unique_ptr<PingTest> pingTest_;
  // The hourly disk-space check (main thread).
  DiskCheck diskCheck_;

  std::atomic<bool> mainBindPending_{false};  // the main socket could not bind
  uint32_t mainRetryTick_ = 0;      // main thread: last try of the main socket
  uint32_t mainRetryLogTick_ = 0;   // main thread: last line about it
  int mainRetries_ = 0;
  uint32_t adminRetryTick_ = 0;     // main thread: last try of the admin listener
  uint32_t adminRetryLogTick_ = 0;  // main thread: last line about it
  int adminRetries_ = 0;
};

// Main threads started in this process ("qenmain<N>").
extern std::atomic<int32_t> MainThreadCounter;
// The first evaluation cycles of the process (stops at 3; never reset): the self-check is
// judged from the fourth cycle on.
extern std::atomic<int32_t> EvaluationCycles;
