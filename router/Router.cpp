#include "router/Router.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Thread.h"
#include "router/CallDirectory.h"
#include "router/ClientDirectory.h"
#include "udp/DatagramSink.h"
#include "udp/SockSendThread.h"

std::atomic<Router*> RouterToReset{nullptr};
std::atomic<int> RouterSerialCounter{0};
std::atomic<int> RouterThreadCounter{0};
#ifdef QEN_TEST_BUILD
std::atomic<void (*)(Router&, const ::Packet&)> AddPacketPauseForTests{nullptr};
#endif

namespace {

// Object-part codes of the router's own log sites.
constexpr int kSiteRouter = 1795;
constexpr int kSiteQueue = 1796;
constexpr int kSiteBlocked = 14445;
constexpr int kSiteFlood = 3301;
constexpr int kSiteMsgErr = 13931;
constexpr int kSiteTerminated = 17395;

// Call-site tags of the receive-list lock.
constexpr int kLockAdd = 1795;
constexpr int kLockTake = 1797;
constexpr int kLockRelease = 1798;

// The calls in progress of a router's table leave the call counters: once the router is gone
// nobody sees them end. Returns how many there were.
int ForgetCalls(const MSL<HTransaction*>& transactions) {
  Common& cmn = Cmn();
  // After Config::Clear the servers are gone; their counters with them.
  const bool servers = !Cfg().Cleared.load();
  int calls = 0;
  transactions.ForEach([&](const StringEx&, HTransaction* t) {
    if (t == nullptr) return;
    const bool connected = t->State == TransactionState::CallConnected;
    if (!connected && t->State != TransactionState::CallSetup) return;
    ++calls;
    Common::DecrementNotBelowZero(cmn.ActiveCalls);
    if (connected) Common::DecrementNotBelowZero(cmn.ConnectedCalls);
    if (servers && t->Upstream != nullptr) t->Upstream->CallEnded();
  });
  return calls;
}

void FreePackets(TListEx* list) {
  if (!list) return;
  for (int i = 0; i < list->Count(); ++i) delete list->ItemAs<Packet>(i);
  list->Reset();
}

}  // namespace

Router::Router() = default;

Router::~Router() {
  Stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  ReleaseResources();
}

StringEx Router::GetObjInfo(int code) const { return log_.ObjInfo(code); }

void Router::Log(int level, const StringEx& text, int code) const { log_.Write(level, text, code); }

void Router::LogException(int catchId, int line, int step, const std::exception* e) const {
  log_.Exception(catchId, line, step, e);
}

void Router::Init(bool startThread) {
  try {
    Log(5, "EVENT,router init", kSiteRouter);
    StopFlag = 0;
    Released = 0;
    Serial = RouterSerialCounter.fetch_add(1, std::memory_order_relaxed);
    std::srand(GetTick());
    choice_.ServersConsidered = 1;
    choice_.ServersAboveBad = 1;
    choice_.UsableLevel = 3;
    RecvListMutex = std::make_unique<MyMutex>(StringEx("recvlistmutex"));
    {
      std::lock_guard<std::recursive_mutex> lock(TableMutex);
      UsableServers = std::make_unique<TListEx>();
      FirewallList = std::make_unique<TStringListEx>(true);
      Transactions = std::make_unique<MSL<HTransaction*>>();
      ClientIps = std::make_unique<MSL<HIP*>>();
      Users = std::make_unique<MSL<HUser*>>();
    }
    uint32_t now = GetTick();
    cleanup_.LastFullCleanupTick = now;
    choice_.LastRefreshTick = now;
    RecvUsed = 0;
    ProcUsed = 0;
    RunCount = 0;
    AddCount = 0;
    Step = 0;
    LastProcessTick = plat::CoarseTick();
    BlockedStrikes = 0;
    {
      MyMutex::Guard guard(*RecvListMutex, kLockAdd);
      RecvList = std::make_unique<TListEx>();
      ProcList = std::make_unique<TListEx>();
    }
    RefreshRequested = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(TableMutex);
      RefreshUsableServers();
    }
    Log(5, "EVENT,router init done", kSiteRouter);
    if (startThread) {
      started_ = true;
      thread_ = std::thread([this] { Execute(); });
    }
  } catch (const std::exception& e) {
    LogException(5003, 152, LastOp.load(std::memory_order_relaxed), &e);
  } catch (...) {
    LogException(5003, 152, LastOp.load(std::memory_order_relaxed), nullptr);
  }
}

bool Router::AddPacket(const ::Packet& packet) {
  int op = 0;
  try {
    if (StopFlag.load() || Released.load() || StopRequested.load()) {
      Log(3, "WARNING,add data param problem for router", kSiteRouter);
      return false;
    }
    op = 1;
    DetectBlockedRouter(op);
    op = 3;
#ifdef QEN_TEST_BUILD
    if (auto pause = AddPacketPauseForTests.load()) pause(*this, packet);
#endif
    MyMutex* lock = RecvListMutex.get();
    if (!lock) return false;
    bool queued = false;
    {
      MyMutex::Guard guard(*lock, kLockAdd);
      try {
        queued = QueueCopy(packet, op);
      } catch (const std::exception& e) {
        LogException(97455, 355, op, &e);
        return false;
      } catch (...) {
        LogException(97455, 355, op, nullptr);
        return false;
      }
    }
    if (queued && !WakeBatch::Defer(this)) Wake();
    return queued;
  } catch (const std::exception& e) {
    LogException(75477, 361, op, &e);
  } catch (...) {
    LogException(75477, 361, op, nullptr);
  }
  return false;
}

void Router::DetectBlockedRouter(int& op) {
  // Outside the queue's lock. Only the caller that names this router in RouterToReset logs
  // and restarts the count, so the request is made exactly once.
  int adds = AddCount.fetch_add(2, std::memory_order_relaxed) + 2;
  // LastProcessTick is stamped on every datagram: it takes the cheap coarse clock. The router
  // may stamp it just after this thread read the clock, so a negative age is 0.
  uint32_t now = plat::CoarseTick();
  if (adds > 20 &&
      static_cast<int32_t>(now - LastProcessTick.load(std::memory_order_relaxed)) > 60000) {
    op = 2;
    int strikes = BlockedStrikes.fetch_add(1, std::memory_order_relaxed) + 1;
    Router* expected = nullptr;
    if (strikes > 20 && RouterToReset.load() == nullptr &&
        RouterToReset.compare_exchange_strong(expected, this)) {
      StringEx text("ERROR,router thread is blocked ");
      text += IntToStringEx(Step.load(std::memory_order_relaxed));
      text += ". will reset";
      Log(1, text, kSiteBlocked);
      BlockedStrikes = 0;
      AddCount = 0;
      LastProcessTick = now;
    }
  } else if (BlockedStrikes.load(std::memory_order_relaxed) > 0) {
    BlockedStrikes = 0;
  }
}

bool Router::QueueCopy(const ::Packet& packet, int& op) {
  op = 4;
  if (Released.load() || !RecvList || queueClosed_) return false;
  const int n = RecvList->Count();
  int used = RecvUsed.load(std::memory_order_relaxed);
  if (used < n) {
    if (used < 0) used = 0;
  } else {
    if (!RoomForOneMore(used, n)) {
      RecvUsed = 0;
      return false;
    }
    op = 5;
    auto fresh = std::make_unique<::Packet>();
    RecvList->Add(fresh.get());
    fresh.release();
  }
  op = 6;
  ::Packet* entry = RecvList->ItemAs<::Packet>(used);
  entry->ip = packet.ip;
  entry->port = packet.port;
  entry->sideHint = packet.sideHint;
  entry->socket = packet.socket;
  entry->text = packet.text;
  // Sequentially consistent against the idle wait's announcement of its sleep.
  RecvUsed.store(used + 1);
  return true;
}

bool Router::RoomForOneMore(int used, int n) {
  const int maxQueue = Cfg().maxrecvqueuesize;
  const auto figures = [&](const char* head) {
    StringEx text(head);
    text += IntToStringEx(used);
    text += " ";
    text += IntToStringEx(n);
    text += " ";
    text += IntToStringEx(maxQueue);
    return text;
  };
  if (used > n) {
    Cmn().Overflows.fetch_add(1, std::memory_order_relaxed);
    Log(1, figures("ERROR,add data list1 overrun a "), kSiteRouter);
    return false;
  }
  if (n >= maxQueue) {
    Cmn().Overflows.fetch_add(1, std::memory_order_relaxed);
    Log(1, figures("WARNING,add data list1 overrun x1 "), kSiteQueue);
    BlockFloodingIp();
    return false;
  }
  if (n == Cfg().RecvQueueWarnLevel && LogOn(2)) {
    Log(2, figures("WARNING,recv queue size is "), kSiteQueue);
  }
  return true;
}

bool Router::IsFloodExempt(const StringEx& ip, const StringEx& noBlockList) {
  if (noBlockList.Length() >= 5) {
    StringEx needle(",");
    needle += ip;
    needle += ",";
    if (noBlockList.Pos(needle) > 0) return true;
  }
  // A configured server or one of our own addresses is never hot-blocked: that would make
  // the balancer deaf to its servers or to itself.
  return Cfg().IsServerIp(ip) || Common::IsOwnAddress(ip);
}

void Router::BlockFloodingIp() {
  try {
    if (!RecvList) return;
    const int quarter = Cfg().maxrecvqueuesize / 4;
    const StringEx noBlockList = Cfg().fw_noblockiplist.Get();
    int run = 0;
    StringEx current;
    StringEx exempt;
    const int used = RecvUsed.load(std::memory_order_relaxed);
    for (int i = 0; i < used && i < RecvList->Count(); ++i) {
      const ::Packet* entry = RecvList->ItemAs<::Packet>(i);
      if (!entry || entry->ip.Length() < 4) continue;
      const StringEx& ip = entry->ip;
      if (!current.IsEmpty() && ip == current) {
        ++run;
        if (run <= quarter) continue;
        if (IsFloodExempt(ip, noBlockList)) continue;
        StringEx text("WARNING, blocking ip ");
        text += ip;
        text += " because too many subsequent messages ";
        text += IntToStringEx(run);
        Log(1, text, kSiteFlood);
        Cfg().blockip = ip;
        return;
      }
      if (!exempt.IsEmpty() && ip == exempt) continue;
      if (IsFloodExempt(ip, noBlockList)) {
        exempt = ip;
        continue;
      }
      run = 0;
      current = ip;
    }
  } catch (const std::exception& e) {
    LogException(842887, 246, LastOp.load(std::memory_order_relaxed), &e);
  } catch (...) {
    LogException(842887, 246, LastOp.load(std::memory_order_relaxed), nullptr);
  }
}

void Router::Wake() { wake_.Wake(); }

void Router::RequestRefresh() {
  RefreshRequested.store(1);
  wake_.Wake();
}

void Router::Stop() {
  StopFlag = 1;
  wake_.Wake();
}

bool Router::ShouldRun() const { return !StopFlag.load() && !StopRequested.load(); }

void Router::Execute() {
  owner_.Bind();
  loopOp_ = 0;
  try {
    Common::InitCom();
    int n = RouterThreadCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    Common::RegisterThread(this, StringEx("router") + IntToStringEx(n));
    Log(3, "EVENT,router thread start", kSiteRouter);
    plat::SetThreadPriority(plat::ThreadPriority::Highest);
    int idle = 0;
    Step = 1;
    loopOp_ = 1;
    while (ShouldRun()) {
      PassResult pass;
      {
        // While work keeps coming, back-to-back batches reach the send threads as one: they
        // are woken when the router runs out of work or after a few passes (a send queue
        // that grows long wakes its thread at once).
        SockSendThread::WakeBatch sendWakes;
        int passes = 0;
        do {
          pass = RunPass();
        } while (pass != PassResult::Idle && ++passes < kPassesPerSendWake && ShouldRun());
      }
      if (pass == PassResult::Idle) {
        ++idle;
        IdleWait(idle);
      } else {
        idle = 0;
      }
    }
    loopOp_ = 20;
    HandOnUnprocessed();
    Log(5, "EVENT, router terminated", kSiteTerminated);
    if (Cfg().quickstop < 2) {
      for (int i = 0; i < 1000 && !StopFlag.load() && !AppTerminating.load(); ++i) {
        wake_.WaitFor(std::chrono::milliseconds(10), [this] { return StopFlag.load() != 0; });
      }
    }
    loopOp_ = 21;
    ReleaseResources();
  } catch (const std::exception& e) {
    LogException(5002, 538, loopOp_, &e);
    AskForReplacement();
  } catch (...) {
    LogException(5002, 538, loopOp_, nullptr);
    AskForReplacement();
  }
  {
    std::lock_guard<std::mutex> lock(finishMutex_);
    finished_ = true;
  }
  finishCv_.notify_all();
}

void Router::AskForReplacement() {
  // The loop is gone: refuse further datagrams, free what is held and ask the main loop for a
  // new router at this position.
  StopFlag = 1;
  Router* expected = nullptr;
  RouterToReset.compare_exchange_strong(expected, this);
  ReleaseResources();
}

Router::PassResult Router::RunPass() {
  AssertRouterThread("Router::RunPass");
  if (ProcUsed.load(std::memory_order_relaxed) >= 1) {
    ProcessBatch();
    RefreshIfDue();
    return PassResult::Processed;
  }
  if (RecvUsed.load() >= 1) {
    TakeQueue();
    return PassResult::Copied;
  }
  IdlePass();
  // A clean-up run with slices left is work: the loop comes back at once for the next slice.
  return CleanupPending() ? PassResult::Processed : PassResult::Idle;
}

int Router::ProcessOneBatch() {
  AssertRouterThread("Router::ProcessOneBatch");
  if (RecvUsed.load() < 1 && ProcUsed.load(std::memory_order_relaxed) < 1) {
    IdlePass();
    return 0;
  }
  if (ProcUsed.load(std::memory_order_relaxed) < 1) TakeQueue();
  int n = ProcUsed.load(std::memory_order_relaxed);
  ProcessBatch();
  RefreshIfDue();
  return n;
}

void Router::ProcessBatch() {
  AssertRouterThread("Router::ProcessBatch");
  Step = 2;
  loopOp_ = 2;
  // The batch's datagrams for one socket wake its send thread once, at the end.
  SockSendThread::WakeBatch sendWakes;
  const int used = ProcUsed.load(std::memory_order_relaxed);
  for (int& i = procNext_; i < used && ProcList; ++i) {
    // A router told to stop leaves the rest of its batch to HandOnUnprocessed rather than
    // keep its owner waiting.
    if (!ShouldRun() && started_.load()) return;
    ::Packet* entry = ProcList->ItemAs<::Packet>(i);
    if (!entry) {
      Log(3, StringEx("WARNING,lisprocess pos is ") + IntToStringEx(i), kSiteRouter);
      continue;
    }
    Step = 3;
    loopOp_ = 3;
    {
      std::lock_guard<std::recursive_mutex> lock(TableMutex);
      if (Released.load()) return;
#ifdef QEN_TEST_BUILD
      if (ProcessHook) {
        ProcessHook(*this, *entry);
      } else {
        ProcessPacket(entry);
      }
#else
      ProcessPacket(entry);
#endif
    }
    Step = 4;
    loopOp_ = 4;
    AddCount.store(0, std::memory_order_relaxed);
    LastProcessTick.store(plat::CoarseTick(), std::memory_order_relaxed);
  }
  procNext_ = 0;
  ProcUsed = 0;
}

void Router::TakeQueue() {
  AssertRouterThread("Router::TakeQueue");
  ProcUsed = 0;
  procNext_ = 0;
  Step = 5;
  loopOp_ = 5;
  MyMutex* lock = RecvListMutex.get();
  if (!lock) return;
  MyMutex::Guard guard(*lock, kLockTake);
  if (Released.load() || !RecvList || !ProcList) {
    RecvUsed = 0;
    return;
  }
  const int used = RecvUsed.load(std::memory_order_relaxed);
  const int maxQueue = Cfg().maxrecvqueuesize;
  int taken = 0;
  try {
    for (int i = 0; i < used && i < RecvList->Count(); ++i) {
      ::Packet* queued = RecvList->ItemAs<::Packet>(i);
      if (!queued) {
        Cmn().Errors.fetch_add(1, std::memory_order_relaxed);
        Log(5, "WARNING,msgerr 1 no src", kSiteMsgErr);
        continue;
      }
      // The queued entry moves into the processing list and the processed entry it replaces
      // goes back into the receive pool: no bytes are copied and both pools keep their size.
      if (taken < ProcList->Count()) {
        ::Packet* spare = ProcList->ItemAs<::Packet>(taken);
        std::unique_ptr<::Packet> fresh;
        if (!spare) {
          fresh = std::make_unique<::Packet>();
          spare = fresh.get();
        }
        ProcList->Set(taken, queued);
        RecvList->Set(i, spare);
        fresh.release();
      } else if (ProcList->Count() < maxQueue) {
        auto fresh = std::make_unique<::Packet>();
        ProcList->Add(queued);
        RecvList->Set(i, fresh.release());
      } else {
        Cmn().Overflows.fetch_add(1, std::memory_order_relaxed);
        StringEx text("WARNING,add data list1 overrun y1 ");
        text += IntToStringEx(used);
        text += " ";
        text += IntToStringEx(ProcList->Count());
        text += " ";
        text += IntToStringEx(maxQueue);
        Log(1, text, kSiteQueue);
        break;
      }
      ++taken;
    }
  } catch (const std::exception& e) {
    LogException(5052, 493, loopOp_, &e);
  } catch (...) {
    LogException(5052, 493, loopOp_, nullptr);
  }
  ProcUsed = taken;
  RecvUsed = 0;
  Step = 6;
  loopOp_ = 6;
}

void Router::IdlePass() {
  AssertRouterThread("Router::IdlePass");
  Step = 7;
  loopOp_ = 7;
  // An idle router is not a blocked one: stamping here keeps a quiet minute from looking
  // like a stall to AddPacket.
  LastProcessTick.store(plat::CoarseTick(), std::memory_order_relaxed);
  RefreshIfDue();
}

void Router::IdleWait(int idle) {
  // A few passes spin without a system call, so that work arriving at once is taken without
  // a wake-up; then a wait that AddPacket, Stop, a refresh request and a wake for
  // StopRequested end at once. Its upper bound is long: an idle router costs one wake-up a
  // second (its idle duties and a refresh that fell due by age wait at most that long).
  // Short timed sleeps or a loop of yields would cost the most under moderate or periodic
  // traffic, each datagram being followed by a train of wake-ups.
  if (idle <= 10) return;
  if (!plat::WaitFor(wake_, kIdleWaitMs, [this] {
        return RecvUsed.load() > 0 || RefreshRequested.load() != 0 || !ShouldRun();
      })) {
    TrimPools();
  }
}

namespace {
// Frees the entries of a datagram pool from position `keep` on (none of them may be queued
// or in use).
void FreePacketsFrom(TListEx* list, int keep) {
  for (int i = list->Count() - 1; i >= keep; --i) {
    delete list->ItemAs<::Packet>(i);
    list->Delete(i);
  }
}
}  // namespace

void Router::TrimPools() {
  bool freed = false;
  try {
    // Between batches every entry of the processing list is a spare.
    if (ProcList && ProcUsed.load(std::memory_order_relaxed) == 0 &&
        ProcList->Count() > kKeepPooled) {
      FreePacketsFrom(ProcList.get(), kKeepPooled);
      freed = true;
    }
    MyMutex* lock = RecvListMutex.get();
    if (lock) {
      MyMutex::Guard guard(*lock, kLockTake);
      if (!Released.load() && RecvList && RecvUsed.load() == 0 && RecvList->Count() > kKeepPooled) {
        FreePacketsFrom(RecvList.get(), kKeepPooled);
        freed = true;
      }
    }
    if (ReleaseIdleStringPool() || freed) plat::ReleaseFreeHeap();
  } catch (...) {
    // Only memory stays pooled.
  }
}

void Router::RefreshIfDue() {
  AssertRouterThread("Router::RefreshIfDue");
  if (Released.load()) return;
  const uint32_t now = GetTick();
  const bool due = choice_.RefreshDue(now);
  if (!due && !CleanupPending()) return;
  if (due) choice_.StartRefresh(now);
  std::lock_guard<std::recursive_mutex> lock(TableMutex);
  if (Released.load()) return;
  const int before = TableRecords();
  if (due) {
    RefreshUsableServers();
  } else {
    Cleanup();  // the next slice of the run in progress
  }
  ReleaseMemoryIfShrunk(before);
}

void Router::RefreshUsableServers(const MessageContext* inHand) {
  AssertRouterThread("Router::RefreshUsableServers");
  try {
    std::lock_guard<std::recursive_mutex> lock(TableMutex);
    if (!choice_.RebuildUsable()) return;
    Cleanup(inHand);
  } catch (const std::exception& e) {
    LogException(8444, 3363, LastOp.load(std::memory_order_relaxed), &e);
  } catch (...) {
    LogException(8444, 3363, LastOp.load(std::memory_order_relaxed), nullptr);
  }
}

int Router::TableRecords() const {
  return (Transactions ? Transactions->Count() : 0) + (ClientIps ? ClientIps->Count() : 0) +
         (Users ? Users->Count() : 0);
}

bool Router::MemoryReleaseDue(int& highWater, bool& tailing, int before, int now) {
  if (before > highWater) highWater = before;
  if ((highWater < kPoolReleaseRecords && !tailing) || now > highWater / 4) return false;
  highWater = now;
  tailing = now > kReleaseTailEnd;
  return true;
}

void Router::ReleaseMemoryIfShrunk(int before) {
  // Judged once the run is done, by the records it left.
  if (before > recordsHighWater_) recordsHighWater_ = before;
  if (CleanupPending()) return;
  if (!MemoryReleaseDue(recordsHighWater_, releaseTailing_, before, TableRecords())) return;
  // The clean-up freed most records: the buckets go back now (the work grows with the
  // records left). Their string blocks stay on this thread's pool and their heap pages
  // between live chunks until the router has an idle second (TrimPools): freeing a million
  // blocks and trimming the heap takes the better part of a second, and a router that has
  // traffic must not keep its queue waiting that long.
  if (Transactions) Transactions->Compact();
  if (ClientIps) ClientIps->Compact();
  if (Users) Users->Compact();
}

void Router::Attach(const std::atomic<LSocket*>* mainSocket,
                    const std::atomic<TTListEx*>* routers) {
  mainSocket_.store(mainSocket);
  routerList_.store(routers);
}

LSocket* Router::RunningMainSocket() const {
  if (CurrentMainThread.load() == nullptr) return nullptr;
  const std::atomic<LSocket*>* slot = mainSocket_.load();
  return slot != nullptr ? slot->load() : nullptr;
}

void Router::EnterCallId(const StringEx& callId) {
  // With one router every message reaches it anyway: the directory stays empty.
  if (CurrentMainThread.load() == nullptr) return;
  const std::atomic<TTListEx*>* slot = routerList_.load();
  const TTListEx* list = slot != nullptr ? slot->load() : nullptr;
  if (list == nullptr || list->Count() < 2) return;
  Calls().Enter(callId.View(), this);
  inDirectory_.store(true, std::memory_order_relaxed);
}

void Router::ForgetCallId(const StringEx& callId) {
  if (inDirectory_.load(std::memory_order_relaxed)) Calls().Remove(callId.View(), this);
}

void Router::HandOnUnprocessed() {
  if (handedOn_.load()) return;
  std::vector<std::unique_ptr<::Packet>> rest;
  try {
    StopFlag = 1;
    MyMutex* lock = RecvListMutex.get();
    if (lock != nullptr) {
      MyMutex::Guard guard(*lock, kLockRelease);
      if (queueClosed_) return;
      queueClosed_ = true;
      // Oldest first: the rest of the batch in hand, then the queue.
      const int used = ProcUsed.load(std::memory_order_relaxed);
      for (int i = procNext_; ProcList && i < used && i < ProcList->Count(); ++i) {
        if (auto* p = ProcList->ItemAs<::Packet>(i)) {
          rest.emplace_back(p);
          ProcList->Set(i, nullptr);
        }
      }
      ProcUsed = 0;
      procNext_ = 0;
      const int queued = RecvUsed.load(std::memory_order_relaxed);
      for (int i = 0; RecvList && i < queued && i < RecvList->Count(); ++i) {
        if (auto* p = RecvList->ItemAs<::Packet>(i)) {
          rest.emplace_back(p);
          RecvList->Set(i, nullptr);
        }
      }
      RecvUsed = 0;
    }
  } catch (...) {
    // What could not be taken out is freed with the queues.
  }
  int handed = 0;
  int dropped = 0;
  DatagramSink* sink = ReceiveSink.load(std::memory_order_acquire);
  for (auto& p : rest) {
    bool taken = false;
    try {
      taken = sink != nullptr && p->socket != nullptr && sink->Requeue(*p->socket, *p);
    } catch (...) {
    }
    ++(taken ? handed : dropped);
  }
  if (dropped > 0) {
    Cmn().Errors.fetch_add(static_cast<uint32_t>(dropped), std::memory_order_relaxed);
    Log(2,
        StringEx("WARNING,router stopped with ") + IntToStringEx(dropped) +
            " datagrams no other router took: dropped",
        kSiteRouter);
  }
  if (handed > 0) {
    Log(5,
        StringEx("EVENT,router stopped: ") + IntToStringEx(handed) +
            " datagrams handed to the other routers",
        kSiteRouter);
  }
  handedOn_ = true;
}

void Router::ReleaseResources() {
  HandOnUnprocessed();
  try {
    if (Released.exchange(1)) return;
    StopFlag = 1;
    if (inDirectory_.exchange(false)) Calls().RemoveAll(this);
    if (inClients_.exchange(false)) Clients().Release(this);
    {
      std::lock_guard<std::recursive_mutex> lock(TableMutex);
      cleanup_.Abandon();
      UsableServers.reset();
      ClientIps.reset();
      Users.reset();
      const int calls = Transactions ? ForgetCalls(*Transactions) : 0;
      if (calls > 0) {
        Log(3, StringEx("EVENT,router released with calls in progress: ") + IntToStringEx(calls),
            kSiteRouter);
      }
      Transactions.reset();
      FirewallList.reset();
    }
    if (MyMutex* lock = RecvListMutex.get()) {
      MyMutex::Guard guard(*lock, kLockRelease);
      FreePackets(RecvList.get());
      RecvList.reset();
      RecvUsed = 0;
      FreePackets(ProcList.get());
      ProcList.reset();
      ProcUsed = 0;
    }
  } catch (...) {
  }
  std::lock_guard<std::mutex> lock(finishMutex_);
  if (!started_.load()) finished_ = true;
}

bool Router::WaitFinished(uint32_t ms) {
  if (!started_.load()) return true;
  std::unique_lock<std::mutex> lock(finishMutex_);
  return finishCv_.wait_for(lock, std::chrono::milliseconds(ms),
                            [this] { return finished_.load(); });
}

bool Router::HoldsDialogsOf(const Server* server) {
  bool held = false;
  WalkInSlices(&Router::Transactions, [&](const StringEx&, const HTransaction* t) {
    held = t != nullptr && t->Upstream == server;
    return !held;
  });
  return held;
}

StringEx Router::GetStatusText() {
  StringEx s;
  try {
    std::lock_guard<std::recursive_mutex> lock(TableMutex);
    s += "node: ";
    s += IntToStringEx(Serial.load(std::memory_order_relaxed));
    s += ", transactions: ";
    s += IntToStringEx(Transactions ? Transactions->Count() : 0);
    s += ", ip: ";
    s += IntToStringEx(ClientIps ? ClientIps->Count() : 0);
    s += ", users: ";
    s += IntToStringEx(Users ? Users->Count() : 0);
    s += ", servers: ";
    s += IntToStringEx(choice_.ServersConsidered);
    s += "/";
    s += IntToStringEx(choice_.ServersAboveBad);
    s += "/";
    s += IntToStringEx(UsableServers ? UsableServers->Count() : 0);
    s += ", firewalls: ";
    s += IntToStringEx(FirewallList ? FirewallList->Count() : 0);
    s += ", recv queue: ";
    s += IntToStringEx(RecvUsed.load(std::memory_order_relaxed));
    s += "/";
    s += IntToStringEx(ProcUsed.load(std::memory_order_relaxed));
  } catch (const std::exception& e) {
    if (LogOn(1)) {
      Common::LogCatch(54544, LastOp.load(std::memory_order_relaxed), e.what(), "Router", 3992,
                       GetObjInfo(9999));
    }
  } catch (...) {
    if (LogOn(1)) {
      Common::LogExternCatch(54544, LastOp.load(std::memory_order_relaxed), GetObjInfo(9998));
    }
  }
  return s;
}
