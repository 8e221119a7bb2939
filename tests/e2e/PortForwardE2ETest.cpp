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
#include <cstdint>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackTcp.h"
#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

using Tcp = qentest::LoopbackTcp;

// Live processes of ours whose executable is exactly `path`.
std::vector<pid_t> ProcessesOf(const std::string& path) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string(target, static_cast<size_t>(n)) == path) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// Kills (by pid) what is left of a helper executable when the test ends, also after a failed
// assertion; declared before the program so that it acts after the program's own stop.
struct LeftoverGuard {
  std::string path;
  ~LeftoverGuard() {
    for (pid_t pid : ProcessesOf(path)) ::kill(pid, SIGKILL);
  }
};

struct ForwardCase {
  const char* name;
  int processes;  // portforwardprocess
  int algKelo;
};

void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.name; }

class PortForwardE2E : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(PortForwardE2E, CarriesBytesBothWaysWithTheSourceLineFirst) {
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

INSTANTIATE_TEST_SUITE_P(Ways, PortForwardE2E,
                         ::testing::Values(ForwardCase{"InProcess", 0, 1},
                                           ForwardCase{"InProcessWithoutSourceLine", 0, 0},
                                           ForwardCase{"ForwarderProcess", 2, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
