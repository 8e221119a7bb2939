/*
 * Finds a client address's record or makes one; only a new record is bound to upstream and counted
 * in the process's new objects.
 */
#include "router/ClientIpTable.h"

#include "foundation/Common.h"

HIP* ClientIpTable::FindOrMake(const StringEx& ip, Server* upstream, bool* made) {
  if (made != nullptr) *made = false;
  MSL<HIP*>* records = Records();
  if (records == nullptr) return nullptr;
  bool created = false;
  HIP* rec = records->FindOrCreate(ip, &created);
  // An existing record keeps its server: upstream is ignored and *made stays false.
  if (!created) return rec;
  rec->Upstream = upstream;
  Cmn().NewObjects.fetch_add(1, std::memory_order_relaxed);
  if (made != nullptr) *made = true;
  return rec;
}
