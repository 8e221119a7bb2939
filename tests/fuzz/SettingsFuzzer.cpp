// Fuzz target: the settings reader on arbitrary files.
//
//  - plat::Profile::Find against a reference parser written from the ini rules, and
//    Profile::Update followed by Find: the written key reads back as written, every other key
//    keeps its value.
//  - Config::Load of the text as qen.ini (a fresh Config each time, the text pinned in place of
//    the file's): the corrected values stay in their ranges, list entries obey the value rules,
//    and (for an eighth of the texts) a second and third load of the unchanged text agree.
//
// Input: the file text, optionally followed by "\xfe\xff" + section, "\xfe\xff" + key and
// "\xfe\xff" + value for the write.
//
// [server<n>] sections are renamed before Config::Load: a server opens a UDP socket with its
// threads, which has no place in a fuzz loop (no probe is ever sent either: the process counts
// as a forwarder).
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "control/LMThread.h"
#include "FuzzInput.h"
#include "foundation/StringEx.h"
#include "foundation/TStringListEx.h"
#include "platform/Profile.h"

namespace {


std::string Shown(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size() && out.size() < 300; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 32 && c < 127 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

[[noreturn]] void Fail(const std::string& what, std::string_view expected, std::string_view got) {
  ReportFailure("SettingsFuzzer: %s\n  expected: %s\n  got: %s\n", what.c_str(),
               Shown(expected).c_str(), Shown(got).c_str());
  std::abort();
}

// --- Reference ini parser, from the rules in platform/Profile.h ---
#define MODEL __attribute__((no_sanitize("coverage")))

MODEL bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

MODEL std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

MODEL std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

MODEL std::string CleanValue(std::string_view raw) {
  std::string_view v = TrimBlanks(raw);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v.substr(0, plat::Profile::kMaxValue));
}

// The lines of a text: split at '\n', a '\r' before it dropped, a leading byte-order mark
// skipped.
MODEL std::vector<std::string_view> Lines(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Section name of a "[name]" line (trimmed, up to the first ']'); false for other lines.
MODEL bool SectionLine(std::string_view line, std::string* name) {
  std::string_view t = TrimBlanks(line);
  if (t.empty() || t.front() != '[') return false;
  t.remove_prefix(1);
  *name = LowerAscii(TrimBlanks(t.substr(0, t.find(']'))));
  return true;
}

using Model = std::map<std::string, std::map<std::string, std::string>>;

// First section of a name wins (a repeated one is ignored as a whole); first key wins.
MODEL Model Parse(std::string_view text) {
  Model model;
  std::map<std::string, std::string>* current = nullptr;
  for (std::string_view line : Lines(text)) {
    std::string name;
    if (SectionLine(line, &name)) {
      current = model.count(name) ? nullptr : &model[name];
      continue;
    }
    size_t eq = line.find('=');
    if (current == nullptr || eq == std::string_view::npos) continue;
    std::string key = LowerAscii(TrimBlanks(line.substr(0, eq)));
    if (key.empty() || current->count(key)) continue;
    (*current)[key] = CleanValue(line.substr(eq + 1));
  }
  return model;
}

// Where the texts under test are pinned (never files): Read answers from one parse of the
// text, where Find would parse it again for every key.
const std::string kFindPath = "/nonexistent/qen-fuzz-find.ini";

void CheckFind(std::string_view text, const Model& model, const char* stage) {
  plat::Profile::PinTextForTests(kFindPath, text);
  bool once = false;
  for (const auto& [section, keys] : model) {
    for (const auto& [key, value] : keys) {
      std::string got;
      const bool found = once ? plat::Profile::Read(kFindPath, section, key, &got)
                              : plat::Profile::Find(text, section, key, &got);
      once = true;
      if (!found) {
        Fail(std::string(stage) + ": key not found: [" + section + "] " + key, value, "");
      }
      if (got != value) Fail(std::string(stage) + ": [" + section + "] " + key, value, got);
    }
  }
  // A section the text does not have is not found (the fuzzer learns the name from the
  // comparisons and writes it, too). Find parses the text on every call: once is enough.
  std::string got;
  const std::string absent = "no such section";
  if (model.count(absent) == 0 &&
      (once ? plat::Profile::Read(kFindPath, absent, "k", &got)
            : plat::Profile::Find(text, absent, "k", &got))) {
    Fail(std::string(stage) + ": absent section found", "", got);
  }
}

void CheckProfile(const std::string& text, const std::string& section, const std::string& key,
                  const std::string& value) {
  const Model before = Parse(text);
  CheckFind(text, before, "Find");

  if (plat::Profile::CheckWrite(section, key, value) != nullptr) return;
  const std::string updated = plat::Profile::Update(text, section, key, value);
  Model expected = before;
  const std::string s = LowerAscii(TrimBlanks(section));
  const std::string k = LowerAscii(TrimBlanks(key));
  expected[s][k] = CleanValue(value);
  const Model after = Parse(updated);
  // Nothing but the written key changes; nothing appears or disappears.
  if (after != expected) {
    for (const auto& [sec, keys] : expected) {
      for (const auto& [name, v] : keys) {
        auto si = after.find(sec);
        std::string got = "(absent)";
        if (si != after.end() && si->second.count(name)) got = si->second.at(name);
        if (got != v) Fail("Update changed [" + sec + "] " + name, v, got);
      }
    }
    Fail("Update added keys", text, updated);
  }
  CheckFind(updated, after, "Find after Update");
}

// --- Config::Load ---

// Renames every [server...] section, so that Config::Load creates no server (and no socket).
std::string BlindServerSections(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(
        pos, nl == std::string::npos ? std::string::npos : nl - pos);
    std::string_view probe = line;
    if (pos == 0 && probe.substr(0, 3) == "\xEF\xBB\xBF") probe.remove_prefix(3);
    std::string name;
    if (SectionLine(probe, &name) && name.compare(0, 6, "server") == 0) {
      out += "[blinded]";
    } else {
      out += line;
    }
    if (nl == std::string::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

// Whether the settings pinned at path still name a server.
bool HasServerSection(const std::string& path) {
  std::string ignored;
  for (int n = 0; n <= 25; ++n) {
    if (plat::Profile::Read(path, "server" + std::to_string(n), "ip", &ignored)) return true;
  }
  return false;
}

std::vector<std::string> ListEntries(const ConfigList& list) {
  std::vector<std::string> out;
  ConfigList::Snapshot snap = list.Get();
  if (!snap) {
    out.emplace_back("(none)");
    return out;
  }
  for (int i = 0; i < snap->Count(); ++i) out.emplace_back(snap->Strings(i).View());
  return out;
}

// Every value a load sets, as texts.
std::vector<std::string> Snapshot(const Config& c) {
  std::vector<std::string> v;
  auto num = [&v](double x) { v.push_back(std::to_string(x)); };
  auto text = [&v](const ConfigText& t) { v.push_back(t.Str()); };
  // Typed: the fields the foundation reads are references, which a const Config leaves
  // non-const.
  for (const ConfigText* t : std::initializer_list<const ConfigText*>{
           &c.bindip, &c.localip, &c.localdomain, &c.upper_bindip, &c.AdminBindAddress,
           &c.adminkey, &c.adminhello, &c.adminpepper, &c.statuskey, &c.resetcode, &c.certpwd,
           &c.OwnRecordRouteUri, &c.OwnRecordRouteLine, &c.pingip, &c.blockip,
           &c.fw_noblockiplist}) {
    text(*t);
  }
  for (double x :
       {double(c.bindport), double(c.isqenserver), double(c.upper_bindportbase),
        double(c.adminallow), double(c.adminport), double(c.alg_kelo), double(c.alg_insertvia),
        double(c.alg_insertrr), double(c.serverstatival), double(c.keeptransaction),
        double(c.keeptransactionshort), double(c.maxnoanswercount),
        double(c.maxnogoodanswercount), double(c.minnoanswerival), double(c.minnogoodanswerival),
        double(c.minasr), double(c.minacd), double(c.maxsetuptime), double(c.strictsetuptime),
        double(c.mingoodasr), double(c.mingoodacd), double(c.maxgoodsetuptime),
        double(c.ccallsperservertreshold), double(c.ccallsperservertresholdmax),
        double(c.callcountforstat), double(c.failoweronfullfailonly), double(c.prioritization),
        double(c.bestserverpriorirytboost), double(c.normalizeweights),
        double(c.savebadserverstate), double(c.hsllistsize), double(c.loglevel),
        double(c.deloldlogfiles), double(c.denyclientip), double(c.denyserverip),
        double(c.getusernamefrom), double(c.clientiproute), double(c.checkcalledusername),
        double(c.minfreediskspace), double(c.minfreediskspacepercent),
        double(c.strictclientaddress), double(c.processpriority), double(c.worketthreads),
        double(c.maxrecvqueuesize), double(c.RecvQueueWarnLevel), double(c.maxsendqueuesize),
        double(c.fw_enable), double(c.fw_maxppival), double(c.fw_maxpps),
        double(c.fw_maxnoanswercount), double(c.fw_maxnoanswersec), double(c.mincallduration),
        double(c.fw_mincallduration), double(c.fw_maxsubswroncallstats),
        double(c.fw_maxsubswroncallblock), double(c.usecpucount), double(c.SocketVerbose),
        double(c.autoqoss), double(c.disablenagle), double(c.SocketFirewallLevel),
        double(c.completitionthreadcountsig), double(c.workerthreadcountsig),
        double(c.maxnetworkspeed), double(c.msocketstatistics), double(c.checkfullserveraddr),
        double(c.quickstop), double(c.canrecover), double(c.reusesockets), double(c.socktimeout),
        double(c.nodehash), double(c.agressivereroute), double(c.agressivelb),
        double(c.maxlogqueue), double(c.LogQueueQuarter), double(c.loginsertdt),
        double(c.portforwardprocess)}) {
    num(x);
  }
  for (const ConfigList* l : std::initializer_list<const ConfigList*>{
           &c.BlockIpList, &c.BlockUserList, &c.BlockStrList, &c.RewriteList,
           &c.PortForwardList, &c.ServerKeys, &c.ServerIpList}) {
    std::vector<std::string> e = ListEntries(*l);
    v.insert(v.end(), e.begin(), e.end());
    v.emplace_back("|");
  }
  return v;
}

void Require(bool ok, const char* what, long long value) {
  if (!ok) Fail(std::string("Config::Load: ") + what, "in range", std::to_string(value));
}

void CheckRanges(const Config& c) {
  Require(c.bindport >= 9, "bindport below 9", c.bindport);
  Require(c.upper_bindportbase >= 9, "upper_bindportbase below 9", c.upper_bindportbase);
  Require(c.loglevel >= 5, "loglevel below 5", c.loglevel);
  Require(c.worketthreads >= 1, "worketthreads below 1", c.worketthreads);
  Require(c.maxrecvqueuesize >= 1, "maxrecvqueuesize below 1", c.maxrecvqueuesize);
  Require(c.RecvQueueWarnLevel == c.maxrecvqueuesize / 2, "RecvQueueWarnLevel",
          c.RecvQueueWarnLevel);
  Require(c.maxsendqueuesize >= 1, "maxsendqueuesize below 1", c.maxsendqueuesize);
  Require(c.serverstatival != 0u, "serverstatival 0", c.serverstatival);
  Require(c.keeptransaction != 0u, "keeptransaction 0", c.keeptransaction);
  Require(c.keeptransactionshort != 0u, "keeptransactionshort 0", c.keeptransactionshort);
  Require(c.mingoodasr > 0 && c.mingoodacd > 0 && c.maxgoodsetuptime > 0, "good values",
          c.mingoodasr);
  Require(c.workerthreadcountsig >= 1, "workerthreadcountsig below 1", c.workerthreadcountsig);
  Require(c.completitionthreadcountsig >= 0, "completitionthreadcountsig negative",
          c.completitionthreadcountsig);
  Require(c.LogQueueQuarter == c.maxlogqueue / 4, "LogQueueQuarter", c.LogQueueQuarter);
  Require(c.SocketFirewallLevel == (c.fw_enable > 0 ? 2 : 0), "SocketFirewallLevel",
          c.SocketFirewallLevel);
  Require(std::isfinite(c.prioritization) && std::isfinite(c.bestserverpriorirytboost),
          "float setting not finite", 0);
  const std::string noblock = c.fw_noblockiplist.Str();
  Require(noblock.empty() || (noblock.front() == ',' && noblock.back() == ','),
          "fw_noblockiplist without its commas", static_cast<long long>(noblock.size()));
  for (const ConfigText* t : {&c.bindip, &c.localip}) {
    const std::string s = t->Str();
    Require(s != "*" && s != "0" && s != "all" && s != "auto", "an any-address word kept", 0);
  }
  // List entries went through the value rules: no comment, no "NULL", trimmed, not empty.
  for (const ConfigList* l :
       {&c.BlockIpList, &c.BlockUserList, &c.BlockStrList, &c.RewriteList, &c.PortForwardList}) {
    ConfigList::Snapshot snap = l->Get();
    if (!snap) continue;
    for (int i = 0; i < snap->Count(); ++i) {
      const std::string e(snap->Strings(i).View());
      bool ok = !e.empty() && e.find("//") == std::string::npos && e != "NULL" &&
                static_cast<unsigned char>(e.front()) > 32 &&
                static_cast<unsigned char>(e.back()) > 32;
      if (!ok) Fail("Config::Load: list entry breaks the value rules", "", e);
    }
  }
  ConfigList::Snapshot rewrites = c.RewriteList.Get();
  if (rewrites) {
    for (int i = 0; i < rewrites->Count(); ++i) {
      if (rewrites->Objects(i) == nullptr) Fail("rewrite rule without its text", "", "");
    }
  }
}

// The qen.ini of the loads: an anonymous in-memory file, reached through /proc, so that no
// file is left behind however the process ends. Its reads are answered from the pinned text;
// the file stays empty (a write would go to it and end the pin).
int g_file = -1;
std::string g_path;

void CheckConfig(const std::string& text) {
  const std::string blinded = BlindServerSections(text);
  // Loaded from the text, parsed once: a file would be read again for every key (a file
  // changed a moment ago is not trusted from the cache).
  plat::Profile::PinTextForTests(g_path, blinded);
  if (HasServerSection(g_path)) return;  // the renaming missed a form: leave it alone
  auto config = std::make_unique<Config>(g_path);
  config->ApplyProcessPriority = nullptr;  // never touch this process's priority
  config->Load();
  CheckRanges(*config);
  // The queue-size default follows the router count of the previous load: from the second
  // load on, a reload of the unchanged file changes nothing. Two more loads triple an input's
  // cost, so they run for the texts whose length is a multiple of eight (an eighth of them,
  // the same for a replayed input): the mutations of an interesting text reach every length.
  if (text.size() % 8 != 0) {
    config->Clear();
    return;
  }
  config->Load();
  const std::vector<std::string> second = Snapshot(*config);
  config->Load();
  CheckRanges(*config);
  const std::vector<std::string> third = Snapshot(*config);
  if (second != third) {
    for (size_t i = 0; i < second.size() && i < third.size(); ++i) {
      if (second[i] != third[i]) Fail("reload of an unchanged file changed value #" +
                                          std::to_string(i), second[i], third[i]);
    }
    Fail("reload changed the lists", "", "");
  }
  config->Clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ReportTermination("SettingsFuzzer");
  BuildCaseTables();
  // A forwarder sends no probes; with no server sections nothing is sent anyway.
  ForwarderIndex = 1;
  g_file = ::memfd_create("qen.ini", MFD_CLOEXEC);
  if (g_file < 0) std::abort();
  g_path = "/proc/self/fd/" + std::to_string(g_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::vector<std::string> parts =
      SplitFields(std::string_view(reinterpret_cast<const char*>(data), size), 4);
  const std::string& text = parts[0];
  const std::string section = parts.size() > 1 ? parts[1] : "settings";
  const std::string key = parts.size() > 2 ? parts[2] : "loglevel";
  const std::string value = parts.size() > 3 ? parts[3] : "7";
  CheckProfile(text, section, key, value);
  CheckConfig(text);
  return 0;
}
