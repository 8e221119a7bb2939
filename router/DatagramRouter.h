// Which router takes a datagram when there are two routers or more: a configured server's by
// its qen-node line, else by the process's Call-ID and client directories; a client's by the
// Call-ID directory, else by the hash of its key (nodehash). For the receive side's sink
// (control/RouterSink), so that only router/ reads a datagram's SIP. The choice says which
// rule decided; the caller logs and counts. Public to control.
//
// Threads: any receive thread, at once; a lookup takes one shard lock of a directory at a
// time. The router list is the caller's (a reader of it, see RouterSink); the scratch is the
// calling thread's.
#pragma once

#include <cstdint>
#include <string_view>

#include "udp/DatagramSink.h"

class Router;
class TTListEx;

// The rule that chose a datagram's router.
enum class RouteRule {
  None,            // no rule named a router of the list
  Node,            // a server's qen-node line
  CallId,          // the router that holds the dialog of the Call-ID (CallDirectory)
  RequestUri,      // a server's request: the router that holds the client at its request-URI
  ToUser,          // ... else the one that entered the user of its To
  RequestUriUser,  // ... else the one that entered the user of its request-URI
  Hash,            // a client's new dialog: the hash of its key (scratch.key) over the routers
};

struct DatagramChoice {
  // Null with RouteRule::None, and with Hash when the list's slot is empty.
  Router* router = nullptr;
  RouteRule rule = RouteRule::None;
  // CallId: the Call-ID (a view into the datagram).
  std::string_view callId;
  // RequestUri, ToUser, RequestUriUser: "request-URI", "to user", "request-URI user".
  const char* by = nullptr;
  // A server's datagram: its qen-node value less one; -1 without a readable positive value.
  int node = -1;
  // Hash: XXH32 (seed 0) of the key.
  uint32_t hash = 0;
};

// Which of the first `count` of `routers` takes a configured server's datagram: the one its
// qen-node names (1-based), else the one that holds the dialog of its Call-ID, else, for a
// request, the one that holds the client it names (ClientDirectory): the address of its
// request-URI, else the user of its To, else the user of its request-URI. Never hashed: a
// server's datagram without a rule stays with RouteRule::None. Reads the qen-node value into
// scratch.nodeValue.
DatagramChoice RouterForServerDatagram(std::string_view text, TTListEx& routers, int count,
                                       DatagramSink::Scratch& scratch);

// Which of the first `count` of `routers` takes a client's datagram from ip:port: the one that
// holds the dialog of its Call-ID (an answer or in-dialog request, wherever its key hashes),
// else the one its key hashes to. The key by nodehash: 0 (and any other value) the source IP,
// 1 "ip:port", 2 the From user, 3 "user:ip:port"; built in scratch.key (the From user also in
// scratch.fromUser).
DatagramChoice RouterForClientDatagram(std::string_view text, const StringEx& ip, int port,
                                       int nodehash, TTListEx& routers, int count,
                                       DatagramSink::Scratch& scratch);
