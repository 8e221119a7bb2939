// AsyncTasks: a one-shot background pass of housekeeping (kind 1 or 2: delete the old log
// files of the program folder). Public to the control plane, which launches one at start and
// once a day.
//
// Ownership: a task is owned and joined, never freed from under its thread. Launch hands the
// task to the process-wide task list, which joins finished tasks at the next Launch and all
// of them (bounded) in JoinAll at shutdown; a straggler is detached and its object kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

class AsyncTasks {
 public:
  // Starts the pass on its own thread at once.
  AsyncTasks(int kind, int parameter);
  // Waits for the pass to end (it is one bounded folder walk) and joins the thread.
  ~AsyncTasks();
  AsyncTasks(const AsyncTasks&) = delete;
  AsyncTasks& operator=(const AsyncTasks&) = delete;

  // Starts a task owned by the process-wide task list; joins and frees the finished ones.
  static void Launch(int kind, int parameter);
  // Waits (real time, at most timeoutMs in all) for every listed task and frees it; a task
  // still running after that is detached and deliberately kept. True when all ended.
  static bool JoinAll(uint32_t timeoutMs);
  // Listed tasks that have not ended yet.
  static int RunningCount();

  bool Finished() const { return finished_.load(); }
  // Waits (real time, at most timeoutMs) for the pass to end; joins the thread then.
  bool Join(uint32_t timeoutMs);

  const int TaskKind;       // 1 or 2: delete old log files; other: only the two log lines
  const int TaskParameter;  // kept; no task reads it

 private:
  // The thread body: never throws.
  void Execute();

  std::atomic<bool> finished_{false};
  std::thread thread_;
};
