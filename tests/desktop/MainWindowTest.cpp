// The main window without a running load balancer, shown on a private X server: what it shows
// (checked on its pixels too), the command box's answers, the settings and log file openers,
// the settings editor launcher, and the log view fed by the log mirror.
// GoogleTest before FLTK: FLTK's headers bring X11's macros (None, Bool, ...).
#include <gtest/gtest.h>
// clang-format off
#include <FL/Fl.H>
#include <FL/fl_draw.H>
// clang-format on
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "WindowTestKit.h"
#include "config/Config.h"
#include "control/LMThread.h"
#include "desktop/AppMain.h"
#include "desktop/DesktopShell.h"
#include "foundation/Common.h"

// Last: its X11 macros must not reach the headers above.
#include <FL/x.H>

namespace {

using qentest::MemoLines;
using qentest::Pump;
using qentest::World;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new qentest::WindowEnvironment);

std::string SettingsFile() { return World().dir->File("qen.ini"); }

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qentest::HaveDisplay()) GTEST_SKIP() << "Xvfb is not installed or did not start";
    // A fresh process state: no log thread, no log file, no stop flags.
    Common::ResetForTests();
    Cfg().loglevel = 5;
    Cfg().loginsertdt = 1;
    LMThread::SetCommandLine({});
    form_ = std::make_unique<TfrmMainApp>();
    form_->Shell = shell_.Fn();
    form_->show();
    qentest::WaitDrawn(*form_);
  }
  void TearDown() override {
    form_.reset();
    Fl::check();
  }

  // Lets the log thread write what is queued, then drains the mirror into the memo.
  std::string MemoAfterLogging() {
    EXPECT_TRUE(Common::FlushLogForTests(5000));
    form_->tm_logsTimer();
    return form_->MemoText();
  }
  std::string LastMemoLine() {
    const std::vector<std::string> lines = MemoLines(*form_);
    return lines.empty() ? std::string() : lines.back();
  }

  qentest::ShellRecorder shell_;
  std::unique_ptr<TfrmMainApp> form_;
};

// --- what the window shows ---

TEST_F(MainWindowTest, ShowsIdleStateWithItsControls) {
  EXPECT_STREQ(form_->label(), "QEN");
  EXPECT_EQ(form_->w(), 452);
  EXPECT_EQ(form_->h(), 287);
  // Idle: only Start starts; the development buttons are off once shown.
  struct Case {
    Fl_Button* button;
    const char* label;
    bool active;
  };
  for (const Case& c : {Case{form_->btnStart, "&Start", true}, Case{form_->btnStop, "Sto&p", false},
                        Case{form_->btnDevTest, "&Dev Test", false},
                        Case{form_->btnAdmin, "&Admin", true}, Case{form_->btnCfg, "&Cfg", true},
                        Case{form_->btnLogs, "&Logs", true}, Case{form_->btnTest, "&Test", false},
                        Case{form_->btnRequest, "Req", true}}) {
    SCOPED_TRACE(c.label);
    EXPECT_STREQ(c.button->label(), c.label);
    EXPECT_EQ(c.button->active() != 0, c.active);
    EXPECT_NE(c.button->tooltip(), nullptr);
  }
  EXPECT_EQ(form_->MemoText(), "Tarvonex SIP Load Balancer\n\n\nLogs:\n");
  EXPECT_STREQ(form_->edtCommand->value(), "info     //display status (short/long)");
  EXPECT_EQ(form_->MainThread, nullptr);
  // tm_init was re-armed to fire right after the show; without "FWD" it started nothing.
  EXPECT_EQ(form_->tm_init.Interval(), 10u);
  Pump(100);
  EXPECT_FALSE(form_->tm_init.Enabled());
  EXPECT_EQ(form_->MainThread, nullptr);
  EXPECT_EQ(CurrentMainThread.load(), nullptr);
}

TEST_F(MainWindowTest, CommandBoxListsItsItemsVerbatim) {
  // The items hold "/" characters: each must stay one plain item, not a submenu path.
  const std::vector<std::string> items = TfrmMainApp::CommandItems();
  ASSERT_EQ(items.size(), 22u);
  const Fl_Menu_Item* menu = form_->edtCommand->menubutton()->menu();
  ASSERT_NE(menu, nullptr);
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i]);
    ASSERT_NE(menu[i].text, nullptr);
    EXPECT_EQ(items[i], menu[i].text);
    EXPECT_EQ(menu[i].flags & (FL_SUBMENU | FL_SUBMENU_POINTER), 0);
  }
  EXPECT_EQ(menu[items.size()].text, nullptr);
  EXPECT_EQ(items[0], "");
  EXPECT_EQ(items[8], "cfgget     //get config. usage: cfgget,section,key");
  // Picking an item puts its whole text into the box.
  form_->edtCommand->value(8);
  EXPECT_STREQ(form_->edtCommand->value(), items[8].c_str());
}

// A screenshot of the shown window: the X server really shows its controls and text.
TEST_F(MainWindowTest, ScreenshotShowsButtonsAndLogView) {
  form_->make_current();
  const int w = form_->w();
  const int h = form_->h();
  std::unique_ptr<uchar[]> image(fl_read_image(nullptr, 0, 0, w, h));
  ASSERT_NE(image, nullptr);
  {
    // For a look at it: QEN_TEST_SCREENSHOT names the file to keep (PPM).
    const char* keep = std::getenv("QEN_TEST_SCREENSHOT");
    std::ofstream ppm(keep && *keep ? std::string(keep) : World().dir->File("window.ppm"),
                      std::ios::binary);
    ppm << "P6\n" << w << " " << h << "\n255\n";
    ppm.write(reinterpret_cast<const char*>(image.get()), static_cast<std::streamsize>(w * h * 3));
  }
  auto luminance = [&](int x, int y) {
    const uchar* p = &image[static_cast<size_t>((y * w + x) * 3)];
    return (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000;
  };
  // Pixels of a rectangle darker than `below`.
  auto dark = [&](int x0, int y0, int rw, int rh, int below) {
    int n = 0;
    for (int y = y0; y < y0 + rh; ++y) {
      for (int x = x0; x < x0 + rw; ++x) n += luminance(x, y) < below ? 1 : 0;
    }
    return n;
  };
  // The window's face colour where no control is.
  uchar r, g, b;
  Fl::get_color(FL_BACKGROUND_COLOR, r, g, b);
  const uchar* corner = &image[static_cast<size_t>((2 * w + 2) * 3)];
  EXPECT_EQ(corner[0], r);
  EXPECT_EQ(corner[1], g);
  EXPECT_EQ(corner[2], b);
  // Inside the buttons (borders left out): Start's label is black, Stop's is greyed out.
  EXPECT_GT(dark(24 + 5, 8 + 5, 75 - 10, 25 - 10, 64), 15) << "Start label not drawn";
  EXPECT_EQ(dark(108 + 5, 8 + 5, 75 - 10, 25 - 10, 64), 0) << "Stop should look disabled";
  EXPECT_GT(dark(108 + 5, 8 + 5, 75 - 10, 25 - 10, 170), 10) << "Stop label not drawn";
  // The log view's first line "Tarvonex SIP Load Balancer", the command box's text.
  EXPECT_GT(dark(24, 112, 200, 16, 64), 40) << "log view text not drawn";
  EXPECT_GT(dark(86, 78, 200, 17, 64), 40) << "command text not drawn";
}

TEST_F(MainWindowTest, LayoutGrowsWithTheWindowAndKeepsItsMinimum) {
  // The label's text ends before the command box starts.
  fl_font(form_->Label1->labelfont(), form_->Label1->labelsize());
  const int text = static_cast<int>(fl_width(form_->Label1->label()));
  EXPECT_LE(form_->Label1->x() + text + 4, form_->edtCommand->x());
  EXPECT_EQ(form_->edtCommand->x() + form_->edtCommand->w() + 6, form_->btnRequest->x());

  // The window manager learns the smallest size.
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(fl_display, fl_xid(form_.get()), &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, TfrmMainApp::kMinWidth);
  EXPECT_EQ(hints.min_height, TfrmMainApp::kMinHeight);
  EXPECT_GE(form_->btnDevTest->x() + form_->btnDevTest->w(), TfrmMainApp::kMinWidth - 30);

  struct Place {
    int x, w;
  };
  auto place = [](Fl_Widget* w) { return Place{w->x(), w->w()}; };
  Fl_Widget* fixed[] = {form_->btnStart, form_->btnStop, form_->btnAdmin, form_->btnCfg,
                        form_->btnLogs,  form_->btnTest, form_->Label1};
  std::vector<Place> before;
  for (Fl_Widget* w : fixed) before.push_back(place(w));
  const Place box = place(form_->edtCommand);
  const int req = form_->btnRequest->x();
  const int dev = form_->btnDevTest->x();
  const int memoW = form_->memoLogs->w();
  const int memoH = form_->memoLogs->h();
  const int dw = 248, dh = 113;
  form_->size(form_->w() + dw, form_->h() + dh);
  Pump(50);
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fixed[i]->x(), before[i].x);
    EXPECT_EQ(fixed[i]->w(), before[i].w);
  }
  EXPECT_EQ(form_->edtCommand->x(), box.x);
  EXPECT_EQ(form_->edtCommand->w(), box.w + dw);
  EXPECT_EQ(form_->btnRequest->x(), req + dw);
  EXPECT_EQ(form_->btnDevTest->x(), dev + dw);
  EXPECT_EQ(form_->memoLogs->w(), memoW + dw);
  EXPECT_EQ(form_->memoLogs->h(), memoH + dh);
}

TEST_F(MainWindowTest, PlaceAndSizeAreKeptBetweenRuns) {
  std::remove(TfrmMainApp::PlaceFile().c_str());
  form_->resize(37, 41, 600, 350);
  Pump(50);
  form_->FormClose();
  form_.reset();
  Fl::check();
  form_ = std::make_unique<TfrmMainApp>();
  form_->show();
  qentest::WaitDrawn(*form_);
  EXPECT_EQ(form_->x(), 37);
  EXPECT_EQ(form_->y(), 41);
  EXPECT_EQ(form_->w(), 600);
  EXPECT_EQ(form_->h(), 350);
  // A kept size below the smallest one (an older file, a hand edit) is not taken.
  form_->resize(10, 10, 200, 100);
  form_->SavePlace();
  form_.reset();
  form_ = std::make_unique<TfrmMainApp>();
  form_->show();
  qentest::WaitDrawn(*form_);
  EXPECT_EQ(form_->w(), TfrmMainApp::kMinWidth);
  EXPECT_EQ(form_->h(), TfrmMainApp::kMinHeight);
  std::remove(TfrmMainApp::PlaceFile().c_str());
}

// --- the command box without a running load balancer ---

TEST_F(MainWindowTest, RequestAnswersWithoutLoadBalancer) {
  struct Case {
    const char* text;
    const char* answer;
  };
  for (const Case& c : {Case{"", "ERROR: no command"},
                        Case{"info     //display status (short/long)", "ERROR: not started"},
                        Case{"cfgget", "ERROR: not started"}}) {
    SCOPED_TRACE(c.text);
    form_->edtCommand->value(c.text);
    form_->btnRequestClick();
    EXPECT_EQ(LastMemoLine(), c.answer);
  }
  // Nothing was sent to a processor: no "Request:" line.
  EXPECT_EQ(form_->MemoText().find("Request:"), std::string::npos);
}

TEST_F(MainWindowTest, RequestNeedsARunningMainThreadWithItsConsole) {
  // A main thread object that runs no body: no console yet while it starts up; once its stop
  // has begun no command may reach what the teardown takes apart.
  LMThread main;
  ASSERT_EQ(CurrentMainThread.load(), &main);
  struct Case {
    LMThreadState state;
    const char* answer;
  };
  for (const Case& c : {Case{LMThreadState::Initializing, "ERROR: no command handler"},
                        Case{LMThreadState::Stopping, "ERROR: not started"}}) {
    SCOPED_TRACE(c.answer);
    main.State = c.state;
    form_->edtCommand->value("servers");
    form_->btnRequestClick();
    EXPECT_EQ(LastMemoLine(), c.answer);
  }
}

TEST_F(MainWindowTest, EnterInCommandBoxSendsTheCommand) {
  form_->edtCommand->value("threads");
  Fl_Input* input = form_->edtCommand->input();
  input->take_focus();
  const size_t before = MemoLines(*form_).size();
  Fl::e_keysym = FL_Enter;
  static char enter[] = "\r";
  Fl::e_text = enter;
  Fl::e_length = 1;
  Fl::handle(FL_KEYBOARD, form_.get());
  EXPECT_EQ(MemoLines(*form_).size(), before + 1);
  EXPECT_EQ(LastMemoLine(), "ERROR: not started");
}

// --- settings file, log file, settings editor ---

TEST_F(MainWindowTest, CfgCreatesMissingSettingsFileAndOpensIt) {
  std::remove(SettingsFile().c_str());
  form_->btnCfgClick();
  ASSERT_EQ(qentest::ReadFile(SettingsFile()).rfind("[settings]", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(SettingsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the settings file will hold the admin key";
  ASSERT_EQ(shell_.calls.size(), 1u);
  EXPECT_EQ(shell_.calls[0], DesktopShell::OpenCommand(SettingsFile()));
  const std::string memo = MemoAfterLogging();
  EXPECT_NE(memo.find("WARNING: cannot find the config file qen.ini. Create now. "
                      "[objinfo: AppForm_43434]"),
            std::string::npos)
      << memo;
  EXPECT_NE(memo.find("Show config. [objinfo: AppForm_34333]"), std::string::npos) << memo;
}

TEST_F(MainWindowTest, OpenersLogTheirOutcome) {
  // An existing settings file and an open log file; each button once with a shell that starts
  // the program and once with one that fails.
  qentest::WriteFile(SettingsFile(), "[settings]\r\nloglevel=5\r\n");
  Common::Init();
  Common::Log(1, "EVENT,first line");
  ASSERT_TRUE(Common::FlushLogForTests(5000));
  const std::string logPath(Common::GetLogFilePath().View());
  ASSERT_FALSE(logPath.empty());
  const std::string editor = World().dir->File("QENCfg");

  struct Case {
    void (TfrmMainApp::*click)();
    bool started;
    std::vector<std::string> argv;
    const char* line;
  };
  const Case cases[] = {
      {&TfrmMainApp::btnCfgClick, true, DesktopShell::OpenCommand(SettingsFile()),
       "Show config. [objinfo: AppForm_34333]"},
      {&TfrmMainApp::btnCfgClick, false, DesktopShell::OpenCommand(SettingsFile()),
       "ERROR: cannot show config file qen.ini. [objinfo: AppForm_34333]"},
      {&TfrmMainApp::btnLogsClick, true, DesktopShell::OpenCommand(logPath),
       "Show logs. [objinfo: AppForm_34333]"},
      {&TfrmMainApp::btnLogsClick, false, DesktopShell::OpenCommand(logPath),
       "ERROR: cannot show logs. [objinfo: AppForm_34333]"},
      {&TfrmMainApp::btnAdminClick, true, {editor}, "QENCfg. [objinfo: AppForm_34333]"},
      {&TfrmMainApp::btnAdminClick, false, {editor},
       "ERROR, cannot find the QENCfg app [objinfo: AppForm_34333]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    shell_.calls.clear();
    shell_.result = c.started;
    (form_.get()->*c.click)();
    ASSERT_EQ(shell_.calls.size(), 1u);
    EXPECT_EQ(shell_.calls[0], c.argv);
    const std::string memo = MemoAfterLogging();
    EXPECT_NE(memo.find(c.line), std::string::npos) << memo;
  }
}

// Cfg and Logs with the real launcher: an opener that cannot start, or that fails on the file,
// is named in the window, not only in the log file.
TEST_F(MainWindowTest, OpenerFailuresAreShownInTheWindow) {
  EXPECT_FALSE(DesktopShell::FindProgram(DesktopShell::kDefaultOpener).empty())
      << "xdg-open is missing: scripts/deps.sh installs xdg-utils";
  qentest::WriteFile(SettingsFile(), "[settings]\r\nloglevel=5\r\n");
  form_->Shell = [](const std::vector<std::string>& argv) { return DesktopShell::Run(argv); };
  const char* old = std::getenv(DesktopShell::kOpenerVariable);
  const std::string saved = old ? old : "";
  const std::string missing = World().dir->File("no-such-opener");
  ::setenv(DesktopShell::kOpenerVariable, missing.c_str(), 1);
  form_->btnCfgClick();
  EXPECT_EQ(LastMemoLine(), "ERROR: cannot open " + SettingsFile() + ": cannot start " + missing +
                                " (install xdg-utils, or name a program in QEN_OPENER)");

  // An opener that starts but finds no way to show the file (xdg-open's exit status 3).
  const std::string failing = World().dir->File("failing-opener");
  qentest::WriteFile(failing, "#!/bin/sh\nexit 3\n");
  ASSERT_EQ(::chmod(failing.c_str(), 0755), 0);
  ::setenv(DesktopShell::kOpenerVariable, failing.c_str(), 1);
  form_->btnCfgClick();
  const std::string expected =
      "ERROR: " + failing + " could not open " + SettingsFile() + " (exit status 3)";
  EXPECT_TRUE(qentest::PumpUntil(
      [&] {
        form_->ReportEndedPrograms();
        return LastMemoLine() == expected;
      },
      5000))
      << form_->MemoText();
  if (old) {
    ::setenv(DesktopShell::kOpenerVariable, saved.c_str(), 1);
  } else {
    ::unsetenv(DesktopShell::kOpenerVariable);
  }
}

TEST_F(MainWindowTest, LogsEmptiesTheLogViewWhenTheFileOpens) {
  Common::Init();
  Common::Log(1, "EVENT,something");
  ASSERT_TRUE(Common::FlushLogForTests(5000));
  form_->btnLogsClick();
  const std::string memo = MemoAfterLogging();
  EXPECT_EQ(memo.find("Tarvonex SIP Load Balancer"), std::string::npos) << memo;
  EXPECT_NE(memo.find("Show logs."), std::string::npos) << memo;
}

TEST_F(MainWindowTest, LogsBeforeAnyLogFileWarnsAndOpensNothing) {
  // Fresh process state: the log thread exists only after the button's Common::Init, and no
  // line has been written yet, so there is no log file.
  form_->btnLogsClick();
  EXPECT_TRUE(shell_.calls.empty());
  const std::string memo = MemoAfterLogging();
  EXPECT_NE(memo.find("WARNING: cannot find the log file. [objinfo: AppForm_43434]"),
            std::string::npos)
      << memo;
  EXPECT_NE(memo.find("Tarvonex SIP Load Balancer"), std::string::npos) << "memo kept";
}

// --- the log view ---

TEST_F(MainWindowTest, DrainShowsMirroredLinesAndEndsWithAnEmptyLine) {
  Common::Init();
  Common::Log(1, "EVENT,one");
  Common::Log(1, "EVENT,two");
  const std::string memo = MemoAfterLogging();
  const size_t one = memo.find("EVENT,one\n");
  const size_t two = memo.find("EVENT,two\n");
  ASSERT_NE(one, std::string::npos) << memo;
  ASSERT_NE(two, std::string::npos) << memo;
  EXPECT_LT(one, two);
  EXPECT_EQ(memo.find('\r'), std::string::npos) << "line ends shown as memo lines";
  ASSERT_GE(memo.size(), 2u);
  EXPECT_EQ(memo.substr(memo.size() - 2), "\n\n");
  EXPECT_TRUE(form_->LogBatch->empty());
  // Nothing new: the next drain adds nothing.
  form_->tm_logsTimer();
  EXPECT_EQ(form_->MemoText(), memo);
}

TEST_F(MainWindowTest, DrainKeepsTheLogViewShortByDroppingWholeOldLines) {
  // Memos of numbered 100-character lines ("line 000123 xxx...x\n"), then one drained line.
  auto numbered = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      char head[32];
      std::snprintf(head, sizeof head, "line %06d ", i);
      text += head;
      text += std::string(100 - 1 - 12, 'x');
      text += '\n';
    }
    return text;
  };
  struct Case {
    int lines;      // memo lines before the drain (100 characters each)
    int firstKept;  // number of the first line kept, -1: the memo is untouched
  };
  const Case cases[] = {
      {1990, -1},    // 199,000 characters: below the bound after the drain
      {2100, 1700},  // past it: the oldest 169,999 characters go, up to the next line start
      {4000, 1801},  // far past it: whole lines go until at most 220,000 characters are left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    const std::string before = numbered(c.lines);
    form_->memoLogs->buffer()->text(before.c_str());
    form_->memoLogs->ScrollToEnd();
    Common::Init();
    Common::Log(1, "EVENT,after the trim");
    const std::string memo = MemoAfterLogging();
    ASSERT_GE(memo.size(), 2u);
    EXPECT_EQ(memo.substr(memo.size() - 2), "\n\n");
    EXPECT_NE(memo.find("EVENT,after the trim\n"), std::string::npos);
    if (c.firstKept < 0) {
      EXPECT_EQ(memo.compare(0, before.size(), before), 0);
      continue;
    }
    EXPECT_LE(memo.size(), static_cast<size_t>(TfrmMainApp::kMemoKeepMax));
    char head[32];
    std::snprintf(head, sizeof head, "line %06d ", c.firstKept);
    EXPECT_EQ(memo.rfind(head, 0), 0u) << memo.substr(0, 40);
    // The kept part is the old text from a line start on, untouched.
    const std::string kept = before.substr(static_cast<size_t>(c.firstKept) * 100);
    EXPECT_TRUE(memo.compare(0, kept.size(), kept) == 0);
  }
}

// A burst far larger than the view's bound, then one more line: the view ends with the newest
// lines of the log file, and holds only whole lines of it.
TEST_F(MainWindowTest, BurstLeavesTheNewestLinesWholeInTheView) {
  Common::Init();
  const std::string pad(80, '=');
  for (int i = 0; i < 5000; ++i) {
    Common::Log(1, StringEx("EVENT,burst " + std::to_string(i) + " " + pad));
  }
  EXPECT_LE(MemoAfterLogging().size(), static_cast<size_t>(TfrmMainApp::kMemoKeepMax));
  Common::Log(1, "EVENT,after the burst");
  const std::string memo = MemoAfterLogging();
  EXPECT_LE(memo.size(), static_cast<size_t>(TfrmMainApp::kMemoKeepMax));

  std::vector<std::string> file;
  {
    std::ifstream in(std::string(Common::GetLogFilePath().View()));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) file.push_back(line);
    }
  }
  ASSERT_FALSE(file.empty());
  ASSERT_NE(file.back().find("EVENT,after the burst"), std::string::npos) << file.back();
  std::vector<std::string> view;
  for (const std::string& line : MemoLines(*form_)) {
    if (!line.empty()) view.push_back(line);
  }
  ASSERT_GT(view.size(), 100u);
  EXPECT_EQ(view.back(), file.back());
  // The newest line of the burst is still there (before the time line of the last batch).
  const auto last = std::find_if(view.rbegin(), view.rend(), [](const std::string& line) {
    return line.find("EVENT,burst ") != std::string::npos;
  });
  ASSERT_NE(last, view.rend());
  EXPECT_NE(last->find("EVENT,burst 4999 "), std::string::npos) << *last;
  const std::set<std::string> whole(file.begin(), file.end());
  for (const std::string& line : view) {
    ASSERT_TRUE(whole.count(line)) << "not a whole line of the log file: " << line;
  }
}

// The user reads back: while the view is scrolled up, new lines leave it where it is; back at
// the end it follows the new lines again.
TEST_F(MainWindowTest, ScrolledUpViewStaysWhileLinesArrive) {
  Common::Init();
  auto logSome = [](int from, int count) {
    for (int i = from; i < from + count; ++i)
      Common::Log(1, StringEx("EVENT,line " + std::to_string(i)));
  };
  // Old lines first, so that the lines read below survive the trims of the oldest ones.
  const std::string filler = std::string(150, '-') + "\n";
  std::string old;
  while (old.size() < 180000) old += filler;
  form_->memoLogs->buffer()->append(old.c_str());
  form_->memoLogs->ScrollToEnd();
  logSome(0, 200);
  MemoAfterLogging();
  TLogView* view = form_->memoLogs;
  Pump(50);
  ASSERT_TRUE(view->AtEnd());
  const int bottom = view->TopLine();

  // The mouse wheel up, as a user scrolls.
  Fl::e_dy = -3;
  view->handle(FL_MOUSEWHEEL);
  Pump(20);
  ASSERT_LT(view->TopLine(), bottom);
  ASSERT_FALSE(view->AtEnd());
  const int top = view->TopLine();
  const std::string topText = view->TopLineText();
  ASSERT_NE(topText.find("EVENT,line "), std::string::npos) << topText;
  logSome(1000, 50);
  MemoAfterLogging();
  Pump(20);
  EXPECT_EQ(view->TopLine(), top);
  EXPECT_EQ(view->TopLineText(), topText);
  // Lines dropped from the oldest end keep the same line at the top.
  bool dropped = false;
  for (int round = 0; round < 100 && !dropped; ++round) {
    const size_t size = form_->MemoText().size();
    logSome(2000 + round * 500, 500);
    MemoAfterLogging();
    Pump(20);
    dropped = form_->MemoText().size() < size;
  }
  ASSERT_TRUE(dropped) << "the old lines were never dropped";
  EXPECT_EQ(view->TopLineText(), topText);
  EXPECT_FALSE(view->AtEnd());

  // Back at the end: the view follows again.
  Fl::e_dy = 100000;
  view->handle(FL_MOUSEWHEEL);
  Pump(20);
  ASSERT_TRUE(view->AtEnd());
  const std::string endText = view->TopLineText();
  logSome(100000, 50);
  MemoAfterLogging();
  Pump(20);
  EXPECT_TRUE(view->AtEnd());
  EXPECT_NE(view->TopLineText(), endText);
}

TEST_F(MainWindowTest, DrainDoesNothingOnceTheApplicationEnds) {
  Common::Init();
  Common::Log(1, "EVENT,late line");
  ASSERT_TRUE(Common::FlushLogForTests(5000));
  AppTerminating = true;
  const std::string before = form_->MemoText();
  form_->tm_logsTimer();
  EXPECT_EQ(form_->MemoText(), before);
  AppTerminating = false;
  form_->tm_logsTimer();
  EXPECT_NE(form_->MemoText().find("EVENT,late line"), std::string::npos);
}

// --- stop without a running load balancer ---

TEST_F(MainWindowTest, StopWithoutMainThreadStopsLoggingAndStartStaysOff) {
  form_->btnStopClick();
  EXPECT_TRUE(StopRequested.load());
  EXPECT_FALSE(form_->btnStart->active());
  EXPECT_FALSE(form_->btnStop->active());
  EXPECT_FALSE(form_->tm_logs.Enabled());
  // A stopped window starts nothing again.
  form_->btnStartClick();
  EXPECT_EQ(form_->MainThread, nullptr);
  EXPECT_EQ(CurrentMainThread.load(), nullptr);
  form_->edtCommand->value("info");
  form_->btnRequestClick();
  EXPECT_EQ(LastMemoLine(), "ERROR: not started");
  // The request turned the log timer on again.
  EXPECT_TRUE(form_->tm_logs.Enabled());
}

TEST_F(MainWindowTest, EscapeDoesNotCloseTheWindow) {
  Fl::e_keysym = FL_Escape;
  static char esc[] = "\033";
  Fl::e_text = esc;
  Fl::e_length = 1;
  Fl::handle(FL_KEYBOARD, form_.get());
  Pump(20);
  EXPECT_TRUE(form_->shown());
  EXPECT_FALSE(StopRequested.load());
}

}  // namespace
