// CommonProcess: the process and housekeeping helpers of Common (one of its base classes):
// child-process helpers (find, stop, memory, start a program, interruptible sleep), the
// old-log deletion, the heartbeat file servicestatus.dat and the self-restart. Call them as
// Common::Name(...) (include foundation/Common.h). Public to every subsystem.
//
// Machine safety: no shell, no generated scripts, no kill by name. A process is found only
// by the full path of its executable and our uid (platform/Process.h). The self-restart is an
// orderly stop with exit status 75 (the service unit starts the program again).
//
// Threads: every helper may be called from any thread and swallows its own exceptions.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/StringEx.h"

class CommonProcess {
 public:
  // --- Processes ---

  // Stops every live process other than this one whose executable is `path` (canonical
  // full path; a text without '/' is a file of the program folder) and whose uid is ours:
  // SIGTERM, up to waitMs for its end, then SIGKILL. Logs "EVENT,process <file name> was
  // killed" verbosely for each. Walks at most 2,500 processes. Nothing when /proc cannot be
  // read.
  static void KillProcesses(const StringEx& path, uint32_t waitMs = 0);
  // Whether a live process (not a zombie) of ours runs the executable `path` (as for
  // KillProcesses). Walks at most 9,000 processes; true when /proc cannot be read (no restart
  // on doubt).
  static bool IsProcessRunning(const StringEx& path);
  // Sleeps (plat::Sleep) ms in one piece below 2,002 ms, else in ms / 2,000 steps of 2,000 ms
  // (the remainder is not slept). False as soon as AppTerminating is found set; true when
  // the whole time passed (and when an exception interrupts it).
  static bool SleepInterruptible(int ms);
  // Resident memory (VmRSS) of process pid in KiB; pid 0: this process. 0 when unreadable.
  static uint32_t ProcessWorkingSetKb(pid_t pid);
  // Starts the program `program` (one path; relative to the program folder; never through a
  // shell, never split into words) with the program folder as working folder, without
  // waiting for it. Logs "EVENT,starting <program>" and the outcome; a failure is logged
  // verbosely with the text of the shell error that matches the errno. True when started.
  static bool StartProgram(const StringEx& program);
  // The logged text for a failure of StartProgram with errno `error`.
  static StringEx StartErrorText(int error);

  // The full path for a process text: unchanged when it holds a '/', else the program
  // folder (Config's ProgramFolder) + text.
  static std::string ProgramPath(const StringEx& text);

  // --- Housekeeping ---

  // Deletes the regular files of `folder` whose names match `pattern` (fnmatch; an empty
  // pattern is "*.*" at depth 0 or below, "*" above; "*.*" matches every name) and whose
  // last write lies more than days x 24 h back (days below 1: any age). Kept: the file named
  // `skipName` (its file-name part; top folder only), the current log file, directories,
  // anything but regular files, and files another descriptor holds locked (flock; the log
  // writers hold LOCK_SH on their open files). With depth above 0 it descends (depth - 1)
  // into subfolders matching the pattern, never through symbolic links. False when nothing
  // could be searched (depth below 0, empty or missing folder), else true.
  static bool DeleteOldFiles(int days, int depth, const StringEx& skipName, const StringEx& pattern,
                             const StringEx& folder);

  // Name of the heartbeat file in the program folder.
  static constexpr const char* kStatusFileName = "servicestatus.dat";
  // Rewrites <program folder>/servicestatus.dat (temp file, then rename) with
  // "monitoring", the status (empty: "UNKNOWN -not set"), the tick, the local time, "crc ok",
  // "key: " + the statuskey setting and two empty lines, each ending "\r\n". Writes nothing
  // once a self-restart has begun (SelfRestartRunning).
  static void WriteServiceStatus(const StringEx& status);

  // Exit status of a process that asks its service unit to start it again.
  static constexpr int kSelfRestartExitStatus = 75;
  using RestartAction = std::function<void()>;
  // Sets SelfRestartRunning (the status file is frozen from then on), counts the request and
  // runs the restart action on the calling thread. The action must only start the orderly
  // stop and return (the admin console still answers "OK" afterwards). Without an installed
  // action: SIGTERM to this process (the service host's orderly stop; the program then exits
  // with kSelfRestartExitStatus because SelfRestartRunning is set); in test builds nothing
  // but the count (a recorder).
  static void SelfRestart();
  // Installs the program's restart action (service host: orderly stop; desktop program:
  // stop and re-execute itself); an empty action restores the default. Any thread.
  static void SetRestartAction(RestartAction action);
  // Calls of SelfRestart in this process.
  static int SelfRestartRequests();

#ifdef QEN_TEST_BUILD
  // Test seam: forgets the request count.
  static void ResetSelfRestartForTests();
#endif
};
