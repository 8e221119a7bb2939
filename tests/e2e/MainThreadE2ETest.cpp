// Process tests of the main thread: start-up order and lines, keep-alives on the main port,
// the bind attempts on a taken port, the heartbeat file, stop by signal, forwarder mode.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

const std::regex kInitReady(R"(EVENT,init ready\. )");

// One QENSrv in its own folder.
struct Srv {
  TempDir dir;
  std::map<std::string, std::string> cfg;
  std::unique_ptr<Process> proc;

  void Write(IniSpec spec = {}) { cfg = WriteQenIni(dir.path(), std::move(spec)); }
  void Start(const std::vector<std::string>& args = {},
             const std::map<std::string, std::string>& env = {}) {
    proc = StartQenSrv(dir.path(), args, env);
  }
  uint16_t Port(const std::string& key) const {
    return static_cast<uint16_t>(std::stoi(cfg.at(key)));
  }
  std::optional<std::string> WaitReady(std::chrono::milliseconds limit = 20s) const {
    return WaitForLog(dir.path(), kInitReady, limit);
  }
  // Index of the first log line equal to text, or -1.
  int IndexOf(const std::string& text) const {
    auto lines = LogLines(dir.path());
    auto it = std::find(lines.begin(), lines.end(), text);
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
  }
};

// The heartbeat file split at its "\r\n" line ends; empty when absent.
std::vector<std::string> StatusLines(const std::string& path) {
  std::string text = ReadFile(path);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t p; (p = text.find("\r\n", start)) != std::string::npos; start = p + 2) {
    lines.push_back(text.substr(start, p - start));
  }
  return lines;
}

// The tick line of a complete heartbeat file.
std::optional<uint32_t> StatusTick(const std::string& path) {
  auto lines = StatusLines(path);
  if (lines.size() != 8 || lines[2].empty()) return std::nullopt;
  return static_cast<uint32_t>(std::stoul(lines[2]));
}

bool UdpPortFree(uint16_t port) {
  try {
    UdpPeer probe("127.0.0.1", port);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// --- Start-up lines and keep-alives, with one and with three routers ---

class StartUpTest : public ::testing::TestWithParam<int> {};

TEST_P(StartUpTest, LogsStartUpAndAnswersKeepAlives) {
  const int routers = GetParam();
  Srv s;
  IniSpec spec;
  spec.settings["worketthreads"] = std::to_string(routers);
  s.Write(spec);
  s.Start();
  const std::string ready = "IMPORTANT,EVENT,init ready. started with " + std::to_string(routers) +
                            " worker threads. No port forwarding [objinfo: Main_1196]";
  ASSERT_TRUE(WaitForLog(s.dir.path(), std::regex(std::regex_replace(
                                           ready, std::regex(R"([.\[\]])"), R"(\$&)"))))
      << s.proc->Output();

  // Logged before the first load (loglevel 1 then): no "IMPORTANT," mark.
  const int init = s.IndexOf("EVENT,initializing... [objinfo: Main_1195]");
  EXPECT_GE(init, 0);
  EXPECT_LT(init, s.IndexOf(ready));
  EXPECT_EQ(0, CountLog(s.dir.path(), std::regex("IMPORTANT,EVENT,initializing")));

  struct KeepAlive {
    std::string in, out;
  };
  for (const KeepAlive& k : {KeepAlive{"\r\n\r\n", "\r\n"}, KeepAlive{"\r\n", "  \r\n"}}) {
    UdpPeer peer;
    peer.SendTo("127.0.0.1", s.Port("bindport"), k.in);
    std::string from;
    auto answer = peer.Receive(3s, &from);
    ASSERT_TRUE(answer) << "no answer to a keep-alive of " << k.in.size() << " bytes";
    EXPECT_EQ(k.out, *answer);
    EXPECT_EQ("127.0.0.1:" + s.cfg.at("bindport"), from);
  }
  EXPECT_EQ(0, s.proc->Stop(20s));
}

INSTANTIATE_TEST_SUITE_P(Routers, StartUpTest, ::testing::Values(1, 3));

// --- Bind attempts on a main port that another socket holds ---

TEST(MainSocketBindTest, HeldPortGetsHundredAttemptsAndStartUpCompletes) {
  const uint16_t port = FreePort();
  UdpPeer holder("127.0.0.1", port);
  Srv s;
  IniSpec spec;
  spec.settings["bindport"] = std::to_string(port);
  s.Write(spec);
  s.Start();
  // 100 attempts sleep 0 + 1 + ... + 99 ms in all.
  auto ready = s.WaitReady(40s);
  ASSERT_TRUE(ready) << s.proc->Output();
  EXPECT_NE(std::string::npos, ready->find("started with 1 worker threads"));

  // One line per failed attempt ("...:<port>." with the dot), every one on the configured
  // address: the socket never binds wider than bindip.
  const std::string p = std::to_string(port);
  EXPECT_EQ(100, CountLog(s.dir.path(), std::regex(R"(ERROR,cannot bind on 127\.0\.0\.1:)" + p + R"(\.)")));
  EXPECT_EQ(0, CountLog(s.dir.path(), std::regex("ERROR,cannot bind on :" + p + R"(\.)")));
  EXPECT_EQ(1, CountLog(s.dir.path(),
                        std::regex(R"(WARNING,cannot bind main socket on 127\.0\.0\.1:)" + p +
                                   ", trying the same address again every 5 s \\[")));

  // The main loop runs all the same.
  const std::string status = s.dir.File("servicestatus.dat");
  for (int i = 0; i < 100 && !StatusTick(status); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(StatusTick(status));
  EXPECT_EQ(0, s.proc->Stop(20s));
}

// An address that is not up yet (a boot race): the socket is never bound to all interfaces.
// 192.0.2.1 (a documentation address) is on no interface here; nothing is sent to it, since the
// self-check's socket binds it too and cannot.
TEST(MainSocketBindTest, AddressNotUpIsNeverWidenedToAllInterfaces) {
  Srv s;
  IniSpec spec;
  spec.settings["bindip"] = "192.0.2.1";
  s.Write(spec);
  const uint16_t port = s.Port("bindport");
  s.Start();
  ASSERT_TRUE(s.WaitReady(40s)) << s.proc->Output();
  const std::string p = std::to_string(port);
  EXPECT_TRUE(WaitForLog(s.dir.path(),
                         std::regex(R"(WARNING,cannot bind main socket on 192\.0\.2\.1:)" + p +
                                    ", trying the same address again every 5 s"),
                         5s));
  // Past the point where the widening came (the 51st attempt) and past a retry or two.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(0, CountLog(s.dir.path(), std::regex("sock listening on :" + p)));
  EXPECT_EQ(0, CountLog(s.dir.path(), std::regex("main socket bound on")));
  // Nothing holds the port on loopback (a socket on all interfaces would).
  EXPECT_NO_THROW(UdpPeer("127.0.0.1", port));
  EXPECT_EQ(0, s.proc->Stop(20s));
}

// A port that another program frees later: the main socket binds the configured address
// within a retry period and serves (a keep-alive is answered).
TEST(MainSocketBindTest, HeldPortIsBoundOnceFreedAndServes) {
  const uint16_t port = FreePort();
  auto holder = std::make_unique<UdpPeer>("127.0.0.1", port);
  Srv s;
  IniSpec spec;
  spec.settings["bindport"] = std::to_string(port);
  s.Write(spec);
  s.Start();
  const std::string p = std::to_string(port);
  ASSERT_TRUE(WaitForLog(s.dir.path(),
                         std::regex(R"(WARNING,cannot bind main socket on 127\.0\.0\.1:)" + p),
                         40s))
      << s.proc->Output();
  holder.reset();
  ASSERT_TRUE(WaitForLog(s.dir.path(),
                         std::regex(R"(EVENT,main socket bound on 127\.0\.0\.1:)" + p +
                                    R"( after \d+ retries)"),
                         20s))
      << s.proc->Output();
  UdpPeer client("127.0.0.2");
  std::optional<std::string> answer;
  for (int i = 0; i < 20 && !answer; ++i) {
    client.SendTo("127.0.0.1", port, "\r\n\r\n");
    answer = client.Receive(500ms);
  }
  ASSERT_TRUE(answer) << "no answer on the late-bound main socket";
  EXPECT_EQ("\r\n", *answer);
  EXPECT_EQ(0, s.proc->Stop(20s));
}

// localip is the address given to clients: one the main socket does not receive on is
// reported at start.
struct LocalIpCase {
  const char* name;
  const char* bindip;
  const char* localip;
  int warnings;
};

void PrintTo(const LocalIpCase& c, std::ostream* os) { *os << c.name; }

class LocalIpWarningTest : public ::testing::TestWithParam<LocalIpCase> {};

TEST_P(LocalIpWarningTest, OnlyWhenClientsWouldBeSentElsewhere) {
  const LocalIpCase& c = GetParam();
  Srv s;
  IniSpec spec;
  spec.settings["bindip"] = c.bindip;
  spec.settings["localip"] = c.localip;
  s.Write(spec);
  s.Start();
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  EXPECT_EQ(c.warnings,
            CountLog(s.dir.path(), std::regex(std::string("WARNING,localip ") + c.localip +
                                              R"( is not an address the main socket receives on)")));
  EXPECT_EQ(0, s.proc->Stop(20s));
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, LocalIpWarningTest,
    ::testing::Values(LocalIpCase{"BindipMovedAlone", "127.0.0.3", "127.0.0.1", 1},
                      LocalIpCase{"BothMoved", "127.0.0.3", "127.0.0.3", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop in the middle of start-up tears down what was built so far (servers' sockets, a
// main socket without a bind, no routers) and ends normally.
TEST(MainSocketBindTest, StopDuringTheAttemptsEndsCleanly) {
  const uint16_t port = FreePort();
  UdpPeer holder("127.0.0.1", port);
  Srv s;
  IniSpec spec;
  spec.settings["bindport"] = std::to_string(port);
  spec.Server(0, "127.0.0.1", FreePort());
  s.Write(spec);
  s.Start();
  const std::regex attempt("ERROR,cannot bind on [0-9.]*:" + std::to_string(port) + R"(\.)");
  ASSERT_TRUE(WaitForLog(s.dir.path(), attempt)) << s.proc->Output();
  ASSERT_TRUE(s.proc->Signal(SIGTERM));
  auto status = s.proc->Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(0, *status) << s.proc->Output();
  EXPECT_TRUE(UdpPortFree(s.Port("upper_bindportbase")));
}

// --- Heartbeat file ---

TEST(HeartbeatTest, StatusFileIsRewrittenEveryCycle) {
  Srv s;
  s.Write();  // serverstatival=1
  s.Start();
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  const std::string path = s.dir.File("servicestatus.dat");
  std::optional<uint32_t> first;
  for (int i = 0; i < 100 && !(first = StatusTick(path)); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(first) << "no complete servicestatus.dat";

  auto lines = StatusLines(path);
  ASSERT_EQ(8u, lines.size());
  EXPECT_EQ("monitoring", lines[0]);
  EXPECT_EQ("OK", lines[1]);
  EXPECT_EQ("crc ok", lines[4]);
  EXPECT_EQ(0u, lines[5].rfind("key: ", 0));
  EXPECT_EQ("", lines[6]);
  EXPECT_EQ("", lines[7]);

  std::optional<uint32_t> later;
  for (int i = 0; i < 100; ++i) {
    later = StatusTick(path);
    if (later && *later != *first) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(later);
  EXPECT_GT(*later, *first);
  EXPECT_EQ(0, s.proc->Stop(20s));
}

TEST(HeartbeatTest, CyclesGoOnAcrossTheTickWrap) {
  Srv s;
  s.Write();
  // The 32-bit tick wraps about two seconds after start.
  s.Start({}, {{"QEN_TICK_OFFSET", std::to_string((uint64_t{1} << 32) - 2000)}});
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  const std::string path = s.dir.File("servicestatus.dat");
  std::optional<uint32_t> wrapped, after;
  for (int i = 0; i < 150; ++i) {
    auto tick = StatusTick(path);
    if (tick && *tick < 0x80000000u) {
      if (!wrapped) {
        wrapped = tick;
      } else if (*tick > *wrapped) {
        after = tick;
        break;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(wrapped) << "no cycle after the wrap";
  EXPECT_TRUE(after) << "cycles stopped after the wrap";
  EXPECT_EQ(0, s.proc->Stop(20s));
}

// --- Stop by signal ---

class StopSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(StopSignalTest, EndsWithStatusZeroAndFreesItsPorts) {
  Srv s;
  IniSpec spec;
  spec.Server(0, "127.0.0.1", FreePort());
  s.Write(spec);
  s.Start();
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  const uint16_t mainPort = s.Port("bindport");
  const uint16_t serverPort = s.Port("upper_bindportbase");
  EXPECT_FALSE(UdpPortFree(mainPort));
  EXPECT_FALSE(UdpPortFree(serverPort));

  // SIGHUP is read and dropped: the process goes on serving.
  ASSERT_TRUE(s.proc->Signal(SIGHUP));
  UdpPeer peer;
  peer.SendTo("127.0.0.1", mainPort, "\r\n\r\n");
  EXPECT_TRUE(peer.Receive(3s));
  EXPECT_TRUE(s.proc->Running());

  ASSERT_TRUE(s.proc->Signal(GetParam()));
  auto status = s.proc->Wait(20s);
  ASSERT_TRUE(status) << "no exit after the stop signal";
  EXPECT_EQ(0, *status) << s.proc->Output();
  EXPECT_TRUE(UdpPortFree(mainPort));
  EXPECT_TRUE(UdpPortFree(serverPort));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// --- Forwarder processes ---

struct ForwarderCase {
  const char* name;
  std::vector<std::string> args;
  int index;
  std::string spec;
};

void PrintTo(const ForwarderCase& c, std::ostream* os) { *os << c.name; }

class ForwarderTest : public ::testing::TestWithParam<ForwarderCase> {};

TEST_P(ForwarderTest, RunsWithoutMainSocketOrRouters) {
  const ForwarderCase& c = GetParam();
  Srv s;
  s.Write();
  s.Start(c.args);
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  const std::string n = std::to_string(c.index);
  EXPECT_GE(s.IndexOf("IMPORTANT,EVENT,running as port forwarder " + n + " for " + c.spec +
                      " [objinfo: Main_10095]"),
            0);
  EXPECT_GE(s.IndexOf("IMPORTANT,EVENT,init ready. started port forward: " + c.spec +
                      " [objinfo: Main_1196]"),
            0);
  // No main socket: the main port stays free.
  EXPECT_TRUE(UdpPortFree(s.Port("bindport")));
  EXPECT_EQ(0, s.proc->Stop(20s));
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ForwarderTest,
                         ::testing::Values(
                             ForwarderCase{"LowerCaseFwd", {"fwd", "2", "ALL"}, 2, "ALL"},
                             ForwarderCase{"IndexZero", {"FWD", "0", "TCP"}, 999, "TCP"},
                             ForwarderCase{"IndexNotANumber", {"FWD", "x", "TCP"}, 999, "TCP"}),
                         [](const auto& info) { return std::string(info.param.name); });
