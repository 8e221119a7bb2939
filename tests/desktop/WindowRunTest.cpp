// The main window running the load balancer in this process, on a private X server: the
// forwarder start right after the show, Start and Stop, the local admin command box, and the
// counter restart of the Admin, Cfg and Logs buttons. Each test runs one main thread to its end.
// GoogleTest before FLTK: FLTK's headers bring X11's macros (None, Bool, ...).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "WindowTestKit.h"
#include "config/Config.h"
#include "control/LMThread.h"
#include "desktop/AppMain.h"
#include "foundation/Common.h"
#include "platform/Process.h"
#include "support/TestEnv.h"

namespace {

using qentest::MemoLines;
using qentest::PumpUntil;
using qentest::World;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new qentest::WindowEnvironment);

class WindowRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qentest::HaveDisplay()) GTEST_SKIP() << "Xvfb is not installed or did not start";
    Common::ResetForTests();
    ForwarderIndex = 0;
    qentest::IniSpec spec;
    spec.settings["loglevel"] = "5";
    spec.settings["worketthreads"] = "2";
    qentest::WriteQenIni(World().dir->path(), spec);
  }
  void TearDown() override {
    if (form_) form_->StopMain();
    form_.reset();
    EXPECT_TRUE(MainThreadsFinished(30000)) << "main thread teardown did not end";
    EXPECT_EQ(CurrentMainThread.load(), nullptr);
    Common::ResetForTests();
    ForwarderIndex = 0;
    LMThread::SetCommandLine({});
  }

  void Show(std::vector<std::string> params) {
    LMThread::SetCommandLine(std::move(params));
    form_ = std::make_unique<TfrmMainApp>();
    form_->Shell = shell_.Fn();
    form_->show();
    qentest::WaitDrawn(*form_);
  }
  // Pumps events (the log timer drains the mirror) until the memo holds a match.
  bool MemoShows(const std::string& pattern, int ms = 20000) {
    const std::regex re(pattern);
    return PumpUntil([&] { return std::regex_search(form_->MemoText(), re); }, ms);
  }
  std::string LastMemoLine() {
    const std::vector<std::string> lines = MemoLines(*form_);
    return lines.empty() ? std::string() : lines.back();
  }

  qentest::ShellRecorder shell_;
  std::unique_ptr<TfrmMainApp> form_;
};

TEST_F(WindowRunTest, ForwarderStartsRightAfterTheShow) {
  // "fwd" in any case: the first parameter is upper-cased before the comparison.
  Show({"fwd", "1", "TCP"});
  ASSERT_TRUE(PumpUntil([this] { return form_->MainThread != nullptr; }, 3000));
  std::string exe = plat::OwnExecutablePath();
  exe.erase(0, exe.rfind('/') + 1);
  EXPECT_EQ(form_->label(), exe);
  EXPECT_FALSE(form_->btnStart->active());
  EXPECT_TRUE(form_->btnStop->active());
  EXPECT_TRUE(form_->tm_logs.Enabled());
  ASSERT_TRUE(MemoShows("EVENT,init ready\\. started port forward: TCP")) << form_->MemoText();
  // The main thread took the forwarder number from the command line (998 until then).
  EXPECT_EQ(ForwarderIndex.load(), 1);

  // Closing the window stops the load balancer.
  form_->FormClose();
  EXPECT_FALSE(form_->shown());
  EXPECT_TRUE(StopRequested.load());
  EXPECT_EQ(form_->MainThread, nullptr);
  EXPECT_FALSE(form_->btnStart->active());
  EXPECT_FALSE(form_->btnStop->active());
  EXPECT_TRUE(MainThreadsFinished(30000));
}

TEST_F(WindowRunTest, StartRunsCommandsUntilStop) {
  Show({});
  qentest::Pump(100);
  ASSERT_EQ(form_->MainThread, nullptr) << "nothing starts before Start without FWD";
  form_->btnStartClick();
  ASSERT_NE(form_->MainThread, nullptr);
  EXPECT_EQ(CurrentMainThread.load(), form_->MainThread);
  EXPECT_FALSE(form_->btnStart->active());
  EXPECT_TRUE(form_->btnStop->active());
  ASSERT_TRUE(MemoShows("EVENT,init ready\\. started with 2 worker threads")) << form_->MemoText();

  // The help text of an item is not part of the command.
  form_->edtCommand->value(8);
  ASSERT_STREQ(form_->edtCommand->value(), "cfgget     //get config. usage: cfgget,section,key");
  form_->btnRequestClick();
  const std::string memo = form_->MemoText();
  EXPECT_NE(memo.find("Request: cfgget     //get config. usage: cfgget,section,key\n"
                      "Answer: \n"
                      "ERROR: usage: cfgget,[section],key\n"),
            std::string::npos)
      << memo;

  // Admin, Cfg and Logs restart Common's counters.
  struct Case {
    const char* name;
    void (TfrmMainApp::*click)();
  };
  for (const Case& c : {Case{"Admin", &TfrmMainApp::btnAdminClick},
                        Case{"Cfg", &TfrmMainApp::btnCfgClick},
                        Case{"Logs", &TfrmMainApp::btnLogsClick}}) {
    SCOPED_TRACE(c.name);
    Cmn().CallsAllCount = 7;
    Cmn().PacketsLastCount = 9;
    (form_.get()->*c.click)();
    EXPECT_EQ(Cmn().CallsAllCount.load(), 0u);
    EXPECT_EQ(Cmn().PacketsLastCount.load(), 0u);
  }

  form_->btnStopClick();
  EXPECT_EQ(form_->MainThread, nullptr);
  EXPECT_TRUE(StopRequested.load());
  EXPECT_FALSE(form_->btnStart->active());
  EXPECT_FALSE(form_->btnStop->active());
  EXPECT_FALSE(form_->tm_logs.Enabled());
  // The main thread may still be tearing down (CurrentMainThread set): no command reaches it.
  form_->edtCommand->value("routers");
  form_->btnRequestClick();
  EXPECT_EQ(LastMemoLine(), "ERROR: not started");
  ASSERT_TRUE(MainThreadsFinished(30000));
  form_->btnRequestClick();
  EXPECT_EQ(LastMemoLine(), "ERROR: not started");
  // Start stays off for the rest of the run.
  form_->btnStartClick();
  EXPECT_EQ(form_->MainThread, nullptr);
}

// Calls flow while the user reads back: the view scrolled up keeps its first line on the
// screen; back at the end it follows the new lines again.
TEST_F(WindowRunTest, ReadingBackWhileCallsFlow) {
  if (!qentest::HaveSipp()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
  using namespace std::chrono_literals;
  const std::string dir = World().dir->path();
  const uint16_t uas = qentest::FreePort();
  qentest::IniSpec spec;
  spec.settings["loglevel"] = "8";  // a few lines for every call
  spec.settings["worketthreads"] = "1";
  spec.Server(0, "127.0.0.1", uas);
  const auto cfg = qentest::WriteQenIni(dir, spec);
  Show({});
  form_->btnStartClick();
  ASSERT_TRUE(MemoShows("EVENT,init ready\\. started with")) << form_->MemoText();

  auto server = qentest::StartSipp({"-sf", qentest::SippScenario("calls_uas.xml"), "-i",
                                    "127.0.0.1", "-p", std::to_string(uas), "-nostdin"},
                                   dir);
  ASSERT_TRUE(qentest::WaitBound(uas, 15s)) << server->Output();
  std::string scenario = qentest::ReadFile(qentest::SippScenario("calls_uac.xml"));
  for (size_t at = scenario.find("@BINDPORT@"); at != std::string::npos;
       at = scenario.find("@BINDPORT@", at)) {
    scenario.replace(at, 10, cfg.at("bindport"));
  }
  qentest::WriteFile(World().dir->File("uac.xml"), scenario);
  // Places calls while the window goes on drawing and draining; SIPp's exit status.
  auto calls = [&](int count) {
    int rc = -1;
    std::thread client([&] {
      rc = qentest::RunSipp(
          {"127.0.0.1:" + cfg.at("bindport"), "-sf", World().dir->File("uac.xml"), "-i",
           "127.0.0.2", "-p", std::to_string(qentest::FreePort()), "-m", std::to_string(count),
           "-r", "20", "-nostdin", "-timeout", "20s", "-timeout_error"},
          dir, 30s);
    });
    std::atomic<bool> done{false};
    std::thread watch([&] {
      client.join();
      done = true;
    });
    PumpUntil([&] { return done.load(); }, 40000);
    watch.join();
    qentest::Pump(300);  // the last lines reach the view
    return rc;
  };

  ASSERT_EQ(calls(4), 0);
  TLogView* view = form_->memoLogs;
  ASSERT_TRUE(view->AtEnd());
  const int bottom = view->TopLine();
  ASSERT_GT(bottom, 1) << "the view should hold more lines than it shows";
  // The mouse wheel up, as a user scrolls.
  Fl::e_dy = -3;
  view->handle(FL_MOUSEWHEEL);
  qentest::Pump(20);
  ASSERT_FALSE(view->AtEnd());
  const int top = view->TopLine();
  const std::string topText = view->TopLineText();
  const size_t before = form_->MemoText().size();
  EXPECT_EQ(calls(4), 0);
  EXPECT_GT(form_->MemoText().size(), before) << "no lines arrived during the calls";
  EXPECT_EQ(view->TopLine(), top);
  EXPECT_EQ(view->TopLineText(), topText);
  EXPECT_FALSE(view->AtEnd());

  // Back at the end: the view follows again.
  Fl::e_dy = 100000;
  view->handle(FL_MOUSEWHEEL);
  qentest::Pump(20);
  ASSERT_TRUE(view->AtEnd());
  const int end = view->TopLine();
  EXPECT_EQ(calls(4), 0);
  EXPECT_TRUE(view->AtEnd());
  EXPECT_GT(view->TopLine(), end);
  server->Stop(2s);
}

}  // namespace
