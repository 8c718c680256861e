/*
 * Copies the peer sets of an upload, whole or narrowed to one node kind by looking up each
 * answer's class in the configured table.
 */
#include "src/tolmtypes/peers.h"

#include "lib/base/format.h"
#include "src/config/config.h"

namespace tolm::tolmtypes {

FinalPeersStruct FinalPeersStruct::DeepCopy() const {
  FinalPeersStruct copy;
  copy.Metadata = Metadata;
  copy.DataShards = DataShards;
  copy.ParityShards = ParityShards;
  return copy;
}

base::Result<FinalPeersStruct> FinalPeersStruct::DeepCopyFilteredByNodeClass(std::string_view kind) const {
  // Rejected before copying, so a misspelt kind gives an error instead of an empty set that looks
  // like a valid result.
  if (kind != "User" && kind != "Tolm") {
    return base::fail(base::sprintf("node class %s is incorrect (must be either Tolm or User)", kind));
  }
  const auto& kinds = config::NodeClassKinds();
  auto filter = [&](const std::map<std::string, StorageRequestResponse>& from,
                    std::map<std::string, StorageRequestResponse>& to) {
    for (const auto& [peer, answer] : from) {
      auto found = kinds.find(answer.NodeClass);
      // The end test must come first, as a class missing from the table has no entry to read.
      if (found != kinds.end() && found->second == kind) to.emplace(peer, answer);
    }
  };
  FinalPeersStruct copy;
  filter(Metadata, copy.Metadata);
  filter(DataShards, copy.DataShards);
  filter(ParityShards, copy.ParityShards);
  return copy;
}

}  // namespace tolm::tolmtypes
