// Test helpers for the stack's unit tests: a connected pair of loopback TCP conns, running a
// coroutine to completion on an io_context, and an Ed25519 identity without the key library.
#pragma once

#include <openssl/evp.h>

#include <future>

#include "lib/libp2p/transport/tcp.h"

namespace p2p::testing {

// tcpPair fills `a` with the dialing end and `b` with the accepted one.
struct ConnPair {
  std::unique_ptr<Conn> a, b;
};

// Port 0 lets the kernel pick a free port, which local_endpoint then reports. Connecting before
// accepting works in a single coroutine because the kernel completes the handshake into the listen
// backlog. Both sockets share one strand, so handlers of the two ends do not run concurrently.
inline Task<ConnPair> tcpPair(asio::any_io_executor ex) {
  auto acc = listenTcp(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto ep = acc->local_endpoint();
  auto strand = asio::make_strand(ex);
  tcp::socket s(strand);
  co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  auto [ec2, accepted] = co_await acc->async_accept(strand, asio::as_tuple(asio::use_awaitable));
  co_return ConnPair{std::make_unique<TcpConn>(std::move(s)), std::make_unique<TcpConn>(std::move(accepted))};
}

// Runs handlers of `io` on this thread until `f` is ready.
template <typename F>
auto wait(asio::io_context& io, F& f) {
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // An io_context that ran out of work is stopped and would return from run_one_for at once, so
    // it is restarted before each turn.
    if (io.stopped()) io.restart();
    // The 50 ms limit brings the loop back to the future even when no handler becomes ready.
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return f.get();
}

template <typename T>
T run(asio::io_context& io, Task<T> t) {
  // The future also carries an exception out of the coroutine, and get() in wait rethrows it on
  // the test's thread.
  auto f = asio::co_spawn(io, std::move(t), asio::use_future);
  return wait(io, f);
}

// Runs handlers until `done()` holds.
template <typename P>
void pumpUntil(asio::io_context& io, P done) {
  while (!done()) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
}

struct Ed25519Identity {
  EVP_PKEY* key = nullptr;
  Bytes publicKey;  // libp2p protobuf form
  Bytes peerId;     // identity multihash of publicKey
  Ed25519Identity() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &key);
    EVP_PKEY_CTX_free(c);
    uint8_t raw[32];
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(key, raw, &len);
    publicKey = {0x08, 0x01, 0x12, 0x20};
    publicKey.insert(publicKey.end(), raw, raw + 32);
    // The second byte is the length of what follows: 4 prefix bytes and 32 key bytes give 36, so
    // the id has 38 bytes.
    peerId = {0x00, uint8_t(publicKey.size())};
    peerId.insert(peerId.end(), publicKey.begin(), publicKey.end());
  }
  ~Ed25519Identity() { EVP_PKEY_free(key); }
  Result<Bytes> sign(std::span<const uint8_t> data) const {
    Bytes sig(64);
    size_t len = 64;
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_DigestSignInit(m, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(m, sig.data(), &len, data.data(), data.size());
    EVP_MD_CTX_free(m);
    return sig;
  }
  // Returns the signer's peer id on success, built the same way as peerId, so a caller can compare
  // the two.
  static Result<Bytes> verify(std::span<const uint8_t> pub, std::span<const uint8_t> data, std::span<const uint8_t> sig) {
    if (pub.size() != 36 || pub[0] != 0x08 || pub[1] != 0x01 || pub[2] != 0x12 || pub[3] != 0x20) {
      return std::unexpected(Error("unsupported key"));
    }
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data() + 4, 32);
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(m, nullptr, nullptr, nullptr, k);
    int ok = EVP_DigestVerify(m, sig.data(), sig.size(), data.data(), data.size());
    EVP_MD_CTX_free(m);
    EVP_PKEY_free(k);
    // OpenSSL reports a mismatch as 0 and may report other errors as negative values, so only 1
    // counts as success.
    if (ok != 1) return std::unexpected(Error("bad signature"));
    Bytes id = {0x00, uint8_t(pub.size())};
    id.insert(id.end(), pub.begin(), pub.end());
    return id;
  }
};

}  // namespace p2p::testing
