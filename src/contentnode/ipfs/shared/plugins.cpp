/*
 * Turns the JSON specifications of two datastore types into configuration objects and offers the
 * parsers to the repository as plug-ins. A parser checks its own fields first and then passes the
 * child specification back to the registry, so datastore trees nest by recursion. The resulting
 * configuration owns that of its child: create builds the child store first and wraps it, and
 * diskSpec composes the layout description in the same way. Errors from a child are passed on
 * unchanged at both stages.
 */
#include "src/contentnode/ipfs/shared/plugins.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "src/contentnode/ipfs/shared/cache.h"
#include "src/contentnode/ipfs/shared/composite.h"

namespace tolm::storage::ipfs::shared {
namespace {

namespace repo = ::ipfs::repo;
namespace fs = std::filesystem;
using nlohmann::json;

// A decimal 64-bit integer with an optional sign, nothing else around it.
std::optional<int64_t> parseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Refuses an empty text, a lone sign and a second sign as in "+-1".
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  // Read as unsigned because the magnitude of INT64_MIN, 9223372036854775808, is one more than an
  // int64_t can hold.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
  // Reaching the end matters as much as the error code: for "1e9" from_chars succeeds with 1 and
  // stops at the "e".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // INT64_MIN is returned directly, since its magnitude has no positive int64_t that could be
    // negated.
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Keeps the mappings twice: as the JSON that was configured, for the disk form, and parsed, for
// the store.
class CompositeConfig : public repo::DatastoreConfig {
 public:
  CompositeConfig(json mappingsSpec, Mappings mappings, std::unique_ptr<repo::DatastoreConfig> child)
      : mappingsSpec_(std::move(mappingsSpec)), mappings_(std::move(mappings)), child_(std::move(child)) {}
  json diskSpec() const override {
    return {{"type", "composite"}, {"mappings", mappingsSpec_}, {"child", child_->diskSpec()}};
  }
  base::Result<std::shared_ptr<ds::Datastore>> create(const fs::path& repoPath) const override {
    auto child = child_->create(repoPath);
    if (!child) return child;
    // The mappings are passed without a move, so the configuration stays intact and create can be
    // called again.
    return std::make_shared<CompositeDatastore>(mappings_, std::move(*child));
  }

 private:
  json mappingsSpec_;
  Mappings mappings_;
  std::unique_ptr<repo::DatastoreConfig> child_;
};

class CacheConfig : public repo::DatastoreConfig {
 public:
  CacheConfig(int64_t spaceAllowed, std::unique_ptr<repo::DatastoreConfig> child)
      : spaceAllowed_(spaceAllowed), child_(std::move(child)) {}
  json diskSpec() const override { return {{"type", "cache"}, {"child", child_->diskSpec()}}; }
  base::Result<std::shared_ptr<ds::Datastore>> create(const fs::path& repoPath) const override {
    auto child = child_->create(repoPath);
    if (!child) return child;
    // The child is not moved here, so that it can still be closed if newCache fails.
    auto store = newCache(spaceAllowed_, *child);
    // The child store is already open at this point. Its close result is dropped so that the
    // caller sees the error that came first.
    if (!store) {
      (void)(*child)->close();
      return std::unexpected(store.error());
    }
    return std::shared_ptr<ds::Datastore>(std::move(*store));
  }

 private:
  int64_t spaceAllowed_;
  std::unique_ptr<repo::DatastoreConfig> child_;
};

// There is nothing to set up in init; the plug-in only ties the type name to its parser.
class CompositePlugin : public repo::DatastorePlugin {
 public:
  std::string name() const override { return "ds-composite"; }
  std::string version() const override { return "0.1.0"; }
  base::Result<void> init() override { return base::ok(); }
  std::string datastoreTypeName() const override { return "composite"; }
  repo::ConfigParser datastoreConfigParser() const override { return parseCompositeConfig; }
};

class CachePlugin : public repo::DatastorePlugin {
 public:
  std::string name() const override { return "ds-cache"; }
  std::string version() const override { return "0.1.0"; }
  base::Result<void> init() override { return base::ok(); }
  std::string datastoreTypeName() const override { return "cache"; }
  repo::ConfigParser datastoreConfigParser() const override { return parseCacheConfig; }
};

}  // namespace

base::Result<std::unique_ptr<repo::DatastoreConfig>> parseCompositeConfig(const json& params,
                                                                          const repo::DatastoreRegistry& registry) {
  // The mappings are checked completely before the child, so a specification with faults in both
  // reports the one in the mappings.
  auto mappingsSpec = params.find("mappings");
  if (mappingsSpec == params.end() || !mappingsSpec->is_object()) {
    // The plug-in tests compare these error texts literally, so a change of wording has to be made
    // there too.
    return base::fail("'mappings' field is missing or not a map");
  }
  Mappings mappings;
  // Only the shapes are checked: an empty object, or a prefix with an empty list of areas, is
  // accepted.
  for (const auto& [prefix, areas] : mappingsSpec->items()) {
    if (!areas.is_array()) return base::fail("'mappings' entry missing ?");
    std::vector<std::string> list;
    for (const auto& area : areas) {
      if (!area.is_string()) return base::fail("'mappins' entry contains something that is not a string");
      list.push_back(area.get<std::string>());
    }
    mappings.emplace(prefix, std::move(list));
  }
  auto child = params.find("child");
  if (child == params.end() || !child->is_object()) return base::fail("'child' field is missing or not a map");
  auto childConfig = registry.parse(*child);
  if (!childConfig) return std::unexpected(childConfig.error());
  // The mappings JSON is copied because params belongs to the caller, while the configuration
  // lives on.
  return std::make_unique<CompositeConfig>(*mappingsSpec, std::move(mappings), std::move(*childConfig));
}

base::Result<std::unique_ptr<repo::DatastoreConfig>> parseCacheConfig(const json& params,
                                                                      const repo::DatastoreRegistry& registry) {
  auto space = params.find("spaceAllowed");
  // The budget must be a JSON string. The number 1000 gets the same "missing" text as an absent
  // field.
  if (space == params.end() || !space->is_string()) return base::fail("'spaceAllowed' field is missing");
  auto spaceAllowed = parseInt64(space->get_ref<const std::string&>());
  // The sign is not restricted here: "0" and "-1" parse and are handed to newCache as they are.
  if (!spaceAllowed) return base::fail("'spaceAllowed' field is not a 64bit integer");
  auto child = params.find("child");
  if (child == params.end() || !child->is_object()) return base::fail("'child' field is missing or not a map");
  auto childConfig = registry.parse(*child);
  if (!childConfig) return std::unexpected(childConfig.error());
  return std::make_unique<CacheConfig>(*spaceAllowed, std::move(*childConfig));
}

// Composite comes first and cache second; the tests pick them by index.
std::vector<std::shared_ptr<repo::DatastorePlugin>> datastorePlugins() {
  return {std::make_shared<CompositePlugin>(), std::make_shared<CachePlugin>()};
}

}  // namespace tolm::storage::ipfs::shared
