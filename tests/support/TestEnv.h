// Test support for process-level tests: temp folders, free loopback ports, the shared
// qen.ini writer, a started QENSrv (stopped by pid), a log reader, a UDP peer and SIPp runs.
// Tests only: everything here talks to 127.0.0.0/8 and stops what it started by pid.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace qentest {

// A fresh folder under /tmp, removed with its content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A port in 20000..59999 that is free for UDP and TCP on 127.0.0.1 at the time of the call.
// With step 2 both port and port+2 are free (servers' sockets step by 2).
uint16_t FreePort(int span = 1);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// The settings every process test starts from; a test overrides or adds keys.
// Keys of [settings] go in `settings`; other sections ("server0", "block_ip", ...) as raw lines.
struct IniSpec {
  std::map<std::string, std::string> settings;
  std::vector<std::pair<std::string, std::vector<std::string>>> sections;
  void Server(int index, const std::string& ip, uint16_t port, int priority = 1, int weight = 1,
              const std::vector<std::string>& extra = {});
};
// Fills free ports (bindport, adminport, upper_bindportbase) and the safe defaults of our
// test configuration, applies the given keys and sections and writes <dir>/qen.ini. Returns the settings used.
std::map<std::string, std::string> WriteQenIni(const std::string& dir, IniSpec spec);

// Live processes of ours whose executable is exactly `path` (read from /proc).
std::vector<pid_t> ProcessesOf(const std::string& path);

// Kills (by pid) what is left of a helper executable when the test ends, also after a failed
// assertion; declared before the program so that it acts after the program's own stop.
struct LeftoverGuard {
  std::string path;
  ~LeftoverGuard();
};

// Path of a built program (QENSrv, QENApp) in the build folder of the tests.
std::string BuiltProgram(const std::string& name);

// Puts the program `from` at `to` (replacing what is there): a hard link where both lie on
// one file system, else a copy. A sanitizer build's program is tens of megabytes, and a run
// of the suite places one per process test; links keep that off the disk. The placed file
// is the built one: a test that changes it (its mode, its bytes) copies it instead.
void PlaceProgram(const std::string& from, const std::string& to);

// Limits of open descriptors (soft, hard) that a started program gets.
struct FileLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// Raises this test process's soft descriptor limit to `want` (programs it starts later inherit
// it); false when the hard limit does not allow it.
bool RaiseOwnFileLimit(uint64_t want);

// A running program started from a temp folder (the binary is placed there so that its
// program folder is the temp folder). Dies with the test process (PR_SET_PDEATHSIG).
class Process {
 public:
  // argv[0] is the executable path. stdout/stderr go to <cwd>/<name>.out. deathSignal: what
  // the program gets when the test process dies (SIGTERM for one that must end children of
  // its own).
  // files: descriptor limits set in the child before it runs the program (none: inherited).
  Process(const std::vector<std::string>& argv, const std::string& cwd,
          const std::map<std::string, std::string>& env = {}, int deathSignal = SIGKILL,
          std::optional<FileLimit> files = std::nullopt);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // SIGTERM, wait up to `grace`, then SIGKILL. Returns the exit status (or 128+signal).
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // Waits for the process to end by itself; nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Sends one signal to the running process; false when it has ended.
  bool Signal(int sig);
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_;
};

// Places QENSrv in `dir` (PlaceProgram) and starts it there.
std::unique_ptr<Process> StartQenSrv(const std::string& dir, const std::vector<std::string>& args = {},
                                     const std::map<std::string, std::string>& env = {},
                                     std::optional<FileLimit> files = std::nullopt);

// One QENSrv in a temp folder of its own: Start writes qen.ini (WriteQenIni) and starts the
// program there; the object's end stops it by pid. Rigs that add their peers derive from it.
struct QenSrv {
  TempDir dir;
  std::map<std::string, std::string> cfg;  // the settings Start wrote
  std::unique_ptr<Process> proc;

  QenSrv() = default;
  ~QenSrv();
  QenSrv(const QenSrv&) = delete;
  QenSrv& operator=(const QenSrv&) = delete;

  void Start(IniSpec spec);
  // Waits up to `limit` for the start's "init ready" line.
  bool WaitReady(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // A port of the settings written ("bindport", "adminport", ...).
  uint16_t Port(const std::string& key) const;
  uint16_t MainPort() const { return Port("bindport"); }
  // The balancer's own socket toward [server<i>]: upper_bindportbase, then every second port.
  uint16_t ServerSocketPort(int i = 0) const;
  // How many log lines match `regex` by now.
  int Count(const std::string& regex) const;
};

// The log files of a program folder: lines of all "*_qen_log.dat" files, oldest file first.
std::vector<std::string> LogLines(const std::string& dir);
// Waits until a log line matches; returns it. Empty optional on time-out.
std::optional<std::string> WaitForLog(const std::string& dir, const std::regex& re,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20));
int CountLog(const std::string& dir, const std::regex& re);
// Bytes in the log files of a program folder ("*_qen_log.dat").
uint64_t LogBytes(const std::string& dir);

// A UDP socket bound on a loopback address for talking to the balancer by hand.
class UdpPeer {
 public:
  explicit UdpPeer(const std::string& ip = "127.0.0.1", uint16_t port = 0);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  uint16_t port() const { return port_; }
  void SendTo(const std::string& ip, uint16_t port, const std::string& data);
  // One datagram, or nullopt after `limit`. `from` gets "ip:port".
  std::optional<std::string> Receive(std::chrono::milliseconds limit, std::string* from = nullptr);
  // The first datagram (from now on, within `limit`) for which `want` holds; the balancer's
  // OPTIONS probes are passed over. Every other datagram read is appended to *seen (the wanted
  // one too) and its source put in *from, when given.
  std::optional<std::string> ReceiveWanted(const std::function<bool(const std::string&)>& want,
                                           std::chrono::milliseconds limit,
                                           std::vector<std::string>* seen = nullptr,
                                           std::string* from = nullptr);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A datagram a test peer received: its text and its source "ip:port".
struct ReceivedDatagram {
  std::string text;
  std::string from;
};

// What a test peer has read, each datagram handed out once (test thread only).
class ReceivedLog {
 public:
  // The first datagram not taken by an earlier Await for which `want` holds: among those
  // already read, else the next that `udp` receives within `limit`. Every datagram read goes
  // through `keep` (when given; it may edit it) and is kept.
  std::optional<ReceivedDatagram> Await(
      UdpPeer& udp, const std::function<bool(const std::string&)>& want,
      std::chrono::milliseconds limit,
      const std::function<void(ReceivedDatagram&)>& keep = nullptr);
  const std::vector<ReceivedDatagram>& All() const { return log_; }

 private:
  std::vector<ReceivedDatagram> log_;
  std::vector<bool> taken_;  // log_[i] was returned by an Await
};

// Runs sipp with the given arguments in `cwd` until it exits (bounded by `limit`);
// returns its exit status (or -1 on time-out, after killing it).
int RunSipp(const std::vector<std::string>& args, const std::string& cwd,
            std::chrono::milliseconds limit = std::chrono::seconds(120));
// Starts sipp in the background (e.g. as a UAS); stop it with Process::Stop.
std::unique_ptr<Process> StartSipp(const std::vector<std::string>& args, const std::string& cwd);
// Folder of the project's SIPp scenarios.
std::string SippScenario(const std::string& name);
// SIPp (Debian's sip-tester) is installed. Tests that need it start with
// QEN_SKIP_WITHOUT_SIPP().
bool HaveSipp();
// Waits until a UDP socket is bound on 127.0.0.1:port (or on every address, port `port`),
// as the kernel's socket table shows it: the port itself is never bound to find out.
bool WaitBound(uint16_t port, std::chrono::milliseconds limit);
// Starts sipp as a server on 127.0.0.1:port (`args`: the scenario and options, without -i and
// -p) and waits up to 15 s until it listens. On time-out it is stopped, the result is null and
// `why` tells what it printed.
std::unique_ptr<Process> StartSippServer(std::vector<std::string> args, uint16_t port,
                                         const std::string& cwd, std::string* why);
// `text` with every `what` replaced by `with` (scenario templates).
std::string ReplaceAll(std::string text, const std::string& what, const std::string& with);
// The SIPp error logs of dir ("<scenario>_<pid>_errors.log") that name any event but SIPp's
// own minor-watchdog warnings (SIPp starved of the CPU for a moment), each cut short; empty
// when there are none.
std::string SippErrors(const std::string& dir);

// Full path of a python3 interpreter, or "" when there is none.
std::string Python();

// What the admin test client tests/e2e/admin/admin_client.py printed: "<name> <length>\n<bytes>\n"
// per item (nonce, login, reply), then "closed <0|1>\n".
struct AdminSession {
  std::string nonce;
  std::string login;
  std::vector<std::string> replies;
  bool closed = false;
  bool ok = false;  // the output was complete
};
AdminSession ParseAdminSession(const std::string& out);

// One admin session of that client against the console on 127.0.0.1:port, run in cwd: the
// replies to the commands, in order (fewer on a failed login or a hung client; `output` gets
// what the client printed).
std::vector<std::string> AdminReplies(const std::string& port, const std::string& key,
                                      const std::vector<std::string>& commands,
                                      const std::string& cwd, std::string* output = nullptr);

}  // namespace qentest

// Skips the test (from its body or SetUp) when SIPp is not installed.
#define QEN_SKIP_WITHOUT_SIPP() \
  if (::qentest::HaveSipp()) {  \
  } else                        \
    GTEST_SKIP() << "sipp (sip-tester) is not installed"
