// Mutable records: the platform documents, addressed by a MID, that name an object's current
// content id, block key and dedup key (each encrypted with the user's 32-byte read key) with the
// hash of the content id that guards concurrent changes. Single reads and writes, metadata
// changes, and batches of at most 100 items per request, sent one after another.
//
// Every write adds "agentVersion" to the record's metadata (the caller's map is changed). A
// batch write given an empty read key sends records already encrypted by
// CreateEncryptedMutableRecordFrom as they are. Stateless; safe from any thread. All requests go
// through PlatformClient.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace tolm::mutablelayer {

// A write refused because the record's hash no longer matches (status 409); re-read and retry.
inline const base::Error ErrHashCidConflict = base::Error::sentinel("hashcid conflict");
// A record the platform refuses to read (400), or one deleted for good; the routes answer 404.
inline const base::Error ErrInvalidRequest = base::Error::sentinel("Invalid Request");
// An operation the record's state does not allow (a trashed record); the routes answer 405.
inline const base::Error ErrInvalidOperation = base::Error::sentinel("Invalid Operation");

using MutableRecordType = std::string;
using MutableRecordMetadata = std::map<std::string, std::string>;

inline const std::vector<std::string> MetadataKeys = {"agentVersion", "size",   "updateDate",
                                                      "createDate",   "access", "thumbnailCid"};

struct MutableRecord {
  std::string Mid;
  std::string Cid;
  std::string BlockKey;
  std::string DedupKey;
  std::string HashCid;
  std::string PreviousHashCid;
  int64_t Size = 0;
  int64_t Expiry = 0;
  int64_t UpdatedAt = 0;
  int64_t CreatedAt = 0;
  MutableRecordType Type;
  std::optional<MutableRecordMetadata> Metadata;

  bool operator==(const MutableRecord&) const = default;
};

struct UpdatableMutableRecord {
  std::string Cid;
  std::string PreviousHashCid;
  int64_t Size = 0;
  std::string BlockKey;
  std::string DedupKey;
  int64_t Expiry = 0;
  MutableRecordType Type;  // never sent
  std::optional<MutableRecordMetadata> Metadata;
};

using ReadKey = std::vector<uint8_t>;

// Lower-case hex SHA-256 of the text.
std::string hashCidOf(const std::string& cid);
// Lower-case hex of the encryption of `plain` (empty stays empty), and back.
base::Result<std::string> encryptField(const ReadKey& key, const std::string& plain);
base::Result<std::string> decryptField(const ReadKey& key, const std::string& hexText);

base::Result<MutableRecord> GetMutableRecord(const base::Context& ctx, const std::string& mid, const ReadKey& readKey);
base::Result<MutableRecord> CreateMutableRecord(const base::Context& ctx, MutableRecord& record, const ReadKey& readKey);
base::Result<MutableRecord> UpdateMutableRecord(const base::Context& ctx, const std::string& mid,
                                                UpdatableMutableRecord& record, const ReadKey& readKey);
base::Result<void> UpdateMutableRecordMetadata(const base::Context& ctx, const std::string& mid,
                                               MutableRecordMetadata& metadata);
// 64 lower-case hex characters: SHA-256 of the 16 bytes of a new random version-4 UUID.
std::string GenerateNewMid(const base::Context& ctx);
base::Result<MutableRecord> CreateEncryptedMutableRecordFrom(MutableRecord& record, const ReadKey& readKey);

base::Result<std::vector<MutableRecord>> UpdateBulkMutableRecords(const base::Context& ctx,
                                                                  std::vector<MutableRecord>& records,
                                                                  const ReadKey& readKey);
base::Result<void> CreateOrUpdateBulkMutableRecords(const base::Context& ctx,
                                                    std::map<std::string, std::vector<MutableRecord>>& byMethod,
                                                    const ReadKey& readKey);
// Reads many records, decrypting content id, block key and dedup key.
base::Result<std::vector<MutableRecord>> GetBulkMutableRecords(const base::Context& ctx,
                                                               const std::vector<std::string>& mids,
                                                               const ReadKey& readKey);

inline constexpr size_t BatchSize = 100;

}  // namespace tolm::mutablelayer
