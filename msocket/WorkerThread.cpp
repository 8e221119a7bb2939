// The completion-port workers of the socket groups: WorkerThread, the body of every worker
// thread. A worker waits on its group's completion port, hands completed reads to
// MSocket::DataReceived, posts the read again on the same block, and answers everything else
// the port returns (wake-ups, failed reads, closing sockets, stale records) with the socket's
// error handling. Owner callbacks, and with them the admin console's commands, run here.
//
// Threads: one body per worker thread. The worker takes no lock of its own; the operations it
// calls take theirs. Its record's Step and LastActiveTick are read by the group thread's
// supervision, which in turn sets StoppedTick.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/Config.h"
#include "foundation/Common.h"
#include "foundation/SourceLogLimiter.h"
#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"
#include "msocket/SockLog.h"
#include "platform/Clock.h"
#include "platform/CompletionPort.h"
#include "platform/Thread.h"

#ifdef QEN_TEST_BUILD
std::atomic<uint32_t> WorkerWaitMsForTests{0};
std::atomic<void (*)(TRecThreadData*)> WorkerPassHookForTests{nullptr};
#endif

using socklog::LogCaughtNoInfo;
using socklog::Str;

namespace {

constexpr const char* kUnit = "MSocket";
constexpr uint32_t kWaitTimeout = 258;

// The engine builds a line only when it will be written; the workers' lines are built also
// while the engine stops.
constexpr socklog::Gate kLogGate = socklog::Gate::LevelOnly;

bool On(int level) { return socklog::LogOn(level, kLogGate); }

// A line of the worker, built as a standard string, with the object part NoInfoTag(n).
void Line(int level, int n, const std::string& text) {
  socklog::LogTag(n, level, StringEx(std::string_view(text)), kLogGate);
}

std::string Num(int64_t v) { return std::to_string(v); }
std::string LastErr() { return Str(socklog::LastErrText()); }

class Worker {
 public:
  Worker(TRecThreadData* record, MSocketGroup* group, std::shared_ptr<plat::CompletionPort> port)
      : rec_(record), group_(group), port_(std::move(port)) {}

  // Runs passes until the group stops (0) or the worker ends itself (1).
  uint32_t Run();

  uint32_t waitMs = 7000;

 private:
  // kNext: the next pass; kLeave: the group stops; kEnd: the worker ends itself; kHandle
  // (within a pass): the completion goes on to the socket checks.
  enum Outcome { kNext, kLeave, kEnd, kHandle };
  // A TCP read that completed while its socket was blocked by a limiter: the bytes it read
  // (0 when none) wait in the block and are handed on, ahead of anything read later, once the
  // block has run out; then the read is posted again.
  struct Parked {
    std::shared_ptr<MSocket> socket;
    MSocketData* block;
    uint32_t bytes;
  };

  // One pass, in its steps.
  Outcome Pass();
  Outcome IdleStopped(uint32_t stopped);
  void CheckUnusable();
  void PauseWhileIdle();
  Outcome CheckSucceededWait(uint32_t bytes, TOVStruct* ovl);
  Outcome CheckFailedWait(uint32_t bytes, TOVStruct* ovl);
  // Step 10 to 14 of a pass: the socket checks, the hand-off and the re-post.
  void HandleCompletion(bool ok, uint32_t bytes, TOVStruct* ovl);
  bool CheckSocket(bool ok, uint32_t bytes, TOVStruct* ovl, MSocketData** blockOut);
  void HandOff(uint32_t bytes, TOVStruct* ovl, MSocketData* block);
  void NotHandedOff(uint32_t bytes, TOVStruct* ovl, const MSocketData* block);
  Outcome AfterException();
  void RePost(bool bad, TOVStruct* ovl, MSocketData* block);
  // A completion of a socket that a limiter blocks. UDP reads on and discards; TCP pauses: the
  // read is parked with what it read until the block has run out.
  void Blocked(bool ok, uint32_t bytes, TOVStruct* ovl);
  void RearmParked();
  // Hands a parked read's bytes on (as step 12 would have) and posts the read again.
  void ResumeParked(MSocket* s, MSocketData* block, uint32_t bytes);

  void Step(int s) { rec_->Step.store(s, std::memory_order_relaxed); }
  static void Op(int v) { LastOp.store(v, std::memory_order_relaxed); }
  void SetCurrent(void* key) {
    cur_ = static_cast<MSocket*>(key);
    // The completion holds the socket while its read is handled; the reference keeps it for
    // the first steps of the next pass too.
    curRef_ = cur_ != nullptr ? cur_->weak_from_this().lock() : nullptr;
  }
  void ClearCurrent() {
    cur_ = nullptr;
    curRef_.reset();
  }
  bool CurAlive() const { return curRef_ != nullptr && cur_->Mark.load() == kMSocketMark; }
  void EndCounters() {
    unusable_ = 0;
    idle_ = 0;
    exceptions_ = 0;
  }
  bool IsUdpServerGroup() const { return group_->Kind == esg_other_udp_server; }

  // "<bytes> hasmsocket|nomsocket ovl|noovl) <last socket error>"
  std::string WaitTail(uint32_t bytes, bool hasOvl) const {
    return Num(bytes) + (cur_ != nullptr ? " hasmsocket " : " nomsocket ") +
           (hasOvl ? "ovl) " : "noovl) ") + LastErr();
  }
  // "<bytes> obj|noobj ovl|noovl) "
  std::string CheckHead(uint32_t bytes, bool hasOvl) const {
    return Num(bytes) + (cur_ != nullptr ? " obj " : " noobj ") + (hasOvl ? "ovl) " : "noovl) ");
  }
  std::string Desc() const { return Str(cur_->Describe()); }
  // A line that failing completions would repeat is to be written: once a minute per worker
  // and line (`which` 0 or 1); *skipped: how many were left out since the last one.
  bool Due(int which, uint32_t* skipped) {
    RepeatedLine& r = repeated_[which];
    const uint32_t now = Common::GetTick();
    if (r.written && now - r.tick < 60000u) {
      ++r.skipped;
      return false;
    }
    *skipped = r.skipped;
    r = RepeatedLine{true, now, 0};
    return true;
  }
  // A line about the current connection: a quiet connection's EVENT lines are left out.
  void ConnLine(int level, int n, const std::string& text) const {
    if (cur_ != nullptr && cur_->QuietLog.load() != 0 && text.rfind("EVENT", 0) == 0) return;
    Line(level, n, text);
  }

  TRecThreadData* const rec_;
  MSocketGroup* const group_;  // held alive by the thread's creator
  const std::shared_ptr<plat::CompletionPort> port_;

  int32_t unusable_ = 0;
  struct RepeatedLine {
    bool written = false;
    uint32_t tick = 0;     // when it was last written
    uint32_t skipped = 0;  // left out since
  };
  RepeatedLine repeated_[2];
  uint32_t idle_ = 0;
  int32_t exceptions_ = 0;
  plat::Completion c_;
  MSocket* cur_ = nullptr;
  std::shared_ptr<MSocket> curRef_;
  std::vector<Parked> parked_;
};

uint32_t Worker::Run() {
  while (!group_->Stopping.load()) {
    bool threw = false;
    Outcome o = kNext;
    try {
      try {
        o = Pass();
      } catch (const std::exception& e) {
        threw = true;
        LogCaughtNoInfo(26033, LastOp.load(), kUnit, 7508, &e);
        o = AfterException();
      } catch (...) {
        threw = true;
        LogCaughtNoInfo(26033, LastOp.load(), kUnit, 7508, nullptr);
        o = AfterException();
      }
    } catch (const std::exception& e) {
      threw = true;
      LogCaughtNoInfo(260325, LastOp.load(), kUnit, 7534, &e);
    } catch (...) {
      threw = true;
      LogCaughtNoInfo(260325, LastOp.load(), kUnit, 7534, nullptr);
    }
    if (o == kLeave) break;
    if (o == kEnd) return 1;
    if (threw) plat::Sleep(1);
  }
  Line(5, 1297, "EVENT,workerthread finished " + LastErr());
  return 0;
}

Worker::Outcome Worker::AfterException() {
  Step(35);
  if (curRef_ != nullptr && cur_->Type.load() != stTCPServer) {
    try {
      cur_->SetState(ssFinalErr, 1047);
      cur_->CloseIntern(2028, false, false, false);
    } catch (const std::exception& e) {
      LogCaughtNoInfo(26033, LastOp.load(), kUnit, 7517, &e);
    } catch (...) {
      LogCaughtNoInfo(26033, LastOp.load(), kUnit, 7517, nullptr);
    }
  }
  ++exceptions_;
  if (IsUdpServerGroup()) {
    if (exceptions_ > 10000) {
      Line(1, 1296, "ERROR,too many errors on workerthread A");
      return kEnd;
    }
  } else if (exceptions_ > 10) {
    Line(1, 1296, "ERROR,too many errors on workerthread B");
    return kEnd;
  }
  return kNext;
}

Worker::Outcome Worker::Pass() {
  Step(3);
  if (!parked_.empty()) RearmParked();
  if (const uint32_t stopped = rec_->StoppedTick.load(); stopped != 0) return IdleStopped(stopped);
  CheckUnusable();

  // 3. Prepare.
  c_ = plat::Completion{};
  ClearCurrent();
  Step(9);
  Op(2005);
  ++idle_;
  PauseWhileIdle();

  // 5. Wait.
  Op(2006);
  Step(13);
  // A parked read goes on within a second of its block's end.
  const bool ok = port_->Wait(parked_.empty() ? waitMs : std::min<uint32_t>(waitMs, 1000), &c_);
  Step(14);

  // 6. The group stops.
  if (group_->Stopping.load()) {
    Line(3, 1270, "EVENT,iocp ret after socketgroup terminated");
    return kLeave;
  }

  // 7.
  rec_->LastActiveTick.store(Common::GetTick());
#ifdef QEN_TEST_BUILD
  if (auto hook = WorkerPassHookForTests.load()) hook(rec_);
#endif

  auto* ovl = static_cast<TOVStruct*>(c_.Overlapped);
  const uint32_t bytes = c_.Bytes;
  const Outcome o = ok ? CheckSucceededWait(bytes, ovl) : CheckFailedWait(bytes, ovl);
  if (o != kHandle) return o;
  HandleCompletion(ok, bytes, ovl);
  return kNext;
}

Worker::Outcome Worker::IdleStopped(uint32_t stopped) {
  // 1. Marked stopped by the supervision: idle, never wait on the port again; end once the
  // stop is more than 100 minutes old.
  const uint32_t d = Common::GetTick() - stopped;
  if (d > 6000000u && d < 60000000u) {
    Line(5, 32191, "WARNING,breaking terminated thread");
    Step(4);
    return kEnd;
  }
  Step(5);
  plat::Sleep(100);
  return kNext;
}

void Worker::CheckUnusable() {
  // 2. Too many unusable completions since the last hand-off.
  if (unusable_ <= 3000) return;
  Op(2004);
  Step(6);
  // Every completion past the mark would repeat these lines (a client that connects and
  // closes in a loop makes thousands): once a minute per worker, with the count.
  uint32_t skipped = 0;
  if (Due(0, &skipped)) {
    Line(5, 12191,
         "WARNING,too many subserrors on workerthread H" + SourceLogLimiter::SkippedText(skipped));
  }
  if (curRef_ != nullptr && (unusable_ > 6000 || cur_->GetGroupClass() > 0)) {
    Step(7);
    if (Due(1, &skipped)) {
      Line(1, 12193,
           "ERROR,too many subserrors on workerthread H" + SourceLogLimiter::SkippedText(skipped));
    }
    cur_->SetState(ssFinalErr, 1047);
    cur_->CloseIntern(2028, false, false, false);
  }
  // Connection errors never end a worker (a flood of resets would end them all): the count
  // is logged and starts again.
  if (unusable_ > 8000) {
    Step(8);
    if (IsUdpServerGroup()) {
      if (unusable_ > 55000) {
        Line(1, 12194, "ERROR,too many subserrors on workerthread F");
        unusable_ = 0;
      }
    } else {
      Line(1, 12195, "ERROR,too many subserrors on workerthread G");
      unusable_ = 0;
    }
  }
}

void Worker::PauseWhileIdle() {
  // 4. Pauses while nothing is handed off: 1 ms every 100 passes, 100 ms at the 300th and
  // every 2600th.
  if (idle_ < 100 || idle_ % 100 != 0) return;
  Step(11);
  plat::Sleep(1);
  if (idle_ == 300 || idle_ % 2600 == 0) {
    if (On(5)) {
      Line(5, 1269,
           "EVENT,worker thread no read " + Num(idle_) + " [" + Str(group_->Describe()) + "]");
    }
    Step(12);
    plat::Sleep(100);
  }
}

Worker::Outcome Worker::CheckSucceededWait(uint32_t bytes, TOVStruct* ovl) {
  // 8. Successful wait: kHandle when the completion goes on to the socket checks.
  Op(2007);
  Step(15);
  SetCurrent(c_.Key);
  if (cur_ == nullptr) {
    ++unusable_;
    if (On(3))
      Line(3, 1271, "WARNING,iocp ret true but no msocket for (" + WaitTail(bytes, ovl != nullptr));
    return kNext;
  }
  if (!CurAlive()) {
    ++unusable_;
    if (On(4))
      Line(4, 1272, "WARNING,iocp wrong magicval for msocket  (" + WaitTail(bytes, ovl != nullptr));
    return kNext;
  }
  if (ovl == nullptr) {
    ++unusable_;
    if (On(3)) Line(3, 1273, "WARNING,iocp ret true but no ovl for  (" + WaitTail(bytes, false));
    Step(16);
    cur_->ReadErrors.fetch_add(1);
    cur_->SetState(ssSendRecvErr, 10422);
    cur_->CheckErrors(2023, 0);
    return kNext;
  }
  if (bytes == 0) {
    // The peer's orderly close on a TCP connection. A forwarded stream passes it on to its
    // route peer (after the bytes queued there) and reads no more.
    if (cur_->EndRouteInput()) return kNext;
    Step(17);
    ++unusable_;
    cur_->ReadErrors.fetch_add(1);
    if (cur_->CheckErrors(12024, 0)) {
      ConnLine(3, 1274, "EVENT,IOCP socket disconnect signaled ");
      return kNext;
    }
    if (On(3)) {
      ConnLine(3, 1274,
               "EVENT,IOCP socket read null maybe disconnect (" + Num(unusable_) + " " +
                   Num(cur_->ReadErrors.load()) + ") " + Desc());
    }
  }
  return kHandle;
}

Worker::Outcome Worker::CheckFailedWait(uint32_t bytes, TOVStruct* ovl) {
  // 9. Failed wait: a plain time-out counts nothing; kHandle when the completion goes on to
  // the socket checks.
  Op(2008);
  Step(18);
  const int code = c_.Error;
  if (ovl == nullptr && code == static_cast<int>(kWaitTimeout)) return kNext;
  SetCurrent(c_.Key);
  ++unusable_;
  Step(19);
  if (cur_ == nullptr) {
    if (On(3))
      Line(3, 1275, "WARNING,iocp ret false and no msocket  (" + WaitTail(bytes, ovl != nullptr));
    return kNext;
  }
  if (ovl == nullptr) {
    if (On(3)) Line(3, 1276, "WARNING,iocp ret false and no ovl  (" + WaitTail(bytes, false));
    if (CurAlive()) {
      cur_->ReadErrors.fetch_add(1);
      cur_->SetState(ssSendRecvErr, 10429);
    }
    return kNext;
  }
  if (!CurAlive()) {
    if (On(4))
      Line(4, 1277, "WARNING,iocp ret false wrong magicval for msocket  (" + WaitTail(bytes, true));
    return kNext;
  }
  if (code == 0) {
    if (On(4))
      Line(4, 1278, "WARNING,iocp ret false with no err but valid ovl  (" + WaitTail(bytes, true));
  } else if (ovl->Block == nullptr) {
    cur_->ReadErrors.fetch_add(1);
    if (On(3)) Line(3, 12761, "WARNING,iocp ret false and no ovl mdata  (" + WaitTail(bytes, true));
  } else if (ovl->Block->Overlapped == nullptr) {
    cur_->ReadErrors.fetch_add(1);
    ovl->Block->Overlapped = ovl;
    if (On(3))
      Line(3, 12761, "WARNING,iocp ret false and no ovl mdata ovl (" + WaitTail(bytes, true));
  } else {
    if (On(3))
      ConnLine(3, 12761, "EVENT,iocp ret false for normal reason (" + WaitTail(bytes, true));
  }
  cur_->SetState(ssSendRecvErr, 10423);
  const bool quietTimeout = code == static_cast<int>(kWaitTimeout) &&
                            (cur_->ReadErrors.load() < 15 || cur_->GetGroupClass() < 2);
  if (!quietTimeout) {
    cur_->ReadErrors.fetch_add(1);
    if (cur_->CheckErrors(12023, 0)) return kNext;
  }
  return kHandle;
}

void Worker::HandleCompletion(bool ok, uint32_t bytes, TOVStruct* ovl) {
  const bool bad = !ok || bytes == 0;
  MSocketData* block = nullptr;
  if (!CheckSocket(ok, bytes, ovl, &block)) return;

  // 11. Hand-off test. A read counts as filled by its byte count alone: data that happens to
  // begin with the not-filled marker is real data.
  Op(2010);
  Step(23);
  const bool handOff =
      ok && bytes > 0 && block != nullptr && block->Data != nullptr && ovl->Stage.load() == 1;
  if (handOff) {
    HandOff(bytes, ovl, block);
  } else {
    NotHandedOff(bytes, ovl, block);
  }

  // 14. Post the read again.
  RePost(bad, ovl, block);
}

bool Worker::CheckSocket(bool ok, uint32_t bytes, TOVStruct* ovl, MSocketData** blockOut) {
  // 10. Socket checks: false when the completion ends here. *blockOut: the read's block, null
  // when its record was invalid (the read goes on to the not-handed-off lines).
  const bool bad = !ok || bytes == 0;
  Op(2009);
  const uint32_t blockedUntil = cur_->BlockedUntil.load();
  // A failed read of a stream is handled as such, blocked or not: there is nothing to keep.
  const bool streamFailure = bad && cur_->Type.load() != stUDP;
  if (blockedUntil != 0 && !Common::TickPassed(blockedUntil) && !streamFailure) {
    Step(20);
    if (Cfg().SocketVerbose) Line(5, 8180, "EVENT,msocket is firewalled");
    Blocked(ok, bytes, ovl);
    return false;
  }
  Step(21);
  const int state = cur_->State.load();
  if (!IsValidSocket(cur_->Handle.load()) || state >= ssConnectFailed) {
    const int re = cur_->ReadErrors.load();
    const bool quiet =
        state >= ssSendRecvErr && re >= 4 && !Cfg().SocketVerbose && !(re > 50 && re % 100 == 0);
    if (!quiet && On(5)) {
      ConnLine(5, 1280,
               "EVENT,iocp rec data from closed socket  (" + CheckHead(bytes, true) + Desc() + " " +
                   LastErr());
    }
    return false;
  }
  if (ovl->Mark.load() != kMSocketMark) {
    Step(22);
    if (On(5))
      Line(5, 1281, "WARNING,iocp wrong magicval for ovl  (" + CheckHead(bytes, true) + Desc());
    cur_->SetState(ssSendRecvErr, 1043);
    cur_->CheckErrors(2024, 0);
    return false;
  }
  MSocketData* block = ovl->Block;
  if (block == nullptr) {
    if (On(3)) Line(3, 1282, "WARNING,ovl mdata is null  (" + CheckHead(bytes, true) + Desc());
    if (cur_->Type.load() != stTCPServer) {
      if (cur_->ReadErrors.fetch_add(1) > 10) cur_->CloseIntern(2026, false, false, false);
    }
    return false;
  }
  if (block->Mark.load() != kMSocketMark) {
    if (On(3)) Line(3, 1283, "WARNING,ovl mdata is invalid  (" + CheckHead(bytes, true) + Desc());
    if (cur_->Type.load() != stTCPServer) {
      if (cur_->ReadErrors.fetch_add(1) > 10) cur_->CloseIntern(2026, false, false, false);
    }
    ovl->Block = nullptr;
    block = nullptr;
  } else if (block->Socket != cur_) {
    if (On(3)) {
      Line(3, 1284,
           "WARNING,ovl msocket doesn't match current msocket  (" + CheckHead(bytes, true) +
               LastErr());
    }
    return false;
  } else if (block->Overlapped != ovl) {
    if (On(3))
      Line(3, 1285, "WARNING,ovl mdata ovl doesn't match  (" + CheckHead(bytes, true) + Desc());
    return false;
  }
  if (cur_->Group.get() != group_) {
    if (On(3)) {
      Line(3, 1286,
           "WARNING,msocketgroup is not the same with received msocketgroup  (" +
               CheckHead(bytes, true) + Desc());
    }
    return false;
  }
  *blockOut = block;
  return true;
}

void Worker::HandOff(uint32_t bytes, TOVStruct* ovl, MSocketData* block) {
  // 12. Hand-off; the not-filled marker is written again for the next read.
  Op(2011);
  Step(24);
  cur_->SetState(ssRecv, 1044);
  block->Length.store(static_cast<int32_t>(bytes));
  block->Worker = rec_;
  ovl->Stage.store(3);
  Step(25);
  if (cur_->DataReceived(block)) {
    Step(26);
    EndCounters();
  } else {
    Step(27);
    if (On(3)) ConnLine(3, 1289, "EVENT,IOCP datareceived failed " + Desc());
  }
  Step(28);
  std::memset(block->Data, 0, 4);
  block->Data[1] = 'K';
}

void Worker::NotHandedOff(uint32_t bytes, TOVStruct* ovl, const MSocketData* block) {
  // 13. Not handed off: counted, and the first reason that applies is logged.
  Op(2012);
  ++unusable_;
  Step(29);
  if (bytes == 0) {
    if (On(3)) {
      ConnLine(3, 1290,
               "EVENT,IOCP socket disconnect signaled2 (" + Num(bytes) + " " + Num(unusable_) +
                   ") " + Desc());
    }
    const int type = cur_->Type.load();
    if (type == stTCPClient || type == stTCPSrvClient) cur_->CloseIntern(4444, false, false, false);
  } else if (ovl->Stage.load() != 1) {
    if (On(3)) {
      Line(3, 1291,
           "EVENT,IOCP ret with wrong ovl stage (" + Num(bytes) + ") " + Num(ovl->Stage.load()) +
               " " + Desc());
    }
  } else if (block == nullptr) {
    if (On(3)) ConnLine(3, 1292, "EVENT,IOCP ret with no ovl mdata (" + Num(bytes) + ") " + Desc());
  } else if (block->Data == nullptr) {
    if (On(3)) ConnLine(3, 1293, "EVENT,IOCP ret with no ovl buff (" + Num(bytes) + ") " + Desc());
  } else {
    if (On(3))
      ConnLine(3, 1295, "EVENT,IOCP ret with other problem (" + Num(bytes) + ") " + Desc());
  }
  ovl->Stage.store(3);
}

void Worker::RePost(bool bad, TOVStruct* ovl, MSocketData* block) {
  const int re = cur_->ReadErrors.load();
  if (bad && re > 80 && re < 1000 && re % 30 == 0 && block != nullptr &&
      cur_->State.load() < ssConnectFailed) {
    Op(2013);
    Step(30);
    Line(5, 129544, "WARNING,release ovl data on subs error for read reinit " + Num(re));
    Step(31);
    cur_->RemoveData(block);
    ovl = nullptr;
    block = nullptr;
  }
  if (ovl != nullptr && block != nullptr && cur_->State.load() < ssConnectFailed &&
      block->Overlapped != nullptr) {
    Op(2014);
    Step(32);
    block->Worker = rec_;
    if (!cur_->InitiateReceive(block, 10000, bad, 0)) {
      Step(33);
      if (bad && cur_->GetGroupClass() > 0) {
        cur_->CloseIntern(84411, false, false, false);
      } else {
        cur_->CheckErrors(2027, 0);
      }
    }
    return;
  }
  if (cur_->State.load() >= ssConnectFailed) return;
  bool noList = false;
  int count = 0;
  {
    std::lock_guard<std::recursive_mutex> g(cur_->BlocksLock);
    noList = cur_->Blocks == nullptr;
    count = noList ? 0 : static_cast<int>(cur_->Blocks->size());
  }
  const int kind = cur_->Kind.load();
  if (noList || (cur_->Type.load() == stUDP && count < 4) ||
      (kind == esg_other_udp_server && count < 100)) {
    Op(2015);
    if (On(5)) ConnLine(5, 12952, "EVENT,IOCP socket is not readeable. try more " + Desc());
    Step(34);
    const bool posted =
        cur_->InitiateReceive(nullptr, kind == esg_other_udp_server ? 3339 : 15, false, 2);
    if (On(5)) {
      ConnLine(5, 13956,
               std::string(posted ? "EVENT,IOCP socket is not readeable. try more succeed "
                                  : "EVENT,IOCP socket is not readeable. try more failed ") +
                   Desc());
    }
  } else if (On(5)) {
    ConnLine(5, 13959, "EVENT,IOCP socket is not readeable " + Desc());
  }
}

void Worker::Blocked(bool ok, uint32_t bytes, TOVStruct* ovl) {
  const bool bad = !ok || bytes == 0;
  if (ovl == nullptr || ovl->Mark.load() != kMSocketMark) return;
  MSocketData* block = ovl->Block;
  if (block == nullptr || block->Mark.load() != kMSocketMark || block->Socket != cur_ ||
      block->Overlapped != ovl || cur_->Group.get() != group_ ||
      cur_->State.load() >= ssConnectFailed || !IsValidSocket(cur_->Handle.load())) {
    return;
  }
  // A stream's bytes are kept: dropping them would leave a hole in the stream.
  const bool filled = !bad && block->Data != nullptr && ovl->Stage.load() == 1;
  ovl->Stage.store(3);
  if (cur_->Type.load() == stUDP) {
    block->Worker = rec_;
    cur_->InitiateReceive(block, 10000, bad, 0);
  } else {
    cur_->ReadPaused.store(1);
    parked_.push_back(Parked{curRef_, block, filled ? bytes : 0});
  }
}

void Worker::ResumeParked(MSocket* s, MSocketData* block, uint32_t bytes) {
  if (bytes > 0) {
    s->SetState(ssRecv, 1044);
    block->Length.store(static_cast<int32_t>(bytes));
    block->Worker = rec_;
    if (!s->DataReceived(block) && On(3)) {
      Line(3, 1289, "EVENT,IOCP datareceived failed " + Str(s->Describe()));
    }
    std::memset(block->Data, 0, 4);
    block->Data[1] = 'K';
  }
  s->ReadPaused.store(0);
  if (s->Mark.load() == kMSocketMark && s->State.load() < ssConnectFailed) {
    block->Worker = rec_;
    s->InitiateReceive(block, 10000, false, 0);
  }
}

void Worker::RearmParked() {
  for (size_t i = 0; i < parked_.size();) {
    Parked& p = parked_[i];
    MSocket* s = p.socket.get();
    bool drop = true;
    try {
      if (s->Mark.load() == kMSocketMark && s->State.load() < ssConnectFailed) {
        const uint32_t until = s->BlockedUntil.load();
        if (until != 0 && !Common::TickPassed(until)) {
          drop = false;  // still blocked
        } else {
          // The block may have left the socket meanwhile; go on only with one it still holds.
          // (Blocks leave a socket only on this read's errors or with the socket's memory,
          // which the parked reference holds.)
          bool held = false;
          {
            std::lock_guard<std::recursive_mutex> g(s->BlocksLock);
            if (s->Blocks != nullptr) {
              for (MSocketData* b : *s->Blocks) held = held || b == p.block;
            }
          }
          if (held) ResumeParked(s, p.block, p.bytes);
        }
      }
    } catch (...) {
      drop = true;
    }
    if (drop) {
      if (s->Mark.load() == kMSocketMark) s->ReadPaused.store(0);
      parked_.erase(parked_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

}  // namespace

uint32_t WorkerThread(TRecThreadData* record) {
  RunningWorkerCount.fetch_add(1);
  uint32_t result = 1;
  try {
    LastOp.store(2001);
    plat::Sleep(70);
    Common::InitCom();
    if (record == nullptr) {
      Line(1, 1265, "ERROR,no context for WorkerThread");
      RunningWorkerCount.fetch_sub(1);
      return 1;
    }
    record->Step.store(1);
    MSocketGroup* group = record->Group;
    if (group == nullptr) {
      Line(1, 1266, "ERROR,no msocketgroup for WorkerThread");
      RunningWorkerCount.fetch_sub(1);
      return 1;
    }
    // The port is taken once: the group sets it before its workers start and drops it only at
    // its shutdown, after its workers were told to end.
    std::shared_ptr<plat::CompletionPort> port = std::atomic_load(&group->CompletionPort);
    if (port == nullptr) {
      Line(1, 1267, "ERROR,no iocpport for WorkerThread");
      RunningWorkerCount.fetch_sub(1);
      return 1;
    }
    if (group->Stopping.load()) {
      Line(2, 1268, "EVENT,iocp ret after socketgroup terminated at begin");
      RunningWorkerCount.fetch_sub(1);
      return 1;
    }
    LastOp.store(2002);
    const int serial = WorkerSerial.fetch_add(1) + 1;
    Common::RegisterThread(nullptr,
                           StringEx(std::string_view("msockworker" + std::to_string(serial))));
    plat::SetThreadPriority(plat::ThreadPriority::AboveNormal);

    Worker worker(record, group, std::move(port));
    record->LastActiveTick.store(Common::GetTick());
    uint32_t forced = 0;
#ifdef QEN_TEST_BUILD
    forced = WorkerWaitMsForTests.load();
#endif
    worker.waitMs = forced != 0 ? forced : static_cast<uint32_t>(std::rand() % 4000 + 7000);
    record->Step.store(2);
    LastOp.store(2003);
    result = worker.Run();
  } catch (const std::exception& e) {
    LogCaughtNoInfo(260327, LastOp.load(), kUnit, 7540, &e);
    Line(5, 1298, "ERROR,workerthread finished ext " + LastErr());
    result = 1;
  } catch (...) {
    LogCaughtNoInfo(260327, LastOp.load(), kUnit, 7540, nullptr);
    Line(5, 1298, "ERROR,workerthread finished ext " + LastErr());
    result = 1;
  }
  RunningWorkerCount.fetch_sub(1);
  return result;
}
