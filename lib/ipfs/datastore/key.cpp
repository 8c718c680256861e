/*
 * Normalizes slash-separated keys, defines the prefix test that scoped queries rely on, and
 * provides an in-memory store and a generic write batch. Text is cleaned once in the Key
 * constructor, and the other Key methods then depend on the shape it leaves: a leading slash, no
 * trailing slash, no empty parts, and a lone slash for root. The batch collects operations and
 * replays them through its store's own put and remove at commit. The map store guards its single
 * map with a mutex.
 */
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "lib/ipfs/datastore/datastore.h"

namespace ipfs::ds {

Key::Key(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // Walks the parts and treats ".." as a pop: "/a//b/../c/" pushes a and b, pops b, pushes c and
  // ends as "/a/c". A ".." with nothing left to pop is dropped, so the result cannot climb above
  // root.
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view part = text.substr(i, j - i);
    if (part == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!part.empty() && part != ".") {
      out.push_back(part);
    }
    i = j + 1;
  }
  text_.clear();
  for (auto p : out) {
    text_ += '/';
    text_ += p;
  }
  if (text_.empty()) text_ = "/";
}

// Skips the cleaning, so the caller must pass text already in normal form; comparisons and
// ancestor tests work on the bare text.
Key Key::raw(std::string text) {
  Key k;
  k.text_ = std::move(text);
  return k;
}

Key Key::child(std::string_view name) const {
  if (isRoot()) return Key(name);
  return Key(text_ + "/" + std::string(name));
}

bool Key::isAncestorOf(const Key& other) const {
  if (isRoot()) return !other.isRoot();
  // The size test keeps the index in range, and the slash test stops "/a" from claiming "/ab"
  // while still accepting "/a/b".
  return other.text_.size() > text_.size() && other.text_.starts_with(text_) && other.text_[text_.size()] == '/';
}

std::string Key::name() const {
  auto pos = text_.rfind('/');
  return text_.substr(pos + 1);
}

std::vector<std::string> Key::parts() const {
  std::vector<std::string> out;
  if (isRoot()) return out;
  size_t i = 1;
  while (i <= text_.size()) {
    size_t j = text_.find('/', i);
    if (j == std::string::npos) j = text_.size();
    out.emplace_back(text_.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool matchesPrefix(const Key& key, const Key& prefix) { return prefix.isRoot() || prefix == key || prefix.isAncestorOf(key); }

namespace {

class BasicBatch : public Batch {
 public:
  explicit BasicBatch(Datastore& store) : store_(store) {}
  base::Result<void> put(const Key& key, ByteView value) override {
    ops_[key] = Bytes(value.begin(), value.end());
    return base::ok();
  }
  base::Result<void> remove(const Key& key) override {
    ops_[key] = std::nullopt;
    return base::ok();
  }
  base::Result<void> commit() override {
    // Taking the operations out first leaves the batch empty and reusable whatever the outcome.
    // Replay stops at the first failure, with earlier operations already applied.
    auto ops = std::move(ops_);
    ops_.clear();
    for (auto& [key, value] : ops) {
      auto r = value ? store_.put(key, *value) : store_.remove(key);
      if (!r) return r;
    }
    return base::ok();
  }

 private:
  Datastore& store_;
  // One slot per key, so the last put or remove wins; nullopt marks a removal.
  std::map<Key, std::optional<Bytes>> ops_;
};

class MapDatastore : public Datastore {
 public:
  base::Result<Bytes> get(const Key& key) override {
    Bytes out;
    if (auto r = getInto(key, out); !r) return std::unexpected(r.error());
    return out;
  }
  base::Result<void> getInto(const Key& key, Bytes& out) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::unexpected(ErrNotFound);
    out.assign(it->second.begin(), it->second.end());
    return base::ok();
  }
  base::Result<bool> has(const Key& key) override {
    std::lock_guard lock(mu_);
    return values_.contains(key);
  }
  base::Result<int64_t> getSize(const Key& key) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::unexpected(ErrNotFound);
    return static_cast<int64_t>(it->second.size());
  }
  base::Result<void> put(const Key& key, ByteView value) override {
    std::lock_guard lock(mu_);
    values_[key] = Bytes(value.begin(), value.end());
    return base::ok();
  }
  base::Result<void> remove(const Key& key) override {
    std::lock_guard lock(mu_);
    values_.erase(key);
    return base::ok();
  }
  base::Result<void> sync(const Key&) override { return base::ok(); }
  base::Result<std::vector<Entry>> query(const Query& q) override {
    std::lock_guard lock(mu_);
    Key prefix(q.prefix);
    std::vector<Entry> out;
    for (auto& [k, v] : values_) {
      if (!matchesPrefix(k, prefix)) continue;
      // The size is that of the stored value even when keysOnly leaves the value empty.
      out.push_back({k, q.keysOnly ? Bytes{} : v, static_cast<int64_t>(v.size())});
    }
    return out;
  }
  base::Result<void> close() override { return base::ok(); }

 private:
  std::mutex mu_;
  std::map<Key, Bytes> values_;  // GUARDED_BY(mu_)
};

}  // namespace

base::Result<std::unique_ptr<Batch>> Datastore::batch() { return basicBatch(*this); }

base::Result<void> Datastore::getInto(const Key& key, Bytes& out) {
  auto value = get(key);
  if (!value) return std::unexpected(value.error());
  // Reached only on success, so a failed get leaves the caller's buffer untouched.
  out = std::move(*value);
  return base::ok();
}

std::unique_ptr<Batch> basicBatch(Datastore& store) { return std::make_unique<BasicBatch>(store); }

std::shared_ptr<Datastore> newMapDatastore() { return std::make_shared<MapDatastore>(); }

}  // namespace ipfs::ds
