// Socket groups: the kinds' settings, the start (port, workers, group thread), the group
// thread's schedule, and the engine stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "foundation/KMemory.h"
#include "foundation/StringEx.h"
#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"
#include "platform/Clock.h"
#include "platform/CompletionPort.h"
#include "platform/Socket.h"
#include "support/FakeClock.h"
#include "support/SocketTestKit.h"
#include "support/TestEnv.h"

namespace {

// Copies the StringEx's view into a std::string so gtest can compare and print it.
std::string S(const StringEx& s) { return std::string(s.View()); }

using qentest::WaitFor;

// Waits of this program: up to 5 s, polled every 10 ms.
constexpr std::chrono::milliseconds kWait{5000};
constexpr std::chrono::milliseconds kPoll{10};

// Stops every group of the table and waits for them; the table is empty afterwards.
void StopEngine() {
  // The first call only closes the groups' sockets and wakes their workers, leaving the group
  // threads waiting; the second ends those threads, empties the table and destroys what is left,
  // as the life test below checks step by step.
  ShutdownSocketGroups(false, false);
  ShutdownSocketGroups(true, true);
}

// Builds groups through the process-wide table with two workers each, and checks afterwards that
// the stop left every table entry empty and the running-worker count back at its starting value.
class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cfg() is process-wide, so the worker and concurrency settings are saved here and restored in
    // TearDown; otherwise later tests would inherit two workers and concurrency 0.
    savedWorkers_ = Cfg().workerthreadcountsig;
    savedConcurrency_ = Cfg().completitionthreadcountsig;
    Cfg().workerthreadcountsig = 2;
    Cfg().completitionthreadcountsig = 0;
    // Baselines rather than zero, since other fixtures and earlier tests may leave these counters
    // above zero; TearDown and the tests compare against the values at SetUp.
    runningBefore_ = RunningWorkerCount.load();
    recordsBefore_ = LiveThreadRecords.load();
  }
  void TearDown() override {
    // The engine is stopped first so that groups made by a test that returned early still end
    // before the checks below.
    StopEngine();
    // Clears any start-failure injection a failed test may have left, so the next test's threads
    // start normally.
    MThread::FailNextStartsForTests(0);
    Cfg().workerthreadcountsig = savedWorkers_;
    Cfg().completitionthreadcountsig = savedConcurrency_;
    for (int i = 0; i < SocketGroupTable::kEntries; ++i) EXPECT_EQ(nullptr, SocketGroups.Get(i));
    // Workers end on their own threads, so the count is polled for up to kWait instead of read
    // once.
    EXPECT_TRUE(WaitFor([&] { return RunningWorkerCount.load() == runningBefore_; }, kWait, kPoll))
        << "every worker ended";
  }
  int savedWorkers_ = 0;
  int savedConcurrency_ = 0;
  int runningBefore_ = 0;
  int recordsBefore_ = 0;
};

// One expected settings row per group kind; the fields that every kind shares (MaxConnections
// 30000, address limits 20 and 200) are checked as constants instead.
struct RowCase {
  int kind;
  const char* name;
  int type;
  int reads;
  int lifetime;
  int maxNew;
  int ipInterval;
  int ipHour;
  int reconnectMax;
};

// The three UDP kinds share the name and settings "other_udp" yet each still gets its own group;
// only the TCP client row has a nonzero reconnect maximum (6), and the UDP rows post 4 reads where
// TCP posts 1.
const RowCase kRows[] = {
    {esg_other_tcp_server, "other_tcp_server", stTCPServer, 1, 240, 9000, 200, 2000, 0},
    {esg_other_tcp_client, "other_tcp_client", stTCPClient, 1, 240, 9000, 200, 2000, 6},
    {esg_other_udp, "other_udp", stUDP, 4, 1440, 1000, 100, 1000, 0},
    {esg_other_udp_server, "other_udp", stUDP, 4, 1440, 1000, 100, 1000, 0},
    {esg_other_udp_client, "other_udp", stUDP, 4, 1440, 1000, 100, 1000, 0},
};

TEST_F(GroupTest, EachKindGetsItsOwnStartedGroupWithItsRow) {
  std::vector<std::shared_ptr<MSocketGroup>> groups;
  for (const auto& r : kRows) {
    bool created = false;
    // Obtain builds the group on first use and reports that through created; a group it returns is
    // already started: two workers (the SetUp setting), a port, a running thread and kMSocketMark.
    auto g = SocketGroups.Obtain(r.kind, &created);
    ASSERT_TRUE(g) << r.kind;
    EXPECT_TRUE(created);
    EXPECT_EQ(g, SocketGroups.Get(r.kind));
    EXPECT_EQ(r.name, S(g->GetName()));
    EXPECT_EQ(r.type, g->SocketType);
    EXPECT_EQ(r.reads, g->ReadsToPost);
    EXPECT_EQ(r.lifetime, g->Lifetime);
    EXPECT_EQ(30000, g->MaxConnections);
    EXPECT_EQ(r.maxNew, g->MaxNewPerPeriod);
    EXPECT_EQ(r.ipInterval, g->IpIntervalLimit);
    EXPECT_EQ(r.ipHour, g->IpHourLimit);
    EXPECT_EQ(20, g->AddressIntervalLimit);
    EXPECT_EQ(200, g->AddressHourLimit);
    EXPECT_EQ(r.reconnectMax, g->ReconnectMax.load());
    EXPECT_EQ(static_cast<double>(static_cast<int>(Cfg().maxnetworkspeed)), g->NetworkSpeed);
    // The flood speed starts out equal to the network speed, which follows maxnetworkspeed.
    EXPECT_EQ(g->NetworkSpeed, g->FloodSpeed);
    EXPECT_EQ(2, g->WorkersStarted.load());
    EXPECT_TRUE(g->CompletionPort);
    EXPECT_TRUE(g->ThreadStarted());
    EXPECT_EQ(kMSocketMark, g->Mark.load());
    // Compared against every group made before, so all five ports are distinct.
    for (auto& other : groups) EXPECT_NE(other->CompletionPort, g->CompletionPort);
    groups.push_back(g);
  }
  // Starting the first group set the library-started flag; the stop below clears it again.
  EXPECT_TRUE(SocketLibStarted.load());
  bool created = true;
  // Kind 7 has no row; Obtain gives it, like esg_def_unknown, the group made for the third row
  // (esg_other_udp) and reports no creation.
  EXPECT_EQ(groups[2], SocketGroups.Obtain(7, &created)) << "any other kind is served by entry 2";
  EXPECT_FALSE(created);
  EXPECT_EQ(groups[2], SocketGroups.Obtain(esg_def_unknown));
  // No sockets were added, so every counter in the description is zero.
  EXPECT_EQ("other_udp, msocket count: 0, connecting count: 0, delmsocket count: 0, all new connections: 0, "
            "acarraylength: 0",
            S(groups[3]->Describe()));

  // The shared pointers in groups keep the stopped groups alive, so their end state can still be
  // read: thread finished, mark cleared, description reduced to "deleted", port and worker records
  // released.
  StopEngine();
  for (auto& g : groups) {
    EXPECT_TRUE(g->ThreadFinished());
    EXPECT_EQ(0, g->Mark.load());
    EXPECT_EQ("deleted", S(g->Describe()));
    EXPECT_FALSE(g->CompletionPort) << "the port goes once the workers ended";
    EXPECT_TRUE(g->WorkerRecords.empty());
  }
  EXPECT_FALSE(SocketLibStarted.load());
  // Dropping the last references frees the groups; only then does the live thread-record count
  // fall back to its baseline.
  groups.clear();
  EXPECT_EQ(recordsBefore_, LiveThreadRecords.load()) << "the thread records went with their threads";
}

// Groups built outside the table, each with its own port; the next failingStarts thread starts are
// made to fail.
TEST_F(GroupTest, WorkerCountAndFailedThreadStarts) {
  struct Case {
    int workerCount;
    int failingStarts;
    int started;
    bool result;
  };
  // Worked cases: -1 and 0 both end with 2 workers; 3 starts 3; 3 with one failed start ends with
  // 2 and still succeeds; 2 with five failures starts none and returns false.
  const Case cases[] = {{-1, 0, 2, true}, {0, 0, 2, true}, {3, 0, 3, true}, {3, 1, 2, true}, {2, 5, 0, false}};
  for (const auto& c : cases) {
    auto g = std::make_shared<MSocketGroup>(esg_other_udp);
    g->CompletionPort = plat::CompletionPort::Create(0);
    g->WorkerCount = c.workerCount;
    MThread::FailNextStartsForTests(c.failingStarts);
    EXPECT_EQ(c.result, g->InitWorkerThreads()) << c.workerCount << "/" << c.failingStarts;
    MThread::FailNextStartsForTests(0);
    EXPECT_EQ(c.started, g->WorkersStarted.load());
    // The four per-worker vectors stay parallel, one entry per started worker, and record i
    // carries thread id i and a pointer back to its group.
    ASSERT_EQ(static_cast<size_t>(c.started), g->WorkerRecords.size());
    ASSERT_EQ(g->WorkerRecords.size(), g->WorkerHandles.size());
    ASSERT_EQ(g->WorkerRecords.size(), g->WorkerIds.size());
    ASSERT_EQ(g->WorkerRecords.size(), g->WorkerNames.size());
    for (size_t i = 0; i < g->WorkerRecords.size(); ++i) {
      EXPECT_EQ(g->WorkerIds[i], g->WorkerRecords[i]->ThreadId.load());
      EXPECT_NE(0u, g->WorkerIds[i]);
      EXPECT_EQ(g.get(), g->WorkerRecords[i]->Group);
    }
    // These groups are not in the table, so TearDown's stop cannot reach them; the test sets
    // Stopping and closes the port itself before joining each worker for up to 5 s.
    g->Stopping = true;
    g->CompletionPort->Close();
    for (auto& t : g->WorkerHandles) EXPECT_TRUE(t->Join(5000));
  }
}

// CreatePortForTests replaces the port factory and records each concurrency it is asked for.
TEST_F(GroupTest, SecondPortAttemptUsesAtMostTwo) {
  struct Case {
    int concurrency;
    int failures;  // first attempts that fail
    std::vector<int> asked;
    bool result;
  };
  // Worked cases: -3 is asked for as 0, once; 5 failing once is retried with 2; 1 failing once is
  // retried with 1, so the retry asks for the smaller of the first value and 2; two failures end
  // with no port and false.
  const Case cases[] = {
      {-3, 0, {0}, true},
      {5, 1, {5, 2}, true},
      {1, 1, {1, 1}, true},
      {5, 2, {5, 2}, false},
  };
  for (const auto& c : cases) {
    auto g = std::make_shared<MSocketGroup>(esg_other_udp);
    g->Concurrency = c.concurrency;
    std::vector<int> asked;
    // A per-case copy that the lambda counts down; the post-decrement makes the first `failures`
    // calls return null.
    int failures = c.failures;
    g->CreatePortForTests = [&](int concurrency) -> std::shared_ptr<plat::CompletionPort> {
      asked.push_back(concurrency);
      if (failures-- > 0) return nullptr;
      return plat::CompletionPort::Create(concurrency);
    };
    EXPECT_EQ(c.result, g->CreateIOCPPort()) << c.concurrency;
    EXPECT_EQ(c.asked, asked) << c.concurrency;
    EXPECT_EQ(c.result, g->CompletionPort != nullptr);
  }
}

// With every thread start failing, Obtain returns null and leaves the entry empty rather than
// keeping a half-started group; once the injection is cleared, the next Obtain builds and
// registers a working group.
TEST_F(GroupTest, AGroupThatCannotStartLeavesTheTableAndTheNextSocketRetries) {
  MThread::FailNextStartsForTests(1000);
  EXPECT_EQ(nullptr, SocketGroups.Obtain(esg_other_udp_client));
  EXPECT_EQ(nullptr, SocketGroups.Get(esg_other_udp_client));
  MThread::FailNextStartsForTests(0);
  auto g = SocketGroups.Obtain(esg_other_udp_client);
  ASSERT_TRUE(g);
  EXPECT_EQ(g, SocketGroups.Get(esg_other_udp_client));
}

// Four threads race through Obtain for one kind; all must get the same pointer, so only one group
// is built and registered.
TEST_F(GroupTest, TwoFirstSocketsOfOneKindBuildOneGroup) {
  std::shared_ptr<MSocketGroup> got[4];
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no lock is needed; the joins come before any slot is
  // read.
  for (auto& slot : got) threads.emplace_back([&slot] { slot = SocketGroups.Obtain(esg_other_udp_server); });
  for (auto& t : threads) t.join();
  for (auto& g : got) EXPECT_EQ(got[0], g);
  EXPECT_TRUE(got[0]);
}

// ---------------------------------------------------------------------------------------------
// The group thread's schedule, driven pass by pass on a fake clock.

class GroupScheduleTest : public ::testing::Test {
 protected:
  // This group is built directly, never started and not in the table; the test thread drives its
  // loop itself through WaitAndPoll and RunPass on the fake clock.
  void SetUp() override {
    // One pretend worker in the process, so that the supervision starts none.
    RunningWorkerCount.fetch_add(1);
    savedStatistics_ = Cfg().msocketstatistics;
    savedFirewall_ = Cfg().SocketFirewallLevel;
    Cfg().SocketFirewallLevel = 0;
    group = std::make_shared<MSocketGroup>(esg_other_udp);
    // Called while the fake clock (starting at 100000) is in scope, after the group is built.
    group->ResetTicks();
  }
  void TearDown() override {
    // Undoes the pretend worker and the config changes; DestroySockets with true removes whatever
    // sockets the test added.
    RunningWorkerCount.fetch_sub(1);
    Cfg().msocketstatistics = savedStatistics_;
    Cfg().SocketFirewallLevel = savedFirewall_;
    group->DestroySockets(nullptr, true);
  }
  // One pass of the loop: the 2-second wait, then the duties.
  bool Pass() {
    // Each pass moves the fake clock forward by the 2000 ms wait, so six passes make 12 s.
    group->WaitAndPoll(2000);
    return group->RunPass();
  }
  // Members initialise in declaration order, so the clock's scope is active when SetUp builds the
  // group; in destruction the group goes first, then the scope, then the clock.
  qentest::FakeClock clock{100000};
  qentest::FakeClock::Scope scope{clock};
  std::shared_ptr<MSocketGroup> group;
  int savedStatistics_ = 0;
  int savedFirewall_ = 0;
};

// Passes 1 to 5 (2 s to 10 s) leave PeriodRuns at 0 and the counters untouched; the sixth (12 s)
// runs the period once, zeroing the group's connection count and the socket's bytes and flood
// count.
TEST_F(GroupScheduleTest, TwelveSecondDutiesRunInTheSixthPass) {
  Cfg().msocketstatistics = 0;
  auto s = std::make_shared<MSocket>();
  s->State = ssInitDone;
  s->Group = group;
  // AddSocket puts the socket in the group's list, which is how the period reset reaches it.
  ASSERT_TRUE(group->AddSocket(s.get()));
  s->PeriodReceivedBytes = 500;
  s->FloodCount = 9;
  group->PeriodConnections = 4;
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(Pass());
    EXPECT_EQ(0u, group->PeriodRuns.load()) << "pass " << i;
  }
  EXPECT_EQ(4, group->PeriodConnections.load());
  ASSERT_TRUE(Pass());
  EXPECT_EQ(1u, group->PeriodRuns.load());
  EXPECT_EQ(0, group->PeriodConnections.load());
  EXPECT_EQ(0u, s->PeriodReceivedBytes.load());
  EXPECT_EQ(0, s->FloodCount.load());
  EXPECT_EQ(0u, group->StatisticsRuns.load()) << "msocketstatistics 0: never";
}

// For each statistics period the passes run until six 12 s blocks have gone; 0 never runs, 1 s
// qualifies every block, 30 s only the blocks at 36 s and 72 s.
TEST_F(GroupScheduleTest, StatisticsDutyFollowsItsPeriod) {
  struct Case {
    int seconds;
    uint32_t runsAfterSixBlocks;
  };
  // Blocks at about 12, 24, 36, 48, 60, 72 s: with 30 s the third and the sixth qualify.
  const Case cases[] = {{0, 0}, {1, 6}, {30, 2}};
  for (const auto& c : cases) {
    Cfg().msocketstatistics = c.seconds;
    // A new group for each case, so its counters start at zero while the fake clock keeps running
    // on.
    group = std::make_shared<MSocketGroup>(esg_other_udp);
    group->ResetTicks();
    while (group->PeriodRuns.load() < 6) ASSERT_TRUE(Pass());
    EXPECT_EQ(c.runsAfterSixBlocks, group->StatisticsRuns.load()) << c.seconds;
  }
}

// Arms blocks, errors, the per-IP and per-address counts and the last addresses; nothing changes
// up to 3,590,000 ms after the start tick 100000, and all are cleared within two further 12 s
// blocks, past the hour (3,600,000 ms).
TEST_F(GroupScheduleTest, HourlyResetClearsBlocksErrorsAndTheAddressCounts) {
  Cfg().msocketstatistics = 0;
  auto s = std::make_shared<MSocket>();
  s->State = ssInitDone;
  s->Group = group;
  ASSERT_TRUE(group->AddSocket(s.get()));
  auto arm = [&] {
    // 10,000,000 ms ahead, far past the span of the test, so only the hourly reset can clear it.
    s->BlockedUntil = clock.Tick() + 10000000;
    s->ReadErrors = 3;
    s->SendErrors = 4;
    group->IpIntervalCount = 5;
    group->IpHourCount = 6;
    group->AddressIntervalCount = 7;
    group->AddressHourCount = 8;
    group->LastIp.Set("10.0.0.1", 0);
    group->LastAddress.Set("10.0.0.1", 3000);
  };
  arm();
  // Just below the hour nothing is reset.
  while (clock.Tick() - 100000 < 3590000) ASSERT_TRUE(Pass());
  EXPECT_EQ(3, s->ReadErrors.load());
  EXPECT_EQ(5, group->IpIntervalCount.load());
  // The first 12-second block more than an hour after the start resets.
  const uint32_t runs = group->PeriodRuns.load();
  while (group->PeriodRuns.load() < runs + 2) ASSERT_TRUE(Pass());
  EXPECT_EQ(0u, s->BlockedUntil.load());
  EXPECT_EQ(0, s->ReadErrors.load());
  EXPECT_EQ(0, s->SendErrors.load());
  EXPECT_EQ(0, group->IpIntervalCount.load());
  EXPECT_EQ(0, group->IpHourCount.load());
  EXPECT_EQ(0, group->AddressIntervalCount.load());
  EXPECT_EQ(0, group->AddressHourCount.load());
  // A cleared address prints as ":0" and a cleared IP as an empty string.
  EXPECT_EQ(":0", S(group->LastAddress.ToString()));
  EXPECT_EQ("", S(group->LastIp.IP()));
}

// Sockets are built on the engine's other threads and freed on the group thread: their
// strings' blocks come to rest on the group thread's pool, which a pass gives back.
TEST_F(GroupScheduleTest, PassGivesBackTheStringsFreedOnTheGroupThread) {
  // 500 strings are built on another thread and freed here, so their blocks rest on this thread's
  // pool; one pass must bring the pool below kIdlePoolBlocks.
  std::vector<StringEx> names;
  std::thread maker([&] {
    for (int i = 0; i < 500; ++i)
      names.push_back(StringEx("sportfwd_TCPclient") + StringEx(std::to_string(i).c_str()));
  });
  maker.join();
  KMemoryManager::ReleaseAll();
  names.clear();  // freed here, on the thread that runs the passes
  ASSERT_GE(KMemoryManager::PooledBlocks(), 500);
  ASSERT_TRUE(Pass());
  EXPECT_LT(KMemoryManager::PooledBlocks(), kIdlePoolBlocks);
}

// With Stopping set, the 2000 ms wait returns after its first 10 ms slice, and RunPass returns
// false without running the period.
TEST_F(GroupScheduleTest, StopEndsTheWaitWithinOneSliceAndSkipsTheDuties) {
  const uint32_t start = clock.Tick();
  group->Stopping = true;
  group->WaitAndPoll(2000);
  EXPECT_EQ(10u, clock.Tick() - start) << "only the first 10 ms";
  EXPECT_FALSE(group->RunPass());
  EXPECT_EQ(0u, group->PeriodRuns.load());

  // On the fake clock SleepShort(100) takes 1 ms when Terminated is set and 101 ms otherwise.
  const uint32_t t2 = clock.Tick();
  group->Terminated = true;
  group->SleepShort(100);
  EXPECT_EQ(1u, clock.Tick() - t2) << "a terminated thread's short sleep ends after its first pauses";
  group->Terminated = false;
  const uint32_t t3 = clock.Tick();
  group->SleepShort(100);
  EXPECT_EQ(101u, clock.Tick() - t3);
}

// ---------------------------------------------------------------------------------------------
// A group's whole life with real threads: a UDP socket receives through the port and a worker,
// then the two-step stop closes and destroys it.

struct DataOwner {
  // The callback runs on a worker thread while the test polls Get, so the payload is guarded by
  // the mutex.
  std::mutex mutex;
  std::string data;
  static void Callback(void* o, int event, MSocketData* block) {
    // Only receive events with a positive length are kept; any other event leaves the data as it
    // was.
    if (event != ssRecv || block->Length.load() <= 0) return;
    auto* w = static_cast<DataOwner*>(o);
    std::lock_guard<std::mutex> g(w->mutex);
    w->data.assign(block->Data, static_cast<size_t>(block->Length.load()));
  }
  std::string Get() {
    std::lock_guard<std::mutex> g(mutex);
    return data;
  }
};

TEST_F(GroupTest, LifeOfAGroupFromFirstSocketToEngineStop) {
  DataOwner owner;
  auto s = std::make_shared<MSocket>(esg_other_udp, &DataOwner::Callback, &owner, "udp");
  // Port 0 lets the system pick a free port, which Init returns; the first socket of the kind also
  // builds and registers its group.
  const int port = s->Init(0, esg_other_udp, "127.0.0.1", 0, 1);
  ASSERT_GT(port, 0);
  std::shared_ptr<MSocketGroup> g = SocketGroups.Get(esg_other_udp);
  ASSERT_TRUE(g);
  EXPECT_EQ(g, s->Group);
  EXPECT_TRUE(g->HasSocket(s.get(), false));

  plat::SocketHandle tx = plat::OpenUdpSocket();
  ASSERT_EQ(5, plat::SendDatagram(tx, "hello", 5, htonl(0x7F000001), static_cast<uint16_t>(port)));
  EXPECT_TRUE(WaitFor([&] { return owner.Get() == "hello"; }, kWait, kPoll))
      << "delivered by a worker";
  plat::CloseSocket(tx);

  // First call: the group closes its sockets, wakes its workers, then waits.
  ShutdownSocketGroups(false, false);
  EXPECT_TRUE(
      WaitFor([&] { return s->State.load() >= ssClose && g->SocketCount() == 0; }, kWait, kPoll));
  EXPECT_TRUE(WaitFor([&] { return RunningWorkerCount.load() == runningBefore_; }, kWait, kPoll))
      << "the workers end after the wake-ups";
  // Gives the group thread time to end if it were going to, so the next check shows it is really
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(g->ThreadFinished()) << "the group thread waits for the terminate request";
  EXPECT_EQ(g, SocketGroups.Get(esg_other_udp));

  // Second call: the group ends, leaves the table and destroys what is left.
  ShutdownSocketGroups(true, true);
  // After the second call the group thread has finished, the entry is empty, the socket's mark is
  // cleared and the library flag is off.
  EXPECT_TRUE(g->ThreadFinished());
  EXPECT_EQ(nullptr, SocketGroups.Get(esg_other_udp));
  EXPECT_EQ(0, s->Mark.load()) << "the socket was destroyed by its group";
  EXPECT_FALSE(SocketLibStarted.load());
  // With the table already empty a further call must not fail or change anything.
  ShutdownSocketGroups(true, true);  // nothing left: does nothing

  // The next socket of that kind builds a new group.
  auto again = std::make_shared<MSocket>(esg_other_udp, nullptr, nullptr, "again");
  // The stopped group is gone from the table, so this socket builds a new one and starts the
  // library again.
  ASSERT_GT(again->Init(0, esg_other_udp, "127.0.0.1", 0, 1), 0);
  EXPECT_NE(g, again->Group);
  EXPECT_TRUE(SocketLibStarted.load());
}

// Counts only connected events of accepted connections (stTCPSrvClient), not events of the
// listener itself.
struct ConnOwner {
  std::atomic<int> connected{0};
  static void Callback(void* o, int event, MSocketData* block) {
    if (event == ssConnected && block->Socket->Type.load() == stTCPSrvClient) {
      static_cast<ConnOwner*>(o)->connected.fetch_add(1);
    }
  }
};

TEST_F(GroupTest, EngineStopEndsTheAcceptThreadAndDestroysListenerAndConnections) {
  ConnOwner owner;
  auto listener = std::make_shared<MSocket>(esg_other_tcp_server, &ConnOwner::Callback, &owner, "lst");
  // A port from below the ephemeral range: connections other tests leave in TIME_WAIT can
  // exhaust that range, and then a listener on port 0 finds none.
  const int wanted = qentest::FreePort();
  // Init returns the bound port, which must be the one asked for.
  const int port = listener->Init(wanted, esg_other_tcp_server, "127.0.0.1", 0, 1);
  ASSERT_EQ(port, wanted);
  std::shared_ptr<MSocketGroup> g = SocketGroups.Get(esg_other_tcp_server);
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->ACThreadHandle) << "the listener started the accept/connect thread";

  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(0x7F000001);
  // A plain blocking connect over loopback; the accept thread then reports the connection to the
  // owner.
  ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
  ASSERT_TRUE(WaitFor([&] { return owner.connected.load() == 1; }, kWait, kPoll));
  std::shared_ptr<MSocket> accepted;
  // The accepted connection is found by type in a snapshot of the group's sockets.
  for (auto& s : g->SocketsSnapshot()) {
    if (s->Type.load() == stTCPSrvClient) accepted = s;
  }
  ASSERT_TRUE(accepted);
  // A weak pointer does not keep the thread object alive; after the stop, lock() shows whether it
  // still exists and, if so, that it finished.
  std::weak_ptr<MThread> acThread = g->ACThreadHandle;

  StopEngine();
  EXPECT_TRUE(g->ThreadFinished());
  EXPECT_EQ(0, listener->Mark.load());
  EXPECT_EQ(0, accepted->Mark.load());
  EXPECT_FALSE(g->ACThreadHandle);
  // The stop also freed every accept/connect list slot.
  EXPECT_EQ(0u, g->ACList.SlotCount.load());
  if (auto t = acThread.lock()) {
    EXPECT_TRUE(t->Finished()) << "joined before its handle went";
  }
  char buf[8];
  // recv returning 0 means the engine side closed the connection in order.
  EXPECT_EQ(0, ::recv(client, buf, sizeof(buf), 0)) << "the peer sees its connection closed";
  ::close(client);
  // The owner is a local object; clearing the callback keeps the still-referenced listener from
  // pointing at it.
  listener->Callback = nullptr;
}

// With nothing started the first call leaves the flag off; with the flag set by hand, one final
// call clears it.
TEST_F(GroupTest, StopWithNothingStartedDoesNothing) {
  ShutdownSocketGroups(false, false);
  EXPECT_FALSE(SocketLibStarted.load());
  SocketLibStarted = true;
  ShutdownSocketGroups(true, false);
  EXPECT_FALSE(SocketLibStarted.load()) << "the cleanup runs once per start";
}

}  // namespace
