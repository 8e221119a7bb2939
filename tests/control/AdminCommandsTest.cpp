// The admin command processor run locally (no connection), as the desktop's command box runs
// it, against a main thread with routers and two upstream servers (RouterFixture): parsing and
// dispatch, the reply framing, the settings commands with their secrets masked, the server
// disable and enable rules, the firewall commands, rebalance and restart.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "control/AdminConsole.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "foundation/TStringListEx.h"
#include "platform/Clock.h"
#include "platform/Profile.h"
#include "router/Router.h"
#include "support/RouterFixture.h"
#include "support/RouterTestPeer.h"
#include "support/TestEnv.h"

namespace {

std::string Cmd(const std::string& line) {
  StringEx result = Admin::ProcessCommand(nullptr, StringEx(std::string_view(line)));
  return std::string(result.View());
}

constexpr uint64_t kMinuteMs = 60000;

// Ticks and periods taken a moment apart: the process-wide test clock may be moved by a
// background thread's sleep in between.
void ExpectNear(uint64_t actual, uint64_t expected) {
  const uint64_t diff = actual > expected ? actual - expected : expected - actual;
  EXPECT_LE(diff, 1000u) << "actual " << actual << ", expected " << expected;
}
constexpr uint64_t kHourMs = 3600000;

class AdminCommandsTest : public qentest::RouterFixture {
 protected:
  AdminCommandsTest() { routerCount = 2; }
  void SetUp() override {
    RouterFixture::SetUp();
    Common::ResetSelfRestartForTests();
  }
  std::string Port(int server) { return std::to_string(Srv(server)->Port.load()); }
  // The deadline a router's FirewallList holds for ip (plat::Tick64 value), or -1 when absent.
  int64_t FirewallDeadline(int router, const std::string& ip) {
    Router& r = R(router);
    std::lock_guard<std::recursive_mutex> lock(r.Tables().Mutex);
    int i = RouterTestPeer::FirewallList(r).IndexOf(StringEx(std::string_view(ip)));
    return i < 0 ? -1 : static_cast<int64_t>(RouterTestPeer::FirewallList(r).IntObject(i));
  }
};

// --- parsing, dispatch and framing ---

TEST(AdminParseTest, SplitsTrimsAndLowerCasesOnlyTheCommand) {
  struct Case {
    const char* line;
    const char* command;
    const char* p1;
    const char* p2;
    const char* p3;
  } cases[] = {
      {"INFO", "info", "", "", ""},
      {"  Info ,Long", "info", "Long", "", ""},
      {"a, b ,c,d,e,f", "a", "b", "c", "d"},
      {"disableserver,10.0.0.5,,tmp", "disableserver", "10.0.0.5", "", "tmp"},
      {",x", "", "x", "", ""},
      {"cmd,,,", "cmd", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Admin::CommandLine parsed = Admin::ParseLine(StringEx(c.line));
    EXPECT_EQ(parsed.Command, c.command);
    EXPECT_EQ(parsed.P1, c.p1);
    EXPECT_EQ(parsed.P2, c.p2);
    EXPECT_EQ(parsed.P3, c.p3);
  }
}

TEST_F(AdminCommandsTest, DispatchAndErrorReplies) {
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"", "ERROR: no command"},
      {"nosuch", "ERROR: invalid command: nosuch"},
      // longer than 20 bytes: cut to 15 and "..."; no line end
      {"abcdefghijklmnopqrstuvwxyz0123", "ERROR: invalid command: abcdefghijklmno..."},
      {"twentycharacters1234", "ERROR: invalid command: twentycharacters1234"},
      {",info", "ERROR: invalid command: "},
      {"   ", "ERROR: invalid command: "},
      // "close" has no reply locally
      {"close", "ERROR: command processing error"},
      {"cfgset", "ERROR: usage: cfgset,[section],key,value\r\n"},
      {"cfgget", "ERROR: usage: cfgget,[section],key\r\n"},
      {"fwallow", "ERROR: usage: fwallow,ip|all\r\n"},
      {"fwblock,1.2.3.4", "ERROR: usage: fwblock,ip,hours\r\n"},
      {"fwblock,,5", "ERROR: usage: fwblock,ip,hours\r\n"},
      {"disableserver",
       "ERROR: usage: disableserver,serverip,[serverport],minutes (forever,tmp or minute "
       "count)\r\n"},
      {"enableserver", "ERROR: usage: enableserver,serverip,serverport or all\r\n"},
      {"disableserver,127.0.0.9,5060,tmp", "ERROR: no such server\r\n"},
      {"enableserver,127.0.0.1,5070", "ERROR: no such server\r\n"},
      // "all" must be lower case here: otherwise it is an address
      {"enableserver,ALL", "ERROR: no such server\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Cmd(c.line), c.reply);
  }
  // Commands are matched after lower-casing and trimming.
  EXPECT_EQ(Cmd(" INFO ").rfind("Current time: ", 0), 0u);
  EXPECT_EQ(Cmd("Routers"), Cmd("routers"));
}

TEST(AdminReplyTest, KeepsRoomForTheFinalOk) {
  Admin::Reply r;
  const std::string line(1000, 'x');
  for (int i = 0; i < 200; ++i) r.Add(line);
  EXPECT_TRUE(r.Full());
  r.Add("late");  // refused too, though it would fit
  r.Ok();
  const std::string& text = r.Text();
  EXPECT_LE(text.size(), Admin::Reply::kLimit);
  EXPECT_EQ(text.size() % 1000, 4u) << "cut at a whole line";
  EXPECT_EQ(text.substr(text.size() - 4), "OK\r\n");
}

// --- settings ---

TEST_F(AdminCommandsTest, CfgSetWritesTheFileOnlyAndCfgGetReadsIt) {
  const int running = Cfg().loglevel;
  EXPECT_EQ(Cmd("cfgset,loglevel,7"), "Saved. User the reload command to apply\r\nOK\r\n");
  EXPECT_EQ(Cfg().loglevel, running) << "applies only on reload";
  EXPECT_EQ(Cmd("cfgget,loglevel"), "loglevel=7\r\nOK\r\n");
  EXPECT_EQ(Cmd("cfgget,settings,loglevel"), "loglevel=7\r\nOK\r\n");
  EXPECT_EQ(Cmd("cfgget,server0,ip"), "ip=127.0.0.1\r\nOK\r\n");
  EXPECT_EQ(Cmd("cfgget,nosuchkey"), "nosuchkey=\r\nOK\r\n");

  EXPECT_EQ(Cmd("cfgset,server1,weight,7"), "OK\r\n");
  EXPECT_EQ(Cmd("cfgget,server1,weight"), "weight=7\r\nOK\r\n");

  EXPECT_EQ(Cmd("reload"), "OK\r\n");
  EXPECT_EQ(Cfg().loglevel, 7);
}

// cfgset writes what its line asks for or answers an error: [section],key,value with the
// value the rest of the line (commas included), key[,value] for [settings], and never a
// section the settings do not read, a [settings] key named like a section or read by no
// setting, nor a value that would not read back as written.
TEST_F(AdminCommandsTest, CfgSetWritesWhatItWasAskedOrAnswersAnError) {
  const std::string saved = "Saved. User the reload command to apply\r\nOK\r\n";
  const std::string ok = "OK\r\n";
  const std::string usage = "ERROR: usage: cfgset,[section],key,value\r\n";
  const std::string holds = "ERROR: the value holds \"//\", where the settings reader ends a value";
  const std::string tooLong = "ERROR: the value is longer than the 2047 bytes the settings reader";
  const std::string longest(2047, '1');
  struct Case {
    std::string line;
    std::string reply;  // a prefix for the error replies
    const char* section;
    const char* key;
    const char* value;  // what cfgget shows afterwards; null: the key is not in the file
  } cases[] = {
      {"cfgset,fw_noblockiplist", saved, "settings", "fw_noblockiplist", ""},
      {"cfgset,fw_noblockiplist,127.0.0.7", saved, "settings", "fw_noblockiplist", "127.0.0.7"},
      {"cfgset,settings,fw_noblockiplist,127.0.0.8", ok, "settings", "fw_noblockiplist",
       "127.0.0.8"},
      {"cfgset,settings,fw_noblockiplist,127.0.0.8,127.0.0.9", ok, "settings", "fw_noblockiplist",
       "127.0.0.8,127.0.0.9"},
      {"cfgset,settings,fw_noblockiplist, 127.0.0.8 , 127.0.0.9,127.0.0.10 ", ok, "settings",
       "fw_noblockiplist", "127.0.0.8 , 127.0.0.9,127.0.0.10"},
      // Four fields whose first is no section: refused, the running value's line unchanged.
      {"cfgset,fw_noblockiplist,127.0.0.8,127.0.0.9", "ERROR: the settings have no section",
       "settings", "fw_noblockiplist", "127.0.0.8 , 127.0.0.9,127.0.0.10"},
      {"cfgset,fw_noblockiplist,127.0.0.8,127.0.0.9", "ERROR: the settings have no section",
       "fw_noblockiplist", "127.0.0.8", nullptr},
      {"cfgset,server01,priority,3", "ERROR: the settings have no section", "server01", "priority",
       nullptr},
      {"cfgset,server1,weight,50", ok, "server1", "weight", "50"},
      {"cfgset,Server1,priority,3", ok, "server1", "priority", "3"},
      {"cfgset,block_ip,ip_0,10.9.9.9", ok, "block_ip", "ip_0", "10.9.9.9"},
      // An empty value in the sectioned form empties that key; it is not a [settings] write.
      {"cfgset,server1,bindip,", ok, "server1", "bindip", ""},
      {"cfgset,server1,bindip,", ok, "settings", "server1", nullptr},
      // Keys that no reader asks for in server and list sections change nothing.
      {"cfgset,server0,prot,32172", "ERROR: no setting reads the key prot of [server0]: nothing "
       "written\r\n", "server0", "prot", nullptr},
      {"cfgset,server1,fixroute_caller_ip_01,10.1.1.1", "ERROR: no setting reads the key",
       "server1", "fixroute_caller_ip_01", nullptr},
      {"cfgset,block_ip,ip0,10.9.9.8", "ERROR: no setting reads the key ip0 of [block_ip]",
       "block_ip", "ip0", nullptr},
      {"cfgset,stringrewrite,str_0,x", "ERROR: no setting reads the key str_0 of [stringrewrite]",
       "stringrewrite", "str_0", nullptr},
      {"cfgset,block_user,user_3,mallory", ok, "block_user", "user_3", "mallory"},
      {"cfgset,server1,fixroute_called_prefix_2,0049", ok, "server1", "fixroute_called_prefix_2",
       "0049"},
      // A section name in the [settings] form would write a key named like the section.
      {"cfgset,server1,weight", "ERROR: [server1] is a section", "settings", "server1", nullptr},
      {"cfgset,settings", "ERROR: [settings] is a section", "settings", "settings", nullptr},
      {"cfgset,settings,,5", usage, "settings", "", nullptr},
      {"cfgset,,loglevel,5", usage, "settings", "loglevel", "9"},
      // What the reader would cut: a scheme's "//" (every message holds "sip:"), a comment,
      // a value past the reader's length.
      {"cfgset,block_str,str_0,sip://scanner.example", holds, "block_str", "str_0", nullptr},
      {"cfgset,stringrewrite,str_from_0,http://old.example", holds, "stringrewrite",
       "str_from_0", nullptr},
      {"cfgset,loglevel,7 // later", holds, "settings", "loglevel", "9"},
      {"cfgset,settings,fw_noblockiplist," + std::string(2048, '1'), tooLong, "settings",
       "fw_noblockiplist", "127.0.0.8 , 127.0.0.9,127.0.0.10"},
      {"cfgset,block_ip,ip_1," + longest, ok, "block_ip", "ip_1", longest.c_str()},
      // A [settings] key that no setting reads: a misspelling would change nothing.
      {"cfgset,serverstatval,5", "ERROR: no setting reads the key serverstatval of [settings]",
       "settings", "serverstatval", nullptr},
      {"cfgset,settings,fw_noblockiplst,127.0.0.9", "ERROR: no setting reads the key", "settings",
       "fw_noblockiplst", nullptr},
  };
  auto inFile = [](const char* section, const char* key) {
    std::string text = qentest::ReadFile(Cfg().SettingsPath.ToAnsi());
    std::string value;
    return plat::Profile::Find(text, section, key, &value);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string reply = Cmd(c.line);
    EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply);
    if (c.reply.rfind("ERROR: ", 0) == 0) {
      EXPECT_EQ(reply.substr(reply.size() - 2), "\r\n");
    }
    if (c.value == nullptr) {
      EXPECT_FALSE(inFile(c.section, c.key));
    } else {
      EXPECT_EQ(Cmd(std::string("cfgget,") + c.section + "," + c.key),
                std::string(c.key) + "=" + c.value + "\r\nOK\r\n")
          << c.key;
    }
  }
  EXPECT_EQ(qentest::ReadFile(Cfg().SettingsPath.ToAnsi()).find("[fw_noblockiplist]"),
            std::string::npos);

  // The value with its commas reaches the running settings at the reload.
  EXPECT_EQ(Cmd("cfgset,settings,fw_noblockiplist,127.0.0.8,127.0.0.9"), ok);
  EXPECT_EQ(Cmd("reload"), ok);
  EXPECT_EQ(Cfg().fw_noblockiplist.Str(), ",127.0.0.8,127.0.0.9,");
}

TEST_F(AdminCommandsTest, RefusedSettingsWritesAnswerWithTheUsageError) {
  const std::string usage = "ERROR: usage: cfgset,[section],key,value\r\n";
  for (const char* line : {"cfgset,bad=key,1", "cfgset,[bad,1", "cfgset,sec]tion,key,1"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Cmd(line), usage);
  }
  EXPECT_EQ(Cmd("cfgget,bad=key"), "bad=key=\r\nOK\r\n");
  // The desktop box can hand over a line end inside a value: refused, nothing written.
  EXPECT_EQ(Cmd("cfgset,settings,injected,1\n[x]"), usage);
  EXPECT_EQ(Cmd("cfgget,injected"), "injected=\r\nOK\r\n");
}

// A write that the file cannot take (here: a folder stands where the file was) is answered
// as a failed write, and named in the log.
TEST_F(AdminCommandsTest, FailedSettingsWriteSaysSo) {
  const std::string path = Cfg().SettingsPath.ToAnsi();
  const std::string text = qentest::ReadFile(path);
  ASSERT_EQ(0, ::rename(path.c_str(), (path + ".kept").c_str()));
  ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
  plat::Profile::ForgetCache();
  const std::string failed = "ERROR: writing the settings file failed (Is a directory): nothing "
                             "written\r\n";
  EXPECT_EQ(Cmd("cfgset,loglevel,7"), failed);
  EXPECT_EQ(Cmd("cfgset,server0,weight,7"), failed);
  // A line that cannot be written at all still gets the usage.
  EXPECT_EQ(Cmd("cfgset,bad=key,1"), "ERROR: usage: cfgset,[section],key,value\r\n");
  ::rmdir(path.c_str());
  ASSERT_EQ(0, ::rename((path + ".kept").c_str(), path.c_str()));
  plat::Profile::ForgetCache();
  EXPECT_EQ(qentest::ReadFile(path), text);
}

TEST_F(AdminCommandsTest, SecretsAreMaskedInCfgGetAndConfigList) {
  EXPECT_EQ(Cmd("cfgset,adminkey,TopSecretKey99"),
            "Saved. User the reload command to apply\r\nOK\r\n");
  EXPECT_EQ(Cmd("cfgset,certpwd,CertSecret"), "Saved. User the reload command to apply\r\nOK\r\n");
  EXPECT_EQ(Cmd("cfgget,adminkey"), "adminkey=********\r\nOK\r\n");
  EXPECT_EQ(Cmd("cfgget,settings,CERTPWD"), "CERTPWD=********\r\nOK\r\n");

  const std::string list = Cmd("configlist");
  EXPECT_EQ(list.find("TopSecretKey99"), std::string::npos);
  EXPECT_EQ(list.find("CertSecret"), std::string::npos);
  EXPECT_NE(list.find("adminkey=********\r\n"), std::string::npos);
  EXPECT_NE(list.find("certpwd=********\r\n"), std::string::npos);
  EXPECT_NE(list.find("[server0]\r\n"), std::string::npos);
  EXPECT_NE(list.find("loglevel=9\r\n"), std::string::npos);
  ASSERT_GE(list.size(), 6u);
  EXPECT_EQ(list.substr(list.size() - 6), "\r\nOK\r\n");
}

// --- servers ---

TEST_F(AdminCommandsTest, DisableServerRules) {
  struct Case {
    std::string args;  // after "disableserver,127.0.0.1"
    int server;        // the record that changes
    int status;
    int badCount;
    int keep;  // -1: unchanged
    uint64_t minutes;
  } cases[] = {
      {"," + Port(0) + ",forever", 0, ServerStatus::Disabled, 5, CanKeepTransaction::No, 10080},
      // only lower-case "forever" is the word: a period of 1440 minutes
      {"," + Port(0) + ",Forever", 0, ServerStatus::Bad, 4, CanKeepTransaction::No, 1440},
      {"," + Port(1) + ",tmp", 1, ServerStatus::Bad, 3, -1, 60},
      {"," + Port(1) + ",10", 1, ServerStatus::Bad, 1, CanKeepTransaction::No, 10},
      {"," + Port(0) + ",39", 0, ServerStatus::Bad, 2, CanKeepTransaction::No, 39},
      {"," + Port(0) + ",100000", 0, ServerStatus::Bad, 6, CanKeepTransaction::No, 43200},
      // the port field left out: "forever" is the port (5060: no such record, so the first
      // record with the address), minutes empty: a period
      {",forever", 0, ServerStatus::Bad, 4, CanKeepTransaction::No, 1440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    for (int i = 0; i < ServerCount(); ++i) {
      Srv(i)->ResetStats();
      Srv(i)->CanKeepTransaction = CanKeepTransaction::Maybe;
      Srv(i)->ClearDisabled();
      Srv(i)->BadReason = StringEx();
    }
    Cmn().LastEvaluationTick = plat::Tick();
    EXPECT_EQ(Cmd("disableserver,127.0.0.1" + c.args), "OK\r\n");
    Server* s = Srv(c.server);
    EXPECT_EQ(s->ServerStatus, c.status);
    EXPECT_EQ(s->BadCount, c.badCount);
    EXPECT_EQ(s->CanKeepTransaction, c.keep < 0 ? CanKeepTransaction::Maybe : c.keep);
    ExpectNear(s->DisabledRemaining(), c.minutes * kMinuteMs);
    EXPECT_FALSE(s->DisabledPassed());
    EXPECT_TRUE(s->BadReason.Equals(StringEx("manual")));
    EXPECT_EQ(Srv(1 - c.server)->ServerStatus, ServerStatus::OK) << "the other record stays";
    // The main loop evaluates at its next tick.
    ExpectNear(plat::Tick() - Cmn().LastEvaluationTick, Cfg().serverstatival.load());
  }
}

// A server whose section moved leaves its old record draining ahead of the listed one:
// disableserver without a port that matches means the listed one.
TEST_F(AdminCommandsTest, DisableServerPrefersTheListedRecord) {
  for (int i = 0; i < ServerCount(); ++i) {
    Srv(i)->ResetStats();
    Srv(i)->ClearDisabled();
  }
  Srv(0)->Removal = ServerRemoval::Draining;
  EXPECT_EQ(Cmd("disableserver,127.0.0.1,,10"), "OK\r\n");
  EXPECT_EQ(Srv(1)->ServerStatus, ServerStatus::Bad);
  EXPECT_EQ(Srv(0)->ServerStatus, ServerStatus::OK);
  // A port that names the draining record still means that record.
  Srv(1)->ResetStats();
  Srv(1)->ClearDisabled();
  EXPECT_EQ(Cmd("disableserver,127.0.0.1," + Port(0) + ",10"), "OK\r\n");
  EXPECT_EQ(Srv(0)->ServerStatus, ServerStatus::Bad);
  EXPECT_EQ(Srv(1)->ServerStatus, ServerStatus::OK);
  Srv(0)->Removal = ServerRemoval::Listed;
}

TEST_F(AdminCommandsTest, EnableServerRestoresGoodFigures) {
  Cfg().mingoodasr = 60;
  Cfg().mingoodacd = 100;
  Cfg().maxgoodsetuptime = 4;
  ASSERT_EQ(Cmd("disableserver,127.0.0.1," + Port(0) + ",forever"), "OK\r\n");
  Server* s = Srv(0);
  s->Asr = 20;
  s->Acd = 500;
  s->Pdd = 9;
  s->ServerLoad = ServerLoad::Critical;
  s->Marked = true;
  s->WindowCalls = 40;
  s->CurrentCalls = 3;
  s->NoAnswerCount = 12;

  EXPECT_EQ(Cmd("enableserver,127.0.0.1," + Port(0)), "OK\r\n");
  EXPECT_EQ(s->ServerStatus, ServerStatus::OK);
  EXPECT_EQ(s->CanKeepTransaction, CanKeepTransaction::Yes);
  EXPECT_EQ(s->BadCount, 0);
  EXPECT_EQ(s->DisabledUntil, 0u);
  EXPECT_FALSE(s->Marked);
  EXPECT_EQ(s->Asr, 70) << "raised to mingoodasr + 10";
  EXPECT_EQ(s->Acd, 500) << "already above mingoodacd + 5";
  EXPECT_EQ(s->Pdd, 5) << "lowered to maxgoodsetuptime + 1";
  EXPECT_EQ(s->ServerLoad, 1);
  EXPECT_EQ(s->WindowCalls, 0u);
  EXPECT_EQ(s->CurrentCalls, 0u);
  EXPECT_EQ(s->NoAnswerCount, 0u);
  ExpectNear(s->AnswerTick, plat::Tick());

  // Without good values configured: at least 50 / 200; a Pdd of -1 (no value) stays.
  Cfg().mingoodasr = 0;
  Cfg().maxgoodsetuptime = 0;
  s->Asr = -1;
  s->Acd = -1;
  s->Pdd = -1;
  EXPECT_EQ(Cmd("enableserver,127.0.0.1," + Port(0)), "OK\r\n");
  EXPECT_EQ(s->Asr, 50);
  EXPECT_EQ(s->Acd, 200);
  EXPECT_EQ(s->Pdd, -1);
}

TEST_F(AdminCommandsTest, EnableServerMatching) {
  auto disableBoth = [this] {
    for (int i = 0; i < ServerCount(); ++i) {
      ASSERT_EQ(Cmd("disableserver,127.0.0.1," + Port(i) + ",tmp"), "OK\r\n");
    }
  };
  // No port: port 5060 first, then every record with the address.
  disableBoth();
  EXPECT_EQ(Cmd("enableserver,127.0.0.1"), "OK\r\n");
  EXPECT_EQ(Srv(0)->ServerStatus, ServerStatus::OK);
  EXPECT_EQ(Srv(1)->ServerStatus, ServerStatus::OK);
  // An explicit port never falls back to the address alone.
  disableBoth();
  EXPECT_EQ(Cmd("enableserver,127.0.0.1," + Port(1)), "OK\r\n");
  EXPECT_EQ(Srv(0)->ServerStatus, ServerStatus::Bad);
  EXPECT_EQ(Srv(1)->ServerStatus, ServerStatus::OK);
  // "all" matches every record.
  disableBoth();
  EXPECT_EQ(Cmd("enableserver,all"), "OK\r\n");
  EXPECT_EQ(Srv(0)->ServerStatus, ServerStatus::OK);
  EXPECT_EQ(Srv(1)->ServerStatus, ServerStatus::OK);
}

// --- firewall ---

TEST_F(AdminCommandsTest, FwBlockHoursAndFwAllowKeepTheEntry) {
  struct Case {
    const char* hours;
    uint64_t expectHours;
  } cases[] = {{"0", 48}, {"5", 5}, {"720", 720}, {"721", 720}, {"-1", 720}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hours);
    EXPECT_EQ(Cmd(std::string("fwblock,10.1.2.3,") + c.hours), "OK\r\n");
    for (int router = 0; router < RouterCount(); ++router) {
      ExpectNear(static_cast<uint64_t>(FirewallDeadline(router, "10.1.2.3")),
                 plat::Tick64() + c.expectHours * kHourMs);
    }
  }
  EXPECT_EQ(Cmd("fwlist"), "IP 0: 10.1.2.3\r\nIP 0: 10.1.2.3\r\nOK\r\n");

  // fwallow releases the entry but keeps it listed; an address blocked nowhere is fine too.
  EXPECT_EQ(Cmd("fwallow,10.1.2.3"), "OK\r\n");
  EXPECT_EQ(FirewallDeadline(0, "10.1.2.3"), 0);
  EXPECT_EQ(FirewallDeadline(1, "10.1.2.3"), 0);
  EXPECT_EQ(Cmd("fwallow,10.9.9.9"), "OK\r\n");
  EXPECT_EQ(Cmd("fwlist"), "IP 0: 10.1.2.3\r\nIP 0: 10.1.2.3\r\nOK\r\n");
}

TEST_F(AdminCommandsTest, FwAllowClearsTheHotBlockAndClientRecords) {
  // A client record of router 1 that the firewall has blocked.
  HIP* rec = nullptr;
  {
    Router& r = R(1);
    std::lock_guard<std::recursive_mutex> lock(r.Tables().Mutex);
    rec = RouterTestPeer::ClientIps(r).FindOrCreate(StringEx("10.7.7.7"));
    rec->Upstream = Srv(0);
    rec->BlockLevel = 3;
    rec->BlockedUntil = plat::Tick() + 3600000;
    rec->RatePackets = 999;
    rec->NoGoodAnswer = 77;
    rec->WrongCalls = 5;
  }
  Cfg().blockip = "10.7.7.7";
  // "Previously marked" prints the record's server address.
  EXPECT_EQ(Cmd("fwlist"), "HotBlock: 10.7.7.7\r\nPreviously marked:\r\n\tIP 0: 127.0.0.1\r\nOK\r\n");

  EXPECT_EQ(Cmd("fwallow,10.7.7.8"), "OK\r\n");
  EXPECT_TRUE(Cfg().blockip.Equals(StringEx("10.7.7.7"))) << "another address: untouched";
  EXPECT_EQ(rec->BlockLevel, 3);

  EXPECT_EQ(Cmd("fwallow,ALL"), "OK\r\n");
  EXPECT_TRUE(Cfg().blockip.IsEmpty());
  EXPECT_EQ(rec->BlockLevel, 0);
  EXPECT_EQ(rec->BlockedUntil, 0u);
  EXPECT_EQ(rec->RatePackets, 0u);
  EXPECT_EQ(rec->NoGoodAnswer, 0u);
  ExpectNear(rec->LastOkTick, plat::Tick());
  EXPECT_EQ(rec->WrongCalls, 5u) << "the wrong-call count stays";
  EXPECT_EQ(Cmd("fwlist"), "nothing is blocked\r\nOK\r\n");
}

// --- the rest ---

TEST_F(AdminCommandsTest, RebalanceSecondsAreClamped) {
  struct Case {
    const char* line;
    uint32_t ms;
  } cases[] = {{"rebalance", 60000},
               {"rebalance,0", 60000},
               {"rebalance,5", 5000},
               {"rebalance,86400", 86400000},
               {"rebalance,100000", 86400000},
               {"rebalance,-1", 86400000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Cmd(c.line), "OK\r\n");
    ExpectNear(Cmn().RebalanceUntilTick - plat::Tick(), c.ms);
  }
}

TEST_F(AdminCommandsTest, RestartAnswersOkAfterAskingForTheRestart) {
  EXPECT_EQ(Cmd("restart"), "OK\r\n");
  EXPECT_EQ(Common::SelfRestartRequests(), 1);
}

TEST_F(AdminCommandsTest, ResetRebuildsTheRouters) {
  Router* before = &R(0);
  EXPECT_EQ(Cmd("reset"), "OK\r\n");
  ASSERT_EQ(RouterCount(), Cfg().worketthreads.load() < 1 ? 1 : Cfg().worketthreads.load());
  EXPECT_NE(&R(0), before);
}

TEST_F(AdminCommandsTest, LogsHandsOverTheRecentImportantLines) {
  Common::Log(1, StringEx("WARNING,admin test marker line"));
  ASSERT_TRUE(Common::FlushLogForTests());
  const std::string first = Cmd("logs");
  EXPECT_NE(first.find("admin test marker line"), std::string::npos);
  EXPECT_EQ(first.substr(first.size() - 6), "\r\nOK\r\n");
  // The list was emptied.
  EXPECT_EQ(Cmd("logs").find("admin test marker line"), std::string::npos);
}

}  // namespace
