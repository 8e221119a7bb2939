// Creating engine sockets over 127.0.0.1 with the real groups: a UDP socket that binds, reads
// and hands datagrams to its owner (and answers through the engine), the group a kind is
// served by, sockets that cannot be created (finished, failed bind), a TCP client bound by the
// system, a listener that accepts, an unusable bind address, and the socket options that the
// settings switch on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "foundation/Common.h"
#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"
#include "platform/CompletionPort.h"
#include "support/SocketTestKit.h"

namespace {

const auto& kEnv = qentest::AddEngineEnv(
    {.settingsInFolder = true, .loglevel = 10, .stop = qentest::EngineEnvSetup::Stop::All});

using qentest::CountSocketLog;

// Data events of the owner callback: (data, sender).
std::mutex g_lock;
std::vector<std::pair<std::string, std::string>> g_data;

void OnEvent(void*, int event, MSocketData* block) {
  if (event != ssRecv || block->Length.load() <= 0) return;
  std::lock_guard<std::mutex> lock(g_lock);
  g_data.emplace_back(std::string(block->Data, static_cast<size_t>(block->Length.load())),
                      block->Sender.ToString().c_str());
}

// Waits (real time, bounded) for the first data event.
bool WaitData(std::pair<std::string, std::string>* out) {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(g_lock);
      if (!g_data.empty()) {
        *out = g_data.front();
        g_data.erase(g_data.begin());
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::shared_ptr<MSocket> NewSocket(const char* name, MSocketCallback cb = nullptr) {
  return std::make_shared<MSocket>(esg_def_unknown, cb, nullptr, StringEx(name));
}

using qentest::PortOf;

TEST(MSocketCreateTest, UdpSocketBindsReadsAndHandsDatagramsToItsOwner) {
  auto s = NewSocket("udpowner", &OnEvent);
  const int port = s->Init(0, esg_other_udp, "127.0.0.1", 0, 1);
  ASSERT_GE(port, 1024);
  ASSERT_LE(port, 64023);
  EXPECT_EQ(s->State.load(), ssListed);  // the later set-up states are lower and ignored
  EXPECT_EQ(s->Type.load(), stUDP);
  ASSERT_TRUE(s->Group);
  EXPECT_EQ(std::string(s->Group->GetName().c_str()), "other_udp");
  EXPECT_EQ(s->ReconnectLimit.load(), 9999);
  ASSERT_TRUE(s->Io);
  EXPECT_EQ(s->Io->PendingReads(), 4);  // the UDP groups keep four reads posted

  qentest::UdpPeer peer("127.0.0.1");
  for (int i = 0; i < 6; ++i) {  // more datagrams than posted reads: each read is posted again
    const std::string text = "ping " + std::to_string(i);
    peer.SendTo("127.0.0.1", static_cast<uint16_t>(port), text);
    std::pair<std::string, std::string> got;
    ASSERT_TRUE(WaitData(&got));
    EXPECT_EQ(got.first, text);
    EXPECT_EQ(got.second, "127.0.0.1:" + std::to_string(peer.port()));
  }

  const StringEx ip("127.0.0.1");
  ASSERT_TRUE(s->SendTo(&ip, peer.port(), 4, "pong"));
  EXPECT_EQ(peer.Receive(std::chrono::seconds(5)).value_or(""), "pong");
  s->Destroy(7887, true);
}

TEST(MSocketCreateTest, KindsWithoutAGroupOfTheirOwnAreServedByTheUdpGroup) {
  for (int kind : {7, static_cast<int>(esg_def_unknown)}) {
    SCOPED_TRACE(kind);
    auto s = NewSocket("kind");
    ASSERT_GT(s->Init(0, kind, "127.0.0.1", 0, 1), 0);
    EXPECT_EQ(s->Group, SocketGroups.Get(esg_other_udp));
    EXPECT_EQ(s->Type.load(), stUDP);
    EXPECT_EQ(s->ReconnectLimit.load(), 9999);
    s->Destroy(1, true);
  }
}

TEST(MSocketCreateTest, FinishedSocketIsNotCreatedAgain) {
  auto s = NewSocket("finished");
  s->State = ssConnectFailed;
  EXPECT_EQ(s->Init(0, esg_other_udp, "127.0.0.1", 0, 1), -1);
  EXPECT_FALSE(IsValidSocket(s->Handle.load()));
  EXPECT_EQ(CountSocketLog("finished", "ERROR,msocket already finished on init"), 1);
}

TEST(MSocketCreateTest, FailedBindLeavesNoAddressAndNoOsSocket) {
  qentest::UdpPeer holder("127.0.0.1");  // holds the port
  auto s = NewSocket("bindfail");
  EXPECT_EQ(s->Init(holder.port(), esg_other_udp, "127.0.0.1", 0, 1), -1);
  EXPECT_EQ(CountSocketLog("bindfail",
                           "WARNING,cannot bind (0) on 127.0.0.1:" + std::to_string(holder.port())),
            1);
  EXPECT_EQ(s->LocalAddress.Port.load(), 0);
  EXPECT_TRUE(s->LocalAddress.IP().IsEmpty());
  EXPECT_GE(s->State.load(), ssFinalErr);
  EXPECT_FALSE(IsValidSocket(s->Handle.load()));
}

TEST(MSocketCreateTest, TcpClientLeavesItsLocalAddressToTheConnect) {
  // Neither address nor port asked for: no bind, which would take a port exclusively and pass
  // over the ports of old connections in TIME_WAIT; the connect chooses.
  auto s = NewSocket("client");
  EXPECT_EQ(s->Init(0, esg_other_tcp_client, StringEx(), 0, 1), 0);
  EXPECT_EQ(s->LocalAddress.Port.load(), 0);
  EXPECT_EQ(s->Type.load(), stTCPClient);
  EXPECT_EQ(s->State.load(), ssListed);
  EXPECT_EQ(PortOf(s->Handle.load()), 0);
  EXPECT_EQ(CountSocketLog("client", "WARNING,cannot bind"), 0);
  s->Destroy(1, true);

  // An address asked for is bound, with a port of the system's choice.
  auto b = NewSocket("clientip");
  const int port = b->Init(0, esg_other_tcp_client, "127.0.0.1", 0, 1);
  ASSERT_GT(port, 0);
  EXPECT_EQ(PortOf(b->Handle.load()), port);
  EXPECT_EQ(std::string(b->LocalAddress.IP().c_str()), "127.0.0.1");
  b->Destroy(1, true);

  // An address the IP test refuses leaves the one set before.
  auto t = NewSocket("keepip");
  t->LocalAddress.SetIP("127.0.0.1");
  ASSERT_GT(t->Init(0, esg_other_tcp_client, "999.1.1.1", 0, 1), 0);
  EXPECT_EQ(std::string(t->LocalAddress.IP().c_str()), "127.0.0.1");
  t->Destroy(1, true);
}

TEST(MSocketCreateTest, ListenerAcceptsConnections) {
  const uint16_t port = qentest::FreePort();
  auto s = NewSocket("listener");
  ASSERT_EQ(s->Init(port, esg_other_tcp_server, "127.0.0.1", 0, 1), port);
  EXPECT_EQ(s->Type.load(), stTCPServer);
  EXPECT_EQ(s->State.load(), ssListed);

  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  ::close(c);
  s->Destroy(7887, true);
}

TEST(MSocketCreateTest, SocketOptionsFollowTheSettings) {
  struct Case {
    bool udp;
    bool autoqoss;
    bool disablenagle;
  } cases[] = {{true, false, false},
               {true, true, false},
               {false, false, false},
               {false, false, true},
               {false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.udp) + std::to_string(c.autoqoss) +
                 std::to_string(c.disablenagle));
    Cfg().autoqoss = c.autoqoss;
    Cfg().disablenagle = c.disablenagle;
    auto s = NewSocket("options");
    s->Type = c.udp ? stUDP : stTCPSrvClient;
    const int fd = ::socket(AF_INET, (c.udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    s->Handle = fd;
    EXPECT_TRUE(s->SetSocketOptions());
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    int tos = 0;
    socklen_t len = sizeof(tos);
    ::getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len);
    EXPECT_EQ(tos == 0xB0, c.udp && c.autoqoss);
    if (!c.udp) {
      int nodelay = 0;
      len = sizeof(nodelay);
      ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
      EXPECT_EQ(nodelay != 0, c.disablenagle);
    }
    timeval tv{};
    len = sizeof(tv);
    ::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 4);
  }
  Cfg().autoqoss = false;
  Cfg().disablenagle = false;

  auto none = NewSocket("nohandle");
  EXPECT_FALSE(none->SetSocketOptions());
  EXPECT_EQ(CountSocketLog("nohandle", "WARNING,invalid socket on SetSocketOptions"), 1);
}

}  // namespace
