// Logging: the level filter and marks, the log queue's fill limits, the recent list, the log
// thread's batches and the log file (name, banner, time lines, lock, reopen), the stop.
// Files are read back by their exact format.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "foundation/LogThread.h"
#include "support/FakeClock.h"
#include "support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using qentest::FakeClock;

const std::string kBanner(kLogBanner);
const std::string kTime = "[2024/05/03 14:07:09]";

std::atomic<double> g_now{0};
Common::DateTime TestNow() { return g_now.load(); }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Common::ResetForTests();
    Common::SetProgramFolderForTests(dir_.path());
    g_now = Common::MakeDateTime(2024, 5, 3, 14, 7, 9);
    Common::SetNowForTests(&TestNow);
    Configure(5, 1);
  }
  void TearDown() override {
    Common::ResetForTests();
    Common::SetNowForTests(nullptr);
    Common::SetProgramFolderForTests("");
    ForwarderIndex = 0;
    Configure(1, 1);
  }

  static void Configure(int loglevel, int loginsertdt, int maxlogqueue = 50000,
                        int quarter = 12500) {
    Config& cfg = Cfg();
    cfg.loglevel = loglevel;
    cfg.loginsertdt = loginsertdt;
    cfg.maxlogqueue = maxlogqueue;
    cfg.LogQueueQuarter = quarter;
  }

  static LogThread& Writer() {
    LogThread* w = Cmn().LogWriter.load();
    EXPECT_NE(w, nullptr);
    return *w;
  }

  static void Flush() { ASSERT_TRUE(Common::FlushLogForTests()); }

  // The log files of the folder, sorted by name (= by time stamp).
  std::vector<std::string> LogFiles() const {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name.size() > 12 && name.ends_with("_qen_log.dat")) files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  std::string OnlyFileContent() const {
    const auto files = LogFiles();
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::string() : qentest::ReadFile(files[0]);
  }

  qentest::TempDir dir_;
};

// A file holds the banner and then batches: a time line, at least one record, an empty line.
// Returns the records; fails the test on any other shape.
std::vector<std::string> RecordsOfBatchedFile(const std::string& content) {
  std::vector<std::string> records;
  EXPECT_EQ(content.substr(0, kBanner.size()), kBanner);
  if (content.substr(0, kBanner.size()) != kBanner) return records;
  const auto lines = SplitLines(content.substr(kBanner.size()));
  const std::regex timeLine(R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\])");
  size_t i = 0;
  while (i < lines.size()) {
    EXPECT_TRUE(std::regex_match(lines[i], timeLine)) << "line " << i << ": " << lines[i];
    ++i;
    size_t n = 0;
    while (i < lines.size() && !lines[i].empty()) {
      records.push_back(lines[i++]);
      ++n;
    }
    EXPECT_GT(n, 0u) << "a batch without records";
    EXPECT_LT(i, lines.size()) << "a batch without its empty line";
    ++i;
  }
  EXPECT_TRUE(content.ends_with("\r\n\r\n"));
  return records;
}

// --- The front end's filter and marks, and the batch formats of loginsertdt ---

struct FormatCase {
  const char* what;
  int loglevel;
  int loginsertdt;
  std::vector<std::pair<int, const char*>> lines;  // level 0 = LogVerbose
  const char* want;                                // the file after the banner
};

TEST_F(LoggingTest, LevelFilterMarksAndBatchFormats) {
  const FormatCase cases[] = {
      {"before the first load only level 1 passes, unmarked",
       1,
       1,
       {{1, "EVENT,a [objinfo: Common_1]"}, {2, "EVENT,b"}, {0, "EVENT,v"}},
       "[2024/05/03 14:07:09]\r\nEVENT,a [objinfo: Common_1]\r\n\r\n"},
      {"after a load level-1 lines are IMPORTANT; empty texts are never queued",
       5,
       1,
       {{1, "EVENT,a [objinfo: Common_1]"},
        {1, ""},
        {5, "WARNING,b [objinfo: noinfo_2]"},
        {6, "EVENT,c"},
        {0, "EVENT,v"}},
       "[2024/05/03 14:07:09]\r\nIMPORTANT,EVENT,a [objinfo: Common_1]\r\n"
       "WARNING,b [objinfo: noinfo_2]\r\nEVENT,v\r\n\r\n"},
      {"loginsertdt 2: verbose lines carry the time, batches have no time line",
       3,
       2,
       {{1, "EVENT,a"}, {0, "EVENT,v"}, {4, "EVENT,d"}},
       "IMPORTANT,EVENT,a\r\n[2024/05/03 14:07:09] EVENT,v\r\n"},
      {"loginsertdt 0 and loglevel 2: no time line, no verbose lines",
       2,
       0,
       {{0, "EVENT,v"}, {2, "EVENT,b"}, {1, "ERROR,c"}, {3, "EVENT,d"}},
       "EVENT,b\r\nIMPORTANT,ERROR,c\r\n"},
  };
  for (const FormatCase& k : cases) {
    SCOPED_TRACE(k.what);
    Common::ResetForTests();
    for (const auto& f : LogFiles()) fs::remove(f);
    Configure(k.loglevel, k.loginsertdt);
    Common::Init();
    Writer().PauseForTests(true);  // one batch
    for (const auto& [level, text] : k.lines) {
      if (level == 0)
        Common::LogVerbose(text);
      else
        Common::Log(level, text);
    }
    Writer().PauseForTests(false);
    Flush();
    EXPECT_EQ(OnlyFileContent(), kBanner + k.want);
  }
}

TEST_F(LoggingTest, ExceptionLinesAreImportantLines) {
  Common::Init();
  Writer().PauseForTests(true);
  LastOp = 2005;
  Common::LogExternCatch(31, LastOp, "noinfo_7");
  Common::LogCatch(32, 4, "bad thing", "Common", 120, Common::ObjInfo(9));
  LastOp = 0;
  Writer().PauseForTests(false);
  Flush();
  EXPECT_EQ(OnlyFileContent(),
            kBanner + kTime +
                "\r\nIMPORTANT,ERROR, extern catch id: 31, lastoop: 2005 [objinfo: noinfo_7]\r\n"
                "IMPORTANT,ERROR, catch id: 32, lastoop: 4, (msg): bad thing at file: Common "
                "line: 120  [objinfo: Common_9]\r\n\r\n");
}

TEST_F(LoggingTest, ManyThreadsLogIntoWellFormedBatches) {
  Common::Init();
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < kLines; ++n) {
        const std::string text = "EVENT,t" + std::to_string(t) + " n" + std::to_string(n) +
                                 " [objinfo: LoggingTest_" + std::to_string(t) + "]";
        Common::Log(n % 3 == 0 ? 1 : 5, StringEx(std::string_view(text)));
      }
    });
  }
  for (auto& th : threads) th.join();
  Flush();

  const auto records = RecordsOfBatchedFile(OnlyFileContent());
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex record(R"((IMPORTANT,)?EVENT,t(\d) n(\d+) \[objinfo: LoggingTest_(\d)\])");
  std::map<int, int> nextOf;  // each thread's lines arrive complete and in order
  for (const std::string& r : records) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r, m, record)) << r;
    const int t = std::stoi(m[2]), n = std::stoi(m[3]);
    EXPECT_EQ(m[4], m[2]);
    EXPECT_EQ(m[1].matched, n % 3 == 0) << r;
    EXPECT_EQ(n, nextOf[t]) << r;
    nextOf[t] = n + 1;
  }
}

TEST_F(LoggingTest, FileNameModeAndSharedLock) {
  ForwarderIndex = 3;
  Common::Init();
  EXPECT_FALSE(Common::RequestLogFileClose()) << "no file is open before the first write";
  EXPECT_TRUE(Common::GetLogFilePath().IsEmpty());
  Common::Log(1, "EVENT,forwarder line");
  Flush();

  const std::string path = dir_.path() + "/qenfwd3_3_2024_05_03_14_07_09_qen_log.dat";
  ASSERT_EQ(LogFiles(), std::vector<std::string>{path});
  EXPECT_EQ(std::string(Common::GetLogFilePath().View()), path);
  EXPECT_NE(Cmn().LogFile.load(), -1);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Created with 0640 (the umask may only take more away).
  EXPECT_EQ(st.st_mode & 0137, 0u) << std::oct << st.st_mode;
  EXPECT_EQ(st.st_mode & 0600, 0600u) << std::oct << st.st_mode;
  // The writer holds a shared lock: an exclusive lock (the old-log deletion's test) fails.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0);
  close(fd);
}

TEST_F(LoggingTest, QueueFillLimitsByLevelAndTheOnceAMinuteNotice) {
  FakeClock clock(1'000'000);
  FakeClock::Scope scope(clock);
  Configure(10, 1, 16, 4);  // full from 4 lines (level 6+), 8 (4-5), 11 (2-3), 16 (1)
  Common::Init();
  LogThread& w = Writer();
  w.PauseForTests(true);
  auto log = [](int level, const char* text) { Common::Log(level, text); };
  for (int i = 0; i < 4; ++i) log(7, "EVENT,fill");  // below the quarter: nothing tested
  EXPECT_EQ(w.PendingCount(), 4);
  log(7, "EVENT,seven a");  // first full line: becomes the notice
  EXPECT_TRUE(LogQueueFull.load());
  log(7, "EVENT,seven b");  // full again while flagged: dropped
  log(5, "EVENT,five a");   // not full for level 5: clears the flag
  EXPECT_FALSE(LogQueueFull.load());
  log(7, "EVENT,seven c");  // full, but a notice was given within the minute: dropped
  log(4, "EVENT,four a");
  clock.Advance(60'001);
  log(7, "EVENT,seven d");  // a minute later: the notice again
  log(5, "EVENT,five b");   // 8 pending: full for level 5, flagged: dropped
  log(3, "EVENT,three a");  // 8 pending: not full for level 3
  log(3, "EVENT,three b");
  log(3, "EVENT,three c");
  log(3, "EVENT,three d");  // 11 pending: full, within the minute: dropped
  log(1, "EVENT,one a");
  for (int i = 0; i < 4; ++i) log(1, "EVENT,one more");
  EXPECT_EQ(w.PendingCount(), 16);
  clock.Advance(60'001);
  log(1, "EVENT,one full");  // carries the notice and goes on as a level-2 line
  EXPECT_EQ(w.PendingCount(), 17);

  const auto recent = w.RecentLines();
  ASSERT_EQ(recent.size(), 5u);
  for (const std::string& r : recent)
    EXPECT_EQ(r.find("one full"), std::string::npos) << "a level-2 line is not recent";

  w.PauseForTests(false);
  Flush();
  const std::string want = kTime +
                           "\r\nEVENT,fill\r\nEVENT,fill\r\nEVENT,fill\r\nEVENT,fill\r\n"
                           "EVENT, log queue is full\r\n"
                           "EVENT,five a\r\nEVENT,four a\r\n"
                           "EVENT, log queue is full\r\n"
                           "EVENT,three a\r\nEVENT,three b\r\nEVENT,three c\r\n"
                           "IMPORTANT,EVENT,one a\r\n"
                           "IMPORTANT,EVENT,one more\r\nIMPORTANT,EVENT,one more\r\n"
                           "IMPORTANT,EVENT,one more\r\nIMPORTANT,EVENT,one more\r\n"
                           "IMPORTANT,EVENT,one full\r\nEVENT, log queue is full\r\n\r\n";
  EXPECT_EQ(OnlyFileContent(), kBanner + want);
}

TEST_F(LoggingTest, RecentListKeepsAtMost31ImportantLines) {
  Common::Init();
  LogThread& w = Writer();
  for (int i = 0; i < 31; ++i)
    Common::Log(1, StringEx(std::string_view("EVENT,imp " + std::to_string(i))));
  Common::Log(2, "EVENT,not important");
  auto recent = w.RecentLines();
  ASSERT_EQ(recent.size(), 31u);
  EXPECT_EQ(recent.front(), kTime + " IMPORTANT,EVENT,imp 0");
  EXPECT_EQ(recent.back(), kTime + " IMPORTANT,EVENT,imp 30");

  Common::Log(1, "EVENT,imp 31");  // the 32nd empties the list first
  recent = w.RecentLines();
  ASSERT_EQ(recent.size(), 1u);

  EXPECT_EQ(std::string(w.TakeRecent().View()), kTime + " IMPORTANT,EVENT,imp 31\r\n");
  EXPECT_TRUE(w.TakeRecent().IsEmpty()) << "\"logs\" empties the list";
}

// The orderly stop: what is queued before and after StopRequested (the stop's own lines, such
// as "EVENT,destroy.") reaches the file when logging stops; nothing does afterwards.
TEST_F(LoggingTest, StopWritesWhatIsQueuedAndNothingAfter) {
  Common::Init();
  Common::Log(1, "EVENT,before");
  Flush();

  Writer().PauseForTests(true);
  Common::Log(1, "EVENT,queued");
  StopRequested = true;
  Common::Log(1, "EVENT,after the stop request");
  Common::LogVerbose("EVENT,verbose after the stop request");
  EXPECT_EQ(Writer().PendingCount(), 3);
  Writer().PauseForTests(false);
  Common::StopLogging();
  EXPECT_EQ(Cmn().LogWriter.load(), nullptr);
  EXPECT_TRUE(AppTerminating.load());
  const std::string stopped = OnlyFileContent();
  for (const char* line : {"EVENT,before", "EVENT,queued", "EVENT,after the stop request",
                           "EVENT,verbose after the stop request"}) {
    EXPECT_NE(stopped.find(line), std::string::npos) << line;
  }

  Common::Log(1, "EVENT,after stop logging");
  Common::WriteLogFile("EVENT,written directly\r\n");
  // A close request after the stop opens no new file.
  EXPECT_TRUE(Common::RequestLogFileClose());
  Common::ApplyLogFileRequests();
  EXPECT_EQ(Cmn().LogFile.load(), -1);
  Common::Shutdown();
  EXPECT_EQ(Cmn().LogFile.load(), -1);
  EXPECT_EQ(OnlyFileContent(), stopped);
}

// A log thread that cannot write holds the stop up for about two seconds, not longer.
TEST_F(LoggingTest, StopWaitsForTheQueueOnlyABoundedTime) {
  Common::Init();
  Writer().PauseForTests(true);
  Common::Log(1, "EVENT,stuck");
  const auto start = std::chrono::steady_clock::now();
  Common::StopLogging();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(AppTerminating.load());
}

TEST_F(LoggingTest, CloseRequestStartsANewFileWithItsBanner) {
  Common::Init();
  Common::Log(1, "EVENT,first file");
  Flush();
  const std::string first = dir_.path() + "/qen_2024_05_03_14_07_09_qen_log.dat";
  ASSERT_EQ(LogFiles(), std::vector<std::string>{first});

  g_now = Common::MakeDateTime(2024, 5, 3, 14, 7, 10);
  std::thread admin([] { EXPECT_TRUE(Common::RequestLogFileClose()); });
  admin.join();
  // The log thread acts on the request before its next write, not before.
  EXPECT_NE(Cmn().LogFile.load(), -1);
  Common::Log(1, "EVENT,second file");
  Flush();

  const std::string second = dir_.path() + "/qen_2024_05_03_14_07_10_qen_log.dat";
  ASSERT_EQ(LogFiles(), (std::vector<std::string>{first, second}));
  EXPECT_EQ(qentest::ReadFile(first), kBanner + kTime + "\r\nIMPORTANT,EVENT,first file\r\n\r\n");
  EXPECT_EQ(qentest::ReadFile(second),
            kBanner + "[2024/05/03 14:07:10]\r\nIMPORTANT,EVENT,second file\r\n\r\n");
  EXPECT_EQ(std::string(Common::GetLogFilePath().View()), second);
  // The old file was closed (its lock is gone), the new one is held.
  for (const auto& [path, held] : {std::pair{first, false}, std::pair{second, true}}) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB) == -1, held) << path;
    close(fd);
  }
}

TEST_F(LoggingTest, CloseRequestsWhileThreadsLogLoseNoLine) {
  Common::Init();
  constexpr int kThreads = 3;
  constexpr int kMinLines = 300;
  constexpr int kMinAccepted = 5;  // close requests made while a file was open
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0};
  std::thread renamer([&] {
    int second = 10;
    while (!done) {
      g_now = Common::MakeDateTime(2024, 5, 3, 14, 8, second++ % 60);
      if (Common::RequestLogFileClose()) ++accepted;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<int> logged(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &logged, &accepted] {
      // Logging goes on until several requests met an open file, so that files change
      // under the running writers whatever the scheduling.
      for (int n = 0; n < kMinLines || accepted < kMinAccepted; ++n) {
        Common::Log(5, StringEx(std::string_view("EVENT,t" + std::to_string(t) + " n" +
                                                 std::to_string(n))));
        logged[t] = n + 1;
        if (n % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  renamer.join();
  Flush();

  const auto files = LogFiles();
  EXPECT_GT(files.size(), 1u);
  std::map<std::string, int> seen;
  for (const std::string& f : files) {
    const std::string content = qentest::ReadFile(f);
    // Every file starts with its banner; a reused name holds a banner per opening.
    ASSERT_EQ(content.substr(0, kBanner.size()), kBanner) << f;
    for (const std::string& line : SplitLines(content))
      if (line.starts_with("EVENT,")) ++seen[line];
  }
  size_t total = 0;
  for (int n : logged) total += static_cast<size_t>(n);
  EXPECT_EQ(seen.size(), total);
  for (const auto& [line, count] : seen) EXPECT_EQ(count, 1) << line;
}

TEST_F(LoggingTest, DesktopMirrorTakesEveryWrittenTextUpTo1000) {
  Common::EnableLogMirror();
  Common::ResetForTests();  // the mirror is made by the first Init of the "process"
  Common::Init();
  ASSERT_NE(Cmn().FormLogLines.load(), nullptr);
  ASSERT_NE(Cmn().FormLogsMutex.load(), nullptr);
  Writer().PauseForTests(true);
  Common::Log(1, "EVENT,a");
  Common::Log(3, "EVENT,b");
  Writer().PauseForTests(false);
  Flush();
  std::vector<std::string> taken;
  ASSERT_TRUE(Common::TakeMirroredLines(taken));
  EXPECT_EQ(taken,
            (std::vector<std::string>{kTime + "\r\n", "IMPORTANT,EVENT,a\r\nEVENT,b\r\n\r\n"}));
  EXPECT_FALSE(Common::TakeMirroredLines(taken)) << "the list was emptied";

  // The window does not drain: the mirror stops at 1000 texts, the file gets them all.
  Writer().PauseForTests(true);  // the test thread stands in for the log thread
  for (int i = 0; i < 1005; ++i) Common::WriteLogFile("x\r\n");
  taken.clear();
  ASSERT_TRUE(Common::TakeMirroredLines(taken));
  EXPECT_EQ(taken.size(), 1000u);
  const std::string content = OnlyFileContent();
  EXPECT_EQ(std::count(content.begin(), content.end(), 'x'), 1005);
  Writer().PauseForTests(false);
}

}  // namespace
