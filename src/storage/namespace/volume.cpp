/*
 * Stores a volume's DAG with one more entry and points the volume's record at the result, in
 * memory only. The record is read first because it holds the dedup key the store needs.
 */
#include "src/storage/namespace/volume.h"

#include "src/crypto/encoding.h"
#include "src/mutable/volumes.h"
#include "src/storage/namespace/directories.h"
#include "src/storage/transfer/dag.h"
#include "src/storage/transfer/storage.h"

namespace tolm::fsnamespace {

base::Result<transfer::VolumeDag> BuildVolumeMIDsAndCIDDesc(const base::Context& ctx, const std::string& volumeMid,
                                                            const mutablelayer::ReadKey& readKey,
                                                            tolmtypes::TolmVolumeDag volume,
                                                            const tolmtypes::MidDesc& entry) {
  auto record = mutablelayer::GetVolume(ctx, volumeMid, readKey);
  if (!record) return std::unexpected(record.error());
  volume.Content.push_back(entry);
  // The record keeps the key as hex text, while the store takes raw bytes.
  auto dedupKey = crypto::hexDecode(record->DedupKey);
  if (!dedupKey) {
    transfer::log().Errorf(ctx, "Unable to decode dedup key: %s", dedupKey.error().text());
    return std::unexpected(dedupKey.error());
  }
  auto stored = transfer::AddVolumeDag(ctx, *dedupKey, volume.Name, volume.Version, volume.Type, volume.Content);
  if (!stored) return std::unexpected(stored.error());
  // Only these two fields change; the others stay as read above, so the caller's lock has to span
  // this call and its write.
  record->Cid = stored->cid;
  record->BlockKey = crypto::hexEncode(stored->key);
  return transfer::VolumeDag{std::move(*record), newDagDescriptor(stored->cid, stored->size, volumeMid)};
}

}  // namespace tolm::fsnamespace
