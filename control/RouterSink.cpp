#include "control/RouterSink.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "config/Config.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "foundation/LoggedText.h"
#include "foundation/SourceLogLimiter.h"
#include "foundation/TTListEx.h"
#include "router/DatagramRouter.h"
#include "router/Router.h"
#include "udp/LSocket.h"
#include "udp/Packet.h"

namespace {

// The open batch of the calling receive thread (between BeginBatch and EndBatch).
thread_local std::optional<Router::WakeBatch> t_routerWakes;

// Whether ip is a configured server's IP (any port), by the list as the calling receive
// thread last read it into its scratch: read again only when a new list was published, so
// that the test of every client datagram takes no lock.
bool ServerIp(const StringEx& ip, DatagramSink::Scratch& scratch) {
  const ConfigList& list = Cfg().ServerIpList;
  const uint64_t now = list.Generation();
  if (now != scratch.serverIpsGeneration || !scratch.serverIps) {
    scratch.serverIps = list.Get();
    scratch.serverIpsGeneration = now;
  }
  return scratch.serverIps && scratch.serverIps->Contains(ip);
}

// "EVENT, router <number> selected <how>" on the socket's lines (level 8; the caller tests the
// level, so that nothing is built below it).
void LogSelected(const LSocket& socket, const Router& router, const StringEx& how) {
  socket.Log(8,
             StringEx("EVENT, router ") + IntToStringEx(router.Number.load()) + " selected " + how,
             6092);
}

// The warnings about a server's datagram that no router holds (a stray retransmission after a
// reset, a forged source): the source can repeat them with every datagram, so one per kind,
// source and minute, with the count of those not written.
SourceLogLimiter UnroutedLines;

// The warning `kind` about a datagram from `ip` is to be written; *skipped as SourceLogLimiter.
bool UnroutedLineDue(const char* kind, const StringEx& ip, uint32_t* skipped) {
  return Cfg().loglevel >= 3 &&
         UnroutedLines.Allow(std::string(kind) + std::string(ip.View()), GetTick(), skipped);
}

// The calling thread's reader depth and the epoch slot it counts in.
thread_local int t_readDepth = 0;
thread_local int t_readSlot = 0;

}  // namespace

RouterSink::ReadScope::ReadScope(RouterSink& sink) : sink_(sink) { sink_.EnterReader(); }
RouterSink::ReadScope::~ReadScope() { sink_.LeaveReader(); }

void RouterSink::EnterReader() {
  if (t_readDepth++ > 0) return;
  for (;;) {
    const uint64_t e = epoch_.load();
    readers_[e & 1].fetch_add(1);
    // Counted in the slot of an epoch that still holds: a writer that moves on afterwards
    // waits for this slot.
    if (epoch_.load() == e) {
      t_readSlot = static_cast<int>(e & 1);
      return;
    }
    readers_[e & 1].fetch_sub(1);
  }
}

void RouterSink::LeaveReader() {
  if (--t_readDepth > 0) return;
  readers_[t_readSlot].fetch_sub(1);
}

bool RouterSink::WaitForReaders(uint32_t maxMs) {
  std::lock_guard<std::mutex> lock(waitMutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  // Two moves: the readers counted in either slot when this was called have left once both
  // slots have emptied after a move away from them.
  for (int move = 0; move < 2; ++move) {
    const uint64_t left = epoch_.fetch_add(1);
    while (readers_[left & 1].load() != 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  return true;
}

RouterSink& RouterSink::Instance() {
  static RouterSink* instance = new RouterSink();
  return *instance;
}

bool RouterSink::Accepting() const {
  ReadScope reading(const_cast<RouterSink&>(*this));
  LMThread* main = CurrentMainThread.load();
  if (main == nullptr) return false;
  TTListEx* routers = main->Routers.load();
  return routers != nullptr && routers->Count() >= 1 &&
         main->State.load() < LMThreadState::Stopping;
}

void RouterSink::BeginBatch() {
  EnterReader();
  if (!t_routerWakes) t_routerWakes.emplace();
}

void RouterSink::EndBatch() {
  // The deferred wake-ups name routers: they go before the thread stops being a reader.
  t_routerWakes.reset();
  LeaveReader();
}

void RouterSink::CountClientDatagram(int length) {
  Common& c = Cmn();
  const uint32_t withHeaders = static_cast<uint32_t>(length) + 28u;
  c.BytesLastMain.fetch_add(withHeaders, std::memory_order_relaxed);
  c.BytesAllMain.fetch_add(withHeaders, std::memory_order_relaxed);
  c.BytesLastMainData.fetch_add(static_cast<uint32_t>(length), std::memory_order_relaxed);
  c.ClientPacketsLastCount.fetch_add(1, std::memory_order_relaxed);
}

bool RouterSink::Hold(LSocket& socket, Packet& packet) { return HoldCopy(socket, packet, true); }

std::unique_ptr<Packet> RouterSink::HeldCopy(LSocket& socket, const Packet& packet) {
  auto copy = std::make_unique<Packet>();
  copy->socket = &socket;
  copy->port = packet.port;
  copy->sideHint = -1;
  copy->ip = packet.ip;
  copy->text = packet.text;
  return copy;
}

bool RouterSink::HoldCopy(LSocket& socket, Packet& packet, bool countOverflow) {
  if (!holding_.load()) return false;
  ReadScope reading(*this);
  auto copy = HeldCopy(socket, packet);
  std::lock_guard<std::mutex> lock(heldMutex_);
  // Checked again under the lock: ReleaseHeld ends the holding under it.
  if (!holding_.load()) return false;
  if (static_cast<int>(held_.size()) >= Cfg().maxrecvqueuesize) {
    if (countOverflow) Cmn().Overflows.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  held_.push_back(std::move(copy));
  return true;
}

bool RouterSink::HoldHandedOn(LSocket& socket, Packet& packet) {
  if (!holding_.load()) return false;
  auto copy = HeldCopy(socket, packet);
  std::lock_guard<std::mutex> lock(heldMutex_);
  if (!holding_.load()) return false;
  // What the stopped routers held, each at most two queues' worth: nothing beyond what they
  // kept themselves.
  const Config& cfg = Cfg();
  const size_t bound = 2u *
                       static_cast<size_t>(std::max(1, static_cast<int>(cfg.maxrecvqueuesize))) *
                       static_cast<size_t>(std::max(1, static_cast<int>(cfg.worketthreads)));
  if (handed_.size() >= bound) {
    Cmn().Overflows.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  handed_.push_back(std::move(copy));
  return true;
}

bool RouterSink::Requeue(LSocket& socket, Packet& packet) {
  ReadScope reading(*this);
  if (HoldHandedOn(socket, packet)) return true;
  LSocket* via = &socket;
  LMThread* main = CurrentMainThread.load();
  if (main != nullptr && socket.type == LSocketType::MAIN) {
    // The old main socket is closed: its datagrams are the current one's.
    if (LSocket* current = main->MainSocket.load()) via = current;
  }
  if (!Accepting()) return false;
  Scratch scratch;
  packet.socket = via;
  return Route(*via, packet, scratch);
}

void RouterSink::BeginHolding() { holding_.store(true); }

void RouterSink::ReleaseHeld(const LSocket* oldMain, LSocket* newMain) {
  // In rounds, oldest first: what the stopped routers handed on, then what arrived meanwhile.
  // The holding ends only once a round finds nothing left, so that nothing that arrives while
  // the held datagrams are routed passes them (a server's 200 before its 180).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReleaseMs);
  Scratch scratch;
  size_t all = 0;
  int lost = 0;
  for (bool last = false; !last;) {
    std::vector<std::unique_ptr<Packet>> round;
    {
      std::lock_guard<std::mutex> lock(heldMutex_);
      last = (handed_.empty() && held_.empty()) || std::chrono::steady_clock::now() >= deadline;
      if (last) holding_.store(false);
      round.swap(handed_);
      round.reserve(round.size() + held_.size());
      for (auto& p : held_) round.push_back(std::move(p));
      held_.clear();
    }
    all += round.size();
    for (const auto& p : round) {
      if (p->socket == oldMain && newMain != nullptr) p->socket = newMain;
      if (p->socket == nullptr || !Accepting() || !Route(*p->socket, *p, scratch)) ++lost;
    }
  }
  if (lost > 0) {
    Cmn().Errors.fetch_add(static_cast<uint32_t>(lost), std::memory_order_relaxed);
    LMThread::LogObj(2,
                     StringEx("WARNING,") + IntToStringEx(lost) + " of " +
                         IntToStringEx(static_cast<int>(all)) +
                         " datagrams held during the reset found no router and were dropped",
                     6002);
  }
}

bool RouterSink::HandOnFromStoppedRouter(Router& router, LSocket& socket, Packet& p,
                                         Scratch& scratch) {
  if (!router.StopFlag.load()) return false;
  // A reset is rebuilding the routers: the datagram waits for the new ones.
  if (Hold(socket, p)) return true;
  // The router list was read before a reset replaced it: once more, on the current list.
  thread_local int depth = 0;
  if (depth > 0 || !Accepting()) return false;
  ++depth;
  const bool queued = Route(socket, p, scratch);
  --depth;
  return queued;
}

void RouterSink::Take(LSocket& socket, Packet& p, Scratch& scratch) {
  ReadScope reading(*this);
  // While a reset holds datagrams, a new one waits behind them even where a new router is
  // already there to take it.
  // (Beyond the holding's bound it goes on at once.)
  if (holding_.load() && HoldCopy(socket, p, false)) return;
  (void)Route(socket, p, scratch);
}

bool RouterSink::Route(LSocket& socket, Packet& p, Scratch& scratch) {
  Common& common = Cmn();
  const int length = p.text.Length();
  LMThread* main = CurrentMainThread.load();
  TTListEx* routers = main != nullptr ? main->Routers.load() : nullptr;
  if (routers == nullptr || routers->Count() < 1) {
    // A reset took the list away after Accepting (or has not filled the new one yet): the
    // datagram waits for the new routers.
    if (Hold(socket, p)) return true;
    common.Errors.fetch_add(1, std::memory_order_relaxed);
    socket.Log(1, StringEx("ERROR,no routers"), 6002);
    return false;
  }

  Router* router = nullptr;
  const int count = routers->Count();
  if (count >= 2) {
    router = IsServerDatagram(socket, p, scratch)
                 ? ServerDatagramRouter(socket, p, scratch, *routers, count)
                 : ClientDatagramRouter(socket, p, scratch, *routers, count);
    uint32_t skipped = 0;
    if (router == nullptr && UnroutedLineDue("no node ", p.ip, &skipped)) {
      socket.Log(3,
                 StringEx("WARNING,no router node found. using first one") +
                     SourceLogLimiter::SkippedText(skipped),
                 6022);
    }
    if (router == nullptr) {
      router = routers->ItemAs<Router>(0);
    }
  } else if (count == 1) {
    if (socket.type == LSocketType::MAIN) CountClientDatagram(length);
    router = routers->ItemAs<Router>(0);
  } else {
    common.Errors.fetch_add(1, std::memory_order_relaxed);
    socket.Log(1, StringEx("ERROR,no routers"), 6002);
  }

  if (router != nullptr) {
    if (router->AddPacket(p) || HandOnFromStoppedRouter(*router, socket, p, scratch)) return true;
    socket.Log(2, StringEx("WARNING,cannot queue new packet"), 60032);
  } else if (length > 15) {
    common.Errors.fetch_add(1, std::memory_order_relaxed);
    socket.Log(
        1, StringEx("ERROR,no router found for packet from ") + p.ip + ":" + IntToStringEx(p.port),
        6002);
  }
  return false;
}

bool RouterSink::IsServerDatagram(const LSocket& socket, const Packet& p, Scratch& scratch) {
  // A configured server's datagram is a server's on every socket. On a server's socket any
  // port of a server's IP counts; on the main socket the source must be a server as the
  // router itself tells one (by IP, or by IP and port with checkfullserveraddr), so that a
  // client on a server's host stays a client.
  return ServerIp(p.ip, scratch) &&
         (socket.type != LSocketType::MAIN || Cfg().checkfullserveraddr <= 0 ||
          Common::IsServerAddressPort(p.port, p.ip));
}

Router* RouterSink::ServerDatagramRouter(LSocket& socket, Packet& p, Scratch& scratch,
                                         TTListEx& routers, int count) {
  const Config& cfg = Cfg();
  const DatagramChoice choice = RouterForServerDatagram(p.text.View(), routers, count, scratch);
  if (choice.router != nullptr) {
    p.sideHint = 1;
    if (cfg.loglevel >= 8) {
      if (choice.rule == RouteRule::Node) {
        LogSelected(socket, *choice.router, StringEx("b after node ") + IntToStringEx(choice.node));
      } else if (choice.rule == RouteRule::CallId) {
        scratch.callId = choice.callId;
        LogSelected(socket, *choice.router,
                    StringEx("c after callid ") + LoggedStr(scratch.callId.View()));
      } else {
        LogSelected(socket, *choice.router, StringEx("d after ") + choice.by);
      }
    }
  } else {
    const int k = choice.node;
    uint32_t skipped = 0;
    const char* head =
        k < 0 ? "WARNING,no qen-node received " : "WARNING,invalid qen-node received ";
    if (UnroutedLineDue(head, p.ip, &skipped)) {
      socket.Log(3,
                 StringEx(head) + IntToStringEx(k) + " (" + IntToStringEx(p.text.Length()) + ")" +
                     SourceLogLimiter::SkippedText(skipped),
                 6022);
    }
  }
  // Never hashed as a client's datagram, which would go back to a server: without a router
  // of its own it goes to the first one (the caller), which tells the side by the address.
  return choice.router;
}

Router* RouterSink::ClientDatagramRouter(LSocket& socket, Packet& p, Scratch& scratch,
                                         TTListEx& routers, int count) {
  const Config& cfg = Cfg();
  CountClientDatagram(p.text.Length());
  const int nodehash = cfg.nodehash;
  const DatagramChoice choice =
      RouterForClientDatagram(p.text.View(), p.ip, p.port, nodehash, routers, count, scratch);
  if (choice.rule == RouteRule::CallId) {
    scratch.callId = choice.callId;
    p.sideHint = 0;
    if (cfg.loglevel >= 8)
      LogSelected(socket, *choice.router,
                  StringEx("c after callid ") + LoggedStr(scratch.callId.View()));
    return choice.router;
  }
  if (nodehash == 2 && cfg.loglevel >= 8)
    socket.Log(8, StringEx("EVENT, node select data is: ") + scratch.key, 6092);
  if (choice.router != nullptr) {
    p.sideHint = 0;
    if (cfg.loglevel >= 8)
      LogSelected(socket, *choice.router, StringEx("a after hash ") + UIntToStringEx(choice.hash));
  }
  return choice.router;
}
