// The node's repository: a directory with
//   "config"          the configuration (config.h), written at initialisation, mode 0600;
//   "datastore_spec"  the disk form of the datastore specification, compared at every open;
//   "version"         the repository version ("12");
//   "repo.lock"       held (flock) while a process has the repository open;
//   the datastores' own directories, as the datastore description names them.
// A repository is opened by one process at a time; a `Repo` object is safe to share between
// threads once opened (its datastore is; its configuration is read-only).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/ipfs/datastore/datastore.h"
#include "lib/ipfs/repo/config.h"
#include "lib/ipfs/repo/registry.h"

namespace ipfs::repo {

inline constexpr std::string_view kRepoVersion = "12";
inline constexpr std::string_view kLockFile = "repo.lock";
inline constexpr std::string_view kConfigFile = "config";
inline constexpr std::string_view kSpecFile = "datastore_spec";
inline constexpr std::string_view kVersionFile = "version";
inline constexpr std::string_view kSwarmKeyFile = "swarm.key";

inline const base::Error ErrRepoLocked = base::Error::sentinel("repository is locked by another process");
inline const base::Error ErrNotInitialized = base::Error::sentinel("repository not initialized");
inline const base::Error ErrSpecMismatch =
    base::Error::sentinel("datastore configuration of the repository does not match what is on disk");

// True when the repository at `path` holds a configuration.
bool isInitialized(const std::filesystem::path& path);

// Initialises the repository at `path` (created with its parents, mode 0750): writes "config",
// "datastore_spec" and "version" and creates the datastores once, unless a configuration is
// already there, in which case nothing changes. The specification is checked through `registry`
// before anything is written. Fails when another process holds the lock.
base::Result<void> init(const std::filesystem::path& path, const Config& config, const DatastoreRegistry& registry);

class Repo {
 public:
  // Takes "repo.lock", reads the configuration, checks the datastore description against
  // "datastore_spec" and opens the datastores. Fails with ErrRepoLocked when another process holds
  // the lock and with ErrSpecMismatch when the layout changed.
  static base::Result<std::unique_ptr<Repo>> open(const std::filesystem::path& path, const DatastoreRegistry& registry);
  ~Repo();
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const Config& config() const { return config_; }
  const std::shared_ptr<ds::Datastore>& datastore() const { return datastore_; }
  // The private key of the configured identity.
  base::Result<p2p::crypto::PrivateKey> identity() const { return config_.identity(); }
  // The text of "swarm.key", or nothing when the repository has none.
  base::Result<std::optional<std::string>> swarmKey() const;

  // Closes the datastores and releases the lock. Idempotent; the destructor calls it.
  base::Result<void> close();

 private:
  Repo() = default;
  std::filesystem::path path_;
  Config config_;
  std::shared_ptr<ds::Datastore> datastore_;
  int lockFd_ = -1;
};

// Takes the repository lock (for tools and tests); returns its descriptor, to be released with
// releaseLock.
base::Result<int> acquireLock(const std::filesystem::path& repoPath);
void releaseLock(const std::filesystem::path& repoPath, int fd);

}  // namespace ipfs::repo
