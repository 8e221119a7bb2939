// Shared helpers of the in-process window tests: a private X server for the whole test program
// (DISPLAY points at it), a temp program folder with the settings path in it, the event pump
// and a shell recorder. Tests only.
#pragma once

// GoogleTest before FLTK: FLTK's headers bring X11's macros (None, Bool, ...).
#include <gtest/gtest.h>
// clang-format off
#include <FL/Fl.H>
// clang-format on

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "XvfbDisplay.h"
#include "config/Config.h"
#include "control/LMThread.h"
#include "desktop/AppMain.h"
#include "foundation/Common.h"
#include "support/TestEnv.h"

namespace qentest {

// The X server and program folder of the test program; null display when Xvfb is missing.
struct WindowWorld {
  std::unique_ptr<XvfbDisplay> display;
  std::unique_ptr<TempDir> dir;
};

inline WindowWorld& World() {
  static WindowWorld* const world = new WindowWorld();
  return *world;
}

class WindowEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    WindowWorld& w = World();
    w.dir = std::make_unique<TempDir>();
    Common::SetProgramFolderForTests(w.dir->path());
    Cfg().SetSettingsPathForTests(w.dir->File("qen.ini"));
    Common::EnableLogMirror();
    LMThread::SetCommandLine({});
    auto display = std::make_unique<XvfbDisplay>();
    if (display->Start()) {
      ::setenv("DISPLAY", display->Name().c_str(), 1);
      w.display = std::move(display);
    }
  }
  void TearDown() override {
    WindowWorld& w = World();
    MainThreadsFinished(30000);
    Common::ResetForTests();
    if (Fl_Window* first = Fl::first_window()) first->hide();
    w.display.reset();
    w.dir.reset();
  }
};

inline bool HaveDisplay() { return World().display != nullptr; }

// Runs the event loop for about ms.
inline void Pump(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) Fl::wait(0.01);
}

// Runs the event loop until pred() holds, at most ms. Returns pred().
inline bool PumpUntil(const std::function<bool()>& pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    Fl::wait(0.01);
  }
  return true;
}

// Waits until the window is mapped and drawn.
inline void WaitDrawn(Fl_Window& w) {
  PumpUntil([&w] { return w.shown() && w.visible() && !w.damage(); }, 5000);
  // Drawing requests go out with the flush; a later image read is answered after them.
  Fl::flush();
  Pump(50);
}

// The shell seam of the window: records every argv and answers with `result`.
struct ShellRecorder {
  std::vector<std::vector<std::string>> calls;
  bool result = true;
  TfrmMainApp::ShellFn Fn() {
    return [this](const std::vector<std::string>& argv) {
      calls.push_back(argv);
      return result;
    };
  }
};

// The memo's lines (the last '\n' ends the last line).
inline std::vector<std::string> MemoLines(const TfrmMainApp& form) {
  std::vector<std::string> lines;
  const std::string text = form.MemoText();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace qentest
