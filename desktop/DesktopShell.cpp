/*
 * Starts outside programs by their resolved path and keeps each started child, with its argv, in a
 * locked process-wide list until ReapEnded collects it. Run resolves argv[0] through FindProgram,
 * spawns it and records the pid. ReapEnded polls every recorded pid and reports those that did not
 * exit with status 0.
 */
#include "desktop/DesktopShell.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/Process.h"

namespace {

struct Child {
  pid_t pid;
  // Kept so that a failure report can show which command ended badly.
  std::vector<std::string> argv;
};

std::mutex g_childrenLock;
std::vector<Child> g_children;  // started and not yet reaped; guarded by g_childrenLock

}  // namespace

std::string DesktopShell::FindProgram(const std::string& name) {
  if (name.empty()) return std::string();
  // A name holding a slash is returned as is, without checking that it exists or is executable.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = (path && *path) ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // Looping while start <= size also visits the empty entry after a trailing colon: for "/a:" the
  // loop tries "/a/name", skips the empty entry at start 3, and ends at start 4.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty entry is the current folder in PATH's rules; we never run from there.
    if (!dir.empty()) {
      std::string full = dir + "/" + name;
      if (::access(full.c_str(), X_OK) == 0) return full;
    }
    start = end + 1;
  }
  return std::string();
}

std::vector<std::string> DesktopShell::OpenCommand(const std::string& file) {
  const char* opener = std::getenv(kOpenerVariable);
  return {(opener && *opener) ? std::string(opener) : std::string(kDefaultOpener), file};
}

bool DesktopShell::Run(const std::vector<std::string>& argv) {
  try {
    if (argv.empty()) return false;
    const std::string program = FindProgram(argv[0]);
    if (program.empty()) return false;
    pid_t pid = 0;
    if (plat::SpawnProcess(program, argv, std::string(), &pid) != 0) return false;
    std::lock_guard<std::mutex> g(g_childrenLock);
    // The pid is recorded only after a successful spawn, under the same lock that ReapEnded takes.
    g_children.push_back(Child{pid, argv});
    return true;
  } catch (...) {
    return false;
  }
}

int DesktopShell::ReapEnded(std::vector<Failure>* failures) {
  std::lock_guard<std::mutex> g(g_childrenLock);
  // Each child is polled without waiting. One not yet ended stays listed and an ended one is
  // removed. A kill by a signal counts as a failure because WIFEXITED is false.
  std::erase_if(g_children, [failures](const Child& child) {
    int status = 0;
    if (!plat::ReapChild(child.pid, &status)) return false;
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok && failures) failures->push_back(Failure{child.argv, status});
    return true;
  });
  return static_cast<int>(g_children.size());
}
