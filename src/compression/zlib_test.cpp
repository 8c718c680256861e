/*
 * Checks the zlib encoder and decoder against each other, against the plain zlib backend and
 * against fixed byte strings. The round-trip tests build input with sample(), encode it and
 * compare what Decode or DecodeInto gives back with that input. The generators have fixed seeds,
 * so a failure repeats on the next run.
 */
#include "src/compression/zlib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "src/compression/backends.h"

namespace tolm::compression {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Two hex digits make one byte: "78da" gives 0x78, 0xda. A single digit left over at the end is
// dropped.
std::vector<uint8_t> fromHex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<uint8_t> sample(size_t n) {
  // Compressible but not trivial: words from a small vocabulary in random order.
  static const char* words[] = {"shard ", "chunk ", "peer ", "block ", "key ", "volume ", "folder ", "\n"};
  // The fixed seed gives the same words on every run, so the size limit of a third below cannot
  // fail by chance.
  std::mt19937 gen(5);
  std::vector<uint8_t> out;
  while (out.size() < n) {
    std::string_view w = words[gen() % 8];
    out.insert(out.end(), w.begin(), w.end());
  }
  // The loop ends with the word that reaches or passes n, so the last word is cut to make the
  // length exact.
  out.resize(n);
  return out;
}

TEST(Zlib, EveryAcceptedLevelRoundTrips) {
  const auto data = sample(100000);
  for (int level : {-2, -1, 0, 1, 5, 9}) {
    SCOPED_TRACE(level);
    auto z = EncodeWithLevel(data, level);
    ASSERT_TRUE(z);
    EXPECT_EQ((*z)[0] & 0x0F, 8);  // deflate method in a zlib header
    auto back = Decode(*z);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, data);
    // Standard streams: the other implementation reads them too.
    auto viaZlib = backends::zlibDecompress(*z);
    ASSERT_TRUE(viaZlib);
    EXPECT_EQ(*viaZlib, data);
  }
  // The limit is 33333 bytes. A stream that is merely valid, such as the stored data of level 0,
  // would not pass.
  EXPECT_LT(EncodeWithLevel(data, 9)->size(), data.size() / 3);
}

TEST(Zlib, RefusesLevelsOutsideRange) {
  for (int level : {-3, 10}) {
    auto z = EncodeWithLevel(bytes("abc"), level);
    ASSERT_FALSE(z);
    EXPECT_TRUE(z.error().is(InvalidCompressorLevel));
    EXPECT_EQ(z.error().text(), "Invalid compressor level");
  }
}

TEST(Zlib, OutputDependsOnInputAndLevelOnly) {
  const auto data = sample(50000);
  EXPECT_EQ(*EncodeWithLevel(data, 9), *EncodeWithLevel(data, 9));
  auto empty = EncodeWithLevel({}, 9);
  ASSERT_TRUE(empty);
  auto back = Decode(*empty);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST(Zlib, RoomAroundTheStreamLeavesItsBytesAlone) {
  // Both implementations (level -2 is zlib's), a large input that fills the bound's pages and one
  // that does not compress at all.
  std::mt19937 gen(9);
  std::vector<uint8_t> noise(300000);
  for (auto& b : noise) b = static_cast<uint8_t>(gen());
  const std::vector<uint8_t> words = sample(5u << 20);
  const std::vector<uint8_t>* inputs[] = {&noise, &words};
  for (const auto* data : inputs) {
    for (int level : {-2, 1, 9}) {
      SCOPED_TRACE(std::to_string(data->size()) + " bytes at level " + std::to_string(level));
      const auto plain = EncodeWithLevel(*data, level);
      const auto roomy = EncodeWithLevel(*data, level, {.before = 12, .after = 16});
      ASSERT_TRUE(plain && roomy);
      // Only the room before counts in the size: a plain stream of 1000 bytes becomes 1012,
      // starting with 12 zero bytes. The room after is spare capacity, checked last, so 16 bytes
      // can be appended without moving the buffer.
      ASSERT_EQ(roomy->size(), plain->size() + 12);
      EXPECT_EQ(std::vector<uint8_t>(roomy->begin(), roomy->begin() + 12), std::vector<uint8_t>(12, 0));
      EXPECT_TRUE(std::equal(plain->begin(), plain->end(), roomy->begin() + 12));
      EXPECT_GE(roomy->capacity(), roomy->size() + 16);
    }
  }
}

TEST(Zlib, FixedStreams) {
  // Written by another zlib implementation; decoding must give the text back.
  auto hello = Decode(fromHex("789ccb48cdc9c90700062c0215"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, bytes("hello"));
  auto empty = Decode(fromHex("78da030000000001"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Our own level-9 stream of a fixed text, pinned so that a change of compressor is noticed:
  // equal chunks must keep compressing to equal blocks.
  auto z = EncodeWithLevel(bytes("hello hello hello hello"), 9);
  ASSERT_TRUE(z);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string h;
  for (uint8_t b : *z) h += {kHex[b >> 4], kHex[b & 15]};
  EXPECT_EQ(h, "78dacb48cdc9c957c8402701680308b1");
}

TEST(Zlib, DamagedStreamsFail) {
  const auto data = sample(20000);
  auto z = *EncodeWithLevel(data, 9);
  struct Case { std::string name; std::vector<uint8_t> stream; };
  // The preset dictionary header passes the header check, since 0x78bb is 30907 = 31 * 997, and
  // has the dictionary bit 0x20 set. The truncated case loses the four checksum bytes and the last
  // six of the deflate data.
  std::vector<Case> cases = {
      {"empty", {}},
      {"not zlib", bytes("this is not a zlib stream")},
      {"preset dictionary", fromHex("78bb0000000000000000")},
      {"truncated", std::vector<uint8_t>(z.begin(), z.end() - 10)},
  };
  auto body = z;
  body[body.size() / 2] ^= 0x01;
  cases.push_back({"flipped body byte", body});
  auto trailer = z;
  // The body is intact here, so only the Adler-32 comparison at the end can notice the change.
  trailer.back() ^= 0x01;
  cases.push_back({"flipped trailer byte", trailer});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode(c.stream);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text().empty());
    // 1048576 bytes are far more than the 20000 of the text, so a refusal comes from the damage
    // and not from lack of room.
    std::vector<uint8_t> place(1 << 20);
    auto into = DecodeInto(c.stream, place);
    ASSERT_FALSE(into);
    EXPECT_EQ(into.error().text(), r.error().text());
  }
}

TEST(Zlib, DecodesIntoAPlaceOfTheGivenSize) {
  const auto data = sample(300000);
  const auto z = EncodeWithLevel(data, 6);
  ASSERT_TRUE(z);
  struct Case {
    size_t room;
    bool fits;
  };
  for (const Case c : {Case{data.size(), true}, Case{data.size() + 4096, true}, Case{data.size() - 1, false},
                       Case{0, false}}) {
    SCOPED_TRACE(c.room);
    // The filler shows whether decoding touched bytes behind the result. When the room equals the
    // data size that range is empty and its check passes by itself.
    std::vector<uint8_t> place(c.room, 0xEE);
    auto written = DecodeInto(*z, place);
    if (!c.fits) {
      ASSERT_FALSE(written);
      EXPECT_TRUE(written.error().is(ErrOutputTooSmall));
      continue;
    }
    ASSERT_TRUE(written) << written.error().text();
    ASSERT_EQ(*written, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), place.begin()));
    EXPECT_TRUE(std::all_of(place.begin() + std::ptrdiff_t(data.size()), place.end(), [](uint8_t b) { return b == 0xEE; }));
  }
  // The empty stream fits an empty place.
  const auto empty = EncodeWithLevel({}, 6);
  ASSERT_TRUE(empty);
  // A default span has a null pointer and length zero. With nothing to write, decoding still has
  // to succeed.
  auto none = DecodeInto(*empty, std::span<uint8_t>());
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, 0u);
}

}  // namespace
}  // namespace tolm::compression
