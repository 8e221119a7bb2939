// ThreadData: one entry of the thread registry of Common (see Common::RegisterThread).
// Public to every subsystem: the admin console walks the registry to list the threads.
// Entries are made by the registering thread and never change afterwards, so any thread
// may read them once it has found them in the registry.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include "foundation/StringEx.h"

class ThreadData {
 public:
  // thread: the registering thread object, or null for a plain operating-system thread
  // (not owned; kept as identity only). handle: the thread's pthread handle. threadId: its
  // kernel thread id. The name is copied.
  ThreadData(void* thread, pthread_t handle, pid_t threadId, StringEx name);
  ~ThreadData() = default;
  ThreadData(const ThreadData&) = delete;
  ThreadData& operator=(const ThreadData&) = delete;

  // The thread's user and kernel processor times in seconds, read from
  // /proc/self/task/<ThreadId>/stat. False (both 0) when the thread has ended or the file
  // cannot be read. Any thread.
  bool CpuTimes(double& userSeconds, double& kernelSeconds) const;

  // Fields in the registry's order.
  const pid_t ThreadId;
  const StringEx Name;
  // Names the thread for any other thread of the process (together with ThreadId).
  const pthread_t Handle;
  void* const Thread;
};
