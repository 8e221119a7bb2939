// LogThread: the one log writer thread of the process, with its queue of pending lines, the
// batch it is writing and the list of recent important lines, all guarded by "logmutex".
// Public to the foundation and to the admin console ("logs"); everyone else logs through
// Common::Log and Common::LogVerbose.
//
// Threads: Add and TakeRecent from any thread; the body writes the file on its own thread
// and holds "logmutex" only to take the whole queue. The object is owned by Common and lives
// as long as Common, so a late Add after the stop finds its lists in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/StringEx.h"
#include "platform/Thread.h"

class MyMutex;

class LogThread {
 public:
  // Creates the lock and the lists and starts the thread (called once per process by
  // Common::Init).
  LogThread();
  // Stops the thread and joins it.
  ~LogThread();
  LogThread(const LogThread&) = delete;
  LogThread& operator=(const LogThread&) = delete;

  // Queues one line with the per-level fill limits of the queue (see the .cpp). Called only
  // by Common::Log and Common::LogVerbose.
  void Add(StringEx text, int level);
  // Sets the stop flag; the thread then leaves its loop (what is still queued is dropped: see
  // Common::StopLogging for the wait that comes first), cleans up and ends.
  void Stop();
  // "logs": the recent important lines, each followed by "\r\n", and empties the list.
  StringEx TakeRecent();
  // A copy of the recent list (oldest first).
  std::vector<std::string> RecentLines();
  // Pending lines (read without the lock).
  int PendingCount() const { return pendingCount_.load(std::memory_order_relaxed); }
  // Waits (real time, at most timeoutMs) until the thread body has ended; joins it then.
  bool Join(uint32_t timeoutMs);
  // Waits (real time, at most timeoutMs) until every queued line has been written.
  bool WaitIdle(uint32_t timeoutMs);

#ifdef QEN_TEST_BUILD
  // Test builds: holds the thread between batches (queued lines stay pending) until
  // resumed. Pausing returns once the thread has stopped taking batches.
  void PauseForTests(bool paused);
#endif

 private:
  void Execute();
  void Cleanup();
  // The wait of the body while the queue is empty.
  void IdleWait();

  std::vector<std::string> pending_;  // guarded by lock_
  std::vector<std::string> toWrite_;  // log thread only
  std::vector<std::string> recent_;   // guarded by lock_; at most 31 lines
  std::unique_ptr<MyMutex> lock_;     // "logmutex"
  // Sequentially consistent against the idle wait's announcement of its sleep (IdleWait
  // announces, then tests this; Add the other way round).
  std::atomic<int> pendingCount_{0};
  bool inBatch_ = false;  // guarded by lock_: a taken batch is being written
  std::atomic<bool> stop_{false};
  std::atomic<bool> cleanedUp_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> paused_{false};    // test seam
  std::atomic<bool> pauseAck_{false};  // test seam: the thread sits in its pause
  // Wake-up of the long idle wait: Add and Stop end it early.
  plat::WakeWord wake_;
  int idlePasses_ = 0;  // log thread only: empty passes since the last batch
  std::thread thread_;
};
