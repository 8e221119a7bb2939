#include "foundation/ConfigValue.h"

StringEx ConfigText::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return StringEx(std::string_view(text_));
}

std::string ConfigText::Str() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

void ConfigText::Set(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.assign(text.data(), text.size());
  length_.store(static_cast<int>(text_.size()), std::memory_order_relaxed);
}

bool ConfigText::SetIfEmpty(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!text_.empty()) return false;
  text_.assign(text.data(), text.size());
  length_.store(static_cast<int>(text_.size()), std::memory_order_relaxed);
  return true;
}

bool ConfigText::ClearIf(std::string_view expected) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (text_ != expected) return false;
  text_.clear();
  length_.store(0, std::memory_order_relaxed);
  return true;
}

bool ConfigText::Equals(std::string_view text) const {
  // Most callers compare against a different text (the hot-blocked address against every
  // source); a different length answers without the lock.
  if (static_cast<size_t>(length_.load(std::memory_order_relaxed)) != text.size()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return text_ == text;
}

ConfigList::Snapshot ConfigList::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_;
}

void ConfigList::Set(Snapshot list) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    list_.swap(list);
    generation_.fetch_add(1, std::memory_order_release);
  }
  // The old list (now in `list`) goes here, outside the lock, unless a reader still holds it.
}

int ConfigList::Count() const {
  Snapshot list = Get();
  return list ? list->Count() : 0;
}

bool ConfigList::Find(const StringEx& text, void** object) const {
  Snapshot list = Get();
  if (!list) return false;
  int index = 0;
  if (!list->Find(text, index)) return false;
  if (object != nullptr) *object = list->Objects(index);
  return true;
}
