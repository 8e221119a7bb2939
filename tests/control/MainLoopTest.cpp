// The main thread's steps driven by hand with a fake clock: the evaluation-cycle timing, the
// heartbeat, the daily and hourly duties, the traffic windows, router replacement, the bind
// attempts, Stop, and the command line.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "control/LMThread.h"
#include "foundation/AsyncTasks.h"
#include "foundation/Common.h"
#include "router/Router.h"
#include "support/FakeClock.h"
#include "support/TestEnv.h"
#include "udp/LSocket.h"

namespace {

// Durations in milliseconds of GetTick(): kHour is 3,600,000 and kDay 86,400,000.
constexpr uint32_t kHour = 3600000;
constexpr uint32_t kDay = 86400000;

// The fake clock of the whole program (the log thread reads it too): installed once, never
// destroyed.
qentest::FakeClock& Clock() {
  // Starting at 50,000,000 ms keeps every GetTick() - age in these tests from wrapping below zero:
  // 50,000,000 - (3 * kHour + 1) leaves 39,199,999.
  static qentest::FakeClock* const clock = new qentest::FakeClock(50'000'000);
  return *clock;
}

qentest::TempDir* g_dir = nullptr;

class MainEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    // Set before Common::Init, so that everything Init starts already sees the fake clock.
    plat::SetClock(&Clock());
    g_dir = new qentest::TempDir();
    Common::SetProgramFolderForTests(g_dir->path());
    Cfg().SetSettingsPathForTests(g_dir->File("qen.ini"));
    Common::Init();
    // Set after Init and shared by every test of the file; the ini written by the last test
    // repeats loglevel=5 and quickstop=2, so Cfg().Load() there leaves these two as they are.
    Cfg().loglevel = 5;
    Cfg().quickstop = 2;
    Cfg().socktimeout = 200;
  }
  void TearDown() override {
    Common::ResetForTests();
    delete g_dir;
    g_dir = nullptr;
  }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new MainEnv);

std::string StatusFile() { return g_dir->File("servicestatus.dat"); }

// Each test starts with a quiet main thread object and settings for hand driving.
class MainLoopTest : public ::testing::Test {
 protected:
  // The fields reset here are the ones some test changes, so each test starts from the same
  // settings whatever ran before it.
  void SetUp() override {
    Cfg().serverstatival = 5000;
    Cfg().deloldlogfiles = 0;
    Cfg().blockip = "";
    ForwarderIndex = 0;
    // A heartbeat written by an earlier test would otherwise still be read by the checks of the
    // status file.
    std::remove(StatusFile().c_str());
    main_ = std::make_unique<LMThread>();
    // The evaluation period counts from here: with serverstatival 5000, a cycle is due after 5,000
    // ms of fake time and not after 4,999.
    Cmn().LastEvaluationTick = GetTick();
  }
  void TearDown() override {
    main_.reset();
    ForwarderIndex = 0;
  }
  std::unique_ptr<LMThread> main_;
};

// --- evaluation cycles and the heartbeat ---

TEST_F(MainLoopTest, CycleIsDueOncePeriodHasPassed) {
  Clock().Advance(4999);
  EXPECT_FALSE(main_->EvaluationDue());
  main_->MainLoopPass();
  // The status file was removed in SetUp, so any content here could only come from this pass,
  // which ran no cycle.
  EXPECT_FALSE(qentest::ReadFile(StatusFile()).size()) << "heartbeat outside a cycle";

  Clock().Advance(1);
  EXPECT_TRUE(main_->EvaluationDue());
  main_->MainLoopPass();
  // The next period counts from the end of the cycle; the heartbeat carries the tick.
  EXPECT_EQ(GetTick(), Cmn().LastEvaluationTick.load());
  EXPECT_FALSE(main_->EvaluationDue());
  const std::string status = qentest::ReadFile(StatusFile());
  // rfind(..., 0) == 0 means the status text starts with these three CRLF lines, the last being
  // the current tick.
  EXPECT_EQ(0u, status.rfind("monitoring\r\nOK\r\n" + std::to_string(GetTick()) + "\r\n", 0))
      << status;
}

TEST_F(MainLoopTest, NoCycleInForwarderOrWhileStopping) {
  // 10,000 ms is twice the period, so only the forwarder index and the Stopping state can keep the
  // cycle from being due.
  Clock().Advance(10000);
  ForwarderIndex = 3;
  EXPECT_FALSE(main_->EvaluationDue());
  ForwarderIndex = 0;
  main_->State = LMThreadState::Stopping;
  EXPECT_FALSE(main_->EvaluationDue());
}

TEST_F(MainLoopTest, MissingPeriodCountsAsNinetySeconds) {
  // With no period set, 90,000 ms count: 89,999 ms is not enough, one more millisecond is.
  Cfg().serverstatival = 0;
  Clock().Advance(89999);
  EXPECT_FALSE(main_->EvaluationDue());
  Clock().Advance(1);
  EXPECT_TRUE(main_->EvaluationDue());
}

TEST_F(MainLoopTest, SelfCheckCountStopsAtThree) {
  // Each pass comes 5,000 ms after the last cycle, so all five run a cycle, yet the counter ends
  // at 3.
  for (int i = 0; i < 5; ++i) {
    Clock().Advance(5000);
    main_->MainLoopPass();
  }
  EXPECT_EQ(3, EvaluationCycles.load());
}

// --- hourly duty ---

TEST_F(MainLoopTest, HourlyDutyRunsOnlyInsideCyclesAfterAnHour) {
  Cfg().serverstatival = 2 * kHour;  // no cycle in the first hour
  // Cleared first so that the duty setting it again can be seen; blockip is set for the same
  // reason.
  Cmn().CheckLogSize = false;
  Cfg().blockip = "10.1.2.3";
  const uint32_t hourly = main_->HourlyTick.load();

  Clock().Advance(kHour + 1);
  // The clock is past an hour, but with a two-hour period no cycle is due, and the hourly duty
  // runs only inside one.
  main_->MainLoopPass();  // no cycle due: the hourly duty waits
  EXPECT_EQ(hourly, main_->HourlyTick.load());
  EXPECT_EQ("10.1.2.3", Cfg().blockip.Str());

  // Called directly, the duty skips the cycle check; over an hour since HourlyTick, it moves
  // HourlyTick to now, sets CheckLogSize and clears blockip.
  main_->HourlyDuty();
  EXPECT_EQ(GetTick(), main_->HourlyTick.load());
  EXPECT_TRUE(Cmn().CheckLogSize.load());
  EXPECT_TRUE(Cfg().blockip.IsEmpty());

  // Exactly one hour later is not "more than an hour".
  Cfg().blockip = "10.1.2.4";
  // Exactly 3,600,000 ms after the last run, the duty does nothing, so the new blockip survives.
  Clock().Advance(kHour);
  main_->HourlyDuty();
  EXPECT_EQ("10.1.2.4", Cfg().blockip.Str());
}

struct StaleCallsCase {
  const char* name;
  uint32_t active;
  uint32_t connected;
  // How many milliseconds before now the last call started.
  uint32_t lastCallAge;
  bool zeroed;
};

void PrintTo(const StaleCallsCase& c, std::ostream* os) { *os << c.name; }

class StaleCallsTest : public MainLoopTest, public ::testing::WithParamInterface<StaleCallsCase> {};

TEST_P(StaleCallsTest, HourlyDutyZeroesCallCountersAfterThreeQuietHours) {
  const StaleCallsCase& c = GetParam();
  // Over an hour later, so that the hourly duty runs at all.
  Clock().Advance(kHour + 1);
  Common& cmn = Cmn();
  cmn.ActiveCalls = c.active;
  cmn.ConnectedCalls = c.connected;
  cmn.LastCallStartTick = GetTick() - c.lastCallAge;
  main_->HourlyDuty();
  EXPECT_EQ(c.zeroed ? 0u : c.active, cmn.ActiveCalls.load());
  EXPECT_EQ(c.zeroed ? 0u : c.connected, cmn.ConnectedCalls.load());
}

// The counters are zeroed only when the last call began more than three hours ago (10,800,001 ms)
// and one of them is not zero; 10,800,000 ms is not enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, StaleCallsTest,
    ::testing::Values(StaleCallsCase{"StuckForThreeHours", 1, 1, 3 * kHour + 1, true},
                      StaleCallsCase{"OnlyConnectedStuck", 0, 2, 3 * kHour + 1, true},
                      StaleCallsCase{"CallTwoHoursAgo", 1, 1, 2 * kHour, false},
                      StaleCallsCase{"ExactlyThreeHours", 1, 0, 3 * kHour, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- daily duty ---

TEST_F(MainLoopTest, DailyDutyDeletesOldLogFilesOncePerDay) {
  const std::string old = g_dir->File("qen_2020_01_01_00_00_00_qen_log.dat");
  auto makeOld = [&] {
    qentest::WriteFile(old, "old\r\n");
    // utimes sets the file ten days back, making it an old log file by its age.
    timeval times[2] = {{time(nullptr) - 10 * 86400, 0}, {time(nullptr) - 10 * 86400, 0}};
    ASSERT_EQ(0, utimes(old.c_str(), times));
  };
  makeOld();

  Clock().Advance(kDay + 1);
  // This run leaves DailyTick where it was: the call at the same time just below still counts as a
  // new day and deletes.
  main_->DailyDuty();  // deloldlogfiles 0: switched off
  // The deletion runs as an async task, so the check waits up to 5,000 ms for all tasks to end.
  ASSERT_TRUE(AsyncTasks::JoinAll(5000));
  // ReadFile gives an empty text for a file that is gone, so a non-empty text means the file is
  // still there.
  EXPECT_FALSE(qentest::ReadFile(old).empty());

  Cfg().deloldlogfiles = 2;
  main_->DailyDuty();
  ASSERT_TRUE(AsyncTasks::JoinAll(5000));
  EXPECT_TRUE(qentest::ReadFile(old).empty()) << "old log file kept";
  EXPECT_EQ(GetTick(), main_->DailyTick.load());

  // Within the same day nothing runs again.
  makeOld();
  // Exactly one day after the last run is not yet a new day, so the fresh old file stays.
  Clock().Advance(kDay);
  main_->DailyDuty();
  ASSERT_TRUE(AsyncTasks::JoinAll(5000));
  EXPECT_FALSE(qentest::ReadFile(old).empty());
  std::remove(old.c_str());
}

// --- traffic windows ---

struct WindowCase {
  const char* name;
  // Ages are milliseconds before now, when each window started; the counts are values put into the
  // counters.
  uint32_t clientAge, clientCount;
  uint32_t bytesAge, bytesMain, bytesGlobal;
  uint32_t totalGlobal;
  bool clientReset, bytesReset, totalReset;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class TrafficWindowsTest : public MainLoopTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(TrafficWindowsTest, ResetCountersRestartsOldOrFullWindows) {
  const WindowCase& c = GetParam();
  Common& cmn = Cmn();
  const uint32_t now = GetTick();
  cmn.ClientPacketsLastStart = now - c.clientAge;
  cmn.ClientPacketsLastCount = c.clientCount;
  cmn.BytesLastStart = now - c.bytesAge;
  cmn.BytesLastMain = c.bytesMain;
  cmn.BytesLastGlobal = c.bytesGlobal;
  // Belongs to the byte window, so it is zeroed only when that window restarts.
  cmn.BytesLastMainData = 7;
  // The total is young, so only its count can make it restart.
  cmn.BytesAllStart = now - 1;
  cmn.BytesAllMain = 9;
  cmn.BytesAllGlobal = c.totalGlobal;

  // Each window restarts on its own: counters to 0 and its start to now.
  main_->ResetCounters();

  EXPECT_EQ(c.clientReset ? 0u : c.clientCount, cmn.ClientPacketsLastCount.load());
  EXPECT_EQ(c.clientReset ? now : now - c.clientAge, cmn.ClientPacketsLastStart.load());
  EXPECT_EQ(c.bytesReset ? 0u : c.bytesMain, cmn.BytesLastMain.load());
  EXPECT_EQ(c.bytesReset ? 0u : c.bytesGlobal, cmn.BytesLastGlobal.load());
  EXPECT_EQ(c.bytesReset ? 0u : 7u, cmn.BytesLastMainData.load());
  EXPECT_EQ(c.bytesReset ? now : now - c.bytesAge, cmn.BytesLastStart.load());
  EXPECT_EQ(c.totalReset ? 0u : 9u, cmn.BytesAllMain.load());
  EXPECT_EQ(c.totalReset ? 0u : c.totalGlobal, cmn.BytesAllGlobal.load());
  EXPECT_EQ(c.totalReset ? now : now - 1, cmn.BytesAllStart.load());
}

// A count equal to kLimit is kept; kLimit + 1 restarts its window.
constexpr uint32_t kLimit = 2694967295u;
// 600,000 ms: a window of exactly that age is kept, one a millisecond older restarts.
constexpr uint32_t kTen = 600000;

INSTANTIATE_TEST_SUITE_P(
    Cases, TrafficWindowsTest,
    ::testing::Values(
        WindowCase{"AllYoung", kTen, kLimit, kTen, kLimit, kLimit, kLimit, false, false, false},
        WindowCase{"ClientWindowOld", kTen + 1, 5, 0, 1, 1, 1, true, false, false},
        WindowCase{"ClientCountFull", 0, kLimit + 1, 0, 1, 1, 1, true, false, false},
        WindowCase{"ByteWindowOld", 0, 5, kTen + 1, 1, 1, 1, false, true, false},
        WindowCase{"MainBytesFull", 0, 5, 0, kLimit + 1, 1, 1, false, true, false},
        WindowCase{"AllBytesFull", 0, 5, 0, 1, kLimit + 1, 1, false, true, false},
        WindowCase{"TotalFull", 0, 5, 0, 1, 1, kLimit + 1, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainLoopTest, LoopResetsWindowsBetweenCyclesOnlyNearOverflow) {
  Common& cmn = Cmn();
  // Old enough to restart inside a cycle, yet no cycle is due here, so age alone changes nothing.
  cmn.BytesLastStart = GetTick() - kTen - 1;  // old, but not near overflow
  cmn.BytesLastGlobal = 5;
  cmn.BytesAllGlobal = 3694967295u;
  // Between cycles, 3,694,967,295 in the total is still kept.
  main_->MainLoopPass();
  EXPECT_EQ(5u, cmn.BytesLastGlobal.load());

  // One more byte, and the pass restarts the byte window and the total.
  cmn.BytesAllGlobal = 3694967296u;
  main_->MainLoopPass();
  EXPECT_EQ(0u, cmn.BytesLastGlobal.load());
  EXPECT_EQ(0u, cmn.BytesAllGlobal.load());
}

// --- router replacement ---

TEST_F(MainLoopTest, LoopReplacesTheRouterThatAskedForIt) {
  // Two routers, so the test can show that only the one asking for it is replaced.
  main_->CreateRouters(2);
  // The pass frees the replaced router once its thread has ended: the copy keeps it for the
  // check below.
  const std::vector<std::shared_ptr<Router>> kept = main_->RouterSnapshot();
  Router* old = main_->RouterAt(0);
  Router* other = main_->RouterAt(1);
  ASSERT_EQ(old, kept.at(0).get());
  // The pass replaces the router this points to and clears the pointer.
  RouterToReset = old;
  main_->MainLoopPass();
  EXPECT_EQ(nullptr, RouterToReset.load());
  Router* fresh = main_->RouterAt(0);
  ASSERT_NE(nullptr, fresh);
  EXPECT_NE(old, fresh);
  // The new router sits at the same position and keeps its number, 1 for the first position.
  EXPECT_EQ(1, fresh->Number.load());
  EXPECT_EQ(other, main_->RouterAt(1));
  EXPECT_EQ(2, main_->RouterCount());
  // old can still be used here only because kept holds a reference to it.
  EXPECT_TRUE(old->WaitFinished(5000)) << "the replaced router was not stopped";
}

// --- main socket bind attempts ---

TEST_F(MainLoopTest, BindTakesTheFreePortAtOnceAndRebuildsOwnTexts) {
  const uint16_t port = qentest::FreePort();
  Cfg().bindip = "127.0.0.1";
  Cfg().bindport = port;
  Cfg().localip = "127.0.0.1";
  // Emptied so that the rebuilt text after the bind can be seen.
  Cfg().OwnRecordRouteUri = "";
  EXPECT_EQ(port, main_->BindMainSocket());
  EXPECT_EQ(1, main_->BindAttempts.load());
  ASSERT_NE(nullptr, main_->MainSocket.load());
  EXPECT_EQ("127.0.0.1", Cfg().bindip.Str());
  EXPECT_EQ("<sip:127.0.0.1:" + std::to_string(port) + ";lr>", Cfg().OwnRecordRouteUri.Str());
}

TEST_F(MainLoopTest, BindOnAHeldPortMakesHundredAttemptsAndKeepsBindIp) {
  const uint16_t port = qentest::FreePort();
  // holder keeps the port taken, so every bind attempt fails.
  qentest::UdpPeer holder("127.0.0.1", port);
  Cfg().bindip = "127.0.0.1";
  Cfg().bindport = port;
  const uint32_t start = GetTick();
  EXPECT_EQ(0, main_->BindMainSocket());
  EXPECT_EQ(100, main_->BindAttempts.load());
  // Never wider than configured.
  EXPECT_EQ("127.0.0.1", Cfg().bindip.Str());
  // Sleeps of 0, 1, ..., 99 ms between the attempts.
  EXPECT_EQ(4950u, GetTick() - start);
  // Start-up goes on with an unbound socket.
  ASSERT_NE(nullptr, main_->MainSocket.load());
  EXPECT_FALSE(main_->MainSocket.load()->IsValid());
  Cfg().bindip = "127.0.0.1";
}

TEST_F(MainLoopTest, BindMakesNoAttemptOnceStopping) {
  main_->State = LMThreadState::Stopping;
  // In Stopping no attempt is made, and 0 comes back as for a failed bind.
  EXPECT_EQ(0, main_->BindMainSocket());
  EXPECT_EQ(0, main_->BindAttempts.load());
}

// --- Stop ---

TEST_F(MainLoopTest, SecondStopReleasesNothingNewButMovesStopTick) {
  const uint16_t port = qentest::FreePort();
  Cfg().bindip = "127.0.0.1";
  Cfg().bindport = port;
  // The bound socket gives Stop something to terminate.
  ASSERT_EQ(port, main_->BindMainSocket());
  // Running, so that the first Stop has a state to move to Stopping.
  main_->State = LMThreadState::Running;

  main_->Stop();
  EXPECT_EQ(LMThreadState::Stopping, main_->State.load());
  EXPECT_TRUE(StopRequested.load());
  EXPECT_EQ(GetTick(), main_->StopTick.load());
  EXPECT_GE(main_->MainSocket.load()->state.load(), LSocketState::Terminating);

  // The second Stop, 250 ms later, moves StopTick to the new time.
  Clock().Advance(250);
  main_->Stop();
  EXPECT_EQ(LMThreadState::Stopping, main_->State.load());
  EXPECT_EQ(GetTick(), main_->StopTick.load());

  // A later state is never lowered by a stop.
  main_->State = LMThreadState::ShuttingDown;
  main_->Stop();
  EXPECT_EQ(LMThreadState::ShuttingDown, main_->State.load());

  main_.reset();
  // StopRequested is still set after the object is gone; ResetForTests and Init give the tests
  // that follow fresh shared state.
  Common::ResetForTests();
  Common::Init();
}

// --- command line ---

TEST(CommandLineTest, ParametersAreTrimmedAndXReadsAsEmpty) {
  // Parameters count from 1: position 0 and any position past the end give an empty value, and "x"
  // or "X" read as empty too.
  LMThread::SetCommandLine({" fwd\t", "2", "x", "X", " TCP,8080 "});
  EXPECT_EQ("fwd", std::string(LMThread::GetParam(1).View()));
  EXPECT_EQ("2", std::string(LMThread::GetParam(2).View()));
  EXPECT_TRUE(LMThread::GetParam(3).IsEmpty());
  EXPECT_TRUE(LMThread::GetParam(4).IsEmpty());
  EXPECT_EQ("TCP,8080", std::string(LMThread::GetParam(5).View()));
  EXPECT_TRUE(LMThread::GetParam(6).IsEmpty());
  EXPECT_TRUE(LMThread::GetParam(0).IsEmpty());
  // Cleared so that no later test sees this command line.
  LMThread::SetCommandLine({});
}

TEST(CommandLineTest, ForwarderIndex) {
  struct Case {
    const char* p1;
    const char* p2;
    int index;
  };
  // "FWD" matches in any case; an index that is zero, empty or negative gives 999, and any other
  // first word gives 0.
  for (const Case& c : {Case{"FWD", "2", 2}, Case{"fwd", "2", 2}, Case{"Fwd", "17", 17},
                        Case{"FWD", "0", 999}, Case{"FWD", "", 999}, Case{"FWD", "-3", 999},
                        Case{"FWDX", "2", 0}, Case{"", "2", 0}}) {
    EXPECT_EQ(c.index, LMThread::ForwarderIndexFor(c.p1, c.p2)) << c.p1 << " " << c.p2;
  }
}

// --- default forward target (loads servers into the settings: keep it last) ---

TEST_F(MainLoopTest, FirstServerAddressSkipsBadAndDisabledServers) {
  // No servers are loaded yet, so there is no address.
  EXPECT_TRUE(main_->FirstServerAddress().IsEmpty());
  const uint16_t base = qentest::FreePort(8);
  qentest::WriteFile(g_dir->File("qen.ini"),
                     "[settings]\r\nupper_bindip=127.0.0.1\r\nupper_bindportbase=" +
                         std::to_string(base) +
                         "\r\nalg_kelo=0\r\nloglevel=5\r\nquickstop=2\r\n"
                         "[server0]\r\nip=127.0.0.11\r\n[server1]\r\nip=127.0.0.12\r\n"
                         "[server2]\r\nip=127.0.0.13\r\n");
  // Load reads the file just written, giving three servers in file order.
  Cfg().Load();
  ASSERT_EQ(3, Cfg().ServerList.Count());
  Server* s0 = Cfg().ServerAt(0);
  Server* s1 = Cfg().ServerAt(1);
  Server* s2 = Cfg().ServerAt(2);
  auto first = [&] { return std::string(main_->FirstServerAddress().View()); };

  EXPECT_EQ("127.0.0.11", first());
  s0->ServerStatus = 1;  // Bad
  // The first server neither Bad nor in a disable period wins.
  EXPECT_EQ("127.0.0.12", first());
  s1->SetDisabledFor(60000);  // a running disable period
  EXPECT_EQ("127.0.0.13", first());
  s2->ServerStatus = 0;  // Disabled
  // When no server can be used, the first is taken, whatever its state.
  EXPECT_EQ("127.0.0.11", first()) << "none usable: the first server";
  // One millisecond past the 60,000 ms disable period, server1 counts again, while server0 is
  // still Bad.
  Clock().Advance(60001);
  EXPECT_EQ("127.0.0.12", first()) << "the disable period has passed";
  Cfg().Clear();  // the servers' sockets and threads end before the environment's teardown
}

}  // namespace
