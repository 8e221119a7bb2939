// Which router takes a datagram that names none (no usable qen-node): the answer of the
// process's Call-ID and client directories, for the receive side's sink (control/RouterSink),
// so that only router/ reads a datagram's SIP for it. Public to control.
//
// Threads: any receive thread, at once; a lookup takes one shard lock of a directory at a
// time. The router list is the caller's (a reader of it, see RouterSink).
#pragma once

#include <string_view>

class Router;
class TTListEx;

// A router of the list that a directory names for a datagram.
struct DirectoryHit {
  Router* router = nullptr;  // null: no directory names a router of the list
  // The Call-ID whose dialog record named the router (a view into the datagram), else empty.
  std::string_view callId;
  // Otherwise what named it: "request-URI" (the client address it names), "to user" or
  // "request-URI user" (the router that entered that user); null with no router.
  const char* by = nullptr;
};

// The router among the first `count` of `routers` that holds the dialog of the datagram's
// Call-ID (CallDirectory); a client's answer or in-dialog request goes there.
DirectoryHit RouterOfCallId(std::string_view text, TTListEx& routers, int count);

// Which router takes a server's datagram: the one that holds the dialog of its Call-ID, else,
// for a request, the one that holds the client it names (ClientDirectory): the address of its
// request-URI, else the user of its To, else the user of its request-URI.
DirectoryHit RouterForServerDatagram(std::string_view text, TTListEx& routers, int count);
