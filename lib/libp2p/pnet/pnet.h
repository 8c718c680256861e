// Private networks (pre-shared key, version 1): every byte of a connection is XORed with an
// XSalsa20 key stream under the network's 32-byte key. Each side first sends a random 24-byte
// nonce in clear; it encrypts what it writes under its own nonce and decrypts what it reads under
// the peer's. A peer with another key is not noticed here: the next handshake fails on garbage.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "lib/libp2p/core/conn.h"

namespace p2p {

using Psk = std::array<uint8_t, 32>;

inline const Error ErrBadSwarmKey = Error::sentinel("invalid swarm key");

// Parses the "swarm.key" text: "/key/swarm/psk/1.0.0/", then "/base16/", then 64 hex digits,
// each on its own line (a trailing newline and carriage returns are accepted).
Result<Psk> parseSwarmKey(std::string_view text);
// The "swarm.key" text of `psk` (lower-case hex, as other implementations expect).
std::string formatSwarmKey(const Psk& psk);

// An XSalsa20 key stream position; XORs any run of bytes at the current offset and moves past it.
// The stream is seekable: claim() reserves the positions of a run and xorAt() XORs any part of
// them, from any thread (it reads only the key). The rest is not thread-safe.
class XSalsa20Stream final : public KeyStream {
 public:
  XSalsa20Stream(const Psk& key, const std::array<uint8_t, 24>& nonce);
  void xorInPlace(std::span<uint8_t> data) { xorTo(data, data.data()); }
  // Writes data XOR key stream to `out` (data.size() bytes; may be data.data() itself).
  void xorTo(std::span<const uint8_t> data, uint8_t* out);
  // Reserves the next n positions: returns the first and moves past them.
  uint64_t claim(size_t n) {
    offset_ += n;
    return offset_ - n;
  }
  // As xorTo at position `offset`, without moving.
  void xorAt(uint64_t offset, std::span<const uint8_t> data, uint8_t* out) const;
  void xorAt(uint64_t offset, std::span<uint8_t> data) const override { xorAt(offset, data, data.data()); }

 private:
  // XSalsa20 is Salsa20 under a key derived from the key and the first 16 nonce bytes: derived once.
  std::array<uint8_t, 32> subkey_;
  std::array<uint8_t, 8> nonce_;
  uint64_t offset_ = 0;
};

// Runs the nonce exchange over `inner` and returns the protected connection.
Task<Result<std::unique_ptr<Conn>>> protectConn(std::unique_ptr<Conn> inner, const Psk& psk);

// The protected connection after the nonce exchange, with our nonce and the peer's (exposed for
// tests, which need fixed key streams).
std::unique_ptr<Conn> protectedConn(std::unique_ptr<Conn> inner, const Psk& psk, const std::array<uint8_t, 24>& ours,
                                    const std::array<uint8_t, 24>& theirs);

}  // namespace p2p
