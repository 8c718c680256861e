/*
 * Writes and reads the record that describes one chunk through its shard counts, shard descriptors
 * and size. Writing encodes the record and stores the bytes as a block; reading fetches the block
 * by CID and decodes it directly, with no key involved on either side.
 */
#include "lib/base/format.h"
#include "src/transfer/dag.h"
#include "src/transfer/dag_internal.h"
#include "src/transfer/download.h"
#include "src/transfer/routing.h"

namespace tolm::transfer {

base::Result<ipfs::Block> AddChunkDag(const base::Context& ctx, const std::string&, int64_t version,
                                      int64_t dataShards, int64_t parityShards,
                                      const std::vector<tolmtypes::CidDesc>& shards, int64_t size) {
  tolmtypes::TolmChunkDag record;
  record.Type = std::string(tolmtypes::DagObjType::FileChunk);
  record.Version = version;
  record.EccParam = tolmtypes::EccParam{dataShards, parityShards};
  record.Shards = shards;
  record.Size = size;
  auto plain = detail::encodeLogged(ctx, record);
  if (!plain) return std::unexpected(plain.error());
  // The chunk DAG names only shards, which are encrypted already: it is stored in clear.
  return AddBlock(ctx, std::move(*plain));
}

base::Result<tolmtypes::TolmChunkDag> GetChunkDag(const base::Context& ctx, const std::string& cid) {
  auto block = [&] {  // bounded as every block read of a download
    auto [fetchCtx, done] = base::withTimeout(ctx, shardFetchTimeout());
    auto fetched = GetBlock(fetchCtx, cid);
    // Called whether or not the fetch succeeded, so the timeout ends with the read and does not
    // cover the decoding.
    done();
    return fetched;
  }();
  if (!block) {
    log().Error(ctx, "Unable to get block for CID ", cid);
    return std::unexpected(block.error());
  }
  auto record = tolmtypes::decodeChunkDag(block->data());
  // A decoding failure is only logged here; the failed result itself goes back to the caller
  // below.
  if (!record) detail::logUndecodable(ctx, record.error());
  return record;
}

}  // namespace tolm::transfer
