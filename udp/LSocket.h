// LSocket: the system's UDP endpoint for SIP traffic (main socket, one per upstream server,
// self-check socket). One IPv4 datagram socket with one send thread (made by a successful
// Listen) and, after StartReading, one receive thread that hands datagrams to the installed
// DatagramSink (udp/DatagramSink.h). Public to every subsystem.
//
// Threads: Listen, StartReading, Terminate, Close and the destructor run on the owner's
// thread. SendTo and SendBuffer may be called from any thread; SendNow runs on the socket's
// send thread; ReceiveLoop on its receive thread. The socket owns both threads and joins
// them in Close (bounded), so nothing they use is freed under them.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/StringEx.h"
#include "platform/Socket.h"

class PacketB;
class SockSendThread;
class SockReadThread;

enum class LSocketType : uint32_t { MAIN = 0, SRV = 1, CHECK = 2 };

// Ordered: code asks whether a state is below or at least a value.
enum class LSocketState : int {
  Created = 0,
  Binding = 10,
  Bound = 20,
  Reading = 30,
  Terminating = 40,
  Closed = 50,
};

class LSocket {
 public:
  static constexpr int kMaxDatagram = 2500;  // longest datagram sent or received

  explicit LSocket(LSocketType type);
  // Close, then frees the rest.
  ~LSocket();
  LSocket(const LSocket&) = delete;
  LSocket& operator=(const LSocket&) = delete;

  // Binds ip:port with up to `tries` attempts (port +2 per failure; a port below 2 or above
  // 65,535 becomes 5060); the bound port, or 0. Owner thread. A failed call closes its system
  // socket; the caller may call it again.
  int Listen(StringEx ip, int port, int tries);
  // Socket options (type of service, buffers, time-outs); true. Called by Listen.
  bool SetOptions();
  // Creates the receive thread when there is none; true.
  bool StartReading();

  // Queue one datagram for ip:port (1..65,535) on the send thread; false when refused or
  // dropped. Any thread.
  bool SendTo(const StringEx& ip, int port, const StringEx& text);
  bool SendBuffer(const StringEx& ip, int port, int length, const void* data);
  // Sends one datagram at once, waiting for room in the send buffer up to socktimeout
  // (SO_SNDTIMEO). The send thread. A failure is counted in SendErrors and logged. Close does
  // not close the descriptor while any thread is inside.
  bool SendNow(const StringEx& ip, int port, int length, const void* data);
  enum class SendOutcome { Sent, Full, Failed };
  // SendNow without waiting: Full (nothing sent, nothing counted) when the send buffer has no
  // room, so that the caller queues the datagram for the send thread instead. A producer
  // whose datagram finds the send queue empty and no batch in hand (SockSendThread::AddData):
  // it never blocks.
  SendOutcome SendNowOrFull(const StringEx& ip, int port, int length, const void* data);
  // Sends the entries' datagrams at once, in order, each checked and its failure logged as
  // SendNow does, with as few system calls as possible. Send thread only.
  void SendNowBatch(PacketB* const* entries, int count);
  // SendNowBatch without waiting, for a producer's run (SockSendThread::AddRun): the entries
  // go out in order with as few system calls as possible, each failure counted and logged as
  // SendNow does; returns the index of the first entry that found the send buffer full
  // (nothing of it or after it sent), or count. A socket not bound or terminating sends
  // nothing and returns count. Any thread; Close waits for it as for SendNow.
  int SendRunNow(PacketB* const* entries, int count);

  // State Terminating, stops the send thread; the system socket stays open.
  void Terminate();
  // State Closed: wakes and joins both threads and waits for the producers inside SendNow
  // (bounded), then closes the system socket. A thread that did not leave in time keeps the
  // descriptor open (never closed, so its number is never reused under it).
  void Close();

  bool IsValid() const { return sock.load(std::memory_order_relaxed) != plat::kInvalidSocket; }
  // Bound, not terminated, and its receive loop runs: what arrives is read. Any thread.
  bool Receiving() const {
    return receiving_.load() && state.load() == LSocketState::Reading && IsValid();
  }
  StringEx TypeName() const;
  // "LSocket_<TYPE>_<bindIp>:<port>_<site>"
  StringEx ObjInfo(int site) const;

  // The receive loop. Receive thread only. 1 after a normal end, 0 when not entered or
  // ended by an exception.
  int ReceiveLoop();

  // Logs "<text> [objinfo: <ObjInfo(site)>]" at level when loglevel lets it through and no
  // stop has begun. Any thread (the sink logs its lines about a datagram here).
  void Log(int level, const StringEx& text, int site) const;

  // Fields. No lock guards them: the owner writes, the threads read.
  std::atomic<plat::SocketHandle> sock{plat::kInvalidSocket};
  // The running send thread for producers; null before Listen and after Terminate/Close.
  // Not owning: the socket keeps the object until it has been joined.
  std::atomic<SockSendThread*> sendThread{nullptr};
  uint32_t bindAddr = 0;  // address bound, network byte order; 0 = all interfaces
  const LSocketType type;
  std::atomic<LSocketState> state{LSocketState::Created};
  StringEx bindIp;  // address text to bind (shorter than 2 bytes: all interfaces); Listen only
  int port = 0;     // asked for; after a successful Listen the bound port; Listen only
  std::atomic<bool> stop{false};  // set by Terminate and Close

 private:
  struct ReceiveContext;  // the receive loop's reusable state

  void LogException(int catchId, int line, const std::exception* e) const;
  void CloseHandle();
  void StopSendThread();
  // Wait (bounded) for a thread to end; one that does not end is kept, never freed. False
  // then.
  bool JoinSender();
  bool JoinReader();
  // Waits (bounded) until no thread is inside SendNow; false when one still is.
  bool WaitForDirectSenders();
  SendOutcome SendOne(const StringEx& ip, int port, int length, const void* data, bool dontWait);
  // A datagram that could not be sent (result of the send, socket error code): counted in
  // SendErrors, logged at level 8 as specified and, at most once a minute per socket, as a
  // WARNING with the count. Any sending thread.
  void SendFailed(int result, int code, const StringEx& ip, int port);
  void FailedReceive(ReceiveContext& ctx, int result);
  // A receive that failed with an ICMP error (server sockets report them): empties the error
  // queue and reports what it held (ReportIcmpErrors). Receive thread.
  void IcmpErrorReceived();
  // `errors` ICMP errors, the last `last`: counted, and logged as "WARNING,ICMP ..." at most
  // once a minute per socket. The receive thread, and any sending thread whose send met them
  // first (plat::IcmpErrorsMet).
  void ReportIcmpErrors(int errors, const plat::IcmpError& last);
  void ReceivedDatagram(ReceiveContext& ctx, int length, uint32_t from, uint16_t fromPort);
  // A datagram longer than kMaxDatagram: counted (OversizeDrops) and logged at level 3, at
  // most once per source address and minute.
  void OversizeDatagram(int length, uint32_t from, uint16_t fromPort);

  std::unique_ptr<SockSendThread> sendOwned_;  // owns *sendThread until this socket goes
  // Send threads of earlier successful Listen calls: ended, kept for late producers.
  std::vector<std::unique_ptr<SockSendThread>> retiredSenders_;
  std::unique_ptr<SockReadThread> readThread_;
  // The receive loop runs (from its start to its end, whichever way it ends).
  std::atomic<bool> receiving_{false};
  // ICMP errors since the last line about them, and the tick of that line; under icmpMutex_
  // (the receive thread and the sending threads report them).
  std::mutex icmpMutex_;
  uint32_t icmpErrors_ = 0;
  uint32_t icmpLogTick_ = 0;
  bool icmpLogged_ = false;
  // Threads inside SendNow, which any producer may enter. Atomic, sequentially consistent
  // against the state: SendNow counts itself in before it reads the state, Close changes the
  // state before it reads the count, so one of the two always sees the other.
  std::atomic<int> directSenders_{0};
  // Send failures since the last WARNING about them, and that line's tick (atomics, relaxed:
  // any sending thread; a lost count only shifts the next line's figure).
  std::atomic<uint32_t> sendFailures_{0};
  std::atomic<uint32_t> sendFailureLogTick_{0};
  std::atomic<bool> sendFailureLogged_{false};
};

// Set by the first Listen of the process (the line "EVENT,socketlib started"); never cleared.
extern std::atomic<bool> SocketLibraryStarted;
// Set when the first datagram from the hot-blocked address was reported; never cleared
// (tests may reset it).
extern std::atomic<bool> FirstBlockedReadLogged;
// Where the running main thread keeps its main socket (LMThread::MainSocket), for code below
// the control plane that sends from it without having been given it (a server without a
// socket of its own); null while no main-thread object exists. Set by the main-thread object
// when it is made, cleared when it goes; any thread reads it. Whether a main thread runs is
// CurrentMainThread (foundation/Common.h).
extern std::atomic<const std::atomic<LSocket*>*> MainSocketSlot;
// Datagrams that a socket could not send (the send call failed, a full send buffer past
// socktimeout included). Atomic, relaxed; "info" prints and restarts it.
extern std::atomic<uint32_t> SendErrors;
// Datagrams dropped for their size: received longer than LSocket::kMaxDatagram, or grown past
// it by the balancer's own lines before sending. Atomic, relaxed; "info" prints and restarts it.
extern std::atomic<uint32_t> OversizeDrops;
#ifdef QEN_TEST_BUILD
// Test seam: called inside SendNow and SendRunNow between reading the descriptor and sending
// on it, so that a test can hold a producer there while another thread closes the socket.
extern std::atomic<void (*)()> SendNowPauseForTests;
// Test seam: while set, SendTo and SendBuffer hand every datagram they accept (the checks of
// state, port and text passed) to this function on the caller's thread instead of the send
// queue; nothing reaches the system socket. Set and cleared while no datagram is being sent.
using SendCaptureFn = void (*)(const LSocket& socket, const StringEx& ip, int port,
                               const char* data, int length);
extern std::atomic<SendCaptureFn> SendCaptureForTests;
#endif
