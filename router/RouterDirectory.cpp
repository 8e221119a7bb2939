#include "router/RouterDirectory.h"

#include "foundation/Common.h"
#include "foundation/TTListEx.h"
#include "router/CallDirectory.h"
#include "router/ClientDirectory.h"

void RouterDirectory::Attach(const std::atomic<LSocket*>* mainSocket,
                             const std::atomic<TTListEx*>* routers) {
  mainSocket_.store(mainSocket);
  routerList_.store(routers);
}

LSocket* RouterDirectory::RunningMainSocket() const {
  if (CurrentMainThread.load() == nullptr) return nullptr;
  const std::atomic<LSocket*>* slot = mainSocket_.load();
  return slot != nullptr ? slot->load() : nullptr;
}

void RouterDirectory::EnterCallId(const StringEx& callId) {
  // With one router every message reaches it anyway: the directory stays empty.
  if (CurrentMainThread.load() == nullptr) return;
  const std::atomic<TTListEx*>* slot = routerList_.load();
  const TTListEx* list = slot != nullptr ? slot->load() : nullptr;
  if (list == nullptr || list->Count() < 2) return;
  Calls().Enter(callId.View(), &self_);
  inCalls_.store(true, std::memory_order_relaxed);
}

void RouterDirectory::ForgetCallId(const StringEx& callId) {
  if (inCalls_.load(std::memory_order_relaxed)) Calls().Remove(callId.View(), &self_);
}

void RouterDirectory::EnterClient(std::string_view ip, int port, std::string_view user,
                                  uint32_t now) {
  Clients().Enter(ip, port, user, &self_, now);
  inClients_.store(true, std::memory_order_relaxed);
}

void RouterDirectory::Release() {
  if (inCalls_.exchange(false)) Calls().RemoveAll(&self_);
  if (inClients_.exchange(false)) Clients().Release(&self_);
}
