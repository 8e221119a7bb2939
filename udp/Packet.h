// One received datagram on its way from a socket's receive loop to a router.
// Public: the receive loop fills one and hands it to the DatagramSink; a router keeps a copy.
#pragma once

#include "foundation/StringEx.h"

class LSocket;

class Packet {
 public:
  LSocket* socket = nullptr;  // the socket that received it; not owned
  int port = 0;               // source port
  int sideHint = -1;          // -1 undecided, 0 client, 1 server
  StringEx ip;                // source IP text, dotted
  StringEx text;              // the datagram's bytes
};
