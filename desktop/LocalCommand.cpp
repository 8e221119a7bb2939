#include "desktop/LocalCommand.h"

#include "control/AdminConsole.h"
#include "control/LMThread.h"

bool HasCommandHandler(const LMThread& main) { return main.AdminConsole.load() != nullptr; }

StringEx RunLocalCommand(const StringEx& line) {
  try {
    // No block: the processor returns the reply instead of sending it.
    return Admin::ProcessCommand(nullptr, line);
  } catch (...) {
    return StringEx("ERROR: command processing error");
  }
}
