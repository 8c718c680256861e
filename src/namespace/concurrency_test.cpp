// Structural changes of one workspace sent at the same moment, round after round: two opposite
// moves, a trash beside a move or a rename inside the trashed folder, deletions beside upload
// commits, and a deletion charged after another user's profile was read. Whatever the order the
// changes land in, the tree, the records' expiries, the volume's size and the accounting must be
// those of one change after the other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <set>
#include <chrono>
#include <thread>

#include "src/crypto/aes.h"
#include "src/mutable/accounts.h"
#include "src/mutable/state.h"
#include "src/namespace/directories.h"
#include "src/namespace/midlock.h"
#include "src/namespace/operations.h"
#include "src/namespace/services.h"
#include "src/namespace/trash_fixture_test.h"
#include "src/namespace/workspace_lock.h"
#include "src/transfer/file_async.h"
#include "src/transfer/namespace_services.h"
#include "src/transfer/storage.h"
#include "src/transfer/stored.h"

namespace tolm::fsnamespace {
namespace {

using mutablelayer::MutableRecord;
using tolmtypes::MidDesc;

// One round may show only one order of the changes, so the races are repeated. The tests that
// alternate between a move and a rename run twice as many rounds, 12, which gives six of each.
constexpr int kRounds = 6;

class Concurrent : public testing::TrashTest {
 protected:
  void SetUp() override {
    TrashTest::SetUp();
    // Locks live outside the fixture, so they are reset before and after each test; one left held
    // by a failed test would otherwise block the next.
    resetMIDLocksForTesting();
    install();
  }
  void TearDown() override {
    // The namespace is taken out of the transfer code before the base fixture goes, in the reverse
    // order of SetUp.
    transfer::installNamespace(nullptr);
    resetMIDLocksForTesting();
    TrashTest::TearDown();
  }

  // Runs the changes on threads of their own, let go at one moment; their results in order.
  std::vector<base::Result<void>> atOnce(std::vector<std::function<base::Result<void>()>> changes) {
    // Sized up front, so each thread writes an element of its own and the vector never moves under
    // them; that is why no mutex is needed.
    std::vector<base::Result<void>> results(changes.size(), base::ok());
    // Counts one arrival per change. Each thread arrives and waits, and the last one lets them all
    // go, so thread start-up time does not decide the order.
    std::latch start(static_cast<std::ptrdiff_t>(changes.size()));
    {
      // The block ends by joining the threads, so the results are complete before they are
      // returned.
      std::vector<std::jthread> threads;
      for (size_t i = 0; i < changes.size(); ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          results[i] = changes[i]();
        });
      }
    }
    // Holds after refused changes too: neither outcome may leave the workspace locked.
    EXPECT_FALSE(isWorkspaceLocked(readKey));
    return results;
  }

  // A folder placed and recorded, listed in `parentMid`'s DAG (a volume or a folder).
  std::string folderIn(const std::string& volumeMid, const std::string& parentMid, const std::string& name) {
    const std::string mid = makeFolder(volumeMid, name);
    addEntry(volumeMid, parentMid, dirEntry(mid, name));
    return mid;
  }
  // For set-up between races: a folder's list is read, extended and written back here without
  // taking the workspace lock, so running it beside another change could make one of the writes
  // fail.
  void addEntry(const std::string& volumeMid, const std::string& parentMid, const MidDesc& entry) {
    if (parentMid == volumeMid) {
      auto entries = volumeEntries(volumeMid);
      entries.push_back(entry);
      // The recorded size is passed through as it was, so adding a file entry to a volume does not
      // raise it; a test that needs the sum has to set it itself.
      rewriteVolume(volumeMid, entries, recordOf(volumeMid).Size);
      return;
    }
    auto dag = transfer::GetFolderDagFromMid(ctx, parentMid, readKey);
    // A failed ASSERT leaves only this helper. The test is marked as failed, but its body goes on
    // after the call.
    ASSERT_TRUE(dag);
    dag->Content.push_back(entry);
    auto stored = transfer::AddFolderDag(ctx, dedupKey, dag->Name, dag->Version, dag->Type, dag->Content, volumeMid);
    ASSERT_TRUE(stored);
    place(stored->cid);
    MutableRecord record = recordOf(parentMid);
    // The extended list is stored as a new block with its own cid and key, and the record is
    // turned to both; with only one of them changed the folder could not be read.
    record.Cid = stored->cid;
    record.BlockKey = crypto::hexEncode(stored->key);
    // Names the version this write replaces, which the platform's previous-hash check compares
    // with what it holds.
    record.PreviousHashCid = record.HashCid;
    std::vector<MutableRecord> records{record};
    ASSERT_TRUE(mutablelayer::UpdateBulkMutableRecords(ctx, records, readKey));
  }
  std::vector<std::string> midsOf(const std::vector<MidDesc>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.Mid);
    return out;
  }
  // Every folder reachable from the volume, each once; a folder met twice fails the test.
  std::set<std::string> reachableFolders(const std::string& volumeMid) {
    // The volume itself is not in the result. Two folders that list only each other are not
    // reached from the volume, so they are missing from the set; this is how the move tests notice
    // a lost subtree.
    std::set<std::string> seen;
    std::vector<std::string> pending{volumeMid};
    while (!pending.empty()) {
      const std::string mid = pending.back();
      pending.pop_back();
      for (const auto& e : folderEntries(mid)) {
        if (e.Type != "Directory") continue;
        EXPECT_TRUE(seen.insert(e.Mid).second) << e.Mid << " is listed twice";
        pending.push_back(e.Mid);
      }
    }
    return seen;
  }
  int64_t accounting(const std::string& account) {
    auto a = platform.dataAccounting(account);
    // An account without any accounting reads as 0, so it compares equal to one that was charged
    // and then fully relieved.
    return a ? a->value("storageSize", int64_t{0}) : 0;
  }
  task::FileUploadOrUpdateMetadata newFile(const std::string& volumeMid, const std::string& parentMid, int64_t size,
                                           const std::string& name) {
    task::FileUploadOrUpdateMetadata s;
    s.VolumeMid = volumeMid;
    s.ParentMid = parentMid;
    s.FileMid = mutablelayer::GenerateNewMid(ctx);
    s.FileMidDesc = transfer::toStored(MidDesc{s.FileMid, 1, size, "File", name});
    // The same size goes into the entry and into the task, so the listing and the amount charged
    // agree.
    s.FileSize = size;
    s.DedupKey = dedupKey;
    // The task carries the read key encrypted under the local key, not in the clear.
    s.Readkey = *crypto::EncryptData(*transfer::localKey(), readKey);
    return s;
  }
};

// X moves into T while T moves into X. If both landed, the two would hang only from each other.
// The one that comes second finds its target below the folder it moves and is refused, so each
// round has one winner, but which one is left open.
TEST_F(Concurrent, OfTwoOppositeMovesOneLandsAndNoFolderIsLost) {
  const std::string volume = makeVolume();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The names repeat every round and the volume keeps the folders of earlier rounds, so the
    // checks go by mid and never by name.
    const std::string p1 = folderIn(volume, volume, "P1"), p2 = folderIn(volume, volume, "P2");
    const std::string x = folderIn(volume, p1, "X"), t = folderIn(volume, p2, "T");
    auto results = atOnce({[&] { return Move(ctx, x, p1, t, readKey); }, [&] { return Move(ctx, t, p2, x, readKey); }});
    ASSERT_NE(results[0].has_value(), results[1].has_value()) << "exactly one of the two moves lands";
    const auto& refused = results[0] ? results[1] : results[0];
    EXPECT_EQ(refused.error().text(), ErrMoveIntoOwnSubfolder.text());
    const auto folders = reachableFolders(volume);
    EXPECT_TRUE(folders.count(x) && folders.count(t)) << "a moved folder no longer hangs from the volume";
    // The first change won: P1 lost X to T, and T stayed in P2. The other branch is the mirror
    // image, with X still in P1.
    if (results[0]) {
      EXPECT_TRUE(midsOf(folderEntries(p1)).empty());
      EXPECT_EQ(midsOf(folderEntries(t)), std::vector<std::string>{x});
      EXPECT_EQ(midsOf(folderEntries(p2)), std::vector<std::string>{t});
    } else {
      EXPECT_TRUE(midsOf(folderEntries(p2)).empty());
      EXPECT_EQ(midsOf(folderEntries(x)), std::vector<std::string>{t});
      EXPECT_EQ(midsOf(folderEntries(p1)), std::vector<std::string>{x});
    }
  }
}

TEST_F(Concurrent, AFolderTrashedWhileAnItemInsideMovesOrIsRenamedIsTrashedWhole) {
  const std::string volume = makeVolume();
  const std::string trash = makeTrash();
  // A target outside the trashed folder, so a move that lands first really takes C out of reach of
  // the trash.
  const std::string y = folderIn(volume, volume, "Y");
  for (int round = 0; round < 2 * kRounds; ++round) {
    SCOPED_TRACE(round);
    const bool rename = round % 2 == 1;
    const std::string p = folderIn(volume, volume, "P");
    const std::string x = folderIn(volume, p, "X");
    const std::string c = folderIn(volume, x, "C");
    auto results = atOnce({[&] { return MoveToTrash(ctx, trash, x, p, "/P/X", volume, readKey); },
                           [&] {
                             return rename ? Rename(ctx, c, x, "C2", readKey) : Move(ctx, c, x, y, readKey);
                           }});
    // The trash has to succeed in either order; only the change inside the folder may be refused,
    // and then because its folder is already in the trash.
    ASSERT_TRUE(results[0]) << results[0].error().text();
    // An expiry of -1 marks a record that went into the trash, 0 one that is still live.
    EXPECT_EQ(recordOf(x).Expiry, -1);
    EXPECT_TRUE(folderEntries(p).empty());
    // The trash keeps the entries of earlier rounds and new ones go to the end, so the last entry
    // is this round's.
    EXPECT_EQ(trashEntries(trash).back().Mid, x);
    // A rename that succeeds does not count: C stays inside X under its new name and is trashed
    // with it.
    const bool movedOut = !rename && results[1];
    if (!results[1]) {
      EXPECT_EQ(results[1].error().text(), "Invalid Operation");
    }
    if (movedOut) {
      // The move came first: C lives on in Y, and the trashed X no longer lists it.
      EXPECT_EQ(recordOf(c).Expiry, 0);
      EXPECT_TRUE(folderEntries(x).empty());
      EXPECT_EQ(midsOf(folderEntries(y)).back(), c);
    } else {
      // C went into the trash with X, under its new name when the rename came first.
      EXPECT_EQ(recordOf(c).Expiry, -1);
      ASSERT_EQ(folderEntries(x).size(), 1u);
      // "C2" is expected only in a rename round whose rename came first. A refused rename and a
      // refused move both leave "C".
      EXPECT_EQ(folderEntries(x)[0].Name, rename && results[1] ? "C2" : "C");
    }
    // Nothing is created inside the trashed folder.
    auto created = CreateSubdirectory(ctx, x, "new", readKey);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text(), "Invalid Operation");
  }
}

TEST_F(Concurrent, DeletionsBesideUploadCommitsKeepTheVolumeSizeAndTheAccounting) {
  // The volume and the account start at 4 * 1000 = 4000. Deletions take off 4000 and commits add 3
  // * 500 = 1500, so both must end at 1500 in any order. If one side wrote a size computed from an
  // outdated record, a deletion or an upload would be missing from the sum.
  constexpr int64_t kTrashed = 4, kTrashedSize = 1000, kUploads = 3, kUploadSize = 500;
  const std::string volume = makeVolume();
  const std::string trash = makeTrash();
  const std::string folder = folderIn(volume, volume, "Sub");
  std::vector<std::string> trashed;
  for (int i = 0; i < kTrashed; ++i) {
    const std::string file = makeFile("t" + std::to_string(i), kTrashedSize);
    addEntry(volume, volume, fileEntry(file, "t" + std::to_string(i), kTrashedSize));
    trashed.push_back(file);
  }
  // The entries were added without touching the size, so it is set to their sum here, and the
  // account is charged the same amount.
  rewriteVolume(volume, volumeEntries(volume), kTrashed * kTrashedSize);
  ASSERT_TRUE(mutablelayer::IncreaseDataAccounting(ctx, "account-1", kTrashed * kTrashedSize));
  for (const auto& file : trashed) ASSERT_TRUE(MoveToTrash(ctx, trash, file, volume, "/f", volume, readKey));

  std::vector<task::FileUploadOrUpdateMetadata> uploads;
  for (int i = 0; i < kUploads; ++i) uploads.push_back(newFile(volume, folder, kUploadSize, "u" + std::to_string(i)));
  const tolmtypes::FinalPeersStruct peers;
  // Each side works through its list in order and stops at its first failure, so a race is always
  // between one deletion and one commit, both of which rewrite the volume's size.
  auto results = atOnce({[&]() -> base::Result<void> {
                           for (const auto& file : trashed) {
                             if (auto deleted = PermanentlyDeleteFromTrash(ctx, trash, file, readKey); !deleted) {
                               return deleted;
                             }
                           }
                           return base::ok();
                         },
                         [&]() -> base::Result<void> {
                           for (auto& upload : uploads) {
                             auto committed =
                                 transfer::AsyncFileUploadUpdateMutable(ctx, peers, "READY_LIMITED", upload);
                             if (!committed) return committed;
                           }
                           return base::ok();
                         }});
  ASSERT_TRUE(results[0]) << results[0].error().text();
  ASSERT_TRUE(results[1]) << results[1].error().text();
  EXPECT_EQ(folderEntries(folder).size(), static_cast<size_t>(kUploads));
  EXPECT_TRUE(trashEntries(trash).empty());
  EXPECT_EQ(recordOf(volume).Size, kUploads * kUploadSize);
  EXPECT_EQ(accounting("account-1"), kUploads * kUploadSize);
}

TEST_F(Concurrent, ADeletionIsChargedToTheAccountThatOwnsTheWorkspace) {
  // The workspace's profile is read first, then another user's: the current account is theirs.
  const std::vector<uint8_t> masterKey(32, 0x33), otherMaster(32, 0x44), otherReadKey(32, 0x55);
  ASSERT_TRUE(mutablelayer::CreateUserProfile(ctx, "user-a", readKey, std::string(64, 'a'), masterKey));
  ASSERT_TRUE(mutablelayer::CreateUserProfile(ctx, "user-b", otherReadKey, std::string(64, 'b'), otherMaster));
  const std::string accountA = mutablelayer::GetUserProfile(ctx, "user-a", masterKey).profile.value().UserAccountID;
  const std::string accountB = mutablelayer::GetUserProfile(ctx, "user-b", otherMaster).profile.value().UserAccountID;
  // The premise of the test: the current account has to be the wrong one, or a charge to the
  // current account would pass unnoticed.
  ASSERT_EQ(mutablelayer::CurrentUserAccountID(), accountB);
  // The owner is found by read key, so it does not depend on whose profile was read last.
  EXPECT_EQ(mutablelayer::AccountIDForReadKey(readKey), accountA);
  EXPECT_EQ(mutablelayer::AccountIDForReadKey(otherReadKey), accountB);

  const std::string file = makeFile("big.bin", 7000);
  const std::string volume = makeVolume("Volume 1", {fileEntry(file, "big.bin", 7000)}, 7000);
  const std::string trash = makeTrash();
  // Account A goes from 7000 to 0 when the file is deleted. A charge to the current account would
  // leave A at 7000 and move B away from 0.
  ASSERT_TRUE(mutablelayer::IncreaseDataAccounting(ctx, accountA, 7000));
  ASSERT_TRUE(MoveToTrash(ctx, trash, file, volume, "/big.bin", volume, readKey));
  ASSERT_TRUE(PermanentlyDeleteFromTrash(ctx, trash, file, readKey));
  EXPECT_EQ(accounting(accountA), 0);
  EXPECT_EQ(accounting(accountB), 0);

  // An upload commit is charged the same way.
  const std::string folder = folderIn(volume, volume, "Sub");
  auto upload = newFile(volume, folder, 300, "u.bin");
  ASSERT_TRUE(transfer::AsyncFileUploadUpdateMutable(ctx, {}, "READY_LIMITED", upload));
  EXPECT_EQ(accounting(accountA), 300);
  EXPECT_EQ(accounting(accountB), 0);
}

// Two devices of one user (two agents): each has workspace locks of its own, so their changes meet
// only on the platform's previous-hash check.
base::Result<void> asDevice(const std::string& device, const std::function<base::Result<void>()>& change) {
  // Set on the thread that runs the change, so under atOnce each of the two threads plays a device
  // of its own. The name is put back whether the change succeeded or not.
  playDeviceForTesting(device);
  auto result = change();
  playDeviceForTesting("");
  return result;
}

// Without a common lock both devices may read the tree before either has written. The moves also
// rewrite different lists, P1 and T against P2 and B, so a clash on those alone would not stop the
// second one; the folders passed on the cycle check have to count as well.
TEST_F(Concurrent, TwoDevicesOppositeMovesOneLandsAndNoFolderIsLost) {
  const std::string volume = makeVolume();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string p1 = folderIn(volume, volume, "P1"), p2 = folderIn(volume, volume, "P2");
    const std::string x = folderIn(volume, p1, "X"), t = folderIn(volume, p2, "T");
    // A folder below X that T reaches through: the cycle check walks it too.
    const std::string below = folderIn(volume, x, "B");
    // T goes into B rather than into X itself, so the loop to be prevented is three folders long:
    // X in T, T in B, B in X.
    auto results = atOnce({[&] { return asDevice("phone", [&] { return Move(ctx, x, p1, t, readKey); }); },
                           [&] { return asDevice("laptop", [&] { return Move(ctx, t, p2, below, readKey); }); }});
    ASSERT_NE(results[0].has_value(), results[1].has_value()) << "exactly one of the two moves lands";
    const auto& refused = results[0] ? results[1] : results[0];
    EXPECT_EQ(refused.error().text(), ErrMoveIntoOwnSubfolder.text());
    const auto folders = reachableFolders(volume);
    EXPECT_TRUE(folders.count(x) && folders.count(t) && folders.count(below))
        << "a moved folder no longer hangs from the volume";
    if (results[0]) {
      EXPECT_TRUE(midsOf(folderEntries(p1)).empty());
      EXPECT_EQ(midsOf(folderEntries(t)), std::vector<std::string>{x});
    } else {
      EXPECT_TRUE(midsOf(folderEntries(p2)).empty());
      // In this outcome T hangs from B, which is still inside X, and X never left P1.
      EXPECT_EQ(midsOf(folderEntries(below)), std::vector<std::string>{t});
    }
  }
}

TEST_F(Concurrent, TwoDevicesAFolderTrashedWhileAnItemInsideMovesOrIsRenamedIsTrashedWhole) {
  const std::string volume = makeVolume();
  const std::string trash = makeTrash();
  rememberWorkspaceTrash(readKey, trash);
  const std::string y = folderIn(volume, volume, "Y");
  for (int round = 0; round < 2 * kRounds; ++round) {
    SCOPED_TRACE(round);
    const bool rename = round % 2 == 1;
    const std::string p = folderIn(volume, volume, "P");
    const std::string x = folderIn(volume, p, "X");
    // C lies two levels below X, so the other device changes the list of A and not that of the
    // trashed folder. The trash must therefore cover the whole subtree, which is why the expiry of
    // A is checked too.
    const std::string a = folderIn(volume, x, "A");
    const std::string c = folderIn(volume, a, "C");
    auto results = atOnce(
        {[&] { return asDevice("phone", [&] { return MoveToTrash(ctx, trash, x, p, "/P/X", volume, readKey); }); },
         [&] {
           return asDevice("laptop", [&] {
             return rename ? Rename(ctx, c, a, "C2", readKey) : Move(ctx, c, a, y, readKey);
           });
         }});
    ASSERT_TRUE(results[0]) << results[0].error().text();
    EXPECT_EQ(recordOf(x).Expiry, -1);
    EXPECT_EQ(recordOf(a).Expiry, -1);
    EXPECT_TRUE(folderEntries(p).empty());
    EXPECT_EQ(trashEntries(trash).back().Mid, x);
    // Losing to the other device must reach the caller as this refusal, not as a clash of record
    // versions.
    if (!results[1]) {
      EXPECT_EQ(results[1].error().text(), "Invalid Operation");
    }
    // The move landed before the trash took its final look, so C is live in Y and A went into the
    // trash empty.
    if (!rename && results[1]) {
      EXPECT_EQ(recordOf(c).Expiry, 0);
      EXPECT_TRUE(folderEntries(a).empty());
      EXPECT_EQ(midsOf(folderEntries(y)).back(), c);
    } else {
      EXPECT_EQ(recordOf(c).Expiry, -1);
      ASSERT_EQ(folderEntries(a).size(), 1u);
      EXPECT_EQ(folderEntries(a)[0].Name, rename && results[1] ? "C2" : "C");
    }
    // Tried from the device that did not trash X, and in the nested A, so the refusal has to come
    // from the records and not from anything the first device remembers. The created folder's
    // value is dropped because asDevice takes changes without one.
    auto created = asDevice("laptop", [&]() -> base::Result<void> {
      auto made = CreateSubdirectory(ctx, a, "new", readKey);
      if (!made) return std::unexpected(made.error());
      return base::ok();
    });
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text(), "Invalid Operation");
  }
}

// A change of several requests is written whole although its caller leaves while it is written.
TEST_F(Concurrent, ATrashWhoseCallerLeavesWhileItIsWrittenIsWrittenWhole) {
  // Enough records, 150 files and the folder itself, that the trash cannot be written in one
  // request; the count of batches below confirms it.
  constexpr int kFiles = 150;
  const std::string volume = makeVolume();
  const std::string trash = makeTrash();
  std::vector<MidDesc> entries;
  std::vector<std::string> inside;
  for (int i = 0; i < kFiles; ++i) {
    inside.push_back(makeFile("f" + std::to_string(i)));
    entries.push_back(fileEntry(inside.back(), "f" + std::to_string(i)));
  }
  const std::string p = folderIn(volume, volume, "P");
  const std::string x = makeFolder(volume, "X", entries);
  addEntry(volume, p, dirEntry(x, "X"));
  // The folder joins the list, so the last loop checks 151 records.
  inside.push_back(x);

  // Drops the requests of the set-up, so that writeBatches() sees only those of the trash.
  platform.clearReceived();
  // Every batch is held back a moment: the caller leaves while the first records are on their way.
  fakes::CannedAnswer slow;
  slow.delay = std::chrono::milliseconds(200);
  // The held request is still carried out after the delay, so the records really are written.
  slow.passThrough = true;
  platform.script("POST", "/v1/mutablerecords/batch", slow, true);
  auto [caller, leave] = base::withCancel(ctx);
  std::jthread client([&] {
    // Looks every 5 ms for the first batch and leaves as soon as it shows, well inside its 200 ms
    // delay. After 3000 looks, at least 15 seconds, it leaves anyway, so the thread always ends.
    for (int i = 0; i < 3000 && writeBatches().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    leave();
  });
  auto trashed = MoveToTrash(caller, trash, x, p, "/P/X", volume, readKey);
  client.join();
  platform.clearScript();
  ASSERT_TRUE(trashed) << trashed.error().text();
  // With a single request nothing would be left to write after the caller had gone, and the test
  // would show nothing.
  EXPECT_GE(writeBatches().size(), 2u) << "the change was written in one request";
  EXPECT_TRUE(folderEntries(p).empty());
  ASSERT_FALSE(trashEntries(trash).empty());
  EXPECT_EQ(trashEntries(trash).back().Mid, x);
  for (const auto& mid : inside) EXPECT_EQ(recordOf(mid).Expiry, -1) << mid;
}

TEST_F(Concurrent, PathsAndListingsOfOtherKindsAreRefusedPlainly) {
  const std::string volume = makeVolume();
  const std::string trash = makeTrash();
  // Each has an empty component: the first before its slash, the second between the two slashes,
  // and the last on both sides of its only slash.
  for (const std::string path : {"/x", "a//x", "/"}) {
    auto made = CreateSubdirectory(ctx, volume, path, readKey);
    ASSERT_FALSE(made) << path;
    EXPECT_TRUE(made.error().is(ErrInvalidName)) << path << ": " << made.error().text();
  }
  auto made = CreateSubdirectory(ctx, volume, "/x", readKey);
  // Components are counted from 1, and a leading slash makes the first one empty instead of being
  // skipped.
  EXPECT_EQ(made.error().text(), "invalid name: path component 1 is empty");
  // A component that could only mean the folder itself or its parent is named, never looked up.
  const std::vector<std::pair<std::string, std::string>> dotted = {
      {"./x", "invalid name: path component 1 is \".\""},
      {"../x", "invalid name: path component 1 is \"..\""},
      {"a/../b", "invalid name: path component 2 is \"..\""},
  };
  for (const auto& [path, text] : dotted) {
    auto refused = CreateSubdirectory(ctx, volume, path, readKey);
    ASSERT_FALSE(refused) << path;
    EXPECT_TRUE(refused.error().is(ErrInvalidName)) << path;
    EXPECT_EQ(refused.error().text(), text);
  }
  // The trash has a mid and a readable list like a folder, but of another type, so listing it as a
  // directory is an error and not an empty result.
  auto listed = LsDir(ctx, trash, readKey, 0, 0);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().is(ErrNotADirectory)) << listed.error().text();
}

TEST_F(Concurrent, AWaiterGivesUpWhenItsContextEnds) {
  auto held = lockWorkspace(ctx, readKey);
  ASSERT_TRUE(held);
  auto [ended, cancel] = base::withCancel(ctx);
  // Ended before the wait begins, so no timing is involved. The lock is held by this same thread,
  // so a wait that ignored the context would never return.
  cancel();
  auto waited = lockWorkspace(ended, readKey);
  ASSERT_FALSE(waited);
  // The caller learns that the workspace is busy, rather than just that its context has ended.
  EXPECT_TRUE(waited.error().is(ErrWorkspaceBusy));
  // Another workspace is not held.
  EXPECT_TRUE(lockWorkspace(ctx, std::vector<uint8_t>(32, 0x01)));
  // Gives the lock back; the next two lines need it free, and the last one would block otherwise.
  held->reset();
  EXPECT_FALSE(isWorkspaceLocked(readKey));
  EXPECT_TRUE(lockWorkspace(ctx, readKey));
}

}  // namespace
}  // namespace tolm::fsnamespace
