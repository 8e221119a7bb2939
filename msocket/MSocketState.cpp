// MSocket: state changes (SetState), the owner callback and its registration.
#include <exception>
#include <string>

#include "config/Config.h"
#include "foundation/Common.h"
#include "msocket/MSocket.h"
#include "msocket/SockLog.h"
#include "platform/Clock.h"

using socklog::Log;
using socklog::LogCaught;

namespace {

// The applied state and the reported event of a request (event -1: none; state -1: unchanged).
struct Transition {
  int state = -1;
  int event = -1;
};

Transition Decide(int c, int n) {
  if (n == c) return {};
  if ((n == ssSend && c == ssRecv) || (n == ssRecv && c == ssSend)) return {ssSendRecv, ssSendRecv};
  if (c < n) return {n, n};
  if ((c == ssSendRecvErr || c == ssConnectFailed || c == ssTmpClose) && n >= ssConnecting) return {n, n};
  if (c == ssConnecting && n == ssInitDone) return {ssInitDone, ssInitDone};
  if (n == ssConnected) return {-1, ssConnected};
  return {};
}

}  // namespace

void MSocket::SetState(int state, int location) {
  int step = 1;
  try {
    if (Mark.load() != kMSocketMark) return;

    // The active flag follows the request, even when the request is then refused.
    step = 2;
    if (Active.load() == 0) {
      if (state == ssListed || state == ssConnected || state == ssRecv) Active.store(1);
    } else if (state < ssListed || state >= ssConnectFailed) {
      Active.store(0);
    }

    // A failing side of a fixed route takes the route down and closes its peer for good.
    step = 3;
    if (state >= ssFinalErr && RouteRole.load() > 0) {
      std::shared_ptr<MSocket> peer = GetRoutePeer();
      if (peer && peer->Mark.load() == kMSocketMark) {
        try {
          try {
            if (Cfg().loglevel >= 5) {
              Log(this, 5,
                  StringEx("EVENT,msocket disconnect fixroutesock ") +
                      StringEx(std::to_string(RouteRole.load())) + " on " + SocketStateText(state) +
                      " (fixedroutesock: " + peer->Describe() + ")");
            }
          } catch (const std::exception& e) {
            LogCaught(2604919, step, "MSocket", 0, Describe(), &e);
          }
          step = 31;
          // A side whose both ways have ended closes in order; anything else cuts the stream.
          const bool ended = InputEnded.load() && OutputEnded.load();
          ClearFixRoute(this, false);
          step = 88888;
          peer->ReconnectLimit.store(0);
          if (ended) {
            // What this side already handed over still reaches the peer's far end.
            peer->CloseWhenSent(location);
          } else {
            // Both far ends learn of the cut by a reset, never by an orderly end that would
            // make the stream look complete.
            AbortiveClose.store(1);
            peer->AbortiveClose.store(1);
            peer->InputEnded.store(1);
            peer->CloseIntern(location, false, false, false);
          }
        } catch (const std::exception& e) {
          LogCaught(2604011, step, "MSocket", 0, Describe(), &e);
        } catch (...) {
          LogCaught(2604011, step, "MSocket", 0, Describe(), nullptr);
        }
      }
    }

    // Transition: decided and applied atomically against concurrent requests.
    step = 4;
    int current = State.load();
    Transition t;
    for (;;) {
      t = Decide(current, state);
      if (t.state < 0) break;
      if (State.compare_exchange_weak(current, t.state)) {
        StateTick.store(plat::Tick());
        break;
      }
    }
    step = 5;
    if (t.state >= 0) {
      if (Cfg().loglevel >= 5) {
        Log(this, 5,
            StringEx("EVENT,msocket state change from ") + SocketStateText(current) + " to " +
                SocketStateText(t.state) + " (location: " + StringEx(std::to_string(location)) +
                ")");
      }
    } else if (t.event == ssConnected) {
      Log(this, 5, "EVENT,msocket connected state");
    }
    if (t.event < 0) return;

    step = 6;
    if (Callback.load() != nullptr && !StopRequested.load()) DeliverEvent(t.event, GetFirstData());
  } catch (const std::exception& e) {
    LogCaught(26040, step, "MSocket", 0, Describe(), &e);
  } catch (...) {
    LogCaught(26040, step, "MSocket", 0, Describe(), nullptr);
  }
}

void MSocket::SetCallback(void* owner, MSocketCallback callback) {
  if (Mark.load() != kMSocketMark) return;
  if (callback != nullptr) Callback.store(callback);
  if (owner != nullptr) Owner = owner;
}

void MSocket::DeliverEvent(int event, MSocketData* block) {
  {
    std::lock_guard<std::mutex> g(callbackLock_);
    if (event >= ssWillDestroy && callbacksRunning_ > 0) {
      lateEvents_.push_back(event);
      return;
    }
    ++callbacksRunning_;
  }
  // The socket stays alive while its callbacks run (null inside the destructor).
  std::shared_ptr<MSocket> keep = weak_from_this().lock();
  auto leave = [this]() -> int {
    std::lock_guard<std::mutex> g(callbackLock_);
    if (callbacksRunning_ == 1 && !lateEvents_.empty()) {
      int next = lateEvents_.front();
      lateEvents_.pop_front();
      return next;  // stays counted as running while the late event is delivered
    }
    --callbacksRunning_;
    return -1;
  };
  int current = event;
  MSocketData* currentBlock = block;
  for (;;) {
    MSocketCallback cb = Callback.load();
    try {
      if (cb != nullptr) cb(Owner, current, currentBlock);
    } catch (...) {
      {
        std::lock_guard<std::mutex> g(callbackLock_);
        --callbacksRunning_;
      }
      throw;
    }
    current = leave();
    if (current < 0) return;
    if (StopRequested.load()) {
      // Late events are state events: none is delivered once a stop has begun.
      std::lock_guard<std::mutex> g(callbackLock_);
      lateEvents_.clear();
      --callbacksRunning_;
      return;
    }
    currentBlock = GetFirstData();
  }
}
