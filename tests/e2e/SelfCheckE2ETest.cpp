// Process tests of the self-check and the resets: a healthy balancer keeps its self-check to
// itself; a REGISTER that never comes back switches the check off; ResetAll (test signal
// SIGUSR1) keeps routing; a main socket that dies (test signal SIGUSR2) ends, after one reset,
// in a self-restart with exit status 75.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCallId = "D14C6A696415AA8FF088D11111111";

// The self-check REGISTER for 127.0.0.1:port with a 1 s evaluation period.
std::string ExpectedRegister(uint16_t port) {
  const std::string ip = "127.0.0.1";
  return "REGISTER sip:" + ip + " SIP/2.0\r\n" +
         "Via: SIP/2.0/UDP " + ip + ":12345;branch=z9hG4bKT211111qencheck;rport\r\n" +
         "Contact: <sip:qencheck@" + ip + ":" + std::to_string(port) + ">\r\n" +
         "Max-Forwards: 2\r\n" +
         "From: <sip:qencheck@" + ip + ">;tag=D61AC7C6182DA049D711111111\r\n" +
         "To: <sip:qencheck@" + ip + ">\r\n" +
         "Allow: OPTIONS, ACK, CANCEL, NOTIFY, MESSAGE\r\n" +
         "User-Agent: qen\r\n" +
         "Expires: 1\r\n" +
         "Call-ID: " + kCallId + "\r\n" +
         "CSeq: 1 REGISTER\r\n" +
         "Content-Length: 0\r\n" +
         "\r\n";
}

std::string ClientRegister(const std::string& callId, uint16_t clientPort) {
  return "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.2:" + std::to_string(clientPort) + ";branch=z9hG4bK-" + callId + "\r\n"
         "Max-Forwards: 70\r\n"
         "From: <sip:alice@127.0.0.1>;tag=a1\r\n"
         "To: <sip:alice@127.0.0.1>\r\n"
         "Call-ID: " + callId + "\r\n"
         "CSeq: 1 REGISTER\r\n"
         "Contact: <sip:alice@127.0.0.2:" + std::to_string(clientPort) + ">\r\n"
         "Expires: 60\r\n"
         "Content-Length: 0\r\n\r\n";
}

// Datagrams that reach the peer within `limit`.
std::vector<std::string> Drain(UdpPeer& peer, std::chrono::milliseconds limit) {
  std::vector<std::string> got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto d = peer.Receive(50ms)) got.push_back(*d);
  }
  return got;
}

}  // namespace

TEST(SelfCheckE2ETest, HealthyBalancerKeepsItsSelfCheckToItself) {
  UdpPeer uas("127.0.0.1", 0);
  QenSrv s;
  IniSpec spec;
  spec.settings["loglevel"] = "7";  // the routers' "selftest ping processed" lines
  spec.Server(0, "127.0.0.1", uas.port());
  s.Start(spec);
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();

  // Five cycles (1 s each) and the judgement from the fourth on.
  std::vector<std::string> heard;
  for (int i = 0; i < 200 && s.Count("EVENT,qencheck selftest ping processed") < 6; ++i) {
    for (auto& d : Drain(uas, 50ms)) heard.push_back(d);
  }
  EXPECT_GE(s.Count("EVENT,qencheck selftest ping processed"), 6);
  for (auto& d : Drain(uas, 200ms)) heard.push_back(d);
  for (const std::string& d : heard) EXPECT_EQ(std::string::npos, d.find(kCallId)) << d;
  EXPECT_EQ(0, s.Count("selfcheck"));
  EXPECT_EQ(0, s.proc->Stop(20s));
}

TEST(SelfCheckE2ETest, RegisterThatNeverReturnsSwitchesTheCheckOff) {
  const uint16_t port = FreePort();
  UdpPeer holder("127.0.0.1", port);  // the balancer's main socket cannot bind
  QenSrv s;
  IniSpec spec;
  spec.settings["bindport"] = std::to_string(port);
  s.Start(spec);
  ASSERT_TRUE(s.WaitReady(40s)) << s.proc->Output();

  std::string from;
  auto reg = holder.Receive(10s, &from);
  ASSERT_TRUE(reg) << "no self-check REGISTER on the main port";
  EXPECT_EQ(ExpectedRegister(port), *reg);
  EXPECT_EQ(0u, from.rfind("127.0.0.1:", 0)) << from;

  ASSERT_TRUE(WaitForLog(s.dir.path(), std::regex(R"(EVENT,disable selfcheck \[objinfo: Main_19990\])"), 15s));
  // Off for good: no judgement after it, and exactly one line.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(1, s.Count("EVENT,disable selfcheck"));
  EXPECT_EQ(0, s.Count("selfcheck warning|selfcheck failure"));
  EXPECT_EQ(0, s.proc->Stop(20s));
}

TEST(SelfCheckE2ETest, ResetAllKeepsRouting) {
  UdpPeer uas("127.0.0.1", 0);
  UdpPeer client("127.0.0.2", 0);
  QenSrv s;
  IniSpec spec;
  spec.settings["worketthreads"] = "3";
  spec.Server(0, "127.0.0.1", uas.port());
  s.Start(spec);
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();

  client.SendTo("127.0.0.1", s.MainPort(), ClientRegister("before-reset", client.port()));
  auto before = uas.Receive(5s);
  ASSERT_TRUE(before);
  EXPECT_NE(std::string::npos, before->find("Call-ID: before-reset"));

  ASSERT_TRUE(s.proc->Signal(SIGUSR1));
  ASSERT_TRUE(WaitForLog(s.dir.path(), std::regex(R"(WARNING,reset all \[objinfo: Main_844115\])"), 10s));

  // The rebuilt main socket and routers take over the same port.
  std::optional<std::string> after;
  for (int i = 0; i < 20 && !after; ++i) {
    client.SendTo("127.0.0.1", s.MainPort(), ClientRegister("after-reset-" + std::to_string(i), client.port()));
    after = uas.Receive(500ms);
  }
  ASSERT_TRUE(after) << "no routing after the reset";
  EXPECT_NE(std::string::npos, after->find("Call-ID: after-reset"));
  EXPECT_TRUE(s.proc->Running());
  EXPECT_EQ(0, s.proc->Stop(20s));
}

TEST(SelfCheckE2ETest, DeadMainSocketEndsInResetThenSelfRestart) {
  QenSrv s;
  IniSpec spec;
  spec.settings["loglevel"] = "7";
  s.Start(spec);
  ASSERT_TRUE(s.WaitReady()) << s.proc->Output();
  const uint16_t port = s.MainPort();
  // Past the first judgement (fourth cycle), which finds the check healthy.
  for (int i = 0; i < 200 && s.Count("EVENT,qencheck selftest ping processed") < 5; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(s.Count("EVENT,qencheck selftest ping processed"), 5);
  EXPECT_EQ(0, s.Count("selfcheck"));

  // The main socket dies; the test takes its port, so the rebuild of the reset cannot bind.
  ASSERT_TRUE(s.proc->Signal(SIGUSR2));
  std::unique_ptr<UdpPeer> holder;
  for (int i = 0; i < 100 && !holder; ++i) {
    try {
      holder = std::make_unique<UdpPeer>("127.0.0.1", port);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(holder) << "the main port was not released";
  auto reg = holder->Receive(5s);
  ASSERT_TRUE(reg);
  EXPECT_EQ(ExpectedRegister(port), *reg);

  ASSERT_TRUE(WaitForLog(s.dir.path(), std::regex(R"(WARNING,selfcheck warning\. retry\. \[objinfo: Main_19990\])"), 15s));
  ASSERT_TRUE(WaitForLog(s.dir.path(),
                         std::regex(R"(ERROR,selfcheck failure\. reset\. \([0-9]+ [0-9]+\) \[objinfo: Main_19991\])"), 15s));
  ASSERT_TRUE(WaitForLog(s.dir.path(), std::regex(R"(WARNING,reset all)"), 5s));
  ASSERT_TRUE(WaitForLog(
      s.dir.path(),
      std::regex(
          R"(ERROR,selfcheck failure\. restart\. \([0-9]+ [0-9]+\) \[objinfo: Main_19991\])"),
      // a few evaluation cycles after the reset's rebind attempts; slow
      // under ThreadSanitizer on a loaded machine
      60s));
  auto status = s.proc->Wait(30s);
  ASSERT_TRUE(status) << "no exit after the self-restart";
  EXPECT_EQ(75, *status) << s.proc->Output();
  // The orderly stop wrote its queued lines before the process ended.
  EXPECT_EQ(s.Count("EVENT,self restart"), 1);
}
