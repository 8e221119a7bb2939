#include "desktop/AppMain.h"

#include <FL/Fl.H>
#include <FL/Fl_Preferences.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "config/Config.h"
#include "control/LMThread.h"
#include "desktop/DesktopShell.h"
#include "desktop/LocalCommand.h"
#include "foundation/Common.h"
#include "platform/Clock.h"
#include "platform/Process.h"

// Last: its X11 macros (None, Status, ...) must not reach the headers above.
#include <FL/x.H>

namespace {

// Object numbers of the window's log lines.
constexpr int kObjLaunch = 34333;
constexpr int kObjMissing = 43434;
// Catch sites of the handlers that log their exceptions.
constexpr int kCatchCfg = 535;
constexpr int kLineCfg = 331;
constexpr int kCatchLogs = 5345;
constexpr int kLineLogs = 357;

constexpr const char* kCaption = "QEN";
constexpr const char* kInitialCommand = "info     //display status (short/long)";
constexpr int kButtonFont = 12;
constexpr int kFormFont = 11;

// The command box's items: a command word, blanks, "//" and a help text; empty items separate
// groups.
constexpr const char* kCommandItems[] = {
    "",
    "info     //display status (short/long)",
    "restart     //restart the service",
    "logrename     //release current logfile",
    "",
    "configlist     //list the ini file",
    "reload     //update configuration",
    "cfgset     //set config. usage: cfgset,section,key,value",
    "cfgget     //get config. usage: cfgget,section,key",
    "",
    "threads     //list threads",
    "routers     //list router nodes",
    "servers     //list servers",
    "",
    "iplist    //list client ip's (max 1000 or long/short)",
    "userlist     //list users (max 1000 or long/short)",
    "transactionlist     //list transactions (max 1000 or long/short)",
    "",
    "fwallow     //unblock ip. usage: fwallow,ip",
    "fwblock     //block ip. usage: fwblock,ip,hours",
    "disableserver     //disable server. usage: disableserver,serverip,serverport,minutes "
    "(forever,tmp or minute)",
    "enableserver     //re-enable server. usage: enableserver,serverip,serverport",
};

// The items as a static menu array: Fl_Menu_::add would read each "/" as a submenu separator.
const Fl_Menu_Item* CommandMenu() {
  static const std::vector<Fl_Menu_Item> menu = [] {
    std::vector<Fl_Menu_Item> m;
    for (const char* text : kCommandItems) {
      Fl_Menu_Item item{};
      item.text = text;
      m.push_back(item);
    }
    m.push_back(Fl_Menu_Item{});  // the end mark
    return m;
  }();
  return menu.data();
}

// Runs a handler from an FLTK callback: nothing may leave a callback.
template <class F>
void Quiet(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

template <void (TfrmMainApp::*Handler)()>
void Forward(Fl_Widget*, void* form) {
  Quiet([form] { (static_cast<TfrmMainApp*>(form)->*Handler)(); });
}

Fl_Button* MakeButton(int x, int y, const char* caption, const char* hint, int fontSize,
                      Fl_Callback* cb, void* form) {
  auto* b = new Fl_Button(x, y, 75, 25, caption);
  b->tooltip(hint);
  b->labelsize(fontSize);
  b->callback(cb, form);
  return b;
}

// Log texts use "\r\n"; the memo's lines end with '\n'.
std::string MemoLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;
      out += '\n';
    } else {
      out += c;
    }
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A new settings file holding "[settings]" only; mode 0600 (it will hold the admin key).
void CreateSettingsFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static constexpr char kText[] = "[settings]\r\n";
  (void)!::write(fd, kText, sizeof kText - 1);
  ::close(fd);
}

void LogHandlerException(int catchId, int line, const std::exception* e) {
  if (Cfg().loglevel < 1) return;
  const int step = LastOp.load(std::memory_order_relaxed);
  if (e) {
    Common::LogCatch(catchId, step, e->what(), "AppMain.cpp", line, TfrmMainApp::ObjInfo(9999));
  } else {
    Common::LogExternCatch(catchId, step, TfrmMainApp::ObjInfo(9998));
  }
}

// --- the program's main threads and stop requests ---

std::mutex g_mainsLock;
std::vector<LMThread*> g_mains;  // every main thread made; owned; guarded by g_mainsLock

std::atomic<bool> g_stopRequest{false};
std::atomic<bool> g_restartRequest{false};
std::atomic<bool> g_resumeOnStart{false};
std::atomic<bool> g_resumeAfterRestart{false};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Timer

TfrmMainApp::Timer::Timer(uint32_t intervalMs, bool enabled, std::function<void()> handler)
    : intervalMs_(intervalMs), handler_(std::move(handler)) {
  Enabled(enabled);
}

TfrmMainApp::Timer::~Timer() { Disarm(); }

void TfrmMainApp::Timer::Enabled(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  if (on) {
    Arm();
  } else {
    Disarm();
  }
}

void TfrmMainApp::Timer::Interval(uint32_t ms) {
  intervalMs_ = ms;
  if (enabled_) {
    Disarm();
    Arm();
  }
}

void TfrmMainApp::Timer::Arm() {
  if (armed_ || intervalMs_ == 0) return;
  Fl::add_timeout(intervalMs_ / 1000.0, &Timer::Fire, this);
  armed_ = true;
}

void TfrmMainApp::Timer::Disarm() {
  if (!armed_) return;
  Fl::remove_timeout(&Timer::Fire, this);
  armed_ = false;
}

void TfrmMainApp::Timer::Fire(void* self) {
  auto* t = static_cast<Timer*>(self);
  t->armed_ = false;
  Quiet([t] {
    if (t->handler_) t->handler_();
  });
  // The handler may have disabled the timer, or enabled it again (armed already).
  if (t->enabled_) t->Arm();
}

// ---------------------------------------------------------------------------------------------
// Construction

TfrmMainApp::TfrmMainApp()
    : Fl_Double_Window(452, 287, kCaption),
      tm_logs(100, true, [this] { tm_logsTimer(); }),
      tm_init(6000, true, [this] { tm_initTimer(); }),
      LogBatch(std::make_unique<std::vector<std::string>>()),
      Shell([](const std::vector<std::string>& argv) { return DesktopShell::Run(argv); }) {
  color(FL_BACKGROUND_COLOR);
  labelsize(kFormFont);
  callback([](Fl_Widget*, void* form) {
    // Escape must not close the window, only the window manager's close does.
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    Quiet([form] { static_cast<TfrmMainApp*>(form)->FormClose(); });
  }, this);

  // A wider window widens the command box and moves Req and Dev Test with the right edge; a
  // taller one gives the room to the memo. The rows are groups so that each row's resizable
  // child decides what moves in it.
  auto* top = new Fl_Group(0, 0, 452, 37);
  btnStart = MakeButton(24, 8, "&Start", "Start the load balancer", kButtonFont,
                        &Forward<&TfrmMainApp::btnStartClick>, this);
  btnStart->labelfont(FL_HELVETICA_BOLD);
  btnStop = MakeButton(108, 8, "Sto&p", "Stop the load balancer", kButtonFont,
                       &Forward<&TfrmMainApp::btnStopClick>, this);
  btnStop->deactivate();
  top->resizable(nullptr);
  top->end();

  memoBuffer_ = new Fl_Text_Buffer();
  memoLogs = new TLogView(24, 112, 401, 167);
  memoLogs->buffer(memoBuffer_);
  memoLogs->box(FL_FLAT_BOX);
  memoLogs->color(FL_BACKGROUND_COLOR);
  memoLogs->textsize(kFormFont);
  memoLogs->tooltip(nullptr);
  memoLogs->scrollbar_align(FL_ALIGN_BOTTOM | FL_ALIGN_RIGHT);
  memoBuffer_->text("Tarvonex SIP Load Balancer\n\n\nLogs:\n");

  auto* buttons = new Fl_Group(0, 38, 452, 32);
  btnDevTest = MakeButton(351, 41, "&Dev Test", "Only for development", kButtonFont,
                          &Forward<&TfrmMainApp::btnDevTestClick>, this);
  btnAdmin = MakeButton(24, 41, "&Admin", "Launch config app", kButtonFont,
                        &Forward<&TfrmMainApp::btnAdminClick>, this);
  btnCfg = MakeButton(108, 41, "&Cfg", "Show config file", kButtonFont,
                      &Forward<&TfrmMainApp::btnCfgClick>, this);
  btnLogs = MakeButton(189, 41, "&Logs", "Show logs (open log file)", kButtonFont,
                       &Forward<&TfrmMainApp::btnLogsClick>, this);
  btnTest = MakeButton(270, 41, "&Test", "Stresstest (hardcoded parameters)", kFormFont,
                       &Forward<&TfrmMainApp::btnTestClick>, this);
  // The gap between Test and Dev Test takes the width; Dev Test moves with the right edge.
  auto* gap = new Fl_Box(346, 38, 4, 32);
  buttons->resizable(gap);
  buttons->end();

  auto* command = new Fl_Group(0, 70, 452, 36);
  Label1 = new Fl_Box(24, 76, 56, 21, "Command:");
  Label1->labelsize(kFormFont);
  Label1->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  btnRequest = MakeButton(351, 73, "Req", "Send command", kFormFont,
                          &Forward<&TfrmMainApp::btnRequestClick>, this);
  edtCommand = new Fl_Input_Choice(86, 76, 259, 21);
  edtCommand->tooltip("admin commands");
  edtCommand->textsize(kButtonFont);
  edtCommand->menubutton()->textsize(kButtonFont);
  edtCommand->menu(CommandMenu());
  edtCommand->value(kInitialCommand);
  edtCommand->input()->tooltip("admin commands");
  edtCommand->input()->when(FL_WHEN_ENTER_KEY_ALWAYS);
  edtCommand->input()->callback(&Forward<&TfrmMainApp::edtCommandEnter>, this);
  command->resizable(edtCommand);
  command->end();

  resizable(memoLogs);
  size_range(kMinWidth, kMinHeight);
  end();
}

TfrmMainApp::~TfrmMainApp() {
  tm_logs.Enabled(false);
  tm_init.Enabled(false);
  Quiet([this] { FormDestroy(); });
  // The memo goes with the window's children; its buffer is ours.
  memoLogs->buffer(nullptr);
  delete memoBuffer_;
  memoBuffer_ = nullptr;
}

void TfrmMainApp::show() {
  if (!shown_) {
    Quiet([this] {
      PlaceCommandLabel();
      RestorePlace();
    });
  }
  Fl_Double_Window::show();
  if (!shown_) {
    shown_ = true;
    Quiet([this] { FormShow(); });
  }
}

void TfrmMainApp::PlaceCommandLabel() {
  // The label's width comes from its font on this display; the box starts a gap after it.
  fl_open_display();
  fl_font(Label1->labelfont(), Label1->labelsize());
  const int text = static_cast<int>(fl_width(Label1->label())) + 2;
  constexpr int kGap = 6;
  const int boxLeft = Label1->x() + text + kGap;
  const int boxRight = edtCommand->x() + edtCommand->w();
  if (boxLeft <= edtCommand->x()) return;
  Label1->size(text, Label1->h());
  edtCommand->resize(boxLeft, edtCommand->y(), boxRight - boxLeft, edtCommand->h());
}

std::string TfrmMainApp::PlaceFile() {
  return std::string(Common::ProgramFolder().View()) + "QENApp.prefs";
}

void TfrmMainApp::SavePlace() {
  const std::string folder(Common::ProgramFolder().View());
  if (folder.empty()) return;
  Fl_Preferences prefs(folder.c_str(), "QEN", "QENApp");
  Fl_Preferences place(prefs, "window");
  place.set("x", x());
  place.set("y", y());
  place.set("w", w());
  place.set("h", h());
  prefs.flush();
}

void TfrmMainApp::RestorePlace() {
  if (!FileExists(PlaceFile())) return;
  const std::string folder(Common::ProgramFolder().View());
  Fl_Preferences prefs(folder.c_str(), "QEN", "QENApp");
  Fl_Preferences place(prefs, "window");
  int px = 0, py = 0, pw = 0, ph = 0;
  if (!place.get("x", px, 0) || !place.get("y", py, 0) || !place.get("w", pw, 0) ||
      !place.get("h", ph, 0))
    return;
  // The screen may have changed since: the window stays on it, at its smallest size or more.
  int sx = 0, sy = 0, sw = 0, sh = 0;
  Fl::screen_work_area(sx, sy, sw, sh, px, py);
  pw = std::clamp(pw, kMinWidth, std::max(kMinWidth, sw));
  ph = std::clamp(ph, kMinHeight, std::max(kMinHeight, sh));
  px = std::clamp(px, sx, std::max(sx, sx + sw - pw));
  py = std::clamp(py, sy, std::max(sy, sy + sh - ph));
  resize(px, py, pw, ph);
}

StringEx TfrmMainApp::ObjInfo(int n) { return StringEx("AppForm_") + IntToStringEx(n); }

void TfrmMainApp::LogForm(int level, const StringEx& text, int n) {
  if (Cfg().loglevel < level) return;
  StringEx line(text);
  line += " [objinfo: ";
  line += ObjInfo(n);
  line += "]";
  Common::Log(level, line);
}

std::vector<std::string> TfrmMainApp::CommandItems() {
  std::vector<std::string> items;
  for (const char* text : kCommandItems) items.emplace_back(text);
  return items;
}

// ---------------------------------------------------------------------------------------------
// Memo

bool TLogView::AtEnd() const {
  // mNBufferLines counts the line ends; the line after the last one is empty.
  return mTopLineNum + mNVisibleLines - 1 >= mNBufferLines;
}

void TLogView::ScrollToLine(int line) { scroll(line, mHorizOffset); }

void TLogView::ScrollToEnd() {
  if (!buffer()) return;
  insert_position(buffer()->length());
  show_insert_position();
}

std::string TLogView::TopLineText() const {
  if (!buffer()) return std::string();
  char* text = buffer()->line_text(mFirstChar);
  std::string copy(text ? text : "");
  std::free(text);
  return copy;
}

void TfrmMainApp::MemoAdd(std::string_view text) {
  // The user's own request and its answer: always shown.
  MemoAppend(MemoLines(text), true);
}

void TfrmMainApp::MemoAppend(const std::string& lines, bool follow) {
  memoBuffer_->append(lines.c_str());
  const int length = memoBuffer_->length();
  if (length > kMemoLimit) {
    // Whole lines from the oldest end; the newest line (before the final empty one) stays.
    int cut = std::max(kMemoKeepFrom, length - kMemoKeepMax);
    if (memoBuffer_->char_at(cut - 1) != '\n') cut = memoBuffer_->line_end(cut) + 1;
    cut = std::min(cut, memoBuffer_->line_start(std::max(0, length - 2)));
    if (cut > 0) {
      // The display does not keep its first line when the text before it goes: a reader
      // keeps the line he reads at the top.
      const int top = memoLogs->TopLine() - memoBuffer_->count_lines(0, cut);
      memoBuffer_->remove(0, cut);
      if (!follow) memoLogs->ScrollToLine(std::max(1, top));
    }
  }
  if (follow) memoLogs->ScrollToEnd();
}

std::string TfrmMainApp::MemoText() const {
  char* text = memoBuffer_->text();
  std::string copy(text ? text : "");
  std::free(text);
  return copy;
}

void TfrmMainApp::MemoClear() { memoBuffer_->text(""); }

// ---------------------------------------------------------------------------------------------
// Window events

void TfrmMainApp::FormShow() {
  // tm_init fires once, right after the window is shown.
  tm_init.Enabled(false);
  tm_init.Interval(10);
  tm_init.Enabled(true);
  btnDevTest->deactivate();
  btnTest->deactivate();
}

void TfrmMainApp::FormClose() {
  Quiet([this] { SavePlace(); });
  if (StopMain()) plat::Sleep(100);
  hide();
}

void TfrmMainApp::FormDestroy() {
  try {
    LogBatch.reset();
  } catch (...) {
  }
}

void TfrmMainApp::tm_initTimer() {
  tm_init.Enabled(false);
  if (LMThread::GetParam(1).UpperCase() != "FWD") {
    // A self-restart brings the load balancer back in the state it left.
    if (ResumeOnStart()) btnStartClick();
    return;
  }
  // The main thread takes the real number from the command line.
  ForwarderIndex = 998;
  std::string name = plat::OwnExecutablePath();
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (name.find(".exe") != std::string::npos && name.size() >= 4) name.resize(name.size() - 4);
  copy_label(name.c_str());
  btnStartClick();
}

// ---------------------------------------------------------------------------------------------
// Start and stop

void TfrmMainApp::btnStartClick() {
  // A stopped load balancer is not started again in this run.
  if (stopped_) return;
  btnStart->deactivate();
  btnStop->activate();
  tm_logs.Enabled(true);
  if (MainThread) {
    MainThread->Stop();
    MainThread = nullptr;
    plat::Sleep(100);
  }
  MainThread = StartMainThread();
}

bool TfrmMainApp::StopMain() {
  btnStop->deactivate();
  btnStart->deactivate();
  stopped_ = true;
  StopRequested = true;
  bool stopped = false;
  if (MainThread) {
    // A main thread that already ended (by itself) has nothing left to stop.
    if (!MainThread->Finished()) MainThread->Stop();
    MainThread = nullptr;
    stopped = true;
  }
  tm_logs.Enabled(false);
  return stopped;
}

void TfrmMainApp::btnStopClick() { StopMain(); }

// ---------------------------------------------------------------------------------------------
// Outside programs and files

bool TfrmMainApp::OpenFile(const std::string& path) {
  const std::vector<std::string> argv = DesktopShell::OpenCommand(path);
  if (Shell && Shell(argv)) return true;
  MemoAdd("ERROR: cannot open " + path + ": cannot start " + argv[0] +
          " (install xdg-utils, or name a program in " + DesktopShell::kOpenerVariable + ")");
  return false;
}

void TfrmMainApp::ReportEndedPrograms() {
  std::vector<DesktopShell::Failure> failures;
  DesktopShell::ReapEnded(&failures);
  for (const DesktopShell::Failure& f : failures) {
    if (f.argv.empty()) continue;
    const std::string how = WIFEXITED(f.status)
                                ? "exit status " + std::to_string(WEXITSTATUS(f.status))
                                : "signal " + std::to_string(WTERMSIG(f.status));
    if (f.argv.size() == 2) {
      MemoAdd("ERROR: " + f.argv[0] + " could not open " + f.argv[1] + " (" + how + ")");
    } else {
      MemoAdd("ERROR: " + f.argv[0] + " ended with " + how);
    }
  }
}

void TfrmMainApp::btnAdminClick() {
  Common::Init();
  const std::string editor = std::string(Common::ProgramFolder().View()) + "QENCfg";
  if (Shell && Shell({editor})) {
    LogForm(2, "QENCfg.", kObjLaunch);
  } else {
    LogForm(5, "ERROR, cannot find the QENCfg app", kObjLaunch);
  }
}

void TfrmMainApp::btnCfgClick() {
  try {
    Common::Init();
    std::string path(Cfg().SettingsPath.View());
    if (path.empty()) path = std::string(Common::ProgramFolder().View()) + "qen.ini";
    if (!FileExists(path)) {
      LogForm(1, "WARNING: cannot find the config file qen.ini. Create now.", kObjMissing);
      CreateSettingsFile(path);
      if (!FileExists(path)) {
        LogForm(1, "ERROR: cannot find and cannot create the config file qen.ini", kObjMissing);
        return;
      }
    }
    if (OpenFile(path)) {
      LogForm(2, "Show config.", kObjLaunch);
    } else {
      LogForm(5, "ERROR: cannot show config file qen.ini.", kObjLaunch);
    }
  } catch (const std::exception& e) {
    LogHandlerException(kCatchCfg, kLineCfg, &e);
  } catch (...) {
    LogHandlerException(kCatchCfg, kLineCfg, nullptr);
  }
}

void TfrmMainApp::btnLogsClick() {
  try {
    Common::Init();
    const std::string path(Common::GetLogFilePath().View());
    if (!FileExists(path)) {
      LogForm(1, "WARNING: cannot find the log file.", kObjMissing);
      return;
    }
    if (OpenFile(path)) {
      MemoClear();
      LogForm(2, "Show logs.", kObjLaunch);
    } else {
      LogForm(5, "ERROR: cannot show logs.", kObjLaunch);
    }
  } catch (const std::exception& e) {
    LogHandlerException(kCatchLogs, kLineLogs, &e);
  } catch (...) {
    LogHandlerException(kCatchLogs, kLineLogs, nullptr);
  }
}

void TfrmMainApp::btnDevTestClick() { fl_alert("%s", "Test modules are missing from build"); }

void TfrmMainApp::btnTestClick() {}

// ---------------------------------------------------------------------------------------------
// Command box

void TfrmMainApp::edtCommandEnter() { btnRequestClick(); }

void TfrmMainApp::btnRequestClick() {
  tm_logs.Enabled(true);
  const std::string text = edtCommand->value() ? edtCommand->value() : "";
  if (text.empty()) {
    MemoAdd("ERROR: no command");
    return;
  }
  // Commands need a running main thread: once the window stopped it (or it began its own stop)
  // the shutdown may be tearing down the routers and the console.
  auto running = [this]() -> LMThread* {
    LMThread* main = CurrentMainThread.load();
    if (stopped_ || !main || StopRequested.load() || main->State.load() >= LMThreadState::Stopping)
      return nullptr;
    return main;
  };
  LMThread* main = running();
  if (!main) {
    MemoAdd("ERROR: not started");
    return;
  }
  if (!HasCommandHandler(*main)) {
    MemoAdd("ERROR: no command handler");
    return;
  }
  // The help text after "//" is not part of the command.
  std::string command = text.substr(0, text.find("//"));
  size_t b = 0;
  size_t e = command.size();
  while (b < e && static_cast<unsigned char>(command[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(command[e - 1]) <= 32) --e;
  const StringEx line(std::string_view(command).substr(b, e - b));
  MemoAdd("Request: " + text);
  Fl::check();
  // The pending events may have stopped the load balancer.
  main = running();
  if (!main || !HasCommandHandler(*main)) {
    MemoAdd("ERROR: not started");
    return;
  }
  StringEx result = RunLocalCommand(line);
  MemoAdd("Answer: ");
  if (result.IsEmpty()) result = "ERROR: no answer";
  MemoAdd(result.View());
}

// ---------------------------------------------------------------------------------------------
// Log mirror drain

void TfrmMainApp::tm_logsTimer() {
  try {
    if (AppTerminating.load()) return;
    if (!LogBatch) return;
    Common& c = Cmn();
    if (!c.FormLogLines.load() || !c.FormLogsMutex.load()) return;
    if (!Common::TakeMirroredLines(*LogBatch)) return;
    ShowLogBatch();
  } catch (...) {
  }
}

void TfrmMainApp::ShowLogBatch() {
  if (!LogBatch || LogBatch->empty()) return;
  // A user who scrolled up reads on undisturbed; one at the end follows the new lines.
  const bool follow = memoLogs->AtEnd();
  std::string lines;
  for (const std::string& entry : *LogBatch) lines += MemoLines(entry);
  LogBatch->clear();
  lines += '\n';
  MemoAppend(lines, follow);
}

// ---------------------------------------------------------------------------------------------
// Program

void RequestProgramStop(bool restart) {
  if (restart) g_restartRequest.store(true);
  g_stopRequest.store(true);
}

bool ProgramStopRequested() { return g_stopRequest.load(); }
bool ProgramRestartRequested() { return g_restartRequest.load(); }

void SetResumeOnStart(bool on) { g_resumeOnStart.store(on); }
bool ResumeOnStart() { return g_resumeOnStart.load(); }
bool ResumeAfterRestart() { return g_resumeAfterRestart.load(); }

LMThread* StartMainThread() {
  auto* main = new LMThread();
  {
    std::lock_guard<std::mutex> g(g_mainsLock);
    g_mains.push_back(main);
  }
  main->Start();
  return main;
}

bool MainThreadsFinished(uint32_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::lock_guard<std::mutex> g(g_mainsLock);
  bool all = true;
  for (LMThread*& main : g_mains) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const uint32_t wait = left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
    if (main->WaitFinished(wait)) {
      delete main;
      main = nullptr;
    } else {
      all = false;
    }
  }
  std::erase(g_mains, nullptr);
  return all;
}

namespace {

sigset_t ProgramSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
#ifdef QEN_TEST_BUILD
  sigaddset(&set, SIGUSR1);
#endif
  return set;
}

}  // namespace

void BlockProgramSignals() {
  const sigset_t set = ProgramSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool TakeProgramSignal(uint32_t waitMs) {
  const sigset_t set = ProgramSignals();
  timespec ts{static_cast<time_t>(waitMs / 1000), static_cast<long>(waitMs % 1000) * 1000000L};
  const int sig = sigtimedwait(&set, nullptr, &ts);
  if (sig <= 0) return false;
#ifdef QEN_TEST_BUILD
  if (sig == SIGUSR1) {
    Common::SelfRestart();
    return true;
  }
#endif
  RequestProgramStop(false);
  return true;
}

TfrmMainApp* frmMainApp = nullptr;

namespace {

// The program's own 100 ms duty on the window thread: signals are taken, a stop request
// closes the window, ended children of the shell are reaped.
void ProgramDuty(void*) {
  Quiet([] {
    TakeProgramSignal(0);
    if (frmMainApp) {
      frmMainApp->ReportEndedPrograms();
    } else {
      DesktopShell::ReapEnded();
    }
    if (ProgramStopRequested() && frmMainApp && frmMainApp->shown()) {
      // A restart comes back running when the load balancer runs now.
      if (ProgramRestartRequested() && frmMainApp->MainThread) g_resumeAfterRestart.store(true);
      frmMainApp->FormClose();
    }
  });
  Fl::repeat_timeout(0.1, &ProgramDuty);
}

// The end of the program: the teardown of every main thread (bounded), then a log thread that
// no main thread took down (the window's buttons may have started it).
int EndProgram() {
  const bool ended = MainThreadsFinished(kTeardownWaitMs);
  if (ended && Cmn().LogWriter.load()) {
    Common::StopLogging();
    Common::Shutdown();
  }
  DesktopShell::ReapEnded();
  return ended ? 0 : 1;
}

}  // namespace

int RunDesktopProgram() {
  try {
    Fl_Window::default_xclass(kCaption);
    Fl::add_timeout(0.1, &ProgramDuty);
    {
      TfrmMainApp form;
      frmMainApp = &form;
      form.show();
      Fl::run();
      // The hidden window's requests still wait in the display connection: send them now, so
      // that the window leaves the screen before the (possibly slow) teardown below.
      Fl::flush();
      Fl::remove_timeout(&ProgramDuty);
      frmMainApp = nullptr;
      // A window closed by other means than its close event still stops the load balancer.
      form.StopMain();
    }
    return EndProgram();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "QENApp: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "QENApp: exception\n");
  }
  frmMainApp = nullptr;
  return 1;
}

int RunHeadless() {
  try {
    ForwarderIndex = 998;
    LMThread* main = StartMainThread();
    while (!ProgramStopRequested() && !main->Finished()) {
      TakeProgramSignal(100);
      DesktopShell::ReapEnded();
    }
    if (!main->Finished()) main->Stop();
    return EndProgram();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "QENApp: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "QENApp: exception\n");
  }
  return 1;
}

#if defined(__SANITIZE_ADDRESS__)
// Leak checks of sanitizer builds: the font and X libraries keep process-long caches that they
// never free; those are not leaks of this program.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libXft.so\nleak:libX11.so\nleak:libfltk.so\n";
}
#endif
