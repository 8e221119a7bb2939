// The admin command processor: line parsing, dispatch, delivery, and the commands that change
// the running system (connection, restart and reset, settings, log file, firewall, servers).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "config/Config.h"
#include "config/Server.h"
#include "control/AdminConsole.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "foundation/LogThread.h"
#include "foundation/LoggedText.h"
#include "foundation/TTListEx.h"
#include "platform/Profile.h"
#include "router/Router.h"

namespace {

constexpr const char* kProcessingError = "ERROR: command processing error";

// Text before the first ',' of rest (trimmed); rest moves past that ','. rest always ends in
// ',' while it is not empty (the parser appends one).
StringEx TakeField(std::string_view& rest) {
  size_t p = rest.find(',');
  std::string_view field = p == std::string_view::npos ? rest : rest.substr(0, p);
  rest = p == std::string_view::npos ? std::string_view() : rest.substr(p + 1);
  StringEx out{field};
  out.Trim();
  return out;
}

// The settings file split into lines as the class library's string list loads a file: CR,
// LF or CR LF end a line; a final line end adds no empty line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    char ch = text[i];
    if (ch == '\r' || ch == '\n') {
      lines.push_back(text.substr(start, i - start));
      if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A "key=value" line of a secret key keeps its key and shows "********" as its value.
std::string MaskSecretLine(const std::string& line) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return line;
  StringEx key{std::string_view(line).substr(0, eq)};
  key.Trim();
  if (!Config::IsSecretKey(key.View())) return line;
  StringEx value{std::string_view(line).substr(eq + 1)};
  value.Trim();
  if (value.IsEmpty()) return line;
  return line.substr(0, eq + 1) + "********";
}

void ResetServerForEnable(Server& s, uint32_t now) {
  Config& cfg = Cfg();
  s.ServerStatus = ::ServerStatus::OK;
  s.CanKeepTransaction = ::CanKeepTransaction::Yes;
  s.BadCount = 0;
  s.ClearDisabled();
  s.Marked = false;
  s.DemotionTick = 0;
  s.BadMarkTick = 0;
  s.RecoveredTick = 0;
  // The counters Server::ResetStats clears.
  s.PeriodCalls = 0;
  s.PrevPeriodCalls = 0;
  s.SetupSecondsSum = 0;
  s.SetupCount = 0;
  s.WindowCalls = 0;
  s.AnsweredCalls = 0;
  s.EndedCalls = 0;
  s.DurationCalls = 0;
  s.DurationSeconds = 0;
  s.CurrentCalls = 0;
  // Good figures, so that the next evaluation does not demote the server again at once.
  const int goodAsr = cfg.mingoodasr;
  const int goodAcd = cfg.mingoodacd;
  if (goodAsr > 1 && goodAcd > 1) {
    s.Asr = std::max<int32_t>(s.Asr, goodAsr + 10);
    s.Acd = std::max<int32_t>(s.Acd, goodAcd + 5);
  } else {
    s.Asr = std::max<int32_t>(s.Asr, 50);
    s.Acd = std::max<int32_t>(s.Acd, 200);
  }
  const int goodSetup = cfg.maxgoodsetuptime;
  const int32_t pddCap = goodSetup > 0 ? goodSetup + 1 : 2;
  if (s.Pdd > pddCap) s.Pdd = pddCap;  // -1 (no value) stays
  if (s.ServerLoad > 1) s.ServerLoad = 1;
  s.AnswerTick = now;
  s.GoodAnswerTick = now;
  s.NoAnswerCount = 0;
  s.NoGoodAnswerCount = 0;
}

// The next loop tick of the main thread runs the server health evaluation.
void EvaluateSoon(uint32_t now) {
  Cmn().LastEvaluationTick = now - static_cast<uint32_t>(Cfg().serverstatival);
}

}  // namespace

// --- Reply ---

void Admin::Reply::Add(std::string_view text) {
  if (full_ || text.empty()) return;
  if (text_.size() + text.size() > kLimit - 4 - kClosingRoom) {
    full_ = true;
    return;
  }
  text_.append(text);
}

void Admin::Reply::AddClosing(std::string_view text) {
  if (closed_) return;
  closed_ = true;
  text_.append(text.substr(0, kClosingRoom));
}

void Admin::Reply::Add(int64_t number) { Add(std::string_view(std::to_string(number))); }

void Admin::Reply::Ok() {
  if (text_.size() + 4 <= kLimit) text_.append("OK\r\n");
}

// --- parsing, dispatch, delivery ---

Admin::CommandLine Admin::ParseLine(const StringEx& line) {
  CommandLine c;
  std::string text(line.View());
  text += ',';
  std::string_view rest(text);
  c.Command = TakeField(rest);
  c.Command.ToLower();
  if (!rest.empty()) c.P1 = TakeField(rest);
  if (!rest.empty()) c.P2 = TakeField(rest);
  if (!rest.empty()) c.P3 = TakeField(rest);
  const std::string_view written = line.View();
  c.Fields = 1 + static_cast<int>(std::count(written.begin(), written.end(), ','));
  size_t comma = std::string_view::npos;  // the one that ends P2: the third
  for (int i = 0, from = 0; i < 3; ++i, from = static_cast<int>(comma) + 1) {
    comma = written.find(',', from);
    if (comma == std::string_view::npos) break;
  }
  if (comma != std::string_view::npos) c.AfterP2 = StringEx(written.substr(comma + 1)).Trimmed();
  return c;
}

std::string Admin::BuildReply(const StringEx& line, MSocket* connection) {
  if (line.IsEmpty()) return "ERROR: no command";
  const CommandLine c = ParseLine(line);
  const StringEx& cmd = c.Command;
  Reply r;
  if (cmd == "close") {
    CmdClose(r, connection);
  } else if (cmd == "info") {
    CmdInfo(r, c);
  } else if (cmd == "threads") {
    CmdThreads(r);
  } else if (cmd == "restart") {
    CmdRestart(r);
  } else if (cmd == "reset") {
    CmdReset(r);
  } else if (cmd == "stresstest") {
    CmdStressTest(r);
  } else if (cmd == "cfgset") {
    CmdCfgSet(r, c);
  } else if (cmd == "cfgget") {
    CmdCfgGet(r, c);
  } else if (cmd == "configlist") {
    CmdConfigList(r);
  } else if (cmd == "logs") {
    CmdLogs(r);
  } else if (cmd == "logrename") {
    CmdLogRename(r);
  } else if (cmd == "reload") {
    CmdReload(r);
  } else if (cmd == "fwlist") {
    CmdFwList(r);
  } else if (cmd == "fwallow") {
    CmdFwAllow(r, c);
  } else if (cmd == "fwblock") {
    CmdFwBlock(r, c);
  } else if (cmd == "disableserver") {
    CmdDisableServer(r, c);
  } else if (cmd == "enableserver") {
    CmdEnableServer(r, c);
  } else if (cmd == "rebalance") {
    CmdRebalance(r, c);
  } else if (cmd == "routers") {
    CmdRouters(r);
  } else if (cmd == "iplist") {
    CmdTableList(r, c, Table::Ips);
  } else if (cmd == "userlist") {
    CmdTableList(r, c, Table::Users);
  } else if (cmd == "transactionlist") {
    CmdTableList(r, c, Table::Transactions);
  } else if (cmd == "servers") {
    CmdServers(r);
  } else {
    std::string name(cmd.View());
    if (name.size() > 20) name = name.substr(0, 15) + "...";
    r.Add("ERROR: invalid command: ");
    r.Add(name);
  }
  return r.Take();
}

StringEx Admin::ProcessCommand(MSocketData* block, const StringEx& line) {
  try {
    if (line.IsEmpty()) return StringEx("ERROR: no command");
    MSocket* connection = ConnectionOf(block);
    std::string reply = BuildReply(line, connection);
    if (reply.empty()) return StringEx(kProcessingError);
    if (connection != nullptr) {
      SendOn(connection, reply);
      return StringEx(kProcessingError);
    }
    return StringEx(std::string_view(reply));
  } catch (const std::exception& e) {
    Common::LogCatch(76645, LastOp.load(std::memory_order_relaxed), e.what(), "Admin.cpp", 1075,
                     NoInfoTag(9999));
  } catch (...) {
    Common::LogExternCatch(76645, LastOp.load(std::memory_order_relaxed), NoInfoTag(9998));
  }
  return StringEx(kProcessingError);
}

std::vector<std::shared_ptr<Router>> Admin::Routers() {
  LMThread* main = CurrentMainThread.load();
  return main != nullptr ? main->RouterSnapshot() : std::vector<std::shared_ptr<Router>>();
}

// --- the commands ---

void Admin::CmdClose(Reply&, MSocket* connection) {
  // No reply: the connection goes away.
  if (connection != nullptr) CloseConnection(connection);
}

void Admin::CmdRestart(Reply& r) {
  r.Ok();
  Common::SelfRestart();
}

void Admin::CmdReset(Reply& r) {
  LMThread* main = CurrentMainThread.load();
  if (main == nullptr) {
    r.Add("ERROR: not started\r\n");
    return;
  }
  main->ResetAll();
  r.Ok();
}

void Admin::CmdStressTest(Reply& r) {
  LMThread* main = CurrentMainThread.load();
  if (main == nullptr) {
    r.Add("ERROR: not started\r\n");
    return;
  }
  main->Check.Stress();
  r.Ok();
}

namespace {

// Why cfgset must not write section/key/value although the file could take it: the value
// would not read back as written, or no setting reads that [settings] key (a misspelling).
// Empty when it may; also when the settings file itself refuses the line (WriteString then
// logs why and cfgset answers its usage).
std::string CfgSetRefusal(const StringEx& section, const StringEx& key, const StringEx& value) {
  if (plat::Profile::CheckWrite(section.View(), key.View(), value.View()) != nullptr) return {};
  if (const char* why = Config::ValueRefusal(value.View())) {
    return std::string("ERROR: ") + why + ": nothing written\r\n";
  }
  const bool settings = section.Trimmed().LowerCase() == "settings";
  if (settings ? !Cfg().ReadsSettingsKey(key.View())
               : !Config::ReadsSectionKey(section.View(), key.View())) {
    return "ERROR: no setting reads the key " + std::string(key.View().substr(0, 40)) + " of [" +
           std::string(section.Trimmed().View().substr(0, 40)) + "]: nothing written\r\n";
  }
  return {};
}

// The reply to a write that the settings file refused: the usage when the line cannot be
// written at all, else that writing failed (a full disk, a file that is no regular file).
std::string CfgSetFailure(const StringEx& section, const StringEx& key, const StringEx& value,
                          int error, std::string_view usage) {
  if (plat::Profile::CheckWrite(section.View(), key.View(), value.View()) != nullptr) {
    return std::string(usage);
  }
  return std::string("ERROR: writing the settings file failed (") + std::strerror(error) +
         "): nothing written\r\n";
}

// The server disableserver means: as FindServer (that port, else any port), each walk taking
// a listed record before a draining or gone one (a moved server's old record stays ahead of
// it in the list).
Server* FindServerToDisable(const StringEx& address, int port) {
  const TTListEx& list = Cfg().ServerList;
  const int count = list.Count();
  const auto walk = [&](bool anyPort) -> Server* {
    Server* other = nullptr;
    for (int i = 0; i < count; ++i) {
      Server* s = list.ItemAs<Server>(i);
      if (s == nullptr || !s->Address.Equals(address) || !(anyPort || s->Port == port)) continue;
      if (s->Removal == ServerRemoval::Listed) return s;
      if (other == nullptr) other = s;
    }
    return other;
  };
  if (Server* exact = walk(false)) return exact;
  return walk(true);
}

}  // namespace

void Admin::CmdCfgSet(Reply& r, const CommandLine& c) {
  static constexpr std::string_view kUsage = "ERROR: usage: cfgset,[section],key,value\r\n";
  if (c.P1.IsEmpty()) {
    r.Add(kUsage);
    return;
  }
  // A write that is not what the line asks for is refused, never answered OK: the value is
  // the rest of the line (commas included), and the section must be one the settings read.
  if (c.Fields >= 4) {
    if (c.P2.IsEmpty()) {
      r.Add(kUsage);
      return;
    }
    if (plat::Profile::CheckWrite(c.P1.View(), c.P2.View(), c.AfterP2.View()) == nullptr &&
        !Config::IsSettingsSection(c.P1.View())) {
      r.Add("ERROR: the settings have no section [");
      r.Add(c.P1.View().substr(0, 40));
      r.Add(
          "]; usage: cfgset,[section],key,value (cfgset,settings,key,value for a value with"
          " commas)\r\n");
      return;
    }
    if (const std::string refusal = CfgSetRefusal(c.P1, c.P2, c.AfterP2); !refusal.empty()) {
      r.Add(refusal);
      return;
    }
    if (!Cfg().WriteString(c.P1, c.P2, c.AfterP2)) {
      r.Add(CfgSetFailure(c.P1, c.P2, c.AfterP2, errno, kUsage));
      return;
    }
    r.Ok();
    return;
  }
  if (Config::IsSettingsSection(c.P1.View())) {
    // "cfgset,server0,ip" would write a key named server0 into [settings].
    r.Add("ERROR: [");
    r.Add(c.P1.View().substr(0, 40));
    r.Add("] is a section: usage: cfgset,[section],key,value\r\n");
    return;
  }
  if (const std::string refusal = CfgSetRefusal(StringEx("settings"), c.P1, c.P2);
      !refusal.empty()) {
    r.Add(refusal);
    return;
  }
  if (!Cfg().WriteString(StringEx("settings"), c.P1, c.P2)) {
    r.Add(CfgSetFailure(StringEx("settings"), c.P1, c.P2, errno, kUsage));
    return;
  }
  r.Add("Saved. User the reload command to apply\r\n");
  r.Ok();
}

void Admin::CmdCfgGet(Reply& r, const CommandLine& c) {
  if (c.P1.IsEmpty()) {
    r.Add("ERROR: usage: cfgget,[section],key\r\n");
    return;
  }
  const bool sectioned = !c.P2.IsEmpty();
  const StringEx section = sectioned ? c.P1 : StringEx("settings");
  const StringEx& key = sectioned ? c.P2 : c.P1;
  StringEx value = Cfg().ReadString(section, key, StringEx());
  if (!value.IsEmpty() && Config::IsSecretKey(key.View())) value = "********";
  r.Add(key);
  r.Add("=");
  r.Add(value);
  r.Add("\r\n");
  r.Ok();
}

void Admin::CmdConfigList(Reply& r) {
  const std::string path = Cfg().SettingsPath.ToAnsi();
  std::ifstream in(path, std::ios::binary);
  if (path.empty() || !in) {
    r.Add("ERROR: not found\r\n");
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  for (const std::string& line : SplitLines(text.str())) {
    r.Add(MaskSecretLine(line));
    r.Add("\r\n");
  }
  r.Add("\r\n");
  r.Ok();
}

void Admin::CmdLogs(Reply& r) {
  LogThread* writer = Cmn().LogWriter.load();
  if (writer == nullptr) {
    r.Add("ERROR: no logthread\r\n");
    return;
  }
  r.Add(writer->TakeRecent());  // takes "logmutex" itself
  r.Add("\r\n");
  r.Ok();
}

void Admin::CmdLogRename(Reply& r) {
  // The log thread closes the file before its next write and opens a new one.
  if (Common::RequestLogFileClose()) {
    r.Ok();
  } else {
    r.Add("ERROR: no log file opened\r\n");
  }
}

void Admin::CmdReload(Reply& r) {
  Config::ReloadReport report;
  if (!Cfg().Reload(&report)) {
    r.Add("ERROR: ");
    r.Add(report.refused);
    r.Add("; the running settings stay\r\n");
    return;
  }
  // An address put into fw_noblockiplist is never blocked: the blocks in force go too.
  for (const StringEx& ip : report.newlyExempt) {
    Cfg().blockip.ClearIf(ip.View());
    for (const auto& router : Routers()) router->FirewallAllow(ip);
    Common::Log(3, StringEx("EVENT,fw_noblockiplist names ") + LoggedStr(ip.View()) +
                       " now: its firewall blocks are lifted [objinfo: " + Config::ObjInfo(1197) +
                       "]");
  }
  const int routers = static_cast<int>(Routers().size());
  const int wanted = Cfg().worketthreads;
  if (routers > 0 && wanted != routers) {
    Common::Log(1, StringEx("WARNING,worketthreads=") + IntToStringEx(wanted) +
                       " (in effect: " + IntToStringEx(routers) +
                       ") applies at the next start or reset [objinfo: " + Config::ObjInfo(1197) +
                       "]");
  }
  // The routers' usable lists follow the servers the load added or removed at once.
  for (const auto& router : Routers()) {
    router->RefreshRequested.store(1, std::memory_order_relaxed);
  }
  r.Ok();
}

void Admin::CmdFwAllow(Reply& r, const CommandLine& c) {
  if (c.P1.IsEmpty()) {
    r.Add("ERROR: usage: fwallow,ip|all\r\n");
    return;
  }
  const auto routers = Routers();
  if (c.P1.LowerCase() == "all") {
    Cfg().blockip.Set("");
    for (const auto& router : routers) router->FirewallAllowAll();
  } else {
    Cfg().blockip.ClearIf(c.P1.View());
    for (const auto& router : routers) router->FirewallAllow(c.P1);
  }
  r.Ok();
}

void Admin::CmdFwBlock(Reply& r, const CommandLine& c) {
  if (c.P1.IsEmpty() || c.P2.IsEmpty()) {
    r.Add("ERROR: usage: fwblock,ip,hours\r\n");
    return;
  }
  // The router maps the hours (0: 48; above 720 or negative: 720).
  const int hours = c.P2.ToInt(0);
  for (const auto& router : Routers()) router->FirewallBlock(c.P1, hours);
  r.Ok();
}

void Admin::CmdDisableServer(Reply& r, const CommandLine& c) {
  if (c.P1.IsEmpty()) {
    r.Add(
        "ERROR: usage: disableserver,serverip,[serverport],minutes (forever,tmp or minute "
        "count)\r\n");
    return;
  }
  int port = c.P2.ToInt(0);
  if (port < 2) port = 5060;
  enum class Mode { Forever, Temporary, Period };
  const Mode mode = c.P3 == "forever" ? Mode::Forever
                    : c.P3 == "tmp"   ? Mode::Temporary
                                      : Mode::Period;
  uint32_t minutes = static_cast<uint32_t>(c.P3.ToInt(0));
  if (minutes == 0) {
    minutes = mode == Mode::Forever ? 10080 : mode == Mode::Temporary ? 60 : 1440;
  }
  if (minutes > 43200) minutes = 43200;

  Server* server = FindServerToDisable(c.P1, port);
  if (server == nullptr) {
    r.Add("ERROR: no such server\r\n");
    return;
  }
  server->ServerStatus = mode == Mode::Forever ? ::ServerStatus::Disabled : ::ServerStatus::Bad;
  if (mode != Mode::Temporary) server->CanKeepTransaction = ::CanKeepTransaction::No;
  server->BadCount = minutes < 15     ? 1
                     : minutes < 40    ? 2
                     : minutes < 220   ? 3
                     : minutes < 1800  ? 4
                     : minutes < 14400 ? 5
                                       : 6;
  // Up to 30 days: the period is kept in 64 bits so it never wraps into "passed".
  server->SetDisabledFor(static_cast<uint64_t>(minutes) * 60000u);
  server->BadReason = StringEx("manual");
  EvaluateSoon(GetTick());
  r.Ok();
}

void Admin::CmdEnableServer(Reply& r, const CommandLine& c) {
  if (c.P1.IsEmpty()) {
    r.Add("ERROR: usage: enableserver,serverip,serverport or all\r\n");
    return;
  }
  int port = c.P2.ToInt(0);
  if (port < 2) port = 5060;
  const bool all = c.P1 == "all";
  const uint32_t now = GetTick();
  TTListEx& list = Cfg().ServerList;
  int matched = 0;
  auto sweep = [&](auto matches) {
    const int n = list.Count();
    for (int i = 0; i < n; ++i) {
      Server* s = list.ItemAs<Server>(i);
      if (s == nullptr || !matches(*s)) continue;
      ResetServerForEnable(*s, now);
      EvaluateSoon(now);
      ++matched;
    }
  };
  sweep([&](Server& s) { return all || (s.Address.Equals(c.P1) && s.Port == port); });
  if (matched == 0 && c.P2.IsEmpty()) sweep([&](Server& s) { return s.Address.Equals(c.P1); });
  if (matched > 0) {
    r.Ok();
  } else {
    r.Add("ERROR: no such server\r\n");
  }
}

void Admin::CmdRebalance(Reply& r, const CommandLine& c) {
  uint32_t seconds = static_cast<uint32_t>(c.P1.ToInt(0));
  if (seconds == 0) seconds = 60;
  if (seconds > 86400) seconds = 86400;
  Cmn().RebalanceUntilTick = Common::TickAfter(seconds * 1000u);
  r.Ok();
}
