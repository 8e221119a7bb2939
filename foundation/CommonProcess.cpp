/*
 * Carries out the CommonProcess helpers: finding and stopping processes by full executable path
 * through the platform layer, starting programs and reaping earlier children, deleting old files
 * by walking folders through descriptors, writing the heartbeat status file, and the self-restart.
 * ProgramPath turns every process text into a full path, using the settings' program folder or
 * else the executable's folder. g_statusLock ties WriteServiceStatus to SelfRestart: once
 * SelfRestart has set SelfRestartRunning under that lock, no status write can start. Most helpers
 * catch their own exceptions and return a fixed fallback value.
 */
#include "foundation/CommonProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Common.h"
#include "platform/Clock.h"
#include "platform/Process.h"

namespace {

// Upper bounds on the processes plat::FindProcessesByExe walks, for KillProcesses and
// IsProcessRunning in that order.
constexpr int kKillWalkLimit = 2500;
constexpr int kRunningWalkLimit = 9000;

// Serialises the status file's writes with the start of a self-restart, so that no write
// lands after the restart has begun.
std::mutex g_statusLock;

// SelfRestart copies the action under this lock and runs the copy after releasing it, so an action
// that calls SetRestartAction does not lock the mutex twice.
std::mutex g_restartLock;
CommonProcess::RestartAction g_restartAction;  // guarded by g_restartLock
// Counts SelfRestart calls; only the test seam sets it back to 0.
std::atomic<int> g_restartRequests{0};

// Programs started by StartProgram that nobody waits for: reaped at the next start.
std::mutex g_programsLock;
// A pid leaves the list at a later StartProgram, when plat::ReapChild returns true for it.
std::vector<pid_t> g_programs;  // guarded by g_programsLock

// Everything after the last '/' or '\\', or the whole text when it has neither; "logs/a.dat" gives
// "a.dat".
std::string FileNamePart(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Loops because write may take fewer bytes than asked. EINTR is retried; a result of 0 or any
// other error gives false, and the bytes already written stay in the file.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The current log file's identity, so that it is kept whatever spelling its folder has.
struct KeptFile {
  // Compared as text with folder + name; the dev/ino pair below catches the same file reached
  // through another spelling, and haveId is set only when stat succeeded.
  std::string path;
  bool haveId = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// One folder of DeleteOldFiles. dirFd is owned (closed here).
void DeleteOldFilesIn(int dirFd, const std::string& folder, int days, int depth,
                      const std::string& skipName, const std::string& pattern,
                      const KeptFile& logFile) {
  // On success the DIR takes over dirFd and closedir at the end closes it; on failure the
  // descriptor is closed by hand.
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return;
  }
  try {
    const int fd = ::dirfd(dir);
    const time_t now = ::time(nullptr);
    while (const dirent* e = ::readdir(dir)) {
      const std::string name(e->d_name);
      if (name.empty() || name == "." || name == "..") continue;
      // skipName only applies to the top folder, because the recursive calls pass an empty name.
      if (!skipName.empty() && name == skipName) continue;
      // With flags 0 a '*' also matches a leading dot, so "*" takes in hidden names too.
      if (::fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW stats a link itself, so the S_ISREG test below rejects it.
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (days >= 1) {
        const double age = ::difftime(now, st.st_mtime);
        // With days 5 the age must exceed 432,000 s; a file exactly five days old is kept.
        if (!(age > static_cast<double>(days) * 86400.0)) continue;
      }
      // Directories are never deleted; links, sockets and devices are left alone too.
      if (!S_ISREG(st.st_mode)) continue;
      if (folder + name == logFile.path) continue;
      if (logFile.haveId && st.st_dev == logFile.dev && st.st_ino == logFile.ino) continue;
      // A file that another descriptor holds locked (a running log writer) stays, as an
      // open file stays on the system the log files come from.
      const int f =
          ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      // The file is opened again and its dev/inode compared, so a name replaced after the fstatat
      // is not deleted. O_NONBLOCK keeps the open from hanging on a name that has turned into a
      // FIFO. LOCK_NB makes a held lock fail at once, and close releases the lock.
      if (f < 0) continue;
      struct stat opened {};
      if (::fstat(f, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
          ::flock(f, LOCK_EX | LOCK_NB) == 0)
        (void)::unlinkat(fd, name.c_str(), 0);
      ::close(f);
    }
    // The second pass only descends. A matching regular file fails the O_DIRECTORY open and is
    // skipped.
    if (depth >= 1) {
      ::rewinddir(dir);
      while (const dirent* e = ::readdir(dir)) {
        const std::string name(e->d_name);
        if (name.empty() || name == "." || name == "..") continue;
        if (::fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
        // O_NOFOLLOW: a link to a folder is not descended into.
        const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        // A failure in one subfolder is logged and the walk goes on with the next entry.
        try {
          DeleteOldFilesIn(sub, folder + name + "/", days, depth - 1, std::string(), pattern,
                           logFile);
        } catch (const std::exception& ex) {
          Common::LogCatch(32911, 0, ex.what(), "Common", __LINE__, Common::ObjInfo(32911));
        } catch (...) {
          Common::LogExternCatch(32912, 0, Common::ObjInfo(32912));
        }
      }
    }
  } catch (const std::exception& ex) {
    Common::LogCatch(32913, 0, ex.what(), "Common", __LINE__, Common::ObjInfo(32913));
  } catch (...) {
    Common::LogExternCatch(32914, 0, Common::ObjInfo(32914));
  }
  ::closedir(dir);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Processes

std::string CommonProcess::ProgramPath(const StringEx& text) {
  std::string path(text.View());
  // A text with '/' is used as it is; "helper" with folder "/opt/q" gives "/opt/q/helper".
  if (path.empty() || path.find('/') != std::string::npos) return path;
  std::string folder(Cmn().Settings.ProgramFolder.View());
  if (folder.empty()) folder = std::string(Common::ProgramFolder().View());
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + path;
}

void CommonProcess::KillProcesses(const StringEx& path, uint32_t waitMs) {
  try {
    const std::string full = ProgramPath(path);
    if (full.empty()) return;
    std::vector<pid_t> pids;
    // When the walk fails, nothing is stopped.
    if (!plat::FindProcessesByExe(full, kKillWalkLimit, pids)) return;
    for (pid_t pid : pids) {
      if (plat::StopProcessOf(pid, full, waitMs))
        Common::LogVerbose(StringEx("EVENT,process ") +
                           StringEx(std::string_view(FileNamePart(full))) + " was killed");
    }
  } catch (...) {
  }
}

bool CommonProcess::IsProcessRunning(const StringEx& path) {
  try {
    const std::string full = ProgramPath(path);
    if (full.empty()) return false;
    std::vector<pid_t> pids;
    // When the walk fails the answer is true, so a caller does not start a second copy on doubt.
    if (!plat::FindProcessesByExe(full, kRunningWalkLimit, pids)) return true;
    return !pids.empty();
  } catch (...) {
    return true;
  }
}

bool CommonProcess::SleepInterruptible(int ms) {
  try {
    plat::Sleep(0);
    // Checked before any real sleep, so an ending application returns false at once.
    if (AppTerminating.load(std::memory_order_relaxed)) return false;
    // A call with 2001 ms sleeps in one piece. A call with 5000 ms sleeps 2 steps (4000 ms) and
    // drops the 1000 ms remainder.
    if (ms < 2002) {
      if (ms > 0) plat::Sleep(static_cast<uint32_t>(ms));
      return !AppTerminating.load(std::memory_order_relaxed);
    }
    const int steps = ms / 2000;
    for (int i = 0; i < steps; ++i) {
      plat::Sleep(2000);
      if (AppTerminating.load(std::memory_order_relaxed)) return false;
    }
    plat::Sleep(0);
    return !AppTerminating.load(std::memory_order_relaxed);
  } catch (...) {
    return true;
  }
}

uint32_t CommonProcess::ProcessWorkingSetKb(pid_t pid) {
  try {
    const uint64_t kb = plat::ResidentKb(pid);
    // Clamped to 32 bits, so a larger value reads as 0xFFFFFFFF KiB.
    return kb > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(kb);
  } catch (const std::exception& ex) {
    Common::LogCatch(32921, 0, ex.what(), "Common", __LINE__, Common::ObjInfo(32921));
  } catch (...) {
    Common::LogExternCatch(32922, 0, Common::ObjInfo(32922));
  }
  return 0;
}

StringEx CommonProcess::StartErrorText(int error) {
  // The shell's error codes, reached from what the kernel reports for a start.
  switch (error) {
    case EAGAIN:
      return "ERROR, ftp: The operating system is out of memory or resources.";
    case ENOENT:
      return "ERROR, ftp: The specified file was not found.";
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return "ERROR, ftp: The specified path was not found.";
    case EACCES:
    case EPERM:
      return "ERROR, ftp: The operating system denied access to the specified file.";
    case ENOMEM:
      return "ERROR ftp: There was not enough memory to complete the operation.";
    case ENOEXEC:
    case ELIBBAD:
      return "ERROR, ftp: The .EXE file is invalid (non-Win32 .EXE or error in .EXE image).";
    case ETXTBSY:
      return "ERROR, ftp: A sharing violation occurred.";
    case ELIBACC:
      return "ERROR, ftp: The specified dynamic-link library was not found.";
    default:
      return "ERROR, on ftp: unknow error";
  }
}

bool CommonProcess::StartProgram(const StringEx& program) {
  try {
    // The existence check below only warns; the start is attempted either way.
    Common::Log(2, StringEx("EVENT,starting ") + program);
    const std::string path = ProgramPath(program);
    if (program.PosChar(' ') == 0) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0)
        Common::LogVerbose(StringEx("WARNING,no such file, but continue to starting ") + program);
    }
    std::string folder(Cmn().Settings.ProgramFolder.View());
    if (folder.empty()) folder = std::string(Common::ProgramFolder().View());
    pid_t pid = 0;
    // The argument vector is only the path itself, so the program gets no arguments.
    const int rc = plat::SpawnProcess(path, {path}, folder, &pid);
    if (rc == 0) {
      Common::Log(2, StringEx("EVENT,program ") + program + " started successfully");
      std::lock_guard<std::mutex> g(g_programsLock);
      // Finished children are reaped under the lock before the new pid is added, so the list only
      // keeps children that have not been reaped yet.
      std::erase_if(g_programs, [](pid_t p) { return plat::ReapChild(p); });
      g_programs.push_back(pid);
      return true;
    }
    Common::LogVerbose(StartErrorText(rc));
    return false;
  } catch (const std::exception& ex) {
    Common::LogCatch(32931, 0, ex.what(), "Common", __LINE__, Common::ObjInfo(32931));
  } catch (...) {
    Common::LogExternCatch(32932, 0, Common::ObjInfo(32932));
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Housekeeping

bool CommonProcess::DeleteOldFiles(int days, int depth, const StringEx& skipName,
                                   const StringEx& pattern, const StringEx& folder) {
  try {
    // Returning here, before the open, avoids back() on an empty path at the next step.
    if (depth < 0 || folder.IsEmpty()) return false;
    std::string dirPath(folder.View());
    if (dirPath.back() != '/') dirPath += '/';
    const int fd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;

    std::string skip(skipName.View());
    if (skip.find_first_of("/\\") != std::string::npos) skip = FileNamePart(skip);
    std::string pat(pattern.View());
    // The default "*.*" is turned into "*" on the next line, so either default matches every name.
    if (pat.empty()) pat = depth <= 0 ? "*.*" : "*";
    // "*.*" stands for every name there, dotted or not.
    if (pat == "*.*") pat = "*";

    KeptFile logFile;
    // Read once per call; stat follows links, so the kept identity is the file the path leads to.
    logFile.path = std::string(Common::GetLogFilePath().View());
    struct stat st {};
    if (!logFile.path.empty() && ::stat(logFile.path.c_str(), &st) == 0) {
      logFile.haveId = true;
      logFile.dev = st.st_dev;
      logFile.ino = st.st_ino;
    }
    DeleteOldFilesIn(fd, dirPath, days, depth, skip, pat, logFile);
    return true;
  } catch (const std::exception& ex) {
    Common::LogCatch(32941, 0, ex.what(), "Common", __LINE__, Common::ObjInfo(32941));
  } catch (...) {
    Common::LogExternCatch(32942, 0, Common::ObjInfo(32942));
  }
  return true;
}

void CommonProcess::WriteServiceStatus(const StringEx& status) {
  try {
    std::lock_guard<std::mutex> g(g_statusLock);
    if (SelfRestartRunning.load()) return;
    std::string text = "monitoring\r\n";
    text += status.IsEmpty() ? std::string_view("UNKNOWN -not set") : status.View();
    text += "\r\n";
    text += std::to_string(plat::Tick());
    text += "\r\n";
    text += Common::FormatTime(Common::Now()).View();
    text += "\r\ncrc ok\r\nkey: ";
    text += Cmn().Settings.statuskey.Str();
    text += "\r\n\r\n\r\n";

    // The temp file lies in the same folder, so the rename replaces the file in one step and a
    // reader sees the old text or the new one.
    const std::string path = std::string(Common::ProgramFolder().View()) + kStatusFileName;
    const std::string temp = path + ".tmp";
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    // ok is false when the open, the write or the close failed.
    bool ok = fd >= 0 && WriteAll(fd, text);
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return;
    // The temp file is removed only when it was created.
    if (fd >= 0) (void)::unlink(temp.c_str());
    // No new file could be made (a full disk): the old one is rewritten in place, within the
    // space it holds, so that a monitor still sees the balancer cycle.
    const int old = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (old < 0) return;
    if (WriteAll(old, text) && ::ftruncate(old, static_cast<off_t>(text.size())) != 0) {
      // The old tail stays after the new text: still better than a file that stops changing.
    }
    (void)::close(old);
  } catch (...) {
  }
}

void CommonProcess::SelfRestart() {
  try {
    {
      // Set under g_statusLock, so a status write in progress finishes first and none begins after
      // it.
      std::lock_guard<std::mutex> g(g_statusLock);
      SelfRestartRunning.store(true);
    }
    g_restartRequests.fetch_add(1);
    Common::Log(2, "EVENT,self restart: orderly stop, exit status 75");
    RestartAction action;
    {
      std::lock_guard<std::mutex> g(g_restartLock);
      // An empty copy means no action was installed, and the default SIGTERM path below is taken.
      action = g_restartAction;
    }
    if (action) {
      action();
      return;
    }
#ifndef QEN_TEST_BUILD
    // The service host reads SIGTERM as its stop request and runs the orderly stop.
    (void)::kill(::getpid(), SIGTERM);
#endif
  } catch (...) {
  }
}

void CommonProcess::SetRestartAction(RestartAction action) {
  std::lock_guard<std::mutex> g(g_restartLock);
  // An empty function brings back the default, because SelfRestart tests the copy with if
  // (action).
  g_restartAction = std::move(action);
}

int CommonProcess::SelfRestartRequests() { return g_restartRequests.load(); }

#ifdef QEN_TEST_BUILD
void CommonProcess::ResetSelfRestartForTests() { g_restartRequests.store(0); }
#endif
