/*
 * Checks the encodings that peer ids rest on, from the lowest layer up: varints, text bases,
 * multihashes, CIDs and finally the ids themselves. Fixed vectors are mostly encoded and decoded
 * again, and each layer also has a list of malformed inputs it must refuse. Binary vectors are
 * written as hex and turned into bytes by hex(), so a fault in hexDecode would show up in many
 * tests at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <unordered_set>

#include "lib/multiformats/cid.h"
#include "lib/multiformats/multibase.h"
#include "lib/multiformats/multihash.h"
#include "lib/multiformats/peer_id.h"
#include "lib/multiformats/varint.h"

namespace mf {
namespace {

// The result is dereferenced unchecked, so pass only literals with an even number of valid hex
// digits.
std::vector<uint8_t> hex(std::string_view s) { return *hexDecode(s); }

TEST(Varint, EncodesAndDecodesVectors) {
  // From the unsigned-varint README, plus the 9-byte maximum.
  struct Case {
    uint64_t value;
    std::string_view bytes;
  };
  // Each byte holds seven bits, lowest group first, with the top bit set while more follow: 300 =
  // 2 * 128 + 44 becomes ac (44 + 128) and 02. Nine bytes carry 63 bits, which makes the last case
  // the largest value.
  const Case cases[] = {
      {1, "01"},         {127, "7f"},         {128, "8001"},
      {255, "ff01"},     {300, "ac02"},       {16384, "808001"},
      {kMaxVarint, "ffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(hexEncode(encodeVarint(c.value)), c.bytes);
    // Two hex digits stand for one byte, hence the division.
    EXPECT_EQ(varintSize(c.value), c.bytes.size() / 2);
    auto r = readVarint(hex(c.bytes));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(r->size, c.bytes.size() / 2);
  }
}

TEST(Varint, RejectsBadEncodings) {
  struct Case {
    std::string_view bytes;
    const base::Error* error;
  };
  // 8000 would mean 0 and ff00 would mean 127, and both fit in one byte, so the longer spelling is
  // refused. In the first overflow case the ninth byte still has its top bit set, which already
  // asks for a tenth.
  const Case cases[] = {
      {"", &ErrVarintTruncated},
      {"80", &ErrVarintTruncated},
      {"ffff", &ErrVarintTruncated},
      {"8000", &ErrVarintNotMinimal},
      {"ff00", &ErrVarintNotMinimal},
      {"ffffffffffffffff80", &ErrVarintOverflow},
      {"ffffffffffffffffff01", &ErrVarintOverflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto r = readVarint(hex(c.bytes));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*c.error));
  }
  // A varint followed by more data only consumes itself.
  std::vector<uint8_t> two = {0xac, 0x02, 0x05};
  // The span is advanced by the call: of three bytes, ac 02 is consumed and 05 remains.
  std::span<const uint8_t> in = two;
  EXPECT_EQ(*consumeVarint(in), 300u);
  EXPECT_EQ(in.size(), 1u);
}

TEST(Multibase, MatchesPublishedVectors) {
  // multiformats/multibase tests: basic.csv, leading_zero.csv, two_leading_zeros.csv.
  struct Case {
    std::string_view input;
    std::vector<std::string_view> texts;
  };
  // The explicit lengths 11 and 12 are needed because a string_view built from a bare literal
  // stops at the first zero byte. Those zeros test that leading zero bytes survive, seen in base58
  // as z17 and z117.
  const Case cases[] = {
      {std::string_view("yes mani !"),
       {"f796573206d616e692021", "F796573206D616E692021", "bpfsxgidnmfxgsibb", "BPFSXGIDNMFXGSIBB",
        "z7paNL19xttacUY", "meWVzIG1hbmkgIQ", "MeWVzIG1hbmkgIQ==", "ueWVzIG1hbmkgIQ", "UeWVzIG1hbmkgIQ=="}},
      {std::string_view("\0yes mani !", 11),
       {"f00796573206d616e692021", "F00796573206D616E692021", "bab4wk4zanvqw42jaee", "BAB4WK4ZANVQW42JAEE",
        "z17paNL19xttacUY", "mAHllcyBtYW5pICE", "MAHllcyBtYW5pICE=", "uAHllcyBtYW5pICE", "UAHllcyBtYW5pICE="}},
      {std::string_view("\0\0yes mani !", 12),
       {"f0000796573206d616e692021", "F0000796573206D616E692021", "baaahszltebwwc3tjeaqq",
        "BAAAHSZLTEBWWC3TJEAQQ", "z117paNL19xttacUY", "mAAB5ZXMgbWFuaSAh", "MAAB5ZXMgbWFuaSAh",
        "uAAB5ZXMgbWFuaSAh", "UAAB5ZXMgbWFuaSAh"}},
  };
  for (const auto& c : cases) {
    const auto data = asBytes(c.input);
    for (auto text : c.texts) {
      SCOPED_TRACE(text);
      // The first character of the expected text is itself the enumerator value, so each vector
      // chooses its own base.
      EXPECT_EQ(multibaseEncode(static_cast<Base>(text[0]), data), text);
      auto decoded = multibaseDecode(text);
      ASSERT_TRUE(decoded) << decoded.error().text();
      EXPECT_EQ(*decoded, std::vector<uint8_t>(data.begin(), data.end()));
    }
  }
  // Base16 and base32 read either letter case.
  EXPECT_EQ(*multibaseDecode("bPFSXGIDNMFXGSIBB"), *multibaseDecode("bpfsxgidnmfxgsibb"));
  // A prefix with nothing behind it is valid and means no bytes, unlike an empty text, which names
  // no base.
  EXPECT_EQ(*multibaseDecode("z"), std::vector<uint8_t>{});
}

TEST(Multibase, RejectsBadTexts) {
  const std::string_view bad[] = {
      "",            // no prefix
      "x1234",       // unknown base
      "z0OIl",       // not in the base58 alphabet
      "f0",          // odd hex
      "fzz",         // not hex
      "b1",          // '1' not in base32
      "ba",          // impossible base32 length
      "bab4wk4zanvqw42jaef",  // non-zero trailing bits
      "meWVzIG1hbmkgIQ==",  // unpadded base64 given padding
      "MeWVzIG1hbmkgIQ",    // padded base64 without padding
      "ueWVzIG1hbmk+IQ",    // '+' is not base64url
  };
  for (auto text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(multibaseDecode(text));
  }
  EXPECT_FALSE(base64Decode("YQ"));  // the configuration form requires padding
  EXPECT_EQ(*base64Decode("YQ=="), std::vector<uint8_t>{'a'});
  EXPECT_EQ(base64Encode(asBytes("ab")), "YWI=");
  EXPECT_EQ(*base64Decode("YWJj\r\nZGVm"), *base64Decode("YWJjZGVm"));  // wrapped text
  // 'R' is digit 17, 010001: its low four bits are spare and ignored here, so the result equals
  // that of "YQ==".
  EXPECT_EQ(*base64Decode("YR=="), std::vector<uint8_t>{'a'});          // loose trailing bits
  EXPECT_FALSE(multibaseDecode("MYR=="));                               // but not in multibase
  // Only line breaks are skipped. The space counts, which makes five characters, not a multiple of
  // four.
  EXPECT_FALSE(base64Decode("YW I="));
}

TEST(Base58, RoundTripsBinary) {
  // Covers every length from 0 to 69, including the empty input.
  for (size_t n = 0; n < 70; ++n) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 37 + (i % 3 == 0 ? 0 : 200));
    // Byte 0 is already zero by the formula. Clearing byte 1 as well gives a run of two leading
    // zeros, the part a plain number conversion would lose.
    if (n > 2) data[0] = data[1] = 0;
    auto back = base58btcDecode(base58btcEncode(data));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
  }
}

TEST(Multihash, EncodesSha256AndIdentity) {
  auto mh = Multihash::sha2_256(asBytes("hello world"));
  // 12 is the code of sha2-256 and 20 its length of 32, followed by the digest.
  EXPECT_EQ(mh.toHex(), "1220b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
  EXPECT_EQ(mh.toBase58(), "QmaozNR7DZHQK1ZcU9p7QdrshMvXqWK6gpu5rmrkPdT3L4");
  EXPECT_TRUE(mh.matches(asBytes("hello world")));
  EXPECT_FALSE(mh.matches(asBytes("hello world!")));
  auto back = Multihash::fromBytes(mh.bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, mh);

  auto id = Multihash::identity(asBytes("abc"));
  // With the identity code 00 the "digest" is the data itself: length 03, then the bytes of "abc".
  EXPECT_EQ(id.toHex(), "0003616263");
  EXPECT_TRUE(id.matches(asBytes("abc")));
}

TEST(Multihash, RejectsMalformed) {
  // 1202abcd is consistent in itself, as two bytes do follow the length 2, but a sha2-256 digest
  // has to be 32 bytes long.
  const std::string_view bad[] = {
      "",            // nothing
      "12",          // no length
      "1220",        // sha2-256 without digest
      "1202abcd",    // sha2-256 of the wrong length
      "0003616263ff",  // trailing bytes
      "000361",      // digest shorter than its length
  };
  for (auto h : bad) {
    SCOPED_TRACE(h);
    auto r = Multihash::fromBytes(hex(h));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrInvalidMultihash));
  }
  // An identity digest larger than the bound is refused before it is copied.
  std::vector<uint8_t> big = {0x00, 0x81, 0x02};
  big.resize(3 + 257);
  EXPECT_FALSE(Multihash::fromBytes(big));
}

TEST(Cid, ConvertsBetweenVersionsAndBases) {
  // multiformats/cid README example.
  auto v0 = Cid::parse("QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n");
  ASSERT_TRUE(v0) << v0.error().text();
  EXPECT_EQ(v0->version(), 0u);
  EXPECT_EQ(v0->codec(), codec::kDagPb);
  EXPECT_EQ(v0->toString(), "QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n");
  const Cid v1 = v0->toV1();
  EXPECT_EQ(v1.toString(), "bafybeihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku");
  // Both hold the same multihash, yet they are not equal: the version takes part in the
  // comparison.
  EXPECT_NE(v1, *v0);

  for (Base b : {Base::Base32, Base::Base32Upper, Base::Base58Btc, Base::Base16, Base::Base64, Base::Base64Url}) {
    const std::string text = v1.toString(b);
    SCOPED_TRACE(text);
    auto back = Cid::parse(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, v1);
  }
  auto bin = Cid::fromBytes(v1.bytes());
  ASSERT_TRUE(bin);
  EXPECT_EQ(*bin, v1);
  // Version 1, codec 70 for dag-pb, then the multihash header 12 20.
  EXPECT_EQ(hexEncode(v1.bytes()).substr(0, 8), "01701220");

  auto raw = Cid::v1(codec::kRaw, Multihash::sha2_256(asBytes("hello world")));
  EXPECT_EQ(raw.toString(), "bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e");
}

TEST(Cid, RejectsMalformed) {
  // The last entry lacks one character, which leaves 57 after the prefix, a length that no whole
  // number of bytes has in base32.
  const std::string_view bad[] = {
      "",
      "Qm",
      "QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR10",  // '0' is not base58
      "zQmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n",  // v0 inside multibase
      "bafybeihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyk",  // truncated
  };
  for (auto text : bad) {
    SCOPED_TRACE(text);
    auto r = Cid::parse(text);
    EXPECT_FALSE(r);
  }
  // Version 2 is unknown.
  std::vector<uint8_t> v2 = {0x02, 0x55, 0x00, 0x00};
  // The rest of the input is well formed, with codec 55 and an empty identity hash, so the version
  // alone is at fault.
  EXPECT_FALSE(Cid::fromBytes(v2));
}

TEST(Cid, OrdersAndHashes) {
  const Cid a = Cid::v1(codec::kRaw, Multihash::sha2_256(asBytes("a")));
  const Cid b = Cid::v1(codec::kRaw, Multihash::sha2_256(asBytes("b")));
  // Going through text gives an equal value from separate storage, so the checks below compare
  // content.
  const Cid a2 = *Cid::parse(a.toString());
  EXPECT_EQ(a, a2);
  EXPECT_NE(a, b);
  // For two different values exactly one direction may hold; an ordered map relies on that.
  EXPECT_TRUE((a < b) != (b < a));
  std::unordered_set<Cid> set = {a, b, a2};
  EXPECT_EQ(set.size(), 2u);
  std::map<Cid, int> ordered = {{a, 1}, {b, 2}};
  EXPECT_EQ(ordered.at(a2), 1);
}

TEST(PeerId, OrdersByTheBinaryForm) {
  // Identity ids of several lengths and sha2-256 ids: the order is that of bytes(), whatever the
  // headers.
  std::vector<PeerId> ids;
  // The identity ids differ in their length byte, so the order is also tested where headers differ
  // and not just where the contents do.
  for (const char* key : {"a", "ab", "b", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"}) {
    auto id = PeerId::fromMultihash(Multihash::identity(asBytes(key)));
    ASSERT_TRUE(id) << id.error().text();
    ids.push_back(*id);
  }
  for (const char* data : {"x", "y", "a long key hashed with sha2-256"}) {
    auto id = PeerId::fromMultihash(Multihash::sha2_256(asBytes(data)));
    ASSERT_TRUE(id) << id.error().text();
    ids.push_back(*id);
  }
  // Each id also meets itself, which covers the equal outcome, and each pair is tried both ways
  // round.
  for (const auto& a : ids) {
    for (const auto& b : ids) {
      // Named copies give begin() and end() the same object to refer to.
      const auto ba = a.bytes(), bb = b.bytes();
      const auto want = std::lexicographical_compare_three_way(ba.begin(), ba.end(), bb.begin(), bb.end());
      EXPECT_EQ(a <=> b, want) << a.toBase58() << " against " << b.toBase58();
    }
  }
}

TEST(PeerId, DerivesIdsFromMarshalledKeys) {
  // RFC 8032 test 1 public key in the libp2p PublicKey record (type Ed25519): 36 bytes, inlined.
  const auto ed = hex("08011220d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const PeerId id = PeerId::fromPublicKey(ed);
  EXPECT_EQ(id.multihash().code(), hashcode::kIdentity);
  EXPECT_EQ(id.toBase58(), "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV");
  EXPECT_TRUE(id.matchesPublicKey(ed));
  // The key can be recovered because an identity hash contains it; from the sha2-256 id further
  // down only a comparison is possible.
  EXPECT_EQ(id.extractPublicKey(), ed);
  // These characters are fixed by the header bytes 01 72 00 (version 1, libp2p-key codec, identity
  // hash): split into groups of five bits they read a, f, z, a, after the prefix b.
  EXPECT_EQ(id.toCid().toString().substr(0, 5), "bafza");

  // A 43-byte record is hashed.
  std::vector<uint8_t> longer(43, 7);
  // The 43 equal bytes are no real key record, yet they get an id, which depends just on the bytes
  // and their number.
  const PeerId hashed = PeerId::fromPublicKey(longer);
  EXPECT_EQ(hashed.multihash().code(), hashcode::kSha2_256);
  EXPECT_EQ(hashed.extractPublicKey(), std::nullopt);
  EXPECT_TRUE(hashed.matchesPublicKey(longer));
  EXPECT_FALSE(hashed.matchesPublicKey(ed));
}

TEST(PeerId, ParsesBase58AndCidForms) {
  // The example id of the peer-ids document and its CIDv1 form.
  const std::string_view b58 = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
  auto id = PeerId::parse(b58);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->toBase58(), b58);
  const std::string cid = id->toCid().toString();
  EXPECT_EQ(cid, "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  auto back = PeerId::parse(cid);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *id);
  // The same CID written in base58btc with its z prefix gives the same id, so the CID form isn't
  // tied to base32.
  auto viaBase36 = PeerId::parse(id->toCid().toString(Base::Base58Btc));
  ASSERT_TRUE(viaBase36);
  EXPECT_EQ(*viaBase36, *id);

  // "1" decodes to a single zero byte, an identity code with no length behind it, and "hello"
  // contains 'l', which base58 lacks.
  const std::string_view bad[] = {
      "",
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",  // truncated
      "bafybeihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku",  // dag-pb, not libp2p-key
      "1",     // empty identity
      "hello",
  };
  for (auto text : bad) {
    SCOPED_TRACE(text);
    auto r = PeerId::parse(text);
    ASSERT_FALSE(r);
    // Whichever layer refuses the text, callers can test for this one error.
    EXPECT_TRUE(r.error().is(ErrInvalidPeerId));
  }
}

}  // namespace
}  // namespace mf
