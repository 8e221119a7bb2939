// Thread helpers: operating-system thread id, thread name and best-effort priority.
// Public to every subsystem.
#pragma once

#include <sys/types.h>

namespace plat {

// Priority levels of the system's threads, mapped to nice values of the calling thread.
enum class ThreadPriority { Lower, Normal, AboveNormal, Higher, Highest };

// The kernel thread id of the calling thread.
pid_t GetTid();

// Names the calling thread (cut to 15 characters, the kernel's limit).
void SetThreadName(const char* name);

// Sets the calling thread's nice value for the level. Best effort: a refused raise
// (EPERM without privilege) is ignored; real-time policies are never used.
void SetThreadPriority(ThreadPriority level);

// Threads of this process, the calling one included (0 when /proc cannot be read).
int ThreadCount();

}  // namespace plat
