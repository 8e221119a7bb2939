// Process tests of hostile datagrams through QENSrv: malformed messages, torture messages and
// binary junk, sent to the main port (as a client) and to a server's own socket (from the
// servers' address, which counts as a server's from any port with checkfullserveraddr 0). After every datagram the balancer is
// still alive and a normal SIPp call (client on 127.0.0.2, two SIPp servers on 127.0.0.1)
// completes. The log (level 7 shows every datagram sent) proves that what must be dropped is
// never sent on and that a client's own lines never reach a server.
//
// Every address in the datagrams is a 127.0.0.0/8 one: whatever the balancer makes of them,
// it sends nothing off the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

// A request from a client on 127.0.0.3; `headers` are whole lines without CRLF.
std::string Request(const std::string& startLine, const std::vector<std::string>& headers,
                    const std::string& body = "") {
  // The header block must end with an empty line before the body, so the extra CRLF is added even
  // when `headers` is empty.
  std::string t = startLine + "\r\n";
  for (const std::string& h : headers) t += h + "\r\n";
  t += "\r\n" + body;
  return t;
}

// One datagram of exactly `size` bytes: a request whose one big header fills it up.
std::string SizedRequest(size_t size, const std::string& marker) {
  // The Call-ID carries `marker`, so the log check can find any copy of this datagram that was
  // sent on.
  std::string head = "INVITE sip:bob@127.0.0.1 SIP/2.0\r\n"
                     "Via: SIP/2.0/UDP 127.0.0.3:5093;rport;branch=z9hG4bK-big\r\n"
                     "Call-ID: " + marker + "\r\nCSeq: 1 INVITE\r\nX-Big: ";
  const std::string tail = "\r\n\r\n";
  // Padding is added only when head and tail are shorter than `size`, so the result is exactly
  // `size` bytes long. The case lists expect a 2,500-byte datagram to go through and a 2,501-byte
  // one to be dropped. If the head alone is already `size` bytes or more, nothing is appended and
  // the datagram comes out longer than `size`.
  if (head.size() + tail.size() < size) head.append(size - head.size() - tail.size(), 'a');
  return head + tail;
}

// Makes `n` pseudo-random bytes. std::mt19937 gives the same sequence for the same seed on every
// standard library, so a failing junk case sends the same bytes on every run.
std::string Junk(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Only the low 8 bits of each 32-bit draw are kept, so every byte value from 0 to 255 can occur,
  // NUL included.
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// `name` labels the case in SCOPED_TRACE output, and `data` is sent as one datagram exactly as it
// stands.
struct Hostile {
  std::string name;
  std::string data;
  // Nothing that carries this text may be sent on (empty: no such check).
  std::string neverSent;
};

std::vector<Hostile> ClientDatagrams() {
  // Each case appends its own suffix to this branch, so `via + "1"` gives branch z9hG4bK-h1 and no
  // two cases share a transaction.
  const std::string via = "Via: SIP/2.0/UDP 127.0.0.3:5093;rport;branch=z9hG4bK-h";
  const std::string from = "From: <sip:mallory@127.0.0.3>;tag=h1";
  const std::string to = "To: <sip:bob@127.0.0.1>";
  std::string tenVias = "Via: ";
  for (int i = 0; i < 10; ++i) {
    if (i > 0) tenVias += ", ";
    tenVias += "SIP/2.0/UDP 127.0.0." + std::to_string(10 + i) + ":5060;branch=z9hG4bK-ten" +
               std::to_string(i) + ";rport";
  }
  std::string withNul = Request("OPTIONS sip:bob@127.0.0.1 SIP/2.0",
                                {via + "nul", from, to, "Call-ID: nul-call", "CSeq: 1 OPTIONS"});
  // The two NULs land after "Call", giving "Call\0\0-ID". The header name then no longer matches,
  // and the text after the NULs still holds "nul-call", which is the marker that must never be
  // sent on.
  withNul.insert(withNul.find("Call-ID") + 4, std::string("\0\0", 2));
  // This insert happens after the first one, so find sees the shifted text. The NUL lands after
  // "tag", turning the parameter into "tag\0=h1".
  withNul.insert(withNul.find("tag=h1") + 3, std::string("\0", 1));
  return {
      {"no Call-ID",
       Request("INVITE sip:bob@127.0.0.1 SIP/2.0",
               {via + "1", from, to, "CSeq: 1 INVITE", "X-Case: hostile-no-callid"}),
       "hostile-no-callid"},
      {"Call-ID only in compact form",
       Request("OPTIONS sip:bob@127.0.0.1 SIP/2.0",
               {via + "2", from, to, "i: hostile-compact-callid", "CSeq: 1 OPTIONS"}),
       ""},
      {"empty headers",
       Request("INVITE sip:bob@127.0.0.1 SIP/2.0",
               {"Via:", "From:", "To:", "Call-ID:", "CSeq:", "Contact:", "Content-Length:",
                "X-Case: hostile-empty-headers"}),
       "hostile-empty-headers"},
      {"one header filling 2,500 bytes", SizedRequest(2500, "hostile-2500"), ""},
      {"2,501 bytes", SizedRequest(2501, "hostile-2501"), "hostile-2501"},
      {"NUL bytes inside", withNul, "nul-call"},
      {"Via without branch",
       Request("OPTIONS sip:bob@127.0.0.1 SIP/2.0",
               {"Via: SIP/2.0/UDP 127.0.0.3:5093", from, to, "Call-ID: hostile-nobranch",
                "CSeq: 1 OPTIONS"}),
       ""},
      {"Via with ten comma-joined values",
       Request("OPTIONS sip:bob@127.0.0.1 SIP/2.0",
               {tenVias, from, to, "Call-ID: hostile-tenvias", "CSeq: 1 OPTIONS"}),
       ""},
      {"lower-case and odd-case header names",
       Request("INVITE sip:bob@127.0.0.1 SIP/2.0",
               {"vIA: SIP/2.0/UDP 127.0.0.3:5093;RPORT;BRANCH=z9hG4bK-odd", "fROM: <sip:m@127.0.0.3>;tag=o",
                "tO: <sip:bob@127.0.0.1>", "cALL-iD: hostile-oddcase", "cseq: 1 INVITE",
                "content-length: 0"}),
       ""},
      {"response without status code",
       Request("SIP/2.0", {via + "3", from, to, "Call-ID: hostile-nostatus", "CSeq: 1 INVITE"}),
       ""},
      {"request line without SIP version",
       Request("INVITE sip:bob@127.0.0.1", {via + "4", from, to, "Call-ID: hostile-noversion",
                                            "CSeq: 1 INVITE"}),
       ""},
      {"folded lines and odd white space",
       Request("INVITE sip:bob@127.0.0.1;unknownparam SIP/2.0",
               {"TO :", " sip:bob@127.0.0.1 ;   tag    = 1918181833n",
                "from   : \"J R \\\\\\\"\"       <sip:jr@127.0.0.3>", "  ;", "  tag = 98asjd8",
                "MaX-fOrWaRdS: 0068", "Call-ID: hostile-folded", "Content-Length   : 150",
                "cseq: 0009", "  INVITE", "Via  : SIP  /   2.0", " /UDP", "    127.0.0.3;branch=390skdjuw",
                "NewFangledHeader:   newfangled value", " continued newfangled value",
                "v:  SIP  / 2.0  / UDP     127.0.0.3   ;", "  branch  =   z9hG4bK9ikj8  ,",
                " SIP  /    2.0   / UDP  127.0.0.4   ; branch=", " z9hG4bK30239"},
               "v=0\r\n"),
       ""},
      {"a client's own lines",
       "qen-src: 127.0.0.9:9\r\n" +
           Request("OPTIONS sip:bob@127.0.0.1 SIP/2.0",
                   {"qen-node: 77", "QEN-DST: 127.0.0.9:9", via + "5", "qen-pub: 127.0.0.9:9",
                    "x-rst: 426093", from, to, "Call-ID: hostile-ownlines", "CSeq: 1 OPTIONS"}),
       "127.0.0.9:9"},
      {"a response for no known call",
       Request("SIP/2.0 200 OK", {via + "6", from, to, "Call-ID: hostile-unknown-response",
                                  "CSeq: 1 INVITE"}),
       ""},
      {"BYE, CANCEL and ACK of no known call",
       Request("CANCEL sip:bob@127.0.0.1 SIP/2.0",
               {via + "7", from, to, "Call-ID: hostile-unknown-cancel", "CSeq: 1 CANCEL"}),
       ""},
      {"line ends of LF only",
       "INVITE sip:bob@127.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.3:5093;branch=z9hG4bK-lf\n"
       "Call-ID: hostile-lf-only\nCSeq: 1 INVITE\n\n",
       ""},
      {"negative and huge numbers",
       Request("INVITE sip:bob@127.0.0.1 SIP/2.0",
               {via + "8", from, to, "Call-ID: hostile-numbers", "CSeq: 4294967296 INVITE",
                "Max-Forwards: -1", "Content-Length: -999", "Expires: 99999999999999999999"},
               "body"),
       ""},
      {"binary junk", Junk(700, 1), ""},
      {"14 bytes", "INVITE sip:x\r\n", ""},
      {"bare line ends", std::string(400, '\n'), ""},
  };
}

// Messages as a server would send them (the balancer takes them for the server's because
// they come from its address), all naming loopback addresses only.
std::vector<Hostile> ServerDatagrams() {
  // The received and rport parameters make this look like a Via that has already passed through a
  // proxy, as in a real server's answer.
  const std::string via = "Via: SIP/2.0/UDP 127.0.0.3:5093;received=127.0.0.3;rport=5093;branch=z9hG4bK-s";
  const std::string from = "From: <sip:mallory@127.0.0.3>;tag=s1";
  const std::string to = "To: <sip:bob@127.0.0.1>;tag=s2";
  // This is the same ten-value Via as on the client side, but without rport and with its own
  // branch prefix.
  std::string tenVias = "Via: ";
  for (int i = 0; i < 10; ++i) {
    if (i > 0) tenVias += ", ";
    tenVias += "SIP/2.0/UDP 127.0.0." + std::to_string(10 + i) + ":5060;branch=z9hG4bK-sten" +
               std::to_string(i);
  }
  std::string withNul = Request("SIP/2.0 180 Ringing", {via + "nul", from, to,
                                                        "Call-ID: srv-nul", "CSeq: 1 INVITE"});
  // One NUL goes after "Ca", giving "Ca\0ll-ID". "srv-nul" is the only marker in the server list.
  withNul.insert(withNul.find("Call-ID") + 2, std::string("\0", 1));
  return {
      {"no Call-ID", Request("SIP/2.0 200 OK", {via + "1", from, to, "CSeq: 1 INVITE"}), ""},
      {"response without status code",
       Request("SIP/2.0", {via + "2", from, to, "Call-ID: srv-nostatus", "CSeq: 1 INVITE"}), ""},
      {"unknown router numbers",
       Request("SIP/2.0 200 OK", {"qen-node: 99", "qen-node: -1", "qen-node: 4294967297", via + "3",
                                  from, to, "Call-ID: srv-node", "CSeq: 1 INVITE"}),
       ""},
      {"odd load reports",
       Request("SIP/2.0 183 Session Progress",
               {"x-msl: -5", "x-msl: 99999999999", "x-msl: abc", via + "4", from, to,
                "Call-ID: srv-msl", "CSeq: 1 INVITE", "X-TType: pre"}),
       ""},
      {"qen-dst with port 0 and without an address",
       Request("SIP/2.0 200 OK", {"qen-dst: 127.0.0.9:0", "qen-dst: :", via + "5", from, to,
                                  "Call-ID: srv-dst", "CSeq: 1 INVITE"}),
       ""},
      {"qen-dst out of range",
       Request("SIP/2.0 200 OK", {"qen-dst: 127.0.0.9:99999", via + "6", from, to,
                                  "Call-ID: srv-dst2", "CSeq: 1 INVITE"}),
       ""},
      {"one header filling 2,500 bytes", SizedRequest(2500, "srv-2500"), ""},
      {"NUL bytes inside", withNul, "srv-nul"},
      {"Via with ten comma-joined values",
       Request("SIP/2.0 200 OK", {tenVias, from, to, "Call-ID: srv-tenvias", "CSeq: 1 INVITE"}),
       ""},
      {"a request for no known call",
       Request("BYE sip:mallory@127.0.0.3:5093 SIP/2.0",
               {"Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-sbye", from, to,
                "Call-ID: srv-unknown-bye", "CSeq: 2 BYE"}),
       ""},
      {"binary junk", Junk(900, 2), ""},
  };
}

class HostileInputE2ETest : public ::testing::Test {
 protected:
  // Every check below is an ASSERT, so a failed step ends SetUp, and gtest then skips the test
  // body but still runs TearDown.
  void SetUp() override {
    QEN_SKIP_WITHOUT_SIPP();
    uas_[0] = FreePort();
    uas_[1] = FreePort();
    uac_ = FreePort();
    IniSpec spec;
    spec.settings["loglevel"] = "7";  // every datagram sent is logged with its text
    // A datagram from the servers' address counts as a server's from any port.
    spec.settings["checkfullserveraddr"] = "0";
    spec.Server(0, "127.0.0.1", uas_[0]);
    spec.Server(1, "127.0.0.1", uas_[1]);
    // The returned config map supplies both ports. bindport is the client-facing port, and
    // upper_bindportbase is the port of the socket that servers talk to.
    const auto cfg = WriteQenIni(dir_.path(), spec);
    bindport_ = cfg.at("bindport");
    // std::stoi throws if the config value is not a number, which fails the test during setup.
    serverSocketPort_ = static_cast<uint16_t>(std::stoi(cfg.at("upper_bindportbase")));

    balancer_ = StartQenSrv(dir_.path());
    // The balancer is given up to 20 seconds to log that it is ready. On a timeout, its output is
    // attached to the failure.
    ASSERT_TRUE(WaitForLog(dir_.path(), std::regex(R"(EVENT,init ready\. )"), 20s))
        << balancer_->Output();
    // Each server port gets its own SIPp instance running the answering scenario, and each must
    // start before any call is placed.
    for (const uint16_t port : uas_) {
      std::string why;
      auto server =
          StartSippServer({"-sf", SippScenario("calls_uas.xml"), "-nostdin", "-trace_err"}, port,
                          dir_.path(), &why);
      ASSERT_TRUE(server) << why;
      servers_.push_back(std::move(server));
    }
    // The client scenario is a template. @BINDPORT@ becomes the balancer's main port, and an empty
    // result means the template could not be read.
    const std::string scenario =
        ReplaceAll(ReadFile(SippScenario("calls_uac.xml")), "@BINDPORT@", bindport_);
    ASSERT_FALSE(scenario.empty());
    WriteFile(dir_.File("uac.xml"), scenario);
  }

  // The servers stop first, with 2 seconds each, and then the balancer. The null check matters
  // because a test may already have stopped and reset the balancer, and a failed SetUp may have
  // left it unset.
  void TearDown() override {
    for (auto& s : servers_) s->Stop(2s);
    if (balancer_) balancer_->Stop();
  }

  // One normal call from 127.0.0.2; SIPp's exit status.
  int OneCall() {
    return RunSipp({"127.0.0.1:" + bindport_, "-sf", dir_.File("uac.xml"), "-i", "127.0.0.2", "-p",
                    std::to_string(uac_), "-m", "1", "-nostdin", "-trace_err", "-timeout", "20s",
                    "-timeout_error"},
                   dir_.path(), 40s);
  }

  // The texts the balancer sent, from its "EVENT, send to <ip>:<port>:" log entries.
  std::vector<std::string> SentTexts() {
    std::vector<std::string> out;
    // Every file in the directory whose name contains "_qen_log.dat" is read, so logs split over
    // several files are all scanned.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name.find("_qen_log.dat") == std::string::npos) continue;
      const std::string log = ReadFile(e.path().string());
      // Each entry starts at "EVENT, send to " and runs up to " [objinfo: ". If that end marker is
      // missing, the entry runs to the end of the log. Searching again from at + 1 finds every
      // later entry.
      for (size_t at = log.find("EVENT, send to "); at != std::string::npos;
           at = log.find("EVENT, send to ", at + 1)) {
        const size_t end = log.find(" [objinfo: ", at);
        out.push_back(log.substr(at, end == std::string::npos ? std::string::npos : end - at));
      }
    }
    return out;
  }

  // These hold the two server ports, the client's local port, the main port as text for SIPp
  // arguments, the server socket port, and the child processes.
  TempDir dir_;
  uint16_t uas_[2] = {0, 0};
  uint16_t uac_ = 0;
  std::string bindport_;
  uint16_t serverSocketPort_ = 0;
  std::unique_ptr<Process> balancer_;
  std::vector<std::unique_ptr<Process>> servers_;
};

TEST_F(HostileInputE2ETest, EveryHostileDatagramLeavesTheBalancerWorking) {
  // A normal call must work first, so that a later failure can be blamed on a hostile datagram.
  ASSERT_EQ(OneCall(), 0) << "a normal call fails before any hostile datagram";

  UdpPeer client("127.0.0.3", 0);
  // The balancer accepts this peer as a server even though it is on an unknown port, because SetUp
  // sets checkfullserveraddr to 0.
  UdpPeer fakeServer("127.0.0.1", 0);  // a server's address, another port
  struct Target {
    const char* name;
    UdpPeer* from;
    uint16_t port;
    std::vector<Hostile> cases;
  };
  const Target targets[] = {
      {"main port", &client, static_cast<uint16_t>(std::stoi(bindport_)), ClientDatagrams()},
      {"server socket", &fakeServer, serverSocketPort_, ServerDatagrams()},
  };
  std::vector<std::string> neverSent;
  for (const Target& t : targets) {
    // After every single datagram, a complete call must succeed and the balancer must still be
    // running. The ASSERT stops the test at the first crash, so later cases cannot hide which
    // datagram caused it.
    for (const Hostile& h : t.cases) {
      SCOPED_TRACE(std::string(t.name) + ": " + h.name);
      t.from->SendTo("127.0.0.1", t.port, h.data);
      // Markers are collected across both targets, so the log check later tests every sent text
      // against all of them.
      if (!h.neverSent.empty()) neverSent.push_back(h.neverSent);
      EXPECT_EQ(OneCall(), 0) << "a normal call failed after the datagram";
      ASSERT_TRUE(balancer_->Running()) << balancer_->Output();
    }
  }

  // Keep-alives still get their answer (the client may also hear the servers' answers to
  // the hostile requests that were routed).
  client.SendTo("127.0.0.1", static_cast<uint16_t>(std::stoi(bindport_)), "\r\n\r\n");
  bool pong = false;
  // Other datagrams are skipped, such as the servers' answers to routed hostile requests. The loop
  // ends when a lone CRLF arrives or when 2 seconds pass with nothing received.
  for (auto got = client.Receive(2s); got && !pong; got = client.Receive(2s)) pong = *got == "\r\n";
  EXPECT_TRUE(pong) << "no answer to a keep-alive";

  ASSERT_TRUE(balancer_->Running());
  // If there are no send lines at all, the marker check below would pass without checking
  // anything. The ASSERT before the loop rules that out.
  const std::vector<std::string> sent = SentTexts();
  ASSERT_FALSE(sent.empty()) << "no send lines in the log (loglevel 7)";
  for (const std::string& text : sent) {
    for (const std::string& marker : neverSent) {
      EXPECT_EQ(text.find(marker), std::string::npos) << "sent on although it must be dropped:\n"
                                                       << text.substr(0, 600);
    }
  }
  // The log must contain no "catch id: " line, which means no exception was logged during the
  // test.
  EXPECT_EQ(CountLog(dir_.path(), std::regex(R"(catch id: )")), 0) << "an exception was caught";
  EXPECT_GT(CountLog(dir_.path(), std::regex(R"(no callid to server from 127\.0\.0\.3)")), 0);

  // Stop returns the exit status. Resetting the pointer afterwards keeps TearDown from stopping
  // the balancer a second time.
  EXPECT_EQ(balancer_->Stop(), 0) << "the balancer did not stop cleanly";
  balancer_.reset();
}

// A server's answer may carry qen-dst (the client to send to) and, from a careless server, a
// qen-src header and a second qen-dst: none of them reaches the client.
TEST_F(HostileInputE2ETest, OwnLinesOfAServerNeverReachTheClient) {
  UdpPeer client("127.0.0.3", 0);
  UdpPeer fakeServer("127.0.0.1", 0);
  // qen-dst names the client's real port, so the balancer has a reachable destination for the
  // answer.
  const std::string dst = "127.0.0.3:" + std::to_string(client.port());
  // The same header appears twice in different cases, and a qen-src is added, so that stripping is
  // tested against case variants and duplicates.
  const std::string answer =
      Request("SIP/2.0 180 Ringing",
              {"qen-dst: " + dst, "QEN-DST: " + dst, "qen-src: 127.0.0.9:9",
               "Via: SIP/2.0/UDP " + dst + ";received=127.0.0.3;branch=z9hG4bK-own",
               "From: <sip:mallory@127.0.0.3>;tag=o1", "To: <sip:bob@127.0.0.1>;tag=o2",
               "Call-ID: srv-ownlines", "CSeq: 1 INVITE"});
  fakeServer.SendTo("127.0.0.1", serverSocketPort_, answer);
  std::optional<std::string> got;
  // Any other datagram is skipped. The wait gives up after 3 seconds with nothing received.
  for (auto d = client.Receive(3s); d; d = client.Receive(3s)) {
    if (d->find("srv-ownlines") != std::string::npos) {
      got = d;
      break;
    }
  }
  ASSERT_TRUE(got.has_value()) << "the answer did not reach the client named by qen-dst";
  // The pattern matches qen-src or qen-dst, in any mix of case, at the start of the text or after
  // a CRLF. No such line may be left in what the client received.
  EXPECT_EQ(std::regex_search(*got, std::regex(R"((^|\r\n)[qQ][eE][nN]-([sS][rR][cC]|[dD][sS][tT]):)")),
            false)
      << *got;
  // rfind from position 0 tests for a prefix, so the status line must still come first, with no
  // stray line inserted before it.
  EXPECT_EQ(got->rfind("SIP/2.0 180 Ringing\r\n", 0), 0u) << *got;
}

}  // namespace
