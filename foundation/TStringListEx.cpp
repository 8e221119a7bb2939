/*
 * Holds StringEx texts paired with object pointers in a vector, ordered either by case-insensitive
 * CompareText or by insertion. Find, IndexOf and Add share CompareText. In a sorted list, Find
 * does a binary search, IndexOf builds on it, and Add inserts at the position Find returns. An
 * unsorted list searches linearly and appends. The index-based accessors return an empty text or
 * null rather than failing.
 */
#include "foundation/TStringListEx.h"

#include <utility>

namespace {

// Lowers only A to Z; bytes from 128 up compare as they stand.
inline unsigned char AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

const StringEx& EmptyText() {
  // Never destroyed: may be handed out while static destructors run.
  static const StringEx* const empty = new StringEx();
  return *empty;
}

}  // namespace

TStringListEx::TStringListEx(bool sorted) : sorted_(sorted) {}

TStringListEx::~TStringListEx() = default;

int TStringListEx::CompareText(const StringEx& a, const StringEx& b) {
  const std::string_view x = a.View();
  const std::string_view y = b.View();
  const size_t n = x.size() < y.size() ? x.size() : y.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char cx = AsciiLower(static_cast<unsigned char>(x[i]));
    const unsigned char cy = AsciiLower(static_cast<unsigned char>(y[i]));
    if (cx != cy) return cx < cy ? -1 : 1;
  }
  // When the texts are equal up to the shorter length, the shorter text sorts first, so "Ab" comes
  // before "abc".
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

bool TStringListEx::Find(const StringEx& text, int& index) const {
  if (!sorted_) {
    index = IndexOf(text);
    if (index >= 0) return true;
    index = Count();
    return false;
  }
  int lo = 0;
  int hi = Count();
  // Lower-bound search: lo ends at the first entry not below text. For "a", "c", "e" and text "d",
  // mid 1 gives lo 2 and mid 2 gives hi 2, so index is 2 and the result is false.
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (CompareText(items_[static_cast<size_t>(mid)].text, text) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  index = lo;
  return lo < Count() && CompareText(items_[static_cast<size_t>(lo)].text, text) == 0;
}

int TStringListEx::IndexOf(const StringEx& text) const {
  if (sorted_) {
    int index = 0;
    return Find(text, index) ? index : -1;
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    if (CompareText(items_[i].text, text) == 0) return static_cast<int>(i);
  }
  return -1;
}

int TStringListEx::Add(const StringEx& text, void* object) {
  if (!sorted_) {
    items_.push_back(Entry{text, object});
    return Count() - 1;
  }
  int index = 0;
  if (Find(text, index)) return index;
  items_.insert(items_.begin() + index, Entry{text, object});
  return index;
}

bool TStringListEx::Insert(int index, const StringEx& text, void* object) {
  if (sorted_ || index < 0 || index > Count()) return false;
  items_.insert(items_.begin() + index, Entry{text, object});
  return true;
}

// The returned reference holds only until the list next changes, since an insert or erase in the
// vector may move the texts.
const StringEx& TStringListEx::Strings(int index) const {
  if (index < 0 || index >= Count()) return EmptyText();
  return items_[static_cast<size_t>(index)].text;
}

bool TStringListEx::SetString(int index, const StringEx& text) {
  if (sorted_ || index < 0 || index >= Count()) return false;
  items_[static_cast<size_t>(index)].text = text;
  return true;
}

void* TStringListEx::Objects(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return items_[static_cast<size_t>(index)].object;
}

bool TStringListEx::SetObject(int index, void* object) {
  if (index < 0 || index >= Count()) return false;
  items_[static_cast<size_t>(index)].object = object;
  return true;
}

void TStringListEx::Delete(int index) {
  if (index < 0 || index >= Count()) return;
  items_.erase(items_.begin() + index);
}

void TStringListEx::Clear() { items_.clear(); }

void TStringListEx::Swap(TStringListEx& other) noexcept {
  std::swap(sorted_, other.sorted_);
  items_.swap(other.items_);
}

StringEx TStringListEx::Text() const {
  StringEx out;
  // Every entry, the last included, ends with CR LF; an empty list gives an empty text.
  for (const Entry& e : items_) {
    out += e.text;
    out += "\r\n";
  }
  return out;
}
