// For the tests and benchmarks of this folder: a store over another that records the changes asked
// of it, fails the keys it is told to fail and can hold writes back until enough of them are in
// flight; the content node's datastore specification and a registry holding the two plug-ins.
#pragma once

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/ipfs/datastore/datastore.h"
#include "lib/ipfs/repo/registry.h"
#include "src/contentnode/ipfs/shared/plugins.h"

namespace tolm::storage::ipfs::shared::testing {

namespace ds = ::ipfs::ds;
namespace repo = ::ipfs::repo;
using nlohmann::json;

inline const base::Error ErrInjected = base::Error::sentinel("injected failure");

class RecordingStore : public ds::Datastore {
 public:
  explicit RecordingStore(std::shared_ptr<ds::Datastore> inner) : inner_(std::move(inner)) {}

  void failPut(const std::string& key) { std::lock_guard l(mu_); failPut_.insert(key); }
  void failRemove(const std::string& key) { std::lock_guard l(mu_); failRemove_.insert(key); }
  void failReads() { std::lock_guard l(mu_); failReads_ = true; }
  // Every put waits until `n` puts have entered (or the deadline passes, which `gateTimedOut` tells).
  void gatePuts(int n) { std::lock_guard l(mu_); gate_ = n; }
  bool gateTimedOut() const { std::lock_guard l(mu_); return gateTimedOut_; }
  // "put /K" and "delete /K" in the order they were asked.
  std::vector<std::string> calls() const { std::lock_guard l(mu_); return calls_; }

  base::Result<ds::Bytes> get(const ds::Key& key) override {
    if (readsFail()) return std::unexpected(ErrInjected);
    return inner_->get(key);
  }
  base::Result<bool> has(const ds::Key& key) override {
    if (readsFail()) return std::unexpected(ErrInjected);
    return inner_->has(key);
  }
  base::Result<int64_t> getSize(const ds::Key& key) override {
    if (readsFail()) return std::unexpected(ErrInjected);
    return inner_->getSize(key);
  }
  base::Result<void> put(const ds::Key& key, ds::ByteView value) override {
    {
      std::unique_lock l(mu_);
      calls_.push_back("put " + key.str());
      if (gate_ > 0) {
        ++entered_;
        cv_.notify_all();
        if (!cv_.wait_for(l, std::chrono::seconds(10), [&] { return entered_ >= gate_; })) gateTimedOut_ = true;
      }
      if (failPut_.contains(key.str())) return std::unexpected(ErrInjected);
    }
    return inner_->put(key, value);
  }
  base::Result<void> remove(const ds::Key& key) override {
    {
      std::lock_guard l(mu_);
      calls_.push_back("delete " + key.str());
      if (failRemove_.contains(key.str())) return std::unexpected(ErrInjected);
    }
    return inner_->remove(key);
  }
  base::Result<void> sync(const ds::Key& prefix) override { return inner_->sync(prefix); }
  base::Result<std::vector<ds::Entry>> query(const ds::Query& q) override { return inner_->query(q); }
  base::Result<void> close() override { return inner_->close(); }

 private:
  bool readsFail() const { std::lock_guard l(mu_); return failReads_; }

  std::shared_ptr<ds::Datastore> inner_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> failPut_, failRemove_;  // GUARDED_BY(mu_)
  bool failReads_ = false;                      // GUARDED_BY(mu_)
  int gate_ = 0, entered_ = 0;                  // GUARDED_BY(mu_)
  bool gateTimedOut_ = false;                   // GUARDED_BY(mu_)
  std::vector<std::string> calls_;              // GUARDED_BY(mu_)
};

inline json flatfs(const char* path, bool sync) {
  return {{"type", "flatfs"}, {"path", path}, {"sync", sync}, {"shardFunc", "/repo/flatfs/shard/v1/next-to-last/2"}};
}

// The content node's datastore tree: "/" LevelDB, "/pin", "/cache" (budget `spaceAllowed`) and
// "/proxy" in flat files (written synchronously with `sync`), under the composite mapping of
// "/blocks".
inline json agentSpec(const char* spaceAllowed, bool sync = false) {
  return {{"type", "composite"},
          {"mappings", {{"/blocks", {"/pin", "/cache", "/proxy"}}}},
          {"child",
           {{"type", "mount"},
            {"mounts",
             {{{"mountpoint", "/"}, {"type", "measure"}, {"prefix", "leveldb.datastore"},
               {"child", {{"type", "levelds"}, {"path", "datastore"}, {"compression", "none"}}}},
              {{"mountpoint", "/pin"}, {"type", "measure"}, {"prefix", "blocks.pin"}, {"child", flatfs("blocks", sync)}},
              {{"mountpoint", "/cache"}, {"type", "measure"}, {"prefix", "blocks.cache"},
               {"child", {{"type", "cache"}, {"spaceAllowed", spaceAllowed}, {"child", flatfs("cache", sync)}}}},
              {{"mountpoint", "/proxy"}, {"type", "measure"}, {"prefix", "blocks.proxy"}, {"child", flatfs("proxy", sync)}}}}}}};
}

// A registry that knows the two plug-ins, filled through the repository's plug-in loader.
inline base::Result<repo::DatastoreRegistry> agentRegistry(const std::filesystem::path& repoPath) {
  repo::DatastoreRegistry registry;
  repo::PluginLoader loader(repoPath / "plugins");
  for (auto& p : datastorePlugins()) {
    if (auto r = loader.load(p); !r) return std::unexpected(r.error());
  }
  if (auto r = loader.initialize(); !r) return std::unexpected(r.error());
  if (auto r = loader.inject(registry); !r) return std::unexpected(r.error());
  return registry;
}

}  // namespace tolm::storage::ipfs::shared::testing
