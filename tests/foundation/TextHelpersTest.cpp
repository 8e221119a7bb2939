/*
 * Exercises the Common helpers: wrap-safe 32-bit tick deadlines; texts for durations, bit rates,
 * floats and enumerations; text extraction and rewriting; IPv4 parsing; the own-address list with
 * client and server address checks; and a few process helpers. Time comes from a FakeClock whose
 * 64-bit value the tick functions see through its low 32 bits while a FakeClock::Scope is alive,
 * so deadlines can sit just before 2^32. Address tests read process-wide settings through Cfg()
 * and a shared own-address list, and the AddressSettingsTest fixture resets both before and after
 * each test. One threaded test runs readers against a writer that keeps extending and clearing the
 * list.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "foundation/Common.h"
#include "foundation/StringEx.h"
#include "foundation/TStringListEx.h"
#include "platform/Socket.h"
#include "support/FakeClock.h"

namespace {

// Copies the full view, so both length and zero bytes count in comparisons.
std::string S(const StringEx& s) { return std::string(s.View()); }

// At 2^32 the fake clock's 64-bit time wraps the 32-bit tick, so k2p32 + 7 reads as tick 7.
constexpr uint64_t k2p32 = 0x100000000ull;
// A quarter of the tick range, 2^30. Near the wrap, TickPassed judges a deadline by the quarter it
// falls in.
constexpr uint32_t kQuarter = 1u << 30;

// ------------------------------------------------------------------------------------------
// Ticks

struct PassedCase {
  // now is the fake clock's 64-bit time; deadline is the 32-bit tick being tested.
  uint64_t now;
  uint32_t deadline;
  bool passed;
};

TEST(TicksTest, TickPassedTable) {
  // A deadline has passed only when it is strictly before the tick. Near the wrap, a deadline in
  // the last quarter counts as passed while the tick is in the first quarter, since it was set
  // before the wrap: tick 256 with deadline 2^32 − 256 has passed. From the second quarter on, the
  // same deadline is an ordinary future one. A deadline of 3 · 2^30 − 1 lies in the third quarter
  // and stays in the future.
  const PassedCase cases[] = {
      {5000, 0, true},
      {5000, 4999, true},
      {5000, 5000, false},                     // equal to now: not yet
      {5000, 5001, false},
      {256, static_cast<uint32_t>(k2p32 - 256), true},          // set before the wrap
      {k2p32 - 512, static_cast<uint32_t>(k2p32 - 256), false},
      {kQuarter - 1, 3u * kQuarter, true},     // first quarter, last-quarter deadline
      {kQuarter, 3u * kQuarter, false},        // second quarter: an honest future deadline
      {kQuarter - 1, 3u * kQuarter - 1, false},
  };
  for (const PassedCase& c : cases) {
    // The Scope routes the tick functions to this clock until the end of the loop body.
    qentest::FakeClock clock(c.now);
    qentest::FakeClock::Scope scope(clock);
    EXPECT_EQ(Common::TickPassed(c.deadline), c.passed) << c.now << " " << c.deadline;
  }
}

struct AfterCase {
  uint64_t now;
  uint32_t ms;
  uint32_t result;
};

TEST(TicksTest, TickAfterNeverWraps) {
  // TickAfter adds ms when the sum stays below 2^32. Otherwise it adds the largest power of two
  // that still fits, or nothing when none does, so the deadline never wraps to a small value.
  // Example: at 2^32 − 256, 255 ticks are left; 1000 and 256 do not fit but 128 does, giving 2^32
  // − 128. At 2^32 − 1000, the step is 512.
  const AfterCase cases[] = {
      {1000, 500, 1500},
      {k2p32 - 256, 1000, static_cast<uint32_t>(k2p32 - 128)},  // largest power-of-two step
      {k2p32 - 256, 200, static_cast<uint32_t>(k2p32 - 56)},    // fits: plain sum
      {k2p32 - 1, 1000, static_cast<uint32_t>(k2p32 - 1)},      // no step fits
      {1000, 0, 1000},
      {k2p32 - 1000, 0xFFFFFFFFu, static_cast<uint32_t>(k2p32 - 1000 + 512)},
  };
  for (const AfterCase& c : cases) {
    qentest::FakeClock clock(c.now);
    qentest::FakeClock::Scope scope(clock);
    const uint32_t d = Common::TickAfter(c.ms);
    EXPECT_EQ(d, c.result) << c.now << " + " << c.ms;
    EXPECT_GE(d, static_cast<uint32_t>(c.now));  // never a small wrapped value
  }
}

TEST(TicksTest, DeadlineMadeNearTheWrapPassesAfterIt) {
  // Starting 300 ticks before the wrap, 1000 does not fit but 256 does, so the deadline is 2^32 −
  // 44. After 1000 ms the tick is 700, in the first quarter, while the deadline is in the last, so
  // TickPassed counts it as reached.
  qentest::FakeClock clock(k2p32 - 300);
  qentest::FakeClock::Scope scope(clock);
  const uint32_t d = Common::TickAfter(1000);
  EXPECT_FALSE(Common::TickPassed(d));
  clock.Advance(1000);  // the counter wrapped
  EXPECT_TRUE(Common::TickPassed(d));
}

TEST(TicksTest, ElapsedTextJudgesTheAgeAcrossTheWrap) {
  // ElapsedText takes the wrapped difference: at tick 50, a start of 2^32 − 100 is 150 ms old. A
  // start of 0 means nothing started and gives "no". A start ahead of the tick, or an end before
  // the start, gives "unknown". The two-argument form measures 60,999 − 1,000 = 59,999 ms and
  // shows whole seconds.
  qentest::FakeClock clock(k2p32 + 50);
  qentest::FakeClock::Scope scope(clock);
  EXPECT_EQ(S(Common::ElapsedText(static_cast<uint32_t>(k2p32 - 100))), "150 milliseconds");
  EXPECT_EQ(S(Common::ElapsedText(0)), "no");
  EXPECT_EQ(S(Common::ElapsedText(60)), "unknown");  // lies ahead
  EXPECT_EQ(S(Common::ElapsedText(1000, 60999)), "59 seconds");
  EXPECT_EQ(S(Common::ElapsedText(2000, 1000)), "unknown");
}

// ------------------------------------------------------------------------------------------
// Texts of numbers and durations

TEST(TextsTest, DurationTextTable) {
  // Units switch at 5 seconds, 1 minute, 200 minutes and 60 hours, and every value is cut down
  // rather than rounded. For example, 12,000,000 ms is 3.3 hours, shown as 3. The unit is singular
  // only for 0 and 1 millisecond and for 1 minute.
  const struct {
    uint32_t ms;
    const char* text;
  } cases[] = {
      {0, "0 millisecond"},          {1, "1 millisecond"},
      {2, "2 milliseconds"},         {1999, "1999 milliseconds"},
      {4999, "4999 milliseconds"},   {5000, "5 seconds"},
      {59999, "59 seconds"},         {60000, "1 minute"},
      {119999, "1 minute"},          {120000, "2 minutes"},
      {11999999, "199 minutes"},     {12000000, "3 hours"},
      {215999999, "59 hours"},       {216000000, "2 days"},
      {0xFFFFFFFFu, "49 days"},
  };
  for (const auto& c : cases) EXPECT_EQ(S(Common::DurationText(c.ms)), c.text) << c.ms;
}

TEST(TextsTest, BitRateTextTable) {
  // Rates use whole seconds of elapsed time and unit steps of 1024. For example, 1,000,000 bytes
  // in 1 s is 8,000,000 bits, 7.6 mbits, shown as 7. Under one second the rate is unknown, and
  // 1,999 ms counts as 1 s, so 131,072 bytes make 1 mbits there but 512 kbits over 2 s. No bytes,
  // or under one byte per second, prints "0 bytes". The 32-bit maximum in 1 s still yields 31
  // gbits.
  const struct {
    uint32_t ms;
    uint32_t bytes;
    const char* text;
  } cases[] = {
      {999, 10000, "unknown"},
      {0, 10000, "unknown"},
      {1000, 1000000, "7 mbits"},
      {5000, 0, "0 bytes"},
      {1000, 127, "1016 bits"},
      {1000, 128, "1 kbits"},
      {1999, 131072, "1 mbits"},             // whole seconds: 1
      {2000, 131072, "512 kbits"},
      {1000, 0xFFFFFFFFu, "31 gbits"},
      {3000, 2, "0 bytes"},                  // below one byte per second
  };
  for (const auto& c : cases) {
    EXPECT_EQ(S(Common::BitRateText(c.ms, c.bytes)), c.text) << c.ms << " " << c.bytes;
  }
  // The start lies 1,500 ticks before the wrap and the tick is 500 after it, so 2 s have elapsed;
  // 512 bytes is 4,096 bits, or 2,048 per second, shown as 2 kbits.
  qentest::FakeClock clock(k2p32 + 500);  // start before the wrap, 2 s ago
  qentest::FakeClock::Scope scope(clock);
  EXPECT_EQ(S(Common::RateText(static_cast<uint32_t>(k2p32 - 1500), 512)), "2 kbits");
}

TEST(TextsTest, FloatToStrExTable) {
  // FloatToStrEx rounds half away from zero to the given decimals, where 0 means no fixed count.
  // It keeps at most 15 significant digits and drops trailing zeros and a bare point. Values from
  // 1E15 up use E notation, and values below 1E-4 do so with decimals 0, while -1.25e-7 with 20
  // decimals prints plainly. A zero result never keeps its sign, as -0.0 and -0.004 show.
  const struct {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {2.50, 2, "2.5"},        {3.0, 1, "3"},          {0.25, 0, "0.25"},
      {100.0, 0, "100"},       {100.0, 2, "100"},      {10.0, 1, "10"},
      {-0.5, 2, "-0.5"},       {1234.5678, 2, "1234.57"},
      {0.0, 0, "0"},           {0.0, 3, "0"},          {1.0 / 3.0, 0, "0.333333333333333"},
      {0.1 + 0.2, 20, "0.3"},  // 15 significant digits, then trailing zeros go
      {1e20, 0, "1E20"},       {2.5e20, 0, "2.5E20"},  {1.5e-10, 0, "1.5E-10"},
      {1e-5, 0, "1E-5"},       {1e-4, 0, "0.0001"},    {1e30, 0, "1E30"},
      {1e15, 2, "1E15"},       {-1.25e-7, 20, "-0.000000125"},
      {0.125, 2, "0.13"},      // half away from zero
      {-0.125, 2, "-0.13"},    {9.995, 2, "10"},       {0.0049, 2, "0"},
      {99.96, 1, "100"},       {-0.0, 0, "0"},         {5e-7, 6, "0.000001"},
      {123456789012.345, 5, "123456789012.345"}, {-0.004, 2, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(S(Common::FloatToStrEx(c.value, c.decimals)), c.text) << c.value << " " << c.decimals;
  }
}

TEST(TextsTest, EnumerationTexts) {
  // Each lookup maps an in-range code to its name and any other value, negative ones included, to
  // "Unknown", or "UNKNOWN" for SIP states, where 11 is the last named state.
  EXPECT_EQ(S(Common::ServerStatusText(0)), "Disabled");
  EXPECT_EQ(S(Common::ServerStatusText(5)), "Best");
  EXPECT_EQ(S(Common::ServerStatusText(6)), "Unknown");
  EXPECT_EQ(S(Common::ServerStatusText(-1)), "Unknown");
  EXPECT_EQ(S(Common::KeepTransText(1)), "Maybe");
  EXPECT_EQ(S(Common::KeepTransText(3)), "Unknown");
  EXPECT_EQ(S(Common::ServerLoadText(3)), "VeryHigh");
  EXPECT_EQ(S(Common::ServerLoadText(5)), "Unknown");
  EXPECT_EQ(S(Common::TransactionKindText(0)), "Newunknown");
  EXPECT_EQ(S(Common::TransactionKindText(5)), "CallDisconnected");
  EXPECT_EQ(S(Common::TransactionKindText(6)), "Unknown");
  EXPECT_EQ(S(Common::SipStateText(3)), "DISCONNECT");
  EXPECT_EQ(S(Common::SipStateText(11)), "MAX");
  EXPECT_EQ(S(Common::SipStateText(12)), "UNKNOWN");
  // ObjInfo and NoInfoTag append the number to a fixed prefix. NoInfoTag is reachable both
  // unqualified and through Common.
  EXPECT_EQ(S(Common::ObjInfo(54554)), "Common_54554");
  EXPECT_EQ(S(NoInfoTag(7)), "noinfo_7");
  EXPECT_EQ(S(Common::NoInfoTag(-3)), "noinfo_-3");
}

// ------------------------------------------------------------------------------------------
// Extraction and rewriting of text

TEST(TextRewriteTest, ExtractValueMayWriteIntoItsInput) {
  // ExtractValue searches for the start mark regardless of case, then searches for the end mark
  // only after it, and writes what lies between. Passing the same string as output and input
  // works. No match, a start mark at the very end, or an end mark right behind the start mark give
  // an empty output.
  StringEx text("To: sip:1001@host\r\n");
  Common::ExtractValue(text, text, StringEx(" sip:"), StringEx("@"));
  EXPECT_EQ(S(text), "1001");
  StringEx out;
  Common::ExtractValue(out, StringEx("To: <sip:1001@host>"), StringEx(" sip:"), StringEx("@"));
  EXPECT_EQ(S(out), "");  // no blank in front of the scheme
  Common::ExtractValue(out, StringEx("a sip:@h"), StringEx(" sip:"), StringEx("@"));
  EXPECT_EQ(S(out), "");  // end mark right after the start mark
  Common::ExtractValue(out, StringEx("x sip:"), StringEx(" sip:"), StringEx("@"));
  EXPECT_EQ(S(out), "");  // start mark ends the text
  Common::ExtractValue(out, StringEx("A @ b sip:12@h"), StringEx(" SIP:"), StringEx("@"));
  EXPECT_EQ(S(out), "12");  // the end mark is searched after the start mark
}

struct RewriteCase {
  const char* text;
  const char* what;
  const char* with;
  std::string result;
};

TEST(TextRewriteTest, StrRevriteSimpleTable) {
  // StrRevriteSimple replaces every occurrence regardless of case and does not rescan inserted
  // text, so replacing a with ab in aXa gives abXab. An empty needle or an empty text returns the
  // text unchanged.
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

TEST(TextRewriteTest, StrRevriteSimpleStopsAt999AndAtTheCeiling) {
  // Only the first 999 occurrences are replaced, so 1,200 a's become 999 b's followed by 201 a's.
  const std::string many(1200, 'a');
  const StringEx r = Common::StrRevriteSimple(StringEx(many), StringEx("a"), StringEx("b"));
  EXPECT_EQ(S(r), std::string(999, 'b') + std::string(201, 'a'));

  const std::string big(900, 'x');
  // 900 replacements of 1 byte by 100 give 90,000 bytes, which reaches the StringEx ceiling, so
  // the result is empty.
  const StringEx huge = Common::StrRevriteSimple(StringEx(big), StringEx("x"),
                                                 StringEx(std::string(100, 'y')));
  EXPECT_TRUE(huge.IsEmpty());  // would exceed the string ceiling
}

// ------------------------------------------------------------------------------------------
// Addresses

struct IpCase {
  // Each row states what IsValidIp and IsPrivateIp must answer for the same text.
  const char* ip;
  bool valid;
  bool priv;
};

TEST(AddressesTest, ValidAndPrivateTable) {
  const IpCase cases[] = {
      {"1.2.3.4", true, false},
      {"10.20.3", true, true},             // short form accepted
      {"1.2.3", false, false},             // shorter than 6 bytes
      {"0.0.0.0", false, true},
      {"0.1.2.3", false, true},
      {"00.1.2.3", false, true},           // parsed first octet 0
      {"9.8.7.6", false, false},
      {"011.010.07.06", false, false},     // 9.8.7.6 in octal
      {"255.255.255.255", false, false},
      {"0xff.255.255.255", false, false},  // broadcast spelled otherwise
      {"1.2.3.4.5.6.7.8.9", false, false}, // 17 bytes
      {"123.123.123.123x", false, false},
      {"1.2.3.4 ", false, false},
      {"123456", false, true},             // no dot; its value 0.1.226.64 counts as private
      {"172.15.0.1", true, false},
      {"172.16.0.1", true, true},
      {"172.31.255.255", true, true},
      {"172.32.0.1", true, false},
      {"172.3.0.1", true, false},
      {"4.3.2.10", true, true},            // a text prefix like the others
      {"192.168.1.1", true, true},
      {"192.169.1.1", true, false},
      {"169.254.9.9", true, true},
      {"127.0.0.2", true, true},
      {"0177.0.0.1", true, true},          // loopback in octal
      {"0x7f.1", true, true},
      {"0xC0A80101", false, true},         // 192.168.1.1, no dot: not valid, but private
  };
  for (const IpCase& c : cases) {
    EXPECT_EQ(Common::IsValidIp(StringEx(c.ip)), c.valid) << c.ip;
    EXPECT_EQ(Common::IsPrivateIp(StringEx(c.ip)), c.priv) << c.ip;
  }
}

// Settings and the own-address list are process-wide: each test sets what it reads and
// restores the defaults.
class AddressSettingsTest : public ::testing::Test {
 protected:
  // Resetting in both SetUp and TearDown means no test sees settings or own addresses left behind
  // by another.
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Restores empty localip and bindip, deny level 0, full server address checks and an empty
  // server key list, then drops the own-address list.
  static void Reset() {
    Cfg().localip.Set("");
    Cfg().bindip.Set("");
    Cfg().denyclientip = 0;
    Cfg().checkfullserveraddr = 1;
    Cfg().ServerKeys.Set(std::make_shared<const TStringListEx>());
    Common::ClearOwnAddresses();
  }
  // Builds a fresh list and replaces the whole server key list with it.
  static void SetServerKeys(std::initializer_list<const char*> keys) {
    auto list = std::make_shared<TStringListEx>();
    for (const char* k : keys) list->Add(StringEx(k));
    Cfg().ServerKeys.Set(list);
  }
};

TEST_F(AddressSettingsTest, OwnAddressByTextOrValue) {
  EXPECT_EQ(Common::OwnAddressList(), nullptr);
  EXPECT_TRUE(Common::IsOwnAddress(StringEx()));  // empty equals the empty settings
  EXPECT_FALSE(Common::IsOwnAddress(StringEx("127.0.0.1")));  // no list yet

  Cfg().localip.Set("10.1.1.1");
  Cfg().bindip.Set("10.2.2.2");
  EXPECT_FALSE(Common::IsOwnAddress(StringEx()));
  EXPECT_TRUE(Common::IsOwnAddress(StringEx("10.1.1.1")));
  EXPECT_TRUE(Common::IsOwnAddress(StringEx("012.2.2.2")));  // bindip in octal

  Common::RefreshOwnAddresses();
  auto list = Common::OwnAddressList();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(Common::IsOwnAddress(StringEx("127.0.0.1")));
  EXPECT_TRUE(Common::IsOwnAddress(StringEx("0177.0.0.1")));
  EXPECT_TRUE(Common::IsOwnAddress(StringEx("0x7f000001")));
  EXPECT_FALSE(Common::IsOwnAddress(StringEx("127.0.0.2")));

  // The hex text is stored in dotted form, so the later dotted text names the same entry, and the
  // list stays sorted.
  Common::AddOwnAddress(StringEx("0xC0A80001"));
  Common::AddOwnAddress(StringEx("192.168.0.1"));  // the same address: no duplicate
  EXPECT_TRUE(Common::IsOwnAddress(StringEx("192.168.0.1")));
  const auto after = Common::OwnAddressList();
  EXPECT_EQ(std::count(after->begin(), after->end(), "192.168.0.1"), 1);
  EXPECT_TRUE(std::is_sorted(after->begin(), after->end()));

  // Clearing publishes a new empty list, while the snapshot taken earlier keeps its entries for
  // whoever holds it.
  Common::ClearOwnAddresses();
  EXPECT_FALSE(Common::IsOwnAddress(StringEx("127.0.0.1")));
  EXPECT_EQ(list->front(), "127.0.0.1");  // an old snapshot stays readable
}

TEST_F(AddressSettingsTest, RefreshAddsEachAddressOnce) {
  // Refreshing twice leaves the list size unchanged and returns the same address text, which is
  // never the loopback one.
  const StringEx first = Common::RefreshOwnAddresses();
  const size_t n = Common::OwnAddressList()->size();
  const StringEx again = Common::RefreshOwnAddresses();
  EXPECT_EQ(Common::OwnAddressList()->size(), n);
  EXPECT_EQ(S(first), S(again));
  EXPECT_NE(S(first), "127.0.0.1");  // only a non-loopback address may fill localip
}

TEST_F(AddressSettingsTest, AllowedClientByDenyLevel) {
  // The deny level decides which valid addresses are refused. Level 1 refuses private and own
  // addresses, level 2 own addresses and bindip, level 3 only bindip (octal spelling included),
  // and level 4, like 0, refuses none. Invalid texts are refused at every level, and levels
  // outside 0 to 4 refuse nothing here.
  Common::RefreshOwnAddresses();
  Common::AddOwnAddress(StringEx("192.168.5.5"));
  Cfg().bindip.Set("10.9.9.9");
  Cfg().localip.Set("10.9.9.9");
  const struct {
    const char* ip;
    bool allowed[5];  // denyclientip 0..4
  } cases[] = {
      {"8.8.4.4", {true, true, true, true, true}},
      {"192.168.1.20", {true, false, true, true, true}},   // private, not own
      {"192.168.5.5", {true, false, false, true, true}},   // own
      {"10.9.9.9", {true, false, false, false, true}},     // bindip
      {"012.9.9.9", {true, false, false, false, true}},    // bindip in octal
      {"0.0.0.0", {false, false, false, false, false}},    // never valid
      {"garbage!", {false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    for (int deny = 0; deny <= 4; ++deny) {
      Cfg().denyclientip = deny;
      EXPECT_EQ(Common::IsAllowedClientIp(StringEx(c.ip)), c.allowed[deny])
          << c.ip << " denyclientip=" << deny;
    }
  }
  Cfg().denyclientip = -1;
  EXPECT_TRUE(Common::IsAllowedClientIp(StringEx("10.9.9.9")));
  Cfg().denyclientip = 9;
  EXPECT_TRUE(Common::IsAllowedClientIp(StringEx("10.9.9.9")));
}

TEST_F(AddressSettingsTest, ServerKeysByAddressAndPort) {
  SetServerKeys({"10.0.0.5:5060", "10.0.0.6"});
  Cfg().checkfullserveraddr = 1;
  EXPECT_TRUE(Common::IsServerAddressPort(5060, StringEx("10.0.0.5")));
  EXPECT_FALSE(Common::IsServerAddressPort(5061, StringEx("10.0.0.5")));
  EXPECT_FALSE(Common::IsServerAddress(StringEx("10.0.0.5")));
  EXPECT_TRUE(Common::IsServerKey(StringEx("10.0.0.5:5060")));
  Cfg().checkfullserveraddr = 0;
  EXPECT_TRUE(Common::IsServerAddressPort(1234, StringEx("10.0.0.6")));
  EXPECT_TRUE(Common::IsServerAddress(StringEx("10.0.0.6")));
  EXPECT_FALSE(Common::IsServerKey(StringEx()));
  Cfg().ServerKeys.Set(nullptr);  // no list: nobody is a server
  EXPECT_FALSE(Common::IsServerAddress(StringEx("10.0.0.6")));
  EXPECT_FALSE(Common::IsServerAddressPort(5060, StringEx("10.0.0.5")));
}

// Readers test own addresses while a writer extends and drops the list (run under TSan).
TEST_F(AddressSettingsTest, OwnListReadersAndWriterTogether) {
  // Three readers query the list in a loop while the main thread refreshes it, adds to it, and
  // clears it every 50 rounds. The main thread waits until some reader has seen loopback at least
  // once before stopping them. The final refresh restores loopback for the last check.
  std::atomic<bool> stop{false};
  std::atomic<int> hits{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (Common::IsOwnAddress(StringEx("127.0.0.1"))) hits.fetch_add(1);
        Common::IsAllowedClientIp(StringEx("192.168.7.7"));
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    Common::RefreshOwnAddresses();
    Common::AddOwnAddress(StringEx(("10.7.0." + std::to_string(i % 250 + 1)).c_str()));
    if (i % 50 == 49) Common::ClearOwnAddresses();
  }
  Common::RefreshOwnAddresses();
  while (hits.load() == 0) std::this_thread::yield();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_TRUE(Common::IsOwnAddress(StringEx("127.0.0.1")));
}

// ------------------------------------------------------------------------------------------
// Numbers, user names, memory, errors

TEST(NumbersTest, RandomNumberIsNonNegativeAndVaries) {
  // 200 draws must all be non-negative with at least 191 distinct values, which catches a constant
  // or short-cycled generator.
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) {
    const int r = Common::RandomNumber();
    EXPECT_GE(r, 0);
    seen.insert(r);
  }
  EXPECT_GT(seen.size(), 190u);
}

TEST(NumbersTest, CpuCountRules) {
  // SetCpuCountForTests sets what the machine reports, and the table fixes a mapping that is not
  // monotonic: 17 gives 9 and 200 gives 62. A negative report gives 2. A configured usecpucount
  // wins even after a value was cached, and with a report of 0 the result is still at least 1.
  Cfg().usecpucount = 0;
  const struct {
    int processors;
    int count;
  } cases[] = {{-1, 2}, {-5, 2}, {1, 1}, {4, 4}, {6, 6}, {7, 5}, {8, 6},
               {16, 14}, {17, 9}, {24, 14}, {128, 83}, {200, 62}};
  for (const auto& c : cases) {
    Common::SetCpuCountForTests(c.processors);  // the machine reports this many
    EXPECT_EQ(Common::GetCPUCount(), c.count) << c.processors;
  }
  Common::SetCpuCountForTests(4);
  EXPECT_EQ(Common::GetCPUCount(), 4);
  Common::SetCpuCountForTests(200);
  Common::GetCPUCount();
  Cfg().usecpucount = 3;
  EXPECT_EQ(Common::GetCPUCount(), 3);  // the setting wins over the cache
  Cfg().usecpucount = 0;
  Common::SetCpuCountForTests(0);
  EXPECT_GE(Common::GetCPUCount(), 1);
}

TEST(NamesTest, IsRealUserNameTable) {
  // IsRealUserName rejects names shorter than minLength, all zeros, dotted four-part addresses, a
  // lowercase gw+ prefix, some fixed words and anything over 250 bytes. Numbers such as 0001 and
  // dotted names with five parts pass.
  const struct {
    const char* name;
    int minLength;
    bool real;
  } cases[] = {
      {"0000", 2, false},     {"0001", 2, true},        {"Anonymous", 2, false},
      {"gw+123", 2, false},   {"GW+123", 2, true},      {"x", 2, false},
      {"", 0, false},         {"1001", 2, true},        {"NoNumber5", 2, false},
      {"displayname", 2, false}, {"UNKNOWN", 2, false}, {"asterisk", 2, false},
      {"10.0.0.1", 2, false}, {"10.0.0.1.5", 2, true},  {"alice.b", 2, true},
      {"vorbei", 2, false},   {"12345678", 9, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Common::IsRealUserName(StringEx(c.name), c.minLength), c.real) << c.name;
  }
  EXPECT_FALSE(Common::IsRealUserName(StringEx(std::string(251, '1')), 2));
  EXPECT_TRUE(Common::IsRealUserName(StringEx(std::string(250, '1')), 2));
}

TEST(MemoryTest, SafeCopyGuards) {
  // SafeCopy returns dst and copies nothing when src is null, n is 0, or n is as large as
  // 100,000,000; a null dst gives null. Copying a region onto itself leaves it unchanged.
  char dst[8] = "xxxxxxx";
  const char src[8] = "abcdefg";
  EXPECT_EQ(SafeCopy(dst, nullptr, 3), dst);
  EXPECT_EQ(SafeCopy(dst, src, 0), dst);
  EXPECT_EQ(SafeCopy(dst, src, 100000000), dst);
  EXPECT_STREQ(dst, "xxxxxxx");
  EXPECT_EQ(SafeCopy(nullptr, src, 3), nullptr);
  EXPECT_EQ(SafeCopy(dst, src, 3), dst);
  EXPECT_STREQ(dst, "abcxxxx");
  EXPECT_EQ(Common::SafeCopy(dst, dst, 7), dst);  // the same region
  EXPECT_STREQ(dst, "abcxxxx");
}

TEST(ErrorsTest, LastErrorTextReadsAndClearsTheSocketError) {
  // Called with 99999, LastErrorText reads the last socket error, and with none set, or with code
  // 0, the text is empty. A known error yields "lasterr: <code> " followed by a message and clears
  // the socket error. An unknown one gives an empty text and leaves the error set. Other codes are
  // formatted directly, as 2 shows.
  plat::SetLastSocketError(0);
  EXPECT_EQ(S(Common::LastErrorText(99999)), "");
  EXPECT_EQ(S(Common::LastErrorText(0)), "");
  plat::SetLastSocketError(plat::kErrTimedOut);
  const std::string text = S(Common::LastErrorText(99999));
  EXPECT_EQ(text.rfind("lasterr: 10060 ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::strlen("lasterr: 10060 "));
  EXPECT_EQ(plat::LastSocketError(), 0);
  plat::SetLastSocketError(123456);  // no message: empty, and the error stays
  EXPECT_EQ(S(Common::LastErrorText(99999)), "");
  EXPECT_EQ(plat::LastSocketError(), 123456);
  plat::SetLastSocketError(0);
  EXPECT_EQ(S(Common::LastErrorText(2)).rfind("lasterr: 2 ", 0), 0u);  // ENOENT
}

TEST(ThreadStartTest, InitComAndTick) {
  // GetTick, whether free or in Common, reads the low 32 bits of the fake clock, so 2^32 + 7 gives
  // 7.
  EXPECT_TRUE(Common::InitCom());
  qentest::FakeClock clock(k2p32 + 7);
  qentest::FakeClock::Scope scope(clock);
  EXPECT_EQ(GetTick(), 7u);
  EXPECT_EQ(Common::GetTick(), 7u);
}

}  // namespace
