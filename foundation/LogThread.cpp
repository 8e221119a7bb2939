#include "foundation/LogThread.h"

#include <chrono>

#include "foundation/Common.h"
#include "foundation/MyMutex.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace {

// Number for the thread name "log<N>"; incremented before use.
std::atomic<int> g_logThreadCounter{0};

constexpr int kLockLimit = 40000;
constexpr int kLockSite = 0;
// The recent list is emptied when it holds more than this many lines.
constexpr size_t kRecentLimit = 30;
constexpr uint32_t kNoticeIntervalMs = 60000;

// Real sleeps: the log thread must not drive an installed fake clock.
void RealSleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Whether a queue of c pending lines is full for a line of this level.
bool QueueFullFor(int level, int64_t c, int64_t maxQueue) {
  if (level <= 1) return c >= maxQueue;
  if (level <= 3) return 3 * c >= 2 * maxQueue;  // 1.5 x c
  if (level <= 5) return 2 * c >= maxQueue;
  return 4 * c >= maxQueue;
}

}  // namespace

LogThread::LogThread() : lock_(std::make_unique<MyMutex>(StringEx("logmutex"))) {
  pending_.reserve(64);
  thread_ = std::thread([this] { Execute(); });
}

LogThread::~LogThread() {
  Stop();
  // The body ends on the stop flag within one sleep or one batch write.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void LogThread::Stop() {
  stop_.store(true);
  wake_.Wake();
}

void LogThread::IdleWait() {
  // 8 ms sleeps while lines keep coming, so that they gather into batches; after 24 ms
  // without a line, one wait of up to a second that the next line ends at once.
  if (++idlePasses_ <= 3) {
    RealSleepMs(8);
    return;
  }
  wake_.WaitFor(std::chrono::milliseconds(1000),
                [this] { return pendingCount_.load() > 0 || stop_.load(); });
}

void LogThread::Add(StringEx text, int level) {
  try {
    if (text.IsEmpty() || stop_.load(std::memory_order_relaxed) ||
        AppTerminating.load(std::memory_order_relaxed))
      return;
    std::string line(text.View());
    const int64_t c = pendingCount_.load(std::memory_order_relaxed);
    const Common::SettingCells& cfg = Cmn().Settings;
    const int64_t quarter = cfg.LogQueueQuarter.load(std::memory_order_relaxed);
    if (c >= quarter) {
      const int64_t maxQueue = cfg.maxlogqueue.load(std::memory_order_relaxed);
      if (QueueFullFor(level, c, maxQueue)) {
        if (LogQueueFull.load(std::memory_order_relaxed)) return;
        LogQueueFull.store(true, std::memory_order_relaxed);
        const uint32_t now = plat::Tick();
        const uint32_t last = LogQueueFullNoticeTick.load(std::memory_order_relaxed);
        if (last != 0 && now - last <= kNoticeIntervalMs) return;
        // 0 means "never": a notice at tick 0 is stamped 1.
        LogQueueFullNoticeTick.store(now != 0 ? now : 1, std::memory_order_relaxed);
        if (level <= 1) {
          line += "\r\n";
          line += kLogQueueFullNotice;
          level = 2;
        } else {
          line.assign(kLogQueueFullNotice);
        }
      } else {
        LogQueueFull.store(false, std::memory_order_relaxed);
      }
    }
    std::string stamped;
    if (level <= 1) {
      stamped = "[";
      stamped += Common::FormatTime(Common::Now()).View();
      stamped += "] ";
      stamped += line;
    }
    {
      MyMutex::Guard guard(*lock_, kLockSite, kLockLimit);
      pending_.push_back(std::move(line));
      pendingCount_.store(static_cast<int>(pending_.size()));
      if (level <= 1) {
        if (recent_.size() > kRecentLimit) recent_.clear();
        recent_.push_back(std::move(stamped));
      }
    }
    wake_.Wake();
  } catch (...) {
    // The logger is the reporting path: a failed line is lost.
  }
}

StringEx LogThread::TakeRecent() {
  StringEx out;
  try {
    std::string text;
    {
      MyMutex::Guard guard(*lock_, kLockSite, kLockLimit);
      for (const std::string& l : recent_) {
        text += l;
        text += "\r\n";
      }
      recent_.clear();
    }
    out = std::string_view(text);
  } catch (...) {
  }
  return out;
}

std::vector<std::string> LogThread::RecentLines() {
  try {
    MyMutex::Guard guard(*lock_, kLockSite, kLockLimit);
    return recent_;
  } catch (...) {
    return {};
  }
}

bool LogThread::Join(uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!finished_.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    RealSleepMs(1);
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return true;
}

bool LogThread::WaitIdle(uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      MyMutex::Guard guard(*lock_, kLockSite, kLockLimit);
      if (pending_.empty() && !inBatch_) return true;
    }
    if (finished_.load() || std::chrono::steady_clock::now() >= deadline) return false;
    RealSleepMs(1);
  }
}

#ifdef QEN_TEST_BUILD
void LogThread::PauseForTests(bool paused) {
  if (!paused) {
    paused_.store(false);
    return;
  }
  pauseAck_.store(false);
  paused_.store(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pauseAck_.load() && !finished_.load() && std::chrono::steady_clock::now() < deadline)
    RealSleepMs(1);
}
#endif

void LogThread::Execute() {
  try {
    Common::InitCom();
    const int n = g_logThreadCounter.fetch_add(1) + 1;
    Common::RegisterThread(this, StringEx("log") + IntToStringEx(n));
    plat::SetThreadPriority(plat::ThreadPriority::Lower);

    // StopRequested does not end the loop: the orderly stop's own lines are still written
    // (Common::StopLogging waits for them, then stops the thread).
    while (!stop_.load()) {
      if (paused_.load()) {
        pauseAck_.store(true);
        RealSleepMs(1);
        continue;
      }
      pauseAck_.store(false);
      if (pendingCount_.load(std::memory_order_relaxed) == 0) {
        IdleWait();
        continue;
      }
      idlePasses_ = 0;
      {
        MyMutex::Guard guard(*lock_, kLockSite, kLockLimit);
        if (!pending_.empty()) {
          if (toWrite_.empty()) {
            toWrite_.swap(pending_);
          } else {
            for (std::string& l : pending_) toWrite_.push_back(std::move(l));
            pending_.clear();
          }
          pendingCount_.store(0, std::memory_order_relaxed);
          inBatch_ = true;
        }
      }
      if (AppTerminating.load()) break;
      try {
        Common::ApplyLogFileRequests();
        if (Cmn().Settings.loginsertdt.load(std::memory_order_relaxed) == 1) {
          toWrite_.emplace_back();
          std::string timeLine = "[";
          timeLine += Common::FormatTime(Common::Now()).View();
          timeLine += "]\r\n";
          Common::WriteLogFile(timeLine);
        }
        size_t total = 0;
        for (const std::string& l : toWrite_) total += l.size() + 2;
        std::string batch;
        batch.reserve(total);
        for (const std::string& l : toWrite_) {
          batch += l;
          batch += "\r\n";
        }
        Common::WriteLogFile(batch);
      } catch (...) {
        // A failed batch is lost.
      }
      toWrite_.clear();
      {
        MyMutex::Guard guard(*lock_, kLockSite, kLockLimit);
        inBatch_ = false;
      }
    }

    // Outlive the other threads' last calls during the shutdown.
    for (int i = 0; i < 10000 && !stop_.load() && !AppTerminating.load(); ++i) RealSleepMs(10);
    Cleanup();
  } catch (...) {
  }
  finished_.store(true);
}

void LogThread::Cleanup() {
  if (cleanedUp_.exchange(true)) return;
  try {
    // The lists stay allocated (they live as long as the object); only their content goes.
    MyMutex::Guard guard(*lock_, kLockSite, kLockLimit);
    pending_.clear();
    pendingCount_.store(0, std::memory_order_relaxed);
    inBatch_ = false;
  } catch (...) {
  }
  toWrite_.clear();
}
