// The admin console's login and line assembly without a socket: one connection record fed
// block by block, its sent texts and its command lines recorded. Covers the exchange byte for
// byte, split and malformed login lines, the 2000-byte limit before the login, long command
// lines after it, the 100-line cap, zero bytes, and that no secret of the exchange reaches the
// log.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "control/AdminConsole.h"
#include "foundation/Common.h"
#include "msocket/MSocket.h"
#include "support/TestEnv.h"

namespace {

const std::string kHello = "pR7wQe3mTz8nVb2kLs6yHc4uXf9a";
const std::string kKey = "Rw7pLq2ZxT9cBv4";

// One connection: its record and what the console did on it.
struct Conn {
  MData record;
  std::vector<std::string> sent;
  std::vector<std::string> lines;
  Admin::Link link;

  Conn() {
    link.Send = [this](const StringEx& t) { sent.emplace_back(t.View()); };
    link.Run = [this](const StringEx& l) { lines.emplace_back(l.View()); };
    link.SenderIp = StringEx("127.0.0.5");
  }
  void Feed(const std::string& data) {
    // Like a receive block: the bytes, then a zero byte at Length.
    std::string block = data;
    block.push_back('\0');
    Admin::HandleReceived(record, block.data(), static_cast<int>(data.size()), link);
  }
  // The nonce of the last "\r\nsnonce:<nonce>\r\n" reply.
  std::string Nonce() const {
    const std::string& s = sent.back();
    EXPECT_EQ(s.rfind("\r\nsnonce:", 0), 0u);
    EXPECT_EQ(s.substr(s.size() - 2), "\r\n");
    return s.substr(9, s.size() - 11);
  }
  std::string KeyFor(const std::string& salt) {
    return std::string(
        Admin::LoginKey(StringEx(std::string_view(salt)), StringEx(std::string_view(Nonce())))
            .View());
  }
  void LogIn() {
    Feed("\r\n" + kHello + "\r\n");
    Feed("\r\ncsalt:s1,key:" + KeyFor("s1") + "\r\n");
    ASSERT_EQ(sent.back(), "\r\nLOGINOK\r\n");
    ASSERT_EQ(record.State, AdminAuthenticated);
  }
};

class AdminLoginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new qentest::TempDir();
    Common::ResetForTests();
    Common::SetProgramFolderForTests(dir_->path());
    Cfg().loglevel = 9;
    Common::Init();
  }
  static void TearDownTestSuite() {
    Common::ResetForTests();
    Common::SetProgramFolderForTests("");
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    Config& cfg = Cfg();
    cfg.loglevel = 9;
    cfg.adminkey = kKey.c_str();
    cfg.adminhello = kHello.c_str();
    cfg.adminpepper = "-Qm4tVw9cLe3ZjuK";
    Admin::ResetLoginGuardForTests();
  }
  static std::string LogText() {
    EXPECT_TRUE(Common::FlushLogForTests());
    return qentest::ReadFile(std::string(Common::GetLogFilePath().View()));
  }
  static qentest::TempDir* dir_;
};
qentest::TempDir* AdminLoginTest::dir_ = nullptr;

// Feeds junk lines until the buffer has passed 2000 bytes and one more block arrived.
void Overfill(Conn& c) {
  for (int i = 0; i < 25; ++i) c.Feed(std::string(98, 'j') + "\r\n");
}

TEST_F(AdminLoginTest, KeyIsTheLowerCaseMd5OfSaltNonceKeyAndPepper) {
  // Known answers from an independent MD5 (Python hashlib).
  EXPECT_EQ(Admin::LoginKey(StringEx("salt1"), StringEx("12345")),
            "f76bac8b775d8467c509ad153f908cbf");
  Cfg().adminkey = "OtherKey";
  Cfg().adminpepper = "pep";
  EXPECT_EQ(Admin::LoginKey(StringEx(), StringEx("999")), "ca4e586cf0ca4aaad07d22f75e715ef2");
}

TEST_F(AdminLoginTest, NonceIsDecimalAndFresh) {
  const StringEx a = Admin::MakeNonce();
  const StringEx b = Admin::MakeNonce();
  EXPECT_GE(a.Length(), 4);
  for (char ch : a.View()) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ch))) << a.c_str();
  EXPECT_NE(a, b);
}

TEST_F(AdminLoginTest, FullExchangeThenCommandLines) {
  Conn c;
  c.Feed("\r\n" + kHello + "\r\n");
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(c.record.State, AdminNonceSent);
  const std::string nonce = c.Nonce();
  EXPECT_EQ(std::string(c.record.Challenge.View()), nonce);
  EXPECT_TRUE(c.record.Buffer.IsEmpty());

  // An empty salt is allowed; it only enters the digest.
  c.Feed("\r\ncsalt:,key:" + c.KeyFor("") + "\r\n");
  ASSERT_EQ(c.sent.size(), 2u);
  EXPECT_EQ(c.sent[1], "\r\nLOGINOK\r\n");

  c.Feed("info\r\nroutERS,x\r\n");
  c.Feed("inf");
  c.Feed("o,long\r\n\r\n\r\nservers\r\n");
  EXPECT_EQ(c.lines, (std::vector<std::string>{"info", "routERS,x", "info,long", "servers"}));
  EXPECT_EQ(c.sent.size(), 2u) << "replies are the command processor's";
}

TEST_F(AdminLoginTest, HelloSplitOverTwoBlocksAndBytesAfterLoginLinesAreDropped) {
  Conn c;
  c.Feed("\r\n" + kHello.substr(0, 10));
  EXPECT_TRUE(c.sent.empty());
  c.Feed(kHello.substr(10) + "\r\ninfo\r\n");
  ASSERT_EQ(c.sent.size(), 1u);
  c.Feed("\r\ncsalt:q,key:" + c.KeyFor("q") + "\r\nservers\r\n");
  EXPECT_EQ(c.sent.back(), "\r\nLOGINOK\r\n");
  EXPECT_TRUE(c.lines.empty()) << "commands in the login blocks are discarded";
  c.Feed("routers\r\n");
  EXPECT_EQ(c.lines, std::vector<std::string>{"routers"});
}

TEST_F(AdminLoginTest, UnrecognisedLoginLinesWaitUntilTheLimitRejects) {
  struct Case {
    const char* name;
    std::string first;  // fed before the junk
    bool afterHello;    // the hello is sent first
  } cases[] = {
      {"token in other case", "\r\n" + std::string("PR7WQE3MTZ8NVB2KLS6YHC4UXF9A") + "\r\n",
       false},
      {"token without leading line end", kHello + "\r\n", false},
      {"csalt without leading line end", "csalt:s,key:0123\r\n", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c;
    if (k.afterHello) c.Feed("\r\n" + kHello + "\r\n");
    const size_t sentBefore = c.sent.size();
    c.Feed(k.first);
    EXPECT_EQ(c.sent.size(), sentBefore);
    EXPECT_NE(c.record.State, AdminRejected);
    Overfill(c);
    EXPECT_EQ(c.record.State, AdminRejected);
    EXPECT_EQ(c.sent.size(), sentBefore) << "rejected silently";
    // Nothing is heard from now on, not even a correct login.
    c.Feed("\r\n" + kHello + "\r\n");
    EXPECT_EQ(c.sent.size(), sentBefore);
  }
}

TEST_F(AdminLoginTest, WrongKeysAreRefusedOnceAndForAll) {
  struct Case {
    const char* name;
    std::string (*line)(const std::string& key);
  } cases[] = {
      {"upper-case hex",
       [](const std::string& key) {
         std::string up = key;
         for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return "\r\ncsalt:s,key:" + up + "\r\n";
       }},
      {"blank after key:", [](const std::string& key) { return "\r\ncsalt:s,key: " + key + "\r\n"; }},
      {"no key mark", [](const std::string&) { return std::string("\r\ncsalt:s\r\n"); }},
      {"empty key", [](const std::string&) { return std::string("\r\ncsalt:s,key:\r\n"); }},
      {"digest of another salt", [](const std::string& key) { return "\r\ncsalt:t,key:" + key + "\r\n"; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c;
    c.Feed("\r\n" + kHello + "\r\n");
    const std::string good = c.KeyFor("s");
    c.Feed(k.line(good));
    ASSERT_EQ(c.sent.size(), 2u);
    EXPECT_EQ(c.sent[1], "\r\nLOGINERROR\r\n");
    EXPECT_EQ(c.record.State, AdminRejected);
    c.Feed("\r\ncsalt:s,key:" + good + "\r\ninfo\r\n");
    EXPECT_EQ(c.sent.size(), 2u);
    EXPECT_TRUE(c.lines.empty());
  }
  // The csalt mark is found in any letter case.
  Conn c;
  c.Feed("\r\n" + kHello + "\r\n");
  c.Feed("\r\nCSALT:s,KEY:" + c.KeyFor("s") + "\r\n");
  EXPECT_EQ(c.sent.back(), "\r\nLOGINOK\r\n");
}

TEST_F(AdminLoginTest, EmptyAdminKeyRejectsTheFirstCompleteLineSilently) {
  Cfg().adminkey = "";
  Conn c;
  c.Feed(kHello);
  EXPECT_EQ(c.record.State, AdminNew) << "no line end yet";
  c.Feed("\r\n");
  EXPECT_EQ(c.record.State, AdminRejected);
  EXPECT_TRUE(c.sent.empty());
}

TEST_F(AdminLoginTest, AtMostHundredLinesPerBlock) {
  Conn c;
  c.LogIn();
  std::string many;
  for (int i = 0; i < 150; ++i) many += "l" + std::to_string(i) + "\r\n";
  c.Feed(many);
  ASSERT_EQ(c.lines.size(), 100u);
  EXPECT_EQ(c.lines[99], "l99");
  c.Feed("last\r\n");
  ASSERT_EQ(c.lines.size(), 151u);
  EXPECT_EQ(c.lines[100], "l100");
  EXPECT_EQ(c.lines[150], "last");
}

TEST_F(AdminLoginTest, LineWithAZeroByteIsRefusedAloneAndJoinsNothing) {
  // Each case: the blocks fed after the login; the lines run and the refusals sent.
  using namespace std::string_literals;
  struct Case {
    std::vector<std::string> blocks;
    std::vector<std::string> lines;
    size_t refusals;
  };
  const Case cases[] = {
      // The line ends at its own CR LF; the next line runs on its own.
      {{"cfgset,settings,zz1\0junk,1\r\n"s, "cfgget,loglevel\r\n"},
       {"cfgget,loglevel"},
       1},
      // Within one block, before and after good lines.
      {{"info\r\nin\0fo\r\nservers\r\n"s}, {"info", "servers"}, 1},
      // A zero byte alone, at a line's end, and a line split over blocks around it.
      {{"\0\r\n"s, "routers\0\r\n"s}, {}, 2},
      {{"cfgset,a\0"s, "b,c\r\n", "fwlist\r\n"}, {"fwlist"}, 1},
  };
  for (const Case& k : cases) {
    Conn c;
    c.LogIn();
    const size_t before = c.sent.size();
    for (const std::string& b : k.blocks) c.Feed(b);
    EXPECT_EQ(c.lines, k.lines) << k.blocks[0].size();
    ASSERT_EQ(c.sent.size(), before + k.refusals) << k.blocks[0].size();
    for (size_t i = before; i < c.sent.size(); ++i)
      EXPECT_EQ(c.sent[i], "ERROR: zero byte in command line\r\n");
    EXPECT_TRUE(c.record.Buffer.IsEmpty());
    EXPECT_EQ(c.record.State, AdminAuthenticated);
  }
  // Before the login the text still ends at the zero byte: the hello after it is not seen.
  Conn early;
  early.Feed("\r\n\0"s + kHello + "\r\n");
  EXPECT_TRUE(early.sent.empty());
  EXPECT_EQ(early.record.State, AdminNew);
}

// After the login a line runs whole up to 4,096 bytes; a longer one gets one ERROR and nothing
// of it runs, however its bytes are split into blocks, and the next line is a command again.
TEST_F(AdminLoginTest, LongCommandLinesRunWholeOrAreRefusedWhole) {
  const auto cmd = [](size_t length) {
    const std::string head = "cfgset,settings,fw_noblockiplist,";
    return head + std::string(length - head.size(), 'x');
  };
  const std::string refusal = "ERROR: command line too long\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    std::vector<std::string> lines;  // lines run
    size_t refusals;
  };
  const Case cases[] = {
      {"1,999 bytes", {cmd(1999) + "\r\n"}, {cmd(1999)}, 0},
      {"2,001 bytes", {cmd(2001) + "\r\n"}, {cmd(2001)}, 0},
      {"2,001 bytes in two blocks", {cmd(2001).substr(0, 1500), cmd(2001).substr(1500) + "\r\n"},
       {cmd(2001)}, 0},
      {"4,096 bytes, CR and LF in two blocks", {cmd(4096) + "\r", "\ninfo\r\n"},
       {cmd(4096), "info"}, 0},
      {"4,097 bytes", {cmd(4097) + "\r\ninfo\r\n"}, {"info"}, 1},
      {"5,000 bytes", {cmd(5000) + "\r\n"}, {}, 1},
      {"5,000 bytes in two blocks", {cmd(5000).substr(0, 2500), cmd(5000).substr(2500) + "\r\n"},
       {}, 1},
      {"5,000 bytes, CR and LF in two blocks", {cmd(5000) + "\r", "\ninfo\r\n"}, {"info"}, 1},
      {"after a line that runs, in one block", {"servers\r\n" + cmd(5000) + "\r\nfwlist\r\n"},
       {"servers", "fwlist"}, 1},
      {"50,000 bytes in 25 blocks, then two lines",
       [] {
         std::vector<std::string> b(25, std::string(2000, 'y'));
         b.back() += "\r\nfwlist\r\ninfo\r\n";
         return b;
       }(),
       {"fwlist", "info"}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c;
    c.LogIn();
    const size_t before = c.sent.size();
    for (const std::string& b : k.blocks) c.Feed(b);
    EXPECT_EQ(c.lines, k.lines);
    ASSERT_EQ(c.sent.size(), before + k.refusals);
    for (size_t i = before; i < c.sent.size(); ++i) EXPECT_EQ(c.sent[i], refusal);
    EXPECT_EQ(c.record.State, AdminAuthenticated);
    EXPECT_LE(c.record.Buffer.Length(), 4098);
  }
}

TEST_F(AdminLoginTest, ConnectionRecordLivesFromFirstDataToTheSocketsEnd) {
  Admin console;
  auto socket = std::make_shared<MSocket>();
  MSocketData block(socket.get());
  ASSERT_TRUE(block.PrepareRead());
  const int before = Admin::LiveRecords();

  // State events, and an event 10 without data, make no record.
  Admin::OnSocketEvent(&console, ssConnected, &block);
  Admin::OnSocketEvent(&console, ssRecv, &block);
  EXPECT_EQ(socket->OwnerData, nullptr);
  // A connection that goes before sending anything never had one.
  Admin::OnSocketEvent(&console, ssClose, &block);
  EXPECT_EQ(socket->OwnerData, nullptr);

  std::memcpy(block.Data, "\r\nxyz", 5);
  block.Data[5] = 0;
  block.Length = 5;
  Admin::OnSocketEvent(&console, ssRecv, &block);
  ASSERT_NE(socket->OwnerData, nullptr);
  EXPECT_EQ(socket->OwnerData->State, AdminNew);
  EXPECT_EQ(Admin::LiveRecords(), before + 1);
  Admin::OnSocketEvent(&console, ssFinalErr, &block);  // below 17: the record stays
  EXPECT_NE(socket->OwnerData, nullptr);

  console.Listener = socket.get();
  Admin::OnSocketEvent(&console, ssWillDestroy, &block);
  EXPECT_EQ(socket->OwnerData, nullptr);
  EXPECT_EQ(Admin::LiveRecords(), before);
  EXPECT_EQ(console.Listener.load(), nullptr) << "the listener's end is noted";

  // A null owner is ignored.
  block.Length = 5;
  Admin::SocketCallback(nullptr, ssRecv, &block);
  EXPECT_EQ(socket->OwnerData, nullptr);
}

TEST_F(AdminLoginTest, LoggedRequestShowsOnlyTheCommandWord) {
  struct Case {
    std::string text;
    int32_t state;
    std::string shown;
  } cases[] = {
      {"\r\n" + kHello + "\r\n", AdminNew, "***"},
      {"\r\ncsalt:a,key:b\r\n", AdminNonceSent, "***"},
      {"cfgset,adminkey,NewSecret\r\n", AdminAuthenticated, "cfgset"},
      {"\r\ninfo\r\n", AdminAuthenticated, "info"},
      {std::string("a\x01\x1b" "b,c"), AdminAuthenticated, "a\\x01\\x1bb"},
      {std::string(60, 'z'), AdminAuthenticated, std::string(40, 'z') + "..."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.shown);
    EXPECT_EQ(std::string(Admin::LoggedRequest(k.text, k.state).View()), k.shown);
  }
}

// Failed answers from an address hold back its next challenge: 1 s, doubling to 30 s, counted
// from the failure; a good login clears the count; other addresses are not slowed.
TEST_F(AdminLoginTest, FailedAnswersHoldBackTheNextChallengeOfThatAddress) {
  struct Delayed {
    std::vector<uint32_t> delays;  // of challenges held back
  };
  auto connFrom = [](const char* ip, Delayed& d) {
    auto c = std::make_unique<Conn>();
    c->link.SenderIp = StringEx(ip);
    Conn* raw = c.get();
    c->link.SendAfter = [raw, &d](const StringEx& t, uint32_t ms) {
      raw->sent.emplace_back(t.View());
      d.delays.push_back(ms);
    };
    return c;
  };
  Delayed d;
  // Fails `n` times from ip; the delays its challenges were given.
  auto fail = [&](const char* ip) {
    auto c = connFrom(ip, d);
    c->Feed("\r\n" + kHello + "\r\n");
    c->Feed("\r\ncsalt:s,key:" + std::string(32, '0') + "\r\n");
    EXPECT_EQ(c->sent.back(), "\r\nLOGINERROR\r\n");
  };
  const uint32_t expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  fail("127.0.0.7");
  EXPECT_TRUE(d.delays.empty()) << "the first challenge is not held back";
  for (uint32_t want : expected) {
    fail("127.0.0.7");
    ASSERT_FALSE(d.delays.empty());
    EXPECT_LE(d.delays.back(), want);
    EXPECT_GT(d.delays.back(), want - 500) << "counted from the failure";
  }
  EXPECT_EQ(d.delays.size(), 7u);
  EXPECT_GT(Admin::ChallengeDelay(StringEx("127.0.0.7")), 29000u);
  EXPECT_EQ(Admin::ChallengeDelay(StringEx("127.0.0.8")), 0u) << "other addresses";

  // Another address logs in without delay; a good login from the slowed one clears its count.
  auto other = connFrom("127.0.0.8", d);
  other->LogIn();
  EXPECT_EQ(d.delays.size(), 7u);
  auto good = connFrom("127.0.0.7", d);
  good->LogIn();
  EXPECT_EQ(d.delays.size(), 8u) << "its challenge was still held back";
  EXPECT_EQ(Admin::ChallengeDelay(StringEx("127.0.0.7")), 0u);
  fail("127.0.0.7");
  EXPECT_EQ(d.delays.size(), 8u);
  EXPECT_NE(LogText().find("WARNING,admin login challenge for 127.0.0.7 delayed "), std::string::npos);
}

TEST_F(AdminLoginTest, NoSecretOfTheExchangeReachesTheLog) {
  Cfg().adminkey = "LogSecretKey77";
  Conn c;
  c.Feed("\r\n" + kHello + "\r\n");
  const std::string nonce = c.Nonce();
  const std::string key = c.KeyFor("saltX");
  c.Feed("\r\ncsalt:saltX,key:" + key + "\r\n");
  ASSERT_EQ(c.sent.back(), "\r\nLOGINOK\r\n");
  c.Feed("cfgset,adminkey,BrandNewSecret\r\n");
  Conn bad;
  bad.Feed("\r\n" + kHello + "\r\n");
  const std::string badNonce = bad.Nonce();
  bad.Feed("\r\ncsalt:saltX,key:" + key + "\r\n");  // the other connection's key
  ASSERT_EQ(bad.sent.back(), "\r\nLOGINERROR\r\n");

  const std::string log = LogText();
  EXPECT_NE(log.find("EVENT,admin req ("), std::string::npos);
  EXPECT_NE(log.find("): cfgset [objinfo: noinfo_54666]"), std::string::npos);
  EXPECT_NE(log.find("WARNING,admin auth failed from 127.0.0.5 [objinfo: noinfo_75516]"),
            std::string::npos);
  for (const std::string& secret :
       {kHello, std::string("LogSecretKey77"), key, nonce, badNonce,
        std::string("BrandNewSecret"), std::string("saltX"), std::string("-Qm4tVw9cLe3ZjuK")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
