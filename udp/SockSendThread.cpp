#include "udp/SockSendThread.h"

#include <chrono>
#include <cstring>
#include <exception>

#include "config/Config.h"
#include "foundation/Common.h"
#include "foundation/MyMutex.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Thread.h"
#include "udp/LSocket.h"
#include "udp/PacketB.h"
#include "udp/SendBatch.h"

namespace {

std::atomic<int> g_sendThreadCounter{0};

constexpr int kLockLimit = 40000;
// A deferred wake-up is given up once this many datagrams wait: the thread starts sending.
constexpr int kWakeAtOnce = 64;

bool LogOn(int level) { return level <= Cfg().loglevel && !StopRequested.load(); }

int QueueLimit(const LSocket* socket) {
  int limit = Cfg().maxsendqueuesize;
  if (limit < 1) limit = 100000;
  // The self-check socket gets a quarter of the queue.
  if (socket != nullptr && socket->type != LSocketType::MAIN && socket->type != LSocketType::SRV) {
    limit /= 4;
  }
  return limit;
}

void FreeEntries(TListEx* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->Count(); ++i) delete list->ItemAs<PacketB>(i);
  list->Reset();
}

// Entries a pool keeps when an idle socket gives back what a burst took.
constexpr int kKeepPooled = 32;

// Frees the entries of a pool from position `keep` on (none of them may be queued).
void FreeEntriesFrom(TListEx* list, int keep) {
  for (int i = list->Count() - 1; i >= keep; --i) {
    delete list->ItemAs<PacketB>(i);
    list->Delete(i);
  }
}

}  // namespace

SockSendThread::SockSendThread(LSocket* socket)
    : socket_(socket),
      incoming_(std::make_unique<TListEx>()),
      outgoing_(std::make_unique<TListEx>()),
      lock_(std::make_unique<MyMutex>(StringEx("sendlistmutex"))),
      limit_(QueueLimit(socket)) {
  thread_ = std::thread([this] { Execute(); });
}

SockSendThread::~SockSendThread() {
  Stop();
  // The owner has waited for the end already (Join); a thread that did not end is never
  // destroyed but kept by its owner, so this join does not block.
  if (thread_.joinable()) thread_.join();
  Release();
  ReleaseOutgoing();
}

StringEx SockSendThread::ObjInfo(int site) const {
  return StringEx("SockSendThread") + IntToStringEx(site);
}

void SockSendThread::Stop() {
  stop_.store(true);
  wake_.Wake();
}

void SockSendThread::Wake() { wake_.Wake(); }

bool SockSendThread::AddData(LSocket* socket, const StringEx& ip, int length, const void* data,
                             int port) {
  try {
    if (data == nullptr || length < 1 || length > PacketB::kMaxLength || port < 1 ||
        stop_.load()) {
      if (LogOn(3)) {
        Common::Log(3, StringEx("WARNING,add data param problem for sock send [objinfo: ") +
                           ObjInfo(1795) + "]");
      }
      return false;
    }
    // A batch open on the calling thread sends it with the rest of the batch (AddRun).
    if (socket != nullptr && SendBatch::Hold(this, socket, ip, port, length, data)) return true;
    return Add(socket, ip, length, data, port, true);
  } catch (const std::exception& e) {
    Common::LogCatch(75977, LastOp.load(), e.what(), "LSocket", __LINE__, ObjInfo(9999));
  } catch (...) {
    Common::LogExternCatch(75977, LastOp.load(), ObjInfo(9998));
  }
  return false;
}

void SockSendThread::AddRun(PacketB* const* entries, int count) {
  try {
    if (count < 1 || stop_.load()) return;
    lock_->Lock(kLockLimit, 0);
    const bool released = released_;
    // Nothing queued and no batch in hand: the run goes out at once from the calling thread,
    // as a lone datagram does in Add.
    const bool idle = incomingUsed_.load(std::memory_order_relaxed) == 0 &&
                      outgoingUsed_.load() == 0 && !hold_.load();
    lock_->Unlock();
    if (released) return;
    int first = 0;
    if (idle) first = entries[0]->socket->SendRunNow(entries, count);
    // What found the send buffer full, or a busy queue: queued behind what waits there.
    for (int i = first; i < count; ++i) {
      const PacketB& e = *entries[i];
      Add(e.socket, e.ip, e.length, e.data, e.port, false);
    }
  } catch (const std::exception& e) {
    Common::LogCatch(75977, LastOp.load(), e.what(), "LSocket", __LINE__, ObjInfo(9999));
  } catch (...) {
    Common::LogExternCatch(75977, LastOp.load(), ObjInfo(9998));
  }
}

bool SockSendThread::Add(LSocket* socket, const StringEx& ip, int length, const void* data,
                         int port, bool tryDirect) {
  try {
    int overrunUsed = -1;
    int overrunCount = 0;
    int queuedNow = 0;
    lock_->Lock(kLockLimit, 0);
    try {
      if (released_) {
        lock_->Unlock();
        return false;
      }
      int used = incomingUsed_.load(std::memory_order_relaxed);
      if (used == 0 && outgoingUsed_.load() == 0 && !hold_.load() && socket != nullptr &&
          tryDirect) {
        // Nothing queued and no batch in hand: every datagram queued before has gone out, so
        // this one may go out at once from the calling thread, which spares the send thread
        // a wake-up (at low rates most of the cost of a datagram). The lock is not held for
        // the send: a datagram another thread queues meanwhile may overtake it, as it could
        // overtake a queued one; one thread's own datagrams keep their order. The caller
        // (a router) never waits for the network: a full send buffer queues the datagram
        // for the send thread, which waits for room.
        lock_->Unlock();
        switch (socket->SendNowOrFull(ip, port, length, data)) {
          case LSocket::SendOutcome::Sent:
            return true;
          case LSocket::SendOutcome::Failed:
            return false;
          case LSocket::SendOutcome::Full:
            break;
        }
        tryDirect = false;
        lock_->Lock(kLockLimit, 0);
        if (released_) {
          lock_->Unlock();
          return false;
        }
        used = incomingUsed_.load(std::memory_order_relaxed);
      }
      PacketB* entry = nullptr;
      if (used < incoming_->Count()) {
        entry = incoming_->ItemAs<PacketB>(used);
      } else if (incoming_->Count() >= limit_) {
        // Full: every queued datagram goes, and so does this one.
        overrunUsed = used;
        overrunCount = incoming_->Count();
        incomingUsed_.store(0, std::memory_order_relaxed);
      } else {
        entry = new PacketB();
        incoming_->Add(entry);
      }
      if (entry != nullptr) {
        entry->ip = ip;
        entry->port = port;
        entry->socket = socket;
        std::memcpy(entry->data, data, static_cast<size_t>(length));
        entry->length = length;
        queuedNow = used + 1;
        incomingUsed_.store(queuedNow);
      }
      lock_->Unlock();
    } catch (const std::exception& e) {
      lock_->Unlock();
      Common::LogCatch(91455, LastOp.load(), e.what(), "LSocket", __LINE__, ObjInfo(9999));
      return false;
    } catch (...) {
      lock_->Unlock();
      Common::LogExternCatch(91455, LastOp.load(), ObjInfo(9998));
      return false;
    }
    if (overrunUsed >= 0) {
      Cmn().Overflows.fetch_add(1, std::memory_order_relaxed);
      if (LogOn(1)) {
        Common::Log(1, StringEx("WARNING,add data list1 overrun h1 ") + IntToStringEx(overrunUsed) +
                           " " + IntToStringEx(overrunCount) + " " + IntToStringEx(limit_) +
                           " [objinfo: " + ObjInfo(1796) + "]");
      }
      return false;
    }
    if (queuedNow >= kWakeAtOnce || !WakeBatch::Defer(this)) Wake();
    return true;
  } catch (const std::exception& e) {
    Common::LogCatch(75977, LastOp.load(), e.what(), "LSocket", __LINE__, ObjInfo(9999));
  } catch (...) {
    Common::LogExternCatch(75977, LastOp.load(), ObjInfo(9998));
  }
  return false;
}

void SockSendThread::Release() {
  try {
    lock_->Lock(kLockLimit, 0);
    if (!released_) {
      released_ = true;
      stop_.store(true);
      FreeEntries(incoming_.get());
      incomingUsed_.store(0, std::memory_order_relaxed);
    }
    lock_->Unlock();
  } catch (...) {
  }
}

void SockSendThread::ReleaseOutgoing() {
  try {
    FreeEntries(outgoing_.get());
    outgoingUsed_ = 0;
  } catch (...) {
  }
}

bool SockSendThread::Join(uint32_t maxMs) {
  if (!thread_.joinable()) return true;
  {
    std::unique_lock<std::mutex> g(doneMutex_);
    if (!doneCv_.wait_for(g, std::chrono::milliseconds(maxMs), [this] { return done_.load(); })) {
      return false;
    }
  }
  thread_.join();
  return true;
}

void SockSendThread::Execute() {
  try {
    Body();
  } catch (const std::exception& e) {
    Common::LogCatch(3750, LastOp.load(), e.what(), "LSocket", __LINE__, ObjInfo(9999));
  } catch (...) {
    Common::LogExternCatch(3750, LastOp.load(), ObjInfo(9998));
  }
  {
    std::lock_guard<std::mutex> g(doneMutex_);
    done_.store(true);
  }
  doneCv_.notify_all();
}

void SockSendThread::Body() {
  Common::InitCom();
  const int n = g_sendThreadCounter.fetch_add(1) + 1;
  Common::RegisterThread(this, StringEx("socksender") + IntToStringEx(n));
  if (LogOn(5)) {
    Common::Log(5, StringEx("EVENT,sock send thread started [objinfo: ") + ObjInfo(1795) + "]");
  }
  plat::SetThreadPriority(plat::ThreadPriority::Higher);

  while (!stop_.load() && !StopRequested.load()) {
    if (outgoingUsed_ >= 1) {
      SendPass();
    } else if (incomingUsed_.load(std::memory_order_relaxed) < 1 || hold_.load()) {
      WaitIdle();
    } else {
      TransferPass();
    }
  }

  if (Cfg().quickstop < 2) WaitForStop();
  Release();
  ReleaseOutgoing();
}

void SockSendThread::SendPass() {
  const int used = outgoingUsed_;
  // Runs of datagrams go out together (one system call for many, see SendNowBatch).
  constexpr int kRun = 64;
  PacketB* run[kRun];
  int inRun = 0;
  const auto flush = [&] {
    if (inRun == 0) return;
    if (LSocket* socket = socket_) socket->SendNowBatch(run, inRun);
    for (int k = 0; k < inRun; ++k) run[k]->length = 0;
    inRun = 0;
  };
  for (int i = 0; i < used; ++i) {
    PacketB* entry = outgoing_->ItemAs<PacketB>(i);
    if (entry == nullptr || entry->length < 1 || entry->length > PacketB::kMaxLength) {
      if (LogOn(3)) {
        Common::Log(3, StringEx("WARNING,lisprocess pos is ") + IntToStringEx(i) + " [objinfo: " +
                           ObjInfo(1795) + "]");
      }
      continue;
    }
    LSocket* socket = socket_;
    if (socket != nullptr && socket->state.load() < LSocketState::Terminating) {
      run[inRun++] = entry;
      if (inRun == kRun) flush();
      continue;
    }
    flush();
    // The owner is terminating: this thread sends nothing more.
    socket_ = nullptr;
    entry->length = 0;
    if (stop_.load()) {
      // The owner is waiting to join: drop the rest of the batch at once.
      for (int j = i + 1; j < used; ++j) {
        if (PacketB* rest = outgoing_->ItemAs<PacketB>(j)) rest->length = 0;
      }
      break;
    }
    plat::Sleep(1);
  }
  flush();
  outgoingUsed_ = 0;
}

void SockSendThread::TransferPass() {
  outgoingUsed_ = 0;
  lock_->Lock(kLockLimit, 0);
  step_.store(1, std::memory_order_relaxed);
  try {
    if (!released_) {
      // The queued entries become the batch; the sent entries become the free pool.
      step_.store(2, std::memory_order_relaxed);
      outgoingUsed_ = incomingUsed_.load(std::memory_order_relaxed);
      incoming_.swap(outgoing_);
      step_.store(3, std::memory_order_relaxed);
    }
  } catch (const std::exception& e) {
    outgoingUsed_ = 0;
    Common::LogCatch(507752, step_.load(), e.what(), "LSocket", __LINE__, ObjInfo(9999));
  } catch (...) {
    outgoingUsed_ = 0;
    Common::LogExternCatch(507752, step_.load(), ObjInfo(9998));
  }
  incomingUsed_.store(0, std::memory_order_relaxed);
  lock_->Unlock();
}

void SockSendThread::WaitIdle() {
  // AddData, HoldForTest and Stop end the wait at once; the upper bound only matters for a
  // stop of the whole process, which does not wake this thread.
  const bool woken = wake_.WaitFor(std::chrono::milliseconds(1000), [this] {
    return stop_.load() || StopRequested.load() || (incomingUsed_.load() > 0 && !hold_.load());
  });
  if (!woken) TrimPools();
}

void SockSendThread::TrimPools() {
  bool freed = false;
  try {
    if (outgoingUsed_ == 0 && outgoing_->Count() > kKeepPooled) {
      FreeEntriesFrom(outgoing_.get(), kKeepPooled);
      freed = true;
    }
    {
      MyMutex::Guard g(*lock_, 0, kLockLimit);
      if (!released_ && incomingUsed_.load(std::memory_order_relaxed) == 0 &&
          incoming_->Count() > kKeepPooled) {
        FreeEntriesFrom(incoming_.get(), kKeepPooled);
        freed = true;
      }
    }
    // The freed entries' address strings went to this thread's string pool.
    if (ReleaseIdleStringPool() || freed) plat::ReleaseFreeHeap();
  } catch (...) {
    // Only memory stays pooled.
  }
}

void SockSendThread::WaitForStop() {
  // At most 1000 steps of 10 ms for the owner's Stop, unless the application is ending.
  for (int i = 0; i < 1000; ++i) {
    if (stop_.load() || AppTerminating.load()) return;
    wake_.WaitFor(std::chrono::milliseconds(10), [this] { return stop_.load(); });
  }
}
