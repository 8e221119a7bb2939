#include "control/PortForwarder.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "foundation/MProcess.h"
#include "msocket/MSocket.h"
#include "platform/Ipv4.h"
#include "platform/Process.h"

std::atomic<int32_t> HelperCounter{0};
std::atomic<bool> FirstTlsStart{true};

namespace {

// The desktop program: the preferred image of a forwarder copy.
constexpr const char* kImageName = "QENApp";
// The TLS proxy program, first found wins. It is not part of this system.
constexpr const char* kTlsProxyNames[] = {"qen_tls", "TLSGate"};

constexpr int kSetupCatchId = 54421;
constexpr int kSetupCatchLine = 2141;
constexpr int kHelperCatchId = 6553;
constexpr int kHelperCatchLine = 2276;

StringEx Text(const std::string& s) { return StringEx(std::string_view(s)); }

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The program folder with its trailing '/'.
std::string ProgramFolder() {
  std::string folder(Cfg().ProgramFolder.View());
  if (folder.empty()) folder = std::string(Common::ProgramFolder().View());
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// Whether two paths name one file (the same text, or the same canonical file).
bool SamePath(const std::string& a, const std::string& b) {
  return a == b || plat::CanonicalPath(a) == plat::CanonicalPath(b);
}

// The TLS proxy program of the folder; when none is there, the path of the last name, which
// then fails to start (the failure is logged by the start, and the watchdog retries later).
std::string TlsProxyPath(const std::string& folder) {
  std::string path;
  for (const char* name : kTlsProxyNames) {
    path = folder + name;
    if (IsFile(path)) return path;
  }
  return path;
}

// Copies the executable `from` to `to`, keeping its permission bits. Never replaces an
// existing file: the bytes go to a temporary file beside the target, which is then linked
// under the target's name (fails when it exists), so no half-written program is ever found
// under that name. True when `to` was made.
bool CopyExecutable(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  const std::string temp = to + ".part" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                         st.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO));
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  bool inKernel = true;
  char buffer[65536];
  for (;;) {
    ssize_t n = -1;
    if (inKernel) {
      n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        inKernel = false;
        continue;
      }
    } else {
      n = ::read(in, buffer, sizeof buffer);
      if (n > 0) {
        ssize_t done = 0;
        while (done < n) {
          const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            n = -1;
            break;
          }
          done += w;
        }
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
  }
  // The permission bits as the source has them (the umask may have cut them).
  if (ok && ::fchmod(out, st.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) != 0) ok = false;
  if (::close(out) != 0) ok = false;
  ::close(in);
  if (ok && ::link(temp.c_str(), to.c_str()) != 0) ok = false;
  ::unlink(temp.c_str());
  return ok;
}

// The IPv4 text of a forward target: an address text in its dotted form, else the first IPv4
// address of the name (resolved once, here). Empty when there is none.
std::string ResolveTarget(const StringEx& host) {
  uint32_t address = 0;
  if (plat::ParseIpv4(host.View(), &address)) return plat::Ipv4ToText(address);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::string();
  std::string text;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      text = plat::Ipv4ToText(ntohl(in->sin_addr.s_addr));
      break;
    }
  }
  ::freeaddrinfo(found);
  return text;
}

// The <f> of a helper name: only letters, digits, '.', '_' and '-' (the field comes from the
// settings and becomes part of a file name).
std::string NamePart(const StringEx& field) {
  std::string out;
  for (char c : field.View()) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (keep) out += c;
  }
  return out;
}

// Protocol of a port-forward line by its first field: 0 UDP, 1 TCP, 2 TLS. A first field
// that is a port above 0, an empty one and any other word mean TCP.
int LineProtocol(const StringEx& line) {
  std::string_view v = line.View();
  const size_t comma = v.find(',');
  std::string field(v.substr(0, comma));
  size_t b = 0;
  size_t e = field.size();
  while (b < e && static_cast<unsigned char>(field[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(field[e - 1]) <= 32) --e;
  StringEx first = StringEx(std::string_view(field).substr(b, e - b)).LowerCase();
  if (first.ToInt(0) > 0) return 1;
  if (first == "udp") return 0;
  if (first == "tls") return 2;
  return 1;
}

bool IsKindSpec(const StringEx& spec) {
  const StringEx kind = spec.UpperCase();
  return kind == "ALL" || kind == "UDP" || kind == "TCP" || kind == "TLS";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// State

// Case-insensitive order of helper names, as the sorted name list of the helpers has it.
struct HelperNameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      const unsigned char x = LowerCaseByte(static_cast<unsigned char>(a[i]));
      const unsigned char y = LowerCaseByte(static_cast<unsigned char>(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

class PortForwarder::State {
 public:
  using HelperMap = std::map<std::string, std::shared_ptr<MProcess>, HelperNameLess>;

  // Guards both lists. Held through a whole helper start, its kill-before-start included, so
  // that a stop never misses a child being started; never held while the stop or the
  // watchdog acts on the listed helpers.
  mutable std::mutex mutex;
  // Helper executable file name -> its supervisor; null until the first helper, and again
  // after the helpers were stopped.
  std::unique_ptr<HelperMap> helpers;
  // The in-process forward listeners; null until the first one. A stop destroys the sockets
  // and clears their entries (each is released once); the teardown drops the list.
  std::unique_ptr<std::vector<std::shared_ptr<MSocket>>> sockets;
  // Forward lines whose listener could not be bound yet.
  struct Pending {
    StringEx line;
    uint32_t lastTry = 0;
    uint32_t lastLog = 0;
    int attempts = 1;
  };
  std::vector<Pending> pending;
};

PortForwarder::PortForwarder(LMThread& main) : main_(main), state_(std::make_unique<State>()) {}

PortForwarder::~PortForwarder() {
  // What a stop has not released yet: the children do not outlive their owner.
  std::unique_ptr<State::HelperMap> helpers;
  std::unique_ptr<std::vector<std::shared_ptr<MSocket>>> sockets;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    helpers = std::move(state_->helpers);
    sockets = std::move(state_->sockets);
  }
  if (sockets) {
    for (auto& socket : *sockets) {
      if (socket) socket->Destroy(7887, true);
    }
  }
  if (helpers) {
    for (auto& entry : *helpers) {
      if (entry.second) entry.second->Stop(10);
    }
  }
}

int PortForwarder::SocketCount() const {
  State& state = *state_;
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.sockets ? static_cast<int>(state.sockets->size()) : 0;
}

int PortForwarder::HelperCount() const {
  State& state = *state_;
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.helpers ? static_cast<int>(state.helpers->size()) : 0;
}

// ---------------------------------------------------------------------------------------
// Parsing and set-up

StringEx PortForwarder::SetupAll(const StringEx& spec) {
  main_.AssertInMainThread("PortForwarder::SetupAll");
  const bool forwarder = ForwarderIndex.load() >= 1;
  const StringEx kind = spec.UpperCase();
  const bool byKind = IsKindSpec(spec);
  if (forwarder && !byKind) {
    // The forward argument is itself the one line of this forwarder.
    Setup(spec);
    return StringEx();
  }
  if (ConfigList::Snapshot lines = Cfg().PortForwardList.Get()) {
    for (int i = 0; i < lines->Count() && !main_.StopBegun(); ++i) {
      const StringEx& line = lines->Strings(i);
      bool wanted = !forwarder || kind == "ALL" || line == spec;
      if (!wanted) {
        const int protocol = LineProtocol(line);
        wanted = (kind == "UDP" && protocol == 0) || (kind == "TCP" && protocol == 1) ||
                 (kind == "TLS" && protocol == 2);
      }
      if (wanted) Setup(line);
    }
  }
  return StringEx(ForwardCount.load() > 0 ? " and port forwarding" : ". No port forwarding");
}

StringEx PortForwarder::TakeLineField() {
  const int comma = LineRest.Pos(",");
  if (comma < 1) {
    LineField = LineRest;
    LineRest = StringEx();
  } else {
    LineField = LineRest.SubString(1, comma - 1);
    LineRest = LineRest.SubString(comma + 1, LineRest.Length() - comma);
  }
  LineField.Trim();
  LineField = LineField.LowerCase();
  return LineField;
}

bool PortForwarder::Parse(const StringEx& line) {
  ListenPort = 80;
  Protocol = 1;
  TargetHost = StringEx();
  TargetPort = 80;
  NextField = 2;
  if (line.Trimmed().IsEmpty()) return false;
  LineRest = line;
  LineRest += ",";

  TakeLineField();
  const int first = LineField.ToInt(0);
  if (first > 0) {
    if (first < 9) return false;
    ListenPort = first;
    TargetPort = first;
    NextField = 3;
  } else if (LineField == "udp") {
    Protocol = 0;
  } else if (LineField == "tls") {
    Protocol = 2;
  } else {
    Protocol = 1;
  }

  bool targetPortGiven = false;
  for (int i = NextField; i <= 4 && !LineRest.IsEmpty(); ++i) {
    TakeLineField();
    if (LineField.IsEmpty()) continue;
    if (i == 2) {
      ListenPort = LineField.ToInt(0);
    } else if (i == 3) {
      TargetHost = LineField;
    } else {
      TargetPort = LineField.ToInt(ListenPort);
      targetPortGiven = true;
    }
  }

  if (ListenPort < 9 || ListenPort > 65535) return false;
  // Without a target port the forward goes to the listen port (also when the protocol word
  // came first and the port was only the second field).
  if (!targetPortGiven || TargetPort < 9 || TargetPort > 65535) TargetPort = ListenPort;
  if (TargetHost.IsEmpty()) {
    TargetHost = main_.FirstServerAddress();
    if (TargetHost.IsEmpty()) TargetHost = "127.0.0.1";
  }
  return true;
}

bool PortForwarder::Setup(const StringEx& line) {
  try {
    if (!Parse(line)) return false;

    const int processes = Cfg().portforwardprocess;
    if (processes > 0 && ForwarderIndex.load() < 1) {
      const bool tls = Protocol == 2;
      if (processes == 1 && !tls) {
        if (!AllHelperStarted) {
          AllHelperStarted = true;
          StartHelper("qen_fwd.exe", "ALL");
        }
      } else if (processes == 2 && !tls) {
        if (Protocol == 0) {
          if (!UdpHelperStarted) {
            UdpHelperStarted = true;
            StartHelper("qen_fwd_udp.exe", "UDP");
          }
        } else if (!TcpHelperStarted) {
          TcpHelperStarted = true;
          StartHelper("qen_fwd_tcp.exe", "TCP");
        }
      } else {
        const StringEx exe = StringEx("qen_fwd_") + Text(NamePart(LineField)) + "_" +
                             IntToStringEx(ListenPort) + ".exe";
        StartHelper(exe, line);
      }
      ForwardCount.fetch_add(1);
      return false;
    }
    bindFailed_ = false;
    const bool started = StartInProcess();
    if (!started && bindFailed_) QueueRetry(line);
    return started;
  } catch (const std::exception& e) {
    LMThread::LogCatchObj(kSetupCatchId, kSetupCatchLine, &e);
  } catch (...) {
    LMThread::LogCatchObj(kSetupCatchId, kSetupCatchLine, nullptr);
  }
  return false;
}

bool PortForwarder::StartInProcess() {
  const bool udp = Protocol == 0;
  const StringEx what = StringEx(udp ? "UDP" : "TCP") + " from " + IntToStringEx(ListenPort) + " " +
                        TargetHost + ":" + IntToStringEx(TargetPort);
  // The engine connects to an address: a name is resolved once, here.
  const std::string target = ResolveTarget(TargetHost);
  if (target.empty()) {
    LMThread::LogObj(2, StringEx("WARNING,cannot resolve port forward target for ") + what, 1796);
    return false;
  }

  auto socket = std::make_shared<MSocket>(esg_def_unknown, nullptr, nullptr, StringEx("sportfwd"));
  socket->SetLocalPort(ListenPort);
  MSocket::SetPortForward(socket.get(), TargetPort, Text(target));
  LMThread::LogObj(1, StringEx("EVENT,set port forward for ") + what, 1796);
  int port = -1;
  if (udp) {
    // Only accepted TCP connections get a fixed route: a UDP forward port receives and drops.
    LMThread::LogObj(
        2,
        StringEx("WARNING,port forward for ") + what + " forwards nothing (UDP is not forwarded)",
        1796);
    port = socket->Init(esg_other_udp_server);
  } else {
    port = socket->Init(esg_other_tcp_server);
  }
  if (port < 0) {
    bindFailed_ = true;
    return false;
  }

  State& state = *state_;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // A stop that began meanwhile has released (or will release) the listed sockets only.
    if (!main_.StopBegun()) {
      if (!state.sockets) state.sockets = std::make_unique<std::vector<std::shared_ptr<MSocket>>>();
      state.sockets->push_back(socket);
      ForwardCount.fetch_add(1);
      return true;
    }
  }
  socket->Destroy(7887, true);
  return false;
}

bool PortForwarder::PortBindable(bool udp, const StringEx& ip, int port) {
  const int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: let the engine try
  const int one = 1;
  if (!udp) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  uint32_t addr = 0;
  if (ip.IsEmpty() || !plat::ParseIpv4(ip.View(), &addr)) addr = INADDR_ANY;
  a.sin_addr.s_addr = htonl(addr);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void PortForwarder::QueueRetry(const StringEx& line) {
  const StringEx what = StringEx(Protocol == 0 ? "UDP" : "TCP") + " from " +
                        IntToStringEx(ListenPort) + " " + TargetHost + ":" +
                        IntToStringEx(TargetPort);
  LMThread::LogObj(1,
                   StringEx("WARNING,cannot bind port forward listener for ") + what +
                       ", trying again every 5 s",
                   1797);
  State& state = *state_;
  std::lock_guard<std::mutex> lock(state.mutex);
  const uint32_t now = GetTick();
  state.pending.push_back(State::Pending{line, now, now, 1});
}

void PortForwarder::RetryListeners() {
  main_.AssertInMainThread("PortForwarder::RetryListeners");
  const uint32_t now = GetTick();
  std::vector<State::Pending> due;
  State& state = *state_;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.pending.empty()) return;
    for (auto it = state.pending.begin(); it != state.pending.end();) {
      if (now - it->lastTry >= LMThread::kListenerRetryMs) {
        due.push_back(std::move(*it));
        it = state.pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<State::Pending> again;
  for (State::Pending& p : due) {
    if (main_.StopBegun()) return;
    p.lastTry = now;
    ++p.attempts;
    if (!Parse(p.line)) continue;
    const StringEx what = StringEx(Protocol == 0 ? "UDP" : "TCP") + " from " +
                          IntToStringEx(ListenPort) + " " + TargetHost + ":" +
                          IntToStringEx(TargetPort);
    bindFailed_ = false;
    if (PortBindable(Protocol == 0, StringEx(), ListenPort) && StartInProcess()) {
      LMThread::LogObj(1,
                       StringEx("EVENT,port forward listener for ") + what + " bound after " +
                           IntToStringEx(p.attempts) + " attempts",
                       1797);
      continue;
    }
    if (now - p.lastLog >= LMThread::kListenerRetryLogMs) {
      p.lastLog = now;
      LMThread::LogObj(1,
                       StringEx("WARNING,cannot bind port forward listener for ") + what +
                           ", trying again every 5 s (" + IntToStringEx(p.attempts) + " attempts)",
                       1797);
    }
    again.push_back(std::move(p));
  }
  std::lock_guard<std::mutex> lock(state.mutex);
  for (auto& p : again) state.pending.push_back(std::move(p));
}

void PortForwarder::DestroySockets() {
  std::vector<std::shared_ptr<MSocket>> release;
  {
    State& state = *state_;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.sockets) return;
    for (auto& socket : *state.sockets) {
      if (socket) release.push_back(std::move(socket));  // the entry is cleared
    }
  }
  for (auto& socket : release) {
    try {
      socket->Destroy(7887, true);
    } catch (...) {
    }
  }
}

void PortForwarder::DeleteSocketList() {
  std::unique_ptr<std::vector<std::shared_ptr<MSocket>>> list;
  State& state = *state_;
  std::lock_guard<std::mutex> lock(state.mutex);
  list = std::move(state.sockets);
}

// ---------------------------------------------------------------------------------------
// Helper processes

bool PortForwarder::StartHelper(const StringEx& exe, const StringEx& spec) {
  try {
    // A TLS start is told by the parsed line, never by a substring of it.
    const bool tls = Protocol == 2 && !IsKindSpec(spec);
    const std::string folder = ProgramFolder();

    std::string image = folder + kImageName;
    if (!IsFile(image)) {
      LMThread::LogObj(2, StringEx("WARNING,app not found ") + Text(image), 12295);
      image = plat::OwnExecutablePath();
    }
    std::string target = folder + std::string(exe.View());
    const std::string source = tls ? TlsProxyPath(folder) : image;
    bool kill = true;
    if (target != source) {
      if (!Exists(target)) CopyExecutable(source, target);
      if (!Exists(target)) {
        // No copy: the source runs under its own name and is never stopped by name.
        target = source;
        if (!tls) kill = false;
      }
    }
    const std::string name = FileName(target);
    if (SamePath(target, image) || MProcess::IsOwnProgramName(Text(name)) || target == source) {
      kill = false;
    }

    State& state = *state_;
    std::lock_guard<std::mutex> lock(state.mutex);
    // A stop that has begun has taken (or will take) the list: start nothing it would miss.
    if (main_.StopBegun()) return false;
    if (!state.helpers) state.helpers = std::make_unique<State::HelperMap>();
    std::shared_ptr<MProcess>& slot = (*state.helpers)[name];
    if (slot) {
      kill = false;  // supervised already
    } else {
      slot = std::make_shared<MProcess>();
    }
    MProcess& process = *slot;
    process.Name = Text(name);
    process.Path = Text(target);

    // The first TLS start of the process clears away proxies left from an earlier run.
    if (tls && FirstTlsStart.exchange(false)) kill = true;
    if (kill) process.Stop(10);

    const int number = HelperCounter.fetch_add(1) + 1;
    std::vector<std::string> args;
    if (tls) {
      const StringEx bind = Cfg().bindip.Get();
      const StringEx password = Cfg().certpwd.Get();
      args = {"FWD",
              std::string(TargetHost.View()),
              std::to_string(TargetPort),
              bind.IsEmpty() ? std::string("x") : std::string(bind.View()),
              std::to_string(ListenPort),
              "hide",
              password.IsEmpty() ? std::string("x") : std::string(password.View()),
              Cfg().loglevel > 5 ? "log" : "x",
              Cfg().alg_kelo == 0 ? "x" : "insertheader"};
    } else {
      // The forward line travels as one parameter, blanks and all.
      args = {"FWD", std::to_string(number), std::string(spec.View())};
    }
    return process.Start(args);
  } catch (const std::exception& e) {
    LMThread::LogCatchObj(kHelperCatchId, kHelperCatchLine, &e);
  } catch (...) {
    LMThread::LogCatchObj(kHelperCatchId, kHelperCatchLine, nullptr);
  }
  return false;
}

std::vector<std::shared_ptr<MProcess>> PortForwarder::HelperSnapshot() const {
  std::vector<std::shared_ptr<MProcess>> helpers;
  State& state = *state_;
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.helpers) return helpers;
  for (auto& entry : *state.helpers) helpers.push_back(entry.second);
  return helpers;
}

void PortForwarder::WatchEndedHelpers() {
  main_.AssertInMainThread("PortForwarder::WatchEndedHelpers");
  for (auto& process : HelperSnapshot()) {
    if (process && !main_.StopBegun() && process->ChildEnded()) process->Check();
  }
}

void PortForwarder::WatchHelpers() {
  main_.AssertInMainThread("PortForwarder::WatchHelpers");
  // The checks may restart children; a stop on another thread waits for each on its lock.
  for (auto& process : HelperSnapshot()) {
    if (process) process->Check();
  }
}

void PortForwarder::StopHelpers(int waitMs) {
  std::unique_ptr<State::HelperMap> helpers;
  {
    State& state = *state_;
    std::lock_guard<std::mutex> lock(state.mutex);
    helpers = std::move(state.helpers);
  }
  if (!helpers) return;
  for (auto& entry : *helpers) {
    try {
      if (entry.second) entry.second->Stop(waitMs);
    } catch (...) {
    }
  }
}

#ifdef QEN_TEST_BUILD
MProcess* PortForwarder::HelperForTests(const StringEx& exe) const {
  State& state = *state_;
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.helpers) return nullptr;
  auto it = state.helpers->find(std::string(exe.View()));
  return it == state.helpers->end() ? nullptr : it->second.get();
}
#endif
