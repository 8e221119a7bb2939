// The socket engine's records: addresses, receive blocks, read records, thread records, the
// socket's constructors and accessors, the enumeration texts and the process-wide values.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <exception>

#include "config/Config.h"
#include "foundation/Common.h"
#include "msocket/ForwardLimits.h"
#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"
#include "msocket/SockLog.h"
#include "platform/Clock.h"
#include "platform/Ipv4.h"

using socklog::Num;

// Each constructed socket takes its Id from here in InitFields as fetch_add(1) + 1, so the first
// socket gets Id 1 and Ids are not reused while the process runs.
std::atomic<int32_t> SocketSerial{0};
// Rises in the TRecThreadData constructor and falls in its destructor, so it counts the thread
// records alive at the moment; TRecThreadData::Reset leaves it unchanged.
std::atomic<int32_t> LiveThreadRecords{0};
std::atomic<int32_t> RunningWorkerCount{0};
std::atomic<int32_t> WorkerSerial{0};
std::atomic<int32_t> ACThreadSerial{0};
std::atomic<int32_t> GroupThreadSerial{0};

namespace {

// Indexed directly by the state value in SocketStateText, so the order of these texts must follow
// the order of the state enumeration; an enumerator added in the middle would shift every later
// text.
constexpr const char* kStateTexts[] = {
    "Invalid",       "Ctor",          "InitBegin",     "InitBegin2",
    "Bind",          "InitDone",      "Listed",        "Connecting",
    "Connected",     "Send",          "Recv",          "SendRecv",
    "SendRecvErr",   "ConnectFailed", "TmpClose",      "FinalErr",
    "Close",         "WillDestroy",   "OnDestroyListCloseNeeded",
    "OnDestroyList", "Close2",        "Destroy",       "AfterDestroy",
    "RemovedFromDeleteList",          "RemovedFromDeleteList2",
    "Dtor"};
// Indexed by the socket type value; SocketTypeText refuses anything past stTCPSrvClient before
// reading it.
constexpr const char* kTypeTexts[] = {"UDP", "TCPServer", "TCPClient", "TCPSrvClient"};
// Indexed by group kind; esg_def_unknown is the last entry and serves as the fallback for any
// value out of range.
constexpr const char* kKindTexts[] = {"esg_other_tcp_server", "esg_other_tcp_client",
                                      "esg_other_udp",        "esg_other_udp_server",
                                      "esg_other_udp_client", "esg_def_unknown"};

// Writes the object's address as an integer through Num, so log lines can tell two objects with
// the same contents apart.
StringEx Addr(const void* p) { return Num(static_cast<int64_t>(reinterpret_cast<uintptr_t>(p))); }

}  // namespace

StringEx SocketStateText(int state) {
  // Negative or too-large values give "Unknown" instead of reading outside the table.
  if (state < 0 || state > ssDtor) return "Unknown";
  return kStateTexts[state];
}

StringEx SocketTypeText(int type) {
  if (type < 0 || type > stTCPSrvClient) return "Unknown";
  return kTypeTexts[type];
}

StringEx SocketGroupKindText(int kind, const MSocket* socket) {
  // An unknown kind is replaced by the socket's own Kind, but only when the socket pointer still
  // carries the valid mark.
  if (kind == esg_def_unknown && socket != nullptr && socket->Mark.load() == kMSocketMark) {
    kind = socket->Kind.load();
  }
  // Clamps whatever is left, including a bad Kind read from the socket, so the table is never
  // indexed out of range.
  if (kind < 0 || kind > esg_def_unknown) kind = esg_def_unknown;
  return kKindTexts[kind];
}

bool IsValidSocket(plat::SocketHandle handle) { return handle != plat::kInvalidSocket; }

// ---------------------------------------------------------------------------------------------
// MAddress

MAddress::MAddress(const StringEx& ip, int port) { Set(ip, port); }

// Only the source's lock is taken; the new object cannot be seen by another thread yet.
MAddress::MAddress(const MAddress& other) {
  std::lock_guard<std::mutex> g(other.lock_);
  ip_ = other.ip_;
  Port.store(other.Port.load());
}

// The source IP is copied under the source's lock first and stored under this object's lock
// afterwards, so the two locks are never held together and assignments in opposite directions
// cannot deadlock.
MAddress& MAddress::operator=(const MAddress& other) {
  if (this == &other) return *this;
  std::string ip = other.IPString();
  Port.store(other.Port.load());
  std::lock_guard<std::mutex> g(lock_);
  ip_ = std::move(ip);
  return *this;
}

// Zeroing Mark makes every later Mark check treat this address as invalid.
MAddress::~MAddress() {
  Mark.store(0);
  std::lock_guard<std::mutex> g(lock_);
  ip_.clear();
}

StringEx MAddress::IP() const {
  std::lock_guard<std::mutex> g(lock_);
  return StringEx(std::string_view(ip_));
}

std::string MAddress::IPString() const {
  std::lock_guard<std::mutex> g(lock_);
  return ip_;
}

void MAddress::SetIP(const StringEx& ip) {
  std::lock_guard<std::mutex> g(lock_);
  ip_.assign(ip.View());
}

void MAddress::Clear() {
  Port.store(0);
  std::lock_guard<std::mutex> g(lock_);
  ip_.clear();
}

void MAddress::Set(const StringEx& ip, int port) {
  std::string text(ip.View());
  if (port < 2) {
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
      std::string portText = text.substr(colon + 1, 7);
      text.resize(colon);
      port = StringEx(std::string_view(portText)).ToInt(0);
    }
  }
  Port.store(port);
  std::lock_guard<std::mutex> g(lock_);
  ip_ = std::move(text);
}

bool MAddress::IsUsable() const {
  if (Mark.load() != kMSocketMark || Port.load() < 2) return false;
  std::string ip = IPString();
  if (ip.size() < 6 || ip.size() > 16) return false;
  if (ip.find('.') == std::string::npos) return false;
  if (ip == "0.0.0.0" || ip == "255.255.255.255" || ip.rfind("0.", 0) == 0) return false;
  uint32_t value = 0;
  return plat::ParseIpv4(ip, &value) && value != 0xFFFFFFFFu;
}

// Checks only the mark, a port of at least 2 and an IP of at least six characters; the text is not
// parsed.
bool MAddress::IsSet() const {
  if (Mark.load() != kMSocketMark || Port.load() < 2) return false;
  std::lock_guard<std::mutex> g(lock_);
  return ip_.size() >= 6;
}

// The mark check comes before the identity check, so an address whose mark is cleared is not even
// the same as itself.
bool MAddress::SameAs(const MAddress& other) const {
  if (Mark.load() != kMSocketMark || other.Mark.load() != kMSocketMark) return false;
  if (this == &other) return true;
  return Port.load() == other.Port.load() && IPString() == other.IPString();
}

// Returns true only when the value actually changed; it returns false on a copy to itself, on an
// invalid mark on either side, or when port and IP already match.
bool MAddress::CopyFrom(const MAddress& other) {
  if (this == &other) return false;
  if (Mark.load() != kMSocketMark || other.Mark.load() != kMSocketMark) return false;
  std::string ip = other.IPString();
  int port = other.Port.load();
  std::lock_guard<std::mutex> g(lock_);
  if (port == Port.load() && ip == ip_) return false;
  ip_ = std::move(ip);
  Port.store(port);
  return true;
}

uint32_t MAddress::NetAddress() const {
  uint32_t value = 0;
  if (!plat::ParseIpv4(IPString(), &value)) return INADDR_NONE;
  return htonl(value);
}

StringEx MAddress::ToString() const {
  if (Mark.load() != kMSocketMark) return "MAddressInvalid";
  int port = Port.load();
  std::string text = IPString();
  text += ':';
  text += std::to_string(port < 2 ? 0 : port);
  return StringEx(std::string_view(text));
}

// ---------------------------------------------------------------------------------------------
// TOVStruct

TOVStruct::TOVStruct(MSocketData* block) : Block(block) { Reset(block); }

TOVStruct::~TOVStruct() {
  Mark.store(0);
  Stage.store(4);
}

// Re-arms the record for one more receive. It clears the overlapped area, points the buffer at the
// block's Data with ReadLength bytes, and clears From to an empty AF_INET address so the next read
// fills in a fresh sender. A null block keeps the previous Block.
bool TOVStruct::Reset(MSocketData* block) {
  if (Mark.load() != kMSocketMark) {
    if (Cfg().loglevel >= 2) {
      Common::Log(2, StringEx("WARNING,invalid ovl on init [objinfo: ") + Describe() + "]");
    }
    return false;
  }
  std::memset(Overlapped, 0, sizeof(Overlapped));
  if (block != nullptr) Block = block;
  if (Block != nullptr) {
    Buffer.len = static_cast<uint32_t>(Block->ReadLength());
    Buffer.buf = Block->Data;
  } else {
    Buffer.len = 0;
    Buffer.buf = nullptr;
  }
  std::memset(&From, 0, sizeof(From));
  From.sin_family = AF_INET;
  FromLength = sizeof(From);
  return true;
}

StringEx TOVStruct::Describe() const { return StringEx("TOVStruct ") + Addr(this); }

// ---------------------------------------------------------------------------------------------
// MSocketData

MSocketData::MSocketData(MSocket* socket) : Socket(socket) {
  // Pre-fills the sender from the socket's remote address; a read that reports its own sender
  // replaces it.
  if (socket != nullptr && socket->RemoteAddress.IsUsable()) Sender.CopyFrom(socket->RemoteAddress);
}

// ReleaseBuffer runs last and also gives a large buffer's bytes back to the forward meter.
MSocketData::~MSocketData() {
  Mark.store(0);
  Length.store(0);
  delete Overlapped;
  Overlapped = nullptr;
  ReleaseBuffer();
}

// Only capacities above kBufferSize are taken off the meter, which matches the Add in PrepareRead.
// The reset to kBufferSize makes the next allocation small unless WantCapacity asks otherwise.
void MSocketData::ReleaseBuffer() {
  delete[] Data;
  Data = nullptr;
  if (Capacity > kBufferSize) ForwardLimits::Get().Meter()->Subtract(static_cast<size_t>(Capacity));
  Capacity = kBufferSize;
}

bool MSocketData::PrepareRead() {
  try {
    if (Mark.load() != kMSocketMark) {
      if (Cfg().loglevel >= 2) {
        Common::Log(2, StringEx("WARNING,invalid msockdata on init [objinfo: ") + Describe() + "]");
      }
      return false;
    }
    Length.store(0);
    // A large buffer counts toward the bytes that forwarded connections hold; none is made
    // while they hold their cap.
    if (WantCapacity >= kBufferSize && WantCapacity != Capacity &&
        !(WantCapacity > kBufferSize && ForwardLimits::Get().Full())) {
      // The old buffer is released while Capacity still holds its old size, so the meter loses the
      // right amount before the new size is added.
      ReleaseBuffer();
      Capacity = WantCapacity;
      if (Capacity > kBufferSize) ForwardLimits::Get().Meter()->Add(static_cast<size_t>(Capacity));
    }
    // A requested size is applied once; ForwardToRoutePeer asks again after every forwarded read.
    WantCapacity = 0;
    // A new zeroed buffer is made only after a release or on the first read; otherwise the old one
    // is reused.
    if (Data == nullptr) Data = new char[static_cast<size_t>(Capacity)]();
    std::memset(Data, 0, 4);
    Data[1] = 'K';
    // This writes index 2500, so every capacity used must be larger than 2500 bytes.
    Data[2500] = 0;
    // A record that still carries the valid mark is re-armed in place; otherwise a new one is
    // made.
    if (Overlapped != nullptr && Overlapped->Mark.load() == kMSocketMark) {
      Overlapped->Reset(this);
    } else {
      Overlapped = new TOVStruct(this);
    }
    Overlapped->Stage.store(1);
    if (Socket != nullptr && Socket->Mark.load() == kMSocketMark) {
      // The first read prepared on a socket gets sequence 1, because ReadSequence starts at 0 and
      // the stored value is the incremented one.
      Sequence.store(Socket->ReadSequence.fetch_add(1) + 1);
    }
    return true;
  } catch (const std::exception& e) {
    Common::LogCatch(26016, LastOp.load(), e.what(), "MSocket", 0, Describe());
  } catch (...) {
    Common::LogExternCatch(26016, LastOp.load(), Common::NoInfoTag(9998));
  }
  return false;
}

StringEx MSocketData::Describe() const {
  try {
    if (Mark.load() != kMSocketMark) return "MSocketDataErr";
    StringEx text = StringEx("MSocketData this: ") + Addr(this) + " addr:" + Sender.ToString() +
                    ", len:" + Num(Length.load()) + ", seq: " + Num(Sequence.load()) + " " +
                    Sender.ToString() + " ";
    if (Socket != nullptr && Socket->Mark.load() == kMSocketMark) {
      text += Socket->Describe();
    } else {
      text += Common::LastErrorText(99999);
    }
    return text;
  } catch (...) {
    return "MSocketDataErr";
  }
}

// The block's own sender comes first. When it is not set, the socket's peer IP is used, and an
// invalid block gives an empty text.
StringEx MSocketData::GetSourceIP(const MSocketData* block) {
  if (block == nullptr || block->Mark.load() != kMSocketMark) return StringEx();
  if (block->Sender.IsSet()) return block->Sender.IP();
  if (block->Socket != nullptr && block->Socket->Mark.load() == kMSocketMark) {
    return block->Socket->GetPeerIP();
  }
  return StringEx();
}

int MSocketData::GetSourcePort(const MSocketData* block) {
  if (block == nullptr || block->Mark.load() != kMSocketMark) return 0;
  if (block->Sender.IsSet()) return block->Sender.Port.load();
  if (block->Socket != nullptr && block->Socket->Mark.load() == kMSocketMark) {
    return block->Socket->GetPeerPort();
  }
  return 0;
}

StringEx MSocketData::LogText(const MSocketData* block) {
  return GetSourceIP(block) + ":" + Num(GetSourcePort(block));
}

// ---------------------------------------------------------------------------------------------
// TRecThreadData

TRecThreadData::TRecThreadData(MSocketGroup* group) : Group(group) { LiveThreadRecords.fetch_add(1); }

TRecThreadData::~TRecThreadData() { LiveThreadRecords.fetch_sub(1); }

// Clears the fields for reuse; the record stays counted in LiveThreadRecords until it is
// destroyed.
void TRecThreadData::Reset() {
  Group = nullptr;
  ThreadId.store(0);
  Step.store(0);
  ListenSocket.reset();
  StallCount.store(0);
  StoppedTick.store(0);
  LastActiveTick.store(0);
  ThreadHandle.store(0);
}

StringEx TRecThreadData::Describe() const {
  StringEx text = StringEx("TRecThreadData ") + Num(ThreadId.load()) + " this: " + Addr(this) +
                  " lastoop: " + Num(Step.load());
  uint32_t stopped = StoppedTick.load();
  // Shows the milliseconds since the record was stopped. The subtraction is unsigned, so the
  // elapsed time stays correct when the tick counter wraps around.
  if (stopped != 0) text += StringEx(" deleted ") + Num(static_cast<uint32_t>(plat::Tick() - stopped));
  return text;
}

// ---------------------------------------------------------------------------------------------
// MSocket: construction and accessors

MSocket::MSocket() { InitFields(); }

// Each argument overrides the defaults from InitFields only when it is given, so a null owner
// leaves the socket as its own owner.
MSocket::MSocket(int kind, MSocketCallback callback, void* owner, const StringEx& name) {
  InitFields();
  Name = name;
  if (kind != esg_def_unknown) Kind.store(kind);
  if (owner != nullptr) Owner = owner;
  if (callback != nullptr) Callback.store(callback);
}

// Every field is set to a known start value, with State at ssCtor and Type at stUDP; validity
// checks elsewhere pass only after Mark is set partway through.
void MSocket::InitFields() {
  uint32_t now = plat::Tick();
  Name = StringEx();
  Id = SocketSerial.fetch_add(1) + 1;
  StateTick.store(now);
  State.store(ssCtor);
  Type.store(stUDP);
  Handle.store(plat::kInvalidSocket);
  Parent.reset();
  Kind.store(esg_def_unknown);
  Group.reset();
  LocalAddress.Clear();
  RemoteAddress.Clear();
  std::memset(&SysAddress, 0, sizeof(SysAddress));
  SysAddress.sin_family = AF_INET;
  RouteRole.store(0);
  ForwardIP = StringEx();
  ForwardPort = 0;
  OwnerData = nullptr;
  OwnerDataDeleter = nullptr;
  Owner = this;
  PrebufferLength = 0;
  ReadSequence.store(0);
  ReadsToPost.store(0);
  CloseTick.store(0);
  Mark.store(kMSocketMark);
  SendErrors.store(0);
  ReadErrors.store(0);
  ReconnectCount.store(0);
  InACList.store(0);
  PortAssociated.store(0);
  InUse.store(1);
  ConnectPhase.store(0);
  Callback.store(nullptr);
  ReconnectLimit.store(0);
  Active.store(0);
  CreatedTick.store(now);
  SendCount.store(0);
  ReceiveCount.store(0);
  PeriodReceivedBytes.store(0);
  LastWriteTick.store(0);
  LastReadTick.store(0);
  BlockedUntil.store(0);
  FloodCount.store(0);
  FloodSender.Clear();
}

// Any state from ssFinalErr on, or a missing mark, counts as closed; ForwardToRoutePeer relies on
// this to drop a dead route.
bool MSocket::IsClosed() const {
  return Mark.load() != kMSocketMark || State.load() >= ssFinalErr;
}

bool MSocket::IsActive() const { return Mark.load() == kMSocketMark && Active.load() != 0; }

// Returns true even when the local address has an invalid mark and the port is not stored.
bool MSocket::SetLocalPort(int port) {
  if (Mark.load() != kMSocketMark || port < 1) return false;
  if (LocalAddress.Mark.load() == kMSocketMark) LocalAddress.Port.store(port);
  return true;
}

StringEx MSocket::GetPeerIP() const {
  // A TCP server reports its local address here instead of the remote one.
  return Type.load() == stTCPServer ? LocalAddress.IP() : RemoteAddress.IP();
}

int MSocket::GetPeerPort() const {
  const MAddress& a = Type.load() == stTCPServer ? LocalAddress : RemoteAddress;
  if (a.Mark.load() != kMSocketMark) return 0;
  int port = a.Port.load();
  return port < 2 ? 0 : port;
}

StringEx MSocket::GetLocalIP() const { return LocalAddress.IP(); }

int MSocket::GetLocalPort() const {
  // A connection accepted by a server reports the listening parent's port, by recursing into the
  // parent.
  if (Type.load() == stTCPSrvClient && Parent) return Parent->GetLocalPort();
  if (LocalAddress.Mark.load() != kMSocketMark) return 0;
  int port = LocalAddress.Port.load();
  return port < 2 ? 0 : port;
}

StringEx MSocket::Describe() const {
  if (Mark.load() != kMSocketMark) return "MSocketInvalid";
  try {
    StringEx text = StringEx("MSocket ") + Name + " " + Num(Id) + ", this: " + Addr(this) + " ";
    if (Parent && Parent->Mark.load() == kMSocketMark) {
      text += StringEx(", parent: ") + Parent->Name + " ";
    }
    if (Group) text += StringEx(", group: ") + Group->GetName();
    text += StringEx(", localaddr: ") + LocalAddress.ToString() +
            ", remoteaddress: " + RemoteAddress.ToString() +
            ", state: " + SocketStateText(State.load()) + ", type: " + SocketTypeText(Type.load()) +
            ", rec: " + Num(ReceiveCount.load()) + ", sent: " + Num(SendCount.load()) +
            ", errors: " + Num(SendErrors.load()) + "/" + Num(ReadErrors.load()) +
            ", reconnect: " + Num(ReconnectCount.load()) + "/" + Num(ConnectPhase.load()) + "/" +
            (InACList.load() != 0 ? "y" : "n") + " " + Common::LastErrorText(99999);
    return text;
  } catch (...) {
    return "MSocketErr";
  }
}

// Read under BlocksLock; gives 0 when no block list exists.
int MSocket::BlockCount() const {
  std::lock_guard<std::recursive_mutex> g(BlocksLock);
  return Blocks ? static_cast<int>(Blocks->size()) : 0;
}

// The peer pointer is copied under RouteLock, so the caller's copy keeps the peer alive after the
// lock is released.
std::shared_ptr<MSocket> MSocket::GetRoutePeer() const {
  std::lock_guard<std::recursive_mutex> g(RouteLock);
  return RoutePeer;
}
