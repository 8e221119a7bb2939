// MSocket: reading (StartToRead, InitiateReceive and the receive-block list). Reads are posted
// on the group's completion port; each posted read holds a reference to its socket until its
// completion has been handled, so a socket and its blocks outlive every read they posted.
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include "config/Config.h"
#include "foundation/Common.h"
#include "msocket/ForwardLimits.h"
#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"
#include "msocket/SockLog.h"
#include "platform/Clock.h"
#include "platform/CompletionPort.h"
#include "platform/Socket.h"

using socklog::LastErrText;
using socklog::Log;
using socklog::LogException;

namespace {

// Backpressure of a fixed route: while the peer's output queue is above the high-water mark, the
// source's next read is parked instead of posted, and the peer's drain posts it.
constexpr size_t kRouteHighWater = 1u << 20;
constexpr size_t kRouteLowWater = 256u << 10;

// Parks `block` of `source` when its route peer is backed up: its output queue is above the
// high-water mark, or the forwarded connections together hold more than their cap and some of
// the source's bytes still wait toward the peer (then the read waits until they are all
// sent). True when parked (the read then counts as posted: the drain posts it, exactly once).
bool ParkBehindBackedUpPeer(MSocket& source, MSocketData* block) {
  if (source.RouteRole.load() <= 0) return false;
  std::shared_ptr<MSocket> peer = source.GetRoutePeer();
  if (!peer || peer->Mark.load() != kMSocketMark) return false;
  std::shared_ptr<plat::IoSocket> io;
  {
    std::lock_guard<std::mutex> lock(peer->IoLock);
    io = peer->Io;
  }
  if (!io || io->Cancelled()) return false;
  const size_t queued = io->QueuedBytes();
  size_t lowWater = kRouteLowWater;
  if (queued <= kRouteHighWater) {
    if (queued == 0 || !ForwardLimits::Get().Full()) return false;
    lowWater = 0;
  }
  // A parked read keeps only a small buffer: many parked connections must not hold a large
  // one each.
  if (block->Capacity > MSocketData::kBufferSize) {
    block->ReleaseBuffer();
    block->WantCapacity = 0;
  }

  auto pending = std::make_shared<std::atomic<bool>>(true);
  std::weak_ptr<MSocket> weakSource = source.weak_from_this();
  auto resume = [weakSource, block, pending] {
    if (!pending->exchange(false)) return;
    if (std::shared_ptr<MSocket> s = weakSource.lock()) {
      if (s->Mark.load() == kMSocketMark && s->State.load() < ssConnectFailed) {
        s->InitiateReceive(block, 10000, false, 0);
      }
    }
  };
  io->SetDrainedHandler(lowWater, resume);
  // The queue may have drained before the handler was in place.
  if (io->QueuedBytes() <= lowWater || io->Cancelled()) resume();
  return true;
}

// Parks `block` of an accepted connection while its outgoing peer is still connecting: the
// peer's stream start posts it (exactly once). Early data thus waits in the kernel instead of
// overflowing the peer's prebuffer. True when parked.
bool ParkUntilPeerStreams(MSocket& source, MSocketData* block) {
  if (source.RouteRole.load() != 1) return false;
  std::shared_ptr<MSocket> peer = source.GetRoutePeer();
  if (!peer || peer->Mark.load() != kMSocketMark || peer->Type.load() != stTCPClient) return false;
  std::weak_ptr<MSocket> weakSource = source.weak_from_this();
  auto resume = [weakSource, block] {
    if (std::shared_ptr<MSocket> s = weakSource.lock()) {
      if (s->Mark.load() == kMSocketMark && s->State.load() < ssConnectFailed) {
        s->InitiateReceive(block, 10000, false, 0);
      }
    }
  };
  std::lock_guard<std::recursive_mutex> lock(peer->SendLock);
  if (peer->StreamOpen.load() || peer->IsClosed()) return false;
  peer->StreamWaiter = std::move(resume);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Read start

bool MSocket::StartToRead() {
  try {
    if (PortAssociated.load()) return true;
    Log(this, 5, "EVENT,start read");

    std::shared_ptr<MSocketGroup> group = Group;
    std::shared_ptr<plat::CompletionPort> port = group ? group->CompletionPort : nullptr;
    bool associated = false;
    try {
      const plat::SocketHandle fd = Handle.load();
      if (port && IsValidSocket(fd)) {
        std::lock_guard<std::mutex> lock(IoLock);
        // A registration of this very OS socket is reused; a new OS socket gets its own.
        if (Io && !Io->Cancelled() && Io->Fd() == fd && Io->Associated()) {
          associated = true;
        } else {
          auto io = std::make_shared<plat::IoSocket>(fd, Type.load() == stUDP);
          // A forwarded stream's queue counts toward the cap of all forwarded streams.
          if (RouteRole.load() > 0) io->SetByteMeter(ForwardLimits::Get().Meter());
          associated = port->Associate(io, this);
          if (associated) Io = io;
        }
      }
    } catch (const std::exception& e) {
      LogException(this, 26194, __LINE__, &e);
      associated = false;
    }
    if (!associated) {
      Log(this, 1, "ERROR,cannot associate socket with iocpport");
      SetState(ssFinalErr, 5001);
      CloseIntern(5001, false, false, false);
      return false;
    }

    if (InitiateReceive(nullptr, 1000, false, 1)) {
      PortAssociated = 1;
      return true;
    }
    Log(this, 4, "WARNING,cannot InitiateReceive2");
    SetState(ssFinalErr, 5002);
    CloseIntern(5002, false, false, false);
    return false;
  } catch (const std::exception& e) {
    LogException(this, 26193, __LINE__, &e);
  } catch (...) {
    LogException(this, 26193, __LINE__, nullptr);
  }
  try {
    SetState(ssFinalErr, 5003);
    CloseIntern(5003, false, false, false);
  } catch (...) {
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Posting reads

bool MSocket::InitiateReceive(MSocketData* block, int limit, bool stopAtFirstFailure, int mode) {
  try {
    if (!IsValidSocket(Handle.load())) {
      Log(this, 3, "WARNING, socket closed on InitiateReceive");
      return false;
    }
    if (State.load() > ssFinalErr) {
      Log(this, 3, "WARNING, socket closed status on InitiateReceive");
      return false;
    }

    ReadPosting post;
    post.Group = Group;
    post.Port = post.Group ? post.Group->CompletionPort : nullptr;
    {
      std::lock_guard<std::mutex> lock(IoLock);
      post.Io = Io;
    }
    post.Udp = Type.load() == stUDP;
    post.Class = GetGroupClass();
    post.Limit = limit;
    post.StopAtFirstFailure = stopAtFirstFailure;

    if (block == nullptr || block->Overlapped == nullptr) return PostFirstReads(post, block, mode);
    if (mode == 0 && (ParkUntilPeerStreams(*this, block) || ParkBehindBackedUpPeer(*this, block))) {
      return true;
    }
    if (block->Overlapped->Block != block) {
      Log(this, 3, StringEx("WARNING,  ovl mdata pointer mismatch ") + LastErrText());
      block->Overlapped->Block = block;
    }
    return PostReadAttempts(post, block, false, 0);
  } catch (const std::exception& e) {
    LogException(this, 26017, __LINE__, &e);
  } catch (...) {
    LogException(this, 26017, __LINE__, nullptr);
  }
  return false;
}

bool MSocket::PostFirstReads(const ReadPosting& post, MSocketData* block, int mode) {
  if (block != nullptr) Log(this, 2, StringEx("WARNING,  mdata without ovl ") + LastErrText());
  Log(this, 5, "EVENT,init first read");
  int n = ReadsToPost.load();
  if (n < 1) {
    std::shared_ptr<MSocket> parent = Parent;
    n = parent && parent->ReadsToPost.load() >= 1 ? parent->ReadsToPost.load() : 1;
    ReadsToPost = n;
  }
  if (mode == 2) n = 2;
  bool any = false;
  for (int k = 0; k < n; ++k) {
    if (PostReadAttempts(post, NewData(), true, k)) any = true;
  }
  return any;
}

bool MSocket::PostReadAttempts(const ReadPosting& post, MSocketData* b, bool first,
                               int readIndex) {
  const int limit = post.Limit;
  int j = 0;
  int attempts = 0;
  bool posted = false;
  for (; j < limit; ++j) {
    if (first && j >= 1) Log(this, 5, "WARNING,second read needed");
    if (!b->PrepareRead()) break;
    if (State.load() > ssFinalErr) {
      Log(this, 3, StringEx("WARNING,  invalid state on recv init ") + LastErrText());
      break;
    }
    ++attempts;
    const int rc = PostOneRead(post, *b);
    if (rc == 0 || rc == plat::kErrIoPending) {
      posted = true;
      break;
    }
    plat::SetLastSocketError(rc);
    if (!RetryRead(post, j, first, readIndex, b)) break;
  }
  if (j >= limit) {
    Log(this, 2,
        StringEx(first ? "WARNING, max read count reached2 " : "WARNING, max read count reached ") +
            IntToStringEx(attempts) + " " + LastErrText());
  }
  if (!posted) {
    if (first) {
      Log(this, 2,
          StringEx("WARNING,  failed to init read2 ") + IntToStringEx(limit) + " " +
              LastErrText());
    } else {
      Log(this, 2,
          StringEx("EVENT, cannot initiate read iocp oop ") + IntToStringEx(attempts) + " " +
              IntToStringEx(limit) + " " + LastErrText());
    }
  }
  return posted;
}

int MSocket::PostOneRead(const ReadPosting& post, MSocketData& b) {
  TOVStruct* ovl = b.Overlapped;
  if (ovl == nullptr || !post.Port || !post.Io) return plat::kErrOperationAborted;
  ovl->FromLength = sizeof(sockaddr_in);
  return post.Port->PostRead(post.Io, ovl->Buffer.buf, ovl->Buffer.len, ovl,
                             post.Udp ? &ovl->From : nullptr,
                             post.Udp ? &ovl->FromLength : nullptr, shared_from_this());
}

bool MSocket::RetryRead(const ReadPosting& post, int j, bool first, int readIndex,
                        MSocketData*& b) {
  const int limit = post.Limit;
  const int cls = post.Class;
  if (first) {
    Log(this, 3,
        StringEx("WARNING,  async io read error2 (") + IntToStringEx(readIndex) + "/" +
            IntToStringEx(limit) + ") " + LastErrText());
  } else if (Cfg().SocketVerbose) {
    Log(this, 5,
        StringEx("EVENT,  async io read err (") + IntToStringEx(j) + "/" + IntToStringEx(limit) +
            ") " + LastErrText());
  }
  // Retry policy.
  if (post.StopAtFirstFailure && cls > 0) return false;
  if (post.Udp && cls > 0 && j > 10) return false;
  if (!post.Udp && cls > 0 && j > 2) return false;
  if (j == 0) {
    Log(this, 3,
        first ? "WARNING,msocket cannot initiate read2" : "WARNING,msocket cannot initiate read1");
  }
  if (j == 3) plat::Sleep(0);
  if (j == 30 || j == 150) {
    plat::Sleep(0);
    plat::Sleep(60);
    plat::Sleep(1);
    plat::Sleep(0);
  }
  if ((j == 5 || j == 210)) {
    const int count = BlockCount();
    if (count < kMaxBlocks) {
      Log(this, 3,
          StringEx(first ? "WARNING,msocket pushing more iocpowstruct on read2 "
                         : "WARNING,msocket pushing more iocpowstruct on read1 ") +
              IntToStringEx(count) + " " + IntToStringEx(readIndex) + "/" + IntToStringEx(j));
      b = NewData();
    }
  }
  if (j == 7 || j == 250) plat::SetLastSocketError(0);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Receive blocks

MSocketData* MSocket::GetFirstData() {
  std::lock_guard<std::recursive_mutex> lock(BlocksLock);
  if (Blocks && !Blocks->empty() && Blocks->front() != nullptr) return Blocks->front();
  return NewData();
}

MSocketData* MSocket::NewData() {
  std::lock_guard<std::recursive_mutex> lock(BlocksLock);
  if (!Blocks) Blocks = std::make_unique<std::vector<MSocketData*>>();
  auto* block = new MSocketData(this);
  Blocks->push_back(block);
  return block;
}

void MSocket::RemoveData(MSocketData* block) {
  if (block == nullptr) return;
  MSocketData* found = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(BlocksLock);
    if (!Blocks) return;
    for (auto it = Blocks->begin(); it != Blocks->end(); ++it) {
      if (*it == block) {
        found = block;
        Blocks->erase(it);
        break;
      }
    }
  }
  if (found != nullptr && found->Mark.load() == kMSocketMark) delete found;
}
