// The field kinds of the settings that other threads read while a reload runs: every field
// of Config, and the settings the foundation reads (Common::SettingCells), which the
// process-wide Config shares with Common. Public to every subsystem.
//
//  - ConfigValue<T>: a number or flag; an atomic with relaxed order that reads and assigns
//    like a plain value (a reader sees the old or the new value, never a torn one).
//  - ConfigText: a text behind a small mutex; readers take a copy (Get) or compare in place.
//  - ConfigList: a sorted string list published as an immutable snapshot; readers take the
//    snapshot (Get) and search it for as long as they hold it, while a reload publishes the
//    next one beside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/StringEx.h"
#include "foundation/TStringListEx.h"

template <class T>
class ConfigValue {
 public:
  constexpr ConfigValue(T v = T()) noexcept : v_(v) {}  // NOLINT: reads like a plain field
  ConfigValue(const ConfigValue&) = delete;
  ConfigValue& operator=(const ConfigValue&) = delete;

  operator T() const noexcept { return v_.load(std::memory_order_relaxed); }  // NOLINT
  T load(std::memory_order = std::memory_order_relaxed) const noexcept {
    return v_.load(std::memory_order_relaxed);
  }
  void store(T v, std::memory_order = std::memory_order_relaxed) noexcept {
    v_.store(v, std::memory_order_relaxed);
  }
  ConfigValue& operator=(T v) noexcept {
    store(v);
    return *this;
  }

 private:
  std::atomic<T> v_;
};

// A settings text that a reload or a run-time writer replaces while other threads read it.
// Any thread.
class ConfigText {
 public:
  ConfigText() = default;
  ConfigText(const ConfigText&) = delete;
  ConfigText& operator=(const ConfigText&) = delete;

  // A copy of the current text (from the calling thread's pool).
  StringEx Get() const;
  std::string Str() const;
  operator StringEx() const { return Get(); }  // NOLINT: StringEx ip = Cfg().localip;

  void Set(std::string_view text);
  void Set(const StringEx& text) { Set(text.View()); }
  void Set(const char* text) { Set(std::string_view(text ? text : "")); }
  ConfigText& operator=(const StringEx& text) {
    Set(text);
    return *this;
  }
  ConfigText& operator=(const char* text) {
    Set(text);
    return *this;
  }
  // Sets the text only while it is empty; true when it did.
  bool SetIfEmpty(std::string_view text);
  // Empties the text only while it equals expected; true when it did.
  bool ClearIf(std::string_view expected);

  // Without a lock (the length is kept beside the text).
  bool IsEmpty() const { return length_.load(std::memory_order_relaxed) == 0; }
  int Length() const { return length_.load(std::memory_order_relaxed); }
  // Byte comparison with the current text.
  bool Equals(std::string_view text) const;
  bool Equals(const StringEx& text) const { return Equals(text.View()); }

 private:
  mutable std::mutex mutex_;
  std::string text_;  // guarded by mutex_
  std::atomic<int> length_{0};
};

// A list of one settings section: sorted, duplicates ignored, compared without regard to
// case (TStringListEx in its sorted mode). Null until a load first fills it. A published
// list is never changed; hold the snapshot while you use its entries or objects.
class ConfigList {
 public:
  using Snapshot = std::shared_ptr<const TStringListEx>;

  ConfigList() = default;
  ConfigList(const ConfigList&) = delete;
  ConfigList& operator=(const ConfigList&) = delete;

  // The current list, or null while none exists. Any thread.
  Snapshot Get() const;
  // Publishes a new list (or null); the old one lives on with its last reader.
  void Set(Snapshot list);
  // How many lists were published: a reader that keeps a snapshot of its own reads the list
  // again only when this has changed (no lock; a Get after it returns that list or a newer).
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // Conveniences on the current snapshot.
  bool Exists() const { return Get() != nullptr; }
  int Count() const;
  // Found (ignoring case): true; *object (when given) gets the entry's object.
  bool Find(const StringEx& text, void** object = nullptr) const;
  bool Contains(const StringEx& text) const { return Find(text); }

 private:
  mutable std::mutex mutex_;
  Snapshot list_;  // guarded by mutex_
  std::atomic<uint64_t> generation_{0};  // written under mutex_ after list_
};
