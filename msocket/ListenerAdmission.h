// ListenerAdmission: the admission of a listener that does not share its socket group's limits
// (the admin console, beside the forward listeners that strangers can fill): the new
// connections of one address are counted over a time window, and an address that the
// listener's owner vouched for (a login from it succeeded) or that the owner's allowed list
// names is taken at any time, also while strangers are refused. Internal to the socket engine
// and the listener's owner: the accept/connect thread asks, the owner vouches. Any thread (one
// small lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

class ListenerAdmission {
 public:
  // perAddress new connections per windowMs from one address; at most maxAddresses are
  // counted apart (beyond that, new ones share one count) and maxTrusted remembered.
  ListenerAdmission(uint32_t windowMs, int perAddress, size_t maxAddresses = 4096,
                    size_t maxTrusted = 256);
  ListenerAdmission(const ListenerAdmission&) = delete;
  ListenerAdmission& operator=(const ListenerAdmission&) = delete;

  // The owner's allowed list: an address it names is trusted. Set before the listener starts.
  void SetAllowedList(std::function<bool(std::string_view ip)> named);

  // Whether a new connection from ip at tick now is taken: from a trusted address always;
  // from a stranger while its address opened fewer than perAddress in its current window
  // (the connection is counted).
  bool Admit(std::string_view ip, uint32_t now);
  bool Trusted(std::string_view ip) const;
  // The owner vouches for ip from now on (the oldest of more than maxTrusted is forgotten).
  void Trust(std::string_view ip);

  int PerAddress() const { return perAddress_; }
  uint32_t WindowMs() const { return windowMs_; }

 private:
  struct Window {
    uint32_t start = 0;  // tick of its first connection
    int count = 0;       // connections taken in it
  };
  // Counts one connection in w; false when w is full.
  bool Count(Window& w, uint32_t now) const;

  const uint32_t windowMs_;
  const int perAddress_;
  const size_t maxAddresses_;
  const size_t maxTrusted_;
  std::function<bool(std::string_view)> named_;  // set before use, then only read
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;  // guarded by mutex_
  Window others_;                                    // guarded by mutex_
  std::unordered_set<std::string> trusted_;          // guarded by mutex_
  std::deque<std::string> trustOrder_;               // oldest first; guarded by mutex_
};
