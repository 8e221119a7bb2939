// ICMP echo ("ping") over IPv4: one echo request with a time-out. Public to the control plane
// (the reachability test). An unprivileged ping socket is used where the kernel allows it
// (net.ipv4.ping_group_range), a raw ICMP socket otherwise.
//
// Threads: one object belongs to one thread at a time; the cancel flag of Echo may be set by
// any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace plat {

// The outcome of one echo request.
struct IcmpReply {
  int replies = 0;     // 1 when the matching echo reply arrived in time, else 0
  int status = 0;      // 0: success (the only status a counted reply carries)
  uint32_t rttMs = 0;  // round trip in whole milliseconds, when replies is 1
};

class Icmp {
 public:
  Icmp() = default;
  // Closes the socket.
  ~Icmp();
  Icmp(const Icmp&) = delete;
  Icmp& operator=(const Icmp&) = delete;

  // Opens the endpoint (close-on-exec): a ping socket first, then a raw socket. False when
  // neither can be opened; the calling thread's last socket error (Socket.h) then holds the
  // mapped errno of the last attempt. An open endpoint is kept as it is.
  bool Open();
  bool IsOpen() const { return fd_ >= 0; }
  // The endpoint is a raw socket (replies carry the IP header; every ICMP reply of the host
  // is seen and must be matched).
  bool IsRaw() const { return raw_; }
  void Close();

  // Sends one echo request carrying `length` bytes of `data` (at most kMaxData) to addr
  // (network byte order) and waits at most timeoutMs (real time) for its own reply; replies
  // to other requests and other ICMP messages are skipped. A set cancel flag ends the wait
  // early without a reply. On no reply the last socket error says why (10060: time-out).
  IcmpReply Echo(uint32_t addr, const void* data, int length, uint32_t timeoutMs,
                 const std::atomic<bool>* cancel = nullptr);

  static constexpr int kMaxData = 1024;

 private:
  int fd_ = -1;
  bool raw_ = false;
  uint16_t id_ = 0;   // identifier of our requests (the kernel sets it on ping sockets)
  uint16_t seq_ = 0;  // sequence number of the last request
};

}  // namespace plat
