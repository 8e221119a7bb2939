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
#include "router/CallState.h"
#include "router/ClientDirectory.h"
#include "router/ClientFirewall.h"
#include "router/ClientRouting.h"
#include "router/ForgottenCalls.h"
#include "router/HeaderRewrite.h"
#include "router/MessageContext.h"
#include "router/RecordCleanup.h"
#include "router/RouterDirectory.h"
#include "router/RouterIntake.h"
#include "router/RouterSteps.h"
#include "router/ServerChoice.h"
#include "router/ServerRequests.h"
#include "router/ServerRouting.h"
#include "udp/DatagramSink.h"
#include "udp/SendBatch.h"
#include "udp/SockSendThread.h"

std::atomic<Router*> RouterToReset{nullptr};
std::atomic<int> RouterSerialCounter{0};
std::atomic<int> RouterThreadCounter{0};
#ifdef QEN_TEST_BUILD
std::atomic<void (*)(Router&, const ::Packet&)> AddPacketPauseForTests{nullptr};
#endif

namespace {

// Catch sites of this file's exception lines (RouterLog::Exception).
constexpr CatchSite kCatchInit{5003, 152};
constexpr CatchSite kCatchQueueCopy{97455, 355};
constexpr CatchSite kCatchAddPacket{75477, 361};
constexpr CatchSite kCatchLoop{5002, 538};
constexpr CatchSite kCatchTakeQueue{5052, 493};

// Object-part codes of the router's own log sites.
constexpr int kSiteRouter = 1795;
constexpr int kSiteQueue = 1796;
constexpr int kSiteBlocked = 14445;
constexpr int kSiteMsgErr = 13931;
constexpr int kSiteTerminated = 17395;

// Call-site tags of the receive-list lock.
constexpr int kLockAdd = 1795;
constexpr int kLockTake = 1797;
constexpr int kLockRelease = 1798;

// The calls in progress of a router's table leave the call counters: once the router is gone
// nobody sees them end (ForgottenCalls keeps them, their servers, and the sources of the
// requests whose answers may still come). Returns how many calls there were.
int ForgetCalls(const TransactionTable& transactions) {
  Common& cmn = Cmn();
  // After Config::Clear the servers are gone; their counters with them.
  const bool servers = !Cfg().Cleared.load();
  int calls = 0;
  const uint32_t now = GetTick();
  transactions.ForEach([&](const StringEx&, HTransaction* t) {
    if (t == nullptr) return;
    // Answers that come later still go where their requests came from.
    for (const HTransaction::Request& r : t->Requests) {
      Forgotten().NoteRequest(t->CallId.View(), r.TailKey, r.Ip, r.Port, now);
    }
    const bool connected = t->State == TransactionState::CallConnected;
    if (!connected && t->State != TransactionState::CallSetup) return;
    ++calls;
    // Its end, when it comes, finds no call on record: it is counted finished then.
    Forgotten().NoteCall(t->CallId.View());
    // Its requests still under way (an INVITE's retransmission, its CANCEL) stay with its
    // server.
    if (servers && t->Upstream != nullptr) {
      const Server& s = *t->Upstream;
      Forgotten().NoteServer(t->CallId.View(), {std::string(s.Address.Get().View()), s.Port, s.Idx},
                             now);
    }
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

Router::Router()
    : directory_(std::make_unique<RouterDirectory>(*this, tables_.Users(), log_)),
      cleanup_(std::make_unique<RecordCleanup>(tables_.Transactions(), tables_.ClientIps(),
                                               tables_.Users(), tables_.FirewallList(),
                                               tables_.Quota(), log_,
                                               owner_, *directory_, Serial, Released)),
      choice_(std::make_unique<ServerChoice>(tables_.UsableServers(), *cleanup_, log_, owner_,
                                             RefreshRequested, Serial)),
      firewall_(std::make_unique<ClientFirewall>(tables_.ClientIps(), tables_.FirewallList(),
                                                 log_, owner_)),
      rewrite_(std::make_unique<HeaderRewrite>(log_, Number)),
      callState_(std::make_unique<CallState>(tables_.ClientIps(), log_, *directory_)),
      requests_(std::make_unique<ServerRequests>(log_, *directory_)),
      clientRouting_(std::make_unique<ClientRouting>(tables_.Transactions(), tables_.ClientIps(),
                                                     tables_.Users(), tables_.Quota(), log_,
                                                     owner_, *choice_,
                                                     *firewall_, *directory_, *rewrite_,
                                                     *callState_)),
      serverRouting_(std::make_unique<ServerRouting>(tables_.Transactions(), tables_.ClientIps(),
                                                     tables_.Users(), log_, owner_, *directory_,
                                                     *rewrite_, *requests_, *callState_)),
      intake_(std::make_unique<RouterIntake>(log_, owner_, Step, tables_.FirewallList(),
                                             *firewall_, *rewrite_, *clientRouting_,
                                             *serverRouting_)) {}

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

void Router::Attach(const std::atomic<LSocket*>* mainSocket,
                    const std::atomic<TTListEx*>* routers) {
  directory_->Attach(mainSocket, routers);
}

LSocket* Router::RunningMainSocket() const { return directory_->RunningMainSocket(); }

void Router::ProcessPacket(::Packet* packet) { intake_->ProcessPacket(packet); }

void Router::ClassifyMessage(MessageContext& m) { RouterIntake::ClassifyMessage(m); }

#ifdef QEN_TEST_BUILD
MessageContext& Router::LastMessageForTests() { return intake_->LastMessageForTests(); }
#endif

bool Router::FirewallBlocks(const StringEx& ip, int* index) const {
  return firewall_->Blocks(ip, index);
}

void Router::FirewallBlock(const StringEx& ip, int hours) { firewall_->Block(ip, hours); }

void Router::FirewallAllow(const StringEx& ip) { firewall_->Allow(ip); }

void Router::FirewallAllowAll() { firewall_->AllowAll(); }

bool Router::CleanupPending() const { return cleanup_->Pending(); }

void Router::Init(bool startThread) {
  try {
    log_.Line(5, kSiteRouter, "EVENT,router init");
    StopFlag = 0;
    Released = 0;
    Serial = RouterSerialCounter.fetch_add(1, std::memory_order_relaxed);
    std::srand(GetTick());
    RecvListMutex = std::make_unique<MyMutex>(StringEx("recvlistmutex"));
    tables_.Make();
    uint32_t now = GetTick();
    cleanup_->StartFullPeriod(now);
    choice_->Start(now);
    RecvUsed = 0;
    ProcUsed = 0;
    AddCount = 0;
    MarkStep(routerstep::kInit);
    LastProcessTick = plat::CoarseTick();
    BlockedStrikes = 0;
    {
      MyMutex::Guard guard(*RecvListMutex, kLockAdd);
      RecvList = std::make_unique<TListEx>();
      ProcList = std::make_unique<TListEx>();
    }
    RefreshRequested = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(tables_.Mutex);
      choice_->Refresh(true, SparedRecords{});
    }
    log_.Line(5, kSiteRouter, "EVENT,router init done");
    if (startThread) {
      started_ = true;
      thread_ = std::thread([this] { Execute(); });
    }
  } catch (const std::exception& e) {
    log_.Exception(kCatchInit, LastOp.load(std::memory_order_relaxed), &e);
  } catch (...) {
    log_.Exception(kCatchInit, LastOp.load(std::memory_order_relaxed), nullptr);
  }
}

bool Router::AddPacket(const ::Packet& packet) {
  int op = 0;
  try {
    if (StopFlag.load() || Released.load() || StopRequested.load()) {
      log_.Line(3, kSiteRouter, "WARNING,add data param problem for router");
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
        log_.Exception(kCatchQueueCopy, op, &e);
        return false;
      } catch (...) {
        log_.Exception(kCatchQueueCopy, op, nullptr);
        return false;
      }
    }
    if (queued && !WakeBatch::Defer(this)) Wake();
    return queued;
  } catch (const std::exception& e) {
    log_.Exception(kCatchAddPacket, op, &e);
  } catch (...) {
    log_.Exception(kCatchAddPacket, op, nullptr);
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
      log_.Line(1, kSiteBlocked, "ERROR,router thread is blocked ",
                Step.load(std::memory_order_relaxed), ". will reset");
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
  const auto logFigures = [&](int level, int site, const char* head) {
    log_.Line(level, site, head, used, " ", n, " ", maxQueue);
  };
  if (used > n) {
    Cmn().Overflows.fetch_add(1, std::memory_order_relaxed);
    logFigures(1, kSiteRouter, "ERROR,add data list1 overrun a ");
    return false;
  }
  if (n >= maxQueue) {
    Cmn().Overflows.fetch_add(1, std::memory_order_relaxed);
    logFigures(1, kSiteQueue, "WARNING,add data list1 overrun x1 ");
    firewall_->BlockFlooding(*RecvList, RecvUsed.load(std::memory_order_relaxed));
    return false;
  }
  if (n == Cfg().RecvQueueWarnLevel) logFigures(2, kSiteQueue, "WARNING,recv queue size is ");
  return true;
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
  loopOp_ = routerstep::kInit;
  try {
    Common::InitCom();
    int n = RouterThreadCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    Common::RegisterThread(this, StringEx("router") + IntToStringEx(n));
    log_.Line(3, kSiteRouter, "EVENT,router thread start");
    plat::SetThreadPriority(plat::ThreadPriority::Highest);
    int idle = 0;
    routerstep::MarkBoth(Step, loopOp_, routerstep::kLoopStart);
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
    loopOp_ = routerstep::kLoopHandOn;
    HandOnUnprocessed();
    log_.Line(5, kSiteTerminated, "EVENT, router terminated");
    if (Cfg().quickstop < 2) {
      for (int i = 0; i < 1000 && !StopFlag.load() && !AppTerminating.load(); ++i) {
        wake_.WaitFor(std::chrono::milliseconds(10), [this] { return StopFlag.load() != 0; });
      }
    }
    loopOp_ = routerstep::kLoopRelease;
    ReleaseResources();
  } catch (const std::exception& e) {
    log_.Exception(kCatchLoop, loopOp_, &e);
    AskForReplacement();
  } catch (...) {
    log_.Exception(kCatchLoop, loopOp_, nullptr);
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
    if (poolReleaseDue_) ReleasePoolPart();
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
  if (poolReleaseDue_) ReleasePoolPart();
  return n;
}

void Router::ProcessBatch() {
  AssertRouterThread("Router::ProcessBatch");
  routerstep::MarkBoth(Step, loopOp_, routerstep::kBatch);
  // The batch's datagrams for one socket wake its send thread once, at the end.
  SockSendThread::WakeBatch sendWakes;
  // What the batch sends leaves when it has been processed, each socket's datagrams in one
  // system call where they can (a lone datagram's answer leaves as soon as it was routed).
  // Closed before sendWakes: the send threads it queues for are woken with the others.
  SendBatch sends;
  const int used = ProcUsed.load(std::memory_order_relaxed);
  for (int& i = procNext_; i < used && ProcList; ++i) {
    // A router told to stop leaves the rest of its batch to HandOnUnprocessed rather than
    // keep its owner waiting.
    if (!ShouldRun() && started_.load()) return;
    ::Packet* entry = ProcList->ItemAs<::Packet>(i);
    if (!entry) {
      log_.Line(3, kSiteRouter, "WARNING,lisprocess pos is ", i);
      continue;
    }
    routerstep::MarkBoth(Step, loopOp_, routerstep::kDatagram);
    {
      std::lock_guard<std::recursive_mutex> lock(tables_.Mutex);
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
    routerstep::MarkBoth(Step, loopOp_, routerstep::kDatagramDone);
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
  routerstep::MarkBoth(Step, loopOp_, routerstep::kTakeQueue);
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
        log_.Line(5, kSiteMsgErr, "WARNING,msgerr 1 no src");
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
        log_.Line(1, kSiteQueue, "WARNING,add data list1 overrun y1 ", used, " ",
                  ProcList->Count(), " ", maxQueue);
        break;
      }
      ++taken;
    }
  } catch (const std::exception& e) {
    log_.Exception(kCatchTakeQueue, loopOp_, &e);
  } catch (...) {
    log_.Exception(kCatchTakeQueue, loopOp_, nullptr);
  }
  ProcUsed = taken;
  RecvUsed = 0;
  routerstep::MarkBoth(Step, loopOp_, routerstep::kQueueTaken);
}

void Router::IdlePass() {
  AssertRouterThread("Router::IdlePass");
  routerstep::MarkBoth(Step, loopOp_, routerstep::kIdle);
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
    poolReleaseDue_ = false;
  } catch (...) {
    // Only memory stays pooled.
  }
}

void Router::RefreshIfDue() {
  AssertRouterThread("Router::RefreshIfDue");
  if (Released.load()) return;
  const uint32_t now = GetTick();
  const bool due = choice_->RefreshDue(now);
  if (!due && !CleanupPending()) return;
  if (due) choice_->StartRefresh(now);
  std::lock_guard<std::recursive_mutex> lock(tables_.Mutex);
  if (Released.load()) return;
  const int before = tables_.Records();
  // The rebuild when due, then a clean-up slice (the next of a run in progress, if any).
  choice_->Refresh(due, SparedRecords{});
  ReleaseMemoryIfShrunk(before);
}

bool Router::MemoryReleaseDue(int& highWater, bool& tailing, int before, int now) {
  if (before > highWater) highWater = before;
  if ((highWater < kPoolReleaseRecords && !tailing) || now > highWater / 4) return false;
  highWater = now;
  tailing = now > kReleaseTailEnd;
  return true;
}

void Router::ReleaseMemoryIfShrunk(int before) {
  if (before > recordsHighWater_) recordsHighWater_ = before;
  const int now = tables_.Records();
  // While memory is short, what the clean-up frees goes back, so that the memory levels
  // measure what is live (the main thread gives the heap's free pages back before it
  // measures).
  if (now < before &&
      static_cast<uint32_t>(Cmn().MemoryMb.load(std::memory_order_relaxed)) >
          RecordCleanup::kShortMemoryMb) {
    poolReleaseDue_ = true;
  }
  // Judged once the run is done, by the records it left.
  if (CleanupPending()) return;
  if (!MemoryReleaseDue(recordsHighWater_, releaseTailing_, before, now)) return;
  // The clean-up freed most records: the buckets go back now (the work grows with the
  // records left). Their string blocks go back in parts between batches and at the next
  // idle second, the heap's pages between live chunks at the next idle second (TrimPools):
  // freeing a million blocks and trimming the heap at once takes the better part of a
  // second, and a router that has traffic must not keep its queue waiting that long.
  tables_.Compact();
  poolReleaseDue_ = true;
}

void Router::ReleasePoolPart() {
  if (ReleaseThreadStringPoolPart(kPoolReleaseBlocks)) poolReleaseDue_ = false;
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
    log_.Line(2, kSiteRouter, "WARNING,router stopped with ", dropped,
              " datagrams no other router took: dropped");
  }
  if (handed > 0) {
    log_.Line(5, kSiteRouter, "EVENT,router stopped: ", handed,
              " datagrams handed to the other routers");
  }
  handedOn_ = true;
}

void Router::ReleaseResources() {
  HandOnUnprocessed();
  try {
    if (Released.exchange(1)) return;
    StopFlag = 1;
    directory_->Release();
    {
      std::lock_guard<std::recursive_mutex> lock(tables_.Mutex);
      cleanup_->Abandon();
      const int calls = ForgetCalls(tables_.Transactions());
      if (calls > 0) {
        log_.Line(3, kSiteRouter, "EVENT,router released with calls in progress: ", calls);
      }
      tables_.Free();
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
  tables_.Transactions().WalkInSlices([&](const StringEx&, const HTransaction* t) {
    held = t != nullptr && t->Upstream == server;
    return !held;
  });
  return held;
}

StringEx Router::GetStatusText() {
  StringEx s;
  try {
    std::lock_guard<std::recursive_mutex> lock(tables_.Mutex);
    s += "node: ";
    s += IntToStringEx(Serial.load(std::memory_order_relaxed));
    s += ", transactions: ";
    s += IntToStringEx(tables_.Transactions().Count());
    s += ", ip: ";
    s += IntToStringEx(tables_.ClientIps().Count());
    s += ", users: ";
    s += IntToStringEx(tables_.Users().Count());
    s += ", servers: ";
    s += IntToStringEx(choice_->ServersConsidered());
    s += "/";
    s += IntToStringEx(choice_->ServersAboveBad());
    s += "/";
    s += IntToStringEx(tables_.UsableServers().Count());
    s += ", firewalls: ";
    s += IntToStringEx(tables_.FirewallList().Count());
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
