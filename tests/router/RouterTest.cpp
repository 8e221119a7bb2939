// Router: the receive queue (pool reuse, overflow drops with their log lines), the flood block
// (never a configured server or an own address), blocked-router detection with a fake clock
// (exactly one request; an idle minute is no stall), the thread's life cycle (wake-up, stop,
// release, an escaped exception), the sends of a batch (they leave once it is processed), and
// the main thread's router list (numbering, reset).
// Routers are driven through the batch seam where the thread would only add timing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "control/LMThread.h"
#include "control/RouterSink.h"
#include "foundation/Common.h"
#include "foundation/TStringListEx.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "router/Router.h"
#include "support/FakeClock.h"
#include "support/RouterTestPeer.h"
#include "support/TestEnv.h"
#include "udp/LSocket.h"

namespace {

using qentest::FakeClock;

// Collects the datagrams a router hands on, in order.
struct Sink {
  std::mutex m;
  std::vector<std::string> texts;
  std::vector<std::string> ips;
  std::vector<int> ports;
  std::vector<int> hints;
  std::vector<LSocket*> sockets;
  void Take(const Packet& p) {
    std::lock_guard<std::mutex> l(m);
    texts.emplace_back(p.text.View());
    ips.emplace_back(p.ip.View());
    ports.push_back(p.port);
    hints.push_back(p.sideHint);
    sockets.push_back(p.socket);
  }
  size_t Size() {
    std::lock_guard<std::mutex> l(m);
    return texts.size();
  }
};

Packet MakePacket(const std::string& ip, int port, const std::string& text, int hint = -1) {
  Packet p;
  p.ip = StringEx(ip.data(), static_cast<int>(ip.size()));
  p.port = port;
  p.text = StringEx(text.data(), static_cast<int>(text.size()));
  p.sideHint = hint;
  return p;
}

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

// Waits (real time, bounded) for a condition that another thread brings about.
template <class F>
bool WaitUntil(F f, int maxMs = 5000) {
  for (int i = 0; i < maxMs; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f();
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Common::ResetForTests();
    Common::SetProgramFolderForTests(dir_.path());
    Config& c = Cfg();
    c.loglevel = 9;
    c.quickstop = 2;
    c.maxrecvqueuesize = 8;
    c.RecvQueueWarnLevel = 4;
    c.serverstatival = 60000;
    c.fw_noblockiplist = "";
    c.blockip = "";
    c.localip = "10.7.7.7";
    c.bindip = "";
    auto servers = std::make_shared<TStringListEx>(true);
    servers->Add("10.5.5.5");
    c.ServerIpList.Set(servers);
    Common::Init();
    RouterToReset = nullptr;
    overflows_ = Cmn().Overflows.load();
  }
  void TearDown() override {
    RouterToReset = nullptr;
    Config& c = Cfg();
    c.ServerIpList.Set(nullptr);
    c.blockip = "";
    c.localip = "";
    c.fw_noblockiplist = "";
    c.maxrecvqueuesize = 140000;
    c.RecvQueueWarnLevel = 30000;
    Common::ResetForTests();
    Common::SetProgramFolderForTests("");
    c.loglevel = 1;
  }

  // A router set up without its thread; the test drives it.
  std::unique_ptr<Router> Driven(int number = 1) {
    auto r = std::make_unique<Router>();
    r->ProcessHook = [this](Router&, Packet& p) { sink_.Take(p); };
    r->Init(false);
    r->Number = number;
    return r;
  }

  std::vector<std::string> LogLines() {
    EXPECT_TRUE(Common::FlushLogForTests(5000));
    StringEx path = Common::GetLogFilePath();
    if (path.IsEmpty()) return {};
    return SplitLines(qentest::ReadFile(std::string(path.View())));
  }
  int CountLog(const std::string& needle) {
    auto lines = LogLines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }

  qentest::TempDir dir_;
  Sink sink_;
  uint32_t overflows_ = 0;
};

TEST_F(RouterTest, QueuedDatagramsArePassedOnInOrderAsCopies) {
  auto r = Driven();
  LSocket* sock = reinterpret_cast<LSocket*>(0x1234);
  Packet p = MakePacket("10.0.0.1", 5060, "INVITE sip:a@b SIP/2.0\r\n\r\n", 0);
  p.socket = sock;
  ASSERT_TRUE(r->AddPacket(p));
  // The caller keeps (and reuses) its packet.
  p.text = "REGISTER sip:b SIP/2.0\r\n\r\n";
  p.ip = "10.0.0.2";
  p.port = 5070;
  p.sideHint = 1;
  ASSERT_TRUE(r->AddPacket(p));
  EXPECT_EQ(r->RecvUsed.load(), 2);
  EXPECT_EQ(r->ProcessOneBatch(), 2);
  ASSERT_EQ(sink_.Size(), 2u);
  EXPECT_EQ(sink_.texts[0], "INVITE sip:a@b SIP/2.0\r\n\r\n");
  EXPECT_EQ(sink_.ips[0], "10.0.0.1");
  EXPECT_EQ(sink_.ports[0], 5060);
  EXPECT_EQ(sink_.hints[0], 0);
  EXPECT_EQ(sink_.sockets[0], sock);
  EXPECT_EQ(sink_.texts[1], "REGISTER sip:b SIP/2.0\r\n\r\n");
  EXPECT_EQ(sink_.ips[1], "10.0.0.2");
  EXPECT_EQ(sink_.ports[1], 5070);
  EXPECT_EQ(sink_.hints[1], 1);
  EXPECT_EQ(r->RecvUsed.load(), 0);
  EXPECT_EQ(r->ProcUsed.load(), 0);
  EXPECT_EQ(r->Step.load(), 4);
  // Nothing queued: an idle pass.
  EXPECT_EQ(r->RunPass(), Router::PassResult::Idle);
  EXPECT_EQ(r->Step.load(), 7);
}

// What the routing of a batch sends leaves once the batch is processed, whole and in order;
// a lone datagram's answer is not held back: it has left when its batch returns.
TEST_F(RouterTest, ABatchSendsWhenProcessedAndALoneDatagramAtOnce) {
  const uint16_t peerPort = qentest::FreePort();
  const plat::SocketHandle peer = plat::OpenUdpSocket();
  ASSERT_TRUE(plat::BindIpv4(peer, htonl(INADDR_LOOPBACK), peerPort));
  const auto arrived = [peer] {
    std::vector<std::string> got;
    char buf[256];
    ssize_t n;
    while ((n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.emplace_back(buf, static_cast<size_t>(n));
    return got;
  };
  LSocket out(LSocketType::MAIN);
  ASSERT_GT(out.Listen("127.0.0.1", qentest::FreePort(), 1), 0);
  // The routing step stand-in sends each datagram on and notes what had left before.
  std::vector<size_t> arrivedBefore;
  auto r = std::make_unique<Router>();
  r->ProcessHook = [&](Router&, Packet& p) {
    arrivedBefore.push_back(arrived().size());
    out.SendTo("127.0.0.1", peerPort, p.text);
  };
  r->Init(false);
  for (const char* text : {"first", "second", "third"}) {
    ASSERT_TRUE(r->AddPacket(MakePacket("10.0.0.1", 5060, text)));
  }
  EXPECT_EQ(r->ProcessOneBatch(), 3);
  EXPECT_EQ(arrivedBefore, (std::vector<size_t>{0, 0, 0}));
  EXPECT_EQ(arrived(), (std::vector<std::string>{"first", "second", "third"}));
  ASSERT_TRUE(r->AddPacket(MakePacket("10.0.0.1", 5060, "alone")));
  EXPECT_EQ(r->ProcessOneBatch(), 1);
  EXPECT_EQ(arrived(), std::vector<std::string>{"alone"});
  r.reset();
  plat::CloseSocket(peer);
}

TEST_F(RouterTest, PoolsAreReusedNotGrown) {
  auto r = Driven();
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(r->AddPacket(MakePacket("10.0.0." + std::to_string(i + 1), 5060,
                                          "MESSAGE " + std::to_string(round * 10 + i))));
    }
    EXPECT_EQ(r->ProcessOneBatch(), 6);
  }
  EXPECT_EQ(sink_.Size(), 30u);
  EXPECT_EQ(sink_.texts[29], "MESSAGE 45");
  EXPECT_EQ(r->RecvList->Count(), 6);
  EXPECT_EQ(RouterTestPeer::ProcList(*r).Count(), 6);
}

TEST_F(RouterTest, FullQueueDropsEverythingAndTheNextDatagramQueuesAgain) {
  auto r = Driven(2);
  // Alternating sources: the overflow blocks nobody.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(
        r->AddPacket(MakePacket(i % 2 ? "10.0.0.1" : "10.0.0.2", 5060, "m" + std::to_string(i))));
  }
  EXPECT_FALSE(r->AddPacket(MakePacket("10.0.0.3", 5060, "ninth")));
  EXPECT_EQ(Cmn().Overflows.load(), overflows_ + 1);
  EXPECT_EQ(r->RecvUsed.load(), 0);
  EXPECT_EQ(r->RecvList->Count(), 8);
  EXPECT_TRUE(Cfg().blockip.IsEmpty());

  ASSERT_TRUE(r->AddPacket(MakePacket("10.0.0.3", 5060, "tenth")));
  EXPECT_EQ(r->RecvUsed.load(), 1);
  EXPECT_EQ(r->RecvList->Count(), 8);
  EXPECT_EQ(r->ProcessOneBatch(), 1);
  ASSERT_EQ(sink_.Size(), 1u);
  EXPECT_EQ(sink_.texts[0], "tenth");

  EXPECT_EQ(CountLog("WARNING,add data list1 overrun x1 8 8 8 [objinfo: Router 2 1796]"), 1);
  EXPECT_EQ(CountLog("WARNING,recv queue size is 4 4 8 [objinfo: Router 2 1796]"), 1);
}

struct FloodCase {
  const char* name;
  std::vector<std::string> sources;  // the eight queued datagrams, in order
  const char* noBlockList;
  const char* blocked;  // expected blockip, "" for none
  int run;              // the run in the log line
};

TEST_F(RouterTest, FloodBlockTable) {
  const char* A = "10.1.1.1";
  const char* B = "10.2.2.2";
  const char* L = "10.3.3.3";    // listed in fw_noblockiplist
  const char* S = "10.5.5.5";    // a configured server's address
  const char* own = "10.7.7.7";  // localip
  const FloodCase cases[] = {
      {"one source", {A, A, A, A, A, A, A, A}, "", A, 3},
      {"listed source", {A, A, A, A, A, A, A, A}, ",10.1.1.1,", "", 0},
      {"listed source between", {B, B, L, B, B, L, L, L}, ",10.3.3.3,", B, 3},
      {"alternating", {A, B, A, B, A, B, A, B}, "", "", 0},
      {"broken runs", {A, A, A, B, A, A, A, B}, "", "", 0},
      {"configured server", {S, S, S, S, S, S, S, S}, "", "", 0},
      {"own address", {own, own, own, own, own, own, own, own}, "", "", 0},
      {"server between", {A, A, S, A, S, A, S, S}, "", A, 3},
      {"late run", {B, A, B, B, B, B, A, A}, "", B, 3},
  };
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.name);
    Cfg().blockip = "";
    Cfg().fw_noblockiplist = c.noBlockList;
    const std::string line = std::string("WARNING, blocking ip ") + c.blocked +
                             " because too many subsequent messages " + std::to_string(c.run) +
                             " [objinfo: Router 1 3301]";
    const int before = CountLog(line);
    const int anyBefore = CountLog("WARNING, blocking ip");
    auto r = Driven();
    for (const std::string& ip : c.sources) ASSERT_TRUE(r->AddPacket(MakePacket(ip, 5060, "x")));
    EXPECT_FALSE(r->AddPacket(MakePacket(A, 5060, "overflow")));
    EXPECT_EQ(std::string(Cfg().blockip.Get().View()), c.blocked);
    if (*c.blocked) {
      EXPECT_EQ(CountLog(line), before + 1);
    } else {
      EXPECT_EQ(CountLog("WARNING, blocking ip"), anyBefore);
    }
  }
}

TEST_F(RouterTest, StoppedOrReleasedRouterRefusesDatagrams) {
  auto r = Driven(4);
  r->Stop();
  EXPECT_FALSE(r->AddPacket(MakePacket("10.0.0.1", 5060, "late")));
  EXPECT_EQ(CountLog("WARNING,add data param problem for router [objinfo: Router 4 1795]"), 1);

  auto s = Driven();
  ASSERT_TRUE(s->AddPacket(MakePacket("10.0.0.1", 5060, "queued")));
  s->ReleaseResources();
  s->ReleaseResources();  // once
  EXPECT_EQ(s->Released.load(), 1);
  EXPECT_TRUE(s->RecvList == nullptr);
  EXPECT_TRUE(!s->Tables().Transactions().Held());
  EXPECT_FALSE(s->AddPacket(MakePacket("10.0.0.1", 5060, "after release")));
  EXPECT_EQ(s->ProcessOneBatch(), 0);
  EXPECT_EQ(sink_.Size(), 0u);
}

class BlockedRouterTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    Cfg().maxrecvqueuesize = 1000;
    Cfg().RecvQueueWarnLevel = 500;
  }
  static bool Add(Router& r) { return r.AddPacket(MakePacket("10.0.0.1", 5060, "OPTIONS")); }

  FakeClock clock_{100'000};
  FakeClock::Scope scope_{clock_};
};

TEST_F(BlockedRouterTest, StallOfMoreThanAMinuteAsksForResetExactlyOnce) {
  auto r = Driven(3);
  r->Step = 3;  // as if stuck inside a datagram
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Add(*r));
  clock_.Advance(60'001);
  // From the eleventh datagram on each one is a strike; the 21st strike asks for the reset.
  for (int i = 11; i <= 30; ++i) ASSERT_TRUE(Add(*r));
  EXPECT_EQ(r->BlockedStrikes.load(), 20);
  EXPECT_EQ(RouterToReset.load(), nullptr);
  ASSERT_TRUE(Add(*r));
  EXPECT_EQ(RouterToReset.load(), r.get());
  EXPECT_EQ(r->BlockedStrikes.load(), 0);
  EXPECT_EQ(r->AddCount.load(), 0);
  // More datagrams and more time within the next minute: no second request.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(Add(*r));
  clock_.Advance(30'000);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(Add(*r));
  EXPECT_EQ(RouterToReset.load(), r.get());
  EXPECT_EQ(CountLog("ERROR,router thread is blocked 3. will reset [objinfo: Router 3 14445]"), 1);
}

TEST_F(BlockedRouterTest, StrikesOnlyCountWhileAnotherRouterIsNamed) {
  auto other = Driven(1);
  auto r = Driven(2);
  RouterToReset = other.get();
  clock_.Advance(61'000);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(Add(*r));
  EXPECT_EQ(RouterToReset.load(), other.get());
  EXPECT_EQ(r->BlockedStrikes.load(), 50);
  EXPECT_EQ(CountLog("router thread is blocked"), 0);
  // Once the main loop has consumed the other request, this one is made.
  RouterToReset = nullptr;
  ASSERT_TRUE(Add(*r));
  EXPECT_EQ(RouterToReset.load(), r.get());
}

TEST_F(BlockedRouterTest, ProcessingKeepsTheRouterFromLookingBlocked) {
  auto r = Driven();
  for (int minute = 0; minute < 5; ++minute) {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(Add(*r));
    clock_.Advance(61'000);
    EXPECT_EQ(r->ProcessOneBatch(), 40);
  }
  EXPECT_EQ(RouterToReset.load(), nullptr);
}

TEST_F(BlockedRouterTest, AStampJustAfterTheReadersClockIsNoStall) {
  auto r = Driven();
  // The router stamped its last datagram after the receive thread read the clock: the
  // unsigned age would be nearly 2^32 ms.
  r->LastProcessTick = plat::Tick() + 3;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Add(*r));
  EXPECT_EQ(r->BlockedStrikes.load(), 0);
  EXPECT_EQ(RouterToReset.load(), nullptr);
}

TEST_F(BlockedRouterTest, AnIdleMinuteIsNoStall) {
  auto r = Driven();
  clock_.Advance(61'000);
  EXPECT_EQ(r->RunPass(), Router::PassResult::Idle);
  EXPECT_EQ(r->LastProcessTick.load(), plat::Tick());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Add(*r));
  EXPECT_EQ(RouterToReset.load(), nullptr);
  EXPECT_EQ(r->BlockedStrikes.load(), 0);
}

TEST_F(BlockedRouterTest, AnIdleMinuteOfARunningRouterIsNoStall) {
  auto r = std::make_unique<Router>();
  r->ProcessHook = [this](Router&, Packet& p) { sink_.Take(p); };
  r->Number = 1;  // before the thread's first log line
  r->Init();
  clock_.Advance(61'000);
  const uint32_t now = plat::Tick();
  ASSERT_TRUE(WaitUntil([&] { return r->LastProcessTick.load() == now; }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Add(*r));
  EXPECT_EQ(RouterToReset.load(), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return sink_.Size() == 100u; }));
  r->Stop();
  EXPECT_TRUE(r->WaitFinished(5000));
}

TEST_F(RouterTest, RunningRouterWakesForWorkAndStops) {
  // The idle back-off runs on the process clock: the test moves it instead of waiting.
  FakeClock& clock = qentest::ProcessFakeClock();
  plat::SetClock(&clock);
  auto r = std::make_shared<Router>();
  r->ProcessHook = [this](Router&, Packet& p) { sink_.Take(p); };
  r->Number = 1;  // before the thread's first log line
  r->Init();
  ASSERT_TRUE(r->AddPacket(MakePacket("10.0.0.1", 5060, "first")));
  ASSERT_TRUE(WaitUntil([&] { return sink_.Size() == 1u; }));
  // Through the longest idle wait and past its end (the idle duties), then queue again: the
  // datagram is still handled.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return r->Step.load() == 7; }));
    clock.Advance(Router::kIdleWaitMs);
  }
  ASSERT_TRUE(r->AddPacket(MakePacket("10.0.0.1", 5060, "second")));
  ASSERT_TRUE(WaitUntil([&] { return sink_.Size() == 2u; }));
  EXPECT_EQ(sink_.texts[1], "second");
  r->Stop();
  ASSERT_TRUE(r->WaitFinished(5000));
  EXPECT_EQ(r->Released.load(), 1);
  EXPECT_FALSE(r->AddPacket(MakePacket("10.0.0.1", 5060, "late")));
  EXPECT_EQ(CountLog("EVENT,router thread start [objinfo: Router 1 1795]"), 1);
  EXPECT_EQ(CountLog("EVENT, router terminated [objinfo: Router 1 17395]"), 1);
  plat::SetClock(nullptr);
}

// A refresh request (new weights) ends the idle wait: the router rebuilds its usable list at
// once, not at the end of its one-second wait. Each round starts right after the previous
// refresh, when the router has just gone back to its longest wait.
TEST_F(RouterTest, IdleRouterTakesARefreshRequestAtOnce) {
  auto r = std::make_shared<Router>();
  r->Number = 1;
  r->Init();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // idle: in its long wait
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto start = std::chrono::steady_clock::now();
    r->RequestRefresh();
    ASSERT_TRUE(WaitUntil([&] { return r->RefreshRequested.load() == 0; }, 2000));
    // Well below the idle wait's second, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r->Stop();
  ASSERT_TRUE(r->WaitFinished(5000));
}

TEST_F(RouterTest, StopBeforeTheLoopReleasesAtOnce) {
  Cfg().quickstop = 0;  // the end-of-thread wait is skipped because StopFlag is set
  auto r = std::make_shared<Router>();
  r->Init();
  r->Stop();
  ASSERT_TRUE(r->WaitFinished(5000));
  EXPECT_EQ(r->Released.load(), 1);
}

TEST_F(RouterTest, EscapedExceptionAsksForReplacement) {
  auto r = std::make_shared<Router>();
  r->ProcessHook = [](Router&, Packet&) { throw std::runtime_error("boom"); };
  r->Number = 2;
  r->Init();
  ASSERT_TRUE(r->AddPacket(MakePacket("10.0.0.1", 5060, "bad")));
  ASSERT_TRUE(r->WaitFinished(5000));
  EXPECT_EQ(RouterToReset.load(), r.get());
  EXPECT_EQ(r->Released.load(), 1);
  EXPECT_FALSE(r->AddPacket(MakePacket("10.0.0.1", 5060, "after")));
  EXPECT_EQ(CountLog("ERROR, catch id: 5002, lastoop: 3, (msg): boom at file: Router line: 538"),
            1);
}

// Several receive threads queue while the router thread takes and processes batches; with a
// queue large enough nothing is lost and each source keeps its order.
TEST_F(RouterTest, ConcurrentProducersLoseNothing) {
  Cfg().maxrecvqueuesize = 100000;
  Cfg().RecvQueueWarnLevel = 50000;
  Cfg().loglevel = 1;
  auto r = std::make_shared<Router>();
  r->ProcessHook = [this](Router&, Packet& p) { sink_.Take(p); };
  r->Init();
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&r, t] {
      for (int i = 0; i < kEach; ++i) {
        Packet p = MakePacket("10.0.0." + std::to_string(t + 1), 5060, std::to_string(i));
        while (!r->AddPacket(p)) std::this_thread::yield();
      }
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(WaitUntil([&] { return sink_.Size() == kThreads * kEach; }, 20000));
  r->Stop();
  ASSERT_TRUE(r->WaitFinished(5000));
  std::vector<int> last(kThreads, -1);
  for (size_t i = 0; i < sink_.texts.size(); ++i) {
    int src = sink_.ips[i].back() - '1';
    int seq = std::stoi(sink_.texts[i]);
    EXPECT_EQ(seq, last[src] + 1);
    last[src] = seq;
  }
}

class MainRoutersTest : public RouterTest {};

TEST_F(MainRoutersTest, RoutersAreNumberedByPositionAndResetInPlace) {
  LMThread main;
  EXPECT_EQ(CurrentMainThread.load(), &main);
  EXPECT_EQ(main.Routers.load(), nullptr);
  EXPECT_EQ(main.RouterCount(), 0);
  main.CreateRouters(3);
  ASSERT_EQ(main.RouterCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(main.RouterAt(i)->Number.load(), i + 1);
  EXPECT_EQ(main.RouterAt(3), nullptr);

  Router* old = main.RouterAt(1);
  main.ResetRouter(old);
  Router* fresh = main.RouterAt(1);
  ASSERT_NE(fresh, old);
  EXPECT_EQ(fresh->Number.load(), 2);  // the live 1-based position
  EXPECT_EQ(main.RouterCount(), 3);
  EXPECT_TRUE(old->WaitFinished(5000));
  EXPECT_EQ(old->StopFlag.load(), 1);
  // The old object stays valid for a reader that still holds its pointer.
  EXPECT_FALSE(old->AddPacket(MakePacket("10.0.0.1", 5060, "to the old one")));
  EXPECT_TRUE(fresh->AddPacket(MakePacket("10.0.0.1", 5060, "to the new one")));
  EXPECT_EQ(CountLog("WARNING,reset router idx 1 [objinfo: Main_144115]"), 1);

  main.ResetRouter(old);  // no longer listed
  EXPECT_EQ(CountLog("WARNING,cannot find router to reset [objinfo: Main_144114]"), 1);
  EXPECT_EQ(main.RouterAt(1), fresh);
  main.ResetRouter(nullptr);

  EXPECT_TRUE(main.StopRouters(5000));
}

// The main thread's stop reaches idle routers at once: they leave their loop without waiting
// out their idle wait (quickstop 2: no end-of-thread wait either).
TEST_F(MainRoutersTest, StopReachesIdleRoutersAtOnce) {
  LMThread main;
  main.CreateRouters(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // idle: in their long wait
  const auto start = std::chrono::steady_clock::now();
  main.Stop();
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(main.RouterAt(i)->WaitFinished(2000)) << i;
  // Well below the idle wait's second, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// What arrives while a reset's held datagrams are handed to the routers (see the test below).
std::atomic<LSocket*> g_lateSocket{nullptr};
void ArriveLate(Router&, const ::Packet&) {
  LSocket* socket = g_lateSocket.exchange(nullptr);
  if (socket == nullptr) return;
  Packet late = MakePacket("10.5.5.5", 5060, "SIP/2.0 200 OK (arrived while the held ones went on)");
  late.socket = socket;
  DatagramSink::Scratch scratch;
  RouterSink::Instance().Take(*socket, late, scratch);
}

// A reset hands its held datagrams to the routers oldest first: what a stopped router handed
// back (its 180), then what arrived during the reset (the 200), then what arrived while they
// were handed over; nothing passes them on the way.
TEST_F(MainRoutersTest, DatagramsHeldDuringAResetReachTheRoutersInTheirOrder) {
  std::mutex m;
  std::vector<std::string> seen;
  LSocket socket(LSocketType::MAIN);
  LMThread main;
  auto router = std::make_shared<Router>();
  router->ProcessHook = [&](Router&, ::Packet& p) {
    std::lock_guard<std::mutex> lock(m);
    seen.emplace_back(p.text.View());
  };
  router->Init();
  main.AddRouter(router);
  RouterSink& sink = RouterSink::Instance();
  DatagramSink::Scratch scratch;

  sink.BeginHolding();
  Packet ok = MakePacket("10.5.5.5", 5060, "SIP/2.0 200 OK (arrived during the reset)");
  ok.socket = &socket;
  sink.Take(socket, ok, scratch);
  Packet ringing = MakePacket("10.5.5.5", 5060, "SIP/2.0 180 Ringing (queued before the reset)");
  EXPECT_TRUE(sink.Requeue(socket, ringing));
  g_lateSocket = &socket;
  AddPacketPauseForTests = ArriveLate;
  sink.ReleaseHeld(nullptr, nullptr);
  AddPacketPauseForTests = nullptr;
  EXPECT_EQ(g_lateSocket.load(), nullptr) << "nothing arrived while the held ones went on";

  const std::vector<std::string> expected = {
      "SIP/2.0 180 Ringing (queued before the reset)", "SIP/2.0 200 OK (arrived during the reset)",
      "SIP/2.0 200 OK (arrived while the held ones went on)"};
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(m);
    return seen.size() >= expected.size();
  }));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(seen, expected);
}

TEST_F(MainRoutersTest, DestructorStopsRoutersAndClearsTheMainThread) {
  std::shared_ptr<Router> kept;
  {
    LMThread main;
    main.CreateRouters(2);
    auto r = std::make_shared<Router>();
    r->Init();
    kept = r;
    main.AddRouter(r);
    EXPECT_EQ(kept->Number.load(), 3);
  }
  EXPECT_EQ(CurrentMainThread.load(), nullptr);
  EXPECT_TRUE(kept->Finished());
  EXPECT_EQ(kept->Released.load(), 1);
}

}  // namespace

TEST(RouterMemoryReleaseTest, BigTablesReleaseAtEachQuarterDownToAFewRecords) {
  struct Step {
    int before, now;
    bool release;
  };
  // A table of 100,000 records ages out; the small table of the second run never releases.
  const Step big[] = {{100000, 90000, false}, {90000, 30000, false}, {30000, 24000, true},
                      {24000, 7000, false},   {7000, 5000, true},    {5000, 1200, true},
                      {1200, 300, true},      {300, 80, false},      {80, 70, true},
                      {70, 17, true},         {17, 16, false},       {16, 4, true},
                      {4, 0, false},          {0, 0, false}};
  int highWater = 0;
  bool tailing = false;
  for (const Step& s : big) {
    EXPECT_EQ(Router::MemoryReleaseDue(highWater, tailing, s.before, s.now), s.release)
        << s.before << " -> " << s.now;
  }
  EXPECT_FALSE(tailing);
  for (int n = 900; n >= 0; n -= 100) {
    EXPECT_FALSE(Router::MemoryReleaseDue(highWater, tailing, n, n / 2)) << n;
  }
}
