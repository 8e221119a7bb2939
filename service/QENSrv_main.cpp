// QENSrv: the load balancer as a foreground service process. Runs the main thread until
// SIGTERM or SIGINT, then stops it and waits (bounded) for its teardown.
//
// Exit status: 0 after an orderly stop; 75 (kSelfRestartExitStatus) when the stop was a
// self-restart, so that the service unit starts the program again; 1 when the main thread
// ended without its teardown or the teardown did not end in time.

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "control/Main.h"
#include "foundation/Common.h"

namespace {

// Longest wait for the teardown after a stop request (its pauses take at most ~10 s).
constexpr uint32_t kTeardownWaitMs = 60000;

// Threads of this process, the calling one included.
int ThreadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: every thread inherits the mask, so the stop signals reach
  // this thread only, through sigtimedwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  LMThread::SetCommandLine(std::vector<std::string>(argv + 1, argv + argc));

  // Freed only once its thread has been joined; otherwise it lives until the process ends.
  auto* mainThread = new LMThread();
  mainThread->Start();

  bool stopAsked = false;
  while (!mainThread->Finished()) {
    timespec wait{0, 100 * 1000 * 1000};
    const int sig = sigtimedwait(&signals, nullptr, &wait);
    if (sig == SIGTERM || sig == SIGINT) {
      stopAsked = true;
      break;
    }
    // SIGHUP has no meaning here: read and dropped.
  }
  if (stopAsked) mainThread->Stop();

  const bool ended = mainThread->WaitFinished(kTeardownWaitMs);
  int status = 1;
  if (ended && mainThread->State.load() == LMThreadState::Done) {
    status = SelfRestartRunning.load() ? Common::kSelfRestartExitStatus : 0;
  }
  if (ended) delete mainThread;

  // Static destructors must not run under live threads: a straggler means a quick exit.
  if (ThreadCount() > 1) {
    std::fflush(nullptr);
    _exit(status);
  }
  return status;
}
