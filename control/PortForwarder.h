// PortForwarder: the port forwards of a process: the [portforward] line syntax, the choice
// between an in-process forward (a listening socket of the socket engine with a fixed route
// per connection) and a helper process (a forwarder copy of the program, or the TLS proxy),
// the copying of the program image under a helper's name, the helpers' command lines, their
// watchdog and their stop, and the retry of listeners that could not be bound. Internal to
// the control plane: the main thread owns one (LMThread::Forwarding); the admin report reads
// its counts.
//
// Threads: the set-up, the parse fields and the once-flags belong to the main thread; the
// forward sockets and the helpers are kept under the object's own lock, so that Stop (any
// thread) can release them while the main loop watches them. A helper start holds that lock
// through its kill-before-start, so that a stop never misses a child being started.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/StringEx.h"

class LMThread;
class MProcess;

class PortForwarder {
 public:
  // main: the main thread that owns this object; not owned, outlives it.
  explicit PortForwarder(LMThread& main);
  // Releases what a stop has not: the forward sockets are destroyed, the children stopped.
  ~PortForwarder();
  PortForwarder(const PortForwarder&) = delete;
  PortForwarder& operator=(const PortForwarder&) = delete;

  // Walks the [portforward] lines for a normal run or a forwarder (spec: its forward
  // argument); returns the suffix of the start-up line ("" for a forwarder of one line).
  StringEx SetupAll(const StringEx& spec);
  // Sets up one line: true only when an in-process listener was started; a line handed to a
  // helper process counts in ForwardCount but gives false. A listener that cannot be bound
  // is tried again by RetryListeners.
  bool Setup(const StringEx& line);
  // Parses one line into the parse fields; false when it starts nothing (empty, listen port
  // below 9 or above 65,535).
  bool Parse(const StringEx& line);
  // Prepares (copies the image under the name when missing) and starts one helper process
  // with "FWD <n> <spec>", or the TLS proxy for a TLS line. The result of the start.
  bool StartHelper(const StringEx& exe, const StringEx& spec);

  // Forward listeners that could not be bound are tried again every 5 s; a line says so once
  // a minute. Main loop.
  void RetryListeners();
  // The watchdog of the helpers (an evaluation cycle): each is checked and restarted when it
  // ended, back-off permitting.
  void WatchHelpers();
  // A helper whose process has ended is checked at once (every main loop pass).
  void WatchEndedHelpers();
  // Stops every helper (waiting up to waitMs each) and forgets the list. Any thread.
  void StopHelpers(int waitMs);
  // Destroys every forward socket once (its entry is cleared); the list stays. Any thread.
  void DestroySockets();
  // Drops the forward-socket list (the teardown).
  void DeleteSocketList();

  // Entries of the forward-socket list (0 without a list). Any thread.
  int SocketCount() const;
  // Helper processes listed (0 without a list). Any thread.
  int HelperCount() const;
#ifdef QEN_TEST_BUILD
  // The supervisor listed under an executable name (null when none).
  MProcess* HelperForTests(const StringEx& exe) const;
#endif

  // Whether ip:port (empty ip: all interfaces) could be bound now, asked with a socket of our
  // own, so that a port still held elsewhere costs no engine socket and no engine log line.
  static bool PortBindable(bool udp, const StringEx& ip, int port);

  // Port-forward lines set up so far.
  std::atomic<int32_t> ForwardCount{0};
  // Parsing state of the set-up (main thread only).
  StringEx LineRest;
  StringEx LineField;
  int32_t ListenPort = 80;
  int32_t Protocol = 1;  // 0 UDP, 1 TCP, 2 TLS
  StringEx TargetHost;
  int32_t TargetPort = 80;
  int32_t NextField = 2;
  // Once-flags of the shared forwarder processes (main thread only).
  bool AllHelperStarted = false;
  bool UdpHelperStarted = false;
  bool TcpHelperStarted = false;
  bool TlsHelperStarted = false;

 private:
  // Takes the next field off LineRest into LineField (trimmed, lower-cased).
  StringEx TakeLineField();
  // Opens the listener of the parsed line in this process. A listener that cannot be bound
  // sets bindFailed_.
  bool StartInProcess();
  // Puts a forward line whose listener could not be bound on the retry list.
  void QueueRetry(const StringEx& line);
  // The helpers at this moment, taken under the lock so that the checks (which may restart
  // children) run without it.
  std::vector<std::shared_ptr<MProcess>> HelperSnapshot() const;

  LMThread& main_;
  // The forward sockets, the helpers and the pending retries, under their own lock.
  class State;
  const std::unique_ptr<State> state_;
  bool bindFailed_ = false;  // main thread
};

// Helper processes started in this process (their "FWD <n>" numbers; never reset).
extern std::atomic<int32_t> HelperCounter;
// Set until the first TLS helper start of the process, which clears away TLS proxies left
// from an earlier run.
extern std::atomic<bool> FirstTlsStart;
