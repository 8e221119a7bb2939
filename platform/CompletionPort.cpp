// Completion port on epoll: one reactor thread per port performs the posted reads and the
// queued sends; completions wait in a queue for the threads that call Wait.
#include "platform/CompletionPort.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "platform/Thread.h"

namespace plat {

namespace {

std::atomic<uint64_t> g_nextIoId{1};
constexpr uint64_t kWakeId = 0;
constexpr int kErrNotSocket = 10038;

// Drops what a list of completions holds (outside any lock).
void DropAll(std::vector<Completion>& list) { list.clear(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// IoSocket

IoSocket::IoSocket(SocketHandle fd, bool datagram)
    : id_(g_nextIoId.fetch_add(1)), fd_(fd), datagram_(datagram) {}

IoSocket::~IoSocket() {
  std::shared_ptr<CompletionPort> port;
  {
    std::lock_guard<std::mutex> g(mutex_);
    out_.clear();
    outHead_ = 0;
    MeterLocked();
    port = port_.lock();
    // By contract the fd is still open unless Cancel ran (Cancel unregisters first).
    if (port && registered_ && !cancelled_.load()) {
      epoll_ctl(port->epfd_, EPOLL_CTL_DEL, fd_, nullptr);
      registered_ = false;
    }
  }
  if (port) port->Forget(id_);
}

bool IoSocket::Associated() const {
  std::lock_guard<std::mutex> g(mutex_);
  return !cancelled_.load() && !port_.expired();
}

int IoSocket::PendingReads() const {
  std::lock_guard<std::mutex> g(mutex_);
  return static_cast<int>(reads_.size());
}

size_t IoSocket::QueuedBytes() const {
  std::lock_guard<std::mutex> g(mutex_);
  return out_.size() - outHead_;
}

void IoSocket::SetQueueLimit(size_t bytes) {
  std::lock_guard<std::mutex> g(mutex_);
  outLimit_ = bytes;
}

void IoSocket::SetByteMeter(std::shared_ptr<ByteMeter> meter) {
  std::lock_guard<std::mutex> g(mutex_);
  if (meter_ && metered_ > 0) meter_->Subtract(metered_);
  metered_ = 0;
  meter_ = std::move(meter);
  MeterLocked();
}

void IoSocket::MeterLocked() {
  if (!meter_) return;
  const size_t queued = out_.size() - outHead_;
  if (queued > metered_) {
    meter_->Add(queued - metered_);
  } else if (queued < metered_) {
    meter_->Subtract(metered_ - queued);
  }
  metered_ = queued;
}

void IoSocket::SetDrainedHandler(size_t lowWater, std::function<void()> handler) {
  std::lock_guard<std::mutex> g(mutex_);
  lowWater_ = lowWater;
  drained_ = std::move(handler);
  aboveLowWater_ = out_.size() - outHead_ > lowWater_;
}

void IoSocket::Cancel() {
  std::vector<Completion> done;
  std::function<void()> dropHandler;
  std::shared_ptr<CompletionPort> port;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (cancelled_.exchange(true)) return;
    port = port_.lock();
    for (auto& r : reads_) {
      Completion c;
      c.Ok = false;
      c.Error = kErrOperationAborted;
      c.Key = key_;
      c.Overlapped = r.overlapped;
      c.Hold = std::move(r.hold);
      done.push_back(std::move(c));
    }
    reads_.clear();
    out_.clear();
    outHead_ = 0;
    MeterLocked();
    shutPending_ = false;
    dropHandler.swap(shutDone_);
    if (port && registered_) {
      epoll_ctl(port->epfd_, EPOLL_CTL_DEL, fd_, nullptr);
      registered_ = false;
      interest_ = 0;
    }
    // Queued in post order while the socket's lock is held, like the reactor does.
    if (port) {
      for (auto& c : done) {
        if (!port->Enqueue(c)) break;
      }
    }
  }
  DropAll(done);
}

int IoSocket::Send(const void* data, int length) {
  if (length <= 0) {
    SetLastSocketError(0);
    return 0;
  }
  const char* p = static_cast<const char*>(data);
  std::unique_lock<std::mutex> g(mutex_);
  if (cancelled_.load()) {
    SetLastSocketError(kErrNotSocket);
    return -1;
  }
  if (failed_ || shut_ || shutPending_) {
    SetLastSocketError(kErrConnectionReset);
    return -1;
  }
  size_t queued = out_.size() - outHead_;
  if (queued + static_cast<size_t>(length) > outLimit_) {
    SetLastSocketError(kErrNoBuffers);
    return -1;
  }
  size_t sent = 0;
  if (queued == 0) {
    while (sent < static_cast<size_t>(length)) {
      ssize_t n = ::send(fd_, p + sent, static_cast<size_t>(length) - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      failed_ = true;
      SetLastSocketError(n < 0 ? MapErrno(errno, false) : kErrConnectionReset);
      return -1;
    }
  }
  if (sent == static_cast<size_t>(length)) {
    SetLastSocketError(0);
    return length;
  }
  std::shared_ptr<CompletionPort> port = port_.lock();
  if (!port || port->Closed()) {
    // Not served by a reactor: finish the send here, waiting for room (bounded).
    while (sent < static_cast<size_t>(length)) {
      pollfd pfd{fd_, POLLOUT, 0};
      int r = ::poll(&pfd, 1, 4000);
      if (r == 0) {
        SetLastSocketError(kErrTimedOut);
        return -1;
      }
      if (r < 0 && errno == EINTR) continue;
      ssize_t n = ::send(fd_, p + sent, static_cast<size_t>(length) - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      failed_ = true;
      SetLastSocketError(n < 0 ? MapErrno(errno, false) : kErrConnectionReset);
      return -1;
    }
    SetLastSocketError(0);
    return length;
  }
  if (outHead_ > 0 && outHead_ == out_.size()) {
    out_.clear();
    outHead_ = 0;
  }
  out_.append(p + sent, static_cast<size_t>(length) - sent);
  MeterLocked();
  if (out_.size() - outHead_ > lowWater_) aboveLowWater_ = true;
  port->UpdateInterestLocked(*this);
  SetLastSocketError(0);
  return length;
}

bool IoSocket::ShutdownWhenSent(std::function<void()> done) {
  std::function<void()> now;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (cancelled_.load()) return false;
    shutDone_ = std::move(done);
    shutPending_ = !shut_;
    std::shared_ptr<CompletionPort> port = port_.lock();
    if (failed_ || out_.size() == outHead_ || !port || port->Closed()) {
      if (!shut_) ::shutdown(fd_, SHUT_WR);
      shut_ = true;
      shutPending_ = false;
      out_.clear();
      outHead_ = 0;
      MeterLocked();
      now.swap(shutDone_);
    }
  }
  if (now) now();
  return true;
}

// ---------------------------------------------------------------------------------------------
// CompletionPort

CompletionPort::CompletionPort(int concurrency) : concurrency_(concurrency < 0 ? 0 : concurrency) {}

std::shared_ptr<CompletionPort> CompletionPort::Create(int concurrency) {
  auto port = std::make_shared<CompletionPort>(concurrency);
  port->epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (port->epfd_ < 0) {
    SetLastSocketError(MapErrno(errno, false));
    return nullptr;
  }
  port->wakefd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (port->wakefd_ < 0) {
    SetLastSocketError(MapErrno(errno, false));
    return nullptr;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (epoll_ctl(port->epfd_, EPOLL_CTL_ADD, port->wakefd_, &ev) != 0) {
    SetLastSocketError(MapErrno(errno, false));
    return nullptr;
  }
  try {
    CompletionPort* raw = port.get();
    port->reactor_ = std::thread([raw] { raw->ReactorLoop(); });
  } catch (...) {
    SetLastSocketError(MapErrno(EAGAIN, false));
    return nullptr;
  }
  SetLastSocketError(0);
  return port;
}

CompletionPort::~CompletionPort() {
  Close();
  if (reactor_.joinable()) {
    if (reactor_.get_id() == std::this_thread::get_id()) {
      reactor_.detach();
    } else {
      reactor_.join();
    }
  }
  if (wakefd_ >= 0) ::close(wakefd_);
  if (epfd_ >= 0) ::close(epfd_);
}

bool CompletionPort::Associate(const std::shared_ptr<IoSocket>& io, void* key) {
  if (!io || closed_.load()) {
    SetLastSocketError(kErrOperationAborted);
    return false;
  }
  {
    std::lock_guard<std::mutex> g(io->mutex_);
    if (io->cancelled_.load()) {
      SetLastSocketError(kErrOperationAborted);
      return false;
    }
    auto current = io->port_.lock();
    if (current && current.get() != this) {
      SetLastSocketError(kErrNotSocket);
      return false;
    }
    io->port_ = weak_from_this();
    io->key_ = key;
  }
  {
    std::lock_guard<std::mutex> g(socketsMutex_);
    sockets_[io->Id()] = io;
  }
  SetLastSocketError(0);
  return true;
}

int CompletionPort::PostRead(const std::shared_ptr<IoSocket>& io, void* buf, uint32_t len,
                             void* overlapped, sockaddr_in* from, socklen_t* fromLen,
                             std::shared_ptr<void> hold) {
  if (!io) return kErrNotSocket;
  // Declared before the lock: what a closed port refused is dropped after its release.
  std::vector<Completion> dropped;
  std::lock_guard<std::mutex> g(io->mutex_);
  if (io->cancelled_.load() || closed_.load()) return kErrOperationAborted;
  if (io->port_.lock().get() != this) return kErrNotSocket;
  IoSocket::PendingRead r;
  r.buf = buf;
  r.len = len;
  r.overlapped = overlapped;
  r.from = from;
  r.fromLen = fromLen;
  r.hold = std::move(hold);
  io->reads_.push_back(std::move(r));
  UpdateInterestLocked(*io);
  if (io->readable_) ReadLocked(*io, dropped);
  return 0;
}

void CompletionPort::UpdateInterestLocked(IoSocket& io) {
  if (io.cancelled_.load() || closed_.load()) return;
  // Reads are edge-triggered and stay registered; write interest only while bytes are queued.
  uint32_t want = EPOLLIN | EPOLLRDHUP | EPOLLET;
  if (io.out_.size() > io.outHead_) want |= EPOLLOUT;
  if (io.registered_ && want == io.interest_) return;
  if (!io.registered_ && io.reads_.empty() && (want & EPOLLOUT) == 0) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = io.id_;
  if (!io.registered_) {
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, io.fd_, &ev) == 0 ||
        (errno == EEXIST && epoll_ctl(epfd_, EPOLL_CTL_MOD, io.fd_, &ev) == 0)) {
      io.registered_ = true;
      io.interest_ = want;
    }
  } else if (epoll_ctl(epfd_, EPOLL_CTL_MOD, io.fd_, &ev) == 0) {
    io.interest_ = want;
  }
}

void CompletionPort::ReadLocked(IoSocket& io, std::vector<Completion>& dropped) {
  while (io.readable_ && !io.reads_.empty()) {
    IoSocket::PendingRead& r = io.reads_.front();
    ssize_t n;
    if (io.datagram_) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      n = ::recvfrom(io.fd_, r.buf, r.len, MSG_DONTWAIT | MSG_TRUNC,
                     reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n >= 0) {
        if (r.from != nullptr) *r.from = from;
        if (r.fromLen != nullptr) *r.fromLen = fromLen;
      }
    } else {
      n = ::recv(io.fd_, r.buf, r.len, MSG_DONTWAIT);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      io.readable_ = false;
      break;
    }
    Completion c;
    c.Key = io.key_;
    c.Overlapped = r.overlapped;
    c.Hold = std::move(r.hold);
    if (n < 0) {
      c.Ok = false;
      c.Error = MapErrno(errno, false);
    } else if (io.datagram_ && static_cast<size_t>(n) > r.len) {
      c.Ok = false;
      c.Error = kErrMessageSize;
      c.Bytes = r.len;
    } else {
      c.Ok = true;
      c.Bytes = static_cast<uint32_t>(n);
    }
    io.reads_.pop_front();
    if (!Enqueue(c)) dropped.push_back(std::move(c));
  }
}

std::function<void()> CompletionPort::FinishShutdownLocked(IoSocket& io) {
  std::function<void()> done;
  if (!io.shutPending_ || (io.out_.size() > io.outHead_ && !io.failed_)) return done;
  ::shutdown(io.fd_, SHUT_WR);
  io.shut_ = true;
  io.shutPending_ = false;
  done.swap(io.shutDone_);
  return done;
}

bool CompletionPort::Enqueue(Completion& c) {
  {
    std::lock_guard<std::mutex> g(queueMutex_);
    if (closed_.load()) return false;
    queue_.push_back(std::move(c));
  }
  queueCv_.notify_one();
  return true;
}

bool CompletionPort::Post(uint32_t bytes, void* key, void* overlapped) {
  Completion c;
  c.Ok = true;
  c.Bytes = bytes;
  c.Key = key;
  c.Overlapped = overlapped;
  return Enqueue(c);
}

bool CompletionPort::Wait(uint32_t timeoutMs, Completion* out) {
  Completion c;
  bool got = false;
  {
    std::unique_lock<std::mutex> g(queueMutex_);
    queueCv_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                      [this] { return closed_.load() || !queue_.empty(); });
    if (closed_.load()) {
      c.Error = kErrAbandonedWait;
    } else if (!queue_.empty()) {
      c = std::move(queue_.front());
      queue_.pop_front();
      got = true;
    } else {
      c.Error = kErrWaitTimeout;
    }
  }
  if (!got) c.Ok = false;
  int error = c.Error;
  bool ok = c.Ok;
  if (out != nullptr) *out = std::move(c);
  SetLastSocketError(error);
  return ok;
}

size_t CompletionPort::QueuedCount() const {
  std::lock_guard<std::mutex> g(queueMutex_);
  return queue_.size();
}

void CompletionPort::Close() {
  std::deque<Completion> queued;
  {
    std::lock_guard<std::mutex> g(queueMutex_);
    if (closed_.exchange(true)) return;
    queued.swap(queue_);
  }
  queueCv_.notify_all();
  if (wakefd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = ::write(wakefd_, &one, sizeof(one));
    (void)ignored;
  }
  std::vector<std::shared_ptr<IoSocket>> sockets;
  {
    std::lock_guard<std::mutex> g(socketsMutex_);
    for (auto& [id, weak] : sockets_) {
      if (auto io = weak.lock()) sockets.push_back(std::move(io));
    }
  }
  std::vector<std::shared_ptr<void>> holds;
  for (auto& io : sockets) {
    std::lock_guard<std::mutex> g(io->mutex_);
    for (auto& r : io->reads_) holds.push_back(std::move(r.hold));
    io->reads_.clear();
    if (io->registered_) epoll_ctl(epfd_, EPOLL_CTL_DEL, io->fd_, nullptr);
    io->registered_ = false;
    io->interest_ = 0;
  }
  if (reactor_.joinable() && reactor_.get_id() != std::this_thread::get_id()) reactor_.join();
  holds.clear();
  queued.clear();
  sockets.clear();
}

void CompletionPort::Forget(uint64_t id) {
  std::lock_guard<std::mutex> g(socketsMutex_);
  sockets_.erase(id);
}

void CompletionPort::ReactorLoop() {
  SetThreadName("iocpreactor");
  epoll_event events[64];
  while (!closed_.load()) {
    int n = epoll_wait(epfd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n && !closed_.load(); ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t value = 0;
        ssize_t ignored = ::read(wakefd_, &value, sizeof(value));
        (void)ignored;
        continue;
      }
      std::shared_ptr<IoSocket> io;
      {
        std::lock_guard<std::mutex> g(socketsMutex_);
        auto it = sockets_.find(id);
        if (it != sockets_.end()) io = it->second.lock();
      }
      if (io) Service(io, events[i].events);
    }
  }
}

void CompletionPort::Service(const std::shared_ptr<IoSocket>& io, uint32_t events) {
  std::vector<Completion> dropped;
  std::function<void()> drained;
  std::function<void()> shutDone;
  {
    std::lock_guard<std::mutex> g(io->mutex_);
    if (io->cancelled_.load() || closed_.load()) return;
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
      io->readable_ = true;
      ReadLocked(*io, dropped);
    }
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0 && io->out_.size() > io->outHead_) {
      while (io->out_.size() > io->outHead_) {
        ssize_t n = ::send(io->fd_, io->out_.data() + io->outHead_, io->out_.size() - io->outHead_,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          io->outHead_ += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        io->failed_ = true;  // the rest can never be delivered
        io->out_.clear();
        io->outHead_ = 0;
        break;
      }
      if (io->outHead_ == io->out_.size()) {
        io->out_.clear();
        io->outHead_ = 0;
        // A queue that held a burst gives its memory back.
        if (io->out_.capacity() > (256u << 10)) std::string().swap(io->out_);
      } else if (io->outHead_ > (64u << 10) && io->outHead_ >= io->out_.size() - io->outHead_) {
        // Sent bytes leave the queue's memory once they are as many as the bytes still queued
        // (each byte is moved at most once on average), so a queue that never empties holds
        // little more than what waits in it.
        io->out_.erase(0, io->outHead_);
        io->outHead_ = 0;
      }
      io->MeterLocked();
      if (io->aboveLowWater_ && io->out_.size() - io->outHead_ <= io->lowWater_) {
        io->aboveLowWater_ = false;
        drained = io->drained_;
      }
      shutDone = FinishShutdownLocked(*io);
    }
    UpdateInterestLocked(*io);
  }
  dropped.clear();
  if (drained) drained();
  if (shutDone) shutDone();
}

}  // namespace plat
