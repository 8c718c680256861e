/*
 * Tests creating, opening and migrating workspaces against the fixture's platform. The older
 * workspaces are written block by block at a chosen version, then opened through GetFullWorkspace
 * or handed to the migration directly. Results are checked in what the call returns and in what
 * the platform holds afterwards: the DAG read back by MID, the profile, and the list of accounting
 * changes. clearReceived is called before the action under test, so that list leaves out the
 * setup.
 */
#include "src/namespace/workspace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "src/bytes/hashcid.h"
#include "src/mutable/state.h"
#include "src/namespace/trash_fixture_test.h"
#include "src/namespace/workspace_lock.h"

namespace tolm::fsnamespace {
namespace {

using tolmtypes::MidDesc;
using ::testing::HasSubstr;

// Adds a master key for the profiles and helpers that write a workspace as an older agent left it.
// Those workspaces are sealed under the fixture's readKey, while CreateNewWorkspace returns a read
// key of its own in the descriptor.
class Workspaces : public testing::TrashTest {
 protected:
  const std::vector<uint8_t> masterKey = std::vector<uint8_t>(32, 0x33);

  tolmtypes::TolmWorkspaceDag workspaceDag(const std::string& mid, const std::vector<uint8_t>& key) {
    auto dag = transfer::GetWorkspaceDagFromMid(ctx, mid, key);
    EXPECT_TRUE(dag) << dag.error().text();
    // EXPECT_TRUE does not end the helper, so a failed read yields an empty DAG and the test's own
    // comparisons still run.
    return dag.value_or(tolmtypes::TolmWorkspaceDag{});
  }
  // A workspace written by an older agent: its DAG of `version` (placed) and its record.
  std::string olderWorkspace(int64_t version, const std::vector<MidDesc>& volumes, const MidDesc& trash = {}) {
    // With the default `trash` the entry is written empty, which is how the version 1 workspace is
    // made.
    auto stored = transfer::AddWorkspaceDag(ctx, "Workspace", version, volumes, trash.Mid, trash.Version, trash.Size,
                                            trash.Type, trash.Name);
    EXPECT_TRUE(stored) << stored.error().text();
    place(stored->cid);
    // A fresh MID for each call lets a test that loops start every round from a workspace not yet
    // migrated.
    const mutablelayer::Workspace w{mutablelayer::GenerateNewMid(ctx), stored->cid, crypto::hexEncode(stored->key)};
    EXPECT_TRUE(mutablelayer::CreateWorkspace(ctx, w, readKey));
    return w.Mid;
  }
  // The read key is the one olderWorkspace seals with, given as hex because a profile carries it
  // as text. The account id reappears in the refusal text that OpeningRefusals expects.
  mutablelayer::UserProfile profileOf(const std::string& workspaceMid) {
    mutablelayer::UserProfile p;
    p.Mid = workspaceMid;
    p.ReadKey = crypto::hexEncode(readKey);
    p.UserAccountID = "account-1";
    return p;
  }
};

// Follows one creation through all it leaves behind: descriptor, workspace DAG, volume and trash,
// profile and log. It then checks that a second creation is refused and that the stored profile
// opens the workspace.
TEST_F(Workspaces, ANewUserGetsAVolumeATrashAVersion4DagAndAProfile) {
  platform.clearReceived();
  NewWorkspace made = CreateNewWorkspace(ctx, "user-1", masterKey, "Default Volume");
  ASSERT_FALSE(made.error) << made.error->text();
  EXPECT_FALSE(made.alreadyExists);
  ASSERT_TRUE(made.profile);
  const WorkspaceDescriptor& d = made.descriptor;
  EXPECT_EQ(made.profile->Mid, d.Mid);
  EXPECT_EQ(made.profile->ReadKey, d.ReadKey);
  ASSERT_EQ(d.Volumes.size(), 1u);
  EXPECT_EQ(d.Volumes[0].Name, "Default Volume");
  EXPECT_EQ(d.Volumes[0].Size, 0);
  EXPECT_TRUE(d.Volumes[0].Content.empty());
  EXPECT_FALSE(d.Trash.Mid.empty());

  // The DAG, read back with the read key the descriptor gives.
  auto key = crypto::hexDecode(d.ReadKey);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 32u);
  const auto dag = workspaceDag(d.Mid, *key);
  EXPECT_EQ(dag.Version, 4);
  // The fields are MID, version, size, type and name. Both entries carry version 1, although the
  // volume's own DAG starts at 0 and the trash's at 1, as checked below.
  EXPECT_EQ(dag.Volumes, (std::vector<MidDesc>{{d.Volumes[0].Mid, 1, 0, "Volume", "Default Volume"}}));
  EXPECT_EQ(dag.Trash, (MidDesc{d.Trash.Mid, 1, 0, "Trash", ""}));
  auto volume = transfer::GetVolumeDagFromMid(ctx, d.Volumes[0].Mid, *key);
  ASSERT_TRUE(volume) << volume.error().text();
  EXPECT_EQ(volume->Version, 0);
  EXPECT_TRUE(volume->Content.empty());
  auto trash = transfer::GetTrashDagFromMid(ctx, d.Trash.Mid, *key);
  ASSERT_TRUE(trash) << trash.error().text();
  EXPECT_EQ(trash->Version, 1);
  auto volumeRecord = mutablelayer::GetVolume(ctx, d.Volumes[0].Mid, *key);
  ASSERT_TRUE(volumeRecord);
  EXPECT_EQ(volumeRecord->DedupKey.size(), 64u);

  // The profile decrypts under the master key to the same workspace and read key.
  auto stored = mutablelayer::GetUserProfile(ctx, "user-1", masterKey);
  ASSERT_FALSE(stored.error) << stored.error->text();
  EXPECT_EQ(stored.profile->Mid, d.Mid);
  EXPECT_EQ(stored.profile->ReadKey, d.ReadKey);
  EXPECT_THAT(logs.text(), HasSubstr("Created new workspace with MID : " + d.Mid + " and CID: "));
  // The creation line with MID and CID must be in the log, but the read key must appear nowhere in
  // it.
  EXPECT_EQ(logs.text().find(d.ReadKey), std::string::npos);

  // A second creation is refused with the existing profile.
  NewWorkspace again = CreateNewWorkspace(ctx, "user-1", masterKey, "Other");
  // A refusal sets the error and still returns the profile, so callers tell it from a failure by
  // `alreadyExists`.
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->text(), "There is already a workspace for user id :user-1");
  EXPECT_TRUE(again.alreadyExists);
  ASSERT_TRUE(again.profile);
  EXPECT_EQ(again.profile->Mid, d.Mid);

  // And it opens as created.
  OpenedWorkspace opened = GetFullWorkspace(ctx, *stored.profile, d.Mid);
  ASSERT_FALSE(opened.error) << opened.error->text();
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(opened.descriptor.Trash.Mid, d.Trash.Mid);
  ASSERT_EQ(opened.descriptor.Volumes.size(), 1u);
  EXPECT_EQ(opened.descriptor.Volumes[0].Name, "Default Volume");
}

TEST_F(Workspaces, ABareProfileIsUpdatedAndItsAccountingOpenedWithZero) {
  tolmplatformv1::UserProfile bare;
  bare.UserId = "user-2";
  bare.UserAccountID = "account-2";
  // The profile is written straight through the platform client, with an account id but no
  // workspace, so creation has to update it instead of making a new one.
  auto created = mutablelayer::PlatformClient()->CreateUserProfileWithResponse(ctx, {}, bare);
  ASSERT_TRUE(created && created->StatusCode() == 201);
  platform.clearReceived();
  NewWorkspace made = CreateNewWorkspace(ctx, "user-2", masterKey, "Photos");
  ASSERT_FALSE(made.error) << made.error->text();
  ASSERT_TRUE(made.profile);
  EXPECT_EQ(made.profile->UserAccountID, "account-2");
  // A list holding a single 0 means the accounting was changed exactly once, by nothing; an empty
  // list would mean it was never opened.
  EXPECT_EQ(accountingChanges(), (std::vector<int64_t>{0}));
  auto stored = mutablelayer::GetUserProfile(ctx, "user-2", masterKey);
  ASSERT_FALSE(stored.error) << stored.error->text();
  EXPECT_EQ(stored.profile->Mid, made.descriptor.Mid);
  EXPECT_EQ(stored.profile->ReadKey, made.descriptor.ReadKey);
}

TEST_F(Workspaces, OpeningRefusals) {
  const std::string volume = makeVolume();
  // Already at version 4, so no migration step runs and the answers come from the opening's own
  // checks.
  const std::string ws = olderWorkspace(4, {{volume, 1, 0, "Volume", "V"}}, {makeTrash(), 1, 0, "Trash", ""});
  struct Case {
    std::string name;
    mutablelayer::UserProfile profile;
    std::string mid;
    int status;
    std::string error;
  };
  auto unreadable = profileOf(ws);
  unreadable.ReadKey = "zz";
  // The last profile names "feed" and "feed" is requested, so it passes the ownership check and
  // fails at reading the DAG. An empty expected text means that the message is not compared.
  const Case cases[] = {
      {"not the profile's", profileOf(ws), "another", 403,
       "The provided workspace does not match user Account ID :account-1"},
      {"read key not hex", unreadable, ws, 403, ""},
      {"no such workspace", profileOf("feed"), "feed", 404, "could not retrieve the workspace from tolm storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedWorkspace opened = GetFullWorkspace(ctx, c.profile, c.mid);
    ASSERT_TRUE(opened.error);
    EXPECT_EQ(opened.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(opened.error->text(), c.error);
    }
  }
  // A negative volume size shows as 0.
  auto r = platform.record(volume);
  (*r)["size"] = -5;
  platform.putRecord(*r);
  // The changed size is in the volume's record; its entry in the DAG still says 0.
  OpenedWorkspace opened = GetFullWorkspace(ctx, profileOf(ws), ws);
  ASSERT_FALSE(opened.error) << opened.error->text();
  EXPECT_EQ(opened.descriptor.Volumes[0].Size, 0);
}

// One opening has to run all three steps, from 1 through 2 and 3 to 4.
TEST_F(Workspaces, AVersion1WorkspaceIsBroughtUpTo4) {
  const std::string file = makeFile("a.txt", 321);
  // The volume's entry for the file is made with 1 and the file itself with 321, and the
  // descriptor below must show 321.
  const std::string volume = makeVolume("V", {fileEntry(file, "a.txt", 1)}, 321);
  const std::string ws = olderWorkspace(1, {{volume, 1, 0, "Volume", "V"}});
  platform.clearReceived();
  OpenedWorkspace opened = GetFullWorkspace(ctx, profileOf(ws), ws);
  ASSERT_FALSE(opened.error) << opened.error->text();
  EXPECT_EQ(opened.status, 200);
  const auto dag = workspaceDag(ws, readKey);
  EXPECT_EQ(dag.Version, 4);
  EXPECT_FALSE(dag.Trash.Mid.empty());
  EXPECT_EQ(dag.Trash.Type, "Trash");
  EXPECT_EQ(opened.descriptor.Trash.Mid, dag.Trash.Mid);
  // The DAG entry spells the type "Trash", the record "TRASH".
  EXPECT_EQ(recordOf(dag.Trash.Mid).Type, "TRASH");
  EXPECT_EQ(accountingChanges(), (std::vector<int64_t>{321}));
  ASSERT_EQ(opened.descriptor.Volumes.size(), 1u);
  EXPECT_EQ(opened.descriptor.Volumes[0].Size, 321);
  ASSERT_EQ(opened.descriptor.Volumes[0].Content.size(), 1u);
  EXPECT_EQ(opened.descriptor.Volumes[0].Content[0],
            (ContentDescriptor{file, "a.txt", 321, "File", 0, 0}));
  const std::string text = logs.text();
  EXPECT_THAT(text, HasSubstr("Starting workspace upgrade"));
  EXPECT_THAT(text, HasSubstr("Workspace upgraded to version 3"));
  EXPECT_THAT(text, HasSubstr("volume size: 321"));

  // Opened again: nothing left to migrate.
  platform.clearReceived();
  // A second opening finds version 4, so the 321 bytes are not added again.
  ASSERT_FALSE(GetFullWorkspace(ctx, profileOf(ws), ws).error);
  EXPECT_TRUE(accountingChanges().empty());
  EXPECT_EQ(workspaceDag(ws, readKey).Version, 4);
}

TEST_F(Workspaces, AVersion2WorkspaceStaysAt2WhenItsTrashCannotBeWrittenBack) {
  const std::string volume = makeVolume("V", {}, 50);
  const std::string trash = makeTrash();
  const std::string ws = olderWorkspace(2, {{volume, 1, 0, "Volume", "V"}}, {trash, 1, 0, "Trash", ""});
  // One conflict on the trash record makes forceWorkspaceUpgrade fail after it has stored the
  // version 3 block and written the volume back, but before the workspace record is replaced. The
  // stored DAG therefore still reads as version 2.
  platform.injectConflict(trash, 1);
  platform.clearReceived();
  OpenedWorkspace opened = GetFullWorkspace(ctx, profileOf(ws), ws);
  ASSERT_FALSE(opened.error) << opened.error->text();
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(workspaceDag(ws, readKey).Version, 2);
  EXPECT_THAT(logs.text(), HasSubstr("Unable to update the Trash : hashcid conflict"));
  EXPECT_THAT(logs.text(), HasSubstr("Workspace upgrade to version 3 failed - staying on v2 for now"));
  EXPECT_TRUE(accountingChanges().empty());

  // The next opening completes it.
  ASSERT_FALSE(GetFullWorkspace(ctx, profileOf(ws), ws).error);
  EXPECT_EQ(workspaceDag(ws, readKey).Version, 4);
  // The received changes were not cleared between the two openings, so a single 50 shows that the
  // failed one added nothing.
  EXPECT_EQ(accountingChanges(), (std::vector<int64_t>{50}));
}

// Covers the guards around `dag.Volumes.front()` in both later steps, which would be undefined on
// an empty list.
TEST_F(Workspaces, AWorkspaceWithoutVolumesStillReaches4AndCountsNothing) {
  const std::string ws = olderWorkspace(2, {}, {makeTrash(), 1, 0, "Trash", ""});
  platform.clearReceived();
  auto migrated = MigrateWorkspaceDAGIfNeeded(ctx, ws, readKey, "account-1", workspaceDag(ws, readKey));
  ASSERT_TRUE(migrated) << migrated.error().text();
  EXPECT_EQ(migrated->Version, 4);
  EXPECT_EQ(workspaceDag(ws, readKey).Version, 4);
  // Empty, not a single 0: without a volume the accounting is not called at all.
  EXPECT_TRUE(accountingChanges().empty());
}

TEST_F(Workspaces, AContributorsBareProfileGetsItsWorkspaceAndKeepsItsIds) {
  // Contribution mode writes a profile with an account id and a second-version workspace id only.
  ASSERT_TRUE(mutablelayer::CreateBareUserProfile(ctx, "user-c"));
  auto bare = mutablelayer::GetUserProfile(ctx, "user-c", masterKey);
  ASSERT_FALSE(bare.error) << bare.error->text();
  // These two checks fix the starting point: the profile has a second-version id, yet its empty
  // MID means that it names no workspace, so creation may go ahead.
  ASSERT_FALSE(bare.profile->WorkspaceV2ID.empty());
  EXPECT_TRUE(bare.profile->Mid.empty());

  NewWorkspace made = CreateNewWorkspace(ctx, "user-c", masterKey, "Photos");
  ASSERT_FALSE(made.error) << made.error->text();
  EXPECT_FALSE(made.alreadyExists);
  auto stored = mutablelayer::GetUserProfile(ctx, "user-c", masterKey);
  ASSERT_FALSE(stored.error) << stored.error->text();
  EXPECT_EQ(stored.profile->Mid, made.descriptor.Mid);
  EXPECT_EQ(stored.profile->ReadKey, made.descriptor.ReadKey);
  // Creation fills in the MID and read key of the existing profile and must not replace the ids
  // already there.
  EXPECT_EQ(stored.profile->UserAccountID, bare.profile->UserAccountID);
  EXPECT_EQ(stored.profile->WorkspaceV2ID, bare.profile->WorkspaceV2ID);
  // Now that the profile names a workspace, a second creation is refused.
  NewWorkspace again = CreateNewWorkspace(ctx, "user-c", masterKey, "Other");
  EXPECT_TRUE(again.alreadyExists);
}

// Two first openings of one bare profile at the same moment, from one agent and from two: exactly
// one workspace is created, both openings answer it, and the profile names it.
TEST_F(Workspaces, ConcurrentFirstOpeningsOfABareProfileCreateOneWorkspace) {
  // The outcome depends on how the threads interleave, so both arrangements are tried three times.
  for (const bool twoAgents : {false, true}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(twoAgents ? "two agents" : "one agent") + ", round " + std::to_string(round));
      // Each round needs a user whose profile is still bare, hence names such as "user-first-1-0"
      // for two agents, round 0.
      const std::string user = "user-first-" + std::to_string(twoAgents) + "-" + std::to_string(round);
      ASSERT_TRUE(mutablelayer::CreateBareUserProfile(ctx, user));
      std::vector<NewWorkspace> made(2);
      {
        // The jthreads join when this block closes, so both results are complete before they are
        // read. `made` already has its final size, and each thread writes its own element.
        std::vector<std::jthread> openings;
        for (size_t i = 0; i < made.size(); ++i) {
          openings.emplace_back([&, i] {
            // The device is thread-local and has to be set inside the thread. It becomes part of
            // the lock table's key, so "device-0" and "device-1" never wait for each other in
            // lockWorkspace.
            if (twoAgents) playDeviceForTesting("device-" + std::to_string(i));
            made[i] = CreateNewWorkspace(ctx, user, masterKey, "V");
            playDeviceForTesting("");
          });
        }
      }
      // The opening that comes second must succeed with the other's workspace, not answer that one
      // already exists.
      for (const auto& m : made) ASSERT_FALSE(m.error) << m.error->text();
      EXPECT_EQ(made[0].descriptor.Mid, made[1].descriptor.Mid);
      EXPECT_EQ(made[0].descriptor.ReadKey, made[1].descriptor.ReadKey);
      ASSERT_EQ(made[0].descriptor.Volumes.size(), 1u);
      ASSERT_EQ(made[1].descriptor.Volumes.size(), 1u);
      EXPECT_EQ(made[0].descriptor.Volumes[0].Mid, made[1].descriptor.Volumes[0].Mid);
      auto stored = mutablelayer::GetUserProfile(ctx, user, masterKey);
      ASSERT_FALSE(stored.error) << stored.error->text();
      EXPECT_EQ(stored.profile->Mid, made[0].descriptor.Mid);
      EXPECT_EQ(stored.profile->ReadKey, made[0].descriptor.ReadKey);
    }
  }
}

// A bare profile's first workspace record already stands at its MID while the profile names
// nothing: left by an opening that failed between the two writes (this user's: adopted), or put
// there by someone else (not opened by this user's read key: another MID is taken). Either way the
// next opening answers a workspace that opens, and the profile names it.
TEST_F(Workspaces, AFirstWorkspaceRecordThatTheProfileDoesNotNameNeverLocksTheUserOut) {
  for (const bool planted : {false, true}) {
    SCOPED_TRACE(planted ? "a record of someone else" : "the profile write failed once");
    const std::string user = planted ? "user-planted" : "user-failed-once";
    ASSERT_TRUE(mutablelayer::CreateBareUserProfile(ctx, user));
    auto bare = mutablelayer::GetUserProfile(ctx, user, masterKey);
    ASSERT_FALSE(bare.error) << bare.error->text();
    // Repeats the way creation derives its first choice of MID from the user id and the
    // second-version id. The two must stay the same, or the check below that a record stands at
    // this MID fails.
    const std::string firstMid = bytes::buildHashCID("first workspace of " + user + " " + bare.profile->WorkspaceV2ID);
    if (planted) {
      // A complete workspace under the fixture's read key stands in for someone else's. Its record
      // is then put at the MID this user's creation tries first.
      const std::string other = olderWorkspace(4, {}, {makeTrash(), 1, 0, "Trash", ""});
      auto theirs = platform.record(other);
      ASSERT_TRUE(theirs);
      (*theirs)["mutableId"] = firstMid;
      platform.putRecord(*theirs);
    } else {
      // The profile write fails while the writes before it go through, which leaves a workspace
      // record that no profile names.
      fakes::CannedAnswer down;
      down.status = 503;
      down.body = R"({"code":503,"message":"unavailable"})";
      // Every try of the client (it tries a 5xx again once) of this one opening.
      platform.script("PUT", "/v1/users/" + user, down);
      platform.script("PUT", "/v1/users/" + user, down);
      NewWorkspace failed = CreateNewWorkspace(ctx, user, masterKey, "V");
      // Removes the scripted answers so that the next opening's profile write can succeed.
      platform.clearScript();
      ASSERT_TRUE(failed.error);
      // Without a record at this MID and a profile still empty, the second creation would be an
      // ordinary first one and prove nothing about adoption.
      ASSERT_TRUE(platform.record(firstMid)) << "the first opening created no record";
      auto empty = mutablelayer::GetUserProfile(ctx, user, masterKey);
      ASSERT_FALSE(empty.error) << empty.error->text();
      ASSERT_TRUE(empty.profile->Mid.empty());
    }
    NewWorkspace made = CreateNewWorkspace(ctx, user, masterKey, "V");
    ASSERT_FALSE(made.error) << made.error->text();
    EXPECT_FALSE(made.alreadyExists);
    if (planted) {
      // The foreign record does not open with this user's key, so creation moves to another MID.
      // In the other case it derives the same MID again and adopts the record found there.
      EXPECT_NE(made.descriptor.Mid, firstMid);
    } else {
      EXPECT_EQ(made.descriptor.Mid, firstMid);
    }
    auto stored = mutablelayer::GetUserProfile(ctx, user, masterKey);
    ASSERT_FALSE(stored.error) << stored.error->text();
    EXPECT_EQ(stored.profile->Mid, made.descriptor.Mid);
    EXPECT_EQ(stored.profile->ReadKey, made.descriptor.ReadKey);
    // Opening from the stored profile shows that the saved read key really fits the record at the
    // saved MID.
    OpenedWorkspace opened = GetFullWorkspace(ctx, *stored.profile, stored.profile->Mid);
    ASSERT_FALSE(opened.error) << opened.error->text();
    ASSERT_EQ(opened.descriptor.Volumes.size(), 1u);
    EXPECT_EQ(opened.descriptor.Volumes[0].Name, "V");
    // And it stays the user's one workspace.
    EXPECT_TRUE(CreateNewWorkspace(ctx, user, masterKey, "W").alreadyExists);
  }
}

TEST_F(Workspaces, ConcurrentOpeningsOfAVersion3WorkspaceCountItsVolumeOnce) {
  const std::string file = makeFile("a.txt", 700);
  const std::string volume = makeVolume("V", {fileEntry(file, "a.txt", 700)}, 700);
  const std::string trash = makeTrash();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // The volume and trash are shared by the rounds, but the workspace is new and at version 3, so
    // each round has one accounting step to run.
    const std::string ws = olderWorkspace(3, {{volume, 1, 0, "Volume", "V"}}, {trash, 1, 0, "Trash", ""});
    platform.clearReceived();
    std::vector<OpenedWorkspace> opened(3);
    {
      std::vector<std::jthread> openings;
      // `o` refers to an element of the vector, so each thread fills its own result, and the
      // block's end joins them all.
      for (auto& o : opened) openings.emplace_back([&, ws] { o = GetFullWorkspace(ctx, profileOf(ws), ws); });
    }
    for (const auto& o : opened) EXPECT_FALSE(o.error) << o.error->text();
    EXPECT_EQ(workspaceDag(ws, readKey).Version, 4);
    // If all three openings migrated from the version 3 DAG they first read, the volume would be
    // added three times, 2100 in all. A single 700 shows that the later ones saw the first one's
    // version 4.
    EXPECT_EQ(accountingChanges(), (std::vector<int64_t>{700}));
  }
}

}  // namespace
}  // namespace tolm::fsnamespace
