// The Server record's health state machine, driven by a fake clock: bad marks and their
// periods, recovery and forgiveness, the effective status, load steps, the status line, the
// reset back-off and the 64-bit disable deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "foundation/LogThread.h"
#include "support/FakeClock.h"
#include "support/SocketTestKit.h"
#include "support/TestEnv.h"

namespace {

// One minute and one hour in milliseconds, the unit of every tick, deadline and age in these
// tests.
constexpr uint32_t kMin = 60000;
constexpr uint32_t kHour = 3600000;

// The fake clock of the whole program: the log thread reads the clock too, so it is
// installed once and never destroyed; each test sets its time.
qentest::FakeClock& TestClock() {
  // 50,000,000 ms is the start tick; SetUp sets the same value again, so each test begins at the
  // same time whatever earlier tests advanced.
  static qentest::FakeClock* const clock = new qentest::FakeClock(50'000'000);
  return *clock;
}

// One program folder (qen.ini, log file) for the whole test program; a running log thread so
// that level-1 lines reach the recent list.
const auto& kEnv = qentest::AddEngineEnv({.loglevel = 5,
                                          .configure = [] { Cfg().quickstop = 2; },
                                          .clock = &TestClock(),
                                          .clockBeforeInit = true});

// Returns the level-1 lines the log thread holds and then empties its list, so the next call sees
// only lines logged after this one; with no log writer it returns an empty list.
std::vector<std::string> TakeImportant() {
  LogThread* log = Cmn().LogWriter.load();
  if (log == nullptr) return {};
  std::vector<std::string> lines = log->RecentLines();
  log->TakeRecent();
  return lines;
}

// Log lines carry leading text ahead of the checked message, so tests match only the tail.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.Set(50'000'000);
    Cfg().savebadserverstate = false;
    Cfg().canrecover = true;
    Cfg().serverstatival = 90000;
    Cfg().alg_kelo = 1;
    TakeImportant();
    srv = std::make_unique<Server>();
    srv->Address = "10.0.0.9";
    srv->Port = 5060;
  }
  void TearDown() override { srv.reset(); }

  // The low 32 bits of the 64-bit fake tick, the width of the tick fields the tests compare
  // against.
  uint32_t Now() { return static_cast<uint32_t>(clock.Tick64()); }

  qentest::FakeClock& clock = TestClock();
  std::unique_ptr<Server> srv;
};

// --- MarkBad ---

struct DemotionCase {
  const char* name;
  int status;
  uint32_t demotedAgo;  // 0: never demoted
  int expectStatus;
  bool expectMarked;
};

class MarkBadStepTest : public ServerTest, public ::testing::WithParamInterface<DemotionCase> {};

// The table traces the step rule: from OK, a last demotion more than 1,900,000 ms ago (or none)
// gives Lower, one from 900,001 to 1,900,000 ms gives Lowest, and one within 900,000 ms marks Bad.
// From Lower, more than 900,000 ms gives Lowest, sooner marks Bad. Lowest always marks, and Bad
// and Disabled keep their status but are marked again.
TEST_P(MarkBadStepTest, DemotesOrMarksByLastDemotion) {
  const DemotionCase& c = GetParam();
  srv->ServerStatus = c.status;
  // A zero demotedAgo leaves DemotionTick at its default, which stands for never demoted.
  if (c.demotedAgo != 0) srv->DemotionTick = Now() - c.demotedAgo;
  EXPECT_EQ(srv->MarkBad("why"), c.expectMarked);
  EXPECT_EQ(static_cast<int>(srv->ServerStatus), c.expectStatus);
  // The demotion stamp moves to now on every call, whether it stepped down or marked.
  EXPECT_EQ(static_cast<uint32_t>(srv->DemotionTick), Now());
  EXPECT_EQ(static_cast<bool>(srv->Marked), c.expectMarked);
  EXPECT_EQ(srv->BadCount, c.expectMarked ? 1 : 0);
  // A deadline and a reason exist only after a real mark; a plain step down sets neither.
  EXPECT_EQ(srv->DisabledUntil != 0u, c.expectMarked);
  if (!c.expectMarked) {
    EXPECT_TRUE(srv->BadReason.IsEmpty());
  }
}

// The name lambda turns each case's name field into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Table, MarkBadStepTest,
    ::testing::Values(
        DemotionCase{"OkNeverDemoted", ServerStatus::OK, 0, ServerStatus::Lower, false},
        DemotionCase{"BestLongAgo", ServerStatus::Best, 1900001, ServerStatus::Lower, false},
        DemotionCase{"OkAt1900000", ServerStatus::OK, 1900000, ServerStatus::Lowest, false},
        DemotionCase{"OkDemoted1000000Ago", ServerStatus::OK, 1000000, ServerStatus::Lowest, false},
        DemotionCase{"OkAt900000", ServerStatus::OK, 900000, ServerStatus::Bad, true},
        DemotionCase{"LowerNeverDemoted", ServerStatus::Lower, 0, ServerStatus::Lowest, false},
        DemotionCase{"LowerAt900001", ServerStatus::Lower, 900001, ServerStatus::Lowest, false},
        DemotionCase{"LowerRecent", ServerStatus::Lower, 60000, ServerStatus::Bad, true},
        DemotionCase{"LowestAlwaysMarked", ServerStatus::Lowest, 0, ServerStatus::Bad, true},
        DemotionCase{"BadRemarked", ServerStatus::Bad, 0, ServerStatus::Bad, true},
        DemotionCase{"DisabledStaysDisabled", ServerStatus::Disabled, 0, ServerStatus::Disabled,
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

// Walks the table on one record: the first call steps OK to Lower, a call 900,001 ms later steps
// Lower to Lowest, and a call right after marks Lowest as Bad. Only the mark writes a log line,
// and its ObjInfo tag is 445.
TEST_F(ServerTest, MarkBadWalksLowerLowestBad) {
  EXPECT_FALSE(srv->MarkBad("a"));
  EXPECT_EQ(srv->ServerStatus, ServerStatus::Lower);
  clock.Advance(900001);
  EXPECT_FALSE(srv->MarkBad("b"));
  EXPECT_EQ(srv->ServerStatus, ServerStatus::Lowest);
  EXPECT_TRUE(TakeImportant().empty()) << "steps down without a log line";

  EXPECT_TRUE(srv->MarkBad("no answer 12 70000"));
  EXPECT_EQ(srv->ServerStatus, ServerStatus::Bad);
  EXPECT_EQ(srv->BadCount, 1);
  // The first mark's period is 480,000 ms, the "8 minutes" of the log text.
  EXPECT_EQ(static_cast<uint32_t>(srv->DisabledUntil), Now() + 480000);
  EXPECT_EQ(static_cast<uint32_t>(srv->BadMarkTick), Now());
  // Besides the record's own stamp, the mark also sets a program-wide last-mark tick.
  EXPECT_EQ(Cmn().LastBadMarkTick.load(), Now());
  EXPECT_EQ(std::string(srv->BadReason.Get().View()), "no answer 12 70000");
  auto lines = TakeImportant();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(EndsWith(lines[0],
                       "IMPORTANT,WARNING,mark server 10.0.0.9 as bad. set to lowest weight for "
                       "8 minutes because no answer 12 70000 [objinfo: Server 10.0.0.9:5060 445]"))
      << lines[0];
}

// Each re-mark lengthens the period: 8 minutes, 30 minutes, 3 hours, one day, one week, then it
// stays at one week. BadCount stops at 6. Re-marks log "re-mark" with tag 444, the first mark
// "mark" with 445.
TEST_F(ServerTest, RepeatedMarksGrowThePeriodUpToOneWeek) {
  srv->ServerStatus = ServerStatus::Bad;
  const struct {
    uint32_t ms;
    const char* text;
  } expect[] = {{480000, "8 minutes"},  {1800000, "30 minutes"}, {10800000, "3 hours"},
                {86400000, "one day"},  {604800000, "one week"}, {604800000, "one week"},
                {604800000, "one week"}};
  int n = 0;
  for (const auto& e : expect) {
    ++n;
    clock.Advance(1000);
    ASSERT_TRUE(srv->MarkBad("x"));
    EXPECT_EQ(srv->BadCount, n < 6 ? n : 6);
    EXPECT_EQ(static_cast<uint32_t>(srv->DisabledUntil), Now() + e.ms) << n;
    auto lines = TakeImportant();
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = n == 1 ? "WARNING,mark server " : "WARNING,re-mark server ";
    const std::string tag = n == 1 ? "445]" : "444]";
    EXPECT_NE(lines[0].find(head + "10.0.0.9 as bad. set to lowest weight for " + e.text +
                            " because x [objinfo: Server 10.0.0.9:5060 " + tag),
              std::string::npos)
        << lines[0];
  }
}

// With savebadserverstate on, the first mark of an episode writes its deadline to key isbad of
// section "server7" (from Idx 7). A re-mark leaves the key alone, the first Recover after a mark
// writes "0", and later Recovers do not write.
TEST_F(ServerTest, IsbadWrittenOncePerEpisodeAndClearedOnceByRecover) {
  Cfg().savebadserverstate = true;
  srv->Idx = 7;
  srv->ServerStatus = ServerStatus::Lowest;
  // Reads the key straight from the settings, with "" when it is absent.
  auto isbad = [] { return std::string(Cfg().ReadString("server7", "isbad", "").View()); };

  ASSERT_TRUE(srv->MarkBad("first"));
  const uint32_t first = srv->DisabledUntil;
  EXPECT_EQ(isbad(), std::to_string(first));

  clock.Advance(5000);
  ASSERT_TRUE(srv->MarkBad("second"));
  EXPECT_NE(static_cast<uint32_t>(srv->DisabledUntil), first);
  EXPECT_EQ(isbad(), std::to_string(first)) << "a re-mark before Recover leaves the key";

  srv->Recover();
  EXPECT_EQ(isbad(), "0");
  EXPECT_FALSE(srv->Marked);

  // A hand-written "99" shows whether the next Recover writes the key again.
  Cfg().WriteString("server7", "isbad", "99");
  srv->Recover();
  EXPECT_EQ(isbad(), "99") << "only the first Recover after a mark writes";

  // A new episode writes again.
  clock.Advance(1000);
  ASSERT_TRUE(srv->MarkBad("third"));
  EXPECT_EQ(isbad(), std::to_string(static_cast<uint32_t>(srv->DisabledUntil)));
}

// --- Recover ---

TEST_F(ServerTest, RecoverDoesNothingWithoutCanrecoverOrBadCount) {
  // Either a false canrecover or a zero BadCount makes Recover a no-op: the status, the mark and
  // the recovery stamp all stay as set, and nothing is logged.
  srv->ServerStatus = ServerStatus::Bad;
  srv->Marked = true;
  Cfg().canrecover = false;
  srv->BadCount = 3;
  srv->Recover();
  Cfg().canrecover = true;
  srv->BadCount = 0;
  srv->Recover();
  EXPECT_EQ(srv->ServerStatus, ServerStatus::Bad);
  EXPECT_TRUE(srv->Marked);
  EXPECT_EQ(srv->RecoveredTick, 0u);
  EXPECT_TRUE(TakeImportant().empty());
}

// After three marks, the first Recover lifts Bad to Lowest, clears Marked and stamps RecoveredTick
// but forgives nothing. Nine minutes after that stamp nothing is forgiven; at eleven minutes each
// call forgives one mark until BadCount is 0, and it never goes below 0. The mark-age limit, 3 ×
// 90,000 = 270,000 ms here, has already passed at nine minutes.
TEST_F(ServerTest, RecoverLiftsTheMarkThenForgivesOnePerQuietCycle) {
  srv->ServerStatus = ServerStatus::Lowest;
  ASSERT_TRUE(srv->MarkBad("m1"));
  clock.Advance(1000);
  ASSERT_TRUE(srv->MarkBad("m2"));
  clock.Advance(1000);
  ASSERT_TRUE(srv->MarkBad("m3"));
  ASSERT_EQ(srv->BadCount, 3);

  clock.Advance(kMin);
  srv->Recover();
  EXPECT_EQ(srv->ServerStatus, ServerStatus::Lowest);
  EXPECT_EQ(static_cast<uint32_t>(srv->RecoveredTick), Now());
  EXPECT_EQ(srv->BadCount, 3) << "the recovery stamped now never forgives in the same call";
  EXPECT_FALSE(srv->Marked);
  const uint32_t recovered = srv->RecoveredTick;

  // Within 10 minutes of the recovery: nothing forgiven, RecoveredTick not stamped again.
  clock.Advance(9 * kMin);
  srv->Recover();
  EXPECT_EQ(srv->BadCount, 3);
  EXPECT_EQ(static_cast<uint32_t>(srv->RecoveredTick), recovered);

  clock.Advance(2 * kMin);
  srv->Recover();
  EXPECT_EQ(srv->BadCount, 2);
  srv->Recover();
  EXPECT_EQ(srv->BadCount, 1);
  srv->Recover();
  EXPECT_EQ(srv->BadCount, 0);
  srv->Recover();
  EXPECT_EQ(srv->BadCount, 0);
}

// With no recovery stamp only the age of the last mark gates forgiveness: 11 minutes is under the
// 15-minute limit and 16 minutes is over it. A count of 6 is first capped at 5 and then lowered to
// 4.
TEST_F(ServerTest, ForgivenessWaitsForThreeEvaluationPeriods) {
  Cfg().serverstatival = 300000;  // 3 x 5 minutes = 15 minutes
  srv->BadCount = 6;
  srv->BadMarkTick = Now() - 11 * kMin;
  srv->Recover();
  EXPECT_EQ(srv->BadCount, 6);
  srv->BadMarkTick = Now() - 16 * kMin;
  srv->Recover();
  EXPECT_EQ(srv->BadCount, 4) << "capped at 5, then one less";
}

// An unmarked Disabled record with marks left is still lifted to Lowest, but without a recovery
// stamp.
TEST_F(ServerTest, RecoverLogsAtLevelTwoAndLiftsDisabled) {
  srv->ServerStatus = ServerStatus::Disabled;
  srv->BadCount = 2;
  srv->Recover();
  EXPECT_EQ(srv->ServerStatus, ServerStatus::Lowest);
  EXPECT_EQ(srv->RecoveredTick, 0u) << "not Marked: no recovery stamp";
}

// --- EffectiveStatus ---

struct EffectiveCase {
  const char* name;
  int status;
  uint32_t recoveredAgo, belowLowestAgo, belowLowerAgo, belowOkAgo;  // 0: never
  int expect;
};

class EffectiveStatusTableTest : public ServerTest,
                             public ::testing::WithParamInterface<EffectiveCase> {};

// The lambda turns an age into a tick; an age of 0 gives tick 0, meaning never.
TEST_P(EffectiveStatusTableTest, Computes) {
  const EffectiveCase& c = GetParam();
  srv->ServerStatus = c.status;
  auto at = [&](uint32_t ago) { return ago == 0 ? 0u : Now() - ago; };
  srv->RecoveredTick = at(c.recoveredAgo);
  srv->BelowLowestTick = at(c.belowLowestAgo);
  srv->BelowLowerTick = at(c.belowLowerAgo);
  srv->BelowOkTick = at(c.belowOkAgo);
  EXPECT_EQ(srv->EffectiveStatus(), c.expect);
}

// Read from the cases: Disabled gives 0, Bad 1, Best counts as OK at 4. An OK record recovered up
// to 10 minutes ago (600,000 included) gives 1, at 11 minutes 2, at 31 minutes 3 and at 61 minutes
// 4. A recent drop below a level pulls the value down the same way: below Lowest 9 minutes ago
// gives 1, below Lower 20 minutes ago 2, below OK 59 minutes ago 3.
INSTANTIATE_TEST_SUITE_P(
    Table, EffectiveStatusTableTest,
    ::testing::Values(
        EffectiveCase{"Disabled", ServerStatus::Disabled, 0, 0, 0, 0, 0},
        EffectiveCase{"Bad", ServerStatus::Bad, 0, 0, 0, 0, 1},
        EffectiveCase{"BestCountsAsOk", ServerStatus::Best, 0, 0, 0, 0, 4},
        EffectiveCase{"OkRecovered5MinAgo", ServerStatus::OK, 5 * kMin, 0, 0, 0, 1},
        EffectiveCase{"OkRecoveredExactly10Min", ServerStatus::OK, 600000, 0, 0, 0, 1},
        EffectiveCase{"OkRecovered11MinAgo", ServerStatus::OK, 11 * kMin, 0, 0, 0, 2},
        EffectiveCase{"OkRecovered31MinAgo", ServerStatus::OK, 31 * kMin, 0, 0, 0, 3},
        EffectiveCase{"OkRecovered61MinAgo", ServerStatus::OK, 61 * kMin, 0, 0, 0, 4},
        EffectiveCase{"OkWasBad9MinAgo", ServerStatus::OK, 0, 9 * kMin, 9 * kMin, 9 * kMin, 1},
        EffectiveCase{"OkWasLowest20MinAgo", ServerStatus::OK, 0, 0, 20 * kMin, 20 * kMin, 2},
        EffectiveCase{"OkWasLower59MinAgo", ServerStatus::OK, 0, 0, 0, 59 * kMin, 3},
        EffectiveCase{"LowestPlain", ServerStatus::Lowest, 0, 0, 0, 0, 2},
        EffectiveCase{"LowestRecentlyBad", ServerStatus::Lowest, 0, 5 * kMin, 0, 0, 1},
        EffectiveCase{"LowerPlain", ServerStatus::Lower, 0, 0, 0, 0, 3},
        EffectiveCase{"LowerRecentlyLowest", ServerStatus::Lower, 0, 0, 29 * kMin, 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Now() is 1000 here and the stamp is 2^32 − 4000, so the 32-bit difference is 5000 ms. Read as
// five seconds, the age makes the OK record count as recently Bad, giving 1.
TEST_F(ServerTest, EffectiveStatusAgesSurviveTheTickWrap) {
  clock.Set((uint64_t{1} << 32) + 1000);  // just past the wrap
  srv->ServerStatus = ServerStatus::OK;
  srv->BelowLowestTick = static_cast<uint32_t>(-4000);  // 5 s ago, before the wrap
  EXPECT_EQ(srv->EffectiveStatus(), 1);
}

// --- StepLoad ---

TEST_F(ServerTest, StepLoadMovesOneStepTowardTheTarget) {
  // Each call moves ServerLoad one step toward the target and never past it. A target above
  // Critical stops at Critical (including INT_MAX), and a target below Low leaves Low.
  const struct {
    int from, target, expect;
  } cases[] = {{ServerLoad::Normal, 4, ServerLoad::High},
               {ServerLoad::High, 0, ServerLoad::Normal},
               {ServerLoad::Critical, 4, ServerLoad::Critical},
               {ServerLoad::Low, 0, ServerLoad::Low},
               {ServerLoad::VeryHigh, 4, ServerLoad::Critical},
               // A report above Critical (x-msl is any number) stops at Critical.
               {ServerLoad::Critical, 9, ServerLoad::Critical},
               {ServerLoad::Critical, 2147483647, ServerLoad::Critical},
               {ServerLoad::Low, -1, ServerLoad::Low}};
  for (const auto& c : cases) {
    srv->ServerLoad = c.from;
    srv->StepLoad(c.target);
    EXPECT_EQ(srv->ServerLoad, c.expect) << c.from << "->" << c.target;
  }
}

// --- ResetStats, start values ---

TEST_F(ServerTest, ResetStatsKeepsHistoryAndConfiguration) {
  // Fills statistics, configuration and history fields, including a real mark, so the checks below
  // can tell which ones ResetStats resets.
  srv->Priority = 7;
  srv->Weight = 9;
  srv->Weight2 = 3;
  srv->StartedCalls = 11;
  srv->FinishedCalls = 12;
  srv->ServerStatus = ServerStatus::Lowest;
  ASSERT_TRUE(srv->MarkBad("kept"));
  srv->ResetCount = 2;
  srv->ChangeTick = 5;
  srv->EvalTrace = "trace";
  srv->PeriodCalls = 4;
  srv->CurrentCalls = 2;
  srv->Asr = 40;
  srv->ServerLoad = ServerLoad::Critical;
  srv->NoAnswerCount = 8;
  srv->Weight3 = 1;
  srv->CanKeepTransaction = CanKeepTransaction::No;
  // Advancing the clock shows that the stamps below are taken at the ResetStats call, not at the
  // mark.
  clock.Advance(1234);

  // Statistics go back to their start values: status OK, Weight3 50, Asr −1, Normal load, no
  // deadline. The mark's history stays, so BadCount is 1 and Marked true while DisabledUntil is 0.
  srv->ResetStats();
  EXPECT_EQ(srv->ServerStatus, ServerStatus::OK);
  EXPECT_EQ(srv->Weight3, 50);
  EXPECT_EQ(srv->CanKeepTransaction, CanKeepTransaction::Yes);
  EXPECT_EQ(srv->PeriodCalls, 0u);
  EXPECT_EQ(srv->CurrentCalls, 0u);
  EXPECT_EQ(srv->NoAnswerCount, 0u);
  EXPECT_EQ(srv->Asr, -1);
  EXPECT_EQ(srv->ServerLoad, ServerLoad::Normal);
  EXPECT_EQ(srv->DisabledUntil, 0u);
  EXPECT_TRUE(srv->DisabledPassed());
  EXPECT_EQ(static_cast<uint32_t>(srv->StatsResetTick), Now());
  EXPECT_EQ(static_cast<uint32_t>(srv->AnswerTick), Now());
  // Left alone:
  EXPECT_EQ(srv->Priority, 7);
  EXPECT_EQ(srv->Weight, 9);
  EXPECT_EQ(srv->Weight2, 3);
  EXPECT_EQ(srv->StartedCalls, 11u);
  EXPECT_EQ(srv->FinishedCalls, 12u);
  EXPECT_EQ(srv->BadCount, 1);
  EXPECT_TRUE(srv->Marked);
  EXPECT_EQ(srv->ResetCount, 2);
  EXPECT_EQ(srv->ChangeTick, 5u);
  EXPECT_EQ(std::string(srv->EvalTrace.Get().View()), "trace");
  EXPECT_EQ(std::string(srv->BadReason.Get().View()), "kept");
}

// --- Status line ---

TEST_F(ServerTest, StatusLineOfANewRecord) {
  // The whole line pins every default and separator of a new record, including the eight spaces
  // before "lastcalc: " and the empty trace after it.
  Server fresh;
  fresh.Address = "10.1.2.3";
  fresh.Port = 5070;
  fresh.Idx = 3;
  EXPECT_EQ(std::string(fresh.StatusText().View()),
            "IDX: 3, address: 10.1.2.3:5070, config priority: 1, config weight: 1, calc weight: "
            "50 (1), status: OK, cankeeptrans: Yes (lastchange: no), ASR: -1, PDD: -1, ACD: -1, "
            "asracdlastcalc: no for 0 calls, serverload: Normal, Calls: curr: 0 period: 0 "
            "started: 0, finished: 0, lasts: 0/0/0/0 count, duration: 0 minutes, lastrecv: 0 "
            "millisecond/0 millisecond, notanswered: 0/0, no disable,         lastcalc: ");
}

// A moved or removed server's record stands beside its section's listed one: the line says
// which takes no new calls.
TEST_F(ServerTest, StatusLineMarksADrainingOrGoneRecord) {
  const struct {
    int32_t removal;
    const char* after;  // what follows the address
  } cases[] = {
      {ServerRemoval::Listed, ", config priority: "},
      {ServerRemoval::Draining,
       ", removal: draining (no new calls; its dialogs finish), config priority: "},
      {ServerRemoval::Gone,
       ", removal: gone (no longer in the settings; no dialogs left), config priority: "},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the removal value to any failure inside this iteration.
    SCOPED_TRACE(c.removal);
    Server record;
    record.Address = "10.1.2.3";
    record.Port = 5070;
    record.Removal = c.removal;
    const std::string line(record.StatusText().View());
    // rfind at position 0 is a prefix test; a Listed record adds nothing between the address and
    // the priority.
    EXPECT_EQ(line.rfind(std::string("IDX: 0, address: 10.1.2.3:5070") + c.after, 0), 0u) << line;
    EXPECT_NE(line.find(", status: OK,"), std::string::npos) << line;
  }
}

// Traced numbers: the 8-minute period less the one minute advanced leaves "7 minutes"; 185 seconds
// shows as "3 minutes"; AnswerTick 42,000 ms ago shows as "42 seconds"; "lasts" lists
// WindowCalls/EndedCalls/DurationCalls/PrevPeriodCalls as 30/20/12/6.
TEST_F(ServerTest, StatusLineOfABadServer) {
  srv->Idx = 1;
  srv->ServerStatus = ServerStatus::Lowest;
  ASSERT_TRUE(srv->MarkBad("no answer 5 70000"));
  srv->EvalTrace = "statscount: 4,isdisabled";
  srv->WindowCalls = 30;
  srv->EndedCalls = 20;
  srv->DurationCalls = 12;
  srv->PrevPeriodCalls = 6;
  srv->DurationSeconds = 185;
  clock.Advance(kMin);
  srv->AnswerTick = Now() - 42000;
  EXPECT_EQ(std::string(srv->StatusText().View()),
            "IDX: 1, address: 10.0.0.9:5060, config priority: 1, config weight: 1, calc weight: "
            "50 (1), status: Bad because [no answer 5 70000], cankeeptrans: Yes (lastchange: no), "
            "ASR: -1, PDD: -1, ACD: -1, asracdlastcalc: no for 0 calls, serverload: Normal, "
            "Calls: curr: 0 period: 0 started: 0, finished: 0, lasts: 30/20/12/6 count, "
            "duration: 3 minutes, lastrecv: 42 seconds/0 millisecond, notanswered: 0/0, "
            "disabled for: 7 minutes because: no answer 5 70000 count: 1 srvreset: 0 "
            "lastrecovered: no,         lastcalc: statscount: 4,isdisabled");
}

// The reason follows the level: Bad shows BadReason, Disabled and Lowest show DemotionReason, and
// Lower shows BadReason or, when that is empty, EvalReason. OK shows none. With no reasons, Lower
// and Best show a recovery 5 minutes ago and Lowest does not; OK 31 minutes after recovery shows
// neither.
TEST_F(ServerTest, StatusReasonByLevel) {
  const struct {
    int status;
    const char *bad, *demotion, *eval;
    uint32_t recoveredAgo;
    const char* expect;
  } cases[] = {
      {ServerStatus::Bad, "b", "d", "e", 0, "status: Bad because [b], "},
      {ServerStatus::Disabled, "", "d", "e", 0, "status: Disabled because [d], "},
      {ServerStatus::Lowest, "b", "d", "e", 0, "status: Lowest because [d], "},
      {ServerStatus::Lower, "b", "", "e", 0, "status: Lower because [b], "},
      {ServerStatus::Lower, "", "", "e", 0, "status: Lower because [e], "},
      {ServerStatus::OK, "b", "d", "e", 0, "status: OK, "},
      {ServerStatus::Lower, "", "", "", 5 * kMin, "status: Lower recovered 5 minutes ago, "},
      {ServerStatus::Best, "b", "", "", 5 * kMin, "status: Best recovered 5 minutes ago, "},
      {ServerStatus::Lowest, "", "", "", 5 * kMin, "status: Lowest, "},
      {ServerStatus::OK, "", "", "", 31 * kMin, "status: OK, "},
  };
  for (const auto& c : cases) {
    srv->ServerStatus = c.status;
    srv->BadReason = c.bad;
    srv->DemotionReason = c.demotion;
    srv->EvalReason = c.eval;
    // An age of 0 leaves the record never recovered.
    srv->RecoveredTick = c.recoveredAgo ? Now() - c.recoveredAgo : 0u;
    std::string line(srv->StatusText().View());
    EXPECT_NE(line.find(c.expect), std::string::npos) << line;
  }
}

// --- Reset request back-off (no socket, no main thread: nothing goes on the wire) ---

TEST_F(ServerTest, ResetBackOffDoublesUpToFourHours) {
  // Without a socket or a main thread the request still counts as sent and is logged with tag
  // 1997. Each later request needs an interval set by the count so far: 30, 60, 120 and 240
  // minutes, then 240 again. Every step is refused one minute early and accepted one millisecond
  // past the full wait, which moves ResetTick to now.
  ASSERT_EQ(CurrentMainThread.load(), nullptr);
  EXPECT_TRUE(srv->RequestReset());
  EXPECT_EQ(srv->ResetCount, 1);
  auto lines = TakeImportant();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(EndsWith(lines[0],
                       "WARNING,reset server 10.0.0.9:5060 (reset count: 1) "
                       "[objinfo: Server 10.0.0.9:5060 1997]"))
      << lines[0];

  const struct {
    uint32_t waitMinutes;  // since the last request that went out
    int countAfter;
  } steps[] = {{30, 2}, {60, 3}, {120, 4}, {240, 5}, {240, 6}};
  for (const auto& s : steps) {
    // The two advances add up to the full wait plus 1 ms.
    clock.Advance(s.waitMinutes * kMin - kMin);
    EXPECT_FALSE(srv->RequestReset()) << "one minute early, before count " << s.countAfter;
    clock.Advance(kMin + 1);
    EXPECT_TRUE(srv->RequestReset()) << "count " << s.countAfter;
    EXPECT_EQ(srv->ResetCount, s.countAfter);
    EXPECT_EQ(static_cast<uint32_t>(srv->ResetTick), Now());
  }
}

TEST_F(ServerTest, ResetForgivenessLowersTheCountBeforeTheInterval) {
  const struct {
    int count;
    uint32_t agoMinutes;
    bool sent;
    int countAfter;
  } cases[] = {
      {4, 7 * 60, true, 3},   // lowered to 2: one hour suffices
      {4, 25 * 60, true, 1},  // a day without resets starts again
      {1, 7 * 60, true, 1},   // lowered to 0
      {2, 7 * 60, true, 2},   // lowered to 1: 30 minutes suffice
      {3, 5 * 60, true, 4},   // no forgiveness below six hours; two hours passed
      {4, 3 * 60, false, 4},  // four hours needed
      {6, 200, false, 6},     // above four the interval stays four hours
  };
  // Before the interval check, a last request at least six hours ago lowers the count (in these
  // cases halved: 4→2, 2→1, 1→0), and one a day ago sets it to 0. The interval then follows the
  // lowered count, and a sent request adds one.
  for (const auto& c : cases) {
    srv->ResetCount = c.count;
    srv->ResetTick = Now() - c.agoMinutes * kMin;
    EXPECT_EQ(srv->RequestReset(), c.sent) << c.count << " / " << c.agoMinutes;
    EXPECT_EQ(srv->ResetCount, c.countAfter) << c.count << " / " << c.agoMinutes;
  }
}

// ResetNow lets one request through right after another and is then cleared; the third call falls
// back to the 30-minute interval and is refused.
TEST_F(ServerTest, ResetNowSkipsTheBackOffOnce) {
  ASSERT_TRUE(srv->RequestReset());
  srv->ResetNow = true;
  EXPECT_TRUE(srv->RequestReset());
  EXPECT_FALSE(srv->ResetNow);
  EXPECT_EQ(srv->ResetCount, 2);
  EXPECT_FALSE(srv->RequestReset());
}

// An alg_kelo of 0 blocks even a ResetNow request, with no count, stamp or log line; any other
// value, −1 included, allows it.
TEST_F(ServerTest, NoResetWhileAlgKeloIsZero) {
  Cfg().alg_kelo = 0;
  srv->ResetNow = true;
  EXPECT_FALSE(srv->RequestReset());
  EXPECT_EQ(srv->ResetCount, 0);
  EXPECT_EQ(srv->ResetTick, 0u);
  EXPECT_TRUE(TakeImportant().empty());
  Cfg().alg_kelo = -1;  // automatic counts as "not 0"
  EXPECT_TRUE(srv->RequestReset());
}

// --- Disable deadline beyond 2^31 ms ---

TEST_F(ServerTest, ThirtyDayDisableDoesNotWrap) {
  // 43,200 minutes is 2,592,000,000 ms, above 2^31, so a signed 32-bit tick difference would read
  // it wrongly. The starts sit near 0, in mid range and 1000 ms before the 32-bit wrap.
  // DisabledUntil must not come out 0, the value ResetStats leaves for no deadline.
  const uint64_t thirtyDays = 43200ull * kMin;  // 2,592,000,000 ms
  const uint64_t starts[] = {1000, 2'000'000'000, (uint64_t{1} << 32) - 1000};
  for (uint64_t start : starts) {
    clock.Set(start);
    srv->SetDisabledFor(thirtyDays);
    EXPECT_NE(srv->DisabledUntil, 0u);
    EXPECT_FALSE(srv->DisabledPassed()) << start;
    clock.Advance(thirtyDays - 1000);
    EXPECT_FALSE(srv->DisabledPassed()) << start;
    EXPECT_EQ(srv->DisabledRemaining(), 1000u) << start;
    clock.Advance(1001);
    EXPECT_TRUE(srv->DisabledPassed()) << start;
    EXPECT_EQ(srv->DisabledRemaining(), 0u);
  }
}

// The 8-minute deadline of a mark made one minute before the wrap lands after it; it is still
// pending at 479,999 ms and has passed at 480,001 ms.
TEST_F(ServerTest, BadPeriodNearTheWrapKeepsItsLength) {
  clock.Set((uint64_t{1} << 32) - 60000);  // one minute before the wrap
  srv->ServerStatus = ServerStatus::Bad;
  ASSERT_TRUE(srv->MarkBad("x"));
  clock.Advance(480000 - 1);
  EXPECT_FALSE(srv->DisabledPassed());
  clock.Advance(2);
  EXPECT_TRUE(srv->DisabledPassed());
}

// A direct write of the 32-bit field replaces the one-hour deadline set just before it: 1000 ms
// remain and they pass after 1001 ms.
TEST_F(ServerTest, DeadlineWrittenDirectlyFollowsTickRules) {
  srv->SetDisabledFor(kHour);
  srv->DisabledUntil = Now() + 1000;  // a writer that bypasses the twin
  EXPECT_FALSE(srv->DisabledPassed());
  EXPECT_EQ(srv->DisabledRemaining(), 1000u);
  clock.Advance(1001);
  EXPECT_TRUE(srv->DisabledPassed());
}

// A restored deadline makes the record Bad and marked with one mark, so the next Recover lifts it
// as after MarkBad. A restored tick already in the past stays passed rather than being read as a
// deadline far ahead.
TEST_F(ServerTest, RestoredBadMarkRecoversNormally) {
  srv->RestoreBadUntil(Now() + 10 * kMin);
  EXPECT_EQ(srv->ServerStatus, ServerStatus::Bad);
  EXPECT_TRUE(srv->Marked);
  EXPECT_EQ(srv->BadCount, 1);
  EXPECT_EQ(srv->DisabledRemaining(), 10u * kMin);
  srv->Recover();
  EXPECT_EQ(srv->ServerStatus, ServerStatus::Lowest);
  EXPECT_EQ(static_cast<uint32_t>(srv->RecoveredTick), Now());
  EXPECT_FALSE(srv->Marked);

  srv->SetDisabledUntil(Now() - 5);  // a restored tick that has passed stays passed
  EXPECT_TRUE(srv->DisabledPassed());
}

// --- Terminate without a socket ---

TEST_F(ServerTest, TerminateWithoutSocketReturnsFalseOnce) {
  // With no socket, Terminate returns false but still sets Terminated, and a second call also
  // returns false.
  EXPECT_FALSE(srv->Terminate());
  EXPECT_TRUE(srv->Terminated);
  EXPECT_FALSE(srv->Terminate());
}

// Routers, the evaluation and the admin console work on one record at once: numbers and
// texts must stay whole (run under ThreadSanitizer too).
TEST_F(ServerTest, SharedBetweenRoutersEvaluationAndAdmin) {
  // Two router threads and an admin thread run against the main thread's evaluation loop. badLines
  // counts any effective status above 4, the highest in the table, and any status line missing its
  // start or its "lastcalc" separator.
  std::atomic<bool> stop{false};
  std::atomic<int> badLines{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {  // a router
      while (!stop.load()) {
        srv->PeriodCalls++;
        srv->NoAnswerCount++;
        srv->StepLoad(ServerLoad::High);
        // Get copies the text out while BuildOwnTexts may rebuild it; Read hands the text to the
        // callback instead.
        StringEx via = srv->OwnViaHeader.Get();
        srv->OwnRecordRouteUri.Read([](const StringEx& uri) { return uri.Length(); });
        if (srv->EffectiveStatus() > 4) badLines++;
      }
    });
  }
  threads.emplace_back([&] {  // the admin console
    while (!stop.load()) {
      std::string line(srv->StatusText().View());
      if (line.rfind("IDX: ", 0) != 0 || line.find("        lastcalc: ") == std::string::npos) {
        badLines++;
      }
      srv->BadReason = "manual";
    }
  });
  // Only this thread moves the clock; every 50 iterations it also resets the statistics under the
  // other threads.
  for (int i = 0; i < 300; ++i) {  // the main thread's evaluation
    srv->EvalTrace = "statscount: 1";
    srv->EvalTrace += ",(firstcalc)";
    srv->MarkBad("rule");
    srv->Recover();
    srv->BuildOwnTexts();
    clock.Advance(1000);
    if (i % 50 == 0) srv->ResetStats();
  }
  // The loop ends first, then every thread is joined before the count is checked.
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(badLines.load(), 0);
}

// The same "Server address:port tag" form appears in the objinfo part of the log lines above, with
// tags 445, 444 and 1997.
TEST_F(ServerTest, ObjInfoNamesAddressPortAndTag) {
  EXPECT_EQ(std::string(srv->ObjInfo(446).View()), "Server 10.0.0.9:5060 446");
}

}  // namespace
