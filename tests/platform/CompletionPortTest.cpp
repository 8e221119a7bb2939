/*
 * Exercises plat::CompletionPort and plat::IoSocket over real loopback sockets. SetUp creates one
 * port per test; a test wraps a socket in an IoSocket and associates it with the port under the
 * address of `key`. It then posts reads, each with a caller buffer and an overlapped pointer, and
 * collects them through Wait, which fills one Completion with key, overlapped pointer, byte count
 * and error. A failed completion makes Wait return false while still reporting which read it was.
 * The later tests drive the send side: queueing beyond the kernel buffer, queue limits, drain
 * callbacks, shared byte meters and a deferred half-close.
 */
#include "platform/CompletionPort.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"

namespace {

// Kept in host order; every use passes it through htonl before it reaches a socket call or is
// compared with sin_addr.
constexpr uint32_t kLoopback = 0x7F000001;  // host order

// A UDP socket bound to 127.0.0.1 on a free port.
struct Udp {
  // Binding to port 0 lets the kernel choose a free port, and LocalPort reads that port back so a
  // sender can address this socket. A failed bind is recorded by EXPECT_TRUE, but construction
  // continues.
  Udp() {
    fd = plat::OpenUdpSocket();
    EXPECT_TRUE(plat::BindIpv4(fd, htonl(kLoopback), 0));
    port = plat::LocalPort(fd);
  }
  ~Udp() { plat::CloseSocket(fd); }
  int fd;
  uint16_t port;
};

// A connected TCP pair over 127.0.0.1: `a` is the accepted side.
struct TcpPair {
  // Binds to loopback port 0; getsockname then writes the chosen port into sa, so connect reaches
  // this listener. A backlog of 1 is enough for the single connection. On loopback, connect
  // completes against the backlog before accept is called, so no second thread is needed. The
  // listener is closed once the one connection is accepted.
  TcpPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopback);
    EXPECT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
    socklen_t len = sizeof(sa);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    EXPECT_EQ(0, ::listen(listener, 1));
    b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(0, ::connect(b, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
    a = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
  }
  // Tests that close an end themselves set it to -1, so it is not closed a second time here.
  ~TcpPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  int a = -1;
  int b = -1;
};

// Asserts that the whole text went out as one datagram. A fatal failure returns only from this
// helper, not from the calling test.
void SendUdp(int from, uint16_t toPort, const std::string& text) {
  ASSERT_EQ(static_cast<int>(text.size()),
            plat::SendDatagram(from, text.data(), static_cast<int>(text.size()), htonl(kLoopback), toPort));
}

// The address of a Read is used as the overlapped pointer, so a completion maps back to its own
// buffer and sender address. fromLen starts at the size of a sockaddr_in.
struct Read {
  char buf[64] = {};
  sockaddr_in from{};
  socklen_t fromLen = sizeof(sockaddr_in);
};

class CompletionPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = plat::CompletionPort::Create(0);
    ASSERT_TRUE(port);
  }
  std::shared_ptr<plat::CompletionPort> port;
  // Only its address matters; completions must report this exact address as c.Key.
  int key = 0;  // address used as the association key
};

TEST_F(CompletionPortTest, UdpReadsCompleteOnceInPostOrderWithSender) {
  Udp rx, tx;
  auto io = std::make_shared<plat::IoSocket>(rx.fd, true);
  ASSERT_TRUE(port->Associate(io, &key));
  Read reads[3];
  auto hold = std::make_shared<int>(7);
  std::weak_ptr<int> watch = hold;
  for (auto& r : reads) {
    ASSERT_EQ(0, port->PostRead(io, r.buf, sizeof(r.buf), &r, &r.from, &r.fromLen, hold));
  }
  // After this, only the posted reads keep the int alive, so `watch` expires only once all three
  // have released it.
  hold.reset();
  EXPECT_EQ(3, io->PendingReads());
  const char* texts[] = {"one", "second", "3rd!!"};
  for (const char* t : texts) SendUdp(tx.fd, rx.port, t);

  for (int i = 0; i < 3; ++i) {
    plat::Completion c;
    ASSERT_TRUE(port->Wait(2000, &c)) << i;
    EXPECT_EQ(&key, c.Key);
    EXPECT_EQ(&reads[i], c.Overlapped) << "completions keep the post order";
    EXPECT_EQ(strlen(texts[i]), c.Bytes);
    EXPECT_EQ(std::string(texts[i]), std::string(reads[i].buf, c.Bytes));
    EXPECT_EQ(htons(tx.port), reads[i].from.sin_port);
    EXPECT_EQ(htonl(kLoopback), reads[i].from.sin_addr.s_addr);
  }
  EXPECT_TRUE(watch.expired()) << "each read releases its hold once its completion is dropped";
  plat::Completion none;
  // A 50 ms wait is enough here because the datagrams are already queued; any duplicate completion
  // would be returned at once.
  EXPECT_FALSE(port->Wait(50, &none)) << "no read completes twice";
  EXPECT_EQ(plat::kErrWaitTimeout, none.Error);
  EXPECT_EQ(0, io->PendingReads());
  io->Cancel();
}

// The sender waits 50 ms, so the datagram arrives while this thread is already blocked in Wait on
// the pending read.
TEST_F(CompletionPortTest, ReadPostedBeforeDataCompletesWhenDataArrives) {
  Udp rx, tx;
  auto io = std::make_shared<plat::IoSocket>(rx.fd, true);
  ASSERT_TRUE(port->Associate(io, &key));
  Read r;
  ASSERT_EQ(0, port->PostRead(io, r.buf, sizeof(r.buf), &r, &r.from, &r.fromLen, nullptr));
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SendUdp(tx.fd, rx.port, "late");
  });
  plat::Completion c;
  EXPECT_TRUE(port->Wait(3000, &c));
  EXPECT_EQ(4u, c.Bytes);
  sender.join();
  io->Cancel();
}

TEST_F(CompletionPortTest, TimeOutGives258WithoutKeyOrOverlapped) {
  plat::Completion c;
  c.Key = &key;
  EXPECT_FALSE(port->Wait(20, &c));
  EXPECT_EQ(plat::kErrWaitTimeout, c.Error);
  EXPECT_EQ(plat::kErrWaitTimeout, plat::LastSocketError());
  EXPECT_EQ(nullptr, c.Key);
  EXPECT_EQ(nullptr, c.Overlapped);
}

// Two threads wait for 600 ms and one empty post is made. Exactly one waiter receives it, with
// null key and overlapped pointer and 0 bytes; the other times out.
TEST_F(CompletionPortTest, EmptyPostWakesExactlyOneWaiter) {
  std::atomic<int> woken{0};
  std::atomic<int> timedOut{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      plat::Completion c;
      if (port->Wait(600, &c)) {
        EXPECT_EQ(nullptr, c.Key);
        EXPECT_EQ(nullptr, c.Overlapped);
        EXPECT_EQ(0u, c.Bytes);
        woken.fetch_add(1);
      } else {
        EXPECT_EQ(plat::kErrWaitTimeout, c.Error);
        timedOut.fetch_add(1);
      }
    });
  }
  // Gives both waiters time to enter Wait before the post.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(port->Post(0, nullptr, nullptr));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(1, woken.load());
  EXPECT_EQ(1, timedOut.load());
}

// Cancelled reads still complete through Wait, as failures carrying the abort error, their key and
// their own overlapped pointer. The 30 ms empty wait shows the second Cancel added nothing.
TEST_F(CompletionPortTest, CancelCompletesPendingReadsWith995AndRefusesNewOnes) {
  Udp rx;
  auto io = std::make_shared<plat::IoSocket>(rx.fd, true);
  ASSERT_TRUE(port->Associate(io, &key));
  Read reads[2];
  for (auto& r : reads) ASSERT_EQ(0, port->PostRead(io, r.buf, sizeof(r.buf), &r, &r.from, &r.fromLen, nullptr));
  io->Cancel();
  io->Cancel();  // idempotent: nothing completes twice
  for (auto& r : reads) {
    plat::Completion c;
    EXPECT_FALSE(port->Wait(1000, &c));
    EXPECT_EQ(plat::kErrOperationAborted, c.Error);
    EXPECT_EQ(&r, c.Overlapped);
    EXPECT_EQ(&key, c.Key);
  }
  plat::Completion none;
  EXPECT_FALSE(port->Wait(30, &none));
  EXPECT_EQ(plat::kErrWaitTimeout, none.Error);
  Read late;
  // After a cancel, PostRead returns the abort error itself instead of 0.
  EXPECT_EQ(plat::kErrOperationAborted,
            port->PostRead(io, late.buf, sizeof(late.buf), &late, nullptr, nullptr, nullptr));
}

// PostRead is refused on a socket that is not associated, and also through a port other than the
// one it was associated with. A second Associate on another port fails.
TEST_F(CompletionPortTest, PostReadOnSocketOfAnotherPortIsRefused) {
  Udp rx;
  auto io = std::make_shared<plat::IoSocket>(rx.fd, true);
  Read r;
  EXPECT_NE(0, port->PostRead(io, r.buf, sizeof(r.buf), &r, nullptr, nullptr, nullptr))
      << "not associated";
  auto other = plat::CompletionPort::Create(0);
  ASSERT_TRUE(other->Associate(io, &key));
  EXPECT_FALSE(port->Associate(io, &key)) << "one port per socket";
  EXPECT_NE(0, port->PostRead(io, r.buf, sizeof(r.buf), &r, nullptr, nullptr, nullptr));
  io->Cancel();
}

// Close must wake all three waiters with the abandoned-wait error and null key and overlapped
// pointer. It must also drop the pending read's hold. Afterwards Post fails, and Wait reports the
// abandoned error again.
TEST_F(CompletionPortTest, CloseWakesEveryWaiterAndReleasesPendingReads) {
  Udp rx;
  auto io = std::make_shared<plat::IoSocket>(rx.fd, true);
  ASSERT_TRUE(port->Associate(io, &key));
  Read r;
  auto hold = std::make_shared<int>(1);
  std::weak_ptr<int> watch = hold;
  ASSERT_EQ(0, port->PostRead(io, r.buf, sizeof(r.buf), &r, nullptr, nullptr, std::move(hold)));
  std::atomic<int> abandoned{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      plat::Completion c;
      EXPECT_FALSE(port->Wait(5000, &c));
      if (c.Error == plat::kErrAbandonedWait && c.Key == nullptr && c.Overlapped == nullptr) {
        abandoned.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  port->Close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(3, abandoned.load());
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(port->Post(0, nullptr, nullptr));
  plat::Completion c;
  EXPECT_FALSE(port->Wait(1000, &c));
  EXPECT_EQ(plat::kErrAbandonedWait, c.Error);
}

// An 8-byte buffer receives a 16-byte datagram. The completion fails with the message-size error,
// yet reports 8 bytes and leaves the first 8 bytes in the buffer.
TEST_F(CompletionPortTest, OversizedDatagramFailsWith10040AndKeepsTheBufferFull) {
  Udp rx, tx;
  auto io = std::make_shared<plat::IoSocket>(rx.fd, true);
  ASSERT_TRUE(port->Associate(io, &key));
  Read r;
  ASSERT_EQ(0, port->PostRead(io, r.buf, 8, &r, &r.from, &r.fromLen, nullptr));
  SendUdp(tx.fd, rx.port, "0123456789abcdef");
  plat::Completion c;
  EXPECT_FALSE(port->Wait(2000, &c));
  EXPECT_EQ(plat::kErrMessageSize, c.Error);
  EXPECT_EQ(8u, c.Bytes);
  EXPECT_EQ("01234567", std::string(r.buf, 8));
  io->Cancel();
}

// The sender-address arguments are null because a stream socket has no per-read sender.
TEST_F(CompletionPortTest, TcpReadGivesDataThenZeroBytesAtPeerClose) {
  TcpPair pair;
  auto io = std::make_shared<plat::IoSocket>(pair.a, false);
  ASSERT_TRUE(port->Associate(io, &key));
  Read r;
  ASSERT_EQ(0, port->PostRead(io, r.buf, sizeof(r.buf), &r, nullptr, nullptr, nullptr));
  ASSERT_EQ(5, ::send(pair.b, "hello", 5, MSG_NOSIGNAL));
  plat::Completion c;
  ASSERT_TRUE(port->Wait(2000, &c));
  EXPECT_EQ(5u, c.Bytes);
  EXPECT_EQ("hello", std::string(r.buf, 5));

  // The same Read is reposted; after the peer closes, this read succeeds with 0 bytes. The final
  // 50 ms wait shows that the end of the stream is not reported again without a new post.
  ASSERT_EQ(0, port->PostRead(io, r.buf, sizeof(r.buf), &r, nullptr, nullptr, nullptr));
  ::close(pair.b);
  pair.b = -1;
  ASSERT_TRUE(port->Wait(2000, &c));
  EXPECT_EQ(0u, c.Bytes) << "an orderly close completes the read with 0 bytes";
  plat::Completion none;
  EXPECT_FALSE(port->Wait(50, &none)) << "nothing is read without a posted read";
  io->Cancel();
}

TEST_F(CompletionPortTest, TcpResetFailsTheRead) {
  TcpPair pair;
  auto io = std::make_shared<plat::IoSocket>(pair.a, false);
  ASSERT_TRUE(port->Associate(io, &key));
  Read r;
  ASSERT_EQ(0, port->PostRead(io, r.buf, sizeof(r.buf), &r, nullptr, nullptr, nullptr));
  // A linger timeout of 0 makes close send a reset instead of an orderly end, so the pending read
  // fails with the reset error.
  linger lg{1, 0};
  ::setsockopt(pair.b, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  ::close(pair.b);  // RST
  pair.b = -1;
  plat::Completion c;
  EXPECT_FALSE(port->Wait(2000, &c));
  EXPECT_EQ(plat::kErrConnectionReset, c.Error);
  EXPECT_EQ(&r, c.Overlapped);
  io->Cancel();
}

// SO_SNDBUF is cut to 4096 bytes, so the kernel buffer fills almost at once and most of the 3 MB
// stays in the IoSocket's queue. Send still returns the full length for the bytes it queues.
TEST_F(CompletionPortTest, SendQueuesWhatTheSocketCannotTakeAndDeliversItInOrder) {
  TcpPair pair;
  int small = 4096;
  ::setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  auto io = std::make_shared<plat::IoSocket>(pair.a, false);
  ASSERT_TRUE(port->Associate(io, &key));
  std::atomic<int> drained{0};
  io->SetDrainedHandler(0, [&] { drained.fetch_add(1); });

  std::string payload;
  // Comma-separated counters make any reordering, loss or duplication change the text. The loop
  // stops at the first length of 3,000,000 bytes or more.
  for (int i = 0; payload.size() < 3000000; ++i) payload += std::to_string(i) + ",";
  const int chunk = 300000;
  for (size_t off = 0; off < payload.size(); off += chunk) {
    // With 300000-byte chunks, min trims only the last chunk to the remaining length.
    int n = static_cast<int>(std::min<size_t>(chunk, payload.size() - off));
    ASSERT_EQ(n, io->Send(payload.data() + off, n));
  }
  EXPECT_GT(io->QueuedBytes(), 0u) << "the peer reads nothing yet";

  // A limit equal to the bytes already queued leaves no room, so even one more byte is refused. It
  // is then raised to 64 MiB (67108864 bytes) so the rest of the test is not limited.
  io->SetQueueLimit(io->QueuedBytes());
  EXPECT_EQ(-1, io->Send("x", 1)) << "a full queue refuses";
  EXPECT_EQ(plat::kErrNoBuffers, plat::LastSocketError());
  io->SetQueueLimit(64u << 20);

  std::string got;
  char buf[65536];
  while (got.size() < payload.size()) {
    ssize_t n = ::recv(pair.b, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(got == payload) << "every byte arrives once, in order";
  // Polls for up to 1 s (100 × 10 ms); the drained callback must have run exactly once after the
  // reader emptied the queue.
  for (int i = 0; i < 100 && drained.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(1, drained.load());
  EXPECT_EQ(0u, io->QueuedBytes());
  io->Cancel();
  EXPECT_EQ(-1, io->Send("x", 1)) << "a cancelled socket sends nothing";
}

// A meter shared by several sockets holds the sum of their queues through every way bytes
// leave one: sent to a reader, dropped by a cancel, by the end of the stream, or with the socket.
TEST_F(CompletionPortTest, SharedByteMeterFollowsEverySocketsQueue) {
  auto meter = std::make_shared<plat::ByteMeter>();
  TcpPair pairs[4];
  std::shared_ptr<plat::IoSocket> io[4];
  const std::string payload(1500000, 'm');
  for (int i = 0; i < 4; ++i) {
    int small = 4096;
    ::setsockopt(pairs[i].a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    io[i] = std::make_shared<plat::IoSocket>(pairs[i].a, false);
    ASSERT_TRUE(port->Associate(io[i], &key));
    // The last socket joins the meter with its bytes already queued.
    if (i < 3) io[i]->SetByteMeter(meter);
    ASSERT_EQ(static_cast<int>(payload.size()),
              io[i]->Send(payload.data(), static_cast<int>(payload.size())));
  }
  // Joining after Send means the meter must count the roughly 1.5 MB already queued on this socket
  // at the moment it joins.
  io[3]->SetByteMeter(meter);
  auto sum = [&] {
    size_t total = 0;
    // Skips sockets already reset, so the sum covers only live sockets.
    for (auto& s : io) total += s ? s->QueuedBytes() : 0;
    return total;
  };
  ASSERT_GT(io[0]->QueuedBytes(), 0u);
  EXPECT_EQ(meter->Held(), sum());

  // Sent: the reader takes every byte of the first.
  char buf[65536];
  for (size_t got = 0; got < payload.size();) {
    const ssize_t n = ::recv(pairs[0].b, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  // Polls for up to 2 s until the background sending has emptied the first queue.
  for (int i = 0; i < 200 && io[0]->QueuedBytes() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(0u, io[0]->QueuedBytes());
  EXPECT_EQ(meter->Held(), sum());
  // Dropped by a cancel; by an end that cannot wait (the socket failed); with the socket.
  io[1]->Cancel();
  EXPECT_EQ(meter->Held(), sum());
  ::shutdown(pairs[2].b, SHUT_RDWR);
  ::close(pairs[2].b);
  pairs[2].b = -1;
  // The peer has closed, so these extra sends provoke a failure, after which the socket drops its
  // queue. The loop gives up after 2 s.
  for (int i = 0; i < 200 && io[2]->QueuedBytes() > 0; ++i) {
    io[2]->Send("x", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(meter->Held(), sum());
  // Destroying the last reference must subtract that socket's queued bytes from the meter.
  io[3].reset();
  EXPECT_EQ(meter->Held(), sum());
  for (auto& s : io) {
    if (s) s->Cancel();
  }
  EXPECT_EQ(0u, meter->Held());
}

// ShutdownWhenSent returns true but waits for the 2 MB queue to drain. Meanwhile Send is refused,
// and the callback runs once, after the peer has read every byte followed by the end of the
// stream.
TEST_F(CompletionPortTest, ShutdownWhenSentEndsTheStreamAfterTheQueuedBytes) {
  TcpPair pair;
  int small = 4096;
  ::setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  auto io = std::make_shared<plat::IoSocket>(pair.a, false);
  ASSERT_TRUE(port->Associate(io, &key));
  const std::string payload(2000000, 'q');
  ASSERT_EQ(static_cast<int>(payload.size()), io->Send(payload.data(), static_cast<int>(payload.size())));
  ASSERT_GT(io->QueuedBytes(), 0u);
  std::atomic<int> done{0};
  ASSERT_TRUE(io->ShutdownWhenSent([&] { done.fetch_add(1); }));
  EXPECT_EQ(0, done.load()) << "bytes are still queued";
  EXPECT_EQ(-1, io->Send("x", 1)) << "nothing follows the end";

  // The peer reads every byte, then the end of the stream.
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(pair.b, buf, sizeof(buf), 0);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got.size(), payload.size());
  for (int i = 0; i < 100 && done.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(1, done.load());

  // The reading side stays open (half-close): the peer's answer still arrives.
  Read r;
  // Only the sending direction was shut down, so a read posted now still receives the peer's
  // reply.
  ASSERT_EQ(0, port->PostRead(io, r.buf, sizeof(r.buf), &r, nullptr, nullptr, nullptr));
  ASSERT_EQ(6, ::send(pair.b, "answer", 6, 0));
  plat::Completion c;
  ASSERT_TRUE(port->Wait(5000, &c));
  EXPECT_EQ(6u, c.Bytes);
  EXPECT_EQ(std::string(r.buf, 6), "answer");

  // With nothing queued the end goes out at once, on the caller's thread.
  TcpPair idle;
  // With an empty queue, the callback runs before ShutdownWhenSent returns, and the peer sees the
  // end at once.
  auto io2 = std::make_shared<plat::IoSocket>(idle.a, false);
  ASSERT_TRUE(port->Associate(io2, &key));
  int now = 0;
  ASSERT_TRUE(io2->ShutdownWhenSent([&] { ++now; }));
  EXPECT_EQ(1, now);
  EXPECT_EQ(0, ::recv(idle.b, buf, sizeof(buf), 0));
  io->Cancel();
  io2->Cancel();
}

// Each loop posts one 3000-byte read and waits for it. The loop ends on the 0-byte completion
// caused by the writer's SHUT_WR.
TEST_F(CompletionPortTest, ReadsPostedOneAfterAnotherGetEveryByteOnce) {
  // The socket stays registered between reads; data that arrives while no read is posted is
  // read by the next post.
  TcpPair pair;
  auto io = std::make_shared<plat::IoSocket>(pair.a, false);
  ASSERT_TRUE(port->Associate(io, &key));
  std::string sent;
  for (int i = 0; sent.size() < 200000; ++i) sent += std::to_string(i) + ";";
  std::thread writer([&] {
    // Sends in 7000-byte pieces and pauses 5 ms at offsets 0, 70000 and 140000, so data also
    // arrives while no read is posted.
    for (size_t off = 0; off < sent.size(); off += 7000) {
      const size_t n = std::min<size_t>(7000, sent.size() - off);
      ::send(pair.b, sent.data() + off, n, 0);
      if (off % 70000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::shutdown(pair.b, SHUT_WR);
  });
  std::string got;
  std::vector<char> buf(3000);
  for (;;) {
    // The vector's address serves as the overlapped pointer for every post; reusing it is fine
    // because only one read is ever pending.
    ASSERT_EQ(0, port->PostRead(io, buf.data(), static_cast<uint32_t>(buf.size()), &buf, nullptr,
                                nullptr, nullptr));
    plat::Completion c;
    ASSERT_TRUE(port->Wait(5000, &c));
    if (c.Bytes == 0) break;
    got.append(buf.data(), c.Bytes);
  }
  writer.join();
  EXPECT_TRUE(got == sent);
  io->Cancel();
}

}  // namespace
