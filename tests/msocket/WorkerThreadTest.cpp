// The completion-port workers: start checks, serving a group's port until the group stops,
// hand-off of real UDP and TCP reads to the owner with the read posted again, a peer's close,
// sockets blocked by a limiter, fabricated completions that fail the checks, the limits on
// unusable completions and on exceptions, and a worker marked stopped by the supervision.
// Each test builds its own group by hand (port and workers, no group thread) and its sockets
// on real loopback file descriptors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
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
using qentest::PortOf;
using qentest::WaitFor;

// What an owner callback saw.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> data;
  std::vector<TRecThreadData*> workers;

  static void Callback(void* owner, int event, MSocketData* block) {
    auto* self = static_cast<Inbox*>(owner);
    if (event != ssRecv || block == nullptr || block->Length.load() <= 0) return;
    std::lock_guard<std::mutex> g(self->m);
    const int n = block->Length.load();
    // The hand-off NUL-terminates the bytes at Length.
    EXPECT_EQ(block->Data[n], '\0');
    self->data.emplace_back(block->Data, static_cast<size_t>(n));
    self->workers.push_back(block->Worker);
    self->cv.notify_all();
  }
  bool WaitFor(size_t count, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, limit, [&] { return data.size() >= count; });
  }
  size_t Size() {
    std::lock_guard<std::mutex> g(m);
    return data.size();
  }
  std::vector<std::string> Data() {
    std::lock_guard<std::mutex> g(m);
    return data;
  }
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int BoundUdp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return fd;
}

void SendUdp(int fd, uint16_t port, const std::string& text) {
  sockaddr_in a = Loopback(port);
  ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

// Passes each worker has started (wait returns), counted by the pass hook.
std::mutex g_passMutex;
std::map<const TRecThreadData*, uint64_t> g_passes;

void CountingHook(TRecThreadData* rec) {
  std::lock_guard<std::mutex> g(g_passMutex);
  ++g_passes[rec];
}

uint64_t PassesOf(const TRecThreadData* rec) {
  std::lock_guard<std::mutex> g(g_passMutex);
  auto it = g_passes.find(rec);
  return it == g_passes.end() ? 0 : it->second;
}

// A group of one kind with its completion port and `workers` workers, no group thread.
class Rig {
 public:
  explicit Rig(int kind, int workers = 1) {
    group = std::make_shared<MSocketGroup>(kind);
    group->Name = "testgroup";
    EXPECT_TRUE(group->CreateIOCPPort());
    port = group->CompletionPort;
    for (int i = 0; i < workers; ++i) {
      records.push_back(group->StartWorker());
      EXPECT_NE(records.back(), nullptr);
    }
  }
  ~Rig() { Stop(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  TRecThreadData& Worker(size_t i = 0) { return *records[i]; }
  bool Waiting(size_t i = 0) { return records[i]->Step.load() == 13; }
  // The queue is empty and the worker waits again: every posted completion was handled. A
  // worker seen waiting may just have taken the last completion (its step still says waiting),
  // so it must also have started two passes since: the pass in hand was finished.
  bool Drained(size_t i = 0) {
    auto idle = [&] { return port->QueuedCount() == 0 && Waiting(i); };
    if (!WaitFor(idle)) return false;
    const uint64_t seen = PassesOf(records[i].get());
    return WaitFor([&] { return PassesOf(records[i].get()) >= seen + 2 && idle(); });
  }
  bool Finished(size_t i = 0) {
    return WaitFor([&] { return group->WorkerHandles[i]->Finished(); });
  }

  // Stopping, then as many wake-ups as workers; joins them (bounded).
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    group->Stopping.store(true);
    for (size_t i = 0; i < records.size() * 2; ++i) port->Post(0, nullptr, nullptr);
    for (auto& t : group->WorkerHandles) {
      if (t) {
        EXPECT_TRUE(t->Join(5000));
      }
    }
    port->Close();
    for (auto& s : sockets) s->Finalize();
    sockets.clear();
  }

  // A UDP socket of this group on 127.0.0.1 reading through the port (4 reads by default).
  std::shared_ptr<MSocket> Udp(Inbox* inbox, std::shared_ptr<MSocketGroup> in = nullptr,
                               int reads = 4) {
    auto s = std::make_shared<MSocket>(group->Kind, inbox ? &Inbox::Callback : nullptr, inbox,
                                       StringEx("worker_udp"));
    const int fd = BoundUdp();
    Adopt(s, fd, stUDP, in ? in : group, reads);
    s->LocalAddress.Set("127.0.0.1", PortOf(fd));
    return s;
  }

  // A TCP connection: the accepted side as a socket of this group, the other end plain.
  std::shared_ptr<MSocket> Tcp(Inbox* inbox, int* peer) {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(lfd, 1);
    *peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = Loopback(PortOf(lfd));
    EXPECT_EQ(0, ::connect(*peer, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(lfd);
    auto s =
        std::make_shared<MSocket>(group->Kind, &Inbox::Callback, inbox, StringEx("worker_tcp"));
    s->RemoteAddress.Set("127.0.0.1", 40000);
    Adopt(s, fd, stTCPSrvClient, group, 1);
    return s;
  }

  std::shared_ptr<MSocketGroup> group;
  std::shared_ptr<plat::CompletionPort> port;
  std::vector<std::shared_ptr<TRecThreadData>> records;
  std::vector<std::shared_ptr<MSocket>> sockets;

 private:
  void Adopt(const std::shared_ptr<MSocket>& s, int fd, int type,
             const std::shared_ptr<MSocketGroup>& in, int reads) {
    s->Handle.store(fd);
    s->Type.store(type);
    s->Group = in;
    s->State.store(type == stUDP ? ssInitDone : ssConnected);
    s->ReadsToPost.store(reads);
    if (in == group) {
      EXPECT_TRUE(s->StartToRead());
    }
    sockets.push_back(s);
  }

  bool stopped_ = false;
};

int PendingReads(const std::shared_ptr<MSocket>& s) {
  std::lock_guard<std::mutex> g(s->IoLock);
  return s->Io ? s->Io->PendingReads() : -1;
}

class WorkerThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cfg().loglevel = 10;
    Cfg().SocketVerbose = false;
    WorkerWaitMsForTests.store(30);
    WorkerPassHookForTests.store(&CountingHook);
    log.Mark();
  }
  void TearDown() override {
    WorkerPassHookForTests.store(nullptr);
    WorkerWaitMsForTests.store(0);
  }
  LogTail log;
};

// ---------------------------------------------------------------------------------------------

TEST_F(WorkerThreadTest, StartChecksEndTheThreadBeforeItIsNamed) {
  auto noPort = std::make_shared<MSocketGroup>(esg_other_udp);
  auto stopping = std::make_shared<MSocketGroup>(esg_other_udp);
  ASSERT_TRUE(stopping->CreateIOCPPort());
  stopping->Stopping.store(true);
  TRecThreadData noGroup(nullptr);
  TRecThreadData withoutPort(noPort.get());
  TRecThreadData ofStopping(stopping.get());

  struct Case {
    TRecThreadData* record;
    const char* line;
  } cases[] = {
      {nullptr, "ERROR,no context for WorkerThread [objinfo: noinfo_1265]"},
      {&noGroup, "ERROR,no msocketgroup for WorkerThread [objinfo: noinfo_1266]"},
      {&withoutPort, "ERROR,no iocpport for WorkerThread [objinfo: noinfo_1267]"},
      {&ofStopping, "EVENT,iocp ret after socketgroup terminated at begin [objinfo: noinfo_1268]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log.Mark();
    const int running = RunningWorkerCount.load();
    const int serial = WorkerSerial.load();
    EXPECT_EQ(1u, WorkerThread(c.record));
    EXPECT_EQ(running, RunningWorkerCount.load());
    EXPECT_EQ(serial, WorkerSerial.load());
    EXPECT_EQ(1, log.Count(c.line));
  }
  stopping->CompletionPort->Close();
}

TEST_F(WorkerThreadTest, ServesTheGroupUntilItStops) {
  const int running = RunningWorkerCount.load();
  const int serial = WorkerSerial.load();
  Rig rig(esg_other_udp);
  ASSERT_TRUE(WaitFor([&] { return rig.Waiting(); }));
  EXPECT_EQ(running + 1, RunningWorkerCount.load());
  EXPECT_EQ(serial + 1, WorkerSerial.load());

  // Named after the process-wide serial.
  std::ifstream comm("/proc/self/task/" + std::to_string(rig.Worker().ThreadId.load()) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ("msockworker" + std::to_string(serial + 1), name);

  // Plain time-outs move LastActiveTick and count nothing.
  Clock().Advance(5000);
  const uint32_t now = plat::Tick();
  EXPECT_TRUE(WaitFor([&] { return rig.Worker().LastActiveTick.load() == now; }));
  std::this_thread::sleep_for(100ms);

  rig.Stop();
  EXPECT_EQ(running, RunningWorkerCount.load());
  EXPECT_EQ(0, log.Count("WARNING,"));
  EXPECT_EQ(1, log.Count("EVENT,iocp ret after socketgroup terminated [objinfo: noinfo_1270]"));
  EXPECT_EQ(1, log.Count("EVENT,workerthread finished "));
}

TEST_F(WorkerThreadTest, UdpDatagramsReachTheOwnerAndTheReadsStayPosted) {
  Rig rig(esg_other_udp, 2);
  Inbox inbox;
  auto s = rig.Udp(&inbox);
  ASSERT_EQ(4, PendingReads(s));
  const uint16_t port = s->LocalAddress.Port.load();
  int peer = BoundUdp();

  std::vector<std::string> sent;
  for (int i = 0; i < 30; ++i) sent.push_back("datagram " + std::to_string(i));
  // Data that begins like the not-filled marker is data all the same.
  sent.push_back(std::string("\0K\0tail", 7));
  for (const std::string& d : sent) {
    SendUdp(peer, port, d);
    std::this_thread::sleep_for(1ms);  // stay below the socket's receive buffer
  }
  ASSERT_TRUE(inbox.WaitFor(sent.size()));
  std::vector<std::string> got = inbox.Data();
  std::sort(got.begin(), got.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, got);
  for (TRecThreadData* w : inbox.workers) {
    EXPECT_TRUE(w == rig.records[0].get() || w == rig.records[1].get());
  }
  EXPECT_TRUE(WaitFor([&] { return PendingReads(s) == 4; }));
  EXPECT_EQ(0, s->ReadErrors.load());

  // An empty datagram is a read error of the socket, not the end of a UDP socket.
  SendUdp(peer, port, "");
  ASSERT_TRUE(WaitFor([&] { return s->ReadErrors.load() == 1; }));
  EXPECT_LT(s->State.load(), ssFinalErr);
  EXPECT_TRUE(WaitFor([&] { return PendingReads(s) == 4; }));
  SendUdp(peer, port, "after");
  ASSERT_TRUE(inbox.WaitFor(sent.size() + 1));
  EXPECT_EQ(1, log.Count("EVENT,IOCP socket disconnect signaled2 (0 "));
  ::close(peer);
}

TEST_F(WorkerThreadTest, TcpDataIsHandedOnAndThePeersCloseEndsTheConnection) {
  Rig rig(esg_other_tcp_server);
  Inbox inbox;
  int peer = -1;
  auto s = rig.Tcp(&inbox, &peer);
  ASSERT_EQ(1, PendingReads(s));

  ASSERT_EQ(5, ::send(peer, "hello", 5, MSG_NOSIGNAL));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ("hello", inbox.Data()[0]);
  EXPECT_TRUE(WaitFor([&] { return PendingReads(s) == 1; }));

  ::shutdown(peer, SHUT_WR);  // 0 bytes on the read
  ASSERT_TRUE(WaitFor([&] { return s->State.load() >= ssClose; }));
  EXPECT_GE(s->ReadErrors.load(), 1);
  EXPECT_EQ(1u, inbox.Size());
  EXPECT_EQ(1, log.Count("close intern called from 4444"));
  ::close(peer);
}

TEST_F(WorkerThreadTest, ClosingASocketFailsItsPendingReadsWithoutNewPosts) {
  Rig rig(esg_other_udp);
  Inbox inbox;
  auto s = rig.Udp(&inbox);
  ASSERT_EQ(4, PendingReads(s));
  ASSERT_TRUE(s->CloseIntern(7777, false, false, false));
  ASSERT_TRUE(WaitFor([&] {
    return log.Count("EVENT,iocp ret false for normal reason (0 hasmsocket ovl) lasterr: 995") == 4;
  }));
  ASSERT_TRUE(rig.Drained());
  EXPECT_LE(PendingReads(s), 0);
  EXPECT_EQ(0, log.Count("IOCP socket is not readeable"));
  EXPECT_EQ(0u, inbox.Size());
}

TEST_F(WorkerThreadTest, ABlockedTcpConnectionPausesUntilItsBlockRunsOut) {
  Rig rig(esg_other_tcp_server);
  Inbox inbox;
  int peer = -1;
  auto s = rig.Tcp(&inbox, &peer);
  s->BlockedUntil.store(plat::Tick() + 5000);

  ASSERT_EQ(1, ::send(peer, "A", 1, MSG_NOSIGNAL));
  // The read completes, nothing reaches the owner and no read is posted while blocked: the
  // socket counts as paused.
  ASSERT_TRUE(WaitFor([&] { return PendingReads(s) == 0 && rig.Waiting(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(0, PendingReads(s));
  EXPECT_EQ(0u, inbox.Size());
  EXPECT_EQ(1, s->ReadPaused.load());

  // At the block's end the byte read before it comes first, then the stream goes on.
  Clock().Advance(5001);
  ASSERT_TRUE(WaitFor([&] { return PendingReads(s) == 1; }));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(0, s->ReadPaused.load());
  ASSERT_EQ(1, ::send(peer, "B", 1, MSG_NOSIGNAL));
  ASSERT_TRUE(inbox.WaitFor(2));
  EXPECT_EQ("A", inbox.Data()[0]);
  EXPECT_EQ("B", inbox.Data()[1]);
  EXPECT_LT(s->State.load(), ssFinalErr);
  ::close(peer);
}

TEST_F(WorkerThreadTest, ABlockedUdpSocketReadsOnAndDiscards) {
  Cfg().SocketVerbose = true;
  Rig rig(esg_other_udp);
  Inbox inbox;
  auto s = rig.Udp(&inbox);
  const uint16_t port = s->LocalAddress.Port.load();
  int peer = BoundUdp();
  s->BlockedUntil.store(plat::Tick() + 1000);

  SendUdp(peer, port, "dropped");
  ASSERT_TRUE(WaitFor([&] { return log.Count("EVENT,msocket is firewalled") == 1; }));
  EXPECT_TRUE(WaitFor([&] { return PendingReads(s) == 4; }));
  EXPECT_EQ(0u, inbox.Size());

  Clock().Advance(1001);
  SendUdp(peer, port, "kept");
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ("kept", inbox.Data()[0]);
  ::close(peer);
}

// Completions that the port hands out but that fail the worker's checks: each is logged,
// nothing reaches the owner, and the socket's error count moves where the line says so.
TEST_F(WorkerThreadTest, FabricatedCompletionsAreCheckedBeforeTheHandOff) {
  Rig rig(esg_other_udp);
  auto other = std::make_shared<MSocketGroup>(esg_other_udp);
  Inbox inbox;
  auto s = rig.Udp(&inbox);
  auto foreign = rig.Udp(&inbox, other);  // of another group
  auto gone = std::make_shared<MSocket>();
  gone->Finalize();
  auto closed = std::make_shared<MSocket>(esg_other_udp, nullptr, nullptr, StringEx("closed"));
  closed->Group = rig.group;
  closed->State.store(ssInitDone);

  TOVStruct noBlock(nullptr);
  TOVStruct badMark(nullptr);
  badMark.Mark.store(0);
  MSocketData* alien = foreign->NewData();
  ASSERT_TRUE(alien->PrepareRead());
  MSocketData* stale = s->NewData();
  ASSERT_TRUE(stale->PrepareRead());
  stale->Overlapped->Stage.store(3);

  struct Case {
    const char* name;
    MSocket* key;
    void* ovl;
    const char* line;
    int readErrors;  // added to the socket's count
    int posted;      // reads posted on s afterwards
  } cases[] = {
      {"no key", nullptr, nullptr, "WARNING,iocp ret true but no msocket for (7 nomsocket noovl) ",
       0, 4},
      {"no record", s.get(), nullptr, "WARNING,iocp ret true but no ovl for  (7 hasmsocket noovl) ",
       1, 4},
      {"finalized socket", gone.get(), &noBlock,
       "WARNING,iocp wrong magicval for msocket  (7 hasmsocket ovl) ", 0, 4},
      {"closed socket", closed.get(), &noBlock,
       "EVENT,iocp rec data from closed socket  (7 obj ovl) ", 0, 4},
      {"record of a gone read", s.get(), &badMark,
       "WARNING,iocp wrong magicval for ovl  (7 obj ovl) ", 0, 4},
      {"record without block", s.get(), &noBlock, "WARNING,ovl mdata is null  (7 obj ovl) ", 1, 4},
      {"block of another socket", s.get(), alien->Overlapped,
       "WARNING,ovl msocket doesn't match current msocket  (7 obj ovl) ", 0, 4},
      {"socket of another group", foreign.get(), alien->Overlapped,
       "WARNING,msocketgroup is not the same with received msocketgroup  (7 obj ovl) ", 0, 4},
      // Not posted: reported and posted again on the same block.
      {"block not posted", s.get(), stale->Overlapped, "EVENT,IOCP ret with wrong ovl stage (7) 3 ",
       0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Mark();
    const int errors = s->ReadErrors.load();
    ASSERT_TRUE(rig.port->Post(7, c.key, c.ovl));
    ASSERT_TRUE(rig.Drained());
    EXPECT_EQ(1, log.Count(c.line));
    EXPECT_EQ(errors + c.readErrors, s->ReadErrors.load());
    EXPECT_EQ(c.posted, PendingReads(s));
    EXPECT_EQ(0u, inbox.Size());
  }
  EXPECT_LT(s->State.load(), ssFinalErr);

  // A filled block is handed on, and its read posted again.
  MSocketData* filled = s->NewData();
  ASSERT_TRUE(filled->PrepareRead());
  std::memcpy(filled->Data, "posted", 6);
  ASSERT_TRUE(rig.port->Post(6, s.get(), filled->Overlapped));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ("posted", inbox.Data()[0]);
  EXPECT_TRUE(WaitFor([&] { return PendingReads(s) == 6; }));
}

// A block whose reads keep failing is released (every 30th read error above 80); a UDP socket
// left with fewer than 4 blocks gets two new reads, one with enough blocks gets none.
TEST_F(WorkerThreadTest, ABlockWithRepeatedReadErrorsIsReleased) {
  struct Case {
    int reads;
    const char* line;
    int blocksAfter;
  } cases[] = {
      {2, "EVENT,IOCP socket is not readeable. try more succeed ", 4},
      {4, "EVENT,IOCP socket is not readeable MSocket", 4},
  };
  Rig rig(esg_other_udp);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reads);
    log.Mark();
    Inbox inbox;
    auto s = rig.Udp(&inbox, nullptr, c.reads);
    s->ReadErrors.store(89);
    MSocketData* b = s->NewData();
    ASSERT_TRUE(b->PrepareRead());
    ASSERT_TRUE(rig.port->Post(0, s.get(), b->Overlapped));  // an empty read: error 90
    ASSERT_TRUE(rig.Drained());
    EXPECT_EQ(1, log.Count("WARNING,release ovl data on subs error for read reinit 90 "));
    EXPECT_EQ(1, log.Count(c.line));
    EXPECT_EQ(c.blocksAfter, s->BlockCount());
    EXPECT_EQ(c.blocksAfter, PendingReads(s));
    EXPECT_LT(s->State.load(), ssFinalErr);
  }
}

// The unusable-completion count since the last hand-off: above 3000 a warning per pass and
// the previous pass's socket is closed when it is of class 1 or 2, above 6000 whatever its
// class; above 8000 (55,000 in the udp-server group) a line, and the count starts again: the
// worker never ends for connection errors.
struct LimitCase {
  int kind;
  bool logsAt8001;
};

class UnusableLimitTest : public WorkerThreadTest,
                          public ::testing::WithParamInterface<LimitCase> {};

TEST_P(UnusableLimitTest, ClosesTheLastSocketAndKeepsTheWorker) {
  Cfg().loglevel = 2;  // thousands of lines otherwise
  const LimitCase& lc = GetParam();
  Rig rig(lc.kind);
  Inbox inbox;
  auto udp = rig.Udp(&inbox);  // class 1 in the udp groups, class 0 in the udp-server group
  auto listener = std::make_shared<MSocket>(lc.kind, nullptr, nullptr, StringEx("listener"));
  listener->Group = rig.group;
  listener->Type.store(stTCPServer);  // class 0
  listener->State.store(ssListed);
  ASSERT_TRUE(WaitFor([&] { return rig.Waiting(); }));
  const int running = RunningWorkerCount.load();

  auto empties = [&](int n) {
    for (int i = 0; i < n; ++i) rig.port->Post(0, nullptr, nullptr);
  };
  auto handOff = [&] {
    MSocketData* b = udp->NewData();
    ASSERT_TRUE(b->PrepareRead());
    std::memcpy(b->Data, "x", 1);
    const size_t before = inbox.Size();
    rig.port->Post(1, udp.get(), b->Overlapped);
    ASSERT_TRUE(inbox.WaitFor(before + 1));
  };

  // 3000 unusable, then a completion of the listener (3001), then one more pass.
  empties(3000);
  rig.port->Post(1, listener.get(), nullptr);
  empties(1);
  ASSERT_TRUE(rig.Drained());
  EXPECT_LT(listener->State.load(), ssFinalErr);

  // After a hand-off the count starts again; a class-1 socket goes at 3001.
  handOff();
  empties(3000);
  rig.port->Post(1, udp.get(), nullptr);
  empties(1);
  ASSERT_TRUE(rig.Drained());
  if (lc.kind == esg_other_udp_server) {
    EXPECT_LT(udp->State.load(), ssFinalErr);
  } else {
    EXPECT_GE(udp->State.load(), ssFinalErr);
  }

  // Above 6000 any socket goes.
  empties(2999);
  rig.port->Post(1, listener.get(), nullptr);
  empties(1);
  ASSERT_TRUE(rig.Drained());
  EXPECT_GE(listener->State.load(), ssFinalErr);
  EXPECT_GE(log.Count("ERROR,too many subserrors on workerthread H [objinfo: noinfo_12193]"), 1);

  // Above 8000: the worker goes on, and serves the next hand-off.
  empties(2000);
  ASSERT_TRUE(rig.Drained());
  EXPECT_FALSE(rig.group->WorkerHandles[0]->Finished());
  EXPECT_EQ(running, RunningWorkerCount.load());
  EXPECT_EQ(lc.logsAt8001 ? 1 : 0,
            log.Count("ERROR,too many subserrors on workerthread G [objinfo: noinfo_12195]"));
  EXPECT_EQ(0, log.Count("too many subserrors on workerthread F"));
  // It still takes completions, and the count started again: 3,000 more give no second line.
  empties(3000);
  ASSERT_TRUE(rig.Drained());
  EXPECT_FALSE(rig.group->WorkerHandles[0]->Finished());
  EXPECT_EQ(lc.logsAt8001 ? 1 : 0, log.Count("too many subserrors on workerthread G"));
}

INSTANTIATE_TEST_SUITE_P(Groups, UnusableLimitTest,
                         ::testing::Values(LimitCase{esg_other_udp, true},
                                           LimitCase{esg_other_udp_server, false}));

// Exceptions in a pass are logged and counted; the 11th in a row ends a worker, except in the
// udp-server group, which bears 10,000.
std::atomic<int> g_throws{0};
void ThrowingHook(TRecThreadData*) {
  g_throws.fetch_add(1);
  throw std::runtime_error("pass failed");
}

TEST_F(WorkerThreadTest, ExceptionsInARowEndTheWorker) {
  struct Case {
    int kind;
    bool ends;
  } cases[] = {{esg_other_udp, true}, {esg_other_udp_server, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    log.Mark();
    WorkerWaitMsForTests.store(2);
    Rig rig(c.kind);
    ASSERT_TRUE(WaitFor([&] { return rig.Waiting(); }));
    g_throws.store(0);
    WorkerPassHookForTests.store(&ThrowingHook);
    if (c.ends) {
      ASSERT_TRUE(rig.Finished());
      EXPECT_EQ(11, g_throws.load());
      EXPECT_EQ(1, log.Count("ERROR,too many errors on workerthread B [objinfo: noinfo_1296]"));
      EXPECT_EQ(11, log.Count("catch id: 26033, lastoop: 2006, (msg): pass failed"));
    } else {
      ASSERT_TRUE(WaitFor([&] { return g_throws.load() > 40; }));
      EXPECT_FALSE(rig.group->WorkerHandles[0]->Finished());
    }
    WorkerPassHookForTests.store(nullptr);
  }
}

TEST_F(WorkerThreadTest, AWorkerMarkedStoppedIdlesAndEndsAfterAHundredMinutes) {
  Rig rig(esg_other_udp);
  ASSERT_TRUE(WaitFor([&] { return rig.Waiting(); }));
  const int running = RunningWorkerCount.load();
  rig.Worker().StoppedTick.store(plat::Tick() - 50 * 60 * 1000);
  ASSERT_TRUE(WaitFor([&] { return rig.Worker().Step.load() == 5; }));

  // It no longer takes completions from the port.
  rig.port->Post(0, nullptr, nullptr);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(1u, rig.port->QueuedCount());
  EXPECT_FALSE(rig.group->WorkerHandles[0]->Finished());

  Clock().Advance(51 * 60 * 1000);
  ASSERT_TRUE(rig.Finished());
  EXPECT_EQ(running - 1, RunningWorkerCount.load());
  EXPECT_EQ(1, log.Count("WARNING,breaking terminated thread [objinfo: noinfo_32191]"));
  EXPECT_EQ(1u, rig.port->QueuedCount());
}

}  // namespace
