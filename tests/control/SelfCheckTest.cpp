// The self-check (SelfCheck), the resets and the stress test on a main thread object with a real
// main socket and routers (RouterFixture), driven by hand with the fake clock: the REGISTER's text
// and its road, the CHECK socket's port search, the judgement (disable, healthy, retry, reset,
// restart), ResetAll's rebuild and its serialisation, the stress test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "router/Router.h"
#include "support/FakeClock.h"
#include "support/RouterFixture.h"
#include "support/TestEnv.h"
#include "udp/LSocket.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kCallId = "D14C6A696415AA8FF088D11111111";
constexpr const char* kStressCallId = "hb5v43643y4v56y4236y36";

std::string Register(const std::string& ip, int port, const std::string& expires,
                     const std::string& callId) {
  return "REGISTER sip:" + ip + " SIP/2.0\r\n" + "Via: SIP/2.0/UDP " + ip +
         ":12345;branch=z9hG4bKT211111qencheck;rport\r\n" + "Contact: <sip:qencheck@" + ip + ":" +
         std::to_string(port) + ">\r\n" + "Max-Forwards: 2\r\n" + "From: <sip:qencheck@" + ip +
         ">;tag=D61AC7C6182DA049D711111111\r\n" + "To: <sip:qencheck@" + ip + ">\r\n" +
         "Allow: OPTIONS, ACK, CANCEL, NOTIFY, MESSAGE\r\n" + "User-Agent: qen\r\n" +
         "Expires: " + expires + "\r\n" + "Call-ID: " + callId + "\r\n" + "CSeq: 1 REGISTER\r\n" +
         "Content-Length: 0\r\n" + "\r\n";
}

// The fixture's clock with a hook on plat::Sleep: the self-check's 4 s wait lets the test act
// (route what was sent) before the time moves on.
class HookClock final : public plat::Clock {
 public:
  uint32_t Tick() override { return qentest::RouterFixture::Clock().Tick(); }
  uint64_t Tick64() override { return qentest::RouterFixture::Clock().Tick64(); }
  void Sleep(uint32_t ms) override {
    if (ms == 4000 && std::this_thread::get_id() == owner && onRetryWait) onRetryWait();
    qentest::RouterFixture::Clock().Advance(ms);
  }
  bool WaitFor(plat::WakeWord& word, uint32_t ms, const std::function<bool()>& ready) override {
    return qentest::RouterFixture::Clock().WaitFor(word, ms, ready);
  }
  std::thread::id owner;
  std::function<void()> onRetryWait;
};

// Installed for one test at a time; never destroyed, since other threads read the clock.
HookClock& Hook(std::function<void()> onRetryWait) {
  static HookClock* const clock = new HookClock();
  clock->owner = std::this_thread::get_id();
  clock->onRetryWait = std::move(onRetryWait);
  plat::SetClock(clock);
  return *clock;
}

class SelfCheckTest : public qentest::RouterFixture {
 protected:
  SelfCheckTest() {
    routerCount = 3;
    extraIni.settings["worketthreads"] = "3";
  }
  void SetUp() override {
    RouterFixture::SetUp();
    SelfCheckDisabled = false;
    SelfCheckFailures = 0;
    Cmn().SelfCheckSentTick = 0;
    Cmn().SelfCheckSeenTick = 0;
    CheckPort = qentest::FreePort();
    StressPort = qentest::FreePort();
    Common::ResetSelfRestartForTests();
    Common::SetRestartAction(nullptr);
    ForwarderIndex = 0;
  }
  void TearDown() override {
    plat::SetClock(&Clock());
    SelfRestartRunning = false;
    ForwarderIndex = 0;
    RouterFixture::TearDown();
  }
  // Old and new routers of the current list.
  std::vector<Router*> Routers() {
    std::vector<Router*> out;
    for (int i = 0; i < Main().RouterCount(); ++i) out.push_back(Main().RouterAt(i));
    return out;
  }
  // How many of the Call-IDs (each ending in '#', so that none is the start of another) no
  // router took: a router's receive line (loglevel 7) shows each one it took. Waits (real time, bounded) for the last of them: a busy machine may
  // take a while to route and log them.
  int NotRouted(const std::vector<std::string>& callIds) {
    std::vector<bool> seen(callIds.size(), false);
    int missing = static_cast<int>(callIds.size());
    for (int attempt = 0; attempt < 300 && missing > 0; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(100ms);
      for (const std::string& line : LogLines()) {
        for (size_t i = 0; i < callIds.size(); ++i) {
          if (!seen[i] && line.find("Call-ID: " + callIds[i]) != std::string::npos) {
            seen[i] = true;
            --missing;
          }
        }
      }
    }
    return missing;
  }
  // The server socket's receive thread ends before the fixture frees the routers it woke.
  void CloseServerSocket() {
    if (LSocket* socket = Srv(0)->Socket.load()) {
      socket->Terminate();
      socket->Close();
    }
  }
  // Sends a self-check and waits (real time) for a router thread to note it.
  bool SendAndSee(std::chrono::milliseconds limit = 3s) {
    Cmn().SelfCheckSeenTick = 0;
    Main().Check.Send();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Cmn().SelfCheckSeenTick.load() == 0) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

// --- the REGISTER ---

TEST_F(SelfCheckTest, RegisterTextFollowsTheSettings) {
  struct Case {
    const char* bindip;
    int bindport;
    uint32_t period;
    std::string ip;
    int port;
    std::string expires;
  };
  const Case cases[] = {
      {"127.0.0.1", 40000, 1000, "127.0.0.1", 40000, "1"},
      {"", 0, 90000, "127.0.0.1", 5060, "90"},
      {"1.2", -3, 1500, "127.0.0.1", 5060, "1"},  // shorter than 4 characters
      {"10.1.2.3", 5070, 999, "10.1.2.3", 5070, "0"},
  };
  for (const Case& c : cases) {
    Cfg().bindip = c.bindip;
    Cfg().bindport = c.bindport;
    Cfg().serverstatival = c.period;
    EXPECT_EQ(Register(c.ip, c.port, c.expires, kCallId),
              std::string(SelfCheck::Text(false).View()))
        << c.bindip;
    EXPECT_EQ(Register(c.ip, c.port, c.expires, kStressCallId),
              std::string(SelfCheck::Text(true).View()))
        << c.bindip;
  }
}

TEST_F(SelfCheckTest, RegisterIsSeenByARouterAndGoesNoFurther) {
  const int port = CheckPort.load();
  Main().Check.Send();
  const uint32_t sent = GetTick();
  EXPECT_EQ(sent, Cmn().SelfCheckSentTick.load());
  LSocket* check = Main().Check.Socket.load();
  ASSERT_NE(nullptr, check);
  EXPECT_EQ(LSocketType::CHECK, check->type);
  EXPECT_EQ(port, check->port);
  EXPECT_EQ(port, CheckPort.load()) << "a free first port is kept";

  Clock().Advance(7);
  EXPECT_GE(WaitAndPump(), 1);
  EXPECT_EQ(sent + 7, Cmn().SelfCheckSeenTick.load());
  EXPECT_TRUE(HasLog("EVENT,qencheck selftest ping processed"));
  for (int i = 0; i < ServerCount(); ++i) EXPECT_TRUE(ServerHearsNothing(i));

  // The socket is kept for the next cycle.
  Main().Check.Send();
  EXPECT_EQ(check, Main().Check.Socket.load());
}

TEST_F(SelfCheckTest, NothingIsSentByAForwarder) {
  ForwarderIndex = 2;
  Main().Check.Send();
  EXPECT_EQ(nullptr, Main().Check.Socket.load());
  EXPECT_EQ(0u, Cmn().SelfCheckSentTick.load());
}

TEST_F(SelfCheckTest, CheckSocketSearchesPortsInStepsOfTwo) {
  const int first = qentest::FreePort(11);
  std::vector<std::unique_ptr<qentest::UdpPeer>> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(std::make_unique<qentest::UdpPeer>("127.0.0.1", static_cast<uint16_t>(first + 2 * i)));
  }
  CheckPort = first;
  Main().Check.Send();
  EXPECT_EQ(nullptr, Main().Check.Socket.load()) << "all ten ports busy: no socket kept";
  EXPECT_EQ(0u, Cmn().SelfCheckSentTick.load()) << "nothing sent";
  EXPECT_EQ(first + 22, CheckPort.load());

  // The next cycle goes on from there.
  Main().Check.Send();
  ASSERT_NE(nullptr, Main().Check.Socket.load());
  EXPECT_EQ(first + 22, Main().Check.Socket.load()->port);
  EXPECT_EQ(GetTick(), Cmn().SelfCheckSentTick.load());
}

TEST_F(SelfCheckTest, CheckPortWrapsAboveSixtyThousand) {
  // Hold what can be held of 59990..60008; a port that cannot be held is busy anyway.
  std::vector<std::unique_ptr<qentest::UdpPeer>> held;
  for (int p = 59990; p <= 60008; p += 2) {
    try {
      held.push_back(std::make_unique<qentest::UdpPeer>("127.0.0.1", static_cast<uint16_t>(p)));
    } catch (const std::exception&) {
    }
  }
  CheckPort = 59990;
  Main().Check.Send();
  EXPECT_EQ(nullptr, Main().Check.Socket.load());
  EXPECT_EQ(22222, CheckPort.load());
}

// --- the judgement ---

TEST_F(SelfCheckTest, NeverSeenSwitchesTheCheckOffForGood) {
  struct Case {
    const char* name;
    uint32_t sentAge;  // 0: never
    uint32_t seenAge;
    int forwarder;
  };
  const Case cases[] = {
      {"never sent", 0, 10, 0},
      {"never seen", 10, 0, 0},
      {"forwarder", 10, 10, 5},
  };
  for (const Case& c : cases) {
    SelfCheckDisabled = false;
    const int before = CountLog("EVENT,disable selfcheck [objinfo: Main_19990]");
    const uint32_t now = GetTick();
    Cmn().SelfCheckSentTick = c.sentAge ? now - c.sentAge : 0;
    Cmn().SelfCheckSeenTick = c.seenAge ? now - c.seenAge : 0;
    ForwarderIndex = c.forwarder;
    Main().Check.Judge();
    EXPECT_TRUE(SelfCheckDisabled.load()) << c.name;
    EXPECT_EQ(before + 1, CountLog("EVENT,disable selfcheck [objinfo: Main_19990]")) << c.name;
  }
  ForwarderIndex = 0;
  // Off: even a stale check is not judged any more.
  Cmn().SelfCheckSentTick = GetTick() - 100000;
  Cmn().SelfCheckSeenTick = GetTick() - 100000;
  Main().Check.Judge();
  EXPECT_EQ(0, CountLog("selfcheck warning"));
  EXPECT_EQ(3, CountLog("EVENT,disable selfcheck"));
}

TEST_F(SelfCheckTest, SeenWithinThreePeriodsIsHealthyAcrossTheTickWrap) {
  Cfg().serverstatival = 1000;
  // Exactly three periods old is still healthy; the ages span the 32-bit wrap.
  Clock().Set((uint64_t{1} << 32) + 1000);
  Cmn().SelfCheckSentTick = GetTick() - 3000;
  Cmn().SelfCheckSeenTick = GetTick() - 3000;
  ASSERT_GT(Cmn().SelfCheckSeenTick.load(), GetTick()) << "the seen tick lies before the wrap";
  SelfCheckFailures = 1;
  Main().Check.Judge();
  EXPECT_EQ(0, SelfCheckFailures.load()) << "a healthy test forgets earlier failures";
  EXPECT_EQ(0, CountLog("selfcheck"));
}

TEST_F(SelfCheckTest, RetrySeenInTimeIsNoFailure) {
  Cfg().serverstatival = 10000;
  Hook([this] { WaitAndPump(); });

  Cmn().SelfCheckSentTick = GetTick();
  Cmn().SelfCheckSeenTick = GetTick();
  SelfCheckFailures = 1;
  Clock().Advance(30001);
  Main().Check.Judge();
  EXPECT_EQ(1, CountLog("WARNING,selfcheck warning. retry. [objinfo: Main_19990]"));
  EXPECT_EQ(GetTick() - 4000, Cmn().SelfCheckSeenTick.load()) << "the retry was routed";
  EXPECT_EQ(1, SelfCheckFailures.load()) << "a retry that succeeds keeps the count";
  EXPECT_EQ(0, CountLog("selfcheck failure"));
}

// A reload that shortens the period (here 10 s to 1 s) judges the check by the new window
// from the change on: one seen a whole old period ago is no warning. Later, with a period
// shorter than the retry's wait, a retry that a router saw is no failure either.
TEST_F(SelfCheckTest, AShorterPeriodIsJudgedFromTheReload) {
  qentest::IniSpec ten;
  ten.settings["serverstatival"] = "10";
  Reload(ten);
  Hook([this] { WaitAndPump(); });
  Cmn().SelfCheckSentTick = GetTick();
  Cmn().SelfCheckSeenTick = GetTick();
  Main().Check.Judge();
  Clock().Advance(9000);
  qentest::IniSpec one;
  one.settings["serverstatival"] = "1";
  Reload(one);
  ASSERT_EQ(Cfg().serverstatival, 1000u);
  Main().Check.Judge();
  Clock().Advance(1000);
  Main().Check.Judge();
  EXPECT_EQ(0, CountLog("selfcheck"));

  // Three new periods after the reload with nothing seen: the retry, seen after the wait.
  Clock().Advance(2001);
  Main().Check.Judge();
  EXPECT_EQ(1, CountLog("WARNING,selfcheck warning. retry."));
  EXPECT_EQ(GetTick() - 4000, Cmn().SelfCheckSeenTick.load()) << "the retry was routed";
  EXPECT_EQ(0, CountLog("selfcheck failure"));
  EXPECT_EQ(0, CountLog("reset all"));

  // A reload that keeps the period starts no new window.
  Reload(one);
  Clock().Advance(5000);
  Main().Check.Judge();
  EXPECT_EQ(2, CountLog("WARNING,selfcheck warning. retry."));
}

TEST_F(SelfCheckTest, FirstFailureResetsAllAndTheNextRestarts) {
  Cfg().serverstatival = 10000;
  const std::vector<Router*> old = Routers();
  LSocket* oldSocket = Main().MainSocket.load();
  const uint32_t start = GetTick();
  Cmn().SelfCheckSentTick = start;
  Cmn().SelfCheckSeenTick = start;

  // The router that would see the retry never runs: the retry goes unseen.
  Clock().Advance(30001);
  Main().Check.Judge();
  EXPECT_EQ(1, SelfCheckFailures.load());
  EXPECT_EQ(1, CountLog("WARNING,selfcheck warning. retry."));
  // a = age of the retry's send, b = age of the last sighting, in seconds.
  EXPECT_EQ(1, CountLog("ERROR,selfcheck failure. reset. (4 34) [objinfo: Main_19991]"));
  EXPECT_EQ(1, CountLog("WARNING,reset all [objinfo: Main_844115]"));
  EXPECT_EQ(0, Common::SelfRestartRequests());
  const std::vector<Router*> fresh = Routers();
  ASSERT_EQ(3u, fresh.size());
  for (size_t i = 0; i < fresh.size(); ++i) {
    EXPECT_EQ(static_cast<int>(i) + 1, fresh[i]->Number.load());
    for (Router* r : old) EXPECT_NE(r, fresh[i]);
  }
  // The main socket still receives: it stays, with what its buffer holds.
  EXPECT_EQ(oldSocket, Main().MainSocket.load());

  // The rebuilt path works: the next self-check is seen by a new router thread.
  ASSERT_TRUE(SendAndSee());

  // The main socket dies: the next confirmed failure asks for the restart.
  Main().CloseMainSocketForTests();
  Clock().Advance(30001);
  Main().Check.Judge();
  EXPECT_EQ(2, SelfCheckFailures.load());
  EXPECT_EQ(1, CountLog("ERROR,selfcheck failure. restart. (4 34) [objinfo: Main_19991]"));
  EXPECT_EQ(1, Common::SelfRestartRequests());
  EXPECT_EQ(1, CountLog("WARNING,reset all")) << "no second reset";
}

TEST_F(SelfCheckTest, StopDuringTheRetryWaitEndsTheJudgement) {
  Cfg().serverstatival = 10000;
  Hook([this] { Main().State = LMThreadState::Stopping; });
  Cmn().SelfCheckSentTick = GetTick();
  Cmn().SelfCheckSeenTick = GetTick();
  Clock().Advance(30001);
  Main().Check.Judge();
  EXPECT_EQ(0, SelfCheckFailures.load());
  EXPECT_EQ(0, CountLog("reset all"));
  EXPECT_EQ(3, Main().RouterCount());
}

// --- ResetAll ---

TEST_F(SelfCheckTest, ResetAllKeepsRoutingAndNumbersRoutersFromOne) {
  // Kept alive here: the reset frees the routers it retired once they have ended.
  const auto old = Main().RouterSnapshot();
  Main().ResetAll();
  const std::vector<Router*> fresh = Routers();
  ASSERT_EQ(3u, fresh.size());
  for (size_t i = 0; i < fresh.size(); ++i) EXPECT_EQ(static_cast<int>(i) + 1, fresh[i]->Number.load());
  for (const auto& r : old) EXPECT_NE(0, r->StopFlag.load()) << "every old router was stopped";
  LSocket* socket = Main().MainSocket.load();
  ASSERT_NE(nullptr, socket);
  EXPECT_EQ(MainPort(), socket->port);

  // A client's request reaches an upstream through the new routers' threads.
  qentest::SipRequestSpec req;
  req.method = "REGISTER";
  req.callId = "after-reset@client";
  req.clientPort = Client(0).port();
  Client(0).SendTo("127.0.0.1", static_cast<uint16_t>(MainPort()), qentest::SipRequest(req));
  std::string text;
  EXPECT_GE(WhichServerReceives(&text, 3000ms), 0);
  EXPECT_NE(std::string::npos, text.find("after-reset@client"));
}

// A server keeps sending while the routers and the main socket are rebuilt: what arrives
// during the reset waits for the new routers, what the old routers had queued they route
// before they stop. Every datagram reaches a router (its text is in the receive line).
TEST_F(SelfCheckTest, DatagramsArrivingDuringAResetReachTheNewRouters) {
  Main().ResetAll();  // routers with threads of their own from here on
  Cfg().loglevel = 7;
  qentest::UdpPeer& server = Upstream(0);
  const uint16_t serverSocket = static_cast<uint16_t>(ServerSocketPort(0));
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    while (!stop.load()) {
      server.SendTo("127.0.0.1", serverSocket,
                    "OPTIONS sip:x@127.0.0.2 SIP/2.0\r\nCall-ID: during-reset-" +
                        std::to_string(sent.load()) + "#\r\n\r\n");
      sent.fetch_add(1);
      std::this_thread::sleep_for(200us);
    }
  });
  // Traffic before, during and after the reset.
  auto waitSent = [&](int n) {
    for (int i = 0; i < 10000 && sent.load() < n; ++i) std::this_thread::sleep_for(1ms);
  };
  waitSent(50);
  Main().ResetAll();
  waitSent(sent.load() + 50);
  stop = true;
  sender.join();

  std::vector<std::string> callIds;
  for (int i = 0; i < sent.load(); ++i) callIds.push_back("during-reset-" + std::to_string(i) + "#");
  EXPECT_EQ(0, NotRouted(callIds)) << "of " << sent.load() << " datagrams";
  EXPECT_EQ(0, CountLog("WARNING,cannot queue new packet"));
  EXPECT_EQ(0, CountLog("WARNING,no lmthread on recv"));
  CloseServerSocket();
}

// A receive thread that chose a router of the old list and is still inside the sink (held in
// AddPacket, past its stop test) while a reset replaces the routers: its datagram arrives.
// The old router is kept from ending for a while (its table lock is held while it has a
// datagram in hand), so the datagram lands in its queue after the reset gave up waiting for it;
// the router hands it to the new routers when it stops, instead of dropping it.
TEST_F(SelfCheckTest, ADatagramQueuedOnAStoppingRouterReachesTheNewRouters) {
  Main().ResetAll();  // routers with threads of their own from here on
  Cfg().loglevel = 7;
  qentest::UdpPeer& server = Upstream(0);
  const uint16_t serverSocket = static_cast<uint16_t>(ServerSocketPort(0));
  auto serverSends = [&](const std::string& callId) {
    server.SendTo("127.0.0.1", serverSocket,
                  "OPTIONS sip:x@127.0.0.2 SIP/2.0\r\nCall-ID: " + callId + "\r\n\r\n");
  };
  // A server's datagram without qen-node goes to the first router.
  Router* old = Main().RouterAt(0);
  ASSERT_NE(nullptr, old);

  // The old router takes a datagram and waits for its table lock.
  std::unique_lock<std::recursive_mutex> table(old->Tables().Mutex);
  serverSends("in-hand-1#");
  for (int i = 0; i < 5000 && old->ProcUsed.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GT(old->ProcUsed.load(), 0);

  // The next datagram is held inside the sink, on its way into the old router's queue.
  static std::atomic<int> phase{0};  // 1: held, 2: let go, 3: queued
  phase = 0;
  AddPacketPauseForTests.store(+[](Router&, const Packet& p) {
    if (p.text.View().find("held-1#") == std::string_view::npos) return;
    phase = 1;
    for (int i = 0; i < 30000 && phase.load() == 1; ++i) std::this_thread::sleep_for(1ms);
  });
  serverSends("held-1#");
  for (int i = 0; i < 5000 && phase.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(1, phase.load());

  std::thread reset([this] { Main().ResetAll(); });
  reset.join();
  EXPECT_NE(0, old->StopFlag.load());
  phase = 2;  // into the old router's queue, after the reset
  AddPacketPauseForTests.store(nullptr);
  table.unlock();

  EXPECT_EQ(0, NotRouted({"in-hand-1#", "held-1#"}));
  // Every datagram reached a router: none counted as dropped.
  EXPECT_EQ(0, CountLog("no other router took"));
  EXPECT_EQ(0, CountLog("WARNING,cannot queue new packet"));
  CloseServerSocket();
}

// What a reset takes away (the old routers, their list, the old main socket) is freed once
// their threads have ended: resets one after the other keep no old routers.
TEST_F(SelfCheckTest, ResetsFreeWhatTheyRetired) {
  Main().ResetAll();
  std::vector<std::weak_ptr<Router>> first;
  for (const auto& r : Main().RouterSnapshot()) first.push_back(r);
  ASSERT_EQ(3u, first.size());
  for (int i = 0; i < 4; ++i) Main().ResetAll();
  for (const auto& r : first) EXPECT_TRUE(r.expired());
  // The latest reset's may still wait for their threads until the next pass frees them.
  EXPECT_LE(Main().RetiredCount(), 1);
  Main().FreeRetired(5000);
  for (int i = 0; i < 100 && Main().RetiredCount() > 0; ++i) {
    std::this_thread::sleep_for(50ms);
    Main().FreeRetired(5000);
  }
  EXPECT_EQ(0, Main().RetiredCount());
  EXPECT_EQ(3, Main().RouterCount());
}

TEST_F(SelfCheckTest, ConcurrentResetsLeaveOneConsistentRouterList) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([this] { Main().ResetAll(); });
  threads.emplace_back([this] { Main().EvaluateServers(); });
  for (auto& t : threads) t.join();
  const std::vector<Router*> fresh = Routers();
  ASSERT_EQ(3u, fresh.size());
  for (size_t i = 0; i < fresh.size(); ++i) {
    ASSERT_NE(nullptr, fresh[i]);
    EXPECT_EQ(static_cast<int>(i) + 1, fresh[i]->Number.load());
    EXPECT_EQ(0, fresh[i]->StopFlag.load());
  }
  ASSERT_NE(nullptr, Main().MainSocket.load());
  EXPECT_EQ(MainPort(), Main().MainSocket.load()->port);
  EXPECT_EQ(3, CountLog("WARNING,reset all"));
}

TEST_F(SelfCheckTest, ResetAllDuringAStopBuildsNothing) {
  Main().State = LMThreadState::Stopping;
  Main().ResetAll();
  EXPECT_EQ(0, Main().RouterCount());
  EXPECT_EQ(nullptr, Main().MainSocket.load());
}

// --- stress test ---

TEST_F(SelfCheckTest, StressTestSendsItsRegistersAndEvaluates) {
  qentest::UdpPeer target("127.0.0.1", 0);
  Cfg().bindport = target.port();
  const int32_t evaluations = Main().Evaluation.EvaluationCount.load();
  const int stressPort = StressPort.load();
  Main().Check.Stress(20000);
  LSocket* check = Main().Check.Socket.load();
  ASSERT_NE(nullptr, check);
  EXPECT_EQ(stressPort, check->port);
  // Evaluations at 0, 8888 and 17776.
  EXPECT_EQ(evaluations + 3, Main().Evaluation.EvaluationCount.load());
  std::string from;
  auto first = target.Receive(2000ms, &from);
  ASSERT_TRUE(first);
  EXPECT_EQ(Register("127.0.0.1", target.port(), "1", kStressCallId), *first);
  EXPECT_EQ("127.0.0.1:" + std::to_string(stressPort), from);
}

}  // namespace
