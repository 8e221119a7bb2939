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
    // Stopping is set first, even when terminate is false, so the group thread's loop and waits
    // see it at their next check.
    Stopping.store(true);
    if (terminate) {
      Terminate();
      // The wait covers the group thread's own shutdown, whose thread joins share one ThreadJoinMs
      // budget. For example, ThreadJoinMs 5000 waits up to 12000 ms. The result of WaitFor is not
      // checked, so true is returned even if the wait runs out.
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

int MSocketGroup::ACListAdd(plat::EventId event, plat::SocketHandle handle, MSocket* socket) {
  try {
    // weak_from_this().lock() gives a reference only when the socket is owned by a shared_ptr.
    // Otherwise the slot is stored with an empty Socket, and ACListDelete can never match it by
    // pointer.
    std::shared_ptr<MSocket> held = socket != nullptr ? socket->weak_from_this().lock() : nullptr;
    std::lock_guard<std::mutex> g(ACListLock);
    ACList.Slots.push_back(ACSlot{event, handle, std::move(held)});
    // The returned count is the new size, so the new slot's index is count - 1. SlotCount mirrors
    // the size for readers that do not take ACListLock.
    const auto count = static_cast<uint32_t>(ACList.Slots.size());
    ACList.SlotCount.store(count);
    return static_cast<int>(count);
  } catch (const std::exception& e) {
    LogException(26203, 6013, &e);
  } catch (...) {
    LogException(26203, 6013, nullptr);
  }
  return -1;
}

// The caller must hold ACListLock. The slot's selector event is closed before the slot is erased.
// Every later slot shifts down by one, so any index kept by a caller as a hint may now point at
// another socket.
void MSocketGroup::ACListEraseLocked(size_t index) {
  ACSlot& slot = ACList.Slots[index];
  if (slot.Event != plat::kNoEvent && ACSelector) ACSelector->Close(slot.Event);
  ACList.Slots.erase(ACList.Slots.begin() + static_cast<std::ptrdiff_t>(index));
  ACList.SlotCount.store(static_cast<uint32_t>(ACList.Slots.size()));
}

// Only the first slot with this event is removed. dropped is declared outside the try, so the
// reference it takes is released after the lock_guard has unlocked.
bool MSocketGroup::ACListDeleteEvent(plat::EventId event) {
  std::shared_ptr<MSocket> dropped;
  try {
    std::lock_guard<std::mutex> g(ACListLock);
    for (size_t i = 0; i < ACList.Slots.size(); ++i) {
      if (ACList.Slots[i].Event != event) continue;
      // The reference is moved out before the erase so it survives the erase and is released only
      // after the lock.
      dropped = std::move(ACList.Slots[i].Socket);
      ACListEraseLocked(i);
      return true;
    }
  } catch (const std::exception& e) {
    LogException(26201, 6038, &e);
    return false;
  } catch (...) {
    LogException(26201, 6038, nullptr);
    return false;
  }
  // Reached only when no slot carries this event.
  LogGroup(4, "WARNING,wrong idx for ACListDelete");
  return false;
}

bool MSocketGroup::ACListDelete(MSocket* socket, int hint) {
  // The slot's reference is released after the lock: it may be the socket's last one.
  std::shared_ptr<MSocket> dropped;
  try {
    int found = -1;
    size_t count;
    {
      std::lock_guard<std::mutex> g(ACListLock);
      std::vector<ACSlot>& slots = ACList.Slots;
      count = slots.size();
      // The hint is used only if it is in range and still names this socket. Otherwise the table
      // is scanned from the front. For example, hint 3 with count 2 falls to the scan.
      if (socket != nullptr && hint >= 0 && static_cast<size_t>(hint) < count &&
          slots[static_cast<size_t>(hint)].Socket.get() == socket) {
        found = hint;
      } else if (socket != nullptr) {
        for (size_t i = 0; i < count; ++i) {
          if (slots[i].Socket.get() == socket) {
            found = static_cast<int>(i);
            break;
          }
        }
      }
      if (found >= 0) {
        dropped = std::move(slots[static_cast<size_t>(found)].Socket);
        ACListEraseLocked(static_cast<size_t>(found));
      }
    }
    if (found >= 0) return true;
    // A null socket or an empty table is logged as a wrong parameter at level 4. A socket that is
    // simply absent from a non-empty table is logged at level 5.
    if (socket == nullptr || count == 0) {
      LogGroup(4, StringEx("EVENT,wrong parameter for ACListDelete ") + (socket ? "yes" : "no") + " " +
                      Num(hint) + " " + Num(static_cast<uint32_t>(count)));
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
  // The shared_ptr is returned by value, so the caller keeps the socket alive after the lock is
  // gone. The result is null for an index out of range or a slot without a reference.
  if (index < 0 || static_cast<size_t>(index) >= ACList.Slots.size()) return nullptr;
  return ACList.Slots[static_cast<size_t>(index)].Socket;
}

bool MSocketGroup::ACSlotOf(plat::EventId event, ACSlot* out) {
  std::lock_guard<std::mutex> g(ACListLock);
  for (const ACSlot& slot : ACList.Slots) {
    if (slot.Event != event) continue;
    // The whole slot is copied, reference included. out may be null to only test whether the event
    // is present.
    if (out != nullptr) *out = slot;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Socket list

bool MSocketGroup::AddSocket(MSocket* socket) {
  try {
    // A socket whose state has already reached ssListed is refused, so a socket is listed at most
    // once through this path.
    if (socket == nullptr || socket->Mark.load() != kMSocketMark || socket->State.load() >= ssListed ||
        !SocketListLock) {
      return false;
    }
    std::shared_ptr<MSocket> held = socket->weak_from_this().lock();
    if (!held) return false;  // only sockets held by a shared_ptr can be listed
    {
      MyMutex::Guard g(*SocketListLock, 6);
      // Duplicates are detected by the shared pointer, so the same object is never pushed twice.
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
  // The list is scanned from the back and at most one entry is removed. The reference is returned
  // to the caller, so a last-reference destructor runs there, after the guard has released
  // SocketListLock.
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
    // Only sockets from ssListed up to, but not including, ssOnDestroyListCloseNeeded can leave
    // the list here.
    if (state < ssListed || state >= ssOnDestroyListCloseNeeded) return false;
    if (socket->QuietLog.load() == 0) LogGroup(5, "EVENT,delete from socketlist");
    taken = TakeOutOfList(socket);
    if (!taken) return false;
    // With toDelete, the delete request keeps the socket alive. Without it, taken is released when
    // the function returns, which may run the destructor.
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
    // The walk uses a snapshot so that CloseIntern, which may itself change the list, runs without
    // SocketListLock.
    std::vector<std::shared_ptr<MSocket>> copy = SocketsSnapshot();
    if (listener != nullptr) {
      for (size_t i = copy.size(); i-- > 0;) {
        MSocket* s = copy[i].get();
        if (!s || s->Parent.get() != listener || s->Mark.load() != kMSocketMark) continue;
        Guarded(this, 17201, 6138, [&] { s->CloseIntern(2018, true, false, false); });
      }
    } else {
      // With no listener, the sockets are closed in two passes: first every socket that is not
      // stTCPServer, then the stTCPServer sockets. This way connections close before their
      // listeners.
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
        // After DestroyIntern, a socket still marked InUse, or any socket when force is set, is
        // taken out of the list and finalized. taken holds it until the lambda ends.
        if (s->InUse.load() > 0 || force) {
          std::shared_ptr<MSocket> taken = TakeOutOfList(s);
          s->Finalize();
        }
      });
    }
    // With no listener, whatever is still listed is swapped out under the lock. rest is declared
    // outside the guard's block, so those references are dropped only after the unlock.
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
  // A copy is returned, so every socket in it stays alive for the caller's walk.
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
  // This only works for sockets owned by a shared_ptr. For any other socket the lock yields null,
  // and the overload below returns false.
  return AddToDeleteList(socket->weak_from_this().lock());
}

bool MSocketGroup::AddToDeleteList(const std::shared_ptr<MSocket>& socket) {
  try {
    if (!socket || socket->Mark.load() != kMSocketMark || !DeleteLock) return false;
    const int state = socket->State.load();
    // Sockets from ssListed up to, but not including, ssRemovedFromDeleteList are accepted.
    if (state < ssListed || state >= ssRemovedFromDeleteList) return false;
    // The state is reported before DeleteLock is taken, so SetState never runs under that lock.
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
    // The state moves to ssRemovedFromDeleteList before the search. It has moved even when the
    // socket is no longer among the requests, for example after MoveDeleteRequests has carried it
    // on to DeleteList.
    if (state < ssOnDestroyListCloseNeeded || state >= ssRemovedFromDeleteList) return false;
    socket->SetState(ssRemovedFromDeleteList, 1033);
    MyMutex::Guard g(*DeleteLock, 8);
    for (size_t i = DeleteRequests.size(); i-- > 0;) {
      if (DeleteRequests[i].get() == socket) {
        // taken lives at function scope, so the removed reference is released after the DeleteLock
        // guard ends.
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
    // DeleteList is walked here without a lock, as in MoveDeleteRequests and DestroyDeleteList.
    for (size_t i = DeleteList.size(); i-- > 0;) {
      if (DeleteList[i].get() == socket) {
        socket->SetState(ssRemovedFromDeleteList2, 1034);
        taken = std::move(DeleteList[i]);
        // The slot stays in place as a null entry instead of being erased, so indexes in a running
        // walk stay valid. DestroyDeleteList skips null entries.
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
    // The requests are swapped out under DeleteLock and appended to DeleteList after it is
    // released.
    moved.swap(DeleteRequests);
  }
  Guarded(this, 26101, 6305, [&] {
    DeleteList.insert(DeleteList.end(), std::make_move_iterator(moved.begin()),
                      std::make_move_iterator(moved.end()));
  });
  // deleteListSize_ mirrors the size of DeleteList for readers elsewhere.
  deleteListSize_.store(static_cast<int32_t>(DeleteList.size()));
}

void MSocketGroup::DestroyDeleteList() {
  try {
    for (size_t i = DeleteList.size(); i-- > 0;) {
      // This guards against DeleteList having shrunk during an earlier step of the walk.
      if (i >= DeleteList.size()) continue;
      // The socket is moved out of its slot so it stays alive through DestroyIntern and Finalize.
      // Its reference is released at the end of the iteration.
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
  // The clear also drops the null entries left behind by this walk and by RemoveFromDeleteList.
  Guarded(this, 26047, 6360, [&] { DeleteList.clear(); });
  deleteListSize_.store(0);
}
