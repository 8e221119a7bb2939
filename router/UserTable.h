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

class Server;

class UserTable : public RecordTable<HUser> {
 public:
  using RecordTable::RecordTable;

  // The record of name; made for upstream and the delivery address ip:port (empty and 0:
  // none yet) when there is none (*made tells which). Null when the router holds no tables.
  // Router thread, lock held.
  HUser* FindOrMake(const StringEx& name, Server* upstream, std::string_view ip = {}, int port = 0,
                    bool* made = nullptr);
  // The record of name when it has a delivery address (a port), else null. Lock held.
  HUser* FindDeliverable(const StringEx& name) const;
};
