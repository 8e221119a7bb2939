// The keys of the [settings] section: reading order, defaults, corrections, derived values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "config/Config.h"
#include "foundation/Common.h"
#include "platform/Ipv4.h"

namespace {

// Made on first use and never deleted, so the returned reference stays valid for as long as the
// process runs; the function-local static is initialised once even when two threads reach it
// together.
const StringEx& Settings() {
  static const StringEx* s = new StringEx("settings");
  return *s;
}

// The exact words that mean "any address" (byte comparison: other cases are texts).
bool IsAnyWord(const StringEx& text) {
  // Only these exact spellings clear localip and bindip: "ALL" or "Auto" differ by case and are
  // kept as an address text. The values reach here already trimmed by ReadString.
  static const char* const kWords[] = {"*", "0", "all", "All", "dynamic", "Dynamic", "auto"};
  for (const char* w : kWords) {
    if (text == w) return true;
  }
  return false;
}

// Seconds read as a whole number, held as milliseconds (modulo 2^32).
uint32_t SecondsToMs(int seconds) { return static_cast<uint32_t>(seconds) * 1000u; }

// A float setting stored as an int: fraction dropped, bounded to the int range.
int TruncToInt(double v) {
  // Truncates toward zero: 3.9 gives 3 and -3.9 gives -3. A NaN gives 0, and 1e12 gives INT_MAX.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(v);
}

// A float setting stored as a 32-bit float, bounded to its finite range.
float ToFloat(double v) {
  // A NaN gives 0, and an infinity or a value beyond the float range becomes plus or minus the
  // largest finite float.
  if (std::isnan(v)) return 0.0f;
  double m = static_cast<double>(std::numeric_limits<float>::max());
  return static_cast<float>(std::clamp(v, -m, m));
}

}  // namespace

void Config::ReadFirstGroup() {
  const StringEx& s = Settings();

  const int logQueue = LoadInt(s, "maxlogqueue", maxlogqueue);
  if (logQueue <= 0) {
    // Said while the queue in effect still takes the line.
    LogLine(1, StringEx("WARNING,settings maxlogqueue=") + IntToStringEx(logQueue) +
                   " leaves the log queue no room: every log line after this one is dropped"
                   " until maxlogqueue is above 0 again (reload) [objinfo: " +
                   ObjInfo(1197) + "]");
  }
  maxlogqueue = logQueue;
  // Derived after every load: maxlogqueue=1000 gives 250, and 3 gives 0 by integer division.
  LogQueueQuarter = maxlogqueue / 4;
  loginsertdt = LoadInt(s, "loginsertdt", loginsertdt);
  isqenserver = ReadBool(s, "isqenserver", isqenserver);
  alg_kelo = LoadInt(s, "alg_kelo", alg_kelo);
  alg_insertvia = LoadInt(s, "alg_insertvia", alg_insertvia);
  alg_insertrr = LoadInt(s, "alg_insertrr", alg_insertrr);

  // Runs before the admin keys, and sets adminallow, which decides the admin address fallback
  // below.
  ReadOwnAddressKeys();

  // An empty or NULL key closes the console; a missing one keeps the key in effect.
  adminkey = EmptyInFile(s, StringEx("adminkey")) ? ReadString(s, "adminkey", StringEx())
                                                   : ReadString(s, "adminkey", adminkey.Get());
  adminhello = ReadString(s, "adminhello", adminhello.Get());
  adminpepper = ReadString(s, "adminpepper", adminpepper.Get());
  // statuskey is one of Common's cells, so the new value reaches the foundation as soon as it is
  // stored.
  statuskey = ReadString(s, "statuskey", statuskey.Get());
  resetcode = ReadString(s, "resetcode", resetcode.Get());
  pingip = ReadString(s, "pingip", pingip.Get());

  ReadServerHealthKeys();

  // Raised to at least 5: loglevel=3 gives 5 and 9 stays 9. ReadSecondGroup derives SocketVerbose
  // from the stored value.
  int level = LoadInt(s, "loglevel", loglevel);
  loglevel = level < 5 ? 5 : level;
  deloldlogfiles = LoadInt(s, "deloldlogfiles", deloldlogfiles);
  denyclientip = LoadInt(s, "denyclientip", denyclientip);
  checkfullserveraddr = LoadInt(s, "checkfullserveraddr", checkfullserveraddr);
  quickstop = LoadInt(s, "quickstop", quickstop);
  canrecover = ReadBool(s, "canrecover", canrecover);
  reusesockets = ReadBool(s, "reusesockets", reusesockets);
  socktimeout = LoadInt(s, "socktimeout", socktimeout);
  nodehash = LoadInt(s, "nodehash", nodehash);
  agressivereroute = LoadInt(s, "agressivereroute", agressivereroute);
  agressivelb = LoadInt(s, "agressivelb", agressivelb);
  denyserverip = LoadInt(s, "denyserverip", denyserverip);
  getusernamefrom = LoadInt(s, "getusernamefrom", getusernamefrom);
  clientiproute = LoadInt(s, "clientiproute", clientiproute);
  checkcalledusername = LoadInt(s, "checkcalledusername", checkcalledusername);
  strictclientaddress = LoadInt(s, "strictclientaddress", strictclientaddress);
  minfreediskspace = LoadInt(s, "minfreediskspace", minfreediskspace);
  minfreediskspacepercent = LoadInt(s, "minfreediskspacepercent", minfreediskspacepercent);
  ReadFirewallKeys();
}

void Config::ReadOwnAddressKeys() {
  const StringEx& s = Settings();
  StringEx local = ReadString(s, "localip", localip.Get());
  if (IsAnyWord(local)) local.Clear();
  StringEx domain = ReadString(s, "localdomain", localdomain.Get());
  StringEx bind = ReadString(s, "bindip", bindip.Get());
  if (IsAnyWord(bind)) bind.Clear();
  if (!bind.IsEmpty() && local.IsEmpty()) local = bind;
  // LoadInt refuses anything above 65535 with a WARNING; any value below 9, such as 0 or -1, then
  // becomes 5060.
  int port = LoadInt(s, "bindport", bindport, INT32_MIN, 65535);
  if (port < 9) port = 5060;

  StringEx upper = ReadString(s, "upper_bindip", upper_bindip.Get());
  // A missing key takes the base default, and a text that is not a number keeps the running base.
  int base_default = ForwarderIndex.load(std::memory_order_relaxed) > 0 ? 20000 : 10000;
  int base =
      LoadNumber(s, "upper_bindportbase", base_default, upper_bindportbase, INT32_MIN, 65535);
  upper_bindportbase = base < 9 ? base_default : base;
  if (upper.IsEmpty()) upper = bind;
  // Only "*" and "0" mean all interfaces for this address; the other words of IsAnyWord stay as
  // written.
  const StringEx upperAddress = (upper == "*" || upper == "0") ? StringEx() : upper;
  // Once the sockets exist, the values read here are only compared with the running ones.
  // Otherwise they take effect now.
  if (OwnAddressesFixed) {
    KeepOwnAddresses(local, domain, bind, port, upperAddress);
  } else {
    localip = local;
    localdomain = domain;
    bindip = bind;
    bindport = port;
    upper_bindip = upperAddress;
  }
  adminallow = LoadInt(s, "adminallow", adminallow);
  adminport = LoadInt(s, "adminport", adminport, INT32_MIN, 65535);

  // The admin console's address: upper_bindip read again, with fallbacks.
  StringEx admin = ReadString(s, "upper_bindip", upper);
  // With adminallow above 2, the bind address is tried before upper_bindip.
  if (admin.IsEmpty()) admin = adminallow > 2 ? bind : upper;
  if (admin.IsEmpty()) admin = bind;
  if (admin.IsEmpty()) admin = upper;
  if (admin == "*" || admin == "0") admin.Clear();
  AdminBindAddress = admin;
}

void Config::ReadServerHealthKeys() {
  const StringEx& s = Settings();
  // The key is read in seconds. A missing key or 0 gives 90000 ms, not the field's 60000, and a
  // text that is not a number keeps the running seconds. serverstatival=30 gives 30000.
  const int period = LoadNumber(s, "serverstatival", 0, static_cast<int>(serverstatival / 1000));
  uint32_t ms = SecondsToMs(period);
  if (ms == 0) ms = 90000u;
  // A negative value wraps modulo 2^32. -1 gives 4294966296 ms, which is 4294966 seconds or 49
  // days, the numbers this WARNING prints.
  if (period < 0) {
    LogLine(1, StringEx("WARNING,settings serverstatival=") + IntToStringEx(period) +
                   " is read as " + UIntToStringEx(ms / 1000) + " seconds (" +
                   UIntToStringEx(ms / 86400000u) +
                   " days): the server evaluation, the self-check and the status file wait that"
                   " long between their cycles [objinfo: " +
                   ObjInfo(1197) + "]");
  }
  // Only a reload records a change, because the first load has loads_ at 0. A tick of 0 would read
  // as "none", so it becomes 1.
  if (loads_ > 0 && ms != serverstatival) {
    const uint32_t now = Common::GetTick();
    ServerstatvalChangeTick = now != 0 ? now : 1;
  }
  serverstatival = ms;
  // A missing key or 0 falls back to 14400000 ms, which is four hours.
  ms = SecondsToMs(LoadNumber(s, "keeptransaction", 0, static_cast<int>(keeptransaction / 1000)));
  keeptransaction = ms == 0 ? 14400000u : ms;
  ms = SecondsToMs(
      LoadNumber(s, "keeptransactionshort", 0, static_cast<int>(keeptransactionshort / 1000)));
  keeptransactionshort = ms == 0 ? 120000u : ms;

  maxnoanswercount = LoadInt(s, "maxnoanswercount", maxnoanswercount);
  maxnogoodanswercount = LoadInt(s, "maxnogoodanswercount", maxnogoodanswercount);
  // Unlike the transaction times, a missing key here stays 0 with no fallback.
  minnoanswerival =
      SecondsToMs(LoadNumber(s, "minnoanswerival", 0, static_cast<int>(minnoanswerival / 1000)));
  minnogoodanswerival = SecondsToMs(
      LoadNumber(s, "minnogoodanswerival", 0, static_cast<int>(minnogoodanswerival / 1000)));
  minasr = LoadInt(s, "minasr", minasr);
  minacd = LoadInt(s, "minacd", minacd);
  maxsetuptime = LoadInt(s, "maxsetuptime", maxsetuptime);
  strictsetuptime = LoadInt(s, "strictsetuptime", strictsetuptime);
  int good_asr = LoadInt(s, "mingoodasr", mingoodasr);
  int good_acd = LoadInt(s, "mingoodacd", mingoodacd);
  int good_setup = LoadInt(s, "maxgoodsetuptime", maxgoodsetuptime);
  ccallsperservertreshold = LoadInt(s, "ccallsperservertreshold", ccallsperservertreshold);
  ccallsperservertresholdmax = LoadInt(s, "ccallsperservertresholdmax", ccallsperservertresholdmax);
  // The three "good" values are corrected once the two thresholds are read.
  mingoodasr = good_asr <= 0 ? 98 : good_asr;
  mingoodacd = good_acd <= 0 ? 300 : good_acd;
  maxgoodsetuptime = good_setup <= 0 ? 3 : good_setup;
  callcountforstat = LoadInt(s, "callcountforstat", callcountforstat);
  failoweronfullfailonly = ReadBool(s, "failoweronfullfailonly", failoweronfullfailonly);
  // ReadFloat gives a double; ToFloat bounds it to the float field, so an overflowing text cannot
  // store an infinity.
  prioritization = ToFloat(ReadFloat(s, "prioritization", prioritization));
  bestserverpriorirytboost =
      ToFloat(ReadFloat(s, "bestserverpriorirytboost", bestserverpriorirytboost));
  normalizeweights = ReadBool(s, "normalizeweights", normalizeweights);
  savebadserverstate = ReadBool(s, "savebadserverstate", savebadserverstate);
  hsllistsize = LoadInt(s, "hsllistsize", hsllistsize);
}

void Config::ReadFirewallKeys() {
  const StringEx& s = Settings();
  fw_enable = LoadInt(s, "fw_enable", fw_enable);
  // A missing key keeps the running interval, unlike serverstatival, which falls back to a fixed
  // value.
  fw_maxppival = SecondsToMs(LoadInt(s, "fw_maxppival", static_cast<int>(fw_maxppival / 1000)));
  fw_maxpps = LoadInt(s, "fw_maxpps", fw_maxpps);
  fw_maxnoanswercount = LoadInt(s, "fw_maxnoanswercount", fw_maxnoanswercount);
  fw_maxnoanswersec =
      SecondsToMs(LoadInt(s, "fw_maxnoanswersec", static_cast<int>(fw_maxnoanswersec / 1000)));
  // Kept as ",a,b,": the firewall and the console search ",<ip>,". Blanks around an item
  // are dropped, as the reload reads the items.
  const StringEx noblock = ReadString(s, "fw_noblockiplist", fw_noblockiplist.Get());
  StringEx list;
  std::string_view rest = noblock.View();
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    StringEx item(rest.substr(0, comma));
    item.Trim();
    if (!item.IsEmpty()) {
      uint32_t address = 0;
      // A non-IPv4 item only gets a WARNING; it is still kept in the list.
      if (!plat::ParseIpv4(item.View(), &address)) {
        WarnNoAddress(s, StringEx("fw_noblockiplist"), item);
      }
      list += ",";
      list += item;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!list.IsEmpty()) {
    list += ",";
  } else if (!noblock.IsEmpty()) {
    list = ",";  // only commas: the comma rule's ","
  }
  fw_noblockiplist = list;
  mincallduration = LoadInt(s, "mincallduration", mincallduration);
  fw_mincallduration = LoadInt(s, "fw_mincallduration", fw_mincallduration);
  fw_maxsubswroncallstats = LoadInt(s, "fw_maxsubswroncallstats", fw_maxsubswroncallstats);
  fw_maxsubswroncallblock = LoadInt(s, "fw_maxsubswroncallblock", fw_maxsubswroncallblock);
  certpwd = ReadString(s, "certpwd", certpwd.Get());
  portforwardprocess = LoadInt(s, "portforwardprocess", portforwardprocess);
}

void Config::ReadQueueSizes() {
  const StringEx& s = Settings();
  int recv = LoadNumber(s, "maxrecvqueuesize", 0, maxrecvqueuesize);
  // A missing key, 0 or a negative value is sized from the router count: 3 routers give 70000, and
  // the warn level becomes 35000.
  if (recv < 1) {
    // By the router count of the previous load (this load reads worketthreads later).
    int routers = worketthreads;
    if (routers <= 1) {
      recv = 140000;
    } else if (routers == 2) {
      recv = 100000;
    } else if (routers <= 4) {
      recv = 70000;
    } else if (routers <= 6) {
      recv = 60000;
    } else if (routers <= 12) {
      recv = 40000;
    } else if (routers <= 40) {
      recv = 20000;
    } else {
      recv = 10000;
    }
  }
  maxrecvqueuesize = recv;
  RecvQueueWarnLevel = recv / 2;
  int send = LoadNumber(s, "maxsendqueuesize", 0, maxsendqueuesize);
  // A missing key or a value below 1 gives 80000, not the field's initial 40000.
  maxsendqueuesize = send < 1 ? 80000 : send;
  // A missing key gives 100000. Because the lower bound is 0, a negative value gets a WARNING and
  // the running bound stays.
  maxrecordsperip = LoadNumber(s, "maxrecordsperip", 100000, maxrecordsperip, 0);
  WeightScale = 100;
}

void Config::ReadSecondGroup() {
  const StringEx& s = Settings();
  int routers = LoadInt(s, "worketthreads", worketthreads);
  // Raised to at least one router, so ReadQueueSizes at the next load always sees a count of 1 or
  // more.
  worketthreads = routers < 1 ? 1 : routers;
  processpriority = LoadInt(s, "processpriority", processpriority);
  // Runs on every load while a handler is set, even when the priority has not changed.
  if (ApplyProcessPriority) ApplyProcessPriority(processpriority);
  // Both values are derived from the loglevel and fw_enable fields as they stand at this point.
  SocketVerbose = loglevel > 7;
  SocketFirewallLevel = fw_enable > 0 ? 2 : 0;
  usecpucount = LoadInt(s, "usecpucount", usecpucount);
  autoqoss = ReadBool(s, "autoqoss", autoqoss);
  disablenagle = ReadBool(s, "disablenagle", disablenagle);
  // The float is truncated: 100.7 gives 100 and 1e12 gives INT_MAX.
  maxnetworkspeed = TruncToInt(ReadFloat(s, "maxnetworkspeed", maxnetworkspeed));
  msocketstatistics = LoadInt(s, "msocketstatistics", msocketstatistics);
  // The two "rtp" keys are read and have no effect: their values would only pass through
  // the fields that the next two keys overwrite.
  (void)ReadInt(s, "rtpcompletitionthreadcountsig", -1);
  (void)ReadInt(s, "rtpworkerthreadcountsig", 0);
  int completion = LoadNumber(s, "completitionthreadcountsig", -1, completitionthreadcountsig);
  int workers = LoadNumber(s, "workerthreadcountsig", 0, workerthreadcountsig);

  int processors = usecpucount > 0 ? usecpucount.load() : Common::GetCPUCount();
  // Only a negative count is computed. Example: 8 processors and no workers give n=4 and
  // completion 3; 40 processors give n=20 and 60, clamped to 32. A workers value of 5 from the
  // file gives completion 2 before the clamp.
  if (completion < 0) {
    if (workers > 0) {
      completion = workers / 2;
    } else {
      int n = processors / 2;
      if (n > 32) {
        completion = 32;
      } else if (n > 16) {
        completion = 3 * n;
      } else if (n > 8) {
        completion = 2 * n;
      } else if (n > 6) {
        completion = 2 * n / 3;
      } else if (n > 2) {
        completion = n - 1;
      } else {
        completion = n;
      }
    }
    completion = std::clamp(completion, 2, 32);
  }
  // Example: completion 3 gives 6 workers, and a completion of 100 from the file gives 64.
  if (workers < 1) {
    if (completion > 0) {
      // A completion count from the file may be any int: double it without overflow.
      workers = static_cast<int>(std::min<int64_t>(2 * static_cast<int64_t>(completion), 64));
    } else {
      // Reached only when the file sets completitionthreadcountsig=0, because a negative value was
      // replaced above by at least 2. With 8 processors this gives 5.
      int n = processors;
      if (n > 50) {
        workers = 50;
      } else if (n > 22) {
        workers = 3 * n;
      } else if (n > 10) {
        workers = 2 * n;
      } else if (n > 6) {
        workers = 2 * n / 3;
      } else if (n > 4) {
        workers = n - 1;
      } else {
        workers = n;
      }
    }
    workers = std::clamp(workers, 2, 64);
  }
  // Values taken from the file are stored as written; only the computed counts were clamped.
  completitionthreadcountsig = completion;
  workerthreadcountsig = workers;
}
