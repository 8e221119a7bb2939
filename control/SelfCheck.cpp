#include "control/SelfCheck.h"

#include <cstdint>
#include <exception>
#include <memory>

#include "config/Config.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "platform/Clock.h"
#include "udp/LSocket.h"

std::atomic<int32_t> CheckPort{SelfCheck::kFirstCheckPort};
std::atomic<int32_t> StressPort{SelfCheck::kFirstCheckPort};
std::atomic<bool> SelfCheckDisabled{false};
std::atomic<int32_t> SelfCheckFailures{0};

namespace {

constexpr const char* kSelfCheckCallId = "D14C6A696415AA8FF088D11111111";
constexpr const char* kStressCallId = "hb5v43643y4v56y4236y36";
constexpr int kCheckBindAttempts = 10;
constexpr int32_t kCheckPortLimit = 60000;
constexpr int32_t kCheckPortWrap = 22222;
constexpr uint32_t kRetryWaitMs = 4000;
constexpr uint32_t kDefaultEvaluationMs = 90000u;

void LogCheck(int level, const StringEx& text, int n) { LMThread::LogObj(level, text, n); }

void LogCheckException(int catchId, int line, const std::exception* e) {
  if (e) {
    Common::LogCatch(catchId, LastOp.load(std::memory_order_relaxed), e->what(), "Main", line,
                     LMThread::ObjInfo(9999));
  } else {
    Common::LogExternCatch(catchId, LastOp.load(std::memory_order_relaxed),
                           LMThread::ObjInfo(9998));
  }
}

// Runs one guarded phase: an exception is logged with its catch id and line.
template <class F>
void Phase(int catchId, int line, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    LogCheckException(catchId, line, &e);
  } catch (...) {
    LogCheckException(catchId, line, nullptr);
  }
}

uint32_t EvaluationPeriod() {
  const uint32_t p = Cfg().serverstatival;
  return p == 0 ? kDefaultEvaluationMs : p;
}

// Whether a router saw the self-check within the last `window` ms: an age, so that the test
// holds across the wrap of the tick.
bool SeenWithin(uint64_t window) {
  const uint32_t seen = Cmn().SelfCheckSeenTick.load();
  const uint32_t now = GetTick();  // after the load: a tick stored just now is no future one
  return static_cast<uint64_t>(now - seen) <= window;
}

// Whether a router saw the self-check at or after `tick` (ages again).
bool SeenSince(uint32_t tick) {
  const uint32_t seen = Cmn().SelfCheckSeenTick.load();
  const uint32_t now = GetTick();
  return seen != 0 && now - seen <= now - tick;
}

}  // namespace

StringEx SelfCheck::Ip() {
  StringEx ip = Cfg().bindip.Get();
  if (ip.Length() < 4) ip = "127.0.0.1";
  return ip;
}

int SelfCheck::Port() {
  const int port = Cfg().bindport;
  return port < 1 ? 5060 : port;
}

StringEx SelfCheck::Text(bool stress) {
  const StringEx ip = Ip();
  const StringEx port = IntToStringEx(Port());
  const StringEx expires = UIntToStringEx(static_cast<uint32_t>(Cfg().serverstatival) / 1000u);
  StringEx t;
  t += "REGISTER sip:" + ip + " SIP/2.0\r\n";
  t += "Via: SIP/2.0/UDP " + ip + ":12345;branch=z9hG4bKT211111qencheck;rport\r\n";
  t += "Contact: <sip:qencheck@" + ip + ":" + port + ">\r\n";
  t += "Max-Forwards: 2\r\n";
  t += "From: <sip:qencheck@" + ip + ">;tag=D61AC7C6182DA049D711111111\r\n";
  t += "To: <sip:qencheck@" + ip + ">\r\n";
  t += "Allow: OPTIONS, ACK, CANCEL, NOTIFY, MESSAGE\r\n";
  t += "User-Agent: qen\r\n";
  t += "Expires: " + expires + "\r\n";
  t += StringEx("Call-ID: ") + (stress ? kStressCallId : kSelfCheckCallId) + "\r\n";
  t += "CSeq: 1 REGISTER\r\n";
  t += "Content-Length: 0\r\n";
  t += "\r\n";
  return t;
}

SelfCheck::SelfCheck(LMThread& main) : main_(main) {}

SelfCheck::~SelfCheck() { delete TakeSocket(); }

LSocket* SelfCheck::TakeSocket() { return Socket.exchange(nullptr); }

LSocket* SelfCheck::MakeSocket(std::atomic<int32_t>& port, const StringEx& bindIp) {
  if (LSocket* existing = Socket.load()) return existing;
  // The teardown closes the check socket; none is made behind it.
  if (main_.StopBegun()) return nullptr;
  auto socket = std::make_unique<LSocket>(LSocketType::CHECK);
  for (int i = 0; i < kCheckBindAttempts; ++i) {
    if (socket->Listen(bindIp, port.load(), 1) > 0) {
      socket->StartReading();
      LSocket* raw = socket.release();
      Socket = raw;
      return raw;
    }
    port.fetch_add(2);
  }
  if (port.fetch_add(2) + 2 > kCheckPortLimit) port = kCheckPortWrap;
  socket->Terminate();
  socket->Close();
  return nullptr;
}

void SelfCheck::Send() {
  main_.AssertInMainThread("SelfCheck::Send");
  std::lock_guard<std::recursive_mutex> control(main_.ControlMutex);
  Phase(655342, 2460, [this] {
    if (ForwarderIndex.load() >= 1) return;
    const StringEx ip = Ip();
    LSocket* socket = MakeSocket(CheckPort, ip);
    if (!socket) return;
    if (socket->SendTo(ip, Port(), Text(false))) Cmn().SelfCheckSentTick = GetTick();
  });
}

void SelfCheck::Judge() {
  main_.AssertInMainThread("SelfCheck::Judge");
  std::lock_guard<std::recursive_mutex> control(main_.ControlMutex);
  Phase(844112, 2321, [this] {
    if (SelfCheckDisabled.load()) return;
    Common& c = Cmn();
    if (c.SelfCheckSentTick.load() == 0 || c.SelfCheckSeenTick.load() == 0 ||
        ForwarderIndex.load() >= 1) {
      // Never seen by the fourth cycle: the check cannot work in this set-up.
      LogCheck(3, "EVENT,disable selfcheck", 19990);
      SelfCheckDisabled = true;
      return;
    }
    const uint64_t window = 3ull * EvaluationPeriod();
    // A reload that changed the period counts the window from the change: a check seen one
    // old (longer) period ago is not late by the new one.
    if (const uint32_t changed = Cfg().ServerstatvalChangeTick; changed != noticedChange_) {
      noticedChange_ = changed;
      inChangeWindow_ = changed != 0;
    }
    if (inChangeWindow_ && static_cast<uint64_t>(GetTick() - noticedChange_) > window) {
      inChangeWindow_ = false;
    }
    if (SeenWithin(window)) {
      SelfCheckFailures = 0;
      return;
    }
    if (inChangeWindow_) return;
    LogCheck(3, "WARNING,selfcheck warning. retry.", 19990);
    const uint32_t retrySent = GetTick();
    Send();
    plat::Sleep(kRetryWaitMs);
    // A stop that began meanwhile: nothing is rebuilt or restarted behind the teardown.
    if (main_.StopBegun()) return;
    // The retry counts once a router saw it: with a period of a second or two the wait alone
    // is longer than the window.
    if (SeenWithin(window) || SeenSince(retrySent)) return;

    const int failures = SelfCheckFailures.fetch_add(1) + 1;
    const uint32_t now = GetTick();
    const StringEx ages = StringEx(" (") + UIntToStringEx((now - c.SelfCheckSentTick.load()) / 1000u) +
                          " " + UIntToStringEx((now - c.SelfCheckSeenTick.load()) / 1000u) + ")";
    if (failures == 1) {
      LogCheck(1, StringEx("ERROR,selfcheck failure. reset.") + ages, 19991);
      main_.ResetAll();
    } else {
      LogCheck(1, StringEx("ERROR,selfcheck failure. restart.") + ages, 19991);
      Common::SelfRestart();
    }
  });
}

void SelfCheck::Stress(int count) {
  std::lock_guard<std::recursive_mutex> control(main_.ControlMutex);
  Phase(844116, 2440, [this, count] {
    LSocket* socket = MakeSocket(StressPort, StringEx("127.0.0.1"));
    if (!socket) return;
    const StringEx ip = Ip();
    const int port = Port();
    const StringEx text = Text(true);
    for (int i = 0; i < count; ++i) {
      if (i % 10000 == 0) {
        if (main_.StopBegun()) break;
        plat::Sleep(1);
      }
      if (i % 8888 == 0) main_.EvaluateServers();
      (void)socket->SendTo(ip, port, text);
    }
  });
}
