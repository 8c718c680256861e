/*
 * Serves a read of a mapped key by rewriting it into one key per area and asking the child store
 * for these in turn. newIterator does the rewriting for the four read methods, while put, remove
 * and sync go through checkKey, which tests the same prefixes and refuses. Only get and getInto
 * see the bytes, so only they call intact, which drops a bad copy straight from the child. The
 * damaged-block listener is process-wide state behind its own mutex, shared by all instances.
 */
#include "src/contentnode/ipfs/shared/composite.h"

#include <mutex>

#include "lib/base/log.h"
#include "lib/ipfs/blockstore/blockstore.h"

namespace tolm::storage::ipfs::shared {
namespace {

base::Logger& log() { return base::logger("agent:storage/ipfs/shared"); }

std::mutex listenerMu;
DamagedBlockListener& listener() {  // guarded by listenerMu
  // Never deleted, so a read still running at process exit finds a live object.
  static auto* l = new DamagedBlockListener();
  return *l;
}

}  // namespace

void setDamagedBlockListener(DamagedBlockListener l) {
  std::lock_guard lock(listenerMu);
  listener() = std::move(l);
}

bool CompositeDatastore::intact(const ds::Key& key, ds::ByteView value) {
  auto hash = ::ipfs::hashFromKey(key);
  if (!hash) return true;
  if (hash->code() != mf::hashcode::kSha2_256 && hash->code() != mf::hashcode::kIdentity) return true;
  if (hash->matches(value)) return true;
  const std::string area = std::string(key.str().substr(0, key.str().size() - key.name().size() - 1));
  log().errorf("Block %s in %s does not match its hash: dropping it", key.name(), area);
  // Goes to the child directly, with the area key. ErrNotFound is no failure here, since another
  // reader may have dropped the same copy first; other errors are only logged, and the copy is
  // still withheld and reported.
  if (auto r = child_->remove(key); !r && !r.error().is(ds::ErrNotFound)) {
    log().errorf("Unable to drop the damaged block %s from %s: %s", key.name(), area, r.error());
  }
  DamagedBlockListener tell;
  {
    // Copied under the lock and called after its release, so the listener may itself call
    // setDamagedBlockListener. A listener just replaced can still get a call from a read that
    // copied it earlier.
    std::lock_guard lock(listenerMu);
    tell = listener();
  }
  if (tell) tell(area, *hash);
  return false;
}

CompositeDatastore::CompositeDatastore(Mappings mappings, std::shared_ptr<ds::Datastore> child)
    : mappings_(std::move(mappings)), child_(std::move(child)) {}

std::vector<ds::Key> CompositeDatastore::newIterator(const ds::Key& key) const {
  const std::string& text = key.str();
  // The map is sorted, so where one prefix starts another, the shorter is met first and wins. For
  // "/blocks/ABC" the rest after "/blocks" is "/ABC", which gives "/pin/ABC".
  for (const auto& [prefix, areas] : mappings_) {
    if (!text.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(text).substr(prefix.size());
    std::vector<ds::Key> out;
    out.reserve(areas.size());
    for (const auto& area : areas) {
      std::string k;
      k.reserve(area.size() + rest.size());
      k.append(area).append(rest);
      out.emplace_back(k);
    }
    return out;
  }
  return {key};
}

base::Result<void> CompositeDatastore::checkKey(const ds::Key& key) const {
  for (const auto& [prefix, areas] : mappings_) {
    if (!key.str().starts_with(prefix)) continue;
    std::string text = "You attempted to change a mapped key prefix: " + key.str();
    log().warn(text);
    return std::unexpected(base::Error::withCause(std::move(text), ErrMappedKeyPrefix));
  }
  return base::ok();
}

base::Result<ds::Bytes> CompositeDatastore::get(const ds::Key& key) {
  const auto keys = newIterator(key);
  // An unmapped key comes back alone and unchanged, and its bytes are returned unchecked.
  const bool mapped = keys.size() != 1 || keys.front() != key;
  for (const auto& k : keys) {
    auto value = child_->get(k);
    if (value && (!mapped || intact(k, *value))) return value;
  }
  return std::unexpected(ds::ErrNotFound);
}

base::Result<void> CompositeDatastore::getInto(const ds::Key& key, ds::Bytes& out) {
  const auto keys = newIterator(key);
  const bool mapped = keys.size() != 1 || keys.front() != key;
  for (const auto& k : keys) {
    if (child_->getInto(k, out) && (!mapped || intact(k, out))) return base::ok();
  }
  return std::unexpected(ds::ErrNotFound);
}

base::Result<int64_t> CompositeDatastore::getSize(const ds::Key& key) {
  for (const auto& k : newIterator(key)) {
    auto size = child_->getSize(k);
    if (size) return size;
  }
  return std::unexpected(ds::ErrNotFound);
}

base::Result<bool> CompositeDatastore::has(const ds::Key& key) {
  auto keys = newIterator(key);
  size_t failed = 0;
  for (const auto& k : keys) {
    auto held = child_->has(k);
    if (!held) {
      ++failed;
      continue;
    }
    if (*held) return true;
  }
  // With no areas both counts are 0, which without the emptiness test would read as every query
  // failing.
  if (!keys.empty() && failed == keys.size()) return std::unexpected(ds::ErrNotFound);
  return false;
}

base::Result<void> CompositeDatastore::put(const ds::Key& key, ds::ByteView value) {
  // Must come before checkKey, which would refuse this key when "/blocks" is mapped.
  if (key.str() == kEmptyDirectoryKey) return base::ok();
  if (auto r = checkKey(key); !r) return r;
  return child_->put(key, value);
}

base::Result<void> CompositeDatastore::remove(const ds::Key& key) {
  if (auto r = checkKey(key); !r) return r;
  return child_->remove(key);
}

base::Result<void> CompositeDatastore::sync(const ds::Key& prefix) {
  if (auto r = checkKey(prefix); !r) return r;
  return child_->sync(prefix);
}

base::Result<std::vector<ds::Entry>> CompositeDatastore::query(const ds::Query& q) { return child_->query(q); }

base::Result<std::unique_ptr<ds::Batch>> CompositeDatastore::batch() { return ds::basicBatch(*this); }

base::Result<void> CompositeDatastore::close() { return child_->close(); }

base::Result<uint64_t> CompositeDatastore::diskUsage() { return child_->diskUsage(); }

}  // namespace tolm::storage::ipfs::shared
