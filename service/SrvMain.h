// TQENServer: the service host of QENSrv, and RunServiceProgram, the program's entry. Only the
// service program's entry (service/QENSrv_main.cpp) and the tests include this header.
//
// QENSrv runs as a foreground process under systemd (unit QENServer.service). The host thread
// (the process's first thread) runs the execute loop: it starts the main thread (LMThread),
// then waits in 100 ms steps for control requests until the stop flag is set, and stops the
// main thread. Control requests come from the stop signals (SIGTERM, SIGINT), which main()
// blocks before any thread starts and the host thread reads with sigtimedwait (with SIGHUP,
// SIGUSR1 and SIGUSR2, which stop nothing), and from PostControl (the self-restart action,
// tests).
//
// Install and uninstall: "--install" / "--uninstall" (also "/install", "-install", any case)
// write or remove QENServer.service in "--unit-dir=DIR". With a unit folder nothing but that
// file is touched; without one the file goes to /etc/systemd/system and systemctl is asked to
// reload, enable or disable the unit. An empty "--unit-dir=" is refused (usage, exit 2). A
// test build takes the system's folder from QEN_SYSTEM_UNIT_DIR when set, and then only
// records the systemctl calls there ("systemctl.calls").
//
// Threads: the handlers, StartMain, StopMain and ProcessRequests run on the host thread;
// PostControl may be called from any thread. Fields are atomics.
//
// Ownership: the host owns every main thread it made. One whose body has not ended is never
// freed (its memory is kept until the process ends).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/StringEx.h"

class LMThread;

class TQENServer {
 public:
  static constexpr const char* kServiceName = "QENServer";
  static constexpr const char* kDisplayName = "QENSrv";
  static constexpr const char* kDescription = "Tarvonex SIP Load Balancer";
  static constexpr const char* kUnitFileName = "QENServer.service";
  // A further stop request within this time after an accepted one is refused, unless a main
  // thread was started in between.
  static constexpr uint32_t kStopRepeatMs = 120000;
  // Pause after stopping a running main thread before a new one may start.
  static constexpr uint32_t kRestartPauseMs = 1000;
  // One step of the execute loop.
  static constexpr uint32_t kExecuteStepMs = 100;
  // Object number of the host's exception lines ("ServiceCtrl_54444").
  static constexpr int kObjInfoNumber = 54444;

  // Requests of the service manager, as the execute loop processes them.
  enum class Control { Stop, Pause, Continue };

  // CurrentMainThread = null, both ticks 0, stop flag false.
  TQENServer();
  // Frees the main threads whose body has ended (or never started); keeps the others.
  ~TQENServer();
  TQENServer(const TQENServer&) = delete;
  TQENServer& operator=(const TQENServer&) = delete;

  // Stops the running main thread, subject to the 120 s rule: after an accepted stop, a
  // further one is refused for 120,000 ms unless a main thread was started in between. True
  // when a main thread was told to stop. Does not wait for it. Never throws.
  bool StopMain();
  // StopMain, and 1 s of pause when it stopped a main thread; then, unless CurrentMainThread is
  // still set (a main thread still tearing down), makes and starts a new main thread.
  void StartMain();
  // Sets "Description=" in the [Unit] section of an existing unit file in UnitDir; creates
  // nothing when the file is missing. Never throws.
  void WriteDescription();

  // --- event handlers ---
  void ServiceStart();     // stop flag false
  void ServiceStop();      // stop flag true
  void ServicePause();     // nothing but the paused mark: the main thread keeps running
  void ServiceContinue();  // stop flag false
  void ServiceBeforeInstall();  // stop flag true
  void ServiceAfterInstall();   // WriteDescription
  void ServiceDestroy();        // stop flag true
  // The execute loop: StartMain; while not terminated and the stop flag is false (and the
  // main thread it started has not ended by itself): ProcessRequests(100 ms); then StopMain.
  // An exception inside is reported through ApplicationEventsException.
  void ServiceExecute();
  // Logs "ERROR,global exception: <message>" at level 1 with "ServiceCtrl_54444". Never throws.
  void ApplicationEventsException(std::string_view message);

  // --- control requests ---

  // Queues a request for the execute loop. Any thread.
  void PostControl(Control control);
  // Waits up to waitMs (real time) for a request (a stop signal when ReadSignals is set, or a
  // posted one) and processes what arrived. Host thread.
  void ProcessRequests(uint32_t waitMs);
  // Read the stop signals with sigtimedwait (they must be blocked: BlockServiceSignals).
  std::atomic<bool> ReadSignals{false};
  // SIGUSR1 and SIGUSR2 drive the test seams (test builds only: a reset of everything, a main
  // socket that dies); otherwise each is logged and ignored.
#ifdef QEN_TEST_BUILD
  std::atomic<bool> SignalSeams{true};
#else
  std::atomic<bool> SignalSeams{false};
#endif

  // --- main threads ---

  // Makes and starts a main thread; the host takes ownership. Default: new LMThread, Start.
  // Tests replace it.
  std::function<LMThread*()> MainFactory;
  // The last main thread this host made, or null.
  LMThread* StartedMain() const;
  // Waits up to ms (real time) for the body of every main thread this host made to end.
  bool WaitMainFinished(uint32_t ms);

  // --- fields ---

  // Tick of the last accepted stop request; 0 = none yet.
  std::atomic<uint32_t> LastStopTick{0};
  // Tick of the last start of a main thread; 0 after a stop: no start since the last stop.
  std::atomic<uint32_t> LastStartTick{0};
  // Asks the execute loop to end.
  std::atomic<bool> StopFlag{false};
  // The service manager has ended the service (a stop request was processed).
  std::atomic<bool> Terminated{false};
  // The service is reported paused.
  std::atomic<bool> Paused{false};
  // Folder of the unit file for install, uninstall and WriteDescription.
  std::string UnitDir;

  // "ServiceCtrl_<n>"
  static StringEx ObjInfo(int n);

 private:
  void HandleControl(Control control);
  void HandleSignal(int sig);

  std::mutex controlMutex_;
  std::condition_variable controlCv_;
  std::deque<Control> controls_;  // guarded by controlMutex_

  mutable std::mutex mainsMutex_;
  std::vector<LMThread*> mains_;  // owned; guarded by mainsMutex_
};

// The service object of the program, or null outside RunServiceProgram.
extern std::atomic<TQENServer*> QENServer;

// Blocks the signals the host reads (SIGTERM, SIGINT, SIGHUP; in test builds also the test
// signals SIGUSR1 and SIGUSR2) and ignores SIGPIPE. main(), before any thread starts: every
// thread inherits the mask, so the signals reach the host thread only.
void BlockServiceSignals();

// The service switches of a command line (program name not included).
struct ServiceSwitches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
  bool hasUnitDir = false;
  std::string unitDir;
};
// "install", "uninstall", "silent" with a leading "--", "-" or "/", any case; "--unit-dir=DIR"
// (also "-unit-dir=", "/unit-dir=", the name in any case; the folder as given).
ServiceSwitches ParseServiceSwitches(const std::vector<std::string>& args);

// What a command line asks the program to do.
struct CommandLine {
  enum class Action {
    Run,      // the load balancer (no parameters, or "FWD <n> <spec>": a forwarder)
    Help,     // print the usage, exit 0
    Version,  // print the version, exit 0
    Service,  // install or uninstall the unit
    Bad,      // print why and the usage, exit 2
  };
  Action action = Action::Run;
  ServiceSwitches switches;
  std::string problem;  // Bad: what was not understood
};
// A first parameter "FWD" (any case) makes a forwarder whatever follows. Otherwise every
// parameter must be a known switch ("--", "-" or "/" in front, any case): help (also "h",
// "?"), version, install, uninstall, silent, unit-dir=DIR; silent and unit-dir only with
// install or uninstall, and DIR not empty. Anything else, a bare word included, is Bad:
// nothing starts.
CommandLine ParseCommandLine(const std::vector<std::string>& args);
// The usage text printed for --help and after a bad command line.
std::string UsageText();
// Exit status of a command line that was not understood.
inline constexpr int kUsageExitStatus = 2;
// The program's version, printed by --version.
inline constexpr const char* kQenVersion = "1.0.0";
// What --version prints: the version, and for a test build that it is one and the seams it
// takes.
std::string VersionText();
// The signal seams of a test build (the service host's SIGUSR1 and SIGUSR2).
inline constexpr const char* kSignalSeams[] = {"SIGUSR1 resets all routers and the main socket",
                                               "SIGUSR2 closes the main socket"};

// The descriptor limit (soft and hard) that the unit file gives the service.
inline constexpr int kUnitDescriptorLimit = 65536;
// The unit file for the program at exePath (absolute) run in workDir. Empty when a path is
// not absolute or holds a control byte (it would break the unit file).
std::string ServiceUnitText(const std::string& exePath, const std::string& workDir);

// Writes <unitDir>/QENServer.service (temp file, rename, mode 0644) for this program; with
// unitDir empty into /etc/systemd/system, followed by "systemctl daemon-reload" and
// "systemctl enable". *message: what happened. True on success.
bool InstallService(const std::string& unitDir, std::string* message);
// Removes <unitDir>/QENServer.service; with unitDir empty "systemctl disable" first and
// "systemctl daemon-reload" after. True when the file is gone.
bool UninstallService(const std::string& unitDir, std::string* message);

// The program: blocks the service signals, reads the command line (help, version and a bad
// one print and return before anything starts), raises the soft descriptor limit to the hard
// one for a run, hands it to the main thread, runs install or
// uninstall when asked, else the service (execute loop) until a stop request.
// Returns the exit status: 0 after an orderly stop or help or version, 2 after a command line
// that was not understood, 75 (kSelfRestartExitStatus) when the
// stop was a self-restart, 1 on a failure (a main thread that ended without its teardown, a
// teardown that did not end in time, a failed install).
int RunServiceProgram(int argc, char** argv);
