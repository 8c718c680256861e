// The account's data accounting and quota (changes signed with the node's control-plane key), and
// user profiles with their master keys. Every profile call that succeeds records the account id
// in CurrentUserAccountID. Key records, read keys and master keys never reach a log line.
// Stateless apart from CurrentUserAccountID and the workspaces' accounts; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/api/tolmplatformv1/api.h"
#include "src/crypto/rsa.h"
#include "src/crypto/symmetric.h"

namespace tolm::mutablelayer {

// The signed message of a change: node id, account id, time stamp and change in decimal.
std::string dataAccountingMessage(const std::string& nodeId, const std::string& accountId, int64_t timeStamp,
                                  int64_t change);

base::Result<void> IncreaseDataAccounting(const base::Context& ctx, const std::string& accountId, int64_t change);
// The current account's figures; an account the platform does not know reads as empty.
base::Result<tolmplatformv1::DataAccounting> GetDataAccountingByAccountIDWithResponse(const base::Context& ctx);
base::Result<tolmplatformv1::DataAccounting> GetDataAccountingByAccountIDWithResponse(const base::Context& ctx,
                                                                                     const std::string& accountId);
base::Result<tolmplatformv1::AccountQuota> GetAccountQuotaMaximumByAccountIDWithResponse(const base::Context& ctx);

struct UserProfile {
  std::string Mid;
  std::string ReadKey;  // lower-case hex
  std::string userId;
  crypto::SymmetricKey MasterReadKey;
  crypto::AsymmetricKeyPair MasterUpdateKey;
  crypto::AsymmetricKeyPair MasterDeleteKey;
  std::string UserAccountID;
  std::string WorkspaceV2ID;
  bool IsMigrated = false;
  bool operator==(const UserProfile&) const = default;
};

struct ProfileResult {
  std::optional<UserProfile> profile;
  int status = 0;
  std::optional<base::Error> error;
};

// An empty master key decrypts nothing (identifiers only).
ProfileResult GetUserProfile(const base::Context& ctx, const std::string& userId, const std::vector<uint8_t>& masterKey);
base::Result<void> CreateBareUserProfile(const base::Context& ctx, const std::string& userId);
base::Result<UserProfile> CreateUserProfile(const base::Context& ctx, const std::string& userId,
                                            const std::vector<uint8_t>& readKey, const std::string& workspaceMid,
                                            const std::vector<uint8_t>& masterKey);
// Rewrites the whole profile under `masterKey`, keeping its migration flag.
base::Result<void> UpdateUserProfile(const base::Context& ctx, const std::string& userId, const UserProfile& profile,
                                     const std::vector<uint8_t>& masterKey);

// The account that owns the workspace sealed under `readKey`: every profile this process read with
// its master key, created or updated names the account of its workspace's read key, and the
// uploads and deletions of that workspace are charged to it whichever profile was read since. The
// pair is kept in the local store (by a hash of the read key, never the key), so it holds after a
// restart too. A read key no profile has shown yet has no account: empty, never another's guess.
// Thread-safe.
inline constexpr std::string_view WorkspaceAccountsBucket = "_WorkspaceAccountsBucket";
std::string AccountIDForReadKey(std::span<const uint8_t> readKey);
// Notes (and keeps) that the workspace of the read key (lower-case hex, as a profile carries it)
// belongs to `accountId`; an empty key or account notes nothing.
void rememberWorkspaceAccount(const std::string& readKeyHex, const std::string& accountId);
// Forgets every workspace's account, kept ones too. For tests.
void resetWorkspaceAccountsForTesting();
// Forgets what this process noted, not what the local store keeps (a restart). For tests.
void forgetWorkspaceAccountsInMemoryForTesting();

}  // namespace tolm::mutablelayer
