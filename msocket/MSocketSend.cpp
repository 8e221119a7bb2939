// MSocket: sending (Send, SendTo, SendData). Synchronous on the caller's thread: UDP datagrams
// go out with one send-to call; TCP data is sent in full through the socket's completion-port
// registration, whose bounded output queue takes what the kernel does not accept at once. An
// outgoing connection that is still being made holds its data in the prebuffer.
//
// SendLock makes the prebuffer and the send of one chunk a single step; the state change and
// the error handling that follow a send run after it is released (they may call the owner).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>

#include "config/Config.h"
#include "foundation/Common.h"
#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"
#include "msocket/SockLog.h"
#include "platform/CompletionPort.h"
#include "platform/Socket.h"

using socklog::Log;
using socklog::LogException;
using socklog::LogOn;

namespace {

// Full send on a stream socket that has no completion-port registration yet: waits for room
// (up to the send time-out of 4 s per stall). The byte count, or -1 with the last socket error.
int SendAllUnregistered(plat::SocketHandle fd, const char* data, int length) {
  int sent = 0;
  while (sent < length) {
    const ssize_t n = ::send(fd, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, 4000);
      if (ready > 0) continue;
      plat::SetLastSocketError(ready == 0 ? plat::kErrTimedOut : plat::MapErrno(errno, false));
      return -1;
    }
    plat::SetLastSocketError(n < 0 ? plat::MapErrno(errno, false) : plat::kErrConnectionReset);
    return -1;
  }
  plat::SetLastSocketError(0);
  return sent;
}

// A full send on a connected stream socket: through the registration when there is one.
int SendStream(MSocket* s, const char* data, int length) {
  std::shared_ptr<plat::IoSocket> io;
  {
    std::lock_guard<std::mutex> lock(s->IoLock);
    io = s->Io;
  }
  const plat::SocketHandle fd = s->Handle.load();
  if (io && !io->Cancelled() && io->Fd() == fd) return io->Send(data, length);
  if (!IsValidSocket(fd)) {
    plat::SetLastSocketError(plat::kErrOperationAborted);
    return -1;
  }
  return SendAllUnregistered(fd, data, length);
}

bool StartsWith(std::string_view data, std::string_view prefix) {
  return data.size() >= prefix.size() && data.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool MSocket::Send(const StringEx& text) { return SendTo(nullptr, 0, text.Length(), text.c_str()); }

bool MSocket::Send(const char* data, int length) { return SendTo(nullptr, 0, length, data); }

bool MSocket::SendTo(const StringEx* ip, int port, int length, const char* data) {
  try {
    const bool tcp = IsTcpType(Type.load());
    if (Mark.load() != kMSocketMark || data == nullptr || length < 1 || (ip == nullptr && !tcp)) {
      if (LogOn(5)) {
        const char* text = Mark.load() != kMSocketMark ? "WARNING,invalid magicval for send"
                           : data == nullptr           ? "WARNING,invalid buff for send"
                           : length < 1                ? "WARNING,invalid len for send"
                                                       : "WARNING,invalid ip for sendA";
        Log(this, 5, text);
      }
      return false;
    }
    if (ip != nullptr && port >= 1 &&
        (port != RemoteAddress.Port.load() || *ip != RemoteAddress.IP())) {
      RemoteAddress.Set(*ip, port);
    }
    return SendData(RemoteAddress, data, length);
  } catch (const std::exception& e) {
    LogException(this, 26014, __LINE__, &e);
  } catch (...) {
    LogException(this, 26014, __LINE__, nullptr);
  }
  return false;
}

bool MSocket::SendData(MAddress& destination, const char* data, int length) {
  try {
    SendCall call;
    call.Type = Type.load();
    call.Tcp = IsTcpType(call.Type);
    call.DestinationSet = destination.IsSet();
    if (!SendAllowed(destination, data, length, call)) return false;

    // A limiter's block stops what the socket takes in. A TCP connection still sends: its
    // reading pauses, the other way of the stream keeps flowing.
    const uint32_t blocked = call.Tcp ? 0 : BlockedUntil.load();
    if (blocked != 0 && !Common::TickPassed(blocked)) {
      if (Cfg().loglevel >= 9) Log(this, 5, "WARNING,not sending on firewal blocked");
      return false;
    }

    if (&destination != &RemoteAddress && call.DestinationSet &&
        !destination.SameAs(RemoteAddress) && (call.Type == stUDP || !RemoteAddress.IsSet()) && destination.IsUsable()) {
      RemoteAddress.CopyFrom(destination);
    }
    if (SendsToItself(data, length)) return false;

    {
      std::unique_lock<std::recursive_mutex> lock(SendLock);
      const int nowState = State.load();
      if (call.Type == stUDP) {
        if (!SendDatagramLocked(lock, destination, data, length, call)) return false;
      } else if (call.Type == stTCPClient && nowState <= ssConnecting) {
        if (!PrebufferLocked(lock, data, length, nowState, call)) return false;
      } else {
        SendStreamLocked(data, length, call);
      }
    }

    if (call.Prebuffered) return call.ConnectNeeded ? connectB() : true;
    return SendDone(call.Result);
  } catch (const std::exception& e) {
    LogException(this, 26014, __LINE__, &e);
  } catch (...) {
    LogException(this, 26014, __LINE__, nullptr);
  }
  return false;
}

bool MSocket::SendAllowed(const MAddress& destination, const char* data, int length,
                          const SendCall& call) {
  const bool tcp = call.Tcp;
  const bool destinationSet = call.DestinationSet;
  const int state = State.load();
  const bool handleOk = IsValidSocket(Handle.load());
  if (Mark.load() == kMSocketMark && data != nullptr && length >= 1 && handleOk &&
      state >= ssInitDone && state <= ssSendRecvErr && (destinationSet || tcp)) {
    return true;
  }
  if (LogOn(5)) {
    const char* text = nullptr;
    if (Mark.load() != kMSocketMark) {
      text = "WARNING,invalid magicval for send1";
    } else if (data == nullptr) {
      text = "WARNING,invalid buff for send";
    } else if (length < 1) {
      text = "WARNING,invalid len for send1";
    } else if (!tcp && destination.IP().IsEmpty()) {
      text = "WARNING,invalid address for send1";
    } else if (!tcp && !destinationSet) {
      text = "WARNING,invalid address2 for send01";
    } else if (state > ssSendRecvErr) {
      if (Cfg().SocketVerbose) text = "WARNING,invalid state1 for send1";
    } else if (!handleOk) {
      text = "WARNING,invalid socket on send1";
    } else if (state < ssInitDone) {
      text = "WARNING,invalid state2 for send1";
    } else {
      text = "WARNING,invalid parameter for send1";
    }
    if (text != nullptr) Log(this, 5, text);
  }
  return false;
}

bool MSocket::SendsToItself(const char* data, int length) {
  const int remotePort = RemoteAddress.IsSet() ? RemoteAddress.Port.load() : 0;
  if (GetLocalPort() != remotePort) return false;
  const StringEx remoteIp = RemoteAddress.IP();
  const StringEx localIp = GetLocalIP();
  if (remoteIp != localIp &&
      !(remoteIp == "127.0.0.1" && (localIp.IsEmpty() || localIp == "127.0.0.1"))) {
    return false;
  }
  const std::string_view bytes(data, static_cast<size_t>(length));
  const bool sipLike = length > 40 && (StartsWith(bytes, "REG") || StartsWith(bytes, "SIP"));
  if (sipLike && bytes.find("selftest") != std::string_view::npos) return false;
  Log(this, 5,
      StringEx(sipLike ? "WARNING,loopback detected a " : "WARNING,loopback detected b ") +
          IntToStringEx(length) + " " + RemoteAddress.ToString());
  return true;
}

bool MSocket::SendDatagramLocked(std::unique_lock<std::recursive_mutex>& lock,
                                 MAddress& destination, const char* data, int length,
                                 SendCall& call) {
  const bool destinationSet = call.DestinationSet;
  const uint32_t addr = destinationSet ? destination.NetAddress() : INADDR_NONE;
  if (addr != INADDR_NONE) {
    const uint16_t port = static_cast<uint16_t>(destination.Port.load());
    if (SysAddress.sin_port != htons(port)) SysAddress.sin_port = htons(port);
    if (SysAddress.sin_addr.s_addr != addr) SysAddress.sin_addr.s_addr = addr;
  } else if (destinationSet || ntohs(SysAddress.sin_port) < 2 ||
             SysAddress.sin_addr.s_addr == 0) {
    // A destination that does not parse is refused, not replaced by the previous one.
    lock.unlock();
    Log(this, 5, "WARNING,invalid address2 for send01001");
    return false;
  }
  call.Result = plat::SendDatagram(Handle.load(), data, length, SysAddress.sin_addr.s_addr,
                                   ntohs(SysAddress.sin_port));
  return true;
}

bool MSocket::PrebufferLocked(std::unique_lock<std::recursive_mutex>& lock, const char* data,
                              int length, int nowState, SendCall& call) {
  const int total = PrebufferLength + length;
  if (total >= 10000) {
    // The stream would go on with a gap: the socket (and a route's peer) go down instead.
    Log(this, 5, "EVENT,tcp prebuff owerflow");
    delete[] Prebuffer;
    Prebuffer = nullptr;
    PrebufferLength = 0;
    lock.unlock();
    SetState(ssFinalErr, 1005);
    CloseIntern(1005, true, false, false);
    return false;
  }
  Log(this, 5,
      StringEx("EVENT,tcp prebuffering ") + IntToStringEx(length) + " (" + IntToStringEx(total) +
          ")");
  if (Prebuffer == nullptr) Prebuffer = new char[kPrebufferSize];
  std::memcpy(Prebuffer + PrebufferLength, data, static_cast<size_t>(length));
  PrebufferLength = total;
  call.Prebuffered = true;
  call.ConnectNeeded = nowState < ssConnecting;
  return true;
}

void MSocket::SendStreamLocked(const char* data, int length, SendCall& call) {
  bool heldLost = false;
  if (PrebufferLength > 0 && Prebuffer != nullptr) {
    Log(this, 5,
        StringEx("EVENT,tcp seding prebuffered data A ") + IntToStringEx(PrebufferLength));
    heldLost = SendStream(this, Prebuffer, PrebufferLength) < 0;
    delete[] Prebuffer;
    Prebuffer = nullptr;
    PrebufferLength = 0;
  }
  // New data never follows a lost chunk.
  if (!heldLost) call.Result = SendStream(this, data, length);
}

bool MSocket::SendDone(int result) {
  if (result > 0) {
    SendErrors = 0;
    SetState(ssSend, 1003);
    SendCount.fetch_add(1);
    LastWriteTick = GetTick();
    return true;
  }
  const int errors = SendErrors.load();
  if (Cfg().loglevel >= 9 || errors == 2 || (errors > 100 && errors % 1000 == 0)) {
    Log(this, 5,
        StringEx("WARNING,socket cannot send (") + IntToStringEx(errors) + ") " +
            IntToStringEx(result) + " " + Common::LastErrorText(99999));
  }
  SetState(ssSendRecvErr, 1004);
  SendErrors.fetch_add(1);
  CheckErrors(2002, 1);
  return false;
}
