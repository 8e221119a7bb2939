// MSocket: closing and destruction (Close, CloseByOwner, Destroy, DestroyIntern, CloseIntern,
// CheckErrors, SetInUse, GetGroupClass, SetReconnectCount, Finalize and the destructor), and the
// group's delete-list pass MSocketGroup::ProcessDeleteList.
//
// A socket's receive blocks are freed only by the destructor, when the last reference is gone:
// a posted read holds a reference until its completion has been handled, so no completion can
// reach a freed block (Finalize may run while reads of the closed OS socket still complete).
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include "config/Config.h"
#include "foundation/Common.h"
#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"
#include "msocket/SockLog.h"
#include "platform/CompletionPort.h"
#include "platform/Process.h"
#include "platform/Socket.h"

using socklog::Log;
using socklog::LogException;
using socklog::LogOn;

namespace {

// The socket whose destructor is running on this thread: its list operations must not ask for
// a shared_ptr of it (none is left), and no list can still hold it.
thread_local const MSocket* tDestructing = nullptr;

// Delete-list step of a closed TCP connection, in ms (each step waits 2/3 to 4/3 of it).
constexpr int kConnectionStepMs = 1200;
// The heap is given back to the system at most this often after sockets were freed.
constexpr uint32_t kTrimIntervalMs = 5000;
std::atomic<uint32_t> g_lastTrim{0};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Owner's closes

void MSocket::Close(int reason) { CloseByOwner(reason < 1 ? 8888 : reason, false, false, false); }

bool MSocket::CloseByOwner(int reason, bool final, bool clearCallback, bool keep) {
  if (Mark.load() != kMSocketMark) return false;
  int32_t held = 1;
  InUse.compare_exchange_strong(held, 2);
  if (clearCallback) Callback = nullptr;
  return CloseIntern(reason, final, false, keep);
}

void MSocket::Destroy(int reason, bool clearCallback) {
  int32_t held = 1;
  InUse.compare_exchange_strong(held, 2);
  DestroyIntern(reason, clearCallback);
}

void MSocket::DestroyIntern(int reason, bool clearCallback) {
  if (Mark.load() != kMSocketMark) return;
  try {
    if (clearCallback) Callback = nullptr;
    CloseIntern(reason, true, false, false);
    SetState(ssDestroy, reason);
    StopEventMonitor(-1);
    ClearFixRoute(this, true);
  } catch (const std::exception& e) {
    LogException(this, 3003, __LINE__, &e);
  } catch (...) {
    LogException(this, 3003, __LINE__, nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// The one close routine

bool MSocket::CloseIntern(int reason, bool final, bool clearCallback, bool keep) {
  if (State.load() >= ssClose) return true;
  if (Mark.load() != kMSocketMark) return false;
  // Re-entry guard: a close that runs (or failed) less than 3 s ago makes this one a no-op.
  const uint32_t now = GetTick();
  uint32_t running = CloseTick.load();
  if (running != 0 && now - running < 3000) return true;
  if (!CloseTick.compare_exchange_strong(running, now == 0 ? 1 : now)) return true;
  try {
    if (clearCallback) Callback = nullptr;
    Log(this, 5, StringEx("EVENT,close intern called from ") + IntToStringEx(reason));
    // A closing connection no longer holds a place among those waiting for their owner.
    LeavePending();

    std::shared_ptr<MSocketGroup> group = Group;
    const int type = Type.load();
    if ((type == stTCPServer || type == stTCPClient) && group) {
      const int state = State.load();
      const int limit = ReconnectLimit.load();
      const int max = group->ReconnectMax.load();
      if (state >= ssFinalErr) {
        SetState(ssClose, reason);
        StopEventMonitor(-1);
      } else if (type == stTCPClient && !final && !keep && state >= ssInitDone && limit > 0 &&
                 !StreamOpen.load() &&
                 (ReconnectCount.load() < max || max >= 999) && !group->Stopping.load()) {
        // The OS socket and the list entry stay; the reconnect pass takes the socket up.
        SetState(ssTmpClose, reason);
        CloseTick = 0;
        return true;
      } else {
        SetState(ssClose, reason);
        StopEventMonitor(-1);
      }
    } else {
      SetState(ssClose, reason);
    }

    if (type == stTCPServer) {
      if (group && !group->Stopping.load() && InUse.load() > 0) {
        Log(this, 2, "EVENT,closing server socket before group is terminated");
      }
      // Its OS socket is closed later by the delete list; until then it takes no connection
      // (none would be accepted: they would wait in its queue).
      StopListening();
      if (group) group->CloseSockets(this);
    } else if (IsValidSocket(Handle.load())) {
      Log(this, 2, StringEx("EVENT,really close ") + IntToStringEx(reason));
      CloseOsHandle();
    }

    if (group) group->RemoveSocket(this, !keep);
    CloseTick = 0;
    return true;
  } catch (const std::exception& e) {
    LogException(this, 3004, __LINE__, &e);
  } catch (...) {
    LogException(this, 3004, __LINE__, nullptr);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Error threshold

int MSocket::GetGroupClass() const {
  if (Type.load() == stTCPServer) return 0;
  std::shared_ptr<MSocketGroup> group = Group;
  if (group) {
    const int entry = SocketGroupTable::EntryFor(group->Kind);
    if (entry == esg_other_udp_server) return 0;
    if (entry == esg_other_udp || entry == esg_other_udp_client) return 1;
  }
  return 2;
}

bool MSocket::CheckErrors(int reason, int which) {
  try {
    const int cls = GetGroupClass();
    if (cls == 0) return false;
    const int sendErrors = SendErrors.load();
    const int readErrors = ReadErrors.load();
    if (sendErrors == 0 && readErrors == 0) return false;
    const uint32_t m = cls == 1 ? 3 : 1;
    const uint32_t now = GetTick();
    const uint32_t w = LastWriteTick.load();
    const uint32_t r = LastReadTick.load();
    auto younger = [now](uint32_t tick, uint32_t ms) { return tick != 0 && now - tick < ms; };
    if (younger(w, m * 3000) && younger(r, m * 3000)) return false;  // busy both ways

    int e = Type.load() == stUDP ? 35 : 7;
    if (younger(w, m * 10000) && younger(r, m * 10000)) {
      e *= 6;
    } else if (younger(w, m * 3000) || younger(r, m * 3000)) {
      e *= 2;
    }
    e *= static_cast<int>(m);

    const bool close = (which == 1 && sendErrors > e && readErrors > 5) ||
                       (which == 0 && readErrors > e && sendErrors > 5) || sendErrors > 10 * e ||
                       readErrors > 10 * e;
    if (!close) return false;
    SetState(ssSendRecvErr, reason);
    CloseIntern(reason, false, false, false);
    return true;
  } catch (const std::exception& e) {
    LogException(this, 3005, __LINE__, &e);
  } catch (...) {
    LogException(this, 3005, __LINE__, nullptr);
  }
  return false;
}

void MSocket::SetInUse(bool hold) {
  if (Mark.load() != kMSocketMark) return;
  if (hold && InUse.load() < 1) {
    InUse = 1;
  } else if (!hold && InUse.load() > 0) {
    InUse = 0;
  }
}

void MSocket::SetReconnectCount(int limit) {
  if (Mark.load() != kMSocketMark) return;
  ReconnectLimit = limit;
  std::shared_ptr<MSocketGroup> group = Group;
  if (limit > 0 && group && limit > group->ReconnectMax.load()) group->ReconnectMax = limit;
}

// ---------------------------------------------------------------------------------------------
// Destruction

void MSocket::Finalize() {
  if (Mark.load() != kMSocketMark) return;
  if (finalized_.exchange(true)) return;
  const bool inDestructor = tDestructing == this;
  auto step = [this](auto&& body) {
    try {
      body();
    } catch (const std::exception& e) {
      LogException(this, 3001, __LINE__, &e);
    } catch (...) {
      LogException(this, 3001, __LINE__, nullptr);
    }
  };

  step([&] {
    const int state = State.load();
    if (state < ssClose && InUse.load() > 0) {
      Log(this, 4, StringEx("WARNING,socket state is ") + SocketStateText(state) + " at dtor");
    }
  });
  step([&] {
    {
      std::lock_guard<std::recursive_mutex> lock(SendLock);
      PrebufferLength = 0;
    }
    CloseIntern(3001, true, false, true);
    DestroyIntern(3001, false);
  });
  step([&] {
    std::lock_guard<std::recursive_mutex> lock(SendLock);
    delete[] Prebuffer;
    Prebuffer = nullptr;
  });
  step([&] {
    std::lock_guard<std::recursive_mutex> lock(RouteLock);
    delete RouteAddress;
    RouteAddress = nullptr;
  });
  step([&] { LeaveAddressPlace(); });
  std::shared_ptr<MSocketGroup> group = Group;
  // A socket whose destructor runs is in none of the lists (they hold references).
  if (group && !inDestructor) {
    step([&] { group->RemoveSocket(this, false); });
    step([&] { group->RemoveDeleteRequest(this); });
    step([&] { group->RemoveFromDeleteList(this); });
  }
  step([&] { SetState(ssDtor, 3001); });
  step([&] { CloseOsHandle(); });
  if (group && Type.load() == stTCPServer) step([&] { group->DestroySockets(this, false); });
  Mark = 0;
}

MSocket::~MSocket() {
  const MSocket* outer = tDestructing;
  tDestructing = this;
  if (!finalized_.load()) Finalize();
  tDestructing = outer;
  // No read can be pending any more (each held a reference): the blocks may go.
  try {
    std::lock_guard<std::recursive_mutex> lock(BlocksLock);
    if (Blocks) {
      for (MSocketData* block : *Blocks) {
        if (block != nullptr && block->Mark.load() == kMSocketMark) delete block;
      }
      Blocks.reset();
    }
  } catch (...) {
  }
  if (OwnerData != nullptr && OwnerDataDeleter != nullptr) {
    try {
      OwnerDataDeleter(OwnerData);
    } catch (...) {
    }
    OwnerData = nullptr;
  }
  delete[] Prebuffer;
  Prebuffer = nullptr;
  delete RouteAddress;
  RouteAddress = nullptr;
  const plat::SocketHandle fd = Handle.exchange(plat::kInvalidSocket);
  if (IsValidSocket(fd)) plat::CloseSocket(fd);
  Mark = 0;
}

// ---------------------------------------------------------------------------------------------
// Delete list (group thread)

void MSocketGroup::ProcessDeleteList() {
  try {
    if (DeleteRequestCount() == 0 && DeleteList.empty()) return;
    MoveDeleteRequests();

    int base = 20000;
    if (Terminated.load()) {
      base = 10;
    } else if (Stopping.load()) {
      base = 100;
    }
    bool cleared = false;
    for (int i = static_cast<int>(DeleteList.size()) - 1; i >= 0; --i) {
      if (i >= static_cast<int>(DeleteList.size())) continue;
      std::shared_ptr<MSocket> s = DeleteList[static_cast<size_t>(i)];
      try {
        if (!s || s->Mark.load() != kMSocketMark || s->State.load() >= ssRemovedFromDeleteList2) {
          DeleteList[static_cast<size_t>(i)].reset();
          cleared = true;
          if (LogOn(3)) {
            Common::Log(3, StringEx("WARNING,invalid socket in msocketdeletelist2 [objinfo: ") +
                               Describe() + "]");
          }
          continue;
        }
        const int state = s->State.load();
        if (state < ssOnDestroyListCloseNeeded) continue;
        // A closed connection is held by its pending reads, never reached through a stale
        // record: it goes within seconds, not minutes.
        const int type = s->Type.load();
        const int stepBase =
            (type == stTCPClient || type == stTCPSrvClient) && base > kConnectionStepMs
                ? kConnectionStepMs
                : base;
        const int third = stepBase / 3;
        const uint32_t wait = static_cast<uint32_t>(Common::RandomNumber() % (2 * stepBase / 3) +
                                                    (stepBase - third));
        if (GetTick() - s->StateTick.load() < wait) continue;

        if (state == ssOnDestroyListCloseNeeded || state == ssOnDestroyList) {
          s->SetState(ssClose2, 3002);
          s->CloseOsHandle();
        } else if (state == ssClose2) {
          s->DestroyIntern(3002, false);
        } else if (state == ssDestroy && s->InUse.load() > 0) {
          s->SetState(ssAfterDestroy, 3002);
        } else if (state == ssAfterDestroy || state == ssDestroy) {
          s->SetState(ssRemovedFromDeleteList, 3002);
          DeleteList[static_cast<size_t>(i)].reset();
          cleared = true;
          if (s->InUse.load() > 0) s->Finalize();
        }
      } catch (const std::exception& e) {
        socklog::LogException(this, 3006, __LINE__, &e, "MSocketGroup");
        if (i < static_cast<int>(DeleteList.size())) DeleteList[static_cast<size_t>(i)].reset();
        cleared = true;
        if (s) {
          s->SetState(ssRemovedFromDeleteList, 3002);
          if (s->InUse.load() > 0) s->Finalize();
        }
      }
    }
    if (cleared) {
      std::erase_if(DeleteList, [](const std::shared_ptr<MSocket>& s) { return !s; });
      // Freed sockets and their buffers go back to the system, as the UDP threads do.
      const uint32_t now = GetTick();
      uint32_t last = g_lastTrim.load();
      if (now - last >= kTrimIntervalMs && g_lastTrim.compare_exchange_strong(last, now)) {
        plat::ReleaseFreeHeap();
      }
    }
  } catch (const std::exception& e) {
    socklog::LogException(this, 3007, __LINE__, &e, "MSocketGroup");
  } catch (...) {
    socklog::LogException(this, 3007, __LINE__, nullptr, "MSocketGroup");
  }
}
