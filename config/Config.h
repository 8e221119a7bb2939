// Config: the process-wide settings of qen.ini: every key of [settings], the list sections
// and the upstream servers. Public to every subsystem; reach the one instance with Cfg().
//
// Threads: any thread reads the fields at any time. Numbers and flags are relaxed atomics
// (ConfigValue), texts are ConfigText, lists are immutable snapshots (ConfigList), the
// server list is a TTListEx that only grows; a reload therefore never frees what a reader
// holds. Load and Clear run under one load mutex (two admin sessions may reload at once).
// A few fields are also written at run time by other code: bindip, localip, blockip,
// alg_kelo, clientiproute, loglevel; a reload takes their current values as defaults.
//
// The settings the foundation reads (loglevel and the log-file rules, deloldlogfiles, the
// address and status-file settings, ServerKeys, ProgramFolder) are references: the
// process-wide instance keeps them in Common's cells (Common::Settings), so that every load
// and every run-time change publishes them to the foundation; another instance (tests) keeps
// them in cells of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Common.h"
#include "foundation/ConfigValue.h"
#include "foundation/StringEx.h"
#include "foundation/TStringListEx.h"
#include "foundation/TTListEx.h"
#include "platform/Profile.h"

class Server;

class Config {
  // Where the settings the foundation reads live: Common's cells for the process-wide
  // instance, else ownCells_. Declared first: the reference fields below bind to it.
  std::unique_ptr<Common::SettingCells> ownCells_;
  Common::SettingCells& cells_;

  // The process-wide settings (Cfg() makes the one instance): the program folder's qen.ini,
  // sharing Common's cells.
  Config();
  friend Config& Cfg();

 public:
  // Settings in the given file (tests); the program folder is that file's folder. Its
  // foundation settings are its own: the foundation never sees them.
  explicit Config(const std::string& settingsPath);
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Reads the whole settings file: keys with their corrections, list sections, server
  // sections (new servers open their sockets and send their probes). Never throws. A missing
  // file gives the defaults (a first start). A number key whose text is not a whole number in
  // its range keeps the value in effect (at the first load: its default) with a WARNING, and
  // so does a section named twice (only its first occurrence is read). WARNINGs also name what
  // the file says and the load does not take as written: a value cut by a "//" that follows a
  // non-blank byte, a key named twice in its section, a value longer than the reader takes, a
  // [settings] key that no setting reads.
  void Load();
  // What a reload did besides the load.
  struct ReloadReport {
    // Why it was refused, for the admin console ("the settings file cannot be read"); empty
    // when it ran.
    StringEx refused;
    // Addresses that fw_noblockiplist names now and did not name before.
    std::vector<StringEx> newlyExempt;
  };
  // Load for a running program (the admin command "reload"). It reads the file once the
  // file has stopped changing: unchanged for kSettleQuietMs, or kUnendedQuietMs while its
  // last line lacks its line end (a save cut short), waiting at most kSettleLimitMs. Refused
  // when the file is still changing then, cannot be read or holds no section at all
  // (missing, moved, still being copied), or when servers are listed and the file would
  // leave none (cut before its server sections): a WARNING, nothing changes, false. Besides
  // Load's WARNINGs it warns when no server is left and when a key that only a start
  // applies has changed.
  bool Reload(ReloadReport* report = nullptr);
  static constexpr int64_t kSettleQuietMs = 300;
  static constexpr int64_t kUnendedQuietMs = 2000;
  static constexpr uint32_t kSettleLimitMs = 4000;
  // Deletes every Server (closing its socket) and empties every list; once. Call it only
  // after every user of the settings has stopped (end of the shutdown).
  void Clear();

  // "Config_<number>", for the object part of log lines.
  static StringEx ObjInfo(int number);

  // --- Settings file access (any thread; every call reads the file afresh) ---
  // The value with the system's rules: cut before "//", trimmed, "NULL" gives empty, an
  // empty result gives def. An empty key gives def without reading.
  StringEx ReadRaw(const StringEx& section, const StringEx& key, const StringEx& def) const;
  StringEx ReadString(const StringEx& section, const StringEx& key, const StringEx& def) const;
  int ReadInt(const StringEx& section, const StringEx& key, int def) const;
  int ReadLong(const StringEx& section, const StringEx& key, int def) const;
  bool ReadBool(const StringEx& section, const StringEx& key, bool def) const;
  double ReadFloat(const StringEx& section, const StringEx& key, double def) const;
  // Writes key=value as given. Refused (false, a WARNING logged, nothing written) when the
  // value holds CR, LF or NUL, the key holds '=' or starts with '[', or the section holds
  // ']', and when the value would not read back as written (ValueRefusal). An empty key
  // writes nothing (false). False also when the file cannot be written: a WARNING names
  // the error, and errno holds it.
  bool WriteRaw(const StringEx& section, const StringEx& key, const StringEx& value) const;
  bool WriteString(const StringEx& section, const StringEx& key, const StringEx& value) const;
  bool WriteInt(const StringEx& section, const StringEx& key, int value) const;
  static bool ParseBool(bool def, const StringEx& text);
  // Why a value written as given would read back otherwise: it holds "//" (the reader ends a
  // value there) or is longer than the reader takes. Null when it reads back whole.
  static const char* ValueRefusal(std::string_view value);
  // Whether a load reads key from [settings] (ASCII case ignored). True before the first
  // complete load (nothing known yet).
  bool ReadsSettingsKey(std::string_view key) const;
  // Whether a load reads key from section, for the sections whose keys are fixed (server<n>
  // and the list sections; ASCII case ignored, numbers as the loader writes them). True for
  // any other section ([settings] asks ReadsSettingsKey).
  static bool ReadsSectionKey(std::string_view section, std::string_view key);
  // Whether the file holds key in section with an empty value (blank, or only a "//"
  // comment); "NULL" is no empty value.
  bool EmptyInFile(const StringEx& section, const StringEx& key) const;

  // --- Servers (any thread; no lock) ---
  // First record with that address and port (port -9: any port); when none and not
  // exactOnly, the first record with that address. Null when none.
  Server* FindServer(const StringEx& address, int port, bool exactOnly) const;
  // The record of section server<n>: its listed one, else its first; null for n < 0 or none.
  Server* FindServerByIndex(int n) const;
  // As FindServer among the records of section server<n>, each walk preferring the listed
  // record to a draining or gone one; null for n < 0.
  Server* FindServerByIndexAddress(const StringEx& address, int port, bool exactOnly, int n) const;
  // The record at position i of ServerList; null out of range.
  Server* ServerAt(int i) const;
  // Own address, host and port toward a server (or in general, for null).
  StringEx LocalIpFor(const Server* server) const;
  StringEx LocalHostFor(const Server* server) const;
  int LocalPortFor(const Server* server) const;

  // Builds OwnRecordRouteUri and OwnRecordRouteLine from LocalHostFor/LocalPortFor; leaves
  // them empty while no own host is known. Load calls it; call it again once the main
  // socket's bind has filled localip.
  void BuildRecordRoute();
  // BuildRecordRoute, then Server::BuildOwnTexts for every server: call once the main
  // socket's bind has filled localip (the texts need a known own host).
  void RebuildOwnTexts();

  // Whether a main socket bound on `bind` (empty: all interfaces, which takes all of 127/8
  // and every own address) receives what clients send to `local`. True for an empty or
  // unparsable local (nothing to tell).
  static bool MainSocketReceivesOn(const StringEx& bind, const StringEx& local);
  // The WARNING line (without its object part) that localip names an address the main
  // socket on bind:port does not receive on; empty when it does.
  static StringEx ForeignLocalIpText(const StringEx& local, const StringEx& bind, int port);

  // Whether address (any port) is a configured server's address (ServerIpList).
  bool IsServerIp(const StringEx& address) const;
  // A removed server (Draining) whose last dialog is gone: Gone, and its key leaves
  // ServerKeys and ServerIpList, so its messages are no longer taken for a server's.
  void EndDrain(Server* server);

  // --- Secrets ---
  // True while adminkey holds the built-in key.
  bool IsBuiltInAdminKey() const;
  // Keys whose values are never shown or logged in the clear (adminkey, certpwd,
  // adminhello, adminpepper, statuskey, resetcode); case-insensitive.
  static bool IsSecretKey(std::string_view key);
  // Whether the loader reads a section of that name (ASCII case ignored): settings,
  // server<n> (n 0..9999 without leading zeros), block_ip, block_user, block_str,
  // stringrewrite, portforward.
  static bool IsSettingsSection(std::string_view name);

  // Applies the process priority of processpriority (1..5 to nice values; real-time
  // policies are never used). Replaceable for tests; called by every load.
  std::function<void(int processpriority)> ApplyProcessPriority;
  // Decimal separator of float texts (ReadFloat): the locale's; tests may change it.
  char DecimalSeparator = '.';

  // Built-in values.
  static constexpr const char* kBuiltInAdminKey = "Rw7pLq2ZxT9cBv4";
  static constexpr const char* kBuiltInAdminHello = "pR7wQe3mTz8nVb2kLs6yHc4uXf9a";
  static constexpr const char* kBuiltInAdminPepper = "-Qm4tVw9cLe3ZjuK";
  static constexpr const char* kBuiltInStatusKey = "Tq3wPz9LbX2vNc5H";
  static constexpr const char* kBuiltInResetCode = "426093";
  static constexpr const char* kBuiltInPingIp = "8.8.8.8";

  // --- Fields, in the system's order (fixed after construction: the three paths) ---
  StringEx SettingsPath;
  StringEx& ProgramFolder = cells_.ProgramFolder;  // with trailing '/'
  StringEx ProgramFolder2;  // the same folder again

  ConfigText& bindip = cells_.bindip;
  ConfigText& localip = cells_.localip;
  ConfigText localdomain;
  ConfigValue<int> bindport{5060};
  ConfigValue<bool> isqenserver{true};

  ConfigText upper_bindip;
  ConfigValue<int> upper_bindportbase{10000};
  ConfigValue<int> adminallow{3};
  ConfigValue<int> adminport{5555};

  // Address of the admin console's listener; empty: all interfaces.
  ConfigText AdminBindAddress;

  ConfigText adminkey;     // empty disables the admin login
  ConfigText adminhello;   // the admin console's hello token
  ConfigText adminpepper;  // appended to the login digest input
  ConfigText& statuskey = cells_.statuskey;  // the "key: " line of the status file
  ConfigText resetcode;    // the x-rst code of a server reset request

  ConfigValue<int> alg_kelo{-1};  // -1: automatic, decided by the routers
  ConfigValue<int> alg_insertvia{-1};
  ConfigValue<int> alg_insertrr{-1};

  ConfigText& certpwd = cells_.certpwd;

  // "<sip:<host>:<port>;lr>" and "\r\nRecord-Route: " + that; empty while no host is known.
  ConfigText OwnRecordRouteUri;
  ConfigText OwnRecordRouteLine;

  // Milliseconds.
  ConfigValue<uint32_t> serverstatival{60000};
  // Tick of the last reload that changed serverstatival (0: none): the self-check counts its
  // window from there.
  ConfigValue<uint32_t> ServerstatvalChangeTick{0};
  ConfigValue<uint32_t> keeptransaction{14400000};
  ConfigValue<uint32_t> keeptransactionshort{120000};

  ConfigValue<int> maxnoanswercount{0};
  ConfigValue<int> maxnogoodanswercount{0};
  ConfigValue<uint32_t> minnoanswerival{0};      // ms
  ConfigValue<uint32_t> minnogoodanswerival{0};  // ms

  ConfigValue<int> minasr{0};
  ConfigValue<int> minacd{0};
  ConfigValue<int> maxsetuptime{0};
  ConfigValue<int> strictsetuptime{1};
  ConfigValue<int> mingoodasr{0};
  ConfigValue<int> mingoodacd{0};
  ConfigValue<int> maxgoodsetuptime{3};
  ConfigValue<int> ccallsperservertreshold{400};
  ConfigValue<int> ccallsperservertresholdmax{1000};
  ConfigValue<int> callcountforstat{0};

  ConfigValue<bool> failoweronfullfailonly{false};
  ConfigValue<float> prioritization{1.0f};
  ConfigValue<float> bestserverpriorirytboost{0.0f};
  ConfigValue<bool> normalizeweights{true};
  ConfigValue<bool> savebadserverstate{false};

  ConfigValue<int> hsllistsize{0};
  ConfigValue<int>& loglevel = cells_.loglevel;
  ConfigValue<int>& deloldlogfiles = cells_.deloldlogfiles;
  ConfigValue<int>& denyclientip = cells_.denyclientip;
  ConfigValue<int> denyserverip{0};
  ConfigValue<int> getusernamefrom{4};
  ConfigValue<int> clientiproute{6};
  ConfigValue<int> checkcalledusername{10};
  ConfigValue<int> minfreediskspace{6000};
  ConfigValue<int> minfreediskspacepercent{5};
  ConfigValue<int> strictclientaddress{0};
  ConfigValue<int> processpriority{3};
  ConfigValue<int> worketthreads{1};

  ConfigValue<int> maxrecvqueuesize{140000};
  ConfigValue<int> RecvQueueWarnLevel{30000};  // half of maxrecvqueuesize after a load
  ConfigValue<int> maxsendqueuesize{40000};
  // Transactions, and as many user records, that one client address may make a router keep
  // before a server accepts them (RecordQuota); 0: no bound.
  ConfigValue<int> maxrecordsperip{100000};

  // The sum the health evaluation normalises weights to: 100, 1000 or 10000.
  ConfigValue<int> WeightScale{0};

  ConfigValue<int> fw_enable{2};
  ConfigValue<uint32_t> fw_maxppival{60000};  // ms
  ConfigValue<int> fw_maxpps{6000};
  ConfigValue<int> fw_maxnoanswercount{50000};
  ConfigValue<uint32_t> fw_maxnoanswersec{120000};  // ms

  // With a comma at both ends when not empty.
  ConfigText fw_noblockiplist;

  ConfigValue<int> mincallduration{0};
  ConfigValue<int> fw_mincallduration{5};
  ConfigValue<int> fw_maxsubswroncallstats{4000};
  ConfigValue<int> fw_maxsubswroncallblock{40000};
  ConfigValue<int>& usecpucount = cells_.usecpucount;

  ConfigValue<bool> SocketVerbose{false};  // loglevel above 7
  ConfigValue<bool> autoqoss{false};
  ConfigValue<bool> disablenagle{false};
  ConfigValue<int> SocketFirewallLevel{2};  // 2 when fw_enable is above 0, else 0

  ConfigValue<int> completitionthreadcountsig{-1};
  ConfigValue<int> workerthreadcountsig{0};
  ConfigValue<int> maxnetworkspeed{20480};
  ConfigValue<int> msocketstatistics{0};
  ConfigValue<int>& checkfullserveraddr = cells_.checkfullserveraddr;
  ConfigValue<int> quickstop{1};

  ConfigValue<bool> canrecover{true};
  ConfigValue<bool> reusesockets{false};

  ConfigValue<int> socktimeout{2000};
  ConfigValue<int> nodehash{0};
  ConfigValue<int> agressivereroute{2};
  ConfigValue<int> agressivelb{0};
  ConfigValue<int>& maxlogqueue = cells_.maxlogqueue;
  ConfigValue<int>& LogQueueQuarter = cells_.LogQueueQuarter;
  ConfigValue<int>& loginsertdt = cells_.loginsertdt;

  // Target of the reachability test.
  ConfigText pingip;

  // Owned Server* in the order first read; only grows (null slots after Clear).
  TTListEx ServerList;
  // One key per configured server: its address, or "address:port" when
  // checkfullserveraddr is above 0; also the keys of removed servers that still drain.
  // Exists from construction.
  ConfigList& ServerKeys = cells_.ServerKeys;
  // The same servers' addresses alone (any port). Exists from construction.
  ConfigList ServerIpList;

  // The hot-blocked client address (changed at run time).
  ConfigText blockip;

  ConfigList BlockIpList;
  ConfigList BlockUserList;
  ConfigList BlockStrList;
  // Objects: the section number n of the [server<n>] that named the entry (IntObject).
  ConfigList FixRouteCallerIpList;
  ConfigList FixRouteCallerUserList;
  ConfigList FixRouteCalledUserList;
  ConfigList FixRouteCalledPrefixList;
  // Objects: const StringEx* replacement texts, owned by the list snapshot.
  ConfigList RewriteList;
  ConfigList PortForwardList;

  ConfigValue<int> portforwardprocess{2};

  ConfigValue<bool> Cleared{false};
  // Set by the start-up once the main socket is to be made: from then on a load keeps the
  // own addresses (bindip, bindport, localip, localdomain, upper_bindip), which the sockets
  // and their Via and Record-Route texts were made with, and says which keys of the file
  // ask for others (they apply at the next start).
  ConfigValue<bool> OwnAddressesFixed{false};

  // Priority and weight of the last server section read: the defaults of the next one; every
  // load starts again from 10 and 33. Loader only (under the load mutex).
  int LastPriority = 10;
  int LastWeight = 33;

#ifdef QEN_TEST_BUILD
  // Test seam: points this object at another settings file (and its folder). Only while no
  // other thread uses the settings.
  void SetSettingsPathForTests(const std::string& settingsPath);
#endif

 private:
  void Init(const std::string& settingsPath);
  void SetPaths(const std::string& settingsPath);
  // The load on the file that layout describes (load mutex).
  void LoadLocked(const plat::Profile::Layout& layout);
  // The WARNINGs of what the file says and the load did not take as written (see Load);
  // readKeys: "section\nkey" in lower case, every key the load asked for.
  void WarnUnread(const plat::Profile::Layout& layout, const std::set<std::string>& readKeys) const;
  // Whether the file of this load holds a section of that name (ASCII case ignored).
  bool HasFileSection(const StringEx& name) const;
  // The key's text as a whole number in lo..hi: that number. Missing or empty: missing. Any
  // other text: a WARNING naming section, key and text, and running (at the first load:
  // missing) stays.
  int LoadNumber(const StringEx& section, const char* key, int missing, int running,
                 int lo = INT32_MIN, int hi = INT32_MAX);
  // The same where a missing key keeps the value in effect.
  int LoadInt(const StringEx& section, const char* key, int running, int lo = INT32_MIN,
              int hi = INT32_MAX) {
    return LoadNumber(section, key, running, running, lo, hi);
  }
  // Whether text is a whole number in lo..hi (blanks around, one sign), into *value.
  static bool WholeNumber(const StringEx& text, int lo, int hi, int* value);
  void WarnBadNumber(const StringEx& section, const char* key, const StringEx& text, int lo,
                     int hi) const;
  // The keys that only a start applies: their values as the first load left them, and the
  // WARNINGs of a reload that changed them.
  struct StartOnly {
    int adminport = 0;
    StringEx adminAddress;
    int completion = 0;
    int workers = 0;
    int usecpucount = 0;
    int portforwardprocess = 0;
    StringEx portforwards;
    StringEx certpwd;
  };
  StartOnly TakeStartOnly() const;
  void WarnStartOnly(const StartOnly& now) const;
  void ReadFirstGroup();
  // Steps of ReadFirstGroup, in its reading order (ConfigKeys.cpp).
  // localip .. upper_bindportbase (kept as running once the own addresses are fixed),
  // adminallow, adminport and the admin console's address.
  void ReadOwnAddressKeys();
  // serverstatival, the transaction times and the keys that judge and weigh the servers.
  void ReadServerHealthKeys();
  // The fw_ keys, mincallduration, certpwd and portforwardprocess.
  void ReadFirewallKeys();
  void ReadLists();
  void ReadQueueSizes();
  void ScanServers();
  // Whether the file names at least one server, as ScanServers would read it (silent).
  bool NamesAServer();
  // Steps of ScanServers; ServerScan is what one scan gathers (ConfigLists.cpp).
  struct ServerScan;
  // What section server<n> names. Missing: no ip (a miss of the scan); Skipped: left out (a
  // WARNING when warn); Named: *address and *port.
  enum class SectionRead { Missing, Skipped, Named };
  // The section's ip and port. Where the section's listed record runs, a section that is
  // there with its ip missing or empty, or not an IPv4 address, keeps the running address,
  // and one whose port is missing or empty keeps the running port, each with a WARNING when
  // warn: a file caught half-written does not move or remove a server. Otherwise a section
  // without ip is Missing, one with a bad ip Skipped, and the port starts at 5060.
  SectionRead ReadServerAddress(int n, const StringEx& section, bool warn, const StringEx& obj,
                                StringEx* address, int* port);
  // One [server<n>] section that names address:port: its record found or made and filled,
  // its fixed routes read.
  void ScanServerSection(ServerScan& scan, int n, const StringEx& section,
                         const StringEx& address, int port);
  // The section's port into *port (5060 when below 2; when missing or empty, the running
  // port of sectionRecord, the section's listed record, else 5060). A port that is not a whole
  // number keeps the listed record's port (with a WARNING when warn), else false: the section
  // is left out.
  bool ReadServerPort(const StringEx& section, const StringEx& address, int n,
                      const Server* sectionRecord, bool warn, const StringEx& obj, int* port);
  // The record of this very address and port (by section number, then by address), or a new
  // one held by fresh; logs which.
  Server* ServerForSection(int n, const StringEx& address, int port, const StringEx& port_text,
                           const StringEx& obj, std::unique_ptr<Server>& fresh);
  // Fills the record from its section (number, address, own socket keys, priority, weight)
  // and names it in the scan. True when it keeps what the health rules know of it.
  bool ApplyServerSection(Server& server, bool reused, int n, const StringEx& section,
                          const StringEx& address, int port, ServerScan& scan);
  // The bad period the section's isbad key saved: restored, or cleared when it has passed.
  void RestoreBadPeriod(Server& server, const StringEx& section);
  // The section's fixed-route keys into the scan's lists, tagged with the section number.
  void ReadFixedRoutes(ServerScan& scan, const StringEx& section, int n);
  // Records no section named begin draining (logged); the named ones are listed.
  void MarkUnnamedServers(const std::vector<const Server*>& named, const StringEx& obj);
  // A server section's bindip and bindport: the record's own socket address until its
  // socket is made; afterwards a WARNING for each that differs from what made the socket.
  void ReadOwnSocketKeys(Server& server, const StringEx& section, const StringEx& obj);
  // ServerKeys and ServerIpList: the listed servers' plus the draining servers' (load mutex).
  void PublishServerKeys();
  void ReadSecondGroup();
  // The read values of the own-address keys against the running ones: a WARNING per key
  // that differs, the running values stay; then the localip check for the values read.
  void KeepOwnAddresses(const StringEx& local, const StringEx& domain, const StringEx& bind,
                        int port, const StringEx& upper);
  void LogLine(int level, const StringEx& text) const;
  // Waits until the settings file has stopped changing (see Reload); false, with the time
  // waited in *changingMs, when it still changes after kSettleLimitMs. True at once for a
  // file that is missing or no regular file (the reload's own checks say so).
  bool AwaitSettledFile(uint32_t* changingMs) const;
  // ReadRaw and ReadString: text tells a text key's read, which a load checks further.
  StringEx ReadValue(const StringEx& section, const StringEx& key, const StringEx& def,
                     bool text) const;
  // The WARNINGs of a load's first read of a key the file holds, for what it does not take
  // as written: value (trimmed, after the cut at "//", which stood at comment, -1 for none,
  // in cut); for a text key also a quoted value followed by a comment, a ';' or '#' after a
  // blank (no comment mark here), and an empty value that keeps def.
  void WarnAsRead(const StringEx& section, const StringEx& key, const StringEx& value,
                  int comment, const std::string& cut, bool text, const StringEx& def) const;
  // The WARNING that item of key in section is no IPv4 address (it matches no client).
  void WarnNoAddress(const StringEx& section, const StringEx& key, const StringEx& item) const;

  std::mutex load_mutex_;
  // The sections of the file the running load reads (load mutex).
  std::vector<std::string> fileSections_;
  // The [settings] keys the last complete load read, lower case; null before one.
  mutable std::mutex settingsKeysMutex_;
  std::shared_ptr<const std::set<std::string>> settingsKeys_;  // settingsKeysMutex_
  // The keys and addresses of the sections of the last load, and how many keys (load mutex).
  std::shared_ptr<const TStringListEx> listedKeys_;
  std::shared_ptr<const TStringListEx> listedIps_;
  int listedKeyCount_ = 0;
  // Loads done since construction or Clear (load mutex).
  int loads_ = 0;
  StartOnly startOnly_;  // load mutex
  // The hot-blocked address the file named at the last load (load mutex): a load whose file
  // no longer names it lets it in again.
  StringEx fileBlockIp_;
};

// The process-wide instance, made on first use and never destroyed.
Config& Cfg();

// Text to float with the attempts of the settings reader (unchanged, ',' as '.', '.' as
// ',', cut at the first other byte), each in the locale's decimal separator; def when all
// fail or the trimmed text is empty or longer than 42 bytes.
double StrToFloatSafe(const StringEx& text, double def);
// The same with an explicit decimal separator (tests).
double StrToFloatSafe(const StringEx& text, double def, char decimalSeparator);
