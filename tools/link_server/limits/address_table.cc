/*
 * Keeps one entry per peer address, with its open links and a bad-login allowance that grows back
 * over time, plus one total of open links. Admit tests the limits and counts a link, Release takes
 * the count back, and NoteBadLogin spends the allowance that Admit tests for the address's next
 * links. Refill and Prune take no lock themselves: they run with lock_ held by their callers.
 */
#include "link_server/limits/address_table.h"

#include <algorithm>

namespace link_server {

namespace {

constexpr int64_t kMsPerMinute = 60 * 1000;
// Entries whose links all closed but whose budget still refills are swept
// once per this many admissions, so the table follows the addresses seen
// lately rather than every address ever seen.
constexpr uint32_t kPruneEvery = 1024;

}  // namespace

AddressTable::AddressTable(uint32_t max_links, uint32_t max_per_address,
                           uint32_t bad_logins_per_minute, bool limit_loopback)
    : max_links_(max_links), max_per_address_(max_per_address),
      bad_logins_(bad_logins_per_minute), limit_loopback_(limit_loopback) {}

void AddressTable::Refill(Entry* e, int64_t now_ms) const {
  if (bad_logins_ == 0) return;
  const int64_t elapsed = std::max<int64_t>(0, now_ms - e->refilled_ms);
  // With a limit of 6 a minute, 10000 ms give back 10000 * 6 / 60000 = 1 login. The budget is a
  // double so that shorter gaps still add their fraction.
  e->budget = std::min(bad_logins_, e->budget + elapsed * bad_logins_ / kMsPerMinute);
  e->refilled_ms = now_ms;
}

AddressTable::Verdict AddressTable::Admit(uint32_t address, int64_t now_ms,
                                          uint32_t* open_from) {
  std::lock_guard<std::mutex> hold(lock_);
  // Pruned before the lookup, since erasing the entry afterwards could leave `found` dangling.
  if (++admits_since_prune_ >= kPruneEvery) Prune(now_ms);
  auto found = entries_.find(address);
  *open_from = found == entries_.end() ? 0 : found->second.links;
  const bool exempt = Exempt(address);
  if (found != entries_.end() && bad_logins_ != 0 && !exempt) {
    Refill(&found->second, now_ms);
    if (found->second.budget < 1) return Verdict::kBadLogins;
  }
  if (max_links_ != 0 && open_ >= max_links_) return Verdict::kMaxLinks;
  if (max_per_address_ != 0 && *open_from >= max_per_address_ && !exempt) {
    return Verdict::kMaxLinksPerAddress;
  }
  // Only an admitted link makes an entry here, so refusals do not grow the table.
  if (found == entries_.end()) {
    Entry fresh;
    fresh.budget = bad_logins_;
    fresh.refilled_ms = now_ms;
    found = entries_.emplace(address, fresh).first;
  }
  *open_from = ++found->second.links;
  ++open_;
  return Verdict::kAdmit;
}

// Has no clock reading to refill with, so an entry whose budget is partly spent stays until Prune
// finds it full again.
void AddressTable::Release(uint32_t address) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = entries_.find(address);
  if (found == entries_.end() || found->second.links == 0) return;
  --found->second.links;
  --open_;
  // An address with a full budget and no links holds nothing worth keeping.
  if (found->second.links == 0 && found->second.budget >= bad_logins_) entries_.erase(found);
}

bool AddressTable::NoteBadLogin(uint32_t address, int64_t now_ms) {
  if (bad_logins_ == 0 || Exempt(address)) return false;
  std::lock_guard<std::mutex> hold(lock_);
  auto found = entries_.find(address);
  if (found == entries_.end()) {
    // A link fed without being admitted (the fuzz target) still counts.
    Entry fresh;
    fresh.budget = bad_logins_;
    fresh.refilled_ms = now_ms;
    found = entries_.emplace(address, fresh).first;
  }
  Refill(&found->second, now_ms);
  found->second.budget = std::max(0.0, found->second.budget - 1);
  // With a limit of 3 and no time passing, refusals leave 2, 1 and 0, and the third returns true.
  return found->second.budget < 1;
}

void AddressTable::Prune(int64_t now_ms) {
  admits_since_prune_ = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Refill(&it->second, now_ms);
    // With the login limit off both sides are 0, so the link count alone decides.
    if (it->second.links == 0 && it->second.budget >= bad_logins_) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string AddressText(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

uint64_t AddressTable::open() const {
  std::lock_guard<std::mutex> hold(lock_);
  return open_;
}

size_t AddressTable::addresses() const {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.size();
}

}  // namespace link_server
