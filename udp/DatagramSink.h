// DatagramSink: where the UDP receive loops hand the datagrams they take ("here is a datagram
// from ip:port on this socket"). The UDP layer knows nothing of who takes them; the main
// thread implements the sink over its router list (control/RouterSink.h) and installs it in
// ReceiveSink before it creates any socket. Public to every subsystem.
//
// Threads: every method is called on the receive threads of all sockets at once, so an
// implementation keeps no per-call state of its own (the caller lends its Scratch) and takes
// no lock per datagram but short ones of sharded tables, one shard at a time: RouterSink with
// two routers or more takes a shard lock of the Call-ID directory for a datagram that names
// no router, and for a server's request that its Call-ID does not route up to three shard
// locks of the client directory (its request-URI's address, its To user, its request-URI
// user), one after the other. Hold and Requeue take a lock of their own, only while a reset
// rebuilds the routers or a stopped router hands its datagrams back. BeginBatch and EndBatch
// bracket the datagrams that one receive call brought, on the calling thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/ConfigValue.h"
#include "foundation/StringEx.h"

class LSocket;
class Packet;

class DatagramSink {
 public:
  // Texts a receive thread lends the sink for each datagram, kept from one datagram to the
  // next so that their buffers are made once per thread. Receive thread only.
  struct Scratch {
    StringEx key;
    StringEx fromUser;
    StringEx nodeValue;
    StringEx callId;
    // The configured servers' IPs as the sink last read them (Config::ServerIpList), and that
    // list's generation then: read again only when a new list was published.
    ConfigList::Snapshot serverIps;
    uint64_t serverIpsGeneration = 0;
  };

  virtual ~DatagramSink() = default;

  // Whether datagrams are taken now; when not, the receive loop drops them (and answers no
  // keep-alive). Per datagram; cheap.
  virtual bool Accepting() const = 0;
  // One datagram of at least 15 bytes that `socket` received: packet.ip:packet.port is its
  // source, packet.text its bytes, packet.socket the socket. The sink copies what it keeps;
  // packet and scratch are the caller's again when it returns.
  virtual void Take(LSocket& socket, Packet& packet, Scratch& scratch) = 0;
  // A datagram of at least 15 bytes that arrived while Accepting was false: true when the
  // sink keeps a copy to take later (the routers are being rebuilt), false to drop it.
  virtual bool Hold(LSocket& /*socket*/, Packet& /*packet*/) { return false; }
  // A datagram that a router took and did not route because it stopped first: true when the
  // sink queued it again (on the routers a reset is building, or on the running ones).
  // Any thread.
  virtual bool Requeue(LSocket& /*socket*/, Packet& /*packet*/) { return false; }
  // Around the datagrams of one receive call: the work they cause is started once, at
  // EndBatch. Every BeginBatch is followed by EndBatch on the same thread.
  virtual void BeginBatch() {}
  virtual void EndBatch() {}
};

// The installed sink, or null (datagrams are dropped). Set by the main thread object; the
// sink it names lives until the process ends. Any thread reads it without a lock.
extern std::atomic<DatagramSink*> ReceiveSink;
