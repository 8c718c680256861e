// The workspace, volume, trash, send and password routes through the router, the validator and
// the binders, against the platform fake and without planes: every answer that a route gives
// before it needs a block, and the state the workspace routes change.
#include "src/api/handlers/user_data_routes_fixture_test.h"

#include "src/contentnode/contribution/space.h"
#include "src/mutable/accounts.h"
#include "src/mutable/devices.h"
#include "src/mutablev2/state.h"

namespace tolm::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kMasterKeyHex(64, 'c');
const std::vector<uint8_t> kMasterKey(32, 0xcc);

class NamespaceRoutes : public UserDataRoutes {
 protected:
  void SetUp() override {
    UserDataRoutes::SetUp();
    resetCurrentWorkspaceForTesting();
    contribute::setContributedSpaceForTesting(7, 8);
  }
  void TearDown() override {
    resetCurrentWorkspaceForTesting();
    contribute::setContributedSpaceForTesting(0, 0);
    UserDataRoutes::TearDown();
  }
  // A profile of `user` whose workspace is `workspace`, under kMasterKey with kReadKey.
  void putProfile(const std::string& user, const std::string& workspace) {
    ASSERT_TRUE(mutablelayer::CreateUserProfile(base::Context::background(), user, kReadKey, workspace, kMasterKey));
  }
  void putDevice(const std::string& user, const std::map<std::string, std::string>& settings, int64_t effective) {
    mutablelayer::Device d;
    d.EffectiveContributionSize = effective;
    d.Settings = settings;
    ASSERT_TRUE(mutablelayer::CreateDevice(base::Context::background(), user, d));
  }
  const std::vector<std::pair<std::string, std::string>> key = {{"X-Tolm-Read-Key", kReadKeyHex}};
};

TEST_F(NamespaceRoutes, GatedRoutesRefuseOutsideTheReadyStates) {
  monitoring::SetStorageStatus(monitoring::STARTING);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Tolm-Read-Key", "not hex"}, {"X-Tolm-User-ID", "u1"}, {"X-Tolm-User-Key", kMasterKeyHex}};
  struct Route {
    std::string method, target, body;
  };
  const Route routes[] = {
      {"GET", "/workspaces", ""},
      {"POST", "/workspaces", R"({"user_key":"cc"})"},
      {"GET", "/workspaces/ws-1", ""},
      {"GET", "/volumes/v-1", ""},
      {"GET", "/trash/t-1", ""},
      {"POST", "/trash/t-1", R"({"mid":"a","parentMid":"p","path":"/a","volumeMid":"v"})"},
      {"POST", "/untrash", R"({"mid":"a","trashMid":"t-1"})"},
      {"DELETE", "/trash/t-1", ""},
      {"DELETE", "/trash/t-1/a", ""},
      // The gate comes before the read key, even a malformed one.
      {"POST", "/tolmsend", R"({"derivedKey":"AAAA","mid":"f","zeroKnowledgeEncryption":false})"},
      {"PUT", "/tolmsend/s-1", R"({"derivedKey":"AAAA","mid":"f","zeroKnowledgeEncryption":false})"},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + " " + r.target);
    Answer a = call(r.method, r.target, r.body, headers);
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_EQ(a.message(), "agent is not in a valid mode - STARTING");
  }
  // The password route has no gate: it reaches its body.
  Answer password = call("PUT", "/userprofile/password", R"({"oldPassword":"aa"})", headers);
  EXPECT_EQ(password.status, 400);
  EXPECT_EQ(password.message(),
            "Error when attempting to update the master password, check the logs - error : newPassword is not provided");
}

TEST_F(NamespaceRoutes, WorkspaceReadsAndCreation) {
  const std::vector<std::pair<std::string, std::string>> user = {{"X-Tolm-User-ID", "u1"}};
  const std::string readPrefix = "Error when attempting to retrieve workspaces, check agent logs error : ";
  const std::string createPrefix = "PostWorkspaces : Error when attempting to create a new workspace, check agent logs error ";
  struct Case {
    std::string method, target, body;
    int status;
    std::string message;  // prefix
  };
  const Case refusals[] = {
      {"GET", "/workspaces", "[oops", 400, readPrefix},
      {"GET", "/workspaces", R"({"user_key":"zz"})", 400,
       "Error when attempting to decode the password, check agent logs error : "},
      {"GET", "/workspaces", "", 404, "Could not retrieve the workspace for user id  u1"},
      {"POST", "/workspaces", "", 400, createPrefix},
      {"POST", "/workspaces", R"({"user_key":"zz"})", 400, createPrefix + "invalid hexadecimal character"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.method + " " + c.body);
    Answer a = call(c.method, c.target, c.body, user);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_THAT(a.message(), StartsWith(c.message));
  }

  putProfile("u1", "ws-1");
  // A profile without a device record (the platform answers 404): no failure, nothing changes.
  Answer noDevice = call("GET", "/workspaces", "", user);
  EXPECT_EQ(noDevice.status, 200) << "a missing device record is no failure: " << noDevice.body;
  EXPECT_EQ(contribute::ClaimedContributedSpace(), 7u);
  EXPECT_EQ(contribute::EffectiveContributedSpace(), 8);

  // Without a key: the workspace, no read key. With it: the read key, and the device's figures.
  putDevice("u1", {{"ContributionGB", "1.5"}}, 123);
  Answer bare = call("GET", "/workspaces", "", user);
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(bare.body, R"({"read_key":"","workspace_mid":"ws-1"})" "\n");
  Answer keyed = call("GET", "/workspaces", nlohmann::json{{"user_key", kMasterKeyHex}}.dump(), user);
  ASSERT_EQ(keyed.status, 200) << keyed.body;
  EXPECT_EQ(keyed.json()["read_key"], kReadKeyHex);
  EXPECT_EQ(contribute::ClaimedContributedSpace(), 1610612736u);
  EXPECT_EQ(contribute::EffectiveContributedSpace(), 123);

  // A user who has a workspace: HTTP 400 carrying the code 409.
  Answer again = call("POST", "/workspaces", nlohmann::json{{"user_key", kMasterKeyHex}}.dump(), user);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["code"], 409);
  EXPECT_EQ(again.message(), "There is already a workspace for user id :u1");
  // Any other failure (here: no content node to place the new DAGs on) carries 400.
  Answer failed = call("POST", "/workspaces", nlohmann::json{{"user_key", kMasterKeyHex}}.dump(), {{"X-Tolm-User-ID", "u2"}});
  EXPECT_EQ(failed.status, 400) << failed.body;
  EXPECT_EQ(failed.json()["code"], 400);
}

TEST_F(NamespaceRoutes, OpeningAWorkspace) {
  putProfile("u1", "ws-1");
  const std::vector<std::pair<std::string, std::string>> headers = {{"X-Tolm-User-ID", "u1"},
                                                                    {"X-Tolm-User-Key", kMasterKeyHex}};
  const std::string prefix = "Error when attempting to retrieve workspaces, check agent logs error :";
  struct Case {
    std::string target, body, userKey;
    int status;
    std::string message;  // prefix
  };
  const Case cases[] = {
      {"/workspaces/ws-1", "{oops", kMasterKeyHex, 400, prefix + "[json.exception.parse_error"},
      {"/workspaces/ws-1", "", "xyz", 400, prefix + "invalid hexadecimal character"},
      {"/workspaces/ws-other", "", kMasterKeyHex, 403, prefix},
      // The profile's own workspace, whose DAG no content node can give.
      {"/workspaces/ws-1", "", kMasterKeyHex, 404, prefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    Answer a = call("GET", c.target, c.body, {{"X-Tolm-User-ID", "u1"}, {"X-Tolm-User-Key", c.userKey}});
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_THAT(a.message(), StartsWith(c.message));
  }
  Answer unknown = call("GET", "/workspaces/ws-1", "", {{"X-Tolm-User-ID", "nobody"}, {"X-Tolm-User-Key", kMasterKeyHex}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.message(), prefix + "Could not retrieve the workspace for user id  nobody");
  const CurrentWorkspace none = currentWorkspace();
  EXPECT_EQ(none.readKeyHex + none.volumeMid + none.trashMid, "") << "a failed open set the current workspace";
}

TEST(CurrentWorkspaceValues, FollowANewReadKeyOnly) {
  resetCurrentWorkspaceForTesting();
  EXPECT_TRUE(adoptCurrentWorkspace({"k1", "v1", "t1"}));
  EXPECT_FALSE(adoptCurrentWorkspace({"k1", "v2", "t2"})) << "the same read key replaced the workspace";
  EXPECT_EQ(currentWorkspace().volumeMid, "v1");
  EXPECT_TRUE(adoptCurrentWorkspace({"k2", "v3", "t3"}));
  const CurrentWorkspace now = currentWorkspace();
  EXPECT_EQ(now.readKeyHex + now.volumeMid + now.trashMid, "k2v3t3");
  resetCurrentWorkspaceForTesting();
}

TEST(VolumeAnswer, ChildrenTimesAndSize) {
  fsnamespace::VolumeDescriptor empty{.Mid = "v1", .Name = "Default Volume", .Size = -5, .Content = {}};
  EXPECT_EQ(VolumeDescriptorToApiVolume(empty),
            R"({"children":null,"name":"Default Volume","size":0,"version":0,"volumeMID":"v1"})");
  fsnamespace::VolumeDescriptor full{.Mid = "v1", .Name = "n", .Size = 30, .Content = {
      {.Mid = "d", .Name = "dir", .Size = 0, .Type = "Directory", .CreatedAt = 1, .UpdatedAt = 2},
      {.Mid = "f", .Name = "f.bin", .Size = 30, .Type = "File", .CreatedAt = 3, .UpdatedAt = 4}}};
  EXPECT_EQ(VolumeDescriptorToApiVolume(full),
            R"({"children":[{"createdAt":1,"kind":"directory","mid":"d","name":"dir","size":0,"updatedAt":2},)"
            R"({"createdAt":3,"kind":"file","mid":"f","name":"f.bin","size":30,"updatedAt":4}],)"
            R"("name":"n","size":30,"version":0,"volumeMID":"v1"})");
}

TEST_F(NamespaceRoutes, VolumeAndTrashRefusals) {
  putRecord("trash-1", "TRASH");
  struct Case {
    std::string method, target, body;
    int status;
    std::string message;  // prefix
  };
  const Case cases[] = {
      {"GET", "/volumes/v-1", "", 400, "Could not get Volume with id v-1 error : "},
      {"GET", "/trash/nobody", "", 500, "Unable to List directory "},
      {"POST", "/trash/trash-1", R"({"mid":"a","parentMid":"p","volumeMid":"v"})", 400, "path is not provided"},
      {"POST", "/trash/trash-1", R"({"mid":"a","parentMid":"p","path":"/a","volumeMid":"v"})", 500, "Unable to trash item :"},
      {"POST", "/untrash", R"({"mid":"a"})", 400, "trashMid is not provided"},
      {"POST", "/untrash", R"({"mid":"a","trashMid":"trash-1"})", 500, "Unable to create directory :"},
      {"DELETE", "/trash/trash-1", "", 500, "Could not empty the Trash "},
      {"DELETE", "/trash/trash-1/a", "", 500, "Could not remove item from Trash "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Answer a = call(c.method, c.target, c.body, key);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_THAT(a.message(), StartsWith(c.message));
    EXPECT_FALSE(fsnamespace::isMIDLocked("trash-1")) << "a lock was kept";
    EXPECT_FALSE(fsnamespace::isMIDLocked("p")) << "a lock was kept";
  }
  Answer badKey = call("GET", "/trash/trash-1", "", {{"X-Tolm-Read-Key", "zz"}});
  EXPECT_EQ(badKey.status, 400);
  EXPECT_THAT(badKey.message(), StartsWith("Error decoding readKey :zz "));

  // Moving into a trash that another request holds is refused at once, naming the held id; the
  // lock of the other request is left alone.
  ASSERT_TRUE(fsnamespace::AddMIDLock("p"));
  Answer held = call("POST", "/trash/trash-1", R"({"mid":"a","parentMid":"p","path":"/a","volumeMid":"v"})", key);
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.message(), "MID p is already locked, please retry later");
  EXPECT_TRUE(fsnamespace::isMIDLocked("p"));
  EXPECT_FALSE(fsnamespace::isMIDLocked("trash-1"));
}

TEST_F(NamespaceRoutes, TrashWaitsForItsLockThenRefuses) {
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  ASSERT_TRUE(fsnamespace::AddMIDLock("trash-1"));
  for (const auto& [method, target, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/untrash", R"({"mid":"a","trashMid":"trash-1"})"}, {"DELETE", "/trash/trash-1", ""}}) {
    SCOPED_TRACE(method + " " + target);
    auto answer = std::async(std::launch::async, [&] { return call(method, target, body, key); });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (answer.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      if (clock.sleepers() > 0) clock.advance(300ms);
    }
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready) << "the route did not give up";
    Answer a = answer.get();
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(a.message(), "Failed to acquire the lock, please retry later");
    EXPECT_TRUE(fsnamespace::isMIDLocked("trash-1"));
  }
}

TEST_F(NamespaceRoutes, SendAndPasswordAnswers) {
  putRecord("file-1", "FILE");
  const std::vector<std::pair<std::string, std::string>> headers = {{"X-Tolm-Read-Key", kReadKeyHex},
                                                                    {"X-Tolm-User-ID", "u1"}};
  auto sendBody = [](const std::string& mid, const std::string& key = "AAAA") {
    return nlohmann::json{{"derivedKey", key}, {"mid", mid}, {"zeroKnowledgeEncryption", false}}.dump();
  };
  struct Case {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string message;  // prefix
  };
  const Case cases[] = {
      {"POST", "/tolmsend", sendBody("file-1"), {{"X-Tolm-Read-Key", "xy"}, {"X-Tolm-User-ID", "u1"}}, 400,
       "Error decoding readKey :xy "},
      {"POST", "/tolmsend", sendBody(""), headers, 400, "mid should be provided"},
      {"PUT", "/tolmsend/s-1", sendBody(""), headers, 400, "mid should be provided"},
      // The file's DAG cannot be read without a content node: the operation's own error.
      {"POST", "/tolmsend", sendBody("file-1"), headers, 400, ""},
      {"PUT", "/tolmsend/s-1", sendBody("nobody"), headers, 400, "unable to get Mutable record for mid nobody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Answer a = call(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_THAT(a.message(), StartsWith(c.message));
  }

  // The master password: a wrong old one fails with the prefix, the right one re-keys the profile
  // (whose workspace id is hexadecimal, as every MID).
  putProfile("u1", "0123abcd");
  const std::string prefix = "Error when attempting to update the master password, check the logs - error : ";
  const std::string newKeyHex(64, 'd');
  Answer wrong = call("PUT", "/userprofile/password",
                      nlohmann::json{{"oldPassword", std::string(64, 'e')}, {"newPassword", newKeyHex}}.dump(), headers);
  EXPECT_EQ(wrong.status, 500);
  EXPECT_THAT(wrong.message(), StartsWith(prefix));
  Answer changed = call("PUT", "/userprofile/password",
                        nlohmann::json{{"oldPassword", kMasterKeyHex}, {"newPassword", newKeyHex}}.dump(), headers);
  EXPECT_EQ(changed.status, 204) << changed.body;
  EXPECT_EQ(changed.body, "");
  auto reread = mutablelayer::GetUserProfile(base::Context::background(), "u1", std::vector<uint8_t>(32, 0xdd));
  ASSERT_TRUE(reread.profile) << (reread.error ? reread.error->text() : "");
  EXPECT_EQ(reread.profile->ReadKey, kReadKeyHex);
}

// A new token on a workspace request rebuilds the platform API v2 client once; the same token
// again, or the token of a route that hands it only to the mutable layer, keeps it.
TEST_F(NamespaceRoutes, WorkspaceTokenRebuildsTheV2ClientOnce) {
  mutablev2::InitPlatformV2(mutablev2::Settings{"http://127.0.0.1:1"});
  installApiHooks({.setUserJWTV2 = mutablev2::SetUserJWTV2, .logFileDownloaded = nullptr});
  const auto initial = mutablev2::PlatformV2Client();
  ASSERT_TRUE(initial);
  auto open = [&](const std::string& token) {
    return call("GET", "/workspaces/ws-1", "",
                {{"X-Tolm-User-ID", "u1"}, {"X-Tolm-User-Key", kMasterKeyHex}, {"Authorization", "Bearer " + token}});
  };
  (void)open(userToken("auth0|a"));
  const auto rebuilt = mutablev2::PlatformV2Client();
  EXPECT_NE(rebuilt, initial) << "the new token did not rebuild the client";
  EXPECT_EQ(mutablev2::CurrentUserJWTV2(), userToken("auth0|a"));
  (void)open(userToken("auth0|a"));
  (void)call("POST", "/workspaces", R"({"user_key":"zz"})",
             {{"X-Tolm-User-ID", "u1"}, {"Authorization", "Bearer " + userToken("auth0|a")}});
  EXPECT_EQ(mutablev2::PlatformV2Client(), rebuilt) << "the same token rebuilt the client";
  (void)call("GET", "/workspaces", "", {{"X-Tolm-User-ID", "u1"}, {"Authorization", "Bearer " + userToken("auth0|b")}});
  EXPECT_EQ(mutablev2::PlatformV2Client(), rebuilt) << "GET /workspaces reached the v2 client";
  EXPECT_EQ(mutablelayer::CurrentUserJWT(), userToken("auth0|b"));
  (void)call("POST", "/workspaces", R"({"user_key":"zz"})",
             {{"X-Tolm-User-ID", "u1"}, {"Authorization", "Bearer " + userToken("auth0|c")}});
  EXPECT_NE(mutablev2::PlatformV2Client(), rebuilt);
  EXPECT_EQ(mutablev2::CurrentUserJWTV2(), userToken("auth0|c"));
}

// Another user's request (over TCP) acts with its own token and account: its platform calls carry
// its token, the account its new profile names stays with it, and the node's token and account
// stay the local application's, which the node's own calls go on carrying.
TEST_F(NamespaceRoutes, RequestsOverTcpKeepTheirTokenAndAccountToThemselves) {
  const std::string local = userToken("auth0|local");
  const std::string remote = userToken("auth0|remote");
  // Two users with a bare profile (an account, no workspace yet).
  const base::Context bg = base::Context::background();
  ASSERT_TRUE(mutablelayer::CreateBareUserProfile(bg, "u-remote"));
  ASSERT_TRUE(mutablelayer::CreateBareUserProfile(bg, "u-local"));
  auto accountOf = [&](const std::string& user) {
    return platform.userProfile(user).value_or(nlohmann::ordered_json::object()).value("userAccountID", "");
  };
  const std::string localAccount = accountOf("u-local");
  ASSERT_FALSE(accountOf("u-remote").empty());
  ASSERT_FALSE(localAccount.empty());
  (void)call("GET", "/volumes/v-local", "", {{"X-Tolm-Read-Key", kReadKeyHex}, {"Authorization", "Bearer " + local}});
  ASSERT_EQ(mutablelayer::CurrentUserJWT(), local);
  mutablelayer::SetCurrentUserAccountID("node-account");
  platform.clearReceived();

  (void)call("GET", "/volumes/v-remote", "", {{"X-Tolm-Read-Key", kReadKeyHex}, {"Authorization", "Bearer " + remote}},
             false);
  // The creation reads the user's profile (learning its account), then fails for want of a
  // content node, as above.
  Answer made = call("POST", "/workspaces", nlohmann::json{{"user_key", kMasterKeyHex}}.dump(),
                     {{"X-Tolm-User-ID", "u-remote"}, {"Authorization", "Bearer " + remote}}, false);
  EXPECT_EQ(made.status, 400) << made.body;
  const auto received = platform.received();
  ASSERT_FALSE(received.empty());
  for (const auto& r : received) EXPECT_EQ(r.header.value("Authorization"), "Bearer " + remote) << r.method << " " << r.target;
  EXPECT_EQ(mutablelayer::CurrentUserJWT(), local);
  EXPECT_EQ(mutablelayer::CurrentUserAccountID(), "node-account");

  // A request of the local application without a token goes out as the node: with its token.
  platform.clearReceived();
  (void)call("GET", "/volumes/v-node", "", {{"X-Tolm-Read-Key", kReadKeyHex}});
  ASSERT_FALSE(platform.received().empty());
  EXPECT_EQ(platform.received().back().header.value("Authorization"), "Bearer " + local);
  // The same creation by the local application makes that account the node's, as before.
  Answer localMade = call("POST", "/workspaces", nlohmann::json{{"user_key", kMasterKeyHex}}.dump(),
                          {{"X-Tolm-User-ID", "u-local"}, {"Authorization", "Bearer " + local}});
  EXPECT_EQ(localMade.status, 400) << localMade.body;
  EXPECT_EQ(mutablelayer::CurrentUserAccountID(), localAccount);
}

}  // namespace
}  // namespace tolm::api
