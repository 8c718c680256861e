// Keys of signed records: the key store's round trip, the pairs LoadNewKeys files, key documents
// that do not decode, and the failures that keep what was already written or refuse missing key
// parts and ids before anything changes.
#include "src/api/tolmplatformv2/signed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/api/tolmplatformv2/signed_fixture_test.h"
#include "src/crypto/aes.h"
#include "src/store/store.h"
#include "src/utils/multihash.h"

namespace tolm::tolmplatformv2 {
namespace {

using signedtesting::ctx;
using signedtesting::envelope;
using signedtesting::jsonOf;
using signedtesting::platformCheck;
using signedtesting::SignedRecords;

// Create files what it makes under the governing record's PermissionRecordID, so the lookups use
// "governing" with the ids now in the key store. The entry is shared by the whole suite, so the
// keys filed here stay in it for later tests.
TEST_F(SignedRecords, KeyStoreRoundTrip) {
  KeyStore ks;
  ASSERT_TRUE(Create(ctx, ks, governing));
  auto ksReadKey = store::GetSymmetricKey("governing", ks.ReadKeyID);
  ASSERT_TRUE(ksReadKey);
  // A key store gets two separate pairs, whereas a permission record uses one pair as both update
  // and delete key.
  EXPECT_NE(ks.PublicUpdateKey.Id, ks.PublicDeleteKey.Id);
  EXPECT_TRUE(store::GetAsymmetricKey("governing", ks.PublicUpdateKey.Id));
  EXPECT_TRUE(store::GetAsymmetricKey("governing", ks.PublicDeleteKey.Id));

  // The ids must spell the namespace handed to Sign, here "acc" followed by "k1" for "acck1". The
  // fake platform rebuilds the signed text from the ids in the record, so a mismatch would fail
  // the check further down.
  ks.SfsUniqueIDs.AccountID = "acc";
  ks.SfsUniqueIDs.KeyID = "k1";
  ASSERT_TRUE(Sign(ctx, ks, "acck1", AnyValue(), governing));
  auto secret = DecryptPayload(ctx, ks, governing);
  ASSERT_TRUE(secret);
  EXPECT_EQ(std::string(secret->begin(), secret->end()), "null");  // encrypted also when absent
  auto checked = platformCheck("keyStore", ks);
  EXPECT_TRUE(checked) << checked.error().text();

  // Two updates cross the wrap: 2147483647 goes to -1, and -1 goes to 0. Each Update signs again,
  // so the platform check after them covers the last numbers and signatures.
  ks.ExpireSequenceNumber = 2147483647;
  ASSERT_TRUE(Update(ctx, ks, AnyValue::text("p"), governing));
  EXPECT_EQ(ks.ExpireSequenceNumber, -1);
  ASSERT_TRUE(Update(ctx, ks, AnyValue::text("p"), governing));
  EXPECT_EQ(ks.ExpireSequenceNumber, 0);
  checked = platformCheck("keyStore", ks);
  EXPECT_TRUE(checked) << checked.error().text();

  // Another reader with the key store's read key loads both pairs, update pair first.
  store::AddSymmetricKey("ks-reader", *ksReadKey);
  // LoadNewKeys files into the entry named by the governing record's id. Changing that id on a
  // copy is enough to act as another reader, provided the entry already holds the read key that
  // opens the document.
  PermissionRecord reader = governing;
  reader.SfsUniqueIDs.PermissionRecordID = "ks-reader";
  ASSERT_TRUE(LoadNewKeys(ctx, ks, reader));
  EXPECT_EQ(store::getUserInfo("ks-reader").PermissionInfo.AsymmetricKeys.size(), 2u);
  EXPECT_EQ(store::GetAsymmetricKey("ks-reader", ks.PublicUpdateKey.Id),
            store::GetAsymmetricKey("governing", ks.PublicUpdateKey.Id));
}

// A permission record's key document lists its one pair twice. Filing goes by key id, so the
// second listing adds nothing and the count is 1, against 2 for a key store.
TEST_F(SignedRecords, LoadNewKeysOfAPermissionRecordFilesItsPairOnce) {
  PermissionRecord copy = governing;
  copy.SfsUniqueIDs.PermissionRecordID = "copy";
  store::AddSymmetricKey("copy", readKey);
  ASSERT_TRUE(LoadNewKeys(ctx, copy));
  EXPECT_EQ(store::getUserInfo("copy").PermissionInfo.AsymmetricKeys.size(), 1u);
  EXPECT_EQ(store::GetAsymmetricKey("copy", pair.ID), pair);
}

TEST_F(SignedRecords, KeyDocumentsThatDoNotDecodeAreInvalidKeys) {
  // Sealing under the suite's read key lets decryption succeed, so a failure in the cases below
  // can only come from decoding the text.
  auto sealed = [](std::string_view text) {
    return *crypto::Encrypt(ctx, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), readKey);
  };
  // The same document is read in two ways: a permission record expects a list of key pairs, a
  // mutable record an object with a BlockKey. Each flag says whether that reading succeeds.
  struct Case {
    std::string document;
    bool listKindOk, mutableOk;
  };
  // An object fails as a list and a list fails as an object, while a numeric ID or broken JSON
  // fails both. Member names match whatever their case, and "null" decodes as either kind, leaving
  // nothing to file.
  const Case cases[] = {
      {"{broken", false, false},
      {R"({"BlockKey":{"ID":"x"}})", false, true},
      {R"([{"ID":"a"}])", true, false},
      {R"([{"ID":1}])", false, false},
      {R"({"blockkey":{"id":"folded"}})", false, true},
      {"null", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    PermissionRecord p = governing;
    p.SfsUniqueIDs.PermissionRecordID = "docs";
    store::AddSymmetricKey("docs", readKey);
    p.EncryptedNewKeys = sealed(c.document);
    auto r = LoadNewKeys(ctx, p);
    EXPECT_EQ(r.has_value(), c.listKindOk);
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrInvalidKeys));
    }
    // Loading needs just the read key id and the sealed document, so the other members stay at
    // their defaults. The record p governs here, because its entry "docs" holds the read key.
    MutableRecord m;
    m.ReadKeyID = readKey.ID;
    m.EncryptedNewKeys = p.EncryptedNewKeys;
    auto k = LoadNewKeys(ctx, m, p);
    EXPECT_EQ(k.has_value(), c.mutableOk);
    if (!k) {
      EXPECT_EQ(k.error().text(), "invalid Keys");
    }
  }
  // The loop only checks that the lower-case names are accepted. This load also looks at the
  // result, to show that the value really reached BlockKey.ID.
  auto folded = [&] {
    MutableRecord m;
    m.ReadKeyID = readKey.ID;
    m.EncryptedNewKeys = sealed(R"({"blockkey":{"id":"folded"}})");
    return LoadNewKeys(ctx, m, governing);
  }();
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->BlockKey.ID, "folded");

  // A document under another key fails with the decryption's own error.
  MutableRecord wrong;
  // The record names the suite's read key while its document is sealed under another one. The
  // lookup therefore succeeds and the failure comes from authenticating the ciphertext, which must
  // not be reported as invalid keys.
  wrong.ReadKeyID = readKey.ID;
  auto otherKey = crypto::GenerateAESKey(ctx);
  wrong.EncryptedNewKeys = *crypto::Encrypt(ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("{}"), 2), *otherKey);
  auto r = LoadNewKeys(ctx, wrong, governing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(crypto::ErrMessageAuthentication));
}

// Each block stops an operation at a chosen step by leaving a key out of the store, then reads the
// record's members to see how far it got. The blocks use entries with ids of their own, because a
// key filed by one block would otherwise fill the gap another relies on.
TEST_F(SignedRecords, FailuresKeepWhatWasAlreadyWritten) {
  // Sign of a mutable record without its read key: primary key set, encrypted payload emptied.
  {
    PermissionRecord g = entry("no-read-key", false, true);
    auto m = envelope<MutableRecord>();
    m.EncryptedPayload = "old";
    auto r = Sign(ctx, m, "ns", AnyValue(), AnyValue::text("s"), g);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unable to find readKey");
    EXPECT_EQ(m.EncryptedPayload, "");
    // The primary key is the multihash of the namespace, the update key id and the delete key id:
    // "ns", "1220u" and "1220d". It needs no stored key, so it can be set before the read key is
    // looked up.
    EXPECT_EQ(m.SfsPrimaryKey, utils::GenerateMultiHash(ctx, "ns1220u1220d", "sha256"));
    EXPECT_EQ(m.UpdateSignature, "");
  }
  // Create of a volume whose delete pair is missing: read key id and update key already set.
  {
    PermissionRecord g = entry("no-delete-pair", true, true);
    // The copied record has the same id for both keys, so changing just the delete id lets the
    // update lookup succeed and the next one fail. The empty Version below shows that it is set
    // after both lookups.
    g.PublicDeleteKey.Id = "missing";
    Volume v;
    auto r = Create(ctx, v, g, readKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unable to find delete Key");
    EXPECT_EQ(v.ReadKeyID, readKey.ID);
    EXPECT_EQ(v.PublicUpdateKey.Id, std::optional<std::string>(pair.ID));
    EXPECT_FALSE(v.PublicDeleteKey.Id);
    EXPECT_EQ(v.Version, "");
  }
  // Create of a mutable record or a volume without the update pair.
  {
    PermissionRecord g = entry("no-update-pair", true, false);
    MutableRecord m;
    EXPECT_EQ(Create(ctx, m, g, readKey).error().text(), "unable to find update Key");
    EXPECT_EQ(m.ReadKeyID, readKey.ID);
    // An entry with no keys at all reports the read key, not the update pair, which fixes the
    // order of the two lookups.
    PermissionRecord noReadKey = entry("nothing-filed", false, false);
    EXPECT_EQ(Create(ctx, m, noReadKey, readKey).error().text(), "unable to find readKey");
  }
  // Sign of a key store whose delete pair is missing: the update signature is already set.
  {
    PermissionRecord g = entry("ks-no-delete", true, true);
    KeyStore ks;
    ks.ReadKeyID = readKey.ID;
    ks.Version = "1";
    ks.PublicUpdateKey = governing.PublicUpdateKey;
    ks.PublicDeleteKey = governing.PublicDeleteKey;
    // Only the id changes. The format and algorithm stay, so Sign passes its check of the key
    // parts and fails at the store lookup, after encrypting the payload and signing the update
    // message.
    ks.PublicDeleteKey.Id = "missing";
    auto r = Sign(ctx, ks, "ns", AnyValue(), g);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unable to find delete key");
    EXPECT_FALSE(ks.UpdateSignature.empty());
    EXPECT_TRUE(ks.ExpireSignature.empty());
    EXPECT_FALSE(ks.EncryptedPayload.empty());
  }
  // The capitals of each kind when the update pair is missing.
  {
    PermissionRecord g = entry("sign-no-pairs", true, false);
    auto v = envelope<Volume>();
    v.ReadKeyID = readKey.ID;
    EXPECT_EQ(Sign(ctx, v, "ns", AnyValue(), g).error().text(), "unable to find update Key");
    // The mutable record keeps the envelope's "rk", an id filed nowhere, and still gets past the
    // read key to the missing update pair. The volume and the key store are given the filed id.
    auto m = envelope<MutableRecord>();
    EXPECT_EQ(Sign(ctx, m, "ns", AnyValue(), AnyValue(), g).error().text(), "unable to find update key");
    auto ks = envelope<KeyStore>();
    ks.ReadKeyID = readKey.ID;
    EXPECT_EQ(Sign(ctx, ks, "ns", AnyValue(), g).error().text(), "unable to find update key");
    PermissionRecord p = entry("perm-no-pair", true, false);
    p.ReadKeyID = readKey.ID;
    EXPECT_EQ(Sign(ctx, p, "ns", AnyValue(), AnyValue()).error().text(), "unable to find update key");
  }
  // Update has moved both numbers before its Sign fails.
  {
    PermissionRecord g = entry("update-no-read-key", false, false);
    auto m = envelope<MutableRecord>();
    // The MID is needed to reach Sign at all, since Update refuses an absent id before it touches
    // the numbers. Then 2147483646 wraps to 0 and 4 becomes 5, and neither is rolled back when
    // Sign fails.
    m.SfsUniqueIDs.MID = "m";
    m.UpdateSequenceNumber = 2147483646;
    m.ExpireSequenceNumber = 4;
    EXPECT_EQ(Update(ctx, m, AnyValue(), g).error().text(), "unable to find readKey");
    EXPECT_EQ(m.UpdateSequenceNumber, 0);
    EXPECT_EQ(m.ExpireSequenceNumber, 5);
  }
  // Create of a permission record needs its read key in its own entry.
  {
    PermissionRecord p;
    p.SfsUniqueIDs.PermissionRecordID = "empty-entry";
    EXPECT_EQ(Create(ctx, p, readKey.ID).error().text(), "unable to find readKey");
    EXPECT_EQ(p.ReadKeyID, "");
  }
  // Without the read key nothing opens.
  {
    // These records hold no ciphertext, so the error shows that the key is looked up before
    // anything is opened.
    PermissionRecord g = entry("closed", false, false);
    EXPECT_TRUE(DecryptPayload(ctx, Volume{}, g).error().is(ErrNoReadKey));
    EXPECT_TRUE(DecryptPayload(ctx, KeyStore{}, g).error().is(ErrNoReadKey));
    EXPECT_TRUE(LoadNewKeys(ctx, Volume{}, g).error().is(ErrNoReadKey));
  }
}

TEST_F(SignedRecords, MissingKeyPartsAndNamespaceIdsAreRefusedBeforeAnythingChanges) {
  struct Case {
    std::string name;
    std::function<void(PublicKey&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"id", [](PublicKey& k) { k.Id.reset(); }, "public update key has no id"},
      {"format", [](PublicKey& k) { k.Format.reset(); }, "public update key has no format"},
      {"algorithm", [](PublicKey& k) { k.Algorithm.reset(); }, "public update key has no algorithm"},
  };
  PermissionRecord g = entry("preconditions", true, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = envelope<MutableRecord>();
    m.SfsUniqueIDs.MID = "m";
    m.EncryptedPayload = "kept";
    c.change(m.PublicUpdateKey);
    // The whole record is compared as JSON, so a write to any member that travels would show.
    // "kept" matters most: a Sign that passes the key checks and then lacks the read key empties
    // that member.
    const std::string before = jsonOf(m);
    EXPECT_EQ(Sign(ctx, m, "ns", AnyValue(), AnyValue::text("s"), g).error().text(), c.error);
    EXPECT_EQ(Update(ctx, m, AnyValue(), g).error().text(), c.error);
    EXPECT_EQ(jsonOf(m), before);
    auto v = envelope<Volume>();
    c.change(v.PublicDeleteKey);
    // The volume loses the same part of its delete key, so the expected text is the same with the
    // six letters of "update" replaced: "public update key has no id" becomes "public delete key
    // has no id".
    std::string deleteError = c.error;
    deleteError.replace(deleteError.find("update"), 6, "delete");
    EXPECT_EQ(Sign(ctx, v, "ns", AnyValue(), g).error().text(), deleteError);
    PermissionRecord p = governing;
    c.change(p.PublicUpdateKey);
    EXPECT_EQ(Verify(ctx, p, "governingacc", AnyValue()).error().text(), c.error);
    EXPECT_EQ(UpdateMessage(ctx, p, "x", AnyValue()).error().text(), c.error);
  }
  // The key text is needed to check a signature but not to make one, so it is tested with Verify
  // and is not among the cases above.
  PermissionRecord noKey = governing;
  noKey.PublicDeleteKey.Key.reset();
  EXPECT_EQ(Verify(ctx, noKey, "governingacc", AnyValue()).error().text(), "public delete key has no key");

  struct Ids {
    std::string error;
    std::function<base::Result<void>()> update;
  };
  // Each of these two records has one of its two ids, so the error must name the other one. They
  // live outside the lambdas, which capture them by reference, so that their numbers can be read
  // after the loop.
  auto ks = envelope<KeyStore>();
  ks.SfsUniqueIDs.AccountID = "a";
  auto pr = envelope<PermissionRecord>();
  pr.SfsUniqueIDs.PermissionRecordID = "p";
  const Ids ids[] = {
      {"unique id keyID is absent", [&] { return Update(ctx, ks, AnyValue(), g); }},
      {"unique id accountID is absent", [&] { return Update(ctx, pr); }},
      {"unique id mID is absent", [&] {
         auto m = envelope<MutableRecord>();
         return Update(ctx, m, AnyValue(), g);
       }},
      {"unique id volumeID is absent", [&] {
         auto v = envelope<Volume>();
         return Update(ctx, v, AnyValue(), g);
       }},
  };
  for (const auto& c : ids) {
    auto r = c.update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // An absent id is refused before the sequence numbers move, unlike a key missing from the store,
  // which is noticed after they have moved.
  EXPECT_EQ(ks.UpdateSequenceNumber, 0);
  EXPECT_EQ(pr.ExpireSequenceNumber, 0);
  EXPECT_EQ(ks.UpdateSignature, "");
}

TEST_F(SignedRecords, AGoverningRecordWithoutIdFilesNothing) {
  PermissionRecord anonymous = governing;
  anonymous.SfsUniqueIDs.PermissionRecordID.reset();
  // Other tests add pairs to this entry too, so the count is compared with its value just before
  // Create and not with a fixed number.
  const size_t before = store::getUserInfo("governing").PermissionInfo.AsymmetricKeys.size();
  KeyStore ks;
  ASSERT_TRUE(Create(ctx, ks, anonymous));
  EXPECT_FALSE(ks.ReadKeyID.empty());
  EXPECT_EQ(store::getUserInfo("governing").PermissionInfo.AsymmetricKeys.size(), before);
  // Both ids are set so that Update passes its id check and gets as far as the read key. Create
  // made that key but had no entry to file it in, so neither Update nor LoadNewKeys can find it.
  ks.SfsUniqueIDs.AccountID = "a";
  ks.SfsUniqueIDs.KeyID = "b";
  EXPECT_EQ(Update(ctx, ks, AnyValue(), anonymous).error().text(), "unable to find readKey");
  EXPECT_EQ(LoadNewKeys(ctx, ks, anonymous).error().text(), "unable to find readKey");
}

}  // namespace
}  // namespace tolm::tolmplatformv2
