// The DHT's local stores: records put into it and provider entries announced to it. Both are
// bounded (entry counts, value sizes, total bytes) so that peers cannot make a node store without
// limit, and both expire their entries on the process clock (`base::clock()`), which tests move by
// hand. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/base/clock.h"
#include "lib/kad/message.h"

namespace kad {

inline const Error ErrStoreFull = Error::sentinel("dht store is full");
inline const Error ErrValueTooLarge = Error::sentinel("dht record value too large");

struct RecordStoreLimits {
  size_t maxRecords = 16384;
  size_t maxValueSize = 1 << 20;
  size_t maxTotalBytes = size_t{64} << 20;
  std::chrono::seconds maxAge = std::chrono::hours(36);
};

class RecordStore {
 public:
  explicit RecordStore(RecordStoreLimits limits = {}) : limits_(limits) {}
  // Stores or replaces the record under `key`. Fails when the value is too large or the store is
  // full (replacing an existing key is always allowed when the value fits).
  Result<void> put(const Bytes& key, Bytes value);
  // The record under `key` unless it is older than maxAge (an old one is dropped).
  std::optional<Record> get(const Bytes& key);
  size_t size() const;
  size_t totalBytes() const;

 private:
  struct Entry {
    Bytes value;
    base::WallTime received;
  };
  const RecordStoreLimits limits_;
  mutable std::mutex mu_;
  std::map<Bytes, Entry> records_;  // guarded by mu_
  size_t totalBytes_ = 0;           // guarded by mu_
};

struct ProviderStoreLimits {
  size_t maxKeys = 65536;
  size_t maxProvidersPerKey = 10000;
  size_t maxTotalEntries = 250000;
  size_t maxAddrsPerProvider = 16;
  std::chrono::seconds validity = std::chrono::hours(48);
};

class ProviderStore {
 public:
  explicit ProviderStore(ProviderStoreLimits limits = {}) : limits_(limits) {}
  // Adds `provider` for `key`, or renews its expiry and addresses. Fails when a bound is reached.
  Result<void> add(const Bytes& key, const PeerInfo& provider);
  // The unexpired providers of `key` (expired ones are dropped on the way), newest last.
  std::vector<PeerInfo> get(const Bytes& key);
  // Drops every expired entry.
  void sweep();
  size_t keys() const;
  size_t entries() const;
  std::chrono::seconds validity() const { return limits_.validity; }

 private:
  struct Entry {
    std::vector<mf::Multiaddr> addrs;
    base::WallTime expires;
  };
  void dropExpiredLocked(std::map<mf::PeerId, Entry>& m, base::WallTime now);
  const ProviderStoreLimits limits_;
  mutable std::mutex mu_;
  std::map<Bytes, std::map<mf::PeerId, Entry>> providers_;  // guarded by mu_
  size_t entries_ = 0;                                      // guarded by mu_
};

// RFC 3339 text of a wall time, with nanoseconds, in UTC.
std::string formatRfc3339(base::WallTime t);

}  // namespace kad
