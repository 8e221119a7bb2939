// RouterSink: the main thread's DatagramSink: hands each datagram of the UDP receive loops to
// one router of the running main thread (CurrentMainThread): a server's answer to the router
// its qen-node header or its Call-ID names, a client's datagram to the router its key hashes
// to, a server's request without either to the router of the client it names. Internal to
// the control plane: the main-thread object installs the one instance
// (Instance) in ReceiveSink when it is made.
//
// Threads: stateless; every receive thread calls it at once. Per datagram it reads the
// running main thread's state and router list without a lock; the routers' wake-ups of one
// receive call are batched per thread (Router::WakeBatch).
#pragma once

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

 private:
  // The key a client datagram is hashed by (nodehash).
  static void BuildNodeKey(const LSocket& socket, Packet& packet, Scratch& scratch);
  // The running router that holds the dialog of the datagram's Call-ID, or null.
  static Router* DirectoryRouter(Packet& packet, Scratch& scratch, TTListEx& routers, int count);
  // For a server's request that neither qen-node nor its Call-ID routes: the running router
  // that holds the client it names (the address of its request-URI, else the user of its
  // To or request-URI), or null. *by: what found it.
  static Router* ClientRouter(Packet& packet, TTListEx& routers, int count, const char** by);
  // Counts a client datagram in Common's main-socket figures.
  static void CountClientDatagram(int length);
};
