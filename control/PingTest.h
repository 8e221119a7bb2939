// PingTest: the reachability test. A background thread that sends one ICMP echo request to
// the setting `pingip` about once a minute and logs what it finds: slow answers, lost answers,
// the loss and the return of the connection. It only logs; nothing reads its results.
// Control plane only: the main thread owns one (started in its start-up, stopped and joined
// in its shutdown).
//
// Threads: Start, RequestStop and Stop may be called from any thread; Execute runs on the
// object's own thread (unit tests call it on theirs, with hooks). The object is not freed
// while its thread runs: the destructor stops and joins it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/StringEx.h"
#include "platform/Icmp.h"

class PingTest {
 public:
  // Opens the ICMP endpoint: true, or false with the error code for the warning line.
  using OpenCallback = std::function<bool(int* error)>;
  // One echo request to addr (network byte order) with the request data; waits at most
  // timeoutMs.
  using EchoCallback = std::function<plat::IcmpReply(uint32_t addr, const void* data, int length,
                                                     uint32_t timeoutMs)>;
  // One of the test's waits of ms milliseconds; may return early once a stop was requested.
  using WaitCallback = std::function<void(uint32_t ms)>;
  // One finished log line (object part included) at its level.
  using LogCallback = std::function<void(int level, const StringEx& line)>;

  // Seams for tests; an empty member keeps the real behaviour: the real ICMP endpoint, waits
  // that a stop interrupts at once, Common::Log.
  struct Hooks {
    OpenCallback Open;
    EchoCallback Echo;
    WaitCallback Wait;
    LogCallback Log;
  };

  // The target is read from the setting `pingip` when the thread body begins.
  explicit PingTest(Hooks hooks = Hooks());
  // RequestStop, then joins the thread (its waits wake at once and an echo lasts at most
  // kEchoTimeoutMs).
  ~PingTest();
  PingTest(const PingTest&) = delete;
  PingTest& operator=(const PingTest&) = delete;

  // Starts the thread running Execute; later calls do nothing.
  void Start();
  // Sets the stop flag and wakes the thread's wait. Never throws.
  void RequestStop();
  bool StopFlag() const { return stop_.load(); }
  // RequestStop, then waits up to waitMs (real time) for the thread to end and joins it. True
  // when it has ended (or never started). False: it still runs on this object, which the
  // caller must then keep.
  bool Stop(uint32_t waitMs);
  // The thread body has ended.
  bool Finished() const { return finished_.load(); }

  // The thread body: lower priority, a first wait, the ICMP endpoint, then the request loop
  // until the stop flag is set. Never throws (exceptions end it with catch id kCatchId).
  void Execute();

  // Whether an answer of rttMs counts as slow against the best time so far.
  static bool IsSlow(uint32_t rttMs, uint32_t bestMs);
  // " [objinfo: noinfo_<n>]"
  static StringEx Tag(int n);

  static constexpr uint32_t kStepMs = 3000;          // one wait
  static constexpr uint32_t kEchoTimeoutMs = 2000;
  static constexpr int kIdleWaits = 20;               // waits before the next request
  static constexpr int kRetryWaits = 5;               // after a loss while connected
  static constexpr uint32_t kInitialBestRtt = 3000;
  static constexpr int kDataSize = 32;                // "data" and 28 zero bytes
  static constexpr int kObjInfo = 2796;
  // The catch id and line of the exception lines of the test (its thread and its start).
  static constexpr int kCatchId = 43663;
  static constexpr int kCatchLine = 141;

 private:
  // One wait: the hook, or a wait on the condition variable that RequestStop wakes.
  void Wait(uint32_t ms);
  void Log(int level, const StringEx& text);

  Hooks hooks_;
  plat::Icmp icmp_;  // the real endpoint (Execute's thread only)
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::mutex mutex_;  // guards the waits on stopCv_ and finishCv_
  std::condition_variable stopCv_;
  std::condition_variable finishCv_;
  std::thread thread_;
};
