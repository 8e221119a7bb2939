/*
 * Keeps user records by name. FindOrMake binds a new record to its server and first delivery
 * address, and MakeCharged makes one only when the quota accepts the charge; both count each new
 * record in the process's new objects. FindDeliverable returns only users that have a port.
 */
#include "router/UserTable.h"

#include <memory>

#include "foundation/Common.h"
#include "router/RecordQuota.h"

HUser* UserTable::FindOrMake(const StringEx& name, Server* upstream, std::string_view ip, int port,
                             bool* made) {
  if (made != nullptr) *made = false;
  MSL<HUser*>* records = Records();
  if (records == nullptr) return nullptr;
  bool created = false;
  HUser* user = records->FindOrCreate(name, &created);
  // An existing user keeps its server and delivery address.
  if (!created) return user;
  user->Upstream = upstream;
  user->MoveDelivery({HUser::DeliveryMove::By::Made, ip, port});
  Cmn().NewObjects.fetch_add(1, std::memory_order_relaxed);
  if (made != nullptr) *made = true;
  return user;
}

HUser* UserTable::MakeCharged(const StringEx& name, Server* upstream, RecordQuota& quota,
                              std::string_view ip, uint32_t limit, uint32_t* held) {
  MSL<HUser*>* records = Records();
  if (records == nullptr) return nullptr;
  auto user = std::make_unique<HUser>();
  // When the charge is refused, the unique_ptr frees the unmade record and null is returned.
  if (!quota.Charge(user->Charge, ip, RecordQuota::kUser, limit, held)) return nullptr;
  user->Upstream = upstream;
  // The table takes ownership only here, after the charge has succeeded.
  HUser* record = records->Set(name, user.release());
  Cmn().NewObjects.fetch_add(1, std::memory_order_relaxed);
  return record;
}

HUser* UserTable::FindDeliverable(const StringEx& name) const {
  HUser* user = Find(name);
  // A port of 0 means no delivery address yet.
  return user != nullptr && user->ClientPort() > 0 ? user : nullptr;
}
