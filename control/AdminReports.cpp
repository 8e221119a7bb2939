// The read-only admin commands: the status report "info" (which also restarts the short-term
// measuring windows), the thread, router and server lists, the router table lists and the
// firewall list. Router tables are walked under the router's RouterTables::Mutex with a walk of their
// own (never the router's table cursor).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "control/AdminConsole.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "foundation/TTListEx.h"
#include "foundation/ThreadData.h"
#include "router/Router.h"
#include "udp/LSocket.h"
#include "udp/SockSendThread.h"

namespace {

// The rate text of one counting window: "<rate>   (<what> in the last <age>. <countWord>:
// <count> <unit>)"; the rate is per whole second of the window's age (at least 1 s).
std::string WindowText(uint32_t start, uint32_t count, uint32_t now, const char* what,
                       const char* countWord, const char* unit) {
  const uint32_t age = now - start;
  uint32_t seconds = age / 1000;
  if (seconds < 1) seconds = 1;
  std::string text = std::to_string(count / seconds);
  text += "   (";
  text += what;
  text += " in the last ";
  text += Common::DurationText(age).View();
  text += ". ";
  text += countWord;
  text += ": ";
  text += std::to_string(count);
  text += ' ';
  text += unit;
  text += ')';
  return text;
}

// Options of the reports and table lists: P1 lower-cased.
enum class Extent { Normal, Short, Long };
Extent ExtentOf(const StringEx& p1) {
  const StringEx option = p1.LowerCase();
  if (option == "short") return Extent::Short;
  if (option == "long") return Extent::Long;
  return Extent::Normal;
}

constexpr uint32_t kLongWindowMs = 600000;        // "all" rates appear past ten minutes
constexpr double kStartedAgoLimitDays = 40.0;      // "(... ago)" only below 40 days

using Reply = Admin::Reply;

// info 1: the wall clock and when the service started ("(... ago)" below 40 days).
void InfoTimes(Reply& r, uint32_t now) {
  const Common::DateTime wallNow = Common::Now();
  const Common::DateTime started = Cmn().StartTime.load();
  r.Add("Current time: ");
  r.Add(Common::FormatTime(wallNow));
  r.Add(" Service started: ");
  r.Add(Common::FormatTime(started));
  if (wallNow - started < kStartedAgoLimitDays) {
    r.Add(" (");
    r.Add(Common::DurationText(now - Cmn().InitTick.load()));
    r.Add(" ago)");
  }
  r.Add("\r\n");
}

// info 2: two bandwidth lines while the long byte window differs from the short one, else
// one line of the short window (none when its figures do not add up).
void InfoBandwidth(Reply& r) {
  const Common& cmn = Cmn();
  const uint32_t totalTick = cmn.BytesAllStart;
  const uint32_t lastTick = cmn.BytesLastStart;
  const uint32_t allTotal = cmn.BytesAllGlobal;
  const uint32_t mainTotal = cmn.BytesAllMain;
  const uint32_t allLast = cmn.BytesLastGlobal;
  const uint32_t mainLast = cmn.BytesLastMain;
  const uint32_t mainDataLast = cmn.BytesLastMainData;
  if (totalTick != lastTick && mainTotal <= allTotal) {
    r.Add("Bandwidth all:  global: ");
    r.Add(Common::RateText(totalTick, allTotal));
    r.Add(", mainport: ");
    r.Add(Common::RateText(totalTick, mainTotal));
    r.Add(" (in the last ");
    r.Add(Common::ElapsedText(totalTick));
    r.Add(")\r\n");
    r.Add("Bandwidth last: global: ");
    r.Add(Common::RateText(lastTick, allLast));
    r.Add(", mainport: ");
    r.Add(Common::RateText(lastTick, mainLast));
    r.Add(", maindataonly: ");
    r.Add(Common::RateText(lastTick, mainDataLast));
    r.Add(" (in the last ");
    r.Add(Common::ElapsedText(lastTick));
    r.Add(")\r\n");
  } else if (allLast >= mainLast) {
    r.Add("Bandwidth: global: ");
    r.Add(Common::RateText(lastTick, allLast));
    r.Add(", mainport: ");
    r.Add(Common::RateText(lastTick, mainLast));
    r.Add(", maindataonly: ");
    r.Add(Common::RateText(lastTick, mainDataLast));
    r.Add("\r\n");
  }
}

// "<name> last: <window>" (that window starts again) and, once the long window is older than
// ten minutes, "    <name> all: <window>".
template <typename Tick, typename Count>
void LastAndAll(Reply& r, uint32_t now, const char* name, Tick& lastStart, Count& lastCount,
                const Tick& allStart, const Count& allCount, const char* what,
                const char* countWord, const char* unit) {
  r.Add(std::string(name) + " last: ");
  r.Add(WindowText(lastStart, lastCount, now, what, countWord, unit));
  lastStart = now;
  lastCount = 0;
  if (now - allStart > kLongWindowMs) {
    r.Add("    " + std::string(name) + " all: ");
    r.Add(WindowText(allStart, allCount, now, what, countWord, unit));
  }
  r.Add("\r\n");
}

// info 3: the rates; each short-term window starts again after it is printed.
void InfoRates(Reply& r, uint32_t now) {
  Common& cmn = Cmn();
  r.Add("PPSC last: ");
  r.Add(WindowText(cmn.ClientPacketsLastStart, cmn.ClientPacketsLastCount, now,
                   "packets per second from clients", "packet count", "packets"));
  r.Add("\r\n");
  cmn.ClientPacketsLastStart = now;
  cmn.ClientPacketsLastCount = 0;
  LastAndAll(r, now, "PPS", cmn.PacketsLastStart, cmn.PacketsLastCount, cmn.PacketsAllStart,
             cmn.PacketsAllCount, "packets per second", "packet count", "packets");
  LastAndAll(r, now, "CPS", cmn.CallsLastStart, cmn.CallsLastCount, cmn.CallsAllStart,
             cmn.CallsAllCount, "calls per second", "call count", "calls");
  LastAndAll(r, now, "REGS", cmn.RegsLastStart, cmn.RegsLastCount, cmn.RegsAllStart,
             cmn.RegsAllCount, "user register per second", "reg count", "regs");
}

// info 4 to 7: calls in progress and in all, the health figures with their references, and
// the summed call duration in the largest unit it fills.
void InfoCalls(Reply& r) {
  const Common& cmn = Cmn();
  r.Add("Current simultaneous calls: All: ");
  r.Add(int64_t{cmn.ActiveCalls});
  r.Add(", Connected: ");
  r.Add(int64_t{cmn.ConnectedCalls});
  r.Add("\r\n");
  r.Add("Number of calls: All: ");
  r.Add(int64_t{cmn.CallsAllCount});
  r.Add(", Finished: ");
  r.Add(int64_t{cmn.CallsFinished});
  r.Add("\r\n");
  auto figure = [&r](const char* name, int32_t value, int32_t reference, const char* unit) {
    r.Add(name);
    r.Add(int64_t{value});
    r.Add(" (");
    r.Add(int64_t{reference});
    r.Add(") ");
    r.Add(unit);
    r.Add("\r\n");
  };
  figure("ASR: ", cmn.GlobalAsr, cmn.ReferenceAsr, "%");
  figure("PDD: ", cmn.GlobalPdd, cmn.ReferencePdd, "sec");
  figure("ACD: ", cmn.GlobalAcd, cmn.ReferenceAcd, "sec");

  const uint32_t callSeconds = cmn.TotalCallSeconds;
  r.Add("Call duration: ");
  if (callSeconds > 10800) {
    r.Add(int64_t{callSeconds / 3600});
    r.Add(" hours");
  } else if (callSeconds > 180) {
    r.Add(int64_t{callSeconds / 60});
    r.Add(" minutes");
  } else {
    r.Add(int64_t{callSeconds});
    r.Add(" seconds");
  }
  r.Add("\r\n");
}

// info 8 to 10: new objects, the error counters (and the datagram drops when there were
// any), and the server choice when there was one.
void InfoCounters(Reply& r) {
  const Common& cmn = Cmn();
  r.Add("New objects: ");
  r.Add(int64_t{cmn.NewObjects});
  r.Add(", transactions: ");
  r.Add(int64_t{cmn.TransactionsMade});
  r.Add(" (since statcalc)\r\n");

  r.Add("Overflows: ");
  r.Add(int64_t{cmn.Overflows});
  r.Add(", errors: ");
  r.Add(int64_t{cmn.Errors});
  r.Add(", blocks: ");
  r.Add(int64_t{cmn.Blocks});
  r.Add(" (since ");
  r.Add(Common::ElapsedText(cmn.CountersResetTick));
  r.Add(")\r\n");
  if (const uint32_t oversize = OversizeDrops; oversize > 0) {
    r.Add("Oversize datagrams dropped: ");
    r.Add(int64_t{oversize});
    r.Add("\r\n");
  }
  if (const uint32_t failed = SendErrors; failed > 0) {
    r.Add("Send errors: ");
    r.Add(int64_t{failed});
    r.Add("\r\n");
  }

  const int64_t kept = cmn.SrvChooseKept;
  const int64_t made = cmn.SrvChooseNew;
  if (kept + made > 0) {
    r.Add("SrvChoose: ");
    r.Add(made * 100 / (kept + made));
    r.Add("% (");
    r.Add(kept);
    r.Add("/");
    r.Add(made);
    r.Add(")\r\n");
  }
}

// info 11: routed messages by class; their period starts again with the error counters.
void InfoMessages(Reply& r, uint32_t now) {
  Common& cmn = Cmn();
  r.Add("Sipmsg: ");
  for (int type = 1; type <= 10; ++type) {
    r.Add(Common::SipStateText(type));
    r.Add(": ");
    r.Add(int64_t{cmn.MessageCounts[static_cast<size_t>(type)].load()});
    if (type < 10) r.Add(",");
    r.Add(" ");
  }
  r.Add("\r\n");
  for (auto& count : cmn.MessageCounts) count = 0;
  cmn.Overflows = 0;
  cmn.Errors = 0;
  cmn.Blocks = 0;
  OversizeDrops = 0;
  SendErrors = 0;
  cmn.CountersResetTick = now;
}

// info 12 to 15: memory, the main socket's send queue, threads and routers, each where its
// source exists.
void InfoProcess(Reply& r, LMThread* main, bool routerList, int routerCount) {
  r.Add("Memory usage: ");
  r.Add(int64_t{Common::ProcessWorkingSetKb(0) / 1024});
  r.Add(" MB\r\n");
  int queued = 0;
  int sending = 0;
  if (main != nullptr && main->MainSendQueue(&queued, &sending)) {
    r.Add("Send Queue: ");
    r.Add(int64_t{queued});
    r.Add("/");
    r.Add(int64_t{sending});
    r.Add("\r\n");
  }
  if (TTListEx* registry = Cmn().ThreadRegistry.load()) {
    r.Add("Threads: ");
    r.Add(int64_t{registry->Count()});
    r.Add("\r\n");
  }
  if (routerList) {
    r.Add("Routers: ");
    r.Add(int64_t{routerCount});
    r.Add("\r\n");
  }
}

// info 16: a line per router and per server while there are fewer than 8 of them (long:
// always; short: none), and the server summary in every report.
void InfoRoutersAndServers(Reply& r, Extent extent, bool routerList,
                           const std::vector<std::shared_ptr<Router>>& routers) {
  const int routerCount = static_cast<int>(routers.size());
  if (extent != Extent::Short && routerList && (extent == Extent::Long || routerCount < 8)) {
    for (const auto& router : routers) {
      r.Add("Router ");
      r.Add(router->GetStatusText());
      r.Add("\r\n");
    }
  }
  // A cleared list keeps null slots: only the records count.
  const Config& cfg = Cfg();
  std::vector<Server*> servers;
  for (int i = 0; i < cfg.ServerList.Count(); ++i) {
    if (Server* s = cfg.ServerList.ItemAs<Server>(i)) servers.push_back(s);
  }
  const int serverCount = static_cast<int>(servers.size());
  const Common& cmn = Cmn();
  r.Add("Servers: ");
  r.Add(int64_t{serverCount});
  r.Add(", usable: ");
  r.Add(int64_t{cmn.ServersConsidered});
  r.Add("/");
  r.Add(int64_t{cmn.ServersAboveBad});
  r.Add(", minpriority: ");
  r.Add(int64_t{cmn.MinPriority});
  r.Add("\r\n");
  if (extent != Extent::Short && (extent == Extent::Long || serverCount < 8)) {
    for (Server* s : servers) {
      r.Add("Server ");
      r.Add(s->StatusText());
      r.Add("\r\n");
    }
  }
}

// info 17: forwarder processes, else in-process forward sockets, else none.
void InfoPortForwards(Reply& r, LMThread* main) {
  const int helpers = main != nullptr ? main->Forwarding.HelperCount() : 0;
  const int forwardSockets = main != nullptr ? main->Forwarding.SocketCount() : 0;
  if (helpers > 0) {
    r.Add("Portforward processes: ");
    r.Add(int64_t{helpers});
    r.Add("\r\n");
  } else if (forwardSockets > 0) {
    r.Add("Portforward sockets: ");
    r.Add(int64_t{forwardSockets});
    r.Add("\r\n");
  } else {
    r.Add("No fix port forwards.\r\n");
  }
}

}  // namespace

void Admin::CmdInfo(Reply& r, const CommandLine& c) {
  const Extent extent = ExtentOf(c.P1);
  const uint32_t now = GetTick();
  LMThread* main = CurrentMainThread.load();
  InfoTimes(r, now);
  InfoBandwidth(r);
  InfoRates(r, now);
  InfoCalls(r);
  InfoCounters(r);
  InfoMessages(r, now);
  const bool routerList = main != nullptr && main->Routers.load() != nullptr;
  const auto routers = Routers();
  InfoProcess(r, main, routerList, static_cast<int>(routers.size()));
  InfoRoutersAndServers(r, extent, routerList, routers);
  InfoPortForwards(r, main);
  if (Cmn().NoAnswerRaised) r.Add("No_answer treshold increased.\r\n");
  r.Ok();
}

void Admin::CmdThreads(Reply& r) {
  if (TTListEx* registry = Cmn().ThreadRegistry.load()) {
    const int n = registry->Count();
    for (int i = 0; i < n; ++i) {
      const ThreadData* entry = registry->ItemAs<ThreadData>(i);
      if (entry == nullptr) continue;
      double user = 0;
      double kernel = 0;
      entry->CpuTimes(user, kernel);  // both 0 when the thread has ended
      r.Add(entry->Name);
      r.Add(">  user: ");
      r.Add(Common::FloatToStrEx(user, 0));
      r.Add(", kernel: ");
      r.Add(Common::FloatToStrEx(kernel, 0));
      r.Add(", total: ");
      r.Add(Common::FloatToStrEx(user + kernel, 0));
      r.Add("\r\n");
    }
  }
  r.Ok();
}

void Admin::CmdRouters(Reply& r) {
  for (const auto& router : Routers()) {
    r.Add(router->GetStatusText());
    r.Add("\r\n");
  }
  r.Ok();
}

void Admin::CmdServers(Reply& r) {
  TTListEx& servers = Cfg().ServerList;
  const int n = servers.Count();
  for (int i = 0; i < n; ++i) {
    if (Server* s = servers.ItemAs<Server>(i)) {
      r.Add(s->StatusText());
      r.Add("\r\n");
    }
  }
  r.Ok();
}

void Admin::CmdTableList(Reply& r, const CommandLine& c, Table table) {
  const Extent extent = ExtentOf(c.P1);
  const int64_t limit = extent == Extent::Short  ? 10
                        : extent == Extent::Long ? 9999999
                                                 : 1000;
  int64_t n = 0;
  bool cut = false;  // the reply filled before the list ended
  const auto routers = Routers();
  // One line per record until the limit or the reply is full. A router's table is walked in
  // slices (RecordTable::WalkInSlices), so that its datagrams wait for a long list one slice at
  // most; the walk is our own, the router's cursor belongs to its clean-up.
  for (const auto& router : routers) {
    if (n >= limit || cut) break;  // every later entry would pass the limit too
    const std::string number = std::to_string(router->Number.load());
    auto line = [&](const std::string& text) {
      if (++n > limit) return false;
      r.Add(text);
      cut = r.Full();
      return n < limit && !cut;
    };
    // "<status>, <label>: <key>, router: <number>" of a users or transactions entry.
    auto statusThenKey = [&](const char* label) {
      return [&, label](const StringEx& key, auto* rec) {
        if (rec == nullptr) return true;
        std::string text(rec->GetStatusText().View());
        text += label;
        text += key.View();
        text += ", router: " + number + "\r\n";
        return line(text);
      };
    };
    switch (table) {
      case Table::Ips:
        router->Tables().ClientIps().WalkInSlices([&](const StringEx& key, HIP* rec) {
          if (rec == nullptr) return true;
          std::string text(key.View());
          text += ": ";
          text += rec->GetStatusText().View();
          text += " router: " + number + "\r\n";
          return line(text);
        });
        break;
      case Table::Users:
        router->Tables().Users().WalkInSlices(statusThenKey(", username: "));
        break;
      case Table::Transactions:
        router->Tables().Transactions().WalkInSlices(statusThenKey(", callid: "));
        break;
    }
  }
  if (cut) {
    // The records the list would have shown, by the tables' counts: walking the rest only to
    // count it would hold the tables' locks for nothing.
    int64_t total = 0;
    for (const auto& router : routers) {
      std::lock_guard<std::recursive_mutex> lock(router->Tables().Mutex);
      const RouterTables& tables = router->Tables();
      total += table == Table::Ips     ? tables.ClientIps().Count()
               : table == Table::Users ? tables.Users().Count()
                                       : tables.Transactions().Count();
    }
    const int64_t shown = n - 1;  // the last line counted found no room
    const int64_t leftOut = std::max<int64_t>(1, std::min(limit, total) - shown);
    r.AddClosing("List cut at the reply limit: " + std::to_string(leftOut) +
                 " more records not shown\r\n");
  }
  r.Ok();
}

void Admin::CmdFwList(Reply& r) {
  bool any = false;
  const StringEx hot = Cfg().blockip.Get();
  if (!hot.IsEmpty()) {
    r.Add("HotBlock: ");
    r.Add(hot);
    r.Add("\r\n");
    any = true;
  }
  for (const auto& router : Routers()) {
    if (r.Full()) break;
    {
      std::lock_guard<std::recursive_mutex> lock(router->Tables().Mutex);
      {
        // Short lines: the reply fills long before a list could hold the lock for long.
        const FirewallTable& list = router->Tables().FirewallList();
        for (int j = 0; j < list.Count() && !r.Full(); ++j) {
          r.Add("IP ");
          r.Add(int64_t{j});
          r.Add(": ");
          r.Add(list.AddressAt(j));
          r.Add("\r\n");
          any = true;
        }
      }
    }
    // Most client addresses are not blocked: a big table is walked in slices.
    int k = 0;
    router->Tables().ClientIps().WalkInSlices([&](const StringEx&, HIP* rec) {
      if (rec == nullptr || rec->Upstream == nullptr || rec->BlockedUntil == 0 ||
          Common::TickPassed(rec->BlockedUntil)) {
        return true;
      }
      if (k == 0) r.Add("Previously marked:\r\n");
      r.Add("\tIP ");
      r.Add(int64_t{k});
      r.Add(": ");
      r.Add(rec->Upstream->Address.Get());
      r.Add("\r\n");
      ++k;
      any = true;
      return !r.Full();
    });
  }
  if (!any) r.Add("nothing is blocked\r\n");
  r.Ok();
}
