// ClientIpTable: a router's client-address records by IP text (RecordTable), and how one is
// made: bound to the server that the address's dialogs go to, counted in the process's new
// objects. Public: the router's parts and the admin console's lists.
//
// Threads and ownership: as RecordTable (the router thread, under the tables' lock).
#pragma once

#include "foundation/StringEx.h"
#include "router/HIP.h"
#include "router/RecordTable.h"

class Server;

class ClientIpTable : public RecordTable<HIP> {
 public:
  using RecordTable::RecordTable;

  // The record of the client address ip; made for upstream when there is none (*made tells
  // which). Null when the router holds no tables. Router thread, lock held.
  HIP* FindOrMake(const StringEx& ip, Server* upstream, bool* made = nullptr);
};
