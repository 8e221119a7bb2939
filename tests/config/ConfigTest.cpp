// Config: the value rules of the settings reader, every [settings] key, corrections, derived
// values, reload behaviour and guarded writes.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "platform/Profile.h"
#include "platform/Thread.h"
#include "support/TestEnv.h"

namespace {

// Turns a StringEx into a std::string through View(), so EXPECT_EQ compares and prints plain
// strings.
std::string S(const StringEx& s) { return std::string(s.View()); }

// A Config of its own on a settings file in a temp folder; process priority recorded, not
// applied.
class ConfigFileTest : public ::testing::Test {
 protected:
  // Every test starts with a freshly constructed Config.
  void SetUp() override { Reset(); }

  // Replaces the Config with a new one on the same path and forgets the recorded priorities; cases
  // that call it between loads keep a value of one case from becoming the default of the next
  // load, since a reload keeps the values in effect.
  void Reset() {
    cfg_ = std::make_unique<Config>(path_);
    priorities_.clear();
    cfg_->ApplyProcessPriority = [this](int v) { priorities_.push_back(v); };
  }
  // Writes the whole file and then calls plat::Profile::ForgetCache(), so the next read in the
  // same test goes by the text just written.
  void Write(const std::string& text) {
    qentest::WriteFile(path_, text);
    plat::Profile::ForgetCache();
  }
  // [settings] with the given lines.
  void Settings(const std::string& lines) { Write("[settings]\n" + lines); }
  Config& C() { return *cfg_; }

  qentest::TempDir tmp_;
  // path_ is declared after tmp_ and its initializer calls tmp_.File(), which relies on members
  // being initialized in declaration order.
  std::string path_ = tmp_.File("qen.ini");
  // Declared after tmp_ and path_, so the Config is destroyed before the temp folder goes away.
  std::unique_ptr<Config> cfg_;
  // Each value passed to ApplyProcessPriority, in call order.
  std::vector<int> priorities_;
};

// --- the value rules ---

TEST_F(ConfigFileTest, ReadStringRules) {
  // One read: the line written under [settings], the default passed in and the text expected back.
  struct Case {
    const char* line;  // nullptr: key missing
    const char* def;
    const char* expect;
  };
  const Case cases[] = {
      {"k=abc", "def", "abc"},
      {"k=abc // comment", "def", "abc"},
      {"k=a//b", "def", "a"},
      {"k=sip://x", "def", "sip:"},
      {"k=// only a comment", "def", "def"},
      {"k=", "def", "def"},
      {"k=   ", "def", "def"},
      {"k=NULL", "def", ""},
      {"k= NULL // empty on purpose", "def", ""},
      {"k=null", "def", "null"},
      {"k=Null", "def", "Null"},
      {"k='quoted'", "def", "quoted"},
      {"k=\"  padded \"", "def", "padded"},
      {"k=a;b#c", "def", "a;b#c"},
      {nullptr, "def", "def"},
      {nullptr, " x // y ", "x"},  // a default takes the same rules
      {nullptr, "NULL", ""},
      {nullptr, "", ""},
  };
  for (const Case& c : cases) {
    // A missing key is written as an empty file, one with no section at all.
    Settings(c.line ? std::string(c.line) + "\n" : "");
    EXPECT_EQ(S(C().ReadString("settings", "k", c.def)), c.expect)
        << (c.line ? c.line : "(missing)");
    // ReadRaw with the section and key in capitals gives the same text, so both lookups ignore
    // case.
    EXPECT_EQ(S(C().ReadRaw("SETTINGS", "K", c.def)), c.expect);
  }
  // A zero byte before the value: the comment is cut all the same.
  Write(std::string("[settings]\nk=\0\0abc // comment\n", 30));
  EXPECT_EQ(S(C().ReadString("settings", "k", "def")), "abc");
  // An empty key never reads the file.
  Settings("=v\n");
  // The file holds a line with an empty name, yet the empty key still yields the default.
  EXPECT_EQ(S(C().ReadString("settings", "", "def")), "def");
}

// The table shows ReadInt taking a leading number after '#' or ':' and stopping at the first
// non-digit, while ReadLong gives the default for those prefixes and for "0abc", "0x10" and "-0",
// though "0" and "00" read as 0 with both.
TEST_F(ConfigFileTest, ReadIntAndReadLongRules) {
  struct Case {
    const char* value;
    int as_int;
    int as_long;
  };
  const int d = 77;
  // The last case overflows int: ReadInt wraps 4294967297 modulo 2^32 to 1, while ReadLong stops
  // at INT_MAX.
  const Case cases[] = {
      {"12", 12, 12},
      {"12abc", 12, 12},
      {"12 // twelve", 12, 12},
      {" 7", 7, 7},
      {"#7", 7, d},
      {"x7", d, d},
      {"<sip:7>", d, d},
      {":7>", 7, d},
      {"- 5", d, d},
      {"-5", -5, -5},
      {"+5", 5, 5},
      {"0x10", 0, d},
      {"1.9", 1, 1},
      {"0", 0, 0},
      {"00", 0, 0},
      {"0abc", 0, d},
      {"-0", 0, d},
      {"0x1", 0, d},
      {"abc", d, d},
      {"15s", 15, 15},
      {"NULL", d, d},
      {"", d, d},
      {"4294967297", 1, INT_MAX},
  };
  for (const Case& c : cases) {
    Settings(std::string("k=") + c.value + "\n");
    EXPECT_EQ(C().ReadInt("settings", "k", d), c.as_int) << c.value;
    EXPECT_EQ(C().ReadLong("settings", "k", d), c.as_long) << c.value;
  }
  // An empty [settings] with no k line gives the default from both readers.
  Settings("");
  EXPECT_EQ(C().ReadInt("settings", "k", d), d);
  EXPECT_EQ(C().ReadLong("settings", "k", d), d);
}

// ParseBool(def, text): true, yes and ok in any case, and numbers starting with a nonzero digit
// after blanks or '+', give true; false, no, 0 and 0.5 give false; anything else, including -1,
// on, off, y and an empty text, gives def.
TEST(ConfigParseBoolTest, Words) {
  struct Case {
    const char* text;
    int expect;  // -1: the default
  };
  const Case cases[] = {
      {"TRUE", 1}, {"true", 1}, {"Yes", 1},   {"ok", 1}, {" yes ", 1}, {"10", 1},  {"2abc", 1},
      {"5", 1},    {"1", 1},    {"False", 0}, {"no", 0}, {"0", 0},     {"0.5", 0}, {"-1", -1},
      {"on", -1},  {"off", -1}, {"", -1},     {"y", -1}, {"-", -1},    {" 3 ", 1}, {"+4", 1},
  };
  for (const Case& c : cases) {
    for (bool def : {false, true}) {
      // Each case runs with both defaults, so a text that must decide is shown not to depend on
      // def, and one that must not decide is shown to return def either way.
      bool want = c.expect < 0 ? def : c.expect == 1;
      EXPECT_EQ(Config::ParseBool(def, c.text), want) << c.text << " def " << def;
    }
  }
}

// StrToFloatSafe(text, default, separator): either separator is taken in a bare number, trailing
// text after a number is dropped, and a failed exponent keeps the mantissa ("1e" and "1e999" read
// 1.0); with ',' as separator "1.5" is still read but "0.25abc" is refused, while "0,25abc" reads
// 0.25; two separators, inf, nan and empty or blank text give the default, and "0x10" reads 0.
TEST(ConfigStrToFloatSafeTest, AttemptsInOrder) {
  struct Case {
    char sep;
    const char* text;
    double expect;
  };
  const double d = -9988.0;
  // 43 characters, one more than the 42 that the last check below still parses.
  const std::string long43 = "1" + std::string(42, '0');
  const Case cases[] = {
      {'.', "1.5", 1.5},   {'.', "1,5", 1.5},      {'.', "0.25abc", 0.25},
      {'.', "-2.5", -2.5}, {'.', "+3", 3.0},       {'.', "1e3", 1000.0},
      {'.', " 7 ", 7.0},   {'.', "12 kb", 12.0},   {'.', ".5", 0.5},
      {'.', "5.", 5.0},    {'.', "1.2.3", d},      {'.', "-x", d},
      {'.', "abc", d},     {'.', "", d},           {'.', "   ", d},
      {'.', "1e", 1.0},    {',', "1,5", 1.5},      {',', "1.5", 1.5},
      {',', "0.25abc", d}, {',', "0,25abc", 0.25}, {'.', long43.c_str(), d},
      {'.', "1e999", 1.0}, {'.', "inf", d},        {'.', "nan", d},
      {'.', "0x10", 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StrToFloatSafe(c.text, d, c.sep), c.expect) << c.sep << " " << c.text;
  }
  const std::string len42 = "1" + std::string(41, '0');
  // Forty-two characters, a 1 and 41 zeros, parse to 1e41, so the 43-character text above is
  // refused by its length and not by its value.
  EXPECT_EQ(StrToFloatSafe(StringEx(std::string_view(len42)), d, '.'), 1e41);
}

// Where the float rules refuse a text, ReadFloat falls back to a whole number and to words: yes
// and true read 1 and no reads 0, while YES and false give the default, as does the text -9988;
// with ',' as separator "0.25abc" is refused as a float and its whole part 0 is taken instead of
// the default 9.
TEST_F(ConfigFileTest, ReadFloatFallsBackToIntegerAndWords) {
  struct Case {
    char sep;
    const char* value;  // nullptr: key missing
    double def;
    double expect;
  };
  // 3 + 40 + 1 = 44 bytes, past the 42 that StrToFloatSafe parses, so the whole-number step gives
  // 2.
  const std::string long_text = "2.5" + std::string(40, ' ') + "x";  // over 42 bytes
  const Case cases[] = {
      {'.', "1.5", 0, 1.5},      {',', "1.5", 0, 1.5},        {'.', "1,5", 0, 1.5},
      {'.', "0.25abc", 0, 0.25}, {',', "0.25abc", 9, 0.0},    {'.', "yes", 0, 1.0},
      {'.', "YES", 2.5, 2.5},    {'.', "true", 0.00001, 1.0}, {'.', "no", 2.5, 0.0},
      {'.', "false", -1, -1},    {'.', "no", 0, 0},           {'.', "-9988", 3, 3},
      {'.', "abc", 4, 4},        {'.', nullptr, 2.5, 2.5},    {',', nullptr, 2.5, 2.5},
      {'.', "NULL", 6, 6},       {'.', "7 // seven", 0, 7},   {'.', long_text.c_str(), 0, 2},
      {'.', "100.9", 0, 100.9},
  };
  for (const Case& c : cases) {
    Settings(c.value ? std::string("k=") + c.value + "\n" : "");
    // DecimalSeparator is set after the file is written and before the read, per case.
    C().DecimalSeparator = c.sep;
    EXPECT_DOUBLE_EQ(C().ReadFloat("settings", "k", c.def), c.expect)
        << c.sep << " " << (c.value ? c.value : "(missing)") << " def " << c.def;
  }
}

// Rewrites an existing key, adds a new key and a new section, all to the same file.
TEST_F(ConfigFileTest, WritesReadBackAndRefuseLineBreaks) {
  Settings("a=1\n");
  EXPECT_TRUE(C().WriteString("settings", "b", " x "));
  EXPECT_TRUE(C().WriteInt("settings", "a", -12));
  EXPECT_TRUE(C().WriteString("server3", "isbad", "123"));
  // The existing key is rewritten in place, the new key is appended to its section and the new
  // section to the end of the file; the value " x " is stored with its blanks and read back
  // trimmed.
  EXPECT_EQ(qentest::ReadFile(path_), "[settings]\na=-12\nb= x \n[server3]\nisbad=123\n");
  EXPECT_EQ(C().ReadInt("settings", "a", 0), -12);
  EXPECT_EQ(S(C().ReadString("settings", "b", "")), "x");

  // A value carrying a line break never adds a key, whatever follows it.
  const std::string before = qentest::ReadFile(path_);
  // CRLF, LF and CR alone, and a break before a fresh section header, are each refused, and the
  // read after each shows no adminkey line became readable.
  const char* bad_values[] = {"1\r\nadminkey=owned", "1\nadminkey=owned", "1\radminkey=owned",
                              "\n[settings]\nadminkey=owned"};
  for (const char* v : bad_values) {
    EXPECT_FALSE(C().WriteString("settings", "a", v)) << v;
    EXPECT_EQ(S(C().ReadString("settings", "adminkey", "none")), "none");
  }
  // A zero byte inside the three-byte value is refused like a line break.
  EXPECT_FALSE(C().WriteString("settings", "a", StringEx("1\0x", 3)));
  // A key holding '=' or starting with '[', a section holding ']' and an empty key are refused as
  // well.
  EXPECT_FALSE(C().WriteString("settings", "x=y", "1"));
  EXPECT_FALSE(C().WriteString("settings", "[x", "1"));
  EXPECT_FALSE(C().WriteString("set]tings", "x", "1"));
  EXPECT_FALSE(C().WriteString("settings", "", "1"));
  // Values that would not read back as written: cut at "//", or past what the reader takes.
  EXPECT_FALSE(C().WriteString("block_str", "str_0", "sip://scanner.example"));
  EXPECT_FALSE(C().WriteString("settings", "b", " x // y "));
  EXPECT_FALSE(C().WriteString("settings", "b", StringEx(std::string(2048, 'x'))));
  // The file is byte for byte as it was before the refused writes.
  EXPECT_EQ(qentest::ReadFile(path_), before);
  // Up to the reader's length, blanks and quotes around it not counted, it reads back whole.
  EXPECT_TRUE(C().WriteString("settings", "b", StringEx(" '" + std::string(2047, 'y') + "' ")));
  EXPECT_EQ(C().ReadString("settings", "b", "").Length(), 2047);
}

// --- start values and the keys ---

TEST_F(ConfigFileTest, StartValuesBeforeTheFirstLoad) {
  // What the constructor alone leaves; several values differ after the first load, as the next
  // test shows: loglevel 1 becomes 5, serverstatival 60000 becomes 90000 and maxsendqueuesize
  // 40000 becomes 80000.
  Config& c = C();
  EXPECT_EQ(c.loglevel, 1);
  EXPECT_EQ(c.serverstatival, 60000u);
  EXPECT_EQ(c.LogQueueQuarter, 12000);
  EXPECT_EQ(c.RecvQueueWarnLevel, 30000);
  EXPECT_EQ(c.SocketFirewallLevel, 2);
  EXPECT_FALSE(c.SocketVerbose);
  EXPECT_EQ(c.WeightScale, 0);
  EXPECT_EQ(c.maxrecvqueuesize, 140000);
  EXPECT_EQ(c.maxsendqueuesize, 40000);
  EXPECT_EQ(c.completitionthreadcountsig, -1);
  EXPECT_EQ(c.workerthreadcountsig, 0);
  EXPECT_EQ(S(c.adminkey), "Rw7pLq2ZxT9cBv4");
  // The built-in admin key is in effect until a load reads one of the site's own.
  EXPECT_TRUE(c.IsBuiltInAdminKey());
  EXPECT_EQ(S(c.adminhello), "pR7wQe3mTz8nVb2kLs6yHc4uXf9a");
  EXPECT_EQ(S(c.adminpepper), "-Qm4tVw9cLe3ZjuK");
  EXPECT_EQ(S(c.statuskey), "Tq3wPz9LbX2vNc5H");
  EXPECT_EQ(S(c.resetcode), "426093");
  EXPECT_EQ(S(c.pingip), "8.8.8.8");
  EXPECT_EQ(S(c.SettingsPath), path_);
  // Both program folders are the settings file's folder with a trailing '/'.
  EXPECT_EQ(S(c.ProgramFolder), tmp_.path() + "/");
  EXPECT_EQ(S(c.ProgramFolder2), tmp_.path() + "/");
  EXPECT_TRUE(c.OwnRecordRouteUri.IsEmpty());
  // Before a load the block list has no snapshot yet, while the server key list exists and is
  // empty.
  EXPECT_FALSE(c.BlockIpList.Exists());
  EXPECT_TRUE(c.ServerKeys.Exists());
  EXPECT_EQ(c.ServerList.Count(), 0);
  EXPECT_FALSE(c.Cleared);
}

TEST_F(ConfigFileTest, MissingFileGivesStartValuesAndCorrections) {
  Config& c = C();
  // With no file at all, Load still runs its corrections and derived values: loglevel is raised to
  // 5, RecvQueueWarnLevel is half of 140000, and the priority setter is called once, with 3.
  c.Load();
  EXPECT_EQ(c.loglevel, 5);
  EXPECT_EQ(c.serverstatival, 90000u);
  EXPECT_EQ(c.keeptransaction, 14400000u);
  EXPECT_EQ(c.keeptransactionshort, 120000u);
  EXPECT_EQ(c.LogQueueQuarter, 12500);
  EXPECT_EQ(c.maxrecvqueuesize, 140000);
  EXPECT_EQ(c.RecvQueueWarnLevel, 70000);
  EXPECT_EQ(c.maxsendqueuesize, 80000);
  EXPECT_EQ(c.mingoodasr, 98);
  EXPECT_EQ(c.mingoodacd, 300);
  EXPECT_EQ(c.maxgoodsetuptime, 3);
  EXPECT_EQ(c.bindport, 5060);
  EXPECT_EQ(c.upper_bindportbase, 10000);
  EXPECT_EQ(c.WeightScale, 100);
  EXPECT_EQ(c.fw_maxppival, 60000u);
  EXPECT_EQ(c.fw_maxnoanswersec, 120000u);
  EXPECT_EQ(c.SocketFirewallLevel, 2);
  EXPECT_TRUE(c.bindip.IsEmpty());
  EXPECT_TRUE(c.AdminBindAddress.IsEmpty());
  // No own host: no Record-Route of our own (never "<sip::5060;lr>").
  EXPECT_TRUE(c.OwnRecordRouteUri.IsEmpty());
  EXPECT_TRUE(c.OwnRecordRouteLine.IsEmpty());
  EXPECT_FALSE(c.PortForwardList.Exists());
  EXPECT_FALSE(c.BlockIpList.Exists());
  EXPECT_FALSE(c.RewriteList.Exists());
  EXPECT_FALSE(c.FixRouteCallerIpList.Exists());
  EXPECT_EQ(c.ServerKeys.Count(), 0);
  EXPECT_EQ(c.ServerList.Count(), 0);
  EXPECT_EQ(priorities_, std::vector<int>{3});
}

// Every key of [settings] with a value of its own and what its field then holds.
struct KeyCase {
  const char* key;
  const char* value;
  std::function<std::string(Config&)> field;
  const char* expect;
};

// Builds the table once, as a function-local static, and returns it by reference for every test
// that walks all keys.
const std::vector<KeyCase>& AllKeys() {
// The fields are atomics, so each renderer reads through load(); NUM prints an integer, FLT a
// double through std::to_string, which gives six decimals (2.5 becomes "2.500000"), and TXT the
// text.
#define NUM(f) [](Config& c) { return std::to_string(static_cast<long long>(c.f.load())); }
#define FLT(f) [](Config& c) { return std::to_string(static_cast<double>(c.f.load())); }
#define TXT(f) [](Config& c) { return c.f.Str(); }
  // Keys given in seconds are held in milliseconds (serverstatival 30 becomes 30000), yes, no,
  // true and false set the flag fields, maxnetworkspeed keeps only the whole part of 100.9, and
  // fw_noblockiplist gains a comma at each end.
  static const std::vector<KeyCase> cases = {
      {"maxlogqueue", "40000", NUM(maxlogqueue), "40000"},
      {"loginsertdt", "2", NUM(loginsertdt), "2"},
      {"isqenserver", "0", NUM(isqenserver), "0"},
      {"alg_kelo", "0", NUM(alg_kelo), "0"},
      {"alg_insertvia", "2", NUM(alg_insertvia), "2"},
      {"alg_insertrr", "1", NUM(alg_insertrr), "1"},
      {"localip", "10.1.1.1", TXT(localip), "10.1.1.1"},
      {"localdomain", "lb.example.org", TXT(localdomain), "lb.example.org"},
      {"bindip", "127.0.0.1", TXT(bindip), "127.0.0.1"},
      {"bindport", "15060", NUM(bindport), "15060"},
      {"upper_bindip", "127.0.0.2", TXT(upper_bindip), "127.0.0.2"},
      {"upper_bindportbase", "30000", NUM(upper_bindportbase), "30000"},
      {"adminallow", "1", NUM(adminallow), "1"},
      {"adminport", "15555", NUM(adminport), "15555"},
      {"adminkey", "k3y-of-this-site", TXT(adminkey), "k3y-of-this-site"},
      {"adminhello", "hello-token", TXT(adminhello), "hello-token"},
      {"adminpepper", "-pepper", TXT(adminpepper), "-pepper"},
      {"statuskey", "status-key", TXT(statuskey), "status-key"},
      {"resetcode", "111222", TXT(resetcode), "111222"},
      {"pingip", "127.0.0.1", TXT(pingip), "127.0.0.1"},
      {"serverstatival", "30", NUM(serverstatival), "30000"},
      {"keeptransaction", "3600", NUM(keeptransaction), "3600000"},
      {"keeptransactionshort", "60", NUM(keeptransactionshort), "60000"},
      {"maxnoanswercount", "11", NUM(maxnoanswercount), "11"},
      {"maxnogoodanswercount", "12", NUM(maxnogoodanswercount), "12"},
      {"minnoanswerival", "13", NUM(minnoanswerival), "13000"},
      {"minnogoodanswerival", "14", NUM(minnogoodanswerival), "14000"},
      {"minasr", "15", NUM(minasr), "15"},
      {"minacd", "16", NUM(minacd), "16"},
      {"maxsetuptime", "17", NUM(maxsetuptime), "17"},
      {"strictsetuptime", "0", NUM(strictsetuptime), "0"},
      {"mingoodasr", "90", NUM(mingoodasr), "90"},
      {"mingoodacd", "200", NUM(mingoodacd), "200"},
      {"maxgoodsetuptime", "5", NUM(maxgoodsetuptime), "5"},
      {"ccallsperservertreshold", "300", NUM(ccallsperservertreshold), "300"},
      {"ccallsperservertresholdmax", "900", NUM(ccallsperservertresholdmax), "900"},
      {"callcountforstat", "50", NUM(callcountforstat), "50"},
      {"failoweronfullfailonly", "1", NUM(failoweronfullfailonly), "1"},
      {"prioritization", "2.5", FLT(prioritization), "2.500000"},
      {"bestserverpriorirytboost", "150", FLT(bestserverpriorirytboost), "150.000000"},
      {"normalizeweights", "no", NUM(normalizeweights), "0"},
      {"savebadserverstate", "yes", NUM(savebadserverstate), "1"},
      {"hsllistsize", "7", NUM(hsllistsize), "7"},
      {"loglevel", "6", NUM(loglevel), "6"},
      {"deloldlogfiles", "0", NUM(deloldlogfiles), "0"},
      {"denyclientip", "1", NUM(denyclientip), "1"},
      {"checkfullserveraddr", "0", NUM(checkfullserveraddr), "0"},
      {"quickstop", "2", NUM(quickstop), "2"},
      {"canrecover", "false", NUM(canrecover), "0"},
      {"reusesockets", "true", NUM(reusesockets), "1"},
      {"socktimeout", "200", NUM(socktimeout), "200"},
      {"nodehash", "2", NUM(nodehash), "2"},
      {"agressivereroute", "1", NUM(agressivereroute), "1"},
      {"agressivelb", "1", NUM(agressivelb), "1"},
      {"denyserverip", "1", NUM(denyserverip), "1"},
      {"getusernamefrom", "2", NUM(getusernamefrom), "2"},
      {"clientiproute", "7", NUM(clientiproute), "7"},
      {"checkcalledusername", "5", NUM(checkcalledusername), "5"},
      {"strictclientaddress", "1", NUM(strictclientaddress), "1"},
      {"minfreediskspace", "100", NUM(minfreediskspace), "100"},
      {"minfreediskspacepercent", "1", NUM(minfreediskspacepercent), "1"},
      {"fw_enable", "0", NUM(fw_enable), "0"},
      {"fw_maxppival", "10", NUM(fw_maxppival), "10000"},
      {"fw_maxpps", "100", NUM(fw_maxpps), "100"},
      {"fw_maxnoanswercount", "500", NUM(fw_maxnoanswercount), "500"},
      {"fw_maxnoanswersec", "30", NUM(fw_maxnoanswersec), "30000"},
      {"fw_noblockiplist", "127.0.0.9", TXT(fw_noblockiplist), ",127.0.0.9,"},
      {"mincallduration", "2", NUM(mincallduration), "2"},
      {"fw_mincallduration", "3", NUM(fw_mincallduration), "3"},
      {"fw_maxsubswroncallstats", "40", NUM(fw_maxsubswroncallstats), "40"},
      {"fw_maxsubswroncallblock", "400", NUM(fw_maxsubswroncallblock), "400"},
      {"certpwd", "tls-pass", TXT(certpwd), "tls-pass"},
      {"portforwardprocess", "0", NUM(portforwardprocess), "0"},
      {"blockip", "10.9.9.9", TXT(blockip), "10.9.9.9"},
      {"maxrecvqueuesize", "5000", NUM(maxrecvqueuesize), "5000"},
      {"maxsendqueuesize", "6000", NUM(maxsendqueuesize), "6000"},
      {"maxrecordsperip", "5000", NUM(maxrecordsperip), "5000"},
      {"worketthreads", "4", NUM(worketthreads), "4"},
      {"processpriority", "0", NUM(processpriority), "0"},
      {"usecpucount", "8", NUM(usecpucount), "8"},
      {"autoqoss", "1", NUM(autoqoss), "1"},
      {"disablenagle", "yes", NUM(disablenagle), "1"},
      {"maxnetworkspeed", "100.9", NUM(maxnetworkspeed), "100"},
      {"msocketstatistics", "60", NUM(msocketstatistics), "60"},
      {"completitionthreadcountsig", "3", NUM(completitionthreadcountsig), "3"},
      {"workerthreadcountsig", "9", NUM(workerthreadcountsig), "9"},
  };
#undef NUM
#undef FLT
#undef TXT
  return cases;
}

// Every key with a value of its own, field by field (catches a misspelt key or a value stored
// in the wrong field).
TEST_F(ConfigFileTest, EveryKeyReachesItsField) {
  // One file sets every key at once, so a single load shows which field each key reached.
  std::string file = "[settings]\n";
  for (const KeyCase& c : AllKeys()) file += std::string(c.key) + "=" + c.value + "\n";
  Write(file);
  C().Load();
  for (const KeyCase& c : AllKeys()) EXPECT_EQ(c.field(C()), c.expect) << c.key;
  // Derived from the keys above.
  Config& c = C();
  // Derived after the load: 40000 / 4 = 10000 for the log queue quarter, 5000 / 2 = 2500 for the
  // receive warning level, the admin address from upper_bindip, no socket verbosity at loglevel 6,
  // firewall level 0 from fw_enable=0, and priority 0 passed once.
  EXPECT_EQ(c.LogQueueQuarter, 10000);
  EXPECT_EQ(S(c.AdminBindAddress), "127.0.0.2");
  EXPECT_EQ(c.RecvQueueWarnLevel, 2500);
  EXPECT_FALSE(c.SocketVerbose);
  EXPECT_EQ(c.SocketFirewallLevel, 0);
  EXPECT_EQ(c.WeightScale, 100);
  EXPECT_FALSE(c.IsBuiltInAdminKey());
  // The Record-Route host is localdomain, preferred over localip and bindip, with bindport as its
  // port.
  EXPECT_EQ(S(c.OwnRecordRouteUri), "<sip:lb.example.org:15060;lr>");
  EXPECT_EQ(S(c.OwnRecordRouteLine), "\r\nRecord-Route: <sip:lb.example.org:15060;lr>");
  EXPECT_EQ(priorities_, std::vector<int>{0});
}

// The sample qen.ini: every key once, with its default (but for the loopback addresses).
TEST_F(ConfigFileTest, SampleIniHoldsEveryKeyWithItsDefault) {
  // QEN_SOURCE_DIR names the source tree, whose qen.ini is the sample read here.
  const std::string sample = qentest::ReadFile(std::string(QEN_SOURCE_DIR) + "/qen.ini");
  ASSERT_FALSE(sample.empty());
  // The [settings] part alone (the server sections would open sockets and send probes).
  const size_t begin = sample.find("[settings]");
  // end is the next section header after [settings], and the substring keeps the newline before
  // it.
  const size_t end = sample.find("\n[", begin + 1);
  ASSERT_NE(begin, std::string::npos);
  const std::string settings = sample.substr(begin, end - begin + 1);

  std::set<std::string> in_sample;
  std::istringstream lines(settings);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    // Blank lines, ';' comments, section headers and lines without '=' are skipped; a key that
    // appears twice fails the insert and the test.
    if (line.empty() || line[0] == ';' || line[0] == '[' || eq == std::string::npos) continue;
    EXPECT_TRUE(in_sample.insert(line.substr(0, eq)).second) << "twice: " << line;
  }
  // The sample also holds these two keys, which the table has no field for; the thread count cases
  // show they change no count.
  std::set<std::string> known = {"rtpcompletitionthreadcountsig", "rtpworkerthreadcountsig"};
  for (const KeyCase& c : AllKeys()) known.insert(c.key);
  EXPECT_EQ(in_sample, known);

  Write(settings);
  C().Load();
  // A second Config on a file that does not exist, so after Load it holds the built-in defaults
  // with their corrections; its no-op setter leaves the process priority as it is.
  Config defaults(tmp_.File("none.ini"));
  defaults.ApplyProcessPriority = [](int) {};
  defaults.Load();
  // The sample names loopback addresses for these four keys; they are checked on their own below.
  const std::set<std::string> loopback = {"bindip", "localip", "upper_bindip", "pingip"};
  // The sample is set up for standard SIP servers; the built-in defaults stay automatic.
  const std::map<std::string, int> standardServers = {
      {"alg_kelo", 0}, {"alg_insertvia", 2}, {"alg_insertrr", 2}};
  // Every other key must render the same in the loaded sample and in the defaults.
  for (const KeyCase& c : AllKeys()) {
    if (loopback.count(c.key)) continue;
    // For the three algorithm keys the sample sets fixed values while the defaults hold -1.
    if (auto it = standardServers.find(c.key); it != standardServers.end()) {
      EXPECT_EQ(c.field(C()), std::to_string(it->second)) << c.key;
      EXPECT_EQ(c.field(defaults), "-1") << c.key;
      continue;
    }
    EXPECT_EQ(c.field(C()), c.field(defaults)) << c.key;
  }
  EXPECT_EQ(C().bindip.Str(), "127.0.0.1");
  EXPECT_EQ(C().upper_bindip.Str(), "127.0.0.1");
  EXPECT_EQ(C().pingip.Str(), "127.0.0.1");
  EXPECT_EQ(C().fw_enable, 2);
  // The sample's first server is on loopback too, which is why only its [settings] part was
  // loaded.
  EXPECT_EQ(sample.find("[server0]\nip=127.0.0.1") != std::string::npos, true);
}

// One key (or a few) and the field it corrects.
TEST_F(ConfigFileTest, CorrectionsAtTheirBoundaries) {
  // One case per fresh Config: the key lines, the field they correct and its text after the load.
  // Among the address cases, bindip's All, all, auto, dynamic, Dynamic, * and 0 empty it while ALL
  // and AUTO stay as text; upper_bindip and the admin address follow bindip unless upper_bindip is
  // set, and localip=auto takes bindip or stays empty.
  struct Case {
    const char* lines;
    std::function<std::string(Config&)> field;
    const char* expect;
  };
#define NUM(f) [](Config& c) { return std::to_string(static_cast<long long>(c.f.load())); }
#define TXT(f) [](Config& c) { return c.f.Str(); }
  // Worked numbers from the table: ports below 9 go back to 5060 and 10000; serverstatival -1 is
  // -1000 ms, held unsigned as 2^32 - 1000 = 4294966296, and 4294968 s is 4294968000 ms, which
  // wraps to 704; loglevel below 5 becomes 5; maxrecvqueuesize 3 gives a warning level of 3 / 2 =
  // 1; maxlogqueue 7 and -7 give quarters 1 and -1, the division truncating toward zero;
  // maxnetworkspeed 1e30 stops at INT_MAX.
  const Case cases[] = {
      {"bindport=8", NUM(bindport), "5060"},
      {"bindport=9", NUM(bindport), "9"},
      {"bindport=abc", NUM(bindport), "5060"},
      {"upper_bindportbase=8", NUM(upper_bindportbase), "10000"},
      {"upper_bindportbase=9", NUM(upper_bindportbase), "9"},
      {"upper_bindportbase=5", NUM(upper_bindportbase), "10000"},
      {"serverstatival=0", NUM(serverstatival), "90000"},
      {"serverstatival=", NUM(serverstatival), "90000"},
      {"serverstatival=abc", NUM(serverstatival), "90000"},
      {"serverstatival=1", NUM(serverstatival), "1000"},
      {"serverstatival=30", NUM(serverstatival), "30000"},
      {"serverstatival=-1", NUM(serverstatival), "4294966296"},
      {"serverstatival=4294968", NUM(serverstatival), "704"},  // ms modulo 2^32
      {"keeptransaction=0", NUM(keeptransaction), "14400000"},
      {"keeptransactionshort=0", NUM(keeptransactionshort), "120000"},
      {"minnoanswerival=0", NUM(minnoanswerival), "0"},
      {"minnogoodanswerival=x", NUM(minnogoodanswerival), "0"},
      {"fw_maxppival=0", NUM(fw_maxppival), "0"},
      {"fw_maxnoanswersec=0", NUM(fw_maxnoanswersec), "0"},
      {"mingoodasr=0", NUM(mingoodasr), "98"},
      {"mingoodasr=-5", NUM(mingoodasr), "98"},
      {"mingoodasr=1", NUM(mingoodasr), "1"},
      {"mingoodacd=0", NUM(mingoodacd), "300"},
      {"mingoodacd=1", NUM(mingoodacd), "1"},
      {"maxgoodsetuptime=-1", NUM(maxgoodsetuptime), "3"},
      {"maxgoodsetuptime=1", NUM(maxgoodsetuptime), "1"},
      {"loglevel=3", NUM(loglevel), "5"},
      {"loglevel=5", NUM(loglevel), "5"},
      {"loglevel=7", NUM(SocketVerbose), "0"},
      {"loglevel=8", NUM(SocketVerbose), "1"},
      {"loglevel=9", NUM(loglevel), "9"},
      {"fw_enable=1", NUM(SocketFirewallLevel), "2"},
      {"fw_enable=0", NUM(SocketFirewallLevel), "0"},
      {"fw_enable=-1", NUM(SocketFirewallLevel), "0"},
      {"fw_noblockiplist=,a", TXT(fw_noblockiplist), ",a,"},
      {"fw_noblockiplist=a,", TXT(fw_noblockiplist), ",a,"},
      {"fw_noblockiplist=,a,b,", TXT(fw_noblockiplist), ",a,b,"},
      {"fw_noblockiplist=a,b", TXT(fw_noblockiplist), ",a,b,"},
      {"fw_noblockiplist=,", TXT(fw_noblockiplist), ","},
      {"fw_noblockiplist=", TXT(fw_noblockiplist), ""},
      {"blockip=1.2", TXT(blockip), ""},
      {"blockip=abcd", TXT(blockip), "abcd"},
      {"blockip=10.0.0.1", TXT(blockip), "10.0.0.1"},
      {"maxrecvqueuesize=0", NUM(maxrecvqueuesize), "140000"},
      {"maxrecvqueuesize=1", NUM(maxrecvqueuesize), "1"},
      {"maxrecvqueuesize=3", NUM(RecvQueueWarnLevel), "1"},
      {"maxsendqueuesize=0", NUM(maxsendqueuesize), "80000"},
      {"maxsendqueuesize=1", NUM(maxsendqueuesize), "1"},
      {"worketthreads=0", NUM(worketthreads), "1"},
      {"worketthreads=-3", NUM(worketthreads), "1"},
      {"worketthreads=2", NUM(worketthreads), "2"},
      {"maxlogqueue=7", NUM(LogQueueQuarter), "1"},
      {"maxlogqueue=-7", NUM(LogQueueQuarter), "-1"},
      {"maxnetworkspeed=100.9", NUM(maxnetworkspeed), "100"},
      {"maxnetworkspeed=-5.5", NUM(maxnetworkspeed), "-5"},
      {"maxnetworkspeed=1e30", NUM(maxnetworkspeed), "2147483647"},
      {"localip=auto\nbindip=10.0.0.1", TXT(localip), "10.0.0.1"},
      {"localip=auto", TXT(localip), ""},
      {"localip=127.0.0.22\nbindip=127.0.0.21", TXT(localip), "127.0.0.22"},
      {"bindip=All", TXT(bindip), ""},
      {"bindip=auto", TXT(bindip), ""},
      {"bindip=dynamic", TXT(bindip), ""},
      {"bindip=Dynamic", TXT(bindip), ""},
      {"bindip=*", TXT(bindip), ""},
      {"bindip=0", TXT(bindip), ""},
      {"bindip=all", TXT(bindip), ""},
      {"bindip=ALL", TXT(bindip), "ALL"},
      {"bindip=AUTO", TXT(bindip), "AUTO"},
      {"bindip=127.0.0.21", TXT(upper_bindip), "127.0.0.21"},
      {"bindip=127.0.0.21", TXT(AdminBindAddress), "127.0.0.21"},
      {"upper_bindip=*\nbindip=127.0.0.21", TXT(upper_bindip), ""},
      {"upper_bindip=*\nbindip=127.0.0.21", TXT(AdminBindAddress), ""},
      {"upper_bindip=0", TXT(AdminBindAddress), ""},
      {"upper_bindip=all", TXT(upper_bindip), "all"},
      {"upper_bindip=all", TXT(AdminBindAddress), "all"},
      {"upper_bindip=127.0.0.23\nbindip=127.0.0.21", TXT(AdminBindAddress), "127.0.0.23"},
      {"adminkey=NULL", TXT(adminkey), ""},
  };
#undef NUM
#undef TXT
  // Reset before each case, so the load starts from the start values and not from what the
  // previous case left in effect.
  for (const Case& c : cases) {
    Reset();
    Settings(std::string(c.lines) + "\n");
    C().Load();
    EXPECT_EQ(c.field(C()), c.expect) << c.lines;
  }
}

// ForwarderIndex is global: at 2 the corrected upper_bindportbase is 20000 for a value too small,
// empty or not a number, and it is set back to 0 right after the load so later tests get 10000.
TEST_F(ConfigFileTest, ForwarderTakesItsOwnPortBase) {
  for (const char* value : {"5", "", "x"}) {
    Reset();
    Settings(std::string("upper_bindportbase=") + value + "\n");
    ForwarderIndex = 2;
    C().Load();
    ForwarderIndex = 0;
    EXPECT_EQ(C().upper_bindportbase, 20000) << value;
  }
}

// The setter is called on every load with the value as read, 6 and -1 included, so no range check
// stands between the file and the call.
TEST_F(ConfigFileTest, ProcessPriorityIsAppliedAtEveryLoad) {
  for (int v : {0, 1, 2, 3, 4, 5, 6, -1}) {
    Settings("processpriority=" + std::to_string(v) + "\n");
    C().Load();
  }
  EXPECT_EQ(priorities_, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, -1}));
}

// The real priority setter: every thread of the process moves by the same nice step, never
// into a real-time policy, and threads started later run at their level shifted alike.
TEST(ConfigProcessPriorityTest, ShiftsEveryThread) {
  Config c("/nonexistent/qen.ini");
  // On Linux, getpriority with PRIO_PROCESS and a thread id reads that thread's nice value.
  auto nice_of = [](pid_t tid) { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); };
  std::atomic<pid_t> other_tid{0};
  std::atomic<bool> done{false};
  // The second thread publishes its id and then idles until done, so its nice value can be read
  // while it lives.
  std::thread other([&] {
    other_tid = plat::GetTid();
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (other_tid == 0) std::this_thread::yield();
  const int me_before = nice_of(plat::GetTid());
  const int other_before = nice_of(other_tid);
  // Level 1 adds 5 to each thread's nice value, capped at 19, the top of the nice range.
  c.ApplyProcessPriority(1);  // below normal: +5 (always allowed)
  EXPECT_EQ(nice_of(plat::GetTid()), std::min(me_before + 5, 19));
  EXPECT_EQ(nice_of(other_tid), std::min(other_before + 5, 19));
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);

  // Threads started after the load take their level shifted by the class as well.
  auto level_nice = [&](plat::ThreadPriority level) {
    int nice = 0;
    std::thread([&] {
      plat::SetThreadPriority(level);
      nice = nice_of(plat::GetTid());
    }).join();
    return nice;
  };
  // A thread inherits its creator's value; lowering it is always allowed.
  EXPECT_EQ(level_nice(plat::ThreadPriority::Lower),
            std::max(std::min(5 + 5, 19), std::min(me_before + 5, 19)));
  // Only root may go below the inherited nice, so the higher levels are checked only then: Highest
  // is -10 + 5 = -5 and Normal 0 + 5 = 5.
  if (::geteuid() == 0) {
    EXPECT_EQ(level_nice(plat::ThreadPriority::Highest), -10 + 5);
    EXPECT_EQ(level_nice(plat::ThreadPriority::Normal), 0 + 5);
  }

  c.ApplyProcessPriority(0);  // nothing
  EXPECT_EQ(nice_of(plat::GetTid()), std::min(me_before + 5, 19));
  // Checked only as root, since going back from +5 lowers the nice value.
  c.ApplyProcessPriority(2);  // normal again (raising needs privilege; refused quietly)
  if (::geteuid() == 0) {
    EXPECT_EQ(nice_of(plat::GetTid()), me_before);
  }
  // Level 5 also leaves the scheduling policy at SCHED_OTHER.
  c.ApplyProcessPriority(5);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
  // Back to level 2 before the test ends.
  c.ApplyProcessPriority(2);
  done = true;
  other.join();
}

TEST_F(ConfigFileTest, ThreadCountsDerived) {
  struct Case {
    const char* lines;
    int completion;
    int workers;
  };
  // With n = usecpucount / 2 the comments trace the completion count: 6 gives n - 1 = 2, 14 gives
  // 2 * 7 / 3 = 4, 18 gives 2 * 9 = 18 and 34 gives 3 * 17 = 51, cut to 32; workers are twice
  // that, cut to 64. A completion count given in the file is kept as written, 40 and 1215752191
  // alike, and a given worker count changes the derived completion count too: 2 gives 2, 100 gives
  // 32.
  const Case cases[] = {
      {"usecpucount=16", 5, 10},
      {"usecpucount=40", 32, 64},
      {"usecpucount=100", 32, 64},
      {"usecpucount=1", 2, 4},
      {"usecpucount=2", 2, 4},
      {"usecpucount=6", 2, 4},     // n = 3: n - 1
      {"usecpucount=8", 3, 6},     // n = 4: n - 1
      {"usecpucount=14", 4, 8},    // n = 7: 2n/3
      {"usecpucount=18", 18, 36},  // n = 9: 2n
      {"usecpucount=34", 32, 64},  // n = 17: 3n, clamped
      {"usecpucount=16\ncompletitionthreadcountsig=0", 0, 32},
      {"usecpucount=16\ncompletitionthreadcountsig=40", 40, 64},
      {"usecpucount=16\ncompletitionthreadcountsig=1215752191", 1215752191, 64},
      {"usecpucount=16\nworkerthreadcountsig=10", 5, 10},
      {"usecpucount=16\nworkerthreadcountsig=2", 2, 2},
      {"usecpucount=16\nworkerthreadcountsig=100", 32, 100},
      {"usecpucount=4\ncompletitionthreadcountsig=0", 0, 4},
      {"usecpucount=7\ncompletitionthreadcountsig=0", 0, 4},
      {"usecpucount=9\ncompletitionthreadcountsig=0", 0, 6},
      {"usecpucount=11\ncompletitionthreadcountsig=0", 0, 22},
      {"usecpucount=23\ncompletitionthreadcountsig=0", 0, 64},
      {"usecpucount=60\ncompletitionthreadcountsig=0", 0, 50},
      {"usecpucount=16\nrtpcompletitionthreadcountsig=7\nrtpworkerthreadcountsig=7", 5, 10},
  };
  // Reset each case so the counts are derived from this file alone.
  for (const Case& c : cases) {
    Reset();
    Settings(std::string(c.lines) + "\n");
    C().Load();
    EXPECT_EQ(C().completitionthreadcountsig, c.completion) << c.lines;
    EXPECT_EQ(C().workerthreadcountsig, c.workers) << c.lines;
  }
}

// --- reload ---

TEST_F(ConfigFileTest, ReloadKeepsCurrentValuesAndRestoresFixedDefaults) {
  // Sets keys that a reload without them treats in two ways, checked below.
  Settings(
      "serverstatival=30\nloginsertdt=2\nfw_maxppival=10\nfw_maxnoanswersec=7\nworketthreads=8\n"
      "minnoanswerival=9\nbindip=10.0.0.1\nlocalip=10.0.0.2\n");
  Config& c = C();
  c.Load();
  EXPECT_EQ(c.serverstatival, 30000u);
  EXPECT_EQ(c.maxrecvqueuesize, 140000);  // by the router count before this load
  EXPECT_EQ(c.RecvQueueWarnLevel, 70000);

  // Values changed at run time are the defaults of the next load.
  c.alg_kelo = 1;
  c.clientiproute = 7;
  c.blockip = "10.7.7.7";
  c.bindip = "";
  Settings("[settings]\n");
  // Only serverstatival and minnoanswerival go back to fixed defaults; every other missing key
  // keeps the value in effect, seconds already held as milliseconds.
  c.Load();
  EXPECT_EQ(c.serverstatival, 90000u);  // fixed default
  EXPECT_EQ(c.loginsertdt, 2);          // current
  EXPECT_EQ(c.fw_maxppival, 10000u);    // current, in whole seconds
  EXPECT_EQ(c.fw_maxnoanswersec, 7000u);
  EXPECT_EQ(c.minnoanswerival, 0u);  // fixed default 0
  EXPECT_EQ(c.worketthreads, 8);
  EXPECT_EQ(c.maxrecvqueuesize, 40000);  // now by 8 routers
  EXPECT_EQ(c.RecvQueueWarnLevel, 20000);
  EXPECT_EQ(c.alg_kelo, 1);
  EXPECT_EQ(c.clientiproute, 7);
  EXPECT_EQ(S(c.blockip), "10.7.7.7");
  EXPECT_EQ(S(c.bindip), "");
  EXPECT_EQ(S(c.localip), "10.0.0.2");
}

// The receive queue is sized by the router count in effect before the load: a first load sees the
// start value 1 and gives 140000, the second sees the count just read; the steps are 2 to 100000,
// 3 to 70000, 5 to 60000, 7 to 40000, 13 to 20000 and 41 to 10000.
TEST_F(ConfigFileTest, ReceiveQueueSizeByRouterCount) {
  struct Case {
    int routers;
    int size;
  };
  const Case cases[] = {{1, 140000}, {2, 100000}, {3, 70000},  {4, 70000},  {5, 60000}, {6, 60000},
                        {7, 40000},  {12, 40000}, {13, 20000}, {40, 20000}, {41, 10000}};
  for (const Case& c : cases) {
    Reset();
    Settings("worketthreads=" + std::to_string(c.routers) + "\n");
    C().Load();  // the first load sizes by the start value 1
    EXPECT_EQ(C().maxrecvqueuesize, 140000);
    C().Load();
    EXPECT_EQ(C().maxrecvqueuesize, c.size) << c.routers;
    // The warning level is half the size, for 3 routers 70000 / 2 = 35000.
    EXPECT_EQ(C().RecvQueueWarnLevel, c.size / 2);
  }
}

// The Record-Route host is localdomain if set, else localip, else bindip; with none of them, or
// only upper_bindip, no Record-Route is built at all.
TEST_F(ConfigFileTest, RecordRouteFollowsTheOwnHost) {
  struct Case {
    const char* lines;
    const char* uri;
  };
  const Case cases[] = {
      {"bindport=5080", ""},
      {"bindip=127.0.0.21", "<sip:127.0.0.21:5060;lr>"},
      {"localip=127.0.0.22\nbindip=127.0.0.21\nbindport=5070", "<sip:127.0.0.22:5070;lr>"},
      {"localdomain=sip.example\nlocalip=127.0.0.22", "<sip:sip.example:5060;lr>"},
      {"upper_bindip=127.0.0.29", ""},  // the servers' side is not the clients' host
  };
  for (const Case& c : cases) {
    Reset();
    Settings(std::string(c.lines) + "\n");
    C().Load();
    EXPECT_EQ(C().OwnRecordRouteUri.Str(), c.uri) << c.lines;
    // The header line is the URI after CRLF and "Record-Route: ", or empty when the URI is.
    EXPECT_EQ(C().OwnRecordRouteLine.Str(),
              *c.uri ? std::string("\r\nRecord-Route: ") + c.uri : "");
  }
  // Rebuilt once the main socket's bind has filled localip.
  Reset();
  Settings("bindport=5070\n");
  C().Load();
  // After the load the URI is empty for want of a host; filling localip and calling
  // BuildRecordRoute gives the URI with the port that was read.
  C().localip.SetIfEmpty("192.0.2.7");
  C().BuildRecordRoute();
  EXPECT_EQ(C().OwnRecordRouteUri.Str(), "<sip:192.0.2.7:5070;lr>");
}

// Names are matched ignoring case and surrounding blanks, and only whole names count: adminkeys is
// not one.
TEST(ConfigSecretsTest, SecretKeys) {
  for (const char* k : {"adminkey", "AdminKey", " certpwd ", "adminhello", "adminpepper",
                        "statuskey", "resetcode"}) {
    EXPECT_TRUE(Config::IsSecretKey(k)) << k;
  }
  for (const char* k : {"adminport", "bindip", "", "adminkeys"}) {
    EXPECT_FALSE(Config::IsSecretKey(k)) << k;
  }
}

// --- log lines of a load ---

class ConfigLogTest : public ConfigFileTest {
 protected:
  // The base SetUp creates the Config first; then the shared Common state is reset with its
  // program folder on logs_, and the global config's loglevel is set to 5 before Init.
  void SetUp() override {
    ConfigFileTest::SetUp();
    Common::ResetForTests();
    Common::SetProgramFolderForTests(logs_.path());
    Cfg().loglevel = 5;
    Common::Init();
  }
  // Undoes SetUp for later tests: Common reset, no program folder and loglevel 1 on the global
  // config.
  void TearDown() override {
    Common::ResetForTests();
    Common::SetProgramFolderForTests("");
    Cfg().loglevel = 1;
  }
  // Flushes the log first so every queued line is in the files LogLines reads; the result covers
  // the whole test so far.
  std::vector<std::string> Lines() {
    EXPECT_TRUE(Common::FlushLogForTests());
    return qentest::LogLines(logs_.path());
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  qentest::TempDir logs_;
};

// Without a file the load still logs its server count and warns that the built-in admin key is in
// effect, without writing the key itself.
TEST_F(ConfigLogTest, LoadLogsServerCountAndBuiltInKeyWarning) {
  C().Load();  // no file
  auto lines = Lines();
  EXPECT_TRUE(Has(lines, "EVENT,0 servers loaded. [objinfo: Config_1197]"));
  EXPECT_TRUE(Has(lines, "WARNING,the built-in adminkey is in effect"));
  EXPECT_FALSE(Has(lines, "Rw7pLq2ZxT9cBv4"));
}

TEST_F(ConfigLogTest, NoWarningWithAnAdminKeyOfItsOwn) {
  Settings("adminkey=our-own-key\n");
  C().Load();
  auto lines = Lines();
  EXPECT_TRUE(Has(lines, "EVENT,0 servers loaded."));
  EXPECT_FALSE(Has(lines, "built-in adminkey"));
}

// The refused value, and the text after its line break, are kept out of the log.
TEST_F(ConfigLogTest, RefusedWriteLogsAWarningWithoutTheValue) {
  Settings("a=1\n");
  EXPECT_FALSE(C().WriteString("settings", "adminkey", "secret\r\nx=1"));
  auto lines = Lines();
  EXPECT_TRUE(Has(lines, "WARNING,settings write refused"));
  EXPECT_FALSE(Has(lines, "secret"));
}

// The first setter throws a std::runtime_error and the second an int, which the log tells apart, a
// catch with the message against an extern catch, each with its own objinfo tag; either throw ends
// the load at the priority step.
TEST_F(ConfigLogTest, ExceptionEndsTheLoadAndKeepsWhatWasRead) {
  Settings("loglevel=6\nworketthreads=3\nusecpucount=5\n");
  C().ApplyProcessPriority = [](int) { throw std::runtime_error("priority refused"); };
  C().Load();
  C().ApplyProcessPriority = [](int) { throw 7; };
  C().Load();
  auto lines = Lines();
  EXPECT_TRUE(Has(lines, "ERROR, catch id: 11001, lastoop: "));
  EXPECT_TRUE(Has(lines, "(msg): priority refused at file: Config line: 810"));
  EXPECT_TRUE(Has(lines, "[objinfo: Config_9999]"));
  EXPECT_TRUE(Has(lines, "ERROR, extern catch id: 11001, lastoop: "));
  EXPECT_TRUE(Has(lines, "[objinfo: Config_9998]"));
  // No server count is logged, so neither load reached its end.
  EXPECT_FALSE(Has(lines, "servers loaded"));
  EXPECT_EQ(C().loglevel, 6);  // read before the failure: stays
  EXPECT_EQ(C().worketthreads, 3);
  EXPECT_EQ(C().usecpucount, 0);  // after it: never read
}

// A number key whose text is not a whole number in its range: a WARNING naming section, key
// and text; the first load keeps the default, a reload the value in effect.
TEST_F(ConfigLogTest, NumberTyposAreRefusedAloud) {
  struct Case {
    const char* key;
    const char* good;
    const char* bad;
    std::function<long long(Config&)> field;
    long long first;    // after a first load of the bad text
    long long running;  // after the good text, then a reload of the bad one
  };
#define NUM(f) [](Config& c) { return static_cast<long long>(c.f.load()); }
  const Case cases[] = {
      {"bindport", "15060", "15O60", NUM(bindport), 5060, 15060},
      {"bindport", "15060", "70000", NUM(bindport), 5060, 15060},
      {"adminport", "15555", "1555x", NUM(adminport), 5555, 15555},
      {"upper_bindportbase", "30000", "3e4", NUM(upper_bindportbase), 10000, 30000},
      {"loglevel", "7", "7.5", NUM(loglevel), 5, 7},
      {"serverstatival", "30", "3O", NUM(serverstatival), 90000, 30000},
      {"minnoanswerival", "30", "30s", NUM(minnoanswerival), 0, 30000},
      {"fw_maxppival", "10", "1 0", NUM(fw_maxppival), 60000, 10000},
      {"maxrecvqueuesize", "5000", "5k", NUM(maxrecvqueuesize), 140000, 5000},
      {"worketthreads", "3", "three", NUM(worketthreads), 1, 3},
      {"alg_kelo", "0", "O", NUM(alg_kelo), -1, 0},
      {"maxnoanswercount", "20", "99999999999", NUM(maxnoanswercount), 0, 20},
  };
#undef NUM
  // The log is shared by all cases and each warning names its own key and bad text, so a count of
  // 2 matches the two bad loads of this case alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.bad);
    const std::string bad = std::string(c.key) + "=" + c.bad + "\n";
    // The warning quotes section, key and the bad text exactly as written.
    const std::string warning = std::string("WARNING,settings [settings] ") + c.key + "=" + c.bad +
                                " is not a whole number";
    // Reset so the first load of the bad text starts from the start values.
    Reset();
    Settings(bad);
    C().Load();
    EXPECT_EQ(c.field(C()), c.first);
    Settings(std::string(c.key) + "=" + c.good + "\n");
    C().Load();
    Settings(bad);
    C().Load();
    EXPECT_EQ(c.field(C()), c.running);
    auto lines = Lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& l) { return l.find(warning) != std::string::npos; }),
        2);
  }
  // Whole numbers with blanks, a sign, a comment or a range edge are taken without a word.
  auto warnings = [this] {
    auto lines = Lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("is not a whole number") != std::string::npos;
    });
  };
  const auto before = warnings();
  Reset();
  // A sign, blanks and a trailing comment are taken (15061), -3 is a whole number that the
  // loglevel correction then raises to 5, and 65535 is the top port.
  Settings("bindport= +15061 // main\nloglevel=-3\nadminport=65535\n");
  C().Load();
  EXPECT_EQ(C().bindport, 15061);
  EXPECT_EQ(C().loglevel, 5);
  EXPECT_EQ(C().adminport, 65535);
  EXPECT_EQ(warnings(), before);
}

// Sections match ignoring case, so [Settings] repeats [settings]; the third [block_ip] adds no
// second warning, as each repeated name is warned once.
TEST_F(ConfigLogTest, SectionNamedTwiceIsNamedInAWarning) {
  Write(
      "[settings]\nloglevel=6\n[block_ip]\nip_0=10.0.0.1\n[Settings]\nloglevel=9\n"
      "[block_ip]\nip_0=10.0.0.2\n[block_ip]\n");
  C().Load();
  EXPECT_EQ(C().loglevel, 6);  // the first occurrence counts
  auto lines = Lines();
  EXPECT_TRUE(Has(lines, "WARNING,settings section [Settings] appears more than once"));
  EXPECT_TRUE(Has(lines, "WARNING,settings section [block_ip] appears more than once"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("[block_ip] appears") != std::string::npos;
                          }),
            1);
}

// What the file says and a load does not take as written is named in a WARNING: a value cut
// by a "//" after a non-blank byte, a key named twice in its section, a value longer than the
// reader takes, a [settings] key that no setting reads. Comments and values the load takes as
// written raise none.
TEST_F(ConfigLogTest, ReaderNamesWhatItDoesNotTakeAsWritten) {
  std::string many;  // 201 addresses: 2,607 bytes
  for (int i = 0; i <= 200; ++i) {
    many += (i ? "," : "") + std::string("127.0.") + std::to_string(i / 100 + 30) + "." +
            std::to_string(i % 100 + 1);
  }
  // 3000 bytes inside quotes, beyond the 2047 the reader takes.
  const std::string longText(3000, 'z');
  const std::string sample = qentest::ReadFile(QEN_SOURCE_DIR "/qen.ini");
  ASSERT_NE(sample.find("\n[server0]"), std::string::npos);
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> warned;  // each once
    std::function<void(Config&)> check;
  };
  const Case cases[] = {
      {"a comment after a blank", "[settings]\nloglevel=6 // more\n[block_str]\nstr_0=x //y\n",
       {}, [](Config& c) { EXPECT_EQ(c.loglevel, 6); }},
      {"scheme in a block text",
       "[settings]\n[block_str]\nstr_0=sip://scanner.example\n",
       {"WARNING,settings [block_str] str_0 is read as \"sip:\": a value ends before \"//\""},
       [](Config& c) { EXPECT_TRUE(c.BlockStrList.Contains("sip:")); }},
      {"scheme in a rewrite rule",
       "[settings]\n[stringrewrite]\nstr_from_0=http://old.example\nstr_to_0=http://new\n",
       {"WARNING,settings [stringrewrite] str_from_0 is read as \"http:\"",
        "WARNING,settings [stringrewrite] str_to_0 is read as \"http:\""},
       nullptr},
      {"cut secret", "[settings]\nadminkey=Top//Secret\n",
       {"WARNING,settings [settings] adminkey is read as \"********\""}, nullptr},
      {"key named twice", "[settings]\nloglevel=6\nworketthreads=2\nLogLevel=9\n",
       {"WARNING,settings [settings] loglevel is named more than once in its section: only the "
        "first is read (loglevel=6)"},
       [](Config& c) { EXPECT_EQ(c.loglevel, 6); }},
      {"list key named twice", "[settings]\n[block_ip]\nip_0=10.0.0.1\nip_0=10.0.0.2\n",
       {"WARNING,settings [block_ip] ip_0 is named more than once in its section: only the first "
        "is read (ip_0=10.0.0.1)"},
       nullptr},
      {"secret named twice", "[settings]\nadminkey=FirstSecret1\nadminkey=SecondSecret2\n",
       {"WARNING,settings [settings] adminkey is named more than once in its section: only the "
        "first is read (adminkey=********)"},
       nullptr},
      {"comment lines named twice", "[settings]\n[block_ip]\n; ip_0=10.0.0.1\n; ip_0=10.0.0.2\n",
       {}, nullptr},
      {"long address list", "[settings]\nfw_noblockiplist=" + many + "\n",
       {"WARNING,settings [settings] fw_noblockiplist holds " + std::to_string(many.size()) +
        " bytes: only its first 2047 are read"},
       [](Config& c) {
         EXPECT_NE(c.fw_noblockiplist.Str().find(",127.0.30.1,"), std::string::npos);
         EXPECT_EQ(c.fw_noblockiplist.Str().find(",127.0.32.1,"), std::string::npos);
       }},
      {"long list entry", "[settings]\n[block_str]\nstr_0='" + longText + "'\n",
       {"WARNING,settings [block_str] str_0 holds 3000 bytes: only its first 2047 are read"},
       nullptr},
      {"misspelt key", "[settings]\nserverstatval=5\n; serverstatval=5\n#x=1\nloglevel=6\n",
       {"WARNING,settings [settings] serverstatval is not a setting of this program: ignored"},
       nullptr},
      // ';' and '#' start no comment: the note is part of the value, and said so.
      {"a ';' note after an address list", "[settings]\nfw_noblockiplist=127.0.32.60 ; office\n",
       {"WARNING,settings [settings] fw_noblockiplist is read as \"127.0.32.60 ; office\": ';' "
        "and '#' start no comment after a value",
        "WARNING,settings [settings] fw_noblockiplist names \"127.0.32.60 ; office\", which is "
        "not an IPv4 address: no client address matches it"},
       nullptr},
      {"a '#' note after a user", "[settings]\n[block_user]\nuser_0=spammer # test\n",
       {"WARNING,settings [block_user] user_0 is read as \"spammer # test\": ';' and '#' start no"
        " comment"},
       [](Config& c) { EXPECT_TRUE(c.BlockUserList.Contains("spammer # test")); }},
      {"a ';' inside a text", "[settings]\n[block_str]\nstr_0=a;b#c\n", {}, nullptr},
      {"quotes before a // comment", "[settings]\n[block_str]\nstr_0=\"scanner\" // note\n",
       {"WARNING,settings [block_str] str_0 is read as \"scanner\" with its quotes: a quoted "
        "value followed by a // comment keeps them"},
       [](Config& c) { EXPECT_TRUE(c.BlockStrList.Contains("\"scanner\"")); }},
      {"quotes alone", "[settings]\n[block_str]\nstr_0=\"scanner\"\n", {},
       [](Config& c) { EXPECT_TRUE(c.BlockStrList.Contains("scanner")); }},
      // Blanks around the items of the address list are no part of them.
      {"blanks in the address list",
       "[settings]\nfw_noblockiplist= 127.0.32.64, 127.0.32.65 ,,127.0.32.66\n", {},
       [](Config& c) {
         EXPECT_EQ(c.fw_noblockiplist.Str(), ",127.0.32.64,127.0.32.65,127.0.32.66,");
       }},
      {"no address in [block_ip]", "[settings]\n[block_ip]\nip_0=10.0.0.1\nip_2=10.0.0.x\n",
       {"WARNING,settings [block_ip] ip_2 names \"10.0.0.x\", which is not an IPv4 address"},
       nullptr},
      // The sample's [settings] and list sections (its server would open a socket).
      {"the sample", sample.substr(0, sample.find("\n[server0]") + 1), {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Write(c.file);
    // Lines() covers all cases so far, so the count taken before this load marks where its own
    // lines start, and those before are erased.
    const size_t before = Lines().size();
    C().Load();
    if (c.check) c.check(C());
    auto lines = Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    int warnings = 0;
    for (const std::string& l : lines) {
      if (l.find("WARNING,settings [") != std::string::npos) ++warnings;
      // No line of this load may show any part of the secret values of these cases, which all
      // contain Secret.
      EXPECT_EQ(l.find("Secret"), std::string::npos) << l;
    }
    // The total of settings warnings equals the expected list, so no unexpected warning passes,
    // and each expected one appears exactly once.
    EXPECT_EQ(warnings, static_cast<int>(c.warned.size()));
    for (const std::string& w : c.warned) {
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.find(w) != std::string::npos; }),
                1)
          << w;
    }
  }
}

// Values whose effect is far from what they look like are named at load; their arithmetic
// stays.
TEST_F(ConfigLogTest, SilencingValuesAreNamedAtLoad) {
  // maxlogqueue of 0 or below warns while the quarter is still computed (-8 / 4 = -2);
  // serverstatival -1 warns with 4294966296 ms, that is 4294966 s or 49 days, whereas 0 is
  // corrected to 90000 without a word.
  struct Case {
    const char* lines;
    const char* warned;  // null: none
    std::function<void(Config&)> check;
  } cases[] = {
      {"maxlogqueue=0\n",
       "WARNING,settings maxlogqueue=0 leaves the log queue no room: every log line after this "
       "one is dropped",
       [](Config& c) { EXPECT_EQ(c.maxlogqueue, 0); }},
      {"maxlogqueue=-8\n", "WARNING,settings maxlogqueue=-8 leaves the log queue no room",
       [](Config& c) { EXPECT_EQ(c.LogQueueQuarter, -2); }},
      {"maxlogqueue=1\n", nullptr, nullptr},
      {"serverstatival=-1\n",
       "WARNING,settings serverstatival=-1 is read as 4294966 seconds (49 days): the server "
       "evaluation, the self-check and the status file wait that long",
       [](Config& c) { EXPECT_EQ(c.serverstatival, 4294966296u); }},
      {"serverstatival=0\n", nullptr, [](Config& c) { EXPECT_EQ(c.serverstatival, 90000u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    Reset();
    Settings(c.lines);
    const size_t before = Lines().size();
    C().Load();
    if (c.check) c.check(C());
    auto lines = Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    // Only warnings about these two keys are counted, so other lines of the load do not affect the
    // case.
    const int named = static_cast<int>(std::count_if(lines.begin(), lines.end(), [](auto& l) {
      return l.find("WARNING,settings maxlogqueue") != std::string::npos ||
             l.find("WARNING,settings serverstatival") != std::string::npos;
    }));
    EXPECT_EQ(named, c.warned != nullptr ? 1 : 0);
    if (c.warned != nullptr) {
      EXPECT_TRUE(Has(lines, c.warned));
    }
  }
}

// An empty or NULL adminkey closes the console at start and at a reload; a missing one keeps
// the key in effect. Another text key left empty keeps its value, and the load says so.
TEST_F(ConfigLogTest, EmptiedTextKeys) {
  // The exact warning an empty admin key raises; the cases compare against it by content.
  const std::string closed = "WARNING,adminkey is empty: the admin console is closed";
  struct Case {
    const char* name;
    const char* first;   // the file at start
    const char* second;  // the file at the reload; null: none
    const char* key;     // adminkey after the last load
    const char* warned;  // a line of the last load; null: none of the two below
  } cases[] = {
      {"start, empty", "adminkey=\n", nullptr, "", closed.c_str()},
      {"start, only a comment", "adminkey=   // none\n", nullptr, "", closed.c_str()},
      {"start, NULL", "adminkey=NULL\n", nullptr, "", closed.c_str()},
      {"start, missing", "loglevel=5\n", nullptr, Config::kBuiltInAdminKey, nullptr},
      {"reload, emptied", "adminkey=OwnKey1\n", "adminkey=\n", "", closed.c_str()},
      {"reload, NULL", "adminkey=OwnKey1\n", "adminkey=NULL\n", "", closed.c_str()},
      {"reload, removed", "adminkey=OwnKey1\n", "loglevel=5\n", "OwnKey1", nullptr},
      {"reload, another key", "adminkey=OwnKey1\n", "adminkey=OwnKey2\n", "OwnKey2", nullptr},
      {"reload, pingip emptied", "adminkey=OwnKey1\npingip=127.0.0.9\n",
       "adminkey=OwnKey1\npingip=\n", "OwnKey1",
       "WARNING,settings [settings] pingip is empty in the file: the value in effect "
       "(127.0.0.9) stays; write NULL to empty it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Settings(c.first);
    // start marks the lines before the first load and before those before the reload; only the
    // last load's lines are checked.
    const size_t start = Lines().size();
    C().Load();
    const size_t before = Lines().size();
    if (c.second != nullptr) {
      Settings(c.second);
      C().Load();
    }
    auto lines = Lines();
    EXPECT_EQ(S(C().adminkey), c.key);
    lines.erase(lines.begin(),
                lines.begin() + static_cast<std::ptrdiff_t>(c.second != nullptr ? before : start));
    if (c.warned != nullptr) {
      EXPECT_TRUE(Has(lines, c.warned));
    }
    // Unless the case expects the console warning, it must be absent.
    if (c.warned == nullptr || c.warned != closed) {
      EXPECT_FALSE(Has(lines, closed));
    }
    if (c.warned == nullptr) {
      EXPECT_FALSE(Has(lines, "is empty in the file"));
    }
    // The case's own key texts never show in the log.
    for (const std::string& l : lines) EXPECT_EQ(l.find("OwnKey"), std::string::npos) << l;
  }
  // After the loop the last case's pingip, emptied in the file, still holds its earlier value.
  EXPECT_EQ(S(C().pingip), "127.0.0.9");
}

// The keys the loader reads in server and list sections: their names, and numbers as the
// loader writes them.
TEST(ConfigSectionKeysTest, ReadsSectionKey) {
  struct Case {
    const char* section;
    const char* key;
    bool read;
  } cases[] = {
      {"server0", "ip", true},          {"Server12", " PORT ", true},
      {"server0", "prot", false},       {"server0", "weight", true},
      {"server0", "isbad", true},       {"server0", "fixroute_caller_ip_3", true},
      {"server0", "fixroute_caller_ip_", false},
      {"server0", "fixroute_called_prefix_03", false},
      {"server0", "fixroute_called_user_10000", false},
      {"block_ip", "ip_0", true},       {"block_ip", "ip0", false},
      {"block_ip", "ip_9999", true},    {"block_ip", "ip_-1", false},
      {"block_user", "user_2", true},   {"block_user", "ip_2", false},
      {"block_str", "str_1", true},     {"stringrewrite", "str_from_1", true},
      {"stringrewrite", "str_to_1", true},
      {"stringrewrite", "str_1", false}, {"portforward", "forward_0", true},
      {"portforward", "forward", false},
      // Other sections are not this function's to judge.
      {"settings", "anything", true},   {"elsewhere", "anything", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Config::ReadsSectionKey(c.section, c.key), c.read) << c.section << " " << c.key;
  }
}

// A reload reads the file once it has stopped changing: a save that truncates the file and
// writes it in two parts is read whole; a file that keeps changing is refused, and the wait
// keeps nobody else from the settings.
TEST_F(ConfigLogTest, ReloadWaitsForAFileStillBeingWritten) {
  // A first reload of a settled file sets the values each case is measured against.
  Settings("loglevel=6\nbindport=15060\n");
  ASSERT_TRUE(C().Reload());
  ASSERT_EQ(C().bindport, 15060);
  struct Case {
    const char* name;
    const char* first;  // written at once, then the reload starts
    const char* rest;   // appended while it waits
  } cases[] = {
      {"cut inside a line", "[settings]\nloglevel=7\nbindport=150", "70\n"},
      {"cut at a line end", "[settings]\nloglevel=7\n", "bindport=15070\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings("loglevel=6\nbindport=15060\n");
    ASSERT_TRUE(C().Reload());
    Write(c.first);
    // The writer rewrites the whole file 150 ms after the reload starts, so a reload that ends
    // with 7 and 15070 waited for the file to stop changing instead of reading its first part.
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      qentest::WriteFile(path_, std::string(c.first) + c.rest);
    });
    const bool ran = C().Reload();
    writer.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(C().loglevel, 7);
    EXPECT_EQ(C().bindport, 15070);
  }
  // A last line without its line end that no longer changes is taken as written.
  Write("[settings]\nloglevel=8\nbindport=15080");
  EXPECT_TRUE(C().Reload());
  EXPECT_EQ(C().bindport, 15080);

  // Written to again and again: refused once the wait is over, nothing changes.
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  // Rewrites the file every 100 ms with a new port until stopped, so it never settles.
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      qentest::WriteFile(path_, "[settings]\nloglevel=9\nbindport=" + std::to_string(i));
      ++writes;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  while (writes.load() == 0) std::this_thread::yield();
  std::atomic<bool> reloaded{false};
  bool ran = true;
  std::thread reload([&] {
    ran = C().Reload();
    reloaded = true;
  });
  // Meanwhile the settings stay open to the main thread, which ends server drains: the wait
  // holds nothing.
  while (writes.load() < 3) std::this_thread::yield();
  // Ending the drain of a Server that is not draining returns while the reload is still waiting,
  // shown by reloaded still being false.
  Server notDraining;
  C().EndDrain(&notDraining);
  EXPECT_FALSE(reloaded.load());
  reload.join();
  stop = true;
  writer.join();
  // The refused reload leaves the port of the last settled file, 15080.
  EXPECT_FALSE(ran);
  EXPECT_EQ(C().bindport, 15080);
  EXPECT_TRUE(Has(Lines(), std::string("WARNING,reload refused: ") + path_ +
                               " is still being written"));
}

// A reload that cannot read its file changes nothing and says so; a first start without a
// file runs on the defaults.
TEST_F(ConfigLogTest, ReloadOfAnUnreadableFileIsRefused) {
  // A baseline with a number and a list entry, which each refused reload must leave as they are.
  Settings("loglevel=7\nbindport=15060\n[block_ip]\nip_0=10.0.0.1\n");
  ASSERT_TRUE(C().Reload());
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* why;
  } cases[] = {
      {"missing", [&] { ::unlink(path_.c_str()); }, "cannot be read (No such file or directory)"},
      {"empty", [&] { Write(""); }, "holds no section"},
      {"cut before its first section", [&] { Write("loglevel=3\nbindport=5"); },
       "holds no section"},
      {"a folder", [&] { ::mkdir(path_.c_str(), 0700); }, "is not a regular file"},
  };
  for (const Case& c : cases) {
    // The rmdir and unlink below clear what the previous case left at the path, a folder or a
    // file; whichever does not match fails and changes nothing.
    SCOPED_TRACE(c.name);
    ::rmdir(path_.c_str());
    ::unlink(path_.c_str());
    c.spoil();
    plat::Profile::ForgetCache();
    // A refused reload leaves the number fields and the block list as they were and names the path
    // and the reason.
    EXPECT_FALSE(C().Reload());
    EXPECT_EQ(C().loglevel, 7);
    EXPECT_EQ(C().bindport, 15060);
    EXPECT_EQ(C().BlockIpList.Count(), 1);
    EXPECT_TRUE(Has(Lines(), std::string("WARNING,reload refused: ") + path_ + " " + c.why));
  }
  ::rmdir(path_.c_str());
  // With the folder gone a readable file is reloaded again; since no load here named a server, the
  // reload warns that none is left.
  Settings("loglevel=8\n");
  EXPECT_TRUE(C().Reload());
  EXPECT_EQ(C().loglevel, 8);
  EXPECT_TRUE(Has(Lines(), "WARNING,reload left no server (0 before)"));
}

// Keys that only a start applies: a reload that changes them says it applies at the next
// start; one that keeps them says nothing.
TEST_F(ConfigLogTest, StartOnlyKeysChangedByAReloadAreNamed) {
  // The start-only keys, with [portforward] and certpwd among them.
  const std::string start =
      "adminport=15555\nworkerthreadcountsig=4\ncompletitionthreadcountsig=2\n"
      "portforwardprocess=0\ncertpwd=one\n[portforward]\nforward_0=tcp:15000:127.0.0.1:15001\n";
  Settings(start);
  // Load then Reload of the same file: the keys match what is in effect, so nothing is named.
  C().Load();
  Settings(start);
  ASSERT_TRUE(C().Reload());
  EXPECT_FALSE(Has(Lines(), "applies at the next start"));

  // Every start-only key changed except completitionthreadcountsig.
  Settings(
      "adminport=15556\nworkerthreadcountsig=6\ncompletitionthreadcountsig=2\n"
      "portforwardprocess=1\ncertpwd=two\n[portforward]\nforward_0=tcp:15000:127.0.0.1:15002\n");
  ASSERT_TRUE(C().Reload());
  auto lines = Lines();
  // Numbers are named with the new value and the one in effect; [portforward] and certpwd only as
  // changed, so the new password never appears.
  EXPECT_TRUE(Has(lines, "WARNING,adminport=15556 (in effect: 15555) applies at the next start"));
  EXPECT_TRUE(
      Has(lines, "WARNING,workerthreadcountsig=6 (in effect: 4) applies at the next start"));
  EXPECT_TRUE(Has(lines, "WARNING,portforwardprocess=1 (in effect: 0) applies at the next start"));
  EXPECT_TRUE(Has(lines, "WARNING,[portforward] changed applies at the next start"));
  EXPECT_TRUE(Has(lines, "WARNING,certpwd changed applies at the next start"));
  EXPECT_FALSE(Has(lines, "completitionthreadcountsig="));
  EXPECT_FALSE(Has(lines, "=two"));
}

// The hot-blocked address the file named is let in again once the file names it no more; one
// the routers blocked stays until its hour passes or fwallow.
TEST_F(ConfigFileTest, AddressTakenOutOfTheBlockSettingsIsLetInAtTheReload) {
  // A blockip named in the file fills the field, and removing the key empties it at the next load.
  Settings("blockip=10.1.1.1\n");
  C().Load();
  EXPECT_EQ(S(C().blockip), "10.1.1.1");
  Settings("loglevel=5\n");
  C().Load();
  EXPECT_EQ(S(C().blockip), "");

  // With no blockip key the first [block_ip] entry that exists sets the field: ip_0, and once ip_0
  // is removed, ip_1.
  Write("[settings]\n[block_ip]\nip_0=10.2.2.2\nip_1=10.2.2.3\n");
  C().Load();
  EXPECT_EQ(S(C().blockip), "10.2.2.2");
  Write("[settings]\n[block_ip]\nip_0=10.2.2.2\n");
  C().Load();
  EXPECT_EQ(S(C().blockip), "10.2.2.2");  // still named
  Write("[settings]\n[block_ip]\nip_1=10.2.2.3\n");
  C().Load();
  EXPECT_EQ(S(C().blockip), "10.2.2.3");

  // A value set outside the file survives a load of a file that names no block.
  C().blockip = "10.3.3.3";  // a router's block
  Write("[settings]\n");
  C().Load();
  EXPECT_EQ(S(C().blockip), "10.3.3.3");
}

}  // namespace
