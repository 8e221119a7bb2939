#include "udp/LSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "config/Config.h"
#include "foundation/Common.h"
#include "foundation/SourceLogLimiter.h"
#include "platform/Clock.h"
#include "platform/Ipv4.h"
#include "platform/Process.h"
#include "platform/Thread.h"
#include "udp/DatagramSink.h"
#include "udp/Packet.h"
#include "udp/PacketB.h"
#include "udp/SockReadThread.h"
#include "udp/SockSendThread.h"

std::atomic<bool> SocketLibraryStarted{false};
std::atomic<bool> FirstBlockedReadLogged{false};
std::atomic<uint32_t> OversizeDrops{0};
std::atomic<uint32_t> SendErrors{0};
#ifdef QEN_TEST_BUILD
std::atomic<void (*)()> SendNowPauseForTests{nullptr};
#endif
std::atomic<const std::atomic<LSocket*>*> MainSocketSlot{nullptr};
#ifdef QEN_TEST_BUILD
std::atomic<SendCaptureFn> SendCaptureForTests{nullptr};
#endif

namespace {

// How long Close waits for each of the socket's threads before it gives up on it.
constexpr uint32_t kJoinWaitMs = 15000;

constexpr int kReceiveBuffer = 50000000;
constexpr int kSendBuffer = kReceiveBuffer / 4;
constexpr int kTypeOfService = 0xB0;

bool LogOn(int level) { return level <= Cfg().loglevel && !StopRequested.load(); }

// Lines about datagrams too long to carry: one per source address per minute.
SourceLogLimiter OversizeLines;
// Lines about datagrams that found no router to take them: one per source address per minute.
SourceLogLimiter NoRouterLines;

// inet_addr: the address in network byte order, INADDR_NONE when the text does not parse.
uint32_t InetAddr(const StringEx& ip) {
  uint32_t host = 0;
  if (!plat::ParseIpv4(ip.View(), &host)) return INADDR_NONE;
  return htonl(host);
}

// A queued datagram as one entry of a sendmmsg run; false for one that SendOne would refuse
// without a line (empty, too long, no port, no address).
bool ToOutDatagram(const PacketB* e, plat::OutDatagram& out) {
  if (e == nullptr || e->length < 1 || e->length > LSocket::kMaxDatagram || e->port < 1 ||
      e->port > 65535 || e->ip.Length() < 4) {
    return false;
  }
  out.data = e->data;
  out.length = e->length;
  out.addr = InetAddr(e->ip);
  out.port = static_cast<uint16_t>(e->port);
  return true;
}

// Counts a sending thread in for its whole call, so that Close sees it or waits for it.
class DirectSend {
 public:
  explicit DirectSend(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
  ~DirectSend() { count_.fetch_sub(1, std::memory_order_release); }
  DirectSend(const DirectSend&) = delete;
  DirectSend& operator=(const DirectSend&) = delete;

 private:
  std::atomic<int>& count_;
};

// Raises an ordered state; a lower target never overwrites a higher state.
void RaiseState(std::atomic<LSocketState>& state, LSocketState target) {
  LSocketState cur = state.load();
  while (cur < target && !state.compare_exchange_weak(cur, target)) {
  }
}

enum class ReadState { Initial, Reading, Silent };

// Brackets the datagrams of one receive call for the sink installed when it began.
class SinkBatch {
 public:
  explicit SinkBatch(DatagramSink* sink) : sink_(sink) {
    if (sink_ != nullptr) sink_->BeginBatch();
  }
  ~SinkBatch() {
    if (sink_ != nullptr) sink_->EndBatch();
  }
  SinkBatch(const SinkBatch&) = delete;
  SinkBatch& operator=(const SinkBatch&) = delete;

 private:
  DatagramSink* const sink_;
};

}  // namespace

struct LSocket::ReceiveContext {
  Packet packet;  // reused for every datagram; the router copies it
  int failures = 0;
  ReadState readState = ReadState::Initial;  // for the verbose lines only
  int lastError = 0;                         // last socket error code the loop read
  DatagramSink::Scratch scratch;  // lent to the sink for each datagram
  const StringEx answerShort{"\r\n"};
  const StringEx answerLong{"  \r\n"};
  // One receive call takes up to kBatch datagrams that are already queued.
  static constexpr int kBatch = 16;
  // A batch of at least two but fewer than kBatch datagrams (more arrived while this thread
  // was waking: traffic is dense) is followed by a pause of kGatherMicros before the next
  // receive, so that the next call takes a batch again. Every wake-up of this thread, and of
  // the router it hands to, costs far more than the datagrams' own handling: the number of
  // wake-ups a second under dense traffic is about one per pause, whatever the rate. A single
  // datagram (sparse traffic) or a full batch (a backlog) goes on at once. The pause delays a
  // datagram by about a millisecond at most, nothing against SIP's timers (500 ms and up).
  static constexpr uint32_t kGatherMicros = 1000;
  char buffers[kBatch][kMaxDatagram];
  const char* data = nullptr;  // the datagram in hand: one of buffers
};

LSocket::LSocket(LSocketType t) : type(t) {}

LSocket::~LSocket() {
  Close();
  // Both threads have been joined by Close (or were kept alive on purpose when they did not
  // end in time), so the owners below free nothing that runs.
}

StringEx LSocket::TypeName() const {
  switch (type) {
    case LSocketType::MAIN: return StringEx("MAIN");
    case LSocketType::SRV: return StringEx("SRV");
    case LSocketType::CHECK: return StringEx("CHECK");
  }
  return StringEx("UNKNOWN");
}

StringEx LSocket::ObjInfo(int site) const {
  return StringEx("LSocket_") + TypeName() + "_" + bindIp + ":" + IntToStringEx(port) + "_" +
         IntToStringEx(site);
}

void LSocket::Log(int level, const StringEx& text, int site) const {
  if (!LogOn(level)) return;
  Common::Log(level, text + " [objinfo: " + ObjInfo(site) + "]");
}

void LSocket::LogException(int catchId, int line, const std::exception* e) const {
  if (e != nullptr) {
    Common::LogCatch(catchId, LastOp.load(), e->what(), "LSocket", line, ObjInfo(9999));
  } else {
    Common::LogExternCatch(catchId, LastOp.load(), ObjInfo(9998));
  }
}

// ---------------------------------------------------------------------------------------
// Binding

int LSocket::Listen(StringEx ip, int askedPort, int tries) {
  bool startingLibrary = false;
  try {
    // A socket of an earlier call is closed before the next attempt.
    if (sendOwned_ != nullptr) {
      StopSendThread();
      if (JoinSender()) retiredSenders_.push_back(std::move(sendOwned_));
    }
    CloseHandle();

    state.store(LSocketState::Binding);
    bindIp = ip;
    port = askedPort;

    if (!SocketLibraryStarted.load()) {
      // Nothing to start on this platform; the flag and the line mark the first bind.
      startingLibrary = true;
      SocketLibraryStarted.store(true);
      Log(5, StringEx("EVENT,socketlib started"), 1193);
      startingLibrary = false;
    }

    // Own addresses; the first local address fills an empty localip.
    StringEx first = Common::RefreshOwnAddresses();
    if (first.Length() > 5 && Common::IsValidIp(first)) Cfg().localip.SetIfEmpty(first.View());

    plat::SocketHandle s = plat::OpenUdpSocket();
    if (s == plat::kInvalidSocket) {
      Log(1, StringEx("ERROR,cannot create socket"), 1193);
      return 0;
    }
    sock.store(s);
    SetOptions();

    // Ports out of range fall back to 5060.
    if (port < 2 || port > 65535) port = 5060;
    if (bindIp.IsEmpty()) bindIp = Cfg().bindip.Get();
    bindAddr = bindIp.Length() >= 2 ? InetAddr(bindIp) : 0;

    const int firstPort = port;
    bool bound = false;
    for (int i = 0; i < tries; ++i) {
      if (plat::BindIpv4(s, bindAddr, static_cast<uint16_t>(port))) {
        bound = true;
        break;
      }
      if (tries > 1) {
        Log(2,
            StringEx("WARNING,cannot bind on ") + bindIp + ":" + IntToStringEx(port) +
                ". trying next...",
            1193);
      } else {
        Log(1, StringEx("ERROR,cannot bind on ") + bindIp + ":" + IntToStringEx(port) + ".", 1193);
      }
      port += 2;
      if (port < 2 || port > 63000) port = 888;
      if (i == 50) {
        // From the 52nd attempt on: all interfaces.
        bindIp.Clear();
        bindAddr = 0;
      }
      plat::Sleep(static_cast<uint32_t>(i));
    }
    if (!bound) {
      Log(1, StringEx("ERROR,cannot bind on ") + bindIp + ":" + IntToStringEx(firstPort), 1193);
      CloseHandle();
      return 0;
    }

    sendOwned_ = std::make_unique<SockSendThread>(this);
    Log(2, StringEx("EVENT,sock listening on ") + bindIp + ":" + IntToStringEx(port), 1393);
    state.store(LSocketState::Bound);
    // Published last: a producer that sees the thread finds the socket bound.
    sendThread.store(sendOwned_.get());
    return port;
  } catch (const std::exception& e) {
    LogException(startingLibrary ? 26031 : 3003, __LINE__, &e);
  } catch (...) {
    LogException(startingLibrary ? 26031 : 3003, __LINE__, nullptr);
  }
  return 0;
}

bool LSocket::SetOptions() {
  try {
    const plat::SocketHandle s = sock.load();
    if (Cfg().autoqoss && !plat::SetOptionInt(s, IPPROTO_IP, IP_TOS, kTypeOfService)) {
      Log(5, StringEx("WARNING, (udp) cannot set the TOS field"), 1090);
    }
    // Linux caps a buffer at its net.core limit without an error: what was granted is read
    // back, and a smaller buffer is named (a burst beyond it is dropped by the kernel unseen).
    const int received = plat::SetBufferSize(s, SO_RCVBUF, kReceiveBuffer);
    if (received < 0) {
      Log(5, StringEx("WARNING,cannot set the rec buff len"), 1089);
    } else if (received < kReceiveBuffer) {
      Log(5, StringEx("WARNING,the receive buffer is ") + IntToStringEx(received) + " bytes of " +
                 IntToStringEx(kReceiveBuffer) +
                 " asked: net.core.rmem_max caps it (raise that setting, or run with "
                 "CAP_NET_ADMIN)",
          1089);
    }
    const int sent = plat::SetBufferSize(s, SO_SNDBUF, kSendBuffer);
    if (sent < 0) {
      Log(5, StringEx("WARNING,cannot set the send buff len"), 1088);
    } else if (sent < kSendBuffer) {
      Log(5, StringEx("WARNING,the send buffer is ") + IntToStringEx(sent) + " bytes of " +
                 IntToStringEx(kSendBuffer) +
                 " asked: net.core.wmem_max caps it (raise that setting, or run with "
                 "CAP_NET_ADMIN)",
          1088);
    }
    // reusesockets is not applied to datagram sockets: the port search relies on a taken
    // port refusing the bind.
    const int timeout = Cfg().socktimeout;
    if (!plat::SetSendTimeout(s, timeout)) {
      Log(5, StringEx("WARNING,cannot set the send timeout"), 1091);
    }
    if (!plat::SetReceiveTimeout(s, timeout)) {
      Log(5, StringEx("WARNING,cannot set the recv timeout"), 1092);
    }
    // A server whose port is closed answers with ICMP port unreachable; Linux tells an
    // unconnected socket only when asked.
    if (type == LSocketType::SRV && !plat::EnableIcmpErrors(s)) {
      Log(5, StringEx("WARNING,cannot ask for ICMP errors"), 1093);
    }
    return true;
  } catch (const std::exception& e) {
    LogException(26121, __LINE__, &e);
  } catch (...) {
    LogException(26121, __LINE__, nullptr);
  }
  return false;
}

bool LSocket::StartReading() {
  if (readThread_ == nullptr) readThread_ = std::make_unique<SockReadThread>(this);
  return true;
}

// ---------------------------------------------------------------------------------------
// Sending

bool LSocket::SendTo(const StringEx& ip, int toPort, const StringEx& text) {
  try {
    SockSendThread* sender = sendThread.load();
    if (state.load() >= LSocketState::Terminating || sender == nullptr || toPort < 1 ||
        toPort > 65535 || text.IsEmpty()) {
      return false;
    }
    const int level = Cfg().loglevel;
    if (level >= 7 && (text.Length() > 6 || level >= 9)) {
      Log(7, StringEx("EVENT, send to ") + ip + ":" + IntToStringEx(toPort) + ":\r\n" + text,
          14501);
    }
#ifdef QEN_TEST_BUILD
    if (SendCaptureFn capture = SendCaptureForTests.load(std::memory_order_acquire)) {
      capture(*this, ip, toPort, text.data, text.Length());
      return true;
    }
#endif
    return sender->AddData(this, ip, text.Length(), text.data, toPort);
  } catch (const std::exception& e) {
    LogException(71977, __LINE__, &e);
  } catch (...) {
    LogException(71977, __LINE__, nullptr);
  }
  return false;
}

bool LSocket::SendBuffer(const StringEx& ip, int toPort, int length, const void* data) {
  try {
    SockSendThread* sender = sendThread.load();
    if (state.load() >= LSocketState::Terminating || sender == nullptr || toPort < 1 ||
        toPort > 65535 || data == nullptr || length < 1) {
      return false;
    }
    const int level = Cfg().loglevel;
    if (level >= 7 && (length > 6 || level >= 9)) {
      StringEx shown(static_cast<const char*>(data), length);
      Log(7, StringEx("EVENT, send to ") + ip + ":" + IntToStringEx(toPort) + ":\r\n" + shown,
          14501);
    }
#ifdef QEN_TEST_BUILD
    if (SendCaptureFn capture = SendCaptureForTests.load(std::memory_order_acquire)) {
      capture(*this, ip, toPort, static_cast<const char*>(data), length);
      return true;
    }
#endif
    return sender->AddData(this, ip, length, data, toPort);
  } catch (const std::exception& e) {
    LogException(71977, __LINE__, &e);
  } catch (...) {
    LogException(71977, __LINE__, nullptr);
  }
  return false;
}

bool LSocket::SendNow(const StringEx& ip, int toPort, int length, const void* data) {
  return SendOne(ip, toPort, length, data, false) == SendOutcome::Sent;
}

LSocket::SendOutcome LSocket::SendNowOrFull(const StringEx& ip, int toPort, int length,
                                            const void* data) {
  return SendOne(ip, toPort, length, data, true);
}

LSocket::SendOutcome LSocket::SendOne(const StringEx& ip, int toPort, int length, const void* data,
                                      bool dontWait) {
  // Counted in before the state is read: Close then either is seen here or waits for this
  // call before it closes the descriptor.
  const DirectSend entered(directSenders_);
  try {
    const LSocketState st = state.load();
    if (length < 1 || length > kMaxDatagram || toPort < 1 || toPort > 65535 || ip.Length() < 4 ||
        data == nullptr || (st != LSocketState::Bound && st != LSocketState::Reading)) {
      return SendOutcome::Failed;
    }
    const plat::SocketHandle fd = sock.load();
#ifdef QEN_TEST_BUILD
    if (void (*pause)() = SendNowPauseForTests.load()) pause();
#endif
    plat::IcmpErrorsMet icmp;
    const int sent = plat::SendDatagram(fd, data, length, InetAddr(ip),
                                        static_cast<uint16_t>(toPort), dontWait, &icmp);
    if (icmp.count > 0) ReportIcmpErrors(icmp.count, icmp.last);
    if (sent > 0) return SendOutcome::Sent;
    const int code = plat::LastSocketError();
    if (dontWait && sent == -1 && code == plat::kErrWouldBlock) return SendOutcome::Full;
    SendFailed(sent, code, ip, toPort);
    return SendOutcome::Failed;
  } catch (const std::exception& e) {
    LogException(3010, __LINE__, &e);
  } catch (...) {
    LogException(3010, __LINE__, nullptr);
  }
  return SendOutcome::Failed;
}

void LSocket::SendFailed(int result, int code, const StringEx& ip, int toPort) {
  SendErrors.fetch_add(1, std::memory_order_relaxed);
  const uint32_t failures = sendFailures_.fetch_add(1, std::memory_order_relaxed) + 1;
  const StringEx errText = Common::LastErrorText(code);
  if (Cfg().loglevel >= 8) {
    Log(8,
        StringEx(result == -1 ? "WARNING,sock send err a " : "WARNING,sock send err b ") +
            IntToStringEx(result) + " " + errText,
        result == -1 ? 5401 : 5402);
  }
  // A send buffer that stays full fails every datagram: one line a minute says so.
  const uint32_t now = plat::Tick();
  uint32_t last = sendFailureLogTick_.load(std::memory_order_relaxed);
  if ((sendFailureLogged_.load(std::memory_order_relaxed) && now - last < 60000u) || !LogOn(3) ||
      !sendFailureLogTick_.compare_exchange_strong(last, now)) {
    plat::SetLastSocketError(0);
    return;
  }
  sendFailureLogged_.store(true, std::memory_order_relaxed);
  sendFailures_.fetch_sub(failures, std::memory_order_relaxed);
  Log(3,
      StringEx("WARNING,cannot send to ") + ip + ":" + IntToStringEx(toPort) + ": " + errText +
          " (" + UIntToStringEx(failures) + " send errors on this socket since the last line)",
      5403);
  plat::SetLastSocketError(0);
}

void LSocket::SendNowBatch(PacketB* const* entries, int count) {
  try {
    const LSocketState st = state.load();
    if (st != LSocketState::Bound && st != LSocketState::Reading) return;
    constexpr int kChunk = 64;
    plat::OutDatagram out[kChunk];
    const PacketB* sent[kChunk];
    int n = 0;
    const auto flush = [&] {
      int done = 0;
      while (done < n) {
        plat::IcmpErrorsMet icmp;
        done += plat::SendDatagrams(sock.load(), out + done, n - done, &icmp);
        if (icmp.count > 0) ReportIcmpErrors(icmp.count, icmp.last);
        if (done < n) {
          // out[done] failed: reported as SendNow reports it, then the rest goes on, unless
          // the socket is going (a full send buffer fails each datagram only after
          // socktimeout: a stop must not wait for the whole batch).
          SendFailed(-1, plat::LastSocketError(), sent[done]->ip, sent[done]->port);
          ++done;
          if (state.load() >= LSocketState::Terminating) done = n;
        }
      }
      n = 0;
    };
    for (int i = 0; i < count; ++i) {
      const PacketB* e = entries[i];
      if (!ToOutDatagram(e, out[n])) continue;
      sent[n] = e;
      if (++n == kChunk) flush();
    }
    flush();
  } catch (const std::exception& e) {
    LogException(3010, __LINE__, &e);
  } catch (...) {
    LogException(3010, __LINE__, nullptr);
  }
}

int LSocket::SendRunNow(PacketB* const* entries, int count) {
  // Counted in before the state is read, as in SendOne.
  const DirectSend entered(directSenders_);
  try {
    const LSocketState st = state.load();
    if (st != LSocketState::Bound && st != LSocketState::Reading) return count;
    const plat::SocketHandle fd = sock.load();
#ifdef QEN_TEST_BUILD
    if (void (*pause)() = SendNowPauseForTests.load()) pause();
#endif
    constexpr int kChunk = 64;
    plat::OutDatagram out[kChunk];
    int index[kChunk];  // entry of each out[]
    int next = 0;
    while (next < count) {
      int n = 0;
      for (; next < count && n < kChunk; ++next) {
        // Refused as SendOne refuses it: without a line.
        if (!ToOutDatagram(entries[next], out[n])) continue;
        index[n++] = next;
      }
      int done = 0;
      while (done < n) {
        plat::IcmpErrorsMet icmp;
        done += plat::SendDatagrams(fd, out + done, n - done, &icmp, true);
        if (icmp.count > 0) ReportIcmpErrors(icmp.count, icmp.last);
        if (done < n) {
          const int code = plat::LastSocketError();
          if (code == plat::kErrWouldBlock) return index[done];
          const PacketB* failed = entries[index[done]];
          SendFailed(-1, code, failed->ip, failed->port);
          ++done;
        }
      }
    }
  } catch (const std::exception& e) {
    LogException(3010, __LINE__, &e);
  } catch (...) {
    LogException(3010, __LINE__, nullptr);
  }
  return count;
}

// ---------------------------------------------------------------------------------------
// Termination

void LSocket::StopSendThread() {
  if (SockSendThread* sender = sendThread.exchange(nullptr)) sender->Stop();
}

bool LSocket::JoinSender() {
  if (sendOwned_ == nullptr) return true;
  sendOwned_->Stop();
  if (sendOwned_->Join(kJoinWaitMs)) return true;
  // A thread that does not end is left running with its memory kept.
  (void)sendOwned_.release();
  return false;
}

bool LSocket::WaitForDirectSenders() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kJoinWaitMs);
  // A producer that enters now sees the closed state and leaves at once: the count drains.
  while (directSenders_.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

bool LSocket::JoinReader() {
  if (readThread_ == nullptr) return true;
  if (readThread_->Join(kJoinWaitMs)) return true;
  (void)readThread_.release();
  return false;
}

void LSocket::CloseHandle() {
  const plat::SocketHandle s = sock.exchange(plat::kInvalidSocket);
  if (s != plat::kInvalidSocket) plat::CloseSocket(s);
}

void LSocket::Terminate() {
  try {
    RaiseState(state, LSocketState::Terminating);
    if (stop.exchange(true)) return;
    Log(5, StringEx("EVENT,terminate socket ") + bindIp + ":" + IntToStringEx(port), 1395);
    StopSendThread();
  } catch (...) {
  }
}

void LSocket::Close() {
  try {
    if (state.exchange(LSocketState::Closed) == LSocketState::Closed) return;
    stop.store(true);
    Log(2, StringEx("EVENT,sock destroy"), 1393);
    StopSendThread();
    const plat::SocketHandle s = sock.load();
    // The shutdown wakes the receive thread out of its blocking receive; both threads end
    // before the descriptor is closed, so neither can touch a reused descriptor number.
    if (s != plat::kInvalidSocket) plat::ShutdownBoth(s);
    const bool readerEnded = JoinReader();
    const bool senderEnded = JoinSender();
    const bool producersLeft = WaitForDirectSenders();
    if (readerEnded && senderEnded && producersLeft) {
      CloseHandle();
    } else {
      // A thread that did not end or leave may still use the descriptor: it is kept open.
      sock.store(plat::kInvalidSocket);
    }
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------------------
// Receiving

int LSocket::ReceiveLoop() {
  try {
    LSocketState expected = LSocketState::Bound;
    if (!state.compare_exchange_strong(expected, LSocketState::Reading) &&
        expected != LSocketState::Reading) {
      return 0;
    }
    receiving_.store(true);
    struct Running {
      std::atomic<bool>& flag;
      ~Running() { flag.store(false); }
    } running{receiving_};
    plat::SetLastSocketError(0);
    ReceiveContext ctx;
    ctx.readState = Cfg().loglevel < 7 ? ReadState::Reading : ReadState::Initial;

    char* bufs[ReceiveContext::kBatch];
    for (int i = 0; i < ReceiveContext::kBatch; ++i) bufs[i] = ctx.buffers[i];
    int lengths[ReceiveContext::kBatch];
    uint32_t froms[ReceiveContext::kBatch];
    uint16_t fromPorts[ReceiveContext::kBatch];
    bool leave = false;
    int lastGot = 0;
    while (!leave) {
      if (state.load() >= LSocketState::Terminating || StopRequested.load()) break;
      if (lastGot >= 2 && lastGot < ReceiveContext::kBatch) {
        plat::SleepMicros(ReceiveContext::kGatherMicros);
      }
      // Several datagrams per system call when they queue up; each is then handled as if
      // received alone.
      const int got = plat::ReceiveDatagrams(sock.load(), bufs, kMaxDatagram,
                                             ReceiveContext::kBatch, lengths, froms, fromPorts);
      lastGot = got;
      // The batch's datagrams for one router wake it once, at the end.
      SinkBatch batch(ReceiveSink.load(std::memory_order_acquire));
      for (int i = 0; i < (got < 1 ? 1 : got); ++i) {
        if (state.load() >= LSocketState::Terminating || StopRequested.load()) {
          leave = true;
          break;
        }
        const int n = got < 1 ? got : lengths[i];
        try {
          if (n > kMaxDatagram) {
            // Did not fit: the kernel kept only its head. Counted and reported, never routed.
            OversizeDatagram(n, froms[i], fromPorts[i]);
          } else if (n < 1) {
            if (n == -1 && type == LSocketType::SRV &&
                plat::IsIcmpErrorCode(plat::LastSocketError())) {
              IcmpErrorReceived();
            }
            const bool quiet = n == -1 && plat::LastSocketError() == plat::kErrTimedOut;
            FailedReceive(ctx, n);
            // The socket has been quiet for its receive time-out: what a busy spell left on
            // this thread's string pool goes back.
            if (quiet && ReleaseIdleStringPool()) plat::ReleaseFreeHeap();
          } else {
            ctx.data = ctx.buffers[i];
            ReceivedDatagram(ctx, n, froms[i], fromPorts[i]);
          }
        } catch (const std::exception& e) {
          LogException(120, __LINE__, &e);
          plat::Sleep(1);
        } catch (...) {
          LogException(120, __LINE__, nullptr);
          plat::Sleep(1);
        }
      }
    }

    Log(5, StringEx("EVENT,sock read thread terminating"), 1795);
    if (Cfg().quickstop < 2) {
      for (int i = 0; i < 1000 && !AppTerminating.load() && !stop.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return 1;
  } catch (const std::exception& e) {
    LogException(3001, __LINE__, &e);
  } catch (...) {
    LogException(3001, __LINE__, nullptr);
  }
  return 0;
}

void LSocket::IcmpErrorReceived() {
  plat::IcmpError last;
  const int errors = plat::DrainIcmpErrors(sock.load(), &last);
  // An empty queue: a send met the same errors and took them with their addresses, and that
  // send reports them; a line without an address would take their place for a minute.
  if (errors > 0) ReportIcmpErrors(errors, last);
}

void LSocket::ReportIcmpErrors(int errors, const plat::IcmpError& last) {
  std::lock_guard<std::mutex> lock(icmpMutex_);
  icmpErrors_ += static_cast<uint32_t>(errors);
  const uint32_t now = plat::Tick();
  if (icmpLogged_ && now - icmpLogTick_ < 60000u) return;
  if (!LogOn(2)) return;
  icmpLogged_ = true;
  icmpLogTick_ = now;
  const StringEx what = last.type == 3 && last.code == 3
                            ? StringEx("port unreachable")
                            : StringEx("error type ") + IntToStringEx(last.type) + " code " +
                                  IntToStringEx(last.code);
  Log(2,
      StringEx("WARNING,ICMP ") + what + " for " +
          std::string_view(plat::Ipv4ToText(ntohl(last.dest))) + ":" +
          IntToStringEx(last.destPort) + " on server socket " + bindIp + ":" +
          IntToStringEx(port) + " (" + UIntToStringEx(icmpErrors_) +
          " ICMP errors since the last line)",
      5310);
  icmpErrors_ = 0;
}

void LSocket::FailedReceive(ReceiveContext& ctx, int result) {
  ++ctx.failures;
  if (Cfg().loglevel >= 8) {
    const int code = plat::LastSocketError();
    ctx.lastError = code;
    StringEx errText = Common::LastErrorText(code);
    if (result == -1 && code == plat::kErrTimedOut) {
      if (ctx.readState != ReadState::Silent) {
        Log(8,
            StringEx("EVENT, no sock read for ") + IntToStringEx(Cfg().socktimeout) + " msec. " +
                IntToStringEx(result) + " " + errText,
            5305);
        ctx.readState = ReadState::Silent;
      }
    } else if (result == 0) {
      ctx.readState = ReadState::Silent;
      Log(8, StringEx("EVENT, socket closed. ") + IntToStringEx(result) + " " + errText, 5306);
    } else {
      Log(8, StringEx("WARNING,sock read err ") + IntToStringEx(result) + " " + errText, 5307);
    }
    plat::SetLastSocketError(0);
  }
  if (ctx.failures > 3000) {
    ctx.failures = 0;
    ctx.readState = ReadState::Silent;
    StringEx errText;
    if (ctx.lastError != 0) errText = Common::LastErrorText(ctx.lastError);
    StringEx line;
    switch (type) {
      case LSocketType::MAIN:
        line = StringEx("WARNING,no any packets received from clients ");
        break;
      case LSocketType::SRV:
        line = StringEx("EVENT,WARN no any packets received from this server ");
        break;
      default:
        line = StringEx("EVENT,WARN no any packets received on this socket ");
        break;
    }
    Log(2, line + IntToStringEx(result) + " " + errText, 5308);
    plat::Sleep(1);
  }
}

void LSocket::OversizeDatagram(int length, uint32_t from, uint16_t fromPort) {
  const std::string ipText = plat::Ipv4ToText(ntohl(from));
  Config& cfg = Cfg();
  // The hot-blocked address stays silent.
  if (!cfg.blockip.IsEmpty() && cfg.blockip.Equals(std::string_view(ipText))) return;
  OversizeDrops.fetch_add(1, std::memory_order_relaxed);
  uint32_t skipped = 0;
  if (LogOn(3) && OversizeLines.Allow(ipText, plat::Tick(), &skipped)) {
    Log(3,
        StringEx("WARNING, datagram of ") + IntToStringEx(length) + " bytes from " +
            std::string_view(ipText) + ":" + IntToStringEx(fromPort) +
            " dropped: longer than " + IntToStringEx(kMaxDatagram) + " bytes" +
            SourceLogLimiter::SkippedText(skipped),
        5309);
  }
}

void LSocket::ReceivedDatagram(ReceiveContext& ctx, int length, uint32_t from,
                               uint16_t fromPort) {
  Common& common = Cmn();
  Config& cfg = Cfg();
  Packet& p = ctx.packet;
  if (ctx.failures > 100) ctx.failures = 0;
  if (ctx.readState != ReadState::Reading && cfg.loglevel >= 8) {
    ctx.readState = ReadState::Reading;
    Log(8, StringEx("EVENT, sock (re)start to read ") + IntToStringEx(length), 5305);
  }

  const std::string ipText = plat::Ipv4ToText(ntohl(from));
  p.ip = std::string_view(ipText);

  // The hot-blocked address: neither counted nor answered.
  if (!cfg.blockip.IsEmpty() && cfg.blockip.Equals(p.ip)) {
    if (!FirstBlockedReadLogged.exchange(true)) {
      Log(1,
          StringEx("WARNING, sock read blocked ") + IntToStringEx(length) + " from " + p.ip + ":" +
              IntToStringEx(fromPort),
          5365);
    } else if (cfg.loglevel >= 9) {
      Log(9,
          StringEx("EVENT, sock read blocked ") + IntToStringEx(length) + " from " + p.ip + ":" +
              IntToStringEx(fromPort),
          5365);
    }
    return;
  }

  p.port = fromPort;
  p.socket = this;
  p.text.Assign(ctx.data, length);
  p.sideHint = -1;
  if (cfg.loglevel >= 9) {
    Log(9,
        StringEx("EVENT, sock read ") + IntToStringEx(length) + " from " + p.ip + ":" +
            IntToStringEx(fromPort),
        5375);
  }

  Common::CountPacket();
  common.BytesLastGlobal.fetch_add(static_cast<uint32_t>(length) + 28u, std::memory_order_relaxed);
  common.BytesAllGlobal.fetch_add(static_cast<uint32_t>(length) + 28u, std::memory_order_relaxed);

  if (fromPort == 0 || p.ip.Length() <= 4) return;
  if (type == LSocketType::CHECK) return;

  DatagramSink* sink = ReceiveSink.load(std::memory_order_acquire);
  if (sink != nullptr && !sink->Accepting()) {
    if (length >= 15 && sink->Hold(*this, p)) return;
    // A reset that ended between the two questions (its routers started, its holding over):
    // the datagram is taken as any other.
    if (!sink->Accepting()) sink = nullptr;
  }
  if (sink == nullptr) {
    uint32_t skipped = 0;
    if (plat::Tick() - common.StartTick.load() > 5000u && LogOn(5) &&
        NoRouterLines.Allow(p.ip.View(), plat::Tick(), &skipped)) {
      Log(5, StringEx("WARNING,no lmthread on recv") + SourceLogLimiter::SkippedText(skipped), 6001);
    }
    return;
  }

  // Short datagrams never reach the sink; on the main socket some are keep-alives.
  if (length < 15) {
    if (type == LSocketType::MAIN) {
      if (length == 4 && std::memcmp(ctx.data, "\r\n\r\n", 4) == 0) {
        SendTo(p.ip, fromPort, ctx.answerShort);
      } else if ((length == 3 && std::memcmp(ctx.data, " \r\n", 3) == 0) ||
                 (length == 2 && std::memcmp(ctx.data, "\r\n", 2) == 0)) {
        SendTo(p.ip, fromPort, ctx.answerLong);
      } else if (cfg.loglevel >= 6) {
        Log(6,
            StringEx("EVENT, packet length is ") + IntToStringEx(length) + " from " + p.ip + ":" +
                IntToStringEx(fromPort),
            7402);
      }
    }
    return;
  }

  sink->Take(*this, p, ctx.scratch);
}
