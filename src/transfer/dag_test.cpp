/*
 * Runs the DAG writers and readers against the fixture's block storage and platform, and checks
 * the results, the error texts and the log lines. A block goes through a writer, which returns its
 * id and, except for chunks, its key; it is then placed and read back, either by id and key or
 * through a platform record that carries both. Placing has to come before a read that should
 * succeed, as a block only written is not found by the reader. The tests share the fixture's read
 * key, dedup key and captured log.
 */
#include "src/transfer/dag.h"

#include "lib/base/msgpack/msgpack.h"
#include "src/crypto/aes.h"
#include "src/transfer/fixture_test.h"
#include "src/tolmtypes/dag_codec.h"

namespace tolm::transfer {
namespace {

using testing::bytesOf;
using ::testing::HasSubstr;
using ::testing::Not;
using tolmtypes::MidDesc;

// Adds to the storage fixture the step from a stored block to a MID, so that a test can pair any
// block, key and record type, including pairs that do not belong together.
class Dag : public testing::StorageTest {
 protected:
  // A platform record naming a block (with its key in hex).
  std::string recordFor(const std::string& cid, const std::vector<uint8_t>& key, const std::string& type) {
    // The key is stored in hex because the readers from a MID hex-decode it. Creation is checked
    // with EXPECT, as ASSERT needs a function returning void; the MID is therefore returned even
    // when the creation failed.
    mutablelayer::MutableRecord r;
    r.Mid = mutablelayer::GenerateNewMid(ctx);
    r.Cid = cid;
    r.BlockKey = crypto::hexEncode(key);
    r.Type = type;
    EXPECT_TRUE(mutablelayer::CreateMutableRecord(ctx, r, readKey));
    return r.Mid;
  }
  const std::vector<MidDesc> entries = {{"aa", 1, 10, "File", "a.txt"}, {"bb", 1, 0, "Directory", "sub"}};
};

TEST_F(Dag, ConvergentKindsGiveOneBlockPerContentRandomKindsANewOneEachTime) {
  auto folder1 = AddFolderDag(ctx, dedupKey, "Photos", 1, "Directory", entries, "vol");
  auto folder2 = AddFolderDag(ctx, dedupKey, "Photos", 1, "Directory", entries, "vol");
  ASSERT_TRUE(folder1 && folder2);
  EXPECT_EQ(folder1->cid, folder2->cid);
  EXPECT_EQ(folder1->key, folder2->key);
  EXPECT_EQ(folder1->key.size(), 32u);
  // Only the dedup key differs from the calls above, the volume MID included. The block key is
  // derived from it, so the same plain bytes encrypt differently and get another content id.
  auto otherVolume = AddFolderDag(ctx, std::vector<uint8_t>(32, 1), "Photos", 1, "Directory", entries, "vol");
  ASSERT_TRUE(otherVolume);
  EXPECT_NE(otherVolume->cid, folder1->cid);

  // Both trashes are empty and equal, so a difference in key and id can only come from the random
  // dedup key drawn at each write.
  auto trash1 = AddTrashDag(ctx, 1, "Trash", {});
  auto trash2 = AddTrashDag(ctx, 1, "Trash", {});
  ASSERT_TRUE(trash1 && trash2);
  EXPECT_NE(trash1->cid, trash2->cid);
  EXPECT_NE(trash1->key, trash2->key);

  // A file written without a dedup key gets a random one; a dedup key given but empty fails.
  auto file1 = AddFileDag(ctx, std::nullopt, "f", 1, "File", {});
  auto file2 = AddFileDag(ctx, std::nullopt, "f", 1, "File", {});
  ASSERT_TRUE(file1 && file2);
  EXPECT_NE(file1->block.cid(), file2->block.cid());
  auto empty = AddFolderDag(ctx, std::span<const uint8_t>(), "Photos", 1, "Directory", {}, "vol");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "empty data or key");

  // Stored size is the encrypted block's length: the encoding plus nonce and tag.
  auto plain = tolmtypes::encodeDag(tolmtypes::TolmFolderDag{"Photos", 1, "Directory", entries, "vol"});
  // The 28 added bytes do not depend on the record's length. The record encoded here must match
  // folder1 field by field, or the two lengths drift apart.
  EXPECT_EQ(folder1->size, static_cast<int64_t>(plain->size() + 28));
}

TEST_F(Dag, EveryReaderRoundTripsItsWriter) {
  // The kind text passed differs on purpose from the "FileChunk" expected below, which shows that
  // the argument is not what gets written.
  auto chunk = AddChunkDag(ctx, "ignored", 1, 2, 2, {{"bafkshard", 1, 11, {}, "", "", ""}}, 42);
  ASSERT_TRUE(chunk);
  auto file = AddFileDag(ctx, dedupKey, "a.txt", 1, "File", {{"c1", 1, 100, "FileChunk", ""}});
  auto folder = AddFolderDag(ctx, dedupKey, "Photos", 1, "Directory", entries, "vol");
  auto volume = AddVolumeDag(ctx, dedupKey, "Volume 1", 0, "Volume", entries);
  tolmtypes::TrashMidDesc trashed{1, "aa", 10, "File", "a.txt", "/a.txt", "vol", "vol", 1700000000};
  auto trash = AddTrashDag(ctx, 1, "Trash", {trashed});
  auto workspace = AddWorkspaceDag(ctx, "Workspace", 1, {{"vol", 0, 0, "Volume", "Volume 1"}}, "trash", 1, 0,
                                   "Trash", "");
  ASSERT_TRUE(file && folder && volume && trash && workspace);
  for (const std::string& cid : {chunk->cid().toString(), file->block.cid().toString(), folder->cid, volume->cid,
                                 trash->cid, workspace->cid}) {
    place(cid);
  }

  auto c = GetChunkDag(ctx, chunk->cid().toString());
  ASSERT_TRUE(c);
  // Comes from the message itself, not from the "ignored" given to the writer.
  EXPECT_EQ(c->Type, "FileChunk");
  EXPECT_EQ(c->EccParam, (tolmtypes::EccParam{2, 2}));
  EXPECT_EQ(c->Size, 42);
  ASSERT_EQ(c->Shards.size(), 1u);
  EXPECT_EQ(c->Shards[0].Cid, "bafkshard");
  // In clear: the stored bytes are the encoding itself.
  EXPECT_TRUE(tolmtypes::decodeChunkDag(chunk->data()));

  auto f = GetFileDag(ctx, file->block.cid().toString(), file->key);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (tolmtypes::TolmFileDag{"a.txt", 1, "File", {{"c1", 1, 100, "FileChunk", ""}}}));
  auto d = GetFolderDag(ctx, folder->cid, folder->key);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (tolmtypes::TolmFolderDag{"Photos", 1, "Directory", entries, "vol"}));
  auto v = GetVolumeDag(ctx, volume->cid, volume->key);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (tolmtypes::TolmVolumeDag{"Volume 1", 0, "Volume", entries}));
  auto t = GetTrashDag(ctx, trash->cid, trash->key);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (tolmtypes::TolmTrashDag{1, "Trash", {trashed}}));
  auto w = GetWorkspaceDag(ctx, workspace->cid, workspace->key);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Volumes, (std::vector<MidDesc>{{"vol", 0, 0, "Volume", "Volume 1"}}));
  EXPECT_EQ(w->Trash.Mid, "trash");

  // The folder reader reads a volume's block as a folder of kind "Volume".
  auto asFolder = GetFolderDag(ctx, volume->cid, volume->key);
  ASSERT_TRUE(asFolder);
  EXPECT_EQ(asFolder->Type, "Volume");
  EXPECT_EQ(asFolder->Content, entries);
  // The line shows that the folder form was tried first and failed before the block was read as a
  // volume.
  EXPECT_THAT(logs.text(), HasSubstr("Unable to decode the dag to a folder with protobuf"));

  // No key or dedup key in any line.
  const std::string text = logs.text();
  // Searched only after every write and read of this test, so the lines of both directions are
  // covered. The keys are looked for in hex, the form in which records hold them.
  for (const auto& key : {file->key, folder->key, volume->key, trash->key, workspace->key, dedupKey}) {
    EXPECT_THAT(text, Not(HasSubstr(crypto::hexEncode(key))));
  }
}

TEST_F(Dag, ReadersFromAMidCheckTheirKind) {
  const std::string volumeMid = makeVolume();
  const std::string folderMid = makeFolder(volumeMid);
  auto trash = AddTrashDag(ctx, 3, "Trash", {});
  ASSERT_TRUE(trash);
  place(trash->cid);
  // "TRASH" is the type of the platform record, while the reader checks the kind inside the block,
  // "Trash".
  const std::string trashMid = recordFor(trash->cid, trash->key, "TRASH");

  auto volume = GetVolumeDagFromMid(ctx, volumeMid, readKey);
  ASSERT_TRUE(volume) << volume.error().text();
  EXPECT_EQ(volume->Type, "Volume");
  EXPECT_FALSE(GetVolumeDagFromMid(ctx, folderMid, readKey));
  auto t = GetTrashDagFromMid(ctx, trashMid, readKey);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Type, "Trash");
  EXPECT_EQ(t->Version, 3);
  EXPECT_FALSE(GetTrashDagFromMid(ctx, folderMid, readKey));
  auto folder = GetFolderDagFromMid(ctx, folderMid, readKey);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->VolumeMid, volumeMid);
  EXPECT_THAT(logs.text(), HasSubstr("Resolving mid " + folderMid + " ---> "));

  // An older folder record (self-describing map) read as a volume has kind "Directory".
  base::msgpack::Writer w;
  // The header announces three pairs, Name, Type and Version; adding a pair below means raising
  // this count too.
  w.mapHeader(3);
  w.str("Name"); w.str("Old");
  w.str("Type"); w.str("Directory");
  w.str("Version"); w.integer(1);
  // This key is simply chosen, not derived from the content: a reader needs only the key its
  // record names.
  auto key = std::vector<uint8_t>(32, 9);
  auto sealed = crypto::EncryptData(key, w.bytes());
  auto block = AddBlock(ctx, *sealed);
  ASSERT_TRUE(block);
  place(block->cid().toString());
  const std::string olderMid = recordFor(block->cid().toString(), key, "DIRECTORY");
  auto older = GetVolumeDagFromMid(ctx, olderMid, readKey);
  ASSERT_FALSE(older);
  // Callers that probe a parent recognise the miss by this sentinel, so its identity is checked as
  // well as its text.
  EXPECT_TRUE(older.error().is(ErrNotAVolume));
  EXPECT_EQ(older.error().text(), "The Mid does not match a volume");
  auto olderTrash = GetTrashDagFromMid(ctx, olderMid, readKey);
  ASSERT_FALSE(olderTrash);
  EXPECT_EQ(olderTrash.error().text(), "The Mid does not match a trash");
}

TEST_F(Dag, FailuresOfRecordsKeysAndBlocks) {
  const std::string volumeMid = makeVolume();
  // The platform's text is only logged.
  auto missing = GetRecordFromMid(ctx, "00ff", readKey);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "unable to retrieve mutable for MID 00ff");
  EXPECT_THAT(logs.text(), HasSubstr("unable to retrieve mutable for MID 00ff, GetMutableRecord error "));
  // The workspace has its own record read, yet must report the same text as the other kinds.
  auto noWorkspace = GetWorkspaceDagFromMid(ctx, "00ff", readKey);
  ASSERT_FALSE(noWorkspace);
  EXPECT_EQ(noWorkspace.error().text(), "unable to retrieve mutable for MID 00ff");

  auto volume = mutablelayer::GetVolume(ctx, volumeMid, readKey);
  // The record names a real volume's block, so the failure below comes from the key and not from a
  // missing block.
  const std::string notHex = recordFor(volume->Cid, {}, "VOLUME");
  {
    // A block key that is not hexadecimal.
    auto rec = platform.record(notHex);
    // recordFor would turn any key into valid hex, so the field is replaced directly. It is
    // encrypted with the read key so that the record still decrypts and the read gets as far as
    // the hex decoding.
    auto enc = mutablelayer::encryptField(readKey, "zz-not-hex");
    (*rec)["encryptedBlockKey"] = *enc;
    platform.putRecord(*rec);
  }
  EXPECT_FALSE(GetVolumeDagFromMid(ctx, notHex, readKey));
  EXPECT_THAT(logs.text(), HasSubstr("Unable to decode block key: "));

  // 16 bytes are refused for their length; the 32 bytes of the next case pass that check and fail
  // in the decryption, which is logged.
  auto shortKey = GetVolumeDag(ctx, volume->Cid, std::vector<uint8_t>(16, 1));
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().text(), "Invalid key size");
  auto wrongKey = GetVolumeDag(ctx, volume->Cid, std::vector<uint8_t>(32, 1));
  ASSERT_FALSE(wrongKey);
  EXPECT_THAT(logs.text(), HasSubstr("Unable to decrypt dag from bytes: "));

  const std::string absent = fakes::FakeHelper::contentId("absent");
  EXPECT_FALSE(GetVolumeDag(ctx, absent, dedupKey));
  EXPECT_FALSE(GetTrashDag(ctx, absent, dedupKey));
  EXPECT_FALSE(GetChunkDag(ctx, absent));
  const std::string text = logs.text();
  EXPECT_THAT(text, HasSubstr("Unable to get block for CID " + absent + " :unable to get block for CID :"));
  // The newline pins the form that ends right after the id, as opposed to the one above that
  // appends the fetch error.
  EXPECT_THAT(text, HasSubstr("Unable to get block for CID " + absent + "\n"));

  // Bytes that are neither a message nor an older record.
  auto junk = crypto::EncryptData(dedupKey, bytesOf("\xc1\xc1 junk"));
  // The junk is sealed with the same key the reader is given, so decryption succeeds and only the
  // decoding can fail.
  auto block = AddBlock(ctx, *junk);
  place(block->cid().toString());
  EXPECT_FALSE(GetTrashDag(ctx, block->cid().toString(), dedupKey));
  EXPECT_THAT(logs.text(), HasSubstr("Unable to decode the dag neither as a message nor as an older record"));

  // A writer whose block cannot be stored returns the routing's error.
  monitoring::SetStorageStatus(monitoring::STARTING);
  auto unstored = AddFolderDag(ctx, dedupKey, "x", 1, "Directory", {}, "v");
  ASSERT_FALSE(unstored);
  EXPECT_EQ(unstored.error().text(), "unknown storage status: STARTING");
  // Put back before the next case, so that its failing write is due to the encoding and not to the
  // storage status.
  monitoring::SetStorageStatus(monitoring::READY_LIMITED);

  // A name that is not valid UTF-8 cannot be encoded; nothing is stored.
  const auto before = tmpStorageFiles();
  EXPECT_FALSE(AddFolderDag(ctx, dedupKey, "\xff\xfe", 1, "Directory", {}, "v"));
  // Encoding comes before sealing and storing, so a record that cannot be encoded leaves the
  // temporary storage as it was.
  EXPECT_EQ(tmpStorageFiles(), before);
  EXPECT_THAT(logs.text(), HasSubstr("Unable to encode the dag to bytes: "));
}

TEST_F(Dag, FileReaderFromAMidReturnsTheRecordAlsoWhenTheBlockFails) {
  auto file = AddFileDag(ctx, dedupKey, "a.txt", 1, "File", {});
  ASSERT_TRUE(file);
  const std::string mid = recordFor(file->block.cid().toString(), file->key, "FILE");
  // The block is written but not yet placed: the record resolves, then the block read fails, and
  // the result carries both the record and the error.
  FileDagFromMid notPlaced = GetFileDagFromMid(ctx, mid, readKey);
  ASSERT_TRUE(notPlaced.error);
  EXPECT_EQ(notPlaced.record.Mid, mid);
  EXPECT_EQ(notPlaced.record.Type, "FILE");

  place(file->block.cid().toString());
  FileDagFromMid read = GetFileDagFromMid(ctx, mid, readKey);
  // The message is evaluated only when the assertion fails, that is when error holds a value, so
  // the dereference is valid.
  ASSERT_FALSE(read.error) << read.error->text();
  EXPECT_EQ(read.dag.Name, "a.txt");
  EXPECT_EQ(read.record.Cid, file->block.cid().toString());

  FileDagFromMid none = GetFileDagFromMid(ctx, "00ff", readKey);
  ASSERT_TRUE(none.error);
  // The empty MID tells a failed record read from a failed block read, where the record is filled
  // in.
  EXPECT_EQ(none.record.Mid, "");
}

}  // namespace
}  // namespace tolm::transfer
