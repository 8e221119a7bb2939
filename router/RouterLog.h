// RouterLog: the log lines of one router. Every line ends with the router's object tail
// " [objinfo: Router <n> <code>]", where n is the router's live position in the router list
// and code names the line's site. LogText joins a line's pieces, LogOn tests the level; a
// log block is one statement: log.Line(level, code, "EVENT,x ", ip, ":", port) tests the
// level first and builds nothing when it is off.
// Used by the router's parts and their tests; Router.h holds one.
//
// Threads: any; a RouterLog is a small value (a pointer to the router's number) that every
// part of a router holds a copy of. Number texts come from the calling thread's scratch ring.
#pragma once

#include <atomic>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "config/Config.h"
#include "foundation/StringEx.h"

// The configured log level lets lines of `level` through.
inline bool LogOn(int level) { return Cfg().loglevel >= level; }

namespace routerlog {

inline void Append(StringEx& line, const StringEx& s) { line += s; }
inline void Append(StringEx& line, const char* s) { line += s; }
inline void Append(StringEx& line, std::string_view s) { line += s; }
inline void Append(StringEx& line, const std::string& s) { line += std::string_view(s); }
// Numbers in decimal, as the number texts of StringEx write them. Only these exact types:
// a value of another type is cast by the caller, so that its text is the one intended.
template <class N>
requires std::is_arithmetic_v<N>
inline void Append(StringEx& line, N n) {
  if constexpr (std::is_same_v<N, char>) {
    line += n;
  } else if constexpr (std::is_same_v<N, int>) {
    line += IntToStringEx(n);
  } else if constexpr (std::is_same_v<N, unsigned>) {
    line += UIntToStringEx(n);
  } else if constexpr (std::is_same_v<N, long>) {
    line += LongToStringEx(n);
  } else if constexpr (std::is_same_v<N, unsigned long>) {
    line += ULongToStringEx(n);
  } else {
    static_assert(std::is_same_v<N, int>,
                  "cast the number to int, unsigned, long or unsigned long");
  }
}

}  // namespace routerlog

// The pieces joined into one text: texts as they are, numbers in decimal, a char as itself.
template <class... Pieces>
StringEx LogText(const Pieces&... pieces) {
  StringEx line;
  (routerlog::Append(line, pieces), ...);
  return line;
}

// "<ip>:<port>" for a log line.
inline StringEx AddressText(const StringEx& ip, int port) { return LogText(ip, ":", port); }

// A catch block's place in the exception line: "catch id: <id>" and "line: <line>". The
// numbers are what the log shows; each site keeps its own (kCatch... constants of its file).
struct CatchSite {
  int id;
  int line;
};

class RouterLog {
 public:
  // number: the router's live position in the router list; it outlives every copy.
  explicit RouterLog(const std::atomic<int>& number) : number_(&number) {}

  // "Router <n> <code>"
  StringEx ObjInfo(int code) const;
  // "<pieces...> [objinfo: Router <n> <code>]" at level, when LogOn(level); nothing is built
  // otherwise.
  template <class... Pieces>
  void Line(int level, int code, const Pieces&... pieces) const {
    if (!LogOn(level)) return;
    Write(level, LogText(pieces...), code);
  }
  // The exception line of a catch block (unit "Router"); e null for an exception of another
  // type. Level 1.
  void Exception(CatchSite site, int step, const std::exception* e) const;

 private:
  // "<text> [objinfo: Router <n> <code>]" at level, when LogOn(level).
  void Write(int level, const StringEx& text, int code) const;

  const std::atomic<int>* number_;  // not owned: the router's Number
};
