// StringEx: the byte string of the whole system, and the per-thread number texts.
// Public to every subsystem.
//
// A mutable, length-counted byte buffer, always zero-terminated, at most 90,000 bytes of
// capacity. Positions are 1-based; 0 means "not found". No operation throws or reports an
// error: a string that is not sound (no storage, cleared, destroyed) counts as empty, and an
// operation that cannot be carried out (ceiling, no memory) leaves a defined result.
// Storage comes from the calling thread's block pool (KMemory.h) without any lock.
//
// Threads: one thread at a time per string. A string may be handed to another thread (with
// the usual happens-before of a locked queue); its block then goes back to the pool of the
// thread that finally releases it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class KMemory;

class StringEx {
 public:
  // Ceiling of capacity (and so of length).
  static constexpr int kMaxCapacity = 90000;

  // --- Construction and destruction ---
  // Empty, without storage.
  StringEx() noexcept : block(nullptr), capacity(0), length(0), data(nullptr) {}
  // One byte c (also c == 0), length 1, capacity 14.
  explicit StringEx(char c);
  // Empty with room for n bytes (Init(n + 2) when n > 1, else Init(2)); the flag has no effect.
  StringEx(int n, bool withRoom);
  // Copy of a zero-terminated text; null or "" gives an empty string without storage;
  // a text longer than 89,998 bytes gives an empty string.
  StringEx(const char* text);  // NOLINT: implicit on purpose, literals pass as StringEx
  // Copy of n bytes (zero bytes included); null bytes or n < 1 give an empty string.
  StringEx(const char* bytes, int n);
  // Copy of the bytes of a standard text (stands for the wide/ANSI text forms).
  explicit StringEx(std::string_view text);
  // Concatenation: first part, then second part (a part with a null pointer, length < 1 or
  // length > 99,999,998 is ignored). A total of 90,000 bytes or more gives an empty string.
  StringEx(const char* first, int firstLength, const char* second, int secondLength);
  StringEx(const StringEx& s);
  // Takes the other's storage; the other is left empty without storage.
  StringEx(StringEx&& s) noexcept;
  // Returns the block to the calling thread's pool and marks the string destroyed
  // (capacity = length = -1). Destroying twice is harmless.
  ~StringEx();

  // --- Storage ---
  // Drops any storage (back to the calling thread's pool), then Reserve(n) when n > 0.
  bool Init(int n);
  // Makes capacity at least n (true when capacity > n already). False for n <= 0,
  // n > 90,000 or a destroyed string. With keep the content stays, else it is dropped.
  // When the heap fails, the string loses storage and content and the result is false.
  bool Reserve(int n, bool keep = false);
  // Length 0; the storage stays.
  void Clear();

  // --- Assignment (none shrinks the storage; same bytes or self-assignment: no-op) ---
  StringEx& operator=(const StringEx& s);
  StringEx& operator=(StringEx&& s) noexcept;
  StringEx& operator=(const char* text);
  StringEx& operator=(std::string_view text);
  // n bytes (zero bytes included); null bytes or n < 1 clear.
  StringEx& Assign(const char* bytes, int n);
  // The bytes before the first zero byte, at most max.
  StringEx& AssignN(const char* text, int max);

  // --- Appending (at the ceiling nothing is appended; see the class comment) ---
  void operator+=(char c);  // c == 0 appends nothing
  void operator+=(const char* text);
  void operator+=(const StringEx& s);
  void operator+=(std::string_view text);

  // --- Concatenation (operands unchanged; a total >= 90,000 bytes gives empty) ---
  StringEx operator+(const char* text) const;
  StringEx operator+(const StringEx& s) const;
  StringEx operator+(std::string_view text) const;

  // --- Comparison (two empty strings are equal; a null text counts as empty) ---
  bool operator==(const StringEx& s) const;
  bool operator!=(const StringEx& s) const { return !(*this == s); }
  bool operator==(const char* text) const;
  bool operator!=(const char* text) const { return !(*this == text); }
  bool operator==(std::string_view text) const;
  bool operator!=(std::string_view text) const { return !(*this == text); }
  // Byte order, then length (for ordered containers).
  bool operator<(const StringEx& s) const;
  // The string is exactly the one byte c; an empty string matches only c == 0.
  bool IsChar(char c) const;
  // The non-empty text stands at 1-based position pos.
  bool IsAt(const char* text, int pos) const;

  // --- Search: 1-based position or 0; searches stop at the first zero byte ---
  // First byte equal to c within length (does not stop at a zero byte).
  int PosChar(char c) const;
  // Case-sensitive; an empty text ("") is found at 1, a null text never.
  int Pos(const char* text) const;
  int Pos(const StringEx& s) const;  // an empty s is never found
  int Pos(std::string_view text) const;  // an empty text is found at 1
  // Case-insensitive (ASCII letters only); an empty needle is never found.
  int PosI(const char* text) const;
  int PosI(const StringEx& s) const;
  // Case-insensitive from position start (start <= 0 counts as 1, at most length + 1);
  // the result is a position in the whole string.
  int PosIFrom(const StringEx& s, int start) const;

  // --- Cutting and copying parts ---
  // In place: keeps count bytes from start (start <= 0 counts as 1; count cut at the end);
  // start beyond the end or count < 1 clears.
  void KeepSub(int start, int count);
  // New string of count bytes from start; start < 1, start > length or count < 1 give empty.
  StringEx SubString(int start, int count) const;
  // As KeepSub, but the part goes into out; this string is unchanged. Nothing to copy: out
  // becomes empty.
  void SubStringTo(StringEx& out, int start, int count) const;
  // Cuts at the first byte c (c and everything after it removed); unchanged when absent.
  void TruncateAtChar(char c);
  // Removes everything up to and including the first byte c; unchanged when absent.
  void DropThroughChar(char c);
  // Case-insensitive: keeps at most 3,500 bytes that follow the first occurrence of mark;
  // unchanged when mark is absent; a mark at the very end leaves the string empty.
  void DropThrough(const char* mark);

  // --- In-place edits and copies ---
  // Removes every byte 0..32 (unsigned) at both ends.
  void Trim();
  StringEx Trimmed() const;
  // ASCII letters only.
  void ToLower();
  StringEx LowerCase() const;
  StringEx UpperCase() const;
  // pos < 0 or an empty text: nothing; pos 0 in front; 1 <= pos <= length before the byte at
  // pos; pos > length appends. A result of 90,000 bytes or more leaves the string empty.
  void Insert(const StringEx& text, int pos);
  // Replaces the first occurrence of what (non-empty) by with (may be empty). False when
  // what is absent or the string cannot grow (then unchanged).
  bool Replace(const StringEx& what, const StringEx& with, bool caseSensitive = true);
  bool Replace(const char* what, const char* with, bool caseSensitive = true);
  // The decimal text of value; a destroyed string is left alone.
  void SetInt(int value);

  // --- Conversions ---
  // Decimal reading: leading bytes other than letters, digits and signs are skipped; a letter
  // first, or no digit, gives def; otherwise an optional sign and the digits up to the first
  // other byte. Wraps like 32-bit arithmetic (no overflow test).
  int ToInt(int def) const;
  // Base-10 strtol reading (saturating at the 32-bit range) when it is not 0; 0 only when the
  // string is all '0' and blanks with at least one '0'; otherwise def.
  int ParseInt(int def) const;
  // As ParseInt (atol reading, 32-bit).
  int ParseLong(int def) const;
  // The bytes up to the first zero byte as a standard text; empty when the string is empty,
  // starts with a zero byte or is not terminated at its length.
  std::string ToUnicode() const;
  std::string ToAnsi() const;

  // --- C++ conveniences ---
  // Bytes in use, 0 for an empty (or destroyed) string.
  int Length() const { return IsSound() ? length : 0; }
  bool IsEmpty() const { return !IsSound(); }
  // Always a valid zero-terminated text ("" for an empty string).
  const char* c_str() const { return IsSound() ? data : ""; }
  // The bytes in use (zero bytes included); empty for an empty string.
  std::string_view View() const {
    return IsSound() ? std::string_view(data, static_cast<size_t>(length)) : std::string_view();
  }
  void Swap(StringEx& other) noexcept;

  // The soundness test: length > 0, capacity > 0, data set, capacity >= length, capacity
  // within the ceiling.
  bool IsSound() const {
    return length > 0 && capacity > 0 && data != nullptr && capacity >= length &&
           capacity <= kMaxCapacity;
  }

  // Fields, in the system's order. Read them freely; change them only through the methods.
  KMemory* block;    // owned pool block holding the bytes; null without storage
  int32_t capacity;  // usable bytes; 0 without storage; -1 once destroyed
  int32_t length;    // bytes in use; -1 once destroyed
  char* data;        // the block's bytes; data[length] == 0 when set
};

// The text, then s. A null text gives an empty string.
StringEx operator+(const char* text, const StringEx& s);

// Number texts: the calling thread's next scratch string holding the decimal text of the
// value. Valid until 30 further conversions on the same thread; never hand one to another
// thread (copy it).
const StringEx& IntToStringEx(int value);
const StringEx& UIntToStringEx(unsigned value);
const StringEx& LongToStringEx(long value);
const StringEx& ULongToStringEx(unsigned long value);
const StringEx& Int64ToStringEx(int64_t value);
// The next scratch string of the calling thread's ring of 30.
StringEx& ScratchStringEx();

// Case-insensitive (ASCII) search of needle in haystack, both zero-terminated; the address of
// the first match or null. An empty needle is never found.
const char* StrIStr(const char* haystack, const char* needle);

// Gives every block on the calling thread's pool lists back to the heap at once (all size
// classes; not bound by the pool's limits or its 10 s trim gate). For a thread whose working
// set has just shrunk a lot, so that the memory can go back to the system; its next strings
// take fresh blocks. Strings in use are not touched.
void ReleaseThreadStringPool();
// For a thread that has gone idle: when its pool holds at least kIdlePoolBlocks blocks, gives
// the pool back (ReleaseThreadStringPool) and returns true. The blocks a busy spell left on a
// thread's pool were taken anywhere in the heap, and each one keeps a page of it resident.
constexpr int kIdlePoolBlocks = 64;
bool ReleaseIdleStringPool();
// Gives at most maxBlocks blocks of the calling thread's pool back to the heap: the pool of
// a busy thread that must not stop long goes back in parts. True when the pool is empty.
bool ReleaseThreadStringPoolPart(int maxBlocks);
// Makes the process-wide case tables ready (done by every user; safe from any thread).
void BuildCaseTables();
// The ASCII case tables (index: unsigned byte).
unsigned char LowerCaseByte(unsigned char c);
unsigned char UpperCaseByte(unsigned char c);

template <>
struct std::hash<StringEx> {
  size_t operator()(const StringEx& s) const noexcept {
    return std::hash<std::string_view>()(s.View());
  }
};
