// Server choice: the usable list (weights, priority filter, "grab all", the stability level),
// the keep rule, the candidate draws (weighted random, least relative load with Bad and
// Disabled servers passed over), the refresh rule inside the choice and in the router loop,
// and the decision table between the old server and the candidate.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "router/Router.h"
#include "support/RouterFixture.h"
#include "support/RouterTestPeer.h"

namespace {

using qentest::RouterFixture;
using qentest::RouterServerSpec;

// The fields of a server that the choice reads.
struct ServerShape {
  int status = ServerStatus::OK;
  int weight3 = 50;
  int priority = 1;
  uint32_t periodCalls = 0;
  uint32_t currentCalls = 0;
  bool silent = false;
};

class ServerChoiceTest : public RouterFixture {
 protected:
  ServerChoiceTest() { serverSpecs.assign(4, RouterServerSpec{}); }

  void SetUp() override {
    RouterFixture::SetUp();
    Cmn().MinPriority = 0;
    Cfg().agressivelb = 0;
    Cfg().ccallsperservertresholdmax = 1000;
    RouterTestPeer::Choice(R()).SeedRandom(12345);
    kept_ = Cmn().SrvChooseKept.load();
    made_ = Cmn().SrvChooseNew.load();
  }
  void TearDown() override {
    Cmn().MinPriority = 0;
    Cfg().agressivelb = 0;
    RouterFixture::TearDown();
  }

  void Shape(int i, const ServerShape& s) {
    Server* srv = Srv(i);
    srv->ServerStatus = s.status;
    srv->Weight3 = s.weight3;
    srv->Priority = s.priority;
    srv->PeriodCalls = s.periodCalls;
    srv->CurrentCalls = s.currentCalls;
    srv->Silent = s.silent;
    srv->CanKeepTransaction = CanKeepTransaction::Yes;
    srv->RecoveredTick = 0;
    srv->BelowOkTick = 0;
    srv->BelowLowerTick = 0;
    srv->BelowLowestTick = 0;
  }

  // How often each server stands in the usable list.
  std::map<int, int> Entries() {
    std::map<int, int> out;
    TListEx* list = &RouterTestPeer::UsableServers(R());
    for (int i = 0; i < list->Count(); ++i) {
      for (int s = 0; s < ServerCount(); ++s) {
        if (list->Item(i) == Srv(s)) ++out[s];
      }
    }
    return out;
  }

  // The usable list holds exactly these servers (once each) and is not due for a refresh.
  void ListOnly(const std::vector<int>& servers) {
    Router& r = R();
    MessageContext m;
    RouterTestPeer::UsableServers(r).Reset();
    for (int s : servers) RouterTestPeer::UsableServers(r).Add(Srv(s));
    r.RefreshRequested = 0;
    RouterTestPeer::Choice(r).StartRefresh(GetTick());
  }

  std::string Addr(int i) {
    return "127.0.0.1:" + std::to_string(static_cast<int>(Srv(i)->Port));
  }

  int IndexOf(const Server* s) {
    for (int i = 0; i < ServerCount(); ++i) {
      if (Srv(i) == s) return i;
    }
    return -1;
  }

  int32_t kept_ = 0;
  int32_t made_ = 0;
};

// --- the usable list ---

struct ListCase {
  const char* name;
  int agressivelb;
  int minPriority;
  std::vector<ServerShape> servers;  // four servers
  std::map<int, int> entries;        // server -> entries in the list
  int considered;
  int aboveBad;
  int level;
  bool grabAll;
};

TEST_F(ServerChoiceTest, UsableListTable) {
  using S = ServerShape;
  const int OK = ServerStatus::OK, Best = ServerStatus::Best, Lower = ServerStatus::Lower,
            Lowest = ServerStatus::Lowest, Bad = ServerStatus::Bad,
            Disabled = ServerStatus::Disabled;
  const ListCase cases[] = {
      {"weights", 0, 0, {S{OK, 3}, S{OK, 1}, S{OK, 0}, S{OK, -2}}, {{0, 3}, {1, 1}}, 4, 4, 4,
       false},
      {"every status entered", 0, 0, {S{Disabled, 2}, S{Bad, 2}, S{Lowest, 1}, S{Best, 1}},
       {{0, 2}, {1, 2}, {2, 1}, {3, 1}}, 4, 2, 3, false},
      {"least load: once each", 1, 0, {S{OK, 3}, S{OK, 0}, S{Bad, 7}, S{Lower, 1}},
       {{0, 1}, {1, 1}, {2, 1}, {3, 1}}, 4, 3, 4, false},
      {"priority filter", 0, 2, {S{OK, 1, 1}, S{OK, 1, 2}, S{Lower, 1, 3}, S{OK, 1, 0}},
       {{1, 1}, {2, 1}}, 2, 2, 4, false},
      {"levels 4 4 3 1", 0, 0, {S{OK, 1}, S{Best, 1}, S{Lower, 1}, S{Bad, 1}},
       {{0, 1}, {1, 1}, {2, 1}, {3, 1}}, 4, 3, 4, false},
      {"levels 4 3 3 1", 0, 0, {S{OK, 1}, S{Lower, 1}, S{Lower, 1}, S{Bad, 1}},
       {{0, 1}, {1, 1}, {2, 1}, {3, 1}}, 4, 3, 3, false},
      {"levels 3 2 2 0", 0, 0, {S{Lower, 1}, S{Lowest, 1}, S{Lowest, 1}, S{Disabled, 1}},
       {{0, 1}, {1, 1}, {2, 1}, {3, 1}}, 4, 3, 2, false},
      {"levels 2 1 1 1", 0, 0, {S{Lowest, 1}, S{Bad, 1}, S{Bad, 1}, S{Bad, 1}},
       {{0, 1}, {1, 1}, {2, 1}, {3, 1}}, 4, 1, 1, false},
      {"grab all above every priority", 0, 9, {S{OK, 2, 1}, S{OK, 1, 2}, S{Bad, 1, 3}, S{OK, 0}},
       {{0, 2}, {1, 1}, {2, 1}}, 4, 3, 1, true},
      // The counts of the grab-all pass go on from the first pass.
      {"grab all of weightless servers", 0, 0, {S{OK, 0}, S{OK, 0}, S{Bad, 0}, S{OK, 0}}, {},
       8, 6, 4, true},
  };
  Router& r = R();
  MessageContext m;
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 4; ++i) Shape(i, c.servers[i]);
    Cfg().agressivelb = c.agressivelb;
    Cmn().MinPriority = c.minPriority;
    const int grabbed = CountLog("ERROR,no good servers 4. grab all");
    RouterTestPeer::Refresh(r);
    EXPECT_EQ(Entries(), c.entries);
    EXPECT_EQ(RouterTestPeer::Choice(r).ServersConsidered(), c.considered);
    EXPECT_EQ(RouterTestPeer::Choice(r).ServersAboveBad(), c.aboveBad);
    EXPECT_EQ(Cmn().ServersConsidered.load(), c.considered);
    EXPECT_EQ(Cmn().ServersAboveBad.load(), c.aboveBad);
    EXPECT_EQ(RouterTestPeer::Choice(r).UsableLevel(), c.level);
    EXPECT_EQ(CountLog("ERROR,no good servers 4. grab all"), grabbed + (c.grabAll ? 1 : 0));
  }
}

TEST_F(ServerChoiceTest, RecentTroubleLowersTheLevel) {
  // Four OK servers, two of which left a lower status a minute ago: they count at level 1
  // (recently below Lowest) and 3 (recently below OK); two of four at level 4 still make 4,
  // one of four does not.
  for (int i = 0; i < 4; ++i) Shape(i, ServerShape{});
  const uint32_t now = GetTick();
  Srv(0)->BelowLowestTick = now - 60000;
  Srv(1)->BelowOkTick = now - 60000;
  RouterTestPeer::Refresh(R());
  EXPECT_EQ(RouterTestPeer::Choice(R()).UsableLevel(), 4);
  Srv(2)->BelowOkTick = now - 60000;
  RouterTestPeer::Refresh(R());
  EXPECT_EQ(RouterTestPeer::Choice(R()).UsableLevel(), 3);
}

// --- the keep rule ---

TEST_F(ServerChoiceTest, StickyServerIsKeptWithoutChoosing) {
  for (int i = 0; i < 4; ++i) Shape(i, ServerShape{});
  Router& r = R();
  MessageContext m;
  RouterTestPeer::Refresh(r);
  HTransaction* t = RouterTestPeer::Transactions(r).FindOrCreate("keep-1");

  struct Case {
    const char* name;
    ::MessageType type;
    HTransaction* transaction;
    TransactionState state;
    int keptDelta;
  };
  const Case cases[] = {
      {"new call", ::MessageType::INVITE, nullptr, TransactionState::Newunknown, 1},
      {"invite on a registration", ::MessageType::INVITE, t, TransactionState::Register, 1},
      {"re-invite", ::MessageType::INVITE, t, TransactionState::CallConnected, 0},
      {"bye", ::MessageType::BYE, nullptr, TransactionState::Newunknown, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t kept = Cmn().SrvChooseKept.load();
    const int32_t made = Cmn().SrvChooseNew.load();
    t->State = c.state;
    m.CurTransaction = c.transaction;
    m.MessageType = c.type;
    m.CurServer = Srv(2);
    m.OfClient.Sticky = true;
    RouterTestPeer::Client(r).ChooseServer(m, false);
    EXPECT_EQ(m.CurServer, Srv(2));
    EXPECT_EQ(Cmn().SrvChooseKept.load(), kept + c.keptDelta);
    EXPECT_EQ(Cmn().SrvChooseNew.load(), made);
  }
  m.CurTransaction = nullptr;
}

TEST_F(ServerChoiceTest, ForceOrLeastLoadModeChoosesAgainForAStickyServer) {
  for (int i = 0; i < 4; ++i) Shape(i, ServerShape{});
  Router& r = R();
  MessageContext m;
  m.MessageType = ::MessageType::INVITE;
  m.CurTransaction = nullptr;
  // The candidate is server 1 (the only listed one) with the same status and fewer calls.
  Srv(2)->PeriodCalls = 10;
  Srv(2)->CurrentCalls = 10;
  ListOnly({1});
  m.CurServer = Srv(2);
  m.OfClient.Sticky = true;
  RouterTestPeer::Client(r).ChooseServer(m, true);
  EXPECT_EQ(m.CurServer, Srv(1));
  EXPECT_EQ(Cmn().SrvChooseNew.load(), made_ + 1);
  EXPECT_EQ(Cmn().SrvChooseKept.load(), kept_);

  Cfg().agressivelb = 1;
  m.CurServer = Srv(2);
  RouterTestPeer::Client(r).ChooseServer(m, false);
  EXPECT_EQ(m.CurServer, Srv(1));
  EXPECT_EQ(Cmn().SrvChooseNew.load(), made_ + 2);
}

// --- candidates ---

TEST_F(ServerChoiceTest, WeightedDrawFollowsTheComputedWeights) {
  Shape(0, ServerShape{ServerStatus::OK, 30});
  Shape(1, ServerShape{ServerStatus::OK, 10});
  Shape(2, ServerShape{ServerStatus::OK, 0});
  Shape(3, ServerShape{ServerStatus::Bad, 20});
  Router& r = R();
  MessageContext m;
  RouterTestPeer::Refresh(r);
  ASSERT_EQ(r.Tables().UsableServers().Count(), 60);
  m.MessageType = ::MessageType::INVITE;
  m.OfClient.Sticky = false;
  const int draws = 60000;
  std::map<int, int> hits;
  Cfg().loglevel = 4;  // no decision lines for the draws
  for (int i = 0; i < draws; ++i) {
    m.CurServer = nullptr;
    RouterTestPeer::Client(r).ChooseServer(m, false);
    ++hits[IndexOf(m.CurServer)];
  }
  Cfg().loglevel = 9;
  EXPECT_EQ(Cmn().SrvChooseNew.load(), made_ + draws);
  EXPECT_EQ(hits.count(2), 0u);
  EXPECT_EQ(hits.count(-1), 0u);
  // Expected shares 1/2, 1/6, 1/3; the bounds lie far outside the spread of 60,000 draws.
  EXPECT_NEAR(hits[0] / double(draws), 0.5, 0.02);
  EXPECT_NEAR(hits[1] / double(draws), 1.0 / 6, 0.02);
  EXPECT_NEAR(hits[3] / double(draws), 1.0 / 3, 0.02);
}

TEST_F(ServerChoiceTest, RoutersDrawTheirOwnSequences) {
  for (int i = 0; i < 4; ++i) Shape(i, ServerShape{});
  Router& r = R();
  MessageContext m;
  std::vector<int> a, b, c;
  RouterTestPeer::Choice(r).SeedRandom(7);
  for (int i = 0; i < 50; ++i) a.push_back(RouterTestPeer::Choice(r).NextRandom());
  RouterTestPeer::Choice(r).SeedRandom(8);
  for (int i = 0; i < 50; ++i) b.push_back(RouterTestPeer::Choice(r).NextRandom());
  RouterTestPeer::Choice(r).SeedRandom(7);
  for (int i = 0; i < 50; ++i) c.push_back(RouterTestPeer::Choice(r).NextRandom());
  EXPECT_EQ(a, c);
  EXPECT_NE(a, b);
  for (int v : a) {
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 32767);
  }
  // Unseeded routers seed themselves apart.
  Router x;
  Router y;
  std::vector<int> xs, ys;
  for (int i = 0; i < 20; ++i) {
    xs.push_back(RouterTestPeer::Choice(x).NextRandom());
    ys.push_back(RouterTestPeer::Choice(y).NextRandom());
  }
  EXPECT_NE(xs, ys);
}

struct LoadCase {
  const char* name;
  std::vector<ServerShape> servers;  // the list, in order
  int candidate;                     // index into servers
};

TEST_F(ServerChoiceTest, LeastRelativeLoadTable) {
  using S = ServerShape;
  const int OK = ServerStatus::OK, Best = ServerStatus::Best, Lower = ServerStatus::Lower,
            Lowest = ServerStatus::Lowest, Bad = ServerStatus::Bad,
            Disabled = ServerStatus::Disabled;
  const LoadCase cases[] = {
      // 10 / 10 = 1 against 3 x 2 / 10 = 0.
      {"lower status, fewer calls", {S{OK, 10, 1, 10}, S{Lower, 10, 1, 3}}, 1},
      // 9 x 0.9 = 8.1 -> 8, / 3 = 2 against 2 / 1 = 2: the first of equal loads.
      {"best truncated", {S{Best, 3, 1, 9}, S{OK, 1, 1, 2}}, 0},
      {"best truncated, later", {S{OK, 1, 1, 2}, S{Best, 3, 1, 9}}, 0},
      // 3 x 4 = 12 against 13, 12 and 11 calls.
      {"lowest weighs four", {S{Lowest, 1, 1, 3}, S{OK, 1, 1, 13}}, 0},
      {"lowest weighs four, equal", {S{Lowest, 1, 1, 3}, S{OK, 1, 1, 12}}, 0},
      {"lowest weighs four, fewer", {S{Lowest, 1, 1, 3}, S{OK, 1, 1, 12}, S{OK, 1, 1, 11}}, 2},
      {"weight 0 divides by nothing", {S{OK, 0, 1, 5}, S{OK, 2, 1, 12}}, 0},
      // An idle Disabled or Bad server would otherwise win every call.
      {"idle disabled passed over", {S{Disabled, 1, 1, 0}, S{OK, 10, 1, 50}}, 1},
      {"idle bad passed over", {S{Bad, 1, 1, 0}, S{Lower, 1, 1, 70}, S{Lowest, 1, 1, 40}}, 1},
      {"only bad and disabled", {S{Bad, 1, 1, 1}, S{Disabled, 1, 1, 0}}, 1},
      {"only bad and disabled, loads", {S{Bad, 1, 1, 1}, S{Disabled, 1, 1, 1}}, 0},
      // A silent server is passed over while one answers, and does not count above Bad.
      {"idle silent passed over", {S{OK, 10, 1, 0, 0, true}, S{Bad, 10, 1, 50}}, 1},
      {"only silent servers", {S{OK, 10, 1, 20, 0, true}, S{Lower, 10, 1, 5, 0, true}}, 1},
  };
  Cfg().agressivelb = 1;
  Router& r = R();
  MessageContext m;
  m.MessageType = ::MessageType::INVITE;
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> list;
    for (size_t i = 0; i < c.servers.size(); ++i) {
      Shape(static_cast<int>(i), c.servers[i]);
      list.push_back(static_cast<int>(i));
    }
    ListOnly(list);
    m.CurServer = nullptr;
    m.OfClient.Sticky = false;
    RouterTestPeer::Client(r).ChooseServer(m, false);
    EXPECT_EQ(IndexOf(m.CurServer), c.candidate);
  }
}

// --- refresh ---

TEST_F(ServerChoiceTest, RefreshOnRequestOrAgeInsideTheChoice) {
  for (int i = 0; i < 4; ++i) Shape(i, ServerShape{ServerStatus::OK, 1});
  Router& r = R();
  MessageContext m;
  const uint32_t period = Cfg().serverstatival;
  m.MessageType = ::MessageType::REGISTER;
  m.OfClient.Sticky = false;

  // Requested: the list is rebuilt, the request cleared, the tick stamped.
  ListOnly({0});
  r.RefreshRequested = 1;
  Clock().Advance(5);
  m.CurServer = nullptr;
  RouterTestPeer::Client(r).ChooseServer(m, false);
  EXPECT_EQ(r.RefreshRequested.load(), 0);
  EXPECT_EQ(RouterTestPeer::Choice(r).LastRefreshTick(), GetTick());
  EXPECT_EQ(r.Tables().UsableServers().Count(), 4);
  // The candidate was drawn from the list as it stood before.
  EXPECT_EQ(m.CurServer, Srv(0));

  // Exactly three periods old: not yet; one millisecond more: rebuilt.
  ListOnly({1});
  const uint32_t stamped = RouterTestPeer::Choice(r).LastRefreshTick();
  Clock().Advance(3ull * period);
  RouterTestPeer::Client(r).ChooseServer(m, false);
  EXPECT_EQ(r.Tables().UsableServers().Count(), 1);
  EXPECT_EQ(RouterTestPeer::Choice(r).LastRefreshTick(), stamped);
  Clock().Advance(1);
  RouterTestPeer::Client(r).ChooseServer(m, false);
  EXPECT_EQ(r.Tables().UsableServers().Count(), 4);
  EXPECT_EQ(RouterTestPeer::Choice(r).LastRefreshTick(), GetTick());

  // An empty list before the refresh: the candidate comes from the new list.
  for (int i = 1; i < 4; ++i) Srv(i)->Weight3 = 0;
  ListOnly({});
  r.RefreshRequested = 1;
  m.CurServer = nullptr;
  RouterTestPeer::Client(r).ChooseServer(m, false);
  EXPECT_EQ(m.CurServer, Srv(0));
  EXPECT_EQ(Entries(), (std::map<int, int>{{0, 1}}));
}

TEST_F(ServerChoiceTest, RouterLoopRefreshesAStickyOnlyRouter) {
  // A router whose traffic never reaches the choice still rebuilds its list (and cleans up)
  // after each batch or idle pass once a refresh is due.
  for (int i = 0; i < 4; ++i) Shape(i, ServerShape{ServerStatus::OK, 2});
  Router& r = R();
  MessageContext m;
  ListOnly({3});
  EXPECT_EQ(r.ProcessOneBatch(), 0);  // idle pass, nothing due
  EXPECT_EQ(r.Tables().UsableServers().Count(), 1);
  r.RefreshRequested = 1;
  EXPECT_EQ(r.ProcessOneBatch(), 0);
  EXPECT_EQ(r.RefreshRequested.load(), 0);
  EXPECT_EQ(r.Tables().UsableServers().Count(), 8);

  ListOnly({3});
  Clock().Advance(3ull * Cfg().serverstatival + 1);
  EXPECT_EQ(r.RunPass(), Router::PassResult::Idle);
  EXPECT_EQ(r.Tables().UsableServers().Count(), 8);
  EXPECT_EQ(RouterTestPeer::Choice(r).LastRefreshTick(), GetTick());
}

TEST_F(ServerChoiceTest, NoServerToChooseFrom) {
  for (int i = 0; i < 4; ++i) Shape(i, ServerShape{});
  Router& r = R();
  MessageContext m;
  m.MessageType = ::MessageType::INVITE;
  m.OfClient.Sticky = false;
  ListOnly({});
  m.CurServer = nullptr;
  RouterTestPeer::Client(r).ChooseServer(m, false);
  EXPECT_EQ(m.CurServer, nullptr);
  EXPECT_EQ(CountLog("ERROR,no server to choose from [objinfo: Router 1 4402]"), 1);

  // An empty list keeps the message's own server.
  m.CurServer = Srv(1);
  RouterTestPeer::Client(r).ChooseServer(m, false);
  EXPECT_EQ(m.CurServer, Srv(1));
  EXPECT_EQ(CountLog("EVENT,choosen server is same " + Addr(1) + " [objinfo: Router 1 4401]"), 1);
}

// --- the decision between the old server and the candidate ---

struct DecisionCase {
  const char* name;
  int sticky;
  int agressivelb;
  ServerShape old;   // server 0
  ServerShape cand;  // server 1
  bool takesNew;
  const char* line;  // the reason in the log line
};

TEST_F(ServerChoiceTest, DecisionTable) {
  const int Best = ServerStatus::Best, OK = ServerStatus::OK, Lower = ServerStatus::Lower,
            Lowest = ServerStatus::Lowest, Bad = ServerStatus::Bad;
  // ServerShape{status, weight3, priority, periodCalls, currentCalls}; M is 1000.
  const DecisionCase cases[] = {
      {"3: sticky keeps a better status", 1, 0, {OK, 10, 1, 50, 999}, {Lower, 10, 1, 0, 0},
       false, "keep and better status"},
      {"3: sticky keeps while the candidate is crowded", 1, 0, {OK, 10, 1, 50, 2000},
       {Lower, 10, 1, 0, 1001}, false, "keep and better status"},
      {"7: not sticky, one level better", 0, 0, {OK, 10, 1, 50, 999}, {Lower, 10, 1, 0, 0},
       false, "better status"},
      {"8: sticky but crowded at the threshold", 1, 0, {OK, 10, 1, 0, 1000},
       {Lower, 10, 1, 0, 1000}, true, "lower status but old has too much calls"},
      {"8: the old server has too many calls", 1, 0, {OK, 10, 1, 0, 1200},
       {Lower, 10, 1, 0, 10}, true, "lower status but old has too much calls"},
      {"4: better candidate", 1, 0, {Lower, 10, 1, 0, 0}, {OK, 10, 1, 90, 999}, true,
       "better status"},
      {"4: better candidate, both crowded", 0, 0, {Lowest, 10, 1, 0, 1001},
       {Lower, 10, 1, 0, 5000}, true, "better status"},
      {"9: better candidate but crowded", 0, 0, {Lower, 10, 1, 0, 10}, {OK, 10, 1, 0, 1000},
       true, "equal status but dynamic decision"},
      {"6: much better candidate, crowded", 0, 0, {Lowest, 10, 1, 0, 10},
       {OK, 10, 1, 0, 1000}, true, "much better status"},
      {"5: much worse candidate", 0, 0, {Best, 10, 1, 0, 999}, {Lower, 10, 1, 0, 0}, false,
       "much better status"},
      {"5: sticky, crowded, much worse candidate", 1, 0, {OK, 10, 1, 0, 5000},
       {Bad, 10, 1, 0, 0}, false, "much better status"},
      {"10: fewer or equal calls stay", 0, 0, {OK, 10, 1, 5, 5}, {OK, 10, 1, 5, 5}, false,
       "equal status but dynamic decision"},
      {"10: more calls move", 0, 0, {OK, 10, 1, 6, 6}, {OK, 10, 1, 5, 5}, true,
       "equal status but dynamic decision"},
      {"10: more period calls, fewer current", 0, 0, {OK, 10, 1, 6, 4}, {OK, 10, 1, 5, 5},
       false, "equal status but dynamic decision"},
      {"10: sticky stays up to twice", 1, 0, {OK, 10, 1, 10, 99}, {OK, 10, 1, 5, 5}, false,
       "equal status but dynamic decision"},
      {"10: sticky beyond twice moves", 1, 0, {OK, 10, 1, 11, 11}, {OK, 10, 1, 5, 5}, true,
       "equal status but dynamic decision"},
      {"10: heavier candidate, half stays", 0, 0, {OK, 10, 1, 2, 9}, {OK, 20, 1, 4, 4}, false,
       "equal status but dynamic decision"},
      {"10: heavier candidate, more than half moves", 1, 0, {OK, 10, 1, 3, 3},
       {OK, 20, 1, 5, 5}, true, "equal status but dynamic decision"},
      {"10: heavier candidate counts as equal with agressivelb 2", 0, 2, {OK, 10, 1, 3, 3},
       {OK, 20, 1, 5, 5}, false, "equal status but dynamic decision"},
      // A silent server never wins over one that answers, whatever their statuses.
      {"a silent old server gives way", 1, 0, {OK, 10, 1, 0, 0, true}, {Bad, 10, 1, 90, 999},
       true, "old is silent"},
      {"a silent candidate does not win", 0, 0, {Bad, 10, 1, 90, 999}, {Best, 10, 1, 0, 0, true},
       false, "new is silent"},
      {"both silent: the status decides", 0, 0, {OK, 10, 1, 0, 0, true},
       {Lower, 10, 1, 0, 0, true}, false, "equal status but dynamic decision"},
  };
  Router& r = R();
  MessageContext m;
  m.MessageType = ::MessageType::INVITE;
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Shape(0, c.old);
    Shape(1, c.cand);
    Srv(0)->CanKeepTransaction = CanKeepTransaction::Maybe;
    Cfg().agressivelb = c.agressivelb;
    ListOnly({1});
    m.CurServer = Srv(0);
    m.OfClient.Sticky = c.sticky;
    std::string line;
    if (c.takesNew) {
      line = std::string("EVENT,choosen new server (") + c.line + ") " + Addr(1);
    } else {
      line = std::string("EVENT,choosen keep old server (") + c.line + ") " + Addr(0) + " " +
             std::string(Common::ServerStatusText(c.old.status).View()) + " Maybe";
    }
    line += " [objinfo: Router 1 4401]";
    const int before = CountLog(line);
    RouterTestPeer::Client(r).ChooseServer(m, true);
    EXPECT_EQ(m.CurServer, c.takesNew ? Srv(1) : Srv(0));
    EXPECT_EQ(CountLog(line), before + 1) << line;
  }

  // 1 and 2: the candidate is the old server; there is no old server.
  Shape(0, ServerShape{});
  ListOnly({0});
  m.CurServer = Srv(0);
  RouterTestPeer::Client(r).ChooseServer(m, true);
  EXPECT_EQ(m.CurServer, Srv(0));
  EXPECT_EQ(CountLog("EVENT,choosen server is same " + Addr(0) + " [objinfo: Router 1 4401]"), 1);
  m.CurServer = nullptr;
  RouterTestPeer::Client(r).ChooseServer(m, true);
  EXPECT_EQ(m.CurServer, Srv(0));
  EXPECT_EQ(
      CountLog("EVENT,choosen new server (no old) " + Addr(0) + " [objinfo: Router 1 4401]"), 1);
}

// A new call never goes to a server at its full-server limit (M calls in progress) while a
// listed server has room; it takes the one of the best status. A silent server, or one at Bad
// or below, is no way out; with every server full the decision stands.
TEST_F(ServerChoiceTest, FullServerTakesNoNewCall) {
  const int OK = ServerStatus::OK, Lower = ServerStatus::Lower, Bad = ServerStatus::Bad;
  struct FullCase {
    const char* name;
    ServerShape servers[3];  // server 0 is the old one
    bool silent1;
    int expected;  // -1: any server but 1
  };
  // ServerShape{status, weight3, priority, periodCalls, currentCalls}; M is 1000.
  const FullCase cases[] = {
      {"the one with room", {{OK, 10, 1, 0, 1000}, {OK, 10, 1, 50, 10}, {OK, 10, 1, 0, 1200}},
       false, 1},
      {"room of the best status",
       {{OK, 10, 1, 0, 1000}, {Lower, 10, 1, 0, 0}, {Bad, 10, 1, 0, 0}}, false, 1},
      {"a silent server is no way out",
       {{OK, 10, 1, 0, 1000}, {OK, 10, 1, 0, 0}, {OK, 10, 1, 0, 1000}}, true, -1},
      {"a bad server is no way out",
       {{OK, 10, 1, 0, 1000}, {Bad, 10, 1, 0, 0}, {OK, 10, 1, 0, 1001}}, false, -1},
  };
  Router& r = R();
  MessageContext m;
  for (const FullCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; ++i) Shape(i, c.servers[i]);
    Srv(1)->Silent = c.silent1;
    ListOnly({0, 1, 2});
    for (int round = 0; round < 8; ++round) {
      m.MessageType = ::MessageType::INVITE;
      m.CurServer = Srv(0);
      m.OfClient.Sticky = true;
      RouterTestPeer::Client(r).ChooseServer(m, true);
      ASSERT_NE(m.CurServer, nullptr);
      if (c.expected >= 0) {
        EXPECT_EQ(IndexOf(m.CurServer), c.expected);
      } else {
        EXPECT_NE(IndexOf(m.CurServer), 1);
      }
    }
    Srv(1)->Silent = false;
  }
  EXPECT_GT(CountLog("EVENT,choosen new server (old is full) " + Addr(1)), 0);

  // Without a limit nothing is full.
  Cfg().ccallsperservertresholdmax = 0;
  Shape(0, ServerShape{OK, 10, 1, 0, 100000});
  EXPECT_FALSE(ServerChoice::ServerFull(*Srv(0)));
  Cfg().ccallsperservertresholdmax = 1000;
  EXPECT_TRUE(ServerChoice::ServerFull(*Srv(0)));
}

}  // namespace
