// The admin reports run locally against a main thread with routers and two upstream servers
// (RouterFixture, fake clock): the "info" report's lines, rates and the windows it restarts,
// its router and server lines by option, the table lists with their limits, and the router,
// server and thread lists.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "control/AdminConsole.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "platform/Clock.h"
#include "router/Router.h"
#include "support/RouterFixture.h"
#include "support/RouterTestPeer.h"
#include "support/TestEnv.h"

namespace {

// Runs one command line through Admin::ProcessCommand, passing a null first argument, and returns
// the reply's text. Every report test below reads its results through this helper.
std::string Cmd(const std::string& line) {
  StringEx result = Admin::ProcessCommand(nullptr, StringEx(std::string_view(line)));
  return std::string(result.View());
}

// The reply split at its "\r\n" line ends (a last piece without one is kept).
std::vector<std::string> Lines(const std::string& reply) {
  // The loop takes the text between one "\r\n" and the next. For example, "a\r\nb\r\nOK\r\n" gives
  // {"a", "b", "OK"} and "a\r\nb" gives {"a", "b"}. An empty reply gives no lines, and a reply of
  // just "\r\n" gives one empty line.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t p; (p = reply.find("\r\n", start)) != std::string::npos; start = p + 2) {
    lines.push_back(reply.substr(start, p - start));
  }
  if (start < reply.size()) lines.push_back(reply.substr(start));
  return lines;
}

// rfind(prefix, 0) can only match at position 0, so this counts lines that start with prefix. An
// empty prefix matches every line, which the userlist check uses to count all lines.
int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Index of the first line starting with prefix, or -1.
int IndexOf(const std::vector<std::string>& lines, const std::string& prefix) {
  // Uses the same starts-with test as CountPrefix. Only the first match counts, so a later line
  // with the same prefix is never seen.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Restarts every rate window at the current tick and zeroes every counter that the info report
// prints or restarts. It runs in both SetUp and TearDown, so values one test sets on the shared
// Common do not show up in the next test's reply.
void ZeroCounters() {
  Common& c = Cmn();
  // One tick read serves all the start fields, so every window starts at the same instant. With no
  // time passed, the reply shows windows of "0 millisecond".
  const uint32_t now = plat::Tick();
  for (auto* t : {&c.ClientPacketsLastStart, &c.PacketsLastStart, &c.PacketsAllStart,
                  &c.CallsLastStart, &c.CallsAllStart, &c.RegsLastStart, &c.RegsAllStart,
                  &c.CountersResetTick, &c.BytesAllStart, &c.BytesLastStart}) {
    *t = now;
  }
  for (auto* n : {&c.ClientPacketsLastCount, &c.PacketsLastCount, &c.PacketsAllCount,
                  &c.CallsLastCount, &c.CallsAllCount, &c.RegsLastCount, &c.RegsAllCount,
                  &c.Overflows, &c.Errors, &c.Blocks, &c.ActiveCalls, &c.ConnectedCalls,
                  &c.CallsFinished, &c.TotalCallSeconds, &c.TransactionsMade, &c.BytesAllGlobal,
                  &c.BytesAllMain, &c.BytesLastGlobal, &c.BytesLastMain, &c.BytesLastMainData}) {
    *n = 0;
  }
  // The info report's "Sipmsg" line reads these counts; index 1 is shown as OK and index 6 as
  // INVITE.
  for (auto& m : c.MessageCounts) m = 0;
  c.SrvChooseKept = 0;
  c.SrvChooseNew = 0;
  c.NoAnswerRaised = false;
  c.StartTime = Common::Now();
  c.InitTick = now;
}

class AdminReportsTest : public qentest::RouterFixture {
 protected:
  // Set in the constructor because the fixture's SetUp builds the routers from routerCount. Three
  // routers give "Routers: 3" and, with plain "info", three "Router node: " lines.
  AdminReportsTest() { routerCount = 3; }
  void SetUp() override {
    RouterFixture::SetUp();
    ZeroCounters();
  }
  void TearDown() override {
    ZeroCounters();
    RouterFixture::TearDown();
  }
  // Fills router `router`'s tables with n records each, keys "<prefix><i>".
  void Fill(int router, int n, const std::string& prefix) {
    Router& r = R(router);
    // Records go in under the tables' recursive mutex, the same lock the prober in the
    // million-record test times.
    std::lock_guard<std::recursive_mutex> lock(r.Tables().Mutex);
    for (int i = 0; i < n; ++i) {
      StringEx key(std::string_view(prefix + std::to_string(i)));
      // Each key goes into all three tables, so iplist, userlist and transactionlist each show n
      // records for this router.
      RouterTestPeer::ClientIps(r).FindOrCreate(key);
      RouterTestPeer::Users(r).FindOrCreate(key);
      RouterTestPeer::Transactions(r).FindOrCreate(key);
    }
  }
};

TEST_F(AdminReportsTest, InfoLinesRatesAndTheWindowsItRestarts) {
  Common& c = Cmn();
  const uint32_t now = plat::Tick();
  c.ActiveCalls = 3;
  c.ConnectedCalls = 2;
  c.CallsAllCount = 10;
  c.CallsFinished = 7;
  c.GlobalAsr = 55;
  c.ReferenceAsr = 60;
  c.GlobalPdd = 2;
  c.ReferencePdd = 3;
  c.GlobalAcd = 120;
  c.ReferenceAcd = -1;
  c.NewObjects = 4;
  c.TransactionsMade = 9;
  c.Overflows = 1;
  c.Errors = 2;
  c.Blocks = 3;
  c.SrvChooseKept = 3;
  c.SrvChooseNew = 1;
  c.MessageCounts[1] = 5;
  c.MessageCounts[6] = 2;
  // Worked rates: 8 client packets over 2000 ms is 4 per second, and 500 packets over 10 s is 50.
  c.ClientPacketsLastStart = now - 2000;
  c.ClientPacketsLastCount = 8;
  c.PacketsLastStart = now - 10000;
  c.PacketsLastCount = 500;
  // 7000 packets over 700 s is 10 per second. The 700,000 ms window (11.67 minutes) is printed as
  // "11 minutes".
  c.PacketsAllStart = now - 700000;
  c.PacketsAllCount = 7000;
  // 120 calls over 60 s is 2 per second. SrvChoose below is 1 new choice out of 3 + 1 in all,
  // printed as 25%.
  c.CallsLastStart = now - 60000;
  c.CallsLastCount = 120;
  c.CallsAllStart = now - 1000;  // younger than ten minutes: no "all" rate
  // Adds the "No_answer treshold increased." line just before the final "OK".
  c.NoAnswerRaised = true;

  // This call also restarts the short-term windows, which the checks after the expected block
  // confirm.
  const std::vector<std::string> lines = Lines(Cmd("info"));
  const std::vector<std::string> expected = {
      "PPSC last: 4   (packets per second from clients in the last 2000 milliseconds. packet "
      "count: 8 packets)",
      "PPS last: 50   (packets per second in the last 10 seconds. packet count: 500 packets)"
      "    PPS all: 10   (packets per second in the last 11 minutes. packet count: 7000 "
      "packets)",
      "CPS last: 2   (calls per second in the last 1 minute. call count: 120 calls)",
      "REGS last: 0   (user register per second in the last 0 millisecond. reg count: 0 regs)",
      "Current simultaneous calls: All: 3, Connected: 2",
      "Number of calls: All: 10, Finished: 7",
      "ASR: 55 (60) %",
      "PDD: 2 (3) sec",
      "ACD: 120 (-1) sec",
      "Call duration: 0 seconds",
      "New objects: 4, transactions: 9 (since statcalc)",
      "Overflows: 1, errors: 2, blocks: 3 (since 0 millisecond)",
      "SrvChoose: 25% (3/1)",
      "Sipmsg: OK: 5, AUTH: 0, DISCONNECT: 0, TRYING: 0, ANSWER: 0, INVITE: 2, REGISTER: 0, BYE: "
      "0, CANCEL: 0, REQUEST: 0 ",
  };
  // These lines come in this order, one after the other.
  int at = IndexOf(lines, "PPSC last: ");
  ASSERT_GE(at, 1);
  for (const std::string& e : expected) {
    ASSERT_LT(static_cast<size_t>(at), lines.size());
    EXPECT_EQ(lines[static_cast<size_t>(at++)], e);
  }
  EXPECT_EQ(lines[0].rfind("Current time: ", 0), 0u);
  EXPECT_NE(lines[0].find(" Service started: "), std::string::npos);
  EXPECT_EQ(lines[static_cast<size_t>(at)].rfind("Memory usage: ", 0), 0u);
  // These lines are only required to come after the rate block, not in a fixed order or at fixed
  // positions.
  const char* tail[] = {"Send Queue: 0/0", "Routers: 3", "Servers: 2, usable: "};
  for (const char* prefix : tail) {
    EXPECT_GT(IndexOf(lines, prefix), at) << prefix;
  }
  EXPECT_EQ(CountPrefix(lines, "Router node: "), 3);
  EXPECT_EQ(CountPrefix(lines, "Server "), 2);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "No fix port forwards.");
  EXPECT_EQ(lines[lines.size() - 2], "No_answer treshold increased.");
  EXPECT_EQ(lines.back(), "OK");

  // The short-term windows and the error period started again; the long-term ones did not.
  EXPECT_EQ(c.ClientPacketsLastCount, 0u);
  EXPECT_EQ(c.PacketsLastCount, 0u);
  EXPECT_EQ(c.CallsLastCount, 0u);
  EXPECT_EQ(c.PacketsAllCount, 7000u);
  EXPECT_EQ(c.CallsAllCount, 10u);
  EXPECT_EQ(c.MessageCounts[1], 0u);
  EXPECT_EQ(c.Overflows, 0u);

  // The first info call restarted PacketsLastStart. After 1000 ms on the fake clock, 30 packets
  // give a rate of 30. A window this short is printed in milliseconds rather than as "10 seconds".
  qentest::RouterFixture::Clock().Advance(1000);
  c.PacketsLastCount = 30;
  const std::vector<std::string> second = Lines(Cmd("info"));
  // Equal only when the first "PPS last: " line is exactly this text.
  EXPECT_EQ(IndexOf(second, "PPS last: 30   (packets per second in the last 1000 milliseconds. "
                           "packet count: 30 packets)"),
            IndexOf(second, "PPS last: "));
  // The error period restarted at the first call, so it now spans the 1000 ms the clock moved.
  EXPECT_EQ(CountPrefix(second, "Overflows: 0, errors: 0, blocks: 0 (since 1000 milliseconds)"),
            1);
}

TEST_F(AdminReportsTest, InfoConditionalLines) {
  Common& c = Cmn();
  const uint32_t now = plat::Tick();
  struct Case {
    const char* name;
    // Each case applies its changes after ZeroCounters, so it starts from zeroed counters and
    // windows starting now.
    std::function<void()> set;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"call seconds 180", [&] { c.TotalCallSeconds = 180; }, {"Call duration: 180 seconds"}, {}},
      {"call seconds 181", [&] { c.TotalCallSeconds = 181; }, {"Call duration: 3 minutes"}, {}},
      {"call seconds 10800", [&] { c.TotalCallSeconds = 10800; },
       {"Call duration: 180 minutes"}, {}},
      {"call seconds 10801", [&] { c.TotalCallSeconds = 10801; }, {"Call duration: 3 hours"}, {}},
      {"no server choice", [] {}, {}, {"SrvChoose: "}},
      {"two byte windows",
       [&] {
         // With both byte windows started in the past, the reply has separate "all" and "last"
         // bandwidth lines and no combined "Bandwidth: " line.
         c.BytesAllStart = now - 20000;
         c.BytesLastStart = now - 10000;
         c.BytesAllGlobal = 4000;
         c.BytesAllMain = 2000;
       },
       {"Bandwidth all:  global: ", "Bandwidth last: global: "},
       {"Bandwidth: "}},
      {"one byte window", [&] { c.BytesLastGlobal = 10; }, {"Bandwidth: global: "},
       {"Bandwidth all:"}},
      {"main bytes above all bytes", [&] { c.BytesLastMain = 10; }, {}, {"Bandwidth"}},
      {"started a day ago",
       [&] {
         // As the case names show, Common::Now() counts in days here: subtracting 1.0 is one day.
         // InitTick moves back 86,400,000 ms, which is also 24 hours.
         c.StartTime = Common::Now() - 1.0;
         c.InitTick = now - 86400000;
       },
       {}, {}},
      {"running 41 days", [&] { c.StartTime = Common::Now() - 41.0; }, {}, {}},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    ZeroCounters();
    k.set();
    const std::string reply = Cmd("info");
    const std::vector<std::string> lines = Lines(reply);
    for (const std::string& p : k.present) EXPECT_EQ(CountPrefix(lines, p), 1) << p;
    for (const std::string& a : k.absent) EXPECT_EQ(CountPrefix(lines, a), 0) << a;
  }
  ZeroCounters();
  c.StartTime = Common::Now() - 1.0;
  c.InitTick = now - 86400000;
  // The "(24 hours ago)" note comes from the tick set back by 86,400,000 ms.
  EXPECT_NE(Lines(Cmd("info"))[0].find(" (24 hours ago)"), std::string::npos);
  c.StartTime = Common::Now() - 41.0;
  const std::string first = Lines(Cmd("info"))[0];
  EXPECT_EQ(first.find(" ago)"), std::string::npos);
  // After 41 days the "ago" note is dropped. The line then ends with the start date, whose year
  // begins 19 characters from the end.
  EXPECT_EQ(first.substr(first.size() - 19, 2), "20") << "ends with the start date: " << first;
}

class AdminReportsEightRoutersTest : public AdminReportsTest {
 protected:
  // Replaces the base constructor's 3 before SetUp builds the routers.
  AdminReportsEightRoutersTest() { routerCount = 8; }
};

TEST_F(AdminReportsEightRoutersTest, InfoOptionsChooseRouterAndServerLines) {
  struct Case {
    const char* line;
    int routerLines;
    int serverLines;
  } cases[] = {{"info", 0, 2}, {"info,LONG", 8, 2}, {"info,short", 0, 0}, {"info,other", 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::vector<std::string> lines = Lines(Cmd(c.line));
    EXPECT_EQ(CountPrefix(lines, "Routers: 8"), 1);
    EXPECT_EQ(CountPrefix(lines, "Router node: "), c.routerLines);
    EXPECT_EQ(CountPrefix(lines, "Servers: 2, usable: "), 1);
    EXPECT_EQ(CountPrefix(lines, "Server "), c.serverLines);
  }
}

TEST_F(AdminReportsTest, TableListsStopAtTheirLimitOverAllRouters) {
  // Fill(0) shows as "router: 1", so the report numbers routers from 1.
  for (int r = 0; r < 3; ++r) Fill(r, 5, "10.0." + std::to_string(r) + ".");
  const std::vector<std::string> shortList = Lines(Cmd("iplist,short"));
  // The short list stops after 10 records: router 1's five, then router 2's first five. The
  // eleventh line is "OK".
  ASSERT_EQ(shortList.size(), 11u);
  EXPECT_EQ(shortList.back(), "OK");
  for (size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(shortList[i]);
    const std::string router = i < 5 ? "1" : "2";
    EXPECT_EQ(shortList[i].rfind("10.0." + std::to_string(i < 5 ? 0 : 1) + ".", 0), 0u);
    EXPECT_EQ(shortList[i].substr(shortList[i].size() - 10), " router: " + router);
  }
  // With 15 records in all, both the long list and the plain list show every record plus "OK".
  EXPECT_EQ(Lines(Cmd("iplist,LONG")).size(), 16u);
  EXPECT_EQ(Lines(Cmd("iplist")).size(), 16u);

  const std::vector<std::string> users = Lines(Cmd("userlist"));
  ASSERT_EQ(users.size(), 16u);
  // The empty prefix counts every line; subtracting one removes "OK".
  EXPECT_EQ(CountPrefix(users, "") - 1, 15);
  for (size_t i = 0; i < 15; ++i) {
    EXPECT_NE(users[i].find(", username: 10.0."), std::string::npos) << users[i];
  }
  EXPECT_EQ(users[14].substr(users[14].size() - 11), ", router: 3");

  const std::vector<std::string> calls = Lines(Cmd("transactionlist,short"));
  ASSERT_EQ(calls.size(), 11u);
  EXPECT_NE(calls[0].find(", callid: 10.0.0."), std::string::npos) << calls[0];
  EXPECT_EQ(calls[0].substr(calls[0].size() - 11), ", router: 1");
}

TEST_F(AdminReportsTest, NormalListLimitIsAThousand) {
  // Fill(1) is shown as "router: 2". The plain list stops at 1000 records plus "OK".
  Fill(1, 1500, "10.9.");
  const std::string reply = Cmd("iplist");
  EXPECT_EQ(Lines(reply).size(), 1001u);
  EXPECT_EQ(reply.substr(reply.size() - 4), "OK\r\n");

  // The long list passes the reply's size limit: it is cut at a whole line, says how many
  // records it left out and still ends with its "OK".
  const std::string cut = Cmd("iplist,long");
  EXPECT_LE(cut.size(), Admin::Reply::kLimit);
  EXPECT_EQ(cut.substr(cut.size() - 4), "OK\r\n");
  const std::vector<std::string> cutLines = Lines(cut);
  EXPECT_GT(cutLines.size(), 1002u);
  EXPECT_LT(cutLines.size(), 1502u);
  // The cut list has the shown records, the note and "OK". For example, 1202 lines mean 1200
  // records were shown and the note reports 300 more.
  const size_t shown = cutLines.size() - 2;
  EXPECT_EQ(cutLines[shown], "List cut at the reply limit: " + std::to_string(1500 - shown) +
                                 " more records not shown");
  for (size_t i = 0; i < shown; ++i) {
    ASSERT_EQ(cutLines[i].rfind("10.9.", 0), 0u) << i;
    ASSERT_EQ(cutLines[i].substr(cutLines[i].size() - 10), " router: 2") << i;
  }
}

TEST_F(AdminReportsTest, EmptyTablesGiveOnlyOk) {
  for (const char* line : {"iplist", "userlist", "transactionlist"}) {
    // With no records, a list reply is nothing but "OK\r\n".
    EXPECT_EQ(Cmd(line), "OK\r\n") << line;
  }
}

TEST_F(AdminReportsTest, RouterServerAndThreadLists) {
  const std::vector<std::string> routers = Lines(Cmd("routers"));
  ASSERT_EQ(routers.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(routers[i].rfind("node: ", 0), 0u) << routers[i];
  EXPECT_EQ(routers.back(), "OK");

  const std::vector<std::string> servers = Lines(Cmd("servers"));
  ASSERT_EQ(servers.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    // Each server line is exactly that server's StatusText, in server order.
    EXPECT_EQ(servers[static_cast<size_t>(i)], std::string(Srv(i)->StatusText().View()));
  }
  EXPECT_EQ(servers.back(), "OK");

  const std::vector<std::string> threads = Lines(Cmd("threads"));
  ASSERT_GE(threads.size(), 2u) << "the log thread at least";
  EXPECT_EQ(threads.back(), "OK");
  for (size_t i = 0; i + 1 < threads.size(); ++i) {
    SCOPED_TRACE(threads[i]);
    // Every line except the final "OK" has text before ">  user: ", then kernel and total times
    // after it.
    const size_t user = threads[i].find(">  user: ");
    ASSERT_NE(user, std::string::npos);
    EXPECT_GT(user, 0u);
    EXPECT_NE(threads[i].find(", kernel: ", user), std::string::npos);
    EXPECT_NE(threads[i].find(", total: ", user), std::string::npos);
  }
}

}  // namespace

namespace {

// One router with a thread of its own (a reset builds it) and one upstream server.
class AdminListsOfAMillionTest : public qentest::RouterFixture {
 protected:
  AdminListsOfAMillionTest() {
    // One upstream server, so the calls below all go through server 0.
    serverSpecs.resize(1);
    extraIni.settings["worketthreads"] = "1";
  }
};

// A router with a million records while the long table lists run back to back: each list stops
// at the reply's limit and lets go of the table lock between short slices, so the calls placed
// meanwhile are answered well before a caller would retransmit (SIP's first retransmission
// comes after 500 ms), and the longest wait for the table lock stays short.
TEST_F(AdminListsOfAMillionTest, LongListsLetCallsThroughMeanwhile) {
  Main().ResetAll();
  Router& router = *Main().RouterAt(0);
  {
    std::lock_guard<std::recursive_mutex> lock(router.Tables().Mutex);
    for (int i = 0; i < 340000; ++i) {
      const std::string key = "10." + std::to_string(i >> 16) + "." +
                              std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
      const StringEx k{std::string_view(key)};
      RouterTestPeer::ClientIps(router).FindOrCreate(k);
      RouterTestPeer::Users(router).FindOrCreate(k);
      RouterTestPeer::Transactions(router).FindOrCreate(k);
    }
  }

  // done stops both helper threads, lists counts finished list commands, and badReplies counts
  // replies that break the reply rules.
  std::atomic<bool> done{false};
  std::atomic<int> lists{0};
  std::atomic<int> badReplies{0};
  std::thread lister([&] {
    while (!done.load()) {
      for (const char* command : {"iplist,long", "userlist,long", "transactionlist,long"}) {
        const std::string reply = Cmd(command);
        // The size checks come first, so substr is only called on a reply at least 4 bytes long. A
        // reply with fewer than 500 lines also counts as bad.
        if (reply.size() > Admin::Reply::kLimit || reply.size() < 4 ||
            reply.substr(reply.size() - 4) != "OK\r\n" || Lines(reply).size() < 500) {
          badReplies.fetch_add(1);
        }
        lists.fetch_add(1);
      }
    }
  });
  // How long another thread waits for the table lock, at its worst.
  std::atomic<int64_t> longestWaitUs{0};
  std::thread prober([&] {
    while (!done.load()) {
      const auto start = std::chrono::steady_clock::now();
      { std::lock_guard<std::recursive_mutex> lock(router.Tables().Mutex); }
      const int64_t waited = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
      // Only the prober writes longestWaitUs, so this separate load and store cannot lose a larger
      // value.
      if (waited > longestWaitUs.load()) longestWaitUs = waited;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  qentest::UdpPeer& client = Client(0);
  std::vector<int64_t> answerMs;
  for (int call = 0; call < 5; ++call) {
    const int before = lists.load();
    // Each call waits until at least two more lists have finished, for up to 20,000 sleeps of 1
    // ms. This keeps every call placed while lists are still running back to back.
    for (int i = 0; i < 20000 && lists.load() < before + 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    qentest::SipRequestSpec req;
    req.callId = "during-lists-" + std::to_string(call) + "@client";
    req.branch = "z9hG4bK-lists-" + std::to_string(call);
    req.clientPort = client.port();
    // The timed span covers the request reaching the router, the INVITE reaching server 0, its 200
    // OK and the answer coming back to the client.
    const auto start = std::chrono::steady_clock::now();
    client.SendTo("127.0.0.1", static_cast<uint16_t>(MainPort()), qentest::SipRequest(req));
    auto invite = ServerReceives(0, std::chrono::seconds(20));
    ASSERT_TRUE(invite) << "call " << call;
    // The upstream answers to the router's server socket port with a 200 OK built from the INVITE
    // it received.
    Upstream(0).SendTo("127.0.0.1", static_cast<uint16_t>(ServerSocketPort(0)),
                       qentest::SipResponse(200, "OK", *invite));
    auto answer = client.Receive(std::chrono::seconds(20));
    ASSERT_TRUE(answer) << "call " << call;
    EXPECT_EQ(0u, answer->rfind("SIP/2.0 200 OK", 0)) << *answer;
    answerMs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count());
  }
  // The helpers check done only between rounds, so each join waits for the current probe or round
  // of three lists to end.
  done = true;
  lister.join();
  prober.join();
  std::string figures;
  for (int64_t ms : answerMs) figures += std::to_string(ms) + " ms ";
  // The answer times and the longest lock wait go into the test report as properties, whether or
  // not the checks pass.
  RecordProperty("AnswerTimes", figures);
  RecordProperty("LongestLockWaitUs", std::to_string(longestWaitUs.load()));
  for (int64_t ms : answerMs) EXPECT_LT(ms, 500) << figures;
  // 250,000 µs is 250 ms, half the 500 ms bound on answers.
  EXPECT_LT(longestWaitUs.load(), 250000) << "the table lock was held long";
  EXPECT_GE(lists.load(), 10);
  EXPECT_EQ(0, badReplies.load());
}

}  // namespace
