// A stranger's flood of new Call-IDs and new user names, from several addresses, answered 200
// by the server as most servers answer OPTIONS, takes the balancer's memory past the clean-up's
// memory levels. A phone's call that both ends answered stays up and quiet through it: it gets
// no time-out BYE, also when it has been quiet for the minute after which the last level ends
// calls, and it ends normally afterwards; and the memory comes back under the first level
// within a minute of the flood's end, the stranger's records going first. Then the same with
// slow readers on an in-process TCP forward: clients that send and a destination that never
// reads fill the forward's queues up to their cap, past the levels again, while the call has
// been quiet for more than the minute; it gets no BYE, and the memory comes back once the
// connections go.
//
// The test build's memory figure seam (QEN_MEMORY_SCALE: the heap's live bytes times n) lets a
// flood of a few tens of megabytes stand for the gigabytes of the levels (1,500, 1,700 and
// 1,800 MB); the balancer reports the figure it acts on in its log at each evaluation.
//
// Past the last level, held there for more than a minute by one stranger address, the
// stranger's records pay and nobody else's: a phone behind NAT registered before the flood
// still gets the server's new call, a ringing call is answered and its 200 reaches the caller,
// an accepted subscription's NOTIFY is delivered, a quiet answered call keeps both ends; and
// the stranger's records go as soon as the flood ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackTcp.h"
#include "support/SipPhone.h"
#include "support/TestEnv.h"
#include "support/UdpResponder.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDomain = "qen.test";
constexpr const char* kScale = "200";
constexpr int kFloodAddresses = 6;    // 127.0.0.10 .. 127.0.0.15
constexpr int kFloodRequests = 6000;  // per address
constexpr int kPerSecond = 1200;      // per address: far under the firewall's rate limit
constexpr size_t kCleanupRunsAtLevel = 4;  // at the last level, with the slow readers
constexpr int kSlowReaders = 20;      // from 127.0.0.20 .. 127.0.0.24
constexpr size_t kReaderBytes = 3u << 20;  // each: together more than the forward's cap
// Kernel buffers of the forward's sockets, the balancer's included: the bytes wait in the
// forward's own queues.
constexpr int kSocketBuffer = 16 << 10;
// The stranger whose flood holds the last level, alone, far under the firewall's rate limit.
constexpr const char* kStranger = "127.0.0.10";
constexpr int kStrangerPerSecond = 2000;

// A server on 127.0.0.1 that answers OPTIONS, INVITE and BYE with 200 (an INVITE's with its
// Contact and the request's Record-Route) and keeps the Call-IDs of the BYEs it got.
class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return udp_.port(); }
  int Byes(const std::string& callId) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(byes_.count(callId));
  }

 private:
  // On the responder's thread.
  std::vector<std::string> Answer(const std::string& text) {
    const std::string method = SipMethod(text);
    if (method != "OPTIONS" && method != "INVITE" && method != "BYE") return {};
    if (method == "BYE") {
      std::lock_guard<std::mutex> lock(mutex_);
      byes_.insert(SipValue(text, "Call-ID", "i"));
    }
    return {Ok(text, method == "INVITE")};
  }
  std::string Ok(const std::string& request, bool invite) const {
    std::string t = "SIP/2.0 200 OK\r\n";
    for (const std::string& via : SipValues(request, "Via", "v")) t += "Via: " + via + "\r\n";
    if (invite) {
      for (const std::string& rr : SipValues(request, "Record-Route")) {
        t += "Record-Route: " + rr + "\r\n";
      }
      t += "Contact: <sip:bob@127.0.0.1:" + std::to_string(port()) + ">\r\n";
    }
    t += "From: " + SipValue(request, "From", "f") + "\r\n";
    std::string to = SipValue(request, "To", "t");
    if (SipTag(to).empty()) to += ";tag=srv";
    t += "To: " + to + "\r\nCall-ID: " + SipValue(request, "Call-ID", "i") +
         "\r\nCSeq: " + SipValue(request, "CSeq") + "\r\nContent-Length: 0\r\n\r\n";
    return t;
  }

  std::mutex mutex_;
  std::set<std::string> byes_;  // mutex_
  UdpResponder udp_{[this](const std::string& text) { return Answer(text); }, 0, 4 << 20};
};

// A TCP destination on 127.0.0.1 that takes connections into its backlog and never reads.
class DeafDestination {
 public:
  DeafDestination() {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    sockaddr_in a = LoopbackTcp::Loopback(0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 256) != 0) {
      throw std::runtime_error("destination: listen failed");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~DeafDestination() { Close(); }
  // Refuses the connections it never took (reset): what was queued toward them goes.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  DeafDestination(const DeafDestination&) = delete;
  DeafDestination& operator=(const DeafDestination&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port_ = 0;
};

// Clients of the forward that send kReaderBytes each, non-blocking.
struct SlowReaders {
  std::vector<int> fds;
  std::vector<size_t> sent;
  ~SlowReaders() { Close(); }
  void Close() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  bool Connect(uint16_t port) {
    for (int i = 0; i < kSlowReaders; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      fds.push_back(fd);
      sent.push_back(0);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
      sockaddr_in src = LoopbackTcp::Loopback(0);
      src.sin_addr.s_addr = ::inet_addr(("127.0.0." + std::to_string(20 + i % 5)).c_str());
      sockaddr_in dst = LoopbackTcp::Loopback(port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        return false;
      }
    }
    return true;
  }
  // Sends what the sockets take now.
  void Push() {
    static const std::string chunk(64 << 10, 'r');
    for (size_t i = 0; i < fds.size(); ++i) {
      while (sent[i] < kReaderBytes) {
        const ssize_t k = ::send(fds[i], chunk.data(), std::min(chunk.size(), kReaderBytes - sent[i]),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k <= 0) break;
        sent[i] += static_cast<size_t>(k);
      }
    }
  }
};

// The memory figures the balancer logged (MB), oldest first.
std::vector<int> Figures(const std::string& dir) {
  static const std::regex re(R"(EVENT,memory figure (\d+) MB)");
  std::vector<int> out;
  for (const std::string& line : LogLines(dir)) {
    std::smatch m;
    if (std::regex_search(line, m, re)) out.push_back(std::stoi(m[1].str()));
  }
  return out;
}
int LatestFigure(const std::string& dir) {
  const std::vector<int> f = Figures(dir);
  return f.empty() ? -1 : f.back();
}
// Clean-up runs of the balancer's routers so far (each ends with its summary line).
size_t CleanupRuns(const std::string& dir) {
  size_t n = 0;
  for (const std::string& line : LogLines(dir)) {
    if (line.find("EVENT,deleted ") != std::string::npos) ++n;
  }
  return n;
}
int HighestFigure(const std::string& dir) {
  const std::vector<int> f = Figures(dir);
  return f.empty() ? -1 : *std::max_element(f.begin(), f.end());
}

// A stranger's OPTIONS from ip:port, its Call-ID, branch and tag marked with `mark`, and
// 200-character From and request-URI users of its own.
std::string StrangersOptions(const std::string& ip, uint16_t port, const std::string& mark) {
  static const std::string pad(190, 'x');
  const std::string caller = pad + "c" + mark;
  const std::string callee = pad + "d" + mark;
  return "OPTIONS sip:" + callee + "@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP " + ip + ":" + std::to_string(port) + ";rport;branch=z9hG4bK-" + mark +
         "\r\nFrom: <sip:" + caller + "@" + ip + ">;tag=" + mark + "\r\nTo: <sip:" + callee +
         "@127.0.0.1>\r\nCall-ID: " + mark + "@" + ip +
         "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// OPTIONS with a new Call-ID and new 200-character From and request-URI users, from
// kFloodAddresses addresses at kPerSecond each.
void Flood(uint16_t balancerPort) {
  std::vector<std::unique_ptr<UdpPeer>> from;
  for (int a = 0; a < kFloodAddresses; ++a) {
    from.push_back(std::make_unique<UdpPeer>("127.0.0." + std::to_string(10 + a)));
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFloodRequests; ++i) {
    for (int a = 0; a < kFloodAddresses; ++a) {
      const std::string ip = "127.0.0." + std::to_string(10 + a);
      from[a]->SendTo("127.0.0.1", balancerPort,
                      StrangersOptions(ip, from[a]->port(),
                                       "s" + std::to_string(a) + "-" + std::to_string(i)));
    }
    if (i % 100 == 99) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds((i + 1) * 1000 / kPerSecond));
    }
  }
}

TEST(MemoryLevelsE2ETest, StrangersFloodEndsNoAnsweredCallAndItsMemoryComesBack) {
  TempDir dir;
  Server server;
  IniSpec spec;
  spec.settings["fw_enable"] = "2";
  spec.Server(0, "127.0.0.1", server.port());
  DeafDestination destination;
  const uint16_t forwardPort = FreePort();
  spec.settings["portforwardprocess"] = "0";
  spec.sections.push_back({"portforward",
                           {"forward_1=tcp," + std::to_string(forwardPort) + ",127.0.0.1," +
                            std::to_string(destination.port())}});
  const auto cfg = WriteQenIni(dir.path(), spec);
  const uint16_t port = static_cast<uint16_t>(std::stoi(cfg.at("bindport")));
  auto balancer =
      StartQenSrv(dir.path(), {},
                  {{"QEN_MEMORY_SCALE", kScale},
                   {"QEN_TCP_BUFFER_BYTES", std::to_string(kSocketBuffer)}});
  ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. .* and port forwarding)"),
                         20s))
      << balancer->Output();
  ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,memory figure \d+ MB)"), 20s))
      << "a test build reports its scaled memory figure";
  const int before = LatestFigure(dir.path());
  ASSERT_LT(before, 1200) << "the figure must start well under the first level";

  // The phone's call: answered by the server, acknowledged, then quiet.
  SipPhone phone("127.0.0.2", "alice", "127.0.0.1:" + std::to_string(port), kDomain);
  const std::string callId = "quiet-call@127.0.0.2";
  const std::string invite = phone.NewRequest("INVITE", "bob", callId);
  phone.Send(invite);
  const auto ok = phone.AwaitAnswer(callId, 200, "INVITE", 10s);
  ASSERT_TRUE(ok.has_value()) << "the call was not answered";
  SipPhone::Dialog dialog = phone.AsCaller(invite, ok->text);
  phone.SendInDialog(phone.InDialog(dialog, "ACK", {}, "", dialog.localCSeq));
  const auto quietSince = std::chrono::steady_clock::now();

  // A few seconds later the stranger floods.
  std::this_thread::sleep_for(3s);
  Flood(port);
  const auto floodEnd = std::chrono::steady_clock::now();
  ASSERT_TRUE(balancer->Running()) << balancer->Output();

  // The flood took the figure past the last level.
  for (auto end = floodEnd + 10s; HighestFigure(dir.path()) <= 1800 &&
                                  std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_GT(HighestFigure(dir.path()), 1800) << "the flood did not pass the last memory level";

  // Within a minute of the flood's end the figure is under the first level again.
  bool back = false;
  for (auto end = floodEnd + 60s; !back && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(500ms);
    const int figure = LatestFigure(dir.path());
    back = figure >= 0 && figure < 1500;
  }
  EXPECT_TRUE(back) << "memory figure a minute after the flood: " << LatestFigure(dir.path());

  // No time-out BYE by the time the call has been quiet for 65 s, to either end (what came
  // meanwhile waits in the phone's socket).
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      quietSince + 65s - std::chrono::steady_clock::now());
  const auto bye = phone.Await(
      [&](const std::string& d) {
        return SipMethod(d) == "BYE" && SipValue(d, "Call-ID", "i") == callId;
      },
      std::max(left, std::chrono::milliseconds(1000)));
  EXPECT_FALSE(bye.has_value()) << "the quiet call got a BYE:\n" << bye->text;
  EXPECT_EQ(0, server.Byes(callId)) << "the server got a BYE of the quiet call";

  // Slow readers on the forward fill its queues: past the last level again, the call quiet
  // for more than a minute meanwhile. The clean-up runs a few times at that level (its summary
  // line each time) without ending the call.
  {
    SlowReaders readers;
    ASSERT_TRUE(readers.Connect(forwardPort));
    const size_t figuresBefore = Figures(dir.path()).size();
    auto high = [&] {
      const std::vector<int> f = Figures(dir.path());
      return f.size() > figuresBefore && f.back() > 1800;
    };
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !high() && std::chrono::steady_clock::now() < end;) {
      readers.Push();
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(high()) << "the slow readers did not pass the last memory level: "
                        << LatestFigure(dir.path());
    const size_t runsBefore = CleanupRuns(dir.path());
    for (auto end = std::chrono::steady_clock::now() + 30s;
         CleanupRuns(dir.path()) < runsBefore + kCleanupRunsAtLevel &&
         std::chrono::steady_clock::now() < end;) {
      readers.Push();
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(CleanupRuns(dir.path()), runsBefore + kCleanupRunsAtLevel);
    EXPECT_GT(LatestFigure(dir.path()), 1800) << "the readers' queues went meanwhile";
    const auto readersBye = phone.Await(
        [&](const std::string& d) {
          return SipMethod(d) == "BYE" && SipValue(d, "Call-ID", "i") == callId;
        },
        100ms);
    EXPECT_FALSE(readersBye.has_value()) << "the quiet call got a BYE:\n" << readersBye->text;
    EXPECT_EQ(0, server.Byes(callId)) << "the server got a BYE of the quiet call";
    readers.Close();
    destination.Close();
  }
  bool readersGone = false;
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !readersGone && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(500ms);
    const int figure = LatestFigure(dir.path());
    readersGone = figure >= 0 && figure < 1500;
  }
  EXPECT_TRUE(readersGone) << "memory figure a minute after the readers: "
                           << LatestFigure(dir.path());

  // The call is still the balancer's: the phone's BYE reaches the server and is answered.
  phone.SendInDialog(phone.InDialog(dialog, "BYE"));
  EXPECT_TRUE(phone.AwaitAnswer(callId, 200, "BYE", 10s).has_value());
  EXPECT_EQ(1, server.Byes(callId));
  for (const std::string& fault : phone.Faults()) ADD_FAILURE() << fault;
  EXPECT_EQ(0, balancer->Stop());
}

// A server on 127.0.0.1 that answers by itself: OPTIONS, REGISTER, SUBSCRIBE and BYE with 200,
// INVITE with 200, or with 180 alone when its Call-ID begins with "ring" (the test answers it
// later). It keeps the requests it got by Call-ID and sends its own requests and late answers
// to the balancer's socket toward it.
class VictimsServer {
 public:
  VictimsServer() = default;
  VictimsServer(const VictimsServer&) = delete;
  VictimsServer& operator=(const VictimsServer&) = delete;

  uint16_t port() const { return udp_.port(); }
  void SetBalancerPort(uint16_t port) { balancerPort_ = port; }
  // The request `method` of callId as it arrived; "" when none came.
  std::string Request(const std::string& method, const std::string& callId) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = requests_.find(method + " " + callId);
    return it == requests_.end() ? std::string() : it->second;
  }
  int Byes(const std::string& callId) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(byes_.count(callId));
  }
  void Send(const std::string& text) { udp_.SendTo("127.0.0.1", balancerPort_, text); }

  // The answer to a request: its Via and Record-Route lines, From, To with the server's tag,
  // Call-ID, CSeq, then `extra`.
  static std::string Answer(const std::string& request, int status, const std::string& reason,
                            const std::vector<std::string>& extra = {}) {
    std::string t = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
    for (const std::string& via : SipValues(request, "Via", "v")) t += "Via: " + via + "\r\n";
    for (const std::string& rr : SipValues(request, "Record-Route")) {
      t += "Record-Route: " + rr + "\r\n";
    }
    std::string to = SipValue(request, "To", "t");
    if (SipTag(to).empty()) to += ";tag=srv";
    t += "From: " + SipValue(request, "From", "f") + "\r\nTo: " + to +
         "\r\nCall-ID: " + SipValue(request, "Call-ID", "i") +
         "\r\nCSeq: " + SipValue(request, "CSeq") + "\r\n";
    for (const std::string& line : extra) t += line + "\r\n";
    return t + "Content-Length: 0\r\n\r\n";
  }
  std::string Contact() const { return "Contact: <sip:bob@127.0.0.1:" + std::to_string(port()) + ">"; }

 private:
  // On the responder's thread.
  std::vector<std::string> Answer(const std::string& text) {
    const std::string method = SipMethod(text);
    if (method.empty() || method == "ACK") return {};
    const std::string callId = SipValue(text, "Call-ID", "i");
    if (method == "OPTIONS") return {Answer(text, 200, "OK")};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_[method + " " + callId] = text;
      if (method == "BYE") byes_.insert(callId);
    }
    if (method == "REGISTER") {
      return {Answer(text, 200, "OK",
                     {"Contact: " + SipValue(text, "Contact", "m") + ";expires=3600"})};
    }
    if (method == "SUBSCRIBE") return {Answer(text, 200, "OK", {Contact(), "Expires: 3600"})};
    if (method == "INVITE" && callId.rfind("ring", 0) == 0) {
      return {Answer(text, 180, "Ringing", {Contact()})};
    }
    if (method == "INVITE") return {Answer(text, 200, "OK", {Contact()})};
    return {Answer(text, 200, "OK")};
  }

  uint16_t balancerPort_ = 0;  // set before the balancer starts
  std::mutex mutex_;
  std::map<std::string, std::string> requests_;  // by method and Call-ID; mutex_
  std::set<std::string> byes_;                   // mutex_
  UdpResponder udp_{[this](const std::string& text) { return Answer(text); }, 0, 4 << 20};
};

// A stranger's OPTIONS from one address at `perSecond`, each with a new Call-ID and new
// 200-character users, until `stop`.
void FloodFromOneAddress(uint16_t balancerPort, int perSecond, const std::atomic<bool>& stop,
                         std::atomic<int>* sent) {
  UdpPeer from(kStranger);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; !stop.load(); ++i) {
    from.SendTo("127.0.0.1", balancerPort,
                StrangersOptions(kStranger, from.port(), "v" + std::to_string(i)));
    sent->store(i + 1);
    if (i % 100 == 99) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds((i + 1) * 1000 / perSecond));
    }
  }
}

TEST(MemoryLevelsE2ETest, StrangersFloodPastTheLastLevelCostsNobodyElseTheirRecords) {
  TempDir dir;
  VictimsServer server;
  IniSpec spec;
  spec.settings = {{"fw_enable", "2"}, {"alg_kelo", "0"}, {"worketthreads", "2"}};
  spec.Server(0, "127.0.0.1", server.port());
  const auto cfg = WriteQenIni(dir.path(), spec);
  const uint16_t port = static_cast<uint16_t>(std::stoi(cfg.at("bindport")));
  server.SetBalancerPort(static_cast<uint16_t>(std::stoi(cfg.at("upper_bindportbase"))));
  auto balancer = StartQenSrv(dir.path(), {}, {{"QEN_MEMORY_SCALE", kScale}});
  ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. )"), 20s))
      << balancer->Output();
  ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,memory figure \d+ MB)"), 20s));
  ASSERT_LT(LatestFigure(dir.path()), 1200) << "the figure must start well under the first level";
  const std::string proxy = "127.0.0.1:" + std::to_string(port);

  // The victims, before the flood. A phone behind NAT registers.
  SipPhone carol("127.0.0.3", "carol", proxy, kDomain);
  carol.BehindNat("10.0.0.5:5060");
  ASSERT_EQ("", carol.Register(10s));
  const auto victimsSince = std::chrono::steady_clock::now();
  // A call that rings: the server answered 180.
  SipPhone alice("127.0.0.2", "alice", proxy, kDomain);
  const std::string ringId = "ring-call@127.0.0.2";
  const std::string ringInvite = alice.NewRequest("INVITE", "bob", ringId);
  alice.Send(ringInvite);
  ASSERT_TRUE(alice.AwaitAnswer(ringId, 180, "INVITE", 10s)) << "the call does not ring";
  // An accepted subscription.
  SipPhone dave("127.0.0.4", "dave", proxy, kDomain);
  const std::string subId = "subscription@127.0.0.4";
  const std::string subscribe =
      dave.NewRequest("SUBSCRIBE", "bob", subId, {"Event: presence", "Expires: 3600"});
  dave.Send(subscribe);
  const auto subscribed = dave.AwaitAnswer(subId, 200, "SUBSCRIBE", 10s);
  ASSERT_TRUE(subscribed) << "the subscription was not accepted";
  // An answered call, then quiet.
  SipPhone erin("127.0.0.5", "erin", proxy, kDomain);
  const std::string quietId = "quiet-call@127.0.0.5";
  const std::string quietInvite = erin.NewRequest("INVITE", "bob", quietId);
  erin.Send(quietInvite);
  const auto answered = erin.AwaitAnswer(quietId, 200, "INVITE", 10s);
  ASSERT_TRUE(answered) << "the call was not answered";
  SipPhone::Dialog quiet = erin.AsCaller(quietInvite, answered->text);
  erin.SendInDialog(erin.InDialog(quiet, "ACK", {}, "", quiet.localCSeq));

  // The stranger floods from one address, past the last level, and holds it there until the
  // victims' records have been quiet for more than the last level's minute.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread flood(FloodFromOneAddress, port, kStrangerPerSecond, std::cref(stop), &sent);
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joiner{stop, flood};
  for (auto end = std::chrono::steady_clock::now() + 40s;
       HighestFigure(dir.path()) <= 1800 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_GT(HighestFigure(dir.path()), 1800) << "the flood did not pass the last memory level";
  const size_t figuresBefore = Figures(dir.path()).size();
  std::this_thread::sleep_until(victimsSince + 75s);
  std::vector<int> held = Figures(dir.path());
  held.erase(held.begin(), held.begin() + static_cast<long>(std::min(figuresBefore, held.size())));
  const long above = std::count_if(held.begin(), held.end(), [](int f) { return f > 1800; });
  RecordProperty("figures_while_held", static_cast<int>(held.size()));
  RecordProperty("figures_above_last_level", static_cast<int>(above));
  RecordProperty("highest_figure", HighestFigure(dir.path()));
  ASSERT_GT(above * 2, static_cast<long>(held.size())) << "the flood did not hold the last level";
  ASSERT_TRUE(balancer->Running()) << balancer->Output();

  // The victims, while the level holds.
  struct Row {
    const char* victim;
    std::string fault;  // empty: it got what it should
  };
  std::vector<Row> rows;
  {
    // The server's new call reaches the phone behind NAT.
    const std::string id = "new-call@127.0.0.1";
    server.Send("INVITE sip:carol@10.0.0.5:5060 SIP/2.0\r\n"
                "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(server.port()) +
                ";branch=z9hG4bK-srv-new-call\r\nMax-Forwards: 70\r\n"
                "From: <sip:bob@qen.test>;tag=srv-new\r\nTo: <sip:carol@qen.test>\r\n"
                "Call-ID: " + id + "\r\nCSeq: 1 INVITE\r\n" + server.Contact() +
                "\r\nContent-Length: 0\r\n\r\n");
    rows.push_back({"registered phone behind NAT",
                    carol.AwaitRequest("INVITE", id, 5s) ? "" : "got no server's new call"});
  }
  {
    // The ringing call is answered; the 200 reaches the caller, and nobody got a BYE.
    const std::string atServer = server.Request("INVITE", ringId);
    server.Send(VictimsServer::Answer(atServer, 200, "OK", {server.Contact()}));
    std::string fault;
    if (!alice.AwaitAnswer(ringId, 200, "INVITE", 5s)) fault = "its 200 never arrived; ";
    if (alice.Count(ringId, [](const std::string& d) { return SipMethod(d) == "BYE"; }) > 0) {
      fault += "the caller got a time-out BYE; ";
    }
    if (server.Byes(ringId) > 0) fault += "the server got a time-out BYE";
    rows.push_back({"ringing call", fault});
  }
  {
    // The server's NOTIFY of the subscription reaches the subscriber.
    const std::string atServer = server.Request("SUBSCRIBE", subId);
    std::string notify = "NOTIFY " + dave.ContactUri() + " SIP/2.0\r\n"
                         "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(server.port()) +
                         ";branch=z9hG4bK-srv-notify\r\nMax-Forwards: 70\r\n";
    for (const std::string& rr : SipValues(atServer, "Record-Route")) {
      notify += "Route: " + rr + "\r\n";
    }
    notify += "From: " + SipValue(atServer, "To", "t") + ";tag=srv\r\nTo: " +
              SipValue(atServer, "From", "f") + "\r\nCall-ID: " + subId +
              "\r\nCSeq: 1 NOTIFY\r\nEvent: presence\r\n"
              "Subscription-State: active;expires=3500\r\n" + server.Contact() +
              "\r\nContent-Length: 0\r\n\r\n";
    server.Send(notify);
    rows.push_back({"accepted subscription",
                    dave.AwaitRequest("NOTIFY", subId, 5s) ? "" : "its NOTIFY was not delivered"});
  }
  {
    // The quiet answered call got no BYE, and its end still reaches the server.
    std::string fault;
    erin.Drain(200ms);
    if (erin.Count(quietId, [](const std::string& d) { return SipMethod(d) == "BYE"; }) > 0) {
      fault = "the caller got a time-out BYE; ";
    }
    if (server.Byes(quietId) > 0) fault += "the server got a BYE; ";
    erin.SendInDialog(erin.InDialog(quiet, "BYE"));
    if (!erin.AwaitAnswer(quietId, 200, "BYE", 5s)) fault += "its BYE was not answered";
    rows.push_back({"answered quiet call", fault});
  }

  // The flood ends: its records go, and the figure is soon under the first level.
  stop = true;
  flood.join();
  RecordProperty("stranger_requests", sent.load());
  bool back = false;
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !back && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(500ms);
    const int figure = LatestFigure(dir.path());
    back = figure >= 0 && figure < 1500;
  }
  rows.push_back({"the stranger's own records",
                  back ? "" : "the figure a minute after the flood: " +
                                  std::to_string(LatestFigure(dir.path()))});

  for (const Row& row : rows) EXPECT_EQ("", row.fault) << row.victim;
  for (const SipPhone* phone : {&carol, &alice, &dave, &erin}) {
    for (const std::string& fault : phone->Faults()) ADD_FAILURE() << fault;
  }
  EXPECT_EQ(0, balancer->Stop());
}

}  // namespace
