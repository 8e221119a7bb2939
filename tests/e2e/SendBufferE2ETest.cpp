// A client whose datagrams cannot leave fills the balancer's send buffer: the routers do not
// wait for it. The test runs in a network namespace of its own, where traffic control holds
// every datagram to 127.0.0.9 in a queue that sends nothing on (an HTB class of 8 bit/s with a
// deep queue): the datagrams stay charged to the balancer's main socket until its send buffer
// is full, as on a link that cannot keep up. The routers go on routing other clients'
// requests to the servers at once, and "info" counts the datagrams that could not be sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/NetNamespace.h"
#include "support/RouterFixture.h"
#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

const char* const kAdminKey = "E2eSendBufferKey";

// Traffic to 127.0.0.9 waits in a queue that never empties; everything else passes.
bool StallTrafficTo9(std::string* why) {
  const std::vector<std::vector<std::string>> steps = {
      {"qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "20"},
      {"class", "add", "dev", "lo", "parent", "1:", "classid", "1:10", "htb", "rate", "8bit",
       "ceil", "8bit"},
      {"class", "add", "dev", "lo", "parent", "1:", "classid", "1:20", "htb", "rate", "10gbit"},
      {"qdisc", "add", "dev", "lo", "parent", "1:10", "handle", "10:", "pfifo", "limit",
       "1000000"},
      {"filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32",
       "match", "ip", "dst", "127.0.0.9/32", "flowid", "1:10"},
  };
  for (const auto& step : steps) {
    std::string out;
    if (!RunTc(step, &out)) {
      *why = "tc " + step[0] + " " + step[1] + ": " + out;
      return false;
    }
  }
  return true;
}

TEST(SendBufferE2ETest, AFullSendBufferDoesNotHoldTheRouters) {
  std::string why;
  if (!EnterOwnNetworkNamespace(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(StallTrafficTo9(&why)) << why;
  const std::string python = Python();
  if (python.empty()) GTEST_SKIP() << "python3 is missing";

  TempDir dir;
  UdpPeer server("127.0.0.1");
  IniSpec spec;
  spec.settings["adminkey"] = kAdminKey;
  spec.Server(0, "127.0.0.1", server.port());
  const auto cfg = WriteQenIni(dir.path(), spec);
  const uint16_t mainPort = static_cast<uint16_t>(std::stoi(cfg.at("bindport")));
  auto proc = StartQenSrv(dir.path());
  ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. )"))) << proc->Output();

  // The stalled client's keep-alives are answered into the queue until the main socket's
  // send buffer is full: then an answer to anyone else stays in the balancer too.
  UdpPeer stalled("127.0.0.9");
  UdpPeer caller("127.0.0.2");
  bool full = false;
  for (int round = 0; round < 40 && !full; ++round) {
    for (int i = 0; i < 2000; ++i) stalled.SendTo("127.0.0.1", mainPort, "\r\n\r\n");
    caller.SendTo("127.0.0.1", mainPort, "\r\n\r\n");
    full = !caller.Receive(1s).has_value();
  }
  ASSERT_TRUE(full) << "the balancer's send buffer did not fill";

  // Calls from another client: each INVITE reaches the server, which answers with provisional
  // and final responses that the router sends toward the client (and that stay in the
  // balancer). The next INVITE still reaches the server at once.
  std::vector<int64_t> forwardMs;
  for (int call = 0; call < 10; ++call) {
    SipRequestSpec req;
    req.callId = "buffer-full-" + std::to_string(call) + "@client";
    req.branch = "z9hG4bK-full-" + std::to_string(call);
    req.clientPort = caller.port();
    const auto start = std::chrono::steady_clock::now();
    caller.SendTo("127.0.0.1", mainPort, SipRequest(req));
    std::string from;
    std::optional<std::string> invite;
    while ((invite = server.Receive(10s, &from)) && invite->rfind("INVITE ", 0) != 0) {
    }
    ASSERT_TRUE(invite) << "call " << call << " never reached the server";
    forwardMs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count());
    const std::string socket = from.substr(from.find(':') + 1);
    for (int status : {100, 180, 183, 200}) {
      server.SendTo("127.0.0.1", static_cast<uint16_t>(std::stoi(socket)),
                    SipResponse(status, status == 200 ? "OK" : "Progress", *invite));
    }
  }
  std::string figures;
  for (int64_t ms : forwardMs) figures += std::to_string(ms) + " ms ";
  RecordProperty("InviteForwardTimes", figures);
  // A caller retransmits an INVITE that got no answer after 500 ms.
  for (int64_t ms : forwardMs) EXPECT_LT(ms, 500) << figures;

  // The datagrams that could not be sent are counted.
  const auto replies = AdminReplies(cfg.at("adminport"), kAdminKey, {"info"}, dir.path());
  ASSERT_EQ(1u, replies.size());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(replies[0], m, std::regex(R"(Send errors: (\d+)\r\n)")))
      << replies[0];
  EXPECT_GT(std::stoi(m[1].str()), 0);
  EXPECT_TRUE(WaitForLog(dir.path(), std::regex(R"(WARNING,cannot send to 127\.0\.0\.\d:\d+: )"), 5s));
  EXPECT_EQ(0, proc->Stop());
}

}  // namespace
