// The peers chosen for one upload and a peer's answer to a storage request. The control plane
// builds them, the transfer engine reads them, the task record stores them. They are plain values;
// the metrics snapshot of an answer is shared, never duplicated, between copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace agentmetrics {
class TolmAgentMetrics;  // the node metrics snapshot message
}  // namespace agentmetrics

namespace tolm::tolmtypes {

// One peer's answer to a storage request.
struct StorageRequestResponse {
  std::string MessageType;     // "StorageRequestResponse"
  std::string MessageVersion;  // "1.0.0"
  std::chrono::system_clock::time_point Timestamp;
  std::chrono::system_clock::time_point ValidUntil;
  std::string ID;  // UUID; for an answer to a request, the request's ID
  int64_t Size = 0;
  std::string NodeClass;  // the responder's configured class: "user", "consumer", "provider", "storage", "super"
  std::string ControlPlaneNodeId;
  std::string DataPlaneNodeId;
  std::shared_ptr<agentmetrics::TolmAgentMetrics> TolmAgentMetrics;  // may be absent
  std::string UploadPlaneNodeId;  // equal to ControlPlaneNodeId
  std::string IpfsNodeId;         // equal to DataPlaneNodeId
  bool operator==(const StorageRequestResponse&) const = default;
};

// The peers chosen for one upload, by peer id (base58 control-plane id). A peer may be in several
// maps. Not synchronised: callers that share one set between threads lock around it.
struct FinalPeersStruct {
  std::map<std::string, StorageRequestResponse> Metadata;      // receive the metadata blocks
  std::map<std::string, StorageRequestResponse> DataShards;    // receive data shards
  std::map<std::string, StorageRequestResponse> ParityShards;  // receive parity shards
  bool operator==(const FinalPeersStruct&) const = default;

  // A copy with maps of its own holding every entry of this set; answers are copied by value.
  FinalPeersStruct DeepCopy() const;

  // A copy holding only the peers whose answer's class is of `kind` ("User" or "Tolm", exactly, as
  // the node-class table gives kinds); a class the table lacks is never taken. Any other `kind`
  // fails with "node class <kind> is incorrect (must be either Tolm or User)". The set is only read.
  base::Result<FinalPeersStruct> DeepCopyFilteredByNodeClass(std::string_view kind) const;
};

}  // namespace tolm::tolmtypes
