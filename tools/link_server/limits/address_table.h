#ifndef LINK_SERVER_LIMITS_ADDRESS_TABLE_H_
#define LINK_SERVER_LIMITS_ADDRESS_TABLE_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace link_server {

// The links open per peer address and in total, and each address's budget
// of refused logins. The main thread admits links as it accepts them; a
// link's worker releases it when it closes and reports its refused logins.
// Any thread; one lock, taken once per accept, close and refused login.
class AddressTable {
 public:
  enum class Verdict { kAdmit, kMaxLinks, kMaxLinksPerAddress, kBadLogins };

  // 0 for a count turns that limit off. Unless `limit_loopback`, the two
  // per-address limits leave 127.0.0.0/8 alone.
  AddressTable(uint32_t max_links, uint32_t max_per_address, uint32_t bad_logins_per_minute,
               bool limit_loopback);
  AddressTable(const AddressTable&) = delete;
  AddressTable& operator=(const AddressTable&) = delete;

  // Counts a link from `address` (IPv4, host order) unless a limit refuses
  // it; *open_from: links open from the address (with this one if
  // admitted).
  Verdict Admit(uint32_t address, int64_t now_ms, uint32_t* open_from);
  void Release(uint32_t address);
  // A login from `address` refused for its credentials. True when the
  // address has now used up its budget.
  bool NoteBadLogin(uint32_t address, int64_t now_ms);

  uint64_t open() const;
  // Addresses remembered (those with links open or a budget refilling).
  size_t addresses() const;

 private:
  struct Entry {
    uint32_t links = 0;
    double budget = 0;       // bad logins still allowed; refills to the limit
    int64_t refilled_ms = 0;
  };
  // Brings `e`'s budget up to `now_ms`.
  void Refill(Entry* e, int64_t now_ms) const;
  bool Exempt(uint32_t address) const { return !limit_loopback_ && (address >> 24) == 127; }
  // Drops entries that no longer hold anything.
  void Prune(int64_t now_ms);

  const uint32_t max_links_;
  const uint32_t max_per_address_;
  const double bad_logins_;
  const bool limit_loopback_;
  mutable std::mutex lock_;  // Guards entries_, open_ and admits_since_prune_.
  std::unordered_map<uint32_t, Entry> entries_;
  uint64_t open_ = 0;
  uint32_t admits_since_prune_ = 0;
};

// Dotted text of an IPv4 address in host order.
std::string AddressText(uint32_t address);

}  // namespace link_server

#endif  // LINK_SERVER_LIMITS_ADDRESS_TABLE_H_
