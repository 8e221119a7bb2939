// Housekeeping: the old-log deletion (DeleteOldFiles and the AsyncTasks pass), the heartbeat
// file servicestatus.dat and the self-restart request. Everything happens in a temp folder
// that stands for the program folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "foundation/AsyncTasks.h"
#include "foundation/Common.h"
#include "platform/Process.h"
#include "support/FakeClock.h"
#include "support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using qentest::FakeClock;

constexpr int kDay = 86400;

// Writes a file whose last write lies `ageSeconds` back.
void MakeFile(const std::string& path, int ageSeconds) {
  qentest::WriteFile(path, "x");
  const timespec t[2] = {{::time(nullptr) - ageSeconds, 0}, {::time(nullptr) - ageSeconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void Age(const std::string& path, int ageSeconds) {
  const timespec t[2] = {{::time(nullptr) - ageSeconds, 0}, {::time(nullptr) - ageSeconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

StringEx S(const std::string& s) { return StringEx(std::string_view(s)); }

std::atomic<double> g_now{0};
Common::DateTime TestNow() { return g_now.load(); }

class HousekeepingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Common::ResetForTests();
    Common::ResetSelfRestartForTests();
    Common::SetRestartAction(nullptr);
    Common::SetProgramFolderForTests(dir_.path());
    savedSettings_ = std::string(Cfg().SettingsPath.View());
    Cfg().SetSettingsPathForTests(dir_.File("qen.ini"));
    savedLevel_ = Cfg().loglevel;
    savedDays_ = Cfg().deloldlogfiles;
    Cfg().loglevel = 5;
    g_now = Common::MakeDateTime(2024, 5, 3, 14, 7, 9);
    Common::SetNowForTests(&TestNow);
  }
  void TearDown() override {
    AsyncTasks::JoinAll(10000);
    Common::ResetForTests();
    Common::SetRestartAction(nullptr);
    Common::SetNowForTests(nullptr);
    Cfg().statuskey.Set(Config::kBuiltInStatusKey);
    Cfg().loglevel = savedLevel_;
    Cfg().deloldlogfiles = savedDays_;
    Cfg().SetSettingsPathForTests(savedSettings_);
    Common::SetProgramFolderForTests("");
  }

  // Starts logging and returns the path of the open log file (made old on request).
  std::string OpenLogFile() {
    Common::Init();
    Common::Log(1, "EVENT,log file open");
    EXPECT_TRUE(Common::FlushLogForTests());
    const std::string path(Common::GetLogFilePath().View());
    EXPECT_TRUE(Exists(path));
    return path;
  }

  std::vector<std::string> Lines() {
    EXPECT_TRUE(Common::FlushLogForTests());
    return qentest::LogLines(dir_.path());
  }

  std::string StatusFile() { return qentest::ReadFile(dir_.File("servicestatus.dat")); }

  qentest::TempDir dir_;
  std::string savedSettings_;
  int savedLevel_ = 1;
  int savedDays_ = 5;
};

TEST_F(HousekeepingTest, DeletesExactlyTheOldMatchingFiles) {
  const std::string log = OpenLogFile();
  Age(log, 30 * kDay);
  const std::string d = dir_.path() + "/";
  MakeFile(d + "qen_2024_01_01_00_00_00_qen_log.dat", 10 * kDay);  // deleted
  MakeFile(d + "qen_six_days_qen_log.dat", 6 * kDay);              // deleted
  MakeFile(d + "qen_four_days_qen_log.dat", 4 * kDay);             // too young
  MakeFile(d + "qenfwd1_1_2024_qen_log.dat", 9 * kDay);            // deleted (matches)
  MakeFile(d + "notes.txt", 30 * kDay);                            // other name
  MakeFile(d + "qen_old_qen_log.dat.bak", 30 * kDay);              // other name
  fs::create_directory(d + "dir_qen_log.dat");                     // a directory
  Age(d + "dir_qen_log.dat", 30 * kDay);
  MakeFile(d + "link_target.txt", 30 * kDay);
  fs::create_symlink(d + "link_target.txt", d + "link_qen_log.dat");  // not a regular file
  Age(d + "link_qen_log.dat", 30 * kDay);

  // Held locked by another process, as a log writer of another instance holds its file.
  MakeFile(d + "qen_other_instance_qen_log.dat", 30 * kDay);
  pid_t holder = 0;
  ASSERT_EQ(plat::SpawnProcess("/usr/bin/flock",
                               {"flock", "--shared", "--no-fork",
                                d + "qen_other_instance_qen_log.dat", "/bin/sleep", "60"},
                               "/", &holder),
            0);
  // Wait (bounded) until the lock is taken.
  bool locked = false;
  for (int i = 0; i < 400 && !locked; ++i) {
    const int fd = ::open((d + "qen_other_instance_qen_log.dat").c_str(), O_RDONLY | O_CLOEXEC);
    locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(locked);

  EXPECT_TRUE(Common::DeleteOldFiles(5, 0, StringEx(), "*_qen_log.dat", S(dir_.path())));
  std::vector<std::string> expected{fs::path(log).filename().string(),
                                    "dir_qen_log.dat",
                                    "link_qen_log.dat",
                                    "link_target.txt",
                                    "notes.txt",
                                    "qen_four_days_qen_log.dat",
                                    "qen_old_qen_log.dat.bak",
                                    "qen_other_instance_qen_log.dat"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(dir_.path()), expected);

  ::kill(holder, SIGKILL);
  int st = 0;
  ::waitpid(holder, &st, 0);
  // Without its lock the file goes at the next pass.
  EXPECT_TRUE(Common::DeleteOldFiles(5, 0, StringEx(), "*_qen_log.dat", S(dir_.path())));
  EXPECT_FALSE(Exists(d + "qen_other_instance_qen_log.dat"));
  EXPECT_TRUE(Exists(log));
}

TEST_F(HousekeepingTest, DaysBelowOneDeleteAnyAgeButTheSkipName) {
  const std::string d = dir_.path() + "/";
  MakeFile(d + "a_qen_log.dat", 0);
  MakeFile(d + "b_qen_log.dat", 0);
  MakeFile(d + "keep_qen_log.dat", 0);
  fs::create_directory(d + "sub");
  MakeFile(d + "sub/keep_qen_log.dat", 0);
  // The skip name is given as a full path; it protects the top folder's file only.
  EXPECT_TRUE(Common::DeleteOldFiles(0, 1, S("/somewhere/else/keep_qen_log.dat"), StringEx(),
                                     S(dir_.path())));
  EXPECT_FALSE(Exists(d + "a_qen_log.dat"));
  EXPECT_FALSE(Exists(d + "b_qen_log.dat"));
  EXPECT_TRUE(Exists(d + "keep_qen_log.dat"));
  EXPECT_FALSE(Exists(d + "sub/keep_qen_log.dat"));
  EXPECT_TRUE(Exists(d + "sub"));
}

TEST_F(HousekeepingTest, DepthLimitsTheDescentAndLinksAreNotFollowed) {
  const std::string d = dir_.path() + "/";
  fs::create_directories(d + "sub/deeper");
  qentest::TempDir outsideDir;
  const std::string outside = outsideDir.path() + "/";
  MakeFile(d + "README", 2 * kDay);  // no dot: "*.*" matches it too
  MakeFile(d + "sub/old.dat", 2 * kDay);
  MakeFile(d + "sub/deeper/old.dat", 2 * kDay);
  MakeFile(outside + "old.dat", 2 * kDay);
  fs::create_directories(d + "top");
  fs::create_directory_symlink(outsideDir.path(), d + "top/linkdir");

  // Depth 0, empty pattern: "*.*" in the top folder only.
  EXPECT_TRUE(Common::DeleteOldFiles(1, 0, StringEx(), StringEx(), S(dir_.path())));
  EXPECT_FALSE(Exists(d + "README"));
  EXPECT_TRUE(Exists(d + "sub/old.dat"));

  // Depth 1, empty pattern: "*" in the top folder and each direct subfolder.
  EXPECT_TRUE(Common::DeleteOldFiles(1, 1, StringEx(), StringEx(), S(dir_.path())));
  EXPECT_FALSE(Exists(d + "sub/old.dat"));
  EXPECT_TRUE(Exists(d + "sub/deeper/old.dat"));

  // A link to a folder is not descended into, at any depth.
  EXPECT_TRUE(Common::DeleteOldFiles(1, 5, StringEx(), StringEx(), S(d + "top")));
  EXPECT_TRUE(Exists(outside + "old.dat"));
  EXPECT_TRUE(Exists(d + "top/linkdir"));
}

TEST_F(HousekeepingTest, NothingToSearchReturnsFalse) {
  EXPECT_FALSE(Common::DeleteOldFiles(1, -1, StringEx(), "*", S(dir_.path())));
  EXPECT_FALSE(Common::DeleteOldFiles(1, 0, StringEx(), "*", StringEx()));
  EXPECT_FALSE(Common::DeleteOldFiles(1, 0, StringEx(), "*", S(dir_.File("missing"))));
  MakeFile(dir_.File("plain"), 0);
  EXPECT_FALSE(Common::DeleteOldFiles(1, 0, StringEx(), "*", S(dir_.File("plain"))));
  EXPECT_TRUE(Common::DeleteOldFiles(1, 0, StringEx(), "*", S(dir_.path() + "/")));
}

TEST_F(HousekeepingTest, AsyncTaskDeletesOldLogsOfTheProgramFolder) {
  const std::string log = OpenLogFile();
  const std::string d = dir_.path() + "/";
  MakeFile(d + "qen_old_qen_log.dat", 6 * kDay);
  MakeFile(d + "qen_new_qen_log.dat", 4 * kDay);
  MakeFile(d + "other.dat", 60 * kDay);
  Cfg().deloldlogfiles = 5;
  AsyncTasks::Launch(1, 0);
  AsyncTasks::Launch(7, 0);  // any other kind: only its two lines
  EXPECT_TRUE(AsyncTasks::JoinAll(10000));
  EXPECT_EQ(AsyncTasks::RunningCount(), 0);
  EXPECT_FALSE(Exists(d + "qen_old_qen_log.dat"));
  EXPECT_TRUE(Exists(d + "qen_new_qen_log.dat"));
  EXPECT_TRUE(Exists(d + "other.dat"));
  EXPECT_TRUE(Exists(log));
  const auto lines = Lines();
  for (const char* re : {"^EVENT,async task start 1 \\[objinfo: noinfo_\\d+\\]$",
                         "^EVENT,async task finished 1 \\[objinfo: noinfo_\\d+\\]$",
                         "^EVENT,async task start 7 \\[objinfo: noinfo_\\d+\\]$",
                         "^EVENT,async task finished 7 \\[objinfo: noinfo_\\d+\\]$"}) {
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& l) { return std::regex_search(l, std::regex(re)); }),
        1)
        << re;
  }
}

TEST_F(HousekeepingTest, AsyncTasksAreOwnedAndJoined) {
  Cfg().deloldlogfiles = 5;
  for (int i = 0; i < 20; ++i) AsyncTasks::Launch(1, i);
  EXPECT_TRUE(AsyncTasks::JoinAll(10000));
  EXPECT_EQ(AsyncTasks::RunningCount(), 0);
  {
    AsyncTasks own(2, 0);
    EXPECT_TRUE(own.Join(10000));
    EXPECT_TRUE(own.Finished());
    EXPECT_EQ(own.TaskKind, 2);
  }
}

TEST_F(HousekeepingTest, StatusFileHasItsEightLines) {
  FakeClock clock(123456);
  FakeClock::Scope scope(clock);
  Common::WriteServiceStatus("OK");
  EXPECT_EQ(StatusFile(),
            "monitoring\r\nOK\r\n123456\r\n2024/05/03 14:07:09\r\ncrc ok\r\n"
            "key: Tq3wPz9LbX2vNc5H\r\n\r\n\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("servicestatus.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Rewritten whole; an empty status and a key of the settings.
  clock.Set(4294967295u);
  g_now = Common::MakeDateTime(2025, 12, 31, 23, 59, 58);
  Cfg().statuskey.Set("monitor-key-2");
  Common::WriteServiceStatus(StringEx());
  EXPECT_EQ(StatusFile(),
            "monitoring\r\nUNKNOWN -not set\r\n4294967295\r\n2025/12/31 23:59:58\r\ncrc ok\r\n"
            "key: monitor-key-2\r\n\r\n\r\n");
  // No temp file is left behind.
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"servicestatus.dat"}));
}

// When no new file can be made beside it (a full disk; here a folder holds the temporary
// file's name), the status file is rewritten in place, shorter texts cut to their length.
TEST_F(HousekeepingTest, StatusFileIsRewrittenInPlaceWhenNoNewFileCanBeMade) {
  FakeClock clock(4294967295u);
  FakeClock::Scope scope(clock);
  Common::WriteServiceStatus("UNKNOWN -a long status text");
  ASSERT_EQ(0, ::mkdir(dir_.File("servicestatus.dat.tmp").c_str(), 0700));
  clock.Set(77);
  Common::WriteServiceStatus("OK");
  EXPECT_EQ(StatusFile(),
            "monitoring\r\nOK\r\n77\r\n2024/05/03 14:07:09\r\ncrc ok\r\n"
            "key: Tq3wPz9LbX2vNc5H\r\n\r\n\r\n");
  ::rmdir(dir_.File("servicestatus.dat.tmp").c_str());
}

TEST_F(HousekeepingTest, SelfRestartFreezesTheStatusFileAndRunsTheAction) {
  FakeClock clock(5000);
  FakeClock::Scope scope(clock);
  Common::WriteServiceStatus("OK");
  const std::string before = StatusFile();

  // A test build only records the request when no action is installed.
  Common::SelfRestart();
  EXPECT_TRUE(SelfRestartRunning.load());
  EXPECT_EQ(Common::SelfRestartRequests(), 1);
  clock.Advance(60000);
  Common::WriteServiceStatus("OK");
  EXPECT_EQ(StatusFile(), before);

  int actions = 0;
  Common::SetRestartAction([&] { ++actions; });
  Common::SelfRestart();
  EXPECT_EQ(actions, 1);
  EXPECT_EQ(Common::SelfRestartRequests(), 2);
  EXPECT_EQ(Common::kSelfRestartExitStatus, 75);
  EXPECT_FALSE(Exists(dir_.File("selfrestart.bat")));
}

// Writers racing a restart: once SelfRestart has returned, the file never changes again.
TEST_F(HousekeepingTest, NoStatusWriteLandsAfterTheRestartBegan) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i)
    writers.emplace_back([&] {
      while (!stop.load()) Common::WriteServiceStatus("OK");
    });
  // Restart while the writers run: wait for one of their writes (a busy machine may not have
  // run them yet).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!StatusFile().starts_with("monitoring\r\nOK\r\n") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Common::SelfRestart();
  const std::string frozen = StatusFile();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.store(true);
  for (auto& t : writers) t.join();
  EXPECT_EQ(StatusFile(), frozen);
  EXPECT_TRUE(frozen.starts_with("monitoring\r\nOK\r\n"));
}

}  // namespace
