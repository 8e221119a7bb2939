// MSocket: creation, socket options and binding (Init, Create, SetSocketOptions, Bind).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>

#include "config/Config.h"
#include "foundation/Common.h"
#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"
#include "msocket/SockLog.h"
#include "platform/Clock.h"
#include "platform/Socket.h"

using socklog::Log;
using socklog::LogException;

namespace {

// Kernel buffer size asked for a TCP socket. Test builds take a smaller one from
// QEN_TCP_BUFFER_BYTES, so that process tests with many connections fill the engine's own
// queues without holding much of the machine's kernel memory.
int TcpBufferBytes() {
#ifdef QEN_TEST_BUILD
  // Read once per process on the first call: a missing variable, or one that does not parse to a
  // positive number, leaves forced at 0 and the default applies.
  static const int forced = [] {
    const char* env = std::getenv("QEN_TCP_BUFFER_BYTES");
    return env != nullptr ? static_cast<int>(std::strtol(env, nullptr, 10)) : 0;
  }();
  if (forced > 0) return forced;
#endif
  return 10000000;
}

// The group-start failure reasons by the entry that serves the kind.
int GroupFailReason(int entry) {
  // Any entry other than the four listed, including an unknown one, yields 8405, which becomes the
  // close reason passed to CreateFailed.
  switch (entry) {
    case esg_other_tcp_server:
      return 8403;
    case esg_other_tcp_client:
      return 8404;
    case esg_other_udp_server:
      return 8406;
    case esg_other_udp_client:
      return 8407;
    default:
      return 8405;
  }
}

// The IP part of an address judged by the usable-address rules (the port does not count here).
bool IpUsable(const MAddress& address) {
  if (address.Mark.load() != kMSocketMark) return false;
  // The probe pairs the address's IP with one constant port, so IsUsable's verdict depends on the
  // IP alone; a bad mark fails before the IP is read.
  MAddress probe(address.IP(), 5060);
  return probe.IsUsable();
}

}  // namespace

int MSocket::Init(int localPort, int kind, const StringEx& bindIp, int readsToPost, int bindTries) {
  try {
    // A positive localPort is stored first, and a port given in bindIp below overrides it; an
    // address with an invalid mark is left alone.
    if (localPort > 0 && LocalAddress.Mark.load() == kMSocketMark) LocalAddress.Port = localPort;
    if (!bindIp.IsEmpty() && Common::IsValidIp(bindIp) &&
        LocalAddress.Mark.load() == kMSocketMark) {
      const int colon = bindIp.Pos(":");
      if (colon > 0) {
        LocalAddress.Port = bindIp.SubString(colon + 1, 7).ToInt(0);
        LocalAddress.SetIP(bindIp.SubString(1, colon - 1));
      } else {
        LocalAddress.SetIP(bindIp);
      }
    }
  } catch (const std::exception& e) {
    // A failure while taking the address is only logged, and Create still runs with whatever
    // LocalAddress holds.
    LogException(this, 2015, __LINE__, &e);
  } catch (...) {
    LogException(this, 2015, __LINE__, nullptr);
  }
  return Create(LocalAddress, kind, readsToPost, bindTries);
}

// Plain start with no fixed port or bind IP and one bind try; passing 0 reads to post lets the
// group's value apply.
int MSocket::Init(int kind) { return Init(0, kind, StringEx(), 0, 1); }

int MSocket::Create(MAddress& localAddress, int kind, int readsToPost, int bindTries) {
  try {
    // States from ssConnectFailed on are final, so nothing is re-created and the socket is closed
    // again without requesting ssFinalErr.
    if (State.load() >= ssConnectFailed) {
      Log(this, 2, "ERROR,msocket already finished on init");
      CreateFailed(2003, false);
      return -1;
    }
    SetState(ssInitBegin, 2001);
    ReadsToPost = readsToPost;
    Log(this, 5, StringEx("EVENT,-----  CREATE SOCKET ") + Name + " -------");

    // esg_def_unknown keeps the kind already stored on the socket, and any other kind replaces it.
    if (kind == esg_def_unknown) {
      kind = Kind.load();
    } else {
      Kind = kind;
    }
    // Both helpers close the socket themselves on failure, so only -1 is left to return.
    if (!JoinKindGroup(kind) || !OpenCreated()) return -1;

    // Init passes LocalAddress itself, which skips this copy; an outside address is taken only
    // with a valid mark and a port of 2 or more.
    if (&localAddress != &LocalAddress && localAddress.Mark.load() == kMSocketMark &&
        localAddress.Port.load() >= 2) {
      LocalAddress = localAddress;
    }
    SetState(ssInitBegin2, 2002);

    if (Bind(bindTries) < 0) {
      // A failed bind leaves no half-set local address behind.
      if (LocalAddress.Mark.load() == kMSocketMark) LocalAddress.Clear();
      CreateFailed(2006, true);
      return -1;
    }
    SetState(ssBind, 2003);
    if (!StartCreated()) return -1;

    SetState(ssInitDone, 2004);
    // The result is the bound port, or 0 when the port is still below 2 (left to the connect) or
    // the address is unmarked.
    if (LocalAddress.Mark.load() != kMSocketMark) return 0;
    const int port = LocalAddress.Port.load();
    return port < 2 ? 0 : port;
  } catch (const std::exception& e) {
    LogException(this, 2015, __LINE__, &e);
  } catch (...) {
    LogException(this, 2015, __LINE__, nullptr);
  }
  // Reached only after an exception above; the close is guarded so that the caller still gets -1.
  try {
    CreateFailed(2015, true);
  } catch (...) {
    // The close failed as well: -1 all the same.
  }
  return -1;
}

void MSocket::CreateFailed(int reason, bool requestFinal) {
  // With requestFinal set, the state moves to ssFinalErr under the same reason code before the
  // internal close.
  if (requestFinal) SetState(ssFinalErr, reason);
  CloseIntern(reason, true, false, false);
}

bool MSocket::JoinKindGroup(int kind) {
  const int entry = SocketGroupTable::EntryFor(kind);
  std::shared_ptr<MSocketGroup> group = SocketGroups.Obtain(kind);
  if (!group) {
    CreateFailed(GroupFailReason(entry), false);
    return false;
  }
  Group = group;
  // This first Type decides the reconnect count, and UDP sockets get 9999; the type is then
  // replaced by the group's own SocketType below.
  Type = entry == esg_other_tcp_server   ? stTCPServer
         : entry == esg_other_tcp_client ? stTCPClient
                                         : stUDP;
  if (Type.load() == stUDP) SetReconnectCount(9999);

  // Group is already set at this point, so the close path sees the group although the socket never
  // entered its list.
  if (group->Stopping.load()) {
    Log(this, 2, "WARNING,socketgroup already terminated on new socket request");
    CreateFailed(2004, true);
    return false;
  }

  Type = group->SocketType;
  // A caller's positive value wins; otherwise the group's value applies, raised to at least 1 (a
  // group value of 0 gives 1).
  if (ReadsToPost.load() < 1) ReadsToPost = group->ReadsToPost < 1 ? 1 : group->ReadsToPost;

  if (!group->AddSocket(this)) {
    Log(this, 2, "ERROR,cannot add socket to list3");
    CreateFailed(2007, true);
    return false;
  }
  return true;
}

bool MSocket::OpenCreated() {
  const bool udp = Type.load() == stUDP;
  plat::SocketHandle fd = plat::kInvalidSocket;
  // Up to ten tries. From the fifth failure on it sleeps attempt-1 before going on, so 4 after the
  // fifth and 9 after the tenth, even though no try follows the tenth.
  for (int attempt = 1; attempt <= 10; ++attempt) {
    fd = udp ? plat::OpenUdpSocket() : plat::OpenTcpSocket();
    if (IsValidSocket(fd)) break;
    if (attempt >= 5) plat::Sleep(static_cast<uint32_t>(attempt - 1));
  }
  if (!IsValidSocket(fd)) {
    Log(this, 1, "ERROR,cannot socket");
    CreateFailed(2005, true);
    return false;
  }
  Handle = fd;

  // Options are set before any bind, so a listener's address-reuse flag is already in place when
  // it binds.
  SetSocketOptions();
  return true;
}

bool MSocket::StartCreated() {
  // A TCP server starts its event monitor here, a client stays at InitDone until Connect issues
  // the connect, and UDP starts reading at once; any other type fails with 2014.
  switch (Type.load()) {
    case stTCPServer:
      if (!StartEventMonitor()) {
        Log(this, 2, "ERROR,failed to StartEventMonitor");
        CreateFailed(2008, true);
        return false;
      }
      return true;
    case stTCPClient:
      return true;  // waits for Connect
    case stUDP:
      if (!StartToRead()) {
        Log(this, 2, "ERROR,cannot StartToRead");
        CreateFailed(2011, true);
        return false;
      }
      return true;
    default:
      Log(this, 2, StringEx("ERROR,init called for ") + SocketTypeText(Type.load()));
      CreateFailed(2014, true);
      return false;
  }
}

bool MSocket::SetSocketOptions() {
  try {
    if (Mark.load() != kMSocketMark) {
      Log(this, 4, "WARNING,invalid magicval for SetSocketOptions");
      return false;
    }
    const plat::SocketHandle fd = Handle.load();
    if (!IsValidSocket(fd)) {
      Log(this, 4, "WARNING,invalid socket on SetSocketOptions");
      return false;
    }
    const int type = Type.load();
    // Non-blocking mode is set both before and after the other options, and a failure is only
    // logged.
    if (!plat::SetNonBlocking(fd)) Log(this, 3, "WARNING,failed to set nonbloking");
    // The kernel caps both buffer sizes silently (net.core.[rw]mem_max): what it granted is
    // read back and named once per process (every socket gets the same).
    const int bufferBytes = IsTcpType(type) ? TcpBufferBytes() : 10000000;
    // SetBufferSize returns what the kernel granted, or a negative value on failure. UDP always
    // asks 10000000, while TCP asks TcpBufferBytes.
    const int sendGranted = plat::SetBufferSize(fd, SO_SNDBUF, bufferBytes);
    if (sendGranted < 0) Log(this, 5, "WARNING,cannot set the send buff len");
    const int receiveGranted = plat::SetBufferSize(fd, SO_RCVBUF, bufferBytes);
    if (receiveGranted < 0) Log(this, 5, "WARNING,cannot set the rec buff len");
    // Process-wide flag: only the first socket that receives less than asked on either buffer
    // names the cap. A failed set (negative) does not count as capped.
    static std::atomic<bool> cappedNamed{false};
    if (((sendGranted >= 0 && sendGranted < bufferBytes) ||
         (receiveGranted >= 0 && receiveGranted < bufferBytes)) &&
        !cappedNamed.exchange(true)) {
      Log(this, 5,
          StringEx("WARNING,the socket engine's buffers are ") + IntToStringEx(sendGranted) +
              " (send) and " + IntToStringEx(receiveGranted) + " (receive) bytes of " +
              IntToStringEx(bufferBytes) +
              " asked: net.core.wmem_max and rmem_max cap them (said once)");
    }
    // Only UDP sockets with autoqoss set get the TOS byte, and a failure is logged, not fatal.
    if (Cfg().autoqoss && type == stUDP && !plat::SetOptionInt(fd, IPPROTO_IP, IP_TOS, 0xB0)) {
      Log(this, 5, "WARNING, (udp) cannot set the TOS field");
    }
    // A listener must bind its port again while old connections of it linger in TIME_WAIT.
    if (type == stTCPServer) plat::SetOptionInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (!plat::SetSendTimeout(fd, 4000)) Log(this, 5, "WARNING,cannot set the send timeout");
    if (!plat::SetReceiveTimeout(fd, 20000)) Log(this, 5, "WARNING,cannot set the recv timeout");
    // ICMP port-unreachable is reported on Linux only to connected UDP sockets; the engine's
    // UDP sockets are unconnected, so there is no reset report to switch off.
    if (Cfg().disablenagle && IsTcpType(type)) {
      // TCP_NODELAY sends small writes at once. The linger struct has l_onoff 0, so lingering
      // stays off and close does not wait; its l_linger field of 1 is ignored.
      plat::SetOptionInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
      const linger off{0, 1};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
    }
    if (!plat::SetNonBlocking(fd)) Log(this, 3, "WARNING,failed to set nonbloking2");
    // Returns true once mark and handle were valid: single options that fail are logged but do not
    // fail the call.
    return true;
  } catch (const std::exception& e) {
    LogException(this, 2016, __LINE__, &e);
  } catch (...) {
    LogException(this, 2016, __LINE__, nullptr);
  }
  return false;
}

int MSocket::Bind(int tries) {
  try {
    // An unusable IP is cleared, so the bind below falls back to INADDR_ANY.
    if (!IpUsable(LocalAddress)) LocalAddress.SetIP(StringEx());
    const bool client = Type.load() == stTCPClient;
    // Only a TCP client leaves the port to the system; other types with a port below 2 draw a
    // random one on each attempt.
    const bool systemPort = LocalAddress.Port.load() < 2 && client;
    const bool randomPort = LocalAddress.Port.load() < 2 && !client;
    if (systemPort && !IpUsable(LocalAddress)) {
      // Neither address nor port asked for: the connect lets the system choose both. A bind to
      // port 0 would take a port for this socket alone and pass over the ports that old
      // connections hold in TIME_WAIT, so that short connections would run out of ports.
      LocalAddress.Port = 0;
      SysAddress.sin_family = AF_INET;
      plat::SetLastSocketError(0);
      Log(this, 5, "EVENT,bind left to connect");
      // Returns 0 without binding, and the later connect picks both address and port.
      return 0;
    }
    if (tries < 1) tries = 1;
    for (int attempt = 0; attempt < tries; ++attempt) {
      // A draw of 70000 gives 70000 % 63000 + 1024 = 8024. A fresh port is drawn on every attempt,
      // while a fixed port is retried as it stands.
      if (randomPort) LocalAddress.Port = Common::RandomNumber() % 63000 + 1024;
      if (systemPort) LocalAddress.Port = 0;
      const bool ipUsable = IpUsable(LocalAddress);
      SysAddress.sin_family = AF_INET;
      SysAddress.sin_port = htons(static_cast<uint16_t>(LocalAddress.Port.load()));
      SysAddress.sin_addr.s_addr = ipUsable ? LocalAddress.NetAddress() : htonl(INADDR_ANY);
      const plat::SocketHandle fd = Handle.load();
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&SysAddress), sizeof(SysAddress)) == 0) {
        plat::SetLastSocketError(0);
        // This is a client with a usable IP but no port: it binds to port 0, then reads back the
        // port and address the system gave, so LocalAddress reports them.
        if (systemPort) {
          sockaddr_in bound{};
          socklen_t len = sizeof(bound);
          if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
            if (bound.sin_port != 0) {
              char text[INET_ADDRSTRLEN] = {0};
              ::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof(text));
              LocalAddress.Port = ntohs(bound.sin_port);
              LocalAddress.SetIP(StringEx(text));
            }
          } else {
            // A failed getsockname still counts as a successful bind; only the last socket error
            // is set.
            plat::SetLastSocketError(plat::MapErrno(errno, false));
            Log(this, 5, "WARNING,cannot get local port");
          }
        }
        Log(this, 5, StringEx("EVENT,bind succeed to ") + LocalAddress.ToString());
        const int port = LocalAddress.Port.load();
        return port < 2 ? 0 : port;
      }
      // errno is mapped and stored before logging, so callers that read the last socket error see
      // the bind's failure.
      plat::SetLastSocketError(plat::MapErrno(errno, false));
      Log(this, 2,
          StringEx("WARNING,cannot bind (") + IntToStringEx(attempt) + ") on " +
              LocalAddress.ToString());
    }
    // All tries failed, and LocalAddress keeps the last port tried until Create or
    // ReinitForConnect clears it.
    return -1;
  } catch (const std::exception& e) {
    LogException(this, 2017, __LINE__, &e);
  } catch (...) {
    LogException(this, 2017, __LINE__, nullptr);
  }
  return -1;
}
