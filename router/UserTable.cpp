#include "router/UserTable.h"

#include "foundation/Common.h"

HUser* UserTable::FindOrMake(const StringEx& name, Server* upstream, std::string_view ip, int port,
                             bool* made) {
  if (made != nullptr) *made = false;
  MSL<HUser*>* records = Records();
  if (records == nullptr) return nullptr;
  bool created = false;
  HUser* user = records->FindOrCreate(name, &created);
  if (!created) return user;
  user->Upstream = upstream;
  if (!ip.empty()) user->ClientIp = ip;
  user->ClientPort = port;
  Cmn().NewObjects.fetch_add(1, std::memory_order_relaxed);
  if (made != nullptr) *made = true;
  return user;
}

HUser* UserTable::FindDeliverable(const StringEx& name) const {
  HUser* user = Find(name);
  return user != nullptr && user->ClientPort > 0 ? user : nullptr;
}
