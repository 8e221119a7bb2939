/*
 * ParseIpv4 is tested against the classic inet_aton rules. Text of one to four dot-separated parts
 * is accepted, the last part fills all remaining bits, and 0 and 0x prefixes select octal and hex.
 * Any trailing byte, overflow or empty part is rejected, and nothing is written on failure. The
 * same table is checked against inet_aton where both take the same rules. Ipv4ToText is compared
 * with inet_ntop and must round-trip through the parser. OwnIpv4Addresses is checked to list
 * loopback first with no repeats.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/Ipv4.h"

namespace {

// The value is host-order and only compared when ok is true.
struct ParseCase {
  const char* text;
  bool ok;
  uint32_t value;
};

// "10.20.3" is 10<<24 | 20<<16 | 3 = 0x0A140003, so 65536 no longer fits the 16-bit last part.
// "0177" is octal for 127, and "08" fails because 8 is no octal digit.
const ParseCase kParseCases[] = {
    {"1.2.3.4", true, 0x01020304},
    {"255.255.255.255", true, 0xFFFFFFFF},
    {"0.0.0.0", true, 0},
    {"10.20.3", true, 0x0A140003},          // a.b.c: last part 16 bits
    {"10.20.65535", true, 0x0A14FFFF},
    {"10.20.65536", false, 0},
    {"10.1", true, 0x0A000001},             // a.b: last part 24 bits
    {"10.16777215", true, 0x0AFFFFFF},
    {"10.16777216", false, 0},
    {"16909060", true, 0x01020304},         // one part: 32 bits
    {"4294967295", true, 0xFFFFFFFF},
    {"4294967296", false, 0},
    {"0177.0.0.1", true, 0x7F000001},       // octal
    {"0x7f.0.0.1", true, 0x7F000001},       // hex
    {"0X7F.0x00.0.01", true, 0x7F000001},
    {"0xC0A80001", true, 0xC0A80001},
    {"00", true, 0},
    {"08.1.1.1", false, 0},                 // 8 is no octal digit
    {"019.1.1.1", false, 0},
    {"0x.1.1.1", false, 0},                 // 0x without digits
    {"0xg.1.1.1", false, 0},
    {"256.1.1.1", false, 0},
    {"1.256.1.1", false, 0},
    {"1.1.1.256", false, 0},
    {"1.2.3.4.5", false, 0},
    {"1.2.3.", false, 0},
    {"1..3.4", false, 0},
    {".1.2.3", false, 0},
    {"", false, 0},
    {" 1.2.3.4", false, 0},
    {"1.2.3.4 ", false, 0},                 // nothing trailing, not even a blank
    {"1.2.3.4\n", false, 0},
    {"1.2.3.4x", false, 0},
    {"1.2.3.4:5060", false, 0},
    {"+1.2.3.4", false, 0},
    {"-1.2.3.4", false, 0},
    {"a.b.c.d", false, 0},
    {"99999999999999999999.1", false, 0},   // no wrap of a long part
};

TEST(Ipv4Test, ParsesByTheClassicRules) {
  for (const ParseCase& c : kParseCases) {
    // This sentinel reveals any write the parser makes on failure.
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(plat::ParseIpv4(std::string_view(c.text), &v), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    } else {
      EXPECT_EQ(v, 0xDEADBEEFu) << "failure must not write: " << c.text;
    }
    // A null output pointer makes the call only validate the text.
    EXPECT_EQ(plat::ParseIpv4(c.text, nullptr), c.ok) << c.text;
  }
}

// Where the rules coincide (no trailing blanks, no bare "0x"), the C library's parser agrees.
TEST(Ipv4Test, AgreesWithTheCLibraryOnWellFormedInput) {
  for (const ParseCase& c : kParseCases) {
    std::string t = c.text;
    // These cases are skipped because inet_aton handles them differently: it takes trailing
    // whitespace and a bare "0x".
    if (t.empty() || t.back() == ' ' || t.back() == '\n' || t.rfind("0x.", 0) == 0) continue;
    in_addr a{};
    const bool libc = inet_aton(c.text, &a) != 0;
    EXPECT_EQ(plat::ParseIpv4(t, nullptr), libc) << t;
    if (libc) {
      // inet_aton stores the address in network order, so ntohl brings it to the host order of the
      // table.
      EXPECT_EQ(ntohl(a.s_addr), c.value) << t;
    }
  }
}

TEST(Ipv4Test, StopsAtTheViewEndAndRefusesNull) {
  uint32_t v = 0;
  // The parser must stop at the view's length, not at a terminating zero, so the trailing "5" is
  // ignored.
  std::string_view view("1.2.3.45", 7);  // "1.2.3.4"
  EXPECT_TRUE(plat::ParseIpv4(view, &v));
  EXPECT_EQ(v, 0x01020304u);
  // With a length of 8 the zero byte is part of the text and counts as trailing input.
  EXPECT_FALSE(plat::ParseIpv4(std::string_view("1.2.3.4\0", 8), &v));  // an embedded zero trails
  EXPECT_FALSE(plat::ParseIpv4(static_cast<const char*>(nullptr), &v));
}

TEST(Ipv4Test, NumberToTextRoundTrips) {
  EXPECT_EQ(plat::Ipv4ToText(0x7F000001), "127.0.0.1");
  EXPECT_EQ(plat::Ipv4ToText(0), "0.0.0.0");
  EXPECT_EQ(plat::Ipv4ToText(0xFFFFFFFF), "255.255.255.255");
  for (uint32_t v : {0x01020304u, 0xC0A80A01u, 0x0A000001u}) {
    uint32_t back = 0;
    ASSERT_TRUE(plat::ParseIpv4(plat::Ipv4ToText(v), &back));
    EXPECT_EQ(back, v);
  }
}

// The text is the system's own dotted form (inet_ntop) for every octet value in every
// position, next to octets of one, two and three digits.
TEST(Ipv4Test, NumberToTextIsTheSystemsDottedForm) {
  // Example: others 0x5A5A5A5A, shift 8 and octet 7 give 0x5A5A075A. In total, 4 backgrounds × 4
  // positions × 256 octets give 4096 values.
  for (uint32_t others : {0x00000000u, 0x09090909u, 0x5A5A5A5Au, 0xFFFFFFFFu}) {
    for (int shift = 0; shift < 32; shift += 8) {
      for (uint32_t octet = 0; octet < 256; ++octet) {
        const uint32_t v = (others & ~(0xFFu << shift)) | (octet << shift);
        in_addr a{};
        a.s_addr = htonl(v);
        char expected[INET_ADDRSTRLEN] = {0};
        ASSERT_NE(inet_ntop(AF_INET, &a, expected, sizeof expected), nullptr);
        ASSERT_EQ(plat::Ipv4ToText(v), expected) << std::hex << v;
      }
    }
  }
}

// Loopback must come first and appear only there. Every entry must parse and no two may be equal.
TEST(Ipv4Test, OwnAddressesStartWithLoopbackAndParse) {
  const std::vector<std::string> own = plat::OwnIpv4Addresses();
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own[0], "127.0.0.1");
  for (size_t i = 0; i < own.size(); ++i) {
    uint32_t v = 0;
    EXPECT_TRUE(plat::ParseIpv4(own[i], &v)) << own[i];
    if (i > 0) {
      EXPECT_NE(own[i], "127.0.0.1");
    }
    for (size_t j = i + 1; j < own.size(); ++j) EXPECT_NE(own[i], own[j]);
  }
}

}  // namespace
