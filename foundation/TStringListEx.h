// TStringListEx: a list of StringEx texts, each with an object pointer, and a name.
// Public to every subsystem. Not thread-safe: one thread, or under the owner's lock.
//
// Two modes, chosen at construction:
//  - sorted (the default): kept in case-insensitive (ASCII) order, duplicates ignored
//    (Add of a text already present returns its index and changes nothing); Find and
//    IndexOf search the sorted entries with the same comparison;
//  - unsorted: texts stay in the order they were added, duplicates kept; searches are linear.
// The list never owns, frees or compares the objects; an object may also carry a number
// (IntObject), e.g. a tick.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/StringEx.h"

class TStringListEx {
 public:
  explicit TStringListEx(bool sorted = true);
  ~TStringListEx();
  TStringListEx(const TStringListEx&) = delete;
  TStringListEx& operator=(const TStringListEx&) = delete;

  bool Sorted() const { return sorted_; }
  int Count() const { return static_cast<int>(items_.size()); }
  bool IsEmpty() const { return items_.empty(); }

  // Sorted: inserts at the sorted place, or returns the index of an equal text (ignoring
  // case) without changing it or its object. Unsorted: appends. Returns the index.
  int Add(const StringEx& text, void* object = nullptr);
  // Unsorted lists only: inserts before index (0 .. Count()); false for a sorted list or an
  // index out of range.
  bool Insert(int index, const StringEx& text, void* object = nullptr);

  // Case-insensitive search. Found: true and index = its position. Not found: false and
  // index = the place where a sorted list would insert it (Count() for an unsorted list).
  bool Find(const StringEx& text, int& index) const;
  // Position of the text (ignoring case), -1 when absent.
  int IndexOf(const StringEx& text) const;
  bool Contains(const StringEx& text) const { return IndexOf(text) >= 0; }

  // The text at index; an empty string for an index out of range.
  const StringEx& Strings(int index) const;
  const StringEx& operator[](int index) const { return Strings(index); }
  // Unsorted lists only: replaces the text at index; false otherwise.
  bool SetString(int index, const StringEx& text);

  // The object at index; null for an index out of range.
  void* Objects(int index) const;
  template <class T>
  T* ObjectAs(int index) const {
    return static_cast<T*>(Objects(index));
  }
  // False for an index out of range.
  bool SetObject(int index, void* object);
  // The object slot read and written as a number.
  intptr_t IntObject(int index) const { return reinterpret_cast<intptr_t>(Objects(index)); }
  bool SetIntObject(int index, intptr_t value) { return SetObject(index, reinterpret_cast<void*>(value)); }

  // Removes the entry at index (the later ones move down); out of range does nothing.
  void Delete(int index);
  // Removes every entry (the objects are not freed).
  void Clear();
  // Exchanges entries and mode with other (the names stay): hand a whole batch over under
  // a lock and work on it outside.
  void Swap(TStringListEx& other) noexcept;

  // Every text followed by CR LF (cut at the StringEx ceiling).
  StringEx Text() const;

  // Compares two texts without regard to ASCII case: < 0, 0 or > 0.
  static int CompareText(const StringEx& a, const StringEx& b);

  // A label that nothing in the system sets.
  StringEx Name;

 private:
  struct Entry {
    StringEx text;
    void* object;
  };

  bool sorted_;
  std::vector<Entry> items_;
};
