// The composite store: a view over the repository's datastore tree in which a mapped prefix stands
// for an ordered list of area prefixes. Reads of a mapped key try each area in turn; changes under
// a mapped prefix are refused, so every write names its area.
//
// Prefixes are compared byte by byte on the key text ("/blocksX" lies under "/blocks"); the key
// of an area is the area prefix followed by the rest of the key after the mapped prefix, cleaned.
//
// Blocks are checked where they leave: a read of a mapped key whose last part names a SHA-256 (or
// identity) multihash returns only bytes that hash to it. A copy that does not (a damaged file) is
// removed from its area, logged and reported to the damaged-block listener, and the next area is
// tried, so that what the node serves to peers is never a damaged copy.
//
// Thread-safety: no lock of its own; safe for concurrent use when the child store is.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/ipfs/datastore/datastore.h"
#include "lib/multiformats/multihash.h"

namespace tolm::storage::ipfs::shared {

namespace ds = ::ipfs::ds;

// Refusal of a change under a mapped prefix (the error's own text also names the key).
inline const base::Error ErrMappedKeyPrefix = base::Error::sentinel("You attempted to change a mapped key prefix");

// The node's own empty-directory object under "/blocks": writing it succeeds and stores nothing.
inline constexpr std::string_view kEmptyDirectoryKey = "/blocks/CIQFTFEEHEDF6KLBT32BFAGLXEZL4UWFNWM4LFTLMXQBCERZ6CMLX3Y";

using Mappings = std::map<std::string, std::vector<std::string>>;

// Told of every damaged copy removed by a read: its area prefix ("/pin") and the multihash its key
// names. Called on the reading thread; it must not block.
using DamagedBlockListener = std::function<void(const std::string& area, const mf::Multihash& hash)>;
// Replaces the process-wide listener (empty: none).
void setDamagedBlockListener(DamagedBlockListener listener);

class CompositeDatastore : public ds::Datastore {
 public:
  CompositeDatastore(Mappings mappings, std::shared_ptr<ds::Datastore> child);

  // The keys that stand in for `key`: for the first mapped prefix the key starts with, each area
  // prefix followed by the rest of the key, in the mapping's order (empty for a mapping without
  // areas); the key itself when no mapped prefix matches.
  std::vector<ds::Key> newIterator(const ds::Key& key) const;
  // Refuses (and logs at WARN) a key under any mapped prefix.
  base::Result<void> checkKey(const ds::Key& key) const;

  // The first area that answers with an intact copy; ErrNotFound when none does (any area's
  // failure moves on).
  base::Result<ds::Bytes> get(const ds::Key& key) override;
  base::Result<void> getInto(const ds::Key& key, ds::Bytes& out) override;
  // True at the first area that holds the key; an area whose query fails is skipped. False without
  // error when no area holds it; ErrNotFound only when every area's query failed.
  base::Result<bool> has(const ds::Key& key) override;
  base::Result<int64_t> getSize(const ds::Key& key) override;
  // `checkKey`, then the child's; the empty-directory key succeeds without storing anything.
  base::Result<void> put(const ds::Key& key, ds::ByteView value) override;
  base::Result<void> remove(const ds::Key& key) override;
  base::Result<void> sync(const ds::Key& prefix) override;
  // The child's query, unchanged.
  base::Result<std::vector<ds::Entry>> query(const ds::Query& q) override;
  // A basic batch applied through this store's own put and remove.
  base::Result<std::unique_ptr<ds::Batch>> batch() override;
  base::Result<void> close() override;
  base::Result<uint64_t> diskUsage() override;

  const Mappings& mappings() const { return mappings_; }
  const std::shared_ptr<ds::Datastore>& child() const { return child_; }

 private:
  // True when `value`, read under the area key `key`, may be returned: the key names no multihash
  // checked here, or the bytes match it. A damaged copy is removed and reported.
  bool intact(const ds::Key& key, ds::ByteView value);

  const Mappings mappings_;
  const std::shared_ptr<ds::Datastore> child_;
};

}  // namespace tolm::storage::ipfs::shared
