/*
 * Carries mutable records between the agent's plain form and the platform's encrypted one. Writes
 * encrypt Cid, BlockKey and DedupKey under the caller's key, add a hash of the plain Cid and stamp
 * the agent version into the metadata; reads decrypt the same three fields. Single records have
 * requests of their own, while the bulk calls build a list of items and send it in slices of
 * BatchSize. A record encrypted beforehand by CreateEncryptedMutableRecordFrom goes through the
 * bulk writes with an empty key.
 */
#include "src/mutable/records.h"

#include <algorithm>

#include "lib/base/format.h"
#include "src/bytes/hashcid.h"
#include "src/crypto/aes.h"
#include "src/crypto/encoding.h"
#include "src/crypto/keys.h"
#include "src/env/env.h"
#include "src/mutable/state.h"

namespace tolm::mutablelayer {
namespace v1 = tolmplatformv1;

namespace {

// Works on the caller's record, so the stamp is still there after the call. Missing metadata is
// created and an older agentVersion is overwritten.
void addAgentVersion(std::optional<MutableRecordMetadata>& metadata) {
  if (!metadata) metadata.emplace();
  (*metadata)["agentVersion"] = std::string(env::AgentVersion);
}

// Batch answers carry numbers as text. The whole text has to be a number: "42" gives 42, but "42x"
// stops after 2 of 3 characters and gives 0, and a value too large for long long throws and gives
// 0 as well. A 0 can therefore mean missing, unreadable or a real zero.
int64_t decimalOr0(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  try {
    size_t used = 0;
    long long v = std::stoll(*text, &used, 10);
    return used == text->size() ? v : 0;
  } catch (...) {
    return 0;
  }
}

struct EncryptedFields {
  std::string cid, blockKey, dedupKey;
};

// Stops at the first failure, so a caller gets the three texts together or none. The arguments
// share one type, and a swapped pair would compile and store values under the wrong names.
base::Result<EncryptedFields> encryptFields(const ReadKey& key, const std::string& cid, const std::string& blockKey,
                                            const std::string& dedupKey) {
  EncryptedFields out;
  auto c = encryptField(key, cid);
  if (!c) return std::unexpected(c.error());
  auto b = encryptField(key, blockKey);
  if (!b) return std::unexpected(b.error());
  auto d = encryptField(key, dedupKey);
  if (!d) return std::unexpected(d.error());
  return EncryptedFields{*c, *b, *d};
}

// An empty readKey says that the record is encrypted already: its fields are copied as they are,
// and HashCid has to be filled in, because the plain Cid it is made from is no longer at hand.
// With a key, record.HashCid is ignored and the hash is computed here.
base::Result<v1::BatchMutableRecord> MutableRecordToPlatformMap(MutableRecord& record, const std::string& method,
                                                                const ReadKey& readKey) {
  addAgentVersion(record.Metadata);
  v1::BatchMutableRecordRequestBody body;
  if (!readKey.empty()) {
    auto enc = encryptFields(readKey, record.Cid, record.BlockKey, record.DedupKey);
    if (!enc) return std::unexpected(enc.error());
    body.EncryptedCid = enc->cid;
    body.EncryptedBlockKey = enc->blockKey;
    body.EncryptedDedupKey = enc->dedupKey;
    // Taken from the plain Cid, as in CreateMutableRecord and UpdateMutableRecord, so that hashes
    // sent on different paths can be compared.
    body.HashCid = hashCidOf(record.Cid);
  } else {
    body.EncryptedCid = record.Cid;
    body.EncryptedBlockKey = record.BlockKey;
    body.EncryptedDedupKey = record.DedupKey;
    body.HashCid = record.HashCid;
  }
  body.MutableId = record.Mid;
  body.Size = std::to_string(record.Size);
  body.Expire = std::to_string(record.Expiry);
  body.Type = record.Type;
  body.Metadata = record.Metadata;
  // Zero and empty text mean "not set" for these two fields, which are then left out of the body
  // instead of being sent as values.
  if (record.CreatedAt != 0) body.CreatedAt = std::to_string(record.CreatedAt);
  if (!record.PreviousHashCid.empty()) body.PreviousHashCid = record.PreviousHashCid;
  return v1::BatchMutableRecord{std::move(body), method};
}

const v1::BatchMutableRecordsParams kBatchParams{.IsTransactional = true, .IncludeMetadata = true};

// Sends the slices one after another and stops at the first that fails. Slices before it have been
// sent and are not taken back here, so an error does not mean that nothing was written.
base::Result<void> callBatchMutableWithoutReturn(const base::Context& ctx, const std::vector<v1::BatchMutableRecord>& items) {
  const size_t n = items.size();
  // Rounds up: with a BatchSize of 100, 250 items give 349 / 100 = 3 slices, 0 to 100, 100 to 200
  // and 200 to 250. No items give 0 slices, and the call succeeds without a request.
  const size_t batches = (n + BatchSize - 1) / BatchSize;
  log().Debug(ctx, "Starting batch process");
  log().Debugf(ctx, "number of batches : %v for %v records", batches, n);
  for (size_t i = 0; i < batches; ++i) {
    const size_t from = i * BatchSize, to = std::min(from + BatchSize, n);
    log().Debugf(ctx, "batching records from %v to %v", from, to);
    std::vector<v1::BatchMutableRecord> chunk(items.begin() + from, items.begin() + to);
    auto r = PlatformClient()->BatchMutableRecordsWithResponse(ctx, kBatchParams, chunk);
    if (!r) {
      log().Error(ctx, "PlatformClient.BatchMutableRecordsWithResponse return nils");
      return base::fail("could not complete batch operation probably");
    }
    if (r->StatusCode() == 409) return base::fail(ErrHashCidConflict);
    if (r->StatusCode() != 200) {
      log().Error(ctx, "Platform: ", r->Status());
      return base::fail("could not complete batch operation");
    }
    // The items' own codes are examined too: a refused item is never reported as written.
    for (const auto& item : r->JSON200.value_or(std::vector<v1::BatchMutableRecordDetailsResponse>{})) {
      if (!item.Code || (*item.Code >= 200 && *item.Code < 300)) continue;
      // A conflict on one item gives the same error as a 409 for the whole request, so callers
      // have a single conflict to recognise.
      if (*item.Code == 409) return base::fail(ErrHashCidConflict);
      log().Error(ctx, "Platform: ", base::sprintf("batch item answered %d", *item.Code));
      return base::fail("could not complete batch operation");
    }
  }
  return base::ok();
}

base::Result<void> sendWriteBatch(const base::Context& ctx, const std::vector<v1::BatchMutableRecord>& items) {
  auto sent = callBatchMutableWithoutReturn(ctx, items);
  if (!sent) log().Error(ctx, "could not update batch", sent.error().text());
  return sent;
}

}  // namespace

std::string hashCidOf(const std::string& cid) { return bytes::buildHashCID(cid); }

// Hex, because encrypted bytes are not valid text in general and the field travels as a JSON
// string. decryptField undoes the two steps in reverse.
base::Result<std::string> encryptField(const ReadKey& key, const std::string& plain) {
  auto enc = crypto::EncryptData(key, std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  if (!enc) return std::unexpected(enc.error());
  return crypto::hexEncode(*enc);
}

base::Result<std::string> decryptField(const ReadKey& key, const std::string& hexText) {
  auto raw = crypto::hexDecode(hexText);
  if (!raw) return std::unexpected(raw.error());
  auto plain = crypto::DecryptCipherData(key, *raw);
  if (!plain) return std::unexpected(plain.error());
  return std::string(plain->begin(), plain->end());
}

base::Result<MutableRecord> GetMutableRecord(const base::Context& ctx, const std::string& mid, const ReadKey& readKey) {
  auto r = PlatformClient()->GetMutableRecordWithResponse(ctx, mid, {});
  if (!r) {
    log().Errorf(ctx, "Platform: %s", r.error().text());
    return std::unexpected(r.error());
  }
  // Kept apart from the other statuses so that callers can recognise ErrInvalidRequest; the rest
  // share a text with the MID and the status.
  if (r->StatusCode() == 400) return std::unexpected(ErrInvalidRequest);
  if (r->StatusCode() != 200 || !r->JSON200) {
    return base::fail(base::sprintf("unable to get Mutable record for mid %s, received HTTP status code: %d", mid,
                                    r->StatusCode()));
  }
  const v1::MutableRecord& p = *r->JSON200;
  MutableRecord out;
  auto blockKey = decryptField(readKey, p.EncryptedBlockKey);
  if (!blockKey) return std::unexpected(blockKey.error());
  auto cid = decryptField(readKey, p.EncryptedCid);
  if (!cid) return std::unexpected(cid.error());
  out.BlockKey = *blockKey;
  out.Cid = *cid;
  out.Mid = p.MutableId;
  // Copied as the platform holds it, not recomputed from the decrypted Cid.
  out.HashCid = p.HashCid.value_or("");
  out.Size = p.Size;
  out.Expiry = p.Expire.value_or(0);
  out.CreatedAt = p.CreatedAt.value_or(0);
  out.UpdatedAt = p.UpdatedAt.value_or(0);
  out.Metadata = p.Metadata;
  if (p.Type) out.Type = *p.Type;
  // An absent dedup key leaves DedupKey as it was built, but one that is present and cannot be
  // decrypted fails the whole read.
  if (p.EncryptedDedupKey) {
    auto dedup = decryptField(readKey, *p.EncryptedDedupKey);
    if (!dedup) return std::unexpected(dedup.error());
    out.DedupKey = *dedup;
  }
  return out;
}

// Gives back the caller's record, not the platform's answer: the fields stay plain, the metadata
// has the version stamp, and HashCid is not set to the hash that was sent. A failed encryption
// returns before the record is touched.
base::Result<MutableRecord> CreateMutableRecord(const base::Context& ctx, MutableRecord& record, const ReadKey& readKey) {
  auto enc = encryptFields(readKey, record.Cid, record.BlockKey, record.DedupKey);
  if (!enc) return std::unexpected(enc.error());
  addAgentVersion(record.Metadata);
  v1::MutableRecord body;
  body.MutableId = record.Mid;
  body.EncryptedCid = enc->cid;
  body.EncryptedBlockKey = enc->blockKey;
  body.EncryptedDedupKey = enc->dedupKey;
  body.HashCid = hashCidOf(record.Cid);
  body.Size = record.Size;
  body.Expire = record.Expiry;
  if (record.CreatedAt != 0) body.CreatedAt = record.CreatedAt;
  body.Type = record.Type;
  body.Metadata = record.Metadata;
  auto r = PlatformClient()->CreateMutableRecordWithResponse(ctx, {}, body);
  if (!r) {
    log().Error(ctx, "Platform: ", r.error().text());
    return std::unexpected(r.error());
  }
  if (r->StatusCode() != 201) return base::fail("Unable to create new record with mid " + record.Mid);
  return record;
}

base::Result<MutableRecord> UpdateMutableRecord(const base::Context& ctx, const std::string& mid,
                                                UpdatableMutableRecord& record, const ReadKey& readKey) {
  auto enc = encryptFields(readKey, record.Cid, record.BlockKey, record.DedupKey);
  if (!enc) return std::unexpected(enc.error());
  addAgentVersion(record.Metadata);
  v1::UpdateMutableRecord body;
  body.EncryptedCid = enc->cid;
  body.EncryptedBlockKey = enc->blockKey;
  body.EncryptedDedupKey = enc->dedupKey;
  body.HashCid = hashCidOf(record.Cid);
  // Names the hash this change is based on, for the platform's conflict check. It is sent even
  // when empty, whereas the batch path leaves an empty one out.
  body.PreviousHashCid = record.PreviousHashCid;
  body.Size = record.Size;
  body.Expire = record.Expiry;
  body.Metadata = record.Metadata;
  auto r = PlatformClient()->UpdateMutableRecordWithResponse(ctx, mid, {}, body);
  if (!r) {
    log().Errorf(ctx, "Platform: %s", r.error().text());
    return std::unexpected(r.error());
  }
  // Has to come before the general test below, which would turn a conflict into a plain text that
  // callers cannot tell from other failures.
  if (r->StatusCode() == 409) return base::fail(ErrHashCidConflict);
  if (r->StatusCode() != 200 || !r->JSON200) return base::fail("Unable to update mutable record with mid " + mid);
  // Just Mid and Cid are filled in; a caller that needs the other fields has to read the record
  // again.
  MutableRecord out;
  out.Mid = r->JSON200->MutableId;
  out.Cid = record.Cid;
  return out;
}

// Sends no hash, so the platform has nothing to detect a concurrent change by. A caller that
// merges into metadata it has read should hold the record's turn (takeRecordTurn) from the read
// until this returns.
base::Result<void> UpdateMutableRecordMetadata(const base::Context& ctx, const std::string& mid,
                                               MutableRecordMetadata& metadata) {
  metadata["agentVersion"] = std::string(env::AgentVersion);
  auto r = PlatformClient()->UpdateMutableRecordWithMetadataWithResponse(ctx, mid, {}, metadata);
  if (!r) {
    log().Errorf(ctx, "Platform: %s", r.error().text());
    return std::unexpected(r.error());
  }
  // The answer's status is examined too: a refused change is not reported as done.
  if (r->StatusCode() != 200) {
    return base::fail(base::sprintf("unable to update metadata of mutable record with mid %s, received HTTP status code: %d",
                                    mid, r->StatusCode()));
  }
  return base::ok();
}

std::string GenerateNewMid(const base::Context&) {
  std::vector<uint8_t> uuid(16);
  auto random = crypto::GenerateRandomBytes(16);
  if (random) uuid = *random;
  // Sets the version 4 and variant bits of a random UUID and keeps the other bits: a byte 6 of
  // 0xAB becomes 0x0B | 0x40 = 0x4B, and a byte 8 of 0xFF becomes 0x3F | 0x80 = 0xBF. The MID is
  // the hash CID of these 16 raw bytes, not of the UUID's text form.
  uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0f) | 0x40);
  uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3f) | 0x80);
  return bytes::buildHashCID(std::string_view(reinterpret_cast<const char*>(uuid.data()), uuid.size()));
}

// Leaves the input's fields plain, apart from the version stamp, and returns an encrypted copy.
// Pass that copy on with an empty readKey, since a real key would encrypt it a second time.
// HashCid is set here because it needs the plain Cid.
base::Result<MutableRecord> CreateEncryptedMutableRecordFrom(MutableRecord& record, const ReadKey& readKey) {
  auto enc = encryptFields(readKey, record.Cid, record.BlockKey, record.DedupKey);
  if (!enc) return std::unexpected(enc.error());
  addAgentVersion(record.Metadata);
  MutableRecord out;
  out.Mid = record.Mid;
  out.Cid = enc->cid;
  out.BlockKey = enc->blockKey;
  out.DedupKey = enc->dedupKey;
  out.HashCid = hashCidOf(record.Cid);
  out.PreviousHashCid = record.PreviousHashCid;
  out.Size = record.Size;
  out.Expiry = record.Expiry;
  out.CreatedAt = record.CreatedAt;
  out.Type = record.Type;
  out.Metadata = record.Metadata;
  return out;
}

base::Result<std::vector<MutableRecord>> UpdateBulkMutableRecords(const base::Context& ctx,
                                                                  std::vector<MutableRecord>& records,
                                                                  const ReadKey& readKey) {
  std::vector<v1::BatchMutableRecord> items;
  // The whole list is converted before the first request, so a record that cannot be encrypted
  // stops the call with nothing sent.
  for (auto& record : records) {
    auto item = MutableRecordToPlatformMap(record, "PUT", readKey);
    if (!item) {
      log().Error(ctx, "could not generate batch", item.error().text());
      return std::unexpected(item.error());
    }
    items.push_back(std::move(*item));
  }
  if (auto sent = sendWriteBatch(ctx, items); !sent) return std::unexpected(sent.error());
  return records;
}

base::Result<void> CreateOrUpdateBulkMutableRecords(const base::Context& ctx,
                                                    std::map<std::string, std::vector<MutableRecord>>& byMethod,
                                                    const ReadKey& readKey) {
  std::vector<v1::BatchMutableRecord> items;
  // The map's key is the HTTP method put on each item. The map runs in key order, so "POST" items
  // come before "PUT" items, and since they end up in one list, a slice can hold both.
  for (auto& [method, records] : byMethod) {
    for (auto& record : records) {
      auto item = MutableRecordToPlatformMap(record, method, readKey);
      if (!item) {
        log().Error(ctx, "could not generate batch", item.error().text());
        return std::unexpected(item.error());
      }
      items.push_back(std::move(*item));
    }
  }
  return sendWriteBatch(ctx, items);
}

// All or nothing: one failing slice or entry discards what was read before it. Records come in the
// order of the answers, so match them by Mid and not by position in mids. Empty mids give an empty
// list without a request.
base::Result<std::vector<MutableRecord>> GetBulkMutableRecords(const base::Context& ctx,
                                                               const std::vector<std::string>& mids,
                                                               const ReadKey& readKey) {
  std::vector<MutableRecord> out;
  for (size_t from = 0; from < mids.size(); from += BatchSize) {
    const size_t to = std::min(from + BatchSize, mids.size());
    std::vector<v1::BatchMutableRecord> chunk;
    for (size_t i = from; i < to; ++i) {
      v1::BatchMutableRecordRequestBody body;
      body.MutableId = mids[i];
      chunk.push_back({std::move(body), "GET"});
    }
    auto r = PlatformClient()->BatchMutableRecordsWithResponse(ctx, kBatchParams, chunk);
    if (!r) {
      log().Error(ctx, "Platform: ", r.error().text());
      return std::unexpected(r.error());
    }
    if (r->StatusCode() != 200 || !r->JSON200) {
      log().Error(ctx, "Platform: ", r->Status());
      return base::fail("could not complete batch operation");
    }
    for (const auto& entry : *r->JSON200) {
      // Stricter than the write path: an entry without a code, or with a code other than 200,
      // fails the call, so a single MID that is not found is enough.
      if (!entry.Code || *entry.Code != 200 || !entry.Body) return base::fail("error retrieving mutable record");
      const auto& b = *entry.Body;
      MutableRecord record;
      record.Mid = b.MutableId.value_or("");
      // A field missing from the entry is handed to decryptField as empty text, not skipped the
      // way GetMutableRecord skips an absent dedup key.
      auto cid = decryptField(readKey, b.EncryptedCid.value_or(""));
      if (!cid) return std::unexpected(cid.error());
      auto blockKey = decryptField(readKey, b.EncryptedBlockKey.value_or(""));
      if (!blockKey) return std::unexpected(blockKey.error());
      auto dedup = decryptField(readKey, b.EncryptedDedupKey.value_or(""));
      if (!dedup) return std::unexpected(dedup.error());
      record.Cid = *cid;
      record.BlockKey = *blockKey;
      record.DedupKey = *dedup;
      record.Size = decimalOr0(b.Size);
      record.Expiry = decimalOr0(b.Expire);
      record.CreatedAt = decimalOr0(b.CreatedAt);
      record.UpdatedAt = decimalOr0(b.UpdatedAt);
      record.HashCid = b.HashCid.value_or("");
      record.Type = b.Type.value_or("");
      record.Metadata = b.Metadata;
      out.push_back(std::move(record));
    }
  }
  return out;
}

}  // namespace tolm::mutablelayer
