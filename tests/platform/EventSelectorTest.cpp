/*
 * These tests exercise EventSelector against real sockets on 127.0.0.1. Select binds a socket and
 * an event mask to an EventId. WaitOne returns 0 on a signal, WaitAny and WaitReady return the
 * signalled index or the ready ids, and each also has kWaitTimeout and kWaitFailed. Enum, wrapped
 * here by Take, reports the recorded NetworkEvents. An accept keeps firing while connections wait
 * in the backlog, while connect and close each fire once. Listener and DeadPort each own a socket
 * for the scope of one test, and connections opened by BlockingConnect are closed by the test.
 */
#include "platform/EventSelector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

using plat::EventSelector;
using plat::NetworkEvents;

// This is in network byte order, and the tests compare the address from AcceptTcp against it
// directly.
uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

// A listening TCP socket on 127.0.0.1 and a free port.
struct Listener {
  // The fd stays -1 if setup fails, so the destructor closes only a real socket.
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = plat::OpenTcpSocket();
    EXPECT_GE(fd, 0);
    // Binding to port 0 lets the system pick a free port, which LocalPort then reads back for
    // clients to connect to.
    EXPECT_TRUE(plat::BindIpv4(fd, Loopback(), 0));
    port = plat::LocalPort(fd);
    EXPECT_TRUE(plat::ListenTcp(fd, 16));
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

// A port on 127.0.0.1 where nothing listens: bound, never listening, so a connect is refused.
struct DeadPort {
  int fd = -1;
  uint16_t port = 0;
  // The socket stays bound for the whole test, so the port cannot be taken by a listener while the
  // connect runs.
  DeadPort() {
    fd = plat::OpenTcpSocket();
    EXPECT_TRUE(plat::BindIpv4(fd, Loopback(), 0));
    port = plat::LocalPort(fd);
  }
  ~DeadPort() { close(fd); }
};

// ConnectTcp is expected to finish at once with 0. The caller closes the returned fd.
int BlockingConnect(uint16_t port) {
  int fd = plat::OpenTcpSocket();
  EXPECT_EQ(plat::ConnectTcp(fd, Loopback(), port), 0);
  return fd;
}

// If Enum rejects the id, the test fails and an empty NetworkEvents is returned.
NetworkEvents Take(EventSelector& sel, plat::EventId id) {
  NetworkEvents ev;
  EXPECT_TRUE(sel.Enum(id, &ev));
  return ev;
}

// Two pending connections give the sequence: signalled, signalled again without an accept,
// signalled after the first accept, and a timeout only once both are accepted.
TEST(EventSelectorTest, AcceptFiresAgainWhileConnectionsArePending) {
  EventSelector sel;
  ASSERT_TRUE(sel.Valid());
  Listener l;
  plat::EventId id = sel.Select(l.fd, plat::kFdAccept | plat::kFdClose);
  ASSERT_NE(id, plat::kNoEvent);
  EXPECT_EQ(sel.WaitOne(id, 30), EventSelector::kWaitTimeout);

  int c1 = BlockingConnect(l.port);
  int c2 = BlockingConnect(l.port);
  ASSERT_EQ(sel.WaitAny(&id, 1, 1000), 0);
  EXPECT_EQ(Take(sel, id).Events, plat::kFdAccept);

  // Nothing accepted yet: the event fires again.
  ASSERT_EQ(sel.WaitOne(id, 1000), 0);
  EXPECT_EQ(Take(sel, id).Events, plat::kFdAccept);

  uint32_t addr = 0;
  uint16_t port = 0;
  // AcceptTcp fills in the peer's address and port when given pointers. Passing nullptr, as on the
  // next accept, skips them.
  int a1 = plat::AcceptTcp(l.fd, &addr, &port);
  ASSERT_GE(a1, 0);
  EXPECT_EQ(addr, Loopback());
  EXPECT_NE(port, 0);
  ASSERT_EQ(sel.WaitOne(id, 1000), 0) << "a second connection is still pending";
  EXPECT_EQ(Take(sel, id).Events, plat::kFdAccept);
  int a2 = plat::AcceptTcp(l.fd, nullptr, nullptr);
  ASSERT_GE(a2, 0);
  EXPECT_EQ(sel.WaitOne(id, 50), EventSelector::kWaitTimeout);

  // The accepted connection is non-blocking like its listener: an empty read would block.
  char b;
  EXPECT_EQ(recv(a2, &b, 1, 0), -1);
  // With the backlog empty, AcceptTcp returns kInvalidSocket at once and leaves kErrWouldBlock as
  // the last error instead of waiting.
  EXPECT_EQ(plat::AcceptTcp(l.fd, nullptr, nullptr), plat::kInvalidSocket);
  EXPECT_EQ(plat::LastSocketError(), plat::kErrWouldBlock);
  for (int fd : {c1, c2, a1, a2}) close(fd);
}

// A refused connect may fail synchronously or finish later. Both outcomes are accepted, and only
// the later one is reported through the selector.
TEST(EventSelectorTest, RefusedConnectIsAConnectEventWithAnErrorAndFiresOnce) {
  EventSelector sel;
  DeadPort dead;
  int fd = plat::OpenTcpSocket();
  plat::EventId id = sel.Select(fd, plat::kFdConnect | plat::kFdClose);
  ASSERT_NE(id, plat::kNoEvent);
  // Selected before the connect: an idle socket must not look like a finished connect.
  EXPECT_EQ(sel.WaitOne(id, 30), EventSelector::kWaitTimeout);

  int rc = plat::ConnectTcp(fd, Loopback(), dead.port);
  if (rc == plat::kErrWouldBlock) {
    sel.ConnectIssued(fd);
    ASSERT_EQ(sel.WaitOne(id, 1000), 0);
    NetworkEvents ev = Take(sel, id);
    EXPECT_EQ(ev.Events, plat::kFdConnect);
    // The failure arrives as a connect event whose ConnectError holds the refusal, not as a close
    // event.
    EXPECT_EQ(ev.ConnectError, plat::kErrConnectionRefused);
  } else {
    EXPECT_EQ(rc, plat::kErrConnectionRefused);  // refused at once
  }
  // The dead socket leaves the epoll set: later waits time out instead of spinning.
  EXPECT_EQ(sel.WaitOne(id, 50), EventSelector::kWaitTimeout);
  sel.Close(id);
  close(fd);
}

// Each case builds a fresh selector and listener, so the graceful and reset runs share no state.
TEST(EventSelectorTest, ConnectCompletesOnceThenPeerCloseIsReported) {
  struct Case {
    const char* name;
    bool reset;          // the peer resets instead of closing
    int closeError;
  };
  const Case cases[] = {{"graceful", false, 0}, {"reset", true, plat::kErrConnectionReset}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventSelector sel;
    Listener l;
    int fd = plat::OpenTcpSocket();
    plat::EventId id = sel.Select(fd, plat::kFdConnect | plat::kFdClose);
    ASSERT_NE(id, plat::kNoEvent);
    int rc = plat::ConnectTcp(fd, Loopback(), l.port);
    ASSERT_TRUE(rc == plat::kErrWouldBlock || rc == 0);
    // No ConnectIssued here: the wait notices the connect on its own.
    ASSERT_EQ(sel.WaitOne(id, 1000), 0);
    NetworkEvents ev = Take(sel, id);
    EXPECT_EQ(ev.Events, plat::kFdConnect);
    EXPECT_EQ(ev.ConnectError, 0);
    EXPECT_EQ(sel.WaitOne(id, 30), EventSelector::kWaitTimeout) << "connect fires once";

    int peer = plat::AcceptTcp(l.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    if (c.reset) {
      // Linger turned on with zero seconds makes close send a reset instead of a normal shutdown.
      // The selector then reports kErrConnectionReset in CloseError, where the graceful case gives
      // 0.
      linger lg{1, 0};
      setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    close(peer);
    ASSERT_EQ(sel.WaitOne(id, 1000), 0);
    ev = Take(sel, id);
    EXPECT_EQ(ev.Events, plat::kFdClose);
    EXPECT_EQ(ev.CloseError, c.closeError);
    EXPECT_EQ(sel.WaitOne(id, 30), EventSelector::kWaitTimeout) << "close fires once";
    sel.Close(id);
    close(fd);
  }
}

// WaitAny picks the lowest signalled index, not the one signalled first. Listener c fires first
// and gives 2. Once b is also ready the result is 1. After b's connection is accepted, only c is
// left, giving 2 again. Count stays 3 because nothing was closed.
TEST(EventSelectorTest, WaitAnyGivesTheLowestSignalledIndex) {
  EventSelector sel;
  Listener a, b, c;
  plat::EventId ids[3] = {sel.Select(a.fd, plat::kFdAccept), sel.Select(b.fd, plat::kFdAccept),
                          sel.Select(c.fd, plat::kFdAccept)};
  EXPECT_EQ(sel.WaitAny(ids, 3, 30), EventSelector::kWaitTimeout);
  int c1 = BlockingConnect(c.port);
  EXPECT_EQ(sel.WaitAny(ids, 3, 1000), 2);
  int c2 = BlockingConnect(b.port);
  // Give the second connection time to be queued; both are signalled now.
  ASSERT_EQ(sel.WaitOne(ids[1], 1000), 0);
  EXPECT_EQ(sel.WaitAny(ids, 3, 1000), 1);
  EXPECT_EQ(Take(sel, ids[1]).Events, plat::kFdAccept);
  close(plat::AcceptTcp(b.fd, nullptr, nullptr));
  EXPECT_EQ(sel.WaitAny(ids, 3, 1000), 2);
  EXPECT_EQ(sel.Count(), 3u);
  close(c1);
  close(c2);
}

TEST(EventSelectorTest, WaitReadyReportsEverySignalledSocketOfAnyNumber) {
  EventSelector sel;
  // More sockets than a multiple-event wait could take.
  constexpr int kCount = 100;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<plat::EventId> ids;
  for (int i = 0; i < kCount; ++i) {
    listeners.push_back(std::make_unique<Listener>());
    ids.push_back(sel.Select(listeners.back()->fd, plat::kFdAccept));
    ASSERT_NE(ids.back(), plat::kNoEvent);
  }
  std::vector<plat::EventId> ready;
  EXPECT_EQ(sel.WaitReady(&ready, 30), EventSelector::kWaitTimeout);
  int c1 = BlockingConnect(listeners[kCount - 1]->port);
  int c2 = BlockingConnect(listeners[0]->port);
  // Both connections are reported, in one wait or two.
  std::set<plat::EventId> seen;
  // At most two rounds run, and the loop stops as soon as both ids have been seen.
  for (int round = 0; round < 2 && seen.size() < 2; ++round) {
    ASSERT_GT(sel.WaitReady(&ready, 1000), 0);
    for (plat::EventId id : ready) {
      EXPECT_EQ(Take(sel, id).Events, plat::kFdAccept);
      seen.insert(id);
    }
  }
  EXPECT_EQ(seen, (std::set<plat::EventId>{ids[0], ids[kCount - 1]}));
  // Listener 0 still has its connection queued, so the wait over all 100 ids returns index 0.
  EXPECT_EQ(sel.WaitAny(ids.data(), kCount, 1000), 0) << "no limit on the count of a wait";
  close(c1);
  close(c2);
}

// After Close, waits on the id return kWaitFailed and set a nonzero socket error. kNoEvent and an
// invalid socket are rejected the same way.
TEST(EventSelectorTest, ClosedEventsFailWaitsAndEnum) {
  EventSelector sel;
  Listener l;
  plat::EventId id = sel.Select(l.fd, plat::kFdAccept);
  sel.Close(id);
  sel.Close(id);  // twice is harmless
  EXPECT_EQ(sel.Count(), 0u);
  EXPECT_EQ(sel.WaitOne(id, 10), EventSelector::kWaitFailed);
  EXPECT_NE(plat::LastSocketError(), 0);
  EXPECT_EQ(sel.WaitAny(&id, 1, 10), EventSelector::kWaitFailed);
  NetworkEvents ev;
  EXPECT_FALSE(sel.Enum(id, &ev));
  plat::EventId none = plat::kNoEvent;
  EXPECT_EQ(sel.WaitAny(&none, 1, 10), EventSelector::kWaitFailed);
  EXPECT_EQ(sel.Select(plat::kInvalidSocket, plat::kFdAccept), plat::kNoEvent);

  // A closed event no longer reports its socket, and a new selection gets a new id.
  plat::EventId again = sel.Select(l.fd, plat::kFdAccept);
  // Because the new id differs from the closed one, a stale id cannot reach the new selection.
  EXPECT_NE(again, id);
  int c = BlockingConnect(l.port);
  EXPECT_EQ(sel.WaitOne(again, 1000), 0);
  close(c);
}

// Selecting an fd again moves its watch to the new id. The first id then stays quiet, and closing
// it leaves the fd watched.
TEST(EventSelectorTest, ReselectingAnFdMovesTheWatchToTheNewEvent) {
  EventSelector sel;
  Listener l;
  plat::EventId first = sel.Select(l.fd, plat::kFdAccept);
  plat::EventId second = sel.Select(l.fd, plat::kFdAccept);
  int c = BlockingConnect(l.port);
  EXPECT_EQ(sel.WaitOne(second, 1000), 0);
  EXPECT_EQ(sel.WaitOne(first, 30), EventSelector::kWaitTimeout);
  sel.Close(first);  // must not remove the fd that the second event watches
  NetworkEvents ev = Take(sel, second);
  EXPECT_EQ(ev.Events, plat::kFdAccept);
  // The connection is still unaccepted, so the accept fires again after Take.
  EXPECT_EQ(sel.WaitOne(second, 1000), 0);
  close(c);
}

// Wake from another thread makes a running WaitAny return kWaitTimeout. The 4000 ms bound sits
// well under the 5000 ms limit, which shows the wait ended early.
TEST(EventSelectorTest, WakeEndsARunningWaitEarly) {
  EventSelector sel;
  Listener l;
  plat::EventId id = sel.Select(l.fd, plat::kFdAccept);
  auto start = std::chrono::steady_clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sel.Wake();
  });
  EXPECT_EQ(sel.WaitAny(&id, 1, 5000), EventSelector::kWaitTimeout);
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
}

}  // namespace
