/*
 * Builds accept, connect and close notifications for TCP sockets on one epoll set per selector,
 * with an eventfd registered under id 0 to wake a wait. Each selected event is an Entry keyed by
 * an increasing id, and fdOwner_ records which entry currently holds an fd's registration. Every
 * registration is one-shot. ArmLocked enables a single condition, PollOnce runs epoll_wait without
 * holding the lock, and RecordLocked turns each report into pending events. Enum hands those
 * events out and re-arms the watch. A connect watch selected before its connect is parked as
 * awaitingConnect and started by ConnectIssued or by the probe at the start of a wait. mutex_
 * guards every map and flag.
 */
#include "platform/EventSelector.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace plat {
namespace {

constexpr int kErrInvalidHandle = 6;       // a wait on an event that does not exist
// Used as the close error when a hang-up arrives without a pending socket error.
constexpr int kErrConnectionAborted = 10053;
constexpr int kErrInvalidArgument = 10022;
constexpr int kErrNotSocket = 10038;

// errno must still hold the failing call's value, so call this right after the system call fails.
// It records the mapped code as the last socket error and returns it.
int Fail() {
  int code = MapErrno(errno, false);
  SetLastSocketError(code);
  return code;
}

// The pending error of a socket (reading it clears it), mapped; 0 when none.
int TakeSocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof(err);
  // If getsockopt itself fails, that call's errno is mapped and returned instead.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return MapErrno(errno, false);
  return err == 0 ? 0 : MapErrno(err, false);
}

// The TCP state (TCP_ESTABLISHED, TCP_SYN_SENT, TCP_CLOSE, ...), or -1 when unknown.
int TcpState(int fd) {
  tcp_info info{};
  socklen_t len = sizeof(info);
  // Gives -1 for sockets that do not report TCP_INFO, such as non-TCP sockets.
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_state;
}

using SteadyClock = std::chrono::steady_clock;

// The result goes to epoll_wait. It is clamped to int range and is 0 once the deadline has passed,
// which makes the callers return kWaitTimeout.
int RemainingMs(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

}  // namespace

EventSelector::EventSelector() {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return;
  // If the eventfd cannot be made, the selector still works, but Wake does nothing.
  wakefd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakefd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // id 0 is never an event: the wake-up
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0) {
      close(wakefd_);
      wakefd_ = -1;
    }
  }
}

EventSelector::~EventSelector() {
  if (wakefd_ >= 0) close(wakefd_);
  if (epfd_ >= 0) close(epfd_);
}

size_t EventSelector::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void EventSelector::RemoveFromSetLocked(Entry& e) {
  if (e.inSet) {
    epoll_ctl(epfd_, EPOLL_CTL_DEL, e.fd, nullptr);
    e.inSet = false;
  }
  e.armed = false;
}

// Watches only one condition at a time, in this order: accept, then connect until it has been
// reported, then close. After a connect is reported the same entry moves on to watching for the
// close. With EPOLLONESHOT, each report disables the fd until it is armed again here.
void EventSelector::ArmLocked(EventId id, Entry& e) {
  uint32_t interest = 0;
  if (e.mask & kFdAccept) {
    interest = EPOLLIN;
  } else if ((e.mask & kFdConnect) && !e.connectReported) {
    interest = EPOLLOUT;
  } else if (e.mask & kFdClose) {
    interest = EPOLLRDHUP;
  } else {
    RemoveFromSetLocked(e);  // nothing left to watch
    return;
  }
  epoll_event ev{};
  ev.events = interest | EPOLLONESHOT;
  ev.data.u64 = id;
  int rc;
  // inSet can be out of date, for example after a registration is taken over or an fd number is
  // reused. MOD therefore falls back to ADD on ENOENT, and ADD falls back to MOD on EEXIST.
  if (e.inSet) {
    rc = epoll_ctl(epfd_, EPOLL_CTL_MOD, e.fd, &ev);
    if (rc != 0 && errno == ENOENT) rc = epoll_ctl(epfd_, EPOLL_CTL_ADD, e.fd, &ev);
  } else {
    rc = epoll_ctl(epfd_, EPOLL_CTL_ADD, e.fd, &ev);
    if (rc != 0 && errno == EEXIST) rc = epoll_ctl(epfd_, EPOLL_CTL_MOD, e.fd, &ev);
  }
  // A failure leaves the entry out of the set; Select detects this through inSet and rolls the
  // entry back.
  if (rc != 0) {
    Fail();
    e.inSet = false;
    e.armed = false;
    return;
  }
  e.inSet = true;
  e.armed = true;
}

// Decides what one report of the epoll set means for an event. The fd is disarmed (one-shot).
void EventSelector::RecordLocked(Entry& e, uint32_t ev) {
  e.armed = false;
  if (e.mask & kFdAccept) {
    if (ev & (EPOLLERR | EPOLLHUP)) {
      // A listener that hangs up is dead: report a failed close once, then stop watching.
      int err = TakeSocketError(e.fd);
      if (e.mask & kFdClose) {
        e.pending.Events |= kFdClose;
        e.pending.CloseError = err != 0 ? err : kErrConnectionAborted;
      }
      RemoveFromSetLocked(e);
      return;
    }
    if (ev & EPOLLIN) {
      e.pending.Events |= kFdAccept;
      e.pending.AcceptError = 0;
    }
    return;
  }
  // A socket still in SYN_SENT is re-armed. A socket in TCP_CLOSE with no error has not started
  // connecting, so it is parked. Anything else reports the connect once.
  if ((e.mask & kFdConnect) && !e.connectReported) {
    int err = TakeSocketError(e.fd);
    int state = TcpState(e.fd);
    if (err == 0 && state == TCP_SYN_SENT) {
      ArmLocked(e.id, e);  // still under way
      return;
    }
    if (err == 0 && state == TCP_CLOSE) {
      // Selected before the connect was issued: an idle socket reports a hang-up.
      e.awaitingConnect = true;
      return;
    }
    e.awaitingConnect = false;
    e.connectReported = true;
    e.pending.Events |= kFdConnect;
    e.pending.ConnectError = err;
    // A failed connect leaves the set, so it is never also reported as a close. A successful one
    // stays registered but disarmed until Enum arms it for the close.
    if (err != 0) RemoveFromSetLocked(e);
    return;
  }
  if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    int err = TakeSocketError(e.fd);
    // EPOLLRDHUP with no error is an orderly close from the peer (error 0). A bare hang-up or
    // error with no pending code reports kErrConnectionAborted.
    if (err == 0 && !(ev & EPOLLRDHUP)) err = kErrConnectionAborted;
    if (e.mask & kFdClose) {
      e.pending.Events |= kFdClose;
      e.pending.CloseError = err;
    }
    RemoveFromSetLocked(e);
    return;
  }
  // Any other report re-arms the same condition.
  ArmLocked(e.id, e);
}

// A connect-watching event selected before its connect was issued: arms it once the socket
// is connecting, or records the failure the socket already holds.
void EventSelector::ProbeConnectLocked(Entry& e) {
  int err = TakeSocketError(e.fd);
  if (err != 0) {
    e.awaitingConnect = false;
    e.connectReported = true;
    e.pending.Events |= kFdConnect;
    e.pending.ConnectError = err;
    RemoveFromSetLocked(e);
    return;
  }
  int state = TcpState(e.fd);
  // The socket stays parked while it is still idle, or when its state cannot be read.
  if (state == TCP_CLOSE || state < 0) return;
  e.awaitingConnect = false;
  ArmLocked(e.id, e);
}

EventId EventSelector::Select(SocketHandle fd, uint32_t mask) {
  if (epfd_ < 0) {
    SetLastSocketError(kErrInvalidArgument);
    return kNoEvent;
  }
  if (fd < 0) {
    SetLastSocketError(kErrNotSocket);
    return kNoEvent;
  }
  if (!SetNonBlocking(fd)) return kNoEvent;
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids start at 1 and only grow, so none is 0, which is shared by kNoEvent and the wake-up.
  EventId id = nextId_++;
  Entry& e = entries_[id];
  e.id = id;
  e.fd = fd;
  e.mask = mask;
  // The old entry stays in entries_ until its own Close. It only loses the registration, and the
  // new entry reuses it through MOD in ArmLocked.
  auto owner = fdOwner_.find(fd);
  if (owner != fdOwner_.end()) {
    // A new selection replaces the old one on this fd (or the fd number was reused).
    auto old = entries_.find(owner->second);
    if (old != entries_.end() && old->second.inSet) {
      old->second.inSet = false;
      old->second.armed = false;
      e.inSet = true;  // the registration is taken over by MOD
    }
  }
  fdOwner_[fd] = id;
  // Parking applies only to a connect watch without kFdAccept. Any registration taken over from
  // the old entry is deleted first.
  if ((mask & kFdConnect) && !(mask & kFdAccept)) {
    int state = TcpState(fd);
    if (state == TCP_CLOSE) {
      // Not connecting yet: an idle TCP socket reports a hang-up at once, so wait for the
      // connect (ConnectIssued, or the next wait that sees it under way).
      RemoveFromSetLocked(e);
      e.awaitingConnect = true;
      SetLastSocketError(0);
      return id;
    }
  }
  ArmLocked(id, e);
  // Arming failed, or the mask had none of accept, connect or close, so nothing was registered.
  // The code is saved so the rollback cannot overwrite it.
  if (!e.inSet) {
    int code = LastSocketError();
    fdOwner_.erase(fd);
    entries_.erase(id);
    SetLastSocketError(code);
    return kNoEvent;
  }
  SetLastSocketError(0);
  return id;
}

void EventSelector::ConnectIssued(SocketHandle fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto owner = fdOwner_.find(fd);
  if (owner == fdOwner_.end()) return;
  auto it = entries_.find(owner->second);
  if (it == entries_.end() || !it->second.awaitingConnect) return;
  ProbeConnectLocked(it->second);
}

// The epoll registration is deleted only when this id still owns the fd. A replaced entry is
// simply forgotten.
void EventSelector::Close(EventId id) {
  if (id == kNoEvent) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  auto owner = fdOwner_.find(e.fd);
  if (owner != fdOwner_.end() && owner->second == id) {
    RemoveFromSetLocked(e);
    fdOwner_.erase(owner);
  }
  entries_.erase(it);
}

bool EventSelector::PollOnce(int timeoutMs) {
  epoll_event evs[64];
  // The lock is not held here, so Select, Close and Enum can run during the wait. At most 64
  // reports are taken per call; any others come on the next poll.
  int n = epoll_wait(epfd_, evs, 64, timeoutMs);
  if (n < 0) {
    // On EINTR it returns true, so the caller recomputes the time left and polls again.
    if (errno == EINTR) return true;
    Fail();
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < n; ++i) {
    EventId id = evs[i].data.u64;
    if (id == 0) {
      uint64_t v;
      // Drains the eventfd counter, so several Wake calls before a wait end only one wait.
      while (read(wakefd_, &v, sizeof(v)) > 0) {
      }
      woken_ = true;
      continue;
    }
    auto it = entries_.find(id);
    // A report can still arrive for an entry that was closed or replaced after epoll_wait
    // returned; it is dropped.
    if (it == entries_.end() || !it->second.inSet) continue;  // closed or replaced meanwhile
    RecordLocked(it->second, evs[i].events);
  }
  return true;
}

// Probes every parked entry in the selector, not only the ones being waited on.
void EventSelector::ProbeAwaitingLocked() {
  for (auto& kv : entries_) {
    if (kv.second.awaitingConnect) ProbeConnectLocked(kv.second);
  }
}

// Every id is checked before any waiting starts. A pending Wake is checked before the events and
// wins even when events are ready. With timeoutMs 0, only events already recorded are seen,
// because no poll is made.
int EventSelector::WaitAny(const EventId* ids, uint32_t count, uint32_t timeoutMs) {
  if (epfd_ < 0 || ids == nullptr || count == 0) {
    SetLastSocketError(kErrInvalidArgument);
    return kWaitFailed;
  }
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint32_t i = 0; i < count; ++i) {
      if (entries_.find(ids[i]) == entries_.end()) {
        SetLastSocketError(kErrInvalidHandle);
        return kWaitFailed;
      }
    }
    ProbeAwaitingLocked();
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (woken_) {
        woken_ = false;
        return kWaitTimeout;
      }
      for (uint32_t i = 0; i < count; ++i) {
        auto it = entries_.find(ids[i]);
        if (it != entries_.end() && it->second.pending.Events != 0) return static_cast<int>(i);
      }
    }
    int left = RemainingMs(deadline);
    if (left <= 0) return kWaitTimeout;
    if (!PollOnce(left)) return kWaitFailed;
  }
}

// Collects the pending entries of every event in the selector, not a chosen subset.
int EventSelector::WaitReady(std::vector<EventId>* ready, uint32_t timeoutMs) {
  if (epfd_ < 0 || ready == nullptr) {
    SetLastSocketError(kErrInvalidArgument);
    return kWaitFailed;
  }
  ready->clear();
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ProbeAwaitingLocked();
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (woken_) {
        woken_ = false;
        return kWaitTimeout;
      }
      for (const auto& kv : entries_) {
        if (kv.second.pending.Events != 0) ready->push_back(kv.first);
      }
      if (!ready->empty()) return static_cast<int>(ready->size());
    }
    int left = RemainingMs(deadline);
    if (left <= 0) return kWaitTimeout;
    if (!PollOnce(left)) return kWaitFailed;
  }
}

// The entry is looked up again on every pass, so a Close from another thread during the wait turns
// it into kWaitFailed.
int EventSelector::WaitOne(EventId id, uint32_t timeoutMs) {
  if (epfd_ < 0) {
    SetLastSocketError(kErrInvalidArgument);
    return kWaitFailed;
  }
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  bool first = true;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = entries_.find(id);
      if (it == entries_.end()) {
        SetLastSocketError(kErrInvalidHandle);
        return kWaitFailed;
      }
      if (first) {
        // Only the first pass probes a parked connect; later passes rely on the epoll reports.
        if (it->second.awaitingConnect) ProbeConnectLocked(it->second);
        first = false;
      }
      if (woken_) {
        woken_ = false;
        return kWaitTimeout;
      }
      if (it->second.pending.Events != 0) return 0;
    }
    int left = RemainingMs(deadline);
    if (left <= 0) return kWaitTimeout;
    if (!PollOnce(left)) return kWaitFailed;
  }
}

bool EventSelector::Enum(EventId id, NetworkEvents* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    SetLastSocketError(kErrInvalidHandle);
    return false;
  }
  Entry& e = it->second;
  if (out != nullptr) *out = e.pending;
  bool had = e.pending.Events != 0;
  // A null out discards the events but still resets them.
  e.pending = NetworkEvents{};
  // Taking the events re-enables the watch: an accept fires again while connections wait,
  // a completed connect goes on to watch for the close.
  if (had && e.inSet && !e.armed) ArmLocked(id, e);
  SetLastSocketError(0);
  return true;
}

void EventSelector::Wake() {
  if (wakefd_ < 0) return;
  uint64_t one = 1;
  // The result of the write is ignored.
  ssize_t rc = write(wakefd_, &one, sizeof(one));
  (void)rc;
}

bool ListenTcp(SocketHandle s, int backlog) {
  if (listen(s, backlog) != 0) {
    Fail();
    return false;
  }
  SetLastSocketError(0);
  return true;
}

SocketHandle AcceptTcp(SocketHandle s, uint32_t* addr, uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  // The new connection is non-blocking like its event-selected listener.
  int fd = accept4(s, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    Fail();
    return kInvalidSocket;
  }
  if (addr != nullptr) *addr = sa.sin_addr.s_addr;
  if (port != nullptr) *port = ntohs(sa.sin_port);
  SetLastSocketError(0);
  return fd;
}

int ConnectTcp(SocketHandle s, uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addr;
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
    SetLastSocketError(0);
    return 0;
  }
  // All three errno values mean the connect is under way. Nothing here tells a selector; a parked
  // watch learns of the connect from ConnectIssued or from the probe at the start of the next
  // wait.
  if (errno == EINPROGRESS || errno == EAGAIN || errno == EALREADY) {
    SetLastSocketError(kErrWouldBlock);
    return kErrWouldBlock;
  }
  return Fail();
}

}  // namespace plat
