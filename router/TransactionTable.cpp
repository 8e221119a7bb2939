/*
 * Finds a router transaction by Call-ID, or makes one. A new transaction is charged to the
 * client's address, bound to its server and first client, and its Call-ID entered in the
 * directory, all in one step.
 */
#include "router/TransactionTable.h"

#include "router/RecordQuota.h"
#include "router/RouterDirectory.h"

HTransaction* TransactionTable::FindOrMake(const StringEx& callId, Server* upstream,
                                           const StringEx& clientIp, int clientPort,
                                           RouterDirectory& directory, RecordQuota* quota,
                                           bool* made, std::string_view fromTag,
                                           bool registers) {
  if (made != nullptr) *made = false;
  MSL<HTransaction*>* records = Records();
  if (records == nullptr) return nullptr;
  bool created = false;
  HTransaction* t = records->FindOrCreate(callId, &created);
  // An existing record comes back untouched: no charge, no rebinding, and *made stays false.
  if (!created) return t;
  if (quota != nullptr) quota->Charge(t->Charge, clientIp.View(), RecordQuota::kTransaction, 0);
  t->Upstream = upstream;
  // With clientPort 0 the first client stays unset, yet the quota above is still charged to
  // clientIp.
  if (clientPort > 0) t->TakeFirstClient(clientIp.View(), clientPort, fromTag, registers);
  t->CallId = callId;
  directory.EnterCallId(callId);
  if (made != nullptr) *made = true;
  return t;
}
