// The main window running the load balancer in this process, on a private X server: the
// forwarder start right after the show, Start and Stop, the local admin command box, and the
// counter restart of the Admin, Cfg and Logs buttons. Each test runs one main thread to its end.
// GoogleTest before FLTK: FLTK's headers bring X11's macros (None, Bool, ...).
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "WindowTestKit.h"
#include "config/Config.h"
#include "control/Main.h"
#include "desktop/AppMain.h"
#include "foundation/Common.h"
#include "platform/Process.h"
#include "support/TestEnv.h"

namespace {

using qentest::MemoLines;
using qentest::PumpUntil;
using qentest::World;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new qentest::WindowEnvironment);

class WindowRun : public ::testing::Test {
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

TEST_F(WindowRun, ForwarderStartsRightAfterTheShow) {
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

TEST_F(WindowRun, StartRunsCommandsUntilStop) {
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

}  // namespace
