/*
 * Exercises the record, batch, volume and workspace calls against the platform that the test
 * fixture provides. A typical check writes through the public function, parses the JSON body the
 * platform last received, then reads the object back to show that the stored form decrypts to the
 * same values. Scripted replies stand in for the platform's own answers where a certain status is
 * needed. Steps inside one test build on the state left by earlier ones, so their order matters,
 * and the list of received requests is cleared before a count or an emptiness check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/crypto/aes.h"
#include "src/mutable/fixture_test.h"
#include "src/mutable/records.h"
#include "src/mutable/volumes.h"

namespace tolm::mutablelayer {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// Both keys have the required 32 bytes, so a read with the second one gets past the length check
// and fails at authentication instead.
const ReadKey kKey(32, 7);
const ReadKey kOtherKey(32, 9);

// The content id is derived from the mid, so a test can predict the hash of "m1" as
// hashCidOf("bafy-m1"). The block key holds raw non-printable bytes, which makes the round trip
// cover binary data and not just text.
MutableRecord sample(const std::string& mid, int64_t size = 10) {
  MutableRecord r;
  r.Mid = mid;
  r.Cid = "bafy-" + mid;
  r.BlockKey = std::string("\x01\x02\x03", 3);
  r.DedupKey = "dedup";
  r.Size = size;
  r.Type = "FILE";
  return r;
}

using Records = MutableTest;

TEST_F(Records, CreateThenReadRoundTripsWithTheReadKey) {
  MutableRecord r = sample("m1");
  r.DedupKey = "";
  r.Metadata = MutableRecordMetadata{{"size", "10"}};
  // The record is passed by reference and changed by the call, which is why the next checks look
  // at r itself for the added metadata entry.
  ASSERT_TRUE(CreateMutableRecord(ctx, r, kKey));
  EXPECT_EQ(r.Metadata->at("agentVersion"), std::string(env::AgentVersion));
  EXPECT_EQ(r.Metadata->at("size"), "10");

  json sent = json::parse(platform.last()->body);
  // An empty dedup key must go out as an empty string, not as the ciphertext of nothing, so that
  // the read below gives back an empty key.
  EXPECT_EQ(sent["encryptedDedupKey"], "");
  EXPECT_EQ(sent["hashCid"], hashCidOf("bafy-m1"));
  // A single write sends the expiry as a JSON number; batch items send it as the text "0".
  EXPECT_EQ(sent["expire"], 0);
  EXPECT_FALSE(sent.contains("createdAt"));
  EXPECT_EQ(sent["type"], "FILE");
  // One entry came from the caller (size) and one was added by the write.
  EXPECT_EQ(sent["metadata"].size(), 2u);
  EXPECT_EQ(sent["encryptedCid"], *encryptField(kKey, "bafy-m1"));  // deterministic

  auto back = GetMutableRecord(ctx, "m1", kKey);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Cid, "bafy-m1");
  EXPECT_EQ(back->BlockKey, r.BlockKey);
  EXPECT_EQ(back->DedupKey, "");
  EXPECT_EQ(back->HashCid, hashCidOf("bafy-m1"));
  EXPECT_EQ(back->Size, 10);
  EXPECT_EQ(back->Type, "FILE");

  // A wrong key must end in an error and never in garbled fields, and the error has to differ from
  // that of an absent record.
  auto wrong = GetMutableRecord(ctx, "m1", kOtherKey);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(crypto::ErrMessageAuthentication));
}

// Takes record m2 through creation, a duplicate, a stale update, a good update and a metadata
// change; the later steps need what the earlier ones stored.
TEST_F(Records, StatusesMapToTheirErrors) {
  auto missing = GetMutableRecord(ctx, "nope", kKey);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "unable to get Mutable record for mid nope, received HTTP status code: 404");
  // The body's own message "x" must not surface: a 400 on a read becomes the fixed sentinel text.
  platform.script("GET", "/v1/mutablerecords/bad", {.status = 400, .body = R"({"code":400,"message":"x"})"});
  EXPECT_EQ(GetMutableRecord(ctx, "bad", kKey).error().text(), "Invalid Request");

  MutableRecord r = sample("m2");
  ASSERT_TRUE(CreateMutableRecord(ctx, r, kKey));
  auto again = CreateMutableRecord(ctx, r, kKey);  // 409
  EXPECT_EQ(again.error().text(), "Unable to create new record with mid m2");

  platform.clearReceived();
  // A 5-byte key has to be refused before anything is sent, as the empty request list then shows.
  EXPECT_EQ(CreateMutableRecord(ctx, r, ReadKey(5, 1)).error().text(), "Invalid key size");
  EXPECT_TRUE(platform.received().empty());

  // The type is filled in on purpose, so that the check further down can show it is left out of
  // the request.
  UpdatableMutableRecord change{"bafy-new", "stale-hash", 11, "k", "d", 0, "FILE", std::nullopt};
  auto conflict = UpdateMutableRecord(ctx, "m2", change, kKey);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().is(ErrHashCidConflict));
  EXPECT_EQ(conflict.error().text(), "hashcid conflict");
  // The same stale hash on an unknown mid is no conflict, since re-reading and retrying could not
  // help there.
  EXPECT_EQ(UpdateMutableRecord(ctx, "absent", change, kKey).error().text(),
            "Unable to update mutable record with mid absent");

  // The hash must be that of the content id now stored, "bafy-m2", for the platform to accept the
  // change.
  change.PreviousHashCid = hashCidOf("bafy-m2");
  auto updated = UpdateMutableRecord(ctx, "m2", change, kKey);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->Mid, "m2");
  EXPECT_EQ(updated->Cid, "bafy-new");
  json sent = json::parse(platform.last()->body);
  EXPECT_EQ(sent["previousHashCid"], hashCidOf("bafy-m2"));
  EXPECT_FALSE(sent.contains("type"));
  EXPECT_EQ(GetMutableRecord(ctx, "m2", kKey)->Cid, "bafy-new");

  MutableRecordMetadata meta{{"thumbnailCid", "t"}};
  ASSERT_TRUE(UpdateMutableRecordMetadata(ctx, "m2", meta));
  // Comparing the whole body shows that the metadata is sent as a bare object, with nothing
  // wrapped around it.
  EXPECT_EQ(json::parse(platform.last()->body), json({{"agentVersion", env::AgentVersion}, {"thumbnailCid", "t"}}));
  EXPECT_FALSE(UpdateMutableRecordMetadata(ctx, "absent", meta));  // 404 is not reported as done
}

TEST_F(Records, NewMidsAreRandomSha256Hex) {
  std::string a = GenerateNewMid(ctx), b = GenerateNewMid(ctx);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// 250 records make batches of 100, 100 and 50. A conflict in the second must keep the third from
// being sent.
TEST_F(Records, BatchWritesGoInChunksOfHundredAndStopAtAConflict) {
  std::vector<MutableRecord> records;
  for (int i = 0; i < 250; ++i) records.push_back(sample("b" + std::to_string(i), 1024));
  std::map<std::string, std::vector<MutableRecord>> byMethod{{"POST", records}};
  // Index 150 falls in the second batch, which covers 100 to 199.
  platform.injectConflict("b150");
  auto r = CreateOrUpdateBulkMutableRecords(ctx, byMethod, kKey);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrHashCidConflict));
  auto sent = platform.received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header.value("Istransactional"), "true");
  EXPECT_EQ(sent[0].header.value("Includemetadata"), "true");
  json first = json::parse(sent[0].body);
  EXPECT_EQ(first.size(), 100u);
  EXPECT_EQ(first[0]["method"], "POST");
  // Unlike single writes, batch items carry their numbers as text.
  EXPECT_EQ(first[0]["body"]["size"], "1024");
  EXPECT_EQ(first[0]["body"]["expire"], "0");
  EXPECT_FALSE(first[0]["body"].contains("previousHashCid"));
  EXPECT_FALSE(first[0]["body"].contains("createdAt"));
  // The first batch stays written although the call as a whole fails; nothing is rolled back
  // across batches. A caller that retries must expect some of its records to exist already.
  EXPECT_TRUE(platform.record("b99"));
  EXPECT_FALSE(platform.record("b150"));
  EXPECT_FALSE(platform.record("b249"));

  platform.clearReceived();
  // New mids are needed because the first batch of the failed run is already stored under the old
  // ones.
  for (int i = 0; i < 250; ++i) byMethod["POST"][i].Mid = "c" + std::to_string(i);
  ASSERT_TRUE(CreateOrUpdateBulkMutableRecords(ctx, byMethod, kKey));
  ASSERT_EQ(platform.received().size(), 3u);
  EXPECT_EQ(json::parse(platform.received()[2].body).size(), 50u);

  platform.clearReceived();
  std::map<std::string, std::vector<MutableRecord>> none;
  EXPECT_TRUE(CreateOrUpdateBulkMutableRecords(ctx, none, kKey));
  EXPECT_TRUE(platform.received().empty());
}

TEST_F(Records, PreEncryptedRecordsAreSentAsHeldAndReadBackInBulk) {
  MutableRecord plain = sample("p1");
  auto encrypted = CreateEncryptedMutableRecordFrom(plain, kKey);
  ASSERT_TRUE(encrypted);
  // The content id is replaced by its ciphertext, but the hash is still that of the plain id, so
  // it agrees with the hash a normal write would send.
  EXPECT_EQ(encrypted->Cid, *encryptField(kKey, "bafy-p1"));
  EXPECT_EQ(encrypted->HashCid, hashCidOf("bafy-p1"));
  std::map<std::string, std::vector<MutableRecord>> byMethod{{"POST", {*encrypted}}};
  ASSERT_TRUE(CreateOrUpdateBulkMutableRecords(ctx, byMethod, {}));
  json item = json::parse(platform.last()->body)[0]["body"];
  // These four values must equal what the record held, so a second round of encryption would show
  // up here.
  EXPECT_EQ(item["encryptedCid"], encrypted->Cid);
  EXPECT_EQ(item["encryptedBlockKey"], encrypted->BlockKey);
  EXPECT_EQ(item["encryptedDedupKey"], encrypted->DedupKey);
  EXPECT_EQ(item["hashCid"], encrypted->HashCid);

  std::vector<MutableRecord> more;
  std::vector<std::string> mids{"p1"};
  // With p1 this makes 150 mids, enough to need a second read batch. The size equals the loop
  // index, so each q record can be told apart when it comes back.
  for (int i = 0; i < 149; ++i) {
    more.push_back(sample("q" + std::to_string(i), i));
    mids.push_back("q" + std::to_string(i));
  }
  std::map<std::string, std::vector<MutableRecord>> posts{{"POST", more}};
  ASSERT_TRUE(CreateOrUpdateBulkMutableRecords(ctx, posts, kKey));
  // The update batch writes PUT items with the previous hash.
  more[0].PreviousHashCid = hashCidOf(more[0].Cid);
  // The previous hash has to be taken before this assignment; afterwards it would be the hash of
  // the new id and no longer match the stored record.
  more[0].Cid = "bafy-changed";
  std::vector<MutableRecord> one{more[0]};
  ASSERT_TRUE(UpdateBulkMutableRecords(ctx, one, kKey));
  EXPECT_EQ(json::parse(platform.last()->body)[0]["method"], "PUT");

  platform.clearReceived();
  auto read = GetBulkMutableRecords(ctx, mids, kKey);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(platform.received().size(), 2u);
  ASSERT_EQ(read->size(), 150u);
  EXPECT_EQ((*read)[0].Cid, "bafy-p1");
  EXPECT_EQ((*read)[0].DedupKey, "dedup");  // the dedup key is decrypted too
  EXPECT_EQ((*read)[1].Cid, "bafy-changed");
  // p1 takes index 0, so q148 lands at 149: results keep the order of the mids across both
  // batches.
  EXPECT_EQ((*read)[149].Mid, "q148");
  EXPECT_EQ((*read)[149].Size, 148);
  // sample() sets no metadata, so this entry exists only because the batch write created the map.
  EXPECT_THAT((*read)[5].Metadata->at("agentVersion"), env::AgentVersion);

  // One unknown mid fails the whole read; the 150 records that do exist are not returned.
  mids.push_back("unknown");
  EXPECT_EQ(GetBulkMutableRecords(ctx, mids, kKey).error().text(), "error retrieving mutable record");
  // Reads and updates post to the same batch path, so this one reply serves both calls below until
  // the script is cleared.
  platform.script("POST", "/v1/mutablerecords/batch", {.status = 500, .body = R"({"code":500,"message":"x"})"}, true);
  EXPECT_EQ(GetBulkMutableRecords(ctx, {"p1"}, kKey).error().text(), "could not complete batch operation");
  EXPECT_EQ(UpdateBulkMutableRecords(ctx, one, kKey).error().text(), "could not complete batch operation");
  platform.clearScript();
  platform.clearReceived();
  EXPECT_TRUE(GetBulkMutableRecords(ctx, {}, kKey)->empty());
  EXPECT_TRUE(platform.received().empty());
}

TEST_F(Records, RefusedBatchItemIsNotReportedAsWritten) {
  // The refusal appears only in the second item's code, 409 after a 201, so the outcome has to be
  // taken from the items and not from the reply as a whole.
  platform.script("POST", "/v1/mutablerecords/batch",
                  {.body = R"([{"code":201,"body":{}},{"code":409,"body":{"message":"conflict"}}])"});
  std::vector<MutableRecord> two{sample("r1"), sample("r2")};
  auto r = UpdateBulkMutableRecords(ctx, two, kKey);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrHashCidConflict));
}

using Volumes = MutableTest;

TEST_F(Volumes, VolumeRoundTripAndConflict) {
  Volume v{"vol1", "bafy-vol", "", "00ff", 42};
  ASSERT_TRUE(CreateVolume(ctx, v, kKey));
  json sent = json::parse(platform.last()->body);
  // A volume is stored as a mutable record and is marked by this type.
  EXPECT_EQ(sent["type"], "VOLUME");
  EXPECT_EQ(sent["encryptedDedupKey"], "");
  auto back = GetVolume(ctx, "vol1", kKey);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, v);
  EXPECT_TRUE(GetVolume(ctx, "vol1", kOtherKey).error().is(crypto::ErrMessageAuthentication));
  EXPECT_EQ(GetVolume(ctx, "nope", kKey).error().text(), "Could not retrieve the Volume for mid  nope");
  EXPECT_EQ(CreateVolume(ctx, v, kKey).error().text(), "Unable to create new Volume with mid vol1");

  auto stale = UpdateVolume(ctx, "stale", kKey, "vol1", "bafy-2", "dd", "00ee", 50);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "Unable to create new Volume with mid vol1");
  // The message is the volume's own, yet is() still finds the conflict sentinel; callers should
  // test for a conflict that way and not by text.
  EXPECT_TRUE(stale.error().is(ErrHashCidConflict));
  auto updated = UpdateVolume(ctx, hashCidOf("bafy-vol"), kKey, "vol1", "bafy-2", "dd", "00ee", 50);
  ASSERT_TRUE(updated);
  EXPECT_EQ(*GetVolume(ctx, "vol1", kKey), (Volume{"vol1", "bafy-2", "dd", "00ee", 50}));
  auto missing = UpdateVolume(ctx, "", kKey, "nope", "c", "", "", 0);
  ASSERT_FALSE(missing);
  // An absent volume must not look like a conflict, which would invite a pointless retry.
  EXPECT_FALSE(missing.error().is(ErrHashCidConflict));
}

TEST_F(Volumes, WorkspaceRequestsAndTheirStatuses) {
  Workspace w{"ws1", "bafy-ws", "0011"};
  ASSERT_TRUE(CreateWorkspace(ctx, w, kKey));
  // The exact comparison shows that a workspace is sent without a hash, type or metadata. On
  // creation the mid travels in the body; the update names it in the path and sends a size of 0
  // instead.
  EXPECT_EQ(json::parse(platform.last()->body),
            json({{"encryptedBlockKey", *encryptField(kKey, "0011")}, {"encryptedCid", *encryptField(kKey, "bafy-ws")},
                  {"mutableId", "ws1"}}));
  EXPECT_EQ(*GetWorkspace(ctx, "ws1", kKey), w);
  EXPECT_EQ(GetWorkspace(ctx, "nope", kKey).error().text(), "Could not retrieve the Workspace for mid  nope");

  w.Cid = "bafy-ws2";
  ASSERT_TRUE(UpdateWorkspace(ctx, w, kKey));
  EXPECT_EQ(json::parse(platform.last()->body),
            json({{"encryptedBlockKey", *encryptField(kKey, "0011")}, {"encryptedCid", *encryptField(kKey, "bafy-ws2")},
                  {"size", 0}}));
  EXPECT_EQ(GetWorkspace(ctx, "ws1", kKey)->Cid, "bafy-ws2");

  platform.script("POST", "/v1/workspaces", {.status = 409, .body = R"({"code":409,"message":"exists"})"});
  EXPECT_EQ(CreateWorkspace(ctx, w, kKey).error().text(), "Unable to create new record with mid ws1");
  // The percent sign checks that the platform's message is passed on as it is and not read as a
  // format string.
  platform.script("POST", "/v1/workspaces", {.status = 400, .body = R"({"code":400,"message":"bad 100% workspace"})"});
  EXPECT_EQ(CreateWorkspace(ctx, w, kKey).error().text(), "bad 100% workspace");
  platform.script("PUT", "/v1/workspaces/ws1", {.status = 404, .body = R"({"code":404,"message":"no such workspace"})"});
  EXPECT_EQ(UpdateWorkspace(ctx, w, kKey).error().text(), "no such workspace");
  // With an empty body there is no message to pass on, so the fallback text naming the mid is
  // used.
  platform.script("PUT", "/v1/workspaces/ws1", {.status = 401, .body = ""});
  EXPECT_EQ(UpdateWorkspace(ctx, w, kKey).error().text(), "Unable to update workspace to mid ws1");

  platform.clearReceived();
  // 16 bytes is a valid AES key length, but a read key must have 32, so this too is refused before
  // a request goes out.
  EXPECT_EQ(CreateWorkspace(ctx, w, ReadKey(16, 1)).error().text(), "Invalid key size");
  EXPECT_TRUE(platform.received().empty());
}

}  // namespace
}  // namespace tolm::mutablelayer
