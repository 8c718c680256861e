#include "src/namespace/password.h"

#include "src/crypto/encoding.h"
#include "src/mutable/accounts.h"
#include "src/transfer/storage.h"

namespace tolm::fsnamespace {
namespace {

// Whether the profile holds a key that was decrypted (and so authenticated) under the master key.
bool provesMasterKey(const mutablelayer::UserProfile& profile) {
  return !profile.ReadKey.empty() || !profile.MasterReadKey.Key.empty() ||
         !profile.MasterUpdateKey.PrivateKey.empty() || !profile.MasterDeleteKey.PrivateKey.empty();
}

}  // namespace

base::Result<void> UpdateUserProfile(const base::Context& ctx, const std::string& userId, const std::string& oldHex,
                                     const std::string& newHex) {
  transfer::log().Info(ctx, "Updating user profile");
  auto oldKey = crypto::hexDecode(oldHex);
  // An empty old key would read the profile without its keys, and writing that back would
  // replace the stored keys with empty ones.
  if (!oldKey || oldKey->empty()) {
    transfer::log().Error(ctx, "old password is in an incorrect format");
    return base::fail("old password is in an incorrect format : " + (oldKey ? std::string("empty key") : oldKey.error().text()));
  }
  auto newKey = crypto::hexDecode(newHex);
  if (!newKey) {
    transfer::log().Error(ctx, "new password is in an incorrect format");
    return base::fail("new password is in an incorrect format : " + newKey.error().text());
  }
  mutablelayer::ProfileResult read = mutablelayer::GetUserProfile(ctx, userId, *oldKey);
  if (read.error || !read.profile) {
    return base::fail("could not retrieve the user profile : " + (read.error ? read.error->text() : std::string()));
  }
  // Only a key that opened something sealed under it is the user's: a profile that holds nothing
  // encrypted reads under any key, and writing it back would shut the real one out.
  if (!provesMasterKey(*read.profile)) {
    transfer::log().Error(ctx, ErrOldPasswordUnproven.text());
    return std::unexpected(ErrOldPasswordUnproven);
  }
  return mutablelayer::UpdateUserProfile(ctx, userId, *read.profile, *newKey);
}

}  // namespace tolm::fsnamespace
