// SelfCheck: the main thread's end-to-end check that routing works: a REGISTER from its own
// CHECK socket to the own main port each evaluation cycle, judged from the fourth cycle on by
// whether a router saw it (SelfCheckSeenTick); a confirmed failure asks the main thread for a
// reset of all routers and the main socket (LMThread::ResetAll), a later one for a restart.
// Also the stress test, which sends from the same kind of socket. Internal to the control
// plane: the main thread owns one (LMThread::Check); the admin console runs the stress test.
//
// Threads: Send and Judge on the main thread, Stress on an admin worker; all three hold the
// main thread's ControlMutex, which serialises them with the evaluation and the resets.
// Socket is read by any thread (atomic).
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/StringEx.h"

class LMThread;
class LSocket;

class SelfCheck {
 public:
  // First local port tried for the CHECK socket.
  static constexpr int32_t kFirstCheckPort = 44444;
  // REGISTERs of a full stress test.
  static constexpr int kStressCount = 3000000;

  // main: the main thread that owns this object; not owned, outlives it.
  explicit SelfCheck(LMThread& main);
  // Frees the CHECK socket when the main thread has not taken it (TakeSocket).
  ~SelfCheck();
  SelfCheck(const SelfCheck&) = delete;
  SelfCheck& operator=(const SelfCheck&) = delete;

  // Sends one self-check REGISTER from the CHECK socket (made on first use) to the own main
  // port; SelfCheckSentTick = now when the socket took it. Nothing in a forwarder.
  void Send();
  // Judges the last self-check: switched off for good when it never came back; healthy when
  // seen within three evaluation periods (an age), or while three periods have not passed
  // since a reload changed the period; else one retry, healthy when a router saw it within
  // 4 s, then the first confirmed failure resets all and a later one asks for a self-restart.
  void Judge();
  // Sends `count` stress REGISTERs from a CHECK socket to the own main port, 1 ms of pause
  // every 10,000, an evaluation every 8,888; ends early once a stop has begun.
  void Stress(int count = kStressCount);

  // <ip> of the self-check: bindip, or 127.0.0.1 when it is shorter than 4 characters.
  static StringEx Ip();
  // <port> of the self-check: bindport, or 5060 when it is below 1.
  static int Port();
  // The self-check REGISTER (stress: the stress test's Call-ID) for the current settings.
  static StringEx Text(bool stress);

  // The CHECK socket; owned; null until the first Send or Stress made it.
  std::atomic<LSocket*> Socket{nullptr};
  // Hands the CHECK socket over (the main thread's teardown frees it with the main socket);
  // null when there is none.
  LSocket* TakeSocket();

 private:
  // The CHECK socket: the existing one, or a new one bound to bindIp from port `port` on (10
  // attempts in steps of 2; after ten failures 2 more, wrapping above 60,000 to 22,222);
  // null when none could be bound or a stop has begun.
  LSocket* MakeSocket(std::atomic<int32_t>& port, const StringEx& bindIp);

  LMThread& main_;
  // The last change of the evaluation period this judgement noticed
  // (Config::ServerstatvalChangeTick), and whether the window since it still runs.
  // ControlMutex.
  uint32_t noticedChange_ = 0;
  bool inChangeWindow_ = false;
};

// Next local port to try for the self-check's CHECK socket (never reset).
extern std::atomic<int32_t> CheckPort;
// The same for the stress test.
extern std::atomic<int32_t> StressPort;
// The self-check is off for the rest of the process.
extern std::atomic<bool> SelfCheckDisabled;
// Consecutive confirmed self-check failures.
extern std::atomic<int32_t> SelfCheckFailures;
