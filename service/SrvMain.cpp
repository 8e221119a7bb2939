#include "service/SrvMain.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <vector>

#include "config/Config.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "platform/Clock.h"
#include "platform/Process.h"

std::atomic<TQENServer*> QENServer{nullptr};

namespace {

constexpr const char* kSystemUnitDir = "/etc/systemd/system";
// Longest wait for the main thread's teardown after the execute loop (its pauses and bounded
// joins stay well below this).
constexpr uint32_t kTeardownWaitMs = 60000;
// Longest wait for one systemctl call.
constexpr uint32_t kSystemctlWaitMs = 30000;

// A tick that can stand for "set": 0 means "none" in the host's fields.
uint32_t SetTick() {
  const uint32_t now = GetTick();
  return now != 0 ? now : 1;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool HasControlByte(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A value for a unit file line: '%' starts a specifier there and must be doubled.
std::string UnitValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The program path as the first word of ExecStart: quoted (with C escapes) when it holds
// white space, a quote or a backslash.
std::string ExecWord(const std::string& path) {
  if (path.find_first_of(" \t\"'\\") == std::string::npos) return UnitValue(path);
  std::string out = "\"";
  for (char c : UnitValue(path)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The system's unit folder. A test build takes QEN_SYSTEM_UNIT_DIR instead when it is set, and
// then records the systemctl calls in that folder's "systemctl.calls" instead of running
// systemctl: a test sees what an install or uninstall would have done to the machine.
const char* TestSystemUnitDir() {
#ifdef QEN_TEST_BUILD
  if (const char* dir = std::getenv("QEN_SYSTEM_UNIT_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
#endif
  return nullptr;
}

std::string UnitPath(const std::string& dir) {
  const char* testSystem = TestSystemUnitDir();
  std::string path = !dir.empty() ? dir : testSystem != nullptr ? testSystem : kSystemUnitDir;
  if (path.back() != '/') path += '/';
  return path + TQENServer::kUnitFileName;
}

// Writes text to path through a temp file in the same folder; mode 0644.
bool WriteFileAtomic(const std::string& path, const std::string& text, int* error) {
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  (void)::fchmod(fd, 0644);
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      *error = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    *error = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    *error = errno;
  }
  if (!ok) (void)::unlink(temp.c_str());
  return ok;
}

std::string ErrnoText(int error) {
  char buf[256];
  return std::string(strerror_r(error, buf, sizeof buf));
}

// Runs systemctl with the given arguments (never through a shell) and waits for it, bounded.
bool RunSystemctl(const std::vector<std::string>& args, std::string* message) {
  if (const char* testSystem = TestSystemUnitDir()) {
    std::ofstream calls(std::string(testSystem) + "/systemctl.calls", std::ios::app);
    calls << "systemctl";
    for (const std::string& a : args) calls << " " << a;
    calls << "\n";
    return static_cast<bool>(calls);
  }
  std::string path;
  for (const char* candidate : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (::access(candidate, X_OK) == 0) {
      path = candidate;
      break;
    }
  }
  if (path.empty()) {
    *message += "systemctl not found\n";
    return false;
  }
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = -1;
  if (const int error = plat::SpawnProcess(path, argv, "/", &pid); error != 0) {
    *message += "cannot start systemctl: " + ErrnoText(error) + "\n";
    return false;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSystemctlWaitMs);
  int status = 0;
  while (!plat::ReapChild(pid, &status)) {
    if (std::chrono::steady_clock::now() >= end) {
      plat::StopChild(pid, 1000);
      *message += "systemctl did not end in time\n";
      return false;
    }
    ::usleep(20000);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string words;
    for (const std::string& a : args) words += " " + a;
    *message += "systemctl" + words + " failed\n";
    return false;
  }
  return true;
}

// The program folder without its trailing '/'.
std::string ProgramFolderPath() {
  std::string folder(Common::ProgramFolder().View());
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The service object

TQENServer::TQENServer() {
  CurrentMainThread = nullptr;
  LastStopTick = 0;
  LastStartTick = 0;
  StopFlag = false;
  MainFactory = [] {
    auto* main = new LMThread();
    main->Start();
    return main;
  };
}

TQENServer::~TQENServer() {
  std::vector<LMThread*> mains;
  {
    std::lock_guard<std::mutex> lock(mainsMutex_);
    mains.swap(mains_);
  }
  for (LMThread* main : mains) {
    // A body that still runs keeps its object (and what it uses) until the process ends.
    if (main && main->WaitFinished(0)) delete main;
  }
}

StringEx TQENServer::ObjInfo(int n) { return StringEx("ServiceCtrl_") + IntToStringEx(n); }

bool TQENServer::StopMain() {
  try {
    const uint32_t now = GetTick();
    const uint32_t lastStop = LastStopTick.load();
    if (LastStartTick.load() == 0 && lastStop != 0 && now - lastStop < kStopRepeatMs) return false;
    LastStopTick = SetTick();
    if (LMThread* main = CurrentMainThread.load()) {
      LastStartTick = 0;
      main->Stop();
      return true;
    }
  } catch (...) {
  }
  return false;
}

void TQENServer::StartMain() {
  if (StopMain()) plat::Sleep(kRestartPauseMs);
  // A main thread that is still tearing down blocks the start.
  if (CurrentMainThread.load()) return;
  LastStopTick = 0;
  LastStartTick = SetTick();
  LMThread* main = MainFactory ? MainFactory() : nullptr;
  if (!main) return;
  std::lock_guard<std::mutex> lock(mainsMutex_);
  mains_.push_back(main);
}

LMThread* TQENServer::StartedMain() const {
  std::lock_guard<std::mutex> lock(mainsMutex_);
  return mains_.empty() ? nullptr : mains_.back();
}

bool TQENServer::WaitMainFinished(uint32_t ms) {
  std::vector<LMThread*> mains;
  {
    std::lock_guard<std::mutex> lock(mainsMutex_);
    mains = mains_;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool all = true;
  for (LMThread* main : mains) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (!main->WaitFinished(left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0)) all = false;
  }
  return all;
}

void TQENServer::WriteDescription() {
  try {
    const std::string path = UnitPath(UnitDir);
    std::ifstream in(path, std::ios::binary);
    if (!in) return;  // no unit: nothing is created
    std::stringstream all;
    all << in.rdbuf();
    in.close();

    // Replace the [Unit] section's Description line, or add one right after its header.
    std::vector<std::string> lines;
    {
      std::istringstream in2(all.str());
      for (std::string l; std::getline(in2, l);) lines.push_back(l);
    }
    auto trimmed = [](std::string l) {
      while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.pop_back();
      return l;
    };
    const std::string description = std::string("Description=") + UnitValue(kDescription);
    int header = -1;
    int found = -1;
    bool inUnit = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string t = trimmed(lines[i]);
      if (!t.empty() && t.front() == '[') {
        inUnit = t == "[Unit]";
        if (inUnit && header < 0) header = static_cast<int>(i);
      } else if (inUnit && found < 0 && t.rfind("Description=", 0) == 0) {
        found = static_cast<int>(i);
      }
    }
    if (found >= 0) {
      lines[static_cast<size_t>(found)] = description;
    } else if (header >= 0) {
      lines.insert(lines.begin() + header + 1, description);
    } else {
      lines.insert(lines.begin(), {"[Unit]", description, ""});
    }
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    if (out == all.str()) return;
    int error = 0;
    (void)WriteFileAtomic(path, out, &error);
  } catch (...) {
  }
}

void TQENServer::ServiceStart() { StopFlag = false; }

void TQENServer::ServiceStop() { StopFlag = true; }

void TQENServer::ServicePause() { Paused = true; }

void TQENServer::ServiceContinue() {
  Paused = false;
  StopFlag = false;
}

void TQENServer::ServiceBeforeInstall() { StopFlag = true; }

void TQENServer::ServiceAfterInstall() { WriteDescription(); }

void TQENServer::ServiceDestroy() { StopFlag = true; }

void TQENServer::ServiceExecute() {
  try {
    StartMain();
  } catch (const std::exception& e) {
    ApplicationEventsException(e.what());
  } catch (...) {
    ApplicationEventsException("");
  }
  LMThread* started = StartedMain();
  while (!Terminated.load() && !StopFlag.load()) {
    try {
      ProcessRequests(kExecuteStepMs);
    } catch (const std::exception& e) {
      ApplicationEventsException(e.what());
    } catch (...) {
      ApplicationEventsException("");
    }
    // A main thread that ended by itself (an exception in its body) serves nothing more:
    // end the service so that its unit can start it again.
    if (started && started->Finished()) break;
  }
  StopMain();
}

void TQENServer::ApplicationEventsException(std::string_view message) {
  try {
    StringEx line("ERROR,global exception: ");
    line += StringEx(message);
    line += " [objinfo: ";
    line += ObjInfo(kObjInfoNumber);
    line += "]";
    Common::Log(1, line);
  } catch (...) {
  }
}

void TQENServer::PostControl(Control control) {
  {
    std::lock_guard<std::mutex> lock(controlMutex_);
    controls_.push_back(control);
  }
  controlCv_.notify_all();
}

void TQENServer::ProcessRequests(uint32_t waitMs) {
  if (ReadSignals.load()) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    timespec wait{static_cast<time_t>(waitMs / 1000), static_cast<long>(waitMs % 1000) * 1000000L};
    const int sig = ::sigtimedwait(&set, nullptr, &wait);
    if (sig > 0) HandleSignal(sig);
  } else {
    std::unique_lock<std::mutex> lock(controlMutex_);
    controlCv_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !controls_.empty(); });
  }
  std::deque<Control> controls;
  {
    std::lock_guard<std::mutex> lock(controlMutex_);
    controls.swap(controls_);
  }
  for (Control c : controls) HandleControl(c);
}

void TQENServer::HandleSignal(int sig) {
  switch (sig) {
    case SIGTERM:
    case SIGINT:
      HandleControl(Control::Stop);
      break;
    case SIGUSR1:
    case SIGUSR2:
      if (!SignalSeams.load()) {
        // Only test builds give them a meaning; their default action would end the service.
        Common::Log(2, StringEx("WARNING,signal ") + (sig == SIGUSR1 ? "SIGUSR1" : "SIGUSR2") +
                           " ignored [objinfo: " + ObjInfo(kObjInfoNumber) + "]");
        break;
      }
#ifdef QEN_TEST_BUILD
      // Test seams of the process tests: a reset of all routers and the main socket (as the
      // admin command "reset" does), and a main socket that dies.
      if (LMThread* main = CurrentMainThread.load()) {
        if (sig == SIGUSR1) {
          main->ResetAll();
        } else {
          main->CloseMainSocketForTests();
        }
      }
#endif
      break;
    default:
      // SIGHUP has no meaning here: read and dropped.
      break;
  }
}

void TQENServer::HandleControl(Control control) {
  switch (control) {
    case Control::Stop:
      ServiceStop();
      Terminated = true;
      break;
    case Control::Pause:
      ServicePause();
      break;
    case Control::Continue:
      ServiceContinue();
      break;
  }
}

// ---------------------------------------------------------------------------------------
// Signals, switches, unit file

void BlockServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

namespace {

// A switch's word without its "--", "-" or "/"; false when arg is no switch.
bool SwitchWord(const std::string& arg, std::string* word) {
  if (arg.rfind("--", 0) == 0) {
    *word = arg.substr(2);
  } else if (!arg.empty() && (arg[0] == '-' || arg[0] == '/')) {
    *word = arg.substr(1);
  } else {
    return false;
  }
  return true;
}

}  // namespace

ServiceSwitches ParseServiceSwitches(const std::vector<std::string>& args) {
  ServiceSwitches s;
  for (const std::string& arg : args) {
    std::string word;
    if (!SwitchWord(arg, &word)) continue;
    const std::string lower = Lower(word);
    if (lower == "install") {
      s.install = true;
    } else if (lower == "uninstall") {
      s.uninstall = true;
    } else if (lower == "silent") {
      s.silent = true;
    } else if (lower.rfind("unit-dir=", 0) == 0) {
      s.hasUnitDir = true;
      s.unitDir = word.substr(9);
    }
  }
  return s;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  // A forwarder copy gets "FWD <n> <spec>"; the main thread reads the rest.
  if (!args.empty() && Lower(args[0]) == "fwd") return cl;
  bool help = false;
  bool version = false;
  for (const std::string& arg : args) {
    std::string word;
    if (!SwitchWord(arg, &word)) {
      cl.action = CommandLine::Action::Bad;
      cl.problem = "unexpected parameter: " + arg;
      return cl;
    }
    const std::string lower = Lower(word);
    if (lower == "help" || lower == "h" || lower == "?") {
      help = true;
    } else if (lower == "version") {
      version = true;
    } else if (lower != "install" && lower != "uninstall" && lower != "silent" &&
               lower.rfind("unit-dir=", 0) != 0) {
      cl.action = CommandLine::Action::Bad;
      cl.problem = "unknown switch: " + arg;
      return cl;
    }
  }
  cl.switches = ParseServiceSwitches(args);
  if (help) {
    cl.action = CommandLine::Action::Help;
  } else if (version) {
    cl.action = CommandLine::Action::Version;
  } else if (cl.switches.hasUnitDir && cl.switches.unitDir.empty()) {
    // "--unit-dir=$DIR" with DIR unset would otherwise mean the system's unit folder and
    // systemctl: the machine's own service.
    cl.action = CommandLine::Action::Bad;
    cl.problem = "--unit-dir= names no folder";
  } else if (cl.switches.install && cl.switches.uninstall) {
    cl.action = CommandLine::Action::Bad;
    cl.problem = "--install and --uninstall exclude each other";
  } else if (cl.switches.install || cl.switches.uninstall) {
    cl.action = CommandLine::Action::Service;
  } else if (cl.switches.silent || cl.switches.hasUnitDir) {
    // Without its install switch a folder would start the balancer by mistake.
    cl.action = CommandLine::Action::Bad;
    cl.problem = "--silent and --unit-dir go with --install or --uninstall";
  }
  return cl;
}

std::string UsageText() {
  std::string t;
  t += "Usage: QENSrv [--install | --uninstall] [--unit-dir=DIR] [--silent]\n";
  t += "       QENSrv --help | --version\n";
  t += "\n";
  t += "Without parameters QENSrv runs the SIP load balancer in the foreground on qen.ini from\n";
  t += "the folder of its executable; it writes its log files there. SIGTERM or SIGINT stop it.\n";
  t += "\n";
  t += "  --install        write the systemd unit QENServer.service for this executable and\n";
  t += "                   enable it (systemctl); move QENSrv and qen.ini to their lasting\n";
  t += "                   folder first: the unit runs the program from where it stands\n";
  t += "  --uninstall      disable the unit and remove its file\n";
  t += "  --unit-dir=DIR   with --install or --uninstall: the unit file goes into DIR, and\n";
  t += "                   nothing else is touched (no systemctl)\n";
  t += "  --silent         with --install or --uninstall: print nothing on success\n";
  t += "  --help           print this text\n";
  t += "  --version        print the version\n";
  t += "\n";
  t += "Exit status: 0 after an orderly stop, 75 after a restart request (the unit starts the\n";
  t += "program again), 1 on a failure, 2 when the command line was not understood.\n";
  return t;
}

std::string ServiceUnitText(const std::string& exePath, const std::string& workDir) {
  if (exePath.empty() || exePath[0] != '/' || workDir.empty() || workDir[0] != '/') return {};
  if (HasControlByte(exePath) || HasControlByte(workDir)) return {};
  std::string t;
  t += "[Unit]\n";
  t += std::string("Description=") + TQENServer::kDescription + "\n";
  // The main socket binds a configured address: wait until the network is configured.
  t += "Wants=network-online.target\n";
  t += "After=network-online.target\n";
  t += "\n[Service]\n";
  t += "Type=simple\n";
  t += "ExecStart=" + ExecWord(exePath) + "\n";
  t += "WorkingDirectory=" + UnitValue(workDir) + "\n";
  t += "Restart=on-failure\n";
  // A self-restart is an orderly stop with this status.
  t += "RestartForceExitStatus=" + std::to_string(Common::kSelfRestartExitStatus) + "\n";
  // The program stops its own child processes; the rest of the group only after the time-out.
  t += "KillMode=mixed\n";
  t += "TimeoutStopSec=90\n";
  // Every connection and forward takes descriptors; the system's default soft limit of 1,024
  // runs out under a few hundred idle connections.
  t += "LimitNOFILE=" + std::to_string(kUnitDescriptorLimit) + "\n";
  t += std::string("SyslogIdentifier=") + TQENServer::kDisplayName + "\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

bool InstallService(const std::string& unitDir, std::string* message) {
  const std::string exe = plat::OwnExecutablePath();
  const std::string text = ServiceUnitText(exe, ProgramFolderPath());
  if (text.empty()) {
    *message += "cannot install: the program path is not usable in a unit file\n";
    return false;
  }
  const std::string path = UnitPath(unitDir);
  int error = 0;
  if (!WriteFileAtomic(path, text, &error)) {
    *message += "cannot write " + path + ": " + ErrnoText(error) + "\n";
    return false;
  }
  *message += "installed " + path + "\n";
  if (unitDir.empty()) {
    if (!RunSystemctl({"daemon-reload"}, message)) return false;
    if (!RunSystemctl({"enable", TQENServer::kUnitFileName}, message)) return false;
  }
  return true;
}

bool UninstallService(const std::string& unitDir, std::string* message) {
  const std::string path = UnitPath(unitDir);
  if (unitDir.empty()) (void)RunSystemctl({"disable", TQENServer::kUnitFileName}, message);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    *message += "cannot remove " + path + ": " + ErrnoText(errno) + "\n";
    return false;
  }
  *message += "removed " + path + "\n";
  if (unitDir.empty()) (void)RunSystemctl({"daemon-reload"}, message);
  return true;
}

// ---------------------------------------------------------------------------------------
// The program

std::string VersionText() {
  std::string text = std::string(TQENServer::kDisplayName) + " " + kQenVersion;
  if (!Common::IsTestBuild()) return text + "\n";
  text += " (test build)\nIt takes the test seams: ";
  for (const char* seam : kSignalSeams) text += std::string(seam) + ", ";
  text += "QEN_PROGRAM_DIR, QEN_TICK_OFFSET, QEN_TCP_BLOCK_MS and QEN_SYSTEM_UNIT_DIR from the "
          "environment.\n"
          "For live traffic build with -DCMAKE_BUILD_TYPE=Release -DQEN_BUILD_TESTS=OFF "
          "(./run.sh).\n";
  return text;
}

int RunServiceProgram(int argc, char** argv) {
  BlockServiceSignals();
  try {
    std::vector<std::string> params;
    for (int i = 1; i < argc; ++i) params.emplace_back(argv[i]);
    // Help, version and a command line not understood end here: no log file, no socket.
    const CommandLine cl = ParseCommandLine(params);
    switch (cl.action) {
      case CommandLine::Action::Help:
        std::fputs(UsageText().c_str(), stdout);
        return 0;
      case CommandLine::Action::Version:
        std::fputs(VersionText().c_str(), stdout);
        return 0;
      case CommandLine::Action::Bad:
        std::fprintf(stderr, "%s: %s\n\n%s", TQENServer::kDisplayName, cl.problem.c_str(),
                     UsageText().c_str());
        return kUsageExitStatus;
      case CommandLine::Action::Run:
      case CommandLine::Action::Service:
        break;
    }
    // Every connection takes a descriptor: the most the system allows, before any is made.
    if (cl.action == CommandLine::Action::Run) (void)plat::RaiseDescriptorLimit();
    LMThread::SetCommandLine(params);
    for (const char* seam : kSignalSeams) Common::AddProgramSeam(seam);

    const ServiceSwitches& sw = cl.switches;
    if (cl.action == CommandLine::Action::Service) {
      TQENServer host;
      host.UnitDir = sw.unitDir;
      std::string message;
      bool ok;
      if (sw.uninstall) {
        ok = UninstallService(sw.unitDir, &message);
      } else {
        host.ServiceBeforeInstall();
        ok = InstallService(sw.unitDir, &message);
        if (ok) host.ServiceAfterInstall();
      }
      if (!ok) {
        std::fputs(message.c_str(), stderr);
      } else if (!sw.silent) {
        std::fputs(message.c_str(), stdout);
      }
      return ok ? 0 : 1;
    }

    // Lives until the process ends: the restart action may still reach it.
    auto* host = new TQENServer();
    host->ReadSignals = true;
    QENServer = host;
    // A self-restart is an orderly stop; the exit status tells the unit to start again.
    Common::SetRestartAction([host] { host->PostControl(TQENServer::Control::Stop); });
    host->ServiceStart();
    host->ServiceExecute();
    host->ServiceDestroy();

    const bool ended = host->WaitMainFinished(kTeardownWaitMs);
    LMThread* main = host->StartedMain();
    int status = 1;
    if (SelfRestartRunning.load()) {
      status = Common::kSelfRestartExitStatus;
    } else if (ended && main && main->State.load() == LMThreadState::Done) {
      status = 0;
    }
    if (ended) {
      Common::SetRestartAction(nullptr);
      QENServer = nullptr;
      delete host;
    }
    return status;
  } catch (const std::exception& e) {
    if (TQENServer* host = QENServer.load()) host->ApplicationEventsException(e.what());
    std::fprintf(stderr, "%s: %s\n", TQENServer::kDisplayName, e.what());
  } catch (...) {
    if (TQENServer* host = QENServer.load()) host->ApplicationEventsException("");
    std::fprintf(stderr, "%s: exception\n", TQENServer::kDisplayName);
  }
  return 1;
}
