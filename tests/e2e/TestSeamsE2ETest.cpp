// A test build cannot be taken for a release build, and a release build carries no test seam:
// the test build's QENSrv says what it is in --version and in a WARNING at start that names its
// seams; the release build (as ./run.sh and the CI build it: -DCMAKE_BUILD_TYPE=Release
// -DQEN_BUILD_TESTS=OFF) says nothing of the kind, holds no seam in its symbols, ignores the
// seams' environment and signals. The CI names that program in QEN_RELEASE_QENSRV; without it
// the release case is skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// What a program prints for the arguments, run from dir; nullopt when it does not end.
std::optional<std::string> RunProgram(const std::string& exe, const std::vector<std::string>& args,
                               const std::string& dir, int* status) {
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, dir);
  auto s = p.Wait(60s);
  if (!s) return std::nullopt;
  *status = *s;
  return p.Output();
}

uint32_t MonotonicTick() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// The tick of the status file (its third line), once it has one.
std::optional<uint32_t> StatusTick(const std::string& dir) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(dir + "/servicestatus.dat");
    std::string line;
    for (int n = 0; n < 3 && std::getline(in, line); ++n) {
    }
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
      return static_cast<uint32_t>(std::stoul(line));
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

TEST(TestSeamsE2ETest, TestBuildSaysSoAndNamesItsSeams) {
  TempDir dir;
  int status = -1;
  PlaceProgram(BuiltProgram("QENSrv"), dir.File("QENSrv"));
  const auto version = RunProgram(dir.File("QENSrv"), {"--version"}, dir.path(), &status);
  ASSERT_TRUE(version);
  EXPECT_EQ(0, status);
  EXPECT_NE(std::string::npos, version->find("QENSrv 1.0.0 (test build)")) << *version;
  EXPECT_NE(std::string::npos, version->find("SIGUSR1 resets all routers")) << *version;

  WriteQenIni(dir.path(), {});
  auto proc = StartQenSrv(dir.path(), {}, {{"QEN_TCP_BLOCK_MS", "1234"}});
  const auto warning = WaitForLog(dir.path(), std::regex(R"(WARNING,test build, not for live traffic; test seams: .*)"));
  ASSERT_TRUE(warning) << proc->Output();
  for (const char* seam : {"SIGUSR1 resets all routers and the main socket",
                           "SIGUSR2 closes the main socket", "QEN_TCP_BLOCK_MS=1234"}) {
    EXPECT_NE(std::string::npos, warning->find(seam)) << *warning;
  }
  EXPECT_EQ(0, proc->Stop());
}

TEST(TestSeamsE2ETest, ReleaseBuildCarriesNone) {
  const char* release = std::getenv("QEN_RELEASE_QENSRV");
  if (release == nullptr || *release == '\0') {
    GTEST_SKIP() << "QEN_RELEASE_QENSRV names no release build of QENSrv (the CI sets it)";
  }
  ASSERT_TRUE(fs::exists(release)) << release;

  // No seam is compiled in.
  TempDir tools;
  int status = -1;
  const auto symbols = RunProgram("/usr/bin/nm", {"-C", release}, tools.path(), &status);
  ASSERT_TRUE(symbols);
  ASSERT_EQ(0, status) << *symbols;
  for (const char* seam : {"ForTests", "ProcessHook", "HoldForTest"}) {
    EXPECT_EQ(std::string::npos, symbols->find(seam)) << seam;
  }

  TempDir dir;
  TempDir elsewhere;
  PlaceProgram(release, dir.File("QENSrv"));
  const auto version = RunProgram(dir.File("QENSrv"), {"--version"}, dir.path(), &status);
  ASSERT_TRUE(version);
  EXPECT_EQ("QENSrv 1.0.0\n", *version);

  // The environment of the seams changes nothing: the log goes to the program's own folder,
  // the ticks are the machine's.
  const auto cfg = WriteQenIni(dir.path(), {});
  Process proc({dir.File("QENSrv")}, dir.path(),
               {{"QEN_PROGRAM_DIR", elsewhere.path()}, {"QEN_TICK_OFFSET", "2147483648"}});
  ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. )"))) << proc.Output();
  EXPECT_TRUE(LogLines(elsewhere.path()).empty());
  EXPECT_EQ(0, CountLog(dir.path(), std::regex(R"(test build)")));
  const auto tick = StatusTick(dir.path());
  ASSERT_TRUE(tick);
  EXPECT_LT(static_cast<uint32_t>(MonotonicTick() - *tick), 60000u) << *tick;

  // The signals of the seams are logged and ignored: no reset, the main socket still answers.
  const uint16_t port = static_cast<uint16_t>(std::stoi(cfg.at("bindport")));
  ASSERT_TRUE(proc.Signal(SIGUSR1));
  ASSERT_TRUE(proc.Signal(SIGUSR2));
  EXPECT_TRUE(WaitForLog(dir.path(), std::regex(R"(WARNING,signal SIGUSR2 ignored)")));
  EXPECT_EQ(1, CountLog(dir.path(), std::regex(R"(WARNING,signal SIGUSR1 ignored)")));
  EXPECT_EQ(0, CountLog(dir.path(), std::regex(R"(reset all)")));
  UdpPeer client("127.0.0.2");
  client.SendTo("127.0.0.1", port, "\r\n\r\n");
  EXPECT_EQ(std::optional<std::string>("\r\n"), client.Receive(5s));
  EXPECT_EQ(0, proc.Stop());
}

}  // namespace
