// The receive loop against real loopback peers: bursts around the receive batch, keep-alive
// answers, the short-datagram boundary, the hot-blocked address, the check socket, the drop
// without a main thread, the router chosen by hash for each nodehash mode, and qen-node from
// configured servers only.
// Routers are real but not running (Init(false)); the test reads back what was queued.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "foundation/MyMutex.h"
#include "foundation/TStringListEx.h"
#include "platform/Clock.h"
#include "router/Router.h"
#include "support/SocketTestKit.h"
#include "support/TestEnv.h"
#include "udp/DatagramSink.h"
#include "udp/LSocket.h"
#include "udp/Packet.h"

namespace {

using namespace std::chrono_literals;

const auto& kEnv = qentest::AddEngineEnv();

// One queued datagram, read back from a router's receive list.
struct Queued {
  int router;  // 0-based position
  std::string ip;
  int port;
  int sideHint;
  std::string text;
  LSocket* socket;
};

std::shared_ptr<const TStringListEx> ListOf(const std::vector<std::string>& texts) {
  auto list = std::make_shared<TStringListEx>(true);
  for (const std::string& t : texts) list->Add(StringEx(t.c_str()));
  return list;
}

uint32_t Hash(const std::string& key) { return XXH32(key.data(), key.size(), 0); }

class ReceiveLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cfg().loglevel = 10;
    Cfg().quickstop = 2;
    Cfg().socktimeout = 100;
    Cfg().nodehash = 0;
    Cfg().checkfullserveraddr = 1;
    Cfg().maxrecvqueuesize = 1000;
    Cfg().blockip = "";
    Cfg().ServerIpList.Set(ListOf({}));
    Cfg().ServerKeys.Set(ListOf({}));
    FirstBlockedReadLogged = false;
    log_.Mark();
  }
  void TearDown() override {
    sockets_.clear();  // readers end before the main thread and its routers go
    main_.reset();
    Cfg().blockip = "";
    Cfg().ServerIpList.Set(ListOf({}));
    Cfg().ServerKeys.Set(ListOf({}));
  }

  void MakeMain(int routers) {
    main_ = std::make_unique<LMThread>();
    for (int i = 0; i < routers; ++i) {
      auto r = std::make_shared<Router>();
      r->Init(false);
      main_->AddRouter(r);
    }
  }

  LSocket* Open(LSocketType type) {
    auto s = std::make_unique<LSocket>(type);
    const uint16_t p = qentest::FreePort();
    EXPECT_EQ(s->Listen("127.0.0.1", p, 1), p);
    s->StartReading();
    sockets_.push_back(std::move(s));
    return sockets_.back().get();
  }

  // Waits until n datagrams are queued over all routers; returns and removes them.
  std::vector<Queued> Take(size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::vector<Queued> out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      size_t total = 0;
      for (int i = 0; i < main_->RouterCount(); ++i) total += main_->RouterAt(i)->RecvUsed.load();
      if (total >= n || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(2ms);
    }
    for (int i = 0; i < main_->RouterCount(); ++i) {
      Router* r = main_->RouterAt(i);
      MyMutex::Guard guard(*r->RecvListMutex, 0);
      for (int k = 0; k < r->RecvUsed.load(); ++k) {
        Packet* p = r->RecvList->ItemAs<Packet>(k);
        out.push_back({i, p->ip.c_str(), p->port, p->sideHint, std::string(p->text.View()),
                       p->socket});
      }
      r->RecvUsed = 0;
    }
    return out;
  }

  // Waits (bounded) until a log line holds needle.
  bool WaitLog(const std::string& needle) {
    for (int i = 0; i < 250; ++i) {
      if (log_.Count(needle) > 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::unique_ptr<LMThread> main_;
  std::vector<std::unique_ptr<LSocket>> sockets_;
  qentest::LogTail log_;
};

std::string Message(const std::string& from, const std::string& extra = "") {
  return "OPTIONS sip:x@example.com SIP/2.0\r\n" + from + "Call-ID: c1\r\n" + extra +
         "Content-Length: 0\r\n\r\n";
}

TEST_F(ReceiveLoopTest, KeepAlivesAreAnsweredByteForByte) {
  MakeMain(1);
  LSocket* s = Open(LSocketType::MAIN);
  qentest::UdpPeer client("127.0.0.2");
  struct Case {
    std::string in;
    std::string answer;
  } cases[] = {{"\r\n\r\n", "\r\n"}, {"\r\n", "  \r\n"}, {" \r\n", "  \r\n"}};
  for (const Case& c : cases) {
    client.SendTo("127.0.0.1", s->port, c.in);
    std::string from;
    std::optional<std::string> got = client.Receive(3000ms, &from);
    ASSERT_TRUE(got.has_value()) << "no answer to " << c.in.size() << " bytes";
    EXPECT_EQ(*got, c.answer);
    EXPECT_EQ(from, "127.0.0.1:" + std::to_string(s->port));  // clients hear the main port
  }
  // Other short texts are not answered and reach no router.
  client.SendTo("127.0.0.1", s->port, "\r\n\r\n\r\n");
  client.SendTo("127.0.0.1", s->port, "hello");
  EXPECT_FALSE(client.Receive(300ms).has_value());
  EXPECT_TRUE(Take(1, 300ms).empty());
}

// Datagrams arrive in bursts of every size around a receive batch, with and without a
// pause between bursts: each reaches the router once, in the order it was sent.
TEST_F(ReceiveLoopTest, BurstsReachTheRouterWholeAndInOrder) {
  MakeMain(1);
  LSocket* s = Open(LSocketType::MAIN);
  qentest::UdpPeer client("127.0.0.2");
  const int bursts[] = {1, 2, 3, 1, 15, 16, 17, 2, 40, 1, 5};
  int sent = 0;
  for (size_t b = 0; b < std::size(bursts); ++b) {
    for (int i = 0; i < bursts[b]; ++i, ++sent) {
      const std::string cseq = "CSeq: " + std::to_string(sent) + " OPTIONS\r\n";
      client.SendTo("127.0.0.1", s->port, Message("From: <sip:a@b>\r\n", cseq));
    }
    if (b % 2 == 0) std::this_thread::sleep_for(1ms);
  }
  std::vector<Queued> q = Take(static_cast<size_t>(sent));
  ASSERT_EQ(q.size(), static_cast<size_t>(sent));
  for (int i = 0; i < sent; ++i) {
    const std::string cseq = "CSeq: " + std::to_string(i) + " OPTIONS\r\n";
    EXPECT_NE(q[static_cast<size_t>(i)].text.find(cseq), std::string::npos) << "position " << i;
  }
  EXPECT_TRUE(Take(1, 300ms).empty());
}

TEST_F(ReceiveLoopTest, FifteenBytesReachARouterFourteenNever) {
  MakeMain(1);
  LSocket* main = Open(LSocketType::MAIN);
  LSocket* srv = Open(LSocketType::SRV);
  qentest::UdpPeer client("127.0.0.2");
  for (LSocket* s : {main, srv}) {
    client.SendTo("127.0.0.1", s->port, std::string(14, 'a'));
    client.SendTo("127.0.0.1", s->port, std::string(15, 'b'));
    std::vector<Queued> q = Take(1);
    ASSERT_EQ(q.size(), 1u) << s->TypeName().c_str();
    EXPECT_EQ(q[0].text, std::string(15, 'b'));
    EXPECT_EQ(q[0].socket, s);
    EXPECT_EQ(q[0].ip, "127.0.0.2");
    EXPECT_EQ(q[0].port, client.port());
    EXPECT_EQ(q[0].sideHint, -1);  // one router: the router decides the side
  }
  // The main socket names the short one; the server socket drops it silently.
  EXPECT_EQ(log_.Count("EVENT, packet length is 14 from 127.0.0.2:" +
                       std::to_string(client.port()) + " [objinfo: LSocket_MAIN_127.0.0.1:" +
                       std::to_string(main->port) + "_7402]"),
            1);
  EXPECT_EQ(log_.Count("EVENT, packet length is"), 1);
}

TEST_F(ReceiveLoopTest, ServerSocketDoesNotAnswerKeepAlives) {
  MakeMain(1);
  LSocket* srv = Open(LSocketType::SRV);
  qentest::UdpPeer peer("127.0.0.2");
  peer.SendTo("127.0.0.1", srv->port, "\r\n\r\n");
  peer.SendTo("127.0.0.1", srv->port, "a marker datagram");
  ASSERT_EQ(Take(1).size(), 1u);
  EXPECT_FALSE(peer.Receive(200ms).has_value());
}

TEST_F(ReceiveLoopTest, HotBlockedAddressIsNeitherCountedNorAnswered) {
  MakeMain(1);
  LSocket* s = Open(LSocketType::MAIN);
  Cfg().blockip = "127.0.0.3";
  qentest::UdpPeer blocked("127.0.0.3");
  qentest::UdpPeer other("127.0.0.2");
  const uint32_t packets = Cmn().PacketsAllCount.load();
  blocked.SendTo("127.0.0.1", s->port, "\r\n\r\n");
  blocked.SendTo("127.0.0.1", s->port, "a blocked datagram");
  other.SendTo("127.0.0.1", s->port, "a datagram that passes");
  std::vector<Queued> q = Take(1);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].ip, "127.0.0.2");
  EXPECT_FALSE(blocked.Receive(200ms).has_value());
  EXPECT_EQ(Cmn().PacketsAllCount.load(), packets + 1);
  const std::string from = " from 127.0.0.3:" + std::to_string(blocked.port());
  EXPECT_EQ(log_.Count("WARNING, sock read blocked 4" + from), 1);
  EXPECT_EQ(log_.Count("EVENT, sock read blocked 18" + from), 1);
  EXPECT_EQ(log_.Count("WARNING, sock read blocked"), 1);
}

// A datagram over 2,500 bytes is counted and reported with its source, once per source and
// minute; the datagrams around it go on as ever.
TEST_F(ReceiveLoopTest, OversizeDatagramIsCountedAndReportedOncePerSource) {
  MakeMain(1);
  LSocket* s = Open(LSocketType::MAIN);
  qentest::UdpPeer client("127.0.0.2");
  qentest::UdpPeer other("127.0.0.4");
  const uint32_t drops = OversizeDrops.load();
  const std::string big(2600, 'x');
  client.SendTo("127.0.0.1", s->port, big);
  client.SendTo("127.0.0.1", s->port, big);
  other.SendTo("127.0.0.1", s->port, std::string(2501, 'y'));
  client.SendTo("127.0.0.1", s->port, "a datagram that passes");
  std::vector<Queued> q = Take(1);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].text, "a datagram that passes");
  EXPECT_EQ(OversizeDrops.load(), drops + 3);
  ASSERT_TRUE(WaitLog("WARNING, datagram of 2501 bytes from 127.0.0.4:"));
  EXPECT_EQ(log_.Count("WARNING, datagram of 2600 bytes from 127.0.0.2:" +
                       std::to_string(client.port()) + " dropped: longer than 2500 bytes"),
            1);
}

TEST_F(ReceiveLoopTest, CheckSocketDropsEverything) {
  MakeMain(2);
  LSocket* check = Open(LSocketType::CHECK);
  qentest::UdpPeer peer("127.0.0.2");
  peer.SendTo("127.0.0.1", check->port, Message("From: <sip:a@b>\r\n"));
  ASSERT_TRUE(WaitLog("EVENT, sock read "));
  peer.SendTo("127.0.0.1", check->port, "\r\n\r\n");
  EXPECT_FALSE(peer.Receive(200ms).has_value());
  EXPECT_TRUE(Take(1, 200ms).empty());
}

TEST_F(ReceiveLoopTest, NoMainThreadOrStoppingDrops) {
  MakeMain(2);
  LSocket* s = Open(LSocketType::MAIN);
  qentest::UdpPeer peer("127.0.0.2");
  Cmn().StartTick = plat::Tick() - 10000;
  main_->State = LMThreadState::Stopping;
  peer.SendTo("127.0.0.1", s->port, Message("From: <sip:a@b>\r\n"));
  peer.SendTo("127.0.0.1", s->port, "\r\n\r\n");  // no answer either
  ASSERT_TRUE(WaitLog("WARNING,no lmthread on recv [objinfo: LSocket_MAIN_"));
  EXPECT_FALSE(peer.Receive(200ms).has_value());
  EXPECT_TRUE(Take(1, 200ms).empty());
  // Early after the start the drop is silent.
  main_->State = LMThreadState::Running;
  CurrentMainThread = nullptr;
  Cmn().StartTick = plat::Tick();
  log_.Mark();
  peer.SendTo("127.0.0.1", s->port, Message("From: <sip:a@b>\r\n"));
  ASSERT_TRUE(WaitLog("EVENT, sock read "));
  EXPECT_EQ(log_.Count("no lmthread"), 0);
  EXPECT_TRUE(Take(1, 200ms).empty());
}

// A reset that ends between the loop's two questions to the sink (not accepting yet, then no
// longer holding: its routers have just started) leaves the datagram to be taken as any other.
TEST_F(ReceiveLoopTest, DatagramAtTheEndOfAResetIsTaken) {
  struct EndingReset : DatagramSink {
    mutable std::atomic<int> asked{0};
    std::atomic<int> taken{0};
    bool Accepting() const override { return asked++ > 0; }
    bool Hold(LSocket&, Packet&) override { return false; }
    void Take(LSocket&, Packet&, Scratch&) override { ++taken; }
  };
  // Static: a receive thread may still end its batch on it after the test.
  static EndingReset sink;
  LSocket* s = Open(LSocketType::MAIN);
  Cmn().StartTick = plat::Tick() - 10000;
  DatagramSink* const installed = ReceiveSink.exchange(&sink);
  qentest::UdpPeer peer("127.0.0.2");
  peer.SendTo("127.0.0.1", s->port, Message("From: <sip:a@b>\r\n"));
  for (int i = 0; i < 250 && sink.taken.load() == 0; ++i) std::this_thread::sleep_for(20ms);
  ReceiveSink.store(installed);
  EXPECT_EQ(sink.taken.load(), 1);
  EXPECT_EQ(log_.Count("no lmthread"), 0);
}

// The key of each nodehash mode, hashed with XXH32 (seed 0), picks the router.
TEST_F(ReceiveLoopTest, RouterChosenByHashForEachMode) {
  MakeMain(3);
  LSocket* s = Open(LSocketType::MAIN);
  struct Peer {
    std::string ip;
    std::unique_ptr<qentest::UdpPeer> socket;
  };
  std::vector<Peer> peers;
  for (const char* ip : {"127.0.0.2", "127.0.0.7", "127.0.0.9"}) {
    peers.push_back({ip, std::make_unique<qentest::UdpPeer>(ip)});
  }
  struct From {
    std::string header;
    std::string user;
  } froms[] = {
      {"From: \"Al\" <sip:alice@10.0.0.1:5070>;tag=1\r\n", "alice"},
      {"f: <sip:bob@host>\r\n", "bob"},
      {"From: sip:carol@host;tag=9\r\n", "carol"},
      {"From: <sip:dave:secret@host>\r\n", "dave"},
      {"", ""},  // no From: an empty key
  };
  for (int mode : {0, 1, 2, 3, 4, -1}) {
    Cfg().nodehash = mode;
    log_.Mark();
    std::vector<std::pair<int, std::string>> expected;  // router, Call-ID
    int serial = 0;
    for (const Peer& peer : peers) {
      const std::string port = std::to_string(peer.socket->port());
      for (const From& f : froms) {
        std::string key;
        switch (mode) {
          case 1: key = peer.ip + ":" + port; break;
          case 2: key = f.user; break;
          case 3: key = f.user + ":" + peer.ip + ":" + port; break;
          default: key = peer.ip; break;
        }
        const std::string callId = "m" + std::to_string(mode) + "n" + std::to_string(serial++);
        peer.socket->SendTo("127.0.0.1", s->port,
                            "OPTIONS sip:x@example.com SIP/2.0\r\n" + f.header + "Call-ID: " +
                                callId + "\r\nContent-Length: 0\r\n\r\n");
        expected.push_back({static_cast<int>(Hash(key) % 3u), callId});
      }
    }
    std::vector<Queued> q = Take(expected.size());
    ASSERT_EQ(q.size(), expected.size()) << "mode " << mode;
    for (const auto& [router, callId] : expected) {
      bool found = false;
      for (const Queued& e : q) {
        if (e.text.find("Call-ID: " + callId + "\r\n") == std::string::npos) continue;
        found = true;
        EXPECT_EQ(e.router, router) << "mode " << mode << " " << callId;
        EXPECT_EQ(e.sideHint, 0);
      }
      EXPECT_TRUE(found) << callId;
    }
    if (mode == 2) {
      EXPECT_EQ(log_.Count("EVENT, node select data is: alice [objinfo:"), 3);
    }
    EXPECT_EQ(log_.Count(" selected a after hash "), static_cast<int>(expected.size()));
  }
}

// qen-node names the router only in a configured server's datagram: from its IP on a server
// socket, from its address on the main socket.
TEST_F(ReceiveLoopTest, QenNodeHonouredOnlyFromConfiguredServers) {
  MakeMain(2);
  LSocket* srv = Open(LSocketType::SRV);
  LSocket* mainSock = Open(LSocketType::MAIN);
  qentest::UdpPeer server("127.0.0.5");
  qentest::UdpPeer serverOtherPort("127.0.0.5");
  qentest::UdpPeer stranger("127.0.0.6");
  Cfg().ServerIpList.Set(ListOf({"127.0.0.5"}));
  Cfg().ServerKeys.Set(ListOf({"127.0.0.5:" + std::to_string(server.port())}));

  const int strangerRouter = static_cast<int>(Hash("127.0.0.6") % 2u);
  const int serverRouter = static_cast<int>(Hash("127.0.0.5") % 2u);
  struct Case {
    const char* name;
    qentest::UdpPeer* peer;
    LSocket* socket;
    std::string header;
    int router;
    int sideHint;
    const char* warning;
  } cases[] = {
      {"node 2", &server, srv, "qen-node: 2\r\n", 1, 1, nullptr},
      {"node 1", &server, srv, "qen-node: 1\r\n", 0, 1, nullptr},
      {"no header", &server, srv, "", 0, -1, "WARNING,no qen-node received -1 ("},
      {"node 0", &server, srv, "qen-node: 0\r\n", 0, -1, "WARNING,no qen-node received -1 ("},
      {"not a number", &server, srv, "qen-node: abc\r\n", 0, -1,
       "WARNING,no qen-node received -1 ("},
      {"node 3 of 2", &server, srv, "qen-node: 3\r\n", 0, -1,
       "WARNING,invalid qen-node received 2 ("},
      {"stranger", &stranger, srv, "qen-node: 2\r\n", strangerRouter, 0, nullptr},
      // A server's socket hears only servers: never hashed as a client's datagram.
      {"server ip, other port", &serverOtherPort, srv, "", 0, -1,
       "WARNING,no qen-node received -1 ("},
      // A configured server is a server's on the main socket too (checkfullserveraddr 1: by
      // its address and port); another port of its IP there is a client's.
      {"server on main socket", &server, mainSock, "qen-node: 2\r\n", 1, 1, nullptr},
      {"server ip, other port, main socket", &serverOtherPort, mainSock, "qen-node: 2\r\n",
       serverRouter, 0, nullptr},
  };
  // Every warning here is about the server's IP: of each kind only the first in a minute is
  // written (the next ones are counted on the next one written).
  std::set<std::string> told;
  bool fallbackTold = false;
  for (const Case& c : cases) {
    log_.Mark();
    const std::string text = Message("From: <sip:srv@h>\r\n", c.header);
    c.peer->SendTo("127.0.0.1", c.socket->port, text);
    std::vector<Queued> q = Take(1);
    ASSERT_EQ(q.size(), 1u) << c.name;
    EXPECT_EQ(q[0].router, c.router) << c.name;
    EXPECT_EQ(q[0].sideHint, c.sideHint) << c.name;
    EXPECT_EQ(q[0].socket, c.socket) << c.name;
    if (c.warning != nullptr) {
      const int written = told.insert(c.warning).second ? 1 : 0;
      EXPECT_EQ(log_.Count(std::string(c.warning) + std::to_string(text.size()) + ")"), written)
          << c.name;
    } else {
      EXPECT_EQ(log_.Count("qen-node received"), 0) << c.name;
    }
    const bool fallback = c.sideHint == -1;
    EXPECT_EQ(log_.Count("WARNING,no router node found. using first one"),
              fallback && !fallbackTold ? 1 : 0)
        << c.name;
    fallbackTold = fallbackTold || fallback;
  }
  log_.Mark();
  server.SendTo("127.0.0.1", srv->port, Message("From: <sip:srv@h>\r\n", "qen-node: 2\r\n"));
  ASSERT_EQ(Take(1).size(), 1u);
  EXPECT_EQ(log_.Count("EVENT, router 2 selected b after node 1 [objinfo: LSocket_SRV_"), 1);
}

TEST_F(ReceiveLoopTest, OneRouterTakesEverythingUndecided) {
  MakeMain(1);
  LSocket* srv = Open(LSocketType::SRV);
  qentest::UdpPeer server("127.0.0.5");
  Cfg().ServerIpList.Set(ListOf({"127.0.0.5"}));
  Cfg().ServerKeys.Set(ListOf({"127.0.0.5:" + std::to_string(server.port())}));
  server.SendTo("127.0.0.1", srv->port, Message("From: <sip:srv@h>\r\n"));
  std::vector<Queued> q = Take(1);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].sideHint, -1);
  EXPECT_EQ(log_.Count("qen-node"), 0);
}

TEST_F(ReceiveLoopTest, FullRouterQueueIsReported) {
  Cfg().maxrecvqueuesize = 2;
  MakeMain(1);
  LSocket* s = Open(LSocketType::MAIN);
  qentest::UdpPeer peer("127.0.0.2");
  for (int i = 0; i < 3; ++i) peer.SendTo("127.0.0.1", s->port, Message("From: <sip:a@b>\r\n"));
  ASSERT_TRUE(WaitLog("WARNING,cannot queue new packet [objinfo: LSocket_MAIN_"));
}

}  // namespace
