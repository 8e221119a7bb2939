// Common: the one process-wide object of the foundation (reach it with Cmn()): logging front
// end and log file, thread registry, process counters and ticks; through its base classes the
// text, header, address and tick helpers (CommonText) and the process and housekeeping
// helpers (CommonProcess). Also the process-wide flags (StopRequested, AppTerminating, ...),
// the facts about the process that every layer reads (ForwarderIndex, CurrentMainThread) and
// the settings the foundation reads (Settings), which the settings load fills in. Public to
// every subsystem.
//
// Threads: every field is an atomic (relaxed where it is a statistic; lost increments are
// accepted) unless its comment names a lock. The static helpers may be called from any
// thread. Init, StopLogging and Shutdown run on the main thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/CommonProcess.h"
#include "foundation/CommonText.h"
#include "foundation/ConfigValue.h"
#include "foundation/StringEx.h"

class LMThread;
class LogThread;
class MyMutex;
class TTListEx;
class ThreadData;

// --- Process-wide flags and values (never cleared once set, except by the test seams) ---

// Stopping has begun: socket callbacks stop, the routers, the socket threads and the main
// loop leave their loops. Logging goes on until Common::StopLogging.
extern std::atomic<bool> StopRequested;
// The application is ending (set by Common::StopLogging once the queued lines are written):
// the log thread ends without writing, LogThread::Add drops everything, interruptible sleeps
// return early.
extern std::atomic<bool> AppTerminating;
// The log thread has been created in this process (at most once).
extern std::atomic<bool> LogThreadCreated;
// A self-restart has begun; the status file is no longer refreshed.
extern std::atomic<bool> SelfRestartRunning;
// The log queue was found full for some line and no line has found it not full since.
extern std::atomic<bool> LogQueueFull;
// Tick of the last "EVENT, log queue is full" notice; 0 = never.
extern std::atomic<uint32_t> LogQueueFullNoticeTick;
// Restart causes found by the helper watchdog.
extern std::atomic<int32_t> HelperRestartCounter;
// Step marker written by the socket engine's completion-port workers, printed after
// "lastoop: " in the exception lines of code without a step counter of its own.
extern std::atomic<int32_t> LastOp;
// Number of this forwarder process; 0 in a normal run. Written by the program entry (and the
// desktop window) before the main thread starts; read by any thread.
extern std::atomic<int> ForwarderIndex;
// The running main thread (control/LMThread.h), or null. Owned by the program; the main-thread
// object sets it when it is made and clears it at the end of its teardown (or when it goes).
// Any thread reads it without a lock. Below the control plane only whether it is null counts
// (a main thread is running): those layers never look inside.
extern std::atomic<LMThread*> CurrentMainThread;

// The log file's banner line (with its two line ends).
inline constexpr std::string_view kLogBanner =
    "********************QEN start**************************\r\n\r\n";
// The notice that replaces (or is appended to) a line that found the log queue full.
inline constexpr std::string_view kLogQueueFullNotice = "EVENT, log queue is full";

class Common : public CommonText, public CommonProcess {
 public:
  // Date and time of the class library: days since 1899-12-30 (local time), the time of day
  // as the fraction.
  using DateTime = double;

  // Sets the start values below. The process uses the one instance of Cmn(); tests may make
  // their own to inspect the start values.
  Common();
  // Shutdown(), then the strings go. The process-wide instance is never destroyed.
  ~Common();
  Common(const Common&) = delete;
  Common& operator=(const Common&) = delete;

  // --- Life cycle (main thread; each swallows its own exceptions) ---

  // Starts the counters and windows again (every call) and creates the log thread (first
  // call of the process only; with the desktop mirror enabled, the mirror first).
  static void Init();
  // Sets StopRequested, forgets the log thread (no new line is taken), waits up to 2 s for
  // the queued lines to be written, then sets AppTerminating and stops the thread.
  static void StopLogging();
  // Once per process (ShutdownDone): drops the own-address list and the thread registry,
  // waits (bounded) for the stopped log thread and closes the log file.
  static void Shutdown();
  // Enters the calling thread in the registry. thread: the caller's thread object, or null
  // for a plain operating-system thread. Call at the start of the thread's body.
  static void RegisterThread(void* thread, StringEx name);

  // --- Logging (any thread; never fails towards the caller) ---

  // Queues "text" when level <= loglevel and a log thread runs (until StopLogging);
  // a level-1 line gets "IMPORTANT," in front while loglevel is above 1.
  static void Log(int level, StringEx text);
  // A level-3 line; with loginsertdt 2 it carries "[<time>] " in front.
  static void LogVerbose(StringEx text);
  // Appends 8-bit text to the log file, opening a new one when none is open (banner first).
  // Log thread only. Nothing once AppTerminating is set.
  static void WriteLogFile(std::string_view text);
  // Asks the log thread to close the current log file before its next write, so that the
  // next batch starts a new file ("logrename", the disk-space check). False when no log
  // file is open. Any thread; never closes a descriptor itself.
  static bool RequestLogFileClose();
  // Log thread only (WriteLogFile calls it too): acts on a close request, then opens a new
  // log file with its banner when none is open and AppTerminating is clear.
  static void ApplyLogFileRequests();
  // Full path of the current log file; empty until the first file was opened. Any thread.
  static StringEx GetLogFilePath();

  // Exception lines, written at level 1 by every catch site:
  // "ERROR, catch id: <id>, lastoop: <step>, (msg): <message> at file: <unit> line: <line>
  //  <LastErrorText(99999)> [objinfo: <tag>]"
  static StringEx CatchText(int catchId, int step, std::string_view message, std::string_view unit,
                            int line, const StringEx& tag);
  // "ERROR, extern catch id: <id>, lastoop: <step> [objinfo: <tag>]"
  static StringEx ExternCatchText(int catchId, int step, const StringEx& tag);
  static void LogCatch(int catchId, int step, std::string_view message, std::string_view unit,
                       int line, const StringEx& tag);
  static void LogExternCatch(int catchId, int step, const StringEx& tag);

  // --- Time texts ---

  // The current local date and time.
  static DateTime Now();
  // The date-time value of a local calendar time.
  static DateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second,
                               int millisecond = 0);
  // "YYYY/MM/DD HH:MM:SS" (every field but the year with two digits); with withMs
  // "," and the milliseconds (three digits) follow.
  static StringEx FormatTime(DateTime value, bool withMs = false);
  // FormatTime(Now()) with every '/', '\\', ':', '-' and ' ' replaced by '_'.
  static StringEx FileTimestamp();

  // --- Files ---

  // Folder of the running executable with its trailing '/'. Test builds accept an override
  // (SetProgramFolderForTests, or the environment variable QEN_PROGRAM_DIR).
  static StringEx ProgramFolder();

  // --- Test build ---

  // Whether this is a test build (QEN_TEST_BUILD): its programs accept the tests' seams and
  // say so (--version, a WARNING at start).
  static constexpr bool IsTestBuild() {
#ifdef QEN_TEST_BUILD
    return true;
#else
    return false;
#endif
  }
  // The seams this run accepts, for those lines: the program's own (AddProgramSeams) and the
  // environment variables of the tests that are set, with their values; "" in a release
  // build. Any thread.
  static std::string TestSeams();
  // A program names a seam of its own ("SIGUSR1 resets all routers"). Before its main thread
  // starts; ignored in a release build.
  static void AddProgramSeam(const std::string& text);
  // Name of a new log file in the program folder for the current time:
  // "qen_<stamp>_qen_log.dat", in a forwarder process "qenfwd<n>_<n>_<stamp>_qen_log.dat".
  static StringEx BuildLogFilePath();

  // --- Digest ---

  // The MD5 digest of the text's bytes as 32 lower-case hex digits (an empty text gives the
  // digest of the empty input). A new MD5 object per call.
  static StringEx Md5Hex(StringEx text);

  // --- Counter windows ---

  // All-time window: count + 1; above 4,194,967,295 the count becomes 0 and start now.
  static void CountAllTime(std::atomic<uint32_t>& start, std::atomic<uint32_t>& count);
  // Ten-minute window: count + 1; when more than 600,000 ms have passed since start, the
  // count becomes 0 and start now (the closing event is not counted in the new window).
  static void CountTenMinutes(std::atomic<uint32_t>& start, std::atomic<uint32_t>& count);
  // One received packet: PacketsAll (all-time) and PacketsLast (ten-minute) windows.
  static void CountPacket();
  // value - 1, never below 0.
  static void DecrementNotBelowZero(std::atomic<uint32_t>& value);

  // --- Desktop log mirror (desktop program only) ---

  // Makes the next first Init create the mirror list and its lock "formlogsmutex" before the
  // log thread; WriteLogFile then hands every text to the list while it holds fewer than 1000.
  static void EnableLogMirror();
  // Window thread: moves every mirrored text into `into` (appended) and empties the list.
  // False when there is no mirror or nothing was waiting.
  static bool TakeMirroredLines(std::vector<std::string>& into);

  // --- Settings the foundation reads ---

  // The foundation reads these settings here and never the settings object: the process-wide
  // Config (config/Config.h) keeps its fields of the same names in these cells, so its load and
  // the run-time changes of other code (loglevel, localip, bindip) reach the foundation at
  // once. Other Config objects (tests) have cells of their own. Start values as Config's.
  // Threads: as Config's fields (atomics, texts behind their lock, list snapshots); the
  // folder is fixed once the process-wide Config exists.
  struct SettingCells {
    ConfigValue<int> loglevel{1};
    ConfigValue<int> loginsertdt{1};
    ConfigValue<int> maxlogqueue{50000};
    ConfigValue<int> LogQueueQuarter{12000};
    // Days after which old log files are deleted (the housekeeping tasks).
    ConfigValue<int> deloldlogfiles{5};
    ConfigValue<int> denyclientip{0};
    ConfigValue<int> checkfullserveraddr{1};
    ConfigValue<int> usecpucount{0};
    ConfigText localip;
    ConfigText bindip;
    ConfigText statuskey;  // the "key: " line of the status file
    ConfigText certpwd;    // masked in logged command lines
    // One key per configured server (see Config::ServerKeys).
    ConfigList ServerKeys;
    // The settings file's folder with its trailing '/': the working folder of started programs.
    StringEx ProgramFolder;
  };
  SettingCells Settings;

  // --- Fields (start values as set by the constructor) ---

  // The running log thread; set by Init, cleared by StopLogging. The object itself lives as
  // long as Common, so a pointer read before StopLogging stays usable.
  std::atomic<LogThread*> LogWriter{nullptr};
  std::atomic<int32_t> GlobalAsr{-1};
  std::atomic<int32_t> GlobalAcd{-1};
  std::atomic<int32_t> GlobalPdd{-1};
  std::atomic<int32_t> ReferenceAsr{-1};
  std::atomic<int32_t> ReferenceAcd{-1};
  std::atomic<int32_t> ReferencePdd{-1};
  std::atomic<bool> NoAnswerRaised{false};
  std::atomic<int32_t> NewObjects{1};
  std::atomic<int32_t> MinPriority{0};
  std::atomic<int32_t> ServersConsidered{0};
  std::atomic<int32_t> ServersAboveBad{0};
  std::atomic<uint32_t> StartTick;           // tick at construction
  std::atomic<uint32_t> LastAnswerTick;      // tick at construction
  std::atomic<uint32_t> LastGoodAnswerTick;  // tick at construction
  std::atomic<uint32_t> LastEvaluationTick{0};
  std::atomic<uint32_t> LastBadMarkTick{0};
  std::atomic<uint32_t> SelfCheckSentTick{0};
  std::atomic<uint32_t> SelfCheckSeenTick{0};
  std::atomic<int32_t> SrvChooseKept{0};
  std::atomic<int32_t> SrvChooseNew{0};
  std::atomic<uint32_t> RebalanceUntilTick{0};
  // Request to the log writer to check the file's size at its next write (main loop, hourly).
  std::atomic<bool> CheckLogSize{true};
  // TTListEx of ThreadData*; null after Shutdown. Read its items without a lock.
  std::atomic<TTListEx*> ThreadRegistry{nullptr};
  std::atomic<bool> ShutdownDone{false};
  // Descriptor of the open log file, -1 when none. Opened, closed and replaced by the log
  // thread only; other threads may test it against -1.
  std::atomic<int> LogFile{-1};
  // Written at construction only.
  const StringEx ServiceName;
  // Local date and time of Init ("Service started: ").
  std::atomic<DateTime> StartTime{0};
  std::atomic<uint32_t> InitTick{0};
  std::atomic<uint32_t> PacketsAllStart{0};
  std::atomic<uint32_t> PacketsAllCount{0};
  std::atomic<uint32_t> PacketsLastStart{0};
  std::atomic<uint32_t> PacketsLastCount{0};
  std::atomic<uint32_t> ClientPacketsLastStart{0};
  std::atomic<uint32_t> ClientPacketsLastCount{0};
  std::atomic<uint32_t> CallsAllStart{0};
  std::atomic<uint32_t> CallsAllCount{0};
  std::atomic<uint32_t> CallsFinished{0};
  std::atomic<uint32_t> CallsLastStart{0};
  std::atomic<uint32_t> CallsLastCount{0};
  std::atomic<uint32_t> RegsAllStart{0};
  std::atomic<uint32_t> RegsAllCount{0};
  std::atomic<uint32_t> RegsLastStart{0};
  std::atomic<uint32_t> RegsLastCount{0};
  std::atomic<uint32_t> ActiveCalls{0};
  std::atomic<uint32_t> ConnectedCalls{0};
  std::atomic<uint32_t> LastCallStartTick{0};
  std::atomic<uint32_t> TotalCallSeconds{0};
  std::atomic<uint32_t> BytesLastMain{0};
  std::atomic<uint32_t> BytesLastGlobal{0};
  std::atomic<uint32_t> BytesLastMainData{0};
  std::atomic<uint32_t> BytesLastStart{0};
  std::atomic<uint32_t> BytesAllMain{0};
  std::atomic<uint32_t> BytesAllGlobal{0};
  std::atomic<uint32_t> BytesAllStart{0};
  std::atomic<uint32_t> Overflows{0};
  std::atomic<uint32_t> Errors{0};
  std::atomic<uint32_t> Blocks{0};
  std::atomic<uint32_t> TransactionsMade{0};
  std::atomic<uint32_t> CountersResetTick{0};
  // By MessageType 0..10.
  std::array<std::atomic<uint32_t>, 11> MessageCounts{};
  std::atomic<int32_t> MemoryMb{0};
  // Desktop mirror: texts written to the log file and not yet taken by the window, and the
  // lock "formlogsmutex" that guards them. Null unless EnableLogMirror() preceded the first
  // Init. Both live as long as Common.
  std::atomic<std::vector<std::string>*> FormLogLines{nullptr};
  std::atomic<MyMutex*> FormLogsMutex{nullptr};

#ifdef QEN_TEST_BUILD
  // --- Test seams (test builds only) ---
  // Program folder for ProgramFolder() (a trailing '/' is added); empty restores the default.
  static void SetProgramFolderForTests(const std::string& folder);
  // Replaces the wall clock of Now() (null restores it). The function may be called from the
  // log thread at any time.
  static void SetNowForTests(DateTime (*now)());
  // Waits (real time, at most timeoutMs) until the log thread has written every queued line.
  static bool FlushLogForTests(uint32_t timeoutMs = 10000);
  // Stops and joins the log thread, closes the log file and clears the process-wide flags,
  // the log file path and the registry, so that the next Init starts from scratch. Only
  // while no other thread logs.
  static void ResetForTests();
#endif

 private:
  // Shutdown of this instance.
  void DoShutdown();
  // Closes the log file now. Only on the log thread, or once the log thread has ended.
  void CloseLogFileNow();

  // The log thread object; lives as long as Common (its lists must outlive late Add calls).
  std::unique_ptr<LogThread> logThread_;
  std::unique_ptr<std::vector<std::string>> mirrorLines_;
  std::unique_ptr<MyMutex> mirrorLock_;
  std::atomic<int> mirrorCount_{0};  // entries of FormLogLines, readable without the lock
  // Every registry list and entry ever made. A registry dropped by Shutdown stays
  // allocated, because a late thread may still read it. Guarded by registryLock_.
  std::vector<std::unique_ptr<TTListEx>> registries_;
  std::vector<std::unique_ptr<ThreadData>> registryEntries_;
  std::mutex registryLock_;
  // Set by RequestLogFileClose, acted on by the log thread.
  std::atomic<bool> logCloseRequested_{false};
  mutable std::mutex logPathLock_;
  StringEx logFilePath_;  // guarded by logPathLock_
};

// The process-wide Common, created on first use and never destroyed.
Common& Cmn();
