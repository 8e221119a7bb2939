// A server's own socket over real loopback sockets: port assignment from
// upper_bindportbase, the own Via/Record-Route texts, the OPTIONS setup probe and the reset
// request as a fake upstream server on 127.0.0.x receives them, and the shutdown pauses.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "platform/Clock.h"
#include "support/SocketTestKit.h"
#include "support/TestEnv.h"
#include "udp/LSocket.h"

namespace {

using std::chrono::milliseconds;

const auto& kEnv = qentest::AddEngineEnv({.loglevel = 5});

class ServerSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cfg().quickstop = 2;
    Cfg().alg_kelo = 0;
    Cfg().bindip = "127.0.0.1";
    Cfg().localip = "127.0.0.1";
    Cfg().localdomain = "";
    Cfg().upper_bindip = "127.0.0.1";
    Cfg().bindport = 5099;
    Cfg().resetcode = Config::kBuiltInResetCode;
    Cfg().socktimeout = 200;
    ForwarderIndex = 0;
    NextUpperPort = 0;
    Cfg().upper_bindportbase = qentest::FreePort(3);
  }

  // A server whose own socket is bound on 127.0.0.1 and whose upstream is `peer`.
  std::unique_ptr<Server> ServerFor(const qentest::UdpPeer& peer, const char* ip, int idx) {
    auto srv = std::make_unique<Server>();
    srv->Address = ip;
    srv->Port = peer.port();
    srv->Idx = idx;
    return srv;
  }
};

int BoundPort(const Server& s) {
  LSocket* socket = s.Socket.load();
  return socket != nullptr ? socket->port : 0;
}

TEST_F(ServerSocketTest, ServersWithoutBindportTakeBaseThenPlusTwo) {
  const int base = Cfg().upper_bindportbase;
  Server a, b, fixed;
  ASSERT_TRUE(a.CreateUpperSocket());
  ASSERT_TRUE(b.CreateUpperSocket());
  EXPECT_EQ(a.OwnPort, base);
  EXPECT_EQ(b.OwnPort, base + 2);
  EXPECT_EQ(BoundPort(a), base);
  EXPECT_EQ(BoundPort(b), base + 2);
  EXPECT_EQ(NextUpperPort.load(), base + 4);
  EXPECT_EQ(std::string(a.OwnBindIp.Get().View()), "127.0.0.1") << "upper_bindip fills it";
  EXPECT_THROW(qentest::UdpPeer("127.0.0.1", static_cast<uint16_t>(base)), std::runtime_error)
      << "the port is really bound";

  // A section with bindport keeps its port and leaves the counter alone.
  const int own = qentest::FreePort();
  fixed.OwnPort = own;
  ASSERT_TRUE(fixed.CreateUpperSocket());
  EXPECT_EQ(fixed.OwnPort, own);
  EXPECT_EQ(NextUpperPort.load(), base + 4);

  // Once made, the socket is kept: a second call (a reload) changes nothing.
  LSocket* before = a.Socket.load();
  EXPECT_TRUE(a.CreateUpperSocket());
  EXPECT_EQ(a.Socket.load(), before);
  EXPECT_EQ(NextUpperPort.load(), base + 4);
}

TEST_F(ServerSocketTest, TakenPortMakesListenStepOnByTwo) {
  const int base = Cfg().upper_bindportbase;
  qentest::UdpPeer squatter("127.0.0.1", static_cast<uint16_t>(base));
  Server a;
  ASSERT_TRUE(a.CreateUpperSocket());
  EXPECT_EQ(a.OwnPort, base + 2);
  EXPECT_EQ(NextUpperPort.load(), base + 2) << "the counter steps once per server";
}

TEST_F(ServerSocketTest, PortCounterPast63000BecomesEleven111) {
  // The last port before the wrap must be free for this test to bind it.
  std::optional<qentest::UdpPeer> probe;
  try {
    probe.emplace("127.0.0.1", 62999);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 62999 is taken";
  }
  probe.reset();
  NextUpperPort = 62999;
  Server a;
  ASSERT_TRUE(a.CreateUpperSocket());
  EXPECT_EQ(a.OwnPort, 62999);
  EXPECT_EQ(NextUpperPort.load(), 11111);
}

TEST_F(ServerSocketTest, OwnTextsNameTheOwnSocket) {
  Server a;
  ASSERT_TRUE(a.CreateUpperSocket());
  const std::string port = std::to_string(static_cast<int>(a.OwnPort));
  auto text = [](const Server::SharedText& t) { return std::string(t.Get().View()); };
  EXPECT_EQ(text(a.OwnRecordRouteUri), "<sip:127.0.0.1:" + port + ";lr>");
  EXPECT_EQ(text(a.OwnRecordRouteLine), "\r\nRecord-Route: <sip:127.0.0.1:" + port + ";lr>");
  EXPECT_EQ(text(a.OwnViaLine), "Via: SIP/2.0/UDP 127.0.0.1:" + port);
  EXPECT_EQ(text(a.OwnViaLineCrlf), "\r\nVia: SIP/2.0/UDP 127.0.0.1:" + port);
  EXPECT_EQ(text(a.OwnViaValue), "SIP/2.0/UDP 127.0.0.1:" + port + ";rport;branch=z9hG4bK-qens");
  EXPECT_EQ(text(a.OwnViaHeader),
            "\r\nVia: SIP/2.0/UDP 127.0.0.1:" + port + ";rport;branch=z9hG4bK-qens");
}

TEST_F(ServerSocketTest, OwnTextsWaitForAKnownHost) {
  Cfg().bindip = "";
  Cfg().localip = "";
  Cfg().upper_bindip = "";
  Server a;
  a.OwnPort = 12346;  // no socket needed for the texts
  a.BuildOwnTexts();
  EXPECT_TRUE(a.OwnRecordRouteUri.IsEmpty()) << "never \"<sip::port;lr>\"";
  EXPECT_TRUE(a.OwnRecordRouteLine.IsEmpty());
  EXPECT_TRUE(a.OwnViaHeader.IsEmpty());
  EXPECT_TRUE(a.OwnViaLineCrlf.IsEmpty());

  // The main socket's bind fills localip; the texts are built again.
  Cfg().localip = "127.0.0.9";
  a.BuildOwnTexts();
  EXPECT_EQ(std::string(a.OwnRecordRouteUri.Get().View()), "<sip:127.0.0.9:12346;lr>");
  EXPECT_EQ(std::string(a.OwnViaLineCrlf.Get().View()), "\r\nVia: SIP/2.0/UDP 127.0.0.9:12346");

  // A domain names the Record-Route host, never the Via address.
  Cfg().localdomain = "lb.example.test";
  a.BuildOwnTexts();
  EXPECT_EQ(std::string(a.OwnRecordRouteUri.Get().View()), "<sip:lb.example.test:12346;lr>");
  EXPECT_EQ(std::string(a.OwnViaLine.Get().View()), "Via: SIP/2.0/UDP 127.0.0.9:12346");
}

TEST_F(ServerSocketTest, SetupProbeArrivesByteForByte) {
  qentest::UdpPeer upstream("127.0.0.7");
  Cfg().alg_kelo = 1;
  auto srv = ServerFor(upstream, "127.0.0.7", 0);
  ASSERT_TRUE(srv->CreateUpperSocket());  // sends the first probe

  std::string from;
  auto got = upstream.Receive(milliseconds(3000), &from);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(from, "127.0.0.1:" + std::to_string(static_cast<int>(srv->OwnPort)));
  EXPECT_EQ(*got,
            "qen-src: 127.0.0.1:0\r\n"
            "qen-pub: 127.0.0.1:5099\r\n"
            "OPTIONS sip:qensetup1@127.0.0.7 SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 127.0.0.7;branch=z9hG4bKhjhs8k1\r\n"
            "Call-ID: qensetup1\r\n"
            "From: Alice <sip:qensetup1@127.0.0.7>\r\n"
            "To: <sip:qensetup1@127.0.0.7>\r\n"
            "Contact: <sip:qensetup1@127.0.0.7>\r\n"
            "CSeq: 1 OPTIONS\r\n"
            "Max-Forwards: 3\r\n"
            "Content-Length: 0\r\n"
            "\r\n");

  // The probe carries the main address as it is when sent; an empty bindip leaves nothing
  // before the colon.
  Cfg().bindip = "";
  srv->Idx = 4;
  ASSERT_TRUE(srv->SendSetupProbe());
  got = upstream.Receive(milliseconds(3000));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            "qen-src: 127.0.0.1:0\r\n"
            "qen-pub: :5099\r\n"
            "OPTIONS sip:qensetup5@127.0.0.7 SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 127.0.0.7;branch=z9hG4bKhjhs8k5\r\n"
            "Call-ID: qensetup5\r\n"
            "From: Alice <sip:qensetup5@127.0.0.7>\r\n"
            "To: <sip:qensetup5@127.0.0.7>\r\n"
            "Contact: <sip:qensetup5@127.0.0.7>\r\n"
            "CSeq: 1 OPTIONS\r\n"
            "Max-Forwards: 3\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
}

TEST_F(ServerSocketTest, NoProbeWithoutAlgKeloOrInAForwarder) {
  qentest::UdpPeer upstream("127.0.0.8");
  auto srv = ServerFor(upstream, "127.0.0.8", 2);
  ASSERT_TRUE(srv->CreateUpperSocket());  // alg_kelo 0: no first probe
  EXPECT_FALSE(srv->SendSetupProbe());
  Cfg().alg_kelo = 1;
  ForwarderIndex = 3;
  EXPECT_FALSE(srv->SendSetupProbe());
  ForwarderIndex = 0;
  Server unbound;
  EXPECT_FALSE(unbound.SendSetupProbe()) << "no socket";
  EXPECT_FALSE(upstream.Receive(milliseconds(300)).has_value());
  EXPECT_TRUE(srv->SendSetupProbe());
  EXPECT_TRUE(upstream.Receive(milliseconds(3000)).has_value());
}

std::string ResetText(const std::string& code, const std::string& ip, const std::string& n) {
  return "SIP/2.0 162 Service Reset\r\n"
         "x-rst: " +
         code +
         "\r\n"
         "Via: SIP/2.0/UDP " +
         ip + ";branch=z9hG4bKhjhs9k" + n +
         "\r\n"
         "Call-ID: qenxrst" +
         n +
         "\r\n"
         "From: Alice <sip:qenxrst" +
         n + "@" + ip +
         ">\r\n"
         "To: <sip:qenxrst" +
         n + "@" + ip +
         ">\r\n"
         "CSeq: 1\r\n"
         "Max-Forwards: 3\r\n"
         "Warning: restart request\r\n"
         "Contact: <sip:qenxrst" +
         n + "@" + ip +
         ">\r\n"
         "Content-Length: 0\r\n"
         "\r\n";
}

TEST_F(ServerSocketTest, ResetRequestArrivesByteForByte) {
  qentest::UdpPeer upstream("127.0.0.9");
  auto srv = ServerFor(upstream, "127.0.0.9", 2);
  ASSERT_TRUE(srv->CreateUpperSocket());
  Cfg().alg_kelo = 1;

  std::string from;
  ASSERT_TRUE(srv->RequestReset());
  auto got = upstream.Receive(milliseconds(3000), &from);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(from, "127.0.0.1:" + std::to_string(static_cast<int>(srv->OwnPort)));
  EXPECT_EQ(*got, ResetText("426093", "127.0.0.9", "3"));

  // The code is a setting (built-in default above).
  Cfg().resetcode = "771177";
  srv->ResetNow = true;
  ASSERT_TRUE(srv->RequestReset());
  got = upstream.Receive(milliseconds(3000));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, ResetText("771177", "127.0.0.9", "3"));
  EXPECT_EQ(srv->ResetCount, 2);
}

TEST_F(ServerSocketTest, ResetWithoutOwnSocketGoesOutOfTheMainSocket) {
  qentest::UdpPeer upstream("127.0.0.10");
  Cfg().alg_kelo = 1;
  Server srv;  // no own socket
  srv.Address = "127.0.0.10";
  srv.Port = upstream.port();

  // Without a main thread the request counts as sent but nothing goes out.
  ASSERT_EQ(CurrentMainThread.load(), nullptr);
  EXPECT_TRUE(srv.RequestReset());
  EXPECT_FALSE(upstream.Receive(milliseconds(300)).has_value());

  auto main = std::make_unique<LMThread>();
  auto* mainSocket = new LSocket(LSocketType::MAIN);
  const int mainPort = mainSocket->Listen("127.0.0.1", qentest::FreePort(), 1);
  ASSERT_GT(mainPort, 0);
  main->MainSocket = mainSocket;  // owned by the main thread object

  srv.ResetNow = true;
  ASSERT_TRUE(srv.RequestReset());
  std::string from;
  auto got = upstream.Receive(milliseconds(3000), &from);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(from, "127.0.0.1:" + std::to_string(mainPort));
  EXPECT_EQ(*got, ResetText("426093", "127.0.0.10", "1"));
  main.reset();
  EXPECT_EQ(CurrentMainThread.load(), nullptr);
}

TEST_F(ServerSocketTest, TerminateStopsTheSocketOnce) {
  qentest::UdpPeer upstream("127.0.0.11");
  auto srv = ServerFor(upstream, "127.0.0.11", 0);
  ASSERT_TRUE(srv->CreateUpperSocket());
  EXPECT_TRUE(srv->Terminate());
  EXPECT_GE(srv->Socket.load()->state.load(), LSocketState::Terminating);
  EXPECT_FALSE(srv->Terminate());
  Cfg().alg_kelo = 1;
  srv->SendSetupProbe();  // refused by the terminating socket
  EXPECT_FALSE(upstream.Receive(milliseconds(300)).has_value());
}

// Records the pauses the test thread asks for (returning at once); other threads sleep for
// real. Other threads may still hold the clock after it is uninstalled, so it is never
// destroyed.
class PauseRecorder final : public plat::Clock {
 public:
  static PauseRecorder& Install() {
    static PauseRecorder* const recorder = new PauseRecorder;
    recorder->owner_ = std::this_thread::get_id();
    recorder->pauses.clear();
    plat::SetClock(recorder);
    return *recorder;
  }
  uint32_t Tick() override { return plat::RealClock().Tick(); }
  uint64_t Tick64() override { return plat::RealClock().Tick64(); }
  void Sleep(uint32_t ms) override {
    if (std::this_thread::get_id() == owner_) {
      pauses.push_back(ms);
      return;
    }
    plat::RealClock().Sleep(ms);
  }
  std::vector<uint32_t> pauses;  // test thread only

 private:
  PauseRecorder() = default;
  std::thread::id owner_;  // written before installing
};

TEST_F(ServerSocketTest, DestructorPausesByQuickstop) {
  const struct {
    int quickstop;
    bool terminatedBefore;
    std::vector<uint32_t> pauses;
  } cases[] = {
      {0, false, {2000, 2000}},
      {1, false, {20, 20}},
      {2, false, {}},
      {0, true, {2000}},  // the shutdown's Terminate came first: only the pause after Close
      {5, true, {}},
  };
  for (const auto& c : cases) {
    Cfg().quickstop = 2;
    auto srv = std::make_unique<Server>();
    ASSERT_TRUE(srv->CreateUpperSocket());
    if (c.terminatedBefore) srv->Terminate();
    Cfg().quickstop = c.quickstop;
    PauseRecorder& recorder = PauseRecorder::Install();
    srv.reset();
    plat::SetClock(nullptr);
    EXPECT_EQ(recorder.pauses, c.pauses) << "quickstop " << c.quickstop;
  }
  Cfg().quickstop = 2;
}

TEST_F(ServerSocketTest, DestructorWithoutSocketDoesNotPause) {
  Cfg().quickstop = 0;
  PauseRecorder& recorder = PauseRecorder::Install();
  { Server plain; }
  plat::SetClock(nullptr);
  EXPECT_TRUE(recorder.pauses.empty());
  Cfg().quickstop = 2;
}

}  // namespace
