// Child processes: the supervisor MProcess (start with an argv vector, stop by the pid we hold
// and by the exact executable path, the watchdog with its back-off) and the process helpers
// of Common. Helpers are uniquely named copies of /bin/sleep and /bin/true in a temp folder;
// every process a test starts is stopped by pid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "foundation/Common.h"
#include "foundation/MProcess.h"
#include "platform/Process.h"
#include "support/FakeClock.h"
#include "support/TestEnv.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qentest::FakeClock;

// Copies a system program under a new name (so that its /proc/<pid>/exe is unique).
std::string CopyProgram(const std::string& from, const std::string& dir, const std::string& name) {
  fs::create_directories(dir);
  const std::string to = dir + "/" + name;
  fs::copy_file(fs::canonical(from), to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return to;
}

// The argv of a process. Right after a spawn the kernel may not have filled it yet (the
// parent resumes before the new image's arguments are in place): retried for a moment.
std::vector<std::string> Cmdline(pid_t pid) {
  std::string all;
  for (int i = 0; i < 200 && all.empty(); ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    all.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < all.size()) {
    const size_t end = all.find('\0', pos);
    out.push_back(all.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

std::string StatusLine(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  return std::string();
}

// Whether our child pid has been reaped (waitpid no longer knows it).
bool IsReaped(pid_t pid) {
  int st = 0;
  return ::waitpid(pid, &st, WNOHANG) == -1 && errno == ECHILD;
}

// Blocks until our child has ended, leaving it for the code under test to reap: a process that
// has left the process list may not be reapable yet.
bool WaitEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
}

// Real-time wait until no live process of the path runs.
bool WaitGone(const std::string& path, int limitMs = 5000) {
  for (int i = 0; i < limitMs / 5; ++i) {
    if (!Common::IsProcessRunning(StringEx(std::string_view(path)))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A child of the test itself (not of a supervisor), started like a stale helper.
pid_t SpawnDirect(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = 0;
  EXPECT_EQ(plat::SpawnProcess(path, argv, "/", &pid), 0);
  return pid;
}

// Ends a test's own child and reaps it.
void EndDirect(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

class MProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Common::ResetForTests();
    Common::SetProgramFolderForTests(dir_.path());
    savedSettings_ = std::string(Cfg().SettingsPath.View());
    Cfg().SetSettingsPathForTests(dir_.File("qen.ini"));
    savedLevel_ = Cfg().loglevel;
    Cfg().loglevel = 5;
    Cfg().certpwd.Set("");
    MProcess::SetWorkingSetLimitForTests(0);
    Common::Init();
  }
  void TearDown() override {
    for (auto& p : supervised_) p->Stop(10);
    supervised_.clear();
    Common::ResetForTests();
    Cfg().loglevel = savedLevel_;
    Cfg().SetSettingsPathForTests(savedSettings_);
    Common::SetProgramFolderForTests("");
    MProcess::SetWorkingSetLimitForTests(0);
  }

  // A supervisor of a fresh copy of `program` in the program folder; stopped at the end.
  MProcess& Prepare(const std::string& name, const std::string& program = "/bin/sleep") {
    supervised_.push_back(std::make_unique<MProcess>());
    MProcess& p = *supervised_.back();
    p.Name = StringEx(std::string_view(name));
    p.Path = StringEx(std::string_view(CopyProgram(program, dir_.path(), name)));
    return p;
  }

  std::vector<std::string> Lines() {
    EXPECT_TRUE(Common::FlushLogForTests());
    return qentest::LogLines(dir_.path());
  }
  int Count(const std::string& re) {
    int n = 0;
    for (const auto& l : Lines())
      if (std::regex_search(l, std::regex(re))) ++n;
    return n;
  }
  std::string Path(const MProcess& p) { return std::string(p.Path.View()); }

  qentest::TempDir dir_;
  std::string savedSettings_;
  int savedLevel_ = 1;
  std::vector<std::unique_ptr<MProcess>> supervised_;
};

TEST(MProcessWordsTest, SplitParamsKeepsQuotedWordsTogether) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"FWD 1 ALL", {"FWD", "1", "ALL"}}, {"  FWD\t 2   tcp,5061  ", {"FWD", "2", "tcp,5061"}},
      {"\"a b\" c", {"a b", "c"}},        {"x\"y z\"w", {"xy zw"}},
      {"\"\" after", {"", "after"}},      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MProcess::SplitParams(c.text), c.words) << c.text;
    // Joining and splitting again gives the same words.
    const std::string joined = MProcess::JoinParams(c.words);
    EXPECT_EQ(MProcess::SplitParams(StringEx(std::string_view(joined))), c.words) << joined;
  }
}

TEST(MProcessWordsTest, BackoffGrowsWithTheSquareOfTheCount) {
  EXPECT_EQ(MProcess::BackoffMs(0), 0u);
  EXPECT_EQ(MProcess::BackoffMs(1), 660000u);
  EXPECT_EQ(MProcess::BackoffMs(2), 840000u);
  EXPECT_EQ(MProcess::BackoffMs(3), 1140000u);
  EXPECT_EQ(MProcess::BackoffMs(4), 1560000u);
  EXPECT_EQ(MProcess::BackoffMs(100000), 100000ull * 100000ull * 60000ull + 600000ull);
}

TEST_F(MProcessTest, LoggedCommandLineMasksTheCertificatePassword) {
  const std::vector<std::string> tls{"FWD",  "10.0.0.5", "5061", "x",           "443",
                                     "hide", "s3cret",   "log",  "insertheader"};
  EXPECT_EQ(MProcess::LoggedCommandLine("/opt/q/qen_fwd_5061_443", tls),
            "\"/opt/q/qen_fwd_5061_443\" FWD 10.0.0.5 5061 x 443 hide *** log insertheader");
  Cfg().certpwd.Set("pw 1");
  EXPECT_EQ(MProcess::LoggedCommandLine("/p", {"a", "pw 1", "b"}), "\"/p\" a *** b");
  Cfg().certpwd.Set("");
  EXPECT_EQ(MProcess::LoggedCommandLine("/p", {}), "\"/p\" ");
}

TEST_F(MProcessTest, CanKillRefusesTheSystemsOwnPrograms) {
  struct Case {
    const char* name;
    bool canKill;
  } cases[] = {{"qen_fwd_udp.exe", true}, {"qen_fwd_tcp", true},  {"qen_tls.exe", false},
               {"QEN_TLS.EXE", false},    {"QENSrv", false},      {"qenapp.exe", false},
               {"TLSGate", false},        {"qen_cmd.exe", false}, {"qensrv2", true}};
  for (const Case& c : cases) {
    MProcess p;
    p.Name = c.name;
    p.Path = StringEx(std::string_view(dir_.File(c.name)));
    EXPECT_EQ(p.CanKill(), c.canKill) << c.name;
  }
  MProcess self;
  self.Name = "qen_fwd";
  self.Path = StringEx(std::string_view(plat::OwnExecutablePath()));
  EXPECT_FALSE(self.CanKill());
}

TEST_F(MProcessTest, StartsWithExactArgvWorkingFolderAndNothingInherited) {
  MProcess& p = Prepare("qen_fwd_argv");
  // A descriptor without close-on-exec and a blocked SIGTERM must not reach the child.
  const int leak = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leak, 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  const bool started = p.Start("300 \"1s\"");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leak);
  ASSERT_TRUE(started);

  const pid_t pid = p.ProcessInfo.ProcessId.load();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(p.StartedByUs.load());
  EXPECT_EQ(std::string(p.Params.View()), "300 \"1s\"");
  // Until the child sits in its sleep, the loader may still hold a descriptor of its own.
  for (int i = 0; i < 400 && StatusLine(pid, "State").find('S') == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Cmdline(pid), (std::vector<std::string>{Path(p), "300", "1s"}));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), fs::canonical(dir_.path()));
  std::vector<std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(e.path().filename().string());
    EXPECT_EQ(fs::read_symlink(e.path()), "/dev/null") << e.path();
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(StatusLine(pid, "SigBlk").find_first_not_of("\t 0"), std::string::npos)
      << StatusLine(pid, "SigBlk");
  EXPECT_TRUE(Common::IsProcessRunning(p.Path));

  EXPECT_TRUE(p.Stop(500));
  EXPECT_TRUE(IsReaped(pid));
  EXPECT_EQ(p.ProcessInfo.ProcessId.load(), 0);
  EXPECT_FALSE(p.StartedByUs.load());
  EXPECT_FALSE(Common::IsProcessRunning(p.Path));

  const std::string start = "EVENT, start \"" + Path(p) + "\" 300 1s [objinfo: noinfo_";
  int startLines = 0, startedLines = 0;
  for (const auto& l : Lines()) {
    if (l.find(start) != std::string::npos) ++startLines;
    if (l.find("EVENT, process started qen_fwd_argv [objinfo: noinfo_") != std::string::npos)
      ++startedLines;
  }
  EXPECT_EQ(startLines, 1);
  EXPECT_EQ(startedLines, 1);
}

TEST_F(MProcessTest, StartLogsThePasswordMasked) {
  MProcess& p = Prepare("qen_fwd_5061_443", "/bin/true");
  ASSERT_TRUE(p.Start("FWD 10.0.0.5 5061 x 443 hide s3cret log insertheader"));
  p.Stop(500);
  int masked = 0;
  for (const auto& l : Lines()) {
    EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
    if (l.find("hide *** log insertheader") != std::string::npos) ++masked;
  }
  EXPECT_EQ(masked, 1);
}

TEST_F(MProcessTest, FailedStartLogsTheErrorAndLeavesNothingStarted) {
  MProcess p;
  p.Name = "qen_fwd_missing";
  p.Path = StringEx(std::string_view(dir_.File("qen_fwd_missing")));
  EXPECT_FALSE(p.Start("FWD 1 ALL"));
  EXPECT_FALSE(p.StartedByUs.load());
  EXPECT_EQ(p.ProcessInfo.ProcessId.load(), 0);
  EXPECT_EQ(Count("^IMPORTANT,ERROR, cannot start the forwarder: No such file or directory \"" +
                  dir_.File("qen_fwd_missing") + "\" FWD 1 ALL \\[objinfo: noinfo_\\d+\\]$"),
            1);
}

TEST_F(MProcessTest, HelperKilledFromOutsideIsRestartedThenHeldByTheBackoff) {
  FakeClock clock(50'000'000);
  FakeClock::Scope scope(clock);
  MProcess& p = Prepare("qen_fwd_watch");
  ASSERT_TRUE(p.Start("300"));
  const int counterBefore = HelperRestartCounter.load();

  // Killed from outside and not reaped yet: a zombie is not running.
  pid_t pid = p.ProcessInfo.ProcessId.load();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitEnded(pid));
  ASSERT_TRUE(WaitGone(Path(p)));
  p.Check();
  EXPECT_TRUE(IsReaped(pid));
  pid_t next = p.ProcessInfo.ProcessId.load();
  ASSERT_GT(next, 0);
  EXPECT_NE(next, pid);
  EXPECT_EQ(Cmdline(next), (std::vector<std::string>{Path(p), "300"}));
  EXPECT_EQ(p.RestartCount.load(), 1u);
  const uint32_t restartTick = p.LastRestartTick.load();
  EXPECT_EQ(restartTick, 50'000'000u);
  EXPECT_EQ(HelperRestartCounter.load(), counterBefore + 1);
  EXPECT_EQ(Count("^WARNING,process qen_fwd_watch not found\\. rst\\. \\(" +
                  std::to_string(counterBefore + 1) + "\\) \\[objinfo: noinfo_\\d+\\]$"),
            1);

  // Dies again: skipped while no more than 660,000 ms have passed since the restart.
  ASSERT_EQ(::kill(next, SIGKILL), 0);
  ASSERT_TRUE(WaitEnded(next));
  ASSERT_TRUE(WaitGone(Path(p)));
  clock.Advance(100'000);
  p.Check();
  EXPECT_TRUE(IsReaped(next));
  EXPECT_EQ(p.ProcessInfo.ProcessId.load(), 0);
  EXPECT_EQ(Count("^EVENT,rst skipped 660000 50000000 100000 \\[objinfo: noinfo_\\d+\\]$"), 1);
  clock.Set(50'000'000 + 660'000);
  p.Check();
  EXPECT_EQ(p.ProcessInfo.ProcessId.load(), 0);
  EXPECT_EQ(p.RestartCount.load(), 1u);

  clock.Advance(1);
  p.Check();
  next = p.ProcessInfo.ProcessId.load();
  ASSERT_GT(next, 0);
  EXPECT_EQ(p.RestartCount.load(), 2u);
  EXPECT_EQ(p.LastRestartTick.load(), 50'660'001u);

  // The next wait is 840,000 ms.
  ASSERT_EQ(::kill(next, SIGKILL), 0);
  ASSERT_TRUE(WaitEnded(next));
  ASSERT_TRUE(WaitGone(Path(p)));
  clock.Advance(840'000);
  p.Check();
  EXPECT_EQ(p.ProcessInfo.ProcessId.load(), 0);
  clock.Advance(1);
  p.Check();
  EXPECT_GT(p.ProcessInfo.ProcessId.load(), 0);
  EXPECT_EQ(p.RestartCount.load(), 3u);
  EXPECT_EQ(HelperRestartCounter.load(), counterBefore + 6);
}

// The ageing of the restart count and the waits, driven by a helper that ends at once.
TEST_F(MProcessTest, RestartCountAgesAndSetsTheWait) {
  struct Case {
    uint32_t count;
    uint32_t sinceLast;
    bool restarted;
    uint32_t countAfter;
  } cases[] = {
      {3, 1'000'000, false, 3},  // 1,140,000 ms wait holds it
      {3, 1'140'001, true, 4},   // wait over
      {3, 7'200'000, true, 4},   // not yet two hours: no ageing, restarted -> 4
      {3, 7'200'001, true, 3},   // two hours: 3 -> 2 (840,000), restarted -> 3
      {5, 72'000'000, true, 5},  // not yet twenty hours: 5 -> 4 (1,560,000), restarted -> 5
      {5, 72'000'001, true, 1},  // twenty hours: 0, no wait, restarted -> 1
  };

  FakeClock clock(100'000'000);
  FakeClock::Scope scope(clock);
  MProcess& p = Prepare("qen_fwd_brief", "/bin/true");
  for (const Case& c : cases) {
    ASSERT_TRUE(p.Start(""));
    ASSERT_TRUE(WaitEnded(p.ProcessInfo.ProcessId.load()));
    ASSERT_TRUE(WaitGone(Path(p)));
    p.RestartCount.store(c.count);
    p.LastRestartTick.store(clock.Tick() - c.sinceLast);
    const uint32_t lastBefore = p.LastRestartTick.load();
    p.Check();
    EXPECT_EQ(p.LastRestartTick.load() != lastBefore, c.restarted) << c.count << " " << c.sinceLast;
    EXPECT_EQ(p.RestartCount.load(), c.countAfter) << c.count << " " << c.sinceLast;
    clock.Advance(10);
  }
}

// A helper this supervisor did not start (or whose start failed) is retried at most hourly;
// from count 5 on the doubled wait is longer than that.
TEST_F(MProcessTest, HelperNotStartedByUsWaitsAtLeastAnHour) {
  FakeClock clock(10'000'000);
  FakeClock::Scope scope(clock);
  MProcess p;
  p.Name = "qen_fwd_never";
  p.Path = StringEx(std::string_view(dir_.File("qen_fwd_never")));  // missing: starts fail

  p.Check();  // never restarted before: at once
  EXPECT_EQ(p.RestartCount.load(), 2u);
  EXPECT_EQ(p.LastRestartTick.load(), 10'000'000u);
  EXPECT_FALSE(p.StartedByUs.load());

  struct Step {
    uint32_t advance;
    bool restarted;
  } steps[] = {{3'600'000, false}, {1, true},         // count 2: 1,680,000 -> 3,600,000
               {3'600'001, true},                     // count 3: 2,280,000 -> 3,600,000
               {3'600'001, true},                     // count 4: 3,120,000 -> 3,600,000
               {3'600'001, false}, {600'000, true}};  // count 5: 4,200,000
  for (const Step& s : steps) {
    const uint32_t last = p.LastRestartTick.load();
    clock.Advance(s.advance);
    p.Check();
    EXPECT_EQ(p.LastRestartTick.load() != last, s.restarted) << p.RestartCount.load();
  }
  EXPECT_EQ(p.RestartCount.load(), 6u);
  EXPECT_EQ(Count("^EVENT,rst skipped 4200000 "), 1);
  EXPECT_EQ(Count("^IMPORTANT,ERROR, cannot start the forwarder: "), 5);
}

TEST_F(MProcessTest, TooLargeHelperIsStoppedAndRestarted) {
  MProcess::SetWorkingSetLimitForTests(1);  // any real process is above 1 KiB
  MProcess& p = Prepare("qen_fwd_big");
  ASSERT_TRUE(p.Start("300"));
  const pid_t pid = p.ProcessInfo.ProcessId.load();
  EXPECT_GT(Common::ProcessWorkingSetKb(pid), 1u);
  const int counterBefore = HelperRestartCounter.load();
  p.Check();
  EXPECT_TRUE(IsReaped(pid));
  const pid_t next = p.ProcessInfo.ProcessId.load();
  EXPECT_GT(next, 0);
  EXPECT_NE(next, pid);
  EXPECT_EQ(
      Count("^WARNING,too high memory utilization for qen_fwd_big \\(\\d+ MB\\)\\. rst\\. \\(" +
            std::to_string(counterBefore + 1) + "\\) \\[objinfo: noinfo_\\d+\\]$"),
      1);
}

TEST_F(MProcessTest, SameNamedProcessFromAnotherFolderSurvivesEveryStop) {
  MProcess& p = Prepare("qen_fwd_twin");
  const std::string other = CopyProgram("/bin/sleep", dir_.File("elsewhere"), "qen_fwd_twin");
  const pid_t twin = SpawnDirect(other, {"300"});
  ASSERT_GT(twin, 0);

  EXPECT_FALSE(Common::IsProcessRunning(p.Path));  // the twin is not ours
  ASSERT_TRUE(p.Start("300"));
  p.Stop(10);
  Common::KillProcesses(p.Path, 10);
  ASSERT_TRUE(p.Start("300"));
  p.Check();
  p.Stop(500);

  EXPECT_FALSE(plat::ReapChild(twin)) << "the twin was stopped";
  EXPECT_TRUE(plat::IsOwnProcessOf(twin, other));
  EndDirect(twin);
}

TEST_F(MProcessTest, StaleHelperOfTheSamePathIsStoppedUnlessItIsOurOwnProgram) {
  MProcess& p = Prepare("qen_fwd_stale");
  const pid_t stale = SpawnDirect(Path(p), {"300"});
  ASSERT_GT(stale, 0);
  EXPECT_TRUE(Common::IsProcessRunning(p.Path));
  p.Stop(200);
  int st = 0;
  ASSERT_EQ(::waitpid(stale, &st, 0), stale);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
  EXPECT_EQ(Count("^EVENT,process qen_fwd_stale was killed$"), 1);

  // Under one of the system's own names nothing is stopped by path.
  MProcess& own = Prepare("qen_tls.exe");
  const pid_t kept = SpawnDirect(Path(own), {"300"});
  own.Stop(10);
  EXPECT_FALSE(plat::ReapChild(kept));
  EndDirect(kept);
}

TEST(ProcessPlatformTest, StopChildKillsAChildThatIgnoresSigterm) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const char* argv[] = {"/bin/sleep", "300", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, &attr, const_cast<char**>(argv), environ), 0);
  posix_spawnattr_destroy(&attr);
  plat::StopChild(pid, 50);
  EXPECT_TRUE(IsReaped(pid));
  // An ended and reaped child is left alone (its pid may be someone else's by now).
  plat::StopChild(pid, 50);
}

TEST(ProcessPlatformTest, SpawnReportsExecErrors) {
  qentest::TempDir dir;
  const std::string plain = dir.File("not_executable");
  qentest::WriteFile(plain, "data");
  ::chmod(plain.c_str(), 0644);
  pid_t pid = 0;
  EXPECT_EQ(plat::SpawnProcess(dir.File("missing"), {"x"}, "", &pid), ENOENT);
  EXPECT_EQ(plat::SpawnProcess(plain, {"x"}, "", &pid), EACCES);
  EXPECT_EQ(plat::SpawnProcess("/bin/true", {"true"}, dir.File("no_such_dir"), &pid), ENOENT);
}

// A helper started without a window does not see the display; other children do.
TEST(ProcessPlatformTest, NoWindowHidesTheDisplay) {
  ::setenv("DISPLAY", ":77", 1);
  ::setenv("WAYLAND_DISPLAY", "wayland-77", 1);
  const std::vector<std::string> argv{"sh", "-c",
                                      "[ -z \"$DISPLAY\" ] && [ -z \"$WAYLAND_DISPLAY\" ] && "
                                      "[ -n \"$HOME$PATH\" ]"};
  for (const bool noWindow : {true, false}) {
    pid_t pid = 0;
    ASSERT_EQ(plat::SpawnProcess("/bin/sh", argv, "/", &pid, noWindow), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) == 0, noWindow) << "noWindow " << noWindow;
  }
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
}

TEST(ProcessPlatformTest, ResidentMemory) {
  EXPECT_GT(Common::ProcessWorkingSetKb(0), 100u);
  EXPECT_EQ(Common::ProcessWorkingSetKb(static_cast<pid_t>(0x3FFFFFF0)), 0u);
}

TEST_F(MProcessTest, SleepInterruptibleStepsAndStops) {
  FakeClock clock(1000);
  FakeClock::Scope scope(clock);
  struct Case {
    int ms;
    uint64_t slept;
  } cases[] = {{0, 0}, {100, 100}, {2001, 2001}, {2002, 2000}, {5000, 4000}, {-5, 0}};
  for (const Case& c : cases) {
    const uint64_t before = clock.Tick64();
    EXPECT_TRUE(Common::SleepInterruptible(c.ms));
    EXPECT_EQ(clock.Tick64() - before, c.slept) << c.ms;
  }
  AppTerminating.store(true);
  const uint64_t before = clock.Tick64();
  EXPECT_FALSE(Common::SleepInterruptible(5000));
  EXPECT_EQ(clock.Tick64(), before);
  AppTerminating.store(false);
}

TEST_F(MProcessTest, StartProgramRunsOnePathWithoutAShell) {
  const std::string ok = CopyProgram("/bin/true", dir_.path(), "helper_ok");
  EXPECT_TRUE(Common::StartProgram("helper_ok"));  // relative to the program folder
  EXPECT_TRUE(Common::StartProgram(StringEx(std::string_view(ok))));
  EXPECT_FALSE(Common::StartProgram("missing_program"));
  EXPECT_FALSE(Common::StartProgram("missing program; touch x"));
  EXPECT_FALSE(fs::exists(dir_.File("x")));
  const auto lines = Lines();
  auto count = [&](const std::string& text) {
    return std::count(lines.begin(), lines.end(), text);
  };
  EXPECT_EQ(count("EVENT,starting helper_ok"), 1);
  EXPECT_EQ(count("EVENT,program helper_ok started successfully"), 1);
  EXPECT_EQ(count("EVENT,program " + ok + " started successfully"), 1);
  EXPECT_EQ(count("WARNING,no such file, but continue to starting missing_program"), 1);
  // A text with a blank skips the file test.
  EXPECT_EQ(count("WARNING,no such file, but continue to starting missing program; touch x"), 0);
  EXPECT_EQ(count("ERROR, ftp: The specified file was not found."), 2);
}

TEST(StartProgramErrorsTest, ErrnoMapsToTheShellTexts) {
  struct Case {
    int error;
    const char* text;
  } cases[] = {
      {ENOENT, "ERROR, ftp: The specified file was not found."},
      {ENOTDIR, "ERROR, ftp: The specified path was not found."},
      {EACCES, "ERROR, ftp: The operating system denied access to the specified file."},
      {ENOMEM, "ERROR ftp: There was not enough memory to complete the operation."},
      {EAGAIN, "ERROR, ftp: The operating system is out of memory or resources."},
      {ENOEXEC, "ERROR, ftp: The .EXE file is invalid (non-Win32 .EXE or error in .EXE image)."},
      {ETXTBSY, "ERROR, ftp: A sharing violation occurred."},
      {EIO, "ERROR, on ftp: unknow error"},
  };
  for (const Case& c : cases) EXPECT_EQ(Common::StartErrorText(c.error), c.text) << c.error;
}

}  // namespace
