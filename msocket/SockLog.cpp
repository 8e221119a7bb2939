#include "msocket/SockLog.h"

#include "config/Config.h"
#include "foundation/Common.h"
#include "foundation/SourceLogLimiter.h"
#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"

namespace socklog {

namespace {

void Write(int level, const StringEx& text, const StringEx& info) {
  Common::Log(level, text + " [objinfo: " + info + "]");
}

// The warnings and errors of quiet connections: each text once a minute.
SourceLogLimiter g_quietLines(60000, 256);

// Whether a line about a quiet connection (see MSocket::QuietLog) is left out: its EVENT
// lines are; its warnings and errors are written once a minute per text, with the count of
// those left out since (*tail).
bool LeftOut(const MSocket* s, const StringEx& text, StringEx* tail) {
  if (s == nullptr || s->QuietLog.load() == 0) return false;
  if (text.View().substr(0, 5) == "EVENT") return true;
  uint32_t skipped = 0;
  if (!g_quietLines.Allow(text.View(), GetTick(), &skipped)) return true;
  *tail = StringEx(std::string_view(SourceLogLimiter::SkippedText(skipped)));
  return false;
}

// The lines of quiet connections that a source can repeat: each kind once a minute per source.
SourceLogLimiter g_sourceLines(60000, 4096);

// The address a socket's lines are about: the client a forwarder side serves, else the peer.
std::string SourceOf(const MSocket& s) {
  if (s.RouteRole.load() == 2) {
    std::lock_guard<std::recursive_mutex> lock(s.RouteLock);
    if (s.RouteAddress != nullptr) return s.RouteAddress->IPString();
  }
  return s.RemoteAddress.IPString();
}

StringEx Info(const MSocket* s) {
  return s != nullptr ? s->Describe() : StringEx("MSocketInvalid");
}

}  // namespace

bool LogOn(int level, Gate gate) {
  if (level > static_cast<int>(Cfg().loglevel)) return false;
  return gate == Gate::LevelOnly || !StopRequested.load();
}

void Log(const MSocket* s, int level, const StringEx& text, Gate gate) {
  StringEx tail;
  if (!LogOn(level, gate) || LeftOut(s, text, &tail)) return;
  Write(level, tail.IsEmpty() ? text : text + tail, Info(s));
}

bool SourceLineOn(const MSocket* s, std::string_view kind, StringEx* tail) {
  if (s == nullptr || s->QuietLog.load() == 0) return true;
  uint32_t skipped = 0;
  std::string key(kind);
  key += ' ';
  key += SourceOf(*s);
  if (!g_sourceLines.Allow(key, GetTick(), &skipped)) return false;
  if (tail != nullptr) *tail = StringEx(std::string_view(SourceLogLimiter::SkippedText(skipped)));
  return true;
}

void Log(MSocketGroup* g, int level, const StringEx& text, Gate gate) {
  if (!LogOn(level, gate)) return;
  Write(level, text, g->Describe());
}

void LogTag(int tag, int level, const StringEx& text, Gate gate) {
  if (!LogOn(level, gate)) return;
  Write(level, text, NoInfoTag(tag));
}

void LogCaught(int catchId, int step, std::string_view unit, int line, const StringEx& info,
               const std::exception* e) {
  if (e != nullptr) {
    Common::LogCatch(catchId, step, e->what(), unit, line, info);
  } else {
    Common::LogExternCatch(catchId, step, info);
  }
}

void LogCaughtNoInfo(int catchId, int step, std::string_view unit, int line,
                     const std::exception* e) {
  LogCaught(catchId, step, unit, line, NoInfoTag(e != nullptr ? 9999 : 9998), e);
}

void LogException(const MSocket* s, int catchId, int line, const std::exception* e,
                  std::string_view unit) {
  LogCaught(catchId, LastOp.load(), unit, line, Info(s), e);
}

void LogException(MSocketGroup* g, int catchId, int line, const std::exception* e,
                  std::string_view unit) {
  LogCaught(catchId, LastOp.load(), unit, line, g->Describe(), e);
}

StringEx Num(int64_t v) { return StringEx(std::to_string(v)); }

StringEx LastErrText() { return Common::LastErrorText(99999); }

std::string Str(const StringEx& s) { return std::string(s.View()); }

}  // namespace socklog
