/*
 * Builds the local API's view of a volume, and prepares a volume's next DAG when an entry is
 * added. Both paths start from the volume's mutable record. The read follows its Cid and BlockKey
 * to the DAG, then joins the entries with their own records by MID. The append stores the new DAG
 * first and only then points the in-memory record at it, leaving the write to the caller.
 */
#include "src/namespace/volume.h"

#include <charconv>
#include <optional>

#include "src/crypto/encoding.h"
#include "src/mutable/volumes.h"
#include "src/namespace/directories.h"
#include "src/transfer/dag.h"
#include "src/transfer/storage.h"

namespace tolm::fsnamespace {

base::Result<transfer::VolumeDag> BuildVolumeMIDsAndCIDDesc(const base::Context& ctx, const std::string& volumeMid,
                                                            const mutablelayer::ReadKey& readKey,
                                                            tolmtypes::TolmVolumeDag volume,
                                                            const tolmtypes::MidDesc& entry) {
  auto record = mutablelayer::GetVolume(ctx, volumeMid, readKey);
  if (!record) return std::unexpected(record.error());
  // The DAG was taken by value, so the append does not reach the caller's copy.
  volume.Content.push_back(entry);
  auto dedupKey = crypto::hexDecode(record->DedupKey);
  if (!dedupKey) {
    transfer::log().Errorf(ctx, "Unable to decode dedup key: %s", dedupKey.error().text());
    return std::unexpected(dedupKey.error());
  }
  auto stored = transfer::AddVolumeDag(ctx, *dedupKey, volume.Name, volume.Version, volume.Type, volume.Content);
  if (!stored) return std::unexpected(stored.error());
  // Cid and BlockKey must change together: GetVolume opens the block the Cid names with this key.
  record->Cid = stored->cid;
  record->BlockKey = crypto::hexEncode(stored->key);
  return transfer::VolumeDag{std::move(*record), newDagDescriptor(stored->cid, stored->size, volumeMid)};
}

}  // namespace tolm::fsnamespace

namespace tolm::fsnamespace {
namespace {

// The metadata value when it reads as a base-10 64-bit integer.
std::optional<int64_t> metadataTime(const mutablelayer::MutableRecord& record, const std::string& key) {
  if (!record.Metadata) return std::nullopt;
  auto it = record.Metadata->find(key);
  if (it == record.Metadata->end() || it->second.empty()) return std::nullopt;
  int64_t value = 0;
  const char* end = it->second.data() + it->second.size();
  auto [ptr, ec] = std::from_chars(it->second.data(), end, value, 10);
  // The whole text must parse: "-5" gives -5, but "12a" stops early, "+5" is not accepted and a
  // value beyond 64 bits is out of range. Each of these yields nothing, and GetVolume keeps the
  // record's own date.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

base::Result<VolumeDescriptor> GetVolume(const base::Context& ctx, const mutablelayer::ReadKey& readKey,
                                         const std::string& volumeMid) {
  auto record = mutablelayer::GetVolume(ctx, volumeMid, readKey);
  if (!record) {
    transfer::log().Error(ctx, record.error().text());
    return std::unexpected(record.error());
  }
  auto key = crypto::hexDecode(record->BlockKey);
  if (!key) {
    transfer::log().Errorf(ctx, "Unable to decode block key: %s", key.error().text());
    return std::unexpected(key.error());
  }
  // The MID may name another kind of record (a trash, a folder): that is the caller's mistake.
  auto dag = transfer::ProbeVolumeDag(ctx, record->Cid, *key);
  // Tested before the general failure, so a MID of another kind gets its own error and is not
  // logged here.
  if (!dag && dag.error().is(transfer::ErrNotAVolume)) return std::unexpected(ErrNotVolumeDescription);
  if (!dag) {
    transfer::log().Error(ctx, dag.error().text());
    return std::unexpected(dag.error());
  }
  auto records = GetContentMutableRecords(ctx, dag->Content, readKey);
  if (!records) return std::unexpected(records.error());
  VolumeDescriptor out{record->Mid, dag->Name, record->Size, {}};
  for (const auto& entry : dag->Content) {
    ContentDescriptor c{entry.Mid, entry.Name, entry.Size, entry.Type, 0, 0};
    if (auto it = records->find(entry.Mid); it != records->end()) {
      const auto& r = it->second;
      // An entry of size 10 whose record says 25 shows 25; a record size of 0 leaves the 10.
      if (r.Size != 0) c.Size = r.Size;
      c.CreatedAt = metadataTime(r, "createDate").value_or(r.CreatedAt);
      c.UpdatedAt = metadataTime(r, "updateDate").value_or(r.UpdatedAt);
    }
    out.Content.push_back(std::move(c));
  }
  return out;
}

}  // namespace tolm::fsnamespace
