// The keys of the [settings] section: reading order, defaults, corrections, derived values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "config/Config.h"
#include "foundation/Common.h"

namespace {

const StringEx& Settings() {
  static const StringEx* s = new StringEx("settings");
  return *s;
}

// The exact words that mean "any address" (byte comparison: other cases are texts).
bool IsAnyWord(const StringEx& text) {
  static const char* const kWords[] = {"*", "0", "all", "All", "dynamic", "Dynamic", "auto"};
  for (const char* w : kWords) {
    if (text == w) return true;
  }
  return false;
}

// Seconds read through ReadLong, held as milliseconds (modulo 2^32).
uint32_t SecondsToMs(int seconds) { return static_cast<uint32_t>(seconds) * 1000u; }

// A float setting stored as an int: fraction dropped, bounded to the int range.
int TruncToInt(double v) {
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
  if (std::isnan(v)) return 0.0f;
  double m = static_cast<double>(std::numeric_limits<float>::max());
  return static_cast<float>(std::clamp(v, -m, m));
}

}  // namespace

void Config::ReadFirstGroup() {
  const StringEx& s = Settings();

  maxlogqueue = ReadInt(s, "maxlogqueue", maxlogqueue);
  LogQueueQuarter = maxlogqueue / 4;
  loginsertdt = ReadInt(s, "loginsertdt", loginsertdt);
  isqenserver = ReadBool(s, "isqenserver", isqenserver);
  alg_kelo = ReadInt(s, "alg_kelo", alg_kelo);
  alg_insertvia = ReadInt(s, "alg_insertvia", alg_insertvia);
  alg_insertrr = ReadInt(s, "alg_insertrr", alg_insertrr);

  StringEx local = ReadString(s, "localip", localip.Get());
  if (IsAnyWord(local)) local.Clear();
  StringEx domain = ReadString(s, "localdomain", localdomain.Get());
  StringEx bind = ReadString(s, "bindip", bindip.Get());
  if (IsAnyWord(bind)) bind.Clear();
  if (!bind.IsEmpty() && local.IsEmpty()) local = bind;
  int port = ReadInt(s, "bindport", bindport);
  if (port < 9) port = 5060;

  StringEx upper = ReadString(s, "upper_bindip", upper_bindip.Get());
  int base_default = ForwarderIndex.load(std::memory_order_relaxed) > 0 ? 20000 : 10000;
  int base = ReadInt(s, "upper_bindportbase", base_default);
  upper_bindportbase = base < 9 ? base_default : base;
  if (upper.IsEmpty()) upper = bind;
  const StringEx upperAddress = (upper == "*" || upper == "0") ? StringEx() : upper;
  if (OwnAddressesFixed) {
    KeepOwnAddresses(local, domain, bind, port, upperAddress);
  } else {
    localip = local;
    localdomain = domain;
    bindip = bind;
    bindport = port;
    upper_bindip = upperAddress;
  }
  adminallow = ReadInt(s, "adminallow", adminallow);
  adminport = ReadInt(s, "adminport", adminport);

  // The admin console's address: upper_bindip read again, with fallbacks.
  StringEx admin = ReadString(s, "upper_bindip", upper);
  if (admin.IsEmpty()) admin = adminallow > 2 ? bind : upper;
  if (admin.IsEmpty()) admin = bind;
  if (admin.IsEmpty()) admin = upper;
  if (admin == "*" || admin == "0") admin.Clear();
  AdminBindAddress = admin;

  adminkey = ReadString(s, "adminkey", adminkey.Get());
  adminhello = ReadString(s, "adminhello", adminhello.Get());
  adminpepper = ReadString(s, "adminpepper", adminpepper.Get());
  statuskey = ReadString(s, "statuskey", statuskey.Get());
  resetcode = ReadString(s, "resetcode", resetcode.Get());
  pingip = ReadString(s, "pingip", pingip.Get());

  uint32_t ms = SecondsToMs(ReadLong(s, "serverstatival", 0));
  serverstatival = ms == 0 ? 90000u : ms;
  ms = SecondsToMs(ReadLong(s, "keeptransaction", 0));
  keeptransaction = ms == 0 ? 14400000u : ms;
  ms = SecondsToMs(ReadLong(s, "keeptransactionshort", 0));
  keeptransactionshort = ms == 0 ? 120000u : ms;

  maxnoanswercount = ReadInt(s, "maxnoanswercount", maxnoanswercount);
  maxnogoodanswercount = ReadInt(s, "maxnogoodanswercount", maxnogoodanswercount);
  minnoanswerival = SecondsToMs(ReadLong(s, "minnoanswerival", 0));
  minnogoodanswerival = SecondsToMs(ReadLong(s, "minnogoodanswerival", 0));
  minasr = ReadInt(s, "minasr", minasr);
  minacd = ReadInt(s, "minacd", minacd);
  maxsetuptime = ReadInt(s, "maxsetuptime", maxsetuptime);
  strictsetuptime = ReadInt(s, "strictsetuptime", strictsetuptime);
  int good_asr = ReadInt(s, "mingoodasr", mingoodasr);
  int good_acd = ReadInt(s, "mingoodacd", mingoodacd);
  int good_setup = ReadInt(s, "maxgoodsetuptime", maxgoodsetuptime);
  ccallsperservertreshold = ReadInt(s, "ccallsperservertreshold", ccallsperservertreshold);
  ccallsperservertresholdmax = ReadInt(s, "ccallsperservertresholdmax", ccallsperservertresholdmax);
  // The three "good" values are corrected once the two thresholds are read.
  mingoodasr = good_asr <= 0 ? 98 : good_asr;
  mingoodacd = good_acd <= 0 ? 300 : good_acd;
  maxgoodsetuptime = good_setup <= 0 ? 3 : good_setup;
  callcountforstat = ReadLong(s, "callcountforstat", callcountforstat);
  failoweronfullfailonly = ReadBool(s, "failoweronfullfailonly", failoweronfullfailonly);
  prioritization = ToFloat(ReadFloat(s, "prioritization", prioritization));
  bestserverpriorirytboost =
      ToFloat(ReadFloat(s, "bestserverpriorirytboost", bestserverpriorirytboost));
  normalizeweights = ReadBool(s, "normalizeweights", normalizeweights);
  savebadserverstate = ReadBool(s, "savebadserverstate", savebadserverstate);
  hsllistsize = ReadInt(s, "hsllistsize", hsllistsize);
  int level = ReadInt(s, "loglevel", loglevel);
  loglevel = level < 5 ? 5 : level;
  deloldlogfiles = ReadInt(s, "deloldlogfiles", deloldlogfiles);
  denyclientip = ReadInt(s, "denyclientip", denyclientip);
  checkfullserveraddr = ReadInt(s, "checkfullserveraddr", checkfullserveraddr);
  quickstop = ReadInt(s, "quickstop", quickstop);
  canrecover = ReadBool(s, "canrecover", canrecover);
  reusesockets = ReadBool(s, "reusesockets", reusesockets);
  socktimeout = ReadInt(s, "socktimeout", socktimeout);
  nodehash = ReadInt(s, "nodehash", nodehash);
  agressivereroute = ReadInt(s, "agressivereroute", agressivereroute);
  agressivelb = ReadInt(s, "agressivelb", agressivelb);
  denyserverip = ReadInt(s, "denyserverip", denyserverip);
  getusernamefrom = ReadInt(s, "getusernamefrom", getusernamefrom);
  clientiproute = ReadInt(s, "clientiproute", clientiproute);
  checkcalledusername = ReadInt(s, "checkcalledusername", checkcalledusername);
  strictclientaddress = ReadInt(s, "strictclientaddress", strictclientaddress);
  minfreediskspace = ReadInt(s, "minfreediskspace", minfreediskspace);
  minfreediskspacepercent = ReadInt(s, "minfreediskspacepercent", minfreediskspacepercent);

  fw_enable = ReadInt(s, "fw_enable", fw_enable);
  fw_maxppival = SecondsToMs(ReadLong(s, "fw_maxppival", static_cast<int>(fw_maxppival / 1000)));
  fw_maxpps = ReadLong(s, "fw_maxpps", fw_maxpps);
  fw_maxnoanswercount = ReadLong(s, "fw_maxnoanswercount", fw_maxnoanswercount);
  fw_maxnoanswersec =
      SecondsToMs(ReadLong(s, "fw_maxnoanswersec", static_cast<int>(fw_maxnoanswersec / 1000)));
  StringEx noblock = ReadString(s, "fw_noblockiplist", fw_noblockiplist.Get());
  if (!noblock.IsEmpty()) {
    if (noblock.c_str()[0] != ',') noblock = StringEx(",") + noblock;
    if (noblock.c_str()[noblock.Length() - 1] != ',') noblock += ",";
  }
  fw_noblockiplist = noblock;
  mincallduration = ReadInt(s, "mincallduration", mincallduration);
  fw_mincallduration = ReadInt(s, "fw_mincallduration", fw_mincallduration);
  fw_maxsubswroncallstats = ReadLong(s, "fw_maxsubswroncallstats", fw_maxsubswroncallstats);
  fw_maxsubswroncallblock = ReadLong(s, "fw_maxsubswroncallblock", fw_maxsubswroncallblock);
  certpwd = ReadString(s, "certpwd", certpwd.Get());
  portforwardprocess = ReadInt(s, "portforwardprocess", portforwardprocess);
}

void Config::ReadQueueSizes() {
  const StringEx& s = Settings();
  int recv = ReadInt(s, "maxrecvqueuesize", 0);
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
  int send = ReadInt(s, "maxsendqueuesize", 0);
  maxsendqueuesize = send < 1 ? 80000 : send;
  WeightScale = 100;
}

void Config::ReadSecondGroup() {
  const StringEx& s = Settings();
  int routers = ReadInt(s, "worketthreads", worketthreads);
  worketthreads = routers < 1 ? 1 : routers;
  processpriority = ReadInt(s, "processpriority", processpriority);
  if (ApplyProcessPriority) ApplyProcessPriority(processpriority);
  SocketVerbose = loglevel > 7;
  SocketFirewallLevel = fw_enable > 0 ? 2 : 0;
  usecpucount = ReadInt(s, "usecpucount", usecpucount);
  autoqoss = ReadBool(s, "autoqoss", autoqoss);
  disablenagle = ReadBool(s, "disablenagle", disablenagle);
  maxnetworkspeed = TruncToInt(ReadFloat(s, "maxnetworkspeed", maxnetworkspeed));
  msocketstatistics = ReadInt(s, "msocketstatistics", msocketstatistics);
  // The two "rtp" keys are read and have no effect: their values would only pass through
  // the fields that the next two keys overwrite.
  (void)ReadInt(s, "rtpcompletitionthreadcountsig", -1);
  (void)ReadInt(s, "rtpworkerthreadcountsig", 0);
  int completion = ReadInt(s, "completitionthreadcountsig", -1);
  int workers = ReadInt(s, "workerthreadcountsig", 0);

  int processors = usecpucount > 0 ? usecpucount.load() : Common::GetCPUCount();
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
  if (workers < 1) {
    if (completion > 0) {
      // A completion count from the file may be any int: double it without overflow.
      workers = static_cast<int>(std::min<int64_t>(2 * static_cast<int64_t>(completion), 64));
    } else {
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
  completitionthreadcountsig = completion;
  workerthreadcountsig = workers;
}
