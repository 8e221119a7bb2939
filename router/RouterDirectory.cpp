#include "router/RouterDirectory.h"

#include <string>

#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/LoggedText.h"
#include "foundation/SourceLogLimiter.h"
#include "foundation/TTListEx.h"
#include "router/CallDirectory.h"
#include "router/ClientDirectory.h"
#include "router/MessageContext.h"
#include "router/UserTable.h"
#include "udp/Packet.h"

namespace {

constexpr int kSiteUser = 2001;

// Lines about a user's delivery address moving: one per client address and minute (a user on
// several devices moves with each acceptance, and one client can name a new user each time).
SourceLogLimiter UserLines;

}  // namespace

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
                                  uint32_t now, uint64_t serial, bool registered) {
  Clients().Enter(ip, port, user, &self_, now, serial, registered);
  inClients_.store(true, std::memory_order_relaxed);
}

void RouterDirectory::Release() {
  if (inCalls_.exchange(false)) Calls().RemoveAll(&self_);
  if (inClients_.exchange(false)) Clients().Release(&self_);
}

void RouterDirectory::NoteClient(MessageContext& m) {
  ::Packet* packet = m.Packet;
  if (packet == nullptr) return;
  // The address only: a user is entered where the server accepted it (ConfirmUsers).
  EnterClient(packet->ip.View(), packet->port, std::string_view(), GetTick());
}

bool RouterDirectory::UserAddress(std::string_view name, StringEx* ip, int* port,
                                  uint64_t* registerSerial) const {
  // The directory holds the latest acceptance of any router; this router's record stands in
  // when the directory has let the user go.
  std::string address;
  int p = 0;
  if (Clients().FindUserAddress(name, &address, &p, registerSerial)) {
    *ip = StringEx(address);
  } else if (HUser* u = users_.Find(StringEx(name))) {
    *ip = u->ClientIp();
    p = u->ClientPort();
    if (registerSerial != nullptr) *registerSerial = u->RegisterSerial();
  } else {
    return false;
  }
  *port = p;
  return p > 0 && Common::IsAllowedClientIp(*ip);
}

void RouterDirectory::ConfirmUsers(const MessageContext& m, const HTransaction::Request& r) {
  const uint32_t now = GetTick();
  for (const std::string* name : {&r.User, &r.User2}) {
    if (name->empty()) continue;
    if (!users_.Held()) return;
    // A record that the clean-up took meanwhile comes back: the server has just accepted it.
    HUser* user = users_.FindOrMake(StringEx(*name), m.CurServer);
    user->LastUsedTick = now;
    user->Charge.Settle();  // accepted: no longer pending for the client's address
    StringEx oldIp;
    int oldPort = 0;
    if (user->MoveDelivery({HUser::DeliveryMove::By::Accepted, r.Ip, r.Port, r.Serial(), r.Register},
                           &oldIp, &oldPort)) {
      uint32_t skipped = 0;
      if (LogOn(5) && UserLines.Allow(r.Ip, now, &skipped)) {
        log_.Line(5, kSiteUser, name == &r.User ? "EVENT, huser " : "EVENT, huser2 ",
                  LoggedStr(*name), " address changed from ", AddressText(oldIp, oldPort), " to ",
                  LogText(r.Ip, ":", static_cast<int>(r.Port)), " on ",
                  Common::SipStateText(static_cast<int>(m.MessageType)),
                  SourceLogLimiter::SkippedText(skipped));
      }
    }
    EnterClient(r.Ip, r.Port, *name, now, r.Serial(), r.Register);
  }
}
