// Process test of what may stand before a SIP start line (RFC 3261 7.5): a client (UDP peer on
// 127.0.0.2) and a standard server (UDP peer on 127.0.0.1, alg_kelo 0) talk through QENSrv with
// datagrams that begin with empty lines or with lines of the balancer's own names. The server
// receives the client's INVITE as an INVITE without any own line; the client receives the
// server's answers as answers, with its own Via on top and without any own line.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The header lines of a message's head that start with `name` (any case), in order.
std::vector<std::string> HeaderLines(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  const std::string head = text.substr(0, text.find("\r\n\r\n"));
  for (size_t at = 0; at < head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(at, end - at);
    if (Lower(line).rfind(Lower(name), 0) == 0) out.push_back(line);
    at = end + 2;
  }
  return out;
}

TEST(LeadingLinesE2ETest, EmptyAndOwnLinesBeforeTheStartLineHideNothing) {
  TempDir dir;
  UdpPeer server("127.0.0.1", FreePort());
  UdpPeer client("127.0.0.2", 0);
  IniSpec spec;
  spec.settings["alg_kelo"] = "0";
  spec.Server(0, "127.0.0.1", server.port());
  const auto cfg = WriteQenIni(dir.path(), spec);
  auto balancer = StartQenSrv(dir.path());
  ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. )"), 20s))
      << balancer->Output();
  const uint16_t bindPort = static_cast<uint16_t>(std::stoi(cfg.at("bindport")));
  const std::string clientVia = "Via: SIP/2.0/UDP 127.0.0.2:" + std::to_string(client.port()) +
                                ";rport;branch=z9hG4bK-lead1";

  // The client's INVITE behind empty lines, carrying own lines of every name.
  client.SendTo("127.0.0.1", bindPort,
                "\r\n\r\nINVITE sip:bob@127.0.0.1 SIP/2.0\r\n" + clientVia +
                    "\r\nMax-Forwards: 70\r\n"
                    "From: <sip:alice@127.0.0.2>;tag=a1\r\nTo: <sip:bob@127.0.0.1>\r\n"
                    "Call-ID: leading-1@client\r\nCSeq: 1 INVITE\r\n"
                    "Contact: <sip:alice@127.0.0.2:" + std::to_string(client.port()) + ">\r\n"
                    "qen-dst: 127.0.0.9:5060\r\nx-rst: 426093\r\nqen-pub: 127.0.0.9:5099\r\n"
                    "Content-Length: 0\r\n\r\n");
  std::string balancerSide;
  const std::optional<std::string> invite = server.Receive(10s, &balancerSide);
  ASSERT_TRUE(invite.has_value()) << "the INVITE did not reach the server";
  EXPECT_EQ(invite->rfind("INVITE sip:bob@127.0.0.1 SIP/2.0\r\n", 0), 0u) << *invite;
  for (const char* own : {"qen-", "x-rst", "127.0.0.9"}) {
    EXPECT_EQ(Lower(*invite).find(own), std::string::npos) << own << " in\n" << *invite;
  }
  // Taken for the INVITE it is: a hop less, the balancer's Via and Record-Route.
  EXPECT_NE(invite->find("\r\nMax-Forwards: 69\r\n"), std::string::npos) << *invite;
  EXPECT_EQ(HeaderLines(*invite, "Record-Route:").size(), 1u) << *invite;
  const std::vector<std::string> vias = HeaderLines(*invite, "Via:");
  ASSERT_EQ(vias.size(), 2u) << *invite;

  // The server's answers: a 180 behind own lines and an empty line, a 200 behind empty lines.
  const size_t colon = balancerSide.rfind(':');
  const uint16_t serverSocket = static_cast<uint16_t>(std::stoi(balancerSide.substr(colon + 1)));
  auto answer = [&](const std::string& status) {
    return status + "\r\n" + vias[0] + "\r\n" + vias[1] +
           "\r\nFrom: <sip:alice@127.0.0.2>;tag=a1\r\nTo: <sip:bob@127.0.0.1>;tag=b1\r\n"
           "Call-ID: leading-1@client\r\nCSeq: 1 INVITE\r\n"
           "Contact: <sip:bob@127.0.0.1:" + std::to_string(server.port()) + ">\r\n"
           "Content-Length: 0\r\n\r\n";
  };
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"SIP/2.0 180 Ringing",
       "qen-dst: 127.0.0.9:5060\r\nx-rst: 426093\r\nqen-pub: 127.0.0.9:5099\r\n\r\n"},
      {"SIP/2.0 200 OK", "\r\n\r\n"},
  };
  for (const auto& [status, before] : answers) {
    SCOPED_TRACE(status);
    server.SendTo("127.0.0.1", serverSocket, before + answer(status));
    const std::optional<std::string> got = client.Receive(10s);
    ASSERT_TRUE(got.has_value()) << "the answer did not reach the client";
    EXPECT_EQ(got->rfind(status + "\r\n" + clientVia.substr(0, clientVia.find(";rport")), 0), 0u)
        << *got;
    EXPECT_EQ(HeaderLines(*got, "Via:").size(), 1u) << *got;
    for (const char* own : {"qen-", "x-rst", "127.0.0.9"}) {
      EXPECT_EQ(Lower(*got).find(own), std::string::npos) << own << " in\n" << *got;
    }
  }
  balancer->Stop();
}

}  // namespace
