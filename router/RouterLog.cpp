/*
 * Writes a router's log lines, each tagged with the object tail built from the router's current
 * number and a site code; exception lines go through Common's catch logging instead.
 */
#include "router/RouterLog.h"

#include "foundation/Common.h"

StringEx RouterLog::ObjInfo(int code) const {
  StringEx s("Router ");
  // The number is read on each call, so a line shows the router's position at that moment.
  s += IntToStringEx(number_->load(std::memory_order_relaxed));
  s += " ";
  s += IntToStringEx(code);
  return s;
}

void RouterLog::Write(int level, const StringEx& text, int code) const {
  if (!LogOn(level)) return;
  StringEx line(text);
  line += " [objinfo: ";
  line += ObjInfo(code);
  line += "]";
  Common::Log(level, line);
}

void RouterLog::Exception(CatchSite site, int step, const std::exception* e) const {
  if (!LogOn(1)) return;
  if (e) {
    // Code 9999 tags a std::exception's line and 9998 one of another type.
    Common::LogCatch(site.id, step, e->what(), "Router", site.line, ObjInfo(9999));
  } else {
    Common::LogExternCatch(site.id, step, ObjInfo(9998));
  }
}
