// TransactionTable: a router's transactions by Call-ID (RecordTable), and how one is made:
// bound to its server and its client's address and entered in the process's Call-ID
// directory in the same step, so that no record of the table is missing from the directory.
// Public: the router's parts and the admin console's lists.
//
// Threads and ownership: as RecordTable (the router thread, under the tables' lock).
#pragma once

#include "foundation/StringEx.h"
#include "router/HTransaction.h"
#include "router/RecordTable.h"

class RecordQuota;
class RouterDirectory;
class Server;

class TransactionTable : public RecordTable<HTransaction> {
 public:
  using RecordTable::RecordTable;

  // The transaction of callId. When there is none, one is made for upstream and the
  // client's address (clientPort 0: no client yet; clientIp still bears the quota) and its
  // Call-ID entered in directory (RouterDirectory::EnterCallId);
  // with quota, the new record is charged to the client's address as pending until a
  // server accepts it (RecordQuota, no bound). fromTag is the client's own From tag when its
  // request makes the record (HTransaction::TakeFirstClient), registers whether that request
  // is a REGISTER. *made tells which. Null when the router holds no tables. Router thread,
  // lock held.
  HTransaction* FindOrMake(const StringEx& callId, Server* upstream, const StringEx& clientIp,
                           int clientPort, RouterDirectory& directory,
                           RecordQuota* quota = nullptr, bool* made = nullptr,
                           std::string_view fromTag = {}, bool registers = false);
};
