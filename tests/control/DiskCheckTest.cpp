// The hourly disk-space check over a fake list of mounted file systems: which drives count as
// low (size, free-space and percent thresholds with truncating MB arithmetic, examined flag,
// one look per volume), the EVENT and WARNING lines, the log drive found by the longest mount
// point above the log folder, and the escalation of the passes (log level 5, 3, 1; close of
// the log file; old log files deleted by age and by the process's name pattern) that stops
// as soon as the log drive is no longer low. Also: no log file, no look; an exception.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/Config.h"
#include "control/DiskCheck.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "foundation/LogThread.h"
#include "platform/Disk.h"
#include "support/TestEnv.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

qentest::TempDir* g_dir = nullptr;

// The wall clock of the log file names, moved on before a log file may be reopened.
std::atomic<double> g_now{0};
Common::DateTime TestNow() { return g_now.load(); }

class DiskEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    g_dir = new qentest::TempDir();
    Common::SetProgramFolderForTests(g_dir->path());
    Cfg().SetSettingsPathForTests(g_dir->File("qen.ini"));
    g_now = Common::MakeDateTime(2030, 1, 1, 0, 0, 0);
    Common::SetNowForTests(&TestNow);
    Common::Init();
  }
  void TearDown() override {
    Common::SetNowForTests(nullptr);
    Common::ResetForTests();
    delete g_dir;
    g_dir = nullptr;
  }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new DiskEnv);

std::string Canonical(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  std::string out = real ? real : path;
  std::free(real);
  return out;
}

// The mount point that stands for the drive holding the log folder.
constexpr const char* kLog = "<log>";

struct Drive {
  std::string mountPoint;  // kLog: the log folder itself
  uint64_t sizeBytes;
  uint64_t freeMb;
  bool examined = true;
  uint64_t device = 0;  // 0: a device of its own
};

// The core of a recent-list line: without the time, "IMPORTANT," and the object part.
std::string Core(const std::string& line) {
  static const std::regex re(R"(^\[[^\]]*\] (IMPORTANT,)?(.*) \[objinfo: Main_\d+\]$)");
  std::smatch m;
  return std::regex_match(line, m, re) ? m[2].str() : "unmatched: " + line;
}

void SetMtime(const std::string& path, time_t ageSeconds) {
  const time_t t = ::time(nullptr) - ageSeconds;
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Old log files of the program folder, as earlier runs leave them.
const std::string kOld = "qen_2001_01_01_00_00_00_qen_log.dat";        // three days old
const std::string kRecent = "qen_2001_01_02_00_00_00_qen_log.dat";     // two hours old
const std::string kFwdOld = "qenfwd2_2_2001_01_01_00_00_00_qen_log.dat";  // three days old
const std::string kOther = "notes.txt";                                   // three days old

class DiskSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForwarderIndex = 0;
    Cfg().minfreediskspace = 6000;
    Cfg().minfreediskspacepercent = 5;
    Cfg().loglevel = 7;
    // A log file is open.
    Common::Log(1, "EVENT,disk check test");
    ASSERT_TRUE(Common::FlushLogForTests());
    logPath_ = std::string(Common::GetLogFilePath().View());
    ASSERT_FALSE(logPath_.empty());
    g_now = g_now.load() + 1.0 / 86400;  // a reopened log file gets a name of its own
    Cmn().LogWriter.load()->TakeRecent();
    logMount_ = Canonical(g_dir->path());

    for (const std::string& f : {kOld, kRecent, kFwdOld, kOther}) {
      qentest::WriteFile(g_dir->File(f), "x");
    }
    SetMtime(g_dir->File(kOld), 3 * 86400);
    SetMtime(g_dir->File(kRecent), 2 * 3600);
    SetMtime(g_dir->File(kFwdOld), 3 * 86400);
    SetMtime(g_dir->File(kOther), 3 * 86400);
  }
  void TearDown() override { ForwarderIndex = 0; }

  // The fake drives: the first `lowLooks` looks see the given free space, later ones find
  // every drive half empty.
  void UseDrives(std::vector<Drive> drives, int lowLooks) {
    mounts_ = [this, drives, lowLooks] {
      const int look = looks_++;
      std::vector<plat::MountedFs> out;
      uint64_t nextDevice = 1000;
      for (const Drive& d : drives) {
        plat::MountedFs fs;
        fs.mountPoint = d.mountPoint == kLog ? logMount_ : d.mountPoint;
        fs.fsType = "ext4";
        fs.source = "/dev/fake";
        fs.device = d.device ? d.device : nextDevice++;
        fs.totalBytes = d.sizeBytes;
        fs.freeBytes = look < lowLooks ? d.freeMb * kMiB : d.sizeBytes / 2;
        fs.examined = d.examined;
        out.push_back(fs);
      }
      return out;
    };
  }

  // One check over the fake drives (none set: the machine's own).
  void Check(int pass) { DiskCheck(mounts_).Run(pass); }

  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const std::string& l : Cmn().LogWriter.load()->RecentLines()) out.push_back(Core(l));
    return out;
  }

  // Whether the log file was closed: the next line then goes to a new file.
  bool LogFileReplaced() {
    Common::Log(1, "EVENT,after the check");
    EXPECT_TRUE(Common::FlushLogForTests());
    return std::string(Common::GetLogFilePath().View()) != logPath_;
  }

  std::string logPath_;
  std::string logMount_;
  int looks_ = 0;
  DiskCheck::MountsSource mounts_;
};

std::string Event(const std::string& drive, int freeMb, int percent) {
  return "EVENT,low free disc space detected on drive " + drive + ": " + std::to_string(freeMb) +
         " MB (" + std::to_string(percent) + "%)";
}
std::string Warning(const std::string& drive, int freeMb, int percent) {
  return "WARNING,low free disc space detected on drive " + drive + ": " +
         std::to_string(freeMb) + " MB (" + std::to_string(percent) + "%)";
}

constexpr uint64_t k500G = 512000 * kMiB;
constexpr uint64_t kHealthyRoot = 100000 * kMiB;

struct Case {
  const char* name;
  std::vector<Drive> drives;
  int lowLooks;
  int startLevel;
  int forwarder;
  std::vector<std::string> lines;  // kLog stands for the log drive's mount point
  int endLevel;
  bool closed;
  std::vector<std::string> deleted;
};

const Case kCases[] = {
    {"log drive low in every pass: level 5, 3, then 1; closed; all old log files gone",
     {{"/", kHealthyRoot, 50000}, {kLog, k500G, 1900}},
     99,
     7,
     0,
     {Event(kLog, 1900, 0), Warning(kLog, 1900, 0), Event(kLog, 1900, 0), Warning(kLog, 1900, 0),
      Event(kLog, 1900, 0), Warning(kLog, 1900, 0)},
     1,
     true,
     {kOld, kRecent}},
    {"no longer low at pass 1: level 5, only day-old log files gone",
     {{"/", kHealthyRoot, 50000}, {kLog, k500G, 1900}},
     1,
     7,
     0,
     {Event(kLog, 1900, 0), Warning(kLog, 1900, 0)},
     5,
     false,
     {kOld}},
    {"no longer low at pass 2: level 3, closed, all old log files gone",
     {{kLog, k500G, 1900}},
     2,
     7,
     0,
     {Event(kLog, 1900, 0), Warning(kLog, 1900, 0), Event(kLog, 1900, 0),
      Warning(kLog, 1900, 0)},
     3,
     true,
     {kOld, kRecent}},
    {"2,100 MB free is not low",
     {{kLog, k500G, 2100}},
     99,
     7,
     0,
     {},
     7,
     false,
     {}},
    {"low drives that are not the log drive only get the EVENT line; thresholds",
     {{"/", k500G, 2000},                  // 3 x 2,000 = 6,000: low; the log folder is deeper
      {kLog, k500G, 50000},                // log drive healthy
      {"/srv/a", 6000 * kMiB, 0},          // smallest size looked at
      {"/srv/b", 6000 * kMiB - 1, 0},      // 5,999 MB after truncation: never looked at
      {"/srv/c", 60000 * kMiB, 1900},      // 3 %: 2 x 3 > 5, not low
      {"/srv/d", k500G, 10, false},        // network, optical, removable or pseudo
      {"/srv/e", k500G, 10, true, 77},     // one volume under two mount points:
      {"/srv/f", k500G, 10, true, 77}},    // looked at once
     99,
     7,
     0,
     {Event("/", 2000, 0), Event("/srv/a", 0, 0), Event("/srv/e", 10, 0)},
     7,
     false,
     {}},
    {"every low drive after the log drive warns too",
     {{"/srv/a", k500G, 100}, {kLog, k500G, 1900}, {"/srv/b", k500G, 200}},
     1,
     7,
     0,
     {Event("/srv/a", 100, 0), Event(kLog, 1900, 0), Warning(kLog, 1900, 0),
      Event("/srv/b", 200, 0), Warning("/srv/b", 200, 0)},
     5,
     false,
     {kOld}},
    {"at log level 1 nothing is logged but the escalation still runs",
     {{kLog, k500G, 1900}},
     99,
     1,
     0,
     {},
     1,
     true,
     {kOld, kRecent}},
    {"a forwarder deletes the forwarder log files",
     {{kLog, k500G, 1900}},
     1,
     7,
     2,
     {Event(kLog, 1900, 0), Warning(kLog, 1900, 0)},
     5,
     false,
     {kFwdOld}},
};

class DiskCheckCasesTest : public DiskSpaceTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DiskCheckCasesTest, LinesLevelCloseAndDeletions) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.name);
  Cfg().loglevel = c.startLevel;
  ForwarderIndex = c.forwarder;
  UseDrives(c.drives, c.lowLooks);

  Check(0);
  ForwarderIndex = 0;

  std::vector<std::string> expected;
  for (std::string l : c.lines) {
    const size_t at = l.find(kLog);
    if (at != std::string::npos) l.replace(at, std::string(kLog).size(), logMount_);
    expected.push_back(l);
  }
  EXPECT_EQ(expected, Lines());
  EXPECT_EQ(c.endLevel, static_cast<int>(Cfg().loglevel));
  EXPECT_EQ(c.closed, LogFileReplaced());
  for (const std::string& f : {kOld, kRecent, kFwdOld, kOther}) {
    const bool gone = std::find(c.deleted.begin(), c.deleted.end(), f) != c.deleted.end();
    EXPECT_EQ(gone, !Exists(g_dir->File(f))) << f;
  }
  EXPECT_TRUE(Exists(logPath_)) << "the current log file stays";
}

INSTANTIATE_TEST_SUITE_P(Table, DiskCheckCasesTest, ::testing::ValuesIn(kCases));

TEST_F(DiskSpaceTest, LinesCarryTheMainObjectPart) {
  UseDrives({{kLog, k500G, 1900}}, 1);
  Check(0);
  const std::vector<std::string> lines = Cmn().LogWriter.load()->RecentLines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos,
            lines[0].find("] IMPORTANT,EVENT,low free disc space detected on drive " + logMount_ +
                          ": 1900 MB (0%) [objinfo: Main_155492]"))
      << lines[0];
  EXPECT_NE(std::string::npos,
            lines[1].find("] IMPORTANT,WARNING,low free disc space detected on drive " +
                          logMount_ + ": 1900 MB (0%) [objinfo: Main_155493]"))
      << lines[1];
}

TEST_F(DiskSpaceTest, NoLogFileNoLook) {
  UseDrives({{kLog, k500G, 1900}}, 99);
  Common::ResetForTests();  // forgets the log file
  ASSERT_TRUE(Common::GetLogFilePath().IsEmpty());
  Check(0);
  EXPECT_EQ(0, looks_);
  EXPECT_EQ(7, static_cast<int>(Cfg().loglevel));
  EXPECT_TRUE(Exists(g_dir->File(kOld)));
  Common::Init();  // the log thread again for the next tests
}

TEST_F(DiskSpaceTest, ExceptionIsLoggedAndEndsTheCheck) {
  mounts_ = []() -> std::vector<plat::MountedFs> { throw std::runtime_error("mount table gone"); };
  Check(0);
  const std::vector<std::string> lines = Cmn().LogWriter.load()->RecentLines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos,
            lines[0].find("ERROR, catch id: 155491, lastoop: 0, (msg): mount table gone at file: "
                          "Main line: 2699"))
      << lines[0];
  EXPECT_NE(std::string::npos, lines[0].find("[objinfo: Main_9999]")) << lines[0];
  EXPECT_EQ(7, static_cast<int>(Cfg().loglevel));
}

}  // namespace
