// Signed records: sequence numbers, fixed vectors of every kind, AnyValue, and the records'
// signing, creation, updates and verification, the mutable record and the volume, and their trip
// to the platform. The key store and the failures of key handling are in signed_keys_test.cpp.
#include "src/api/tolmplatformv2/signed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include "lib/base/random.h"
#include "src/crypto/aes.h"
#include "src/api/tolmplatformv2/key_signer.h"
#include "src/api/tolmplatformv2/signed_fixture_test.h"
#include "src/crypto/encoding.h"
#include "src/crypto/rsa.h"
#include "src/store/store.h"
#include "src/utils/multihash.h"
#include "tests/fakes/platformv2/platformv2.h"

namespace tolm::tolmplatformv2 {
namespace {

using ::testing::HasSubstr;
using signedtesting::ctx;
using signedtesting::envelope;
using signedtesting::jsonOf;
using signedtesting::platformCheck;
using signedtesting::SignedRecords;

// These are the id, format and algorithm of the fixture's two keys, joined without separators, as
// they appear in the signed texts.
const std::string kU = "1220uSHA256withRSARSA";
const std::string kD = "1220dSHA256withRSARSA";
// mh of the two keys' fixed-order JSON, and of the texts that the records hash.
const std::string kMhUpdateKey = "122069e1b60787008e905fb710dce14ae3c2d16681e0d9f8484f53b7bad41e8427da";
// The delete key's text holds "<&>", so this value only comes out if those characters are escaped
// in the JSON before hashing.
const std::string kMhDeleteKey = "12206dcaa8b86d8e55404903855c55bfd1319a49b996b7f731335a75cf7d45cfbba5";
// This hash and the next are of the literal texts "NK" and "EP", which the vectors below use as
// encrypted new keys and encrypted payload. Each starts with 1220, the multihash prefix for a
// 32-byte SHA-256 digest, followed by 64 hex digits.
const std::string kMhNK = "1220cbb7d1c1d280b95ebc7f829a36661edc83a7b8ba34acd7ca67224320d0e36226";
const std::string kMhEP = "1220dcc9be2679d9e1a4b7f2b903f67ee5638a679da66f1b6a39666c4b09fbd95ce3";
const std::string kMhMutablePayload = "12204356f6a4233ff8e222553d059d37bbdd2edcdcd30e662407af22653dc52c1ea7";
const std::string kMhPermissionPayload = "12200ba75a81308d02010655e0bcdb776f8eed8bc250a9432c3eba99bf564ba57de8";

// The cases fit adding one with 32-bit wraparound and then taking the remainder by 2147483647,
// keeping the sign. So 2147483646 gives 0, while 2147483647 wraps to -2147483648 and gives -1.
// Negative numbers climb to 0 and go on from there.
TEST(SequenceNumbers, AdvanceByOneAndWrapWithoutOverflow) {
  struct Case { int32_t in, want; };
  const Case cases[] = {{0, 1},   {5, 6},    {2147483645, 2147483646}, {2147483646, 0}, {2147483647, -1},
                        {-1, 0},  {-2, -1},  {INT32_MIN, 0},            {INT32_MIN + 1, -2147483646}};
  for (const auto& c : cases) EXPECT_EQ(nextSequenceNumber(c.in), c.want) << c.in;
}

TEST(SignedMessages, FixedVectorsOfEveryKind) {
  auto ks = envelope<KeyStore>();
  ks.UpdateSequenceNumber = 7;
  ks.ExpireSequenceNumber = -3;
  ks.EncryptedNewKeys = "NK";
  ks.EncryptedPayload = "EP";
  // The key store's public payload takes no part in its messages. If it did, the first expected
  // text below would need one more hash.
  ks.Payload.PublicKey = "not hashed";

  auto mr = envelope<MutableRecord>();
  mr.UpdateSequenceNumber = 2147483647;
  mr.ExpireTime = 5;
  mr.Payload.OwningAccountID = "o";
  mr.Payload.HashCID = "h";
  auto mrPayload = *AnyValue::record(mr.Payload);
  // The two mutable records cover the optional parts in turn: mr has a payload and no new keys,
  // bare has new keys and no payload. A part that is absent adds nothing to the text, not even the
  // hash of an empty string.
  auto bare = envelope<MutableRecord>();
  bare.EncryptedNewKeys = "NK";

  auto pr = envelope<PermissionRecord>();
  pr.UpdateSequenceNumber = -1;
  pr.ExpireSequenceNumber = 2147483647;
  pr.EncryptedNewKeys = "NK";
  pr.Payload.ReadKeyID = "rk";
  auto prPayload = *AnyValue::record(pr.Payload);
  // For the update message an empty encrypted payload counts the same as an unset one, so pr and
  // prEmpty share an expected text. Only prSecret adds the hash of "EP" at the end.
  auto prEmpty = pr;
  prEmpty.EncryptedPayload = "";
  auto prSecret = pr;
  prSecret.EncryptedPayload = "EP";

  auto vol = envelope<Volume>();
  vol.EncryptedNewKeys = "NK";

  struct Case {
    base::Result<std::string> got;
    std::string want;
  };
  // After the namespace, an update message has the version, the update key's parts, the hash of
  // the delete key's JSON and the read key id. An expire message swaps the two keys, leaves out
  // the read key id and ends with the expire number and expire time, as in "-3" and "0" for the
  // key store.
  const std::string head = "1" + kU + kMhDeleteKey + "rk";
  // The comparisons with the fake below pick cases by position (0, 2, 7, 8 and 9), so a new case
  // belongs at the end or those indexes must move with it.
  const Case cases[] = {
      {UpdateMessage(ctx, ks, "acc1key1"), "acc1key1" + head + "7" + kMhNK + kMhEP},
      {ExpireMessage(ctx, ks, "acc1key1"), "acc1key11" + kD + kMhUpdateKey + "-3" + "0"},
      {UpdateMessage(ctx, mr, "mid1", mrPayload), "mid1" + head + "2147483647" + kMhMutablePayload},
      {UpdateMessage(ctx, bare, "mid1", AnyValue()), "mid1" + head + "0" + kMhNK},
      {ExpireMessage(ctx, mr, "mid1"), "mid11" + kD + kMhUpdateKey + "0" + "5"},
      {UpdateMessage(ctx, pr, "permacc", prPayload), "permacc" + head + "-1" + kMhNK + kMhPermissionPayload},
      {UpdateMessage(ctx, prEmpty, "permacc", prPayload), "permacc" + head + "-1" + kMhNK + kMhPermissionPayload},
      {UpdateMessage(ctx, prSecret, "permacc", prPayload),
       "permacc" + head + "-1" + kMhNK + kMhPermissionPayload + kMhEP},
      {ExpireMessage(ctx, pr, "permacc"), "permacc1" + kD + kMhUpdateKey + "2147483647" + "0"},
      {UpdateMessage(ctx, vol, "vol1"), "vol1" + head + "0" + kMhNK},
      {ExpireMessage(ctx, vol, "vol1"), "vol11" + kD + kMhUpdateKey + "0" + "0"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(cases[i].got) << i << ": " << cases[i].got.error().text();
    EXPECT_EQ(*cases[i].got, cases[i].want) << i;
  }

  // The fake rebuilds the same texts from the records as they travel.
  EXPECT_EQ(*fakes::rebuiltUpdateMessage("keyStore", nlohmann::json::parse(jsonOf([&] {
              // The fake takes the namespace from the record's ids, so they must join to the one
              // used above: "acc1" and "key1" give "acc1key1".
              auto k = ks;
              k.SfsUniqueIDs.AccountID = "acc1";
              k.SfsUniqueIDs.KeyID = "key1";
              return k;
            }()))),
            *cases[0].got);
  auto mrIds = mr;
  mrIds.SfsUniqueIDs.MID = "mid1";
  EXPECT_EQ(*fakes::rebuiltUpdateMessage("mutableRecord", nlohmann::json::parse(jsonOf(mrIds))), *cases[2].got);
  // The ids join as permission record id, then account id: "perm" and "acc" give "permacc". The
  // same record serves for case 8, which was built from pr, because the encrypted payload is not
  // part of the expire message.
  auto prIds = prSecret;
  prIds.SfsUniqueIDs.PermissionRecordID = "perm";
  prIds.SfsUniqueIDs.AccountID = "acc";
  EXPECT_EQ(*fakes::rebuiltUpdateMessage("permissionRecord", nlohmann::json::parse(jsonOf(prIds))), *cases[7].got);
  EXPECT_EQ(*fakes::rebuiltExpireMessage("permissionRecord", nlohmann::json::parse(jsonOf(prIds))), *cases[8].got);
  auto volIds = vol;
  volIds.SfsUniqueIDs.VolumeID = "vol1";
  EXPECT_EQ(*fakes::rebuiltUpdateMessage("volume", nlohmann::json::parse(jsonOf(volIds))), *cases[9].got);
}

// Presence decides whether a payload is hashed into a message at all, so it has to agree with what
// the platform rebuilds from the JSON.
TEST(SignedMessages, AnyValuePresence) {
  struct Case {
    base::Result<AnyValue> v;
    std::string json;
    bool present;
  };
  // A member that is set counts even when its text is empty, so this record is present, while a
  // record with no member set is not.
  PermissionRecordPayload emptyId;
  emptyId.ReadKeyID = "";
  // Null, false, any spelling of zero and the empty string are absent, but an empty object or list
  // given as JSON is present, unlike an empty record with the same text "{}". Parsed JSON is
  // written without spaces and numbers keep their spelling, as "0.0e5" shows.
  const Case cases[] = {
      {AnyValue(), "null", false},
      {AnyValue::text(""), R"("")", false},
      {AnyValue::text("a<b"), R"("a\u003cb")", true},
      {AnyValue::record(MutableRecordPayload{}), "{}", false},
      {AnyValue::record(emptyId), R"({"readKeyID":""})", true},
      {AnyValue::json(" null "), "null", false},
      {AnyValue::json("0"), "0", false},
      {AnyValue::json("0.0e5"), "0.0e5", false},
      {AnyValue::json("false"), "false", false},
      {AnyValue::json(R"("")"), R"("")", false},
      {AnyValue::json("{ }"), "{}", true},
      {AnyValue::json("[]"), "[]", true},
      {AnyValue::json(R"({"a": [1, "x"]})"), R"({"a":[1,"x"]})", true},
      {AnyValue::json("-2"), "-2", true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(cases[i].v) << i;
    EXPECT_EQ(cases[i].v->jsonText(), cases[i].json) << i;
    EXPECT_EQ(cases[i].v->present(), cases[i].present) << i;
  }
  EXPECT_FALSE(AnyValue::json("{broken"));
}

TEST_F(SignedRecords, KeptKeysSignAsTheCryptoPrimitiveDoes) {
  // SHA256withRSA signatures are deterministic, so the two ways of signing can be compared byte
  // for byte. The empty message is included as an edge case.
  for (std::string_view message : {"", "a message", "another message"}) {
    auto ours = signWithPair(ctx, message, pair);
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours, *crypto::Sign(ctx, message, pair));
    EXPECT_EQ(*signWithPair(ctx, message, pair), *ours);  // the kept key again
  }
  // Keys that do not parse, or are no RSA keys, fail as the primitive fails.
  crypto::AsymmetricKeyPair broken = pair;
  broken.PrivateKey = "not base64!";
  auto r = signWithPair(ctx, "m", broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), crypto::Sign(ctx, "m", broken).error().text());
  // An Ed25519 key is well-formed PEM that parses as a private key, so it gets past the decoding
  // that stops the broken pair and fails for not being RSA.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  ASSERT_TRUE(ed);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), ed.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text must be copied while bio is alive.
  // Private keys are kept as the Base64 of the PEM text, hence the encoding on the next lines.
  long n = BIO_get_mem_data(bio.get(), &data);
  crypto::AsymmetricKeyPair edPair = pair;
  edPair.PrivateKey = crypto::base64Encode(std::string_view(data, static_cast<size_t>(n)));
  r = signWithPair(ctx, "m", edPair);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid key");
}

TEST_F(SignedRecords, CreateFillsTheEnvelope) {
  EXPECT_EQ(governing.Version, "1");
  EXPECT_EQ(governing.ExpireTime, 0);
  EXPECT_EQ(governing.ReadKeyID, readKey.ID);
  // A permission record uses one pair for both roles, so the two public keys are equal in every
  // member.
  EXPECT_EQ(jsonOf(governing.PublicUpdateKey), jsonOf(governing.PublicDeleteKey));
  EXPECT_EQ(governing.PublicUpdateKey.Id, std::optional<std::string>(pair.ID));
  EXPECT_EQ(governing.PublicUpdateKey.Format, std::optional<std::string>("SHA256withRSA"));
  EXPECT_EQ(governing.PublicUpdateKey.Algorithm, std::optional<std::string>("RSA"));
  EXPECT_EQ(governing.PublicUpdateKey.Key, std::optional<std::string>(pair.PublicKey));
  EXPECT_GE(governing.UpdateSequenceNumber, 0);
  EXPECT_GE(governing.ExpireSequenceNumber, 0);
  // The secret was absent: the member is present and empty.
  EXPECT_EQ(governing.EncryptedPayload, std::optional<std::string>(""));
  EXPECT_THAT(jsonOf(governing), HasSubstr(R"("encryptedPayload":"")"));
  EXPECT_TRUE(Verify(ctx, governing, "governingacc", *AnyValue::record(governing.Payload)));
  EXPECT_TRUE(platformCheck("permissionRecord", governing));

  // The key document lists the one pair twice, in the key-pair record form.
  auto plain = crypto::Decrypt(ctx, governing.EncryptedNewKeys, readKey);
  ASSERT_TRUE(plain);
  // The expected document is spelled out by hand to fix member names, their capitals and their
  // order, since other readers must be able to decode the same bytes.
  const std::string one = R"({"ID":")" + pair.ID + R"(","Format":"SHA256withRSA","Algorithm":"RSA","PublicKey":")" +
                          pair.PublicKey + R"(","PrivateKey":")" + pair.PrivateKey + R"("})";
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "[" + one + "," + one + "]");
}

TEST_F(SignedRecords, FirstSequenceNumbersComeFromTheSeedableSource) {
  // The entry is filed again under the same id on each call, so the two draws differ in nothing
  // but the state of the random source.
  auto draw = [] {
    auto m = envelope<MutableRecord>();
    PermissionRecord g = entry("seeded", true, true);
    g.PublicUpdateKey.Id = pair.ID;
    g.PublicDeleteKey.Id = pair.ID;
    EXPECT_TRUE(Create(ctx, m, g, readKey));
    return std::pair{m.UpdateSequenceNumber, m.ExpireSequenceNumber};
  };
  base::seedRandomForTesting(42);
  auto first = draw();
  base::seedRandomForTesting(42);
  auto again = draw();
  // The source is shared by the process, so the fixed seed is taken away again before other tests
  // draw from it.
  base::seedRandomForTesting(std::nullopt);
  EXPECT_EQ(first, again);
  // The two numbers come from separate draws, not from one value used twice.
  EXPECT_NE(first.first, first.second);
  EXPECT_GE(first.first, 0);
}

TEST_F(SignedRecords, PermissionRecordUpdatesAcrossTheWrapKeepTheEncryptedPayload) {
  PermissionRecord p = entry("wrap", true, true);
  p.SfsUniqueIDs.AccountID = "acc";
  p.Payload.ReadKeyID = readKey.ID;
  const auto payload = *AnyValue::record(p.Payload);
  // The namespace is the record id followed by the account id. Update is not given it and has to
  // form the same "wrapacc" from the ids, or Verify in the loop would fail.
  ASSERT_TRUE(Sign(ctx, p, "wrapacc", payload, AnyValue::text("secret <&>")));
  ASSERT_TRUE(p.EncryptedPayload && !p.EncryptedPayload->empty());
  // Update of a permission record takes no secret, so it cannot encrypt again and must carry this
  // text over unchanged into the new signature.
  const std::string encrypted = *p.EncryptedPayload;
  const std::string primaryKey = p.SfsPrimaryKey;
  auto plain = crypto::Decrypt(ctx, encrypted, readKey);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), R"("secret \u003c\u0026\u003e")");

  p.UpdateSequenceNumber = 2147483646;
  p.ExpireSequenceNumber = 2147483647;
  std::string lastUpdate = p.UpdateSignature, lastExpire = p.ExpireSignature;
  // The update number goes from 2147483646 to 0 and then 1, the expire number from 2147483647 to
  // -1 and then 0. Each number is part of its own message, so both signatures must change on every
  // round.
  const std::pair<int32_t, int32_t> want[] = {{0, -1}, {1, 0}};
  for (const auto& [u, e] : want) {
    ASSERT_TRUE(Update(ctx, p));
    EXPECT_EQ(p.UpdateSequenceNumber, u);
    EXPECT_EQ(p.ExpireSequenceNumber, e);
    EXPECT_EQ(p.EncryptedPayload, std::optional<std::string>(encrypted));  // kept byte for byte
    EXPECT_EQ(p.SfsPrimaryKey, primaryKey);
    EXPECT_NE(p.UpdateSignature, lastUpdate);
    EXPECT_NE(p.ExpireSignature, lastExpire);
    lastUpdate = p.UpdateSignature;
    lastExpire = p.ExpireSignature;
    EXPECT_TRUE(Verify(ctx, p, "wrapacc", payload));
    auto checked = platformCheck("permissionRecord", p);
    EXPECT_TRUE(checked) << checked.error().text();
  }

  // An absent encrypted payload stays absent.
  p.EncryptedPayload.reset();
  ASSERT_TRUE(Update(ctx, p));
  EXPECT_FALSE(p.EncryptedPayload);
  // An unset member is left out of the JSON altogether, whereas an empty one travels as an empty
  // string. Update must not turn the first into the second.
  EXPECT_THAT(jsonOf(p), ::testing::Not(HasSubstr("encryptedPayload")));
  EXPECT_TRUE(Verify(ctx, p, "wrapacc", payload));
  EXPECT_TRUE(platformCheck("permissionRecord", p));
}

TEST_F(SignedRecords, VerifyFailsTheUpdateCheckOnlyForChangedSignedMembers) {
  PermissionRecord p = entry("tamper", true, true);
  p.SfsUniqueIDs.AccountID = "a";
  p.Payload.ReadKeyID = readKey.ID;
  const auto payload = *AnyValue::record(p.Payload);
  ASSERT_TRUE(Sign(ctx, p, "tampera", payload, AnyValue::text("s")));
  ASSERT_TRUE(Verify(ctx, p, "tampera", payload));

  struct Case {
    std::string name;
    std::function<void(PermissionRecord&)> change;
  };
  // Each change touches something that only the update message contains. Flipping the lowest bit
  // of the first character changes a text without changing its length, and the encrypted payload
  // has a first character because the record was signed with a secret.
  const Case cases[] = {
      {"readKeyID", [](PermissionRecord& r) { r.ReadKeyID += "x"; }},
      {"updateSequenceNumber", [](PermissionRecord& r) { r.UpdateSequenceNumber = nextSequenceNumber(r.UpdateSequenceNumber); }},
      {"encryptedNewKeys", [](PermissionRecord& r) { r.EncryptedNewKeys[0] ^= 1; }},
      {"encryptedPayload", [](PermissionRecord& r) { (*r.EncryptedPayload)[0] ^= 1; }},
      {"encryptedPayload removed", [](PermissionRecord& r) { r.EncryptedPayload.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PermissionRecord changed = p;
    c.change(changed);
    auto expire = ExpireMessage(ctx, changed, "tampera");
    ASSERT_TRUE(expire);
    // crypto::Verify takes its key in the SymmetricKey type, so the public half of the pair is put
    // into one. Checking the expire signature directly proves that the failure of Verify below
    // comes from the update signature.
    const crypto::SymmetricKey key{pair.ID, pair.Format, pair.Algorithm, pair.PublicKey};
    EXPECT_TRUE(crypto::Verify(ctx, *expire, changed.ExpireSignature, key));  // the expire check passes
    auto r = Verify(ctx, changed, "tampera", payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "crypto/rsa: verification error");
    auto platform = platformCheck("permissionRecord", changed);
    ASSERT_FALSE(platform);
    EXPECT_THAT(platform.error().text(), ::testing::StartsWith("update signature"));
  }

  // A wrong expire signature fails first: the update signature (not even Base64) is not read.
  PermissionRecord badExpire = p;
  // The update signature is a genuine signature by the same pair but over another text, so it
  // decodes properly and fails only in the RSA check. Had the update signature been read first,
  // the error would be about Base64 instead.
  badExpire.ExpireSignature = p.UpdateSignature;
  badExpire.UpdateSignature = "not base64!";
  auto r = Verify(ctx, badExpire, "tampera", payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "crypto/rsa: verification error");
  auto platform = platformCheck("permissionRecord", badExpire);
  ASSERT_FALSE(platform);
  EXPECT_THAT(platform.error().text(), ::testing::StartsWith("expire signature"));

  // Another namespace or payload changes the messages too.
  EXPECT_FALSE(Verify(ctx, p, "tamperb", payload));
  // The namespace opens both messages, while the payload enters only the update message. An absent
  // payload drops its hash from that text, so it no longer matches what was signed.
  EXPECT_FALSE(Verify(ctx, p, "tampera", AnyValue()));
}

// Key, encoding and signatures are made with OpenSSL calls and the record is written as plain
// JSON, so an error shared by this library's own Sign and Verify cannot hide here.
TEST_F(SignedRecords, APermissionRecordSignedWithOpenSslAlonePassesVerify) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  ASSERT_EQ(PEM_write_bio_PUBKEY(bio.get(), key.get()), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  auto b64 = [](const unsigned char* p, size_t len) {
    // Base64 needs four characters for every three bytes begun, and EVP_EncodeBlock also writes a
    // closing NUL. A 256-byte signature gives 4 * 86 + 1 = 345, and the resize to the returned
    // length of 344 drops the NUL.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(len))));
    return out;
  };
  const std::string publicKey = b64(reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(n));
  nlohmann::json pk = {{"id", "1220abc"}, {"format", "SHA256withRSA"}, {"algorithm", "RSA"}, {"key", publicKey}};
  // The numbers are chosen from the edges, one negative and one at the top of the 32-bit range,
  // since both are written into the signed texts in decimal.
  nlohmann::json rec = {{"encryptedNewKeys", "NK"},
                        {"encryptedPayload", "EP"},
                        {"expireSequenceNumber", -7},
                        {"expireTime", 0},
                        {"payload", {{"readKeyID", "rk"}}},
                        {"publicDeleteKey", pk},
                        {"publicUpdateKey", pk},
                        {"readKeyID", "rk"},
                        {"sfsUniqueIDs", {{"permissionRecordID", "p"}, {"accountID", "a"}}},
                        {"updateSequenceNumber", 2147483647},
                        {"version", "1"}};
  auto sign = [&](const std::string& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
    // The first EVP_DigestSign call has no buffer and only reports the size needed. The second one
    // signs and sets len to the length actually written, which is the one to encode.
    size_t len = 0;
    EXPECT_EQ(EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()), 1);
    std::vector<unsigned char> sig(len);
    EXPECT_EQ(EVP_DigestSign(md.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()), 1);
    return b64(sig.data(), len);
  };
  // The messages are rebuilt from the record before it has its signatures, which works because
  // neither text contains one.
  rec["updateSignature"] = sign(*fakes::rebuiltUpdateMessage("permissionRecord", rec));
  rec["expireSignature"] = sign(*fakes::rebuiltExpireMessage("permissionRecord", rec));

  PermissionRecord p;
  ASSERT_TRUE(openapi::decodeJson(rec.dump(), p));
  auto payload = *AnyValue::record(p.Payload);
  auto ok = Verify(ctx, p, "pa", payload);
  EXPECT_TRUE(ok) << ok.error().text();
  // The expire time is part of the expire message only, so this change breaks the check that
  // Verify makes first.
  p.ExpireTime = 1;
  EXPECT_FALSE(Verify(ctx, p, "pa", payload));
}

TEST_F(SignedRecords, MutableRecordRoundTrip) {
  crypto::SymmetricKey blockKey = *crypto::GenerateAESKey(ctx);
  blockKey.ID = "block-id";
  MutableRecord m;
  auto keys = Create(ctx, m, governing, blockKey);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(keys->BlockKey, blockKey);
  // Create only seals the block key into the record's key document. It gets into the store when
  // LoadNewKeys opens that document, as checked further down.
  EXPECT_FALSE(store::GetSymmetricKey("governing", "block-id"));  // not filed by Create
  EXPECT_EQ(m.ReadKeyID, readKey.ID);
  EXPECT_EQ(jsonOf(m.PublicUpdateKey), jsonOf(governing.PublicUpdateKey));

  m.SfsUniqueIDs.MID = "mid-1";
  m.Payload.HashCID = "bafy";
  m.Payload.OwningAccountID = "acc";
  ASSERT_TRUE(Sign(ctx, m, "mid-1", *AnyValue::record(m.Payload), AnyValue::text("the secret"), governing));
  auto checked = platformCheck("mutableRecord", m);
  EXPECT_TRUE(checked) << checked.error().text();
  const std::string encrypted = m.EncryptedPayload;
  const std::string primaryKey = m.SfsPrimaryKey;
  // A SHA-256 multihash in hex has 68 characters: four for the prefix 1220 and 64 for the digest.
  EXPECT_EQ(primaryKey.size(), 68u);

  // Two updates take the update number from 2147483647 to -1 and then 0, and the expire number
  // from 2147483646 to 0 and then 1.
  m.UpdateSequenceNumber = 2147483647;
  m.ExpireSequenceNumber = 2147483646;
  for (int i = 0; i < 2; ++i) {
    const std::string before = m.UpdateSignature;
    ASSERT_TRUE(Update(ctx, m, AnyValue::text("the secret"), governing));
    EXPECT_EQ(m.EncryptedPayload, encrypted);  // same secret, same key: same text
    EXPECT_EQ(m.SfsPrimaryKey, primaryKey);
    EXPECT_NE(m.UpdateSignature, before);
    checked = platformCheck("mutableRecord", m);
    EXPECT_TRUE(checked) << checked.error().text();
  }
  EXPECT_EQ(m.UpdateSequenceNumber, 0);
  EXPECT_EQ(m.ExpireSequenceNumber, 1);

  auto secret = DecryptPayload(ctx, m, governing);
  ASSERT_TRUE(secret);
  EXPECT_EQ(std::string(secret->begin(), secret->end()), R"("the secret")");
  auto loaded = LoadNewKeys(ctx, m, governing);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->BlockKey, blockKey);
  EXPECT_EQ(store::GetSymmetricKey("governing", "block-id"), blockKey);

  // Neither public payload nor secret: the encrypted payload stays empty and the message ends
  // with the key document's hash.
  MutableRecord plain = m;
  // The public payload is cleared along with the value given to Sign, because the fake hashes the
  // payload it finds in the record's JSON and both must leave it out.
  plain.Payload = {};
  ASSERT_TRUE(Sign(ctx, plain, "mid-1", AnyValue(), AnyValue(), governing));
  EXPECT_EQ(plain.EncryptedPayload, "");
  auto message = UpdateMessage(ctx, plain, "mid-1", AnyValue());
  ASSERT_TRUE(message);
  EXPECT_THAT(*message, ::testing::EndsWith(std::to_string(plain.UpdateSequenceNumber) +
                                            utils::GenerateMultiHash(ctx, plain.EncryptedNewKeys, "sha256")));
  EXPECT_TRUE(platformCheck("mutableRecord", plain));
  // An empty encrypted payload opens as an empty secret and not as an error, so a caller can tell
  // "no secret" from a failed decryption.
  auto empty = DecryptPayload(ctx, plain, governing);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(SignedRecords, VolumeRoundTripAndAVolumeWithoutSecret) {
  // The key borrows the read key's bytes, since only its own id matters for filing it and finding
  // it again.
  const crypto::SymmetricKey dedup{"dedup-id", "binary", "AES-GCM-256", readKey.Key};
  Volume v;
  auto keys = Create(ctx, v, governing, dedup);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(keys->DedupKey, dedup);
  EXPECT_EQ(store::GetSymmetricKey("governing", "dedup-id"), dedup);  // filed by Create
  EXPECT_EQ(v.ReadKeyID, *governing.Payload.ReadKeyID);
  v.SfsUniqueIDs.VolumeID = "vol-1";

  // Without a secret a volume's encrypted payload stays empty, unlike a key store's, which then
  // holds an encrypted "null".
  ASSERT_TRUE(Sign(ctx, v, "vol-1", AnyValue(), governing));
  EXPECT_EQ(v.EncryptedPayload, "");
  // The pattern has a small p, so it does not match "encryptedPayload". It shows that a volume
  // travels without any public payload.
  EXPECT_THAT(jsonOf(v), ::testing::Not(HasSubstr("payload\":")));
  EXPECT_TRUE(platformCheck("volume", v));

  v.UpdateSequenceNumber = 2147483646;
  ASSERT_TRUE(Update(ctx, v, *AnyValue::json(R"({"name":"Default Volume"})"), governing));
  EXPECT_EQ(v.UpdateSequenceNumber, 0);
  auto checked = platformCheck("volume", v);
  EXPECT_TRUE(checked) << checked.error().text();
  auto secret = DecryptPayload(ctx, v, governing);
  ASSERT_TRUE(secret);
  EXPECT_EQ(std::string(secret->begin(), secret->end()), R"({"name":"Default Volume"})");

  // This reader's entry starts with just the read key. Opening the key document needs no signing
  // pair, and the dedup key ends up in the reader's own entry.
  PermissionRecord other = entry("volume-reader", true, false);
  auto loaded = LoadNewKeys(ctx, v, other);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->DedupKey, dedup);
  EXPECT_EQ(store::GetSymmetricKey("volume-reader", "dedup-id"), dedup);
}

TEST_F(SignedRecords, SignedRecordsTravelToThePlatformAndBadOnesAreRefused) {
  fakes::FakePlatformV2 fake;
  ASSERT_TRUE(fake.start());
  auto client = NewClientWithResponses(fake.v2BaseUrl());
  ASSERT_TRUE(client);
  PermissionRecord p = entry("travel", true, true);
  p.SfsUniqueIDs.AccountID = "acc";
  // The payload is set before signing because its hash goes into the update message, and the
  // platform compares that with the payload it receives.
  p.Payload.ReadKeyID = readKey.ID;
  ASSERT_TRUE(Sign(ctx, p, "travelacc", *AnyValue::record(p.Payload), AnyValue()));
  auto created = client->CreatePermissionRecordWithResponse(ctx, {}, p);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->StatusCode(), 201);
  ASSERT_TRUE(created->JSON201);
  EXPECT_EQ(jsonOf(*created->JSON201), jsonOf(p));
  // The same record has the same primary key, so creating it again is a conflict and not a silent
  // overwrite.
  auto again = client->CreatePermissionRecordWithResponse(ctx, {}, p);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->JSON409);

  // Update leaves the primary key alone, as it depends on the namespace and key ids only, so the
  // record can be sent to the same path with new numbers and signatures.
  ASSERT_TRUE(Update(ctx, p));
  auto updated = client->UpdatePermissionRecordWithResponse(ctx, p.SfsPrimaryKey, {}, p);
  ASSERT_TRUE(updated);
  ASSERT_TRUE(updated->JSON200);
  EXPECT_EQ(updated->JSON200->UpdateSequenceNumber, p.UpdateSequenceNumber);

  PermissionRecord forged = p;
  // The read key id is part of the update message, so changing it after signing leaves a signature
  // that no longer fits. The refusal names that signature.
  forged.ReadKeyID = "other";
  auto refused = client->UpdatePermissionRecordWithResponse(ctx, p.SfsPrimaryKey, {}, forged);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->JSON400);
  EXPECT_THAT(refused->JSON400->Message, HasSubstr("update signature"));

  auto read = client->GetPermissionRecordWithResponse(ctx, p.SfsPrimaryKey, {});
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->JSON200);
  // Verifying what the platform returns also shows that the refused record was not stored, because
  // its changed read key id would fail here.
  EXPECT_TRUE(Verify(ctx, *read->JSON200, "travelacc", *AnyValue::record(read->JSON200->Payload)));
  auto missing = client->GetPermissionRecordWithResponse(ctx, "nope", {});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->JSON404);
}

}  // namespace
}  // namespace tolm::tolmplatformv2
