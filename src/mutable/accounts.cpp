/*
 * Talks to the platform about user profiles, data accounting and quotas, and remembers which
 * account belongs to which workspace. Profile keys are encrypted with the caller's master key and
 * hex-encoded before they are sent, and GetUserProfile reverses this. Reading, creating or
 * updating a profile also sets the current account id, which the accounting and quota queries use
 * by default. Profiles whose read key is known feed a map from the read key's hash to the account,
 * backed by the local database so that it outlives the process.
 */
#include "src/mutable/accounts.h"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/format.h"
#include "src/bytes/hashcid.h"
#include "src/config/state.h"
#include "src/crypto/aes.h"
#include "src/crypto/encoding.h"
#include "src/localdb/store.h"
#include "src/mutable/state.h"

namespace tolm::mutablelayer {
namespace v1 = tolmplatformv1;

namespace {

// The span borrows the string's bytes. A temporary may be passed inside a call, as it lives until
// the full expression ends, but the span must not be stored.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

base::Result<std::string> encryptHex(const std::vector<uint8_t>& key, std::span<const uint8_t> plain) {
  auto enc = crypto::EncryptData(key, plain);
  if (!enc) return std::unexpected(enc.error());
  return crypto::hexEncode(*enc);
}

// The reverse of encryptHex. The string returned may hold arbitrary bytes, as with a read key, and
// not just text.
base::Result<std::string> decryptHex(const std::vector<uint8_t>& key, const std::string& hexText) {
  auto raw = crypto::hexDecode(hexText);
  if (!raw) return std::unexpected(raw.error());
  auto plain = crypto::DecryptCipherData(key, *raw);
  if (!plain) return std::unexpected(plain.error());
  return std::string(plain->begin(), plain->end());
}

// Decrypts a key record field into `out`; a missing or empty field leaves it empty.
template <typename K>
base::Result<void> decryptKeyRecord(const std::vector<uint8_t>& key, const std::optional<std::string>& field, K& out) {
  // Bare profiles are created with empty key fields, so an empty field means no key yet and is not
  // an error.
  if (!field || field->empty()) return base::ok();
  auto text = decryptHex(key, *field);
  if (!text) return std::unexpected(text.error());
  // With exceptions turned off, malformed text gives a discarded value, which the next check turns
  // into an error.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::fail("invalid key record");
  // Well-formed JSON can still lack a member or hold one of the wrong type, and the conversion
  // reports that by throwing.
  try {
    out = j.get<K>();
  } catch (const std::exception& e) {
    return base::fail(std::string("invalid key record: ") + e.what());
  }
  return base::ok();
}

// The account of each workspace this process has seen a profile for, by the hash of its read key.
std::mutex workspaceAccountsMu;
// Entries are added or replaced but not evicted; clearing happens just in the functions for tests.
std::map<std::string, std::string> workspaceAccounts;  // guarded by workspaceAccountsMu

// This hash is the key both in the map and in the database bucket. Changing how it is built would
// make the accounts kept by earlier runs unfindable.
std::string readKeyId(std::span<const uint8_t> readKey) {
  return bytes::buildHashCID(std::string_view(reinterpret_cast<const char*>(readKey.data()), readKey.size()));
}

}  // namespace

// Looks in the map first and then in the database, copying a hit there into the map so the next
// call needs no database read. An empty result means the account is unknown, which includes a
// failed read.
std::string AccountIDForReadKey(std::span<const uint8_t> readKey) {
  if (readKey.empty()) return {};
  const std::string id = readKeyId(readKey);
  {
    // The lock ends with this block, so the database is not read while other threads wait for the
    // map.
    std::lock_guard lock(workspaceAccountsMu);
    if (auto it = workspaceAccounts.find(id); it != workspaceAccounts.end()) return it->second;
  }
  // Noted by an earlier run of the agent.
  auto kept = localdb::Get(WorkspaceAccountsBucket, id);
  if (!kept || kept->empty()) return {};
  std::lock_guard lock(workspaceAccountsMu);
  // emplace leaves alone an entry that another thread added since the lookup above.
  workspaceAccounts.emplace(id, *kept);
  return *kept;
}

// Records the account in the map and then in the database. Empty input or a key that is not valid
// hex is silently ignored, because callers treat this as a side task of handling a profile.
void rememberWorkspaceAccount(const std::string& readKeyHex, const std::string& accountId) {
  if (readKeyHex.empty() || accountId.empty()) return;
  auto key = crypto::hexDecode(readKeyHex);
  if (!key || key->empty()) return;
  const std::string id = readKeyId(*key);
  {
    std::lock_guard lock(workspaceAccountsMu);
    auto [it, added] = workspaceAccounts.try_emplace(id, accountId);
    // A known, unchanged account ends here, which spares a database write each time the same
    // profile is fetched again.
    if (!added && it->second == accountId) return;
    it->second = accountId;
  }
  // A store that is not open is tolerated without a log line, as the map still answers for this
  // process. Other failures are logged and not passed on.
  if (auto kept = localdb::AddOrUpdate(WorkspaceAccountsBucket, id, accountId);
      !kept && !kept.error().is(localdb::ErrStoreNotOpen)) {
    log().Errorf(base::Context::background(), "Unable to keep the account of a workspace: %s", kept.error().text());
  }
}

// Empties both places; clearing the map alone would let AccountIDForReadKey bring the entries back
// from the database.
void resetWorkspaceAccountsForTesting() {
  {
    std::lock_guard lock(workspaceAccountsMu);
    workspaceAccounts.clear();
  }
  (void)localdb::EmptyBucket(WorkspaceAccountsBucket);
}

// Acts like a restart of the agent: the database entries stay, so the next lookup has to come from
// there.
void forgetWorkspaceAccountsInMemoryForTesting() {
  std::lock_guard lock(workspaceAccountsMu);
  workspaceAccounts.clear();
}

// The parts follow one another without separators: node "n1", account "a1", time 100 and change -5
// give "n1a1100-5". The signature covers exactly this text, so order and number format must not
// change on one side alone.
std::string dataAccountingMessage(const std::string& nodeId, const std::string& accountId, int64_t timeStamp,
                                  int64_t change) {
  return nodeId + accountId + std::to_string(timeStamp) + std::to_string(change);
}

// Signs the change with the node's control plane key and reports it to the platform. The change is
// signed in the integer sense too, so it may be negative or, for a new account, 0.
base::Result<void> IncreaseDataAccounting(const base::Context& ctx, const std::string& accountId, int64_t change) {
  const auto cfg = config::AgentConfig();
  // Both values are dereferenced below, so this check has to stay ahead of them.
  if (!cfg.ControlPlanePrivateKey || !cfg.ControlPlaneNodeId) {
    return base::fail("invalid configuration, 'controlplaneprivatekey' or 'controlplanenodeid' is nil");
  }
  // Read once and used in both the signed text and the request body; two readings could fall in
  // different seconds and the signature would no longer match the body.
  const int64_t t = base::unixSeconds();
  auto pair = crypto::GetAsymmetricKeyFromPrivate(*cfg.ControlPlanePrivateKey);
  if (!pair) {
    log().Error(ctx, "GetAsymmetricKeyFromPrivate ", pair.error().text());
    return std::unexpected(pair.error());
  }
  auto signature = crypto::SignWithPKCS1(ctx, dataAccountingMessage(*cfg.ControlPlaneNodeId, accountId, t, change), *pair);
  if (!signature) {
    log().Error(ctx, "Signature generation error: ", signature.error().text());
    return std::unexpected(signature.error());
  }
  // Checked after signing, so a key or signature failure is reported ahead of an empty account.
  if (accountId.empty()) {
    log().Error(ctx, "user account ID is empty cannot update data accounting");
    return base::fail("user account ID is empty cannot update data accounting");
  }
  v1::UpdateDataAccountingByAccountIDParams params;
  params.XDataAccountingSig = *signature;
  // Sent along with the signature, and taken from the same key pair that made it.
  params.XPublicKey = pair->PublicKey;
  auto r = PlatformClient()->UpdateDataAccountingByAccountIDWithResponse(ctx, accountId, params,
                                                                          v1::UpdateDataAccounting{*cfg.ControlPlaneNodeId, change, t});
  if (!r) {
    log().Errorf(ctx, "Platform error on IncreaseDataAccounting : %s", r.error().text());
    return std::unexpected(r.error());
  }
  const int status = r->StatusCode();
  if (status == 200 || status == 201) return base::ok();
  // The platform's own message is passed on when the answer has a parsed body. A 403 or 404
  // without one ends as "unexpected error", like other statuses.
  if (status == 403 && r->JSON403) return base::fail(r->JSON403->Message);
  if (status == 404 && r->JSON404) return base::fail(r->JSON404->Message);
  return base::fail("unexpected error");
}

// Uses the account that the last profile call set as current for this context.
base::Result<v1::DataAccounting> GetDataAccountingByAccountIDWithResponse(const base::Context& ctx) {
  return GetDataAccountingByAccountIDWithResponse(ctx, CurrentUserAccountID(ctx));
}

base::Result<v1::DataAccounting> GetDataAccountingByAccountIDWithResponse(const base::Context& ctx,
                                                                         const std::string& account) {
  auto r = PlatformClient()->GetDataAccountingByAccountIDWithResponse(ctx, account, {});
  if (!r) {
    log().Error(ctx, "fail GetDataAccountingByAccountIDWithResponse: ", r.error().text());
    return std::unexpected(r.error());
  }
  // A user without accounting data yet is a normal case, so a 404 yields a default record and not
  // an error.
  if (r->JSON404) {
    log().Debugf(ctx, "404 from GetDataAccountingByAccountIDWithResponse probably a new user %s", account);
    return v1::DataAccounting{};
  }
  if (r->JSON200) return *r->JSON200;
  log().Error(ctx, "GetDataAccountingByAccountIDWithResponse resp.JSON200 is nil");
  return base::fail("GetDataAccountingByAccountIDWithResponse resp.JSON200 is nil");
}

base::Result<v1::AccountQuota> GetAccountQuotaMaximumByAccountIDWithResponse(const base::Context& ctx) {
  const std::string account = CurrentUserAccountID(ctx);
  auto r = PlatformClient()->GetAccountQuotaMaximumByAccountIDWithResponse(ctx, account, {});
  if (!r) {
    log().Error(ctx, "fail GetAccountQuotaMaximumByAccountIDWithResponse: ", r.error().text());
    return std::unexpected(r.error());
  }
  if (r->JSON404) {
    log().Debugf(ctx, "404 from GetAccountQuotaMaximumByAccountIDWithResponse probably a new user %s", account);
    // As with the accounting data, a 404 is no error: the caller gets 0 together with the current
    // time.
    return v1::AccountQuota{0, base::unixSeconds()};
  }
  if (r->JSON200) return *r->JSON200;
  log().Error(ctx, "GetAccountQuotaMaximumByAccountIDWithResponse resp or resp.JSON200 is nil");
  return base::fail("GetAccountQuotaMaximumByAccountIDWithResponse resp or resp.JSON200 is nil");
}

// Returns profile, HTTP-style status and error together. A 500 with an error comes from this
// method when the call itself or a decryption fails; other statuses are the platform's.
ProfileResult GetUserProfile(const base::Context& ctx, const std::string& userId, const std::vector<uint8_t>& masterKey) {
  auto r = PlatformClient()->GetUserProfileWithResponse(ctx, userId, {});
  if (!r) {
    log().Error(ctx, "Platform: ", r.error().text());
    return {std::nullopt, 500, r.error()};
  }
  if (r->StatusCode() != 200 || !r->JSON200) {
    return {std::nullopt, r->StatusCode(), base::Error("Could not retrieve the workspace for user id  " + userId)};
  }
  const v1::UserProfile& p = *r->JSON200;
  // Set before any key is decrypted, so the current account is known even for a user without a
  // workspace or when the decryption below fails. A profile without an account sets it to empty.
  SetCurrentUserAccountID(ctx, p.UserAccountID.value_or(""));
  UserProfile out;
  out.userId = userId;
  if (!p.EncryptedWorkspaceId) {
    // No workspace yet; the second-version id is kept for the one a creation writes back.
    out.UserAccountID = p.UserAccountID.value_or("");
    out.WorkspaceV2ID = p.WorkspaceV2ID.value_or("");
    return {out, 200, std::nullopt};
  }
  // Despite the field's name this value is not decrypted: CreateUserProfile sends the Mid
  // unencrypted, and it is read back the same way.
  out.Mid = *p.EncryptedWorkspaceId;
  // Without a master key the keys cannot be decrypted, so the caller gets the user id and Mid
  // alone, with the remaining fields at their defaults.
  if (masterKey.empty()) return {out, 200, std::nullopt};
  auto readKey = decryptHex(masterKey, p.EncryptedReadKey.value_or(""));
  if (!readKey) return {std::nullopt, 500, readKey.error()};
  // The decrypted key is raw bytes, while the profile holds it as hex: the bytes 0a ff become
  // "0aff".
  out.ReadKey = crypto::hexEncode(bytesOf(*readKey));
  // An absent record leaves its key at the default, but one that fails to decrypt or parse
  // discards the whole profile, so no caller sees a partly filled one.
  if (auto d = decryptKeyRecord(masterKey, p.EncryptedMasterReadKey, out.MasterReadKey); !d) return {std::nullopt, 500, d.error()};
  if (auto d = decryptKeyRecord(masterKey, p.EncryptedMasterUpdateKey, out.MasterUpdateKey); !d) return {std::nullopt, 500, d.error()};
  if (auto d = decryptKeyRecord(masterKey, p.EncryptedMasterDeleteKey, out.MasterDeleteKey); !d) return {std::nullopt, 500, d.error()};
  out.UserAccountID = p.UserAccountID.value_or("");
  out.WorkspaceV2ID = p.WorkspaceV2ID.value_or("");
  out.IsMigrated = p.IsMigrated.value_or(false);
  // Possible just on this path, because the map is keyed by the decrypted read key.
  rememberWorkspaceAccount(out.ReadKey, out.UserAccountID);
  return {out, 200, std::nullopt};
}

// Registers a user who has no workspace or keys yet, with fresh account and workspace ids, and
// opens the data accounting of the account that the platform answers with.
base::Result<void> CreateBareUserProfile(const base::Context& ctx, const std::string& userId) {
  v1::UserProfile body;
  body.UserId = userId;
  body.UserAccountID = crypto::newUuidV4();
  body.WorkspaceV2ID = crypto::newUuidV4();
  // Sent as empty texts; decryptKeyRecord later reads such a key record as no key.
  body.EncryptedMasterDeleteKey = "";
  body.EncryptedMasterReadKey = "";
  body.EncryptedMasterUpdateKey = "";
  body.EncryptedReadKey = "";
  body.EncryptedWorkspaceId = "";
  auto r = PlatformClient()->CreateUserProfileWithResponse(ctx, {}, body);
  if (!r) {
    log().Error(ctx, "Platform ", r.error().text());
    return std::unexpected(r.error());
  }
  if (r->StatusCode() != 201 || !r->JSON201) return base::fail("Could not create a user profile for user id  " + userId);
  const std::string account = r->JSON201->UserAccountID.value_or("");
  SetCurrentUserAccountID(ctx, account);
  // A change of 0 reports the account without adding to it. The profile already exists at the
  // platform by now, so a failure is logged and the creation still succeeds.
  if (auto opened = IncreaseDataAccounting(ctx, account, 0); !opened) {
    log().Error(ctx, "IncreaseDataAccounting failed", opened.error().text());
  }
  return base::ok();
}

// Generates and encrypts all master keys before the one request, so a failure in that stage leaves
// nothing behind at the platform. The read key and Mid come from the caller; the other keys are
// made here.
base::Result<UserProfile> CreateUserProfile(const base::Context& ctx, const std::string& userId,
                                            const std::vector<uint8_t>& readKey, const std::string& workspaceMid,
                                            const std::vector<uint8_t>& masterKey) {
  // Logs the error and wraps it as the result, so that each step below can fail in one line.
  auto failed = [&](const base::Error& e) -> base::Result<UserProfile> {
    log().Error(ctx, e.text());
    return std::unexpected(e);
  };
  auto encReadKey = encryptHex(masterKey, readKey);
  if (!encReadKey) return failed(encReadKey.error());
  // The master read key is an AES key, while the delete and update keys further down are RSA
  // pairs. Each is serialized to JSON first, the form decryptKeyRecord parses.
  auto masterRead = crypto::GenerateAESKey(ctx);
  if (!masterRead) return failed(masterRead.error());
  auto encMasterRead = encryptHex(masterKey, bytesOf(crypto::toJsonText(*masterRead)));
  if (!encMasterRead) return failed(encMasterRead.error());
  auto deleteKey = crypto::GenerateRSAKeyPair(ctx);
  if (!deleteKey) return failed(deleteKey.error());
  auto encDelete = encryptHex(masterKey, bytesOf(crypto::toJsonText(*deleteKey)));
  if (!encDelete) return failed(encDelete.error());
  auto updateKey = crypto::GenerateRSAKeyPair(ctx);
  if (!updateKey) return failed(updateKey.error());
  auto encUpdate = encryptHex(masterKey, bytesOf(crypto::toJsonText(*updateKey)));
  if (!encUpdate) return failed(encUpdate.error());

  v1::UserProfile body;
  body.UserId = userId;
  // These ids are a proposal: from here on the code uses the ones in the platform's answer.
  body.UserAccountID = crypto::newUuidV4();
  body.WorkspaceV2ID = crypto::newUuidV4();
  body.EncryptedReadKey = *encReadKey;
  body.EncryptedMasterReadKey = *encMasterRead;
  body.EncryptedMasterDeleteKey = *encDelete;
  body.EncryptedMasterUpdateKey = *encUpdate;
  body.EncryptedWorkspaceId = workspaceMid;
  auto r = PlatformClient()->CreateUserProfileWithResponse(ctx, {}, body);
  if (!r) {
    log().Error(ctx, "Platform ", r.error().text());
    return std::unexpected(r.error());
  }
  if (r->StatusCode() != 201 || !r->JSON201) return base::fail("Could not create a user profile for user id  " + userId);
  const v1::UserProfile& answer = *r->JSON201;
  SetCurrentUserAccountID(ctx, answer.UserAccountID.value_or(""));
  if (auto opened = IncreaseDataAccounting(ctx, answer.UserAccountID.value_or(""), 0); !opened) {
    log().Error(ctx, "IncreaseDataAccounting failed", opened.error().text());
  }
  // Filled with the plain keys still at hand, so the caller needs no second request and no
  // decryption to use the new profile.
  UserProfile out;
  out.Mid = workspaceMid;
  out.ReadKey = crypto::hexEncode(readKey);
  out.userId = userId;
  out.MasterReadKey = *masterRead;
  out.MasterUpdateKey = *updateKey;
  out.MasterDeleteKey = *deleteKey;
  out.UserAccountID = answer.UserAccountID.value_or("");
  out.WorkspaceV2ID = answer.WorkspaceV2ID.value_or("");
  out.IsMigrated = answer.IsMigrated.value_or(false);
  rememberWorkspaceAccount(out.ReadKey, out.UserAccountID);
  return out;
}

// Encrypts the given profile again and sends all of its fields. The profile should therefore be
// complete: one fetched without a master key has default keys and no account id, and those would
// be sent in place of the stored ones.
base::Result<void> UpdateUserProfile(const base::Context& ctx, const std::string& userId, const UserProfile& profile,
                                     const std::vector<uint8_t>& masterKey) {
  auto failed = [&](const base::Error& e) -> base::Result<void> {
    log().Error(ctx, e.text());
    return std::unexpected(e);
  };
  // Decoded so that the raw bytes are encrypted, as CreateUserProfile does. Encrypting the hex
  // text instead would make GetUserProfile return it hex-encoded twice.
  auto readKey = crypto::hexDecode(profile.ReadKey);
  if (!readKey) return failed(readKey.error());
  auto encReadKey = encryptHex(masterKey, *readKey);
  if (!encReadKey) return failed(encReadKey.error());
  auto encMasterRead = encryptHex(masterKey, bytesOf(crypto::toJsonText(profile.MasterReadKey)));
  if (!encMasterRead) return failed(encMasterRead.error());
  auto encUpdate = encryptHex(masterKey, bytesOf(crypto::toJsonText(profile.MasterUpdateKey)));
  if (!encUpdate) return failed(encUpdate.error());
  auto encDelete = encryptHex(masterKey, bytesOf(crypto::toJsonText(profile.MasterDeleteKey)));
  if (!encDelete) return failed(encDelete.error());
  // Decoding and encoding again leaves the bytes the same, but a Mid that is not valid hex is
  // refused before anything is sent.
  auto mid = crypto::hexDecode(profile.Mid);
  if (!mid) return failed(mid.error());

  v1::UpdateUserProfile body;
  body.EncryptedMasterDeleteKey = *encDelete;
  body.EncryptedMasterReadKey = *encMasterRead;
  body.EncryptedMasterUpdateKey = *encUpdate;
  body.EncryptedReadKey = *encReadKey;
  body.EncryptedWorkspaceId = crypto::hexEncode(*mid);
  body.IsMigrated = profile.IsMigrated;  // the stored flag is kept
  body.UserAccountID = profile.UserAccountID;
  body.WorkspaceV2ID = profile.WorkspaceV2ID;
  auto r = PlatformClient()->UpdateUserProfileWithResponse(ctx, userId, {}, body);
  if (!r) {
    log().Error(ctx, "Platform error: ", r.error().text());
    return std::unexpected(r.error());
  }
  if (r->StatusCode() == 200) {
    // The current account and the map change after a 200 alone, so a refused update leaves both as
    // they were.
    SetCurrentUserAccountID(ctx, profile.UserAccountID);
    rememberWorkspaceAccount(profile.ReadKey, profile.UserAccountID);
    return base::ok();
  }
  // Picks the message that fits the status, or the 500 body as a last resort. It stays empty when
  // the answer has none of these, and the error then ends after " - ".
  std::string message;
  if (r->StatusCode() == 400 && r->JSON400) message = r->JSON400->Message;
  else if (r->StatusCode() == 404 && r->JSON404) message = r->JSON404->Message;
  else if (r->JSON500) message = r->JSON500->Message;
  log().Error(ctx, "Platform replied with an error : ", message);
  return base::fail("Could not create a user profile for user id  " + userId + " - " + message);
}

}  // namespace tolm::mutablelayer
