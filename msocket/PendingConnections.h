// PendingConnections: the accepted connections of one listener that have not yet shown that
// they are wanted (an admin connection before its login). Strangers who open connections and
// leave them idle must not hold the process's descriptors: a listener with such a list takes
// at most perAddress of them from one remote IP, and at most total in all, the oldest going
// first. Internal to the socket engine: the accept/connect thread lists new connections, the
// listener's owner settles a connection (MSocket::LeavePending), a closing connection leaves.
// Any thread (one small lock).
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class MSocket;

class PendingConnections {
 public:
  PendingConnections(int perAddress, int total);
  PendingConnections(const PendingConnections&) = delete;
  PendingConnections& operator=(const PendingConnections&) = delete;

  // Whether a new connection from ip may be taken: its address has fewer than perAddress
  // listed.
  bool Allows(std::string_view ip) const;
  // Lists a new connection from ip (also beyond perAddress: the caller asks Allows first).
  // When that makes more than total, the oldest listed connection is taken off the list and
  // returned for the caller to close; null otherwise.
  std::shared_ptr<MSocket> Add(const std::shared_ptr<MSocket>& socket, std::string_view ip);
  // Takes the oldest listed connection but `except` off the list and returns it (null when
  // there is none): a descriptor the caller needs more.
  std::shared_ptr<MSocket> TakeOldest(const MSocket* except);
  // Takes a connection off the list (settled, or closing); not listed: nothing.
  void Remove(const MSocket* socket);

  int Count() const;
  int CountFrom(std::string_view ip) const;
  int PerAddress() const { return perAddress_; }
  int Total() const { return total_; }

 private:
  struct Entry {
    const MSocket* key;
    std::weak_ptr<MSocket> socket;
    std::string ip;
  };
  using Entries = std::list<Entry>;
  // Off the list; the iterator after it. mutex_ held.
  Entries::iterator Erase(Entries::iterator it);
  // The oldest live entry but `except`, off the list (gone sockets are dropped on the way).
  // mutex_ held.
  std::shared_ptr<MSocket> TakeOldestLocked(const MSocket* except);

  const int perAddress_;
  const int total_;
  mutable std::mutex mutex_;
  Entries entries_;                               // oldest first; guarded by mutex_
  std::unordered_map<std::string, int> perIp_;    // listed per address; guarded by mutex_
};
