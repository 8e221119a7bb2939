// Helpers shared by the router records' status texts. Internal to router/.
#pragma once

#include <exception>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/StringEx.h"
#include "router/RouterLog.h"

namespace routertext {

// "<Address>:<Port>" of a server.
inline StringEx ServerText(const Server& server) {
  StringEx s = server.Address.Get();
  s += ":";
  s += IntToStringEx(server.Port);
  return s;
}

// The exception line of a status text: level 1, unit "Router", LastOp after "lastoop: ".
// tag9999/tag9998 are the object parts for typed and other exceptions.
inline void LogTextException(CatchSite site, const std::exception* e, const StringEx& tag9999,
                             const StringEx& tag9998) {
  if (Cfg().loglevel < 1) return;
  if (e) {
    Common::LogCatch(site.id, LastOp.load(std::memory_order_relaxed), e->what(), "Router",
                     site.line, tag9999);
  } else {
    Common::LogExternCatch(site.id, LastOp.load(std::memory_order_relaxed), tag9998);
  }
}

}  // namespace routertext
