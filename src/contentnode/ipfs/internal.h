// The content node's package state and what its files share; not for other folders.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "lib/base/log.h"
#include "lib/base/workers.h"
#include "lib/ipfs/node/node.h"
#include "lib/ipfs/repo/repo.h"
#include "src/contentnode/ipfs/ipfs.h"

namespace tolm::contentnode::detail {

base::Logger& log();

struct State {
  // Taken exclusively for the whole of InitIpfs: concurrent start requests queue on it.
  std::shared_mutex DataPlaneInitLock;

  mutable std::mutex mu;                              // guards the fields below
  std::string repoPath;                               // GUARDED_BY(mu)
  std::unique_ptr<::ipfs::repo::Repo> repo;           // GUARDED_BY(mu); until the node takes it
  std::shared_ptr<::ipfs::repo::DatastoreRegistry> registry;  // GUARDED_BY(mu)
  std::shared_ptr<::ipfs::node::Node> node;           // GUARDED_BY(mu)
  std::shared_ptr<CoreApi> core;                      // GUARDED_BY(mu)
  // The content node's background activities; replaced only by resetForTesting.
  std::shared_ptr<base::Workers> workers = std::make_shared<base::Workers>();  // GUARDED_BY(mu)

  std::atomic<bool> repoOpen{false};

  std::shared_mutex ioMu;         // guards ioOperations
  int64_t ioOperations = 0;       // GUARDED_BY(ioMu)
};
State& state();

// The running node and its background activities' set, read under the state's lock.
std::shared_ptr<::ipfs::node::Node> node();
std::shared_ptr<base::Workers> workers();

// Ends the process after a fatal failure (already logged by the caller), through the hook of
// setExitForTesting when one is installed.
void exitProcess(const base::Error& error);

// Starts `job` as a background activity of the content node (nothing once it is shut down).
void startActivity(std::function<void(const base::Context&)> job);

// Fetches a block again whose damaged copy was dropped from `area` ("/pin", "/cache", "/proxy")
// by a read of the node's own store, and puts it back there; in the background, bounded.
void repairDamagedBlock(const std::string& area, const mf::Multihash& hash);

// Announces every block file of the three areas of `repoPath` on the DHT; returns how many
// announcements succeeded.
size_t reprovideStoredBlocks(const base::Context& ctx, ::ipfs::node::Node& node, const std::string& repoPath);
// Re-announces the blocks of the three areas a minute after the start and then every 12 hours.
void reprovideLoop(const base::Context& ctx, std::shared_ptr<::ipfs::node::Node> node, std::string repoPath);

}  // namespace tolm::contentnode::detail
