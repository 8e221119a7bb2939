/*
 * Binds an IPv4 UDP socket, records the port it actually got, and starts a thread that answers
 * each received datagram through the test's answer function, replying to its source. The
 * destructor raises the stop flag, joins that thread and only then closes the socket.
 */
#include "support/UdpResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace qentest {

UdpResponder::UdpResponder(AnswerFn answer, uint16_t port, int receiveBuffer, const std::string& ip)
    : answer_(std::move(answer)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("UdpResponder: no socket");
  if (receiveBuffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const std::string err = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("UdpResponder: bind failed: " + err);
  }
  // Reads back the bound address so that port 0 yields the port the kernel chose.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The thread starts last, once fd_ and port_ hold their final values.
  thread_ = std::thread([this] { Serve(); });
}

UdpResponder::~UdpResponder() {
  stop_ = true;
  // Joining before closing keeps Serve from touching a closed descriptor; the join waits at most
  // about one 50 ms poll.
  thread_.join();
  ::close(fd_);
}

void UdpResponder::SendTo(const std::string& ip, uint16_t port, const std::string& data) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a),
           sizeof a);
}

void UdpResponder::Serve() {
  pollfd p{fd_, POLLIN, 0};
  std::vector<char> buf(65536);
  while (!stop_.load()) {
    // The 50 ms timeout lets the loop notice stop_; a timeout or a poll error simply polls again.
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    // Each returned string goes out as its own datagram, in order, to the sender's address.
    for (const std::string& out : answer_(std::string(buf.data(), static_cast<size_t>(n)))) {
      ::sendto(fd_, out.data(), out.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from),
               sizeof from);
    }
  }
}

}  // namespace qentest
