// MSocketGroup: the socket list, the accept/connect table's list operations, the delete
// requests and the delete list, and the stop request.
//
// No owner callback and no close of another socket runs under SocketListLock or DeleteLock:
// walks take a copy under the lock and act after releasing it; references dropped by a
// removal are released after the lock (a socket's last reference may run its destructor).
#include <algorithm>
#include <exception>
#include <string>

#include "config/Config.h"
#include "foundation/Common.h"
#include "msocket/MSocketGroup.h"
#include "msocket/SockLog.h"
#include "platform/Clock.h"

using socklog::Guarded;
using socklog::Num;

// ---------------------------------------------------------------------------------------------
// Stop request

bool MSocketGroup::Stop(bool terminate, bool wait) {
  try {
    Stopping.store(true);
    if (terminate) {
      Terminate();
      if (wait) WaitFor(2 * ThreadJoinMs + 2000);
    }
    return true;
  } catch (const std::exception& e) {
    LogException(26056, 5925, &e);
  } catch (...) {
    LogException(26056, 5925, nullptr);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Accept/connect table

bool MSocketGroup::CompactACList() {
  std::vector<std::shared_ptr<MSocket>> dropped;
  bool result = false;
  try {
    std::lock_guard<std::mutex> g(ACListLock);
    const int pending = ACList.PendingCount.load();
    if (pending <= 0) return false;
    try {
      for (int i = 0; i < pending && i < ACList::kSlots; ++i) {
        const int idx = ACList.PendingRemovals[static_cast<size_t>(i)];
        if (idx >= 0 && idx < ACList::kSlots) ACList.SlotInUse[static_cast<size_t>(idx)] = 0;
      }
      ACList.PendingCount.store(0);
    } catch (const std::exception& e) {
      LogException(26202, 5940, &e);
    }
    try {
      const uint32_t count = std::min<uint32_t>(ACList.SlotCount.load(), ACList::kSlots);
      uint32_t kept = 0;
      for (uint32_t i = 0; i < count; ++i) {
        if (ACList.SlotInUse[i] == 0) continue;
        if (kept != i) {
          ACList.SlotInUse[kept] = 1;
          ACList.SlotEvents[kept] = ACList.SlotEvents[i];
          ACList.SlotHandles[kept] = ACList.SlotHandles[i];
          ACList.SlotSockets[kept] = std::move(ACList.SlotSockets[i]);
        }
        ++kept;
      }
      for (uint32_t i = kept; i < ACList::kSlots; ++i) {
        ACList.SlotInUse[i] = 0;
        ACList.SlotEvents[i] = plat::kNoEvent;
        ACList.SlotHandles[i] = plat::kInvalidSocket;
        if (ACList.SlotSockets[i]) dropped.push_back(std::move(ACList.SlotSockets[i]));
        ACList.SlotSockets[i].reset();
      }
      ACList.SlotCount.store(kept);
    } catch (const std::exception& e) {
      LogException(26203, 5960, &e);
    }
    result = true;
  } catch (const std::exception& e) {
    LogException(26204, 5963, &e);
    result = false;
  } catch (...) {
    LogException(26204, 5963, nullptr);
    result = false;
  }
  dropped.clear();
  return result;
}

int MSocketGroup::ACListAdd(plat::EventId event, plat::SocketHandle handle, MSocket* socket) {
  try {
    std::shared_ptr<MSocket> held = socket != nullptr ? socket->weak_from_this().lock() : nullptr;
    std::lock_guard<std::mutex> g(ACListLock);
    const uint32_t idx = ACList.SlotCount.load();
    if (idx >= static_cast<uint32_t>(ACList::kSlots)) return -1;
    ACList.SlotInUse[idx] = 1;
    ACList.SlotEvents[idx] = event;
    ACList.SlotHandles[idx] = handle;
    ACList.SlotSockets[idx] = std::move(held);
    ACList.SlotCount.store(idx + 1);
    return static_cast<int>(idx + 1);
  } catch (const std::exception& e) {
    LogException(26203, 6013, &e);
  } catch (...) {
    LogException(26203, 6013, nullptr);
  }
  return -1;
}

bool MSocketGroup::ACListDeleteLocked(int index) {
  if (index < 0 || index > 63 || ACList.PendingCount.load() > 62) return false;
  const int n = ACList.PendingCount.load();
  ACList.PendingRemovals[static_cast<size_t>(n)] = index;
  ACList.PendingCount.store(n + 1);
  plat::EventId& ev = ACList.SlotEvents[static_cast<size_t>(index)];
  if (ev != plat::kNoEvent) {
    if (ACSelector) ACSelector->Close(ev);
    ev = plat::kNoEvent;
  }
  return true;
}

bool MSocketGroup::ACListDelete(int index) {
  try {
    bool ok;
    {
      std::lock_guard<std::mutex> g(ACListLock);
      ok = ACListDeleteLocked(index);
    }
    if (!ok) LogGroup(4, "WARNING,wrong idx for ACListDelete");
    return ok;
  } catch (const std::exception& e) {
    LogException(26201, 6038, &e);
  } catch (...) {
    LogException(26201, 6038, nullptr);
  }
  return false;
}

bool MSocketGroup::ACListDelete(MSocket* socket, int hint) {
  try {
    int found = -1;
    uint32_t count;
    bool refused = false;
    {
      std::lock_guard<std::mutex> g(ACListLock);
      count = ACList.SlotCount.load();
      if (socket != nullptr && hint >= 0 && hint < static_cast<int>(count) && hint < ACList::kSlots &&
          ACList.SlotSockets[static_cast<size_t>(hint)].get() == socket) {
        found = hint;
      } else if (socket != nullptr && count > 0) {
        for (uint32_t i = 0; i < count && i < static_cast<uint32_t>(ACList::kSlots); ++i) {
          if (ACList.SlotSockets[i].get() == socket) {
            found = static_cast<int>(i);
            break;
          }
        }
      }
      if (found >= 0) refused = !ACListDeleteLocked(found);
    }
    if (found >= 0) {
      if (refused) LogGroup(4, "WARNING,wrong idx for ACListDelete");
      return !refused;
    }
    if (socket == nullptr || count == 0) {
      LogGroup(4, StringEx("EVENT,wrong parameter for ACListDelete ") + (socket ? "yes" : "no") + " " +
                      Num(hint) + " " + Num(count));
      return false;
    }
    LogGroup(5, "WARNING,msocket was not found on ACListDelete");
    return false;
  } catch (const std::exception& e) {
    LogException(26119, 6067, &e);
  } catch (...) {
    LogException(26119, 6067, nullptr);
  }
  return false;
}

std::shared_ptr<MSocket> MSocketGroup::ACSlotSocket(int index) {
  std::lock_guard<std::mutex> g(ACListLock);
  if (index < 0 || index >= ACList::kSlots || index >= static_cast<int>(ACList.SlotCount.load())) {
    return nullptr;
  }
  return ACList.SlotSockets[static_cast<size_t>(index)];
}

// ---------------------------------------------------------------------------------------------
// Socket list

bool MSocketGroup::AddSocket(MSocket* socket) {
  try {
    if (socket == nullptr || socket->Mark.load() != kMSocketMark || socket->State.load() >= ssListed ||
        !SocketListLock) {
      return false;
    }
    std::shared_ptr<MSocket> held = socket->weak_from_this().lock();
    if (!held) return false;  // only sockets held by a shared_ptr can be listed
    {
      MyMutex::Guard g(*SocketListLock, 6);
      if (std::find(Sockets.begin(), Sockets.end(), held) != Sockets.end()) return false;
      Sockets.push_back(held);
    }
    // Listed is reported after the lock is released: no owner code runs under a group lock.
    socket->SetState(ssListed, 1031);
    return true;
  } catch (const std::exception& e) {
    LogException(26044, 6083, &e);
  } catch (...) {
    LogException(26044, 6083, nullptr);
  }
  return false;
}

std::shared_ptr<MSocket> MSocketGroup::TakeOutOfList(MSocket* socket) {
  std::shared_ptr<MSocket> taken;
  if (socket == nullptr || !SocketListLock) return taken;
  MyMutex::Guard g(*SocketListLock, 7);
  for (size_t i = Sockets.size(); i-- > 0;) {
    if (Sockets[i].get() == socket) {
      taken = std::move(Sockets[i]);
      Sockets.erase(Sockets.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  return taken;
}

bool MSocketGroup::RemoveSocket(MSocket* socket, bool toDelete) {
  std::shared_ptr<MSocket> taken;
  try {
    if (socket == nullptr || !SocketListLock) return false;
    const int state = socket->State.load();
    if (state < ssListed || state >= ssOnDestroyListCloseNeeded) return false;
    LogGroup(5, "EVENT,delete from socketlist");
    taken = TakeOutOfList(socket);
    if (!taken) return false;
    if (toDelete) AddToDeleteList(taken);
    socket->StateTick.store(plat::Tick());
    return true;
  } catch (const std::exception& e) {
    LogException(26045, 6111, &e);
  } catch (...) {
    LogException(26045, 6111, nullptr);
  }
  return false;
}

bool MSocketGroup::CloseSockets(MSocket* listener) {
  try {
    if (!SocketListLock) return false;
    std::vector<std::shared_ptr<MSocket>> copy = SocketsSnapshot();
    if (listener != nullptr) {
      for (size_t i = copy.size(); i-- > 0;) {
        MSocket* s = copy[i].get();
        if (!s || s->Parent.get() != listener || s->Mark.load() != kMSocketMark) continue;
        Guarded(this, 17201, 6138, [&] { s->CloseIntern(2018, true, false, false); });
      }
    } else {
      for (size_t i = copy.size(); i-- > 0;) {
        MSocket* s = copy[i].get();
        if (!s || s->Mark.load() != kMSocketMark || s->Type.load() == stTCPServer) continue;
        Guarded(this, 17202, 6153, [&] { s->CloseIntern(2019, true, false, false); });
      }
      for (size_t i = copy.size(); i-- > 0;) {
        MSocket* s = copy[i].get();
        if (!s || s->Mark.load() != kMSocketMark || s->Type.load() != stTCPServer) continue;
        Guarded(this, 17203, 6165, [&] { s->CloseIntern(2020, true, false, false); });
      }
    }
    return true;
  } catch (const std::exception& e) {
    LogException(26046, 6169, &e);
  } catch (...) {
    LogException(26046, 6169, nullptr);
  }
  return false;
}

void MSocketGroup::DestroySockets(MSocket* listener, bool force) {
  std::vector<std::shared_ptr<MSocket>> copy;
  try {
    if (!SocketListLock) return;
    copy = SocketsSnapshot();
    for (size_t i = copy.size(); i-- > 0;) {
      MSocket* s = copy[i].get();
      if (!s || s->Mark.load() != kMSocketMark) continue;
      if (listener != nullptr && s->Parent.get() != listener) continue;
      Guarded(this, 17204, 6201, [&] {
        s->DestroyIntern(3005, false);
        if (s->InUse.load() > 0 || force) {
          std::shared_ptr<MSocket> taken = TakeOutOfList(s);
          s->Finalize();
        }
      });
    }
    if (listener == nullptr) {
      std::vector<std::shared_ptr<MSocket>> rest;
      {
        MyMutex::Guard g(*SocketListLock, 8);
        rest.swap(Sockets);
      }
    }
  } catch (const std::exception& e) {
    LogException(26046, 6203, &e);
  } catch (...) {
    LogException(26046, 6203, nullptr);
  }
}

std::vector<std::shared_ptr<MSocket>> MSocketGroup::SocketsSnapshot() {
  if (!SocketListLock) return {};
  MyMutex::Guard g(*SocketListLock, 10);
  return Sockets;
}

int MSocketGroup::SocketCount() {
  if (!SocketListLock) return 0;
  MyMutex::Guard g(*SocketListLock, 11);
  return static_cast<int>(Sockets.size());
}

// ---------------------------------------------------------------------------------------------
// Delete requests and delete list

bool MSocketGroup::AddToDeleteList(MSocket* socket) {
  if (socket == nullptr) return false;
  return AddToDeleteList(socket->weak_from_this().lock());
}

bool MSocketGroup::AddToDeleteList(const std::shared_ptr<MSocket>& socket) {
  try {
    if (!socket || socket->Mark.load() != kMSocketMark || !DeleteLock) return false;
    const int state = socket->State.load();
    if (state < ssListed || state >= ssRemovedFromDeleteList) return false;
    socket->SetState(ssOnDestroyList, 1032);
    MyMutex::Guard g(*DeleteLock, 6);
    DeleteRequests.push_back(socket);
    return true;
  } catch (const std::exception& e) {
    LogException(26044, 6225, &e);
  } catch (...) {
    LogException(26044, 6225, nullptr);
  }
  return false;
}

bool MSocketGroup::RemoveDeleteRequest(MSocket* socket) {
  std::shared_ptr<MSocket> taken;
  try {
    if (socket == nullptr || !DeleteLock) return false;
    const int state = socket->State.load();
    if (state < ssOnDestroyListCloseNeeded || state >= ssRemovedFromDeleteList) return false;
    socket->SetState(ssRemovedFromDeleteList, 1033);
    MyMutex::Guard g(*DeleteLock, 8);
    for (size_t i = DeleteRequests.size(); i-- > 0;) {
      if (DeleteRequests[i].get() == socket) {
        taken = std::move(DeleteRequests[i]);
        DeleteRequests.erase(DeleteRequests.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
      }
    }
    return false;
  } catch (const std::exception& e) {
    LogException(26045, 6253, &e);
  } catch (...) {
    LogException(26045, 6253, nullptr);
  }
  return false;
}

bool MSocketGroup::RemoveFromDeleteList(MSocket* socket) {
  std::shared_ptr<MSocket> taken;
  try {
    if (socket == nullptr) return false;
    const int state = socket->State.load();
    if (state < ssOnDestroyListCloseNeeded || state >= ssRemovedFromDeleteList2) return false;
    for (size_t i = DeleteList.size(); i-- > 0;) {
      if (DeleteList[i].get() == socket) {
        socket->SetState(ssRemovedFromDeleteList2, 1034);
        taken = std::move(DeleteList[i]);
        DeleteList[i].reset();
        return true;
      }
    }
    return false;
  } catch (const std::exception& e) {
    LogException(26045, 6280, &e);
  } catch (...) {
    LogException(26045, 6280, nullptr);
  }
  return false;
}

int MSocketGroup::DeleteRequestCount() {
  if (!DeleteLock) return 0;
  MyMutex::Guard g(*DeleteLock, 12);
  return static_cast<int>(DeleteRequests.size());
}

void MSocketGroup::MoveDeleteRequests() {
  if (!DeleteLock) return;
  std::vector<std::shared_ptr<MSocket>> moved;
  {
    MyMutex::Guard g(*DeleteLock, 91);
    if (DeleteRequests.empty()) return;
    moved.swap(DeleteRequests);
  }
  Guarded(this, 26101, 6305, [&] {
    DeleteList.insert(DeleteList.end(), std::make_move_iterator(moved.begin()),
                      std::make_move_iterator(moved.end()));
  });
  deleteListSize_.store(static_cast<int32_t>(DeleteList.size()));
}

void MSocketGroup::DestroyDeleteList() {
  try {
    for (size_t i = DeleteList.size(); i-- > 0;) {
      if (i >= DeleteList.size()) continue;
      std::shared_ptr<MSocket> s = std::move(DeleteList[i]);
      DeleteList[i].reset();
      if (!s || s->Mark.load() != kMSocketMark) continue;
      Guarded(this, 17207, 6355, [&] {
        s->DestroyIntern(3007, false);
        s->Finalize();
      });
    }
  } catch (const std::exception& e) {
    LogException(26046, 6357, &e);
  } catch (...) {
    LogException(26046, 6357, nullptr);
  }
  Guarded(this, 26047, 6360, [&] { DeleteList.clear(); });
  deleteListSize_.store(0);
}
