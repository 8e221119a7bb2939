// The accept/connect table of a socket group and its thread: entering and leaving the table
// (MSocket::StartEventMonitor / StopEventMonitor) and the thread body ACThread, which accepts
// connections on the listeners of the TCP-server group and completes or fails the outgoing
// connects of the other groups.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/Config.h"
#include "foundation/Common.h"
#include "foundation/SourceLogLimiter.h"
#include "msocket/ForwardLimits.h"
#include "msocket/ListenerAdmission.h"
#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"
#include "msocket/PendingConnections.h"
#include "msocket/SockLog.h"
#include "platform/Clock.h"
#include "platform/CompletionPort.h"
#include "platform/EventSelector.h"
#include "platform/Socket.h"
#include "platform/Thread.h"

using socklog::LastErrText;
using socklog::Log;
using socklog::LogCaughtNoInfo;
using socklog::LogException;
using socklog::LogOn;
using socklog::LogTag;
using socklog::Num;

namespace {

// These paths build their lines also while the engine stops.
constexpr socklog::Gate kLogGate = socklog::Gate::LevelOnly;

// Smaller backlogs tried after the system's limit (somaxconn) was refused.
constexpr int kBacklogs[] = {50, 5, 2, 1};
// Connections one accept event takes at most before the other slots get their turn.
constexpr int kAcceptsPerEvent = 64;

// The system's limit of a listen backlog (net.core.somaxconn), read once.
int SystemBacklog() {
  static const int limit = [] {
    int value = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
      if (std::fscanf(f, "%d", &value) != 1) value = 0;
      std::fclose(f);
    }
    return value > 0 ? value : SOMAXCONN;
  }();
  return limit;
}

// One accepted connection's step of the per-address runs: a connection from the last one's IP
// (or IP and port) continues that run, any other starts a new one. Count: an int or an atomic.
template <typename Count>
void CountRun(const StringEx& ip, int port, MAddress& lastIp, MAddress& lastAddress,
              Count& ipInterval, Count& ipHour, Count& addressInterval, Count& addressHour) {
  if (ip == lastIp.IP()) {
    ipInterval += 1;
    ipHour += 1;
  } else {
    ipInterval = 0;
    ipHour = 0;
  }
  if (port == lastAddress.Port.load() && ip == lastAddress.IP()) {
    addressInterval += 1;
    addressHour += 1;
  } else {
    addressInterval = 0;
    addressHour = 0;
  }
  lastIp.SetIP(ip);
  lastAddress.SetIP(ip);
  lastAddress.Port.store(port);
}

// A client refused by a connection limit is named in the log at most once a minute per limit:
// a client that keeps trying is refused every time, but does not flood the log.
SourceLogLimiter g_refusalLines(60000);

// The connections whose lines are logged: the first of each client address per minute.
SourceLogLimiter g_connectionLines(60000);

// The refusal line `tag` about client `ip` may be written now.
bool RefusalLogged(int tag, const StringEx& ip) {
  if (!LogOn(3, kLogGate)) return false;
  return g_refusalLines.Allow(std::to_string(tag) + " " + std::string(ip.View()), GetTick());
}

// Failed accepts and connections closed for a listener's pending cap: a line at most once a
// minute each, with the count of those not logged. While the descriptors are used up, every
// waiting connection fails its accept.
SourceLogLimiter g_acceptLines(60000);

// The line `kind` may be written now; *skipped gets the count held back since the last one.
bool AcceptLineLogged(int level, std::string_view kind, uint32_t* skipped) {
  if (!LogOn(level, kLogGate)) return false;
  return g_acceptLines.Allow(kind, GetTick(), skipped);
}

StringEx SkippedTail(uint32_t skipped) {
  const std::string tail = SourceLogLimiter::SkippedText(skipped);
  return StringEx(std::string_view(tail));
}

// An accept that failed for want of a descriptor (or of kernel memory for one).
bool OutOfDescriptors(int error) {
  return error == 10024 || error == ENFILE || error == 10055 || error == ENOMEM;
}

// Descriptors kept free for the process's own needs (log and settings files, helper
// processes, the reachability test): a connection accepted within this distance of the limit
// is taken as one the process is short of descriptors for.
constexpr rlim_t kDescriptorHeadroom = 32;

// The soft descriptor limit; RLIM_INFINITY when it cannot be read.
rlim_t DescriptorLimit() {
  rlimit rl{};
  return ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : RLIM_INFINITY;
}

// Pause of the accept/connect thread after an accept that failed for want of a descriptor
// while no reserve could be made ready: the listener stays signalled, and the thread must not
// spin on it.
constexpr uint32_t kNoDescriptorPauseMs = 20;

// One descriptor held back for the moment the process has none left: given up to take one
// waiting connection off a listener, then taken again. So a listener is never stuck behind
// connections it cannot accept, and a listener with a pending cap can still take a connection
// from an address it allows.
class ReserveDescriptor {
 public:
  ReserveDescriptor() { Take(); }
  ~ReserveDescriptor() { Release(); }
  ReserveDescriptor(const ReserveDescriptor&) = delete;
  ReserveDescriptor& operator=(const ReserveDescriptor&) = delete;

  // Holds the descriptor (again); false when none can be had.
  bool Take() {
    if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
  }
  // Gives the descriptor back to the process; false when none was held.
  bool Release() {
    if (fd_ < 0) return false;
    ::close(fd_);
    fd_ = -1;
    return true;
  }

 private:
  int fd_ = -1;
};

// Closes a connection taken off a pending list, with a reset (it never got a service).
void ClosePending(const std::shared_ptr<MSocket>& s, int reason) {
  if (!s) return;
  s->AbortiveClose.store(1);
  s->CloseIntern(reason, false, false, false);
}

// Serialises the start of a group's accept/connect thread (two first sockets at once).
std::mutex g_acStartMutex;

bool Usable(const std::shared_ptr<MSocket>& s) { return s && s->Mark.load() == kMSocketMark; }

// Closes a connection the thread does not keep, with a reset: the client must not take it for
// a served connection that ended. An exception here is logged and the thread goes on.
void DropConnection(plat::SocketHandle fd, int line) {
  try {
    const linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
    plat::CloseSocket(fd);
  } catch (const std::exception& e) {
    LogCaughtNoInfo(26341, LastOp.load(), "MSocket", line, &e);
  } catch (...) {
    LogCaughtNoInfo(26341, LastOp.load(), "MSocket", line, nullptr);
  }
}

// The state of one accept/connect thread.
class ACLoop {
 public:
  ACLoop(TRecThreadData* record, MSocketGroup* group)
      : record_(record), group_(group), selector_(group->ACSelector.get()) {}

  void Run();

 private:
  void SetStep(int32_t step) { record_->Step.store(step); }
  void Pass();
  void HandleSlot(plat::EventId event, const plat::NetworkEvents& events,
                  const std::shared_ptr<MSocket>& socket, plat::SocketHandle handle);
  void ConnectCompleted(plat::EventId event, const std::shared_ptr<MSocket>& socket);
  void ConnectFailed(plat::EventId event, const std::shared_ptr<MSocket>& socket, int error);
  void Accept(plat::EventId event, const std::shared_ptr<MSocket>& listener,
              plat::SocketHandle handle);
  // Takes one pending connection of the listener's handle while the listener is still in the
  // table (its handle then is still open); kInvalidSocket otherwise, with the error set.
  plat::SocketHandle AcceptOne(MSocket* listener, plat::SocketHandle handle, uint32_t* addr,
                               uint16_t* port);
  // Builds the socket of one accepted connection (or closes the connection): the socket, or
  // null when the connection was closed.
  std::shared_ptr<MSocket> Admit(const std::shared_ptr<MSocket>& listener, plat::SocketHandle fd,
                                 uint32_t addr, uint16_t port);
  // Steps of Admit. The dotted IPv4 text of addr (empty when it cannot be written).
  static StringEx AddressText(uint32_t addr);
  // True when the connection's EVENT lines are left out (not the first of its address this
  // minute); otherwise its "connecting" line is logged.
  static bool QuietConnection(const std::shared_ptr<MSocket>& listener, const StringEx& ip);
  // The listener's own admission refuses another connection from ip now: its line (once a
  // minute) and the connection closed; true. False when it may pass.
  static bool OwnAdmissionRefused(ListenerAdmission& own, const MSocket& listener,
                                  plat::SocketHandle fd, const StringEx& ip);
  // The listener forwards its connections.
  static bool Forwards(const MSocket& listener) {
    return listener.ForwardPort > 0 && !listener.ForwardIP.IsEmpty();
  }
  // ip holds as many forwarded connections as one address may: its line (once a minute) and
  // the connection closed; true. False when it took a place (given back with the connection).
  static bool AddressFull(const MSocket& listener, plat::SocketHandle fd, const StringEx& ip);
  // The listener's pending cap refuses another connection from ip: its line (once a minute)
  // and the connection closed; true. False when it may pass.
  static bool PendingRefused(PendingConnections& pending, const MSocket& listener,
                             plat::SocketHandle fd, const StringEx& ip);
  // The socket of the accepted connection, its fields from the listener, in the group with
  // state Bind; null when it cannot be made (the connection closed) or listed (it destroyed).
  std::shared_ptr<MSocket> NewConnection(const std::shared_ptr<MSocket>& listener,
                                         plat::SocketHandle fd, const StringEx& ip,
                                         uint16_t port, bool quiet);
  // The listener's forward, when it has one, set on s. False when it cannot be set: s is
  // destroyed with a reset.
  static bool ForwardSet(const MSocket& listener, const std::shared_ptr<MSocket>& s);
  // s on the listener's pending list; the oldest waiting connection closed when the list is
  // full.
  static void ListPending(PendingConnections& pending, const MSocket& listener,
                          const std::shared_ptr<MSocket>& s, const StringEx& ip);
  // The reads of s started and it counted as connected: s; else s destroyed and null.
  std::shared_ptr<MSocket> StartConnection(const MSocket& listener,
                                           const std::shared_ptr<MSocket>& s, bool quiet);
  // A connection accepted while the process is short of descriptors (near its limit, or
  // with the reserve): a listener with a pending cap admits it and gives up its oldest pending
  // connection in its place; any other listener cannot serve it (a forward needs a second
  // descriptor) and drops it.
  void AdmitWhenShort(const std::shared_ptr<MSocket>& listener, plat::SocketHandle fd,
                      uint32_t addr, uint16_t port);
  // Logs a failed accept (rate-limited).
  void AcceptFailed();
  // The firewall limits of a new connection from ip:port: 0 when it may pass, else the line
  // number of the limit that refused it.
  int Refused(const StringEx& ip, int port);

  TRecThreadData* record_;
  MSocketGroup* group_;
  plat::EventSelector* selector_;
  bool serverGroup_ = false;
  uint32_t idle_ = 0;  // idle-pass counter
  MAddress peer_;      // address of the connection being accepted
  std::vector<plat::EventId> ready_;
  std::unique_ptr<ReserveDescriptor> reserve_;  // the server group's thread only
};

void ACLoop::Run() {
  serverGroup_ = SocketGroups.Get(esg_other_tcp_server).get() == group_;
  if (serverGroup_) reserve_ = std::make_unique<ReserveDescriptor>();
  idle_ = 0;
  SetStep(1001);
  while (!group_->Stopping.load()) Pass();
}

void ACLoop::Pass() {
  if (group_->ACList.SlotCount.load() == 0) {
    plat::Sleep(50);
    return;
  }
  SetStep(102);
  ++idle_;
  if (idle_ >= 150 && idle_ % 150 == 0) {
    plat::Sleep(1);
    if (idle_ == 150 || idle_ % 1500 == 0) {
      LogTag(1229, 3, StringEx("EVENT,ac thread many noop round ") + Num(idle_), kLogGate);
      plat::Sleep(100);
    }
  }
  // One wait covers every socket of the table; each signalled slot is handled in the same
  // pass, so no slot waits behind another.
  SetStep(1004);
  int r = selector_->WaitReady(&ready_, 300);
  if (r == plat::EventSelector::kWaitTimeout) {
    if (idle_ >= 2) idle_ -= 2;
    return;
  }
  if (r == plat::EventSelector::kWaitFailed) {
    LogTag(1230, 2, StringEx("WARNING,WSAWaitForMultipleEvents failed ") + LastErrText(), kLogGate);
    plat::Sleep(10);
    return;
  }
  for (plat::EventId event : ready_) {
    if (group_->Stopping.load()) break;
    ACSlot slot;
    // A slot removed meanwhile (its socket closed) has nothing left to handle.
    if (!group_->ACSlotOf(event, &slot)) continue;
    plat::NetworkEvents ne;
    if (!selector_->Enum(event, &ne)) {
      LogTag(1233, 2, StringEx("WARNING,WSAEnumNetworkEvents failed ") + LastErrText(), kLogGate);
      continue;
    }
    HandleSlot(event, ne, slot.Socket, slot.Handle);
  }
}

void ACLoop::HandleSlot(plat::EventId event, const plat::NetworkEvents& ne,
                        const std::shared_ptr<MSocket>& socket, plat::SocketHandle handle) {
  const uint32_t ev = ne.Events;
  if ((ev & plat::kFdClose) && ne.CloseError == 0) {
    SetStep(1005);
    if (Usable(socket)) {
      if (idle_ > 0) --idle_;
      if (LogOn(5, kLogGate) && socket->QuietLog.load() == 0) {
        StringEx err = LastErrText();
        LogTag(1234, 5,
               StringEx("EVENT,close network event received ") + socket->Describe() + " " + err,
               kLogGate);
      }
      socket->SetState(ssSendRecvErr, 1036);
      socket->CloseIntern(2059, false, false, false);
    } else {
      LogTag(1235, 3,
             StringEx("WARNING,close network event signaled for unknown socket ") + LastErrText(),
             kLogGate);
    }
    return;
  }
  if (ev & plat::kFdClose) {
    plat::SetLastSocketError(ne.CloseError);
    LogTag(1236, 3, StringEx("WARNING,failed close network event signaled ") + LastErrText(),
           kLogGate);
    return;
  }
  if (!serverGroup_ && (ev & plat::kFdConnect) && ne.ConnectError == 0) {
    ConnectCompleted(event, socket);
    return;
  }
  if (!serverGroup_ && (ev & plat::kFdConnect)) {
    ConnectFailed(event, socket, ne.ConnectError);
    return;
  }
  if (serverGroup_ && (ev & plat::kFdAccept) && ne.AcceptError == 0) {
    Accept(event, socket, handle);
    return;
  }
  if (serverGroup_ && (ev & plat::kFdAccept)) {
    plat::SetLastSocketError(ne.AcceptError);
    LogTag(1259, 3, StringEx("WARNING,failed accept network event signaled ") + LastErrText(),
           kLogGate);
    return;
  }
  if (ev & plat::kFdConnect) {
    LogTag(1261, 3, StringEx("EVENT,unknown network connect event ") + LastErrText(), kLogGate);
    return;
  }
  if (ev & plat::kFdAccept) {
    LogTag(1262, 3, StringEx("EVENT,unknown network accept event ") + LastErrText(), kLogGate);
    return;
  }
  LogTag(1263, 5, StringEx("EVENT,network event ") + Num(ev) + " " + LastErrText(), kLogGate);
}

void ACLoop::ConnectCompleted(plat::EventId event, const std::shared_ptr<MSocket>& s) {
  SetStep(1006);
  if (!Usable(s)) {
    LogTag(1238, 3, "EVENT,tcp client is invalid on connected", kLogGate);
    group_->ACListDeleteEvent(event);
    return;
  }
  int32_t phase = s->ConnectPhase.load();
  s->ConnectPhase.store(phase < 4 ? 4 : phase + 1);
  s->StopEventMonitor(-1);
  idle_ = 0;
  if (s->LocalAddress.Port.load() < 2) {
    // The system chose the local port at the connect. The address stays "any", as after a
    // bind to it: a reconnect then leaves the choice to the system again.
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (::getsockname(s->Handle.load(), reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_port != 0) {
      if (s->LocalAddress.IP().IsEmpty()) s->LocalAddress.SetIP(StringEx("0.0.0.0"));
      s->LocalAddress.Port.store(ntohs(local.sin_port));
    }
  }
  if (LogOn(4, kLogGate) && s->QuietLog.load() == 0)
    LogTag(1237, 4, StringEx("EVENT,tcp client socket connected ") + s->Describe(), kLogGate);

  // The send lock makes "source line, then prebuffered data" one step: a sender on another
  // thread that sees the socket connected waits until both are out.
  std::lock_guard<std::recursive_mutex> sendLock(s->SendLock);
  s->SetState(ssConnected, 1035);
  // Held-back data must not go out ahead of the source line: take it aside first.
  char* prebuffer = s->Prebuffer;
  int32_t length = s->PrebufferLength;
  s->Prebuffer = nullptr;
  s->PrebufferLength = 0;
  SetStep(1007);
  // Reads start first so that the socket is registered with the completion port, whose
  // output queue takes what the socket cannot take at once.
  if (s->StartToRead()) {
    MSocket::SendSourceHeader(s.get());
    if (length > 0 && prebuffer != nullptr) {
      SetStep(1008);
      LogTag(2237, 5, StringEx("EVENT,tcp seding prebuffered data B ") + Num(length), kLogGate);
      std::shared_ptr<plat::IoSocket> io;
      {
        std::lock_guard<std::mutex> ioLock(s->IoLock);
        io = s->Io;
      }
      if (io) {
        io->Send(prebuffer, length);
      } else {
        plat::SocketHandle fd = s->Handle.load();
        int sent = 0;
        while (sent < length) {
          ssize_t n = ::send(fd, prebuffer + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<int>(n);
        }
      }
    }
  } else {
    if (LogOn(5, kLogGate) && s->QuietLog.load() == 0) {
      StringEx err = LastErrText();
      LogTag(1234, 5,
             StringEx("EVENT,cannot start read on new tcp client ") + s->Describe() + " " + err,
             kLogGate);
    }
    s->SetState(ssSendRecvErr, 1036);
    s->CloseIntern(2059, false, false, false);
  }
  delete[] prebuffer;
}

void ACLoop::ConnectFailed(plat::EventId event, const std::shared_ptr<MSocket>& s, int error) {
  SetStep(1009);
  plat::SetLastSocketError(error);
  if (!Usable(s)) {
    LogTag(1241, 3, StringEx("WARNING,unknown socket cannot connect to ") + LastErrText(),
           kLogGate);
    group_->ACListDeleteEvent(event);
    return;
  }
  idle_ = 0;
  s->ConnectPhase.store(2);
  const int32_t L = s->ReconnectLimit.load();
  const int32_t C = s->ReconnectCount.load();
  const int32_t G = group_->ReconnectMax.load();
  const bool quiet = L >= 1 && !(G == C && G < 999) && !(C > 4 && C % 5 == 0) && !(L == C && L < 999);
  // A forward toward a refusing destination fails like this for every client connection: the
  // lines of a client's further connections are limited per client and minute.
  StringEx tail;
  if (quiet) {
    if (LogOn(4, kLogGate) && socklog::SourceLineOn(s.get(), "1240", &tail)) {
      LogTag(1240, 4,
             StringEx("WARNING,socket cannot connect to ") + s->RemoteAddress.ToString() + " " +
                 LastErrText() + tail,
             kLogGate);
    }
    s->SetState(ssConnectFailed, 1061);
    return;
  }
  if (LogOn(3, kLogGate) && socklog::SourceLineOn(s.get(), "1239", &tail)) {
    LogTag(1239, 3,
           StringEx("WARNING,socket definitely cannot connect to ") + s->RemoteAddress.ToString() +
               " " + LastErrText() + tail,
           kLogGate);
  }
  s->StopEventMonitor(-1);
  if (L < 1 || (G < 998 && C >= L) || (C >= G && G < 999)) {
    SetStep(1010);
    s->SetState(ssConnectFailed, 1960);
    s->SetState(ssFinalErr, 1099);
    s->CloseIntern(3811, true, false, false);
  } else {
    s->SetState(ssConnectFailed, 1060);
  }
}

int ACLoop::Refused(const StringEx& ip, int port) {
  MSocketGroup& g = *group_;
  if (g.MaxConnections > 0 && g.SocketCount() >= g.MaxConnections) {
    if (RefusalLogged(1249, ip)) {
      LogTag(
          1249, 3,
          StringEx(
              "WARNING,(firewall) new connection rejected because max connection count exceed for "
              "this group ") +
              Num(static_cast<uint32_t>(g.MaxConnections)) + " " + g.Describe(),
          kLogGate);
    }
    return 6746;
  }
  if (g.MaxNewPerPeriod > 0 && g.PeriodConnections.load() >= g.MaxNewPerPeriod) {
    if (RefusalLogged(1250, ip)) {
      LogTag(
          1250, 3,
          StringEx(
              "WARNING,(firewall) new connection rejected because max new connection count exceed "
              "for this group ") +
              Num(static_cast<uint32_t>(g.MaxNewPerPeriod)) + " " + g.Describe(),
          kLogGate);
    }
    return 6753;
  }
  if (g.IpIntervalLimit > 0 || g.IpHourLimit != 0) {
    CountRun(ip, port, g.LastIp, g.LastAddress, g.IpIntervalCount, g.IpHourCount,
             g.AddressIntervalCount, g.AddressHourCount);
    const int32_t ipInterval = g.IpIntervalCount.load();
    const int32_t ipHour = g.IpHourCount.load();
    const int32_t addressInterval = g.AddressIntervalCount.load();
    const int32_t addressHour = g.AddressHourCount.load();
    struct Limit {
      int32_t limit;
      int32_t count;
      const char* text;
      int tag;
      int line;
    };
    const Limit limits[] = {
        {g.IpIntervalLimit, ipInterval,
         "WARNING,(firewall) new connection rejected because subs max new connection per ival exceed for "
         "this ip ",
         1251, 6784},
        {g.IpHourLimit, ipHour,
         "WARNING,(firewall) new connection rejected because subs max new connection per hour exceed for "
         "this ip ",
         1252, 6791},
        {g.AddressIntervalLimit, addressInterval,
         "WARNING,(firewall) new connection rejected because subs max new connection per ival exceed for "
         "this address ",
         1253, 6798},
        {g.AddressHourLimit, addressHour,
         "WARNING,(firewall) new connection rejected because subs max new connection per hour exceed for "
         "this iaddress ",
         1254, 6805},
    };
    for (const Limit& l : limits) {
      if (l.limit > 0 && l.limit < l.count) {
        if (RefusalLogged(l.tag, ip))
          LogTag(l.tag, 3, StringEx(l.text) + Num(l.count) + " " + g.Describe(), kLogGate);
        return l.line;
      }
    }
  }
  return 0;
}

plat::SocketHandle ACLoop::AcceptOne(MSocket* listener, plat::SocketHandle handle,
                                     uint32_t* addr, uint16_t* port) {
  std::lock_guard<std::mutex> lock(listener->AcLock);
  if (listener->InACList.load() == 0 || listener->Handle.load() != handle) {
    plat::SetLastSocketError(10038);  // not a socket (any more)
    return plat::kInvalidSocket;
  }
  return plat::AcceptTcp(handle, addr, port);
}

void ACLoop::AcceptFailed() {
  uint32_t skipped = 0;
  const StringEx err = LastErrText();
  if (!AcceptLineLogged(2, "accept", &skipped)) return;
  LogTag(1242, 2,
         StringEx("WARNING,no socket while accepting new client socket ") + err +
             SkippedTail(skipped),
         kLogGate);
}

void ACLoop::Accept(plat::EventId event, const std::shared_ptr<MSocket>& listener,
                    plat::SocketHandle handle) {
  SetStep(1011);
  if (!Usable(listener)) {
    LogTag(1241, 3, StringEx("WARNING,unknown socket cannot accept to ") + LastErrText(), kLogGate);
    group_->ACListDeleteEvent(event);
    return;
  }
  // A new descriptor takes the lowest free number: one this close to the limit means that
  // the process is short of them.
  const rlim_t limit = DescriptorLimit();
  auto shortOf = [limit](plat::SocketHandle fd) {
    return limit != RLIM_INFINITY && static_cast<rlim_t>(fd) + kDescriptorHeadroom >= limit;
  };
  // Up to kAcceptsPerEvent waiting connections at once: a burst is taken in few passes.
  for (int k = 0; k < kAcceptsPerEvent && (k == 0 || !group_->Stopping.load()); ++k) {
    uint32_t addr = 0;
    uint16_t port = 0;
    plat::SocketHandle fd = AcceptOne(listener.get(), handle, &addr, &port);
    bool reserved = false;
    if (fd == plat::kInvalidSocket) {
      if (!OutOfDescriptors(plat::LastSocketError())) {
        // Only the first accept of an event was promised a connection.
        if (k == 0) AcceptFailed();
        return;
      }
      AcceptFailed();
      // No descriptor left: the reserve takes the connection off the listener.
      if (reserve_ && reserve_->Release()) {
        fd = AcceptOne(listener.get(), handle, &addr, &port);
        if (fd == plat::kInvalidSocket) reserve_->Take();
      }
      if (fd == plat::kInvalidSocket) {
        // Still none (another thread took the freed one): the listener stays signalled; wait
        // a moment rather than spin on it.
        plat::Sleep(kNoDescriptorPauseMs);
        return;
      }
      reserved = true;
    }
    idle_ = 0;
    if (reserved || shortOf(fd)) {
      AdmitWhenShort(listener, fd, addr, port);
    } else {
      Admit(listener, fd, addr, port);
    }
    if (reserved) reserve_->Take();
  }
}

void ACLoop::AdmitWhenShort(const std::shared_ptr<MSocket>& listener, plat::SocketHandle fd,
                            uint32_t addr, uint16_t port) {
  uint32_t skipped = 0;
  PendingConnections* pending = listener->Pending.get();
  if (pending == nullptr) {
    DropConnection(fd, 6763);
    if (AcceptLineLogged(3, "short", &skipped)) {
      LogTag(1245, 3,
             StringEx("WARNING,(firewall) new connection rejected because the process is short "
                      "of sockets for ") +
                 listener->Name + SkippedTail(skipped),
             kLogGate);
    }
    return;
  }
  std::shared_ptr<MSocket> s = Admit(listener, fd, addr, port);
  if (!s) return;  // refused: its descriptor is free again
  // Its place: the descriptor of the oldest connection still waiting for its owner.
  if (std::shared_ptr<MSocket> oldest = pending->TakeOldest(s.get())) {
    if (AcceptLineLogged(3, "short-pending", &skipped)) {
      LogTag(1247, 3,
             StringEx("WARNING,(firewall) oldest connection waiting for its owner closed "
                      "because the process is short of sockets for ") +
                 listener->Name + SkippedTail(skipped),
             kLogGate);
    }
    ClosePending(oldest, 6764);
  }
}

std::shared_ptr<MSocket> ACLoop::Admit(const std::shared_ptr<MSocket>& listener,
                                       plat::SocketHandle fd, uint32_t addr, uint16_t port) {
  const StringEx ip = AddressText(addr);
  const bool quiet = QuietConnection(listener, ip);
  if (group_->Stopping.load()) {
    DropConnection(fd, 6679);
    return nullptr;
  }
  peer_.SetIP(ip);
  peer_.Port.store(port);

  const bool firewall = static_cast<int>(Cfg().SocketFirewallLevel) > 0;
  // A listener with an admission of its own does not share the group's limits; an address
  // it trusts is taken and never waits among strangers.
  ListenerAdmission* own = listener->Admission.get();
  const bool trusted = own != nullptr && own->Trusted(ip.View());
  if (own != nullptr) {
    SetStep(1012);
    if (!trusted && OwnAdmissionRefused(*own, *listener, fd, ip)) return nullptr;
  } else if (firewall) {
    SetStep(1012);
    if (int line = Refused(ip, port)) {
      DropConnection(fd, line);
      return nullptr;
    }
  }
  PendingConnections* pending = trusted ? nullptr : listener->Pending.get();
  if (pending != nullptr && PendingRefused(*pending, *listener, fd, ip)) return nullptr;
  const bool placeTaken = firewall && Forwards(*listener);
  if (placeTaken && AddressFull(*listener, fd, ip)) return nullptr;

  SetStep(1013);
  std::shared_ptr<MSocket> s = NewConnection(listener, fd, ip, port, quiet);
  if (!s) {
    if (placeTaken) ForwardLimits::Get().GiveConnection(ip.View());
    return nullptr;
  }
  if (placeTaken) s->HoldsAddressPlace.store(1);
  SetStep(1014);
  if (!ForwardSet(*listener, s)) return nullptr;
  // Listed before its reads start: a login on a worker may settle it at once.
  if (pending != nullptr) ListPending(*pending, *listener, s, ip);
  return StartConnection(*listener, s, quiet);
}

StringEx ACLoop::AddressText(uint32_t addr) {
  char text[INET_ADDRSTRLEN] = {0};
  in_addr in{};
  in.s_addr = addr;
  StringEx ip;
  if (inet_ntop(AF_INET, &in, text, sizeof(text)) != nullptr) ip = StringEx(text);
  return ip;
}

bool ACLoop::QuietConnection(const std::shared_ptr<MSocket>& listener, const StringEx& ip) {
  // The first connection of an address in a minute is logged in full; the EVENT lines of the
  // next ones are left out (and counted on the next one logged), so that a client that
  // connects and closes in a loop costs a few lines a minute.
  uint32_t skipped = 0;
  const bool quiet = !g_connectionLines.Allow(ip.View(), GetTick(), &skipped);
  if (!quiet && LogOn(5, kLogGate)) {
    LogTag(1243, 5,
           StringEx("EVENT,new tcp client connecting for ") + listener->Name + " " +
               SocketGroupKindText(listener->Kind.load(), listener.get()) + " from " + ip +
               SourceLogLimiter::SkippedText(skipped),
           kLogGate);
  }
  return quiet;
}

bool ACLoop::PendingRefused(PendingConnections& pending, const MSocket& listener,
                            plat::SocketHandle fd, const StringEx& ip) {
  if (pending.Allows(ip.View())) return false;
  if (RefusalLogged(1244, ip)) {
    LogTag(1244, 3,
           StringEx("WARNING,(firewall) new connection rejected because max connections waiting "
                    "for their owner exceed for this ip ") +
               Num(pending.PerAddress()) + " " + ip + " " + listener.Name,
           kLogGate);
  }
  DropConnection(fd, 6761);
  return true;
}

bool ACLoop::OwnAdmissionRefused(ListenerAdmission& own, const MSocket& listener,
                                 plat::SocketHandle fd, const StringEx& ip) {
  if (own.Admit(ip.View(), GetTick())) return false;
  if (RefusalLogged(1260, ip)) {
    LogTag(1260, 3,
           StringEx("WARNING,(firewall) new connection rejected because max new connections per ") +
               Num(own.WindowMs() / 1000) + " s exceed for this ip " + Num(own.PerAddress()) + " " +
               ip + " " + listener.Name,
           kLogGate);
  }
  DropConnection(fd, 6808);
  return true;
}

bool ACLoop::AddressFull(const MSocket& listener, plat::SocketHandle fd, const StringEx& ip) {
  ForwardLimits& limits = ForwardLimits::Get();
  if (limits.TakeConnection(ip.View())) return false;
  if (RefusalLogged(1248, ip)) {
    LogTag(1248, 3,
           StringEx("WARNING,(firewall) new connection rejected because max connections at once "
                    "exceed for this ip ") +
               Num(limits.PerAddress()) + " " + ip + " " + listener.Name,
           kLogGate);
  }
  DropConnection(fd, 6807);
  return true;
}

std::shared_ptr<MSocket> ACLoop::NewConnection(const std::shared_ptr<MSocket>& listener,
                                               plat::SocketHandle fd, const StringEx& ip,
                                               uint16_t port, bool quiet) {
  std::shared_ptr<MSocket> s;
  try {
    s = std::make_shared<MSocket>();
  } catch (...) {
    s.reset();
  }
  if (!s) {
    LogTag(1255, 2, StringEx("ERROR,cannot create new srv client socket ") + LastErrText(),
           kLogGate);
    DropConnection(fd, 6820);
    return nullptr;
  }
  s->Name = listener->Name + "_TCPclient";
  s->Type.store(stTCPSrvClient);
  s->Kind.store(listener->Kind.load());
  s->Handle.store(fd);
  s->Parent = listener;
  s->ReadsToPost.store(listener->ReadsToPost.load());
  s->Group = listener->Group;
  s->Callback.store(listener->Callback.load());
  s->Owner = listener->Owner;
  s->RemoteAddress.SetIP(ip);
  s->RemoteAddress.Port.store(port);
  s->LocalAddress.SetIP(listener->LocalAddress.IP());
  s->LocalAddress.Port.store(listener->LocalAddress.Port.load());
  s->InUse.store(1);
  s->QuietLog.store(quiet ? 1 : 0);

  s->SetSocketOptions();
  s->SetState(ssBind, 1037);
  if (!group_->AddSocket(s.get())) {
    s->SetState(ssFinalErr, 1039);
    s->DestroyIntern(2999, false);
    StringEx tail;
    if (LogOn(3, kLogGate) && socklog::SourceLineOn(s.get(), "1258", &tail)) {
      LogTag(1258, 3, StringEx("EVENT,new tcp client failed2") + tail, kLogGate);
    }
    s->Finalize();
    return nullptr;
  }
  return s;
}

bool ACLoop::ForwardSet(const MSocket& listener, const std::shared_ptr<MSocket>& s) {
  if (listener.ForwardPort <= 0 || listener.ForwardIP.IsEmpty()) return true;
  if (MSocket::SetFixRouteText(s.get(), listener.ForwardIP, listener.ForwardPort)) return true;
  s->AbortiveClose.store(1);  // nothing will be forwarded: the client sees a reset
  s->SetState(ssFinalErr, 1039);
  s->DestroyIntern(2999, false);
  StringEx tail;
  if (LogOn(3, kLogGate) && socklog::SourceLineOn(s.get(), "1257f", &tail)) {
    LogTag(1257, 3,
           StringEx("EVENT,new tcp client failed to set forward to ") + listener.ForwardIP + ":" +
               Num(listener.ForwardPort) + " for " + listener.Name + tail,
           kLogGate);
  }
  return false;
}

void ACLoop::ListPending(PendingConnections& pending, const MSocket& listener,
                         const std::shared_ptr<MSocket>& s, const StringEx& ip) {
  std::shared_ptr<MSocket> oldest = pending.Add(s, ip.View());
  if (!oldest) return;
  uint32_t skipped = 0;
  if (AcceptLineLogged(3, "pending-total", &skipped)) {
    LogTag(1246, 3,
           StringEx("WARNING,(firewall) oldest connection waiting for its owner closed "
                    "because max connections waiting exceed ") +
               Num(pending.Total()) + " " + listener.Name + SkippedTail(skipped),
           kLogGate);
  }
  ClosePending(oldest, 6762);
}

std::shared_ptr<MSocket> ACLoop::StartConnection(const MSocket& listener,
                                                 const std::shared_ptr<MSocket>& s, bool quiet) {
  if (s->StartToRead()) {
    group_->NewConnections.fetch_add(1);
    // A listener that admits on its own takes nothing of the group's cap on new connections.
    if (!listener.Admission) group_->PeriodConnections.fetch_add(1);
    s->SetState(ssConnected, 1039);
    if (!quiet) {
      LogTag(1256, 5, StringEx("EVENT,new tcp client connected for ") + listener.Name, kLogGate);
    }
    return s;
  }
  s->SetState(ssFinalErr, 1039);
  s->DestroyIntern(2999, false);
  StringEx tail;
  if (LogOn(3, kLogGate) && socklog::SourceLineOn(s.get(), "1257r", &tail)) {
    LogTag(1257, 3, StringEx("EVENT,new tcp client failed1 for ") + listener.Name + tail,
           kLogGate);
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool MSocket::StartEventMonitor() {
  try {
    if (InACList.load() != 0) return true;
    MSocketGroup* g = Group.get();
    const int32_t type = Type.load();
    if (!EventMonitorAllowed(g, type)) return false;
    Log(this, 5, "EVENT,Start ac EventMonitor", kLogGate);
    plat::EventSelector* selector = g->ACSelector.get();
    if (selector == nullptr || !selector->Valid()) {
      Log(this, 1, "ERROR,Error occurred while ac WSACreateEvent", kLogGate);
      return false;
    }
    int added = 0;
    {
      // Entering the table and closing the handle exclude each other (CloseOsHandle).
      std::lock_guard<std::mutex> acLock(AcLock);
      if (InACList.load() != 0) return true;
      added = EnterACListLocked(*g, *selector, type);
      if (added < 0) return false;
    }
    return StartACThread(*g, added);
  } catch (const std::exception& e) {
    LogException(this, 26120, 2816, &e);
  } catch (...) {
    LogException(this, 26120, 2816, nullptr);
  }
  return false;
}

bool MSocket::EventMonitorAllowed(const MSocketGroup* g, int32_t type) {
  const int32_t state = State.load();
  const char* refusal = nullptr;
  if (Mark.load() != kMSocketMark) {
    refusal = "ERROR,invalid magicval for StartEventMonitor";
  } else if (g == nullptr) {
    refusal = "ERROR,invalid msocketgroup for StartEventMonitor";
  } else if (type != stTCPServer && type != stTCPClient) {
    refusal = "ERROR,invalid esockettype for StartEventMonitor";
  } else if (!IsValidSocket(Handle.load())) {
    refusal = "ERROR,invalid socket on StartEventMonitor";
  } else if (state > ssSendRecvErr) {
    refusal = "ERROR,invalid state1 for StartEventMonitor";
  } else if (state < ssBind) {
    refusal = "ERROR,invalid state2 for StartEventMonitor";
  }
  if (refusal == nullptr) return true;
  Log(this, 3, refusal, kLogGate);
  return false;
}

int MSocket::EnterACListLocked(MSocketGroup& g, plat::EventSelector& selector, int32_t type) {
  const plat::SocketHandle fd = Handle.load();
  if (!IsValidSocket(fd)) {
    Log(this, 3, "ERROR,invalid socket on StartEventMonitor", kLogGate);
    return -1;
  }
  if (type == stTCPServer && !ListenLocked(fd)) return -1;
  const uint32_t mask = type == stTCPServer ? (plat::kFdAccept | plat::kFdClose)
                                            : (plat::kFdConnect | plat::kFdClose);
  plat::EventId event = selector.Select(fd, mask);
  if (event == plat::kNoEvent) {
    Log(this, 1, "ERROR,Error occurred while ac WSAEventSelect", kLogGate);
    return -1;
  }
  int added = g.ACListAdd(event, fd, this);
  if (added < 0) {
    Log(this, 1, "ERROR,Error occurred while ACListAdd", kLogGate);
    selector.Close(event);
    return -1;
  }
  InACList.store(1);
  return added;
}

bool MSocket::ListenLocked(plat::SocketHandle fd) {
  bool listening = plat::ListenTcp(fd, SystemBacklog());
  for (int backlog : kBacklogs) {
    if (listening) break;
    listening = plat::ListenTcp(fd, backlog);
  }
  if (listening) return true;
  if (LogOn(1, kLogGate)) {
    int port = LocalAddress.Mark.load() == kMSocketMark && LocalAddress.Port.load() > 1
                   ? LocalAddress.Port.load()
                   : 0;
    StringEx err = LastErrText();
    Log(this, 1,
        StringEx("ERROR,cannot listen on ") + LocalAddress.IP() + ":" + Num(port) + " " + err,
        kLogGate);
  }
  return false;
}

bool MSocket::StartACThread(MSocketGroup& g, int added) {
  std::lock_guard<std::mutex> start(g_acStartMutex);
  if (g.ACThreadHandle) return true;
  auto record = std::make_shared<TRecThreadData>(&g);
  g.ACThreadRecord = record;
  record->ListenSocket = shared_from_this();
  std::shared_ptr<MThread> thread;
  try {
    std::shared_ptr<MSocketGroup> groupRef = Group;
    thread = std::make_shared<MThread>([groupRef, record] { ACThread(record.get()); });
  } catch (const std::system_error&) {
    thread.reset();
  }
  if (!thread) {
    Log(this, 1, "ERROR,failed to create ac thread", kLogGate);
    record->ListenSocket.reset();
    g.ACThreadRecord.reset();
    StopEventMonitor(added - 1);
    return false;
  }
  g.ACThreadHandle = thread;
  const uint32_t id = thread->Id();
  g.ACThreadId.store(id);
  record->ThreadId.store(id);
  record->ThreadHandle.store(thread->Handle());
  Log(this, 4,
      StringEx("EVENT,ac threadA created with handle ") + Num(thread->Handle()) + " id " + Num(id),
      kLogGate);
  return true;
}

void MSocket::StopEventMonitor(int slotHint) {
  try {
    if (Mark.load() != kMSocketMark) return;
    // The table's reference may be the last one: the socket stays until the lock is released.
    std::shared_ptr<MSocket> self = weak_from_this().lock();
    std::lock_guard<std::mutex> lock(AcLock);
    // Only a socket that holds a slot asks the table; the flag is cleared exactly once, and a
    // closer waits on the lock until the slot and its event are gone.
    if (InACList.exchange(0) == 0) return;
    if (Group) Group->ACListDelete(this, slotHint);
  } catch (const std::exception& e) {
    LogException(this, 26199, 2707, &e);
  } catch (...) {
    LogException(this, 26199, 2707, nullptr);
  }
}

void MSocket::CloseOsHandle() {
  // The table's reference may be the last one: the socket stays until this returns.
  std::shared_ptr<MSocket> self = weak_from_this().lock();
  plat::SocketHandle fd = plat::kInvalidSocket;
  {
    std::lock_guard<std::mutex> lock(AcLock);
    if (InACList.exchange(0) != 0 && Group) Group->ACListDelete(this, -1);
    fd = Handle.exchange(plat::kInvalidSocket);
  }
  if (!IsValidSocket(fd)) return;
  // The descriptor goes: so does the place it held among its address's connections.
  LeaveAddressPlace();
  if (AbortiveClose.load() && IsTcpType(Type.load())) {
    // A reset instead of the orderly end: no shutdown of the sending side (it would send the
    // end first), and SO_LINGER 0 makes the close send the reset.
    const linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
    ::shutdown(fd, SHUT_RD);
  } else {
    plat::ShutdownBoth(fd);
  }
  std::shared_ptr<plat::IoSocket> io;
  {
    std::lock_guard<std::mutex> lock(IoLock);
    io = Io;
  }
  if (io && io->Fd() == fd) io->Cancel();
  plat::CloseSocket(fd);
}

void MSocket::StopListening() {
  std::lock_guard<std::mutex> lock(AcLock);
  const plat::SocketHandle fd = Handle.load();
  if (IsValidSocket(fd)) ::shutdown(fd, SHUT_RD);
}

uint32_t ACThread(TRecThreadData* record) {
  Common::InitCom();
  if (record == nullptr) {
    LogTag(1225, 1, "ERROR,no context for ACThread", kLogGate);
    return 1;
  }
  record->Step.store(2);
  if (!record->ListenSocket) {
    LogTag(1226, 1, "ERROR,no serversocket for ACThread", kLogGate);
    return 1;
  }
  MSocketGroup* group = record->Group;
  if (group == nullptr) {
    LogTag(1227, 1, "ERROR,no msocketgroup for ACThread", kLogGate);
    return 1;
  }
  if (group->Stopping.load()) {
    LogTag(1228, 2, "EVENT,iocp ret after socketgroup terminated at begin", kLogGate);
    return 1;
  }
  try {
    const int serial = ACThreadSerial.fetch_add(1) + 1;
    plat::SetThreadName("msocklistener");
    Common::RegisterThread(nullptr, StringEx("msocklistener") + Num(serial));
    LogTag(1226, 5, StringEx("EVENT,event listening for sock group ") + group->GetName(), kLogGate);
    // The record keeps no socket alive once the thread runs.
    record->ListenSocket.reset();
    ACLoop loop(record, group);
    loop.Run();
    group->ACThreadId.store(0);
    return 0;
  } catch (const std::exception& e) {
    LogCaughtNoInfo(26040, record->Step.load(), "MSocket", 6932, &e);
  } catch (...) {
    LogCaughtNoInfo(26040, record->Step.load(), "MSocket", 6932, nullptr);
  }
  LogTag(1264, 5, StringEx("EVENT,ac threaad finished ") + LastErrText(), kLogGate);
  return 1;
}
