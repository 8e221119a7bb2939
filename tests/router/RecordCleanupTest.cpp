// Periodic clean-up of a router's tables: the transaction rules, the canned time-out BYE to
// both sides (a branch of its own per BYE, "CSeq: 99999 BYE"), the call counters, the limits
// tightened by memory, the full clean-up's cadence, the ageing of client-address and user
// records with the switch of routing by client address, and the records of a message in hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/KMemory.h"
#include "router/ClientDirectory.h"
#include "router/RecordQuota.h"
#include "router/Router.h"
#include "support/RouterFixture.h"
#include "support/RouterTestPeer.h"

namespace {

using qentest::RouterFixture;
using qentest::RouterServerSpec;
using qentest::SipRequest;
using qentest::SipRequestSpec;
using std::chrono::milliseconds;

constexpr uint32_t kShort = 120000;   // keeptransactionshort (default)
constexpr uint32_t kLong = 14400000;  // keeptransaction (default)

StringEx Ex(const std::string& s) { return StringEx(s.data(), static_cast<int>(s.size())); }

// The canned BYE with its branch written as <branch>.
std::string ExpectedBye(const std::string& callId) {
  return "BYE sip:thiscallid SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1;branch=<branch>\r\n"
         "From: <sip:qen@127.0.0.1>\r\n"
         "To: <sip:qen@127.0.0.1>\r\n"
         "Contact: <sip:qen@127.0.0.1>\r\n"
         "Max-Forwards: 20\r\n"
         "CSeq: 99999 BYE\r\n"
         "Server: qen\r\n"
         "Reason: SIP ;cause=-408 ;text=\"qen transaction timeout\"\r\n"
         "Call-ID: " +
         callId +
         "\r\n"
         "Content-Length: 0\r\n"
         "\r\n";
}

// Splits a received BYE into its branch and the text with the branch written as <branch>.
std::pair<std::string, std::string> SplitBranch(const std::string& bye) {
  static const std::regex re("branch=([^\r\n;]*)");
  std::smatch m;
  if (!std::regex_search(bye, m, re)) return {"", bye};
  return {m[1].str(), m.prefix().str() + "branch=<branch>" + m.suffix().str()};
}

// What one transaction looks like: its state, server and the ages of its ticks (ms before
// now; -1 leaves the tick at 0).
struct Shape {
  TransactionState state = TransactionState::Newunknown;
  int server = 0;  // -1: none
  int64_t created = 0;
  int64_t lastUsed = 0;
  int64_t invite = -1;
  int64_t connected = -1;
  int64_t deleteAfter = 0;  // > 0: a deadline that far ahead; < 0: that long ago; 0: none
  bool pending = false;     // charged to the client: no server accepted it (RecordQuota)
};

class RecordCleanupTest : public RouterFixture {
 protected:
  RecordCleanupTest() {
    serverSpecs.assign(3, RouterServerSpec{});
    extraIni.settings["fw_enable"] = "1";
  }

  void SetUp() override {
    RouterFixture::SetUp();
    Cmn().MemoryMb = 0;
    Cmn().LastBadMarkTick = 0;
    // Far from the 32-bit wrap, so that ticks "long ago" stay positive.
    const uint64_t now64 = Clock().Tick64();
    Clock().Set((now64 | 0xFFFFFFFFull) + 1 + 100000000);
    RouterTestPeer::Cleanup(R()).StartFullPeriod(GetTick());
    // The servers' statistics were last reset long before any call of a test (the jump
    // above left their reset tick meaningless).
    for (int i = 0; i < ServerCount(); ++i) Srv(i)->StatsResetTick = GetTick() - 0x40000000u;
    Client(0);
  }

  void TearDown() override {
    Cmn().MemoryMb = 0;
    Cmn().LastBadMarkTick = 0;
    RouterFixture::TearDown();
  }

  // port: the client's port, 0 for the first client's own.
  HTransaction* Add(const std::string& callId, const Shape& s, int port = 0) {
    const uint32_t now = GetTick();
    auto ago = [now](int64_t age) { return age < 0 ? 0u : now - static_cast<uint32_t>(age); };
    HTransaction* t = RouterTestPeer::Transactions(R()).FindOrCreate(Ex(callId));
    t->CallId = Ex(callId);
    t->State = s.state;
    t->Upstream = s.server >= 0 ? Srv(s.server) : nullptr;
    t->TakeFirstClient(ClientIp(0), port != 0 ? port : Client(0).port());
    t->CreatedTick = ago(s.created);
    t->LastUsedTick = ago(s.lastUsed);
    t->InviteTick = ago(s.invite);
    t->ConnectedTick = ago(s.connected);
    t->DeleteAfterTick =
        s.deleteAfter == 0 ? 0 : now + static_cast<uint32_t>(static_cast<int32_t>(s.deleteAfter));
    if (s.pending) R().Tables().Quota().Charge(t->Charge, ClientIp(0), RecordQuota::kTransaction, 0);
    return t;
  }

  void ClearTransactions() {
    RouterTestPeer::Transactions(R()).First();
    while (RouterTestPeer::Transactions(R()).EraseCurrent() != nullptr) {
    }
  }

  // Every datagram that arrives at a peer within the limit, by Call-ID.
  static std::map<std::string, std::vector<std::string>> Collect(qentest::UdpPeer& peer,
                                                                 milliseconds limit) {
    std::map<std::string, std::vector<std::string>> got;
    while (auto d = peer.Receive(limit)) {
      auto id = qentest::SipHeader(*d, "Call-ID");
      got[id.value_or("")].push_back(*d);
      limit = milliseconds(100);
    }
    return got;
  }

  static void Advance(uint64_t ms) { Clock().Advance(ms); }
};

// The eight rules in order, one transaction per case in one run. Each case: its shape, and
// whether it is erased, its state afterwards, and who gets a BYE.
TEST_F(RecordCleanupTest, TransactionRules) {
  Srv(1)->ServerStatus = ServerStatus::Lowest;
  Srv(2)->ResetTick = GetTick() - 1000;  // a reset request to server 2 a second ago
  struct Case {
    const char* callId;
    Shape shape;
    bool erased;
    TransactionState after;
    bool byeClient;
    bool byeServer;
  };
  using TS = TransactionState;
  const int64_t s = kShort;
  const Case cases[] = {
      // Short idle outside a call: S.
      {"reg-idle", {TS::Register, 0, s + 1000, s + 1000}, true, TS::Register, false, false},
      {"reg-fresh", {TS::Register, 0, s + 1000, s - 1000}, false, TS::Register, false, false},
      {"reg-invite-recent",
       {TS::Outband, 0, s + 1000, s + 1000, s - 1000},
       false,
       TS::Outband,
       false,
       false},
      // On a weak server: S/4.
      {"weak-idle", {TS::Outband, 1, s / 4 + 1000, s / 4 + 1000}, true, TS::Outband, false, false},
      {"ok-idle", {TS::Outband, 0, s / 4 + 1000, s / 4 + 1000}, false, TS::Outband, false, false},
      {"weak-call",
       {TS::CallSetup, 1, s / 4 + 1000, s / 4 + 1000, s / 4 + 1000},
       false,
       TS::CallSetup,
       false,
       false},
      // Unanswered: 2 x S, ended but kept; BYE to client and server.
      {"unanswered",
       {TS::CallSetup, 0, 2 * s + 1000, 2 * s + 1000, 2 * s + 1000},
       false,
       TS::CallDisconnected,
       true,
       true},
      {"ringing",
       {TS::CallSetup, 0, 2 * s - 1000, 2 * s - 1000, 2 * s - 1000},
       false,
       TS::CallSetup,
       false,
       false},
      // A passed deadline: a call ends with a BYE to the client only.
      {"deadline-call",
       {TS::CallConnected, 0, 1000, 1000, 1000, 1000, -10},
       true,
       TS::CallDisconnected,
       true,
       false},
      {"deadline-reg",
       {TS::Register, 0, 1000, 1000, -1, -1, -10},
       true,
       TS::CallDisconnected,
       false,
       false},
      {"deadline-ahead",
       {TS::CallConnected, 0, 1000, 1000, 1000, 1000, 5000},
       false,
       TS::CallConnected,
       false,
       false},
      // Made before a reset request to its server: a deadline S/4 ahead, nothing else.
      {"before-reset",
       {TS::CallConnected, 2, 5000, 5000, 5000, 5000},
       false,
       TS::CallConnected,
       false,
       false},
      {"after-reset", {TS::Register, 2, 500, 500}, false, TS::Register, false, false},
      // Silent for K: a connected call is hung, anything else goes.
      {"hung",
       {TS::CallConnected, 0, kLong + 1000, kLong + 1000, kLong + 1000, kLong + 1000},
       true,
       TS::CallDisconnected,
       true,
       true},
      {"talking",
       {TS::CallConnected, 0, kLong + 1000, 1000, kLong + 1000, kLong + 1000},
       false,
       TS::CallConnected,
       false,
       false},
      {"old-disconnected",
       {TS::CallDisconnected, -1, kLong + 1000, s + 1000},
       true,
       TS::CallDisconnected,
       false,
       false},
  };
  std::map<std::string, HTransaction*> records;
  for (const Case& c : cases) records[c.callId] = Add(c.callId, c.shape);

  RouterTestPeer::CleanupSlice(R());

  auto toClient = Collect(Client(0), milliseconds(500));
  auto toServer0 = Collect(Upstream(0), milliseconds(200));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callId);
    HTransaction* t = R().Tables().Transactions().Find(Ex(c.callId));
    EXPECT_EQ(t == nullptr, c.erased);
    if (t != nullptr) {
      EXPECT_EQ(t->State, c.after);
    }
    EXPECT_EQ(toClient.count(c.callId), c.byeClient ? 1u : 0u);
    EXPECT_EQ(toServer0.count(c.callId), c.byeServer ? 1u : 0u);
  }
  HTransaction* before = R().Tables().Transactions().Find(Ex("before-reset"));
  ASSERT_NE(before, nullptr);
  EXPECT_NEAR(static_cast<double>(before->DeleteAfterTick - GetTick()), kShort / 4, 100);
  EXPECT_EQ(R().Tables().Transactions().Find(Ex("after-reset"))->DeleteAfterTick, 0u);

  EXPECT_TRUE(HasLog("EVENT,deleted 6/1 from 10 old transactions and disc 1 calls in "));
  EXPECT_TRUE(HasLog("EVENT,disconnecting not connected call unanswered"));
  EXPECT_TRUE(HasLog("WARNING,disconnecting hung call hung"));
  EXPECT_TRUE(
      HasLog("EVENT,oldest transaction: 240 minutes. Newunknown: 0; Outband: 3; "
             "Register: 4; CallSetup: 3; CallConnected: 5; CallDisconnected: 1; "));

  // The ended call leaves at the next run; the reset deadline ends the older call once S/4
  // has passed.
  Advance(kShort / 4 + 1000);
  RouterTestPeer::CleanupSlice(R());
  EXPECT_EQ(R().Tables().Transactions().Find(Ex("unanswered")), nullptr);
  EXPECT_EQ(R().Tables().Transactions().Find(Ex("before-reset")), nullptr);
  auto late = Collect(Client(0), milliseconds(500));
  EXPECT_EQ(late.count("before-reset"), 1u);
}

// An INVITE that nothing answered: after 2 x S both sides get the canned BYE (its own branch,
// "CSeq: 99999 BYE", the dialog's Call-ID), the call is counted as finished once and the
// counters drop by one; the record stays until a later run.
TEST_F(RecordCleanupTest, UnansweredInviteGetsTheTimeoutByeBothWays) {
  Common& cmn = Cmn();
  Server* srv = Srv(0);
  cmn.ActiveCalls = 5;
  cmn.ConnectedCalls = 3;
  srv->CurrentCalls = 2;
  const uint32_t finished = cmn.CallsFinished.load();
  const uint32_t ended = srv->EndedCalls;
  const uint32_t srvFinished = srv->FinishedCalls;

  Shape ringing{TransactionState::CallSetup, 0, 0, 0, 0};
  Add("inv-1@client", ringing);
  Add("inv-2@client", ringing);

  Advance(2 * kShort - 1000);
  RouterTestPeer::CleanupSlice(R());
  EXPECT_FALSE(Client(0).Receive(milliseconds(200)).has_value());

  Advance(2000);
  RouterTestPeer::CleanupSlice(R());
  auto toClient = Collect(Client(0), milliseconds(1000));
  auto toServer = Collect(Upstream(0), milliseconds(1000));
  std::set<std::string> branches;
  for (const char* id : {"inv-1@client", "inv-2@client"}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(toClient[id].size(), 1u);
    ASSERT_EQ(toServer[id].size(), 1u);
    auto [branch, text] = SplitBranch(toClient[id][0]);
    EXPECT_EQ(text, ExpectedBye(id));
    EXPECT_EQ(toServer[id][0], toClient[id][0]);  // the same text to both sides
    EXPECT_EQ(branch.rfind("z9hG4bK-xxxx", 0), 0u) << branch;
    EXPECT_GT(branch.size(), std::string("z9hG4bK-xxxx").size());
    branches.insert(branch);
    EXPECT_EQ(R().Tables().Transactions().Find(Ex(id))->State, TransactionState::CallDisconnected);
  }
  EXPECT_EQ(branches.size(), 2u) << "every BYE needs a branch of its own";
  EXPECT_EQ(cmn.CallsFinished.load() - finished, 2u);
  EXPECT_EQ(cmn.ActiveCalls.load(), 3u);
  EXPECT_EQ(cmn.ConnectedCalls.load(), 3u);
  EXPECT_EQ(srv->CurrentCalls, 0u);
  EXPECT_EQ(srv->EndedCalls - ended, 2u);
  EXPECT_EQ(srv->FinishedCalls - srvFinished, 2u);
  EXPECT_EQ(CountLog("EVENT,deleted 0/0 from 2 old transactions and disc 2 calls in "), 1);

  // Counted once: the next run erases the records without another BYE.
  Advance(1000);
  RouterTestPeer::CleanupSlice(R());
  EXPECT_EQ(R().Tables().Transactions().Count(), 0);
  EXPECT_FALSE(Client(0).Receive(milliseconds(200)).has_value());
  EXPECT_EQ(cmn.CallsFinished.load() - finished, 2u);
}

// A connected call silent for K is hung: disconnected with the BYE both ways, its counters
// (connected calls included) drop, the record goes.
TEST_F(RecordCleanupTest, HungCallIsDisconnected) {
  Cfg().keeptransaction = 600000;
  Common& cmn = Cmn();
  cmn.ActiveCalls = 1;
  cmn.ConnectedCalls = 1;
  Srv(0)->CurrentCalls = 1;
  Shape connected{TransactionState::CallConnected, 0, 0, 0, 0, 0};
  Add("hung@client", connected);
  Add("alive@client", connected);

  Advance(600000 - 1000);
  R().Tables().Transactions().Find(Ex("alive@client"))->LastUsedTick = GetTick();
  RouterTestPeer::CleanupSlice(R());
  EXPECT_EQ(R().Tables().Transactions().Count(), 2);
  Advance(2000);
  RouterTestPeer::CleanupSlice(R());

  EXPECT_EQ(R().Tables().Transactions().Find(Ex("hung@client")), nullptr);
  EXPECT_NE(R().Tables().Transactions().Find(Ex("alive@client")), nullptr);
  auto toClient = Collect(Client(0), milliseconds(1000));
  auto toServer = Collect(Upstream(0), milliseconds(1000));
  ASSERT_EQ(toClient["hung@client"].size(), 1u);
  ASSERT_EQ(toServer["hung@client"].size(), 1u);
  EXPECT_EQ(SplitBranch(toServer["hung@client"][0]).second, ExpectedBye("hung@client"));
  EXPECT_EQ(toClient.count("alive@client"), 0u);
  EXPECT_EQ(cmn.ActiveCalls.load(), 0u);
  EXPECT_EQ(cmn.ConnectedCalls.load(), 0u);
  EXPECT_EQ(Srv(0)->CurrentCalls, 0u);
  EXPECT_TRUE(HasLog("WARNING,disconnecting hung call hung@client"));
  // Level 1: a run that ended calls is always reported.
  EXPECT_TRUE(HasLog("IMPORTANT,EVENT,deleted 1/1 from 1 old transactions and disc 0 calls in "));
}

// No BYE toward a client port of 9 or less, or a server without socket; the call is ended and
// counted all the same.
TEST_F(RecordCleanupTest, ByeSkippedWithoutAUsableAddress) {
  const uint32_t finished = Cmn().CallsFinished.load();
  Shape ringing{TransactionState::CallSetup, -1, 2 * kShort + 1000, 2 * kShort + 1000,
                2 * kShort + 1000};
  Add("no-port", ringing, 9);
  RouterTestPeer::CleanupSlice(R());
  EXPECT_FALSE(Client(0).Receive(milliseconds(200)).has_value());
  EXPECT_EQ(R().Tables().Transactions().Find(Ex("no-port"))->State, TransactionState::CallDisconnected);
  EXPECT_EQ(Cmn().CallsFinished.load() - finished, 1u);
}

// Memory short: K and S become a quarter and a half of the settings above 1500 MB, 600 and 30
// seconds above 1700, 60 and 10 seconds above 1800.
TEST_F(RecordCleanupTest, MemoryTightensTheLimits) {
  struct Case {
    int memoryMb;
    uint32_t shortLimit;
  };
  const Case cases[] = {
      {0, kShort}, {1500, kShort}, {1600, kShort / 2}, {1750, 30000}, {1900, 10000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memoryMb);
    Cmn().MemoryMb = c.memoryMb;
    Shape reg{TransactionState::Register, 0, c.shortLimit + 500, c.shortLimit + 500};
    Add("just-over", reg);
    reg.created = reg.lastUsed = c.shortLimit - 500;
    Add("just-under", reg);
    RouterTestPeer::CleanupSlice(R());
    EXPECT_EQ(R().Tables().Transactions().Find(Ex("just-over")), nullptr);
    EXPECT_NE(R().Tables().Transactions().Find(Ex("just-under")), nullptr);
    RouterTestPeer::Transactions(R()).First();
    while (RouterTestPeer::Transactions(R()).EraseCurrent() != nullptr) {
    }
  }
}

// Memory short does not end a call that both ends answered: above 1,800 MB (K 60 s, S 10 s)
// such a call quiet for a minute stays, above 1,700 MB (K 10 minutes) one quiet for 11 minutes;
// it is ended as a hung call only after keeptransaction as set. A call that no server accepted
// (a client's own 200 connected it) and a ringing one are ended by the tightened limits as
// before.
TEST_F(RecordCleanupTest, MemoryAloneNeverEndsACallBothEndsAnswered) {
  Cfg().keeptransaction = 900000;
  using TS = TransactionState;
  struct Case {
    const char* callId;
    int memoryMb;
    Shape shape;
    bool erased;
    TransactionState after;
    bool bye;  // to client and server
  };
  const int64_t m = 61000, t = 660000, h = 901000;
  const Case cases[] = {
      {"answered-quiet-1900", 1900, {TS::CallConnected, 0, m, m, m, m}, false, TS::CallConnected, false},
      {"answered-quiet-1750", 1750, {TS::CallConnected, 0, t, t, t, t}, false, TS::CallConnected, false},
      {"answered-hung", 1900, {TS::CallConnected, 0, h, h, h, h}, true, TS::CallDisconnected, true},
      {"own-answer-quiet", 1900,
       {TS::CallConnected, 0, m, m, m, m, 0, true}, true, TS::CallDisconnected, true},
      {"ringing", 1900, {TS::CallSetup, 0, 21000, 21000, 21000, -1, 0, true}, false,
       TS::CallDisconnected, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callId);
    Cmn().MemoryMb = c.memoryMb;
    Add(c.callId, c.shape);
    RouterTestPeer::CleanupSlice(R());
    HTransaction* rec = R().Tables().Transactions().Find(Ex(c.callId));
    EXPECT_EQ(rec == nullptr, c.erased);
    if (rec != nullptr) {
      EXPECT_EQ(rec->State, c.after);
    }
    EXPECT_EQ(Collect(Client(0), milliseconds(c.bye ? 1000 : 200)).count(c.callId), c.bye ? 1u : 0u);
    EXPECT_EQ(Collect(Upstream(0), milliseconds(c.bye ? 1000 : 100)).count(c.callId),
              c.bye ? 1u : 0u);
    ClearTransactions();
  }
}

// While memory is short, records that no server accepted go first: once idle for 32 s (or the
// tightened short limit when that is shorter), transactions outside a call and user records
// alike; what a server accepted keeps the level's limits (S/2 and K/4 above 1,500 MB).
TEST_F(RecordCleanupTest, RecordsNoServerAcceptedGoFirstWhenMemoryIsShort) {
  struct Case {
    int memoryMb;
    bool user;
    bool pending;
    uint32_t idle;
    bool erased;
  };
  const Case cases[] = {
      {0, false, true, 33000, false},     {1500, false, true, 33000, false},
      {1600, false, true, 31000, false},  {1600, false, true, 33000, true},
      {1600, false, false, 33000, false}, {1600, false, false, 61000, true},
      {1900, false, true, 11000, true},   {0, true, true, 33000, false},
      {1600, true, true, 33000, true},    {1600, true, false, 33000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.memoryMb << (c.user ? " user" : " transaction")
                                    << (c.pending ? " pending" : " accepted") << " " << c.idle);
    Cmn().MemoryMb = c.memoryMb;
    Router& r = R();
    if (c.user) {
      HUser* u = RouterTestPeer::Users(r).FindOrCreate(Ex("someone"));
      u->Upstream = Srv(0);
      u->LastUsedTick = GetTick() - c.idle;
      if (c.pending) r.Tables().Quota().Charge(u->Charge, ClientIp(0), RecordQuota::kUser, 0);
    } else {
      const int64_t idle = c.idle;
      Add("options", Shape{TransactionState::Outband, 0, idle, idle, -1, -1, 0, c.pending});
    }
    RouterTestPeer::Cleanup(r).StartFullPeriod(GetTick() - 900001);
    RouterTestPeer::CleanupSlice(r);
    const bool gone = c.user ? r.Tables().Users().Find(Ex("someone")) == nullptr
                             : r.Tables().Transactions().Find(Ex("options")) == nullptr;
    EXPECT_EQ(gone, c.erased);
    // The charge goes with the record.
    EXPECT_EQ(r.Tables().Quota().Held(ClientIp(0), c.user ? RecordQuota::kUser
                                                         : RecordQuota::kTransaction),
              c.pending && !gone ? 1u : 0u);
    ClearTransactions();
    RouterTestPeer::Users(r).First();
    while (RouterTestPeer::Users(r).EraseCurrent() != nullptr) {
    }
  }
}

// What a clean-up frees goes back to the heap while traffic keeps the router busy (no idle
// second comes): the string pool in parts between batches, when memory is short or the tables
// shrank to a quarter. A clean-up that frees part of a big table with memory to spare leaves
// the pool for the next idle second, as before.
TEST_F(RecordCleanupTest, WhatTheCleanupFreesGoesBackWhileTrafficFlows) {
  struct Case {
    int memoryMb;
    int live;
    bool released;
  };
  const Case cases[] = {{1600, 20000, true}, {0, 20000, false}, {0, 0, true}};
  const std::string pad(120, 'p');
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.memoryMb << " " << c.live);
    Router& r = R();
    Cmn().MemoryMb = c.memoryMb;
    for (int i = 0; i < c.live; ++i) {
      RouterTestPeer::Users(r).FindOrCreate(Ex("live" + std::to_string(i)))->Upstream = Srv(0);
    }
    for (int i = 0; i < 30000; ++i) {
      HUser* u = RouterTestPeer::Users(r).FindOrCreate(Ex(pad + std::to_string(i)));
      u->Upstream = Srv(0);
      u->LastUsedTick = GetTick() - 2 * kLong;
    }
    RouterTestPeer::Cleanup(r).StartFullPeriod(GetTick() - 900001);
    r.RequestRefresh();
    // One client datagram per pass, until the clean-up is done and for a few passes more.
    int passes = 0;
    for (int more = 4; more > 0 && passes < 10000; ++passes) {
      qentest::SipRequestSpec spec;
      spec.method = "OPTIONS";
      spec.callId = "busy-" + std::to_string(round) + "-" + std::to_string(passes);
      spec.branch = "z9hG4bK-" + spec.callId;
      spec.clientIp = ClientIp(0);
      spec.clientPort = Client(0).port();
      ASSERT_EQ(Inject(spec.clientIp, spec.clientPort, qentest::SipRequest(spec)), 1);
      if (!RouterTestPeer::Cleanup(r).Pending()) --more;
    }
    EXPECT_EQ(r.Tables().Users().Find(Ex(pad + "0")), nullptr);
    EXPECT_GE(r.Tables().Users().Count(), c.live);
    const int pooled = KMemoryManager::PooledBlocks();
    EXPECT_EQ(pooled < 5000, c.released) << pooled;
    DrainPeers();
    ReleaseThreadStringPool();  // the next case starts from an empty pool
    ClearTransactions();
    RouterTestPeer::Users(r).First();
    while (RouterTestPeer::Users(r).EraseCurrent() != nullptr) {
    }
    ++round;
  }
}

// The records of the message in hand survive any run; between messages (Packet null) they
// are records like any other.
TEST_F(RecordCleanupTest, RecordsOfTheMessageInHandSurvive) {
  Shape old{TransactionState::Register, 0, kLong + 1000, kLong + 1000};
  HTransaction* t = Add("in-hand", old);
  Router& r = R();
  HIP* ip = RouterTestPeer::ClientIps(r).FindOrCreate(Ex("127.0.0.3"));
  HUser* u = RouterTestPeer::Users(r).FindOrCreate(Ex("alice"));
  HUser* u2 = RouterTestPeer::Users(r).FindOrCreate(Ex("bob"));
  HUser* called = RouterTestPeer::Users(r).FindOrCreate(Ex("carol"));
  Advance(kLong + 1000);
  ::Packet p;
  MessageContext m(p);
  m.CurTransaction = t;
  m.CurIp = ip;
  m.OfClient.CurFromUser = u;
  m.OfClient.CurContactUser = u2;
  m.OfClient.CurCalledUser = called;
  RouterTestPeer::Cleanup(r).StartFullPeriod(GetTick() - 900001);
  RouterTestPeer::CleanupSlice(
      r, {m.CurTransaction,
          m.CurIp,
          {m.OfClient.CurFromUser, m.OfClient.CurContactUser, m.OfClient.CurCalledUser}});
  EXPECT_EQ(r.Tables().Transactions().Count(), 1);
  EXPECT_EQ(r.Tables().ClientIps().Count(), 1);
  EXPECT_EQ(r.Tables().Users().Count(), 3);

  // Between batches no message is in hand.
  RouterTestPeer::Cleanup(r).StartFullPeriod(GetTick() - 900001);
  RouterTestPeer::CleanupSlice(r);
  EXPECT_EQ(r.Tables().Transactions().Count(), 0);
  EXPECT_EQ(r.Tables().ClientIps().Count(), 0);
  EXPECT_EQ(r.Tables().Users().Count(), 0);
}

// The process's client directory keeps a client as long as the routers keep an idle record
// (keeptransaction), and then lets it go with them.
TEST_F(RecordCleanupTest, ClientDirectoryKeepsClientsForTheRecordLifetime) {
  Cfg().keeptransaction = 600000;
  Clients().Clear();
  Clients().Enter("127.0.0.9", 5062, "mallory", &R(), GetTick());
  for (const uint32_t step : {500000u, 101000u}) {
    Advance(step);
    RouterTestPeer::Cleanup(R()).StartFullPeriod(GetTick() - 900001);
    RouterTestPeer::CleanupSlice(R());
    const bool kept = step == 500000u;
    EXPECT_EQ(kept, Clients().FindAddress("127.0.0.9", 5062)) << step;
    EXPECT_EQ(kept ? &R() : nullptr, Clients().FindUser("mallory")) << step;
  }
  Clients().Clear();
}

// REGISTERs of N Call-IDs from N ports of one IP, none of them answered: after the clean-up
// that ends their transactions, the client directory holds at most its ports per IP of that
// IP (the routers hold one client-address record for it) and no user (none was accepted).
TEST_F(RecordCleanupTest, ClientDirectoryStaysWithinItsBoundForPortsOfOneIp) {
  const int cap = ClientDirectory::kPortsPerIp;
  for (const int n : {1, cap, cap + 1, 500}) {
    SCOPED_TRACE(n);
    Clients().Clear();
    for (int i = 0; i < n; ++i) {
      SipRequestSpec reg;
      reg.method = "REGISTER";
      reg.callId = "reg-" + std::to_string(n) + "-" + std::to_string(i);
      reg.fromUser = reg.toUser = "u" + std::to_string(i);
      reg.clientIp = "127.0.0.9";
      reg.clientPort = 20000 + i;
      reg.branch = "z9hG4bK-" + reg.callId;
      Inject(reg.clientIp, reg.clientPort, SipRequest(reg));
    }
    Advance(kShort + 1000);
    RouterTestPeer::Cleanup(R()).StartFullPeriod(GetTick() - 900001);
    RouterTestPeer::CleanupSlice(R());
    EXPECT_EQ(0, R().Tables().Transactions().Count());
    EXPECT_EQ(1, R().Tables().ClientIps().Count());
    EXPECT_EQ(std::min(n, cap), Clients().AddressCount());
    EXPECT_EQ(0, Clients().UserCount());
    // The newest ports are the ones kept.
    EXPECT_TRUE(Clients().FindAddress("127.0.0.9", 20000 + n - 1));
    EXPECT_EQ(n <= cap, Clients().FindAddress("127.0.0.9", 20000));
  }
  Clients().Clear();
}

// The full clean-up runs every 15 minutes, or sooner while a server was marked bad within
// half an evaluation period (serverstatival is 1 s here).
TEST_F(RecordCleanupTest, FullCleanupCadence) {
  struct Case {
    uint32_t sinceFull;
    int64_t badMarkAgo;  // -1: never
    int memoryMb;
    bool full;
  };
  const Case cases[] = {
      {899000, -1, 0, false}, {900000, -1, 0, true},  {1000, 400, 0, true},
      {1000, 600, 0, false},  {1000, -1, 1500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sinceFull);
    SCOPED_TRACE(c.badMarkAgo);
    Cmn().MemoryMb = c.memoryMb;
    Cmn().LastBadMarkTick = c.badMarkAgo < 0 ? 0 : GetTick() - static_cast<uint32_t>(c.badMarkAgo);
    const uint32_t before = GetTick() - c.sinceFull;
    RouterTestPeer::Cleanup(R()).StartFullPeriod(before);
    const int skips = CountLog("EVENT,skip full cleanup");
    RouterTestPeer::CleanupSlice(R());
    EXPECT_EQ(RouterTestPeer::Cleanup(R()).LastFullCleanupTick() != before, c.full);
    EXPECT_EQ(CountLog("EVENT,skip full cleanup") - skips, c.full ? 0 : 1);
  }
}

// Client-address and user records age out after K, and faster while their server is in
// trouble: Bad after 60 s, Lowest after K/10, Lower after K/4.
TEST_F(RecordCleanupTest, RecordsAgeFasterOnATroubledServer) {
  Cfg().keeptransaction = 1000000;
  struct Case {
    int status;
    uint32_t age;
    bool erased;
  };
  const Case cases[] = {
      {ServerStatus::OK, 999000, false},     {ServerStatus::OK, 1001000, true},
      {ServerStatus::Lower, 249000, false},  {ServerStatus::Lower, 251000, true},
      {ServerStatus::Lowest, 99000, false},  {ServerStatus::Lowest, 101000, true},
      {ServerStatus::Bad, 59000, false},     {ServerStatus::Bad, 61000, true},
      {ServerStatus::Disabled, 61000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.age);
    Srv(0)->ServerStatus = c.status;
    Router& r = R();
    HIP* ip = RouterTestPeer::ClientIps(r).FindOrCreate(Ex("127.0.0.3"));
    ip->Upstream = Srv(0);
    ip->LastUsedTick = GetTick() - c.age;
    HUser* u = RouterTestPeer::Users(r).FindOrCreate(Ex("alice"));
    u->Upstream = Srv(0);
    u->LastUsedTick = GetTick() - c.age;
    RouterTestPeer::Cleanup(r).StartFullPeriod(GetTick() - 900001);
    RouterTestPeer::CleanupSlice(r);
    EXPECT_EQ(r.Tables().ClientIps().Find(Ex("127.0.0.3")) == nullptr, c.erased);
    EXPECT_EQ(r.Tables().Users().Find(Ex("alice")) == nullptr, c.erased);
  }
  Srv(0)->ServerStatus = ServerStatus::OK;
  EXPECT_TRUE(HasLog("EVENT,deleted 1/0 old ip and 1/0 old user in "));
}

// A big run is cut into slices: one call works for a bounded time and leaves the rest to the
// router loop, which runs a slice after each pass until the run is done. Records made
// between slices are judged by the same rules; the summary lines come once, with the totals.
TEST_F(RecordCleanupTest, BigTablesAreCleanedInSlices) {
  Router& r = R();
  Cfg().keeptransaction = 1000000;
  const int expired = 60000;
  for (int i = 0; i < expired; ++i) {
    HUser* u = RouterTestPeer::Users(r).FindOrCreate(Ex("gone" + std::to_string(i)));
    u->Upstream = Srv(0);
    u->LastUsedTick = GetTick() - 2000000;
  }
  HUser* fresh = RouterTestPeer::Users(r).FindOrCreate(Ex("fresh"));
  fresh->Upstream = Srv(0);
  fresh->LastUsedTick = GetTick();
  RouterTestPeer::Cleanup(r).StartFullPeriod(GetTick() - 900001);

  const auto start = std::chrono::steady_clock::now();
  RouterTestPeer::CleanupSlice(r);
  const auto slice = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(RouterTestPeer::Cleanup(r).Pending()) << "60,000 erases fit in one slice";
  EXPECT_GT(r.Tables().Users().Count(), 1);
  // The budget is 5 ms; a loaded machine may stretch a slice, never by this much.
  EXPECT_LT(slice, std::chrono::milliseconds(400));

  // Made between slices: an expired one goes, a live one stays.
  HUser* late = RouterTestPeer::Users(r).FindOrCreate(Ex("late-gone"));
  late->Upstream = Srv(0);
  late->LastUsedTick = GetTick() - 2000000;
  RouterTestPeer::Users(r).FindOrCreate(Ex("late-live"))->LastUsedTick = GetTick();

  // The loop comes back at once while slices are left.
  int passes = 0;
  while (RouterTestPeer::Cleanup(r).Pending() && passes < 100000) {
    const Router::PassResult pass = r.RunPass();
    if (RouterTestPeer::Cleanup(r).Pending()) {
      EXPECT_EQ(pass, Router::PassResult::Processed);
    }
    ++passes;
  }
  EXPECT_FALSE(RouterTestPeer::Cleanup(r).Pending());
  EXPECT_GT(passes, 1);
  EXPECT_EQ(r.Tables().Users().Count(), 2);
  EXPECT_NE(r.Tables().Users().Find(Ex("fresh")), nullptr);
  EXPECT_NE(r.Tables().Users().Find(Ex("late-live")), nullptr);
  EXPECT_EQ(CountLog("old ip and " + std::to_string(expired + 1) + "/2 old user in "), 1);
  EXPECT_EQ(CountLog(" old user in "), 1);
  EXPECT_EQ(r.RunPass(), Router::PassResult::Idle);
}

// Routing by client address: 1 becomes 7 once as many addresses were recent (used within
// 15 minutes) as servers are above Bad, and 7 goes back to 1 when fewer are.
TEST_F(RecordCleanupTest, RoutingByClientAddressFollowsRecentAddresses) {
  Router& r = R();
  RouterTestPeer::ServersAboveBad(r) = 2;
  Cfg().clientiproute = 1;
  auto full = [&] {
    RouterTestPeer::Cleanup(r).StartFullPeriod(GetTick() - 900001);
    RouterTestPeer::CleanupSlice(r);
  };
  RouterTestPeer::ClientIps(r).FindOrCreate(Ex("127.0.0.3"));
  full();
  EXPECT_EQ(Cfg().clientiproute, 1);
  RouterTestPeer::ClientIps(r).FindOrCreate(Ex("127.0.0.4"));
  RouterTestPeer::ClientIps(r).FindOrCreate(Ex("127.0.0.5"))->LastUsedTick = GetTick() - 900000;  // not recent
  full();
  EXPECT_EQ(Cfg().clientiproute, 7);
  EXPECT_TRUE(
      HasLog("EVENT, turn on routing by ip because hip count is 2/3 and we have 2 "
             "usable servers"));

  r.Tables().ClientIps().Find(Ex("127.0.0.4"))->LastUsedTick = GetTick() - 900000;
  full();
  EXPECT_EQ(Cfg().clientiproute, 1);
  EXPECT_TRUE(
      HasLog("EVENT, turn off routing by ip because few multiple hip count is 1/3 and "
             "we have 2 usable servers"));

  // Values other than 1 and 7 are the settings' and the routing's.
  Cfg().clientiproute = 6;
  RouterTestPeer::ClientIps(r).FindOrCreate(Ex("127.0.0.6"));
  r.Tables().ClientIps().Find(Ex("127.0.0.4"))->LastUsedTick = GetTick();
  full();
  EXPECT_EQ(Cfg().clientiproute, 6);
}

// Through the routing: an INVITE that no server answers is ended after 2 x S by the clean-up
// that the router loop runs on an idle pass; the client and the chosen server get the BYE.
TEST_F(RecordCleanupTest, RoutedInviteWithoutAnswerIsEnded) {
  qentest::SipRequestSpec spec;
  spec.callId = "routed-invite@client";
  spec.clientIp = ClientIp(0);
  spec.clientPort = Client(0).port();
  ASSERT_EQ(Inject(spec.clientIp, spec.clientPort, qentest::SipRequest(spec)), 1);
  std::string invite;
  const int server = WhichServerReceives(&invite);
  ASSERT_GE(server, 0);
  HTransaction* t = R().Tables().Transactions().Find(Ex(spec.callId));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->State, TransactionState::CallSetup);

  Advance(2 * kShort + 1000);
  EXPECT_EQ(R().RunPass(), Router::PassResult::Idle);
  auto toClient = Collect(Client(0), milliseconds(1000));
  auto toServer = Collect(Upstream(server), milliseconds(1000));
  ASSERT_EQ(toClient[spec.callId].size(), 1u);
  ASSERT_EQ(toServer[spec.callId].size(), 1u);
  EXPECT_EQ(qentest::SipHeader(toServer[spec.callId][0], "CSeq"), "99999 BYE");
  EXPECT_EQ(SplitBranch(toClient[spec.callId][0]).second, ExpectedBye(spec.callId));
  EXPECT_EQ(R().Tables().Transactions().Find(Ex(spec.callId))->State, TransactionState::CallDisconnected);
}

// Through the routing: a client that registers again and again (a new Call-ID each time) is
// kept on its server without a server choice, yet its transactions leave once they are
// older than S: the router loop runs the clean-up, so the table shrinks back every round.
TEST_F(RecordCleanupTest, TransactionTableShrinksBackWithStickyTraffic) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 40; ++i) {
      qentest::SipRequestSpec spec;
      spec.method = "REGISTER";
      spec.toUser = spec.fromUser;
      spec.callId = "reg-" + std::to_string(round) + "-" + std::to_string(i) + "@client";
      spec.branch = "z9hG4bK-reg-" + std::to_string(round) + "-" + std::to_string(i);
      spec.clientIp = ClientIp(0);
      spec.clientPort = Client(0).port();
      ASSERT_EQ(Inject(spec.clientIp, spec.clientPort, qentest::SipRequest(spec)), 1);
    }
    EXPECT_EQ(R().Tables().Transactions().Count(), 40);
    Advance(kShort + 1000);
    R().RunPass();
    EXPECT_EQ(R().Tables().Transactions().Count(), 0);
    DrainPeers();
  }
}


// Calls that began before the server's statistics were reset (its recovery) and that the
// clean-up ends afterwards are not counted in the fresh statistics: an unanswered call from
// before the recovery would otherwise close a window with no answer at all.
TEST_F(RecordCleanupTest, CallsFromBeforeARecoveryDoNotCountInTheFreshStatistics) {
  Server* srv = Srv(0);
  Shape ringing{TransactionState::CallSetup, 0, 0, 0, 0};
  Add("before@client", ringing);
  Advance(1000);
  srv->ResetStats();  // the recovery
  srv->CurrentCalls = 1;
  Advance(1000);
  Add("after@client", ringing);
  const uint32_t finished = srv->FinishedCalls;

  Advance(2 * kShort + 1000);
  RouterTestPeer::CleanupSlice(R());
  EXPECT_EQ(R().Tables().Transactions().Find(Ex("before@client"))->State, TransactionState::CallDisconnected);
  EXPECT_EQ(R().Tables().Transactions().Find(Ex("after@client"))->State, TransactionState::CallDisconnected);
  EXPECT_EQ(srv->EndedCalls, 1u) << "only the call made after the recovery";
  EXPECT_EQ(srv->CurrentCalls, 0u);
  EXPECT_EQ(srv->FinishedCalls - finished, 2u) << "the lifetime count takes both";
}

}  // namespace

// A released router (reset, replacement) takes its calls in progress out of the counters: no
// later message ends them, so left in they would count forever and steer the server choice.
TEST_F(RecordCleanupTest, ReleasedRouterTakesItsCallsOutOfTheCounters) {
  Common& cmn = Cmn();
  cmn.ActiveCalls = 5;  // 3 here, 2 on other routers
  cmn.ConnectedCalls = 2;
  Srv(0)->CurrentCalls = 3;
  Srv(1)->CurrentCalls = 1;
  Add("setup@client", Shape{TransactionState::CallSetup, 0});
  Add("connected@client", Shape{TransactionState::CallConnected, 0});
  Add("elsewhere@client", Shape{TransactionState::CallConnected, 1});
  Add("ended@client", Shape{TransactionState::CallDisconnected, 0});
  Add("register@client", Shape{TransactionState::Register, 1});

  R().ReleaseResources();

  EXPECT_EQ(cmn.ActiveCalls.load(), 2u);
  EXPECT_EQ(cmn.ConnectedCalls.load(), 0u);
  EXPECT_EQ(Srv(0)->CurrentCalls, 1u);
  EXPECT_EQ(Srv(1)->CurrentCalls, 0u);
  EXPECT_TRUE(HasLog("EVENT,router released with calls in progress: 3"));
}
