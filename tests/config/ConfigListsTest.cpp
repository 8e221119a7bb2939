// Config: list sections, server sections (scan rules, record reuse, lookups) and the own
// address toward a server.
#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "platform/Profile.h"
#include "support/TestEnv.h"

namespace {

std::string S(const StringEx& s) { return std::string(s.View()); }

// The entries of a list snapshot, in list order.
std::vector<std::string> Entries(const ConfigList& list) {
  std::vector<std::string> out;
  auto snap = list.Get();
  if (!snap) return out;
  for (int i = 0; i < snap->Count(); ++i) out.push_back(S(snap->Strings(i)));
  return out;
}

using Strings = std::vector<std::string>;

// --- list sections (a Config of its own) ---

class ConfigListsTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void Reset() {
    cfg_ = std::make_unique<Config>(tmp_.File("qen.ini"));
    cfg_->ApplyProcessPriority = [](int) {};
  }
  void Load(const std::string& text) {
    qentest::WriteFile(tmp_.File("qen.ini"), text);
    plat::Profile::ForgetCache();
    cfg_->Load();
  }
  Config& C() { return *cfg_; }
  qentest::TempDir tmp_;
  std::unique_ptr<Config> cfg_;
};

TEST_F(ConfigListsTest, ScanEndsAtTheFourthMissInARow) {
  Load("[block_ip]\nip_0=10.0.0.1\nip_1=10.0.0.2\nip_3=10.0.0.4\n");
  EXPECT_EQ(Entries(C().BlockIpList), (Strings{"10.0.0.1", "10.0.0.2", "10.0.0.4"}));
  Load("[block_ip]\nip_0=10.0.0.1\nip_4=10.0.0.5\n");  // 1, 2, 3 missing: 4 still read
  EXPECT_EQ(Entries(C().BlockIpList), (Strings{"10.0.0.1", "10.0.0.5"}));
  Load("[block_ip]\nip_0=10.0.0.1\nip_5=10.0.0.6\n");  // 1..4 missing: ends before 5
  EXPECT_EQ(Entries(C().BlockIpList), (Strings{"10.0.0.1"}));
  Load("[block_ip]\nip_2=10.0.0.3\n");
  EXPECT_EQ(Entries(C().BlockIpList), (Strings{"10.0.0.3"}));
  Load("[block_ip]\nip_0=NULL\nip_1= // nothing\nip_2=10.0.0.3\n");  // empty values are misses
  EXPECT_EQ(Entries(C().BlockIpList), (Strings{"10.0.0.3"}));
}

TEST_F(ConfigListsTest, SortedCaseInsensitiveWithoutDuplicates) {
  Load(
      "[block_user]\nuser_0=Carol\nuser_1=alice\nuser_2=ALICE\nuser_3=bob\n"
      "[block_str]\nstr_0=friendly-scanner\nstr_1=sipvicious\n"
      "[portforward]\nforward_0=tcp:5061>127.0.0.1:5062\nforward_1=tcp:5001>127.0.0.1:5002\n"
      "forward_2=TCP:5001>127.0.0.1:5002\n");
  EXPECT_EQ(Entries(C().BlockUserList), (Strings{"alice", "bob", "Carol"}));
  EXPECT_TRUE(C().BlockUserList.Contains("BOB"));
  EXPECT_FALSE(C().BlockUserList.Contains("bo"));
  EXPECT_EQ(Entries(C().BlockStrList), (Strings{"friendly-scanner", "sipvicious"}));
  EXPECT_EQ(Entries(C().PortForwardList),
            (Strings{"tcp:5001>127.0.0.1:5002", "tcp:5061>127.0.0.1:5062"}));
}

TEST_F(ConfigListsTest, ListsExistOnceFilledAndAreRebuiltByEveryLoad) {
  Load("[settings]\n");
  EXPECT_FALSE(C().BlockUserList.Exists());
  Load("[block_user]\nuser_0=a\nuser_1=b\n");
  auto held = C().BlockUserList.Get();
  Load("[block_user]\nuser_0=b\n");
  EXPECT_EQ(Entries(C().BlockUserList), (Strings{"b"}));
  Load("[settings]\n");
  EXPECT_TRUE(C().BlockUserList.Exists());  // emptied, not dropped
  EXPECT_EQ(C().BlockUserList.Count(), 0);
  // A reader's snapshot outlives the reloads unchanged.
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Count(), 2);
  EXPECT_EQ(S(held->Strings(0)), "a");
  // A reader that keeps its own snapshot sees by the generation when to read again.
  const uint64_t generation = C().BlockUserList.Generation();
  EXPECT_EQ(C().BlockUserList.Generation(), generation);
  Load("[block_user]\nuser_0=c\n");
  EXPECT_NE(C().BlockUserList.Generation(), generation);
}

TEST_F(ConfigListsTest, FirstBlockedAddressFillsAnEmptyBlockip) {
  Load("[block_ip]\nip_0=10.0.0.9\nip_1=10.0.0.1\n");
  EXPECT_EQ(C().blockip.Str(), "10.0.0.9");  // file order, not sorted order
  Reset();
  Load("[settings]\nblockip=10.1.1.1\n[block_ip]\nip_0=10.0.0.9\n");
  EXPECT_EQ(C().blockip.Str(), "10.1.1.1");
  // A run-time value stays unless the file gives a new one.
  C().blockip = "10.2.2.2";
  Load("[block_ip]\nip_0=10.0.0.9\n");
  EXPECT_EQ(C().blockip.Str(), "10.2.2.2");
  C().blockip = "";
  Load("[settings]\nblockip=1.2\n[block_ip]\nip_0=10.0.0.9\n");
  EXPECT_EQ(C().blockip.Str(), "10.0.0.9");
}

TEST_F(ConfigListsTest, RewriteRules) {
  Load(
      "[stringrewrite]\n"
      "str_from_0=Alpha\nstr_to_0=one\n"
      "str_from_1=beta\nstr_to_1=NULL\n"
      "str_from_2=ALPHA\nstr_to_2=two\n"
      "str_from_3=gamma\n"
      "str_to_4=orphan\nstr_to_5=orphan\nstr_to_6=orphan\nstr_to_7=orphan\n"
      "str_from_8=late\nstr_to_8=x\n");
  auto list = C().RewriteList.Get();
  ASSERT_TRUE(list);
  EXPECT_EQ(Entries(C().RewriteList), (Strings{"Alpha", "beta", "gamma"}));
  auto text = [&](int i) { return S(*list->ObjectAs<StringEx>(i)); };
  EXPECT_EQ(text(0), "two");  // the later rule of the same from-text wins
  EXPECT_EQ(text(1), "");     // an empty replacement removes the text
  EXPECT_EQ(text(2), "");
  void* object = nullptr;
  EXPECT_TRUE(C().RewriteList.Find("GAMMA", &object));
  EXPECT_NE(object, nullptr);
}

TEST_F(ConfigListsTest, LoadWithServerlessFileCountsNoServers) {
  Load("[server0]\nport=5070\n[server1]\nip=\n");
  EXPECT_EQ(C().ServerList.Count(), 0);
  EXPECT_EQ(C().ServerKeys.Count(), 0);
  EXPECT_EQ(C().WeightScale, 100);
}

// --- server sections (the process-wide Config: servers open real loopback sockets) ---

class ConfigServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cfg().SetSettingsPathForTests(tmp_.File("qen.ini"));
    Cfg().ApplyProcessPriority = [](int) {};
    NextUpperPort = qentest::FreePort(2);
  }
  void TearDown() override {
    Cfg().Clear();
    Cfg().SetSettingsPathForTests(std::string(Common::ProgramFolder().View()) + "qen.ini");
  }
  // [settings]: the test's keys, then keys safe for sockets on loopback (the process-wide
  // object keeps values between tests), then the given sections.
  void Load(const std::string& sections, const std::string& settings = "") {
    qentest::WriteFile(tmp_.File("qen.ini"),
                       "[settings]\n" + settings +  // first key wins: the test's values
                           "alg_kelo=0\nquickstop=2\nupper_bindip=127.0.0.1\nbindip=127.0.0.1\n"
                           "socktimeout=100\nprocesspriority=0\ncheckfullserveraddr=1\n"
                           "savebadserverstate=0\nlocalip=NULL\nlocaldomain=NULL\n" +
                           sections);
    plat::Profile::ForgetCache();
    Cfg().Load();
  }
  static std::string Section(int n, const std::string& lines) {
    return "[server" + std::to_string(n) + "]\n" + lines;
  }
  static std::vector<int> Indexes() {
    std::vector<int> out;
    for (int i = 0; i < Cfg().ServerList.Count(); ++i) out.push_back(Cfg().ServerAt(i)->Idx);
    return out;
  }
  qentest::TempDir tmp_;
};

TEST_F(ConfigServersTest, ScanEndsAtThe21stEmptySectionInARow) {
  std::string file;
  for (int n = 0; n <= 3; ++n)
    file += Section(n, "ip=127.0.0.1\nport=" + std::to_string(6000 + n) + "\n");
  for (int n = 4; n <= 23; ++n) file += Section(n, "port=7000\n");  // sections without ip
  std::string with24 = file + Section(24, "ip=127.0.0.1\nport=6024\n");
  Load(with24 + Section(25, "ip=127.0.0.1\nport=6025\n"));
  EXPECT_EQ(Indexes(), (std::vector<int>{0, 1, 2, 3, 24, 25}));
  Cfg().Clear();
  Load(file + Section(25, "ip=127.0.0.1\nport=6025\n"));
  EXPECT_EQ(Indexes(), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(ConfigServersTest, PortsKeysAndWeightScale) {
  Load(Section(0, "ip=127.0.0.1\nport=0\n") + Section(1, "ip=127.0.0.2\nport=1\n") +
       Section(2, "ip=127.0.0.3\n") + Section(3, "ip=127.0.0.4\nport=2\n"));
  Strings ports;
  for (int i = 0; i < Cfg().ServerList.Count(); ++i)
    ports.push_back(std::to_string(Cfg().ServerAt(i)->Port));
  EXPECT_EQ(ports, (Strings{"5060", "5060", "5060", "2"}));
  EXPECT_EQ(Entries(Cfg().ServerKeys),
            (Strings{"127.0.0.1:5060", "127.0.0.2:5060", "127.0.0.3:5060", "127.0.0.4:2"}));
  EXPECT_EQ(Cfg().WeightScale, 100);
  EXPECT_TRUE(Common::IsServerAddressPort(5060, "127.0.0.2"));
  EXPECT_TRUE(Cfg().IsServerIp("127.0.0.4"));
  EXPECT_FALSE(Cfg().IsServerIp("127.0.0.5"));
}

TEST_F(ConfigServersTest, OneAddressTwoPorts) {
  const std::string sections =
      Section(0, "ip=127.0.0.1\nport=6000\n") + Section(1, "ip=127.0.0.1\nport=6001\n");
  Load(sections, "checkfullserveraddr=1\n");
  EXPECT_EQ(Entries(Cfg().ServerKeys), (Strings{"127.0.0.1:6000", "127.0.0.1:6001"}));
  EXPECT_EQ(Cfg().ServerList.Count(), 2);
  Cfg().Clear();
  Load(sections, "checkfullserveraddr=0\n");
  EXPECT_EQ(Entries(Cfg().ServerKeys), (Strings{"127.0.0.1"}));
  EXPECT_EQ(Cfg().ServerList.Count(), 2);
  EXPECT_EQ(Cfg().ServerAt(0)->Port, 6000);
  EXPECT_EQ(Cfg().ServerAt(1)->Port, 6001);
}

TEST_F(ConfigServersTest, FixedRoutes) {
  Load(Section(0,
               "ip=127.0.0.1\nfixroute_caller_ip_0=10.0.0.0\nfixroute_caller_ip_2=10.0.0.2\n"
               "fixroute_caller_ip_4=10.0.0.4\nfixroute_caller_ip_6=10.0.0.6\n"
               "fixroute_caller_ip_8=10.0.0.8\n") +
       Section(2,
               "ip=127.0.0.2\nfixroute_caller_user_0=alice\nfixroute_called_user_0=100\n"
               "fixroute_called_prefix_0=0049\nfixroute_caller_ip_0=10.9.9.9\n") +
       Section(5,
               "ip=127.0.0.3\nfixroute_caller_ip_0=10.9.9.9\nfixroute_called_prefix_0=0049\n"
               "fixroute_called_prefix_1=0044\n"));
  // Empty keys 1, 3, 5 and 7: the fourth empty key ends the scan, so 8 is not read.
  auto ips = Cfg().FixRouteCallerIpList.Get();
  ASSERT_TRUE(ips);
  EXPECT_EQ(Entries(Cfg().FixRouteCallerIpList),
            (Strings{"10.0.0.0", "10.0.0.2", "10.0.0.4", "10.0.0.6", "10.9.9.9"}));
  int at = 0;
  ASSERT_TRUE(ips->Find("10.9.9.9", at));
  EXPECT_EQ(ips->IntObject(at), 2);  // the earlier section keeps the entry
  ASSERT_TRUE(ips->Find("10.0.0.4", at));
  EXPECT_EQ(ips->IntObject(at), 0);
  void* object = nullptr;
  ASSERT_TRUE(Cfg().FixRouteCallerUserList.Find("ALICE", &object));
  EXPECT_EQ(reinterpret_cast<intptr_t>(object), 2);
  ASSERT_TRUE(Cfg().FixRouteCalledUserList.Find("100", &object));
  EXPECT_EQ(reinterpret_cast<intptr_t>(object), 2);
  auto prefixes = Cfg().FixRouteCalledPrefixList.Get();
  ASSERT_TRUE(prefixes);
  EXPECT_EQ(Entries(Cfg().FixRouteCalledPrefixList), (Strings{"0044", "0049"}));
  ASSERT_TRUE(prefixes->Find("0044", at));
  EXPECT_EQ(prefixes->IntObject(at), 5);
  ASSERT_TRUE(prefixes->Find("0049", at));
  EXPECT_EQ(prefixes->IntObject(at), 2);
  EXPECT_EQ(Cfg().FindServerByIndex(5), Cfg().ServerAt(2));
}

TEST_F(ConfigServersTest, ReloadReusesRecordsAndNeverRemovesOne) {
  Load(Section(0, "ip=127.0.0.1\nport=6000\n") + Section(1, "ip=127.0.0.2\nport=6000\n") +
       Section(2, "ip=127.0.0.3\nport=6000\n"));
  ASSERT_EQ(Cfg().ServerList.Count(), 3);
  Server* s0 = Cfg().ServerAt(0);
  Server* s1 = Cfg().ServerAt(1);
  Server* s2 = Cfg().ServerAt(2);
  LSocket* socket0 = s0->Socket.load();
  LSocket* socket1 = s1->Socket.load();
  ASSERT_NE(socket0, nullptr);
  int own0 = s0->OwnPort;
  EXPECT_GT(own0, 0);
  s0->PeriodRequests = 7;
  s1->PeriodRequests = 9;
  s0->ServerStatus = ServerStatus::Lowest;

  // server0 now names another address, server1 is gone, server2's address moved to server4.
  Load(Section(0, "ip=127.0.0.9\nport=6009\n") + Section(4, "ip=127.0.0.3\nport=6000\n"));
  ASSERT_EQ(Cfg().ServerList.Count(), 4);
  // server0's record stays with its address and finishes its dialogs there; the new address
  // is a new server with a socket of its own.
  EXPECT_EQ(Cfg().ServerAt(0), s0);
  EXPECT_EQ(S(s0->Address.Get()), "127.0.0.1");
  EXPECT_EQ(s0->Port, 6000);
  EXPECT_EQ(s0->Socket.load(), socket0);  // created once
  EXPECT_EQ(s0->OwnPort, own0);           // still the port it is bound to
  EXPECT_EQ(s0->PeriodRequests, 7u);      // left as it was
  EXPECT_EQ(s0->Removal, ServerRemoval::Draining);
  Server* moved = Cfg().ServerAt(3);
  EXPECT_EQ(S(moved->Address.Get()), "127.0.0.9");
  EXPECT_EQ(moved->Port, 6009);
  EXPECT_EQ(moved->Idx, 0);
  EXPECT_NE(moved->Socket.load(), nullptr);
  EXPECT_NE(moved->Socket.load(), socket0);
  EXPECT_NE(moved->OwnPort, own0);
  EXPECT_EQ(moved->PeriodRequests, 0u);
  EXPECT_EQ(moved->ServerStatus, ServerStatus::OK);
  EXPECT_EQ(moved->Removal, ServerRemoval::Listed);
  EXPECT_EQ(Cfg().FindServerByIndex(0), moved);  // the section's listed record
  EXPECT_EQ(S(s1->Address.Get()), "127.0.0.2");  // kept as it was, not reset
  EXPECT_EQ(s1->PeriodRequests, 9u);
  EXPECT_EQ(s1->Socket.load(), socket1);
  EXPECT_EQ(s2->Idx, 4);  // followed its address
  EXPECT_EQ(s2->Removal, ServerRemoval::Listed);
  // server1 drains: its messages stay a server's until its last dialog is gone.
  EXPECT_EQ(s1->Removal, ServerRemoval::Draining);
  EXPECT_EQ(Entries(Cfg().ServerKeys),
            (Strings{"127.0.0.1:6000", "127.0.0.2:6000", "127.0.0.3:6000", "127.0.0.9:6009"}));
  EXPECT_TRUE(Common::IsServerAddressPort(6000, "127.0.0.2"));
  EXPECT_TRUE(Cfg().IsServerIp("127.0.0.2"));
  Cfg().EndDrain(s1);
  Cfg().EndDrain(s0);
  EXPECT_EQ(s1->Removal, ServerRemoval::Gone);
  EXPECT_EQ(Entries(Cfg().ServerKeys), (Strings{"127.0.0.3:6000", "127.0.0.9:6009"}));
  EXPECT_FALSE(Common::IsServerAddressPort(6000, "127.0.0.2"));
  EXPECT_FALSE(Cfg().IsServerIp("127.0.0.2"));
  // A later load does not bring a drained server's key back.
  Load(Section(0, "ip=127.0.0.9\nport=6009\n") + Section(4, "ip=127.0.0.3\nport=6000\n"));
  EXPECT_EQ(s1->Removal, ServerRemoval::Gone);
  EXPECT_FALSE(Common::IsServerAddressPort(6000, "127.0.0.2"));
}

// A reload keeps what the health rules know of a server whose section keeps its address and
// port: status, bad period, bad-mark history, silence, unanswered run and statistics (its
// configured values change). A server given another port, or listed again after a removal,
// starts fresh.
TEST_F(ConfigServersTest, ReloadKeepsWhatItKnowsOfAnUnchangedServer) {
  Load(Section(0, "ip=127.0.0.1\nport=6000\n") + Section(1, "ip=127.0.0.2\nport=6000\n") +
       Section(2, "ip=127.0.0.3\nport=6000\n"));
  ASSERT_EQ(Cfg().ServerList.Count(), 3);
  Server* kept = Cfg().ServerAt(0);
  Server* changed = Cfg().ServerAt(1);
  Server* back = Cfg().ServerAt(2);
  const uint32_t answered = Common::GetTick() - 70000;
  for (Server* s : {kept, changed, back}) {
    s->ServerStatus = ServerStatus::Bad;
    s->BadCount = 2;
    s->Marked = true;
    s->DemotionTick = Common::GetTick();
    s->BadMarkTick = Common::GetTick();
    s->SetDisabledFor(1800000);
    s->BadReason = StringEx("no answer 51 70000");
    s->Silent = true;
    s->PeriodRequests = 70;
    s->NoAnswerCount = 51;
    s->AnswerTick = answered;
    s->Weight3 = 0;
  }

  Load(Section(0, "ip=127.0.0.1\nport=6000\npriority=5\n") +
       Section(1, "ip=127.0.0.2\nport=6001\n"));
  EXPECT_EQ(kept->Priority, 5);
  EXPECT_EQ(kept->ServerStatus, ServerStatus::Bad);
  EXPECT_GT(kept->DisabledRemaining(), 1700000u);
  EXPECT_EQ(kept->BadCount, 2);
  EXPECT_TRUE(kept->Marked);
  EXPECT_EQ(S(kept->BadReason.Get()), "no answer 51 70000");
  EXPECT_TRUE(kept->Silent);
  EXPECT_EQ(kept->PeriodRequests, 70u);
  EXPECT_EQ(kept->NoAnswerCount, 51u);
  EXPECT_EQ(kept->AnswerTick, answered);
  EXPECT_EQ(kept->Weight3, 0);

  // Another port is another server: a record of its own, fresh; the old one drains.
  EXPECT_EQ(changed->Port, 6000);
  EXPECT_EQ(changed->Removal, ServerRemoval::Draining);
  Server* moved = Cfg().FindServer("127.0.0.2", 6001, true);
  ASSERT_NE(moved, nullptr);
  ASSERT_NE(moved, changed);
  EXPECT_EQ(moved->ServerStatus, ServerStatus::OK);
  EXPECT_EQ(moved->DisabledUntil, 0u);
  EXPECT_EQ(moved->BadCount, 0);
  EXPECT_FALSE(moved->Marked);
  EXPECT_EQ(moved->DemotionTick, 0u);
  EXPECT_TRUE(moved->BadReason.IsEmpty());
  EXPECT_FALSE(moved->Silent);
  EXPECT_EQ(moved->NoAnswerCount, 0u);
  EXPECT_EQ(moved->Weight3, 50);

  EXPECT_EQ(back->Removal, ServerRemoval::Draining);
  EXPECT_EQ(back->ServerStatus, ServerStatus::Bad);  // a removed server is left as it was
  Load(Section(0, "ip=127.0.0.1\nport=6000\n") + Section(1, "ip=127.0.0.2\nport=6001\n") +
       Section(2, "ip=127.0.0.3\nport=6000\n"));
  EXPECT_EQ(back->Removal, ServerRemoval::Listed);
  EXPECT_EQ(back->ServerStatus, ServerStatus::OK);
  EXPECT_EQ(back->BadCount, 0);
  EXPECT_FALSE(back->Silent);
  EXPECT_EQ(kept->ServerStatus, ServerStatus::Bad);
  EXPECT_EQ(kept->BadCount, 2);
}

// A section without priority or weight takes the previous section's of the same load, the
// first one 10 and 33: the same layout loaded twice gives the same values both times, whatever
// the previous layout ended with.
TEST_F(ConfigServersTest, SectionDefaultsStartAgainAtEveryLoad) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::pair<int, int>> expect;  // priority and weight by section, in order
  };
  const Case cases[] = {
      {"preferred without values, backup after it",
       Section(0, "ip=127.0.0.1\n") + Section(1, "ip=127.0.0.2\npriority=5\nweight=7\n"),
       {{10, 33}, {5, 7}}},
      {"values carried to the next section",
       Section(0, "ip=127.0.0.1\npriority=2\nweight=50\n") + Section(1, "ip=127.0.0.2\n") +
           Section(2, "ip=127.0.0.3\npriority=8\nweight=9\n"),
       {{2, 50}, {2, 50}, {8, 9}}},
      {"a single section without values", Section(0, "ip=127.0.0.1\n"), {{10, 33}}},
      {"priority and weight carried apart",
       Section(0, "ip=127.0.0.1\npriority=5\n") + Section(1, "ip=127.0.0.2\nweight=7\n") +
           Section(2, "ip=127.0.0.3\npriority=1\n"),
       {{5, 33}, {5, 7}, {1, 7}}},
      {"first section after a gap",
       Section(1, "ip=127.0.0.1\n") + Section(3, "ip=127.0.0.2\npriority=3\nweight=4\n"),
       {{10, 33}, {3, 4}}},
  };
  for (const Case& c : cases) {
    for (int load = 1; load <= 2; ++load) {
      Load(c.file);
      std::vector<std::pair<int, int>> got;
      for (int i = 0; i < Cfg().ServerList.Count(); ++i) {
        const Server* s = Cfg().ServerAt(i);
        if (s->Removal == ServerRemoval::Listed) got.emplace_back(s->Priority, s->Weight);
      }
      EXPECT_EQ(got, c.expect) << c.name << ", load " << load;
    }
  }
}

// A port, priority or weight that is not a whole number: the running record keeps its value;
// a new section with such a port is left out rather than sent to another port.
TEST_F(ConfigServersTest, NumberTyposKeepTheRunningValues) {
  Load(Section(0, "ip=127.0.0.1\nport=32070\npriority=2\nweight=40\n") +
       Section(1, "ip=127.0.0.2\nport=32071\n"));
  Server* first = Cfg().ServerAt(0);
  Server* second = Cfg().ServerAt(1);
  Load(Section(0, "ip=127.0.0.1\nport=32O70\npriority=2x\nweight=4O\n") +
       Section(1, "ip=127.0.0.2\nport=99999\n") + Section(2, "ip=127.0.0.3\nport=6O00\n"));
  EXPECT_EQ(first->Port, 32070);
  EXPECT_EQ(first->Priority, 2);
  EXPECT_EQ(first->Weight, 40);
  EXPECT_EQ(first->Removal, ServerRemoval::Listed);
  EXPECT_EQ(second->Port, 32071);
  EXPECT_EQ(second->Removal, ServerRemoval::Listed);
  EXPECT_EQ(Cfg().FindServerByIndex(2), nullptr);
  EXPECT_EQ(Cfg().ServerKeys.Count(), 2);
  EXPECT_TRUE(Common::IsServerAddressPort(32070, StringEx("127.0.0.1")));
  EXPECT_FALSE(Common::IsServerAddressPort(32, StringEx("127.0.0.1")));
}

TEST_F(ConfigServersTest, Lookups) {
  Load(Section(0, "ip=127.0.0.1\nport=6000\n") + Section(1, "ip=127.0.0.2\nport=6000\n") +
       Section(2, "ip=127.0.0.1\nport=6001\n"));
  Config& c = Cfg();
  Server* a = c.ServerAt(0);
  Server* b = c.ServerAt(1);
  Server* a2 = c.ServerAt(2);
  EXPECT_EQ(c.FindServer("127.0.0.1", 6001, true), a2);
  EXPECT_EQ(c.FindServer("127.0.0.1", -9, true), a);
  EXPECT_EQ(c.FindServer("127.0.0.1", 7000, true), nullptr);
  EXPECT_EQ(c.FindServer("127.0.0.1", 7000, false), a);
  EXPECT_EQ(c.FindServer("127.0.0.7", -9, false), nullptr);
  EXPECT_EQ(c.FindServerByIndex(1), b);
  EXPECT_EQ(c.FindServerByIndex(-1), nullptr);
  EXPECT_EQ(c.FindServerByIndex(3), nullptr);
  EXPECT_EQ(c.FindServerByIndexAddress("127.0.0.1", 6000, true, 2), nullptr);
  EXPECT_EQ(c.FindServerByIndexAddress("127.0.0.1", 6000, false, 2), a2);
  EXPECT_EQ(c.FindServerByIndexAddress("127.0.0.1", -9, true, 2), a2);
  EXPECT_EQ(c.FindServerByIndexAddress("127.0.0.1", 6000, false, -1), nullptr);
  EXPECT_EQ(c.ServerAt(-1), nullptr);
  EXPECT_EQ(c.ServerAt(c.ServerList.Count()), nullptr);
}

TEST_F(ConfigServersTest, OwnAddressTowardAServer) {
  Load(Section(0, "ip=127.0.0.1\nbindip=127.0.0.1\n") + Section(1, "ip=127.0.0.2\n"),
       "bindport=5070\nlocaldomain=lb.example\nlocalip=127.0.0.1\n");
  Config& c = Cfg();
  Server* s0 = c.ServerAt(0);
  Server* s1 = c.ServerAt(1);
  EXPECT_EQ(S(c.LocalIpFor(s0)), "127.0.0.1");
  EXPECT_EQ(S(c.LocalHostFor(s0)), "127.0.0.1");
  EXPECT_EQ(S(c.LocalIpFor(nullptr)), "127.0.0.1");
  EXPECT_EQ(S(c.LocalHostFor(nullptr)), "lb.example");
  EXPECT_EQ(c.LocalPortFor(nullptr), 5070);
  s1->OwnBindIp.Set("");
  c.upper_bindip = "";
  c.localip = "";
  EXPECT_EQ(S(c.LocalIpFor(s1)), "127.0.0.1");  // bindip last
  EXPECT_EQ(S(c.LocalHostFor(s1)), "lb.example");
  s1->OwnPort = 9;
  EXPECT_EQ(c.LocalPortFor(s1), 5070);
  s1->OwnPort = 10;
  EXPECT_EQ(c.LocalPortFor(s1), 10);
}

TEST_F(ConfigServersTest, SavedBadMarks) {
  const uint32_t now = Common::GetTick();
  auto section = [](int n, uint32_t until) {
    return Section(
        n, "ip=127.0.0." + std::to_string(n + 1) + "\nisbad=" + std::to_string(until) + "\n");
  };
  Load(section(0, now + 3600000u) + section(1, now - 1000u) + section(2, now + 2u * 86400000u) +
           Section(3, "ip=127.0.0.4\nisbad=0\n"),
       "savebadserverstate=1\n");
  Server* ahead = Cfg().ServerAt(0);
  EXPECT_EQ(ahead->ServerStatus, ServerStatus::Bad);
  EXPECT_EQ(ahead->DisabledUntil, now + 3600000u);
  EXPECT_TRUE(ahead->Marked);
  EXPECT_GE(ahead->BadCount, 1);
  Server* passed = Cfg().ServerAt(1);  // ended while we were away: cleared
  EXPECT_EQ(passed->ServerStatus, ServerStatus::OK);
  EXPECT_EQ(S(Cfg().ReadString("server1", "isbad", "")), "0");
  Server* far = Cfg().ServerAt(2);  // from before a restart of the machine: ten minutes
  EXPECT_EQ(far->ServerStatus, ServerStatus::Bad);
  EXPECT_GE(far->DisabledUntil - now, 600000u);
  EXPECT_LT(far->DisabledUntil - now, 660000u);
  EXPECT_EQ(Cfg().ServerAt(3)->ServerStatus, ServerStatus::OK);

  // Without savebadserverstate the key is not read.
  Cfg().Clear();
  Load(section(0, now + 3600000u), "savebadserverstate=0\n");
  EXPECT_EQ(Cfg().ServerAt(0)->ServerStatus, ServerStatus::OK);
}

TEST_F(ConfigServersTest, ClearOnce) {
  Load(Section(0, "ip=127.0.0.1\n") + "[block_ip]\nip_0=10.0.0.1\n");
  EXPECT_EQ(Cfg().ServerList.Count(), 1);
  Cfg().Clear();
  EXPECT_TRUE(Cfg().Cleared);
  EXPECT_EQ(Cfg().ServerList.Count(), 0);
  EXPECT_FALSE(Cfg().BlockIpList.Exists());
  EXPECT_EQ(Cfg().ServerKeys.Count(), 0);
  Cfg().Clear();  // nothing left to delete twice
  EXPECT_EQ(Cfg().ServerList.Count(), 0);
}

TEST_F(ConfigServersTest, OwnTextsWaitForAKnownHost) {
  Load(Section(0, "ip=127.0.0.1\nport=6000\n"), "bindip=NULL\nbindport=5070\n");
  Server* s = Cfg().ServerAt(0);
  ASSERT_NE(s, nullptr);
  // A bind fills an empty localip with the machine's first non-loopback address, if it has
  // one; without it no own host is known and no text is built (never "<sip::5070;lr>").
  if (Cfg().localip.IsEmpty()) {
    EXPECT_TRUE(Cfg().OwnRecordRouteUri.IsEmpty());
    EXPECT_TRUE(s->OwnRecordRouteUri.IsEmpty());
    Cfg().localip.SetIfEmpty("127.0.0.1");
    Cfg().RebuildOwnTexts();
  }
  EXPECT_EQ(Cfg().OwnRecordRouteUri.Str(), "<sip:" + Cfg().localip.Str() + ":5070;lr>");
  EXPECT_EQ(S(s->OwnRecordRouteUri.Get()),
            "<sip:127.0.0.1:" + std::to_string(static_cast<int>(s->OwnPort)) + ";lr>");
}

// --- a reload and the own sockets' addresses ---

// Once the start-up has made the sockets, a reload keeps every address they and their Via and
// Record-Route texts were made with, and names each key of the file that asks for another one
// (it applies at the next start). A server section's bindport=0 (a port assigned at start) is
// no change. After each reload the texts, and the addresses the router takes for its own,
// still name the bound sockets.
class ConfigOwnAddressesTest : public ConfigServersTest {
 protected:
  void SetUp() override {
    ConfigServersTest::SetUp();
    Common::ResetForTests();
    Common::SetProgramFolderForTests(logs_.path());
    Cfg().loglevel = 5;
    Common::Init();
  }
  void TearDown() override {
    Cfg().OwnAddressesFixed = false;
    ConfigServersTest::TearDown();
    Common::ResetForTests();
    Common::SetProgramFolderForTests("");
    Cfg().loglevel = 1;
  }
  void Write(const std::string& settings, const std::string& section) {
    qentest::WriteFile(tmp_.File("qen.ini"),
                       "[settings]\n" + settings +
                           "alg_kelo=0\nquickstop=2\nsocktimeout=100\nprocesspriority=0\n"
                           "savebadserverstate=0\nloglevel=5\n"
                           "[server0]\nip=127.0.0.1\nport=6000\n" +
                           section);
    plat::Profile::ForgetCache();
  }
  // The log lines of the test about addresses that wait for the next start, in order.
  std::vector<std::string> Said() {
    EXPECT_TRUE(Common::FlushLogForTests());
    std::vector<std::string> out;
    for (const std::string& l : qentest::LogLines(logs_.path())) {
      if (l.find("applies at the next start") != std::string::npos ||
          l.find("is not an address the main socket") != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }
  qentest::TempDir logs_;
};

TEST_F(ConfigOwnAddressesTest, AReloadKeepsTheSocketsAddressesAndNamesTheKeysThatWait) {
  const int fixed = qentest::FreePort(4);
  const std::string f = std::to_string(fixed);
  const std::string f2 = std::to_string(fixed + 2);
  const std::string main = "bindip=127.0.0.1\nlocalip=127.0.0.1\nbindport=5070\n"
                           "upper_bindip=127.0.0.1\nlocaldomain=NULL\n";
  struct Case {
    const char* name;
    std::string startSettings;
    std::string startSection;
    std::string reloadSettings;
    std::string reloadSection;
    std::vector<std::string> warnings;  // the WARNING lines of the reload, in their order
  };
  const std::vector<Case> cases = {
      {"assigned port, nothing changed", main, "bindport=0\n", main, "bindport=0\n", {}},
      {"no bindport key, nothing changed", main, "", main, "", {}},
      {"fixed port, nothing changed", main, "bindport=" + f + "\n", main, "bindport=" + f + "\n",
       {}},
      {"fixed port moved", main, "bindport=" + f + "\n", main, "bindport=" + f2 + "\n",
       {"WARNING,server section [server0] bindport=" + f2 +
        " applies at the next start: its socket stays on 127.0.0.1:" + f}},
      {"assigned port made fixed", main, "bindport=0\n", main, "bindport=" + f2 + "\n",
       {"WARNING,server section [server0] bindport=" + f2 + " applies at the next start"}},
      {"server bindip moved", main, "bindip=127.0.0.1\n", main, "bindip=127.0.0.3\n",
       {"WARNING,server section [server0] bindip=127.0.0.3 applies at the next start"}},
      {"main bindport", main, "", "bindport=5072\n" + main, "",
       {"WARNING,bindport=5072 applies at the next start: the sockets and their Via and "
        "Record-Route texts keep bindport=5070"}},
      {"main bindip and localip", main, "", "bindip=127.0.0.3\nlocalip=127.0.0.3\n" + main, "",
       {"WARNING,bindip=127.0.0.3 applies at the next start",
        "WARNING,localip=127.0.0.3 applies at the next start"}},
      {"localip alone", main, "", "localip=127.0.0.3\n" + main, "",
       {"WARNING,localip=127.0.0.3 applies at the next start",
        "WARNING,localip 127.0.0.3 is not an address the main socket receives on "
        "(127.0.0.1:5070)"}},
      {"localdomain and upper_bindip", main, "",
       "localdomain=lb.example\nupper_bindip=127.0.0.3\n" + main, "",
       {"WARNING,localdomain=lb.example applies at the next start",
        "WARNING,upper_bindip=127.0.0.3 applies at the next start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cfg().Clear();
    Cfg().OwnAddressesFixed = false;
    Write(c.startSettings, c.startSection);
    Cfg().Load();
    Cfg().OwnAddressesFixed = true;  // as the start-up sets it
    Server* s = Cfg().ServerAt(0);
    ASSERT_NE(s, nullptr);
    const int bound = s->OwnPort;
    ASSERT_GT(bound, 0);
    const std::string via = S(s->OwnViaLine.Get());
    const std::string rr = S(s->OwnRecordRouteUri.Get());
    const std::string mainRr = Cfg().OwnRecordRouteUri.Str();
    EXPECT_EQ(via, "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(bound));
    EXPECT_EQ(mainRr, "<sip:127.0.0.1:5070;lr>");
    const size_t before = Said().size();

    Write(c.reloadSettings, c.reloadSection);
    Cfg().Load();
    ASSERT_EQ(Cfg().ServerAt(0), s);
    EXPECT_EQ(s->OwnPort, bound);
    EXPECT_EQ(S(s->OwnViaLine.Get()), via);
    EXPECT_EQ(S(s->OwnRecordRouteUri.Get()), rr);
    EXPECT_EQ(Cfg().OwnRecordRouteUri.Str(), mainRr);
    // What the router takes for its own Via toward the server is what the text says.
    EXPECT_EQ("Via: SIP/2.0/UDP " + S(Cfg().LocalIpFor(s)) + ":" +
                  std::to_string(Cfg().LocalPortFor(s)),
              via);
    EXPECT_EQ(Cfg().bindip.Str(), "127.0.0.1");
    EXPECT_EQ(Cfg().localip.Str(), "127.0.0.1");
    EXPECT_EQ(Cfg().bindport, 5070);
    std::vector<std::string> said = Said();
    ASSERT_EQ(said.size(), before + c.warnings.size());
    said.erase(said.begin(), said.begin() + static_cast<std::ptrdiff_t>(before));
    for (const std::string& w : c.warnings) {
      EXPECT_EQ(1, std::count_if(said.begin(), said.end(), [&](const std::string& l) {
                  return l.find(w) != std::string::npos;
                })) << w;
    }
  }
}

// --- what a half-written file does to the servers (the process-wide Config, its log) ---

class ConfigServersLogTest : public ConfigServersTest {
 protected:
  void SetUp() override {
    ConfigServersTest::SetUp();
    Common::ResetForTests();
    Common::SetProgramFolderForTests(logs_.path());
    Cfg().loglevel = 5;
    Common::Init();
  }
  void TearDown() override {
    ConfigServersTest::TearDown();
    Common::ResetForTests();
    Common::SetProgramFolderForTests("");
    Cfg().loglevel = 1;
  }
  // The settings keys that keep the servers' sockets on loopback, as Load writes them.
  static std::string Safe() {
    return "[settings]\nalg_kelo=0\nquickstop=2\nupper_bindip=127.0.0.1\nbindip=127.0.0.1\n"
           "socktimeout=100\nprocesspriority=0\ncheckfullserveraddr=1\nlocalip=NULL\n";
  }
  void WriteRaw(const std::string& text) {
    qentest::WriteFile(tmp_.File("qen.ini"), text);
    plat::Profile::ForgetCache();
  }
  // Log lines that hold `text`, from line `from` on.
  int Count(const std::string& text, size_t from = 0) {
    EXPECT_TRUE(Common::FlushLogForTests());
    const auto lines = qentest::LogLines(logs_.path());
    return static_cast<int>(std::count_if(
        lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(),
        [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  size_t LineCount() {
    EXPECT_TRUE(Common::FlushLogForTests());
    return qentest::LogLines(logs_.path()).size();
  }
  qentest::TempDir logs_;
};

// A section caught half-written (a copy in progress, an emptied value) keeps the server it runs,
// with a WARNING; its calls never go to 5060 or nowhere. A new section keeps the start's rules.
TEST_F(ConfigServersLogTest, HalfWrittenSectionsKeepTheRunningServer) {
  const std::string first = Section(0, "ip=127.0.0.1\nport=32070\n");
  const std::string whole = first + Section(1, "ip=127.0.0.2\nport=32071\nweight=5\n");
  const std::string noPort = "WARNING,server section [server1] has no port (missing or empty): "
                             "the running port 32071 stays";
  const std::string noIp = "WARNING,server section [server1] has no ip (missing or empty): the "
                           "running server 127.0.0.2:32071 stays";
  struct Case {
    const char* name;
    std::string sections;
    std::vector<std::string> warned;
  } cases[] = {
      {"cut inside the port line", first + "[server1]\nip=127.0.0.2\npo", {noPort}},
      {"port emptied", first + Section(1, "ip=127.0.0.2\nport=\nweight=5\n"), {noPort}},
      {"port a comment only", first + Section(1, "ip=127.0.0.2\nport= // later\n"), {noPort}},
      {"cut inside the ip",
       first + "[server1]\nip=127.0.0.",
       {"WARNING,server section [server1] ip=127.0.0. is not an IPv4 address (host names are not "
        "resolved): ignored, the running server 127.0.0.2:32071 stays",
        noPort}},
      {"ip emptied", first + Section(1, "ip=\nport=32071\n"), {noIp}},
      {"cut after the section line", first + "[server1]", {noIp, noPort}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Load(whole);
    Server* running = Cfg().FindServerByIndex(1);
    ASSERT_NE(running, nullptr);
    const size_t from = LineCount();
    Load(c.sections);
    EXPECT_EQ(Cfg().FindServerByIndex(1), running);
    EXPECT_EQ(running->Removal, ServerRemoval::Listed);
    EXPECT_EQ(S(running->Address.Get()), "127.0.0.2");
    EXPECT_EQ(running->Port, 32071);
    EXPECT_EQ(Entries(Cfg().ServerKeys), (Strings{"127.0.0.1:32070", "127.0.0.2:32071"}));
    for (const std::string& w : c.warned) EXPECT_EQ(Count(w, from), 1) << w;
    EXPECT_EQ(Count("WARNING,server section", from), static_cast<int>(c.warned.size()));
    EXPECT_EQ(Count("server moved", from) + Count("server removed", from), 0);
  }

  // New sections: without an ip none, without a port 5060; a section gone is a removal.
  Load(whole);
  const size_t from = LineCount();
  Load(first + Section(2, "port=32072\n") + Section(3, "ip=127.0.0.4\n"));
  EXPECT_EQ(Cfg().FindServerByIndex(2), nullptr);
  ASSERT_NE(Cfg().FindServerByIndex(3), nullptr);
  EXPECT_EQ(Cfg().FindServerByIndex(3)->Port, 5060);
  EXPECT_EQ(Cfg().FindServerByIndex(1)->Removal, ServerRemoval::Draining);
  EXPECT_EQ(Count("WARNING,server section", from), 0);
}

// After a section's port moved once (a draining record and a listed one of one address), a
// typo in that port keeps the listed server and its port.
TEST_F(ConfigServersLogTest, PortTypoAfterAMoveKeepsTheListedServer) {
  Load(Section(0, "ip=127.0.0.1\nport=32070\n"));
  Server* first = Cfg().FindServerByIndex(0);
  Load(Section(0, "ip=127.0.0.1\nport=32072\n"));
  Server* moved = Cfg().FindServerByIndex(0);
  ASSERT_NE(moved, first);
  ASSERT_EQ(first->Removal, ServerRemoval::Draining);
  EXPECT_EQ(Cfg().FindServerByIndexAddress("127.0.0.1", -9, true, 0), moved);
  EXPECT_EQ(Cfg().FindServerByIndexAddress("127.0.0.1", 32070, true, 0), first);

  const size_t from = LineCount();
  Load(Section(0, "ip=127.0.0.1\nport=32O72\n"));
  EXPECT_EQ(Cfg().FindServerByIndex(0), moved);
  EXPECT_EQ(moved->Removal, ServerRemoval::Listed);
  EXPECT_EQ(moved->Port, 32072);
  EXPECT_TRUE(Cfg().ServerKeys.Contains("127.0.0.1:32072"));
  EXPECT_EQ(Count("WARNING,settings [server0] port=32O72 is not a whole number", from), 1);
  EXPECT_EQ(Count("skipped", from), 0);
}

// A reload that would leave no server (a file cut before its server sections, or sections
// that name none) is refused like an unreadable file; one that keeps a server runs.
TEST_F(ConfigServersLogTest, AReloadThatWouldLeaveNoServerIsRefused) {
  const std::string servers =
      Section(0, "ip=127.0.0.1\nport=32070\n") + Section(1, "ip=127.0.0.2\nport=32071\n");
  Load(servers, "worketthreads=2\n");
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"cut inside [settings]", Safe() + "worketthreads=3\nloglev"},
      {"cut before the servers", Safe() + "worketthreads=3\n[block_ip]\nip_0=10.0.0.9\n"},
      {"sections that name no server",
       Safe() + "worketthreads=3\n" + Section(4, "ip=host.example\nport=5060\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRaw(c.file);
    const size_t from = LineCount();
    Config::ReloadReport report;
    EXPECT_FALSE(Cfg().Reload(&report));
    EXPECT_EQ(S(report.refused), "the settings file names no server");
    EXPECT_EQ(Cfg().worketthreads, 2) << "nothing was read";
    EXPECT_EQ(Cfg().BlockIpList.Count(), 0);
    EXPECT_EQ(Entries(Cfg().ServerKeys), (Strings{"127.0.0.1:32070", "127.0.0.2:32071"}));
    EXPECT_EQ(Count("WARNING,reload refused: " + tmp_.File("qen.ini") + " names no server", from),
              1);
  }
  // A file that still names a server reloads (server1, no longer named, drains).
  WriteRaw(Safe() + "worketthreads=3\n[server0]\nip=127.0.0.1\n");
  Config::ReloadReport report;
  EXPECT_TRUE(Cfg().Reload(&report));
  EXPECT_EQ(S(report.refused), "");
  EXPECT_EQ(Cfg().worketthreads, 3);
  EXPECT_EQ(Cfg().FindServerByIndex(0)->Port, 32070);
  EXPECT_EQ(Cfg().FindServerByIndex(1)->Removal, ServerRemoval::Draining);
}

}  // namespace
