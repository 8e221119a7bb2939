// QENSrv: the load balancer as a service process under systemd (see service/SrvMain.h).
//
// Exit status: 0 after an orderly stop; 75 (kSelfRestartExitStatus) when the stop was a
// self-restart, so that the service unit starts the program again; 1 when the main thread
// ended without its teardown, the teardown did not end in time, or an install failed.

#include <unistd.h>

#include <cstdio>

#include "platform/Thread.h"
#include "service/SrvMain.h"

int main(int argc, char** argv) {
  // First, before any thread starts: the stop signals are blocked for every thread and read
  // by this one.
  BlockServiceSignals();
  const int status = RunServiceProgram(argc, argv);
  // Static destructors must not run under live threads: a straggler means a quick exit.
  if (plat::ThreadCount() > 1) {
    std::fflush(nullptr);
    _exit(status);
  }
  return status;
}
