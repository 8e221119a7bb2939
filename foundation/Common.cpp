/*
 * Holds the process-wide state reached through Cmn(): the traffic counters with their tick
 * windows, and the log pipeline. Log and LogVerbose filter text by level and queue it on the
 * LogThread. WriteLogFile feeds the desktop mirror and opens, rotates and closes the log file
 * lazily through ApplyLogFileRequests. Init must run first and creates the log thread once;
 * StopLogging drains and ends logging, and DoShutdown then closes the file itself or hands the
 * close to the log thread. Time values are day-count doubles from 1899-12-30, converted to and
 * from calendar text.
 */
#include "foundation/Common.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/LogThread.h"
#include "foundation/MD5.h"
#include "foundation/MyMutex.h"
#include "foundation/TTListEx.h"
#include "foundation/ThreadData.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

// StopRequested marks that an orderly stop has begun. AppTerminating, set later by StopLogging,
// blocks every further write to the mirror and the log file.
std::atomic<bool> StopRequested{false};
std::atomic<bool> AppTerminating{false};
// Set by the first Init so that the log thread is created only once; ResetForTests clears it.
std::atomic<bool> LogThreadCreated{false};
std::atomic<bool> SelfRestartRunning{false};
std::atomic<bool> LogQueueFull{false};
std::atomic<uint32_t> LogQueueFullNoticeTick{0};
std::atomic<int32_t> HelperRestartCounter{0};
std::atomic<int32_t> LastOp{0};
std::atomic<int> ForwarderIndex{0};
std::atomic<LMThread*> CurrentMainThread{nullptr};

namespace {

// In CountAllTime, a count above this limit starts over at 0 with a new start tick.
constexpr uint32_t kAllTimeLimit = 4194967295u;
constexpr uint32_t kTenMinutesMs = 600000;
// A log file found larger than this after a write is closed, so the next write opens a new file
// with a new timestamp in its name.
constexpr off_t kMaxLogFileSize = 2147483648LL;
// Most lines the desktop mirror holds until TakeMirroredLines empties it; later lines are not
// mirrored.
constexpr int kMirrorLimit = 1000;
// Longest wait of the orderly stop for the queued log lines to reach the file.
constexpr uint32_t kStopDrainMs = 2000;
constexpr int64_t kMsPerDay = 86400000;
// 1970-01-01 as a day count from 1899-12-30.
constexpr int64_t kUnixEpochDay = 25569;

std::atomic<bool> g_mirrorEnabled{false};
// Test clock: when set, Now returns its value instead of the real local time.
std::atomic<Common::DateTime (*)()> g_nowOverride{nullptr};
std::mutex g_folderLock;
std::string g_folderOverride;  // guarded by g_folderLock

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Months are shifted so that March starts the year. Example: 1970-01-01 gives y 1969, era 4, yoe
  // 369, doy 306 and doe 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil: day 0 gives 1970-01-01, and -25569 gives 1899-12-30.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Loops until every byte is written, since write may write only part. An interrupted write is
// retried; any other error returns false with the rest unwritten.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

#ifdef QEN_TEST_BUILD
std::string WithSlash(std::string folder) {
  // Adds a trailing slash so that a folder and a file name can be joined directly; an empty folder
  // stays empty.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}
#endif

}  // namespace

Common& Cmn() {
  // Allocated once and never deleted, so the instance stays valid for threads that outlive static
  // destruction.
  static Common* instance = new Common();
  return *instance;
}

Common::Common()
    : StartTick(plat::Tick()),
      LastAnswerTick(StartTick.load()),
      LastGoodAnswerTick(StartTick.load()),
      ServiceName("qensrv") {
  try {
    // The first registry. ResetForTests adds more, and registries_ keeps each one allocated.
    registries_.push_back(std::make_unique<TTListEx>());
    ThreadRegistry.store(registries_.back().get());
  } catch (...) {
    // The object stays usable without a registry.
  }
}

// DoShutdown runs at most once between Inits, so destruction after an explicit Shutdown does
// nothing.
Common::~Common() { DoShutdown(); }

// ---------------------------------------------------------------------------------------------
// Life cycle

void Common::Init() {
  Common& c = Cmn();
  try {
    c.ShutdownDone.store(false);
    // Wall time is mixed with the thread id so that two starts in the same second seed rand
    // differently.
    std::srand(static_cast<unsigned>(std::time(nullptr)) + static_cast<unsigned>(plat::GetTid()));
    const uint32_t now = plat::Tick();
    // Every window start tick is set to now, so all ten-minute and all-time windows begin at this
    // Init.
    for (std::atomic<uint32_t>* t :
         {&c.LastEvaluationTick, &c.LastAnswerTick, &c.LastGoodAnswerTick, &c.InitTick,
          &c.PacketsAllStart, &c.PacketsLastStart, &c.ClientPacketsLastStart, &c.StartTick,
          &c.CallsAllStart, &c.CallsLastStart, &c.RegsAllStart, &c.RegsLastStart, &c.BytesLastStart,
          &c.BytesAllStart, &c.CountersResetTick})
      t->store(now, std::memory_order_relaxed);
    for (std::atomic<uint32_t>* v :
         {&c.PacketsAllCount,  &c.PacketsLastCount,  &c.ClientPacketsLastCount,
          &c.TotalCallSeconds, &c.ActiveCalls,       &c.ConnectedCalls,
          &c.CallsAllCount,    &c.CallsFinished,     &c.CallsLastCount,
          &c.RegsAllCount,     &c.RegsLastCount,     &c.BytesLastMain,
          &c.BytesLastGlobal,  &c.BytesLastMainData, &c.BytesAllMain,
          &c.BytesAllGlobal,   &c.Overflows,         &c.Errors,
          &c.Blocks,           &c.TransactionsMade})
      v->store(0, std::memory_order_relaxed);
    for (std::atomic<uint32_t>& m : c.MessageCounts) m.store(0, std::memory_order_relaxed);
    c.MemoryMb.store(0, std::memory_order_relaxed);
    c.StartTime.store(Now());
    // Only the first Init creates the log thread; a later Init only resets counters and times.
    if (!LogThreadCreated.exchange(true)) {
      // The mirror exists only when EnableLogMirror ran before this first Init. The atomic
      // pointers publish it to WriteLogFile and TakeMirroredLines.
      if (g_mirrorEnabled.load() && !c.mirrorLines_) {
        c.mirrorLines_ = std::make_unique<std::vector<std::string>>();
        c.mirrorLock_ = std::make_unique<MyMutex>(StringEx("formlogsmutex"));
        c.FormLogLines.store(c.mirrorLines_.get());
        c.FormLogsMutex.store(c.mirrorLock_.get());
      }
      c.logThread_ = std::make_unique<LogThread>();
      c.LogWriter.store(c.logThread_.get());
    }
  } catch (...) {
  }
}

void Common::StopLogging() {
  Common& c = Cmn();
  try {
    StopRequested.store(true);
    // No new line from here on; what is queued still reaches the file (bounded), so that an
    // orderly stop ends its log with its own lines.
    LogThread* w = c.LogWriter.exchange(nullptr);
    // Taking the writer first makes Log drop every new line. The wait of at most kStopDrainMs lets
    // queued lines reach the file before AppTerminating blocks writes.
    if (w) (void)w->WaitIdle(kStopDrainMs);
    AppTerminating.store(true);
    // The log thread is stopped last, after the drain and after writes are blocked.
    if (w) w->Stop();
  } catch (...) {
  }
}

void Common::Shutdown() { Cmn().DoShutdown(); }

void Common::DoShutdown() {
  Common& c = *this;
  // exchange makes a second call return at once; Init clears the flag again.
  if (c.ShutdownDone.exchange(true)) return;
  try {
    // The own-address list is process-wide: only the process instance drops it.
    if (this == &Cmn()) ClearOwnAddresses();
    // The registry list and its entries stay allocated: a late thread may still read them.
    c.ThreadRegistry.store(nullptr);
    // Only the log thread closes the log file while it runs; once it has ended nobody
    // writes, and the file can be closed here.
    if (!c.logThread_) {
      // No log thread was ever made, so nothing else holds the file.
      c.CloseLogFileNow();
    } else if (c.LogWriter.load() == nullptr && c.logThread_->Join(2000)) {
      c.CloseLogFileNow();
    } else {
      // Otherwise the running log thread is asked to close the file: ApplyLogFileRequests acts on
      // this flag at the next write.
      c.logCloseRequested_.store(true);
    }
    // The lock registry is never freed (locks are still destroyed after this point).
  } catch (...) {
  }
}

void Common::RegisterThread(void* thread, StringEx name) {
  Common& c = Cmn();
  try {
    TTListEx* reg = c.ThreadRegistry.load();
    if (!reg) return;
    // registryEntries_ owns the entry, and nothing here frees it. The registry gets only the raw
    // pointer, so a reader never sees a freed entry. After DoShutdown the registry is null and
    // nothing is recorded.
    auto entry = std::make_unique<ThreadData>(thread, pthread_self(), plat::GetTid(), name);
    ThreadData* raw = entry.get();
    {
      std::lock_guard<std::mutex> g(c.registryLock_);
      c.registryEntries_.push_back(std::move(entry));
    }
    reg->Add(raw);
    plat::SetThreadName(name.c_str());
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------------------------
// Logging front end

void Common::Log(int level, StringEx text) {
  try {
    const int logLevel = Cmn().Settings.loglevel;
    // Lines above the configured level are dropped before any other work; for example, loglevel 2
    // drops Log(3, ...).
    if (level > logLevel) return;
    // An empty text is never queued, not even as a bare "IMPORTANT," mark.
    if (text.IsEmpty()) return;
    LogThread* w = Cmn().LogWriter.load(std::memory_order_acquire);
    // Null before Init and after StopLogging, so the line is dropped.
    if (!w) return;
    // Example: with loglevel 3, Log(1, "x") queues "IMPORTANT,x". With loglevel 1, only lines of
    // level 1 or lower pass, and none gets the mark.
    if (level <= 1 && logLevel > 1) text = StringEx("IMPORTANT,") + text;
    w->Add(std::move(text), level);
  } catch (...) {
  }
}

void Common::LogVerbose(StringEx text) {
  try {
    const SettingCells& cfg = Cmn().Settings;
    // Verbose lines need loglevel 3 or more and are always queued at level 3.
    if (static_cast<int>(cfg.loglevel) < 3) return;
    LogThread* w = Cmn().LogWriter.load(std::memory_order_acquire);
    if (!w) return;
    // With loginsertdt 2 the line gets a "[time] " prefix from FormatTime.
    if (static_cast<int>(cfg.loginsertdt) == 2)
      text = StringEx("[") + FormatTime(Now()) + "] " + text;
    w->Add(std::move(text), 3);
  } catch (...) {
  }
}

void Common::ApplyLogFileRequests() {
  Common& c = Cmn();
  // A pending close is done first, so a requested close or rotation takes effect before this
  // write.
  if (c.logCloseRequested_.exchange(false)) c.CloseLogFileNow();
  // Once logging has ended not even a new file's banner reaches the disk.
  if (c.LogFile.load() != -1 || AppTerminating.load()) return;
  // Each new file gets a fresh timestamped name. The path is stored before the open, so
  // GetLogFilePath shows it even when the open fails.
  const StringEx path = BuildLogFilePath();
  {
    std::lock_guard<std::mutex> g(c.logPathLock_);
    c.logFilePath_ = path;
  }
  // O_APPEND keeps each write at the end of the file; mode 0640 gives other users no access.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return;
  // A shared lock marks the file as in use: the old-log deletion skips it.
  (void)::flock(fd, LOCK_SH | LOCK_NB);
  // Every newly opened file starts with the banner, including one reopened after a size close.
  WriteAll(fd, kLogBanner.data(), kLogBanner.size());
  // The descriptor is published only after the banner is written.
  c.LogFile.store(fd);
}

void Common::CloseLogFileNow() {
  // exchange ensures that two closes close the descriptor only once. The lock is dropped before
  // the close.
  const int fd = LogFile.exchange(-1);
  if (fd != -1) {
    (void)::flock(fd, LOCK_UN);
    ::close(fd);
  }
}

void Common::WriteLogFile(std::string_view text) {
  // Once StopLogging has blocked writes, neither the mirror nor the file gets text.
  if (AppTerminating.load()) return;
  Common& c = Cmn();
  try {
    std::vector<std::string>* lines = c.FormLogLines.load();
    MyMutex* mirrorLock = c.FormLogsMutex.load();
    // Mirroring stops at kMirrorLimit lines until the window takes them. The count is read outside
    // the lock; the vector is touched only under it.
    if (lines && mirrorLock && c.mirrorCount_.load() < kMirrorLimit) {
      MyMutex::Guard g(*mirrorLock, 0);
      lines->emplace_back(text);
      c.mirrorCount_.store(static_cast<int>(lines->size()));
    }
  } catch (...) {
  }
  try {
    // Opens a new file as needed, or finishes a requested close, before writing.
    ApplyLogFileRequests();
    const int fd = c.LogFile.load();
    if (fd == -1) return;  // could not open: this text is lost, the next write tries again
    WriteAll(fd, text.data(), text.size());
    // The size is checked only when CheckLogSize was set, and the check consumes the flag. A file
    // over kMaxLogFileSize is closed after this text, which it still holds.
    if (c.CheckLogSize.exchange(false)) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && st.st_size > kMaxLogFileSize) c.CloseLogFileNow();
    }
  } catch (...) {
  }
}

bool Common::RequestLogFileClose() {
  Common& c = Cmn();
  // Returns false when no file is open. Otherwise the close happens at the next write.
  if (c.LogFile.load() == -1) return false;
  c.logCloseRequested_.store(true);
  return true;
}

StringEx Common::GetLogFilePath() {
  Common& c = Cmn();
  std::lock_guard<std::mutex> g(c.logPathLock_);
  return c.logFilePath_;
}

// ---------------------------------------------------------------------------------------------
// Exception lines

StringEx Common::CatchText(int catchId, int step, std::string_view message, std::string_view unit,
                           int line, const StringEx& tag) {
  // Example: CatchText(5, 0, "m", "U", 10, tag) gives "ERROR, catch id: 5, lastoop: 0, (msg): m at
  // file: U line: 10 ", then the text of LastErrorText(99999), then " [objinfo: ", the tag and
  // "]".
  std::string s = "ERROR, catch id: " + std::to_string(catchId) +
                  ", lastoop: " + std::to_string(step) + ", (msg): ";
  s += message;
  s += " at file: ";
  s += unit;
  s += " line: " + std::to_string(line) + " ";
  s += LastErrorText(99999).View();
  s += " [objinfo: ";
  s += tag.View();
  s += "]";
  return StringEx(std::string_view(s));
}

StringEx Common::ExternCatchText(int catchId, int step, const StringEx& tag) {
  std::string s = "ERROR, extern catch id: " + std::to_string(catchId) +
                  ", lastoop: " + std::to_string(step) + " [objinfo: ";
  s += tag.View();
  s += "]";
  return StringEx(std::string_view(s));
}

void Common::LogCatch(int catchId, int step, std::string_view message, std::string_view unit,
                      int line, const StringEx& tag) {
  try {
    // Catch lines are level 1, so they pass any loglevel of 1 or more and get the IMPORTANT mark
    // when loglevel is above 1.
    Log(1, CatchText(catchId, step, message, unit, line, tag));
  } catch (...) {
  }
}

void Common::LogExternCatch(int catchId, int step, const StringEx& tag) {
  try {
    Log(1, ExternCatchText(catchId, step, tag));
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------------------------
// Time texts

Common::DateTime Common::MakeDateTime(int year, int month, int day, int hour, int minute,
                                      int second, int millisecond) {
  // Example: 1970-01-01 12:00:00.000 gives 0 + 25569 days and 43200000 ms, so the result is
  // 25569.5.
  const int64_t days = DaysFromCivil(year, month, day) + kUnixEpochDay;
  const int64_t ms =
      ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
  return static_cast<double>(days) + static_cast<double>(ms) / static_cast<double>(kMsPerDay);
}

Common::DateTime Common::Now() {
  // A test clock, when set, replaces the real time.
  if (DateTime(*fn)() = g_nowOverride.load()) return fn();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm lt{};
  localtime_r(&ts.tv_sec, &lt);
  // Local time, with milliseconds truncated from the nanoseconds.
  return MakeDateTime(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                      lt.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

StringEx Common::FormatTime(DateTime value, bool withMs) {
  try {
    // A non-finite value, or one beyond 3.0e6 days in either direction, is formatted as 0, that is
    // 1899/12/30 00:00:00.
    if (!std::isfinite(value) || std::fabs(value) > 3.0e6) value = 0;
    const int64_t total = std::llround(value * static_cast<double>(kMsPerDay));
    int64_t day = total / kMsPerDay;
    int64_t ms = total % kMsPerDay;
    // Integer division truncates toward zero, so a negative value borrows a day. For -0.25, total
    // is -21600000, giving day 0 and ms -21600000; after the borrow ms is 64800000 and day is -1,
    // printed as 1899/12/29 18:00:00.
    if (ms < 0) {
      ms += kMsPerDay;
      --day;
    }
    int64_t y = 0;
    int m = 0, d = 0;
    // The day count starts at 1899-12-30, while CivilFromDays counts from 1970-01-01.
    CivilFromDays(day - kUnixEpochDay, y, m, d);
    const int hh = static_cast<int>(ms / 3600000);
    const int mi = static_cast<int>(ms / 60000 % 60);
    const int ss = static_cast<int>(ms / 1000 % 60);
    const int mss = static_cast<int>(ms % 1000);
    char buf[64];
    if (withMs)
      std::snprintf(buf, sizeof buf, "%lld/%02d/%02d %02d:%02d:%02d,%03d",
                    static_cast<long long>(y), m, d, hh, mi, ss, mss);
    else
      std::snprintf(buf, sizeof buf, "%lld/%02d/%02d %02d:%02d:%02d", static_cast<long long>(y), m,
                    d, hh, mi, ss);
    return StringEx(buf);
  } catch (...) {
    return StringEx();
  }
}

StringEx Common::FileTimestamp() {
  StringEx s = FormatTime(Now());
  // Separators become underscores so that the text can sit in a file name: "Y/MM/DD hh:mm:ss"
  // becomes "Y_MM_DD_hh_mm_ss".
  for (int i = 0; i < s.Length(); ++i) {
    char& ch = s.data[i];
    if (ch == '/' || ch == '\\' || ch == ':' || ch == '-' || ch == ' ') ch = '_';
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Files

StringEx Common::ProgramFolder() {
#ifdef QEN_TEST_BUILD
  {
    // Test builds first use the folder set by SetProgramFolderForTests, then QEN_PROGRAM_DIR.
    std::lock_guard<std::mutex> g(g_folderLock);
    if (!g_folderOverride.empty()) return StringEx(std::string_view(g_folderOverride));
  }
  if (const char* env = std::getenv("QEN_PROGRAM_DIR"); env && *env)
    return StringEx(std::string_view(WithSlash(env)));
#endif
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so its byte count gives the length; one byte of the buffer
  // is left spare.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // An unreadable link, or a path with no slash, falls back to the current folder.
  if (n <= 0) return StringEx("./");
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return StringEx("./");
  // The result keeps the trailing slash, so a file name can be appended directly.
  return StringEx(std::string_view(path).substr(0, slash + 1));
}

StringEx Common::BuildLogFilePath() {
  std::string name(ProgramFolder().View());
  const int fwd = ForwarderIndex;
  // Example: ForwarderIndex 3 gives "<folder>qenfwd3_3_<timestamp>_qen_log.dat", and 0 or less
  // gives "<folder>qen_<timestamp>_qen_log.dat". Both end in the "*_qen_log.dat" pattern that the
  // old-log deletion matches.
  if (fwd > 0) {
    const std::string n = std::to_string(fwd);
    name += "qenfwd" + n + "_" + n + "_";
  } else {
    name += "qen_";
  }
  name += FileTimestamp().View();
  name += "_qen_log.dat";
  return StringEx(std::string_view(name));
}

// ---------------------------------------------------------------------------------------------
// Digest

StringEx Common::Md5Hex(StringEx text) {
  try {
    MD5 md5;
    md5.Update(text.c_str(), static_cast<size_t>(text.Length()));
    // An exception while hashing yields an empty text.
    return md5.HexDigest();
  } catch (...) {
    return StringEx();
  }
}

// ---------------------------------------------------------------------------------------------
// Counter windows

void Common::CountAllTime(std::atomic<uint32_t>& start, std::atomic<uint32_t>& count) {
  // fetch_add returns the old value, so c is the new count. Above kAllTimeLimit the count starts
  // over at 0 with a new start tick.
  const uint32_t c = count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (c > kAllTimeLimit) {
    count.store(0, std::memory_order_relaxed);
    start.store(plat::Tick(), std::memory_order_relaxed);
  }
}

void Common::CountTenMinutes(std::atomic<uint32_t>& start, std::atomic<uint32_t>& count) {
  const uint32_t now = plat::Tick();
  count.fetch_add(1, std::memory_order_relaxed);
  // Unsigned subtraction gives the right age across a tick wraparound. When the window is older
  // than ten minutes, the count, including this call's increment, goes back to 0 and a new window
  // starts now.
  if (now - start.load(std::memory_order_relaxed) > kTenMinutesMs) {
    count.store(0, std::memory_order_relaxed);
    start.store(now, std::memory_order_relaxed);
  }
}

void Common::CountPacket() {
  Common& c = Cmn();
  CountAllTime(c.PacketsAllStart, c.PacketsAllCount);
  CountTenMinutes(c.PacketsLastStart, c.PacketsLastCount);
}

void Common::DecrementNotBelowZero(std::atomic<uint32_t>& value) {
  uint32_t v = value.load(std::memory_order_relaxed);
  // On a failed exchange v is reloaded and the loop retries. At 0 the loop stops, so the value
  // never wraps below zero.
  while (v > 0 && !value.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
  }
}

// ---------------------------------------------------------------------------------------------
// Desktop log mirror

void Common::EnableLogMirror() { g_mirrorEnabled.store(true); }

bool Common::TakeMirroredLines(std::vector<std::string>& into) {
  Common& c = Cmn();
  try {
    std::vector<std::string>* lines = c.FormLogLines.load();
    MyMutex* lock = c.FormLogsMutex.load();
    // Returns false with nothing moved when mirroring is off or no line is waiting; the count is
    // checked before the lock is taken.
    if (!lines || !lock || c.mirrorCount_.load() == 0) return false;
    MyMutex::Guard g(*lock, 0);
    // Lines are moved out and appended to into. The list and its count are then emptied so that
    // WriteLogFile can mirror again.
    for (std::string& l : *lines) into.push_back(std::move(l));
    lines->clear();
    c.mirrorCount_.store(0);
    return true;
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Test seams

namespace {
std::mutex g_seamsLock;
std::vector<std::string> g_programSeams;  // guarded by g_seamsLock
}  // namespace

void Common::AddProgramSeam(const std::string& text) {
  // Outside test builds, seams are neither kept nor reported.
  if (!IsTestBuild()) return;
  std::lock_guard<std::mutex> g(g_seamsLock);
  g_programSeams.push_back(text);
}

std::string Common::TestSeams() {
  if (!IsTestBuild()) return std::string();
  std::vector<std::string> seams;
  {
    std::lock_guard<std::mutex> g(g_seamsLock);
    seams = g_programSeams;
  }
  // The environment overrides that test builds read (program folder, tick offset, length of
  // a TCP bandwidth block, kernel buffer size of the TCP sockets).
  for (const char* name :
       {"QEN_PROGRAM_DIR", "QEN_TICK_OFFSET", "QEN_TCP_BLOCK_MS", "QEN_TCP_BUFFER_BYTES"}) {
    // Only variables set to a non-empty value are listed.
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      seams.push_back(std::string(name) + "=" + value);
    }
  }
  std::string text;
  for (const std::string& seam : seams) {
    if (!text.empty()) text += ", ";
    text += seam;
  }
  // Seams are joined with ", ". When there are none, the fixed text "none in effect" is returned.
  return text.empty() ? std::string("none in effect") : text;
}

#ifdef QEN_TEST_BUILD
void Common::SetProgramFolderForTests(const std::string& folder) {
  std::lock_guard<std::mutex> g(g_folderLock);
  g_folderOverride = WithSlash(folder);
}

void Common::SetNowForTests(DateTime (*now)()) { g_nowOverride.store(now); }

bool Common::FlushLogForTests(uint32_t timeoutMs) {
  LogThread* w = Cmn().LogWriter.load();
  return w ? w->WaitIdle(timeoutMs) : true;
}

void Common::ResetForTests() {
  Common& c = Cmn();
  // The writer is taken first so that no new line is queued while the thread stops.
  c.LogWriter.store(nullptr);
  if (c.logThread_) {
    c.logThread_->Stop();
    // A thread that does not end within 10000 ms is released and its object kept.
    if (c.logThread_->Join(10000))
      c.logThread_.reset();
    else
      (void)c.logThread_.release();  // a straggler keeps its object
  }
  c.CloseLogFileNow();
  c.logCloseRequested_.store(false);
  {
    std::lock_guard<std::mutex> g(c.logPathLock_);
    c.logFilePath_ = StringEx();
  }
  StopRequested.store(false);
  AppTerminating.store(false);
  LogThreadCreated.store(false);
  SelfRestartRunning.store(false);
  LogQueueFull.store(false);
  LogQueueFullNoticeTick.store(0);
  c.CheckLogSize.store(true);
  c.ShutdownDone.store(false);
  {
    std::lock_guard<std::mutex> g(c.registryLock_);
    // A fresh registry is added, while the old ones stay allocated in registries_ for any thread
    // still reading them.
    c.registries_.push_back(std::make_unique<TTListEx>());
    c.ThreadRegistry.store(c.registries_.back().get());
  }
  // The mirror lock exists whenever the line list does, since Init sets both together.
  if (std::vector<std::string>* lines = c.FormLogLines.load()) {
    MyMutex::Guard g(*c.FormLogsMutex.load(), 0);
    lines->clear();
    c.mirrorCount_.store(0);
  }
}
#endif
