// One datagram queued for sending on a socket's send thread. Pooled by SockSendThread;
// internal to udp/ apart from its size limits.
#pragma once

#include "foundation/StringEx.h"

class LSocket;

class PacketB {
 public:
  static constexpr int kDataSize = 2560;  // room of `data`
  static constexpr int kMaxLength = 2500; // longest datagram queued

  PacketB() = default;
  PacketB(const PacketB&) = delete;
  PacketB& operator=(const PacketB&) = delete;

  LSocket* socket = nullptr;  // the socket that sends it; not owned
  int port = 0;               // destination port
  int length = 0;             // bytes used in data, 1 to 2500; 0 once sent
  StringEx ip;                // destination IP text
  unsigned char data[kDataSize];
};
