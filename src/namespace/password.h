// The master-password change: the user's profile read and decrypted under the old master key and
// written back under the new one. Both keys arrive as hexadecimal text and never reach a log line.
// Kept apart from the mutable layer's profile update, which this calls. Stateless; safe from any
// thread.
#pragma once

#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace tolm::fsnamespace {

inline const base::Error ErrOldPasswordUnproven = base::Error::sentinel(
    "could not verify the old password : the user profile holds no key encrypted under it");

// Fails, writing nothing, when a key is not hexadecimal ("old password is in an incorrect format :
// ..." / "new password ..."), when the old key decodes to nothing ("... : empty key"), when the
// profile cannot be read under the old key ("could not retrieve the user profile : ..."), or when
// the profile holds nothing encrypted that the old key opened (ErrOldPasswordUnproven); a new key
// that is not 32 bytes long fails in the profile update before any request.
base::Result<void> UpdateUserProfile(const base::Context& ctx, const std::string& userId, const std::string& oldHex,
                                     const std::string& newHex);

}  // namespace tolm::fsnamespace
