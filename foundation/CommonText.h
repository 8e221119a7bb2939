// CommonText: the stateless helpers of Common (its base class) — text extraction and rewriting,
// tick arithmetic, IPv4 address tests, numbers, durations, rates and enumeration texts —
// plus the little state they need (the own-address list, the processor-count cache).
// Public to every subsystem; call the helpers as Common::Name(...) (include
// foundation/Common.h) or CommonText::Name(...) where Common is not needed.
//
// Threads: every helper may be called from any thread. The text helpers work only on the
// strings they are given (which belong to the calling thread). The own-address list is an
// immutable snapshot swapped atomically; readers never block writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/StringEx.h"

class CommonText {
 public:
  // --- Text helpers. Marks are searched case-insensitively. ---

  // out = the trimmed text between the first startMark and the next endMark after it; empty
  // when either is missing or when endMark follows startMark at once.
  static void ExtractValue(StringEx& out, const StringEx& text, const StringEx& startMark,
                           const StringEx& endMark);
  // A copy of text in which every `what` (any case) is replaced by `with`, at most 999 times,
  // in one forward pass that continues after each inserted text (so a `with` that contains
  // `what` is not replaced again). A result of 90,000 bytes or more gives an empty text.
  static StringEx StrRevriteSimple(const StringEx& text, const StringEx& what,
                                   const StringEx& with);

  // --- Thread start and ticks ---

  // First call of every thread body; nothing to initialise on this platform. True.
  static bool InitCom();
  // The 32-bit millisecond tick (plat::Tick()).
  static uint32_t GetTick();
  // Whether a deadline made by TickAfter has passed: 0 has; a deadline below now has; one at
  // or above now has not, except a deadline in the last quarter of the range while now is in
  // the first quarter (set before the wrap), which has.
  static bool TickPassed(uint32_t deadline);
  // now + ms when that does not wrap (and ms > 0); otherwise now plus the largest power-of-two
  // step (2, 4, 8, ...) up to ms that does not wrap, or now itself.
  static uint32_t TickAfter(uint32_t ms);

  // --- Errors ---

  // code 99999: the calling thread's last socket error. 0, or a code without a system
  // message: empty. Otherwise "lasterr: <code> <message>"; after a found message the thread's
  // last socket error is reset to 0.
  static StringEx LastErrorText(int code);

  // --- IPv4 address tests ---

  // 6..16 bytes, contains '.', not "0.0.0.0", "9.8.7.6", "255.255.255.255" nor starting with
  // "0.", and parsed by the classic dotted-address rules; the parsed value must not be one of
  // those addresses either (first octet 0, 9.8.7.6, broadcast).
  static bool IsValidIp(const StringEx& ip);
  // At least 6 bytes and a private, link-local, loopback or "0." prefix (or "4.3.2.1"),
  // tested on the text and on the canonical text of its parsed value ("0177.0.0.1" is
  // loopback).
  static bool IsPrivateIp(const StringEx& ip);
  // Equals localip or bindip (an empty text while either is empty counts), or is in the
  // own-address list; texts that parse compare by their numeric value.
  static bool IsOwnAddress(const StringEx& ip);
  // By the setting denyclientip (0: all valid; 1: no private/own/bindip; 2: no own/bindip;
  // 3: no bindip; 4+: all valid). An invalid address is never allowed.
  static bool IsAllowedClientIp(const StringEx& ip);
  // ip is a key of the configured servers (Config's ServerKeys).
  static bool IsServerAddress(const StringEx& ip);
  // With checkfullserveraddr > 0 "ip:port" is a server key, else ip alone is.
  static bool IsServerAddressPort(int port, const StringEx& ip);
  static bool IsServerKey(const StringEx& key);

  // --- Own addresses (the machine's IPv4 addresses, "127.0.0.1" first) ---

  // Creates the list with "127.0.0.1" when it does not exist, then adds every valid
  // address of the machine's interfaces (never DNS). Returns the first non-loopback address
  // added or already listed, in interface order (empty when there is none), for the caller
  // to fill an empty localip with. Called by every UDP bind.
  static StringEx RefreshOwnAddresses();
  // Adds one address text (sorted, duplicates ignored; canonical text when it parses).
  // Creates the list when it does not exist.
  static void AddOwnAddress(const StringEx& ip);
  // Drops the list (Common::Shutdown); the address tests then find no own address in it.
  static void ClearOwnAddresses();
  // A snapshot of the list (sorted); null when it does not exist.
  static std::shared_ptr<const std::vector<std::string>> OwnAddressList();

  // --- Numbers ---

  // A non-negative pseudo-random number (31 bits from getrandom()).
  static int RandomNumber();
  // Processor count for thread pools: usecpucount when above 0; else the machine's count
  // (below 1: 2; above 128: 64; above 16: n*2/3), minus 2 when above 6; cached.
  static int GetCPUCount();
  // A short decimal text: fixed with `decimals` (>= 1) decimals, else the general format
  // (15 significant digits); trailing zeros and a trailing '.' removed when there is no
  // exponent; a leading '.' gets a "0"; empty gives "0".
  static StringEx FloatToStrEx(double value, int decimals);

  // --- Texts ---

  static StringEx ServerStatusText(int status);      // 0 Disabled .. 5 Best
  static StringEx KeepTransText(int value);          // 0 No, 1 Maybe, 2 Yes
  static StringEx ServerLoadText(int load);          // 0 Low .. 4 Critical
  static StringEx TransactionKindText(int state);    // 0 Newunknown .. 5 CallDisconnected
  static StringEx SipStateText(int messageType);     // 0 UNKNOWN .. 11 MAX
  // "<n> milliseconds", "<n> seconds", "<n> minutes", "<n> hours", "<n> days" by range.
  static StringEx DurationText(uint32_t ms);
  // now 0: the current tick. tick 0: "no"; now < tick: "unknown"; else DurationText(now-tick).
  static StringEx ElapsedText(uint32_t tick, uint32_t now = 0);
  // "unknown" below 1000 ms; else bytes per whole second as gbits/mbits/kbits/bits, or
  // "0 bytes".
  static StringEx BitRateText(uint32_t ms, uint32_t bytes);
  // BitRateText(now - startTick, bytes).
  static StringEx RateText(uint32_t startTick, uint32_t bytes);
  // "Common_<n>": Common's object name in log lines.
  static StringEx ObjInfo(int n);
  // "noinfo_<n>": the object name of code without an object of its own.
  static StringEx NoInfoTag(int n);

  // --- User names and memory ---

  // A real user name: minLength..250 bytes, none of the placeholder words (any case), not
  // starting with "gw+", not a valid IPv4 address, not all '0'.
  static bool IsRealUserName(const StringEx& name, int minLength);
  // Copies n bytes and returns dst; nothing for a null pointer, n == 0 or n > 99,999,999.
  // The regions may be the same but must not partly overlap.
  static void* SafeCopy(void* dst, const void* src, size_t n);

#ifdef QEN_TEST_BUILD
  // Test seam: the processor count GetCPUCount starts from (0 restores the machine's), and
  // forgets the cached count.
  static void SetCpuCountForTests(int processors);
#endif
};

// The tick and the object-name helper are also called without the class name.
inline uint32_t GetTick() { return CommonText::GetTick(); }
inline StringEx NoInfoTag(int n) { return CommonText::NoInfoTag(n); }
inline void* SafeCopy(void* dst, const void* src, size_t n) {
  return CommonText::SafeCopy(dst, src, n);
}
