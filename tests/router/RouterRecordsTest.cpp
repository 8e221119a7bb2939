// Router records and their status texts: start values and the exact lines the admin console
// prints ("transactionlist", "iplist", "userlist", "routers"), separators and empty parts
// included. Time is a fake clock, so every duration word is fixed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "platform/Clock.h"
#include "router/HIP.h"
#include "router/HTransaction.h"
#include "router/HUser.h"
#include "router/Router.h"
#include "support/FakeClock.h"
#include "support/RouterTestPeer.h"

namespace {

using qentest::FakeClock;

// Converts a StringEx to std::string through View(), so EXPECT_EQ can compare against literals and
// print both sides when they differ.
std::string Str(const StringEx& s) { return std::string(s.View()); }

class RouterRecordsTest : public ::testing::Test {
 protected:
  // clock_ is declared before scope_, so it is built first and the scope takes a finished clock.
  // The 5,000,000 ms start keeps the transaction offsets below (up to 125,000 ms back) from going
  // below zero.
  RouterRecordsTest() : clock_(5'000'000), scope_(clock_) {}
  void SetUp() override {
    server_.Address = StringEx("10.0.0.5");
    server_.Port = 5070;
  }
  // The fake clock does not move between calls unless the test advances or sets it. The
  // expectations rely on this, for example the fresh records' "0 millisecond" ages.
  uint32_t Now() { return clock_.Tick(); }

  FakeClock clock_;
  FakeClock::Scope scope_;
  Server server_;
};

TEST_F(RouterRecordsTest, StartValues) {
  HTransaction t;
  EXPECT_EQ(t.State, TransactionState::Newunknown);
  EXPECT_EQ(t.CreatedTick, Now());
  EXPECT_EQ(t.LastUsedTick, Now());
  EXPECT_EQ(t.ServerInitiated, 1);
  EXPECT_EQ(t.Upstream, nullptr);
  // The OR is zero only if every one of these counters and ticks is zero, so one assertion checks
  // all of them.
  EXPECT_EQ(t.InviteTick | t.ConnectedTick | t.DeleteAfterTick | t.MessageCount, 0u);
  HIP ip;
  EXPECT_EQ(ip.LastUsedTick, Now());
  EXPECT_EQ(ip.RateWindowStart, Now());
  EXPECT_EQ(ip.BlockLevel, 0);
  EXPECT_EQ(ip.BlockedUntil | ip.RatePackets | ip.LastOkTick | ip.NoGoodAnswer | ip.WrongCalls, 0u);
  HUser u;
  EXPECT_EQ(u.LastUsedTick, Now());
  EXPECT_EQ(u.ClientPort(), 0);
  EXPECT_TRUE(u.ClientIp().IsEmpty());
}

// A Call-ID's request records: at most kRequests per source; a further request takes the
// place of its own source's oldest (one that is not an INVITE first), so that neither end nor
// a stranger pushes out the other's requests; once kRequestsInAll are kept, a source that
// holds none is not noted.
TEST_F(RouterRecordsTest, RequestRecordsMakeRoomOnlyWithTheirOwnSource) {
  static_assert(HTransaction::kRequests == 8 && HTransaction::kRequestsInAll == 32);
  // Sources by letter: 'p' the phone, 's', 't', 'u' and 'w' others.
  const std::string letters = "pstuw";
  const auto portOf = [&](char source) { return 7000 + static_cast<int>(letters.find(source)); };
  // For example, times(2, "sI") gives "sI sI ".
  const auto times = [](int n, const std::string& request) {
    std::string out;
    for (int i = 0; i < n; ++i) out += request + " ";
    return out;
  };
  struct Case {
    const char* name;
    // The requests in the order noted, tails "r1", "r2", ...: source letter, INVITE ('I') or
    // another request ('o'), each followed by a blank.
    std::string before;
    char source;  // the source of the next request
    bool invite;  // the next request is an INVITE
    bool noted;
    std::string after;  // what is kept, in order (the new one last when noted)
    const char* gone;   // the tail no longer found ("" none)
  };
  const std::vector<Case> cases = {
      {"room left", "pI sI ", 's', true, true, "pI sI sI ", ""},
      {"a stranger full of its own", "pI " + times(8, "sI"), 's', true, true,
       "pI " + times(8, "sI"), "r2"},
      {"a stranger's other request first", "pI sI so " + times(6, "sI"), 's', true, true,
       "pI " + times(8, "sI"), "r3"},
      {"the other end beside one end's eight", times(8, "sI"), 'p', false, true,
       times(8, "sI") + "po ", ""},
      {"the phone's own other request first", "pI po " + times(6, "pI") + "sI ", 'p', false, true,
       times(7, "pI") + "sI po ", "r2"},
      {"the phone's INVITE for its own only", times(8, "pI") + "sI ", 'p', false, true,
       times(7, "pI") + "sI po ", "r1"},
      {"a newcomer once all are full", times(8, "pI") + times(8, "sI") + times(8, "tI") +
           times(8, "uI"), 'w', false, false,
       times(8, "pI") + times(8, "sI") + times(8, "tI") + times(8, "uI"), ""},
      {"a source of its own once all are full", times(8, "pI") + times(8, "sI") + times(8, "tI") +
           "uo " + times(7, "uI"), 'u', true, true,
       times(8, "pI") + times(8, "sI") + times(8, "tI") + times(8, "uI"), "r25"},
  };
  // Renders the kept requests in their stored order, in the same three-character form as the Case
  // strings, so the order can be compared with one string.
  const auto shape = [&](const HTransaction& t) {
    std::string out;
    for (const HTransaction::Request& r : t.Requests) {
      out += letters[static_cast<size_t>(r.Port - 7000)];
      out += r.Invite ? "I " : "o ";
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTransaction t;
    const std::string& before = c.before;
    // Each noted request takes three characters (letter, kind, blank), so i/3+1 numbers the tails.
    // For example, i = 6 gives "r3". In "a stranger's other request first", s already holds eight
    // requests (r2 to r9) when its INVITE arrives. Its oldest non-INVITE, r3, is dropped.
    for (size_t i = 0; i < before.size(); i += 3) {
      ASSERT_NE(nullptr, t.NoteRequest("r" + std::to_string(i / 3 + 1), "127.0.0.2",
                                       portOf(before[i]), before[i + 1] == 'I'));
    }
    HTransaction::Request* r = t.NoteRequest("next", "127.0.0.2", portOf(c.source), c.invite);
    EXPECT_EQ(c.noted, r != nullptr);
    EXPECT_EQ(c.after, shape(t));
    EXPECT_EQ(r, t.FindRequest("next"));
    for (size_t i = 0; i < before.size(); i += 3) {
      const std::string tail = "r" + std::to_string(i / 3 + 1);
      // When gone is "", no tail equals it, so every earlier request must still be found.
      EXPECT_EQ(tail != c.gone, t.FindRequest(tail) != nullptr) << tail;
    }
  }
}

TEST_F(RouterRecordsTest, TransactionTexts) {
  struct Case {
    const char* name;
    // The fill functions are captureless lambdas turned into function pointers, so the server and
    // the current tick reach them as arguments.
    void (*fill)(HTransaction&, Server*, uint32_t now);
    const char* expected;
  } cases[] = {
      {"fresh", [](HTransaction&, Server*, uint32_t) {},
       "serverinitiated, state: Newunknown, , client: :0, created: 0 millisecond, , , "
       "messagecount: 0, lastused: 0 millisecond, "},
      {"connected call",
       [](HTransaction& t, Server* s, uint32_t now) {
         t.ServerInitiated = 0;
         t.State = TransactionState::CallConnected;
         t.Upstream = s;
         t.TakeFirstClient("192.168.1.20", 5062);
         // The unit is chosen from the age and the number is truncated. 125,000 ms reads "2
         // minutes", 60,000 "1 minute", 50,000 "50 seconds", and 1,999 stays "1999 milliseconds".
         // The text prints connected before invite, whatever order the fields are set in.
         t.CreatedTick = now - 125'000;
         t.ConnectedTick = now - 60'000;
         t.InviteTick = now - 50'000;
         t.MessageCount = 7;
         t.LastUsedTick = now - 1'999;
       },
       "clientinitiated, state: CallConnected, server: 10.0.0.5:5070, client: 192.168.1.20:5062, "
       "created: 2 minutes, connected: 1 minute, invite: 50 seconds, messagecount: 7, "
       "lastused: 1999 milliseconds, "},
      {"delete deadline ahead",
       [](HTransaction& t, Server*, uint32_t now) { t.DeleteAfterTick = now + 30'000; },
       "serverinitiated, state: Newunknown, , client: :0, created: 0 millisecond, , , "
       "messagecount: 0, lastused: 0 millisecond, , delafter: 30 seconds"},
      {"delete deadline passed",
       [](HTransaction& t, Server*, uint32_t now) { t.DeleteAfterTick = now - 1; },
       "serverinitiated, state: Newunknown, , client: :0, created: 0 millisecond, , , "
       "messagecount: 0, lastused: 0 millisecond, "},
      {"state out of range, tick ahead",
       [](HTransaction& t, Server*, uint32_t now) {
         // 9 lies past the six named states, so the text falls back to "Unknown". A last-used tick
         // 5 ms in the future reads "unknown" instead of an age near 2^32 ms.
         t.State = static_cast<TransactionState>(9);
         t.LastUsedTick = now + 5;
       },
       "serverinitiated, state: Unknown, , client: :0, created: 0 millisecond, , , "
       "messagecount: 0, lastused: unknown, "},
  };
  for (const Case& c : cases) {
    HTransaction t;
    c.fill(t, &server_, Now());
    EXPECT_EQ(Str(t.GetStatusText()), c.expected) << c.name;
  }
}

TEST_F(RouterRecordsTest, TransactionStateTexts) {
  const char* names[] = {"Newunknown", "Outband",       "Register",
                         "CallSetup",  "CallConnected", "CallDisconnected"};
  // Values 0 to 5 must map to the names in enum order. Only the "state: X, " part is matched, so
  // changes to other fields do not affect this test.
  for (int v = 0; v < 6; ++v) {
    HTransaction t;
    t.State = static_cast<TransactionState>(v);
    EXPECT_NE(Str(t.GetStatusText()).find(std::string("state: ") + names[v] + ", "),
              std::string::npos)
        << v;
  }
}

TEST_F(RouterRecordsTest, IpTexts) {
  struct Case {
    const char* name;
    void (*fill)(HIP&, Server*, uint32_t now);
    const char* expected;
  } cases[] = {
      {"fresh", [](HIP&, Server*, uint32_t) {},
       "lastused: 0 millisecond, nogoodanswer: 0, succnotconnected: 0"},
      {"blocked, with server",
       [](HIP& ip, Server* s, uint32_t now) {
         ip.Upstream = s;
         ip.LastUsedTick = now - 5'000;
         ip.NoGoodAnswer = 12;
         ip.WrongCalls = 3;
         // 7,200,000 ms is shown as "until 120 minutes". The "block ends now" case below shows
         // that a block ending at the current 64-bit tick already counts as over.
         ip.BlockedUntil = now + 7'200'000;
         ip.BlockedUntil64 = plat::Tick64() + 7'200'000;
       },
       "server: 10.0.0.5:5070, lastused: 5 seconds, nogoodanswer: 12, succnotconnected: 3, "
       "blocked: YES, until 120 minutes"},
      {"block over", [](HIP& ip, Server*, uint32_t) { ip.BlockedUntil64 = plat::Tick64() - 10; },
       "lastused: 0 millisecond, nogoodanswer: 0, succnotconnected: 0"},
      {"block ends now", [](HIP& ip, Server*, uint32_t) { ip.BlockedUntil64 = plat::Tick64(); },
       "lastused: 0 millisecond, nogoodanswer: 0, succnotconnected: 0"},
  };
  for (const Case& c : cases) {
    HIP ip;
    c.fill(ip, &server_, Now());
    EXPECT_EQ(Str(ip.GetStatusText()), c.expected) << c.name;
  }
}

// Deadlines made 40 s before the 32-bit tick wraps: "transactionlist" shows what the clean-up
// does with the shortened deadline (TickAfter stops short of the wrap), and after the wrap
// the deadline reads as passed, not as 49 days ahead.
TEST_F(RouterRecordsTest, DeleteDeadlineAcrossTheTickWrap) {
  // The clock starts 40,000 ms short of 2^32, so a 900,000 ms deadline would cross the wrap. The
  // text reads 32 seconds, not 15 minutes.
  clock_.Set(0x1'0000'0000ull - 40'000);
  HTransaction t;
  t.DeleteAfterTick = Common::TickAfter(900'000);
  const std::string text = Str(t.GetStatusText());
  EXPECT_NE(text.find(", delafter: 32 seconds"), std::string::npos) << text;
  // After 60 s the tick has wrapped to about 20,000 while the deadline stays near 2^32. ASSERT
  // stops the test here, so the text check runs only once the deadline counts as passed.
  clock_.Advance(60'000);
  ASSERT_TRUE(Common::TickPassed(t.DeleteAfterTick));
  EXPECT_EQ(Str(t.GetStatusText()).find("delafter"), std::string::npos) << Str(t.GetStatusText());
}

TEST_F(RouterRecordsTest, UserTexts) {
  HUser fresh;
  EXPECT_EQ(Str(fresh.GetStatusText()), ", client: :0, lastused: 0 millisecond, ");
  HUser u;
  u.Upstream = &server_;
  // A Made delivery move sets the client address and port that the text shows.
  u.MoveDelivery({HUser::DeliveryMove::By::Made, "10.1.2.3", 5060});
  // The clock started at 5,000,000, so subtracting 10,800,000 wraps the unsigned tick. The text
  // still reads 180 minutes, which shows the age is taken modulo 2^32.
  u.LastUsedTick = Now() - 3 * 3'600'000u;
  EXPECT_EQ(Str(u.GetStatusText()),
            "server: 10.0.0.5:5070, client: 10.1.2.3:5060, lastused: 180 minutes, ");
}

TEST_F(RouterRecordsTest, ObjectParts) {
  HTransaction t;
  t.TakeFirstClient("10.1.2.3", 5060);
  EXPECT_EQ(Str(t.GetObjInfo(9999)), "Transaction 10.1.2.3:5060 9999");
  HUser u;
  EXPECT_EQ(Str(u.GetObjInfo(9998)), "User :0 9998");
  // HIP's object text is static and carries no address, unlike the transaction and user texts.
  EXPECT_EQ(Str(HIP::GetObjInfo(9999)), "IP 9999");
  Router r;
  r.Number = 3;
  EXPECT_EQ(Str(r.GetObjInfo(1795)), "Router 3 1795");
}

TEST_F(RouterRecordsTest, RouterStatusLine) {
  Cfg().loglevel = 1;
  Router r;
  // The log level is set before Init. The node number is read from Serial, so the expected line
  // follows whatever Serial Init assigned.
  r.Init(false);
  const std::string node = std::to_string(r.Serial.load());
  EXPECT_EQ(Str(r.GetStatusText()), "node: " + node +
                                        ", transactions: 0, ip: 0, users: 0, servers: 0/0/0, "
                                        "firewalls: 0, recv queue: 0/0");
  {
    // The peer fills the tables directly, so this holds the tables' recursive mutex for the whole
    // group of inserts.
    std::lock_guard<std::recursive_mutex> lock(r.Tables().Mutex);
    RouterTestPeer::Transactions(r).FindOrCreate("c1");
    RouterTestPeer::Transactions(r).FindOrCreate("c2");
    RouterTestPeer::ClientIps(r).FindOrCreate("10.0.0.1");
    RouterTestPeer::Users(r).FindOrCreate("alice");
    RouterTestPeer::Users(r).FindOrCreate("bob");
    RouterTestPeer::Users(r).FindOrCreate("carol");
    RouterTestPeer::UsableServers(r).Add(&server_);
    // The same server added twice counts twice. "servers: 4/2/2" is ServersConsidered,
    // ServersAboveBad and the two usable entries.
    RouterTestPeer::UsableServers(r).Add(&server_);
    RouterTestPeer::FirewallList(r).Add("10.9.9.9");
    RouterTestPeer::ServersConsidered(r) = 4;
    RouterTestPeer::ServersAboveBad(r) = 2;
  }
  Packet p;
  p.ip = "10.0.0.1";
  p.port = 5060;
  p.text = "OPTIONS sip:x SIP/2.0\r\n\r\n";
  // Nothing processes these two datagrams here, so the queue part reads "2/0".
  ASSERT_TRUE(r.AddPacket(p));
  ASSERT_TRUE(r.AddPacket(p));
  EXPECT_EQ(Str(r.GetStatusText()), "node: " + node +
                                        ", transactions: 2, ip: 1, users: 3, servers: 4/2/2, "
                                        "firewalls: 1, recv queue: 2/0");
  // Release empties the tables, the firewall list and the queue, yet "4/2" survives. The
  // considered and above-bad counters are not reset with the tables.
  r.ReleaseResources();
  EXPECT_EQ(Str(r.GetStatusText()), "node: " + node +
                                        ", transactions: 0, ip: 0, users: 0, servers: 4/2/0, "
                                        "firewalls: 0, recv queue: 0/0");
}

}  // namespace
