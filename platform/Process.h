// Process control on Linux: spawning a child with an argv vector (never through a shell),
// stopping and reaping it, finding processes by the full path of their executable, and the
// resident memory of a process. Public to the foundation (MProcess, CommonProcess); other
// subsystems go through those.
//
// Rules kept here for the whole system: a process is found only by the full path of its
// /proc/<pid>/exe and our uid (never by /proc/<pid>/comm, which is cut at 15 characters);
// a signal goes to a pid we hold as an unreaped child, or through a pidfd opened and then
// checked again, so a reused pid is never hit; a zombie is not running.
//
// Threads: every function may be called from any thread. Waits are real time (a child is a
// real process), bounded by the given milliseconds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Starts `path` with exactly `argv` (argv[0] included) in the working folder `workDir`
// (empty: the caller's), without a shell, PATH search or inherited descriptors: stdin,
// stdout and stderr are /dev/null, every other descriptor is closed in the child, the signal
// mask is empty and the usual signals have their default action. A relative path is taken
// relative to workDir. Returns 0 and the child's pid in *pid, or the errno of the failure
// (exec errors included: ENOENT, EACCES, ENOEXEC, ...). With noWindow the child gets our
// environment without DISPLAY and WAYLAND_DISPLAY, so a program of ours runs headless.
int SpawnProcess(const std::string& path, const std::vector<std::string>& argv,
                 const std::string& workDir, pid_t* pid, bool noWindow = false);

// Reaps our child `pid` when it has ended (never blocks). True when the child has ended: it
// was reaped now, or it is not (or no longer) our child (ECHILD). *status gets the raw wait
// status when reaped now.
bool ReapChild(pid_t pid, int* status = nullptr);

// Ends our unreaped child `pid`: SIGTERM, up to waitMs for it to end, then SIGKILL, and reaps
// it. Returns once it is reaped, or after a bounded wait (5 s) past the SIGKILL.
void StopChild(pid_t pid, uint32_t waitMs);

// The target of /proc/<pid>/exe; empty when it cannot be read (gone, zombie, no permission).
std::string ProcessExePath(pid_t pid);

// The canonical form of an executable path (realpath), or the path itself when it cannot be
// resolved. What /proc/<pid>/exe shows for a process started from `path`.
std::string CanonicalPath(const std::string& path);

// Whether process pid runs as a live (not zombie, not dead) process whose executable is
// `path` (canonical, or the same path with the kernel's " (deleted)" mark) and whose real and
// effective uid are ours.
bool IsOwnProcessOf(pid_t pid, const std::string& path);

// Every live process other than this one with IsOwnProcessOf(pid, path), walking at most
// maxEntries entries of /proc. False when /proc cannot be read (out is then empty).
bool FindProcessesByExe(const std::string& path, int maxEntries, std::vector<pid_t>& out);

// Stops a process that is not our child: opens a pidfd, checks IsOwnProcessOf(pid, path)
// again (so a pid reused since the scan is left alone), sends SIGTERM, waits up to waitMs for
// its end, then SIGKILL. True when it was signalled.
bool StopProcessOf(pid_t pid, const std::string& path, uint32_t waitMs);

// VmRSS of /proc/<pid>/status in KiB (pid 0: this process); 0 when it cannot be read.
uint64_t ResidentKb(pid_t pid);

// Full path of the running executable (readlink /proc/self/exe); empty when unreadable.
std::string OwnExecutablePath();

// Raises this process's soft limit of open descriptors to its hard limit (the system's usual
// soft limit of 1,024 runs out under a few hundred idle connections); child processes inherit
// it. Returns the soft limit in effect afterwards (0 when it cannot be read).
uint64_t RaiseDescriptorLimit();

// Gives the heap's free pages (of every thread's arena) back to the system.
void ReleaseFreeHeap();

}  // namespace plat
