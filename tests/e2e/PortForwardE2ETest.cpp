// Process tests of TCP port forwarding: QENSrv forwards a local TCP port to a destination on
// loopback, in its own process or in a forwarder process that it starts (a copy of itself named
// qen_fwd_tcp.exe). The destination sees the "qen-src: <ip>:<port>" line first (unless
// alg_kelo is 0), then the client's bytes; its answer reaches the client; a close on one side
// reaches the other.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackTcp.h"
#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

using Tcp = qentest::LoopbackTcp;

using qentest::LeftoverGuard;
using qentest::ProcessesOf;

struct ForwardCase {
  const char* name;
  int processes;  // portforwardprocess
  int algKelo;
};

void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.name; }

class PortForwardE2ETest : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(PortForwardE2ETest, CarriesBytesBothWaysWithTheSourceLineFirst) {
  const ForwardCase& c = GetParam();
  TempDir dir;
  const uint16_t listenPort = FreePort();
  Tcp destination = Tcp::Listen(FreePort());
  ASSERT_TRUE(destination.ok());
  IniSpec spec;
  spec.settings["portforwardprocess"] = std::to_string(c.processes);
  spec.settings["alg_kelo"] = std::to_string(c.algKelo);
  spec.sections.push_back(
      {"portforward",
       {"forward_1=tcp," + std::to_string(listenPort) + ",127.0.0.1," +
        std::to_string(destination.LocalPort())}});
  WriteQenIni(dir.path(), spec);
  const std::string helperPath = dir.File("qen_fwd_tcp.exe");
  LeftoverGuard guard{helperPath};
  auto srv = StartQenSrv(dir.path());
  ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. started with \d+ worker threads and port forwarding)")))
      << srv->Output();
  if (c.processes == 2) {
    ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. started port forward: TCP)")))
        << srv->Output();
  }

  Tcp client = Tcp::Connect(listenPort, 20s);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("hello\r\n"));
  Tcp served = destination.Accept(10s);
  ASSERT_TRUE(served.ok());
  const std::string sourceLine = "qen-src: 127.0.0.1:" + std::to_string(client.LocalPort()) + "\r\n";
  const std::string expected = (c.algKelo == 0 ? std::string() : sourceLine) + "hello\r\n";
  EXPECT_EQ(served.Read(expected.size(), 10s), expected);

  // The answer and a larger block back to the client, then more client bytes.
  std::string block(20000, 'x');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(served.Send("world\r\n" + block));
  EXPECT_EQ(client.Read(7 + block.size(), 10s), "world\r\n" + block);
  ASSERT_TRUE(client.Send("again\r\n"));
  EXPECT_EQ(served.Read(7, 10s), "again\r\n");

  // The client's close reaches the destination.
  client.Close();
  EXPECT_TRUE(served.WaitClosed(10s));

  EXPECT_EQ(0, srv->Stop(20s));
  if (c.processes == 2) {
    // The forwarder process ends with its parent's orderly stop.
    const auto end = std::chrono::steady_clock::now() + 5s;
    std::vector<pid_t> left = ProcessesOf(helperPath);
    while (!left.empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      left = ProcessesOf(helperPath);
    }
    EXPECT_TRUE(left.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, PortForwardE2ETest,
                         ::testing::Values(ForwardCase{"InProcess", 0, 1},
                                           ForwardCase{"InProcessWithoutSourceLine", 0, 0},
                                           ForwardCase{"ForwarderProcess", 2, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A forwarder process (portforwardprocess=1) killed under way is noticed when it ends and
// replaced at once, not at the next evaluation cycle (300 s away here): its port forwards again
// within seconds. The time it took is printed.
TEST(PortForwardProcessE2ETest, AKilledForwarderIsReplacedAtOnce) {
  TempDir dir;
  const uint16_t listenPort = FreePort();
  Tcp destination = Tcp::Listen(FreePort());
  ASSERT_TRUE(destination.ok());
  IniSpec spec;
  spec.settings["portforwardprocess"] = "1";
  spec.settings["alg_kelo"] = "0";
  spec.settings["serverstatival"] = "300";
  spec.sections.push_back({"portforward",
                           {"forward_1=tcp," + std::to_string(listenPort) + ",127.0.0.1," +
                            std::to_string(destination.LocalPort())}});
  WriteQenIni(dir.path(), spec);
  const std::string helperPath = dir.File("qen_fwd.exe");
  LeftoverGuard guard{helperPath};
  auto srv = StartQenSrv(dir.path());
  ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. started with \d+ worker threads and port forwarding)")))
      << srv->Output();

  // One exchange through the forward, both ways; false when it did not come about in time.
  auto exchange = [&](std::chrono::milliseconds limit) {
    Tcp client = Tcp::Connect(listenPort, limit);
    if (!client.ok() || !client.Send("ping\r\n")) return false;
    Tcp served = destination.Accept(5s);
    if (!served.ok() || served.Read(6, 5s) != "ping\r\n" || !served.Send("pong\r\n")) return false;
    return client.Read(6, 5s) == "pong\r\n";
  };
  ASSERT_TRUE(exchange(30s));
  const std::vector<pid_t> before = ProcessesOf(helperPath);
  ASSERT_EQ(before.size(), 1u);

  ASSERT_EQ(0, ::kill(before[0], SIGKILL));
  const auto killed = std::chrono::steady_clock::now();
  bool served = false;
  while (!served && std::chrono::steady_clock::now() - killed < 60s) {
    const std::vector<pid_t> now = ProcessesOf(helperPath);
    if (now.size() == 1 && now[0] != before[0]) served = exchange(2s);
    if (!served) std::this_thread::sleep_for(50ms);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  std::printf("forwarding again %lld ms after the kill\n", static_cast<long long>(took.count()));
  EXPECT_TRUE(served) << "no forwarding within 60 s of the kill";
  EXPECT_TRUE(WaitForLog(dir.path(), std::regex(R"(WARNING,process qen_fwd\.exe not found\. rst\.)"), 1s));
  EXPECT_EQ(0, srv->Stop(20s)) << srv->Output();
}

// An in-process forward of a fresh port to `destination`, without the source line, so that the
// destination sees exactly the client's bytes.
class StreamForward {
 public:
  StreamForward() : listenPort_(FreePort()), destination_(Tcp::Listen(FreePort())) {
    IniSpec spec;
    spec.settings["portforwardprocess"] = "0";
    spec.settings["alg_kelo"] = "0";
    spec.sections.push_back({"portforward",
                             {"forward_1=tcp," + std::to_string(listenPort_) + ",127.0.0.1," +
                              std::to_string(destination_.LocalPort())}});
    WriteQenIni(dir_.path(), spec);
    // Room for a burst of connections from the forwarder.
    if (destination_.ok()) ::listen(destination_.fd(), 1024);
    srv_ = StartQenSrv(dir_.path());
    ready_ = destination_.ok() &&
             WaitForLog(dir_.path(), std::regex(R"(EVENT,init ready\. started with \d+ worker threads and port forwarding)"))
                 .has_value();
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return listenPort_; }
  Tcp& destination() { return destination_; }
  Process& srv() { return *srv_; }
  const std::string& dir() const { return dir_.path(); }
  // The balancer stops in order (no crash, no sanitizer report on the way).
  ~StreamForward() {
    if (srv_) {
      EXPECT_EQ(0, srv_->Stop(20s)) << srv_->Output();
    }
  }

 private:
  TempDir dir_;
  uint16_t listenPort_;
  Tcp destination_;
  std::unique_ptr<Process> srv_;
  bool ready_ = false;
};

uint64_t Digest(const std::string& data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Bytes that differ from position to position and from stream to stream.
std::string Pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

// Everything a socket receives until its peer's end of stream (or `limit`).
std::string ReadToEnd(Tcp& t, std::chrono::milliseconds limit) {
  return t.Read(std::string::npos, limit);
}

// A large upload followed at once by the client's close reaches the destination whole, then
// the destination sees the end of the stream.
TEST(PortForwardStreamE2ETest, UploadFollowedByCloseArrivesWhole) {
  StreamForward fwd;
  ASSERT_TRUE(fwd.ready()) << fwd.srv().Output();
  for (int round = 0; round < 5; ++round) {
    const std::string upload = Pattern(8u << 20, static_cast<uint32_t>(round));
    std::thread sender([&] {
      Tcp client = Tcp::Connect(fwd.port(), 20s);
      if (client.ok()) client.Send(upload);
    });  // the client closes as soon as its last byte is written
    Tcp served = fwd.destination().Accept(20s);
    ASSERT_TRUE(served.ok());
    const std::string got = ReadToEnd(served, 30s);
    sender.join();
    EXPECT_EQ(got.size(), upload.size()) << "round " << round;
    EXPECT_EQ(Digest(got), Digest(upload)) << "round " << round;
  }
}

// The destination answers and closes: the client gets the answer and the end of the stream,
// and the forwarder does not open another destination connection for the same client.
TEST(PortForwardStreamE2ETest, DestinationCloseEndsTheClientStream) {
  StreamForward fwd;
  ASSERT_TRUE(fwd.ready()) << fwd.srv().Output();
  Tcp client = Tcp::Connect(fwd.port(), 20s);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("request\r\n"));
  {
    Tcp served = fwd.destination().Accept(10s);
    ASSERT_TRUE(served.ok());
    EXPECT_EQ(served.Read(9, 10s), "request\r\n");
    ASSERT_TRUE(served.Send("answer\r\n"));
  }  // closed
  EXPECT_EQ(ReadToEnd(client, 10s), "answer\r\n");
  Tcp again = fwd.destination().Accept(2500ms);
  EXPECT_FALSE(again.ok()) << "a second destination connection was made";
}

// A client that shuts down its sending side still gets the destination's answer; the
// destination sees the end of the request.
TEST(PortForwardStreamE2ETest, HalfClosedClientGetsTheAnswer) {
  StreamForward fwd;
  ASSERT_TRUE(fwd.ready()) << fwd.srv().Output();
  Tcp client = Tcp::Connect(fwd.port(), 20s);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("question\r\n"));
  ASSERT_EQ(0, ::shutdown(client.fd(), SHUT_WR));
  Tcp served = fwd.destination().Accept(10s);
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(ReadToEnd(served, 10s), "question\r\n");
  const std::string answer = Pattern(300000, 7);
  ASSERT_TRUE(served.Send(answer));
  served.Close();
  const std::string got = ReadToEnd(client, 10s);
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_EQ(Digest(got), Digest(answer));
}

// Many clients that send a block at once, before their outgoing connections are up: every
// block arrives whole.
TEST(PortForwardStreamE2ETest, EarlyDataOfManyConnectionsArrivesWhole) {
  constexpr int kClients = 200;
  constexpr size_t kBlock = 64 << 10;
  StreamForward fwd;
  ASSERT_TRUE(fwd.ready()) << fwd.srv().Output();

  // The destination: accepts and reads every connection until it has a block or the stream ends.
  std::vector<std::string> received;
  std::thread destination([&] {
    std::vector<Tcp> conns;
    std::vector<std::string> data;
    std::vector<bool> done;
    size_t finished = 0;
    const auto end = std::chrono::steady_clock::now() + 40s;
    while (finished < kClients && std::chrono::steady_clock::now() < end) {
      std::vector<pollfd> fds;
      fds.push_back({fwd.destination().fd(), POLLIN, 0});
      for (size_t i = 0; i < conns.size(); ++i) {
        fds.push_back({done[i] ? -1 : conns[i].fd(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        conns.emplace_back(::accept4(fwd.destination().fd(), nullptr, nullptr, SOCK_CLOEXEC));
        data.emplace_back();
        done.push_back(false);
      }
      char buf[65536];
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(conns[i - 1].fd(), buf, sizeof buf, 0);
        if (n > 0) data[i - 1].append(buf, static_cast<size_t>(n));
        if (n <= 0 || data[i - 1].size() >= kBlock) {
          done[i - 1] = true;
          ++finished;
        }
      }
    }
    received = std::move(data);
  });

  // Each client sends its whole block right after its connect and stays open.
  std::vector<Tcp> clients(kClients);
  std::vector<std::thread> senders;
  for (int i = 0; i < kClients; ++i) {
    clients[i] = Tcp::Connect(fwd.port(), 20s);
    senders.emplace_back([&clients, i] {
      if (clients[i].ok()) clients[i].Send(Pattern(kBlock, 1000 + i));
    });
  }
  destination.join();
  for (std::thread& t : senders) t.join();

  std::map<uint64_t, int> expected;
  for (int i = 0; i < kClients; ++i) expected[Digest(Pattern(kBlock, 1000 + i))] = i;
  int whole = 0;
  for (const std::string& d : received) {
    if (d.size() == kBlock && expected.count(Digest(d))) ++whole;
  }
  EXPECT_EQ(whole, kClients) << received.size() << " destination connections";
  if (whole != kClients) {
    std::map<std::string, int> kinds;
    for (const std::string& l : LogLines(fwd.dir())) {
      if (l.find("WARN") == std::string::npos && l.find("ERR") == std::string::npos) continue;
      std::string k = l.substr(l.find("WARN") != std::string::npos ? l.find("WARN") : l.find("ERR"));
      kinds[k.substr(0, 60)]++;
    }
    for (auto& [k, n] : kinds) std::cerr << n << " x " << k << "\n";
  }
}


}  // namespace
