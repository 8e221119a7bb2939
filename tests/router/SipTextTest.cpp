// The byte-exact changes of the routing steps: the hop count of a forwarded request, the
// stateless answers and the ACK of one, the derived branch tail, Route values, the balancer's
// own Via values and Record-Route entries.
#include "router/SipText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds an INVITE with the given header lines between a fixed Via and Call-ID, CSeq and a
// Content-Length counted from the body. With the 22-byte body below, the length reads 22.
std::string Request(const std::string& headers, const std::string& body = "") {
  return "INVITE sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:5062;branch=z9hG4bK-1\r\n" +
         headers + "Call-ID: c1\r\nCSeq: 1 INVITE\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each case gives the request, the expected return and the text afterwards. The return is false
// only when the count already reads zero, and then nothing changes. A value that is no number is
// left as it is and the request is still forwarded.
TEST(SipTextTest, StepMaxForwards) {
  struct Case {
    const char* name;
    std::string in;
    bool forward;
    std::string out;
  };
  // The body holds a Max-Forwards line of its own, which must not be read as the header. In the
  // missing-header case a 70 is added before the blank line and the body's 0 stays.
  const std::string body = "v=0\r\nMax-Forwards: 0\r\n";
  // Counting down keeps the spacing around the value. "00" with a blank before the colon and after
  // the value still counts as zero.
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
    // The text is changed in place, so comparing it after the call also shows that the unchanged
    // cases wrote nothing.
    StringEx text(std::string_view(c.in));
    EXPECT_EQ(siptext::StepMaxForwards(text), c.forward);
    EXPECT_EQ(std::string(text.View()), c.out);
  }
}

// The one builder of the balancer's stateless answers (483, 481, 482).
TEST(SipTextTest, ReplyKeepsTheTransactionLinesAndTagsTheTo) {
  // Two Via lines, the second in compact form with rport, plus Max-Forwards, Contact and a
  // three-byte body. The test checks what a stateless answer keeps and drops of each.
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
  const std::string reply(siptext::Reply(request, 483, "Too Many Hops").View());
  // The head is compared as a prefix. The Vias stay in order and spelling, Max-Forwards is gone,
  // and the To gets a tag starting with "qen"; what follows those letters is not fixed here.
  const std::string head =
      "SIP/2.0 483 Too Many Hops\r\n"
      "Via: SIP/2.0/UDP 127.0.0.9:5060;branch=z9hG4bK-a\r\n"
      "v: SIP/2.0/UDP 127.0.0.2:5062;rport;branch=z9hG4bK-b\r\n"
      "From: <sip:alice@127.0.0.2>;tag=1\r\n"
      "To: <sip:bob@127.0.0.1>;tag=qen";
  ASSERT_EQ(reply.substr(0, head.size()), head) << reply;
  // The answer ends with Call-ID and CSeq as sent and Content-Length 0, so the body "abc" is not
  // carried over.
  const std::string tail = "\r\nCall-ID: hops\r\nCSeq: 4 INVITE\r\nContent-Length: 0\r\n\r\n";
  // Guards the substr below, whose start would wrap around if the reply were shorter than the
  // tail.
  ASSERT_GT(reply.size(), tail.size());
  EXPECT_EQ(reply.substr(reply.size() - tail.size()), tail) << reply;
  EXPECT_EQ(reply.find("Contact"), std::string::npos);
  // rfind at 0 is a prefix test: the status code and reason phrase come straight from the
  // arguments.
  const std::string other(siptext::Reply(request, 481, "Call/Transaction Does Not Exist").View());
  EXPECT_EQ(other.rfind("SIP/2.0 481 Call/Transaction Does Not Exist\r\n", 0), 0u) << other;

  // A To that has a tag keeps it alone; one whose tag stands only in its display name or URI
  // gets ours.
  struct Case {
    // The whole To line that replaces the original, and whether Reply must append its own tag to
    // it.
    const char* to;
    bool ours;
  } cases[] = {
      {"To: <sip:bob@127.0.0.1>;tag=9", false},
      {"To: <sip:bob@127.0.0.1> ; TAG=9", false},
      {"To: \"x;tag=y\" <sip:bob@127.0.0.1>", true},
      {"To: <sip:bob@127.0.0.1;tag=1>", true},
  };
  for (const Case& c : cases) {
    std::string tagged = request;
    tagged.replace(tagged.find("To: <sip:bob@127.0.0.1>"), 23, c.to);
    const std::string again(siptext::Reply(tagged, 483, "Too Many Hops").View());
    // With our tag, the To must be followed by ";tag=qen"; otherwise by the line end, meaning it
    // was left untouched. So " ; TAG=9" counts as a tag despite blanks and case. A "tag=" inside
    // quotes or inside the angle brackets does not.
    EXPECT_NE(again.find(std::string("\r\n") + c.to + (c.ours ? ";tag=qen" : "\r\n")),
              std::string::npos)
        << again;
  }
}

// Which Via values are the balancer's own, across lines and joined values; the body is no head.
TEST(SipTextTest, OwnViaValuesAcrossLinesAndSpellings) {
  // The head holds six Via values, two of them joined on the first line. The Via after the blank
  // line belongs to the body and is never visited.
  const std::string m =
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-qenc1, "
      "SIP/2.0/UDP 127.0.0.1:5070;branch=k\r\nv : sip/2.0/udp 127.0.0.1:10000 ;rport\r\n"
      "Via: SIP / 2.0 / UDP 127.0.0.1:50601\r\nVia: SIP/2.0/TCP 127.0.0.1:10000\r\n"
      "Via: SIP/2.0/UDP 127.0.0.2\r\n\r\nVia: SIP/2.0/UDP 127.0.0.1:10000\r\n";
  // OwnViaIndex returns the position of the matching entry in this array, or -1.
  const siptext::OwnAddress own[] = {{"127.0.0.1", 10000}, {"127.0.0.1", 5060}};
  std::vector<int> found;
  siphead::ForEachHeaderValue(m, siphead::kVia, [&](std::string_view v) {
    found.push_back(siptext::OwnViaIndex(v, own));
    return true;
  });
  EXPECT_EQ(found, (std::vector<int>{1, -1, 0, -1, -1, -1}));
  const siptext::OwnAddress noPort[] = {{"127.0.0.2", 5060}};
  // A Via without a port matches an own address whose port is 5060.
  EXPECT_EQ(siptext::OwnViaIndex("SIP/2.0/UDP 127.0.0.2;branch=x", noPort), 0);
}

// A dialog-creating request that passes the balancer is record-routed by its first value
// alone; an answer changes only the entry of the hop it returns through. M: the balancer's
// entry toward the clients (5060), S: toward the server (10000), K: the registrar's.
TEST(SipTextTest, RecordRouteOfACallThatPassesTheBalancerTwice) {
  const std::string m = "<sip:127.0.0.1:5060;lr>";
  const std::string s = "<sip:127.0.0.1:10000;lr>";
  const std::string k = "<sip:127.0.0.1:5070;lr>";
  const std::string viaM = "SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-qenc1";
  const std::string viaS = "SIP/2.0/UDP 127.0.0.1:10000;rport=10000;branch=z9hG4bK-qens1";
  const std::string viaK = "SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-k";
  const std::string viaA = "SIP/2.0/UDP 127.0.0.2:5062;branch=z9hG4bK-a";
  // Builds a message from the start line, one Via line per value and one Record-Route line per
  // value, then Call-ID and the blank line. Values joined with commas stay on one line.
  auto text = [](const std::string& start, const std::vector<std::string>& vias,
                 const std::vector<std::string>& rr) {
    std::string t = start + "\r\n";
    for (const std::string& v : vias) t += "Via: " + v + "\r\n";
    for (const std::string& r : rr) t += "Record-Route: " + r + "\r\n";
    return t + "Call-ID: c\r\n\r\n";
  };
  // Requests toward the client side (our entry: M; toward the server side: S).
  struct RequestCase {
    const char* name;
    std::vector<std::string> rr;
    std::vector<std::string> expected;
  };
  const std::string invite = "INVITE sip:bob@127.0.0.4:5062 SIP/2.0";
  // When the top entry is the server-side one, it is overwritten with ours. When it is further
  // down, our line goes above all of them. When ours is already first, nothing changes.
  const std::vector<RequestCase> requests = {
      {"the first leg's entry first (the server adds none)", {s}, {m}},
      {"the first leg's entry further down", {k, s}, {m, k, s}},
      {"ours first already", {m, k, s}, {m, k, s}},
      {"joined, ours further down", {k + ", " + s}, {m, k + ", " + s}},
  };
  for (const RequestCase& c : requests) {
    SCOPED_TRACE(c.name);
    StringEx t(std::string_view(text(invite, {viaK, viaS, viaA}, c.rr)));
    // Takes our client-side entry, our server-side entry and the complete line to insert.
    siptext::RecordRouteRequest(t, m, s, "Record-Route: " + m);
    EXPECT_EQ(std::string(t.View()), text(invite, {viaK, viaS, viaA}, c.expected));
  }
  // Answers: each pass put its entry above the earlier ones and its Via below the top one.
  struct AnswerCase {
    const char* name;
    std::string from, to;
    std::vector<std::string> vias, rr, expected;
  };
  const std::string ok = "SIP/2.0 200 OK";
  // At most one of our entries changes, from the hop the answer came through to the one it leaves
  // by. Second leg, Vias M,K,S with M on top: m,k,s becomes s,k,s, so the upper entry is swapped.
  // First leg, only S: s,k,s becomes s,k,m, the lowest. A lone entry serves both passes, and with
  // none of ours nothing changes.
  const std::vector<AnswerCase> answers = {
      {"one pass, client's answer", m, s, {viaM, viaK, viaA}, {m, k}, {s, k}},
      {"one pass, server's answer", s, m, {viaS, viaA}, {k, s}, {k, m}},
      {"second leg, callee's answer", m, s, {viaM, viaK, viaS, viaA}, {m, k, s}, {s, k, s}},
      {"first leg, registrar's answer", s, m, {viaS, viaA}, {s, k, s}, {s, k, m}},
      {"joined in one line",
       m,
       s,
       {viaM, viaK, viaS, viaA},
       {m + "," + k + "," + s},
       {s + "," + k + "," + s}},
      {"one entry for two passes", m, s, {viaM, viaK, viaS, viaA}, {m}, {s}},
      {"no entry of ours", m, s, {viaM, viaK, viaA}, {k}, {k}},
  };
  for (const AnswerCase& c : answers) {
    SCOPED_TRACE(c.name);
    StringEx t(std::string_view(text(ok, c.vias, c.rr)));
    const siptext::OwnAddress own[] = {{"127.0.0.1", 5060}, {"127.0.0.1", 10000}};
    // The return is true exactly when the Record-Route text changed.
    EXPECT_EQ(siptext::SwapHopRecordRoute(t, c.from, c.to, own), c.rr != c.expected);
    EXPECT_EQ(std::string(t.View()), text(ok, c.vias, c.expected));
    // The same entry once the top Via is off the answer already (topTaken).
    const std::vector<std::string> below(c.vias.begin() + 1, c.vias.end());
    StringEx taken(std::string_view(text(ok, below, c.rr)));
    const auto isOwn = [&](std::string_view v) { return siptext::OwnViaIndex(v, own) >= 0; };
    EXPECT_EQ(siptext::SwapHopRecordRoute(taken, c.from, c.to, isOwn, true),
              c.rr != c.expected);
    EXPECT_EQ(std::string(taken.View()), text(ok, below, c.expected));
  }
}

// The ACK of the balancer's own stateless answer is known by the To tag the answer gave; the
// tag depends on the Call-ID.
TEST(SipTextTest, TheAckOfTheBalancersOwnAnswerIsKnownByItsTag) {
  // The INVITE the answers are built from. Its To has no tag, so Reply adds its own.
  const std::string invite =
      "INVITE sip:nobody@10.9.9.9 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-x\r\n"
      "From: <sip:carol@127.0.0.1>;tag=c1\r\nTo: <sip:nobody@127.0.0.1>\r\nCall-ID: reused\r\n"
      "CSeq: 1 INVITE\r\n\r\n";
  for (const int code : {481, 482}) {
    SCOPED_TRACE(code);
    const std::string reply(siptext::Reply(invite, code, "No").View());
    // The answer's To value, carrying the tag Reply derived from this Call-ID.
    const std::string to(siphead::Value(reply, siphead::kTo));
    std::string ack = invite;
    // Turns the INVITE into its ACK. 6 characters replace "INVITE" in the start line and 14 the
    // CSeq line. 26 replace the To line, written back in compact "t:" form with the answer's tag.
    ack.replace(0, 6, "ACK");
    ack.replace(ack.find("CSeq: 1 INVITE"), 14, "CSeq: 1 ACK");
    ack.replace(ack.find("To: <sip:nobody@127.0.0.1>"), 26, "t: " + to);
    EXPECT_TRUE(siptext::AcksOwnReply(ack)) << ack;
    std::string other = ack;
    // One changed letter in the 15-character Call-ID line. The same tag then no longer matches,
    // since it is tied to the Call-ID.
    other.replace(other.find("Call-ID: reused"), 15, "Call-ID: reusex");
    EXPECT_FALSE(siptext::AcksOwnReply(other)) << "another Call-ID's tag";
    // The INVITE itself is no ACK and carries no tag of ours.
    EXPECT_FALSE(siptext::AcksOwnReply(invite));
  }
}

TEST(SipTextTest, DerivedBranchTailIsPerTransaction) {
  const StringEx invite("INVITE x SIP/2.0\r\nCSeq: 1 INVITE\r\n\r\n");
  const StringEx cancel("CANCEL x SIP/2.0\r\nCSeq: 1 CANCEL\r\n\r\n");
  const StringEx bye("BYE x SIP/2.0\r\nCSeq: 2 BYE\r\n\r\n");
  // The tail is 16 characters and repeatable. A CANCEL with the INVITE's CSeq number yields the
  // INVITE's tail. A BYE with another CSeq, another Call-ID or another port each give a different
  // one.
  const StringEx a = siptext::DerivedBranchTail(invite, "c1", "127.0.0.2", 5062);
  EXPECT_EQ(a.Length(), 16);
  EXPECT_EQ(a, siptext::DerivedBranchTail(invite, "c1", "127.0.0.2", 5062));
  EXPECT_EQ(a, siptext::DerivedBranchTail(cancel, "c1", "127.0.0.2", 5062));
  EXPECT_NE(a, siptext::DerivedBranchTail(bye, "c1", "127.0.0.2", 5062));
  EXPECT_NE(a, siptext::DerivedBranchTail(invite, "c2", "127.0.0.2", 5062));
  EXPECT_NE(a, siptext::DerivedBranchTail(invite, "c1", "127.0.0.2", 5064));
}

TEST(SipTextTest, RouteValues) {
  const std::string routes =
      "ACK sip:b@h SIP/2.0\r\nRoute: <sip:a;lr>,<sip:b;lr>\r\nVia: x\r\n"
      "route : \"x, y\" <sip:c>\r\n\r\nRoute: <sip:body>\r\n";
  // Joined values are split at commas, but not at the comma inside the quoted display name. The
  // lowercase "route :" spelling is read, the Via between is skipped, and the Route after the
  // blank line is body text.
  EXPECT_EQ(siptext::RouteValues(routes),
            (std::vector<std::string_view>{"<sip:a;lr>", "<sip:b;lr>", "\"x, y\" <sip:c>"}));
}

}  // namespace
