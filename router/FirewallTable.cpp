/*
 * Keeps each blocked address's deadline in the integer slot of its sorted-list entry: SetDeadline
 * adds or overwrites, Release sets 0, and only DropEnded removes entries. Without a list, changes
 * are dropped and lookups find nothing.
 */
#include "router/FirewallTable.h"

int FirewallTable::Find(const StringEx& ip) const {
  int index = -1;
  if (!list_ || !list_->Find(ip, index)) return -1;
  return index;
}

uint64_t FirewallTable::DeadlineAt(int index) const {
  return static_cast<uint64_t>(list_->IntObject(index));
}

void FirewallTable::SetDeadline(const StringEx& ip, uint64_t deadline) {
  if (!list_) return;
  int index = -1;
  if (!list_->Find(ip, index)) index = list_->Add(ip);
  list_->SetIntObject(index, static_cast<intptr_t>(deadline));
}

void FirewallTable::Release(const StringEx& ip) {
  const int index = Find(ip);
  if (index >= 0) list_->SetIntObject(index, 0);
}

void FirewallTable::ReleaseAll() {
  if (!list_) return;
  for (int i = 0; i < list_->Count(); ++i) list_->SetIntObject(i, 0);
}

int FirewallTable::DropEnded(uint64_t now64) {
  if (!list_) return 0;
  int gone = 0;
  // Walks backward so that each Delete shifts only entries already checked.
  for (int i = list_->Count() - 1; i >= 0; --i) {
    if (static_cast<uint64_t>(list_->IntObject(i)) < now64) {
      list_->Delete(i);
      ++gone;
    }
  }
  return gone;
}
