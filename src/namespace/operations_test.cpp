/*
 * Drives moving, renaming, directory creation, listing and volume description against the
 * fixture's platform and helper node, then checks the stored DAGs, the records, the requests sent
 * and the log text. A typical test builds a volume with its entries, clears the received requests,
 * runs one operation and reads the result back with the same read key. Requests and logs are
 * shared by a whole test: clearing the requests leaves the logs, so log counts add up over the
 * steps. Failures are provoked by editing a record's expiry, by injecting conflicts for a MID, or
 * by scripting error replies on the helper node, and each has to be undone before the next step
 * relies on normal behaviour.
 */
#include "src/namespace/operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/namespace/directories.h"
#include "src/namespace/volume.h"
#include "src/transfer/fixture_test.h"
#include "src/transfer/thumbnail.h"

namespace tolm::fsnamespace {
namespace {

using mutablelayer::MutableRecord;
using ::testing::HasSubstr;
using transfer::testing::countOf;
using tolmtypes::MidDesc;

// Logged once per refused write, so counting it gives the number of conflicts met so far in the
// test.
const char kConflictLine[] =
    "Previous HashCid for a record does not match with the one stored on the platform, the record has been "
    "updated. Retrying...";

// The readers below go through the same client calls as the operations, so what they return has
// been fetched and decoded again. The expiry helper edits the platform's record directly instead,
// which puts a record in a state without running a client write.
class Namespace : public transfer::testing::StorageTest {
 protected:
  // Serves volumes as well as folders, since both yield their entries here. A failed read marks
  // the test failed and gives an empty list, so a check for an empty folder cannot pass unnoticed
  // on an error.
  std::vector<MidDesc> entriesOf(const std::string& mid) {
    auto dag = transfer::GetFolderDagFromMid(ctx, mid, readKey);
    EXPECT_TRUE(dag) << dag.error().text();
    return dag ? dag->Content : std::vector<MidDesc>{};
  }
  // A failed read marks the test failed and gives a default record, so the caller's later checks
  // still run on defined values.
  MutableRecord recordOf(const std::string& mid) {
    auto r = mutablelayer::GetMutableRecord(ctx, mid, readKey);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(MutableRecord{});
  }
  // The tests use -1 for a trashed item (refused with "Invalid Operation"), 1000 for a deleted one
  // ("Invalid Request") and 0 to make it usable again. The ASSERT leaves only this helper, not the
  // calling test.
  void setExpiry(const std::string& mid, int64_t expiry) {
    auto r = platform.record(mid);
    ASSERT_TRUE(r);
    (*r)["expire"] = expiry;
    platform.putRecord(*r);
  }
  void setSize(const std::string& mid, int64_t size) {
    auto r = platform.record(mid);
    ASSERT_TRUE(r);
    (*r)["size"] = size;
    platform.putRecord(*r);
  }
  // The write batches sent to the platform: per batch, the (method, MID) of each item.
  std::vector<std::vector<std::pair<std::string, std::string>>> writeBatches() const {
    std::vector<std::vector<std::pair<std::string, std::string>>> out;
    for (const auto& r : platform.received()) {
      if (r.method != "POST" || r.rawPath != "/v1/mutablerecords/batch") continue;
      std::vector<std::pair<std::string, std::string>> items;
      for (const auto& item : nlohmann::json::parse(r.body)) {
        // Reads travel through the same batch path as writes, so they are told apart by the method
        // of each item.
        if (item.value("method", "") == "GET") continue;
        items.emplace_back(item.value("method", ""), item["body"].value("mutableId", ""));
      }
      // A batch made of reads alone is dropped, so the size of the result is the number of write
      // requests sent, refused ones included: eleven conflicts in a row count as 11.
      if (!items.empty()) out.push_back(items);
    }
    return out;
  }
  // A file (DAG placed, record of type "FILE" with `size`), not listed anywhere.
  std::string makeFile(const std::string& name, int64_t size = 5) {
    // Checks here are EXPECT because gtest's ASSERT macros need a function returning void.
    auto stored = transfer::AddFileDag(ctx, std::span<const uint8_t>(dedupKey), name, 1, "File", {});
    EXPECT_TRUE(stored);
    const std::string cid = stored->block.cid().toString();
    // The block is placed before the record that names it is created, so the record never points
    // at a block the helper node lacks.
    place(cid);
    MutableRecord r;
    r.Mid = mutablelayer::GenerateNewMid(ctx);
    r.Cid = cid;
    // The record holds the block key as hex text, while the stored DAG hands it back as raw bytes.
    r.BlockKey = crypto::hexEncode(stored->key);
    r.Type = "FILE";
    // This size lives in the record only. The entry from fileEntry says 5 whatever is passed here,
    // which lets a test tell the two sources apart.
    r.Size = size;
    EXPECT_TRUE(mutablelayer::CreateMutableRecord(ctx, r, readKey));
    return r.Mid;
  }
  // Field order is MID, version, size, type, name. The fixed size matches makeFile's default.
  static MidDesc fileEntry(const std::string& mid, const std::string& name) { return {mid, 1, 5, "File", name}; }
  // Size 0 is also what CreateSubdirectory writes for a new directory, so its entries can be
  // compared with this whole; a renamed folder's entry gets another size.
  static MidDesc dirEntry(const std::string& mid, const std::string& name) { return {mid, 1, 0, "Directory", name}; }
};

// A volume's record carries a size and a dedup key and a folder's carries neither, so the move is
// run in both directions to check that each side is rewritten by its own rule.
TEST_F(Namespace, MoveBetweenAVolumeAndAFolderKeysEachSideAndWritesBothRecords) {
  const std::string volume = makeVolume("Volume 1", {}, 0);
  const std::string folder = makeFolder(volume, "Docs");
  const std::string file = makeFile("a.txt");
  // The size of 77 is there to be lost: a rewrite that treated the volume like a folder would
  // reset it to 0.
  rewriteVolume(volume, {dirEntry(folder, "Docs"), fileEntry(file, "a.txt")}, 77);
  const MutableRecord volumeBefore = recordOf(volume);
  platform.clearReceived();

  ASSERT_TRUE(Move(ctx, file, volume, folder, readKey));
  EXPECT_EQ(entriesOf(volume), (std::vector<MidDesc>{dirEntry(folder, "Docs")}));
  EXPECT_EQ(entriesOf(folder), (std::vector<MidDesc>{fileEntry(file, "a.txt")}));
  using Items = std::vector<std::pair<std::string, std::string>>;
  // Both parents go in a single request, source first, so the item cannot end up in both or in
  // neither.
  EXPECT_EQ(writeBatches(), (std::vector<Items>{{{"PUT", volume}, {"PUT", folder}}}));
  const MutableRecord volumeAfter = recordOf(volume);
  EXPECT_EQ(volumeAfter.Size, 77);
  EXPECT_EQ(volumeAfter.DedupKey, volumeBefore.DedupKey);
  // The entry list is part of the DAG, so removing an entry gives a new block and with it a new
  // content id.
  EXPECT_NE(volumeAfter.Cid, volumeBefore.Cid);
  EXPECT_EQ(recordOf(folder).Size, 0);
  EXPECT_EQ(recordOf(folder).DedupKey, "");

  // And back: folder to volume, the entry appended at the end.
  ASSERT_TRUE(Move(ctx, file, folder, volume, readKey));
  // The file comes after "Docs" because a moved entry is appended, not put back at its former
  // place.
  EXPECT_EQ(entriesOf(volume), (std::vector<MidDesc>{dirEntry(folder, "Docs"), fileEntry(file, "a.txt")}));
  EXPECT_TRUE(entriesOf(folder).empty());

  // A name already in the target is listed twice.
  const std::string other = makeFolder(volume, "Other", {fileEntry("twin", "a.txt")});
  // The target already lists the MID "twin" under the same name. Entries are matched by MID and
  // names are not compared, so the move succeeds and leaves two entries called "a.txt".
  rewriteVolume(volume, {dirEntry(folder, "Docs"), fileEntry(file, "a.txt"), dirEntry(other, "Other")}, 77);
  ASSERT_TRUE(Move(ctx, file, volume, other, readKey));
  EXPECT_EQ(entriesOf(other).size(), 2u);
}

TEST_F(Namespace, MoveRefusals) {
  const std::string volume = makeVolume();
  const std::string inner = makeFolder(volume, "Inner");
  const std::string outer = makeFolder(volume, "Outer", {dirEntry(inner, "Inner")});
  const std::string file = makeFile("a.txt");
  rewriteVolume(volume, {dirEntry(outer, "Outer"), fileEntry(file, "a.txt")}, 0);

  // Nothing read, nothing written.
  platform.clearReceived();
  // Source equal to target, then item equal to target: both count as success and must return
  // before the first request.
  ASSERT_TRUE(Move(ctx, file, volume, volume, readKey));
  ASSERT_TRUE(Move(ctx, outer, volume, outer, readKey));
  EXPECT_TRUE(platform.received().empty());
  // The text contains outer's MID, so only the second call can have logged it.
  EXPECT_EQ(countOf(logs.text(), "Skipping Move, " + outer + " name should not be moved"), 1);

  // The optional hooks put a record in the wanted state and restore it, so that each row starts
  // from usable folders.
  struct Case {
    std::string name, item, from, to, error;
    std::function<void()> before, after;
  };
  // Outer holds inner, so moving outer into inner would detach both from the volume in a loop. The
  // last two rows show that the expiry of either parent is checked, the target's and the source's.
  const Case cases[] = {
      {"not listed", "stranger", volume, outer, "impossible to find the mid in the source array", {}, {}},
      {"into its own subfolder", outer, volume, inner, "cannot move a folder into one of its own subfolders", {}, {}},
      {"into a trashed folder", file, volume, outer, "Invalid Operation", [&] { setExpiry(outer, -1); },
       [&] { setExpiry(outer, 0); }},
      {"out of a deleted parent", file, volume, outer, "Invalid Request", [&] { setExpiry(volume, 1000); },
       [&] { setExpiry(volume, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    platform.clearReceived();
    // Compared after the call, because a refusal has to come before any new block is written to
    // local storage, not just before the records are sent.
    const auto blocksBefore = tmpStorageFiles();
    auto moved = Move(ctx, c.item, c.from, c.to, readKey);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().text(), c.error);
    EXPECT_TRUE(writeBatches().empty());
    EXPECT_EQ(tmpStorageFiles(), blocksBefore);  // no block stored either
    if (c.after) c.after();
  }
  // Outer was the target of three refused moves and must still list nothing but inner.
  EXPECT_EQ(entriesOf(outer), (std::vector<MidDesc>{dirEntry(inner, "Inner")}));
}

TEST_F(Namespace, ConflictsAreRetriedFromFreshReads) {
  const std::string volume = makeVolume();
  const std::string folder = makeFolder(volume, "Docs");
  const std::string file = makeFile("a.txt");
  rewriteVolume(volume, {dirEntry(folder, "Docs"), fileEntry(file, "a.txt")}, 0);

  // The conflict is set on the target only, yet it refuses the whole batch, so the volume's half
  // of the move is not applied either.
  platform.injectConflict(folder, 1);
  platform.clearReceived();
  ASSERT_TRUE(Move(ctx, file, volume, folder, readKey));
  // One refused batch and the accepted one.
  EXPECT_EQ(writeBatches().size(), 2u);
  EXPECT_EQ(countOf(logs.text(), kConflictLine), 1);
  EXPECT_EQ(entriesOf(folder), (std::vector<MidDesc>{fileEntry(file, "a.txt")}));

  const auto volumeBefore = platform.record(volume);
  const auto folderBefore = platform.record(folder);
  // Eleven equals WriteAttempts, so every attempt is refused and the conflict itself becomes the
  // result. With ten, the last attempt would still succeed.
  platform.injectConflict(volume, 11);
  platform.clearReceived();
  // The file now sits in the folder after the successful move, so this one runs the other way.
  auto failed = Move(ctx, file, folder, volume, readKey);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "hashcid conflict");
  EXPECT_EQ(writeBatches().size(), 11u);
  // The logs were not cleared: 1 line from the first move plus 11 from this one.
  EXPECT_EQ(countOf(logs.text(), kConflictLine), 12);
  // The raw platform records are compared, so a change to any field by a refused batch would show.
  EXPECT_EQ(platform.record(volume), volumeBefore);
  EXPECT_EQ(platform.record(folder), folderBefore);

  // A failed placement writes nothing and is not retried.
  helperNode.script("POST", "/p2p/storage/block", {500, "application/json", "{}"}, true);
  platform.clearReceived();
  auto unplaced = Move(ctx, file, folder, volume, readKey);
  helperNode.clearScript();
  ASSERT_FALSE(unplaced);
  // Blocks are placed before the records are sent, so a failed placement leaves no record pointing
  // at a block the peers do not hold.
  EXPECT_TRUE(writeBatches().empty());
  EXPECT_THAT(logs.text(), HasSubstr("Unable to update the records on remote peers: "));
}

// A folder's record has no dedup key of its own, so the key is found through the volume MID in its
// DAG. The size of 42 belongs to the volume and is not passed on to the folder.
TEST_F(Namespace, DeDupKeyOfAVolumeAndOfAFolder) {
  const std::string volume = makeVolume("Volume 1", {}, 42);
  const std::string folder = makeFolder(volume);
  auto ofVolume = GetDeDupKey(ctx, volume, readKey);
  ASSERT_TRUE(ofVolume) << ofVolume.error().text();
  EXPECT_EQ(ofVolume->key, dedupKey);
  EXPECT_TRUE(ofVolume->isVolume);
  EXPECT_EQ(ofVolume->volumeSize, 42);
  auto ofFolder = GetDeDupKey(ctx, folder, readKey);
  ASSERT_TRUE(ofFolder) << ofFolder.error().text();
  EXPECT_EQ(ofFolder->key, dedupKey);
  EXPECT_FALSE(ofFolder->isVolume);
  EXPECT_EQ(ofFolder->volumeSize, 0);
  // A MID that cannot be read gives an error, not an empty key.
  EXPECT_FALSE(GetDeDupKey(ctx, "00", readKey));
  EXPECT_THAT(logs.text(), HasSubstr("Unable to get Folder DAG: "));
}

// The name is kept twice, in the item's own DAG and in the parent's entry, so a rename has to
// rewrite both blocks and both records and carry everything else over.
TEST_F(Namespace, RenameRewritesTheItemAndItsParentEntry) {
  const std::string volume = makeVolume();
  const std::string sub = makeFolder(volume, "Sub");
  const std::string folder = makeFolder(volume, "Docs", {dirEntry(sub, "Sub")});
  const std::string file = makeFile("a.txt", 1234);
  rewriteVolume(volume, {dirEntry(folder, "Docs"), fileEntry(file, "a.txt")}, 9);

  // A folder: entries and volume MID kept.
  ASSERT_TRUE(Rename(ctx, folder, volume, "Papers", readKey));
  auto renamed = transfer::GetFolderDagFromMid(ctx, folder, readKey);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Name, "Papers");
  EXPECT_EQ(renamed->Content, (std::vector<MidDesc>{dirEntry(sub, "Sub")}));
  // Losing the volume MID in the rewritten DAG would leave the folder without a way to its dedup
  // key.
  EXPECT_EQ(renamed->VolumeMid, volume);
  auto entries = entriesOf(volume);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Name, "Papers");
  EXPECT_EQ(entries[0].Version, 1);
  auto block = helperNode.stored(recordOf(folder).Cid);
  ASSERT_TRUE(block);
  // The renamed folder's entry takes the byte length of its new block as its size, so it no longer
  // equals dirEntry, which has 0.
  EXPECT_EQ(entries[0].Size, static_cast<int64_t>(block->size()));
  EXPECT_EQ(recordOf(volume).Size, 9);

  // A file with metadata but no thumbnail: the metadata is kept as read.
  mutablelayer::MutableRecordMetadata metadata{{"createDate", "100"}};
  // Metadata is set without a thumbnail, so the rename must keep the date and must not add an
  // empty thumbnail field.
  ASSERT_TRUE(mutablelayer::UpdateMutableRecordMetadata(ctx, file, metadata));
  platform.clearReceived();
  ASSERT_TRUE(Rename(ctx, file, volume, "b.txt", readKey));
  using Items = std::vector<std::pair<std::string, std::string>>;
  // The item comes first and its parent second, in one request, so the two names cannot differ
  // after a conflict.
  EXPECT_EQ(writeBatches(), (std::vector<Items>{{{"PUT", file}, {"PUT", volume}}}));
  const MutableRecord fileRecord = recordOf(file);
  EXPECT_EQ(fileRecord.Size, 1234);
  ASSERT_TRUE(fileRecord.Metadata);
  EXPECT_EQ(fileRecord.Metadata->at("createDate"), "100");
  EXPECT_FALSE(fileRecord.Metadata->count("thumbnailCid"));
  EXPECT_EQ(transfer::GetFileDagFromMid(ctx, file, readKey).dag.Name, "b.txt");
  EXPECT_EQ(entriesOf(volume)[1].Name, "b.txt");
  EXPECT_EQ(entriesOf(volume)[1].Type, "File");

  // The current name: nothing stored or written.
  platform.clearReceived();
  const auto storedBefore = tmpStorageFiles();
  ASSERT_TRUE(Rename(ctx, file, volume, "b.txt", readKey));
  // Asking for the current name is a success that sends no write.
  EXPECT_TRUE(writeBatches().empty());
  EXPECT_THAT(logs.text(), HasSubstr("Skipping, " + file + " name is already b.txt"));
}

// A new name changes the file's DAG and therefore its key. The thumbnail depends on that key, so
// the old copy cannot simply be carried over.
TEST_F(Namespace, RenameStoresTheThumbnailAgainUnderTheNewKey) {
  const std::string volume = makeVolume();
  const std::string file = makeFile("photo.jpg");
  rewriteVolume(volume, {fileEntry(file, "photo.jpg")}, 0);
  const auto thumbnail = transfer::testing::bytesOf("tiny preview bytes");
  ASSERT_TRUE(transfer::UpdateThumbnail(ctx, file, readKey, thumbnail));
  // Set after the thumbnail to have a second metadata field, which must survive even when the
  // thumbnail's is replaced or removed.
  ASSERT_TRUE(transfer::UpdateMetadata(ctx, file, {{"accessDate", "5"}}));
  const std::string oldThumbnail = recordOf(file).Metadata->at("thumbnailCid");

  ASSERT_TRUE(Rename(ctx, file, volume, "holiday.jpg", readKey));
  const MutableRecord record = recordOf(file);
  ASSERT_TRUE(record.Metadata);
  EXPECT_NE(record.Metadata->at("thumbnailCid"), oldThumbnail);
  EXPECT_EQ(record.Metadata->at("accessDate"), "5");
  // Reading through GetThumbnails proves that the new thumbnail opens with the file's new key,
  // which a changed content id alone would not show.
  auto read = transfer::GetThumbnails(ctx, {file}, readKey);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_FALSE((*read)[0].Error) << (*read)[0].Error->text();
  EXPECT_EQ((*read)[0].Thumbnail, thumbnail);
  EXPECT_TRUE(helperNode.stored(oldThumbnail));  // the old one is left alone

  // A thumbnail that cannot be stored again: renamed anyway, the record names none.
  helperNode.script("POST", "/p2p/storage/chunk", {500, "application/json", "{}"}, true);
  // Only the chunk path fails, so the DAG blocks are still placed and the rename goes through.
  ASSERT_TRUE(Rename(ctx, file, volume, "beach.jpg", readKey));
  helperNode.clearScript();
  // The field is removed, not left at its old value, which would name a thumbnail stored under the
  // previous key.
  EXPECT_FALSE(recordOf(file).Metadata->count("thumbnailCid"));
  EXPECT_EQ(recordOf(file).Metadata->at("accessDate"), "5");
  EXPECT_THAT(logs.text(), HasSubstr(" error occured while uploading the thumbnail"));
}

TEST_F(Namespace, RenameRefusals) {
  const std::string volume = makeVolume();
  const std::string folder = makeFolder(volume, "Docs");
  const std::string file = makeFile("a.txt");
  const std::string stranger = makeFile("x.txt");
  rewriteVolume(volume, {dirEntry(folder, "Docs"), fileEntry(file, "a.txt")}, 0);

  // The file exists and has a readable DAG, but the volume does not list it. The item's type is
  // missing as a result, which is why the message ends after "but".
  auto unlisted = Rename(ctx, stranger, volume, "y.txt", readKey);
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().text(), "dag is neither a File nor a Folder, but ");

  setExpiry(file, -1);
  EXPECT_EQ(Rename(ctx, file, volume, "b.txt", readKey).error().text(), "Invalid Operation");
  setExpiry(file, 0);

  // The conflict is on the item's record here, not the parent's; either one refuses the batch.
  platform.injectConflict(file, 11);
  platform.clearReceived();
  auto conflicted = Rename(ctx, file, volume, "b.txt", readKey);
  ASSERT_FALSE(conflicted);
  EXPECT_EQ(conflicted.error().text(), "hashcid conflict");
  EXPECT_EQ(writeBatches().size(), 11u);
  EXPECT_THAT(logs.text(), HasSubstr("Could not complete the rename operation, retried 11 times -  hashcid conflict"));

  helperNode.script("POST", "/p2p/storage/block", {500, "application/json", "{}"}, true);
  EXPECT_FALSE(Rename(ctx, file, volume, "c.txt", readKey));
  helperNode.clearScript();
  // The tab is part of Rename's own placement message, which differs from the default text that
  // Move logs.
  EXPECT_THAT(logs.text(), HasSubstr("Unable to update the records on remote\t peers: "));
}

TEST_F(Namespace, CreateSubdirectoryInAVolumeAFolderAndAtTheEndOfAPath) {
  const std::string volume = makeVolume("Volume 1", {}, 31);
  const MutableRecord volumeBefore = recordOf(volume);
  platform.clearReceived();
  auto photos = CreateSubdirectory(ctx, volume, "Photos", readKey);
  ASSERT_TRUE(photos) << photos.error().text();
  using Items = std::vector<std::pair<std::string, std::string>>;
  // The new directory's record is created in the same request that updates the parent, so the
  // parent never lists a MID without a record.
  EXPECT_EQ(writeBatches(), (std::vector<Items>{{{"POST", *photos}, {"PUT", volume}}}));
  EXPECT_EQ(entriesOf(volume), (std::vector<MidDesc>{dirEntry(*photos, "Photos")}));
  EXPECT_EQ(recordOf(volume).Size, 31);
  EXPECT_EQ(recordOf(volume).DedupKey, volumeBefore.DedupKey);
  EXPECT_EQ(recordOf(*photos).Type, "DIRECTORY");
  auto created = transfer::GetFolderDagFromMid(ctx, *photos, readKey);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->VolumeMid, volume);
  EXPECT_THAT(logs.text(), HasSubstr("Volume detected for CreateSubdirectory " + volume));
  EXPECT_THAT(logs.text(), HasSubstr("Created new directory with MID :" + *photos));

  auto trip = CreateSubdirectory(ctx, *photos, "2024", readKey);
  ASSERT_TRUE(trip);
  auto twin = CreateSubdirectory(ctx, *photos, "2024", readKey);
  ASSERT_TRUE(twin);
  // Names need not be unique: the second "2024" gets its own MID and is listed after the first.
  EXPECT_EQ(entriesOf(*photos), (std::vector<MidDesc>{dirEntry(*trip, "2024"), dirEntry(*twin, "2024")}));

  // A path: the directory goes into the folder at its end, whose record is the one written.
  platform.clearReceived();
  auto deep = CreateSubdirectory(ctx, volume, "Photos/2024/Summer", readKey);
  ASSERT_TRUE(deep) << deep.error().text();
  // Two folders match "2024" on the way. The first one listed is taken, so the write goes to trip
  // and not to twin.
  EXPECT_EQ(writeBatches(), (std::vector<Items>{{{"POST", *deep}, {"PUT", *trip}}}));
  EXPECT_EQ(entriesOf(*trip), (std::vector<MidDesc>{dirEntry(*deep, "Summer")}));
  // Folders passed on the way are only read; the volume still lists "Photos" alone.
  EXPECT_EQ(entriesOf(volume).size(), 1u);
  EXPECT_THAT(logs.text(), HasSubstr("Found sub directory with MID :" + *trip + " and Name: 2024"));

  struct Case {
    std::string parent, name, error;
  };
  // The error names the component that was not found: "Nope" at the first level, "x" at the
  // second, after "Photos" was resolved.
  const Case cases[] = {{"", "x", "invalid params"},
                        {volume, "", "invalid params"},
                        {volume, "Nope/x", "could not find Mid in Folder Dag matching Nope with type directory"},
                        {volume, "Photos/x/y", "could not find Mid in Folder Dag matching x with type directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.clearReceived();
    auto refused = CreateSubdirectory(ctx, c.parent, c.name, readKey);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.error);
    EXPECT_TRUE(writeBatches().empty());
  }
  setExpiry(*photos, -1);
  EXPECT_EQ(CreateSubdirectory(ctx, *photos, "x", readKey).error().text(), "Invalid Operation");
  setExpiry(*photos, 1000);
  EXPECT_EQ(CreateSubdirectory(ctx, *photos, "x", readKey).error().text(), "Invalid Request");
  setExpiry(*photos, 0);

  // A conflict is retried from fresh reads, with a new MID; eleven in a row fail the creation.
  platform.injectConflict(volume, 1);
  platform.clearReceived();
  auto retried = CreateSubdirectory(ctx, volume, "Music", readKey);
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ(writeBatches().size(), 2u);
  EXPECT_THAT(logs.text(), HasSubstr("the record has been updated. Retrying..."));
  // The returned MID has to be the one from the attempt that was written. One from the refused
  // attempt would name a directory that does not exist.
  EXPECT_EQ(entriesOf(volume).back(), dirEntry(*retried, "Music"));
  platform.injectConflict(volume, 11);
  platform.clearReceived();
  auto conflicted = CreateSubdirectory(ctx, volume, "Jazz", readKey);
  ASSERT_FALSE(conflicted);
  EXPECT_EQ(conflicted.error().text(), "hashcid conflict");
  EXPECT_EQ(writeBatches().size(), 11u);
}

TEST_F(Namespace, NamesOfNewAndRenamedItemsFollowTheRules) {
  struct Case {
    std::string name, error;
  };
  const std::string rule = "invalid name: a name cannot ";
  // The explicit length is needed for the name with a zero byte, which would otherwise end at "a".
  // The limit counts bytes: 255 pass and 256 do not. Multi-byte characters pass in the last row
  // while one is refused as a control character, so the check cannot go by single byte values.
  const Case cases[] = {{"", rule + "be empty"},
                        {".", rule + "be \".\" or \"..\""},
                        {"..", rule + "be \".\" or \"..\""},
                        {"x/y", rule + "contain \"/\""},
                        {std::string("a\0b", 3), rule + "contain control characters"},
                        {"tab\there", rule + "contain control characters"},
                        {"del\x7f", rule + "contain control characters"},
                        {"c1\xc2\x85", rule + "contain control characters"},
                        {std::string(256, 'n'), rule + "be longer than 255 bytes"},
                        {std::string(255, 'n'), ""},
                        {"...", ""},
                        {".hidden", ""},
                        {"caf\xc3\xa9 \xe2\x82\xac", ""}};
  const std::string volume = makeVolume();
  auto a2 = CreateSubdirectory(ctx, volume, "A2", readKey);
  ASSERT_TRUE(a2) << a2.error().text();
  const std::string file = makeFile("old.txt");
  rewriteVolume(volume, {dirEntry(*a2, "A2"), fileEntry(file, "old.txt")}, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = CheckEntryName(c.name);
    // Accepted names are tried on the check alone, so the file keeps its name for the rows that
    // follow.
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), c.error);
    // Callers can test for the sentinel while the text gives the broken rule.
    EXPECT_TRUE(checked.error().is(ErrInvalidName));
    platform.clearReceived();
    auto renamed = Rename(ctx, file, volume, c.name, readKey);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().text(), c.error);
    // (An empty name is the creation's "invalid params"; one with "/" is a path.)
    if (!c.name.empty() && c.name != "x/y") {
      auto created = CreateSubdirectory(ctx, volume, c.name, readKey);
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().text(), c.error);
    }
    EXPECT_TRUE(writeBatches().empty());
    EXPECT_TRUE(platform.received().empty()) << "a refused name is not even read for";
  }
  // A path's new last component is checked: "A2/" names nothing inside A2.
  platform.clearReceived();
  // The path splits into "A2" and an empty last component. As the whole string is not empty, this
  // is an invalid name and not "invalid params".
  auto trailing = CreateSubdirectory(ctx, volume, "A2/", readKey);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().text(), rule + "be empty");
  EXPECT_TRUE(entriesOf(*a2).empty());
  EXPECT_TRUE(writeBatches().empty());
  // A stored name that breaks the rules still works: walked through, and renamed away from.
  const std::string odd = makeFolder(volume, "odd\x01name");
  rewriteVolume(volume, {dirEntry(*a2, "A2"), fileEntry(file, "old.txt"), dirEntry(odd, "odd\x01name")}, 5);
  // Only the last component, the one being created, has to follow the rules; earlier ones are just
  // looked up.
  auto inside = CreateSubdirectory(ctx, volume, "odd\x01name/inner", readKey);
  ASSERT_TRUE(inside) << inside.error().text();
  // Rename checks the new name and not the current one, otherwise such an item could never be
  // repaired.
  ASSERT_TRUE(Rename(ctx, odd, volume, "fine", readKey));
  EXPECT_EQ(entriesOf(volume).back().Name, "fine");
}

TEST_F(Namespace, ListingWindows) {
  const std::string volume = makeVolume();
  std::vector<MidDesc> entries;
  // Each entry has a real record, since the listing returns those too. All share the name "f", so
  // only the MIDs tell whether the window is right.
  for (int i = 0; i < 10; ++i) entries.push_back(dirEntry(makeFolder(volume, "f" + std::to_string(i)), "f"));
  const std::string folder = makeFolder(volume, "Big", entries);
  struct Case {
    int64_t limit, offset;
    size_t from, to;
  };
  // Each row gives limit and offset, then the expected half-open range: limit 3 at offset 4 lists
  // entries 4 to 6. Limit 0 means no limit, a negative value or an offset of 10 or more gives an
  // empty page, and a limit past the end is cut (100 at 8 lists the last two). In the final row
  // INT64_MAX - 3 + 4 would overflow by one.
  const Case cases[] = {{3, 4, 4, 7}, {0, 4, 4, 10}, {5, 10, 0, 0}, {5, 11, 0, 0},
                        {-1, 0, 0, 0}, {2, -1, 0, 0}, {100, 8, 8, 10},
                        // offset + limit past the largest integer: from the offset to the end
                        {INT64_MAX, 1, 1, 10}, {INT64_MAX, 9, 9, 10}, {INT64_MAX - 3, 4, 4, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + "@" + std::to_string(c.offset));
    auto listing = LsDir(ctx, folder, readKey, c.limit, c.offset);
    ASSERT_TRUE(listing) << listing.error().text();
    // The total counts the whole folder, even when the page is empty.
    EXPECT_EQ(listing->total, 10);
    EXPECT_EQ(listing->dag.Content,
              std::vector<MidDesc>(entries.begin() + static_cast<long>(c.from), entries.begin() + static_cast<long>(c.to)));
    // Records are returned for the page only, not for all ten entries.
    EXPECT_EQ(listing->records.size(), c.to - c.from);
    for (size_t i = c.from; i < c.to; ++i) EXPECT_TRUE(listing->records.count(entries[i].Mid));
  }
  auto empty = LsDir(ctx, makeFolder(volume, "Empty"), readKey, 0, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total, 0);
  EXPECT_TRUE(empty->records.empty());
}

TEST_F(Namespace, VolumeDescriptor) {
  const std::string volume = makeVolume("Holidays", {}, 0);
  auto fresh = GetVolume(ctx, readKey, volume);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(fresh->Name, "Holidays");
  EXPECT_EQ(fresh->Size, 0);
  EXPECT_TRUE(fresh->Content.empty());

  const std::string sized = makeFile("a.txt", 700);
  // With 0 in its record, this file's size has to come from its entry, 55. The other file shows
  // the opposite: the record's 700 wins over the entry's 5.
  const std::string unsized = makeFile("b.txt", 0);
  // The second value is not a number, so the update date falls back to the record's UpdatedAt,
  // while "123" is read as 123.
  mutablelayer::MutableRecordMetadata dates{{"createDate", "123"}, {"updateDate", "soon"}};
  ASSERT_TRUE(mutablelayer::UpdateMutableRecordMetadata(ctx, sized, dates));
  // The volume's size of 755 is 700 + 55, the sizes expected for the two files.
  rewriteVolume(volume, {fileEntry(sized, "a.txt"), {unsized, 1, 55, "File", "b.txt"}}, 755);
  // Read after the metadata update, so that UpdatedAt is the value the descriptor will see.
  const MutableRecord sizedRecord = recordOf(sized);
  auto described = GetVolume(ctx, readKey, volume);
  ASSERT_TRUE(described) << described.error().text();
  EXPECT_EQ(described->Mid, volume);
  EXPECT_EQ(described->Size, 755);
  ASSERT_EQ(described->Content.size(), 2u);
  EXPECT_EQ(described->Content[0],
            (ContentDescriptor{sized, "a.txt", 700, "File", 123, sizedRecord.UpdatedAt}));
  EXPECT_EQ(described->Content[1].Size, 55);

  // A folder's block does not read as a volume.
  EXPECT_FALSE(GetVolume(ctx, readKey, makeFolder(volume)));
}

}  // namespace
}  // namespace tolm::fsnamespace
