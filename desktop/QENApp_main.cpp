// QENApp: the load balancer under its main window (desktop/AppMain.h). Started with "FWD" as
// the first parameter (any case) it runs as a port forwarder and starts at once; without a
// display it then runs headless.
//
// Exit status: 0 when every main thread ended its teardown in time, else 1 (also when neither
// a display nor "FWD" is given). A self-restart re-executes the program with its parameters; a
// window whose load balancer was running comes back running.

#include <X11/Xlib.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/LMThread.h"
#include "desktop/AppMain.h"
#include "foundation/Common.h"
#include "platform/Process.h"
#include "platform/Thread.h"

namespace {

// A display is named and answers.
bool DisplayAvailable() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  Display* display = XOpenDisplay(name);
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // First, before any thread starts: the stop signals are blocked for every thread and taken
  // by the window thread (or the headless loop).
  BlockProgramSignals();
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);

  // Every connection takes a descriptor: the most the system allows, before any is made.
  (void)plat::RaiseDescriptorLimit();
  std::vector<std::string> params;
  for (int i = 1; i < argc; ++i) params.emplace_back(argv[i]);
  LMThread::SetCommandLine(params);
  if (const char* resume = std::getenv(kResumeVariable)) {
    SetResumeOnStart(*resume == '1');
    ::unsetenv(kResumeVariable);
  }
  // A self-restart stops the load balancer and then starts the program again.
  Common::SetRestartAction([] { RequestProgramStop(true); });

  const bool forwarder = LMThread::GetParam(1).UpperCase() == "FWD";
  int status;
  if (DisplayAvailable()) {
    // The window shows what the log thread writes (before the first Common::Init).
    Common::EnableLogMirror();
    status = RunDesktopProgram();
  } else if (forwarder) {
    status = RunHeadless();
  } else {
    std::fputs("QENApp: cannot open the display (set DISPLAY, or start with FWD)\n", stderr);
    return 1;
  }

  if (ProgramRestartRequested()) {
    const std::string self = plat::OwnExecutablePath();
    std::fflush(nullptr);
    if (ResumeAfterRestart()) ::setenv(kResumeVariable, "1", 1);
    if (!self.empty()) ::execv(self.c_str(), argv);
    std::perror("QENApp: restart");
    status = 1;
  }
  // Static destructors must not run under live threads: a straggler means a quick exit.
  if (plat::ThreadCount() > 1) {
    std::fflush(nullptr);
    _exit(status);
  }
  return status;
}
