/*
 * Runs the accounting, profile, device, swarm, send record and event calls against the `platform`
 * and `events` services of the shared fixture, then checks both sides of the exchange: the request
 * that went out and the result or exact error text that came back. Most tests first take a
 * successful path, then script a status for one route to reach an error branch. The signed-in
 * account, the agent configuration and the table of workspace accounts are shared state that calls
 * change as they go, so the order of statements within a test matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/base/testing/files.h"
#include "lib/base/testing/logs.h"
#include "lib/http/client/client.h"
#include "src/crypto/aes.h"
#include "src/crypto/encoding.h"
#include "src/crypto/rsa.h"
#include "src/localdb/store.h"
#include "src/mutable/accounts.h"
#include "src/mutable/devices.h"
#include "src/mutable/fixture_test.h"

namespace tolm::mutablelayer {
namespace {

using json = nlohmann::json;

// Adds the control-plane key and node id that signing a data accounting change needs. The profile
// tests reuse it under another name.
class Accounting : public MutableTest {
 protected:
  // The base set-up runs first, so the two settings are laid over the configuration it leaves
  // behind.
  void SetUp() override {
    MutableTest::SetUp();
    config::updateAgentConfig([](config::AgentConfigStruct& c) {
      c.ControlPlanePrivateKey = kTestControlPlaneKey;
      c.ControlPlaneNodeId = "node-1";
    });
  }
};

// Proves the signature from the request alone: the message is rebuilt from the body that was sent
// and verified with the key and signature found in the headers.
TEST_F(Accounting, ChangesAreSignedWithTheControlPlaneKey) {
  ASSERT_TRUE(IncreaseDataAccounting(ctx, "acc-1", -512));
  auto req = *platform.last();
  EXPECT_EQ(req.method, "PATCH");
  EXPECT_EQ(req.rawPath, "/v1/dataAccounting/acc-1");
  json body = json::parse(req.body);
  EXPECT_EQ(body["nodeID"], "node-1");
  EXPECT_EQ(body["storageSize"], -512);
  // The time stamp is chosen inside the call, so it has to be read back from the body; a clock
  // read here could differ and the signature would not match.
  const int64_t t = body["timeStamp"].get<int64_t>();
  // The four parts are joined with no separator, and a negative change keeps its minus sign. The
  // smaller case below shows the order: "n", "a", 5 and 0 give "na50".
  const std::string message = "node-1acc-1" + std::to_string(t) + "-512";
  EXPECT_EQ(dataAccountingMessage("node-1", "acc-1", t, -512), message);
  EXPECT_EQ(dataAccountingMessage("n", "a", 5, 0), "na50");
  crypto::SymmetricKey pub;
  pub.Key = req.header.value("X-Public-Key");
  EXPECT_TRUE(crypto::Verify(ctx, message, req.header.value("X-Data-Accounting-Sig"), pub));
  // The negative half of the check: one more digit turns the change -512 into -5121, and the same
  // signature must no longer fit.
  EXPECT_FALSE(crypto::Verify(ctx, message + "1", req.header.value("X-Data-Accounting-Sig"), pub));
  // The account had no figure before, so the total equals the change, which also shows that a
  // total may go below zero.
  EXPECT_EQ(platform.dataAccounting("acc-1")->at("storageSize"), -512);
}

// Goes from the check made before sending, through the statuses the platform can answer, to a
// missing setting.
TEST_F(Accounting, RefusalsAndTheirTexts) {
  // Emptied first so that the check after the call can tell that an empty account id is refused
  // without a request.
  platform.clearReceived();
  EXPECT_EQ(IncreaseDataAccounting(ctx, "", 1).error().text(), "user account ID is empty cannot update data accounting");
  EXPECT_TRUE(platform.received().empty());
  struct Case {
    int status;
    std::string body, want;
  };
  // An empty `want` means success. 403 and 404 pass the platform's message on, while 409 is
  // replaced by a fixed text. The percent sign in the 403 message must come through untouched,
  // which it would not if the message were used as a format string.
  const Case cases[] = {
      {201, R"({"owningAccountId":"a","storageSize":1,"timeStamp":1})", ""},
      {403, R"({"code":403,"message":"not yours 100%"})", "not yours 100%"},
      {404, R"({"code":404,"message":"no account"})", "no account"},
      {409, R"({"code":409,"message":"x"})", "unexpected error"},
  };
  for (const auto& c : cases) {
    platform.script("PATCH", "/v1/dataAccounting/a", {.status = c.status, .body = c.body});
    auto r = IncreaseDataAccounting(ctx, "a", 1);
    EXPECT_EQ(r ? std::string() : r.error().text(), c.want) << c.status;
  }
  // Comes last because the node id stays unset afterwards, and without it the call stops with the
  // configuration error.
  config::updateAgentConfig([](config::AgentConfigStruct& c) { c.ControlPlaneNodeId.reset(); });
  EXPECT_EQ(IncreaseDataAccounting(ctx, "a", 1).error().text(),
            "invalid configuration, 'controlplaneprivatekey' or 'controlplanenodeid' is nil");
}

// Separates an account the platform does not know, which reads as zeros, from a refused read,
// which is an error.
TEST_F(Accounting, ReadsOfAnUnknownAccountAreEmpty) {
  // The overloads without an account id read this value, so it selects the account for the reads
  // below.
  SetCurrentUserAccountID("new-account");
  auto quota = GetAccountQuotaMaximumByAccountIDWithResponse(ctx);
  ASSERT_TRUE(quota);
  EXPECT_EQ(quota->AvailableStorage, 0);
  // Even an empty quota carries a time stamp, so a caller may rely on it being set here.
  EXPECT_GT(*quota->TimeStamp, 0);
  auto acc = GetDataAccountingByAccountIDWithResponse(ctx);
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->StorageSize, 0);

  platform.setQuota("new-account", 5);
  EXPECT_EQ(GetAccountQuotaMaximumByAccountIDWithResponse(ctx)->AvailableStorage, 5);
  ASSERT_TRUE(IncreaseDataAccounting(ctx, "new-account", 77));
  // The account started from 0, so one change of 77 gives a stored total of 77.
  EXPECT_EQ(GetDataAccountingByAccountIDWithResponse(ctx)->StorageSize, 77);
  // A 403 must not be taken for an empty account: the caller would see 0 bytes used where the
  // figure is really unknown.
  platform.script("GET", "/v1/dataAccounting/new-account", {.status = 403, .body = R"({"code":403,"message":"x"})"});
  EXPECT_EQ(GetDataAccountingByAccountIDWithResponse(ctx).error().text(),
            "GetDataAccountingByAccountIDWithResponse resp.JSON200 is nil");
  platform.script("GET", "/v1/accountQuota/availableStorage/new-account", {.status = 400, .body = R"({"code":4,"message":"x"})"});
  EXPECT_EQ(GetAccountQuotaMaximumByAccountIDWithResponse(ctx).error().text(),
            "GetAccountQuotaMaximumByAccountIDWithResponse resp or resp.JSON200 is nil");
}

using Profiles = Accounting;

// Two different 32-byte master keys, so that a profile sealed under one can be shown not to open
// under the other. The length matters: an 8-byte key is refused further down.
const std::vector<uint8_t> kMaster(32, 3);
const std::vector<uint8_t> kNewMaster(32, 4);

// Follows a user from unknown to a profile that has an account but no workspace, reading with an
// empty master key throughout.
TEST_F(Profiles, BareProfileThenReadWithoutMasterKey) {
  auto missing = GetUserProfile(ctx, "user-1", {});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error->text(), "Could not retrieve the workspace for user id  user-1");

  ASSERT_TRUE(CreateBareUserProfile(ctx, "user-1"));
  auto stored = *platform.userProfile("user-1");
  const std::string account = stored["userAccountID"];
  EXPECT_EQ(account.size(), 36u);
  EXPECT_EQ(stored["encryptedReadKey"], "");
  // The flag is left out of a bare profile altogether, not stored as false, so readers have to
  // cope with its absence.
  EXPECT_FALSE(stored.contains("isMigrated"));
  EXPECT_EQ(CurrentUserAccountID(), account);
  EXPECT_EQ(platform.dataAccounting(account)->at("storageSize"), 0);  // opened at 0

  // Cleared so that the check after the read can pass only if the read itself recorded the account
  // id.
  SetCurrentUserAccountID("");
  auto read = GetUserProfile(ctx, "user-1", {});
  ASSERT_FALSE(read.error);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.profile->Mid, "");
  EXPECT_EQ(read.profile->userId, "user-1");
  // Without a master key the account id is missing from the returned profile although it was
  // recorded for the process, so a caller has to take it from CurrentUserAccountID.
  EXPECT_EQ(read.profile->UserAccountID, "");  // identifiers only
  EXPECT_EQ(CurrentUserAccountID(), account);

  platform.script("POST", "/v1/users", {.status = 409, .body = R"({"code":409,"message":"exists"})"});
  // A marker value: a failed creation must leave the signed-in account as it was, or later calls
  // would work on an account that was not created.
  SetCurrentUserAccountID("kept");
  EXPECT_EQ(CreateBareUserProfile(ctx, "user-1").error().text(), "Could not create a user profile for user id  user-1");
  EXPECT_EQ(CurrentUserAccountID(), "kept");
}

// With a master key given but no sealed members in the answer, the read succeeds instead of
// failing to decrypt, and here the account id does reach the profile.
TEST_F(Profiles, ProfileAnswerWithoutWorkspaceGivesIdentifiersOnly) {
  platform.script("GET", "/v1/users/u", {.body = R"({"userId":"u","userAccountID":"acc"})"});
  auto read = GetUserProfile(ctx, "u", kMaster);
  ASSERT_TRUE(read.profile);
  EXPECT_EQ(read.profile->UserAccountID, "acc");
  EXPECT_EQ(read.profile->Mid, "");
  EXPECT_EQ(CurrentUserAccountID(), "acc");
}

// Creates a profile, reads it back, seals it again under a second master key, then goes through
// the ways an update fails.
TEST_F(Profiles, FullProfileRoundTripAndReKeying) {
  const std::vector<uint8_t> readKey(32, 0xab);
  // 64 hex digits. The form matters, since an update whose Mid is not hex is refused.
  const std::string mid(64, 'a');
  auto created = CreateUserProfile(ctx, "user-2", readKey, mid, kMaster);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->ReadKey, crypto::hexEncode(readKey));
  EXPECT_EQ(created->MasterReadKey.Algorithm, "AES-GCM-256");
  EXPECT_EQ(created->MasterUpdateKey.Algorithm, "RSA");
  EXPECT_NE(created->MasterUpdateKey, created->MasterDeleteKey);
  EXPECT_EQ(CurrentUserAccountID(), created->UserAccountID);
  // In spite of the member's name, the workspace id is stored as it was given, not encrypted.
  EXPECT_EQ((*platform.userProfile("user-2"))["encryptedWorkspaceId"], mid);

  auto read = GetUserProfile(ctx, "user-2", kMaster);
  ASSERT_FALSE(read.error) << read.error->text();
  // The comparison covers every member, both master key pairs included, so a field lost in sealing
  // or parsing fails here.
  EXPECT_EQ(*read.profile, *created);

  auto wrong = GetUserProfile(ctx, "user-2", kNewMaster);
  // This 500 reports a failed decryption on the agent's side; the error is the cipher's
  // authentication failure, not an answer from the platform.
  EXPECT_EQ(wrong.status, 500);
  EXPECT_TRUE(wrong.error->is(crypto::ErrMessageAuthentication));

  // Re-keying keeps the stored migration flag.
  UserProfile migrated = *read.profile;
  // Set on the local copy alone, so the value checked in the request body has to come from the
  // profile passed in.
  migrated.IsMigrated = true;
  ASSERT_TRUE(UpdateUserProfile(ctx, "user-2", migrated, kNewMaster));
  json sent = json::parse(platform.last()->body);
  EXPECT_EQ(sent["isMigrated"], true);
  // The user is named by the request path, so the body does not repeat the id.
  EXPECT_FALSE(sent.contains("userId"));
  auto rekeyed = GetUserProfile(ctx, "user-2", kNewMaster);
  ASSERT_FALSE(rekeyed.error);
  EXPECT_EQ(*rekeyed.profile, migrated);
  // The old master key must stop working after the update, which shows that the sealed members
  // were replaced.
  EXPECT_EQ(GetUserProfile(ctx, "user-2", kMaster).status, 500);

  // With an empty body there is no message to append, so the text ends right after the dash; the
  // 404 below fills that place with "gone".
  platform.script("PUT", "/v1/users/user-2", {.status = 401, .body = ""});
  EXPECT_EQ(UpdateUserProfile(ctx, "user-2", migrated, kNewMaster).error().text(),
            "Could not create a user profile for user id  user-2 - ");
  platform.script("PUT", "/v1/users/user-2", {.status = 404, .body = R"({"code":404,"message":"gone"})"});
  EXPECT_EQ(UpdateUserProfile(ctx, "user-2", migrated, kNewMaster).error().text(),
            "Could not create a user profile for user id  user-2 - gone");
  platform.clearReceived();
  // A malformed workspace id has to fail before a request leaves, so the stored profile is not
  // touched.
  migrated.Mid = "not hex";
  EXPECT_FALSE(UpdateUserProfile(ctx, "user-2", migrated, kNewMaster));
  EXPECT_TRUE(platform.received().empty());
  // Uses the untouched `created` profile, whose Mid is valid, so that the 8-byte key is the one
  // thing wrong.
  EXPECT_EQ(UpdateUserProfile(ctx, "user-2", *created, std::vector<uint8_t>(8, 1)).error().text(), "Invalid key size");
}

// The account of a workspace outlives the process that learnt it (it is kept in the local store),
// and a read key no profile ever showed has no account, whatever profile was read last.
TEST_F(Profiles, AWorkspacesAccountIsKeptAcrossARestartAndNeverGuessed) {
  // Declared before the store is opened and destroyed when the test ends, so the store must be
  // closed by then.
  base::testing::TempDir store("tolm-accounts");
  localdb::InitLocalDB(store.path().string());
  // Follows the opening of the store because it clears the kept accounts as well as those in
  // memory.
  resetWorkspaceAccountsForTesting();
  const std::vector<uint8_t> readKeyA(32, 0xa1), readKeyB(32, 0xb2), unknown(32, 0xc3);
  auto a = CreateUserProfile(ctx, "user-a", readKeyA, std::string(64, 'a'), kMaster);
  ASSERT_TRUE(a) << a.error().text();
  auto b = CreateUserProfile(ctx, "user-b", readKeyB, std::string(64, 'b'), kNewMaster);
  ASSERT_TRUE(b) << b.error().text();
  // If both users had the same account, a mix-up between their workspaces would go unnoticed
  // below.
  ASSERT_NE(a->UserAccountID, b->UserAccountID);

  // The restart: what the process noted is gone, then another user's profile is read first.
  forgetWorkspaceAccountsInMemoryForTesting();
  ASSERT_FALSE(GetUserProfile(ctx, "user-b", kNewMaster).error);
  EXPECT_EQ(CurrentUserAccountID(), b->UserAccountID);
  // The decisive check: only user-b's profile was read since the restart, so this account can come
  // from the local store alone, and the current account would be the wrong answer.
  EXPECT_EQ(AccountIDForReadKey(readKeyA), a->UserAccountID);
  EXPECT_EQ(AccountIDForReadKey(readKeyB), b->UserAccountID);
  EXPECT_EQ(AccountIDForReadKey(unknown), "");
  // The store holds no read key, only its hash.
  auto kept = localdb::GetAll(WorkspaceAccountsBucket);
  ASSERT_TRUE(kept);
  // Exactly two values also means that looking up the unknown key left no entry behind.
  EXPECT_THAT(*kept, ::testing::UnorderedElementsAre(a->UserAccountID, b->UserAccountID));
  // Runs while the store is still open, so the kept entries go too and later tests do not find
  // these accounts.
  resetWorkspaceAccountsForTesting();
  localdb::store().close();
}

using Devices = MutableTest;
using ::testing::HasSubstr;
using ::testing::Not;

// Takes one device through creation, changes and reads, then checks the error text of each call,
// which differ in whether they show a status code, a status line or neither.
TEST_F(Devices, DeviceLifecycleAndStatusTexts) {
  auto none = GetDevice(ctx, "user-1");
  // Two layers: the outer result says the call worked, the inner one whether the device exists. An
  // unknown device is therefore not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(platform.last()->rawPath, "/v1/users/user-1/devices/machine-1");
  ASSERT_TRUE(GetAllDevices(ctx, "user-1"));

  Device d{"ignored", 0, std::map<std::string, std::string>{{"ContributionGB", "5"}}};
  auto created = CreateDevice(ctx, "user-1", d);
  ASSERT_TRUE(created) << created.error().text();
  // The call overwrites the caller's device id with this machine's own, so "ignored" reaches
  // neither the request nor the caller afterwards.
  EXPECT_EQ(d.DeviceId, "machine-1");
  EXPECT_EQ(json::parse(platform.last()->body)["deviceId"], "machine-1");
  EXPECT_EQ(CreateDevice(ctx, "user-1", d).error().text(), "Error while creating user device :409");

  ASSERT_TRUE(IncreaseEffectiveContribution(ctx, "user-1", 1024));
  EXPECT_EQ(platform.last()->body, R"({"increaseEffectiveContributionSize":1024})");
  ASSERT_TRUE(UpdateDeviceSettings(ctx, "user-1", {{"a", "b"}}));
  EXPECT_EQ(platform.last()->body, R"({"settings":{"a":"b"}})");
  auto got = GetDevice(ctx, "user-1");
  ASSERT_TRUE(got && *got);
  // The device began at 0 and was increased by 1024. The settings change in between sent nothing
  // but settings, so it left the size alone.
  EXPECT_EQ((*got)->EffectiveContributionSize, 1024);
  Device change{"x", 7, std::map<std::string, std::string>{{"ContributionGB", "6"}}};
  auto updated = UpdateDevice(ctx, "user-1", change);
  ASSERT_TRUE(updated);
  // Unlike the increase, this call sends the size itself, so 7 replaces 1024. The id "x" is not
  // sent.
  EXPECT_EQ(platform.last()->body, R"({"effectiveContributionSize":7,"settings":{"ContributionGB":"6"}})");
  EXPECT_EQ(GetAllDevices(ctx, "user-1")->value().size(), 1u);

  platform.script("GET", "/v1/users/user-1/devices/machine-1", {.status = 500, .body = R"({"code":500,"message":"x"})"}, true);
  EXPECT_EQ(GetDevice(ctx, "user-1").error().text(), "Error while retrieving user device : 500 Internal Server Error");
  platform.clearScript();
  platform.script("PUT", "/v1/users/user-1/devices/machine-1", {.status = 404, .body = R"({"code":404,"message":"x"})"});
  EXPECT_EQ(UpdateDevice(ctx, "user-1", change).error().text(), "Error while updating user device : 404 Not Found");
  platform.script("PATCH", "/v1/users/user-1/devices/machine-1", {.status = 404, .body = R"({"code":404,"message":"x"})"});
  EXPECT_EQ(IncreaseEffectiveContribution(ctx, "user-1", 1).error().text(), "Unable to update effective contribution size");
  platform.script("PATCH", "/v1/users/user-1/devices/machine-1", {.status = 404, .body = R"({"code":404,"message":"x"})"});
  EXPECT_EQ(UpdateDeviceSettings(ctx, "user-1", {}).error().text(), "Unable to update settings of device");
}

// Checks a swarm key's hash by status alone, then fetches the swarm's configuration and the
// identity headers that go with that request.
TEST_F(Devices, SwarmKeyCheckAndConfiguration) {
  platform.setSwarm(json{{"ipfsbootstrapNodes", {"/ip4/1.2.3.4/tcp/1"}}, {"p2pbootstrapNodes", {"/ip4/5.6.7.8/tcp/2"}}},
                    "hash-ok");
  EXPECT_TRUE(*ValidateHashedSwarmKeyWithTargetedPlatform(ctx, "hash-ok"));
  EXPECT_EQ(ValidateHashedSwarmKeyWithTargetedPlatform(ctx, "other").error().text(),
            "HashedSwarmKey other with targeted Platform not available, received HTTP status code: 404");
  // A HEAD answer has no body, so the status is all the error can report; 404, 400 and other
  // refusals such as 401 get their own wording.
  platform.script("HEAD", "/v1/swarms/hash/h", {.status = 400});
  EXPECT_EQ(ValidateHashedSwarmKeyWithTargetedPlatform(ctx, "h").error().text(),
            "Invalid HashedSwarmKey h, received HTTP status code: 400");
  platform.script("HEAD", "/v1/swarms/hash/h", {.status = 401});
  EXPECT_EQ(ValidateHashedSwarmKeyWithTargetedPlatform(ctx, "h").error().text(),
            "unable to validate HashedSwarmkey h, received HTTP status code: 401");

  config::updateAgentConfig([](config::AgentConfigStruct& c) {
    c.DataPlaneNodeId = "ipfs-id";
    c.ControlPlaneNodeId = "p2p-id";
  });
  SetCurrentIdentity("user-9", "");
  SetUserJWT("user-token");
  // The identity has an empty token at this point, and the user's JWT does not take its place.
  EXPECT_FALSE(GetSwarmConfiguration(ctx));  // before any access token
  SetCurrentIdentity("user-9", "agent-token");
  ApplyAccessToken();
  // Set after the agent's token was applied, to show that a later user JWT does not displace it:
  // the Authorization header below still carries "agent-token".
  SetUserJWT("another-user-token");
  auto swarm = GetSwarmConfiguration(ctx);
  ASSERT_TRUE(swarm) << swarm.error().text();
  // The ipfs list becomes the data plane's bootstrap nodes and the p2p list the control plane's.
  // The node id headers follow the same pairing, so a swap would show in both places.
  EXPECT_EQ(swarm->dataPlaneBootstrap, std::vector<std::string>{"/ip4/1.2.3.4/tcp/1"});
  EXPECT_EQ(swarm->controlPlaneBootstrap, std::vector<std::string>{"/ip4/5.6.7.8/tcp/2"});
  EXPECT_EQ(swarm->swarmKey, "");
  auto req = *platform.last();
  EXPECT_EQ(req.header.value("Authorization"), "Bearer agent-token");
  EXPECT_EQ(req.header.value("X-Tolm-User-Id"), "user-9");
  EXPECT_EQ(req.header.value("X-Tolm-Ipfs-Publicid"), "ipfs-id");
  EXPECT_EQ(req.header.value("X-Tolm-P2p-Publicid"), "p2p-id");
  EXPECT_EQ(req.header.value("X-Tolm-Version"), std::string(env::AgentVersion));
  platform.script("GET", "/v1/swarms", {.status = 400, .body = R"({"code":400,"message":"bad version"})"});
  EXPECT_EQ(GetSwarmConfiguration(ctx).error().text(), "could not retrieve swarm - bad version");
}

// Covers send records first, then events, whose service accepts an array even when there is a
// single event.
TEST_F(Devices, SendRecordsAndEvents) {
  tolmplatformv1::TolmSendRecord send;
  send.EncryptedPayload = "p";
  send.FileName = "f";
  send.MId = "m";
  send.Size = 3;
  auto created = CreateTolmSendRecord(ctx, send);
  ASSERT_TRUE(created) << created.error().text();
  // The id was not set on the record sent, so it comes from the platform's answer and must be
  // present before it is used below.
  ASSERT_TRUE(created->SendItemID);
  EXPECT_TRUE(IsValidSendID(ctx, *created->SendItemID));
  EXPECT_FALSE(IsValidSendID(ctx, "unknown"));
  tolmplatformv1::UpdateTolmSendRecord change;
  change.FileName = "g";
  EXPECT_EQ(UpdateTolmSendRecord(ctx, *created->SendItemID, change)->FileName, "g");
  EXPECT_EQ(UpdateTolmSendRecord(ctx, "unknown", change).error().text(), "Platform UpdateTolmSendRecord response 404");
  platform.script("POST", "/v1/tolmSendRecord", {.status = 400, .body = R"({"code":400,"message":"x"})"});
  EXPECT_EQ(CreateTolmSendRecord(ctx, send).error().text(), "Platform CreateTolmSendRecord response 400");

  ASSERT_TRUE(LogEvent(ctx, json{{"a", 1}, {"b", "two"}, {"c", true}}));
  EXPECT_EQ(json::parse(events.last()->body), json::array({json{{"a", 1}, {"b", "two"}, {"c", true}}}));
  EXPECT_EQ(events.events().size(), 1u);
  // An encoded event goes out as written: its key order and number forms are kept.
  ASSERT_TRUE(LogEventJson(ctx, R"({"z": 1.50, "a": "x"})"));
  // Spaces between tokens are dropped, but "z" stays ahead of "a" and 1.50 keeps its zero. Parsing
  // into a json object and writing it again would sort the keys and give 1.5.
  EXPECT_EQ(events.last()->body, R"([{"z":1.50,"a":"x"}])");
  EXPECT_FALSE(LogEventJson(ctx, "{not json"));
  // Still two: the malformed event was refused before it reached the service.
  EXPECT_EQ(events.events().size(), 2u);
  // Even a 2xx status can be a failure here: 202 is reported as an error.
  events.script("POST", "/log", {.status = 202, .body = ""});
  EXPECT_EQ(LogEvent(ctx, json{{"a", 1}}).error().text(), "status code 202 received while logging event");
  // Stopped last, to get a failure with no status at all; no event call after this could succeed.
  events.stop();
  EXPECT_THAT(LogEvent(ctx, json{{"a", 1}}).error().text(), ::testing::StartsWith("log event failed with error "));
}

// An outside service that answers more than its answer can hold fails the call as an over-long
// answer does anywhere: the agent reads no more than the limit and does not take the call as done.
TEST_F(Devices, OverLongAnswersFailTheirCall) {
  base::testing::LogCapture logs;
  // The events service's answer has no schema: only the status counts, so 64 KiB is plenty.
  events.script("POST", "/log", {.status = 200, .contentType = "text/plain", .body = std::string(16 << 20, 'x')}, true);
  auto logged = LogEvent(ctx, json{{"type", "heartbeat"}});
  ASSERT_FALSE(logged);
  EXPECT_THAT(logged.error().text(), ::testing::StartsWith("log event failed with error "));
  EXPECT_THAT(logged.error().text(), HasSubstr("the answer is longer than 65536 bytes"));
  // An answer that was cut off must not leave a success line in the log, whatever its 200 status
  // says.
  EXPECT_THAT(logs.text(), Not(HasSubstr("Event logged.")));
  events.clearScript();
  // Exactly 65536 bytes, the limit itself, is still accepted, so the bound is inclusive.
  events.script("POST", "/log", {.status = 200, .contentType = "text/plain", .body = std::string(64 << 10, 'x')});
  EXPECT_TRUE(LogEvent(ctx, json{{"type", "heartbeat"}}));

  // The device settings and the contribution report: records of a few members.
  platform.script("PATCH", "/v1/users/user-1/devices/machine-1",
                  {.status = 200, .body = R"({"deviceId":"machine-1","effectiveContributionSize":0,"settings":{"a":")" +
                                          std::string(1 << 20, 'a') + R"("}})"},
                  true);
  auto settings = UpdateDeviceSettings(ctx, "user-1", {{"a", "b"}});
  ASSERT_FALSE(settings);
  // The answer is well-formed JSON with a 1 MiB setting, so its size is the reason for the
  // failure, not its syntax.
  EXPECT_TRUE(settings.error().is(http::ErrResponseTooLarge)) << settings.error().text();
  platform.clearScript();
  // Leading spaces are legal in JSON, so this would parse as an empty object; the call has to fail
  // on length alone.
  platform.script("POST", "/v1/nodeAccountContribution", {.status = 201, .body = std::string(1 << 20, ' ') + "{}"}, true);
  auto report = PlatformClient()->CreateNodeAccountContributionWithResponse(ctx, {}, {});
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().is(http::ErrResponseTooLarge)) << report.error().text();
  platform.clearScript();
}

}  // namespace
}  // namespace tolm::mutablelayer
