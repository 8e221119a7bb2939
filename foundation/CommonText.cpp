/*
 * Implements the static helpers of CommonText: case-insensitive text extraction and replacement,
 * deadlines on a wrapping 32-bit millisecond tick, IPv4 address classification, number formatting,
 * and fixed enumeration and duration texts. The address tests read localip, bindip, denyclientip,
 * checkfullserveraddr and ServerKeys through Cmn().Settings on every call, and also consult one
 * process-wide own-address list. That list is a sorted, immutable vector: writers take
 * g_ownWriteLock, build a modified copy and publish it with an atomic store, while readers only
 * load the current pointer. IsOwnAddress finds list entries only after RefreshOwnAddresses or
 * AddOwnAddress has created the list, and finds none after ClearOwnAddresses. GetCPUCount computes
 * the processor count once and caches it, unless usecpucount is positive.
 */
#include "foundation/CommonText.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <string_view>

#include "foundation/Common.h"
#include "platform/Clock.h"
#include "platform/Ipv4.h"
#include "platform/Socket.h"
#include "platform/Thread.h"

namespace {

// ---------------------------------------------------------------------------------------
// Settings read by the address tests and the processor count.

StringEx SettingLocalIp() { return Cmn().Settings.localip.Get(); }
StringEx SettingBindIp() { return Cmn().Settings.bindip.Get(); }
int SettingDenyClientIp() { return Cmn().Settings.denyclientip; }
int SettingCheckFullServerAddr() { return Cmn().Settings.checkfullserveraddr; }
int SettingUseCpuCount() { return Cmn().Settings.usecpucount; }
bool ServerKeysHold(const StringEx& key) { return Cmn().Settings.ServerKeys.Find(key); }

// ---------------------------------------------------------------------------------------
// Small text tools.

// Largest text the concatenation of StringEx can build.
constexpr size_t kMaxJoined = 89999;

// Checking the size first keeps compare() from reading past the end when the prefix is longer than
// the text.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Compares byte by byte after LowerCaseByte, so it is only as case-insensitive as that function;
// texts of different lengths are never equal.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerCaseByte(static_cast<unsigned char>(a[i])) !=
        LowerCaseByte(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Strict weak order matching EqualsIgnoreCase: the first differing lowered byte decides, and a
// proper prefix sorts first ("10.0" before "10.0.1"). Insertion and lookup in the own-address list
// must both use this order, or the binary search misses entries.
bool LessIgnoreCase(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char ca = LowerCaseByte(static_cast<unsigned char>(a[i]));
    const unsigned char cb = LowerCaseByte(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

// The canonical dotted text of an address text that parses, else the text itself.
std::string CanonicalIp(std::string_view ip) {
  uint32_t v = 0;
  // The empty check keeps an empty text from reaching the parser; unparsable texts are kept byte
  // for byte.
  if (!ip.empty() && plat::ParseIpv4(ip, &v)) return plat::Ipv4ToText(v);
  return std::string(ip);
}

// Two address texts name the same address: equal bytes, or equal parsed values.
bool SameAddress(std::string_view a, std::string_view b) {
  if (a == b) return true;
  uint32_t va = 0;
  uint32_t vb = 0;
  // Two empty texts already matched above; the emptiness guard stops an empty text from ever
  // matching a parsed address.
  return !a.empty() && !b.empty() && plat::ParseIpv4(a, &va) && plat::ParseIpv4(b, &vb) &&
         va == vb;
}

// ---------------------------------------------------------------------------------------
// Own addresses: a sorted (case-insensitive), duplicate-free snapshot, swapped atomically.
using AddressList = std::vector<std::string>;

std::mutex g_ownWriteLock;  // serialises writers; readers only load the snapshot
std::shared_ptr<const AddressList> g_ownAddresses;  // atomic access only

std::shared_ptr<const AddressList> LoadOwn() { return std::atomic_load(&g_ownAddresses); }

// Adds to a copy of the current list (or a new list with "127.0.0.1") and publishes it.
// Caller holds g_ownWriteLock.
void AddOwnLocked(const std::vector<std::string>& texts) {
  // Copy-on-write: readers that loaded the old snapshot keep using it unchanged while the new
  // vector is built.
  std::shared_ptr<const AddressList> cur = LoadOwn();
  auto next = std::make_shared<AddressList>();
  if (cur) {
    *next = *cur;
  } else {
    next->push_back("127.0.0.1");
  }
  bool changed = !cur;
  for (const std::string& raw : texts) {
    if (raw.empty()) continue;
    std::string text = CanonicalIp(raw);
    // lower_bound keeps the vector sorted so OwnListHolds can binary-search; an equal entry at
    // that position means a duplicate.
    auto it = std::lower_bound(next->begin(), next->end(), text, LessIgnoreCase);
    if (it != next->end() && EqualsIgnoreCase(*it, text)) continue;
    next->insert(it, std::move(text));
    changed = true;
  }
  // Publishing only on change avoids replacing the snapshot with an identical copy.
  if (changed) std::atomic_store(&g_ownAddresses, std::shared_ptr<const AddressList>(next));
}

bool OwnListHolds(const AddressList& list, const std::string& text) {
  auto it = std::lower_bound(list.begin(), list.end(), text, LessIgnoreCase);
  return it != list.end() && EqualsIgnoreCase(*it, text);
}

// ---------------------------------------------------------------------------------------
std::atomic<int> g_cpuCount{0};
#ifdef QEN_TEST_BUILD
std::atomic<int> g_cpuCountOverride{0};
#endif

int MachineProcessors() {
#ifdef QEN_TEST_BUILD
  // A non-zero test override replaces the machine's count.
  if (int n = g_cpuCountOverride.load(std::memory_order_relaxed); n != 0) return n;
#endif
  // sysconf returns -1 on failure; GetCPUCount turns any value below 1 into 2.
  return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

// Fixed-point text with `decimals` decimals as the class library writes it: the value taken
// to 15 significant digits, rounded half away from zero at the last decimal, digits past the
// 15th written as zeros, no sign on a zero result. |value| < 1e15.
void FixedText(char* buf, size_t size, double value, int decimals) {
  // Works on the %.14e digit string instead of printf's %f so rounding is decided on 15
  // significant decimal digits. Example 0.125 with 2 decimals: digits "125000000000000", exp -1,
  // keep 2, digits[2] is '5' so it rounds up to "13", and places 0..-2 give "0.13".
  char sci[64];
  std::snprintf(sci, sizeof sci, "%.14e", value);  // [-]d.dddddddddddddde[+-]xx
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  std::string digits;
  while (*p && *p != 'e') {
    if (*p != '.') digits.push_back(*p);
    ++p;
  }
  int exp = (*p == 'e') ? std::atoi(p + 1) : 0;  // value = d.ddd * 10^exp
  const int keep = exp + 1 + decimals;            // significant digits up to the last decimal
  if (keep < static_cast<int>(digits.size())) {
    // A negative keep means the value lies below half of the last decimal place, so it never
    // rounds up and all digits are dropped.
    const bool up = keep >= 0 && digits[static_cast<size_t>(keep)] >= '5';
    digits.resize(static_cast<size_t>(std::max(keep, 0)));
    if (up) {
      // Carry: trailing 9s become 0s. Example 9.996 with 2 decimals keeps "999", carries to "000",
      // prepends '1' and raises exp to 1, giving "10.00".
      size_t i = digits.size();
      while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
      if (i > 0) {
        ++digits[i - 1];
      } else {
        digits.insert(digits.begin(), '1');
        ++exp;
      }
    }
  }
  // Place value of digits[i] is 10^(exp - i); write places max(exp, 0) .. -decimals.
  std::string text;
  bool nonZero = false;
  // Places above the kept digits or beyond them are written as '0', which pads large integers and
  // short fractions alike.
  for (int place = std::max(exp, 0); place >= -decimals; --place) {
    const int i = exp - place;
    const bool inDigits = i >= 0 && i < static_cast<int>(digits.size());
    const char d = inDigits ? digits[static_cast<size_t>(i)] : '0';
    if (d != '0') nonZero = true;
    text.push_back(d);
    if (place == 0 && decimals > 0) text.push_back('.');
  }
  // nonZero suppresses the sign when rounding left only zeros, e.g. -0.001 with 2 decimals gives
  // "0.00".
  std::snprintf(buf, size, "%s%s", negative && nonZero ? "-" : "", text.c_str());
}

const char* const kPlaceholderNames[] = {"anonym", "none",    "nonumber", "vorb",
                                         "display", "unknow", "asterisk"};

StringEx NumberWord(uint32_t n, const char* singular, const char* plural) {
  // 0 and 1 take the singular word, e.g. "0 millisecond", "1 second".
  return UIntToStringEx(n) + (n < 2 ? singular : plural);
}

}  // namespace

// =========================================================================================
// Text helpers

void CommonText::ExtractValue(StringEx& out, const StringEx& text, const StringEx& startMark,
                              const StringEx& endMark) {
  // Built aside: out may be one of the inputs.
  StringEx value;
  // PosI returns a 1-based position, 0 when absent, hence p > 0.
  if (!text.IsEmpty() && !startMark.IsEmpty()) {
    const int p = text.PosI(startMark);
    if (p > 0) {
      const int start = p + startMark.Length();
      if (start <= text.Length()) {
        const int end = text.PosIFrom(endMark, start);
        // end equal to start (endMark right after startMark) or end 0 (not found) both leave value
        // empty.
        if (end > start) {
          value = text.SubString(start, end - start);
          value.Trim();
        }
      }
    }
  }
  // out is only written at the end, after every input has been read, which matters when out
  // aliases text or a mark.
  if (value.IsEmpty()) {
    out.Clear();
  } else {
    out = std::move(value);
  }
}

StringEx CommonText::StrRevriteSimple(const StringEx& text, const StringEx& what,
                                      const StringEx& with) {
  if (text.IsEmpty() || what.IsEmpty()) return text;
  try {
    // from and p are 1-based, so substr offsets subtract 1. Example "aXbxc", "x" to "-": matches
    // at 2 and 4, from ends at 5, the tail "c" is appended, giving "a-b-c".
    const std::string_view src = text.View();
    const int whatLen = what.Length();
    std::string out;
    int from = 1;  // 1-based position where the unsearched rest starts
    int replaced = 0;
    while (replaced < 999 && from <= text.Length()) {
      const int p = text.PosIFrom(what, from);
      if (p == 0) break;
      out.append(src.substr(static_cast<size_t>(from - 1), static_cast<size_t>(p - from)));
      out.append(with.View());
      // Searching resumes after the matched text in the source, never in the output, so an
      // inserted `with` is not searched again.
      from = p + whatLen;
      ++replaced;
      // Checked inside the loop to stop growing a result that is already too long.
      if (out.size() > kMaxJoined) return StringEx();
    }
    // No match returns the input as is.
    if (replaced == 0) return text;
    if (from <= text.Length()) out.append(src.substr(static_cast<size_t>(from - 1)));
    if (out.empty() || out.size() > kMaxJoined) return StringEx();
    return StringEx(out.data(), static_cast<int>(out.size()), nullptr, 0);
  } catch (const std::exception& e) {
    Common::Log(2, StringEx("ERROR, catch on common StrRevriteSimple ") + e.what() +
                       " [objinfo: " + ObjInfo(54554) + "]");
  } catch (...) {
    Common::Log(2, StringEx("ERROR, catch on common StrRevriteSimple  [objinfo: ") +
                       ObjInfo(54554) + "]");
  }
  // Reached only after an exception was caught and logged; the input is returned unchanged.
  return text;
}

// =========================================================================================
// Thread start and ticks

bool CommonText::InitCom() { return true; }

uint32_t CommonText::GetTick() { return plat::Tick(); }

bool CommonText::TickPassed(uint32_t deadline) {
  // 0 is the "no deadline" value and counts as already passed.
  if (deadline == 0) return true;
  const uint32_t now = plat::Tick();
  // Example with the quarter bounds 2^30 and 3*2^30: deadline 4,294,000,000 and now 5,000 counts
  // as passed, because the deadline was set before the tick wrapped to 0.
  if (deadline < now) return true;
  // A deadline in the last quarter while the tick is in the first: set before the wrap.
  return now < (1u << 30) && deadline >= 3u * (1u << 30);
}

uint32_t CommonText::TickAfter(uint32_t ms) {
  const uint32_t now = plat::Tick();
  const uint32_t sum = now + ms;
  // sum > now fails both on wrap and when ms is 0, which then returns now.
  if (sum > now) return sum;
  uint32_t best = now;
  // Example: now 0xFFFFFF00, ms 1000: steps 2..128 fit, 256 would reach 2^32 and stops the loop,
  // so the result is now + 128.
  for (uint64_t step = 2; step <= ms; step *= 2) {
    if (static_cast<uint64_t>(now) + step > 0xFFFFFFFFull) break;
    best = now + static_cast<uint32_t>(step);
  }
  return best;
}

// =========================================================================================
// Errors

StringEx CommonText::LastErrorText(int code) {
  try {
    // 99999 asks for the calling thread's current last socket error instead of a given code.
    if (code == 99999) code = plat::LastSocketError();
    if (code == 0) return StringEx();
    std::string msg = plat::SocketErrorText(code);
    StringEx m(msg);
    m.Trim();
    if (m.IsEmpty()) return StringEx();
    // Reset only after a non-empty message was found, so a code without text leaves the thread's
    // error as it was.
    plat::SetLastSocketError(0);
    return StringEx("lasterr: ") + IntToStringEx(code) + " " + m;
  } catch (...) {
    return StringEx();
  }
}

// =========================================================================================
// Addresses

bool CommonText::IsValidIp(const StringEx& ip) {
  const int len = ip.Length();
  // The length limits reject texts before the parser runs; "1.2.3" still passes them and is
  // decided by ParseIpv4.
  if (len < 6 || len > 16) return false;
  const std::string_view v = ip.View();
  if (v.find('.') == std::string_view::npos) return false;
  if (v == "0.0.0.0" || v == "9.8.7.6" || v == "255.255.255.255" || StartsWith(v, "0.")) {
    return false;
  }
  uint32_t n = 0;
  // Both the text checks and the value checks are needed: the text checks catch the literal
  // spellings, the value checks catch other spellings that parse to the same addresses.
  if (!plat::ParseIpv4(v, &n)) return false;
  // The same exclusions on the parsed value (other spellings of those addresses).
  if ((n >> 24) == 0 || n == 0x09080706u || n == 0xFFFFFFFFu) return false;
  return true;
}

namespace {
bool HasPrivatePrefix(std::string_view v) {
  if (StartsWith(v, "192.168.") || StartsWith(v, "10.") || StartsWith(v, "169.254.") ||
      StartsWith(v, "127.") || StartsWith(v, "0.") || StartsWith(v, "4.3.2.1")) {
    return true;
  }
  if (StartsWith(v, "172.") && v.size() >= 7) {
    // "172.16." to "172.31."
    const std::string_view rest = v.substr(4);
    if (rest.size() >= 3 && rest[2] == '.' && rest[0] >= '1' && rest[0] <= '3' &&
        rest[1] >= '0' && rest[1] <= '9') {
      const int second = (rest[0] - '0') * 10 + (rest[1] - '0');
      return second >= 16 && second <= 31;
    }
  }
  return false;
}
}  // namespace

bool CommonText::IsPrivateIp(const StringEx& ip) {
  if (ip.Length() < 6) return false;
  const std::string_view v = ip.View();
  // The raw prefix test runs first, so a text that does not parse can still count as private by
  // its spelling.
  if (HasPrivatePrefix(v)) return true;
  uint32_t n = 0;
  if (!plat::ParseIpv4(v, &n)) return false;
  // Retesting the canonical text catches spellings whose parsed value has a private prefix.
  return HasPrivatePrefix(plat::Ipv4ToText(n));
}

bool CommonText::IsOwnAddress(const StringEx& ip) {
  const StringEx local = SettingLocalIp();
  const StringEx bind = SettingBindIp();
  // Two empty texts count as equal.
  if (ip == local || ip == bind) return true;
  // An empty ip that matched neither empty setting is never own.
  if (ip.IsEmpty()) return false;
  const std::string_view v = ip.View();
  if (SameAddress(v, local.View()) || SameAddress(v, bind.View())) return true;
  std::shared_ptr<const AddressList> list = LoadOwn();
  if (!list) return false;
  return OwnListHolds(*list, CanonicalIp(v));
}

bool CommonText::IsAllowedClientIp(const StringEx& ip) {
  if (!IsValidIp(ip)) return false;
  const int deny = SettingDenyClientIp();
  // Example: denyclientip 1 rejects bindip, then own addresses, then private ones; 2 stops after
  // the own test, 3 after the bindip test.
  if (deny <= 0 || deny >= 4) return true;
  const StringEx bind = SettingBindIp();
  if (SameAddress(ip.View(), bind.View())) return false;
  if (deny == 3) return true;
  if (IsOwnAddress(ip)) return false;
  if (deny == 2) return true;
  return !IsPrivateIp(ip);
}

bool CommonText::IsServerAddress(const StringEx& ip) { return IsServerKey(ip); }

bool CommonText::IsServerAddressPort(int port, const StringEx& ip) {
  // The port is appended in decimal, so the configured keys must use the same "ip:port" spelling.
  if (SettingCheckFullServerAddr() > 0) return IsServerKey(ip + ":" + IntToStringEx(port));
  return IsServerKey(ip);
}

bool CommonText::IsServerKey(const StringEx& key) {
  // An empty key is never looked up.
  if (key.IsEmpty()) return false;
  return ServerKeysHold(key);
}

// =========================================================================================
// Own addresses

StringEx CommonText::RefreshOwnAddresses() {
  std::vector<std::string> found = plat::OwnIpv4Addresses();
  std::vector<std::string> valid;
  std::string firstOther;
  for (const std::string& a : found) {
    StringEx s(a);
    if (a.size() > 5 && IsValidIp(s)) {
      if (firstOther.empty() && a != "127.0.0.1") firstOther = a;
      valid.push_back(a);
    }
  }
  {
    // The interface query and validation run before taking the lock, so the lock covers only the
    // list update.
    std::lock_guard<std::mutex> lock(g_ownWriteLock);
    AddOwnLocked(valid);
  }
  return StringEx(firstOther);
}

void CommonText::AddOwnAddress(const StringEx& ip) {
  std::lock_guard<std::mutex> lock(g_ownWriteLock);
  // The text is canonicalised inside AddOwnLocked; an empty text is skipped, though a missing list
  // is still created.
  AddOwnLocked({std::string(ip.View())});
}

void CommonText::ClearOwnAddresses() {
  std::lock_guard<std::mutex> lock(g_ownWriteLock);
  // Taken under the write lock so it cannot interleave with an AddOwnLocked that already copied
  // the old list; snapshots already loaded by readers stay valid.
  std::atomic_store(&g_ownAddresses, std::shared_ptr<const AddressList>());
}

std::shared_ptr<const std::vector<std::string>> CommonText::OwnAddressList() { return LoadOwn(); }

// =========================================================================================
// Numbers

int CommonText::RandomNumber() {
  uint32_t v = 0;
  for (;;) {
    // A short read or an error other than EINTR falls through to the fallback; EINTR retries.
    const ssize_t got = getrandom(&v, sizeof v, 0);
    if (got == static_cast<ssize_t>(sizeof v)) break;
    if (got < 0 && errno == EINTR) continue;
    // No kernel source (very old kernel): a mixed tick, thread id and counter still give a
    // non-negative, changing value.
    static std::atomic<uint64_t> counter{0};
    // The counter adds a fixed step on each call, so two calls in the same tick on one thread
    // still mix different inputs; the shifts and multiplications spread the bits across the word.
    uint64_t x = plat::Tick64() ^ (static_cast<uint64_t>(plat::GetTid()) << 32) ^
                 (counter.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed));
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    v = static_cast<uint32_t>(x);
    break;
  }
  // Clearing the top bit keeps the int result non-negative.
  return static_cast<int>(v & 0x7FFFFFFFu);
}

int CommonText::GetCPUCount() {
  try {
    const int configured = SettingUseCpuCount();
    // A positive setting is returned as is and is never cached, so changing it takes effect on the
    // next call.
    if (configured > 0) return configured;
    const int cached = g_cpuCount.load(std::memory_order_relaxed);
    if (cached > 0) return cached;
    // Examples: 24 gives 16 then 14; 8 gives 6; 200 gives 64 then 62; a failed query (-1) gives 2.
    // Racing first calls only repeat the computation.
    int n = MachineProcessors();
    if (n < 1) {
      n = 2;
    } else if (n > 128) {
      n = 64;
    } else if (n > 16) {
      n = n * 2 / 3;
    }
    if (n > 6) n -= 2;
    g_cpuCount.store(n, std::memory_order_relaxed);
    return n;
  } catch (const std::exception& e) {
    Common::Log(3, StringEx("ERROR, catch on GetCPUCount ") + e.what());
  } catch (...) {
    Common::Log(3, StringEx("ERROR, catch on GetCPUCount "));
  }
  // Reached only after a caught exception.
  return 4;
}

#ifdef QEN_TEST_BUILD
void CommonText::SetCpuCountForTests(int processors) {
  g_cpuCountOverride.store(processors, std::memory_order_relaxed);
  // The cache is cleared so the next GetCPUCount recomputes from the override; a positive
  // usecpucount still takes precedence.
  g_cpuCount.store(0, std::memory_order_relaxed);
}
#endif

// Example: 2.50 with 2 decimals gives "2.50" from FixedText, trimmed to "2.5"; 1e20 with any
// decimals takes the general format and gives "1E20".
StringEx CommonText::FloatToStrEx(double value, int decimals) {
  try {
    if (std::isnan(value)) return StringEx("NAN");
    if (std::isinf(value)) return StringEx(value < 0 ? "-INF" : "INF");
    char buf[400];
    if (decimals >= 1) {
      if (std::fabs(value) >= 1e15) {
        decimals = 0;  // too large for a fixed text: general format below
      } else {
        // decimals is capped at 30 to keep the fixed text within buf.
        FixedText(buf, sizeof buf, value, std::min(decimals, 30));
      }
    }
    if (decimals < 1) {
      // General format: 15 significant digits; exponent written "E<digits>" / "E-<digits>".
      std::snprintf(buf, sizeof buf, "%.15G", value);
      // "%.15G" writes "1E+20" or "1E-05"; the '+' and leading zeros of the exponent are dropped,
      // giving "E20" and "E-5".
      if (char* e = std::strchr(buf, 'E')) {
        char* d = e + 1;
        bool negative = false;
        // The d[1] check keeps the last digit, so an exponent made only of zeros stays "0".
        if (*d == '+' || *d == '-') {
          negative = *d == '-';
          ++d;
        }
        while (*d == '0' && d[1] != '\0') ++d;
        std::string exp(d);
        std::snprintf(e, sizeof buf - static_cast<size_t>(e - buf), "E%s%s",
                      negative ? "-" : "", exp.c_str());
      }
    }
    std::string text(buf);
    // A negative zero from the general format is written without its sign.
    if (text == "-0") text = "0";
    // Turns a decimal comma from the C locale settings into '.'.
    if (size_t comma = text.find(','); comma != std::string::npos) text[comma] = '.';
    // Trailing zeros only belong to the fraction when there is no exponent.
    if (text.find('.') != std::string::npos && text.find_first_of("eE") == std::string::npos) {
      while (!text.empty() && text.back() == '0') text.pop_back();
      // Trimming is skipped for texts without '.', so "100" keeps its zeros; a fraction that was
      // all zeros also loses its '.'.
      if (!text.empty() && text.back() == '.') text.pop_back();
    }
    // Trim blanks.
    while (!text.empty() && text.back() == ' ') text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(text.begin());
    // A text starting with '.' gets a leading "0".
    if (!text.empty() && text.front() == '.') text.insert(text.begin(), '0');
    if (text.empty()) text = "0";
    return StringEx(text);
  } catch (const std::exception& e) {
    Common::Log(3, StringEx("ERROR, on FloatToStrEx ") + e.what());
  } catch (...) {
    Common::Log(3, StringEx("ERROR, on FloatToStrEx "));
  }
  return StringEx("0");
}

// =========================================================================================
// Texts

StringEx CommonText::ServerStatusText(int status) {
  static const char* const kTexts[] = {"Disabled", "Bad", "Lowest", "Lower", "OK", "Best"};
  // Each text helper checks its range before indexing; any other value gives the fallback word.
  return StringEx(status >= 0 && status <= 5 ? kTexts[status] : "Unknown");
}

StringEx CommonText::KeepTransText(int value) {
  static const char* const kTexts[] = {"No", "Maybe", "Yes"};
  return StringEx(value >= 0 && value <= 2 ? kTexts[value] : "Unknown");
}

StringEx CommonText::ServerLoadText(int load) {
  static const char* const kTexts[] = {"Low", "Normal", "High", "VeryHigh", "Critical"};
  return StringEx(load >= 0 && load <= 4 ? kTexts[load] : "Unknown");
}

StringEx CommonText::TransactionKindText(int state) {
  static const char* const kTexts[] = {"Newunknown", "Outband",       "Register",
                                       "CallSetup",  "CallConnected", "CallDisconnected"};
  return StringEx(state >= 0 && state <= 5 ? kTexts[state] : "Unknown");
}

StringEx CommonText::SipStateText(int messageType) {
  static const char* const kTexts[] = {"UNKNOWN", "OK",     "AUTH",     "DISCONNECT",
                                       "TRYING",  "ANSWER", "INVITE",   "REGISTER",
                                       "BYE",     "CANCEL", "REQUEST",  "MAX"};
  return StringEx(messageType >= 0 && messageType <= 11 ? kTexts[messageType] : "UNKNOWN");
}

StringEx CommonText::DurationText(uint32_t ms) {
  // Example: 7,200,000 ms gives s 7200 and m 120, below 200, so "120 minutes"; hours run to 59
  // before days take over.
  if (ms < 5000) return NumberWord(ms, " millisecond", " milliseconds");
  const uint32_t s = ms / 1000;
  if (s < 60) return NumberWord(s, " second", " seconds");
  const uint32_t m = s / 60;
  if (m < 200) return NumberWord(m, " minute", " minutes");
  const uint32_t h = m / 60;
  if (h < 60) return NumberWord(h, " hour", " hours");
  return NumberWord(h / 24, " day", " days");
}

StringEx CommonText::ElapsedText(uint32_t tick, uint32_t now) {
  if (now == 0) now = plat::Tick();
  if (tick == 0) return StringEx("no");
  // Judged on the age, so that a tick from before the counter's wrap still reads as past;
  // an "age" of 2^31 or more is a tick that lies ahead.
  const uint32_t age = now - tick;
  // Unsigned subtraction makes a tick set just before the counter wrapped still yield a small age.
  if (age >= 0x80000000u) return StringEx("unknown");
  return DurationText(age);
}

StringEx CommonText::BitRateText(uint32_t ms, uint32_t bytes) {
  if (ms < 1000) return StringEx("unknown");
  // Bytes per whole second, ms truncated to seconds. Example: 10,000 ms and 1,000,000 bytes gives
  // 100,000 bytes/s, and >> 7 (times 8, divided by 1024) gives "781 kbits".
  const uint32_t b = bytes / (ms / 1000);
  if (b >= (1u << 27)) return UIntToStringEx(b >> 27) + " gbits";
  if (b >= (1u << 17)) return UIntToStringEx(b >> 17) + " mbits";
  if (b >= 128) return UIntToStringEx(b >> 7) + " kbits";
  if (b > 0) return UIntToStringEx(b * 8) + " bits";
  return StringEx("0 bytes");
}

StringEx CommonText::RateText(uint32_t startTick, uint32_t bytes) {
  // Unsigned subtraction keeps the elapsed time right across a tick wrap.
  return BitRateText(plat::Tick() - startTick, bytes);
}

StringEx CommonText::ObjInfo(int n) { return StringEx("Common_") + IntToStringEx(n); }

StringEx CommonText::NoInfoTag(int n) { return StringEx("noinfo_") + IntToStringEx(n); }

// =========================================================================================
// User names and memory

bool CommonText::IsRealUserName(const StringEx& name, int minLength) {
  const int len = name.Length();
  if (len < minLength || len > 250) return false;
  for (const char* word : kPlaceholderNames) {
    // PosI finds a word anywhere in the name regardless of case, so "Anonymous1" is rejected too.
    if (name.PosI(word) > 0) return false;
  }
  const std::string_view v = name.View();
  if (StartsWith(v, "gw+")) return false;
  // The '.' test avoids calling IsValidIp on names that cannot be addresses.
  if (v.find('.') != std::string_view::npos && IsValidIp(name)) return false;
  // Rejects names made only of '0' and, with minLength 0, the empty name.
  return v.find_first_not_of('0') != std::string_view::npos;
}

void* CommonText::SafeCopy(void* dst, const void* src, size_t n) {
  // Each rejected case, including dst equal to src, returns dst without copying.
  if (!dst || !src || n == 0 || n > 99999999u || dst == src) return dst;
  std::memcpy(dst, src, n);
  return dst;
}
