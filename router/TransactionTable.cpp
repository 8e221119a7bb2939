#include "router/TransactionTable.h"

#include "router/RouterDirectory.h"

HTransaction* TransactionTable::FindOrMake(const StringEx& callId, Server* upstream,
                                           const StringEx& clientIp, int clientPort,
                                           RouterDirectory& directory, bool* made) {
  if (made != nullptr) *made = false;
  MSL<HTransaction*>* records = Records();
  if (records == nullptr) return nullptr;
  bool created = false;
  HTransaction* t = records->FindOrCreate(callId, &created);
  if (!created) return t;
  t->Upstream = upstream;
  t->ClientIp = clientIp;
  t->ClientPort = clientPort;
  t->CallId = callId;
  directory.EnterCallId(callId);
  if (made != nullptr) *made = true;
  return t;
}
