// MSocketGroup: the group thread (Execute) with its 2-second passes, 12-second and hourly
// duties, and its own small duties.
#include <exception>
#include <string>

#include "config/Config.h"
#include "foundation/Common.h"
#include "foundation/StringEx.h"
#include "msocket/MSocketGroup.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Thread.h"

void MSocketGroup::ThreadMain() {
  plat::SetThreadPriority(plat::ThreadPriority::Lower);
  Execute();
}

void MSocketGroup::Execute() {
  try {
    Common::InitCom();
    // fetch_add returns the previous value, so the first group thread gets n = 1 and is registered
    // as socketgroup_ followed by Name and then 1.
    const int n = GroupThreadSerial.fetch_add(1) + 1;
    Common::RegisterThread(this, StringEx("socketgroup_") + Name + StringEx(std::to_string(n)));
    ResetTicks();
    try {
      // The loop ends on any of the three flags or when RunPass returns false. An exception inside
      // one pass is logged, and the loop goes on.
      while (!Terminated.load() && !Stopping.load() && !AppTerminating.load()) {
        try {
          WaitAndPoll(2000);
          if (!RunPass()) break;
        } catch (const std::exception& e) {
          LogException(26132, 4932, &e);
        } catch (...) {
          LogException(26132, 4932, nullptr);
        }
      }
    } catch (const std::exception& e) {
      LogException(26030, 4935, &e);
    } catch (...) {
      LogException(26030, 4935, nullptr);
    }
  } catch (...) {
    LogException(26030, 4935, nullptr);
  }
  // Shutdown runs however the loop ended, including after an exception escaped it.
  try {
    LogGroup(5, StringEx("EVENT,socketgroup exec finished bgn ") + (Stopping.load() ? "yes" : "no") +
                    " " + (Terminated.load() ? "yes" : "no"));
    Shutdown();
    LogGroup(5, "EVENT,socketgroup exec finished end");
  } catch (const std::exception& e) {
    LogException(26031, 4941, &e);
  } catch (...) {
    LogException(26031, 4941, nullptr);
  }
}

void MSocketGroup::ResetTicks() {
  const uint32_t now = plat::Tick();
  periodTick_ = now;
  statisticsTick_ = now;
  hourTick_ = now;
}

bool MSocketGroup::RunPass() {
  auto stop = [this] { return Terminated.load() || Stopping.load(); };
  if (stop()) return false;
  uint32_t now = plat::Tick();
  // Tick values are unsigned 32-bit, so the subtraction stays correct across a wraparound of the
  // counter.
  const uint32_t elapsed = now - periodTick_;
  if (elapsed >= 12000) {
    periodTick_ = now;
    PeriodRuns.fetch_add(1);
    // The measured elapsed time is passed on. For example, a period found at 12400 ms gives
    // 12400.0 to LimitBandwidth and CheckTimeouts.
    LimitBandwidth(static_cast<double>(elapsed));
    if (stop()) return false;
    CheckTimeouts(static_cast<double>(elapsed));
    if (stop()) return false;
    const int statistics = Cfg().msocketstatistics;
    now = plat::Tick();
    // A value of 1 logs at every period. A larger value is the minimum number of seconds between
    // logs, checked only at period boundaries. For example, 60 is first met at the check after
    // more than 60000 ms, which is about 72 s with 12-second periods.
    if (statistics > 0 &&
        (statistics == 1 || now - statisticsTick_ > static_cast<uint32_t>(statistics) * 1000u)) {
      statisticsTick_ = now;
      LogStatistics();
    }
    ResetPeriodCounters();
    if (stop()) return false;
    try {
      now = plat::Tick();
      // The hourly reset sits inside the period block, so it runs at the first period check more
      // than 3600000 ms after the last one.
      if (now - hourTick_ > 3600000u) {
        hourTick_ = now;
        IpIntervalCount.store(0);
        IpHourCount.store(0);
        AddressIntervalCount.store(0);
        AddressHourCount.store(0);
        if (LastIp.Mark.load() == kMSocketMark) LastIp.Clear();
        if (LastAddress.Mark.load() == kMSocketMark) LastAddress.Clear();
        HourlyReset();
      }
    } catch (const std::exception& e) {
      LogException(26388, 4917, &e);
    } catch (...) {
      LogException(26388, 4917, nullptr);
    }
  }
  ReconnectClients();
  if (stop()) return false;
  // pending counts both the listed sockets and the requests not yet moved. For example, 3 + 2 = 5.
  // If only 1 is left in DeleteList afterwards, freed is true.
  const size_t pending = DeleteList.size() + static_cast<size_t>(DeleteRequestCount());
  ProcessDeleteList();
  deleteListSize_.store(static_cast<int32_t>(DeleteList.size()));
  if (stop()) return false;
  ReleaseFreedMemory(DeleteList.size() < pending);
  SuperviseWorkers();
  return true;
}

void MSocketGroup::ReleaseFreedMemory(bool freed) {
  // The strings of a socket are made on the accept/connect and worker threads but freed here,
  // so their blocks land on this thread's string pool, which never takes them again: one
  // block per socket, each keeping a page of another thread's heap resident. The pool goes
  // back every pass; the heap once the delete list has run empty.
  if (freed) heapTrimDue_ = true;
  if (ReleaseIdleStringPool()) heapTrimDue_ = true;
  // The heap is trimmed only once DeleteList is empty. heapTrimDue_ carries the request across
  // passes until then.
  if (heapTrimDue_ && DeleteList.empty()) {
    heapTrimDue_ = false;
    plat::ReleaseFreeHeap();
  }
}

void MSocketGroup::WaitAndPoll(uint32_t ms) {
  plat::Sleep(10);
  // After 10 ms, the wait runs in 200 ms slices, 10 of them for 2000 ms. A stop flag is therefore
  // noticed within about 200 ms.
  for (uint32_t i = 0; i < ms / 200; ++i) {
    if (Terminated.load() || Stopping.load()) return;
    plat::Sleep(200);
  }
}

void MSocketGroup::SleepShort(uint32_t ms) {
  plat::Sleep(0);
  plat::Sleep(1);
  plat::Sleep(0);
  // Only Terminated is checked, not Stopping, so these sleeps still run during shutdown after
  // Stopping is set. For example, 100 ms sleeps as 10 slices of 10 ms.
  if (Terminated.load()) return;
  for (uint32_t i = 0; i < ms / 10; ++i) {
    if (Terminated.load()) return;
    plat::Sleep(10);
  }
}

void MSocketGroup::ResetPeriodCounters() {
  try {
    PeriodConnections.store(0);
    // The snapshot lets the per-socket counters be reset without holding SocketListLock.
    for (const auto& s : SocketsSnapshot()) {
      if (!s || s->Mark.load() != kMSocketMark) continue;
      s->PeriodReceivedBytes.store(0);
      s->FloodCount.store(0);
    }
  } catch (const std::exception& e) {
    LogException(29399, 5269, &e);
  } catch (...) {
    LogException(29399, 5269, nullptr);
  }
}

void MSocketGroup::HourlyReset() {
  try {
    // Flood blocks and error counts of every live socket are cleared once per hour, in step with
    // the group's hourly address counters.
    for (const auto& s : SocketsSnapshot()) {
      if (!s || s->Mark.load() != kMSocketMark) continue;
      s->BlockedUntil.store(0);
      s->ReadErrors.store(0);
      s->SendErrors.store(0);
    }
  } catch (const std::exception& e) {
    LogException(26351, 4963, &e);
  } catch (...) {
    LogException(26351, 4963, nullptr);
  }
}

void MSocketGroup::LogStatistics() {
  // The statistics duty keeps its place in the schedule; it has no visible effect.
  StatisticsRuns.fetch_add(1);
}
