#include "src/transfer/thumbnail.h"

#include "src/bytes/hashcid.h"
#include "src/transfer/download_fixture_test.h"
#include "src/transfer/upload_handler.h"

namespace tolm::transfer {
namespace {

using ::testing::HasSubstr;
using testing::bytesOf;

class Thumbnails : public testing::DownloadTest {
 protected:
  // The metadata patches sent to the platform, as JSON objects.
  std::vector<nlohmann::json> metadataPatches() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : platform.received()) {
      if (r.method == "PATCH") out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }
};

TEST_F(Thumbnails, SizeLimitAndLimitedConnectivityChunk) {
  const Bytes key(32, 3);
  const Bytes exact(MaxThumbnailBytes, 'x');
  auto stored = UploadThumbnail(ctx, exact, key, "file-mid", "hash-1");
  ASSERT_TRUE(stored) << stored.error().text();
  auto last = helperNode.last();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->target, "/p2p/storage/chunk");
  EXPECT_EQ(last->header.value("MPTR"), "file-mid");
  EXPECT_EQ(last->header.value("HashCID"), "hash-1");
  EXPECT_THAT(last->header.value("X-Trace-Id"), ::testing::EndsWith("#0"));
  auto body = helperNode.stored(*stored);
  ASSERT_TRUE(body);
  auto opened = crypto::DecryptCipherData(key, bytesOf(*body));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*compression::Decode(*opened), exact);

  helperNode.clearReceived();
  const Bytes over(MaxThumbnailBytes + 1, 'x');
  auto refused = UploadThumbnail(ctx, over, key, "file-mid", "hash-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "thumbnail size exceeds 1MB");
  EXPECT_TRUE(helperNode.received().empty());

  // READY places the thumbnail through the peers' chunk upload, never the helper node.
  class NoPeers final : public UploadNetworkInterface {
   public:
    base::Result<std::shared_ptr<p2prpc::ByteStream>> OpenUploadStream(const base::Context&,
                                                                        const mf::PeerId&) override {
      return base::fail("no stream");
    }
    base::Result<tolmtypes::FinalPeersStruct> SelectPeers(const base::Context&, int64_t, bool) override {
      return base::fail("not_enough_peers");
    }
  };
  installUploadNetwork(std::make_shared<NoPeers>());
  monitoring::SetStorageStatus(monitoring::READY);
  helperNode.clearReceived();
  EXPECT_EQ(UploadThumbnail(ctx, bytesOf("t"), key, "m", "h").error().text(), "peers selection failed");
  EXPECT_TRUE(helperNode.received().empty());
  installUploadNetwork(nullptr);

  monitoring::SetStorageStatus("NOT_READY");
  EXPECT_EQ(UploadThumbnail(ctx, bytesOf("t"), key, "m", "h").error().text(), "unknown storage status: NOT_READY");
}

TEST_F(Thumbnails, UpdateReadAndMetadataKeepOtherKeys) {
  const std::string first = storeFileOf(1, 10, 1, 1, "a.jpg");
  const Bytes firstKey = fileKey;
  const std::string second = storeFile("b.jpg", {}, {});
  mutablelayer::MutableRecordMetadata metadata{{"createDate", "100"}};
  ASSERT_TRUE(mutablelayer::UpdateMutableRecordMetadata(ctx, first, metadata));

  EXPECT_EQ(UpdateThumbnail(ctx, first, readKey, {}).error().text(), "empty thumbnail");
  const Bytes thumbnail = bytesOf("preview one");
  ASSERT_TRUE(UpdateThumbnail(ctx, first, readKey, thumbnail));
  auto record = mutablelayer::GetMutableRecord(ctx, first, readKey);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Metadata->at("createDate"), "100");
  const std::string thumbnailCid = record->Metadata->at("thumbnailCid");
  // Naming it sealed the file's DAG again under a fresh key (the record's hash moved, so a change
  // of another device that read the record before refuses to overwrite it); the thumbnail is
  // stored under that key, and the file's DAG reads as before.
  auto key = crypto::hexDecode(record->BlockKey);
  ASSERT_TRUE(key);
  EXPECT_NE(*key, firstKey);
  auto posted = helperNode.stored(thumbnailCid);
  ASSERT_TRUE(posted);
  EXPECT_TRUE(crypto::DecryptCipherData(*key, bytesOf(*posted)));
  FileDagFromMid dag = GetFileDagFromMid(ctx, first, readKey);
  ASSERT_FALSE(dag.error) << dag.error->text();
  EXPECT_EQ(dag.dag.Name, "a.jpg");

  auto answers = GetThumbnails(ctx, {first, second}, readKey);
  ASSERT_TRUE(answers) << answers.error().text();
  ASSERT_EQ(answers->size(), 2u);
  EXPECT_EQ((*answers)[0].Mid, first);
  EXPECT_EQ((*answers)[0].Thumbnail, thumbnail);
  EXPECT_FALSE((*answers)[0].Error);
  EXPECT_EQ((*answers)[1].Mid, second);
  EXPECT_TRUE((*answers)[1].Thumbnail.empty());
  ASSERT_TRUE((*answers)[1].Error);
  EXPECT_EQ((*answers)[1].Error->text(), "Record not found");
  EXPECT_FALSE(GetThumbnails(ctx, {first, "no-such-mid"}, readKey));

  // A new thumbnail replaces the name; reading returns the new bytes.
  const Bytes replacement = bytesOf("preview two, longer");
  ASSERT_TRUE(UpdateThumbnail(ctx, first, readKey, replacement));
  answers = GetThumbnails(ctx, {first}, readKey);
  ASSERT_TRUE(answers);
  EXPECT_EQ((*answers)[0].Thumbnail, replacement);

  // Only the date and size keys are written, merged into what the record holds.
  platform.clearReceived();
  ASSERT_TRUE(UpdateMetadata(ctx, first, {{"color", "red"}, {"thumbnailCid", "forged"}}));
  EXPECT_TRUE(metadataPatches().empty());
  ASSERT_TRUE(UpdateMetadata(ctx, first, {{"accessDate", "7"}, {"size", "10"}, {"color", "red"}}));
  auto patches = metadataPatches();
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]["accessDate"], "7");
  EXPECT_EQ(patches[0]["size"], "10");
  EXPECT_EQ(patches[0]["createDate"], "100");
  EXPECT_TRUE(patches[0].contains("agentVersion"));
  EXPECT_FALSE(patches[0].contains("color"));
  record = mutablelayer::GetMutableRecord(ctx, first, readKey);
  EXPECT_EQ(record->Metadata->at("thumbnailCid"),
            platform.record(first)->at("metadata").at("thumbnailCid").get<std::string>());
  EXPECT_TRUE(record->Metadata->count("thumbnailCid"));
}

// The platform refuses the naming as it does when another device changed the file's record in the
// meantime: the thumbnail is stored again under the key the file has then and named; it reads.
TEST_F(Thumbnails, ANamingRefusedByTheRecordsHashIsDoneAgain) {
  const std::string mid = storeFileOf(1, 10, 1, 1, "d.jpg");
  platform.injectConflict(mid, 2);
  const Bytes thumbnail = bytesOf("a preview named on the third try");
  ASSERT_TRUE(UpdateThumbnail(ctx, mid, readKey, thumbnail));
  EXPECT_EQ(platform.pendingConflicts(mid), 0);
  auto answers = GetThumbnails(ctx, {mid}, readKey);
  ASSERT_TRUE(answers) << answers.error().text();
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_FALSE((*answers)[0].Error) << (*answers)[0].Error->text();
  EXPECT_EQ((*answers)[0].Thumbnail, thumbnail);
  // Refused every time: the caller hears of it, and the record still names no thumbnail.
  const std::string other = storeFileOf(1, 10, 1, 1, "e.jpg");
  platform.injectConflict(other, 100);
  auto refused = UpdateThumbnail(ctx, other, readKey, thumbnail);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(mutablelayer::ErrHashCidConflict));
  auto record = mutablelayer::GetMutableRecord(ctx, other, readKey);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->Metadata && record->Metadata->count("thumbnailCid"));
}

TEST_F(Thumbnails, ReadyThumbnailIsRebuiltFromItsShards) {
  monitoring::SetStorageStatus(monitoring::READY);
  const Bytes thumbnail = bytesOf("a preview sharded onto peers");
  const std::string mid = storeFileOf(1, 10, 1, 1, "c.jpg");
  const testing::StoredChunk chunk = storeChunk(thumbnail, 2, 2, &fileKey);
  mutablelayer::MutableRecordMetadata metadata{{"thumbnailCid", chunk.dagCid}};
  ASSERT_TRUE(mutablelayer::UpdateMutableRecordMetadata(ctx, mid, metadata));
  node->remove(chunk.shardCids[0]);
  helperNode.clearScript();  // nothing comes from the helper
  auto answers = GetThumbnails(ctx, {mid}, readKey);
  ASSERT_TRUE(answers);
  ASSERT_FALSE((*answers)[0].Error) << (*answers)[0].Error->text();
  EXPECT_EQ((*answers)[0].Thumbnail, thumbnail);
  EXPECT_THAT(logs.text(), HasSubstr("Getting shards for chunk cid:" + chunk.dagCid));

  // In limited connectivity a missing chunk is an error of that record only.
  monitoring::SetStorageStatus(monitoring::READY_LIMITED);
  helperNode.script("GET", "/p2p/storage/chunk/" + chunk.dagCid, {404, "application/json", "{}"}, true);
  answers = GetThumbnails(ctx, {mid}, readKey);
  ASSERT_TRUE(answers);
  ASSERT_TRUE((*answers)[0].Error);
  EXPECT_EQ((*answers)[0].Error->text(), "Unable to get chunk by cid: " + chunk.dagCid + " with statusCode 404");
}

}  // namespace
}  // namespace tolm::transfer
