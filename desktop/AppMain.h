// TfrmMainApp: the main window of QENApp (FLTK 1.3): start and stop of the load balancer's main
// thread in this process, the live log view fed by Common's log mirror, the settings and log
// file openers, the settings editor launcher and the local admin command box. Also the
// program's entries RunDesktopProgram (window) and RunHeadless (a forwarder without a
// display). Only the desktop program's entry (desktop/QENApp_main.cpp) and the desktop tests
// include this header.
//
// Threads: the window, its controls and its timers belong to the window thread (the thread
// that runs Fl::run); every handler runs there. The main thread, the routers and the log
// thread run beside it and are reached only through LMThread::Stop, StopRequested,
// Common::Init, the admin command processor and the mirror's lock "formlogsmutex".
//
// Ownership: the window never frees a main thread; every main thread made by the program is
// kept in a process-wide list and freed only once its body has ended (MainThreadsFinished).
#pragma once

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input_Choice.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/StringEx.h"

class LMThread;

// The window's log view: a read-only text display that knows whether the user reads at its
// end (new lines then scroll it) or further up (new lines leave it where it is).
class TLogView : public Fl_Text_Display {
 public:
  using Fl_Text_Display::Fl_Text_Display;
  // The last line is on the screen: the view follows new lines.
  bool AtEnd() const;
  // Shows the end of the text, or the 1-based line at the top.
  void ScrollToEnd();
  void ScrollToLine(int line);
  // 1-based number of the first line on the screen, and its text.
  int TopLine() const { return mTopLineNum; }
  std::string TopLineText() const;
};

class TfrmMainApp : public Fl_Double_Window {
 public:
  // A timer of the window: runs its handler every Interval ms while enabled, on the window
  // thread. Enabling (again) or changing the interval restarts the countdown.
  class Timer {
   public:
    Timer(uint32_t intervalMs, bool enabled, std::function<void()> handler);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    void Enabled(bool on);
    bool Enabled() const { return enabled_; }
    void Interval(uint32_t ms);
    uint32_t Interval() const { return intervalMs_; }

   private:
    static void Fire(void* self);
    void Arm();
    void Disarm();
    uint32_t intervalMs_;
    bool enabled_ = false;
    bool armed_ = false;
    std::function<void()> handler_;
  };

  // Runs argv (argv[0]: the program) without a shell; true when it started. Default:
  // DesktopShell::Run. Tests replace it.
  using ShellFn = std::function<bool(const std::vector<std::string>& argv)>;

  // Client area, caption and controls as the window resource describes them; MainThread null,
  // LogBatch empty. Not shown yet.
  TfrmMainApp();
  // FormDestroy; stops the timers.
  ~TfrmMainApp() override;
  TfrmMainApp(const TfrmMainApp&) = delete;
  TfrmMainApp& operator=(const TfrmMainApp&) = delete;

  // Shows the window; the first time FormShow runs.
  void show() override;

  // --- handlers (window thread) ---
  void FormShow();
  // Stop, a short pause when a main thread was stopped, then the window hides (and the program
  // ends once Fl::run returns; RunDesktopProgram then waits for the teardown).
  void FormClose();
  void FormDestroy();
  void tm_initTimer();
  void tm_logsTimer();
  void btnStartClick();
  void btnStopClick();
  void btnAdminClick();
  void btnCfgClick();
  void btnLogsClick();
  void btnDevTestClick();
  void btnTestClick();
  void btnRequestClick();
  // Enter in the command box: btnRequestClick.
  void edtCommandEnter();
  // Disables Stop, sets StopRequested, stops the main thread (without waiting) and disables
  // tm_logs. True when a main thread was stopped.
  bool StopMain();
  // Reaps the outside programs that ended and says in the memo which of them failed (an
  // opener that found no program for the file, for example). The program's 100 ms duty.
  void ReportEndedPrograms();

  // --- controls, in declaration (and tab) order ---
  Fl_Button* btnStart = nullptr;
  Fl_Button* btnStop = nullptr;
  TLogView* memoLogs = nullptr;
  Fl_Button* btnDevTest = nullptr;
  Fl_Button* btnAdmin = nullptr;
  Fl_Button* btnCfg = nullptr;
  Fl_Button* btnLogs = nullptr;
  Fl_Button* btnTest = nullptr;
  Fl_Box* Label1 = nullptr;
  Fl_Button* btnRequest = nullptr;
  Fl_Input_Choice* edtCommand = nullptr;
  Timer tm_logs;
  Timer tm_init;

  // Log texts taken from the mirror and not yet shown; null after FormDestroy.
  std::unique_ptr<std::vector<std::string>> LogBatch;
  // The main thread this window started; null before Start and after a stop. Not owned.
  LMThread* MainThread = nullptr;
  // Starts outside programs (settings editor, file opener).
  ShellFn Shell;

  // --- memo helpers (window thread) ---
  // Appends one line (a text with line ends gives several lines).
  void MemoAdd(std::string_view text);
  // The memo's text, lines ended by '\n'.
  std::string MemoText() const;
  void MemoClear();

  // The items of the command box, in order.
  static std::vector<std::string> CommandItems();
  // "AppForm_<n>"
  static StringEx ObjInfo(int n);

  // Smallest client area: every control stays visible.
  static constexpr int kMinWidth = 452;
  static constexpr int kMinHeight = 200;
  // The file that keeps the window's place and size between runs (program folder).
  static std::string PlaceFile();
  // Writes the window's place and size to PlaceFile (FormClose does).
  void SavePlace();

  // Longest memo text kept after lines are added. A longer one loses its oldest lines: at
  // least its first kMemoKeepFrom characters, more while the rest is longer than kMemoKeepMax,
  // always up to a line start, never the newest line.
  static constexpr int kMemoLimit = 200000;
  static constexpr int kMemoKeepFrom = 169999;
  static constexpr int kMemoKeepMax = 220000;

 private:
  // Logs "<text> [objinfo: AppForm_<n>]" at level when loglevel is at least level.
  static void LogForm(int level, const StringEx& text, int n);
  // Opens a file with the configured opener; when it cannot start, says so in the memo.
  bool OpenFile(const std::string& path);
  // The part of the mirror drain after the lines were moved into LogBatch.
  void ShowLogBatch();
  // Appends memo lines, keeps the memo's bound, and scrolls to the end when follow is set.
  void MemoAppend(const std::string& lines, bool follow);
  // Before the first show: the command label's width from its font, the saved place and size.
  void PlaceCommandLabel();
  void RestorePlace();

  Fl_Text_Buffer* memoBuffer_ = nullptr;  // owned; the memo only borrows it
  bool shown_ = false;
  bool stopped_ = false;  // the window stopped the load balancer: no new start, no commands
};

// --- program (desktop/QENApp_main.cpp) ---

// Blocks the program's signals for every thread and ignores SIGPIPE: the stop signals
// (SIGTERM, SIGINT, SIGHUP) and, in test builds, SIGUSR1 (a self-restart, as the admin command
// "restart" asks for it). main(), before any thread starts: the signals are then only taken by
// TakeProgramSignal.
void BlockProgramSignals();
// Waits up to waitMs for one of those signals and acts on it: a stop signal asks for the
// program's stop, SIGUSR1 runs Common::SelfRestart. True when one was taken.
bool TakeProgramSignal(uint32_t waitMs);
// Asks the running program to end in an orderly way (a stop signal, the restart action, which
// must only begin the stop). Any thread.
void RequestProgramStop(bool restart);
// A stop or restart request is pending.
bool ProgramStopRequested();
bool ProgramRestartRequested();

// Makes, records and starts a main thread (the program keeps it until its body ended).
LMThread* StartMainThread();
// Waits up to ms (real time) for the body of every main thread this program made; frees the
// ended ones. True when all have ended.
bool MainThreadsFinished(uint32_t ms);

// Environment variable that a self-restart sets for the program it runs again when the window's
// load balancer was running: that program starts it at once, as it was left. main() reads and
// clears it, so no child process inherits it.
inline constexpr const char* kResumeVariable = "QEN_RESUME";
// The program was run again by a self-restart of a running load balancer: the window presses
// Start right after it is shown. Set by main() before the window is made.
void SetResumeOnStart(bool on);
bool ResumeOnStart();
// A self-restart closed the window while its load balancer was running (window thread sets
// it, main() reads it after RunDesktopProgram).
bool ResumeAfterRestart();

// The main window of a running RunDesktopProgram, or null.
extern TfrmMainApp* frmMainApp;

// Real-time bound of the wait for the main thread's teardown when the program ends.
inline constexpr uint32_t kTeardownWaitMs = 60000;

// The window program: title "QEN", the main window shown, the message loop until the window
// is closed (or a stop request arrives), then a bounded wait for the main thread's teardown.
// Returns the exit status (0 when every main thread ended).
int RunDesktopProgram();
// The forwarder without a display: what the window does for "FWD" (ForwarderIndex 998, a main
// thread at once), then waits for a stop request or the main thread's end, stops it and waits
// for its teardown. Returns the exit status.
int RunHeadless();
