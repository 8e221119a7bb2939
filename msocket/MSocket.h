// The socket engine's records: the socket MSocket, the address MAddress, the receive block
// MSocketData with its read record TOVStruct, the engine threads' record TRecThreadData, the
// owner's per-connection record MData, the enumerations with their texts, the owner callback
// and the engine's process-wide values. Public: the admin console and the port forwards use
// MSocket, MData and the callback; the rest is for the engine (msocket/) and its tests.
//
// Ownership: sockets and groups live in shared_ptr. Make every socket with
// std::make_shared<MSocket>(...) (a socket not held by a shared_ptr cannot join a group). The
// group's lists hold references; a posted read holds one until its completion is handled, so a
// socket is never freed while a read is pending. "Deleting" a socket in the engine's sense is
// Finalize(): the destructor's steps, after which the mark is 0 (a logical flag) while the
// memory stays until the last reference goes.
//
// Threads: a socket is touched by its owner's thread, the workers, the accept/connect thread and
// its group thread at once. Numbers and flags read or written by several threads are atomics
// (relaxed; lost increments accepted). Address texts sit behind MAddress's own small lock.
// Receive blocks belong to one posted read at a time (BlocksLock guards the list itself).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/StringEx.h"
#include "platform/Socket.h"

class ListenerAdmission;
class MSocket;
class PendingConnections;
class MSocketData;
class MSocketGroup;
struct TRecThreadData;
namespace plat {
class CompletionPort;
class EventSelector;
class IoSocket;
}

// Validity mark of the engine's objects while they are alive; 0 after their end.
inline constexpr int32_t kMSocketMark = 73;

// ---------------------------------------------------------------------------------------------
// Enumerations. The state order is significant: FinalErr or any later state means finished;
// the same values are the callback's event codes (10 is also "data received").

enum ESocketState : int32_t {
  ssInvalid = 0,
  ssCtor = 1,
  ssInitBegin = 2,
  ssInitBegin2 = 3,
  ssBind = 4,
  ssInitDone = 5,
  ssListed = 6,
  ssConnecting = 7,
  ssConnected = 8,
  ssSend = 9,
  ssRecv = 10,
  ssSendRecv = 11,
  ssSendRecvErr = 12,
  ssConnectFailed = 13,
  ssTmpClose = 14,
  ssFinalErr = 15,
  ssClose = 16,
  ssWillDestroy = 17,
  ssOnDestroyListCloseNeeded = 18,
  ssOnDestroyList = 19,
  ssClose2 = 20,
  ssDestroy = 21,
  ssAfterDestroy = 22,
  ssRemovedFromDeleteList = 23,
  ssRemovedFromDeleteList2 = 24,
  ssDtor = 25,
};

enum ESocketType : int32_t {
  stUDP = 0,
  stTCPServer = 1,     // listening TCP socket
  stTCPClient = 2,     // outgoing TCP connection
  stTCPSrvClient = 3,  // connection accepted by a listener
};

enum ESocketGroupKind : int32_t {
  esg_other_tcp_server = 0,
  esg_other_tcp_client = 1,
  esg_other_udp = 2,
  esg_other_udp_server = 3,
  esg_other_udp_client = 4,
  esg_def_unknown = 5,  // use the socket's own kind; own kind 5 too: the group of kind 2
};

// "Invalid" ... "Dtor"; any other value "Unknown".
StringEx SocketStateText(int state);
// "UDP", "TCPServer", "TCPClient", "TCPSrvClient"; any other value "Unknown".
StringEx SocketTypeText(int type);
// "esg_other_tcp_server" ... "esg_def_unknown"; values outside 0..5 "esg_def_unknown". With a
// socket (mark 73) and kind 5: the text of the socket's own Kind.
StringEx SocketGroupKindText(int kind, const MSocket* socket = nullptr);
// The handle is not INVALID_SOCKET (-1).
bool IsValidSocket(plat::SocketHandle handle);
// TCPServer, TCPClient or TCPSrvClient.
inline bool IsTcpType(int type) {
  return type == stTCPServer || type == stTCPClient || type == stTCPSrvClient;
}

// ---------------------------------------------------------------------------------------------
// The owner callback: (owner, event, block). event: the socket's new state, or 10 with a filled
// block for received data (Length > 0). The block is never null; its Socket names the socket.
// Called synchronously on the thread that caused the event, not serialised; see MSocket::SetState.
using MSocketCallback = void (*)(void* owner, int event, MSocketData* block);

// ---------------------------------------------------------------------------------------------
// An IPv4 endpoint: port and dotted IP text. Embedded by value; any thread (the IP text sits
// behind a small lock, the numbers are atomics).
class MAddress {
 public:
  MAddress() = default;
  MAddress(const StringEx& ip, int port);
  // Copies IP and port (the mark of the new object is 73).
  MAddress(const MAddress& other);
  MAddress& operator=(const MAddress& other);
  // Mark 0, IP released.
  ~MAddress();

  // Port below 2 means "no port".
  std::atomic<int32_t> Port{0};
  std::atomic<int32_t> Mark{kMSocketMark};

  // A copy of the IP text (empty when none).
  StringEx IP() const;
  std::string IPString() const;
  void SetIP(const StringEx& ip);
  // Port 0 and empty IP.
  void Clear();
  // ip and port; with a port below 2 and a ':' in the text, the text before the first ':' is
  // the IP and up to 7 characters after it the port (0 when none).
  void Set(const StringEx& ip, int port);

  // Mark 73, port >= 2, IP 6..16 bytes with a '.', not "0.0.0.0"/"255.255.255.255", not
  // beginning with "0.", and accepted by the dotted-address parser.
  bool IsUsable() const;
  // Mark 73, port >= 2 and an IP text of at least 6 bytes (the send path's and the receive
  // blocks' "usable sender").
  bool IsSet() const;
  // Both marks 73, same port and same IP text.
  bool SameAs(const MAddress& other) const;
  // Copies IP and port from other only when both marks are 73, the two are different objects
  // and port or IP differ. True when it copied.
  bool CopyFrom(const MAddress& other);
  // The IPv4 address of the text (network order), or INADDR_NONE.
  uint32_t NetAddress() const;

  // "<ip>:<port>" (the port printed as 0 when below 2); "MAddressInvalid" with a bad mark.
  StringEx ToString() const;

 private:
  mutable std::mutex lock_;  // guards ip_
  std::string ip_;
};

// ---------------------------------------------------------------------------------------------
// The read record of one posted read (the completion port hands its pointer back).
class TOVStruct {
 public:
  static constexpr int kReadLength = 2372;

  // Block = block, mark 73, stage 0, then Reset(block).
  explicit TOVStruct(MSocketData* block);
  // Mark 0, stage 4.
  ~TOVStruct();
  TOVStruct(const TOVStruct&) = delete;
  TOVStruct& operator=(const TOVStruct&) = delete;

  // The system's overlapped words; zeroed by Reset (kept for the record's layout and logs).
  uint32_t Overlapped[5] = {0, 0, 0, 0, 0};
  std::atomic<int32_t> Mark{kMSocketMark};
  MSocketData* Block = nullptr;  // back pointer, not owned
  // Sender of a datagram, filled when the read completes; FromLength beside it.
  sockaddr_in From{};
  socklen_t FromLength = sizeof(sockaddr_in);
  // Buffer descriptor of the read: 2372 bytes of the block's Data (0/null without a block).
  struct BufferDesc {
    uint32_t len = 0;
    char* buf = nullptr;
  } Buffer;
  // 0 new, 1 posted, 3 handled by a worker, 4 destroyed.
  std::atomic<int32_t> Stage{0};

  // With a bad mark: "WARNING,invalid ovl on init" (level 2) and false. Else zeroes the
  // overlapped words, takes block (when given) as back pointer, points Buffer at its Data
  // (2372 bytes) and clears From. True.
  bool Reset(MSocketData* block = nullptr);
  // "TOVStruct <address>"
  StringEx Describe() const;
};

// ---------------------------------------------------------------------------------------------
// One receive block of a socket: reused read after read; owned by its socket.
class MSocketData {
 public:
  static constexpr int kBufferSize = 2560;

  // All fields cleared, Socket = socket; with a socket whose RemoteAddress is usable, that
  // address is copied into Sender.
  explicit MSocketData(MSocket* socket);
  // Mark 0, length 0, destroys the read record, frees Data.
  ~MSocketData();
  MSocketData(const MSocketData&) = delete;
  MSocketData& operator=(const MSocketData&) = delete;

  char* Data = nullptr;                 // Capacity bytes once prepared
  // Size of Data: kBufferSize, or kLargeCapacity while a forwarded stream brings full reads
  // (counted toward the bytes that forwarded connections hold, ForwardLimits). WantCapacity
  // (0: keep) is applied by the next PrepareRead, a large one only below their cap.
  static constexpr int kLargeCapacity = (64 << 10) + 1;
  int32_t Capacity = kBufferSize;
  int32_t WantCapacity = 0;
  // Bytes one read may fill: 2372 in the standard buffer, all but the last byte of a large one.
  int ReadLength() const {
    return Capacity > kBufferSize ? Capacity - 1 : TOVStruct::kReadLength;
  }
  std::atomic<int32_t> Length{0};       // bytes of the last completed read
  TRecThreadData* Worker = nullptr;     // engine thread handling the completion; not owned
  MSocket* Socket = nullptr;            // owning socket; not owned
  TOVStruct* Overlapped = nullptr;      // owned
  MAddress Sender;
  std::atomic<int32_t> Mark{kMSocketMark};
  std::atomic<uint32_t> Sequence{0};

  // Frees Data (made again by the next PrepareRead) and goes back to the standard size. The
  // block must not be in a posted read.
  void ReleaseBuffer();
  // Readies the block for the next read: Length 0, Data made on first use, the not-filled
  // sentinel (bytes 0..3 = 0, byte 1 = 'K', byte 2500 = 0), the read record made or reset with
  // stage 1, the socket's next ReadSequence taken. False (with "WARNING,invalid msockdata on
  // init") for a bad mark or on an exception.
  bool PrepareRead();
  // "MSocketData this: <address> addr:<Sender>, len:<Length>, seq: <Sequence> <Sender> " +
  // the socket's description (or the last socket error text); "MSocketDataErr" on failure.
  StringEx Describe() const;

  // The sender IP / port of a block: the block's Sender when set (IsSet), else the socket's
  // peer; empty / 0 for a bad block.
  static StringEx GetSourceIP(const MSocketData* block);
  static int GetSourcePort(const MSocketData* block);
  // "<source ip>:<source port>" for log lines.
  static StringEx LogText(const MSocketData* block);
};

// ---------------------------------------------------------------------------------------------
// The record of one engine thread (accept/connect thread or completion-port worker). Shared by
// the group's lists and the thread itself (shared_ptr), so it outlives both.
struct TRecThreadData {
  // Group = group, every other field 0; the live count + 1.
  explicit TRecThreadData(MSocketGroup* group);
  // The live count - 1.
  ~TRecThreadData();
  TRecThreadData(const TRecThreadData&) = delete;
  TRecThreadData& operator=(const TRecThreadData&) = delete;

  MSocketGroup* Group = nullptr;  // not owned; the thread holds the group alive
  std::atomic<uint32_t> ThreadId{0};
  std::atomic<int32_t> Step{0};
  std::shared_ptr<MSocket> ListenSocket;  // the socket an accept/connect thread serves
  std::atomic<int32_t> StallCount{0};
  std::atomic<uint32_t> StoppedTick{0};
  std::atomic<uint32_t> LastActiveTick{0};
  // Printable handle number of the thread (the group's thread object); 0 before it is made.
  std::atomic<int64_t> ThreadHandle{0};

  // Every field 0 (Group null, ListenSocket none).
  void Reset();
  // "TRecThreadData <ThreadId> this: <address> lastoop: <Step>" and, when StoppedTick is set,
  // " deleted <ms since StoppedTick>".
  StringEx Describe() const;
};

// ---------------------------------------------------------------------------------------------
// The owner's per-connection record, hung on MSocket::OwnerData. Made, used and freed by the
// owner (the admin console); the engine frees it only through the owner's OwnerDataDeleter.
class MData {
 public:
  MData() = default;
  ~MData() = default;
  MData(const MData&) = delete;
  MData& operator=(const MData&) = delete;

  uint32_t CreatedTick = 0;
  uint32_t LastTick = 0;
  StringEx Buffer;     // received, not yet processed
  StringEx Challenge;  // login challenge
  int32_t State = 0;   // owner's session state
  // The line being received passed the owner's line limit: its bytes are dropped up to its
  // end (the owner refuses it whole).
  bool LineTooLong = false;
};

// ---------------------------------------------------------------------------------------------
// One socket of the engine: TCP listener, outgoing TCP connection, accepted TCP connection or
// UDP socket. Always held by shared_ptr (see the top of this file).
class MSocket : public std::enable_shared_from_this<MSocket> {
 public:
  static constexpr int kPrebufferSize = 11024;
  static constexpr int kMaxBlocks = 1200;

  // All fields as their defaults (InitFields).
  MSocket();
  // As above, then Name = name; Kind = kind unless it is 5; Owner / Callback when not null.
  MSocket(int kind, MSocketCallback callback, void* owner, const StringEx& name);
  // Runs Finalize() when the engine has not (a socket whose Init failed before it entered its
  // group is released by its owner this way); then frees the memory.
  ~MSocket();
  MSocket(const MSocket&) = delete;
  MSocket& operator=(const MSocket&) = delete;

  // The destructor's steps (close, Destroy and Dtor requests, lists left, blocks freed, mark 0).
  // Called by the engine where the system deletes a socket; once (a second call does nothing).
  void Finalize();

  // ---- records and accessors ----
  // Next serial, StateTick and CreatedTick = now, every other field its default.
  void InitFields();
  // State FinalErr or later, or a bad mark.
  bool IsClosed() const;
  // Active when the mark is 73.
  bool IsActive() const;
  // Sets LocalAddress.Port before Init; false for a bad mark or a port below 1.
  bool SetLocalPort(int port);
  // LocalAddress for a TCPServer socket, else RemoteAddress; port 0 when unusable.
  StringEx GetPeerIP() const;
  int GetPeerPort() const;
  StringEx GetLocalIP() const;
  // An accepted connection: its listener's local port; else LocalAddress's (0 when below 2).
  int GetLocalPort() const;
  // "MSocket <Name> <Id>, this: <address> ..." (see the system's log format); "MSocketInvalid"
  // for a bad mark, "MSocketErr" when building fails.
  StringEx Describe() const;

  // ---- creation, options, binding ----
  // The bound local port (0 when below 2), or -1. kind 5 keeps Kind.
  int Init(int localPort, int kind, const StringEx& bindIp, int readsToPost, int bindTries);
  // Init(0, kind, "", 0, 1).
  int Init(int kind);
  int Create(MAddress& localAddress, int kind, int readsToPost, int bindTries);
  bool SetSocketOptions();
  int Bind(int tries);

  // ---- closing and destruction ----
  void Close(int reason);
  bool CloseByOwner(int reason, bool final, bool clearCallback, bool keep);
  void Destroy(int reason, bool clearCallback);
  void DestroyIntern(int reason, bool clearCallback);
  bool CloseIntern(int reason, bool final, bool clearCallback, bool keep);
  // which: 1 after a send error, 0 after a read error. True when it closed the socket.
  bool CheckErrors(int reason, int which);
  void SetInUse(bool hold);
  // 0: TCPServer and the udp-server group; 1: the other UDP groups; 2: TCP connections.
  int GetGroupClass() const;
  void SetReconnectCount(int limit);

  // ---- accept/connect table ----
  bool StartEventMonitor();
  void StopEventMonitor(int slotHint);
  // The one way an OS socket of a live socket is closed: out of the group's table first, then
  // one exchange of Handle, so it is closed once and never used by the table afterwards; then
  // shut down, its pending reads completed with 995, closed. Any thread.
  void CloseOsHandle();
  // A listening socket stops listening (shutdown of its receive side); its handle stays.
  void StopListening();

  // ---- connecting ----
  bool Connect(MAddress* target);
  bool connectB();
  bool ReinitForConnect();

  // ---- sending ----
  bool Send(const StringEx& text);
  bool Send(const char* data, int length);
  // ip null: the socket's RemoteAddress.
  bool SendTo(const StringEx* ip, int port, int length, const char* data);
  bool SendData(MAddress& destination, const char* data, int length);

  // ---- reading ----
  bool StartToRead();
  // block null: first reads. mode 1 first reads, 0 re-post, 2 recovery (two new reads).
  bool InitiateReceive(MSocketData* block, int limit, bool stopAtFirstFailure, int mode);
  MSocketData* GetFirstData();
  MSocketData* NewData();
  void RemoveData(MSocketData* block);
  // Number of blocks (under BlocksLock).
  int BlockCount() const;

  // ---- state and callback ----
  void SetState(int state, int location);
  void SetCallback(void* owner, MSocketCallback callback);

  // ---- receive hand-off ----
  bool DataReceived(MSocketData* block);

  // ---- fixed routes (the socket is an argument, as the callers hold it) ----
  static bool SetPortForward(MSocket* listener, int port, const StringEx& ip);
  static bool SetFixRouteText(MSocket* socket, const StringEx& ip, int port);
  static bool SetFixRoute(MSocket* socket, const MAddress& destination, const MAddress& source);
  static bool ClearFixRoute(MSocket* socket, bool freeAddresses);
  static void SendSourceHeader(MSocket* socket);

  // ---- end of a forwarded stream ----
  // The input of a routed connection ended (its peer shut down its sending side): nothing more
  // is read from it, and its route peer's sending side is shut down once the bytes already
  // queued toward it are out (the half-close passed on); a connection whose both ways ended
  // closes. False when the socket is not such a connection (the caller closes it as before).
  bool EndRouteInput();
  // Closes the socket once the bytes queued toward it are sent (bounded by the inactivity
  // time-out); nothing more is forwarded from it. At once when nothing is queued or it has no
  // completion-port registration.
  void CloseWhenSent(int reason);
  // Takes this accepted connection off its listener's pending list (its owner settled it, or
  // it closes); nothing when it is not listed.
  void LeavePending();
  // The owner vouches for this accepted connection (a login on it succeeded): its listener's
  // admission trusts its remote address from now on. Nothing without such an admission.
  void VouchForPeer();
  // Gives back the place among its address's forwarded connections that this accepted
  // connection holds (ForwardLimits); nothing when it holds none. Once its OS socket closes.
  void LeaveAddressPlace();

  // ---- fields, in the system's order ----
  StringEx Name;
  int32_t Id = 0;
  std::atomic<uint32_t> StateTick{0};
  std::atomic<int32_t> State{ssCtor};
  std::atomic<int32_t> Type{stUDP};
  std::atomic<plat::SocketHandle> Handle{plat::kInvalidSocket};
  std::shared_ptr<MSocket> Parent;        // listener of an accepted connection
  std::atomic<int32_t> Kind{esg_def_unknown};
  std::shared_ptr<MSocketGroup> Group;    // set by Create
  MAddress LocalAddress;
  MAddress RemoteAddress;
  sockaddr_in SysAddress{};               // family AF_INET; bind, connect and send-to form
  std::atomic<int32_t> RouteRole{0};      // 0 none, 1 accepted side, 2 forwarder side
  std::shared_ptr<MSocket> RoutePeer;     // guarded by RouteLock
  MAddress* RouteAddress = nullptr;       // owned; guarded by RouteLock
  StringEx ForwardIP;
  int32_t ForwardPort = 0;
  // Set on a listener before Init when its accepts must not share its group's limits (the
  // admin console beside the forward listeners): this admission takes their place.
  std::shared_ptr<ListenerAdmission> Admission;
  // Set on a listener before Init when its connections are capped until their owner settles
  // them (the admin console before a login); see PendingConnections.
  std::shared_ptr<PendingConnections> Pending;
  MData* OwnerData = nullptr;             // owned by the owner, never by the socket
  // The owner's way to free OwnerData when the socket is destroyed with it still set (a
  // stop ends delivery before the owner saw ssWillDestroy). Called from the destructor,
  // when no callback of the socket runs any more.
  void (*OwnerDataDeleter)(MData*) = nullptr;
  void* Owner = nullptr;                  // first callback argument; the socket by default
  char* Prebuffer = nullptr;              // owned; guarded by SendLock
  int32_t PrebufferLength = 0;            // guarded by SendLock
  // The receive blocks, made on first use; owned with its blocks; guarded by BlocksLock.
  std::unique_ptr<std::vector<MSocketData*>> Blocks;
  std::atomic<uint32_t> ReadSequence{0};
  std::atomic<int32_t> ReadsToPost{0};
  std::atomic<uint32_t> CloseTick{0};
  std::atomic<int32_t> Mark{kMSocketMark};
  std::atomic<int32_t> SendErrors{0};
  std::atomic<int32_t> ReadErrors{0};
  std::atomic<int32_t> ReconnectCount{0};
  std::atomic<uint8_t> InACList{0};
  // Orders entering and leaving the accept/connect table against the close of Handle.
  std::mutex AcLock;
  std::atomic<uint8_t> PortAssociated{0};
  std::atomic<int32_t> InUse{1};
  std::atomic<int32_t> ConnectPhase{0};
  std::atomic<MSocketCallback> Callback{nullptr};
  std::atomic<int32_t> ReconnectLimit{0};
  std::atomic<uint8_t> Active{0};
  std::atomic<uint32_t> CreatedTick{0};
  std::atomic<uint32_t> SendCount{0};
  std::atomic<uint32_t> ReceiveCount{0};
  std::atomic<uint32_t> PeriodReceivedBytes{0};
  std::atomic<uint32_t> LastWriteTick{0};
  std::atomic<uint32_t> LastReadTick{0};
  std::atomic<uint32_t> BlockedUntil{0};
  std::atomic<int32_t> FloodCount{0};
  MAddress FloodSender;

  // ---- Linux additions ----
  // The completion-port registration of the current OS socket (made by StartToRead; replaced
  // with a new OS socket). Guarded by IoLock.
  std::shared_ptr<plat::IoSocket> Io;
  mutable std::mutex IoLock;
  // Guards Blocks (the list, not the blocks' contents).
  mutable std::recursive_mutex BlocksLock;
  // Makes "source line, then prebuffer, then data" one step; guards Prebuffer.
  std::recursive_mutex SendLock;
  // Guards RoutePeer and RouteAddress.
  mutable std::recursive_mutex RouteLock;
  // Forwarded streams: the input ended (nothing more is forwarded), the sending side is shut
  // down after the queued bytes, and (outgoing side) the stream has begun: the source line and
  // held-back data went out, so the connection is never made again.
  std::atomic<uint8_t> InputEnded{0};
  std::atomic<uint8_t> OutputEnded{0};
  std::atomic<uint8_t> StreamOpen{0};
  // The read of the route peer parked until this outgoing side's stream begins; guarded by
  // SendLock.
  std::function<void()> StreamWaiter;
  // A limiter's block holds this TCP socket's read (the completed bytes wait in their block
  // until the block ends): reading pauses, the connection is not idle. Set and cleared by the
  // worker that holds the read; read by the time-outs.
  std::atomic<uint8_t> ReadPaused{0};
  // The connection was cut, not ended: its OS socket is closed with a reset (SO_LINGER 0), so
  // that the far end never takes the cut stream for a complete one.
  std::atomic<uint8_t> AbortiveClose{0};
  // This accepted connection holds a place among its remote address's forwarded connections
  // (ForwardLimits), given back by LeaveAddressPlace.
  std::atomic<uint8_t> HoldsAddressPlace{0};
  // A connection whose remote address already had one logged this minute: its EVENT lines
  // are left out (its warnings and errors are not). Set before the socket is first used; a
  // forwarder takes it from the connection it serves.
  std::atomic<uint8_t> QuietLog{0};

  // The peer of a fixed route, or null (a copy taken under RouteLock).
  std::shared_ptr<MSocket> GetRoutePeer() const;

 private:
  // Late events (17 and up) raised while a callback of this socket runs are queued here and
  // delivered by the thread whose callback ends last.
  std::mutex callbackLock_;
  int callbacksRunning_ = 0;             // guarded by callbackLock_
  std::deque<int> lateEvents_;           // guarded by callbackLock_
  std::atomic<bool> finalized_{false};

  // Calls the callback (when set) with Owner, the event and the block, counting the running
  // callbacks of this socket: a late event (17 and up) that arrives while one runs is queued and
  // delivered after the last running one returns, on that thread. The callers test
  // StopRequested / AppTerminating themselves.
  void DeliverEvent(int event, MSocketData* block);

  // ---- steps of InitiateReceive (MSocketRead.cpp) ----
  // What one InitiateReceive call posts with: held for the whole call.
  struct ReadPosting {
    std::shared_ptr<MSocketGroup> Group;
    std::shared_ptr<plat::CompletionPort> Port;  // null: no read can be posted
    std::shared_ptr<plat::IoSocket> Io;          // a copy taken under IoLock
    bool Udp = false;
    int Class = 0;  // GetGroupClass()
    int Limit = 0;  // attempts per block
    bool StopAtFirstFailure = false;
  };
  // The first reads of the socket (ReadsToPost, two in recovery mode 2), each on a new block.
  // True when any was posted.
  bool PostFirstReads(const ReadPosting& post, MSocketData* block, int mode);
  // Up to Limit attempts to post one read on b (first: a first read, its "read2" texts);
  // logs why none was posted. True when posted.
  bool PostReadAttempts(const ReadPosting& post, MSocketData* b, bool first, int readIndex);
  // Posts the read of b once: 0 or kErrIoPending when posted, else the error.
  int PostOneRead(const ReadPosting& post, MSocketData& b);
  // After failed attempt j: its lines, the retry policy and the back-off (b may become a new
  // block). False when no further attempt is made.
  bool RetryRead(const ReadPosting& post, int j, bool first, int readIndex, MSocketData*& b);

  // ---- steps of DataReceived (MSocketReceive.cpp) ----
  // The block's Sender from the address its read filled in (the peer's when that is unusable).
  void TakeSender(MSocketData* block);
  // Counts the block against the flood limit of its sender; over it, reading is blocked for a
  // second. True when the block is dropped (a datagram over the limit).
  bool FloodDropped(MSocketData* block);
  // Passes the block on to the route peer. True when it was sent; false when there is no
  // usable peer, or the peer closed or the send failed (the route is then taken down).
  bool ForwardToRoutePeer(MSocketData* block, int length);

  // ---- steps of SendData (MSocketSend.cpp) ----
  // What one SendData call read at its start and what its send step left.
  struct SendCall {
    int Type = stUDP;
    bool Tcp = false;
    bool DestinationSet = false;
    int Result = -1;           // bytes sent, or -1
    bool Prebuffered = false;  // held back in the prebuffer
    bool ConnectNeeded = false;
  };
  // The socket, the arguments and the state allow a send; else its WARNING (level 5) and false.
  bool SendAllowed(const MAddress& destination, const char* data, int length,
                   const SendCall& call);
  // The data would come back to this very socket: its WARNING and true (a SIP self-test
  // message is let through).
  bool SendsToItself(const char* data, int length);
  // With SendLock held by lock: one datagram to the destination (or the last one). False,
  // with the lock released and a WARNING, for a destination that does not parse.
  bool SendDatagramLocked(std::unique_lock<std::recursive_mutex>& lock, MAddress& destination,
                          const char* data, int length, SendCall& call);
  // With SendLock held by lock: holds the data until the connection is made. False when the
  // prebuffer would overflow: the lock is released and the socket closed.
  bool PrebufferLocked(std::unique_lock<std::recursive_mutex>& lock, const char* data,
                       int length, int nowState, SendCall& call);
  // With SendLock held: the held-back data, then this data (not after a lost chunk).
  void SendStreamLocked(const char* data, int length, SendCall& call);
  // After the lock: counts and state of a send that went out, or its error handling.
  bool SendDone(int result);

  // ---- steps of StartEventMonitor (ACThread.cpp) ----
  // The socket, its group g, its type and its state allow it into the table; else its ERROR
  // (level 3) and false.
  bool EventMonitorAllowed(const MSocketGroup* g, int32_t type);
  // With AcLock held: a listener listens, the handle is event-selected and put in g's table,
  // InACList set. The slot ACListAdd gave, or -1 after its ERROR.
  int EnterACListLocked(MSocketGroup& g, plat::EventSelector& selector, int32_t type);
  // With AcLock held: the listener's handle listens, with the system's backlog or a smaller
  // one; else its ERROR and false.
  bool ListenLocked(plat::SocketHandle fd);
  // g's accept/connect thread started unless it runs already. False when it cannot be made:
  // the socket leaves the table again (added: the slot it entered).
  bool StartACThread(MSocketGroup& g, int added);

  // ---- steps of connectB (MSocketConnect.cpp) ----
  // The socket, its address and its state allow a connect to start; else its ERROR (level 4)
  // and false.
  bool ConnectAllowed();
  // State Connecting, error counts cleared, the socket held, the group's connection counts.
  void BeginConnect(MSocketGroup& group);
  // A fresh OS socket after an earlier attempt (or a lost handle), and a valid handle. False
  // when there is none: the socket is closed.
  bool ConnectSocketReady();
  // SysAddress from RemoteAddress and the non-blocking connect issued under AcLock (the
  // accept/connect thread told of one under way): 0 or kErrWouldBlock, else the error.
  int IssueConnect(MSocketGroup& group);
  // A connect that could not be issued: its WARNING, the error counts, and the close when no
  // reconnect follows.
  void ConnectNotIssued(MSocketGroup& group);

  // ---- steps of Create (MSocketCreate.cpp) ----
  // Every failure of Create: the state asked for (when any) and the close with the reason.
  void CreateFailed(int reason, bool requestFinal);
  // The socket in the group that serves kind, its type and reads from the group. False after
  // CreateFailed: no group, the group stops, or it takes no more sockets.
  bool JoinKindGroup(int kind);
  // The OS socket of the type (a few attempts) with its options. False after CreateFailed.
  bool OpenCreated();
  // The bound socket starts by its type: a listener enters the accept/connect table, a UDP
  // socket reads, a TCP client waits for Connect. False after CreateFailed.
  bool StartCreated();
};

// ---------------------------------------------------------------------------------------------
// Process-wide values of the engine.

// Serial behind MSocket::Id (the last one given).
extern std::atomic<int32_t> SocketSerial;
// Live TRecThreadData records.
extern std::atomic<int32_t> LiveThreadRecords;
// Worker threads running in the process (all groups).
extern std::atomic<int32_t> RunningWorkerCount;
// Workers that passed their start checks ("msockworker<N>").
extern std::atomic<int32_t> WorkerSerial;
// Accept/connect threads started ("msocklistener<N>").
extern std::atomic<int32_t> ACThreadSerial;
// Group threads started ("socketgroup_<name><N>").
extern std::atomic<int32_t> GroupThreadSerial;

// Thread bodies of the engine's plain threads; the record is the thread's only argument.
// 0 after a normal end, 1 otherwise.
uint32_t ACThread(TRecThreadData* record);
uint32_t WorkerThread(TRecThreadData* record);

#ifdef QEN_TEST_BUILD
// Test seams of the workers (the product leaves them at 0 / null).
// Wait time-out in ms of the workers that start from now on; 0: the random 7000..10999 ms.
extern std::atomic<uint32_t> WorkerWaitMsForTests;
// Called by every worker right after each return from its wait, inside the pass's exception
// handlers (a test makes it throw to drive the exception count).
extern std::atomic<void (*)(TRecThreadData*)> WorkerPassHookForTests;
#endif
