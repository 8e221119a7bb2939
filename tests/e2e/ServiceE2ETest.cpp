// Process tests of the service program: install and uninstall of the unit file in a given
// folder (nothing else is touched), the stop signals, and a self-restart ending in status 75.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool HasLine(const std::string& text, const std::string& line) {
  for (const std::string& l : Lines(text)) {
    if (l == line) return true;
  }
  return false;
}

bool NoLogFiles(const std::string& dir) { return LogLines(dir).empty(); }

// Runs QENSrv from `dir` with args until it exits.
int RunQenSrv(const std::string& dir, const std::vector<std::string>& args, std::string* output) {
  auto proc = StartQenSrv(dir, args);
  auto status = proc->Wait(20s);
  if (output) *output = proc->Output();
  return status.value_or(-1);
}

}  // namespace

struct SwitchCase {
  std::string install;
  std::string uninstall;
};

class InstallTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(InstallTest, WritesAndRemovesTheUnitFileInTheGivenFolder) {
  TempDir dir;
  TempDir units;
  const std::string unit = units.File("QENServer.service");
  std::string out;
  ASSERT_EQ(0, RunQenSrv(dir.path(), {GetParam().install, "--unit-dir=" + units.path()}, &out)) << out;

  const std::string text = ReadFile(unit);
  ASSERT_FALSE(text.empty()) << out;
  EXPECT_TRUE(HasLine(text, "Description=Tarvonex SIP Load Balancer")) << text;
  // The absolute path of the program that was run, and its folder to work in.
  EXPECT_TRUE(HasLine(text, "ExecStart=" + fs::canonical(dir.File("QENSrv")).string())) << text;
  EXPECT_TRUE(HasLine(text, "WorkingDirectory=" + fs::canonical(dir.path()).string())) << text;
  EXPECT_TRUE(HasLine(text, "Restart=on-failure"));
  EXPECT_TRUE(HasLine(text, "RestartForceExitStatus=75"));
  EXPECT_TRUE(HasLine(text, "SyslogIdentifier=QENSrv"));
  EXPECT_TRUE(HasLine(text, "After=network-online.target")) << text;
  EXPECT_TRUE(HasLine(text, "Wants=network-online.target")) << text;
  struct stat st {};
  ASSERT_EQ(0, stat(unit.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777u);
  // Installing runs no load balancer: no log file, nothing else in the unit folder.
  EXPECT_TRUE(NoLogFiles(dir.path()));
  size_t files = 0;
  for (auto& e : fs::directory_iterator(units.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(1u, files);

  ASSERT_EQ(0, RunQenSrv(dir.path(), {GetParam().uninstall, "--unit-dir=" + units.path()}, &out)) << out;
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_TRUE(NoLogFiles(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Switches, InstallTest,
                         ::testing::Values(SwitchCase{"--install", "--uninstall"},
                                           SwitchCase{"/INSTALL", "/Uninstall"},
                                           SwitchCase{"-install", "-UNINSTALL"}));

TEST(InstallUnitFolderTest, MissingUnitFolderFailsWithoutCreatingIt) {
  TempDir dir;
  TempDir units;
  const std::string missing = units.File("nothere");
  std::string out;
  EXPECT_EQ(1, RunQenSrv(dir.path(), {"--install", "--unit-dir=" + missing}, &out));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_NE(std::string::npos, out.find("cannot write")) << out;
}

// An empty --unit-dir= (a script whose variable is unset) prints the usage and touches
// nothing: no unit file written into or removed from the system's unit folder, no systemctl.
// The test build's QEN_SYSTEM_UNIT_DIR stands for the system's folder and records what
// systemctl would have been asked.
TEST(InstallUnitFolderTest, AnEmptyUnitFolderIsRefusedWithTheUsage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"install", {"--install", "--unit-dir="}},
      {"uninstall", {"--uninstall", "--unit-dir="}},
      {"uninstall, other spelling", {"/Uninstall", "-UNIT-DIR="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir system;
    const std::string unit = system.File("QENServer.service");
    WriteFile(unit, "[Unit]\nDescription=the machine's own\n");
    auto proc = StartQenSrv(dir.path(), c.args, {{"QEN_SYSTEM_UNIT_DIR", system.path()}});
    const auto status = proc->Wait(20s);
    ASSERT_TRUE(status) << proc->Output();
    EXPECT_EQ(2, *status) << proc->Output();
    EXPECT_NE(std::string::npos, proc->Output().find("--unit-dir= names no folder"))
        << proc->Output();
    EXPECT_NE(std::string::npos, proc->Output().find("Usage: QENSrv")) << proc->Output();
    EXPECT_EQ(ReadFile(unit), "[Unit]\nDescription=the machine's own\n");
    EXPECT_FALSE(fs::exists(system.File("systemctl.calls")))
        << ReadFile(system.File("systemctl.calls"));
    size_t files = 0;
    for (auto& e : fs::directory_iterator(system.path())) {
      (void)e;
      ++files;
    }
    EXPECT_EQ(1u, files);
    EXPECT_TRUE(NoLogFiles(dir.path()));
  }
}

// --- command lines that start nothing ---

struct NoStartCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* says;  // expected in the output
};

void PrintTo(const NoStartCase& c, std::ostream* os) { *os << c.name; }

class NoStartTest : public ::testing::TestWithParam<NoStartCase> {};

// Help, version and an unknown switch print and end at once: the balancer does not start on
// the folder's qen.ini (no log file, which it opens before it binds anything; no status file).
TEST_P(NoStartTest, PrintsAndExitsWithoutStartingTheBalancer) {
  const NoStartCase& c = GetParam();
  TempDir dir;
  WriteQenIni(dir.path(), {});
  auto proc = StartQenSrv(dir.path(), c.args);
  const auto status = proc->Wait(20s);
  ASSERT_TRUE(status) << c.name << " started the balancer: " << proc->Output();
  EXPECT_EQ(c.status, *status) << proc->Output();
  EXPECT_NE(std::string::npos, proc->Output().find(c.says)) << proc->Output();
  EXPECT_TRUE(NoLogFiles(dir.path()));
  EXPECT_FALSE(fs::exists(dir.File("servicestatus.dat")));
}

INSTANTIATE_TEST_SUITE_P(
    Switches, NoStartTest,
    ::testing::Values(NoStartCase{"Help", {"--help"}, 0, "Usage: QENSrv"},
                      NoStartCase{"Version", {"--version"}, 0, "QENSrv 1."},
                      NoStartCase{"Unknown", {"--bogus"}, 2, "unknown switch: --bogus"},
                      NoStartCase{"BareWord", {"qen.ini"}, 2, "unexpected parameter: qen.ini"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the service ---

class ServiceRunTest : public ::testing::Test {
 protected:
  void Start(IniSpec spec = {}) {
    cfg_ = WriteQenIni(dir_.path(), std::move(spec));
    proc_ = StartQenSrv(dir_.path());
    ASSERT_TRUE(WaitForLog(dir_.path(), std::regex(R"(EVENT,init ready\. )"))) << proc_->Output();
  }
  TempDir dir_;
  std::map<std::string, std::string> cfg_;
  std::unique_ptr<Process> proc_;
};

TEST_F(ServiceRunTest, SigtermStopsWithStatusZero) {
  Start();
  ASSERT_TRUE(proc_->Signal(SIGTERM));
  auto status = proc_->Wait(20s);
  ASSERT_TRUE(status) << "no exit after SIGTERM";
  EXPECT_EQ(0, *status) << proc_->Output();
  // The teardown ran: the main port is free again, and the log ends with the stop's lines.
  EXPECT_NO_THROW(UdpPeer("127.0.0.1", static_cast<uint16_t>(std::stoi(cfg_.at("bindport")))));
  EXPECT_EQ(1,
            CountLog(dir_.path(), std::regex(R"(EVENT,terminating\.\.\. \[objinfo: Main_1197\])")));
  EXPECT_EQ(1, CountLog(dir_.path(), std::regex(R"(EVENT,destroy\. \[objinfo: Main_1198\])")));
}
