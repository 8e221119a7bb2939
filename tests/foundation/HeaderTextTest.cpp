#include <gtest/gtest.h>

#include <string>

#include "foundation/Common.h"
#include "foundation/SipHeaders.h"
#include "foundation/StringEx.h"

namespace {

std::string S(const StringEx& s) { return std::string(s.View()); }

const char kInvite[] =
    "INVITE sip:1002@10.0.0.5 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK1\r\n"
    "From: \"Al\" <sip:1001@10.0.0.9>;tag=1\r\n"
    "To: <sip:1002@10.0.0.5>\r\n"
    "CALL-ID:  abc \r\n"
    "x-msl: 3\r\n"
    "Content-Length: 0\r\n\r\n";

TEST(HeaderConstants, OneSetWithTheSystemTexts) {
  const SipHeaderConstants& h = SipHdr();
  EXPECT_EQ(&h, &SipHdr());
  EXPECT_EQ(S(h.HdrCallId), "\r\ncall-id:");
  EXPECT_EQ(S(h.HdrVia), "\r\nvia:");
  EXPECT_EQ(S(h.HdrFromCompact), "\r\nf:");
  EXPECT_EQ(S(h.HdrRecordRoute), "\r\nrecord-route:");
  EXPECT_EQ(S(h.HdrQenNode), "\r\nqen-node:");
  EXPECT_EQ(S(h.TokSpaceSip), " sip:");
  EXPECT_EQ(S(h.TokAt), "@");
  EXPECT_EQ(S(h.TokCrlf), "\r\n");
}

struct ValueCase {
  const char* message;
  const char* name;
  const char* value;
};

TEST(HeaderText, GetHeaderValueTable) {
  const ValueCase cases[] = {
      {kInvite, "\r\ncall-id:", "abc"},                      // any case, trimmed
      {kInvite, "\r\nx-msl:", "3"},
      {kInvite, "\r\nVIA:", "SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK1"},
      {kInvite, "\r\ncontact:", ""},                         // absent
      {kInvite, "", ""},                                     // empty name
      {"A\r\nCall-ID: abc", "\r\ncall-id:", ""},             // last line, no line end
      {"A\r\nCall-ID:\r\nB: x\r\n", "\r\ncall-id:", ""},     // ends right after the colon
      {"A\r\nCall-ID :x\r\n", "\r\ncall-id:", ""},           // blank before the colon
      {"A\r\nCall-ID:    \r\n", "\r\ncall-id:", ""},         // blank value
      {"Call-ID: x\r\n", "\r\ncall-id:", ""},                // no line end in front
      {"A\r\nX-Call-ID: 1\r\nCall-ID: 2\r\n", "\r\ncall-id:", "2"},
  };
  for (const ValueCase& c : cases) {
    StringEx out("stale");
    Common::GetHeaderValue(out, StringEx(c.message), StringEx(c.name));
    EXPECT_EQ(S(out), c.value) << c.message << " / " << c.name;
  }
}

TEST(HeaderText, GetHeaderValue2PrefersTheLongForm) {
  const SipHeaderConstants& h = SipHdr();
  StringEx out;
  Common::GetHeaderValue2(out, StringEx("R\r\nf: <sip:7@h>\r\n"), h.HdrFrom, h.HdrFromCompact);
  EXPECT_EQ(S(out), "<sip:7@h>");
  Common::GetHeaderValue2(out, StringEx("R\r\nf: short\r\nFrom: long\r\n"), h.HdrFrom,
                          h.HdrFromCompact);
  EXPECT_EQ(S(out), "long");
  Common::GetHeaderValue2(out, StringEx("R\r\nFrom:  \r\nf: short\r\n"), h.HdrFrom,
                          h.HdrFromCompact);
  EXPECT_EQ(S(out), "short");  // a blank long value falls back
  Common::GetHeaderValue2(out, StringEx("R\r\nTo: x\r\n"), h.HdrFrom, h.HdrFromCompact);
  EXPECT_EQ(S(out), "");
}

TEST(HeaderText, ExtractValueMayWriteIntoItsInput) {
  StringEx text("To: sip:1001@host\r\n");
  Common::ExtractValue(text, text, StringEx(" sip:"), StringEx("@"));
  EXPECT_EQ(S(text), "1001");
  StringEx out;
  Common::ExtractValue(out, StringEx("To: <sip:1001@host>"), SipHdr().TokSpaceSip, SipHdr().TokAt);
  EXPECT_EQ(S(out), "");  // no blank in front of the scheme
  Common::ExtractValue(out, StringEx("a sip:@h"), StringEx(" sip:"), StringEx("@"));
  EXPECT_EQ(S(out), "");  // end mark right after the start mark
  Common::ExtractValue(out, StringEx("x sip:"), StringEx(" sip:"), StringEx("@"));
  EXPECT_EQ(S(out), "");  // start mark ends the text
  Common::ExtractValue(out, StringEx("A @ b sip:12@h"), StringEx(" SIP:"), StringEx("@"));
  EXPECT_EQ(S(out), "12");  // the end mark is searched after the start mark
}

struct CutCase {
  const char* text;
  const char* mark;
  bool keep;
  const char* after;
  const char* before;
};

TEST(HeaderText, TextAfterAndBeforeTable) {
  const CutCase cases[] = {
      {"key=VALUE;x", "value", false, ";x", "key="},
      {"abc", "abc", false, "", ""},       // mark is the whole text
      {"abc", "c", false, "", "ab"},       // mark ends the text
      {"abc", "a", false, "bc", ""},       // text starts with the mark
      {"abc", "z", false, "", ""},
      {"abc", "z", true, "abc", "abc"},
      {"abc", "", true, "abc", "abc"},
      {"abc", "", false, "", ""},
      {"", "a", true, "", ""},
      {"a;b;c", ";", false, "b;c", "a"},   // first occurrence
  };
  for (const CutCase& c : cases) {
    EXPECT_EQ(S(Common::TextAfter(StringEx(c.text), StringEx(c.mark), c.keep)), c.after)
        << c.text << " / " << c.mark << " / " << c.keep;
    EXPECT_EQ(S(Common::TextBefore(StringEx(c.text), StringEx(c.mark), c.keep)), c.before)
        << c.text << " / " << c.mark << " / " << c.keep;
  }
}

TEST(HeaderText, GetBetweenNeedsBothMarksUnlessKept) {
  const StringEx via("SIP/2.0/UDP 1.2.3.4:5060;received=5.6.7.8;rport=7000");
  EXPECT_EQ(S(Common::GetBetween(via, StringEx(";RECEIVED="), StringEx(";"))), "5.6.7.8");
  EXPECT_EQ(S(Common::GetBetween(via + ";", StringEx(";rport="), StringEx(";"))), "7000");
  EXPECT_EQ(S(Common::GetBetween(via, StringEx(";rport="), StringEx(";"))), "");
  EXPECT_EQ(S(Common::GetBetween(via, StringEx(";rport="), StringEx(";"), true)), "7000");
  EXPECT_EQ(S(Common::GetBetween(via, StringEx(";maddr="), StringEx(";"))), "");
  EXPECT_EQ(S(Common::GetBetween(StringEx("[ a b ]"), StringEx("["), StringEx("]"))), "a b");
}

struct ReplaceCase {
  const char* text;
  const char* start;
  const char* value;
  const char* end;
  const char* result;
};

TEST(HeaderText, ReplaceBetweenTable) {
  const ReplaceCase cases[] = {
      {"a;tag=old;b", ";tag=", "new", ";", "a;tag=new;b"},
      {"a;TAG=old;b", ";tag=", "new", ";", "a;tag=new;b"},      // the given mark is written
      {"a;tag=old", ";tag=", "new", ";", "a;tag=new;old"},      // no end mark: old rest stays
      {";tag=old;b", ";tag=", "new", ";", ";tag=old;b"},        // start mark at the beginning
      {"a;tag=", ";tag=", "new", ";", "a;tag="},                // start mark ends the text
      {"a;b", ";tag=", "new", ";", "a;b"},                      // start mark absent
      {"a;tag=old;b", ";tag=", "", ";", "a;tag=;b"},
  };
  for (const ReplaceCase& c : cases) {
    EXPECT_EQ(S(Common::ReplaceBetween(StringEx(c.text), StringEx(c.start), StringEx(c.value),
                                       StringEx(c.end))),
              c.result)
        << c.text;
  }
}

// A replaced value grows the text up to the concatenation limit: results below 90,000 bytes
// are built whole, 90,000 or more give an empty result, as `+` does.
TEST(HeaderText, ReplaceBetweenAtTheConcatenationLimit) {
  const std::string text = std::string(60000, 'a') + ";tag=old;b";  // 60,010 bytes
  const StringEx source(std::string_view{text});
  ASSERT_EQ(source.Length(), 60010);
  const struct {
    int total;
    bool built;
  } cases[] = {{89998, true}, {89999, true}, {90000, false}, {90001, false}};
  for (const auto& c : cases) {
    // The result keeps 60,007 bytes of the text ("a"s, ";tag=", ";b") around the new value.
    const std::string value(static_cast<size_t>(c.total - 60007), 'v');
    const StringEx r =
        Common::ReplaceBetween(source, StringEx(";tag="), StringEx(std::string_view{value}),
                               StringEx(";"));
    if (c.built) {
      ASSERT_EQ(r.Length(), c.total);
      EXPECT_TRUE(r.IsSound());
      EXPECT_EQ(S(r), std::string(60000, 'a') + ";tag=" + value + ";b");
    } else {
      EXPECT_TRUE(r.IsEmpty()) << c.total;
    }
  }
}

struct RemoveCase {
  const char* message;
  const char* name;
  const char* result;
};

TEST(HeaderText, RemoveHeaderTable) {
  const RemoveCase cases[] = {
      {"R\r\nA: 1\r\nx-msl: 3\r\nB: 2\r\n\r\n", "\r\nx-msl:", "R\r\nA: 1\r\nB: 2\r\n\r\n"},
      {"R\r\nA: 1\r\nX-MSL: 3\r\nB: 2\r\n", "x-msl:", "R\r\nA: 1\r\nB: 2\r\n"},  // "\r\n" added
      {"R\r\nA: 1\r\nx-msl: 3", "\r\nx-msl:", "R\r\nA: 1"},       // last text, no line end
      {"\r\nx-msl: 3", "\r\nx-msl:", ""},                          // header at position 1
      {"R\r\nx-msl: 1\r\nx-msl: 2\r\n", "\r\nx-msl:", "R\r\nx-msl: 2\r\n"},  // first only
      {"R\r\nA: 1\r\n", "\r\nx-msl:", "R\r\nA: 1\r\n"},           // absent
      {"R\r\nA: 1\r\n", "", "R\r\nA: 1\r\n"},
  };
  for (const RemoveCase& c : cases) {
    StringEx m(c.message);
    Common::RemoveHeader(m, StringEx(c.name));
    EXPECT_EQ(S(m), c.result) << c.message;
  }
}

struct InsertCase {
  const char* message;
  const char* line;
  const char* result;
};

TEST(HeaderText, InsertHeaderTable) {
  const InsertCase cases[] = {
      // before the first Via
      {"R\r\nVia: a\r\nVia: b\r\nCall-ID: c\r\n", "\r\nqen-node: 2",
       "R\r\nqen-node: 2\r\nVia: a\r\nVia: b\r\nCall-ID: c\r\n"},
      // a Via written in lower case is found too
      {"R\r\nFrom: f\r\nvia: a\r\nCall-ID: c\r\n", "\r\nX: 1",
       "R\r\nFrom: f\r\nX: 1\r\nvia: a\r\nCall-ID: c\r\n"},
      // compact Via in any case
      {"R\r\nV: a\r\ni: c\r\n", "\r\nX: 1", "R\r\nX: 1\r\nV: a\r\ni: c\r\n"},
      // both forms: above the top one, whichever form it has (a proxy's compact Via on top
      // of the caller's long one must not end up above the new line)
      {"R\r\nv: p\r\nVia: a\r\ni: c\r\n", "\r\nX: 1",
       "R\r\nX: 1\r\nv: p\r\nVia: a\r\ni: c\r\n"},
      {"R\r\nVia: a\r\nv: p\r\ni: c\r\n", "\r\nX: 1",
       "R\r\nX: 1\r\nVia: a\r\nv: p\r\ni: c\r\n"},
      // no Via: before the Call-ID
      {"R\r\nFrom: f\r\nCall-ID: c\r\n", "\r\nX: 1", "R\r\nFrom: f\r\nX: 1\r\nCall-ID: c\r\n"},
      {"R\r\nFrom: f\r\ncall-id: c\r\n", "\r\nX: 1", "R\r\nFrom: f\r\nX: 1\r\ncall-id: c\r\n"},
      {"R\r\nFrom: f\r\ni: c\r\n", "\r\nX: 1", "R\r\nFrom: f\r\nX: 1\r\ni: c\r\n"},
      // no anchor, empty line, or not a header line: unchanged
      {"R\r\nFrom: f\r\n", "\r\nX: 1", "R\r\nFrom: f\r\n"},
      {"R\r\nVia: a\r\n", "", "R\r\nVia: a\r\n"},
      {"R\r\nVia: a\r\n", "\r\nX=1: 2", "R\r\nVia: a\r\n"},
      {"R\r\nVia: a\r\n", "\r\nX: a=b", "R\r\nX: a=b\r\nVia: a\r\n"},
  };
  for (const InsertCase& c : cases) {
    StringEx m(c.message);
    Common::InsertHeader(m, StringEx(c.line));
    EXPECT_EQ(S(m), c.result) << c.message;
  }
}

TEST(HeaderText, InsertHeaderBeforeAnchorOrFallback) {
  StringEx m("R\r\nRoute: r\r\nVia: a\r\n");
  Common::InsertHeaderBefore(m, StringEx("\r\nRecord-Route: x"), StringEx("\r\nroute:"));
  EXPECT_EQ(S(m), "R\r\nRecord-Route: x\r\nRoute: r\r\nVia: a\r\n");  // any case
  StringEx n("R\r\nVia: a\r\nvia: b\r\n");
  Common::InsertHeaderBefore(n, StringEx("\r\nX: 1"), StringEx("\r\nvia:"));
  EXPECT_EQ(S(n), "R\r\nVia: a\r\nX: 1\r\nvia: b\r\n");  // exact case wins over an earlier match
  StringEx k("R\r\nFrom: f\r\nVia: a\r\n");
  Common::InsertHeaderBefore(k, StringEx("\r\nX: 1"), StringEx("\r\nNope:"));
  EXPECT_EQ(S(k), "R\r\nFrom: f\r\nX: 1\r\nVia: a\r\n");  // falls back to the Via anchor
}

struct RewriteCase {
  const char* text;
  const char* what;
  const char* with;
  std::string result;
};

TEST(HeaderText, StrRevriteSimpleTable) {
  const RewriteCase cases[] = {
      {"aXa", "x", "y", "aya"},
      {"10.0.0.1 and 10.0.0.1", "10.0.0.1", "10.0.0.10", "10.0.0.10 and 10.0.0.10"},
      {"aXa", "a", "ab", "abXab"},     // a with containing what is not replaced again
      {"AaA", "a", "", ""},            // every occurrence, any case
      {"abc", "z", "y", "abc"},
      {"abc", "", "y", "abc"},
      {"", "a", "y", ""},
  };
  for (const RewriteCase& c : cases) {
    EXPECT_EQ(S(Common::StrRevriteSimple(StringEx(c.text), StringEx(c.what), StringEx(c.with))),
              c.result)
        << c.text;
  }
}

TEST(HeaderText, StrRevriteSimpleStopsAt999AndAtTheCeiling) {
  const std::string many(1200, 'a');
  const StringEx r = Common::StrRevriteSimple(StringEx(many), StringEx("a"), StringEx("b"));
  EXPECT_EQ(S(r), std::string(999, 'b') + std::string(201, 'a'));

  const std::string big(900, 'x');
  const StringEx huge = Common::StrRevriteSimple(StringEx(big), StringEx("x"),
                                                 StringEx(std::string(100, 'y')));
  EXPECT_TRUE(huge.IsEmpty());  // would exceed the string ceiling
}

}  // namespace
