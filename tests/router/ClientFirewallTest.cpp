// Client firewall: the rate window and its limits (doubled in the first 12 s, doubled again
// for other messages), the warnings at a third, block levels and their cap by the previous
// block's age, exempt addresses, the admin block and release through the router's API, the
// expiry of FirewallList entries and 30-day blocks across the 32-bit tick wrap.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "platform/Clock.h"
#include "router/Router.h"
#include "support/RouterFixture.h"
#include "support/RouterTestPeer.h"

namespace {

using qentest::RouterFixture;

constexpr uint64_t kMinute = 60000;
constexpr uint64_t kHour = 3600000;
constexpr uint64_t kDay = 86400000;

StringEx Ex(const std::string& s) { return StringEx(s.data(), static_cast<int>(s.size())); }

class ClientFirewallTest : public RouterFixture {
 protected:
  ClientFirewallTest() {
    extraIni.settings["fw_enable"] = "1";
    extraIni.settings["fw_maxpps"] = "10";
    extraIni.settings["fw_maxppival"] = "60";
    extraIni.settings["fw_noblockiplist"] = "1.2.3.4";
    // A key missing from the file keeps its current value on reload: every test starts from
    // these.
    extraIni.settings["fw_maxsubswroncallblock"] = "40000";
    extraIni.settings["fw_maxnoanswercount"] = "50000";
    extraIni.settings["fw_maxnoanswersec"] = "120";
  }

  void SetUp() override {
    RouterFixture::SetUp();
    Cmn().MemoryMb = 0;
    Cmn().LastBadMarkTick = 0;
  }

  // One client message through the firewall step, as client-to-server routing runs it after
  // the records of the message were found or made (here: none looked up yet).
  void Message(const std::string& ip, ::MessageType type = ::MessageType::INVITE, int port = 5062,
               int router = 0) {
    Router& r = R(router);
    ::Packet p;
    p.ip = Ex(ip);
    p.port = port;
    p.sideHint = 0;
    p.text = "INVITE sip:bob@127.0.0.1 SIP/2.0\r\nCall-ID: x\r\n\r\n";
    std::lock_guard<std::recursive_mutex> lock(r.Tables().Mutex);
    MessageContext m(p);
    m.CurServer = Srv(0);
    m.MessageType = type;
    RouterTestPeer::Firewall(r).Check(m);
  }

  HIP* Hip(const std::string& ip, int router = 0) { return R(router).Tables().ClientIps().Find(Ex(ip)); }

  // The deadline of ip's FirewallList entry; -1 when there is none.
  int64_t Deadline(const std::string& ip, int router = 0) {
    Router& r = R(router);
    int i = -1;
    if (!RouterTestPeer::FirewallList(r).Find(Ex(ip), i)) return -1;
    return static_cast<int64_t>(RouterTestPeer::FirewallList(r).IntObject(i));
  }

  // A full clean-up now (the 15-minute cadence put aside).
  void FullCleanup(int router = 0) {
    Router& r = R(router);
    RouterTestPeer::Cleanup(r).StartFullPeriod(GetTick() - 900001);
    RouterTestPeer::CleanupSlice(r);
  }

  static void Advance(uint64_t ms) { Clock().Advance(ms); }

  // Moves the clock just past the next wrap of the 32-bit tick, so that long runs of blocks
  // do not meet the wrap (where TickAfter shortens periods).
  static void StartAfterWrap() {
    const uint64_t now64 = plat::Tick64();
    Clock().Set((now64 | 0xFFFFFFFFull) + 1 + 1000);
  }
};

// Other threads' sleeps may move the fake clock by a few milliseconds between two reads.
void ExpectNear(int64_t actual, int64_t expected) {
  EXPECT_GE(actual, expected);
  EXPECT_LE(actual, expected + 100);
}

// The rate limit: RatePps is 1 in the first second of a window; below 12 s the limit is twice
// fw_maxpps, from 12 s on fw_maxpps itself; other messages than INVITE, REGISTER and other
// requests get twice that. n - 1 messages open the window, the n-th comes `after` ms later.
TEST_F(ClientFirewallTest, RateLimitByWindowAgeAndMessageKind) {
  struct Case {
    ::MessageType type;
    uint64_t after;
    uint32_t messages;
    bool blocked;
  };
  const Case cases[] = {
      {::MessageType::INVITE, 500, 1000, false},  // first second: 1 pps whatever the count
      {::MessageType::INVITE, 1000, 19, false},
      {::MessageType::INVITE, 1000, 20, true},  // 2 x 10 below 12 s
      {::MessageType::REGISTER, 1000, 20, true},
      {::MessageType::REQUEST, 1000, 20, true},
      {::MessageType::ANSWER, 1000, 39, false},  // ACK: factor 2
      {::MessageType::ANSWER, 1000, 40, true},
      {::MessageType::OK, 1000, 40, true},
      {::MessageType::BYE, 1000, 39, false},
      {::MessageType::INVITE, 12000, 119, false},  // 9.9 pps from 12 s on
      {::MessageType::INVITE, 12000, 120, true},
      {::MessageType::BYE, 12000, 239, false},
      {::MessageType::BYE, 12000, 240, true},
  };
  Message("127.0.0.200");  // a second known address: the firewall is active
  int n = 0;
  for (const Case& c : cases) {
    const std::string ip = "127.0.1." + std::to_string(++n);
    SCOPED_TRACE(ip);
    const uint32_t blocksBefore = Cmn().Blocks.load();
    for (uint32_t i = 1; i < c.messages; ++i) Message(ip, c.type);
    Advance(c.after);
    Message(ip, c.type);
    EXPECT_EQ(R().FirewallBlocks(Ex(ip)), c.blocked);
    EXPECT_EQ(Cfg().blockip.Equals(Ex(ip)), c.blocked);
    EXPECT_EQ(Cmn().Blocks.load() - blocksBefore, c.blocked ? 1u : 0u);
    HIP* h = Hip(ip);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->BlockLevel, c.blocked ? 1 : 0);
    if (c.blocked) {
      const std::string rate = std::to_string(c.messages / (c.after / 1000));
      EXPECT_TRUE(HasLog("WARNING, blocking ip " + ip +
                         " for 15 minutes because rate limit exceed: " + rate + " (" +
                         std::to_string(c.after / 1000) + ") [objinfo: Router 1 3301]"));
      // The counters start again after a block.
      EXPECT_EQ(h->RatePackets, 0u);
      EXPECT_EQ(h->NoGoodAnswer, 0u);
    }
  }
}

// A third of the limit warns (at level 3) with the period of the router's latest block,
// empty before the first one; the message is not blocked.
TEST_F(ClientFirewallTest, WarnsAtAThirdOfTheRateLimit) {
  Message("127.0.0.200");
  for (int i = 0; i < 3; ++i) Message("127.0.0.3");
  Advance(1000);
  Message("127.0.0.3");  // 4 pps: 3 x 4 >= 10
  EXPECT_FALSE(R().FirewallBlocks(Ex("127.0.0.3")));
  EXPECT_TRUE(
      HasLog("WARNING, soon it might block ip 127.0.0.3 for  because rate limit exceed: 4 (1)"));

  for (int i = 0; i < 30; ++i) Message("127.0.0.4");
  Advance(1000);
  Message("127.0.0.4");  // blocked: the router's period text is now "15 minutes"
  ASSERT_TRUE(R().FirewallBlocks(Ex("127.0.0.4")));
  for (int i = 0; i < 3; ++i) Message("127.0.0.5");
  Advance(1000);
  Message("127.0.0.5");
  EXPECT_TRUE(HasLog(
      "WARNING, soon it might block ip 127.0.0.5 for 15 minutes because rate limit exceed: 4 (1)"));
}

// One known client address (a single upstream proxy as the only client) is never blocked
// nor warned about, whatever it sends; a second address makes the firewall active.
TEST_F(ClientFirewallTest, InactiveWhileTheRouterKnowsOneClient) {
  Cfg().fw_maxpps = 0;  // every message would break the rate rule
  for (int i = 0; i < 50; ++i) Message("127.0.0.3");
  Advance(2000);
  Message("127.0.0.3");
  EXPECT_FALSE(R().FirewallBlocks(Ex("127.0.0.3")));
  EXPECT_EQ(CountLog("blocking ip 127.0.0.3"), 0);
  EXPECT_EQ(CountLog("block ip 127.0.0.3"), 0);
  EXPECT_EQ(Hip("127.0.0.3")->RatePackets, 51u);

  Message("127.0.0.4");
  EXPECT_TRUE(R().FirewallBlocks(Ex("127.0.0.4")));
  Message("127.0.0.3");
  EXPECT_TRUE(R().FirewallBlocks(Ex("127.0.0.3")));
}

// Nothing happens while fw_enable is 0, nor for a message from a configured server's address
// and port (not even a record).
TEST_F(ClientFirewallTest, OffOrFromAServer) {
  Cfg().fw_maxpps = 0;
  Message("127.0.0.200");
  const int serverPort = Srv(0)->Port;
  Message("127.0.0.1", ::MessageType::INVITE, serverPort);
  EXPECT_EQ(Hip("127.0.0.1"), nullptr);

  Cfg().fw_enable = 0;
  Message("127.0.0.3");
  Message("127.0.0.3");
  EXPECT_EQ(Hip("127.0.0.3"), nullptr);
  EXPECT_FALSE(R().FirewallBlocks(Ex("127.0.0.3")));
}

// fw_noblockiplist (held with commas at both ends), a configured server's address from another
// port and an own address are never blocked: blockip is dropped on every socket, so such a
// block would make the balancer deaf to its servers or to itself. They may still be warned
// about.
TEST_F(ClientFirewallTest, ExemptAddressesAreNeverBlocked) {
  EXPECT_EQ(Cfg().fw_noblockiplist.Str(), ",1.2.3.4,");
  Cfg().fw_maxpps = 0;
  Message("127.0.0.200");
  struct Case {
    std::string ip;
    bool blocked;
  };
  const Case cases[] = {
      {"1.2.3.4", false},
      {"1.2.3.45", true},
      {"127.0.0.1", false},  // the servers' and our own address, from a port no server uses
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    Cfg().blockip = "";
    Message(c.ip, ::MessageType::INVITE, 5999);
    EXPECT_EQ(R().FirewallBlocks(Ex(c.ip)), c.blocked);
    EXPECT_EQ(Cfg().blockip.Equals(Ex(c.ip)), c.blocked);
    if (!c.blocked) {
      EXPECT_EQ(Deadline(c.ip), -1);
      EXPECT_EQ(Hip(c.ip)->BlockLevel, 0);
      EXPECT_TRUE(HasLog("WARNING, soon it might block ip " + c.ip + " for "));
    }
  }
}

// Repeated blocks grow 15 minutes, 2 hours, one day, one week; the level is capped at 2 when
// the previous block ended more than 7 days ago and at 3 when it ended 1 to 7 days ago.
TEST_F(ClientFirewallTest, BlockLevelsGrowAndAreCappedByThePreviousBlocksAge) {
  StartAfterWrap();
  Cfg().fw_maxpps = 0;  // every message blocks its sender
  Message("127.0.0.200");
  struct Case {
    uint64_t afterEnd;  // ms after the previous block ended
    int level;
    const char* period;
    uint64_t ms;
  };
  const Case cases[] = {
      {0, 1, "15 minutes", 15 * kMinute},  // first block
      {kHour, 2, "2 hours", 2 * kHour},
      {kHour, 3, "one day", kDay},
      {kHour, 4, "one week", 7 * kDay},
      {kHour, 5, "one week", 7 * kDay},
      {kHour, 5, "one week", 7 * kDay},
      {2 * kDay, 3, "one day", kDay},       // 1 to 7 days: at most 3
      {8 * kDay, 2, "2 hours", 2 * kHour},  // more than 7 days: at most 2
      {kHour, 3, "one day", kDay},
  };
  const std::string ip = "127.0.0.3";
  int step = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(++step);
    if (HIP* h = Hip(ip)) {
      // Move to the end of the previous block, then the gap.
      const uint32_t left = h->BlockedUntil - GetTick();
      Advance(left + c.afterEnd);
      EXPECT_FALSE(R().FirewallBlocks(Ex(ip)));
    }
    const uint64_t now64 = plat::Tick64();
    const uint32_t now = GetTick();
    Message(ip);
    HIP* h = Hip(ip);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->BlockLevel, c.level);
    ExpectNear(h->BlockedUntil - now, static_cast<int64_t>(c.ms));
    ExpectNear(Deadline(ip), static_cast<int64_t>(now64 + c.ms));
    EXPECT_EQ(std::string(RouterTestPeer::Firewall(R()).BlockPeriodText.View()), c.period);
    EXPECT_TRUE(R().FirewallBlocks(Ex(ip)));
    EXPECT_EQ(CountLog(std::string("WARNING, blocking ip ") + ip + " for " + c.period +
                       " because rate limit exceed: 1 (0)"),
              static_cast<int>(std::count_if(std::begin(cases), &c + 1, [&](const Case& o) {
                return std::string(o.period) == c.period;
              })));
  }
}

// The other two rules name their reason; the server must be answering others.
TEST_F(ClientFirewallTest, WrongCallsAndUnansweredMessagesBlock) {
  Cfg().fw_maxsubswroncallblock = 5;
  Cfg().fw_maxnoanswercount = 30;
  Cfg().fw_maxnoanswersec = 120000;
  Message("127.0.0.200");
  Server* s = Srv(0);
  s->ServerStatus = ServerStatus::OK;
  s->NoGoodAnswerCount = 0;

  // Wrong calls: only while the server's last good answer is less than 20 s old.
  Message("127.0.0.3");
  Hip("127.0.0.3")->WrongCalls = 5;
  s->GoodAnswerTick = GetTick() - 25000;
  Message("127.0.0.3");
  EXPECT_FALSE(R().FirewallBlocks(Ex("127.0.0.3")));
  s->GoodAnswerTick = GetTick() - 1000;
  Message("127.0.0.3");
  EXPECT_TRUE(R().FirewallBlocks(Ex("127.0.0.3")));
  EXPECT_TRUE(
      HasLog("WARNING, blocking ip 127.0.0.3 for 15 minutes because too many "
             "subsequent wrong calls: 5 (0)"));
  EXPECT_EQ(Hip("127.0.0.3")->WrongCalls, 0u);

  // Unanswered messages: 30 for INVITEs, 60 for ACKs; not while the server fails itself.
  for (int i = 0; i < 29; ++i) Message("127.0.0.4", ::MessageType::ANSWER);
  s->NoGoodAnswerCount = 50;  // 3 x 50 >= 2 x 30: the server is failing
  Message("127.0.0.4");
  EXPECT_FALSE(R().FirewallBlocks(Ex("127.0.0.4")));
  s->NoGoodAnswerCount = 0;
  Message("127.0.0.4");  // 31 >= 30
  EXPECT_TRUE(R().FirewallBlocks(Ex("127.0.0.4")));
  EXPECT_TRUE(
      HasLog("WARNING, blocking ip 127.0.0.4 for 15 minutes because subs wrong "
             "messages: 31 (0)"));

  // A 2xx to the address within the window keeps it free.
  for (int i = 0; i < 40; ++i) Message("127.0.0.5");
  EXPECT_TRUE(R().FirewallBlocks(Ex("127.0.0.5")));
  Message("127.0.0.6");
  Hip("127.0.0.6")->LastOkTick = GetTick();
  for (int i = 0; i < 40; ++i) Message("127.0.0.6");
  EXPECT_FALSE(R().FirewallBlocks(Ex("127.0.0.6")));
}

// "fwblock": 0 gives 48 hours, more than 720 (a negative number too) 720; the entry is
// added once and updated after; HIP records and blockip are left alone.
TEST_F(ClientFirewallTest, AdminBlockHours) {
  struct Case {
    int hours;
    uint64_t expect;
  };
  const Case cases[] = {{0, 48}, {1, 1}, {5, 5}, {720, 720}, {721, 720}, {-1, 720}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hours);
    const uint64_t now64 = plat::Tick64();
    R().FirewallBlock(Ex("10.1.1.1"), c.hours);
    ExpectNear(Deadline("10.1.1.1"), static_cast<int64_t>(now64 + c.expect * kHour));
  }
  EXPECT_EQ(R().Tables().FirewallList().Count(), 1);
  EXPECT_EQ(Hip("10.1.1.1"), nullptr);
  EXPECT_TRUE(Cfg().blockip.IsEmpty());
}

// "fwallow": through the router's API, from another thread, under the table lock. The entry
// is released (deadline 0, kept until the clean-up) and the record's firewall state reset;
// its wrong-call count stays.
TEST_F(ClientFirewallTest, ReleaseThroughTheRoutersApi) {
  Cfg().fw_maxpps = 0;
  Message("127.0.0.3");
  Message("127.0.0.4");
  Message("127.0.0.3");
  ASSERT_TRUE(R().FirewallBlocks(Ex("127.0.0.3")));
  ASSERT_TRUE(R().FirewallBlocks(Ex("127.0.0.4")));
  Hip("127.0.0.3")->WrongCalls = 7;
  Hip("127.0.0.3")->NoGoodAnswer = 9;
  Advance(5000);

  std::thread admin([this] { R().FirewallAllow(Ex("127.0.0.3")); });
  admin.join();
  int index = 0;
  EXPECT_FALSE(R().FirewallBlocks(Ex("127.0.0.3"), &index));
  EXPECT_GE(index, 0);
  EXPECT_EQ(Deadline("127.0.0.3"), 0);
  EXPECT_TRUE(R().FirewallBlocks(Ex("127.0.0.4")));
  HIP* h = Hip("127.0.0.3");
  EXPECT_EQ(h->BlockLevel, 0);
  EXPECT_EQ(h->BlockedUntil, 0u);
  EXPECT_EQ(h->RatePackets, 0u);
  EXPECT_EQ(h->NoGoodAnswer, 0u);
  EXPECT_EQ(h->LastOkTick, GetTick());
  EXPECT_EQ(h->WrongCalls, 7u);
  EXPECT_NE(Hip("127.0.0.4")->BlockLevel, 0);

  // Releasing an address that is nowhere blocked changes nothing.
  R().FirewallAllow(Ex("10.9.9.9"));
  EXPECT_EQ(R().Tables().FirewallList().Count(), 2);

  std::thread all([this] { R().FirewallAllowAll(); });
  all.join();
  EXPECT_FALSE(R().FirewallBlocks(Ex("127.0.0.4")));
  EXPECT_EQ(Deadline("127.0.0.4"), 0);
  EXPECT_EQ(Hip("127.0.0.4")->BlockLevel, 0);

  // Released entries go at the next full clean-up.
  FullCleanup();
  EXPECT_EQ(R().Tables().FirewallList().Count(), 0);
}

// The admin console blocks and releases while the router thread runs its firewall.
TEST_F(ClientFirewallTest, AdminCallsRaceTheRouterThread) {
  Cfg().fw_maxpps = 0;
  std::atomic<bool> stop{false};
  std::thread admin([&] {
    for (int i = 0; !stop.load(); ++i) {
      R().FirewallBlock(Ex("127.0.0." + std::to_string(3 + i % 4)), 1);
      if (i % 3 == 0) R().FirewallAllow(Ex("127.0.0." + std::to_string(3 + i % 4)));
      if (i % 7 == 0) R().FirewallAllowAll();
    }
  });
  for (int i = 0; i < 2000; ++i) Message("127.0.0." + std::to_string(3 + i % 4));
  stop = true;
  admin.join();
  EXPECT_LE(R().Tables().FirewallList().Count(), 4);
}

// A block ends when its deadline passes; the entry stays (and passes messages) until the
// next full clean-up deletes it. With fw_enable 0 the list is never aged.
TEST_F(ClientFirewallTest, EntriesExpire) {
  Cfg().fw_maxpps = 0;
  Message("127.0.0.200");
  Message("127.0.0.3");
  ASSERT_TRUE(R().FirewallBlocks(Ex("127.0.0.3")));
  Advance(10 * kMinute);
  Message("127.0.0.200");
  ASSERT_TRUE(R().FirewallBlocks(Ex("127.0.0.200")));
  Advance(5 * kMinute - 1000);
  EXPECT_TRUE(R().FirewallBlocks(Ex("127.0.0.3")));
  FullCleanup();
  EXPECT_EQ(R().Tables().FirewallList().Count(), 2);
  Advance(2000);
  EXPECT_FALSE(R().FirewallBlocks(Ex("127.0.0.3")));  // ended, still listed
  EXPECT_TRUE(R().FirewallBlocks(Ex("127.0.0.200")));
  EXPECT_EQ(R().Tables().FirewallList().Count(), 2);

  Cfg().fw_enable = 0;
  FullCleanup();
  EXPECT_EQ(R().Tables().FirewallList().Count(), 2);
  Cfg().fw_enable = 1;
  FullCleanup();
  EXPECT_EQ(R().Tables().FirewallList().Count(), 1);
  EXPECT_EQ(Deadline("127.0.0.3"), -1);
  EXPECT_TRUE(HasLog("EVENT,deleted 1/1 firewall entries in "));
}

// "iplist" reads the block's end from the 64-bit deadline: a 15-minute block made 40 s before
// the 32-bit tick wraps shows its whole period on both sides of the wrap.
TEST_F(ClientFirewallTest, IpListShowsABlockRightAcrossTheTickWrap) {
  const uint64_t now64 = plat::Tick64();
  const uint64_t wrap = (now64 | 0xFFFFFFFFull) + 1;
  Advance(wrap - now64 - 40'000);
  Cfg().fw_maxpps = 0;     // every message blocks its sender
  Message("127.0.0.200");  // the firewall acts once the router knows two clients
  const std::string ip = "127.0.0.3";
  Message(ip);
  ASSERT_TRUE(R().FirewallBlocks(Ex(ip)));
  auto text = [&] { return std::string(Hip(ip)->GetStatusText().View()); };
  Advance(30'000);  // 10 s before the wrap
  EXPECT_NE(text().find(", blocked: YES, until 14 minutes"), std::string::npos) << text();
  Advance(60'000);  // 50 s after it
  EXPECT_NE(text().find(", blocked: YES, until 13 minutes"), std::string::npos) << text();
  Advance(15 * kMinute);
  EXPECT_FALSE(R().FirewallBlocks(Ex(ip)));
  EXPECT_EQ(text().find("blocked"), std::string::npos) << text();
}

// A 30-day "fwblock" made just before the 32-bit tick wraps holds for its 30 days and then
// ends; neither the test nor the clean-up takes it for already passed.
TEST_F(ClientFirewallTest, ThirtyDayBlockDoesNotWrap) {
  // Just before the next wrap of the 32-bit tick.
  const uint64_t now64 = plat::Tick64();
  const uint64_t wrap = (now64 | 0xFFFFFFFFull) + 1;
  Advance(wrap - now64 - 1000);
  ASSERT_GT(GetTick(), 0xFFFFFFFFu - 1001);

  R().FirewallBlock(Ex("10.1.1.1"), 720);
  for (uint64_t day : {1, 10, 25, 29}) {
    SCOPED_TRACE(day);
    Clock().Set(wrap - 1000 + day * kDay);
    EXPECT_TRUE(R().FirewallBlocks(Ex("10.1.1.1")));
    FullCleanup();
    EXPECT_EQ(R().Tables().FirewallList().Count(), 1);
  }
  Clock().Set(wrap - 1000 + 30 * kDay + 1);
  EXPECT_FALSE(R().FirewallBlocks(Ex("10.1.1.1")));
  FullCleanup();
  EXPECT_EQ(R().Tables().FirewallList().Count(), 0);
}

// Through the routing: the message that causes a block is still routed; the next ones are
// dropped by intake until the admin releases the address through the router's API.
TEST_F(ClientFirewallTest, RoutedBlockDropsLaterMessagesUntilReleased) {
  Cfg().fw_maxpps = 0;
  int n = 0;
  auto send = [&](int client) {
    qentest::SipRequestSpec spec;
    spec.method = "REGISTER";
    spec.callId = "fw-" + std::to_string(++n) + "@client";
    spec.branch = "z9hG4bK-fw-" + std::to_string(n);
    spec.fromUser = spec.toUser = "user" + std::to_string(client);
    spec.clientIp = ClientIp(client);
    spec.clientPort = Client(client).port();
    Inject(spec.clientIp, spec.clientPort, qentest::SipRequest(spec));
    std::string text;
    return WhichServerReceives(&text, std::chrono::milliseconds(300)) >= 0;
  };
  EXPECT_TRUE(send(0));  // the only client: never blocked
  EXPECT_TRUE(send(0));
  EXPECT_TRUE(send(1));  // blocks its sender, and is still routed
  EXPECT_TRUE(R().FirewallBlocks(Ex(ClientIp(1))));
  EXPECT_TRUE(Cfg().blockip.Equals(Ex(ClientIp(1))));
  const uint32_t blocks = Cmn().Blocks.load();
  EXPECT_FALSE(send(1));
  EXPECT_EQ(Cmn().Blocks.load() - blocks, 1u);
  EXPECT_TRUE(HasLog("packet blocked from " + ClientIp(1) + " because dynamic firewall"));

  Cfg().fw_maxpps = 6000;
  Cfg().blockip.ClearIf(ClientIp(1));
  R().FirewallAllow(Ex(ClientIp(1)));
  EXPECT_TRUE(send(1));
  EXPECT_FALSE(R().FirewallBlocks(Ex(ClientIp(1))));
}

}  // namespace
