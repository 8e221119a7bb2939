// Fuzz target: the SIP header text helpers of Common and the StringEx searches they stand on,
// each checked against a small reference model written from their contracts.
//
// Input: a message, optionally followed by "\xfe\xff" + a mark, "\xfe\xff" + a replacement
// text and "\xfe\xff" + flags ('b': grow the message to just under the 90,000-byte ceiling;
// the first flag byte also picks the header constant).
// Every helper runs with the given mark and with one of the header constants, the one the
// flags pick (the first when there are none): the fuzzer reaches every constant through the
// flags, and an input costs two model runs instead of one per constant.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzInput.h"
#include "foundation/Common.h"
#include "foundation/SipHeaders.h"
#include "foundation/StringEx.h"
#include "platform/Ipv4.h"

namespace {

constexpr size_t kMaxJoined = 89999;  // longest text a concatenation may build

// Printable, and short enough for a terminal.
std::string Shown(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size() && out.size() < 300; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 32 && c < 127 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (out.size() >= 300) out += "...";
  return out;
}

[[noreturn]] void Fail(const char* what, const std::string& expected, const std::string& got) {
  ReportFailure("HeaderTextFuzzer: %s\n  expected (%zu): %s\n  got (%zu): %s\n", what,
               expected.size(), Shown(expected).c_str(), got.size(), Shown(got).c_str());
  std::abort();
}

void Expect(const char* what, const std::string& expected, const StringEx& got) {
  if (std::string(got.View()) != expected) Fail(what, expected, std::string(got.View()));
}

void ExpectInt(const char* what, int expected, int got) {
  if (expected != got) Fail(what, std::to_string(expected), std::to_string(got));
}

StringEx Ex(const std::string& s) { return StringEx(s.data(), static_cast<int>(s.size())); }

// --- Reference model: plain std::string, positions 1-based, 0 = not found ---
// The model is not instrumented for coverage: only the code under test should steer the
// fuzzer (and the model's comparisons would slow every run several times).
#define MODEL __attribute__((no_sanitize("coverage")))

MODEL unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// A C-string view: the bytes before the first zero byte.
MODEL std::string_view CStr(std::string_view s) {
  size_t z = s.find('\0');
  return z == std::string_view::npos ? s : s.substr(0, z);
}

// First match of needle in hay from 1-based start; the search stops at the first zero byte
// of either (they are C strings to the searcher). An empty needle is never found.
MODEL int Find(std::string_view hay, std::string_view needle, bool anyCase, int start = 1) {
  needle = CStr(needle);
  if (needle.empty() || hay.empty()) return 0;
  if (start < 1) start = 1;
  if (static_cast<size_t>(start) > hay.size() + 1) return 0;
  // The searched bytes end at the first zero byte behind start. Candidates are found with
  // memchr (both cases of the first byte): the model stays cheap on long texts.
  std::string_view h = hay.substr(static_cast<size_t>(start - 1));
  if (const void* z = std::memchr(h.data(), 0, h.size())) {
    h = h.substr(0, static_cast<size_t>(static_cast<const char*>(z) - h.data()));
  }
  if (h.size() < needle.size()) return 0;
  const size_t last = h.size() - needle.size();  // last position a match may start at
  const unsigned char first = static_cast<unsigned char>(needle[0]);
  const unsigned char lo = anyCase ? Lower(first) : first;
  const unsigned char up = anyCase && lo >= 'a' && lo <= 'z' ? lo - 32 : lo;
  for (size_t i = 0; i <= last;) {
    const char* from = h.data() + i;
    const size_t span = last - i + 1;
    const char* a = static_cast<const char*>(std::memchr(from, lo, span));
    const char* b = up == lo ? nullptr : static_cast<const char*>(std::memchr(from, up, span));
    const char* c = a == nullptr ? b : (b == nullptr || a < b ? a : b);
    if (c == nullptr) return 0;
    i = static_cast<size_t>(c - h.data());
    size_t k = 1;
    while (k < needle.size() &&
           (anyCase ? Lower(static_cast<unsigned char>(h[i + k])) ==
                          Lower(static_cast<unsigned char>(needle[k]))
                    : h[i + k] == needle[k])) {
      ++k;
    }
    if (k == needle.size()) return start + static_cast<int>(i);
    ++i;
  }
  return 0;
}

// StringEx::Pos with a StringEx needle: strstr on the needle's C string, so a needle that
// starts with a zero byte (not empty as a string) matches at 1.
MODEL int FindExact(std::string_view hay, std::string_view needle) {
  if (!needle.empty() && CStr(needle).empty()) return hay.empty() ? 0 : 1;
  return Find(hay, needle, false);
}

MODEL std::string Trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return std::string(s.substr(b, e - b));
}

// Bytes from 1-based start to the end; empty when start lies beyond it.
MODEL std::string From(std::string_view s, int start) {
  if (start < 1 || static_cast<size_t>(start) > s.size()) return std::string();
  return std::string(s.substr(static_cast<size_t>(start - 1)));
}

MODEL std::string ModelExtract(const std::string& text, const std::string& startMark,
                         const std::string& endMark) {
  int p = Find(text, startMark, true);
  if (p == 0) return std::string();
  int start = p + static_cast<int>(startMark.size());
  if (static_cast<size_t>(start) > text.size()) return std::string();
  int end = Find(text, endMark, true, start);
  if (end <= start) return std::string();
  return Trim(std::string_view(text).substr(static_cast<size_t>(start - 1),
                                            static_cast<size_t>(end - start)));
}

MODEL std::string ModelAfter(const std::string& text, const std::string& mark, bool keep) {
  int p = Find(text, mark, true);
  if (p == 0) return keep ? text : std::string();
  return From(text, p + static_cast<int>(mark.size()));
}

MODEL std::string ModelBefore(const std::string& text, const std::string& mark, bool keep) {
  int p = Find(text, mark, true);
  if (p == 0) return keep ? text : std::string();
  return text.substr(0, static_cast<size_t>(p - 1));
}

MODEL std::string Joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out.size() > kMaxJoined ? std::string() : out;
}

MODEL std::string ModelReplaceBetween(const std::string& text, const std::string& startMark,
                                const std::string& value, const std::string& endMark) {
  std::string before = ModelBefore(text, startMark, false);
  if (before.empty()) return text;
  std::string after = ModelAfter(text, startMark, false);
  if (after.empty()) return text;
  std::string rest = ModelAfter(after, endMark, true);
  return Joined({before, startMark, value, endMark, rest});
}

MODEL std::string ModelRemoveHeader(const std::string& message, const std::string& name) {
  if (message.empty() || name.empty()) return message;
  std::string needle = name[0] == '\r' ? name : "\r\n" + name;
  int p = Find(message, needle, true);
  if (p == 0) return message;
  size_t cr = message.find('\r', static_cast<size_t>(p + 1));
  if (cr == std::string::npos) return message.substr(0, static_cast<size_t>(p - 1));
  return message.substr(0, static_cast<size_t>(p)) + message.substr(cr + 1);
}

// Insert before 1-based pos. A result too long for a concatenation empties the message; one
// that a concatenation can build but an assignment cannot take (it needs two bytes of room
// beyond the text) leaves the message as it was.
MODEL std::string ModelInsertAt(const std::string& message, const std::string& line, int pos) {
  std::string out = message;
  out.insert(static_cast<size_t>(pos - 1), line);
  if (out.size() > kMaxJoined) return std::string();
  if (out.size() + 2 > static_cast<size_t>(StringEx::kMaxCapacity)) return message;
  return out;
}

// The top Via line (either form, any case), else "\r\nVia", else the first Call-ID form found.
MODEL int ModelAnchor(const std::string& message) {
  const int full = Find(message, "\r\nVia:", true);
  const int compact = Find(message, "\r\nv:", true);
  if (full > 0 && (compact == 0 || full < compact)) return full;
  if (compact > 0) return compact;
  if (int p = Find(message, "\r\nVia", true); p > 0) return p;
  static const char* const kCallIds[] = {"\r\nCall-ID:", "\r\nCall-ID", "\r\nXCall-ID",
                                         "\r\ncall-id",  "\r\ni:",      "\nCall-ID",
                                         "\rcall-id"};
  for (const char* a : kCallIds) {
    int p = Find(message, a, false);
    if (p > 0) return p;
  }
  return 0;
}

MODEL std::string ModelInsertHeader(const std::string& message, const std::string& line) {
  if (message.empty() || line.empty()) return message;
  size_t eq = line.find('=');
  size_t colon = line.find(':');
  if (eq != std::string::npos && (colon == std::string::npos || colon > eq)) return message;
  int p = ModelAnchor(message);
  return p > 0 ? ModelInsertAt(message, line, p) : message;
}

MODEL std::string ModelInsertHeaderBefore(const std::string& message, const std::string& line,
                                    const std::string& anchor) {
  if (message.empty() || line.empty()) return message;
  // No header-line test here: the callers give their own lines.
  int p = FindExact(message, anchor);
  if (p == 0) p = Find(message, anchor, true);
  if (p == 0) p = ModelAnchor(message);
  return p > 0 ? ModelInsertAt(message, line, p) : message;
}

MODEL std::string ModelRewrite(const std::string& text, const std::string& what,
                         const std::string& with) {
  if (text.empty() || what.empty()) return text;
  std::string out;
  int from = 1;
  int replaced = 0;
  while (replaced < 999 && static_cast<size_t>(from) <= text.size()) {
    int p = Find(text, what, true, from);
    if (p == 0) break;
    out.append(text, static_cast<size_t>(from - 1), static_cast<size_t>(p - from));
    out.append(with);
    from = p + static_cast<int>(what.size());
    ++replaced;
    if (out.size() > kMaxJoined) return std::string();
  }
  if (replaced == 0) return text;
  out += From(text, from);
  return out.size() > kMaxJoined ? std::string() : out;
}

// The marks an input may be tried with: the header constants, a few of the texts the router
// searches for and the given mark.
std::vector<std::string> Marks(const std::string& custom) {
  const SipHeaderConstants& h = SipHdr();
  std::vector<std::string> marks;
  for (const StringEx* c :
       {&h.HdrUserAgent, &h.HdrServer, &h.HdrCallId, &h.HdrCallIdCompact, &h.HdrVia,
        &h.HdrContact, &h.HdrContactCompact, &h.HdrFrom, &h.HdrFromCompact, &h.HdrTo,
        &h.HdrToCompact, &h.TokSip, &h.HdrXMsl, &h.HdrRoute, &h.HdrRecordRoute, &h.HdrQenDst,
        &h.HdrQenSrc, &h.HdrQenNode, &h.TokCrlf, &h.TokComma, &h.TokSpaceSip, &h.TokAt}) {
    marks.emplace_back(c->View());
  }
  marks.emplace_back("branch=");
  marks.emplace_back("\r\nv:");
  marks.emplace_back("qen-src:");
  if (!custom.empty()) marks.push_back(custom);
  return marks;
}

void CheckSearches(const std::string& msg, const StringEx& m, const std::string& needle) {
  StringEx n = Ex(needle);
  ExpectInt("PosI", Find(msg, needle, true), m.PosI(n));
  ExpectInt("Pos", FindExact(msg, needle), m.Pos(n));
  for (int start : {0, 1, 2, static_cast<int>(msg.size()) / 2, static_cast<int>(msg.size()),
                    static_cast<int>(msg.size()) + 1, static_cast<int>(msg.size()) + 2}) {
    ExpectInt("PosIFrom", Find(msg, needle, true, start), m.PosIFrom(n, start));
  }
  const char* found = StrIStr(m.c_str(), n.c_str());
  int p = Find(CStr(msg), needle, true);
  ExpectInt("StrIStr", p, found ? static_cast<int>(found - m.c_str()) + 1 : 0);
}

// The helpers that read a part of the text (never longer than the text).
void CheckReaders(const std::string& msg, const StringEx& m, const std::string& mark,
                  const StringEx& k, const std::string& with) {
  const StringEx crlf("\r\n");
  CheckSearches(msg, m, mark);

  StringEx out("stale");
  Common::GetHeaderValue(out, m, k);
  Expect("GetHeaderValue", ModelExtract(msg, mark, "\r\n"), out);
  if (!out.IsEmpty() && (out.Pos("\r\n") > 0 || out.Length() >= m.Length())) {
    Fail("GetHeaderValue holds a line end", "", std::string(out.View()));
  }
  for (const std::string& end : {std::string(";"), std::string(","), std::string("@"), with}) {
    Common::ExtractValue(out, m, k, Ex(end));
    Expect("ExtractValue", end.empty() ? std::string() : ModelExtract(msg, mark, end), out);
  }
  // out may also be the text itself.
  StringEx self = m;
  Common::ExtractValue(self, self, k, crlf);
  Expect("ExtractValue in place", ModelExtract(msg, mark, "\r\n"), self);

  for (bool keep : {false, true}) {
    Expect("TextAfter", ModelAfter(msg, mark, keep), Common::TextAfter(m, k, keep));
    Expect("TextBefore", ModelBefore(msg, mark, keep), Common::TextBefore(m, k, keep));
  }
  Expect("GetBetween",
         Trim(ModelBefore(ModelAfter(msg, mark, false), "\r\n", false)),
         Common::GetBetween(m, k, crlf));
  StringEx removed = m;
  Common::RemoveHeader(removed, k);
  Expect("RemoveHeader", ModelRemoveHeader(msg, mark), removed);
}

// nearCeiling: only the helpers that build a text longer than their input (those that meet
// the length ceiling). Every pass over a text near the ceiling costs as much as a hundred
// short inputs, and the searches and readers run there the code a short text runs.
void CheckHelpers(const std::string& msg, const std::string& mark, const std::string& with,
                  bool nearCeiling = false) {
  const StringEx m = Ex(msg);
  const StringEx k = Ex(mark);
  const StringEx w = Ex(with);
  const StringEx crlf("\r\n");

  if (!nearCeiling) CheckReaders(msg, m, mark, k, with);
  Expect("ReplaceBetween", ModelReplaceBetween(msg, mark, with, "\r\n"),
         Common::ReplaceBetween(m, k, w, crlf));

  const std::string line = "\r\n" + mark;
  StringEx inserted = m;
  Common::InsertHeader(inserted, Ex(line));
  Expect("InsertHeader", ModelInsertHeader(msg, line), inserted);
  StringEx before = m;
  Common::InsertHeaderBefore(before, Ex(line), w);
  Expect("InsertHeaderBefore", ModelInsertHeaderBefore(msg, line, with), before);

  Expect("StrRevriteSimple", ModelRewrite(msg, mark, with), Common::StrRevriteSimple(m, k, w));
}

void CheckStringEx(const std::string& msg, const std::string& with) {
  const StringEx m = Ex(msg);
  Expect("copy", msg.size() < static_cast<size_t>(StringEx::kMaxCapacity) ? msg : std::string(), m);
  Expect("Trimmed", Trim(msg), m.Trimmed());
  for (int start : {-1, 0, 1, 3, static_cast<int>(msg.size())}) {
    for (int count : {-1, 0, 1, 7, 100000}) {
      std::string expected;
      if (count >= 1 && start >= 1 && static_cast<size_t>(start) <= msg.size()) {
        expected = msg.substr(static_cast<size_t>(start - 1), static_cast<size_t>(count));
      }
      Expect("SubString", expected, m.SubString(start, count));
      StringEx kept = m;
      kept.KeepSub(start, count);
      int s = start < 1 ? 1 : start;
      std::string keptExpected;
      if (count >= 1 && static_cast<size_t>(s) <= msg.size()) {
        keptExpected = msg.substr(static_cast<size_t>(s - 1), static_cast<size_t>(count));
      }
      Expect("KeepSub", keptExpected, kept);
    }
  }
  // Replace changes the first match of what's C-string part.
  if (!with.empty()) {
    StringEx replaced = m;
    const std::string what(CStr(with));
    int p = Find(msg, what, false);
    bool done = replaced.Replace(Ex(with), StringEx("X"));
    if (done != (p > 0)) Fail("Replace result", std::to_string(p), done ? "true" : "false");
    if (done) {
      std::string expected = msg;
      expected.replace(static_cast<size_t>(p - 1), what.size(), "X");
      Expect("Replace", expected, replaced);
    }
    StringEx dropped = m;
    dropped.DropThrough(std::string(CStr(with)).c_str());
    int q = Find(msg, what, true);
    std::string droppedExpected = msg;
    if (q > 0) {
      droppedExpected = From(msg, q + static_cast<int>(what.size()));
      if (droppedExpected.size() > 3500) droppedExpected.resize(3500);
    }
    Expect("DropThrough", droppedExpected, dropped);
  }
  // The address and user-name tests read header values a client wrote (qen-dst, Via, From).
  if (!with.empty()) {
    const StringEx w = Ex(with);
    (void)Common::IsValidIp(w);
    (void)Common::IsPrivateIp(w);
    (void)Common::IsRealUserName(w, 2);
    uint32_t address = 0;
    uint32_t again = 0;
    if (plat::ParseIpv4(std::string_view(with), &address) &&
        (!plat::ParseIpv4(std::string_view(plat::Ipv4ToText(address)), &again) || again != address)) {
      Fail("an address text that does not parse back to itself", with, plat::Ipv4ToText(address));
    }
  }
  // The number readers must not misbehave on any text (UBSan watches the arithmetic).
  (void)m.ToInt(-1);
  (void)m.ParseInt(-1);
  (void)m.ParseLong(-1);
  StringEx lower = m.LowerCase();
  StringEx upper = m.UpperCase();
  if (lower.Length() != m.Length() || upper.Length() != m.Length()) {
    Fail("case copy length", std::to_string(m.Length()), std::to_string(lower.Length()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ReportTermination("HeaderTextFuzzer");
  BuildCaseTables();
  (void)SipHdr();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts =
      SplitFields(std::string_view(reinterpret_cast<const char*>(data), size), 4);
  std::string msg = parts[0];
  const std::string mark = parts.size() > 1 ? parts[1] : std::string();
  const std::string with = parts.size() > 2 ? parts[2] : std::string();
  const std::string flags = parts.size() > 3 ? parts[3] : std::string();
  if (msg.empty()) return 0;
  if (flags.find('b') != std::string::npos) {
    // Just under the ceiling, so that every insertion and rewrite meets it.
    std::string big;
    while (big.size() + msg.size() < 89990) big += msg;
    msg = big.empty() ? msg.substr(0, 89990) : big;
  }
  if (msg.size() >= static_cast<size_t>(StringEx::kMaxCapacity) - 1) return 0;

  if (msg.size() > 20000) {
    // Near the ceiling the helpers that build texts, with one mark only (the given one, else
    // the Via name).
    Expect("copy near the ceiling", msg, Ex(msg));
    CheckHelpers(msg, mark.empty() ? std::string("\r\nvia:") : mark, with, true);
    return 0;
  }
  CheckStringEx(msg, with);
  static const std::vector<std::string> kMarks = Marks(std::string());
  const size_t pick = flags.empty() ? 0 : static_cast<unsigned char>(flags[0]) % kMarks.size();
  CheckHelpers(msg, kMarks[pick], with);
  if (!mark.empty() && mark != kMarks[pick]) CheckHelpers(msg, mark, with);
  return 0;
}
