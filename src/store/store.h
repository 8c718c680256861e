// The key cache of the platform API v2's signed records: the symmetric keys and key pairs made or
// loaded for a permission record, filed under that permission record's id. It lives in memory
// only, starts empty and only grows; nothing is saved, pruned or removed.
//
// Thread-safe: every operation takes the cache's one lock. Look-ups return copies and never file
// an entry, so a caller never holds part of the cache while another changes it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "src/crypto/rsa.h"
#include "src/crypto/symmetric.h"

namespace tolm::store {

struct UserProfileInfo {
  std::optional<std::string> AccountID;  // never set by the agent
};

// Key material of one permission record, each map keyed by the key record's own ID.
struct PermissionInfo {
  std::map<std::string, crypto::AsymmetricKeyPair> AsymmetricKeys;
  std::map<std::string, crypto::SymmetricKey> SymmetricKeys;
};

struct UserInfo {
  UserProfileInfo UserProfile;
  store::PermissionInfo PermissionInfo;
};

// The key filed under the permission-record id and key id; none when either id is absent or
// nothing is filed under them.
std::optional<crypto::SymmetricKey> GetSymmetricKey(const std::optional<std::string>& permissionRecordId,
                                                    const std::optional<std::string>& keyId);
std::optional<crypto::AsymmetricKeyPair> GetAsymmetricKey(const std::optional<std::string>& permissionRecordId,
                                                          const std::optional<std::string>& keyId);

// File the key under its own ID in the permission record's entry (made when there is none),
// replacing a key of the same ID. Nothing happens when the permission-record id is absent.
void AddSymmetricKey(const std::optional<std::string>& permissionRecordId, const crypto::SymmetricKey& key);
void AddAsymmetricKey(const std::optional<std::string>& permissionRecordId, const crypto::AsymmetricKeyPair& pair);

// A copy of the entry filed under the id, or a fresh entry with empty key maps, which is not filed.
UserInfo getUserInfo(const std::optional<std::string>& permissionRecordId);

// Whether an entry is filed under the id (for tests: look-ups must not file one).
bool hasUserInfo(const std::string& permissionRecordId);

// Empties the cache, as at process start (tests).
void resetForTesting();

}  // namespace tolm::store
