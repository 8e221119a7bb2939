// ForgottenCalls: what the records of a stopped router (a reset, the replacement of a stuck
// router) knew that later messages of their dialogs still need. Process-wide.
//  - The calls in progress, by Call-ID: such a call left the counters of calls in progress
//    with its records, but nobody saw it end; the BYE that ends it later finds no call on
//    record. A Call-ID is taken once: by that BYE (counted finished then), or by an INVITE
//    that starts the call again on a new record (counted there, finished by its own end).
//  - The sources of the clients' requests, by Call-ID and branch tail (HTransaction::Request):
//    an answer that comes after the records went (a provisional answer behind its 200, a
//    retransmission) still goes where its request came from. A client whose Via names no
//    address it sends from (a phone behind NAT without rport) is found by nothing else.
//  - The server of each call in progress, by Call-ID: a request of the call that finds no
//    record (an INVITE's retransmission, its CANCEL or ACK) goes to the server that has the
//    call, not to a new choice that would answer it a second time.
// Bounded: beyond kMaxCalls calls, or kMaxRequests requests or call servers, the one noted
// longest ago goes; a request or a call's server goes kRequestLifeMs after it was noted (the
// transactions under way are over by then).
//
// Threads: any; one lock, taken by a stopping router once per record it lets go and, while
// anything is noted, by a router for a request or an INVITE that finds no call on record and
// for an answer that finds no record of its request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

class ForgottenCalls {
 public:
  static constexpr size_t kMaxCalls = 65536;
  static constexpr size_t kMaxRequests = 65536;
  static constexpr uint32_t kRequestLifeMs = 64000;  // twice a client transaction's time-out

  // The call of callId was in progress when its records went.
  void NoteCall(std::string_view callId);
  // True once for a noted call, which is forgotten then.
  bool TakeCall(std::string_view callId);
  // A client's request of callId, whose branch tail has tailKey (HTransaction::TailKey), came
  // from ip:port; now: the current tick. A request noted before keeps its first source.
  void NoteRequest(std::string_view callId, uint64_t tailKey, std::string_view ip, int port,
                   uint32_t now);
  // Where the request of callId with tailKey came from; false when none was noted (or it
  // has gone).
  bool RequestSource(std::string_view callId, uint64_t tailKey, uint32_t now, std::string* ip,
                     int* port);
  // The server of callId's call in progress: the address, port and section number of its
  // record (Server Address, Port, Idx); now: the current tick. A call noted before keeps its
  // first server.
  struct ServerAt {
    std::string address;
    int port = 0;
    int idx = 0;
  };
  void NoteServer(std::string_view callId, const ServerAt& server, uint32_t now);
  // The server noted for callId's call; false when none was noted (or it has gone).
  bool CallServer(std::string_view callId, uint32_t now, ServerAt* server);
  size_t CallCount() const;
  // Empties it (tests).
  void Clear();

 private:
  struct Source {
    std::string ip;
    int port = 0;
    uint32_t tick = 0;  // when noted
  };
  static uint64_t RequestKey(std::string_view callId, uint64_t tailKey);
  struct NotedServer {
    ServerAt server;
    uint32_t tick = 0;  // when noted
  };
  // The requests beyond the bound or their lifetime go. lock_ held.
  void DropOldRequests(uint32_t now);
  // The call servers beyond the bound or their lifetime go. lock_ held.
  void DropOldServers(uint32_t now);

  mutable std::mutex lock_;
  std::atomic<size_t> calls_{0};                  // callIds_.size(), read without the lock
  std::atomic<size_t> requests_{0};               // sources_.size(), read without the lock
  std::atomic<size_t> servers_{0};                // callServers_.size(), read without the lock
  std::unordered_set<uint64_t> callIds_;          // by the Call-ID's 64-bit hash; lock_
  std::deque<uint64_t> callOrder_;                // noted first in front; lock_
  std::unordered_map<uint64_t, Source> sources_;  // by RequestKey; lock_
  std::deque<uint64_t> requestOrder_;             // noted first in front; lock_
  std::unordered_map<uint64_t, NotedServer> callServers_;  // by the Call-ID's hash; lock_
  std::deque<uint64_t> serverOrder_;                       // noted first in front; lock_
};

// The store of the process; it lives until the process ends.
ForgottenCalls& Forgotten();
