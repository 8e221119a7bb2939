#include "platform/Thread.h"

#include <dirent.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace plat {

pid_t GetTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void SetThreadName(const char* name) {
  char buf[16];
  std::strncpy(buf, name ? name : "", sizeof buf - 1);
  buf[sizeof buf - 1] = '\0';
  pthread_setname_np(pthread_self(), buf);
}

namespace {

// The process class and the lock that orders its changes against threads setting their level,
// so that a thread starting during a change is shifted once, not twice or never.
std::mutex& PriorityMutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: threads may outlive statics
  return *m;
}
int g_processNice = 0;  // guarded by PriorityMutex()

int ClampNice(int nice) { return nice < -20 ? -20 : (nice > 19 ? 19 : nice); }

}  // namespace

void SetThreadPriority(ThreadPriority level) {
  int nice = 0;
  switch (level) {
    case ThreadPriority::Lower: nice = 5; break;
    case ThreadPriority::Normal: nice = 0; break;
    case ThreadPriority::AboveNormal: nice = -2; break;
    case ThreadPriority::Higher: nice = -5; break;
    case ThreadPriority::Highest: nice = -10; break;
  }
  std::lock_guard<std::mutex> lock(PriorityMutex());
  // On Linux a thread's nice value is set through its tid; failure (EPERM) is harmless.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(GetTid()), ClampNice(nice + g_processNice));
}

void SetProcessNice(int nice) {
  std::lock_guard<std::mutex> lock(PriorityMutex());
  const int delta = nice - g_processNice;
  if (delta == 0) return;
  g_processNice = nice;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(e->d_name, &end, 10);
    if (tid <= 0 || end == e->d_name || *end != '\0') continue;
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (current == -1 && errno != 0) continue;
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), ClampNice(current + delta));
  }
  closedir(dir);
}

void SleepMicros(uint32_t micros) {
  timespec rel{};
  rel.tv_sec = static_cast<time_t>(micros / 1000000);
  rel.tv_nsec = static_cast<long>(micros % 1000000) * 1000;
  (void)clock_nanosleep(CLOCK_MONOTONIC, 0, &rel, nullptr);
}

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

void WakeWord::Sleep(int64_t nanos) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  timespec rel{};
  rel.tv_sec = static_cast<time_t>(nanos / 1000000000);
  rel.tv_nsec = static_cast<long>(nanos % 1000000000);
  // EAGAIN (already woken), EINTR and ETIMEDOUT all send the caller back to its test.
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, kSleeping,
                  &rel, nullptr, 0);
}

void WakeWord::WakeSleeper() {
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr,
                  nullptr, 0);
}

}  // namespace plat
