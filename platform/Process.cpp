#include "platform/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace plat {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Past a SIGKILL a process ends at once unless it sits in an uninterruptible wait; this
// bounds how long a stop waits for that.
constexpr uint32_t kAfterKillWaitMs = 5000;

constexpr const char* kDeletedMark = " (deleted)";

// Through syscall(): this glibc's <sys/pidfd.h> lacks C linkage for C++.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int PidfdSignal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0u));
}

void RealSleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits (real time) until our child pid has been reaped or waitMs has passed.
bool WaitChild(pid_t pid, uint32_t waitMs) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    if (ReapChild(pid)) return true;
    if (SteadyClock::now() >= deadline) return false;
    RealSleepMs(2);
  }
}

// Reads a small /proc text file whole; false when it cannot be opened.
bool ReadProcFile(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 65536) break;
  }
  ::close(fd);
  return true;
}

// The value text of the line "<key>:" in a /proc/<pid>/status text; empty when absent.
std::string StatusField(const std::string& status, const char* key) {
  const std::string k = std::string(key) + ":";
  size_t pos = 0;
  while (pos < status.size()) {
    size_t end = status.find('\n', pos);
    if (end == std::string::npos) end = status.size();
    if (status.compare(pos, k.size(), k) == 0)
      return status.substr(pos + k.size(), end - pos - k.size());
    pos = end + 1;
  }
  return std::string();
}

std::string ProcDir(pid_t pid) {
  return pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
}

bool IsNumericName(const char* name) {
  if (!*name) return false;
  for (const char* p = name; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

}  // namespace

int SpawnProcess(const std::string& path, const std::vector<std::string>& argv,
                 const std::string& workDir, pid_t* pid, bool noWindow) {
  if (pid) *pid = 0;
  if (path.empty()) return ENOENT;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return rc;
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  if (!workDir.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Whatever a descriptor's flags, the child gets none of ours.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The service blocks its signals in every thread and ignores SIGPIPE; a child must not
  // inherit either (a blocked SIGTERM would make it deaf to our stop).
  sigset_t mask;
  sigemptyset(&mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig :
       {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD, SIGXFSZ})
    sigaddset(&defaults, sig);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  if (rc == 0) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    if (args.empty()) args.push_back(const_cast<char*>(path.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    if (noWindow) {
      for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "DISPLAY=", 8) == 0 || std::strncmp(*e, "WAYLAND_DISPLAY=", 16) == 0)
          continue;
        env.push_back(*e);
      }
      env.push_back(nullptr);
    }
    pid_t child = 0;
    rc = posix_spawn(&child, path.c_str(), &actions, &attr, args.data(),
                     noWindow ? env.data() : environ);
    if (rc == 0 && pid) *pid = child;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

bool ReapChild(pid_t pid, int* status) {
  if (pid <= 0) return true;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (status) *status = st;
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return true;  // ECHILD: not (or no longer) our child
  }
}

void StopChild(pid_t pid, uint32_t waitMs) {
  if (pid <= 0) return;
  // An ended child is only reaped: once reaped, its pid may belong to someone else.
  if (ReapChild(pid)) return;
  ::kill(pid, SIGTERM);
  if (WaitChild(pid, waitMs)) return;
  if (ReapChild(pid)) return;
  ::kill(pid, SIGKILL);
  WaitChild(pid, kAfterKillWaitMs);
}

std::string ProcessExePath(pid_t pid) {
  char buf[PATH_MAX + 16];
  const std::string link = ProcDir(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

std::string CanonicalPath(const std::string& path) {
  if (path.empty()) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out(real);
  std::free(real);
  return out;
}

bool IsOwnProcessOf(pid_t pid, const std::string& path) {
  if (pid <= 0 || path.empty()) return false;
  std::string status;
  if (!ReadProcFile(ProcDir(pid) + "/status", status)) return false;
  const std::string state = StatusField(status, "State");
  for (char c : state) {
    if (c == ' ' || c == '\t') continue;
    if (c == 'Z' || c == 'X' || c == 'x') return false;
    break;
  }
  unsigned long realUid = 0, effUid = 0;
  if (std::sscanf(StatusField(status, "Uid").c_str(), "%lu %lu", &realUid, &effUid) != 2)
    return false;
  if (realUid != static_cast<unsigned long>(::getuid()) ||
      effUid != static_cast<unsigned long>(::geteuid()))
    return false;
  const std::string exe = ProcessExePath(pid);
  if (exe.empty()) return false;
  const std::string canonical = CanonicalPath(path);
  // A helper whose file was replaced since it started shows the kernel's mark behind the
  // same path; it is still the stale helper of that path.
  for (const std::string* p : {&canonical, &path})
    if (exe == *p || exe == *p + kDeletedMark) return true;
  return false;
}

bool FindProcessesByExe(const std::string& path, int maxEntries, std::vector<pid_t>& out) {
  out.clear();
  DIR* dir = ::opendir("/proc");
  if (!dir) return false;
  const pid_t self = ::getpid();
  int walked = 0;
  while (walked < maxEntries) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) break;
    if (!IsNumericName(e->d_name)) continue;
    ++walked;
    const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    if (pid <= 0 || pid == self) continue;
    if (IsOwnProcessOf(pid, path)) out.push_back(pid);
  }
  ::closedir(dir);
  return true;
}

bool StopProcessOf(pid_t pid, const std::string& path, uint32_t waitMs) {
  if (pid <= 0 || pid == ::getpid()) return false;
  const int fd = PidfdOpen(pid);
  if (fd < 0) return false;
  // Checked after the pidfd is open: the descriptor pins the process we checked.
  bool signalled = false;
  if (IsOwnProcessOf(pid, path) && PidfdSignal(fd, SIGTERM) == 0) {
    signalled = true;
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(waitMs));
    } while (r < 0 && errno == EINTR);
    if (r == 0 && PidfdSignal(fd, SIGKILL) == 0) {
      p.revents = 0;
      do {
        r = ::poll(&p, 1, static_cast<int>(kAfterKillWaitMs));
      } while (r < 0 && errno == EINTR);
    }
  }
  ::close(fd);
  return signalled;
}

uint64_t ResidentKb(pid_t pid) {
  std::string status;
  if (!ReadProcFile(ProcDir(pid) + "/status", status)) return 0;
  const std::string v = StatusField(status, "VmRSS");
  if (v.empty()) return 0;
  return std::strtoull(v.c_str(), nullptr, 10);  // "   12345 kB"
}

std::string OwnExecutablePath() { return ProcessExePath(0); }

void ReleaseFreeHeap() { malloc_trim(0); }

uint64_t RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0 && rl.rlim_max == RLIM_INFINITY) {
      // No limit above: the kernel's ceiling for one process is the most a soft limit takes.
      uint64_t ceiling = 0;
      if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
        unsigned long long value = 0;
        if (std::fscanf(f, "%llu", &value) == 1) ceiling = value;
        std::fclose(f);
      }
      if (ceiling > rl.rlim_cur) {
        want.rlim_cur = static_cast<rlim_t>(ceiling);
        (void)::setrlimit(RLIMIT_NOFILE, &want);
      }
    }
  }
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  return static_cast<uint64_t>(rl.rlim_cur);
}

}  // namespace plat
