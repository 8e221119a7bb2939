// MSocket: the receive hand-off of a completed read (DataReceived: counters, read-flood limiter,
// fixed-route forwarding, owner callback) and the group's 12-second bandwidth check
// (MSocketGroup::LimitBandwidth). Workers and the group thread only.
#include <arpa/inet.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>

#include "config/Config.h"
#include "foundation/Common.h"
#include "msocket/ForwardLimits.h"
#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"
#include "msocket/SockLog.h"

using socklog::Log;
using socklog::LogException;
using socklog::LogOn;

namespace {

// The validation text of the first failing test of a completion, or null when it is usable.
const char* RefusalText(const MSocket* self, MSocketData* block, int* lengthOut) {
  if (block == nullptr) return "WARNING,invalid mdata for DataReceived";
  if (self->Mark.load() != kMSocketMark) return "WARNING,invalid magicval for DataReceived";
  if (block->Mark.load() != kMSocketMark) return "WARNING,invalid data magicval for DataReceived";
  if (block->Socket == nullptr) return "WARNING,invalid data msocket for DataReceived";
  if (block->Socket->Mark.load() != kMSocketMark) {
    return "WARNING,invalid data msocket magicval for DataReceived";
  }
  if (block->Socket != self) return "WARNING,invalid msocket for DataReceived";
  const std::shared_ptr<MSocketGroup> group = self->Group;
  if (!group) return "WARNING,invalid msocketgroup for DataReceived";
  if (group->Mark.load() != kMSocketMark) return "WARNING,invalid msocketgroup2 DataReceived";
  if (block->Data == nullptr) return "WARNING,invalid buff for DataReceived";
  const int length = block->Length.load();
  *lengthOut = length;
  if (length < 1) return "WARNING,invalid len for DataReceived ";
  if (length >= (block->Capacity > MSocketData::kBufferSize ? block->Capacity : 2500)) {
    return "WARNING,invalid len2 for DataReceived  ";
  }
  const int state = self->State.load();
  if (state >= ssClose) return "WARNING,invalid state1 for DataReceived";
  if (state <= ssBind) return "WARNING,invalid state2 for DataReceived";
  return nullptr;
}

// How long the bandwidth check blocks a socket of a TCP group: 180 s, 3,600 s when it was still
// blocked. Test builds take a shorter block from QEN_TCP_BLOCK_MS, so that process tests see a
// block end.
uint32_t TcpBlockMs(bool again) {
#ifdef QEN_TEST_BUILD
  static const uint32_t forced = [] {
    const char* env = std::getenv("QEN_TCP_BLOCK_MS");
    return env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 0u;
  }();
  if (forced != 0) return forced;
#endif
  return again ? 3600000 : 180000;
}

}  // namespace

bool MSocket::DataReceived(MSocketData* block) {
  try {
    int length = 0;
    if (const char* refusal = RefusalText(this, block, &length)) {
      if (LogOn(4)) {
        StringEx text(refusal);
        if (text.Pos("invalid len") > 0) text += IntToStringEx(length);
        Log(this, 4, text);
      }
      return false;
    }

    Common::CountPacket();

    // Sender: a stream keeps the one it has; otherwise the address the read filled in.
    if (!(IsTcpType(Type.load()) && block->Sender.IsSet())) TakeSender(block);

    block->Data[length] = 0;

    if (Cfg().SocketFirewallLevel >= 1 && FloodDropped(block)) return true;

    ReceiveCount.fetch_add(1);
    PeriodReceivedBytes.fetch_add(static_cast<uint32_t>(length));
    LastReadTick = GetTick();

    if (InputEnded.load()) return true;  // a stream that ends forwards nothing more
    if (RouteRole.load() > 0 && ForwardToRoutePeer(block, length)) return true;

    if (Callback.load() != nullptr && !AppTerminating.load()) DeliverEvent(ssRecv, block);
    if (ReadErrors.load() > 0) ReadErrors = 0;
    return true;
  } catch (const std::exception& e) {
    LogException(this, 26018, __LINE__, &e);
  } catch (...) {
    LogException(this, 26018, __LINE__, nullptr);
  }
  return false;
}

void MSocket::TakeSender(MSocketData* block) {
  TOVStruct* ovl = block->Overlapped;
  if (ovl == nullptr) {
    Log(this, 4, "WARNING,invalid data ovl for DataReceived");
  } else if (ovl->Mark.load() != kMSocketMark) {
    Log(this, 4, "WARNING,invalid data ovl magicval for DataReceived");
  } else {
    char ip[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &ovl->From.sin_addr, ip, sizeof(ip));
    block->Sender.Set(StringEx(ip), ntohs(ovl->From.sin_port));
  }
  if (!block->Sender.IsSet()) {
    if (block->Sender.Mark.load() != kMSocketMark) {
      Log(this, 4, "WARNING,invalid recv address struct");
    } else {
      const int port = block->Sender.Port.load();
      Log(this, 4,
          StringEx("WARNING,invalid recv address ") + block->Sender.IP() + ":" +
              IntToStringEx(port < 2 ? 0 : port));
    }
    block->Sender.CopyFrom(RemoteAddress);
  }
}

bool MSocket::FloodDropped(MSocketData* block) {
  if (!block->Sender.SameAs(FloodSender)) {
    FloodCount = 0;
    FloodSender.CopyFrom(block->Sender);
    return false;
  }
  const int count = FloodCount.fetch_add(1) + 1;
  const double limit = Group->FloodSpeed * 12000.0 * 4.0;
  if (!(static_cast<double>(count) >= limit)) return false;
  if (static_cast<double>(count) == limit) {
    Log(this, 4, StringEx("WARNING,read disabled from ") + block->Sender.ToString());
  }
  BlockedUntil = Common::TickAfter(1000);
  // A stream is paused from its next read on (decided by the worker); the bytes it has
  // already read go on, as dropping them would cut a hole into it.
  return !IsTcpType(Type.load());
}

bool MSocket::ForwardToRoutePeer(MSocketData* block, int length) {
  std::shared_ptr<MSocket> peer = GetRoutePeer();
  if (!peer || peer->Mark.load() != kMSocketMark) return false;
  if (peer->IsClosed()) {
    Log(this, 5, "EVENT,set fixrouteoffC");
    ClearFixRoute(this, false);
    CloseIntern(65477, false, false, false);
    return false;
  }
  const bool verbose = Cfg().loglevel >= 10;
  if (verbose) {
    Log(this, 9,
        StringEx("EVENT, fwd send ") + IntToStringEx(length) + " from " +
            MSocketData::LogText(block) + " to " + peer->RemoteAddress.IP() + ":" +
            IntToStringEx(peer->RemoteAddress.Port.load()) + " " + StringEx(block->Data, length));
  }
  if (peer->Send(block->Data, length)) {
    ReadErrors = 0;
    // A full read means more data waits: read in large chunks while it does, unless the
    // forwarded connections hold their cap (then every read goes back to a small buffer).
    if (ForwardLimits::Get().Full()) {
      if (block->Capacity > MSocketData::kBufferSize) {
        block->WantCapacity = MSocketData::kBufferSize;
      }
    } else if (length >= block->ReadLength()) {
      block->WantCapacity = MSocketData::kLargeCapacity;
    } else if (block->Capacity > MSocketData::kBufferSize && length < TOVStruct::kReadLength) {
      block->WantCapacity = MSocketData::kBufferSize;
    }
    return true;
  }
  if (verbose) {
    Log(this, 6,
        StringEx("EVENT, fwd failed to send tcp ") + IntToStringEx(length) + " from " +
            MSocketData::LogText(block) + " to " + peer->RemoteAddress.IP() + ":" +
            IntToStringEx(peer->RemoteAddress.Port.load()));
  }
  // A forwarded stream must not go on with a gap: both sides go down (the state change takes
  // the peer with it).
  SetState(ssFinalErr, 65478);
  CloseIntern(65478, true, false, false);
  return false;
}

void MSocketGroup::LimitBandwidth(double elapsedMs) {
  try {
    if (NetworkSpeed < 1 || Cfg().SocketFirewallLevel < 1) return;
    double limit = NetworkSpeed;
    const double configured = 0.8 * static_cast<double>(Cfg().maxnetworkspeed.load());
    if (limit < 70) {
      limit = 70;
    } else if (configured < limit) {
      limit = configured;
    }
    limit *= 128;  // bytes per second
    if (elapsedMs <= 0) elapsedMs = 1;
    const bool udpServer = SocketGroupTable::EntryFor(Kind) == esg_other_udp_server;

    for (const std::shared_ptr<MSocket>& s : SocketsSnapshot()) {
      if (!s || s->Mark.load() != kMSocketMark) continue;
      const uint32_t blocked = s->BlockedUntil.load();
      if (blocked != 0 && Common::TickPassed(blocked)) continue;  // its block has run out
      const uint32_t bytes = s->PeriodReceivedBytes.load();
      const double rate = static_cast<double>(bytes) * 1000.0 / elapsedMs;
      if (bytes == 0 || rate <= limit) continue;
      if (Cfg().loglevel >= 1 && !StopRequested.load()) {
        Common::Log(1, StringEx("WARNING,socket bandwidth limit reached. current is ") +
                           Int64ToStringEx(static_cast<int64_t>(rate / 128)) +
                           ", max is: " + Int64ToStringEx(static_cast<int64_t>(limit / 128)) + " " +
                           s->Describe() + " [objinfo: " + Describe() + "]");
      }
      const uint32_t ms = udpServer ? (blocked != 0 ? 48000 : 24000) : TcpBlockMs(blocked != 0);
      s->BlockedUntil = Common::TickAfter(ms);
    }
  } catch (const std::exception& e) {
    socklog::LogException(this, 26348, __LINE__, &e, "MSocketGroup");
  } catch (...) {
    socklog::LogException(this, 26348, __LINE__, nullptr, "MSocketGroup");
  }
}
