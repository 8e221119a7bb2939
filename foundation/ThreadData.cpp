#include "foundation/ThreadData.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

ThreadData::ThreadData(void* thread, pthread_t handle, pid_t threadId, StringEx name)
    : ThreadId(threadId), Name(std::move(name)), Handle(handle), Thread(thread) {}

bool ThreadData::CpuTimes(double& userSeconds, double& kernelSeconds) const {
  userSeconds = 0;
  kernelSeconds = 0;
  try {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(ThreadId));
    FILE* f = std::fopen(path, "re");
    if (!f) return false;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command name (field 2) may hold blanks and parentheses: fields count from the
    // last ')'. utime and stime are fields 14 and 15, i.e. the 12th and 13th after it.
    const char* p = std::strrchr(buf, ')');
    if (!p) return false;
    unsigned long long ut = 0, st = 0;
    if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2)
      return false;
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0) hz = 100;
    userSeconds = static_cast<double>(ut) / static_cast<double>(hz);
    kernelSeconds = static_cast<double>(st) / static_cast<double>(hz);
    return true;
  } catch (...) {
    userSeconds = 0;
    kernelSeconds = 0;
    return false;
  }
}
