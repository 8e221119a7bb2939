// The service host: the 120 s stop rule and its lifting by a start, no second main thread while
// one is tearing down, the execute loop's requests, the global exception line, the service
// switches and the unit file. Main threads are made without running their body (the host's
// factory seam); time is the process fake clock.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "platform/Process.h"
#include "service/SrvMain.h"
#include "support/FakeClock.h"
#include "support/TestEnv.h"

namespace {

qentest::TempDir* g_dir = nullptr;

class HostEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    qentest::ProcessFakeClock().Set(70'000'000);
    plat::SetClock(&qentest::ProcessFakeClock());
    g_dir = new qentest::TempDir();
    Common::SetProgramFolderForTests(g_dir->path());
    Cfg().SetSettingsPathForTests(g_dir->File("qen.ini"));
    Common::Init();
    Cfg().loglevel = 5;
  }
  void TearDown() override {
    Common::ResetForTests();
    delete g_dir;
    g_dir = nullptr;
  }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new HostEnv);

qentest::FakeClock& Clock() { return qentest::ProcessFakeClock(); }

std::string ReadAll(const std::string& path) { return qentest::ReadFile(path); }

// A stopped main thread sets StopRequested, which ends the log thread: the tests that read the
// log start logging afresh.
void RestartLogging() {
  Common::ResetForTests();
  Common::Init();
  Cfg().loglevel = 5;
}

std::string LogText() {
  Common::FlushLogForTests(5000);
  return ReadAll(std::string(Common::GetLogFilePath().View()));
}

// A host whose main threads are objects without a running body: Stop works on them, and a
// test ends a "teardown" by clearing CurrentMainThread.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StopRequested = false;
    host_ = std::make_unique<TQENServer>();
    host_->MainFactory = [this] {
      ++made_;
      return new LMThread();
    };
  }
  void TearDown() override {
    CurrentMainThread = nullptr;
    host_.reset();
    StopRequested = false;
  }
  // The main thread's teardown has ended.
  static void TeardownDone() { CurrentMainThread = nullptr; }

  std::unique_ptr<TQENServer> host_;
  std::atomic<int> made_{0};
};

TEST_F(HostTest, SecondStopWithinTwoMinutesIsRefusedUntilAStart) {
  host_->StartMain();
  ASSERT_EQ(1, made_);
  LMThread* first = CurrentMainThread.load();
  ASSERT_NE(nullptr, first);
  EXPECT_NE(0u, host_->LastStartTick.load());

  const uint32_t stopAt = GetTick();
  EXPECT_TRUE(host_->StopMain());
  EXPECT_EQ(LMThreadState::Stopping, first->State.load());
  EXPECT_EQ(0u, host_->LastStartTick.load());
  EXPECT_EQ(stopAt, host_->LastStopTick.load());
  const uint32_t firstStopTick = first->StopTick.load();

  // Refused for 120,000 ms: no further LMThread::Stop, the stop tick stays.
  Clock().Advance(119'999);
  EXPECT_FALSE(host_->StopMain());
  EXPECT_EQ(stopAt, host_->LastStopTick.load());
  EXPECT_EQ(firstStopTick, first->StopTick.load());

  // From 120,000 ms on it is accepted again (the main thread is still tearing down).
  Clock().Advance(1);
  EXPECT_TRUE(host_->StopMain());
  EXPECT_EQ(GetTick(), host_->LastStopTick.load());
  EXPECT_EQ(GetTick(), first->StopTick.load());

  // The teardown ends; a start lifts the rule at once.
  TeardownDone();
  Clock().Advance(1000);
  EXPECT_FALSE(host_->StopMain()) << "within 120 s of the last stop, no start since";
  host_->StartMain();
  ASSERT_EQ(2, made_);
  LMThread* second = CurrentMainThread.load();
  ASSERT_NE(nullptr, second);
  EXPECT_NE(first, second);
  EXPECT_EQ(0u, host_->LastStopTick.load());
  Clock().Advance(10);
  EXPECT_TRUE(host_->StopMain());
  EXPECT_EQ(LMThreadState::Stopping, second->State.load());
}

TEST_F(HostTest, StopWithoutMainThreadCountsAsAStopRequest) {
  EXPECT_FALSE(host_->StopMain());
  EXPECT_EQ(GetTick(), host_->LastStopTick.load());
  // The rule now holds for 120 s, though nothing was stopped.
  Clock().Advance(5000);
  EXPECT_FALSE(host_->StopMain());
  EXPECT_EQ(GetTick() - 5000, host_->LastStopTick.load());
}

TEST_F(HostTest, NoSecondMainThreadWhileOneIsTearingDown) {
  host_->StartMain();
  ASSERT_EQ(1, made_);
  LMThread* first = CurrentMainThread.load();

  // A start while the first runs: it is stopped, the host pauses 1 s, and since the first is
  // still tearing down (CurrentMainThread set) nothing new is made.
  uint32_t before = GetTick();
  host_->StartMain();
  EXPECT_EQ(before + 1000, GetTick()) << "the 1 s pause after stopping a main thread";
  EXPECT_EQ(1, made_);
  EXPECT_EQ(first, CurrentMainThread.load());
  EXPECT_EQ(LMThreadState::Stopping, first->State.load());

  // Again within 120 s: the stop is refused, no pause is made, and still nothing starts.
  before = GetTick();
  host_->StartMain();
  EXPECT_EQ(before, GetTick());
  EXPECT_EQ(1, made_);

  // Once the teardown has ended the next start makes a new one.
  TeardownDone();
  host_->StartMain();
  EXPECT_EQ(2, made_);
  EXPECT_NE(nullptr, CurrentMainThread.load());
  EXPECT_NE(first, CurrentMainThread.load());
}

TEST_F(HostTest, ExecuteLoopRunsUntilAStopRequestThenStopsTheMainThread) {
  std::thread service([this] { host_->ServiceExecute(); });
  // The loop started a main thread and keeps serving through pause and continue.
  for (int i = 0; i < 200 && made_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  host_->PostControl(TQENServer::Control::Pause);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_TRUE(host_->Paused.load());
  EXPECT_FALSE(host_->StopFlag.load());
  LMThread* main = host_->StartedMain();
  ASSERT_NE(nullptr, main);
  EXPECT_EQ(LMThreadState::Constructed, main->State.load()) << "pausing touches nothing";
  host_->PostControl(TQENServer::Control::Continue);

  host_->PostControl(TQENServer::Control::Stop);
  service.join();
  EXPECT_TRUE(host_->StopFlag.load());
  EXPECT_TRUE(host_->Terminated.load());
  EXPECT_FALSE(host_->Paused.load());
  EXPECT_EQ(1, made_);
  EXPECT_EQ(LMThreadState::Stopping, main->State.load());
  // The main thread clears CurrentMainThread itself at the end of its teardown.
  EXPECT_EQ(main, CurrentMainThread.load());
}

TEST_F(HostTest, HandlersSetAndClearTheStopFlag) {
  struct Case {
    const char* name;
    void (TQENServer::*handler)();
    bool before;
    bool after;
  };
  const Case cases[] = {
      {"start", &TQENServer::ServiceStart, true, false},
      {"stop", &TQENServer::ServiceStop, false, true},
      {"continue", &TQENServer::ServiceContinue, true, false},
      {"pause", &TQENServer::ServicePause, false, false},
      {"pause keeps a set flag", &TQENServer::ServicePause, true, true},
      {"before install", &TQENServer::ServiceBeforeInstall, false, true},
      {"destroy", &TQENServer::ServiceDestroy, false, true},
  };
  for (const Case& c : cases) {
    host_->StopFlag = c.before;
    (host_.get()->*c.handler)();
    EXPECT_EQ(c.after, host_->StopFlag.load()) << c.name;
  }
  EXPECT_EQ(0, made_);
}

TEST_F(HostTest, GlobalExceptionLine) {
  RestartLogging();
  host_->ApplicationEventsException("bad things");
  EXPECT_NE(std::string::npos,
            LogText().find("IMPORTANT,ERROR,global exception: bad things [objinfo: ServiceCtrl_54444]"));
}

// A factory that throws (the main thread cannot be made) is reported and the loop still ends
// on a stop request.
TEST_F(HostTest, ExceptionInStartIsLoggedAndTheLoopGoesOn) {
  RestartLogging();
  host_->MainFactory = []() -> LMThread* { throw std::runtime_error("no thread"); };
  host_->PostControl(TQENServer::Control::Stop);
  host_->ServiceExecute();
  EXPECT_TRUE(host_->Terminated.load());
  EXPECT_NE(std::string::npos, LogText().find("ERROR,global exception: no thread [objinfo: ServiceCtrl_54444]"));
}

// A release build has no use for SIGUSR1 and SIGUSR2 (test seams): each is read, logged once
// and changes nothing, where its default action would end the service.
TEST_F(HostTest, SignalsOfTheTestSeamsAreLoggedAndIgnoredWithoutThem) {
  RestartLogging();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  sigset_t old;
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &set, &old));
  host_->ReadSignals = true;
  host_->SignalSeams = false;
  for (int sig : {SIGUSR1, SIGUSR2}) {
    ASSERT_EQ(0, pthread_kill(pthread_self(), sig));
    host_->ProcessRequests(1000);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_FALSE(host_->Terminated.load());
  EXPECT_FALSE(host_->StopFlag.load());
  EXPECT_EQ(0, made_);
  const std::string log = LogText();
  for (const char* name : {"SIGUSR1", "SIGUSR2"}) {
    const std::string line =
        std::string("WARNING,signal ") + name + " ignored [objinfo: ServiceCtrl_54444]";
    const size_t at = log.find(line);
    EXPECT_NE(std::string::npos, at) << line;
    EXPECT_EQ(std::string::npos, log.find(line, at + 1)) << "one line: " << line;
  }
}

// --- switches ---

TEST(ServiceSwitchesTest, FormsOfInstallAndUninstall) {
  struct Case {
    std::vector<std::string> args;
    bool install, uninstall, silent, hasDir;
    std::string dir;
  };
  const Case cases[] = {
      {{"--install"}, true, false, false, false, ""},
      {{"/install"}, true, false, false, false, ""},
      {{"-INSTALL", "--unit-dir=/tmp/A b"}, true, false, false, true, "/tmp/A b"},
      {{"/UnInstall", "/Unit-Dir=/x"}, false, true, false, true, "/x"},
      {{"-uninstall", "/silent"}, false, true, true, false, ""},
      {{"install"}, false, false, false, false, ""},  // a bare word is no switch
      {{"FWD", "1", "ALL"}, false, false, false, false, ""},
      {{"--installer"}, false, false, false, false, ""},
      {{}, false, false, false, false, ""},
  };
  for (const Case& c : cases) {
    const ServiceSwitches s = ParseServiceSwitches(c.args);
    const std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(c.install, s.install) << name;
    EXPECT_EQ(c.uninstall, s.uninstall) << name;
    EXPECT_EQ(c.silent, s.silent) << name;
    EXPECT_EQ(c.hasDir, s.hasUnitDir) << name;
    EXPECT_EQ(c.dir, s.unitDir) << name;
  }
}

TEST(CommandLineParseTest, OnlyKnownSwitchesStartAnything) {
  using A = CommandLine::Action;
  struct Case {
    std::vector<std::string> args;
    A action;
  };
  const Case cases[] = {
      {{}, A::Run},
      {{"FWD", "1", "ALL"}, A::Run},
      {{"fwd", "2", "tcp,5061"}, A::Run},
      {{"--help"}, A::Help},
      {{"-h"}, A::Help},
      {{"/?"}, A::Help},
      {{"--bogus", "--help"}, A::Bad},
      {{"--version"}, A::Version},
      {{"--VERSION"}, A::Version},
      {{"--install"}, A::Service},
      {{"/uninstall", "--silent"}, A::Service},
      {{"--install", "--unit-dir=/tmp/u"}, A::Service},
      {{"--install", "--help"}, A::Help},
      {{"--bogus"}, A::Bad},
      {{"install"}, A::Bad},
      {{"qen.ini"}, A::Bad},
      {{"--installer"}, A::Bad},
      {{"--unit-dir=/tmp/u"}, A::Bad},
      {{"--silent"}, A::Bad},
      {{"--install", "--uninstall"}, A::Bad},
      // An empty folder would mean the system's unit folder and systemctl.
      {{"--install", "--unit-dir="}, A::Bad},
      {{"/UNINSTALL", "-unit-dir="}, A::Bad},
  };
  for (const Case& c : cases) {
    const CommandLine cl = ParseCommandLine(c.args);
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    EXPECT_EQ(static_cast<int>(c.action), static_cast<int>(cl.action)) << name;
    if (cl.action == A::Bad) {
      EXPECT_FALSE(cl.problem.empty()) << name;
    }
  }
  EXPECT_NE(std::string::npos, UsageText().find("--install"));
}

// --- unit file ---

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

TEST(ServiceUnitTest, TextNamesProgramFolderAndRestartRules) {
  const std::string t = ServiceUnitText("/opt/qen/QENSrv", "/opt/qen");
  EXPECT_TRUE(HasLine(t, "[Unit]"));
  EXPECT_TRUE(HasLine(t, "Description=Tarvonex SIP Load Balancer"));
  EXPECT_TRUE(HasLine(t, "[Service]"));
  EXPECT_TRUE(HasLine(t, "ExecStart=/opt/qen/QENSrv"));
  EXPECT_TRUE(HasLine(t, "WorkingDirectory=/opt/qen"));
  EXPECT_TRUE(HasLine(t, "Restart=on-failure"));
  EXPECT_TRUE(HasLine(t, "RestartForceExitStatus=75"));
  EXPECT_TRUE(HasLine(t, "SyslogIdentifier=QENSrv"));
  // Far above the system's default of 1,024 descriptors, which idle connections use up.
  EXPECT_TRUE(HasLine(t, "LimitNOFILE=65536"));
  // The configured addresses exist before the main socket binds them.
  EXPECT_TRUE(HasLine(t, "Wants=network-online.target"));
  EXPECT_TRUE(HasLine(t, "After=network-online.target"));
  EXPECT_TRUE(HasLine(t, "[Install]"));
}

TEST(ServiceUnitTest, PathsAreEscapedOrRefused) {
  struct Case {
    std::string exe, dir, exec, work;
  };
  const Case cases[] = {
      {"/opt/q en/QENSrv", "/opt/q en", "ExecStart=\"/opt/q en/QENSrv\"", "WorkingDirectory=/opt/q en"},
      {"/opt/50%/QENSrv", "/opt/50%", "ExecStart=/opt/50%%/QENSrv", "WorkingDirectory=/opt/50%%"},
      {"/opt/a\"b/QENSrv", "/opt", "ExecStart=\"/opt/a\\\"b/QENSrv\"", "WorkingDirectory=/opt"},
  };
  for (const Case& c : cases) {
    const std::string t = ServiceUnitText(c.exe, c.dir);
    EXPECT_TRUE(HasLine(t, c.exec)) << t;
    EXPECT_TRUE(HasLine(t, c.work)) << t;
  }
  // A line end in a path would add lines of its own to the unit: refused, as are relative paths.
  EXPECT_EQ("", ServiceUnitText("/opt/x\nExecStartPre=/bin/evil/QENSrv", "/opt/x"));
  EXPECT_EQ("", ServiceUnitText("/opt/x/QENSrv", "/opt/x\r"));
  EXPECT_EQ("", ServiceUnitText("QENSrv", "/opt/x"));
  EXPECT_EQ("", ServiceUnitText("/opt/x/QENSrv", "opt"));
}

TEST(ServiceUnitTest, InstallWritesAndUninstallRemovesInTheUnitFolder) {
  qentest::TempDir units;
  const std::string path = units.File("QENServer.service");
  std::string message;
  ASSERT_TRUE(InstallService(units.path(), &message)) << message;
  const std::string t = ReadAll(path);
  EXPECT_TRUE(HasLine(t, "ExecStart=" + plat::OwnExecutablePath())) << t;
  EXPECT_TRUE(HasLine(t, "WorkingDirectory=" + g_dir->path())) << t;
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777u);

  ASSERT_TRUE(UninstallService(units.path(), &message)) << message;
  EXPECT_NE(0, access(path.c_str(), F_OK));
  // Uninstalling what is not there is no failure.
  EXPECT_TRUE(UninstallService(units.path(), &message));
  // A missing unit folder is.
  EXPECT_FALSE(InstallService(units.File("missing"), &message));
}

TEST(ServiceUnitTest, DescriptionIsWrittenOnlyIntoAnExistingUnit) {
  qentest::TempDir units;
  TQENServer host;
  host.UnitDir = units.path();
  host.WriteDescription();
  EXPECT_NE(0, access(units.File("QENServer.service").c_str(), F_OK)) << "nothing is created";

  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"missing line", "[Unit]\nAfter=x\n\n[Service]\nExecStart=/a\n",
       "[Unit]\nDescription=Tarvonex SIP Load Balancer\nAfter=x\n\n[Service]\nExecStart=/a\n"},
      {"other text", "[Unit]\nDescription=old\n[Service]\nDescription=kept\n",
       "[Unit]\nDescription=Tarvonex SIP Load Balancer\n[Service]\nDescription=kept\n"},
      {"no unit section", "[Service]\nExecStart=/a\n",
       "[Unit]\nDescription=Tarvonex SIP Load Balancer\n\n[Service]\nExecStart=/a\n"},
  };
  for (const Case& c : cases) {
    qentest::WriteFile(units.File("QENServer.service"), c.before);
    host.WriteDescription();
    EXPECT_EQ(c.after, ReadAll(units.File("QENServer.service"))) << c.name;
  }
  // CurrentMainThread was cleared by the host's constructor.
  EXPECT_EQ(nullptr, CurrentMainThread.load());
}

}  // namespace
