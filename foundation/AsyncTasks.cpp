/*
 * Runs one housekeeping pass per object on its own thread and keeps every launched object in a
 * process-wide list guarded by g_tasksLock. Launch joins and removes finished entries before
 * adding a new one. JoinAll splits one shared deadline across all entries at shutdown; any task
 * still running is detached and leaked, so its thread never loses its object. finished_, which
 * Execute sets last, signals the end of a pass, and Join polls it because std::thread has no timed
 * join.
 */
#include "foundation/AsyncTasks.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/Common.h"
#include "platform/Thread.h"

namespace {

std::mutex g_tasksLock;
// Guarded by g_tasksLock. Never destroyed: a task detached at shutdown keeps its object.
std::vector<std::unique_ptr<AsyncTasks>>& Tasks() {
  // Allocated and never deleted, so the list outlives static destruction while a detached task may
  // still run.
  static auto* tasks = new std::vector<std::unique_ptr<AsyncTasks>>();
  return *tasks;
}

void RealSleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

StringEx Tag(int n) { return StringEx(" [objinfo: ") + Common::NoInfoTag(n) + "]"; }

}  // namespace

AsyncTasks::AsyncTasks(int kind, int parameter) : TaskKind(kind), TaskParameter(parameter) {
  // Started in the body, after TaskKind, TaskParameter and finished_ are initialised, so Execute
  // sees complete members.
  thread_ = std::thread([this] { Execute(); });
}

AsyncTasks::~AsyncTasks() {
  if (thread_.joinable()) thread_.join();
}

bool AsyncTasks::Join(uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Polls every 2 ms. With timeoutMs 0, a finished task is joined at once and an unfinished one
  // returns false on the first check.
  while (!finished_.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    RealSleepMs(2);
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

void AsyncTasks::Execute() {
  try {
    plat::SetThreadPriority(plat::ThreadPriority::Lower);
    Common::InitCom();
    Common::Log(4, StringEx("EVENT,async task start ") + IntToStringEx(TaskKind) + Tag(1201));
    if (TaskKind == 1 || TaskKind == 2) {
      Common::DeleteOldFiles(Cmn().Settings.deloldlogfiles, 0, StringEx(), "*_qen_log.dat",
                             Common::ProgramFolder());
    }
    Common::Log(4, StringEx("EVENT,async task finished ") + IntToStringEx(TaskKind) + Tag(1202));
  } catch (const std::exception& ex) {
    Common::LogCatch(32961, 0, ex.what(), "AsyncTasks", __LINE__, Common::NoInfoTag(32961));
  } catch (...) {
    Common::LogExternCatch(32962, 0, Common::NoInfoTag(32962));
  }
  // Set after both catches, so every way out of the pass, thrown or not, marks the task finished.
  finished_.store(true);
}

void AsyncTasks::Launch(int kind, int parameter) {
  try {
    std::lock_guard<std::mutex> g(g_tasksLock);
    auto& tasks = Tasks();
    for (size_t i = 0; i < tasks.size();) {
      if (tasks[i]->Finished()) {
        // The task is already finished, so this join returns at once and the erased object's
        // destructor has nothing left to join.
        tasks[i]->Join(0);
        tasks.erase(tasks.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
    tasks.push_back(std::make_unique<AsyncTasks>(kind, parameter));
  } catch (const std::exception& ex) {
    Common::LogCatch(32963, 0, ex.what(), "AsyncTasks", __LINE__, Common::NoInfoTag(32963));
  } catch (...) {
    Common::LogExternCatch(32964, 0, Common::NoInfoTag(32964));
  }
}

bool AsyncTasks::JoinAll(uint32_t timeoutMs) {
  std::lock_guard<std::mutex> g(g_tasksLock);
  auto& tasks = Tasks();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool all = true;
  for (auto& task : tasks) {
    const auto now = std::chrono::steady_clock::now();
    // Each task gets what remains of the shared deadline. Once the deadline has passed, later
    // tasks get 0 and are only checked for being finished.
    const auto left =
        now < deadline
            ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()
            : 0;
    if (task->Join(static_cast<uint32_t>(left))) continue;
    all = false;
    // Still walking a folder: let it finish on its own; its object is kept for it.
    task->thread_.detach();
    (void)task.release();
  }
  tasks.clear();
  return all;
}

int AsyncTasks::RunningCount() {
  std::lock_guard<std::mutex> g(g_tasksLock);
  int n = 0;
  for (const auto& task : Tasks())
    if (!task->Finished()) ++n;
  return n;
}
