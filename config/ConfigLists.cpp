// The list sections, the server sections, the server lookups and the own address.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "platform/Ipv4.h"

namespace {

using MutableList = std::shared_ptr<TStringListEx>;

// A list whose objects are owned replacement texts: they go with the list.
MutableList NewRewriteList() {
  return MutableList(new TStringListEx(), [](TStringListEx* list) {
    for (int i = 0; i < list->Count(); ++i) delete list->ObjectAs<StringEx>(i);
    delete list;
  });
}

StringEx Key(const char* prefix, int i) { return StringEx(prefix) + IntToStringEx(i); }

// "isbad": an unsigned 32-bit tick (a negative 32-bit text, as older writers made it,
// stands for the same bits). 0 for anything else.
uint32_t ParseTick(const StringEx& text) {
  StringEx t = text.Trimmed();
  const char* p = t.c_str();
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return 0;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(p, &end, 10);
  if (errno != 0) return 0;
  if (negative)
    return v <= 0x80000000ull ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : 0;
  return v <= 0xFFFFFFFFull ? static_cast<uint32_t>(v) : 0;
}

}  // namespace

void Config::ReadLists() {
  // One rule for every list section: keys prefix0, prefix1, ... until the fourth miss in a
  // row; the list exists once it had an entry (or already existed).
  auto scan = [this](const char* section, const char* prefix, const ConfigList& current,
                     auto&& onEntry) {
    MutableList list = std::make_shared<TStringListEx>();
    StringEx sec(section);
    bool any = false;
    int misses = 0;
    for (int i = 0; i <= 9999; ++i) {
      StringEx value = ReadString(sec, Key(prefix, i), StringEx());
      if (value.IsEmpty()) {
        if (++misses >= 4) break;
        continue;
      }
      misses = 0;
      any = true;
      list->Add(value);
      onEntry(value, i);
    }
    return (any || current.Exists()) ? MutableList(list) : MutableList();
  };
  auto nothing = [](const StringEx&, int) {};

  PortForwardList.Set(scan("portforward", "forward_", PortForwardList, nothing));
  StringEx hot = ReadString(StringEx("settings"), StringEx("blockip"), StringEx());
  StringEx firstListed;  // in file order
  MutableList blockList =
      scan("block_ip", "ip_", BlockIpList, [this, &firstListed](const StringEx& ip, int i) {
        uint32_t address = 0;
        if (!plat::ParseIpv4(ip.View(), &address)) {
          WarnNoAddress(StringEx("block_ip"), Key("ip_", i), ip);
        }
        if (firstListed.IsEmpty()) firstListed = ip;
      });
  // The hot-blocked address that the last load took from the file is let in again once the
  // file names it no more (the firewall's own blocks are not the file's to lift).
  const StringEx previous = fileBlockIp_;
  int unused = 0;
  const bool stillNamed = !previous.IsEmpty() && ((hot.Length() > 3 && hot == previous) ||
                                                  (blockList && blockList->Find(previous, unused)));
  if (!previous.IsEmpty() && !stillNamed) blockip.ClearIf(previous.View());
  fileBlockIp_ = stillNamed ? previous : StringEx();
  if (hot.Length() > 3) {
    blockip = hot;
    fileBlockIp_ = hot;
  }
  if (!firstListed.IsEmpty() && blockip.SetIfEmpty(firstListed.View())) fileBlockIp_ = firstListed;
  BlockIpList.Set(blockList);
  BlockUserList.Set(scan("block_user", "user_", BlockUserList, nothing));
  BlockStrList.Set(scan("block_str", "str_", BlockStrList, nothing));

  // Rewrite rules: the from-text counts for misses; a later rule of the same from-text
  // (ignoring case) replaces the earlier one's text.
  MutableList rewrite = NewRewriteList();
  StringEx sec("stringrewrite");
  bool any = false;
  int misses = 0;
  for (int i = 0; i <= 9999; ++i) {
    StringEx from = ReadString(sec, Key("str_from_", i), StringEx());
    StringEx to = ReadString(sec, Key("str_to_", i), StringEx());
    if (from.IsEmpty()) {
      if (++misses >= 4) break;
      continue;
    }
    misses = 0;
    any = true;
    int index = 0;
    if (rewrite->Find(from, index)) {
      *rewrite->ObjectAs<StringEx>(index) = to;
    } else {
      auto text = std::make_unique<StringEx>(to);
      rewrite->Add(from, text.get());
      text.release();
    }
  }
  RewriteList.Set((any || RewriteList.Exists()) ? MutableList(rewrite) : MutableList());
}

namespace {

// One fixed-route list a scan fills: the key prefix, the field it goes to, the list.
struct FixedRoute {
  const char* prefix;
  ConfigList* field;
  MutableList list;
};

}  // namespace

// What one ScanServers call gathers from its sections before it publishes them.
struct Config::ServerScan {
  explicit ServerScan(Config& config)
      : routes{
            {"fixroute_caller_ip_", &config.FixRouteCallerIpList,
             std::make_shared<TStringListEx>()},
            {"fixroute_caller_user_", &config.FixRouteCallerUserList,
             std::make_shared<TStringListEx>()},
            {"fixroute_called_user_", &config.FixRouteCalledUserList,
             std::make_shared<TStringListEx>()},
            {"fixroute_called_prefix_", &config.FixRouteCalledPrefixList,
             std::make_shared<TStringListEx>()},
        } {}

  MutableList keys = std::make_shared<TStringListEx>();
  MutableList ips = std::make_shared<TStringListEx>();
  FixedRoute routes[4];
  bool fullKey = false;
  StringEx obj;                      // the objinfo tail of the scan's lines
  std::vector<const Server*> named;  // the records the sections name
};

void Config::ScanServers() {
  ServerScan scan(*this);
  scan.fullKey = checkfullserveraddr > 0;
  scan.obj = StringEx(" [objinfo: ") + ObjInfo(1197) + "]";
  LastPriority = 10;
  LastWeight = 33;

  int misses = 0;
  for (int n = 0; n <= 9999; ++n) {
    StringEx section = StringEx("server") + IntToStringEx(n);
    StringEx address;
    int port = 5060;
    const SectionRead read = ReadServerAddress(n, section, true, scan.obj, &address, &port);
    if (read == SectionRead::Missing) {
      if (++misses >= 21) break;
      continue;
    }
    misses = 0;
    if (read == SectionRead::Named) ScanServerSection(scan, n, section, address, port);
  }

  for (FixedRoute& route : scan.routes) {
    bool keep = route.list->Count() > 0 || route.field->Exists();
    route.field->Set(keep ? MutableList(route.list) : MutableList());
  }
  MarkUnnamedServers(scan.named, scan.obj);

  int count = scan.keys->Count();
  listedKeys_ = scan.keys;
  listedIps_ = scan.ips;
  listedKeyCount_ = count;
  PublishServerKeys();
  WeightScale = count > 1000 ? 10000 : (count > 70 ? 1000 : 100);
}

bool Config::NamesAServer() {
  const StringEx obj;
  int misses = 0;
  for (int n = 0; n <= 9999; ++n) {
    StringEx address;
    int port = 5060;
    const SectionRead read =
        ReadServerAddress(n, StringEx("server") + IntToStringEx(n), false, obj, &address, &port);
    if (read == SectionRead::Named) return true;
    if (read == SectionRead::Skipped) {
      misses = 0;
    } else if (++misses >= 21) {
      break;
    }
  }
  return false;
}

Config::SectionRead Config::ReadServerAddress(int n, const StringEx& section, bool warn,
                                              const StringEx& obj, StringEx* address,
                                              int* port) {
  *address = ReadRaw(section, StringEx("ip"), StringEx());
  // What a half-written section keeps: the record that section runs.
  const Server* running = FindServerByIndex(n);
  if (running != nullptr && running->Removal != ServerRemoval::Listed) running = nullptr;
  const auto runningText = [running] {
    return running->Address.Get() + ":" + IntToStringEx(running->Port);
  };
  uint32_t parsed = 0;
  if (address->IsEmpty()) {
    if (running == nullptr || !HasFileSection(section)) return SectionRead::Missing;
    if (warn) {
      LogLine(1, StringEx("WARNING,server section [") + section +
                     "] has no ip (missing or empty): the running server " + runningText() +
                     " stays; delete the whole section to remove it" + obj);
    }
    *address = running->Address.Get();
  } else if (!plat::ParseIpv4(address->View(), &parsed)) {
    // A host name would be taken, shown OK and chosen, and every message to it would
    // vanish: the section is left out, aloud, or keeps the server it runs.
    const StringEx text = StringEx("WARNING,server section [") + section + "] " +
                          (running == nullptr ? "skipped: " : "") + "ip=" +
                          StringEx(address->View().substr(0, 80)) +
                          " is not an IPv4 address (host names are not resolved)";
    if (running == nullptr) {
      if (warn) LogLine(1, text + obj);
      return SectionRead::Skipped;
    }
    if (warn) LogLine(1, text + ": ignored, the running server " + runningText() + " stays" + obj);
    *address = running->Address.Get();
  }
  return ReadServerPort(section, *address, n, running, warn, obj, port) ? SectionRead::Named
                                                                        : SectionRead::Skipped;
}

void Config::ScanServerSection(ServerScan& scan, int n, const StringEx& section,
                               const StringEx& address, int port) {
  StringEx port_text(IntToStringEx(port));
  scan.keys->Add(scan.fullKey ? address + ":" + port_text : address);
  scan.ips->Add(address);

  std::unique_ptr<Server> fresh;
  Server* server = ServerForSection(n, address, port, port_text, scan.obj, fresh);
  if (std::find(scan.named.begin(), scan.named.end(), server) != scan.named.end()) {
    // One record serves both sections: the later one's settings replace the earlier one's.
    LogLine(1, StringEx("WARNING,server sections [server") + IntToStringEx(server->Idx) +
                   "] and [" + section + "] name one server " + address + ":" + port_text +
                   ": it runs once, with the priority and weight of [" + section + "]" + scan.obj);
  }
  const bool kept = ApplyServerSection(*server, fresh == nullptr, n, section, address, port, scan);
  if (savebadserverstate && !kept) RestoreBadPeriod(*server, section);
  if (fresh) {
    ServerList.Add(fresh.release());
  }
  ReadFixedRoutes(scan, section, n);

  if (!server->CreateUpperSocket()) {
    LogLine(1, StringEx("ERROR,failed to create upper socket [objinfo: ") + ObjInfo(1797) + "]");
  }
}

bool Config::ReadServerPort(const StringEx& section, const StringEx& address, int n,
                            const Server* sectionRecord, bool warn, const StringEx& obj,
                            int* port) {
  const StringEx text = ReadRaw(section, StringEx("port"), StringEx());
  if (text.IsEmpty()) {
    *port = 5060;
    // A port line lost (a file still being written, an emptied value) must not move the
    // server's calls to 5060.
    if (sectionRecord != nullptr && sectionRecord->Port != 5060) {
      *port = sectionRecord->Port;
      if (warn) {
        LogLine(1, StringEx("WARNING,server section [") + section +
                       "] has no port (missing or empty): the running port " +
                       IntToStringEx(*port) + " stays (write port=5060 for that port)" + obj);
      }
    }
    return true;
  }
  if (!WholeNumber(text, INT32_MIN, 65535, port)) {
    // A typo must not send the server's calls to another port: the section's record keeps
    // its port, and a section without one is left out.
    const Server* running = FindServerByIndexAddress(address, -9, true, n);
    if (running == nullptr || running->Removal != ServerRemoval::Listed) {
      if (warn) {
        LogLine(1, StringEx("WARNING,server section [") + section +
                       "] skipped: port=" + StringEx(text.View().substr(0, 80)) +
                       " is not a whole number in ..65535" + obj);
      }
      return false;
    }
    if (warn) WarnBadNumber(section, "port", text, INT32_MIN, 65535);
    *port = running->Port;
  }
  if (*port < 2) *port = 5060;
  return true;
}

Server* Config::ServerForSection(int n, const StringEx& address, int port,
                                 const StringEx& port_text, const StringEx& obj,
                                 std::unique_ptr<Server>& fresh) {
  // Only a record of this very address and port is reused: by section number, then by
  // address (a renumbered section). A section that names another address or port than its
  // record had is a new server; the old record finishes its dialogs as a removed one does.
  StringEx where = StringEx(" (") + IntToStringEx(n) + ") " + address + ":" + port_text + " (";
  Server* server = FindServerByIndexAddress(address, port, true, n);
  if (server == nullptr) {
    server = FindServer(address, port, true);
    if (server != nullptr) {
      LogLine(5, StringEx("EVENT, server found from ipport") + where +
                     IntToStringEx(ServerList.Count()) + ")" + obj);
    }
  }
  if (server != nullptr) {
    LogLine(5, StringEx("EVENT, server already exists") + where +
                   IntToStringEx(ServerList.Count()) + ")" + obj);
  } else {
    LogLine(3, StringEx("EVENT,adding server") + where + IntToStringEx(ServerList.Count()) + ")" +
                   obj);
    fresh = std::make_unique<Server>();
    server = fresh.get();
  }
  return server;
}

bool Config::ApplyServerSection(Server& server, bool reused, int n, const StringEx& section,
                                const StringEx& address, int port, ServerScan& scan) {
  // A listed server whose section keeps its address and port keeps what the health rules
  // know of it (status, bad period, history, statistics): a reload does not forget a server
  // it has found silent or bad. A new server, one given another address or port, or one
  // listed again after a removal starts fresh.
  const bool kept = reused && server.Removal == ServerRemoval::Listed &&
                    server.Address.Equals(address) && server.Port == port;
  scan.named.push_back(&server);
  server.Idx = n;
  server.Address = address;
  server.Port = port;
  ReadOwnSocketKeys(server, section, scan.obj);
  // A section without priority or weight takes the previous section's of this load.
  int priority = LoadNumber(section, "priority", LastPriority,
                            reused ? static_cast<int>(server.Priority) : LastPriority);
  LastPriority = priority;
  server.Priority = priority;
  int weight = LoadNumber(section, "weight", LastWeight,
                          reused ? static_cast<int>(server.Weight) : LastWeight);
  LastWeight = weight;
  server.Weight = weight;
  if (!kept) server.ResetJudgement();
  return kept;
}

void Config::RestoreBadPeriod(Server& server, const StringEx& section) {
  uint32_t until = ParseTick(ReadString(section, StringEx("isbad"), StringEx()));
  if (until == 0) return;
  uint32_t now = Common::GetTick();
  uint32_t ahead = until - now;
  if (ahead != 0 && ahead <= 86400000u) {
    server.RestoreBadUntil(until);
  } else if (ahead == 0 || ahead > 0x80000000u) {
    // The bad period ended while the program was not running: forget it.
    WriteInt(section, StringEx("isbad"), 0);
  } else {
    // A tick from before a restart of the machine.
    server.RestoreBadUntil(Common::TickAfter(600000));
  }
}

void Config::ReadFixedRoutes(ServerScan& scan, const StringEx& section, int n) {
  // Each scan ends at its fourth empty key (not necessarily in a row); an entry named by an
  // earlier section keeps that section's number.
  for (FixedRoute& route : scan.routes) {
    int empties = 0;
    for (int i = 0; i <= 9999; ++i) {
      StringEx value = ReadString(section, Key(route.prefix, i), StringEx());
      if (value.IsEmpty()) {
        if (++empties >= 4) break;
        continue;
      }
      uint32_t address = 0;
      if (route.field == &FixRouteCallerIpList && !plat::ParseIpv4(value.View(), &address)) {
        WarnNoAddress(section, Key(route.prefix, i), value);
      }
      route.list->Add(value, reinterpret_cast<void*>(static_cast<intptr_t>(n)));
    }
  }
}

void Config::MarkUnnamedServers(const std::vector<const Server*>& named, const StringEx& obj) {
  // A record no section names any more keeps running its dialogs (they finish through it)
  // but takes no new one; a record named again is a listed server again.
  for (int i = 0; i < ServerList.Count(); ++i) {
    Server* s = ServerList.ItemAs<Server>(i);
    if (s == nullptr) continue;
    if (std::find(named.begin(), named.end(), s) != named.end()) {
      s->Removal = ServerRemoval::Listed;
    } else if (s->Removal == ServerRemoval::Listed) {
      s->Removal = ServerRemoval::Draining;
      const StringEx old = s->Address.Get() + ":" + IntToStringEx(s->Port);
      const auto successor = std::find_if(named.begin(), named.end(), [s](const Server* t) {
        return t->Idx == s->Idx;
      });
      if (successor != named.end()) {
        LogLine(3, StringEx("EVENT,server moved (") + IntToStringEx(s->Idx) + ") " + old +
                       " to " + (*successor)->Address.Get() + ":" +
                       IntToStringEx((*successor)->Port) +
                       ". the old address takes no new calls, its dialogs finish; the new "
                       "address starts as a new server" +
                       obj);
      } else {
        LogLine(3, StringEx("EVENT,server removed (") + IntToStringEx(s->Idx) + ") " + old +
                       ". no new calls, its dialogs finish" + obj);
      }
    }
  }
}

void Config::ReadOwnSocketKeys(Server& server, const StringEx& section, const StringEx& obj) {
  const StringEx ip = ReadString(section, StringEx("bindip"), StringEx());
  int port = LoadNumber(section, "bindport", 0, static_cast<int>(server.AskedPort), INT32_MIN, 65535);
  if (port < 1) port = 0;
  if (server.Socket.load(std::memory_order_acquire) == nullptr) {
    server.AskedBindIp = ip;
    server.AskedPort = port;
    server.OwnBindIp = ip;
    server.OwnPort = port;
    return;
  }
  // The socket is made once: its address, and the texts that name it, stay.
  StringEx bound = server.OwnBindIp.Get();
  if (bound.IsEmpty()) bound = "*";
  bound += ":";
  bound += IntToStringEx(server.OwnPort);
  auto warn = [&](const char* key, const StringEx& value) {
    LogLine(1, StringEx("WARNING,server section [") + section + "] " + key + "=" + value +
                   " applies at the next start: its socket stays on " + bound + obj);
  };
  if (!server.AskedBindIp.Equals(ip)) warn("bindip", ip);
  if (server.AskedPort != port) warn("bindport", IntToStringEx(port));
}

namespace {

MutableList CopyOf(const TStringListEx* list) {
  MutableList copy = std::make_shared<TStringListEx>();
  for (int i = 0; list != nullptr && i < list->Count(); ++i) copy->Add(list->Strings(i));
  return copy;
}

}  // namespace

void Config::PublishServerKeys() {
  const bool full_key = checkfullserveraddr > 0;
  MutableList keys;
  MutableList ips;
  for (int i = 0; i < ServerList.Count(); ++i) {
    const Server* s = ServerList.ItemAs<Server>(i);
    if (s == nullptr || s->Removal != ServerRemoval::Draining) continue;
    if (!keys) {
      keys = CopyOf(listedKeys_.get());
      ips = CopyOf(listedIps_.get());
    }
    const StringEx address = s->Address.Get();
    keys->Add(full_key ? address + ":" + IntToStringEx(s->Port) : address);
    ips->Add(address);
  }
  if (keys) {
    ServerKeys.Set(keys);
    ServerIpList.Set(ips);
    return;
  }
  ServerKeys.Set(listedKeys_ ? listedKeys_ : std::make_shared<const TStringListEx>());
  ServerIpList.Set(listedIps_ ? listedIps_ : std::make_shared<const TStringListEx>());
}

void Config::EndDrain(Server* server) {
  if (server == nullptr) return;
  std::lock_guard<std::mutex> lock(load_mutex_);
  if (server->Removal != ServerRemoval::Draining) return;
  server->Removal = ServerRemoval::Gone;
  PublishServerKeys();
  LogLine(3, StringEx("EVENT,removed server (") + IntToStringEx(server->Idx) + ") " +
                 server->Address.Get() + ":" + IntToStringEx(server->Port) +
                 " has no dialogs left [objinfo: " + ObjInfo(1197) + "]");
}

void Config::WarnNoAddress(const StringEx& section, const StringEx& key,
                           const StringEx& item) const {
  LogLine(1, StringEx("WARNING,settings [") + section + "] " + key + " names \"" +
                 StringEx(item.View().substr(0, 80)) +
                 "\", which is not an IPv4 address: no client address matches it [objinfo: " +
                 ObjInfo(1197) + "]");
}

// --- lookups ---

Server* Config::FindServer(const StringEx& address, int port, bool exactOnly) const {
  int count = ServerList.Count();
  for (int i = 0; i < count; ++i) {
    Server* s = ServerList.ItemAs<Server>(i);
    if (s != nullptr && s->Address.Equals(address) && (port == -9 || s->Port == port)) return s;
  }
  if (exactOnly) return nullptr;
  for (int i = 0; i < count; ++i) {
    Server* s = ServerList.ItemAs<Server>(i);
    if (s != nullptr && s->Address.Equals(address)) return s;
  }
  return nullptr;
}

Server* Config::FindServerByIndexAddress(const StringEx& address, int port, bool exactOnly,
                                         int n) const {
  if (n < 0) return nullptr;
  const int count = ServerList.Count();
  // A section whose port changed has a listed record and a draining one of one address.
  const auto walk = [&](bool anyPort) -> Server* {
    Server* other = nullptr;
    for (int i = 0; i < count; ++i) {
      Server* s = ServerList.ItemAs<Server>(i);
      if (s == nullptr || s->Idx != n || !s->Address.Equals(address) ||
          !(anyPort || port == -9 || s->Port == port)) {
        continue;
      }
      if (s->Removal == ServerRemoval::Listed) return s;
      if (other == nullptr) other = s;
    }
    return other;
  };
  if (Server* s = walk(false)) return s;
  return exactOnly ? nullptr : walk(true);
}

Server* Config::FindServerByIndex(int n) const {
  if (n < 0) return nullptr;
  int count = ServerList.Count();
  // A section whose address changed has a listed record and a draining one.
  Server* other = nullptr;
  for (int i = 0; i < count; ++i) {
    Server* s = ServerList.ItemAs<Server>(i);
    if (s == nullptr || s->Idx != n) continue;
    if (s->Removal == ServerRemoval::Listed) return s;
    if (other == nullptr) other = s;
  }
  return other;
}

Server* Config::ServerAt(int i) const {
  if (i < 0 || i >= ServerList.Count()) return nullptr;
  return ServerList.ItemAs<Server>(i);
}

bool Config::IsServerIp(const StringEx& address) const { return ServerIpList.Contains(address); }

// --- own address ---

StringEx Config::LocalIpFor(const Server* server) const {
  StringEx ip;
  if (server != nullptr) {
    ip = server->OwnBindIp.Get();
    if (ip.IsEmpty()) ip = upper_bindip.Get();
  }
  if (ip.IsEmpty()) ip = localip.Get();
  if (ip.IsEmpty()) ip = bindip.Get();
  return ip;
}

StringEx Config::LocalHostFor(const Server* server) const {
  StringEx host;
  if (server != nullptr) {
    host = server->OwnBindIp.Get();
    if (host.IsEmpty()) host = upper_bindip.Get();
  }
  if (host.IsEmpty()) host = localdomain.Get();
  if (host.IsEmpty()) host = localip.Get();
  if (host.IsEmpty()) host = bindip.Get();
  return host;
}

int Config::LocalPortFor(const Server* server) const {
  if (server != nullptr) {
    int own = server->OwnPort;
    if (own > 9) return own;
  }
  return bindport;
}

void Config::BuildRecordRoute() {
  StringEx host = LocalHostFor(nullptr);
  if (host.IsEmpty()) {
    // No own host yet (all interfaces, nothing known): no Record-Route of our own.
    OwnRecordRouteUri = "";
    OwnRecordRouteLine = "";
    return;
  }
  StringEx uri = StringEx("<sip:") + host + ":" + IntToStringEx(LocalPortFor(nullptr)) + ";lr>";
  OwnRecordRouteUri = uri;
  OwnRecordRouteLine = StringEx("\r\nRecord-Route: ") + uri;
}

void Config::RebuildOwnTexts() {
  BuildRecordRoute();
  for (int i = 0; i < ServerList.Count(); ++i) {
    if (Server* server = ServerList.ItemAs<Server>(i)) server->BuildOwnTexts();
  }
}

void Config::KeepOwnAddresses(const StringEx& local, const StringEx& domain, const StringEx& bind,
                              int port, const StringEx& upper) {
  const StringEx obj = StringEx(" [objinfo: ") + ObjInfo(1196) + "]";
  auto keep = [&](const char* key, const StringEx& asked, const StringEx& running) {
    if (asked == running) return;
    LogLine(1, StringEx("WARNING,") + key + "=" + asked +
                   " applies at the next start: the sockets and their Via and Record-Route "
                   "texts keep " +
                   key + "=" + running + obj);
  };
  keep("bindip", bind, bindip.Get());
  keep("bindport", IntToStringEx(port), IntToStringEx(bindport));
  keep("localip", local, localip.Get());
  keep("localdomain", domain, localdomain.Get());
  keep("upper_bindip", upper, upper_bindip.Get());
  // What the file asks for is what the next start gets: checked as the start checks it.
  const StringEx foreign = ForeignLocalIpText(local, bind, port);
  if (!foreign.IsEmpty()) LogLine(1, foreign + obj);
}

bool Config::MainSocketReceivesOn(const StringEx& bind, const StringEx& local) {
  uint32_t localAddr = 0;
  if (local.IsEmpty() || !plat::ParseIpv4(local.View(), &localAddr)) return true;
  uint32_t bindAddr = 0;
  if (!bind.IsEmpty() && plat::ParseIpv4(bind.View(), &bindAddr)) return bindAddr == localAddr;
  // All interfaces: every own address, and all of 127/8.
  if ((localAddr >> 24) == 127) return true;
  for (const std::string& own : plat::OwnIpv4Addresses()) {
    uint32_t a = 0;
    if (plat::ParseIpv4(own, &a) && a == localAddr) return true;
  }
  return false;
}

StringEx Config::ForeignLocalIpText(const StringEx& local, const StringEx& bind, int port) {
  if (MainSocketReceivesOn(bind, local)) return StringEx();
  const StringEx main = (bind.IsEmpty() ? StringEx("*") : bind) + ":" + IntToStringEx(port);
  return StringEx("WARNING,localip ") + local + " is not an address the main socket receives on (" +
         main +
         "): clients are told to send there (Via, Record-Route). Set localip with bindip, "
         "unless a NAT forwards that address to this one";
}
