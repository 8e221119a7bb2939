// The QENApp program as a process, run from a temp folder: as a forwarder with and without a
// display (headless), without either, and as a window driven from outside on a private X
// server (clicked, restarted, closed). Stopped by pid with SIGTERM, which must end it in order
// (exit status 0 once the main thread's teardown is done).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <csignal>
#include <thread>
#include <string>
#include <vector>

#include "XWindowProbe.h"
#include "XvfbDisplay.h"
#include "support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class QENAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qentest::IniSpec spec;
    spec.settings["loglevel"] = "5";
    qentest::WriteQenIni(dir_.path(), spec);
    exe_ = dir_.File("QENApp");
    qentest::PlaceProgram(qentest::BuiltProgram("QENApp"), exe_);
  }

  std::unique_ptr<qentest::Process> Start(const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv{exe_};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<qentest::Process>(argv, dir_.path(), env);
  }

  // Names of the log files in the program folder.
  std::vector<std::string> LogFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string n = e.path().filename().string();
      if (n.ends_with("_qen_log.dat")) names.push_back(n);
    }
    return names;
  }

  // Runs a forwarder with the environment until its start-up line, then stops it.
  void RunForwarder(const std::string& index, const std::map<std::string, std::string>& env) {
    auto app = Start({"fwd", index, "TCP"}, env);
    const auto ready = qentest::WaitForLog(
        dir_.path(), std::regex("EVENT,init ready\\. started port forward: TCP"), 20s);
    ASSERT_TRUE(ready.has_value()) << app->Output();
    EXPECT_GE(qentest::CountLog(dir_.path(),
                                std::regex("EVENT,running as port forwarder " + index + " for TCP")),
              1);
    const std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].starts_with("qenfwd" + index + "_" + index + "_")) << files[0];
    EXPECT_TRUE(app->Running());
    // An orderly stop: the teardown ends in time.
    EXPECT_EQ(app->Stop(30s), 0) << app->Output();
  }

  // Starts the window program without parameters on the display and clicks its Start button.
  std::unique_ptr<qentest::Process> StartWindowAndClickStart(const qentest::XvfbDisplay& display,
                                                             qentest::XWindowProbe& x) {
    auto app = Start({}, {{"DISPLAY", display.Name()}});
    const Window w = x.WaitFor("QEN", 20000);
    EXPECT_NE(w, 0u) << app->Output();
    if (w) x.Click(w, 24 + 37, 8 + 12);
    return app;
  }

  // One SIPp call through the balancer's main port to the server scenario on uasPort.
  int OneCall(const std::string& bindport, uint16_t uasPort) {
    auto server =
        qentest::StartSipp({"-sf", qentest::SippScenario("calls_uas.xml"), "-i", "127.0.0.1", "-p",
                            std::to_string(uasPort), "-nostdin", "-trace_err"},
                           dir_.path());
    EXPECT_TRUE(qentest::WaitBound(uasPort, 15s)) << server->Output();
    std::string scenario = qentest::ReadFile(qentest::SippScenario("calls_uac.xml"));
    for (size_t at = scenario.find("@BINDPORT@"); at != std::string::npos;
         at = scenario.find("@BINDPORT@", at)) {
      scenario.replace(at, 10, bindport);
    }
    qentest::WriteFile(dir_.File("uac.xml"), scenario);
    const int rc =
        qentest::RunSipp({"127.0.0.1:" + bindport, "-sf", dir_.File("uac.xml"), "-i", "127.0.0.2",
                          "-p", std::to_string(qentest::FreePort()), "-m", "1", "-nostdin",
                          "-trace_err", "-timeout", "20s", "-timeout_error"},
                         dir_.path(), 30s);
    server->Stop(2s);
    return rc;
  }

  qentest::TempDir dir_;
  std::string exe_;
};

TEST_F(QENAppTest, ForwarderWithoutDisplayRunsHeadless) {
  RunForwarder("3", {{"DISPLAY", ""}});
}

TEST_F(QENAppTest, ForwarderWithDisplayStartsFromItsWindow) {
  qentest::XvfbDisplay display;
  if (!display.Start()) GTEST_SKIP() << "Xvfb is not installed or did not start";
  RunForwarder("4", {{"DISPLAY", display.Name()}});
}

#ifdef QEN_TEST_BUILD
// A self-restart (what the admin command "restart" asks for; SIGUSR1 in test builds) stops the
// load balancer in order and runs the program again in the same process.
TEST_F(QENAppTest, SelfRestartRunsTheProgramAgain) {
  auto app = Start({"FWD", "5", "TCP"}, {{"DISPLAY", ""}});
  const std::regex ready("EVENT,init ready\\. started port forward: TCP");
  ASSERT_TRUE(qentest::WaitForLog(dir_.path(), ready, 20s).has_value()) << app->Output();
  ASSERT_TRUE(app->Signal(SIGUSR1));
  bool again = false;
  for (int i = 0; i < 200 && !again; ++i) {
    std::this_thread::sleep_for(100ms);
    again = qentest::CountLog(dir_.path(), ready) >= 2;
  }
  EXPECT_TRUE(again) << app->Output();
  EXPECT_TRUE(app->Running());
  EXPECT_EQ(app->Stop(30s), 0) << app->Output();
}

// A window whose load balancer runs comes back running after a self-restart, and routes calls.
TEST_F(QENAppTest, WindowedRestartComesBackRunning) {
  if (!qentest::HaveSipp()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
  qentest::XvfbDisplay display;
  if (!display.Start()) GTEST_SKIP() << "Xvfb is not installed or did not start";
  const uint16_t uas = qentest::FreePort();
  qentest::IniSpec spec;
  spec.Server(0, "127.0.0.1", uas);
  const auto cfg = qentest::WriteQenIni(dir_.path(), spec);
  qentest::XWindowProbe x(display.Name());
  ASSERT_TRUE(x.Connected());
  auto app = StartWindowAndClickStart(display, x);
  const std::regex ready("EVENT,init ready\\. started with");
  ASSERT_TRUE(qentest::WaitForLog(dir_.path(), ready, 20s).has_value()) << app->Output();

  ASSERT_TRUE(app->Signal(SIGUSR1));
  bool again = false;
  for (int i = 0; i < 300 && !again; ++i) {
    std::this_thread::sleep_for(100ms);
    again = qentest::CountLog(dir_.path(), ready) >= 2;
  }
  ASSERT_TRUE(again) << "the restarted window did not start the load balancer\n" << app->Output();
  EXPECT_NE(x.WaitFor("QEN", 5000), 0u) << "the window is shown again";
  EXPECT_EQ(OneCall(cfg.at("bindport"), uas), 0) << qentest::SippErrors(dir_.path());
  EXPECT_TRUE(app->Running());
  EXPECT_EQ(app->Stop(30s), 0) << app->Output();
}
#endif

// Closing the window takes it off the screen at once, while a slow teardown still runs.
TEST_F(QENAppTest, ClosedWindowGoesAtOnceDuringASlowStop) {
  qentest::XvfbDisplay display;
  if (!display.Start()) GTEST_SKIP() << "Xvfb is not installed or did not start";
  qentest::IniSpec spec;
  spec.settings["quickstop"] = "0";  // 2 s between teardown steps
  qentest::WriteQenIni(dir_.path(), spec);
  qentest::XWindowProbe x(display.Name());
  ASSERT_TRUE(x.Connected());
  auto app = StartWindowAndClickStart(display, x);
  ASSERT_TRUE(qentest::WaitForLog(dir_.path(), std::regex("EVENT,init ready\\. started with"), 20s))
      << app->Output();
  const Window w = x.Find("QEN");
  ASSERT_NE(w, 0u);
  x.Close(w);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(20ms);
    gone = !x.Viewable(w);
  }
  EXPECT_TRUE(gone) << "the closed window is still on the screen";
  EXPECT_TRUE(app->Running()) << "the teardown should still run";
  // The rest of the slow teardown is not what this test is about.
  app->Stop(100ms);
}

TEST_F(QENAppTest, WithoutDisplayOrForwarderEndsAtOnce) {
  auto app = Start({}, {{"DISPLAY", ""}});
  const std::optional<int> status = app->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(app->Output().find("cannot open the display"), std::string::npos) << app->Output();
  EXPECT_TRUE(LogFiles().empty());
}

}  // namespace
