/*
 * Checks the coder against a slow second implementation, against literal shard bytes and by
 * rebuilding after losses. The ref functions build on one another, from bitwise multiplication up
 * to refShards, and share no arithmetic with the coder, so agreement says something about both.
 * Further tests cover padding, refused input and the text hash.
 */
#include "src/bytes/reedsolomon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "src/bytes/hashcid.h"

namespace tolm::bytes {
namespace {

// A plain reference of the code, independent of the coder: bitwise multiplication modulo 0x11D,
// the Vandermonde matrix and its top square inverted by elimination on whole rows.
uint8_t refMul(uint8_t a, uint8_t b) {
  // The 8-bit shift drops the x^8 term, and XOR with 0x1D, the rest of 0x11D, makes up for it:
  // 0x80 times 2 gives 0x1D.
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    bool carry = a & 0x80;
    a <<= 1;
    if (carry) a ^= 0x1D;
    b >>= 1;
  }
  return r;
}

uint8_t refPow(uint8_t a, int n) {
  uint8_t r = 1;
  for (int i = 0; i < n; ++i) r = refMul(r, a);
  return r;
}

uint8_t refInv(uint8_t a) {
  // Tries every nonzero element; 0 is returned only for a = 0, which has no inverse.
  for (int x = 1; x < 256; ++x)
    if (refMul(a, static_cast<uint8_t>(x)) == 1) return static_cast<uint8_t>(x);
  return 0;
}

using Matrix = std::vector<std::vector<uint8_t>>;

Matrix refInvert(Matrix m) {
  // Widens each row to [m | I] and reduces until the left half is I, which leaves the inverse on
  // the right. The input must be invertible, because the pivot search relies on finding a nonzero
  // entry.
  const size_t n = m.size();
  for (size_t i = 0; i < n; ++i) {
    m[i].resize(2 * n, 0);
    m[i][n + i] = 1;
  }
  for (size_t c = 0; c < n; ++c) {
    size_t p = c;
    while (m[p][c] == 0) ++p;
    std::swap(m[p], m[c]);
    uint8_t s = refInv(m[c][c]);
    for (auto& v : m[c]) v = refMul(v, s);
    for (size_t r = 0; r < n; ++r) {
      if (r == c || m[r][c] == 0) continue;
      uint8_t f = m[r][c];
      for (size_t k = 0; k < 2 * n; ++k) m[r][k] ^= refMul(f, m[c][k]);
    }
  }
  for (auto& row : m) row.erase(row.begin(), row.begin() + static_cast<ptrdiff_t>(n));
  return m;
}

Matrix refMatrix(int d, int p) {
  Matrix v(d + p, std::vector<uint8_t>(d));
  for (int r = 0; r < d + p; ++r)
    for (int c = 0; c < d; ++c) v[r][c] = refPow(static_cast<uint8_t>(r), c);
  Matrix top(v.begin(), v.begin() + d);
  Matrix inv = refInvert(top);
  Matrix m(d + p, std::vector<uint8_t>(d, 0));
  for (int r = 0; r < d + p; ++r)
    for (int c = 0; c < d; ++c)
      for (int k = 0; k < d; ++k) m[r][c] ^= refMul(v[r][k], inv[k][c]);
  return m;
}

ShardList refShards(int d, int p, const std::vector<uint8_t>& data) {
  // Needs non-empty data, since size is a divisor below. Positions past the end of the data keep
  // their initial zeros, which form the padding.
  const size_t size = (data.size() + d - 1) / d;
  std::vector<std::vector<uint8_t>> out(d + p, std::vector<uint8_t>(size, 0));
  for (size_t i = 0; i < data.size(); ++i) out[i / size][i % size] = data[i];
  Matrix m = refMatrix(d, p);
  for (int i = 0; i < p; ++i)
    for (size_t b = 0; b < size; ++b)
      for (int c = 0; c < d; ++c) out[d + i][b] ^= refMul(m[d + i][c], out[c][b]);
  ShardList shards;
  for (auto& s : out) shards.emplace_back(std::move(s));
  return shards;
}

std::string hex(const Shard& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : s.bytes()) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::vector<uint8_t> randomData(size_t n, unsigned seed) {
  // mt19937 gives the same sequence for a seed on every platform, so a failing case can be
  // repeated.
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

TEST(ReedSolomon, FixedVectorFourPlusFour) {
  // Literal bytes are compared besides the reference, so a mistake common to both implementations
  // would still show. As an lvalue, data goes to the copying overload.
  std::vector<uint8_t> data(16);
  for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(i);
  auto shards = EncodeIntoShards(4, 4, data);
  ASSERT_TRUE(shards) << shards.error().text();
  ASSERT_EQ(shards->size(), 8u);
  EXPECT_EQ(*shards, refShards(4, 4, data));
  // Every parity row of the systematic matrix sums to 1, so counting bytes give parity = row
  // constant XOR position.
  std::vector<std::string> want = {"00010203", "04050607", "08090a0b", "0c0d0e0f",
                                   "10111213", "14151617", "18191a1b", "1c1d1e1f"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(hex((*shards)[i]), want[i]) << "shard " << i;

  const std::string text = "The quick brown ";
  data.assign(text.begin(), text.end());
  shards = EncodeIntoShards(4, 4, data);
  ASSERT_TRUE(shards);
  EXPECT_EQ(*shards, refShards(4, 4, data));
  want = {"54686520", "71756963", "6b206272", "6f776e20", "4dcc17ba", "ae701b9f", "67ee1060", "a5181c54"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(hex((*shards)[i]), want[i]) << "shard " << i;
}

TEST(ReedSolomon, MatrixIsSystematicAndMatchesReference) {
  // In the 1+1 code the parity row is just (1), so parity is a plain copy of the data.
  for (auto [d, p] : {std::pair{1, 0}, {1, 1}, {4, 4}, {10, 4}, {17, 3}, {32, 32}, {64, 64}}) {
    SCOPED_TRACE(std::to_string(d) + "+" + std::to_string(p));
    auto coder = ReedSolomon::forShards(d, p);
    ASSERT_TRUE(coder);
    Matrix ref = refMatrix(d, p);
    const auto& m = (*coder)->matrix();
    for (int r = 0; r < d + p; ++r)
      for (int c = 0; c < d; ++c) {
        if (r < d) {
          ASSERT_EQ(m[r * d + c], r == c ? 1 : 0);
        }
        ASSERT_EQ(m[r * d + c], ref[r][c]) << r << "," << c;
      }
  }
}

TEST(ReedSolomon, ParityMatchesReference) {
  struct Case { int d, p; size_t len; };
  // The lengths include an exact fit (4 bytes over 4), a half-padded last shard (7 bytes, size 2),
  // shards of padding alone (1 byte over 4) and a code without parity (5+0).
  const Case cases[] = {{1, 1, 5}, {3, 2, 100}, {4, 4, 1}, {4, 2, 4}, {4, 2, 7}, {8, 8, 64}, {4, 4, 1000}, {10, 4, 4099}, {17, 3, 333}, {64, 64, 6400}, {5, 0, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.d) + "+" + std::to_string(c.p));
    auto data = randomData(c.len, c.d * 31 + c.p);
    auto shards = EncodeIntoShards(c.d, c.p, data);
    ASSERT_TRUE(shards);
    EXPECT_EQ(*shards, refShards(c.d, c.p, data));
    // The temporary selects the overload that views whole shards in place; its storage is laid out
    // differently, but the bytes must match.
    auto handedOver = EncodeIntoShards(c.d, c.p, std::vector<uint8_t>(data));
    ASSERT_TRUE(handedOver);
    EXPECT_EQ(*handedOver, *shards);
  }
}

TEST(ReedSolomon, SplitsWithZeroPadding) {
  // The size is (10 + 3) / 4 = 3: nine bytes fill three shards and the tenth is followed by two
  // zeros.
  std::vector<uint8_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto shards = EncodeIntoShards(4, 4, ten);
  ASSERT_TRUE(shards);
  ASSERT_EQ(shards->size(), 8u);
  for (const auto& s : *shards) EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ((*shards)[3], (Shard{10, 0, 0}));

  std::vector<uint8_t> one = {42};
  shards = EncodeIntoShards(4, 4, one);
  ASSERT_TRUE(shards);
  EXPECT_EQ((*shards)[0], Shard{42});
  // Shard{0} holds one zero byte and is not empty, so a shard of pure padding still counts as
  // present.
  for (int i = 1; i < 4; ++i) EXPECT_EQ((*shards)[i], Shard{0});
}

TEST(ReedSolomon, RefusesBadCountsAndEmptyData) {
  std::vector<uint8_t> data(10, 1);
  struct Case { int d, p; const base::Error* err; };
  const Case cases[] = {{0, 4, &ErrInvShardNum}, {4, -1, &ErrInvShardNum}, {200, 57, &ErrMaxShardNum}};
  for (const auto& c : cases) {
    auto enc = EncodeIntoShards(c.d, c.p, data);
    ASSERT_FALSE(enc);
    EXPECT_TRUE(enc.error().is(*c.err));
    // The list holds only empty shards, so this also shows that the counts are tested before
    // ErrTooFewShards can arise.
    ShardList list(std::max(0, c.d + c.p));
    auto rec = ReconstructDataFrom(c.d, c.p, list);
    ASSERT_FALSE(rec);
    EXPECT_TRUE(rec.error().is(*c.err));
  }
  EXPECT_TRUE(EncodeIntoShards(4, 4, std::vector<uint8_t>{}).error().is(ErrShortData));
  auto empty = EncodeIntoShards(4, 4, std::span<const uint8_t>());
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(ErrShortData));
  // Exactly 256 shards are allowed; ten bytes over 200 data shards leave 190 of them pure padding.
  EXPECT_TRUE(EncodeIntoShards(200, 56, data));
}

TEST(ReedSolomon, ReconstructsEveryPatternOfMissingShards) {
  const int d = 4, p = 4;
  auto data = randomData(37, 7);
  auto full = EncodeIntoShards(d, p, data);
  ASSERT_TRUE(full);
  // Each bit removes one shard: 0x0F leaves only parity and is solvable, while 0x1F leaves three
  // shards and must fail. Copied lists share storage, but clear resets just the list's own entry,
  // so full stays whole.
  for (int mask = 0; mask < (1 << (d + p)); ++mask) {
    SCOPED_TRACE("missing mask " + std::to_string(mask));
    ShardList list = *full;
    int present = d + p;
    for (int i = 0; i < d + p; ++i)
      if (mask & (1 << i)) {
        list[i].clear();
        --present;
      }
    ShardList before = list;
    auto r = ReconstructDataFrom(d, p, list);
    if (present < d) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrTooFewShards));
      EXPECT_EQ(list, before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    for (int i = 0; i < d; ++i) EXPECT_EQ(list[i], (*full)[i]);
    for (int i = d; i < d + p; ++i) EXPECT_EQ(list[i], before[i]);  // parity is not rebuilt
  }
}

TEST(ReedSolomon, ReconstructsWideCodeFromParityOnly) {
  auto data = randomData(64 * 1000 + 17, 3);
  auto full = EncodeIntoShards(64, 64, data);
  ASSERT_TRUE(full);
  ShardList list = *full;
  for (int i = 0; i < 64; ++i) list[i].clear();
  ASSERT_TRUE(ReconstructDataFrom(64, 64, list));
  std::vector<uint8_t> joined;
  for (int i = 0; i < 64; ++i) joined.insert(joined.end(), list[i].bytes().begin(), list[i].bytes().end());
  // The shard size is 1001, so the join has 64 * 1001 = 64064 bytes; cutting it to 64017 drops the
  // 47 padding zeros.
  joined.resize(data.size());
  EXPECT_EQ(joined, data);
}

TEST(ReedSolomon, ReconstructRefusesMalformedLists) {
  auto full = EncodeIntoShards(4, 2, randomData(40, 1));
  ASSERT_TRUE(full);
  // Five present shards would be enough for d = 4, so the refusal comes from the list length
  // alone.
  ShardList shortList(full->begin(), full->begin() + 5);
  auto r = ReconstructDataFrom(4, 2, shortList);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrTooFewShards));

  ShardList uneven = *full;
  uneven[0].clear();
  // Shards 1 to 4 agree and would suffice to rebuild shard 0; the odd length at position 5 must be
  // noticed all the same.
  uneven[5] = Shard(std::vector<uint8_t>(uneven[4].size() + 1));
  ShardList before = uneven;
  r = ReconstructDataFrom(4, 2, uneven);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrShardSize));
  EXPECT_EQ(uneven, before);
}

TEST(HashCID, IsLowerHexSha256OfTheText) {
  EXPECT_EQ(buildHashCID(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(buildHashCID("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The id is hashed as its characters, without being decoded first.
  EXPECT_EQ(buildHashCID("QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"),
            "293fa9f319729e98c7cac0a7c17d86aedf03350ffb1454923e4b93a59def2524");
}

}  // namespace
}  // namespace tolm::bytes
