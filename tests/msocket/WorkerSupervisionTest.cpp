// Worker supervision of a group, run by the test in the group thread's place: a worker hung in
// an owner's callback is declared stopped in its third stalled cycle and replaced by one, and
// its entry leaves the lists later; a worker that ended is replaced at once by one; the stall window and the removal window on records whose
// ticks the test sets; the cap on entries; failed thread starts; the first worker of a
// process that has none.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/Config.h"
#include "foundation/Common.h"
#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"
#include "platform/Clock.h"
#include "platform/CompletionPort.h"
#include "support/FakeClock.h"
#include "support/SocketTestKit.h"

namespace {

using namespace std::chrono_literals;

qentest::StillClock& Clock() { return qentest::ProcessStillClock(); }

const auto& kEnv = qentest::AddEngineEnv({.clock = &Clock(), .clockBeforeInit = true});

using qentest::LogTail;
using qentest::WaitFor;

// A group with its port and `workers` real workers; the test runs SuperviseWorkers itself.
class Group {
 public:
  explicit Group(int workers) {
    g = std::make_shared<MSocketGroup>(esg_other_udp);
    g->Name = "supervised";
    EXPECT_TRUE(g->CreateIOCPPort());
    for (int i = 0; i < workers; ++i) EXPECT_NE(g->StartWorker(), nullptr);
    // Through their start: they count as running in the process.
    EXPECT_TRUE(WaitFor([&] {
      for (const auto& r : g->WorkerRecords) {
        if (r->LastActiveTick.load() == 0) return false;
      }
      return true;
    }));
  }
  ~Group() {
    g->Stopping.store(true);
    for (size_t i = 0; i < g->WorkerHandles.size() * 2 + 2; ++i)
      g->CompletionPort->Post(0, nullptr, nullptr);
    for (auto& t : g->WorkerHandles) {
      if (t) {
        EXPECT_TRUE(t->Join(5000));
      }
    }
    g->CompletionPort->Close();
    for (auto& s : sockets) s->Finalize();
  }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // A record without a thread, appended to the four lists like a started worker.
  std::shared_ptr<TRecThreadData> Fake(uint32_t lastActive) {
    auto r = std::make_shared<TRecThreadData>(g.get());
    r->LastActiveTick.store(lastActive);
    g->WorkerRecords.push_back(r);
    g->WorkerHandles.push_back(nullptr);
    g->WorkerIds.push_back(0);
    g->WorkerNames.push_back(g->Name);
    g->WorkersStarted.fetch_add(1);
    return r;
  }
  // Every worker that has a thread and is not marked stopped has waited since the last move
  // of the clock.
  bool Settled() {
    const uint32_t now = plat::Tick();
    return WaitFor([&] {
      for (size_t i = 0; i < g->WorkerRecords.size(); ++i) {
        const auto& r = g->WorkerRecords[i];
        if (r && g->WorkerHandles[i] && r->StoppedTick.load() == 0 &&
            r->LastActiveTick.load() != now) {
          return false;
        }
      }
      return true;
    });
  }
  size_t Entries() const { return g->WorkerRecords.size(); }

  std::shared_ptr<MSocketGroup> g;
  std::vector<std::shared_ptr<MSocket>> sockets;
};

class WorkerSupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cfg().loglevel = 10;
    WorkerWaitMsForTests.store(20);
    log.Mark();
  }
  void TearDown() override { WorkerWaitMsForTests.store(0); }
  LogTail log;
};

// An owner callback that holds its worker until the gate opens.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  std::vector<TRecThreadData*> workers;

  static void Callback(void* owner, int event, MSocketData* block) {
    auto* self = static_cast<Gate*>(owner);
    if (event != ssRecv || block->Length.load() <= 0) return;
    std::unique_lock<std::mutex> g(self->m);
    ++self->entered;
    self->workers.push_back(block->Worker);
    self->cv.notify_all();
    self->cv.wait(g, [self] { return self->open || self->entered > 1; });
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, 5s, [&] { return entered >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
};

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int BoundUdp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return fd;
}

void SendUdp(int fd, uint16_t port, const std::string& text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

// Passes that throw: a worker ends after eleven in a row.
std::atomic<int> g_throws{0};
void ThrowingHook(TRecThreadData*) {
  g_throws.fetch_add(1);
  throw std::runtime_error("pass failed");
}

// ---------------------------------------------------------------------------------------------

TEST_F(WorkerSupervisionTest, AWorkerHungInACallbackIsReplacedAndItsEntryLeavesLater) {
  Group group(1);
  Gate gate;
  auto s = std::make_shared<MSocket>(esg_other_udp, &Gate::Callback, &gate, StringEx("hung"));
  const int fd = BoundUdp();
  s->Handle.store(fd);
  s->Type.store(stUDP);
  s->Group = group.g;
  s->State.store(ssInitDone);
  s->ReadsToPost.store(2);
  group.sockets.push_back(s);
  ASSERT_TRUE(s->StartToRead());
  int peer = BoundUdp();

  SendUdp(peer, PortOf(fd), "first");
  ASSERT_TRUE(gate.WaitEntered(1));
  const std::shared_ptr<TRecThreadData> hung = group.g->WorkerRecords[0];

  // Two stalled cycles are not enough; the third declares the worker stopped.
  Clock().Advance(31000);
  group.g->SuperviseWorkers();
  Clock().Advance(2000);
  group.g->SuperviseWorkers();
  EXPECT_EQ(2, hung->StallCount.load());
  EXPECT_EQ(0u, hung->StoppedTick.load());
  EXPECT_EQ(1u, group.Entries());
  Clock().Advance(2000);
  group.g->SuperviseWorkers();
  EXPECT_EQ(plat::Tick(), hung->StoppedTick.load());
  EXPECT_EQ(2, group.g->WorkersStarted.load()) << "one replacement: the count never doubles";
  EXPECT_EQ(2u, group.Entries());
  EXPECT_EQ(2u, group.g->WorkerHandles.size());
  EXPECT_EQ(1, log.Count(std::regex(
                   R"(ERROR,msocket recv thread stop detected \(1 35000 25\) )"
                   R"(TRecThreadData \d+ this: \d+ lastoop: 25 \[objinfo: supervised, )")));
  EXPECT_EQ(1, log.Count("EVENT,create new workerthreadF [objinfo: supervised"));
  EXPECT_EQ(1, log.Count(std::regex(R"(EVENT,worker threadF created with handle \d+ id \d+ \[)")));

  // The replacement serves the group while the hung worker still holds its callback.
  SendUdp(peer, PortOf(fd), "second");
  ASSERT_TRUE(gate.WaitEntered(2));
  EXPECT_NE(hung.get(), gate.workers[1]);

  // Released, the stopped worker idles; it is not declared again.
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return hung->Step.load() == 5; }));
  ASSERT_TRUE(group.Settled());
  group.g->SuperviseWorkers();
  EXPECT_EQ(2u, group.Entries());

  // Its entry leaves the lists after 600,000 ms.
  Clock().Advance(600000);
  ASSERT_TRUE(group.Settled());
  group.g->SuperviseWorkers();
  EXPECT_EQ(2u, group.Entries());
  Clock().Advance(1);
  ASSERT_TRUE(group.Settled());
  group.g->SuperviseWorkers();
  EXPECT_EQ(1u, group.Entries());
  EXPECT_EQ(1, group.g->WorkersStarted.load());
  EXPECT_EQ(1u, group.g->WorkerIds.size());
  EXPECT_EQ(1u, group.g->WorkerHandles.size());
  EXPECT_EQ(1u, group.g->WorkerNames.size());
  for (const auto& r : group.g->WorkerRecords) EXPECT_NE(hung, r);
  EXPECT_EQ(1, log.Count("EVENT,delete old stopped recvthread"));
  EXPECT_EQ(0, log.Count("ERROR,failed"));
  ::close(peer);
}

// One cycle over a record whose last completion is `age` old and that was already seen
// stalled once.
TEST_F(WorkerSupervisionTest, OnlyAgesInsideTheStallWindowCount) {
  struct Case {
    uint32_t age;
    bool fresh;  // LastActiveTick 0: not through its start yet
    int stallsAfter;
  } cases[] = {
      {30000, false, 0}, {30001, false, 2}, {899999, false, 2}, {900000, false, 0}, {0, true, 1},
  };
  Group group(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    auto r = group.Fake(c.fresh ? 0 : plat::Tick() - c.age);
    r->StallCount.store(1);
    ASSERT_TRUE(group.Settled());
    group.g->SuperviseWorkers();
    EXPECT_EQ(c.stallsAfter, r->StallCount.load());
    r->LastActiveTick.store(plat::Tick());  // out of the way of the next cases
    r->StallCount.store(0);
  }
  EXPECT_EQ(0, log.Count("stop detected"));

  // A stopping group is not supervised.
  auto r = group.Fake(plat::Tick() - 40000);
  group.g->Stopping.store(true);
  group.g->SuperviseWorkers();
  EXPECT_EQ(0, r->StallCount.load());
}

TEST_F(WorkerSupervisionTest, NoReplacementsAtTheCapAndFailedStartsCostOnlyTheAttempt) {
  Group group(1);
  auto stalled = group.Fake(plat::Tick() - 40000);

  // At the cap the worker is counted but neither stopped nor replaced.
  group.g->MaxWorkers.store(group.g->WorkersStarted.load());
  for (int i = 0; i < 4; ++i) group.g->SuperviseWorkers();
  EXPECT_EQ(4, stalled->StallCount.load());
  EXPECT_EQ(0u, stalled->StoppedTick.load());
  EXPECT_EQ(2u, group.Entries());

  // Below the cap it is stopped; its replacement fails to start.
  group.g->MaxWorkers.store(700);
  const int records = LiveThreadRecords.load();
  MThread::FailNextStartsForTests(1);
  group.g->SuperviseWorkers();
  EXPECT_NE(0u, stalled->StoppedTick.load());
  EXPECT_EQ(2u, group.Entries());
  EXPECT_EQ(2, group.g->WorkersStarted.load());
  EXPECT_EQ(records, LiveThreadRecords.load());
  EXPECT_EQ(1, log.Count("ERROR,failed to create worker threadF"));
  // A stopped worker is not declared again, so its replacement is not retried.
  group.g->SuperviseWorkers();
  EXPECT_EQ(2u, group.Entries());
  EXPECT_EQ(1, log.Count("stop detected"));
}

TEST_F(WorkerSupervisionTest, StoppedEntriesLeaveInsideTheRemovalWindow) {
  struct Case {
    uint32_t sinceStop;
    bool removed;
  } cases[] = {{600000, false}, {600001, true}, {5999999, true}, {6000000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sinceStop);
    log.Mark();
    Group group(1);
    auto stopped = group.Fake(plat::Tick());
    stopped->StoppedTick.store(plat::Tick() - c.sinceStop);
    // The entry behind it moves up on removal and is still examined in this cycle.
    auto behind = group.Fake(plat::Tick() - 40000);
    ASSERT_TRUE(group.Settled());
    group.g->SuperviseWorkers();
    EXPECT_EQ(c.removed ? 2u : 3u, group.Entries());
    EXPECT_EQ(c.removed ? 2 : 3, group.g->WorkersStarted.load());
    EXPECT_EQ(1, behind->StallCount.load());
    EXPECT_EQ(c.removed, group.g->WorkerRecords[1] == behind);
    EXPECT_EQ(c.removed ? 1 : 0, log.Count("EVENT,delete old stopped recvthread"));
  }
}

TEST_F(WorkerSupervisionTest, AWorkerThatEndedIsReplacedAtOnceByOne) {
  Group group(1);
  const std::shared_ptr<TRecThreadData> ended = group.g->WorkerRecords[0];
  g_throws.store(0);
  WorkerWaitMsForTests.store(2);
  WorkerPassHookForTests.store(&ThrowingHook);  // eleven exceptions in a row end it
  ASSERT_TRUE(WaitFor([&] { return group.g->WorkerHandles[0]->Finished(); }));
  WorkerPassHookForTests.store(nullptr);
  WorkerWaitMsForTests.store(0);

  group.g->SuperviseWorkers();
  EXPECT_EQ(1u, group.Entries());
  EXPECT_EQ(1, group.g->WorkersStarted.load());
  EXPECT_NE(ended, group.g->WorkerRecords[0]);
  EXPECT_EQ(1, log.Count(std::regex(R"(EVENT,worker threadF created with handle \d+ id \d+ \[)")));
  EXPECT_EQ(0, log.Count("stop detected"));
  ASSERT_TRUE(group.Settled());
  group.g->SuperviseWorkers();
  EXPECT_EQ(1u, group.Entries()) << "the replacement is not replaced again";
}

TEST_F(WorkerSupervisionTest, AProcessWithoutRunningWorkersGetsOne) {
  ASSERT_TRUE(WaitFor([] { return RunningWorkerCount.load() == 0; }));
  Group group(0);
  Group other(0);

  // A failed start costs the attempt only.
  MThread::FailNextStartsForTests(1);
  group.g->SuperviseWorkers();
  EXPECT_EQ(0u, group.Entries());
  EXPECT_EQ(0, group.g->WorkersStarted.load());
  EXPECT_EQ(1, log.Count("ERROR,failed to create worker threadE"));

  group.g->SuperviseWorkers();
  EXPECT_EQ(1u, group.Entries());
  EXPECT_EQ(1, group.g->WorkersStarted.load());
  EXPECT_EQ(2, log.Count("WARNING,create new workerthreadE 0 0 "));
  EXPECT_EQ(1,
            log.Count(std::regex(
                R"(EVENT,worker threadE created with handle \d+ id \d+ \[objinfo: supervised)")));
  ASSERT_TRUE(WaitFor([] { return RunningWorkerCount.load() == 1; }));

  // While any worker runs in the process, no group starts one, not even a group without any.
  group.g->SuperviseWorkers();
  other.g->SuperviseWorkers();
  EXPECT_EQ(1u, group.Entries());
  EXPECT_EQ(0u, other.Entries());
}

}  // namespace
