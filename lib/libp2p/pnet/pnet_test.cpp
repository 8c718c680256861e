/*
 * Tests the swarm-key text format, the seekable key stream and the protected connection. The
 * stream tests compare piecewise results with libsodium's one-shot XSalsa20 over the same key and
 * nonce, so a wrong offset or block number shows up as differing bytes. The connection tests run
 * the nonce exchange on both ends of a pair and compare what one end writes with what the other
 * reads.
 */
#include "lib/libp2p/pnet/pnet.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "lib/libp2p/transport/testing.h"

namespace p2p {
namespace {

TEST(SwarmKey, ParsesAndFormats) {
  // 62 digits 'a' make 31 bytes of 0xaa, and "0F" makes the last byte 0x0f. The upper-case digit
  // is accepted but comes back in lower case.
  std::string text = "/key/swarm/psk/1.0.0/\n/base16/\n" + std::string(62, 'a') + "0F\n";
  auto psk = parseSwarmKey(text);
  ASSERT_TRUE(psk) << psk.error().text();
  EXPECT_EQ((*psk)[0], 0xaa);
  EXPECT_EQ((*psk)[31], 0x0f);
  EXPECT_EQ(formatSwarmKey(*psk), "/key/swarm/psk/1.0.0/\n/base16/\n" + std::string(62, 'a') + "0f\n");
  // Carriage returns are accepted, and so is a last line with no newline.
  EXPECT_TRUE(parseSwarmKey("/key/swarm/psk/1.0.0/\r\n/base16/\r\n" + std::string(64, '1')));
}

TEST(SwarmKey, RejectsBadKeys) {
  const std::string hex(64, 'b');
  // In order: empty text, an unknown header version, an unsupported encoding, 62 digits instead of
  // 64, and 64 characters ending in a non-hex 'g'.
  for (const std::string& bad : {std::string(""), "/key/swarm/psk/2.0.0/\n/base16/\n" + hex,
                                 "/key/swarm/psk/1.0.0/\n/base64/\n" + hex, "/key/swarm/psk/1.0.0/\n/base16/\n" + hex.substr(2),
                                 "/key/swarm/psk/1.0.0/\n/base16/\n" + std::string(63, 'b') + "g"}) {
    SCOPED_TRACE(bad);
    auto r = parseSwarmKey(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrBadSwarmKey));
  }
}

TEST(XSalsa20Stream, SplitWritesMatchOneShot) {
  Psk key;
  for (int i = 0; i < 32; i++) key[i] = uint8_t(i);
  std::array<uint8_t, 24> nonce{};
  nonce[0] = 7;
  nonce[20] = 9;  // the last 8 bytes take another path than the first 16
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 31);
  Bytes expect(data.size());
  crypto_stream_xsalsa20_xor(expect.data(), data.data(), data.size(), nonce.data(), key.data());
  XSalsa20Stream s(key, nonce);
  Bytes got = data, out(data.size());
  size_t pos = 0;
  bool inPlace = true;
  // The steps start at offsets 0, 1, 64, 128, 193 and 196. They cover a run that ends exactly on a
  // block edge (1 + 63), whole blocks, a run inside one block (3 bytes at 193) and one that
  // crosses many blocks.
  for (size_t step : {1, 63, 64, 65, 3, 500}) {
    // In place and out of place by turns; out of place leaves the source untouched.
    if (inPlace) {
      s.xorInPlace(std::span(got).subspan(pos, step));
    } else {
      s.xorTo(std::span(got).subspan(pos, step), out.data() + pos);
      EXPECT_TRUE(std::equal(got.begin() + long(pos), got.begin() + long(pos + step), data.begin() + long(pos)));
      // Copies the result back so that `got` ends up holding the whole output, whichever way each
      // step ran.
      std::copy_n(out.begin() + long(pos), step, got.begin() + long(pos));
    }
    inPlace = !inPlace;
    pos += step;
  }
  // The remaining 304 bytes start at 696, again inside a block.
  s.xorInPlace(std::span(got).subspan(pos));
  EXPECT_EQ(got, expect);
}

TEST(XSalsa20Stream, ClaimedRangesXoredInAnyOrderMatchOneShot) {
  Psk key{};
  key[9] = 4;
  std::array<uint8_t, 24> nonce{};
  nonce[22] = 5;
  Bytes data(5000);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7);
  Bytes expect(data.size());
  crypto_stream_xsalsa20_xor(expect.data(), data.data(), data.size(), nonce.data(), key.data());
  XSalsa20Stream s(key, nonce);
  s.xorInPlace(std::span(data).first(19));  // the claim starts inside a block
  // The claim moves the stream to 5000 without XORing anything; the ranges below are then done by
  // position alone.
  uint64_t start = s.claim(data.size() - 19);
  EXPECT_EQ(start, 19u);
  // Range ends inside blocks and on block edges, done last to first.
  const size_t cuts[] = {19, 64, 100, 128, 1000, 4031, 5000};
  // Stream positions equal indexes into `data` because the stream began at 0. The range from 4031
  // starts on the last byte of a block, so its partial step handles a single byte.
  for (size_t i = std::size(cuts) - 1; i > 0; i--) {
    s.xorAt(cuts[i - 1], std::span(data).subspan(cuts[i - 1], cuts[i] - cuts[i - 1]));
  }
  EXPECT_EQ(data, expect);
}

TEST(Pnet, SameKeyTalksOtherKeyGarbles) {
  asio::io_context io;
  Psk k1{}, k2{};
  k2[0] = 1;
  for (bool same : {true, false}) {
    auto pair = testing::run(io, testing::tcpPair(io.get_executor()));
    // Both exchanges must run at the same time, since each end waits for the other's nonce. This
    // one is only started here and advances while the next line runs the loop.
    auto fb = asio::co_spawn(io, protectConn(std::move(pair.b), same ? k1 : k2), asio::use_future);
    auto a = testing::run(io, protectConn(std::move(pair.a), k1));
    auto b = testing::wait(io, fb);
    // The exchange succeeds even with different keys, because nonces travel in clear and nothing
    // checks the key.
    ASSERT_TRUE(a && b);
    Bytes msg = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(testing::run(io, (*a)->write(msg)));
    Bytes got(5);
    ASSERT_TRUE(testing::run(io, readFull(**b, got)));
    // With different keys the five bytes could match only by a chance of about 1 in 2^40.
    EXPECT_EQ(got == msg, same);
  }
}

TEST(Pnet, WritesInPlaceAndFromTheCallersBytesShareOneKeyStream) {
  asio::io_context io;
  Psk k{};
  k[5] = 3;
  auto pair = testing::run(io, testing::tcpPair(io.get_executor()));
  auto fb = asio::co_spawn(io, protectConn(std::move(pair.b), k), asio::use_future);
  auto a = testing::run(io, protectConn(std::move(pair.a), k));
  auto b = testing::wait(io, fb);
  ASSERT_TRUE(a && b);
  Bytes sent;
  bool scratch = false;
  for (size_t n : {1, 100, 64, 70000, 3}) {
    Bytes piece(n);
    // The byte pattern continues across pieces, which helps a lost or shifted piece show up in the
    // final comparison.
    for (size_t i = 0; i < n; i++) piece[i] = uint8_t(sent.size() + i);
    // The copy is taken before sending, because writeScratch() overwrites `piece`.
    sent.insert(sent.end(), piece.begin(), piece.end());
    // By turns: the caller's bytes stay as they were; the scratch bytes are the caller's to lose.
    if (scratch) {
      ASSERT_TRUE(testing::run(io, (*a)->writeScratch(piece)));
    } else {
      Bytes before = piece;
      ASSERT_TRUE(testing::run(io, (*a)->write(piece)));
      EXPECT_EQ(piece, before);
    }
    scratch = !scratch;
  }
  Bytes got(sent.size());
  ASSERT_TRUE(testing::run(io, readFull(**b, got)));
  // Both kinds of write advance the same stream; if either used its own offset, the pieces after
  // the first switch would decrypt wrongly.
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace p2p
