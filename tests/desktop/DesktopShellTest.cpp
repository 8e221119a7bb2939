// The desktop window's launcher of outside programs: program lookup, the configurable file
// opener, real starts of a stub opener (argv passed through untouched, no shell), failures, and
// the reaping of ended children.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desktop/DesktopShell.h"
#include "support/TestEnv.h"

namespace {

using namespace std::chrono_literals;

// Sets an environment variable for the scope, restoring the old value after.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvScope() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(DesktopShellTest, FindsProgramsByPathOrInPath) {
  EnvScope path("PATH", "/usr/bin:/bin");
  const std::string sh = DesktopShell::FindProgram("sh");
  EXPECT_TRUE(sh == "/usr/bin/sh" || sh == "/bin/sh") << sh;
  EXPECT_EQ(DesktopShell::FindProgram("/opt/whatever/prog"), "/opt/whatever/prog");
  EXPECT_EQ(DesktopShell::FindProgram("no-such-program-qen"), "");
  EXPECT_EQ(DesktopShell::FindProgram(""), "");
  // An empty PATH entry means the current folder; it is never searched.
  qentest::TempDir dir;
  qentest::WriteFile(dir.File("localprog"), "#!/bin/sh\n");
  ::chmod(dir.File("localprog").c_str(), 0755);
  EnvScope onlyCwd("PATH", ":");
  EXPECT_EQ(DesktopShell::FindProgram("localprog"), "");
}

TEST(DesktopShellTest, OpenerComesFromTheEnvironment) {
  {
    EnvScope unset(DesktopShell::kOpenerVariable, nullptr);
    EXPECT_EQ(DesktopShell::OpenCommand("/x/qen.ini"),
              (std::vector<std::string>{"xdg-open", "/x/qen.ini"}));
  }
  {
    EnvScope empty(DesktopShell::kOpenerVariable, "");
    EXPECT_EQ(DesktopShell::OpenCommand("/x/qen.ini")[0], "xdg-open");
  }
  EnvScope set(DesktopShell::kOpenerVariable, "/usr/local/bin/myopener");
  EXPECT_EQ(DesktopShell::OpenCommand("/x/a b;rm -rf c.log"),
            (std::vector<std::string>{"/usr/local/bin/myopener", "/x/a b;rm -rf c.log"}));
}

TEST(DesktopShellTest, RunsTheOpenerWithTheFileAsOneArgument) {
  qentest::TempDir dir;
  const std::string stub = dir.File("opener");
  const std::string record = dir.File("opened.txt");
  // Writes each argument on its own line, so a split or a shell expansion would show.
  qentest::WriteFile(stub, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                               record + ".tmp\"\nmv \"" + record + ".tmp\" \"" + record + "\"\n");
  ASSERT_EQ(::chmod(stub.c_str(), 0755), 0);
  EnvScope opener(DesktopShell::kOpenerVariable, stub.c_str());

  const std::string file = dir.File("my logs $(id) *.dat");
  ASSERT_TRUE(DesktopShell::Run(DesktopShell::OpenCommand(file)));
  std::string opened;
  for (int i = 0; i < 300 && opened.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    opened = qentest::ReadFile(record);
  }
  EXPECT_EQ(opened, file + "\n");
  // The ended opener is reaped, not left as a zombie.
  int running = 1;
  for (int i = 0; i < 300 && running > 0; ++i) {
    running = DesktopShell::ReapEnded();
    if (running > 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(running, 0);
}

TEST(DesktopShellTest, ReportsProgramsThatCannotStart) {
  qentest::TempDir dir;
  const std::string notExecutable = dir.File("QENCfg");
  qentest::WriteFile(notExecutable, "#!/bin/sh\n");
  ::chmod(notExecutable.c_str(), 0644);
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{}, std::vector<std::string>{dir.File("missing")},
        std::vector<std::string>{notExecutable}, std::vector<std::string>{"no-such-program-qen"}}) {
    SCOPED_TRACE(argv.empty() ? "(empty)" : argv[0]);
    EXPECT_FALSE(DesktopShell::Run(argv));
  }
  EXPECT_EQ(DesktopShell::ReapEnded(), 0);
}

}  // namespace
