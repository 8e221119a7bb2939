/*
 * Implements the engine test support declared in SocketTestKit.h. EngineEnv builds the process
 * around a test program: a temporary program folder, the chosen settings and clock, then
 * Common::Init. It registers itself in g_engineEnv so that CountSocketLog can find that folder,
 * and TearDown undoes the set-up in reverse. LogTail measures the log file in bytes at Mark and
 * later returns only the lines written after that point. SocketEvents collects owner callbacks
 * under its mutex, and the group helpers end groups that have no group thread.
 */
#include "support/SocketTestKit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "config/Config.h"
#include "foundation/Common.h"

namespace qentest {

namespace {

// The EngineEnv of this program while it is set up.
const EngineEnv* g_engineEnv = nullptr;

// Reads the whole current log file as raw bytes; callers flush first, so its size covers
// everything logged so far.
std::string ReadLogFile() {
  std::ifstream in(Common::GetLogFilePath().c_str(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

void EngineEnv::SetUp() {
  dir_ = std::make_unique<TempDir>();
  // The clock is installed on one side of Common::Init or the other, depending on clockBeforeInit.
  if (setup_.clock != nullptr && setup_.clockBeforeInit) plat::SetClock(setup_.clock);
  Common::SetProgramFolderForTests(dir_->path());
  if (setup_.settingsInFolder) Cfg().SetSettingsPathForTests(dir_->File("qen.ini"));
  if (setup_.loglevel != 0) Cfg().loglevel = setup_.loglevel;
  if (setup_.configure) setup_.configure();
  // Runs after the folder, settings path, log level and configure step, so Init starts with all of
  // them in place.
  Common::Init();
  if (setup_.clock != nullptr && !setup_.clockBeforeInit) plat::SetClock(setup_.clock);
  // Set only once set-up is complete; CountSocketLog fails the test while this is still null.
  g_engineEnv = this;
}

void EngineEnv::TearDown() {
  // The engine is stopped before Common::ResetForTests and before the program folder is removed.
  if (setup_.stop == EngineEnvSetup::Stop::All) {
    ShutdownSocketGroups(false, false);  // the groups stop and close their sockets
  }
  if (setup_.stop != EngineEnvSetup::Stop::None) {
    ShutdownSocketGroups(true, true);  // their threads end
  }
  Common::ResetForTests();
  if (setup_.clock != nullptr) plat::SetClock(nullptr);
  g_engineEnv = nullptr;
  dir_.reset();
}

EngineEnv& AddEngineEnv(EngineEnvSetup setup) {
  // GoogleTest takes ownership of the environment, so it is not deleted here.
  auto* env = new EngineEnv(std::move(setup));
  ::testing::AddGlobalTestEnvironment(env);
  return *env;
}

int CountSocketLog(const std::string& name, const std::string& text) {
  if (g_engineEnv == nullptr) {
    ADD_FAILURE() << "CountSocketLog needs the program's EngineEnv";
    return 0;
  }
  // Flushes first, so lines logged by engine threads are in the file before they are counted.
  Common::FlushLogForTests();
  int n = 0;
  for (const std::string& line : LogLines(g_engineEnv->Dir())) {
    if (line.find(text) != std::string::npos &&
        line.find("MSocket " + name + " ") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

void LogTail::Mark() {
  Common::FlushLogForTests();
  // The mark is a byte offset; for example, a 1200-byte log gives 1200, and Lines later skips
  // those first 1200 bytes.
  offset_ = ReadLogFile().size();
}

std::vector<std::string> LogTail::Lines() {
  Common::FlushLogForTests();
  const std::string all = ReadLogFile();
  std::vector<std::string> out;
  // A log that has not grown, or has become shorter than the mark, yields no lines.
  if (all.size() <= offset_) return out;
  const std::string rest = all.substr(offset_);
  size_t pos = 0;
  while (pos < rest.size()) {
    // Lines are split on CRLF; "a\r\nb" gives {"a","b"}, while "a\r\nb\r\n" also gives {"a","b"}
    // because pos reaches the end of the text.
    size_t end = rest.find("\r\n", pos);
    if (end == std::string::npos) end = rest.size();
    out.push_back(rest.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

int LogTail::Count(const std::string& needle) {
  int n = 0;
  // Each line counts once, however many times the needle occurs in it.
  for (const std::string& l : Lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

int LogTail::Count(const std::regex& re) {
  int n = 0;
  for (const std::string& l : Lines()) n += std::regex_search(l, re) ? 1 : 0;
  return n;
}

std::string LogTail::Find(const std::string& needle) {
  for (const std::string& l : Lines()) {
    if (l.find(needle) != std::string::npos) return l;
  }
  return "";
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit,
             std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  // A final check after the deadline catches a condition that became true during the last sleep;
  // with a limit of 0, done is asked exactly once.
  return done();
}

void SocketEvents::Record(void* owner, int event, MSocketData* block) {
  auto* events = static_cast<SocketEvents*>(owner);
  std::lock_guard<std::mutex> lock(events->mutex);
  // Non-empty received data goes into data and not into seen; an ssRecv with an empty block is
  // recorded as an ordinary event.
  if (event == ssRecv && block != nullptr && block->Length.load() > 0) {
    events->data.append(block->Data, static_cast<size_t>(block->Length.load()));
    return;
  }
  events->seen.emplace_back(block ? block->Socket : nullptr, event);
}

std::vector<int> SocketEvents::Of(const MSocket* s) {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<int> out;
  for (auto& e : seen) {
    if (e.first == s) out.push_back(e.second);
  }
  return out;
}

int SocketEvents::Accepted(const MSocket* listener) {
  std::lock_guard<std::mutex> lock(mutex);
  int n = 0;
  // Events stored with a null socket also count here, because null differs from listener.
  for (auto& e : seen) n += e.first != listener && e.second == ssConnected ? 1 : 0;
  return n;
}

std::string SocketEvents::Data() {
  std::lock_guard<std::mutex> lock(mutex);
  return data;
}

std::shared_ptr<MSocketGroup> HandBuiltGroups::Make(int kind, const char* name) {
  auto g = std::make_shared<MSocketGroup>(kind);
  g->Name = name;
  groups_.push_back(g);
  return g;
}

void HandBuiltGroups::ShutdownAll() {
  for (auto& g : groups_) {
    g->Terminate();  // no group thread: the shutdown runs here
    g->Shutdown();
  }
  groups_.clear();
}

void ReleaseUnstartedGroup(MSocketGroup& group, std::vector<std::shared_ptr<MSocket>>& sockets,
                           bool stopMonitors) {
  // Stopping is set before the join so the accept/connect thread can end; a join that fails within
  // 3000 ms is only recorded as a failed expectation.
  group.Stopping = true;
  if (group.ACThreadHandle) {
    EXPECT_TRUE(group.ACThreadHandle->Join(3000));
  }
  for (auto& s : sockets) {
    if (stopMonitors) s->StopEventMonitor(-1);
    s->Finalize();
  }
  group.Sockets.clear();
  group.DeleteRequests.clear();
  group.DeleteList.clear();
  // Dropped after the group's lists are cleared, so that neither the group nor a socket still
  // holds the other.
  for (auto& s : sockets) s->Group.reset();
  sockets.clear();
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The port is returned in host byte order.
  return ntohs(a.sin_port);
}

std::pair<int, int> TcpPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(listener, 1);
  const int theirs = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(theirs, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  const int ours = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  return {ours, theirs};
}

}  // namespace qentest
