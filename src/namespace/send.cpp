/*
 * Turns a stored file into a send record and creates or replaces that record on the platform. Both
 * public calls go through generateTolmSendRecord, which reads the file's record, its DAG and its
 * chunk records, pairs content ids with keys, and encrypts the resulting JSON under the caller's
 * key. Any failure on that path returns before the platform is asked to write.
 */
#include "src/namespace/send.h"

#include <chrono>
#include <map>

#include "lib/base/clock.h"
#include "lib/base/json/writer.h"
#include "src/crypto/aes.h"
#include "src/crypto/encoding.h"
#include "src/mutable/devices.h"
#include "src/namespace/validate_operation.h"
#include "src/transfer/dag.h"
#include "src/transfer/storage.h"

namespace tolm::fsnamespace {

namespace v1 = tolmplatformv1;

// The lists are parallel: position i in both belongs to the same chunk, and the caller must keep
// them equally long, as no check is made here. Chunks a and b with keys k and m give
// {"ChunkCIDs":["a","b"],"BlockKeys":["k","m"]}. The arrays are opened and closed even with
// nothing to write, so a file without chunks gives two empty lists.
std::string tolmSendRecordPayload(const std::vector<std::string>& chunkCids, const std::vector<std::string>& blockKeys) {
  base::json::Writer w;
  w.beginObject().key("ChunkCIDs").beginArray();
  for (const auto& cid : chunkCids) w.value(cid);
  w.endArray().key("BlockKeys").beginArray();
  for (const auto& key : blockKeys) w.value(key);
  w.endArray().endObject();
  return w.str();
}

// `sendItemId` is only copied into the result and may be empty, as it is on creation.
base::Result<v1::TolmSendRecord> generateTolmSendRecord(const base::Context& ctx, const std::string& sendItemId,
                                                        const std::string& fileMid,
                                                        const mutablelayer::ReadKey& readKey,
                                                        const std::vector<uint8_t>& derivedKey, bool zeroKnowledge) {
  auto record = mutablelayer::GetMutableRecord(ctx, fileMid, readKey);
  if (!record) return std::unexpected(record.error());
  transfer::log().Infof(ctx, "Get file metadata requested with MID: %s", fileMid);
  // A file deleted for good is not handed out again, nor are its chunk keys: from the second of
  // its deletion on (a later expiry is an upload's placeholder, whose file is still to come).
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(base::clock().now().time_since_epoch()).count();
  // The bound is inclusive: at second 1000 an expiry of 1000 is refused and 1001 passes. Zero and
  // negative values do not count as expired.
  if (record->Expiry > 0 && record->Expiry <= now) {
    transfer::log().Errorf(ctx, "Mid %s is Permanently deleted", fileMid);
    return std::unexpected(ErrInvalidRequest);
  }
  transfer::FileDagFromMid file = transfer::GetFileDagFromMid(ctx, fileMid, readKey);
  if (file.error) {
    return base::fail("cannot retrieve file mid: " + fileMid + " error : " + file.error->text());
  }
  std::vector<std::string> mids;
  for (const auto& chunk : file.dag.Chunks) mids.push_back(chunk.Mid);
  auto chunks = mutablelayer::GetBulkMutableRecords(ctx, mids, readKey);
  if (!chunks) return std::unexpected(chunks.error());
  // The payload follows the file's chunk order, whatever order the bulk read answered in.
  std::map<std::string, const mutablelayer::MutableRecord*> byMid;
  // The map points into *chunks, so that vector must stay alive and unchanged until the loop below
  // ends.
  for (const auto& chunk : *chunks) byMid.emplace(chunk.Mid, &chunk);
  std::vector<std::string> cids, keys;
  for (const auto& mid : mids) {
    auto it = byMid.find(mid);
    // A missing chunk record fails the whole call; skipping it would yield a payload that silently
    // lacks part of the file.
    if (it == byMid.end()) return base::fail("error retrieving mutable record");
    cids.push_back(it->second->Cid);
    keys.push_back(it->second->BlockKey);
  }
  // Checked after the reads, so a file that cannot be read is reported first even when the key is
  // empty as well.
  if (derivedKey.empty()) {
    transfer::log().Error(ctx, "derived key should be not be empty");
    return base::fail("derived key should be not be empty");
  }
  const std::string payload = tolmSendRecordPayload(cids, keys);
  auto encrypted = crypto::EncryptData(
      derivedKey, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  if (!encrypted) return base::fail("cannot encrypt payload" + encrypted.error().text());
  v1::TolmSendRecord out;
  out.SendItemID = sendItemId;
  // Size comes from the mutable record, while the name below comes from the DAG.
  out.Size = record->Size;
  out.FileName = file.dag.Name;
  out.MId = fileMid;
  out.EncryptedPayload = crypto::base64Encode(*encrypted);
  out.ZeroKnowledgeEncryption = zeroKnowledge;
  return out;
}

base::Result<v1::TolmSendRecord> CreateTolmSendRecord(const base::Context& ctx, const std::string& fileMid,
                                                      const mutablelayer::ReadKey& readKey, bool zeroKnowledge,
                                                      const std::vector<uint8_t>& derivedKey) {
  // No id exists yet, so it goes out empty and the caller takes the id from the platform's answer.
  auto record = generateTolmSendRecord(ctx, "", fileMid, readKey, derivedKey, zeroKnowledge);
  if (!record) {
    transfer::log().Error(ctx, record.error().text());
    return std::unexpected(record.error());
  }
  return mutablelayer::CreateTolmSendRecord(ctx, *record);
}

base::Result<v1::UpdateTolmSendRecord> UpdateTolmSendRecord(const base::Context& ctx, const std::string& sendItemId,
                                                            const std::string& fileMid,
                                                            const mutablelayer::ReadKey& readKey,
                                                            const std::vector<uint8_t>& derivedKey,
                                                            bool zeroKnowledge) {
  auto record = generateTolmSendRecord(ctx, sendItemId, fileMid, readKey, derivedKey, zeroKnowledge);
  if (!record) {
    transfer::log().Error(ctx, record.error().text());
    return std::unexpected(record.error());
  }
  // The update body is a type of its own without the id, which travels as a separate argument, so
  // the shared fields are copied one by one. A field added to both types must be added here too.
  v1::UpdateTolmSendRecord body;
  body.EncryptedPayload = record->EncryptedPayload;
  body.FileName = record->FileName;
  body.MId = record->MId;
  body.Size = record->Size;
  body.ZeroKnowledgeEncryption = record->ZeroKnowledgeEncryption;
  // Set to an empty list rather than left unset, so the request carries "receiverEmails":[].
  body.ReceiverEmails = std::vector<std::string>{};
  return mutablelayer::UpdateTolmSendRecord(ctx, sendItemId, body);
}

}  // namespace tolm::fsnamespace
