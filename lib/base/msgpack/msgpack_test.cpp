/*
 * Holds the encoder and decoder to exact bytes, written as hex. The writer tests run calls on a
 * Writer and compare the output with fixed strings, and several then read the same bytes back. The
 * reader tests go the other way: they stream, skip and decode given bytes and check both the value
 * and the error text, offset included where it matters. The last test feeds random and damaged
 * input to decode and to skip, and requires that whatever decodes has a stable encoding.
 */
#include "lib/base/msgpack/msgpack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "lib/base/testing/hex.h"

namespace base::msgpack {
namespace {

using base::testing::hex;
using base::testing::unhex;

using ::testing::HasSubstr;

// Runs `f` on a fresh Writer with default options, so one check leaves no bytes behind for the
// next. A test of other options has to build its own Writer.
template <typename F>
std::string written(F f) {
  Writer w;
  f(w);
  return hex(w.bytes());
}

// The cases sit on both sides of each change of form. For example, -32 is the last value that fits
// the single byte e0, and -33 needs the code d0 followed by df, which is 223 - 256.
TEST(MsgpackWriter, IntegersTakeTheSmallestForm) {
  struct Case {
    int64_t v;
    const char* want;
  };
  const Case cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc80"},
      {255, "ccff"},
      {256, "cd0100"},
      {65535, "cdffff"},
      {65536, "ce00010000"},
      {4294967295LL, "ceffffffff"},
      {4294967296LL, "cf0000000100000000"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0df"},
      {-128, "d080"},
      {-129, "d1ff7f"},
      {-32768, "d18000"},
      {-32769, "d2ffff7fff"},
      {-2147483648LL, "d280000000"},
      {-2147483649LL, "d3ffffffff7fffffff"},
      {std::numeric_limits<int64_t>::min(), "d38000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(written([&](Writer& w) { w.integer(c.v); }), c.want);
    auto back = decode(unhex(c.want));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->asInt().value(), c.v);
  }
  EXPECT_EQ(written([](Writer& w) { w.uinteger(std::numeric_limits<uint64_t>::max()); }), "cfffffffffffffffff");
  // The sized methods keep their width even when a shorter form would do: int8(1) gives d001,
  // where integer(1) would give 01.
  EXPECT_EQ(written([](Writer& w) {
              w.int8(1);
              w.int16(1);
              w.int32(-1);
              w.int64(1);
              w.uint8(1);
              w.uint16(1);
              w.uint32(1);
              w.uint64(1);
            }),
            "d001d10001d2ffffffffd30000000000000001cc01cd0001ce00000001cf0000000000000001");
}

// Signed forms have half the positive range of unsigned ones of the same width, so 128 already
// needs int16 here (d10080), although integer(128) fits in cc80. The negative -200 becomes ff38,
// which is 65536 - 200.
TEST(MsgpackWriter, SignedFormsAndTheOldFormat) {
  EXPECT_EQ(written([](Writer& w) {
              w.signedInteger(5);
              w.signedInteger(127);
              w.signedInteger(128);
              w.signedInteger(32768);
              w.signedInteger(2147483648LL);
              w.signedInteger(-1);
              w.signedInteger(-200);
            }),
            "057fd10080d200008000d30000000080000000ffd1ff38");
  Writer old(Writer::Options{.oldSpec = true});
  old.str(std::string(32, 'x'));
  old.bin(Bytes{1, 2});
  EXPECT_EQ(hex(old.bytes()).substr(0, 6), "da0020");
  // The first string takes 3 header bytes and 32 payload bytes, that is 6 + 64 hex digits. What
  // follows is the byte string, written with the string code a2 instead of c402.
  EXPECT_EQ(hex(old.bytes()).substr(6 + 64), "a20102");
}

TEST(MsgpackWriter, ScalarsStringsAndContainers) {
  EXPECT_EQ(written([](Writer& w) {
              w.nil();
              w.boolean(false);
              w.boolean(true);
              w.float32(1.5f);
              w.float64(1.5);
            }),
            "c0c2c3ca3fc00000cb3ff8000000000000");
  EXPECT_EQ(written([](Writer& w) { w.str(""); }), "a0");
  EXPECT_EQ(written([](Writer& w) { w.str("a"); }), "a161");
  EXPECT_EQ(written([](Writer& w) { w.str(std::string(31, 'x')); }).substr(0, 2), "bf");
  EXPECT_EQ(written([](Writer& w) { w.str(std::string(32, 'x')); }).substr(0, 4), "d920");
  EXPECT_EQ(written([](Writer& w) { w.str(std::string(256, 'x')); }).substr(0, 6), "da0100");
  EXPECT_EQ(written([](Writer& w) { w.str(std::string(65536, 'x')); }).substr(0, 10), "db00010000");
  EXPECT_EQ(written([](Writer& w) { w.bin(Bytes{1, 2}); }), "c4020102");
  EXPECT_EQ(written([](Writer& w) { w.bin(Bytes(256)); }).substr(0, 6), "c50100");
  EXPECT_EQ(written([](Writer& w) { w.bin(Bytes(65536)); }).substr(0, 10), "c600010000");
  EXPECT_EQ(written([](Writer& w) { w.arrayHeader(15); }), "9f");
  EXPECT_EQ(written([](Writer& w) { w.arrayHeader(16); }), "dc0010");
  EXPECT_EQ(written([](Writer& w) { w.arrayHeader(65536); }), "dd00010000");
  EXPECT_EQ(written([](Writer& w) { w.mapHeader(15); }), "8f");
  EXPECT_EQ(written([](Writer& w) { w.mapHeader(16); }), "de0010");
  EXPECT_EQ(written([](Writer& w) { w.mapHeader(65536); }), "df00010000");
  // {"compact": true, "schema": 0}, the format's own example
  EXPECT_EQ(written([](Writer& w) {
              w.mapHeader(2);
              w.str("compact");
              w.boolean(true);
              w.str("schema");
              w.integer(0);
            }),
            "82a7636f6d70616374c3a6736368656d6100");
}

TEST(MsgpackWriter, ExtensionsAndTimestamps) {
  struct Case {
    size_t len;
    const char* head;
  };
  // Data lengths 1, 2, 4, 8 and 16 have codes of their own without a length field. The lengths
  // between and beyond them, and 0, must fall to c7, c8 or c9, where the length precedes the type
  // byte.
  const Case cases[] = {{1, "d405"},   {2, "d505"},     {4, "d605"},       {8, "d705"},      {16, "d805"},
                        {0, "c70005"}, {3, "c70305"},   {17, "c71105"},    {256, "c8010005"}, {65536, "c90001000005"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    Bytes data(c.len, 0xab);
    std::string got = written([&](Writer& w) { w.ext(5, data); });
    EXPECT_EQ(got.substr(0, std::string_view(c.head).size()), c.head);
    // Each data byte is two hex digits, hence `2 * c.len`; this catches a header that is right but
    // a payload that is cut or padded.
    EXPECT_EQ(got.size(), std::string_view(c.head).size() + 2 * c.len);
    Bytes encoded = unhex(got);
    Reader r(encoded);
    auto e = r.readExt();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, 5);
    EXPECT_EQ(e->data.size(), c.len);
    EXPECT_TRUE(r.atEnd());
  }
  struct Ts {
    Timestamp t;
    const char* want;
  };
  // The stamps surround the limits of the three layouts. Up to 4294967295 whole seconds fit in 4
  // bytes. The 8-byte layout keeps nanoseconds above 34 bits of seconds, so {1, 1} is (1 << 34) |
  // 1, or 0000000400000001. Seconds of 17179869184 (2^34) or below zero need the 12-byte layout.
  const Ts stamps[] = {
      {{0, 0}, "d6ff00000000"},
      {{4294967295LL, 0}, "d6ffffffffff"},
      {{4294967296LL, 0}, "d7ff0000000100000000"},
      {{1, 1}, "d7ff0000000400000001"},
      {{17179869183LL, 999999999}, "d7ffee6b27ffffffffff"},
      {{17179869184LL, 0}, "c70cff000000000000000400000000"},
      {{-1, 999999999}, "c70cff3b9ac9ffffffffffffffffff"},
  };
  for (const auto& s : stamps) {
    SCOPED_TRACE(s.want);
    EXPECT_EQ(written([&](Writer& w) { w.timestamp(s.t); }), s.want);
    Bytes encoded = unhex(s.want);
    Reader r(encoded);
    EXPECT_EQ(r.readTimestamp().value(), s.t);
  }
  Bytes secondsOnly = unhex("d6ff3b9aca00");  // the 4-byte form holds seconds only
  EXPECT_TRUE(Reader(secondsOnly).readTimestamp());
  // 3b9aca00 is 1000000000, one more than the largest allowed nanoseconds. The same four bytes are
  // valid just above, where they are seconds.
  Bytes badNanos = unhex("c70cff3b9aca00" "0000000000000000");
  EXPECT_THAT(Reader(badNanos).readTimestamp().error().text(), HasSubstr("nanoseconds 1000000000 out of range"));
  // The layout is right but the extension type is 1 instead of -1, so the type alone must cause
  // the refusal.
  Bytes notTimestamp = unhex("d60100000000");
  EXPECT_FALSE(Reader(notTimestamp).readTimestamp());
}

TEST(MsgpackValue, RoundTripsATree) {
  Value v(Value::Map{
      {"id", Value(int64_t{-5})},
      {"name", Value("peer")},
      {"blob", Value(Bytes{0, 1, 255})},
      {"list", Value(Value::Array{Value(1), Value(2.5), Value(0.5f), Value(nullptr), Value(true)})},
      {Value(7), Value(Ext{3, {9}})},
  });
  Bytes b = encode(v);
  auto back = decode(b);
  ASSERT_TRUE(back) << back.error().text();
  // Compares encodings, not trees: Value(1) is stored as Int, but its byte 01 decodes as Uint, so
  // the two trees would differ under == while their bytes agree.
  EXPECT_EQ(encode(*back), b);
  ASSERT_NE(back->find("name"), nullptr);
  EXPECT_EQ(back->find("name")->asStr().value(), "peer");
  EXPECT_EQ(back->find("id")->asInt().value(), -5);
  EXPECT_EQ(back->find("list")->asArray()->at(2).type(), Type::Float32);
  EXPECT_EQ(back->find("missing"), nullptr);
  EXPECT_EQ(hex(encode(Value(Value::Array{Value(1), Value("a")}))), "9201a161");
}

TEST(MsgpackReader, StreamsAndSkips) {
  Writer w;
  w.arrayHeader(3);
  w.mapHeader(1);
  w.str("k");
  w.arrayHeader(2);
  w.integer(1);
  w.str("x");
  w.uinteger(300);
  w.float32(2.0f);
  // The Reader views the Writer's buffer, so `w` must stay alive and unchanged while `r` is in
  // use.
  Reader r(w.bytes());
  EXPECT_EQ(r.readArrayHeader().value(), 3u);
  // One skip must pass the whole map, including the array inside it; otherwise the next read would
  // not find 300.
  ASSERT_TRUE(r.skip());
  EXPECT_EQ(r.readUint().value(), 300u);
  EXPECT_EQ(r.readFloat().value(), 2.0);
  EXPECT_TRUE(r.atEnd());

  Bytes str = unhex("a161");
  Reader wrongType(str);
  auto n = wrongType.readInt();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "msgpack: expected int, found str at offset 0");
  EXPECT_EQ(wrongType.readStr().value(), "a");  // nothing consumed by the failed read

  Bytes big = unhex("cfffffffffffffffff");
  EXPECT_THAT(Reader(big).readInt().error().text(), HasSubstr("overflows int64"));
  Bytes neg = unhex("ff");
  EXPECT_THAT(Reader(neg).readUint().error().text(), HasSubstr("negative integer -1"));
}

TEST(MsgpackReader, RejectsHostileInput) {
  struct Case {
    const char* hex;
    const char* error;
  };
  // Each header claims more than follows it. For maps the count is in pairs, so 8301 fails because
  // 3 pairs cannot fit in 1 byte. The message reports bytes left after the header.
  const Case cases[] = {
      {"", "unexpected end of input at offset 0"},
      {"c1", "invalid code 0xc1 at offset 0"},
      {"cd01", "unexpected end of input"},
      {"a3616263"  "a5", "length 5 exceeds the 0 bytes left"},  // second value
      {"dbffffffff00", "length 4294967295 exceeds the 1 bytes left"},
      {"c6ffffffff", "length 4294967295 exceeds the 0 bytes left"},
      {"ddffffffff0000", "length 4294967295 exceeds the 2 bytes left"},
      {"dfffffffff000000", "length 4294967295 exceeds the 3 bytes left"},
      {"c9ffffffff01", "length 4294967295 exceeds the 0 bytes left"},
      {"d801", "length 16 exceeds the 0 bytes left"},
      {"9f", "length 15 exceeds the 0 bytes left"},
      {"8301", "length 3 exceeds the 1 bytes left"},
      {"c0c0", "1 trailing bytes after the value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes in = unhex(c.hex);
    std::span<const uint8_t> rest(in);
    Reader r(rest);
    Result<Value> v = decode(in);
    // Here the first value is good and the second is bad. decode would stop at the trailing byte,
    // so the error wanted can only be reached by reading two values from one Reader.
    if (std::string_view(c.hex).starts_with("a3")) {
      ASSERT_TRUE(r.readValue());
      v = r.readValue();
    }
    ASSERT_FALSE(v);
    EXPECT_THAT(v.error().text(), HasSubstr(c.error));
  }
  // Deep nesting stops at the limit instead of exhausting the stack.
  Bytes deep(100000, 0x91);
  // 0x91 opens an array of one element, so this is 100000 nested arrays around a nil: well formed,
  // and refused for its depth alone.
  deep.push_back(0xc0);
  auto d = decode(deep);
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().text(), HasSubstr("nesting deeper than 100"));
  // skip recurses through its own function, so its depth check needs a test apart from decode's.
  Reader skipper(deep);
  EXPECT_FALSE(skipper.skip());
  Bytes shallow(50, 0x91);
  shallow.push_back(0xc0);
  EXPECT_TRUE(decode(shallow));
}

}  // namespace
}  // namespace base::msgpack

namespace base::msgpack {
namespace {

// Random and mutated inputs never read out of bounds (the sanitizers watch); what decodes
// encodes to bytes that decode and encode to themselves.
TEST(MsgpackReader, SurvivesGarbage) {
  Value sample(Value::Map{{"Cid", Value("bafy")},
                          {"Size", Value(uint64_t{1} << 40)},
                          {"Block", Value(Bytes(40, 7))},
                          {"List", Value(Value::Array{Value(-300), Value(1.25), Value(Ext{-1, Bytes(8, 1)})})}});
  Bytes valid = encode(sample);
  // The fixed seed gives the same sequence in each run, so a failing round can be repeated.
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 20000; ++round) {
    Bytes in;
    if (round % 2 == 0) {
      in.resize(next() % 48);
      for (auto& b : in) b = static_cast<uint8_t>(next());
    } else {
      in = valid;
      // Changes one to four bytes, then cuts to a random length. The order matters: after the cut
      // `in` may be empty, and `% in.size()` would divide by zero.
      for (int k = 0, n = static_cast<int>(next() % 4) + 1; k < n; ++k) in[next() % in.size()] = static_cast<uint8_t>(next());
      in.resize(next() % (in.size() + 1));
    }
    auto v = decode(in);
    if (v) {
      Bytes once = encode(*v);
      auto again = decode(once);
      ASSERT_TRUE(again);
      // The comparison is with `once`, not `in`, because input may use longer forms than needed:
      // cc05 decodes to 5 and encodes as 05.
      EXPECT_EQ(encode(*again), once);
    }
    Reader r(in);
    // Ends because a successful skip consumes at least the code byte, and a failed one stops the
    // loop.
    while (!r.atEnd() && r.skip()) {
    }
  }
}

}  // namespace
}  // namespace base::msgpack
