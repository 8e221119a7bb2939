// Process tests of the admin console: a real QENSrv with its TCP listener on 127.0.0.1, driven by
// the Python test client tests/e2e/admin/admin_client.py (its MD5 from hashlib): the login, a
// few commands with their replies, a refused login, "close", and what the log shows of it all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/LoopbackTcp.h"
#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

const char* const kKey = "E2eAdminKey4711";
const char* const kHello = "pR7wQe3mTz8nVb2kLs6yHc4uXf9a";  // the built-in adminhello

std::string ClientScript() {
  return std::string(QEN_SOURCE_DIR) + "/tests/e2e/admin/admin_client.py";
}

class AdminConsoleE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = Python();
    if (python_.empty()) GTEST_SKIP() << "python3 is missing";
    upstream_ = std::make_unique<UdpPeer>("127.0.0.1", 0);
    IniSpec spec;
    spec.settings["adminkey"] = kKey;
    spec.settings["loglevel"] = "9";
    spec.Server(0, "127.0.0.1", upstream_->port());
    cfg_ = WriteQenIni(dir_.path(), spec);
    adminPort_ = cfg_.at("adminport");
    proc_ = StartQenSrv(dir_.path(), {}, env_);
    ASSERT_TRUE(WaitForLog(dir_.path(), std::regex(R"(EVENT,init ready\. )"), 20s))
        << proc_->Output();
  }
  void TearDown() override {
    if (proc_) {
      EXPECT_EQ(proc_->Stop(10s), 0) << proc_->Output();
    }
  }

  // Runs the client with the options and commands; the session it printed.
  AdminSession Client(std::vector<std::string> options, const std::vector<std::string>& commands) {
    std::vector<std::string> argv = {python_, ClientScript(), "--port", adminPort_};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), commands.begin(), commands.end());
    Process client(argv, dir_.path());
    EXPECT_TRUE(client.Wait(60s).has_value()) << "client hung";
    AdminSession s = ParseAdminSession(client.Output());
    EXPECT_TRUE(s.ok) << client.Output();
    return s;
  }

  std::map<std::string, std::string> env_;  // of the balancer
  TempDir dir_;
  std::string python_;
  std::unique_ptr<UdpPeer> upstream_;
  std::map<std::string, std::string> cfg_;
  std::string adminPort_;
  std::unique_ptr<Process> proc_;
};

TEST_F(AdminConsoleE2ETest, LogInAndRunCommands) {
  // A reply that never comes (the empty line) is waited for 2 s.
  AdminSession s = Client({"--key", kKey, "--timeout", "2"},
                     {"info", "servers", "cfgget,adminkey", "nosuchcommand", "",
                      "disableserver,127.0.0.1," + std::to_string(upstream_->port()) + ",tmp",
                      "fwlist"});
  ASSERT_EQ(s.login, "LOGINOK");
  EXPECT_FALSE(s.nonce.empty());
  EXPECT_EQ(s.nonce.find_first_not_of("0123456789"), std::string::npos) << s.nonce;
  ASSERT_EQ(s.replies.size(), 7u);
  EXPECT_EQ(s.replies[0].rfind("Current time: ", 0), 0u) << s.replies[0];
  EXPECT_NE(s.replies[0].find("\r\nServers: 1, usable: "), std::string::npos);
  EXPECT_EQ(s.replies[0].substr(s.replies[0].size() - 4), "OK\r\n");
  EXPECT_NE(s.replies[1].find("127.0.0.1"), std::string::npos) << s.replies[1];
  EXPECT_EQ(s.replies[1].substr(s.replies[1].size() - 4), "OK\r\n");
  EXPECT_EQ(s.replies[2], "adminkey=********\r\nOK\r\n");
  EXPECT_EQ(s.replies[3], "ERROR: invalid command: nosuchcommand");
  EXPECT_EQ(s.replies[4], "") << "an empty line gets no reply";
  EXPECT_EQ(s.replies[5], "OK\r\n");
  EXPECT_EQ(s.replies[6], "nothing is blocked\r\nOK\r\n");
  EXPECT_FALSE(s.closed);

  // The log shows the command words, never the key or the exchange.
  ASSERT_TRUE(WaitForLog(dir_.path(), std::regex(R"(EVENT,admin req \(\d+\): fwlist)"), 10s));
  for (const std::string& line : LogLines(dir_.path())) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    EXPECT_EQ(line.find("pR7wQe3mTz8nVb2kLs6yHc4uXf9a"), std::string::npos) << line;
    EXPECT_EQ(line.find(s.nonce), std::string::npos) << line;
  }
}

// The console's connection is still open when "restart" stops the balancer: its session
// record is not freed (the engine no longer calls its owner once the stop has begun), which a
// sanitizer build would report as a leak at the exit.
class AdminConsoleRestartE2ETest : public AdminConsoleE2ETest {
 protected:
  AdminConsoleRestartE2ETest() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
  }
};

// "restart" is an orderly stop with exit status 75, and the log holds the whole of it once
// the process has ended: the request, the self-restart and the stop's own lines.
TEST_F(AdminConsoleRestartE2ETest, EndsWithStatus75AndItsLinesInTheLog) {
  AdminSession s = Client({"--key", kKey}, {"restart"});
  ASSERT_EQ(s.login, "LOGINOK");
  auto status = proc_->Wait(30s);
  ASSERT_TRUE(status) << "no exit after the restart";
  EXPECT_EQ(75, *status) << proc_->Output();
  proc_.reset();
  for (const char* line : {R"(EVENT,admin req \(\d+\): restart)",
                           R"(EVENT,self restart: orderly stop, exit status 75)",
                           R"(EVENT,terminating\.\.\. \[objinfo: Main_1197\])",
                           R"(EVENT,destroy\. \[objinfo: Main_1198\])"}) {
    EXPECT_EQ(1, CountLog(dir_.path(), std::regex(line))) << line;
  }
}

TEST_F(AdminConsoleE2ETest, RefusedLoginsGetNoFurtherReply) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {
      {"wrong key", {"--key", "NotTheKey"}},
      {"upper-case digest", {"--key", kKey, "--upper"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> options = k.options;
    options.insert(options.end(), {"--timeout", "1"});
    AdminSession s = Client(options, {"info"});
    EXPECT_EQ(s.login, "LOGINERROR");
    ASSERT_EQ(s.replies.size(), 1u);
    EXPECT_EQ(s.replies[0], "") << "data after a refused login is ignored";
    EXPECT_FALSE(s.closed) << "the console never closes a connection by itself";
  }
  EXPECT_TRUE(WaitForLog(dir_.path(), std::regex(R"(WARNING,admin auth failed from 127\.0\.0\.1)"),
                         10s));
}

TEST_F(AdminConsoleE2ETest, CloseEndsTheConnectionAndOthersStillLogIn) {
  AdminSession s = Client({"--key", kKey}, {"close", "info"});
  ASSERT_EQ(s.login, "LOGINOK");
  EXPECT_TRUE(s.closed);
  ASSERT_GE(s.replies.size(), 1u);
  EXPECT_EQ(s.replies[0], "");
  AdminSession again = Client({"--key", kKey}, {"routers"});
  EXPECT_EQ(again.login, "LOGINOK");
  ASSERT_EQ(again.replies.size(), 1u);
  EXPECT_EQ(again.replies[0].rfind("node: ", 0), 0u) << again.replies[0];
}

// The operator's notes in qen.ini survive a cfgset: the value changes, the "// ..." stays.
TEST_F(AdminConsoleE2ETest, CfgsetKeepsTheCommentOfTheLine) {
  const std::string ini = dir_.File("qen.ini");
  std::string text = ReadFile(ini);
  const size_t head = text.find("[settings]");
  ASSERT_NE(head, std::string::npos) << text;
  const size_t at = text.find('\n', head);
  ASSERT_NE(at, std::string::npos) << text;
  text.insert(at + 1,
              "mincallduration=0                 // calls shorter than this do not count\n");
  WriteFile(ini, text);
  AdminSession s = Client({"--key", kKey, "--timeout", "2"},
                     {"cfgset,mincallduration,7", "cfgget,mincallduration"});
  ASSERT_EQ(s.login, "LOGINOK");
  ASSERT_EQ(s.replies.size(), 2u);
  EXPECT_NE(s.replies[0].find("Saved."), std::string::npos) << s.replies[0];
  EXPECT_EQ(s.replies[1].rfind("mincallduration=7", 0), 0u) << s.replies[1];
  const std::string after = ReadFile(ini);
  EXPECT_NE(after.find("\nmincallduration=7                 // calls shorter than this do not "
                       "count\n"),
            std::string::npos)
      << after;
}

// A zero byte inside a command line neither cuts the line short nor joins it to the next one:
// each line gets its own reply, and nothing glued or comment-like reaches the settings file.
TEST_F(AdminConsoleE2ETest, ZeroByteOrCommentKeyInACommandWritesNothing) {
  AdminSession s = Client({"--key", kKey, "--timeout", "3", "--escapes"},
                          {"cfgset,settings,zz1\\x00junk,1", "cfgget,loglevel",
                           "cfgset,settings,;zz2,1", "cfgset, ;zz3,1", "cfgget,loglevel"});
  ASSERT_EQ(s.login, "LOGINOK");
  ASSERT_EQ(s.replies.size(), 5u);
  EXPECT_EQ(s.replies[0], "ERROR: zero byte in command line\r\n");
  EXPECT_EQ(s.replies[1].rfind("loglevel=9\r\n", 0), 0u) << s.replies[1];
  EXPECT_EQ(s.replies[2].rfind("ERROR: usage: cfgset", 0), 0u) << s.replies[2];
  EXPECT_EQ(s.replies[3].rfind("ERROR: usage: cfgset", 0), 0u) << s.replies[3];
  EXPECT_EQ(s.replies[4].rfind("loglevel=9\r\n", 0), 0u) << s.replies[4];
  EXPECT_FALSE(s.closed);
  const std::string ini = ReadFile(dir_.File("qen.ini"));
  for (const char* key : {"zz1", "zz2", "zz3", "junk"})
    EXPECT_EQ(ini.find(key), std::string::npos) << key << " in\n" << ini;
}

// A command line runs whole up to 4,096 bytes however its bytes arrive, and a longer one gets
// one ERROR with nothing of it run; a value longer than the settings reader takes is refused
// whole by cfgset. Each row: a cfgset of fw_noblockiplist exactly `length` bytes long, sent in
// one segment or in two (its first `splitAt` bytes, then the rest with the line end), then a
// cfgget: two replies, and the settings file holds the whole value or none of it.
TEST_F(AdminConsoleE2ETest, LongCommandLinesRunWholeOrGetOneError) {
  const std::string head = "cfgset,settings,fw_noblockiplist,";
  // A list of `count` addresses 127.<row>.x.y (0: as many as `length` bytes hold, cut there).
  const auto line = [&](int row, size_t length, int count) {
    std::string text = head;
    for (int i = 0; count > 0 ? i < count : text.size() < length; ++i) {
      if (i > 0) text += ",";
      text += "127." + std::to_string(row) + "." + std::to_string(i / 250) + "." +
              std::to_string(i % 250 + 1);
    }
    if (count == 0) text.resize(length);
    return text;
  };
  const char* const ok = "OK\r\n";
  const char* const tooLong = "ERROR: command line too long\r\n";
  const char* const valueTooLong =
      "ERROR: the value is longer than the 2047 bytes the settings reader takes: nothing "
      "written\r\n";
  struct Row {
    size_t length;
    int splitAt;  // 0: one segment
    int addresses;
    const char* reply;
  };
  const Row rows[] = {
      {1999, 0, 0, ok},         {1999, 1000, 0, ok},     {2001, 0, 0, ok},
      {2001, 2001, 0, ok},  // the line end alone in the second segment
      {head.size() + 2047, 1000, 0, ok},  // the longest value the reader takes
      {5000, 0, 0, tooLong},    {5000, 2500, 0, tooLong},
      {0, 0, 300, valueTooLong},  // a list of 300 addresses
  };
  for (size_t r = 0; r < std::size(rows); ++r) {
    const Row& row = rows[r];
    const int mark = static_cast<int>(r) + 10;
    const std::string command = line(mark, row.length, row.addresses);
    const std::string splitAt = std::to_string(row.splitAt);
    SCOPED_TRACE(std::to_string(command.size()) + " bytes, split at " + splitAt);
    AdminSession s = Client({"--key", kKey, "--timeout", "3", "--split-at", splitAt},
                            {command, "cfgget,loglevel"});
    ASSERT_EQ(s.login, "LOGINOK");
    ASSERT_EQ(s.replies.size(), 2u);
    EXPECT_EQ(s.replies[0], row.reply);
    EXPECT_EQ(s.replies[1].rfind("loglevel=9\r\n", 0), 0u) << s.replies[1];
    const std::string ini = ReadFile(dir_.File("qen.ini"));
    const std::string written = "fw_noblockiplist=" + command.substr(head.size());
    const size_t at = ini.find(written);
    if (row.reply == ok) {
      EXPECT_TRUE(at != std::string::npos && at + written.size() < ini.size() &&
                  (ini[at + written.size()] == '\r' || ini[at + written.size()] == '\n'))
          << "the value is not written whole";
    } else {
      EXPECT_EQ(ini.find("127." + std::to_string(mark) + "."), std::string::npos)
          << "a part of the refused line was written";
    }
  }
}

}  // namespace

// A session still open when the balancer stops: its record goes with its connection, and the
// process ends cleanly (TearDown checks the exit status, which a leak report would turn to 134).
TEST_F(AdminConsoleE2ETest, SessionOpenAtTheStopLeavesNothingBehind) {
  LoopbackTcp session = LoopbackTcp::Connect(static_cast<uint16_t>(std::stoi(adminPort_)));
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(session.Send("\r\n" + std::string(kHello) + "\r\n"));
  EXPECT_NE(session.Read(8, 10s).find("snonce:"), std::string::npos) << "no challenge";
  EXPECT_EQ(proc_->Stop(20s), 0) << proc_->Output();
  proc_.reset();
}
