// Network-event selection for listening and connecting TCP sockets: one private epoll per
// selector (one selector per socket group), with events that behave like the accept/connect
// events the socket engine waits on. Public to the socket engine (msocket/) and its tests.
//
// Semantics:
// - Select(fd, mask) makes the socket non-blocking and returns a new event id (never reused).
// - An event is "signalled" while it holds network events not yet taken by Enum. Enum takes
//   them and resets the event.
// - kFdAccept is level-like: it fires again after Enum while connections are still pending.
// - kFdConnect fires once per selection: a completed connect with error 0, a refused or failed
//   connect with its error code (e.g. 10061). A failed connect is never reported as kFdClose.
// - kFdClose fires once (peer closed: error 0; reset or failure: its code). After a failure,
//   a hang-up or a close the fd leaves the epoll set, so a dead socket never spins a wait.
// - Close(id) removes the fd from the epoll set; it never closes the fd. Call it before the
//   fd is closed. Any thread may Select/Close; waits belong to one thread (the group's
//   accept/connect thread) but are safe from several.
// - Failures set the thread's last socket error (platform/Socket.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/Socket.h"

namespace plat {

// Network event bits (the numbers the system prints).
inline constexpr uint32_t kFdRead = 1;
inline constexpr uint32_t kFdWrite = 2;
inline constexpr uint32_t kFdOob = 4;
inline constexpr uint32_t kFdAccept = 8;
inline constexpr uint32_t kFdConnect = 16;
inline constexpr uint32_t kFdClose = 32;

// Events taken from one event by EventSelector::Enum.
struct NetworkEvents {
  uint32_t Events = 0;     // kFd* bits
  int AcceptError = 0;     // error code of kFdAccept (0 = none)
  int ConnectError = 0;    // error code of kFdConnect
  int CloseError = 0;      // error code of kFdClose
};

using EventId = uint64_t;
inline constexpr EventId kNoEvent = 0;

class EventSelector {
 public:
  // Results of the waits besides an index.
  static constexpr int kWaitTimeout = -258;
  static constexpr int kWaitFailed = -1;

  EventSelector();
  ~EventSelector();
  EventSelector(const EventSelector&) = delete;
  EventSelector& operator=(const EventSelector&) = delete;

  // False when the epoll set could not be made.
  bool Valid() const { return epfd_ >= 0; }

  // Watches fd for the events of mask (kFdAccept, kFdConnect, kFdClose); returns the new
  // event, or kNoEvent with the last socket error set.
  EventId Select(SocketHandle fd, uint32_t mask);
  // Stops watching; unknown ids are ignored. Safe from any thread.
  void Close(EventId id);

  // Waits until one of ids[0..count) is signalled: its lowest index, kWaitTimeout, or
  // kWaitFailed (an unknown id or count 0; last socket error set).
  int WaitAny(const EventId* ids, uint32_t count, uint32_t timeoutMs);
  // Waits until any selected event is signalled and fills ready with every signalled id (in
  // no particular order): their number, kWaitTimeout (also after Wake), or kWaitFailed. One
  // epoll wait covers all selected sockets, however many.
  int WaitReady(std::vector<EventId>* ready, uint32_t timeoutMs);
  // Waits for one event: 0 when signalled, kWaitTimeout, or kWaitFailed (unknown id).
  int WaitOne(EventId id, uint32_t timeoutMs);
  // Takes the signalled events of id and resets it; false for an unknown id.
  bool Enum(EventId id, NetworkEvents* out);

  // Tells the selector that a connect was issued on fd, so a connect watch selected before
  // it starts at once (a wait also notices it on its own at its start).
  void ConnectIssued(SocketHandle fd);

  // Makes a running wait return early (as a time-out) once.
  void Wake();

  // Number of events currently selected.
  size_t Count() const;

 private:
  struct Entry {
    EventId id = kNoEvent;
    SocketHandle fd = kInvalidSocket;
    uint32_t mask = 0;
    bool connectReported = false;  // kFdConnect fires once
    bool awaitingConnect = false;  // selected before its connect was issued
    bool armed = false;            // in the epoll set and enabled (one-shot)
    bool inSet = false;            // registered in the epoll set at all
    NetworkEvents pending;         // signalled events not yet taken
  };

  // Polls the epoll set once for at most timeoutMs and records what it reports.
  // False when epoll_wait failed (not EINTR).
  bool PollOnce(int timeoutMs);
  void RecordLocked(Entry& e, uint32_t epollEvents);
  void ArmLocked(EventId id, Entry& e);
  void RemoveFromSetLocked(Entry& e);
  void ProbeConnectLocked(Entry& e);
  void ProbeAwaitingLocked();

  int epfd_ = -1;
  int wakefd_ = -1;
  mutable std::mutex mutex_;                   // guards entries_, fdOwner_, nextId_
  std::unordered_map<EventId, Entry> entries_;
  std::unordered_map<int, EventId> fdOwner_;   // which event holds an fd in the epoll set
  EventId nextId_ = 1;
  bool woken_ = false;                         // guarded by mutex_
};

// TCP helpers for event-selected sockets; each sets the last socket error.
// listen(); false on failure.
bool ListenTcp(SocketHandle s, int backlog);
// accept4 (close-on-exec). The new handle or kInvalidSocket; addr in network order, port in
// host order (either may be null).
SocketHandle AcceptTcp(SocketHandle s, uint32_t* addr, uint16_t* port);
// connect() to addr (network order):port (host order). 0 when connected at once,
// kErrWouldBlock when under way (completion comes as kFdConnect), else the error code.
int ConnectTcp(SocketHandle s, uint32_t addr, uint16_t port);

}  // namespace plat
