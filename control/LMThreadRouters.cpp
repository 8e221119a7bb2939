// LMThread: the router list, the replacement of one router (ResetRouter), the reset of all
// routers and the main socket (ResetAll, which a failed self-check asks for), and the freeing
// of what they retired.
#include "control/LMThread.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "control/RouterSink.h"
#include "foundation/Common.h"
#include "foundation/TTListEx.h"
#include "router/Router.h"
#include "udp/LSocket.h"
#include "udp/SockSendThread.h"

namespace {

// Bounds of a reset's waits: for the old routers to route what they have queued, and then to
// hand on what they still hold.
constexpr int kDrainMs = 2000;
// How long a reset waits for the receive threads before it frees what earlier resets retired.
constexpr uint32_t kReadersWaitMs = 1000u;

// Runs one guarded phase of a reset: an exception is logged with its catch id and line.
template <class F>
void Phase(int catchId, int line, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    LMThread::LogCatchObj(catchId, line, &e);
  } catch (...) {
    LMThread::LogCatchObj(catchId, line, nullptr);
  }
}

}  // namespace

TTListEx* LMThread::CreateRouterList() {
  auto list = std::make_unique<TTListEx>();
  TTListEx* raw = list.get();
  {
    std::lock_guard<std::mutex> lock(ownersMutex_);
    lists_.push_back(std::move(list));
  }
  Routers = raw;
  return raw;
}

Router* LMThread::AddRouter(std::shared_ptr<Router> router) {
  if (!router) return nullptr;
  TTListEx* list = Routers.load();
  if (!list) list = CreateRouterList();
  Router* raw = router.get();
  raw->Attach(&MainSocket, &Routers);
  {
    std::lock_guard<std::mutex> lock(ownersMutex_);
    routers_.push_back(std::move(router));
  }
  list->BeginWrite();
  list->Add(raw);
  raw->Number = list->Count();
  list->EndWrite();
  return raw;
}

void LMThread::CreateRouters(int n) {
  if (n < 1) n = 1;
  for (int i = 0; i < n; ++i) {
    auto router = std::make_shared<Router>();
    // The router's first lines already carry the position it is about to take.
    router->Number = RouterCount() + 1;
    router->Attach(&MainSocket, &Routers);
    router->Init();
    AddRouter(std::move(router));
  }
}

Router* LMThread::RouterAt(int index) const {
  std::lock_guard<std::mutex> lock(ownersMutex_);
  TTListEx* list = Routers.load();
  return list ? list->ItemAs<Router>(index) : nullptr;
}

int LMThread::RouterCount() const {
  // Under the owners' lock: a retired list is freed under it too.
  std::lock_guard<std::mutex> lock(ownersMutex_);
  TTListEx* list = Routers.load();
  return list ? list->Count() : 0;
}

std::vector<std::shared_ptr<Router>> LMThread::RouterSnapshot() const {
  std::vector<std::shared_ptr<Router>> out;
  std::lock_guard<std::mutex> lock(ownersMutex_);
  TTListEx* list = Routers.load();
  if (list == nullptr) return out;
  for (int i = 0; i < list->Count(); ++i) {
    const Router* listed = list->ItemAs<Router>(i);
    if (listed == nullptr) continue;
    for (const auto& owned : routers_) {
      if (owned.get() == listed) {
        out.push_back(owned);
        break;
      }
    }
  }
  return out;
}

bool LMThread::MainSendQueue(int* queued, int* sending) {
  std::lock_guard<std::mutex> lock(socketMutex_);
  LSocket* socket = MainSocket.load();
  SockSendThread* sender = socket != nullptr ? socket->sendThread.load() : nullptr;
  if (sender == nullptr) return false;
  *queued = sender->Queued();
  *sending = sender->Sending();
  return true;
}

void LMThread::Retire(TTListEx* list, std::vector<Router*> routers, LSocket* socket) {
  std::lock_guard<std::recursive_mutex> control(ControlMutex);
  Retirement r;
  r.list = list;
  r.routers = std::move(routers);
  r.socket = socket;
  retired_.push_back(std::move(r));
  retiredPending_ = static_cast<int>(retired_.size());
}

int LMThread::RetiredCount() const { return retiredPending_.load(); }

void LMThread::FreeRetired(uint32_t waitMs) {
  std::lock_guard<std::recursive_mutex> control(ControlMutex);
  // A router that has not ended may hold what later retirements took away (it reads the
  // current main socket and list): the freeing stops there.
  size_t ready = 0;
  while (ready < retired_.size()) {
    bool ended = true;
    for (Router* router : retired_[ready].routers) {
      if (router != nullptr && !router->WaitFinished(0)) ended = false;
    }
    if (!ended) break;
    ++ready;
  }
  if (ready == 0) return;
  // Receive threads may still hold a list, a router or a socket they read before the reset.
  if (!RouterSink::Instance().WaitForReaders(waitMs)) return;

  std::vector<std::shared_ptr<Router>> routers;
  std::vector<std::unique_ptr<TTListEx>> lists;
  std::vector<std::unique_ptr<LSocket>> sockets;
  {
    std::lock_guard<std::mutex> lock(ownersMutex_);
    for (size_t i = 0; i < ready; ++i) {
      const Retirement& r = retired_[i];
      for (Router* gone : r.routers) {
        for (auto it = routers_.begin(); it != routers_.end(); ++it) {
          if (it->get() == gone) {
            routers.push_back(std::move(*it));
            routers_.erase(it);
            break;
          }
        }
        // A request of a router that is about to go names nothing any more.
        Router* named = gone;
        RouterToReset.compare_exchange_strong(named, nullptr);
      }
      for (auto it = lists_.begin(); r.list != nullptr && it != lists_.end(); ++it) {
        if (it->get() == r.list) {
          lists.push_back(std::move(*it));
          lists_.erase(it);
          break;
        }
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    for (size_t i = 0; i < ready; ++i) {
      LSocket* gone = retired_[i].socket;
      for (auto it = retiredSockets_.begin(); gone != nullptr && it != retiredSockets_.end(); ++it) {
        if (it->get() == gone) {
          sockets.push_back(std::move(*it));
          retiredSockets_.erase(it);
          break;
        }
      }
    }
  }
  retired_.erase(retired_.begin(), retired_.begin() + static_cast<std::ptrdiff_t>(ready));
  retiredPending_ = static_cast<int>(retired_.size());
  for (auto& router : routers) router->Attach(nullptr, nullptr);
  // Freed here, outside the locks (an admin command may still hold a router: it goes with
  // the last copy). Routers first: one that never ran hands what it holds on as it goes, and
  // those datagrams name the old main socket.
  routers.clear();
  lists.clear();
  sockets.clear();
}

void LMThread::ResetRouter(Router* router) {
  AssertInMainThread("LMThread::ResetRouter");
  if (!router) return;
  std::lock_guard<std::recursive_mutex> control(ControlMutex);
  TTListEx* list = Routers.load();
  int index = -1;
  try {
    index = list ? list->IndexOf(router) : -1;
  } catch (const std::exception& e) {
    LMThread::LogCatchObj(144113, 2403, &e);
    return;
  } catch (...) {
    LMThread::LogCatchObj(144113, 2403, nullptr);
    return;
  }
  if (index < 0) {
    LogObj(1, "WARNING,cannot find router to reset", 144114);
    return;
  }
  try {
    LogObj(1, StringEx("WARNING,reset router idx ") + IntToStringEx(index), 144115);
    auto fresh = std::make_shared<Router>();
    fresh->Number = index + 1;
    fresh->Attach(&MainSocket, &Routers);
    fresh->Init();
    Router* raw = fresh.get();
    {
      std::lock_guard<std::mutex> lock(ownersMutex_);
      routers_.push_back(std::move(fresh));
    }
    // The replacement carries the live 1-based position, the number the receive loops look
    // up from a server's "qen-node" header.
    raw->Number = index + 1;
    list->Set(index, raw);
    router->Stop();
    Retire(nullptr, {router}, nullptr);
  } catch (const std::exception& e) {
    LMThread::LogCatchObj(144112, 2418, &e);
  } catch (...) {
    LMThread::LogCatchObj(144112, 2418, nullptr);
  }
}

bool LMThread::StopRouters(uint32_t maxMs) {
  std::vector<std::shared_ptr<Router>> routers;
  {
    std::lock_guard<std::mutex> lock(ownersMutex_);
    routers = routers_;
  }
  for (auto& router : routers) router->Stop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  bool all = true;
  for (auto& router : routers) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    uint32_t ms = left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
    if (!router->WaitFinished(ms)) all = false;
  }
  return all;
}

// ---------------------------------------------------------------------------------------
// Resets

void LMThread::ResetAll() {
  std::lock_guard<std::recursive_mutex> control(ControlMutex);
  // Datagrams that arrive while the routers and the main socket are rebuilt wait for the new
  // routers (RouterSink holds them) instead of being dropped.
  RouterSink& sink = RouterSink::Instance();
  LSocket* oldMain = nullptr;
  TTListEx* oldList = nullptr;
  std::vector<Router*> oldRouters;
  Phase(844113, 2337, [this, &sink, &oldList, &oldRouters] {
    LogObj(1, "WARNING,reset all", 844115);
    sink.BeginHolding();
    TTListEx* list = Routers.load();
    // From here on new datagrams are held; the list itself stays allocated until
    // FreeRetired: a receive thread may still hold it.
    Routers = nullptr;
    if (!list) return;
    oldList = list;
    for (int i = 0; i < list->Count(); ++i) {
      if (Router* router = list->ItemAs<Router>(i)) oldRouters.push_back(router);
    }
    // What the old routers have queued belongs to their dialogs: they route it before they
    // stop, through the old main socket, which is still open.
    const auto drainEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
    for (Router* router : oldRouters) {
      while (!router->Finished() && !StopBegun() &&
             (router->RecvUsed.load() > 0 || router->ProcUsed.load() > 0) &&
             std::chrono::steady_clock::now() < drainEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    for (Router* router : oldRouters) router->Stop();
    // What a stopped router still holds, and what a receive thread queued on it meanwhile,
    // it hands back to be held for the new routers (Router::HandOnUnprocessed); one that is
    // late hands it to them directly.
    const auto handEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
    for (Router* router : oldRouters) {
      while (!router->HandedOn() && !router->Finished() &&
             std::chrono::steady_clock::now() < handEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  Phase(844110, 2343, [this, &oldMain] {
    // A main socket that still receives stays: closing it would lose what its buffer holds
    // and what arrives before a new one is bound; the sink holds its datagrams for the new
    // routers meanwhile. Only one that no longer receives is made again; during a stop it
    // is taken away, as everything else.
    LSocket* current = MainSocket.load();
    if (!StopBegun() && current != nullptr && current->Receiving()) return;
    LSocket* old = nullptr;
    {
      std::lock_guard<std::mutex> lock(socketMutex_);
      old = MainSocket.exchange(nullptr);
    }
    if (!old) return;
    oldMain = old;
    old->Terminate();
    old->Close();
    // Freed by FreeRetired once the old routers, which send through it, have ended.
    std::lock_guard<std::mutex> lock(socketMutex_);
    retiredSockets_.emplace_back(old);
  });
  // During a stop nothing is built again: the teardown is taking the rest away.
  Phase(844111, 2368, [this] {
    if (!StopBegun() && MainSocket.load() == nullptr) BindMainSocket();
  });
  Phase(844112, 2379, [this] {
    if (StopBegun()) return;
    CreateRouterList();
    CreateRouters(Cfg().worketthreads);
    if (LSocket* socket = MainSocket.load()) socket->StartReading();
  });
  Phase(844112, 2379, [this, &sink, &oldMain] { sink.ReleaseHeld(oldMain, MainSocket.load()); });
  Phase(844112, 2379, [this, &oldList, &oldRouters, &oldMain] {
    if (oldList != nullptr || oldMain != nullptr) Retire(oldList, std::move(oldRouters), oldMain);
    FreeRetired(kReadersWaitMs);
  });
}

#ifdef QEN_TEST_BUILD
void LMThread::CloseMainSocketForTests() {
  std::lock_guard<std::recursive_mutex> control(ControlMutex);
  std::lock_guard<std::mutex> lock(socketMutex_);
  if (LSocket* socket = MainSocket.load()) {
    socket->Terminate();
    socket->Close();
  }
}
#endif
