// The one reading of a SIP head: header lines in every spelling RFC 3261 allows, values and
// their parameters, Via values, the To tag, the request-URI and the user of a value. Nothing
// in a body is read as a header.
#include "router/SipHead.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "router/Router.h"
#include "router/SipText.h"
#include "support/RouterFixture.h"

namespace {

std::string Message(const std::string& lines, const std::string& body = "") {
  return "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\n" + lines + "CSeq: 1 OPTIONS\r\n\r\n" + body;
}

TEST(SipHeadTest, HeaderNamesInEverySpelling) {
  struct Case {
    const char* lines;
    const char* callId;
  } cases[] = {
      {"Call-ID: abc\r\n", "abc"},
      {"call-id:abc\r\n", "abc"},
      {"CALL-ID :  abc  \r\n", "abc"},
      {"Call-ID\t:\tabc\r\n", "abc"},
      {"i: abc\r\n", "abc"},
      {"I : abc\r\n", "abc"},
      {"Call-ID:\r\n  abc\r\n", "abc"},                // folded
      {"Call-ID: abc\r\n\tdef\r\n", "abc\r\n\tdef"},  // a fold stays inside the value
      {"Call-ID:\r\ni: abc\r\n", "abc"},              // an empty line names none
      {"X-Call-ID: abc\r\n", ""},
      {"Call-IDs: abc\r\n", ""},
      {"Call ID: abc\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(siphead::Value(Message(c.lines), siphead::kCallId), c.callId);
  }
}

TEST(SipHeadTest, NothingInTheBodyIsAHeader) {
  const std::string body = "v=0\r\nCall-ID: body\r\nqen-dst: 127.0.0.9:9\r\nx-msl: 4\r\nVia: SIP/2.0/UDP b\r\n";
  const std::string m = Message("From: <sip:a@h>;tag=1\r\n", body);
  for (const siphead::Name n : {siphead::kCallId, siphead::kQenDst, siphead::kXMsl, siphead::kVia}) {
    EXPECT_EQ(siphead::Value(m, n), "") << n.full;
    EXPECT_FALSE(siphead::Has(m, n)) << n.full;
  }
  EXPECT_FALSE(siphead::TopVia(m, nullptr));
  // A message without a head end is all head.
  EXPECT_EQ(siphead::Value("BYE sip:x SIP/2.0\r\nCall-ID: c\r\nqen-dst: 1.2.3.4", siphead::kQenDst),
            "1.2.3.4");
  // The start line is no header line.
  EXPECT_EQ(siphead::Value("Call-ID: start\r\nVia: x\r\n\r\n", siphead::kCallId), "");
}

// Where the head's lines end: at the first empty line, folds and all, whatever follows; a
// message without one is all head. Each line with its byte range in the message.
TEST(SipHeadTest, TheLinesOfAHeadEndAtItsFirstEmptyLine) {
  struct Case {
    const char* message;
    const char* lines;  // "name=value[start,end)" per line, ' '-joined
  } cases[] = {
      {"A x SIP/2.0\r\nF: 1\r\nG: 2\r\n\r\nH: 3\r\n", "F=1[13,17) G=2[19,23)"},
      {"A x SIP/2.0\r\n\r\nF: 1\r\n", ""},             // the start line ends the head
      {"A x SIP/2.0\r\nF: 1\r\n G\r\n\r\n", "F=1\r\n G[13,21)"},  // a folded line
      {"A x SIP/2.0\r\nF: 1\r\n\r\n G: 2\r\n", "F=1[13,17)"},  // a blank after the end
      {"A x SIP/2.0\r\nF: 1\r\nG: 2", "F=1[13,17) G=2[19,23)"},   // no head end
      {"A x SIP/2.0\r\nF: 1\r\n", "F=1[13,17)"},
      {"A x SIP/2.0\r\nF: 1\r\n\r", "F=1[13,17)"},            // no head end, a CR last
      {"A x SIP/2.0\r\nno colon\r\nG:2\r\n\r\n", "G=2[23,26)"},
      {"A x SIP/2.0\r\nF: 1\r\r\n\r\nG: 2\r\n", "F=1[13,18)"},  // CR CRLF CRLF
      {"A x SIP/2.0", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string got;
    for (const siphead::Line& line : siphead::Lines(c.message)) {
      if (!got.empty()) got += " ";
      got += std::string(line.name) + "=" + std::string(line.value) + "[" +
             std::to_string(line.start) + "," + std::to_string(line.end) + ")";
    }
    EXPECT_EQ(got, c.lines);
  }
}

// Lines(message, n) gives the lines of one name, full and compact, in any case and spelling:
// the same lines, in the same order, as the lines of the whole head that carry that name.
TEST(SipHeadTest, TheLinesOfOneName) {
  struct Case {
    const char* message;
    const char* vias;  // the Via lines' values, ' '-joined
  } cases[] = {
      {"A x SIP/2.0\r\nVia: 1\r\nv: 2\r\nVIA :3\r\nvia\r\n : 4\r\n\r\nVia: 5\r\n", "1 2 3 4"},
      {"A x SIP/2.0\r\n\tv\t: 1\r\nVia : 2\r\n\r\n", "1 2"},  // blanks before the name
      {"A x SIP/2.0\r\nVias: 1\r\nVa: 2\r\nX-Via: 3\r\n: 4\r\nV 5\r\nvia: 6", "6"},
      {"A x SIP/2.0\r\nFrom: 1\r\n v: 2\r\n\r\n", ""},  // a fold of the From line
      {"A x SIP/2.0\r\n\nVia: 1\r\n\r\n", "1"},  // a bare LF before the name
  };
  const siphead::Name names[] = {siphead::kVia,  siphead::kFrom,  siphead::kCallId,
                                 siphead::kContentLength, siphead::kQenDst, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string vias;
    for (const siphead::Line& line : siphead::Lines(c.message, siphead::kVia)) {
      vias += (vias.empty() ? "" : " ") + std::string(line.value);
    }
    EXPECT_EQ(vias, c.vias);
    for (const siphead::Name& n : names) {
      std::vector<size_t> all;
      std::vector<size_t> named;
      for (const siphead::Line& line : siphead::Lines(c.message)) {
        if (line.Is(n)) all.push_back(line.start);
      }
      for (const siphead::Line& line : siphead::Lines(c.message, n)) named.push_back(line.start);
      EXPECT_EQ(named, all) << n.full;
      EXPECT_EQ(siphead::Has(c.message, n), !all.empty()) << n.full;
    }
  }
}

// What a head index answers, against the searches of the text it reads.
void ExpectReadsAsText(const siphead::Head& head, std::string_view text) {
  const siphead::Name names[] = {siphead::kVia,         siphead::kCallId,     siphead::kTo,
                                 siphead::kFrom,        siphead::kContact,    siphead::kCSeq,
                                 siphead::kRoute,       siphead::kRecordRoute,
                                 siphead::kMaxForwards, siphead::kContentLength,
                                 siphead::kQenDst,      {"subject", "s"}};
  ASSERT_TRUE(head.Reads(text));
  EXPECT_EQ(head.End(), siphead::HeadEnd(text));
  for (const siphead::Name& n : names) {
    SCOPED_TRACE(n.full);
    EXPECT_EQ(head.Value(n), siphead::Value(text, n));
    EXPECT_EQ(head.Value(n).data(), siphead::Value(text, n).data());
    EXPECT_EQ(head.Has(n), siphead::Has(text, n));
    std::vector<std::pair<size_t, size_t>> mine;
    std::vector<std::pair<size_t, size_t>> theirs;
    head.ForEachLine(n, [&](const siphead::Line& l) {
      mine.emplace_back(l.start, l.end);
      return true;
    });
    for (const siphead::Line& l : siphead::Lines(text, n)) theirs.emplace_back(l.start, l.end);
    EXPECT_EQ(mine, theirs);
  }
  std::string_view top1, top2;
  size_t at1 = 0, at2 = 0;
  EXPECT_EQ(head.TopVia(&top1, &at1), siphead::TopVia(text, &top2, &at2));
  EXPECT_EQ(top1, top2);
  EXPECT_EQ(at1, at2);
}

// Every name the routing asks about is found by the index in each spelling the searches take
// (any case, the compact form, blanks before the colon), and no look-alike is.
TEST(SipHeadTest, AHeadIndexKnowsEveryNameInEverySpelling) {
  const siphead::Name names[] = {siphead::kVia,         siphead::kCallId,     siphead::kTo,
                                 siphead::kFrom,        siphead::kContact,    siphead::kCSeq,
                                 siphead::kRoute,       siphead::kRecordRoute,
                                 siphead::kMaxForwards, siphead::kContentLength,
                                 siphead::kUserAgent,   siphead::kServer,     siphead::kQenDst,
                                 siphead::kQenNode,     siphead::kXMsl};
  for (const siphead::Name& n : names) {
    std::string upper(n.full);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::vector<std::string> spellings = {std::string(n.full), upper, upper + " \t",
                                          "X" + std::string(n.full), std::string(n.full) + "s"};
    if (!n.compact.empty()) {
      spellings.push_back(std::string(n.compact));
      spellings.push_back(std::string(1, static_cast<char>(std::toupper(n.compact[0]))));
    }
    for (const std::string& spelling : spellings) {
      const std::string text = Message(spelling + ": value\r\n");
      SCOPED_TRACE(text);
      siphead::Head head;
      head.Build(text);
      for (const siphead::Name& asked : names) {
        EXPECT_EQ(head.Value(asked), siphead::Value(text, asked)) << asked.full;
        EXPECT_EQ(head.Has(asked), siphead::Has(text, asked)) << asked.full;
      }
    }
  }
}

// An index follows the edits made to its text: each step's answers are those of a fresh
// reading of the text it made, whatever lines the edit touched (a line in front of the first
// Via, a value inside a line, a whole line with its line break, the body, the head's end, a
// blank that folds a line into the one before, an empty line that ends the head early).
TEST(SipHeadTest, AHeadIndexFollowsTheEditsOfItsText) {
  const std::string invite =
      "INVITE sip:bob@127.0.0.1 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bK-1;rport\r\n"
      "v: SIP/2.0/UDP 10.0.0.1, SIP/2.0/UDP 10.0.0.2\r\n"
      "Record-Route: <sip:10.0.0.9;lr>\r\n"
      "Route: <sip:127.0.0.1;lr>, <sip:10.0.0.8;lr>\r\n"
      "From: <sip:alice@h>;tag=a\r\n"
      "To: <sip:bob@h>\r\n"
      "Call-ID: c1\r\n"
      "CSeq: 1 INVITE\r\n"
      "Max-Forwards: 10\r\n"
      "Subject:\r\n  folded\r\n"
      "no colon here\r\n"
      "Content-Length: 4\r\n"
      "\r\n"
      "v=0\r\n";
  using Edit = std::function<void(StringEx&)>;
  struct Case {
    const char* what;
    Edit edit;
  } cases[] = {
      {"a line in front of the top Via",
       [](StringEx& t) { siptext::InsertAtTopVia(t, "Via: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-x"); }},
      {"a line in front of the first Record-Route",
       [](StringEx& t) { siptext::InsertAtRecordRoute(t, "Record-Route: <sip:127.0.0.1;lr>"); }},
      {"received and rport in the top Via", [](StringEx& t) { siptext::FixTopVia(t, "127.0.0.3", 7); }},
      {"the hop count, one digit less", [](StringEx& t) { siptext::StepMaxForwards(t); }},
      {"the top Via value, then the next",
       [](StringEx& t) {
         siptext::RemoveTopOwnVia(t, std::vector<siptext::OwnAddress>{{"127.0.0.2", 5060}});
         siptext::RemoveTopOwnVia(t, std::vector<siptext::OwnAddress>{{"10.0.0.1", 5060}});
       }},
      {"a whole line with its line break",
       [](StringEx& t) {
         siphead::Line route;
         ASSERT_TRUE(siphead::Find(t.View(), siphead::kRoute, &route));
         siptext::RemoveLine(t, route);
       }},
      {"a Record-Route entry swapped",
       [](StringEx& t) {
         siptext::SwapHopRecordRoute(t, "sip:10.0.0.9", "sip:127.0.0.1:5099",
                                     std::vector<siptext::OwnAddress>{}, false);
       }},
      {"own lines stripped (no single range)",
       [](StringEx& t) {
         siptext::InsertAtTopVia(t, "qen-dst: 127.0.0.9:9");
         siptext::StripOwnLines(t);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StringEx text(invite);
    siphead::Head head;
    head.Build(text.View());
    {
      const siptext::FollowEdits follow(text, head);
      c.edit(text);
    }
    if (!head.Reads(text.View())) head.Build(text.View());
    ExpectReadsAsText(head, text.View());
  }

  // Ranges given straight to the index: [from, to) of the text replaced by `with`.
  struct Range {
    const char* what;
    const char* find;  // the range starts where this stands in the text
    size_t length;
    const char* with;
  } ranges[] = {
      {"a value inside a line", "c1", 2, "a-longer-call-id"},
      {"across two lines", "tag=a\r\nTo", 9, "tag=b\r\nt"},
      {"a new line between two", "Call-ID", 0, "X-New: 1\r\n"},
      {"the body", "v=0", 3, "v=1234"},
      {"the empty line that ends the head", "\r\n\r\nv=0", 4, "\r\nX: 1\r\n\r\n"},
      {"a blank that folds a line into the one before", "CSeq", 0, " "},
      {"an empty line inside the head", "CSeq", 0, "\r\n"},
      {"a line without a colon", "no colon", 2, "yes:"},
      {"the start line", "bob@127", 3, "carol"},
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.what);
    std::string text = invite;
    siphead::Head head;
    head.Build(text);
    const size_t from = text.find(r.find);
    ASSERT_NE(from, std::string::npos);
    head.Spliced(from, from + r.length, std::strlen(r.with));
    text.replace(from, r.length, r.with);
    head.Settle(text);
    if (!head.Reads(text)) head.Build(text);
    ExpectReadsAsText(head, text);
  }

  // A head of more lines than an index holds is read from its text.
  std::string many = "OPTIONS sip:x SIP/2.0\r\n";
  for (size_t i = 0; i < siphead::Head::kMaxLines + 5; ++i) many += "X-Pad: " + std::to_string(i) + "\r\n";
  many += "Via: SIP/2.0/UDP 127.0.0.2\r\nCall-ID: late\r\n\r\n";
  siphead::Head head;
  head.Build(many);
  ExpectReadsAsText(head, many);
  EXPECT_EQ(head.Value(siphead::kCallId), "late");
}

// A CR without its LF, or an LF without its CR, in the head; the body is not looked at.
TEST(SipHeadTest, BareLineBreaksOfTheHead) {
  struct Case {
    const char* message;
    bool bare;
  } cases[] = {
      {"A x SIP/2.0\r\nF: 1\r\n\r\nbody\nbody\r", false},
      {"A x SIP/2.0\r\nF: 1\nG: 2\r\n\r\n", true},
      {"A x SIP/2.0\r\nF: 1\rG: 2\r\n\r\n", true},
      {"A x SIP/2.0\r\nF: 1\r\r\n\r\n", true},
      {"A x SIP/2.0\r\nF: 1\r\n\n\r\n\r\n", true},
      {"A x SIP/2.0\r\nF: 1\r\n\r", true},  // no head end: a CR last is bare
      {"A x SIP/2.0\r\nF: 1\r\n", false},
      {"A x SIP/2.0\r\n\r\n\n", false},
      {"\n", true},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(siphead::HasBareLineBreak(c.message), c.bare);
  }
}

TEST(SipHeadTest, ParametersInAnyCaseAndSpacing) {
  struct Want {
    std::string name;
    std::string value;
    bool hasValue;
  };
  const std::string text =
      ";branch=z9hG4bK-1 ; RPORT ;received = 1.2.3.4;x=\"a;b, c\";y\t;\r\n z=1, 2 ; odd name = v ";
  std::vector<Want> got;
  siphead::ForEachParam(text, [&](const siphead::Param& p) {
    got.push_back({std::string(p.name), std::string(p.value), p.hasValue});
    EXPECT_EQ(text.substr(p.valueAt, p.end - p.valueAt), std::string(p.value));
    return true;
  });
  const std::vector<Want> want = {{"branch", "z9hG4bK-1", true}, {"RPORT", "", false},
                                  {"received", "1.2.3.4", true}, {"x", "\"a;b, c\"", true},
                                  {"y", "", false},              {"z", "1, 2", true},
                                  {"odd name", "v", true}};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].value, want[i].value);
    EXPECT_EQ(got[i].hasValue, want[i].hasValue);
  }
  std::string_view v;
  EXPECT_TRUE(siphead::ParamValue(text, "Received", &v));
  EXPECT_EQ(v, "1.2.3.4");
  EXPECT_FALSE(siphead::ParamValue(text, "name", &v));
}

TEST(SipHeadTest, ViaValues) {
  struct Case {
    const char* value;
    bool ok;
    const char* host;
    int port;
    const char* transport;
  } cases[] = {
      {"SIP/2.0/UDP 127.0.0.2:5062;branch=z9hG4bK-1", true, "127.0.0.2", 5062, "UDP"},
      {"sip / 2.0 / udp  host.example ; branch=x", true, "host.example", 0, "udp"},
      {"SIP/2.0/UDP host : 5070", true, "host", 5070, "UDP"},
      {"SIP/2.0/TCP [::1]:5080;rport", true, "[::1]", 5080, "TCP"},
      {"SIP/2.0/UDP host:0", false, "", 0, ""},
      {"SIP/2.0/UDP host:99999", false, "", 0, ""},
      {"SIP/2.0/UDP host junk;branch=x", false, "", 0, ""},
      {"SIP/2.0/UDPhost", false, "", 0, ""},
      {"garbage", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    siphead::Via via;
    ASSERT_EQ(siphead::ParseVia(c.value, &via), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(via.host, c.host);
    EXPECT_EQ(via.port, c.port);
    EXPECT_EQ(via.transport, c.transport);
  }
}

TEST(SipHeadTest, TopViaInEverySpelling) {
  struct Case {
    const char* lines;
    const char* top;
  } cases[] = {
      {"Via: SIP/2.0/UDP a:1;branch=x , SIP/2.0/UDP b:2\r\nVia: SIP/2.0/UDP c:3\r\n",
       "SIP/2.0/UDP a:1;branch=x"},
      {"From: x\r\nv : SIP/2.0/UDP d:4\r\n", "SIP/2.0/UDP d:4"},
      {"VIA:SIP/2.0/UDP e:5\r\n", "SIP/2.0/UDP e:5"},
      {"Via:\r\nVia: , SIP/2.0/UDP f:6\r\n", "SIP/2.0/UDP f:6"},  // empty values name no hop
      {"Via: SIP/2.0/UDP g:7;x=\"a,b\"\r\n", "SIP/2.0/UDP g:7;x=\"a,b\""},
      {"Vias: SIP/2.0/UDP h:8\r\n", ""},
      {"Via: SIP/2.0/UDP i:9;x=\"a, b\\\r\n", "SIP/2.0/UDP i:9;x=\"a, b\\"},  // open quote, escape last
      // A backslash escapes only inside a quoted string: outside one it is a plain byte, and
      // the quote after it opens one.
      {"Via: SIP/2.0/UDP j:1;branch=z9hG4bK-1 \\\"\" x, SIP/2.0/UDP k:2\r\n",
       "SIP/2.0/UDP j:1;branch=z9hG4bK-1 \\\"\" x"},
      // A quoted string never closed runs to the line's end, commas and all.
      {"Via: \"SIP/2.0/UDP 10.0.0.9, \r\n", "\"SIP/2.0/UDP 10.0.0.9,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    const std::string m = Message(c.lines);
    std::string_view top;
    size_t at = 0;
    EXPECT_EQ(siphead::TopVia(m, &top, &at), *c.top != '\0');
    if (*c.top == '\0') continue;
    EXPECT_EQ(top, c.top);
    EXPECT_EQ(m.substr(at, top.size()), top);
  }
}

TEST(SipHeadTest, TheAddressAViaNamesForItsAnswers) {
  struct Case {
    const char* via;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"SIP/2.0/UDP 127.0.0.2:5062;branch=z9hG4bK-1", true, "127.0.0.2", 5062},
      {"SIP/2.0/UDP 192.168.1.5:5062;received=127.0.0.2;rport=40000;branch=z9hG4bK-1", true,
       "127.0.0.2", 40000},
      {"SIP/2.0/UDP 192.168.1.5;RECEIVED = 127.0.0.2", true, "127.0.0.2", 5060},
      {"SIP/2.0/UDP 127.0.0.2:5062;rport;branch=z9hG4bK-1", true, "127.0.0.2", 5062},
      {"SIP/2.0/TCP 127.0.0.2:5062", false, "", 0},
      {"SIP/2.0/UDP 127.0.0.2:0", false, "", 0},
      {"SIP/2.0/UDP 127.0.0.2;rport=0", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.via);
    std::string_view host;
    int port = 0;
    ASSERT_EQ(siphead::AnswerAddress(c.via, &host, &port), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

// The four texts that two readers once disagreed on, and more spellings: a tag is a header
// parameter of To, never a part of its display name or its URI.
TEST(SipHeadTest, ToTag) {
  struct Case {
    const char* to;
    const char* tag;  // "" none
  } cases[] = {
      {"To: \"x;tag=y\" <sip:b@h>", ""},
      {"To: <sip:b@h;tag=1>", ""},
      {"To: <sip:b@h>; tag=1", "1"},
      {"To: <sip:b@h>;tag=1", "1"},
      {"t: sip:b@h;TAG=2", "2"},
      {"TO : Bob <sip:b@h:5060> ;\r\n tag = 3", "3"},
      {"To: <sip:b@h>;tagged=1", ""},
      {"To: <sip:b@h>;tag=", ""},
      {"To: \"a\\\"<sip:x;tag=9>\" <sip:b@h>", ""},
      {"To: <sip:b@h>;x=\"; tag=4\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    const std::string m = Message(std::string(c.to) + "\r\n", "To: <sip:b@h>;tag=body\r\n");
    std::string_view tag;
    EXPECT_EQ(siphead::ToTag(m, &tag), *c.tag != '\0');
    if (*c.tag != '\0') {
      EXPECT_EQ(tag, c.tag);
    }
  }
}

// A From value's tag is read as To's.
TEST(SipHeadTest, AddressTagOfAFromValue) {
  std::string_view tag;
  EXPECT_TRUE(siphead::AddressTag("\"B\" <sip:b@h> ; TAG=a", &tag));
  EXPECT_EQ(tag, "a");
  EXPECT_TRUE(siphead::AddressTag("sip:b@h;tag=9;x=1", &tag));
  EXPECT_EQ(tag, "9");
  EXPECT_FALSE(siphead::AddressTag("<sip:b@h;tag=1>", &tag));
}

TEST(SipHeadTest, RequestUriUsersAndAddresses) {
  EXPECT_EQ(siphead::RequestUri("BYE sip:bob@127.0.0.1:5070 SIP/2.0\r\nCall-ID: c\r\n\r\n"),
            "sip:bob@127.0.0.1:5070");
  EXPECT_EQ(siphead::RequestUri("SIP/2.0 200 OK\r\nCall-ID: c\r\n\r\n"), "");
  EXPECT_EQ(siphead::RequestUri("INVITE sip:x\r\n\r\n"), "");

  struct User {
    const char* value;
    const char* user;
  } users[] = {
      {"<sip:bob@127.0.0.1>", "bob"},
      {"\"Bob\" <sip:bob@127.0.0.1:5060>;tag=abc", "bob"},
      {"sip:bob@127.0.0.1;tag=abc", "bob"},
      {"<SIP:+15551234;npdi@10.0.0.5>", "+15551234;npdi"},
      {"<sip:10.0.0.5>", "10.0.0.5"},
      {"bob", "bob"},
  };
  for (const User& u : users) EXPECT_EQ(siphead::UserOf(u.value), u.user) << u.value;

  EXPECT_EQ(siphead::SpaceSipUser(Message("To: sip:carol@h\r\n")), "bob");
  EXPECT_EQ(siphead::SpaceSipUser("SIP/2.0 200 OK\r\nTo: <sip:b@h>\r\n\r\nx sip:body@h"), "");
  EXPECT_EQ(siphead::SpaceSipUser("SIP/2.0 200 OK\r\nTo: sip:dave@h\r\n\r\n"), "dave");
}

// The four To texts that two readers once disagreed on, through every step that asks whether a
// request belongs to a dialog: the reader, the stateless answers, a client's request that no
// record holds (routed to the server it names only in a dialog), a server's request that no
// record holds (481 only in a dialog) and a server's new INVITE with a client's Call-ID (482
// only outside a dialog).
class ToTagCallersTest : public qentest::RouterFixture {
 protected:
  ToTagCallersTest() {
    serverSpecs.resize(2);
    startReading = false;
  }
};

TEST_F(ToTagCallersTest, OneAnswerForEveryCaller) {
  struct Case {
    const char* to;
    bool tag;
  } cases[] = {
      {"To: \"x;tag=y\" <sip:b@127.0.0.1>", false},
      {"To: <sip:b@127.0.0.1;tag=1>", false},
      {"To: <sip:b@127.0.0.1>; tag=1", true},
      {"To: <sip:b@127.0.0.1>;tag=1", true},
  };
  using std::chrono::milliseconds;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    auto message = [&](const std::string& start, const std::string& callId,
                       const std::string& via) {
      return start + "\r\nVia: SIP/2.0/UDP " + via + ";branch=z9hG4bK-tt" + callId +
             "\r\nFrom: <sip:a@127.0.0.1>;tag=f\r\n" + c.to + "\r\nCall-ID: " + callId +
             "\r\nCSeq: 2 " + start.substr(0, start.find(' ')) + "\r\nContent-Length: 0\r\n\r\n";
    };
    const std::string server0 = "127.0.0.1:" + std::to_string(Upstream(0).port());
    const std::string server1 = "127.0.0.1:" + std::to_string(Upstream(1).port());
    const std::string id = "tt-" + std::to_string(++n);

    // The reader and the stateless answers.
    const std::string bye = message("BYE sip:b@" + server1 + " SIP/2.0", id + "a", "127.0.0.2:5062");
    EXPECT_EQ(siphead::ToTag(bye), c.tag);
    const std::string reply(siptext::Reply(bye, 481, "Call/Transaction Does Not Exist").View());
    EXPECT_EQ(reply.find(";tag=qen") == std::string::npos, c.tag) << reply;

    // A client's request of no record: to the server its request-URI names only in a dialog.
    const int before = CountLog("server found after dialog target lookup");
    Inject("127.0.0.2", 5062, bye);
    EXPECT_EQ(CountLog("server found after dialog target lookup") - before, c.tag ? 1 : 0);
    DrainPeers();

    // A server's request of no record that names no client: 481 only in a dialog.
    Inject("127.0.0.1", Upstream(0).port(),
           message("BYE sip:b@127.0.0.77:5999 SIP/2.0", id + "b", server0), 0, 1,
           Srv(0)->Socket.load());
    const auto refused = ServerReceives(0, milliseconds(c.tag ? 1000 : 200));
    EXPECT_EQ(refused.has_value() && refused->rfind("SIP/2.0 481 ", 0) == 0, c.tag);

    // A server's INVITE with the Call-ID of a client's call, naming no client: 482 only
    // outside a dialog.
    qentest::SipRequestSpec spec;
    spec.callId = id + "c";
    Inject("127.0.0.2", 5062, qentest::SipRequest(spec));
    DrainPeers();
    Inject("127.0.0.1", Upstream(0).port(),
           message("INVITE sip:b@127.0.0.77:5999 SIP/2.0", spec.callId, server0), 0, 1,
           Srv(0)->Socket.load());
    const auto loop = ServerReceives(0, milliseconds(c.tag ? 200 : 1000));
    EXPECT_EQ(loop.has_value() && loop->rfind("SIP/2.0 482 ", 0) == 0, !c.tag);
    DrainPeers();
  }
}

}  // namespace
