/*
 * Stores a folder's DAG and reads it back. Writing encodes the record, seals it under a key that
 * comes back with the CID, and stores the block; reading fetches by CID, opens with that key and
 * decodes. The lookup by MID first reads the folder's mutable record, which holds both values, and
 * then takes the same path.
 */
#include "lib/base/format.h"
#include "src/transfer/dag.h"
#include "src/transfer/dag_internal.h"

namespace tolm::transfer {

// The unnamed string is ignored: the stored type is Directory whatever the caller passes. No
// mutable record is touched, so the caller has to record the returned CID and key for the folder
// to be found by its MID.
base::Result<StoredDag> AddFolderDag(const base::Context& ctx, std::span<const uint8_t> dedupKey,
                                     const std::string& name, int64_t version, const std::string&,
                                     const std::vector<tolmtypes::MidDesc>& entries, const std::string& volumeMid) {
  tolmtypes::TolmFolderDag record;
  record.Name = name;
  record.Version = version;
  record.Type = std::string(tolmtypes::DagObjType::Directory);
  record.Content = entries;
  record.VolumeMid = volumeMid;
  auto plain = detail::encodeLogged(ctx, record);
  if (!plain) return std::unexpected(plain.error());
  return detail::sealAndStoreDag(ctx, *plain, dedupKey);
}

base::Result<tolmtypes::TolmFolderDag> GetFolderDag(const base::Context& ctx, const std::string& cid,
                                                    std::span<const uint8_t> key) {
  auto plain = detail::fetchAndOpen(
      ctx, cid, key,
      [&](const base::Error& e) { log().Error(ctx, "Unable to get block for CID ", cid, ": ", e.text()); },
      [&](const base::Error& e) { log().Errorf(ctx, "Unable to decrypt dag from bytes: %s", e.text()); });
  if (!plain) return std::unexpected(plain.error());
  tolmtypes::DagDecodeInfo info;
  auto record = tolmtypes::decodeFolderDag(*plain, &info);
  // Another form than the protobuf message is not an error by itself: it leaves a debug line, and
  // a record that decoded is still returned.
  if (info.form != tolmtypes::DagForm::Message) {
    log().Debug(ctx, "Unable to decode the dag to a folder with protobuf", info.messageError);
  }
  if (!record) detail::logUndecodable(ctx, record.error());
  return record;
}

base::Result<tolmtypes::TolmFolderDag> GetFolderDagFromMid(const base::Context& ctx, const std::string& mid,
                                                           const mutablelayer::ReadKey& readKey) {
  mutablelayer::MutableRecord record;
  return GetFolderDagFromMid(ctx, mid, readKey, record);
}

base::Result<tolmtypes::TolmFolderDag> GetFolderDagFromMid(const base::Context& ctx, const std::string& mid,
                                                           const mutablelayer::ReadKey& readKey,
                                                           mutablelayer::MutableRecord& recordRead) {
  auto record = GetRecordFromMid(ctx, mid, readKey);
  if (!record) return std::unexpected(record.error());
  auto key = detail::decodeBlockKey(ctx, record->BlockKey);
  if (!key) return std::unexpected(key.error());
  // Set before the DAG is fetched, so the caller has the record even if that fails. After an
  // earlier error recordRead is unchanged.
  recordRead = *record;
  return GetFolderDag(ctx, record->Cid, *key);
}

}  // namespace tolm::transfer
