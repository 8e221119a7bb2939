// ForwardLimits: what the forwarded TCP connections of the process may hold together, so that
// strangers cannot spend its memory or its descriptors: the bytes they hold (the output queues
// of every socket of a fixed route and their large read buffers count into one meter; above the
// cap, a connection reads only while nothing of its own waits toward its peer, and in small
// chunks), and the connections one client address holds at once. Internal to the socket
// engine. Any thread (an atomic meter, one small lock).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/CompletionPort.h"

class ForwardLimits {
 public:
  // Bytes that forwarded connections hold in all, above which their reading pauses.
  static constexpr size_t kHeldCap = 32u << 20;
  // Forwarded connections one client address holds at once (with the engine's firewall on).
  static constexpr int kPerAddress = 200;

  ForwardLimits(size_t heldCap, int perAddress);
  ForwardLimits(const ForwardLimits&) = delete;
  ForwardLimits& operator=(const ForwardLimits&) = delete;

  // The process's limits (kHeldCap, kPerAddress).
  static ForwardLimits& Get();

  // The meter of the bytes that forwarded connections hold.
  const std::shared_ptr<plat::ByteMeter>& Meter() const { return meter_; }
  // They hold more than the cap.
  bool Full() const { return meter_->Held() > heldCap_; }
  size_t HeldCap() const { return heldCap_; }

  // A new forwarded connection from ip takes one of its address's places; false (nothing
  // taken) when the address holds perAddress already. Each place taken is given back once.
  bool TakeConnection(std::string_view ip);
  void GiveConnection(std::string_view ip);
  int ConnectionsFrom(std::string_view ip) const;
  int PerAddress() const { return perAddress_; }

 private:
  const size_t heldCap_;
  const int perAddress_;
  const std::shared_ptr<plat::ByteMeter> meter_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, int> perIp_;  // places held per address; guarded by mutex_
};
