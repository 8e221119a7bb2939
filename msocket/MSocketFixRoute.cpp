// Fixed routes: in-process TCP port forwarding. A listening socket with a forward destination
// pairs every accepted connection with a new outgoing "forward_" connection to that
// destination; whatever one side receives is sent to the other (MSocket::DataReceived). The
// forwarder side first sends "qen-src: <client ip>:<client port>\r\n".
//
// Route fields (RoutePeer, RouteAddress) are guarded by each socket's RouteLock; no operation
// here holds the locks of both sockets at once.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "config/Config.h"
#include "foundation/Common.h"
#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"
#include "msocket/SockLog.h"
#include "platform/CompletionPort.h"

using socklog::Log;
using socklog::LogException;
using socklog::LogOn;

namespace {

// These paths build their lines also while the engine stops.
constexpr socklog::Gate kLogGate = socklog::Gate::LevelOnly;

// The fixed routes' notion of a usable address: a valid mark and a port of 2 or more.
bool RouteUsable(const MAddress& a) { return a.Mark.load() == kMSocketMark && a.Port.load() >= 2; }

// The socket's route address becomes address (made on first use), under its RouteLock.
void SetRouteAddress(MSocket& s, const MAddress& address) {
  std::lock_guard<std::recursive_mutex> lock(s.RouteLock);
  if (s.RouteAddress == nullptr) {
    s.RouteAddress = new MAddress(address);
  } else {
    s.RouteAddress->Set(address.IP(), address.Port.load());
  }
}

// The socket's route peer becomes peer (null: none), under its RouteLock.
void SetRoutePeer(MSocket& s, std::shared_ptr<MSocket> peer) {
  std::lock_guard<std::recursive_mutex> lock(s.RouteLock);
  s.RoutePeer = std::move(peer);
}

}  // namespace

bool MSocket::SetPortForward(MSocket* listener, int port, const StringEx& ip) {
  if (listener == nullptr || listener->Mark.load() != kMSocketMark) return false;
  listener->ForwardIP = ip;
  listener->ForwardPort = port;
  return true;
}

bool MSocket::SetFixRouteText(MSocket* socket, const StringEx& ip, int port) {
  try {
    if (socket == nullptr || socket->Mark.load() != kMSocketMark || port < 2 || ip.Length() < 4) {
      Log(socket, 4, "WARNING, invalid parameters for set fix route A", kLogGate);
      return false;
    }
    MAddress destination(ip, port);
    MAddress source;
    return SetFixRoute(socket, destination, source);
  } catch (const std::exception& e) {
    LogException(socket, 293701, 1576, &e);
  } catch (...) {
    LogException(socket, 293701, 1576, nullptr);
  }
  return false;
}

bool MSocket::SetFixRoute(MSocket* socket, const MAddress& destination, const MAddress& sourceIn) {
  try {
    if (socket == nullptr || socket->Mark.load() != kMSocketMark) {
      Log(socket, 4, "WARNING, invalid parameters for set fix route C", kLogGate);
      return false;
    }
    if (!RouteUsable(destination)) {
      Log(socket, 4, "WARNING, invalid parameters for set fix route K", kLogGate);
      return false;
    }
    if (socket->State.load() >= ssFinalErr) {
      Log(socket, 4, "WARNING, invalid socket state on set fix route", kLogGate);
      return false;
    }
    MAddress source(sourceIn);
    if (!RouteUsable(source)) source = socket->RemoteAddress;
    if (source.SameAs(destination)) {
      if (LogOn(4, kLogGate)) {
        Log(socket, 4,
            StringEx("WARNING, same from to address on set fix route ") + source.ToString(),
            kLogGate);
      }
      return false;
    }
    if (LogOn(4, kLogGate)) {
      Log(socket, 4,
          StringEx("EVENT, set port forward from ") + source.ToString() + " to " +
              destination.ToString(),
          kLogGate);
    }
    Log(socket, 5, "EVENT, create new forwarder socket", kLogGate);
    std::shared_ptr<MSocket> self = socket->shared_from_this();
    std::shared_ptr<MSocket> forwarder =
        std::make_shared<MSocket>(esg_def_unknown, nullptr, nullptr, StringEx("forward_") + socket->Name);
    forwarder->QuietLog.store(socket->QuietLog.load());
    forwarder->Kind.store(socket->Kind.load());
    forwarder->SetReconnectCount(3);
    forwarder->SetInUse(true);

    SetRouteAddress(*socket, destination);
    SetRouteAddress(*forwarder, source);
    socket->RouteRole.store(1);
    forwarder->RouteRole.store(2);

    // A forwarder that cannot start is closed by Init itself (or freed with the last
    // reference when it never entered its group).
    if (forwarder->Init(0, esg_other_tcp_client, StringEx(), 0, 1) < 0) return false;

    if (LogOn(5, kLogGate)) {
      Log(socket, 5, StringEx("EVENT, set fix route to [") + forwarder->Describe() + "]", kLogGate);
    }
    SetRoutePeer(*socket, forwarder);
    SetRoutePeer(*forwarder, self);
    if (!forwarder->IsActive()) {
      MAddress target(destination);
      if (!forwarder->Connect(&target)) {
        forwarder->Destroy(87441, true);
        ClearFixRoute(socket, false);
        // Both links go, so that the accepted side never reaches the forwarder once it is
        // finalized.
        SetRoutePeer(*forwarder, nullptr);
        SetRoutePeer(*socket, nullptr);
        return false;
      }
    }
    socket->RouteRole.store(1);
    forwarder->RouteRole.store(2);
    return true;
  } catch (const std::exception& e) {
    LogException(socket, 29370, 1755, &e);
  } catch (...) {
    LogException(socket, 29370, 1755, nullptr);
  }
  return false;
}

bool MSocket::ClearFixRoute(MSocket* socket, bool freeAddresses) {
  if (socket == nullptr || socket->Mark.load() != kMSocketMark) return false;
  socket->RouteRole.store(0);
  std::shared_ptr<MSocket> peer = socket->GetRoutePeer();
  const bool peerValid = peer && peer->Mark.load() == kMSocketMark;
  if (peerValid && peer->GetRoutePeer().get() == socket) peer->RouteRole.store(0);
  if (!freeAddresses) return true;
  {
    std::lock_guard<std::recursive_mutex> lock(socket->RouteLock);
    if (!socket->RoutePeer && socket->RouteAddress == nullptr) return false;
    if (socket->RouteAddress != nullptr) socket->RouteAddress->Clear();
  }
  if (peerValid) {
    MAddress* peerAddress = nullptr;
    {
      std::lock_guard<std::recursive_mutex> lock(peer->RouteLock);
      if (peer->RoutePeer.get() == socket) {
        peerAddress = peer->RouteAddress;
        peer->RouteAddress = nullptr;
        peer->RoutePeer.reset();
      }
    }
    if (peerAddress != nullptr) {
      peerAddress->Clear();
      delete peerAddress;
    }
  }
  MAddress* own = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(socket->RouteLock);
    socket->RoutePeer.reset();
    own = socket->RouteAddress;
    socket->RouteAddress = nullptr;
  }
  if (own != nullptr && own->Mark.load() == kMSocketMark) delete own;
  return true;
}

void MSocket::SendSourceHeader(MSocket* socket) {
  if (socket == nullptr || socket->Mark.load() != kMSocketMark) return;
  // The stream begins: the peer's parked read goes on. Its data reaches this socket's send
  // path only after the caller has released the send lock, behind the line and held-back data.
  std::function<void()> waiter;
  {
    std::lock_guard<std::recursive_mutex> sendLock(socket->SendLock);
    socket->StreamOpen.store(1);
    waiter.swap(socket->StreamWaiter);
  }
  struct Resume {
    std::function<void()>& w;
    ~Resume() {
      if (w) w();
    }
  } resume{waiter};
  if (static_cast<int>(Cfg().alg_kelo) == 0) return;
  if (socket->RouteRole.load() == 0) return;
  StringEx line;
  {
    std::lock_guard<std::recursive_mutex> lock(socket->RouteLock);
    if (!socket->RoutePeer) return;
    const MAddress* a = socket->RouteAddress;
    if (a == nullptr || a->Mark.load() != kMSocketMark) return;
    const int port = a->Port.load();
    line = StringEx("qen-src: ") + a->IP() + ":" + StringEx(std::to_string(port < 2 ? 0 : port)) + "\r\n";
  }
  // Callers hold the send lock across the line and the held-back data that follows it.
  std::lock_guard<std::recursive_mutex> sendLock(socket->SendLock);
  socket->Send(line);
}

// ---------------------------------------------------------------------------------------------
// End of a forwarded stream

namespace {

// The route peer of a connection when the two name each other, else null.
std::shared_ptr<MSocket> PairedPeer(MSocket* socket) {
  if (socket->RouteRole.load() <= 0) return nullptr;
  std::shared_ptr<MSocket> peer = socket->GetRoutePeer();
  if (!peer || peer->Mark.load() != kMSocketMark || peer->GetRoutePeer().get() != socket) {
    return nullptr;
  }
  return peer;
}

// Closes a connection whose both ways have ended; its peer follows once its own queue is out.
void CloseIfBothWaysEnded(MSocket* socket) {
  if (socket->InputEnded.load() && socket->OutputEnded.load() && !socket->IsClosed()) {
    Log(socket, 5, "EVENT,fwd stream ended both ways", kLogGate);
    socket->CloseIntern(4445, true, false, false);
  }
}

// Shuts the sending side of `socket` down after its queued bytes; then it may close.
void ShutdownSendingSide(MSocket* socket) {
  // The start of the stream (source line, held-back data) runs under the send lock: once it is
  // free, those bytes are queued ahead of the end.
  { std::lock_guard<std::recursive_mutex> sendLock(socket->SendLock); }
  std::shared_ptr<plat::IoSocket> io;
  {
    std::lock_guard<std::mutex> lock(socket->IoLock);
    io = socket->Io;
  }
  std::weak_ptr<MSocket> weak = socket->weak_from_this();
  auto done = [weak] {
    if (std::shared_ptr<MSocket> s = weak.lock()) {
      s->OutputEnded.store(1);
      CloseIfBothWaysEnded(s.get());
    }
  };
  if (!io || io->Fd() != socket->Handle.load() || !io->ShutdownWhenSent(done)) {
    socket->CloseIntern(4446, true, false, false);
  }
}

}  // namespace

bool MSocket::EndRouteInput() {
  const int type = Type.load();
  if (type != stTCPClient && type != stTCPSrvClient) return false;
  if (InputEnded.load()) return true;  // a close after sending runs: reads just stop
  std::shared_ptr<MSocket> peer = PairedPeer(this);
  // An outgoing side whose stream has not begun has nothing to pass the end to.
  if (!peer || peer->IsClosed() || (peer->Type.load() == stTCPClient && !peer->StreamOpen.load())) {
    return false;
  }
  if (InputEnded.exchange(1)) return true;
  Log(this, 5, "EVENT,fwd end of stream passed on", kLogGate);
  ShutdownSendingSide(peer.get());
  CloseIfBothWaysEnded(this);
  return true;
}

void MSocket::CloseWhenSent(int reason) {
  if (Mark.load() != kMSocketMark || IsClosed()) return;
  InputEnded.store(1);
  std::shared_ptr<plat::IoSocket> io;
  {
    std::lock_guard<std::mutex> lock(IoLock);
    io = Io;
  }
  if (io && io->Fd() == Handle.load() && io->QueuedBytes() > 0) {
    std::weak_ptr<MSocket> weak = weak_from_this();
    auto done = [weak, reason] {
      if (std::shared_ptr<MSocket> s = weak.lock()) s->CloseIntern(reason, true, false, false);
    };
    if (io->ShutdownWhenSent(done)) return;
  }
  CloseIntern(reason, false, false, false);
}
