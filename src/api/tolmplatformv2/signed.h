// The signed-record routines of four record kinds: key stores, permission records, mutable
// records and volumes. Each routine works on the record it is given and sends nothing; the
// client's operations carry the records to the platform.
//
//  - Create fills a new record: its read key id, both public keys, its key document encrypted
//    under the read key (`encryptedNewKeys`), random first sequence numbers, `expireTime` 0 and
//    `version` "1". Sign then derives `sfsPrimaryKey`, encrypts the secret into
//    `encryptedPayload` and signs the update and expire messages (below).
//  - Update moves both sequence numbers one step (next(x) = (x + 1) rem 2147483647 on a 32-bit
//    value that wraps: 2147483646 -> 0, 2147483647 -> -1) and signs again under the namespace
//    that the record's unique ids give. Update of a permission record keeps its
//    `encryptedPayload` byte for byte (an absent one stays absent) and signs over it.
//  - LoadNewKeys decrypts the key document and files its keys in the key cache (src/store);
//    DecryptPayload returns the plain secret (its JSON text); Verify checks both signatures of a
//    permission record against the public keys it carries (integrity, not authority: no key
//    cache, no sequence-number or primary-key check).
//
// Keys live in the key cache, in the entry of the governing permission record (its unique id
// `permissionRecordID`); a permission record governs itself. A routine stops at its first
// failure and leaves what it already wrote in the record and in the cache. Before changing
// anything, Sign and Update refuse public keys without id, format or algorithm (Verify also
// without key), and Update refuses a record whose namespace ids are absent.
//
// No routine locks: calls on one record run one at a time (the key cache locks itself).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/openapi/client/json.h"
#include "src/api/tolmplatformv2/api.h"
#include "src/crypto/symmetric.h"
#include "src/misc/logger.h"

namespace tolm::tolmplatformv2 {

// A value handed to Sign or Update as a public payload or a secret: its compact JSON text and
// whether it counts as given, that is given and not the zero value of its type (no empty text,
// 0, false or null, no record whose members are all zero or absent). Not given: the text "null".
class AnyValue {
 public:
  AnyValue() = default;
  // A text: present unless empty.
  static AnyValue text(std::string_view s);
  // A record of this package: present unless it encodes like a default-made one.
  template <typename Record>
  static base::Result<AnyValue> record(const Record& r) {
    auto json = openapi::encodeJson(r);
    if (!json) return std::unexpected(json.error());
    auto zero = openapi::encodeJson(Record{});
    if (!zero) return std::unexpected(zero.error());
    return AnyValue(*json, *json != *zero);
  }
  // A value given as JSON text (kept compact): absent when it is null, "", 0 or false.
  static base::Result<AnyValue> json(std::string_view text);

  const std::string& jsonText() const { return json_; }
  bool present() const { return present_; }

 private:
  AnyValue(std::string json, bool present) : json_(std::move(json)), present_(present) {}
  std::string json_ = "null";
  bool present_ = false;
};

// The key documents of mutable records and volumes, written {"BlockKey":{...}} / {"DedupKey":{...}}.
struct MutableKeys {
  crypto::SymmetricKey BlockKey;
};
struct VolumeKeys {
  crypto::SymmetricKey DedupKey;
};

// The texts of the error sentinels (each routine names its own capital).
inline const base::Error ErrNoReadKey = base::Error::sentinel("unable to find readKey");
inline const base::Error ErrInvalidKeys = base::Error::sentinel("invalid Keys");

// ---- KeyStore: makes its own read key and two key pairs ----
base::Result<void> Create(const base::Context& ctx, KeyStore& r, const PermissionRecord& governing);
// `payload` is the secret; it is encrypted also when absent (the JSON text null).
base::Result<void> Sign(const base::Context& ctx, KeyStore& r, std::string_view ns, const AnyValue& payload,
                        const PermissionRecord& governing);
base::Result<void> Update(const base::Context& ctx, KeyStore& r, const AnyValue& payload,
                          const PermissionRecord& governing);
base::Result<void> LoadNewKeys(const base::Context& ctx, const KeyStore& r, const PermissionRecord& governing);
base::Result<std::vector<uint8_t>> DecryptPayload(const base::Context& ctx, const KeyStore& r,
                                                  const PermissionRecord& governing);

// ---- MutableRecord: borrows the governing record's read key and key pair ----
// The block key goes into the key document only, not into the key cache.
base::Result<MutableKeys> Create(const base::Context& ctx, MutableRecord& r, const PermissionRecord& governing,
                                 const crypto::SymmetricKey& blockKey);
base::Result<void> Sign(const base::Context& ctx, MutableRecord& r, std::string_view ns,
                        const AnyValue& publicPayload, const AnyValue& secret, const PermissionRecord& governing);
// Signs with the record's own payload as the public payload.
base::Result<void> Update(const base::Context& ctx, MutableRecord& r, const AnyValue& secret,
                          const PermissionRecord& governing);
base::Result<MutableKeys> LoadNewKeys(const base::Context& ctx, const MutableRecord& r,
                                      const PermissionRecord& governing);
base::Result<std::vector<uint8_t>> DecryptPayload(const base::Context& ctx, const MutableRecord& r,
                                                  const PermissionRecord& governing);

// ---- PermissionRecord: one key pair for updates and expiry; governs itself ----
// The read key must be filed beforehand under the record's own permissionRecordID.
base::Result<void> Create(const base::Context& ctx, PermissionRecord& r, std::string_view readKeyId);
base::Result<void> Sign(const base::Context& ctx, PermissionRecord& r, std::string_view ns,
                        const AnyValue& publicPayload, const AnyValue& secret);
base::Result<void> Update(const base::Context& ctx, PermissionRecord& r);
base::Result<void> LoadNewKeys(const base::Context& ctx, const PermissionRecord& r);
base::Result<void> Verify(const base::Context& ctx, const PermissionRecord& r, std::string_view ns,
                          const AnyValue& publicPayload);

// ---- Volume: like a mutable record, without public payload; files its dedup key ----
base::Result<VolumeKeys> Create(const base::Context& ctx, Volume& r, const PermissionRecord& governing,
                                const crypto::SymmetricKey& dedupKey);
base::Result<void> Sign(const base::Context& ctx, Volume& r, std::string_view ns, const AnyValue& secret,
                        const PermissionRecord& governing);
base::Result<void> Update(const base::Context& ctx, Volume& r, const AnyValue& secret,
                          const PermissionRecord& governing);
base::Result<VolumeKeys> LoadNewKeys(const base::Context& ctx, const Volume& r, const PermissionRecord& governing);
base::Result<std::vector<uint8_t>> DecryptPayload(const base::Context& ctx, const Volume& r,
                                                  const PermissionRecord& governing);

// ---- the signed messages, as a record carries them ----
// Update message: ns, version, the update key's id, format and algorithm, mh(JSON(delete key)),
// readKeyID, the update sequence number, then mh(encryptedNewKeys), mh(JSON(public payload)) and
// mh(encryptedPayload) where the kind hashes them. Expire message: ns, version, the delete key's
// id, format and algorithm, mh(JSON(update key)), the expire sequence number, expireTime.
// mh(x) is the lower-case hex SHA-256 multihash of x ("1220" + digest). Fail where a public key
// lacks id, format or algorithm.
base::Result<std::string> UpdateMessage(const base::Context& ctx, const KeyStore& r, std::string_view ns);
base::Result<std::string> UpdateMessage(const base::Context& ctx, const MutableRecord& r, std::string_view ns,
                                        const AnyValue& publicPayload);
base::Result<std::string> UpdateMessage(const base::Context& ctx, const PermissionRecord& r, std::string_view ns,
                                        const AnyValue& publicPayload);
base::Result<std::string> UpdateMessage(const base::Context& ctx, const Volume& r, std::string_view ns);
base::Result<std::string> ExpireMessage(const base::Context& ctx, const KeyStore& r, std::string_view ns);
base::Result<std::string> ExpireMessage(const base::Context& ctx, const MutableRecord& r, std::string_view ns);
base::Result<std::string> ExpireMessage(const base::Context& ctx, const PermissionRecord& r, std::string_view ns);
base::Result<std::string> ExpireMessage(const base::Context& ctx, const Volume& r, std::string_view ns);

// The namespace that Update signs under: accountID + keyID, permissionRecordID + accountID, mID,
// volumeID; fails when one of them is absent.
base::Result<std::string> NamespaceOf(const KeyStore& r);
base::Result<std::string> NamespaceOf(const PermissionRecord& r);
base::Result<std::string> NamespaceOf(const MutableRecord& r);
base::Result<std::string> NamespaceOf(const Volume& r);

// The sequence number after x.
int32_t nextSequenceNumber(int32_t x);

// The package logger "agent:tolmplatformv2"; the routines write nothing to it.
const misc::TolmEventLogger& log();

}  // namespace tolm::tolmplatformv2
