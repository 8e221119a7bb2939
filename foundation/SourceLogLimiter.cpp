#include "foundation/SourceLogLimiter.h"

#include <iterator>

SourceLogLimiter::SourceLogLimiter(uint32_t periodMs, size_t maxSources)
    : periodMs_(periodMs), maxSources_(maxSources < 1 ? 1 : maxSources) {}

bool SourceLogLimiter::Allow(std::string_view source, uint32_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string key(source);
  auto it = lastAllowed_.find(key);
  if (it != lastAllowed_.end()) {
    if (now - it->second < periodMs_) return false;
    it->second = now;
    return true;
  }
  if (lastAllowed_.size() >= maxSources_) {
    // Forget the sources whose period has ended; they would be allowed again anyway.
    for (auto e = lastAllowed_.begin(); e != lastAllowed_.end();) {
      e = now - e->second >= periodMs_ ? lastAllowed_.erase(e) : std::next(e);
    }
  }
  if (lastAllowed_.size() >= maxSources_) {
    // Too many sources at once: the rest share one line per period.
    if (othersSeen_ && now - othersTick_ < periodMs_) return false;
    othersSeen_ = true;
    othersTick_ = now;
    return true;
  }
  lastAllowed_.emplace(key, now);
  return true;
}
