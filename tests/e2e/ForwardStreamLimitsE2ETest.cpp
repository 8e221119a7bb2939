// Process tests of forwarded TCP streams under the firewall's limits and on error: QENSrv with
// the default firewall forwards a port in its own process. An upload above the bandwidth limit
// is paused, never cut or holed: every byte reaches the destination in order once the block
// ends, and traffic the other way keeps flowing meanwhile. A pair torn down by an error (a
// refused destination, a peer's reset, a time-out) ends toward the other side with a reset, so
// that nobody takes a cut stream for a complete one; a stream that ends normally ends with an
// orderly close.
//
// The block of the bandwidth check lasts 180 s; these tests shorten it through the test build's
// QEN_TCP_BLOCK_MS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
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
using SteadyClock = std::chrono::steady_clock;

// Byte `i` of stream `seed`: differs from position to position, so a hole or a repeat shows.
char StreamByte(uint64_t i, uint32_t seed) {
  uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(seed) << 32);
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<char>(x);
}

void FillStream(std::vector<char>& buf, uint64_t offset, uint32_t seed) {
  for (size_t k = 0; k < buf.size(); ++k) buf[k] = StreamByte(offset + k, seed);
}

// Reads a stream to its end and checks every byte; notes how it ended.
struct StreamCheck {
  uint64_t bytes = 0;
  int64_t firstWrong = -1;  // offset of the first byte that differs, -1 none
  int end = -2;             // 0 orderly end, an errno (ECONNRESET), -2 time-out

  void Run(int fd, uint32_t seed, std::chrono::milliseconds limit) {
    std::vector<char> buf(64 << 10);
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000))) <= 0) continue;
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n == 0) {
        end = 0;
        return;
      }
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        end = errno;
        return;
      }
      for (ssize_t k = 0; k < n && firstWrong < 0; ++k) {
        if (buf[static_cast<size_t>(k)] != StreamByte(bytes + static_cast<uint64_t>(k), seed)) {
          firstWrong = static_cast<int64_t>(bytes + static_cast<uint64_t>(k));
        }
      }
      bytes += static_cast<uint64_t>(n);
    }
  }
  std::string Text() const {
    return std::to_string(bytes) + " bytes, first wrong at " + std::to_string(firstWrong) +
           ", end " + (end == 0 ? std::string("orderly") : end == -2 ? std::string("none (time-out)") : std::strerror(end));
  }
};

// How the stream of fd ends within limit, data before the end dropped: 0 orderly end, an errno
// (ECONNRESET), -2 time-out.
int HowItEnds(int fd, std::chrono::milliseconds limit) {
  std::vector<char> buf(4096);
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return -2;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) return 0;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return errno;
  }
}

// Closes with a reset.
void Reset(Tcp& t) {
  const linger abortive{1, 0};
  ::setsockopt(t.fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  t.Close();
}

std::string ReadLine(Tcp& t, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = SteadyClock::now() + limit;
  while (line.find("\r\n") == std::string::npos && SteadyClock::now() < deadline) {
    char c = 0;
    pollfd p{t.fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) != 1) continue;
    if (::recv(t.fd(), &c, 1, 0) != 1) break;
    line += c;
  }
  return line;
}

// A QENSrv that forwards a fresh port in its own process to a destination listener, with the
// firewall on (its default) and a short bandwidth block.
class ForwardLimits {
 public:
  explicit ForwardLimits(uint16_t destinationPort = 0, std::map<std::string, std::string> extra = {})
      : listenPort_(FreePort()) {
    if (destinationPort == 0) {
      destination_ = Tcp::Listen(FreePort());
      destinationPort = destination_.LocalPort();
    }
    IniSpec spec;
    spec.settings["portforwardprocess"] = "0";
    spec.settings["fw_enable"] = "1";
    spec.settings["alg_kelo"] = "1";
    for (auto& [k, v] : extra) spec.settings[k] = v;
    spec.sections.push_back({"portforward",
                             {"forward_1=tcp," + std::to_string(listenPort_) + ",127.0.0.1," +
                              std::to_string(destinationPort)}});
    WriteQenIni(dir_.path(), spec);
    srv_ = StartQenSrv(dir_.path(), {}, {{"QEN_TCP_BLOCK_MS", "3000"}});
    ready_ = WaitForLog(dir_.path(), std::regex(R"(EVENT,init ready\. started with \d+ worker threads and port forwarding)"))
                 .has_value();
  }
  ~ForwardLimits() {
    if (srv_) {
      EXPECT_EQ(0, srv_->Stop(20s)) << srv_->Output();
    }
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return listenPort_; }
  Tcp& destination() { return destination_; }
  Process& srv() { return *srv_; }
  const std::string& dir() const { return dir_.path(); }

  // A client connection and its destination side, the source line read off; false when either
  // did not come about.
  bool Open(Tcp* client, Tcp* served) {
    *client = Tcp::Connect(listenPort_, 20s);
    if (!client->ok()) return false;
    *served = destination_.Accept(20s);
    if (!served->ok()) return false;
    const std::string line = ReadLine(*served, 10s);
    return line.rfind("qen-src: 127.0.0.1:", 0) == 0;
  }

 private:
  TempDir dir_;
  uint16_t listenPort_;
  Tcp destination_;
  std::unique_ptr<Process> srv_;
  bool ready_ = false;
};

struct PauseCase {
  const char* name;
  bool trickleBack;  // the destination sends a little all the time
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class ForwardPauseE2ETest : public ::testing::TestWithParam<PauseCase> {};

// The client uploads at about 6 MB/s (the default limit is 2 MB/s) until the bandwidth check has
// blocked its connection, then 12 MiB more, and ends its side. The destination greets first,
// and with trickleBack sends 512 bytes every 50 ms until the upload has arrived.
TEST_P(ForwardPauseE2ETest, UploadAboveTheLimitArrivesWholeAfterItsPause) {
  const PauseCase& c = GetParam();
  ForwardLimits fwd;
  ASSERT_TRUE(fwd.ready()) << fwd.srv().Output();
  Tcp client;
  Tcp served;
  ASSERT_TRUE(fwd.Open(&client, &served));
  ASSERT_TRUE(served.Send("220 ready\r\n"));
  ASSERT_EQ(client.Read(11, 10s), "220 ready\r\n");
  const timeval sendLimit{60, 0};
  ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  ::setsockopt(served.fd(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);

  std::atomic<bool> blocked{false};
  std::atomic<bool> uploadDone{false};
  uint64_t uploaded = 0;
  bool uploadFailed = false;
  std::thread uploader([&] {
    constexpr size_t kChunk = 64 << 10;
    constexpr uint64_t kAfterBlock = 12u << 20;
    std::vector<char> buf(kChunk);
    const auto start = SteadyClock::now();
    uint64_t stopAt = UINT64_MAX;
    while (uploaded < stopAt && SteadyClock::now() - start < 90s) {
      if (blocked && stopAt == UINT64_MAX) stopAt = uploaded + kAfterBlock;
      FillStream(buf, uploaded, 1);
      if (!client.Send(std::string(buf.data(), buf.size()))) {
        uploadFailed = true;
        break;
      }
      uploaded += kChunk;
      // 6 MB/s: the next chunk is due 10.9 ms after this one.
      std::this_thread::sleep_until(start + std::chrono::microseconds(uploaded * 1000000 / (6u << 20)));
    }
    ::shutdown(client.fd(), SHUT_WR);
  });
  StreamCheck atDestination;
  std::thread destinationReader([&] {
    atDestination.Run(served.fd(), 1, 120s);
    uploadDone = true;
  });
  uint64_t trickled = 0;
  std::thread trickler([&] {
    std::vector<char> buf(512);
    while (c.trickleBack && !uploadDone) {
      FillStream(buf, trickled, 2);
      if (!served.Send(std::string(buf.data(), buf.size()))) break;
      trickled += buf.size();
      std::this_thread::sleep_for(50ms);
    }
    // The destination's answer is complete: its end reaches the client.
    ::shutdown(served.fd(), SHUT_WR);
  });
  StreamCheck atClient;
  std::thread clientReader([&] { atClient.Run(client.fd(), 2, 120s); });

  blocked = WaitForLog(fwd.dir(), std::regex(R"(WARNING,socket bandwidth limit reached)"), 60s).has_value();
  uploader.join();
  destinationReader.join();
  trickler.join();
  clientReader.join();

  EXPECT_TRUE(blocked) << "the upload was not blocked";
  EXPECT_FALSE(uploadFailed);
  EXPECT_EQ(atDestination.bytes, uploaded) << atDestination.Text();
  EXPECT_EQ(atDestination.firstWrong, -1) << atDestination.Text();
  EXPECT_EQ(atDestination.end, 0) << atDestination.Text();
  EXPECT_EQ(atClient.bytes, trickled) << atClient.Text();
  EXPECT_EQ(atClient.firstWrong, -1) << atClient.Text();
  EXPECT_EQ(atClient.end, 0) << atClient.Text();
  if (c.trickleBack) {
    EXPECT_GT(trickled, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, ForwardPauseE2ETest,
                         ::testing::Values(PauseCase{"DestinationGreetsFirst", false},
                                           PauseCase{"SlowTrafficBack", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ends of a forwarded connection: how one side goes, and what the other side's end sees.
TEST(ForwardCutE2ETest, ResetsAndOrderlyEndsReachTheOtherSide) {
  ForwardLimits fwd;
  ASSERT_TRUE(fwd.ready()) << fwd.srv().Output();
  struct Case {
    const char* name;
    bool clientGoes;  // else the destination goes
    bool reset;       // else an orderly close (after the other side has ended its own way)
    int otherEnd;     // what the other side sees
  };
  const Case cases[] = {
      {"destination resets", false, true, ECONNRESET},
      {"client resets", true, true, ECONNRESET},
      {"destination ends after the client", false, false, 0},
      {"client ends after the destination", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tcp client;
    Tcp served;
    ASSERT_TRUE(fwd.Open(&client, &served));
    ASSERT_TRUE(client.Send("request\r\n"));
    ASSERT_EQ(served.Read(9, 10s), "request\r\n");
    ASSERT_TRUE(served.Send("answer\r\n"));
    ASSERT_EQ(client.Read(8, 10s), "answer\r\n");
    Tcp& going = c.clientGoes ? client : served;
    Tcp& other = c.clientGoes ? served : client;
    if (c.reset) {
      Reset(going);
    } else {
      // The other side ends its way first; its end reaches `going`, which then closes.
      ::shutdown(other.fd(), SHUT_WR);
      EXPECT_EQ(0, HowItEnds(going.fd(), 10s));
      going.Close();
    }
    EXPECT_EQ(c.otherEnd, HowItEnds(other.fd(), 20s));
  }
}

// Nothing listens at the destination: the forwarder gives up its connects and the client's
// connection is reset, not ended as if the destination had answered and closed.
TEST(ForwardCutE2ETest, ARefusedDestinationResetsTheClient) {
  const uint16_t nobody = FreePort();
  ForwardLimits fwd(nobody);
  ASSERT_TRUE(fwd.ready()) << fwd.srv().Output();
  // The client sends nothing: bytes left unread would make any close a reset.
  Tcp client = Tcp::Connect(fwd.port(), 20s);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(ECONNRESET, HowItEnds(client.fd(), 60s));
}

// A connection that carries no byte is destroyed by the inactivity time-out (20 s of age, at the
// next 12-second check): both ends see a reset.
TEST(ForwardCutE2ETest, ATimeOutResetsBothEnds) {
  ForwardLimits fwd(0, {{"alg_kelo", "0"}});  // no source line: the pair carries nothing
  ASSERT_TRUE(fwd.ready()) << fwd.srv().Output();
  Tcp client = Tcp::Connect(fwd.port(), 20s);
  ASSERT_TRUE(client.ok());
  Tcp served = fwd.destination().Accept(20s);
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(ECONNRESET, HowItEnds(client.fd(), 60s));
  EXPECT_EQ(ECONNRESET, HowItEnds(served.fd(), 10s));
  EXPECT_TRUE(WaitForLog(fwd.dir(), std::regex(R"(msocket timeout\. no read or write started in 40)"), 1s))
      << "not ended by the time-out";
}

}  // namespace

namespace {

// A client address over the connection limit (200 in a row from one address) is refused every
// time, with a reset, and named in the log once a minute, not once per refusal.
TEST(ForwardRefusalE2ETest, ARefusedAddressIsLoggedOnceAMinute) {
  ForwardLimits fwd;
  ASSERT_TRUE(fwd.ready()) << fwd.srv().Output();
  ::listen(fwd.destination().fd(), 1024);  // room for the forwarder's connections
  for (int i = 0; i < 230; ++i) {
    Tcp c = Tcp::Connect(fwd.port(), 10s);
    ASSERT_TRUE(c.ok()) << i;
  }
  // The accept/connect thread takes connections in order: this one comes after all the others.
  Tcp last = Tcp::Connect(fwd.port(), 10s);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(ECONNRESET, HowItEnds(last.fd(), 20s));
  const std::regex refused(
      R"(WARNING,\(firewall\) new connection rejected because subs max new connection per ival exceed for this ip)");
  // The log thread writes behind the accept thread: wait for the line before counting.
  EXPECT_TRUE(WaitForLog(fwd.dir(), refused, 20s));
  EXPECT_EQ(1, CountLog(fwd.dir(), refused));
}

}  // namespace
