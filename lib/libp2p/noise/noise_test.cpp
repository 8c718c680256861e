#include "lib/libp2p/noise/noise.h"

#include <gtest/gtest.h>

#include "lib/libp2p/core/crypto_pool.h"
#include "lib/libp2p/pnet/pnet.h"
#include "lib/libp2p/transport/testing.h"

namespace p2p::noise {
namespace {

using Nonce24 = std::array<uint8_t, 24>;

const Psk kPsk = [] {
  Psk k{};
  for (size_t i = 0; i < k.size(); i++) k[i] = uint8_t(3 * i + 1);
  return k;
}();
const Nonce24 kNonceA = [] {
  Nonce24 n{};
  n[0] = 0xa;
  n[23] = 1;
  return n;
}();
const Nonce24 kNonceB = [] {
  Nonce24 n{};
  n[0] = 0xb;
  n[17] = 2;
  return n;
}();

CipherState cipher(uint8_t seed) {
  Key32 k;
  for (size_t i = 0; i < k.size(); i++) k[i] = uint8_t(seed * 31 + i);
  CipherState c;
  c.initializeKey(k);
  return c;
}

Bytes pattern(size_t n, size_t salt) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t((i + salt) * 2654435761u >> 13);
  return b;
}

// The wire by definition, one message at a time: each plaintext sealed under the next nonce behind
// its two-byte length, then (with a private network) all of it XORed with the key stream in order.
Bytes sealOneByOne(const std::vector<Bytes>& messages, uint8_t keySeed, const Nonce24* pnetNonce) {
  CipherState c = cipher(keySeed);
  Bytes wire;
  for (const auto& m : messages) {
    size_t len = m.size() + kTagSize;
    size_t at = wire.size();
    wire.resize(at + 2 + len);
    wire[at] = uint8_t(len >> 8);
    wire[at + 1] = uint8_t(len);
    c.encrypt({}, m, wire.data() + at + 2);
  }
  if (pnetNonce) XSalsa20Stream(kPsk, *pnetNonce).xorInPlace(wire);
  return wire;
}

// A write cut into the messages the definition asks for (an empty write sends none).
void appendMessages(std::vector<Bytes>& messages, const Bytes& write) {
  for (size_t pos = 0; pos < write.size(); pos += kMaxPlaintext) {
    messages.emplace_back(write.begin() + long(pos), write.begin() + long(std::min(write.size(), pos + kMaxPlaintext)));
  }
}

// Our side of a loopback pair: Noise with fixed keys (sending under seed 1, receiving under seed 2)
// over the private network with fixed nonces (or straight over TCP); the other side stays raw TCP.
struct Sides {
  std::unique_ptr<Conn> ours, raw;
};
Sides makeSides(asio::io_context& io, bool privateNetwork) {
  auto pair = testing::run(io, testing::tcpPair(io.get_executor()));
  std::unique_ptr<Conn> below = std::move(pair.a);
  if (privateNetwork) below = protectedConn(std::move(below), kPsk, kNonceA, kNonceB);
  return {transportConn(std::move(below), cipher(1), cipher(2)), std::move(pair.b)};
}

TEST(NoiseTransport, LargeWritesPutTheSameBytesOnTheWireAsMessageByMessage) {
  struct Case {
    const char* what;
    std::vector<size_t> writes;
  };
  const Case cases[] = {
      {"a large write at a key stream offset that is not a multiple of 64, its last message short", {1, 300000}},
      {"whole batches, an empty write, exactly the size that goes parallel", {4 * kMaxPlaintext, 0, 256 * 1024}},
      {"many batches through both buffers, then a small write", {(1u << 20) + 13, 5}},
      {"just below the parallel size, then above", {256 * 1024 - 1, 700001}},
  };
  for (bool privateNetwork : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (privateNetwork ? ", private network" : ", no private network"));
      asio::io_context io;
      auto sides = makeSides(io, privateNetwork);
      std::vector<Bytes> writes, messages;
      for (size_t i = 0; i < c.writes.size(); i++) {
        writes.push_back(pattern(c.writes[i], i));
        appendMessages(messages, writes.back());
      }
      Bytes expect = sealOneByOne(messages, 1, privateNetwork ? &kNonceA : nullptr);
      uint64_t batches = CryptoPool::shared().batchesStarted();
      Bytes got(expect.size());
      auto reading = asio::co_spawn(io, readFull(*sides.raw, got), asio::use_future);
      auto written = testing::run(io, [&]() -> Task<Result<void>> {
        for (const auto& w : writes) {
          if (auto r = co_await sides.ours->write(w); !r) co_return r;
        }
        co_return base::ok();
      }());
      ASSERT_TRUE(written) << written.error().text();
      ASSERT_TRUE(testing::wait(io, reading));
      EXPECT_TRUE(got == expect) << "the wire differs from the message-by-message bytes";
      EXPECT_GT(CryptoPool::shared().batchesStarted(), batches) << "no write took the parallel path";
    }
  }
}

// Reads `total` bytes from `c` in reads of at most `readSize`; stops at the first error.
Task<std::pair<Bytes, Result<void>>> readAll(Conn& c, size_t total, size_t readSize) {
  Bytes got, buf(readSize);
  while (got.size() < total) {
    auto n = co_await c.readSome(std::span(buf).first(std::min(readSize, total - got.size() + 1)));
    if (!n) co_return std::pair{std::move(got), Result<void>(std::unexpected(n.error()))};
    got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
  }
  co_return std::pair{std::move(got), base::ok()};
}

TEST(NoiseTransport, ReadsOpenWhatWasSealedMessageByMessage) {
  // Full messages, short ones and empty ones, so that several whole messages arrive at once.
  std::vector<Bytes> messages;
  const size_t sizes[] = {kMaxPlaintext, kMaxPlaintext, 0, kMaxPlaintext, 1000, kMaxPlaintext, kMaxPlaintext,
                          kMaxPlaintext, 0,             3, kMaxPlaintext, kMaxPlaintext, 70, kMaxPlaintext};
  Bytes plain;
  for (size_t i = 0; i < std::size(sizes); i++) {
    messages.push_back(pattern(sizes[i], 100 + i));
    plain.insert(plain.end(), messages.back().begin(), messages.back().end());
  }
  for (bool privateNetwork : {true, false}) {
    Bytes wire = sealOneByOne(messages, 2, privateNetwork ? &kNonceB : nullptr);
    // A read buffer smaller than a message, one of several messages, one larger than the read-ahead.
    for (size_t readSize : {size_t(100), size_t(256 * 1024), size_t(1 << 20)}) {
      SCOPED_TRACE(::testing::Message() << "reads of " << readSize << (privateNetwork ? ", private network" : ""));
      asio::io_context io;
      auto sides = makeSides(io, privateNetwork);
      uint64_t batches = CryptoPool::shared().batchesStarted();
      ASSERT_TRUE(testing::run(io, sides.raw->write(wire)));
      auto [got, r] = testing::run(io, readAll(*sides.ours, plain.size(), readSize));
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_TRUE(got == plain) << "the plaintext differs or is out of order";
      if (readSize >= 256 * 1024) {
        EXPECT_GT(CryptoPool::shared().batchesStarted(), batches) << "no read took the parallel path";
      }
    }
  }
}

TEST(NoiseTransport, ABadTagFailsTheReadAndNothingAfterItArrives) {
  std::vector<Bytes> messages;
  Bytes plain;
  for (size_t i = 0; i < 8; i++) {
    messages.push_back(pattern(kMaxPlaintext, i));
    plain.insert(plain.end(), messages.back().begin(), messages.back().end());
  }
  struct Case {
    size_t badMessage;
    size_t readSize;
  };
  // Inside a batch opened side by side (large reads) and one message at a time (small reads).
  const Case cases[] = {{2, 1 << 20}, {0, 1 << 20}, {3, 256 * 1024}, {2, 100}, {5, 40000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "bad message " << c.badMessage << ", reads of " << c.readSize);
    Bytes wire = sealOneByOne(messages, 2, &kNonceB);
    wire[c.badMessage * (kMaxMessage + 2) + 2 + 500] ^= 0x40;
    asio::io_context io;
    auto sides = makeSides(io, true);
    ASSERT_TRUE(testing::run(io, sides.raw->write(wire)));
    auto [got, r] = testing::run(io, readAll(*sides.ours, plain.size(), c.readSize));
    ASSERT_FALSE(r) << "the corrupted stream read to its end";
    EXPECT_TRUE(r.error().is(ErrProtocol));
    EXPECT_EQ(r.error().text(), "noise: decryption failed (bad tag)");
    EXPECT_LE(got.size(), c.badMessage * kMaxPlaintext) << "bytes of the bad message or after it arrived";
    EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin())) << "what arrived is not the stream's start";
    Bytes more(1 << 20);
    auto again = testing::run(io, sides.ours->readSome(more));
    ASSERT_FALSE(again) << "a read after the failure delivered bytes";
    EXPECT_EQ(again.error().text(), "noise: decryption failed (bad tag)");
  }
}

// A large write whose peer does not read stalls with batches sealed or being sealed; another
// coroutine on the strand closes the connection meanwhile. The write ends, and the connection
// goes away afterwards, without the pool's threads touching freed buffers (the sanitizer build
// checks that).
TEST(NoiseTransport, CloseWhileALargeWriteIsSealedEndsIt) {
  for (int yields : {0, 1, 3, 10, 40}) {
    SCOPED_TRACE(::testing::Message() << "closed after " << yields << " turns of the strand");
    asio::io_context io;
    auto sides = makeSides(io, true);
    Bytes data = pattern(16u << 20, 9);
    auto writing = asio::co_spawn(io, sides.ours->write(data), asio::use_future);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          for (int i = 0; i < yields; i++) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          sides.ours->close();
        },
        asio::detached);
    auto w = testing::wait(io, writing);
    EXPECT_FALSE(w) << "a 16 MiB write to a peer that reads nothing succeeded";
    sides.ours.reset();
  }
}

}  // namespace
}  // namespace p2p::noise
