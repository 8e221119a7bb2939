// The reachability test: its state machine run on the test's thread with scripted answers
// (lines, levels and the waits before each request), the open failure, an unusable target,
// exceptions, the stop flag with the real waits, and real echoes to 127.0.0.1 through
// plat::Icmp. Only 127.0.0.1 is ever the target.
#include "control/PingTest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "platform/Icmp.h"
#include "platform/Socket.h"

namespace {

const std::string kTag = " [objinfo: noinfo_2796]";
const uint32_t kLoopback = htonl(0x7F000001);

struct Line {
  int level;
  std::string text;
  bool operator==(const Line& o) const { return level == o.level && text == o.text; }
};

void PrintTo(const Line& l, std::ostream* os) { *os << l.level << ":" << l.text; }

// A scripted answer: a reply with its round trip, or a lost request.
struct Answer {
  bool ok;
  uint32_t rtt;
};
Answer A(uint32_t rtt) { return {true, rtt}; }
const Answer L{false, 0};

Line Succeeded(uint32_t rtt) {
  return {7, "EVENT,(ping) icmp response succeeded 1 status: 0 time: " + std::to_string(rtt) + kTag};
}
Line Slow(uint32_t rtt) { return {2, "WARNING,(ping) icmp response time is " + std::to_string(rtt) + kTag}; }
const Line F{3, "WARNING,(ping) icmp failed" + kTag};
const Line E{2, "ERROR,(ping) no internet connection" + kTag};
const Line C{1, "CRITICAL,(ping) no internet connection" + kTag};
const Line R{1, "EVENT,(ping) internet connection restored" + kTag};

// What one run of the body did.
struct Outcome {
  std::vector<Line> lines;
  std::vector<uint32_t> waitedBefore;  // ms waited before each request
  int echoes = 0;
  int waitsAfterStop = 0;
};

PingTest::Hooks Recording(Outcome& run, PingTest*& self) {
  PingTest::Hooks h;
  h.Open = [](int*) { return true; };
  h.Log = [&run](int level, const StringEx& line) {
    run.lines.push_back({level, std::string(line.View())});
  };
  h.Wait = [&run, &self](uint32_t ms) {
    if (self->StopFlag()) ++run.waitsAfterStop;
    if (run.waitedBefore.size() <= static_cast<size_t>(run.echoes)) run.waitedBefore.push_back(0);
    run.waitedBefore[static_cast<size_t>(run.echoes)] += ms;
  };
  return h;
}

// Runs the body on this thread with the answers in order; the stop flag is set by the request
// after the last one (that request logs nothing).
Outcome RunScript(const std::vector<Answer>& script) {
  Outcome run;
  PingTest* self = nullptr;
  PingTest::Hooks h = Recording(run, self);
  h.Echo = [&](uint32_t addr, const void* data, int length, uint32_t timeoutMs) {
    EXPECT_EQ(addr, kLoopback);
    EXPECT_EQ(length, 32);
    EXPECT_EQ(timeoutMs, 2000u);
    uint8_t expected[32] = {'d', 'a', 't', 'a'};
    EXPECT_EQ(std::memcmp(data, expected, sizeof expected), 0);
    const size_t i = static_cast<size_t>(run.echoes);
    if (i >= script.size()) {
      self->RequestStop();
      return plat::IcmpReply{};
    }
    ++run.echoes;
    plat::IcmpReply r;
    if (script[i].ok) {
      r.replies = 1;
      r.rttMs = script[i].rtt;
    }
    return r;
  };
  PingTest test(h);
  self = &test;
  test.Execute();
  run.waitedBefore.resize(script.size());  // drop the waits before the stopping request
  return run;
}

class PingEnv : public ::testing::Environment {
 public:
  void SetUp() override { Cfg().pingip = "127.0.0.1"; }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PingEnv);

struct Case {
  const char* name;
  std::vector<Answer> script;
  std::vector<Line> lines;
  std::vector<uint32_t> waitedBefore;
};

class PingScriptTest : public ::testing::TestWithParam<Case> {};

TEST_P(PingScriptTest, LinesAndWaits) {
  const Case& c = GetParam();
  const Outcome run = RunScript(c.script);
  EXPECT_EQ(run.lines, c.lines);
  EXPECT_EQ(run.waitedBefore, c.waitedBefore);
  EXPECT_EQ(run.waitsAfterStop, 0);
}

// 63,000 ms: the trailing 3 s step and 20 more; 18,000 ms: the step and 5 more.
constexpr uint32_t kIdle = 63000;
constexpr uint32_t kRetry = 18000;

INSTANTIATE_TEST_SUITE_P(
    StateMachine, PingScriptTest,
    ::testing::Values(
        // Losses before the first answer are only warnings, every 63 s.
        Case{"NeverConnected", {L, L, L, L}, {F, F, F, F}, {kIdle, kIdle, kIdle, kIdle}},
        // One loss while connected: the next request 18 s later; the answer restores nothing.
        Case{"OneLoss",
             {A(10), L, A(12)},
             {Succeeded(10), F, Succeeded(12)},
             {kIdle, kIdle, kRetry}},
        Case{"TwoLosses",
             {A(10), L, L, A(10)},
             {Succeeded(10), F, F, E, Succeeded(10)},
             {kIdle, kIdle, kRetry, kRetry}},
        // The third loss declares the connection lost; one more request after 5 waits, then
        // every 63 s; the first answer restores it and the failure count starts again.
        Case{"ThreeLossesThenRestored",
             {A(10), L, L, L, L, L, A(10), L, L},
             {Succeeded(10), F, F, E, F, C, F, F, R, Succeeded(10), F, F, E},
             {kIdle, kIdle, kRetry, kRetry, kRetry, kIdle, kIdle, kIdle, kRetry}},
        // Slow: above 1,000 ms, or above 500 ms and above three times the best.
        Case{"SlowAgainstBest150",
             {A(150), A(600), A(451), A(500), A(501)},
             {Succeeded(150), Succeeded(600), Slow(600), Succeeded(451), Succeeded(500),
              Succeeded(501), Slow(501)},
             {kIdle, kIdle, kIdle, kIdle, kIdle}},
        Case{"NotSlowAgainstBest250",
             {A(250), A(600), A(750)},
             {Succeeded(250), Succeeded(600), Succeeded(750)},
             {kIdle, kIdle, kIdle}},
        // The best is updated after the test: a first answer of 1,001 ms is slow.
        Case{"Above1000AlwaysSlow",
             {A(1001), A(1000), A(3001)},
             {Succeeded(1001), Slow(1001), Succeeded(1000), Succeeded(3001), Slow(3001)},
             {kIdle, kIdle, kIdle}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(PingTestBodyTest, NoEndpointLogsTheCodeAndEnds) {
  Outcome run;
  PingTest* self = nullptr;
  PingTest::Hooks h = Recording(run, self);
  h.Open = [](int* error) {
    *error = 10013;
    return false;
  };
  h.Echo = [&](uint32_t, const void*, int, uint32_t) {
    ++run.echoes;
    return plat::IcmpReply{};
  };
  PingTest test(h);
  self = &test;
  test.Execute();
  EXPECT_EQ(run.lines, (std::vector<Line>{{5, "WARNING,(ping) Unable to open handle 10013" + kTag}}));
  EXPECT_EQ(run.echoes, 0);
  EXPECT_EQ(run.waitedBefore, (std::vector<uint32_t>{3000}));
}

TEST(PingTestBodyTest, UnusableTargetIsNeverSent) {
  Cfg().pingip = "300.1.1.1";
  Outcome run;
  PingTest* self = nullptr;
  PingTest::Hooks h = Recording(run, self);
  h.Echo = [&](uint32_t, const void*, int, uint32_t) {
    ++run.echoes;
    return plat::IcmpReply{};
  };
  // Two requests' worth of waits, then stop.
  h.Wait = [&](uint32_t) {
    if (++run.waitsAfterStop == 2 * 21 + 1) self->RequestStop();
  };
  PingTest test(h);
  self = &test;
  test.Execute();
  Cfg().pingip = "127.0.0.1";
  EXPECT_EQ(run.echoes, 0);
  EXPECT_EQ(run.lines, (std::vector<Line>{F, F}));
}

TEST(PingTestBodyTest, ExceptionsEndTheThreadWithTheirLine) {
  struct Thrown {
    std::function<void()> raise;
    std::regex line;
  };
  const std::vector<Thrown> cases = {
      {[] { throw std::runtime_error("boom"); },
       std::regex(R"(ERROR, catch id: 43663, lastoop: -?\d+, \(msg\): boom at file: PingTest line: 141 .*\[objinfo: noinfo_9999\])")},
      {[] { throw 7; },
       std::regex(R"(ERROR, extern catch id: 43663, lastoop: -?\d+ \[objinfo: noinfo_9998\])")},
  };
  for (const Thrown& t : cases) {
    Outcome run;
    PingTest* self = nullptr;
    PingTest::Hooks h = Recording(run, self);
    h.Echo = [&](uint32_t, const void*, int, uint32_t) -> plat::IcmpReply {
      ++run.echoes;
      t.raise();
      return {};
    };
    PingTest test(h);
    self = &test;
    test.Execute();
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0].level, 1);
    EXPECT_TRUE(std::regex_match(run.lines[0].text, t.line)) << run.lines[0].text;
    EXPECT_EQ(run.echoes, 1);
  }
}

TEST(PingTestBodyTest, StopBetweenWaitsEndsWithoutAnotherRequest) {
  Outcome run;
  PingTest* self = nullptr;
  PingTest::Hooks h = Recording(run, self);
  int waits = 0;
  h.Echo = [&](uint32_t, const void*, int, uint32_t) {
    ++run.echoes;
    plat::IcmpReply r;
    r.replies = 1;
    return r;
  };
  // The first request after 21 waits, then a stop in the middle of the next 21.
  h.Wait = [&](uint32_t) {
    if (self->StopFlag()) ++run.waitsAfterStop;
    if (++waits == 21 + 10) self->RequestStop();
  };
  PingTest test(h);
  self = &test;
  test.Execute();
  EXPECT_EQ(run.echoes, 1);
  EXPECT_EQ(waits, 31);
  EXPECT_EQ(run.waitsAfterStop, 0);
}

// The real waits: a stop wakes the thread inside its 3 s wait, and Stop joins it well within
// that step.
TEST(PingTestThreadTest, StopWakesTheWaitAndJoins) {
  std::atomic<int> echoes{0};
  std::atomic<int> lines{0};
  PingTest::Hooks h;
  h.Open = [](int*) { return true; };
  h.Echo = [&](uint32_t, const void*, int, uint32_t) {
    ++echoes;
    return plat::IcmpReply{};
  };
  h.Log = [&](int, const StringEx&) { ++lines; };
  PingTest test(h);
  test.Start();
  test.Start();  // once
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(test.Finished());
  EXPECT_TRUE(test.Stop(1500));
  EXPECT_TRUE(test.Finished());
  EXPECT_EQ(echoes.load(), 0);
  EXPECT_EQ(lines.load(), 0);
  EXPECT_TRUE(test.Stop(0));  // again: nothing left to do
}

// The destructor of a test whose thread sits in a wait asks it to stop and returns only once
// the body has left: no wait, echo or line comes afterwards.
TEST(PingTestThreadTest, DestructorStopsARunningTest) {
  std::atomic<PingTest*> self{nullptr};
  std::atomic<bool> waiting{false};
  std::atomic<bool> stopSeen{false};
  std::atomic<int> inBody{0};  // hooks running now
  std::atomic<int> calls{0};   // hook calls so far
  const auto enter = [&] {
    ++inBody;
    ++calls;
  };
  PingTest::Hooks h;
  h.Open = [&](int*) {
    enter();
    --inBody;
    return true;
  };
  h.Echo = [&](uint32_t, const void*, int, uint32_t) {
    enter();
    --inBody;
    return plat::IcmpReply{};
  };
  h.Log = [&](int, const StringEx&) {
    enter();
    --inBody;
  };
  // Each wait holds until the stop is requested (bounded, so that a destructor that never
  // asks cannot hang the run).
  h.Wait = [&](uint32_t) {
    enter();
    waiting = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      PingTest* test = self.load();
      if (test != nullptr && test->StopFlag()) {
        stopSeen = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    --inBody;
  };
  auto test = std::make_unique<PingTest>(h);
  self = test.get();
  test->Start();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!waiting.load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(waiting.load()) << "the thread never reached its first wait";
  EXPECT_FALSE(test->Finished());
  test.reset();
  self = nullptr;
  EXPECT_TRUE(stopSeen.load()) << "the wait ended without a stop request";
  EXPECT_EQ(inBody.load(), 0) << "a hook still runs after the destructor returned";
  const int after = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), after) << "the thread went on after the destructor returned";
}

TEST(PingTestThreadTest, StopBeforeStartIsImmediate) {
  PingTest test;
  EXPECT_TRUE(test.Stop(0));
  EXPECT_TRUE(test.StopFlag());
}

// --- Real ICMP on loopback ---

TEST(IcmpTest, EchoToLoopback) {
  plat::Icmp icmp;
  if (!icmp.Open()) GTEST_SKIP() << "no ICMP socket (error " << plat::LastSocketError() << ")";
  const uint8_t data[32] = {'d', 'a', 't', 'a'};
  // Two in a row: each request is matched with its own reply.
  for (int i = 0; i < 2; ++i) {
    const plat::IcmpReply r = icmp.Echo(kLoopback, data, sizeof data, 2000);
    EXPECT_EQ(r.replies, 1) << "error " << plat::LastSocketError() << " raw " << icmp.IsRaw();
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(r.rttMs, 2000u);
  }
  std::atomic<bool> cancel{true};
  EXPECT_EQ(icmp.Echo(kLoopback, data, sizeof data, 2000, &cancel).replies, 0);
  EXPECT_EQ(plat::LastSocketError(), plat::kErrOperationAborted);
  icmp.Close();
  EXPECT_FALSE(icmp.IsOpen());
  EXPECT_EQ(icmp.Echo(kLoopback, data, sizeof data, 2000).replies, 0);
}

TEST(IcmpTest, PingTestAnswersFromLoopback) {
  {
    plat::Icmp probe;
    if (!probe.Open()) GTEST_SKIP() << "no ICMP socket";
  }
  std::vector<Line> lines;
  PingTest* self = nullptr;
  PingTest::Hooks h;
  h.Wait = [](uint32_t) {};
  h.Log = [&](int level, const StringEx& line) {
    lines.push_back({level, std::string(line.View())});
    // Bounded also when loopback does not answer.
    if (lines.back().level == 7 || lines.size() >= 3) self->RequestStop();
  };
  PingTest test(h);
  self = &test;
  test.Execute();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].level, 7);
  EXPECT_TRUE(std::regex_match(
      lines[0].text,
      std::regex(R"(EVENT,\(ping\) icmp response succeeded 1 status: 0 time: \d+ \[objinfo: noinfo_2796\])")))
      << lines[0].text;
}

}  // namespace
