/*
 * Checks the varint, field and framing code against byte sequences written out by hand and by
 * encoding values and decoding them again. The cases sit at the limits where decoding has to stop:
 * the largest 64-bit value, the largest field number, input cut short and messages above the size
 * limit.
 */
#include "lib/libp2p/pbwire/pbwire.h"

#include <gtest/gtest.h>

#include <limits>

namespace p2p::pbwire {
namespace {

// The table pins both sides of the 64-bit edge: ten bytes ending in 0x01 give the maximum, while
// 0x02 in that place is refused. The second loop expects the decoder to consume exactly the bytes
// written, for example two for 300 and ten for 2^63.
TEST(Uvarint, DecodesUpTo64BitsAndRefusesMore) {
  struct Case {
    Bytes in;
    std::optional<std::pair<uint64_t, size_t>> want;
  };
  const Case cases[] = {
      {{0x00}, std::pair<uint64_t, size_t>{0, 1}},
      {{0x80, 0x01, 0xff}, std::pair<uint64_t, size_t>{128, 2}},
      {{0x80, 0x00}, std::pair<uint64_t, size_t>{0, 2}},  // protobuf readers take non-minimal forms
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       std::pair<uint64_t, size_t>{std::numeric_limits<uint64_t>::max(), 10}},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, std::nullopt},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},
      {{0x80}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(readUvarint(c.in), c.want) << ::testing::PrintToString(c.in);

  for (uint64_t v : {uint64_t{0}, uint64_t{127}, uint64_t{300}, uint64_t{1} << 63, std::numeric_limits<uint64_t>::max()}) {
    Bytes b;
    appendUvarint(b, v);
    EXPECT_EQ(readUvarint(b), (std::pair<uint64_t, size_t>{v, b.size()}));
  }
}

TEST(Reader, ReadsWrittenFieldsAndStepsOverFixedOnes) {
  Writer w;
  w.varint(1, 150);
  w.string(2, "testing");
  Bytes msg = w.take();
  // Key 0x08 is field 1 with type 0, and 0x12 is field 2 with type 2. The value 150 is 128 + 22,
  // so it becomes 0x96 (22 with the top bit set) and then 0x01.
  EXPECT_EQ(msg, (Bytes{0x08, 0x96, 0x01, 0x12, 0x07, 't', 'e', 's', 't', 'i', 'n', 'g'}));
  // A fixed64 field 3 and a fixed32 field 4, which this writer never produces.
  msg.insert(msg.end(), {0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x25, 9, 10, 11, 12});
  // take() moved the buffer out and left it empty, so the same writer starts afresh and tail holds
  // field 5 alone.
  w.bytes(5, Bytes{0xaa});
  const Bytes tail = w.take();
  msg.insert(msg.end(), tail.begin(), tail.end());

  Reader r(msg);
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.field(), 1u);
  EXPECT_EQ(r.wireType(), 0u);
  EXPECT_EQ(r.varintValue(), 150u);
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.field(), 2u);
  EXPECT_EQ(r.stringValue(), "testing");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.wireType(), 1u);
  EXPECT_EQ(r.bytesCopy(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.wireType(), 5u);
  EXPECT_EQ(r.bytesCopy(), (Bytes{9, 10, 11, 12}));
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.field(), 5u);
  EXPECT_EQ(r.bytesCopy(), Bytes{0xaa});
  EXPECT_FALSE(r.next());
  EXPECT_FALSE(r.failed());
}

TEST(Reader, FailsOnMalformedInput) {
  const Bytes cases[] = {
      {0x00, 0x01},                          // field number 0
      {0x0b},                                // wire type 3 (group start)
      {0x0f},                                // wire type 7
      {0x12, 0x05, 'a', 'b'},                // length past the end
      {0x12, 0x80},                          // truncated length
      {0x08},                                // key without its value
      {0x08, 0x80},                          // truncated varint value
      {0x1d, 0x01, 0x02, 0x03},              // fixed32 short by one byte
      {0x19, 0x01},                          // fixed64 short
      {0x80, 0x80, 0x80, 0x80, 0x10, 0x01},  // field number 2^29, above the largest
  };
  for (const auto& in : cases) {
    Reader r(in);
    // Each of these inputs stops at the first call. The false from next() looks the same as a
    // normal end, so only failed() can tell them apart.
    while (r.next()) {
    }
    EXPECT_TRUE(r.failed()) << ::testing::PrintToString(in);
  }
  // An empty message is valid: it has no fields, and its end is not an error.
  Reader empty(Bytes{});
  EXPECT_FALSE(empty.next());
  EXPECT_FALSE(empty.failed());
}

TEST(DelimitedReader, SplitsMessagesAndRefusesLargeOnes) {
  DelimitedReader d(4);
  const Bytes a = delimit(Bytes{1, 2, 3}), b = delimit(Bytes{4});
  Bytes stream = a;
  stream.insert(stream.end(), b.begin(), b.end());
  stream.push_back(0x7f);  // start of something that is not a message of ours
  // Two bytes hold the prefix 3 and one byte of the body, so next() must report an incomplete
  // message, not an error.
  d.feed(std::span(stream).first(2));
  auto m = d.next();
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->has_value());
  d.feed(std::span(stream).subspan(2));
  m = d.next();
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(**m, (Bytes{1, 2, 3}));
  m = d.next();
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(**m, Bytes{4});
  // As a prefix, 0x7f would announce 127 bytes, above the limit of 4, so it is taken out raw
  // before next() can see it.
  EXPECT_EQ(d.takeRest(), Bytes{0x7f});

  DelimitedReader small(4);
  small.feed(delimit(Bytes(5, 0)));
  EXPECT_FALSE(small.next().has_value());
  DelimitedReader bad(4);
  // Ten continuation bytes can never become a varint, so this is ErrMalformed and not a wait for
  // more data.
  bad.feed(Bytes(10, 0x80));
  auto e = bad.next();
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().is(ErrMalformed));
}

}  // namespace
}  // namespace p2p::pbwire
