// SockReadThread: the receive thread of one LSocket; its body is LSocket::ReceiveLoop.
// Internal to udp/: started by LSocket::StartReading, joined by LSocket::Close.
// The thread never frees itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "foundation/StringEx.h"

class LSocket;

class SockReadThread {
 public:
  // Starts the thread at once. socket: the socket whose loop it runs; not owned.
  explicit SockReadThread(LSocket* socket);
  // Joins the thread (bounded wait); the socket must have been told to stop.
  ~SockReadThread();
  SockReadThread(const SockReadThread&) = delete;
  SockReadThread& operator=(const SockReadThread&) = delete;

  // "SockReadThread<site>"
  StringEx ObjInfo(int site) const;
  // Waits up to maxMs for the thread body to end and joins it; true when it has ended.
  bool Join(uint32_t maxMs);
  bool Done() const { return done_.load(); }

  LSocket* const socket;  // not owned

 private:
  void Execute();

  std::atomic<bool> done_{false};
  std::mutex doneMutex_;
  std::condition_variable doneCv_;
  std::thread thread_;
};
