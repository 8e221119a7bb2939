// SockSendThread: the send thread and send queue of one LSocket. Producers on any thread
// queue datagrams with AddData (a copy under "sendlistmutex"); the thread takes the whole
// batch under the lock and sends it with LSocket::SendNow outside the lock. A datagram that
// finds the queue empty and the thread idle goes out at once on the producer's thread; one
// given inside a SendBatch of the producer's thread goes that way with the rest of the batch
// when it closes (AddRun).
// Internal to udp/: other subsystems send through LSocket::SendTo / SendBuffer; the router
// includes it for WakeBatch only, the admin report for the counts Queued and Sending.
//
// Owned by its LSocket, which stops and joins it; the thread never frees itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/StringEx.h"
#include "foundation/TListEx.h"
#include "foundation/WakeBatch.h"
#include "platform/Thread.h"

class LSocket;
class MyMutex;
class PacketB;

class SockSendThread {
 public:
  // Starts the thread at once. socket: the owner; not owned.
  explicit SockSendThread(LSocket* socket);
  // Stops and joins the thread, then frees the queue. The owner first waits with Join and
  // keeps (never destroys) a thread that did not end in time.
  ~SockSendThread();
  SockSendThread(const SockSendThread&) = delete;
  SockSendThread& operator=(const SockSendThread&) = delete;

  // Queues one datagram of 1..2500 bytes for ip:port; when nothing is queued or being sent
  // (and the queue is not held) it is sent at once on the calling thread instead. False when
  // refused (bad arguments, stopped) or when the queue was full (then every queued datagram
  // is dropped as well). Any thread.
  bool AddData(LSocket* socket, const StringEx& ip, int length, const void* data, int port);
  // A SendBatch's run of datagrams for this thread's socket, in order (entries checked as
  // AddData checks them; their `socket` is this thread's): when nothing is queued or being
  // sent they go out at once on the calling thread with as few system calls as possible
  // (LSocket::SendRunNow), the rest (a full send buffer) and a busy queue's are queued as
  // AddData queues them. Nothing once stopped or released. Any thread; entries stay the
  // caller's.
  void AddRun(PacketB* const* entries, int count);
  // Asks the thread to end. Any thread.
  void Stop();
  // Frees the queued entries once; later AddData calls are refused. Any thread.
  void Release();
  // "SockSendThread<site>"
  StringEx ObjInfo(int site) const;
  // Waits up to maxMs for the thread body to end and joins it; true when it has ended.
  // Owner thread.
  bool Join(uint32_t maxMs);

  // Most datagrams the queue holds.
  int Limit() const { return limit_; }
  // Datagrams queued and not yet taken by the thread. Any thread.
  int Queued() const { return incomingUsed_.load(std::memory_order_relaxed); }
  // Datagrams of the batch the thread is sending (0 between batches). Any thread.
  int Sending() const { return outgoingUsed_.load(std::memory_order_relaxed); }

#ifdef QEN_TEST_BUILD
  // Test seam: while held, the thread takes nothing from the queue (it idles).
  void HoldForTest(bool hold) {
    hold_.store(hold);
    if (!hold) Wake();
  }
#endif

  // AddData calls made inside one on their thread wake their send threads when it ends (or
  // when a queue grows long): the router wraps each batch in one. The send threads outlive
  // the scope (their sockets do).
  using WakeBatch = ::WakeBatch<SockSendThread>;
  friend class ::WakeBatch<SockSendThread>;

 private:
  // AddData's hand-over: sends at once when tryDirect and the queue is idle, else queues.
  bool Add(LSocket* socket, const StringEx& ip, int length, const void* data, int port,
           bool tryDirect);
  void Execute();
  void Body();
  void SendPass();
  void TransferPass();
  void WaitIdle();
  // After an idle second: frees the pooled entries beyond kKeepPooled of both lists and the
  // thread's string pool, so that the memory a burst took goes back once it is over.
  void TrimPools();
  // Wakes the thread when it waits for work. Any thread.
  void Wake();
  void WaitForStop();
  // Frees the thread's own list; on the thread, or once it has ended.
  void ReleaseOutgoing();

  LSocket* socket_;  // the owner; the thread sets it to null once the owner terminates
  // Pools of PacketB*, owned. The transfer pass swaps the two under lock_, so the entries
  // move between them and are never copied.
  std::unique_ptr<TListEx> incoming_;  // guarded by lock_
  std::unique_ptr<TListEx> outgoing_;  // send thread only
  // Written under lock_, read without it by the thread. Sequentially consistent against
  // the idle wait's announcement of its sleep (WaitIdle announces, then tests this; AddData
  // the other way round).
  std::atomic<int> incomingUsed_{0};
  std::atomic<int> outgoingUsed_{0};   // written by the send thread only
  std::unique_ptr<MyMutex> lock_;      // "sendlistmutex"
  std::atomic<bool> stop_{false};
  std::atomic<bool> hold_{false};
  bool released_ = false;  // guarded by lock_
  const int limit_;
  std::atomic<int> step_{0};  // progress of the transfer pass, printed by its exception line

  // Wake-up for the idle (1 s) and end-of-thread (10 ms steps) waits; the times are upper
  // bounds, a new datagram or Stop ends a wait at once. An idle socket costs one wake-up a
  // second, and a datagram one wake-up at most.
  plat::WakeWord wake_;

  std::atomic<bool> done_{false};
  std::mutex doneMutex_;
  std::condition_variable doneCv_;
  std::thread thread_;
};
