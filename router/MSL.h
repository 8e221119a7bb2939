// MSL: the routing engine's keyed table: a hash map from a StringEx key (XXH32, seed 0, over
// the key's bytes) to a record that the table owns, with one walking cursor.
// Public: the routers' tables (MSL<HTransaction*>, MSL<HIP*>, MSL<HUser*>) and the admin
// console's list commands use it.
//
// Threads: a table has no lock of its own. It belongs to its router's thread; any other thread
// (the admin console) takes the router's RouterTables::Mutex and walks with ForEach or a Walk, never
// with the shared cursor (First/Next/EraseCurrent belong to the router thread). A Walk keeps
// its place while the lock is released between its steps, so that a long walk can hand the
// lock back to the router between slices.
//
// Ownership: the table owns its records. EraseCurrent and the destructor delete them; nothing
// else deletes a record that is in a table. Keys are copied into the table.
#pragma once

#include <xxhash.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/StringEx.h"

template <class P>
class MSL;

template <class T>
class MSL<T*> {
 public:
  static constexpr int kStartBuckets = 8;
  static constexpr double kMaxLoad = 4.0;

  class Walk;

  // Empty, 8 buckets, cursor at the end.
  MSL() : buckets_(kStartBuckets, nullptr) {}
  // Deletes every record held; the open walks end (Walk::Valid turns false).
  ~MSL() {
    for (Walk* w : walks_) {
      w->table_ = nullptr;
      w->node_ = nullptr;
    }
    Node* n = head_;
    while (n) {
      Node* next = n->next;
      delete n->value;
      delete n;
      n = next;
    }
  }
  MSL(const MSL&) = delete;
  MSL& operator=(const MSL&) = delete;

  // XXH32 (seed 0) over the key's bytes; an empty key hashes as zero bytes.
  static uint32_t Hash(const StringEx& key) {
    std::string_view v = key.View();
    return static_cast<uint32_t>(XXH32(v.data(), v.size(), 0));
  }

  // The record stored under the key (byte-exact, case-sensitive), or null.
  T* Find(const StringEx& key) const {
    const Node* n = FindNode(key, Hash(key));
    return n ? n->value : nullptr;
  }

  // Takes ownership of value. When the key is absent it is inserted with value. When the key
  // already holds a record, that record stays (a live record is never overwritten) and value
  // is deleted, unless it is that same record. Returns the record now held under the key.
  T* Set(const StringEx& key, T* value) {
    uint32_t h = Hash(key);
    if (Node* n = FindNode(key, h)) {
      if (n->value == nullptr) {
        n->value = value;
      } else if (n->value != value) {
        delete value;
      }
      return n->value;
    }
    Insert(key, h, value);
    return value;
  }

  // The record under the key; a new default record is made and stored when the key is absent
  // (then *created is true).
  T* FindOrCreate(const StringEx& key, bool* created = nullptr) {
    uint32_t h = Hash(key);
    if (Node* n = FindNode(key, h)) {
      if (created) *created = false;
      if (n->value == nullptr) {
        n->value = new T();
        if (created) *created = true;
      }
      return n->value;
    }
    T* value = new T();
    Insert(key, h, value);
    if (created) *created = true;
    return value;
  }

  int Count() const { return count_; }
  int BucketCount() const { return static_cast<int>(buckets_.size()); }

  // --- the shared cursor (router thread) ---

  // Cursor on the first element; its record, or null when the table is empty.
  T* First() {
    cursor_ = head_;
    return cursor_ ? cursor_->value : nullptr;
  }
  // The record under the cursor, or null at the end (or when its record is null).
  T* Current() const { return cursor_ ? cursor_->value : nullptr; }
  // The cursor is past the last element.
  bool AtEnd() const { return cursor_ == nullptr; }
  // At the end: null. Otherwise the cursor moves on; the record there, or null at the end.
  T* Next() {
    if (!cursor_) return nullptr;
    cursor_ = cursor_->next;
    return cursor_ ? cursor_->value : nullptr;
  }
  // A copy of the key under the cursor; empty at the end.
  StringEx CurrentKey() const { return cursor_ ? cursor_->key : StringEx(); }
  // At the end: null, nothing changes. Otherwise deletes the record under the cursor, moves
  // the cursor to the following element, removes the erased element and returns the record
  // of the new cursor element, or null at the end.
  T* EraseCurrent() {
    if (!cursor_) return nullptr;
    Node* gone = cursor_;
    delete gone->value;
    gone->value = nullptr;
    cursor_ = gone->next;
    Unlink(gone);
    return cursor_ ? cursor_->value : nullptr;
  }

  // Gives back the buckets of a table that has shrunk: halves their count while it holds
  // fewer than a quarter of what its buckets are sized for (never below the start size).
  // Records, walk order and the cursor stay.
  void Compact() {
    size_t count = buckets_.size();
    while (count > static_cast<size_t>(kStartBuckets) &&
           static_cast<double>(count_) < kMaxLoad * static_cast<double>(count) / 8) {
      count /= 2;
    }
    if (count != buckets_.size()) {
      Rehash(count);
      buckets_.shrink_to_fit();
    }
  }

  // --- walks of their own (any thread holding the owner's lock); the cursor is untouched ---

  // f(const StringEx& key, T* record) for every element in walk order.
  template <class F>
  void ForEach(F&& f) const {
    for (const Node* n = head_; n; n = n->next) f(n->key, n->value);
  }

 private:
  struct Node;

 public:
  // A walk in walk order that survives changes of the table between its steps: when the
  // element it stands on is erased it moves on to the following one, elements inserted
  // meanwhile are met at the end. Made, stepped and destroyed only while the owner's lock is
  // held (the lock may be released between steps); the table ends it when it goes.
  class Walk {
   public:
    // Registers with the table and stands on its first element.
    explicit Walk(MSL& table) : table_(&table), node_(table.head_) { table.walks_.push_back(this); }
    ~Walk() {
      if (table_ == nullptr) return;
      auto& walks = table_->walks_;
      for (size_t i = 0; i < walks.size(); ++i) {
        if (walks[i] == this) {
          walks[i] = walks.back();
          walks.pop_back();
          break;
        }
      }
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // False once the table has gone.
    bool Valid() const { return table_ != nullptr; }
    bool AtEnd() const { return node_ == nullptr; }
    // The element it stands on (not at the end).
    const StringEx& Key() const { return node_->key; }
    T* Value() const { return node_->value; }
    void Next() {
      if (node_ != nullptr) node_ = node_->next;
    }

   private:
    friend class MSL;
    MSL* table_;
    Node* node_;
  };

 private:
  struct Node {
    StringEx key;
    T* value = nullptr;
    uint32_t hash = 0;
    Node* chain = nullptr;  // next in the bucket
    Node* prev = nullptr;   // walk sequence
    Node* next = nullptr;
  };

  size_t BucketOf(uint32_t h) const { return h & (buckets_.size() - 1); }

  Node* FindNode(const StringEx& key, uint32_t h) const {
    std::string_view k = key.View();
    for (Node* n = buckets_[BucketOf(h)]; n; n = n->chain) {
      if (n->hash == h && n->key.View() == k) return n;
    }
    return nullptr;
  }

  void Insert(const StringEx& key, uint32_t h, T* value) {
    auto node = std::make_unique<Node>();
    node->key = key;
    node->value = value;
    node->hash = h;
    Node* n = node.release();
    size_t b = BucketOf(h);
    n->chain = buckets_[b];
    buckets_[b] = n;
    n->prev = tail_;
    if (tail_) {
      tail_->next = n;
    } else {
      head_ = n;
    }
    tail_ = n;
    ++count_;
    if (static_cast<double>(count_) > kMaxLoad * static_cast<double>(buckets_.size())) Grow();
  }

  // Doubles the bucket count; nodes stay where they are, so the cursor survives.
  void Grow() { Rehash(buckets_.size() * 2); }

  // Chains every node anew into `count` buckets (a power of two).
  void Rehash(size_t count) {
    std::vector<Node*> fresh(count, nullptr);
    buckets_.swap(fresh);
    for (Node* n = head_; n; n = n->next) {
      size_t b = BucketOf(n->hash);
      n->chain = buckets_[b];
      buckets_[b] = n;
    }
  }

  void Unlink(Node* gone) {
    for (Walk* w : walks_) {
      if (w->node_ == gone) w->node_ = gone->next;
    }
    Node** link = &buckets_[BucketOf(gone->hash)];
    while (*link && *link != gone) link = &(*link)->chain;
    if (*link) *link = gone->chain;
    if (gone->prev) {
      gone->prev->next = gone->next;
    } else {
      head_ = gone->next;
    }
    if (gone->next) {
      gone->next->prev = gone->prev;
    } else {
      tail_ = gone->prev;
    }
    --count_;
    delete gone;
  }

  std::vector<Node*> buckets_;  // size a power of two
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  Node* cursor_ = nullptr;
  int count_ = 0;
  std::vector<Walk*> walks_;  // the open walks; the owner's lock
};
