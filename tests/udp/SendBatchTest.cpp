// SendBatch against real loopback sockets: what a thread sends inside a batch leaves when the
// outermost batch closes (or when the hold is full), whole, each socket's datagrams in the
// order given and from that socket's port; a busy send queue takes the batch behind what
// waits in it; a datagram of the run that the kernel refuses is reported as a lone send's
// failure would be, and the rest of the run still leaves, in order.
#include "udp/SendBatch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "foundation/Common.h"
#include "platform/Socket.h"
#include "support/SocketTestKit.h"
#include "support/TestEnv.h"
#include "udp/LSocket.h"
#include "udp/SockSendThread.h"

namespace {

const auto& kEnv = qentest::AddEngineEnv();

// A peer on 127.0.0.1 that the test reads without waiting, or with a bounded wait.
class Peer {
 public:
  Peer() : port_(qentest::FreePort()), fd_(plat::OpenUdpSocket()) {
    bound_ = plat::BindIpv4(fd_, htonl(INADDR_LOOPBACK), port_);
  }
  ~Peer() { plat::CloseSocket(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }
  // What has arrived by now, each datagram as "<source port> <text>".
  std::vector<std::string> Arrived() {
    std::vector<std::string> got;
    char buf[3000];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return got;
      got.push_back(std::to_string(ntohs(from.sin_port)) + " " +
                    std::string(buf, static_cast<size_t>(n)));
    }
  }
  // Waits (real time, bounded) until n datagrams have arrived in all; returns them.
  std::vector<std::string> Wait(size_t n) {
    std::vector<std::string> got;
    for (int i = 0; i < 1000 && got.size() < n; ++i) {
      std::vector<std::string> more = Arrived();
      got.insert(got.end(), more.begin(), more.end());
      if (got.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got;
  }

 private:
  uint16_t port_;
  plat::SocketHandle fd_;
  bool bound_ = false;
};

class SendBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cfg().loglevel = 1;
    Cfg().quickstop = 2;
    Cfg().socktimeout = 200;
    Cfg().maxsendqueuesize = 40000;
    Cfg().bindip = "";
  }
};

// The texts `from` (a socket's port) sent, as Peer reports them.
std::vector<std::string> Expected(int from, const std::string& tag, int first, int end) {
  std::vector<std::string> texts;
  for (int i = first; i < end; ++i) texts.push_back(std::to_string(from) + " " + tag + std::to_string(i));
  return texts;
}

// Two sockets send to two peers, interleaved, more datagrams than a thread holds: each peer
// has nothing until the hold is full or the batch closes, then everything up to then at once
// (sent on the calling thread: no send queue was used), in its socket's order and from its
// socket's port.
TEST_F(SendBatchTest, HeldUntilTheBatchClosesThenSentWholeAndInOrderPerSocket) {
  Peer toClient, toServer;
  ASSERT_TRUE(toClient.bound() && toServer.bound());
  LSocket main(LSocketType::MAIN), server(LSocketType::SRV);
  const int mainPort = main.Listen("127.0.0.1", qentest::FreePort(), 1);
  const int serverPort = server.Listen("127.0.0.1", qentest::FreePort(), 1);
  ASSERT_GT(mainPort, 0);
  ASSERT_GT(serverPort, 0);
  const auto send = [&](int i) {
    ASSERT_TRUE(main.SendTo("127.0.0.1", toClient.port(), StringEx(("c" + std::to_string(i)).c_str())));
    ASSERT_TRUE(server.SendTo("127.0.0.1", toServer.port(), StringEx(("s" + std::to_string(i)).c_str())));
  };
  constexpr int kPerFill = SendBatch::kMaxHeld / 2;
  constexpr int kEach = kPerFill + kPerFill / 2;  // the hold fills once
  {
    SendBatch batch;
    for (int i = 0; i < kPerFill; ++i) send(i);
    EXPECT_EQ(SendBatch::Held(), SendBatch::kMaxHeld);
    EXPECT_TRUE(toClient.Arrived().empty());
    EXPECT_TRUE(toServer.Arrived().empty());
    // One more sends the full hold first.
    send(kPerFill);
    EXPECT_EQ(SendBatch::Held(), 2);
    EXPECT_EQ(toClient.Arrived(), Expected(mainPort, "c", 0, kPerFill));
    EXPECT_EQ(toServer.Arrived(), Expected(serverPort, "s", 0, kPerFill));
    for (int i = kPerFill + 1; i < kEach; ++i) send(i);
    EXPECT_TRUE(toClient.Arrived().empty());
  }
  EXPECT_EQ(SendBatch::Held(), 0);
  EXPECT_EQ(toClient.Arrived(), Expected(mainPort, "c", kPerFill, kEach));
  EXPECT_EQ(toServer.Arrived(), Expected(serverPort, "s", kPerFill, kEach));
  EXPECT_EQ(main.sendThread.load()->Queued(), 0);
  EXPECT_EQ(server.sendThread.load()->Queued(), 0);
  // Without a batch a datagram leaves at once again.
  ASSERT_TRUE(main.SendTo("127.0.0.1", toClient.port(), "alone"));
  EXPECT_EQ(toClient.Arrived(), std::vector<std::string>{std::to_string(mainPort) + " alone"});
}

// Batches nest: an inner one that closes sends nothing, the outermost sends everything.
TEST_F(SendBatchTest, NestedBatchesSendAtTheOutermostClose) {
  Peer peer;
  ASSERT_TRUE(peer.bound());
  LSocket s(LSocketType::MAIN);
  const int port = s.Listen("127.0.0.1", qentest::FreePort(), 1);
  ASSERT_GT(port, 0);
  {
    SendBatch outer;
    ASSERT_TRUE(s.SendTo("127.0.0.1", peer.port(), "b0"));
    {
      SendBatch inner;
      ASSERT_TRUE(s.SendTo("127.0.0.1", peer.port(), "b1"));
    }
    EXPECT_EQ(SendBatch::Held(), 2);
    EXPECT_TRUE(peer.Arrived().empty());
    ASSERT_TRUE(s.SendTo("127.0.0.1", peer.port(), "b2"));
  }
  EXPECT_EQ(peer.Arrived(), Expected(port, "b", 0, 3));
}

// A send queue that holds datagrams (its thread busy) takes the batch behind them: nothing
// overtakes what was queued before, and the whole lot arrives in order once the thread sends.
TEST_F(SendBatchTest, ABusyQueueTakesTheBatchBehindWhatWaits) {
  Peer peer;
  ASSERT_TRUE(peer.bound());
  LSocket s(LSocketType::SRV);
  const int port = s.Listen("127.0.0.1", qentest::FreePort(), 1);
  ASSERT_GT(port, 0);
  SockSendThread* sender = s.sendThread.load();
  sender->HoldForTest(true);
  ASSERT_TRUE(s.SendTo("127.0.0.1", peer.port(), "d0"));
  ASSERT_TRUE(s.SendTo("127.0.0.1", peer.port(), "d1"));
  {
    SendBatch batch;
    for (int i = 2; i < 5; ++i) {
      ASSERT_TRUE(s.SendTo("127.0.0.1", peer.port(), StringEx(("d" + std::to_string(i)).c_str())));
    }
    EXPECT_EQ(sender->Queued(), 2);
  }
  EXPECT_EQ(sender->Queued(), 5);
  EXPECT_TRUE(peer.Arrived().empty());
  sender->HoldForTest(false);
  EXPECT_EQ(peer.Wait(5), Expected(port, "d", 0, 5));
}

// A batch whose socket has begun to stop before the batch closes sends nothing of it, as the
// socket's own send thread would not.
TEST_F(SendBatchTest, ATerminatedSocketSendsNothingOfTheBatch) {
  Peer peer;
  ASSERT_TRUE(peer.bound());
  LSocket s(LSocketType::MAIN);
  ASSERT_GT(s.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
  {
    SendBatch batch;
    ASSERT_TRUE(s.SendTo("127.0.0.1", peer.port(), "late"));
    s.Terminate();
  }
  EXPECT_EQ(SendBatch::Held(), 0);
  s.Close();  // joins the send thread: whatever it would send has gone by now
  EXPECT_TRUE(peer.Arrived().empty());
}

// A server port that is closed answers the first datagram of a run with ICMP port unreachable,
// which stops the kernel's run at the next datagram: that one and the rest still leave, in
// order (the error is met, counted and reported once, naming the server, and is no send
// error); a second refusal later in the run changes nothing of that.
TEST_F(SendBatchTest, AnIcmpErrorInARunIsReportedAndTheRestLeavesInOrder) {
  Cfg().loglevel = 10;
  qentest::LogTail log;
  log.Mark();
  Peer peer;
  ASSERT_TRUE(peer.bound());
  const uint16_t dead = qentest::FreePort();
  LSocket s(LSocketType::SRV);
  const int port = s.Listen("127.0.0.1", qentest::FreePort(), 1);
  ASSERT_GT(port, 0);
  const uint32_t errorsBefore = SendErrors.load();
  {
    SendBatch batch;
    ASSERT_TRUE(s.SendTo("127.0.0.1", dead, "r0"));
    for (int i = 1; i < 5; ++i) {
      ASSERT_TRUE(s.SendTo("127.0.0.1", peer.port(), StringEx(("r" + std::to_string(i)).c_str())));
    }
    ASSERT_TRUE(s.SendTo("127.0.0.1", dead, "r5"));
    ASSERT_TRUE(s.SendTo("127.0.0.1", peer.port(), "r6"));
    EXPECT_TRUE(peer.Arrived().empty());
  }
  std::vector<std::string> expected = Expected(port, "r", 1, 5);
  expected.push_back(std::to_string(port) + " r6");
  EXPECT_EQ(peer.Wait(expected.size()), expected);
  const std::string line = "WARNING,ICMP port unreachable for 127.0.0.1:" +
                           std::to_string(dead) + " on server socket 127.0.0.1:" +
                           std::to_string(port) + " (";
  EXPECT_TRUE(qentest::WaitFor([&] { return log.Count(line) == 1; }));
  EXPECT_EQ(log.Count("WARNING,ICMP "), 1);
  EXPECT_EQ(SendErrors.load(), errorsBefore);
  EXPECT_EQ(log.Count("cannot send to"), 0);
  EXPECT_EQ(s.sendThread.load()->Queued(), 0);
}

// A run on a descriptor that refuses every send locally: each datagram fails alone, is counted
// and logged as a lone send's failure (one summary line for the run), and none is queued
// for a later try (only a full send buffer queues the rest).
TEST_F(SendBatchTest, ALocalSendErrorFailsEachDatagramOfTheRunAlone) {
  Cfg().loglevel = 10;
  qentest::LogTail log;
  log.Mark();
  const uint16_t dst = qentest::FreePort();
  LSocket s(LSocketType::SRV);
  ASSERT_GT(s.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
  // A descriptor that is no longer a socket refuses the send locally (ENOTSOCK).
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  ASSERT_GE(::dup2(devnull, s.sock.load()), 0);
  ::close(devnull);
  const uint32_t errorsBefore = SendErrors.load();
  constexpr int kRun = 5;
  {
    SendBatch batch;
    for (int i = 0; i < kRun; ++i) ASSERT_TRUE(s.SendTo("127.0.0.1", dst, "refused"));
  }
  EXPECT_EQ(SendErrors.load() - errorsBefore, static_cast<uint32_t>(kRun));
  EXPECT_EQ(log.Count("WARNING,sock send err a -1 "), kRun);
  EXPECT_EQ(log.Count("WARNING,cannot send to 127.0.0.1:" + std::to_string(dst) + ": "), 1);
  EXPECT_EQ(s.sendThread.load()->Queued(), 0);
  EXPECT_EQ(plat::LastSocketError(), 0);
}

}  // namespace
