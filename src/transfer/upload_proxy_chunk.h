// One encrypted chunk placed on the network in a single call: peers selected for it, cut into
// Reed-Solomon shards (one data shard per data-shard peer, at most 64, and as many parity shards)
// with its chunk DAG, every block pushed through a handler of its own and acknowledged. The helper
// node runs it for each chunk an agent in limited connectivity posts; a READY agent runs it for a
// thumbnail. Nothing outlives the call but the block files of the outgoing-block directory
// (delivered shards emptied). Concurrent calls share only the streams' peers and that directory.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/metrics/upload_event.h"
#include "src/transfer/upload_handler.h"

namespace tolm::transfer {

struct ProxiedChunk {
  std::string cid;   // the chunk DAG's content id
  int64_t size = 0;  // the chunk DAG's size in bytes
};

// `mptr` and `hashCid` (either may be empty) are stamped on every block; the chunk DAG keeps the
// `mptr` it was built with. `event`, when given, counts the shards made. Fails with "peers
// selection failed" when no peers can be selected, "GenerateAndAddAllShardsToLocalBlockStore
// failed" or "BuildChunkCidDescList failed", or with the handler's own error (ErrNotEnoughPeers,
// a feedback timeout ...).
base::Result<ProxiedChunk> CreateDataChunkWithProxy(const base::Context& ctx, const std::string& mptr,
                                                    const std::string& hashCid, std::span<const uint8_t> chunk,
                                                    metrics::FileUploadEvent* event = nullptr,
                                                    UploadHandlerOptions options = {});

}  // namespace tolm::transfer
