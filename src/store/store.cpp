/*
 * Keeps a two-level map behind one mutex: a permission-record id leads to an entry, and a key ID
 * within it to the key. Look-ups go through find, which inserts nothing, while the adders use
 * operator[], which creates what is missing. Each public function takes the lock itself and the
 * mutex is not recursive, so none may call another while holding it.
 */
#include "src/store/store.h"

#include <mutex>

namespace tolm::store {
namespace {

std::mutex mu;
// UserInfoStore: permission-record id -> its key material.
std::map<std::string, UserInfo>& UserInfoStore() {  // guarded by mu
  // Never destroyed, so code still running during process exit finds a live map.
  static auto* m = new std::map<std::string, UserInfo>();  // lives for the whole process
  return *m;
}

// The filed entry, or null. Caller holds mu.
const UserInfo* find(const std::string& id) {
  // Using operator[] here would file an empty entry for each unknown id. The pointer returned is
  // good only while the lock is held.
  auto it = UserInfoStore().find(id);
  return it == UserInfoStore().end() ? nullptr : &it->second;
}

}  // namespace

std::optional<crypto::SymmetricKey> GetSymmetricKey(const std::optional<std::string>& permissionRecordId,
                                                    const std::optional<std::string>& keyId) {
  if (!permissionRecordId || !keyId) return std::nullopt;
  std::lock_guard lock(mu);
  const UserInfo* info = find(*permissionRecordId);
  if (!info) return std::nullopt;
  auto it = info->PermissionInfo.SymmetricKeys.find(*keyId);
  if (it == info->PermissionInfo.SymmetricKeys.end()) return std::nullopt;
  // The copy is made before the lock is released, so a concurrent replacement cannot be seen half
  // done.
  return it->second;
}

std::optional<crypto::AsymmetricKeyPair> GetAsymmetricKey(const std::optional<std::string>& permissionRecordId,
                                                          const std::optional<std::string>& keyId) {
  if (!permissionRecordId || !keyId) return std::nullopt;
  std::lock_guard lock(mu);
  const UserInfo* info = find(*permissionRecordId);
  if (!info) return std::nullopt;
  auto it = info->PermissionInfo.AsymmetricKeys.find(*keyId);
  if (it == info->PermissionInfo.AsymmetricKeys.end()) return std::nullopt;
  return it->second;
}

void AddSymmetricKey(const std::optional<std::string>& permissionRecordId, const crypto::SymmetricKey& key) {
  if (!permissionRecordId) return;
  std::lock_guard lock(mu);
  UserInfoStore()[*permissionRecordId].PermissionInfo.SymmetricKeys[key.ID] = key;
}

void AddAsymmetricKey(const std::optional<std::string>& permissionRecordId, const crypto::AsymmetricKeyPair& pair) {
  if (!permissionRecordId) return;
  std::lock_guard lock(mu);
  UserInfoStore()[*permissionRecordId].PermissionInfo.AsymmetricKeys[pair.ID] = pair;
}

UserInfo getUserInfo(const std::optional<std::string>& permissionRecordId) {
  if (!permissionRecordId) return UserInfo{};
  std::lock_guard lock(mu);
  const UserInfo* info = find(*permissionRecordId);
  // Copies the whole entry, both key maps included.
  return info ? *info : UserInfo{};
}

bool hasUserInfo(const std::string& permissionRecordId) {
  std::lock_guard lock(mu);
  return find(permissionRecordId) != nullptr;
}

void resetForTesting() {
  std::lock_guard lock(mu);
  UserInfoStore().clear();
}

}  // namespace tolm::store
