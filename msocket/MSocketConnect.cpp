// Outgoing TCP connections: the connect entry (MSocket::Connect), the connect core shared by
// first connects, the send path and reconnects (MSocket::connectB), the fresh OS socket before
// a new attempt (MSocket::ReinitForConnect) and the group thread's reconnect pass
// (MSocketGroup::ReconnectClients). A connect never blocks: the socket is event-selected before
// the connect is issued and the group's accept/connect thread completes or fails it.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>

#include "config/Config.h"
#include "foundation/Common.h"
#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"
#include "msocket/SockLog.h"
#include "platform/Clock.h"
#include "platform/CompletionPort.h"
#include "platform/EventSelector.h"
#include "platform/Socket.h"

using socklog::Log;
using socklog::LogException;
using socklog::LogOn;
using socklog::Num;

namespace {

// These paths build their lines also while the engine stops.
constexpr socklog::Gate kLogGate = socklog::Gate::LevelOnly;

// A Connecting socket younger than this is not connected again.
constexpr uint32_t kConnectingGuardMs = 15000;

}  // namespace

bool MSocket::Connect(MAddress* target) {
  try {
    const int32_t state = State.load();
    StringEx refusal;
    if (Mark.load() != kMSocketMark) {
      refusal = "ERROR,invalid magicval for connect";
    } else if (target == nullptr || !target->IsUsable()) {
      refusal = StringEx("ERROR,invalid address for connect ") +
                (target != nullptr ? target->ToString() : StringEx("MAddressInvalid"));
    } else if (!Group) {
      refusal = "ERROR,invalid msocketgroup for connect";
    } else if (!IsValidSocket(Handle.load())) {
      refusal = "ERROR,invalid socket on connect";
    } else if (state >= ssClose) {
      refusal = "ERROR,invalid state1 for connect";
    } else if (state < ssInitDone) {
      refusal = "ERROR,invalid state2 for connect";
    } else if (Type.load() != stTCPClient) {
      refusal = "ERROR,invalid esockettype for connect";
    }
    if (!refusal.IsEmpty()) {
      Log(this, 4, refusal, kLogGate);
      return false;
    }
    RemoteAddress.CopyFrom(*target);
    // A connect already under way is started afresh.
    if (State.load() == ssConnecting) SetState(ssInitDone, 8756);
    return connectB();
  } catch (const std::exception& e) {
    LogException(this, 26141, 2921, &e);
  } catch (...) {
    LogException(this, 26141, 2921, nullptr);
  }
  return false;
}

bool MSocket::connectB() {
  try {
    if (!ConnectAllowed()) return false;
    MSocketGroup* group = Group.get();
    BeginConnect(*group);
    if (!ConnectSocketReady()) return false;
    Log(this, 5, "EVENT,initiating connect", kLogGate);
    if (ConnectPhase.load() < 1) ConnectPhase.store(1);

    if (!StartEventMonitor()) {
      Log(this, 2, "ERROR,failed to StartEventMonitor", kLogGate);
      SetState(ssFinalErr, 1025);
      CloseIntern(2016, false, false, false);
      return false;
    }
    if (!RemoteAddress.IsUsable()) {
      Log(this, 5, "WARNING,invalid address for connect01001", kLogGate);
      SetState(ssFinalErr, 7025);
      CloseIntern(7016, false, false, false);
      return false;
    }
    const int rc = IssueConnect(*group);
    if (rc == plat::kErrWouldBlock || rc == 0) {
      Log(this, 5, "EVENT,socket connect initiated", kLogGate);
      return true;
    }
    ConnectNotIssued(*group);
    return false;
  } catch (const std::exception& e) {
    LogException(this, 26111, 3095, &e);
  } catch (...) {
    LogException(this, 26111, 3095, nullptr);
  }
  return false;
}

bool MSocket::ConnectAllowed() {
  const int32_t state = State.load();
  StringEx refusal;
  if (Mark.load() != kMSocketMark) {
    refusal = "ERROR,invalid magicval for connectB";
  } else if (!RemoteAddress.IsUsable()) {
    refusal = StringEx("ERROR,invalid address for connectB ") + RemoteAddress.ToString();
  } else if (!Group) {
    refusal = "ERROR,invalid msocketgroup for connectB";
  } else if (!IsValidSocket(Handle.load())) {
    refusal = "ERROR,invalid socket on connectB";
  } else if (state >= ssClose) {
    refusal = "ERROR,invalid state1 for connectB";
  } else if (state < ssInitDone) {
    refusal = "ERROR,invalid state2 for connectB";
  } else if (state == ssConnecting && GetTick() - StateTick.load() < kConnectingGuardMs) {
    refusal = "ERROR,already connecting state for connectB";
  } else if (state == ssConnecting) {
    // Connecting for 15 s or more: not restarted here.
    refusal = "ERROR,invalid parameter for connectB";
  } else if (Type.load() != stTCPClient) {
    refusal = "ERROR,invalid esockettype for connectB";
  }
  if (refusal.IsEmpty()) return true;
  Log(this, 4, refusal, kLogGate);
  return false;
}

void MSocket::BeginConnect(MSocketGroup& group) {
  SetState(ssConnecting, 1024);
  ReadErrors.store(0);
  SendErrors.store(0);
  int32_t released = 2;
  InUse.compare_exchange_strong(released, 1);
  group.NewConnections.fetch_add(1);
  group.PeriodConnections.fetch_add(1);
}

bool MSocket::ConnectSocketReady() {
  if (ConnectPhase.load() > 0 || !IsValidSocket(Handle.load()) || State.load() >= ssClose) {
    if (!ReinitForConnect()) {
      SetState(ssFinalErr, 5101);
      CloseIntern(5102, false, false, false);
      return false;
    }
    SetState(ssConnecting, 6005);
  }
  if (!IsValidSocket(Handle.load())) {
    Log(this, 2, "ERROR,invalid socket on connect", kLogGate);
    SetState(ssFinalErr, 1925);
    CloseIntern(2916, false, false, false);
    return false;
  }
  return true;
}

int MSocket::IssueConnect(MSocketGroup& group) {
  const uint16_t port = static_cast<uint16_t>(RemoteAddress.Port.load());
  const uint32_t addr = RemoteAddress.NetAddress();
  if (SysAddress.sin_port != htons(port)) SysAddress.sin_port = htons(port);
  if (SysAddress.sin_addr.s_addr != addr) SysAddress.sin_addr.s_addr = addr;
  SysAddress.sin_family = AF_INET;
  // No loopback fast path is asked for: Linux loopback connections take their short path
  // by themselves.

  // A close on another thread cannot take the handle while the connect is issued.
  std::lock_guard<std::mutex> acLock(AcLock);
  const plat::SocketHandle fd = Handle.load();
  if (!IsValidSocket(fd)) {
    plat::SetLastSocketError(10038);
    return 10038;
  }
  const int rc = plat::ConnectTcp(fd, SysAddress.sin_addr.s_addr, port);
  // Under way (or done at once): the accept/connect thread reports the outcome.
  if ((rc == plat::kErrWouldBlock || rc == 0) && group.ACSelector) {
    group.ACSelector->ConnectIssued(fd);
  }
  return rc;
}

void MSocket::ConnectNotIssued(MSocketGroup& group) {
  ConnectPhase.store(2);
  if (LogOn(3, kLogGate)) {
    StringEx err = Common::LastErrorText(99999);
    Log(this, 3,
        StringEx("WARNING,socket cannot connect (") + Num(ReconnectCount.load()) + ") " + err,
        kLogGate);
  }
  SetState(ssSendRecvErr, 1026);
  ReadErrors.fetch_add(1);
  const int32_t L = ReconnectLimit.load();
  const int32_t C = ReconnectCount.load();
  const int32_t G = group.ReconnectMax.load();
  if (L < 1 || (C >= G && G < 999)) CloseIntern(2061, true, false, false);
}

bool MSocket::ReinitForConnect() {
  try {
    if (!Group || Group->Stopping.load() || Mark.load() != kMSocketMark || Type.load() != stTCPClient) {
      Log(this, 3, "EVENT,ReinitForConnect invalid param", kLogGate);
      return false;
    }
    Log(this, 5, "EVENT,ReinitForConnect", kLogGate);
    // The old OS socket goes through the one close path (out of the table, then one exchange
    // of the handle), so a close on another thread never closes it twice.
    try {
      CloseOsHandle();
    } catch (const std::exception& e) {
      LogException(this, 26068, 3114, &e);
    } catch (...) {
      LogException(this, 26068, 3114, nullptr);
    }
    ConnectPhase.store(0);
    PortAssociated.store(0);
    // Back to InitBegin silently (no log line, no callback), unless another thread closed the
    // socket meanwhile: a closed socket is never revived.
    int32_t current = State.load();
    do {
      if (current >= ssClose) {
        Log(this, 4, "EVENT,ReinitForConnect on closed socket", kLogGate);
        return false;
      }
    } while (!State.compare_exchange_weak(current, ssInitBegin));

    plat::SocketHandle fd = plat::kInvalidSocket;
    for (int attempt = 1; attempt <= 6 && fd == plat::kInvalidSocket; ++attempt) {
      fd = plat::OpenTcpSocket();
      if (fd == plat::kInvalidSocket && attempt >= 5) plat::Sleep(static_cast<uint32_t>(attempt - 5));
    }
    if (fd == plat::kInvalidSocket) {
      Log(this, 2, "ERROR,cannot get socket for tcp client connect", kLogGate);
      return false;
    }
    Handle.store(fd);
    if (State.load() >= ssClose) {
      // Closed while the new OS socket was made: it goes with the socket's own close path.
      CloseOsHandle();
      return false;
    }
    SetSocketOptions();
    SetState(ssInitBegin2, 6001);
    // The port the system chose for the previous attempt may still be held by the old
    // connection (TIME_WAIT after a close of our own): let the system choose again.
    if (LocalAddress.Mark.load() == kMSocketMark) LocalAddress.Port.store(0);
    if (Bind(1) < 0) {
      if (LocalAddress.Mark.load() == kMSocketMark) LocalAddress.Clear();
      SetState(ssFinalErr, 6002);
      return false;
    }
    SetState(ssInitDone, 6004);
    return true;
  } catch (const std::exception& e) {
    LogException(this, 26192, 3165, &e);
  } catch (...) {
    LogException(this, 26192, 3165, nullptr);
  }
  return false;
}

void MSocketGroup::ReconnectClients() {
  try {
    if (Kind != esg_other_tcp_client) return;
    // A copy of the list: connectB may change the list while the pass runs.
    std::vector<std::shared_ptr<MSocket>> sockets = SocketsSnapshot();
    for (const std::shared_ptr<MSocket>& s : sockets) {
      if (Stopping.load()) return;
      if (!s || s->Mark.load() != kMSocketMark || s->ReconnectLimit.load() < 1 ||
          s->Type.load() != stTCPClient) {
        continue;
      }
      const int32_t state = s->State.load();
      if (state != ssConnectFailed && state != ssTmpClose) continue;
      const int32_t L = s->ReconnectLimit.load();
      int32_t C = s->ReconnectCount.load();
      const int32_t G = ReconnectMax.load();
      const uint32_t delay = static_cast<uint32_t>(std::min<int64_t>(1000LL * (C + 1), 30000));
      if (!(GetTick() - s->StateTick.load() > delay)) continue;
      if (!(L > C || L >= 999)) continue;
      if (!(G > C || G >= 999)) continue;
      C = s->ReconnectCount.fetch_add(1) + 1;
      if (s->RouteRole.load() > 0) {
        std::shared_ptr<MSocket> peer = s->GetRoutePeer();
        // A forwarder side whose client side is gone spends its budget without connecting.
        if (peer && !peer->IsActive()) continue;
      }
      // Left out, as the connection's other EVENT lines, when the connection is not logged in
      // full (a client's further connections of the minute).
      if (LogOn(5, kLogGate) && s->QuietLog.load() == 0) {
        Common::Log(5, StringEx("EVENT,msocket reconnect attempt after ") + Num(delay) +
                           " msec. reconnectcount: " + Num(C) + " from " + Num(L) + " " + Num(G) + " " +
                           s->Describe() + " [objinfo: " + Describe() + "]");
      }
      s->connectB();
    }
  } catch (const std::exception& e) {
    LogException(26379, 5428, &e);
  } catch (...) {
    LogException(26379, 5428, nullptr);
  }
}
