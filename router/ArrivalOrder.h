// The arrival order of client requests (HTransaction::Request::Serial): which of two requests
// a phone sent last. A call's legs, a user's delivery and the client directory each keep the
// order of the request that placed them, and only a later one moves them: an earlier request
// that a server accepts late does not take them back to a binding the phone has left.
// Internal to router/ (and its tests).
//
// Threads: any (the caller guards what placedBy points to).
#pragma once

#include <cstdint>

// Whether a request of order `serial` may move what a request of order *placedBy put where
// it is; takes the newer order when it may. 0 is unknown, which orders nothing.
inline bool ComesAfter(uint64_t* placedBy, uint64_t serial) {
  if (serial == 0) return true;
  if (serial < *placedBy) return false;
  *placedBy = serial;
  return true;
}
