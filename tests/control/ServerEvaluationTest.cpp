// ServerEvaluation: one cycle per Run with a fake clock. The derived thresholds and no-answer
// limits at their boundaries; the no-answer rules (bad mark, demotion, target); the window
// size, closing, smoothing and zeroing; stale statistics; the set-up, ASR, ACD and load rules
// with their lines, and their verdicts alone; the one-step status move; disable periods and
// recovery; the pool's averages and references; the all-silent raise; the Best promotion
// through a full cycle; an exception that ends a cycle; the trace line of a fresh server,
// byte for byte in the log file.
#include "control/ServerEvaluation.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/TTListEx.h"
#include "router/Router.h"
#include "support/FakeClock.h"
#include "support/SocketTestKit.h"
#include "support/TestEnv.h"

namespace {

constexpr uint32_t kIval = 90000;

// The log thread reads the clock too: one fake clock for the whole program, never destroyed.
qentest::FakeClock& TestClock() {
  static qentest::FakeClock* const clock = new qentest::FakeClock(50'000'000);
  return *clock;
}

const auto& kEnv = qentest::AddEngineEnv({.loglevel = 5,
                                          .configure = [] { Cfg().quickstop = 2; },
                                          .clock = &TestClock(),
                                          .clockBeforeInit = true});

struct Line {
  int level;
  std::string text;
};

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

std::vector<std::string> LogFileLines() {
  EXPECT_TRUE(Common::FlushLogForTests(5000));
  const StringEx path = Common::GetLogFilePath();
  if (path.IsEmpty()) return {};
  return SplitLines(qentest::ReadFile(std::string(path.View())));
}

class EvalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.Set(50'000'000);
    Config& c = Cfg();
    c.serverstatival = kIval;
    c.canrecover = true;
    c.savebadserverstate = false;
    c.alg_kelo = 0;
    c.maxnoanswercount = 0;
    c.maxnogoodanswercount = 0;
    c.minnoanswerival = 0;
    c.minnogoodanswerival = 0;
    c.callcountforstat = 0;
    c.minasr = 0;
    c.minacd = 0;
    c.maxsetuptime = 0;
    c.mingoodasr = 98;
    c.mingoodacd = 300;
    c.maxgoodsetuptime = 3;
    c.failoweronfullfailonly = false;
    c.normalizeweights = true;
    c.prioritization = 1.0f;
    c.bestserverpriorirytboost = 0.0f;
    c.agressivereroute = 2;
    c.WeightScale = 100;

    Common& m = Cmn();
    m.GlobalAsr = -1;
    m.GlobalAcd = -1;
    m.GlobalPdd = -1;
    m.ReferenceAsr = -1;
    m.ReferenceAcd = -1;
    m.ReferencePdd = -1;
    m.NoAnswerRaised = false;
    m.NewObjects = 1;
    m.TransactionsMade = 0;
    m.MinPriority = 0;
    m.LastAnswerTick = Now();
    m.LastGoodAnswerTick = Now();
    m.SrvChooseKept = 0;
    m.SrvChooseNew = 0;
    LastProbeCycleTick = 0;

    eval.Log = [this](int level, const StringEx& text) {
      lines.push_back({level, std::string(text.View())});
    };
    eval.ResetCounters = [this] { ++resets; };
    eval.WorkingSetKb = [] { return uint64_t{3 * 1024 * 1024 + 5}; };
  }

  uint32_t Now() const { return TestClock().Tick(); }

  // A server as a fresh load leaves it (ResetStats at the current tick).
  Server* Add(const char* ip = "10.0.0.1", int port = 5060, int priority = 1, int weight = 1) {
    owned.push_back(std::make_unique<Server>());
    Server* s = owned.back().get();
    s->Address = ip;
    s->Port = port;
    s->Priority = priority;
    s->Weight = weight;
    list.Add(s);
    return s;
  }

  // A server with ticks as if it had been evaluated before: its window closed a moment ago,
  // so the window size is not halved as for a first computation.
  Server* AddSeasoned(const char* ip = "10.0.0.1", int port = 5060) {
    Server* s = Add(ip, port);
    s->EvalTick = Now() - kIval;
    s->AsrAcdCalcTick = Now() - 1000;
    return s;
  }

  void Cycle() { eval.Run(ServerEvaluation::Settings::FromConfig(Cfg()), Cmn(), &list, &routers); }

  static std::string TraceOf(const Server* s) { return std::string(s->EvalTrace.Get().View()); }

  int CountLines(const std::string& part) const {
    int n = 0;
    for (const Line& l : lines) n += Has(l.text, part) ? 1 : 0;
    return n;
  }
  const Line* FindLine(const std::string& part) const {
    for (const Line& l : lines) {
      if (Has(l.text, part)) return &l;
    }
    return nullptr;
  }

  qentest::FakeClock& clock = TestClock();
  ServerEvaluation eval;
  std::vector<Line> lines;
  int resets = 0;
  TTListEx list;
  TTListEx routers;
  std::vector<std::unique_ptr<Server>> owned;
};

// --- the cycle as a whole ---

TEST_F(EvalTest, MissingOrEmptyListChangesNothing) {
  Cmn().MinPriority = 7;
  Cmn().MemoryMb = 0;
  eval.Run(ServerEvaluation::Settings::FromConfig(Cfg()), Cmn(), nullptr, &routers);
  Cycle();  // empty list
  EXPECT_EQ(eval.EvaluationCount, 0);
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(Cmn().MinPriority, 7);
  EXPECT_EQ(Cmn().MemoryMb, 0);
  EXPECT_TRUE(lines.empty());
}

TEST_F(EvalTest, NullEntriesAreSkippedAndTheCycleCounts) {
  list.Add(nullptr);
  Server* s = Add();
  Cycle();
  EXPECT_EQ(eval.EvaluationCount, 1);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(Cmn().MemoryMb, 3072);
  EXPECT_TRUE(Has(TraceOf(s), "statscount: 1,(firstcalc)"));
  clock.Advance(kIval);
  Cycle();
  EXPECT_EQ(eval.EvaluationCount, 2);
  EXPECT_TRUE(Has(TraceOf(s), "statscount: 2,(lastcheck: 1 minute)")) << TraceOf(s);
}

// The start-up evaluation of one fresh server (priority 1, weight 1, nothing measured yet), as
// it reaches the log file. Worked out by hand from the rules, with serverstatival 90 s:
//   "statscount: 1"                 first counted cycle
//   ",(firstcalc)"                  never evaluated before
//   ",requests: all: 0 notanswered: 0/0 maxnoansw: 40 90000"
//                                   d = 90 x 0 / 90 = 0 gives L = 40; fewer than 20 requests
//                                   give I = 90,000 ms; no no-answer rule matches
//   ",mincallcountforstat: 30"      no calls: n = 60, halved because no window ever closed
//   ",callcount: 0/0/0/0/0"
//   ",nostats"                      30 > 0 ended calls, 0 attempts: the window stays open
//   ",tmpstatus: OK"                no rule: the target stays OK (no step without an ACD)
//   ",weight0a: 1"                  NormWeight := Weight
//   ",weight0b: 1"                  top level (priority 1) succeeds at once; NormWeight =
//                                   1 x 100 / 1 = 100
//   ",weight0c: 1,status: OK,weight1: 1,weight2: 100"
//   ",weight3: 10000 (10000)"       OK: 100 x 100
//   ",weight4: 100"                 10000 x 100 / 10000; no calls, no rebalancing
//   ",weight5: 100 (100)"           100 x 100 / 100
//   ",go: Yes (from: Lowest)"       OK keeps; one server at OK: not 4 (needs > 2 at OK), not
//                                   3 (needs > 1 at Lower or better), so the level is 2
// followed by the server's object text with location 300 and the object part Main_1795.
TEST_F(EvalTest, FreshServerTraceLineByteForByte) {
  eval.Log = nullptr;  // through Common::Log into the log file
  Add("127.0.0.1", 5060);
  clock.Advance(5000);
  Cycle();
  const std::string expected =
      "EVENT,src stat calc: statscount: 1,(firstcalc),requests: all: 0 notanswered: 0/0 "
      "maxnoansw: 40 90000,mincallcountforstat: 30,callcount: 0/0/0/0/0,nostats,tmpstatus: OK,"
      "weight0a: 1,weight0b: 1,weight0c: 1,status: OK,weight1: 1,weight2: 100,"
      "weight3: 10000 (10000),weight4: 100,weight5: 100 (100),go: Yes (from: Lowest) "
      "Server 127.0.0.1:5060 300 [objinfo: Main_1795]";
  int found = 0;
  for (const std::string& l : LogFileLines()) {
    if (Has(l, "src stat calc")) {
      EXPECT_EQ(l, expected);
      ++found;
    }
  }
  EXPECT_EQ(found, 1);
}

// While memory is short (the last figure above the clean-up's first level, 1,500 MB) the heap's
// free pages go back before the memory is measured: the figure tells what the process still
// holds once the routers' clean-up has freed records. Below that level nothing is given back.
TEST_F(EvalTest, MemoryIsMeasuredAfterTheFreePagesWentBackWhileItIsShort) {
  Add();
  struct Case {
    int lastMb;
    bool released;
    int measuredMb;
  };
  const Case cases[] = {{0, false, 3000}, {1500, false, 3000}, {1501, true, 200}, {2900, true, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastMb);
    bool released = false;
    eval.ReleaseFreeHeap = [&] { released = true; };
    eval.WorkingSetKb = [&] { return uint64_t{released ? 200u : 3000u} * 1024; };
    Cmn().MemoryMb = c.lastMb;
    Cycle();
    EXPECT_EQ(released, c.released);
    EXPECT_EQ(Cmn().MemoryMb, c.measuredMb);
    clock.Advance(kIval);
  }
}

TEST_F(EvalTest, EndOfCyclePublishesToRouters) {
  auto r1 = std::make_unique<Router>();
  auto r2 = std::make_unique<Router>();
  routers.Add(r1.get());
  routers.Add(nullptr);
  routers.Add(r2.get());
  Server* s = Add();
  Cmn().NewObjects = 12;
  Cmn().TransactionsMade = 9;
  Cmn().MemoryMb = 0;
  eval.WorkingSetKb = nullptr;  // this process's own figure
  Cycle();
  EXPECT_GT(Cmn().MemoryMb, 0);
  EXPECT_EQ(r1->RefreshRequested.load(), 1);
  EXPECT_EQ(r2->RefreshRequested.load(), 1);
  EXPECT_EQ(Cmn().MinPriority, 1);
  EXPECT_EQ(Cmn().NewObjects, 0);
  EXPECT_EQ(Cmn().TransactionsMade, 0u);
  EXPECT_EQ(s->Weight3, 100);
  EXPECT_EQ(s->CanKeepTransaction, CanKeepTransaction::Yes);
}

TEST_F(EvalTest, ExceptionEndsTheCycleAndIsLogged) {
  auto r = std::make_unique<Router>();
  routers.Add(r.get());
  Add();
  Cmn().MinPriority = 42;
  eval.Log = [](int, const StringEx& text) {
    if (Has(std::string(text.View()), "src stat calc")) throw std::runtime_error("boom");
  };
  Cycle();
  EXPECT_EQ(eval.EvaluationCount, 1);
  EXPECT_EQ(Cmn().MinPriority, 42) << "the rest of the cycle is skipped";
  EXPECT_EQ(r->RefreshRequested.load(), 0);
  int found = 0;
  for (const std::string& l : LogFileLines()) {
    if (Has(l, "ERROR, catch id: 5004, lastoop: 290, (msg): boom at file: Main line: 1981") &&
        Has(l, "[objinfo: Main_9999]")) {
      ++found;
    }
  }
  EXPECT_EQ(found, 1);
}

// --- thresholds and limits ---

struct ThresholdCase {
  int setting;  // minacd / minasr / maxsetuptime
  int ref;
  int expected;
};

TEST(EvalThresholdsTest, MinAcdFromReference) {
  const ThresholdCase cases[] = {
      {0, -1, 7}, {0, 0, 7},    {0, 8, 4},     {0, 11, 4},    {0, 12, 3},  {0, 156, 39},
      {0, 160, 40}, {0, 200, 40}, {0, 201, 40}, {0, 300, 40},
      {0, 301, 40}, {5, 300, 5}, {1, -1, 1},
  };
  for (const auto& c : cases) {
    ServerEvaluation::Settings s;
    s.minacd = c.setting;
    EXPECT_EQ(ServerEvaluation::DeriveThresholds(s, -1, c.ref, -1).minAcd, c.expected)
        << "minacd " << c.setting << " RefAcd " << c.ref;
  }
}

TEST(EvalThresholdsTest, MinAsrFromReference) {
  const ThresholdCase cases[] = {
      {0, -1, 3}, {0, 0, 3}, {0, 3, 1}, {0, 4, 1}, {0, 8, 2}, {0, 48, 12}, {0, 60, 12}, {2, 60, 2},
  };
  for (const auto& c : cases) {
    ServerEvaluation::Settings s;
    s.minasr = c.setting;
    EXPECT_EQ(ServerEvaluation::DeriveThresholds(s, c.ref, -1, -1).minAsr, c.expected)
        << "minasr " << c.setting << " RefAsr " << c.ref;
  }
}

TEST(EvalThresholdsTest, MaxSetupFromReference) {
  const ThresholdCase cases[] = {
      {0, -1, 14}, {0, 0, 9}, {0, 2, 9}, {0, 3, 12}, {0, 12, 48}, {0, 13, 40}, {5, 3, 5},
  };
  for (const auto& c : cases) {
    ServerEvaluation::Settings s;
    s.maxsetuptime = c.setting;
    EXPECT_EQ(ServerEvaluation::DeriveThresholds(s, -1, -1, c.ref).maxSetup, c.expected)
        << "maxsetuptime " << c.setting << " RefPdd " << c.ref;
  }
}

TEST(EvalLimitsTest, DerivedNoAnswerLimitIsNotMonotonic) {
  struct Case {
    uint32_t ival;
    uint32_t requests;
    uint64_t limit;
  } const cases[] = {
      {90000, 10, 40},       {90000, 40, 40},         {90000, 41, 41},
      {90000, 100, 100},     {90000, 150, 150},       {90000, 200, 200},
      {90000, 201, 60},      {90000, 250, 60},        {90000, 500, 60},
      {90000, 501, 200},     {90000, 5001, 500},      {90000, 50001, 3000},
      {90000, 500001, 20000}, {90000, 5000001, 100000}, {180000, 100, 100},
      {999, 100000, 40},  // ival below a second: d = 0
  };
  for (const auto& c : cases) {
    ServerEvaluation::Settings s;
    s.serverstatival = c.ival;
    const auto l = ServerEvaluation::DeriveNoAnswerLimits(s, c.requests, false);
    EXPECT_EQ(l.limit, c.limit) << c.ival << " ms, " << c.requests << " requests";
    EXPECT_EQ(l.goodLimit, 3 * c.limit);
    EXPECT_EQ(ServerEvaluation::DeriveNoAnswerLimits(s, c.requests, true).limit, 3 * c.limit);
  }
}

TEST(EvalLimitsTest, SettingsOverrideAndIntervals) {
  ServerEvaluation::Settings s;
  s.maxnoanswercount = 7;
  auto l = ServerEvaluation::DeriveNoAnswerLimits(s, 10, true);
  EXPECT_EQ(l.limit, 7u) << "a configured limit is not tripled";
  EXPECT_EQ(l.goodLimit, 21u);
  s.maxnogoodanswercount = 5;
  EXPECT_EQ(ServerEvaluation::DeriveNoAnswerLimits(s, 10, false).goodLimit, 5u);

  struct Case {
    uint32_t requests;
    uint64_t interval;
  } const cases[] = {{0, 90000}, {19, 90000}, {20, 60000}, {120, 60000}, {121, 30000}};
  ServerEvaluation::Settings d;
  for (const auto& c : cases) {
    const auto li = ServerEvaluation::DeriveNoAnswerLimits(d, c.requests, false);
    EXPECT_EQ(li.interval, c.interval) << c.requests;
    EXPECT_EQ(li.goodInterval, 3 * c.interval);
  }
  d.minnoanswerival = 1234;
  d.minnogoodanswerival = 99;
  const auto li = ServerEvaluation::DeriveNoAnswerLimits(d, 500, false);
  EXPECT_EQ(li.interval, 1234u);
  EXPECT_EQ(li.goodInterval, 99u);
}

// --- no-answer rules ---

// One server at OK with 10 requests: L = 40, GL = 120, I = 90,000 ms, GI = 270,000 ms.
struct NoAnswerCase {
  const char* name;
  uint32_t noAnswer, noGood;
  uint32_t answerAge, goodAge;        // of the server's ticks
  uint32_t anyAge, anyGoodAge;        // of Common's ticks
  uint32_t demotedAgo;                // 0: never demoted
  int status;                         // after the cycle
  int badCount;
  const char* trace;                  // expected in the trace ("" none)
  const char* line;                   // expected log line start ("" none)
};

class NoAnswerRulesTest : public EvalTest, public ::testing::WithParamInterface<NoAnswerCase> {};

TEST_P(NoAnswerRulesTest, Table) {
  const NoAnswerCase& c = GetParam();
  Server* s = AddSeasoned();
  s->PeriodRequests = 10;
  s->NoAnswerCount = c.noAnswer;
  s->NoGoodAnswerCount = c.noGood;
  s->AnswerTick = Now() - c.answerAge;
  s->GoodAnswerTick = Now() - c.goodAge;
  Cmn().LastAnswerTick = Now() - c.anyAge;
  Cmn().LastGoodAnswerTick = Now() - c.anyGoodAge;
  if (c.demotedAgo != 0) s->DemotionTick = Now() - c.demotedAgo;
  Cycle();
  const std::string trace = TraceOf(s);
  EXPECT_TRUE(Has(trace, ",requests: all: 10 notanswered: " + std::to_string(c.noAnswer) + "/" +
                             std::to_string(c.noGood) + " maxnoansw: 40 90000"))
      << trace;
  EXPECT_EQ(s->ServerStatus, c.status) << trace;
  EXPECT_EQ(s->BadCount, c.badCount);
  if (*c.trace) {
    EXPECT_TRUE(Has(trace, c.trace)) << trace;
  }
  if (*c.line) {
    EXPECT_NE(FindLine(c.line), nullptr) << c.line;
  }
  for (const char* t : {",noanswers1", ",nogoodanswers1", ",noanswers2", ",nogoodanswers2"}) {
    if (!Has(c.trace, t)) {
      EXPECT_FALSE(Has(trace, t)) << trace;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoAnswerRulesTest,
    ::testing::Values(
        // rule a: MarkBad demotes a server never demoted (target follows), step 8 is skipped
        NoAnswerCase{"RuleADemotes", 41, 0, 90001, 0, 44999, 0, 0, ServerStatus::Lower, 0,
                     ",tmpstatus: Lower", ""},
        // rule a on a server demoted a moment ago: marked bad, nothing more this cycle
        NoAnswerCase{"RuleAMarksBad", 41, 0, 90001, 0, 44999, 0, 1000, ServerStatus::Bad, 1, "",
                     ""},
        // rule a needs more than L: rule c then (more than L/2, silent over 30 s)
        NoAnswerCase{"AtLimitRuleC", 40, 0, 90001, 0, 44999, 0, 0, ServerStatus::Lower, 0,
                     ",noanswers1 lowest,mincallcountforstat",
                     "WARNING,set server status to lowest a because noanswers 40 20 90001 "
                     "Server 10.0.0.1:5060 444 [objinfo: Main_15070]"},
        NoAnswerCase{"AnswerAgeAtIRuleC", 41, 0, 90000, 0, 44999, 0, 0, ServerStatus::Lower, 0,
                     ",noanswers1 lowest", ""},
        // nobody answered within I/2: no server is blamed
        NoAnswerCase{"AllSilentNoRule", 41, 0, 90001, 0, 45000, 0, 0, ServerStatus::OK, 0,
                     ",tmpstatus: OK", ""},
        NoAnswerCase{"RuleE", 11, 0, 10001, 0, 4999, 0, 0, ServerStatus::Lower, 0,
                     ",noanswers2 lower,mincallcountforstat",
                     "EVENT,set server status to lower because noanswers 11 10 10001 Server"},
        NoAnswerCase{"RuleEAnswerAt10s", 11, 0, 10000, 0, 4999, 0, 0, ServerStatus::OK, 0, "",
                     ""},
        NoAnswerCase{"RuleD", 0, 61, 0, 60001, 0, 134999, 0, ServerStatus::Lower, 0,
                     ",nogoodanswers1 lowest",
                     "WARNING,set server status to lowest b because no good answers b 61 60 60001"},
        NoAnswerCase{"RuleF", 0, 31, 0, 30001, 0, 14999, 0, ServerStatus::Lower, 0,
                     ",nogoodanswers2 lower",
                     "EVENT,set server status to lower because no good answers c 31 30 30001"},
        NoAnswerCase{"RuleFAnyGoodTooOld", 0, 31, 0, 30001, 0, 15000, 0, ServerStatus::OK, 0, "",
                     ""},
        NoAnswerCase{"RuleBMarksBad", 0, 121, 0, 270001, 0, 134999, 1000, ServerStatus::Bad, 1, "",
                     ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EvalTest, RuleEAloneMovesOkToLowerInOneStep) {
  Server* s = AddSeasoned();
  s->PeriodRequests = 10;
  s->NoAnswerCount = 11;
  s->AnswerTick = Now() - 20000;
  Cmn().LastAnswerTick = Now() - 100;
  Cycle();
  EXPECT_EQ(s->ServerStatus, ServerStatus::Lower);
  EXPECT_TRUE(Has(TraceOf(s), ",noanswers2 lower,mincallcountforstat: 60,"));
  EXPECT_TRUE(Has(TraceOf(s), ",tmpstatus: Lower"));
  EXPECT_EQ(s->DemotionReason.Get(), StringEx("noanswers 11 10 20000"));
}

TEST_F(EvalTest, MarkedBadGetsNoStepNoRecoverNoArm) {
  AddSeasoned("10.0.0.2");  // a healthy server keeps the pool's level above Bad
  Server* s = AddSeasoned();
  s->PeriodRequests = 10;
  s->NoAnswerCount = 100;
  s->AnswerTick = Now() - 100000;
  s->DemotionTick = Now() - 1000;
  s->BadCount = 2;
  s->RecoveredTick = 0;
  Cmn().LastAnswerTick = Now() - 10;
  Cycle();
  EXPECT_EQ(s->ServerStatus, ServerStatus::Bad);
  EXPECT_EQ(s->BadCount, 3);
  EXPECT_TRUE(s->Marked);
  EXPECT_FALSE(s->ResetNow);
  EXPECT_FALSE(Has(TraceOf(s), ",mincallcountforstat"));
  EXPECT_TRUE(Has(TraceOf(s), ",reset")) << "a bad server is asked to reset (level above 1)"
                                         << TraceOf(s);
}

// A router may stamp its answer tick just after the cycle read the clock: that answer is
// fresh (age 0), not nearly 2^32 ms old.
TEST_F(EvalTest, AnswerStampedAfterTheClockReadIsFresh) {
  Server* s = AddSeasoned();
  s->PeriodRequests = 10;
  s->NoAnswerCount = 41;
  s->DemotionTick = Now() - 1000;
  s->AnswerTick = Now() + 5;
  Cmn().LastAnswerTick = Now() - 10;
  Cycle();
  EXPECT_EQ(s->ServerStatus, ServerStatus::OK) << TraceOf(s);
  EXPECT_EQ(s->BadCount, 0);
}

TEST_F(EvalTest, StaleConcurrentCallsAreCleared) {
  Server* s = AddSeasoned();
  s->CurrentCalls = 5;
  s->AnswerTick = Now() - 900000;  // exactly 10 x I: kept
  Cmn().LastAnswerTick = Now() - 900000;  // nobody answers: no rule blames it
  Cycle();
  EXPECT_EQ(s->CurrentCalls, 5u);
  s->AnswerTick = Now() - 900001;
  Cycle();
  EXPECT_EQ(s->CurrentCalls, 0u);
}

TEST_F(EvalTest, AllSilentRaisesLimitsOnce) {
  Server* a = AddSeasoned("10.0.0.1");
  for (Server* s : {a}) {
    s->PeriodRequests = 10;
    s->NoAnswerCount = 41;
    s->AnswerTick = Now() - 90001;
    s->DemotionTick = Now() - 1000;
  }
  Cmn().LastAnswerTick = Now() - 10;
  Cycle();
  EXPECT_TRUE(Cmn().NoAnswerRaised);
  const Line* l = FindLine("WARNING,no any answer from all servers. no_answer treshold increased");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->level, 2);
  EXPECT_EQ(l->text,
            "WARNING,no any answer from all servers. no_answer treshold increased "
            "[objinfo: Main_15001]");

  // From now on the derived limit is tripled; the warning is not repeated.
  Server* b = AddSeasoned("10.0.0.2");
  b->PeriodRequests = 10;
  b->NoAnswerCount = 41;
  b->AnswerTick = Now() - 90001;
  b->DemotionTick = Now() - 1000;
  Cycle();
  EXPECT_TRUE(Has(TraceOf(b), "maxnoansw: 120 90000")) << TraceOf(b);
  EXPECT_EQ(b->BadCount, 0) << "41 no longer passes the limit of rule a";
  EXPECT_TRUE(Has(TraceOf(b), ",noanswers2 lower")) << "only the quarter-limit rule (30)";
  EXPECT_EQ(CountLines("no any answer"), 1);
}

TEST_F(EvalTest, OneAnsweringServerPreventsTheRaise) {
  Server* a = AddSeasoned("10.0.0.1");
  a->PeriodRequests = 10;
  a->NoAnswerCount = 41;
  a->AnswerTick = Now() - 90001;
  a->DemotionTick = Now() - 1000;
  AddSeasoned("10.0.0.2");
  Cmn().LastAnswerTick = Now() - 10;
  Cycle();
  EXPECT_EQ(a->ServerStatus, ServerStatus::Bad);
  EXPECT_FALSE(Cmn().NoAnswerRaised);
}

// --- the statistics window ---

struct WindowSizeCase {
  const char* name;
  int callcountforstat;
  uint32_t calls;          // PeriodCalls
  uint32_t ended;          // EndedCalls
  uint32_t windowAge;      // 0: WindowTick 0 (never)
  uint32_t windowAttempts;
  uint64_t n;
};

class WindowSizeTest : public EvalTest, public ::testing::WithParamInterface<WindowSizeCase> {};

TEST_P(WindowSizeTest, Table) {
  const WindowSizeCase& c = GetParam();
  Cfg().callcountforstat = c.callcountforstat;
  Server* s = Add();
  s->PeriodCalls = c.calls;
  s->EndedCalls = c.ended;
  s->AsrAcdCalcTick = c.windowAge == 0 ? 0u : Now() - c.windowAge;
  s->AsrAcdCalcCalls = c.windowAttempts;
  s->PrevPeriodCalls = 77;
  Cycle();
  const std::string trace = TraceOf(s);
  EXPECT_TRUE(Has(trace, ",mincallcountforstat: " + std::to_string(c.n) + ",callcount: 77/" +
                             std::to_string(c.calls) + "/" + std::to_string(c.ended) + "/"))
      << trace;
  EXPECT_EQ(s->PrevPeriodCalls, c.calls);
  EXPECT_EQ(s->PeriodCalls, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowSizeTest,
    ::testing::Values(
        WindowSizeCase{"SettingWhateverTheAge", 500, 0, 0, 0, 0, 500},
        WindowSizeCase{"FreshHalved", 0, 0, 0, 0, 0, 30},
        WindowSizeCase{"Calls50", 0, 50, 0, 1000, 0, 60},
        WindowSizeCase{"Calls51", 0, 51, 0, 1000, 0, 102},
        WindowSizeCase{"Calls101", 0, 101, 0, 1000, 0, 200},
        WindowSizeCase{"Calls201", 0, 201, 0, 1000, 0, 201},
        WindowSizeCase{"Calls2001", 0, 2001, 0, 1000, 0, 1000},
        WindowSizeCase{"EndedBelowCalls", 0, 160, 120, 1000, 0, 120},
        WindowSizeCase{"Ended100Kept", 0, 160, 100, 1000, 0, 200},
        WindowSizeCase{"Age900001Third", 0, 0, 0, 900001, 0, 20},
        WindowSizeCase{"Age900000Half", 0, 0, 0, 900000, 0, 30},
        WindowSizeCase{"Age600001Half", 0, 0, 0, 600001, 0, 30},
        WindowSizeCase{"Age450001Half", 0, 0, 0, 450001, 0, 30},
        WindowSizeCase{"Age450000Whole", 0, 0, 0, 450000, 0, 60},
        WindowSizeCase{"Age270001Whole", 0, 0, 0, 270001, 0, 60},
        WindowSizeCase{"FewAttemptsManyEnded", 0, 0, 41, 1000, 10, 20},
        WindowSizeCase{"FewAttemptsEnded40", 0, 0, 40, 1000, 10, 60},
        WindowSizeCase{"Attempts100NotFew", 0, 0, 401, 1000, 100, 60}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EvalTest, WindowOpensAndClosesAtItsBounds) {
  Server* s = Add();  // fresh: n = 30
  s->WindowCalls = 20;
  Cycle();
  EXPECT_TRUE(Has(TraceOf(s), ",nostats")) << "20 attempts without an ASR stay open";
  EXPECT_EQ(s->Asr, -1);

  s->WindowCalls = 25;
  s->AnsweredCalls = 10;
  s->AsrAcdCalcTick = 0;
  Cycle();
  EXPECT_TRUE(Has(TraceOf(s), ",asr: 40,connected: 10,duration: 0")) << TraceOf(s);
  EXPECT_EQ(s->Asr, 40);
  EXPECT_EQ(s->AsrAcdCalcTick, Now());
  EXPECT_EQ(s->AsrAcdCalcCalls, 25u);
  EXPECT_EQ(s->WindowCalls, 25u) << "not zeroed below ten times the window";
  EXPECT_EQ(s->StatsCalcTick, Now());
}

TEST_F(EvalTest, SmallWindowIsSmoothedLargeOneAveraged) {
  Server* s = AddSeasoned();  // n = 60
  s->Asr = 40;
  s->WindowCalls = 300;
  s->AnsweredCalls = 210;  // 70 %
  Cycle();
  EXPECT_TRUE(Has(TraceOf(s), ",asr: 70,")) << TraceOf(s);
  EXPECT_EQ(s->Asr, (2 * 40 + 70) / 3) << "few ended calls: two thirds of the old value";

  Server* t = AddSeasoned("10.0.0.2");
  t->Asr = 40;
  t->WindowCalls = 170;
  t->AnsweredCalls = 136;  // 80 %
  t->EndedCalls = 60;      // n = ended closes; attempts < 3n smooths; ended >= n/2 and
                           // attempts >= 2n: the plain mean
  t->AsrAcdCalcTick = Now() - 1000;
  Server* u = AddSeasoned("10.0.0.3");
  u->Asr = 40;
  u->WindowCalls = 100;
  u->AnsweredCalls = 70;  // 70 %
  u->EndedCalls = 60;     // ended >= n/2, but attempts < 2n: still two thirds of the old value
  Cycle();
  EXPECT_EQ(t->Asr, (40 + 80) / 2);
  EXPECT_EQ(u->Asr, (2 * 40 + 70) / 3);
}

TEST_F(EvalTest, AcdAndSetupNeedEnoughSamples) {
  Server* s = AddSeasoned();
  s->WindowCalls = 400;
  s->AnsweredCalls = 200;
  s->DurationCalls = 9;
  s->DurationSeconds = 900;
  s->SetupSecondsSum = 100;
  s->SetupCount = 10;
  Cycle();
  EXPECT_EQ(s->Acd, -1);
  EXPECT_EQ(s->Pdd, -1);
  EXPECT_FALSE(Has(TraceOf(s), ",acd:"));
  EXPECT_FALSE(Has(TraceOf(s), ",setupsec:"));

  s->DurationCalls = 10;
  s->SetupSecondsSum = 110;
  s->SetupCount = 11;
  s->AsrAcdCalcTick = Now() - 1000;
  Cycle();
  EXPECT_EQ(s->Acd, 90);
  EXPECT_EQ(s->Pdd, 10);
  EXPECT_TRUE(Has(TraceOf(s), ",setupsec: 10,acd: 90,asr: 50,connected: 200,duration: 900"))
      << TraceOf(s);

  s->SetupSecondsSum = 880;  // 80 s: ignored
  s->AsrAcdCalcTick = Now() - 1000;
  Cycle();
  EXPECT_EQ(s->Pdd, 10);
}

TEST_F(EvalTest, MuchLargerWindowZeroesItsCounters) {
  Server* s = AddSeasoned();  // n = 60
  s->WindowCalls = 400;
  s->AnsweredCalls = 200;
  s->EndedCalls = 181;  // > 3n
  s->DurationCalls = 100;
  s->DurationSeconds = 12000;
  s->SetupSecondsSum = 50;
  s->SetupCount = 20;
  Cmn().SrvChooseKept = 5;
  Cmn().SrvChooseNew = 6;
  clock.Advance(10);
  Cycle();
  EXPECT_EQ(s->Asr, 50);
  EXPECT_EQ(s->Acd, 120);
  EXPECT_EQ(s->WindowStartTick, Now());
  for (uint32_t v : {static_cast<uint32_t>(s->WindowCalls), static_cast<uint32_t>(s->AnsweredCalls),
                     static_cast<uint32_t>(s->EndedCalls), static_cast<uint32_t>(s->DurationCalls),
                     static_cast<uint32_t>(s->DurationSeconds),
                     static_cast<uint32_t>(s->SetupSecondsSum), static_cast<uint32_t>(s->SetupCount)}) {
    EXPECT_EQ(v, 0u);
  }
  EXPECT_EQ(Cmn().SrvChooseKept, 0);
  EXPECT_EQ(Cmn().SrvChooseNew, 0);
}

struct StaleCase {
  const char* name;
  uint32_t statsAge, resetAge;
  bool stale;
};

class StaleStatsTest : public EvalTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleStatsTest, Table) {
  const StaleCase& c = GetParam();
  Server* s = AddSeasoned();
  s->Asr = 60;
  s->Acd = 100;
  s->Pdd = 2;
  s->StatsCalcTick = Now() - c.statsAge;
  s->WindowStartTick = Now() - c.resetAge;
  Cycle();
  EXPECT_EQ(Has(TraceOf(s), ",longnostats"), c.stale) << TraceOf(s);
  EXPECT_EQ(s->Asr, c.stale ? -1 : 60);
  EXPECT_EQ(s->Acd, c.stale ? -1 : 100);
  EXPECT_EQ(s->Pdd, c.stale ? -1 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StaleStatsTest,
    ::testing::Values(StaleCase{"Fresh", 0, 0, false},
                      StaleCase{"StatsAt9000000", 9000000, 0, true},  // > 5 ival and > 600 s
                      StaleCase{"Stats450001Only", 450001, 0, false},
                      StaleCase{"Stats600001", 600001, 0, true},
                      StaleCase{"Reset900000", 0, 900000, false},
                      StaleCase{"Reset900001", 0, 900001, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EvalTest, VeryOldStatsAreStaleWhateverThePeriod) {
  Cfg().serverstatival = 3600000;  // 5 x ival is far beyond
  Server* s = AddSeasoned();
  s->Asr = 60;
  s->StatsCalcTick = Now() - 9000001;
  Cycle();
  EXPECT_EQ(s->Asr, -1);
  Cfg().serverstatival = kIval;
}

// --- rules on measured figures (window open: no bad marks, only targets) ---

struct FigureCase {
  const char* name;
  int asr, acd, pdd, load;
  uint32_t windowAttempts;
  int refAsr, refAcd, refPdd;
  int status;         // after one cycle from OK
  const char* trace;  // "" none of the rule traces
  const char* line;   // start of the logged line ("" none)
  int level;
};

class FigureRulesTest : public EvalTest, public ::testing::WithParamInterface<FigureCase> {};

TEST_P(FigureRulesTest, Table) {
  const FigureCase& c = GetParam();
  Cmn().ReferenceAsr = c.refAsr;
  Cmn().ReferenceAcd = c.refAcd;
  Cmn().ReferencePdd = c.refPdd;
  Server* s = AddSeasoned();
  s->Asr = c.asr;
  s->Acd = c.acd;
  s->Pdd = c.pdd;
  s->ServerLoad = c.load;
  s->AsrAcdCalcCalls = c.windowAttempts;
  Cycle();
  const std::string trace = TraceOf(s);
  EXPECT_TRUE(Has(trace, ",nostats")) << trace;
  EXPECT_EQ(s->ServerStatus, c.status) << trace;
  for (const char* t : {",lowestsetuptimestat", ",lowsetuptimestat", ",lowestasr", ",lowerasr",
                        ",lowestacd", ",loweracd", ",lowestload", ",lowerload"}) {
    EXPECT_EQ(Has(trace, t), std::string(c.trace) == t) << t << " in " << trace;
  }
  if (*c.line) {
    const Line* l = FindLine(c.line);
    ASSERT_NE(l, nullptr) << c.line;
    EXPECT_EQ(l->level, c.level);
    EXPECT_TRUE(Has(l->text, " Server 10.0.0.1:5060 444 [objinfo: Main_15070]")) << l->text;
  } else {
    EXPECT_EQ(CountLines("set server status"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FigureRulesTest,
    ::testing::Values(
        // ASR with RefAsr 60: minASR = 60/4 = 15, capped to 12
        FigureCase{"Asr30Lower", 30, -1, -1, 1, 101, 60, -1, -1, ServerStatus::Lower, ",lowerasr",
                   "EVENT,set server status to lower because ASR 30 12 60", 5},
        FigureCase{"Asr18Lowest", 18, -1, -1, 1, 101, 60, -1, -1, ServerStatus::Lower, ",lowestasr",
                   "WARNING,set server status to lowest c because ASR 18 12 60", 3},
        FigureCase{"Asr18FewAttemptsLower", 18, -1, -1, 1, 100, 60, -1, -1, ServerStatus::Lower,
                   ",lowerasr", "EVENT,set server status to lower because ASR 18 12 60", 5},
        FigureCase{"Asr46Kept", 46, -1, -1, 1, 101, 60, -1, -1, ServerStatus::OK, "", "", 0},
        FigureCase{"AsrGood", 98, -1, -1, 1, 101, 99, -1, -1, ServerStatus::OK, "", "", 0},
        FigureCase{"Asr0Lowest", 0, -1, -1, 1, 101, -1, -1, -1, ServerStatus::Lower, ",lowestasr",
                   "WARNING,set server status to lowest c because ASR 0 3 -1", 3},
        // ACD without references: minACD 7
        FigureCase{"Acd5Lowest", -1, 5, -1, 1, 101, -1, -1, -1, ServerStatus::Lower, ",lowestacd",
                   "WARNING,set server status to lowest d because ACD 5 7 -1", 3},
        FigureCase{"Acd11Lower", -1, 11, -1, 1, 101, -1, -1, -1, ServerStatus::Lower, ",loweracd",
                   "EVENT,set server status to lower because ACD 11 7 -1", 5},
        FigureCase{"Acd13Lower", -1, 13, -1, 1, 101, -1, -1, -1, ServerStatus::Lower, ",loweracd",
                   "EVENT,set server status to lower because ACD 13 7 -1", 5},
        FigureCase{"Acd14Kept", -1, 14, -1, 1, 101, -1, -1, -1, ServerStatus::OK, "", "", 0},
        FigureCase{"AcdGood", -1, 300, -1, 1, 101, 300, 900, -1, ServerStatus::OK, "", "", 0},
        // set-up time without references: maxSetup 14
        FigureCase{"Pdd3Good", -1, -1, 3, 1, 101, -1, -1, -1, ServerStatus::OK, "", "", 0},
        FigureCase{"Pdd11Lowest", -1, -1, 11, 1, 101, -1, -1, -1, ServerStatus::Lower,
                   ",lowestsetuptimestat",
                   "WARNING,set server status to lowest y because setuptime 11 14 -1", 3},
        FigureCase{"Pdd10Lower", -1, -1, 10, 1, 101, -1, -1, -1, ServerStatus::Lower,
                   ",lowsetuptimestat", "EVENT,set server status to lower because setuptime 10 14 -1",
                   5},
        FigureCase{"Pdd5Kept", -1, -1, 5, 1, 101, -1, -1, -1, ServerStatus::OK, "", "", 0},
        FigureCase{"Pdd7RefPdd2Lowest", -1, -1, 7, 1, 101, -1, -1, 2, ServerStatus::Lower,
                   ",lowestsetuptimestat",
                   "WARNING,set server status to lowest y because setuptime 7 9 2", 3},
        FigureCase{"Pdd5RefPdd2Lower", -1, -1, 5, 1, 101, -1, -1, 2, ServerStatus::Lower,
                   ",lowsetuptimestat", "EVENT,set server status to lower because setuptime 5 9 2",
                   5},
        FigureCase{"Pdd80Ignored", -1, -1, 80, 1, 101, -1, -1, -1, ServerStatus::OK, "", "", 0},
        // load
        FigureCase{"LoadHigh", -1, -1, -1, 2, 0, -1, -1, -1, ServerStatus::Lower, ",lowerload",
                   "EVENT,set server status to lower because serverload is High", 5},
        FigureCase{"LoadVeryHigh", -1, -1, -1, 3, 0, -1, -1, -1, ServerStatus::Lower, ",lowestload",
                   "WARNING,set server status to lowest e because serverload is VeryHigh", 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EvalTest, CriticalLoadMarksBad) {
  Server* s = AddSeasoned();
  s->ServerLoad = ServerLoad::Critical;
  Cycle();
  EXPECT_EQ(s->ServerStatus, ServerStatus::Lower) << "first MarkBad only demotes";
  EXPECT_TRUE(Has(TraceOf(s), ",tmpstatus: Lower"));
  s->ServerLoad = ServerLoad::Critical;
  Cycle();
  EXPECT_EQ(s->ServerStatus, ServerStatus::Bad);
  EXPECT_EQ(s->BadReason.Get(), StringEx("serverload is Critical"));
}

// A big window (window closed with more than 5n attempts) turns the threshold rules into bad
// marks.
TEST_F(EvalTest, BigWindowBelowThresholdMarksBad) {
  struct Case {
    uint32_t answered, durCalls, durSecs, setupSum, setupCount;
    const char* reason;
  } const cases[] = {
      {20, 0, 0, 0, 0, "ASR is 2"},            // 2 % < minASR 3
      {500, 10, 50, 0, 0, "ACD is 5"},         // 5 s < minACD 7
      {500, 0, 0, 165, 11, "setuptime is 15"},  // 15 s > maxSetup 14
  };
  for (const auto& c : cases) {
    Server* s = AddSeasoned();
    s->DemotionTick = Now() - 1000;  // MarkBad marks at once
    s->WindowCalls = 1000;
    s->AnsweredCalls = c.answered;
    s->DurationCalls = c.durCalls;
    s->DurationSeconds = c.durSecs;
    s->SetupSecondsSum = c.setupSum;
    s->SetupCount = c.setupCount;
    Cycle();
    EXPECT_EQ(s->ServerStatus, ServerStatus::Bad) << c.reason << ": " << TraceOf(s);
    EXPECT_EQ(s->BadReason.Get(), StringEx(c.reason));
    EXPECT_FALSE(Has(TraceOf(s), ",tmpstatus")) << c.reason;
    list.Clear();
  }
}

// --- the status move ---

TEST_F(EvalTest, StepsDownOneLevelPerCycleToTheTarget) {
  Cmn().ReferenceAsr = 60;
  Server* s = AddSeasoned();
  s->Asr = 18;
  s->AsrAcdCalcCalls = 101;
  const uint32_t start = Now();
  Cycle();
  EXPECT_EQ(s->ServerStatus, ServerStatus::Lower);
  EXPECT_EQ(s->ChangeTick, start);
  EXPECT_EQ(CountLines("decrease server status"), 0) << "no line for a step to Lower";
  EXPECT_EQ(s->DemotionReason.Get(), StringEx("ASR 18 12 60"));

  clock.Advance(kIval);
  s->StatsCalcTick = Now();
  Cycle();
  EXPECT_EQ(s->ServerStatus, ServerStatus::Lowest);
  const Line* l = FindLine("decrease server status");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->level, 1);
  EXPECT_EQ(l->text,
            "EVENT,decrease server status to Lowest because ASR 18 12 60 "
            "Server 10.0.0.1:5060 4441 [objinfo: Main_15170]");

  clock.Advance(kIval);
  s->StatsCalcTick = Now();
  Cycle();
  EXPECT_EQ(s->ServerStatus, ServerStatus::Lowest);
  EXPECT_EQ(CountLines("decrease server status"), 1);
}

// Upward toward OK only in a cycle whose big window produced an ACD.
TEST_F(EvalTest, RaisesOnlyWithBigWindowAndAcd) {
  Server* s = AddSeasoned();
  s->ServerStatus = ServerStatus::Lower;
  Cycle();
  EXPECT_EQ(s->ServerStatus, ServerStatus::Lower) << "no ACD: stays";
  EXPECT_FALSE(s->ResetNow);

  s->WindowCalls = 400;  // > 5n: big
  s->AnsweredCalls = 200;
  s->EndedCalls = 100;
  s->DurationCalls = 100;
  s->DurationSeconds = 12000;
  clock.Advance(1000);
  s->AsrAcdCalcTick = Now() - 1000;
  Cycle();
  EXPECT_EQ(s->ServerStatus, ServerStatus::OK) << TraceOf(s);
  EXPECT_EQ(s->RaiseTick, Now());
  EXPECT_EQ(s->ChangeTick, Now());
  EXPECT_TRUE(s->ResetNow) << "a server that proved itself arms its next reset";
}

TEST_F(EvalTest, LowTargetRaisesFromBadWithoutAcd) {
  Server* s = AddSeasoned();
  s->ServerStatus = ServerStatus::Disabled;
  s->ServerLoad = ServerLoad::VeryHigh;  // target Lowest
  s->EvalReason = StringEx("earlier");
  Cycle();
  EXPECT_EQ(s->ServerStatus, ServerStatus::Bad);
  EXPECT_EQ(s->DemotionReason.Get(), StringEx("serverload is VeryHigh"));
  EXPECT_EQ(s->RaiseTick, Now());
}

// --- disable periods and recovery ---

TEST_F(EvalTest, AdminDisabledShowsBadUntilItsPeriodEnds) {
  Server* other = AddSeasoned("10.0.0.2");
  other->ServerStatus = ServerStatus::Lower;
  Server* s = AddSeasoned("10.0.0.1");
  s->ServerStatus = ServerStatus::Disabled;
  s->SetDisabledFor(200000);
  s->PeriodRequests = 55;
  Cycle();
  EXPECT_EQ(s->ServerStatus, ServerStatus::Bad);
  EXPECT_TRUE(Has(TraceOf(s), ",isdisabled"));
  EXPECT_FALSE(Has(TraceOf(s), ",requests:")) << "nothing more for a disabled server";

  clock.Advance(200001);
  Cycle();
  EXPECT_TRUE(Has(TraceOf(s), ",recovered1,requests: all: 0 ")) << TraceOf(s);
  EXPECT_EQ(s->ServerStatus, ServerStatus::Lower) << "the best status of the pool";
  EXPECT_EQ(s->DisabledUntil, 0u);
  EXPECT_EQ(s->RecoveredTick, Now());
  EXPECT_EQ(s->PeriodRequests, 0u) << "fresh statistics";
}

TEST_F(EvalTest, RecoveryStatusFromThePool) {
  // The first pass takes a status above the best so far as the best, and only otherwise one
  // below the worst so far (which starts at 5) as the worst.
  struct Case {
    int other, other2;  // statuses of the other servers; -1: none
    int expected;
    const char* trace;
  } const cases[] = {
      {-1, -1, ServerStatus::OK, ",recovered2"},  // every server Bad
      {ServerStatus::Best, -1, ServerStatus::OK, ",recovered2"},
      {ServerStatus::OK, -1, ServerStatus::OK, ",recovered1"},
      {ServerStatus::Lower, -1, ServerStatus::Lower, ",recovered1"},
      {ServerStatus::Lowest, -1, ServerStatus::Lowest, ",recovered1"},
      // best and worst both Lowest: not trusted, OK
      {ServerStatus::Lowest, ServerStatus::Lowest, ServerStatus::OK, ",recovered2"},
      {ServerStatus::Lower, ServerStatus::Lower, ServerStatus::Lower, ",recovered1"},
  };
  for (const auto& c : cases) {
    list.Clear();
    Server* s = AddSeasoned("10.0.0.1");
    s->ServerStatus = ServerStatus::Bad;
    s->SetDisabledFor(1000);
    if (c.other >= 0) AddSeasoned("10.0.0.2")->ServerStatus = c.other;
    if (c.other2 >= 0) AddSeasoned("10.0.0.3")->ServerStatus = c.other2;
    clock.Advance(1001);
    Cycle();
    EXPECT_EQ(s->ServerStatus, c.expected)
        << "others " << c.other << "," << c.other2 << ": " << TraceOf(s);
    EXPECT_TRUE(Has(TraceOf(s), c.trace)) << TraceOf(s);
    EXPECT_FALSE(s->ResetNow) << "no arming in the recovery cycle";
  }
}

TEST_F(EvalTest, NoRecoveryWithoutCanrecover) {
  Cfg().canrecover = false;
  Server* s = AddSeasoned();
  s->ServerStatus = ServerStatus::Bad;
  s->SetDisabledFor(1000);
  clock.Advance(5000);
  Cycle();
  clock.Advance(kIval);
  Cycle();
  EXPECT_EQ(s->ServerStatus, ServerStatus::Bad);
  EXPECT_TRUE(Has(TraceOf(s), ",isdisablednorecover"));
  EXPECT_NE(s->DisabledUntil, 0u);
  Cfg().canrecover = true;
}

TEST_F(EvalTest, BadMarkRecoveredThenForgiven) {
  Server* s = AddSeasoned();
  s->PeriodRequests = 10;
  s->NoAnswerCount = 41;
  s->AnswerTick = Now() - 90001;
  s->DemotionTick = Now() - 1000;
  Cmn().LastAnswerTick = Now() - 10;
  Cycle();
  ASSERT_EQ(s->ServerStatus, ServerStatus::Bad);
  ASSERT_EQ(s->BadCount, 1);

  clock.Advance(480001);  // the first bad period ends
  Cmn().LastAnswerTick = Now();
  Cycle();
  EXPECT_TRUE(Has(TraceOf(s), ",recovered2")) << TraceOf(s);
  EXPECT_EQ(s->ServerStatus, ServerStatus::OK);
  EXPECT_FALSE(s->Marked) << "Recover ran after the step";
  EXPECT_EQ(s->BadCount, 1) << "not yet forgiven: recovered just now";
}

// --- averages and references ---

TEST_F(EvalTest, AveragesAndReferencesFromBigWindows) {
  Server* a = AddSeasoned("10.0.0.1");
  Server* b = AddSeasoned("10.0.0.2");
  auto fill = [&](Server* s, uint32_t answered, uint32_t durSecs) {
    s->WindowCalls = 400;
    s->AnsweredCalls = answered;
    s->EndedCalls = 150;  // n = 60 < 150: big window, not smoothed
    s->DurationCalls = 100;
    s->DurationSeconds = durSecs;
    s->AsrAcdCalcTick = Now() - 1000;
    s->AsrAcdCalcCalls = 0;
  };
  fill(a, 200, 12000);  // ASR 50, ACD 120
  fill(b, 100, 6000);   // ASR 25, ACD 60
  Cycle();
  // First averages are plain means: (50 + 25) / 2, (120 + 60) / 2; A is the best window
  // (150 ended > 300 / (2 x 2)), references (2 x avg + best) / 3.
  EXPECT_EQ(Cmn().GlobalAsr, 37);
  EXPECT_EQ(Cmn().GlobalAcd, 90);
  EXPECT_EQ(Cmn().GlobalPdd, -1);
  EXPECT_EQ(Cmn().ReferenceAsr, (2 * 37 + 50) / 3);
  EXPECT_EQ(Cmn().ReferenceAcd, (2 * 90 + 120) / 3);
  EXPECT_EQ(Cmn().ReferencePdd, -1);

  fill(a, 200, 12000);
  fill(b, 100, 6000);
  clock.Advance(kIval);
  Cycle();
  // Averages now halve toward the old ones; the references lie above them: mean of three.
  EXPECT_EQ(Cmn().GlobalAsr, (37 + 37) / 2);
  EXPECT_EQ(Cmn().GlobalAcd, (90 + 90) / 2);
  EXPECT_EQ(Cmn().ReferenceAsr, (41 + 37 + 50) / 3);
  EXPECT_EQ(Cmn().ReferenceAcd, (100 + 90 + 120) / 3);
  // With RefAsr 41, B's 25 is below 0.76 x 41: relative to the pool it is worse now.
  EXPECT_TRUE(Has(TraceOf(b), ",lowerasr")) << TraceOf(b);
}

TEST_F(EvalTest, AveragesWaitForEnoughEndedCalls) {
  Cmn().GlobalAsr = 40;
  Cmn().GlobalAcd = 100;
  Server* s = AddSeasoned();
  s->WindowCalls = 400;
  s->AnsweredCalls = 200;
  s->EndedCalls = 100;  // not above 100
  s->DurationCalls = 100;
  s->DurationSeconds = 6000;
  Cycle();
  EXPECT_EQ(s->Asr, 50);
  EXPECT_EQ(Cmn().GlobalAsr, 40);
  EXPECT_EQ(Cmn().ReferenceAsr, -1);
}

// --- Best through a full cycle ---

TEST_F(EvalTest, BestCandidateBecomesBestAndReturnsToOk) {
  Cfg().mingoodasr = 25;  // keep the ASR rules out of the way
  Server* a = AddSeasoned("10.0.0.1");
  Server* b = AddSeasoned("10.0.0.2");
  auto fill = [&](Server* s, uint32_t answered) {
    s->WindowCalls = 700;  // > 10n: candidate and zeroing
    s->AnsweredCalls = answered;
    s->EndedCalls = 150;
    s->DurationCalls = 100;
    s->DurationSeconds = 12000;
    s->AsrAcdCalcTick = Now() - 1000;
  };
  fill(a, 350);  // 50 %: score 220
  fill(b, 210);  // 30 %: score 180
  Cycle();
  EXPECT_EQ(a->ServerStatus, ServerStatus::Best);
  EXPECT_EQ(b->ServerStatus, ServerStatus::OK);
  EXPECT_EQ(a->WindowCalls, 0u);

  // Next cycle: a small window, no candidate: Best stays (no ACD flag, target OK).
  clock.Advance(kIval);
  Cycle();
  EXPECT_EQ(a->ServerStatus, ServerStatus::Best);

  // A big window with an ACD takes it back to OK, and it is Best again as the candidate.
  fill(a, 350);
  clock.Advance(kIval);
  Cycle();
  EXPECT_EQ(a->ServerStatus, ServerStatus::Best);
  EXPECT_EQ(a->ChangeTick, Now());
  fill(a, 350);
  fill(b, 500);  // b has the better score now
  clock.Advance(kIval);
  Cycle();
  EXPECT_EQ(a->ServerStatus, ServerStatus::OK);
  EXPECT_EQ(b->ServerStatus, ServerStatus::Best);
}

// --- concurrency: routers count while the main loop and the stress test evaluate ---

TEST_F(EvalTest, RoutersCountWhileTwoThreadsEvaluate) {
  Server* a = AddSeasoned("10.0.0.1");
  Server* b = AddSeasoned("10.0.0.2");
  auto r = std::make_unique<Router>();
  routers.Add(r.get());
  eval.Log = nullptr;
  Cfg().loglevel = 1;  // keep the log quiet
  std::atomic<bool> stop{false};
  std::thread router([&] {
    while (!stop.load()) {
      for (Server* s : {a, b}) {
        s->PeriodCalls++;
        s->WindowCalls++;
        s->AnsweredCalls++;
        s->EndedCalls++;
        s->DurationCalls++;
        s->DurationSeconds += 60;
        s->PeriodRequests++;
        s->AnswerTick = plat::Tick();
        s->GoodAnswerTick = plat::Tick();
      }
      Cmn().NewObjects++;
      (void)Cmn().MinPriority.load();
      (void)a->Weight3.load();
      (void)a->EvalTrace.Get();
      r->RefreshRequested.store(0);
    }
  });
  std::thread stress([&] {
    for (int i = 0; i < 50; ++i) Cycle();
  });
  for (int i = 0; i < 50; ++i) Cycle();
  stress.join();
  stop = true;
  router.join();
  Cfg().loglevel = 5;
  EXPECT_EQ(eval.EvaluationCount, 100);
  EXPECT_GE(a->ServerStatus, ServerStatus::Bad);
}


// --- silent servers and the trial after a bad period ---

// Past its no-answer limits while nobody answers, the preferred server is blamed for nothing
// but is silent: weighed as Lowest, so the standby priority takes the traffic. Once the
// standby answers, the normal rules blame it; it stays weighed down until it answers.
TEST_F(EvalTest, SilentServerLeavesTheFailoverLevelUnblamed) {
  Server* preferred = AddSeasoned("10.0.0.1");
  preferred->Priority = 2;
  Server* standby = AddSeasoned("10.0.0.2");
  preferred->PeriodRequests = 10;
  preferred->NoAnswerCount = 41;
  preferred->AnswerTick = Now() - 90001;
  Cmn().LastAnswerTick = Now() - 45000;
  Cycle();
  EXPECT_EQ(preferred->ServerStatus, ServerStatus::OK) << TraceOf(preferred);
  EXPECT_EQ(preferred->BadCount, 0);
  EXPECT_TRUE(preferred->Silent);
  EXPECT_TRUE(Has(TraceOf(preferred), ",requests: all: 10 notanswered: 41/0 maxnoansw: 40 90000,silent,"))
      << TraceOf(preferred);
  EXPECT_EQ(Cmn().MinPriority, 1);
  EXPECT_LT(preferred->Weight3, standby->Weight3);
  EXPECT_EQ(preferred->WeighedStatus(), ServerStatus::Lowest);
  EXPECT_EQ(CountLines("WARNING,set server weight to lowest because silent no answer 41 90001 "
                       "Server 10.0.0.1:5060 444 [objinfo: Main_15070]"),
            1);
  EXPECT_FALSE(standby->Silent);
  EXPECT_FALSE(Cmn().NoAnswerRaised);

  // Still silent, told once.
  clock.Advance(kIval);
  preferred->NoAnswerCount = 50;
  Cycle();
  EXPECT_TRUE(preferred->Silent);
  EXPECT_EQ(CountLines("because silent no answer"), 1);
  EXPECT_EQ(Cmn().MinPriority, 1);

  // The standby answers: rule a applies (a first mark demotes), and the demoted server is
  // still weighed as Lowest, not as Lower.
  Cmn().LastAnswerTick = Now() - 10;
  Cycle();
  EXPECT_EQ(preferred->ServerStatus, ServerStatus::Lower) << TraceOf(preferred);
  EXPECT_TRUE(preferred->Silent);
  EXPECT_EQ(preferred->WeighedStatus(), ServerStatus::Lowest);

  // It answers again: no longer silent.
  preferred->NoAnswerCount = 0;
  preferred->AnswerTick = Now();
  Cycle();
  EXPECT_FALSE(preferred->Silent);
  EXPECT_EQ(preferred->WeighedStatus(), ServerStatus::Lower);
}

// A server whose bad period ends is on trial, weighed as Lowest: it passes with its first
// answer; with requests still unanswered a cycle later it fails, and is marked bad again
// when another server answers, or only silent when none does.
TEST_F(EvalTest, TrialAfterTheBadPeriod) {
  struct Case {
    const char* name;
    bool answers;       // the server answers during its trial
    bool othersAnswer;  // another server answered within I/2
    int status;         // after the second cycle of the trial
    int badCount;
    bool silent;
  } const cases[] = {
      {"Answers", true, true, ServerStatus::OK, 1, false},
      {"DeadOthersAnswer", false, true, ServerStatus::Bad, 2, true},
      {"DeadNobodyAnswers", false, false, ServerStatus::OK, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list.Clear();
    lines.clear();
    Server* s = AddSeasoned("10.0.0.1");
    s->Priority = 2;
    Server* standby = AddSeasoned("10.0.0.2");
    s->ServerStatus = ServerStatus::Bad;
    s->BadCount = 1;
    s->Marked = true;
    s->DemotionTick = Now();
    s->SetDisabledFor(480000);
    clock.Advance(480001);
    Cmn().LastAnswerTick = Now();
    Cycle();
    EXPECT_TRUE(Has(TraceOf(s), ",recovered1")) << TraceOf(s);
    EXPECT_EQ(s->ServerStatus, ServerStatus::OK);
    EXPECT_TRUE(s->OnTrial());
    EXPECT_EQ(s->WeighedStatus(), ServerStatus::Lowest);
    EXPECT_EQ(Cmn().MinPriority, 1) << "the standby keeps the traffic";
    EXPECT_LT(s->Weight3, standby->Weight3);

    // A few requests, then a cycle.
    clock.Advance(kIval);
    s->PeriodRequests = 3;
    s->NoAnswerCount = 3;
    if (c.answers) {
      s->NoAnswerCount = 0;
      s->AnswerTick = Now() - 5;
    }
    Cmn().LastAnswerTick = c.othersAnswer ? Now() - 10 : Now() - 45000;
    Cycle();
    EXPECT_EQ(s->OnTrial(), !c.answers);
    EXPECT_EQ(s->ServerStatus, ServerStatus::OK);
    EXPECT_EQ(Cmn().MinPriority, c.answers ? 2 : 1);

    // A cycle later.
    clock.Advance(kIval);
    s->PeriodRequests = 4;
    if (!c.answers) s->NoAnswerCount = 4;
    Cmn().LastAnswerTick = c.othersAnswer ? Now() - 10 : Now() - 45000;
    Cycle();
    EXPECT_EQ(s->ServerStatus, c.status) << TraceOf(s);
    EXPECT_EQ(s->BadCount, c.badCount);
    EXPECT_EQ(s->Silent, c.silent);
    if (c.status == ServerStatus::Bad) {
      EXPECT_EQ(std::string(s->BadReason.Get().View()).rfind("no answer after recovery 4 ", 0), 0u)
          << s->BadReason.Get().View();
    }
    EXPECT_EQ(Cmn().MinPriority, c.answers ? 2 : 1);
  }
}

// Two servers, one of them marked bad for its calls (it answers): the other falls silent while
// nobody is asked anything else. The silent one gives way to the one that answers, is marked
// bad once that one answers, and stays silent through its bad period until it answers again.
TEST_F(EvalTest, SilenceOutlastsTheBadMark) {
  Server* dead = AddSeasoned("10.0.0.1");
  Server* marked = AddSeasoned("10.0.0.2");
  marked->ServerStatus = ServerStatus::Bad;
  marked->BadCount = 1;
  marked->Marked = true;
  marked->DemotionTick = Now();
  marked->SetDisabledFor(3 * 480000);
  Cfg().maxnoanswercount = 100;  // and 30 s (more than 120 requests)
  dead->PeriodRequests = 200;
  dead->NoAnswerCount = 300;
  dead->AnswerTick = Now() - 40000;
  dead->DemotionTick = Now() - 1000;  // demoted lately: the next mark is a bad mark
  Cmn().LastAnswerTick = Now() - 45000;
  Cycle();
  EXPECT_TRUE(dead->Silent) << TraceOf(dead);
  EXPECT_EQ(dead->ServerStatus, ServerStatus::OK);
  EXPECT_FALSE(marked->Silent) << TraceOf(marked);
  EXPECT_EQ(dead->Weight3, 0) << TraceOf(dead);
  EXPECT_EQ(marked->Weight3, 100) << TraceOf(marked);

  // The marked server takes the calls and answers them: the silent one is blamed now.
  clock.Advance(kIval);
  dead->NoAnswerCount = 350;
  Cmn().LastAnswerTick = Now() - 10;
  Cycle();
  EXPECT_EQ(dead->ServerStatus, ServerStatus::Bad) << TraceOf(dead);
  EXPECT_TRUE(dead->Silent);

  // Inside its bad period it is not rated, but it is still silent, and still gives way.
  clock.Advance(kIval);
  Cmn().LastAnswerTick = Now() - 10;
  Cycle();
  EXPECT_TRUE(Has(TraceOf(dead), ",isdisabled,silent,")) << TraceOf(dead);
  EXPECT_TRUE(dead->Silent);
  EXPECT_FALSE(marked->Silent);
  EXPECT_EQ(dead->Weight3, 0) << TraceOf(dead);
  EXPECT_EQ(marked->Weight3, 100) << TraceOf(marked);

  // It answers: no longer silent, though its period goes on.
  clock.Advance(kIval);
  dead->NoAnswerCount = 0;
  dead->AnswerTick = Now();
  Cycle();
  EXPECT_FALSE(dead->Silent) << TraceOf(dead);
  EXPECT_EQ(dead->ServerStatus, ServerStatus::Bad);
  EXPECT_EQ(dead->Weight3, marked->Weight3);
}

// --- the figure rules' verdicts on their own: the big-window bad mark and the Lower rule
// that gives way to a target already at or below Lower ---

struct VerdictCase {
  const char* name;
  char figure;  // 's' set-up time, 'a' ASR, 'c' ACD, 'l' load
  int value, threshold, ref;
  uint32_t windowAttempts;
  bool bigWindow;
  int target;
  ServerEvaluation::Verdict verdict;
};

class VerdictsTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictsTest, Table) {
  const VerdictCase& c = GetParam();
  const ServerEvaluation::Settings settings;  // good at 98 % ASR, 300 s ACD, 3 s set-up
  ServerEvaluation::Verdict v = ServerEvaluation::Verdict::NoRule;
  switch (c.figure) {
    case 's':
      v = ServerEvaluation::SetupVerdict(settings, c.value, c.threshold, c.ref, c.bigWindow,
                                         c.target);
      break;
    case 'a':
      v = ServerEvaluation::AsrVerdict(settings, c.value, c.threshold, c.ref, c.windowAttempts,
                                       c.bigWindow, c.target);
      break;
    case 'c':
      v = ServerEvaluation::AcdVerdict(settings, c.value, c.threshold, c.ref, c.windowAttempts,
                                       c.bigWindow, c.target);
      break;
    default:
      v = ServerEvaluation::LoadVerdict(c.value, c.target);
  }
  EXPECT_EQ(v, c.verdict);
}

using V = ServerEvaluation::Verdict;
constexpr int kOk = ServerStatus::OK;
constexpr int kLower = ServerStatus::Lower;
constexpr int kLowest = ServerStatus::Lowest;

INSTANTIATE_TEST_SUITE_P(
    Cases, VerdictsTest,
    ::testing::Values(
        VerdictCase{"SetupBigWindowAboveMax", 's', 15, 14, -1, 0, true, kOk, V::MarkBad},
        VerdictCase{"SetupAtMaxBigWindow", 's', 14, 14, -1, 0, true, kOk, V::Lowest},
        VerdictCase{"SetupSmallWindowAboveMax", 's', 15, 14, -1, 0, false, kOk, V::Lowest},
        VerdictCase{"Setup80BigWindowIgnored", 's', 80, 14, -1, 0, true, kOk, V::NoRule},
        VerdictCase{"SetupGoodBigWindow", 's', 3, 2, -1, 0, true, kOk, V::MarkBad},
        VerdictCase{"SetupLowerTargetOk", 's', 10, 14, -1, 0, false, kOk, V::Lower},
        VerdictCase{"SetupLowerTargetLower", 's', 10, 14, -1, 0, false, kLower, V::NoRule},
        VerdictCase{"AsrBigWindowBelowMin", 'a', 2, 3, -1, 101, true, kOk, V::MarkBad},
        VerdictCase{"AsrAtMinBigWindow", 'a', 3, 3, -1, 101, true, kOk, V::Lower},
        VerdictCase{"AsrNone", 'a', -1, 3, -1, 101, true, kOk, V::NoRule},
        VerdictCase{"AsrLowerTargetLowest", 'a', 30, 12, 60, 101, false, kLowest, V::NoRule},
        VerdictCase{"AsrLowerTargetOk", 'a', 30, 12, 60, 101, false, kOk, V::Lower},
        VerdictCase{"AcdBigWindowBelowMin", 'c', 6, 7, -1, 101, true, kOk, V::MarkBad},
        VerdictCase{"AcdGoodSmallWindow", 'c', 300, 7, 900, 101, false, kOk, V::NoRule},
        VerdictCase{"AcdLowerTargetLower", 'c', 11, 7, -1, 101, false, kLower, V::NoRule},
        VerdictCase{"LoadCritical", 'l', ServerLoad::Critical, 0, 0, 0, false, kLowest, V::MarkBad},
        VerdictCase{"LoadVeryHighAnyTarget", 'l', ServerLoad::VeryHigh, 0, 0, 0, false, kLowest,
                    V::Lowest},
        VerdictCase{"LoadHighTargetLower", 'l', ServerLoad::High, 0, 0, 0, false, kLower,
                    V::NoRule},
        VerdictCase{"LoadHighTargetOk", 'l', ServerLoad::High, 0, 0, 0, false, kOk, V::Lower}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
