// The socket engine's own logging helpers: the level gate, the "<text> [objinfo: <info>]" lines
// of a socket, a group or a numbered tag, the catch lines and the small text pieces the engine's
// lines are built from. Internal header: include only from msocket/*.cpp.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/StringEx.h"

class MSocket;
class MSocketGroup;

namespace socklog {

// Whether a line is still built once the engine stop was asked for (StopRequested). What reaches
// the log is the same either way (Common::Log drops lines then), but describing a socket and
// reading the error text clear the thread's last socket error, so each path keeps its own gate.
enum class Gate {
  UnlessStopping,  // level and no stop asked for: the socket's own paths and the group
  LevelOnly,       // level alone: the accept/connect thread, connects, fixed routes, workers
};

// A line of `level` is to be built.
bool LogOn(int level, Gate gate = Gate::UnlessStopping);

// "<text> [objinfo: <info>]" at level when LogOn; info is the socket's or group's description
// (built only then), "MSocketInvalid" for a null socket, or NoInfoTag(tag).
void Log(const MSocket* s, int level, const StringEx& text, Gate gate = Gate::UnlessStopping);
void Log(MSocketGroup* g, int level, const StringEx& text, Gate gate = Gate::UnlessStopping);
void LogTag(int tag, int level, const StringEx& text, Gate gate = Gate::UnlessStopping);

// A catch line: Common::LogCatch with e's text, or Common::LogExternCatch when e is null (an
// exception that is no std::exception).
void LogCaught(int catchId, int step, std::string_view unit, int line, const StringEx& info,
               const std::exception* e);
// The same without an object: NoInfoTag(9999) for a std::exception, NoInfoTag(9998) else.
void LogCaughtNoInfo(int catchId, int step, std::string_view unit, int line,
                     const std::exception* e);
// The same with the step LastOp and the socket's / group's description ("MSocketInvalid" for a
// null socket).
void LogException(const MSocket* s, int catchId, int line, const std::exception* e,
                  std::string_view unit = "MSocket");
void LogException(MSocketGroup* g, int catchId, int line, const std::exception* e,
                  std::string_view unit = "MSocket");

// A line about socket s that a stranger can make the engine repeat with every connection (a
// failed connect toward a forward's destination, its reconnects, a failed new connection): a
// connection logged in full (see MSocket::QuietLog) writes it; of the others, each kind of line
// is written once a minute per source address (the client that a forwarder serves), *tail then
// holding the count of those left out since. True when the line is to be written.
bool SourceLineOn(const MSocket* s, std::string_view kind, StringEx* tail);

// Runs one step of a walk; an exception ends only that step (a catch line of the group).
template <class F>
void Guarded(MSocketGroup* g, int catchId, int line, F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const std::exception& e) {
    LogException(g, catchId, line, &e);
  } catch (...) {
    LogException(g, catchId, line, nullptr);
  }
}

// Decimal text of a number.
StringEx Num(int64_t v);
// Common::LastErrorText(99999): the thread's last socket error (which it clears), or empty.
StringEx LastErrText();
// The bytes of a StringEx as a standard string.
std::string Str(const StringEx& s);

}  // namespace socklog
