// RecordQuota: what one client address can make a router keep that no server has accepted.
// A client's request makes a transaction record for a new Call-ID and user records for the
// names it carries. Until a server accepts them (its 2xx to a REGISTER or to a request that
// makes a dialog; for a user also a server's request delivered to it) they are *pending*:
// charged to the IPv4 address the request came from. An address holds at most `limit`
// pending transactions and as many pending users (the setting maxrecordsperip); past that its
// new dialogs are refused and new user names of its requests are not recorded, so that a
// stranger's stream of new Call-IDs and names cannot take the balancer's memory. What a
// server accepted counts no more, and the clean-up lets pending records go first when memory
// runs short. Internal to router/ (and its tests); RouterTables holds the router's quota.
//
// Threads: guarded by RouterTables::Mutex, like the records that carry the charges: a record
// gives its charge back when it is accepted (QuotaCharge::Settle) and when it goes, wherever
// that happens (QuotaCharge's destructor), so the counts always match the records alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

class QuotaCharge;

class RecordQuota {
 public:
  enum Kind : uint8_t { kTransaction = 0, kUser = 1 };

  RecordQuota() = default;
  // Records still charged point into the quota until they go: it must outlive them.
  ~RecordQuota() = default;
  RecordQuota(const RecordQuota&) = delete;
  RecordQuota& operator=(const RecordQuota&) = delete;

  // Charges a new record of `kind` to the client address ip, unless ip already holds `limit`
  // pending ones (limit 0: no bound): then false, and the record stays uncharged. *held
  // (optional): what ip holds, this one included when charged. An ip that is no dotted IPv4
  // text is not charged (true).
  bool Charge(QuotaCharge& charge, std::string_view ip, Kind kind, uint32_t limit,
              uint32_t* held = nullptr);
  // Pending records of `kind` that ip holds.
  uint32_t Held(std::string_view ip, Kind kind) const;
  // Addresses holding pending records.
  size_t Addresses() const { return accounts_.size(); }
  // The addresses (QuotaCharge::Address) that hold the most pending records, of both kinds
  // together: at least half as many as the address holding the most, and at least `floor`.
  // Sorted; empty when no address holds `floor`.
  std::vector<uint32_t> Heaviest(uint32_t floor) const;

 private:
  friend class QuotaCharge;
  // One address's pending records; erased with its last one (node-based map: the records'
  // pointers to it stay valid while it lives).
  struct Account {
    RecordQuota* owner = nullptr;
    uint32_t address = 0;
    uint32_t held[2] = {0, 0};  // by Kind
  };
  static bool AddressOf(std::string_view ip, uint32_t* address);

  std::unordered_map<uint32_t, Account> accounts_;  // by IPv4 address
};

// A record's charge to the client address that made it. Non-copyable: it lives in the record.
class QuotaCharge {
 public:
  QuotaCharge() = default;
  ~QuotaCharge() { Settle(); }
  QuotaCharge(const QuotaCharge&) = delete;
  QuotaCharge& operator=(const QuotaCharge&) = delete;

  // The record is charged: no server has accepted it yet.
  bool Pending() const { return account_ != nullptr; }
  // Gives the charge back (a server accepted the record, or it goes); once.
  void Settle();
  // The address the record is charged to (as RecordQuota::Heaviest names it); 0 when none.
  uint32_t Address() const { return account_ != nullptr ? account_->address : 0; }

 private:
  friend class RecordQuota;
  RecordQuota::Account* account_ = nullptr;  // not owned: the quota's entry of the address
  uint8_t kind_ = 0;
};
