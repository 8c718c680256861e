/*
 * Exercises send records and the master-password change against the fixture's platform, checking
 * both the results and the requests that reached it. The Sending fixture builds files from chunk
 * records and remembers their ids and keys, from which the expected payload is put together. The
 * Password fixture stores a profile under an old key and keeps a decrypted copy to compare with
 * later. Tests clear the received requests just before the call under test wherever they count or
 * inspect them, so setup traffic does not distort the result.
 */
#include "src/namespace/send.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/crypto/aes.h"
#include "src/crypto/encoding.h"
#include "src/mutable/accounts.h"
#include "src/namespace/password.h"
#include "src/namespace/trash_fixture_test.h"

namespace tolm::fsnamespace {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The `cids` and `keys` lists grow with each makeChunkedFile call and are not reset, so index 0
// means the first chunk of the first file built in a test.
class Sending : public testing::TrashTest {
 protected:
  struct ReceivedBody {
    std::string method, path, body;
  };
  // A file of `chunks` chunk records (content ids "bafy-chunk-<i>", keys of <i> repeated).
  std::string makeChunkedFile(int chunks) {
    // Chunk records are created first because the file's DAG lists their MIDs, and the file's
    // record in turn needs the CID and key of the stored DAG.
    std::vector<tolmtypes::MidDesc> entries;
    for (int i = 0; i < chunks; ++i) {
      mutablelayer::MutableRecord chunk;
      chunk.Mid = mutablelayer::GenerateNewMid(ctx);
      chunk.Cid = "bafy-chunk-" + std::to_string(i);
      // The byte is i + 1, so chunk 0 has a key of 32 bytes 0x01 and chunk 1 one of 0x02. Distinct
      // keys let the payload check notice a key paired with the wrong chunk.
      chunk.BlockKey = crypto::hexEncode(std::vector<uint8_t>(32, static_cast<uint8_t>(i + 1)));
      EXPECT_TRUE(mutablelayer::CreateMutableRecord(ctx, chunk, readKey));
      cids.push_back(chunk.Cid);
      keys.push_back(chunk.BlockKey);
      entries.push_back({chunk.Mid, 1, 1000, "FileChunk", ""});
    }
    auto stored = transfer::AddFileDag(ctx, std::span<const uint8_t>(dedupKey), "report.pdf", 1, "File", entries);
    EXPECT_TRUE(stored);
    place(stored->block.cid().toString());
    mutablelayer::MutableRecord file;
    file.Mid = mutablelayer::GenerateNewMid(ctx);
    file.Cid = stored->block.cid().toString();
    file.BlockKey = crypto::hexEncode(stored->key);
    file.Type = "FILE";
    // Agrees with the 1000 given to each DAG entry: three chunks make the 3000 that the test
    // expects in the request.
    file.Size = 1000 * chunks;
    EXPECT_TRUE(mutablelayer::CreateMutableRecord(ctx, file, readKey));
    return file.Mid;
  }
  std::string decrypted(const std::string& payload, const std::vector<uint8_t>& key) {
    // ASSERT macros cannot be used in a function that returns a value, so a failed step is
    // recorded with EXPECT and the helper carries on with an empty buffer or string.
    auto raw = crypto::base64Decode(payload);
    EXPECT_TRUE(raw);
    auto plain = crypto::DecryptCipherData(key, raw.value_or(std::vector<uint8_t>{}));
    EXPECT_TRUE(plain) << plain.error().text();
    return plain ? std::string(plain->begin(), plain->end()) : "";
  }
  std::vector<ReceivedBody> sendRequests() const {
    std::vector<ReceivedBody> out;
    for (const auto& r : platform.received()) {
      // The prefix matches both the create path and the replace path with its id, and leaves out
      // the record reads that the same platform receives.
      if (r.rawPath.starts_with("/v1/tolmSendRecord")) out.push_back({r.method, r.rawPath, r.body});
    }
    return out;
  }
  // A full 32 bytes; the refusal cases below show that 16 are not accepted.
  const std::vector<uint8_t> derivedKey = std::vector<uint8_t>(32, 0x5a);
  std::vector<std::string> cids, keys;
};

// Follows one file through creation and replacement, then builds a record for a file without
// chunks. The payload is decrypted with the derived key and compared as text, which covers the
// encryption as well as the contents.
TEST_F(Sending, TheRecordNamesEveryChunkWithItsKeyUnderTheDerivedKey) {
  const std::string file = makeChunkedFile(3);
  platform.clearReceived();
  auto created = CreateTolmSendRecord(ctx, file, readKey, true, derivedKey);
  ASSERT_TRUE(created) << created.error().text();
  // The request carries an empty id, so this value can only come from the platform's answer.
  EXPECT_EQ(created->SendItemID, "send-1");
  auto sent = sendRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  const auto body = nlohmann::json::parse(sent[0].body);
  // Comparing the full sorted list of member names also catches a member that should not be sent,
  // which checking single fields would miss.
  std::vector<std::string> members;
  for (auto it = body.begin(); it != body.end(); ++it) members.push_back(it.key());
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"encryptedPayload", "fileName", "mId", "sendItemID", "size",
                                               "zeroKnowledgeEncryption"}));
  EXPECT_EQ(body["fileName"], "report.pdf");
  EXPECT_EQ(body["mId"], file);
  EXPECT_EQ(body["size"], 3000);
  EXPECT_EQ(body["zeroKnowledgeEncryption"], true);
  // Compared as exact text and not as parsed JSON, so the order of the two members and of the
  // chunks within them counts.
  const std::string expected = R"({"ChunkCIDs":["bafy-chunk-0","bafy-chunk-1","bafy-chunk-2"],"BlockKeys":[")" +
                               keys[0] + R"(",")" + keys[1] + R"(",")" + keys[2] + R"("]})";
  EXPECT_EQ(decrypted(body["encryptedPayload"], derivedKey), expected);
  EXPECT_EQ(logs.text().find(keys[0]), std::string::npos);

  // The same file and key give the same payload; the replacement has no id and no receivers.
  platform.clearReceived();
  auto replaced = UpdateTolmSendRecord(ctx, "send-1", file, readKey, derivedKey, false);
  ASSERT_TRUE(replaced) << replaced.error().text();
  sent = sendRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].path, "/v1/tolmSendRecord/send-1");
  const auto update = nlohmann::json::parse(sent[0].body);
  // The id appears in the path alone, and the receivers must be present as an empty list, not
  // absent.
  EXPECT_FALSE(update.contains("sendItemID"));
  EXPECT_EQ(update["receiverEmails"], nlohmann::json::array());
  EXPECT_EQ(update["encryptedPayload"], body["encryptedPayload"]);
  EXPECT_EQ(update["zeroKnowledgeEncryption"], false);

  // No chunks: two empty lists.
  auto empty = generateTolmSendRecord(ctx, "", makeChunkedFile(0), readKey, derivedKey, false);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(decrypted(empty->EncryptedPayload, derivedKey), R"({"ChunkCIDs":[],"BlockKeys":[]})");
}

// Runs create and replace through the same refusals. Reads are allowed; what must stay empty is
// the list of send requests.
TEST_F(Sending, RefusalsWriteNothing) {
  const std::string file = makeChunkedFile(2);
  struct Case {
    std::string name, mid;
    std::vector<uint8_t> key;
    std::string error;
  };
  // The errors are matched as prefixes, which leaves lower layers free to add detail after them.
  const Case cases[] = {
      {"empty derived key", file, {}, "derived key should be not be empty"},
      {"16-byte derived key", file, std::vector<uint8_t>(16, 1), "cannot encrypt payloadInvalid key size"},
      {"no such file", "unknown", derivedKey, "unable to get Mutable record for mid unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.clearReceived();
    auto created = CreateTolmSendRecord(ctx, c.mid, readKey, false, c.key);
    ASSERT_FALSE(created);
    EXPECT_THAT(created.error().text(), StartsWith(c.error));
    auto replaced = UpdateTolmSendRecord(ctx, "send-9", c.mid, readKey, c.key, false);
    ASSERT_FALSE(replaced);
    EXPECT_THAT(replaced.error().text(), StartsWith(c.error));
    EXPECT_TRUE(sendRequests().empty());
  }
  // A file deleted for good is not sent, nor are its chunk keys; one in the trash still is.
  auto setExpiry = [&](int64_t expiry) {
    // Edits the record held by the platform directly, so an expiry can be set without going
    // through the client's own update path.
    auto r = platform.record(file);
    (*r)["expire"] = expiry;
    platform.putRecord(*r);
  };
  // Positive and long past as seconds since 1970, so the file counts as deleted for good.
  setExpiry(1000);
  platform.clearReceived();
  auto deleted = CreateTolmSendRecord(ctx, file, readKey, false, derivedKey);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().text(), "Invalid Request");
  auto replaced = UpdateTolmSendRecord(ctx, "send-9", file, readKey, derivedKey, false);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text(), "Invalid Request");
  EXPECT_TRUE(sendRequests().empty());
  EXPECT_THAT(logs.text(), HasSubstr("Mid " + file + " is Permanently deleted"));
  // A negative expiry fails the "greater than zero" test, so the same file can be sent again; this
  // also shows that the refusals above came from the expiry alone.
  setExpiry(-1);
  EXPECT_TRUE(CreateTolmSendRecord(ctx, file, readKey, false, derivedKey));

  // The unreadable file is reported before anything else is read.
  platform.clearReceived();
  helperNode.clearReceived();
  // Both arguments are bad, the MID and the empty key. One platform request and no node request
  // show that the record read fails first and the key check is not reached.
  ASSERT_FALSE(CreateTolmSendRecord(ctx, "unknown", readKey, false, {}));
  EXPECT_EQ(platform.received().size(), 1u);
  EXPECT_TRUE(helperNode.received().empty());
}

// Gives each test a profile sealed under `oldKey`. `before` is read back through GetUserProfile,
// not assembled by hand, so later comparisons set one decrypted profile against another.
class Password : public testing::TrashTest {
 protected:
  void SetUp() override {
    TrashTest::SetUp();
    ASSERT_TRUE(mutablelayer::CreateUserProfile(ctx, "user-p", readKey, std::string(64, 'a'), oldKey));
    before = mutablelayer::GetUserProfile(ctx, "user-p", oldKey).profile.value();
    platform.clearReceived();
  }
  const std::vector<uint8_t> oldKey = std::vector<uint8_t>(32, 0x01);
  const std::vector<uint8_t> newKey = std::vector<uint8_t>(32, 0x02);
  mutablelayer::UserProfile before;
};

// A successful change must keep the key values, make them readable under the new key and
// unreadable under the old one, and leave neither the new key nor the read key in the logs.
TEST_F(Password, TheProfileIsWrittenBackUnderTheNewKey) {
  ASSERT_TRUE(UpdateUserProfile(ctx, "user-p", crypto::hexEncode(oldKey), crypto::hexEncode(newKey)));
  auto after = mutablelayer::GetUserProfile(ctx, "user-p", newKey);
  ASSERT_FALSE(after.error) << after.error->text();
  EXPECT_EQ(after.profile->ReadKey, before.ReadKey);
  EXPECT_EQ(after.profile->MasterReadKey, before.MasterReadKey);
  EXPECT_EQ(after.profile->MasterUpdateKey, before.MasterUpdateKey);
  EXPECT_EQ(after.profile->Mid, before.Mid);
  EXPECT_TRUE(mutablelayer::GetUserProfile(ctx, "user-p", oldKey).error);
  const std::string text = logs.text();
  EXPECT_THAT(text, HasSubstr("Updating user profile"));
  EXPECT_EQ(text.find(crypto::hexEncode(newKey)), std::string::npos);
  EXPECT_EQ(text.find(before.ReadKey), std::string::npos);

  // The same key again rewrites it under that key.
  ASSERT_TRUE(UpdateUserProfile(ctx, "user-p", crypto::hexEncode(newKey), crypto::hexEncode(newKey)));
  EXPECT_FALSE(mutablelayer::GetUserProfile(ctx, "user-p", newKey).error);
}

// All cases share one profile and none may change it, so a single comparison after the loop covers
// them together.
TEST_F(Password, RefusalsLeaveTheProfileAsItWas) {
  struct Case {
    std::string name, oldHex, newHex, error;
    // Tells refusals made on the arguments alone, with no request, from those that come after the
    // one GET of the profile.
    bool readsProfile;
  };
  // "abc" has an odd number of digits, while "zz" has an even number but no hex digits. "0102" is
  // valid hex for two bytes, so it passes the decoding and fails only in the profile update, after
  // the read; its empty expected error matches any text.
  const Case cases[] = {
      {"odd old key", "abc", crypto::hexEncode(newKey), "old password is in an incorrect format : ", false},
      {"old key not hex", "zz", crypto::hexEncode(newKey), "old password is in an incorrect format : ", false},
      {"empty old key", "", crypto::hexEncode(newKey), "old password is in an incorrect format : empty key", false},
      {"new key not hex", crypto::hexEncode(oldKey), "xyz", "new password is in an incorrect format : ", false},
      {"wrong old key", crypto::hexEncode(newKey), crypto::hexEncode(newKey), "could not retrieve the user profile : ",
       true},
      {"short new key", crypto::hexEncode(oldKey), "0102", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.clearReceived();
    auto changed = UpdateUserProfile(ctx, "user-p", c.oldHex, c.newHex);
    ASSERT_FALSE(changed);
    EXPECT_THAT(changed.error().text(), StartsWith(c.error));
    const auto received = platform.received();
    EXPECT_EQ(received.size(), c.readsProfile ? 1u : 0u);
    // Together with the count this shows that no refusal got as far as a write.
    for (const auto& r : received) EXPECT_EQ(r.method, "GET");
  }
  EXPECT_EQ(mutablelayer::GetUserProfile(ctx, "user-p", oldKey).profile, before);
}

TEST_F(Password, AProfileWithNothingEncryptedCannotProveTheOldKey) {
  // A bare profile, as contribution mode writes it: every key field empty, so it reads under any key.
  ASSERT_TRUE(mutablelayer::CreateBareUserProfile(ctx, "user-bare"));
  // Taken from the platform as stored, so the final comparison covers the raw profile and not just
  // what a key can open.
  const auto stored = platform.userProfile("user-bare");
  platform.clearReceived();
  // Sixty-four nines decode to 32 bytes of 0x99, a well-formed key that sealed nothing here. The
  // read succeeds with every key field empty, and that emptiness is what causes the refusal.
  auto changed = UpdateUserProfile(ctx, "user-bare", std::string(64, '9'), crypto::hexEncode(newKey));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), ErrOldPasswordUnproven.text());
  for (const auto& r : platform.received()) EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(platform.userProfile("user-bare"), stored);
}

}  // namespace
}  // namespace tolm::fsnamespace
