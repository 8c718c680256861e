/*
 * Checks the p2p::crypto keys against vectors made elsewhere: RFC 8032 for Ed25519, the openssl
 * tool for RSA, Secp256k1 and ECDSA. The tests build a key from raw or marshalled bytes, compare
 * its encodings or peer id byte for byte, then sign or verify. Generated keys have no vector, so
 * round trips and verification stand in for one. Short, damaged, mismatched or undersized input
 * must come back as an error result. The tests share nothing but the constants and can run in any
 * order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "lib/libp2p/crypto/keys.h"
#include "lib/multiformats/multibase.h"

namespace p2p::crypto {
namespace {

using mf::asBytes;

std::vector<uint8_t> hex(std::string_view s) { return *mf::hexDecode(s); }

// A 2048-bit RSA key made once with the openssl tool: the marshalled PrivateKey record in Base64,
// its peer id (computed apart from this code) and its PKCS#1 v1.5 SHA-256 signature of "libp2p".
constexpr std::string_view kRsaPrivateRecord =
    "CAASqAkwggSkAgEAAoIBAQCS8zzZpHZYCJrKvhaq6n0Jd/Xgua7KrJ61QENE7Jl1i16acYNTroItAKaa59e4CQplDvOvXTdC"
    "idr2+41jGp/p6AEs7K5bM740hqzWy4nPBUEFKc/VK0QbiCKBw1eQYXbUX+2DxTydX2BRbtByry5+VUNbE+caMGpnZwrdjnwh"
    "s7QLnurVJSNGrbfVykWW+vlkcD4GjuhZuNmVNfSqFiRpMO3s6t2wtjLHEVkQ/7WS/Tj7D3WGN8MIaIGovB8orFsbkql7oTg6"
    "DsQ8QhKMNy7NZZs2f5YdFhuZHrxt0PJmq7QZSCi7fpR0dB7cWHnCTEMWldWCt58zbeeas4wanYnHAgMBAAECggEAGCeUToAa"
    "ldDgRMgnKLP/lpFZ4LUU1qq2Mbvc8tTjSq98fu1+tUAflK8hM6A9VLpjs4XYJ3CulyjazbM+o9YqCARDQTOsW0BvmOm0OmBd"
    "iCJodCVRzMveV5oyddr6pzhmFHWqMHk4w/N7/Ra2e8tw3II+Xpewap0fuFx3LEDyBYXpEUB/BtjjWTjK6d4TxHlXdewyb0Cl"
    "XaGGuVNQXFtI3O9RIg1OuM6bLOyXSaC7uUc53LJWsLYe47d1LEcacOH6WvsIQgxMMg47/bKKEKOWSvwE5r+eXVLS50I357VR"
    "9ELntVD5iEwhsU5/LPg623iMmoEJzCti8ZG4FxQfgOXqtQKBgQDLmiY/vly2hdknv/j/IEN8A/xdHyvOAORJKZR10G/iAEMp"
    "AojAnG/KYcJMfJ8IzeGd1miqJdf7Xx/7n1rWwIxTJMh8XKzWsO7IaeqfiPNZKN1DCaoWbduofNei0heEBl8nUcRA9JSqfmmb"
    "e8Fw4t9elBHSOjViSTiQvFJIVtL1ewKBgQC4xLQ6CNLOHNSDGCJ8eoQ1SCBQqAGMSjGzFYUzJS44nSJt2LpU7CElWy3MR8Ll"
    "Wi6UEz1OypfBDwWC2L1vbYuYG1qJxpL9TTqZNrJ4y4vRZir6QKosheLQT866+x7URnJoM3KuDyQi7/DoXTe7feAfnz5FApcN"
    "fpOMfEzKNdl9JQKBgQCNL5nyfglAsNSDUgZStIbXitQHp0PzGH81lNXUVPQg3lm0KIO4PULwLpZT/98wdcRMdZAi3RdGwxIk"
    "pL6TSPaF+W3lf0aDojITXA9NDeTiIQo+IIeIAipeTiQiTlnsPZbiZzsWaARnrj2BinH72/dVWIx7Ic4/F9NX2p+cdkjX3QKB"
    "gDts2GJJ8DLmRtsa6gyLAvZ4ChymzEionC9y3nJCpQkEUMxvhg5GG6r+Fk67Tc2iIZTyUyeCNSicgjNBLjwmSV1UftwNB718"
    "Fzqrwt7i6EciyvPN1G2ZageBg4XTumifd7BXy6x7pi2uahbx1DjzFSBWgRqE6LwoV6A5YiEvDJIZAoGBAK4lRBsr4Szt3R/7"
    "1C3/roLSL0DWJ9gg/VNVXXyLxtgnPCNIrx5O2axZUSlmd7HyZuP11Zaf1rImLR1Axu7KsnI9OQJfXTady3sRhefkbnodWbqr"
    "Zwg2h84y1mpXowzf5ykGBO5mgPEzKOKqhe+KyBleCWmCrS0YvrVrlCrnT3Pl";
// An id that starts with Qm is Base58 for a SHA-256 multihash (12 20, then the digest), so it
// holds a hash of the public key record and not the key.
constexpr std::string_view kRsaPeerId = "QmcQJDdL8EYkJfVnimrC1qLDjUop8tJPoW6WD5v2D3Gehi";
constexpr std::string_view kRsaSignature =
    "20d44f943cc74676302b8bafcfc0f021de5ee51b74cab3de713fa26f1ebea5610c8f0e9c8d661083f79b786df98af35a"
    "9b95312b3b4c9256817ee40eb017ec60dd4930d6de70d5d43435f8f499e9f67b4756ec3113e066aa2b33da50711c50c9"
    "f6e10555607c8de7c8e2b9a5f5d7d058ffc54410153b4e7194f5d342585ac530fc9467270504d2b6cf706723063ed96a"
    "fcb2de68cf3300a6655a9e8a3645194d54cf32f8e3928f7c35d7c7b4e7a5e457fcc4ff08e8a9ae853597af49a980b174"
    "b3b3ecc93eb43c267b50e0ad410f0e1d2e66527bb84a5b2be10273e072afffd48e34e8aa94b945aaefb8ed9c257e7304"
    "3559d8ea07e06d6efe93e863f90cc756";

// RFC 8032 section 7.1, tests 1 and 2.
constexpr std::string_view kEdSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kEdPub1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kEdSig1 =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
    "24655141438e7a100b";
constexpr std::string_view kEdSeed2 = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr std::string_view kEdPub2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr std::string_view kEdSig2 =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
    "eeb00d291612bb0c00";

TEST(Ed25519, MatchesRfc8032AndLibp2pEncodings) {
  // The raw private form is the 32-byte seed followed by the 32-byte public key, 64 bytes in all.
  auto key = PrivateKey::fromRaw(KeyType::Ed25519, hex(std::string(kEdSeed1) + std::string(kEdPub1)));
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(mf::hexEncode(key->publicKey().raw()), kEdPub1);
  // RFC test 1 signs the empty message. Ed25519 signatures carry no randomness, so the result can
  // be compared byte for byte.
  auto sig = key->sign({});
  ASSERT_TRUE(sig);
  EXPECT_EQ(mf::hexEncode(*sig), kEdSig1);
  EXPECT_TRUE(key->publicKey().verify({}, *sig));

  // The record is 08 01 (field 1, type 1), 12 40 (field 2, 64 bytes), then seed and public key: 68
  // bytes, whose Base64 starts CAESQJ1h.
  EXPECT_EQ(key->marshalBase64(),
            "CAESQJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  EXPECT_EQ(mf::hexEncode(key->publicKey().marshal()), "08011220" + std::string(kEdPub1));
  // The 36-byte public record fits the 42 bytes that libp2p allows for inlining, so the id is an
  // identity multihash around the whole record.
  EXPECT_EQ(key->peerId().toBase58(), "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV");

  // The key is read back from its identity peer id.
  auto fromId = PublicKey::fromPeerId(key->peerId());
  ASSERT_TRUE(fromId);
  EXPECT_EQ(*fromId, key->publicKey());

  auto pub2 = PublicKey::fromRaw(KeyType::Ed25519, hex(kEdPub2));
  ASSERT_TRUE(pub2);
  // RFC test 2 signs the single byte 72. The calls after it change one thing each: the message,
  // the origin of the signature, and its length, where 10 bytes stand in place of 64.
  EXPECT_TRUE(pub2->verify(std::vector<uint8_t>{0x72}, hex(kEdSig2)));
  EXPECT_FALSE(pub2->verify(std::vector<uint8_t>{0x73}, hex(kEdSig2)));
  EXPECT_FALSE(pub2->verify(std::vector<uint8_t>{0x72}, hex(kEdSig1)));
  EXPECT_FALSE(pub2->verify(std::vector<uint8_t>{0x72}, std::vector<uint8_t>(10)));
}

TEST(Ed25519, ReadsTheOlderFormAndRejectsMismatches) {
  const std::string seed(kEdSeed1), pub(kEdPub1), other(kEdPub2);
  // The older form repeats the public key at the end: 32 + 32 + 32 = 96 bytes.
  auto older = PrivateKey::fromRaw(KeyType::Ed25519, hex(seed + pub + pub));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->raw().size(), 64u);  // written back in the 64-byte form
  // Both copies of the public key must agree, and the key must be the one the seed yields, or
  // signatures would not verify under the key's own public half. The last two inputs have the
  // wrong length: 32 and 33 bytes.
  EXPECT_FALSE(PrivateKey::fromRaw(KeyType::Ed25519, hex(seed + pub + other)));
  EXPECT_FALSE(PrivateKey::fromRaw(KeyType::Ed25519, hex(seed + other)));
  EXPECT_FALSE(PrivateKey::fromRaw(KeyType::Ed25519, hex(seed)));
  EXPECT_FALSE(PublicKey::fromRaw(KeyType::Ed25519, hex(seed + "00")));
}

TEST(Ed25519, GeneratesWorkingKeys) {
  auto a = PrivateKey::generateEd25519();
  auto b = PrivateKey::generate(KeyType::Ed25519);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->publicKey(), b->publicKey());
  const auto msg = asBytes("message");
  auto sig = a->sign(msg);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(a->publicKey().verify(msg, *sig));
  EXPECT_FALSE(b->publicKey().verify(msg, *sig));
  auto back = PrivateKey::unmarshal(a->marshal());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *a);
  EXPECT_EQ(back->raw(), a->raw());
  // matchesPublicKey takes the marshalled record, not the raw 32 bytes, because the id is formed
  // from the record.
  EXPECT_TRUE(a->peerId().matchesPublicKey(a->publicKey().marshal()));
}

TEST(Rsa, ReadsAFixedKey) {
  auto key = PrivateKey::unmarshalBase64(kRsaPrivateRecord);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->type(), KeyType::RSA);
  EXPECT_EQ(key->bits(), 2048);
  EXPECT_EQ(key->peerId().toBase58(), kRsaPeerId);
  EXPECT_EQ(key->marshalBase64(), kRsaPrivateRecord);  // byte-exact round trip
  // PKIX DER public key in the record: 294 bytes, so the record starts 08 00 12 a6 02 30.
  EXPECT_EQ(mf::hexEncode(key->publicKey().marshal()).substr(0, 12), "080012a60230");

  // PKCS#1 v1.5 is deterministic: our signature equals the openssl tool's.
  auto sig = key->sign(asBytes("libp2p"));
  ASSERT_TRUE(sig);
  EXPECT_EQ(mf::hexEncode(*sig), kRsaSignature);
  EXPECT_TRUE(key->publicKey().verify(asBytes("libp2p"), *sig));
  EXPECT_FALSE(key->publicKey().verify(asBytes("libp2q"), *sig));
  auto bad = *sig;
  bad[10] ^= 1;
  EXPECT_FALSE(key->publicKey().verify(asBytes("libp2p"), bad));

  // The control-plane form: bare PKCS#1 DER.
  auto pkcs1 = PrivateKey::fromPkcs1(key->raw());
  ASSERT_TRUE(pkcs1);
  EXPECT_EQ(*pkcs1, *key);
  // 30 82 04a4 opens a SEQUENCE of 1188 bytes, so the DER is 1192 bytes long; 02 01 00 is the
  // version, and the last 02 opens the modulus.
  EXPECT_EQ(mf::hexEncode(key->raw()).substr(0, 16), "308204a402010002");  // RSAPrivateKey, version 0

  auto pub = PublicKey::unmarshal(key->publicKey().marshal());
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, key->publicKey());
  EXPECT_TRUE(mf::PeerId::parse(kRsaPeerId)->matchesPublicKey(pub->marshal()));
  EXPECT_FALSE(PublicKey::fromPeerId(*mf::PeerId::parse(kRsaPeerId)));  // hashed: no inlined key
}

TEST(Rsa, GeneratesWithinTheAllowedSizes) {
  auto key = PrivateKey::generateRsa(2048);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->bits(), 2048);
  auto back = PrivateKey::unmarshal(key->marshal());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->raw(), key->raw());
  auto sig = back->sign(asBytes("x"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(key->publicKey().verify(asBytes("x"), *sig));

  // 2047 and 8193 sit one bit outside the range 2048 to 8192, so a bound that is too loose by one
  // shows up here. The error must also name the side: 2047 gives ErrRsaKeyTooSmall, 8193 gives
  // ErrRsaKeyTooLarge.
  for (int bits : {1024, 2047, 8193, 16384}) {
    SCOPED_TRACE(bits);
    auto r = PrivateKey::generateRsa(bits);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(bits < 2048 ? ErrRsaKeyTooSmall : ErrRsaKeyTooLarge));
  }
}

TEST(Rsa, RefusesSmallKeysFromPeersAndFiles) {
  EVP_PKEY* small = EVP_RSA_gen(1024);
  ASSERT_NE(small, nullptr);
  // A null buffer makes i2d allocate one and return its length. The caller owns it and frees it
  // with OPENSSL_free, here after copying the bytes into a vector.
  unsigned char* buf = nullptr;
  int n = i2d_PUBKEY(small, &buf);
  std::vector<uint8_t> pkix(buf, buf + n);
  OPENSSL_free(buf);
  // Must be null again before the second i2d call, which would otherwise write through the freed
  // pointer.
  buf = nullptr;
  n = i2d_PrivateKey(small, &buf);
  std::vector<uint8_t> pkcs1(buf, buf + n);
  OPENSSL_free(buf);
  EVP_PKEY_free(small);

  auto pub = PublicKey::fromRaw(KeyType::RSA, pkix);
  ASSERT_FALSE(pub);
  EXPECT_TRUE(pub.error().is(ErrRsaKeyTooSmall));
  auto priv = PrivateKey::fromPkcs1(pkcs1);
  ASSERT_FALSE(priv);
  EXPECT_TRUE(priv.error().is(ErrRsaKeyTooSmall));
}

TEST(Rsa, RejectsDamagedKeys) {
  auto key = PrivateKey::unmarshalBase64(kRsaPrivateRecord);
  ASSERT_TRUE(key);
  auto der = key->raw();
  auto truncated = der;
  truncated.resize(der.size() - 10);
  EXPECT_FALSE(PrivateKey::fromPkcs1(truncated));
  auto trailing = der;
  // The DER itself is still complete; the one byte after it must be enough for a refusal, or two
  // different byte strings would stand for one key.
  trailing.push_back(0);
  EXPECT_FALSE(PrivateKey::fromPkcs1(trailing));
  // A flipped bit in the modulus still decodes, but the halves of the key no longer match.
  auto flipped = der;
  // The modulus contents run from byte 11 to byte 267 of this DER, so byte 100 lies inside them
  // and the DER length fields stay intact.
  flipped[100] ^= 0x10;
  EXPECT_FALSE(PrivateKey::fromPkcs1(flipped));
  // PKIX given where PKCS#1 is expected, and the reverse.
  EXPECT_FALSE(PrivateKey::fromPkcs1(key->publicKey().raw()));
  EXPECT_FALSE(PublicKey::fromRaw(KeyType::RSA, der));
  EXPECT_FALSE(PrivateKey::unmarshalBase64("not base64"));
  EXPECT_FALSE(PrivateKey::unmarshalBase64(mf::base64Encode(asBytes("\x08\x00\x12\x03" "abc"))));
}

TEST(KeyRecords, DecodeStrictlyButSkipUnknownFields) {
  const std::string pub(kEdPub1);
  struct Case {
    std::string hex;
    bool ok;
  };
  // A tag byte is field number * 8 + wire type: 08 is field 1 as a varint (the key type), 12 is
  // field 2 with a length (the key data), 18 is field 3 as a varint, 0a is field 1 with a length,
  // and 0f is field 1 with wire type 7, which does not exist. 20 is a length of 32, so 21 asks for
  // one byte more than the record holds.
  const Case cases[] = {
      {"08011220" + pub, true},
      {"1220" + pub + "0801", true},      // fields in the other order
      {"08011220" + pub + "1801", true},  // unknown varint field 3 is skipped
      {"1220" + pub, false},              // no type
      {"0801", false},                    // no data
      {"08011221" + pub, false},          // data longer than the record
      {"08091220" + pub, false},          // unknown key type
      {"0a011220" + pub, false},          // type with the wrong wire type
      {"08011220" + pub + "0f", false},   // bad wire type 7
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(PublicKey::unmarshal(hex(c.hex)).has_value(), c.ok);
  }
  auto unknownType = PublicKey::unmarshal(hex("08091220" + pub));
  // The table tells success from failure and no more; this pins the error, so that callers can
  // tell an unknown key type from a malformed record.
  EXPECT_TRUE(unknownType.error().is(ErrUnsupportedKeyType));
  EXPECT_FALSE(PublicKey::unmarshal(std::vector<uint8_t>(kMaxMarshalledKeySize + 1)));
}

TEST(Secp256k1, VerifiesPeersSignatures) {
  // Made with the openssl tool: a key, its compressed and uncompressed points, and an ECDSA
  // SHA-256 DER signature of "libp2p".
  const auto compressed = hex("02b073ec61598284cb952c64e8a9d54304519b1861169deed83c51cb2697c79e88");
  const auto uncompressed = hex(
      "04b073ec61598284cb952c64e8a9d54304519b1861169deed83c51cb2697c79e882324fd35c7d0a5b2fff41e92b324cd41d793ba088e1e"
      "0c884d7e52e4d46d85aa");
  // 30 45 announces 69 bytes: a 33-byte integer (02 21, with a leading 00 because its top bit is
  // set) and a 32-byte one (02 20), each with a 2-byte header.
  const auto sig = hex(
      "3045022100df3ef22497ec19dc0ab21bb8fb83eebf4b743b48a18ed8a7952dff4946fb75af022029420610fd984f5801efcc718bffdcf5eb8d"
      "1eea81450e7e42587ca82d0950df");
  auto key = PublicKey::fromRaw(KeyType::Secp256k1, compressed);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_TRUE(key->verify(asBytes("libp2p"), sig));
  EXPECT_FALSE(key->verify(asBytes("libp2q"), sig));
  EXPECT_EQ(key->peerId().multihash().code(), mf::hashcode::kIdentity);  // 37-byte record: inlined
  auto fromUncompressed = PublicKey::fromRaw(KeyType::Secp256k1, uncompressed);
  ASSERT_TRUE(fromUncompressed);
  EXPECT_EQ(*fromUncompressed, *key);
  auto back = PublicKey::unmarshal(key->marshal());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->verify(asBytes("libp2p"), sig));

  auto notPoint = PublicKey::fromRaw(KeyType::Secp256k1, std::vector<uint8_t>(33, 0));
  EXPECT_FALSE(notPoint);
  // Thirty-two bytes of 01 would be a valid private scalar on this curve, so the refusal is not a
  // matter of range.
  EXPECT_FALSE(PrivateKey::fromRaw(KeyType::Secp256k1, std::vector<uint8_t>(32, 1)));
}

TEST(Ecdsa, VerifiesPeersSignatures) {
  const auto pkix = hex(
      "3059301306072a8648ce3d020106082a8648ce3d03010703420004bb562e83f16325ba5d993235ca316ec5cb4eddd02614193a113981f4"
      "e00589e49ba5b9b72ef36203a948ff2164dd7c8d85098140807785dd28568d9fb327a4f1");
  const auto sig = hex(
      "3045022100bdd00ff9c503ffdf82b3f97da05be56091e42437045c190d0a19dcf027de17c502201a632c3aa15a6b1754bcdf9a7d2c90b1"
      "1c3624045f68a822498ddf056dff5c8d");
  auto key = PublicKey::fromRaw(KeyType::ECDSA, pkix);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_TRUE(key->verify(asBytes("libp2p"), sig));
  EXPECT_FALSE(key->verify(asBytes("other"), sig));
  // The 91 key bytes and a 4-byte header make a 95-byte record, over the 42 bytes allowed for
  // inlining, so this id is a hash, unlike the Secp256k1 one above.
  EXPECT_EQ(key->peerId().multihash().code(), mf::hashcode::kSha2_256);
  // An RSA PKIX key is not an ECDSA key.
  auto rsa = PrivateKey::unmarshalBase64(kRsaPrivateRecord);
  EXPECT_FALSE(PublicKey::fromRaw(KeyType::ECDSA, rsa->publicKey().raw()));
}

}  // namespace
}  // namespace p2p::crypto
