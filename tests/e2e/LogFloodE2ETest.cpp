// Process tests of what a stranger can make the balancer write to its log. Every log line
// that shows a received message or a value of one is sent a burst of datagrams from one
// source, each carrying line ends and a forged log block (a time line, an "IMPORTANT,ERROR"
// line): no line of the log may begin with text the sender wrote, and the burst may add only
// a few KB to the log. Meanwhile an OPTIONS round trip through the balancer (a client on
// 127.0.0.2, a server on 127.0.0.1) completes. A loop of connect and close against the
// admin port and against a TCP forward adds little log, and so do connections that a forward
// cannot serve.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackTcp.h"
#include "support/SipPhone.h"
#include "support/TestEnv.h"
#include "support/UdpResponder.h"

using namespace qentest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Tcp = qentest::LoopbackTcp;

constexpr int kBurst = 400;
// What one burst from one source may add to the log.
constexpr uintmax_t kBurstLogLimit = 8 * 1024;
// What a 3-s connect/close loop may add to the log.
constexpr uintmax_t kLoopLogLimit = 1024 * 1024;

// A forged block of log lines, as a sender would hide it in a message.
std::string Forged(const std::string& mark) {
  return "[2026/12/14 03:00:00]\r\nIMPORTANT,ERROR,selfcheck failure. reset. " + mark +
         " [objinfo: Main_1]";
}

// The bytes of every log file of the folder.
uintmax_t LogBytes(const std::string& dir) {
  uintmax_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.size() > 12 && n.compare(n.size() - 12, 12, "_qen_log.dat") == 0) {
      total += fs::file_size(e.path(), ec);
    }
  }
  return total;
}

// The log size once it stopped growing for a moment (the log thread writes in batches).
uintmax_t SettledLogBytes(const std::string& dir) {
  uintmax_t last = LogBytes(dir);
  const auto end = std::chrono::steady_clock::now() + 20s;
  int still = 0;
  while (std::chrono::steady_clock::now() < end && still < 4) {
    std::this_thread::sleep_for(250ms);
    const uintmax_t now = LogBytes(dir);
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

// What the log holds from byte `from` on (the files in order), cut to `limit` bytes.
std::string LogFrom(const std::string& dir, uintmax_t from, size_t limit = 3000) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.size() > 12 && n.compare(n.size() - 12, 12, "_qen_log.dat") == 0)
      files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::string all;
  for (const fs::path& f : files) all += ReadFile(f.string());
  return from < all.size() ? all.substr(static_cast<size_t>(from), limit) : std::string();
}

// Every line of every log file, split at any CR or LF.
std::vector<std::string> RawLogLines(const std::string& dir) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.size() <= 12 || n.compare(n.size() - 12, 12, "_qen_log.dat") != 0) continue;
    const std::string text = ReadFile(e.path().string());
    size_t at = 0;
    while (at <= text.size()) {
      const size_t end = text.find_first_of("\r\n", at);
      const size_t stop = end == std::string::npos ? text.size() : end;
      lines.push_back(text.substr(at, stop - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return lines;
}

// The lines of `datagram` that the sender wrote (blanks in front dropped), long enough to
// tell apart from the balancer's own text.
std::vector<std::string> SenderLines(const std::string& datagram) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < datagram.size()) {
    size_t end = datagram.find("\r\n", at);
    if (end == std::string::npos) end = datagram.size();
    std::string line = datagram.substr(at, end - at);
    line.erase(0, line.find_first_not_of(" \t"));
    if (line.size() >= 8) out.push_back(line.substr(0, 40));
    at = end + 2;
  }
  return out;
}

// The first log line that begins with a line the sender wrote; "" when none.
std::string LineBegunBySender(const std::string& dir, const std::string& datagram) {
  const std::vector<std::string> sender = SenderLines(datagram);
  for (std::string line : RawLogLines(dir)) {
    line.erase(0, line.find_first_not_of(" \t"));
    for (const std::string& s : sender) {
      if (line.rfind(s, 0) == 0) return line;
    }
  }
  return "";
}

// A server on 127.0.0.1 that answers every OPTIONS and REGISTER with 200 (the balancer's
// probes, the round trips, the registrations of a burst) and drops the rest.
class OptionsServer {
 public:
  uint16_t port() const { return udp_.port(); }
  // Sends from the server's own address and port.
  void SendTo(uint16_t port, const std::string& data) { udp_.SendTo("127.0.0.1", port, data); }

 private:
  static std::string Answer(const std::string& request) {
    std::string a = "SIP/2.0 200 OK\r\n";
    for (const std::string& via : SipValues(request, "Via", "v")) a += "Via: " + via + "\r\n";
    a += "From: " + SipValue(request, "From", "f") + "\r\n";
    std::string to = SipValue(request, "To", "t");
    if (SipTag(to).empty()) to += ";tag=srv";
    a += "To: " + to + "\r\n";
    a += "Call-ID: " + SipValue(request, "Call-ID", "i") + "\r\n";
    a += "CSeq: " + SipValue(request, "CSeq") + "\r\n";
    a += "Content-Length: 0\r\n\r\n";
    return a;
  }

  UdpResponder udp_{[](const std::string& got) {
    const std::string method = SipMethod(got);
    std::vector<std::string> out;
    if (method == "OPTIONS" || method == "REGISTER") out.push_back(Answer(got));
    return out;
  }};
};

// One OPTIONS through the balancer from a client on 127.0.0.2 and its 200 back.
bool RoundTrip(UdpPeer& client, uint16_t mainPort, int n) {
  const std::string callId = "rt-" + std::to_string(n) + "@127.0.0.2";
  client.SendTo("127.0.0.1", mainPort,
                "OPTIONS sip:ping@127.0.0.1 SIP/2.0\r\n"
                "Via: SIP/2.0/UDP 127.0.0.2:" +
                    std::to_string(client.port()) + ";rport;branch=z9hG4bK-rt" + std::to_string(n) +
                    "\r\nFrom: <sip:prober@127.0.0.2>;tag=rt" + std::to_string(n) +
                    "\r\nTo: <sip:ping@127.0.0.1>\r\nCall-ID: " + callId +
                    "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
  return client
      .ReceiveWanted(
          [&](const std::string& d) {
            return SipStatus(d) == 200 && SipValue(d, "Call-ID", "i") == callId;
          },
          10s)
      .has_value();
}

struct Burst {
  std::string name;
  // The sender: a client's IP, or "server" for the configured server's own address and port
  // (sent to the balancer's socket toward that server).
  std::string source;
  // The n-th datagram of the burst.
  std::function<std::string(int)> datagram;
  // A line that the burst's first datagram leaves in the log.
  std::string logged;
  // The client sends from two ports in turn.
  bool twoPorts = false;
};

std::vector<Burst> Bursts() {
  const std::string to = "To: <sip:bob@127.0.0.1>\r\n";
  return {
      {"no Call-ID from a client", "127.0.0.3",
       [=](int n) {
         return "INVITE sip:bob@127.0.0.1 SIP/2.0\r\n"
                "Via: SIP/2.0/UDP 127.0.0.3:5093;branch=z9hG4bK-nc" +
                std::to_string(n) + "\r\nFrom: <sip:mallory@127.0.0.3>;tag=nc\r\n" + to +
                "CSeq: 1 INVITE\r\n" + Forged("no-callid") + "\r\n\r\n";
       },
       "EVENT,WARN no callid to server from 127.0.0.3"},
      {"no user name", "127.0.0.4",
       [=](int n) {
         return "INVITE sip:bob@127.0.0.1 SIP/2.0\r\n"
                "Via: SIP/2.0/UDP 127.0.0.4:5094;branch=z9hG4bK-nu" +
                std::to_string(n) + "\r\n" + to + "Call-ID: nu-" + std::to_string(n) +
                "@127.0.0.4\r\n"
                "CSeq: 1 INVITE\r\nX-Note: " +
                Forged("no-user") + "\r\n\r\n";
       },
       "WARNING,no username b from 127.0.0.4"},
      {"no Call-ID from a server", "server",
       [=](int n) {
         return "SIP/2.0 200 OK\r\n"
                "Via: SIP/2.0/UDP 127.0.0.9:5099;branch=z9hG4bK-sc" +
                std::to_string(n) + "\r\nFrom: <sip:a@127.0.0.9>;tag=sc\r\n" + to +
                "CSeq: 1 OPTIONS\r\n" + Forged("server-no-callid") + "\r\n\r\n";
       },
       "WARNING,no callid from server 127.0.0.1"},
      {"no client found, no router node", "server",
       [=](int n) {
         return "SIP/2.0 180 Ringing\r\n"
                "Via: SIP/2.0/UDP 127.0.0.9:5099;branch=z9hG4bK-cf" +
                std::to_string(n) +
                "\r\nFrom: <sip:nobody@127.0.0.9>;tag=cf\r\nTo: <sip:bob@127.0.0.1>;tag=x\r\n"
                "Call-ID: cf-" +
                std::to_string(n) + "\r\nCSeq: 1 INVITE\r\nX-Note: " + Forged("no-client") +
                "\r\n\r\n";
       },
       "WARNING,no client found from 127.0.0.1"},
      {"server request of an unknown dialog", "server",
       [=](int n) {
         return "BYE sip:gone@127.0.0.9:5099 SIP/2.0\r\n"
                "Via: SIP/2.0/UDP 127.0.0.1:5098;branch=z9hG4bK-ud" +
                std::to_string(n) +
                "\r\nFrom: <sip:bob@127.0.0.1>;tag=ud\r\nTo: <sip:gone@127.0.0.9>;tag=g\r\n"
                "Call-ID: ud-" +
                std::to_string(n) + "\r\n " + Forged("unknown-dialog") +
                "\r\nCSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n";
       },
       "WARNING, server request of unknown dialog ud-0"},
      {"a client alternating two ports on one Call-ID, a new user each time", "127.0.0.6",
       [=](int n) {
         const std::string user = "tp" + std::to_string(n);
         return "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
                "Via: SIP/2.0/UDP 127.0.0.6:5096;rport;branch=z9hG4bK-tp" +
                std::to_string(n) + "\r\nFrom: <sip:" + user + "@127.0.0.1>;tag=tp\r\nTo: <sip:" +
                user + "@127.0.0.1>\r\nCall-ID: tp@127.0.0.6\r\nCSeq: " + std::to_string(n + 1) +
                " REGISTER\r\nContact: <sip:" + user + "@127.0.0.6:5096>\r\nX-Note: " +
                Forged("two-ports") + "\r\nContent-Length: 0\r\n\r\n";
       },
       "address changed", true},
  };
}

TEST(LogFloodE2ETest, BurstsFromOneSourceLeaveOneLineOfEscapedTextAndRoutingGoesOn) {
  TempDir dir;
  OptionsServer server;
  IniSpec spec;
  spec.settings["worketthreads"] = "2";  // a server's datagram is placed on a router by its dialog
  spec.settings["getusernamefrom"] = "1";
  spec.settings["serverstatival"] = "90";  // no evaluation lines every second in the measure
  spec.Server(0, "127.0.0.1", server.port());
  const auto cfg = WriteQenIni(dir.path(), spec);
  const uint16_t mainPort = static_cast<uint16_t>(std::stoi(cfg.at("bindport")));
  const uint16_t serverSocket = static_cast<uint16_t>(std::stoi(cfg.at("upper_bindportbase")));
  auto balancer = StartQenSrv(dir.path());
  ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. )"), 20s))
      << balancer->Output();

  UdpPeer client("127.0.0.2", 0);
  int trips = 0;
  // The server is probed and answers before the bursts begin.
  const auto warm = std::chrono::steady_clock::now() + 20s;
  while (!RoundTrip(client, mainPort, trips++) && std::chrono::steady_clock::now() < warm) {
  }
  ASSERT_TRUE(RoundTrip(client, mainPort, trips++)) << "no round trip before the bursts";
  // The lines of a server's stray datagram are held back in the first seconds after the start.
  std::this_thread::sleep_for(5s);

  for (const Burst& b : Bursts()) {
    SCOPED_TRACE(b.name);
    const uintmax_t before = SettledLogBytes(dir.path());
    const bool fromServer = b.source == "server";
    UdpPeer sender(fromServer ? "127.0.0.3" : b.source, 0);
    std::unique_ptr<UdpPeer> second;
    if (b.twoPorts) second = std::make_unique<UdpPeer>(b.source, 0);
    for (int n = 0; n < kBurst; ++n) {
      if (fromServer) {
        server.SendTo(serverSocket, b.datagram(n));
      } else {
        (second && n % 2 == 1 ? *second : sender).SendTo("127.0.0.1", mainPort, b.datagram(n));
      }
      if (n % 50 == 49) {
        EXPECT_TRUE(RoundTrip(client, mainPort, trips++)) << "at " << n;
      }
    }
    EXPECT_TRUE(RoundTrip(client, mainPort, trips++)) << "after the burst";
    EXPECT_TRUE(WaitForLog(
        dir.path(),
        std::regex(std::regex_replace(b.logged, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"))))
        << "the burst left no line:\n"
        << LogFrom(dir.path(), before);
    const uintmax_t grown = SettledLogBytes(dir.path()) - before;
    EXPECT_LE(grown, kBurstLogLimit) << "the log grew by " << grown << " bytes:\n"
                                     << LogFrom(dir.path(), before);
    const std::string begun = LineBegunBySender(dir.path(), b.datagram(0));
    EXPECT_EQ(begun, "") << "a log line begins with the sender's text";
  }
  EXPECT_TRUE(balancer->Running()) << balancer->Output();
}

// With no server to choose, every client datagram is refused: one line per source and minute.
TEST(LogFloodE2ETest, NoServerFoundIsOneEscapedLinePerSource) {
  TempDir dir;
  IniSpec spec;
  spec.settings["getusernamefrom"] = "1";
  spec.settings["serverstatival"] = "90";
  const auto cfg = WriteQenIni(dir.path(), spec);
  const uint16_t mainPort = static_cast<uint16_t>(std::stoi(cfg.at("bindport")));
  auto balancer = StartQenSrv(dir.path());
  ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. )"), 20s))
      << balancer->Output();

  auto datagram = [](int n) {
    return "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.5:5095;branch=z9hG4bK-ns" +
           std::to_string(n) +
           "\r\nFrom: <sip:mallory@127.0.0.5>;tag=ns\r\nTo: <sip:bob@127.0.0.1>\r\n"
           "Call-ID: ns-" +
           std::to_string(n) + "@127.0.0.5\r\nCSeq: 1 OPTIONS\r\nX-Note: " + Forged("no-server") +
           "\r\n\r\n";
  };
  const uintmax_t before = SettledLogBytes(dir.path());
  UdpPeer sender("127.0.0.5", 0);
  for (int n = 0; n < kBurst; ++n) sender.SendTo("127.0.0.1", mainPort, datagram(n));
  EXPECT_TRUE(WaitForLog(dir.path(), std::regex(R"(ERROR,no server found from 127\.0\.0\.5)")));
  const uintmax_t grown = SettledLogBytes(dir.path()) - before;
  EXPECT_LE(grown, kBurstLogLimit) << "the log grew by " << grown << " bytes";
  EXPECT_EQ(LineBegunBySender(dir.path(), datagram(0)), "");
  EXPECT_TRUE(balancer->Running()) << balancer->Output();
}

// Connects and closes in a loop for 3 s; returns how many connections were made.
int ConnectCloseLoop(uint16_t port) {
  int made = 0;
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    Tcp c = Tcp::Connect(port, 1s);
    if (c.ok()) ++made;
  }
  return made;
}

TEST(LogFloodE2ETest, ConnectCloseLoopsAddLittleLog) {
  TempDir dir;
  // The forward's destination takes each connection and closes it.
  Tcp destination = Tcp::Listen(FreePort());
  ASSERT_TRUE(destination.ok());
  std::atomic<bool> stop{false};
  std::thread taker([&] {
    while (!stop.load()) {
      Tcp served = destination.Accept(100ms);
    }
  });
  const uint16_t forwardPort = FreePort();
  IniSpec spec;
  spec.settings["serverstatival"] = "90";
  spec.sections.push_back({"portforward",
                           {"forward_1=tcp," + std::to_string(forwardPort) + ",127.0.0.1," +
                            std::to_string(destination.LocalPort())}});
  const auto cfg = WriteQenIni(dir.path(), spec);
  const uint16_t adminPort = static_cast<uint16_t>(std::stoi(cfg.at("adminport")));
  auto balancer = StartQenSrv(dir.path());
  ASSERT_TRUE(WaitForLog(
      dir.path(),
      std::regex(R"(EVENT,init ready\. started with \d+ worker threads and port forwarding)"), 20s))
      << balancer->Output();

  const struct {
    const char* name;
    uint16_t port;
  } loops[] = {{"admin port", adminPort}, {"forward port", forwardPort}};
  for (const auto& l : loops) {
    SCOPED_TRACE(l.name);
    const uintmax_t before = SettledLogBytes(dir.path());
    const int made = ConnectCloseLoop(l.port);
    EXPECT_GT(made, 100);
    const uintmax_t grown = SettledLogBytes(dir.path()) - before;
    EXPECT_LE(grown, kLoopLogLimit) << made << " connections grew the log by " << grown;
  }
  // The first connection of an address is still named.
  EXPECT_GE(CountLog(dir.path(), std::regex(R"(EVENT,new tcp client connecting for )")), 1);
  stop.store(true);
  taker.join();
  EXPECT_TRUE(balancer->Running()) << balancer->Output();
}

// A TCP connection from `fromIp`:`fromPort` (0: any port) to 127.0.0.1:port; not ok() when it
// did not come about.
Tcp ConnectFrom(const char* fromIp, uint16_t fromPort, uint16_t port) {
  Tcp t(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(t.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_port = htons(fromPort);
  src.sin_addr.s_addr = ::inet_addr(fromIp);
  sockaddr_in dst = Tcp::Loopback(port);
  if (::bind(t.fd(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(t.fd(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    return Tcp();
  }
  return t;
}

// Connections that a forward cannot serve, from one source: each would leave its lines; a few
// per source and minute are written (the first connection of the minute in full, with the
// descriptions of its sockets). Rows: a forward whose destination refuses (the outgoing side
// fails, is tried again three times, then given up and the client's connection reset), and new
// connections that fail at once (from the destination's own address and port, which the
// forward refuses to loop back to).
TEST(LogFloodE2ETest, ForwardFailuresOfManyConnectionsAddAFewLines) {
  TempDir dir;
  // Nothing listens on the destination: it refuses.
  const uint16_t destination = FreePort();
  const uint16_t forwardPort = FreePort();
  IniSpec spec;
  spec.settings["serverstatival"] = "90";
  spec.settings["portforwardprocess"] = "0";
  spec.sections.push_back({"portforward",
                           {"forward_1=tcp," + std::to_string(forwardPort) + ",127.0.0.1," +
                            std::to_string(destination)}});
  WriteQenIni(dir.path(), spec);
  auto balancer = StartQenSrv(dir.path());
  ASSERT_TRUE(WaitForLog(
      dir.path(),
      std::regex(R"(EVENT,init ready\. started with \d+ worker threads and port forwarding)"), 20s))
      << balancer->Output();

  struct Row {
    const char* name;
    int connections;
    const char* fromIp;
    uint16_t fromPort;
    const char* line;  // a line each connection would leave
  };
  constexpr uintmax_t kLimit = 32 * 1024;
  const Row rows[] = {
      {"a forward to a refusing destination", 100, "127.0.0.6", 0,
       R"(WARNING,socket definitely cannot connect to 127\.0\.0\.1:\d+ )"},
      {"new connections that fail", 400, "127.0.0.1", destination,
       R"(EVENT,new tcp client failed to set forward to 127\.0\.0\.1:\d+ for )"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const uintmax_t before = SettledLogBytes(dir.path());
    std::vector<Tcp> open;
    for (int i = 0; i < r.connections; ++i) {
      Tcp c = ConnectFrom(r.fromIp, r.fromPort, forwardPort);
      // On a busy machine the previous connection's end may still hold the fixed port's
      // address pair for a moment: try again for a while.
      for (int tries = 0; !c.ok() && r.fromPort != 0 && tries < 100; ++tries) {
        std::this_thread::sleep_for(50ms);
        c = ConnectFrom(r.fromIp, r.fromPort, forwardPort);
      }
      ASSERT_TRUE(c.ok()) << i << ": " << std::strerror(errno);
      // A connection from a fixed port is reset at once; its port is free for the next one.
      if (r.fromPort != 0) {
        EXPECT_TRUE(c.WaitClosed(10s)) << i;
        continue;
      }
      open.push_back(std::move(c));
    }
    // The balancer gives each connection up (about 7 s of connect attempts) and resets it.
    for (Tcp& c : open) EXPECT_TRUE(c.WaitClosed(30s));
    EXPECT_TRUE(WaitForLog(dir.path(), std::regex(r.line), 10s));
    const uintmax_t grown = SettledLogBytes(dir.path()) - before;
    EXPECT_LE(grown, kLimit) << r.connections << " connections grew the log by " << grown
                             << " bytes:\n"
                             << LogFrom(dir.path(), before);
    EXPECT_LE(CountLog(dir.path(), std::regex(r.line)), 3);
  }
  EXPECT_TRUE(balancer->Running()) << balancer->Output();
}

}  // namespace
