/*
 * Starts and watches real programs for process-level tests, and gives them the files, ports and
 * sockets they talk through. A test usually takes a TempDir, writes qen.ini with WriteQenIni
 * (which claims free ports through FreePort), and places and forks QENSrv through Process. It then
 * reads the log files the program leaves in that folder (LogLines, WaitForLog, CountLog) and
 * exchanges datagrams with it through UdpPeer and ReceivedLog. Process caches the child's exit
 * status once it is reaped, and Running, Wait, Stop and Signal all go through that cached state.
 * SIPp and the Python admin client run as further Process children, judged by exit status, bound
 * UDP ports, error logs and printed output.
 */
#include "support/TestEnv.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/MachineSafeSettings.h"

namespace fs = std::filesystem;

namespace qentest {

// Only the soft limit moves and the hard limit stays as it is. For example, with soft 1024, hard
// 4096 and want 2048, the soft limit becomes 2048; with hard 1500 the call returns false and
// changes nothing.
bool RaiseOwnFileLimit(uint64_t want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= want) return true;
  // An unlimited hard limit always admits the request, so only a finite hard limit below `want`
  // refuses it.
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) return false;
  rl.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/qentest-XXXXXX";
  // mkdtemp rewrites the XXXXXX of `tmpl` in place, so `p` points into the local array and must be
  // copied into path_ before the constructor returns.
  char* p = mkdtemp(tmpl);
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor; a folder
  // that cannot be removed is left behind.
  fs::remove_all(path_, ec);
}

namespace {

// Binding INADDR_ANY fails if any local address already holds the port. The socket is closed at
// once, so the answer only holds at the moment of the call. SOCK_CLOEXEC keeps the probe out of
// programs forked meanwhile.
bool PortFree(int type, uint16_t port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

uint16_t FreePort(int span) {
  // Ports handed out in this process are not handed out again, so that two calls in one test
  // never collide before the first port is bound.
  // The ports come from below the kernel's ephemeral range where it leaves room, so that a
  // test that leaves thousands of connections in TIME_WAIT does not starve the others.
  static const uint32_t top = [] {
    uint32_t low = 0, high = 0;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // An ephemeral range starting above 25000 caps the ports at one below its start; a lower
    // start, or an unreadable file, falls back to 59999.
    if (range >> low >> high && low > 25000) return low - 1;
    return 59999u;
  }();
  static std::atomic<uint32_t> next{0};
  static std::mt19937 rng(static_cast<uint32_t>(getpid()) * 7919u + static_cast<uint32_t>(time(nullptr)));
  // The first call picks a random start in [20000, top-100), seeded from pid and time, so parallel
  // test processes tend to begin in different parts of the range.
  if (next.load() == 0) next = 20000 + rng() % (top - 20000 - 100);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    // Each candidate reserves span+1 ports spaced by 2 and moves the cursor past them. For
    // example, span 8 from 30000 checks 30000, 30002, ..., 30016 and the next call starts at
    // 30018.
    uint32_t p = next.fetch_add(static_cast<uint32_t>(span) * 2 + 2);
    // A block that would end above `top` restarts the cursor at 20000, and that attempt counts
    // toward the 2000 tries.
    if (p + static_cast<uint32_t>(span) * 2 > top) {
      next = 20000;
      continue;
    }
    bool ok = true;
    for (int i = 0; i <= span && ok; i += 1) {
      uint16_t q = static_cast<uint16_t>(p + static_cast<uint32_t>(i) * 2);
      // Each port must be free for both UDP and TCP; one taken port rejects the whole block and
      // the loop tries the next one.
      ok = PortFree(SOCK_DGRAM, q) && PortFree(SOCK_STREAM, q);
    }
    if (ok) return static_cast<uint16_t>(p);
  }
  throw std::runtime_error("no free port");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened yields an empty string, not an error.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  // The file is truncated, and a write failure is not reported to the caller.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void IniSpec::Server(int index, const std::string& ip, uint16_t port, int priority, int weight,
                     const std::vector<std::string>& extra) {
  // The four fixed keys come first, in this order, and `extra` lines follow them unchanged in a
  // section named "server<index>".
  std::vector<std::string> lines{"ip=" + ip, "port=" + std::to_string(port),
                                 "priority=" + std::to_string(priority),
                                 "weight=" + std::to_string(weight)};
  lines.insert(lines.end(), extra.begin(), extra.end());
  sections.emplace_back("server" + std::to_string(index), lines);
}

std::map<std::string, std::string> MachineSafeSettings() {
  return {
      {"bindip", "127.0.0.1"},
      {"localip", "127.0.0.1"},
      {"upper_bindip", "127.0.0.1"},
      {"pingip", "127.0.0.1"},
      {"processpriority", "0"},
      {"deloldlogfiles", "0"},
      {"minfreediskspace", "0"},
      {"minfreediskspacepercent", "0"},
      {"portforwardprocess", "0"},
      {"savebadserverstate", "0"},
      {"quickstop", "2"},
  };
}

std::map<std::string, std::string> WriteQenIni(const std::string& dir, IniSpec spec) {
  // Three layers apply, each over the one before: the machine-safe settings, the test defaults
  // below, then the test's own keys.
  std::map<std::string, std::string> s = MachineSafeSettings();
  for (const auto& [k, v] : std::map<std::string, std::string>{{"socktimeout", "200"},
                                                               {"serverstatival", "1"},
                                                               {"fw_enable", "0"},
                                                               {"alg_kelo", "0"},
                                                               {"loglevel", "5"}}) {
    s[k] = v;
  }
  for (auto& [k, v] : spec.settings) s[k] = v;
  // Ports are only chosen for keys the test left out, so a test can pin a port by setting it.
  if (!s.count("bindport")) s["bindport"] = std::to_string(FreePort());
  if (!s.count("adminport")) s["adminport"] = std::to_string(FreePort());
  // Span 8 keeps upper_bindportbase and the eight ports above it in steps of 2 free, which covers
  // ServerSocketPort(0) to ServerSocketPort(8).
  if (!s.count("upper_bindportbase")) s["upper_bindportbase"] = std::to_string(FreePort(8));
  std::ostringstream out;
  out << "[settings]\r\n";
  // std::map writes the keys in sorted order, and every line ends in CRLF.
  for (auto& [k, v] : s) out << k << "=" << v << "\r\n";
  for (auto& [name, lines] : spec.sections) {
    out << "\r\n[" << name << "]\r\n";
    for (auto& l : lines) out << l << "\r\n";
  }
  WriteFile(dir + "/qen.ini", out.str());
  // The returned map is the exact [settings] written, which QenSrv keeps in `cfg` for Port to
  // read.
  return s;
}

std::vector<pid_t> ProcessesOf(const std::string& path) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    // Entries that are not numbers ("self", ".", "..") parse as 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink does not add a terminating NUL, so only the first `n` bytes are used. Processes
    // that ended or cannot be read fail here and are skipped.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    // The comparison is exact, so `path` must be written as the kernel reports the executable.
    if (std::string(target, static_cast<size_t>(n)) == path) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

LeftoverGuard::~LeftoverGuard() {
  for (pid_t pid : ProcessesOf(path)) ::kill(pid, SIGKILL);
}

std::string BuiltProgram(const std::string& name) {
#ifdef QEN_BINARY_DIR
  return std::string(QEN_BINARY_DIR) + "/" + name;
#else
  return name;
#endif
}

void PlaceProgram(const std::string& from, const std::string& to) {
  std::error_code ec;
  // create_hard_link fails on an existing target, so the old file is removed first; a missing one
  // is not an error here.
  fs::remove(to, ec);
  fs::create_hard_link(from, to, ec);
  // The copy runs without an error_code, so a failed copy throws to the caller.
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

Process::Process(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::map<std::string, std::string>& env, int deathSignal,
                 std::optional<FileLimit> files) {
  // Output goes to <cwd>/<basename of argv[0]>.out, e.g. "QENSrv.out", and is truncated on each
  // start.
  out_path_ = cwd + "/" + fs::path(argv.at(0)).filename().string() + ".out";
  std::vector<std::string> envs;
  // The environment is built before fork: inherited variables are kept unless `env` overrides
  // them, and the overrides are appended after them.
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    std::string key = kv.substr(0, kv.find('='));
    if (!env.count(key)) envs.push_back(kv);
  }
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  // The char* arrays point into `argv` and `envs`, which stay alive until execve in the child, so
  // the child needs no allocation after fork.
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Child: die with the test, run in the folder, output to a file.
    prctl(PR_SET_PDEATHSIG, deathSignal);
    // If the test process died before prctl took effect, the child has already been reparented and
    // would never get the death signal, so it quits.
    if (getppid() != parent) _exit(127);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    int fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    int nul = open("/dev/null", O_RDONLY);
    if (nul >= 0) dup2(nul, 0);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives execve, so the child clears any signals the test process blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (files) {
      const rlimit rl{static_cast<rlim_t>(files->soft), static_cast<rlim_t>(files->hard)};
      // Exit code 126 tells a refused descriptor limit apart from the 127 of a failed chdir or
      // execve.
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
    }
    // execve does no PATH search, so argv[0] must be a path to the executable.
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
}

Process::~Process() {
  if (Running()) Stop(std::chrono::seconds(5));
}

bool Process::Running() {
  // Once reaped the pid is gone from the kernel, so the cached status_ is the only record, and
  // later calls return false from it.
  if (status_ || pid_ <= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A normal exit stores its code; death by signal stores 128 plus the signal number, e.g. 137
    // for SIGKILL.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The status is polled every 10 ms until the process ends or the deadline passes.
  while (Running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

int Process::Stop(std::chrono::milliseconds grace) {
  if (Running()) {
    kill(pid_, SIGTERM);
    // If SIGTERM is ignored or too slow, SIGKILL follows and gets up to 10 s more to be reaped.
    if (!Wait(grace)) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
  }
  // -1 means the process was never reaped, e.g. a failed fork or a child that outlived both waits.
  return status_.value_or(-1);
}

bool Process::Signal(int sig) {
  // Checking first reaps an ended child, so a signal is never sent to a pid that has already been
  // reaped.
  if (!Running()) return false;
  return kill(pid_, sig) == 0;
}

std::string Process::Output() const { return ReadFile(out_path_); }

std::unique_ptr<Process> StartQenSrv(const std::string& dir, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env,
                                     std::optional<FileLimit> files) {
  std::string exe = dir + "/QENSrv";
  // The binary is placed in `dir`, so the program's own folder (its qen.ini and logs) is the
  // test's folder.
  PlaceProgram(BuiltProgram("QENSrv"), exe);
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Process>(argv, dir, env, SIGKILL, files);
}

QenSrv::~QenSrv() {
  // The destructor body runs before members are destroyed, so the program is stopped before `dir`
  // removes its folder.
  if (proc) proc->Stop();
}

void QenSrv::Start(IniSpec spec) {
  cfg = WriteQenIni(dir.path(), std::move(spec));
  proc = StartQenSrv(dir.path());
}

bool QenSrv::WaitReady(std::chrono::milliseconds limit) const {
  return WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. )"), limit).has_value();
}

uint16_t QenSrv::Port(const std::string& key) const {
  // A key missing from `cfg` makes at() throw, and a non-numeric value makes stoi throw.
  return static_cast<uint16_t>(std::stoi(cfg.at(key)));
}

uint16_t QenSrv::ServerSocketPort(int i) const {
  // For example, base 30000 and i 2 give 30004.
  return static_cast<uint16_t>(Port("upper_bindportbase") + 2 * i);
}

int QenSrv::Count(const std::string& regex) const {
  return CountLog(dir.path(), std::regex(regex));
}

std::vector<std::string> LogLines(const std::string& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // A missing folder sets `ec` and the loop runs zero times, giving no lines.
  for (auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    // The name must be longer than the 12-byte suffix, so a file named just "_qen_log.dat" is not
    // read.
    if (n.size() > 12 && n.compare(n.size() - 12, 12, "_qen_log.dat") == 0) files.push_back(e.path());
  }
  // Files are read in order of their full path names.
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (auto& f : files) {
    std::istringstream in(ReadFile(f.string()));
    std::string line;
    while (std::getline(in, line)) {
      // getline drops the '\n' of CRLF lines, and the trailing '\r' is stripped here.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
  }
  return lines;
}

std::optional<std::string> WaitForLog(const std::string& dir, const std::regex& re,
                                      std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Every pass rereads all log files, and the first matching line in file order wins.
    for (auto& l : LogLines(dir))
      if (std::regex_search(l, re)) return l;
    // The deadline is checked after a scan, so even a zero limit scans once.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

uint64_t LogBytes(const std::string& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.size() > 12 && n.compare(n.size() - 12, 12, "_qen_log.dat") == 0) {
      std::error_code size_ec;
      const auto size = fs::file_size(e.path(), size_ec);
      if (!size_ec) total += size;
    }
  }
  return total;
}

int CountLog(const std::string& dir, const std::regex& re) {
  int n = 0;
  for (auto& l : LogLines(dir))
    if (std::regex_search(l, re)) ++n;
  return n;
}

UdpPeer::UdpPeer(const std::string& ip, uint16_t port) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::string err = strerror(errno);
    close(fd_);
    fd_ = -1;
    throw std::runtime_error("UdpPeer bind failed: " + err);
  }
  socklen_t len = sizeof a;
  // With port 0 the kernel picks the port, and getsockname reads it back into port_.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) close(fd_);
}

void UdpPeer::SendTo(const std::string& ip, uint16_t port, const std::string& data) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  // MSG_NOSIGNAL keeps a send error from raising a signal; the result of sendto is not checked.
  sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::optional<std::string> UdpPeer::Receive(std::chrono::milliseconds limit, std::string* from) {
  pollfd p{fd_, POLLIN, 0};
  // poll takes milliseconds, and a zero limit returns at once when nothing is waiting.
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  // 65536 bytes holds the largest IPv4 UDP payload, so a datagram is never cut short.
  char buf[65536];
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &len);
  if (n < 0) return std::nullopt;
  if (from) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    *from = std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
  }
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<ReceivedDatagram> ReceivedLog::Await(
    UdpPeer& udp, const std::function<bool(const std::string&)>& want,
    std::chrono::milliseconds limit, const std::function<void(ReceivedDatagram&)>& keep) {
  // Datagrams read by earlier calls and not yet taken are checked first, in arrival order.
  for (size_t i = 0; i < log_.size(); ++i) {
    if (!taken_[i] && want(log_[i].text)) {
      taken_[i] = true;
      return log_[i];
    }
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The remaining time is recomputed each round, so the whole wait stays within `limit`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    ReceivedDatagram r;
    std::optional<std::string> got = udp.Receive(left, &r.from);
    if (!got) return std::nullopt;
    r.text = std::move(*got);
    // `keep` runs before the datagram is stored, so its edits reach both the stored copy and the
    // returned one.
    if (keep) keep(r);
    log_.push_back(r);
    const bool match = want(r.text);
    // taken_ grows with log_, so index i marks log_[i]; unmatched datagrams wait for a later Await
    // with another predicate.
    taken_.push_back(match);
    if (match) return r;
  }
}

std::optional<std::string> UdpPeer::ReceiveWanted(
    const std::function<bool(const std::string&)>& want, std::chrono::milliseconds limit,
    std::vector<std::string>* seen, std::string* from) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::string source;
    auto got = Receive(left, &source);
    if (!got) return std::nullopt;
    // rfind at position 0 is a prefix test: datagrams starting with "OPTIONS " are dropped without
    // touching *seen or *from.
    if (got->rfind("OPTIONS ", 0) == 0) continue;
    if (seen != nullptr) seen->push_back(*got);
    // *from is rewritten for each recorded datagram, so it ends as the source of the last one
    // read.
    if (from != nullptr) *from = source;
    if (want(*got)) return got;
  }
}

namespace {
std::vector<std::string> SippArgv(const std::vector<std::string>& args) {
  // The fixed path matches the one HaveSipp checks.
  std::vector<std::string> argv{"/usr/bin/sipp"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}
}  // namespace

int RunSipp(const std::vector<std::string>& args, const std::string& cwd,
            std::chrono::milliseconds limit) {
  Process p(SippArgv(args), cwd);
  auto st = p.Wait(limit);
  if (!st) {
    // On time-out sipp gets 2 s after SIGTERM before SIGKILL, and the caller sees -1 instead of a
    // status.
    p.Stop(std::chrono::seconds(2));
    return -1;
  }
  return *st;
}

std::unique_ptr<Process> StartSipp(const std::vector<std::string>& args, const std::string& cwd) {
  return std::make_unique<Process>(SippArgv(args), cwd);
}

std::string SippScenario(const std::string& name) {
#ifdef QEN_SOURCE_DIR
  return std::string(QEN_SOURCE_DIR) + "/tests/e2e/sipp/" + name;
#else
  return "tests/e2e/sipp/" + name;
#endif
}

bool HaveSipp() { return std::filesystem::exists("/usr/bin/sipp"); }

namespace {

// A UDP socket of this network namespace is bound on 127.0.0.1:port or *:port, as
// /proc/net/udp lists it ("0100007F:1F90" is 127.0.0.1:8080). Reading the table leaves the
// port alone: a probe that binds it could take it from under a server starting that moment.
bool UdpPortBound(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  char hex[6];
  // The kernel prints the port as four uppercase hex digits, so %04X gives the same text; hex[6]
  // holds those four digits and the NUL.
  std::snprintf(hex, sizeof hex, "%04X", port);
  const std::string loopback = std::string("0100007F:") + hex;
  const std::string any = std::string("00000000:") + hex;
  std::string line;
  // The first line holds column names and is skipped.
  std::getline(table, line);  // the head line
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    fields >> slot >> local;
    if (local == loopback || local == any) return true;
  }
  return false;
}

}  // namespace

bool WaitBound(uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // A zero limit returns false without reading the table.
  while (std::chrono::steady_clock::now() < end) {
    if (UdpPortBound(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::unique_ptr<Process> StartSippServer(std::vector<std::string> args, uint16_t port,
                                         const std::string& cwd, std::string* why) {
  // The address and port are added here, so `args` must not carry its own -i or -p.
  args.insert(args.end(), {"-i", "127.0.0.1", "-p", std::to_string(port)});
  auto server = StartSipp(args, cwd);
  if (WaitBound(port, std::chrono::seconds(15))) return server;
  server->Stop(std::chrono::seconds(2));
  // After the stop, the .out file holds everything sipp printed, so `why` can report it.
  if (why) *why = "sipp did not start on " + std::to_string(port) + ": " + server->Output();
  return nullptr;
}

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
  if (what.empty()) return text;
  // The search resumes after the inserted text, so a `with` that contains `what` is not replaced
  // again. For example, ("aa", "a", "ab") gives "abab".
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

std::string SippErrors(const std::string& dir) {
  std::string out;
  // This iterator has no error_code, so a missing folder throws.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find("_errors.log") == std::string::npos) continue;
    // SIPp's own note that it was starved of the CPU for a moment (a busy machine) is no
    // fault of a call; every other event is.
    static const std::regex kStarved(
        R"([0-9-]+\t[0-9:.]+\t[0-9.]+: Overload warning: the minor watchdog timer \d+ms has )"
        R"(been tripped \(\d+\), \d+ trips remaining\.\n?)");
    const std::string text = ReadFile(e.path().string());
    std::string events = std::regex_replace(text, kStarved, "");
    const std::string header = "The following events occurred:";
    if (const size_t h = events.find(header); h != std::string::npos)
      events.erase(h, header.size());
    // A log left with only whitespace once the watchdog lines and header are removed counts as
    // clean.
    if (events.find_first_not_of(" \r\n") == std::string::npos) continue;
    // The report quotes the log as it was, watchdog lines included, cut to its first 4000 bytes.
    out += "--- " + name + "\n" + text.substr(0, 4000) + "\n";
  }
  return out;
}

std::string Python() {
  for (const char* p : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

AdminSession ParseAdminSession(const std::string& out) {
  AdminSession s;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t sp = out.find(' ', pos);
    const size_t nl = out.find('\n', pos);
    // Stops at output with no complete "<name> <value>\n" head; `ok` then stays false.
    if (sp == std::string::npos || nl == std::string::npos || sp > nl) break;
    const std::string name = out.substr(pos, sp - pos);
    const std::string value = out.substr(sp + 1, nl - sp - 1);
    if (name == "closed") {
      s.closed = value == "1";
      s.ok = true;
      break;
    }
    // For an item, the value is its byte length; a value that is not a number makes stoul throw.
    const size_t len = std::stoul(value);
    if (nl + 1 + len > out.size()) break;
    const std::string text = out.substr(nl + 1, len);
    // Skips the item's bytes and the newline after them. For example, "reply 2\nok\n" sets pos to
    // nl+1+2+1, the start of the next head.
    pos = nl + 1 + len + 1;
    if (name == "nonce") s.nonce = text;
    if (name == "login") s.login = text;
    if (name == "reply") s.replies.push_back(text);
  }
  return s;
}

std::vector<std::string> AdminReplies(const std::string& port, const std::string& key,
                                      const std::vector<std::string>& commands,
                                      const std::string& cwd, std::string* output) {
  const std::string python = Python();
  // Without python3 no client runs and no replies are returned.
  if (python.empty()) return {};
  std::vector<std::string> argv = {python,
                                   std::string(QEN_SOURCE_DIR) + "/tests/e2e/admin/admin_client.py",
                                   "--port", port, "--key", key};
  argv.insert(argv.end(), commands.begin(), commands.end());
  Process client(argv, cwd);
  // A client still running after 60 s is stopped, and whatever it printed is still parsed.
  if (!client.Wait(std::chrono::seconds(60)).has_value()) client.Stop();
  const std::string out = client.Output();
  if (output != nullptr) *output = out;
  // Only the replies read before the output ends are returned, so a cut-off session gives fewer.
  return ParseAdminSession(out).replies;
}

}  // namespace qentest
