/*
 * Pins down StringEx behavior by reading its public fields block, capacity, length and data
 * directly, so these tests depend on that layout. Growing operations share a ceiling of 90,000
 * bytes of capacity: past it, appends, assignments and Replace leave the string as it was, while
 * concatenation, construction and Insert produce an empty string. Search and cut positions are
 * 1-based, with 0 meaning not found. Number texts come from a ring of 30 scratch strings shared
 * across calls, so the ring test depends on exact call counts. A destroyed string keeps -1 in
 * capacity and length and ignores later operations.
 */
#include "foundation/StringEx.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <new>
#include <string>
#include <unordered_map>

namespace {

// Passes an explicit length so that zero bytes inside the text stay part of the string.
StringEx Bytes(const char* p, int n) { return StringEx(p, n); }
// Copies through View, which covers all length bytes, so comparisons with std::string also see
// embedded zero bytes.
std::string Text(const StringEx& s) { return std::string(s.View()); }

TEST(StringExTest, ConstructionGivesTheDocumentedStorage) {
  // A default string owns no block, yet c_str still yields an empty text, so callers need not
  // check data for null.
  StringEx none;
  EXPECT_EQ(none.block, nullptr);
  EXPECT_EQ(none.capacity, 0);
  EXPECT_EQ(none.length, 0);
  EXPECT_EQ(none.data, nullptr);
  EXPECT_STREQ(none.c_str(), "");

  StringEx c('x');
  EXPECT_EQ(Text(c), "x");
  // A single character gets capacity 14, the same as Reserve(1) in the policy table below.
  EXPECT_EQ(c.capacity, 14);

  StringEx zero('\0');  // one zero byte, length 1
  // The char constructor stores a zero byte as content, while appending '\0' adds nothing.
  EXPECT_EQ(zero.length, 1);
  EXPECT_EQ(zero.data[0], 0);
  EXPECT_TRUE(zero.IsChar('\0'));

  // The (size, true) constructor follows the Reserve policy, so 126 gives 254. Unlike Reserve(0),
  // which fails, a size of 0 still gets capacity 14. The length stays 0 either way.
  EXPECT_EQ(StringEx(126, true).capacity, 254);
  EXPECT_EQ(StringEx(0, true).capacity, 14);
  EXPECT_EQ(StringEx(126, true).length, 0);

  // A null pointer, an empty text and a zero length all leave data null: empty content takes no
  // block.
  EXPECT_EQ(StringEx(static_cast<const char*>(nullptr)).data, nullptr);
  EXPECT_EQ(StringEx("").data, nullptr);
  EXPECT_EQ(StringEx("abc", 0).data, nullptr);
  EXPECT_EQ(Text(StringEx("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(Text(StringEx(std::string_view("view"))), "view");

  StringEx abc("abc");
  StringEx copy(abc);
  EXPECT_EQ(Text(copy), "abc");
  // A copy has its own buffer, so writes to one never show in the other.
  EXPECT_NE(copy.data, abc.data);
  EXPECT_EQ(StringEx(StringEx()).data, nullptr);

  StringEx moved(std::move(copy));
  EXPECT_EQ(Text(moved), "abc");
  EXPECT_EQ(copy.data, nullptr);  // NOLINT: a moved-from string is empty by contract
  EXPECT_TRUE(copy.IsEmpty());
}

TEST(StringExTest, ReserveFollowsTheCapacityPolicy) {
  struct Case {
    int n;
    bool ok;
    int capacity;
  };
  // Capacity grows in steps of 14, 30, 62 and so on up to 2046, each twice the last plus 2, and is
  // always strictly above the request up to 2045. From 2046 on, the capacity equals the request,
  // up to 90,000. Requests of 0 or below, and above 90,000, fail and take nothing. Example: 13
  // gets 14, 14 gets 30, 2046 gets 2046 and 2047 gets 2047.
  const Case cases[] = {
      {-5, false, 0},      {0, false, 0},        {1, true, 14},        {2, true, 14},
      {13, true, 14},      {14, true, 30},       {29, true, 30},       {30, true, 62},
      {61, true, 62},      {62, true, 126},      {125, true, 126},     {126, true, 254},
      {509, true, 510},    {1021, true, 1022},   {1022, true, 2046},   {2045, true, 2046},
      {2046, true, 2046},  {2047, true, 2047},   {5000, true, 5000},   {90000, true, 90000},
      {90001, false, 0},
  };
  for (const Case& c : cases) {
    StringEx s;
    EXPECT_EQ(s.Reserve(c.n), c.ok) << c.n;
    EXPECT_EQ(s.capacity, c.capacity) << c.n;
    if (c.ok) {
      EXPECT_EQ(s.length, 0);
      // Every fresh block starts out as a terminated empty text.
      EXPECT_EQ(s.data[0], 0);
    }
  }

  // An equal capacity is not enough: Reserve(14) on capacity 14 takes a new block.
  StringEx s;
  ASSERT_TRUE(s.Reserve(1));
  EXPECT_EQ(s.capacity, 14);
  ASSERT_TRUE(s.Reserve(14));
  EXPECT_EQ(s.capacity, 30);
  // Saving the block pointer shows that the next request reuses the block itself, not merely a
  // block of equal size.
  KMemory* before = s.block;
  ASSERT_TRUE(s.Reserve(29));  // capacity 30 > 29: nothing changes
  EXPECT_EQ(s.block, before);

  // keep carries the content over; without it the content goes.
  StringEx k("hello");
  // With keep, the five bytes move into the new 510-byte block. Without keep, the 1022-byte block
  // from Reserve(600) starts empty.
  ASSERT_TRUE(k.Reserve(500, true));
  EXPECT_EQ(Text(k), "hello");
  ASSERT_TRUE(k.Reserve(600, false));
  EXPECT_EQ(k.length, 0);
  EXPECT_STREQ(k.c_str(), "");

  // Refused requests leave the string as it was.
  EXPECT_FALSE(k.Reserve(90001, true));
  // The refused 90,001 leaves in place the 1022 capacity from Reserve(600) and the empty content.
  EXPECT_EQ(k.capacity, 1022);
}

TEST(StringExTest, InitDropsOldStorage) {
  StringEx s("some text");
  // Init first drops the old block. Init(0) then leaves the string empty with null data and still
  // reports success, while Init(40) reserves by the policy, 40 giving 62.
  EXPECT_TRUE(s.Init(0));
  EXPECT_EQ(s.data, nullptr);
  EXPECT_TRUE(s.Init(40));
  EXPECT_EQ(s.capacity, 62);
  EXPECT_EQ(s.length, 0);
}

TEST(StringExTest, AppendsStopAtTheCeiling) {
  // On an empty string, appending n bytes reserves 2n + 4, so the ceiling bites near half of
  // 90,000. For example, 45,000 needs 90,004 and fails, 44,998 needs exactly 90,000 and fits, and
  // 44,999 needs 90,002 and fails.
  const std::string big(45000, 'a');

  StringEx once;
  once += big.c_str();  // needs 2 * 45,000 + 4 bytes of room
  EXPECT_TRUE(once.IsEmpty());
  StringEx justFits;
  justFits += std::string(44998, 'b').c_str();
  EXPECT_EQ(justFits.length, 44998);
  StringEx tooMuch;
  tooMuch += std::string(44999, 'b').c_str();
  EXPECT_TRUE(tooMuch.IsEmpty());

  const std::string step(1000, 'c');
  StringEx grown;
  for (int i = 0; i < 200; ++i) grown += step.c_str();
  // The exact stopping point depends on how each growth is sized, so only bounds are fixed. A
  // failed append adds nothing, so the length stays a multiple of 1,000.
  EXPECT_GE(grown.length, 44999);
  EXPECT_LE(grown.length, 89998);
  EXPECT_EQ(grown.length % 1000, 0);
  const int stopped = grown.length;
  grown += step.c_str();
  EXPECT_EQ(grown.length, stopped);  // every later append of that size fails the same way

  StringEx chars;
  for (int i = 0; i < 100000; ++i) chars += 'x';
  EXPECT_GE(chars.length, 44999);
  EXPECT_LE(chars.length, 89998);
  // Appending single characters stops the same way and keeps the terminating zero after the last
  // byte.
  EXPECT_EQ(chars.data[chars.length], 0);

  // Concatenation: a total of 90,000 bytes or more is empty.
  StringEx half(big.c_str());
  EXPECT_EQ(half.length, 45000);
  // Concatenation judges the total: 45,000 + 45,000 = 90,000 is refused, while 44,999 + 45,000 =
  // 89,999 passes.
  EXPECT_TRUE((half + half).IsEmpty());
  StringEx under(std::string(44999, 'd').c_str());
  EXPECT_EQ((under + half).length, 89999);

  // Construction from a text: longer than 89,998 bytes is empty.
  EXPECT_EQ(StringEx(std::string(89998, 'e').c_str()).length, 89998);
  // A text constructor accepts up to 89,998 bytes; one more byte gives an empty string.
  EXPECT_TRUE(StringEx(std::string(89999, 'e').c_str()).IsEmpty());
}

TEST(StringExTest, AssignmentKeepsTargetWhenTheSourceDoesNotFit) {
  StringEx s("keep");
  s = std::string(89996, 'z').c_str();  // Reserve(90000): fits
  EXPECT_EQ(s.length, 89996);
  s = "keep";
  EXPECT_EQ(Text(s), "keep");
  EXPECT_EQ(s.capacity, 90000);  // assignments never shrink

  StringEx t("keep");
  t = std::string(89997, 'z').c_str();  // would need 90,001
  // This assignment needs 89,997 + 4 = 90,001 bytes of room, so the old text stays rather than
  // being emptied.
  EXPECT_EQ(Text(t), "keep");
  t.Assign(std::string(90001, 'z').c_str(), 90001);
  EXPECT_EQ(Text(t), "keep");
  // A count beyond the text's end does not help: the 90,000-byte text alone is over the limit, and
  // the target keeps its text.
  t.AssignN(std::string(90000, 'z').c_str(), 95000);
  EXPECT_EQ(Text(t), "keep");

  // AssignN copies at most n bytes, while Assign takes the length as given, so "x\0y" keeps all
  // three bytes.
  t.AssignN("abcdef", 3);
  EXPECT_EQ(Text(t), "abc");
  t.Assign("x\0y", 3);
  EXPECT_EQ(t.length, 3);
  t = std::string_view("sv");
  EXPECT_EQ(Text(t), "sv");

  // Empty sources clear but keep the storage.
  char* storage = t.data;
  t = "";
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_EQ(t.data, storage);
  t = "back";
  t = static_cast<const char*>(nullptr);
  EXPECT_TRUE(t.IsEmpty());
  t = "back";
  t = StringEx();
  EXPECT_TRUE(t.IsEmpty());
  t = "back";
  // With AssignN, a leading zero byte yields an empty string, even though the count is 4.
  t.AssignN("\0abc", 4);
  EXPECT_TRUE(t.IsEmpty());
}

// Each step reads from the string it changes. s += s gives 28 bytes, and s.c_str() + 20 then
// points at "ghijklmn" inside s. Assigning from s.c_str() + 14 of the 36 bytes keeps 22. Replacing
// the first "ghijklmn" (at position 7) with those 22 bytes gives 6 + 22 + 8 = 36. Inserting s into
// itself doubles this to 72. SubStringTo with s as the target takes 3 bytes from position 2.
// Replacing "c" with s's own "bcd" gives "b" + "bcd" + "d".
TEST(StringExTest, SelfReferenceIsSafe) {
  StringEx s("abcdefghijklmn");  // 14 bytes, capacity 30
  s = s;
  EXPECT_EQ(Text(s), "abcdefghijklmn");
  s += s;  // must grow while reading its own bytes
  EXPECT_EQ(Text(s), "abcdefghijklmnabcdefghijklmn");
  s += s.c_str() + 20;
  EXPECT_EQ(Text(s), "abcdefghijklmnabcdefghijklmnghijklmn");
  s = s.c_str() + 14;
  EXPECT_EQ(Text(s), "abcdefghijklmnghijklmn");
  s.Replace(StringEx("ghijklmn"), s);
  EXPECT_EQ(Text(s), "abcdefabcdefghijklmnghijklmnghijklmn");
  s.Insert(s, 1);
  EXPECT_EQ(s.length, 72);
  s.SubStringTo(s, 2, 3);
  EXPECT_EQ(Text(s), "bcd");
  s.Replace("c", s.c_str());
  EXPECT_EQ(Text(s), "bbcdd");
}

TEST(StringExTest, AppendForms) {
  StringEx s;
  s += '\0';
  EXPECT_EQ(s.data, nullptr);  // a zero byte appends nothing
  s += 'a';
  EXPECT_EQ(Text(s), "a");
  // The first appended character takes the minimum capacity of 14.
  EXPECT_EQ(s.capacity, 14);
  s += "bc";
  s += StringEx("de");
  s += std::string_view("f");
  // A null text, an empty text and an empty StringEx each add nothing.
  s += static_cast<const char*>(nullptr);
  s += "";
  s += StringEx();
  EXPECT_EQ(Text(s), "abcdef");

  StringEx t;
  t += "xyz";  // 2 * 3 + 4
  // 2 * 3 + 4 = 10, which the policy rounds up to 14.
  EXPECT_EQ(t.capacity, 14);
}

TEST(StringExTest, ConcatenationForms) {
  StringEx abc("abc");
  EXPECT_EQ(Text(abc + "de"), "abcde");
  EXPECT_EQ(Text(abc + static_cast<const char*>(nullptr)), "abc");
  EXPECT_EQ(Text(abc + StringEx()), "abc");
  EXPECT_EQ(Text(abc + std::string_view("!")), "abc!");
  EXPECT_EQ(Text("<" + abc), "<abc");
  EXPECT_TRUE((static_cast<const char*>(nullptr) + abc).IsEmpty());
  EXPECT_EQ(Text("x" + StringEx()), "x");
  EXPECT_TRUE((StringEx() + StringEx()).IsEmpty());
  // Two empty operands give a result without any block.
  EXPECT_EQ((StringEx() + StringEx()).data, nullptr);
  EXPECT_EQ(Text(abc), "abc");  // operands unchanged

  // What callers write.
  StringEx line = "Via: " + abc + ":" + IntToStringEx(5060) + ";branch=" + StringEx("z9");
  // Each + builds a new StringEx. IntToStringEx hands back a string from the shared scratch ring,
  // which is only read here before later conversions reuse it.
  EXPECT_EQ(Text(line), "Via: abc:5060;branch=z9");
}

TEST(StringExTest, ComparisonForms) {
  StringEx empty;
  StringEx cleared("x");
  cleared.Clear();
  StringEx zero("0");
  // Equality looks at content, not at whether a block exists, so a never-filled string equals a
  // cleared one.
  EXPECT_TRUE(empty == cleared);
  EXPECT_TRUE(empty == "");
  EXPECT_TRUE(empty == static_cast<const char*>(nullptr));
  EXPECT_TRUE(empty == std::string_view());
  EXPECT_FALSE(empty == std::string_view("0"));
  EXPECT_TRUE(zero == std::string_view("0"));
  EXPECT_TRUE(zero == "0");
  EXPECT_TRUE("0" == zero);
  EXPECT_FALSE(zero == "00");
  EXPECT_FALSE(zero == empty);
  EXPECT_TRUE(zero != empty);
  EXPECT_TRUE(zero != "1");
  EXPECT_TRUE(StringEx("ab") == StringEx("ab"));
  EXPECT_FALSE(StringEx("ab") == StringEx("aB"));
  EXPECT_FALSE(Bytes("a\0b", 3) == "a");  // the text's length must equal length
  // Ordering is byte-wise with a prefix first, which the std::map test below relies on.
  EXPECT_TRUE(StringEx("a") < StringEx("b"));
  EXPECT_TRUE(StringEx("a") < StringEx("ab"));

  // IsChar('\0') is true for empty content, so it cannot tell an empty string from one holding a
  // single zero byte.
  EXPECT_TRUE(empty.IsChar('\0'));
  EXPECT_FALSE(empty.IsChar('a'));
  EXPECT_TRUE(StringEx("a").IsChar('a'));
  EXPECT_FALSE(StringEx("ab").IsChar('a'));

  StringEx abc("abc");
  // IsAt takes a 1-based position. It gives false for position 0, for a position past the end, for
  // an empty needle, and for a needle that runs past the end.
  EXPECT_TRUE(abc.IsAt("a", 1));
  EXPECT_TRUE(abc.IsAt("bc", 2));
  EXPECT_FALSE(abc.IsAt("bcd", 2));
  EXPECT_FALSE(abc.IsAt("c", 4));
  EXPECT_FALSE(abc.IsAt("a", 0));
  EXPECT_FALSE(abc.IsAt("", 1));
  EXPECT_FALSE(abc.IsAt("abcd", 1));
}

TEST(StringExTest, SearchResults) {
  const StringEx abc("abc");
  const StringEx mixed("Hello WORLD hello");
  const StringEx withZero = Bytes("ab\0cd", 5);
  const StringEx empty;
  struct Case {
    const char* name;
    int got;
    int want;
  };
  // Pos and its variants return 1-based positions and 0 when nothing is found. Pos finds an empty
  // needle at 1 in non-empty content, but never in empty content, and PosI never finds it. Text
  // searches end at the first zero byte in the string, while PosChar scans the whole length.
  // PosIFrom treats a start of 0 like 1 and finds nothing from a start past the length.
  const Case cases[] = {
      {"Pos empty text", abc.Pos(""), 1},
      {"Pos null text", abc.Pos(static_cast<const char*>(nullptr)), 0},
      {"Pos in empty string", empty.Pos(""), 0},
      {"Pos last", abc.Pos("c"), 3},
      {"Pos longer needle", abc.Pos("abcd"), 0},
      {"Pos case", mixed.Pos("hello"), 13},
      {"Pos StringEx", mixed.Pos(StringEx("WORLD")), 7},
      {"Pos empty StringEx", abc.Pos(StringEx()), 0},
      {"Pos wide text", StringEx("a0").Pos(std::string_view("0")), 2},
      {"PosI empty text", abc.PosI(""), 0},
      {"PosI", mixed.PosI("world"), 7},
      {"PosI StringEx", mixed.PosI(StringEx("HELLO")), 1},
      {"PosI longer needle", abc.PosI("ABCD"), 0},
      {"PosIFrom", mixed.PosIFrom(StringEx("hello"), 2), 13},
      {"PosIFrom start 0", mixed.PosIFrom(StringEx("hello"), 0), 1},
      {"PosIFrom length+1", abc.PosIFrom(StringEx("c"), 4), 0},
      {"PosIFrom beyond", abc.PosIFrom(StringEx("c"), 9), 0},
      {"PosIFrom at end", abc.PosIFrom(StringEx("C"), 3), 3},
      {"PosChar", abc.PosChar('b'), 2},
      {"PosChar absent", abc.PosChar('z'), 0},
      {"PosChar past zero byte", withZero.PosChar('d'), 5},
      {"Pos stops at zero byte", withZero.Pos("cd"), 0},
      {"PosI stops at zero byte", withZero.PosI("CD"), 0},
      {"Pos before zero byte", withZero.Pos("b"), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // StrIStr returns a pointer into the haystack, or null. An empty needle gives null, and case
  // folding covers only ASCII letters.
  const char* h = "aaB Hello";
  EXPECT_EQ(StrIStr(h, "AB"), h + 1);
  EXPECT_EQ(StrIStr(h, "hello"), h + 4);
  EXPECT_EQ(StrIStr(h, ""), nullptr);
  EXPECT_EQ(StrIStr("ab", "abc"), nullptr);
  EXPECT_EQ(StrIStr("\xC4", "\xE4"), nullptr);  // ASCII letters only
}

TEST(StringExTest, CuttingParts) {
  struct Case {
    int start;
    int count;
    const char* keepSub;
    const char* subString;
    const char* subStringTo;
  };
  // Positions are 1-based. KeepSub and SubStringTo treat a start below 1 as 1, while SubString
  // returns empty for it. A count past the end is cut at the end. The source never changes, and
  // SubStringTo overwrites the target's previous text.
  const Case cases[] = {
      {1, 10, "abc", "abc", "abc"}, {0, 2, "ab", "", "ab"},    {1, 2, "ab", "ab", "ab"},
      {2, 1, "b", "b", "b"},        {2, 99, "bc", "bc", "bc"}, {3, 1, "c", "c", "c"},
      {4, 1, "", "", ""},           {2, 0, "", "", ""},        {-3, 1, "a", "", "a"},
      {1, 3, "abc", "abc", "abc"},
  };
  for (const Case& c : cases) {
    StringEx k("abc");
    k.KeepSub(c.start, c.count);
    EXPECT_EQ(Text(k), c.keepSub) << c.start << "," << c.count;
    const StringEx src("abc");
    EXPECT_EQ(Text(src.SubString(c.start, c.count)), c.subString) << c.start << "," << c.count;
    StringEx out("previous");
    src.SubStringTo(out, c.start, c.count);
    EXPECT_EQ(Text(out), c.subStringTo) << c.start << "," << c.count;
    EXPECT_EQ(Text(src), "abc");
  }
  StringEx small;
  // Taking 200 of 300 bytes into an empty target makes the target grow as needed.
  StringEx(std::string(300, 'q').c_str()).SubStringTo(small, 1, 200);
  EXPECT_EQ(small.length, 200);

  struct CharCase {
    const char* text;
    char c;
    const char* truncated;
    const char* dropped;
  };
  // Both cut at the first hit: TruncateAtChar keeps what comes before it, DropThroughChar what
  // follows it. Without a hit, both leave the text as it was.
  const CharCase charCases[] = {
      {"user@host", '@', "user", "host"},
      {"nohit", '@', "nohit", "nohit"},
      {"@lead", '@', "", "lead"},
      {"trail@", '@', "trail", ""},
      {"a;b;c", ';', "a", "b;c"},
  };
  for (const CharCase& c : charCases) {
    StringEx t(c.text);
    t.TruncateAtChar(c.c);
    EXPECT_EQ(Text(t), c.truncated) << c.text;
    StringEx d(c.text);
    d.DropThroughChar(c.c);
    EXPECT_EQ(Text(d), c.dropped) << c.text;
  }

  StringEx m("Header: To: <sip:x>");
  // DropThrough finds its mark regardless of case and keeps what follows the first hit. A mark at
  // the very end leaves nothing, and a missing mark changes nothing.
  m.DropThrough("to:");
  EXPECT_EQ(Text(m), " <sip:x>");
  StringEx end("abc MARK");
  end.DropThrough("mark");
  EXPECT_TRUE(end.IsEmpty());
  StringEx absent("abc");
  absent.DropThrough("zz");
  EXPECT_EQ(Text(absent), "abc");
  StringEx longTail(("M" + std::string(5000, 't')).c_str());
  longTail.DropThrough("m");
  // After the mark, 5,000 bytes follow, yet the result holds only 3,500 of them.
  EXPECT_EQ(longTail.length, 3500);
}

TEST(StringExTest, TrimAndCase) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Trim removes spaces, tabs, CR, LF, zero bytes and 0x1F from both ends. It keeps bytes of 0x80
  // and above, such as 0xA0 and 0xC8, and keeps the terminating zero in place.
  const Case cases[] = {
      {"\r\n \t\r\n", ""},
      {"  a b \r\n", "a b"},
      {"abc", "abc"},
      {std::string("\0x\x1f", 3), "x"},
      {"\xC8" "a\xC8", "\xC8" "a\xC8"},
      {" \xA0 ", "\xA0"},
  };
  for (const Case& c : cases) {
    StringEx s(c.in);
    s.Trim();
    EXPECT_EQ(Text(s), c.out);
    EXPECT_EQ(s.data[s.length], 0);
    // Trimmed gives the same result as a new string and leaves its operand alone.
    EXPECT_EQ(Text(StringEx(c.in).Trimmed()), c.out);
  }

  // Case changes touch only ASCII letters, so 0xC4 and 0xE4 pass through. LowerCase and UpperCase
  // return copies, while ToLower changes the string in place.
  StringEx mixed("AbC-z\xC4\xE4");
  EXPECT_EQ(Text(mixed.LowerCase()), "abc-z\xC4\xE4");
  EXPECT_EQ(Text(mixed.UpperCase()), "ABC-Z\xC4\xE4");
  EXPECT_EQ(Text(mixed), "AbC-z\xC4\xE4");
  mixed.ToLower();
  EXPECT_EQ(Text(mixed), "abc-z\xC4\xE4");
  EXPECT_TRUE(StringEx().LowerCase().IsEmpty());
  // All 256 byte values are checked: only A–Z and a–z move, each by 32.
  for (int i = 0; i < 256; ++i) {
    bool upper = i >= 'A' && i <= 'Z';
    bool lower = i >= 'a' && i <= 'z';
    EXPECT_EQ(LowerCaseByte(static_cast<unsigned char>(i)), upper ? i + 32 : i);
    EXPECT_EQ(UpperCaseByte(static_cast<unsigned char>(i)), lower ? i - 32 : i);
  }
}

TEST(StringExTest, InsertPositions) {
  struct Case {
    int pos;
    const char* out;
  };
  // Insert positions are 1-based. Positions 0 and 1 both put the text in front, a position past
  // the end appends, and a negative one changes nothing.
  const Case cases[] = {{-1, "abc"}, {0, "Xabc"}, {1, "Xabc"},
                        {2, "aXbc"}, {3, "abXc"}, {4, "abcX"}, {99, "abcX"}};
  for (const Case& c : cases) {
    StringEx s("abc");
    s.Insert(StringEx("X"), c.pos);
    EXPECT_EQ(Text(s), c.out) << c.pos;
  }
  StringEx s("abc");
  // Inserting an empty string changes nothing, and an empty target accepts an insert at 0.
  s.Insert(StringEx(), 1);
  EXPECT_EQ(Text(s), "abc");
  StringEx e;
  e.Insert(StringEx("X"), 0);
  EXPECT_EQ(Text(e), "X");

  // The result goes through '+': 90,000 bytes or more leaves the string empty.
  StringEx big(std::string(45000, 'a').c_str());
  // 45,000 + 45,000 = 90,000 reaches the ceiling, so the string comes out empty rather than
  // unchanged.
  big.Insert(big, 1);
  EXPECT_TRUE(big.IsEmpty());
}

TEST(StringExTest, ReplaceFirstOccurrence) {
  struct Case {
    const char* in;
    const char* what;
    const char* with;
    bool caseSensitive;
    bool ok;
    const char* out;
  };
  // Replace changes only the first occurrence. It returns false and leaves the text alone when the
  // needle is empty, when it is absent, or when the text is empty. With caseSensitive false, VIA
  // matches Via. The text and StringEx overloads must agree on every row.
  const Case cases[] = {
      {"a=1;b=1", "1", "22", true, true, "a=22;b=1"},
      {"a=1;b=1", "=1", "", true, true, "a;b=1"},
      {"Via: x", "VIA", "Via", true, false, "Via: x"},
      {"Via: x", "VIA", "V", false, true, "V: x"},
      {"abc", "abc", "a much longer replacement text", true, true,
       "a much longer replacement text"},
      {"abc", "", "x", true, false, "abc"},
      {"", "a", "x", true, false, ""},
  };
  for (const Case& c : cases) {
    StringEx s(c.in);
    EXPECT_EQ(s.Replace(c.what, c.with, c.caseSensitive), c.ok) << c.in;
    EXPECT_EQ(Text(s), c.out) << c.in;
    StringEx t(c.in);
    EXPECT_EQ(t.Replace(StringEx(c.what), StringEx(c.with), c.caseSensitive), c.ok) << c.in;
    EXPECT_EQ(Text(t), c.out) << c.in;
  }

  // A needle with a zero byte is searched (and replaced) up to that byte.
  StringEx z("xab");
  EXPECT_TRUE(z.Replace(Bytes("a\0zzzzz", 7), StringEx("Q")));
  // Only the single byte before the zero is matched and replaced.
  EXPECT_EQ(Text(z), "xQb");

  // Growth past the ceiling: false and unchanged.
  StringEx big(std::string(89000, 'a').c_str());
  const std::string longWith(2000, 'b');
  // One replacement would give 89,000 − 1 + 2,000 = 90,999 bytes, past the ceiling, so Replace
  // reports false and no 'b' appears.
  EXPECT_FALSE(big.Replace("a", longWith.c_str()));
  EXPECT_EQ(big.length, 89000);
  EXPECT_EQ(big.PosChar('b'), 0);
}

TEST(StringExTest, SetIntWritesDecimal) {
  StringEx s("abc");
  // SetInt replaces the old text with the decimal form and leaves at least 70 bytes of room.
  // INT_MIN prints in full, and a string without a block gets one.
  s.SetInt(-123);
  EXPECT_EQ(Text(s), "-123");
  EXPECT_GE(s.capacity, 70);
  s.SetInt(INT_MIN);
  EXPECT_EQ(Text(s), "-2147483648");
  StringEx none;
  none.SetInt(0);
  EXPECT_EQ(Text(none), "0");
}

TEST(StringExTest, ToIntReadsLikeTheSystem) {
  struct Case {
    std::string text;
    int want;
  };
  // ToInt skips leading blanks and a leading zero byte, takes one optional sign and then digits up
  // to the first other byte, and returns the default -1 when no digit comes. In this table a ':'
  // or '<:' before the digits is skipped, while letters are not. Values beyond 32 bits wrap:
  // 4,294,967,297 gives 1, and 2,147,483,648 gives INT_MIN.
  const Case cases[] = {
      {"  -42abc", -42}, {"x42", -1},  {":7>", 7},          {"<sip:7>", -1},
      {"-", -1},         {"", -1},     {"+5", 5},           {"--5", -1},
      {"-a5", -1},       {"12-3", 12}, {" 7 8", 7},         {"Expires: 60", -1},
      {"<:60>", 60},     {"0", 0},     {"4294967297", 1},   {"2147483648", INT_MIN},
      {"-2147483648", INT_MIN},        {std::string("\0" "5", 2), 5},
  };
  for (const Case& c : cases) EXPECT_EQ(StringEx(c.text).ToInt(-1), c.want) << c.text;
}

TEST(StringExTest, ParseIntAndParseLong) {
  struct Case {
    const char* text;
    int want;
  };
  // ParseInt and ParseLong must agree on every row. Out-of-range values clamp to INT_MAX and
  // INT_MIN instead of wrapping, and text after the digits is ignored. The default 5 comes back
  // for empty text, letters, "-0" and "0x1".
  const Case cases[] = {
      {"0", 0},           {" 0 ", 0},     {" 00 ", 0},          {"", 5},
      {"abc", 5},         {"12abc", 12},  {"-0", 5},            {"0x1", 5},
      {" -12", -12},      {"+7", 7},      {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},          {"2147483647", INT_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StringEx(c.text).ParseInt(5), c.want) << c.text;
    EXPECT_EQ(StringEx(c.text).ParseLong(5), c.want) << c.text;
  }
}

TEST(StringExTest, ToAnsiStopsAtTheFirstZeroByte) {
  // ToAnsi and ToUnicode copy only up to the first zero byte, so a leading zero gives an empty
  // result.
  EXPECT_EQ(StringEx("abc").ToAnsi(), "abc");
  EXPECT_EQ(Bytes("ab\0c", 4).ToAnsi(), "ab");
  EXPECT_EQ(Bytes("\0c", 2).ToUnicode(), "");
  EXPECT_EQ(StringEx().ToAnsi(), "");
}

TEST(StringExTest, NumberTextsComeFromARingOf30) {
  // Conversions hand out references into a ring of 30 scratch strings. If 1 takes slot k, the 29
  // conversions of 2 to 30 fill the other slots. So 31 lands on slot k again and overwrites the
  // text the caller still holds.
  const StringEx& first = IntToStringEx(1);
  EXPECT_EQ(Text(first), "1");
  for (int i = 2; i <= 30; ++i) IntToStringEx(i);
  EXPECT_EQ(Text(first), "1");  // the 30th conversion used another string
  const StringEx& thirtyFirst = IntToStringEx(31);
  EXPECT_EQ(&thirtyFirst, &first);
  EXPECT_EQ(Text(first), "31");

  EXPECT_EQ(Text(IntToStringEx(INT_MIN)), "-2147483648");
  EXPECT_EQ(Text(UIntToStringEx(4294967295u)), "4294967295");
  EXPECT_EQ(Text(LongToStringEx(-7L)), "-7");
  EXPECT_EQ(Text(ULongToStringEx(18446744073709551615ul)), "18446744073709551615");
  EXPECT_EQ(Text(Int64ToStringEx(INT64_MIN)), "-9223372036854775808");
  // A ring string reports capacity 254 after a conversion.
  EXPECT_EQ(IntToStringEx(0).capacity, 254);

  // A scratch string whose storage was moved away gets room again.
  StringEx stolen;
  // ScratchStringEx draws from the same ring. The string from the 30th call is moved out, leaving
  // that slot without a block. Twenty-nine conversions later the ring returns to that slot, and
  // IntToStringEx must take room again before writing.
  for (int i = 0; i < 30; ++i) {
    StringEx& s = ScratchStringEx();
    if (i == 29) stolen = std::move(s);
  }
  for (int i = 0; i < 29; ++i) IntToStringEx(i);
  EXPECT_EQ(Text(IntToStringEx(12345)), "12345");
}

TEST(StringExTest, DestroyedStringStaysDestroyed) {
  // Placement new into raw bytes lets the test read the fields after the destructor has run. After
  // destruction, capacity and length are -1 and both pointers are null. Reserve then fails,
  // queries read as empty, and appends, assignments and SetInt leave the fields as they are.
  alignas(StringEx) unsigned char raw[sizeof(StringEx)];
  StringEx* s = new (raw) StringEx("abc");
  s->~StringEx();
  EXPECT_EQ(s->capacity, -1);
  EXPECT_EQ(s->length, -1);
  EXPECT_EQ(s->data, nullptr);
  EXPECT_EQ(s->block, nullptr);

  EXPECT_FALSE(s->Reserve(10));
  EXPECT_TRUE(s->IsEmpty());
  EXPECT_EQ(s->Length(), 0);
  EXPECT_EQ(s->Pos(""), 0);
  EXPECT_TRUE(*s == "");
  *s += "more";
  *s += 'c';
  *s = "assign";
  s->SetInt(5);
  EXPECT_EQ(s->capacity, -1);
  EXPECT_EQ(s->data, nullptr);
  s->~StringEx();  // harmless
  EXPECT_EQ(s->capacity, -1);
}

TEST(StringExTest, WorksInStandardContainers) {
  // StringEx serves as a key in unordered_map and in map, compares with std::string, and swaps.
  std::unordered_map<StringEx, int> byKey;
  byKey[StringEx("call-1")] = 1;
  byKey[StringEx("call-2")] = 2;
  EXPECT_EQ(byKey.at(StringEx("call-2")), 2);
  std::map<StringEx, int> ordered{{StringEx("b"), 2}, {StringEx("a"), 1}};
  EXPECT_EQ(Text(ordered.begin()->first), "a");
  std::string text("abc");
  StringEx fromStd(text);
  EXPECT_TRUE(fromStd == text);
  StringEx s1("x");
  StringEx s2 = s1;
  s2.Swap(s1);
  EXPECT_EQ(Text(s1), "x");
}

}  // namespace
