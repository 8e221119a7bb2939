#include "foundation/MProcess.h"

#include <cstring>
#include <exception>

#include "foundation/Common.h"
#include "platform/Clock.h"
#include "platform/Process.h"

namespace {

constexpr uint32_t kAgeToZeroMs = 72000000;      // 20 hours without a restart: count 0
constexpr uint32_t kAgeOneStepMs = 7200000;      // 2 hours: count - 1
constexpr uint64_t kForeignMinWaitMs = 3600000;  // a child we did not start: at least 1 hour
constexpr int kCheckStopWaitMs = 500;
constexpr int kAfterStopPauseMs = 100;

std::atomic<uint32_t> g_workingSetLimitKb{MProcess::kMaxWorkingSetKb};

constexpr const char* kOwnProgramNames[] = {
    "qen.exe",        "qenapp.exe", "qen_app.exe", "qensrv.exe",  "qen_srv.exe", "qenserver.exe",
    "qen_server.exe", "qencmd.exe", "qen_cmd.exe", "tlsgate.exe", "qen_tls.exe"};

StringEx Tag(int n) { return StringEx(" [objinfo: ") + Common::NoInfoTag(n) + "]"; }

StringEx Text(const std::string& s) { return StringEx(std::string_view(s)); }

std::string ErrorText(int error) {
  char buf[256];
  return std::string(strerror_r(error, buf, sizeof buf));
}

bool NeedsQuotes(const std::string& word) {
  return word.empty() || word.find_first_of(" \t") != std::string::npos;
}

std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string WorkingFolder() {
  std::string folder(Cmn().Settings.ProgramFolder.View());
  if (folder.empty()) folder = std::string(Common::ProgramFolder().View());
  return folder;
}

}  // namespace

MProcess::MProcess() = default;

MProcess::~MProcess() {
  try {
    std::lock_guard<std::recursive_mutex> g(opLock_);
    ReapEnded();
  } catch (...) {
  }
}

std::vector<std::string> MProcess::SplitParams(const StringEx& params) {
  std::vector<std::string> words;
  const std::string_view text = params.View();
  std::string word;
  bool inWord = false, quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

std::string MProcess::JoinParams(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    if (NeedsQuotes(args[i]))
      out += '"' + args[i] + '"';
    else
      out += args[i];
  }
  return out;
}

std::string MProcess::LoggedCommandLine(const std::string& path,
                                        const std::vector<std::string>& args) {
  const std::string secret = Cmn().Settings.certpwd.Str();
  std::vector<std::string> shown;
  shown.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    // The TLS proxy takes its certificate password after "hide".
    const bool masked =
        (i > 0 && LowerAscii(args[i - 1]) == "hide") || (!secret.empty() && args[i] == secret);
    shown.push_back(masked ? std::string("***") : args[i]);
  }
  return '"' + path + "\" " + JoinParams(shown);
}

bool MProcess::IsOwnProgramName(const StringEx& name) {
  const std::string lower = LowerAscii(std::string(name.View()));
  if (lower.empty()) return false;
  for (const char* own : kOwnProgramNames) {
    const std::string_view o(own);
    // The programs carry no ".exe" here; both spellings are the system's own.
    if (lower == o || lower == o.substr(0, o.size() - 4)) return true;
  }
  return false;
}

uint64_t MProcess::BackoffMs(uint32_t restartCount) {
  if (restartCount == 0) return 0;
  const uint64_t n = restartCount;
  return n * n * 60000u + 600000u;
}

#ifdef QEN_TEST_BUILD
void MProcess::SetWorkingSetLimitForTests(uint32_t kb) {
  g_workingSetLimitKb.store(kb == 0 ? kMaxWorkingSetKb : kb);
}
#endif

bool MProcess::CanKill() const {
  if (IsOwnProgramName(Name)) return false;
  const std::string path(Path.View());
  const std::string own = plat::OwnExecutablePath();
  if (path.empty()) return true;
  if (path == own || plat::CanonicalPath(Common::ProgramPath(Path)) == own) return false;
  return true;
}

void MProcess::ReapEnded() {
  const pid_t pid = ProcessInfo.ProcessId.load();
  if (pid != 0 && plat::ReapChild(pid)) ProcessInfo.ProcessId.store(0);
  for (size_t i = 0; i < formerPids_.size();) {
    if (plat::ReapChild(formerPids_[i]))
      formerPids_.erase(formerPids_.begin() + static_cast<long>(i));
    else
      ++i;
  }
}

bool MProcess::Start(const StringEx& params) {
  try {
    std::lock_guard<std::recursive_mutex> g(opLock_);
    return StartLocked(SplitParams(params), std::string(params.View()));
  } catch (const std::exception& ex) {
    Common::LogCatch(32951, 0, ex.what(), "Common", __LINE__, Common::NoInfoTag(32951));
  } catch (...) {
    Common::LogExternCatch(32952, 0, Common::NoInfoTag(32952));
  }
  return false;
}

bool MProcess::Start(const std::vector<std::string>& args) {
  try {
    std::lock_guard<std::recursive_mutex> g(opLock_);
    return StartLocked(args, JoinParams(args));
  } catch (const std::exception& ex) {
    Common::LogCatch(32951, 0, ex.what(), "Common", __LINE__, Common::NoInfoTag(32951));
  } catch (...) {
    Common::LogExternCatch(32952, 0, Common::NoInfoTag(32952));
  }
  return false;
}

bool MProcess::StartLocked(const std::vector<std::string>& args, const std::string& text) {
  // A child still held is not lost: it is reaped once it ends.
  const pid_t held = ProcessInfo.ProcessId.exchange(0);
  if (held != 0 && !plat::ReapChild(held)) formerPids_.push_back(held);
  args_ = args;
  Params = Text(text);

  const std::string path = Common::ProgramPath(Path);
  const std::string commandLine = LoggedCommandLine(std::string(Path.View()), args);
  Common::Log(3, StringEx("EVENT, start ") + Text(commandLine) + Tag(1101));

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = 0;
  // Helpers run without a window: a desktop program of ours started here stays headless.
  const int rc = plat::SpawnProcess(path, argv, WorkingFolder(), &pid, /*noWindow=*/true);
  if (rc == 0) {
    ProcessInfo.ProcessId.store(pid);
    Common::Log(2, StringEx("EVENT, process started ") + Name + Tag(1102));
    StartedByUs.store(true);
    return true;
  }
  Common::Log(1, StringEx("ERROR, cannot start the forwarder: ") + Text(ErrorText(rc)) + " " +
                     Text(commandLine) + Tag(1103));
  return false;
}

bool MProcess::Stop(int wait) {
  try {
    std::lock_guard<std::recursive_mutex> g(opLock_);
    StopLocked(wait);
  } catch (const std::exception& ex) {
    Common::LogCatch(32953, 0, ex.what(), "Common", __LINE__, Common::NoInfoTag(32953));
  } catch (...) {
    Common::LogExternCatch(32954, 0, Common::NoInfoTag(32954));
  }
  return true;
}

void MProcess::StopLocked(int wait) {
  const uint32_t waitMs = wait > 0 ? static_cast<uint32_t>(wait) : 0;
  const pid_t pid = ProcessInfo.ProcessId.exchange(0);
  // Our own child: the pid stays ours until we reap it, so the signal cannot miss.
  if (pid != 0) plat::StopChild(pid, waitMs);
  // A stale helper of an earlier run: only a process of exactly this executable and uid.
  if (CanKill()) Common::KillProcesses(Path, waitMs);
  for (pid_t former : formerPids_) plat::StopChild(former, waitMs);
  formerPids_.clear();
  StartedByUs.store(false);
}

bool MProcess::ChildEnded() {
  std::lock_guard<std::recursive_mutex> g(opLock_);
  const pid_t pid = ProcessInfo.ProcessId.load();
  if (pid == 0 || !plat::ReapChild(pid)) return false;
  ProcessInfo.ProcessId.store(0);
  return true;
}

void MProcess::Check() {
  try {
    std::lock_guard<std::recursive_mutex> g(opLock_);
    if (StopRequested.load(std::memory_order_relaxed)) return;
    ReapEnded();

    bool foundRunning = false;
    if (!Common::IsProcessRunning(Path)) {
      const int n = HelperRestartCounter.fetch_add(1) + 1;
      Common::Log(2, StringEx("WARNING,process ") + Name + " not found. rst. (" + IntToStringEx(n) +
                         ")" + Tag(1104));
    } else {
      const pid_t pid = ProcessInfo.ProcessId.load();
      if (pid == 0) return;
      const uint32_t kb = Common::ProcessWorkingSetKb(pid);
      if (kb <= g_workingSetLimitKb.load()) return;
      foundRunning = true;
      const int n = HelperRestartCounter.fetch_add(1) + 1;
      Common::Log(2, StringEx("WARNING,too high memory utilization for ") + Name + " (" +
                         UIntToStringEx(kb / 1024) + " MB). rst. (" + IntToStringEx(n) + ")" +
                         Tag(1105));
    }

    const uint32_t now = plat::Tick();
    const uint32_t last = LastRestartTick.load();
    const bool ours = StartedByUs.load();
    uint32_t count = RestartCount.load();
    if (ours && count > 0) {
      if (now - last > kAgeToZeroMs)
        count = 0;
      else if (now - last > kAgeOneStepMs)
        count -= 1;
    }
    uint64_t wait = BackoffMs(count);
    if (!ours) {
      // A child that we did not start (or whose start failed) is retried at most hourly.
      if (count < 1) count = 1;
      wait *= 2;
      if (wait < kForeignMinWaitMs) wait = kForeignMinWaitMs;
    }
    RestartCount.store(count);
    if (wait > 0 && last != 0 && static_cast<uint64_t>(now - last) <= wait) {
      Common::Log(2, StringEx("EVENT,rst skipped ") + Text(std::to_string(wait)) + " " +
                         UIntToStringEx(last) + " " + UIntToStringEx(now - last) + Tag(1106));
      return;
    }

    RestartCount.store(count + 1);
    LastRestartTick.store(now != 0 ? now : 1);
    if (CanKill()) {
      StopLocked(kCheckStopWaitMs);
      if (foundRunning) Common::SleepInterruptible(kAfterStopPauseMs);
    }
    const std::vector<std::string> args = args_;
    StartLocked(args, std::string(Params.View()));
  } catch (const std::exception& ex) {
    Common::LogCatch(32955, 0, ex.what(), "Common", __LINE__, Common::NoInfoTag(32955));
  } catch (...) {
    Common::LogExternCatch(32956, 0, Common::NoInfoTag(32956));
  }
}
