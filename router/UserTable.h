// UserTable: a router's user records by user name (RecordTable), and how one is made: bound
// to a server and, once a server has accepted the user somewhere, to the address where its
// requests are delivered; counted in the process's new objects. Public: the router's parts
// and the admin console's lists.
//
// Threads and ownership: as RecordTable (the router thread, under the tables' lock).
#pragma once

#include <string_view>

#include "foundation/StringEx.h"
#include "router/HUser.h"
#include "router/RecordTable.h"

class RecordQuota;
class Server;

class UserTable : public RecordTable<HUser> {
 public:
  using RecordTable::RecordTable;

  // The record of name; made for upstream and the delivery address ip:port (empty and 0:
  // none yet) when there is none (*made tells which). Null when the router holds no tables.
  // Router thread, lock held.
  HUser* FindOrMake(const StringEx& name, Server* upstream, std::string_view ip = {}, int port = 0,
                    bool* made = nullptr);
  // A new record of name for upstream, charged to the client address ip as pending until a
  // server accepts it (RecordQuota): unless ip already holds `limit` pending users (0: no
  // bound), then none is made and null returned; *held: what ip holds. A record that name
  // already has stays (the new one goes). Null when the router holds no tables. Router
  // thread, lock held.
  HUser* MakeCharged(const StringEx& name, Server* upstream, RecordQuota& quota, std::string_view ip,
                     uint32_t limit, uint32_t* held);
  // The record of name when it has a delivery address (a port), else null. Lock held.
  HUser* FindDeliverable(const StringEx& name) const;
};
