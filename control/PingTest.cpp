/*
 * Runs the reachability test on its own thread. Start launches Execute, which opens the ICMP
 * endpoint and then loops: a run of interruptible waits, one echo request, and log lines for slow
 * answers, losses and recovery. RequestStop sets stop_ under mutex_ and wakes stopCv_, so waits
 * and the loop end promptly. When Execute returns, the thread sets finished_ and signals
 * finishCv_, which Stop waits on before joining. Each empty hook falls back to the real endpoint,
 * the condition-variable wait or Common::Log.
 */
#include "control/PingTest.h"

#include <arpa/inet.h>

#include <chrono>
#include <exception>
#include <utility>

#include "config/Config.h"
#include "foundation/Common.h"
#include "platform/Ipv4.h"
#include "platform/Socket.h"
#include "platform/Thread.h"

PingTest::PingTest(Hooks hooks) : hooks_(std::move(hooks)) {}

PingTest::~PingTest() {
  RequestStop();
  // The id check keeps the thread from joining itself, which would throw, when the last owner is
  // released on that thread.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

StringEx PingTest::Tag(int n) { return StringEx(" [objinfo: ") + Common::NoInfoTag(n) + "]"; }

bool PingTest::IsSlow(uint32_t rttMs, uint32_t bestMs) {
  // With best 150, an rtt of 600 is slow (over 500 and over 450). With best 250 it is not (the
  // limit is 750). Over 1000 is always slow. Widening to 64 bits keeps 3 * bestMs from
  // overflowing.
  return rttMs > 1000 || (rttMs > 500 && static_cast<uint64_t>(rttMs) > 3ull * bestMs);
}

void PingTest::Start() {
  // The exchange lets only the first call create the thread.
  if (started_.exchange(true)) return;
  thread_ = std::thread([this] {
    Execute();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // finished_ is set under mutex_ so a Stop that has just checked the predicate cannot miss
      // the notify.
      finished_ = true;
    }
    finishCv_.notify_all();
  });
}

void PingTest::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  stopCv_.notify_all();
}

bool PingTest::Stop(uint32_t waitMs) {
  RequestStop();
  if (!started_.load()) return true;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!finishCv_.wait_for(lock, std::chrono::milliseconds(waitMs),
                            [this] { return finished_.load(); })) {
      return false;
    }
  }
  // The body has ended; the join only waits for the thread's last instructions.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return true;
}

void PingTest::Wait(uint32_t ms) {
  if (hooks_.Wait) {
    hooks_.Wait(ms);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate makes a stop requested before this wait return at once.
  stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void PingTest::Log(int level, const StringEx& text) {
  const StringEx line = text + Tag(kObjInfo);
  if (hooks_.Log) {
    hooks_.Log(level, line);
  } else {
    Common::Log(level, line);
  }
}

void PingTest::Execute() {
  try {
    plat::SetThreadPriority(plat::ThreadPriority::Lower);
    Common::InitCom();
    Wait(kStepMs);
    if (stop_.load()) return;

    int error = 0;
    const bool opened = hooks_.Open ? hooks_.Open(&error) : icmp_.Open();
    if (!opened) {
      // With a hook, the error stays what the hook reported.
      if (!hooks_.Open) error = plat::LastSocketError();
      Log(5, StringEx("WARNING,(ping) Unable to open handle ") + IntToStringEx(error));
      return;
    }

    // An address that does not parse is never sent to: every request counts as lost.
    uint32_t hostOrder = 0;
    const bool validTarget = plat::ParseIpv4(Cfg().pingip.Str(), &hostOrder);
    // ParseIpv4 gives host order; the echo takes network order.
    const uint32_t target = htonl(hostOrder);
    uint8_t data[kDataSize] = {'d', 'a', 't', 'a'};

    int state = -1;  // -1 no answer yet, 1 connected, 0 connection lost
    int failures = 0;
    // Starting at 3000 ms, only answers over 1000 ms count as slow until a faster answer lowers
    // best.
    uint32_t best = kInitialBestRtt;
    int waits = kIdleWaits;
    while (!stop_.load()) {
      // Idle: 20 waits of 3 s, plus the step at the loop's end, give about 63 s between requests.
      // After a loss while connected, 5 waits give about 18 s.
      for (int i = 0; i < waits && !stop_.load(); ++i) Wait(kStepMs);
      if (stop_.load()) break;

      plat::IcmpReply reply;
      if (validTarget) {
        reply = hooks_.Echo ? hooks_.Echo(target, data, kDataSize, kEchoTimeoutMs)
                            : icmp_.Echo(target, data, kDataSize, kEchoTimeoutMs, &stop_);
      }
      // A request cut short by the stop says nothing about the connection.
      if (stop_.load()) break;

      if (reply.replies != 0) {
        if (state == 0) Log(1, "EVENT,(ping) internet connection restored");
        state = 1;
        failures = 0;
        Log(7, StringEx("EVENT,(ping) icmp response succeeded ") + IntToStringEx(reply.replies) +
                   " status: " + IntToStringEx(reply.status) +
                   " time: " + UIntToStringEx(reply.rttMs));
        if (IsSlow(reply.rttMs, best)) {
          Log(2, StringEx("WARNING,(ping) icmp response time is ") + UIntToStringEx(reply.rttMs));
        }
        if (reply.rttMs < best) best = reply.rttMs;
        waits = kIdleWaits;
      } else {
        Log(3, "WARNING,(ping) icmp failed");
        // While connected, the second failure in a row logs ERROR and the third sets state 0 and
        // logs CRITICAL. Once state is 0, requests go back to the idle pace.
        if (state == 1) {
          ++failures;
          if (failures > 2) {
            state = 0;
            Log(1, "CRITICAL,(ping) no internet connection");
          } else if (failures > 1) {
            Log(2, "ERROR,(ping) no internet connection");
          }
          waits = kRetryWaits;
        } else {
          waits = kIdleWaits;
        }
      }
      Wait(kStepMs);
    }
    icmp_.Close();
  } catch (const std::exception& e) {
    icmp_.Close();
    const StringEx line = Common::CatchText(kCatchId, LastOp.load(std::memory_order_relaxed),
                                            e.what(), "PingTest", kCatchLine,
                                            Common::NoInfoTag(9999));
    // The catch lines bypass Log, so they carry no objinfo tag.
    hooks_.Log ? hooks_.Log(1, line) : Common::Log(1, line);
  } catch (...) {
    icmp_.Close();
    const StringEx line = Common::ExternCatchText(kCatchId, LastOp.load(std::memory_order_relaxed),
                                                  Common::NoInfoTag(9998));
    hooks_.Log ? hooks_.Log(1, line) : Common::Log(1, line);
  }
}
