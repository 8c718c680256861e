// The agent's side of the helper node's block and chunk gateway, used while the node-wide status
// is "READY_LIMITED": fetching a block, posting the metadata blocks waiting in the temporary block
// store, and posting a whole encrypted chunk. Every request goes through the helper-node client
// of the mutable layer (bearer token, retrying sender). A content id that does not parse is
// refused before any request or file access. Keeps the ids of the blocks the helper took lately;
// safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/ipfs/blockstore/blockstore.h"
#include "src/tolmtypes/dag.h"

namespace tolm::transfer {

// The gateway's block types ("blockType" of a block post), one per group of the placement.
namespace HelperBlockType {
inline constexpr std::string_view FileChunk = "FILE_CHUNK";
inline constexpr std::string_view File = "FILE";
inline constexpr std::string_view Volume = "VOLUME";
inline constexpr std::string_view Workspace = "WORKSPACE";
}  // namespace HelperBlockType

// The storage status a read goes by. A "READY_LIMITED" with the data plane "READY" that began less
// than kStatusSettle after the node was last "READY" (the planes re-forming once peers restart:
// for about a second a node is limited while its data plane is READY) is waited out, up to that
// bound from the moment it stopped being READY and within the caller's context; the status then
// is the answer. A node limited for longer, never READY, limited by its configuration, or whose
// data plane is not READY does not wait.
inline constexpr std::chrono::seconds kStatusSettle{10};
std::string settledStorageStatus(const base::Context& ctx);

// A fetched block, or why not: `status` is the answer's status (200 with a block), or 500 when
// no answer was read, the id does not parse or the bytes do not match it.
struct LimitedBlock {
  std::optional<ipfs::Block> block;
  int status = 0;
  std::optional<base::Error> error;
};

// GET "/p2p/storage/block/{cid}". A status other than 200 gives "Could not retrieve the Block for
// BlockCid  %s"; bytes that do not hash to the id give status 500 and "block bytes do not match
// CID %s" (cause ipfs::ErrHashMismatch). The flag is not used.
LimitedBlock LimitedConnectivityGetBlock(const base::Context& ctx, const std::string& cid, bool unused = false);

// Posts every block of the four groups (block types "FILE_CHUNK", "FILE", "VOLUME", "WORKSPACE"),
// one post per block, several at a time. Returns once every post has ended: success when all were
// accepted (their files then leave the temporary store), else "encountered errors while pinning
// blocks: %w" wrapping the first error seen. `size` is not used.
base::Result<void> LimitedConnectivityPinRemoteMetaDataBlocks(const base::Context& ctx,
                                                              const std::vector<tolmtypes::CidDesc>& chunkDags,
                                                              const std::vector<tolmtypes::CidDesc>& fileDags,
                                                              int64_t size,
                                                              const std::vector<tolmtypes::CidDesc>& namespaceDags,
                                                              const std::vector<tolmtypes::CidDesc>& workspaceDags);

// One block: read from "/tmpStorage/" by the descriptor's Cid, POST "/p2p/storage/block" with
// "blockType", "X-Trace-Id" (the context's trace id) and "MPTR" (when not empty), removed from
// the store once answered 201 and no other placement of it is under way; any other status fails
// with "unexpected status code: %d". A block whose file is gone is placed when the helper took it
// from an earlier placement of this process.
base::Result<void> pinBlockWithLimitedConnectivity(const base::Context& ctx, std::string_view blockType,
                                                   const tolmtypes::CidDesc& desc);

// What the helper node answered for a chunk: the id and the size of the chunk DAG it made.
struct ChunkPlacement {
  std::string cid;
  int64_t size = 0;
};

// POST "/p2p/storage/chunk" with "X-Trace-Id" = the trace id, "#" and the chunk index, "MPTR" and
// "HashCID". 201 answers the chunk DAG's id and size; an answer without both (or with an id that
// does not parse) fails with "invalid answer from the helper node"; any other status fails with
// "unexpected status code: %d".
base::Result<ChunkPlacement> LimitedConnectivityAddChunk(const base::Context& ctx, std::span<const uint8_t> chunk,
                                                         const std::string& mptr, const std::string& hashCid,
                                                         int64_t chunkIndex);

inline const base::Error ErrInvalidHelperAnswer = base::Error::sentinel("invalid answer from the helper node");

}  // namespace tolm::transfer
