// Worker supervision of a socket group: MSocketGroup::SuperviseWorkers keeps the group served.
// It starts a worker when none runs in the process, declares a worker stalled (marks it
// stopped and starts one replacement) when its last completion lies too far back in three
// cycles running, and later takes the stopped worker's entry out of the worker lists. A worker
// that ended by itself is replaced at once by one. So the count of serving workers stays what
// it was: supervision never multiplies it.
//
// Threads: group thread only, the one thread that changes the worker lists after the group's
// start. The records' LastActiveTick and Step are written by the workers; StoppedTick is
// written here and read by them.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "config/Config.h"
#include "foundation/Common.h"
#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"
#include "msocket/SockLog.h"

using socklog::Str;

namespace {

constexpr const char* kUnit = "MSocketGroup";

// Thresholds in ms of the 32-bit tick (differences taken unsigned).
constexpr uint32_t kStallAge = 30000;        // older than this counts as stalled in a cycle
constexpr uint32_t kStallAgeLimit = 900000;  // from this age on the cycle does not count
constexpr int32_t kStallCycles = 2;          // stalled in more cycles than this: stopped
constexpr uint32_t kRemoveAfter = 600000;    // a stopped entry leaves the lists after this
constexpr uint32_t kRemoveBefore = 6000000;  // ... and before this
constexpr int kReplacements = 1;

// The line of a supervision event, with the group's description; built only when written.
void Line(MSocketGroup* group, int level, const std::string& text) {
  socklog::Log(group, level, StringEx(std::string_view(text)), socklog::Gate::LevelOnly);
}

// "EVENT,worker thread<what> created with handle <handle> id <id>"
std::string StartedText(const char* what, const std::shared_ptr<TRecThreadData>& rec) {
  return std::string("EVENT,worker thread") + what + " created with handle " +
         std::to_string(rec->ThreadHandle.load()) + " id " + std::to_string(rec->ThreadId.load());
}

// The exception line of a supervision step (e null: the extern form).
void Caught(MSocketGroup* group, int id, int lineNo, const std::exception* e) {
  socklog::LogException(group, id, lineNo, e, kUnit);
}

}  // namespace

void MSocketGroup::SuperviseWorkers() {
  try {
    if (Stopping.load()) return;
    if (RunningWorkerCount.load() < 0) RunningWorkerCount.store(0);
    if (WorkersStarted.load() < 0) WorkersStarted.store(0);

    const int replaced = ReplaceEndedWorkers();
    // No worker runs in the whole process (and none was just started here).
    if (RunningWorkerCount.load() < 1 && replaced == 0) StartFirstWorker();

    // The walk reads the count before every index: replacements appended during it are
    // visited too.
    for (int64_t i = 0; i < static_cast<int64_t>(WorkerRecords.size()); ++i) {
      const std::shared_ptr<TRecThreadData> rec = WorkerRecords[static_cast<size_t>(i)];
      if (rec == nullptr) continue;
      const uint32_t now = Common::GetTick();
      const uint32_t stoppedTick = rec->StoppedTick.load();
      if (stoppedTick != 0) {
        if (RetireStoppedWorker(i, stoppedTick, now)) --i;  // the entry that moved into this place is next
        continue;
      }
      CheckWorkerStall(*rec, now);
    }
  } catch (const std::exception& e) {
    Caught(this, 31731, 5707, &e);
  } catch (...) {
    Caught(this, 31731, 5707, nullptr);
  }
}

int MSocketGroup::ReplaceEndedWorkers() {
  // Workers that ended by themselves while wanted: one worker takes each one's place now,
  // and its entry leaves.
  int replaced = 0;
  for (int64_t i = 0; i < static_cast<int64_t>(WorkerRecords.size()); ++i) {
    const std::shared_ptr<TRecThreadData> rec = WorkerRecords[static_cast<size_t>(i)];
    if (rec == nullptr || rec->StoppedTick.load() != 0) continue;
    const auto at = static_cast<size_t>(i);
    if (at >= WorkerHandles.size() || !WorkerHandles[at] || !WorkerHandles[at]->Finished()) continue;
    try {
      Line(this, 5, "EVENT,create new workerthreadF");
      std::shared_ptr<TRecThreadData> fresh = StartWorker();
      if (fresh != nullptr) {
        ++replaced;
        Line(this, 5, StartedText("F", fresh));
      } else {
        Line(this, 1, "ERROR,failed to create worker threadF");
      }
      Line(this, 5, "EVENT,delete old stopped recvthread");
      WorkerHandles[at].reset();  // joins the ended thread
      WorkerIds.erase(WorkerIds.begin() + i);
      WorkerHandles.erase(WorkerHandles.begin() + i);
      WorkerNames.erase(WorkerNames.begin() + i);
      WorkerRecords.erase(WorkerRecords.begin() + i);
      --i;
      WorkersStarted.fetch_sub(1);
    } catch (const std::exception& e) {
      Caught(this, 31734, 5699, &e);
    } catch (...) {
      Caught(this, 31734, 5699, nullptr);
    }
  }
  return replaced;
}

void MSocketGroup::StartFirstWorker() {
  try {
    Line(this, 5,
         "WARNING,create new workerthreadE " + std::to_string(RunningWorkerCount.load()) + " " +
             std::to_string(WorkersStarted.load()) + " " +
             std::to_string(LiveThreadRecords.load()));
    std::shared_ptr<TRecThreadData> rec = StartWorker();
    if (rec != nullptr) {
      Line(this, 5, StartedText("E", rec));
    } else {
      Line(this, 1, "ERROR,failed to create worker threadE");
    }
  } catch (const std::exception& e) {
    Caught(this, 31734, 5636, &e);
  } catch (...) {
    Caught(this, 31734, 5636, nullptr);
  }
}

bool MSocketGroup::RetireStoppedWorker(int64_t i, uint32_t stoppedTick, uint32_t now) {
  const uint32_t d = now - stoppedTick;
  if (d <= kRemoveAfter || d >= kRemoveBefore) return false;
  bool removed = false;
  Line(this, 5, "EVENT,delete old stopped recvthread");
  const auto at = static_cast<size_t>(i);
  try {
    // Dropping the handle joins a thread that has ended; one that still idles is left to end
    // by itself (it holds its record and its group).
    if (at < WorkerHandles.size()) WorkerHandles[at].reset();
  } catch (const std::exception& e) {
    Caught(this, 31732, 5649, &e);
  } catch (...) {
    Caught(this, 31732, 5649, nullptr);
  }
  try {
    if (at < WorkerIds.size()) WorkerIds.erase(WorkerIds.begin() + i);
    if (at < WorkerHandles.size()) WorkerHandles.erase(WorkerHandles.begin() + i);
    if (at < WorkerNames.size()) WorkerNames.erase(WorkerNames.begin() + i);
    if (at < WorkerRecords.size()) WorkerRecords.erase(WorkerRecords.begin() + i);
    removed = true;
  } catch (const std::exception& e) {
    Caught(this, 31733, 5657, &e);
  } catch (...) {
    Caught(this, 31733, 5657, nullptr);
  }
  WorkersStarted.fetch_sub(1);
  return removed;
}

void MSocketGroup::CheckWorkerStall(TRecThreadData& rec, uint32_t now) {
  const uint32_t lastActive = rec.LastActiveTick.load();
  if (lastActive == 0) return;  // not through its start yet
  const uint32_t d = now - lastActive;
  if (d <= kStallAge || d >= kStallAgeLimit) {
    if (rec.StallCount.load() > 0) rec.StallCount.store(0);
    return;
  }
  const int32_t stalls = rec.StallCount.fetch_add(1) + 1;
  if (stalls <= kStallCycles || WorkersStarted.load() >= MaxWorkers.load()) return;
  try {
    Line(this, 1,
         "ERROR,msocket recv thread stop detected (" + std::to_string(WorkersStarted.load()) +
             " " + std::to_string(d) + " " + std::to_string(rec.Step.load()) + ") " +
             Str(rec.Describe()));
    // 0 means "wanted": a stop at tick 0 is stamped 1.
    rec.StoppedTick.store(now != 0 ? now : 1);
    Line(this, 5, "EVENT,create new workerthreadF");
    for (int k = 0; k < kReplacements; ++k) {
      std::shared_ptr<TRecThreadData> fresh = StartWorker();
      if (fresh != nullptr) {
        Line(this, 5, StartedText("F", fresh));
      } else {
        Line(this, 1, "ERROR,failed to create worker threadF");
      }
    }
  } catch (const std::exception& e) {
    Caught(this, 31734, 5699, &e);
  } catch (...) {
    Caught(this, 31734, 5699, nullptr);
  }
}
