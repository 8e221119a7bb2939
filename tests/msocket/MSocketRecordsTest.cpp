// The socket engine's records and the state machine of MSocket::SetState with its owner
// callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Common.h"
#include "msocket/MSocket.h"
#include "platform/Clock.h"
#include "support/FakeClock.h"

namespace {

// Bridges the engine's string type to std::string through View(), so gtest can compare the result
// and print it when a check fails.
std::string S(const StringEx& s) { return std::string(s.View()); }

// ---------------------------------------------------------------------------------------------
// MAddress

struct UsableCase {
  // One row of the IsUsable table: the text and port handed to the constructor, and the verdict
  // IsUsable must give.
  const char* ip;
  int port;
  bool usable;
};

// Port 1 is refused and port 2 accepted, so the port boundary lies between them; the all-zero and
// all-ones addresses and a zero first octet are refused even with a good port.
const UsableCase kUsableCases[] = {
    {"10.0.0.1", 5060, true},
    {"10.0.0.1", 2, true},
    {"10.0.0.1", 1, false},
    {"10.0.0.1", 0, false},
    {"0.0.0.0", 5060, false},
    {"255.255.255.255", 5060, false},
    {"0.1.2.3", 5060, false},
    {"1020304", 5060, false},            // no dot
    {"1.2.3", 5060, false},              // 5 bytes
    {"100.200.100.2001", 5060, false},   // 16 bytes but the parser refuses it
    {"100.200.100.200.", 5060, false},   // 16 bytes, trailing dot
    {"100.200.100.2000x", 5060, false},  // 17 bytes
    {"1.2.3.4", 5060, true},             // 7 bytes
    {"010.0.0.1", 5060, true},           // the classic parser takes octal
    {"10.0.0.256", 5060, false},
};

TEST(MAddressTest, UsableByTheAddressRules) {
  // Each failing row streams its ip:port, so the report names the offending case.
  for (const auto& c : kUsableCases) {
    MAddress a(c.ip, c.port);
    EXPECT_EQ(c.usable, a.IsUsable()) << c.ip << ":" << c.port;
  }
  // Clearing Mark makes an otherwise good address count as dead, so both IsUsable and IsSet answer
  // false.
  MAddress gone("10.0.0.1", 5060);
  gone.Mark = 0;
  EXPECT_FALSE(gone.IsUsable());
  EXPECT_FALSE(gone.IsSet());
}

TEST(MAddressTest, TextFormsAndParsing) {
  EXPECT_EQ("10.1.1.1:0", S(MAddress("10.1.1.1", 1).ToString())) << "a port below 2 prints as 0";
  EXPECT_EQ("10.1.1.1:5060", S(MAddress("10.1.1.1", 5060).ToString()));
  MAddress gone("10.1.1.1", 5060);
  gone.Mark = 0;
  EXPECT_EQ("MAddressInvalid", S(gone.ToString()));

  // With port 0 the constructor splits an ip:port text: IP() keeps only the part before the colon,
  // and Port comes from the suffix.
  MAddress a("192.168.1.2:7070", 0);
  EXPECT_EQ("192.168.1.2", S(a.IP()));
  EXPECT_EQ(7070, a.Port.load());
  // Port 1 still triggers the split, and only the first seven digits are read, so 12345678 becomes
  // 1234567.
  MAddress b("192.168.1.2:12345678", 1);
  EXPECT_EQ(1234567, b.Port.load()) << "at most 7 characters after the colon";
  // With port 6000 the text is not split, so the IP keeps the colon and its suffix.
  MAddress c("192.168.1.2:5", 6000);
  EXPECT_EQ("192.168.1.2:5", S(c.IP())) << "a real port keeps the text whole";
}

TEST(MAddressTest, CopyOnlyBetweenLiveDifferentAddresses) {
  MAddress a("10.0.0.1", 100);
  MAddress b("10.0.0.2", 200);
  EXPECT_FALSE(a.CopyFrom(a));
  EXPECT_TRUE(a.CopyFrom(b));
  EXPECT_TRUE(a.SameAs(b));
  EXPECT_FALSE(a.CopyFrom(b)) << "nothing differs";
  MAddress c("10.0.0.3", 300);
  c.Mark = 0;
  EXPECT_FALSE(a.CopyFrom(c));
  EXPECT_EQ("10.0.0.2:200", S(a.ToString()));
  EXPECT_FALSE(a.SameAs(c));
}

// ---------------------------------------------------------------------------------------------
// Texts

TEST(SocketTextsTest, EnumerationTexts) {
  // Each text table is indexed by the enum value; values past either end, such as 26 or -1, fall
  // back to "Unknown".
  EXPECT_EQ("Invalid", S(SocketStateText(0)));
  EXPECT_EQ("OnDestroyListCloseNeeded", S(SocketStateText(18)));
  EXPECT_EQ("Dtor", S(SocketStateText(25)));
  EXPECT_EQ("Unknown", S(SocketStateText(26)));
  EXPECT_EQ("Unknown", S(SocketStateText(-1)));
  EXPECT_EQ("TCPSrvClient", S(SocketTypeText(3)));
  EXPECT_EQ("Unknown", S(SocketTypeText(4)));
  // Kind 5 and kind 9 with no socket both give the unknown kind's text.
  EXPECT_EQ("esg_other_udp_client", S(SocketGroupKindText(4)));
  EXPECT_EQ("esg_def_unknown", S(SocketGroupKindText(9)));
  EXPECT_EQ("esg_def_unknown", S(SocketGroupKindText(5)));
  // The two-argument form answers kind 5 from the socket's own Kind.
  auto s = std::make_shared<MSocket>(esg_other_udp_server, nullptr, nullptr, "x");
  EXPECT_EQ("esg_other_udp_server", S(SocketGroupKindText(5, s.get())))
      << "kind 5 with a socket names the socket's own kind";
}

// ---------------------------------------------------------------------------------------------
// MSocket construction and accessors

TEST(MSocketRecordTest, NewSocketDefaults) {
  // Ids come from a running counter, so two constructions in a row on one thread get consecutive
  // Ids.
  auto first = std::make_shared<MSocket>();
  auto second = std::make_shared<MSocket>();
  EXPECT_EQ(first->Id + 1, second->Id);
  // A default socket starts in Ctor with InUse at 1, owns itself, has the unknown kind and UDP
  // type, holds no valid handle, and carries the live mark.
  EXPECT_EQ(ssCtor, second->State.load());
  EXPECT_EQ(1, second->InUse.load());
  EXPECT_EQ(second.get(), second->Owner);
  EXPECT_EQ(esg_def_unknown, second->Kind.load());
  EXPECT_EQ(stUDP, second->Type.load());
  EXPECT_FALSE(IsValidSocket(second->Handle.load()));
  EXPECT_EQ(kMSocketMark, second->Mark.load());

  int owner = 0;
  auto cb = +[](void*, int, MSocketData*) {};
  // The full constructor keeps the kind, callback, owner and name exactly as given.
  auto named = std::make_shared<MSocket>(esg_other_tcp_client, cb, &owner, "adminsocket");
  EXPECT_EQ("adminsocket", S(named->Name));
  EXPECT_EQ(esg_other_tcp_client, named->Kind.load());
  EXPECT_EQ(&owner, named->Owner);
  EXPECT_EQ(cb, named->Callback.load());
  auto unknown = std::make_shared<MSocket>(esg_def_unknown, nullptr, nullptr, "u");
  EXPECT_EQ(esg_def_unknown, unknown->Kind.load());
  EXPECT_EQ(unknown.get(), unknown->Owner) << "a null owner keeps the socket itself";
}

TEST(MSocketRecordTest, PortsAndPeers) {
  auto listener = std::make_shared<MSocket>();
  listener->Type = stTCPServer;
  listener->LocalAddress.Set("127.0.0.1", 0);
  // SetLocalPort refuses port 0 and accepts a real port.
  EXPECT_FALSE(listener->SetLocalPort(0));
  EXPECT_TRUE(listener->SetLocalPort(5555));
  auto accepted = std::make_shared<MSocket>();
  accepted->Type = stTCPSrvClient;
  // Parent links the accepted connection to its listener, and GetLocalPort follows that link
  // instead of using the accepted socket's own 40000.
  accepted->Parent = listener;
  accepted->LocalAddress.Set("127.0.0.1", 40000);
  accepted->RemoteAddress.Set("127.0.0.9", 1234);
  EXPECT_EQ(5555, accepted->GetLocalPort()) << "an accepted connection reports its listener's port";
  EXPECT_EQ("127.0.0.9", S(accepted->GetPeerIP()));
  EXPECT_EQ(1234, accepted->GetPeerPort());
  EXPECT_EQ("127.0.0.1", S(listener->GetPeerIP())) << "a listener's peer is its own address";
  EXPECT_EQ(5555, listener->GetPeerPort());
  // Port 1 is below 2, so the peer port reads as 0 by the same rule as MAddress::ToString.
  accepted->RemoteAddress.Port = 1;
  EXPECT_EQ(0, accepted->GetPeerPort());

  const std::string d = S(accepted->Describe());
  // Describe begins with the Id and then the object's address; the test matches the fixed prefix
  // at offset 0 and the rest as a substring, so the pointer text never has to be known.
  EXPECT_EQ(0u, d.find("MSocket  " + std::to_string(accepted->Id) + ", this: ")) << d;
  EXPECT_NE(std::string::npos, d.find(", localaddr: 127.0.0.1:40000, remoteaddress: 127.0.0.9:0, state: Ctor, "
                                      "type: TCPSrvClient, rec: 0, sent: 0, errors: 0/0, reconnect: 0/0/n "))
      << d;
  // With the mark cleared Describe prints only the invalid text; the mark is put back before the
  // socket goes out of scope.
  accepted->Mark = 0;
  EXPECT_EQ("MSocketInvalid", S(accepted->Describe()));
  accepted->Mark = kMSocketMark;
}

// ---------------------------------------------------------------------------------------------
// Receive blocks and read records

TEST(MSocketDataTest, PrepareReadWritesTheSentinelAndTakesTheNextSequence) {
  auto s = std::make_shared<MSocket>();
  s->RemoteAddress.Set("10.0.0.7", 9000);
  // NewData attaches a block to the socket, which BlockCount then counts; its Sender is copied
  // from the remote address that was usable at that moment.
  MSocketData* block = s->NewData();
  ASSERT_NE(nullptr, block);
  EXPECT_EQ("10.0.0.7:9000", S(block->Sender.ToString())) << "the sender starts as the usable remote address";
  EXPECT_EQ(1, s->BlockCount());
  // PrepareRead writes the four-byte pattern at the front of Data, zeroes byte 2500 and Length,
  // and sets up the read record in stage 1 with a buffer of kReadLength over Data; it also takes
  // the next sequence number from the socket.
  ASSERT_TRUE(block->PrepareRead());
  ASSERT_NE(nullptr, block->Data);
  const char expect[4] = {0, 'K', 0, 0};
  EXPECT_EQ(0, std::memcmp(block->Data, expect, 4));
  EXPECT_EQ(0, block->Data[2500]);
  EXPECT_EQ(0, block->Length.load());
  ASSERT_NE(nullptr, block->Overlapped);
  EXPECT_EQ(1, block->Overlapped->Stage.load());
  EXPECT_EQ(block, block->Overlapped->Block);
  EXPECT_EQ(static_cast<uint32_t>(TOVStruct::kReadLength), block->Overlapped->Buffer.len);
  EXPECT_EQ(block->Data, block->Overlapped->Buffer.buf);
  EXPECT_EQ(1u, block->Sequence.load());
  TOVStruct* ovl = block->Overlapped;
  // The dirtied first byte proves that the second PrepareRead rewrites the pattern; block and
  // socket then both stand at sequence 2.
  block->Data[0] = 'x';
  ASSERT_TRUE(block->PrepareRead());
  EXPECT_EQ(ovl, block->Overlapped) << "the read record is reused";
  EXPECT_EQ(0, block->Data[0]);
  EXPECT_EQ(2u, block->Sequence.load());
  EXPECT_EQ(2u, s->ReadSequence.load());

  // A cleared mark on the read record makes Reset refuse it, and a cleared mark on the block makes
  // PrepareRead refuse and Describe print the error text; each mark is restored straight after.
  ovl->Mark = 0;
  EXPECT_FALSE(ovl->Reset(block));
  ovl->Mark = kMSocketMark;
  block->Mark = 0;
  EXPECT_FALSE(block->PrepareRead());
  EXPECT_EQ("MSocketDataErr", S(block->Describe()));
  block->Mark = kMSocketMark;
}

TEST(MSocketDataTest, SourceAddressFallsBackToTheSocketsPeer) {
  auto s = std::make_shared<MSocket>();
  s->Type = stTCPSrvClient;
  // The block is created before the remote address is set, so its Sender stays unset and the
  // source getters fall back to the socket's RemoteAddress.
  MSocketData* block = s->NewData();
  s->RemoteAddress.Set("10.9.8.7", 4444);
  EXPECT_EQ("10.9.8.7", S(MSocketData::GetSourceIP(block)));
  EXPECT_EQ(4444, MSocketData::GetSourcePort(block));
  // Once the block has its own Sender, LogText prints that address instead.
  block->Sender.Set("10.1.1.1", 2000);
  EXPECT_EQ("10.1.1.1:2000", S(MSocketData::LogText(block)));

  // A block with no socket, and a null block pointer, both log as ":0".
  MSocketData orphan(nullptr);
  EXPECT_EQ(":0", S(MSocketData::LogText(&orphan)));
  EXPECT_EQ(":0", S(MSocketData::LogText(nullptr)));
}

TEST(TRecThreadDataTest, LiveCountAndDescription) {
  // The fake clock stands at 50000 for the whole test, which fixes the elapsed time that Describe
  // reports.
  qentest::FakeClock clock(50000);
  qentest::FakeClock::Scope scope(clock);
  // LiveThreadRecords counts records that are constructed and not yet destroyed; the test compares
  // against the starting value because other tests may leave records alive.
  const int before = LiveThreadRecords.load();
  {
    TRecThreadData rec(nullptr);
    EXPECT_EQ(before + 1, LiveThreadRecords.load());
    rec.ThreadId = 77;
    rec.Step = 13;
    EXPECT_NE(std::string::npos, S(rec.Describe()).find("TRecThreadData 77 this: "));
    EXPECT_EQ(std::string::npos, S(rec.Describe()).find("deleted"));
    // With StoppedTick at 40000 and the clock at 50000, Describe appends "deleted 10000", the time
    // since the stop, after the last step of 13.
    rec.StoppedTick = 40000;
    EXPECT_NE(std::string::npos, S(rec.Describe()).find(" lastoop: 13 deleted 10000"));
    rec.Reset();
    EXPECT_EQ(0u, rec.StoppedTick.load());
  }
  EXPECT_EQ(before, LiveThreadRecords.load());
}

// ---------------------------------------------------------------------------------------------
// SetState and the owner callback

struct Recorder {
  // Callbacks may arrive on other threads, so every access to the two vectors goes through this
  // mutex.
  std::mutex mutex;
  std::vector<int> events;
  std::vector<MSocketData*> blocks;
  static void Callback(void* owner, int event, MSocketData* block) {
    auto* r = static_cast<Recorder*>(owner);
    std::lock_guard<std::mutex> g(r->mutex);
    r->events.push_back(event);
    r->blocks.push_back(block);
  }
  // Hands back the events and empties both vectors under the lock, so each table row starts clean.
  std::vector<int> Take() {
    std::lock_guard<std::mutex> g(mutex);
    std::vector<int> out;
    out.swap(events);
    blocks.clear();
    return out;
  }
};

struct TransitionCase {
  int from;
  int request;
  int state;  // expected state afterwards
  int event;  // expected event, -1 none
};

// Send and Recv merge into SendRecv; repeats inside SendRecv are silent; Connected leaves SendRecv
// and FinalErr unchanged but still raises its event; InitDone is refused from error states;
// Destroy is not left for Close.
const TransitionCase kTransitions[] = {
    {ssRecv, ssSend, ssSendRecv, ssSendRecv},
    {ssSend, ssRecv, ssSendRecv, ssSendRecv},
    {ssSendRecv, ssRecv, ssSendRecv, -1},
    {ssSendRecv, ssSend, ssSendRecv, -1},
    {ssSendRecv, ssConnected, ssSendRecv, ssConnected},
    {ssFinalErr, ssConnected, ssFinalErr, ssConnected},
    {ssConnectFailed, ssConnecting, ssConnecting, ssConnecting},
    {ssTmpClose, ssConnecting, ssConnecting, ssConnecting},
    {ssSendRecvErr, ssInitDone, ssSendRecvErr, -1},
    {ssConnectFailed, ssInitDone, ssConnectFailed, -1},
    {ssConnecting, ssInitDone, ssInitDone, ssInitDone},
    {ssListed, ssInitBegin2, ssListed, -1},
    {ssListed, ssListed, ssListed, -1},
    {ssInitBegin, ssListed, ssListed, ssListed},
    {ssClose, ssDestroy, ssDestroy, ssDestroy},
    {ssDestroy, ssClose, ssDestroy, -1},
};

TEST(SetStateTest, TransitionRules) {
  // Each row moves the clock on by 10 from a StateTick preset to 1, so an applied change stamps a
  // tick that can be told apart from the preset.
  qentest::FakeClock clock(1000);
  qentest::FakeClock::Scope scope(clock);
  for (const auto& c : kTransitions) {
    Recorder rec;
    auto s = std::make_shared<MSocket>(esg_def_unknown, &Recorder::Callback, &rec, "t");
    s->State = c.from;
    s->StateTick = 1;
    clock.Advance(10);
    s->SetState(c.request, 4242);
    EXPECT_EQ(c.state, s->State.load()) << c.from << " <- " << c.request;
    std::vector<int> events = rec.Take();
    if (c.event < 0) {
      EXPECT_TRUE(events.empty()) << c.from << " <- " << c.request;
    } else {
      ASSERT_EQ(1u, events.size()) << c.from << " <- " << c.request;
      EXPECT_EQ(c.event, events[0]);
    }
    // A row counts as applied only when the state moved; rows that raise an event without moving,
    // such as SendRecv on Connected, must leave the tick at 1.
    const bool applied = c.state != c.from;
    EXPECT_EQ(applied ? plat::Tick() : 1u, s->StateTick.load())
        << "only an applied change stamps the tick: " << c.from << " <- " << c.request;
    // SetCallback ignores a null callback (see SetCallbackCannotClear), so the direct assignment
    // on the next line is what actually detaches the Recorder.
    s->SetCallback(nullptr, nullptr);
    s->Callback = nullptr;  // the destructor's states are not part of the case
  }
}

TEST(SetStateTest, StateEventsCarryTheFirstBlock) {
  Recorder rec;
  auto s = std::make_shared<MSocket>(esg_def_unknown, &Recorder::Callback, &rec, "t");
  // The first state event on a socket with no blocks makes GetFirstData create one, and that block
  // is passed to the owner.
  s->SetState(ssInitBegin, 1);
  MSocketData* first = s->GetFirstData();
  ASSERT_NE(nullptr, first);
  {
    std::lock_guard<std::mutex> g(rec.mutex);
    ASSERT_EQ(1u, rec.blocks.size());
    EXPECT_EQ(first, rec.blocks[0]) << "a socket without blocks gets one for the event";
    EXPECT_EQ(s.get(), rec.blocks[0]->Socket);
  }
  s->SetState(ssListed, 2);
  EXPECT_EQ(1, s->BlockCount()) << "later events reuse the first block";
  s->Callback = nullptr;
}

TEST(SetStateTest, ActiveFlagFollowsTheRequestEvenWhenRefused) {
  auto s = std::make_shared<MSocket>();
  s->State = ssInitDone;
  // Active follows the requested state, not the outcome: Listed and Recv set it, while InitDone
  // and ConnectFailed clear it even when the state does not move.
  s->SetState(ssListed, 1);
  EXPECT_TRUE(s->IsActive());
  s->State = ssSendRecv;
  s->SetState(ssInitDone, 2);
  EXPECT_EQ(ssSendRecv, s->State.load());
  EXPECT_FALSE(s->IsActive()) << "a refused InitDone still clears Active";
  s->SetState(ssRecv, 3);
  EXPECT_TRUE(s->IsActive());
  s->SetState(ssConnectFailed, 4);
  EXPECT_FALSE(s->IsActive());
  // A cleared mark makes IsActive false, whatever the flag holds.
  s->Mark = 0;
  EXPECT_FALSE(s->IsActive());
  s->Mark = kMSocketMark;
}

TEST(SetStateTest, NoOwnerCallOnceStopIsRequestedButTheStateMoves) {
  Recorder rec;
  auto s = std::make_shared<MSocket>(esg_def_unknown, &Recorder::Callback, &rec, "t");
  // StopRequested is a process-wide flag, so it is cleared again at once to keep later tests
  // unaffected.
  StopRequested.store(true);
  s->SetState(ssListed, 1);
  StopRequested.store(false);
  EXPECT_EQ(ssListed, s->State.load());
  EXPECT_TRUE(rec.Take().empty());
  s->Callback = nullptr;
}

TEST(SetStateTest, BadMarkIsLeftUntouched) {
  Recorder rec;
  auto s = std::make_shared<MSocket>(esg_def_unknown, &Recorder::Callback, &rec, "t");
  // With the mark cleared, SetState neither moves the state nor sets Active nor calls the owner.
  s->Mark = 0;
  s->SetState(ssListed, 1);
  EXPECT_EQ(ssCtor, s->State.load());
  EXPECT_FALSE(s->IsActive());
  EXPECT_TRUE(rec.Take().empty());
  s->Mark = kMSocketMark;
  s->Callback = nullptr;
}

TEST(SetStateTest, SetCallbackCannotClear) {
  int a = 0;
  int b = 0;
  auto cb = +[](void*, int, MSocketData*) {};
  auto s = std::make_shared<MSocket>();
  s->SetCallback(&a, cb);
  // A null callback leaves both the callback and the owner as they were; a non-null owner with a
  // null callback replaces the owner only.
  s->SetCallback(nullptr, nullptr);
  EXPECT_EQ(cb, s->Callback.load());
  EXPECT_EQ(&a, s->Owner);
  s->SetCallback(&b, nullptr);
  EXPECT_EQ(&b, s->Owner);
  s->Callback = nullptr;
}

TEST(SetStateTest, FailureOfOneSideTakesTheFixedRouteDownAndClosesThePeer) {
  auto a = std::make_shared<MSocket>(esg_def_unknown, nullptr, nullptr, "accepted");
  auto b = std::make_shared<MSocket>(esg_def_unknown, nullptr, nullptr, "forward_accepted");
  a->Type = stTCPSrvClient;
  b->Type = stTCPClient;
  a->State = ssClose;
  b->State = ssConnected;
  b->ReconnectLimit = 3;
  // Roles 1 and 2 together with RoutePeer pointing each way link the two sockets as the two sides
  // of one route.
  a->RouteRole = 1;
  b->RouteRole = 2;
  a->RoutePeer = b;
  b->RoutePeer = a;

  // Although the state request itself is refused, the route handling still runs: both roles drop
  // to 0, the peer loses its reconnects and is closed.
  a->SetState(ssFinalErr, 777);
  EXPECT_EQ(ssClose, a->State.load()) << "the request is lower than the state";
  EXPECT_EQ(0, a->RouteRole.load());
  EXPECT_EQ(0, b->RouteRole.load());
  EXPECT_EQ(0, b->ReconnectLimit.load()) << "the peer must not reconnect";
  EXPECT_GE(b->State.load(), ssClose) << "the peer is closed";

  // A side whose peer is gone changes only itself.
  auto c = std::make_shared<MSocket>();
  auto d = std::make_shared<MSocket>();
  c->RouteRole = 1;
  c->RoutePeer = d;
  d->Mark = 0;
  // A peer whose mark is cleared counts as gone, so c takes FinalErr alone and keeps role 1.
  c->SetState(ssFinalErr, 1);
  EXPECT_EQ(ssFinalErr, c->State.load());
  EXPECT_EQ(1, c->RouteRole.load());
  d->Mark = kMSocketMark;
  // The peer links are cleared before the sockets are released, so no record still refers to
  // another when it is destroyed.
  c->RoutePeer.reset();
  a->RoutePeer.reset();
  b->RoutePeer.reset();
}

// A late event (17 and up) that comes while a callback of the same socket runs reaches the owner
// only after that callback has returned (the owner frees its record on late events).
TEST(SetStateTest, LateEventWaitsForTheRunningCallback) {
  // inside and release form a handshake under the mutex; dataThread records which thread ran the
  // Recv callback.
  struct Owner {
    std::mutex mutex;
    std::condition_variable cv;
    bool inside = false;
    bool release = false;
    std::vector<std::string> log;
    std::thread::id dataThread;
  } owner;
  // The Recv event parks inside the callback until released, and every other event logs whether it
  // ran on that same thread.
  auto cb = +[](void* o, int event, MSocketData*) {
    auto* w = static_cast<Owner*>(o);
    std::unique_lock<std::mutex> g(w->mutex);
    if (event == ssRecv) {
      w->dataThread = std::this_thread::get_id();
      w->inside = true;
      w->cv.notify_all();
      w->cv.wait(g, [w] { return w->release; });
      w->log.push_back("data done");
    } else {
      w->log.push_back("event " + std::to_string(event) +
                       (std::this_thread::get_id() == w->dataThread ? " on data thread" : " elsewhere"));
    }
  };
  auto s = std::make_shared<MSocket>(esg_def_unknown, cb, &owner, "t");
  s->State = ssConnected;
  // The worker moves the socket from Connected to Recv and stays blocked inside the owner
  // callback.
  std::thread worker([&] { s->SetState(ssRecv, 1044); });
  {
    std::unique_lock<std::mutex> g(owner.mutex);
    // The main thread waits until the worker is really inside the callback before it raises the
    // late event.
    owner.cv.wait(g, [&] { return owner.inside; });
  }
  s->SetState(ssOnDestroyList, 1032);  // returns at once: the event is queued
  EXPECT_EQ(ssOnDestroyList, s->State.load()) << "the state itself changes at once";
  {
    std::lock_guard<std::mutex> g(owner.mutex);
    // An empty log proves that the late event was not delivered while the Recv callback still ran.
    EXPECT_TRUE(owner.log.empty());
    owner.release = true;
  }
  owner.cv.notify_all();
  worker.join();
  std::lock_guard<std::mutex> g(owner.mutex);
  ASSERT_EQ(2u, owner.log.size());
  EXPECT_EQ("data done", owner.log[0]);
  // The queued event reaches the owner after "data done" and on the worker's thread, so the thread
  // that ran the blocking callback delivers the queued one.
  EXPECT_EQ("event 19 on data thread", owner.log[1]);
  s->Callback = nullptr;
}

}  // namespace
