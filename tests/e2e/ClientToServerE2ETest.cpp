// Process tests of the client-to-server road through QENSrv: a SIPp client (UAC) on
// 127.0.0.2 calls through the balancer; two SIPp servers (UAS) on 127.0.0.1 check what
// reaches them (own Via on top, the balancer's Record-Route toward them, Max-Forwards one
// lower than the client's, no qen-src for a standard server; qen-src first and qen-node
// before the first Via for a server of our kind) and the ACK and BYE of a call arrive at the
// server that took its INVITE. The spread of new calls follows the servers' weights. Blocked clients, suspicious agents and blocked texts
// are dropped with their log lines, and a rewrite rule replaces every occurrence once.
// The scenarios are written by the tests themselves (they carry the ports).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

// Client: INVITE, ACK, short pause, BYE. From and Contact users are numbered per call, so
// every call is a new dialog of a new user.
const char* const kUac = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<!DOCTYPE scenario SYSTEM "sipp.dtd">
<scenario name="c2s uac">
  <send retrans="500">
    <![CDATA[

      INVITE sip:[service]@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: u[call_number] <sip:u[call_number]@[local_ip]:[local_port]>;tag=[pid]T[call_number]
      To: [service] <sip:[service]@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:u[call_number]@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=user1 53655765 2353687637 IN IP[local_ip_type] [local_ip]
      s=-
      c=IN IP[media_ip_type] [media_ip]
      t=0 0
      m=audio [media_port] RTP/AVP 0

    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="200" rtd="true"/>
  <send>
    <![CDATA[

      ACK sip:[service]@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: u[call_number] <sip:u[call_number]@[local_ip]:[local_port]>;tag=[pid]T[call_number]
      To: [service] <sip:[service]@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Contact: <sip:u[call_number]@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <pause milliseconds="100"/>
  <send retrans="500">
    <![CDATA[

      BYE sip:[service]@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: u[call_number] <sip:u[call_number]@[local_ip]:[local_port]>;tag=[pid]T[call_number]
      To: [service] <sip:[service]@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 2 BYE
      Contact: <sip:u[call_number]@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="200" crlf="true"/>
</scenario>
)";

// Server: @RECV@ is the request name it waits for ("INVITE"/"ACK"/"BYE", or "qen-src:" for a
// server of our kind), @CHECK_INVITE@ / @CHECK_OTHER@ the checks of the INVITE and of the ACK
// and BYE. A failed check fails the call and is written to the error log.
const char* const kUas = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<!DOCTYPE scenario SYSTEM "sipp.dtd">
<scenario name="c2s uas">
  <recv request="@RECV_INVITE@" crlf="true">
    <action>@CHECK_INVITE@</action>
  </recv>
  <send>
    <![CDATA[

      SIP/2.0 180 Ringing
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]S[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      [last_Record-Route:]
      [last_qen-node:]
      Contact: <sip:[local_ip]:[local_port];transport=[transport]>
      Content-Length: 0

    ]]>
  </send>
  <send retrans="500">
    <![CDATA[

      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]S[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      [last_Record-Route:]
      [last_qen-node:]
      Contact: <sip:[local_ip]:[local_port];transport=[transport]>
      Content-Length: 0

    ]]>
  </send>
  <recv request="@RECV_ACK@" rtd="true" crlf="true">
    <action>@CHECK_OTHER@</action>
  </recv>
  <recv request="@RECV_BYE@">
    <action>@CHECK_OTHER@</action>
  </recv>
  <send>
    <![CDATA[

      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      [last_qen-node:]
      Content-Length: 0

    ]]>
  </send>
  <timewait milliseconds="1000"/>
</scenario>
)";

std::string Check(const std::string& regexp, const std::string& in, bool inverse = false,
                  const std::string& header = "") {
  std::string x = "<ereg regexp=\"" + regexp + "\" search_in=\"" + in + "\"";
  if (!header.empty()) x += " header=\"" + header + "\"";
  x += inverse ? " check_it_inverse=\"true\"" : " check_it=\"true\"";
  return x + " assign_to=\"junk\"/>";
}

struct HeadersCase {
  const char* name;
  int kelo;
};

void PrintTo(const HeadersCase& c, std::ostream* os) { *os << c.name; }

class HeadersAtServersTest : public ::testing::TestWithParam<HeadersCase> {};

TEST_P(HeadersAtServersTest, EveryRequestOfACallReachesItsServerRewritten) {
  QEN_SKIP_WITHOUT_SIPP();
  const HeadersCase& c = GetParam();
  QenSrv lb;
  const uint16_t uas[2] = {FreePort(), FreePort()};
  const uint16_t uac = FreePort();
  IniSpec spec;
  spec.settings["alg_kelo"] = std::to_string(c.kelo);
  spec.settings["clientiproute"] = "1";
  spec.settings["loglevel"] = "6";
  spec.Server(0, "127.0.0.1", uas[0]);
  spec.Server(1, "127.0.0.1", uas[1]);
  lb.Start(spec);
  ASSERT_TRUE(lb.WaitReady()) << lb.proc->Output();

  std::vector<std::unique_ptr<Process>> servers;
  for (int i = 0; i < 2; ++i) {
    const std::string sp = std::to_string(lb.ServerSocketPort(i));
    std::string inviteChecks, otherChecks, recv;
    if (c.kelo == 0) {
      // A standard server: our Via on top (toward this server), our Record-Route toward it on
      // the INVITE, no line of our own.
      // SIPp shows the first Via line; the message shows ours right above the client's.
      const std::string via =
          "^ *SIP/2\\.0/UDP 127\\.0\\.0\\.1:" + sp + ";rport;branch=z9hG4bK-qens[^,;]+$";
      const std::string both = "Via: SIP/2\\.0/UDP 127\\.0\\.0\\.1:" + sp +
                               ";rport;branch=z9hG4bK-qens[^;[:space:]]+[[:space:]]+Via: "
                               "SIP/2\\.0/UDP 127\\.0\\.0\\.2:" +
                               std::to_string(uac) + ";branch=";
      inviteChecks =
          Check(via, "hdr", false, "Via:") + Check(both, "msg") +
          Check("^ *&lt;sip:127\\.0\\.0\\.1:" + sp + ";lr&gt;$", "hdr", false, "Record-Route:") +
          Check("qen-", "msg", true) + Check("^ *69$", "hdr", false, "Max-Forwards:");
      otherChecks = Check(via, "hdr", false, "Via:") + Check(both, "msg") +
                    Check("qen-", "msg", true) + Check("^ *69$", "hdr", false, "Max-Forwards:");
    } else {
      // A server of our kind: the client's address first, the router's number right before
      // the first Via (the start line is the only line above it).
      const std::string head = "^qen-src: 127\\.0\\.0\\.2:" + std::to_string(uac) +
                               "[[:space:]]+[A-Z]+ [^[:space:]]+ SIP/2\\.0[[:space:]]+qen-node: "
                               "1[[:space:]]+Via: ";
      inviteChecks = Check(head, "msg") + Check("^ *69$", "hdr", false, "Max-Forwards:");
      otherChecks = inviteChecks;
      recv = "qen-src:";
    }
    std::string scenario = ReplaceAll(kUas, "@CHECK_INVITE@", inviteChecks);
    scenario = ReplaceAll(scenario, "@CHECK_OTHER@", otherChecks);
    scenario = ReplaceAll(scenario, "@RECV_INVITE@", recv.empty() ? "INVITE" : recv);
    scenario = ReplaceAll(scenario, "@RECV_ACK@", recv.empty() ? "ACK" : recv);
    scenario = ReplaceAll(scenario, "@RECV_BYE@", recv.empty() ? "BYE" : recv);
    const std::string file = lb.dir.File("uas" + std::to_string(i) + ".xml");
    WriteFile(file, scenario);
    std::string why;
    auto server =
        StartSippServer({"-sf", file, "-nostdin", "-trace_err"}, uas[i], lb.dir.path(), &why);
    ASSERT_TRUE(server) << why;
    servers.push_back(std::move(server));
  }

  WriteFile(lb.dir.File("uac.xml"), kUac);
  const int calls = 30;
  const int rc = RunSipp({"127.0.0.1:" + lb.cfg.at("bindport"), "-sf", lb.dir.File("uac.xml"), "-i",
                          "127.0.0.2", "-p", std::to_string(uac), "-m", std::to_string(calls), "-r",
                          "30", "-nostdin", "-trace_err", "-timeout", "60s", "-timeout_error"},
                         lb.dir.path(), 120s);
  for (auto& s : servers) s->Stop(2s);
  EXPECT_EQ(rc, 0) << SippErrors(lb.dir.path());
  // A server's checks failed, or it received an ACK or BYE of a call it never took.
  EXPECT_EQ(SippErrors(lb.dir.path()), "");
  // Both servers took calls, every call once.
  const int on0 = lb.Count(
      "EVENT, create new transaction .* to server 127\\.0\\.0\\.1:" + std::to_string(uas[0]) + " ");
  const int on1 = lb.Count(
      "EVENT, create new transaction .* to server 127\\.0\\.0\\.1:" + std::to_string(uas[1]) + " ");
  EXPECT_EQ(on0 + on1, calls);
  EXPECT_GT(on0, 0);
  EXPECT_GT(on1, 0);
}

const HeadersCase kHeaderCases[] = {{"StandardServers", 0}, {"ServersWithQenSrc", 1}};

INSTANTIATE_TEST_SUITE_P(C2S, HeadersAtServersTest, ::testing::ValuesIn(kHeaderCases),
                         [](const ::testing::TestParamInfo<HeadersCase>& i) {
                           return std::string(i.param.name);
                         });

// --- the spread of new calls over the servers by weight ---

struct SpreadCase {
  const char* name;
  int weight0, weight1;
  double minShare0, maxShare0;  // share of server 0
};

void PrintTo(const SpreadCase& c, std::ostream* os) { *os << c.name; }

class CallSpreadTest : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(CallSpreadTest, NewCallsFollowTheWeights) {
  QEN_SKIP_WITHOUT_SIPP();
  const SpreadCase& c = GetParam();
  QenSrv lb;
  const uint16_t uas[2] = {FreePort(), FreePort()};
  IniSpec spec;
  spec.settings["clientiproute"] = "1";  // one client address: route by the users only
  spec.settings["loglevel"] = "6";
  spec.Server(0, "127.0.0.1", uas[0], 1, c.weight0);
  spec.Server(1, "127.0.0.1", uas[1], 1, c.weight1);
  lb.Start(spec);
  ASSERT_TRUE(lb.WaitReady()) << lb.proc->Output();

  // What is counted is where new calls go: the servers take a client's retransmitted INVITE
  // as a real server does (a busy machine delivers some), rather than failing the call.
  std::vector<std::unique_ptr<Process>> servers;
  for (uint16_t port : uas) {
    std::string why;
    auto server = StartSippServer({"-sf", SippScenario("calls_uas_retrans.xml"), "-nostdin",
                                   "-trace_err"},
                                  port, lb.dir.path(), &why);
    ASSERT_TRUE(server) << why;
    servers.push_back(std::move(server));
  }
  WriteFile(lb.dir.File("uac.xml"), kUac);
  const int calls = 200;
  const int rc =
      RunSipp({"127.0.0.1:" + lb.cfg.at("bindport"), "-sf", lb.dir.File("uac.xml"), "-i",
               "127.0.0.2", "-p", std::to_string(FreePort()), "-m", std::to_string(calls), "-r",
               "100", "-nostdin", "-trace_err", "-timeout", "60s", "-timeout_error"},
              lb.dir.path(), 120s);
  for (auto& s : servers) s->Stop(2s);
  EXPECT_EQ(rc, 0) << SippErrors(lb.dir.path());
  const int on0 = lb.Count(
      "EVENT, create new transaction .* to server 127\\.0\\.0\\.1:" + std::to_string(uas[0]) + " ");
  const int on1 = lb.Count(
      "EVENT, create new transaction .* to server 127\\.0\\.0\\.1:" + std::to_string(uas[1]) + " ");
  ASSERT_EQ(on0 + on1, calls);
  const double share0 = static_cast<double>(on0) / calls;
  EXPECT_GE(share0, c.minShare0) << on0 << " / " << on1;
  EXPECT_LE(share0, c.maxShare0) << on0 << " / " << on1;
}

// Bounds leave about four standard deviations of a 200-call draw.
const SpreadCase kSpreadCases[] = {{"EqualWeights", 1, 1, 0.30, 0.70},
                                   {"ThreeToOne", 3, 1, 0.60, 0.90}};

INSTANTIATE_TEST_SUITE_P(C2S, CallSpreadTest, ::testing::ValuesIn(kSpreadCases),
                         [](const ::testing::TestParamInfo<SpreadCase>& i) {
                           return std::string(i.param.name);
                         });

// --- intake filters and rewrite rules, seen from a plain UDP upstream ---

TEST(IntakeE2ETest, FiltersDropAndRewriteReplacesOnce) {
  QenSrv lb;
  UdpPeer upstream("127.0.0.1", 0);
  IniSpec spec;
  spec.settings["fw_enable"] = "2";
  spec.settings["loglevel"] = "8";
  spec.Server(0, "127.0.0.1", upstream.port());
  // The first entry also becomes the hot-blocked address that the receive loop drops; the
  // second one is the router's to drop.
  spec.sections.push_back({"block_ip", {"ip_0=127.0.0.9", "ip_1=127.0.0.3"}});
  spec.sections.push_back({"block_str", {"str_0=forbidden-word"}});
  spec.sections.push_back({"stringrewrite", {"str_from_0=10.0.0.1", "str_to_0=10.0.0.10"}});
  lb.Start(spec);
  ASSERT_TRUE(lb.WaitReady()) << lb.proc->Output();
  const uint16_t bindport = lb.Port("bindport");

  auto invite = [](const std::string& ip, const std::string& callId, const std::string& extra,
                   const std::string& body) {
    return "INVITE sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + ip + ":5062;branch=z9hG4bK-" +
           callId + "\r\nFrom: <sip:" + callId + "@" + ip +
           ">;tag=1\r\nTo: <sip:bob@127.0.0.1>\r\nCall-ID: " + callId + "\r\nCSeq: 1 INVITE\r\n" +
           extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  UdpPeer blockedClient("127.0.0.3", 0);
  UdpPeer client("127.0.0.2", 0);
  blockedClient.SendTo("127.0.0.1", bindport, invite("127.0.0.3", "e2e-blockip", "", ""));
  client.SendTo("127.0.0.1", bindport,
                invite("127.0.0.2", "e2e-agent", "User-Agent: friendly-scanner\r\n", ""));
  client.SendTo("127.0.0.1", bindport,
                invite("127.0.0.2", "e2e-word", "Subject: a forbidden-word here\r\n", ""));
  const std::string body = "c=IN IP4 10.0.0.1\r\na=x:10.0.0.1\r\n";
  client.SendTo("127.0.0.1", bindport, invite("127.0.0.2", "e2e-rewrite", "", body));

  // Only the last one passes, with both occurrences replaced once and the length updated.
  auto got = upstream.Receive(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find("Call-ID: e2e-rewrite\r\n"), std::string::npos) << *got;
  const std::string newBody = "c=IN IP4 10.0.0.10\r\na=x:10.0.0.10\r\n";
  EXPECT_EQ(got->substr(got->find("\r\n\r\n") + 4), newBody);
  EXPECT_NE(got->find("Content-Length: " + std::to_string(newBody.size()) + "\r\n"),
            std::string::npos)
      << *got;
  EXPECT_EQ(got->find("10.0.0.100"), std::string::npos);
  EXPECT_FALSE(upstream.Receive(300ms).has_value());

  auto blockedLines = [&] {
    std::string out;
    for (const std::string& l : LogLines(lb.dir.path())) {
      if (l.find("blocked") != std::string::npos || l.find("ERROR") != std::string::npos)
        out += l + "\n";
    }
    return out;
  };
  EXPECT_TRUE(WaitForLog(lb.dir.path(),
                         std::regex("IMPORTANT,EVENT, packet blocked from 127\\.0\\.0\\.3 because "
                                    "block_ip config \\[objinfo: Router 1 17303\\]"),
                         5s))
      << blockedLines();
  EXPECT_TRUE(
      WaitForLog(lb.dir.path(),
                 std::regex("IMPORTANT,WARNING, packet blocked from 127\\.0\\.0\\.2 because "
                            "suscpicious user agent: friendly-scanner \\[objinfo: Router 1 "
                            "17101\\]"),
                 5s));
  EXPECT_TRUE(WaitForLog(lb.dir.path(),
                         std::regex("EVENT, packet blocked from 127\\.0\\.0\\.2 because block_str "
                                    "config: forbidden-word \\[objinfo: Router 1 17000\\]"),
                         5s));
}

}  // namespace
