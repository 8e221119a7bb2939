/*
 * Runs one socket's receive loop on a std::thread started by the constructor. Execute names the
 * thread and raises its priority, then runs LSocket::ReceiveLoop and logs the start and the end.
 * However the body ends, it sets done_ under doneMutex_, so Join can wait a bounded time on
 * doneCv_ before joining.
 */
#include "udp/SockReadThread.h"

#include <chrono>
#include <exception>

#include "config/Config.h"
#include "foundation/Common.h"
#include "platform/Thread.h"
#include "udp/LSocket.h"

namespace {

std::atomic<int> g_readThreadCounter{0};

// Logs only at levels up to the configured loglevel, and never once a process stop has been
// requested.
bool LogOn(int level) { return level <= Cfg().loglevel && !StopRequested.load(); }

}  // namespace

SockReadThread::SockReadThread(LSocket* s) : socket(s) {
  thread_ = std::thread([this] { Execute(); });
}

SockReadThread::~SockReadThread() {
  // The owner has waited for the end already (Join); a thread that did not end is kept by
  // its owner, never destroyed, so this join does not block.
  if (thread_.joinable()) thread_.join();
}

StringEx SockReadThread::ObjInfo(int site) const {
  return StringEx("SockReadThread") + IntToStringEx(site);
}

bool SockReadThread::Join(uint32_t maxMs) {
  if (!thread_.joinable()) return true;
  {
    std::unique_lock<std::mutex> g(doneMutex_);
    // The predicate catches a done_ set before the wait began. On a timeout the thread stays
    // joinable and false goes back to the owner, which keeps the object.
    if (!doneCv_.wait_for(g, std::chrono::milliseconds(maxMs), [this] { return done_.load(); })) {
      return false;
    }
  }
  thread_.join();
  return true;
}

void SockReadThread::Execute() {
  try {
    Common::InitCom();
    // Counts from 1 across all read threads of the process; the third started registers as
    // "sockreceiver3".
    const int n = g_readThreadCounter.fetch_add(1) + 1;
    Common::RegisterThread(this, StringEx("sockreceiver") + IntToStringEx(n));
    plat::SetThreadPriority(plat::ThreadPriority::Higher);
    if (LogOn(5)) {
      Common::Log(5, StringEx("EVENT,sock read thread started [objinfo: ") + ObjInfo(1795) + "]");
    }
    if (socket != nullptr) socket->ReceiveLoop();
    if (LogOn(5)) {
      Common::Log(5,
                  StringEx("EVENT,sock read thread terminated [objinfo: ") + ObjInfo(1795) + "]");
    }
  } catch (const std::exception& e) {
    Common::LogCatch(37511, LastOp.load(), e.what(), "LSocket", __LINE__, ObjInfo(9999));
  } catch (...) {
    Common::LogExternCatch(37511, LastOp.load(), ObjInfo(9998));
  }
  {
    // Storing under doneMutex_ keeps a Join that has just checked the predicate from missing the
    // notify.
    std::lock_guard<std::mutex> g(doneMutex_);
    done_.store(true);
  }
  doneCv_.notify_all();
}
