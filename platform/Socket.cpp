#include "platform/Socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace plat {
namespace {

thread_local int t_lastSocketError = 0;

struct CodeMap {
  int code;  // the code kept as last socket error
  int err;   // the errno whose message describes it
};

// Windows Sockets codes that have a direct errno counterpart.
constexpr CodeMap kMapped[] = {
    {kErrInterrupted, EINTR},
    {10009, EBADF},
    {10013, EACCES},
    {10014, EFAULT},
    {10022, EINVAL},
    {10024, EMFILE},
    {kErrWouldBlock, EWOULDBLOCK},
    {10036, EINPROGRESS},
    {10037, EALREADY},
    {10038, ENOTSOCK},
    {10039, EDESTADDRREQ},
    {kErrMessageSize, EMSGSIZE},
    {10041, EPROTOTYPE},
    {10042, ENOPROTOOPT},
    {10043, EPROTONOSUPPORT},
    {10045, EOPNOTSUPP},
    {10047, EAFNOSUPPORT},
    {kErrAddressInUse, EADDRINUSE},
    {10049, EADDRNOTAVAIL},
    {10050, ENETDOWN},
    {10051, ENETUNREACH},
    {10052, ENETRESET},
    {10053, ECONNABORTED},
    {kErrConnectionReset, ECONNRESET},
    {10055, ENOBUFS},
    {10056, EISCONN},
    {10057, ENOTCONN},
    {10058, ESHUTDOWN},
    {kErrTimedOut, ETIMEDOUT},
    {kErrConnectionRefused, ECONNREFUSED},
    {10064, EHOSTDOWN},
    {10065, EHOSTUNREACH},
    {kErrWaitTimeout, ETIME},
    {kErrOperationAborted, ECANCELED},
    {kErrIoPending, EINPROGRESS},
};

int Fail(bool timeoutArmed) {
  int code = MapErrno(errno, timeoutArmed);
  t_lastSocketError = code;
  return code;
}

void Ok() { t_lastSocketError = 0; }

sockaddr_in MakeAddr(uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addr;
  return sa;
}

bool SetTimeout(SocketHandle s, int name, int ms) {
  if (ms < 0) ms = 0;
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  if (::setsockopt(s, SOL_SOCKET, name, &tv, sizeof tv) != 0) {
    Fail(false);
    return false;
  }
  Ok();
  return true;
}

}  // namespace

int LastSocketError() { return t_lastSocketError; }
void SetLastSocketError(int code) { t_lastSocketError = code; }

int MapErrno(int err, bool timeoutArmed) {
  if (err == 0) return 0;
  if (err == EAGAIN || err == EWOULDBLOCK) return timeoutArmed ? kErrTimedOut : kErrWouldBlock;
  for (const CodeMap& m : kMapped) {
    if (m.err == err && m.code >= 10000) return m.code;
  }
  return err;
}

std::string SocketErrorText(int code) {
  if (code == 0) return std::string();
  int err = code;
  if (code >= 256) {
    err = 0;
    for (const CodeMap& m : kMapped) {
      if (m.code == code) {
        err = m.err;
        break;
      }
    }
    if (err == 0) return std::string();
  }
  char buf[256];
  buf[0] = '\0';
  // GNU strerror_r returns the message, possibly not in buf.
  const char* msg = ::strerror_r(err, buf, sizeof buf);
  if (msg == nullptr || ::strncmp(msg, "Unknown error", 13) == 0) return std::string();
  std::string text(msg);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) {
    text.pop_back();
  }
  return text;
}

SocketHandle OpenUdpSocket() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    Fail(false);
    return kInvalidSocket;
  }
  Ok();
  return s;
}

SocketHandle OpenTcpSocket() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    Fail(false);
    return kInvalidSocket;
  }
  Ok();
  return s;
}

bool SetNonBlocking(SocketHandle s) {
  const int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
    Fail(false);
    return false;
  }
  return true;
}

bool SetOptionInt(SocketHandle s, int level, int name, int value) {
  if (::setsockopt(s, level, name, &value, sizeof value) != 0) {
    Fail(false);
    return false;
  }
  Ok();
  return true;
}

int SetBufferSize(SocketHandle s, int name, int bytes) {
  const int force = name == SO_RCVBUF ? SO_RCVBUFFORCE : name == SO_SNDBUF ? SO_SNDBUFFORCE : 0;
  const bool forced = force != 0 && ::setsockopt(s, SOL_SOCKET, force, &bytes, sizeof bytes) == 0;
  if (!forced && ::setsockopt(s, SOL_SOCKET, name, &bytes, sizeof bytes) != 0) {
    Fail(false);
    return -1;
  }
  int granted = 0;
  socklen_t length = sizeof granted;
  if (::getsockopt(s, SOL_SOCKET, name, &granted, &length) != 0) {
    Fail(false);
    return -1;
  }
  Ok();
  return granted / 2;
}

bool SetReceiveTimeout(SocketHandle s, int ms) { return SetTimeout(s, SO_RCVTIMEO, ms); }
bool SetSendTimeout(SocketHandle s, int ms) { return SetTimeout(s, SO_SNDTIMEO, ms); }

bool BindIpv4(SocketHandle s, uint32_t addr, uint16_t port) {
  sockaddr_in sa = MakeAddr(addr, port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    Fail(false);
    return false;
  }
  Ok();
  return true;
}

uint16_t LocalPort(SocketHandle s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    Fail(false);
    return 0;
  }
  Ok();
  return ntohs(sa.sin_port);
}

bool EnableIcmpErrors(SocketHandle s) {
  const int one = 1;
  return ::setsockopt(s, IPPROTO_IP, IP_RECVERR, &one, sizeof one) == 0;
}

int DrainIcmpErrors(SocketHandle s, IcmpError* last) {
  int count = 0;
  // Bounded: a queue refilled as fast as it is read must not hold the caller.
  for (int i = 0; i < 256; ++i) {
    char data[64];
    char control[512];
    sockaddr_in dest{};
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_name = &dest;
    msg.msg_namelen = sizeof dest;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(s, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    ++count;
    if (last == nullptr) continue;
    last->dest = dest.sin_addr.s_addr;
    last->destPort = ntohs(dest.sin_port);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      if (ee.ee_origin == SO_EE_ORIGIN_ICMP) {
        last->type = ee.ee_type;
        last->code = ee.ee_code;
      }
    }
  }
  return count;
}

bool IsIcmpErrorCode(int code) {
  return code == kErrConnectionRefused || code == MapErrno(EHOSTUNREACH, false) ||
         code == MapErrno(ENETUNREACH, false);
}

namespace {
// Empties the socket's queue of ICMP errors and adds what it took to *met (when not
// null).
void TakeIcmpErrors(SocketHandle s, IcmpErrorsMet* met) {
  IcmpError last;
  const int drained = DrainIcmpErrors(s, &last);
  if (drained > 0 && met != nullptr) {
    met->count += drained;
    met->last = last;
  }
}
}  // namespace

int SendDatagram(SocketHandle s, const void* data, int length, uint32_t addr, uint16_t port,
                 bool dontWait, IcmpErrorsMet* met) {
  if (length < 0) length = 0;
  sockaddr_in sa = MakeAddr(addr, port);
  const int flags = MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0);
  ssize_t n = ::sendto(s, data, static_cast<size_t>(length), flags,
                       reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (n < 0 && (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH)) {
    // An ICMP error of an earlier datagram (IP_RECVERR) fails the next call once; this
    // datagram was not sent. The queue is emptied and the send made again; the errors go to
    // the caller, since the receive side will not see them.
    TakeIcmpErrors(s, met);
    n = ::sendto(s, data, static_cast<size_t>(length), flags,
                 reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  if (n < 0) {
    // Without waiting, EAGAIN means a full send buffer (would-block), not the time-out.
    Fail(!dontWait);
    return -1;
  }
  Ok();
  return static_cast<int>(n);
}

int SendDatagrams(SocketHandle s, const OutDatagram* items, int count, IcmpErrorsMet* met,
                  bool dontWait) {
  constexpr int kChunk = 64;
  int done = 0;
  while (done < count) {
    const int n = count - done < kChunk ? count - done : kChunk;
    mmsghdr msgs[kChunk];
    iovec iov[kChunk];
    sockaddr_in to[kChunk];
    for (int i = 0; i < n; ++i) {
      const OutDatagram& d = items[done + i];
      to[i] = MakeAddr(d.addr, d.port);
      iov[i].iov_base = const_cast<void*>(d.data);
      iov[i].iov_len = static_cast<size_t>(d.length < 0 ? 0 : d.length);
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &to[i];
      msgs[i].msg_hdr.msg_namelen = sizeof to[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent =
        ::sendmmsg(s, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0));
    if (sent < 0) {
      // The first datagram failed. An earlier datagram's ICMP error (IP_RECVERR) fails one
      // call and is used up by it: the errors queued go to the caller here, since the send of
      // this datagram alone below will not meet them. Any other error comes again with it.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) {
        TakeIcmpErrors(s, met);
      }
      if (SendDatagram(s, items[done].data, items[done].length, items[done].addr,
                       items[done].port, dontWait, met) < 0) {
        return done;
      }
      ++done;
      continue;
    }
    done += sent;
    if (sent < n) {
      // The kernel stops at the first datagram that fails and keeps no error: an ICMP error
      // of an earlier datagram was used up by it (the queued errors go to the caller), any
      // other comes again with a send of that one alone.
      TakeIcmpErrors(s, met);
      if (SendDatagram(s, items[done].data, items[done].length, items[done].addr,
                       items[done].port, dontWait, met) < 0) {
        return done;
      }
      ++done;
    }
  }
  Ok();
  return done;
}

int ReceiveDatagram(SocketHandle s, void* buf, int capacity, uint32_t* addr, uint16_t* port) {
  if (capacity < 0) capacity = 0;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // MSG_TRUNC makes the kernel report the real length of a datagram that did not fit.
  ssize_t n = ::recvfrom(s, buf, static_cast<size_t>(capacity), MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&sa), &len);
  if (addr) *addr = sa.sin_addr.s_addr;
  if (port) *port = ntohs(sa.sin_port);
  if (n < 0) {
    Fail(true);
    return -1;
  }
  if (n > capacity) {
    t_lastSocketError = kErrMessageSize;
    return -1;
  }
  Ok();
  return static_cast<int>(n);
}

int ReceiveDatagrams(SocketHandle s, char* const* bufs, int capacity, int count, int* lengths,
                     uint32_t* addrs, uint16_t* ports) {
  constexpr int kMax = 64;
  if (count > kMax) count = kMax;
  if (count < 1) count = 1;
  if (capacity < 0) capacity = 0;
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  sockaddr_in from[kMax];
  for (int i = 0; i < count; ++i) {
    iov[i].iov_base = bufs[i];
    iov[i].iov_len = static_cast<size_t>(capacity);
    from[i] = sockaddr_in{};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // MSG_TRUNC: each length is the datagram's real one, also when it did not fit.
  const int n = ::recvmmsg(s, msgs, static_cast<unsigned>(count), MSG_TRUNC | MSG_WAITFORONE,
                           nullptr);
  if (n < 0) {
    Fail(true);
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    lengths[i] = static_cast<int>(msgs[i].msg_len);
    addrs[i] = from[i].sin_addr.s_addr;
    ports[i] = ntohs(from[i].sin_port);
  }
  Ok();
  return n;
}

void ShutdownBoth(SocketHandle s) {
  if (::shutdown(s, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    Fail(false);
    return;
  }
  Ok();
}

void CloseSocket(SocketHandle s) {
  if (s < 0) return;
  if (::close(s) != 0) {
    Fail(false);
    return;
  }
  Ok();
}

}  // namespace plat
