// UdpResponder: a UDP server on a loopback address for process tests (tests only) that
// answers by itself on a thread of its own. Each datagram it receives goes to the test's
// answer function, and what that returns is sent back, in order, to the datagram's source.
//
// The answer function runs on the responder's thread: what it keeps must be guarded. The
// thread ends (joined) when the object goes; an owner declares its responder after the
// members the function uses, so that the thread ends before they go.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qentest {

class UdpResponder {
 public:
  // The datagrams to send back to the source of `received` (none: nothing goes back).
  using AnswerFn = std::function<std::vector<std::string>(const std::string& received)>;

  // Binds ip:port (port 0: a free one; throws when the bind fails) with receiveBuffer bytes
  // of SO_RCVBUF (0: the kernel's default) and starts answering.
  explicit UdpResponder(AnswerFn answer, uint16_t port = 0, int receiveBuffer = 0,
                        const std::string& ip = "127.0.0.1");
  ~UdpResponder();
  UdpResponder(const UdpResponder&) = delete;
  UdpResponder& operator=(const UdpResponder&) = delete;

  uint16_t port() const { return port_; }
  // Sends from the responder's own address and port (any thread).
  void SendTo(const std::string& ip, uint16_t port, const std::string& data);

 private:
  void Serve();

  AnswerFn answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once the members it uses are set
};

}  // namespace qentest
