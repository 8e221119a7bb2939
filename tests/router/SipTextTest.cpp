// The SIP text helpers of the routing steps: the hop count of a forwarded request, the 483
// answer, the top Via value and the derived branch tail.
#include "router/SipText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Request(const std::string& headers, const std::string& body = "") {
  return "INVITE sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:5062;branch=z9hG4bK-1\r\n" +
         headers + "Call-ID: c1\r\nCSeq: 1 INVITE\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(SipText, StepMaxForwards) {
  struct Case {
    const char* name;
    std::string in;
    bool forward;
    std::string out;
  };
  const std::string body = "v=0\r\nMax-Forwards: 0\r\n";
  const std::vector<Case> cases = {
      {"goes down", Request("Max-Forwards: 70\r\n"), true, Request("Max-Forwards: 69\r\n")},
      {"last hop", Request("Max-Forwards:  1\r\n"), true, Request("Max-Forwards:  0\r\n")},
      {"any case", Request("max-forwards: 12\r\n"), true, Request("max-forwards: 11\r\n")},
      {"none left", Request("Max-Forwards: 0\r\n"), false, Request("Max-Forwards: 0\r\n")},
      {"none left, blanks", Request("Max-Forwards :  00 \r\n"), false,
       Request("Max-Forwards :  00 \r\n")},
      {"not a number", Request("Max-Forwards: many\r\n"), true, Request("Max-Forwards: many\r\n")},
      {"missing: added at the head's end, the body untouched", Request("", body), true,
       "INVITE sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:5062;branch=z9hG4bK-1\r\n"
       "Call-ID: c1\r\nCSeq: 1 INVITE\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nMax-Forwards: 70\r\n\r\n" + body},
      {"no head end: left alone", "BYE sip:x SIP/2.0\r\nCall-ID: c1\r\n", true,
       "BYE sip:x SIP/2.0\r\nCall-ID: c1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringEx text(std::string_view(c.in));
    EXPECT_EQ(siptext::StepMaxForwards(text), c.forward);
    EXPECT_EQ(std::string(text.View()), c.out);
  }
}

TEST(SipText, TooManyHopsReply) {
  const std::string request =
      "INVITE sip:bob@127.0.0.1 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 127.0.0.9:5060;branch=z9hG4bK-a\r\n"
      "v: SIP/2.0/UDP 127.0.0.2:5062;rport;branch=z9hG4bK-b\r\n"
      "Max-Forwards: 0\r\n"
      "From: <sip:alice@127.0.0.2>;tag=1\r\n"
      "To: <sip:bob@127.0.0.1>\r\n"
      "Call-ID: hops\r\n"
      "CSeq: 4 INVITE\r\n"
      "Contact: <sip:alice@127.0.0.2:5062>\r\n"
      "Content-Length: 3\r\n\r\nabc";
  const std::string reply(siptext::TooManyHopsReply(StringEx(std::string_view(request))).View());
  const std::string head =
      "SIP/2.0 483 Too Many Hops\r\n"
      "Via: SIP/2.0/UDP 127.0.0.9:5060;branch=z9hG4bK-a\r\n"
      "v: SIP/2.0/UDP 127.0.0.2:5062;rport;branch=z9hG4bK-b\r\n"
      "From: <sip:alice@127.0.0.2>;tag=1\r\n"
      "To: <sip:bob@127.0.0.1>;tag=qen";
  ASSERT_EQ(reply.substr(0, head.size()), head) << reply;
  const std::string tail = "\r\nCall-ID: hops\r\nCSeq: 4 INVITE\r\nContent-Length: 0\r\n\r\n";
  ASSERT_GT(reply.size(), tail.size());
  EXPECT_EQ(reply.substr(reply.size() - tail.size()), tail) << reply;

  // A To that has a tag keeps it alone.
  std::string tagged = request;
  tagged.replace(tagged.find("To: <sip:bob@127.0.0.1>"), 23, "To: <sip:bob@127.0.0.1>;tag=9");
  const std::string again(siptext::TooManyHopsReply(StringEx(std::string_view(tagged))).View());
  EXPECT_NE(again.find("\r\nTo: <sip:bob@127.0.0.1>;tag=9\r\n"), std::string::npos) << again;
}

TEST(SipText, TopViaAndHasVia) {
  EXPECT_EQ(siptext::TopViaValue("SIP/2.0 200 OK\r\nVia:  SIP/2.0/UDP a:1;branch=x , "
                                 "SIP/2.0/UDP b:2\r\nVia: SIP/2.0/UDP c:3\r\n\r\n"),
            "SIP/2.0/UDP a:1;branch=x");
  EXPECT_EQ(siptext::TopViaValue("SIP/2.0 200 OK\r\nFrom: x\r\nv : SIP/2.0/UDP d:4\r\n\r\n"),
            "SIP/2.0/UDP d:4");
  // Only the head counts.
  EXPECT_EQ(siptext::TopViaValue("SIP/2.0 200 OK\r\nFrom: x\r\n\r\nVia: SIP/2.0/UDP e:5"), "");
  EXPECT_FALSE(siptext::HasVia("SIP/2.0 200 OK\r\nVias: x\r\nCall-ID: y\r\n\r\n"));
  EXPECT_TRUE(siptext::HasVia("SIP/2.0 200 OK\r\nCall-ID: y\r\nVIA: z\r\n\r\n"));
}

TEST(SipText, DerivedBranchTailIsPerTransaction) {
  const StringEx invite("INVITE x SIP/2.0\r\nCSeq: 1 INVITE\r\n\r\n");
  const StringEx cancel("CANCEL x SIP/2.0\r\nCSeq: 1 CANCEL\r\n\r\n");
  const StringEx bye("BYE x SIP/2.0\r\nCSeq: 2 BYE\r\n\r\n");
  const StringEx a = siptext::DerivedBranchTail(invite, "c1", "127.0.0.2", 5062);
  EXPECT_EQ(a.Length(), 16);
  EXPECT_EQ(a, siptext::DerivedBranchTail(invite, "c1", "127.0.0.2", 5062));
  EXPECT_EQ(a, siptext::DerivedBranchTail(cancel, "c1", "127.0.0.2", 5062));
  EXPECT_NE(a, siptext::DerivedBranchTail(bye, "c1", "127.0.0.2", 5062));
  EXPECT_NE(a, siptext::DerivedBranchTail(invite, "c2", "127.0.0.2", 5062));
  EXPECT_NE(a, siptext::DerivedBranchTail(invite, "c1", "127.0.0.2", 5064));
}

}  // namespace

namespace {

// Host and port of the URIs a request of a dialog names its next hop by.
TEST(SipText, UriHostPortAndDialogTexts) {
  struct Case {
    const char* text;
    bool ok;
    std::string host;
    int port;
  };
  const std::vector<Case> cases = {
      {"sip:bob@127.0.0.1:5070;transport=udp", true, "127.0.0.1", 5070},
      {"<sip:127.0.0.1;lr>", true, "127.0.0.1", 5060},
      {"\"Bob, B\" <SIPS:bob@host.example:5061>;tag=1", true, "host.example", 5061},
      {"sip:[::1]:5080", true, "[::1]", 5080},
      {"sip:alice:secret@10.0.0.1", true, "10.0.0.1", 5060},
      {"sip:bob@host:99999", false, "", 0},
      {"sip:bob@host:0", false, "", 0},
      {"sip:bob@", false, "", 0},
      {"tel:+4930123", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host;
    int port = 0;
    ASSERT_EQ(siptext::UriHostPort(c.text, host, port), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }

  EXPECT_EQ(siptext::RequestUri("BYE sip:bob@127.0.0.1:5070 SIP/2.0\r\nCall-ID: c\r\n\r\n"),
            "sip:bob@127.0.0.1:5070");
  EXPECT_EQ(siptext::RequestUri("SIP/2.0 200 OK\r\nCall-ID: c\r\n\r\n"), "");
  const std::string routes =
      "ACK sip:b@h SIP/2.0\r\nRoute: <sip:a;lr>,<sip:b;lr>\r\nVia: x\r\n"
      "route: \"x, y\" <sip:c>\r\n\r\nRoute: <sip:body>\r\n";
  EXPECT_EQ(siptext::RouteValues(routes),
            (std::vector<std::string_view>{"<sip:a;lr>", "<sip:b;lr>", "\"x, y\" <sip:c>"}));
  EXPECT_TRUE(siptext::HasToTag("BYE sip:b@h SIP/2.0\r\nt: <sip:b@h>;TAG=9\r\n\r\n"));
  EXPECT_FALSE(siptext::HasToTag("BYE sip:b@h SIP/2.0\r\nTo: <sip:b@h>\r\nX: ;tag=1\r\n\r\n"));
}

}  // namespace
