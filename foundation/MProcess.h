// MProcess: the supervisor of one helper process (a forwarder copy of the program or the TLS
// proxy): starts it with an argv vector, stops it, and restarts it from the watchdog when it
// is gone or too large, with a back-off that grows with the recent restarts. Public to the
// control plane, which owns the supervisors.
//
// Threads: the owner's thread (the main thread's start-up, watchdog and shutdown; the stop
// may come from the service host's thread): Start, Stop and Check take the supervisor's own
// lock, so a stop never interleaves with a restart. The numeric fields are relaxed atomics
// that other threads may read for reports; Name and Path are set by the owner before the
// first Start and not changed while others read them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/StringEx.h"

class MProcess {
 public:
  // The running child as created.
  struct ProcessRecord {
    // Our unreaped child; 0 when none is held.
    std::atomic<pid_t> ProcessId{0};
  };

  // Above this working set (KiB) the watchdog restarts the child.
  static constexpr uint32_t kMaxWorkingSetKb = 1400000;

  // Empty texts, no process, not started by us, no restarts.
  MProcess();
  // Does not stop the process; reaps it when it has already ended.
  ~MProcess();
  MProcess(const MProcess&) = delete;
  MProcess& operator=(const MProcess&) = delete;

  // Starts Path with the parameters split into words (blanks separate them; a double-quoted
  // part is one word without its quotes), the program folder as working folder, stdio on
  // /dev/null. Logs the start line (the word after "hide" and the certpwd value masked as
  // "***") at level 3, "EVENT, process started <Name>" at level 2, or "ERROR, cannot start
  // the forwarder: <error> <command line>" at level 1. True when started (StartedByUs set).
  bool Start(const StringEx& params);
  // The same with the parameters as words (argv after argv[0], which is Path).
  bool Start(const std::vector<std::string>& args);
  // SIGTERM to the child we hold, up to `wait` ms for its end, then SIGKILL, and reaps it;
  // then, unless CanKill() refuses, stops every other process of ours whose executable is
  // exactly Path (a stale helper of an earlier run). Clears StartedByUs. Always true.
  bool Stop(int wait);
  // False when Path is the running executable or Name is one of the system's own program
  // names (the watchdog never stops those).
  bool CanKill() const;
  // The watchdog's step: reaps an ended child; restarts the helper when no process of Path
  // runs ("WARNING,process <Name> not found. rst. (<n>)") or the child's working set is
  // above kMaxWorkingSetKb ("WARNING,too high memory utilization for <Name> (<MB> MB). rst.
  // (<n>)"), unless the back-off holds it ("EVENT,rst skipped <wait> <last> <since>").
  // Nothing once StopRequested is set.
  void Check();
  // True when the child we hold has ended since the last look (it is reaped then): the caller
  // runs Check at once instead of at the next watchdog round. A cheap, non-blocking test.
  bool ChildEnded();

  // The words of a parameter text (see Start).
  static std::vector<std::string> SplitParams(const StringEx& params);
  // Words joined by blanks; a word that is empty or holds a blank or tab is double-quoted.
  static std::string JoinParams(const std::vector<std::string>& args);
  // The command line as logged: "\"<path>\" <words>", secrets masked as "***".
  static std::string LoggedCommandLine(const std::string& path,
                                       const std::vector<std::string>& args);
  // Whether a lower-cased file name is one of the system's own program names (with or
  // without ".exe").
  static bool IsOwnProgramName(const StringEx& name);
  // The back-off wait before the next restart for a restart count (0: none).
  static uint64_t BackoffMs(uint32_t restartCount);

#ifdef QEN_TEST_BUILD
  // Test seam: the working-set limit of Check (0 restores kMaxWorkingSetKb).
  static void SetWorkingSetLimitForTests(uint32_t kb);
#endif

  // --- Fields ---
  StringEx Name;    // file name of the executable
  StringEx Path;    // full path of the executable that is started
  StringEx Params;  // the parameters of the last start, as text
  ProcessRecord ProcessInfo;
  std::atomic<bool> StartedByUs{false};
  std::atomic<uint32_t> RestartCount{0};
  std::atomic<uint32_t> LastRestartTick{0};  // 0 = never

 private:
  bool StartLocked(const std::vector<std::string>& args, const std::string& text);
  void StopLocked(int wait);
  // Reaps the held child when it has ended (ProcessId becomes 0) and any earlier child.
  void ReapEnded();

  std::recursive_mutex opLock_;    // Start, Stop, Check
  std::vector<std::string> args_;  // guarded by opLock_: the words of the last start
  std::vector<pid_t> formerPids_;  // guarded by opLock_: children replaced while alive
};
