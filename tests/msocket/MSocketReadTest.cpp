// The read side of engine sockets over 127.0.0.1, on a group whose completion port the test
// drains itself (no workers): the read start and the reads it posts, the retry policy of a
// failing post (per group class, stop flag, extra blocks up to 1200), refusals on closed
// sockets, the receive blocks; then the receive hand-off MSocket::DataReceived (validation,
// sender, read-flood limiter, fixed-route forwarding and its fallbacks) and the group's
// bandwidth check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/Config.h"
#include "foundation/Common.h"
#include "msocket/MSocket.h"
#include "msocket/MSocketGroup.h"
#include "platform/Clock.h"
#include "platform/CompletionPort.h"
#include "support/SocketTestKit.h"

namespace {

// Registered at static initialisation; firewall level 2 is the baseline that tests changing it
// restore at their end.
const auto& kEnv = qentest::AddEngineEnv(
    {.settingsInFolder = true, .loglevel = 10, .configure = [] { Cfg().SocketFirewallLevel = 2; }});

using qentest::CountSocketLog;
using qentest::TcpPair;

// What the owner callback saw.
struct Seen {
  // The event code, the payload (empty when the length is not positive) and the sender's text.
  int event;
  std::string data;
  std::string sender;
};
// Record can run on threads other than the test's, so g_seen is only touched under this lock.
std::mutex g_seenLock;
std::vector<Seen> g_seen;

void Record(void*, int event, MSocketData* block) {
  std::lock_guard<std::mutex> lock(g_seenLock);
  const int length = block->Length.load();
  g_seen.push_back({event, length > 0 ? std::string(block->Data, static_cast<size_t>(length)) : "",
                    block->Sender.ToString().c_str()});
}

// Swaps the list out, so each call returns only what arrived since the last one and leaves the
// list empty.
std::vector<Seen> TakeSeen() {
  std::lock_guard<std::mutex> lock(g_seenLock);
  std::vector<Seen> out;
  out.swap(g_seen);
  return out;
}

// Groups made by the current test; shut down (sockets and lists released) after it.
qentest::HandBuiltGroups g_groups;

// A group record without threads whose completion port the test waits on itself.
std::shared_ptr<MSocketGroup> PortGroup(int kind) {
  // The group has no threads; tests wait on its port directly and handle completions themselves.
  auto g = g_groups.Make(kind, "testgroup");
  g->CompletionPort = plat::CompletionPort::Create(0);
  return g;
}

// Shuts down every group the test built, releasing their sockets and lists even after a failed
// assertion.
class MSocketReadTest : public ::testing::Test {
 protected:
  void TearDown() override { g_groups.ShutdownAll(); }
};
// The same fixture under a second name, grouping the receive hand-off tests.
class MSocketReceiveTest : public MSocketReadTest {};

// A UDP socket bound to 127.0.0.1 (free port) in the group, state Listed.
std::shared_ptr<MSocket> UdpSocket(const std::shared_ptr<MSocketGroup>& g, const std::string& name,
                                   int reads = 4, MSocketCallback cb = nullptr) {
  // Binds to loopback port 0, reads back the chosen port with getsockname and stores it as
  // LocalAddress before the socket joins the group.
  auto s = std::make_shared<MSocket>(g->Kind, cb, nullptr, StringEx(name.c_str()));
  s->Group = g;
  s->Type = stUDP;
  s->ReadsToPost = reads;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  s->Handle = fd;
  s->LocalAddress.Set("127.0.0.1", ntohs(a.sin_port));
  EXPECT_TRUE(g->AddSocket(s.get()));
  return s;
}

// A connected TCP socket of the group (an accepted connection) with its far end.
std::shared_ptr<MSocket> TcpSocket(const std::shared_ptr<MSocketGroup>& g, const std::string& name,
                                   int* farEnd, MSocketCallback cb = nullptr) {
  auto s = std::make_shared<MSocket>(g->Kind, cb, nullptr, StringEx(name.c_str()));
  s->Group = g;
  s->Type = stTCPSrvClient;
  s->ReadsToPost = 1;
  // TcpPair yields two connected ends; the socket keeps one and the caller gets the other to write
  // to and close.
  auto [ours, theirs] = TcpPair();
  s->Handle = ours;
  *farEnd = theirs;
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  ::getpeername(ours, reinterpret_cast<sockaddr*>(&peer), &len);
  s->RemoteAddress.Set("127.0.0.1", ntohs(peer.sin_port));
  EXPECT_TRUE(g->AddSocket(s.get()));
  // Set after AddSocket, so the socket joins the group before it counts as connected.
  s->State = ssConnected;
  return s;
}

uint16_t LocalPortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void SendUdp(int fd, uint16_t port, const std::string& data) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// ---------------------------------------------------------------------------------------------
// Posting reads

TEST_F(MSocketReadTest, ReadStartPostsTheSocketsReadsOnceAndTheyCompleteOnThePort) {
  auto g = PortGroup(esg_other_udp);
  // Four reads posted at once; a second StartToRead adds no block.
  auto s = UdpSocket(g, "start", 4);
  ASSERT_TRUE(s->StartToRead());
  EXPECT_EQ(s->BlockCount(), 4);
  EXPECT_TRUE(s->PortAssociated.load());
  ASSERT_TRUE(s->StartToRead());  // reads already: nothing more is posted
  EXPECT_EQ(s->BlockCount(), 4);

  const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SendUdp(peer, static_cast<uint16_t>(s->LocalAddress.Port.load()), "hello engine");
  plat::Completion c;
  ASSERT_TRUE(g->CompletionPort->Wait(5000, &c));
  EXPECT_EQ(c.Key, s.get());
  // "hello engine" has 12 bytes; the completion carries the socket as key, the block, the sender's
  // port and stage 1.
  EXPECT_EQ(c.Bytes, 12u);
  auto* ovl = static_cast<TOVStruct*>(c.Overlapped);
  ASSERT_NE(ovl, nullptr);
  ASSERT_NE(ovl->Block, nullptr);
  EXPECT_EQ(ovl->Block->Socket, s.get());
  EXPECT_EQ(std::string(ovl->Block->Data, 12), "hello engine");
  EXPECT_EQ(ntohs(ovl->From.sin_port), LocalPortOf(peer));
  EXPECT_EQ(ovl->Stage.load(), 1);
  ::close(peer);
  s->Destroy(1, true);
}

// After Cancel every post fails, so each case shows how many attempts its group class makes before
// giving up.
TEST_F(MSocketReadTest, FailingPostsAreRetriedByGroupClass) {
  struct Case {
    const char* what;
    int groupKind;
    bool tcp;
    bool repost;  // re-post of a completed block (else first reads)
    bool stop;
    int limit;
    int attempts;  // posts tried before giving up
  } cases[] = {
      {"tcp connection, first read", esg_other_tcp_server, true, false, false, 1000, 4},
      {"udp group, first read", esg_other_udp, false, false, false, 1000, 12},
      {"udp client group, re-post with stop flag", esg_other_udp_client, false, true, true, 10000,
       1},
      {"udp server group keeps trying to the limit", esg_other_udp_server, false, true, false, 40,
       40},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = PortGroup(c.groupKind);
    const std::string name = "retry" + std::to_string(n++);
    int farEnd = -1;
    auto s = c.tcp ? TcpSocket(g, name, &farEnd) : UdpSocket(g, name, 1);
    ASSERT_TRUE(s->StartToRead());
    s->Io->Cancel();  // every later post fails (995)
    // Worked counts: a first read adds one block; the UDP group's 12 attempts pass attempt 5 and
    // add a second, TCP's 4 add none more, and the UDP client's single re-post adds nothing.
    const int before = s->BlockCount();
    MSocketData* block = c.repost ? s->GetFirstData() : nullptr;
    // A null block and last argument 1 mean first reads; a repost passes the socket's existing
    // block and 0.
    EXPECT_FALSE(s->InitiateReceive(block, c.limit, c.stop, c.repost ? 0 : 1));
    // Attempt 0 warns once (unless the stop flag ends the loop first); attempts 1.. of a first
    // read each log the second-read line.
    if (!c.repost) {
      // Each attempt after the first logs the second-read line once, so a loop of n attempts logs
      // it n-1 times.
      EXPECT_EQ(CountSocketLog(name, "WARNING,second read needed"), c.attempts - 1);
      EXPECT_EQ(CountSocketLog(name, "WARNING,msocket cannot initiate read2"), 1);
      EXPECT_EQ(CountSocketLog(name, "WARNING,  failed to init read2 " + std::to_string(c.limit)),
                1);
    } else {
      EXPECT_EQ(
          CountSocketLog(name, "EVENT, cannot initiate read iocp oop " +
                                   std::to_string(c.attempts) + " " + std::to_string(c.limit)),
          1);
      EXPECT_EQ(CountSocketLog(name, "WARNING,msocket cannot initiate read1"), c.stop ? 0 : 1);
    }
    // Attempt 5 of a loop that gets that far adds a block.
    EXPECT_EQ(s->BlockCount() - before, (c.repost ? 0 : 1) + (c.attempts > 5 ? 1 : 0));
    s->Destroy(1, true);
    if (farEnd >= 0) ::close(farEnd);
  }
}

// At 1199 blocks the failing loop adds one to reach 1200; at 1200 it adds none.
TEST_F(MSocketReadTest, ExtraBlocksStopAt1200) {
  auto g = PortGroup(esg_other_udp_server);
  for (int have : {1199, 1200}) {
    SCOPED_TRACE(have);
    auto s = UdpSocket(g, "blocks" + std::to_string(have), 1);
    ASSERT_TRUE(s->StartToRead());
    s->Io->Cancel();
    while (s->BlockCount() < have) s->NewData();
    MSocketData* block = s->GetFirstData();
    // A limit of 6 lets the loop reach attempt 5, where a block would be added.
    EXPECT_FALSE(s->InitiateReceive(block, 6, false, 0));
    EXPECT_EQ(s->BlockCount(), 1200);
    s->Destroy(1, true);
  }
}

TEST_F(MSocketReadTest, ClosedSocketsAreRefusedBeforeAnyPost) {
  auto g = PortGroup(esg_other_udp);
  auto s = UdpSocket(g, "refused", 1);
  // A destroyed socket is refused before any block is made.
  s->State = ssDestroy;
  EXPECT_FALSE(s->InitiateReceive(nullptr, 1000, false, 1));
  EXPECT_EQ(s->BlockCount(), 0);
  EXPECT_EQ(CountSocketLog("refused", "WARNING, socket closed status on InitiateReceive"), 1);

  auto t = UdpSocket(g, "nohandle", 1);
  ::close(t->Handle.exchange(plat::kInvalidSocket));
  // A socket without a handle is refused with its own warning line.
  EXPECT_FALSE(t->InitiateReceive(nullptr, 1000, false, 1));
  EXPECT_EQ(CountSocketLog("nohandle", "WARNING, socket closed on InitiateReceive"), 1);
  s->Destroy(1, true);
  t->Destroy(1, true);
}

TEST_F(MSocketReadTest, BlocksBelongToTheirSocket) {
  auto g = PortGroup(esg_other_udp);
  auto a = UdpSocket(g, "blocka", 1);
  auto b = UdpSocket(g, "blockb", 1);
  MSocketData* first = a->GetFirstData();  // made on demand
  EXPECT_EQ(a->BlockCount(), 1);
  EXPECT_EQ(a->GetFirstData(), first);
  MSocketData* other = b->NewData();
  // RemoveData ignores a block that belongs to another socket.
  a->RemoveData(other);  // not a's: nothing changes
  EXPECT_EQ(a->BlockCount(), 1);
  EXPECT_EQ(b->BlockCount(), 1);
  a->RemoveData(first);
  EXPECT_EQ(a->BlockCount(), 0);
  a->Destroy(1, true);
  b->Destroy(1, true);
}

// ---------------------------------------------------------------------------------------------
// Receive hand-off

// Fills the socket's first block as a completed read from `from` would.
MSocketData* Completed(MSocket& s, const std::string& data, const char* fromIp = "127.0.0.9",
                       uint16_t fromPort = 40000) {
  // Fills the socket's first block as a completed read from fromIp:fromPort would; blocks hold at
  // least 2500 bytes, which the validation test relies on.
  MSocketData* block = s.GetFirstData();
  block->PrepareRead();
  std::memcpy(block->Data, data.data(), data.size());
  block->Length = static_cast<int>(data.size());
  block->Overlapped->From.sin_family = AF_INET;
  ::inet_pton(AF_INET, fromIp, &block->Overlapped->From.sin_addr);
  block->Overlapped->From.sin_port = htons(fromPort);
  return block;
}

// Worked limits: 2499 bytes pass while 2500 and 0 are refused; ssDestroy and ssBind are refused
// but ssFinalErr still delivers; a block of another socket or a socket without a group is refused.
TEST_F(MSocketReceiveTest, CompletionsAreValidatedBeforeHandOff) {
  struct Case {
    const char* what;
    int length;
    int state;
    bool foreignBlock;
    bool groupless;
    const char* refusal;  // null: handed on
  } cases[] = {
      {"2499 bytes", 2499, ssListed, false, false, nullptr},
      {"2500 bytes", 2500, ssListed, false, false, "WARNING,invalid len2 for DataReceived  2500"},
      {"0 bytes", 0, ssListed, false, false, "WARNING,invalid len for DataReceived 0"},
      {"destroyed socket", 10, ssDestroy, false, false, "WARNING,invalid state1 for DataReceived"},
      {"bound, not yet created", 10, ssBind, false, false,
       "WARNING,invalid state2 for DataReceived"},
      {"FinalErr still delivers", 10, ssFinalErr, false, false, nullptr},
      {"block of another socket", 10, ssListed, true, false,
       "WARNING,invalid msocket for DataReceived"},
      {"socket without group", 10, ssListed, false, true,
       "WARNING,invalid msocketgroup for DataReceived"},
  };
  auto g = PortGroup(esg_other_udp);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "valid" + std::to_string(n++);
    auto s = UdpSocket(g, name, 1, &Record);
    auto other = UdpSocket(g, name + "x", 1);
    // The block is filled with 2500 bytes, then its length is set to the case's value.
    MSocketData* block = Completed(c.foreignBlock ? *other : *s, std::string(2500, 'v'));
    block->Length = c.length;
    s->State = c.state;
    if (c.groupless) s->Group.reset();
    TakeSeen();
    // DataReceived returns true only when it hands the block on, and then the callback sees
    // exactly one event.
    EXPECT_EQ(s->DataReceived(block), c.refusal == nullptr);
    EXPECT_EQ(TakeSeen().size(), c.refusal == nullptr ? 1u : 0u);
    if (c.refusal != nullptr) {
      EXPECT_EQ(CountSocketLog(name, c.refusal), 1);
    }
    // The group is put back before Destroy.
    s->Group = g;
    s->Destroy(1, true);
    other->Destroy(1, true);
  }
}

TEST_F(MSocketReceiveTest, HandOffCountsNulTerminatesAndNamesTheSender) {
  auto g = PortGroup(esg_other_udp);
  auto s = UdpSocket(g, "handoff", 1, &Record);
  MSocketData* block = Completed(*s, "INVITE sip:x", "127.0.0.9", 40000);
  // The byte right after the 12-byte payload is set to 'Z' to show that the hand-off writes a NUL
  // there.
  block->Data[12] = 'Z';
  const uint32_t packets = Cmn().PacketsAllCount.load();
  s->ReadErrors = 3;
  TakeSeen();
  ASSERT_TRUE(s->DataReceived(block));
  EXPECT_EQ(block->Data[12], 0);
  EXPECT_EQ(s->ReceiveCount.load(), 1u);
  EXPECT_EQ(s->PeriodReceivedBytes.load(), 12u);
  EXPECT_NE(s->LastReadTick.load(), 0u);
  // A good read clears the earlier read errors and counts one packet in the process-wide total.
  EXPECT_EQ(s->ReadErrors.load(), 0);
  EXPECT_EQ(Cmn().PacketsAllCount.load(), packets + 1);
  std::vector<Seen> seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].event, ssRecv);
  EXPECT_EQ(seen[0].data, "INVITE sip:x");
  EXPECT_EQ(seen[0].sender, "127.0.0.9:40000");
  EXPECT_EQ(std::string(MSocketData::LogText(block).c_str()), "127.0.0.9:40000");
  s->Destroy(1, true);

  // A stream read carries no sender: the connection's peer stands in.
  int farEnd = -1;
  auto t = TcpSocket(g, "tcpsender", &farEnd, &Record);
  MSocketData* tb = Completed(*t, "abc", "0.0.0.0", 0);
  // Clearing the sender makes the hand-off fill it from the connection's remote address.
  tb->Sender.Clear();
  ASSERT_TRUE(t->DataReceived(tb));
  EXPECT_EQ(std::string(tb->Sender.ToString().c_str()),
            std::string(t->RemoteAddress.ToString().c_str()));
  TakeSeen();
  t->Destroy(1, true);
  ::close(farEnd);
}

TEST_F(MSocketReceiveTest, ReadFloodFromOneSenderBlocksTheSocket) {
  auto g = PortGroup(esg_other_udp);
  g->FloodSpeed = 1.0 / 128;  // 375 receptions in a row from one sender
  for (int level : {2, 0}) {
    SCOPED_TRACE(level);
    Cfg().SocketFirewallLevel = level;
    auto s = UdpSocket(g, "flood" + std::to_string(level), 1, &Record);
    TakeSeen();
    int accepted = 0;
    // With firewall level 2, 375 of 380 receptions from one sender reach the owner and the socket
    // is then blocked with one warning; at level 0 all 380 do.
    for (int i = 0; i < 380; ++i) {
      MSocketData* block = Completed(*s, "x", "127.0.0.7", 5000);
      ASSERT_TRUE(s->DataReceived(block));
      // DataReceived returns true even for a dropped reception, so delivery is counted from the
      // callback, one pass at a time.
      accepted = static_cast<int>(TakeSeen().size()) + accepted;
    }
    if (level > 0) {
      EXPECT_EQ(accepted, 375);
      EXPECT_EQ(s->ReceiveCount.load(), 375u);
      EXPECT_NE(s->BlockedUntil.load(), 0u);
      EXPECT_EQ(CountSocketLog("flood2", "WARNING,read disabled from 127.0.0.7:5000"), 1);
    } else {
      EXPECT_EQ(accepted, 380);
      EXPECT_EQ(s->BlockedUntil.load(), 0u);
    }
    s->Destroy(1, true);
  }
  // Restores the baseline level for the cases below.
  Cfg().SocketFirewallLevel = 2;

  // Another sender breaks the run.
  auto s = UdpSocket(g, "floodbreak", 1, &Record);
  TakeSeen();
  for (int i = 0; i < 400; ++i) {
    // Alternating between two senders keeps any run from growing, so all 400 reach the owner.
    MSocketData* block = Completed(*s, "x", i % 2 ? "127.0.0.7" : "127.0.0.8", 5000);
    ASSERT_TRUE(s->DataReceived(block));
  }
  EXPECT_EQ(TakeSeen().size(), 400u);
  s->Destroy(1, true);
}

// Pairs two sockets as a fixed route does.
void Pair(MSocket& accepted, MSocket& forwarder) {
  // Both route locks are held while the pair is linked; shared_from_this requires each socket to
  // be owned by a shared_ptr.
  std::lock_guard<std::recursive_mutex> a(accepted.RouteLock);
  std::lock_guard<std::recursive_mutex> b(forwarder.RouteLock);
  // Role 1 marks the accepted side and role 2 the forwarder; each points to the other as its peer.
  accepted.RouteRole = 1;
  accepted.RoutePeer = forwarder.shared_from_this();
  forwarder.RouteRole = 2;
  forwarder.RoutePeer = accepted.shared_from_this();
}

// While the route holds, data goes to the peer's far end and not to the owner; once the peer is
// closed the route is cleared, the source closes, and the owner gets the block.
TEST_F(MSocketReceiveTest, FixedRouteForwardsToThePeerInsteadOfTheOwner) {
  auto g = PortGroup(esg_other_tcp_server);
  int farSrc = -1;
  int farDst = -1;
  auto src = TcpSocket(g, "routesrc", &farSrc, &Record);
  auto dst = TcpSocket(g, "routedst", &farDst);
  Pair(*src, *dst);
  src->ReadErrors = 2;
  TakeSeen();
  ASSERT_TRUE(src->DataReceived(Completed(*src, "forward me")));
  EXPECT_TRUE(TakeSeen().empty());
  EXPECT_EQ(src->ReadErrors.load(), 0);
  // The buffer is zeroed, so the 10 received bytes read back as a terminated string.
  char buf[64] = {0};
  EXPECT_EQ(::recv(farDst, buf, sizeof(buf), 0), 10);
  EXPECT_EQ(std::string(buf), "forward me");

  // The peer has gone: the route is cleared, the socket closed, the owner gets the block.
  dst->State = ssClose;
  // The peer's state is ssClose, so this block cannot be forwarded.
  ASSERT_TRUE(src->DataReceived(Completed(*src, "late")));
  EXPECT_EQ(src->RouteRole.load(), 0);
  EXPECT_GE(src->State.load(), ssClose);
  EXPECT_EQ(CountSocketLog("routesrc", "EVENT,set fixrouteoffC"), 1);
  EXPECT_EQ(CountSocketLog("routesrc", "EVENT,close intern called from 65477"), 1);
  bool delivered = false;
  for (const Seen& s : TakeSeen()) delivered |= s.event == ssRecv && s.data == "late";
  EXPECT_TRUE(delivered);
  src->Destroy(1, true);
  dst->Destroy(1, true);
  ::close(farSrc);
  ::close(farDst);
}

TEST_F(MSocketReceiveTest, FailedForwardTearsTheRouteDownRatherThanLeaveAGap) {
  auto g = PortGroup(esg_other_tcp_server);
  int farSrc = -1;
  int farDst = -1;
  auto src = TcpSocket(g, "gapsrc", &farSrc);
  auto dst = TcpSocket(g, "gapdst", &farDst);
  Pair(*src, *dst);
  ::shutdown(dst->Handle.load(), SHUT_WR);  // the peer cannot send any more
  // A forward that cannot be sent still counts as handled, but both ends of the route are closed.
  EXPECT_TRUE(src->DataReceived(Completed(*src, "lost chunk")));
  EXPECT_GE(src->State.load(), ssClose);
  EXPECT_GE(dst->State.load(), ssClose);
  src->Destroy(1, true);
  dst->Destroy(1, true);
  ::close(farSrc);
  ::close(farDst);
}

// When the peer's queued output passes the high-water mark, the source's re-post is parked; once
// the peer drains, the parked read is posted.
TEST_F(MSocketReceiveTest, BackedUpRoutePeerPausesReadingUntilItDrains) {
  auto g = PortGroup(esg_other_tcp_server);
  int farSrc = -1;
  int farDst = -1;
  auto src = TcpSocket(g, "bpsrc", &farSrc);
  auto dst = TcpSocket(g, "bpdst", &farDst);
  Pair(*src, *dst);
  ASSERT_TRUE(src->StartToRead());
  ASSERT_TRUE(dst->StartToRead());

  // The destination does not read: its output queue grows past the high-water mark.
  const std::string chunk(256 * 1024, 'q');
  // Up to 200 chunks of 256 KiB are sent until more than 3u << 19 = 1,572,864 bytes are queued.
  for (int i = 0; i < 200 && dst->Io->QueuedBytes() <= (3u << 19); ++i) {
    ASSERT_TRUE(dst->Send(chunk.data(), static_cast<int>(chunk.size())));
  }
  ASSERT_GT(dst->Io->QueuedBytes(), 1u << 20);

  // The completion of the source's read: its re-post is parked, not posted.
  plat::Completion c;
  ::send(farSrc, "x", 1, MSG_NOSIGNAL);
  ASSERT_TRUE(g->CompletionPort->Wait(5000, &c));
  auto* ovl = static_cast<TOVStruct*>(c.Overlapped);
  ASSERT_NE(ovl, nullptr);
  // InitiateReceive returns true with no read pending, so the re-post was parked and not refused.
  EXPECT_TRUE(src->InitiateReceive(ovl->Block, 10000, false, 0));
  EXPECT_EQ(src->Io->PendingReads(), 0);

  // Once the destination reads, the queue drains and the parked read is posted.
  std::vector<char> sink(1 << 20);
  // A 200 ms receive timeout keeps recv from blocking forever; up to 400 reads drain the far end.
  timeval tv{0, 200000};
  ::setsockopt(farDst, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  for (int i = 0; i < 400 && src->Io->PendingReads() == 0; ++i) {
    ::recv(farDst, sink.data(), sink.size(), 0);
  }
  EXPECT_EQ(src->Io->PendingReads(), 1);
  src->Destroy(1, true);
  dst->Destroy(1, true);
  ::close(farSrc);
  ::close(farDst);
}

// ---------------------------------------------------------------------------------------------
// Bandwidth check

TEST_F(MSocketReceiveTest, BandwidthCheckBlocksSocketsAboveTheGroupLimit) {
  // Worked rates over 12,000 ms: 3,000,000 bytes is 250,000 B/s, under the limit; 30,000,000 is
  // 2.5 MB/s, blocked 180,000 ms, or 3,600,000 ms if already blocked; the UDP server group blocks
  // 24,000 or 48,000 ms; a setting of 50 gives 70 x 128 = 8960 B/s, so 9000 x 12 bytes is over and
  // 8960 x 12 is not.
  struct Case {
    const char* what;
    int groupKind;
    double speed;    // the group's NetworkSpeed (and maxnetworkspeed)
    uint32_t bytes;  // received in the 12,000 ms period
    bool stillBlocked;
    uint32_t blockMs;  // 0: not blocked
  } cases[] = {
      {"250 kB/s under the default limit", esg_other_tcp_server, 20480, 3000000, false, 0},
      {"2.5 MB/s over it", esg_other_tcp_server, 20480, 30000000, false, 180000},
      {"over it again while blocked", esg_other_tcp_server, 20480, 30000000, true, 3600000},
      {"udp server group", esg_other_udp_server, 20480, 30000000, false, 24000},
      {"udp server group while blocked", esg_other_udp_server, 20480, 30000000, true, 48000},
      {"low setting: limit 70 x 128", esg_other_tcp_server, 50, 9000 * 12, false, 180000},
      {"low setting, just under", esg_other_tcp_server, 50, 8960 * 12, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cfg().maxnetworkspeed = static_cast<int>(c.speed);
    auto g = PortGroup(c.groupKind);
    g->NetworkSpeed = c.speed;
    auto s = UdpSocket(g, "bw", 1);
    s->PeriodReceivedBytes = c.bytes;
    // A block still 5000 ms in the future marks the socket as already blocked.
    if (c.stillBlocked) s->BlockedUntil = Common::TickAfter(5000);
    const uint32_t before = plat::Tick();
    g->LimitBandwidth(12000);
    if (c.blockMs == 0) {
      EXPECT_EQ(s->BlockedUntil.load() != 0, c.stillBlocked);
    } else {
      // The block length is measured from the tick before the call, with 1000 ms of slack.
      const uint32_t until = s->BlockedUntil.load() - before;
      EXPECT_GE(until, c.blockMs);
      EXPECT_LE(until, c.blockMs + 1000);
    }
    s->Destroy(1, true);
  }
  // Restores the default speed setting.
  Cfg().maxnetworkspeed = 20480;

  // With firewall level 0 no socket is blocked, even at 300,000,000 bytes in the period.
  Cfg().SocketFirewallLevel = 0;
  auto g = PortGroup(esg_other_tcp_server);
  auto s = UdpSocket(g, "bwoff", 1);
  s->PeriodReceivedBytes = 300000000;
  g->LimitBandwidth(12000);
  EXPECT_EQ(s->BlockedUntil.load(), 0u);
  Cfg().SocketFirewallLevel = 2;
  s->Destroy(1, true);
}

}  // namespace
