// Datastores built from a datastore specification: a JSON tree whose nodes name their "type".
// A registry maps each type to a parser; the parser checks its node (and parses its children
// through the registry) and returns a `DatastoreConfig`, which gives the node's disk form (what
// the repository records in "datastore_spec" and compares at later opens) and creates the store.
// Built-in types: "mount", "measure", "levelds", "flatfs". The agent adds its own types with
// `add` or through plug-ins. No code is ever loaded from disk. A registry is filled once, before
// use; reading it from several threads afterwards is safe.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/ipfs/datastore/datastore.h"

namespace ipfs::repo {

inline const base::Error ErrUnknownDatastoreType = base::Error::sentinel("unknown datastore type");

class DatastoreConfig {
 public:
  virtual ~DatastoreConfig() = default;
  // The disk form: what identifies the layout on disk (no tunables that may change freely).
  virtual nlohmann::json diskSpec() const = 0;
  // Creates the store; relative paths are taken under `repoPath`.
  virtual base::Result<std::shared_ptr<ds::Datastore>> create(const std::filesystem::path& repoPath) const = 0;
};

class DatastoreRegistry;
using ConfigParser = std::function<base::Result<std::unique_ptr<DatastoreConfig>>(const nlohmann::json& params,
                                                                                   const DatastoreRegistry& registry)>;

class DatastoreRegistry {
 public:
  // A registry holding the built-in types.
  DatastoreRegistry();
  // Adds a type; fails when the type is already known.
  base::Result<void> add(const std::string& type, ConfigParser parser);
  bool contains(const std::string& type) const { return parsers_.contains(type); }
  // Parses one node of a specification by its "type".
  base::Result<std::unique_ptr<DatastoreConfig>> parse(const nlohmann::json& params) const;

 private:
  std::map<std::string, ConfigParser> parsers_;
};

// A datastore plug-in as the agent provides one: its name and version, an initialisation step and
// the datastore type it adds.
class DatastorePlugin {
 public:
  virtual ~DatastorePlugin() = default;
  virtual std::string name() const = 0;
  virtual std::string version() const = 0;
  virtual base::Result<void> init() = 0;
  virtual std::string datastoreTypeName() const = 0;
  virtual ConfigParser datastoreConfigParser() const = 0;
};

// Collects plug-ins given in code, initialises them and injects their types into a registry.
// The repository's "plugins" folder is only looked at to warn that its contents are ignored.
class PluginLoader {
 public:
  explicit PluginLoader(std::filesystem::path pluginsDir);
  base::Result<void> load(std::shared_ptr<DatastorePlugin> plugin);
  // Runs every plug-in's init, in load order; stops at the first failure.
  base::Result<void> initialize();
  // Adds every plug-in's type; fails when a type is already known.
  base::Result<void> inject(DatastoreRegistry& registry);

 private:
  std::filesystem::path pluginsDir_;
  std::vector<std::shared_ptr<DatastorePlugin>> plugins_;
  bool initialized_ = false;
};

}  // namespace ipfs::repo
