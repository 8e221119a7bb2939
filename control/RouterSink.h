// RouterSink: the main thread's DatagramSink: hands each datagram of the UDP receive loops to
// one router of the running main thread (CurrentMainThread): a configured server's datagram
// (on any socket) to the router its qen-node header or its Call-ID names, a server's request
// without either to the router of the client it names; a client's datagram to the router
// that holds its Call-ID's record, else to the router its key hashes to. The choice is
// DatagramRouter's (router/); the sink holds, counts and logs around it. Internal to the
// control plane: the main-thread object installs the one instance
// (Instance) in ReceiveSink when it is made.
//
// Threads: every receive thread calls it at once. Per datagram it reads the running main
// thread's state and router list without a lock; with two routers or more it takes one shard
// lock of the Call-ID directory (CallDirectory); the routers' wake-ups of one receive call
// are batched per thread (Router::WakeBatch). Only while a reset rebuilds the routers are
// datagrams held, under a lock of their own. A thread that may hold a router list, a router
// or the main socket it read here is a reader from BeginBatch to EndBatch (and inside
// Accepting, Take, Hold and Requeue); a reset frees what it took away only once the readers
// that may hold it have left (WaitForReaders).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "udp/DatagramSink.h"

class LSocket;
class Packet;
class Router;
class TTListEx;

class RouterSink : public DatagramSink {
 public:
  // The process's one instance; never destroyed.
  static RouterSink& Instance();

  // A main thread runs, has at least one router and has not begun to stop.
  bool Accepting() const override;
  // Chooses the router and queues a copy of the datagram there; logs (on the socket's
  // lines) when there is none.
  void Take(LSocket& socket, Packet& packet, Scratch& scratch) override;
  void BeginBatch() override;
  void EndBatch() override;
  // While a reset rebuilds the routers (BeginHolding .. ReleaseHeld), keeps a copy of the
  // datagram, up to maxrecvqueuesize of them (a datagram beyond is counted in Overflows);
  // false otherwise.
  bool Hold(LSocket& socket, Packet& packet) override;
  // Held for the routers a reset builds, ahead of what arrived meanwhile (it is older), else
  // routed again on the running routers; what the old main socket received counts as
  // received by the current one.
  bool Requeue(LSocket& socket, Packet& packet) override;

  // From now on datagrams that find no router list, or a router that is being stopped, wait
  // for ReleaseHeld instead of being dropped. The thread running the reset.
  void BeginHolding();
  // Hands every held datagram to the routers of the running main thread (none: dropped,
  // counted in Errors and logged), what the stopped routers handed on first, then the rest in
  // arrival order, and ends the holding once none is left (at the latest after kReleaseMs);
  // until then new datagrams are held behind them. One that `oldMain` received counts as
  // received by `newMain` when there is one. The thread running the reset.
  void ReleaseHeld(const LSocket* oldMain, LSocket* newMain);
  static constexpr int kReleaseMs = 5000;

  // Waits up to maxMs until every thread that was a reader when it was called has left; true
  // then. Whatever was taken out of reach (a router list, its routers, a main socket) before
  // the call may be freed after a true result. One caller at a time.
  bool WaitForReaders(uint32_t maxMs);

 private:
  // Marks the calling thread as a reader; nested calls count once.
  class ReadScope {
   public:
    explicit ReadScope(RouterSink& sink);
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

   private:
    RouterSink& sink_;
  };
  void EnterReader();
  void LeaveReader();
  // A copy of the datagram to hold, from `socket`.
  static std::unique_ptr<Packet> HeldCopy(LSocket& socket, const Packet& packet);
  // Hold's work; countOverflow: a datagram beyond the bound is counted in Overflows.
  bool HoldCopy(LSocket& socket, Packet& packet, bool countOverflow);
  // Requeue's hold: a stopped router's datagram, kept ahead of those held meanwhile; false
  // when no reset holds datagrams.
  bool HoldHandedOn(LSocket& socket, Packet& packet);
  // Take's work: true when a router queued the datagram (or it is held for a reset).
  bool Route(LSocket& socket, Packet& packet, Scratch& scratch);
  // With two or more routers: whether the datagram is a configured server's (by its source
  // and the socket it came on).
  static bool IsServerDatagram(const LSocket& socket, const Packet& p, Scratch& scratch);
  // The router of a server's datagram that DatagramRouter chose (by its qen-node, else the
  // Call-ID and client directories); null when none (logged).
  static Router* ServerDatagramRouter(LSocket& socket, Packet& p, Scratch& scratch,
                                      TTListEx& routers, int count);
  // The router of a client's datagram that DatagramRouter chose (by its Call-ID, else the
  // hash of its key); the datagram is counted in the main socket's figures.
  static Router* ClientDatagramRouter(LSocket& socket, Packet& p, Scratch& scratch,
                                      TTListEx& routers, int count);
  // After AddPacket refused a datagram: when `router` is being stopped, the datagram is held
  // for the routers a reset builds, or handed once more to the current list. True when
  // handed on.
  bool HandOnFromStoppedRouter(Router& router, LSocket& socket, Packet& p, Scratch& scratch);
  // Counts a client datagram in Common's main-socket figures.
  static void CountClientDatagram(int length);

  std::atomic<bool> holding_{false};
  std::mutex heldMutex_;                         // guards held_
  std::vector<std::unique_ptr<Packet>> held_;    // heldMutex_
  std::vector<std::unique_ptr<Packet>> handed_;  // heldMutex_: from stopped routers

  // Readers by the parity of the epoch they entered in; WaitForReaders moves the epoch on
  // twice and waits for each slot it left to empty. Atomics, sequentially consistent: a
  // reader that enters after a move reads what was published before it.
  std::atomic<uint64_t> epoch_{0};
  std::atomic<int> readers_[2] = {0, 0};
  std::mutex waitMutex_;  // one WaitForReaders at a time
};
