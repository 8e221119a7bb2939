// Process tests of what the balancer says about settings and servers that cannot work: a
// server named by host name is left out at load, a server whose port is closed (ICMP port
// unreachable, no answer) is named within an evaluation cycle, and a reload that meets a typo
// in a number or no settings file keeps the running settings aloud while a phone's calls go
// on reaching their server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/AdminClient.h"
#include "support/SipPhone.h"
#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

const std::regex kInitReady(R"(EVENT,init ready\. )");

std::string Register(const std::string& ip, const std::string& user, int n) {
  const std::string callId = "ops-" + user + "-" + std::to_string(n);
  return "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + ip + ":5062;branch=z9hG4bK-" +
         callId + "\r\nFrom: <sip:" + user + "@" + ip + ">;tag=" + std::to_string(n) +
         "\r\nTo: <sip:" + user + "@" + ip + ">\r\nCall-ID: " + callId +
         "\r\nCSeq: 1 REGISTER\r\nContact: <sip:" + user + "@" + ip +
         ":5062>\r\nExpires: 60\r\nContent-Length: 0\r\n\r\n";
}

TEST(ServerSettingsTest, HostNameIsSkippedWithAWarningNamingTheSection) {
  TempDir dir;
  UdpPeer upstream("127.0.0.1", 0);
  IniSpec spec;
  spec.Server(0, "localhost", FreePort());
  spec.Server(1, "127.0.0.1", upstream.port());
  WriteQenIni(dir.path(), spec);
  auto srv = StartQenSrv(dir.path());
  ASSERT_TRUE(WaitForLog(dir.path(), kInitReady)) << srv->Output();
  EXPECT_EQ(1, CountLog(dir.path(),
                        std::regex(R"(WARNING,server section \[server0\] skipped: ip=localhost is )"
                                   R"(not an IPv4 address \(host names are not resolved\))")));
  // The section after it is read as usual.
  EXPECT_EQ(1, CountLog(dir.path(), std::regex(R"(EVENT,1 servers loaded\.)")));
  EXPECT_EQ(0, srv->Stop(20s)) << srv->Output();
}

// Nothing listens on the server's port: every request meets ICMP port unreachable and none is
// answered. Both are logged while the server's status rules stay as they are.
TEST(ServerSettingsTest, ServerThatAnswersNothingIsNamedWithinACycle) {
  TempDir dir;
  const uint16_t deadPort = FreePort();
  IniSpec spec;
  spec.Server(0, "127.0.0.1", deadPort);
  const auto cfg = WriteQenIni(dir.path(), spec);
  auto srv = StartQenSrv(dir.path());
  ASSERT_TRUE(WaitForLog(dir.path(), kInitReady)) << srv->Output();
  const uint16_t bindport = static_cast<uint16_t>(std::stoi(cfg.at("bindport")));

  UdpPeer client("127.0.0.2", 0);
  for (int i = 0; i < 10; ++i) {
    client.SendTo("127.0.0.1", bindport, Register("127.0.0.2", "alice" + std::to_string(i), i));
  }
  const std::string server = R"(127\.0\.0\.1:)" + std::to_string(deadPort);
  auto unanswered = WaitForLog(
      dir.path(),
      std::regex("WARNING,server " + server +
                 R"( answered none of the \d+ requests of this evaluation period)"),
      20s);
  EXPECT_TRUE(unanswered) << srv->Output();
  EXPECT_TRUE(WaitForLog(dir.path(),
                         std::regex("WARNING,ICMP port unreachable for " + server +
                                    " on server socket"),
                         20s));
  // Once per cycle at most: more cycles pass without new requests, and nothing more is said.
  const int lines = CountLog(dir.path(), std::regex("answered none of the"));
  EXPECT_GE(lines, 1);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(lines, CountLog(dir.path(), std::regex("answered none of the")));
  EXPECT_EQ(1, CountLog(dir.path(), std::regex("WARNING,ICMP port unreachable")));
  EXPECT_EQ(0, srv->Stop(20s)) << srv->Output();
}

// A balancer with one server and a phone in front of it, driven by the admin console.
class ReloadRefusalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Python().empty()) GTEST_SKIP() << "python3 is missing";
    server_ = std::make_unique<SipPhone>("127.0.0.1", "server", "127.0.0.1:9", "qen.test");
    serverPort_ = server_->Address().substr(server_->Address().find(':') + 1);
    spec_.settings["adminkey"] = "E2eReloadKey42";
    spec_.settings["alg_kelo"] = "0";
    spec_.settings["alg_insertvia"] = "2";
    spec_.settings["alg_insertrr"] = "2";
    spec_.Server(0, "127.0.0.1", static_cast<uint16_t>(std::stoi(serverPort_)));
    Configure(spec_);
    cfg_ = WriteQenIni(dir_.path(), spec_);
    srv_ = StartQenSrv(dir_.path());
    ASSERT_TRUE(WaitForLog(dir_.path(), kInitReady)) << srv_->Output();
    phone_ = std::make_unique<SipPhone>("127.0.0.2", "alice", "127.0.0.1:" + cfg_.at("bindport"),
                                        "qen.test");
  }
  void TearDown() override {
    if (srv_) {
      EXPECT_EQ(0, srv_->Stop(20s)) << srv_->Output();
    }
  }
  // A derived suite's settings over the start's.
  virtual void Configure(IniSpec&) {}
  std::vector<std::string> Admin(const std::vector<std::string>& commands) {
    return AdminReplies(cfg_.at("adminport"), "E2eReloadKey42", commands, dir_.path());
  }
  // qen.ini again: the settings the start wrote (its ports) with `changed` over them, and
  // `sections` in place of the start's when given.
  void Rewrite(const std::map<std::string, std::string>& changed,
               const std::optional<IniSpec>& sections = std::nullopt) {
    IniSpec spec = sections ? *sections : spec_;
    spec.settings = cfg_;
    for (const auto& [k, v] : changed) spec.settings[k] = v;
    WriteQenIni(dir_.path(), spec);
  }
  uint16_t ServerPort() const { return static_cast<uint16_t>(std::stoi(serverPort_)); }
  // Log lines matching `regex` from line `from` on.
  int CountFrom(size_t from, const std::string& regex) const {
    const std::vector<std::string> lines = LogLines(dir_.path());
    int n = 0;
    for (size_t i = from; i < lines.size(); ++i) n += std::regex_search(lines[i], std::regex(regex));
    return n;
  }
  bool AwaitFrom(size_t from, const std::string& regex, std::chrono::milliseconds limit) const {
    for (const auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
      if (CountFrom(from, regex) > 0) return true;
    }
    return CountFrom(from, regex) > 0;
  }
  // A call from the phone to the server: INVITE, 200, ACK, BYE and its 200, each checked as
  // the phone checks it. "" or what failed.
  std::string Call(const std::string& callId) {
    const std::string invite = phone_->NewRequest("INVITE", "bob", callId);
    phone_->Send(invite);
    auto got = server_->AwaitRequest("INVITE", callId, 8s);
    if (!got) return callId + ": the server got no INVITE";
    const std::string tag = "srv-" + callId;
    server_->SendAnswer(server_->Answer(got->text, 200, "OK", tag), *got);
    auto ok = phone_->AwaitAnswer(callId, 200, "INVITE", 8s);
    if (!ok) return callId + ": the phone got no 200";
    SipPhone::Dialog dialog = phone_->AsCaller(invite, ok->text);
    phone_->SendInDialog(phone_->InDialog(dialog, "ACK", {}, "", dialog.localCSeq));
    if (!server_->AwaitRequest("ACK", callId, 8s)) return callId + ": the server got no ACK";
    phone_->SendInDialog(phone_->InDialog(dialog, "BYE"));
    auto bye = server_->AwaitRequest("BYE", callId, 8s);
    if (!bye) return callId + ": the server got no BYE";
    server_->SendAnswer(server_->Answer(bye->text, 200, "OK", ""), *bye);
    if (!phone_->AwaitAnswer(callId, 200, "BYE", 8s)) return callId + ": the phone got no 200";
    for (const std::string& fault : phone_->Faults()) return callId + ": " + fault;
    return "";
  }

  TempDir dir_;
  std::unique_ptr<SipPhone> server_;
  std::string serverPort_;
  IniSpec spec_;  // what the start wrote, before WriteQenIni's defaults
  std::map<std::string, std::string> cfg_;
  std::unique_ptr<Process> srv_;
  std::unique_ptr<SipPhone> phone_;
};

// A letter typed for a digit in the server's port: named in a WARNING, the running port
// stays, and calls go on reaching the server.
TEST_F(ReloadRefusalsTest, TypoInAServerPortKeepsTheRunningPort) {
  ASSERT_EQ(Call("typo-before"), "");
  std::string typo = serverPort_;
  typo[2] = 'O';  // 32070 -> 32O70: read as 32 by a reader that stops at the letter
  ASSERT_EQ(Admin({"cfgset,server0,port," + typo, "reload"}),
            (std::vector<std::string>{"OK\r\n", "OK\r\n"}));
  EXPECT_TRUE(WaitForLog(dir_.path(),
                         std::regex(R"(WARNING,settings \[server0\] port=)" + typo +
                                    R"( is not a whole number in \.\.65535: ignored)"),
                         10s))
      << srv_->Output();
  EXPECT_EQ(Call("typo-after"), "");
}

// The settings file is moved away: the reload is refused on the console and in the log, and
// the server keeps its calls.
TEST_F(ReloadRefusalsTest, MissingSettingsFileKeepsTheRunningSettings) {
  ASSERT_EQ(Call("missing-before"), "");
  const std::string ini = dir_.File("qen.ini");
  ASSERT_EQ(0, std::rename(ini.c_str(), (ini + ".moved").c_str()));
  const std::vector<std::string> replies = Admin({"reload"});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].rfind("ERROR: ", 0), 0u) << replies[0];
  EXPECT_TRUE(WaitForLog(dir_.path(),
                         std::regex(R"(WARNING,reload refused: .*qen\.ini cannot )"
                                    R"(be read \(No such file or directory\); )"
                                    R"(the running settings stay)"),
                         10s))
      << srv_->Output();
  EXPECT_EQ(Call("missing-after"), "");
  EXPECT_EQ(0, CountLog(dir_.path(), std::regex("server removed")));
}

// Each answer of the console is what happens: a command that would change nothing is refused,
// a failed write says so, and a load that takes a value otherwise than it looks (a server named
// twice, a value that silences the log or stops the cycles, an emptied text that stays) says
// so. After each, the phone's call reaches the server.
TEST_F(ReloadRefusalsTest, EveryOkIsDoneAndEveryOtherOutcomeIsSaid) {
  const std::string ini = dir_.File("qen.ini");
  const std::string status = dir_.File("servicestatus.dat");
  const uint16_t movedPort = FreePort();
  const std::string port = serverPort_;
  // The line of `servers` that names address:port.
  auto serverLine = [](const std::string& servers, const std::string& where) {
    const size_t at = servers.find("address: " + where + ",");
    if (at == std::string::npos) return std::string();
    return servers.substr(at, servers.find("\r\n", at) - at);
  };
  struct Row {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> commands;
    std::vector<std::string> replies;  // a prefix per command
    std::string said;                  // a log line (regex) since the row began, or ""
    std::function<std::string(const std::vector<std::string>&)> check;  // "" or what failed
    std::function<void()> restore;
  };
  const std::vector<Row> rows = {
      {"a key no reader asks for in a server section", nullptr, {"cfgset,server0,prot,32172"},
       {"ERROR: no setting reads the key prot of [server0]: nothing written\r\n"}, "",
       [&](const auto&) {
         return ReadFile(ini).find("prot=") == std::string::npos ? "" : "prot= was written";
       },
       nullptr},
      {"a key no reader asks for in a list section", nullptr, {"cfgset,block_ip,ip0,127.0.0.2"},
       {"ERROR: no setting reads the key ip0 of [block_ip]: nothing written\r\n"}, "",
       [&](const auto&) {
         return ReadFile(ini).find("ip0=") == std::string::npos ? "" : "ip0= was written";
       },
       nullptr},
      {"a settings write that fails",
       [&] {
         ASSERT_EQ(0, std::rename(ini.c_str(), (ini + ".kept").c_str()));
         ASSERT_EQ(0, ::mkdir(ini.c_str(), 0700));
       },
       {"cfgset,loglevel,6", "cfgset,server0,weight,3"},
       {"ERROR: writing the settings file failed (Is a directory): nothing written\r\n",
        "ERROR: writing the settings file failed (Is a directory): nothing written\r\n"},
       R"(WARNING,settings write failed: \[settings\] loglevel not written to .*qen\.ini \(Is a )"
       R"(directory\))",
       nullptr,
       [&] {
         ::rmdir(ini.c_str());
         ASSERT_EQ(0, std::rename((ini + ".kept").c_str(), ini.c_str()));
       }},
      {"two sections name one server",
       [&] {
         IniSpec twice;
         twice.Server(0, "127.0.0.1", ServerPort(), 1, 1);
         twice.Server(1, "127.0.0.1", ServerPort(), 1, 5);
         Rewrite({}, twice);
       },
       {"reload"}, {"OK\r\n"},
       R"(WARNING,server sections \[server0\] and \[server1\] name one server 127\.0\.0\.1:)" +
           port + R"(: it runs once, with the priority and weight of \[server1\])",
       nullptr,
       [&] {
         Rewrite({});
         ASSERT_EQ(Admin({"reload"}), std::vector<std::string>{"OK\r\n"});
       }},
      {"maxlogqueue=0", [&] { Rewrite({{"maxlogqueue", "0"}}); }, {"reload"}, {"OK\r\n"},
       "WARNING,settings maxlogqueue=0 leaves the log queue no room: every log line after this "
       "one is dropped",
       nullptr,
       [&] {
         Rewrite({{"maxlogqueue", "50000"}});
         ASSERT_EQ(Admin({"reload"}), std::vector<std::string>{"OK\r\n"});
       }},
      {"serverstatival=-1", [&] { Rewrite({{"serverstatival", "-1"}}); }, {"reload"},
       {"OK\r\n"},
       R"(WARNING,settings serverstatival=-1 is read as 4294966 seconds \(49 days\): the server )"
       "evaluation, the self-check and the status file wait that long",
       nullptr,
       [&] {
         Rewrite({});
         ASSERT_EQ(Admin({"reload"}), std::vector<std::string>{"OK\r\n"});
       }},
      {"an emptied text value", [&] { Rewrite({{"pingip", ""}}); }, {"reload", "cfgget,pingip"},
       {"OK\r\n", "pingip=\r\nOK\r\n"},
       R"(WARNING,settings \[settings\] pingip is empty in the file: the value in effect )"
       R"(\(127\.0\.0\.1\) stays; write NULL to empty it)",
       nullptr, [&] { Rewrite({}); }},
      {"disableserver without a port after the server moved",
       [&] {
         IniSpec moved;
         moved.Server(0, "127.0.0.1", movedPort);
         Rewrite({}, moved);
       },
       {"reload", "disableserver,127.0.0.1,,5", "servers"}, {"OK\r\n", "OK\r\n", ""}, "",
       [&](const std::vector<std::string>& replies) -> std::string {
         const std::string listed = serverLine(replies[2], "127.0.0.1:" + std::to_string(movedPort));
         const std::string old = serverLine(replies[2], "127.0.0.1:" + port);
         if (listed.find("because [manual]") == std::string::npos) return "listed: " + listed;
         if (old.find("because [manual]") != std::string::npos) return "old: " + old;
         return "";
       },
       [&] {
         Rewrite({});
         ASSERT_EQ(Admin({"reload", "enableserver,all"}),
                   (std::vector<std::string>{"OK\r\n", "OK\r\n"}));
       }},
      {"the status file while no new file can be made (a full disk)",
       [&] {
         ASSERT_FALSE(ReadFile(status).empty());
         ASSERT_EQ(0, ::mkdir((status + ".tmp").c_str(), 0700));
       },
       {}, {}, "",
       [&](const auto&) -> std::string {
         const std::string before = ReadFile(status);
         for (const auto end = std::chrono::steady_clock::now() + 10s;
              std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
           if (ReadFile(status) != before && ReadFile(status).rfind("monitoring\r\n", 0) == 0) {
             return "";
           }
         }
         return "the status file stayed as it was: " + before;
       },
       [&] { ::rmdir((status + ".tmp").c_str()); }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(Call("ok-before-" + std::to_string(++n)), "");
    const size_t from = LogLines(dir_.path()).size();
    if (row.prepare) row.prepare();
    std::vector<std::string> replies;
    if (!row.commands.empty()) replies = Admin(row.commands);
    EXPECT_EQ(replies.size(), row.commands.size());
    for (size_t i = 0; i < replies.size() && i < row.replies.size(); ++i) {
      EXPECT_EQ(replies[i].substr(0, row.replies[i].size()), row.replies[i]) << row.commands[i];
    }
    if (!row.said.empty()) {
      EXPECT_TRUE(AwaitFrom(from, row.said, 5s)) << row.said;
    }
    if (row.check && replies.size() == row.commands.size()) {
      EXPECT_EQ(row.check(replies), "");
    }
    if (row.restore) row.restore();
    EXPECT_EQ(Call("ok-after-" + std::to_string(n)), "");
    if (::testing::Test::HasFailure()) break;
  }
}

// A save that truncates the file and writes it in two parts, with a reload between them: the
// reload reads the file once it has stopped changing, or refuses aloud while it keeps changing.
// The server keeps its port and the phone's calls reach it.
TEST_F(ReloadRefusalsTest, HalfWrittenFileIsNotReadAsFinished) {
  const std::string ini = dir_.File("qen.ini");
  const std::string whole = ReadFile(ini);
  AdminClient admin(static_cast<uint16_t>(std::stoi(cfg_.at("adminport"))));
  ASSERT_TRUE(admin.ok());
  ASSERT_TRUE(admin.LogIn("E2eReloadKey42", 10s));
  const std::string portLine = "\r\nport=" + serverPort_;
  const size_t ipEnd = whole.find("ip=127.0.0.1\r\n", whole.find("[server0]"));
  ASSERT_NE(ipEnd, std::string::npos);
  struct Row {
    const char* name;
    size_t firstHalf;  // bytes written before the reload
    bool keepsWriting;  // blank lines appended again and again, longer than a reload waits
    std::string reply;
  };
  const Row rows[] = {
      {"cut inside the port line", whole.find(portLine) + portLine.size() - 3, false, "OK\r\n"},
      {"cut after the ip line", ipEnd + 14, false, "OK\r\n"},
      {"written to again and again", ipEnd + 14, true,
       "ERROR: the settings file is still being written; the running settings stay\r\n"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(Call("half-before-" + std::to_string(++n)), "");
    const size_t from = LogLines(dir_.path()).size();
    FILE* file = std::fopen(ini.c_str(), "wb");  // truncated, as an editor's save begins
    ASSERT_NE(file, nullptr);
    std::fwrite(whole.data(), 1, row.firstHalf, file);
    std::fflush(file);
    std::thread rest([&] {
      if (row.keepsWriting) {
        for (const auto end = std::chrono::steady_clock::now() + 6s;
             std::chrono::steady_clock::now() < end;) {
          std::this_thread::sleep_for(100ms);
          std::fwrite("\r\n", 1, 2, file);
          std::fflush(file);
        }
      } else {
        std::this_thread::sleep_for(200ms);
      }
      std::fwrite(whole.data() + row.firstHalf, 1, whole.size() - row.firstHalf, file);
      std::fflush(file);
    });
    const std::string reply = admin.Command("reload", 15s);
    rest.join();
    std::fclose(file);
    EXPECT_EQ(reply, row.reply);
    EXPECT_EQ(CountFrom(from, "server moved|has no port|is not a whole number"), 0);
    EXPECT_EQ(Call("half-after-" + std::to_string(n)), "");
    // The next row starts from the whole file, whatever this one left.
    WriteFile(ini, whole);
    EXPECT_EQ(admin.Command("reload", 15s), "OK\r\n");
  }
}

// The address list of fw_noblockiplist, written with blanks or a note after it, as the
// firewall and the admin console take it: blanks around an item are no part of it; ';' and
// '#' start no comment and a quoted list followed by a "//" comment keeps its quotes, so such
// an item exempts nothing and is named at the load.
class NoBlockListE2ETest : public ReloadRefusalsTest {
 protected:
  void Configure(IniSpec& spec) override {
    // Above one request a second, counted in windows of two seconds.
    spec.settings["fw_enable"] = "1";
    spec.settings["fw_maxpps"] = "1";
    spec.settings["fw_maxppival"] = "2";
  }
  struct Row {
    const char* name;
    std::string list;  // {ip} stands for the address under test
    bool exempt;
    std::string said;  // a WARNING of the load (regex), or ""
  };
  static std::vector<Row> Rows() {
    const std::string notAddress = R"(WARNING,settings \[settings\] fw_noblockiplist names ")";
    return {
        {"a blank after a comma", "127.0.0.99, {ip}", true, ""},
        {"blanks around", " {ip} ,127.0.0.99", true, ""},
        {"a ';' note after it", "{ip} ; office", false,
         notAddress + R"(\{ip\} ; office", which is not an IPv4 address)"},
        {"a '#' note after it", "127.0.0.99,{ip} # office", false,
         notAddress + R"(\{ip\} # office", which is not an IPv4 address)"},
        {"quotes and a // comment", "\"127.0.0.99,{ip}\" // office", false,
         R"(WARNING,settings \[settings\] fw_noblockiplist is read as "127\.0\.0\.99,\{ip\}" )"
         R"(with its quotes)"},
    };
  }
  static std::string For(std::string text, const std::string& ip, bool regex) {
    return ReplaceAll(std::move(text), regex ? R"(\{ip\})" : "{ip}",
                      regex ? ReplaceAll(ip, ".", R"(\.)") : ip);
  }
};

// The phone sends a burst above the rate limit: an exempt phone's call goes on reaching the
// server, another one is blocked.
TEST_F(NoBlockListE2ETest, FirewallTakesTheListAsTheReloadAnnouncesIt) {
  UdpPeer other("127.0.0.3");  // a second client: one client alone is never blocked
  int n = 0;
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const size_t from = LogLines(dir_.path()).size();
    Rewrite({{"fw_noblockiplist", For(row.list, "127.0.0.2", false)}});
    ASSERT_EQ(Admin({"reload", "fwallow,all"}),
              (std::vector<std::string>{"OK\r\n", "OK\r\n"}));
    if (!row.said.empty()) {
      EXPECT_TRUE(AwaitFrom(from, For(row.said, "127.0.0.2", true), 5s));
    }
    const std::string id = std::to_string(++n);
    other.SendTo("127.0.0.1", static_cast<uint16_t>(std::stoi(cfg_.at("bindport"))),
                 Register("127.0.0.3", "carol", n));
    // Ten a second for 2.5 s, whatever window they fall in; the server answers what it gets.
    std::vector<std::string> burst;
    for (int i = 0; i < 25; ++i) {
      burst.push_back("burst-" + id + "-" + std::to_string(i));
      phone_->Send(phone_->NewRequest("OPTIONS", "bob", burst.back()));
      std::this_thread::sleep_for(100ms);
    }
    for (const std::string& callId : burst) {
      if (auto got = server_->AwaitRequest("OPTIONS", callId, 200ms)) {
        server_->SendAnswer(server_->Answer(got->text, 200, "OK", ""), *got);
      }
    }
    const std::string blocked = R"(WARNING, blocking ip 127\.0\.0\.2 )";
    if (row.exempt) {
      EXPECT_EQ(Call("exempt-" + id), "");
      EXPECT_EQ(CountFrom(from, blocked), 0);
    } else {
      EXPECT_TRUE(AwaitFrom(from, blocked, 5s));
    }
  }
  EXPECT_EQ(Admin({"fwallow,all"}), std::vector<std::string>{"OK\r\n"});
  EXPECT_EQ(Call("after"), "");
}

// An address the list names is let in by the console also after it opened more connections
// than a stranger may in a window (20 in 10 s): one address per row.
TEST_F(NoBlockListE2ETest, ConsoleTakesTheListAsTheReloadAnnouncesIt) {
  const uint16_t port = static_cast<uint16_t>(std::stoi(cfg_.at("adminport")));
  int n = 0;
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const std::string ip = "127.0.0." + std::to_string(20 + ++n);
    const size_t from = LogLines(dir_.path()).size();
    Rewrite({{"fw_noblockiplist", For(row.list, ip, false)}});
    ASSERT_EQ(Admin({"reload"}), std::vector<std::string>{"OK\r\n"});
    if (!row.said.empty()) {
      EXPECT_TRUE(AwaitFrom(from, For(row.said, ip, true), 5s));
    }
    int challenged = 0;
    for (int i = 0; i < 24; ++i) {
      AdminClient client(port, ip.c_str());
      if (client.ok() && !client.Challenge(10s).empty()) ++challenged;
    }
    // A listed address is let in every time; any other no more than the window allows (on a
    // busy machine a connection may take long enough to fall out of the window's count).
    if (row.exempt) {
      EXPECT_EQ(challenged, 24);
    } else {
      EXPECT_LE(challenged, 20);
    }
  }
}

// An empty or NULL adminkey closes the console: at start, and at a reload that empties it.
// Neither the key that was in effect nor the built-in key logs in then.
TEST(AdminKeyE2ETest, EmptyOrNullKeyClosesTheConsole) {
  if (Python().empty()) GTEST_SKIP() << "python3 is missing";
  const std::string own = "E2eOwnKey5150";
  const std::string builtIn = "Rw7pLq2ZxT9cBv4";  // the README's and the sample's
  struct Row {
    const char* name;
    const char* atStart;  // null: the own key, emptied by `command` and a reload
    const char* command;
  };
  const Row rows[] = {
      {"start, empty", "", nullptr},
      {"start, NULL", "NULL", nullptr},
      {"reload, emptied", nullptr, "cfgset,settings,adminkey,"},
      {"reload, NULL", nullptr, "cfgset,adminkey,NULL"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    IniSpec spec;
    spec.settings["adminkey"] = row.atStart != nullptr ? row.atStart : own;
    const auto cfg = WriteQenIni(dir.path(), spec);
    auto srv = StartQenSrv(dir.path());
    ASSERT_TRUE(WaitForLog(dir.path(), kInitReady)) << srv->Output();
    const uint16_t port = static_cast<uint16_t>(std::stoi(cfg.at("adminport")));
    if (row.command != nullptr) {
      const std::vector<std::string> replies =
          AdminReplies(cfg.at("adminport"), own, {row.command, "reload"}, dir.path());
      ASSERT_EQ(replies.size(), 2u);
      EXPECT_EQ(replies[0].substr(replies[0].size() - 4), "OK\r\n") << replies[0];
      EXPECT_EQ(replies[1], "OK\r\n");
    }
    for (const std::string& key : {own, builtIn}) {
      AdminClient client(port);
      ASSERT_TRUE(client.ok());
      EXPECT_FALSE(client.LogIn(key, 1500ms)) << key;
    }
    EXPECT_TRUE(WaitForLog(dir.path(),
                           std::regex("WARNING,adminkey is empty: the admin console is closed, "
                                      "nobody can log in"),
                           5s));
    EXPECT_EQ(0, srv->Stop(20s)) << srv->Output();
  }
}

// With the alg_* keys at their built-in defaults every request to a server starts with the
// qen-src line; a server that answers none of them is named with the setting standard servers
// need. With alg_kelo=0 the requests are plain SIP and only the silence is named.
TEST(DefaultAlgE2ETest, SilentServerBehindTheQenSrcLineIsNamed) {
  const std::string hint =
      R"(WARNING,server 127\.0\.0\.1:\d+ answers nothing while alg_kelo=-1 \(automatic, the )"
      R"(default\) puts a first line "qen-src: <client>" in front of every request: a standard )"
      R"(SIP server cannot read it; set alg_kelo=0)";
  struct Row {
    const char* kelo;
    bool qenSrc;
  } rows[] = {{"-1", true}, {"0", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("alg_kelo=") + row.kelo);
    TempDir dir;
    UdpPeer silent("127.0.0.1", 0);
    IniSpec spec;
    spec.settings["alg_kelo"] = row.kelo;
    spec.Server(0, "127.0.0.1", silent.port());
    const auto cfg = WriteQenIni(dir.path(), spec);
    auto srv = StartQenSrv(dir.path());
    ASSERT_TRUE(WaitForLog(dir.path(), kInitReady)) << srv->Output();
    UdpPeer client("127.0.0.2", 0);
    const uint16_t bindport = static_cast<uint16_t>(std::stoi(cfg.at("bindport")));
    for (int i = 0; i < 5; ++i) {
      client.SendTo("127.0.0.1", bindport, Register("127.0.0.2", "dora" + std::to_string(i), i));
    }
    const auto got = silent.ReceiveWanted(
        [](const std::string& d) { return d.find("REGISTER sip:") != std::string::npos; }, 10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rfind("qen-src: ", 0) == 0, row.qenSrc) << got->substr(0, 80);
    ASSERT_TRUE(WaitForLog(dir.path(), std::regex("answered none of the"), 20s));
    if (row.qenSrc) {
      EXPECT_TRUE(WaitForLog(dir.path(), std::regex(hint), 5s));
    } else {
      // Another cycle or two pass, and the hint stays out.
      std::this_thread::sleep_for(2500ms);
    }
    EXPECT_EQ(CountLog(dir.path(), std::regex(hint)), row.qenSrc ? 1 : 0);
    EXPECT_EQ(0, srv->Stop(20s)) << srv->Output();
  }
}

}  // namespace
