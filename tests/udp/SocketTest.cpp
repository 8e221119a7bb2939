// The POSIX socket layer: datagram round trips on loopback and the Windows-code mapping of
// the thread's last socket error.
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Held in network byte order, the form BindIpv4 and SendDatagram take and ReceiveDatagram reports
// in `from`, so the comparison with it in the round trip needs no conversion.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Closes its descriptor on scope exit, so a test that stops early at an ASSERT still releases its
// sockets.
struct Sock {
  Sock() : fd(plat::OpenUdpSocket()) {}
  ~Sock() { plat::CloseSocket(fd); }
  plat::SocketHandle fd;
};

// Port 0 lets the kernel pick a free port; LocalPort reads the chosen one back for the peer to
// send to.
uint16_t BindAny(const Sock& s) {
  EXPECT_TRUE(plat::BindIpv4(s.fd, kLoopback, 0));
  return plat::LocalPort(s.fd);
}

// timeoutArmed decides EAGAIN: with a receive timeout set it means the wait expired
// (kErrTimedOut), without one that nothing is ready yet (kErrWouldBlock).
TEST(SocketTest, ErrnoMapping) {
  struct Case {
    int err;
    bool timeoutArmed;
    int code;
  } cases[] = {
      {0, false, 0},
      {EAGAIN, true, plat::kErrTimedOut},
      {EAGAIN, false, plat::kErrWouldBlock},
      {EMSGSIZE, false, plat::kErrMessageSize},
      {EADDRINUSE, false, plat::kErrAddressInUse},
      {ECONNREFUSED, true, plat::kErrConnectionRefused},
      {ENOENT, false, ENOENT},  // no socket counterpart: kept as errno
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::MapErrno(c.err, c.timeoutArmed), c.code) << "errno " << c.err;
  }
}

// Mapped codes read as strerror of their errno counterpart; 0 and a code with no message give an
// empty text.
TEST(SocketTest, ErrorTextsForMappedAndRawCodes) {
  EXPECT_EQ(plat::SocketErrorText(0), "");
  EXPECT_EQ(plat::SocketErrorText(plat::kErrTimedOut), std::string(strerror(ETIMEDOUT)));
  EXPECT_EQ(plat::SocketErrorText(plat::kErrMessageSize), std::string(strerror(EMSGSIZE)));
  EXPECT_FALSE(plat::SocketErrorText(plat::kErrOperationAborted).empty());
  EXPECT_EQ(plat::SocketErrorText(ENOENT), std::string(strerror(ENOENT)));
  EXPECT_EQ(plat::SocketErrorText(12345), "");  // no message: empty
}

// The fresh thread sees 0, not kErrTimedOut, so the error is per thread; the reset at the end
// keeps later tests on this thread from inheriting it.
TEST(SocketTest, LastErrorIsPerThread) {
  plat::SetLastSocketError(plat::kErrTimedOut);
  int other = -1;
  std::thread([&] { other = plat::LastSocketError(); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(plat::LastSocketError(), plat::kErrTimedOut);
  plat::SetLastSocketError(0);
}

TEST(SocketTest, DatagramRoundTripReportsSource) {
  Sock a, b;
  ASSERT_NE(a.fd, plat::kInvalidSocket);
  uint16_t pa = BindAny(a), pb = BindAny(b);
  // A bounded wait turns a lost datagram into a failure instead of a hang.
  ASSERT_TRUE(plat::SetReceiveTimeout(b.fd, 2000));
  const char msg[] = "hello";
  ASSERT_EQ(plat::SendDatagram(a.fd, msg, 5, kLoopback, pb), 5);
  EXPECT_EQ(plat::LastSocketError(), 0);
  char buf[100];
  uint32_t from = 0;
  uint16_t fromPort = 0;
  ASSERT_EQ(plat::ReceiveDatagram(b.fd, buf, sizeof buf, &from, &fromPort), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(from, kLoopback);
  EXPECT_EQ(fromPort, pa);
}

// Nothing is sent, so after 50 ms the receive gives -1 and the expired timeout maps to
// kErrTimedOut.
TEST(SocketTest, ReceiveTimeoutGives10060) {
  Sock s;
  BindAny(s);
  ASSERT_TRUE(plat::SetReceiveTimeout(s.fd, 50));
  char buf[16];
  EXPECT_EQ(plat::ReceiveDatagram(s.fd, buf, sizeof buf, nullptr, nullptr), -1);
  EXPECT_EQ(plat::LastSocketError(), plat::kErrTimedOut);
}

// 2501 bytes into a 2500-byte buffer: the receive fails with kErrMessageSize and the whole
// datagram is discarded, so "ok" comes next.
TEST(SocketTest, OversizedDatagramGives10040AndIsConsumed) {
  Sock a, b;
  BindAny(a);
  uint16_t pb = BindAny(b);
  ASSERT_TRUE(plat::SetReceiveTimeout(b.fd, 2000));
  std::string big(2501, 'x');
  ASSERT_EQ(plat::SendDatagram(a.fd, big.data(), 2501, kLoopback, pb), 2501);
  ASSERT_EQ(plat::SendDatagram(a.fd, "ok", 2, kLoopback, pb), 2);
  char buf[2500];
  EXPECT_EQ(plat::ReceiveDatagram(b.fd, buf, sizeof buf, nullptr, nullptr), -1);
  EXPECT_EQ(plat::LastSocketError(), plat::kErrMessageSize);
  // The next datagram is the following one, not the rest of the big one.
  EXPECT_EQ(plat::ReceiveDatagram(b.fd, buf, sizeof buf, nullptr, nullptr), 2);
  EXPECT_EQ(plat::LastSocketError(), 0);
  // Exactly the buffer size fits.
  std::string full(2500, 'y');
  ASSERT_EQ(plat::SendDatagram(a.fd, full.data(), 2500, kLoopback, pb), 2500);
  EXPECT_EQ(plat::ReceiveDatagram(b.fd, buf, sizeof buf, nullptr, nullptr), 2500);
}

TEST(SocketTest, SecondBindOnTakenPortFails) {
  Sock a, b;
  uint16_t pa = BindAny(a);
  EXPECT_FALSE(plat::BindIpv4(b.fd, kLoopback, pa));
  EXPECT_EQ(plat::LastSocketError(), plat::kErrAddressInUse);
}

// The 50 ms sleep lets the reader block first; ShutdownBoth wakes it with 0 long before the 20 s
// timeout.
TEST(SocketTest, ShutdownWakesBlockedReceiver) {
  Sock s;
  BindAny(s);
  ASSERT_TRUE(plat::SetReceiveTimeout(s.fd, 20000));
  std::atomic<int> result{99};
  std::thread reader([&] {
    char buf[64];
    result = plat::ReceiveDatagram(s.fd, buf, sizeof buf, nullptr, nullptr);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  plat::ShutdownBoth(s.fd);
  EXPECT_EQ(plat::LastSocketError(), 0);  // ENOTCONN on a datagram socket is no error
  reader.join();
  EXPECT_EQ(result.load(), 0);
}

// FD_CLOEXEC keeps the descriptor from passing into programs started by exec.
TEST(SocketTest, SocketIsCloseOnExec) {
  Sock s;
  int flags = fcntl(s.fd, F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

}  // namespace
