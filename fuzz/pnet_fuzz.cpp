// The private network's key file and key stream. A key that parses prints a text that parses to
// the same key; the key stream XORs the same bytes at any position whether the run is taken at
// once, in pieces or by position.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"
#include "lib/libp2p/pnet/pnet.h"

using tolm::fuzz::bytesOf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto psk = p2p::parseSwarmKey(text)) {
    auto again = p2p::parseSwarmKey(p2p::formatSwarmKey(*psk));
    if (!again || *again != *psk) std::abort();
  }
  // The first 24 bytes are what a peer sends first: its nonce; the rest is the protected stream.
  if (size < 24) return 0;
  std::array<uint8_t, 24> nonce;
  std::memcpy(nonce.data(), data, 24);
  p2p::Psk key{};
  std::vector<uint8_t> whole(data + 24, data + size), pieces = whole, atOnce(whole.size());
  p2p::XSalsa20Stream a(key, nonce), b(key, nonce);
  a.xorInPlace(whole);
  for (size_t at = 0, step = 1; at < pieces.size(); at += step, step = step * 3 % 97 + 1) {
    size_t n = std::min(step, pieces.size() - at);
    b.xorInPlace({pieces.data() + at, n});
  }
  a.xorAt(0, {data + 24, size - 24}, atOnce.data());
  if (whole != pieces || whole != atOnce) std::abort();
  return 0;
}

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  p2p::Psk psk;
  for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(i * 7);
  auto text = p2p::formatSwarmKey(psk);
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return {{"swarm-key", bytesOf(text)}, {"swarm-key-crlf", bytesOf(crlf)},
          {"nonce-and-bytes", std::vector<uint8_t>(24 + 200, 0x5a)}};
}
