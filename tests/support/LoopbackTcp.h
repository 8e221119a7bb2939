// LoopbackTcp: a plain TCP socket on 127.0.0.1 for tests that talk to the balancer's TCP ports
// as an outside client or destination would (listen, connect, accept, send, bounded reads).
// Test support only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace qentest {

class LoopbackTcp {
 public:
  LoopbackTcp() = default;
  explicit LoopbackTcp(int fd) : fd_(fd) {}
  ~LoopbackTcp() { Close(); }
  LoopbackTcp(LoopbackTcp&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LoopbackTcp& operator=(LoopbackTcp&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  LoopbackTcp(const LoopbackTcp&) = delete;
  LoopbackTcp& operator=(const LoopbackTcp&) = delete;

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  // A listener on the port (not ok() when the port cannot be had).
  static LoopbackTcp Listen(uint16_t port) {
    LoopbackTcp t(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(t.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(port);
    if (::bind(t.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(t.fd_, 8) != 0) {
      t.Close();
    }
    return t;
  }

  // A connection within `limit`: refused attempts are retried (the listener may not be up
  // yet), and an attempt that hangs (a listener that no longer accepts) ends with the limit.
  // Not ok() when none came about.
  static LoopbackTcp Connect(uint16_t port,
                             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    using namespace std::chrono;
    const auto end = steady_clock::now() + limit;
    for (;;) {
      LoopbackTcp t(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      sockaddr_in a = Loopback(port);
      int error = 0;
      if (::connect(t.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
          pollfd p{t.fd_, POLLOUT, 0};
          if (::poll(&p, 1, static_cast<int>(Left(end).count())) != 1) return LoopbackTcp();
          socklen_t len = sizeof error;
          if (::getsockopt(t.fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return LoopbackTcp();
        }
      }
      if (error == 0) {
        const int flags = ::fcntl(t.fd_, F_GETFL);
        ::fcntl(t.fd_, F_SETFL, flags & ~O_NONBLOCK);
        return t;
      }
      if (Left(end).count() <= 0) return LoopbackTcp();
      std::this_thread::sleep_for(milliseconds(50));
    }
  }

  // A plain descriptor (the caller closes it) whose connect from the loopback address `from`
  // to 127.0.0.1:port is started; with nonBlocking it may still be under way. -1 when it
  // cannot be started.
  static int OpenFrom(const std::string& from, uint16_t port, bool nonBlocking) {
    const int fd =
        ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = ::inet_addr(from.c_str());
    sockaddr_in dst = Loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 &&
         errno != EINPROGRESS)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // A connection accepted within `limit` (not ok() when none came).
  LoopbackTcp Accept(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return LoopbackTcp();
    return LoopbackTcp(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }
  bool Send(const std::string& data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Reads until `want` bytes arrived, the peer closed or `limit` passed.
  std::string Read(size_t want, std::chrono::milliseconds limit) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < want) {
      const auto left = Left(end);
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // True when the peer's close (end of stream) arrives within `limit`; data before it is
  // dropped.
  bool WaitClosed(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = Left(end);
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char buf[4096];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static std::chrono::milliseconds Left(std::chrono::steady_clock::time_point end) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  }

  int fd_ = -1;
};

}  // namespace qentest
