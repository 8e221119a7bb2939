#include "platform/Icmp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/Socket.h"

namespace plat {
namespace {

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
constexpr int kHeaderSize = 8;
// Raw sockets: the kernel's per-socket filter of ICMP types (SOL_RAW, ICMP_FILTER); a set bit
// drops that type.
constexpr int kIcmpFilterOption = 1;
// Slice of a cancellable wait.
constexpr int kCancelSliceMs = 50;

std::atomic<uint16_t> g_nextId{0};

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (; n > 1; p += 2, n -= 2) sum += static_cast<uint32_t>(p[0] << 8 | p[1]);
  if (n == 1) sum += static_cast<uint32_t>(p[0] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool Cancelled(const std::atomic<bool>* cancel) {
  return cancel && cancel->load(std::memory_order_relaxed);
}

IcmpReply Fail(int code) {
  SetLastSocketError(code);
  return IcmpReply{};
}

}  // namespace

Icmp::~Icmp() { Close(); }

bool Icmp::Open() {
  if (fd_ >= 0) return true;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  bool raw = false;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = true;
  }
  if (fd < 0) {
    SetLastSocketError(MapErrno(errno, false));
    return false;
  }
  if (raw) {
    // Only echo replies reach the socket (our own requests on loopback and the host's other
    // ICMP traffic do not); the matching below stays in charge either way.
    const uint32_t filter = ~(1u << kEchoReply);
    (void)::setsockopt(fd, SOL_RAW, kIcmpFilterOption, &filter, sizeof filter);
  }
  fd_ = fd;
  raw_ = raw;
  id_ = static_cast<uint16_t>(static_cast<uint16_t>(::getpid()) ^ g_nextId.fetch_add(0x3b1));
  seq_ = 0;
  SetLastSocketError(0);
  return true;
}

void Icmp::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  raw_ = false;
}

IcmpReply Icmp::Echo(uint32_t addr, const void* data, int length, uint32_t timeoutMs,
                     const std::atomic<bool>* cancel) {
  if (fd_ < 0) return Fail(10038);  // not a socket
  if (length < 0 || length > kMaxData || (length > 0 && !data)) return Fail(10022);
  if (Cancelled(cancel)) return Fail(kErrOperationAborted);

  const uint16_t seq = ++seq_;
  uint8_t packet[kHeaderSize + kMaxData];
  packet[0] = kEchoRequest;
  packet[1] = 0;
  Put16(packet + 2, 0);
  Put16(packet + 4, id_);
  Put16(packet + 6, seq);
  if (length > 0) std::memcpy(packet + kHeaderSize, data, static_cast<size_t>(length));
  const size_t size = kHeaderSize + static_cast<size_t>(length);
  // The kernel fills the checksum of a ping socket itself; a raw socket sends what we give.
  Put16(packet + 2, Checksum(packet, size));

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = addr;
  const int64_t start = NowMs();
  if (::sendto(fd_, packet, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0) {
    return Fail(MapErrno(errno, false));
  }

  const int64_t deadline = start + static_cast<int64_t>(timeoutMs);
  uint8_t buf[2048];
  for (;;) {
    if (Cancelled(cancel)) return Fail(kErrOperationAborted);
    const int64_t left = deadline - NowMs();
    if (left <= 0) return Fail(kErrTimedOut);
    int slice = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
    if (cancel && slice > kCancelSliceMs) slice = kCancelSliceMs;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, slice);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail(MapErrno(errno, false));
    }
    if (ready == 0) continue;

    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Fail(MapErrno(errno, false));
    }
    const uint8_t* icmp = buf;
    size_t icmpLen = static_cast<size_t>(n);
    if (raw_) {
      // A raw socket hands over the IP header too.
      if (icmpLen < 20) continue;
      const size_t ipLen = static_cast<size_t>(buf[0] & 0x0F) * 4;
      if (ipLen < 20 || icmpLen < ipLen) continue;
      icmp += ipLen;
      icmpLen -= ipLen;
    }
    if (icmpLen < kHeaderSize || icmp[0] != kEchoReply) continue;
    if (from.sin_addr.s_addr != addr || Get16(icmp + 6) != seq) continue;
    // A ping socket only ever sees replies to its own identifier (set by the kernel).
    if (raw_ && Get16(icmp + 4) != id_) continue;

    const int64_t rtt = NowMs() - start;
    SetLastSocketError(0);
    IcmpReply reply;
    reply.replies = 1;
    reply.status = 0;
    reply.rttMs = rtt < 0 ? 0 : static_cast<uint32_t>(rtt);
    return reply;
  }
}

}  // namespace plat
