// Test support for the in-process test programs of the socket engine and the parts that run
// on it (tests/msocket/, udp/, config/, control/): the process set-up of such a program, the
// log read since a mark, polling, a recorder of owner callbacks, hand-built groups and small
// loopback helpers. Tests only: everything talks to 127.0.0.0/8.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"
#include "platform/Clock.h"
#include "support/TestEnv.h"

namespace qentest {

// What an in-process test program needs around its tests.
struct EngineEnvSetup {
  // Cfg() keeps its settings in <program folder>/qen.ini.
  bool settingsInFolder = false;
  // The log level the program runs with; 0 keeps the default.
  int loglevel = 0;
  // The program's own settings; runs before Common::Init.
  std::function<void()> configure = nullptr;
  // Installed for the whole program (before or after Common::Init); never destroyed.
  plat::Clock* clock = nullptr;
  bool clockBeforeInit = false;
  // How the engine is stopped at the end, before Common::ResetForTests.
  enum class Stop {
    None,     // the tests end their groups themselves
    Threads,  // ShutdownSocketGroups(true, true)
    All,      // ShutdownSocketGroups(false, false), then (true, true)
  } stop = Stop::None;
};

// The process set-up of an engine test program: a temporary program folder, Common::Init and
// the set-up's settings and clock; at the end the engine stop, Common::ResetForTests and the real
// clock again.
class EngineEnv : public ::testing::Environment {
 public:
  explicit EngineEnv(EngineEnvSetup setup) : setup_(std::move(setup)) {}
  void SetUp() override;
  void TearDown() override;
  // The program folder (between SetUp and TearDown).
  const std::string& Dir() const { return dir_->path(); }

 private:
  EngineEnvSetup setup_;
  std::unique_ptr<TempDir> dir_;
};

// Registers an EngineEnv with GoogleTest (which owns it); call once at namespace scope.
EngineEnv& AddEngineEnv(EngineEnvSetup setup = {});

// Lines of the log files in the EngineEnv's program folder that carry `text` and name the
// socket `name` ("MSocket <name> ").
int CountSocketLog(const std::string& name, const std::string& text);

// The lines of the current log file written since Mark() (flushed first).
class LogTail {
 public:
  void Mark();
  std::vector<std::string> Lines();
  int Count(const std::string& needle);
  int Count(const std::regex& re);
  // The first line that carries the needle; empty when none does.
  std::string Find(const std::string& needle);

 private:
  size_t offset_ = 0;
};

// Polls done (real time) every `step` until it holds or limit has passed; its last answer.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(5),
             std::chrono::milliseconds step = std::chrono::milliseconds(2));

// What the owner callback Record saw: received data in `data`, every other event per socket.
struct SocketEvents {
  std::mutex mutex;
  std::vector<std::pair<const MSocket*, int>> seen;  // guarded by mutex
  std::string data;                                  // guarded by mutex

  // The owner callback; owner is the SocketEvents.
  static void Record(void* owner, int event, MSocketData* block);
  // The events of one socket in their order.
  std::vector<int> Of(const MSocket* s);
  // Connected events of sockets other than `listener`.
  int Accepted(const MSocket* listener);
  std::string Data();
};

// Groups a test builds by hand (lists and locks, no group thread); ShutdownAll, called by the
// fixture's TearDown, ends them here (sockets and lists released).
class HandBuiltGroups {
 public:
  std::shared_ptr<MSocketGroup> Make(int kind, const char* name);
  void ShutdownAll();

 private:
  std::vector<std::shared_ptr<MSocketGroup>> groups_;
};

// Ends a group that never ran its group thread, with the sockets a test made in it: stops and
// joins its accept/connect thread (3 s), finalizes the sockets (taking each out of the
// accept/connect table first when stopMonitors), and drops what the group's lists and table
// still hold, so that no socket and group keep each other alive. Clears `sockets`.
void ReleaseUnstartedGroup(MSocketGroup& group, std::vector<std::shared_ptr<MSocket>>& sockets,
                           bool stopMonitors);

// The local port of a bound socket.
uint16_t PortOf(int fd);
// A connected loopback TCP pair: {ours, theirs} (plain descriptors, closed by the test).
std::pair<int, int> TcpPair();

}  // namespace qentest
