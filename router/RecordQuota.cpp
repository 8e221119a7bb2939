#include "router/RecordQuota.h"

#include <algorithm>

#include "router/ClientDirectory.h"

bool RecordQuota::AddressOf(std::string_view ip, uint32_t* address) {
  uint64_t key = 0;
  if (!ClientDirectory::AddressKey(ip, 1, &key)) return false;
  *address = static_cast<uint32_t>(key >> 16);
  return true;
}

bool RecordQuota::Charge(QuotaCharge& charge, std::string_view ip, Kind kind, uint32_t limit,
                         uint32_t* held) {
  charge.Settle();
  uint32_t address = 0;
  if (!AddressOf(ip, &address)) {
    if (held != nullptr) *held = 0;
    return true;
  }
  Account& account = accounts_[address];
  uint32_t& count = account.held[kind];
  if (limit != 0 && count >= limit) {
    if (held != nullptr) *held = count;
    return false;
  }
  account.owner = this;
  account.address = address;
  ++count;
  charge.account_ = &account;
  charge.kind_ = kind;
  if (held != nullptr) *held = count;
  return true;
}

std::vector<uint32_t> RecordQuota::Heaviest(uint32_t floor) const {
  uint32_t most = 0;
  for (const auto& [address, account] : accounts_) {
    most = std::max(most, account.held[kTransaction] + account.held[kUser]);
  }
  const uint32_t least = std::max(floor, most - most / 2);
  std::vector<uint32_t> heaviest;
  if (most < floor) return heaviest;
  for (const auto& [address, account] : accounts_) {
    if (account.held[kTransaction] + account.held[kUser] >= least) heaviest.push_back(address);
  }
  std::sort(heaviest.begin(), heaviest.end());
  return heaviest;
}

uint32_t RecordQuota::Held(std::string_view ip, Kind kind) const {
  uint32_t address = 0;
  if (!AddressOf(ip, &address)) return 0;
  const auto it = accounts_.find(address);
  return it == accounts_.end() ? 0 : it->second.held[kind];
}

void QuotaCharge::Settle() {
  RecordQuota::Account* account = account_;
  if (account == nullptr) return;
  account_ = nullptr;
  uint32_t& count = account->held[kind_];
  if (count > 0) --count;
  if (account->held[RecordQuota::kTransaction] == 0 && account->held[RecordQuota::kUser] == 0) {
    account->owner->accounts_.erase(account->address);
  }
}
