/*
 * Reads and writes the program's INI-style settings file through plat::Profile and loads it into
 * this Config object. Every typed read (text, whole number, float, yes/no) goes through ReadValue,
 * which cuts a "//" comment, trims the value, turns "NULL" into empty text and turns empty text
 * into the default. While Load or Reload runs LoadLocked, a thread-local set records each section
 * and key that was read. WarnUnread uses that set to report stray keys, and the [settings] part of
 * it is published for ReadsSettingsKey. Load, Reload and Clear all hold load_mutex_. Reload also
 * waits for the file to stop changing, and it keeps the running settings if the file is
 * unreadable, has no sections or names no server.
 */
#include "config/Config.h"

#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/Server.h"
#include "foundation/Common.h"
#include "platform/Profile.h"
#include "platform/Thread.h"

namespace {

// The process's decimal separator (the program never changes its locale after start).
char LocaleDecimalSeparator() {
  // Computed once, on the first call, so the LC_NUMERIC locale in effect at that moment fixes the
  // separator for the process. A null or empty radix string falls back to '.'.
  static const char sep = [] {
    const char* radix = nl_langinfo(RADIXCHAR);
    return (radix != nullptr && radix[0] != '\0') ? radix[0] : '.';
  }();
  return sep;
}

// Nice value of a process priority class: 1 below normal .. 5 "realtime" (which only gets
// the strongest nice value: no real-time scheduling policy). 0 and others: none.
bool NiceForPriority(int value, int* nice) {
  // Classes 1..5 map to nice 5, 0, -5, -10 and -15; a lower nice means more CPU. For example,
  // class 4 gives -10. Any other class returns false and leaves *nice untouched.
  switch (value) {
    case 1:
      *nice = 5;
      return true;
    case 2:
      *nice = 0;
      return true;
    case 3:
      *nice = -5;
      return true;
    case 4:
      *nice = -10;
      return true;
    case 5:
      *nice = -15;
      return true;
    default:
      return false;
  }
}

// The process class; each thread keeps its own level's distance to it.
void ApplyPriorityToProcess(int value) {
  // The nice value is used only when the class is known, so a class of 0 or 6 leaves the process's
  // nice value as it is.
  int nice = 0;
  if (NiceForPriority(value, &nice)) plat::SetProcessNice(nice);
}

// Section, key or reason text for a log line: control bytes shown as '?', at most 80 bytes.
StringEx Printable(std::string_view text) {
  std::string out;
  // Only the first 80 bytes are looked at. Bytes below 32 and 127 become '?', while bytes of 128
  // and above pass through unchanged. For example, "a\tb" gives "a?b", and a 100-byte text gives
  // its first 80 bytes followed by "...".
  for (char c : text.substr(0, 80)) {
    out += (static_cast<unsigned char>(c) < 32 || c == 127) ? '?' : c;
  }
  if (text.size() > 80) out += "...";
  return StringEx(std::string_view(out));
}

// The keys the loading thread's reads asked for, while a load runs on it; null otherwise.
thread_local std::set<std::string>* tLoadReads = nullptr;

// Only ASCII A..Z change, so the result does not depend on the locale.
std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "section\nkey" in lower case: how a load's reads are kept.
std::string ReadKey(std::string_view section, std::string_view key) {
  // Trimming and lowercasing make "[Settings] Port " and "[settings]port" the same read. The
  // newline keeps section "a" with key "bc" apart from section "ab" with key "c".
  StringEx s(section);
  StringEx k(key);
  s.Trim();
  k.Trim();
  return LowerAscii(s.View()) + "\n" + LowerAscii(k.View());
}

// Sets tLoadReads for one load on this thread.
class LoadReadsScope {
 public:
  // Scopes do not nest: the destructor sets the pointer to null instead of restoring an earlier
  // one. Because the destructor also runs when a read throws, the pointer never outlives the set
  // it points to on LoadLocked's stack.
  explicit LoadReadsScope(std::set<std::string>* reads) { tLoadReads = reads; }
  ~LoadReadsScope() { tLoadReads = nullptr; }
  // Copying is deleted, so only one object clears the pointer.
  LoadReadsScope(const LoadReadsScope&) = delete;
  LoadReadsScope& operator=(const LoadReadsScope&) = delete;
};

// A value for a log line: masked for a secret key, else Printable.
StringEx LoggedValue(std::string_view key, std::string_view value);

// Text-to-float of the class library: blanks around, an optional sign, digits with at most
// one decimal separator (at least one digit), an optional exponent; nothing else.
bool TextToFloat(std::string_view s, char sep, double* out) {
  // Only spaces are trimmed here; tabs count as bad bytes. The text is rebuilt in C form: '+' is
  // dropped, the given separator becomes '.', and the exponent becomes 'e'. Then from_chars, which
  // ignores the locale, parses it. For example, with sep ',' the text " -1,5E3 " becomes "-1.5e3",
  // which gives -1500.
  size_t i = 0;
  size_t n = s.size();
  while (i < n && s[i] == ' ') ++i;
  while (n > i && s[n - 1] == ' ') --n;
  std::string canon;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') canon += '-';
    ++i;
  }
  size_t digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') {
    canon += s[i++];
    ++digits;
  }
  if (i < n && s[i] == sep) {
    canon += '.';
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
      canon += s[i++];
      ++digits;
    }
  }
  // Integer and fraction digits count together, so "1." and ".5" pass while "." and "-" fail.
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    canon += 'e';
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) canon += s[i++];
    size_t exp_digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
      canon += s[i++];
      ++exp_digits;
    }
    // An exponent mark needs digits after it, so "2e" and "2e+" fail.
    if (exp_digits == 0) return false;
  }
  // Any byte left over makes the whole text fail, such as a second separator, a letter or a
  // trailing unit.
  if (i != n) return false;
  double value = 0;
  const char* first = canon.data();
  const char* last = canon.data() + canon.size();
  // from_chars also fails when the value is out of range, for example "1e999"; *out is then left
  // untouched.
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) return false;
  *out = value;
  return true;
}

std::string Replaced(std::string s, char from, char to) {
  for (char& c : s) {
    if (c == from) c = to;
  }
  return s;
}

// Float-to-text of the class library: general format, 15 significant digits, the given
// decimal separator (1.0 gives "1").
StringEx FloatText(double value, char sep) {
  // "%.15G" writes up to 15 significant digits, drops trailing zeros and uses an upper-case 'E'
  // for large or small values; then '.' becomes sep. For example, 2.5 with ',' gives "2,5" and
  // 1e20 gives "1E+20". Both read back through TextToFloat, which is how ReadFloat passes its
  // default.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15G", value);
  return StringEx(std::string_view(Replaced(buf, '.', sep)));
}

StringEx LoggedValue(std::string_view key, std::string_view value) {
  // An empty secret is shown as it is, so the log tells that it is empty without showing anything
  // of a set value.
  if (Config::IsSecretKey(key) && !value.empty()) return StringEx("********");
  return Printable(value);
}

}  // namespace

// The parsing tries four ways in turn. First the text with the given separator; then with ','
// changed to '.'; then with '.' changed to ','; last, the leading part of the text. For example,
// with sep '.', "1,5" passes at the second try, and "12.5ms" passes at the last try as "12.5".
double StrToFloatSafe(const StringEx& text, double def, char sep) {
  StringEx trimmed = text.Trimmed();
  int len = trimmed.Length();
  // The trimmed text must be 1 to 42 bytes long; an empty or longer text gives def without any
  // parsing.
  if (len < 1 || len > 42) return def;
  std::string t(trimmed.View());
  double value = 0;
  if (TextToFloat(t, sep, &value)) return value;
  if (t.find(',') != std::string::npos && TextToFloat(Replaced(t, ',', '.'), sep, &value)) {
    return value;
  }
  if (t.find('.') != std::string::npos && TextToFloat(Replaced(t, '.', ','), sep, &value)) {
    return value;
  }
  // Cut before the first byte (from the second on) that cannot belong to a number.
  size_t cut = 1;
  // The scan starts at index 1, so the first byte is always kept even if it is a sign. For
  // example, "-3x" is cut to "-3", which gives -3, while "abc" is cut to "a", which fails and
  // gives def.
  while (cut < t.size() && ((t[cut] >= '0' && t[cut] <= '9') || t[cut] == '.' || t[cut] == ',')) {
    ++cut;
  }
  StringEx part(std::string_view(t).substr(0, cut));
  part.Trim();
  if (TextToFloat(part.View(), sep, &value)) return value;
  return def;
}

// Uses the separator of the process's locale.
double StrToFloatSafe(const StringEx& text, double def) {
  return StrToFloatSafe(text, def, LocaleDecimalSeparator());
}

// --- construction ---

Config::Config() : cells_(Cmn().Settings) {
  // This Config shares the cells of the common object and reads qen.ini from the program folder.
  Init(std::string(Common::ProgramFolder().View()) + "qen.ini");
}

// A Config built this way owns its cells instead of sharing the common ones, and it reads the file
// at the given path.
Config::Config(const std::string& settingsPath)
    : ownCells_(std::make_unique<Common::SettingCells>()), cells_(*ownCells_) {
  Init(settingsPath);
}

// The folder is the path up to and including its last '/', or "./" when the path has no slash. For
// example, "/etc/qen/qen.ini" gives "/etc/qen/".
void Config::SetPaths(const std::string& settingsPath) {
  SettingsPath = StringEx(std::string_view(settingsPath));
  size_t slash = settingsPath.rfind('/');
  std::string folder = slash == std::string::npos ? "./" : settingsPath.substr(0, slash + 1);
  ProgramFolder = StringEx(std::string_view(folder));
  ProgramFolder2 = ProgramFolder;
}

#ifdef QEN_TEST_BUILD
// Only test builds have this; it changes the paths without loading anything.
void Config::SetSettingsPathForTests(const std::string& settingsPath) { SetPaths(settingsPath); }
#endif

void Config::Init(const std::string& settingsPath) {
  // Texts (numbers carry their start values from their declarations).
  SetPaths(settingsPath);
  // The built-in texts are set first so that a key missing from the file keeps them; numbers
  // already have their start values.
  adminkey.Set(kBuiltInAdminKey);
  adminhello.Set(kBuiltInAdminHello);
  adminpepper.Set(kBuiltInAdminPepper);
  statuskey.Set(kBuiltInStatusKey);
  resetcode.Set(kBuiltInResetCode);
  pingip.Set(kBuiltInPingIp);
  // The two lists start empty rather than null, so their readers get a list before the first load.
  ServerKeys.Set(std::make_shared<const TStringListEx>());
  ServerIpList.Set(std::make_shared<const TStringListEx>());
  ApplyProcessPriority = ApplyPriorityToProcess;
  // Read once, here; ReadFloat and FloatText use it for every float key.
  DecimalSeparator = LocaleDecimalSeparator();
}

Config::~Config() = default;

// Created with new on the first call and held by a static pointer, so it still exists while other
// static objects are destroyed at exit. C++ makes the first-call initialization thread-safe.
Config& Cfg() {
  static Config* instance = new Config();
  return *instance;
}

// The number tags the log line, for example "Config_1197".
StringEx Config::ObjInfo(int number) { return StringEx("Config_") + IntToStringEx(number); }

void Config::LogLine(int level, const StringEx& text) const { Common::Log(level, text); }

// --- settings file access ---

StringEx Config::ReadRaw(const StringEx& section, const StringEx& key, const StringEx& def) const {
  // Not a text read, so only the comment warning can come from this read.
  return ReadValue(section, key, def, false);
}

StringEx Config::ReadValue(const StringEx& section, const StringEx& key, const StringEx& def,
                           bool text) const {
  // An empty key returns def without reading the file or marking a read.
  if (key.IsEmpty()) return def;
  std::string value;
  const bool found =
      plat::Profile::Read(std::string(SettingsPath.View()), section.View(), key.View(), &value);
  // The file is read on every call; nothing is cached here.
  if (!found) {
    // A missing key reads as the default, which then takes the same rules.
    value.assign(def.View().substr(0, plat::Profile::kMaxValue));
  }
  // The comment is cut on the raw bytes: a search that stops at a zero byte would keep the
  // comment of a value that starts with one (the trim below removes such bytes).
  const size_t comment = value.find("//");
  if (comment != std::string::npos) value.resize(comment);
  StringEx result{std::string_view(value)};
  result.Trim();
  // The insert succeeds only on the first read of a section and key in the current load, so a key
  // read twice warns once. Keys missing from the file never warn.
  const bool firstInLoad =
      tLoadReads != nullptr && tLoadReads->insert(ReadKey(section.View(), key.View())).second;
  if (firstInLoad && found) {
    WarnAsRead(section, key, result, comment == std::string::npos ? -1 : static_cast<int>(comment),
               value, text, def);
  }
  // "NULL" gives empty text, which is how the file can empty a text whose default is not empty. A
  // value that trims to empty, such as "  // note", falls back to def.
  if (result == "NULL") return StringEx();
  if (result.IsEmpty()) return def;
  return result;
}

void Config::WarnAsRead(const StringEx& section, const StringEx& key, const StringEx& value,
                        int comment, const std::string& cut, bool text,
                        const StringEx& def) const {
  const StringEx where = StringEx("WARNING,settings [") + Printable(section.View()) + "] " +
                         Printable(key.View());
  const StringEx shown = LoggedValue(key.View(), value.View());
  const StringEx obj = StringEx(" [objinfo: ") + ObjInfo(1197) + "]";
  if (comment > 0 && static_cast<unsigned char>(cut[static_cast<size_t>(comment) - 1]) > ' ') {
    // "sip://..." or "http://..." written by hand: what runs is the part before "//".
    LogLine(1, where + " is read as \"" + shown +
                   "\": a value ends before \"//\", the rest of its line is a comment" + obj);
  }
  // The remaining checks apply only to text reads, that is ReadString.
  if (!text) return;
  const std::string_view v = value.View();
  // A value such as "\"abc\" // x" trims to "\"abc\"": it starts and ends with the same quote and
  // had a comment, so it is reported as keeping its quotes.
  if (comment >= 0 && v.size() >= 2 && (v.front() == '"' || v.front() == '\'') &&
      v.back() == v.front()) {
    // The quotes come off the whole line's value, before "//" ends it.
    LogLine(1, where + " is read as " + shown +
                   " with its quotes: a quoted value followed by a // comment keeps them" + obj);
  }
  // A blank or tab followed by ';' or '#' is taken as an attempted comment. The break keeps this
  // to one warning per key, whichever mark is found.
  for (const char* mark : {" ;", "\t;", " #", "\t#"}) {
    if (v.find(mark) == std::string_view::npos) continue;
    LogLine(1, where + " is read as \"" + shown + "\": ';' and '#' start no comment after a" +
                   " value, the text up to \"//\" is the value" + obj);
    break;
  }
  // v is the value after trimming, so a key written as "key=" while it has a non-empty default
  // ends up here.
  if (v.empty() && !def.IsEmpty()) {
    // A text key left empty keeps what runs ("NULL" empties it); cfgget shows it empty.
    LogLine(1, where + " is empty in the file: the value in effect (" +
                   LoggedValue(key.View(), def.View()) + ") stays; write NULL to empty it" +
                   obj);
  }
}

StringEx Config::ReadString(const StringEx& section, const StringEx& key,
                            const StringEx& def) const {
  // text=true turns on the quote, ';'/'#' and empty-value warnings in WarnAsRead.
  return ReadValue(section, key, def, true);
}

// True only when the key is in the file and its text before "//" trims to empty; a missing key
// gives false. This does not mark a load read, and it does not treat "NULL" as empty.
bool Config::EmptyInFile(const StringEx& section, const StringEx& key) const {
  std::string value;
  if (key.IsEmpty() ||
      !plat::Profile::Read(std::string(SettingsPath.View()), section.View(), key.View(), &value)) {
    return false;
  }
  const size_t comment = value.find("//");
  if (comment != std::string::npos) value.resize(comment);
  StringEx text{std::string_view(value)};
  text.Trim();
  return text.IsEmpty();
}

int Config::ReadInt(const StringEx& section, const StringEx& key, int def) const {
  // The default passed is empty, so a missing or empty key gives empty text and ToInt decides with
  // def.
  return ReadRaw(section, key, StringEx()).ToInt(def);
}

int Config::ReadLong(const StringEx& section, const StringEx& key, int def) const {
  return ReadRaw(section, key, StringEx()).ParseLong(def);
}

bool Config::ReadBool(const StringEx& section, const StringEx& key, bool def) const {
  return ParseBool(def, ReadRaw(section, key, StringEx()));
}

// Checks run in order, on the trimmed and lowercased text. "true" and "false" match exactly. Next,
// a first character of '1' or '2' means true ("10", "20"), as do "yes" and "ok". A first character
// of '0' means false, which covers "0.5", as does "no". Then any other positive whole number means
// true ("3"). Everything else, such as "maybe", gives def.
bool Config::ParseBool(bool def, const StringEx& text) {
  StringEx t = text.Trimmed();
  t.ToLower();
  if (t.IsEmpty()) return def;
  if (t == "true") return true;
  if (t == "false") return false;
  char first = t.c_str()[0];
  if (first == '1' || first == '2' || t == "yes" || t == "ok") return true;
  if (first == '0' || t == "no") return false;
  if (t.ToInt(-1) > 0) return true;
  return def;
}

double Config::ReadFloat(const StringEx& section, const StringEx& key, double def) const {
  // -9988 marks "no number yet" through each fallback below.
  double value = -9988.0;
  StringEx text;
  try {
    // The default goes in as text in the current separator, so a missing key parses back to def.
    // For example, 0.5 with ',' becomes "0,5" and reads as 0.5. A "NULL" value gives empty text
    // and returns def.
    text = ReadRaw(section, key, FloatText(def, DecimalSeparator)).Trimmed();
    if (text.IsEmpty()) return def;
    value = StrToFloatSafe(text, -9988.0, DecimalSeparator);
  } catch (...) {
    value = -9988.0;
  }
  // Next, a whole-number read of the same text is tried.
  if (value == -9988.0) value = text.ToInt(-9988);
  if (value == -9988.0) {
    StringEx lower = text.LowerCase();
    // Yes/no words keep def when it already agrees with them. For example, "yes" with def 2.5
    // gives 2.5 and with def 0 gives 1.0; "no" with def 3 gives 0.0 and with def -1 gives -1.
    if (lower == "true" || lower == "yes" || lower == "ok") return def > 0.0001 ? def : 1.0;
    if (lower == "false" || lower == "no") return def <= 0 ? def : 0.0;
    return def;
  }
  return value;
}

// Returns a reason text, or null when the value would read back whole: a value holding "//" would
// be cut there by ReadValue.
const char* Config::ValueRefusal(std::string_view value) {
  if (value.find("//") != std::string_view::npos) {
    return "the value holds \"//\", where the settings reader ends a value";
  }
  if (!plat::Profile::ReadsWhole(value)) {
    return "the value is longer than the 2047 bytes the settings reader takes";
  }
  return nullptr;
}

bool Config::ReadsSettingsKey(std::string_view key) const {
  // The shared pointer is copied under the mutex and searched without it, so a load that publishes
  // a new set meanwhile leaves this copy valid.
  std::shared_ptr<const std::set<std::string>> keys;
  {
    std::lock_guard<std::mutex> lock(settingsKeysMutex_);
    keys = settingsKeys_;
  }
  // Before the first load has published a set, every key counts as read.
  if (!keys) return true;
  StringEx k(key);
  k.Trim();
  return keys->count(LowerAscii(k.View())) > 0;
}

// An empty key is refused without a log line. Otherwise the profile's own check runs first and
// ValueRefusal second, and the first reason found is the one logged.
bool Config::WriteRaw(const StringEx& section, const StringEx& key, const StringEx& value) const {
  if (key.IsEmpty()) return false;
  const char* reason = plat::Profile::CheckWrite(section.View(), key.View(), value.View());
  if (reason == nullptr) reason = ValueRefusal(value.View());
  if (reason != nullptr) {
    // Neither the value (it may be a secret) nor raw line breaks go into the log.
    LogLine(1, StringEx("WARNING,settings write refused (") + reason + "): [" +
                   Printable(section.View()) + "] " + Printable(key.View()) +
                   " [objinfo: " + ObjInfo(1901) + "]");
    return false;
  }
  // The line's "// ..." comment stays: the sample's notes are the operator's documentation.
  if (plat::Profile::Write(std::string(SettingsPath.View()), section.View(), key.View(),
                           value.View(), "//")) {
    return true;
  }
  // errno is saved because building and writing the log line may change it; it is restored so the
  // caller sees the failed write's error.
  const int failure = errno;
  LogLine(1, StringEx("WARNING,settings write failed: [") + Printable(section.View()) + "] " +
                 Printable(key.View()) + " not written to " + SettingsPath + " (" +
                 StringEx(std::strerror(failure)) + ") [objinfo: " + ObjInfo(1901) + "]");
  errno = failure;
  return false;
}

bool Config::WriteString(const StringEx& section, const StringEx& key,
                         const StringEx& value) const {
  return WriteRaw(section, key, value);
}

bool Config::WriteInt(const StringEx& section, const StringEx& key, int value) const {
  // The number is written as decimal text, which ReadInt reads back.
  return WriteRaw(section, key, StringEx(IntToStringEx(value)));
}

// --- secrets ---

bool Config::IsBuiltInAdminKey() const {
  // True only while the key still equals the built-in one, meaning the file did not replace it.
  return adminkey.Equals(std::string_view(kBuiltInAdminKey));
}

// Six key names, compared after trimming and lowercasing, so " AdminKey" counts as secret.
// LoggedValue masks the values of these keys.
bool Config::IsSecretKey(std::string_view key) {
  static const char* const kSecret[] = {"adminkey",    "certpwd",   "adminhello",
                                        "adminpepper", "statuskey", "resetcode"};
  StringEx k(key);
  k.Trim();
  k.ToLower();
  for (const char* s : kSecret) {
    if (k == s) return true;
  }
  return false;
}

// Six fixed names, or "server" followed by 1 to 4 digits without a leading zero, compared in lower
// case. For example, "Server0" and "server12" match, while "server", "server01" and "server10000"
// do not.
bool Config::IsSettingsSection(std::string_view name) {
  static const char* const kFixed[] = {"settings",  "block_ip",      "block_user",
                                       "block_str", "stringrewrite", "portforward"};
  StringEx n(name);
  n.Trim();
  n.ToLower();
  for (const char* f : kFixed) {
    if (n == f) return true;
  }
  std::string_view v = n.View();
  if (v.substr(0, 6) != "server") return false;
  v.remove_prefix(6);
  if (v.empty() || v.size() > 4 || (v.size() > 1 && v.front() == '0')) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

namespace {

// Whether text is a decimal 0..9999 as the loader writes it (no sign, no leading zero).
bool IsKeyNumber(std::string_view text) {
  // For example, "0" and "9999" pass, while "07", "10000", "-1" and "" fail.
  if (text.empty() || text.size() > 4 || (text.size() > 1 && text.front() == '0')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether key is one of names, or prefix + a key number for one of prefixes.
bool IsOneOf(std::string_view key, std::initializer_list<const char*> names,
             std::initializer_list<const char*> prefixes) {
  for (const char* name : names) {
    if (key == name) return true;
  }
  for (const char* prefix : prefixes) {
    const std::string_view p(prefix);
    if (key.substr(0, p.size()) == p && IsKeyNumber(key.substr(p.size()))) return true;
  }
  return false;
}

}  // namespace

// Sections that are not recognized, and [settings] itself, answer true here, so the decision for
// them lies elsewhere. In the other sections only the listed names count. For example, [block_ip]
// "IP_3" is lowered to "ip_3", which passes, while "ip_x" fails.
bool Config::ReadsSectionKey(std::string_view section, std::string_view key) {
  StringEx s(section);
  s.Trim();
  const std::string name = LowerAscii(s.View());
  StringEx k(key);
  k.Trim();
  const std::string lower = LowerAscii(k.View());
  if (!IsSettingsSection(name) || name == "settings") return true;
  // IsSettingsSection has already passed, so a name starting with "server" is a numbered server
  // section.
  if (name.rfind("server", 0) == 0) {
    return IsOneOf(lower, {"ip", "port", "bindip", "bindport", "priority", "weight", "isbad"},
                   {"fixroute_caller_ip_", "fixroute_caller_user_", "fixroute_called_user_",
                    "fixroute_called_prefix_"});
  }
  if (name == "block_ip") return IsOneOf(lower, {}, {"ip_"});
  if (name == "block_user") return IsOneOf(lower, {}, {"user_"});
  if (name == "block_str") return IsOneOf(lower, {}, {"str_"});
  if (name == "stringrewrite") return IsOneOf(lower, {}, {"str_from_", "str_to_"});
  return IsOneOf(lower, {}, {"forward_"});  // portforward
}

// --- load and clear ---

void Config::Load() {
  // Inspect's result is ignored, so a missing or unreadable file loads every default. Exceptions
  // from the load are logged and not passed on to the caller.
  std::lock_guard<std::mutex> lock(load_mutex_);
  try {
    // A missing file gives the defaults (a first start).
    plat::Profile::Layout layout;
    (void)plat::Profile::Inspect(SettingsPath.ToAnsi(), &layout);
    LoadLocked(layout);
  } catch (const std::exception& e) {
    Common::LogCatch(11001, LastOp.load(std::memory_order_relaxed), e.what(), "Config", 810,
                     ObjInfo(9999));
  } catch (...) {
    Common::LogExternCatch(11001, LastOp.load(std::memory_order_relaxed), ObjInfo(9998));
  }
}

namespace {

// The addresses of a comma-separated list (blanks around each dropped).
std::vector<StringEx> ListedAddresses(const StringEx& list) {
  // For example, "a, ,b," gives "a" and "b", and empty text gives no address.
  std::vector<StringEx> out;
  std::string_view rest = list.View();
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    StringEx item(rest.substr(0, comma));
    item.Trim();
    if (!item.IsEmpty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

namespace {

// Whole milliseconds: seconds times 1000 plus nanoseconds divided by 1000000, rounded down.
int64_t RealMs(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

// Each pass stats the file again, so a new save starts the wait over. A missing or non-regular
// file returns true at once and is left to Reload's own checks. The limit is measured on the
// steady clock, so changes to the wall clock do not shorten or lengthen it. On timeout,
// *changingMs gets the time waited and the result is false.
bool Config::AwaitSettledFile(uint32_t* changingMs) const {
  // Real time, whatever clock the process runs on: the file's times are the system's.
  const std::string path(SettingsPath.View());
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    // A last line without its line end may be a save cut short: it needs a longer quiet.
    bool ended = st.st_size == 0;
    if (!ended) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      char last = '\n';
      if (fd >= 0) {
        // The last byte sits at st_size - 1; a failed read counts as a line end, as does a file
        // that cannot be opened.
        ended = ::pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n';
        ::close(fd);
      } else {
        ended = true;
      }
    }
    const int64_t quiet = ended ? kSettleQuietMs : kUnendedQuietMs;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The newer of the change and modify times counts, so a metadata change also restarts the
    // quiet period.
    const int64_t age = RealMs(now) - std::max(RealMs(st.st_mtim), RealMs(st.st_ctim));
    if (age >= quiet || age < -1000) return true;  // settled, or a file time from the future
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    if (waited >= kSettleLimitMs) {
      *changingMs = static_cast<uint32_t>(waited);
      return false;
    }
    // Sleeps until the quiet period would end, but in steps of at most 50 ms. For example, 30 ms
    // short of it sleeps 30 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(quiet - age, 50)));
  }
}

bool Config::Reload(ReloadReport* report) {
  ReloadReport ignored;
  // A caller that passes no report gets its results thrown away in a local one.
  ReloadReport& out = report != nullptr ? *report : ignored;
  uint32_t changingMs = 0;
  // Waited for before the lock: the main thread ends server drains under it meanwhile.
  const bool settled = AwaitSettledFile(&changingMs);
  std::lock_guard<std::mutex> lock(load_mutex_);
  if (!settled) {
    // A save in progress (a truncated file, a last line still growing) would be read as the
    // settings: a port cut to its first digits takes every new call to another port.
    LogLine(1, StringEx("WARNING,reload refused: ") + SettingsPath +
                   " is still being written (it changed again and again for " +
                   UIntToStringEx(changingMs) + " ms); the running settings stay [objinfo: " +
                   ObjInfo(1197) + "]");
    out.refused = "the settings file is still being written";
    return false;
  }
  plat::Profile::Layout layout;
  const bool readable = plat::Profile::Inspect(SettingsPath.ToAnsi(), &layout);
  if (!readable || layout.sections.empty()) {
    // A file moved away or caught mid-copy would read as "no servers, every key missing":
    // every call would go unanswered. The running settings are kept instead.
    struct stat st {};
    StringEx why("holds no section");
    // errno comes from this stat and is turned into text at once, before any other call can change
    // it.
    if (::stat(SettingsPath.c_str(), &st) != 0) {
      why = StringEx("cannot be read (") + StringEx(std::strerror(errno)) + ")";
    } else if (!S_ISREG(st.st_mode)) {
      why = "is not a regular file";
    } else if (!readable) {
      why = "cannot be read";
    }
    LogLine(1, StringEx("WARNING,reload refused: ") + SettingsPath + " " + why +
                   "; the running settings stay [objinfo: " + ObjInfo(1197) + "]");
    out.refused = "the settings file cannot be read";
    return false;
  }
  try {
    // The new file's sections replace the old ones before the server check below runs.
    fileSections_ = layout.sections;
    // This is refused only when servers were listed before, so a file without servers still loads
    // when none are running.
    if (listedKeyCount_ > 0 && !NamesAServer()) {
      // A file cut before its server sections (a copy in progress) would take every server
      // away: every new call would go unanswered.
      LogLine(1, StringEx("WARNING,reload refused: ") + SettingsPath +
                     " names no server (a file still being written?), " +
                     IntToStringEx(listedKeyCount_) +
                     " are listed; the running settings stay [objinfo: " + ObjInfo(1197) + "]");
      out.refused = "the settings file names no server";
      return false;
    }
    // The exempt list is taken before and after the load; any address that appears only afterwards
    // is reported in newlyExempt.
    const std::vector<StringEx> exemptBefore = ListedAddresses(fw_noblockiplist.Get());
    const int listedBefore = listedKeyCount_;
    LoadLocked(layout);
    // startOnly_ stays as it was at the first load, so each reload compares against what the
    // process started with.
    WarnStartOnly(TakeStartOnly());
    for (const StringEx& ip : ListedAddresses(fw_noblockiplist.Get())) {
      if (std::find(exemptBefore.begin(), exemptBefore.end(), ip) == exemptBefore.end()) {
        out.newlyExempt.push_back(ip);
      }
    }
    if (listedKeyCount_ == 0) {
      LogLine(1, StringEx("WARNING,reload left no server (") + IntToStringEx(listedBefore) +
                     " before): new calls get no server until a [server0] section with an ip"
                     " is added [objinfo: " +
                     ObjInfo(1197) + "]");
    }
  } catch (const std::exception& e) {
    Common::LogCatch(11001, LastOp.load(std::memory_order_relaxed), e.what(), "Config", 810,
                     ObjInfo(9999));
  } catch (...) {
    Common::LogExternCatch(11001, LastOp.load(std::memory_order_relaxed), ObjInfo(9998));
  }
  // True once the file has been taken, even if LoadLocked threw; that exception was logged above.
  return true;
}

// Compares in ASCII lower case against the sections of the latest load or reload.
bool Config::HasFileSection(const StringEx& name) const {
  const std::string wanted = LowerAscii(name.View());
  for (const std::string& section : fileSections_) {
    if (LowerAscii(section) == wanted) return true;
  }
  return false;
}

void Config::LoadLocked(const plat::Profile::Layout& layout) {
  // Step 1: this thread's C library generator (per thread here, as the loader expects).
  std::srand(Common::GetTick());
  // Clear can run again after a load.
  Cleared = false;
  fileSections_ = layout.sections;
  for (const std::string& name : layout.repeated) {
    LogLine(1, StringEx("WARNING,settings section [") + Printable(name) + "] appears more" +
                   " than once in " + SettingsPath +
                   ": only its first occurrence is read [objinfo: " + ObjInfo(1197) + "]");
  }
  // The reads are recorded only inside this block. Reads made after it, for example by WarnUnread,
  // are not counted.
  std::set<std::string> readKeys;
  {
    LoadReadsScope reads(&readKeys);
    ReadFirstGroup();    // step 2
    BuildRecordRoute();  // step 3
    ReadLists();         // step 4
    ReadQueueSizes();    // steps 5 and 6 (the fixed-route lists are rebuilt by the scan)
    // The order of the steps matters: the second BuildRecordRoute must follow ScanServers.
    ScanServers();       // step 7
    // The servers' binds may have filled an empty localip: the own host may be known now.
    BuildRecordRoute();
    ReadSecondGroup();  // step 8
  }
  WarnUnread(layout, readKeys);
  auto settingsKeys = std::make_shared<std::set<std::string>>();
  // The prefix is "settings\n". The loop takes the recorded keys that start with it and strips the
  // prefix, so "settings\nport" becomes "port".
  const std::string prefix = ReadKey("settings", "");
  for (auto it = readKeys.lower_bound(prefix);
       it != readKeys.end() && it->compare(0, prefix.size(), prefix) == 0; ++it) {
    settingsKeys->insert(it->substr(prefix.size()));
  }
  {
    // Published as a new shared set under the mutex, so ReadsSettingsKey callers holding the old
    // set keep it until they finish.
    std::lock_guard<std::mutex> keysLock(settingsKeysMutex_);
    settingsKeys_ = std::move(settingsKeys);
  }
  if (IsBuiltInAdminKey()) {
    LogLine(1, StringEx("WARNING,the built-in adminkey is in effect: set adminkey in ") +
                   SettingsPath + " [objinfo: " + ObjInfo(1198) + "]");
  } else if (adminkey.IsEmpty()) {
    LogLine(1, StringEx("WARNING,adminkey is empty: the admin console is closed, nobody can"
                        " log in; set adminkey in ") +
                   SettingsPath + " [objinfo: " + ObjInfo(1198) + "]");
  }
  LogLine(3, StringEx("EVENT,") + IntToStringEx(listedKeyCount_) + " servers loaded." +
                 " [objinfo: " + ObjInfo(1197) + "]");  // step 9
  // Only the first load after construction or after Clear takes the snapshot that WarnStartOnly
  // compares against.
  if (loads_++ == 0) startOnly_ = TakeStartOnly();
}

void Config::WarnUnread(const plat::Profile::Layout& layout,
                        const std::set<std::string>& readKeys) const {
  const StringEx obj = StringEx(" [objinfo: ") + ObjInfo(1197) + "]";
  // Each key of the file is checked against the reads recorded for this load.
  for (const plat::Profile::Layout::Key& k : layout.keys) {
    const StringEx where = StringEx("WARNING,settings [") + Printable(k.section) + "] " +
                           Printable(k.key);
    if (readKeys.count(ReadKey(k.section, k.key)) == 0) {
      // Lines that the usual editors of such files take for comments are no keys.
      const char first = k.key.front();
      // An unread key is reported only in [settings]; in other sections it is skipped without a
      // warning.
      if (LowerAscii(k.section) == "settings" && first != ';' && first != '#' && first != '/') {
        LogLine(1, where + " is not a setting of this program: ignored" + obj);
      }
      continue;
    }
    // Repeated and over-long keys are reported only when the key was read.
    if (k.repeated) {
      LogLine(1, where + " is named more than once in its section: only the first is read (" +
                     Printable(k.key) + "=" + LoggedValue(k.key, k.value) + ")" + obj);
    }
    if (k.length > plat::Profile::kMaxValue) {
      LogLine(1, where + " holds " + UIntToStringEx(static_cast<uint32_t>(k.length)) +
                     " bytes: only its first " +
                     UIntToStringEx(static_cast<uint32_t>(plat::Profile::kMaxValue)) +
                     " are read" + obj);
    }
  }
}

// --- number keys ---

bool Config::WholeNumber(const StringEx& text, int lo, int hi, int* value) {
  // Spaces and tabs are trimmed and one sign is allowed. At most 10 digits are taken, so the int64
  // value cannot overflow before the range check. For example, "+42" in 0..100 gives 42. "4 2",
  // "-" and an 11-digit text fail, and "3000000000" parses but fails an int range.
  std::string_view t = text.View();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t.size() > 10) return false;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  if (v < lo || v > hi) return false;
  *value = static_cast<int>(v);
  return true;
}

void Config::WarnBadNumber(const StringEx& section, const char* key, const StringEx& text, int lo,
                           int hi) const {
  StringEx range;
  // For example, lo 0 and hi 65535 give " in 0..65535", and lo INT32_MIN with hi 100 gives " in
  // ..100". The full int range adds no range text.
  if (lo != INT32_MIN || hi != INT32_MAX) {
    range = StringEx(" in ") + (lo == INT32_MIN ? StringEx("..") : IntToStringEx(lo) + "..") +
            IntToStringEx(hi);
  }
  LogLine(1, StringEx("WARNING,settings [") + Printable(section.View()) + "] " + key + "=" +
                 Printable(text.View()) + " is not a whole number" + range +
                 ": ignored, the value in effect stays [objinfo: " + ObjInfo(1197) + "]");
}

// A missing or empty key gives missing. A bad value gives missing on the first load, but on later
// loads it gives running, so a reload that finds "port=80x" keeps the port in effect.
int Config::LoadNumber(const StringEx& section, const char* key, int missing, int running, int lo,
                       int hi) {
  const StringEx text = ReadRaw(section, StringEx(key), StringEx());
  if (text.IsEmpty()) return missing;
  int value = 0;
  if (WholeNumber(text, lo, hi, &value)) return value;
  WarnBadNumber(section, key, text, lo, hi);
  return loads_ == 0 ? missing : running;
}

// --- keys that only a start applies ---

Config::StartOnly Config::TakeStartOnly() const {
  StartOnly v;
  v.adminport = adminport;
  v.adminAddress = AdminBindAddress.Get();
  v.completion = completitionthreadcountsig;
  v.workers = workerthreadcountsig;
  v.usecpucount = usecpucount;
  v.portforwardprocess = portforwardprocess;
  if (ConfigList::Snapshot lines = PortForwardList.Get()) {
    for (int i = 0; i < lines->Count(); ++i) v.portforwards += lines->Strings(i) + "\n";
  }
  v.certpwd = certpwd.Get();
  return v;
}

// startOnly_ is not updated here, so each later reload warns again for as long as the file differs
// from what the process started with.
void Config::WarnStartOnly(const StartOnly& now) const {
  const StartOnly& was = startOnly_;
  auto warn = [this](const char* key, const StringEx& value, const StringEx& running) {
    StringEx text = StringEx("WARNING,") + key;
    // Both texts empty, as passed for [portforward] and certpwd, means only "changed" is written.
    if (!value.IsEmpty() || !running.IsEmpty()) {
      text += StringEx("=") + Printable(value.View()) +
              " (in effect: " + Printable(running.View()) + ")";
    } else {
      text += " changed";
    }
    LogLine(1, text + " applies at the next start [objinfo: " + ObjInfo(1197) + "]");
  };
  auto number = [&warn](const char* key, int value, int running) {
    if (value != running) warn(key, IntToStringEx(value), IntToStringEx(running));
  };
  number("adminport", now.adminport, was.adminport);
  if (!(now.adminAddress == was.adminAddress)) {
    warn("admin console address (upper_bindip, adminallow)", now.adminAddress, was.adminAddress);
  }
  number("usecpucount", now.usecpucount, was.usecpucount);
  number("completitionthreadcountsig", now.completion, was.completion);
  number("workerthreadcountsig", now.workers, was.workers);
  number("portforwardprocess", now.portforwardprocess, was.portforwardprocess);
  if (!(now.portforwards == was.portforwards)) warn("[portforward]", StringEx(), StringEx());
  // A secret: named, never shown.
  if (!(now.certpwd == was.certpwd)) warn("certpwd", StringEx(), StringEx());
}

void Config::Clear() {
  // After the first call, Clear does nothing until a load resets Cleared.
  std::lock_guard<std::mutex> lock(load_mutex_);
  if (Cleared) return;
  Cleared = true;
  try {
    // Each slot is set to null before its server is deleted, so the list never holds a deleted
    // pointer.
    for (int i = ServerList.Count() - 1; i >= 0; --i) {
      Server* server = ServerList.ItemAs<Server>(i);
      ServerList.Set(i, nullptr);
      delete server;
    }
    ServerList.Clear();
    for (ConfigList* list : {&BlockIpList, &BlockUserList, &BlockStrList, &RewriteList,
                             &PortForwardList, &FixRouteCallerIpList, &FixRouteCallerUserList,
                             &FixRouteCalledUserList, &FixRouteCalledPrefixList}) {
      list->Set(nullptr);
    }
    listedKeys_.reset();
    listedIps_.reset();
    listedKeyCount_ = 0;
    // loads_ back at 0 makes the next load take a new start-only snapshot and treat bad numbers as
    // on a first load.
    loads_ = 0;
    fileBlockIp_.Clear();
    // The lists become empty rather than null, as in Init.
    ServerKeys.Set(std::make_shared<const TStringListEx>());
    ServerIpList.Set(std::make_shared<const TStringListEx>());
  } catch (...) {
  }
}
