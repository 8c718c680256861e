/*
 * Checks the stored form of a task from both sides: what goes in must come back equal, and what
 * must not be readable is searched for in the raw bytes. The fixture installs a local key for each
 * test, and single tests remove or replace it to see encoding and decoding fail. Other tests write
 * MessagePack by hand to stand for records that the encoder would not produce itself.
 */
#include "src/tolmtypes/task/stored.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/msgpack/msgpack.h"

namespace tolm::task {
namespace {

namespace mp = base::msgpack;

// A one-field map that serves as any foreign encoded value. Different texts give different bytes,
// so values put in the wrong field or order break the comparison.
StoredValue encodedText(std::string_view s) {
  mp::Writer w;
  w.mapHeader(1);
  w.str("Cid");
  w.str(s);
  return StoredValue{w.take()};
}

TaskDesc fullTask() {
  TaskDesc t;
  t.TaskId = "1ef00000-0000-6000-8000-000000000001";
  t.Type = "FILE_UPLOAD";
  t.Step = "CHUNK_UPLOAD";
  t.Status = "FAILED";
  t.TimeStamps.Submitted = 1700000000;
  t.TimeStamps.Executions = {{1, 2, 0, 3}, {4, 0, 0, 5}};
  t.Progress = 3;
  t.FailReason = "RETRIABLE";
  t.Payload = R"({"parentMid":"p"})";
  t.NbTentatives = 2;
  t.ErrorMessage = "file_error";
  FileUploadOrUpdateMetadata m;
  m.VolumeMid = "v";
  m.ParentMid = "p";
  m.FileMid = "f";
  m.MutableRecords["POST"] = {encodedText("a"), encodedText("b")};
  m.FileCid = "bafyfile";
  m.ShardCidDescList[0] = {encodedText("s0"), encodedText("s1")};
  // Index 7 after 0 leaves a gap, which a form that stored shards as a plain list would lose.
  m.ShardCidDescList[7] = {encodedText("s2")};
  m.ChunkCidDescList = {encodedText("c0")};
  m.FileDagCidDesc = encodedText("dag");
  m.ParentCidDesc = encodedText("parent");
  m.ParentMutables = {encodedText("pm")};
  m.FileMidDesc = encodedText("entry");
  m.Readkey = {1, 2, 3};
  m.DedupKey = {4, 5, 6};
  m.UploadEvent = encodedText("event");
  m.FinalPeers = encodedText("peers");
  // Larger than 32 bits can hold (4294967295), so a narrowed size would not come back equal.
  m.FileSize = 1234567890123;
  m.FileName = "a.txt";
  m.FilePath = "/home/u/a.txt";
  m.FileBlockKey = std::vector<uint8_t>(32, 9);
  m.NbMetadataPeers = 3;
  m.NbDataShardPeers = 4;
  m.NbParityShardPeers = 5;
  m.IsUpdate = false;
  m.FileDates = {{"createDate", "1700000000"}};
  m.HasThumbnail = true;
  t.Metadata = m;
  return t;
}

class StoredTaskTest : public testing::Test {
 protected:
  void SetUp() override { installLocalKey(std::vector<uint8_t>(32, 0x42)); }
  // The key is global to the process, so it is removed here to keep one test's key from reaching
  // the next.
  void TearDown() override { installLocalKey({}); }
};

TEST_F(StoredTaskTest, RoundTripKeepsEveryFieldButTheToken) {
  TaskDesc t = fullTask();
  t.UserJWT = "eyJ.secret.token";
  auto bytes = encodeStoredTask(t);
  ASSERT_TRUE(bytes) << bytes.error().text();
  std::string raw(bytes->begin(), bytes->end());
  EXPECT_EQ(raw.find("eyJ.secret.token"), std::string::npos);
  auto back = decodeStoredTask(*bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->UserJWT, "");
  // The token is the one field that is meant to be lost; with it cleared, the comparison covers
  // all the others.
  t.UserJWT.clear();
  EXPECT_EQ(*back, t);
}

TEST_F(StoredTaskTest, KeysAreStoredEncrypted) {
  TaskDesc t = fullTask();
  auto bytes = encodeStoredTask(t);
  ASSERT_TRUE(bytes);
  std::string raw(bytes->begin(), bytes->end());
  // The clear block key of fullTask is 32 bytes of 9 and its dedup key is 4, 5, 6; neither run may
  // appear in the output.
  EXPECT_EQ(raw.find(std::string(32, '\x09')), std::string::npos);
  EXPECT_EQ(raw.find(std::string("\x04\x05\x06")), std::string::npos);
  // Without the key the keys cannot be stored nor read back.
  installLocalKey({});
  // The error is still recognised as the sentinel after putCurrent has wrapped it with its own
  // text.
  EXPECT_TRUE(encodeStoredTask(t).error().is(ErrNoLocalKey));
  EXPECT_TRUE(decodeStoredTask(*bytes).error().is(ErrNoLocalKey));
  installLocalKey(std::vector<uint8_t>(32, 0x43));
  // With a different key installed, decoding must fail and not hand back wrong key bytes.
  EXPECT_FALSE(decodeStoredTask(*bytes));
}

TEST_F(StoredTaskTest, TheKeysOfTheRecordsKeptForAnUpdateAreStoredEncrypted) {
  const std::string blockKey(64, 'b'), dedupKey(64, 'd');
  auto record = [&](std::string_view key, std::string_view dedup) {
    mp::Writer w;
    w.mapHeader(4);
    w.str("Mid"); w.str("file-mid");
    w.str("Cid"); w.str("bafyfile");
    w.str("BlockKey"); w.str(key);
    w.str("DedupKey"); w.str(dedup);
    return StoredValue{w.take()};
  };
  TaskDesc t = fullTask();
  t.Type = "FILE_UPDATE";
  auto& m = std::get<FileUploadOrUpdateMetadata>(t.Metadata);
  m.IsUpdate = true;
  // Three cases in one list: keys with content, keys that are empty text and need no encryption,
  // and a record without key fields, which must come back with the same bytes.
  m.ParentMutables = {record(blockKey, dedupKey), record("", ""), encodedText("pm")};
  auto bytes = encodeStoredTask(t);
  ASSERT_TRUE(bytes) << bytes.error().text();
  std::string raw(bytes->begin(), bytes->end());
  EXPECT_EQ(raw.find(blockKey), std::string::npos) << "the updated file's block key stands in clear";
  EXPECT_EQ(raw.find(dedupKey), std::string::npos);
  auto back = decodeStoredTask(*bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, t);
  // Without the local key, a record's key can no more be stored than the working state's.
  installLocalKey({});
  // With the working state's own keys cleared, only the first record still needs the local key, so
  // the error can come from nowhere else.
  TaskDesc clear = t;
  std::get<FileUploadOrUpdateMetadata>(clear.Metadata).FileBlockKey.clear();
  std::get<FileUploadOrUpdateMetadata>(clear.Metadata).DedupKey.clear();
  EXPECT_TRUE(encodeStoredTask(clear).error().is(ErrNoLocalKey)) << "a record's key needs the local key as well";
}

TEST_F(StoredTaskTest, TasksWithoutKeysNeedNoLocalKey) {
  installLocalKey({});
  TaskDesc t;
  t.TaskId = "x";
  // The block key and dedup key stay empty, and empty keys pass sealKey and openKey before the
  // local key is looked up.
  t.Metadata = FileUploadOrUpdateMetadata{.FileMid = "m"};
  auto bytes = encodeStoredTask(t);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*decodeStoredTask(*bytes), t);
}

TEST_F(StoredTaskTest, EarlierWorkingStateAndNoneReadBack) {
  TaskDesc t = fullTask();
  FileUploadMetadata e;
  e.VolumeMid = "v";
  e.FileMid = "old";
  e.ShardCidDescList[1] = {encodedText("x")};
  e.Readkey = {7};
  e.FileSize = 9;
  e.NbParityShardPeers = 2;
  // Assigning the other alternative switches the variant, so the encoder takes the branch with the
  // earlier tag.
  t.Metadata = e;
  auto back = decodeStoredTask(*encodeStoredTask(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  // No working state is written as nil and must read back as std::monostate.
  t.Metadata = std::monostate{};
  EXPECT_EQ(*decodeStoredTask(*encodeStoredTask(t)), t);
}

TEST_F(StoredTaskTest, OlderRecordsWithATokenAndUnknownFieldsDecode) {
  mp::Writer w;
  w.mapHeader(5);
  w.str("TaskId"); w.str("old-1");
  w.str("UserJWT"); w.str("stored-token");
  w.str("Status"); w.str("PENDING");
  // The unknown value is an array, so skipping it must pass over its items too; otherwise
  // "Progress" would not be found where the next name is expected.
  w.str("Unknown"); w.arrayHeader(2); w.integer(1); w.str("x");
  w.str("Progress"); w.nil();
  auto back = decodeStoredTask(w.bytes());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->TaskId, "old-1");
  EXPECT_EQ(back->UserJWT, "");
  EXPECT_EQ(back->Status, "PENDING");
}

TEST_F(StoredTaskTest, MalformedRecordsFail) {
  const std::vector<std::vector<uint8_t>> cases = {
      {},                    // nothing
      {0x92, 0x01, 0x02},    // an array, not a map
      {0x81, 0xa6, 'T', 'a', 's', 'k', 'I', 'd', 0x05},  // TaskId of the wrong type
      {0x80, 0x80},          // trailing bytes
  };
  // The decoder must report each of these as an error and not return a partly filled task.
  for (const auto& c : cases) EXPECT_FALSE(decodeStoredTask(c));
}

}  // namespace
}  // namespace tolm::task
