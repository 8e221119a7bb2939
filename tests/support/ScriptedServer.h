// ScriptedServer: an upstream SIP server for process tests (tests only) that the test drives
// step by step: one UDP socket on 127.0.0.1; the test waits for the requests it expects and
// sends the answers and requests it chooses, in the order and with the lines it chooses (a
// Server line, qen-dst, a late provisional answer). Every datagram received is kept, its
// leading qen-src line (alg_kelo not 0) taken off.
//
// Test thread only; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/TestEnv.h"

namespace qentest {

class ScriptedServer {
 public:
  // text: without a leading qen-src line; from: the balancer's socket toward this server.
  using Received = ReceivedDatagram;

  ScriptedServer() = default;
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return udp_.port(); }

  // The first datagram not taken by an earlier Await for which `want` holds: among those
  // already read, else the next that arrives within `limit`.
  std::optional<Received> Await(const std::function<bool(const std::string&)>& want,
                                std::chrono::milliseconds limit);
  // The next request `method` of callId.
  std::optional<Received> AwaitRequest(const std::string& method, const std::string& callId,
                                       std::chrono::milliseconds limit);
  // Reads whatever arrives within `limit`.
  void Drain(std::chrono::milliseconds limit);
  // Sends text to the address a request came from.
  void Reply(const Received& request, const std::string& text);
  void SendTo(const std::string& hostPort, const std::string& text);
  const std::vector<Received>& Log() const { return received_.All(); }

  // The answer to `request`: its Via and Record-Route lines as they stand, From, Call-ID,
  // CSeq, To with the server's tag `toTag` (when it has none), then `extra`.
  static std::string Answer(const std::string& request, int status, const std::string& reason,
                            const std::vector<std::string>& extra = {},
                            const std::string& toTag = "srv");

 private:
  UdpPeer udp_{"127.0.0.1", 0};
  ReceivedLog received_;
};

}  // namespace qentest
