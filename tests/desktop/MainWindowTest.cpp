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

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "WindowTestKit.h"
#include "config/Config.h"
#include "control/Main.h"
#include "desktop/AppMain.h"
#include "desktop/DesktopShell.h"
#include "foundation/Common.h"

namespace {

using qentest::MemoLines;
using qentest::Pump;
using qentest::World;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new qentest::WindowEnvironment);

std::string SettingsFile() { return World().dir->File("qen.ini"); }

class MainWindow : public ::testing::Test {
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

TEST_F(MainWindow, ShowsIdleStateWithItsControls) {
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

TEST_F(MainWindow, CommandBoxListsItsItemsVerbatim) {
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
TEST_F(MainWindow, ScreenshotShowsButtonsAndLogView) {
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

// --- the command box without a running load balancer ---

TEST_F(MainWindow, RequestAnswersWithoutLoadBalancer) {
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

TEST_F(MainWindow, RequestNeedsARunningMainThreadWithItsConsole) {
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

TEST_F(MainWindow, EnterInCommandBoxSendsTheCommand) {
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

TEST_F(MainWindow, CfgCreatesMissingSettingsFileAndOpensIt) {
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

TEST_F(MainWindow, OpenersLogTheirOutcome) {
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

TEST_F(MainWindow, LogsEmptiesTheLogViewWhenTheFileOpens) {
  Common::Init();
  Common::Log(1, "EVENT,something");
  ASSERT_TRUE(Common::FlushLogForTests(5000));
  form_->btnLogsClick();
  const std::string memo = MemoAfterLogging();
  EXPECT_EQ(memo.find("Tarvonex SIP Load Balancer"), std::string::npos) << memo;
  EXPECT_NE(memo.find("Show logs."), std::string::npos) << memo;
}

TEST_F(MainWindow, LogsBeforeAnyLogFileWarnsAndOpensNothing) {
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

TEST_F(MainWindow, DrainShowsMirroredLinesAndEndsWithAnEmptyLine) {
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

TEST_F(MainWindow, DrainKeepsTheLogViewShort) {
  struct Case {
    int length;      // memo text before the drain
    int keptPrefix;  // characters of it kept, from where
    int keptFrom;
  };
  const Case cases[] = {
      {200000, 200000, 0},       // not longer than the limit: untouched
      {200001, 30002, 169999},   // loses its first 169,999 characters
      {400000, 220000, 169999},  // and keeps at most 220,000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string big(static_cast<size_t>(c.length - 1), 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    form_->MemoClear();
    form_->MemoAdd(big);  // + '\n'
    const std::string before = form_->MemoText();
    ASSERT_EQ(before.size(), static_cast<size_t>(c.length));
    Common::Init();
    Common::Log(1, "EVENT,after the trim");
    const std::string memo = MemoAfterLogging();
    EXPECT_EQ(memo.compare(0, static_cast<size_t>(c.keptPrefix),
                           before.substr(static_cast<size_t>(c.keptFrom),
                                         static_cast<size_t>(c.keptPrefix))),
              0);
    EXPECT_NE(memo.find("EVENT,after the trim", static_cast<size_t>(c.keptPrefix)),
              std::string::npos);
  }
}

TEST_F(MainWindow, DrainDoesNothingOnceTheApplicationEnds) {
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

TEST_F(MainWindow, StopWithoutMainThreadStopsLoggingAndStartStaysOff) {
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

TEST_F(MainWindow, EscapeDoesNotCloseTheWindow) {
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
