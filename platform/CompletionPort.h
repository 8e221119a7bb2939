// A completion port on Linux: one reactor thread on epoll + eventfd per port, completions handed
// to any number of waiting threads. Public to the socket engine (msocket/) and its tests.
//
// Semantics (those of the system's I/O completion ports that the engine relies on):
// - A socket is wrapped in a plat::IoSocket (owned by shared_ptr, known to the port by a
//   never-reused 64-bit id, never by its fd) and associated with one port with a key.
// - PostRead posts one read (recv for TCP, recvfrom for UDP) into a caller's buffer. Every read
//   that PostRead accepted completes exactly once on the port: with data, with 0 bytes (TCP
//   peer closed), or with a failure code. Several reads may be outstanding on one socket; they
//   complete in post order. A read holds `hold` (the caller's object) until its completion has
//   been taken by Wait and the Completion is dropped.
// - IoSocket::Cancel (before the fd is closed) completes its pending reads with 995 and stops
//   watching the fd; the reactor never touches the fd afterwards.
// - Wait(timeout) returns one completion; after the time-out: false, error 258, no key and no
//   overlapped pointer. Post() queues a completion of its own (an empty one wakes one waiter).
// - Close() wakes every waiter: Wait then returns false with error 735 (no key, no overlapped)
//   at once; reads still pending are dropped (their holds released), completions still queued
//   are discarded.
// - Sends (IoSocket::Send) are full sends: what the socket does not take at once waits in a
//   bounded per-socket output queue that the reactor flushes when the socket is writable.
// - A socket stays in the port's epoll set from its first read or queued send until Cancel
//   (reads edge-triggered): a read posted while data waits is performed at once by PostRead.
// Errors are the codes of platform/Socket.h (errno mapped): 10054 reset, 10040 datagram too big
// (the truncated data is delivered with it), 995 aborted, 258 time-out.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/Socket.h"

namespace plat {

inline constexpr int kErrAbandonedWait = 735;  // the port was closed while waiting
inline constexpr int kErrNoBuffers = 10055;    // an output queue is full

class CompletionPort;

// The bytes that a set of sockets hold together: their output queues count in through
// IoSocket::SetByteMeter, and their users may count other buffers of theirs in. Any thread.
class ByteMeter {
 public:
  ByteMeter() = default;
  ByteMeter(const ByteMeter&) = delete;
  ByteMeter& operator=(const ByteMeter&) = delete;

  size_t Held() const { return held_.load(std::memory_order_relaxed); }
  void Add(size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
  void Subtract(size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  std::atomic<size_t> held_{0};
};

// One completion taken from a port.
struct Completion {
  bool Ok = false;             // the read succeeded (or a posted completion)
  uint32_t Bytes = 0;          // bytes read (or the posted count)
  int Error = 0;               // 0, or the failure code (258 time-out, 735 closed, 995, ...)
  void* Key = nullptr;         // the association key (or the posted key)
  void* Overlapped = nullptr;  // the pointer given to PostRead (or to Post)
  std::shared_ptr<void> Hold;  // what the read held; dropped with the Completion
};

// A socket known to a completion port. The fd is not owned: close it yourself, after Cancel().
class IoSocket : public std::enable_shared_from_this<IoSocket> {
 public:
  // datagram: reads are recvfrom and fill the sender address.
  IoSocket(SocketHandle fd, bool datagram);
  ~IoSocket();
  IoSocket(const IoSocket&) = delete;
  IoSocket& operator=(const IoSocket&) = delete;

  uint64_t Id() const { return id_; }
  SocketHandle Fd() const { return fd_; }
  bool Datagram() const { return datagram_; }
  // Associated with a port and not cancelled.
  bool Associated() const;
  bool Cancelled() const { return cancelled_.load(); }

  // Completes the pending reads with 995, drops the output queue and stops watching the fd.
  // Idempotent; any thread. After it returns the reactor no longer uses the fd.
  void Cancel();
  // Reads posted and not yet completed.
  int PendingReads() const;

  // Full send: sends what the socket takes now and queues the rest (in order, after whatever is
  // queued) for the reactor. Returns length when everything was sent or queued; -1 with the
  // last socket error set when the socket failed, was cancelled, is not associated while bytes
  // are left over, or the queue would pass its limit (10055; nothing is queued then).
  int Send(const void* data, int length);
  // Bytes waiting in the output queue.
  size_t QueuedBytes() const;
  // Largest queue Send accepts (default 4 MiB).
  void SetQueueLimit(size_t bytes);
  // Counts this socket's queued bytes into meter as well, from now on (what waits now
  // included), until they are sent or dropped.
  void SetByteMeter(std::shared_ptr<ByteMeter> meter);
  // Called on the reactor thread (no lock held) when the queue has fallen to `lowWater` bytes
  // or less after having been above it. Keep it short.
  void SetDrainedHandler(size_t lowWater, std::function<void()> handler);
  // Shuts the sending side down (the peer reads the end of the stream) once every queued byte
  // has been sent, then calls `done` (no lock held): on the caller's thread when the queue is
  // empty now, else on the reactor thread. Sends are refused from now on. A later call replaces
  // `done` (it runs at once when the side is already shut). False, and `done` is not called, when
  // the socket is cancelled; a send that fails for good counts as finished.
  bool ShutdownWhenSent(std::function<void()> done);

 private:
  friend class CompletionPort;
  // Brings meter_ up to the queue's size (mutex_ held).
  void MeterLocked();
  struct PendingRead {
    void* buf = nullptr;
    uint32_t len = 0;
    void* overlapped = nullptr;
    sockaddr_in* from = nullptr;
    socklen_t* fromLen = nullptr;
    std::shared_ptr<void> hold;
  };

  const uint64_t id_;
  const SocketHandle fd_;
  const bool datagram_;
  std::atomic<bool> cancelled_{false};

  mutable std::mutex mutex_;                // guards everything below and every use of fd_ by the reactor
  std::weak_ptr<CompletionPort> port_;      // guarded by mutex_
  void* key_ = nullptr;
  std::deque<PendingRead> reads_;
  std::string out_;                         // output queue: out_[outHead_..]
  size_t outHead_ = 0;
  size_t outLimit_ = 4u << 20;
  std::shared_ptr<ByteMeter> meter_;
  size_t metered_ = 0;                      // bytes of the queue counted into meter_
  size_t lowWater_ = 0;
  bool aboveLowWater_ = false;
  std::function<void()> drained_;
  bool failed_ = false;                     // a send failed for good
  bool shutPending_ = false;                // shut the sending side down once the queue is empty
  bool shut_ = false;                       // the sending side is shut down
  std::function<void()> shutDone_;
  // Edge-triggered readiness: data (or an end, or an error) may wait to be read. Cleared by a
  // read that would block; set by the reactor on every read event.
  bool readable_ = true;
  uint32_t interest_ = 0;                   // epoll events currently registered
  bool registered_ = false;                 // in the port's epoll set (stays so until Cancel)
};

class CompletionPort : public std::enable_shared_from_this<CompletionPort> {
 public:
  // Use Create(): the reactor thread needs the object in a shared_ptr.
  explicit CompletionPort(int concurrency);
  // Close(), then joins the reactor.
  ~CompletionPort();
  CompletionPort(const CompletionPort&) = delete;
  CompletionPort& operator=(const CompletionPort&) = delete;

  // A new port with its reactor running; null (last socket error set) when epoll, the eventfd
  // or the thread could not be made. concurrency is kept for diagnosis only (below 0: 0).
  static std::shared_ptr<CompletionPort> Create(int concurrency);

  int Concurrency() const { return concurrency_; }
  bool Closed() const { return closed_.load(); }

  // Associates io with this port; completions of its reads carry key. False (last socket error
  // set) when the port is closed, io is cancelled or already associated with another port.
  bool Associate(const std::shared_ptr<IoSocket>& io, void* key);

  // Posts one read of up to len bytes into buf. For a datagram socket from/fromLen (may be null)
  // receive the sender when the read completes. Returns 0 when the read is posted (it will
  // complete exactly once); otherwise the error code (10038 not associated with this port,
  // 995 cancelled or closed) and nothing completes. buf, from and fromLen must stay valid until
  // the completion was taken (hold them alive through `hold`).
  int PostRead(const std::shared_ptr<IoSocket>& io, void* buf, uint32_t len, void* overlapped,
               sockaddr_in* from, socklen_t* fromLen, std::shared_ptr<void> hold);

  // Queues a completion (Ok true). An empty one (0, null, null) wakes one waiter. False when the
  // port is closed.
  bool Post(uint32_t bytes, void* key, void* overlapped);

  // Waits up to timeoutMs for a completion and moves it into *out. Returns out->Ok; on a
  // time-out false with Error 258, on a closed port false with Error 735. The thread's last
  // socket error is set to out->Error.
  bool Wait(uint32_t timeoutMs, Completion* out);

  // Wakes every waiter for good, drops pending reads and queued completions. Idempotent; any
  // thread but the reactor's own.
  void Close();

  // Completions queued and not yet taken.
  size_t QueuedCount() const;

 private:
  friend class IoSocket;
  void ReactorLoop();
  // Registers io once (edge-triggered reads) and adds or drops write interest as its output
  // queue needs (io->mutex_ held).
  void UpdateInterestLocked(IoSocket& io);
  // Performs io's posted reads while data waits (io->mutex_ held); completions that a closed
  // port refuses go to `dropped`.
  void ReadLocked(IoSocket& io, std::vector<Completion>& dropped);
  // After a flush: the pending shutdown of the sending side when the queue is empty (io->mutex_
  // held). The handler to call once the lock is released, or empty.
  std::function<void()> FinishShutdownLocked(IoSocket& io);
  // Reads and flushes what io allows now (reactor thread).
  void Service(const std::shared_ptr<IoSocket>& io, uint32_t events);
  // Queues c (moved from) and wakes one waiter; false (c untouched) when the port is closed:
  // the caller then drops c after releasing its own locks.
  bool Enqueue(Completion& c);
  void Forget(uint64_t id);

  const int concurrency_;
  int epfd_ = -1;
  int wakefd_ = -1;
  std::atomic<bool> closed_{false};
  std::thread reactor_;

  mutable std::mutex queueMutex_;           // guards queue_
  std::condition_variable queueCv_;
  std::deque<Completion> queue_;

  std::mutex socketsMutex_;                 // guards sockets_
  std::unordered_map<uint64_t, std::weak_ptr<IoSocket>> sockets_;
};

}  // namespace plat
