// Common: start values, Init and the counter windows, the thread registry, the life-cycle
// flags, the time texts and the exception lines.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "config/Config.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "foundation/LogThread.h"
#include "foundation/TTListEx.h"
#include "foundation/ThreadData.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "support/FakeClock.h"
#include "support/TestEnv.h"

namespace {

using qentest::FakeClock;

// Each test runs against a fresh temporary folder set as the program folder. ResetForTests runs
// both before and after it, so flags, the log thread and the registry left by one test do not
// reach the next. TearDown also clears the folder override.
class CommonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Common::SetProgramFolderForTests(dir_.path());
    Common::ResetForTests();
  }
  void TearDown() override {
    Common::ResetForTests();
    Common::SetProgramFolderForTests("");
  }
  qentest::TempDir dir_;
};

// The FakeClock scope fixes the tick at 77777 while the object is built. The tick fields the
// constructor fills can then be checked against that exact value, apart from the fields only Init
// sets.
TEST_F(CommonTest, ConstructorSetsStartValues) {
  FakeClock clock(77777);
  FakeClock::Scope scope(clock);
  Common c;
  EXPECT_EQ(c.LogWriter.load(), nullptr);
  for (auto* f : {&c.GlobalAsr, &c.GlobalAcd, &c.GlobalPdd, &c.ReferenceAsr, &c.ReferenceAcd,
                  &c.ReferencePdd})
    EXPECT_EQ(f->load(), -1);
  EXPECT_FALSE(c.NoAnswerRaised.load());
  EXPECT_EQ(c.NewObjects.load(), 1);
  EXPECT_EQ(c.MinPriority.load(), 0);
  EXPECT_EQ(c.StartTick.load(), 77777u);
  EXPECT_EQ(c.LastAnswerTick.load(), 77777u);
  EXPECT_EQ(c.LastGoodAnswerTick.load(), 77777u);
  // Only Init sets these.
  EXPECT_EQ(c.LastEvaluationTick.load(), 0u);
  EXPECT_EQ(c.InitTick.load(), 0u);
  EXPECT_EQ(c.PacketsAllStart.load(), 0u);
  EXPECT_TRUE(c.CheckLogSize.load());
  EXPECT_FALSE(c.ShutdownDone.load());
  EXPECT_EQ(c.LogFile.load(), -1);
  EXPECT_EQ(c.ServiceName, "qensrv");
  ASSERT_NE(c.ThreadRegistry.load(), nullptr);
  EXPECT_EQ(c.ThreadRegistry.load()->Count(), 0);
  EXPECT_DOUBLE_EQ(c.StartTime.load(), 0.0);
}

// With loglevel 10, a level-1 message passes the level filter, yet LogWriter stays null: logging
// before Init creates no writer. The shared config level is put back to 1 so later tests are not
// affected.
TEST_F(CommonTest, LoggingBeforeInitIsDropped) {
  Cfg().loglevel = 10;
  Common::Log(1, "EVENT,before init");
  EXPECT_EQ(Cmn().LogWriter.load(), nullptr);
  Cfg().loglevel = 1;
}

// The first Init runs at tick 5000 and the second after Advance(1234), at 6234. Every reset tick
// must therefore equal 6234, which proves it took the latest Init's tick and not the first. The
// log thread pointer must stay the same object.
TEST_F(CommonTest, InitRestartsWindowsAndCountersButMakesOneLogThread) {
  FakeClock clock(5000);
  FakeClock::Scope scope(clock);
  Common& c = Cmn();
  Common::Init();
  LogThread* first = c.LogWriter.load();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(LogThreadCreated.load());

  // These counters are set to 9 so the second Init can be seen clearing them to zero. The fields
  // set after the comment keep their values through Init.
  c.PacketsAllCount = 9;
  c.CallsLastCount = 9;
  c.BytesAllGlobal = 9;
  c.Overflows = 9;
  c.MessageCounts[10] = 9;
  c.MemoryMb = 9;
  c.ActiveCalls = 9;
  // Left alone by Init.
  c.GlobalAsr = 55;
  c.SelfCheckSentTick = 42;
  c.RebalanceUntilTick = 43;
  c.SrvChooseKept = 44;
  clock.Advance(1234);

  Common::Init();
  EXPECT_EQ(c.LogWriter.load(), first) << "a second Init makes no second log thread";
  for (auto* t : {&c.LastEvaluationTick, &c.LastAnswerTick, &c.LastGoodAnswerTick, &c.InitTick,
                  &c.PacketsAllStart, &c.PacketsLastStart, &c.ClientPacketsLastStart, &c.StartTick,
                  &c.CallsAllStart, &c.CallsLastStart, &c.RegsAllStart, &c.RegsLastStart,
                  &c.BytesLastStart, &c.BytesAllStart, &c.CountersResetTick})
    EXPECT_EQ(t->load(), 6234u);
  EXPECT_EQ(c.PacketsAllCount.load(), 0u);
  EXPECT_EQ(c.CallsLastCount.load(), 0u);
  EXPECT_EQ(c.BytesAllGlobal.load(), 0u);
  EXPECT_EQ(c.Overflows.load(), 0u);
  EXPECT_EQ(c.MessageCounts[10].load(), 0u);
  EXPECT_EQ(c.MemoryMb.load(), 0);
  EXPECT_EQ(c.ActiveCalls.load(), 0u);
  EXPECT_EQ(c.GlobalAsr.load(), 55);
  EXPECT_EQ(c.SelfCheckSentTick.load(), 42u);
  EXPECT_EQ(c.RebalanceUntilTick.load(), 43u);
  EXPECT_EQ(c.SrvChooseKept.load(), 44);
  // StartTime comes from the real wall clock, not the FakeClock, so only a lower bound can be
  // checked.
  EXPECT_GT(c.StartTime.load(), Common::MakeDateTime(2020, 1, 1, 0, 0, 0));
}

// Each case runs once at tick 1,000,000. All-time: 4,194,967,294 becomes 4,194,967,295 and stays,
// but a count already at 4,194,967,295 restarts with start = now and count = 0. Ten-minute: age =
// 1,000,000 − 400,000 = 600,000 still counts, while 1,000,000 − 399,999 = 600,001 restarts.
TEST_F(CommonTest, CounterWindows) {
  FakeClock clock(1'000'000);
  FakeClock::Scope scope(clock);
  struct Case {
    const char* what;
    bool allTime;
    uint32_t start, count;
    uint32_t wantStart, wantCount;
  };
  const Case cases[] = {
      {"all-time counts", true, 5, 10, 5, 11},
      {"all-time 4,194,967,295 stays", true, 5, 4194967294u, 5, 4194967295u},
      {"all-time past the limit restarts", true, 5, 4194967295u, 1'000'000, 0},
      {"ten-minute window at 600,000 ms counts", false, 400'000, 3, 400'000, 4},
      {"ten-minute window older than 600,000 ms restarts", false, 399'999, 3, 1'000'000, 0},
  };
  for (const Case& k : cases) {
    std::atomic<uint32_t> start{k.start}, count{k.count};
    if (k.allTime)
      Common::CountAllTime(start, count);
    else
      Common::CountTenMinutes(start, count);
    EXPECT_EQ(start.load(), k.wantStart) << k.what;
    EXPECT_EQ(count.load(), k.wantCount) << k.what;
  }

  // Ages are unsigned differences: a window started before the tick wrapped still counts.
  clock.Set(100);
  std::atomic<uint32_t> start{0xFFFFFF00u}, count{3};
  Common::CountTenMinutes(start, count);
  EXPECT_EQ(start.load(), 0xFFFFFF00u);
  EXPECT_EQ(count.load(), 4u);

  // Two decrements from 1 end at 0, not at 4294967295: the second call leaves a zero counter as it
  // is.
  std::atomic<uint32_t> calls{1};
  Common::DecrementNotBelowZero(calls);
  Common::DecrementNotBelowZero(calls);
  EXPECT_EQ(calls.load(), 0u);
}

TEST_F(CommonTest, RegistryKeepsThreadsInOrderWithTheirIdsAndNames) {
  TTListEx* reg = Cmn().ThreadRegistry.load();
  ASSERT_NE(reg, nullptr);
  // The registry may already hold entries, so the new entries are found at offsets from the count
  // taken here. New entries are appended in registration order.
  const int before = reg->Count();
  int marker = 0;
  Common::RegisterThread(&marker, "tester1");
  pid_t plainTid = 0;
  std::atomic<bool> release{false};
  std::atomic<bool> registered{false};
  // The thread registers with a null thread pointer, then spins until release. Its tid stays alive
  // while the main thread reads its CPU times. The registered flag keeps the count check from
  // racing the registration.
  std::thread plain([&] {
    plainTid = plat::GetTid();
    Common::RegisterThread(nullptr, "msockworker1");
    registered = true;
    while (!release) std::this_thread::yield();
  });
  while (!registered) std::this_thread::yield();

  ASSERT_EQ(reg->Count(), before + 2);
  auto* a = reg->ItemAs<ThreadData>(before);
  auto* b = reg->ItemAs<ThreadData>(before + 1);
  EXPECT_EQ(a->Name, "tester1");
  EXPECT_EQ(a->Thread, &marker);
  EXPECT_EQ(a->ThreadId, plat::GetTid());
  EXPECT_EQ(b->Name, "msockworker1");
  EXPECT_EQ(b->Thread, nullptr);
  EXPECT_EQ(b->ThreadId, plainTid);
  // Another thread reads the registered thread's processor times through the entry.
  double user = -1, kernel = -1;
  EXPECT_TRUE(b->CpuTimes(user, kernel));
  EXPECT_GE(user, 0.0);
  EXPECT_GE(kernel, 0.0);
  release = true;
  plain.join();
  // Once the thread is joined, its entry can no longer read times: CpuTimes returns false and
  // zeroes the outputs.
  EXPECT_FALSE(b->CpuTimes(user, kernel)) << "the thread has ended";
  EXPECT_EQ(user, 0.0);
}

// StopLogging raises StopRequested and AppTerminating and drops the log thread. Shutdown then
// frees the registry, marks ShutdownDone and leaves LogFile at -1. A second Shutdown, and
// RegisterThread without a registry, do nothing.
TEST_F(CommonTest, StopLoggingAndShutdown) {
  Common& c = Cmn();
  Common::Init();
  ASSERT_NE(c.LogWriter.load(), nullptr);
  Common::StopLogging();
  EXPECT_TRUE(StopRequested.load());
  EXPECT_TRUE(AppTerminating.load());
  EXPECT_EQ(c.LogWriter.load(), nullptr);

  Common::Shutdown();
  EXPECT_TRUE(c.ShutdownDone.load());
  EXPECT_EQ(c.ThreadRegistry.load(), nullptr);
  EXPECT_EQ(c.LogFile.load(), -1);
  Common::RegisterThread(nullptr, "late");  // no registry: nothing, no crash
  Common::Shutdown();                       // second call: nothing
  EXPECT_EQ(c.ThreadRegistry.load(), nullptr);

  // A later Init (desktop buttons) neither revives the registry nor the log thread.
  Common::Init();
  // Init clears ShutdownDone again, but it recreates neither the registry nor the log thread, and
  // StopRequested stays set.
  EXPECT_FALSE(c.ShutdownDone.load());
  EXPECT_EQ(c.ThreadRegistry.load(), nullptr);
  EXPECT_EQ(c.LogWriter.load(), nullptr);
  EXPECT_TRUE(StopRequested.load());
}

// A DateTime counts days from 1899/12/30, with the fraction as the time of day. So 0.0 gives
// midnight of that date, and 45415.5 gives 2024/05/03 at noon. The ms flag appends a comma and
// three digits, padded so that 5 prints as 005.
TEST_F(CommonTest, FormatTimeAndFileTimestamp) {
  struct Case {
    Common::DateTime value;
    bool ms;
    const char* want;
  };
  const Case cases[] = {
      {Common::MakeDateTime(2024, 5, 3, 14, 7, 9), false, "2024/05/03 14:07:09"},
      {Common::MakeDateTime(2024, 5, 3, 14, 7, 9, 5), true, "2024/05/03 14:07:09,005"},
      {Common::MakeDateTime(1999, 12, 31, 23, 59, 59, 999), true, "1999/12/31 23:59:59,999"},
      {Common::MakeDateTime(2000, 2, 29, 0, 0, 0), false, "2000/02/29 00:00:00"},
      {Common::MakeDateTime(2038, 1, 19, 3, 14, 8), false, "2038/01/19 03:14:08"},
      {0.0, false, "1899/12/30 00:00:00"},
      {45415.5, false, "2024/05/03 12:00:00"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(std::string(Common::FormatTime(k.value, k.ms).View()), k.want);

  // SetNowForTests replaces Now. FileTimestamp joins the fields with underscores and leaves out
  // the 321 milliseconds. Passing nullptr restores the real clock for the checks that follow.
  Common::SetNowForTests([] { return Common::MakeDateTime(2024, 5, 3, 14, 7, 9, 321); });
  EXPECT_EQ(std::string(Common::FileTimestamp().View()), "2024_05_03_14_07_09");
  Common::SetNowForTests(nullptr);
  // The real clock: a plausible local time of today.
  EXPECT_TRUE(std::regex_match(std::string(Common::FormatTime(Common::Now(), true).View()),
                               std::regex(R"(20\d\d/\d\d/\d\d \d\d:\d\d:\d\d,\d\d\d)")));
}

TEST_F(CommonTest, ExceptionLines) {
  // The thread's socket error is set to 0 first, so the first two lines carry no lasterr part.
  plat::SetLastSocketError(0);
  EXPECT_EQ(std::string(Common::CatchText(12, 2004, "boom", "Router", 77, "Router 1 5").View()),
            "ERROR, catch id: 12, lastoop: 2004, (msg): boom at file: Router line: 77  "
            "[objinfo: Router 1 5]");
  EXPECT_EQ(std::string(Common::ExternCatchText(12, 0, "noinfo_3").View()),
            "ERROR, extern catch id: 12, lastoop: 0 [objinfo: noinfo_3]");

  // The thread's last socket error is printed and then cleared.
  plat::SetLastSocketError(plat::kErrConnectionRefused);
  // With a nonzero socket error, CatchText adds "lasterr:", the numeric code and a text before
  // objinfo, and then sets the thread's error back to 0.
  const std::string line(Common::CatchText(7, 1, "x", "LSocket", 9, "t").View());
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(ERROR, catch id: 7, lastoop: 1, \(msg\): x )"
                                                R"(at file: LSocket line: 9 lasterr: 10061 .+ )"
                                                R"(\[objinfo: t\])")))
      << line;
  EXPECT_EQ(plat::LastSocketError(), 0);
}

// The result is lowercase hex of the given bytes. The three-byte text with a zero byte in the
// middle shows that the stored length is used, not the first zero.
TEST_F(CommonTest, Md5HexOfTheTextsBytes) {
  EXPECT_EQ(std::string(Common::Md5Hex("").View()), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(std::string(Common::Md5Hex("abc").View()), "900150983cd24fb0d6963f7d28e17f72");
  // Zero bytes inside the text count.
  EXPECT_EQ(std::string(Common::Md5Hex(StringEx("a\0b", 3)).View()),
            "70350f6027bce3713f6b76473084309b");
}

// ProgramFolder ends with '/'. The log file name is the folder, then "qen_", the file timestamp
// and "_qen_log.dat". With ForwarderIndex 3 the prefix becomes "qenfwd3_3_". ForwarderIndex is
// global, so it is set back to 0.
TEST_F(CommonTest, ProgramFolderOverrideAndLogFileNames) {
  EXPECT_EQ(std::string(Common::ProgramFolder().View()), dir_.path() + "/");
  Common::SetNowForTests([] { return Common::MakeDateTime(2024, 5, 3, 14, 7, 9); });
  EXPECT_EQ(std::string(Common::BuildLogFilePath().View()),
            dir_.path() + "/qen_2024_05_03_14_07_09_qen_log.dat");
  ForwarderIndex = 3;
  EXPECT_EQ(std::string(Common::BuildLogFilePath().View()),
            dir_.path() + "/qenfwd3_3_2024_05_03_14_07_09_qen_log.dat");
  ForwarderIndex = 0;
  Common::SetNowForTests(nullptr);

  // Without an override: the folder of the running executable.
  Common::SetProgramFolderForTests("");
  // With no override, the folder is the running executable's own, so it cannot contain the
  // temporary folder's path.
  const std::string folder(Common::ProgramFolder().View());
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(folder.find(dir_.path()), std::string::npos);
}

}  // namespace
