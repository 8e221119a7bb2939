// SourceLogLimiter: lets a warning about a source address through at most once per period, so
// that a source repeating a fault leaves a trace without flooding the log. Public to every
// subsystem. Safe to call from any thread (one small lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class SourceLogLimiter {
 public:
  // periodMs: the least time between two lines about one source. maxSources: how many
  // sources are remembered; beyond that, the sources not yet remembered share one slot.
  explicit SourceLogLimiter(uint32_t periodMs = 60000, size_t maxSources = 4096);
  SourceLogLimiter(const SourceLogLimiter&) = delete;
  SourceLogLimiter& operator=(const SourceLogLimiter&) = delete;

  // True when a line about `source` may be written at tick `now` (none was allowed within
  // the period); the caller then writes it. Ticks are compared by age (wrap-safe).
  bool Allow(std::string_view source, uint32_t now);

 private:
  const uint32_t periodMs_;
  const size_t maxSources_;
  std::mutex mutex_;
  std::unordered_map<std::string, uint32_t> lastAllowed_;  // guarded by mutex_
  bool othersSeen_ = false;                                // guarded by mutex_
  uint32_t othersTick_ = 0;                                // guarded by mutex_
};
