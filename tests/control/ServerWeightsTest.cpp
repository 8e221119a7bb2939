// ServerWeights: the weights phase driven directly with a fake clock. The failover level search
// (points, full-fail mode, no usable priority, the hourly warning), the band factors with
// prioritization, the effective weights through every step (caps, Best factors, the two
// normalisations, rebalancing by call share and its gates, the 64-bit product), empty weight
// sums, ServerLevel, keep-transaction by agressivereroute, probes every ten minutes, reset
// requests and the trace lines, and the Best promotion's conditions.
#include "control/ServerWeights.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/TTListEx.h"
#include "support/FakeClock.h"
#include "support/SocketTestKit.h"
#include "support/TestEnv.h"

namespace {

// Returns one FakeClock that is created on first use and never freed, so the engine environment
// below and every fixture share the same time. It starts at 50,000,000 ticks, which leaves room
// for ticks set as far back as Now() minus 6,000,001.
qentest::FakeClock& TestClock() {
  static qentest::FakeClock* const clock = new qentest::FakeClock(50'000'000);
  return *clock;
}

// Registers the engine environment during static initialisation with the shared clock and
// clockBeforeInit set. The configure hook sets quickstop to 2 before any test runs.
const auto& kEnv = qentest::AddEngineEnv({.loglevel = 5,
                                          .configure = [] { Cfg().quickstop = 2; },
                                          .clock = &TestClock(),
                                          .clockBeforeInit = true});

// Matches a substring rather than a whole string. An empty part always matches, because
// std::string::find returns 0 for it.
bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// One captured log call: its level and a copy of its text, taken out of the StringEx.
struct Line {
  int level;
  std::string text;
};

class WeightsTest : public ::testing::Test {
 protected:
  // Cfg(), Cmn() and LastProbeCycleTick are globals that outlive a fixture, so each test starts by
  // putting back the fields that earlier tests change. The fixture settings start at scale 100
  // with alg_kelo 0, so the run does not probe unless a test asks for it. The log hook copies
  // every line into `lines` for later counting.
  void SetUp() override {
    clock.Set(50'000'000);
    Cfg().alg_kelo = 0;
    Cfg().canrecover = true;
    Cfg().serverstatival = 90000;
    Cmn().NewObjects = 1;
    Cmn().TransactionsMade = 0;
    Cmn().MinPriority = 0;
    LastProbeCycleTick = 0;
    settings.weightScale = 100;
    settings.alg_kelo = 0;
    weights.Log = [this](int level, const StringEx& text) {
      lines.push_back({level, std::string(text.View())});
    };
  }

  // Reads the clock the engine was given, so ticks that a test sets relative to Now() match the
  // run's own time.
  uint32_t Now() const { return TestClock().Tick(); }

  Server* Add(int priority, int status, int weight = 1) {
    owned.push_back(std::make_unique<Server>());
    Server* s = owned.back().get();
    s->Address = StringEx(std::string_view("10.0.0." + std::to_string(owned.size())));
    s->Port = 5060;
    s->Priority = priority;
    s->Weight = weight;
    s->ServerStatus = status;
    list.push_back(s);
    return s;
  }

  // Each server's EvalTrace is cleared first, so a trace holds only this run. `best` names the
  // Best candidate, and `totalCalls` is the previous period's call total that rebalancing divides
  // by. Zero calls turns rebalancing off.
  ServerWeights::Result Run(Server* best = nullptr, uint64_t totalCalls = 0) {
    for (Server* s : list) s->EvalTrace.Clear();
    return weights.Run(settings, Cmn(), list, best, totalCalls, static_cast<int>(list.size()),
                       &routers, Now(), nullptr);
  }

  static std::string TraceOf(const Server* s) { return std::string(s->EvalTrace.Get().View()); }

  // Counts the log lines that contain `part` at least once, not the number of times it occurs.
  int CountLines(const std::string& part) const {
    int n = 0;
    for (const Line& l : lines) n += Has(l.text, part) ? 1 : 0;
    return n;
  }

  // A reference to the shared clock, so Set and Advance in a test also move the engine's time.
  qentest::FakeClock& clock = TestClock();
  ServerWeights::Settings settings;
  ServerWeights weights;
  std::vector<Line> lines;
  TTListEx routers;
  std::vector<std::unique_ptr<Server>> owned;
  std::vector<Server*> list;
};

// --- failover ---

TEST(WeightsPriorityTest, HighestPriorityBelow) {
  // The priorities 5, 10, 5 and -2 plus a trailing null show the rules. The call returns the
  // highest priority strictly under the limit, and -1 acts as "no limit". Negative priorities are
  // never returned: with limit 5 only -2 is left, and the result is -1. Null entries and an empty
  // list give -1 as well.
  std::vector<std::unique_ptr<Server>> owned;
  std::vector<Server*> list;
  for (int p : {5, 10, 5, -2}) {
    owned.push_back(std::make_unique<Server>());
    owned.back()->Priority = p;
    list.push_back(owned.back().get());
  }
  list.push_back(nullptr);
  EXPECT_EQ(ServerWeights::HighestPriorityBelow(list, -1), 10);
  EXPECT_EQ(ServerWeights::HighestPriorityBelow(list, 11), 10);
  EXPECT_EQ(ServerWeights::HighestPriorityBelow(list, 10), 5);
  EXPECT_EQ(ServerWeights::HighestPriorityBelow(list, 5), -1) << "only a negative one is left";
  EXPECT_EQ(ServerWeights::HighestPriorityBelow(list, 0), -1);
  EXPECT_EQ(ServerWeights::HighestPriorityBelow(std::vector<Server*>{}, -1), -1);

  // The TTListEx overload must agree with the vector overload, and a null list pointer gives -1.
  TTListEx tl;
  for (Server* s : list) tl.Add(s);
  EXPECT_EQ(ServerWeights::HighestPriorityBelow(&tl, 10), 5);
  EXPECT_EQ(ServerWeights::HighestPriorityBelow(static_cast<const TTListEx*>(nullptr), -1), -1);
}

// One failover row. `minPriority` is the level the search should settle on, `considered` the
// server count the run reports, and `warnings` how many failover warnings get logged.
struct FailoverCase {
  const char* name;
  bool fullFail;
  std::vector<std::pair<int, int>> servers;  // priority, status
  int minPriority;
  int considered;
  int warnings;
};

class FailoverTest : public WeightsTest, public ::testing::WithParamInterface<FailoverCase> {};

TEST_P(FailoverTest, Table) {
  const FailoverCase& c = GetParam();
  // failoweronfullfailonly is the only setting that differs between rows. The rest come from the
  // fixture.
  settings.failoweronfullfailonly = c.fullFail;
  for (const auto& [priority, status] : c.servers) Add(priority, status);
  const auto r = Run();
  EXPECT_EQ(r.minPriority, c.minPriority);
  EXPECT_EQ(r.considered, c.considered);
  EXPECT_EQ(Cmn().MinPriority, c.minPriority);
  EXPECT_EQ(CountLines("WARNING,server failover on priority"), c.warnings);
}

// Short names for the statuses, so the tables stay on few lines.
constexpr int kBad = ServerStatus::Bad;
constexpr int kLowest = ServerStatus::Lowest;
constexpr int kLower = ServerStatus::Lower;
constexpr int kOk = ServerStatus::OK;

// Examples from the rows. At level 10, three Lowest and one Bad out of four fail, and the search
// drops to 5 with one warning. One OK out of four fails with no lower level, so the result is -1
// and no warning is logged. In full-fail mode, two OK out of eight keep level 10 but one out of
// eight does not. Servers with only negative priorities leave nothing to consider. When every
// level fails, the result is -1 and one warning is still logged.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailoverTest,
    ::testing::Values(
        // points 0.5 + 0.5 reach 1 and half of 2
        FailoverCase{"TwoLowestNoFailover", false, {{10, kLowest}, {10, kLowest}, {5, kOk}}, 10, 2, 0},
        FailoverCase{"ThreeLowestOfFourFail", false,
                     {{10, kLowest}, {10, kLowest}, {10, kLowest}, {10, kBad}, {5, kOk}}, 5, 5, 1},
        FailoverCase{"LowerPoints", false, {{10, kLower}, {10, kLower}, {10, kBad}}, 10, 3, 0},
        FailoverCase{"OneOkOfTwo", false, {{10, kOk}, {10, kBad}}, 10, 2, 0},
        FailoverCase{"OneOkOfFour", false, {{10, kOk}, {10, kBad}, {10, kBad}, {10, kBad}}, -1, 4, 0},
        FailoverCase{"FullFailTwoOfEight", true,
                     {{10, kOk}, {10, kOk}, {10, kBad}, {10, kBad}, {10, kBad}, {10, kBad},
                      {10, kBad}, {10, kBad}, {5, kOk}, {5, kOk}},
                     10, 8, 0},
        FailoverCase{"FullFailOneOfEight", true,
                     {{10, kOk}, {10, kBad}, {10, kBad}, {10, kBad}, {10, kBad}, {10, kBad},
                      {10, kBad}, {10, kBad}, {5, kOk}, {5, kOk}},
                     5, 10, 1},
        FailoverCase{"FullFailLowestCounts", true, {{10, kLowest}, {10, kBad}, {10, kBad}}, 10, 3, 0},
        FailoverCase{"NoUsablePriority", false, {{-1, kOk}, {-3, kOk}}, -1, 0, 0},
        FailoverCase{"EveryLevelFails", false, {{10, kBad}, {5, kBad}}, -1, 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The first run logs the warning at level 3 and stores the tick in FailoverLogTick. A run exactly
// 3,600,000 ticks later stays silent, and one tick more logs again, so the gap has to exceed
// 3,600,000 ticks.
TEST_F(WeightsTest, FailoverWarningAtMostHourly) {
  Add(10, kBad);
  Add(5, kOk);
  Run();
  ASSERT_EQ(lines.size(), 3u) << "the warning, then the trace line of each server";
  EXPECT_EQ(lines[0].text, "WARNING,server failover on priority 5 [objinfo: Main_14051]");
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(weights.FailoverLogTick, Now());
  clock.Advance(3600000);
  Run();
  EXPECT_EQ(CountLines("server failover"), 1);
  clock.Advance(1);
  Run();
  EXPECT_EQ(CountLines("server failover"), 2);
}

// --- bands ---

struct BandCase {
  // One band row. All servers sit at priority 1, and lower, lowest and bad are the band values the
  // run should report.
  const char* name;
  std::vector<int> statuses;  // all at priority 1
  float prioritization;
  int lower, lowest, bad;
};

class BandsTest : public WeightsTest, public ::testing::WithParamInterface<BandCase> {};

// FromConfig reads prioritization from Cfg(), so the case's factor is set there first. Scale and
// alg_kelo are then put back to the fixture's values. Cfg().prioritization is set back to 1.0 so
// later tests do not inherit the factor.
TEST_P(BandsTest, Table) {
  const BandCase& c = GetParam();
  Cfg().prioritization = c.prioritization;
  settings = ServerWeights::Settings::FromConfig(Cfg());
  settings.weightScale = 100;
  settings.alg_kelo = 0;
  Cfg().prioritization = 1.0f;
  for (int status : c.statuses) Add(1, status);
  const auto r = Run();
  EXPECT_EQ(r.lowerBand, c.lower);
  EXPECT_EQ(r.lowestBand, c.lowest);
  EXPECT_EQ(r.badBand, c.bad);
}

// With factor 1 the Lower band grows as the OK share shrinks: 7 of 8 OK gives 10, and 2 of 6 gives
// 80. The Bad band is 1 only when every server is Bad. The factor multiplies the bands, truncates
// and caps them at 100. Two of five OK gives 60 and 5. Times 1.3 that becomes 78 and 6, times 2
// becomes 100 and 10, and times 0.5 becomes 30 and 2. All Bad at 1.3 gives 100, 39 and 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, BandsTest,
    ::testing::Values(
        BandCase{"SevenOkOfEight", {kOk, kOk, kOk, kOk, kOk, kOk, kOk, kLower}, 1.0f, 10, 1, 0},
        BandCase{"SevenOkOfNine", {kOk, kOk, kOk, kOk, kOk, kOk, kOk, kBad, kBad}, 1.0f, 20, 1, 0},
        BandCase{"FourOkOfSix", {kOk, kOk, kOk, kOk, kBad, kBad}, 1.0f, 40, 3, 0},
        BandCase{"TwoOkOfFive", {kOk, kOk, kBad, kBad, kBad}, 1.0f, 60, 5, 0},
        BandCase{"TwoOkOfSix", {kOk, kOk, kBad, kBad, kBad, kBad}, 1.0f, 80, 15, 0},
        BandCase{"LowerAndLowest", {kLower, kLowest}, 1.0f, 80, 5, 0},
        BandCase{"AllBad", {kBad, kBad}, 1.0f, 80, 30, 1},
        BandCase{"Doubled", {kOk, kOk, kBad, kBad, kBad}, 2.0f, 100, 10, 0},
        BandCase{"OnePointThree", {kOk, kOk, kBad, kBad, kBad}, 1.3f, 78, 6, 0},
        BandCase{"Half", {kOk, kOk, kBad, kBad, kBad}, 0.5f, 30, 2, 0},
        BandCase{"AllBadOnePointThree", {kBad, kBad}, 1.3f, 100, 39, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- effective weights ---

// Without normalisation NormWeight is the configured weight, so the caps show. One level:
// OK w 10, Lower w 100, Lowest w 100, Bad w 100; OK count 1 of 4 (Lower band 80), Lower or
// better 2 of 4 (Lowest band 3), Bad band 0.
TEST_F(WeightsTest, WeightsByStatusThroughTheSteps) {
  // Turning normalisation off keeps weight2 at the configured weight. That way the products in
  // weight3 show each status factor directly.
  settings.normalizeweights = false;
  Server* ok = Add(1, kOk, 10);
  Server* lower = Add(1, kLower, 100);
  Server* lowest = Add(1, kLowest, 100);
  Server* bad = Add(1, kBad, 100);
  // The bracket after weight3 is the running sum: 1000, 6600, 6750, 6750. Each weight4 is weight3
  // × 100 / 6750, truncated, which gives 14, 82, 2 and 0 with a sum of 98. Each weight5 is weight4
  // × 100 / 98, which gives 14, 83 and 2. The 98 in brackets is that weight4 sum.
  const auto r = Run();
  EXPECT_EQ(r.minPriority, 1);
  EXPECT_TRUE(Has(TraceOf(ok), ",weight0a: 10,weight0c: 10,status: OK,weight1: 10,weight2: 10,"
                               "weight3: 1000 (1000),weight4: 14,weight5: 14 (98),"
                               "go: Yes (from: Lowest)"))
      << TraceOf(ok);
  EXPECT_TRUE(Has(TraceOf(lower), ",weight3: 5600 (6600),weight4: 82,weight5: 83 (98),"
                                  "go: Maybe (from: Lowest)"))
      << TraceOf(lower);
  EXPECT_TRUE(Has(TraceOf(lowest), ",weight3: 150 (6750),weight4: 2,weight5: 2 (98),"
                                   "go: Maybe (from: Lowest)"))
      << TraceOf(lowest);
  EXPECT_TRUE(Has(TraceOf(bad), ",weight3: 0 (6750),weight4: 0,weight5: 0 (98),"
                                "go: No (from: Lowest),reset"))
      << TraceOf(bad);
  // Weight3, the field routers read, takes the weight5 value.
  EXPECT_EQ(ok->Weight3, 14);
  EXPECT_EQ(lower->Weight3, 83);
  EXPECT_EQ(lowest->Weight3, 2);
  EXPECT_EQ(bad->Weight3, 0);
  EXPECT_EQ(r.level, ServerLevel::Lowest);
  // The Below ticks of the statuses under OK, Lower, Lowest.
  EXPECT_EQ(ok->BelowOkTick, 0u);
  EXPECT_EQ(lower->BelowOkTick, Now());
  EXPECT_EQ(lower->BelowLowerTick, 0u);
  EXPECT_EQ(lowest->BelowLowerTick, Now());
  EXPECT_EQ(lowest->BelowLowestTick, 0u);
  EXPECT_EQ(bad->BelowLowestTick, Now());
}

TEST_F(WeightsTest, AllBadUsesHalfWeightsAndTheBadBand) {
  Server* a = Add(1, kBad, 10);
  Server* b = Add(1, kBad, 20);
  const auto r = Run();
  EXPECT_TRUE(r.allBad);
  EXPECT_EQ(r.minPriority, -1);
  EXPECT_EQ(r.level, ServerLevel::Bad);
  // Half weights 5 and 10 (sum 15) normalise to 33 and 66; the Bad band 1 after the cap of 30.
  EXPECT_TRUE(Has(TraceOf(a), ",weight0a: 10,weight0b: 10,allserversbad,weight0c: 10,status: Bad,"
                              "weight1: 10,weight2: 33,weight3: 30 (30),weight4: 50,"
                              "weight5: 50 (100),go: Maybe (from: Bad)"))
      << TraceOf(a);
  EXPECT_TRUE(Has(TraceOf(b), "weight2: 66,weight3: 30 (60)")) << TraceOf(b);
  // The cap of 30 makes both servers 30 out of a sum of 60. That turns the first weights of 33 and
  // 66 into an even 50 and 50.
  EXPECT_EQ(a->Weight3, 50);
  EXPECT_EQ(b->Weight3, 50);
  EXPECT_EQ(CountLines("src stat calc"), 0) << "no trace lines and no resets at level 1";
  EXPECT_FALSE(Has(TraceOf(a), ",reset"));
  EXPECT_EQ(Cmn().MinPriority, -1);
}

// A server with weight 0 next to a Bad one makes both weight sums zero. Each sum is logged once at
// level 1, in that order, and the run still finishes and leaves the zero-weight server at 0.
TEST_F(WeightsTest, EmptyWeightSumsAreLoggedAndReplaced) {
  Server* a = Add(1, kOk, 0);
  Add(1, kBad, 5);
  Run();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "WARNING,weightsum is 0 [objinfo: Main_1795]");
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[1].text, "WARNING,weightsum2 is 0 [objinfo: Main_1796]");
  EXPECT_EQ(lines[1].level, 1);
  EXPECT_EQ(a->Weight3, 0);
}

// `factor` is the percentage that the Best server's weight2 is multiplied by to give weight3.
struct BestCase {
  const char* name;
  std::vector<int> others;  // statuses beside the Best server, all at priority 1
  float boost;
  int factor;
};

class BestFactorTest : public WeightsTest, public ::testing::WithParamInterface<BestCase> {};

// All weights are 1, so every weight2 is 100 / n, truncated. With one other server, n is 2 and
// norm is 50, so a factor of 120 expects "weight3: 6000 (".
TEST_P(BestFactorTest, Table) {
  const BestCase& c = GetParam();
  settings.bestserverpriorirytboost = c.boost;
  Server* best = Add(1, ServerStatus::Best);
  for (int status : c.others) Add(1, status);
  Run();
  const int norm = 100 / static_cast<int>(list.size());
  EXPECT_TRUE(Has(TraceOf(best), ",weight2: " + std::to_string(norm) + ",weight3: " +
                                     std::to_string(norm * c.factor) + " ("))
      << TraceOf(best);
}

// With no boost, the factor falls as the server count grows: 120 for two, 110 for three, 105 for
// four, 102 for five to eight, and 100 for nine. It is also 100 when Best is the only server at
// OK. A boost of 150 replaces the factor, while a boost of 99 leaves the default of 110.
INSTANTIATE_TEST_SUITE_P(
    Cases, BestFactorTest,
    ::testing::Values(BestCase{"OneOther", {kOk}, 0.0f, 120},
                      BestCase{"ThreeLowerTwoOk", {kOk, kLower}, 0.0f, 110},
                      BestCase{"FourLower", {kOk, kLower, kLower}, 0.0f, 105},
                      BestCase{"FiveLower", {kOk, kLower, kLower, kLower}, 0.0f, 102},
                      BestCase{"EightLower", {kOk, kLower, kLower, kLower, kLower, kLower, kLower},
                               0.0f, 102},
                      BestCase{"NineLower",
                               {kOk, kLower, kLower, kLower, kLower, kLower, kLower, kLower}, 0.0f,
                               100},
                      BestCase{"OnlyOneAtOk", {kLower, kLower}, 0.0f, 100},
                      BestCase{"Boost150", {kOk, kLower}, 150.0f, 150},
                      BestCase{"Boost99Ignored", {kOk, kLower}, 99.0f, 110}),
    [](const auto& info) { return std::string(info.param.name); });

// recoveredAgo and belowOkAgo count ticks back from Now(). A value of 0 leaves that tick unset.
struct PromotionCase {
  const char* name;
  int status, asr, acd;
  uint32_t recoveredAgo, belowOkAgo;  // 0: never
  bool candidate;
  bool best;
};

class BestPromotionTest : public WeightsTest,
                          public ::testing::WithParamInterface<PromotionCase> {};

// The server under test sits beside two OK servers, so the level search keeps priority 1 in every
// row.
TEST_P(BestPromotionTest, Table) {
  const PromotionCase& c = GetParam();
  Server* s = Add(1, c.status);
  Add(1, kOk);
  Add(1, kOk);
  s->Asr = c.asr;
  s->Acd = c.acd;
  if (c.recoveredAgo != 0) s->RecoveredTick = Now() - c.recoveredAgo;
  if (c.belowOkAgo != 0) s->BelowOkTick = Now() - c.belowOkAgo;
  Run(c.candidate ? s : nullptr);
  EXPECT_EQ(s->ServerStatus == ServerStatus::Best, c.best);
}

// Promotion needs all of the following. The server is passed as the candidate, its status is OK,
// and Asr and Acd are both above 10. Recovery must be more than 6,000,000 ticks back, and the last
// drop below OK more than 3,600,000 ticks back. At exactly 6,000,000 or 3,600,000 the server is
// not promoted.
INSTANTIATE_TEST_SUITE_P(
    Cases, BestPromotionTest,
    ::testing::Values(PromotionCase{"Promoted", kOk, 11, 11, 0, 0, true, true},
                      PromotionCase{"NotCandidate", kOk, 11, 11, 0, 0, false, false},
                      PromotionCase{"Asr10", kOk, 10, 11, 0, 0, true, false},
                      PromotionCase{"Acd10", kOk, 11, 10, 0, 0, true, false},
                      PromotionCase{"NotOk", kLower, 50, 50, 0, 0, true, false},
                      PromotionCase{"Recovered6000000", kOk, 11, 11, 6000000, 0, true, false},
                      PromotionCase{"Recovered6000001", kOk, 11, 11, 6000001, 0, true, true},
                      PromotionCase{"RecentlyBelowOk", kOk, 11, 11, 0, 3600000, true, false},
                      PromotionCase{"LongAgoBelowOk", kOk, 11, 11, 0, 3600001, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- rebalancing by call share ---

// Server X with weight wx beside a filler with scale - wx, both OK at one level, so that X's
// weight after the first normalisation is wx; X took `calls` of `total` calls.
struct RebalanceCase {
  const char* name;
  int scale, wx;
  uint64_t total;
  uint32_t calls;
  const char* piece;  // expected in X's trace; "" no rebalancing
};

class RebalanceTest : public WeightsTest, public ::testing::WithParamInterface<RebalanceCase> {};

// The filler takes the rest of the calls, so the two shares add up to `total`. The first check
// confirms that weight4 is still wx before any rebalancing.
TEST_P(RebalanceTest, Table) {
  const RebalanceCase& c = GetParam();
  settings.weightScale = c.scale;
  Server* x = Add(1, kOk, c.wx);
  Server* filler = Add(1, kOk, c.scale - c.wx);
  x->PrevPeriodCalls = c.calls;
  filler->PrevPeriodCalls = static_cast<uint32_t>(c.total) - c.calls;
  Run(nullptr, c.total);
  const std::string trace = TraceOf(x);
  EXPECT_TRUE(Has(trace, ",weight4: " + std::to_string(c.wx) + ",")) << trace;
  if (*c.piece) {
    EXPECT_TRUE(Has(trace, c.piece)) << trace;
  } else {
    EXPECT_FALSE(Has(trace, ",weight4b:")) << trace;
  }
}

// The bracketed share is calls × scale / total: 45 × 100 / 100 gives 45. The weight changes with
// how far the share is from weight4. At scale 1000 and weight 500, a difference within ±10 leaves
// 500. From +11 to +30 the weight becomes 450, at +61 it becomes 300, at +200 it becomes 150, and
// at +201 it becomes 100. From -11 the weight becomes 550, at -101 it becomes 1000, and at -201 it
// becomes 1500. With no calls, no weight4b step is traced at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, RebalanceTest,
    ::testing::Values(
        RebalanceCase{"Took45Of100", 100, 20, 100, 45, ",weight4b: 18 (45)"},
        RebalanceCase{"Took250Of1000", 100, 60, 1000, 250, ",weight4b: 72 (25)"},
        RebalanceCase{"Share701", 1000, 500, 1000, 701, ",weight4b: 100 (701)"},
        RebalanceCase{"Share700", 1000, 500, 1000, 700, ",weight4b: 150 (700)"},
        RebalanceCase{"Share561", 1000, 500, 1000, 561, ",weight4b: 300 (561)"},
        RebalanceCase{"Share531", 1000, 500, 1000, 531, ",weight4b: 400 (531)"},
        RebalanceCase{"Share511", 1000, 500, 1000, 511, ",weight4b: 450 (511)"},
        RebalanceCase{"Share510", 1000, 500, 1000, 510, ",weight4b: 500 (510)"},
        RebalanceCase{"Share490", 1000, 500, 1000, 490, ",weight4b: 500 (490)"},
        RebalanceCase{"Share489", 1000, 500, 1000, 489, ",weight4b: 550 (489)"},
        RebalanceCase{"Share469", 1000, 500, 1000, 469, ",weight4b: 600 (469)"},
        RebalanceCase{"Share439", 1000, 500, 1000, 439, ",weight4b: 700 (439)"},
        RebalanceCase{"Share399", 1000, 500, 1000, 399, ",weight4b: 1000 (399)"},
        RebalanceCase{"Share299", 1000, 500, 1000, 299, ",weight4b: 1500 (299)"},
        // 100 / 3 is the whole share 33, which is not above 23 + 10
        RebalanceCase{"ShareIsWhole", 100, 23, 3, 1, ",weight4b: 23 (33)"},
        RebalanceCase{"NoCalls", 100, 20, 0, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A raise or a recovery less than 300,000 ticks back blocks rebalancing, and exactly 300,000
// allows it. Each case rebuilds the list so that ticks from an earlier case do not carry over.
TEST_F(WeightsTest, RecentRaiseOrRecoveryIsNotRebalanced) {
  struct Case {
    uint32_t raisedAgo, recoveredAgo;
    bool rebalanced;
  } const cases[] = {
      {299999, 0, false}, {300000, 0, true}, {0, 299999, false}, {0, 300000, true},
  };
  for (const auto& c : cases) {
    owned.clear();
    list.clear();
    Server* x = Add(1, kOk, 20);
    Add(1, kOk, 80);
    x->PrevPeriodCalls = 45;
    if (c.raisedAgo != 0) x->RaiseTick = Now() - c.raisedAgo;
    if (c.recoveredAgo != 0) x->RecoveredTick = Now() - c.recoveredAgo;
    Run(nullptr, 100);
    EXPECT_EQ(Has(TraceOf(x), ",weight4b:"), c.rebalanced)
        << c.raisedAgo << "/" << c.recoveredAgo << ": " << TraceOf(x);
  }
}

TEST_F(WeightsTest, WeightTimesScaleDoesNotWrap) {
  settings.weightScale = 10000;
  Server* s = Add(1, kOk, 1);
  Run();
  // 10000 x 100 = 1,000,000, times the scale 10000 passes 2^32.
  EXPECT_TRUE(Has(TraceOf(s), ",weight3: 1000000 (1000000),weight4: 10000,weight5: 10000 (10000)"))
      << TraceOf(s);
  EXPECT_EQ(s->Weight3, 10000);
}

// A scale of 0 makes the run derive one, and with a single server Weight3 comes out at 100.
// DerivedWeightScale returns 100 up to 70, 1000 from 71 to 1000, and 10000 above that.
TEST_F(WeightsTest, ScaleDerivedWhenUnset) {
  settings.weightScale = 0;
  Server* s = Add(1, kOk, 1);
  Run();
  EXPECT_EQ(s->Weight3, 100);
  EXPECT_EQ(ServerWeights::DerivedWeightScale(70), 100);
  EXPECT_EQ(ServerWeights::DerivedWeightScale(71), 1000);
  EXPECT_EQ(ServerWeights::DerivedWeightScale(1000), 1000);
  EXPECT_EQ(ServerWeights::DerivedWeightScale(1001), 10000);
}

// --- level and keep-transaction ---

struct LevelCase {
  const char* name;
  std::vector<int> statuses;  // all at priority 1
  int level;
};

class LevelTest : public WeightsTest, public ::testing::WithParamInterface<LevelCase> {};

// Both the returned level and the stored LastLevel must match.
TEST_P(LevelTest, Table) {
  const LevelCase& c = GetParam();
  for (int status : c.statuses) Add(1, status);
  EXPECT_EQ(Run().level, c.level);
  EXPECT_EQ(weights.LastLevel, c.level);
}

// Three OK out of three or out of four, and seven out of eight, stay at OK. Three out of five, two
// OK, or OK beside Lower give Lower. A single OK or only Lowest servers give Lowest, and all Bad
// gives Bad.
INSTANTIATE_TEST_SUITE_P(
    Cases, LevelTest,
    ::testing::Values(
        LevelCase{"ThreeOk", {kOk, kOk, kOk}, ServerLevel::OK},
        LevelCase{"ThreeOkOneBad", {kOk, kOk, kOk, kBad}, ServerLevel::OK},
        LevelCase{"SevenOkOneLower", {kOk, kOk, kOk, kOk, kOk, kOk, kOk, kLower}, ServerLevel::OK},
        // 3 of 5 at OK is not above 0.72 x 5; the final weights 26 x 3 + 10 x 2 = 98 > 86
        LevelCase{"ThreeOkTwoLower", {kOk, kOk, kOk, kLower, kLower}, ServerLevel::Lower},
        LevelCase{"TwoOk", {kOk, kOk}, ServerLevel::Lower},
        LevelCase{"OkAndLower", {kOk, kLower}, ServerLevel::Lower},
        LevelCase{"OneOk", {kOk}, ServerLevel::Lowest},
        LevelCase{"TwoLowest", {kLowest, kLowest}, ServerLevel::Lowest},
        LevelCase{"TwoBad", {kBad, kBad}, ServerLevel::Bad}),
    [](const auto& info) { return std::string(info.param.name); });

// Three OK servers of weight 10 and a Lower one of weight 5, not normalised: first weights
// 1000 x 3 and 5 x 40 (sum 3200), then 31 x 3 and 6 (sum 99), final 31 x 3 = 93 at OK: not
// above 93, so the level is Lower.
TEST_F(WeightsTest, OkWeightSumMustPass93) {
  settings.normalizeweights = false;
  Server* ok = Add(1, kOk, 10);
  Add(1, kOk, 10);
  Add(1, kOk, 10);
  Add(1, kLower, 5);
  EXPECT_EQ(Run().level, ServerLevel::Lower);
  // The OK server's weight is 1000 × 100 / 3200 = 31.25, which truncates to 31.
  EXPECT_EQ(ok->Weight3, 31);
}

// The run clears Cmn().NewObjects, which the reset test confirms, so each case sets it back to 1
// before running.
TEST_F(WeightsTest, KeepTransactionByStatusAndLevel) {
  struct Case {
    std::vector<int> statuses;  // the first is looked at
    int keep;
  } const cases[] = {
      {{kLower, kOk, kOk, kOk, kOk, kOk, kOk, kOk}, CanKeepTransaction::No},  // level 4
      {{kLower, kLower, kOk, kOk, kOk}, CanKeepTransaction::Maybe},           // level 3
      {{kLowest, kLowest}, CanKeepTransaction::Maybe},                        // level 2
      {{kBad, kLowest, kLowest}, CanKeepTransaction::No},                     // level 2
      {{kBad, kBad}, CanKeepTransaction::Maybe},                              // level 1
      {{kOk, kLowest, kLowest}, CanKeepTransaction::Yes},
      {{ServerStatus::Best, kOk}, CanKeepTransaction::Yes},
  };
  for (const auto& c : cases) {
    owned.clear();
    list.clear();
    for (int status : c.statuses) Add(1, status);
    Cmn().NewObjects = 1;
    Run();
    EXPECT_EQ(list[0]->CanKeepTransaction, c.keep) << TraceOf(list[0]);
  }
}

// The level stays Lowest in every row, with one OK server out of three. Setting -1 with new
// objects turns the Lowest server's Maybe into Yes. Settings 0, 1 and 6 leave Maybe. Setting 2
// turns it into No only when NewObjects is 0, and 3 and 4 always do. Setting 5 also turns the OK
// server's Yes into No.
TEST_F(WeightsTest, KeepTransactionByAgressivereroute) {
  struct Case {
    int reroute;
    int newObjects;
    int keepLowest;  // a Lowest server at level 2 (Maybe before the policy)
    int keepOk;
  } const cases[] = {
      {-1, 1, CanKeepTransaction::Yes, CanKeepTransaction::Yes},
      {0, 0, CanKeepTransaction::Maybe, CanKeepTransaction::Yes},
      {1, 0, CanKeepTransaction::Maybe, CanKeepTransaction::Yes},
      {2, 1, CanKeepTransaction::Maybe, CanKeepTransaction::Yes},
      {2, 0, CanKeepTransaction::No, CanKeepTransaction::Yes},
      {3, 1, CanKeepTransaction::No, CanKeepTransaction::Yes},
      {4, 1, CanKeepTransaction::No, CanKeepTransaction::Yes},
      {5, 1, CanKeepTransaction::No, CanKeepTransaction::No},
      {6, 0, CanKeepTransaction::Maybe, CanKeepTransaction::Yes},
  };
  for (const auto& c : cases) {
    owned.clear();
    list.clear();
    Server* lowest = Add(1, kLowest);
    Server* ok = Add(1, kOk);
    Add(1, kLowest);
    settings.agressivereroute = c.reroute;
    Cmn().NewObjects = c.newObjects;
    const auto r = Run();
    ASSERT_EQ(r.level, ServerLevel::Lowest);
    EXPECT_EQ(lowest->CanKeepTransaction, c.keepLowest) << "agressivereroute " << c.reroute;
    EXPECT_EQ(ok->CanKeepTransaction, c.keepOk) << "agressivereroute " << c.reroute;
    // The trace's "go:" text must show the value after the policy, so the policy is applied before
    // the trace is written.
    EXPECT_TRUE(Has(TraceOf(lowest), ",go: " +
                                         std::string(Common::KeepTransText(c.keepLowest).View()) +
                                         " (from: Lowest)"));
  }
}

// --- probes, resets, trace lines, the end of the run ---

TEST_F(WeightsTest, ProbesAtMostEveryTenMinutes) {
  // alg_kelo 0 never probes. With -1 the first run probes and records its tick in
  // LastProbeCycleTick. A run 600,000 ticks later does not probe, and one tick more does.
  Add(1, kOk);
  EXPECT_FALSE(Run().probed) << "alg_kelo 0";
  EXPECT_EQ(LastProbeCycleTick, 0u);
  settings.alg_kelo = -1;
  EXPECT_TRUE(Run().probed);
  EXPECT_EQ(LastProbeCycleTick, Now());
  clock.Advance(600000);
  EXPECT_FALSE(Run().probed);
  clock.Advance(1);
  EXPECT_TRUE(Run().probed);
}

// The top level 10 holds with two OK servers out of four, so the server at priority 1 is never
// weighed. Its reset count still goes up and its trace still gets ",reset".
TEST_F(WeightsTest, ResetRequestsTraceLinesAndServersBelowTheLevel) {
  settings.alg_kelo = 1;
  Cfg().alg_kelo = 1;
  Add(10, kOk);
  Add(10, kOk);
  Server* manual = Add(10, kBad);
  manual->BadReason = StringEx("manual");
  Server* bad = Add(10, kBad);
  bad->BadReason = StringEx("no answer 100 100000");
  Server* below = Add(1, kBad);  // not considered: the top level succeeds
  below->BadReason = StringEx("ASR is 2");
  below->Weight3 = 77;
  below->CanKeepTransaction = CanKeepTransaction::Maybe;
  Cmn().NewObjects = 3;
  Cmn().TransactionsMade = 4;

  const auto r = Run();
  EXPECT_EQ(r.minPriority, 10);
  EXPECT_EQ(r.level, ServerLevel::Lowest);
  EXPECT_FALSE(Has(TraceOf(manual), ",reset"));
  // A Bad server among others skips the weight0b step and gets a weight2 of 1.
  EXPECT_FALSE(Has(TraceOf(bad), ",weight0b")) << "a Bad server is not normalised beside others";
  EXPECT_TRUE(Has(TraceOf(bad), ",weight2: 1,")) << TraceOf(bad);
  EXPECT_EQ(manual->ResetCount, 0);
  EXPECT_TRUE(Has(TraceOf(bad), ",reset"));
  EXPECT_EQ(bad->ResetCount, 1);
  EXPECT_EQ(below->ResetCount, 1) << "every server of the list";
  EXPECT_EQ(below->Weight3, 77) << "below the failover priority: untouched";
  EXPECT_EQ(below->CanKeepTransaction, CanKeepTransaction::Maybe);
  EXPECT_EQ(TraceOf(below), ",weight0a: 1,reset");

  // One EVENT line per server, five in all, is required before lines[3] and lines[4] are indexed
  // below.
  ASSERT_EQ(CountLines("EVENT,src stat calc: "), 5);
  for (const Line& l : lines) {
    EXPECT_EQ(l.level, 3);
  }
  EXPECT_EQ(lines[3].text, "EVENT,src stat calc: " + TraceOf(bad) + " Server 10.0.0.4:5060 300 "
                           "[objinfo: Main_1795]");
  EXPECT_EQ(lines[4].text, "EVENT,src stat calc: ,weight0a: 1,reset Server 10.0.0.5:5060 300 "
                           "[objinfo: Main_1795]");
  // The end of the run clears both counters and publishes the chosen priority in Cmn().
  EXPECT_EQ(Cmn().NewObjects, 0);
  EXPECT_EQ(Cmn().TransactionsMade, 0u);
  EXPECT_EQ(Cmn().MinPriority, 10);
  // Cfg() is global, so alg_kelo is put back for the tests that follow.
  Cfg().alg_kelo = 0;
}

}  // namespace

// A silent server (past its no-answer limits, nobody to blame) holds no failover level and is
// weighed as Lowest (and gives way to a server that answers, below), keeps no dialog, and gets
// no Best; its status is left alone. A server on trial after a bad period is weighed as Lowest
// with Lowest's points, and keeps no dialog.
TEST_F(WeightsTest, SilentAndTrialServersAreWeighedAsLowest) {
  // The silent server at priority 2 makes the search fall to priority 1. Its trace still shows a
  // weight3 of 250 with giveway 0, but its final Weight3 is 0 and the standby gets all 100.
  Server* preferred = Add(2, kOk);
  Server* standby = Add(1, kOk);
  preferred->Silent = true;
  auto r = Run();
  EXPECT_EQ(r.minPriority, 1) << "the search moves on to the standby";
  EXPECT_EQ(preferred->ServerStatus, kOk);
  EXPECT_TRUE(Has(TraceOf(preferred),
                  ",status: OK,weight1: 1,weight2: 100,weight3: 250 (250),giveway: 0"))
      << TraceOf(preferred);
  EXPECT_EQ(preferred->Weight3, 0);
  EXPECT_EQ(standby->Weight3, 100);
  EXPECT_EQ(preferred->CanKeepTransaction, CanKeepTransaction::No);
  EXPECT_EQ(standby->CanKeepTransaction, CanKeepTransaction::Yes);

  // Every server silent: no level holds, both weighed as Lowest, nobody keeps its dialogs.
  standby->Silent = true;
  // With both servers silent no priority holds, and both count as Lowest or better while neither
  // counts as OK.
  r = Run();
  EXPECT_EQ(r.minPriority, -1);
  EXPECT_EQ(r.lowestOrBetter, 2);
  EXPECT_EQ(r.okOrBetter, 0);
  EXPECT_EQ(standby->CanKeepTransaction, CanKeepTransaction::No);

  // On trial: Lowest's half point is not a level of its own; with a healthy peer it is.
  standby->Silent = false;
  preferred->Silent = false;
  // A non-zero TrialTick puts the server on trial. Its weight drops to 4, and priority 2 only
  // holds once a healthy second server joins it.
  preferred->TrialTick = 1;
  r = Run();
  EXPECT_EQ(r.minPriority, 1);
  EXPECT_EQ(preferred->Weight3, 4);
  EXPECT_EQ(preferred->CanKeepTransaction, CanKeepTransaction::No);
  Add(2, kOk);
  r = Run();
  EXPECT_EQ(r.minPriority, 2);

  // The Best candidate is not promoted while weighed down.
  preferred->Asr = 50;
  preferred->Acd = 100;
  Run(preferred);
  EXPECT_EQ(preferred->ServerStatus, kOk);
  preferred->TrialTick = 0;
  Run(preferred);
  EXPECT_EQ(preferred->ServerStatus, ServerStatus::Best);
}

// A silent server never outweighs a server that answers, whatever their statuses: it weighs
// nothing, and an answering server held at 0 by the Bad band (the silent one counted above
// Bad) is weighed as in a pool without a server above Bad. A server taken out by hand does not
// answer for it; among silent servers alone nothing changes.
TEST_F(WeightsTest, SilentServerGivesWayToOneThatAnswers) {
  // silentWeight and otherWeight are the Weight3 values expected after the run. otherTrace is
  // checked only when it is not null.
  struct GiveWayCase {
    const char* name;
    int silentStatus;
    int otherStatus;
    bool otherByHand;
    bool otherSilent;
    int silentWeight;  // Weight3 after the run
    int otherWeight;
    const char* otherTrace;  // a piece of the other server's trace, or null
  };
  const GiveWayCase cases[] = {
      {"answering peer at OK", kOk, kOk, false, false, 0, 100, ",weight3: 5000 (5250),weight4"},
      {"answering peer marked bad", kOk, kBad, false, false, 0, 100,
       ",weight3: 0 (750),giveway: 10,weight4: 100"},
      {"both at Bad", kBad, kBad, false, false, 0, 100, ",weight3: 30 (60),weight4: 100"},
      {"peer on trial", kOk, kLowest, false, false, 0, 100, nullptr},
      {"peer disabled by hand", kOk, kBad, true, false, 100, 0, nullptr},
      {"both silent", kOk, kOk, false, true, 50, 50, nullptr},
  };
  // Each case rebuilds the list. The silent server ends at 0 except in two cases: beside a server
  // disabled by hand it takes all 100, and beside another silent server each gets 50.
  for (const GiveWayCase& c : cases) {
    SCOPED_TRACE(c.name);
    owned.clear();
    list.clear();
    Server* silent = Add(1, c.silentStatus, 10);
    Server* other = Add(1, c.otherStatus, 10);
    silent->Silent = true;
    other->Silent = c.otherSilent;
    // BadReason "manual" together with SetDisabledFor marks the peer as taken out by hand.
    if (c.otherByHand) {
      other->BadReason = StringEx("manual");
      other->SetDisabledFor(600000);
    }
    Run();
    EXPECT_EQ(silent->Weight3, c.silentWeight) << TraceOf(silent);
    EXPECT_EQ(other->Weight3, c.otherWeight) << TraceOf(other);
    if (c.otherTrace != nullptr) {
      EXPECT_TRUE(Has(TraceOf(other), c.otherTrace)) << TraceOf(other);
    }
  }
}

// Routers read Weight3 while the cycle runs: they only ever see a final weight (here at most
// the scale), never the products of the steps before.
TEST_F(WeightsTest, ReadersSeeOnlyFinalWeights) {
  Server* a = Add(1, kOk, 3);
  Add(1, kLower, 5);
  Add(1, kLowest, 7);
  std::atomic<bool> stop{false};
  std::atomic<int32_t> highest{0};
  // The reader spins on a->Weight3 and keeps the highest value it sees. Only this thread writes
  // `highest`, so the load-then-store cannot lose an update.
  std::thread reader([&] {
    while (!stop.load()) {
      const int32_t w = a->Weight3;
      if (w > highest.load()) highest = w;
    }
  });
  // Every third run passes no calls and the rest pass 100, so runs with and without rebalancing
  // alternate while the reader watches.
  for (int i = 0; i < 3000; ++i) Run(nullptr, i % 3 == 0 ? 0 : 100);
  stop = true;
  reader.join();
  // Any weight3 product above the scale of 100 that leaked out would break this bound. The lower
  // bound confirms the reader saw a real weight.
  EXPECT_LE(highest.load(), 100);
  EXPECT_GT(highest.load(), 0);
}
