// The engine stop: ShutdownSocketGroups and SocketLibCleanup (main thread), and the group's own
// end, MSocketGroup::Shutdown (group thread).
//
// The engine's threads hold their group and their records (shared_ptr), so nothing they read is
// freed under them; the shutdown still joins the workers and the accept/connect thread with a
// bounded wait before it lets the port and the lists go, and a thread that does not end in
// time is left running with what it holds.
#include <chrono>
#include <exception>
#include <string>

#include "config/Config.h"
#include "foundation/Common.h"
#include "msocket/MSocketGroup.h"
#include "msocket/SockLog.h"
#include "platform/Clock.h"
#include "platform/CompletionPort.h"
#include "platform/Thread.h"

using socklog::Guarded;
using socklog::LogCaughtNoInfo;

// Joins threads with one shared budget of real milliseconds.
class MSocketGroup::JoinBudget {
 public:
  explicit JoinBudget(uint32_t ms)
      : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
  bool Join(MThread& t) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return t.Join(left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0);
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

void SocketLibCleanup() {
  try {
    // Nothing to release on this platform; the flag makes the cleanup happen once per start.
    SocketLibStarted.exchange(false);
  } catch (const std::exception& e) {
    LogCaughtNoInfo(26035, LastOp.load(), "MSocket", 54, &e);
  } catch (...) {
    LogCaughtNoInfo(26035, LastOp.load(), "MSocket", 54, nullptr);
  }
}

void ShutdownSocketGroups(bool terminate, bool wait) {
  static constexpr int kCatchIds[SocketGroupTable::kEntries] = {26072, 26073, 26074, 26074, 26074};
  for (int i = 0; i < SocketGroupTable::kEntries; ++i) {
    try {
      std::shared_ptr<MSocketGroup> group = SocketGroups.Get(i);
      if (group) group->Stop(terminate, wait);
    } catch (const std::exception& e) {
      LogCaughtNoInfo(kCatchIds[i], LastOp.load(), "MSocket", 61 + i, &e);
    } catch (...) {
      LogCaughtNoInfo(kCatchIds[i], LastOp.load(), "MSocket", 61 + i, nullptr);
    }
  }
  if (!terminate) return;
  try {
    SocketLibCleanup();
  } catch (const std::exception& e) {
    LogCaughtNoInfo(260321, LastOp.load(), "MSocket", 69, &e);
  } catch (...) {
    LogCaughtNoInfo(260321, LastOp.load(), "MSocket", 69, nullptr);
  }
}

void MSocketGroup::Shutdown() {
  try {
    QuiesceForShutdown();
    WaitForTerminateRequest();

    // 8.-10. unusable, out of the table
    Stopping.store(true);
    LogGroup(5, "EVENT,socketgroup exec finished3");
    Mark.store(0);
    SocketGroups.ClearIf(this);

    // 11.
    for (int i = 0; i < 5; ++i) ProcessDeleteList();

    JoinBudget budget(ThreadJoinMs);
    ClosePortJoinWorkers(budget);

    // 13. every socket left
    DestroySockets(nullptr, true);
    MoveDeleteRequests();
    DestroyDeleteList();

    JoinEngineThreads(budget);
    ClearListsAfterShutdown();
  } catch (const std::exception& e) {
    LogException(26370, 5130, &e);
  } catch (...) {
    LogException(26370, 5130, nullptr);
  }
}

void MSocketGroup::QuiesceForShutdown() {
  // 1. stop everything that still runs
  Stopping.store(true);
  plat::SetThreadPriority(plat::ThreadPriority::Lower);
  SleepShort(10);

  // 2. the accept/connect events and slots: its thread ends at its next test of Stopping
  std::vector<ACSlot> slots;
  Guarded(this, 26102, 4984, [&] {
    std::lock_guard<std::mutex> g(ACListLock);
    for (const ACSlot& slot : ACList.Slots) {
      if (slot.Event != plat::kNoEvent && ACSelector) ACSelector->Close(slot.Event);
    }
    slots.swap(ACList.Slots);
    ACList.SlotCount.store(0);
  });
  slots.clear();

  // 3. the sockets, connections before listeners
  SleepShort(50);
  Guarded(this, 26952, 4994, [&] {
    CloseSockets(nullptr);
    SleepShort(100);
  });

  // 4. wake every worker: each finds Stopping and ends
  Guarded(this, 26002, 5003, [&] {
    std::shared_ptr<plat::CompletionPort> port = std::atomic_load(&CompletionPort);
    if (port) {
      const int wakeUps = 2 * WorkersStarted.load();
      for (int i = 0; i < wakeUps; ++i) port->Post(0, nullptr, nullptr);
    }
  });

  // 5. the delete list moves along
  SleepShort(100);
  for (int i = 0; i < 5; ++i) {
    ProcessDeleteList();
    SleepShort(10);
  }
  deleteListSize_.store(static_cast<int32_t>(DeleteList.size()));
}

void MSocketGroup::WaitForTerminateRequest() {
  // 6./7. wait for the terminate request (the second ShutdownSocketGroups)
  LogGroup(5, StringEx("EVENT,socketgroup exec finished2 ") + (Stopping.load() ? "yes" : "no") + " " +
                  (Terminated.load() ? "yes" : "no"));
  if (!Terminated.load()) {
    plat::SetThreadPriority(plat::ThreadPriority::Lower);
    std::unique_lock<std::mutex> g(terminateMutex_);
    while (!Terminated.load()) terminateCv_.wait_for(g, std::chrono::milliseconds(100));
  }
}

void MSocketGroup::ClosePortJoinWorkers(JoinBudget& budget) {
  // 12. the port: its waiters are woken for good; the workers are joined (bounded) before
  // the port object is let go, and a straggler keeps it.
  bool workersEnded = true;
  Guarded(this, 26022, 5052, [&] {
    std::shared_ptr<plat::CompletionPort> port = std::atomic_load(&CompletionPort);
    if (port) port->Close();
    for (auto& t : WorkerHandles) {
      if (t && !budget.Join(*t)) workersEnded = false;
    }
    if (port && workersEnded)
      std::atomic_store(&CompletionPort, std::shared_ptr<plat::CompletionPort>());
  });
}

void MSocketGroup::JoinEngineThreads(JoinBudget& budget) {
  // 14. the accept/connect thread
  Guarded(this, 26110, 5062, [&] {
    if (ACThreadHandle) {
      budget.Join(*ACThreadHandle);
      ACThreadHandle.reset();
    }
  });
  Guarded(this, 26110, 5071, [&] { ACThreadRecord.reset(); });

  // 15. the workers' handles and records
  Guarded(this, 26023, 5097, [&] {
    for (auto& t : WorkerHandles) {
      if (t) budget.Join(*t);
    }
  });
  Guarded(this, 26024, 5104, [&] {
    WorkerRecords.clear();  // a thread still running keeps its own reference
  });
}

void MSocketGroup::ClearListsAfterShutdown() {
  // 16./17. the lists; the two locks stay with the object (an owner may still close a socket
  // of this group from another thread).
  Guarded(this, 26025, 5129, [&] {
    WorkerHandles.clear();
    WorkerIds.clear();
    WorkerNames.clear();
    {
      std::vector<std::shared_ptr<MSocket>> rest;
      {
        MyMutex::Guard g(*SocketListLock, 8);
        rest.swap(Sockets);
      }
    }
    {
      std::vector<std::shared_ptr<MSocket>> rest;
      {
        MyMutex::Guard g(*DeleteLock, 91);
        rest.swap(DeleteRequests);
      }
    }
    DeleteList.clear();
    deleteListSize_.store(0);
    plat::Sleep(10);
  });
}
