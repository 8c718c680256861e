#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/ipfs/bitswap/buffers.h"
#include "lib/ipfs/bitswap/message.h"
#include "lib/ipfs/bitswap/test_bytes.h"

// The wire form of a message, and the pool of buffers that messages are read and written through.
namespace ipfs::bitswap {
namespace {

using testdata::bytes;

std::string hex(const std::vector<uint8_t>& b) { return mf::hexEncode(b); }

TEST(Message, EncodesTheWireFormat) {
  auto block = Block::raw(bytes("hi"));
  Message m;
  m.wants.push_back({block.cid(), 1, false, WantType::Have, true});
  m.blocks.push_back(block);
  m.presences.push_back({block.cid(), PresenceType::DontHave});
  auto cid = hex(block.cid().bytes());  // 36 bytes: 01 55 12 20 + digest
  auto digestBlock = std::string("1a0a") + "0a04" + "01551220" + "1202" + "6869";
  EXPECT_EQ(hex(encode(m)), "0a2e" "0a2c" "0a24" + cid + "1001" "2001" "2801" + digestBlock +
                                "2228" "0a24" + cid + "1001");
  // 1.1.0 keeps wants and blocks but not the want type, DONT_HAVE requests or presences.
  EXPECT_EQ(hex(encode(m, Version::V110)), "0a2a" "0a28" "0a24" + cid + "1001" + digestBlock);
  // 1.0.0 only carries version-0 blocks, as bare data.
  auto v0 = Block(mf::Cid::v0(mf::Multihash::sha2_256(bytes("hi"))).value(), bytes("hi"));
  Message old;
  old.blocks = {block, v0};
  EXPECT_EQ(hex(encode(old, Version::V100)), "12026869");
}

// The stream form: the varint length, then the message, for lengths of one, two and three varint
// bytes, so that the sizes worked out before writing are checked against what was written.
TEST(Message, FramedFormIsTheLengthThenTheMessage) {
  for (size_t size : {size_t{2}, size_t{200}, size_t{70000}}) {
    for (auto version : {Version::V120, Version::V110, Version::V100}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, version " + std::to_string(static_cast<int>(version)));
      std::vector<uint8_t> data(size);
      for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 31);
      auto raw = Block::raw(data);
      auto v0 = Block(mf::Cid::v0(mf::Multihash::sha2_256(data)).value(), data);
      Message m;
      m.wants.push_back({raw.cid(), 3, false, WantType::Block, true});
      m.blocks = {raw, v0};
      m.presences.push_back({v0.cid(), PresenceType::Have});
      auto body = encode(m, version);
      std::vector<uint8_t> expected;
      for (uint64_t n = body.size(); ; n >>= 7) {
        expected.push_back(static_cast<uint8_t>(n & 0x7f) | (n >= 0x80 ? 0x80 : 0));
        if (n < 0x80) break;
      }
      expected.insert(expected.end(), body.begin(), body.end());
      EXPECT_EQ(encodeFramed(m, version), expected);
      auto back = decode(body);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(back->wants.size(), 1u);
      ASSERT_EQ(back->blocks.size(), version == Version::V100 ? 1u : 2u);
      for (auto& b : back->blocks) EXPECT_TRUE(std::ranges::equal(b.data(), data));
    }
  }
}

TEST(Message, RoundTripsAndComputesBlockIdsFromTheirBytes) {
  auto raw = Block::raw(bytes("payload"));
  auto v0 = Block(mf::Cid::v0(mf::Multihash::sha2_256(bytes("old"))).value(), bytes("old"));
  Message m;
  m.full = true;
  m.wants = {{raw.cid(), 7, false, WantType::Block, false}, {v0.cid(), -3, true, WantType::Have, true}};
  m.blocks = {raw, v0};
  m.presences = {{raw.cid(), PresenceType::Have}};
  m.pendingBytes = 1234;
  auto back = decode(encode(m));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(back->full);
  EXPECT_EQ(back->wants, m.wants);
  ASSERT_EQ(back->blocks.size(), 2u);
  EXPECT_EQ(back->blocks[0].cid(), raw.cid());
  EXPECT_EQ(back->blocks[1].cid(), v0.cid());
  EXPECT_EQ(back->presences, m.presences);
  EXPECT_EQ(back->pendingBytes, 1234);

  auto old = decode(encode(m, Version::V100)).value();
  ASSERT_EQ(old.blocks.size(), 1u);
  EXPECT_EQ(old.blocks[0].cid(), v0.cid());
  EXPECT_EQ(old.wants[1].wantType, WantType::Block);
}

// Priorities follow the wire's default both ways: a peer's entry without the field is priority 0,
// and an entry of priority 0 is written without it and read back as 0.
TEST(Message, WantPriorityDefaultsToZeroOnTheWire) {
  auto cid = Block::raw(bytes("x")).cid();
  Message m;
  for (int32_t p : {0, 1, -1, 7}) m.wants.push_back({.cid = cid, .priority = p});
  auto again = decode(encode(m)).value();
  EXPECT_EQ(again.wants, m.wants);
  auto id = cid.bytes();
  std::vector<uint8_t> entry = {0x0a, static_cast<uint8_t>(id.size())};
  entry.insert(entry.end(), id.begin(), id.end());
  std::vector<uint8_t> wire = {0x0a, static_cast<uint8_t>(entry.size() + 2), 0x0a, static_cast<uint8_t>(entry.size())};
  wire.insert(wire.end(), entry.begin(), entry.end());
  auto omitted = decode(wire).value();
  ASSERT_EQ(omitted.wants.size(), 1u);
  EXPECT_EQ(omitted.wants[0].priority, 0);
}

TEST(Message, RefusesMalformedInput) {
  auto cid = Block::raw(bytes("x")).cid();
  const std::vector<std::string> bad = {
      "0a",                 // truncated length
      "0a05",               // length past the end
      "0a020a00",           // want entry without an id
      "0a040a020a00",       // want entry with an empty id
      "0b",                 // wire type 3
      "2202" "1001",        // presence without an id
      "08ffffffffffffffffff02",  // varint longer than 64 bits
  };
  for (auto& h : bad) {
    SCOPED_TRACE(h);
    auto r = decode(mf::hexDecode(h).value());
    EXPECT_FALSE(r);
  }
  // A block with a hash we cannot compute is dropped, not taken on trust.
  Message foreign;
  foreign.blocks.emplace_back(mf::Cid::v1(mf::codec::kRaw, mf::Multihash::fromDigest(0x13, std::vector<uint8_t>(64, 0)).value()), bytes("x"));
  auto r = decode(encode(foreign));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->blocks.empty());
  EXPECT_EQ(r->refusedBlocks, 1u);
  // So is a block whose prefix is cut short.
  auto shortPrefix = decode(mf::hexDecode("1a04" "0a02" "0155").value());
  ASSERT_TRUE(shortPrefix);
  EXPECT_EQ(shortPrefix->refusedBlocks, 1u);
  // Unknown fields are skipped.
  EXPECT_TRUE(decode(mf::hexDecode("3001" "3a0100").value()));
  (void)cid;
}

// Messages written as parts: joined, they are the framed forms one after the other, and each
// block's bytes are a part of their own that points into the block's buffer (no copy).
TEST(Message, PartsOfSeveralMessagesAreTheirFramedFormsWithTheBlocksUncopied) {
  std::vector<uint8_t> big(70000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  auto raw = Block::raw(big);
  auto v0 = Block(mf::Cid::v0(mf::Multihash::sha2_256(bytes("old"))).value(), bytes("old"));
  Message wants, blocks, both;
  wants.wants.push_back({raw.cid(), 5, false, WantType::Have, true});
  blocks.blocks = {raw, v0};
  both.blocks = {v0};
  both.presences.push_back({raw.cid(), PresenceType::DontHave});
  both.pendingBytes = 9;
  for (auto version : {Version::V120, Version::V110, Version::V100}) {
    SCOPED_TRACE(static_cast<int>(version));
    FramedParts framed;
    std::vector<uint8_t> expected;
    for (auto* m : {&wants, &blocks, &both, &wants}) {
      auto one = encodeFramed(*m, version);
      EXPECT_EQ(framed.add(*m, version), one.size());
      EXPECT_EQ(framedSize(*m, version), one.size());
      expected.insert(expected.end(), one.begin(), one.end());
    }
    std::vector<uint8_t> joined;
    bool rawUncopied = false;
    for (auto& p : framed.parts()) {
      joined.insert(joined.end(), p.begin(), p.end());
      rawUncopied |= p.data() == blocks.blocks[0].data().data() && p.size() == big.size();
    }
    EXPECT_EQ(joined, expected);
    EXPECT_EQ(framed.size(), expected.size());
    EXPECT_EQ(rawUncopied, version != Version::V100) << "1.0.0 carries no version-1 block";
    framed.clear();
    EXPECT_TRUE(framed.parts().empty());
  }
}

// Blocks decoded from a shared buffer are views of it and keep it alive: a pooled buffer goes back
// to its pool only once the message and the last of its blocks are gone.
TEST(Message, DecodedBlocksAreViewsOfTheMessageBufferUntilTheLastIsDropped) {
  auto raw = Block::raw(std::vector<uint8_t>(100000, 7));
  Message m;
  m.blocks = {raw};
  auto wire = encode(m);
  auto pool = std::make_shared<BufferPool>();
  std::vector<uint8_t> buffer = pool->take(wire.size());
  buffer.reserve(kMinPooledBuffer * 2);
  buffer.assign(wire.begin(), wire.end());
  const uint8_t* const start = buffer.data();
  auto shared = shareFrom(pool, std::move(buffer));
  auto decoded = decode(shared, *shared);
  ASSERT_TRUE(decoded) << decoded.error().text();
  ASSERT_EQ(decoded->blocks.size(), 1u);
  auto block = decoded->blocks[0];
  EXPECT_GE(block.data().data(), start);
  EXPECT_LT(block.data().data(), start + wire.size());
  EXPECT_TRUE(std::ranges::equal(block.data(), raw.data()));
  shared.reset();
  decoded = std::unexpected(ErrBadMessage);
  EXPECT_EQ(pool->take(kMinPooledBuffer).capacity(), 0u) << "the block still holds the buffer";
  // Taken out as a block of its own, the bytes are copied; the view lets the buffer go.
  auto taken = std::move(block).take();
  EXPECT_EQ(taken.data(), raw.data());
  EXPECT_EQ(pool->take(kMinPooledBuffer).data(), start) << "the buffer is back in the pool";
  // A block made from its own vector hands that vector on.
  MessageBlock own(Block::raw(std::vector<uint8_t>(10, 1)));
  const uint8_t* ownBytes = own.data().data();
  EXPECT_EQ(std::move(own).take().data().data(), ownBytes);
}

// An in-memory network: every message is encoded for the receiver's version, queued and decoded
// by one delivery thread, so the engines talk only through the wire form.

TEST(BufferPool, GivesTheSmallestBufferThatHoldsARequestAndKeepsWithinItsBounds) {
  auto buffer = [](size_t capacity) {
    std::vector<uint8_t> b;
    b.reserve(capacity);
    return b;
  };
  BufferPool pool(4);
  for (size_t kib : {256u, 2048u, 512u}) pool.give(buffer(kib << 10));
  pool.give(buffer(1 << 10));               // too small to keep
  pool.give(buffer(kMaxPooledBuffer + 1));  // too large to keep
  EXPECT_EQ(pool.take(1 << 10).capacity(), 0u) << "small messages take no buffer";
  EXPECT_EQ(pool.take(300 << 10).capacity(), 512u << 10) << "the smallest that holds it";
  EXPECT_EQ(pool.take(4 << 20).capacity(), 2048u << 10) << "none holds it: the largest";
  EXPECT_EQ(pool.take(64 << 10).capacity(), 256u << 10);
  EXPECT_EQ(pool.take(64 << 10).capacity(), 0u) << "empty";

  // At most kMaxPooledBytes of spare buffers in all.
  for (size_t i = 0; i < 4; ++i) pool.give(buffer(kMaxPooledBuffer));
  size_t kept = 0;
  while (pool.take(kMinPooledBuffer).capacity() > 0) ++kept;
  EXPECT_EQ(kept, kMaxPooledBytes / kMaxPooledBuffer);
}

}  // namespace
}  // namespace ipfs::bitswap
