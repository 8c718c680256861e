// The content node's block areas and the two datastore types that join them to the node.
//
// The node reads and writes its blocks under the one prefix "/blocks". On disk they live in three
// areas of the repository:
//   "/pin"    blocks this node keeps for other agents (flat files in "blocks"),
//   "/cache"  blocks fetched or written locally, bounded in size (flat files in "cache"),
//   "/proxy"  blocks in transit to another agent (flat files in "proxy").
// A block's key in an area is the area prefix, "/", and the base32 (upper case, unpadded) text of
// its multihash; the node's own key for it is the same text under "/blocks".
//
// Two datastore types, registered in code (nothing is loaded from the repository's "plugins"):
//   "composite" (plug-in "ds-composite"): on top of the datastore tree; reads of /blocks/{key} try
//       /pin/{key}, /cache/{key}, /proxy/{key} in that order, and changes under "/blocks" are
//       refused, so every block write names its area (composite.h).
//       {"type": "composite", "mappings": {"/blocks": ["/pin", "/cache", "/proxy"]}, "child": {...}}
//   "cache" (plug-in "ds-cache"): wraps the flat-file store of "/cache" and keeps it within
//       "spaceAllowed" bytes, evicting the least recently used blocks (cache.h, lru.h).
//       {"type": "cache", "spaceAllowed": "1000000000", "child": {...}}; the budget is a decimal
//       text and is left out of the disk form, so a new budget is no change of the layout.
#pragma once

#include <memory>
#include <vector>

#include "lib/ipfs/repo/registry.h"

namespace tolm::storage::ipfs::shared {

// The two plug-ins, "ds-composite" and "ds-cache" (version "0.1.0"), for the repository's plug-in
// loader. Each call makes new objects; they hold no state.
std::vector<std::shared_ptr<::ipfs::repo::DatastorePlugin>> datastorePlugins();

// The parsers of the two types (what the plug-ins give the registry).
base::Result<std::unique_ptr<::ipfs::repo::DatastoreConfig>> parseCompositeConfig(
    const nlohmann::json& params, const ::ipfs::repo::DatastoreRegistry& registry);
base::Result<std::unique_ptr<::ipfs::repo::DatastoreConfig>> parseCacheConfig(
    const nlohmann::json& params, const ::ipfs::repo::DatastoreRegistry& registry);

}  // namespace tolm::storage::ipfs::shared
