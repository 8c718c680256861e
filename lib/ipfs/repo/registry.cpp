/*
 * Turns a JSON tree of datastore nodes into a tree of config objects, which can then describe its
 * layout on disk or open its stores. Parsing starts in the registry, which picks a parser by the
 * node's type; the measure and mount parsers hand their child nodes back to the same registry, so
 * types can be nested. The parsers here check fields and open no store; stores are opened when
 * create runs down the finished tree. Plug-ins extend the registry in a fixed order of load,
 * initialize and inject, after which parse finds their types.
 */
#include "lib/ipfs/repo/registry.h"

#include <algorithm>

#include "lib/base/log.h"
#include "lib/ipfs/datastore/stores.h"

namespace ipfs::repo {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A relative path is joined to the repository: "datastore" in "/data/ipfs" gives
// "/data/ipfs/datastore". An absolute path such as "/mnt/db" is returned as it stands, so a store
// may live outside the repository.
fs::path under(const fs::path& repoPath, const std::string& p) {
  fs::path path(p);
  return path.is_absolute() ? path : repoPath / path;
}

base::Result<std::string> stringField(const json& params, const char* name) {
  auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return base::fail(std::string("'") + name + "' field is missing or not string");
  return it->get<std::string>();
}

class LevelDbConfig : public DatastoreConfig {
 public:
  LevelDbConfig(std::string path, bool compression) : path_(std::move(path)), compression_(compression) {}
  // Compression is left out, so changing it does not count as a changed layout, while a new path
  // does.
  json diskSpec() const override { return {{"type", "levelds"}, {"path", path_}}; }
  base::Result<std::shared_ptr<ds::Datastore>> create(const fs::path& repoPath) const override {
    return ds::openLevelDb(under(repoPath, path_), {.compression = compression_});
  }

 private:
  std::string path_;
  bool compression_;
};

class FlatfsConfig : public DatastoreConfig {
 public:
  FlatfsConfig(std::string path, std::string shardFunc, bool sync)
      : path_(std::move(path)), shardFunc_(std::move(shardFunc)), sync_(sync) {}
  // The shard function decides where a key's file lies, so it belongs to the layout. The sync flag
  // does not, and may change between opens.
  json diskSpec() const override { return {{"type", "flatfs"}, {"path", path_}, {"shardFunc", shardFunc_}}; }
  base::Result<std::shared_ptr<ds::Datastore>> create(const fs::path& repoPath) const override {
    return ds::openFlatfs(under(repoPath, path_), shardFunc_, sync_);
  }

 private:
  std::string path_, shardFunc_;
  bool sync_;
};

class MeasureConfig : public DatastoreConfig {
 public:
  MeasureConfig(std::string prefix, std::unique_ptr<DatastoreConfig> child)
      : prefix_(std::move(prefix)), child_(std::move(child)) {}
  // Reports the child's description alone, so a measure node can be added, removed or given
  // another prefix without the recorded layout changing.
  json diskSpec() const override { return child_->diskSpec(); }
  base::Result<std::shared_ptr<ds::Datastore>> create(const fs::path& repoPath) const override {
    auto child = child_->create(repoPath);
    if (!child) return child;
    return std::make_shared<ds::MeasuredDatastore>(prefix_, std::move(*child));
  }

 private:
  std::string prefix_;
  std::unique_ptr<DatastoreConfig> child_;
};

class MountConfig : public DatastoreConfig {
 public:
  struct Point {
    std::string mountpoint;
    std::unique_ptr<DatastoreConfig> config;
  };
  explicit MountConfig(std::vector<Point> points) : points_(std::move(points)) {}
  json diskSpec() const override {
    // Sorted by mount point, so the order in the datastore description does not change the layout.
    std::vector<const Point*> sorted;
    // Pointers are sorted because the points own their configs through unique_ptr and cannot be
    // copied, and this const method must leave points_ in its own order.
    for (auto& p : points_) sorted.push_back(&p);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->mountpoint < b->mountpoint; });
    json mounts = json::array();
    for (auto* p : sorted) {
      json spec = p->config->diskSpec();
      // The mount point goes into the child's own object, not around it: a levelds child at "/"
      // becomes one object with mountpoint, path and type.
      spec["mountpoint"] = p->mountpoint;
      mounts.push_back(std::move(spec));
    }
    return {{"type", "mount"}, {"mounts", mounts}};
  }
  base::Result<std::shared_ptr<ds::Datastore>> create(const fs::path& repoPath) const override {
    std::vector<ds::Mount> mounts;
    for (auto& p : points_) {
      auto store = p.config->create(repoPath);
      // Stores opened for earlier points are closed here, since no mount exists yet to own them.
      // The results of those closes are dropped, so the caller gets the error that stopped the
      // work.
      if (!store) {
        for (auto& m : mounts) (void)m.store->close();
        return store;
      }
      mounts.push_back({ds::Key(p.mountpoint), std::move(*store)});
    }
    return ds::newMount(std::move(mounts));
  }

 private:
  std::vector<Point> points_;
};

base::Result<std::unique_ptr<DatastoreConfig>> parseLevelDb(const json& params, const DatastoreRegistry&) {
  auto path = stringField(params, "path");
  if (!path) return std::unexpected(path.error());
  // Stays false when the node has no compression field.
  bool compression = false;
  if (auto it = params.find("compression"); it != params.end()) {
    if (!it->is_string()) return base::fail("'compression' field is not a string");
    auto c = it->get<std::string>();
    if (c == "none") compression = false;
    else if (c == "snappy" || c.empty()) compression = true;
    else return base::fail("unrecognized value for compression: " + c);
  }
  return std::make_unique<LevelDbConfig>(*path, compression);
}

base::Result<std::unique_ptr<DatastoreConfig>> parseFlatfs(const json& params, const DatastoreRegistry&) {
  auto path = stringField(params, "path");
  if (!path) return std::unexpected(path.error());
  auto shard = stringField(params, "shardFunc");
  if (!shard) return std::unexpected(shard.error());
  // Runs the shard function on a dummy key, so a bad one is refused while parsing and not when the
  // store is created. The resulting shard is not used.
  if (auto probe = ds::flatfsShard(*shard, "X"); !probe) return std::unexpected(probe.error());
  auto sync = params.find("sync");
  // There is no default for sync; the specification has to state it.
  if (sync == params.end() || !sync->is_boolean()) return base::fail("'sync' field is missing or not boolean");
  return std::make_unique<FlatfsConfig>(*path, *shard, sync->get<bool>());
}

base::Result<std::unique_ptr<DatastoreConfig>> parseMeasure(const json& params, const DatastoreRegistry& registry) {
  auto prefix = stringField(params, "prefix");
  if (!prefix) return std::unexpected(prefix.error());
  auto child = params.find("child");
  if (child == params.end() || !child->is_object()) return base::fail("'child' field is missing or not a map");
  auto config = registry.parse(*child);
  if (!config) return std::unexpected(config.error());
  return std::make_unique<MeasureConfig>(*prefix, std::move(*config));
}

base::Result<std::unique_ptr<DatastoreConfig>> parseMount(const json& params, const DatastoreRegistry& registry) {
  auto mounts = params.find("mounts");
  if (mounts == params.end() || !mounts->is_array()) return base::fail("'mounts' field is missing or not an array");
  std::vector<MountConfig::Point> points;
  for (auto& m : *mounts) {
    if (!m.is_object()) return base::fail("'mounts' entry is not a map");
    auto point = stringField(m, "mountpoint");
    if (!point) return std::unexpected(point.error());
    // Points are compared as keys and not as raw strings, so two spellings that ds::Key treats as
    // equal count as the same mount point.
    for (auto& p : points) {
      if (ds::Key(p.mountpoint) == ds::Key(*point)) return base::fail("mountpoint used twice: " + *point);
    }
    // The entry is itself the child's node: its type and fields sit beside "mountpoint", a key the
    // built-in parsers do not look at.
    auto config = registry.parse(m);
    if (!config) return std::unexpected(config.error());
    points.push_back({*point, std::move(*config)});
  }
  return std::make_unique<MountConfig>(std::move(points));
}

}  // namespace

DatastoreRegistry::DatastoreRegistry() {
  parsers_["levelds"] = parseLevelDb;
  parsers_["flatfs"] = parseFlatfs;
  parsers_["measure"] = parseMeasure;
  parsers_["mount"] = parseMount;
}

base::Result<void> DatastoreRegistry::add(const std::string& type, ConfigParser parser) {
  // Calling an empty std::function throws, so it is refused here and parse can call what it finds
  // without a check.
  if (!parser) return base::fail("datastore type " + type + " has no parser");
  // emplace leaves an existing entry alone, so a built-in parser cannot be replaced through this
  // call.
  if (!parsers_.emplace(type, std::move(parser)).second) return base::fail("datastore type " + type + " already registered");
  return base::ok();
}

base::Result<std::unique_ptr<DatastoreConfig>> DatastoreRegistry::parse(const json& params) const {
  if (!params.is_object()) return base::fail("datastore configuration is not a map");
  auto type = params.find("type");
  if (type == params.end() || !type->is_string()) return base::fail("'type' field missing or not a string");
  auto it = parsers_.find(type->get<std::string>());
  // The text names the type, while the sentinel kept as the cause lets a caller recognise this
  // case without comparing text.
  if (it == parsers_.end()) return std::unexpected(base::Error::withCause("unknown datastore type: " + type->get<std::string>(), ErrUnknownDatastoreType));
  return it->second(params, *this);
}

PluginLoader::PluginLoader(fs::path pluginsDir) : pluginsDir_(std::move(pluginsDir)) {
  std::error_code ec;
  // The error_code overloads keep a missing folder from throwing; it simply counts as no
  // directory.
  if (fs::is_directory(pluginsDir_, ec) && !fs::is_empty(pluginsDir_, ec)) {
    base::logger("ipfs:plugins").warnf("ignoring the contents of %s: the node loads no code from disk", pluginsDir_.string());
  }
}

base::Result<void> PluginLoader::load(std::shared_ptr<DatastorePlugin> plugin) {
  if (!plugin) return base::fail("no plug-in given");
  // A plug-in added after initialize would reach inject without its init having run.
  if (initialized_) return base::fail("plug-in " + plugin->name() + " loaded after initialisation");
  for (auto& p : plugins_) {
    if (p->name() == plugin->name()) return base::fail("plug-in " + plugin->name() + " loaded twice");
  }
  plugins_.push_back(std::move(plugin));
  return base::ok();
}

base::Result<void> PluginLoader::initialize() {
  // A failure leaves initialized_ false, so inject keeps refusing. Another call starts again from
  // the first plug-in, including those whose init already succeeded.
  for (auto& p : plugins_) {
    if (auto r = p->init(); !r) return std::unexpected(r.error().wrap("init plug-in " + p->name()));
  }
  initialized_ = true;
  return base::ok();
}

base::Result<void> PluginLoader::inject(DatastoreRegistry& registry) {
  if (!initialized_) return base::fail("plug-ins injected before initialisation");
  for (auto& p : plugins_) {
    // Stops at the first type that is already known; types added before it stay in the registry.
    if (auto r = registry.add(p->datastoreTypeName(), p->datastoreConfigParser()); !r) return r;
  }
  return base::ok();
}

}  // namespace ipfs::repo
