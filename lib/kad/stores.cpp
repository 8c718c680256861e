/*
 * Holds DHT records and provider announcements in memory under fixed bounds, stamping and expiring
 * them by base::clock(). Each store has one mutex and a running total, totalBytes_ or entries_,
 * that must change with every insertion and removal, since the bounds are checked against it.
 * Expired data goes away lazily, when a call touches its key, except that sweep() clears the whole
 * provider store.
 */
#include "lib/kad/stores.h"

#include <ctime>

namespace kad {

std::string formatRfc3339(base::WallTime t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // Nanoseconds of 120000000 print as ".120000000" and are trimmed to ".12". A non-zero digit must
  // exist for the trimming to stop before the point, so whole seconds get no fraction.
  if (nanos) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

Result<void> RecordStore::put(const Bytes& key, Bytes value) {
  if (value.size() > limits_.maxValueSize) return std::unexpected(ErrValueTooLarge);
  std::lock_guard l(mu_);
  auto it = records_.find(key);
  // Bytes given back by the record being replaced. They are part of totalBytes_, so the unsigned
  // subtraction below cannot wrap.
  size_t old = it == records_.end() ? 0 : it->second.value.size() + key.size();
  size_t add = value.size() + key.size();
  if (it == records_.end() && records_.size() >= limits_.maxRecords) return std::unexpected(ErrStoreFull);
  if (totalBytes_ - old + add > limits_.maxTotalBytes) return std::unexpected(ErrStoreFull);
  totalBytes_ = totalBytes_ - old + add;
  records_[key] = Entry{std::move(value), base::clock().now()};
  return base::ok();
}

std::optional<Record> RecordStore::get(const Bytes& key) {
  std::lock_guard l(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  // A record exactly maxAge old is still returned. Its size must be subtracted before the erase
  // invalidates the iterator.
  if (base::clock().now() - it->second.received > limits_.maxAge) {
    totalBytes_ -= it->second.value.size() + key.size();
    records_.erase(it);
    return std::nullopt;
  }
  return Record{key, it->second.value, formatRfc3339(it->second.received)};
}

size_t RecordStore::size() const {
  std::lock_guard l(mu_);
  return records_.size();
}

size_t RecordStore::totalBytes() const {
  std::lock_guard l(mu_);
  return totalBytes_;
}

// The caller holds mu_. An entry expiring exactly now is dropped. The map may end up empty, and
// removing its key is left to the caller.
void ProviderStore::dropExpiredLocked(std::map<mf::PeerId, Entry>& m, base::WallTime now) {
  for (auto it = m.begin(); it != m.end();) {
    if (it->second.expires <= now) {
      it = m.erase(it);
      entries_--;
    } else {
      ++it;
    }
  }
}

Result<void> ProviderStore::add(const Bytes& key, const PeerInfo& provider) {
  auto now = base::clock().now();
  std::lock_guard l(mu_);
  auto kit = providers_.find(key);
  if (kit == providers_.end()) {
    if (providers_.size() >= limits_.maxKeys) return std::unexpected(ErrStoreFull);
    if (entries_ >= limits_.maxTotalEntries) return std::unexpected(ErrStoreFull);
    kit = providers_.emplace(key, std::map<mf::PeerId, Entry>{}).first;
  }
  auto& m = kit->second;
  auto pit = m.find(provider.id);
  // Only a new provider has to pass the bounds; a known one is renewed even when the store is
  // full. Expired providers of this key are dropped first to make room.
  if (pit == m.end()) {
    dropExpiredLocked(m, now);
    if (m.size() >= limits_.maxProvidersPerKey || entries_ >= limits_.maxTotalEntries) {
      // No method leaves a key with an empty map behind, so keys() counts only keys that have
      // entries.
      if (m.empty()) providers_.erase(kit);
      return std::unexpected(ErrStoreFull);
    }
    pit = m.emplace(provider.id, Entry{}).first;
    entries_++;
  }
  auto& e = pit->second;
  e.expires = now + limits_.validity;
  // An announcement without addresses renews the expiry and keeps the addresses already known.
  if (!provider.addrs.empty()) {
    e.addrs.assign(provider.addrs.begin(),
                   provider.addrs.begin() + std::min(provider.addrs.size(), limits_.maxAddrsPerProvider));
  }
  return base::ok();
}

std::vector<PeerInfo> ProviderStore::get(const Bytes& key) {
  auto now = base::clock().now();
  std::lock_guard l(mu_);
  auto kit = providers_.find(key);
  if (kit == providers_.end()) return {};
  dropExpiredLocked(kit->second, now);
  std::vector<std::pair<base::WallTime, PeerInfo>> list;
  for (const auto& [id, e] : kit->second) list.push_back({e.expires, PeerInfo{id, e.addrs, ConnectionType::NotConnected}});
  if (kit->second.empty()) providers_.erase(kit);
  // The map is ordered by peer id, so the list is sorted by expiry. As validity is the same for
  // all, that is the order of last announcement; ties keep id order.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PeerInfo> out;
  for (auto& [t, p] : list) out.push_back(std::move(p));
  return out;
}

void ProviderStore::sweep() {
  auto now = base::clock().now();
  std::lock_guard l(mu_);
  for (auto it = providers_.begin(); it != providers_.end();) {
    dropExpiredLocked(it->second, now);
    it = it->second.empty() ? providers_.erase(it) : std::next(it);
  }
}

size_t ProviderStore::keys() const {
  std::lock_guard l(mu_);
  return providers_.size();
}

size_t ProviderStore::entries() const {
  std::lock_guard l(mu_);
  return entries_;
}

}  // namespace kad
