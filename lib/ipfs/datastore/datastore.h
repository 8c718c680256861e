// The datastore interface of the IPFS node: keys are cleaned "/"-separated paths, values are
// byte strings. Every store below (LevelDB, flat files, mount, measure) and every store the agent
// adds implements `Datastore`. Implementations are safe for concurrent use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ipfs::ds {

inline const base::Error ErrNotFound = base::Error::sentinel("datastore: key not found");
inline const base::Error ErrBatchUnsupported = base::Error::sentinel("this datastore does not support batching");

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// A datastore key: one leading "/", no empty, "." or ".." parts ("." is dropped and ".." removes the
// part before it), no trailing "/". The root is "/".
class Key {
 public:
  Key() : text_("/") {}
  // Cleans `text` (an empty text is the root).
  explicit Key(std::string_view text);
  static Key clean(std::string_view text) { return Key(text); }
  // A key made of already-clean text (no checks).
  static Key raw(std::string text);

  const std::string& str() const { return text_; }
  bool isRoot() const { return text_ == "/"; }
  // The key with `name` appended as further parts ("/a" child "b/c" is "/a/b/c").
  Key child(std::string_view name) const;
  // True when this key is a strict path ancestor of `other` ("/a" of "/a/b", not of "/ab").
  bool isAncestorOf(const Key& other) const;
  // The last part ("/a/b" -> "b"; the root -> "").
  std::string name() const;
  std::vector<std::string> parts() const;

  bool operator==(const Key&) const = default;
  auto operator<=>(const Key&) const = default;

 private:
  std::string text_;
};

struct Entry {
  Key key;
  Bytes value;       // empty when the query asked for keys only
  int64_t size = 0;  // the value's size in bytes
};

// Entries whose key lies under `prefix` (as a path: "/a" matches "/a/b" but not "/ab"; the root
// matches every key), in no fixed order unless `ordered` is set, which sorts them by key.
struct Query {
  std::string prefix = "/";
  bool keysOnly = false;
  bool ordered = false;
};

class Batch {
 public:
  virtual ~Batch() = default;
  virtual base::Result<void> put(const Key& key, ByteView value) = 0;
  virtual base::Result<void> remove(const Key& key) = 0;
  // Applies the recorded changes; stops at the first failure and returns it.
  virtual base::Result<void> commit() = 0;
};

class Datastore {
 public:
  virtual ~Datastore() = default;

  // The value stored under `key`; ErrNotFound when there is none.
  virtual base::Result<Bytes> get(const Key& key) = 0;
  // The same, written over `out`, whose memory serves again where it has room: a reader that
  // fetches values over and over keeps one buffer instead of faulting in a new one each time.
  // On failure `out` holds no value of the key (it may be emptied). The default calls get.
  virtual base::Result<void> getInto(const Key& key, Bytes& out);
  // Whether a value is stored under `key`; a missing key is not an error.
  virtual base::Result<bool> has(const Key& key) = 0;
  // The size of the value under `key`; ErrNotFound when there is none.
  virtual base::Result<int64_t> getSize(const Key& key) = 0;
  // Stores `value` under `key`, replacing any earlier value.
  virtual base::Result<void> put(const Key& key, ByteView value) = 0;
  // Removes the value under `key`. Removing a missing key is not an error, except where a store
  // says otherwise.
  virtual base::Result<void> remove(const Key& key) = 0;
  // Makes the writes of keys under `prefix` durable.
  virtual base::Result<void> sync(const Key& prefix) = 0;
  virtual base::Result<std::vector<Entry>> query(const Query& q) = 0;
  // A batch of changes applied at commit. The default is a basic batch that keeps the last change
  // of each key and applies them through put and remove.
  virtual base::Result<std::unique_ptr<Batch>> batch();
  // Releases the store's resources; later calls may fail.
  virtual base::Result<void> close() = 0;
  // Bytes the store takes on disk (0 when it keeps no figure).
  virtual base::Result<uint64_t> diskUsage() { return uint64_t{0}; }
};

// True when `key` lies under the query prefix `prefix` (the root matches everything).
bool matchesPrefix(const Key& key, const Key& prefix);

// The basic batch over `store`: the last put or remove of each key, applied through the store's
// own put and remove when committed.
std::unique_ptr<Batch> basicBatch(Datastore& store);

// A store in memory; for tests and for throwaway nodes.
std::shared_ptr<Datastore> newMapDatastore();

}  // namespace ipfs::ds
