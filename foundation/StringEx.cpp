#include "foundation/StringEx.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "foundation/KMemory.h"

namespace {

// Texts longer than this are never measured further (and never fit anyway).
constexpr int kTextScanLimit = 100000000;
constexpr int kPartLimit = 99999998;
constexpr int kScratchCount = 30;

struct CaseTables {
  unsigned char lower[256];
  unsigned char upper[256];
};

// The C library's tolower/toupper in the "C" locale: only A-Z and a-z change.
constexpr CaseTables MakeCaseTables() {
  CaseTables t{};
  for (int i = 0; i < 256; ++i) {
    t.lower[i] = static_cast<unsigned char>((i >= 'A' && i <= 'Z') ? i + 32 : i);
    t.upper[i] = static_cast<unsigned char>((i >= 'a' && i <= 'z') ? i - 32 : i);
  }
  return t;
}

// Built at compile time, so readers on any thread never race with a builder.
constexpr CaseTables kCase = MakeCaseTables();
std::atomic<bool> g_caseTablesBuilt{false};

inline unsigned char Lower(char c) { return kCase.lower[static_cast<unsigned char>(c)]; }

int TextLength(const char* text) {
  return text == nullptr ? 0 : static_cast<int>(strnlen(text, kTextScanLimit));
}

int ViewLength(std::string_view v) {
  return v.size() > static_cast<size_t>(kTextScanLimit) ? kTextScanLimit
                                                        : static_cast<int>(v.size());
}

bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsBlank(unsigned char c) { return c == ' ' || c == '\t'; }

// 32-bit reading of the C library's base-10 strtol (saturating like a 32-bit long).
int Strtol32(const char* text) {
  long r = std::strtol(text, nullptr, 10);
  if (r > INT32_MAX) return INT32_MAX;
  if (r < INT32_MIN) return INT32_MIN;
  return static_cast<int>(r);
}

struct ScratchRing {
  ScratchRing() {
    for (StringEx& s : strings) s.Init(128);  // StringEx(126): capacity 254
  }
  StringEx strings[kScratchCount];
  int counter = 0;
};

template <typename T>
const StringEx& NumberText(T value) {
  StringEx& s = ScratchStringEx();
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  int n = static_cast<int>(res.ptr - buf);
  // A caller may have moved the storage out of a scratch string; give it room again.
  if (s.capacity < n + 2 && !s.Reserve(128)) return s;
  std::memcpy(s.data, buf, static_cast<size_t>(n));
  s.data[n] = 0;
  s.length = n;
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction and destruction

StringEx::StringEx(char c) : StringEx() {
  if (!Init(2)) return;
  data[0] = c;
  data[1] = 0;
  length = 1;
}

StringEx::StringEx(int n, bool /*withRoom*/) : StringEx() {
  if (n > kMaxCapacity) n = kMaxCapacity;  // refused by Reserve either way; no overflow
  Init(n > 1 ? n + 2 : 2);
}

StringEx::StringEx(const char* text) : StringEx() {
  int n = TextLength(text);
  if (n < 1 || n > kMaxCapacity) return;
  if (!Init(n + 2)) return;
  std::memcpy(data, text, static_cast<size_t>(n));
  data[n] = 0;
  length = n;
}

StringEx::StringEx(const char* bytes, int n) : StringEx() {
  if (bytes == nullptr || n < 1 || n > kMaxCapacity) return;
  if (!Init(n + 2)) return;
  std::memcpy(data, bytes, static_cast<size_t>(n));
  data[n] = 0;
  length = n;
}

StringEx::StringEx(std::string_view text) : StringEx() {
  int n = ViewLength(text);
  if (n < 1 || n > kMaxCapacity) return;
  if (!Init(n + 2)) return;
  std::memcpy(data, text.data(), static_cast<size_t>(n));
  data[n] = 0;
  length = n;
}

StringEx::StringEx(const char* first, int firstLength, const char* second, int secondLength)
    : StringEx() {
  if (first == nullptr || firstLength < 1 || firstLength > kPartLimit) firstLength = 0;
  if (second == nullptr || secondLength < 1 || secondLength > kPartLimit) secondLength = 0;
  int total = firstLength + secondLength;
  if (total == 0) return;
  if (total >= kMaxCapacity || !Init(total + 1)) return;
  if (firstLength > 0) std::memcpy(data, first, static_cast<size_t>(firstLength));
  if (secondLength > 0) {
    std::memcpy(data + firstLength, second, static_cast<size_t>(secondLength));
  }
  data[total] = 0;
  length = total;
}

StringEx::StringEx(const StringEx& s) : StringEx() {
  if (!s.IsSound()) return;
  if (!Init(s.length + 1)) return;
  std::memcpy(data, s.data, static_cast<size_t>(s.length));
  data[s.length] = 0;
  length = s.length;
}

StringEx::StringEx(StringEx&& s) noexcept
    : block(s.block), capacity(s.capacity), length(s.length), data(s.data) {
  if (capacity < 0 || length < 0) {
    // Moving from a destroyed string gives an empty one.
    block = nullptr;
    capacity = 0;
    length = 0;
    data = nullptr;
    return;
  }
  s.block = nullptr;
  s.capacity = 0;
  s.length = 0;
  s.data = nullptr;
}

StringEx::~StringEx() {
  if (length < 0 || capacity < 0 || length > capacity) {
    capacity = -1;
    length = -1;
    return;
  }
  if (capacity > kMaxCapacity || length > kMaxCapacity) return;
  capacity = -1;
  length = -1;
  data = nullptr;
  KMemoryManager::Release(this, block);
  block = nullptr;
}

// ---------------------------------------------------------------------------------------
// Storage

bool StringEx::Init(int n) {
  // Any storage held goes back to the pool first (zeroing alone would strand the block).
  KMemory* old = block;
  block = nullptr;
  capacity = 0;
  length = 0;
  data = nullptr;
  if (old != nullptr) KMemoryManager::Release(nullptr, old);
  if (n > 0) return Reserve(n, false);
  return true;
}

bool StringEx::Reserve(int n, bool keep) {
  if (n <= 0) return false;
  if (capacity < 0 || length < 0) return false;
  if (n == 1) n = 2;
  if (n > kMaxCapacity) return false;
  if (capacity > n) return true;

  KMemory* old = block;
  KMemory* fresh = KMemoryManager::Get(n + 2);
  if (fresh == nullptr) {
    block = nullptr;
    capacity = 0;
    length = 0;
    data = nullptr;
    KMemoryManager::Release(this, old);
    return false;
  }
  if (keep && IsSound()) {
    std::memcpy(fresh->data, data, static_cast<size_t>(length));
    fresh->data[length] = 0;
  } else {
    length = 0;
    fresh->data[0] = 0;
    fresh->data[1] = 0;
  }
  fresh->data[n] = 0;
  block = fresh;
  data = fresh->data;
  capacity = fresh->size > n + 2 ? fresh->size - 2 : n;
  KMemoryManager::Release(this, old);
  return true;
}

void StringEx::Clear() {
  if (data == nullptr || capacity <= 0 || length < 0) return;
  length = 0;
  data[0] = 0;
}

// ---------------------------------------------------------------------------------------
// Assignment

// Copies n bytes from p (n >= 1), growing with Reserve(reserveN) when capacity < needAtLeast.
// p may point into this string's own bytes.
static void AssignBytes(StringEx& s, const char* p, int n, int needAtLeast, int reserveN) {
  if (s.IsSound() && s.length == n && std::memcmp(s.data, p, static_cast<size_t>(n)) == 0) return;
  if (s.capacity < needAtLeast) {
    bool aliased = s.data != nullptr && p >= s.data && p < s.data + s.capacity + 2;
    if (aliased) {
      StringEx tmp(p, n);
      if (tmp.IsEmpty() || !s.Reserve(reserveN, false)) return;
      std::memcpy(s.data, tmp.data, static_cast<size_t>(n));
    } else {
      if (!s.Reserve(reserveN, false)) return;
      std::memcpy(s.data, p, static_cast<size_t>(n));
    }
  } else {
    std::memmove(s.data, p, static_cast<size_t>(n));
  }
  s.data[n] = 0;
  s.length = n;
}

StringEx& StringEx::operator=(const StringEx& s) {
  if (&s == this) return *this;
  if (!s.IsSound()) {
    if (IsSound()) Clear();
    return *this;
  }
  AssignBytes(*this, s.data, s.length, s.length + 2, s.length + 2);
  return *this;
}

StringEx& StringEx::operator=(StringEx&& s) noexcept {
  if (&s == this) return *this;
  if (s.capacity < 0 || s.length < 0) {
    if (IsSound()) Clear();
    return *this;
  }
  if (capacity < 0 || length < 0) return *this;  // destroyed: never gets storage again
  KMemory* old = block;
  block = s.block;
  capacity = s.capacity;
  length = s.length;
  data = s.data;
  s.block = nullptr;
  s.capacity = 0;
  s.length = 0;
  s.data = nullptr;
  KMemoryManager::Release(nullptr, old);
  return *this;
}

StringEx& StringEx::operator=(const char* text) {
  int n = TextLength(text);
  if (n < 1) {
    if (IsSound()) Clear();
    return *this;
  }
  AssignBytes(*this, text, n, n + 2, n + 4);
  return *this;
}

StringEx& StringEx::operator=(std::string_view text) {
  int n = ViewLength(text);
  if (n < 1) {
    if (IsSound()) Clear();
    return *this;
  }
  AssignBytes(*this, text.data(), n, n + 2, n + 4);
  return *this;
}

StringEx& StringEx::Assign(const char* bytes, int n) {
  if (bytes == nullptr || n < 1) {
    if (IsSound()) Clear();
    return *this;
  }
  if (n > kMaxCapacity) return *this;
  AssignBytes(*this, bytes, n, n, n + 2);
  return *this;
}

StringEx& StringEx::AssignN(const char* text, int max) {
  if (text == nullptr || max < 1 || text[0] == 0) {
    if (IsSound()) Clear();
    return *this;
  }
  int n = static_cast<int>(strnlen(text, static_cast<size_t>(max)));
  if (n > kMaxCapacity) return *this;
  AssignBytes(*this, text, n, n + 2, n + 4);
  return *this;
}

// ---------------------------------------------------------------------------------------
// Appending

// Appends n bytes (n >= 1) from p, which may point into this string's own bytes.
static void AppendBytes(StringEx& s, const char* p, int n) {
  if (s.capacity < 0 || s.length < 0) return;
  int old = s.IsSound() ? s.length : 0;
  int total = old + n;
  if (s.capacity < total + 2 || s.data == nullptr) {
    int want = 2 * total + 4;
    if (want > StringEx::kMaxCapacity) return;
    bool aliased = s.data != nullptr && p >= s.data && p < s.data + s.capacity + 2;
    if (aliased) {
      StringEx tmp(p, n);
      if (tmp.IsEmpty() || !s.Reserve(want, true)) return;
      std::memcpy(s.data + old, tmp.data, static_cast<size_t>(n));
    } else {
      if (!s.Reserve(want, true)) return;
      std::memcpy(s.data + old, p, static_cast<size_t>(n));
    }
  } else {
    std::memmove(s.data + old, p, static_cast<size_t>(n));
  }
  s.data[total] = 0;
  s.length = total;
}

void StringEx::operator+=(char c) {
  if (c == 0) return;
  if (capacity < 0 || length < 0) return;
  if (data == nullptr && !Init(1)) return;
  int old = IsSound() ? length : 0;
  if (capacity < old + 2 && !Reserve(2 * old + 4, true)) return;
  data[old] = c;
  data[old + 1] = 0;
  length = old + 1;
}

void StringEx::operator+=(const char* text) {
  int n = TextLength(text);
  if (n < 1) return;
  AppendBytes(*this, text, n);
}

void StringEx::operator+=(const StringEx& s) {
  if (!s.IsSound()) return;
  AppendBytes(*this, s.data, s.length);
}

void StringEx::operator+=(std::string_view text) {
  int n = ViewLength(text);
  if (n < 1) return;
  AppendBytes(*this, text.data(), n);
}

// ---------------------------------------------------------------------------------------
// Concatenation

StringEx StringEx::operator+(const char* text) const {
  return StringEx(IsSound() ? data : nullptr, Length(), text, TextLength(text));
}

StringEx StringEx::operator+(const StringEx& s) const {
  return StringEx(IsSound() ? data : nullptr, Length(), s.IsSound() ? s.data : nullptr,
                  s.Length());
}

StringEx StringEx::operator+(std::string_view text) const {
  return StringEx(IsSound() ? data : nullptr, Length(), text.data(), ViewLength(text));
}

StringEx operator+(const char* text, const StringEx& s) {
  if (text == nullptr) return StringEx();
  return StringEx(text, TextLength(text), s.IsSound() ? s.data : nullptr, s.Length());
}

// ---------------------------------------------------------------------------------------
// Comparison

bool StringEx::operator==(const StringEx& s) const {
  bool a = IsSound();
  bool b = s.IsSound();
  if (!a || !b) return a == b;
  return length == s.length && std::memcmp(data, s.data, static_cast<size_t>(length)) == 0;
}

bool StringEx::operator==(const char* text) const {
  if (!IsSound()) return text == nullptr || text[0] == 0;
  // One byte past length is enough to tell a longer text.
  int n = text == nullptr ? 0 : static_cast<int>(strnlen(text, static_cast<size_t>(length) + 1));
  if (n == 0) return false;
  return n == length && std::memcmp(data, text, static_cast<size_t>(n)) == 0;
}

bool StringEx::operator==(std::string_view text) const {
  if (!IsSound() || text.empty()) return !IsSound() && text.empty();
  return text.size() == static_cast<size_t>(length) &&
         std::memcmp(data, text.data(), text.size()) == 0;
}

bool StringEx::operator<(const StringEx& s) const { return View() < s.View(); }

bool StringEx::IsChar(char c) const {
  if (!IsSound()) return c == 0;
  return length == 1 && data[0] == c;
}

bool StringEx::IsAt(const char* text, int pos) const {
  int n = TextLength(text);
  if (n < 1 || !IsSound()) return false;
  if (pos < 1 || pos > length || n > length || pos + n > length + 1) return false;
  return std::memcmp(data + pos - 1, text, static_cast<size_t>(n)) == 0;
}

// ---------------------------------------------------------------------------------------
// Search

int StringEx::PosChar(char c) const {
  if (!IsSound()) return 0;
  const void* p = std::memchr(data, c, static_cast<size_t>(length));
  return p == nullptr ? 0 : static_cast<int>(static_cast<const char*>(p) - data) + 1;
}

int StringEx::Pos(const char* text) const {
  if (text == nullptr || !IsSound()) return 0;
  const char* p = std::strstr(data, text);
  if (p == nullptr) return 0;
  int pos = static_cast<int>(p - data) + 1;
  return pos <= length ? pos : 0;
}

int StringEx::Pos(const StringEx& s) const {
  if (!s.IsSound()) return 0;
  return Pos(s.data);
}

int StringEx::Pos(std::string_view text) const {
  if (!IsSound()) return 0;
  if (text.empty()) return Pos("");
  if (text.size() > static_cast<size_t>(kMaxCapacity)) return 0;
  StringEx needle(text.data(), static_cast<int>(text.size()));  // zero-terminated copy
  return needle.IsSound() ? Pos(needle.data) : 0;
}

int StringEx::PosI(const char* text) const {
  if (text == nullptr || text[0] == 0 || !IsSound()) return 0;
  const char* p = StrIStr(data, text);
  if (p == nullptr) return 0;
  int pos = static_cast<int>(p - data) + 1;
  return pos <= length ? pos : 0;
}

int StringEx::PosI(const StringEx& s) const {
  if (!s.IsSound()) return 0;
  return PosI(s.data);
}

int StringEx::PosIFrom(const StringEx& s, int start) const {
  if (!IsSound() || !s.IsSound()) return 0;
  if (start <= 0) start = 1;
  if (start > length + 1) return 0;
  const char* p = StrIStr(data + start - 1, s.data);
  if (p == nullptr) return 0;
  int pos = static_cast<int>(p - data) + 1;
  return pos <= length ? pos : 0;
}

// ---------------------------------------------------------------------------------------
// Cutting and copying parts

void StringEx::KeepSub(int start, int count) {
  if (!IsSound()) return;
  if (start <= 0) start = 1;
  if (start > length || count < 1) {
    Clear();
    return;
  }
  if (start == 1 && count >= length) return;
  int avail = length - start + 1;
  if (count > avail) count = avail;
  std::memmove(data, data + start - 1, static_cast<size_t>(count));
  data[count] = 0;
  length = count;
}

StringEx StringEx::SubString(int start, int count) const {
  if (!IsSound() || start < 1 || start > length || count < 1) return StringEx();
  if (start == 1 && count >= length) return StringEx(*this);
  int avail = length - start + 1;
  if (count > avail) count = avail;
  return StringEx(data + start - 1, count);
}

void StringEx::SubStringTo(StringEx& out, int start, int count) const {
  if (&out == this) {
    out.KeepSub(start, count);
    return;
  }
  if (!IsSound()) {
    out.Clear();
    return;
  }
  if (start <= 0) start = 1;
  if (start > length || count < 1) {
    out.Clear();
    return;
  }
  int avail = length - start + 1;
  if (count > avail) count = avail;
  if (out.capacity < count && !out.Reserve(count + 2, false)) {
    out.Clear();
    return;
  }
  std::memcpy(out.data, data + start - 1, static_cast<size_t>(count));
  out.data[count] = 0;
  out.length = count;
}

void StringEx::TruncateAtChar(char c) {
  int pos = PosChar(c);
  if (pos == 0) return;
  data[pos - 1] = 0;
  length = pos - 1;
}

void StringEx::DropThroughChar(char c) {
  int pos = PosChar(c);
  if (pos == 0) return;
  int rest = length - pos;
  std::memmove(data, data + pos, static_cast<size_t>(rest));
  data[rest] = 0;
  length = rest;
}

void StringEx::DropThrough(const char* mark) {
  int pos = PosI(mark);
  if (pos == 0) return;
  KeepSub(pos + TextLength(mark), 3500);
}

// ---------------------------------------------------------------------------------------
// In-place edits and copies

void StringEx::Trim() {
  if (!IsSound()) return;
  auto low = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  if (!low(data[0]) && !low(data[length - 1])) return;
  int lead = 0;
  while (lead < length && low(data[lead])) ++lead;
  if (lead == length) {
    Clear();
    return;
  }
  if (lead > 0) {
    length -= lead;
    std::memmove(data, data + lead, static_cast<size_t>(length));
    data[length] = 0;
  }
  while (length > 0 && low(data[length - 1])) {
    data[length - 1] = 0;
    --length;
  }
}

StringEx StringEx::Trimmed() const {
  StringEx r(*this);
  r.Trim();
  return r;
}

void StringEx::ToLower() {
  if (!IsSound()) return;
  BuildCaseTables();
  for (int i = 0; i < length; ++i) data[i] = static_cast<char>(Lower(data[i]));
}

StringEx StringEx::LowerCase() const {
  StringEx r(*this);
  r.ToLower();
  return r;
}

StringEx StringEx::UpperCase() const {
  StringEx r(*this);
  if (r.IsSound()) {
    BuildCaseTables();
    for (int i = 0; i < r.length; ++i) {
      r.data[i] = static_cast<char>(kCase.upper[static_cast<unsigned char>(r.data[i])]);
    }
  }
  return r;
}

void StringEx::Insert(const StringEx& text, int pos) {
  if (pos < 0 || !text.IsSound()) return;
  StringEx result;
  if (pos == 0) {
    result = text + *this;
  } else if (pos <= Length()) {
    result = SubString(1, pos - 1) + text + SubString(pos, length);
  } else {
    result = *this + text;
  }
  *this = result;
}

// Replaces wl bytes at 1-based pos by nl bytes from with (with does not alias the string).
static bool ReplaceAt(StringEx& s, int pos, int wl, const char* with, int nl) {
  int diff = nl - wl;
  if (nl > wl && s.length + diff >= s.capacity) {
    int want = s.length + diff + 32;
    if (want < 2) want = 2;
    if (want > StringEx::kMaxCapacity || !s.Reserve(want, true)) return false;
  }
  char* at = s.data + pos - 1;
  // Tail including the terminating zero.
  std::memmove(at + nl, at + wl, static_cast<size_t>(s.length - (pos - 1 + wl) + 1));
  if (nl > 0) std::memcpy(at, with, static_cast<size_t>(nl));
  s.length += diff;
  s.data[s.length] = 0;
  return true;
}

bool StringEx::Replace(const StringEx& what, const StringEx& with, bool caseSensitive) {
  if (!IsSound() || !what.IsSound()) return false;
  // The search ends at the needle's first zero byte, so that is what gets replaced.
  int wl = static_cast<int>(strnlen(what.data, static_cast<size_t>(what.length)));
  if (wl < 1) return false;
  int pos = caseSensitive ? Pos(what) : PosI(what);
  if (pos == 0) return false;
  if (&with == this) {
    StringEx copy(with);
    return ReplaceAt(*this, pos, wl, copy.data, copy.Length());
  }
  return ReplaceAt(*this, pos, wl, with.IsSound() ? with.data : nullptr, with.Length());
}

bool StringEx::Replace(const char* what, const char* with, bool caseSensitive) {
  int wl = TextLength(what);
  if (!IsSound() || wl < 1) return false;
  int pos = caseSensitive ? Pos(what) : PosI(what);
  if (pos == 0) return false;
  int nl = TextLength(with);
  if (nl > 0 && with >= data && with < data + capacity + 2) {
    StringEx copy(with, nl);  // with points into this string
    return ReplaceAt(*this, pos, wl, copy.data, copy.Length());
  }
  return ReplaceAt(*this, pos, wl, with, nl);
}

void StringEx::SetInt(int value) {
  if (capacity < 0 || length < 0) return;
  if (capacity < 70 && !Reserve(90, false)) return;
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  int n = static_cast<int>(res.ptr - buf);
  if (n > 65) n = 65;
  std::memcpy(data, buf, static_cast<size_t>(n));
  data[n] = 0;
  length = n;
}

// ---------------------------------------------------------------------------------------
// Conversions

int StringEx::ToInt(int def) const {
  if (!IsSound()) return def;
  enum { kNothing, kSign, kDigits } state = kNothing;
  bool negative = false;
  uint32_t value = 0;  // 32-bit wrap, like the unchecked int arithmetic it stands for
  for (int i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= '0' && c <= '9') {
      value = value * 10u + (c - '0');
      state = kDigits;
    } else if (state == kNothing && (c == '-' || c == '+')) {
      negative = c == '-';
      state = kSign;
    } else if (state != kNothing || IsAsciiLetter(c)) {
      break;
    }
  }
  if (state != kDigits) return def;
  return static_cast<int>(negative ? 0u - value : value);
}

static bool AllZerosAndBlanks(const StringEx& s) {
  bool zero = false;
  for (int i = 0; i < s.length; ++i) {
    unsigned char c = static_cast<unsigned char>(s.data[i]);
    if (c == '0') {
      zero = true;
    } else if (!IsBlank(c)) {
      return false;
    }
  }
  return zero;
}

int StringEx::ParseInt(int def) const {
  if (!IsSound()) return def;
  int r = Strtol32(data);
  if (r != 0) return r;
  return AllZerosAndBlanks(*this) ? 0 : def;
}

int StringEx::ParseLong(int def) const {
  // atol has no defined overflow result; strtol gives the saturating one.
  return ParseInt(def);
}

std::string StringEx::ToUnicode() const { return ToAnsi(); }

std::string StringEx::ToAnsi() const {
  if (!IsSound() || data[0] == 0 || data[length] != 0) return std::string();
  return std::string(data);
}

void StringEx::Swap(StringEx& other) noexcept {
  std::swap(block, other.block);
  std::swap(capacity, other.capacity);
  std::swap(length, other.length);
  std::swap(data, other.data);
}

// ---------------------------------------------------------------------------------------
// Free functions

StringEx& ScratchStringEx() {
  // Destroyed when the thread ends; constructed after the thread's pool exists, so it goes
  // before the pool.
  static thread_local ScratchRing ring;
  if (++ring.counter > kScratchCount) ring.counter = 1;
  return ring.strings[ring.counter - 1];
}

const StringEx& IntToStringEx(int value) { return NumberText(value); }
const StringEx& UIntToStringEx(unsigned value) { return NumberText(value); }
const StringEx& LongToStringEx(long value) { return NumberText(value); }
const StringEx& ULongToStringEx(unsigned long value) { return NumberText(value); }
const StringEx& Int64ToStringEx(int64_t value) { return NumberText(value); }

const char* StrIStr(const char* haystack, const char* needle) {
  if (haystack == nullptr || needle == nullptr || needle[0] == 0) return nullptr;
  BuildCaseTables();
  unsigned char first = Lower(needle[0]);
  const char firstUpper = static_cast<char>(kCase.upper[first]);
  // Candidates for the first byte are found with the library's vectorised scans (SIP header
  // names start with CR, which has one case), not byte by byte through the case table.
  const char firstSet[3] = {static_cast<char>(first), firstUpper, 0};
  const bool oneCase = static_cast<char>(first) == firstUpper;
  for (const char* h = haystack;; ++h) {
    h = oneCase ? std::strchr(h, first) : std::strpbrk(h, firstSet);
    if (h == nullptr) return nullptr;
    int i = 1;
    while (needle[i] != 0 && Lower(h[i]) == Lower(needle[i])) ++i;
    if (needle[i] == 0) return h;
    // h[i] == 0 means the haystack ended first: no later start can match either.
    if (h[i] == 0) return nullptr;
  }
}

void ReleaseThreadStringPool() { KMemoryManager::ReleaseAll(); }

bool ReleaseThreadStringPoolPart(int maxBlocks) { return KMemoryManager::ReleaseSome(maxBlocks); }

bool ReleaseIdleStringPool() {
  if (KMemoryManager::PooledBlocks() < kIdlePoolBlocks) return false;
  KMemoryManager::ReleaseAll();
  return true;
}

void BuildCaseTables() {
  if (!g_caseTablesBuilt.load(std::memory_order_relaxed)) {
    g_caseTablesBuilt.store(true, std::memory_order_relaxed);
  }
}

unsigned char LowerCaseByte(unsigned char c) { return kCase.lower[c]; }
unsigned char UpperCaseByte(unsigned char c) { return kCase.upper[c]; }
