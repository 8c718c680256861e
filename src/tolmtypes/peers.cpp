#include "src/tolmtypes/peers.h"

#include "lib/base/format.h"
#include <optional>

namespace tolm::tolmtypes {
namespace {

std::optional<std::string_view> nodeClassKind(std::string_view nodeClass) {
  if (nodeClass == "consumer" || nodeClass == "user" || nodeClass == "provider") return "User";
  if (nodeClass == "storage" || nodeClass == "super") return "Tolm";
  return std::nullopt;
}

}  // namespace

FinalPeersStruct FinalPeersStruct::DeepCopy() const {
  FinalPeersStruct copy;
  copy.Metadata = Metadata;
  copy.DataShards = DataShards;
  copy.ParityShards = ParityShards;
  return copy;
}

base::Result<FinalPeersStruct> FinalPeersStruct::DeepCopyFilteredByNodeClass(std::string_view kind) const {
  if (kind != "User" && kind != "Tolm") {
    return base::fail(base::sprintf("node class %s is incorrect (must be either Tolm or User)", kind));
  }
  auto filter = [kind](const std::map<std::string, StorageRequestResponse>& from,
                       std::map<std::string, StorageRequestResponse>& to) {
    for (const auto& [peer, answer] : from) {
      auto answerKind = nodeClassKind(answer.NodeClass);
      if (answerKind && *answerKind == kind) to.emplace(peer, answer);
    }
  };
  FinalPeersStruct copy;
  filter(Metadata, copy.Metadata);
  filter(DataShards, copy.DataShards);
  filter(ParityShards, copy.ParityShards);
  return copy;
}

}  // namespace tolm::tolmtypes
