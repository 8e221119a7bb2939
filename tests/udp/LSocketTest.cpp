// LSocket binding, sending and its send queue, against real loopback sockets: the port
// search and its cleaning, the own-address list, refusals, termination, ordered delivery of
// a large batch and the queue overflow.
#include "udp/LSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "foundation/Common.h"
#include "platform/Socket.h"
#include "support/FakeClock.h"
#include "support/SocketTestKit.h"
#include "support/TestEnv.h"
#include "udp/PacketB.h"
#include "udp/SockSendThread.h"

namespace {

// An address of no interface of this machine: every bind on it fails, nothing is sent.
constexpr const char* kForeignIp = "10.255.255.1";

// A fake clock that is never destroyed: the log thread may still be inside a call on it just
// after a test's scope has put the real clock back.
qentest::FakeClock& TestClock() {
  static qentest::FakeClock* clock = new qentest::FakeClock();
  clock->Set(1000);
  return *clock;
}

const auto& kEnv = qentest::AddEngineEnv();

using qentest::LogTail;

class LSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cfg().loglevel = 10;
    Cfg().quickstop = 2;
    Cfg().socktimeout = 200;
    Cfg().maxsendqueuesize = 40000;
    Cfg().bindip = "";
    log.Mark();
  }
  LogTail log;
};

// A test-held UDP socket on 127.0.0.1.
struct Held {
  explicit Held(uint16_t port) : fd(plat::OpenUdpSocket()) {
    ok = plat::BindIpv4(fd, htonl(INADDR_LOOPBACK), port);
  }
  ~Held() { plat::CloseSocket(fd); }
  plat::SocketHandle fd;
  bool ok = false;
};

TEST_F(LSocketTest, BindSearchStepsOverHeldPort) {
  const uint16_t p = qentest::FreePort(2);
  Held held(p);
  ASSERT_TRUE(held.ok);
  LSocket s(LSocketType::SRV);
  EXPECT_EQ(s.Listen("127.0.0.1", p, 5), p + 2);
  EXPECT_EQ(s.port, p + 2);
  EXPECT_EQ(s.state.load(), LSocketState::Bound);
  EXPECT_EQ(plat::LocalPort(s.sock.load()), p + 2);
  const std::string at = "127.0.0.1:" + std::to_string(p);
  EXPECT_EQ(log.Count("WARNING,cannot bind on " + at + ". trying next... [objinfo: LSocket_SRV_"),
            1);
  EXPECT_EQ(log.Count("EVENT,sock listening on 127.0.0.1:" + std::to_string(p + 2) +
                      " [objinfo: LSocket_SRV_127.0.0.1:" + std::to_string(p + 2) + "_1393]"),
            1);
}

// The calling thread's effective CAP_NET_ADMIN (capabilities belong to a thread): whether it
// has it, or drops it (false when it could not).
bool NetAdmin(bool drop) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const uint32_t bit = 1u << (CAP_NET_ADMIN % 32);
  __user_cap_data_struct& word = data[CAP_NET_ADMIN / 32];
  if (!drop) return (word.effective & bit) != 0;
  word.effective &= ~bit;
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Linux caps a socket buffer at net.core.rmem_max (wmem_max to send) without an error; only
// CAP_NET_ADMIN passes the cap. The socket reads back what it got and names a smaller buffer.
TEST_F(LSocketTest, BufferSizesAreReadBackAndASmallerOneIsNamed) {
  const int receiveMax = std::stoi(qentest::ReadFile("/proc/sys/net/core/rmem_max"));
  const int sendMax = std::stoi(qentest::ReadFile("/proc/sys/net/core/wmem_max"));
  if (receiveMax >= 50000000 || sendMax >= 12500000) {
    GTEST_SKIP() << "this machine's limits allow the whole buffers";
  }
  auto granted = [](const LSocket& s, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    ::getsockopt(s.sock.load(), SOL_SOCKET, name, &value, &length);
    return value / 2;
  };
  // Without the capability: the system's limits, named with the size granted.
  std::thread([&] {
    ASSERT_TRUE(NetAdmin(true));
    LSocket s(LSocketType::MAIN);
    ASSERT_GT(s.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
    EXPECT_EQ(granted(s, SO_RCVBUF), receiveMax);
    EXPECT_EQ(granted(s, SO_SNDBUF), sendMax);
  }).join();
  EXPECT_EQ(log.Count("WARNING,the receive buffer is " + std::to_string(receiveMax) +
                      " bytes of 50000000 asked: net.core.rmem_max caps it"),
            1);
  EXPECT_EQ(log.Count("WARNING,the send buffer is " + std::to_string(sendMax) +
                      " bytes of 12500000 asked: net.core.wmem_max caps it"),
            1);
  EXPECT_EQ(log.Count("cannot set the"), 0);

  // With it (a process run as root): the whole buffers, no word.
  if (!NetAdmin(false)) return;
  log.Mark();
  LSocket s(LSocketType::MAIN);
  ASSERT_GT(s.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
  EXPECT_EQ(granted(s, SO_RCVBUF), 50000000);
  EXPECT_EQ(granted(s, SO_SNDBUF), 12500000);
  EXPECT_EQ(log.Count("buffer is"), 0);
}

TEST_F(LSocketTest, SingleTryFailureLogsBothErrorsAndClosesTheSocket) {
  const uint16_t p = qentest::FreePort();
  Held held(p);
  ASSERT_TRUE(held.ok);
  LSocket s(LSocketType::MAIN);
  EXPECT_EQ(s.Listen("127.0.0.1", p, 1), 0);
  const std::string at = "127.0.0.1:" + std::to_string(p);
  EXPECT_EQ(log.Count("ERROR,cannot bind on " + at + ". [objinfo:"), 1);
  EXPECT_EQ(log.Count("ERROR,cannot bind on " + at + " [objinfo:"), 1);
  EXPECT_EQ(s.state.load(), LSocketState::Binding);
  EXPECT_EQ(s.port, p + 2);  // the next port the search would try
  EXPECT_FALSE(s.IsValid());  // no descriptor is left behind by a failed call
  EXPECT_EQ(s.sendThread.load(), nullptr);
  // The caller may try again on the same object.
  EXPECT_EQ(s.Listen("127.0.0.1", p + 2, 1), p + 2);
  EXPECT_TRUE(s.IsValid());
}

// With no attempt at all, the final line shows the cleaned first port without binding it.
TEST_F(LSocketTest, PortCleaning) {
  struct Case {
    int asked;
    int first;
  } cases[] = {{0, 5060}, {1, 5060}, {65536, 5060}, {67001, 5060}, {2, 2}, {63500, 63500},
               {65535, 65535}};
  for (const Case& c : cases) {
    log.Mark();
    LSocket s(LSocketType::SRV);
    EXPECT_EQ(s.Listen("127.0.0.1", c.asked, 0), 0);
    EXPECT_EQ(log.Count("ERROR,cannot bind on 127.0.0.1:" + std::to_string(c.first) + " [objinfo:"),
              1)
        << "asked " << c.asked;
  }
}

TEST_F(LSocketTest, SearchWrapsFromAbove63000To888) {
  qentest::FakeClock& clock = TestClock();
  qentest::FakeClock::Scope scope(clock);
  LSocket s(LSocketType::SRV);
  EXPECT_EQ(s.Listen(kForeignIp, 62999, 4), 0);
  const std::vector<int> expected = {62999, 888, 890, 892};
  for (int port : expected) {
    EXPECT_EQ(log.Count(std::string("WARNING,cannot bind on ") + kForeignIp + ":" +
                        std::to_string(port) + ". trying next..."),
              1)
        << port;
  }
  EXPECT_EQ(log.Count(std::string("ERROR,cannot bind on ") + kForeignIp + ":62999 [objinfo:"), 1);
  // The attempts slept 0, 1, 2 and 3 ms.
  EXPECT_EQ(clock.Tick64(), 1000u + 6u);
}

TEST_F(LSocketTest, AllInterfacesFromThe52ndAttempt) {
  qentest::FakeClock& clock = TestClock();
  qentest::FakeClock::Scope scope(clock);
  const uint16_t target = qentest::FreePort();
  const int start = target - 102;  // attempt 52 (i = 51) tries start + 102
  LSocket s(LSocketType::SRV);
  EXPECT_EQ(s.Listen(kForeignIp, start, 1000), target);
  EXPECT_EQ(s.bindIp.Length(), 0);
  EXPECT_EQ(s.bindAddr, 0u);
  const std::string warn = "WARNING,cannot bind on ";
  EXPECT_EQ(log.Count(warn + kForeignIp + ":" + std::to_string(start + 100) + ". trying next"), 1);
  EXPECT_EQ(log.Count(warn + kForeignIp + ":"), 51);
  EXPECT_EQ(log.Count(warn + ":"), 0);
  EXPECT_EQ(log.Count("EVENT,sock listening on :" + std::to_string(target)), 1);
}

TEST_F(LSocketTest, OneCharacterOrEmptyAddressBindsAllInterfaces) {
  for (const char* ip : {"", "0", "*"}) {
    LSocket s(LSocketType::SRV);
    const uint16_t p = qentest::FreePort();
    ASSERT_EQ(s.Listen(ip, p, 1), p) << "'" << ip << "'";
    EXPECT_EQ(s.bindAddr, 0u);
  }
  // An empty ip takes bindip.
  Cfg().bindip = "127.0.0.1";
  LSocket s(LSocketType::MAIN);
  const uint16_t p = qentest::FreePort();
  ASSERT_EQ(s.Listen("", p, 1), p);
  EXPECT_EQ(std::string(s.bindIp.c_str()), "127.0.0.1");
  EXPECT_EQ(s.bindAddr, htonl(INADDR_LOOPBACK));
}

TEST_F(LSocketTest, OwnAddressesWithoutDuplicatesAndLocalipKept) {
  Cfg().localip = "192.0.2.77";
  LSocket a(LSocketType::SRV), b(LSocketType::SRV);
  ASSERT_GT(a.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
  auto first = Common::OwnAddressList();
  ASSERT_TRUE(first);
  ASSERT_GT(b.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
  auto second = Common::OwnAddressList();
  EXPECT_EQ(*first, *second);
  int loopbacks = 0;
  for (const std::string& a2 : *second) loopbacks += a2 == "127.0.0.1" ? 1 : 0;
  EXPECT_EQ(loopbacks, 1);
  EXPECT_EQ(Cfg().localip.Str(), "192.0.2.77");
}

TEST_F(LSocketTest, SendRefusals) {
  LSocket unbound(LSocketType::SRV);
  EXPECT_FALSE(unbound.SendTo("127.0.0.1", 5, "hello world"));  // no send thread yet

  LSocket s(LSocketType::SRV);
  ASSERT_GT(s.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
  const uint16_t dst = qentest::FreePort();
  EXPECT_FALSE(s.SendTo("127.0.0.1", dst, StringEx()));
  EXPECT_FALSE(s.SendTo("127.0.0.1", 0, "hello world"));
  EXPECT_FALSE(s.SendTo("127.0.0.1", 65536, "hello world"));
  EXPECT_FALSE(s.SendBuffer("127.0.0.1", dst, 0, "x"));
  EXPECT_FALSE(s.SendBuffer("127.0.0.1", dst, 3, nullptr));
  // SendNow checks its own arguments; nothing is logged for them.
  log.Mark();
  EXPECT_FALSE(s.SendNow("1.2", dst, 5, "hello"));
  EXPECT_FALSE(s.SendNow("127.0.0.1", 65536, 5, "hello"));
  EXPECT_FALSE(s.SendNow("127.0.0.1", dst, 2501, std::string(2501, 'x').data()));
  EXPECT_EQ(log.Count("sock send err"), 0);
  EXPECT_TRUE(s.SendNow("127.0.0.1", dst, 5, "hello"));

  s.Terminate();
  EXPECT_FALSE(s.SendTo("127.0.0.1", dst, "hello world"));
  EXPECT_FALSE(s.SendNow("127.0.0.1", dst, 5, "hello"));
}

// The capture seam of the fuzz targets: while set, an accepted datagram goes to it on the
// sending thread and never to the system socket; a refused one never reaches it.
struct CapturedSend {
  const LSocket* socket = nullptr;
  std::string ip;
  int port = 0;
  std::string text;
};
std::vector<CapturedSend>& Captured() {
  static std::vector<CapturedSend> sends;
  return sends;
}

TEST_F(LSocketTest, SendCaptureTakesAcceptedDatagramsBeforeTheSocket) {
  qentest::UdpPeer peer;
  LSocket s(LSocketType::SRV);
  ASSERT_GT(s.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
  Captured().clear();
  SendCaptureForTests.store([](const LSocket& socket, const StringEx& ip, int port,
                               const char* data, int length) {
    Captured().push_back({&socket, std::string(ip.View()), port, std::string(data, length)});
  });
  EXPECT_TRUE(s.SendTo("127.0.0.1", peer.port(), "captured text"));
  EXPECT_TRUE(s.SendBuffer("127.0.0.1", peer.port(), 6, "buffer"));
  EXPECT_FALSE(s.SendTo("127.0.0.1", 0, "refused"));
  EXPECT_FALSE(s.SendTo("127.0.0.1", peer.port(), StringEx()));
  SendCaptureForTests.store(nullptr);

  ASSERT_EQ(Captured().size(), 2u);
  EXPECT_EQ(Captured()[0].socket, &s);
  EXPECT_EQ(Captured()[0].ip, "127.0.0.1");
  EXPECT_EQ(Captured()[0].port, peer.port());
  EXPECT_EQ(Captured()[0].text, "captured text");
  EXPECT_EQ(Captured()[1].text, "buffer");
  // Nothing went out while captured; once cleared, sends reach the socket again.
  EXPECT_TRUE(s.SendTo("127.0.0.1", peer.port(), "sent"));
  EXPECT_EQ(peer.Receive(std::chrono::milliseconds(2000)), std::optional<std::string>("sent"));
  EXPECT_EQ(peer.Receive(std::chrono::milliseconds(100)), std::nullopt);
}

TEST_F(LSocketTest, TerminateAndCloseOnce) {
  LSocket s(LSocketType::SRV);
  const uint16_t p = qentest::FreePort();
  ASSERT_EQ(s.Listen("127.0.0.1", p, 1), p);
  ASSERT_TRUE(s.StartReading());
  s.Terminate();
  s.Terminate();
  EXPECT_EQ(s.state.load(), LSocketState::Terminating);
  EXPECT_TRUE(s.IsValid());
  EXPECT_EQ(s.sendThread.load(), nullptr);
  s.Close();
  s.Close();
  EXPECT_EQ(s.state.load(), LSocketState::Closed);
  EXPECT_FALSE(s.IsValid());
  EXPECT_EQ(log.Count("EVENT,terminate socket 127.0.0.1:" + std::to_string(p) +
                      " [objinfo: LSocket_SRV_127.0.0.1:" + std::to_string(p) + "_1395]"),
            1);
  EXPECT_EQ(log.Count("EVENT,sock destroy [objinfo: LSocket_SRV_"), 1);
  // The port is free again.
  Held again(p);
  EXPECT_TRUE(again.ok);
}

TEST_F(LSocketTest, ObjInfoAndTypeNames) {
  LSocket s(LSocketType::CHECK);
  EXPECT_EQ(std::string(s.ObjInfo(7).c_str()), "LSocket_CHECK_:0_7");
  EXPECT_EQ(std::string(LSocket(LSocketType::MAIN).TypeName().c_str()), "MAIN");
  EXPECT_EQ(std::string(LSocket(LSocketType::SRV).TypeName().c_str()), "SRV");
  EXPECT_EQ(std::string(LSocket(static_cast<LSocketType>(7)).TypeName().c_str()), "UNKNOWN");
}

// A receiver with a large buffer that collects datagrams on its own thread.
class Collector {
 public:
  explicit Collector(uint16_t port) : fd_(plat::OpenUdpSocket()) {
    int big = 32 * 1024 * 1024;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);  // root only; best effort
    plat::SetOptionInt(fd_, SOL_SOCKET, SO_RCVBUF, big);
    plat::SetReceiveTimeout(fd_, 100);
    bound_ = plat::BindIpv4(fd_, htonl(INADDR_LOOPBACK), port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Collector() {
    stop_ = true;
    thread_.join();
    plat::CloseSocket(fd_);
  }
  bool bound() const { return bound_; }
  // Waits (real time, bounded) for n datagrams; returns what arrived.
  std::vector<std::string> Wait(size_t n, int ms = 10000) {
    for (int i = 0; i < ms / 10; ++i) {
      {
        std::lock_guard<std::mutex> g(m_);
        if (got_.size() >= n) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> g(m_);
    return got_;
  }

 private:
  void Run() {
    char buf[3000];
    while (!stop_) {
      int n = plat::ReceiveDatagram(fd_, buf, sizeof buf, nullptr, nullptr);
      if (n > 0) {
        std::lock_guard<std::mutex> g(m_);
        got_.emplace_back(buf, static_cast<size_t>(n));
      }
    }
  }
  plat::SocketHandle fd_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> got_;
  std::thread thread_;
};

TEST_F(LSocketTest, FiveThousandQueuedDatagramsArriveInOrder) {
  Cfg().loglevel = 5;
  const uint16_t dst = qentest::FreePort();
  Collector peer(dst);
  ASSERT_TRUE(peer.bound());
  LSocket s(LSocketType::SRV);
  ASSERT_GT(s.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
  constexpr int kCount = 5000;
  for (int i = 0; i < kCount; ++i) {
    std::string text = "datagram " + std::to_string(i);
    ASSERT_TRUE(s.SendTo("127.0.0.1", dst, StringEx(text.c_str()))) << i;
  }
  std::vector<std::string> got = peer.Wait(kCount);
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], "datagram " + std::to_string(i));
}

// A datagram that finds nothing queued and nothing being sent leaves on the caller's thread:
// it is in the peer's receive queue when SendTo returns (no hand-off to the send thread).
TEST_F(LSocketTest, IdleQueueSendsOnTheCallersThread) {
  const uint16_t dst = qentest::FreePort();
  plat::SocketHandle peer = plat::OpenUdpSocket();
  ASSERT_TRUE(plat::BindIpv4(peer, htonl(INADDR_LOOPBACK), dst));
  LSocket s(LSocketType::MAIN);
  ASSERT_GT(s.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
  SockSendThread* sender = s.sendThread.load();
  char buf[64];
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(sender->Queued() + sender->Sending(), 0);
    const std::string text = "at once " + std::to_string(i);
    ASSERT_TRUE(s.SendTo("127.0.0.1", dst, StringEx(text.c_str())));
    const ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_EQ(n, static_cast<ssize_t>(text.size())) << i;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), text);
  }
  // A held queue still queues: nothing leaves until it is let go.
  sender->HoldForTest(true);
  ASSERT_TRUE(s.SendTo("127.0.0.1", dst, "held"));
  EXPECT_EQ(sender->Queued(), 1);
  EXPECT_LT(recv(peer, buf, sizeof buf, MSG_DONTWAIT), 0);
  sender->HoldForTest(false);
  plat::CloseSocket(peer);
}

// Producers on several threads mix sends at once (idle queue) with queued sends (a burst):
// every datagram arrives, and each thread's datagrams arrive in the order it sent them.
TEST_F(LSocketTest, ThreadsMixingDirectAndQueuedSendsKeepTheirOrder) {
  Cfg().loglevel = 5;
  const uint16_t dst = qentest::FreePort();
  Collector peer(dst);
  ASSERT_TRUE(peer.bound());
  LSocket s(LSocketType::SRV);
  ASSERT_GT(s.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
  constexpr int kThreads = 4;
  constexpr int kEach = 1500;
  std::vector<std::thread> producers;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&s, &refused, dst, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string text = std::to_string(t) + " " + std::to_string(i);
        if (!s.SendTo("127.0.0.1", dst, StringEx(text.c_str()))) refused.fetch_add(1);
        // Bursts alternate with pauses, so both ways are taken often.
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(refused.load(), 0);
  const std::vector<std::string> got = peer.Wait(kThreads * kEach);
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const std::string& g : got) {
    const size_t space = g.find(' ');
    ASSERT_NE(space, std::string::npos);
    const int t = std::stoi(g.substr(0, space));
    const int i = std::stoi(g.substr(space + 1));
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
}

TEST_F(LSocketTest, OverflowDropsTheWholeQueue) {
  Cfg().maxsendqueuesize = 8;
  const uint16_t dst = qentest::FreePort();
  Collector peer(dst);
  LSocket s(LSocketType::SRV);
  ASSERT_GT(s.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
  SockSendThread* sender = s.sendThread.load();
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(sender->Limit(), 8);
  sender->HoldForTest(true);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(s.SendTo("127.0.0.1", dst, "queued datagram"));
  EXPECT_EQ(sender->Queued(), 8);
  const uint32_t overflows = Cmn().Overflows.load();
  EXPECT_FALSE(s.SendTo("127.0.0.1", dst, "one too many"));
  EXPECT_EQ(Cmn().Overflows.load(), overflows + 1);
  EXPECT_EQ(sender->Queued(), 0);
  EXPECT_EQ(log.Count("WARNING,add data list1 overrun h1 8 8 8 [objinfo: SockSendThread1796]"), 1);
  // The next datagram starts an empty queue, and is the only one sent.
  EXPECT_TRUE(s.SendTo("127.0.0.1", dst, "after the overflow"));
  EXPECT_EQ(sender->Queued(), 1);
  sender->HoldForTest(false);
  std::vector<std::string> got = peer.Wait(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  got = peer.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "after the overflow");
}

TEST_F(LSocketTest, NothingQueuedIsSentAfterTerminate) {
  const uint16_t dst = qentest::FreePort();
  Collector peer(dst);
  LSocket s(LSocketType::SRV);
  ASSERT_GT(s.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
  SockSendThread* sender = s.sendThread.load();
  sender->HoldForTest(true);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.SendTo("127.0.0.1", dst, "queued before the end"));
  s.Terminate();
  sender->HoldForTest(false);
  EXPECT_FALSE(sender->AddData(&s, "127.0.0.1", 5, "hello", dst));
  s.Close();
  EXPECT_TRUE(peer.Wait(1, 200).empty());
}

// Producers sending straight from their own threads (SendNow) while the socket is closed, and
// the descriptor number is taken at once by another socket of the process: no datagram ever
// leaves through that other socket (the peer would hear it from another port). Each round
// closes a socket under four busy producers, each held a moment between reading the
// descriptor and sending on it, and reopens its number.
TEST_F(LSocketTest, DirectSendsRacingCloseNeverUseAReusedDescriptor) {
  Cfg().loglevel = 1;
  const uint16_t dst = qentest::FreePort();
  const uint16_t own = qentest::FreePort();
  plat::SocketHandle peer = plat::OpenUdpSocket();
  ASSERT_TRUE(plat::BindIpv4(peer, htonl(INADDR_LOOPBACK), dst));
  plat::SetReceiveTimeout(peer, 100);

  std::atomic<bool> done{false};
  std::atomic<long> heard{0};
  std::atomic<long> strays{0};
  std::thread listener([&] {
    char buf[64];
    while (!done.load()) {
      uint32_t from = 0;
      uint16_t fromPort = 0;
      if (plat::ReceiveDatagram(peer, buf, sizeof buf, &from, &fromPort) > 0) {
        heard.fetch_add(1);
        if (fromPort != own) strays.fetch_add(1);
      }
    }
  });

  std::vector<std::unique_ptr<LSocket>> sockets;  // kept until the producers have ended
  std::atomic<LSocket*> current{nullptr};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&] {
      const StringEx ip("127.0.0.1");
      while (!done.load()) {
        if (LSocket* s = current.load()) s->SendNow(ip, dst, 4, "race");
        std::this_thread::yield();
      }
    });
  }
  // Each direct send waits a little between reading the descriptor and using it.
  SendNowPauseForTests.store(+[] { std::this_thread::sleep_for(std::chrono::microseconds(50)); });
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    auto s = std::make_unique<LSocket>(LSocketType::MAIN);
    ASSERT_EQ(s->Listen("127.0.0.1", own, 1), own) << round;
    current.store(s.get());
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    s->Close();
    // The lowest free number is the one Close just gave back: this socket gets it.
    plat::SocketHandle intruder = plat::OpenUdpSocket();
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    current.store(nullptr);
    plat::CloseSocket(intruder);
    sockets.push_back(std::move(s));
  }
  done.store(true);
  for (auto& p : producers) p.join();
  SendNowPauseForTests.store(nullptr);
  listener.join();
  plat::CloseSocket(peer);
  EXPECT_GT(heard.load(), 0);
  EXPECT_EQ(strays.load(), 0) << "datagrams sent through a reused descriptor";
}

// The two counts of the admin report: datagrams queued, and datagrams of the batch in hand.
TEST_F(LSocketTest, QueuedAndSendingCounts) {
  const uint16_t dst = qentest::FreePort();
  Collector peer(dst);
  LSocket s(LSocketType::MAIN);
  ASSERT_GT(s.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
  SockSendThread* sender = s.sendThread.load();
  sender->HoldForTest(true);
  constexpr int kBatch = 200;
  for (int i = 0; i < kBatch; ++i) ASSERT_TRUE(s.SendTo("127.0.0.1", dst, "one of a batch"));
  EXPECT_EQ(sender->Queued(), kBatch);
  EXPECT_EQ(sender->Sending(), 0);
  // A socket found terminating costs the send pass 1 ms per entry (its thread is not
  // stopped): long enough to see the batch in hand, and nothing goes out.
  s.state = LSocketState::Terminating;
  sender->HoldForTest(false);
  bool seen = false;
  for (int i = 0; i < 3000 && !seen; ++i) {
    seen = sender->Sending() == kBatch && sender->Queued() == 0;
    if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  EXPECT_TRUE(seen);
  for (int i = 0; i < 3000 && sender->Sending() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(sender->Sending(), 0);
  EXPECT_TRUE(peer.Wait(1, 100).empty());
}

TEST_F(LSocketTest, QueueLimitsByType) {
  Cfg().maxsendqueuesize = 80000;
  LSocket m(LSocketType::MAIN), v(LSocketType::SRV), c(LSocketType::CHECK);
  ASSERT_GT(m.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
  ASSERT_GT(v.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
  ASSERT_GT(c.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
  EXPECT_EQ(m.sendThread.load()->Limit(), 80000);
  EXPECT_EQ(v.sendThread.load()->Limit(), 80000);
  EXPECT_EQ(c.sendThread.load()->Limit(), 20000);
  Cfg().maxsendqueuesize = 0;  // below 1 counts as 100,000
  LSocket z(LSocketType::SRV);
  ASSERT_GT(z.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
  EXPECT_EQ(z.sendThread.load()->Limit(), 100000);
}

TEST_F(LSocketTest, AddDataArgumentChecks) {
  LSocket s(LSocketType::SRV);
  ASSERT_GT(s.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
  SockSendThread* sender = s.sendThread.load();
  sender->HoldForTest(true);
  const std::string full(PacketB::kMaxLength, 'a');
  const std::string over(PacketB::kMaxLength + 1, 'a');
  EXPECT_TRUE(sender->AddData(&s, "127.0.0.1", PacketB::kMaxLength, full.data(), 5000));
  EXPECT_FALSE(sender->AddData(&s, "127.0.0.1", PacketB::kMaxLength + 1, over.data(), 5000));
  EXPECT_FALSE(sender->AddData(&s, "127.0.0.1", 5, "hello", 0));
  EXPECT_FALSE(sender->AddData(&s, "127.0.0.1", 5, nullptr, 5000));
  EXPECT_EQ(log.Count("WARNING,add data param problem for sock send [objinfo: SockSendThread1795]"),
            3);
  sender->Stop();
  EXPECT_FALSE(sender->AddData(&s, "127.0.0.1", 5, "hello", 5000));
}

TEST_F(LSocketTest, SendErrorIsLoggedAtLevel8) {
  LSocket s(LSocketType::SRV);
  ASSERT_GT(s.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
  // A descriptor that is no longer a socket refuses the send locally (ENOTSOCK).
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  ASSERT_GE(::dup2(devnull, s.sock.load()), 0);
  ::close(devnull);
  EXPECT_FALSE(s.SendNow("127.0.0.1", qentest::FreePort(), 5, "hello"));
  EXPECT_EQ(log.Count("WARNING,sock send err a -1 lasterr: "), 1);
  EXPECT_EQ(plat::LastSocketError(), 0);
}

// A server whose port is closed answers with ICMP port unreachable. When the socket's own
// next send meets the error before the receive side does (here nothing receives at all), the
// send empties the error queue; the warning is still given, once, naming the server. A
// client-side socket does not ask for ICMP errors and says nothing.
TEST_F(LSocketTest, IcmpErrorMetBySendIsReported) {
  const uint16_t dead = qentest::FreePort();
  LSocket s(LSocketType::SRV);
  const int p = s.Listen("127.0.0.1", qentest::FreePort(), 1);
  ASSERT_GT(p, 0);
  const std::string line = "WARNING,ICMP port unreachable for 127.0.0.1:" +
                           std::to_string(dead) + " on server socket 127.0.0.1:" +
                           std::to_string(p) + " (";
  bool said = false;
  for (int i = 0; i < 50 && !said; ++i) {
    EXPECT_TRUE(s.SendNow("127.0.0.1", dead, 5, "hello"));
    said = log.Count(line) == 1;
  }
  EXPECT_TRUE(said);
  // Once a minute at most.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(s.SendNow("127.0.0.1", dead, 5, "hello"));
  EXPECT_EQ(log.Count("WARNING,ICMP "), 1);

  LSocket client(LSocketType::MAIN);
  ASSERT_GT(client.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(client.SendNow("127.0.0.1", dead, 5, "hello"));
  EXPECT_EQ(log.Count("WARNING,ICMP "), 1);
}

}  // namespace
